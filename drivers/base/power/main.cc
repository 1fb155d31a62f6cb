// System sleep of devices: the ordered list of every registered device and the phases that take
// them through a system transition and back. dpm_list holds devices in registration order
// (parents before children); each phase moves a device from one list to the next, so the list
// a device is on tells the last phase it went through. dpm_list_mtx protects all five lists and
// is dropped around every callback. Suspend-side phases walk from the tail (children first),
// resume-side ones from the head (parents first); asynchronous steps keep that order only
// through the completion waits between a device and its children or parent.
#include "power.h"
#include <norvo/pm_wakeup.h>
#include <norvo/suspend.h>
#include <norvo/async.h>
#include <norvo/sched.h>
#include <norvo/mutex.h>
#include <norvo/completion.h>
#include <norvo/interrupt.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <trace/events/power.h>

// Carries devices through system sleep in paired halves: dpm_suspend_start() prepares and
// suspends, dpm_suspend_end() runs the late and noirq phases, and dpm_resume_start() and
// dpm_resume_end() undo them in reverse. Two walkers, one per direction, are driven by constant
// phase descriptors; a per-device step picks a callback with dpm_choose() and runs it. Flags in
// dev->power record which steps succeeded, so the resume side calls back just those devices.
// Asynchronous steps learn their phase and message from globals, so a walk waits for them before
// it returns. Late and noirq failures are unwound here; prepare and main suspend failures are left
// to the caller.
typedef int (*pm_callback_t)(struct device *);

static LIST_HEAD(dpm_list);
static LIST_HEAD(dpm_prepared_list);
static LIST_HEAD(dpm_suspended_list);
static LIST_HEAD(dpm_late_early_list);
static LIST_HEAD(dpm_noirq_list);
static DEFINE_MUTEX(dpm_list_mtx);

// Written before the steps of a phase are scheduled, read by them.
static pm_message_t pm_transition;
// Nonzero once a suspend step has failed or a wake-up event was seen; later suspend steps then
// skip their callback and the walk stops. It is cleared at the start of each suspend walk and by
// dpm_resume().
static int async_error;

int pm_async_enabled = 1;
bool pm_print_times_enabled;

struct suspend_stats suspend_stats;

// A domain of its own lets a walk wait for its device steps without waiting for unrelated
// asynchronous work.
static ASYNC_DOMAIN_EXCLUSIVE(dpm_async_domain);

static inline struct device *to_device(struct list_head *entry)
{
	// Valid for an entry embedded in a device, never for a list head, so callers check that the
	// list is not empty first.
	return container_of(entry, struct device, power.entry);
}

static const char *pm_verb(int event)
{
	switch (event) {
	case PM_EVENT_SUSPEND:
		return "suspend";
	case PM_EVENT_RESUME:
		return "resume";
	case PM_EVENT_FREEZE:
		return "freeze";
	case PM_EVENT_QUIESCE:
		return "quiesce";
	case PM_EVENT_HIBERNATE:
		return "hibernate";
	case PM_EVENT_THAW:
		return "thaw";
	case PM_EVENT_RESTORE:
		return "restore";
	case PM_EVENT_RECOVER:
		return "recover";
	default:
		return "(unknown PM event)";
	}
}

static inline bool pm_sleep_event(int event)
{
	// Events are single bits, so one mask tests for both; freeze and quiesce do not count as sleep
	// here.
	return event & (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE);
}

// Gives the message that undoes a failed phase: a failed suspend is unwound with PMSG_RESUME, a
// failed freeze with PMSG_RECOVER, which the selectors below map to the thaw slots.
static pm_message_t resume_event(pm_message_t sleep_state)
{
	switch (sleep_state.event) {
	case PM_EVENT_SUSPEND:
		return PMSG_RESUME;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return PMSG_RECOVER;
	case PM_EVENT_HIBERNATE:
		return PMSG_RESTORE;
	}
	return PMSG_ON;
}

// ---- statistics -----------------------------------------------------------------------------

