// Process accounting: while enabled for a pid namespace, the exit of every process appends one
// 64-byte record to the namespace's accounting file (and to those of its ancestors). Writing
// pauses while the file's file system is nearly full and resumes when space returns.
//
// acct_on_mutex serialises acct() calls. A namespace's bacct is read under RCU and exchanged
// atomically; each accounting file's `lock` serialises its writers, and its last reference frees
// it after a grace period.
#include <norvo/acct.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/statfs.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/sched/clock.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/namei.h>
#include <norvo/uaccess.h>
#include <norvo/stat.h>
#include <norvo/tty.h>

// Tunables (the "acct" sysctl): resume at this % of blocks available, suspend at this %, and
// check at most once per this many seconds.
int acct_parm[3] = { 4, 2, 30 };
#define RESUME (acct_parm[0])
#define SUSPEND (acct_parm[1])
#define ACCT_TIMEOUT (acct_parm[2])

struct bsd_acct_struct {
	atomic_long_t count;
	struct rcu_head rcu;
	struct mutex lock;
	int active;
	unsigned long needcheck;
	struct file *file;
	struct pid_namespace *ns;
};

static DEFINE_MUTEX(acct_on_mutex);

// ---- Encodings ----

#define MANTSIZE 13
#define EXPSIZE 3
#define MAXFRACT ((1 << MANTSIZE) - 1)

comp_t encode_comp_t(unsigned long value)
{
	int exp = 0, rnd = 0;

	while (value > MAXFRACT) {
		rnd = value & (1 << (EXPSIZE - 1));
		value >>= EXPSIZE;
		exp++;
	}
	// Rounding up may carry into a fourteenth bit: renormalise.
	if (rnd && (++value > MAXFRACT)) {
		value >>= EXPSIZE;
		exp++;
	}
	return (comp_t)((exp << MANTSIZE) + value);
}

// An IEEE single-precision float of value, for the elapsed time.
u32 encode_float(u64 value)
{
	unsigned int exp = 190;
	unsigned int u;

	if (value == 0)
		return 0;
	while ((s64)value > 0) {
		value <<= 1;
		exp--;
	}
	u = (unsigned int)(value >> 40) & 0x7fffffU;
	return u | (exp << 23);
}

// ---- Records ----

// Whether records may be written: paused while the file system is nearly full, checked at most
// once per interval.
static bool check_free_space(struct bsd_acct_struct *acct)
{
	struct kstatfs sbuf;

	if (time_is_after_jiffies(acct->needcheck))
		goto out;
	if (vfs_statfs(&acct->file->f_path, &sbuf))
		goto out;
	if (acct->active) {
		u64 suspend = sbuf.f_blocks * (u64)SUSPEND / 100;

		if (sbuf.f_bavail <= suspend) {
			acct->active = 0;
			pr_info("Process accounting paused\n");
		}
	} else {
		u64 resume = sbuf.f_blocks * (u64)RESUME / 100;

		if (sbuf.f_bavail >= resume) {
			acct->active = 1;
			pr_info("Process accounting resumed\n");
		}
	}
	acct->needcheck = jiffies + (unsigned long)ACCT_TIMEOUT * HZ;
out:
	return acct->active;
}

// Ticks to hundredths of a second.
static unsigned long ticks_to_ahz(u64 ticks)
{
	return (unsigned long)(ticks * (NSEC_PER_SEC / HZ) / 10000000ULL);
}

