// Shared by debugfs and tracefs: their super blocks, mount options, and the creation and
// removal of entries on behalf of kernel code.
#include "pseudofs.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/stat.h>
#include <norvo/timekeeping.h>
#include <norvo/seq_file.h>
#include <norvo/parser.h>

// Builds the super block and manages the dentries and inodes of a file system described by a
// struct pseudo_fs. A creation runs pseudo_start_creating, makes the inode, then ends in
// pseudo_end_creating or pseudo_failed_creating, with the parent's inode lock held in between.
// Each successful creation leaves one dentry reference and one count on the internal mount, and a
// successful removal returns both. Mount options travel from parse_options into the super block's
// pseudo_fs_info, and apply_options copies them to the root inode.
struct pseudo_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct pseudo_fs_info {
	struct pseudo_mount_opts mount_opts;
	// Kept apart from mount_opts.mode so that a remount can go back to it and pseudo_show_options
	// can tell whether the mode differs.
	umode_t default_mode;
};

struct inode *pseudo_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	}
	return inode;
}

// ---- mount options --------------------------------------------------------------------------

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_err, NULL },
};

static int parse_options(char *data, struct pseudo_fs_info *fsi)
{
	struct pseudo_mount_opts *opts = &fsi->mount_opts;
	substring_t args[MAX_OPT_ARGS];
	int option;
	char *p;

	// Each parse starts from the defaults, so a remount that leaves out uid= sets the owner back
	// to root instead of keeping the earlier value.
	opts->mode = fsi->default_mode;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	// A null data ends the loop at once with the defaults in place. strsep writes terminators into
	// the option string, and two commas in a row yield an empty token, which is skipped.
	while ((p = strsep(&data, ",")) != NULL) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid:
			// The value goes through a signed int, so ids above 2147483647 are refused along with
			// text that is not a number.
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
			// Only permission, set-id and sticky bits pass: mode=100755 ends as 0755, so an option
			// cannot alter the file type.
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			// Other options are the generic mount code's, or nobody's: ignored.
			break;
		}
	}
	return 0;
}

static void apply_options(struct super_block *sb)
{
	struct pseudo_fs_info *fsi = (struct pseudo_fs_info *)sb->s_fs_info;
	struct inode *inode = sb->s_root->d_inode;

	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= fsi->mount_opts.mode;
	inode->i_uid = fsi->mount_opts.uid;
	inode->i_gid = fsi->mount_opts.gid;
}

static int pseudo_remount(struct super_block *sb, int *, char *data)
{
	int err = parse_options(data, (struct pseudo_fs_info *)sb->s_fs_info);

	if (!err)
		apply_options(sb);
	return err;
}

static int pseudo_show_options(struct seq_file *m, struct dentry *root)
{
	struct pseudo_fs_info *fsi = (struct pseudo_fs_info *)root->d_sb->s_fs_info;
	struct pseudo_mount_opts *opts = &fsi->mount_opts;

	if (__kuid_val(opts->uid))
		seq_printf(m, ",uid=%u", __kuid_val(opts->uid));
	if (__kgid_val(opts->gid))
		seq_printf(m, ",gid=%u", __kgid_val(opts->gid));
	if (opts->mode != fsi->default_mode)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

// ---- the super block ------------------------------------------------------------------------

static void pseudo_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	// The target is ours; evict() frees a simple link's target it still finds.
	if (S_ISLNK(inode->i_mode)) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
}

static const struct super_operations pseudo_super_operations = {
	.evict_inode = pseudo_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = pseudo_remount,
	.show_options = pseudo_show_options,
};

