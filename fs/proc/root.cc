// The process information file system as a mountable file system: one super block per pid
// namespace, its options, the root directory that joins the registered entries with the
// process part, and the self and thread-self links.
#include "internal.h"
#include <norvo/statfs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/parser.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/tty.h>

#define PROC_SUPER_MAGIC 0x9fa0

// Positions of the root listing: registered entries below, then the process part.
#define FIRST_PROCESS_ENTRY 256

static unsigned int self_inum, thread_self_inum;

// ---- options ------------------------------------------------------------------------------------

enum { Opt_gid, Opt_hidepid, Opt_err };

static const match_table_t tokens = {
	{ Opt_hidepid, "hidepid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_err, NULL },
};

static int proc_parse_options(char *options, struct pid_namespace *pid)
{
	char *p;
	substring_t args[MAX_OPT_ARGS];
	int option;

	if (!options)
		return 1;
	while ((p = strsep(&options, ",")) != NULL) {
		int token;

		if (!*p)
			continue;
		args[0].to = args[0].from = NULL;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_gid:
			if (match_int(&args[0], &option))
				return 0;
			pid->pid_gid = make_kgid(current_user_ns(), (gid_t)option);
			break;
		case Opt_hidepid:
			if (match_int(&args[0], &option))
				return 0;
			if (option < 0 || option > 2) {
				pr_err("proc: hidepid value must be between 0 and 2.\n");
				return 0;
			}
			pid->hide_pid = option;
			break;
		default:
			pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
			return 0;
		}
	}
	return 1;
}

static int proc_remount(struct super_block *sb, int *, char *data)
{
	struct pid_namespace *pid = (struct pid_namespace *)sb->s_fs_info;

	return !proc_parse_options(data, pid) ? -EINVAL : 0;
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct super_block *sb = root->d_sb;
	struct pid_namespace *pid = (struct pid_namespace *)sb->s_fs_info;

	if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid->pid_gid));
	if (pid->hide_pid != 0)
		seq_printf(seq, ",hidepid=%u", pid->hide_pid);
	return 0;
}

// Reports the instance's own block size, not the page size the generic answer gives.
static int proc_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	int ret = simple_statfs(dentry, buf);

	buf->f_bsize = dentry->d_sb->s_blocksize;
	return ret;
}

static const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = proc_statfs,
	.remount_fs = proc_remount,
	.show_options = proc_show_options,
};

// ---- self and thread-self -----------------------------------------------------------------------

static const char *proc_self_follow_link(struct dentry *dentry, void **cookie)
{
	struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
	pid_t tgid = task_tgid_nr_ns(current, ns);
	char *name;

	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	name = (char *)kmalloc(12, GFP_KERNEL);
	if (!name)
		return (const char *)ERR_PTR(-ENOMEM);
	snprintf(name, 12, "%d", tgid);
	*cookie = name;
	return name;
}

static void proc_free_link(struct inode *, void *cookie)
{
	kfree(cookie);
}

static const struct inode_operations proc_self_inode_operations = {
	.follow_link = proc_self_follow_link,
	.readlink = generic_readlink,
	.put_link = proc_free_link,
};

static const char *proc_thread_self_follow_link(struct dentry *dentry, void **cookie)
{
	struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
	char *name;

	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	name = (char *)kmalloc(32, GFP_KERNEL);
	if (!name)
		return (const char *)ERR_PTR(-ENOMEM);
	snprintf(name, 32, "%d/task/%d", tgid, pid);
	*cookie = name;
	return name;
}

static const struct inode_operations proc_thread_self_inode_operations = {
	.follow_link = proc_thread_self_follow_link,
	.readlink = generic_readlink,
	.put_link = proc_free_link,
};

static int proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
			   const struct inode_operations *iops, struct dentry **out,
			   const char *err)
{
	struct inode *root_inode = s->s_root->d_inode;
	struct dentry *link;

	inode_lock(root_inode);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode_pseudo(s);

		if (inode) {
			inode->i_ino = inum;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(link, inode);
		} else {
			dput(link);
			link = NULL;
		}
	}
	inode_unlock(root_inode);
	if (!link) {
		pr_err("%s", err);
		return -ENOMEM;
	}
	*out = link;
	return 0;
}

int proc_setup_self(struct super_block *s)
{
	struct pid_namespace *ns = (struct pid_namespace *)s->s_fs_info;

	return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &ns->proc_self,
			       "proc_fill_super: can't allocate /proc/self\n");
}

