// The socket lock's uncontended taking and release, in line: one locked compare-and-exchange
// of the word the spin lock shares with `owned`. The send and receive calls of a stream take
// and release the lock once or twice each, where the call's frame and argument set-up cost as
// much as the exchange; their misses go to lock_sock_nested and release_sock, which try the
// exchange again before they spin.
#pragma once
#include <net/sock.h>

// Changes `owned` from `from` to `to` where the exchange finds the spin lock free. Holding the
// spin lock at no time, it leaves bottom halves on. Whoever holds the spin lock at the exchange
// makes it fail, and the caller then takes the spin lock; so does a free lock with the slow-path
// flag in its head, which the spinning way clears.
static __always_inline bool sock_lock_exchange(struct sock *sk, unsigned int from, unsigned int to)
{
	u32 *word = (u32 *)&sk->sk_lock;
	u32 free = READ_ONCE(sk->sk_lock.slock.rlock.raw_lock.head_tail), expect;
	bool held, done;

	asm("cmpb %h[w], %b[w]" : "=@ccnz"(held) : [w] "Q"(free));
	if (unlikely(held))
		return false;
	expect = free + (from << 16);
	asm volatile(LOCK_PREFIX "cmpxchgl %[n], %[word]"
		     : "=@ccz"(done), "+a"(expect), [word] "+m"(*word)
		     : [n] "r"(free + (to << 16))
		     : "memory");
	return done;
}

// Whether the protocol's flags word holds deferred work. The masked flags are set by the owner
// itself, or under the spin lock by whoever found the sock owned (who marks `owned` too), so a
// plain read, straight from memory in the test, sees them; the word's other bits may change
// meanwhile but are masked off. Without a mask the word read is the sock's first, and only the
// mask's test decides. The test is written out: GCC formed it as a copy and an and, in a register
// the release then had to save.
static __always_inline bool release_sock_flags_due(const struct sock *sk, unsigned int mask)
{
	bool due;

	asm("testl %[mask], %[word]"
	    : "=@ccnz"(due)
	    : [mask] "r"(mask),
	      [word] "m"(*(const unsigned long *)((const char *)sk + sk->sk_release_flags_offset)));
	return due;
}

// release_sock's own test: nothing due, no deferral to the protocol, and the exchange done.
static __always_inline bool release_sock_exchange(struct sock *sk)
{
	const unsigned int mask = sk->sk_release_flags_mask;

	return likely(!release_sock_flags_due(sk, mask)) &&
	       (likely(mask) || !sk->sk_prot->release_cb) &&
	       likely(sock_lock_exchange(sk, SOCK_OWNED, 0));
}

static __always_inline void lock_sock_inline(struct sock *sk)
{
	if (unlikely(!sock_lock_exchange(sk, 0, SOCK_OWNED)))
		lock_sock_nested(sk, 0);
}

static __always_inline void release_sock_inline(struct sock *sk)
{
	if (unlikely(!release_sock_exchange(sk)))
		release_sock(sk);
}

// set_bit and clear_bit on the socket's flags word with the word's offset in the instruction:
// through the generic forms' volatile operand the compiler added the offset to the pointer
// first, an instruction more. The same locked instruction on the same word.
static __always_inline void sock_flags_set_bit(long nr, struct socket *sock)
{
	asm volatile(LOCK_PREFIX "btsl %1,%0" : "+m"(sock->flags) : "Ir"(nr) : "memory");
}

static __always_inline void sock_flags_clear_bit(long nr, struct socket *sock)
{
	asm volatile(LOCK_PREFIX "btrl %1,%0" : "+m"(sock->flags) : "Ir"(nr) : "memory");
}

// The wait for data for a caller that wants only the time left, in line: the blocking TCP read
// waits once per wake-up and the call's frame cost as much as the queueing. Its timeout never has
// its address taken, which would cost the caller a stack guard on every call; its one
// address-taken local is the wait entry the queue links, no buffer. Its sleep without a time
// limit (every socket's until SO_RCVTIMEO is set) is schedule() itself, as schedule_timeout makes
// it, without that call between; the lock's release and taking again are in line as well. The
// fresh entry's links are the queue's list add's alone: made empty first, they were stored
// twice, the queue's lock between keeping the first stores.
static __always_inline long sk_wait_data_inline(struct sock *sk, long timeo)
{
	wait_queue_t wait;

	wait.flags = 0;
	wait.private_ = current;
	wait.func = autoremove_wake_function;
	sk_prepare_to_wait_fresh(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	sock_flags_set_bit(SOCK_ASYNC_WAITDATA, sk->sk_socket);
	// The lock's word is worked out from the sock again here: shared with the caller's lock,
	// its address took a stack slot that every read filled.
	asm("" : "+r"(sk));
	release_sock_inline(sk);
	if (skb_queue_empty(&sk->sk_receive_queue)) {
		if (likely(timeo == MAX_SCHEDULE_TIMEOUT))
			schedule();
		else
			timeo = schedule_timeout(timeo);
	}
	lock_sock_inline(sk);
	sock_flags_clear_bit(SOCK_ASYNC_WAITDATA, sk->sk_socket);
	// finish_wait_inline with the queue looked up only where the entry is still on it: the
	// state's store comes first there, and the lookup, an argument, was made ahead of it.
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait.task_list))
		__finish_wait_unlink(sk_sleep(sk), &wait);
	return timeo;
}
