// Clock event devices with fake devices: the factors, the state machine, programming with the
// minimum-delta back-off, registration rules, suspend order, and unbinding. The device lists and
// this CPU's tick device are swapped out while a case runs.
#include <norvo/ktest.h>
#include <norvo/clockchips.h>
#include <norvo/tick.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/ktest_log.h>
#include <norvo/irqflags.h>
#include <asm/page.h>
#include "time_fixture.h"

struct fake_ce {
	struct clock_event_device dev;
	int calls;             // set_next_event calls
	unsigned long last;    // its last tick count
	int refuse;            // refuse this many calls (-1: all)
	ktime_t last_ktime;
	int modes[8], nmodes;  // legacy set_mode calls
	int shutdowns, periodics, oneshots, fail_state;
	int *order, *norder;   // suspend/resume order record
};

static struct fake_ce *fake_of(struct clock_event_device *dev)
{
	return container_of(dev, struct fake_ce, dev);
}

static int fake_next_event(unsigned long evt, struct clock_event_device *dev)
{
	struct fake_ce *f = fake_of(dev);

	f->calls++;
	f->last = evt;
	if (f->refuse) {
		if (f->refuse > 0)
			f->refuse--;
		return -ETIME;
	}
	return 0;
}

static int fake_next_ktime(ktime_t expires, struct clock_event_device *dev)
{
	fake_of(dev)->last_ktime = expires;
	return 0;
}

static int fake_shutdown(struct clock_event_device *dev)
{
	fake_of(dev)->shutdowns++;
	return fake_of(dev)->fail_state;
}

static int fake_periodic(struct clock_event_device *dev)
{
	fake_of(dev)->periodics++;
	return fake_of(dev)->fail_state;
}

static int fake_oneshot(struct clock_event_device *dev)
{
	fake_of(dev)->oneshots++;
	return fake_of(dev)->fail_state;
}

static void fake_set_mode(enum clock_event_mode mode, struct clock_event_device *dev)
{
	struct fake_ce *f = fake_of(dev);

	if (f->nmodes < 8)
		f->modes[f->nmodes++] = mode;
}

// A one-shot and periodic device counting ticks at `hz`.
static void fake_ce_init(struct fake_ce *f, const char *name, int rating, u32 hz,
			 unsigned long min_ticks, unsigned long max_ticks)
{
	memset(f, 0, sizeof(*f));
	f->dev.name = name;
	f->dev.rating = rating;
	f->dev.features = CE_FEAT_ONESHOT | CE_FEAT_PERIODIC;
	f->dev.set_next_event = fake_next_event;
	f->dev.set_state_shutdown = fake_shutdown;
	f->dev.set_state_periodic = fake_periodic;
	f->dev.set_state_oneshot = fake_oneshot;
	f->dev.cpumask = cpumask_of(smp_processor_id());
	f->dev.min_delta_ticks = min_ticks;
	f->dev.max_delta_ticks = max_ticks;
	clockevents_config(&f->dev, hz);
}

struct ce_fixture {
	unsigned long flags;
	struct list_head devices, released;
	struct tick_device td, bc;
	struct ktest_log log;
};

static void ce_enter(struct ce_fixture *f)
{
	local_irq_save(f->flags);
	INIT_LIST_HEAD(&f->devices);
	INIT_LIST_HEAD(&f->released);
	list_splice_init(&clockevent_devices, &f->devices);
	list_splice_init(&clockevents_released, &f->released);
	f->td = *tick_get_device(smp_processor_id());
	tick_get_device(smp_processor_id())->evtdev = NULL;
	// Devices that no CPU takes are offered for broadcasting: start without one.
	f->bc = *tick_get_broadcast_device();
	tick_get_broadcast_device()->evtdev = NULL;

	ktest_log_start(&f->log);
}

static void ce_leave(struct ce_fixture *f)
{
	INIT_LIST_HEAD(&clockevent_devices);
	INIT_LIST_HEAD(&clockevents_released);
	list_splice_init(&f->devices, &clockevent_devices);
	list_splice_init(&f->released, &clockevents_released);
	*tick_get_device(smp_processor_id()) = f->td;
	*tick_get_broadcast_device() = f->bc;
	local_irq_restore(f->flags);
}

static int ce_logged(struct ce_fixture *f, const char *text)
{
	return ktest_log_count_from(&f->log, text);
}

