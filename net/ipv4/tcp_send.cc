// Sending from user space: user data copied (or pages referenced) into buffers at the tail of
// the write queue, each grown to the size goal so that one buffer leaves as one full segment
// or one offload packet, then pushed, corked or autocorked; and the Fast Open start of a
// sendmsg(MSG_FASTOPEN).
//
// Everything here runs under the socket lock, which the stream waits release while they sleep.
// write_seq and the tail buffer's end_seq always advance together; the send head marks the
// first buffer not yet sent. The socket's page fragment is only used under the socket lock.
#include <net/tcp.h>
#include <net/sock_lock_inline.h>
#include "tcp_internal.h"
#include "tcp_push_lone.h"
#include "../core/page_frag_inline.h"
#include "../core/skb_stash_inline.h"
#include <net/snmp.h>
#include <net/stream.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <norvo/netdevice.h>
#include <norvo/socket.h>
#include <norvo/highmem.h>
#include <norvo/uio.h>
#include <norvo/checksum.h>
#include <norvo/fcntl.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/export.h>
#include <norvo/bug.h>

// The segmentation features all lie in the low word: a type of 16 bits or fewer is decided by
// it alone, in 32-bit arithmetic, which the 64-bit mask would otherwise take in pairs.
static_assert(NETIF_F_GSO_SHIFT == 16 && NETIF_F_GSO_LAST < 32);

// The same for the gather and checksum features a new buffer is set up by.
static_assert(NETIF_F_SG <= 0xffffffffULL && NETIF_F_ALL_CSUM <= 0xffffffffULL);
static bool tcp_route_sg(const struct sock *sk)
{
	return (u32)sk->sk_route_caps & (u32)NETIF_F_SG;
}

static bool tcp_route_csum(const struct sock *sk)
{
	return (u32)sk->sk_route_caps & (u32)NETIF_F_ALL_CSUM;
}
static bool sk_can_gso(const struct sock *sk)
{
	u32 type = (u32)sk->sk_gso_type;

	if (likely(type <= 0xffff)) {
		u32 want = type << NETIF_F_GSO_SHIFT;

		return ((u32)sk->sk_route_caps & want) == want;
	}
	return net_gso_ok(sk->sk_route_caps, sk->sk_gso_type);
}

static bool tcp_skb_can_collapse_to(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->nr_frags < (int)MAX_SKB_FRAGS;
}

// Data continuing the last fragment (same page, adjacent offset) extends it.
static bool tcp_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		return page == skb_frag_page(frag) &&
		       off == (int)(frag->page_offset + skb_frag_size(frag));
	}
	return false;
}

// sk_stream_memory_free with TCP's own test in line where the sock's protocol has it, as every
// TCP sock's does: the call through the protocol's table was most of the test's cost.
static __always_inline bool tcp_send_memory_free(const struct sock *sk)
{
	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	bool (*memory_free)(const struct sock *) = sk->sk_prot->stream_memory_free;

	if (likely(memory_free == tcp_stream_memory_free))
		return __tcp_stream_memory_free(sk);
	return memory_free ? memory_free(sk) : true;
}

// clear_bit of a socket flag with the word addressed from the socket itself: in the send's
// frame the generic form had the word's address formed in a register of its own first.
static __always_inline void tcp_socket_clear_flag(struct socket *sock, int nr)
{
	asm volatile("lock btrl %1, %c2(%0)"
		     :
		     : "r"(sock), "Ir"(nr), "i"(__builtin_offsetof(struct socket, flags))
		     : "memory", "cc");
}

// ---- buffers of the write queue -----------------------------------------------------------

// The words of a write's new buffer that a spare or stashed pair leaves uncleared, the rest
// of its header being cleared as for any taker: the queue's links and the first and last
// sequence numbers and the flags word, which its entail stores before anything reads them,
// the tailroom's bound, which the allocation stores once the charge has held, and what shares
// the links' place up to the send time: the rest of the tree links, which no user of a list
// reads (a tree's insertion stores them all), and the padding before the time. A buffer the
// write frees on a failed charge is freed before its entail, and the free reads none of them.
// Nor is the IP layer's area at the head of the control block cleared: a queued buffer never
// reaches that layer itself, only as the clone or copy its transmit makes, which has that area
// zeroed before it is handed down; no one reads the area of a buffer in the write queue. Nor
// the padding that aligns the control block, which no one reads at all, nor the block's tail
// past TCP's fields: TCP never reads it, the transmit's own clone does not copy it, and every
// layer that uses it in a clone or copy (a receive queue's drop count) stores it first.
static constexpr bool tcp_new_skb_word_stored(unsigned int offset)
{
	constexpr unsigned int cb = __builtin_offsetof(struct sk_buff, cb);
	constexpr unsigned int dev_end =
		__builtin_offsetof(struct sk_buff, dev) + sizeof(((struct sk_buff *)0)->dev);

	return offset < __builtin_offsetof(struct sk_buff, tstamp) ||
	       (offset >= dev_end && offset < cb) ||
	       (offset >= cb && offset < cb + sizeof(((struct tcp_skb_cb *)0)->header)) ||
	       (offset >= cb + sizeof(struct tcp_skb_cb) &&
		offset < cb + sizeof(((struct sk_buff *)0)->cb)) ||
	       offset == cb + __builtin_offsetof(struct tcp_skb_cb, seq) ||
	       offset == cb + __builtin_offsetof(struct tcp_skb_cb, end_seq) ||
	       offset == cb + __builtin_offsetof(struct tcp_skb_cb, tcp_flags) ||
	       offset == __builtin_offsetof(struct sk_buff, reserved_tailroom);
}
// A short write's buffer leaves its length uncleared too: its one copy stores it whole
// (__tcp_add_data<true>), and a buffer freed on a failed charge is freed unread. It is taken
// from the CPU's place of pairs alone (alloc_skb_fclone_spare_first), whose pairs hold some
// words cleared or set already (skb_fclone_spare_word_clear, skb_fclone_spare_word_set): those
// are left too.
static constexpr bool tcp_short_skb_word_stored(unsigned int offset)
{
	return tcp_new_skb_word_stored(offset) || offset == __builtin_offsetof(struct sk_buff, len) ||
	       skb_fclone_spare_word_clear(offset) || skb_fclone_spare_word_set(offset);
}
static_assert(__builtin_offsetof(struct sk_buff, len) % sizeof(u32) == 0 &&
	      sizeof(((struct sk_buff *)0)->len) == sizeof(u32));
