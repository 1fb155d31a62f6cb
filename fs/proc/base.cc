// Per-process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made on demand from the
// static pid_entry tables, and the small per-process files and path links they hold.
//
// Every inode here holds a counted pid, never the task: the task is looked up (and pinned) for
// each operation, so a directory outlives its process harmlessly and answers -ENOENT/-ESRCH.
// Ownership is reset from the task at every revalidation. No spin lock is held across
// proc_fill_cache, since making a dentry and its inode may sleep.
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

// The root lists processes at 258 + tgid up to the process-ID limit.
#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)

// ---- inodes and dentries ------------------------------------------------------------------------

// Owner of a per-process object: the task's effective ids when its memory may be dumped by
// its user, root otherwise; directories of mode 0555 always show the task's ids.
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	const struct cred *cred;
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	bool show = mode == (S_IFDIR | S_IRUGO | S_IXUGO);

	task_lock(task);
	if (!show && task->mm)
		show = get_dumpable(task->mm) == SUID_DUMP_USER;
	if (show) {
		rcu_read_lock();
		cred = __task_cred(task);
		uid = cred->euid;
		gid = cred->egid;
		rcu_read_unlock();
	}
	task_unlock(task);
	*ruid = uid;
	*rgid = gid;
}

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	struct inode *inode = new_inode(sb);
	struct proc_inode *ei;

	if (!inode)
		return NULL;
	ei = PROC_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return NULL;
	}
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;
	struct task_struct *task;

	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = dentry->d_inode;
	task = get_proc_task(inode);
	if (!task)
		return 0;
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	put_task_struct(task);
	return 1;
}

static inline bool proc_inode_is_dead(struct inode *inode)
{
	return !proc_pid(inode)->tasks[PIDTYPE_PID].first;
}

// A dentry of a dead process is not worth keeping in the cache.
int pid_delete_dentry(const struct dentry *dentry)
{
	return proc_inode_is_dead(dentry->d_inode);
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error;

	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
	if (pid->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(pid->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ);
}

int pid_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct pid_namespace *pid = proc_ns_of(inode);
	struct task_struct *task;

	generic_fillattr(inode, stat);
	stat->uid = 0;
	stat->gid = 0;
	task = get_proc_task(inode);
	if (task) {
		if (!has_pid_permissions(pid, task, 2)) {
			put_task_struct(task);
			return -ENOENT;
		}
		kuid_t uid;
		kgid_t gid;

		task_dump_owner(task, inode->i_mode, &uid, &gid);
		stat->uid = __kuid_val(uid);
		stat->gid = __kgid_val(gid);
		put_task_struct(task);
	}
	return 0;
}

static int proc_pid_permission(struct inode *inode, int mask)
{
	struct pid_namespace *pid = proc_ns_of(inode);
	struct task_struct *task = get_proc_task(inode);
	bool allowed;

	if (!task)
		return -ESRCH;
	allowed = has_pid_permissions(pid, task, 1);
	put_task_struct(task);
	if (!allowed) {
		// hidepid=2: the process is not even there for this caller.
		if (pid->hide_pid == 2)
			return -ENOENT;
		return -EPERM;
	}
	return generic_permission(inode, mask);
}

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

static int lock_trace(struct task_struct *task)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);

	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	return 0;
}

static void unlock_trace(struct task_struct *task)
{
	mutex_unlock(&task->signal->cred_guard_mutex);
}

bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	bool allowed = false;

	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ);
		put_task_struct(task);
	}
	return allowed;
}

// The address space of the inode's task for an open file: pinned (mm_count), not kept in use.
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	struct mm_struct *mm;
	int err;

	if (!task)
		return (struct mm_struct *)ERR_PTR(-ESRCH);
	err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err) {
		put_task_struct(task);
		return (struct mm_struct *)ERR_PTR(err);
	}
	mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		atomic_inc(&mm->mm_count);
		mmput(mm);
	}
	return mm;
}

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);

	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

static int mem_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;

	if (mm)
		mmdrop(mm);
	return 0;
}

// ---- names and the cache ------------------------------------------------------------------------

unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = (const char *)qstr->name;
	unsigned int len = qstr->len;
	unsigned int n = 0;

	if (len > 1 && *name == '0')
		goto out;
	if (!len)
		goto out;
	while (len-- > 0) {
		unsigned int c = (unsigned char)*name++ - '0';

		if (c > 9)
			goto out;
		if (n >= (~0U - 9) / 10)
			goto out;
		n *= 10;
		n += c;
	}
	return n;
out:
	return ~0U;
}

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
		     proc_instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname;
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;

	qname.name = (const unsigned char *)name;
	qname.len = (u32)len;
	qname.hash = full_name_hash(qname.name, qname.len);
	child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			goto end_instantiate;
		if (instantiate(dir->d_inode, child, task, ptr)) {
			dput(child);
			goto end_instantiate;
		}
	}
	if (child->d_inode) {
		ino = child->d_inode->i_ino;
		type = child->d_inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return proc_emit(ctx, name, len, ino, type);
}

// Attach and check the task is still there: a process that died meanwhile gives -ENOENT.
static int pid_attach(struct dentry *dentry, struct inode *inode)
{
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_pident_instantiate(struct inode *dir, struct dentry *dentry,
				   struct task_struct *task, const void *ptr)
{
	const struct pid_entry *p = (const struct pid_entry *)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	struct proc_inode *ei;

	if (!inode)
		return -ENOENT;
	ei = PROC_I(inode);
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	return pid_attach(dentry, inode);
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
				  const struct pid_entry *ents, unsigned int nents)
{
	struct task_struct *task = get_proc_task(dir);
	const struct pid_entry *p, *last;
	int error = -ENOENT;

	if (!task)
		goto out_no_task;
	last = &ents[nents];
	for (p = ents; p < last; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len))
			break;
	}
	if (p < last)
		error = proc_pident_instantiate(dir, dentry, task, p);
	put_task_struct(task);
out_no_task:
	return (struct dentry *)ERR_PTR(error);
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	const struct pid_entry *p;

	if (!task)
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= nents + 2)
		goto out;
	for (p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, (int)p->len, proc_pident_instantiate, task,
				     p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

// ---- single-show files --------------------------------------------------------------------------

static int proc_single_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_ns_of(inode);
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	int ret;

	if (!task)
		return -ESRCH;
	ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

static const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

// Hands the [*ppos, ...) part of a small kernel buffer to the reader.
static ssize_t proc_read_from_buffer(char __user *to, size_t count, loff_t *ppos, const void *from,
				     size_t available)
{
	loff_t pos = *ppos;
	size_t n;

	if (pos < 0)
		return -EINVAL;
	if ((u64)pos >= available || !count)
		return 0;
	n = available - (size_t)pos;
	if (n > count)
		n = count;
	if (copy_to_user(to, (const char *)from + pos, n))
		return -EFAULT;
	*ppos = pos + (loff_t)n;
	return (ssize_t)n;
}

// ---- files of the tables ------------------------------------------------------------------------

static int proc_pid_cmdline(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	unsigned long len;
	char *buf;
	int n;

	if (!mm)
		return 0;
	if (!mm->arg_end) {
		mmput(mm);
		return 0;
	}
	len = mm->arg_end - mm->arg_start;
	if (len > PAGE_SIZE)
		len = PAGE_SIZE;
	buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf) {
		mmput(mm);
		return -ENOMEM;
	}
	n = access_process_vm(task, mm->arg_start, buf, (int)len, 0);
	// A program that rewrote its arguments past their end continues into the environment.
	if (n > 0 && buf[n - 1] != '\0' && (unsigned long)n < PAGE_SIZE) {
		len = strnlen(buf, (size_t)n);
		if (len < (unsigned long)n) {
			n = (int)len;
		} else {
			unsigned long more = mm->env_end - mm->env_start;

			if (more > PAGE_SIZE - len)
				more = PAGE_SIZE - len;
			int r = access_process_vm(task, mm->env_start, buf + len, (int)more, 0);
			if (r > 0)
				n = (int)(len + strnlen(buf + len, (size_t)r));
		}
	}
	mmput(mm);
	if (n > 0)
		seq_write(m, buf, (size_t)n);
	kfree(buf);
	return 0;
}

