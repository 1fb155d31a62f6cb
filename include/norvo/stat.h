// File types and permission bits, the attributes a getattr fills, and the stat records user space
// reads (the i386 layouts, checked below).
#pragma once
#include <norvo/types.h>
#include <norvo/time.h>

// The type is a four-bit code, not a set of flags: S_IFBLK (0060000) has the bits of both S_IFDIR
// and S_IFCHR, so testing one bit would mistake a block device for a directory. Mask first, then
// compare: 0040755 & S_IFMT is 0040000, a directory.
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001

#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
// 07777: every mode bit outside S_IFMT.
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

struct kstat {
	// 64 bits wide, while st_ino of struct stat holds 32: a larger number does not fit there.
	u64 ino;
	u32 dev;
	umode_t mode;
	unsigned int nlink;
	uid_t uid;
	gid_t gid;
	u32 rdev;
	loff_t size;
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	unsigned long blksize;
	unsigned long long blocks;
};

struct __old_kernel_stat {
	u16 st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, __pad;
	u32 st_size, st_atime, st_mtime, st_ctime;
};
static_assert(sizeof(struct __old_kernel_stat) == 32);

struct stat {
	u32 st_dev;
	u32 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u32 st_rdev;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime, st_atime_nsec;
	u32 st_mtime, st_mtime_nsec;
	u32 st_ctime, st_ctime_nsec;
	// These two words bring the record from 56 bytes to the 64 asserted below.
	u32 __unused4, __unused5;
};
static_assert(sizeof(struct stat) == 64);
static_assert(__builtin_offsetof(struct stat, st_rdev) == 16);
static_assert(__builtin_offsetof(struct stat, st_atime) == 32);

// Packed with 4-byte alignment because st_size sits at offset 44, not a multiple of 8: natural
// 8-byte alignment of s64 would push it to 48 and shift everything after it.
struct stat64 {
	u64 st_dev;
	u8 __pad0[4];
	// Only 32 bits of room for the inode number; the 64-bit field is st_ino, at the end of the
	// record.
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	u8 __pad3[4];
	s64 st_size;
	u32 st_blksize;
	u64 st_blocks;
	u32 st_atime, st_atime_nsec;
	u32 st_mtime, st_mtime_nsec;
	u32 st_ctime, st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct stat64) == 96);
static_assert(__builtin_offsetof(struct stat64, st_size) == 44);
static_assert(__builtin_offsetof(struct stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(struct stat64, st_ino) == 88);
