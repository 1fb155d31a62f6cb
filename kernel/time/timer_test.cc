// The timer wheel driven by a test tick: expiry order across the cascade levels and across the
// 32-bit wrap of jiffies, bucket placement, slack, re-arming, deletion against running callbacks,
// the next-event query and jiffy rounding.
#include <norvo/ktest.h>
#include <norvo/timer.h>
#include <norvo/hrtimer.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/hardirq.h>
#include <norvo/string.h>
#include <norvo/poison.h>
#include <norvo/tick.h>
#include <norvo/cpumask.h>
#include "timer-internal.h"
#include "tick-sched.h"
#include "tick_fixture.h"
#include "timer_fixture.h"

// What the callbacks saw: which timer ran, and the jiffy the wheel was processing.
struct fired {
	int id;
	unsigned long at;
};

static struct {
	int n;
	struct fired f[40];
} fired_log;

static struct tvec_base *this_wheel(void)
{
	return __this_cpu_read(tvec_bases);
}

static void record_fn(unsigned long data)
{
	// timer_jiffies has already moved past the jiffy being processed.
	if (fired_log.n < (int)ARRAY_SIZE(fired_log.f))
		fired_log.f[fired_log.n++] = { (int)data, this_wheel()->timer_jiffies - 1 };
}


// The level (1 to 5) whose buckets hold the timer, 0 when none does.
static int wheel_level(struct tvec_base *base, struct timer_list *timer)
{
	struct list_head *levels[5] = { base->tv1.vec, base->tv2.vec, base->tv3.vec, base->tv4.vec,
					base->tv5.vec };
	const int sizes[5] = { TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE };
	unsigned long flags;
	int found = 0;

	spin_lock_irqsave(&base->lock, flags);
	for (int l = 0; l < 5 && !found; l++)
		for (int i = 0; i < sizes[l] && !found; i++)
			for (struct list_head *p = levels[l][i].next; p != &levels[l][i]; p = p->next)
				if (p == &timer->entry)
					found = l + 1;
	spin_unlock_irqrestore(&base->lock, flags);
	return found;
}

// A set of timers armed at distances from now; deleted at the end whatever happened.
namespace {
struct timer_set {
	struct timer_list timers[16];
	int n;

	timer_set() : n(0) { memset(&fired_log, 0, sizeof(fired_log)); }
	~timer_set()
	{
		for (int i = 0; i < n; i++)
			del_timer_sync(&timers[i]);
	}
	timer_set(const timer_set &) = delete;
	timer_set &operator=(const timer_set &) = delete;

	struct timer_list *arm(unsigned long expires)
	{
		struct timer_list *t = &timers[n];

		setup_timer(t, record_fn, n);
		set_timer_slack(t, 0);
		mod_timer(t, expires);
		n++;
		return t;
	}

	// A wheel that runs empty jumps to the current jiffy before the last callback runs, which
	// would hide the jiffy that callback ran at: a far timer keeps it from emptying.
	void keep_wheel_busy() { arm(jiffies + (1UL << 28)); }
};
}  // namespace

// Expiry across the wrap of the 32-bit count, which the start value of jiffies puts five minutes
// after boot: each timer runs at its jiffy, not before, and in order. Must run before anything
// moves jiffies past the wrap.
static void expiry_across_the_wrap(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	timer_set s;
	const unsigned long dist[] = { 50, 99, 100, 101, 150, 400 };

	KTEST_ASSERT(t, time_before(jiffies, 0UL - 100));
	ktest_tick_n(0UL - 100 - jiffies);
	KTEST_ASSERT(t, jiffies == 0UL - 100);
	for (unsigned long d : dist)
		s.arm(jiffies + d);
	s.keep_wheel_busy();
	KTEST_EXPECT_EQ(t, wheel_level(this_wheel(), &s.timers[5]), 2);

	ktest_tick_n(98);
	KTEST_EXPECT_EQ(t, fired_log.n, 1);
	ktest_tick();
	KTEST_EXPECT_EQ(t, fired_log.n, 2);
	ktest_tick();
	KTEST_EXPECT_EQ(t, jiffies, 0UL);
	KTEST_EXPECT_EQ(t, fired_log.n, 3);
	ktest_tick();
	KTEST_EXPECT_EQ(t, fired_log.n, 4);
	ktest_tick_n(400);
	KTEST_ASSERT(t, fired_log.n == 6);
	for (int i = 0; i < 6; i++) {
		KTEST_EXPECT_EQ(t, fired_log.f[i].id, i);
		KTEST_EXPECT_EQ(t, fired_log.f[i].at, s.timers[i].expires);
	}
}

// Timers at every level boundary, armed out of order, run in expiry order, timers of one expiry in
// arming order, each at its own jiffy, and none early.
static void expiry_order_across_cascades(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	timer_set s;
	unsigned long now = jiffies;
	// Distances from now, in arming order.
	const unsigned long dist[] = { 16385, 300, 1, 256, 20000, 255, 16384, 257, 3, 16383, 300, 511, 512 };
	// The arming indexes sorted by expiry, then by arming order.
	const int order[] = { 2, 8, 5, 3, 7, 1, 10, 11, 12, 9, 6, 0, 4 };

	for (unsigned long d : dist)
		s.arm(now + d);
	s.keep_wheel_busy();

	ktest_tick_n(16383);
	KTEST_EXPECT_EQ(t, fired_log.n, 10);
	ktest_tick_n(20000 - 16383);
	KTEST_ASSERT(t, fired_log.n == (int)ARRAY_SIZE(order));
	for (int i = 0; i < (int)ARRAY_SIZE(order); i++) {
		KTEST_EXPECT_EQ(t, fired_log.f[i].id, order[i]);
		KTEST_EXPECT_EQ(t, fired_log.f[i].at, now + dist[order[i]]);
	}
	for (int i = 0; i < (int)ARRAY_SIZE(dist); i++)
		KTEST_EXPECT(t, !timer_pending(&s.timers[i]));
}

