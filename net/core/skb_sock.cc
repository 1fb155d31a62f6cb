// The socket side of socket buffers: clones owned by their socket, write-charged copies, data
// appended from a socket's page fragment, splice of received data into a pipe, and the error
// queue with its transmit-timestamp and acknowledgement records.
//
// Error-queue buffers are charged to the socket's receive memory (sock_rmem_free returns it);
// the queue has its own lock, taken with interrupts saved, as records come from transmit
// completion in any context. Splice runs with the socket lock held and drops it around the pipe.
#include <norvo/skbuff.h>
#include <norvo/export.h>
#include <norvo/errqueue.h>
#include <norvo/splice.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/highmem.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/timekeeping.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <net/sock.h>
#include <norvo/export.h>
#include <net/dst.h>
#include "skbuff_internal.h"

static constexpr unsigned int SKB_IPPROTO_TCP = 6;

struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	// A socket on its way out (no references left) gets no new clone.
	if (!sk || !atomic_inc_not_zero(&sk->sk_refcnt))
		return NULL;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return NULL;
	}
	clone->sk = sk;
	clone->destructor = sock_efree;
	return clone;
}
EXPORT_SYMBOL(skb_clone_sk);

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	int copyflag = 0;
	int elt = 1;
	struct sk_buff *skb1, **skb_p;

	if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
	    __pskb_pull_tail(skb, skb_pagelen(skb) - skb_headlen(skb)) == NULL)
		return -ENOMEM;

	if (!skb_has_frag_list(skb)) {
		// 128 bytes beyond the need, for the trailers that usually follow.
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}

	skb_p = &skb_shinfo(skb)->frag_list;
	while ((skb1 = *skb_p) != NULL) {
		int ntail = 0;

		// Once one member is shared, every later one is copied too.
		if (skb_shared(skb1))
			copyflag = 1;
		if (skb1->next == NULL && tailbits &&
		    (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) ||
		     skb_tailroom(skb1) < tailbits))
			ntail = tailbits + 128;

		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags ||
		    skb_has_frag_list(skb1)) {
			struct sk_buff *skb2 =
				ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
					   : skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC);

			if (unlikely(skb2 == NULL))
				return -ENOMEM;
			// The copy takes over the member's write charge.
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}
EXPORT_SYMBOL(skb_cow_data);

int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd,
					   struct sk_buff *skb),
			    void *from, int length)
{
	int frg_cnt = skb_shinfo(skb)->nr_frags;
	int offset = 0;
	// The socket's own fragment: tasks carry none here, and the caller holds the socket lock.
	struct page_frag *pfrag = &sk->sk_frag;

	do {
		if (frg_cnt >= (int)MAX_SKB_FRAGS)
			return -EMSGSIZE;
		if (!sk_page_frag_refill(sk, pfrag))
			return -ENOMEM;

		int copy = min_t(int, length, pfrag->size - pfrag->offset);
		int ret = getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset,
				  copy, 0, skb);
		if (ret < 0)
			return -EFAULT;

		skb_fill_page_desc(skb, frg_cnt, pfrag->page, pfrag->offset, copy);
		frg_cnt++;
		pfrag->offset += copy;
		get_page(pfrag->page);

		skb->truesize += copy;
		atomic_add(copy, &sk->sk_wmem_alloc);
		skb->len += copy;
		skb->data_len += copy;
		offset += copy;
		length -= copy;
	} while (length > 0);
	return 0;
}
EXPORT_SYMBOL(skb_append_datato_frags);

// ---- Splice ----

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

// The linear part goes through the socket's page fragment: the pipe holds pages, not kmalloc
// memory whose lifetime the buffer decides.
static struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset,
				   struct sock *sk)
{
	struct page_frag *pfrag = &sk->sk_frag; // under the socket lock, as splice runs

