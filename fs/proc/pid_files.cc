// The contents of the per-process files that the tables of base.cc name: the OOM adjustments,
// comm and coredump_filter, mem and environ, scheduler statistics and group, POSIX timers, the
// user-namespace maps, the path links (cwd, root, exe), syscall, io and the audit identity.
//
// As in base.cc, every file looks its task up (and pins it) for each operation.
#include "internal.h"
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/pid_namespace.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/mm.h>
#include <norvo/binfmts.h>
#include <norvo/fs_struct.h>
#include <norvo/fdtable.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/kallsyms.h>
#include <norvo/resource.h>
#include <norvo/oom.h>
#include <norvo/swap.h>
#include <norvo/security.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/stacktrace.h>
#include <norvo/math64.h>
#include <norvo/bitops.h>
#include <norvo/posix-timers.h>
#include <norvo/sched/debug.h>
#include <norvo/audit.h>
#include <norvo/task_io_accounting.h>
#include <norvo/sched/autogroup.h>

// ---- oom_score_adj, oom_adj, comm, coredump_filter -----------------------------------------------

static ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// get_proc_task returns a referenced task, or null once it has gone, and each way out after
	// that must drop the reference. The text is formatted from a local copy, after both the lock
	// and the task have been let go.
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];
	// Reported when the sighand lock can no longer be had because the task is already being torn
	// down.
	int oom_adj = -16;
	unsigned long flags;
	size_t len;

	if (!task)
		return -ESRCH;
	if (lock_task_sighand(task, &flags)) {
		// The division truncates toward zero, so a score of 500 reads as 8 (8500 / 1000) and -1000
		// as -17. The top needs its own case, since 1000 would come out as 17, outside the legacy
		// range.
		if (task->signal->oom_score_adj == 1000)
			oom_adj = 15;
		else
			oom_adj = task->signal->oom_score_adj * 17 / 1000;
		unlock_task_sighand(task, &flags);
	}
	put_task_struct(task);
	len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return proc_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count,
				  loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];
	short oom_score_adj = -1000;
	unsigned long flags;
	size_t len;

	if (!task)
		return -ESRCH;
	if (lock_task_sighand(task, &flags)) {
		oom_score_adj = (short)task->signal->oom_score_adj;
		unlock_task_sighand(task, &flags);
	}
	put_task_struct(task);
	len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
	return proc_read_from_buffer(buf, count, ppos, buffer, len);
}

// At most 12 bytes into a zeroed 13-byte buffer; the count taken through *count.
static int copy_small_write(const char __user *buf, size_t *count, char *buffer)
{
	memset(buffer, 0, PROC_NUMBUF);
	// Longer input is cut, not refused, and the number writers return the reduced count, so user
	// space sees a short write. The last byte stays zero, which makes the buffer a string for the
	// parsers.
	if (*count > PROC_NUMBUF - 1)
		*count = PROC_NUMBUF - 1;
	if (copy_from_user(buffer, buf, *count))
		return -EFAULT;
	return 0;
}

// Stores a score already converted to the -1000 to 1000 scale; legacy selects the permission rule
// and the deprecation notice. The score sits in the signal structure, so it applies to the whole
// thread group. The task lock is taken first and the sighand lock inside it, and the labels
// release them in reverse order.
static int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	static bool warned;
	struct task_struct *task = get_proc_task(file_inode(file));
	unsigned long flags;
	int err = 0;

	if (!task)
		return -ESRCH;
	task_lock(task);
	// The task lock keeps mm from going away during the update. A task without one, such as a
	// kernel thread, is refused.
	if (!task->mm) {
		err = -EINVAL;
		goto err_task_lock;
	}
	if (!lock_task_sighand(task, &flags)) {
		err = -ESRCH;
		goto err_task_lock;
	}
	if (legacy) {
		// Through the old file a writer without the capability may raise the score or keep it; the
		// comparison is with the current value.
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_sighand;
		}
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				current->comm, current->pid, task->pid, task->pid);
		}
	} else {
		// Here the comparison is with a floor, so an unprivileged writer can raise the score and
		// come back down. If a privileged write has set -500, later unprivileged writes of 300 and
		// then -500 are accepted, while -501 gets -EACCES.
		if ((short)oom_adj < task->signal->oom_score_adj_min &&
		    !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_sighand;
		}
	}
	task->signal->oom_score_adj = oom_adj;
	// A privileged write through the new file moves the floor, up as well as down; a legacy write
	// leaves it alone. The noaudit form is used because lacking the capability is no failure at
	// this point.
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = oom_adj;
err_sighand:
	unlock_task_sighand(task, &flags);