static bool listed(struct list_head *head, struct clock_event_device *dev)
{
	struct clock_event_device *p;

	list_for_each_entry(p, head, list)
		if (p == dev)
			return true;
	return false;
}

static void factors_and_limits(struct ktest *t)
{
	static const struct {
		u32 hz;
		unsigned long min_ticks, max_ticks;
		u32 mult, shift;
		u64 min_ns, max_ns;
	} cases[] = {
		// The PIT: 0xF to 0x7FFF ticks; the maximum's ns needs the shift in 64 bits.
		{ 1193182, 0xF, 0x7FFF, 5124678, 32, 12572, 27461861 },
		// A delta below 1 us is raised to 1 us.
		{ 1000000000, 5, 1000000000, 2147483648u, 31, 1000, 1000000000 },
		// Nearly 300 s of ticks: the maximum's ns do not fit 32 bits.
		{ 14318180, 1, 0xffffffff, 30748057, 31, 1000, 299966011990ULL },
	};
	struct fake_ce f;

	for (const auto &c : cases) {
		fake_ce_init(&f, "fake-ce", 100, c.hz, c.min_ticks, c.max_ticks);
		KTEST_EXPECT_EQ(t, f.dev.mult, c.mult);
		KTEST_EXPECT_EQ(t, f.dev.shift, c.shift);
		KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, c.min_ns);
		KTEST_EXPECT_EQ(t, f.dev.max_delta_ns, c.max_ns);
	}
	// A latch too large to shift saturates instead of wrapping.
	fake_ce_init(&f, "fake-ce", 100, 1193182, 0xF, 0x7FFF);
	f.dev.shift = 40;
	KTEST_EXPECT_EQ(t, clockevent_delta2ns(0xffffffff, &f.dev), ~0ULL / 5124678);
	// A device only for periodic use is not configured.
	fake_ce_init(&f, "fake-ce", 100, 1193182, 0xF, 0x7FFF);
	f.dev.features = CE_FEAT_PERIODIC;
	f.dev.mult = 0;
	clockevents_config(&f.dev, 1000);
	KTEST_EXPECT_EQ(t, f.dev.mult, 0);
}

static void state_machine(struct ktest *t)
{
	struct fake_ce f, l;

	fake_ce_init(&f, "fake-ce", 100, 1000000000, 1, 1000000000);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_EXPECT_EQ(t, f.periodics, 1);
	KTEST_EXPECT(t, clockevent_state_periodic(&f.dev));
	// A callback that fails leaves the state as it was.
	f.fail_state = -EBUSY;
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KTEST_EXPECT_EQ(t, f.oneshots, 1);
	KTEST_EXPECT(t, clockevent_state_periodic(&f.dev));
	f.fail_state = 0;
	clockevents_shutdown(&f.dev);
	KTEST_EXPECT_EQ(t, f.shutdowns, 1);
	KTEST_EXPECT_EQ(t, f.dev.next_event, KTIME_MAX);
	// A feature the device lacks changes nothing.
	f.dev.features = CE_FEAT_ONESHOT;
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_EXPECT(t, clockevent_state_shutdown(&f.dev));
	KTEST_EXPECT_EQ(t, f.periodics, 1);
	// A one-shot device without factors gets mult 1 and a warning.
	f.dev.mult = 0;
	KTEST_FAULT_BEGIN(t);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, f.dev.mult, 1);
	KTEST_EXPECT(t, clockevent_state_oneshot(&f.dev));

	// A legacy device: one callback for everything, the mode mirrors the state.
	memset(&l, 0, sizeof(l));
	l.dev.set_mode = fake_set_mode;
	l.dev.features = CE_FEAT_PERIODIC;
	clockevents_set_state(&l.dev, CLOCK_EVT_STATE_PERIODIC);
	clockevents_set_state(&l.dev, CLOCK_EVT_STATE_SHUTDOWN);
	KTEST_EXPECT_EQ(t, clockevents_tick_resume(&l.dev), 0);
	KTEST_EXPECT_EQ(t, l.nmodes, 3);
	KTEST_EXPECT_EQ(t, l.modes[0], CLOCK_EVT_MODE_PERIODIC);
	KTEST_EXPECT_EQ(t, l.modes[1], CLOCK_EVT_MODE_SHUTDOWN);
	KTEST_EXPECT_EQ(t, l.modes[2], CLOCK_EVT_MODE_RESUME);
	KTEST_EXPECT_EQ(t, l.dev.mode, CLOCK_EVT_MODE_RESUME);
}