void dpm_save_failed_dev(const char *name)
{
	// The three records are rings: the index names the slot to be written next, not the newest
	// entry, and wraps to 0 at REC_FAILED_NUM, overwriting the oldest. A name too long for its
	// slot is cut.
	strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name,
		sizeof(suspend_stats.failed_devs[0]));
	suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_errno(int err)
{
	suspend_stats.errno[suspend_stats.last_failed_errno] = err;
	suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
	suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
	suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

// ---- the list -------------------------------------------------------------------------------

void device_pm_sleep_init(struct device *dev)
{
	dev->power.is_prepared = false;
	dev->power.is_suspended = false;
	dev->power.is_noirq_suspended = false;
	dev->power.is_late_suspended = false;
	init_completion(&dev->power.completion);
	// Nobody waits on a device that never went through a phase.
	complete_all(&dev->power.completion);
	dev->power.wakeup = NULL;
	// An entry linked to itself reads as being on no list, which the walks test with list_empty()
	// after they have retaken the mutex.
	INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_lock(void)
{
	// The mutex is not recursive, so a holder must not call device_pm_add(), device_pm_remove() or
	// dpm_for_each_dev().
	mutex_lock(&dpm_list_mtx);
}

void device_pm_unlock(void)
{
	mutex_unlock(&dpm_list_mtx);
}

static const char *bus_name_of(struct device *dev)
{
	return dev->bus ? dev->bus->name : "No Bus";
}

void device_pm_add(struct device *dev)
{
	pr_debug("PM: Adding info for %s:%s\n", bus_name_of(dev), dev_name(dev));
	mutex_lock(&dpm_list_mtx);
	// This only warns; the device is added all the same. It lands on dpm_list while its parent may
	// already be on a later list, so the running transition might not treat the two in order.
	if (dev->parent && dev->parent->power.is_prepared)
		dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.entry, &dpm_list);
	mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
	pr_debug("PM: Removing info for %s:%s\n", bus_name_of(dev), dev_name(dev));
	// Releases anyone who is waiting for this device, since it may leave before a step of its own
	// would complete it.
	complete_all(&dev->power.completion);
	mutex_lock(&dpm_list_mtx);
	// The _init form matters: a walk that dropped the mutex around this device's callback sees the
	// empty entry and does not link the device into the next list.
	list_del_init(&dev->power.entry);
	mutex_unlock(&dpm_list_mtx);
	device_wakeup_disable(dev);
	pm_runtime_remove(dev);
}

void device_pm_move_before(struct device *deva, struct device *devb)
{
	pr_debug("PM: Moving %s:%s before %s:%s\n", bus_name_of(deva), dev_name(deva),
		 bus_name_of(devb), dev_name(devb));
	// list_move_tail() with an entry as its target links right in front of that entry. No lock is
	// taken here or in the two functions below, so the caller holds device_pm_lock().
	list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_after(struct device *deva, struct device *devb)
{
	pr_debug("PM: Moving %s:%s after %s:%s\n", bus_name_of(deva), dev_name(deva),
		 bus_name_of(devb), dev_name(devb));
	// list_move() links right behind devb, so deva will be suspended before devb and resumed after
	// it.
	list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_last(struct device *dev)
{
	pr_debug("PM: Moving %s:%s to end of list\n", bus_name_of(dev), dev_name(dev));
	// The end of dpm_list is the first place a suspend reaches, so the device then sleeps before
	// those ahead of it.
	list_move_tail(&dev->power.entry, &dpm_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
	struct device *dev;

	if (!fn)
		return;
	// The mutex stays held while fn runs, so fn must not register or remove devices. Devices that
	// a transition has moved to another list are not visited.
	device_pm_lock();
	list_for_each_entry(dev, &dpm_list, power.entry)
		fn(dev, data);
	device_pm_unlock();
}
EXPORT_SYMBOL_GPL(dpm_for_each_dev);

// ---- waiting --------------------------------------------------------------------------------

static inline bool is_async(struct device *dev)
{
	return dev->power.async_suspend && pm_async_enabled;
}

static void dpm_wait(struct device *dev, bool async)
{
	if (!dev)
		return;
	// Waiting is needed as soon as either side runs asynchronously. Two synchronous devices are
	// already ordered by the walk, so for them the wait is skipped.
	if (async || (pm_async_enabled && dev->power.async_suspend))
		wait_for_completion(&dev->power.completion);
}

static int dpm_wait_fn(struct device *dev, void *async_ptr)
{
	dpm_wait(dev, *((bool *)async_ptr));
	// A nonzero result would end device_for_each_child() early and leave the remaining children
	// unwaited for.
	return 0;
}

static void dpm_wait_for_children(struct device *dev, bool async)
{
	device_for_each_child(dev, &async, dpm_wait_fn);
}

int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
	// For drivers with a dependency that the parent links do not express: subordinate's step waits
	// until dev's step is done. The result is the transition's error so far, not that of dev
	// alone.
	dpm_wait(dev, subordinate->power.async_suspend);
	return async_error;
}
EXPORT_SYMBOL_GPL(device_pm_wait_for_dev);

// ---- callbacks ------------------------------------------------------------------------------

static pm_callback_t pm_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	// Quiesce shares the freeze slot and recover shares thaw. An event without a case gives NULL,
	// which dpm_run_callback() takes as success. The two selectors below map events in the same
	// way and must be kept in step with this one.
	switch (state.event) {
	case PM_EVENT_SUSPEND:
		return ops->suspend;
	case PM_EVENT_RESUME:
		return ops->resume;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return ops->freeze;
	case PM_EVENT_HIBERNATE:
		return ops->poweroff;
	case PM_EVENT_THAW:
	case PM_EVENT_RECOVER:
		return ops->thaw;
	case PM_EVENT_RESTORE:
		return ops->restore;
	}
	return NULL;
}

static pm_callback_t pm_late_early_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	switch (state.event) {
	case PM_EVENT_SUSPEND:
		return ops->suspend_late;
	case PM_EVENT_RESUME:
		return ops->resume_early;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return ops->freeze_late;
	case PM_EVENT_HIBERNATE:
		return ops->poweroff_late;
	case PM_EVENT_THAW:
	case PM_EVENT_RECOVER:
		return ops->thaw_early;
	case PM_EVENT_RESTORE:
		return ops->restore_early;
	}
	return NULL;
}

static pm_callback_t pm_noirq_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	switch (state.event) {
	case PM_EVENT_SUSPEND:
		return ops->suspend_noirq;
	case PM_EVENT_RESUME:
		return ops->resume_noirq;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return ops->freeze_noirq;
	case PM_EVENT_HIBERNATE:
		return ops->poweroff_noirq;
	case PM_EVENT_THAW:
	case PM_EVENT_RECOVER:
		return ops->thaw_noirq;
	case PM_EVENT_RESTORE:
		return ops->restore_noirq;
	}
	return NULL;
}