err_task_lock:
	task_unlock(task);
	put_task_struct(task);
	return err;
}

static ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	int oom_adj, err;

	err = copy_small_write(buf, &count, buffer);
	if (err)
		return err;
	err = kstrtoint(strim(buffer), 0, &oom_adj);
	if (err)
		return err;
	// -17 lies outside the ordinary range but is valid: it scales to exactly -1000, the lowest
	// score. Other values lose their fraction in both directions, so a written 8 is stored as 470
	// and reads back as 7.
	if ((oom_adj < -16 || oom_adj > 15) && oom_adj != -17)
		return -EINVAL;
	// The legacy scale: 15 is the top, everything else scales by 1000/17.
	if (oom_adj == 15)
		oom_adj = 1000;
	else
		oom_adj = oom_adj * 1000 / 17;
	err = __set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

static ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count,
				   loff_t *)
{
	char buffer[PROC_NUMBUF];
	int oom_score_adj, err;

	err = copy_small_write(buf, &count, buffer);
	if (err)
		return err;
	err = kstrtoint(strim(buffer), 0, &oom_score_adj);
	if (err)
		return err;
	// The range is checked on the full int, so the narrowing to short in __set_oom_adj cannot
	// change the value.
	if (oom_score_adj < -1000 || oom_score_adj > 1000)
		return -EINVAL;
	err = __set_oom_adj(file, oom_score_adj, false);
	return err ? err : (ssize_t)count;
}

const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

const struct file_operations proc_oom_score_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

static int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *p = get_proc_task(inode);
	char comm[TASK_COMM_LEN];

	if (!p)
		return -ESRCH;
	// The lock keeps a concurrent rename from changing the name in the middle of the copy.
	// Formatting works on the copy, after the unlock.
	task_lock(p);
	memcpy(comm, p->comm, sizeof(comm));
	task_unlock(p);
	comm[TASK_COMM_LEN - 1] = 0;
	seq_printf(m, "%s\n", comm);
	put_task_struct(p);
	return 0;
}

static ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct inode *inode = file_inode(file);
	char buffer[TASK_COMM_LEN];
	const size_t maxlen = sizeof(buffer) - 1;
	struct task_struct *p;

	memset(buffer, 0, sizeof(buffer));
	// A name longer than maxlen is cut, yet the full count is returned, so the caller does not
	// send the rest as a second name. The zeroed buffer supplies the terminator.
	if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
		return -EFAULT;
	p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	// Threads may rename only members of their own process. The error travels through the unsigned
	// count and becomes negative again in the final cast.
	if (same_thread_group(current, p))
		set_task_comm(p, buffer);
	else
		count = (size_t)-EINVAL;
	put_task_struct(p);
	return (ssize_t)count;
}

static int comm_open(struct inode *inode, struct file *filp)
{
	// The inode is passed on rather than the task, so an open descriptor does not pin the task;
	// comm_show looks it up again for each pass.
	return single_open(filp, comm_show, inode);
}

const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

// The filter takes seven bits of mm->flags, 2 to 8. The reader and the writer shift by the same
// amount, so user space sees it starting at bit 0.
#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 7

