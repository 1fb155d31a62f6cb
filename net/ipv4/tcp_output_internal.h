// The segment transmit's body and the pieces it is built from, shared by the file that owns
// them and the short write's push, which takes the fresh transmit in its own frame: a call
// there cost a frame set up and torn down for every round trip. Every other caller keeps the
// out-of-line forms in tcp_output.cc.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/dst.h>
#include <net/route.h>
#include <net/ipv6.h>
#include <net/inet_sock.h>
#include <norvo/skbuff.h>
#include <norvo/kernel.h>

// The ECN field of the IP header (the two low bits of the TOS byte).
#define INET_ECN_MASK 3
#define INET_ECN_ECT_0 2

static inline u32 tcp_opt_word(u8 a, u8 b, u8 c, u8 d)
{
	return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d;
}

// The options are emitted in one fixed order whatever was chosen, so that the receive side and
// middleboxes see the layout they expect; the sizes counted by the choosers below must match
// exactly what this writes.
// Timestamps alone: what nearly every segment of a connection carries.
static inline bool tcp_options_ts_only(const struct tcp_out_options *opts)
{
	return opts->options == OPTF_TS && !opts->mss && !opts->num_sack_blocks;
}

static inline void tcp_options_write_ts(__be32 *ptr, const struct tcp_out_options *opts)
{
	ptr[0] = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP));
	ptr[1] = htonl(opts->tsval);
	ptr[2] = htonl(opts->tsecr);
}

// What nearly every SYN and SYN-ACK carries: the segment size, SACK-permitted merged into the
// timestamps' word, and the window scale.
static inline bool tcp_options_syn_common(const struct tcp_out_options *opts)
{
	return opts->options == (OPTF_SACK_PERM | OPTF_TS | OPTF_WSCALE) && opts->mss &&
	       !opts->num_sack_blocks;
}

static inline void tcp_options_write_syn_common(__be32 *ptr, const struct tcp_out_options *opts)
{
	ptr[0] = htonl((u32)TCPOPT_MSS << 24 | (u32)TCPOLEN_MSS << 16 | opts->mss);
	ptr[1] = htonl(tcp_opt_word(TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP,
				    TCPOLEN_TIMESTAMP));
	ptr[2] = htonl(opts->tsval);
	ptr[3] = htonl(opts->tsecr);
	ptr[4] = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, opts->ws));
}

static struct tcp_md5sig_key *tcp_md5_key_for(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_md5_keys_in_use() || !tp->af_specific || !tp->af_specific->md5_lookup)
		return nullptr;
	return tp->af_specific->md5_lookup(sk, sk);
}

// The MSS offered in a SYN: a cached route may ask for less than the sock would offer.
static __always_inline u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = __sk_dst_get(sk);
	u16 mss = tp->advmss;

	if (dst) {
		// IPv4's own routes in line, as the connect's set-up reads them; any other route
		// asks its operations.
		u32 metric = ipv4_dst_metric_advmss(dst);

		if (metric < mss) {
			mss = (u16)metric;
			tp->advmss = mss;
		}
	}
	return mss;
}

// Space a Fast Open option takes once padded, for a cookie of len bytes.
static u32 tcp_fastopen_option_space(const struct tcp_fastopen_cookie *foc)
{
	u32 need = (u32)foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);

	return (need + 3) & ~3U;
}

