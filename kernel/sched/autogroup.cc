// Automatic task groups: every session that setsid(2) starts gets a fair-class group under the
// root, so that the root's CPU time is shared between sessions first. A thread group points at its
// session's group through signal->autogroup; its tasks are placed there only while the switch is
// on and they would otherwise sit in the root group.
//
// signal->autogroup is protected by the task's signal-handler lock; a group's nice value and the
// shares set from it by the group's read-write semaphore. One reference per signal structure
// holding the group, plus the temporary ones of readers and writers; the last drop takes the task
// group off-line and frees it, and the record goes with it (autogroup_free).
#include "sched.h"
#include <norvo/sched/autogroup.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/kref.h>
#include <norvo/rwsem.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/seq_file.h>
#include <norvo/security.h>
#include <norvo/capability.h>
#include <norvo/sysctl.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>

struct autogroup {
	struct kref kref;
	struct task_group *tg;
	struct rw_semaphore lock;
	unsigned long id;
	int nice;
};

int sysctl_sched_autogroup_enabled;

static struct autogroup autogroup_default;
static atomic_t autogroup_seq_nr;

static int autogroup_zero;
static int autogroup_one = 1;

struct ctl_table sched_autogroup_sysctls[] = {
	{ .procname = "sched_autogroup_enabled", .data = &sysctl_sched_autogroup_enabled,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &autogroup_zero, .extra2 = &autogroup_one },
	{},
};

static int __init setup_autogroup(char *)
{
	sysctl_sched_autogroup_enabled = 0;
	return 1;
}
__setup("noautogroup", setup_autogroup);

void __init autogroup_init(struct task_struct *init_task)
{
	autogroup_default.tg = &root_task_group;
	kref_init(&autogroup_default.kref);
	init_rwsem(&autogroup_default.lock);
	init_task->signal->autogroup = &autogroup_default;
}

void autogroup_free(struct task_group *tg)
{
	kfree(tg->autogroup);
}

static inline bool task_group_is_autogroup(struct task_group *tg)
{
	return !!tg->autogroup;
}

static void autogroup_destroy(struct kref *kref)
{
	struct autogroup *ag = container_of(kref, struct autogroup, kref);

	sched_offline_group(ag->tg);
	sched_destroy_group(ag->tg);
}

static inline void autogroup_kref_put(struct autogroup *ag)
{
	kref_put(&ag->kref, autogroup_destroy);
}

static inline struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
	kref_get(&ag->kref);
	return ag;
}

// A reference on the task's group; an exiting task whose handlers are gone reads as the default.
static struct autogroup *autogroup_task_get(struct task_struct *p)
{
	struct autogroup *ag;
	unsigned long flags;

	if (!lock_task_sighand(p, &flags))
		return autogroup_kref_get(&autogroup_default);
	ag = autogroup_kref_get(p->signal->autogroup);
	unlock_task_sighand(p, &flags);
	return ag;
}

// A new group with one reference, or on failure a new reference on the default group: setsid
// does not fail for want of a group.
static struct autogroup *autogroup_create(void)
{
	struct autogroup *ag = (struct autogroup *)kzalloc(sizeof(*ag), GFP_KERNEL);
	struct task_group *tg;

	if (!ag)
		goto out_fail;
	tg = sched_create_group(&root_task_group);
	if (IS_ERR(tg))
		goto out_free;
	kref_init(&ag->kref);
	init_rwsem(&ag->lock);
	ag->id = (unsigned long)atomic_inc_return(&autogroup_seq_nr);
	ag->tg = tg;
	tg->autogroup = ag;
	sched_online_group(tg, &root_task_group);
	return ag;

out_free:
	kfree(ag);
out_fail:
	if (printk_ratelimit())
		printk(KERN_WARNING "autogroup_create: %s failure.\n",
		       ag ? "sched_create_group()" : "kmalloc()");
	return autogroup_kref_get(&autogroup_default);
}