static ssize_t coredump_filter_read(struct file *file, char __user *buf, size_t count,
				    loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	struct mm_struct *mm;
	char buffer[PROC_NUMBUF];
	size_t len = 0;

	if (!task)
		return -ESRCH;
	mm = get_task_mm(task);
	if (mm) {
		// Flags of 0xcc shift down to 0x33 and print as 00000033. Without an mm, len stays 0 and
		// the read reports end of file.
		len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
				       (mm->flags >> MMF_DUMP_FILTER_SHIFT) &
					       ((1UL << MMF_DUMP_FILTER_BITS) - 1));
		mmput(mm);
	}
	put_task_struct(task);
	return proc_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t coredump_filter_write(struct file *file, const char __user *buf, size_t count,
				     loff_t *)
{
	struct task_struct *task;
	struct mm_struct *mm;
	char buffer[PROC_NUMBUF], *end;
	unsigned long val;
	int err;

	err = copy_small_write(buf, &count, buffer);
	if (err)
		return err;
	// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. The end pointer
	// tells whether there was a number at all and how much input it used.
	val = simple_strtoul(buffer, &end, 0);
	if (end == buffer)
		return -EINVAL;
	if (*end == '\n')
		end++;
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	mm = get_task_mm(task);
	if (mm) {
		// The bits are changed one at a time with atomic operations, so updates of other flags in
		// the same word are not lost. A concurrent reader may briefly see a mix of the old and new
		// filter. Bits of val above the seventh are ignored.
		for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			if (val & (1UL << i))
				set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
			else
				clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
		}
		mmput(mm);
	}
	put_task_struct(task);
	// Returns the bytes parsed, not count: 0x33 with a newline gives 5, and text after the number
	// shows up as a short write. A task without an mm gets the same answer though nothing was
	// stored.
	return end - buffer;
}

const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = coredump_filter_read,
	.write = coredump_filter_write,
};

// ---- mem and environ ----------------------------------------------------------------------------

static int mem_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_ATTACH);
}

// Moves data between the user buffer and another address space through a one-page kernel buffer,
// as __access_remote_vm works on kernel memory. The file position is the address in the target.
// With 4096-byte pages a request for 10000 bytes goes in steps of 4096, 4096 and 1808.
static ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long addr = (unsigned long)*ppos;
	ssize_t copied;
	char *page;

	if (!mm)
		return 0;
	page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	copied = 0;
	// The pointer in the file does not keep the address space in use. A user count of zero means
	// it has been torn down, and raising it then would revive a dying mm, so the call transfers
	// nothing and returns 0.
	if (!atomic_inc_not_zero(&mm->mm_users))
		goto free;
	while (count > 0) {
		int this_len = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;

		if (write && copy_from_user(page, buf, (size_t)this_len)) {
			copied = -EFAULT;
			break;
		}
		// Fewer bytes than asked may come back, and the loop advances by what was really moved.
		// Zero becomes -EIO only when nothing was transferred before; otherwise the total so far
		// is returned.
		this_len = __access_remote_vm(NULL, mm, addr, page, this_len, write);
		if (!this_len) {
			if (!copied)
				copied = -EIO;
			break;
		}
		if (!write && copy_to_user(buf, page, (size_t)this_len)) {
			// A fault on the user side replaces the running total, unlike in environ_read, while
			// addr still reflects the steps completed before it.
			copied = -EFAULT;
			break;
		}
		buf += this_len;
		addr += (unsigned long)this_len;
		copied += this_len;
		count -= (size_t)this_len;
	}
	*ppos = (loff_t)addr;
	mmput(mm);
free:
	free_page((unsigned long)page);
	return copied;
}

static ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, (char __user *)buf, count, ppos, 1);
}

// Positions are addresses, and the upper half of the address space is negative as a loff_t, so no
// sign check is made. Read functions paired with this one must check the range themselves, as
// kpage_range does. There is no end to seek from, hence SEEK_END gets -EINVAL.
loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
	// Asks for read access, whereas mem_open asks for attach access: this file has no write
	// method.
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

