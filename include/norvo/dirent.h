// The directory-entry records user space reads from getdents and getdents64.
#pragma once
#include <norvo/types.h>

struct norvo_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
} __attribute__((packed, aligned(4)));
static_assert(__builtin_offsetof(struct norvo_dirent64, d_name) == 19);

struct norvo_dirent {
	unsigned long d_ino;
	unsigned long d_off;
	unsigned short d_reclen;
	char d_name[];
};
static_assert(__builtin_offsetof(struct norvo_dirent, d_name) == 10);

struct old_norvo_dirent {
	unsigned long d_ino;
	unsigned long d_offset;
	unsigned short d_namlen;
	char d_name[];
};