static int proc_pid_auxv(struct seq_file *m, struct pid_namespace *, struct pid *,
			 struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	unsigned int nwords = 0;

	if (!mm)
		return 0;
	if (mm != current->mm && !ptrace_may_access(task, PTRACE_MODE_READ)) {
		mmput(mm);
		return -EACCES;
	}
	// Pairs up to and including the first (0, 0).
	do {
		nwords += 2;
	} while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
	seq_write(m, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
	mmput(mm);
	return 0;
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *,
				struct task_struct *task)
{
	int err = lock_trace(task);

	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

struct limit_names {
	const char *name;
	const char *unit;
};

static const struct limit_names lnames[RLIM_NLIMITS] = {
	{ "Max cpu time", "seconds" },
	{ "Max file size", "bytes" },
	{ "Max data size", "bytes" },
	{ "Max stack size", "bytes" },
	{ "Max core file size", "bytes" },
	{ "Max resident set", "bytes" },
	{ "Max processes", "processes" },
	{ "Max open files", "files" },
	{ "Max locked memory", "bytes" },
	{ "Max address space", "bytes" },
	{ "Max file locks", "locks" },
	{ "Max pending signals", "signals" },
	{ "Max msgqueue size", "bytes" },
	{ "Max nice priority", NULL },
	{ "Max realtime priority", NULL },
	{ "Max realtime timeout", "us" },
};

static int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *,
			   struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;

	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		seq_printf(m, "%-25s ", lnames[i].name);
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

static int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *,
			  struct task_struct *task)
{
	unsigned long wchan = get_wchan(task);
	char symname[KSYM_NAME_LEN];

	if (lookup_symbol_name(wchan, symname) < 0) {
		if (ptrace_may_access(task, PTRACE_MODE_READ))
			seq_printf(m, "%lu", wchan);
		return 0;
	}
	seq_printf(m, "%s", symname);
	return 0;
}

#define MAX_STACK_TRACE_DEPTH 64

static int proc_pid_stack(struct seq_file *m, struct pid_namespace *, struct pid *,
			  struct task_struct *task)
{
	unsigned long *entries;
	struct stack_trace trace;
	int err;

	entries = (unsigned long *)kmalloc(MAX_STACK_TRACE_DEPTH * sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	trace.nr_entries = 0;
	trace.max_entries = MAX_STACK_TRACE_DEPTH;
	trace.entries = entries;
	trace.skip = 0;
	err = lock_trace(task);
	if (!err) {
		dump_trace(task, NULL, NULL, 0, &save_stack_ops, &trace);
		for (unsigned int i = 0; i < trace.nr_entries; i++)
			seq_printf(m, "[<%pK>] %pS\n", (void *)entries[i], (void *)entries[i]);
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

// badness × 1000 / (RAM + swap): the product needs 64 bits on a machine with gigabytes.
static int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *,
			  struct task_struct *task)
{
	unsigned long totalpages = totalram_pages + total_swap_pages;
	unsigned long points = 0;

	read_lock(&tasklist_lock);
	if (pid_alive(task) && totalpages)
		points = (unsigned long)div64_u64((u64)oom_badness(task, NULL, NULL, totalpages) *
							  1000,
						  totalpages);
	read_unlock(&tasklist_lock);
	seq_printf(m, "%lu\n", points);
	return 0;
}

// ---- oom_score_adj, oom_adj, comm, coredump_filter -----------------------------------------------

static ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];
	int oom_adj = -16;
	unsigned long flags;
	size_t len;

	if (!task)
		return -ESRCH;
	if (lock_task_sighand(task, &flags)) {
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
	if (*count > PROC_NUMBUF - 1)
		*count = PROC_NUMBUF - 1;
	if (copy_from_user(buffer, buf, *count))
		return -EFAULT;
	return 0;
}

static int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	static bool warned;
	struct task_struct *task = get_proc_task(file_inode(file));
	unsigned long flags;
	int err = 0;

	if (!task)
		return -ESRCH;
	task_lock(task);
	if (!task->mm) {
		err = -EINVAL;
		goto err_task_lock;
	}
	if (!lock_task_sighand(task, &flags)) {
		err = -ESRCH;
		goto err_task_lock;
	}
	if (legacy) {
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
		if ((short)oom_adj < task->signal->oom_score_adj_min &&
		    !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_sighand;
		}
	}
	task->signal->oom_score_adj = oom_adj;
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
	if (oom_score_adj < -1000 || oom_score_adj > 1000)
		return -EINVAL;
	err = __set_oom_adj(file, oom_score_adj, false);
	return err ? err : (ssize_t)count;
}

static const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

static const struct file_operations proc_oom_score_adj_operations = {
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
	if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
		return -EFAULT;
	p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	if (same_thread_group(current, p))
		set_task_comm(p, buffer);
	else
		count = (size_t)-EINVAL;
	put_task_struct(p);
	return (ssize_t)count;
}

static int comm_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, comm_show, inode);
}

