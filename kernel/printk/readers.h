// State shared by the readers of the kernel log (the syslog cursor, /dev/kmsg and the dumpers),
// on top of the ring's own (internal.h). All of it is protected by logbuf_lock.
#pragma once
#include "internal.h"

// A reader's copy-out step: copies n bytes and returns how many it could not copy, as the user
// copies do. log_copy_kernel serves readers whose destination is kernel memory.
typedef unsigned long (*log_copy_t)(void *to, const void *from, unsigned long n);

extern "C" {
// Where a read-all starts; moved to the end by the clear actions.
extern u64 clear_seq;
extern u32 clear_idx;
// Bytes of the record at the syslog cursor already returned by a partial read.
extern u32 syslog_partial;

unsigned long log_copy_kernel(void *to, const void *from, unsigned long n);
}

// The lost-record rule: a cursor that fell behind the oldest stored record resumes there.
static inline bool log_cursor_resync(u64 *seq, u32 *idx)
{
	if (*seq >= log_first_seq)
		return false;
	*seq = log_first_seq;
	*idx = log_first_idx;
	return true;
}
