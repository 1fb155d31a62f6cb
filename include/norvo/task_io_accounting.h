// Per-thread I/O counters, kept in the task record and summed into the process's signal record
// as threads exit and children are reaped.
#pragma once
#include <norvo/types.h>

struct task_io_accounting {
	// Bytes moved by read and write calls, whatever the file.
	u64 rchar;
	u64 wchar;
	// Read and write calls, counted also when they fail in the file's operation.
	u64 syscr;
	u64 syscw;
	// Bytes brought to or sent toward storage.
	u64 read_bytes;
	u64 write_bytes;
	// Dirty bytes that were dropped before writeback reached them.
	u64 cancelled_write_bytes;
};

static inline void task_io_accounting_add(struct task_io_accounting *dst,
					  const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
	dst->read_bytes += src->read_bytes;
	dst->write_bytes += src->write_bytes;
	dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