// The level a timer goes to by its distance; a timer of the second level moves to the first when
// the wheel crosses the multiple of 256 its slot stands for.
static void buckets_by_distance(struct ktest *t)
{
	// Only the test moves jiffies, and only the case's timers are in the wheel.
	private_wheel wheel;

	timer_set s;
	struct tvec_base *base = this_wheel();
	const struct {
		unsigned long dist;
		int level;
	} cases[] = {
		{ 0, 1 }, { 255, 1 }, { 256, 2 }, { 16383, 2 }, { 16384, 3 }, { 1048575, 3 },
		{ 1048576, 4 }, { 67108863, 4 }, { 67108864, 5 }, { 0x7fffffff, 5 },
	};
	struct timer_list *tv2;
	unsigned long boundary;

	for (auto &c : cases) {
		struct timer_list *tm = s.arm(base->timer_jiffies + c.dist);
		KTEST_EXPECT_EQ(t, wheel_level(base, tm), c.level);
	}
	for (int i = 0; i < s.n; i++)
		del_timer(&s.timers[i]);

	// The emptied wheel stands at jiffies; the next boundary is 1 to 256 jiffies ahead, and a
	// timer 255 jiffies past it is 256 to 511 ahead: in the boundary's tv2 slot.
	KTEST_ASSERT(t, base->timer_jiffies == jiffies);
	boundary = (jiffies | 255) + 1;
	tv2 = s.arm(boundary + 255);
	KTEST_EXPECT_EQ(t, wheel_level(base, tv2), 2);
	ktest_tick_n(boundary - 1 - jiffies);
	KTEST_EXPECT_EQ(t, wheel_level(base, tv2), 2);
	ktest_tick();
	KTEST_EXPECT_EQ(t, wheel_level(base, tv2), 1);
	KTEST_EXPECT_EQ(t, fired_log.n, 0);
}

// A timer armed for the current jiffy or one in the past runs at the next tick, in arming order.
static void due_timers_run_at_next_softirq(struct ktest *t)
{
	// Only the test moves jiffies, and only the case's timers are in the wheel.
	private_wheel wheel;

	timer_set s;

	s.arm(jiffies);
	s.arm(jiffies - 5);
	KTEST_EXPECT_EQ(t, fired_log.n, 0);
	ktest_tick();
	KTEST_ASSERT(t, fired_log.n == 2);
	KTEST_EXPECT_EQ(t, fired_log.f[0].id, 0);
	KTEST_EXPECT_EQ(t, fired_log.f[1].id, 1);
}

// Slack: automatic (-1) keeps timers under 256 jiffies exact and moves farther ones at most
// distance/256 later to an expiry with its low bits cleared; a set slack works the same way.
static void slack_moves_expiry_later_to_shared_values(struct ktest *t)
{
	struct timer_list tm;
	// A point 2815 to 3070 jiffies ahead with its low eight bits clear: the automatic slack of
	// a timer one jiffy later is 11 jiffies.
	unsigned long a = (jiffies + 2815 + 255) & ~255UL;
	const struct {
		int slack;
		unsigned long expires, want;
	} cases[] = {
		{ -1, jiffies + 100, jiffies + 100 },
		{ -1, jiffies + 255, jiffies + 255 },
		// Limit a + 12: bits below bit 3 (the highest that differs from a + 1) cleared.
		{ -1, a + 1, a + 8 },
		{ 0, a + 1, a + 1 },
		{ 2, a + 5, a + 6 },
		{ 7, a + 1, a + 8 },
		{ 3, a + 8, a + 10 },
	};

	for (auto &c : cases) {
		setup_timer(&tm, record_fn, 0);
		set_timer_slack(&tm, c.slack);
		mod_timer(&tm, c.expires);
		KTEST_EXPECT_EQ(t, tm.expires - jiffies, c.want - jiffies);
		del_timer_sync(&tm);
	}

	// Whatever the distance, never earlier and at most distance/256 later.
	for (unsigned long d = 256; d < 200000; d = d * 3 + 7) {
		unsigned long want = jiffies + d;

		setup_timer(&tm, record_fn, 0);
		mod_timer(&tm, want);
		KTEST_EXPECT(t, time_after_eq(tm.expires, want));
		KTEST_EXPECT_LE(t, tm.expires - want, d / 256);
		del_timer_sync(&tm);
	}
}

