// TCP's segments that are not ordinary data: the active-open SYN (with Fast Open data), the
// SYN-ACK of a simultaneous open and of pending requests, pure ACKs (now or delayed), resets,
// the FIN, and the probes that make the peer answer when its window is closed or the
// connection is idle.
//
// Everything here runs with the socket owned or its spinlock held. A control buffer carries
// no payload; its sequence range covers only SYN or FIN.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_output_internal.h"
#include "tcp_push_lone.h"
#include "../core/skb_stash_inline.h"
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/snmp.h>
#include <net/netns/mib.h>
#include <norvo/module.h>
#include <norvo/socket.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/bug.h>

// Head room every control buffer reserves for the TCP, IP and link headers.
#define TCP_CTL_HEADER_ROOM 304

// The route's feature bit that asks for ECN on its connections.
#define TCP_ROUTE_FEATURE_ECN 0x1

// Control segments that keep a connection alive may dip into the emergency reserve when the
// socket is allowed to.
static gfp_t sk_gfp_atomic(const struct sock *sk, gfp_t gfp_mask)
{
	return gfp_mask | (sk->sk_allocation & __GFP_MEMALLOC);
}

// Charges whole pages for a buffer that must be queued whatever the limits say (the FIN).
static void sk_forced_mem_schedule(struct sock *sk, int size)
{
	int amt;

	if (!sk_has_account(sk) || size <= sk->sk_forward_alloc)
		return;
	amt = (size - sk->sk_forward_alloc + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	atomic_long_add(amt, sk->sk_prot->memory_allocated);
}

// A close's reclaim of the receive queue's memory (sk_mem_reclaim) and its FIN's charge in one
// step: the reclaim gave whole pages back and the charge nearly always took one again at once,
// each with an update of the protocol's total. The forward allocation and the total end as the
// two steps leave them. Under memory pressure the reclaim tests the total between the two to
// lift the pressure, so there the steps stay apart.
static void sk_reclaim_forced_mem_schedule(struct sock *sk, int size)
{
	struct proto *prot = sk->sk_prot;
	int fwd = sk->sk_forward_alloc;
	int pages, amt = 0;

	if (!sk_has_account(sk))
		return;
	if (fwd < SK_MEM_QUANTUM) {
		sk_forced_mem_schedule(sk, size);
		return;
	}
	if (prot->memory_pressure && *prot->memory_pressure) {
		__sk_mem_reclaim(sk);
		sk_forced_mem_schedule(sk, size);
		return;
	}
	pages = fwd >> SK_MEM_QUANTUM_SHIFT;
	fwd &= SK_MEM_QUANTUM - 1;
	if (size > fwd) {
		amt = (size - fwd + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
		fwd += amt * SK_MEM_QUANTUM;
	}
	sk->sk_forward_alloc = fwd;
	if (amt != pages)
		atomic_long_add(amt - pages, prot->memory_allocated);
}

static void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum = 0;

	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->sacked = 0;

	tcp_skb_pcount_set(skb, 1);
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;

	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

// The words of the close's FIN buffer (tcp_alloc_fin_skb) that a pair from either of the CPU's
// places leaves uncleared: those its set-up (tcp_init_fin_skb) stores first, the sequence
// numbers, the segment count and the flags word whole; the links, which its queueing stores,
// and what shares their place up to the send time, the rest of the tree links, which no user
// of a list reads; and the words every pair in the places holds cleared or set
// (skb_fclone_spare_word_clear, skb_fclone_spare_word_set). Nor is the IP layer's area at the
// head of the control block cleared, nor the padding before the block, nor its tail past TCP's
// fields, as for a write's new buffer (tcp_new_skb_word_stored): a queued buffer reaches the
// layers below only as the clone or copy its transmit makes, with that area zeroed first, the
// padding is read by no one, and the tail by no one before storing it. Nothing between the
// allocation and the set-up can fail or free the buffer.
static constexpr bool tcp_fin_skb_word_stored(unsigned int offset)
{
	constexpr unsigned int cb = offsetof(struct sk_buff, cb);
	constexpr unsigned int dev_end = offsetof(struct sk_buff, dev) + sizeof(void *);

	return offset < offsetof(struct sk_buff, tstamp) || (offset >= dev_end && offset < cb) ||
	       (offset >= cb && offset < cb + sizeof(((struct tcp_skb_cb *)0)->header)) ||
	       (offset >= cb + sizeof(struct tcp_skb_cb) &&
		offset < cb + sizeof(((struct sk_buff *)0)->cb)) ||
	       offset == cb + offsetof(struct tcp_skb_cb, seq) ||
	       offset == cb + offsetof(struct tcp_skb_cb, end_seq) ||
	       offset == cb + offsetof(struct tcp_skb_cb, tcp_gso_segs) ||
	       offset == cb + offsetof(struct tcp_skb_cb, tcp_flags) ||
	       skb_fclone_spare_word_clear(offset) || skb_fclone_spare_word_set(offset);
}
static_assert(offsetof(struct sk_buff, next) == 0 && offsetof(struct sk_buff, prev) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->dev) == sizeof(void *) &&
	      (offsetof(struct sk_buff, dev) + sizeof(void *)) % sizeof(u32) == 0 &&
	      offsetof(struct sk_buff, cb) % sizeof(u32) == 0 &&
	      sizeof(((struct tcp_skb_cb *)0)->header) % sizeof(u32) == 0 &&
	      sizeof(struct tcp_skb_cb) % sizeof(u32) == 0 &&
	      offsetof(struct tcp_skb_cb, tcp_flags) % sizeof(u32) == 0 &&
	      sizeof(((struct tcp_skb_cb *)0)->tcp_gso_segs) == sizeof(u32) &&
	      offsetof(struct tcp_skb_cb, tcp_gso_segs) % sizeof(u32) == 0);

// The close's FIN buffer, in line in tcp_send_fin_reclaim, the close's own: a pair from the
// places has only the words its set-up does not store cleared. Any other FIN's (a shutdown's)
// comes from alloc_skb_fclone, cleared whole.
template <bool in_line>
static __always_inline struct sk_buff *tcp_alloc_fin_skb(gfp_t gfp)
{
	return in_line ? __alloc_skb_fclone<tcp_fin_skb_word_stored>(TCP_CTL_HEADER_ROOM, gfp)
		       : alloc_skb_fclone(TCP_CTL_HEADER_ROOM, gfp);
}

// tcp_init_nondata_skb for the FIN's own buffer (tcp_alloc_fin_skb), its shared information set
// up by the allocation and its header cleared but for the words this and the queueing store
// first: the checksum and the segmentation size and type are 0 already; the flags word takes
// the SACK marks and the field byte with the flags; the sequence space's one octet is the FIN's.
static __always_inline void tcp_init_fin_skb(struct sk_buff *skb, u32 seq)
{
	skb->ip_summed = CHECKSUM_PARTIAL;
	((u32 *)skb->cb)[offsetof(struct tcp_skb_cb, tcp_flags) / sizeof(u32)] =
		TCPHDR_ACK | TCPHDR_FIN;
	tcp_skb_pcount_set(skb, 1);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + 1;
}

// tcp_init_nondata_skb for a control segment whose flags word is stored whole, with the SACK
// marks and the field byte (little-endian, flags first): the checksum is the device's, the
// segmentation size and type are 0 already.
template <u8 flags>
static __always_inline void tcp_init_ctl_skb_word(struct sk_buff *skb, u32 seq)
{
	constexpr unsigned int flags_word = offsetof(struct tcp_skb_cb, tcp_flags) / sizeof(u32);

	static_assert(offsetof(struct tcp_skb_cb, tcp_flags) % sizeof(u32) == 0 &&
		      offsetof(struct tcp_skb_cb, sacked) == flags_word * sizeof(u32) + 1 &&
		      offsetof(struct tcp_skb_cb, ip_dsfield) == flags_word * sizeof(u32) + 2 &&
		      offsetof(struct tcp_skb_cb, ack_seq) == (flags_word + 1) * sizeof(u32));
	skb->ip_summed = CHECKSUM_PARTIAL;
	((u32 *)skb->cb)[flags_word] = flags;
	tcp_skb_pcount_set(skb, 1);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + ((flags & TCPHDR_SYN) ? 1 : 0);
}

// The connect's SYN (sk_stream_alloc_syn_skb): a pair from the CPU's place has that word left
// uncleared.
static __always_inline void tcp_init_syn_skb(struct sk_buff *skb, u32 seq)
{
	tcp_init_ctl_skb_word<TCPHDR_SYN>(skb, seq);
}

// A pure ACK in a buffer just allocated (from the caches or the CPU's spare), whose header and
// shared information the allocation set up cleared; a spare taken for the ACK has the flags word
// left uncleared (tcp_ack_word_left).
static __always_inline void tcp_init_ack_skb(struct sk_buff *skb, u32 seq)
{
	tcp_init_ctl_skb_word<TCPHDR_ACK>(skb, seq);
}

// The sequence number of a segment that carries nothing: snd_nxt, unless the peer's window
// ends before it (it shrank), so that the peer does not drop the segment as out of window.
static u32 tcp_acceptable_seq(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!before(tcp_wnd_end(tp), tp->snd_nxt))
		return tp->snd_nxt;
	return tcp_wnd_end(tp);
}

