// The architecture's lock words: the ticket spin lock and the queued reader-writer lock.
//
// Ticket word (16 bits): `tail` (high byte) is the next ticket to hand out, `head` (low byte) the
// ticket now being served. Tickets advance in steps of two so that bit 0 of `head` can carry the
// slow-path flag: set by a paravirtual guest's waiter that went to sleep in the hypervisor and must
// be kicked at release. `tail` never carries it. The lock is free when head and tail are equal
// ignoring bit 0; 128 distinct tickets are plenty for 32 CPUs.
//
// Queued reader-writer word: `cnts` low byte is the writer state (0 none, 1 a writer waits at the
// queue head, 0xff a writer holds it), bits 8-31 count readers in units of 256; `lock` is a ticket
// lock that queues contending lockers in arrival order.
#pragma once
#include <norvo/types.h>

typedef u8 __ticket_t;
typedef u16 __ticketpair_t;

#define TICKET_LOCK_INC 2
#define TICKET_SLOWPATH_FLAG ((__ticket_t)1)
#define TICKET_SHIFT (sizeof(__ticket_t) * 8)

struct __raw_tickets {
	__ticket_t head, tail;
};

typedef struct arch_spinlock {
	union {
		__ticketpair_t head_tail;
		struct __raw_tickets tickets;
	};
} arch_spinlock_t;

static_assert(sizeof(arch_spinlock_t) == 2, "the ticket word is 16 bits");
static_assert(__builtin_offsetof(struct __raw_tickets, head) == 0, "head is the low byte");

#define __ARCH_SPIN_LOCK_UNLOCKED { { 0 } }

typedef struct qrwlock {
	atomic_t cnts;
	arch_spinlock_t lock;
} arch_rwlock_t;

#define __ARCH_RW_LOCK_UNLOCKED { .cnts = { 0 }, .lock = __ARCH_SPIN_LOCK_UNLOCKED }