static void fill_ac(struct acct_v3 *ac, struct pid_namespace *ns, struct user_namespace *user_ns,
		    const struct cred *orig)
{
	struct pacct_struct *pacct = &current->signal->pacct;
	struct tty_struct *tty;
	u64 elapsed, run_time;

	memset(ac, 0, sizeof(*ac));
	strncpy(ac->ac_comm, current->comm, sizeof(ac->ac_comm));

	run_time = local_clock();
	run_time -= current->group_leader->start_time;
	elapsed = run_time / 10000000ULL;
	ac->ac_etime = encode_float(elapsed);
	ac->ac_btime = (u32)(ktime_get_real_seconds() - (time64_t)(run_time / NSEC_PER_SEC));
	ac->ac_version = ACCT_VERSION;
	ac->ac_uid = from_kuid_munged(user_ns, orig->uid);
	ac->ac_gid = from_kgid_munged(user_ns, orig->gid);
	ac->ac_pid = (u32)task_tgid_nr_ns(current, ns);
	rcu_read_lock();
	ac->ac_ppid = (u32)task_tgid_nr_ns(rcu_dereference(current->real_parent), ns);
	rcu_read_unlock();

	spin_lock_irq(&current->sighand->siglock);
	// The siglock keeps the controlling terminal from being dropped while its number is read.
	tty = current->signal->tty;
	ac->ac_tty = tty ? old_encode_dev(tty_devnum(tty)) : 0;
	ac->ac_flag = (u8)pacct->ac_flag;
	ac->ac_mem = encode_comp_t(pacct->ac_mem);
	ac->ac_minflt = encode_comp_t(pacct->ac_minflt);
	ac->ac_majflt = encode_comp_t(pacct->ac_majflt);
	ac->ac_exitcode = (u32)pacct->ac_exitcode;
	ac->ac_utime = encode_comp_t(ticks_to_ahz(pacct->ac_utime));
	ac->ac_stime = encode_comp_t(ticks_to_ahz(pacct->ac_stime));
	spin_unlock_irq(&current->sighand->siglock);
}

// Caller holds acct->lock.
static void do_acct_process(struct bsd_acct_struct *acct)
{
	struct acct_v3 ac;
	unsigned long flim;
	const struct cred *orig_cred;
	struct file *file = acct->file;

	// The record must be written whatever the process's own file-size limit.
	flim = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
	// Written as the opener of the file, recording the ids of the exiting process.
	orig_cred = override_creds(file->f_cred);

	if (!check_free_space(acct))
		goto out;
	fill_ac(&ac, acct->ns, file->f_cred->user_ns, orig_cred);
	{
		// The record lives in kernel memory; the file's write path takes user pointers.
		mm_segment_t fs = get_fs();
		loff_t pos = 0;

		set_fs(KERNEL_DS);
		vfs_write(file, (__force const char __user *)&ac, sizeof(ac), &pos);
		set_fs(fs);
	}
out:
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = flim;
	revert_creds(orig_cred);
}

static void acct_put(struct bsd_acct_struct *p)
{
	if (atomic_long_dec_and_test(&p->count))
		kfree_rcu(p, rcu);
}

// The namespace's current file with a reference and its lock held, or NULL.
static struct bsd_acct_struct *acct_get(struct pid_namespace *ns)
{
	struct bsd_acct_struct *res;

again:
	rcu_read_lock();
	res = READ_ONCE(*(struct bsd_acct_struct **)&ns->bacct);
	if (!res) {
		rcu_read_unlock();
		return NULL;
	}
	if (!atomic_long_inc_not_zero(&res->count)) {
		rcu_read_unlock();
		goto again;
	}
	rcu_read_unlock();
	mutex_lock(&res->lock);
	// Replaced meanwhile: try the new one.
	if (READ_ONCE(ns->bacct) != res) {
		mutex_unlock(&res->lock);
		acct_put(res);
		goto again;
	}
	return res;
}

// Turns a file off: one last record for the caller, the file closed. The caller has unlinked it
// from its namespace and so holds the namespace's reference, which goes here: only one caller
// can, so a file turned off by two at once is closed once.
static void acct_kill(struct bsd_acct_struct *acct)
{
	mutex_lock(&acct->lock);
	do_acct_process(acct);
	filp_close(acct->file, NULL);
	mutex_unlock(&acct->lock);
	acct_put(acct);
}