// The words of a spare's header that a pure ACK stores before anything reads them, so that its
// take leaves them uncleared: the stamp (both halves: skb_mstamp_get_tick's for the general
// form, the transmit's clear for the plain one, whose option reads the tick), the control block's
// IP area, which nothing reads before tcp_transmit_ack clears it, and its sequence numbers,
// segment count and flags word (tcp_init_ack_skb), and its owner, which the transmit stores before
// anything reads it; past the cleared words, the size, which is the pure ACK's mark. The acknowledgement number stays cleared, as the owner does: the transmit
// takes the buffer as having none.
// Nor are the words no one reads before a store of its own: the last of the tree links (a
// tree's insertion stores them all, and no list reads it), the padding before the control
// block, which no one reads at all, and the block's tail past TCP's fields (every layer that
// uses it, a receive queue's drop count, stores it first). Nor those the way down stores first:
// the destructor, with the owner; the checksum's start and offset, both halves of which every
// family's send check stores for the device's checksum the ACK asks for; the priority and the
// mark, which each family's queue_xmit stores from the socket before anything below it runs
// (its failure's free reads neither). Nothing on the way to those stores frees the buffer. Nor
// the length and the hash, which the transmit stores whole for a pure ACK (the hash as the
// sock's, 0 where it has none), nor the words every buffer in the CPU's plain place holds
// cleared (skb_spare_word_clear).
static constexpr bool tcp_ack_word_left(unsigned int offset)
{
	constexpr unsigned int stamp = offsetof(struct sk_buff, skb_mstamp);
	constexpr unsigned int cb = offsetof(struct sk_buff, cb);
	constexpr unsigned int ack = cb + offsetof(struct tcp_skb_cb, ack_seq);
	constexpr unsigned int seq = offsetof(struct tcp_skb_cb, seq);
	constexpr unsigned int dev_end = offsetof(struct sk_buff, dev) + sizeof(void *);

	static_assert(sizeof(struct skb_mstamp) == 2 * sizeof(u32) && stamp % sizeof(u32) == 0 &&
		      offsetof(struct skb_mstamp, stamp_us) + sizeof(u32) ==
			      offsetof(struct skb_mstamp, stamp_jiffies));
	// The IP area, then the words tcp_init_ack_skb stores, then the acknowledgement.
	static_assert(offsetof(struct tcp_skb_cb, header) == 0 &&
		      seq == sizeof(((struct tcp_skb_cb *)0)->header) &&
		      offsetof(struct tcp_skb_cb, end_seq) == seq + 4 &&
		      offsetof(struct tcp_skb_cb, tcp_gso_segs) == seq + 8 &&
		      offsetof(struct tcp_skb_cb, tcp_flags) == seq + 12 &&
		      offsetof(struct tcp_skb_cb, ack_seq) == seq + 16);
	// The tree's last link is the third word, past the list's two; the checksum's halves
	// share one word; the tail and the padding are whole words.
	static_assert(offsetof(struct rb_node, rb_left) == 2 * sizeof(u32) &&
		      sizeof(struct rb_node) == 3 * sizeof(u32) && offsetof(struct sk_buff, rbnode) == 0 &&
		      offsetof(struct sk_buff, csum_offset) == offsetof(struct sk_buff, csum_start) + 2 &&
		      offsetof(struct sk_buff, csum_start) % sizeof(u32) == 0 &&
		      sizeof(struct tcp_skb_cb) % sizeof(u32) == 0 && dev_end % sizeof(u32) == 0 &&
		      sizeof(((struct sk_buff *)0)->priority) == sizeof(u32) &&
		      sizeof(((struct sk_buff *)0)->mark) == sizeof(u32) &&
		      sizeof(((struct sk_buff *)0)->len) == sizeof(u32) &&
		      sizeof(((struct sk_buff *)0)->hash) == sizeof(u32));
	return (offset >= stamp && offset < stamp + 2 * sizeof(u32)) ||
	       (offset >= cb && offset < ack) || offset == offsetof(struct sk_buff, sk) ||
	       offset == offsetof(struct sk_buff, truesize) ||
	       offset == offsetof(struct rb_node, rb_left) || (offset >= dev_end && offset < cb) ||
	       (offset >= cb + sizeof(struct tcp_skb_cb) && offset < cb + sizeof(((struct sk_buff *)0)->cb)) ||
	       offset == offsetof(struct sk_buff, destructor) ||
	       offset == offsetof(struct sk_buff, csum_start) ||
	       offset == offsetof(struct sk_buff, priority) || offset == offsetof(struct sk_buff, mark) ||
	       offset == offsetof(struct sk_buff, len) || offset == offsetof(struct sk_buff, hash) ||
	       skb_spare_word_clear(offset);
}

