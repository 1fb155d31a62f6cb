// A new open file's allocation and set-up, shared by file_table.cc and the socket layer, which
// makes a file for every socket: in line there, the mode's tests of the socket's own operations
// fold away, and the call's frame goes.
#pragma once
#include <norvo/fs.h>
#include <norvo/cred.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/err.h>

extern atomic_long_t nr_files;
extern "C" {
// The file limit reached: false if the caller may open more all the same (the privileged).
bool filp_over_limit(void);
}

// Every word of a new file stored once, in line: clearing the whole object first wrote the
// locks, lists and count twice, and the mutex's set-up was a call. A file made with its path
// gets path, inode, mapping, operations, mode, flags and private data here too, not cleared and
// then overwritten: the count's update after the set-up is a barrier to the compiler, past which
// the caller's own stores could not replace these. The size check makes a new field come here
// to be set.
//
// `sock_file`: the file is a socket's (socket_file_ops), whose operations never reach the page
// cache: its reads, writes and splices are the protocol's, its mapping has no readpage for
// fadvise's or readahead(2)'s read-ahead, its mmap is the protocol's with vm operations of its
// own, and it has no llseek, directory walk or seq_file to keep a version in. Nothing reads
// its read-ahead state or version, which are left as the cache gave them (fadvise may still
// store a window size no one reads); every other file's set-up clears them, whatever a
// socket's file left in the object.
static_assert(sizeof(struct file) == 168, "every field of struct file is set in file_init");
template <bool sock_file = false>
static __always_inline void file_init(struct file *f, const struct cred *cred,
				      struct vfsmount *mnt, struct dentry *dentry,
				      struct inode *inode, struct address_space *mapping,
				      const struct file_operations *fop, fmode_t mode,
				      unsigned int flags = 0, void *private_data = nullptr)
{
	f->f_u.fu_rcuhead.next = nullptr;
	f->f_u.fu_rcuhead.func = nullptr;
	f->f_path.mnt = mnt;
	f->f_path.dentry = dentry;
	f->f_inode = inode;
	f->f_op = fop;
	spin_lock_init(&f->f_lock);
	atomic_set(&f->f_count, 1);
	f->f_flags = flags;
	f->f_mode = mode;
	mutex_init_fields(&f->f_pos_lock);
	f->f_pos = 0;
	rwlock_init(&f->f_owner.lock);
	f->f_owner.pid = nullptr;
	f->f_owner.pid_type = 0;
	f->f_owner.uid = {};
	f->f_owner.euid = {};
	f->f_owner.signum = 0;
	f->f_cred = cred;
	if (!sock_file) {
		f->f_ra.start = 0;
		f->f_ra.size = 0;
		f->f_ra.async_size = 0;
		f->f_ra.ra_pages = 0;
		f->f_ra.mmap_miss = 0;
		f->f_ra.prev_pos = 0;
		f->f_version = 0;
	}
	f->f_security = nullptr;
	f->private_data = private_data;
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	f->f_mapping = mapping;
}

// In line in alloc_file, which every socket, pipe and anonymous file is made with. Null with
// the error in *err: the caller's one test of the pointer is the only one on the way.
static __always_inline struct file *filp_alloc(long *err)
{
	struct file *f;

	// Beyond the limit only the privileged may open more.
	if (unlikely(atomic_long_read(&nr_files) >= (long)files_stat.max_files) &&
	    filp_over_limit()) {
		*err = -ENFILE;
		return nullptr;
	}
	f = (struct file *)kmem_cache_alloc(filp_cachep, GFP_KERNEL);
	if (unlikely(!f))
		*err = -ENOMEM;
	return f;
}

// The opener's credentials serve the file for its whole life (accounting writes with them
// after the opener has exited): the file holds its own reference.
static __always_inline const struct cred *file_cred(void)
{
	return get_cred(current_cred());
}

// alloc_file's body; a socket's file (sock_file) comes with its flags and socket.
template <bool sock_file = false>
static __always_inline struct file *alloc_file_inline(const struct path *path, fmode_t mode,
						      const struct file_operations *fop,
						      unsigned int flags = 0,
						      void *private_data = nullptr)
{
	long err;
	struct file *file = filp_alloc(&err);
	struct inode *inode;

	if (unlikely(!file))
		return (struct file *)ERR_PTR(err);
	inode = path->dentry->d_inode;
	if ((mode & FM_READ) && (fop->read || fop->read_iter))
		mode |= FM_CAN_READ;
	if ((mode & FM_WRITE) && (fop->write || fop->write_iter))
		mode |= FM_CAN_WRITE;
	file_init<sock_file>(file, file_cred(), path->mnt, path->dentry, inode, inode->i_mapping, fop,
			     mode, flags, private_data);
	atomic_long_inc(&nr_files);
	return file;
}
