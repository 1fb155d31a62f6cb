// Wake-up sources and the wake-up count: the events that must keep a sleeping system awake, the
// pending check the freezer and the device phases ask, and the handshake through which user
// space makes sure no event slips in between its last look and the suspend it asks for.
//
// combined_event_count packs the registered (finished) events in its high half and the events in
// progress in its low half, so one atomic read gives a consistent pair. events_lock guards the
// list's changes and saved_count; the list is read under RCU(-sched). Lock order: a device's
// power.lock, then its source's lock.
#include "power.h"
#include <norvo/pm_wakeup.h>
#include <norvo/suspend.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/wait.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/sysfs.h>
#include <norvo/fs.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <trace/events/power.h>

bool events_check_enabled;
// An abort request that does not depend on the counters or on the check being armed.
// pm_system_wakeup sets it, and it stays set until pm_wakeup_clear.
bool pm_abort_suspend;

static atomic_t combined_event_count = ATOMIC_INIT(0);

// Both halves are 16 bits wide. The registered count thus wraps from 65535 to 0, and no more than
// 65535 events may be in progress at once, or the low half would carry into the high one.
#define IN_PROGRESS_BITS 16
#define MAX_IN_PROGRESS ((1u << IN_PROGRESS_BITS) - 1)

// Both numbers come from one read: 0x00030002 gives 3 registered and 2 in progress. Two separate
// reads could see an event in neither half, or in both, while it is finishing. The cast keeps the
// shift from smearing a sign bit.
static void split_counters(unsigned int *cnt, unsigned int *inpr)
{
	unsigned int comb = (unsigned int)atomic_read(&combined_event_count);

	*cnt = comb >> IN_PROGRESS_BITS;
	*inpr = comb & MAX_IN_PROGRESS;
}

// Meaningful only while events_check_enabled is true; pm_save_wakeup_count sets the two together.
static unsigned int saved_count;
static DEFINE_SPINLOCK(events_lock);
static LIST_HEAD(wakeup_sources);
// Readers of the count sleep here until the in-progress half drops to zero.
static DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue);

static void pm_wakeup_timer_fn(unsigned long data);

// ---- sources --------------------------------------------------------------------------------

void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
	// The name is kept as a pointer, so the string must outlive the source. Lock and timer are
	// only zeroed here; wakeup_source_add makes them usable.
	if (ws) {
		memset(ws, 0, sizeof(*ws));
		ws->name = name;
	}
}
EXPORT_SYMBOL_GPL(wakeup_source_prepare);

// Allocates with GFP_KERNEL, so the caller must be able to sleep. The source owns its copy of the
// name, is not yet on the list, and is released with wakeup_source_destroy.
struct wakeup_source *wakeup_source_create(const char *name)
{
	struct wakeup_source *ws = (struct wakeup_source *)kmalloc(sizeof(*ws), GFP_KERNEL);

	if (!ws)
		return NULL;
	// A failed copy leaves the source nameless, never missing.
	wakeup_source_prepare(ws, name ? kstrdup(name, GFP_KERNEL) : NULL);
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_create);

