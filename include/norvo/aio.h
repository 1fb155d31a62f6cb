// Native asynchronous I/O: contexts with a completion ring mapped into the process, and the
// requests that complete into it.
#pragma once

#include <norvo/types.h>
#include <norvo/fs.h>

struct mm_struct;
struct kioctx;

// The user's control block.
struct iocb {
	u64 aio_data;
	u32 aio_key;
	u32 aio_reserved1;
	u16 aio_lio_opcode;
	s16 aio_reqprio;
	u32 aio_fildes;
	u64 aio_buf;
	u64 aio_nbytes;
	s64 aio_offset;
	u64 aio_reserved2;
	u32 aio_flags;
	u32 aio_resfd;
};
static_assert(sizeof(struct iocb) == 64, "iocb is the user record");
static_assert(__builtin_offsetof(struct iocb, aio_lio_opcode) == 16, "iocb is the user record");
static_assert(__builtin_offsetof(struct iocb, aio_buf) == 24, "iocb is the user record");
static_assert(__builtin_offsetof(struct iocb, aio_flags) == 56, "iocb is the user record");

enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_FSYNC = 2,
	IOCB_CMD_FDSYNC = 3,
	IOCB_CMD_NOOP = 6,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};

#define IOCB_RESFD_FLAG (1 << 0)

// A completion: one ring slot.
struct io_event {
	u64 data;
	u64 obj;
	s64 res;
	s64 res2;
};
static_assert(sizeof(struct io_event) == 32, "io_event is the user record");

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0

// The ring header at the start of the first ring page, shared with user space.
struct aio_ring {
	unsigned id;
	unsigned nr;
	unsigned head;
	unsigned tail;
	unsigned magic;
	unsigned compat_features;
	unsigned incompat_features;
	unsigned header_length;
	struct io_event io_events[];
};
static_assert(sizeof(struct aio_ring) == 32, "aio_ring is the user record");

typedef unsigned long aio_context_t;
typedef int(kiocb_cancel_fn)(struct kiocb *);

extern "C" {
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

void exit_aio(struct mm_struct *mm);
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
}
