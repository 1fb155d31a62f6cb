// System suspend: tasks frozen, devices taken through their sleep phases, then either every CPU
// parked in its idle loop (suspend to idle) or the other CPUs taken offline and the platform
// asked to enter its sleep state; everything undone in reverse on the way back. pm_mutex
// admits one transition at a time. suspend_freeze_lock orders the idle sleeper's pending check
// against freeze_wake, which may run in interrupt context, so that a wake-up event arriving
// between the check and the wait is not lost.
#include "power.h"
#include <norvo/suspend.h>
#include <norvo/freezer.h>
#include <norvo/pm_wakeup.h>
#include <norvo/syscore_ops.h>
#include <norvo/console.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/gfp.h>
#include <norvo/syscalls.h>
#include <norvo/interrupt.h>
#include <norvo/irqflags.h>
#include <norvo/delay.h>
#include <norvo/wait.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <trace/events/power.h>

// Ordered to match the walk in suspend_set_ops from PM_SUSPEND_MEM down to PM_SUSPEND_FREEZE: by
// default mem takes index 0, standby 1 and freeze 2. Reordering the array would relabel the
// states.
static const char *const pm_labels[] = { "mem", "standby", "freeze", NULL };
// Suspend to idle needs no platform: it is offered from the start, and a platform's table only
// relabels it.
const char *pm_states[PM_SUSPEND_MAX] = { NULL, "freeze", NULL, NULL };
// When set, labels go by rank among the offered states instead of by fixed position, so the
// deepest offered state is called "mem" whatever it is.
static bool relative_sleep_states;

static const struct platform_suspend_ops *suspend_ops;
static const struct platform_freeze_ops *freeze_ops;

// The order of the values matters: freeze_wake acts on anything above FREEZE_STATE_NONE, so a
// second wake simply leaves FREEZE_STATE_WAKE in place.
enum freeze_state {
	FREEZE_STATE_NONE,
	FREEZE_STATE_ENTER,
	FREEZE_STATE_WAKE,
};

static DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);
static enum freeze_state suspend_freeze_state;
static DEFINE_SPINLOCK(suspend_freeze_lock);

// Names the single point at which a transition turns back; suspend_test compares for equality, so
// the other test points are passed without a wait.
int pm_test_level = TEST_NONE;
// Seconds of the test levels' busy wait; the in-kernel suites shorten it.
int pm_test_delay = 5;

static int __init sleep_states_setup(char *str)
{
	// One character is compared, so "1" and "10" both switch the mode on and "0" leaves it off.
	relative_sleep_states = !strncmp(str, "1", 1);
	// With no platform registered yet, suspend to idle is the sole state and therefore ranks first
	// in relative mode.
	pm_states[PM_SUSPEND_FREEZE] = pm_labels[relative_sleep_states ? 0 : 2];
	return 1;
}
__setup("relative_sleep_states=", sleep_states_setup);

void freeze_set_ops(const struct platform_freeze_ops *ops)
{
	lock_system_sleep();
	freeze_ops = ops;
	unlock_system_sleep();
}

void freeze_wake(void)
{
	unsigned long flags;

	spin_lock_irqsave(&suspend_freeze_lock, flags);
	// With no sleeper the call changes nothing; an event that comes that early is left for
	// pm_wakeup_pending in freeze_enter to find.
	if (suspend_freeze_state > FREEZE_STATE_NONE) {
		suspend_freeze_state = FREEZE_STATE_WAKE;
		wake_up(&suspend_freeze_wait_head);
	}
	spin_unlock_irqrestore(&suspend_freeze_lock, flags);
}
EXPORT_SYMBOL_GPL(freeze_wake);

