// A task's root, working directory and umask, shared between the tasks of CLONE_FS.
#include <norvo/fs_struct.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/errno.h>

// Holds the paths and umask that tasks resolve names with, each structure counted by users. A task
// joins one or gets a private copy in copy_fs, leaves it in exit_fs or unshare_fs_struct, and the
// last user out frees it. The spinlock guards the count and both paths, and the sequence count
// marks path changes for lockless readers. Where both locks are taken, task_lock comes before
// fs->lock.
struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = {},
	.pwd = {},
};

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	struct path old_root;

	// The new reference is taken before the path is published, and the old one is dropped only
	// after the spinlock is released, since path_put may sleep.
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	old_root = fs->root;
	fs->root = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	// init_fs starts with empty paths, so the first call has nothing to put.
	if (old_root.dentry)
		path_put(&old_root);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	struct path old_pwd;

	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	old_pwd = fs->pwd;
	fs->pwd = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old_pwd.dentry)
		path_put(&old_pwd);
}

void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	int kill;

	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	// Cleared under task_lock, which chroot_fs_refs also holds while it uses another task's fs.
	tsk->fs = nullptr;
	kill = !--fs->users;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill)
		free_fs_struct(fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);

	if (fs) {
		fs->users = 1;
		fs->in_exec = 0;
		spin_lock_init(&fs->lock);
		seqcount_init(&fs->seq);
		fs->umask = old->umask;
		// The lock keeps set_fs_root and set_fs_pwd from replacing a path, and putting its
		// reference, between the copy and path_get.
		spin_lock(&old->lock);
		fs->root = old->root;
		path_get(&fs->root);
		fs->pwd = old->pwd;
		path_get(&fs->pwd);
		spin_unlock(&old->lock);
	}
	return fs;
}

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;

	if (!fs) {
		tsk->fs = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_FS) {
		spin_lock(&fs->lock);
		// While in_exec is set no new sharer may join, so the clone fails with -EAGAIN.
		if (fs->in_exec) {
			spin_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		spin_unlock(&fs->lock);
		tsk->fs = fs;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	if (!tsk->fs)
		return -ENOMEM;
	return 0;
}

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	int kill;

	if (!new_fs)
		return -ENOMEM;
	task_lock(current);
	spin_lock(&fs->lock);
	// A sole user also gets a copy; its old structure then drops to zero users and is freed below.
	kill = !--fs->users;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(current);
	if (kill)
		free_fs_struct(fs);
	return 0;
}

int current_umask(void)
{
	return current->fs ? current->fs->umask : 0022;
}

// Replaces old_root by new_root as the root and working directory of every task that has it
// (pivot_root). The references dropped are put after the task list is released.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *g, *p;
	int count = 0;

	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			struct fs_struct *fs;

			task_lock(p);
			fs = p->fs;
			if (fs) {
				spin_lock(&fs->lock);
				write_seqcount_begin(&fs->seq);
				if (fs->root.dentry == old_root->dentry && fs->root.mnt == old_root->mnt) {
					path_get(new_root);
					fs->root = *new_root;
					count++;
				}
				if (fs->pwd.dentry == old_root->dentry && fs->pwd.mnt == old_root->mnt) {
					path_get(new_root);
					fs->pwd = *new_root;
					count++;
				}
				write_seqcount_end(&fs->seq);
				spin_unlock(&fs->lock);
			}
			task_unlock(p);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
	// One old reference is put for each replacement: a task with both paths on old_root counts
	// twice.
	while (count--)
		path_put(old_root);
}
