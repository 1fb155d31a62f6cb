// Descriptor directories: /proc/<pid>/fd (one link per open descriptor) and fdinfo (one small
// text file per descriptor). Built on demand from the task's descriptor table, which is read
// under its lock (a file used after the lock is dropped is pinned first) or under RCU.
#include "internal.h"
#include "../internal.h"
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/fdtable.h>
#include <norvo/filelock.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/stat.h>
#include <norvo/bitops.h>
#include <norvo/rcupdate.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference(files->fdt);

	if (fd < fdt->max_fds)
		return rcu_dereference(fdt->fd[fd]);
	return NULL;
}

// ---- fdinfo text --------------------------------------------------------------------------------

static int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct files_struct *files = NULL;
	struct task_struct *task;
	struct file *file = NULL;
	unsigned int f_flags = 0;
	int ret = -ENOENT;

	task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	task_lock(task);
	files = task->files;
	if (files) {
		unsigned int fd = (unsigned int)PROC_I(inode)->fd;

		spin_lock(&files->file_lock);
		file = fcheck_files(files, fd);
		if (file) {
			struct fdtable *fdt = files_fdtable(files);

			f_flags = file->f_flags;
			if (test_bit(fd, fdt->close_on_exec))
				f_flags |= O_CLOEXEC;
			get_file(file);
			ret = 0;
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task);
	put_task_struct(task);
	if (ret)
		return ret;

	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->mnt_id);
	show_fd_locks(m, file, files);
	if (!seq_has_overflowed(m) && file->f_op && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file)
{
	return single_open(file, seq_show, inode);
}

static const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

// ---- revalidation and links ---------------------------------------------------------------------

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct files_struct *files;
	struct task_struct *task;
	struct inode *inode;
	unsigned int fd;
	fmode_t f_mode = 0;
	bool open = false;

	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = dentry->d_inode;
	task = get_proc_task(inode);
	fd = (unsigned int)PROC_I(inode)->fd;
	if (!task)
		return 0;
	task_lock(task);
	files = task->files;
	if (files) {
		struct file *file;

		rcu_read_lock();
		file = fcheck_files(files, fd);
		if (file) {
			f_mode = file->f_mode;
			open = true;
		}
		rcu_read_unlock();
	}
	task_unlock(task);
	if (open) {
		task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
		if (S_ISLNK(inode->i_mode)) {
			unsigned int i_mode = S_IFLNK;

			if (f_mode & FM_READ)
				i_mode |= S_IRUSR | S_IXUSR;
			if (f_mode & FM_WRITE)
				i_mode |= S_IWUSR | S_IXUSR;
			inode->i_mode = (umode_t)i_mode;
		}
	}
	put_task_struct(task);
	return open ? 1 : 0;
}

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct files_struct *files = NULL;
	struct task_struct *task;
	int ret = -ENOENT;

	task = get_proc_task(dentry->d_inode);
	if (!task)
		return -ENOENT;
	task_lock(task);
	files = task->files;
	if (files) {
		unsigned int fd = (unsigned int)PROC_I(dentry->d_inode)->fd;
		struct file *fd_file;

		spin_lock(&files->file_lock);
		fd_file = fcheck_files(files, fd);
		if (fd_file) {
			*path = fd_file->f_path;
			path_get(&fd_file->f_path);
			ret = 0;
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task);
	put_task_struct(task);
	return ret;
}

static int fd_attach(struct dentry *dentry, struct inode *inode)
{
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	d_add(dentry, inode);
	return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry,
			       struct task_struct *task, const void *ptr)
{
	unsigned int fd = (unsigned int)(unsigned long)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	struct proc_inode *ei;

	if (!inode)
		return -ENOENT;
	ei = PROC_I(inode);
	ei->fd = (int)fd;
	inode->i_mode = S_IFLNK;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	return fd_attach(dentry, inode);
}

static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry,
				   struct task_struct *task, const void *ptr)
{
	unsigned int fd = (unsigned int)(unsigned long)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	PROC_I(inode)->fd = (int)fd;
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &proc_fdinfo_file_operations;
	return fd_attach(dentry, inode);
}

// ---- lookup and listing -------------------------------------------------------------------------

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry,
					   proc_instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	unsigned int fd = name_to_int(&dentry->d_name);
	int result = -ENOENT;

	if (!task)
		goto out_no_task;
	if (fd == ~0U)
		goto out;
	result = instantiate(dir, dentry, task, (const void *)(unsigned long)fd);
out:
	put_task_struct(task);
out_no_task:
	return (struct dentry *)ERR_PTR(result);
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx,
			      proc_instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	struct files_struct *files;
	unsigned int fd;

	if (!p)
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		goto out;
	task_lock(p);
	files = p->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(p);
	if (!files)
		goto out;
	rcu_read_lock();
	for (fd = (unsigned int)(ctx->pos - 2); fd < files_fdtable(files)->max_fds;
	     fd++, ctx->pos++) {
		char name[PROC_NUMBUF];
		int len;

		if (!fcheck_files(files, fd))
			continue;
		rcu_read_unlock();
		len = snprintf(name, sizeof(name), "%u", fd);
		if (!proc_fill_cache(file, ctx, name, len, instantiate, p,
				     (const void *)(unsigned long)fd)) {
			rcu_read_lock();
			break;
		}
		rcu_read_lock();
	}
	rcu_read_unlock();
	put_files_struct(files);
out:
	put_task_struct(p);
	return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// A process may always read its own descriptor directory, even when it is owned by root.
int proc_fd_permission(struct inode *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	struct task_struct *p;

	if (rv == 0)
		return 0;
	rcu_read_lock();
	p = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (p && same_thread_group(p, current))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfd,
};

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfdinfo,
};

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};
