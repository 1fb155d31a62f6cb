// Ticket spin lock operations on the 16-bit ticket word (see asm/spinlock_types.h).
//
// Lock: one locked exchange-and-add of 2 to `tail` takes a ticket and returns the old word; when
// the old head and tail are equal the lock is ours at once. Otherwise spin until `head` reaches the
// ticket, handing the CPU to the hypervisor (pv_lock_ops.lock_spinning) after every 32768 spins.
// Unlock: only the holder writes `head`, and x86 keeps a store ordered after the loads and stores
// before it, so a plain byte add releases the lock; the compiler barriers keep the critical section
// inside. A paravirtual guest (paravirt_ticketlocks_enabled) releases with a locked add instead, so
// that it sees the slow-path flag that a sleeping waiter set, and kicks that waiter.
#pragma once
#include <norvo/compiler.h>
#include <norvo/jump_label.h>
#include <asm/spinlock_types.h>
#include <asm/cmpxchg.h>
#include <asm/barrier.h>
#include <asm/processor.h>

// Spins of a waiter between two calls of the hypervisor's spinning hook.
#define SPIN_THRESHOLD (1 << 15)

// The paravirtual lock operations. On bare hardware both slots are the no-operation function.
struct pv_lock_ops {
	// A waiter that spun SPIN_THRESHOLD times for `ticket`; may block the virtual CPU (after
	// setting the slow-path flag) until kicked.
	void (*lock_spinning)(struct arch_spinlock *lock, __ticket_t ticket);
	// The releaser found the slow-path flag: wake the virtual CPU that waits for `ticket`.
	void (*unlock_kick)(struct arch_spinlock *lock, __ticket_t ticket);
};

extern "C" {
extern struct pv_lock_ops pv_lock_ops;
extern struct static_key paravirt_ticketlocks_enabled;
}

// Equal as tickets: the slow-path flag in a head does not count.
static __always_inline bool __tickets_equal(__ticket_t one, __ticket_t two)
{
	return !((one ^ two) & ~TICKET_SLOWPATH_FLAG);
}

// The new holder clears the slow-path flag unless somebody queued behind it: with a waiter behind,
// the flag must stay so that this holder's release kicks it. `head` is the value just read, flag
// included.
static __always_inline void __ticket_check_and_clear_slowpath(arch_spinlock_t *lock, __ticket_t head)
{
	if (!(head & TICKET_SLOWPATH_FLAG))
		return;
	arch_spinlock_t old, n;
	old.tickets.head = head;
	old.tickets.tail = (__ticket_t)((head & ~TICKET_SLOWPATH_FLAG) + TICKET_LOCK_INC);
	n.tickets.head = head & ~TICKET_SLOWPATH_FLAG;
	n.tickets.tail = old.tickets.tail;
	cmpxchg(&lock->head_tail, old.head_tail, n.head_tail);
}

extern "C" {
// Spins for `ticket` after the fast path found the lock held; out of line so that every locker
// inlines only the exchange and the comparison. Returns `lock`, so that a locker that works out
// its structure from the lock (arch_spin_lock_owner) need not keep a saved register for it.
arch_spinlock_t *__ticket_spin_lock_wait(arch_spinlock_t *lock, __ticket_t ticket);
}

// The same lock with the word split and compared by the compiler. Two hot paths are allocated
// better around this form than around arch_spin_lock's, whose word must sit in a register with a
// high byte: the whole-space teardown's table loop (an instruction a page) and the switch.
static __always_inline void arch_spin_lock_plain(arch_spinlock_t *lock)
{
	__ticketpair_t old = xadd(&lock->head_tail, (__ticketpair_t)(TICKET_LOCK_INC << TICKET_SHIFT));
	__ticket_t head = (__ticket_t)old;
	__ticket_t ticket = (__ticket_t)(old >> TICKET_SHIFT);

	if (unlikely(head != ticket))
		__ticket_spin_lock_wait(lock, ticket);
	barrier();
}

// Takes a ticket; true when the lock was held, with the ticket to wait for in *ticket. The old
// word's two bytes are compared where the exchange left them, in one instruction: handed the
// word, the compiler split it with a copy and a shift first. The slow-path flag in the head makes
// the bytes differ too, so a free but flagged lock goes the waiting way, which clears it.
static __always_inline bool __ticket_take(arch_spinlock_t *lock, __ticket_t *ticket)
{
	__ticketpair_t old = (__ticketpair_t)(TICKET_LOCK_INC << TICKET_SHIFT);
	bool held;

	asm volatile(LOCK_PREFIX "xaddw %w[old], %[word]\n\t"
		     "cmpb %h[old], %b[old]"
		     : [old] "+Q"(old), [word] "+m"(lock->head_tail), "=@ccnz"(held)
		     :
		     : "memory");
	*ticket = (__ticket_t)(old >> TICKET_SHIFT);
	return held;
}

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
	__ticket_t ticket;

	if (unlikely(__ticket_take(lock, &ticket)))
		__ticket_spin_lock_wait(lock, ticket);
	barrier();
}

