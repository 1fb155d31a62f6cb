// Shared memory backed by files of the internal tmpfs mount: shared anonymous mappings (and later
// System V segments and memfd files) are mappings of an unlinked file there, so that their pages
// live in that file's page cache, are found through the reverse map like any file page, and are
// shared by every VMA made from the mapping (fork, split, mremap). tmpfs keeps its data in the
// page cache alone (the RAM file system under that name), and its mapping faults are the page
// cache's: a fault beyond the file's size is a bus error.
#include <norvo/shmem_fs.h>
#include <norvo/ramfs.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>

static DEFINE_MUTEX(shm_mnt_lock);
static struct vfsmount *shm_mnt;

// The internal mount.
static struct vfsmount *shm_mount(void)
{
	struct vfsmount *mnt;

	mutex_lock(&shm_mnt_lock);
	mnt = shm_mnt;
	if (!mnt) {
		struct file_system_type *type = get_fs_type("tmpfs");

		mnt = type ? kern_mount(type) : (struct vfsmount *)ERR_PTR(-ENODEV);
		if (!IS_ERR(mnt))
			shm_mnt = mnt;
	}
	mutex_unlock(&shm_mnt_lock);
	return mnt;
}

// Mounted at start-up, so that the mount's own records are there before anyone measures memory.
static int __init shmem_init(void)
{
	struct vfsmount *mnt = shm_mount();

	return IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
}
fs_initcall(shmem_init);

// An unlinked file of size bytes on the internal mount; it goes with its last reference. Its
// pages are charged as they are allocated (flags must carry VMF_NO_RESERVE: sizes are not
// charged up front).
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	struct qstr qname = QSTR_INIT(name, (u32)strlen(name));
	struct vfsmount *mnt = shm_mount();
	struct inode *inode;
	struct file *file;
	struct path path;

	if (IS_ERR(mnt))
		return (struct file *)mnt;
	if (size < 0 || size > MAX_LFS_FILESIZE)
		return (struct file *)ERR_PTR(-EINVAL);
	if (!(flags & VMF_NO_RESERVE))
		return (struct file *)ERR_PTR(-EINVAL);
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &qname);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget(mnt);
	inode = ramfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0);
	if (!inode) {
		path_put(&path);
		return (struct file *)ERR_PTR(-ENOSPC);
	}
	d_instantiate(path.dentry, inode);
	inode->i_size = size;
	clear_nlink(inode); // no name reaches it
	file = alloc_file(&path, FM_READ | FM_WRITE, inode->i_fop);
	if (IS_ERR(file))
		path_put(&path);
	return file;
}

// A shared anonymous mapping becomes a mapping of a file of its size, named "dev/zero".
int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file;
	int error;

	file = shmem_file_setup("dev/zero", size, vma->vm_flags | VMF_NO_RESERVE);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	error = file->f_op->mmap(file, vma);
	return error;
}

bool shmem_mapping(struct address_space *mapping)
{
	struct vfsmount *mnt = shm_mnt;

	return mnt && mapping->host && mapping->host->i_sb == mnt->mnt_sb;
}