// Re-arming: the same expiry twice leaves the timer where it is; mod_timer_pending only re-arms a
// pending timer; del_timer answers whether the timer was pending.
static void rearming_and_deleting(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	struct timer_list tm;
	struct list_head *prev;

	setup_timer(&tm, record_fn, 0);
	KTEST_EXPECT_EQ(t, mod_timer_pending(&tm, jiffies + 10), 0);
	KTEST_EXPECT(t, !timer_pending(&tm));

	KTEST_EXPECT_EQ(t, mod_timer(&tm, jiffies + 10), 0);
	prev = tm.entry.prev;
	KTEST_EXPECT_EQ(t, mod_timer(&tm, tm.expires), 1);
	KTEST_EXPECT(t, tm.entry.prev == prev);

	KTEST_EXPECT_EQ(t, mod_timer_pending(&tm, jiffies + 20), 1);
	KTEST_EXPECT_EQ(t, tm.expires, jiffies + 20);
	KTEST_EXPECT_EQ(t, mod_timer_pinned(&tm, jiffies + 20), 1);

	KTEST_EXPECT_EQ(t, del_timer(&tm), 1);
	KTEST_EXPECT(t, !timer_pending(&tm));
	KTEST_EXPECT(t, tm.entry.prev == (struct list_head *)LIST_POISON2);
	KTEST_EXPECT_EQ(t, del_timer(&tm), 0);
	KTEST_EXPECT_EQ(t, try_to_del_timer_sync(&tm), 0);

	tm.expires = jiffies + 1;
	memset(&fired_log, 0, sizeof(fired_log));
	add_timer(&tm);
	ktest_tick();
	KTEST_EXPECT_EQ(t, fired_log.n, 1);
	KTEST_EXPECT_EQ(t, del_timer_sync(&tm), 0);
}

// Whether the wheel's books match its buckets: both counters, and a cached next event that is
// the earliest non-deferrable expiry or marked for a search (at or before timer_jiffies). *earliest
// is that expiry. Other timers that this CPU or another arms here meanwhile count like the case's.
static bool wheel_books_match(struct tvec_base *base, unsigned long *earliest)
{
	struct list_head *levels[5] = { base->tv1.vec, base->tv2.vec, base->tv3.vec, base->tv4.vec,
					base->tv5.vec };
	const int sizes[5] = { TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE };
	unsigned long all = 0, active = 0, flags;
	struct timer_list *tl;
	bool ok;

	spin_lock_irqsave(&base->lock, flags);
	for (int l = 0; l < 5; l++)
		for (int i = 0; i < sizes[l]; i++)
			list_for_each_entry(tl, &levels[l][i], entry) {
				all++;
				if (tbase_get_deferrable(tl->base))
					continue;
				if (!active++ || time_before(tl->expires, *earliest))
					*earliest = tl->expires;
			}
	ok = all == base->all_timers && active == base->active_timers &&
	     (!active || base->next_timer == *earliest ||
	      time_before_eq(base->next_timer, base->timer_jiffies));
	spin_unlock_irqrestore(&base->lock, flags);
	return ok;
}

// del_timer_pair answers for each timer whether it was pending, and takes each off its wheel as
// del_timer would: a second timer on the first's wheel (deferrable too, whose flag shares its
// base word) under the first's lock, one on another CPU's wheel by itself.
static void deleting_a_pair(struct ktest *t)
{
	static const struct {
		const char *what;
		bool a, b, b_deferrable, b_remote;
		int expect;
	} cases[] = {
		{ "both pending", true, true, false, false, 3 },
		{ "the first alone", true, false, false, false, 1 },
		{ "the second alone", false, true, false, false, 2 },
		{ "neither", false, false, false, false, 0 },
		{ "the second deferrable", true, true, true, false, 3 },
		{ "the second on another CPU", true, true, false, true, 3 },
	};
	// Only the test moves jiffies.
	private_wheel wheel;
	struct tvec_base *base = this_wheel();
	int other = -1, cpu;

	for_each_online_cpu(cpu) {
		if (cpu != (int)smp_processor_id()) {
			other = cpu;
			break;
		}
	}
	for (const auto &c : cases) {
		struct timer_list a, b;
		unsigned long earliest;

		if (c.b_remote && other < 0)
			continue;
		setup_timer(&a, record_fn, 0);
		setup_timer_key(&b, c.b_deferrable ? TIMER_FLAG_DEFERRABLE : 0, record_fn, 1);
		if (c.a)
			mod_timer(&a, jiffies + 100);
		if (c.b && c.b_remote) {
			b.expires = jiffies + 200;
			add_timer_on(&b, other);
		} else if (c.b) {
			mod_timer(&b, jiffies + 200);
		}
		KTEST_EXPECT_MSG(t, del_timer_pair(&a, &b) == c.expect, "%s", c.what);
		KTEST_EXPECT_MSG(t, !timer_pending(&a) && !timer_pending(&b), "%s: still pending",
				 c.what);
		KTEST_EXPECT_MSG(t, !c.a || a.entry.prev == (struct list_head *)LIST_POISON2,
				 "%s: first not detached", c.what);
		KTEST_EXPECT_MSG(t, !c.b || b.entry.prev == (struct list_head *)LIST_POISON2,
				 "%s: second not detached", c.what);
		// The counters against the buckets, not against zero: other CPUs and tasks that run
		// here between the steps may arm timers in this CPU's wheel meanwhile.
		KTEST_EXPECT_MSG(t, wheel_books_match(base, &earliest), "%s: the wheel's books",
				 c.what);
		KTEST_EXPECT_MSG(t, del_timer_pair(&a, &b) == 0, "%s: again", c.what);
	}
}

