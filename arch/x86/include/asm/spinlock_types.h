// The architecture's spin lock word: a ticket lock.
//
// `tail` is the next ticket to hand out, `head` the ticket now being served; the lock is free when
// they are equal. Taking a ticket is one locked add to the whole word, so waiters are served in
// arrival order.
#pragma once
#include <norvo/types.h>

typedef u16 __ticket_t;
typedef u32 __ticketpair_t;

#define TICKET_LOCK_INC 1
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

#define __ARCH_SPIN_LOCK_UNLOCKED { { 0 } }
