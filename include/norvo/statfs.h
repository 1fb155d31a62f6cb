// File-system status: what a file system's statfs fills, and the records user space reads.
#pragma once
#include <norvo/types.h>

typedef struct {
	int val[2];
} __kernel_fsid_t;

// The fields have the same offsets and widths as those of statfs64; struct statfs has only 32 bits
// for each count, so 2^32 blocks or more do not fit there.
struct kstatfs {
	s32 f_type;
	s32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	__kernel_fsid_t f_fsid;
	s32 f_namelen;
	s32 f_frsize;
	s32 f_flags;
	s32 f_spare[4];
} __attribute__((packed, aligned(4)));

struct statfs {
	u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	__kernel_fsid_t f_fsid;
	u32 f_namelen, f_frsize, f_flags, f_spare[4];
};
static_assert(sizeof(struct statfs) == 64);

// Two words, five 64-bit counts, the 8-byte id and seven words make 84 bytes. That is no multiple
// of 8, so with 8-byte alignment the size would be rounded up to 88.
struct statfs64 {
	u32 f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	__kernel_fsid_t f_fsid;
	u32 f_namelen, f_frsize, f_flags, f_spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct statfs64) == 84);
static_assert(__builtin_offsetof(struct statfs64, f_fsid) == 48);

// Flags reported in f_flags.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