// mod_timer_pinned_del answers and acts as mod_timer_pinned of the first timer and del_timer of
// the second: the first armed at its expiry on this CPU's wheel (already there at it, moved there
// from another wheel, or armed anew), the second taken off whichever wheel holds it, its arming
// site forgotten, and both wheels' books right.
static void arming_one_and_deleting_another(struct ktest *t)
{
	enum { IDLE, HERE, SAME, OTHER };
	static const struct {
		const char *what;
		int a, b, expect;
	} cases[] = {
		{ "both pending", HERE, HERE, 3 },
		{ "the first idle", IDLE, HERE, 2 },
		{ "the second idle", HERE, IDLE, 1 },
		{ "both idle", IDLE, IDLE, 0 },
		{ "the first at its expiry", SAME, HERE, 3 },
		{ "the first at its expiry, the second idle", SAME, IDLE, 1 },
		{ "the first on another wheel", OTHER, HERE, 3 },
		{ "the second on another wheel", HERE, OTHER, 3 },
		{ "the first idle, the second on another wheel", IDLE, OTHER, 2 },
	};
	// Only the test moves jiffies.
	private_wheel wheel;
	other_wheel other;
	struct tvec_base *base = this_wheel();

	for (const auto &c : cases) {
		unsigned long expires = jiffies + 100, earliest;
		struct timer_list a, b;
		int ret;

		setup_timer(&a, record_fn, 0);
		setup_timer(&b, record_fn, 1);
		if (c.a == HERE)
			mod_timer(&a, jiffies + 50);
		else if (c.a == SAME)
			mod_timer(&a, expires);
		else if (c.a == OTHER)
			other.arm(&a, jiffies + 50);
		if (c.b == HERE)
			mod_timer(&b, jiffies + 60);
		else if (c.b == OTHER)
			other.arm(&b, jiffies + 60);
		b.start_site = (void *)arming_one_and_deleting_another;
		ret = mod_timer_pinned_del(&a, expires, &b);
		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: answered %d", c.what, ret);
		KTEST_EXPECT_MSG(t, timer_pending(&a) && a.expires == expires &&
					    tbase_get_base(a.base) == base && wheel_level(base, &a) == 1,
				 "%s: the first not armed here", c.what);
		KTEST_EXPECT_MSG(t, wheel_level(other.base, &a) == 0, "%s: the first left behind",
				 c.what);
		KTEST_EXPECT_MSG(t, !timer_pending(&b) && (c.b == IDLE || b.entry.prev ==
							   (struct list_head *)LIST_POISON2),
				 "%s: the second not deleted", c.what);
		KTEST_EXPECT_MSG(t, !b.start_site, "%s: the second's arming site kept", c.what);
		KTEST_EXPECT_MSG(t, wheel_books_match(base, &earliest), "%s: this wheel's books",
				 c.what);
		KTEST_EXPECT_MSG(t, wheel_books_match(other.base, &earliest),
				 "%s: the other wheel's books", c.what);
		del_timer_sync(&a);
	}
}

// Every arming and deletion hands back the caller's interrupt state and leaves each wheel's lock
// free, whichever form of the section it took (interrupts alone on one CPU, the lock on several)
// and whether the timer was found on this CPU's wheel or another: a form that kept a lock, or a
// step of another wheel's that released one never taken, leaves a lock word that reads taken.
static void armings_and_deletions_leave_the_locks_free(struct ktest *t)
{
	enum { MOD, PINNED, DEL, PAIR, PINNED_DEL, FRESH };
	static const struct {
		const char *what;
		int call;
		bool pending, remote;
	} cases[] = {
		{ "mod_timer, new", MOD, false, false },
		{ "mod_timer, re-arm", MOD, true, false },
		{ "mod_timer, from another wheel", MOD, true, true },
		{ "mod_timer_pinned, new", PINNED, false, false },
		{ "mod_timer_pinned, from another wheel", PINNED, true, true },
		{ "add_fresh_timer_pinned", FRESH, false, false },
		{ "del_timer", DEL, true, false },
		{ "del_timer, idle", DEL, false, false },
		{ "del_timer, on another wheel", DEL, true, true },
		{ "del_timer_pair", PAIR, true, false },
		{ "del_timer_pair, both on another wheel", PAIR, true, true },
		{ "mod_timer_pinned_del", PINNED_DEL, true, false },
		{ "mod_timer_pinned_del, both on another wheel", PINNED_DEL, true, true },
	};
	// Only the test moves jiffies.
	private_wheel wheel;
	other_wheel other;
	struct tvec_base *base = this_wheel();

	for (const auto &c : cases) {
		for (int irqs_off = 0; irqs_off < 2; irqs_off++) {
			struct timer_list a, b;
			unsigned long flags = 0;

			setup_timer(&a, record_fn, 0);
			setup_timer(&b, record_fn, 1);
			if (c.pending && c.remote) {
				other.arm(&a, jiffies + 50);
				other.arm(&b, jiffies + 60);
			} else if (c.pending) {
				mod_timer(&a, jiffies + 50);
				mod_timer(&b, jiffies + 60);
			}
			if (irqs_off)
				local_irq_save(flags);
			if (c.call == MOD)
				mod_timer(&a, jiffies + 100);
			else if (c.call == PINNED)
				mod_timer_pinned(&a, jiffies + 100);
			else if (c.call == DEL)
				del_timer(&a);
			else if (c.call == PAIR)
				del_timer_pair(&a, &b);
			else if (c.call == FRESH)
				add_fresh_timer_pinned(&a, jiffies + 100);
			else
				mod_timer_pinned_del(&a, jiffies + 100, &b);
			KTEST_EXPECT_MSG(t, !!irqs_disabled() == !!irqs_off, "%s%s: interrupts",
					 c.what, irqs_off ? ", interrupts off" : "");
			KTEST_EXPECT_MSG(t, !spin_is_locked(&base->lock) &&
					    !spin_is_locked(&other.base->lock),
					 "%s%s: a wheel's lock taken", c.what,
					 irqs_off ? ", interrupts off" : "");
			if (irqs_off)
				local_irq_restore(flags);
			del_timer_sync(&a);
			del_timer_sync(&b);
		}
	}
}