enum dpm_phase { PHASE_MAIN, PHASE_LATE_EARLY, PHASE_NOIRQ };

// A NULL callback means that the device has nothing to do in this phase; info may still be set
// then, naming the last table that was looked at.
struct dpm_choice {
	pm_callback_t callback;
	const char *info;
};

// The first table among power domain, type, class and bus (0 to 3 in *which), NULL when none has
// one: that table answers for the device, and the driver's table (4) fills in when there is none
// or its slot is empty.
static const struct dev_pm_ops *dpm_subsys_ops(struct device *dev, int *which)
{
	// The domain's table is embedded and not a pointer, so a device with a domain never gets as
	// far as its type, class or bus, even where the domain's slot is empty.
	if (dev->pm_domain) {
		*which = 0;
		return &dev->pm_domain->ops;
	}
	if (dev->type && dev->type->pm) {
		*which = 1;
		return dev->type->pm;
	}
	if (dev->class_ && dev->class_->pm) {
		*which = 2;
		return dev->class_->pm;
	}
	if (dev->bus && dev->bus->pm) {
		*which = 3;
		return dev->bus->pm;
	}
	return NULL;
}

static struct dpm_choice dpm_choose(struct device *dev, pm_message_t state, enum dpm_phase phase)
{
	static const char *const names[3][5] = {
		{ "power domain ", "type ", "class ", "bus ", "driver " },
		{ "late power domain ", "late type ", "late class ", "late bus ", "late driver " },
		{ "noirq power domain ", "noirq type ", "noirq class ", "noirq bus ",
		  "noirq driver " },
	};
	static const char *const early_names[5] = { "early power domain ", "early type ",
						    "early class ", "early bus ", "early driver " };
	const char *const *words = names[phase];
	const struct dev_pm_ops *ops = NULL;
	struct dpm_choice c = { NULL, NULL };
	int which = -1;

	// The late and early steps share one phase value, so the direction has to come from the
	// message. For PMSG_RESUME a bus callback is logged as "early bus " and for PMSG_SUSPEND as
	// "late bus ".
	if (phase == PHASE_LATE_EARLY && (state.event & (PM_EVENT_RESUME | PM_EVENT_THAW |
							 PM_EVENT_RESTORE | PM_EVENT_RECOVER)))
		words = early_names;
	ops = dpm_subsys_ops(dev, &which);
	if (ops) {
		c.info = words[which];
		c.callback = phase == PHASE_MAIN ? pm_op(ops, state) :
			     phase == PHASE_LATE_EARLY ? pm_late_early_op(ops, state) :
							 pm_noirq_op(ops, state);
	}
	// Tested on the callback and not on the table: if the bus has a table without a suspend slot,
	// the driver's own suspend is used and info changes from "bus " to "driver ".
	if (!c.callback && dev->driver && dev->driver->pm) {
		ops = dev->driver->pm;
		c.info = words[4];
		c.callback = phase == PHASE_MAIN ? pm_op(ops, state) :
			     phase == PHASE_LATE_EARLY ? pm_late_early_op(ops, state) :
							 pm_noirq_op(ops, state);
	}
	return c;
}

void __suspend_report_result(const char *function, void *fn, int ret)
{
	// Any nonzero result is logged, positive ones included. It changes nothing about how the
	// caller treats the result.
	if (ret)
		printk(KERN_ERR "%s(): %pF returns %d\n", function, fn, ret);
}
EXPORT_SYMBOL_GPL(__suspend_report_result);

static ktime_t initcall_debug_start(struct device *dev)
{
	if (!pm_print_times_enabled)
		return 0;
	pr_info("calling  %s+ @ %i, parent: %s\n", dev_name(dev), current->pid,
		dev->parent ? dev_name(dev->parent) : "none");
	return ktime_get();
}

static void initcall_debug_report(struct device *dev, ktime_t calltime, int error)
{
	if (!pm_print_times_enabled)
		return;
	// The shift by 10 divides by 1024 in place of 1000, a cheap approximation that reads slightly
	// low: 2,000,000 ns is printed as 1953 usecs.
	pr_info("call %s+ returned %d after %Ld usecs\n", dev_name(dev), error,
		(long long)((u64)ktime_to_ns(ktime_sub(ktime_get(), calltime)) >> 10));
}

static void pm_dev_dbg(struct device *dev, pm_message_t state, const char *info)
{
	dev_dbg(dev, "%s%s%s\n", info, pm_verb(state.event),
		(pm_sleep_event(state.event) && dev->power.can_wakeup && dev->power.wakeup) ?
			", may wakeup" : "");
}

