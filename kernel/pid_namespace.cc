// Pid namespaces: number spaces nested below their parents. A process gets one number per level
// from its own namespace up; the first process of a namespace is its init, and when that init
// dies every other process of the namespace is killed and reaped before the init's own exit
// completes.
//
// pid_caches_mutex guards the list of per-depth pid caches (made on first need, never freed). A
// namespace is referenced by its pids, its children namespaces and the namespace sets that make
// children in it; the last reference frees it after an RCU-sched grace period, since lookups walk
// pid records under RCU.
#include <norvo/proc_fs.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/list.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/reboot.h>
#include <norvo/rcupdate.h>
#include <norvo/acct.h>
#include <norvo/workqueue.h>
#include <norvo/sysctl.h>

// The kernel's own forced signal: no sender to check.
#ifndef SEND_SIG_FORCED
#define SEND_SIG_FORCED ((struct siginfo *)2)
#endif
#define WAIT_ALL_CHILDREN 0x40000000 // __WALL: clone children too

struct pid_cache {
	unsigned int nr_ids;
	char name[16];
	struct kmem_cache *cachep;
	struct list_head list;
};

static LIST_HEAD(pid_caches_lh);
static DEFINE_MUTEX(pid_caches_mutex);
static struct kmem_cache *pid_ns_cachep;

struct kmem_cache *create_pid_cachep(unsigned int nr_ids)
{
	struct pid_cache *pcache;
	struct kmem_cache *cachep = NULL;

	mutex_lock(&pid_caches_mutex);
	list_for_each_entry(pcache, &pid_caches_lh, list)
		if (pcache->nr_ids == nr_ids) {
			cachep = pcache->cachep;
			goto out;
		}
	pcache = (struct pid_cache *)kmalloc(sizeof(*pcache), GFP_KERNEL);
	if (!pcache)
		goto out;
	snprintf(pcache->name, sizeof(pcache->name), "pid_%u", nr_ids);
	cachep = kmem_cache_create(pcache->name,
				   sizeof(struct pid) + (nr_ids - 1) * sizeof(struct upid), 0,
				   SLAB_HWCACHE_ALIGN, NULL);
	if (!cachep) {
		kfree(pcache);
		goto out;
	}
	pcache->nr_ids = nr_ids;
	pcache->cachep = cachep;
	list_add(&pcache->list, &pid_caches_lh);
out:
	mutex_unlock(&pid_caches_mutex);
	return cachep;
}

// The namespace's last process is gone: its internal /proc mount goes, and with it the
// mount's reference on the namespace.
static void pid_ns_proc_work(struct work_struct *work)
{
	pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

static struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns,
						  struct pid_namespace *parent_pid_ns)
{
	struct pid_namespace *ns;
	unsigned int level = parent_pid_ns->level + 1;
	int err;

	if (level > MAX_PID_NS_LEVEL)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	err = -ENOMEM;
	ns = (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto out;
	ns->pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!ns->pidmap[0].page)
		goto out_free;
	ns->pid_cachep = create_pid_cachep(level + 1);
	if (!ns->pid_cachep)
		goto out_free_map;
	err = proc_alloc_inum(&ns->ns.inum);
	if (err)
		goto out_free_map;
	ns->ns.ops = &pidns_operations;
	atomic_set(&ns->kref.refcount, 1);
	ns->level = level;
	ns->parent = get_pid_ns(parent_pid_ns);
	ns->user_ns = get_user_ns(user_ns);
	ns->nr_hashed = PIDNS_HASH_ADDING;
	INIT_WORK(&ns->proc_work, pid_ns_proc_work);
	// Number 0 is never handed out: the first process gets 1.
	set_bit(0, (unsigned long *)ns->pidmap[0].page);
	atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
	for (unsigned int i = 1; i < PIDMAP_ENTRIES; i++)
		atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);
	return ns;

out_free_map:
	kfree(ns->pidmap[0].page);
out_free:
	kmem_cache_free(pid_ns_cachep, ns);
out:
	return (struct pid_namespace *)ERR_PTR(err);
}

static void delayed_free_pidns(struct rcu_head *p)
{
	kmem_cache_free(pid_ns_cachep, container_of(p, struct pid_namespace, rcu));
}

