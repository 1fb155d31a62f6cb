// The insides of the process information file system, shared by its files.
#pragma once
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/rbtree.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/completion.h>
#include <asm/atomic.h>

struct pid;
struct ctl_table_header;
struct ctl_table;
struct seq_file;
struct pid_namespace;
struct task_struct;

struct proc_dir_entry {
	unsigned int low_ino;
	umode_t mode;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	const struct inode_operations *proc_iops;
	const struct file_operations *proc_fops;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	void *data;
	atomic_t count;
	// Callers inside the entry's operations; the top bit marks the entry dead.
	atomic_t in_use;
	struct completion *pde_unload_completion;
	struct list_head pde_openers;
	spinlock_t pde_unload_lock;
	u8 namelen;
	// Points just past the record, in the same allocation (the root's is static).
	const char *name;
};

// One open file of an entry whose creator has a release operation.
struct pde_opener {
	struct file *file;
	struct list_head lh;
	int closing;
	struct completion *c;
};

struct proc_inode {
	struct pid *pid;
	int fd;
	union proc_op {
		int (*proc_get_link)(struct dentry *, struct path *);
		int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				 struct task_struct *task);
	} op;
	struct proc_dir_entry *pde;
	struct ctl_table_header *sysctl;
	struct ctl_table *sysctl_entry;
	const void *ns_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(inode, struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return PROC_I(inode)->pde;
}

#define PDE_DEAD 0x80000000u
#define PROC_ROOT_INO 1

extern "C" {
extern struct proc_dir_entry proc_root;
extern const struct inode_operations proc_link_inode_operations;
extern const struct file_operations proc_reg_file_ops;

struct proc_dir_entry *pde_get(struct proc_dir_entry *pde);
void pde_put(struct proc_dir_entry *pde);
int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir,
			      struct dentry *dentry);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_entry_rundown(struct proc_dir_entry *de);
bool use_pde(struct proc_dir_entry *pde);
void unuse_pde(struct proc_dir_entry *pde);
int proc_init_inodecache(void);
struct inode *proc_alloc_inode(struct super_block *sb);
void proc_destroy_inode(struct inode *inode);
void proc_evict_inode(struct inode *inode);
int proc_setup_self(struct super_block *s);
int proc_setup_thread_self(struct super_block *s);
}

// The directory-context actor answers 0 to go on.
static inline bool proc_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
			     unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
