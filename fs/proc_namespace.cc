// Mount-table files of a process: mounts, mountinfo and mountstats. Opening pins the process's
// mount namespace and root; each pass walks the namespace's mount list under namespace_sem
// (read) and renders every mount whose mount point is reachable from the recorded root.
#include "internal.h"
#include "proc/internal.h"
#include <norvo/mount.h>
#include <norvo/nsproxy.h>
#include <norvo/fs_struct.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/rwsem.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Renders three views of one mount list through a single seq_file iterator. An open handler passes
// its line printer to mounts_open_common, which stores it with the pinned namespace and root in a
// struct proc_mounts attached to the seq_file. Each read then goes through m_start, m_show and
// m_next to that printer, with the semaphore held from m_start until m_stop. The printers share
// small helpers for flags, type, device name and escaping, and mounts_release gives back both
// references.
struct proc_mounts {
	struct mnt_namespace *ns;
	// Holds references of its own, so the view stays that of the root at open even if the process
	// changes its root later.
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};

static inline struct proc_mounts *proc_mounts_of(struct seq_file *m)
{
	return (struct proc_mounts *)m->private_;
}

// ---- iteration ----------------------------------------------------------------------------------

static void *m_start(struct seq_file *m, loff_t *pos)
{
	// seq_file calls m_stop after m_start even when no entry is returned, so the semaphore is
	// taken unconditionally here and released only there.
	down_read(&namespace_sem);
	return seq_list_start(&proc_mounts_of(m)->ns->list, *pos);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &proc_mounts_of(m)->ns->list, pos);
}

static void m_stop(struct seq_file *, void *)
{
	up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
	struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);

	return proc_mounts_of(m)->show(m, &r->mnt);
}

static const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

// ---- flags --------------------------------------------------------------------------------------

struct proc_fs_info {
	unsigned int flag;
	const char *str;
};

static void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const struct proc_fs_info fs_info[] = {
		{ MS_SYNCHRONOUS, ",sync" },
		{ MS_DIRSYNC, ",dirsync" },
		{ MS_MANDLOCK, ",mand" },
		{ MS_LAZYTIME, ",lazytime" },
	};

	for (const struct proc_fs_info *fs = fs_info; fs < fs_info + ARRAY_SIZE(fs_info); fs++)
		if (sb->s_flags & fs->flag)
			seq_puts(m, fs->str);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	// Read-only is absent from this table because the callers print ro or rw themselves before
	// calling this.
	static const struct proc_fs_info mnt_info[] = {
		{ MNT_NOSUID, ",nosuid" },	 { MNT_NODEV, ",nodev" },
		{ MNT_NOEXEC, ",noexec" },	 { MNT_NOATIME, ",noatime" },
		{ MNT_NODIRATIME, ",nodiratime" }, { MNT_RELATIME, ",relatime" },
	};

	for (const struct proc_fs_info *fs = mnt_info; fs < mnt_info + ARRAY_SIZE(mnt_info); fs++)
		if (mnt->mnt_flags & fs->flag)
			seq_puts(m, fs->str);
}

static inline void mangle(struct seq_file *m, const char *s)
{
	// Each listed character comes out as a backslash and three octal digits, so "my disk" becomes
	// my\040disk and a line can still be split at its spaces. The backslash is in the set so that
	// a literal one cannot be mistaken for an escape.
	seq_escape(m, s, " \t\n\\");
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
	// A type fuse with subtype abc prints as fuse.abc; a null or empty subtype leaves out the dot
	// too.
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

// The file system's own hook takes precedence and its error is passed up. Otherwise the name kept
// in the mount is used, or the word none, so that the column is never empty for lack of a name.
static int show_devname(struct seq_file *m, struct mount *r, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	mangle(m, r->mnt_devname ? r->mnt_devname : "none");
	return 0;
}

static bool sb_rdonly(const struct super_block *sb)
{
	return sb->s_flags & MS_RDONLY;
}

// ---- mounts -------------------------------------------------------------------------------------

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;

	// Writing the device before the path check does no harm: seq_file discards a record's partial
	// output when show returns a positive value.
	err = show_devname(m, r, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	// A mount point outside the reader's root is not shown at all.
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	// One word covers both levels here: a read-only mount of a writable super block prints ro, as
	// does any mount of a read-only super block.
	seq_puts(m, (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(sb) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options) {
		err = sb->s_op->show_options(m, mnt_path.dentry);
		if (err)
			return err;
	}
	// The two zeros fill the dump and fsck pass columns of the fstab format.
	seq_puts(m, " 0 0\n");
	return 0;
}

// ---- mountinfo ----------------------------------------------------------------------------------

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	int err;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
		   MINOR(sb->s_dev));
	// This field is the directory that forms the root of the mount within its file system, so a
	// bind mount of a subdirectory shows that subdirectory.
	if (sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, " \t\n\\");
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;

	// Only the mount's own flag counts here; the super block's state follows after the separator.
	// A read-only bind mount of a writable file system thus shows ro here and rw there.
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);

		seq_printf(m, " master:%i", master);
		// A zero id gives nothing to report, and one equal to the direct master would only repeat
		// the field before.
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	// The number of propagation fields varies, so a reader finds the fixed fields behind them by
	// this lone dash.
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, r, mnt);
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_op->show_options) {
		err = sb->s_op->show_options(m, mnt->mnt_root);
		if (err)
			return err;
	}
	seq_putc(m, '\n');
	return 0;
}

// ---- mountstats ---------------------------------------------------------------------------------

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;

	if (sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt_path.dentry);
		if (err)
			return err;
	} else if (r->mnt_devname) {
		seq_puts(m, "device ");
		mangle(m, r->mnt_devname);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt_path.dentry);
	}
	seq_putc(m, '\n');
	return err;
}

// seq_path_root answers 1 for a mount point outside the root: the record is then skipped.

// ---- open and release ---------------------------------------------------------------------------

static int mounts_open_common(struct inode *inode, struct file *file,
			      int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	struct mnt_namespace *ns = NULL;
	struct proc_mounts *p;
	struct seq_file *m;
	struct path root;
	int ret = -EINVAL;

	if (!task)
		goto err;
	// The lock keeps nsproxy and fs from being changed or cleared between the tests and the taking
	// of references. Both references must therefore be taken before it is dropped.
	task_lock(task);
	if (!task->nsproxy || !task->nsproxy->mnt_ns) {
		task_unlock(task);
		put_task_struct(task);
		goto err;
	}
	ns = task->nsproxy->mnt_ns;
	atomic_inc(&ns->count);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		ret = -ENOENT;
		goto err_put_ns;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret)
		goto err_put_path;
	m = (struct seq_file *)file->private_data;
	p = proc_mounts_of(m);
	// The private block takes over the references held in the local ns and root, so the success
	// path must not put them.
	p->ns = ns;
	p->root = root;
	p->show = show;
	m->poll_event = (int)ns->event;
	return 0;

// The labels fall through in reverse order of acquisition, so each exit drops just what was taken
// by then.
err_put_path:
	path_put(&root);
err_put_ns:
	put_mnt_ns(ns);
err:
	return ret;
}

static int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = proc_mounts_of(m);

	// p lives in the private block that seq_release_private frees, so its references are dropped
	// first.
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

static int mounts_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsmnt);
}

static int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};
