// Clock sources: the factors on tables, the jiffies clock sources, and — with the registry
// swapped for one of fake counters — ordering, selection and overrides, the sysfs files,
// unbinding, and the watchdog.
#include <norvo/ktest.h>
#include <norvo/clocksource.h>
#include <norvo/jiffies.h>
#include <norvo/tick.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ktest_log.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/bottom_half.h>
#include <asm/page.h>
#include "time_fixture.h"
#include "tick_fixture.h"
#include "timer-internal.h"
#include "tick-internal.h"

static void mult_shift_table(struct ktest *t)
{
	static const struct {
		u32 from, to, maxsec;
		u32 mult, shift;
	} calc[] = {
		// ns to PIT ticks for up to a second: the PIT clock event's factors.
		{ 1000000000, 1193182, 1, 5124678, 32 },
		// Identity: as large a mult as 600 s of input allows.
		{ 1000000000, 1000000000, 600, 8388608, 23 },
	};
	static const struct {
		const char *what;
		u64 mask;
		u32 freq, scale;
		u32 mult, shift, maxadj;
		u64 max_cycles, max_idle_ns;
	} reg[] = {
		{ "pit", 0xffffffff, 1193182, 1, 3515225674u, 22, 386674824, 0xffffffff, 1601818034827ULL },
		{ "acpi_pm", 0xffffff, 3579545, 1, 2343484437u, 23, 257783288, 0xffffff, 2085701024ULL },
		// kHz: a 64-bit counter is limited to 600 s.
		{ "tsc", ~0ULL, 2000000, 1000, 4194304, 23, 461373, 3962204438518ULL, 881590591483ULL },
		{ "10MHz", 0xffffffff, 10000000, 1, 3355443200u, 25, 369098752, 0xffffffff, 191126044627ULL },
		// A 32-bit counter keeps its whole wrap time (over an hour here) as the bound.
		{ "1Hz", 0xffffffff, 1, 1, 2000000000u, 1, 220000000, 0xffffffff, 1911260446275000000ULL },
		// mult + 11% would leave 32 bits: halved once.
		{ "odd", 0xffffffff, 256410256, 1, 2093796560u, 29, 230317621, 0xffffffff, 7453915754ULL },
	};
	u32 mult, shift;

	for (const auto &c : calc) {
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		KTEST_EXPECT_EQ(t, mult, c.mult);
		KTEST_EXPECT_EQ(t, shift, c.shift);
	}
	for (const auto &c : reg) {
		struct clocksource cs = { .mask = c.mask, .name = c.what };

		__clocksource_update_freq_scale(&cs, c.scale, c.freq);
		KTEST_EXPECT_EQ(t, cs.mult, c.mult);
		KTEST_EXPECT_EQ(t, cs.shift, c.shift);
		KTEST_EXPECT_EQ(t, cs.maxadj, c.maxadj);
		KTEST_EXPECT_EQ(t, cs.max_cycles, c.max_cycles);
		KTEST_EXPECT_EQ(t, cs.max_idle_ns, c.max_idle_ns);
	}

	// The safe interval of a mult near 2^32 plus its adjustment: the sum is not cut to 32 bits
	// (0x10 would allow the whole mask and overflow the product).
	u64 max_cycles;
	u64 ns = clocks_calc_max_nsecs(0xfffffff0u, 0, 0x20, 0xffffffff, &max_cycles);
	KTEST_EXPECT_EQ(t, max_cycles, 0xfffffff0ULL);
	KTEST_EXPECT_EQ(t, ns, 9223371899415822720ULL);
}

static struct clocksource *registered(const char *name)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (!strcmp(cs->name, name))
			return cs;
	return NULL;
}

