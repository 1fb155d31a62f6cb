// Ticket spin lock operations.
//
// Lock: take a ticket by adding one to `tail` (locked xadd on the whole word, which also returns
// `head`), then spin until `head` reaches it. Unlock: advance `head`. Only the holder writes
// `head`, and x86 keeps a store ordered after the loads and stores before it, so the unlock needs
// no lock prefix; the compiler barrier keeps the critical section inside.
#pragma once
#include <norvo/compiler.h>
#include <asm/spinlock_types.h>
#include <asm/cmpxchg.h>
#include <asm/barrier.h>
#include <asm/processor.h>

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
	struct __raw_tickets inc = { .head = 0, .tail = TICKET_LOCK_INC };
	__ticketpair_t old = xadd(&lock->head_tail, (__ticketpair_t)inc.tail << TICKET_SHIFT);

	inc.head = (__ticket_t)old;
	inc.tail = (__ticket_t)(old >> TICKET_SHIFT);
	while (inc.head != inc.tail) {
		cpu_relax();
		inc.head = READ_ONCE(lock->tickets.head);
	}
	barrier();
}

static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
	arch_spinlock_t old;

	old.head_tail = READ_ONCE(lock->head_tail);
	if (old.tickets.head != old.tickets.tail)
		return 0;
	__ticketpair_t n = old.head_tail + ((__ticketpair_t)TICKET_LOCK_INC << TICKET_SHIFT);
	return cmpxchg(&lock->head_tail, old.head_tail, n) == old.head_tail;
}

static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	barrier();
	asm volatile("addw %1, %0" : "+m"(lock->tickets.head) : "i"(TICKET_LOCK_INC) : "memory", "cc");
}

static __always_inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
	arch_spinlock_t t;
	t.head_tail = READ_ONCE(lock->head_tail);
	return t.tickets.head != t.tickets.tail;
}

static __always_inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
	arch_spinlock_t t;
	t.head_tail = READ_ONCE(lock->head_tail);
	return (__ticket_t)(t.tickets.tail - t.tickets.head) > TICKET_LOCK_INC;
}