static int dpm_run_callback(pm_callback_t cb, struct device *dev, pm_message_t state,
			    const char *info)
{
	ktime_t calltime;
	int error;

	// A device without a callback counts as having passed the phase, so the caller still sets or
	// clears its flag.
	if (!cb)
		return 0;
	calltime = initcall_debug_start(dev);
	pm_dev_dbg(dev, state, info);
	trace_device_pm_callback_start(dev, info, state.event);
	error = cb(dev);
	trace_device_pm_callback_end(dev, error);
	__suspend_report_result("dpm_run_callback", (void *)cb, error);
	initcall_debug_report(dev, calltime, error);
	return error;
}

// The counterpart of dpm_run_callback() for the old hooks, which take the event number as a second
// argument. It does not test cb, so callers check the hook before they call.
static int legacy_suspend(struct device *dev, pm_message_t state,
			  int (*cb)(struct device *dev, int state), const char *info)
{
	ktime_t calltime;
	int error;

	calltime = initcall_debug_start(dev);
	pm_dev_dbg(dev, state, info);
	trace_device_pm_callback_start(dev, info, state.event);
	error = cb(dev, state.event);
	trace_device_pm_callback_end(dev, error);
	__suspend_report_result("legacy_suspend", (void *)cb, error);
	initcall_debug_report(dev, calltime, error);
	return error;
}

static void pm_dev_err(struct device *dev, pm_message_t state, const char *info, int error)
{
	printk(KERN_ERR "PM: Device %s failed to %s%s: error %d\n", dev_name(dev),
	       pm_verb(state.event), info, error);
}

static void dpm_show_time(ktime_t starttime, pm_message_t state, const char *info)
{
	u64 usecs64 = (u64)ktime_to_ns(ktime_sub(ktime_get(), starttime)) / NSEC_PER_USEC;
	long usecs = (long)usecs64;

	// A phase shorter than a microsecond is shown as 0.001 msecs and not as zero. Otherwise 12345
	// usecs print as 12.345.
	if (usecs == 0)
		usecs = 1;
	pr_info("PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "",
		info ? " " : "", pm_verb(state.event), usecs / USEC_PER_MSEC,
		usecs % USEC_PER_MSEC);
}

// ---- resume side ----------------------------------------------------------------------------

static int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
	struct dpm_choice c;
	int error = 0;

	if (dev->power.syscore || dev->power.direct_complete)
		goto out;
	// A device can be on the noirq list without having been suspended there: an asynchronous one
	// is moved when it is scheduled, before its step has succeeded. It must not get a resume
	// callback that has no matching suspend.
	if (!dev->power.is_noirq_suspended)
		goto out;
	dpm_wait(dev->parent, async);
	c = dpm_choose(dev, state, PHASE_NOIRQ);
	error = dpm_run_callback(c.callback, dev, state, c.info);
	// Cleared even when the callback failed, as resume goes on regardless and the step is not
	// tried again.
	dev->power.is_noirq_suspended = false;
out:
	// Reached on the skipping paths too, because children waiting for this device would otherwise
	// never wake up.
	complete_all(&dev->power.completion);
	return error;
}

static int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
	struct dpm_choice c;
	int error = 0;

	if (dev->power.syscore || dev->power.direct_complete)
		goto out;
	if (!dev->power.is_late_suspended)
		goto out;
	dpm_wait(dev->parent, async);
	c = dpm_choose(dev, state, PHASE_LATE_EARLY);
	error = dpm_run_callback(c.callback, dev, state, c.info);
	dev->power.is_late_suspended = false;
out:
	// Late suspend disabled run-time PM of every device it reached.
	pm_runtime_enable(dev);
	complete_all(&dev->power.completion);
	return error;
}

static int device_resume(struct device *dev, pm_message_t state, bool async)
{
	struct dpm_choice c = { NULL, NULL };
	int error = 0;

	if (dev->power.syscore)
		goto complete;
	if (dev->power.direct_complete) {
		// The device stayed run-time suspended through the whole transition.
		pm_runtime_enable(dev);
		goto complete;
	}
	dpm_wait(dev->parent, async);
	// Taken after the wait for the parent, so the device lock is not held while another device's
	// step is still running.
	device_lock(dev);
	// From here on new children may be added under the device again.
	dev->power.is_prepared = false;
	// Covers devices that reached the suspended list though their step failed or was skipped
	// because of a wake-up event.
	if (!dev->power.is_suspended)
		goto unlock;

	c = dpm_choose(dev, state, PHASE_MAIN);
	if (!c.callback) {
		// The old class and bus hooks serve only where that class or bus has no table; one with a
		// table and an empty slot gets no legacy call.
		if (dev->class_ && !dev->class_->pm && dev->class_->resume) {
			c.info = "legacy class ";
			c.callback = dev->class_->resume;
		} else if (dev->bus && !dev->bus->pm && dev->bus->resume) {
			c.info = "legacy bus ";
			c.callback = dev->bus->resume;
		}
	}
	error = dpm_run_callback(c.callback, dev, state, c.info);
	dev->power.is_suspended = false;
unlock:
	device_unlock(dev);
complete:
	complete_all(&dev->power.completion);
	return error;
}

typedef int (*dpm_step_t)(struct device *dev, pm_message_t state, bool async);

// Describes one resume-side phase: the list it empties, the list it fills, the step per device,
// and where failures are logged and counted.
struct dpm_resume_phase {
	struct list_head *from, *to;
	dpm_step_t step;
	const char *info;		// the error suffix
	const char *word;		// the elapsed-time line's phase word
	int *counter;
	enum suspend_stat_step stat_step;
};

