// The export layer: encoding inodes into file handles for the file system's export operations.
#include <norvo/exportfs.h>
#include <norvo/fs.h>

// STAND-IN: the export layer asks the super block's encode_fh first; until export operations
// exist every file system gets the generic form (inode number and generation, then the parent's)
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
			     struct inode *parent)
{
	int len = *max_len;

	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (parent) {
		fid->i32.parent_ino = (u32)parent->i_ino;
		fid->i32.parent_gen = parent->i_generation;
		*max_len = 4;
		return FILEID_INO32_GEN_PARENT;
	}
	*max_len = 2;
	return FILEID_INO32_GEN;
}