static void jiffies_clock_sources(struct ktest *t)
{
	struct clocksource *j = registered("jiffies"), *r = registered("refined-jiffies");

	KTEST_ASSERT(t, j && r);
	KTEST_EXPECT(t, j == clocksource_default_clock());
	KTEST_EXPECT_EQ(t, j->rating, 1);
	KTEST_EXPECT_EQ(t, j->mult, 1024000000u);
	KTEST_EXPECT_EQ(t, j->shift, 8);
	KTEST_EXPECT_EQ(t, j->max_idle_ns, 7645041785100000ULL);
	// A PIT-driven tick lasts 4,000,250 ns.
	KTEST_EXPECT_EQ(t, r->rating, 2);
	KTEST_EXPECT_EQ(t, r->mult, 1024064000u);
	KTEST_EXPECT_EQ(t, r->max_idle_ns, 7645519600211568ULL);
	// Read and compared within one jiffy: the real tick is held.
	struct ktest_tick_held held;
	KTEST_EXPECT_EQ(t, r->read(r), (u64)jiffies);
}

// The low word wraps 75,000 ticks after start-up; a 64-bit read never pairs a low word from
// after a carry with the high word from before it.
static void jiffies_start_and_wrap(struct ktest *t)
{
	u64 saved = jiffies_64;
	unsigned long before;

	KTEST_EXPECT_EQ(t, INITIAL_JIFFIES, 0xfffedb08ul);
	KTEST_EXPECT_EQ(t, (u32)(0 - INITIAL_JIFFIES), 75000u);
	KTEST_EXPECT_GE(t, get_jiffies_64(), (u64)INITIAL_JIFFIES);

	unsigned long flags, now_j;
	u64 now_j64;

	// The real tick must neither move the borrowed value nor see it.
	local_irq_save(flags);
	saved = jiffies_64;
	jiffies_64 = 0xffffffffULL;
	before = jiffies;
	write_seqlock(&jiffies_lock);
	do_timer(1);
	write_sequnlock(&jiffies_lock);
	now_j = jiffies;
	now_j64 = get_jiffies_64();
	jiffies_64 = saved;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, now_j, 0);
	KTEST_EXPECT_EQ(t, now_j64, 0x100000000ULL);
	KTEST_EXPECT(t, time_after(now_j, before));
	KTEST_EXPECT(t, time_before(before, now_j + 1));
}

// ---- the registry fixture ------------------------------------------------------------------

struct registry_fixture {
	struct tk_fixture tk;
	struct list_head list, wd_list;
	struct clocksource *curr, *watchdog;
	int finished_booting, watchdog_running;
	bool timer_was_pending;
	unsigned long timer_expires;
	char override[CS_NAME_LEN];
	struct ktest_log log;
};

// Swaps in an empty registry: the machine's clock sources are out of sight until leave.
static void registry_enter(struct registry_fixture *f, int booted)
{
	tk_fixture_enter(&f->tk);
	// The machine's watchdog waits outside, its timer taken off the wheel.
	f->timer_expires = watchdog_timer.expires;
	f->timer_was_pending = del_timer(&watchdog_timer);
	INIT_LIST_HEAD(&f->list);
	INIT_LIST_HEAD(&f->wd_list);
	list_splice_init(&clocksource_list, &f->list);
	list_splice_init(&watchdog_list, &f->wd_list);
	f->curr = curr_clocksource;
	f->watchdog = watchdog;
	f->finished_booting = finished_booting;
	f->watchdog_running = watchdog_running;
	memcpy(f->override, override_name, CS_NAME_LEN);

	curr_clocksource = NULL;
	watchdog = NULL;
	finished_booting = booted;
	watchdog_running = 0;
	override_name[0] = 0;
	atomic_set(&watchdog_reset_pending, 0);

	ktest_log_start(&f->log);
}

static void registry_leave(struct registry_fixture *f)
{
	del_timer(&watchdog_timer);
	if (f->timer_was_pending) {
		watchdog_timer.expires = f->timer_expires;
		add_timer_on(&watchdog_timer, cpumask_first(cpu_online_mask));
	}
	INIT_LIST_HEAD(&clocksource_list);
	INIT_LIST_HEAD(&watchdog_list);
	list_splice_init(&f->list, &clocksource_list);
	list_splice_init(&f->wd_list, &watchdog_list);
	curr_clocksource = f->curr;
	watchdog = f->watchdog;
	finished_booting = f->finished_booting;
	watchdog_running = f->watchdog_running;
	memcpy(override_name, f->override, CS_NAME_LEN);
	tk_fixture_leave(&f->tk);
}