// An asynchronous step receives just the device pointer, so it finds its phase here. This holds
// because a walk does not return before its own steps are finished.
static const struct dpm_resume_phase *current_resume_phase;

static void async_resume_step(void *data, async_cookie_t)
{
	struct device *dev = (struct device *)data;
	const struct dpm_resume_phase *phase = READ_ONCE(current_resume_phase);
	int error;

	error = phase->step(dev, pm_transition, true);
	// Logged but not counted: the failure counter and the saved records are filled in by the walk
	// for synchronous devices.
	if (error)
		pm_dev_err(dev, pm_transition, " async", error);
	// Drops the reference taken when the step was scheduled.
	put_device(dev);
}

// Every resume-side phase but the last: re-arm and schedule the asynchronous devices first, so
// that they run beside the synchronous ones, then take the list from its head.
static void dpm_resume_walk(const struct dpm_resume_phase *phase, pm_message_t state)
{
	struct device *dev;
	ktime_t starttime = ktime_get();

	mutex_lock(&dpm_list_mtx);
	pm_transition = state;
	WRITE_ONCE(current_resume_phase, phase);
	// One pass is enough to re-arm and schedule, because parents stand before their children: when
	// a child's step can start, its parent's completion is already re-armed and the wait really
	// waits.
	list_for_each_entry(dev, phase->from, power.entry) {
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			// This reference belongs to the asynchronous step and is separate from the one the
			// walk takes below, since the step may outlive the walk's hold on the device.
			get_device(dev);
			async_schedule_domain(async_resume_step, dev, &dpm_async_domain);
		}
	}
	while (!list_empty(phase->from)) {
		dev = to_device(phase->from->next);
		get_device(dev);
		// Moved before the mutex is dropped, so the loop always advances, and a device removed
		// during its own step is simply taken off the new list. Adding at the tail keeps
		// registration order.
		list_move_tail(&dev->power.entry, phase->to);
		mutex_unlock(&dpm_list_mtx);
		if (!is_async(dev)) {
			int error = phase->step(dev, state, false);

			// A failure is recorded and the walk goes on, because the remaining devices still have
			// to be woken.
			if (error) {
				(*phase->counter)++;
				dpm_save_failed_step(phase->stat_step);
				dpm_save_failed_dev(dev_name(dev));
				pm_dev_err(dev, state, phase->info, error);
			}
		}
		mutex_lock(&dpm_list_mtx);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	// Has to come after the mutex is released, as a callback may itself need it to add or remove
	// devices. The next phase may start once this returns.
	async_synchronize_full_domain(&dpm_async_domain);
	dpm_show_time(starttime, state, phase->word);
}

static const struct dpm_resume_phase resume_noirq_phase = {
	&dpm_noirq_list, &dpm_late_early_list, device_resume_noirq, " noirq", "noirq",
	&suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ,
};

static const struct dpm_resume_phase resume_early_phase = {
	&dpm_late_early_list, &dpm_suspended_list, device_resume_early, " early", "early",
	&suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY,
};

static const struct dpm_resume_phase resume_phase = {
	&dpm_suspended_list, &dpm_prepared_list, device_resume, "", NULL,
	&suspend_stats.failed_resume, SUSPEND_RESUME,
};

void dpm_resume_noirq(pm_message_t state)
{
	trace_suspend_resume("dpm_resume_noirq", state.event, true);
	dpm_resume_walk(&resume_noirq_phase, state);
	// The walk has waited for its asynchronous steps, so the noirq callbacks have finished before
	// device interrupts are turned on again.
	resume_device_irqs();
	trace_suspend_resume("dpm_resume_noirq", state.event, false);
}

void dpm_resume_early(pm_message_t state)
{
	trace_suspend_resume("dpm_resume_early", state.event, true);
	dpm_resume_walk(&resume_early_phase, state);
	trace_suspend_resume("dpm_resume_early", state.event, false);
}

