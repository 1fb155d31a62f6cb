// File handles: what a file system's export operations encode an inode into.
#pragma once
#include <norvo/types.h>

struct inode;

enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,
	FILEID_INO32_GEN_PARENT = 2,
	FILEID_INVALID = 0xff,
};

// The body of a handle as the generic encoder writes it.
struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};

extern "C" {
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
			     struct inode *parent);
}