// In line in both transmits of a SYN, the general one and the connect's first. `mss_set`: the
// connect's first, whose set-up has just stored the route's size, or the user's below it, as
// the sock's, under the lock with the same route: the route is not asked again.
template <bool mss_set = false>
static __always_inline unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb,
						    struct tcp_out_options *opts,
						    struct tcp_md5sig_key **md5)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_request *fastopen = tp->fastopen_req;
	unsigned int remaining = MAX_TCP_OPTION_SPACE;

	*md5 = tcp_md5_key_for(sk);
	if (*md5) {
		opts->options |= OPTF_MD5;
		remaining -= TCPOLEN_MD5SIG_ALIGNED;
	}
	opts->mss = mss_set ? tp->advmss : tcp_advertise_mss(sk);
	remaining -= TCPOLEN_MSS_ALIGNED;

	// The digest and the timestamps together with SACK-permitted and a cookie would not fit;
	// the signature wins.
	if (sysctl_tcp_timestamps && !*md5) {
		opts->options |= OPTF_TS;
		opts->tsval = skb->skb_mstamp.stamp_jiffies + tp->tsoffset;
		opts->tsecr = tp->rx_opt.ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (sysctl_tcp_window_scaling) {
		opts->ws = (u8)tp->rx_opt.rcv_wscale;
		opts->options |= OPTF_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (sysctl_tcp_sack) {
		opts->options |= OPTF_SACK_PERM;
		if (!(opts->options & OPTF_TS))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (fastopen && fastopen->cookie.len >= 0 &&
	    fastopen->cookie.len <= TCP_FASTOPEN_COOKIE_MAX) {
		u32 need = tcp_fastopen_option_space(&fastopen->cookie);

		if (remaining >= need) {
			opts->options |= OPTF_FASTOPEN_COOKIE;
			opts->fastopen_cookie = &fastopen->cookie;
			remaining -= need;
			tp->syn_fastopen = 1;
			tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
		}
	}
	return MAX_TCP_OPTION_SPACE - remaining;
}

// Inline in the transmit path, which runs it for every segment.
static __always_inline unsigned int __tcp_established_options(struct sock *sk, struct sk_buff *skb,
							      struct tcp_out_options *opts,
							      struct tcp_md5sig_key **md5)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;
	unsigned int eff_sacks;

	// Every field the writer reads is set here, so callers need not clear the whole set.
	opts->options = 0;
	opts->mss = 0;
	opts->num_sack_blocks = 0;
	*md5 = tcp_md5_key_for(sk);
	if (*md5) {
		opts->options |= OPTF_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
	}
	if (tp->rx_opt.tstamp_ok) {
		opts->options |= OPTF_TS;
		opts->tsval = skb ? skb->skb_mstamp.stamp_jiffies + tp->tsoffset : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
	if (eff_sacks) {
		unsigned int remaining = MAX_TCP_OPTION_SPACE - size;

		// With the digest and timestamps only 8 bytes are left: no block fits, and an
		// option without blocks is not sent.
		if (remaining >= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK) {
			opts->num_sack_blocks = (u8)min_t(unsigned int, eff_sacks,
						    (remaining - TCPOLEN_SACK_BASE_ALIGNED) /
							    TCPOLEN_SACK_PERBLOCK);
			size += TCPOLEN_SACK_BASE_ALIGNED +
				opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
		}
	}
	return size;
}

// In line in tcp_select_window, which every segment's header takes its window from. `wscale`
// is the sock's receive scale, read once by the caller. The segment size bounds only what the
// window is rounded to without scaling and what is too little to offer: it is worked out
// there, not on the path of a scaled window with room.
static __always_inline u32 tcp_select_window_space(struct sock *sk, u32 wscale)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int rcvbuf = sk->sk_rcvbuf;
	int free_space = tcp_win_from_space(rcvbuf - atomic_read(&sk->sk_rmem_alloc));
	int allowed_space = tcp_win_from_space(rcvbuf);
	// The clamp is unsigned and the spaces signed: compared as such, not widened to 64 bits.
	int full_space = allowed_space < 0 || (u32)allowed_space <= tp->window_clamp
				 ? allowed_space
				 : (int)tp->window_clamp;
	int mss;
	u32 window;

	if (free_space < (full_space >> 1)) {
		mss = min((int)icsk->icsk_ack.rcv_mss, full_space);
		icsk->icsk_ack.quick = 0;
		if (tcp_memory_pressure)
			tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);
		free_space = round_down(free_space, 1 << wscale);
		// Too little room to be worth offering: advertise nothing rather than a
		// silly window.
		if (free_space < (allowed_space >> 4) || free_space < mss)
			return 0;
	}

	if (free_space > 0 && (u32)free_space > tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;

	// The low bits are lost on the wire anyway: round up so the right edge the peer sees is
	// never short of what was meant.
	if (likely(wscale))
		return ALIGN((u32)free_space, 1U << wscale);

	// Without scaling keep the window a whole number of segments and change it only by a
	// useful amount.
	mss = min((int)icsk->icsk_ack.rcv_mss, full_space);
	window = tp->rcv_wnd;
	if ((s64)window <= (s64)free_space - mss || (s64)window > (s64)free_space)
		window = (u32)((free_space / mss) * mss);
	else if (mss == full_space && free_space > (s64)window + (full_space >> 1))
		window = (u32)free_space;
	return window;
}

// The window field of a non-SYN segment. What was once offered is never taken back: the
// peer may already be sending into it. `space`, when not 0, is what __tcp_select_window gave
// under the same socket lock with nothing it reads changed since (see tcp_send_ack_window).
static __always_inline u16 tcp_select_window(struct sock *sk, u32 space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 wscale = tp->rx_opt.rcv_wscale;
	u32 old_win = tp->rcv_wnd;
	s32 promised = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	u32 cur_win = promised < 0 ? 0 : (u32)promised;
	u32 new_win = space ? space : tcp_select_window_space(sk, wscale);

	if (new_win < cur_win) {
		if (new_win == 0)
			NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPWANTZEROWINDOWADV);
		new_win = ALIGN(cur_win, 1U << wscale);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;

	// The field's bound taken after the scaling, which comes to the same: the scale's shift is
	// used once.
	if (!wscale && sysctl_tcp_workaround_signed_windows)
		new_win = min(new_win, MAX_TCP_WINDOW);
	else
		new_win = min(new_win >> wscale, 65535U);

	if (new_win == 0) {
		tp->pred_flags = 0;
		if (old_win)
			NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPTOZEROWINDOWADV);
	} else if (old_win == 0) {
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPFROMZEROWINDOWADV);
	}
	return (u16)new_win;
}