// The order mirrors dpm_suspend_end(): the noirq walk fills the list that the early walk empties.
void dpm_resume_start(pm_message_t state)
{
	dpm_resume_noirq(state);
	dpm_resume_early(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_start);

void dpm_resume(pm_message_t state)
{
	trace_suspend_resume("dpm_resume", state.event, true);
	// Drops an error left over from a failed suspend, which device_pm_wait_for_dev() would
	// otherwise report to drivers that are resuming.
	async_error = 0;
	dpm_resume_walk(&resume_phase, state);
	trace_suspend_resume("dpm_resume", state.event, false);
}

static void device_complete(struct device *dev, pm_message_t state)
{
	void (*callback)(struct device *) = NULL;
	const char *info = NULL;

	if (dev->power.syscore)
		return;
	device_lock(dev);
	static const char *const completing[5] = { "completing power domain ", "completing type ",
						   "completing class ", "completing bus ",
						   "completing driver " };
	int which = -1;
	const struct dev_pm_ops *ops = dpm_subsys_ops(dev, &which);

	// Chooses as device_prepare() does, so complete comes from the subsystem's table if it has the
	// slot and from the driver's if not.
	if (ops) {
		info = completing[which];
		callback = ops->complete;
	}
	if (!callback && dev->driver && dev->driver->pm) {
		info = completing[4];
		callback = dev->driver->pm->complete;
	}
	if (callback) {
		pm_dev_dbg(dev, state, info);
		callback(dev);
	}
	device_unlock(dev);
	// Gives back the run-time PM reference taken in device_prepare(). Both functions skip syscore
	// devices, which keeps the count balanced.
	pm_runtime_put(dev);
}

void dpm_complete(pm_message_t state)
{
	struct list_head list;

	trace_suspend_resume("dpm_complete", state.event, true);
	INIT_LIST_HEAD(&list);
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_prepared_list)) {
		// Taken from the tail, so children complete before their parents, unlike the other
		// resume-side phases.
		struct device *dev = to_device(dpm_prepared_list.prev);

		get_device(dev);
		// device_resume() clears this as well, but not for devices it left early, such as those
		// with direct_complete, nor for prepared devices that were never suspended.
		dev->power.is_prepared = false;
		// Taking from the tail and adding at the head restores the order: A B C is visited as C,
		// B, A and the local list ends as A B C.
		list_move(&dev->power.entry, &list);
		mutex_unlock(&dpm_list_mtx);
		device_complete(dev, state);
		mutex_lock(&dpm_list_mtx);
		put_device(dev);
	}
	// Spliced in at the front, so devices registered during the transition stay behind the older
	// ones that may be their parents: A B C joined with a new D gives A B C D.
	list_splice(&list, &dpm_list);
	mutex_unlock(&dpm_list_mtx);
	trace_suspend_resume("dpm_complete", state.event, false);
}

void dpm_resume_end(pm_message_t state)
{
	dpm_resume(state);
	dpm_complete(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_end);

// ---- suspend side ---------------------------------------------------------------------------

static void dpm_propagate_to_parent(struct device *dev)
{
	struct device *parent = dev->parent;
	unsigned long flags;

	if (!parent)
		return;
	// Children can finish at the same time when they suspend asynchronously, and each may write
	// the parent's flags.
	spin_lock_irqsave(&parent->power.lock, flags);
	// A child that was really suspended may need its parent awake when it resumes, so the parent
	// has to go through the full sequence. Children finish first, so the flag is settled before
	// the parent's step reads it.
	parent->power.direct_complete = false;
	if (dev->power.wakeup_path && !parent->power.ignore_children)
		parent->power.wakeup_path = true;
	spin_unlock_irqrestore(&parent->power.lock, flags);
}

static int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
	struct dpm_choice c = { NULL, NULL };
	int error = 0;

	// Also what makes async_error worth testing next, as a child may have failed during the wait.
	dpm_wait_for_children(dev, async);
	if (async_error)
		goto complete;
	// A resume still pending in the run-time core is carried out now; if that was a wake-up
	// request, it is a wake-up event for the whole transition.
	if (pm_runtime_barrier(dev) && device_may_wakeup(dev))
		pm_wakeup_event(dev, 0);
	// A pending wake-up event aborts through async_error while error stays 0, so the device is not
	// logged as failed. The walk still stops and returns -EBUSY.
	if (pm_wakeup_pending()) {
		async_error = -EBUSY;
		goto complete;
	}
	if (dev->power.syscore)
		goto complete;
	if (dev->power.direct_complete) {
		if (dev->power.runtime_status == RPM_SUSPENDED) {
			__pm_runtime_disable(dev, true);
			// The status is read again now that run-time PM is disabled and can no longer change
			// it. A depth of 1 means that this disable is the only one in force; at 2 someone else
			// had disabled it too, and the device takes the full path.
			if (dev->power.runtime_status == RPM_SUSPENDED &&
			    dev->power.disable_depth == 1)
				goto complete;
			// Undoes the disable of the shortcut that was not taken. Where it is taken, run-time
			// PM stays disabled until device_resume() enables it.
			pm_runtime_enable(dev);
		}
		dev->power.direct_complete = false;
	}

	device_lock(dev);
	c = dpm_choose(dev, state, PHASE_MAIN);
	if (!c.callback) {
		if (dev->class_ && !dev->class_->pm && dev->class_->suspend) {
			error = legacy_suspend(dev, state, dev->class_->suspend, "legacy class ");
			goto end;
		}
		if (dev->bus && !dev->bus->pm && dev->bus->suspend) {
			error = legacy_suspend(dev, state, dev->bus->suspend, "legacy bus ");
			goto end;
		}
	}
	error = dpm_run_callback(c.callback, dev, state, c.info);
end:
	if (!error) {
		// Set on success alone, also when there was no callback, since it decides whether
		// device_resume() calls the device back.
		dev->power.is_suspended = true;
		dpm_propagate_to_parent(dev);
	}
	device_unlock(dev);
complete:
	complete_all(&dev->power.completion);
	if (error)
		async_error = error;
	return error;
}

// The late and noirq suspend steps of one device: they differ only in the callbacks they choose
// and the flag a success sets; the late one also ends the device's run-time PM first.
static int __device_suspend_step(struct device *dev, pm_message_t state, bool async,
				 enum dpm_phase phase)
{
	struct dpm_choice c;
	int error = 0;