// Lines logged since the fixture was entered that contain text.
static int logged(struct registry_fixture *f, const char *text)
{
	return ktest_log_count_from(&f->log, text);
}

static void fake(struct fake_clock *fc, const char *name, int rating, unsigned long flags)
{
	fake_clock_init(fc, name, 1000000000, CLOCKSOURCE_MASK(64));
	fc->cs.rating = rating;
	fc->cs.flags = flags;
}

static int refuse_enable(struct clocksource *)
{
	return -1;
}

static void order_selection_and_override(struct ktest *t)
{
	struct registry_fixture f;
	struct fake_clock a, b, c, d, e;
	char buf[PAGE_SIZE];

	registry_enter(&f, 1);
	fake(&a, "fake-a", 100, CS_CONTINUOUS);
	fake(&b, "fake-b", 200, CS_CONTINUOUS);
	fake(&c, "fake-c", 200, CS_CONTINUOUS);
	fake(&d, "fake-d", 50, 0);
	fake(&e, "fake-e", 400, CS_CONTINUOUS);

	__clocksource_register(&a.cs);
	KTEST_EXPECT(t, curr_clocksource == &a.cs);
	__clocksource_register(&b.cs);
	__clocksource_register(&c.cs);
	// Equal ratings: the earlier registration stays first and stays selected.
	KTEST_EXPECT(t, curr_clocksource == &b.cs);
	sysfs_show_available_clocksources(NULL, NULL, buf);
	KTEST_EXPECT_STREQ(t, buf, "fake-b fake-c fake-a \n");
	sysfs_show_current_clocksources(NULL, NULL, buf);
	KTEST_EXPECT_STREQ(t, buf, "fake-b\n");
	KTEST_EXPECT_EQ(t, logged(&f, "Switched to clocksource fake-b"), 1);

	// An override of a clock source that is not registered waits for it, then wins over any
	// rating.
	KTEST_EXPECT_EQ(t, sysfs_override_clocksource(NULL, NULL, "fake-d\n", 7), 7);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);
	__clocksource_register(&d.cs);
	KTEST_EXPECT(t, curr_clocksource == &d.cs);
	// An empty line clears it.
	KTEST_EXPECT_EQ(t, sysfs_override_clocksource(NULL, NULL, "\n", 1), 1);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);

	// A clock source whose enable refuses is not switched to, and nothing is logged.
	e.cs.enable = refuse_enable;
	__clocksource_register(&e.cs);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);
	KTEST_EXPECT_EQ(t, logged(&f, "Switched to clocksource fake-e"), 0);
	e.cs.enable = NULL;
	clocksource_change_rating(&e.cs, 10);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);

	// While the tick is one-shot: only clock sources good for high resolution are listed,
	// and an override of another one is refused and forgotten.
	struct tick_device *td = tick_get_device(smp_processor_id());
	enum tick_device_mode mode = td->mode;
	td->mode = TICKDEV_MODE_ONESHOT;
	KTEST_EXPECT_EQ(t, sysfs_override_clocksource(NULL, NULL, "fake-d", 6), 6);
	KTEST_EXPECT_EQ(t, logged(&f, "Override clocksource fake-d is not HRT compatible. Cannot switch while in HRT/NOHZ mode"), 1);
	KTEST_EXPECT_EQ(t, override_name[0], 0);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);
	sysfs_show_available_clocksources(NULL, NULL, buf);
	KTEST_EXPECT_STREQ(t, buf, "fake-b fake-c fake-a fake-e \n");
	td->mode = mode;

	registry_leave(&f);
}