// Re-arming a pending timer keeps the wheel's books as removal and insertion would: the counters,
// a cached next event that the timer held, the catch-up of a wheel it was alone in, and its place
// at the tail of its new bucket, behind a timer armed there before it.
static void rearming_a_pending_timer_keeps_the_books(struct ktest *t)
{
	// Only the test moves jiffies, and only the case's timers are in the wheel.
	private_wheel wheel;

	timer_set s;
	struct tvec_base *base = this_wheel();
	struct timer_list *a, *d;
	unsigned long slot, earliest, flags;
	bool alone;

	// Alone and one tick behind: the re-arm catches the wheel up first, so 256 ahead is level 2.
	a = s.arm(jiffies + 100);
	ktest_tick();
	KTEST_ASSERT(t, base->timer_jiffies == jiffies + 1);
	local_irq_save(flags);
	alone = base->all_timers == 1;
	KTEST_EXPECT_EQ(t, mod_timer(a, jiffies + 256), 1);
	if (alone) {
		KTEST_EXPECT_EQ(t, base->timer_jiffies, jiffies);
		KTEST_EXPECT_EQ(t, wheel_level(base, a), 2);
	}
	local_irq_restore(flags);
	KTEST_EXPECT(t, wheel_books_match(base, &earliest));

	// Two slots of one level-2 bucket: a re-armed within it goes behind b.
	slot = ((base->timer_jiffies >> TVR_BITS) + 2) << TVR_BITS;
	mod_timer(a, slot + 10);
	s.arm(slot + 20);
	d = &s.timers[s.n++];
	setup_timer_key(d, TIMER_FLAG_DEFERRABLE, record_fn, 9);
	mod_timer(d, slot + 5);
	KTEST_EXPECT(t, wheel_books_match(base, &earliest));
	// a held the cached next event: it moves on to the other one, or is marked for a search.
	KTEST_EXPECT_EQ(t, mod_timer(a, slot + 30), 1);
	KTEST_EXPECT(t, base->tv2.vec[(slot >> TVR_BITS) & TVN_MASK].prev == &a->entry);
	KTEST_EXPECT(t, wheel_books_match(base, &earliest));
	// The query's search fills the cache in; a re-arm before everything else then takes it
	// over at once, and a deferrable timer's re-arm leaves it alone.
	get_next_timer_interrupt(jiffies);
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, mod_timer(a, slot + 1), 1);
	KTEST_EXPECT(t, wheel_books_match(base, &earliest));
	KTEST_EXPECT_EQ(t, base->next_timer, earliest);
	KTEST_EXPECT_EQ(t, mod_timer(d, slot), 1);
	KTEST_EXPECT(t, wheel_books_match(base, &earliest));
	KTEST_EXPECT_EQ(t, base->next_timer, earliest);
	local_irq_restore(flags);
	KTEST_EXPECT(t, time_before_eq(earliest, slot + 1));
	KTEST_EXPECT_EQ(t, fired_log.n, 0);
}

// A timer found on another CPU's wheel: mod_timer and mod_timer_pinned take it to this CPU's
// wheel, pending or not, and mod_timer_pending a pending one; an idle one that mod_timer_pending
// is asked to move stays idle where it is, and one whose callback runs on its wheel stays on that
// wheel. The timer keeps its flags, and both wheels' books match their buckets.
static void rearming_a_timer_of_another_wheel(struct ktest *t)
{
	enum { MOD, PINNED, PENDING_ONLY, FRESH };
	static const struct {
		const char *what;
		bool pending, running, deferrable;
		int call, ret;
		bool moves, armed;
	} cases[] = {
		{ "pending", true, false, false, MOD, 1, true, true },
		{ "idle", false, false, false, MOD, 0, true, true },
		{ "pending, pinned", true, false, false, PINNED, 1, true, true },
		{ "idle, pinned", false, false, false, PINNED, 0, true, true },
		// Set up there and never armed since: its caller moved to this CPU in between.
		{ "idle, fresh, pinned", false, false, false, FRESH, 0, true, true },
		{ "pending, if pending", true, false, false, PENDING_ONLY, 1, true, true },
		{ "idle, if pending", false, false, false, PENDING_ONLY, 0, false, false },
		{ "pending, deferrable", true, false, true, MOD, 1, true, true },
		{ "pending, callback running", true, true, false, MOD, 1, false, true },
		{ "idle, callback running", false, true, false, MOD, 0, false, true },
		{ "idle, callback running, pinned", false, true, false, PINNED, 0, false, true },
	};
	// Only the test moves jiffies.
	private_wheel wheel;
	other_wheel other;
	struct tvec_base *base = this_wheel();

	for (const auto &c : cases) {
		struct tvec_base *want = c.moves ? base : other.base, *left = c.moves ? other.base : base;
		unsigned long expires = jiffies + 100, earliest;
		struct timer_list tm;
		int ret;

		setup_timer_key(&tm, c.deferrable ? TIMER_FLAG_DEFERRABLE : 0, record_fn, 0);
		other.arm(&tm, jiffies + 50);
		if (!c.pending)
			del_timer(&tm);
		if (c.running)
			other.set_running(&tm);
		if (c.call == MOD)
			ret = mod_timer(&tm, expires);
		else if (c.call == PINNED)
			ret = mod_timer_pinned(&tm, expires);
		else if (c.call == FRESH)
			ret = (add_fresh_timer_pinned(&tm, expires), 0);
		else
			ret = mod_timer_pending(&tm, expires);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: answered %d", c.what, ret);
		KTEST_EXPECT_MSG(t, !!timer_pending(&tm) == c.armed, "%s: pending", c.what);
		KTEST_EXPECT_MSG(t, tbase_get_base(tm.base) == (c.armed ? want : other.base),
				 "%s: the wheel", c.what);
		KTEST_EXPECT_MSG(t, !!tbase_get_deferrable(tm.base) == c.deferrable, "%s: the flag",
				 c.what);
		if (c.armed) {
			KTEST_EXPECT_MSG(t, tm.expires == expires, "%s: the expiry", c.what);
			KTEST_EXPECT_MSG(t, wheel_level(want, &tm) == 1, "%s: not in its bucket",
					 c.what);
			KTEST_EXPECT_MSG(t, wheel_level(left, &tm) == 0, "%s: left behind", c.what);
		}
		KTEST_EXPECT_MSG(t, wheel_books_match(base, &earliest), "%s: this wheel's books",
				 c.what);
		KTEST_EXPECT_MSG(t, wheel_books_match(other.base, &earliest),
				 "%s: the other wheel's books", c.what);
		// Not running any more, or the sync would wait for it for ever.
		if (c.running)
			other.set_running(NULL);
		del_timer_sync(&tm);
	}
}

