// Wake-up sources: the counters and the time-outs of events, the device's own source, and the
// wake-up count handshake with the pending check that system suspend asks.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/pm_wakeup.h>
#include <norvo/suspend.h>
#include <norvo/device.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/errno.h>

static void stay_awake_relax_and_timeouts(struct ktest *t)
{
	struct wakeup_source *ws = wakeup_source_register("kt_ws");

	KTEST_ASSERT(t, ws != NULL);
	KTEST_EXPECT_STREQ(t, ws->name, "kt_ws");
	__pm_stay_awake(ws);
	KTEST_EXPECT(t, ws->active);
	__pm_relax(ws);
	KTEST_EXPECT(t, !ws->active);
	KTEST_EXPECT_EQ(t, ws->event_count, 1ul);
	KTEST_EXPECT_EQ(t, ws->active_count, 1ul);
	KTEST_EXPECT_EQ(t, ws->relax_count, 1ul);
	KTEST_EXPECT_EQ(t, ws->expire_count, 0ul);

	// The later of two expiries wins, whichever order the events come in.
	static const struct {
		unsigned int first, second, expect;
	} cases[] = {
		{ 100, 50, 100 },
		{ 50, 100, 100 },
	};
	for (const auto &c : cases) {
		unsigned long start = jiffies;
		unsigned long expire_before = ws->expire_count;

		__pm_wakeup_event(ws, c.first);
		__pm_wakeup_event(ws, c.second);
		KTEST_EXPECT(t, ws->active);
		KTEST_EXPECT_EQ(t, ws->timer_expires - start, msecs_to_jiffies(c.expect));
		msleep(c.expect + 20);
		KTEST_EXPECT(t, !ws->active);
		KTEST_EXPECT_EQ(t, ws->expire_count, expire_before + 1);
	}
	// A zero time-out ends the activation at once.
	__pm_wakeup_event(ws, 0);
	KTEST_EXPECT(t, !ws->active);
	KTEST_EXPECT_EQ(t, ws->active_count, ws->relax_count);
	wakeup_source_unregister(ws);
}

static void ktw_release(struct device *)
{
}

static void device_source(struct ktest *t)
{
	static struct device dev;
	struct wakeup_source *first;

	memset(&dev, 0, sizeof(dev));
	dev.release = ktw_release;
	dev_set_name(&dev, "ktwake");
	KTEST_ASSERT(t, device_register(&dev) == 0);
	KTEST_EXPECT_EQ(t, device_wakeup_enable(&dev), -EINVAL);
	KTEST_EXPECT(t, !device_may_wakeup(&dev));
	// Enabling makes the device capable first.
	KTEST_EXPECT_EQ(t, device_init_wakeup(&dev, true), 0);
	KTEST_EXPECT(t, device_can_wakeup(&dev) && device_may_wakeup(&dev));
	first = dev.power.wakeup;
	KTEST_EXPECT_STREQ(t, first->name, "ktwake");
	KTEST_EXPECT_EQ(t, device_wakeup_enable(&dev), -EEXIST);
	KTEST_EXPECT(t, dev.power.wakeup == first);
	pm_stay_awake(&dev);
	KTEST_EXPECT(t, first->active);
	pm_relax(&dev);
	KTEST_EXPECT(t, !first->active);
	KTEST_EXPECT_EQ(t, device_init_wakeup(&dev, false), 0);
	KTEST_EXPECT(t, !device_can_wakeup(&dev) && !dev.power.wakeup);
	device_unregister(&dev);
}

// The handshake: a count read while nothing is in progress and written back unchanged arms the
// check; any event after that makes the pending check say so (once), and an event before the
// write makes the write fail.
static void wakeup_count_handshake(struct ktest *t)
{
	struct wakeup_source *ws = wakeup_source_register("kt_count");
	struct ktest_log log;
	unsigned int count;

	KTEST_ASSERT(t, ws != NULL);
	KTEST_ASSERT(t, pm_get_wakeup_count(&count, false));
	KTEST_EXPECT(t, pm_save_wakeup_count(count));
	KTEST_EXPECT(t, events_check_enabled);
	KTEST_EXPECT(t, !pm_wakeup_pending());
	ktest_log_start(&log);
	__pm_wakeup_event(ws, 0);
	KTEST_EXPECT_EQ(t, ws->wakeup_count, 1ul);
	KTEST_EXPECT(t, pm_wakeup_pending());
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PM: Wakeup pending, aborting suspend"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "last active wakeup source: kt_count"), 1);
	// The check disarmed itself.
	KTEST_EXPECT(t, !events_check_enabled);
	KTEST_EXPECT(t, !pm_wakeup_pending());

	// A stale count (events registered since it was read) is refused.
	KTEST_ASSERT(t, pm_get_wakeup_count(&count, false));
	__pm_wakeup_event(ws, 0);
	KTEST_EXPECT(t, !pm_save_wakeup_count(count));
	// An event in progress refuses the write as well, and a non-blocking read says so.
	KTEST_ASSERT(t, pm_get_wakeup_count(&count, false));
	__pm_stay_awake(ws);
	KTEST_EXPECT(t, !pm_get_wakeup_count(&count, false));
	KTEST_EXPECT(t, !pm_save_wakeup_count(count));
	__pm_relax(ws);
	KTEST_EXPECT(t, pm_get_wakeup_count(&count, true));
	KTEST_EXPECT(t, pm_save_wakeup_count(count));
	events_check_enabled = false;
	wakeup_source_unregister(ws);
}

KTEST_SUITE(wakeup, KTEST_CASE(stay_awake_relax_and_timeouts), KTEST_CASE(device_source),
	    KTEST_CASE(wakeup_count_handshake));
