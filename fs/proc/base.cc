// Per-process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made on demand from the
// static pid_entry tables, and the small per-process files they hold. The larger files and the
// path links the tables name are in pid_files.cc.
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
#include <norvo/cgroup.h>
#include <norvo/cpuset.h>

// The root lists processes at 258 + tgid up to the process-ID limit.
#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)

// ---- inodes and dentries ------------------------------------------------------------------------

// Owner of a per-process object: the task's effective ids when its memory may be dumped by
// its user, root otherwise; directories of mode 0555 always show the task's ids.
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	// With mode 0 and a process whose memory is not dumpable by its user, both ids stay at global
	// root. With a 0555 directory they become the effective ids whatever the dumpable state, so
	// listings show who runs the process.
	const struct cred *cred;
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	bool show = mode == (S_IFDIR | S_IRUGO | S_IXUGO);

	// The task lock keeps task->mm from being detached while its dumpable state is read. A task
	// without an mm, such as a kernel thread, gets root unless the mode already decided the
	// matter.
	task_lock(task);
	if (!show && task->mm)
		show = get_dumpable(task->mm) == SUID_DUMP_USER;
	if (show) {
		// Credentials are replaced by RCU publication, so both ids are copied from one cred inside
		// the read section. Reading them through two separate lookups could mix an old uid with a
		// new gid.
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

// Builds the common part of a per-process inode; the caller then fills in the mode, the operations
// and the link count. The inode takes its own reference on the pid. NULL covers both an allocation
// failure and a task that has already lost its pid, and callers report either one as -ENOENT.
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
	// Mode 0 is a placeholder because the caller has not set i_mode yet, so this owner is
	// provisional. pid_attach ends in pid_revalidate, which works it out again with the real mode;
	// without that step a 0555 directory of a non-dumpable process would stay owned by root.
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

// Follows the d_revalidate convention: 1 keeps the dentry, 0 declares it stale, and a negative
// value is an error. Besides checking that the task exists it refreshes the owner, so an id change
// in a running process shows up at the next path walk.
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;
	struct task_struct *task;

	// -ECHILD makes the path walk retry in reference-counted mode, because this work is not done
	// under the RCU walk.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = dentry->d_inode;
	task = get_proc_task(inode);
	if (!task)
		return 0;
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	// Set-id bits are dropped on each pass, so they do not remain on an inode whose owner has just
	// been recomputed.
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	put_task_struct(task);
	return 1;
}

// A pid outlives its task while someone holds a reference. An empty PIDTYPE_PID list means that no
// task uses the number as its own id any more. No lock is taken, so the answer is a snapshot.
static inline bool proc_inode_is_dead(struct inode *inode)
{
	return !proc_pid(inode)->tasks[PIDTYPE_PID].first;
}

// A dentry of a dead process is not worth keeping in the cache.
int pid_delete_dentry(const struct dentry *dentry)
{
	// The dcache asks this when the last reference goes away; nonzero discards the dentry at once
	// instead of leaving it on the unused list.
	return proc_inode_is_dead(dentry->d_inode);
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

// Mode changes are refused outright, because the modes come from the tables and form part of the
// access rules. Owner and time changes go through the ordinary checks, but an owner set here lasts
// just until pid_revalidate next recomputes it.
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

// Passes when the mount's hide_pid is below the threshold the caller names, when the caller is in
// the exempt group, or when it could ptrace-read the task. Entering a directory uses threshold 1,
// while stat and the root listing use 2. With hide_pid 1, a foreign process is therefore listed
// and can be stat'ed but not entered; with 2, all three fail.
bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
	if (pid->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(pid->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ);
}

// Computes the owner afresh rather than trusting the ids cached in the inode. If the task is gone
// the call still succeeds and reports root as the owner; if the task is hidden it answers -ENOENT,
// as though the directory did not exist.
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

// Applies the hide_pid rule before the ordinary mode bits, so a 0555 directory can still be closed
// to other users.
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

// Returns 0 with cred_guard_mutex held, and the caller must then call unlock_trace; on an error
// nothing is held. An exec takes the same mutex, so the permission checked here still applies to
// the program being read until the unlock. The wait can be broken by a fatal signal.
int lock_trace(struct task_struct *task)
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

void unlock_trace(struct task_struct *task)
{
	mutex_unlock(&task->signal->cred_guard_mutex);
}

// A task that has already gone counts as a refusal, so callers need no separate check for it.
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
	// Held across both the mm lookup and the access check. Otherwise an exec in between could pair
	// the permission for the old program with the address space of the new one.
	err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err) {
		put_task_struct(task);
		return (struct mm_struct *)ERR_PTR(err);
	}
	mm = get_task_mm(task);
	// A caller may open its own address space without the ptrace check; this also covers threads
	// that share the mm.
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		// The mm_count reference is taken before mmput gives up the mm_users one, so the structure
		// cannot be freed in between. Holding mm_count alone lets the mappings be torn down at
		// exit while a file is still open, so users of the file must take mm_users again before
		// touching the memory.
		atomic_inc(&mm->mm_count);
		mmput(mm);
	}
	return mm;
}