static bool valid_state(suspend_state_t state)
{
	// Standby and mem are the platform's to offer; entering them needs its enter hook too,
	// which suspend_prepare checks.
	return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	suspend_state_t i;
	int j = 0;

	lock_system_sleep();
	suspend_ops = ops;
	// Example with a platform that offers mem alone. By default mem takes label 0, standby becomes
	// NULL but still uses up label 1, and suspend to idle gets label 2, "freeze". In relative mode
	// standby uses up no label, so suspend to idle gets label 1, "standby".
	for (i = PM_SUSPEND_MEM; i >= PM_SUSPEND_STANDBY; i--)
		if (valid_state(i)) {
			pm_states[i] = pm_labels[j++];
		} else if (!relative_sleep_states) {
			pm_states[i] = NULL;
			j++;
		}
	pm_states[PM_SUSPEND_FREEZE] = pm_labels[j];
	unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

int suspend_valid_only_mem(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}
EXPORT_SYMBOL_GPL(suspend_valid_only_mem);

// True tells the caller to turn back here. The callers then unwind with error still 0, so a
// completed test run is counted as a successful suspend.
bool suspend_test(int level)
{
	if (pm_test_level == level) {
		pr_info("suspend debug: Waiting for %d second(s).\n", pm_test_delay);
		// A busy wait rather than a sleep, because the TEST_CORE point is reached with interrupts
		// off. A delay of 5 gives 5000 waits of one millisecond.
		for (int i = 0; i < pm_test_delay * 1000; i++)
			mdelay(1);
		return true;
	}
	return false;
}

void arch_suspend_disable_irqs(void)
{
	local_irq_disable();
}

void arch_suspend_enable_irqs(void)
{
	local_irq_enable();
}

// ---- entering -------------------------------------------------------------------------------

static void freeze_enter(void)
{
	spin_lock_irq(&suspend_freeze_lock);
	if (pm_wakeup_pending())
		goto out;
	suspend_freeze_state = FREEZE_STATE_ENTER;
	spin_unlock_irq(&suspend_freeze_lock);

	get_online_cpus();
	// Every CPU goes back to its idle loop and stays there until an interrupt has work for it.
	wake_up_all_idle_cpus();
	pr_debug("PM: suspend-to-idle\n");
	// Sleeping here lets this CPU go idle as well. FREEZE_STATE_WAKE stays set until the reset
	// below, so a wake posted before the wait begins ends it at once.
	wait_event(suspend_freeze_wait_head, suspend_freeze_state == FREEZE_STATE_WAKE);
	pr_debug("PM: resume from suspend-to-idle\n");
	put_online_cpus();

	spin_lock_irq(&suspend_freeze_lock);
// Both paths arrive holding the lock: the early exit never dropped it, the other has just taken it
// again.
out:
	suspend_freeze_state = FREEZE_STATE_NONE;
	spin_unlock_irq(&suspend_freeze_lock);
}

static int platform_suspend_prepare(suspend_state_t state)
{
	// suspend_ops is used without a NULL check here and in the similar helpers below because
	// suspend_devices_and_enter has already refused any other state than PM_SUSPEND_FREEZE without
	// a table and its enter hook. A missing optional hook counts as success.
	return state != PM_SUSPEND_FREEZE && suspend_ops->prepare ? suspend_ops->prepare() : 0;
}

static int platform_suspend_prepare_late(suspend_state_t state)
{
	return state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->prepare ?
		       freeze_ops->prepare() : 0;
}

static int platform_suspend_prepare_noirq(suspend_state_t state)
{
	// The helper is named after the device phase it follows, not after the hook: it calls the
	// platform's prepare_late, while platform_suspend_prepare_late above calls the freeze table's
	// prepare.
	return state != PM_SUSPEND_FREEZE && suspend_ops->prepare_late ?
		       suspend_ops->prepare_late() : 0;
}

static void platform_resume_noirq(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->wake)
		suspend_ops->wake();
}

static void platform_resume_early(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->restore)
		freeze_ops->restore();
}

static void platform_resume_finish(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->finish)
		suspend_ops->finish();
}

static int platform_suspend_begin(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE)
		return freeze_ops && freeze_ops->begin ? freeze_ops->begin() : 0;
	return suspend_ops && suspend_ops->begin ? suspend_ops->begin(state) : 0;
}

static void platform_resume_end(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE) {
		if (freeze_ops && freeze_ops->end)
			freeze_ops->end();
	} else if (suspend_ops && suspend_ops->end) {
		suspend_ops->end();
	}
}

