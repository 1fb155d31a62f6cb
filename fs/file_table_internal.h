// The last release of a file, shared by file_table.cc and close(2): a file released at its close
// (every socket's) is let go in the close's own frame, where the call's frame cost as much as
// several of the release's tests.
#pragma once
#include <norvo/fsnotify.h>
#include <norvo/fs.h>
#include <norvo/eventpoll.h>
#include <norvo/pid.h>
#include <norvo/cdev.h>
#include <norvo/filelock.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/slab.h>
#include <norvo/cred.h>
#include <norvo/net.h>
#include "internal.h"
#include "dcache_put.h"

extern atomic_long_t nr_files;

static __always_inline void file_free(struct file *f)
{
	put_cred(f->f_cred);
	atomic_long_dec(&nr_files);
	kmem_cache_free_held(filp_cachep, f);
}

// In line in __fput_sync and in close(2) of a file released at its close (every socket's).
// With sock_file, the file is a socket's own, which is what FM_RELEASE_AT_CLOSE tells (only
// sock_alloc_file makes a file with it): its operations are socket_file_ops, which have fasync
// and release; it has its socket's inode, no character device; neither a path-only nor a
// writer's mode; and it is on the socket file system's mount. Their tests are left out there.
template <bool sock_file = false>
static __always_inline void __fput_inline(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	// Read anew at each use, as the general release reads it.
	auto fop = [file]() { return sock_file ? &socket_file_ops : file->f_op; };

	fsnotify_close(file);
	eventpoll_release(file);
	// Only an inode with a lock context can hold locks of this file.
	if ((sock_file || (inode && !(file->f_mode & FM_PATH))) && READ_ONCE(inode->i_flctx))
		locks_remove_file(file);
	if ((sock_file || (fop() && fop()->fasync)) && (file->f_flags & FASYNC))
		fop()->fasync(-1, file, 0);
	if (sock_file || (fop() && fop()->release))
		fop()->release(inode, file);
	if (!sock_file) {
		if (inode && unlikely(S_ISCHR(inode->i_mode)) && inode->i_cdev &&
		    !(file->f_mode & FM_PATH))
			cdev_put(inode->i_cdev);
		if (file->f_mode & FM_WRITER) {
			put_write_access(inode);
			mnt_drop_write(mnt);
		}
	}
	// Only a file whose signals were given an owner (F_SETOWN, a lease) holds a pid.
	if (file->f_owner.pid)
		put_pid(file->f_owner.pid);
	// The path and inode are not cleared for the free: nothing reads a freed file, and the
	// next file from the cache has every field set by file_init.
	file_free(file);
	// Most files are the last users of their dentry at their release: a pseudo file's always
	// is. A socket's close, every connection's end, makes the put in line.
	if (sock_file)
		dput_sock_dentry_inline(dentry);
	else
		dput_likely_last(dentry);
	// A socket's file is on the socket file system's mount.
	if (sock_file)
		mntput_kept(mnt);
	else
		mntput_inline(mnt);
}