// A task with no address space yields NULL rather than an error: the open succeeds with
// private_data NULL, and the file's operations have to allow for that.
int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);

	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

// Drops the mm_count reference that proc_mem_open left in private_data.
int mem_release(struct inode *, struct file *file)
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

	// Each number has just one accepted spelling: "0" is valid but "007" is not, so a process
	// cannot appear in the cache under several names.
	if (len > 1 && *name == '0')
		goto out;
	if (!len)
		goto out;
	while (len-- > 0) {
		// The subtraction is unsigned, so a character below '0' wraps to a large value and the
		// single test against 9 rejects it along with letters.
		unsigned int c = (unsigned char)*name++ - '0';

		if (c > 9)
			goto out;
		// The bound is 4294967286 / 10 = 429496728. A value below it gives at most 4294967270 + 9
		// after the next digit, so n cannot overflow and no valid name can produce ~0U, which is
		// reserved to mean "not a number".
		if (n >= (~0U - 9) / 10)
			goto out;
		n *= 10;
		n += c;
	}
	return n;
out:
	return ~0U;
}

// Emits one directory entry, first finding or creating its dentry so that the listing shows the
// same inode number a later stat will see. If creation fails, the name is still emitted with inode
// 1 and an unknown type. The return value is false only when the reader's buffer refused the
// entry, and callers use it to stop without advancing their position.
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
		// The file-type bits of the mode, shifted down by 12, are the DT_ values: S_IFDIR is
		// 0040000 octal, which gives 4, DT_DIR.
		type = child->d_inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return proc_emit(ctx, name, len, ino, type);
}

// Attach and check the task is still there: a process that died meanwhile gives -ENOENT.
static int pid_attach(struct dentry *dentry, struct inode *inode)
{
	// The operations go on before d_add makes the dentry visible, so no other walker can find it
	// without its revalidation. The revalidation that follows catches a task that died before the
	// dentry could be found by an exit-time flush.
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

// Turns one table row into an inode. The row pointer arrives as ptr, which lets proc_fill_cache
// and proc_pident_lookup share this function. Null operation pointers in a row leave the defaults
// of proc_pid_make_inode in place.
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

// A linear search by length and then by bytes. A result of 0 becomes ERR_PTR(0), which is NULL and
// tells the VFS that the dentry it passed in was used.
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
	// Positions 0 and 1 are the dots, so table row i sits at position i + 2. With 6 rows, position
	// 8 is the end, and resuming at position 5 starts with row 3.
	if (ctx->pos >= nents + 2)
		goto out;
	for (p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, (int)p->len, proc_pident_instantiate, task,
				     p))
			break;
		// Advanced only after the entry was accepted, so a row that did not fit is offered again
		// on the next call.
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

// ---- single-show files --------------------------------------------------------------------------