static_assert(__builtin_offsetof(struct sk_buff, next) == 0 &&
	      __builtin_offsetof(struct sk_buff, prev) == sizeof(u32) &&
	      sizeof(((struct tcp_skb_cb *)0)->seq) == sizeof(u32) &&
	      __builtin_offsetof(struct tcp_skb_cb, header) == 0 &&
	      sizeof(((struct tcp_skb_cb *)0)->header) % sizeof(u32) == 0 &&
	      __builtin_offsetof(struct sk_buff, cb) % sizeof(u32) == 0 &&
	      sizeof(struct tcp_skb_cb) % sizeof(u32) == 0 &&
	      (__builtin_offsetof(struct sk_buff, dev) + sizeof(((struct sk_buff *)0)->dev)) %
			      sizeof(u32) == 0 &&
	      __builtin_offsetof(struct sk_buff, reserved_tailroom) % sizeof(u32) == 0 &&
	      sizeof(((struct sk_buff *)0)->reserved_tailroom) == sizeof(u32));

// The words of the connect's SYN buffer that a pair from the CPU's place leaves uncleared: those
// a write's new buffer leaves (tcp_new_skb_word_stored), the connect's set-up storing the
// sequence numbers and the flags word (tcp_init_syn_skb) and its queueing the links; the
// segment count, which the set-up stores whole; the send time, both halves of which the SYN's
// transmit stores first, before anything that can fail (a Fast Open SYN takes its data's, which
// was stored so); and the words every pair in the place holds cleared. The buffer is freed
// unread on a failed charge, as a write's is.
static constexpr bool tcp_syn_skb_word_stored(unsigned int offset)
{
	constexpr unsigned int stamp = __builtin_offsetof(struct sk_buff, skb_mstamp);
	constexpr unsigned int cb = __builtin_offsetof(struct sk_buff, cb);

	return tcp_new_skb_word_stored(offset) || skb_fclone_spare_word_clear(offset) ||
	       (offset >= stamp && offset < stamp + sizeof(struct skb_mstamp)) ||
	       offset == cb + __builtin_offsetof(struct tcp_skb_cb, tcp_gso_segs);
}
static_assert(sizeof(struct skb_mstamp) == 2 * sizeof(u32) &&
	      __builtin_offsetof(struct sk_buff, skb_mstamp) % sizeof(u32) == 0 &&
	      sizeof(((struct tcp_skb_cb *)0)->tcp_gso_segs) == sizeof(u32) &&
	      __builtin_offsetof(struct tcp_skb_cb, tcp_gso_segs) % sizeof(u32) == 0);

// The control block's word of the flags, the SACK marks and the field byte (little-endian, flags
// first), which a charged buffer's entail stores whole.
static constexpr unsigned int tcp_skb_flags_word =
	__builtin_offsetof(struct tcp_skb_cb, tcp_flags) / sizeof(u32);
static_assert(__builtin_offsetof(struct tcp_skb_cb, tcp_flags) % sizeof(u32) == 0 &&
	      __builtin_offsetof(struct tcp_skb_cb, sacked) ==
		      __builtin_offsetof(struct tcp_skb_cb, tcp_flags) + 1 &&
	      __builtin_offsetof(struct tcp_skb_cb, ip_dsfield) ==
		      __builtin_offsetof(struct tcp_skb_cb, tcp_flags) + 2 &&
	      __builtin_offsetof(struct tcp_skb_cb, ack_seq) ==
		      __builtin_offsetof(struct tcp_skb_cb, tcp_flags) + sizeof(u32));