// After an idle period longer than the RTO the old window no longer describes the path:
// halve it once per RTO that passed, but not below the initial window.
static void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get(sk));
	u32 cwnd = tp->snd_cwnd;

	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	if (!tcp_in_cwnd_reduction(sk))
		tp->snd_ssthresh = max(tp->snd_ssthresh, (cwnd >> 1) + (cwnd >> 2));
	restart_cwnd = min(restart_cwnd, cwnd);
	while ((delta -= (s32)icsk->icsk_rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tp->snd_cwnd = max(cwnd, restart_cwnd);
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tp->snd_cwnd_used = 0;
}

// `reply_first`: the caller's data is mostly a reply (the short write's), whose sock is already
// interactive; the mode's bit is looked at before the time since data came in.
template <bool reply_first = false>
static __always_inline void tcp_event_data_sent(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct dst_entry *dst;
	u32 now = tcp_time_stamp;

	if (sysctl_tcp_slow_start_after_idle && !tp->packets_out &&
	    (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto)
		tcp_cwnd_restart(sk, (s32)(now - tp->lsndtime));
	tp->lsndtime = now;

	// Data going out right after data came in looks like a request/response exchange:
	// the reply will carry the ACK, so delay ACKs. A sock already in that mode needs no
	// look at the route.
	if (reply_first && icsk->icsk_ack.pingpong)
		return;
	dst = __sk_dst_get(sk);
	if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato && !icsk->icsk_ack.pingpong &&
	    !(dst && dst_metric(dst, RTAX_QUICKACK)))
		icsk->icsk_ack.pingpong = 1;
}

static __always_inline void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ack.quick) {
		if (pkts >= icsk->icsk_ack.quick) {
			icsk->icsk_ack.quick = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else {
			icsk->icsk_ack.quick -= (u8)pkts;
		}
	}
	// The ACK just went out; the delayed-ACK timer may fire later and find nothing to do.
	// Both bytes cleared in one store to the word they share with the quick count and the
	// mode, which are the owner's and go back as they are: a timer finding the sock owned
	// writes the blocked byte alone, which the owner's clear may follow or precede as before.
	// Made in place, as the one instruction it is: written as C, the clear moved the
	// compiler's choices of registers in the write's frame and cost its loop more.
	static_assert(offsetof(struct inet_connection_sock, icsk_ack.pending) % sizeof(u32) == 0 &&
		      offsetof(struct inet_connection_sock, icsk_ack.blocked) ==
			      offsetof(struct inet_connection_sock, icsk_ack.pending) + 3);
	asm("andl $0x00ffff00, %0" : "+m"(*(u32 *)&icsk->icsk_ack.pending) : : "cc");
}

