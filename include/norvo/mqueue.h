// POSIX message queues: the attribute record and the lock shared with the IPC namespaces.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>

#define MQUEUE_MAGIC 0x19800202

struct mq_attr {
	long mq_flags;
	long mq_maxmsg;
	long mq_msgsize;
	long mq_curmsgs;
	long __reserved[4];
};
static_assert(sizeof(struct mq_attr) == 32);

extern "C" {
// Queue counts, per-user charges and the namespace pointers of the super blocks.
extern spinlock_t mq_lock;
}
