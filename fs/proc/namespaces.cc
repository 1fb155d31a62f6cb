// Namespace files: /proc/<pid>/ns/<kind> links and the internal "nsfs" file system whose
// inodes stand for namespaces.
//
// A namespace has at most one nsfs dentry, published in its ns_common's `stashed` word with a
// compare-and-exchange; a dentry found there is used only if a reference can still be taken, so
// a dying one is replaced, never resurrected. Unused nsfs dentries are deleted at once: a
// namespace nobody holds open has no dentry and no inode.
#include "internal.h"
#include <norvo/ns_common.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/file.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/delay.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// Turns a process's namespaces into openable files. Lookup and readdir match entries of ns_entries
// and give each proc inode its operations table. Following the link checks ptrace access, takes
// the task's namespace through that table and jumps to the nsfs dentry that ns_get_path finds or
// builds, while readlink only formats the name. The nsfs inode owns one namespace reference until
// eviction, and an open file carries the namespace in private_data for users of proc_ns_fget.
// nsfs_init has to run before a link is followed, since ns_get_path builds on this mount.
static struct vfsmount *nsfs_mnt;

// ---- nsfs ---------------------------------------------------------------------------------------

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	const struct proc_ns_operations *ns_ops =
		(const struct proc_ns_operations *)dentry->d_fsdata;

	// The visible name is made on demand: a table named net and inode number 4026531957 give
	// net:[4026531957], the same form that ns_get_name produces for readlink.
	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

static void ns_prune_dentry(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	// A dentry that lost the race in ns_get_path has been made negative by d_delete before it is
	// pruned. Clearing the word for it would wipe out the winner's published dentry.
	if (inode) {
		struct ns_common *ns = (struct ns_common *)inode->i_private;

		atomic_long_set(&ns->stashed, 0);
	}
}

static int ns_delete_dentry(const struct dentry *)
{
	return 1;
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = ns_delete_dentry,
	.d_prune = ns_prune_dentry,
	.d_dname = ns_dname,
};

static void nsfs_evict(struct inode *inode)
{
	struct ns_common *ns = (struct ns_common *)inode->i_private;

	clear_inode(inode);
	// Drops the reference that ns_get_path took with get() and parked in i_private; ns must not be
	// touched after this call.
	ns->ops->put(ns);
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
};

// setns takes the namespace from the open file.
static int ns_file_open(struct inode *inode, struct file *file)
{
	// No extra reference is taken: the open file pins the inode, and the inode holds the namespace
	// until eviction.
	file->private_data = inode->i_private;
	return 0;
}

static const struct file_operations ns_file_operations = {
	.llseek = no_llseek,
	.open = ns_file_open,
};

static struct dentry *nsfs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "nsfs:", &nsfs_ops, &ns_dentry_operations, NSFS_MAGIC);
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.mount = nsfs_mount,
	.kill_sb = kill_anon_super,
};

int nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	// Pseudo file systems are normally closed to user mounts. Clearing the flag lets a namespace
	// file be bind-mounted, which keeps the namespace alive without a process or descriptor.
	nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
	return 0;
}

static int ns_get_path(struct path *path, struct task_struct *task,
		       const struct proc_ns_operations *ns_ops)
{
	// This reference moves into path->mnt on success and is dropped on each error return. It is
	// taken above the retry label, so another round does not take a second one.
	struct vfsmount *mnt = mntget(nsfs_mnt);
	struct qstr qname = { .name = (const unsigned char *)"" };
	struct dentry *dentry;
	struct inode *inode;
	struct ns_common *ns;
	unsigned long d;

again:
	ns = ns_ops->get(task);
	if (!ns) {
		mntput(mnt);
		return -ENOENT;
	}
	rcu_read_lock();
	d = (unsigned long)atomic_long_read(&ns->stashed);
	if (!d)
		goto slow;
	dentry = (struct dentry *)d;
	if (!lockref_get_not_dead(&dentry->d_lockref))
		goto slow;
	rcu_read_unlock();
	// The dentry pins its inode and through it the namespace, so the reference from get() is
	// surplus on this path.
	ns_ops->put(ns);
got_it:
	path->mnt = mnt;
	path->dentry = dentry;
	return 0;
slow:
	rcu_read_unlock();
	inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode) {
		ns_ops->put(ns);
		mntput(mnt);
		return -ENOMEM;
	}
	inode->i_ino = ns->inum;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(mnt->mnt_sb);
	inode->i_flags |= S_IMMUTABLE;
	inode->i_mode = S_IFREG | S_IRUGO;
	inode->i_fop = &ns_file_operations;
	// From here the inode owns the reference taken by get(); a later failure calls iput and must
	// not call put() as well.
	inode->i_private = ns;

	dentry = d_alloc_pseudo(mnt->mnt_sb, &qname);
	if (!dentry) {
		iput(inode);
		mntput(mnt);
		return -ENOMEM;
	}
	d_instantiate(dentry, inode);
	dentry->d_fsdata = (void *)ns_ops;
	// Readers of `stashed` look at it under RCU only: it must outlive them once published.
	dentry->d_flags |= DCACHE_RCUACCESS;
	d = (unsigned long)atomic_cmpxchg(&ns->stashed, 0, (int)(unsigned long)dentry);
	if (d) {
		// Another opener won: drop ours (its inode drops its namespace reference).
		d_delete(dentry);
		dput(dentry);
		// The word may still name a dying dentry that has not yet been pruned, so the loop pauses
		// and retries until that dentry is usable or the word is clear.
		cpu_relax();
		goto again;
	}
	goto got_it;
}