// `spare_first`: the CPU's spare is taken in line, as for a reader's ACKs, which come one at a
// time and are each freed before the next as a rule. Its buffer is a pure ACK's, which stores
// the words tcp_ack_word_left names before anything reads them.
template <bool spare_first = false>
static __always_inline struct sk_buff *__tcp_alloc_ctl_skb(gfp_t gfp)
{
	struct sk_buff *skb =
		spare_first ? alloc_skb_spare_first_leaving<tcp_ack_word_left>(TCP_CTL_HEADER_ROOM, gfp)
			    : alloc_skb(TCP_CTL_HEADER_ROOM, gfp);

	if (skb)
		skb_reserve(skb, TCP_CTL_HEADER_ROOM);
	return skb;
}

// The place's take for a received segment whose ACK goes at once (tcp_send_ack_window's
// `given`): true when the buffer is one the place would take as it is but for its counted
// route, as skb_spare_keep_or_free_routed has it (no owner, security path or tracking; plain,
// linear, its own), and fits the ACK's class as a spare's take asks; it is then set up as that
// take sets a spare up, its route given back. False with the buffer untouched.
static __always_inline bool tcp_ack_takes_received(struct sk_buff *skb, gfp_t gfp)
{
	unsigned long refdst = skb->_skb_refdst;
	unsigned int total = SKB_DATA_ALIGN(TCP_CTL_HEADER_ROOM) +
			     SKB_DATA_ALIGN(sizeof(struct skb_shared_info));

	if (!(refdst && !(refdst & SKB_DST_NOREF) && !skb->destructor &&
	      !((unsigned long)skb->sp | (unsigned long)skb->nfct | (unsigned long)skb->nf_bridge)) ||
	    !skb_recyclable(skb) || !skb_spare_fits(skb_end_offset(skb), total) ||
	    (gfp & (__GFP_DMA | __GFP_ZERO)))
		return false;
	__dst_release((struct dst_entry *)(refdst & SKB_DST_PTRMASK));
	skb_reinit_header_leaving<tcp_ack_word_left>(skb);
	skb_reserve(skb, TCP_CTL_HEADER_ROOM);
	return true;
}