static __always_inline void tcp_ecn_send(struct sock *sk, struct sk_buff *skb,
					 const struct tcp_skb_cb *tcb, struct tcphdr *th,
					 unsigned int tcp_header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca;

	if (!(tp->ecn_flags & ECNF_OK))
		return;
	ca = inet_csk(sk)->icsk_ca_ops;
	if (skb->len != tcp_header_len && !before(tcb->seq, tp->snd_nxt)) {
		// New data is ECN-capable; retransmissions and pure ACKs are not, so that a
		// router never marks a segment whose loss we could not tell from the mark.
		inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (tp->ecn_flags & ECNF_QUEUE_CWR) {
			tp->ecn_flags &= (u8)~ECNF_QUEUE_CWR;
			th->cwr = 1;
			skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else if (!(ca && (ca->flags & TCP_CONG_NEEDS_ECN))) {
		inet_sk(sk)->tos &= (u8)~INET_ECN_MASK;
	}
	if (tp->ecn_flags & ECNF_DEMAND_CWR)
		th->ece = 1;
}

// In line in tcp_transmit_skb and tcp_transmit_ack, whose pure ACK (flags ACK alone, no data,
// the pure ACK's charge) is no SYN and is sent as it is; `space` as for tcp_select_window.
// `fresh`: a clone is sent of a buffer just built and queued, never cloned nor sent, whose
// companion is free (the FIN's push, the connect's SYN and the short write's push, which take
// this in their own frames); `new_syn`: that buffer is the connect's SYN, where any
// other fresh one is no SYN. `known_plain`: the caller has found tcp_options_plain true of a
// segment that is no SYN. `short_data` (the short write's push): the fresh buffer holds data
// within one segment, its count set to one.
template <bool pure_ack, bool fresh = false, bool new_syn = false, bool known_plain = false,
	  bool short_data = false>
static __always_inline int __tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it,
					      gfp_t gfp_mask, u32 space)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_out_options opts;
	struct tcp_md5sig_key *md5;
	// The original's: a clone's send time and TCP part of the control area are not copied.
	struct sk_buff *orig = skb;
	// A clone's control area is left out of its copy whole. The IP layer's part is zeroed
	// below before the clone goes down; the sender's part is read from the original here. No
	// layer below reads TCP's part (each reads only an area it has filled itself: IP's, the
	// qdisc's length, segmentation's, a tap's address, an error's report), and a receiver of
	// the segment, this host's over the loopback, fills it from the header before it reads
	// any of it.
	constexpr size_t clone_cb_own = sizeof(skb->cb);
	const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	unsigned int tcp_options_size, tcp_header_size;
	struct tcphdr *th;
	bool syn, plain;
	int pcount;
	int err;

	// A null buffer stops at the count's read as surely as at a test of its own. A pure ACK's
	// buffer is one its sender has just allocated and given a count of one.
	if (!pure_ack)
		BUG_ON(!tcp_skb_pcount(skb));

	if (clone_it) {
		skb_mstamp_get(&skb->skb_mstamp);
		// A buffer whose data another header still uses (an earlier copy not yet freed
		// by the device) gets a private header area: the TCP header is written in place.
		if (fresh || likely(skb_clone_companion_xmit_new_ok(skb))) {
			skb = skb_clone_companion_xmit_new<clone_cb_own>(skb);
		} else {
			if (unlikely(skb_cloned(skb)))
				skb = pskb_copy(skb, gfp_mask);
			else
				skb = skb_clone_companion_xmit<clone_cb_own>(skb, gfp_mask);
			if (unlikely(!skb))
				return -ENOBUFS;
		}
	}

	syn = new_syn || (!pure_ack && !fresh && (tcb->tcp_flags & TCPHDR_SYN));
	// A plain segment's option words are written straight into the header below, without the
	// option set the full choice fills in and the writer reads back.
	plain = known_plain || (!syn && likely(tcp_options_plain(tp)));
	if (likely(plain)) {
		// The timestamp's bit times its length: as a choice, GCC made one of every value the
		// header size gives (its push, its data offset, the options' test).
		u32 ts = tp->rx_opt.tstamp_ok;

		asm("" : "+r"(ts));
		md5 = nullptr;
		tcp_options_size = ts * TCPOLEN_TSTAMP_ALIGNED;
	} else if (unlikely(syn)) {
		// The writer reads the fields an option's bit or count selects, and these three
		// always; the choice sets the size.
		opts.options = 0;
		opts.num_sack_blocks = 0;
		tcp_options_size = tcp_syn_options<new_syn>(sk, orig, &opts, &md5);
	} else {
		tcp_options_size = __tcp_established_options(sk, orig, &opts, &md5);
	}
	tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

	// The flight is worked out only for an algorithm that might hear of its start.
	if (icsk->icsk_ca_ops != &cubictcp && tcp_packets_in_flight(tp) == 0)
		tcp_ca_event(sk, CA_EVENT_TX_START);

	// A pure ACK's buffer comes from the allocation with the bit clear, and so does a fresh
	// buffer, never sent before, whose clone copies its bit.
	if (pure_ack || fresh) {
		if (sk_wmem_alloc_get(sk) < TCP_OOO_OKAY_WMEM)
			skb->ooo_okay = 1;
	} else {
		skb->ooo_okay = sk_wmem_alloc_get(sk) < TCP_OOO_OKAY_WMEM;
	}

	// A pure ACK's buffer has just been allocated with the room of the largest headers, none
	// of it used yet, and so has a fresh one (a clone shares its original's room): the test of
	// the room, which the push makes, cannot fail.
	// A pure ACK's buffer holds no bytes before its header: its length is the header's, stored
	// whole (the spare's take leaves the word to it, tcp_ack_word_left).
	if (pure_ack) {
		skb->data -= tcp_header_size;
		skb->len = tcp_header_size;
	} else if (fresh) {
		__skb_push(skb, tcp_header_size);
	} else {
		skb_push(skb, tcp_header_size);
	}
	skb_reset_transport_header(skb);

	// A clone or copy made above has no owner yet, nor has a pure ACK's new buffer.
	if (!clone_it && !pure_ack)
		skb_orphan(skb);
	skb->sk = sk;
	// A fresh buffer's size is its allocation's, never the pure ACK's mark.
	skb->destructor = pure_ack || (!fresh && skb->truesize == TCP_PURE_ACK_TRUESIZE)
				  ? sock_wfree
				  : tcp_wfree;
	// A pure ACK's hash is stored whatever the sock's, a cleared one's being 0 (the spare's
	// take leaves the word to it, tcp_ack_word_left); anything else keeps what it holds
	// where the sock has none.
	if (pure_ack) {
		u32 txhash = sk->sk_txhash;

		skb->hash = txhash;
		if (txhash)
			skb->l4_hash = 1;
	} else if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
	}
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);

	th = (struct tcphdr *)skb->data;
	th->source = inet->inet_sport;
	th->dest = inet->inet_dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(tp->rcv_nxt);
	// Every option's length is padded to whole words: the data offset is the size's words.
	*(((__be16 *)th) + 6) = htons((u16)((tcp_header_size << 10) |
					    (pure_ack ? TCPHDR_ACK : tcb->tcp_flags)));
	th->check = 0;
	th->urg_ptr = 0;

	// A SYN's window is never scaled: the peer learns the scale from this very segment.
	if (unlikely(syn))
		th->window = htons((u16)min(tp->rcv_wnd, 65535U));
	else
		th->window = htons(tcp_select_window(sk, space));

	if (unlikely(tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up))) {
		if (before(tp->snd_up, tcb->seq + 0x10000)) {
			th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
			th->urg = 1;
		} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
			// The urgent byte is beyond what one pointer can reach: point as far as
			// possible so the peer enters urgent mode early.
			th->urg_ptr = htons(0xFFFF);
			th->urg = 1;
		}
	}

	// A plain segment is no SYN and has no digest: its branch ends with what every segment
	// but a SYN takes, so that neither the choice nor the key is kept for a second look.
	if (likely(plain)) {
		if (tcp_options_size) {
			__be32 *ptr = (__be32 *)(th + 1);

			ptr[0] = htonl(tcp_opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP,
						    TCPOLEN_TIMESTAMP));
			// A pure ACK's plain form stamps nothing on its buffer (tcp_send_ack_window):
			// its tick is the one it goes out at.
			ptr[1] = htonl((pure_ack ? tcp_time_stamp : orig->skb_mstamp.stamp_jiffies) +
				       tp->tsoffset);
			ptr[2] = htonl(tp->rx_opt.ts_recent);
		}
		tcp_ecn_send(sk, skb, tcb, th, tcp_header_size);
	} else {
		// The connect's SYN nearly always has the usual layout, written here rather than by
		// the writer's call, which the SYN's frame would pay for on every active open.
		if (new_syn && likely(tcp_options_syn_common(&opts)))
			tcp_options_write_syn_common((__be32 *)(th + 1), &opts);
		else if (likely(tcp_options_ts_only(&opts)))
			tcp_options_write_ts((__be32 *)(th + 1), &opts);
		else
			tcp_options_write((__be32 *)(th + 1), tp, &opts);
		if (likely(!syn))
			tcp_ecn_send(sk, skb, tcb, th, tcp_header_size);
		if (md5) {
			// Segmentation offload would cut the signed segment: no offload on this
			// route.
			sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
			sk->sk_route_caps &= ~(netdev_features_t)NETIF_F_GSO_MASK;
			tp->af_specific->calc_md5_hash((char *)opts.hash_location, md5, sk, skb);
		}
	}

	// The IPv4 operations' own send_check, without the indirect call.
	if (likely(icsk->icsk_af_ops == &ipv4_specific))
		tcp_v4_csum_set<pure_ack>(skb, inet->inet_saddr, inet->inet_daddr);
	else
		icsk->icsk_af_ops->send_check(sk, skb);

	pcount = pure_ack || short_data ? 1 : tcp_skb_pcount(orig);
	// Every segment built here carries an ACK but the connect's SYN.
	if (pure_ack || (fresh && !new_syn) || likely(tcb->tcp_flags & TCPHDR_ACK))
		tcp_event_ack_sent(sk, (unsigned int)pcount);
	if (short_data || (!pure_ack && skb->len != tcp_header_size))
		tcp_event_data_sent<short_data>(sk);
	// A segment of retransmitted bytes alone is not counted. A fresh buffer, never sent, is the
	// send head: it starts at the next byte to send, so it ends past it or sends none.
	if (pure_ack || fresh || after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		SNMP_ADD_STATS(sock_net(sk)->mib.tcp_statistics, TCP_MIB_OUTSEGS, pcount);

	skb_shinfo(skb)->gso_segs = (unsigned short)pcount;
	skb->tstamp = 0;
	// From here on the IP layer's area at the head of the control block is that layer's. Six
	// word stores: what the compiler makes of a memset this size, merged with the stores
	// around it, is a loop. A clone leaves that area out of its copy.
	static_assert(sizeof(tcb->header) == 6 * sizeof(u32) &&
		      offsetof(struct tcp_skb_cb, header) == 0);
	{
		u32 *ipcb = (u32 *)skb->cb;

		ipcb[0] = 0;
		ipcb[1] = 0;
		ipcb[2] = 0;
		ipcb[3] = 0;
		ipcb[4] = 0;
		ipcb[5] = 0;
	}

	err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
	if (likely(err <= 0))
		return err;
	tcp_enter_cwr(sk);
	return net_xmit_eval(err);
}

