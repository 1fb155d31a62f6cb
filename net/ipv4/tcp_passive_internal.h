// A listener's answer to a SYN (tcp_conn_request's body), and the child the handshake's last ACK
// makes (tcp_create_openreq_child's): both in line in IPv4's own handlers, where the family's
// operations are constants and their calls direct; the exported functions, for the other
// families, are the same bodies. Also the request's check of a segment and the child's first
// one (tcp_check_req's and tcp_child_process's bodies), in line in the listener's
// demultiplexing.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include "inet_connection_sock_internal.h"
#include <norvo/security.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/printk.h>
#include <norvo/net.h>

// inet_reqsk_alloc's body: in line in the passive open.
static __always_inline struct request_sock *__inet_reqsk_alloc(const struct request_sock_ops *ops,
								struct sock *sk_listener)
{
	struct request_sock *req = reqsk_alloc(ops, sk_listener);

	if (req) {
		struct tcp_request_sock *treq = tcp_rsk(req);

		treq->opt = nullptr;
		treq->synack_dst = nullptr;
		treq->ir_ehash_known = false;
		req->__req_common.skc_cookie.counter = 0;
		req->__req_common.skc_state = TCP_NEW_SYN_RECV;
		req->__req_common.skc_net = sock_net(sk_listener);
		req->__req_common.skc_family = sk_listener->sk_family;
		// The slab hands out dirty objects: the SYN-ACK is routed out of ir_iif, and the
		// common part is read as a sock's; both hold the listener's binding, never a
		// stale index.
		treq->ir_iif = sk_listener->sk_bound_dev_if;
		req->__req_common.skc_bound_dev_if = sk_listener->sk_bound_dev_if;
	}
	return req;
}

// The receive space a buffer of `space` bytes offers once the application's share is set
// aside.
static int tcp_v4_win_from_space(int space)
{
	return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
					     : space - (space >> sysctl_tcp_adv_win_scale);
}

// tcp_openreq_init_rwin's body: in line in the passive open. Gives the segment size it worked
// the window out for, the route's advertised one within the user's bound: the SYN-ACK's.
static __always_inline u16 __tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk,
						    struct dst_entry *dst)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct tcp_sock *tp = tcp_sk(sk);
	int full_space = tcp_v4_win_from_space(sk->sk_rcvbuf);
	// Nearly every route: its metrics, each 0, need not be read one by one.
	const bool no_metrics = likely(ipv4_dst_metrics_none(dst));
	u32 mss = no_metrics ? ipv4_mtu_advmss(dst->dev->mtu) : ipv4_dst_metric_advmss(dst);
	u8 rcv_wscale;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	req->window_clamp = tp->window_clamp ?: (no_metrics ? 0 : dst_metric(dst, RTAX_WINDOW));
	// A receive buffer the user fixed also bounds the window.
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->window_clamp > (u32)full_space || req->window_clamp == 0))
		req->window_clamp = (u32)full_space;

	__tcp_select_initial_window(full_space, mss - (treq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
				    &req->rcv_wnd, &req->window_clamp, treq->wscale_ok, &rcv_wscale,
				    no_metrics ? 0 : dst_metric(dst, RTAX_INITRWND));
	treq->rcv_wscale = rcv_wscale & 0xf;
	return (u16)mss;
}

// Decides between SYN cookies and a drop once the SYN table is full (or cookies are forced).
static inline bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto)
{
	struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	const char *msg = "Dropping request";
	bool want_cookie = false;

	if (sysctl_tcp_syncookies) {
		msg = "Sending cookies";
		want_cookie = true;
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPREQQFULLDOCOOKIES);
	} else {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPREQQFULLDROP);
	}
	// With cookies forced on, a full table is the normal case, not a flood.
	if (!lopt->synflood_warned && sysctl_tcp_syncookies != 2) {
		lopt->synflood_warned = 1;
		pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n",
			proto, ntohs(tcp_hdr(skb)->dest), msg);
	}
	return want_cookie;
}

static inline u32 inet_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
	if (!sk->sk_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
		return skb->mark;
	return sk->sk_mark;
}

static inline void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt,
			     const struct sk_buff *skb, const struct sock *sk)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct tcphdr *th = tcp_hdr(skb);

	req->rcv_wnd = 0;
	req->cookie_ts = 0;
	treq->rcv_isn = TCP_SKB_CB(skb)->seq;
	treq->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	treq->snt_synack = (u32)jiffies;
	treq->last_oow_ack_time = 0;
	req->mss = rx_opt->mss_clamp;
	req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
	treq->tstamp_ok = rx_opt->tstamp_ok;
	treq->sack_ok = rx_opt->sack_ok ? 1 : 0;
	treq->snd_wscale = rx_opt->snd_wscale;
	treq->wscale_ok = rx_opt->wscale_ok;
	treq->acked = 0;
	treq->ecn_ok = 0;
	req->__req_common.skc_dport = th->source;
	req->__req_common.skc_num = ntohs(th->dest);
	treq->ir_mark = inet_request_mark(sk, skb);
}