	// Whatever follows: the early resume step enables it again.
	if (phase == PHASE_LATE_EARLY)
		__pm_runtime_disable(dev, false);
	// Tested before the wait for the children, so that a phase that has already failed winds down
	// quickly.
	if (async_error)
		goto complete;
	if (pm_wakeup_pending()) {
		async_error = -EBUSY;
		goto complete;
	}
	if (dev->power.syscore || dev->power.direct_complete)
		goto complete;
	dpm_wait_for_children(dev, async);
	c = dpm_choose(dev, state, phase);
	error = dpm_run_callback(c.callback, dev, state, c.info);
	if (error)
		async_error = error;
	else if (phase == PHASE_LATE_EARLY)
		dev->power.is_late_suspended = true;
	else
		dev->power.is_noirq_suspended = true;
complete:
	complete_all(&dev->power.completion);
	return error;
}

static int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
	return __device_suspend_step(dev, state, async, PHASE_LATE_EARLY);
}

static int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
	return __device_suspend_step(dev, state, async, PHASE_NOIRQ);
}

// Describes one suspend-side phase. Its source list is the target list of the phase before it, so
// the phases work only in the order main, late, noirq.
struct dpm_suspend_phase {
	struct list_head *from, *to;
	dpm_step_t step;
	const char *info;
	const char *word;
	// A device whose late step failed synchronously stays on the source list, out of the
	// unwinding's reach, and must not keep its run-time PM disabled. (Asynchronous devices
	// move on when scheduled, so the unwinding reaches them; those never reached were never
	// disabled.)
	bool failed_device_reenables_rpm;
};

static const struct dpm_suspend_phase *current_suspend_phase;

static void async_suspend_step(void *data, async_cookie_t)
{
	struct device *dev = (struct device *)data;
	const struct dpm_suspend_phase *phase = READ_ONCE(current_suspend_phase);
	int error;

	error = phase->step(dev, pm_transition, true);
	if (error) {
		dpm_save_failed_dev(dev_name(dev));
		pm_dev_err(dev, pm_transition, " async", error);
	}
	put_device(dev);
}

// The suspend-side walk shared by the main, late and noirq phases: from the source list's tail,
// each device moved to the head of the next list once its step succeeded; the first failure
// stops the walk and the asynchronous steps already started are waited for.
static int dpm_suspend_walk(const struct dpm_suspend_phase *phase, pm_message_t state)
{
	int error = 0;

	mutex_lock(&dpm_list_mtx);
	pm_transition = state;
	async_error = 0;
	WRITE_ONCE(current_suspend_phase, phase);
	while (!list_empty(phase->from)) {
		// Tail first and then to the head of the next list keeps registration order: from A B C, C
		// moves first, then B in front of it, then A.
		struct device *dev = to_device(phase->from->prev);

		get_device(dev);
		mutex_unlock(&dpm_list_mtx);
		// Re-armed before the step can start. A parent comes later in this walk, so its wait for
		// the children finds their completions already re-armed.
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule_domain(async_suspend_step, dev, &dpm_async_domain);
			// Scheduling cannot fail as far as the walk knows; the step's own error arrives later
			// through async_error.
			error = 0;
		} else {
			error = phase->step(dev, state, false);
		}
		mutex_lock(&dpm_list_mtx);
		// Leaves the failed device on the source list, so the walk that unwinds this phase does
		// not meet it.
		if (error) {
			pm_dev_err(dev, state, phase->info, error);
			dpm_save_failed_dev(dev_name(dev));
			if (phase->failed_device_reenables_rpm)
				pm_runtime_enable(dev);
			put_device(dev);
			break;
		}
		// The mutex was dropped during the step, and the device may have been removed meanwhile.
		// Moving it now would put it back on a list.
		if (!list_empty(&dev->power.entry))
			list_move(&dev->power.entry, phase->to);
		put_device(dev);
		// Catches what the step did not return: a failed asynchronous device or a wake-up event.
		// The device just handled has already moved on, so unwinding covers it.
		if (async_error)
			break;
	}
	mutex_unlock(&dpm_list_mtx);
	async_synchronize_full_domain(&dpm_async_domain);
	// Picks up asynchronous failures that came after the loop, so it has to follow the wait above.
	if (!error)
		error = async_error;
	return error;
}

static const struct dpm_suspend_phase suspend_phase = {
	&dpm_prepared_list, &dpm_suspended_list, __device_suspend, "", NULL, false,
};

static const struct dpm_suspend_phase suspend_late_phase = {
	&dpm_suspended_list, &dpm_late_early_list, __device_suspend_late, " late", "late", true,
};

static const struct dpm_suspend_phase suspend_noirq_phase = {
	&dpm_late_early_list, &dpm_noirq_list, __device_suspend_noirq, " noirq", "noirq", false,
};

// Does not unwind on failure, unlike the late and noirq phases: devices already suspended stay on
// dpm_suspended_list until the caller runs dpm_resume_end().
int dpm_suspend(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend", state.event, true);
	error = dpm_suspend_walk(&suspend_phase, state);
	if (error) {
		suspend_stats.failed_suspend++;
		dpm_save_failed_step(SUSPEND_SUSPEND);
	} else {
		dpm_show_time(starttime, state, NULL);
	}
	trace_suspend_resume("dpm_suspend", state.event, false);
	return error;
}