static int ns_get_name(char *buf, size_t size, struct task_struct *task,
		       const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	int res = -ENOENT;

	if (ns) {
		res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
		ns_ops->put(ns);
	}
	return res;
}

struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	// The address of the operations table serves as a type tag: ns_get_path gives it to the inodes
	// whose i_private is an ns_common. On success the caller owns the file reference.
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

// ---- the ns directory ---------------------------------------------------------------------------

static const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations,
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&userns_operations,
	&mntns_operations,
};

static const char *proc_ns_follow_link(struct dentry *dentry, void **cookie)
{
	struct inode *inode = dentry->d_inode;
	const struct proc_ns_operations *ns_ops =
		(const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	struct task_struct *task;
	struct path *path;
	int error = -EACCES;

	task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(-EACCES);
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out;
	error = -ENOMEM;
	path = (struct path *)kmalloc(sizeof(*path), GFP_KERNEL);
	if (!path)
		goto out;
	error = ns_get_path(path, task, ns_ops);
	if (error) {
		kfree(path);
		goto out;
	}
	// The path now has its own mount and dentry references, so the task can go. The allocated path
	// is handed on with the cookie and not freed here.
	put_task_struct(task);
	return nd_jump_link(path, cookie);
out:
	put_task_struct(task);
	return (const char *)ERR_PTR(error);
}

static int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	const struct proc_ns_operations *ns_ops =
		(const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	struct task_struct *task;
	char name[50];
	int res = -EACCES;

	task = get_proc_task(inode);
	if (!task)
		return res;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		res = ns_get_name(name, sizeof(name), task, ns_ops);
		if (res >= 0) {
			// The result has no terminator and may be cut: a 16-byte name with a buflen of 10
			// yields its first 10 bytes and returns 10.
			if (res > buflen)
				res = buflen;
			if (copy_to_user(buffer, name, (size_t)res))
				res = -EFAULT;
		}
	}
	put_task_struct(task);
	return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
	.follow_link = proc_ns_follow_link,
	.readlink = proc_ns_readlink,
	.put_link = nd_jump_put_link,
	.setattr = proc_setattr,
};

static int proc_ns_instantiate(struct inode *dir, struct dentry *dentry,
			       struct task_struct *task, const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = ptr;
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	// The task may have exited while the inode was set up, so the new dentry is checked once more.
	return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		goto out;
	// Positions 0 and 1 are the dots, so the six entries sit at 2 to 7. The unsigned cast turns a
	// position below 2 into a huge index that ends the loop.
	while ((size_t)(ctx->pos - 2) < ARRAY_SIZE(ns_entries)) {
		const struct proc_ns_operations *ops = ns_entries[ctx->pos - 2];

		// When the buffer is full, pos stays on this entry and the next call emits it again.
		if (!proc_fill_cache(file, ctx, ops->name, (int)strlen(ops->name),
				     proc_ns_instantiate, task, ops))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	unsigned int len = dentry->d_name.len;
	int error = -ENOENT;

	if (!task)
		goto out_no_task;
	for (size_t i = 0; i < ARRAY_SIZE(ns_entries); i++) {
		const struct proc_ns_operations *ops = ns_entries[i];

		// Comparing lengths first keeps memcmp inside both names and stops a mere prefix from
		// matching.
		if (strlen(ops->name) == len && !memcmp(dentry->d_name.name, ops->name, len)) {
			error = proc_ns_instantiate(dir, dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
out_no_task:
	// An error of 0 becomes a null pointer, which tells the VFS that the dentry it passed in was
	// used.
	return (struct dentry *)ERR_PTR(error);
}

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};