// The steps of tcp_sendmsg have their bodies in line there; the exported functions are for the
// other callers. `charged`: the new buffer is counted in the sock's queued memory and charged
// to it here, where it is scheduled, with its size read once; its entail (__skb_entail<true>,
// which must follow before anything reads either count) does neither again. `bulk`: a buffer
// of a write that fills one after another, whose pairs the CPU's stash holds. A charged buffer
// that is not a bulk one, a short write's, comes with its header released
// (alloc_skb_fclone_spare_first), as its entail (__skb_entail<true, true, true>) would leave it.
// `left`: for a buffer neither charged nor bulk, the words its taker stores before anything reads
// them, which a pair from the CPU's place leaves uncleared.
template <bool charged = false, bool bulk = false, bool (*left)(unsigned int) = nullptr>
static __always_inline struct sk_buff *__sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	struct sk_buff *skb;
	unsigned int total;

	size = ALIGN(size, 4);
	total = (unsigned int)(size + sk->sk_prot->max_header);

	// A charged buffer is a write's, which entails it at once (tcp_new_skb_word_stored; a
	// short write's, tcp_short_skb_word_stored).
	skb = bulk ? __alloc_skb_fclone_stash_first<true, tcp_new_skb_word_stored>(total, gfp)
	      : charged ? alloc_skb_fclone_spare_first<tcp_short_skb_word_stored, true>(total, gfp)
			: alloc_skb_fclone_spare_first<left>(total, gfp);
	if (likely(skb)) {
		int truesize = (int)skb->truesize;

		// A write's buffer is charged to TCP, which accounts its memory.
		if (charged ? sk_wmem_schedule_charge_accounted(sk, truesize)
			    : sk_wmem_schedule(sk, truesize)) {
			if (charged)
				sk->sk_wmem_queued += truesize;
			skb_reserve(skb, sk->sk_prot->max_header);
			// Only size bytes may go in the head; the rest is the header reserve's.
			skb->reserved_tailroom = (u32)(skb->end - skb->tail - size);
			return skb;
		}
		__kfree_skb(skb);
	} else {
		sk->sk_prot->enter_memory_pressure(sk);
		// Queue less until memory comes back, unless the user fixed the size.
		if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
			sk->sk_sndbuf = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
			sk->sk_sndbuf = max(sk->sk_sndbuf, SOCK_MIN_SNDBUF);
		}
	}
	return nullptr;
}

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	return __sk_stream_alloc_skb(sk, size, gfp);
}

// The connect's SYN buffer, which stores the words tcp_syn_skb_word_stored names before anything
// reads them.
struct sk_buff *sk_stream_alloc_syn_skb(struct sock *sk, gfp_t gfp)
{
	return __sk_stream_alloc_skb<false, false, tcp_syn_skb_word_stored>(sk, 0, gfp);
}

// `nothing_unsent`: the caller has found no send head, under the lock it has held since.
// `released`: the charged buffer came with its header released (a short write's).
template <bool charged = false, bool nothing_unsent = false, bool released = false>
static __always_inline void __skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	// A charged buffer is one the write has just set up, its sum and control area cleared
	// with its header.
	if (!charged)
		skb->csum = 0;
	tcb->seq = tcb->end_seq = tp->write_seq;
	// A charged buffer's take left the whole word uncleared (tcp_new_skb_word_stored): its
	// SACK marks and field byte are cleared here with the flags.
	if (charged)
		((u32 *)skb->cb)[tcp_skb_flags_word] = TCPHDR_ACK;
	else
		tcb->tcp_flags = TCPHDR_ACK;
	if (!charged) {
		tcb->sacked = 0;
		skb_header_release(skb);
	} else if (!released) {
		// skb_header_release without its test: no one has had the new buffer to release
		// its header before.
		skb->nohdr = 1;
		atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
	}
	__skb_queue_tail(&sk->sk_write_queue, skb);
	if (nothing_unsent || !sk->sk_send_head) {
		sk->sk_send_head = skb;
		if (!tp->highest_sack)
			tp->highest_sack = skb;
	}
	if (!charged) {
		sk->sk_wmem_queued += (int)skb->truesize;
		sk_mem_charge_accounted(sk, (int)skb->truesize);
	}
	if (tp->nonagle & NAGLEF_PUSH)
		tp->nonagle &= ~NAGLEF_PUSH;
}

void skb_entail(struct sock *sk, struct sk_buff *skb)
{
	__skb_entail(sk, skb);
}
EXPORT_SYMBOL(skb_entail);

// Linear room of a new buffer: a route that can scatter and segment gets a small head (pages
// carry the rest); without segmentation a head that fits one page when the MSS allows. `gso`
// is sk_can_gso, which the caller has already asked for its size goal.
static int select_size(const struct sock *sk, bool sg, bool gso)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int tmp = (int)tp->mss_cache;

	if (sg) {
		if (gso) {
			tmp = (int)SKB_WITH_OVERHEAD(2048 - MAX_TCP_HEADER);
		} else {
			int pgbreak = (int)SKB_WITH_OVERHEAD(PAGE_SIZE - MAX_TCP_HEADER);

			if (tmp >= pgbreak && tmp <= pgbreak + ((int)MAX_SKB_FRAGS - 1) * (int)PAGE_SIZE)
				tmp = pgbreak;
		}
	}
	return tmp;
}

// ---- size goal and pushing ----------------------------------------------------------------

// Segments never exceed half the largest window the peer offered (or all of a tiny one).
static u32 tcp_bound_to_half_wnd(const struct tcp_sock *tp, u32 pktsize)
{
	u32 cutoff;

	if (tp->max_window >= 512)
		cutoff = tp->max_window >> 1;
	else
		cutoff = tp->max_window;

	if (cutoff && pktsize > cutoff)
		return max(cutoff, 68U - tp->tcp_header_len);
	return pktsize;
}