static struct sk_buff *tcp_alloc_ctl_skb(gfp_t gfp)
{
	return __tcp_alloc_ctl_skb(gfp);
}

static void tcp_ecn_make_ect(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	inet->tos = (u8)((inet->tos & ~0x3) | 0x2); // ECT(0)
}

// Picks the route's congestion control when the route names one (and its module can be
// pinned); otherwise the socket keeps what it has.
static void tcp_ca_dst_init(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_congestion_ops *ca;
	u32 ca_key = dst_metric(dst, RTAX_CC_ALGO);

	if (ca_key == TCP_CA_UNSPEC)
		return;
	rcu_read_lock();
	ca = tcp_ca_find_key(ca_key);
	if (ca && try_module_get(ca->owner)) {
		if (icsk->icsk_ca_ops)
			module_put(icsk->icsk_ca_ops->owner);
		icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
		icsk->icsk_ca_ops = ca;
	}
	rcu_read_unlock();
}

// Gives whether the route has no metrics (ipv4_dst_metrics_none), for the SYN's ECN choice.
static bool tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u8 rcv_wscale;
	u32 advmss;
	// Nearly every route: its metrics, each 0, need not be read one by one.
	const bool no_metrics = likely(ipv4_dst_metrics_none(dst));

	tp->tcp_header_len = TCP_BASE_HEADER_LEN +
			     (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	// The lookup's own first test, in line: with no key in the system it finds none.
	if (tcp_md5_keys_in_use() && tp->af_specific && tp->af_specific->md5_lookup &&
	    tp->af_specific->md5_lookup(sk, sk))
		tp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;

	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	// The route's MTU and advertised MSS in line for IPv4's own routes; any other route still
	// asks its operations. The probe's reset and the size's sync in line too, where no window
	// has been offered yet: half the largest, none, bounds nothing.
	const u32 pmtu = no_metrics && !((const struct rtable *)dst)->rt_pmtu
				 ? min(dst->dev->mtu, 65535U)
				 : ipv4_dst_mtu(dst);

	__tcp_mtup_init_synced(sk, pmtu, __tcp_mtu_to_mss(sk, (int)pmtu));

	if (!no_metrics) {
		// A route's congestion control and window bound: none without metrics.
		tcp_ca_dst_init(sk, dst);
		if (!tp->window_clamp)
			tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
	}
	advmss = no_metrics ? ipv4_mtu_advmss(dst->dev->mtu) : ipv4_dst_metric_advmss(dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < advmss)
		advmss = tp->rx_opt.user_mss;
	tp->advmss = (u16)advmss;

	__tcp_initialize_rcv_mss(sk);

	// A receive buffer the user fixed bounds the window.
	if (sk->sk_userlocks & SOCK_RCVBUF_LOCK &&
	    (tp->window_clamp > (u32)tcp_win_from_space(sk->sk_rcvbuf) || tp->window_clamp == 0))
		tp->window_clamp = (u32)tcp_win_from_space(sk->sk_rcvbuf);

	__tcp_select_initial_window(tcp_win_from_space(sk->sk_rcvbuf),
				    tp->advmss - (tp->rx_opt.ts_recent_stamp
							  ? tp->tcp_header_len - TCP_BASE_HEADER_LEN
							  : 0),
				    &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling,
				    &rcv_wscale, no_metrics ? 0 : dst_metric(dst, RTAX_INITRWND));

	tp->rx_opt.rcv_wscale = rcv_wscale;
	tp->rcv_ssthresh = tp->rcv_wnd;

	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	tp->snd_nxt = tp->write_seq;

	if (likely(!tp->repair))
		tp->rcv_nxt = 0;
	else
		tp->rcv_tstamp = tcp_time_stamp;
	tp->rcv_wup = tp->rcv_nxt;
	tp->copied_seq = tp->rcv_nxt;

	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	__tcp_clear_retrans(tp);
	return no_metrics;
}

