// Finding a file in a cpio archive in memory ("newc" and "crc" formats), before any file system
// exists.
#pragma once
#include <norvo/types.h>

#define MAX_CPIO_FILE_NAME 18

struct cpio_data {
	void *data; // the file's contents inside the archive; NULL when not found
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; // the rest of the entry's name after the searched path
};

extern "C" {
// The first regular file whose name begins with path; *nextoff receives the offset of the entry
// after it.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
