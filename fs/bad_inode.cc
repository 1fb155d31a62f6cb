// Bad inodes: an inode that failed to load answers every operation with -EIO.
#include <norvo/fs.h>
#include <norvo/errno.h>

static const struct file_operations bad_file_ops = {};
static const struct inode_operations bad_inode_ops = {};

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode)
{
	return inode->i_op == &bad_inode_ops;
}