static void sysfs_names_and_unbind(struct ktest *t)
{
	struct registry_fixture f;
	struct fake_clock a, b, v;
	char name[CS_NAME_LEN];

	registry_enter(&f, 1);
	fake(&a, "fake-a", 100, CS_CONTINUOUS);
	fake(&b, "fake-b", 200, CS_CONTINUOUS);
	fake(&v, "fake-v", 300, CS_CONTINUOUS | CS_MUST_VERIFY);

	static const struct {
		const char *buf;
		size_t len;
		ssize_t ret;
		const char *name;
	} names[] = {
		{ "", 0, -EINVAL, NULL },
		{ "a", 1, 1, "a" },
		{ "tsc\n", 4, 4, "tsc" },
		{ "1234567890123456789012345678901", 31, 31, "1234567890123456789012345678901" },
		{ "12345678901234567890123456789012", 32, -EINVAL, NULL },
		{ "123456789012345678901234567890\n\n", 32, -EINVAL, NULL },
	};
	for (const auto &c : names) {
		KTEST_EXPECT_EQ(t, sysfs_get_uname(c.buf, name, c.len), c.ret);
		if (c.name)
			KTEST_EXPECT_STREQ(t, name, c.name);
	}

	// The only clock source, current, and not the reference (a verified one cannot be): with
	// nothing to take over it cannot go.
	__clocksource_register(&v.cs);
	KTEST_EXPECT(t, curr_clocksource == &v.cs);
	KTEST_EXPECT(t, watchdog == NULL);
	KTEST_EXPECT_EQ(t, sysfs_unbind_clocksource(NULL, NULL, "fake-v", 6), -EBUSY);
	__clocksource_register(&a.cs);
	__clocksource_register(&b.cs);
	KTEST_EXPECT(t, curr_clocksource == &v.cs);
	KTEST_EXPECT(t, watchdog == &b.cs);
	// The reference cannot go; a name nobody has is -ENODEV.
	KTEST_EXPECT_EQ(t, sysfs_unbind_clocksource(NULL, NULL, "fake-b\n", 7), -EBUSY);
	KTEST_EXPECT_EQ(t, sysfs_unbind_clocksource(NULL, NULL, "fake-x", 6), -ENODEV);
	KTEST_EXPECT_EQ(t, sysfs_unbind_clocksource(NULL, NULL, "12345678901234567890123456789012", 32), -EINVAL);
	// The current one goes when another takes over.
	KTEST_EXPECT_EQ(t, sysfs_unbind_clocksource(NULL, NULL, "fake-v\n", 7), 7);
	KTEST_EXPECT(t, curr_clocksource == &b.cs);
	KTEST_EXPECT(t, registered("fake-v") == NULL);
	KTEST_EXPECT(t, list_empty(&watchdog_list));
	// Unregistering what is not registered is no error.
	KTEST_EXPECT_EQ(t, clocksource_unregister(&v.cs), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&a.cs), 0);
	KTEST_EXPECT(t, registered("fake-a") == NULL);

	registry_leave(&f);
}

static bool on_watchdog_list(struct clocksource *cs)
{
	struct clocksource *p;

	list_for_each_entry(p, &watchdog_list, wd_list)
		if (p == cs)
			return true;
	return false;
}

// Half a second of the reference; the watched clocks run that plus their skew (in ns).
static void watchdog_step(struct fake_clock *ref, struct fake_clock *a, s64 skew_a,
			  struct fake_clock *b, s64 skew_b)
{
	ref->cycles += 500000000;
	a->cycles += 500000000 + skew_a;
	if (b)
		b->cycles += 500000000 + skew_b;
	clocksource_watchdog(0);
}

// The driver's own hook: how often it was told, and about which clock source.
static int markings;
static struct clocksource *marked;

static void count_marking(struct clocksource *cs)
{
	markings++;
	marked = cs;
}

