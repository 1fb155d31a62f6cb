// Syncing files.
#include <norvo/fs.h>
#include <norvo/writeback.h>
#include <norvo/errno.h>

// STAND-IN: the sync code also writes the inode's metadata when it is dirty (not only for datasync); until it exists the file's fsync operation is called for the range
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, datasync);
}