static void platform_recover(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->recover)
		suspend_ops->recover();
}

static bool platform_suspend_again(suspend_state_t state)
{
	return state != PM_SUSPEND_FREEZE && suspend_ops->suspend_again ?
		       suspend_ops->suspend_again() : false;
}

// One round of sleep: the late and noirq phases, then the sleep itself.
static int suspend_enter(suspend_state_t state, bool *wakeup)
{
	int error;

	// Each failure jumps to the label that undoes what has been done so far, and the labels fall
	// through in reverse order. A failed prepare still leads to the finish hook, so that hook must
	// cope with it.
	error = platform_suspend_prepare(state);
	if (error)
		goto Platform_finish;
	error = dpm_suspend_late(PMSG_SUSPEND);
	if (error) {
		printk(KERN_ERR "PM: late suspend of devices failed\n");
		goto Platform_finish;
	}
	error = platform_suspend_prepare_late(state);
	if (error)
		goto Devices_early_resume;
	error = dpm_suspend_noirq(PMSG_SUSPEND);
	if (error) {
		printk(KERN_ERR "PM: noirq suspend of devices failed\n");
		goto Platform_early_resume;
	}
	error = platform_suspend_prepare_noirq(state);
	if (error)
		goto Platform_wake;
	if (suspend_test(TEST_PLATFORM))
		goto Platform_wake;

	// Suspend to idle branches off before the other CPUs go offline and interrupts go off, since
	// it is an interrupt that has to end it.
	if (state == PM_SUSPEND_FREEZE) {
		trace_suspend_resume("machine_suspend", state, true);
		freeze_enter();
		trace_suspend_resume("machine_suspend", state, false);
		goto Platform_wake;
	}

	error = disable_nonboot_cpus();
	if (error || suspend_test(TEST_CPUS))
		goto Enable_cpus;
	arch_suspend_disable_irqs();
	BUG_ON(!irqs_disabled());
	error = syscore_suspend();
	if (!error) {
		*wakeup = pm_wakeup_pending();
		// The test point is evaluated first, so its wait happens even with an event pending. A
		// pending event skips enter but leaves error at 0, and the wakeup flag then keeps the
		// caller from starting another round.
		if (!(suspend_test(TEST_CORE) || *wakeup)) {
			trace_suspend_resume("machine_suspend", state, true);
			error = suspend_ops->enter(state);
			trace_suspend_resume("machine_suspend", state, false);
			events_check_enabled = false;
		}
		syscore_resume();
	}
	arch_suspend_enable_irqs();
	BUG_ON(irqs_disabled());
// Also reached when disable_nonboot_cpus failed, as some CPUs may have gone offline before the
// failure.
Enable_cpus:
	enable_nonboot_cpus();
Platform_wake:
	platform_resume_noirq(state);
	dpm_resume_noirq(PMSG_RESUME);
Platform_early_resume:
	platform_resume_early(state);
Devices_early_resume:
	dpm_resume_early(PMSG_RESUME);
Platform_finish:
	platform_resume_finish(state);
	return error;
}

int suspend_devices_and_enter(suspend_state_t state)
{
	int error;
	bool wakeup = false;

	if (state != PM_SUSPEND_FREEZE && !(suspend_ops && suspend_ops->enter))
		return -ENOSYS;
	// A failed begin still runs the end hook through Close, but skips the console and device
	// steps, which have not started.
	error = platform_suspend_begin(state);
	if (error)
		goto Close;
	suspend_console();
	error = dpm_suspend_start(PMSG_SUSPEND);
	if (error) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		goto Recover_platform;
	}
	if (suspend_test(TEST_DEVICES))
		goto Recover_platform;
	do {
		// Devices stay in their first suspend phase between rounds. The platform is asked about
		// another round only after one without error or wake-up event; if it agrees twice,
		// suspend_enter runs three times.
		error = suspend_enter(state, &wakeup);
	} while (!error && !wakeup && platform_suspend_again(state));
	goto Resume_devices;

Recover_platform:
	platform_recover(state);