// A step that fails after earlier steps transferred data still reports those bytes: the
// caller has them in its buffer already.
static ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long src = (unsigned long)*ppos;
	unsigned long env_start, env_end;
	ssize_t ret = 0;
	char *page;

	if (!mm)
		return 0;
	page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (!atomic_inc_not_zero(&mm->mm_users))
		goto free;
	// Both bounds are read under one hold of the lock so that they belong together. It is released
	// before the loop because __access_remote_vm takes it itself.
	down_read(&mm->mmap_sem);
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);
	while (count > 0) {
		size_t this_len, max_len;
		int retval;

		// Positions here are offsets from env_start, not addresses. The test must precede the
		// subtraction below, which would wrap for an offset past the end. With 5000 bytes of
		// environment and 4096-byte pages, a large read takes 4096 bytes, then 904, then stops
		// here.
		if (src >= env_end - env_start)
			break;
		this_len = env_end - (env_start + src);
		max_len = count < PAGE_SIZE ? count : PAGE_SIZE;
		if (this_len > max_len)
			this_len = max_len;
		retval = __access_remote_vm(NULL, mm, env_start + src, page, (int)this_len, 0);
		// Zero or an error ends the read; retval becomes the result only if no earlier step
		// delivered data.
		if (retval <= 0) {
			if (!ret)
				ret = retval;
			break;
		}
		if (copy_to_user(buf, page, (size_t)retval)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		ret += retval;
		src += (unsigned long)retval;
		buf += retval;
		count -= (size_t)retval;
	}
	*ppos = (loff_t)src;
	mmput(mm);
free:
	free_page((unsigned long)page);
	return ret;
}

const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

// ---- scheduler statistics ----------------------------------------------------------------------

static int sched_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *p = get_proc_task(inode);

	if (!p)
		return -ESRCH;
	proc_sched_show_task(p, m);
	put_task_struct(p);
	return 0;
}

// Any write resets the task's statistics and takes the whole buffer.
static ssize_t sched_write(struct file *file, const char __user *, size_t count, loff_t *)
{
	struct task_struct *p = get_proc_task(file_inode(file));

	if (!p)
		return -ESRCH;
	proc_sched_set_task(p);
	put_task_struct(p);
	return (ssize_t)count;
}

static int sched_open(struct inode *inode, struct file *filp)
{
	// As with comm, the inode is the private data, and sched_show finds the task again for each
	// pass.
	return single_open(filp, sched_show, inode);
}

const struct file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_write,
	.open = sched_open,
	.release = single_release,
};

// ---- session scheduling group -------------------------------------------------------------------

static int sched_autogroup_show(struct seq_file *m, void *)
{
	struct task_struct *p = get_proc_task((struct inode *)m->private_);

	if (!p)
		return -ESRCH;
	proc_sched_autogroup_show_task(p, m);
	put_task_struct(p);
	return 0;
}

// The written number is the group's nice value.
static ssize_t sched_autogroup_write(struct file *file, const char __user *buf, size_t count,
				     loff_t *)
{
	char buffer[PROC_NUMBUF];
	struct task_struct *p;
	int nice, err;

	err = copy_small_write(buf, &count, buffer);
	if (err)
		return err;
	err = kstrtoint(strim(buffer), 0, &nice);
	if (err < 0)
		return err;
	p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	// No range is checked on this side; the scheduler's verdict on the nice value is passed back
	// as the write's error.
	err = proc_sched_autogroup_set_nice(p, nice);
	put_task_struct(p);
	return err ? err : (ssize_t)count;
}

static int sched_autogroup_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_autogroup_show, inode);
}

const struct file_operations proc_pid_sched_autogroup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_autogroup_write,
	.open = sched_autogroup_open,
	.release = single_release,
};

// ---- POSIX timers ------------------------------------------------------------------------------