// `large_allowed`: the route can segment and the data is not urgent.
static __always_inline u32 tcp_xmit_size_goal(struct sock *sk, u32 mss_now, bool large_allowed)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 new_size_goal, size_goal;

	if (!large_allowed)
		return mss_now;

	new_size_goal = sk->sk_gso_max_size - 1 - MAX_TCP_HEADER;
	new_size_goal = tcp_bound_to_half_wnd(tp, new_size_goal);

	// Recompute only when the goal moved by a segment or more: the count is cached.
	size_goal = tp->gso_segs * mss_now;
	if (unlikely(new_size_goal < size_goal || new_size_goal >= size_goal + mss_now)) {
		tp->gso_segs = (u16)min(new_size_goal / mss_now, (u32)sk->sk_gso_max_segs);
		size_goal = tp->gso_segs * mss_now;
	}
	return max(size_goal, mss_now);
}

static __always_inline int __tcp_send_mss(struct sock *sk, int *size_goal, int flags, bool gso)
{
	int mss_now = (int)__tcp_current_mss(sk);

	*size_goal = (int)tcp_xmit_size_goal(sk, (u32)mss_now, gso && !(flags & MSG_OOB));
	return mss_now;
}

int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
	return __tcp_send_mss(sk, size_goal, flags, sk_can_gso(sk));
}

static bool forced_push(const struct tcp_sock *tp)
{
	return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1));
}

static void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
	tp->pushed_seq = tp->write_seq;
}

// Hold a short tail back while this socket's earlier packets still sit in the host queues:
// their completion pushes it, usually grown by then.
static bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
	return (int)skb->len < size_goal && sysctl_tcp_autocorking &&
	       skb != skb_peek(&sk->sk_write_queue) &&
	       atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize;
}

// tcp_should_autocork for the buffer a short write has just queued, shorter than the size goal,
// which stands at a segment there: the queue holds it, so its first link is a buffer.
static __always_inline bool tcp_should_autocork_lone(struct sock *sk, struct sk_buff *skb)
{
	return sysctl_tcp_autocorking && skb != sk->sk_write_queue.next &&
	       atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize;
}

// `lone`: the write left the send head alone in the queue, shorter than `mss_now`, on a sock
// not in repair; it is `lone_skb`, which the write has in hand and its push relies on.
static __always_inline void __tcp_push(struct sock *sk, int flags, int mss_now, int nonagle,
				       int size_goal, struct sk_buff *lone_skb = nullptr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const bool lone = lone_skb != nullptr;
	struct sk_buff *skb;

	// A lone write's buffer is the send head it has just queued.
	if (!lone && !tcp_send_head(sk))
		return;

	skb = lone ? lone_skb : tcp_write_queue_tail(sk);
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);

	tcp_mark_urg(tp, flags);

	if (lone ? tcp_should_autocork_lone(sk, skb) : tcp_should_autocork(sk, skb, size_goal)) {
		if (!test_bit(TSQ_THROTTLED, &tp->tsq_flags)) {
			NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPAUTOCORKING);
			set_bit(TSQ_THROTTLED, &tp->tsq_flags);
		}
		// The completion may have run between the test and the flag: test again.
		smp_mb__after_atomic();
		if (atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize)
			return;
	}

	if (flags & MSG_MORE)
		nonagle = NAGLEF_CORK;

	if (lone) {
		// tcp_do_push_pending without its test of the state: the one the write found on
		// entry holds under the lock it has held since, and it is not CLOSE.
		if (tcp_write_xmit_lone_body<false>(sk, (unsigned int)mss_now, nonagle, skb))
			tcp_push_pending_probe(sk);
		return;
	}
	tcp_do_push_pending(sk, (unsigned int)mss_now, nonagle);
}

void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
	__tcp_push(sk, flags, mss_now, nonagle, size_goal);
}


// ---- copying user data --------------------------------------------------------------------

// Where a send's bytes come from: sendmsg's cursor, or write(2)'s one user buffer, whose range
// the system call has checked, as the cursor's import checks it. Both are read and advanced
// only by the copies below, which move as the cursor's one-piece copy does (a fault clears the
// uncopied tail of the piece and counts it not moved).
struct tcp_user_src {
	const char __user *buf;
	size_t left;
};

static __always_inline size_t tcp_src_count(const struct iov_iter *from)
{
	return iov_iter_count(from);
}

static __always_inline size_t tcp_src_count(const struct tcp_user_src *from)
{
	return from->left;
}

// `last`: the copy takes what is left of the source, and nothing reads the source after it,
// whether it succeeds (the send returns) or faults (the send fails): a buffer's record is then
// not moved on, which, its address taken by the copies out of line, the stores would still be.
// The cursor moves as its copy always does.
template <bool last = false>
static __always_inline size_t tcp_src_copy(void *to, size_t n, struct iov_iter *from,
					   bool nocache)
{
	return nocache ? copy_from_iter_nocache(to, n, from) : copy_from_iter(to, n, from);
}