// Re-arming a pending timer to the expiry it has changes nothing only where the slack leaves that
// expiry as it is: a set slack, or an automatic one 256 jiffies ahead or more, moves it on.
static void rearming_to_the_same_expiry_applies_the_slack(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;
	// As in the slack case: 2815 to 3070 jiffies ahead with the low eight bits clear.
	unsigned long a = (jiffies + 2815 + 255) & ~255UL;
	const struct {
		int slack;
		unsigned long first, armed, again;
	} cases[] = {
		{ -1, jiffies + 10, jiffies + 10, jiffies + 10 },
		{ 0, a + 1, a + 1, a + 1 },
		// Limit a + 15: the bits below bit 2 cleared.
		{ 7, a + 1, a + 8, a + 12 },
		// 11 or 12 jiffies of automatic slack on a + 8: a + 16 either way.
		{ -1, a + 1, a + 8, a + 16 },
	};
	struct timer_list tm;

	for (auto &c : cases) {
		setup_timer(&tm, record_fn, 0);
		set_timer_slack(&tm, c.slack);
		KTEST_EXPECT_EQ(t, mod_timer(&tm, c.first), 0);
		KTEST_EXPECT_EQ(t, tm.expires - jiffies, c.armed - jiffies);
		KTEST_EXPECT_EQ(t, mod_timer(&tm, tm.expires), 1);
		KTEST_EXPECT(t, timer_pending(&tm));
		KTEST_EXPECT_EQ(t, tm.expires - jiffies, c.again - jiffies);
		del_timer_sync(&tm);
	}
}

static DEFINE_TIMER(static_timer, record_fn, 0, 42);

// A statically defined timer starts out on the boot CPU's wheel; add_timer_on puts a timer on the
// named CPU's wheel.
static void static_and_per_cpu_timers_run(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	struct timer_list tm;

	memset(&fired_log, 0, sizeof(fired_log));
	KTEST_EXPECT(t, tbase_get_base(static_timer.base) == &boot_tvec_bases);
	mod_timer(&static_timer, jiffies + 2);
	setup_timer(&tm, record_fn, 7);
	tm.expires = jiffies + 1;
	add_timer_on(&tm, (int)smp_processor_id());
	KTEST_EXPECT(t, tbase_get_base(tm.base) == this_wheel());
	ktest_tick_n(2);
	KTEST_ASSERT(t, fired_log.n == 2);
	KTEST_EXPECT_EQ(t, fired_log.f[0].id, 7);
	KTEST_EXPECT_EQ(t, fired_log.f[1].id, 42);
}

// ---- Deletion against running callbacks ----

static struct {
	struct timer_list timer;
	int runs;
	int rearm_until;
	int try_del_inside, del_inside;
	int count_inside;
	bool irqs_off_inside;
	bool leak;
} running;

static void running_fn(unsigned long)
{
	running.runs++;
	running.irqs_off_inside = irqs_disabled();
	if (running.rearm_until > running.runs)
		mod_timer(&running.timer, jiffies + 1);
	if (running.runs == 1 && !running.irqs_off_inside) {
		// What another CPU sees while the callback runs.
		running.try_del_inside = try_to_del_timer_sync(&running.timer);
		running.del_inside = del_timer(&running.timer);
	}
	running.count_inside = preempt_count();
	if (running.leak)
		preempt_count_inc();
}

static void setup_running(unsigned int flags, int rearm_until)
{
	memset(&running, 0, sizeof(running));
	setup_timer_key(&running.timer, flags, running_fn, 0);
	running.rearm_until = rearm_until;
}

// While the callback runs, try_to_del_timer_sync answers -1 and leaves the timer alone; a
// self-re-arming timer is stopped for good by del_timer_sync, which then answers 1.
static void del_timer_sync_against_running_callback(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	setup_running(0, 3);
	mod_timer(&running.timer, jiffies + 1);
	ktest_tick();
	KTEST_EXPECT_EQ(t, running.runs, 1);
	KTEST_EXPECT_EQ(t, running.try_del_inside, -1);
	// The callback had re-armed it: del_timer takes it off the wheel.
	KTEST_EXPECT_EQ(t, running.del_inside, 1);
	KTEST_EXPECT(t, !running.irqs_off_inside);

	mod_timer(&running.timer, jiffies + 1);
	ktest_tick();
	KTEST_EXPECT_EQ(t, running.runs, 2);
	KTEST_EXPECT(t, timer_pending(&running.timer));
	KTEST_EXPECT_EQ(t, del_timer_sync(&running.timer), 1);
	ktest_tick_n(5);
	KTEST_EXPECT_EQ(t, running.runs, 2);
	KTEST_EXPECT(t, !timer_pending(&running.timer));
}