// The pid and the mount's namespace are kept at open; each pass pins the task and holds its
// signal handlers' lock throughout, since the timer list is under that lock.
struct timers_private {
	struct pid *pid;
	struct task_struct *task;
	// Non-null only while the lock is held, between timers_start and timers_stop; timers_stop uses
	// it to decide whether to unlock.
	struct sighand_struct *sighand;
	struct pid_namespace *ns;
	// Interrupt state saved when the lock is taken. It lives here because the lock is taken in one
	// callback and released in another.
	unsigned long flags;
};

static void *timers_start(struct seq_file *m, loff_t *pos)
{
	struct timers_private *tp = (struct timers_private *)m->private_;

	// The error returns leave the cleanup to timers_stop, which seq_file calls after a failed
	// start as well. If only the lock fails, the task is already pinned and is released there.
	tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
	if (!tp->task)
		return ERR_PTR(-ESRCH);
	tp->sighand = lock_task_sighand(tp->task, &tp->flags);
	if (!tp->sighand)
		return ERR_PTR(-ESRCH);
	// Each pass starts again from the numeric position, so timers added or deleted between two
	// reads can shift entries.
	return seq_list_start(&tp->task->signal->posix_timers, *pos);
}

static void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct timers_private *tp = (struct timers_private *)m->private_;

	return seq_list_next(v, &tp->task->signal->posix_timers, pos);
}

static void timers_stop(struct seq_file *m, void *)
{
	struct timers_private *tp = (struct timers_private *)m->private_;

	// Each half is guarded because timers_start may have given up at either point. The unlock goes
	// first, since it needs the task. Clearing the pointers keeps a later pass that fails early
	// from releasing them a second time.
	if (tp->sighand) {
		unlock_task_sighand(tp->task, &tp->flags);
		tp->sighand = NULL;
	}
	if (tp->task) {
		put_task_struct(tp->task);
		tp->task = NULL;
	}
}

static int show_timer(struct seq_file *m, void *v)
{
	static const char *const nstr[] = { "signal", "none", "thread" };
	struct timers_private *tp = (struct timers_private *)m->private_;
	struct k_itimer *timer = list_entry((struct list_head *)v, struct k_itimer, list);
	int notify = timer->it_sigev_notify;
	// SIGEV_THREAD_ID is a modifier on top of the kind. Where it is 4 and a plain signal is 0, a
	// notify of 4 leaves kind 0 and prints as signal/tid. The range test on kind below protects
	// the index into nstr.
	int kind = notify & ~SIGEV_THREAD_ID;

	seq_printf(m, "ID: %d\n", timer->it_id);
	seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo,
		   timer->sigq->info.si_value.sival_ptr);
	// The pid is translated into the namespace of the proc mount, so the reader sees the number
	// that fits the rest of that mount.
	seq_printf(m, "notify: %s/%s.%d\n", kind >= 0 && kind <= 2 ? nstr[kind] : "?",
		   (notify & SIGEV_THREAD_ID) ? "tid" : "pid", pid_nr_ns(timer->it_pid, tp->ns));
	seq_printf(m, "ClockID: %d\n", timer->it_clock);
	return 0;
}

static const struct seq_operations proc_timers_seq_ops = {
	.start = timers_start,
	.stop = timers_stop,
	.next = timers_next,
	.show = show_timer,
};

static int proc_timers_open(struct inode *inode, struct file *file)
{
	struct timers_private *tp;

	// The private structure comes zeroed, so timers_stop finds null pointers if the first start
	// fails. The seq_file frees it in seq_release_private.
	tp = (struct timers_private *)__seq_open_private(file, &proc_timers_seq_ops,
							 sizeof(struct timers_private));
	if (!tp)
		return -ENOMEM;
	tp->pid = proc_pid(inode);
	tp->ns = proc_ns_of(inode);
	return 0;
}

const struct file_operations proc_timers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_timers_open,
	.release = seq_release_private,
};

// ---- user-namespace maps ------------------------------------------------------------------------