// A fault in the last copy fails the write, which trims the buffer back past the piece: the
// piece's uncopied tail is left as it is rather than cleared, which spares the copy's join with
// the clear and a second test of what it moved.
template <bool last = false>
static __always_inline size_t tcp_src_copy(void *to, size_t n, struct tcp_user_src *from,
					   bool nocache)
{
	size_t left;

	if (last && !nocache) {
		// The whole piece told by the count left alone, which the caller's test then
		// reads: GCC kept n - left and compared it with n.
		left = __copy_from_user_small_nozero(to, from->buf, n);
		return likely(!left) ? n : n - left;
	}
	left = nocache ? __copy_from_user_nocache(to, from->buf, n)
		       : __copy_from_user_small(to, from->buf, n);
	size_t done = n - left;

	if (!last) {
		from->buf += done;
		from->left -= done;
	}
	return done;
}

static __always_inline size_t tcp_src_copy_page(struct page *page, size_t off, size_t n,
						struct iov_iter *from)
{
	return copy_page_from_iter(page, off, n, from);
}

// A high page is mapped around the copy: the cursor's copy does that, so the buffer is handed
// to it as a cursor, out of the send's frame.
static noinline size_t tcp_src_copy_page(struct page *page, size_t off, size_t n,
					 struct tcp_user_src *from)
{
	struct iovec iov = { .iov_base = (void __user *)from->buf, .iov_len = from->left };
	struct iov_iter it;
	size_t done;

	iov_iter_init(&it, WRITE, &iov, 1, from->left);
	done = copy_page_from_iter(page, off, n, &it);
	from->buf += done;
	from->left -= done;
	return done;
}

// Copies into the linear room; the checksum of the copied bytes is folded in unless the
// device computes it. A short copy leaves the buffer as it was. The caller has cut `copy` to
// the room left, so the tail needs no second check. In line in both of tcp_sendmsg's copies into
// a head, the short write's and the loop's. `fresh`: the buffer is the one the short write has
// just set up, linear and empty; the put then has nothing to test, and the copy is the write's
// last (tcp_src_copy).
template <bool fresh = false, typename Src>
static __always_inline int __tcp_add_data(struct sock *sk, struct sk_buff *skb, Src *from,
					  int copy)
{
	int off = fresh ? 0 : (int)skb->len;
	unsigned char *to;
	size_t n;

	if (fresh) {
		to = skb_tail_pointer(skb);
		skb->tail += copy;
		skb->len = (unsigned int)copy;
	} else {
		to = __skb_put(skb, (unsigned int)copy);
	}

	if (sk->sk_route_caps & NETIF_F_NOCACHE_COPY)
		n = tcp_src_copy<fresh>(to, (size_t)copy, from, true);
	else
		n = tcp_src_copy<fresh>(to, (size_t)copy, from, false);
	if (n != (size_t)copy) {
		__skb_trim(skb, (unsigned int)off);
		return -EFAULT;
	}
	if (skb->ip_summed == CHECKSUM_NONE)
		skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), off);
	return 0;
}


// Copies into a page fragment at the end of the buffer's data. The caller cut `copy` to the
// room left in the fragment's page, so the copy stays inside it: a page of the direct mapping,
// as the sock's allocations give, is copied to in place, without the page copy's call and its
// check of the bounds (PageHighMemLowFirst).
template <typename Src>
static int tcp_copy_to_page(struct sock *sk, Src *from, struct sk_buff *skb, struct page *page,
			    int off, int copy)
{
	size_t n;

	if (!PageHighMemLowFirst(page)) {
		char *to = (char *)lowmem_page_address(page) + off;

		n = tcp_src_copy(to, (size_t)copy, from, false);
		if (n != (size_t)copy)
			return -EFAULT;
		if (skb->ip_summed == CHECKSUM_NONE)
			skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0),
						   (int)skb->len);
	} else {
		n = tcp_src_copy_page(page, (size_t)off, (size_t)copy, from);
		if (n != (size_t)copy)
			return -EFAULT;
		if (skb->ip_summed == CHECKSUM_NONE) {
			void *vaddr = kmap_atomic(page);

			skb->csum = csum_block_add(skb->csum,
						   csum_partial((char *)vaddr + off, copy, 0),
						   (int)skb->len);
			kunmap_atomic(vaddr);
		}
	}
	skb->len += (unsigned int)copy;
	skb->data_len += (unsigned int)copy;
	skb->truesize += (unsigned int)copy;
	sk->sk_wmem_queued += copy;
	sk_mem_charge_accounted(sk, copy);
	return 0;
}

// skb_page_frag_ready for the sock's fragment page, with the page's count read on the page
// itself, which is the sock's own allocation and so never the tail of a compound page.
static __always_inline bool tcp_frag_page_ready(struct page_frag *pfrag)
{
	struct page *page = pfrag->page;

	if (!page)
		return false;
	if (atomic_read(&page->_count) == 1) {
		pfrag->offset = 0;
		return true;
	}
	return pfrag->offset + SK_PAGE_FRAG_MIN <= pfrag->size;
}

// skb_fill_page_desc and get_page for the sock's fragment page, which is the sock's own
// allocation and so never the tail of a compound page: both are made on the page itself,
// without their looks for its compound head.
static __always_inline void tcp_fill_frag_page(struct sk_buff *skb, int i,
					       const struct page_frag *pfrag, int copy)
{
	struct page *page = pfrag->page;
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

	frag->page = page;
	frag->page_offset = pfrag->offset;
	skb_frag_size_set(frag, copy);
	if (page_is_pfmemalloc(page))
		skb->pfmemalloc = true;
	skb_shinfo(skb)->nr_frags = i + 1;
	atomic_inc(&page->_count);
}