int proc_setup_thread_self(struct super_block *s)
{
	struct pid_namespace *ns = (struct pid_namespace *)s->s_fs_info;

	return proc_setup_link(s, "thread-self", thread_self_inum,
			       &proc_thread_self_inode_operations, &ns->proc_thread_self,
			       "proc_fill_super: can't allocate /proc/thread_self\n");
}

// ---- the super block ----------------------------------------------------------------------------

static int proc_fill_super(struct super_block *s)
{
	struct inode *root_inode;
	int ret;

	s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	pde_get(&proc_root);
	root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static int proc_test_super(struct super_block *sb, void *data)
{
	return sb->s_fs_info == data;
}

static int proc_set_super(struct super_block *sb, void *data)
{
	int err = set_anon_super(sb, NULL);

	if (!err) {
		struct pid_namespace *ns = (struct pid_namespace *)data;

		sb->s_fs_info = get_pid_ns(ns);
	}
	return err;
}

static struct dentry *proc_mount(struct file_system_type *fs_type, int flags,
				 const char *, void *data)
{
	int err;
	struct super_block *sb;
	struct pid_namespace *ns;
	char *options;

	if (flags & MS_KERNMOUNT) {
		ns = (struct pid_namespace *)data;
		options = NULL;
	} else {
		ns = task_active_pid_ns(current);
		options = (char *)data;
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return (struct dentry *)ERR_PTR(-EPERM);
	}

	sb = sget(fs_type, proc_test_super, proc_set_super, flags, ns);
	if (IS_ERR(sb))
		return (struct dentry *)ERR_CAST(sb);

	// A second mount of the namespace changes the options of all its mounts.
	if (!proc_parse_options(options, ns)) {
		deactivate_locked_super(sb);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	if (!sb->s_root) {
		err = proc_fill_super(sb);
		if (err) {
			deactivate_locked_super(sb);
			return (struct dentry *)ERR_PTR(err);
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

static void proc_kill_sb(struct super_block *sb)
{
	struct pid_namespace *ns = (struct pid_namespace *)sb->s_fs_info;

	if (ns->proc_self)
		dput(ns->proc_self);
	if (ns->proc_thread_self)
		dput(ns->proc_thread_self);
	ns->proc_self = ns->proc_thread_self = NULL;
	kill_anon_super(sb);
	put_pid_ns(ns);
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
	.mount = proc_mount,
	.kill_sb = proc_kill_sb,
};

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);

	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	ns->proc_mnt = mnt;
	return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns)
{
	kern_unmount(ns->proc_mnt);
}

// ---- the root directory -------------------------------------------------------------------------

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(dir, dentry, flags);

	// A name that is no process may still be a registered entry.
	if (!IS_ERR(res) || PTR_ERR(res) != -ENOENT)
		return res;
	return proc_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	struct pid_namespace *ns = (struct pid_namespace *)file_inode(file)->i_sb->s_fs_info;

	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_readdir(file, ctx);

		if (error <= 0)
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	if (ctx->pos == FIRST_PROCESS_ENTRY) {
		if (!proc_emit(ctx, "self", 4, self_inum, DT_LNK))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
		if (!proc_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
			return 0;
		ctx->pos++;
	}
	(void)ns;
	return proc_pid_readdir(file, ctx);
}

// Thread-group leaders: each has its directory under the root.
static unsigned int count_processes(void)
{
	struct task_struct *p;
	unsigned int n = 0;

	rcu_read_lock();
	for_each_process(p)
		n++;
	rcu_read_unlock();
	return n;
}

static int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(dentry->d_inode, stat);
	stat->nlink = proc_root.nlink + count_processes();
	return 0;
}

static const struct file_operations proc_root_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

struct proc_dir_entry proc_root = {
	.low_ino = PROC_ROOT_INO,
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.nlink = 2,
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.size = 0,
	.proc_iops = &proc_root_inode_operations,
	.proc_fops = &proc_root_operations,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.subdir_node = {},
	.data = NULL,
	.count = ATOMIC_INIT(1),
	.in_use = ATOMIC_INIT(0),
	.pde_unload_completion = NULL,
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.namelen = 5,
	.name = "/proc",
};

void __init proc_root_init(void)
{
	if (proc_init_inodecache())
		return;
	if (register_filesystem(&proc_fs_type))
		return;
	if (proc_alloc_inum(&self_inum) || proc_alloc_inum(&thread_self_inum))
		return;
	proc_symlink("mounts", NULL, "self/mounts");
	proc_net_init();
	proc_mkdir("sysvipc", NULL);
	proc_mkdir("fs", NULL);
	proc_mkdir("driver", NULL);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", NULL);
	proc_sys_init();
	nsfs_init();
}