// The SYN's buffer and the Fast Open data's, each just allocated by the connect: no one has had
// it to release its header before. Its size is read once, where the stores between the two uses
// made each read it again. In line in the connect, which queues every SYN.
static __always_inline void __tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	int truesize = (int)skb->truesize;

	tcb->end_seq += skb->len;
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
	__skb_queue_tail(&sk->sk_write_queue, skb);
	sk->sk_wmem_queued += truesize;
	sk_mem_charge_accounted(sk, truesize);
	tp->write_seq = tcb->end_seq;
	tp->packets_out += tcp_skb_pcount(skb);
}

void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	__tcp_connect_queue_skb(sk, skb);
}
EXPORT_SYMBOL(tcp_connect_queue_skb);

// Fast Open client: the SYN carries the first data when a cookie is cached (or the knob says
// to send data without one). The data is queued as a buffer of its own after the plain SYN, so
// that a retransmission sends the SYN alone and the data after it.
static int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_request *fo = tp->fastopen_req;
	int syn_loss = 0, space, err = 0, copied;
	unsigned long last_syn_loss = 0;
	struct sk_buff *syn_data;

	tp->rx_opt.mss_clamp = tp->advmss; // used when no MSS is cached
	tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);
	// Recent SYN losses: the path may drop SYNs with data or options; back off from both.
	if (syn_loss > 1 &&
	    time_before(jiffies, last_syn_loss + (60 * HZ << syn_loss))) {
		fo->cookie.len = -1;
		goto fallback;
	}

	if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
		fo->cookie.len = -1;
	else if (fo->cookie.len <= 0)
		goto fallback;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	space = tcp_mtu_to_mss(sk, (int)inet_csk(sk)->icsk_pmtu_cookie) +
		(tp->tcp_header_len - TCP_BASE_HEADER_LEN) - 40;
	if (space > (int)fo->size)
		space = (int)fo->size;
	// One page less the header room.
	if (space > 3600)
		space = 3600;
	if (space <= 0)
		goto fallback;

	syn_data = sk_stream_alloc_skb(sk, space, sk->sk_allocation);
	if (!syn_data)
		goto fallback;
	syn_data->ip_summed = CHECKSUM_PARTIAL;
	memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
	copied = (int)copy_from_iter(skb_put(syn_data, space), space, &fo->data->msg_iter);
	if (unlikely(!copied)) {
		kfree_skb(syn_data);
		goto fallback;
	}
	if (copied != space) {
		skb_trim(syn_data, copied);
		space = copied;
	}

	// Everything offered went into the SYN: the send path has nothing left to copy.
	if (space == (int)fo->size)
		fo->data = NULL;
	fo->copied = space;

	tcp_connect_queue_skb(sk, syn_data);

	err = tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation);

	syn->skb_mstamp = syn_data->skb_mstamp;

	// From now on the queued buffer is plain data after the SYN.
	TCP_SKB_CB(syn_data)->seq++;
	TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
	if (!err) {
		tp->syn_data = (fo->copied > 0);
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPORIGDATASENT);
		goto done;
	}