static const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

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
		for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			if (val & (1UL << i))
				set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
			else
				clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return end - buffer;
}

static const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = coredump_filter_read,
	.write = coredump_filter_write,
};

// ---- mem and environ ----------------------------------------------------------------------------

static int mem_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_ATTACH);
}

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
	if (!atomic_inc_not_zero(&mm->mm_users))
		goto free;
	while (count > 0) {
		int this_len = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;

		if (write && copy_from_user(page, buf, (size_t)this_len)) {
			copied = -EFAULT;
			break;
		}
		this_len = __access_remote_vm(NULL, mm, addr, page, this_len, write);
		if (!this_len) {
			if (!copied)
				copied = -EIO;
			break;
		}
		if (!write && copy_to_user(buf, page, (size_t)this_len)) {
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

static const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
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
	down_read(&mm->mmap_sem);
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);
	while (count > 0) {
		size_t this_len, max_len;
		int retval;

		if (src >= env_end - env_start)
			break;
		this_len = env_end - (env_start + src);
		max_len = count < PAGE_SIZE ? count : PAGE_SIZE;
		if (this_len > max_len)
			this_len = max_len;
		retval = __access_remote_vm(NULL, mm, env_start + src, page, (int)this_len, 0);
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

static const struct file_operations proc_environ_operations = {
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
	return single_open(filp, sched_show, inode);
}

static const struct file_operations proc_pid_sched_operations = {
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
	err = proc_sched_autogroup_set_nice(p, nice);
	put_task_struct(p);
	return err ? err : (ssize_t)count;
}

static int sched_autogroup_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_autogroup_show, inode);
}

static const struct file_operations proc_pid_sched_autogroup_operations = {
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
	struct sighand_struct *sighand;
	struct pid_namespace *ns;
	unsigned long flags;
};

static void *timers_start(struct seq_file *m, loff_t *pos)
{
	struct timers_private *tp = (struct timers_private *)m->private_;

	tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
	if (!tp->task)
		return ERR_PTR(-ESRCH);
	tp->sighand = lock_task_sighand(tp->task, &tp->flags);
	if (!tp->sighand)
		return ERR_PTR(-ESRCH);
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
	int kind = notify & ~SIGEV_THREAD_ID;

	seq_printf(m, "ID: %d\n", timer->it_id);
	seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo,
		   timer->sigq->info.si_value.sival_ptr);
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

	tp = (struct timers_private *)__seq_open_private(file, &proc_timers_seq_ops,
							 sizeof(struct timers_private));
	if (!tp)
		return -ENOMEM;
	tp->pid = proc_pid(inode);
	tp->ns = proc_ns_of(inode);
	return 0;
}

static const struct file_operations proc_timers_operations = {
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

static const struct file_operations proc_uid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_uid_map_write,
	.open = proc_uid_map_open,
	.release = proc_id_map_release,
};

static const struct file_operations proc_gid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_gid_map_write,
	.open = proc_gid_map_open,
	.release = proc_id_map_release,
};

static const struct file_operations proc_projid_map_operations = {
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
	int ret = single_release(inode, file);

	put_user_ns(ns);
	return ret;
}

static const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