// The maps of the task's user namespace, which the file holds for as long as it is open (the
// namespace's own code formats and parses them).
static int proc_id_map_open(struct inode *inode, struct file *file,
			    const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = NULL;
	struct task_struct *task;
	struct seq_file *seq;
	int ret = -EINVAL;

	task = get_proc_task(inode);
	if (task) {
		// The task may switch to other credentials at any moment. RCU keeps the set read here from
		// being freed until its user namespace has a reference of its own; after that neither the
		// credentials nor the task are needed.
		rcu_read_lock();
		ns = get_user_ns(__task_cred(task)->user_ns);
		rcu_read_unlock();
		put_task_struct(task);
	}
	if (!ns)
		goto err;
	ret = seq_open(file, seq_ops);
	if (ret)
		goto err_put_ns;
	// seq_open creates the seq_file and stores it in private_data, so the namespace can be
	// attached only after it succeeds. The reference then belongs to the open file, and
	// proc_id_map_release gives it back.
	seq = (struct seq_file *)file->private_data;
	seq->private_ = ns;
	return 0;
err_put_ns:
	put_user_ns(ns);
err:
	return ret;
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = (struct user_namespace *)seq->private_;

	// The pointer had to be read out first, because seq_release frees the seq_file that holds it.
	put_user_ns(ns);
	return seq_release(inode, file);
}

static const struct seq_operations proc_uid_seq_operations = {
	.start = uid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = uid_m_show,
};

static const struct seq_operations proc_gid_seq_operations = {
	.start = gid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = gid_m_show,
};

static const struct seq_operations proc_projid_seq_operations = {
	.start = projid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = projid_m_show,
};

static int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

static int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

static int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

const struct file_operations proc_uid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_uid_map_write,
	.open = proc_uid_map_open,
	.release = proc_id_map_release,
};

const struct file_operations proc_gid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_gid_map_write,
	.open = proc_gid_map_open,
	.release = proc_id_map_release,
};

const struct file_operations proc_projid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_projid_map_write,
	.open = proc_projid_map_open,
	.release = proc_id_map_release,
};

static int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = NULL;
	struct task_struct *task;
	int ret = -ESRCH;

	task = get_proc_task(inode);
	if (task) {
		// Same steps as in proc_id_map_open: RCU covers the credentials until the namespace is
		// referenced. A vanished task is reported as -ESRCH here and as -EINVAL there.
		rcu_read_lock();
		ns = get_user_ns(__task_cred(task)->user_ns);
		rcu_read_unlock();
		put_task_struct(task);
	}
	if (!ns)
		goto err;
	// Changing the setgroups state needs the rights over the namespace; reading does not.
	if (file->f_mode & FM_WRITE) {
		ret = -EACCES;
		// The capability is asked for in the target namespace, not the caller's own. Failure goes
		// through err_put_ns, as the reference is already held.
		if (!ns_capable(ns, CAP_SYS_ADMIN))
			goto err_put_ns;
	}
	ret = single_open(file, &proc_setgroups_show, ns);
	if (ret)
		goto err_put_ns;
	return 0;
err_put_ns:
	put_user_ns(ns);
err:
	return ret;
}

static int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = (struct user_namespace *)seq->private_;
	// single_release frees the seq_file, so the namespace is fetched before it and released after
	// it.
	int ret = single_release(inode, file);

	put_user_ns(ns);
	return ret;
}

const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

// ---- path links ---------------------------------------------------------------------------------

