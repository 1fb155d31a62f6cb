// The queueing of a received datagram, the copy of its linear part to the reader and its
// release, as the receive paths that take every datagram this way inline them;
// __sock_queue_rcv_skb (sock.cc) is the same queueing out of line, skb_copy_datagram_iter
// (datagram.cc) the same copy with the walk of fragments behind it, skb_free_datagram_locked
// the same release out of line.
#pragma once
#include <net/sock.h>
#include <norvo/skbuff.h>
#include <norvo/uio.h>
#include <norvo/errno.h>
#include <trace/events/skb.h>
#include <trace/events/sock.h>

// Onto the receive queue, the socket filter already run, with the receive memory charged and the
// reader woken (the default callback only when someone waits or asked for a signal). The charge
// is made under the queue's lock as well as the caller's socket lock: UDP's reader gives its
// memory back under the queue's lock alone (udp_skb_release).
// bh_only: the caller runs with bottom halves off and no hardware interrupt ever takes this
// queue's lock (UDP's: its other takers are the reader, with interrupts or bottom halves off,
// and this queueing, always under the socket's bottom-half lock or from the backlog with bottom
// halves off), so interrupts need not be turned off around it.
template <bool bh_only = false>
static __always_inline int sock_queue_rcv_skb_inline(struct sock *sk, struct sk_buff *skb)
{
	unsigned long flags = 0;
	struct sk_buff_head *list = &sk->sk_receive_queue;
	int truesize;
	bool account;

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	// A destructor of the buffer's past owner runs before the lock, as it always did.
	skb_orphan(skb);
	if (bh_only)
		spin_lock(&list->lock);
	else
		spin_lock_irqsave(&list->lock, flags);
	// sk_rmem_schedule and sk_mem_charge on one test of whether the socket keeps accounts and
	// one read of the size, which the stores between them would make the compiler read again.
	truesize = (int)skb->truesize;
	account = sk_has_account(sk);
	if (account && truesize > sk->sk_forward_alloc &&
	    !__sk_mem_schedule(sk, truesize, SK_MEM_RECV) && !skb->pfmemalloc) {
		if (bh_only)
			spin_unlock(&list->lock);
		else
			spin_unlock_irqrestore(&list->lock, flags);
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}
	skb->dev = NULL;
	// skb_set_owner_r's steps, without its orphaning: the buffer was orphaned above.
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(truesize, &sk->sk_rmem_alloc);
	if (account)
		sk->sk_forward_alloc -= truesize;
	// The drop count as it stood when this buffer arrived, for the drop-count report.
	SOCK_SKB_CB(skb)->dropcount = (u32)atomic_read(&sk->sk_drops);
	__skb_queue_tail(list, skb);
	if (bh_only)
		spin_unlock(&list->lock);
	else
		spin_unlock_irqrestore(&list->lock, flags);

	if (!sock_flag(sk, SOCK_DEAD))
		sk_data_ready(sk);
	return 0;
}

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

extern "C" {
int skb_copy_head_fault(struct iov_iter *to, size_t left);
int skb_copy_datagram_head_other(const struct sk_buff *skb, int offset, struct iov_iter *to,
				 int len);
}

// The copy of len bytes that lie in the linear part. Most go into a user segment with room for
// all of them: the cursor moves once, before the copy, so that nothing of it is kept across the
// string move's fixed registers, and a fault (rare) moves it back to where copy_to_iter leaves
// it. Any other cursor takes copy_to_iter's steps out of line.
static __always_inline int skb_copy_datagram_head_moved(const struct sk_buff *skb, int offset,
							struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	const struct iovec *iov = to->iov;
	size_t end = to->iov_offset + (size_t)len;

	if (likely(iter_is_iovec(to) && (size_t)len <= to->count && end <= iov->iov_len)) {
		char __user *base = (char __user *)iov->iov_base + to->iov_offset;

		to->count -= (size_t)len;
		if (end == iov->iov_len) {
			to->iov = iov + 1;
			to->nr_segs--;
			to->iov_offset = 0;
		} else {
			to->iov_offset = end;
		}
		size_t left = __copy_to_user_small(base, skb->data + offset, (size_t)len);
		if (unlikely(left))
			return skb_copy_head_fault(to, left);
		return 0;
	}
	return skb_copy_datagram_head_other(skb, offset, to, len);
}

// skb_copy_datagram_head_moved for a cursor of one user segment, read(2)'s: what is left of the
// segment is the cursor's count, so the count alone answers whether the copy fits and whether it
// ends the segment.
static __always_inline int skb_copy_datagram_head_one(const struct sk_buff *skb, int offset,
						      struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	const struct iovec *iov = to->iov;
	size_t count = to->count;

	if (likely((size_t)len <= count)) {
		char __user *base = (char __user *)iov->iov_base + to->iov_offset;

		count -= (size_t)len;
		to->count = count;
		if (count == 0) {
			to->iov = iov + 1;
			to->nr_segs--;
			to->iov_offset = 0;
		} else {
			to->iov_offset += (size_t)len;
		}
		size_t left = __copy_to_user_small(base, skb->data + offset, (size_t)len);
		if (unlikely(left))
			return skb_copy_head_fault(to, left);
		return 0;
	}
	return skb_copy_datagram_head_other(skb, offset, to, len);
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