// Time stands still on the fake clock: the deltas are exact.
static void programming_events(struct ktest *t)
{
	struct tk_fixture tf;
	struct fake_clock fc;
	struct fake_ce f;
	ktime_t now;

	tk_fixture_enter(&tf);
	fake_clock_init(&fc, "fake-tk", 10000000, CLOCKSOURCE_MASK(32));
	KTEST_ASSERT(t, tk_fixture_use_clock(&fc) == 0);
	// 1 GHz: ticks are nanoseconds.
	fake_ce_init(&f, "fake-ce", 100, 1000000000, 2000, 1000000000);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);

	now = ktime_get();
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, now + 5000000, false), 0);
	KTEST_EXPECT_EQ(t, f.calls, 1);
	KTEST_EXPECT_EQ(t, f.last, 5000000);
	KTEST_EXPECT_EQ(t, f.dev.next_event, now + 5000000);
	// Clamped to the device's range.
	clockevents_program_event(&f.dev, now + 10 * (s64)NSEC_PER_SEC, false);
	KTEST_EXPECT_EQ(t, f.last, 1000000000);
	clockevents_program_event(&f.dev, now + 1, false);
	KTEST_EXPECT_EQ(t, f.last, 2000);

	// 1 ns in the past: -ETIME without force, the minimum delta from now with it.
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, now - 1, false), -ETIME);
	KTEST_EXPECT_EQ(t, f.dev.next_event, now - 1);
	f.calls = 0;
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, now - 1, true), 0);
	KTEST_EXPECT_EQ(t, f.calls, 1);
	KTEST_EXPECT_EQ(t, f.last, 2000);
	KTEST_EXPECT_EQ(t, f.dev.next_event, now + 2000);

	// A refusal with force goes on at the minimum delta.
	f.refuse = 1;
	f.calls = 0;
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, now + 100000, true), 0);
	KTEST_EXPECT_EQ(t, f.calls, 2);
	KTEST_EXPECT_EQ(t, f.last, 2000);

	// A negative expiry is a caller's bug: a warning and -ETIME.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, -1, true), -ETIME);
	KTEST_FAULT_END(t);

	// A device that is shut down only remembers the expiry.
	clockevents_shutdown(&f.dev);
	f.calls = 0;
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, 12345, true), 0);
	KTEST_EXPECT_EQ(t, f.dev.next_event, 12345);
	KTEST_EXPECT_EQ(t, f.calls, 0);

	// Absolute expiries go to devices that take them as they are.
	f.dev.features |= CE_FEAT_KTIME;
	f.dev.set_next_ktime = fake_next_ktime;
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, 987654321, false), 0);
	KTEST_EXPECT_EQ(t, f.last_ktime, 987654321);
	tk_fixture_leave(&tf);
}

// A device that refuses every delta: three attempts at each minimum, which grows to 5 us and
// then by half of itself up to one tick; there it gives up.
static void min_delta_back_off(struct ktest *t)
{
	static const u64 levels[] = {
		1000, 5000, 7500, 11250, 16875, 25312, 37968, 56952, 85428, 128142,
		192213, 288319, 432478, 648717, 973075, 1459612, 2189418, 3284127, 4000000,
	};
	struct ce_fixture cf;
	struct fake_ce f;
	char msg[64];

	ce_enter(&cf);
	fake_ce_init(&f, "fake-ce", 100, 1000000000, 1, 1000000000);
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 1000);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	f.refuse = -1;

	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() - 1, true), -ETIME);
	KTEST_EXPECT_EQ(t, f.dev.retries, 3 * ARRAY_SIZE(levels));
	KTEST_EXPECT_EQ(t, f.calls, 3 * ARRAY_SIZE(levels));
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 4000000);
	KTEST_EXPECT_EQ(t, f.dev.next_event, KTIME_MAX);
	for (size_t i = 1; i < ARRAY_SIZE(levels); i++) {
		snprintf(msg, sizeof(msg), "CE: fake-ce increased min_delta_ns to %llu nsec",
			 (unsigned long long)levels[i]);
		KTEST_EXPECT_EQ(t, ce_logged(&cf, msg), 1);
	}
	KTEST_EXPECT_EQ(t, ce_logged(&cf, "CE: Reprogramming failure. Giving up"), 1);

	// Taken at the second minimum: the raised value stays.
	fake_ce_init(&f, NULL, 100, 1000000000, 1, 1000000000);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	f.refuse = 4;
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() - 1, true), 0);
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 5000);
	KTEST_EXPECT_EQ(t, f.dev.retries, 5);
	KTEST_EXPECT_EQ(t, f.last, 5000);
	KTEST_EXPECT_EQ(t, ce_logged(&cf, "CE: ? increased min_delta_ns to 5000 nsec"), 1);
	ce_leave(&cf);
}