static void watchdog_verifies_and_demotes(struct ktest *t)
{
	struct registry_fixture f;
	struct fake_clock ref, v, w;

	registry_enter(&f, 0);
	fake(&ref, "fake-ref", 100, CS_CONTINUOUS);
	fake(&v, "fake-v", 300, CS_CONTINUOUS | CS_MUST_VERIFY);
	fake(&w, "fake-w", 250, CS_CONTINUOUS | CS_MUST_VERIFY);
	v.cs.mark_unstable = count_marking;
	markings = 0;
	__clocksource_register(&v.cs);
	__clocksource_register(&w.cs);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	__clocksource_register(&ref.cs);
	KTEST_EXPECT(t, watchdog == &ref.cs);
	KTEST_EXPECT_EQ(t, watchdog_running, 1);
	KTEST_EXPECT(t, on_watchdog_list(&v.cs) && on_watchdog_list(&w.cs));
	// A verified clock source is good for high resolution only after an interval of agreement.
	KTEST_EXPECT_EQ(t, v.cs.flags & CS_VALID_FOR_HRES, 0);
	KTEST_EXPECT_EQ(t, ref.cs.flags & CS_VALID_FOR_HRES, CS_VALID_FOR_HRES);

	// The first check only samples.
	watchdog_step(&ref, &v, 1000000000, &w, 0);
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_WATCHED | CS_UNSTABLE), CS_WATCHED);
	// 1/16 s of skew passes.
	watchdog_step(&ref, &v, 62500000, &w, -62500000);
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_VALID_FOR_HRES | CS_UNSTABLE), CS_VALID_FOR_HRES);
	KTEST_EXPECT_EQ(t, w.cs.flags & (CS_VALID_FOR_HRES | CS_UNSTABLE), CS_VALID_FOR_HRES);
	// After a resume (or a host pause) the next check only samples again.
	clocksource_touch_watchdog();
	watchdog_step(&ref, &v, 5000000000LL, &w, 5000000000LL);
	KTEST_EXPECT_EQ(t, (v.cs.flags | w.cs.flags) & CS_UNSTABLE, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&watchdog_reset_pending), 0);
	// A skew of exactly 2^32 ns is a skew too.
	watchdog_step(&ref, &v, 0, &w, 1LL << 32);
	KTEST_EXPECT_EQ(t, w.cs.flags & (CS_UNSTABLE | CS_VALID_FOR_HRES), CS_UNSTABLE);
	KTEST_EXPECT_EQ(t, v.cs.flags & CS_UNSTABLE, 0);
	// One nanosecond more than 1/16 s.
	KTEST_EXPECT_EQ(t, markings, 0);
	watchdog_step(&ref, &v, 62500001, &w, 0);
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_UNSTABLE | CS_VALID_FOR_HRES | CS_WATCHED), CS_UNSTABLE);
	// Its driver hears of it once, and not again at later checks.
	KTEST_EXPECT_EQ(t, markings, 1);
	KTEST_EXPECT(t, marked == &v.cs);
	watchdog_step(&ref, &v, 62500001, &w, 0);
	KTEST_EXPECT_EQ(t, markings, 1);
	KTEST_EXPECT_EQ(t, logged(&f, "timekeeping watchdog: Marking clocksource 'fake-v' as unstable, because the skew is too large:"), 1);
	KTEST_EXPECT_EQ(t, logged(&f, "timekeeping watchdog: Marking clocksource 'fake-w' as unstable"), 1);
	KTEST_EXPECT_EQ(t, logged(&f, "\t'fake-ref' wd_now: "), 2);
	KTEST_EXPECT_EQ(t, logged(&f, "\t'fake-v' cs_now: "), 1);

	// The sweep demotes them to rating 0, at the end of the list, off the watchdog's list.
	clocksource_watchdog_kthread(NULL);
	KTEST_EXPECT_EQ(t, v.cs.rating, 0);
	KTEST_EXPECT_EQ(t, w.cs.rating, 0);
	KTEST_EXPECT(t, !on_watchdog_list(&v.cs) && !on_watchdog_list(&w.cs));
	KTEST_EXPECT(t, list_entry(clocksource_list.next, struct clocksource, list) == &ref.cs);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);

	registry_leave(&f);
}

