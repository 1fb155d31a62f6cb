// The receive side datagram protocols share: taking the next buffer off a sock's receive queue
// (optionally peeking at an offset), waiting for data, freeing or discarding a received buffer
// with the right accounting, poll readiness, and copies between buffers and user iterators.
//
// The receive queue changes only under its own spin lock with interrupts off: producers run in
// softirq and interrupt context. A peeked buffer stays queued; its `peeked` mark keeps protocols
// from counting it twice.
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/net.h>
#include <norvo/skbuff.h>
#include <norvo/highmem.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/uio.h>
#include <norvo/checksum.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/sched/clock.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <trace/events/skb.h>
#include <net/datagram.h>

// Connection-based types report a dropped connection to waiting readers.
static inline int connection_based(struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

notrace int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	unsigned long bits = (unsigned long)key;

	// Pure write-space wake-ups are not for readers.
	if (bits && !(bits & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static int wait_for_more_packets(struct sock *sk, int *err, long *timeo_p,
				 const struct sk_buff *skb)
{
	int error;
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);

	prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

	error = sock_error(sk);
	if (error)
		goto out_err;
	if (sk->sk_receive_queue.prev != skb)
		goto out;
	// A shut-down receive side is the end of the data, not an error.
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == 1 || sk->sk_state == 10))
		goto out_err;
	if (signal_pending(current))
		goto interrupted;
	error = 0;
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk_sleep(sk), &wait);
	return error;
interrupted:
	error = sock_intr_errno(*timeo_p);
out_err:
	*err = error;
	goto out;
out_noerr:
	*err = 0;
	error = 1;
	goto out;
}

// ---- busy polling ---------------------------------------------------------------------------

// A sock may spin on its device instead of sleeping when it was given a budget, knows the NAPI
// context its data arrives through, and its caller has nothing more urgent to do.
static bool sk_can_busy_loop(const struct sock *sk)
{
	return READ_ONCE(sk->sk_ll_usec) && READ_ONCE(sk->sk_napi_id) && !need_resched() &&
	       !signal_pending(current);
}

// Microseconds closely enough for a budget of some: the local clock in units of 1024 ns.
static unsigned long busy_loop_us_clock(void)
{
	return (unsigned long)(local_clock() >> 10);
}

bool sk_busy_loop(struct sock *sk, int nonblock)
{
	unsigned long end_time = busy_loop_us_clock() + READ_ONCE(sk->sk_ll_usec);
	const struct net_device_ops *ops;
	struct napi_struct *napi;
	bool found = false;
	int rc;

	// The driver's poll hands packets to the stack as its receive softirq would.
	local_bh_disable();
	rcu_read_lock();
	napi = napi_by_id(READ_ONCE(sk->sk_napi_id));
	if (!napi || !napi->dev)
		goto out;
	ops = napi->dev->netdev_ops;
	if (!ops->ndo_busy_poll)
		goto out;
	do {
		rc = ops->ndo_busy_poll(napi);
		if (rc == LL_FLUSH_FAILED)
			break;
		if (rc > 0)
			NET_ADD_STATS_BH(sock_net(sk), NORVO_MIB_BUSYPOLLRXPACKETS, rc);
	} while (!nonblock && skb_queue_empty(&sk->sk_receive_queue) && !need_resched() &&
		 !time_after(busy_loop_us_clock(), end_time));
	found = !skb_queue_empty(&sk->sk_receive_queue);
out:
	rcu_read_unlock();
	local_bh_enable();
	return found;
}
EXPORT_SYMBOL(sk_busy_loop);

// ---- taking buffers off the queue ----------------------------------------------------------

// A shared buffer is replaced in the queue by a private clone before it is marked peeked.
static struct sk_buff *skb_set_peeked(struct sk_buff *skb)
{
	struct sk_buff *nskb;

