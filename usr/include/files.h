// Files as the test programs handle them: the kernel's 64-bit status records, and whole small
// files read and written in one call each, the way a test looks at /proc, /sys and its own
// fixtures. Every call returns what the kernel returns (a value or a negated error number).
#pragma once
#include "rt.h"

// The i386 layouts of stat64 and statfs64: packed, as the kernel writes them.
struct stat64 {
	unsigned long long st_dev;
	unsigned char pad0[4];
	unsigned long __st_ino;
	unsigned int st_mode;
	unsigned int st_nlink;
	unsigned long st_uid;
	unsigned long st_gid;
	unsigned long long st_rdev;
	unsigned char pad3[4];
	long long st_size;
	unsigned long st_blksize;
	unsigned long long st_blocks;
	unsigned long st_atime, st_atime_nsec;
	unsigned long st_mtime, st_mtime_nsec;
	unsigned long st_ctime, st_ctime_nsec;
	unsigned long long st_ino;
} __attribute__((packed));
static_assert(sizeof(struct stat64) == 96);

struct statfs64 {
	unsigned int f_type, f_bsize;
	unsigned long long f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	int f_fsid[2];
	unsigned int f_namelen, f_frsize, f_flags, f_spare[4];
} __attribute__((packed));
static_assert(sizeof(struct statfs64) == 84);

// The open flags these helpers use themselves; the programs keep their own full lists.
enum : int {
	FILES_O_RDONLY = 0, FILES_O_WRONLY = 1, FILES_O_RDWR = 2, FILES_O_CREAT = 0100,
	FILES_O_TRUNC = 01000,
};

static inline long open_(const char *path, int flags, int mode = 0644)
{
	return sys(__NR_open, path, flags, mode);
}
static inline long stat_(const char *path, struct stat64 *st) { return sys(__NR_stat64, path, st); }
static inline long lstat_(const char *path, struct stat64 *st)
{
	return sys(__NR_lstat64, path, st);
}
static inline long fstat_(int fd, struct stat64 *st) { return sys(__NR_fstat64, fd, st); }

// The whole file, up to size - 1 bytes, in reads of at most `chunk` bytes (small chunks make a
// file resume its text across reads); the length, or the error of the open or of a failed read.
// The buffer is terminated whatever happens, so that a failed check can still show it.
static inline long read_file(const char *path, char *buf, size_t size, size_t chunk = 4096)
{
	long fd = open_(path, FILES_O_RDONLY), n = 0;
	size_t got = 0;

	buf[0] = 0;
	if (fd < 0)
		return fd;
	while (got + 1 < size) {
		size_t want = size - 1 - got < chunk ? size - 1 - got : chunk;
		n = read((int)fd, buf + got, want);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	buf[got] = 0;
	close((int)fd);
	return n < 0 ? n : (long)got;
}

// One write of the whole text to an existing file: its count, or the error.
static inline long write_file(const char *path, const char *text)
{
	long fd = open_(path, FILES_O_WRONLY);

	if (fd < 0)
		return fd;
	long n = write((int)fd, text, strlen(text));
	close((int)fd);
	return n;
}

// A fixture file with exactly this text, created when missing.
static inline void put_file(const char *path, const char *text)
{
	long fd = open_(path, FILES_O_CREAT | FILES_O_WRONLY | FILES_O_TRUNC);

	if (fd >= 0) {
		write((int)fd, text, strlen(text));
		close((int)fd);
	}
}

// A fixture of `pages` pages, page i filled with the byte 'a' + i, so that a mapping shows which
// page it sees; its descriptor (open for reading and writing), or the error.
static inline int make_file(const char *path, int pages)
{
	static char buf[4096];
	int fd = (int)open_(path, FILES_O_CREAT | FILES_O_RDWR | FILES_O_TRUNC);

	if (fd < 0)
		return fd;
	for (int i = 0; i < pages; i++) {
		memset(buf, 'a' + i, sizeof(buf));
		if (write(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			close(fd);
			return -1;
		}
	}
	return fd;
}

// The test init mounts nothing: /proc is the program's to mount when it is not there yet.
static inline bool mount_proc(void)
{
	long fd = open_("/proc/self/stat", FILES_O_RDONLY);

	if (fd >= 0) {
		close((int)fd);
		return true;
	}
	sys(__NR_mkdir, "/proc", 0555);
	return sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr) == 0;
}

// A fresh tmpfs at dir (made when missing) for a program's fixtures, so that what a case leaves
// behind goes with it; false when it cannot be mounted.
static inline bool mount_scratch(const char *dir)
{
	sys(__NR_mkdir, dir, 0755);
	return sys(__NR_mount, "none", dir, "tmpfs", 0, nullptr) == 0;
}

// Undoes mount_scratch; with detach, a tree a failed case left in use goes as well.
static inline void unmount_scratch(const char *dir, bool detach = false)
{
	sys(52 /* umount2 */, dir, detach ? 2 /* MNT_DETACH */ : 0);
	sys(__NR_rmdir, dir);
}

// Reads a non-blocking event descriptor until nothing is queued, handing each read's bytes to
// take(bytes, length), which returns the number of records they held or -1 when they are
// malformed. The number of records, or -1 for a malformed stream or a read that fails or finds
// the end.
template <typename Take> static inline int read_queued(long fd, void *buf, size_t size, Take take)
{
	int n = 0;

	for (;;) {
		long got = read((int)fd, buf, size);

		if (got == -11 /* EAGAIN */)
			return n;
		if (got <= 0)
			return -1;
		int records = take((const char *)buf, got);
		if (records < 0)
			return -1;
		n += records;
	}
}
