// The hung-task detector: khungtaskd wakes every hung_task_timeout_secs and reports the tasks
// that stayed in uninterruptible sleep for the whole period without being switched in once,
// told by their context-switch count not moving since the previous scan.
//
// The scan reads other tasks' fields without their locks and tolerates them changing meanwhile;
// it walks the task list under tasklist_lock, which it drops for a reschedule point every
// HUNG_TASK_BATCHING tasks, holding references on the task it stands on.
#include <norvo/nmi.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/notifier.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/atomic.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>
#include <norvo/sched_trace.h>

// The release's version string, as the start-up banner gives it; only its first word is shown.
#ifndef NORVO_VERSION
#define NORVO_VERSION "#1 SMP"
#endif

// Tasks examined between two reschedule points.
#define HUNG_TASK_BATCHING 1024
#define CHECK_COUNT_DEFAULT 32768

int sysctl_hung_task_check_count = CHECK_COUNT_DEFAULT;
unsigned long sysctl_hung_task_timeout_secs = 120;
int sysctl_hung_task_warnings = 10;
unsigned int sysctl_hung_task_panic;

static int did_panic;
static atomic_t reset_hung_task = ATOMIC_INIT(0);
static struct task_struct *watchdog_task;

static int __init hung_task_panic_setup(char *str)
{
	sysctl_hung_task_panic = (unsigned int)simple_strtoul(str, NULL, 0);
	return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

static int hung_task_panic(struct notifier_block *, unsigned long, void *)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

static struct notifier_block panic_block = {
	.notifier_call = hung_task_panic,
};

static void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;

	// A frozen task sleeps uninterruptibly on purpose.
	if (unlikely(t->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
		return;
	// A task that never ran since its creation is not hung: it was never woken.
	if (unlikely(!switch_count))
		return;
	if (switch_count != t->last_switch_count) {
		t->last_switch_count = switch_count;
		return;
	}

	trace_sched_process_hang(t);
	if (!sysctl_hung_task_warnings)
		return;
	if (sysctl_hung_task_warnings > 0)
		sysctl_hung_task_warnings--;

	const char *version = NORVO_VERSION;
	pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
	       (long)timeout);
	pr_err("      %s %s %.*s\n", print_tainted(), NORVO_RELEASE,
	       (int)strcspn(version, " "), version);
	pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
	pr_info("%-15.15s D %5d\n", t->comm, t->pid);
	show_stack(t, NULL);
	touch_nmi_watchdog();
	if (sysctl_hung_task_panic) {
		arch_trigger_all_cpu_backtrace(true);
		panic("hung_task: blocked tasks");
	}
}

// Drops the list lock for a reschedule point; false when the task stood on has left the list
// meanwhile (the walk cannot go on from it).
static bool hung_task_lock_break(struct task_struct *t)
{
	bool alive;

	get_task_struct(t);
	read_unlock(&tasklist_lock);
	cond_resched();
	read_lock(&tasklist_lock);
	alive = !list_empty(&t->tasks);
	put_task_struct(t);
	return alive;
}

static void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	int batch_count = HUNG_TASK_BATCHING;
	struct task_struct *t;

	// A dying or panicking kernel would only report its own remains.
	if (test_taint(TAINT_DIE) || did_panic)
		return;

	read_lock(&tasklist_lock);
	list_for_each_entry(t, &init_task.tasks, tasks) {
		if (!max_count--)
			break;
		if (!--batch_count) {
			batch_count = HUNG_TASK_BATCHING;
			if (!hung_task_lock_break(t))
				break;
		}
		// Exactly uninterruptible: a killable sleep can be ended, and is not reported.
		if (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE)
			check_hung_task(t, timeout);
	}
	read_unlock(&tasklist_lock);
}

static long hung_timeout_jiffies(unsigned long last_checked, unsigned long timeout)
{
	// 0 disables the scan: sleep until the value changes.
	return timeout ? (long)(last_checked - jiffies + timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

void reset_hung_task_detector(void)
{
	atomic_set(&reset_hung_task, 1);
}

static int watchdog(void *)
{
	unsigned long hung_last_checked = jiffies;

	set_user_nice(current, 0);
	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		long t = hung_timeout_jiffies(hung_last_checked, timeout);

		if (t <= 0) {
			if (!atomic_xchg(&reset_hung_task, 0))
				check_hung_uninterruptible_tasks(timeout);
			hung_last_checked = jiffies;
			continue;
		}
		// A write of the timeout wakes us early: the loop recomputes the sleep.
		schedule_timeout_interruptible(t);
	}
	return 0;
}

void hung_task_set_timeout(unsigned long secs)
{
	WRITE_ONCE(sysctl_hung_task_timeout_secs, secs);
	// khungtaskd recomputes its sleep: a new timeout takes effect at once.
	if (watchdog_task)
		wake_up_process(watchdog_task);
}

int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	hung_task_set_timeout(sysctl_hung_task_timeout_secs);
	return 0;
}

static int zero;
static int one = 1;
static int minus_one = -1;
// Larger timeouts overflow the scan period in jiffies.
static unsigned long hung_task_timeout_max = LONG_MAX / HZ;

static struct ctl_table hung_task_table[] = {
	{ .procname = "hung_task_panic", .data = &sysctl_hung_task_panic,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{ .procname = "hung_task_check_count", .data = &sysctl_hung_task_check_count,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero },
	{ .procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs,
	  .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = proc_dohung_task_timeout_secs, .extra2 = &hung_task_timeout_max },
	{ .procname = "hung_task_warnings", .data = &sysctl_hung_task_warnings,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &minus_one },
	{},
};

static int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	register_sysctl("kernel", hung_task_table);
	watchdog_task = kthread_run(watchdog, NULL, "khungtaskd");
	return IS_ERR(watchdog_task) ? (int)PTR_ERR(watchdog_task) : 0;
}
subsys_initcall(hung_task_init);