	if (skb->peeked)
		return skb;
	if (!skb_shared(skb))
		goto done;
	nskb = skb_clone(skb, GFP_ATOMIC);
	if (!nskb)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	skb->prev->next = nskb;
	skb->next->prev = nskb;
	nskb->prev = skb->prev;
	nskb->next = skb->next;
	consume_skb(skb);
	skb = nskb;
done:
	skb->peeked = 1;
	return skb;
}

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off,
				    int *err)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct sk_buff *skb, *last;
	unsigned long cpu_flags;
	long timeo;
	int error = sock_error(sk);

	if (error)
		goto no_packet;
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	for (;;) {
		int _off = *off;

		last = (struct sk_buff *)queue;
		spin_lock_irqsave(&queue->lock, cpu_flags);
		skb_queue_walk(queue, skb) {
			last = skb;
			*peeked = skb->peeked;
			if (flags & MSG_PEEK) {
				if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
					_off -= (int)skb->len;
					continue;
				}
				skb = skb_set_peeked(skb);
				error = (int)PTR_ERR_OR_ZERO(skb);
				if (error)
					goto unlock_err;
				atomic_inc(&skb->users);
			} else {
				__skb_unlink(skb, queue);
			}
			spin_unlock_irqrestore(&queue->lock, cpu_flags);
			*off = _off;
			return skb;
		}
		spin_unlock_irqrestore(&queue->lock, cpu_flags);

		// Spinning on the device may bring the data sooner than a wake-up would. Only new
		// buffers are worth a rescan: a peek beyond what is queued would spin for ever.
		if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT) &&
		    READ_ONCE(queue->prev) != last)
			continue;
		error = -EAGAIN;
		if (!timeo)
			goto no_packet;
		if (wait_for_more_packets(sk, err, &timeo, last))
			return NULL;
	}

unlock_err:
	spin_unlock_irqrestore(&queue->lock, cpu_flags);
no_packet:
	*err = error;
	return NULL;
}
EXPORT_SYMBOL(__skb_recv_datagram);

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
	int peeked, off = 0;

	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_partial(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
	__skb_free_datagram_locked(sk, skb);
}
EXPORT_SYMBOL(skb_free_datagram_locked);

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = 0;

	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		// Another reader may have taken it meanwhile.
		if (skb == skb_peek(&sk->sk_receive_queue)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
			err = 0;
		}
		spin_unlock_bh(&sk->sk_receive_queue.lock);
	}
	kfree_skb(skb);
	atomic_inc(&sk->sk_drops);
	sk_mem_reclaim_partial(sk);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

// A fragment outside high memory is mapped for good, a compound one in one piece, and its bytes
// lie inside its allocation by construction: the piece goes straight between its address and
// the iterator. A high page is mapped piece by piece by the page copies. Out of line, so that
// the copy of the linear part, all that most datagrams have, keeps its registers.
static noinline size_t frag_copy(const skb_frag_t *frag, size_t off, size_t len,
					struct iov_iter *iter, bool to_iter)
{
	struct page *page = skb_frag_page(frag);

	if (likely(!PageHighMem(page))) {
		char *addr = (char *)lowmem_page_address(page) + off;

		return to_iter ? copy_to_iter(addr, len, iter) : copy_from_iter(addr, len, iter);
	}
	return to_iter ? copy_page_to_iter(page, off, len, iter)
		       : copy_page_from_iter(page, off, len, iter);
}

// Copies len bytes from offset of the buffer (linear part, page fragments, then the fragment
// list) into or out of the iterator.
static int skb_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *iter,
			     int len, bool to_iter)
{
	int start = (int)skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (to_iter ? copy_to_iter(skb->data + offset, copy, iter) != (size_t)copy
			    : copy_from_iter(skb->data + offset, copy, iter) != (size_t)copy)
			goto short_copy;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		int end;

		WARN_ON_ONCE(start > offset + len);
		end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			size_t done;

			if (copy > len)
				copy = len;
			done = frag_copy(frag, frag->page_offset + offset - start, copy, iter,
					 to_iter);
			if (done != (size_t)copy)
				goto short_copy;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}
	skb_walk_frags(skb, frag_iter) {
		int end;

		WARN_ON_ONCE(start > offset + len);
		end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_datagram_iter(frag_iter, offset - start, iter, copy, to_iter))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	if (!len)
		return 0;