// Turns the namespace's file off, unless another caller is doing so (or has put a new one in).
static void acct_off(struct pid_namespace *ns)
{
	struct bsd_acct_struct *acct = acct_get(ns);

	if (acct) {
		bool mine = cmpxchg((struct bsd_acct_struct **)&ns->bacct, acct,
				    (struct bsd_acct_struct *)NULL) == acct;

		mutex_unlock(&acct->lock);
		if (mine)
			acct_kill(acct);
		acct_put(acct);
	}
}

static int acct_on(const char *name)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct bsd_acct_struct *acct, *old;
	struct file *file;

	acct = (struct bsd_acct_struct *)kzalloc(sizeof(*acct), GFP_KERNEL);
	if (!acct)
		return -ENOMEM;
	file = filp_open(name, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		kfree(acct);
		return PTR_ERR(file);
	}
	if (!S_ISREG(file_inode(file)->i_mode)) {
		filp_close(file, NULL);
		kfree(acct);
		return -EACCES;
	}
	if (!file->f_op || (!file->f_op->write && !file->f_op->write_iter)) {
		filp_close(file, NULL);
		kfree(acct);
		return -EIO;
	}
	atomic_long_set(&acct->count, 1);
	mutex_init(&acct->lock);
	acct->file = file;
	acct->needcheck = jiffies;
	acct->ns = ns;
	acct->active = 0;
	old = xchg((struct bsd_acct_struct **)&ns->bacct, acct);
	if (old)
		acct_kill(old);
	return 0;
}

SYSCALL_DEFINE1(acct, const char __user *, name)
{
	int error = 0;

	if (!capable(CAP_SYS_PACCT))
		return -EPERM;

	if (name) {
		char *tmp = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
		long len;

		if (!tmp)
			return -ENOMEM;
		len = strncpy_from_user(tmp, name, PATH_MAX);
		if (len < 0 || len == PATH_MAX || len == 0) {
			kfree(tmp);
			return len < 0 ? (int)len : len ? -ENAMETOOLONG : -ENOENT;
		}
		mutex_lock(&acct_on_mutex);
		error = acct_on(tmp);
		mutex_unlock(&acct_on_mutex);
		kfree(tmp);
	} else {
		acct_off(task_active_pid_ns(current));
	}
	return error;
}

void acct_exit_ns(struct pid_namespace *ns)
{
	acct_off(ns);
}

void acct_collect(long exitcode, int group_dead)
{
	// One read of the task pointer: each `current` is a load that the lock's barrier repeats.
	struct task_struct *const tsk = current;
	struct pacct_struct *pacct = &tsk->signal->pacct;
	unsigned long vsize = 0;

	// Every mapping's pages are counted in total_vm as the mapping is made, grown, moved or
	// removed, so the count is the sum of the mappings' sizes without a walk over them; one
	// aligned word, read at once, is as consistent as a walk under the address space's lock.
	if (group_dead && tsk->mm)
		vsize = READ_ONCE(tsk->mm->total_vm) << PAGE_SHIFT;

	spin_lock_irq(&tsk->sighand->siglock);
	if (group_dead)
		pacct->ac_mem = vsize / 1024;
	if (thread_group_leader(tsk)) {
		pacct->ac_exitcode = exitcode;
		if (tsk->flags & PF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += tsk->utime;
	pacct->ac_stime += tsk->stime;
	pacct->ac_minflt += tsk->min_flt;
	pacct->ac_majflt += tsk->maj_flt;
	spin_unlock_irq(&tsk->sighand->siglock);
}

// One record in the file of ns and of every ancestor that has one, each with the pids as seen
// there.
static void slow_acct_process(struct pid_namespace *ns)
{
	for (; ns; ns = ns->parent) {
		struct bsd_acct_struct *acct = acct_get(ns);

		if (acct) {
			do_acct_process(acct);
			mutex_unlock(&acct->lock);
			acct_put(acct);
		}
	}
}

void acct_process(void)
{
	struct pid_namespace *ns;

	// Most systems account nowhere: one lock-free look per level finds that out.
	for (ns = task_active_pid_ns(current); ns; ns = ns->parent)
		if (READ_ONCE(ns->bacct))
			break;
	if (unlikely(ns))
		slow_acct_process(ns);
}