static __always_inline int __tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get(sk);

		if (dst && (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			mtu += icsk->icsk_af_ops->net_frag_header_len;
	}
	return mtu;
}

static __always_inline int __tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get(sk);

		if (dst && (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			mss_now -= icsk->icsk_af_ops->net_frag_header_len;
	}
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	// Whatever the path claims, keep room for a useful payload.
	if (mss_now < 48)
		mss_now = 48;
	mss_now -= tp->tcp_header_len - (int)sizeof(struct tcphdr);
	return mss_now;
}

// A peer with a tiny window would otherwise get one segment per window and stall waiting for
// delayed ACKs: never send more than half of the largest window it offered.
static inline int __tcp_bound_to_half_wnd(const struct tcp_sock *tp, int pktsize)
{
	int cutoff;

	if (tp->max_window >= 512)
		cutoff = (int)(tp->max_window >> 1);
	else
		cutoff = (int)tp->max_window;
	if (cutoff && pktsize > cutoff)
		return max(cutoff, 68 - (int)tp->tcp_header_len);
	return pktsize;
}

// tcp_sync_mss's body: in line in IPv4's passive open too, whose child syncs once as it is made.
static __always_inline unsigned int __tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now;

	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;
	mss_now = __tcp_mtu_to_mss(sk, (int)pmtu);
	mss_now = __tcp_bound_to_half_wnd(tp, mss_now);
	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled)
		mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}