fault:
	return -EFAULT;
short_copy:
	// A full user buffer ends the copy without error.
	if (to_iter && iov_iter_count(iter) == 0)
		return 0;
	return -EFAULT;
}

// The cursor's current user segment takes n more bytes, as a copy through it would move it.
// `one`: the cursor has that segment alone, so its count is what is left of the segment.
template <bool one = false>
static __always_inline void iov_iter_took(struct iov_iter *i, size_t n)
{
	size_t skip = i->iov_offset + n;

	i->count -= n;
	if (one ? i->count == 0 : skip == i->iov->iov_len) {
		i->iov++;
		i->nr_segs--;
		skip = 0;
	}
	i->iov_offset = skip;
}

// A stream read's usual case: the user segment under the cursor has room for all len bytes, and
// the pages are outside high memory. The pieces then go to consecutive user addresses without
// a cursor update each; the cursor moves once, by what was copied, fault or not, as the walk
// would have left it. A high page or a fragment list hands the rest to the walk. A read that
// comes here reaches into the fragments, so its pieces are long: each goes to the out-of-line
// copy without the in-line one's test for a few bytes.
template <bool one = false>
static __always_inline int skb_datagram_to_user(const struct sk_buff *skb, int offset,
						struct iov_iter *iter, int len)
{
	char __user *ubuf = (char __user *)iter->iov->iov_base + iter->iov_offset;
	// All of it, when the copy is done: the cursor then moves by this, and where the user
	// address began is worked out again from the cursor only for a fault or the walk.
	const int total = len;
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	const skb_frag_t *frag = shinfo->frags, *last = frag + shinfo->nr_frags;
	// Where offset falls in the fragments; below zero, in the linear part.
	int skip = offset - (int)skb_headlen(skb);
	unsigned long left;
	int copy;

	if (skip < 0) {
		copy = -skip;
		if (copy > len)
			copy = len;
		left = __copy_to_user_ll(ubuf, skb->data + offset, (unsigned long)copy);
		if (unlikely(left)) {
			ubuf += copy - (int)left;
			goto fault;
		}
		ubuf += copy;
		if ((len -= copy) == 0)
			goto done;
		skip = 0;
	}
	// A read deep into a buffer that merged many passes most fragments by their sizes alone.
	for (; frag < last && skip >= (int)skb_frag_size(frag); frag++)
		skip -= (int)skb_frag_size(frag);
	// Every fragment from here on is copied from its start, but the first from skip: the loop
	// keeps only the user address and what is left, and the offset the walk would need is
	// where it began plus what went out.
	for (; frag < last; frag++) {
		struct page *page = skb_frag_page(frag);

		if (PageHighMemLowFirst(page))
			goto walk;
		copy = (int)skb_frag_size(frag) - skip;
		if (copy > len)
			copy = len;
		left = __copy_to_user_ll(ubuf,
					 (char *)lowmem_page_address(page) + frag->page_offset + skip,
					 (unsigned long)copy);
		if (unlikely(left)) {
			ubuf += copy - (int)left;
			goto fault;
		}
		ubuf += copy;
		if (!(len -= copy))
			goto done;
		skip = 0;
	}
walk: {
	int moved = (int)(ubuf - ((char __user *)iter->iov->iov_base + iter->iov_offset));

	iov_iter_took<one>(iter, (size_t)moved);
	return skb_datagram_iter(skb, offset + moved, iter, len, true);
}
done:
	iov_iter_took<one>(iter, (size_t)total);
	return 0;
fault:
	iov_iter_took<one>(iter,
			   (size_t)(ubuf - ((char __user *)iter->iov->iov_base + iter->iov_offset)));
	return -EFAULT;
}