// ECN only when the SYN asked for it (ECE and CWR both set). A SYN that is already ECT-marked
// comes from a broken sender, so only the congestion module's own need overrides that.
static inline void tcp_ecn_create_request(struct request_sock *req, const struct sk_buff *skb,
				   const struct sock *listen_sk, const struct dst_entry *dst)
{
	const struct tcphdr *th = tcp_hdr(skb);
	bool ect, ecn_ok;

	if (!th->ece || !th->cwr)
		return;
	ect = (TCP_SKB_CB(skb)->ip_dsfield & 3) != 0;
	ecn_ok = sock_net(listen_sk)->ipv4.sysctl_tcp_ecn ||
		 (dst && (dst_metric(dst, RTAX_FEATURES) & 0x1));
	if ((!ect && ecn_ok) || tcp_ca_needs_ecn(listen_sk))
		tcp_rsk(req)->ecn_ok = 1;
}

// `flow4_in_req`: the family's route and SYN-ACK operations are IPv4's, which read and write the
// flow as its IPv4 form only: the route is looked up straight into the request's copy of the
// SYN-ACK's flow, which the SYN-ACK then keeps for the child without copying it there. `F`, if
// given: a structure whose static init_req, route_req (without strictness), send_synack (given
// the segment size the window was worked out for) and queue_hash_add are af_ops' own, taken in
// line.
template <bool flow4_in_req = false, class F = void>
static __always_inline int __tcp_conn_request(struct request_sock_ops *rsk_ops,
					      const struct tcp_request_sock_ops *af_ops,
					      struct sock *sk, struct sk_buff *skb)
{
	// The cookie's bytes are read only up to a length of zero or more, which the parse and the
	// cookie's making set with them; the kind is copied without a length.
	struct tcp_fastopen_cookie foc;
	foc.len = -1;
	foc.exp = false;
	u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	// Neither is cleared here: tcp_clear_options, the two limits set below and the parse set
	// every option field that is read, and each route_req fills the flow before it returns a
	// route (without one the request is dropped).
	struct tcp_options_received tmp_opt;
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = nullptr;
	struct request_sock *req;
	bool want_cookie = false, fastopen;
	struct flowi fl, *flp;
	[[maybe_unused]] u16 mss;
	int err;