static void del_sync_in_irq(void *arg)
{
	*(int *)arg = del_timer_sync(&running.timer);
}

// From a hard interrupt: an interrupt-safe timer is deleted quietly (its callback runs with
// interrupts off); any other timer gets a warning, and is deleted all the same.
static void del_timer_sync_in_hard_interrupt(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	char line[160];
	int ret = -5;

	setup_running(TIMER_FLAG_IRQSAFE, 0);
	mod_timer(&running.timer, jiffies + 1);
	ktest_tick();
	KTEST_EXPECT_EQ(t, running.runs, 1);
	KTEST_EXPECT(t, running.irqs_off_inside);
	mod_timer(&running.timer, jiffies + 1);
	ktest_run_in_irq(del_sync_in_irq, &ret);
	KTEST_EXPECT_EQ(t, ret, 1);

	setup_running(0, 0);
	mod_timer(&running.timer, jiffies + 1);
	KTEST_FAULT_BEGIN(t);
	ktest_run_in_irq(del_sync_in_irq, &ret);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ret, 1);
	KTEST_EXPECT(t, ktest_last_log_line("WARNING:", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "kernel/time/timer.cc"));
}

// A callback that leaves the preemption count changed is reported once and the count restored.
static void callback_preempt_leak_is_repaired(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	char line[160], want[60];
	int before = preempt_count();

	setup_running(0, 0);
	running.leak = true;
	mod_timer(&running.timer, jiffies + 1);
	KTEST_FAULT_BEGIN(t);
	ktest_tick();
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, running.runs, 1);
	KTEST_EXPECT_EQ(t, preempt_count(), before);
	KTEST_ASSERT(t, ktest_last_log_line("preempt leak", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "timer: running_fn"));
	snprintf(want, sizeof(want), "preempt leak: %08x -> %08x", running.count_inside,
		 running.count_inside + 1);
	KTEST_EXPECT(t, strstr(line, want));
}

// ---- Next event ----

// Deferrable timers never bring the next event closer; of the others the earliest counts, also
// when it sits in a cascade level behind a later timer whose tv1 slot wrapped round.
static void next_event_ignores_deferrable_timers(struct ktest *t)
{
	// The high-resolution layer's next event takes part in the answer: start when none is
	// pending here (the real-time budget timer runs on for a period after real-time work, such
	// as the lockup watchdog's).
	for (int i = 0; i < 500 && hrtimer_get_next_event() != KTIME_MAX; i++)
		schedule_timeout_uninterruptible(1);

	// Only the test moves jiffies, and only the case's timers are in the wheel.
	private_wheel wheel;

	struct tvec_base *base = this_wheel();
	struct timer_list def, a, b, c;
	unsigned long now;

	struct timer_list *const own[] = { &def, &a, &b, &c };
	unsigned long w;
	// What the case's timers make the answer at `at`, unless a timer that someone else armed here
	// meanwhile comes first.
	auto want = [&](unsigned long at, unsigned long mine) {
		unsigned long other = 0;

		if (!private_wheel::earliest_other(base, own, 4, &other) || !time_before(other, mine))
			return mine;
		return time_before_eq(other, at) ? at : other;
	};
	// The answer at `at`, and in w what it must be, both from one state of the wheel.
	auto next = [&](unsigned long at, unsigned long mine) {
		for (;;) {
			unsigned long before = want(at, mine);
			unsigned long got = get_next_timer_interrupt(at);

			w = want(at, mine);
			if (w == before)
				return got;
		}
	};

	memset(&fired_log, 0, sizeof(fired_log));
	setup_timer_key(&def, TIMER_FLAG_DEFERRABLE, record_fn, 0);
	setup_timer(&a, record_fn, 1);
	setup_timer(&b, record_fn, 2);
	setup_timer(&c, record_fn, 3);
	set_timer_slack(&a, 0);
	set_timer_slack(&b, 0);
	set_timer_slack(&c, 0);

	mod_timer(&def, jiffies + 1000);
	// To a multiple of 256: the wheel then stands one past it.
	ktest_tick_n(256 - (jiffies & 255));
	now = jiffies;
	KTEST_ASSERT(t, base->timer_jiffies == now + 1);
	KTEST_EXPECT_EQ(t, next(now, now + NEXT_TIMER_MAX_DELTA), w);

	mod_timer(&a, now + 300);
	KTEST_EXPECT_EQ(t, next(now, now + 300), w);
	ktest_tick_n(200);
	mod_timer(&b, jiffies + 250);
	mod_timer(&c, jiffies + 5);
	KTEST_EXPECT_EQ(t, next(jiffies, jiffies + 5), w);
	// A due timer answers now.
	KTEST_EXPECT_EQ(t, next(jiffies + 50, jiffies + 50), w);

	// Removing the earliest forces a search. b's tv1 slot lies below the scan's start (it wrapped
	// round): the cascade level still holds the earlier a.
	del_timer_sync(&c);
	KTEST_EXPECT_EQ(t, next(jiffies, now + 300), w);
	del_timer_sync(&a);
	KTEST_EXPECT_EQ(t, next(jiffies, jiffies + 250), w);
	del_timer_sync(&b);
	KTEST_EXPECT_EQ(t, next(jiffies, jiffies + NEXT_TIMER_MAX_DELTA), w);
	KTEST_EXPECT_EQ(t, del_timer_sync(&def), 1);
	KTEST_EXPECT_EQ(t, fired_log.n, 0);
}