int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		// The task lock keeps an exiting task from detaching fs between the test and its use.
		// get_fs_pwd takes references on the path, and they pass to the caller, which must drop
		// them.
		if (task->fs) {
			get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_root_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		// A task that has already given up its fs during exit still exists but yields -ENOENT, as
		// in proc_cwd_link.
		if (task->fs) {
			get_fs_root(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	struct mm_struct *mm;
	struct file *exe_file = NULL;

	if (!task)
		return -ENOENT;
	mm = get_task_mm(task);
	// The mm has its own reference now, so the task can be released early, before the wait for
	// mmap_sem. A kernel thread has no mm and ends in -ENOENT.
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	down_read(&mm->mmap_sem);
	if (mm->exe_file) {
		exe_file = mm->exe_file;
		// mmap_sem keeps exe_file from being replaced while it is picked up. The extra reference
		// keeps the file and its f_path valid once the lock and the mm are let go.
		get_file(exe_file);
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	// The path's references must be taken before fput, which may release the file and with it the
	// references that kept f_path alive.
	path_get(exe_path);
	fput(exe_file);
	return 0;
}

static const char *proc_pid_follow_link(struct dentry *dentry, void **cookie)
{
	struct inode *inode = dentry->d_inode;
	struct path *path;
	int error;

	// Checked before the link is resolved, so a refused caller gets -EACCES whether or not there
	// is a target.
	if (!proc_fd_access_allowed(inode))
		return (const char *)ERR_PTR(-EACCES);
	path = (struct path *)kmalloc(sizeof(*path), GFP_KERNEL);
	if (!path)
		return (const char *)ERR_PTR(-ENOMEM);
	// Calls the handler stored for this link, a function with the signature of proc_cwd_link. On
	// success it has filled path with references; on failure path holds none, so freeing the
	// memory is enough.
	error = PROC_I(inode)->op.proc_get_link(dentry, path);
	if (error) {
		kfree(path);
		return (const char *)ERR_PTR(error);
	}
	return nd_jump_link(path, cookie);
}

static int do_proc_readlink(struct path *path, char __user *buffer, int buflen)
{
	char *tmp = (char *)__get_free_page(GFP_KERNEL);
	char *pathname;
	int len;

	if (!tmp)
		return -ENOMEM;
	pathname = d_path(path, tmp, PAGE_SIZE);
	len = (int)PTR_ERR(pathname);
	if (IS_ERR(pathname))
		goto out;
	// d_path builds the string at the end of the page, with the terminator in its last byte, and
	// returns its start. For /bin in a 4096-byte page that is tmp + 4091, and 4096 - 1 - 4091
	// gives 4, the length without the terminator.
	len = (int)(tmp + PAGE_SIZE - 1 - pathname);
	// A path longer than the buffer is cut without an error, and no terminator is copied.
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, pathname, (size_t)len))
		len = -EFAULT;
out:
	free_page((unsigned long)tmp);
	return len;
}

static int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	struct path path;
	int error;

	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	// A local path is enough here, as it is used only for formatting; its references are dropped
	// whether or not the copy worked.
	path_put(&path);
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.follow_link = proc_pid_follow_link,
	.readlink = proc_pid_readlink,
	.put_link = nd_jump_put_link,
	.setattr = proc_setattr,
};

// ---- syscall, io, audit identity ----------------------------------------------------------------

int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
		     struct task_struct *task)
{
	unsigned long args[6], sp, pc;
	long nr;
	// Checks the right to trace the task and holds off credential changes by exec until
	// unlock_trace, so permission still applies while registers are read.
	int res = lock_trace(task);

	if (res)
		return res;
	// Nonzero means the task could not be observed at rest, so there are no values to show. A
	// negative nr means it is blocked outside a system call; the arguments are then meaningless,
	// and only the stack and program counters follow.
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		seq_puts(m, "running\n");
	else if (nr < 0)
		seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0],
			   args[1], args[2], args[3], args[4], args[5], sp, pc);
	unlock_trace(task);
	return 0;
}

