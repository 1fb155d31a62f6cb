// Tracefs: the tracing control files, built like tracefs but apart from it, plus one "instances"
// directory whose mkdir and rmdir go to the tracing code.
#include <norvo/tracefs.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/stat.h>
#include <norvo/timekeeping.h>
#include <norvo/seq_file.h>
#include <norvo/parser.h>

#define TRACEFS_MAGIC 0x74726163
#define TRACEFS_DEFAULT_MODE 0700

static struct vfsmount *tracefs_mount;
static int tracefs_mount_count;
static DEFINE_SPINLOCK(pin_fs_lock);
static bool tracefs_registered;

struct tracefs_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct tracefs_fs_info {
	struct tracefs_mount_opts mount_opts;
};

static struct inode *tracefs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	}
	return inode;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_err, NULL },
};

static int tracefs_parse_options(char *data, struct tracefs_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	char *p;

	opts->mode = TRACEFS_DEFAULT_MODE;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	while ((p = strsep(&data, ",")) != NULL) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid:
			if (match_int(&args[0], &option) || option < 0)
				return -EINVAL;
			opts->uid = KUIDT_INIT((uid_t)option);
			break;
		case Opt_gid:
			if (match_int(&args[0], &option) || option < 0)
				return -EINVAL;
			opts->gid = KGIDT_INIT((gid_t)option);
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			// Other options are the generic mount code's, or nobody's: ignored.
			break;
		}
	}
	return 0;
}

static void tracefs_apply_options(struct super_block *sb)
{
	struct tracefs_fs_info *fsi = (struct tracefs_fs_info *)sb->s_fs_info;
	struct inode *inode = sb->s_root->d_inode;

	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= fsi->mount_opts.mode;
	inode->i_uid = fsi->mount_opts.uid;
	inode->i_gid = fsi->mount_opts.gid;
}

static int tracefs_remount(struct super_block *sb, int *, char *data)
{
	struct tracefs_fs_info *fsi = (struct tracefs_fs_info *)sb->s_fs_info;
	int err = tracefs_parse_options(data, &fsi->mount_opts);

	if (!err)
		tracefs_apply_options(sb);
	return err;
}

static int tracefs_show_options(struct seq_file *m, struct dentry *root)
{
	struct tracefs_fs_info *fsi = (struct tracefs_fs_info *)root->d_sb->s_fs_info;
	struct tracefs_mount_opts *opts = &fsi->mount_opts;

	if (__kuid_val(opts->uid))
		seq_printf(m, ",uid=%u", __kuid_val(opts->uid));
	if (__kgid_val(opts->gid))
		seq_printf(m, ",gid=%u", __kgid_val(opts->gid));
	if (opts->mode != TRACEFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

static void tracefs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

static const struct super_operations tracefs_super_operations = {
	.evict_inode = tracefs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = tracefs_remount,
	.show_options = tracefs_show_options,
};

static int trace_fill_super(struct super_block *sb, void *data, int)
{
	struct tracefs_fs_info *fsi;
	struct inode *root;
	int err;

	fsi = (struct tracefs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	err = tracefs_parse_options((char *)data, &fsi->mount_opts);
	if (err)
		goto fail;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TRACEFS_MAGIC;
	sb->s_op = &tracefs_super_operations;
	sb->s_time_gran = 1;
	root = tracefs_get_inode(sb);
	err = -ENOMEM;
	if (!root)
		goto fail;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &simple_dir_inode_operations;
	root->i_fop = &simple_dir_operations;
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	if (!sb->s_root)
		goto fail;
	tracefs_apply_options(sb);
	return 0;

fail:
	kfree(fsi);
	sb->s_fs_info = NULL;
	return err;
}

static struct dentry *trace_mount(struct file_system_type *fs_type, int flags, const char *,
				  void *data)
{
	return mount_single(fs_type, flags, data, trace_fill_super);
}

static void tracefs_kill_sb(struct super_block *sb)
{
	void *fsi = sb->s_fs_info;

	kill_litter_super(sb);
	kfree(fsi);
}

static struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.mount = trace_mount,
	.kill_sb = tracefs_kill_sb,
};

// ---- the internal pin -----------------------------------------------------------------------

static int pin_fs(void)
{
	struct vfsmount *mnt = NULL;

	spin_lock(&pin_fs_lock);
	if (unlikely(!tracefs_mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(&trace_fs_type, MS_KERNMOUNT, trace_fs_type.name, NULL);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!tracefs_mount)
			tracefs_mount = mnt;
	}
	mntget(tracefs_mount);
	++tracefs_mount_count;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
	return 0;
}

static void release_fs(void)
{
	struct vfsmount *mnt;

	spin_lock(&pin_fs_lock);
	mnt = tracefs_mount;
	if (!--tracefs_mount_count)
		tracefs_mount = NULL;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// ---- creation and removal -------------------------------------------------------------------

static struct dentry *start_creating(const char *name, struct dentry *parent)
{
	struct dentry *dentry;
	int error;

	pr_debug("tracefs: creating file '%s'\n", name);
	if (IS_ERR(parent))
		return parent;
	error = pin_fs();
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!parent)
		parent = tracefs_mount->mnt_root;

	inode_lock(parent->d_inode);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry) && dentry->d_inode) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	if (IS_ERR(dentry)) {
		inode_unlock(parent->d_inode);
		release_fs();
	}
	return dentry;
}

