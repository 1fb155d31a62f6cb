// The RAM file system: every object lives in the dentry cache (pinned by an extra reference on
// each positive entry) and its data in the page cache, with nothing behind either: no limits, no
// accounting (tmpfs is the file system with those).
//
// Mount options: "mode=" (octal, the root's permission bits); others are ignored.
#include <norvo/ramfs.h>
#include <norvo/splice.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/pagemap.h>
#include <norvo/statfs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};


static const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

// The new entry stays pinned by the reference taken here until it is removed.
static int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

// The body is stored without a terminating NUL: the link's size is the target's length.
static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	int error;

	if (!inode)
		return -ENOSPC;
	error = page_symlink(inode, symname, (int)strlen(symname));
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

static const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &ramfs_aops;
	// Pages of this file system have nowhere to go: kept out of high memory is not needed, but
	// they are never written back.
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// Directories start with two links: their entry and their own ".".
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

static int ramfs_show_options(struct seq_file *, struct dentry *)
{
	return 0;
}

static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

// Options are "name=value" words separated by commas; only mode= is ours.
static int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
	char *p;

	opts->mode = RAMFS_DEFAULT_MODE;
	while (data && (p = strsep(&data, ",")) != nullptr) {
		unsigned int mode;

		if (!*p)
			continue;
		if (!strncmp(p, "mode=", 5)) {
			if (kstrtouint(p + 5, 8, &mode))
				return -EINVAL;
			opts->mode = mode & S_IALLUGO;
		}
	}
	return 0;
}

int ramfs_fill_super(struct super_block *sb, void *data, int)
{
	struct ramfs_fs_info *fsi;
	struct inode *inode;
	int err;

	fsi = (struct ramfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	err = ramfs_parse_options((char *)data, &fsi->mount_opts);
	if (err)
		return err;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *,
			   void *data)
{
	return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

static void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

static struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = ramfs_mount,
	.kill_sb = ramfs_kill_sb,
};

int init_ramfs_fs(void)
{
	static bool once;
	if (once)
		return 0;
	once = true;
	return register_filesystem(&ramfs_fs_type);
}