static void tcp_unlink_empty_skb(struct sock *sk, struct sk_buff *skb)
{
	if (skb->len)
		return;
	if (tcp_send_head(sk) == skb)
		sk->sk_send_head = nullptr;
	if (tcp_sk(sk)->highest_sack == skb)
		tcp_sk(sk)->highest_sack = nullptr;
	__skb_unlink(skb, &sk->sk_write_queue);
	sk->sk_wmem_queued -= (int)skb->truesize;
	sk_mem_uncharge_accounted(sk, (int)skb->truesize);
	__kfree_skb(skb);
}

static void tcp_tx_timestamp(struct sock *sk, struct sk_buff *skb)
{
	if (sk->sk_tsflags) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);

		sock_tx_timestamp(sk, &shinfo->tx_flags);
		if (shinfo->tx_flags & SKBTX_ANY_TSTAMP)
			shinfo->tskey = TCP_SKB_CB(skb)->seq + skb->len - 1;
	}
}

// ---- Fast Open ----------------------------------------------------------------------------

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
	if (tp->fastopen_req) {
		kfree(tp->fastopen_req);
		tp->fastopen_req = nullptr;
	}
}

static int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err, flags;

	if (!(sysctl_tcp_fastopen & 0x1))
		return -EOPNOTSUPP;
	if (tp->fastopen_req)
		return -EALREADY; // another Fast Open is in progress

	tp->fastopen_req =
		(struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request),
						       sk->sk_allocation);
	if (unlikely(!tp->fastopen_req))
		return -ENOBUFS;
	tp->fastopen_req->data = msg;
	tp->fastopen_req->size = size;

	flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
	err = __inet_stream_connect(sk->sk_socket, (struct sockaddr *)msg->msg_name,
				    (int)msg->msg_namelen, flags);
	*copied = tp->fastopen_req->copied;
	tcp_free_fastopen_req(tp);
	return err;
}

// ---- sendmsg ------------------------------------------------------------------------------

// The waits of tcp_sendmsg, for the connection and for memory: the time left when it succeeded,
// else the (negative) error; a send timeout is never negative. Out of line, so that the
// caller's timeout never has its address taken, which would give every send a stack guard.
// A negative `timeo` is the send's first wait: the socket's timeout is read here, the value it
// had when the send began, as the lock has been held since. Three arguments each, all passed
// in registers.
static noinline long tcp_sendmsg_wait_connect(struct sock *sk, long timeo, int flags)
{
	int err;

	if (timeo < 0)
		timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	err = sk_stream_wait_connect(sk, &timeo);
	return err ? err : timeo;
}

static noinline long tcp_sendmsg_wait_memory(struct sock *sk, long timeo, int flags)
{
	int err;

	if (timeo < 0)
		timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	err = sk_stream_wait_memory(sk, &timeo);
	return err ? err : timeo;
}

// A repair's write into the receive queue, which copies from a message: the one sendmsg would
// have had, out of the write's frame. Nothing of the buffer has been taken yet.
static noinline int tcp_write_rcvq(struct sock *sk, const struct tcp_user_src *from)
{
	struct iovec iov = { .iov_base = (void __user *)from->buf, .iov_len = from->left };
	struct msghdr msg;

	msg.msg_name = nullptr;
	msg.msg_namelen = 0;
	msg.msg_control = nullptr;
	msg.msg_controllen = 0;
	msg.msg_flags = 0;
	msg.msg_iocb = nullptr;
	iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, from->left);
	return tcp_send_rcvq(sk, &msg, from->left);
}