static void record_order(struct clock_event_device *dev)
{
	struct fake_ce *f = fake_of(dev);

	f->order[(*f->norder)++] = dev->rating;
}

static void registration_and_suspend_order(struct ktest *t)
{
	struct ce_fixture cf;
	struct fake_ce a, b, l;
	int order[4], n = 0;

	ce_enter(&cf);
	fake_ce_init(&a, "fake-a", 1, 1000000000, 1, 1000000000);
	fake_ce_init(&b, "fake-b", 2, 1000000000, 1, 1000000000);
	// Without a mask, the registering CPU's; this CPU has no tick device in the fixture, so
	// the tick layer takes it (shutting it down first) and starts the periodic tick on it.
	a.dev.cpumask = NULL;
	a.dev.state = CLOCK_EVT_STATE_ONESHOT;
	// With several possible CPUs a device without a mask is a driver's mistake: a warning.
	bool several = num_possible_cpus() > 1;
	if (several)
		KTEST_FAULT_BEGIN(t);
	clockevents_register_device(&a.dev);
	if (several)
		KTEST_FAULT_END(t);
	KTEST_EXPECT(t, a.dev.cpumask == cpumask_of(smp_processor_id()));
	KTEST_EXPECT(t, a.dev.event_handler == tick_handle_periodic);
	KTEST_EXPECT(t, tick_get_device(smp_processor_id())->evtdev == &a.dev);
	KTEST_EXPECT(t, clockevent_state_periodic(&a.dev));
	KTEST_EXPECT_EQ(t, a.shutdowns, 1);
	// A device for another CPU only is not this CPU's to take: it becomes the broadcast
	// device, shut down while no CPU needs broadcasting.
	b.dev.cpumask = cpumask_of(smp_processor_id() + 1);
	b.dev.state = CLOCK_EVT_STATE_ONESHOT;
	clockevents_register_device(&b.dev);
	KTEST_EXPECT(t, tick_get_broadcast_device()->evtdev == &b.dev);
	KTEST_EXPECT(t, clockevent_state_shutdown(&b.dev));
	// Newest first.
	KTEST_EXPECT(t, clockevent_devices.next == &b.dev.list);

	a.dev.suspend = a.dev.resume = b.dev.suspend = b.dev.resume = record_order;
	a.order = b.order = order;
	a.norder = b.norder = &n;
	clockevents_suspend();
	clockevents_resume();
	KTEST_EXPECT_EQ(t, n, 4);
	KTEST_EXPECT_EQ(t, order[0], 1);
	KTEST_EXPECT_EQ(t, order[1], 2);
	KTEST_EXPECT_EQ(t, order[2], 2);
	KTEST_EXPECT_EQ(t, order[3], 1);

	// A legacy device with a state callback as well: a warning, and it still registers.
	memset(&l, 0, sizeof(l));
	l.dev.name = "fake-legacy";
	l.dev.set_mode = fake_set_mode;
	l.dev.set_state_shutdown = fake_shutdown;
	l.dev.cpumask = cpumask_of(smp_processor_id());
	KTEST_FAULT_BEGIN(t);
	clockevents_register_device(&l.dev);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, listed(&clockevent_devices, &l.dev));
	ce_leave(&cf);
}