// Out of line, so that the copy of a linear part alone keeps its short frame; called directly by
// a stream reader, whose reads reach into the fragments.
noinline int skb_copy_datagram_pages(const struct sk_buff *skb, int offset, struct iov_iter *to,
				     int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	if (likely(iter_is_iovec(to) && len > 0 && offset >= 0 &&
		   (size_t)len <= to->iov->iov_len - to->iov_offset && (size_t)len <= to->count))
		return skb_datagram_to_user(skb, offset, to, len);
	return skb_datagram_iter(skb, offset, to, len, true);
}

// skb_copy_datagram_pages for a cursor of one user segment, read(2)'s: the segment's room is the
// cursor's count, so a copy of at least a byte within the count takes the stream's steps without
// the other tests. The offset lies inside the buffer.
noinline int skb_copy_datagram_pages_one(const struct sk_buff *skb, int offset,
					 struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	if (likely((size_t)len - 1 < to->count))
		return skb_datagram_to_user<true>(skb, offset, to, len);
	return skb_datagram_iter(skb, offset, to, len, true);
}

// A copy from the linear part that faulted, its cursor already moved past all len bytes: put it
// where copy_to_iter leaves it, inside the segment behind what was moved (short of the segment's
// end, so the segment it stood in before the move).
noinline int skb_copy_head_fault(struct iov_iter *to, size_t left)
{
	to->count += left;
	if (to->iov_offset == 0) {
		to->iov--;
		to->nr_segs++;
		to->iov_offset = to->iov->iov_len - left;
	} else {
		to->iov_offset -= left;
	}
	return -EFAULT;
}

// A copy from the linear part that the cursor's in-place step does not take, already traced: the
// cursor's general step.
noinline int skb_copy_datagram_head_other(const struct sk_buff *skb, int offset,
					  struct iov_iter *to, int len)
{
	if (likely(copy_to_iter(skb->data + offset, (size_t)len, to) == (size_t)len))
		return 0;
	// A full user buffer ends the copy without error.
	return iov_iter_count(to) ? -EFAULT : 0;
}

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	// A copy that reaches into the fragments goes to their walk at once.
	if (unlikely(!skb_datagram_in_head(skb, offset, len)))
		return skb_copy_datagram_pages(skb, offset, to, len);
	// Most datagrams are read from their linear part alone. The trace comes first, while only
	// the arguments are live.
	return skb_copy_datagram_head_moved(skb, offset, to, len);
}
EXPORT_SYMBOL(skb_copy_datagram_iter);

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	return skb_datagram_iter(skb, offset, from, len, false);
}
EXPORT_SYMBOL(skb_copy_datagram_from_iter);

int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
	int copy = min_t(int, (int)skb_headlen(skb), (int)iov_iter_count(from));
	int frag = skb_shinfo(skb)->nr_frags;

	// The head the caller made room for is filled first; only the rest is sent by reference.
	if (skb_copy_datagram_from_iter(skb, 0, from, copy))
		return -EFAULT;

	while (iov_iter_count(from)) {
		struct page *pages[MAX_SKB_FRAGS];
		unsigned int truesize;
		size_t start;
		ssize_t got;
		int n = 0;

		if (frag == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		got = iov_iter_get_pages(from, pages, ~0U, (unsigned int)(MAX_SKB_FRAGS - frag),
					 &start);
		if (got <= 0)
			return -EFAULT;
		iov_iter_advance(from, (size_t)got);

		// The pinned pages are memory the buffer holds until it is freed: whole pages,
		// charged to the sender like any other of its buffers.
		truesize = (unsigned int)PAGE_ALIGN((size_t)got + start);
		skb->data_len += (unsigned int)got;
		skb->len += (unsigned int)got;
		skb->truesize += truesize;
		if (skb->sk)
			atomic_add((int)truesize, &skb->sk->sk_wmem_alloc);
		while (got) {
			int size = (int)min_t(size_t, (size_t)got, PAGE_SIZE - start);

			skb_fill_page_desc(skb, frag++, pages[n++], (int)start, size);
			start = 0;
			got -= size;
		}
	}
	return 0;
}
EXPORT_SYMBOL(zerocopy_sg_from_iter);