// ---- path links ---------------------------------------------------------------------------------

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_root(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	struct mm_struct *mm;
	struct file *exe_file = NULL;

	if (!task)
		return -ENOENT;
	mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	down_read(&mm->mmap_sem);
	if (mm->exe_file) {
		exe_file = mm->exe_file;
		get_file(exe_file);
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	path_get(exe_path);
	fput(exe_file);
	return 0;
}

static const char *proc_pid_follow_link(struct dentry *dentry, void **cookie)
{
	struct inode *inode = dentry->d_inode;
	struct path *path;
	int error;

	if (!proc_fd_access_allowed(inode))
		return (const char *)ERR_PTR(-EACCES);
	path = (struct path *)kmalloc(sizeof(*path), GFP_KERNEL);
	if (!path)
		return (const char *)ERR_PTR(-ENOMEM);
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
	len = (int)(tmp + PAGE_SIZE - 1 - pathname);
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
	path_put(&path);
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.follow_link = proc_pid_follow_link,
	.readlink = proc_pid_readlink,
	.put_link = nd_jump_put_link,
	.setattr = proc_setattr,
};

// ---- the tables ---------------------------------------------------------------------------------

#define NOD(NAME, MODE, IOP, FOP, OP)                                                    \
	{                                                                                \
		.name = (NAME), .len = sizeof(NAME) - 1, .mode = MODE, .iop = IOP, .fop = FOP, \
		.op = OP                                                                 \
	}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link)                                                              \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, NULL,          \
	    { .proc_get_link = get_link })
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), NULL, &fops, {})
#define ONE(NAME, MODE, show)                                                            \
	NOD(NAME, (S_IFREG | (MODE)), NULL, &proc_single_file_operations,                \
	    { .proc_show = show })

// ---- syscall, io, audit identity ----------------------------------------------------------------

static int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task)
{
	unsigned long args[6], sp, pc;
	long nr;
	int res = lock_trace(task);

	if (res)
		return res;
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
	int result = mutex_lock_killable(&task->signal->cred_guard_mutex);

	if (result)
		return result;
	if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
		result = -EACCES;
		goto out_unlock;
	}
	if (whole && lock_task_sighand(task, &flags)) {
		struct task_struct *t = task;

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

static int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
				  struct task_struct *task)
{
	return do_io_accounting(task, m, false);
}

static int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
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

	rcu_read_lock();
	if (current != pid_task(proc_pid(inode), PIDTYPE_PID)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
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

static const struct file_operations proc_loginuid_operations = {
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
	len = (size_t)scnprintf(tmpbuf, sizeof(tmpbuf), "%u", task->sessionid);
	put_task_struct(task);
	return proc_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

static const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_sessionid_read,
};

// ---- security attributes ------------------------------------------------------------------------

static ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count,
				  loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task = get_proc_task(inode);
	char *p = NULL;
	ssize_t length;

	if (!task)
		return -ESRCH;
	length = security_getprocattr(task, (char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = proc_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return length;
}

static ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count,
				   loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task = get_proc_task(inode);
	char *page;
	ssize_t length;

	length = -ESRCH;
	if (!task)
		goto out_no_task;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	length = -EINVAL;
	if (*ppos != 0)
		goto out;
	length = -ENOMEM;
	page = (char *)__get_free_page(GFP_TEMPORARY);
	if (!page)
		goto out;
	length = -EFAULT;
	if (copy_from_user(page, buf, count))
		goto out_free;
	length = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
	if (length < 0)
		goto out_free;
	length = security_setprocattr(task, (char *)file->f_path.dentry->d_name.name,
				      (void *)page, count);
	mutex_unlock(&task->signal->cred_guard_mutex);
out_free:
	free_page((unsigned long)page);
out:
	put_task_struct(task);
out_no_task:
	return length;
}

static const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
};

#define ATTR(NAME, MODE) NOD(NAME, (S_IFREG | (MODE)), NULL, &proc_pid_attr_operations, {})

static const struct pid_entry attr_dir_stuff[] = {
	ATTR("current", S_IRUGO | S_IWUGO),
	ATTR("prev", S_IRUGO),
	ATTR("exec", S_IRUGO | S_IWUGO),
	ATTR("fscreate", S_IRUGO | S_IWUGO),
	ATTR("keycreate", S_IRUGO | S_IWUGO),
	ATTR("sockcreate", S_IRUGO | S_IWUGO),
};

static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
					   unsigned int)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_attr_dir_readdir,
};

static const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

extern "C" {
static int proc_task_readdir(struct file *file, struct dir_context *ctx);
static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int);
static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
}

static const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_task_readdir,
};