// The credential guard keeps an exec from changing who may look while the counters are read.
static int do_io_accounting(struct task_struct *task, struct seq_file *m, bool whole)
{
	struct task_io_accounting acct = task->ioac;
	unsigned long flags;
	// The wait can be broken off by a fatal signal, so a reader stuck behind a long exec can still
	// be killed.
	int result = mutex_lock_killable(&task->signal->cred_guard_mutex);

	if (result)
		return result;
	if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
		result = -EACCES;
		goto out_unlock;
	}
	if (whole && lock_task_sighand(task, &flags)) {
		struct task_struct *t = task;

		// acct began as a copy of the task's own counters. The signal structure adds those of
		// exited threads, and the loop visits the other live threads but not task itself, so
		// nothing counts twice: 10 for task, 5 exited and 7 for one sibling make 22. Without the
		// sighand lock only the task's own counters are shown.
		task_io_accounting_add(&acct, &task->signal->ioac);
		while_each_thread(task, t)
			task_io_accounting_add(&acct, &t->ioac);
		unlock_task_sighand(task, &flags);
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		   "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar,
		   (unsigned long long)acct.syscr, (unsigned long long)acct.syscw,
		   (unsigned long long)acct.read_bytes, (unsigned long long)acct.write_bytes,
		   (unsigned long long)acct.cancelled_write_bytes);
out_unlock:
	mutex_unlock(&task->signal->cred_guard_mutex);
	return result;
}

int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			   struct task_struct *task)
{
	return do_io_accounting(task, m, false);
}

int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task)
{
	return do_io_accounting(task, m, true);
}

#define AUDIT_UID_UNSET 4294967295u

static ssize_t proc_loginuid_read(struct file *file, char __user *buf, size_t count,
				  loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char tmpbuf[21];
	size_t len;

	if (!task)
		return -ESRCH;
	// The number is the one seen from the user namespace of the file's opener. A user with no
	// mapping there prints as 4294967295, just like an unset login user. No newline is added.
	len = (size_t)scnprintf(tmpbuf, sizeof(tmpbuf), "%u",
				from_kuid(file->f_cred->user_ns, task->loginuid));
	put_task_struct(task);
	return proc_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

// Only a process itself may set its login user: the check is against the writer, not the
// opener, so a descriptor handed to another process is of no use to it.
static ssize_t proc_loginuid_write(struct file *file, const char __user *buf, size_t count,
				   loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	unsigned int loginuid;
	kuid_t kloginuid;
	char *page;
	int rv;

	// The pointer from pid_task is only compared with current, never followed, so RCU is enough
	// and no task reference is taken.
	rcu_read_lock();
	if (current != pid_task(proc_pid(inode), PIDTYPE_PID)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	// Leaves one byte of the page for the terminator written at page[count].
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	// A number must arrive in one write from the start; a later piece would otherwise be parsed as
	// a number of its own.
	if (*ppos != 0)
		return -EINVAL;
	page = (char *)__get_free_page(GFP_TEMPORARY);
	if (!page)
		return -ENOMEM;
	rv = -EFAULT;
	if (copy_from_user(page, buf, count))
		goto out_free_page;
	page[count] = '\0';
	rv = -EINVAL;
	if (sscanf(page, "%u", &loginuid) != 1)
		goto out_free_page;
	kloginuid = INVALID_UID;
	// The unset value is no user and skips the mapping, which would reject it; it reaches
	// audit_set_loginuid as INVALID_UID. A number that has no mapping in the opener's namespace
	// keeps the -EINVAL set above.
	if (loginuid != AUDIT_UID_UNSET) {
		kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
		if (!uid_valid(kloginuid))
			goto out_free_page;
	}
	rv = audit_set_loginuid(kloginuid);
	if (!rv)
		rv = (int)count;
out_free_page:
	free_page((unsigned long)page);
	return rv;
}

const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_loginuid_read,
	.write = proc_loginuid_write,
};

static ssize_t proc_sessionid_read(struct file *file, char __user *buf, size_t count,
				   loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char tmpbuf[21];
	size_t len;

	if (!task)
		return -ESRCH;
	// At most 10 digits for a 32-bit value, so the 21-byte buffer suffices. The number ends
	// without a newline, as in proc_loginuid_read.
	len = (size_t)scnprintf(tmpbuf, sizeof(tmpbuf), "%u", task->sessionid);
	put_task_struct(task);
	return proc_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_sessionid_read,
};
