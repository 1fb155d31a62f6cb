// The record-per-read view of the kernel log (/dev/kmsg): each reader has its own position and
// gets one record per read as a structured line; writers add lines to the log. The file
// operations wrap these around the user copies and the reader's lock.
#pragma once
#include "readers.h"
#include <norvo/mutex.h>

// Longest line handed to a reader: header, escaped text and dictionary lines.
#define CONSOLE_EXT_LOG_MAX 8192

struct devkmsg_user {
	u64 seq;
	u32 idx;
	enum log_flags prev; // flags of the record last returned to this reader
	struct mutex lock; // serialises the reads of one open file
	char buf[CONSOLE_EXT_LOG_MAX];
};

extern "C" {
// Renders a record as a /dev/kmsg line into buf of size bytes; returns its length. A line that
// would not fit (only a long dictionary can make it so) is cut after its last whole character
// and still ends with a newline.
size_t devkmsg_format(const struct printk_log *msg, u64 seq, enum log_flags prev, char *buf, size_t size);

// Starts a reader at the oldest stored record.
void devkmsg_user_init(struct devkmsg_user *user);
// Returns the next record's line: its length, -EAGAIN when there is none yet, -EPIPE once after
// records were lost (the next read goes on from the oldest one), -EINVAL when the line is longer
// than count (the record is consumed), -EFAULT when the copy fails.
ssize_t devkmsg_read_record(struct devkmsg_user *user, char *buf, size_t count, log_copy_t copy);
// Repositions a reader: SEEK_SET to the oldest record, SEEK_END past the newest, SEEK_DATA to
// where a read-all starts. Only offset 0 is allowed.
loff_t devkmsg_seek(struct devkmsg_user *user, loff_t offset, int whence);
// Whether records wait for the reader, and whether it lost some.
bool devkmsg_pending(struct devkmsg_user *user, bool *lost);

// The "<N>" prefix of a written line: 0 and no change when there is none, else its length, with
// *facility and *level set from N. -EINVAL when N names a facility beyond the record's field.
int devkmsg_parse_prefix(const char *line, int *facility, int *level);
// Stores one written line (len bytes, not terminated) in the log; returns len or an error.
ssize_t devkmsg_write_text(const char *text, size_t len);
extern const struct file_operations kmsg_fops;
}

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#endif