static void watchdog_reference_and_marking(struct ktest *t)
{
	struct registry_fixture f;
	struct fake_clock ref, ref2, v, n;

	registry_enter(&f, 0);
	fake(&ref, "fake-ref", 100, CS_CONTINUOUS);
	fake(&ref2, "fake-ref2", 150, 0);
	fake(&v, "fake-v", 300, CS_CONTINUOUS | CS_MUST_VERIFY);
	fake(&n, "fake-n", 120, CS_CONTINUOUS);
	__clocksource_register(&ref.cs);
	__clocksource_register(&v.cs);
	watchdog_step(&ref, &v, 0, NULL, 0);
	KTEST_EXPECT(t, v.cs.flags & CS_WATCHED);
	// A better reference: everything is sampled afresh against it.
	__clocksource_register(&ref2.cs);
	KTEST_EXPECT(t, watchdog == &ref2.cs);
	KTEST_EXPECT_EQ(t, v.cs.flags & CS_WATCHED, 0);
	// Against a reference that is not continuous, agreement does not make it high-resolution.
	watchdog_step(&ref2, &v, 0, NULL, 0);
	watchdog_step(&ref2, &v, 0, NULL, 0);
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_VALID_FOR_HRES | CS_UNSTABLE), 0);

	// A driver marks its own clock source unstable: onto the watchdog's list, then demoted.
	n.cs.mark_unstable = count_marking;
	markings = 0;
	__clocksource_register(&n.cs);
	KTEST_EXPECT(t, !on_watchdog_list(&n.cs));
	clocksource_mark_unstable(&n.cs);
	KTEST_EXPECT(t, on_watchdog_list(&n.cs));
	// The hook hears of it too, once however often the driver marks it.
	clocksource_mark_unstable(&n.cs);
	KTEST_EXPECT_EQ(t, markings, 1);
	KTEST_EXPECT(t, marked == &n.cs);
	KTEST_EXPECT_EQ(t, n.cs.flags & (CS_UNSTABLE | CS_VALID_FOR_HRES), CS_UNSTABLE);
	// Unregistered before the sweep, it leaves the watchdog's list too.
	KTEST_EXPECT_EQ(t, clocksource_unregister(&n.cs), 0);
	KTEST_EXPECT(t, !on_watchdog_list(&n.cs));
	KTEST_EXPECT(t, on_watchdog_list(&v.cs));

	registry_leave(&f);
}

// Ticks half a watchdog interval's worth and waits for the check they make due. The check runs
// from the timer softirq of the CPU that holds the timer and re-arms it, an interval after the
// expiry it ran for, on the next CPU as its last step: a timer armed beyond the jiffy the ticks
// reached was armed by a check that ran after them, on the counts the case set before them. How
// soon that CPU gets to its softirq is not for the case to bound (a CPU kept busy, by a loaded
// host or by the case, runs the check when it is done): the wait ends at the re-arm, and gives up
// only on a check that does not come within a minute.
static bool tick_to_watchdog_check(void)
{
	ktest_tick_n(HZ / 2);
	unsigned long ticked = jiffies;

	while (!(timer_pending(&watchdog_timer) &&
		 time_after(READ_ONCE(watchdog_timer.expires), ticked))) {
		if (time_after(jiffies, ticked + 60 * HZ))
			return false;
		msleep(1);
	}
	return true;
}

// A kernel thread on `cpu` that keeps the CPU's bottom halves off for `ms`, as a CPU busy for
// that long keeps its timer softirq waiting.
struct bh_hold {
	struct completion held, done;
	unsigned int ms;
};

static int bh_hold_fn(void *arg)
{
	struct bh_hold *h = (struct bh_hold *)arg;

	local_bh_disable();
	complete(&h->held);
	mdelay(h->ms);
	local_bh_enable();
	complete(&h->done);
	return 0;
}

static bool bh_hold_start(struct bh_hold *h, int cpu, unsigned int ms)
{
	init_completion(&h->held);
	init_completion(&h->done);
	h->ms = ms;
	struct task_struct *k = kthread_create(bh_hold_fn, h, "ktest_bh_hold");
	if (IS_ERR(k))
		return false;
	kthread_bind(k, (unsigned int)cpu);
	wake_up_process(k);
	wait_for_completion(&h->held);
	return true;
}

