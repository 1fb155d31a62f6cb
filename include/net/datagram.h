// The copy of a received datagram's linear part to the reader and the release of the datagram,
// as the receive paths that take every datagram this way inline them; skb_copy_datagram_iter
// (datagram.cc) is the same copy with the walk of fragments behind it, skb_free_datagram_locked
// the same release out of line.
#pragma once
#include <net/sock.h>
#include <norvo/skbuff.h>
#include <norvo/uio.h>
#include <norvo/errno.h>
#include <trace/events/skb.h>

// Whether len bytes from offset lie in the linear part, as most datagrams' payloads do.
static __always_inline bool skb_datagram_in_head(const struct sk_buff *skb, int offset, int len)
{
	return offset >= 0 && len > 0 && offset + len <= (int)skb_headlen(skb);
}

static __always_inline int __skb_copy_datagram_head(const struct sk_buff *skb, int offset,
						    struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	if (likely(copy_to_iter(skb->data + offset, (size_t)len, to) == (size_t)len))
		return 0;
	// A full user buffer ends the copy without error.
	return iov_iter_count(to) ? -EFAULT : 0;
}

static __always_inline int skb_copy_datagram_iter_inline(const struct sk_buff *skb, int offset,
							 struct iov_iter *to, int len)
{
	if (likely(skb_datagram_in_head(skb, offset, len)))
		return __skb_copy_datagram_head(skb, offset, to, len);
	return skb_copy_datagram_iter(skb, offset, to, len);
}

static __always_inline void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
	bool slow;

	if (likely(atomic_read(&skb->users) == 1))
		smp_rmb();
	else if (likely(!atomic_dec_and_test(&skb->users)))
		return;
	slow = lock_sock_fast(sk);
	skb_orphan(skb);
	sk_mem_reclaim_partial(sk);
	unlock_sock_fast(sk, slow);
	// Freed outside the lock: the buffer's own teardown may be long. A plain one is kept for
	// the CPU's next datagram instead.
	if (!skb_spare_keep(skb))
		__kfree_skb(skb);
}