	// A SYN that re-opens a TIME-WAIT pair (isn set) is never turned away here: its peer has
	// just proven it is real.
	if ((sysctl_tcp_syncookies == 2 || reqsk_queue_is_full(queue)) && !isn) {
		want_cookie = tcp_syn_flood_action(sk, skb, rsk_ops->slab_name);
		if (!want_cookie)
			goto drop;
	}
	if (sk_acceptq_is_full(sk) && reqsk_queue_len_young(queue) > 1) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENOVERFLOWS);
		goto drop;
	}

	req = __inet_reqsk_alloc(rsk_ops, sk);
	if (!req)
		goto drop;
	tcp_rsk(req)->af_specific = af_ops;
	static_assert(offsetof(struct flowi, u.ip4) == 0);
	flp = flow4_in_req ? (struct flowi *)&tcp_rsk(req)->synack_fl4 : &fl;

	tcp_clear_options(&tmp_opt);
	tmp_opt.mss_clamp = af_ops->mss_clamp;
	tmp_opt.user_mss = tp->rx_opt.user_mss;
	tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
	// A cookie has room for options only inside the timestamp it echoes.
	if (want_cookie && !tmp_opt.saw_tstamp)
		tcp_clear_options(&tmp_opt);
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;

	tcp_openreq_init(req, &tmp_opt, skb, sk);
	if constexpr (__is_same(F, void))
		af_ops->init_req(req, sk, skb);
	else
		F::init_req(req, sk, skb);
	if (security_inet_conn_request(sk, skb, req))
		goto drop_and_free;

	if (!want_cookie && !isn) {
		if (tcp_death_row.sysctl_tw_recycle) {
			bool strict;

			dst = af_ops->route_req(sk, flp, req, &strict);
			if (dst && strict && !tcp_peer_is_proven(req, dst, true, tmp_opt.saw_tstamp)) {
				NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_PAWSPASSIVEREJECTED);
				goto drop_and_release;
			}
		} else if (!sysctl_tcp_syncookies &&
			   sysctl_max_syn_backlog - reqsk_queue_len(queue) <
				   (sysctl_max_syn_backlog >> 2)) {
			// Without cookies the last quarter of the backlog is kept for peers
			// that finish their handshakes rather than for a flood.
			if (net_ratelimit()) {
				if (rsk_ops->family == AF_INET)
					pr_debug("TCP: drop open request from %pI4/%u\n",
						 &req->__req_common.skc_daddr,
						 ntohs(tcp_hdr(skb)->source));
				else
					pr_debug("TCP: drop open request from %pI6/%u\n",
						 &req->__req_common.skc_v6_daddr,
						 ntohs(tcp_hdr(skb)->source));
			}
			goto drop_and_release;
		}
		isn = af_ops->init_seq(skb);
	}
	if (!dst) {
		if constexpr (__is_same(F, void))
			dst = af_ops->route_req(sk, flp, req, nullptr);
		else
			dst = F::route_req(sk, flp, req);
		if (!dst)
			goto drop_and_free;
	}

	tcp_ecn_create_request(req, skb, sk, dst);
	if (want_cookie) {
		isn = af_ops->cookie_init_seq(sk, skb, &req->mss);
		req->cookie_ts = tmp_opt.tstamp_ok;
		if (!tmp_opt.tstamp_ok)
			tcp_rsk(req)->ecn_ok = 0;
	}
	tcp_rsk(req)->snt_isn = isn;
	mss = __tcp_openreq_init_rwin(req, sk, dst);
	// Without a cookie option and without data the SYN asks for no fast open and there is
	// nothing to count: the attempt would only find that out.
	fastopen = !want_cookie &&
		   (foc.len >= 0 || TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1) &&
		   tcp_try_fastopen(sk, skb, req, &foc, dst);
	// The SYN-ACK takes the route with it.
	if constexpr (__is_same(F, void))
		err = af_ops->send_synack(sk, dst, flp, req, skb->queue_mapping, &foc);
	else
		err = F::send_synack(sk, dst, flp, req, skb->queue_mapping, &foc, mss);
	if (!fastopen) {
		// A cookie request lives only in the SYN-ACK's sequence number.
		if (err || want_cookie)
			goto drop_and_free;
		tcp_rsk(req)->tfo_listener = false;
		if constexpr (__is_same(F, void))
			af_ops->queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
		else
			F::queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	}
	return 0;

drop_and_release:
	dst_release(dst);
drop_and_free:
	reqsk_free(req);
drop:
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
	return 0;
}

// The options' flag bits share one word, between the echoed stamp and the count of SACK blocks.
static constexpr size_t TCP_RX_OPT_FLAGS =
	offsetof(struct tcp_options_received, rcv_tsecr) + sizeof(u32);
static_assert(offsetof(struct tcp_options_received, num_sacks) == TCP_RX_OPT_FLAGS + sizeof(u16));

// The connection's own fields at the start of the protocol's part, every one of which the set-up
// below writes, but for the SACK blocks, which it marks empty (rx_opt.num_sacks, and
// rx_opt.dsack in the options' word), the metrics entry's namespace and generation, read only
// with the entry, which it clears, and the out-of-order queue's lock, never taken: the clone
// leaves them as the allocator gave them.
static constexpr size_t TCP_CHILD_OWN = offsetof(struct tcp_sock, duplicate_sack);
static constexpr size_t TCP_CHILD_OWN_END = offsetof(struct tcp_sock, ucopy.msg);
static_assert(TCP_CHILD_OWN == sizeof(struct inet_connection_sock) &&
	      TCP_CHILD_OWN % sizeof(long) == 0 && TCP_CHILD_OWN_END % sizeof(long) == 0);

// tcp_create_openreq_child's body: in line in IPv4's child set-up, which every passive open
// makes. `v4`: the caller is that set-up, which writes the child's IPv4 flow key whole on every
// way it takes (the SYN-ACK's flow, a new lookup's, or the cookie's by its caller), so the clone
// need not copy the listener's cork.
template <bool v4 = false>
static __always_inline struct sock *__tcp_create_openreq_child(struct sock *sk,
								struct request_sock *req,
								struct sk_buff *skb)
{
	// IPv4's clone leaves the inet part's cork as the allocator gave it too, and is in line.
	struct sock *newsk =
		v4 ? __inet_csk_clone_lock<true>(sk, req, GFP_ATOMIC, TCP_CHILD_OWN,
						 TCP_CHILD_OWN_END - TCP_CHILD_OWN,
						 INET_CSK_CLONE_CORK_HOLE)
		   : inet_csk_clone_lock_own(sk, req, GFP_ATOMIC, TCP_CHILD_OWN,
					     TCP_CHILD_OWN_END - TCP_CHILD_OWN);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_connection_sock *newicsk;
	struct tcp_sock *newtp, *oldtp = tcp_sk(sk);