fallback:
	// Send a regular SYN with the Fast Open option asking for a cookie.
	if (fo->cookie.len > 0)
		fo->cookie.len = 0;
	err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
	if (err)
		tp->syn_fastopen = 0;
done:
	fo->cookie.len = -1; // retransmitted SYNs carry no Fast Open option
	return err;
}

// `no_metrics`: the connect found the sock's route without metrics, so without the feature.
static bool tcp_ecn_wanted(struct sock *sk, bool no_metrics)
{
	const struct dst_entry *dst = __sk_dst_get(sk);

	return sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || tcp_ca_needs_ecn(sk) ||
	       (!no_metrics && dst && (dst_metric(dst, RTAX_FEATURES) & TCP_ROUTE_FEATURE_ECN));
}

static void tcp_ecn_send_syn(struct sock *sk, struct sk_buff *skb, bool no_metrics)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->ecn_flags = 0;
	if (tcp_ecn_wanted(sk, no_metrics)) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = ECNF_OK;
		if (tcp_ca_needs_ecn(sk))
			tcp_ecn_make_ect(sk);
	}
}

// The frame's addressed locals are the scale byte the window's choice writes, the Fast Open
// cache's two loss figures and the SYN's option set, a fixed record the option writer fills
// field by field, none of them a buffer: it builds no stack guard.
__no_stack_protector int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int err;

	const bool no_metrics = tcp_connect_init(sk);
	// A sock whose last connection ended without tcp_disconnect may open another.
	tp->tcpm_start = nullptr;

	if (unlikely(tp->repair)) {
		tcp_finish_connect(sk, NULL);
		return 0;
	}

	buff = sk_stream_alloc_syn_skb(sk, sk->sk_allocation);
	if (unlikely(!buff))
		return -ENOBUFS;

	tcp_init_syn_skb(buff, tp->write_seq++);
	tp->retrans_stamp = tcp_time_stamp;
	__tcp_connect_queue_skb(sk, buff);
	tcp_ecn_send_syn(sk, buff, no_metrics);

	// The buffer is a new pair, never cloned nor sent: its clone needs none of the tests of one
	// that may have been out before. The SYN's transmit, in line: the connect is its one first
	// sending (a SYN sent again takes the general way).
	err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
			       : __tcp_transmit_skb<false, true, true>(sk, buff, 1, sk->sk_allocation, 0);
	if (err == -ECONNREFUSED)
		return err;

	// Set after the transmission, so that the SYN counts as new data sent.
	tp->snd_nxt = tp->write_seq;
	tp->pushed_seq = tp->write_seq;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);

	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	return 0;
}
EXPORT_SYMBOL(tcp_connect);

int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_head(sk);

	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_debug("TCP: %s: wrong queue state\n", "tcp_send_synack");
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);

			if (!nskb)
				return -ENOMEM;
			__skb_unlink(skb, &sk->sk_write_queue);
			skb_header_release(nskb);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			sk->sk_wmem_queued -= skb->truesize;
			sk_mem_uncharge_accounted(sk, skb->truesize);
			sk->sk_wmem_queued += nskb->truesize;
			sk_mem_charge_accounted(sk, nskb->truesize);
			sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
			kfree_skb(skb);
			skb = nskb;
		}

		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
		TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_CWR;
		if (!(tcp_sk(sk)->ecn_flags & ECNF_OK))
			TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_ECE;
		else if (tcp_ca_needs_ecn(sk))
			tcp_ecn_make_ect(sk);
	}
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}
EXPORT_SYMBOL(tcp_send_synack);

int tcp_rtx_synack(struct sock *sk, struct request_sock *req)
{
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	struct flowi fl;
	int res;

	res = af_ops->send_synack(sk, NULL, &fl, req, 0, NULL);
	if (!res) {
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPSYNRETRANS);
	}
	return res;
}
EXPORT_SYMBOL(tcp_rtx_synack);

