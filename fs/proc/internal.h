// The insides of the process information file system, shared by its files.
#pragma once
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/rbtree.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/completion.h>
#include <asm/atomic.h>
#include <norvo/pid.h>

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

// Positions 0 and 1 of every directory: "." and "..".
static inline bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!proc_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = dget_parent(file->f_path.dentry);
		u64 ino = parent->d_inode->i_ino;

		dput(parent);
		if (!proc_emit(ctx, "..", 2, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

// ---- per-process objects ------------------------------------------------------------------------

// Ptrace access modes of the tracing code's access check.
#ifndef PTRACE_MODE_READ
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#endif

union proc_op;
typedef int (*proc_instantiate_t)(struct inode *dir, struct dentry *dentry,
				  struct task_struct *task, const void *ptr);

// One row of a per-process directory table.
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_inode::proc_op op;
};

#define PROC_NUMBUF 13

struct mm_struct;

extern "C" {
bool ptrace_may_access(struct task_struct *task, unsigned int mode);

extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct dentry_operations pid_dentry_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct inode_operations proc_map_files_inode_operations;

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
		     proc_instantiate_t instantiate, struct task_struct *task, const void *ptr);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			unsigned int nents);
struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
				  const struct pid_entry *ents, unsigned int nents);
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
bool proc_fd_access_allowed(struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min);
unsigned int name_to_int(const struct qstr *qstr);

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
const char *get_task_state(struct task_struct *tsk);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);
void task_mem(struct seq_file *m, struct mm_struct *mm);

int proc_fd_permission(struct inode *inode, int mask);
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
int proc_net_init(void);

struct file *proc_ns_fget(int fd);
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
int nsfs_init(void);
int proc_sys_init(void);
void sysctl_head_put(struct ctl_table_header *head);
}

static inline struct pid *proc_pid(const struct inode *inode)
{
	return PROC_I(inode)->pid;
}

static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

static inline struct pid_namespace *proc_ns_of(const struct inode *inode)
{
	return (struct pid_namespace *)inode->i_sb->s_fs_info;
}

static inline pid_t proc_task_pid_nr_ns(struct task_struct *task, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(task, PIDTYPE_PID, ns);
}

// ---- What the per-process directories (base.cc) and their files (pid_files.cc) share ----

extern "C" {
// Takes the task's cred_guard_mutex and checks that the caller may attach to it (unlock_trace
// drops it): the files that show what a task is doing hold it across the look.
int lock_trace(struct task_struct *task);
void unlock_trace(struct task_struct *task);
// Hands the [*ppos, ...) part of a small kernel buffer to the reader.
ssize_t proc_read_from_buffer(char __user *to, size_t count, loff_t *ppos, const void *from,
			      size_t available);
// The open and release of the files that read a task's memory (mem, environ).
int __mem_open(struct inode *inode, struct file *file, unsigned int mode);
int mem_release(struct inode *, struct file *file);
// The path links and the single-show files that the tables of base.cc name.
int proc_cwd_link(struct dentry *dentry, struct path *path);
int proc_root_link(struct dentry *dentry, struct path *path);
int proc_exe_link(struct dentry *dentry, struct path *exe_path);
int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
		     struct task_struct *task);
int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			   struct task_struct *task);
int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task);
// The operations of the per-process files that pid_files.cc implements.
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_pid_sched_autogroup_operations;
extern const struct file_operations proc_timers_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
}
