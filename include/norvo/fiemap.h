// Extent maps: the records a program hands to the extent-map request, and the in-kernel request
// a file system's fiemap operation fills through fiemap_fill_next_extent.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct inode;
struct buffer_head;

struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count;
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};

static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_reserved64) == 24);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_flags) == 40);
static_assert(sizeof(struct fiemap) == 32);
static_assert(__builtin_offsetof(struct fiemap, fm_flags) == 16);
static_assert(__builtin_offsetof(struct fiemap, fm_extent_count) == 24);

// The largest extent count whose array still fits in 32-bit sizes.
#define FIEMAP_MAX_EXTENTS (0xFFFFFFFFU / sizeof(struct fiemap_extent))
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// Request flags.
#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

// Extent flags.
#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
#define FIEMAP_EXTENT_MERGED 0x00001000

#define FS_IOC_FIEMAP 0xC020660BU

struct fiemap_extent_info {
	u32 fi_flags;
	u32 fi_extents_mapped;
	u32 fi_extents_max;
	struct fiemap_extent __user *fi_extents_start;
};

// A file system's block-mapping callback: maps file block iblock into bh (b_size bytes asked).
typedef int(get_block_t)(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);

extern "C" {
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
			    u32 flags);
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
			   loff_t len, get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
			 u64 len, get_block_t *get_block);
}