// A pure ACK. `space`, when not 0, is what __tcp_select_window gave a reader that found the
// window opened, with the socket lock held since. Nothing on the way to the header changes what
// that reads (the receive memory, buffer size, clamp, segment size and threshold move only under
// the lock or, for the receive memory, with segments that go to the backlog while the lock is
// owned), and its state changes are ones a second run would only repeat: the header takes it.
// With `space` 0 (tcp_send_ack's) the header works the window out.
// The CPU's spare is taken in line: a reader's ACKs come one at a time, each freed before the
// next as a rule, and so does the ACK of a handshake that kept the SYN-ACK as the spare; where
// it is gone the caches' allocation only looks at the place again. Its buffer is a pure ACK's,
// which stores the words tcp_ack_word_left names before anything reads them. A plain ACK is
// transmitted in this frame, where the call cost a second frame for every ACK; one with SACK
// blocks or a digest goes the general way.
// `given`, when not null: a received segment done with, as the handshake's SYN-ACK is when its
// ACK goes, which would otherwise be kept as the CPU's spare for the ACK to take at once. One
// that the place would take and that fits the ACK's class is the ACK's buffer straight away,
// without the round through the place; anything else goes where the keep would send it, and
// the ACK's buffer comes as for any other.
notrace __no_stack_protector void tcp_send_ack_window(struct sock *sk, u32 space,
						      struct sk_buff *given)
{
	struct sk_buff *buff;

	if (sk->sk_state == TCP_CLOSE) {
		if (unlikely(given))
			skb_spare_keep_or_free_routed(given);
		return;
	}

	tcp_ca_event(sk, CA_EVENT_NON_DELAYED_ACK);

	gfp_t gfp = sk_gfp_atomic(sk, GFP_ATOMIC);

	if (given && tcp_ack_takes_received(given, gfp)) {
		buff = given;
	} else {
		if (given)
			skb_spare_keep_or_free_routed(given);
		buff = __tcp_alloc_ctl_skb<true>(gfp);
	}
	if (!buff) {
		// No memory now: try again as a delayed ACK.
		inet_csk_schedule_ack(sk);
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}

	tcp_init_ack_skb(buff, tcp_acceptable_seq(sk));
	// A pure ACK is freed at once by the device: keep it out of the small-queue accounting.
	buff->truesize = TCP_PURE_ACK_TRUESIZE;
	// The plain form's timestamp takes the tick itself, and the transmit clears the stamp's
	// words before anything else reads them: only the general form's options read the stamp.
	if (likely(tcp_options_plain(tcp_sk(sk)))) {
		__tcp_transmit_skb<true, false, false, true>(sk, buff, 0, GFP_ATOMIC, space);
	} else {
		skb_mstamp_get_tick(&buff->skb_mstamp);
		tcp_transmit_ack(sk, buff, space);
	}
}

notrace void tcp_send_ack(struct sock *sk)
{
	tcp_send_ack_window(sk, 0, nullptr);
}
EXPORT_SYMBOL_GPL(tcp_send_ack);

void tcp_send_delayed_ack(struct sock *sk)
{
	__tcp_send_delayed_ack(sk);
}
EXPORT_SYMBOL(tcp_send_delayed_ack);

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	struct sk_buff *skb = tcp_alloc_ctl_skb(priority);

	if (!skb) {
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPABORTFAILED);
		return;
	}
	tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	skb_mstamp_get_tick(&skb->skb_mstamp);
	if (tcp_transmit_skb(sk, skb, 0, priority))
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPABORTFAILED);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}
EXPORT_SYMBOL(tcp_send_active_reset);

// Appends a FIN buffer the way the send path appends data: it becomes the send head when
// nothing else is unsent.
// The buffer is the FIN's own, just allocated: no one has had it to release its header before,
// and its size is read once, where the stores between the two uses made each read it again.
static __always_inline void tcp_queue_fin_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int truesize = (int)skb->truesize;

	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
	__skb_queue_tail(&sk->sk_write_queue, skb);
	if (!sk->sk_send_head) {
		sk->sk_send_head = skb;
		if (!tp->highest_sack)
			tp->highest_sack = skb;
	}
	sk->sk_wmem_queued += truesize;
	sk_mem_charge_accounted(sk, truesize);
}