// The probe's reset and the size's sync at pmtu (the size, mss_now, worked out by the caller as
// the sync does: __tcp_mtu_to_mss bounded by half the largest window), with the probe's fields
// worked out in locals and each stored once (the sync would lower the search's top to the
// path's MTU just after the reset set it, and read back whether probing is on).
static __always_inline void __tcp_mtup_init_synced(struct sock *sk, u32 pmtu, int mss_now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct net *net = sock_net(sk);
	int enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
	int search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
	int search_low = __tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);

	icsk->icsk_mtup.enabled = enabled;
	icsk->icsk_mtup.search_high = min(search_high, (int)pmtu);
	icsk->icsk_mtup.search_low = search_low;
	icsk->icsk_mtup.probe_size = 0;
	icsk->icsk_pmtu_cookie = pmtu;
	if (enabled) {
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
		mss_now = min(mss_now, tcp_mtu_to_mss(sk, search_low));
	}
	tp->mss_cache = (u32)mss_now;
}

// The probe's reset: in line where the passive side becomes established, the one caller on
// every connection's path; the active side has it with the size's sync.
static __always_inline void __tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);

	icsk->icsk_mtup.enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
	icsk->icsk_mtup.search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = __tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
	if (icsk->icsk_mtup.enabled)
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
}