static void destroy_pid_namespace(struct pid_namespace *ns)
{
	proc_free_inum(ns->ns.inum);
	for (unsigned int i = 0; i < PIDMAP_ENTRIES; i++)
		kfree(ns->pidmap[i].page);
	put_user_ns(ns->user_ns);
	call_rcu_sched(&ns->rcu, delayed_free_pidns);
}

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns)
{
	if (!(flags & CLONE_NEWPID))
		return get_pid_ns(old_ns);
	// A task whose children already go to another namespace cannot nest once more.
	if (task_active_pid_ns(current) != old_ns)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(struct pid_namespace *ns)
{
	struct pid_namespace *parent;

	while (ns != &init_pid_ns) {
		parent = ns->parent;
		if (!atomic_dec_and_test(&ns->kref.refcount))
			break;
		destroy_pid_namespace(ns);
		ns = parent;
	}
}

// ---- Death of a namespace's init ----

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	struct task_struct *me = current;
	// A non-leader init thread still holds its leader's number.
	unsigned int init_pids = thread_group_leader(me) ? 1 : 2;
	int nr;

	disable_pid_allocation(pid_ns);

	// Children handed to us while we reap are released at once.
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&me->sighand->siglock);

	read_lock(&tasklist_lock);
	nr = next_pidmap(pid_ns, 1);
	while (nr > 0) {
		struct task_struct *task;

		rcu_read_lock();
		task = pid_task(find_pid_ns(nr, pid_ns), PIDTYPE_PID);
		if (task && !__fatal_signal_pending(task))
			group_send_sig_info(SIGKILL, SEND_SIG_FORCED, task);
		rcu_read_unlock();
		nr = next_pidmap(pid_ns, (unsigned int)nr);
	}
	read_unlock(&tasklist_lock);

	// Reap what became our children; a pending signal must not cut the wait short.
	do {
		clear_tsk_thread_flag(me, THREAD_SIGNAL_PENDING);
		nr = (int)kernel_wait4(-1, NULL, WAIT_ALL_CHILDREN, NULL);
	} while (nr != -ECHILD);

	// Dead tasks not yet released, and tasks that entered through setns, still hold numbers;
	// each free_pid that leaves one or two wakes us.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(pid_ns->nr_hashed) == init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		current->signal->group_exit_code = pid_ns->reboot;
	acct_exit_ns(pid_ns);
}

int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch ((unsigned int)cmd) {
	case LINUX_REBOOT_CMD_RESTART2:
	case LINUX_REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case LINUX_REBOOT_CMD_POWER_OFF:
	case LINUX_REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	read_lock(&tasklist_lock);
	group_send_sig_info(SIGKILL, SEND_SIG_FORCED, pid_ns->child_reaper);
	read_unlock(&tasklist_lock);
	do_exit(0);
}

// ---- ns_last_pid ----

static int pid_ns_zero;

// Reads or moves where the caller's namespace starts its next number search.
int pid_ns_ctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		       loff_t *ppos)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	struct ctl_table tmp = *table;

	if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// Works on a copy aimed at the caller's own namespace; the bound is read now.
	tmp.data = &pid_ns->last_pid;
	tmp.extra1 = &pid_ns_zero;
	tmp.extra2 = &pid_max;
	return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

struct ctl_table pid_ns_ctl_table[] = {
	{
		.procname = "ns_last_pid",
		.data = NULL,
		.maxlen = sizeof(int),
		.mode = 0666,
		.child = NULL,
		.proc_handler = pid_ns_ctl_handler,
	},
	{},
};

// ---- Namespace operations ----

static struct pid_namespace *to_pid_ns(struct ns_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

static struct ns_common *pidns_get(struct task_struct *task)
{
	struct pid_namespace *ns;

	rcu_read_lock();
	ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns ? &ns->ns : NULL;
}

static void pidns_put(struct ns_common *ns)
{
	put_pid_ns(to_pid_ns(ns));
}

static int pidns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *ancestor, *new_ns = to_pid_ns(ns);

	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	// Only the caller's own namespace or one below it: a process may never escape upwards.
	if (new_ns->level < active->level)
		return -EINVAL;
	ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.type = CLONE_NEWPID,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
};

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 4,
					  SLAB_PANIC, NULL);
	return 0;
}
core_initcall(pid_namespaces_init);
