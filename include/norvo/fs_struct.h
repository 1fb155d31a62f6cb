// A task's file-system context: its root, working directory and umask, shared by CLONE_FS.
// `lock` guards root and pwd; `seq` lets readers take both consistently.
#pragma once
#include <norvo/path.h>
#include <norvo/spinlock.h>
#include <norvo/seqlock.h>

struct fs_struct {
	int users;
	spinlock_t lock;
	seqcount_t seq;
	int umask;
	int in_exec;
	struct path root, pwd;
};

struct task_struct;
struct kmem_cache;

extern "C" {
extern struct fs_struct init_fs;
// Every context but init_fs comes from this cache (made by proc_caches_init).
extern struct kmem_cache *fs_cachep;
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
int unshare_fs_struct(void);
int current_umask(void);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
}

static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}
static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}