// The body of sendmsg and of write(2). A write has no message (`msg` is null), its flags are
// the file's blocking mode alone, and its bytes come from the buffer as they are, with nothing
// between.
template <typename Src>
static __always_inline int __tcp_sendmsg(struct sock *sk, struct msghdr *msg, Src *from,
					 int write_flags, size_t size)
{
	constexpr bool write = __is_same(Src, struct tcp_user_src);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	int err, copied = 0;
	int mss_now = 0, size_goal, copied_syn = 0;
	bool sg, gso, plain;
	long timeo;

	lock_sock_inline(sk);

	// A write's flags are worked out where they are used, from the file's word taken here,
	// which is kept as it is: most writes use none of them.
	const int flags_in = write ? write_flags : (int)msg->msg_flags;
	auto flags_of = [&]() __attribute__((always_inline)) {
		return write ? ((flags_in & O_NONBLOCK) ? MSG_DONTWAIT : 0) : flags_in;
	};
	if (!write && (flags_of() & MSG_FASTOPEN)) {
		err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
		if (err == -EINPROGRESS && copied_syn > 0)
			goto out;
		else if (err)
			goto out_err;
	}

	// Read at the first wait: most sends never wait.
	timeo = -1;

	// Data may go out with the connection still opening only on a passive Fast Open child.
	if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
	    !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
		timeo = tcp_sendmsg_wait_connect(sk, timeo, flags_of());
		if (timeo < 0) {
			err = (int)timeo;
			goto do_error;
		}
	}

	if (unlikely(tp->repair)) {
		if (tp->repair_queue == TCP_RECV_QUEUE) {
			if constexpr (write)
				copied = tcp_write_rcvq(sk, from);
			else
				copied = tcp_send_rcvq(sk, msg, size);
			goto out_nopush;
		}

		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out_err;

		// The send queue: fill it without sending.
	}

	tcp_socket_clear_flag(sk->sk_socket, SOCK_ASYNC_NOSPACE);

	gso = sk_can_gso(sk);
	mss_now = (int)__tcp_current_mss(sk, &plain);

	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto out_err;

	sg = tcp_route_sg(sk);

	// A write shorter than a segment with nothing unsent, that the head of a new buffer
	// holds whole: the one turn of the loop below that it would take, without the
	// bookkeeping of writes that fill buffers or span them. A socket short of send space
	// goes round the loop, which waits.
	//
	// Less than a segment with nothing unsent goes into buffers of its own, each shorter than
	// a segment: the size goal bounds none of them nor the autocork test of their push, and
	// the segment size, which the goal without offload is and never falls below, stands in
	// for it. A wait below works the goal out afresh. Its cached segment count is read by
	// nothing else, so that the goal's work may wait for the writes that use it.
	//
	// Its push takes a segment with plain options alone (tcp_options_plain), an answer that
	// holds under the lock: this sock's keys change only under it, and its SACK blocks with the
	// segments it receives, which wait in the backlog meanwhile. Others go round the loop.
	if (tcp_src_count(from) < (size_t)mss_now && !tcp_send_head(sk) &&
	    likely(!tp->repair && plain)) {
		size_t count = tcp_src_count(from);
		int head = select_size(sk, sg, gso);

		size_goal = mss_now;

		if (count && count <= (size_t)head && tcp_send_memory_free(sk)) {
			skb = __sk_stream_alloc_skb<true>(sk, head, sk->sk_allocation);
			if (!skb)
				goto wait_for_memory;
			if (tcp_route_csum(sk))
				skb->ip_summed = CHECKSUM_PARTIAL;
			__skb_entail<true, true, true>(sk, skb);
			err = __tcp_add_data<true>(sk, skb, from, (int)count);
			if (err)
				goto do_fault;
			// The buffer is as the entail left it: flags ACK alone, and no segment count
			// yet, its control area having come cleared with it.
			tp->write_seq += (u32)count;
			TCP_SKB_CB(skb)->end_seq += (u32)count;
			tcp_tx_timestamp(sk, skb);
			// The buffer is the send head and the queue's last, within a segment.
			__tcp_push(sk, flags_of(), mss_now, tp->nonagle, size_goal, skb);
			release_sock_inline(sk);
			return (int)count + copied_syn;
		}
	} else {
		size_goal = (int)tcp_xmit_size_goal(
			sk, (u32)mss_now,
			gso && !(flags_of() & MSG_OOB) &&
				(tcp_src_count(from) >= (size_t)mss_now || tcp_send_head(sk)));
	}

	// Declared here, set at the top of every turn: the write above enters the turn's wait.
	int copy, max;

	while (tcp_src_count(from)) {
		copy = 0;
		max = size_goal;

		skb = tcp_write_queue_tail(sk);
		if (tcp_send_head(sk)) {
			if (skb->ip_summed == CHECKSUM_NONE)
				max = mss_now;
			copy = max - (int)skb->len;
		}

		if (copy <= 0) {
new_segment:
			// A new buffer: wait when the socket has queued enough.
			if (!tcp_send_memory_free(sk))
				goto wait_for_sndbuf;

			skb = __sk_stream_alloc_skb<true, true>(sk, select_size(sk, sg, gso),
								sk->sk_allocation);
			if (!skb)
				goto wait_for_memory;

			if (tcp_route_csum(sk))
				skb->ip_summed = CHECKSUM_PARTIAL;

			__skb_entail<true>(sk, skb);
			copy = size_goal;
			max = size_goal;

			// Repair-mode data was sent by the connection being restored: it gets no
			// send time and is never sent from here.
			if (tp->repair)
				TCP_SKB_CB(skb)->sacked |= TCPSEG_REPAIRED;
		}

		if ((size_t)copy > tcp_src_count(from))
			copy = (int)tcp_src_count(from);

		if (!skb_is_nonlinear(skb) && skb_availroom(skb) > 0) {
			copy = min(copy, skb_availroom(skb));
			err = __tcp_add_data(sk, skb, from, copy);
			if (err)
				goto do_fault;
		} else {
			bool merge = true;
			int i = skb_shinfo(skb)->nr_frags;
			struct page_frag *pfrag = &sk->sk_frag;

			// A page with room needs no call; one without needs no second look, and its
			// renewal from the kept pages none either.
			if (!tcp_frag_page_ready(pfrag) && !__sk_page_frag_renew(sk, pfrag))
				goto wait_for_memory;

			if (!tcp_can_coalesce(skb, i, pfrag->page, (int)pfrag->offset)) {
				if (i == (int)MAX_SKB_FRAGS || !sg) {
					tcp_mark_push(tp, skb);
					goto new_segment;
				}
				merge = false;
			}

			copy = min(copy, (int)(pfrag->size - pfrag->offset));

			if (!sk_wmem_schedule_accounted(sk, copy))
				goto wait_for_memory;

			err = tcp_copy_to_page(sk, from, skb, pfrag->page, (int)pfrag->offset,
					       copy);
			if (err)
				goto do_error;

			if (merge)
				skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
			else
				tcp_fill_frag_page(skb, i, pfrag, copy);
			pfrag->offset += (u32)copy;
		}

		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_PSH;

		tp->write_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		tcp_skb_pcount_set(skb, 0);

		copied += copy;
		if (!tcp_src_count(from)) {
			tcp_tx_timestamp(sk, skb);
			goto out;
		}

		if ((int)skb->len < max || (flags_of() & MSG_OOB) || unlikely(tp->repair))
			continue;

		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, (unsigned int)mss_now, NAGLEF_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, (unsigned int)mss_now);
		}
		continue;

wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
		if (copied)
			tcp_push(sk, flags_of() & ~MSG_MORE, mss_now, NAGLEF_PUSH, size_goal);

		timeo = tcp_sendmsg_wait_memory(sk, timeo, flags_of());
		if (timeo < 0) {
			err = (int)timeo;
			goto do_error;
		}

		// The route may have changed while the lock was released.
		gso = sk_can_gso(sk);
		mss_now = __tcp_send_mss(sk, &size_goal, flags_of(), gso);
	}

out:
	if (copied)
		__tcp_push(sk, flags_of(), mss_now, tp->nonagle, size_goal);
out_nopush:
	release_sock_inline(sk);
	return copied + copied_syn;

do_fault:
	tcp_unlink_empty_skb(sk, skb);

do_error:
	if (copied + copied_syn)
		goto out;
out_err:
	err = sk_stream_error(sk, flags_of(), err);
	release_sock(sk);
	return err;
}
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	return __tcp_sendmsg(sk, msg, &msg->msg_iter, 0, size);
}
EXPORT_SYMBOL(tcp_sendmsg);

// write(2) of a TCP socket: sendmsg's body with the buffer itself for the message and cursor
// that the socket layer would build, and the flags a write has (sock_msg_init's). The socket is
// a TCP one whatever its family, so it is bound or needs no binding to send. Its address-taken
// local is the buffer's record, which only the copies read: no stack guard. Untraced, as the
// socket layer's transfer that jumps here is.
notrace __no_stack_protector ssize_t tcp_write_user(struct file *file, const char __user *buf,
					      size_t len)
{
	struct sock *sk = ((struct socket *)file->private_data)->sk;
	struct tcp_user_src from = { .buf = buf, .left = len };

	return __tcp_sendmsg(sk, nullptr, &from, (int)file->f_flags, len);
}

// ---- sendpage -----------------------------------------------------------------------------

static ssize_t do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size,
				int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mss_now, size_goal;
	int err;
	ssize_t copied;
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

	if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
	    !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto out_err;
	}

	clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);

	mss_now = tcp_send_mss(sk, &size_goal, flags);
	copied = 0;

	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto out_err;

	while (size > 0) {
		struct sk_buff *skb = tcp_write_queue_tail(sk);
		int copy, i;
		bool can_coalesce;

		if (!tcp_send_head(sk) || (copy = size_goal - (int)skb->len) <= 0 ||
		    !tcp_skb_can_collapse_to(skb)) {
new_segment:
			if (!sk_stream_memory_free(sk))
				goto wait_for_sndbuf;

			skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
			if (!skb)
				goto wait_for_memory;

			skb_entail(sk, skb);
			copy = size_goal;
		}

		if ((size_t)copy > size)
			copy = (int)size;

		i = skb_shinfo(skb)->nr_frags;
		can_coalesce = tcp_can_coalesce(skb, i, page, offset);
		if (!can_coalesce && i >= (int)MAX_SKB_FRAGS) {
			tcp_mark_push(tp, skb);
			goto new_segment;
		}
		if (!sk_wmem_schedule(sk, copy))
			goto wait_for_memory;

		if (can_coalesce) {
			skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
		} else {
			get_page(page);
			skb_fill_page_desc(skb, i, page, offset, copy);
		}
		skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;

		skb->len += (unsigned int)copy;
		skb->data_len += (unsigned int)copy;
		skb->truesize += (unsigned int)copy;
		sk->sk_wmem_queued += copy;
		sk_mem_charge_accounted(sk, copy);
		skb->ip_summed = CHECKSUM_PARTIAL;
		tp->write_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		tcp_skb_pcount_set(skb, 0);

		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_PSH;

		copied += copy;
		offset += copy;
		size -= (size_t)copy;
		if (!size) {
			tcp_tx_timestamp(sk, skb);
			goto out;
		}

		if ((int)skb->len < size_goal || (flags & MSG_OOB))
			continue;

		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, (unsigned int)mss_now, NAGLEF_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, (unsigned int)mss_now);
		}
		continue;

wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
		tcp_push(sk, flags & ~MSG_MORE, mss_now, NAGLEF_PUSH, size_goal);

		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;

		mss_now = tcp_send_mss(sk, &size_goal, flags);
	}

out:
	if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	return copied;

do_error:
	if (copied)
		goto out;
out_err:
	return sk_stream_error(sk, flags, err);
}

int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	ssize_t res;

	// Referencing the page is only safe when the device gathers and checksums it itself.
	if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM))
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);

	lock_sock(sk);
	res = do_tcp_sendpages(sk, page, offset, size, flags);
	release_sock(sk);
	return (int)res;
}
EXPORT_SYMBOL(tcp_sendpage);