static const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

static const struct pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations,
	    proc_map_files_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	ONE("auxv", S_IRUSR, proc_pid_auxv),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	ONE("cmdline", S_IRUGO, proc_pid_cmdline),
	ONE("stat", S_IRUGO, proc_tgid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("mountstats", S_IRUSR, proc_mountstats_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	REG("timers", S_IRUGO, proc_timers_operations),
};

static const struct pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	ONE("auxv", S_IRUSR, proc_pid_auxv),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	ONE("cmdline", S_IRUGO, proc_pid_cmdline),
	ONE("stat", S_IRUGO, proc_tid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_tid_maps_operations),
	REG("children", S_IRUGO, proc_tid_children_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_tid_smaps_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	ONE("io", S_IRUSR, proc_tid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
};

static unsigned int pid_entry_nlink(const struct pid_entry *entries, unsigned int n)
{
	unsigned int count = 2;

	for (unsigned int i = 0; i < n; i++)
		if (S_ISDIR(entries[i].mode))
			count++;
	return count;
}

// ---- thread-group and thread directories --------------------------------------------------------

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry,
					    unsigned int)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry,
					   unsigned int)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_tid_base_readdir,
};

static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry,
				struct task_struct *task, const void *)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, pid_entry_nlink(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));
	return pid_attach(dentry, inode);
}

static int proc_task_instantiate(struct inode *dir, struct dentry *dentry,
				 struct task_struct *task, const void *)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, pid_entry_nlink(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));
	return pid_attach(dentry, inode);
}

// Whether a dentry with a number for its name may ever have been made under a proc root: every
// such dentry comes from a root lookup, which passes through proc_pid_lookup first (a name that
// is no process may still reach a registered entry after it), or from the root's readdir.
// Until then proc_flush_task has nothing to find and makes no lookups. Set before the dentry is
// made and never cleared, so a flush that reads it clear ran before any such dentry existed.
static bool proc_pid_dentries_made;

static inline void proc_pid_dentry_coming(void)
{
	if (!READ_ONCE(proc_pid_dentries_made))
		WRITE_ONCE(proc_pid_dentries_made, true);
}

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct pid_namespace *ns = proc_ns_of(dir);
	struct task_struct *task;
	unsigned int tgid;
	int result = -ENOENT;

	proc_pid_dentry_coming();
	tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		goto out;
	rcu_read_lock();
	task = find_task_by_pid_ns((pid_t)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		goto out;
	result = proc_pid_instantiate(dir, dentry, task, NULL);
	put_task_struct(task);
out:
	return (struct dentry *)ERR_PTR(result);
}

// The thread-group leader with the smallest tgid at or above tgid, pinned; NULL when none.
static struct task_struct *next_tgid(struct pid_namespace *ns, unsigned int *tgid)
{
	struct task_struct *task = NULL;
	struct pid *pid;

	rcu_read_lock();
	for (;;) {
		pid = find_ge_pid((int)*tgid, ns);
		if (!pid)
			break;
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_PID);
		if (task && thread_group_leader(task)) {
			get_task_struct(task);
			break;
		}
		task = NULL;
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct pid_namespace *ns = proc_ns_of(file_inode(file));
	struct task_struct *task;
	unsigned int tgid;

	if (ctx->pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	// Positions 256 and 257 (self, thread-self) belong to the root itself.
	if (ctx->pos < TGID_OFFSET)
		ctx->pos = TGID_OFFSET;
	tgid = (unsigned int)(ctx->pos - TGID_OFFSET);
	proc_pid_dentry_coming();
	while ((task = next_tgid(ns, &tgid)) != NULL) {
		char name[PROC_NUMBUF];
		int len;

		if (!has_pid_permissions(ns, task, 2)) {
			put_task_struct(task);
			tgid++;
			continue;
		}
		len = snprintf(name, sizeof(name), "%u", tgid);
		ctx->pos = tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, NULL)) {
			put_task_struct(task);
			return 0;
		}
		put_task_struct(task);
		tgid++;
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *leader = get_proc_task(dir);
	struct pid_namespace *ns = proc_ns_of(dir);
	struct task_struct *task;
	unsigned int tid;
	int result = -ENOENT;