bool task_wants_autogroup(struct task_struct *p, struct task_group *tg)
{
	if (tg != &root_task_group)
		return false;
	// An exiting task goes back to the root: its session's group may be freed with its signal
	// structure before the task's last switch.
	if (p->flags & PF_EXITING)
		return false;
	return true;
}

struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg)
{
	if (READ_ONCE(sysctl_sched_autogroup_enabled) && task_wants_autogroup(p, tg))
		return READ_ONCE(p->signal->autogroup)->tg;
	return tg;
}

// Every thread's group is recomputed whether or not the switch is on: a task placed in the old
// group while it was on must not stay in a group whose last reference is dropped below.
static void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
	struct autogroup *prev;
	struct task_struct *t;
	unsigned long flags;

	BUG_ON(!lock_task_sighand(p, &flags));
	prev = p->signal->autogroup;
	if (prev == ag) {
		unlock_task_sighand(p, &flags);
		return;
	}
	WRITE_ONCE(p->signal->autogroup, autogroup_kref_get(ag));
	t = p;
	do {
		sched_move_task(t);
	} while_each_thread(p, t);
	unlock_task_sighand(p, &flags);
	autogroup_kref_put(prev);
}

void sched_autogroup_create_attach(struct task_struct *p)
{
	struct autogroup *ag = autogroup_create();

	autogroup_move_group(p, ag);
	// The signal structure holds its own reference now.
	autogroup_kref_put(ag);
}

void sched_autogroup_detach(struct task_struct *p)
{
	autogroup_move_group(p, &autogroup_default);
}

notrace void sched_autogroup_exit_task(struct task_struct *p)
{
	// Only a task in a session's group has anywhere to go; PF_EXITING is set, so nothing can
	// put it into one after this test.
	if (task_group_is_autogroup(READ_ONCE(p->sched_task_group)))
		sched_move_task(p);
}

// The forking task's own handlers cannot go while it runs: its siglock is taken directly, not
// through the lookup that must allow for another task's exit.
void sched_autogroup_fork(struct signal_struct *sig)
{
	struct task_struct *p = current;
	struct sighand_struct *sighand = p->sighand;

	spin_lock_irq(&sighand->siglock);
	sig->autogroup = autogroup_kref_get(p->signal->autogroup);
	spin_unlock_irq(&sighand->siglock);
}

void sched_autogroup_exit(struct signal_struct *sig)
{
	autogroup_kref_put(sig->autogroup);
}

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
	// Shared by every caller: the time of the next change an unprivileged caller may make.
	static unsigned long next = INITIAL_JIFFIES;
	struct autogroup *ag;
	int err;

	if (nice < MIN_NICE || nice > MAX_NICE)
		return -EINVAL;
	err = security_task_setnice(current, nice);
	if (err)
		return err;
	if (nice < 0 && !can_nice(current, nice))
		return -EPERM;
	// At most one change per tenth of a second, since each one reweighs the group on every CPU.
	if (!capable(CAP_SYS_ADMIN) && time_before(jiffies, next))
		return -EAGAIN;
	next = HZ / 10 + jiffies;

	ag = autogroup_task_get(p);
	down_write(&ag->lock);
	err = sched_group_set_shares(ag->tg, (unsigned long)prio_to_weight[nice + 20]);
	if (!err)
		ag->nice = nice;
	up_write(&ag->lock);
	autogroup_kref_put(ag);
	return err;
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
	struct autogroup *ag = autogroup_task_get(p);

	if (!task_group_is_autogroup(ag->tg))
		goto out;
	down_read(&ag->lock);
	seq_printf(m, "/autogroup-%ld nice %d\n", (long)ag->id, ag->nice);
	up_read(&ag->lock);
out:
	autogroup_kref_put(ag);
}

int autogroup_path(struct task_group *tg, char *buf, int buflen)
{
	if (!task_group_is_autogroup(tg))
		return 0;
	return snprintf(buf, (size_t)buflen, "%s-%ld", "/autogroup", (long)tg->autogroup->id);
}
