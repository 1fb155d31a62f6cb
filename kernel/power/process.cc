// The freezer's system-wide half: freezing user space, then the freezable kernel threads, for a
// system transition, and thawing everything afterwards. The flags pm_freezing and
// pm_nosig_freezing are written only here, by the task that runs the transition, which carries
// PF_SUSPEND_TASK so that it never freezes itself.
#include <norvo/freezer.h>
#include <norvo/suspend.h>
#include <norvo/oom.h>
#include <norvo/umh.h>
#include <norvo/workqueue.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/sched/debug.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <trace/events/power.h>

unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;

static int try_to_freeze_tasks(bool user_only)
{
	struct task_struct *g, *p;
	unsigned long end_time;
	unsigned int todo;
	bool wq_busy = false;
	ktime_t start, end;
	unsigned int elapsed_msecs;
	bool wakeup = false;
	int sleep_usecs = USEC_PER_MSEC;

	start = ktime_get_boottime();
	end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
	if (!user_only)
		freeze_workqueues_begin();

	for (;;) {
		todo = 0;
		read_lock(&tasklist_lock);
		for_each_process(g) {
			p = g;
			do {
				if (p == current || !freeze_task(p))
					continue;
				if (!(p->flags & PF_FREEZER_SKIP))
					todo++;
			} while_each_thread(g, p);
		}
		read_unlock(&tasklist_lock);

		if (!user_only) {
			wq_busy = freeze_workqueues_busy();
			todo += wq_busy;
		}
		if (!todo || time_after(jiffies, end_time))
			break;
		if (pm_wakeup_pending()) {
			wakeup = true;
			break;
		}
		// Short first sleeps: most tasks are quick to reach a freezing point, and a second
		// pass soon after the first usually finds them all frozen.
		usleep_range(sleep_usecs / 2, sleep_usecs);
		if (sleep_usecs < 8 * USEC_PER_MSEC)
			sleep_usecs *= 2;
	}

	end = ktime_get_boottime();
	elapsed_msecs = (unsigned int)ktime_to_ms(ktime_sub(end, start));
	if (todo) {
		pr_cont("\n");
		pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
		       wakeup ? "aborted" : "failed", elapsed_msecs / 1000, elapsed_msecs % 1000,
		       todo - wq_busy, wq_busy);
		if (!wakeup) {
			read_lock(&tasklist_lock);
			for_each_process(g) {
				p = g;
				do {
					if (p != current && !(p->flags & PF_FREEZER_SKIP) &&
					    freezing(p) && !frozen(p))
						sched_show_task(p);
				} while_each_thread(g, p);
			}
			read_unlock(&tasklist_lock);
		}
		return -EBUSY;
	}
	pr_cont("(elapsed %d.%03d seconds) ", elapsed_msecs / 1000, elapsed_msecs % 1000);
	return 0;
}

int freeze_processes(void)
{
	int error;

	error = __usermodehelper_disable(UMH_FREEZING);
	if (error)
		return error;

	current->flags |= PF_SUSPEND_TASK;
	if (!pm_freezing)
		atomic_inc(&system_freezing_cnt);
	pm_wakeup_clear();
	pr_info("Freezing user space processes ... ");
	pm_freezing = true;
	error = try_to_freeze_tasks(true);
	if (!error) {
		__usermodehelper_set_disable_depth(UMH_DISABLED);
		pr_cont("done.");
	}
	pr_cont("\n");
	if (!error && !oom_killer_disable())
		error = -EBUSY;
	if (error)
		thaw_processes();
	return error;
}

int freeze_kernel_threads(void)
{
	int error;

	pr_info("Freezing remaining freezable tasks ... ");
	pm_nosig_freezing = true;
	error = try_to_freeze_tasks(false);
	if (!error)
		pr_cont("done.");
	pr_cont("\n");
	if (error)
		thaw_kernel_threads();
	return error;
}

void thaw_processes(void)
{
	struct task_struct *g, *p;
	struct task_struct *curr = current;

	trace_suspend_resume("thaw_processes", 0, true);
	if (pm_freezing)
		atomic_dec(&system_freezing_cnt);
	pm_freezing = false;
	pm_nosig_freezing = false;
	oom_killer_enable();
	pr_info("Restarting tasks ... ");
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	thaw_workqueues();

	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			// Only the transition's own task may carry the mark.
			WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
			__thaw_task(p);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);

	WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
	curr->flags &= ~PF_SUSPEND_TASK;
	usermodehelper_enable();
	schedule();
	pr_cont("done.\n");
	trace_suspend_resume("thaw_processes", 0, false);
}

void thaw_kernel_threads(void)
{
	struct task_struct *g, *p;

	pm_nosig_freezing = false;
	pr_info("Restarting kernel threads ... ");
	thaw_workqueues();
	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
				__thaw_task(p);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
	schedule();
	pr_cont("done.\n");
}