	if (!leader)
		goto out_no_task;
	tid = name_to_int(&dentry->d_name);
	if (tid == ~0U)
		goto out;
	rcu_read_lock();
	task = find_task_by_pid_ns((pid_t)tid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		goto out;
	if (same_thread_group(leader, task))
		result = proc_task_instantiate(dir, dentry, task, NULL);
	put_task_struct(task);
out:
	put_task_struct(leader);
out_no_task:
	return (struct dentry *)ERR_PTR(result);
}

// The thread at listing position f_pos of the group, pinned; the tid the last pass stopped at
// is tried first, so a changing group does not shift the listing under the reader.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos,
				     struct pid_namespace *ns)
{
	struct task_struct *pos, *task;
	unsigned long nr = (unsigned long)f_pos;

	if (nr != f_pos)
		return NULL;
	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto fail;
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	if (nr >= (unsigned long)get_nr_threads(task))
		goto fail;
	pos = task = task->group_leader;
	do {
		if (!nr--)
			goto found;
	} while ((pos = next_thread(pos)) != task);
fail:
	pos = NULL;
	goto out;
found:
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = NULL;

	rcu_read_lock();
	if (pid_alive(start)) {
		pos = next_thread(start);
		if (thread_group_leader(pos))
			pos = NULL;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct pid_namespace *ns = proc_ns_of(inode);
	struct task_struct *task;
	int tid;

	if (proc_inode_is_dead(inode))
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		return 0;
	tid = (int)file->f_version;
	file->f_version = 0;
	for (task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		int len;

		tid = proc_task_pid_nr_ns(task, ns);
		len = snprintf(name, sizeof(name), "%d", tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, NULL)) {
			file->f_version = (u64)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct task_struct *p = get_proc_task(inode);

	generic_fillattr(inode, stat);
	if (p) {
		stat->nlink += (unsigned int)get_nr_threads(p);
		put_task_struct(p);
	}
	return 0;
}

// ---- exit ---------------------------------------------------------------------------------------

// A process number as its directory's name, without the formatter's generality: every exit
// looks up one or two of these. Numbers are positive. The length is counted first, so that the
// digits go straight to their places, last one first.
static u32 proc_pid_name(char *buf, pid_t nr)
{
	unsigned int v = (unsigned int)nr;
	u32 len = 1;

	for (unsigned int bound = 10; len < 10 && v >= bound; bound *= 10)
		len++;
	buf[len] = 0;
	for (u32 i = len; i-- > 0; v /= 10)
		buf[i] = (char)('0' + v % 10);
	return len;
}

static void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	struct dentry *dentry, *leader, *dir;
	char buf[PROC_NUMBUF];
	struct qstr name;

	name.name = (const unsigned char *)buf;
	name.len = proc_pid_name(buf, pid);
	dentry = d_hash_and_lookup(mnt->mnt_root, &name);
	if (dentry) {
		d_invalidate(dentry);
		dput(dentry);
	}
	if (pid == tgid)
		return;
	name.name = (const unsigned char *)buf;
	name.len = proc_pid_name(buf, tgid);
	leader = d_hash_and_lookup(mnt->mnt_root, &name);
	if (!leader)
		return;
	name.name = (const unsigned char *)"task";
	name.len = 4;
	dir = d_hash_and_lookup(leader, &name);
	if (!dir)
		goto out_put_leader;
	name.name = (const unsigned char *)buf;
	name.len = proc_pid_name(buf, pid);
	dentry = d_hash_and_lookup(dir, &name);
	if (dentry) {
		d_invalidate(dentry);
		dput(dentry);
	}
	dput(dir);
out_put_leader:
	dput(leader);
}

static noinline void proc_flush_task_dentries(struct task_struct *task, struct pid *pid)
{
	struct pid *tgid = task_tgid(task);

	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];

		if (!upid->ns->proc_mnt)
			continue;
		proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, pid_nr_ns(tgid, upid->ns));
	}
}

// Out of line, the lookups' names on its stack: the usual exit, with nothing to flush, makes no
// frame for them.
void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task->pids[PIDTYPE_PID].pid;

	if (pid && READ_ONCE(proc_pid_dentries_made))
		proc_flush_task_dentries(task, pid);
}