// tcp_make_synack's body: in line in IPv4's passive open, whose frame has its stack guard
// already. `mss`: the route's advertised segment size within the user's bound, which the
// passive open has worked out for the request's window already.
static __always_inline struct sk_buff *__tcp_make_synack_mss(struct sock *sk,
							     struct dst_entry *dst,
							     struct request_sock *req,
							     struct tcp_fastopen_cookie *foc,
							     u16 mss)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct tcp_md5sig_key *md5 = nullptr;
	struct tcp_out_options opts;
	unsigned int remaining = MAX_TCP_OPTION_SPACE;
	unsigned int tcp_header_size;
	struct sk_buff *skb;
	struct tcphdr *th;
	u32 tsval;

	skb = sock_wmalloc(sk, MAX_TCP_HEADER, 1, GFP_ATOMIC);
	if (!skb) {
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_dst_set(skb, dst);

	// The SYN-ACK is never queued, and its stamp slot keeps the allocation's clearing until it
	// leaves (nothing here stores a send time): only the tick its timestamp option carries is
	// wanted, which a cookie carried in the timestamp fixes.
	tsval = req->cookie_ts ? cookie_init_timestamp(req) : tcp_time_stamp;

	// The lookup's own first test, in line: with no key in the system it finds none.
	if (tcp_md5_keys_in_use() && treq->af_specific && treq->af_specific->req_md5_lookup)
		md5 = treq->af_specific->req_md5_lookup(sk, req_to_sk(req));
	// The writer reads the fields an option's bit or count selects, and these three always.
	opts.options = 0;
	opts.num_sack_blocks = 0;
	if (md5) {
		opts.options |= OPTF_MD5;
		remaining -= TCPOLEN_MD5SIG_ALIGNED;
		// The digest and timestamps do not fit together with SACK-permitted.
		treq->tstamp_ok &= !treq->sack_ok;
	}
	opts.mss = mss;
	remaining -= TCPOLEN_MSS_ALIGNED;
	if (treq->wscale_ok) {
		opts.ws = (u8)treq->rcv_wscale;
		opts.options |= OPTF_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (treq->tstamp_ok) {
		opts.options |= OPTF_TS;
		opts.tsval = tsval;
		opts.tsecr = req->ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (treq->sack_ok) {
		opts.options |= OPTF_SACK_PERM;
		if (!treq->tstamp_ok)
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (foc && foc->len >= 0 && foc->len <= TCP_FASTOPEN_COOKIE_MAX) {
		u32 need = tcp_fastopen_option_space(foc);

		if (remaining >= need) {
			opts.options |= OPTF_FASTOPEN_COOKIE;
			opts.fastopen_cookie = foc;
			remaining -= need;
		}
	}
	tcp_header_size = sizeof(struct tcphdr) + MAX_TCP_OPTION_SPACE - remaining;

	// The buffer was allocated above with the largest headers' room, none of it used yet: the
	// push needs no test of the room.
	__skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	th = (struct tcphdr *)skb->data;
	memset(th, 0, sizeof(*th));
	th->syn = 1;
	th->ack = 1;
	if (treq->ecn_ok) {
		th->ece = 1;
		if (tcp_ca_needs_ecn(sk))
			inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
	}
	th->source = htons(req->__req_common.skc_num);
	th->dest = req->__req_common.skc_dport;
	// A SYN-ACK carries no data and takes one sequence number. The number and the shared
	// info's place are kept in locals: the stores between would have them read again.
	const u32 isn = treq->snt_isn;
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	TCP_SKB_CB(skb)->seq = isn;
	TCP_SKB_CB(skb)->end_seq = isn + 1;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN | TCPHDR_ACK;
	TCP_SKB_CB(skb)->sacked = 0;
	tcp_skb_pcount_set(skb, 1);
	shinfo->gso_size = 0;
	shinfo->gso_type = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;
	th->seq = htonl(isn);
	th->ack_seq = htonl(treq->rcv_nxt);
	// Never scaled: the peer learns the scale from this very segment.
	th->window = htons((u16)min(req->rcv_wnd, 65535U));
	// The usual layout written here, as the connect's SYN has it: the writer's call, its frame
	// and its first test cost every passive open.
	if (likely(tcp_options_syn_common(&opts)))
		tcp_options_write_syn_common((__be32 *)(th + 1), &opts);
	else
		tcp_options_write((__be32 *)(th + 1), nullptr, &opts);
	th->doff = (u16)(tcp_header_size >> 2);
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_OUTSEGS);

	if (md5)
		treq->af_specific->calc_md5_hash((char *)opts.hash_location, md5, req_to_sk(req), skb);
	return skb;
}

static __always_inline struct sk_buff *__tcp_make_synack(struct sock *sk, struct dst_entry *dst,
							 struct request_sock *req,
							 struct tcp_fastopen_cookie *foc)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u16 mss = (u16)ipv4_dst_metric_advmss(dst);

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	return __tcp_make_synack_mss(sk, dst, req, foc, mss);
}