int pseudo_fill_super(struct pseudo_fs *fs, struct super_block *sb, void *data)
{
	struct pseudo_fs_info *fsi;
	struct inode *root;
	int err;

	fsi = (struct pseudo_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	// Must be set before parse_options, which copies it as the starting mode.
	fsi->default_mode = fs->default_mode;
	err = parse_options((char *)data, fsi);
	if (err)
		goto fail;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = fs->magic;
	sb->s_op = &pseudo_super_operations;
	// Set before the root dentry is made, because a dentry takes its default operations from the
	// super block when it is allocated.
	set_default_d_op(sb, fs->d_op);
	sb->s_time_gran = 1;
	root = pseudo_get_inode(sb);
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
	// Needs s_root, and replaces the 0755 given above by the mode from the options.
	apply_options(sb);
	return 0;

fail:
	kfree(fsi);
	// Cleared so that a later pseudo_kill_sb on the half-built super block does not free it a
	// second time.
	sb->s_fs_info = NULL;
	return err;
}

void pseudo_kill_sb(struct super_block *sb)
{
	// Read first, since the super block must not be touched after kill_litter_super has given it
	// up.
	void *fsi = sb->s_fs_info;

	kill_litter_super(sb);
	kfree(fsi);
}

// ---- creation and removal -------------------------------------------------------------------

struct dentry *pseudo_start_creating(struct pseudo_fs *fs, const char *name,
				     struct dentry *parent)
{
	struct dentry *dentry;
	int error;

	pr_debug("%s: creating file '%s'\n", fs->name, name);
	if (IS_ERR(parent))
		return parent;
	// The pin comes before the default parent is chosen, since fs->mount can be relied on only
	// while the file system is pinned.
	error = simple_pin_fs(fs->type, &fs->mount, &fs->mount_count);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!parent)
		parent = fs->mount->mnt_root;

	inode_lock(parent->d_inode);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	// lookup_one_len returns a dentry without an inode for a free name. One with an inode means
	// the name is taken, and its reference is dropped.
	if (!IS_ERR(dentry) && dentry->d_inode) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	// On success the lock, the pin and the dentry reference all stay with the caller; on error
	// none of them is left.
	if (IS_ERR(dentry)) {
		inode_unlock(parent->d_inode);
		simple_release_fs(&fs->mount, &fs->mount_count);
	}
	return dentry;
}

struct dentry *pseudo_failed_creating(struct pseudo_fs *fs, struct dentry *dentry)
{
	// The parent is reached through the dentry, so the unlock has to come before dput.
	inode_unlock(dentry->d_parent->d_inode);
	dput(dentry);
	simple_release_fs(&fs->mount, &fs->mount_count);
	return NULL;
}

struct dentry *pseudo_end_creating(struct dentry *dentry)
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

static const struct file_operations pseudo_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

static struct inode *pseudo_file_inode(struct super_block *sb, umode_t mode, void *data,
				       const struct file_operations *fops)
{
	struct inode *inode;

	// Callers may pass bare permissions: 0644 becomes 0100644. A mode that carries any other file
	// type stops at the BUG_ON.
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	inode = pseudo_get_inode(sb);
	if (unlikely(!inode))
		return nullptr;
	inode->i_mode = mode;
	inode->i_fop = fops ? fops : &pseudo_file_operations;
	inode->i_private = data;
	return inode;
}

struct dentry *pseudo_create_file(struct pseudo_fs *fs, const char *name, umode_t mode,
				  struct dentry *parent, void *data,
				  const struct file_operations *fops)
{
	struct dentry *dentry;
	struct inode *inode;

	dentry = pseudo_start_creating(fs, name, parent);
	if (IS_ERR(dentry))
		return NULL;
	inode = pseudo_file_inode(dentry->d_sb, mode, data, fops);
	if (unlikely(!inode))
		return pseudo_failed_creating(fs, dentry);
	d_instantiate(dentry, inode);
	return pseudo_end_creating(dentry);
}

// A new inode starts with one link; the increment below makes two, for its name and its own dot
// entry. The link on the parent is left to the caller.
static struct inode *pseudo_dir_inode(struct super_block *sb, const struct inode_operations *ops,
				      const struct file_operations *fops, void *data)
{
	struct inode *inode = pseudo_get_inode(sb);

	if (unlikely(!inode))
		return nullptr;
	inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
	inode->i_op = ops;
	inode->i_fop = fops;
	inode->i_private = data;
	// The directory's own ".." counts against its parent.
	inc_nlink(inode);
	return inode;
}