void wakeup_source_drop(struct wakeup_source *ws)
{
	if (!ws)
		return;
	// The timer goes first: del_timer_sync waits for a running handler, so none can touch the
	// source afterwards. That handler takes ws->lock, so calling this with the lock held would
	// deadlock. The relax then closes an event still open, which would otherwise stay in the
	// in-progress half for good and block every later armed suspend.
	del_timer_sync(&ws->timer);
	__pm_relax(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_drop);

// Frees the name as well, so it suits sources whose name came from the heap, as
// wakeup_source_create makes them. The source must be off the list by now.
void wakeup_source_destroy(struct wakeup_source *ws)
{
	if (!ws)
		return;
	wakeup_source_drop(ws);
	kfree(ws->name);
	kfree(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_destroy);

void wakeup_source_add(struct wakeup_source *ws)
{
	unsigned long flags;

	if (WARN_ON(!ws))
		return;
	// Lock, timer and times are set up before the source is published, since a reader may find it
	// as soon as list_add_rcu has run.
	spin_lock_init(&ws->lock);
	setup_timer(&ws->timer, pm_wakeup_timer_fn, (unsigned long)ws);
	ws->active = false;
	ws->last_time = ktime_get();
	spin_lock_irqsave(&events_lock, flags);
	list_add_rcu(&ws->entry, &wakeup_sources);
	spin_unlock_irqrestore(&events_lock, flags);
}
EXPORT_SYMBOL_GPL(wakeup_source_add);

void wakeup_source_remove(struct wakeup_source *ws)
{
	unsigned long flags;

	if (WARN_ON(!ws))
		return;
	spin_lock_irqsave(&events_lock, flags);
	// The entry keeps its forward pointer, so a reader standing on it can finish its walk. The
	// wait after the unlock lets such readers leave before the caller frees the source; it sleeps,
	// so it cannot move inside the spinlock.
	list_del_rcu(&ws->entry);
	spin_unlock_irqrestore(&events_lock, flags);
	// Readers walk the list with preemption off.
	synchronize_sched();
}
EXPORT_SYMBOL_GPL(wakeup_source_remove);

struct wakeup_source *wakeup_source_register(const char *name)
{
	struct wakeup_source *ws = wakeup_source_create(name);

	if (ws)
		wakeup_source_add(ws);
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_register);

void wakeup_source_unregister(struct wakeup_source *ws)
{
	// Unlisting comes before freeing, or a list walk could reach freed memory. NULL is accepted,
	// which device_wakeup_disable relies on when the device had no source.
	if (ws) {
		wakeup_source_remove(ws);
		wakeup_source_destroy(ws);
	}
}
EXPORT_SYMBOL_GPL(wakeup_source_unregister);

// ---- a device's source ----------------------------------------------------------------------

int device_wakeup_enable(struct device *dev)
{
	struct wakeup_source *ws;

	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	// The source is built before power.lock is taken because the allocation may sleep.
	ws = wakeup_source_register(dev_name(dev));
	if (!ws)
		return -ENOMEM;
	spin_lock_irq(&dev->power.lock);
	// Another caller may have attached a source in the meantime. The first one wins; the new one
	// is torn down after the unlock, since unregistering waits for list readers, and the caller
	// gets -EEXIST.
	if (dev->power.wakeup) {
		spin_unlock_irq(&dev->power.lock);
		wakeup_source_unregister(ws);
		return -EEXIST;
	}
	dev->power.wakeup = ws;
	spin_unlock_irq(&dev->power.lock);
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_enable);

// Detaches the source under power.lock and destroys it outside. Functions such as pm_stay_awake
// use the pointer under the same lock, so once it is NULL none of them can still hold the old
// source. Disabling a device without a source also returns 0.
int device_wakeup_disable(struct device *dev)
{
	struct wakeup_source *ws;

	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	spin_lock_irq(&dev->power.lock);
	ws = dev->power.wakeup;
	dev->power.wakeup = NULL;
	spin_unlock_irq(&dev->power.lock);
	wakeup_source_unregister(ws);
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_disable);

void device_set_wakeup_capable(struct device *dev, bool capable)
{
	if (!!dev->power.can_wakeup == !!capable)
		return;
	// Files are touched only for a device that is in sysfs and on a power list; for one not yet
	// registered, dpm_sysfs_add later reads can_wakeup and adds them itself.
	if (dev->kobj.state_in_sysfs && !list_empty(&dev->power.entry)) {
		if (capable) {
			// If the files cannot be created, can_wakeup stays false, so the flag does not claim a
			// capability whose files are missing. The function returns nothing, so callers see the
			// failure only in the flag.
			if (wakeup_sysfs_add(dev))
				return;
		} else {
			wakeup_sysfs_remove(dev);
		}
	}
	dev->power.can_wakeup = capable;
}
EXPORT_SYMBOL_GPL(device_set_wakeup_capable);

int device_init_wakeup(struct device *dev, bool enable)
{
	int ret = 0;

	if (!dev)
		return -EINVAL;
	if (enable) {
		// Capability comes first because device_wakeup_enable refuses a device without it; a
		// failed file creation thus surfaces here as -EINVAL. A device that already has a source
		// gives -EEXIST.
		device_set_wakeup_capable(dev, true);
		ret = device_wakeup_enable(dev);
	} else {
		// The reverse order of enabling: once can_wakeup is false, device_wakeup_disable would
		// return early and leave the source attached.
		if (dev->power.can_wakeup)
			device_wakeup_disable(dev);
		device_set_wakeup_capable(dev, false);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(device_init_wakeup);

int device_set_wakeup_enable(struct device *dev, bool enable)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}
EXPORT_SYMBOL_GPL(device_set_wakeup_enable);

// ---- events ---------------------------------------------------------------------------------

// Caller holds ws->lock.
static void wakeup_source_activate(struct wakeup_source *ws)
{
	// Runs only on the step from inactive to active, so active_count counts periods of activity,
	// not single events.
	unsigned int cec;

	// Ends a suspend to idle at once; a suspend on its way down sees the event in progress.
	freeze_wake();
	ws->active = true;
	ws->active_count++;
	ws->last_time = ktime_get();
	// Marks the start of the span that deactivation will add to prevent_sleep_time.
	if (ws->autosleep_enabled)
		ws->start_prevent_time = ws->last_time;
	// Adds 1 to the low half, leaving the registered half alone: 0x00030001 becomes 0x00030002.
	cec = (unsigned int)atomic_inc_return(&combined_event_count);
	trace_wakeup_source_activate(ws->name, cec);
}

// Caller holds ws->lock.
static void wakeup_source_report_event(struct wakeup_source *ws)
{
	// Every report counts as an event, but only the first while inactive opens a new period: three
	// reports before one relax give event_count 3 and active_count 1.
	ws->event_count++;
	// Counts only events arriving while the check is armed, those which can stop a suspend.
	if (events_check_enabled)
		ws->wakeup_count++;
	if (!ws->active)
		wakeup_source_activate(ws);
}

// Caller holds ws->lock.
static void wakeup_source_deactivate(struct wakeup_source *ws)
{
	unsigned int cnt, inpr, cec;
	ktime_t duration, now;

	// Counted on trial and taken back below if it does not match active_count. With active_count 2
	// and relax_count 1, the increment gives 2 and the deactivation goes ahead.
	ws->relax_count++;
	// A relax that raced with a new activation must not end it.
	if (ws->relax_count != ws->active_count) {
		ws->relax_count--;
		return;
	}
	ws->active = false;
	now = ktime_get();
	duration = ktime_sub(now, ws->last_time);
	// last_time still holds the moment of activation here, so duration is the length of this
	// period. It is overwritten with the end time only after total and maximum have used it.
	ws->total_time = ktime_add(ws->total_time, duration);
	if (ktime_to_ns(duration) > ktime_to_ns(ws->max_time))
		ws->max_time = duration;
	ws->last_time = now;
	// The plain del_timer is needed because the timer handler itself can be the caller and
	// ws->lock is held; waiting for the handler here would never end. A handler already waiting
	// for the lock finds the source inactive and does nothing.
	del_timer(&ws->timer);
	ws->timer_expires = 0;
	if (ws->autosleep_enabled)
		ws->prevent_sleep_time = ktime_add(ws->prevent_sleep_time,
						   ktime_sub(now, ws->start_prevent_time));
	// One more registered event and one fewer in progress, in a single step.
	cec = (unsigned int)atomic_add_return(MAX_IN_PROGRESS, &combined_event_count);
	trace_wakeup_source_deactivate(ws->name, cec);
	// Adding 0xFFFF equals adding one to the high half and taking one from the low: 0x00030002
	// becomes 0x00040001. Sleepers are woken only when the low half has reached zero, so here,
	// with one event left, nobody is.
	split_counters(&cnt, &inpr);
	if (!inpr && waitqueue_active(&wakeup_count_wait_queue))
		wake_up(&wakeup_count_wait_queue);
}

// Opens an event with no time limit, to be ended by __pm_relax. Calls do not nest: a second one
// while active raises only event counters, and a single relax ends the period.
void __pm_stay_awake(struct wakeup_source *ws)
{
	unsigned long flags;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	wakeup_source_report_event(ws);
	// Cancels a time-out left by an earlier timed event, which would otherwise end this one too
	// soon. Zero in timer_expires means that no deadline is set.
	del_timer(&ws->timer);
	ws->timer_expires = 0;
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(__pm_stay_awake);

void pm_stay_awake(struct device *dev)
{
	unsigned long flags;

	if (!dev)
		return;
	// power.lock keeps the source attached, and so allocated, during the call. A device without
	// wake-up enabled passes NULL, which is ignored. pm_relax and pm_wakeup_event work the same
	// way.
	spin_lock_irqsave(&dev->power.lock, flags);
	__pm_stay_awake(dev->power.wakeup);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_stay_awake);

void __pm_relax(struct wakeup_source *ws)
{
	unsigned long flags;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	// Relaxing an inactive source does nothing, so extra calls leave the counters balanced.
	if (ws->active)
		wakeup_source_deactivate(ws);
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(__pm_relax);

void pm_relax(struct device *dev)
{
	unsigned long flags;

	if (!dev)
		return;
	spin_lock_irqsave(&dev->power.lock, flags);
	__pm_relax(dev->power.wakeup);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_relax);

static void pm_wakeup_timer_fn(unsigned long data)
{
	struct wakeup_source *ws = (struct wakeup_source *)data;
	unsigned long flags;

	spin_lock_irqsave(&ws->lock, flags);
	// The state is checked again under the lock, because the event may have been relaxed, made
	// unlimited or given a later deadline after the timer fired. time_after_eq keeps the
	// comparison right when jiffies wraps.
	if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
		wakeup_source_deactivate(ws);
		ws->expire_count++;
	}
	spin_unlock_irqrestore(&ws->lock, flags);
}

// Opens an event that ends by itself after msec milliseconds. It suits callers that cannot tell
// when the handling of the event is over.
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
	unsigned long flags;
	unsigned long expires;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	wakeup_source_report_event(ws);
	// With no time-out the event is opened and closed at once. It still moves the registered count
	// by one, which is enough to make an armed check fail.
	if (!msec) {
		wakeup_source_deactivate(ws);
		goto unlock;
	}
	expires = jiffies + msecs_to_jiffies(msec);
	// A sum that wraps to exactly 0 would read as "no deadline", so it is moved to 1, one jiffy
	// later.
	if (!expires)
		expires = 1;
	// An earlier event's longer time-out is kept.
	if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
		mod_timer(&ws->timer, expires);
		ws->timer_expires = expires;
	}
unlock:
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(__pm_wakeup_event);

void pm_wakeup_event(struct device *dev, unsigned int msec)
{
	unsigned long flags;

	if (!dev)
		return;
	spin_lock_irqsave(&dev->power.lock, flags);
	__pm_wakeup_event(dev->power.wakeup, msec);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_wakeup_event);

// Names all active sources or, if there are none, the one whose last_time is latest. That second
// case matters after a pending check that failed on an event already finished.
void pm_print_active_wakeup_sources(void)
{
	struct wakeup_source *ws, *last_activity_ws = NULL;
	bool active = false;

	rcu_read_lock_sched();
	list_for_each_entry_rcu(ws, &wakeup_sources, entry) {
		// Read without ws->lock, so the output is a snapshot for the log. Once an active source is
		// found, the search for the latest inactive one stops.
		if (ws->active) {
			pr_info("active wakeup source: %s\n", ws->name);
			active = true;
		} else if (!active && (!last_activity_ws ||
				       ktime_to_ns(ws->last_time) >
					       ktime_to_ns(last_activity_ws->last_time))) {
			last_activity_ws = ws;
		}
	}
	if (!active && last_activity_ws)
		pr_info("last active wakeup source: %s\n", last_activity_ws->name);
	rcu_read_unlock_sched();
}
EXPORT_SYMBOL_GPL(pm_print_active_wakeup_sources);

// ---- the pending check and the count --------------------------------------------------------

bool pm_wakeup_pending(void)
{
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&events_lock, flags);
	if (events_check_enabled) {
		unsigned int cnt, inpr;

		split_counters(&cnt, &inpr);
		// With 5 saved, a registered count of 6 means an event came and went, and an in-progress
		// count above 0 means one is still open; either is pending.
		ret = (cnt != saved_count || inpr > 0);
		// The check disarms itself once it has fired. Later calls then return only
		// pm_abort_suspend until a new count is saved, so the caller must act on the first true.
		events_check_enabled = !ret;
	}
	spin_unlock_irqrestore(&events_lock, flags);
	// Printing walks the whole source list, so it is done after events_lock is released.
	if (ret) {
		pr_info("PM: Wakeup pending, aborting suspend\n");
		pm_print_active_wakeup_sources();
	}
	return ret || READ_ONCE(pm_abort_suspend);
}

// Aborts a suspend without a wake-up source. The flag is set before freeze_wake, so whoever is
// woken from suspend to idle finds it when asking for pending events.
void pm_system_wakeup(void)
{
	WRITE_ONCE(pm_abort_suspend, true);
	freeze_wake();
}
EXPORT_SYMBOL_GPL(pm_system_wakeup);

void pm_wakeup_clear(void)
{
	WRITE_ONCE(pm_abort_suspend, false);
}

// Delivers the registered count and returns whether it is usable, that is, with no event in
// progress. With block set it first sleeps until that holds or a signal arrives; after a signal
// the result may still be false.
bool pm_get_wakeup_count(unsigned int *count, bool block)
{
	unsigned int cnt, inpr;

	if (block) {
		DEFINE_WAIT(wait);

		for (;;) {
			// The task queues itself before it reads the counters. In the other order, the last
			// event could finish between the read and the queueing, and the wake-up would be lost.
			prepare_to_wait(&wakeup_count_wait_queue, &wait, TASK_INTERRUPTIBLE);
			split_counters(&cnt, &inpr);
			if (inpr == 0 || signal_pending(current))
				break;
			schedule();
		}
		finish_wait(&wakeup_count_wait_queue, &wait);
	}
	split_counters(&cnt, &inpr);
	*count = cnt;
	return !inpr;
}

bool pm_save_wakeup_count(unsigned int count)
{
	unsigned int cnt, inpr;
	unsigned long flags;

	// Saving always disarms first, so a failed attempt also cancels a check armed earlier.
	events_check_enabled = false;
	spin_lock_irqsave(&events_lock, flags);
	split_counters(&cnt, &inpr);
	// Arms the check only if nothing happened since the caller read count. If 7 was read and an
	// event has finished since, cnt is 8 and the caller must read again. A value above 65535 can
	// never match.
	if (cnt == count && inpr == 0) {
		saved_count = count;
		events_check_enabled = true;
	}
	spin_unlock_irqrestore(&events_lock, flags);
	return events_check_enabled;
}

// ---- the device's wake-up files -------------------------------------------------------------

static ssize_t wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", device_can_wakeup(dev) ?
					    (device_may_wakeup(dev) ? "enabled" : "disabled") : "");
}