static struct dentry *failed_creating(struct dentry *dentry)
{
	inode_unlock(dentry->d_parent->d_inode);
	dput(dentry);
	release_fs();
	return NULL;
}

static struct dentry *end_creating(struct dentry *dentry)
{
	inode_unlock(dentry->d_parent->d_inode);
	return dentry;
}

static ssize_t default_read_file(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

static ssize_t default_write_file(struct file *, const char __user *, size_t count, loff_t *)
{
	return (ssize_t)count;
}

static const struct file_operations tracefs_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	struct dentry *dentry;
	struct inode *inode;

	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return NULL;
	inode = tracefs_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return failed_creating(dentry);
	inode->i_mode = mode;
	inode->i_fop = fops ? fops : &tracefs_file_operations;
	inode->i_private = data;
	d_instantiate(dentry, inode);
	return end_creating(dentry);
}

static struct dentry *__create_dir(const char *name, struct dentry *parent,
				   const struct inode_operations *ops);

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return __create_dir(name, parent, &simple_dir_inode_operations);
}

static char *name_copy(struct dentry *dentry)
{
	char *name = (char *)kmalloc(dentry->d_name.len + 1, GFP_KERNEL);

	if (name) {
		memcpy(name, dentry->d_name.name, dentry->d_name.len);
		name[dentry->d_name.len] = '\0';
	}
	return name;
}

static struct tracefs_dir_ops {
	int (*mkdir)(const char *name);
	int (*rmdir)(const char *name);
} tracefs_ops;

// The tracing code makes the instance's files with the calls above, which take this lock.
static int tracefs_syscall_mkdir(struct inode *inode, struct dentry *dentry, umode_t)
{
	char *name = name_copy(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	inode_unlock(inode);
	ret = tracefs_ops.mkdir(name);
	inode_lock(inode);
	kfree(name);
	return ret;
}

static int tracefs_syscall_rmdir(struct inode *inode, struct dentry *dentry)
{
	char *name = name_copy(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	inode_unlock(inode);
	inode_unlock(dentry->d_inode);
	ret = tracefs_ops.rmdir(name);
	inode_lock(inode);
	inode_lock(dentry->d_inode);
	kfree(name);
	return ret;
}

static const struct inode_operations tracefs_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = tracefs_syscall_mkdir,
	.rmdir = tracefs_syscall_rmdir,
};

static struct dentry *__create_dir(const char *name, struct dentry *parent,
				   const struct inode_operations *ops)
{
	struct dentry *dentry = start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return NULL;
	inode = tracefs_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return failed_creating(dentry);
	inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
	inode->i_op = ops;
	inode->i_fop = &simple_dir_operations;
	inc_nlink(inode);
	d_instantiate(dentry, inode);
	inc_nlink(dentry->d_parent->d_inode);
	return end_creating(dentry);
}

struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name))
{
	struct dentry *dentry;

	// Only one instances directory may exist.
	if (WARN_ON(tracefs_ops.mkdir || tracefs_ops.rmdir))
		return NULL;
	dentry = __create_dir(name, parent, &tracefs_dir_inode_operations);
	if (!dentry)
		return NULL;
	tracefs_ops.mkdir = mkdir;
	tracefs_ops.rmdir = rmdir;
	return dentry;
}

static bool tracefs_positive(struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

static int __tracefs_remove(struct dentry *dentry, struct dentry *parent)
{
	int ret = 0;

	if (tracefs_positive(dentry)) {
		dget(dentry);
		if (S_ISDIR(dentry->d_inode->i_mode))
			ret = simple_rmdir(parent->d_inode, dentry);
		else
			ret = simple_unlink(parent->d_inode, dentry);
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	return ret;
}

void tracefs_remove(struct dentry *dentry)
{
	struct dentry *parent;
	int ret;

	if (IS_ERR_OR_NULL(dentry))
		return;
	parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	inode_lock(parent->d_inode);
	ret = __tracefs_remove(dentry, parent);
	inode_unlock(parent->d_inode);
	if (!ret)
		release_fs();
}

// The first positive child, with a reference; NULL when the directory is empty.
static struct dentry *first_positive_child(struct dentry *parent)
{
	struct dentry *child, *found = NULL;

	spin_lock(&dcache_lock);
	list_for_each_entry(child, &parent->d_subdirs, d_child) {
		if (!tracefs_positive(child))
			continue;
		found = dget(child);
		break;
	}
	spin_unlock(&dcache_lock);
	return found;
}

// Children before their directory; the tree is shallow, so plain recursion serves.
static void remove_subtree(struct dentry *parent)
{
	struct dentry *child;

	while ((child = first_positive_child(parent))) {
		int ret;

		if (S_ISDIR(child->d_inode->i_mode))
			remove_subtree(child);
		inode_lock(parent->d_inode);
		ret = __tracefs_remove(child, parent);
		inode_unlock(parent->d_inode);
		dput(child);
		if (ret)
			break;
		release_fs();
	}
}

void tracefs_remove_recursive(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	remove_subtree(dentry);
	tracefs_remove(dentry);
}

bool tracefs_initialized(void)
{
	return tracefs_registered;
}

static int __init tracefs_init(void)
{
	int retval;

	if (sysfs_create_mount_point(kernel_kobj, "tracing"))
		return -EINVAL;
	retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}
// After /sys/kernel exists (a core-level start-up).
postcore_initcall(tracefs_init);