// Driven by the tick: the timer arms at registration, checks every half second, and goes on. A
// check that comes late still counts: the skewed one finds the timer's CPU busy for longer than a
// few hundred ticks.
static void watchdog_runs_from_its_timer(struct ktest *t)
{
	struct registry_fixture f;
	struct fake_clock ref, v;

	registry_enter(&f, 0);
	fake(&ref, "fake-ref", 100, CS_CONTINUOUS);
	fake(&v, "fake-v", 300, CS_CONTINUOUS | CS_MUST_VERIFY);
	__clocksource_register(&v.cs);
	KTEST_EXPECT(t, !timer_pending(&watchdog_timer));
	__clocksource_register(&ref.cs);
	KTEST_ASSERT(t, timer_pending(&watchdog_timer));
	KTEST_EXPECT_EQ(t, watchdog_timer.expires, jiffies + HZ / 2);

	KTEST_EXPECT(t, tick_to_watchdog_check());
	KTEST_EXPECT(t, v.cs.flags & CS_WATCHED);
	KTEST_EXPECT(t, timer_pending(&watchdog_timer));
	ref.cycles += 500000000;
	v.cycles += 500000000;
	KTEST_EXPECT(t, tick_to_watchdog_check());
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_VALID_FOR_HRES | CS_UNSTABLE), CS_VALID_FOR_HRES);
	ref.cycles += 500000000;
	v.cycles += 600000000;
	// The CPU that runs the next check, when it is another one, holds its softirqs for 1.5 s.
	int cpu = tbase_get_base(READ_ONCE(watchdog_timer.base))->cpu;
	struct bh_hold hold;
	bool held = cpu != (int)raw_smp_processor_id() && bh_hold_start(&hold, cpu, 1500);
	KTEST_EXPECT(t, tick_to_watchdog_check());
	KTEST_EXPECT_EQ(t, v.cs.flags & (CS_VALID_FOR_HRES | CS_UNSTABLE), CS_UNSTABLE);
	if (held)
		wait_for_completion(&hold.done);
	// With nothing left to watch, the sweep stops the timer.
	clocksource_watchdog_kthread(NULL);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	KTEST_EXPECT(t, !timer_pending(&watchdog_timer));
	registry_leave(&f);
}

// The cycles between two readings: the counter's wrap within its mask counts forward, and a
// reading behind the last one (a difference with the top bit of 64 set) gives 0.
static void delta_of_two_readings(struct ktest *t)
{
	static const struct {
		u64 now, last, mask, want;
	} cases[] = {
		{ 1500, 1000, 0xffffffff, 500 },
		{ 1000, 1000, 0xffffffff, 0 },
		// A 32-bit counter that wrapped between the readings.
		{ 0x10, 0xfffffff0, 0xffffffff, 0x20 },
		// Bit 31 of the difference is no sign.
		{ 0x80000000, 0, 0xffffffff, 0x80000000 },
		{ 0x180000000ULL, 0x100000000ULL, ~0ULL, 0x80000000 },
		// A 64-bit counter read behind the last reading.
		{ 1000, 1500, ~0ULL, 0 },
		{ 1ULL << 63, 0, ~0ULL, 0 },
		{ (1ULL << 63) - 1, 0, ~0ULL, (1ULL << 63) - 1 },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, clocksource_delta(c.now, c.last, c.mask) == c.want,
				 "%llx - %llx within %llx", c.now, c.last, c.mask);
}

KTEST_SUITE(clocksource, KTEST_CASE(mult_shift_table), KTEST_CASE(delta_of_two_readings), KTEST_CASE(jiffies_clock_sources),
	    KTEST_CASE(jiffies_start_and_wrap), KTEST_CASE(order_selection_and_override),
	    KTEST_CASE(sysfs_names_and_unbind), KTEST_CASE(watchdog_verifies_and_demotes),
	    KTEST_CASE(watchdog_reference_and_marking), KTEST_CASE(watchdog_runs_from_its_timer));