static void unbinding(struct ktest *t)
{
	struct ce_fixture cf;
	struct fake_ce a, b, c;
	struct tick_device *td = tick_get_device(smp_processor_id());
	char buf[PAGE_SIZE];
	int cpu = smp_processor_id();

	ce_enter(&cf);
	// Lower ratings than a: the tick layer does not take them when they register, and as
	// per-CPU devices they cannot broadcast either.
	fake_ce_init(&a, "fake-a", 100, 1000000000, 1, 1000000000);
	fake_ce_init(&b, "fake-b", 60, 1000000000, 1, 1000000000);
	fake_ce_init(&c, "fake-c", 50, 1000000000, 1, 1000000000);
	b.dev.features |= CE_FEAT_PERCPU;
	c.dev.features |= CE_FEAT_PERCPU;
	clockevents_register_device(&a.dev);
	// a serves this CPU's tick.
	KTEST_EXPECT(t, td->evtdev == &a.dev);
	KTEST_EXPECT_EQ(t, sysfs_show_current_tick_dev(cpu, buf), 7);
	KTEST_EXPECT_STREQ(t, buf, "fake-a\n");

	// Nothing can take over.
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&a.dev, cpu), -EBUSY);
	// A detached device simply goes.
	clockevents_register_device(&c.dev);
	KTEST_EXPECT_EQ(t, sysfs_unbind_tick_dev(cpu, "fake-c\n", 7), 7);
	KTEST_EXPECT(t, !listed(&clockevent_devices, &c.dev));
	// A device in use that is not this CPU's tick device is busy.
	clockevents_register_device(&c.dev);
	clockevents_shutdown(&c.dev);
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&c.dev, cpu), -EBUSY);
	KTEST_EXPECT_EQ(t, sysfs_unbind_tick_dev(cpu, "fake-x", 6), -ENODEV);
	KTEST_EXPECT_EQ(t, sysfs_unbind_tick_dev(cpu, "12345678901234567890123456789012", 32), -EINVAL);

	// With a second suitable device, the tick moves to it.
	clockevents_register_device(&b.dev);
	KTEST_EXPECT_EQ(t, sysfs_unbind_tick_dev(cpu, "fake-a", 6), 6);
	KTEST_EXPECT(t, td->evtdev == &b.dev);
	KTEST_EXPECT(t, clockevent_state_periodic(&b.dev));
	KTEST_EXPECT(t, clockevent_state_detached(&a.dev));
	KTEST_EXPECT(t, !listed(&clockevent_devices, &a.dev) && !listed(&clockevents_released, &a.dev));
	sysfs_show_current_tick_dev(cpu, buf);
	KTEST_EXPECT_STREQ(t, buf, "fake-b\n");
	ce_leave(&cf);
}

static void frequency_update(struct ktest *t)
{
	struct tk_fixture tf;
	struct fake_clock fc;
	struct fake_ce f;
	struct fake_ce l;

	tk_fixture_enter(&tf);
	fake_clock_init(&fc, "fake-tk", 10000000, CLOCKSOURCE_MASK(32));
	KTEST_ASSERT(t, tk_fixture_use_clock(&fc) == 0);
	fake_ce_init(&f, "fake-ce", 100, 1000000000, 1, 1000000000);
	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	f.dev.next_event = ktime_get() + 1000000;
	KTEST_EXPECT_EQ(t, clockevents_update_freq(&f.dev, 500000000), 0);
	KTEST_EXPECT_EQ(t, f.dev.mult, 2147483648u);
	KTEST_EXPECT_EQ(t, f.dev.shift, 32);
	// Reprogrammed at the new rate: half as many ticks.
	KTEST_EXPECT_EQ(t, f.calls, 1);
	KTEST_EXPECT_EQ(t, f.last, 500000);
	tk_fixture_leave(&tf);

	clockevents_set_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_EXPECT_EQ(t, clockevents_update_freq(&f.dev, 1000000000), 0);
	KTEST_EXPECT_EQ(t, f.periodics, 2);

	memset(&l, 0, sizeof(l));
	l.dev.set_mode = fake_set_mode;
	l.dev.features = CE_FEAT_PERIODIC;
	clockevents_set_state(&l.dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_EXPECT_EQ(t, clockevents_update_freq(&l.dev, 1000), 0);
	KTEST_EXPECT_EQ(t, l.nmodes, 2);
	KTEST_EXPECT_EQ(t, l.modes[1], CLOCK_EVT_MODE_PERIODIC);
}

KTEST_SUITE(clockevents, KTEST_CASE(factors_and_limits), KTEST_CASE(state_machine),
	    KTEST_CASE(programming_events), KTEST_CASE(min_delta_back_off),
	    KTEST_CASE(registration_and_suspend_order), KTEST_CASE(unbinding),
	    KTEST_CASE(frequency_update));