// Texts are compared up to the first line feed, with exactly that length.
static bool word_is(const char *buf, size_t n, const char *word)
{
	const char *nl = (const char *)memchr(buf, '\n', n);
	size_t len = nl ? (size_t)(nl - buf) : n;

	return len == strlen(word) && !strncmp(buf, word, len);
}

static ssize_t wakeup_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t n)
{
	int ret;

	// A device without the capability shows an empty line in wakeup_show and refuses any write
	// here.
	if (!device_can_wakeup(dev))
		return -EINVAL;
	if (word_is(buf, n, "enabled"))
		ret = device_set_wakeup_enable(dev, true);
	else if (word_is(buf, n, "disabled"))
		ret = device_set_wakeup_enable(dev, false);
	else
		return -EINVAL;
	// Enabling twice is no error for the file: the source stays as it was.
	if (ret == -EEXIST)
		ret = 0;
	return ret ? ret : (ssize_t)n;
}

static DEVICE_ATTR(wakeup, 0644, wakeup_show, wakeup_store);

// Every counter file reads its value under the device's power.lock, and a bare line feed when
// the device has no source.
#define WAKEUP_ULONG_ATTR(_file, _member)                                                       \
	static ssize_t _file##_show(struct device *dev, struct device_attribute *, char *buf)     \
	{                                                                                        \
		unsigned long val = 0;                                                           \
		bool enabled = false;                                                            \
                                                                                                 \
		spin_lock_irq(&dev->power.lock);                                                 \
		if (dev->power.wakeup) {                                                         \
			val = dev->power.wakeup->_member;                                        \
			enabled = true;                                                          \
		}                                                                                \
		spin_unlock_irq(&dev->power.lock);                                               \
		return enabled ? sprintf(buf, "%lu\n", val) : sprintf(buf, "\n");                \
	}                                                                                        \
	static DEVICE_ATTR(_file, 0444, _file##_show, NULL)

// The same reading as above for ktime_t members, converted to whole milliseconds, so 1.9 ms reads
// as 1.
#define WAKEUP_MS_ATTR(_file, _member)                                                          \
	static ssize_t _file##_show(struct device *dev, struct device_attribute *, char *buf)     \
	{                                                                                        \
		s64 msec = 0;                                                                    \
		bool enabled = false;                                                            \
                                                                                                 \
		spin_lock_irq(&dev->power.lock);                                                 \
		if (dev->power.wakeup) {                                                         \
			msec = ktime_to_ms(dev->power.wakeup->_member);                          \
			enabled = true;                                                          \
		}                                                                                \
		spin_unlock_irq(&dev->power.lock);                                               \
		return enabled ? sprintf(buf, "%lld\n", (long long)msec) : sprintf(buf, "\n");   \
	}                                                                                        \
	static DEVICE_ATTR(_file, 0444, _file##_show, NULL)

// File names and members do not match one to one: the wakeup_count file shows event_count, all
// reported events, while the member wakeup_count appears as wakeup_abort_count.
WAKEUP_ULONG_ATTR(wakeup_count, event_count);
WAKEUP_ULONG_ATTR(wakeup_active_count, active_count);
WAKEUP_ULONG_ATTR(wakeup_abort_count, wakeup_count);
WAKEUP_ULONG_ATTR(wakeup_expire_count, expire_count);
WAKEUP_MS_ATTR(wakeup_total_time_ms, total_time);
WAKEUP_MS_ATTR(wakeup_max_time_ms, max_time);
// Holds the start of the present period while the source is active, and the end of the last one
// otherwise.
WAKEUP_MS_ATTR(wakeup_last_time_ms, last_time);

static ssize_t wakeup_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned int active = 0;
	bool enabled = false;

	spin_lock_irq(&dev->power.lock);
	if (dev->power.wakeup) {
		active = dev->power.wakeup->active;
		enabled = true;
	}
	spin_unlock_irq(&dev->power.lock);
	return enabled ? sprintf(buf, "%u\n", active) : sprintf(buf, "\n");
}
static DEVICE_ATTR(wakeup_active, 0444, wakeup_active_show, NULL);

static struct attribute *wakeup_attrs[] = {
	&dev_attr_wakeup.attr,
	&dev_attr_wakeup_count.attr,
	&dev_attr_wakeup_active_count.attr,
	&dev_attr_wakeup_abort_count.attr,
	&dev_attr_wakeup_expire_count.attr,
	&dev_attr_wakeup_active.attr,
	&dev_attr_wakeup_total_time_ms.attr,
	&dev_attr_wakeup_max_time_ms.attr,
	&dev_attr_wakeup_last_time_ms.attr,
	NULL,
};

// Carries the same directory name as the groups in sysfs.cc, which merge it into "power"; a
// different name here would miss that directory.
const struct attribute_group pm_wakeup_attr_group = {
	.name = "power",
	.attrs = wakeup_attrs,
};

// ---- debugfs --------------------------------------------------------------------------------

static void print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
	unsigned long flags;
	ktime_t total_time, max_time, prevent_sleep_time;
	unsigned long active_count;
	ktime_t active_time;

	// All values of a row are taken under the source's lock, so a deactivation cannot land between
	// them and count a period twice.
	spin_lock_irqsave(&ws->lock, flags);
	total_time = ws->total_time;
	max_time = ws->max_time;
	prevent_sleep_time = ws->prevent_sleep_time;
	active_count = ws->active_count;
	// The running period is not yet in the stored totals, so it is added to the local copies only:
	// 500 ms stored and active for 200 ms prints 700. Deactivation later adds the full period to
	// the source itself.
	if (ws->active) {
		ktime_t now = ktime_get();

		active_time = ktime_sub(now, ws->last_time);
		total_time = ktime_add(total_time, active_time);
		if (ktime_to_ns(active_time) > ktime_to_ns(max_time))
			max_time = active_time;
		if (ws->autosleep_enabled)
			prevent_sleep_time = ktime_add(prevent_sleep_time,
						       ktime_sub(now, ws->start_prevent_time));
	} else {
		active_time = 0;
	}
	seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n",
		   ws->name ? ws->name : "", active_count, ws->event_count, ws->wakeup_count,
		   ws->expire_count, (long long)ktime_to_ms(active_time),
		   (long long)ktime_to_ms(total_time), (long long)ktime_to_ms(max_time),
		   (long long)ktime_to_ms(ws->last_time),
		   (long long)ktime_to_ms(prevent_sleep_time));
	spin_unlock_irqrestore(&ws->lock, flags);
}

static int wakeup_sources_stats_show(struct seq_file *m, void *)
{
	struct wakeup_source *ws;

	seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\t"
		    "total_time\tmax_time\tlast_change\tprevent_suspend_time\n");
	// The read section keeps each source from being freed while its row is printed, since
	// wakeup_source_remove waits for it. Nothing inside may sleep.
	rcu_read_lock_sched();
	list_for_each_entry_rcu(ws, &wakeup_sources, entry)
		print_wakeup_source_stats(m, ws);
	rcu_read_unlock_sched();
	return 0;
}

static int wakeup_sources_stats_open(struct inode *, struct file *file)
{
	return single_open(file, wakeup_sources_stats_show, NULL);
}

static const struct file_operations wakeup_sources_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = wakeup_sources_stats_open,
	.release = single_release,
};

static int __init wakeup_sources_debugfs_init(void)
{
	// The file is only a diagnostic aid, so the result of creating it is ignored and start-up goes
	// on without it.
	debugfs_create_file("wakeup_sources", S_IRUGO, NULL, NULL, &wakeup_sources_stats_fops);
	return 0;
}
// At the level after the debug file system's own, which registers later in link order.
arch_initcall(wakeup_sources_debugfs_init);