// Copies len bytes from offset into the iterator and adds their sum to *csump, each piece's sum
// placed at its byte position from the start of the copy.
static int skb_copy_and_csum_datagram_at(const struct sk_buff *skb, int offset,
					 struct iov_iter *to, int len, __wsum *csump, int pos)
{
	int start = (int)skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (copy_to_iter(skb->data + offset, (size_t)copy, to) != (size_t)copy)
			return -EFAULT;
		*csump = csum_block_add(*csump, csum_partial(skb->data + offset, copy, 0), pos);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		int end;

		WARN_ON_ONCE(start > offset + len);
		end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			struct page *page = skb_frag_page(frag);
			unsigned int poff = frag->page_offset + (unsigned int)(offset - start);
			__wsum csum = 0;
			int done = 0;

			if (copy > len)
				copy = len;
			// A fragment may span pages of a compound page, each mapped on its own.
			while (done < copy) {
				struct page *p = page + ((poff + (unsigned int)done) >> PAGE_SHIFT);
				unsigned int in = (poff + (unsigned int)done) & ~PAGE_MASK;
				int n = (int)min_t(unsigned int, (unsigned int)(copy - done),
						   (unsigned int)PAGE_SIZE - in);
				u8 *vaddr = (u8 *)kmap(p);

				csum = csum_block_add(csum, csum_partial(vaddr + in, n, 0), done);
				kunmap(p);
				done += n;
			}
			if (copy_page_to_iter(page, poff, (size_t)copy, to) != (size_t)copy)
				return -EFAULT;
			*csump = csum_block_add(*csump, csum, pos);
			if (!(len -= copy))
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	skb_walk_frags(skb, frag_iter) {
		int end;

		WARN_ON_ONCE(start > offset + len);
		end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_copy_and_csum_datagram_at(frag_iter, offset - start, to, copy, csump,
							  pos))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to,
			       int len, __wsum *csump)
{
	return skb_copy_and_csum_datagram_at(skb, offset, to, len, csump, 0);
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram);

// ---- checksum completion ------------------------------------------------------------------------

// A valid sum on a buffer whose device claimed a complete one: the device's sum was wrong.
static void report_device_csum_fault(const struct sk_buff *skb)
{
	netdev_rx_csum_fault(skb->dev);
}

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));

	if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
		report_device_csum_fault(skb);
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

// The whole buffer summed anew; an unshared buffer keeps the sum, so that later checks are free.
__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	__sum16 sum = csum_fold(csum_add(skb->csum, csum));

	if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
		report_device_csum_fault(skb);
	if (!skb_shared(skb)) {
		skb->csum = csum;
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete);

// The payload after hlen header bytes, copied only once its sum (header and payload, from
// skb->csum) has been found valid: a bad datagram leaves the reader's buffer and iterator as
// they were, so the caller can drop it and read the next one into the same place. A reader
// whose buffer is smaller than the payload gets what fits.
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
	int chunk = (int)skb->len - hlen;
	size_t room = iov_iter_count(&msg->msg_iter);

	if (!chunk)
		return 0;
	if (room < (size_t)chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		chunk = (int)room;
	} else {
		if (csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->csum)))
			return -EINVAL;
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			report_device_csum_fault(skb);
	}
	if (skb_copy_datagram_iter(skb, hlen, &msg->msg_iter, chunk))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_msg);

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask;

	sock_poll_wait(file, sk_sleep(sk), wait);
	mask = 0;

	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;

	if (connection_based(sk)) {
		if (sk->sk_state == 7) // closed
			mask |= POLLHUP;
		// Still connecting: nothing can be written yet.
		if (sk->sk_state == 2)
			return mask;
	}
	if (sock_writeable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);