int dpm_suspend_late(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend_late", state.event, true);
	error = dpm_suspend_walk(&suspend_late_phase, state);
	if (error) {
		suspend_stats.failed_suspend_late++;
		dpm_save_failed_step(SUSPEND_SUSPEND_LATE);
		// Brings back the devices that reached the late list, so on return the caller finds them
		// as the main phase left them.
		dpm_resume_early(resume_event(state));
	} else {
		dpm_show_time(starttime, state, "late");
	}
	trace_suspend_resume("dpm_suspend_late", state.event, false);
	return error;
}

int dpm_suspend_noirq(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend_noirq", state.event, true);
	// Before the walk, so that noirq callbacks run with device interrupts already off. On failure
	// dpm_resume_noirq() turns them on again.
	suspend_device_irqs();
	error = dpm_suspend_walk(&suspend_noirq_phase, state);
	if (error) {
		suspend_stats.failed_suspend_noirq++;
		dpm_save_failed_step(SUSPEND_SUSPEND_NOIRQ);
		dpm_resume_noirq(resume_event(state));
	} else {
		dpm_show_time(starttime, state, "noirq");
	}
	trace_suspend_resume("dpm_suspend_noirq", state.event, false);
	return error;
}

int dpm_suspend_end(pm_message_t state)
{
	int error = dpm_suspend_late(state);

	if (error)
		return error;
	error = dpm_suspend_noirq(state);
	if (error) {
		// The noirq phase has undone just itself, so the late phase that succeeded is undone here.
		// A late failure returns above because it has already unwound itself.
		dpm_resume_early(resume_event(state));
		return error;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(dpm_suspend_end);

static int device_prepare(struct device *dev, pm_message_t state)
{
	int (*callback)(struct device *) = NULL;
	const char *info = NULL;
	unsigned long flags;
	int ret = 0;

	if (dev->power.syscore)
		return 0;
	// Keeps the run-time core from suspending the device until complete.
	pm_runtime_get_noresume(dev);
	device_lock(dev);
	// Starts as the device's own wake-up setting; dpm_propagate_to_parent() may later set it on a
	// parent for the sake of a child.
	dev->power.wakeup_path = dev->power.can_wakeup && dev->power.wakeup;
	static const char *const preparing[5] = { "preparing power domain ", "preparing type ",
						  "preparing class ", "preparing bus ",
						  "preparing driver " };
	int which = -1;
	const struct dev_pm_ops *ops = dpm_subsys_ops(dev, &which);

	if (ops) {
		info = preparing[which];
		callback = ops->prepare;
	}
	if (!callback && dev->driver && dev->driver->pm) {
		info = preparing[4];
		callback = dev->driver->pm->prepare;
	}
	if (callback) {
		trace_device_pm_callback_start(dev, info, state.event);
		ret = callback(dev);
		trace_device_pm_callback_end(dev, ret);
	}
	device_unlock(dev);
	if (ret < 0) {
		__suspend_report_result("device_prepare", (void *)callback, ret);
		// Balances the reference taken above, because a device that fails here is not moved to the
		// prepared list and so does not reach device_complete().
		pm_runtime_put(dev);
		return ret;
	}
	spin_lock_irqsave(&dev->power.lock, flags);
	// A positive result asks to leave a run-time suspended device alone, and is honoured for
	// suspend only: a callback returning 1 sets the flag for PMSG_SUSPEND but clears it for a
	// freeze.
	dev->power.direct_complete = ret > 0 && state.event == PM_EVENT_SUSPEND;
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return 0;
}

int dpm_prepare(pm_message_t state)
{
	int error = 0;

	trace_suspend_resume("dpm_prepare", state.event, true);
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_list)) {
		// From the head, so parents are prepared before their children. Devices registered while
		// the mutex is dropped join the tail of dpm_list and are picked up by this same loop.
		struct device *dev = to_device(dpm_list.next);

		get_device(dev);
		mutex_unlock(&dpm_list_mtx);
		error = device_prepare(dev, state);
		mutex_lock(&dpm_list_mtx);
		if (error) {
			// Not an error: the device was not moved, so the loop takes the head of dpm_list
			// again, which is this device unless the list has changed.
			if (error == -EAGAIN) {
				put_device(dev);
				error = 0;
				continue;
			}
			pr_info("PM: Device %s not prepared for power transition: code %d\n",
				dev_name(dev), error);
			put_device(dev);
			break;
		}
		dev->power.is_prepared = true;
		if (!list_empty(&dev->power.entry))
			list_move_tail(&dev->power.entry, &dpm_prepared_list);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	trace_suspend_resume("dpm_prepare", state.event, false);
	return error;
}

// Nothing is undone on failure. The caller runs dpm_resume_end(), which resumes what was suspended
// and completes what was prepared.
int dpm_suspend_start(pm_message_t state)
{
	int error = dpm_prepare(state);

	if (error) {
		suspend_stats.failed_prepare++;
		dpm_save_failed_step(SUSPEND_PREPARE);
	} else {
		error = dpm_suspend(state);
	}
	return error;
}
EXPORT_SYMBOL_GPL(dpm_suspend_start);