Resume_devices:
	dpm_resume_end(PMSG_RESUME);
	trace_suspend_resume("resume_console", state, true);
	resume_console();
	trace_suspend_resume("resume_console", state, false);
Close:
	platform_resume_end(state);
	return error;
}

static int suspend_prepare(suspend_state_t state)
{
	int error;

	// A platform can pass valid_state and yet have no enter hook; refusing here comes before the
	// console switch, the notifiers and the freezing.
	if (state != PM_SUSPEND_FREEZE && !(suspend_ops && suspend_ops->enter))
		return -EPERM;
	pm_prepare_console();
	error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
	if (error)
		goto Finish;
	trace_suspend_resume("freeze_processes", 0, true);
	error = freeze_processes();
	if (!error) {
		error = freeze_kernel_threads();
		// User tasks are already frozen by the first call and have to be released here, because
		// the caller skips its own thaw when this function fails.
		if (error)
			thaw_processes();
	}
	trace_suspend_resume("freeze_processes", 0, false);
	if (!error)
		return 0;
	suspend_stats.failed_freeze++;
	dpm_save_failed_step(SUSPEND_FREEZE);
// A failed PM_SUSPEND_PREPARE chain also ends here, so a listener can see PM_POST_SUSPEND for a
// suspend that froze nothing.
Finish:
	pm_notifier_call_chain(PM_POST_SUSPEND);
	pm_restore_console();
	return error;
}

static void suspend_finish(void)
{
	pm_notifier_call_chain(PM_POST_SUSPEND);
	pm_restore_console();
}

static int enter_state(suspend_state_t state)
{
	int error;

	trace_suspend_resume("suspend_enter", state, true);
	if (state == PM_SUSPEND_FREEZE) {
		// Relies on the order of the test levels: those up to TEST_CPUS stop at points that
		// suspend_enter reaches only after the freeze branch, so the machine would really go to
		// sleep instead of testing.
		if (pm_test_level != TEST_NONE && pm_test_level <= TEST_CPUS) {
			pr_warn("PM: Unsupported test mode for freeze state,"
				"please choose none/freezer/devices/platform.\n");
			return -EAGAIN;
		}
	} else if (!valid_state(state)) {
		return -EINVAL;
	}
	// A second caller is turned away with -EBUSY; if it waited, it would put the system back to
	// sleep right after the first one resumed.
	if (!mutex_trylock(&pm_mutex))
		return -EBUSY;
	if (state == PM_SUSPEND_FREEZE)
		suspend_freeze_state = FREEZE_STATE_NONE;

	trace_suspend_resume("sync_filesystems", 0, true);
	printk(KERN_INFO "PM: Syncing filesystems ... ");
	sys_sync();
	printk(KERN_CONT "done.\n");
	trace_suspend_resume("sync_filesystems", 0, false);

	pr_debug("PM: Preparing system for %s sleep\n", pm_states[state]);
	error = suspend_prepare(state);
	if (error)
		goto Unlock;
	if (suspend_test(TEST_FREEZER))
		goto Finish;

	trace_suspend_resume("suspend_enter", state, false);
	pr_debug("PM: Entering %s sleep\n", pm_states[state]);
	// Memory allocations must not start I/O on devices that are asleep, so the mask stays
	// restricted until the devices have been resumed.
	pm_restrict_gfp_mask();
	error = suspend_devices_and_enter(state);
	pm_restore_gfp_mask();
Finish:
	pr_debug("PM: Finishing wakeup.\n");
	thaw_processes();
	suspend_finish();
Unlock:
	mutex_unlock(&pm_mutex);
	return error;
}

int pm_suspend(suspend_state_t state)
{
	int error;

	if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
		return -EINVAL;
	error = enter_state(state);
	// Refusals by enter_state, such as -EBUSY, count as failures, whereas a state outside the
	// range above is not counted.
	if (error) {
		suspend_stats.fail++;
		dpm_save_failed_errno(error);
	} else {
		suspend_stats.success++;
	}
	return error;
}
EXPORT_SYMBOL(pm_suspend);