// ---- Rounding ----

static void round_jiffies_to_whole_seconds(struct ktest *t)
{
	// jiffies must not move between the reads.
	struct ktest_tick_held held;

	// A whole second at least two seconds ahead, and one that has passed.
	unsigned long s = jiffies - jiffies % HZ + 2 * HZ;
	unsigned long past = jiffies - jiffies % HZ - HZ;
	const struct {
		unsigned long j;
		int cpu;
		bool up;
		unsigned long want;
	} cases[] = {
		{ s + 30, 0, false, s },
		{ s + 61, 0, false, s },
		{ s + 62, 0, false, s + HZ },
		{ s + 249, 0, false, s + HZ },
		{ s, 0, false, s },
		{ s + 1, 0, true, s + HZ },
		{ s, 0, true, s + HZ },
		// CPU 2 rounds to 6 jiffies before the second.
		{ s - 6 + 30, 2, false, s - 6 },
		{ s - 6 + 62, 2, false, s - 6 + HZ },
		// Rounding down into the past keeps the value.
		{ past + 30, 0, false, past + 30 },
	};

	for (auto &c : cases) {
		unsigned long got = c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu);
		KTEST_EXPECT_EQ(t, got - s, c.want - s);
	}
	KTEST_EXPECT_EQ(t, round_jiffies(s + 30) - s, 0);
	KTEST_EXPECT_EQ(t, round_jiffies_up(s + 30) - s, HZ);
	KTEST_EXPECT_EQ(t, round_jiffies_relative(s + 30 - jiffies), s - jiffies);
	KTEST_EXPECT_EQ(t, round_jiffies_up_relative(s + 30 - jiffies), s + HZ - jiffies);
	KTEST_EXPECT_EQ(t, __round_jiffies_relative(s - 6 + 30 - jiffies, 2), s - 6 - jiffies);
	KTEST_EXPECT_EQ(t, __round_jiffies_up_relative(s - 6 + 1 - jiffies, 2), s - 6 + HZ - jiffies);
}


// A timer put on the wheel of a CPU that sleeps with its tick stopped runs at its expiry, not
// when that CPU next wakes for something else (its own next event can be seconds away).
static struct {
	unsigned long ran_at;
	int ran_on;
} remote_run;

static void remote_fn(unsigned long)
{
	WRITE_ONCE(remote_run.ran_on, (int)smp_processor_id());
	WRITE_ONCE(remote_run.ran_at, jiffies);
}

static void timer_on_a_sleeping_cpu_runs_in_time(struct ktest *t)
{
	struct timer_list tm;
	unsigned long armed;
	int target = -1;

	// Needs a second CPU that may stop its tick (not with "nohz=off").
	if (num_online_cpus() < 2 || tick_get_tick_sched(0)->nohz_mode == NOHZ_MODE_INACTIVE)
		return;
	// Another CPU, once it sleeps tickless.
	for (int round = 0; round < 2 * HZ && target < 0; round++) {
		int cpu;

		for_each_online_cpu(cpu) {
			if (cpu != (int)raw_smp_processor_id() && idle_cpu(cpu) &&
			    READ_ONCE(tick_get_tick_sched(cpu)->tick_stopped)) {
				target = cpu;
				break;
			}
		}
		if (target < 0)
			schedule_timeout_uninterruptible(1);
	}
	KTEST_ASSERT(t, target >= 0);
	remote_run.ran_on = -1;
	setup_timer(&tm, remote_fn, 0);
	armed = jiffies;
	tm.expires = armed + 2;
	add_timer_on(&tm, target);
	for (int i = 0; i < 4 * HZ && READ_ONCE(remote_run.ran_on) < 0; i++)
		schedule_timeout_uninterruptible(1);
	del_timer_sync(&tm);
	KTEST_ASSERT(t, READ_ONCE(remote_run.ran_on) == target);
	KTEST_EXPECT(t, (long)(remote_run.ran_at - armed) <= 6);
}

KTEST_SUITE(timer_wheel,
	    // First: the wrap must still be ahead.
	    KTEST_CASE(expiry_across_the_wrap), KTEST_CASE(expiry_order_across_cascades),
	    KTEST_CASE(buckets_by_distance), KTEST_CASE(due_timers_run_at_next_softirq),
	    KTEST_CASE(slack_moves_expiry_later_to_shared_values), KTEST_CASE(rearming_and_deleting),
	    KTEST_CASE(rearming_a_pending_timer_keeps_the_books),
	    KTEST_CASE(rearming_a_timer_of_another_wheel), KTEST_CASE(deleting_a_pair),
	    KTEST_CASE(arming_one_and_deleting_another),
	    KTEST_CASE(armings_and_deletions_leave_the_locks_free),
	    KTEST_CASE(rearming_to_the_same_expiry_applies_the_slack),
	    KTEST_CASE(static_and_per_cpu_timers_run),
	    KTEST_CASE(del_timer_sync_against_running_callback),
	    KTEST_CASE(del_timer_sync_in_hard_interrupt), KTEST_CASE(callback_preempt_leak_is_repaired),
	    KTEST_CASE(next_event_ignores_deferrable_timers),
	    KTEST_CASE(round_jiffies_to_whole_seconds), KTEST_CASE(timer_on_a_sleeping_cpu_runs_in_time));