	if (!newsk)
		return nullptr;
	newicsk = inet_csk(newsk);
	newtp = tcp_sk(newsk);

	newtp->pred_flags = 0;
	newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
	skb_queue_head_init(&newtp->ucopy.prequeue);
	newtp->ucopy.task = nullptr;
	newtp->ucopy.memory = 0;
	INIT_LIST_HEAD(&newtp->tsq_node);
	newtp->snd_wl1 = treq->rcv_isn;

	newtp->srtt_us = 0;
	newtp->mdev_us = 1000000; // one second, until a sample arrives
	newicsk->icsk_rto = TCP_TIMEOUT_INIT;
	newtp->packets_out = 0;
	newtp->retrans_out = 0;
	newtp->sacked_out = 0;
	newtp->fackets_out = 0;
	newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->do_early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
				  !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
	newtp->tlp_high_seq = 0;
	newtp->lsndtime = treq->snt_synack;
	newtp->last_oow_ack_time = 0;
	newtp->total_retrans = req->num_retrans;

	newtp->snd_cwnd = TCP_INIT_CWND;
	newtp->snd_cwnd_cnt = 0;
	__tcp_init_xmit_timers(newsk);
	__skb_queue_head_init(&newtp->out_of_order_queue);
	newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;

	newtp->rx_opt.num_sacks = 0;
	newtp->urg_data = 0;

	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, newtp->keepalive_time
							      ?: (unsigned long)sysctl_tcp_keepalive_time);

	// Every flag of the options' word is the request's or zero: built in a register and
	// stored once, where each bit field on its own was a read and a write of the word.
	{
		struct tcp_options_received opt;

		opt.saw_tstamp = 0;
		opt.tstamp_ok = treq->tstamp_ok;
		opt.dsack = 0;
		opt.wscale_ok = treq->wscale_ok;
		opt.sack_ok = treq->sack_ok;
		if (treq->sack_ok && sysctl_tcp_fack)
			opt.sack_ok = treq->sack_ok | 2;
		opt.snd_wscale = treq->wscale_ok ? treq->snd_wscale : 0;
		opt.rcv_wscale = treq->wscale_ok ? treq->rcv_wscale : 0;
		__builtin_memcpy((char *)&newtp->rx_opt + TCP_RX_OPT_FLAGS,
				 (const char *)&opt + TCP_RX_OPT_FLAGS, sizeof(u16));
	}
	newtp->window_clamp = treq->wscale_ok ? req->window_clamp : min(req->window_clamp, 65535U);
	newtp->rcv_ssthresh = req->rcv_wnd;
	newtp->rcv_wnd = req->rcv_wnd;
	newtp->snd_wnd = newtp->max_window = (u32)ntohs(tcp_hdr(skb)->window)
					     << newtp->rx_opt.snd_wscale;

	if (newtp->rx_opt.tstamp_ok) {
		newtp->rx_opt.ts_recent = req->ts_recent;
		newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
		newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(struct tcphdr);
	}
	newtp->tsoffset = 0;
	newtp->md5sig_info = nullptr;
	// The family's own lookup: an IPv6 request's peer is an IPv6 address. Without a key in
	// the system it answers none, which the count tells in line.
	if (tcp_md5_keys_in_use() && treq->af_specific->req_md5_lookup(sk, req_to_sk(req)))
		newtp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;

	if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
	newtp->rx_opt.mss_clamp = req->mss;
	newtp->ecn_flags = treq->ecn_ok ? 1 : 0;
	newtp->fastopen_rsk = nullptr;
	newtp->syn_data_acked = 0;
	// The listener's copy may be left from a connection of its own before it listened.
	newtp->tcpm_start = nullptr;
	(void)oldtp;

	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
	return newsk;
}

// The window rule shared by requests and TIME-WAIT sockets: the segment starts at the left
// edge, or overlaps the window, or is empty and sits exactly at its right edge.
static bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

static inline u8 tcp_flag_bits(const struct tcphdr *th)
{
	return ((const u8 *)th)[13];
}