static int proc_single_show(struct seq_file *m, void *)
{
	// The seq_file carries the inode, not a task, so a file opened while the process lived answers
	// -ESRCH once it has gone. The task stays pinned for the whole of the show callback.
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
ssize_t proc_read_from_buffer(char __user *to, size_t count, loff_t *ppos, const void *from,
			      size_t available)
{
	loff_t pos = *ppos;
	size_t n;

	if (pos < 0)
		return -EINVAL;
	// At or past the end reads as end of file. For example, with 14 bytes available and a position
	// of 10, a request for 100 returns 4 and the following read returns 0.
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
	// A zero arg_end means the argument area has not been recorded, as in the middle of an exec,
	// so the file reads as empty.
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
	// May return fewer bytes than asked for, or none if the pages cannot be read; everything below
	// goes by n instead of the requested length.
	n = access_process_vm(task, mm->arg_start, buf, (int)len, 0);
	// A program that rewrote its arguments past their end continues into the environment.
	if (n > 0 && buf[n - 1] != '\0' && (unsigned long)n < PAGE_SIZE) {
		// A NUL inside the block means the rewritten title ends there. Otherwise the title runs on
		// into the environment. With a 10-byte argument area overwritten by a 14-character title,
		// no NUL is found in the first 10 bytes, the environment is read at buf + 10, strnlen
		// gives 4, and n becomes 14.
		len = strnlen(buf, (size_t)n);
		if (len < (unsigned long)n) {
			n = (int)len;
		} else {
			unsigned long more = mm->env_end - mm->env_start;

			// Both parts share the one-page buffer, so the environment part is limited to the
			// space that the arguments left.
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
	// This check comes on top of the file's 0400 mode, because the vector reveals where the
	// program was loaded. The process's own threads skip it.
	if (mm != current->mm && !ptrace_may_access(task, PTRACE_MODE_READ)) {
		mmput(mm);
		return -EACCES;
	}
	// Pairs up to and including the first (0, 0).
	do {
		// Counting starts with a whole pair, so the terminator is included. With one real pair
		// before the terminator, nwords is 2, the word at index 0 is nonzero, nwords becomes 4,
		// the word at index 2 is zero, and four words are written. AT_VECTOR_SIZE stops the loop
		// if no terminator is found.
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

// Indexed by RLIMIT_ number, so the order must follow those constants. A NULL unit leaves the last
// column blank.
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

	// Fails once the task has released its signal handling during exit; the file is then empty
	// instead of an error.
	if (!lock_task_sighand(task, &flags))
		return 0;
	// Copied under the lock so that each soft limit matches its hard limit; the formatting then
	// runs on the copy with interrupts enabled again.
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

	// An address with no symbol, which includes 0 for a task that is not blocked, falls back to
	// the raw number. The number is shown just to callers who may ptrace-read the task; others get
	// an empty file.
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

	// On the heap because 64 words would take a large share of a kernel stack, and allocated
	// before lock_trace so that the mutex is not held while the allocation sleeps.
	entries = (unsigned long *)kmalloc(MAX_STACK_TRACE_DEPTH * sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	trace.nr_entries = 0;
	// The save callbacks stop storing at this depth, so a deeper stack is cut off rather than
	// overrunning entries.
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

	// The list lock keeps the task from being unhashed between pid_alive and the badness
	// calculation. Testing totalpages also guards the division. With 1048576 pages in all and a
	// badness of 262144, the score is 250.
	read_lock(&tasklist_lock);
	if (pid_alive(task) && totalpages)
		points = (unsigned long)div64_u64((u64)oom_badness(task, NULL, NULL, totalpages) *
							  1000,
						  totalpages);
	read_unlock(&tasklist_lock);
	seq_printf(m, "%lu\n", points);
	return 0;
}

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
// These macros take the address of the operations themselves, so a row names the object without an
// ampersand. NOD uses sizeof(NAME) - 1 for the length, which is right for string literals but
// would be wrong for a char pointer.
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), NULL, &fops, {})
#define ONE(NAME, MODE, show)                                                            \
	NOD(NAME, (S_IFREG | (MODE)), NULL, &proc_single_file_operations,                \
	    { .proc_show = show })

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
	// The security hook allocates the string and ownership passes to this function. When the hook
	// set nothing, p is still NULL, which kfree accepts.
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
	// A longer write is cut to one page, and the hook's return value tells the writer how much was
	// taken.
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	length = -EINVAL;
	// An attribute must arrive in a single write from position 0; continuing at a later offset is
	// refused because pieces are not joined.
	if (*ppos != 0)
		goto out;
	length = -ENOMEM;
	page = (char *)__get_free_page(GFP_TEMPORARY);
	if (!page)
		goto out;
	length = -EFAULT;
	if (copy_from_user(page, buf, count))
		goto out_free;
	// The user copy is finished by now, so a page fault on the caller's buffer does not happen
	// with the mutex held. The mutex keeps the change from running in the middle of an exec, which
	// also works on credentials.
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
// Declared ahead because the task directory's operations are needed by the "task" row below, while
// the functions themselves depend on the thread table that comes later.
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

// Rows for a whole process. Their order is the listing order, and readdir positions index into it.
// "stat", "maps", "smaps" and "io" use different handlers here and in tid_base_stuff, so a change
// to one of them usually concerns both tables.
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
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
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

// Rows for one thread. There is no "task" directory, which keeps the tree from nesting, and
// "children" appears in this table alone. Process-wide entries such as "autogroup",
// "coredump_filter" and "timers" are left out.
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
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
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

// Starts from 2, for the directory's own "." and its name in the parent, and adds one ".." link
// per subdirectory. The seven DIR rows of tgid_base_stuff give 9 and the five of tid_base_stuff
// give 7.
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
	// This exact mode is the one task_dump_owner tests for, so the directory shows the task's
	// effective ids even when the process is not dumpable. Adding or removing a bit would change
	// the owner as well.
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
	// Read before writing, so that after the first time the shared cache line is not dirtied by
	// every lookup.
	if (!READ_ONCE(proc_pid_dentries_made))
		WRITE_ONCE(proc_pid_dentries_made, true);
}

// Looks the number up in the namespace of this proc mount, not the caller's. It does not require a
// group leader, so the id of any thread resolves here although proc_pid_readdir lists leaders
// only.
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
	// The reference must be taken before the RCU section ends; afterwards the task could be freed
	// at any moment. Creating the inode may sleep, so it waits until the section is over.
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
		// Skips unused numbers in one step. If process 100 has threads 100 and 101 and the next
		// process is 200, a call with 101 finds 101, sees it is no leader, moves on to 102, and
		// returns 200 with *tgid updated to match.
		pid = find_ge_pid((int)*tgid, ns);
		if (!pid)
			break;
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_PID);
		// A pid may have no task of its own while it still serves as a process-group or session
		// id, so the NULL test is needed before the leader test.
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
		// Saved before the entry is emitted, so a full buffer resumes at this same process: tgid 1
		// is position 259. Because the position encodes the number rather than a count, processes
		// that come and go do not make the others repeat or vanish from the listing.
		ctx->pos = tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, NULL)) {
			put_task_struct(task);
			return 0;
		}
		put_task_struct(task);
		tgid++;
	}
	// Past the last possible process, so the next call returns at once without searching.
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
	// The number exists in the namespace but may belong to another process; without this test,
	// each task directory would resolve every thread on the system.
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

	// Where unsigned long is narrower than loff_t, a huge position would be truncated to a small
	// one and restart the listing; it is treated as past the end instead.
	if (nr != f_pos)
		return NULL;
	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto fail;
	// The remembered tid is ignored at position 0, so a rewound directory starts again from the
	// leader. If that thread has exited or its number now belongs to another group, the search
	// falls back to counting.
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	if (nr >= (unsigned long)get_nr_threads(task))
		goto fail;
	pos = task = task->group_leader;
	do {
		// Position 0 is the leader itself, and position 2 is reached after two steps. The thread
		// list is circular, so coming back to the leader means the group shrank below nr, and
		// control falls into the failure path.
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

// Consumes the caller's reference on start and returns the next thread with one of its own, so the
// loop in proc_task_readdir holds one task at a time. A start that is no longer alive has left the
// thread list, so its link is not followed and the pass ends there.
static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = NULL;

	rcu_read_lock();
	if (pid_alive(start)) {
		pos = next_thread(start);
		// The list is circular and begins at the leader, so meeting the leader again marks the
		// end.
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
	// f_version carries the tid of the entry that did not fit last time. It is cleared as it is
	// read, so a stale hint is not used after a pass that finishes.
	tid = (int)file->f_version;
	file->f_version = 0;
	for (task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		int len;

		tid = proc_task_pid_nr_ns(task, ns);
		len = snprintf(name, sizeof(name), "%d", tid);
		// On a full buffer the break skips ctx->pos++, so position and saved tid both refer to the
		// entry still to be delivered. It also skips next_tid, which is why the reference is
		// dropped here by hand.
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
		// Each thread is a subdirectory, and their number changes without the inode being updated,
		// so they are added at stat time to the 2 set at creation: a process with 4 threads
		// reports 6.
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

	// For 4096 the bounds 10, 100 and 1000 are passed and 10000 is not, so len is 4, and the
	// digits 6, 9, 0, 4 are stored from the right. The len < 10 test ends the loop before a
	// wrapped bound, after 1000000000, could be compared.
	for (unsigned int bound = 10; len < 10 && v >= bound; bound *= 10)
		len++;
	buf[len] = 0;
	for (u32 i = len; i-- > 0; v /= 10)
		buf[i] = (char)('0' + v % 10);
	return len;
}

// Drops the cached directories of one exiting task from one proc mount: the one named after it in
// the root and, for a thread that is not the leader, the one under its leader's "task". The
// searches look in the dcache alone, so nothing is created for an exiting task.
static void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	struct dentry *dentry, *leader, *dir;
	char buf[PROC_NUMBUF];
	struct qstr name;

	name.name = (const unsigned char *)buf;
	name.len = proc_pid_name(buf, pid);
	// Done for ordinary threads as well as leaders, because proc_pid_lookup accepts any thread's
	// id in the root.
	dentry = d_hash_and_lookup(mnt->mnt_root, &name);
	if (dentry) {
		d_invalidate(dentry);
		dput(dentry);
	}
	// For a leader, invalidating its own directory has already dealt with everything below it.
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
	// buf was reused for the leader's name, so both the digits and the length have to be written
	// again.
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

	// A pid has one number in each namespace from the initial one, level 0, down to its own, hence
	// the inclusive bound: a task two namespaces deep has level 2 and three numbers. Each proc
	// mount knows the task by the number of its own namespace, so the thread-group id is
	// translated for each as well.
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];

		if (!upid->ns->proc_mnt)
			continue;
		proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, pid_nr_ns(tgid, upid->ns));
	}
}

// Out of line, the lookups' names on its stack: the usual exit, with nothing to flush, makes no
// frame for them.
notrace void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task->pids[PIDTYPE_PID].pid;

	if (pid && READ_ONCE(proc_pid_dentries_made))
		proc_flush_task_dentries(task, pid);
}
