// Anonymous inodes: every file made here shares the one inode of "anon_inodefs"; only the dentry,
// which carries the name shown in /proc/<pid>/fd, is the file's own.
#include <norvo/anon_inodes.h>
#include <norvo/dcache.h>
#include <norvo/err.h>
#include <norvo/fcntl.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mount.h>
#include <norvo/panic.h>
#include <norvo/string.h>
#include <norvo/cred.h>

#define ANON_INODE_FS_MAGIC 0x09041934

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int, const char *,
					 void *)
{
	return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations,
			    ANON_INODE_FS_MAGIC);
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.mount = anon_inodefs_mount,
	.kill_sb = kill_anon_super,
};

// Readable and writable by its owner only, and never on any write-back list: there is nothing
// behind it to write.
static struct inode *anon_inode_alloc(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	return inode;
}

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags)
{
	struct qstr this_name;
	struct path path;
	struct file *file;
	fmode_t mode;

	if (IS_ERR_OR_NULL(anon_inode_inode))
		return (struct file *)ERR_PTR(-ENODEV);

	// No module can be unloaded in this image, so the operations' owner is always pinned.
	this_name.name = (const unsigned char *)name;
	this_name.len = (u32)strlen(name);
	this_name.hash = 0;
	path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget(anon_inode_mnt);

	// The inode is shared: each file holds its own reference on it, through its dentry.
	ihold(anon_inode_inode);
	d_instantiate(path.dentry, anon_inode_inode);

	// The open mode follows the access mode; the no-notification bit shares its value in both.
	mode = (fmode_t)(((unsigned int)flags + 1) & O_ACCMODE);
	mode |= (fmode_t)flags & FM_NONOTIFY;
	file = alloc_file(&path, mode, fops);
	if (IS_ERR(file)) {
		path_put(&path);
		return file;
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->f_flags = (unsigned int)flags & (O_ACCMODE | O_NONBLOCK);
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	struct file *file;

	if (fd < 0)
		return fd;
	file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

static int __init anon_inode_init(void)
{
	int err = register_filesystem(&anon_inode_fs_type);

	if (err)
		panic("anon_inode_init() kernel mount failed (%ld)\n", (long)err);
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = anon_inode_alloc(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n",
		      PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);