// `reclaim`: the caller has just freed receive memory and leaves its reclaim to the FIN
// (tcp_send_fin_reclaim), which takes it in the order the two calls would.
template <bool reclaim>
static __always_inline void __tcp_send_fin(struct sock *sk)
{
	struct sk_buff *skb, *tskb = tcp_write_queue_tail(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// Under memory pressure (or with data still unsent) the FIN rides on the last buffer
	// instead of costing one of its own.
	if (tskb && (tcp_send_head(sk) || tcp_memory_pressure)) {
		if (reclaim)
			sk_mem_reclaim(sk);
coalesce:
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		if (!tcp_send_head(sk)) {
			// Already sent: the FIN goes out with its next retransmission.
			tp->snd_nxt++;
			return;
		}
	} else {
		skb = tcp_alloc_fin_skb<reclaim>(sk->sk_allocation);
		if (unlikely(!skb)) {
			if (reclaim)
				sk_mem_reclaim(sk);
			// The tail is read again rather than kept across the allocation: under
			// the sock's lock nothing else changes the write queue.
			tskb = tcp_write_queue_tail(sk);
			if (tskb)
				goto coalesce;
			return;
		}
		skb_reserve(skb, TCP_CTL_HEADER_ROOM);
		if (reclaim)
			sk_reclaim_forced_mem_schedule(sk, (int)skb->truesize);
		else
			sk_forced_mem_schedule(sk, (int)skb->truesize);
		tcp_init_fin_skb(skb, tp->write_seq);
		tcp_queue_fin_skb(sk, skb);
		tp->write_seq++;
		// Nothing was unsent: the new buffer is the send head, never cloned nor sent. A
		// shutdown's FIN takes the general push, which sends it alike.
		if (reclaim)
			tcp_push_new_fin(sk, tcp_current_mss_synced(sk));
		else
			__tcp_push_pending_frames(sk, tcp_current_mss(sk), NAGLEF_OFF);
		return;
	}
	// The close's FIN, which every connection sends, asks for the MSS in line.
	__tcp_push_pending_frames(sk, reclaim ? __tcp_current_mss(sk) : tcp_current_mss(sk),
				  NAGLEF_OFF);
}

void tcp_send_fin(struct sock *sk)
{
	__tcp_send_fin<false>(sk);
}
EXPORT_SYMBOL(tcp_send_fin);

__no_stack_protector void tcp_send_fin_reclaim(struct sock *sk)
{
	__tcp_send_fin<true>(sk);
}

// In this file, not in tcp_ack's: a call to a function of the same file gave tcp_ack's code
// other registers around it (the compiler knew which ones the callee leaves alone), where the
// call stands for the free that it makes for every other segment. A close between two sockets of
// this machine has both FINs out at once: the one acknowledged last finds the first place full.
notrace void tcp_free_acked_unkept(struct sk_buff *skb)
{
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && skb_fclone_spare_keep_fin(skb))
		return;
	__kfree_skb(skb);
}


int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_alloc_ctl_skb(sk_gfp_atomic(sk, GFP_ATOMIC));

	if (!skb)
		return -1;
	// An already acknowledged sequence number makes the peer answer with an ACK.
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	skb_mstamp_get_tick(&skb->skb_mstamp);
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(tcp_xmit_probe_skb);

void tcp_send_window_probe(struct sock *sk)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		// The answer must update the send window.
		tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
		tcp_xmit_probe_skb(sk, 0);
	}
}
EXPORT_SYMBOL(tcp_send_window_probe);

int tcp_write_wakeup(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (sk->sk_state == TCP_CLOSE)
		return -1;

	skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
		int err;
		unsigned int mss = tcp_current_mss(sk);
		unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;

		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;

		// Send as much of the head as the window and the MSS allow.
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			seg_size = min(seg_size, mss);
			TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_fragment(sk, skb, seg_size, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_init_tso_segs(sk, skb, mss);
		}

		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}

	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1);
	return tcp_xmit_probe_skb(sk, 0);
}
EXPORT_SYMBOL(tcp_write_wakeup);

void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long probe_max;
	int err;

	err = tcp_write_wakeup(sk);

	if (tp->packets_out || !tcp_send_head(sk)) {
		// The window opened: the normal timers take over.
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		return;
	}

	if (err <= 0) {
		if (icsk->icsk_backoff < sysctl_tcp_retries2)
			icsk->icsk_backoff++;
		icsk->icsk_probes_out++;
		probe_max = TCP_RTO_MAX;
	} else {
		// The local queue refused the probe: it did not reach the peer, so neither count
		// nor back off, and retry soon.
		if (!icsk->icsk_probes_out)
			icsk->icsk_probes_out = 1;
		probe_max = TCP_RESOURCE_PROBE_INTERVAL;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, probe_max),
				  TCP_RTO_MAX);
}
EXPORT_SYMBOL(tcp_send_probe0);