// arch_spin_lock of a lock inside *owner, handing back the owner: worked out again from the
// lock's address that the spin's call returns, so a caller keeps nothing live across that call,
// and on the uncontended path it is `owner` itself, in the register it came in.
template <typename T>
static __always_inline T *arch_spin_lock_owner(T *owner, arch_spinlock_t *lock)
{
	__ticket_t ticket;

	if (unlikely(__ticket_take(lock, &ticket))) {
		const long offset = (const char *)lock - (const char *)owner;

		owner = (T *)((char *)__ticket_spin_lock_wait(lock, ticket) - offset);
	}
	barrier();
	return owner;
}

static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
	arch_spinlock_t old, n;

	old.head_tail = READ_ONCE(lock->head_tail);
	if (!__tickets_equal(old.tickets.head, old.tickets.tail))
		return 0;
	// Take the next ticket and drop a stale slow-path flag in one exchange.
	n.head_tail = (__ticketpair_t)(old.head_tail + (TICKET_LOCK_INC << TICKET_SHIFT));
	n.head_tail &= (__ticketpair_t)~TICKET_SLOWPATH_FLAG;
	return cmpxchg(&lock->head_tail, old.head_tail, n.head_tail) == old.head_tail;
}

// The release's site is the static-key site of paravirt_ticketlocks_enabled, and it holds the
// plain byte add itself rather than a no-op before it: switched on, its first five bytes become
// the jump to the paravirtual release below. The add is one instruction of at least five bytes
// (its displacement forced to 32 bits), so no CPU can stop at a boundary inside the patched
// bytes; a copy of it follows the jump's trampoline, from which the patcher checks the site and
// restores it.
static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	barrier();
	asm goto("1: %{disp32%} addb %[inc], %[byte]\n\t"
		 "2:\n\t"
		 ".if 2b - 1b < " __stringify(JUMP_LABEL_NOP_SIZE) "\n\t"
		 ".error \"release site shorter than a jump\"\n\t"
		 ".endif\n\t"
		 ".subsection 1\n\t"
		 "3: %{disp32%} jmp %l[l_pv]\n\t"
		 "%{disp32%} addb %[inc], %[byte]\n\t"
		 ".subsection 0\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 4\n\t"
		 ".long 1b, 3b, %c[key]\n\t"
		 ".popsection"
		 : [byte] "+m"(lock->tickets.head)
		 : [inc] "i"(TICKET_LOCK_INC), [key] "i"(&paravirt_ticketlocks_enabled)
		 : "memory", "cc"
		 : l_pv);
	return;
l_pv:
	__ticket_t head = TICKET_LOCK_INC;
	arch_spinlock_t *kicked;

	// The kick's argument is worked out in the exchange's own step, from its memory operand:
	// taken from `lock`, it was a register of its own that the compiler kept live across the
	// site, on the plain release's path too.
	asm volatile(LOCK_PREFIX "xaddb %b[head], %[byte]\n\t"
		     "leal %[byte], %[kicked]"
		     : [head] "+q"(head), [byte] "+m"(lock->tickets.head), [kicked] "=r"(kicked)
		     :
		     : "memory");
	if (unlikely(head & TICKET_SLOWPATH_FLAG)) {
		head &= ~TICKET_SLOWPATH_FLAG;
		pv_lock_ops.unlock_kick(kicked, (__ticket_t)(head + TICKET_LOCK_INC));
	}
}

static __always_inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
	arch_spinlock_t t;
	t.head_tail = READ_ONCE(lock->head_tail);
	return !__tickets_equal(t.tickets.head, t.tickets.tail);
}

static __always_inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
	arch_spinlock_t t;
	t.head_tail = READ_ONCE(lock->head_tail);
	return (__ticket_t)((t.tickets.tail - t.tickets.head) & ~TICKET_SLOWPATH_FLAG) > TICKET_LOCK_INC;
}

// Waits until the lock is free or has changed hands once; takes nothing.
static __always_inline void arch_spin_unlock_wait(arch_spinlock_t *lock)
{
	__ticket_t head = READ_ONCE(lock->tickets.head);

	for (;;) {
		arch_spinlock_t t;
		t.head_tail = READ_ONCE(lock->head_tail);
		if (__tickets_equal(t.tickets.head, t.tickets.tail) || !__tickets_equal(t.tickets.head, head))
			break;
		cpu_relax();
	}
}