struct dentry *pseudo_create_dir(struct pseudo_fs *fs, const char *name, struct dentry *parent,
				 const struct inode_operations *ops)
{
	struct dentry *dentry = pseudo_start_creating(fs, name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return NULL;
	inode = pseudo_dir_inode(dentry->d_sb, ops, &simple_dir_operations, nullptr);
	if (unlikely(!inode))
		return pseudo_failed_creating(fs, dentry);
	d_instantiate(dentry, inode);
	// The new directory's dot-dot entry is a link to the parent; simple_rmdir takes it back.
	inc_nlink(dentry->d_parent->d_inode);
	return pseudo_end_creating(dentry);
}

// An entry met by a lookup ends as one made by the create calls: pinned, and counted against the
// internal mount, so that removal treats both alike.
static int pseudo_add(struct pseudo_fs *fs, struct dentry *dentry, struct inode *inode)
{
	int error;

	if (unlikely(!inode))
		return -ENOMEM;
	error = simple_pin_fs(fs->type, &fs->mount, &fs->mount_count);
	if (error) {
		iput(inode);
		return error;
	}
	d_add(dentry, inode);
	if (S_ISDIR(inode->i_mode))
		inc_nlink(dentry->d_parent->d_inode);
	// Matches the reference that the create path keeps from lookup_one_len. It holds the entry in
	// the dcache until simple_unlink or simple_rmdir drops it.
	dget(dentry);
	return 0;
}

int pseudo_add_file(struct pseudo_fs *fs, struct dentry *dentry, umode_t mode, void *data,
		    const struct file_operations *fops)
{
	return pseudo_add(fs, dentry, pseudo_file_inode(dentry->d_sb, mode, data, fops));
}

int pseudo_add_dir(struct pseudo_fs *fs, struct dentry *dentry, const struct inode_operations *ops,
		   const struct file_operations *fops, void *data)
{
	return pseudo_add(fs, dentry, pseudo_dir_inode(dentry->d_sb, ops, fops, data));
}

static bool positive(struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

static int remove_one(struct dentry *dentry, struct dentry *parent)
{
	int ret = 0;

	if (positive(dentry)) {
		// simple_unlink and simple_rmdir drop the reference kept since creation; this extra one
		// keeps the dentry valid for d_delete.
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

void pseudo_remove(struct pseudo_fs *fs, struct dentry *dentry)
{
	struct dentry *parent;
	int ret;

	if (IS_ERR_OR_NULL(dentry))
		return;
	parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	inode_lock(parent->d_inode);
	ret = remove_one(dentry, parent);
	inode_unlock(parent->d_inode);
	if (!ret)
		simple_release_fs(&fs->mount, &fs->mount_count);
}

// The first positive child, with a reference; NULL when the directory is empty.
static struct dentry *first_positive_child(struct dentry *parent)
{
	struct dentry *child, *found = NULL;

	spin_lock(&dcache_lock);
	list_for_each_entry(child, &parent->d_subdirs, d_child) {
		if (!positive(child))
			continue;
		// The reference is taken under the lock, so the child cannot be freed once the lock is
		// dropped.
		found = dget(child);
		break;
	}
	spin_unlock(&dcache_lock);
	return found;
}

// Children before their directory; the trees are shallow, so plain recursion serves.
static void remove_subtree(struct pseudo_fs *fs, struct dentry *parent)
{
	struct dentry *child;

	// Each round starts again from the first child, because the list may change while no lock is
	// held.
	while ((child = first_positive_child(parent))) {
		int ret;

		if (S_ISDIR(child->d_inode->i_mode))
			remove_subtree(fs, child);
		inode_lock(parent->d_inode);
		ret = remove_one(child, parent);
		inode_unlock(parent->d_inode);
		dput(child);
		// A child that could not be removed would be found first again, so going on could loop
		// forever.
		if (ret)
			break;
		// One count per entry: a directory with three files gives back three here and its own in
		// pseudo_remove.
		simple_release_fs(&fs->mount, &fs->mount_count);
	}
}

void pseudo_remove_recursive(struct pseudo_fs *fs, struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	remove_subtree(fs, dentry);
	pseudo_remove(fs, dentry);
}
