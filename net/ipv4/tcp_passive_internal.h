// A listener's answer to a SYN (tcp_conn_request's body). In line in IPv4's own SYN handler,
// where the family's operations are constants and their calls direct; tcp_conn_request, for the
// other families, is the same body with the operations it is given.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <norvo/security.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/printk.h>
#include <norvo/net.h>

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

static __always_inline int __tcp_conn_request(struct request_sock_ops *rsk_ops,
					      const struct tcp_request_sock_ops *af_ops,
					      struct sock *sk, struct sk_buff *skb)
{
	struct tcp_fastopen_cookie foc = { .len = -1 };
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
	struct flowi fl;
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

	req = inet_reqsk_alloc(rsk_ops, sk);
	if (!req)
		goto drop;
	tcp_rsk(req)->af_specific = af_ops;

	tcp_clear_options(&tmp_opt);
	tmp_opt.mss_clamp = af_ops->mss_clamp;
	tmp_opt.user_mss = tp->rx_opt.user_mss;
	tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
	// A cookie has room for options only inside the timestamp it echoes.
	if (want_cookie && !tmp_opt.saw_tstamp)
		tcp_clear_options(&tmp_opt);
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;

	tcp_openreq_init(req, &tmp_opt, skb, sk);
	af_ops->init_req(req, sk, skb);
	if (security_inet_conn_request(sk, skb, req))
		goto drop_and_free;

	if (!want_cookie && !isn) {
		if (tcp_death_row.sysctl_tw_recycle) {
			bool strict;

			dst = af_ops->route_req(sk, &fl, req, &strict);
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
		dst = af_ops->route_req(sk, &fl, req, nullptr);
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
	tcp_openreq_init_rwin(req, sk, dst);
	// Without a cookie option and without data the SYN asks for no fast open and there is
	// nothing to count: the attempt would only find that out.
	fastopen = !want_cookie &&
		   (foc.len >= 0 || TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1) &&
		   tcp_try_fastopen(sk, skb, req, &foc, dst);
	// The SYN-ACK takes the route with it.
	err = af_ops->send_synack(sk, dst, &fl, req, skb->queue_mapping, &foc);
	if (!fastopen) {
		// A cookie request lives only in the SYN-ACK's sequence number.
		if (err || want_cookie)
			goto drop_and_free;
		tcp_rsk(req)->tfo_listener = false;
		af_ops->queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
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