	if (!sk_page_frag_refill(sk, pfrag))
		return NULL;
	*len = min_t(unsigned int, *len, pfrag->size - pfrag->offset);
	memcpy((char *)page_address(pfrag->page) + pfrag->offset,
	       (char *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset += *len;
	return pfrag->page;
}

static bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page,
			     unsigned int offset)
{
	return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
	       (spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len ==
		offset);
}

// Adds one piece; true when the descriptor is full or memory ran out (the walk stops).
static bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len,
			  unsigned int offset, bool linear, struct sock *sk)
{
	if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
		return true;
	if (linear) {
		page = linear_to_page(page, len, &offset, sk);
		if (!page)
			return true;
	}
	if (spd_can_coalesce(spd, page, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(page);
	spd->pages[spd->nr_pages] = page;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->nr_pages++;
	return false;
}

static bool __splice_segment(struct page *page, unsigned int poff, unsigned int plen,
			     unsigned int *off, unsigned int *len, struct splice_pipe_desc *spd,
			     bool linear, struct sock *sk)
{
	if (!*len)
		return true;
	// Skip what lies before the range.
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	poff += *off;
	plen -= *off;
	*off = 0;
	do {
		unsigned int flen = min(*len, plen);

		if (spd_fill_page(spd, page, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

// True when the walk is to stop (descriptor full, memory out, or range done).
static bool __skb_splice_bits(struct sk_buff *skb, unsigned int *offset, unsigned int *len,
			      struct splice_pipe_desc *spd, struct sock *sk)
{
	// A private page-fragment head may be handed out as it is.
	bool linear = !skb->head_frag || skb_cloned(skb);

	if (__splice_segment(virt_to_page(skb->data),
			     (unsigned long)skb->data & (PAGE_SIZE - 1), skb_headlen(skb), offset,
			     len, spd, linear, sk))
		return true;
	for (int seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];

		if (__splice_segment(skb_frag_page(f), f->page_offset, skb_frag_size(f), offset,
				     len, spd, false, sk))
			return true;
	}
	return false;
}

int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags)
{
	struct partial_page partial[MAX_SKB_FRAGS];
	struct page *pages[MAX_SKB_FRAGS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages_max = MAX_SKB_FRAGS,
		.flags = flags,
		.ops = &nosteal_pipe_buf_ops,
		.spd_release = sock_spd_release,
	};
	struct sock *sk = skb->sk;
	int ret = 0;

	if (!__skb_splice_bits(skb, &offset, &tlen, &spd, sk)) {
		struct sk_buff *frag_iter;

		skb_walk_frags(skb, frag_iter) {
			if (!tlen)
				break;
			if (__skb_splice_bits(frag_iter, &offset, &tlen, &spd, sk))
				break;
		}
	}
	if (spd.nr_pages) {
		// The pipe's lock nests outside the socket lock elsewhere.
		release_sock(sk);
		ret = splice_to_pipe(pipe, &spd);
		lock_sock(sk);
	}
	return ret;
}
EXPORT_SYMBOL(skb_splice_bits);

// ---- The error queue ----

void sock_rmem_free(struct sk_buff *skb)
{
	atomic_sub(skb->truesize, &skb->sk->sk_rmem_alloc);
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned int)sk->sk_rcvbuf)
		return -ENOMEM;

	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add(skb->truesize, &sk->sk_rmem_alloc);
	// The reader takes the buffer long after the sender's read section has ended.
	skb_dst_force(skb);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(sock_queue_err_skb);

struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb, *skb_next;
	unsigned long flags;
	int err = 0;

	spin_lock_irqsave(&q->lock, flags);
	skb = __skb_dequeue(q);
	if (skb && (skb_next = skb_peek(q)))
		err = SKB_EXT_ERR(skb_next)->ee.ee_errno;
	spin_unlock_irqrestore(&q->lock, flags);

	sk->sk_err = err;
	if (err)
		sk->sk_error_report(sk);
	return skb;
}
EXPORT_SYMBOL(sock_dequeue_err_skb);

// Timestamps with packet data leak what others sent through this host: only for sockets whose
// owner could read raw packets anyway, unless the switch allows them for all.
static bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	if (sysctl_tstamp_allow_data || tsonly)
		return true;
	bool ret = false;
	read_lock_bh(&sk->sk_callback_lock);
	if (sk->sk_socket && sk->sk_socket->file)
		ret = file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
	read_unlock_bh(&sk->sk_callback_lock);
	return ret;
}

void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);

	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = tstype;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
		// TCP counts keys in bytes from the socket's first one.
		if (sk->sk_protocol == SKB_IPPROTO_TCP)
			serr->ee.ee_data -= sk->sk_tskey;
	}
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(__skb_complete_tx_timestamp);

void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = skb->sk;

	if (!skb_may_tx_timestamp(sk, false)) {
		kfree_skb(skb);
		return;
	}
	// The socket must outlive the queueing, which drops the clone's own reference.
	sock_hold(sk);
	*skb_hwtstamps(skb) = *hwtstamps;
	__skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND);
	sock_put(sk);
}
EXPORT_SYMBOL(skb_complete_tx_timestamp);

void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps,
		     struct sock *sk, int tstype)
{
	struct sk_buff *skb;

	if (!sk)
		return;
	bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
	if (tsonly) {
		skb = alloc_skb(0, GFP_ATOMIC);
		if (skb) {
			skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags;
			skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
		}
	} else {
		if (!skb_may_tx_timestamp(sk, false))
			return;
		skb = skb_clone(orig_skb, GFP_ATOMIC);
	}
	if (!skb)
		return;

	if (hwtstamps)
		*skb_hwtstamps(skb) = *hwtstamps;
	else
		skb->tstamp = ktime_get_real();
	__skb_complete_tx_timestamp(skb, sk, tstype);
}
EXPORT_SYMBOL(__skb_tstamp_tx);

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
	__skb_tstamp_tx(orig_skb, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}
EXPORT_SYMBOL(skb_tstamp_tx);

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
	struct sock *sk = skb->sk;

	skb->wifi_acked_valid = 1;
	skb->wifi_acked = acked;

	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;

	sock_hold(sk);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
	sock_put(sk);
}
EXPORT_SYMBOL(skb_complete_wifi_ack);