// tcp_check_req's body: in line in the listener's demultiplexing. Its one addressed local is the
// parsed options' record, which holds no buffer (the parse is given no cookie to fill): the
// frames it is in build no stack guard for it.
static __always_inline struct sock *__tcp_check_req(struct sock *sk, struct sk_buff *skb,
						     struct request_sock *req, bool fastopen)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_options_received tmp_opt;
	u8 flg = tcp_flag_bits(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	bool paws_reject = false;
	struct sock *child;
	u32 seq = TCP_SKB_CB(skb)->seq;

	BUG_ON(fastopen == (sk->sk_state == TCP_LISTEN));

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(struct tcphdr) >> 2)) {
		const __be32 *opt = (const __be32 *)(th + 1);

		// The handshake's last ACK from a timestamping peer carries the aligned timestamp
		// alone: what the parse makes of it, without the call.
		if (th->doff == (sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) >> 2 &&
		    opt[0] == htonl(TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_TIMESTAMP << 8 |
				    TCPOLEN_TIMESTAMP)) {
			// The echo is not read here: only the value is kept.
			if (sysctl_tcp_timestamps) {
				tmp_opt.saw_tstamp = 1;
				tmp_opt.rcv_tsval = ntohl(opt[1]);
			}
		} else {
			tcp_parse_options(skb, &tmp_opt, 0, nullptr);
		}
		// The value no older than ts_recent, as every handshake's last ACK has it, passes
		// PAWS before the stamp is read: the stamp's estimate and the clock behind it
		// are worked out only for one that is older.
		if (tmp_opt.saw_tstamp &&
		    (s32)(req->ts_recent - tmp_opt.rcv_tsval) > 0) {
			tmp_opt.ts_recent = req->ts_recent;
			// The stamp is not kept for a request: estimate it from the number of
			// SYN-ACKs sent, one initial time-out apart and doubling.
			tmp_opt.ts_recent_stamp = (long)(get_seconds() - ((TCP_TIMEOUT_INIT / HZ)
									  << req->num_timeout));
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	// The peer's SYN again: our SYN-ACK was lost.
	if (seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		if (!tcp_oow_rate_limited(sock_net(sk), skb, NORVO_MIB_TCPACKSKIPPEDSYNRECV,
					  &treq->last_oow_ack_time) &&
		    !inet_rtx_syn_ack(sk, req)) {
			unsigned long expires = jiffies;

			expires += min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
			if (!fastopen)
				mod_timer_pending(&req->rsk_timer, expires);
			else
				req->rsk_timer.expires = expires;
		}
		return nullptr;
	}

	// An ACK for something we never sent: the caller resets it, the request stays.
	if ((flg & TCPHDR_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != treq->snt_isn + 1)
		return sk;

	if (paws_reject || !tcp_in_window(seq, TCP_SKB_CB(skb)->end_seq, treq->rcv_nxt,
					  treq->rcv_nxt + req->rcv_wnd)) {
		if (!(flg & TCPHDR_RST))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject)
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_PAWSESTABREJECTED);
		return nullptr;
	}

	if (tmp_opt.saw_tstamp && !after(seq, treq->rcv_nxt))
		req->ts_recent = tmp_opt.rcv_tsval;
	// The SYN itself lies before the window.
	if (seq == treq->rcv_isn)
		flg &= (u8)~TCPHDR_SYN;

	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!(flg & TCPHDR_ACK))
		return nullptr;
	// A Fast Open child already exists: it finishes the handshake itself.
	if (fastopen)
		return sk;

	// TCP_DEFER_ACCEPT: a bare ACK does not complete the connection until data comes or
	// the deferral runs out.
	if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
	    TCP_SKB_CB(skb)->end_seq == treq->rcv_isn + 1) {
		treq->acked = 1;
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPDEFERACCEPTDROP);
		return nullptr;
	}

	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child)
		goto listen_overflow;

	inet_csk_reqsk_queue_drop(sk, req);
	reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
	return child;

listen_overflow:
	if (!sysctl_tcp_abort_on_overflow) {
		// The peer's next ACK retries.
		treq->acked = 1;
		return nullptr;
	}

embryonic_reset:
	if (!(flg & TCPHDR_RST)) {
		req->rsk_ops->send_reset(sk, skb);
	} else if (fastopen) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk);
	}
	if (!fastopen) {
		inet_csk_reqsk_queue_drop(sk, req);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_EMBRYONICRSTS);
	}
	return nullptr;
}

// tcp_child_process's body: in line in the listener's demultiplexing.
static __always_inline int __tcp_child_process(struct sock *parent, struct sock *child,
					       struct sk_buff *skb)
{
	int ret = 0;
	int state = child->sk_state;

	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb));
		// The handshake completed: the listener has a connection to accept.
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent);
	} else {
		// The child's owner drains its backlog later, outside this RCU section.
		skb_dst_force(skb);
		__sk_add_backlog(child, skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
