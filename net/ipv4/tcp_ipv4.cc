// TCP over IPv4: the entry of every received segment (header and checksum checks, the lookup of
// the socket, the backlog and prequeue of busy sockets), the resets and ACKs sent without a full
// socket, ICMP errors about segments this host sent, the active open, the IPv4 hooks of the
// passive open, the operation tables through which the socket layer reaches TCP, and the
// per-namespace control sockets.
//
// Segments arrive in the NET_RX softirq under RCU. A socket is processed under its bottom-half
// lock; one that a process holds gets the segment on its backlog, drained through
// tcp_v4_do_rcv when the process releases it. Replies without a socket go out through the
// current CPU's control socket with bottom halves off, so no lock is shared between CPUs.
#include <net/sock_setup_caps.h>
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_family.h"
#include "route_internal.h"
#include "inet_hashtables_internal.h"
#include <net/xfrm_path.h>
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <norvo/flow_dissector.h>
#include <norvo/checksum.h>
#include <norvo/netdevice.h>
#include <norvo/percpu.h>
#include <norvo/bottom_half.h>
#include <norvo/wait.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/filter.h>
#include <norvo/printk.h>
#include "inet_connection_sock_internal.h"
#include "tcp_passive_internal.h"
#include "tcp_output_internal.h"

// Segments up to this long have their checksum verified on arrival; longer ones when the data
// is first relied on (usually while it is copied to the reader).
#define TCP_CHECKSUM_BREAK 76

struct inet_timewait_death_row tcp_death_row = {
	.tw_count = ATOMIC_INIT(0),
	.hashinfo = &tcp_hashinfo,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};
EXPORT_SYMBOL_GPL(tcp_death_row);

// ---- helpers -------------------------------------------------------------------------------

// The interface a segment came in on, as input routing recorded it.
static inline int tcp_v4_iif(const struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);

	if (rt && rt->rt_iif)
		return rt->rt_iif;
	return skb->skb_iif;
}

// Nonzero when the checksum is known bad; otherwise it is good or its check is deferred with
// the pseudo-header sum kept in skb->csum.
static int tcp_v4_checksum_init(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	// A segment of this host (its sum left to a device that never had it) tested first.
	if ((skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) ||
	    skb_csum_unnecessary(skb)) {
		// Marked verified, so that the receive path's own tests of it find the mark at once
		// instead of working out again where a segment of this host starts its partial sum.
		// Nothing pulls the header before those tests, so they would all have answered yes.
		skb->csum_valid = 1;
		return 0;
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE &&
	    !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, skb->csum)) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
	if (skb->len <= TCP_CHECKSUM_BREAK)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

static struct sock *tcp_v4_ctl_sk(struct net *net)
{
	return *this_cpu_ptr(net->ipv4.tcp_sk);
}

// The smallest retransmission time-out: the route's locked value, else 200 ms.
static inline u32 tcp_v4_rto_min(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);

	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
	return TCP_RTO_MIN;
}

// ---- replies without a full socket ---------------------------------------------------------

void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct {
		struct tcphdr th;
		__be32 opt[TCPOLEN_MD5SIG_ALIGNED >> 2];
	} rep;
	struct ip_reply_arg arg;
	struct tcp_md5sig_key *key = nullptr;
	const u8 *hash_location;
	struct sock *sk1 = nullptr;
	struct net *net;

	// A reset never answers a reset.
	if (th->rst)
		return;
	// Without a socket only segments for this host are answered: never a broadcast or a
	// multicast that matched nothing.
	if (!sk && skb_rtable(skb)->rt_type != RTN_LOCAL)
		return;

	memset(&rep, 0, sizeof(rep));
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = sizeof(struct tcphdr) / 4;
	rep.th.rst = 1;
	if (th->ack) {
		rep.th.seq = th->ack_seq;
	} else {
		rep.th.ack = 1;
		rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
	}

	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = (void *)&rep;
	arg.iov[0].iov_len = sizeof(rep.th);

	net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	hash_location = tcp_parse_md5sig_option(th);
	if (sk && tcp_fullsock(sk)) {
		key = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&ip_hdr(skb)->saddr, AF_INET);
	} else if (hash_location) {
		u8 newhash[16];
		int genhash;

		// A signed segment is answered only when the listener of its port holds the key and
		// the signature verifies: the listener serves the segment's destination port.
		sk1 = __inet_lookup_listener(net, &tcp_hashinfo, ip_hdr(skb)->saddr, th->source,
					     ip_hdr(skb)->daddr, ntohs(th->dest), tcp_v4_iif(skb));
		if (!sk1)
			return;
		key = tcp_md5_do_lookup(sk1, (const union tcp_md5_addr *)&ip_hdr(skb)->saddr,
					AF_INET);
		if (!key)
			goto release_sk1;
		genhash = tcp_v4_md5_hash_skb((char *)newhash, key, nullptr, skb);
		if (genhash || memcmp(hash_location, newhash, 16) != 0)
			goto release_sk1;
	}
	if (key) {
		rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) |
				   TCPOLEN_MD5SIG);
		arg.iov[0].iov_len += TCPOLEN_MD5SIG_ALIGNED;
		rep.th.doff = arg.iov[0].iov_len / 4;
		tcp_v4_md5_hash_hdr((char *)&rep.opt[1], key, ip_hdr(skb)->saddr,
				    ip_hdr(skb)->daddr, &rep.th);
	}

	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr,
				      (u32)arg.iov[0].iov_len, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.flags = (sk && tcp_fullsock(sk) && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0;
	if (sk)
		arg.bound_dev_if = sk->sk_bound_dev_if;
	arg.tos = ip_hdr(skb)->tos;

	local_bh_disable();
	ip_send_unicast_reply(tcp_v4_ctl_sk(net), skb, &TCP_SKB_CB(skb)->header.h4.opt,
			      ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg,
			      (unsigned int)arg.iov[0].iov_len);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
	local_bh_enable();

release_sk1:
	if (sk1)
		sock_put(sk1);
}
EXPORT_SYMBOL(tcp_v4_send_reset);

// A bare ACK for a socket that is not a full one (TIME-WAIT, request). The window is sent as
// given: the caller has already scaled it.
static void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
			    int oif, struct tcp_md5sig_key *key, int reply_flags, u8 tos)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct {
		struct tcphdr th;
		__be32 opt[(TCPOLEN_TSTAMP_ALIGNED >> 2) + (TCPOLEN_MD5SIG_ALIGNED >> 2)];
	} rep;
	struct ip_reply_arg arg;
	struct net *net = dev_net(skb_dst(skb)->dev);
	int offset = 0;

	memset(&rep.th, 0, sizeof(struct tcphdr));
	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = (void *)&rep;
	arg.iov[0].iov_len = sizeof(rep.th);
	if (tsecr) {
		rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
				   TCPOLEN_TIMESTAMP);
		rep.opt[1] = htonl(tsval);
		rep.opt[2] = htonl(tsecr);
		arg.iov[0].iov_len += TCPOLEN_TSTAMP_ALIGNED;
		offset = 3;
	}
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = arg.iov[0].iov_len / 4;
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.ack = 1;
	rep.th.window = htons((u16)win);
	if (key) {
		rep.opt[offset++] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) |
					  (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
		arg.iov[0].iov_len += TCPOLEN_MD5SIG_ALIGNED;
		rep.th.doff = arg.iov[0].iov_len / 4;
		tcp_v4_md5_hash_hdr((char *)&rep.opt[offset], key, ip_hdr(skb)->saddr,
				    ip_hdr(skb)->daddr, &rep.th);
	}
	arg.flags = reply_flags;
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr,
				      (u32)arg.iov[0].iov_len, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	if (oif)
		arg.bound_dev_if = oif;
	arg.tos = tos;

	local_bh_disable();
	ip_send_unicast_reply(tcp_v4_ctl_sk(net), skb, &TCP_SKB_CB(skb)->header.h4.opt,
			      ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg,
			      (unsigned int)arg.iov[0].iov_len);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
	local_bh_enable();
}

static void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);

	tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt,
			tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale, tcp_time_stamp + tcptw->tw_ts_offset,
			tcptw->tw_ts_recent, tw->tw_bound_dev_if, tcptw->tw_md5_key,
			tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, (u8)tw->tw_tos);
	inet_twsk_put(tw);
}

void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	// A Fast Open child in SYN-RECV has sent more than the SYN-ACK.
	u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;

	tcp_v4_send_ack(skb, seq, treq->rcv_nxt, req->rcv_wnd, tcp_time_stamp, req->ts_recent, 0,
			tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&ip_hdr(skb)->saddr,
					  AF_INET),
			treq->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}
EXPORT_SYMBOL(tcp_v4_reqsk_send_ack);

// ---- transmit checksum ---------------------------------------------------------------------

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	tcp_v4_csum_set(skb, saddr, daddr);
}
EXPORT_SYMBOL(__tcp_v4_send_check);

// Every segment of a full socket: the body in line.
notrace void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_sock *inet = inet_sk(sk);

	tcp_v4_csum_set(skb, inet->inet_saddr, inet->inet_daddr);
}
EXPORT_SYMBOL(tcp_v4_send_check);

// ---- ICMP errors ---------------------------------------------------------------------------

void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst;
	u32 mtu;

	sock_owned_by_me(sk);

	if ((1 << sk->sk_state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE)))
		return;
	mtu = tcp_sk(sk)->mtu_info;
	dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;

	// Something along the path cannot carry our segments and we may not fragment them.
	if (mtu < dst_mtu(dst) &&
	    (inet->pmtudisc == IP_PMTUDISC_DO ||
	     (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU))))
		sk->sk_err_soft = EMSGSIZE;

	mtu = dst_mtu(dst);
	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
	    inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		// What was sent larger than the new path MTU is lost: send it again at once,
		// without waiting for the time-out.
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v4_mtu_reduced);

static void tcp_v4_do_redirect(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = __sk_dst_check(sk, 0);

	if (dst)
		dst->ops->redirect(dst, sk, skb);
}

void tcp_req_err(struct sock *sk, u32 seq)
{
	struct request_sock *req = (struct request_sock *)sk;
	struct net *net = sock_net(sk);

	// The request has no child yet: a child would be in the established table instead.
	WARN_ON(req->sk);
	if (seq != tcp_rsk(req)->snt_isn) {
		NET_INC_STATS_BH(net, NORVO_MIB_OUTOFWINDOWICMPS);
		reqsk_put(req);
	} else {
		// The peer cannot be reached: the request goes at once instead of waiting for its
		// retransmissions to run out.
		NET_INC_STATS_BH(net, NORVO_MIB_LISTENDROPS);
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		reqsk_put(req);
	}
}
EXPORT_SYMBOL(tcp_req_err);

// One back-off step undone after a network or host unreachable for the oldest segment: the
// route failed, not the peer's patience.
static void tcp_v4_undo_backoff(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	u32 rto, elapsed;

	if (!skb)
		return;
	icsk->icsk_backoff--;
	if (tp->srtt_us)
		rto = (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
	else
		rto = TCP_TIMEOUT_INIT;
	rto = rto << icsk->icsk_backoff;
	if (rto > TCP_RTO_MAX)
		rto = TCP_RTO_MAX;
	icsk->icsk_rto = rto;
	// The send time of the first segment of the write queue, in jiffies.
	elapsed = tcp_time_stamp - skb->skb_mstamp.stamp_jiffies;
	if (elapsed > rto)
		elapsed = rto;
	if (rto - elapsed) {
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		icsk->icsk_timeout = jiffies + (rto - elapsed);
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else {
		tcp_retransmit_timer(sk);
	}
}

void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
	const struct iphdr *iph;
	const struct tcphdr *th;
	struct inet_connection_sock *icsk;
	struct tcp_sock *tp;
	struct inet_sock *inet;
	const int type = icmp_hdr(icmp_skb)->type;
	const int code = icmp_hdr(icmp_skb)->code;
	struct request_sock *fastopen;
	struct net *net = dev_net(icmp_skb->dev);
	struct sock *sk;
	u32 seq, snd_una;
	int err, ihl;

	// The quoted header and the first 8 bytes behind it are outside input too.
	if (!pskb_may_pull(icmp_skb, sizeof(struct iphdr)))
		return;
	iph = (const struct iphdr *)icmp_skb->data;
	ihl = iph->ihl * 4;
	if (ihl < (int)sizeof(struct iphdr) || !pskb_may_pull(icmp_skb, (unsigned int)ihl + 8)) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	iph = (const struct iphdr *)icmp_skb->data;
	th = (const struct tcphdr *)(icmp_skb->data + ihl);

	sk = __inet_lookup_established(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
				       ntohs(th->source), tcp_v4_iif(icmp_skb));
	if (!sk) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	seq = ntohl(th->seq);
	if (!tcp_err_full_sock(sk, seq))
		return;

	bh_lock_sock(sk);
	// The error is lost if the owner is busy; a path-MTU report is kept for the release.
	if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
		NET_INC_STATS_BH(net, NORVO_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	if (unlikely(iph->ttl < inet_sk(sk)->min_ttl)) {
		NET_INC_STATS_BH(net, NORVO_MIB_TCPMINTTLDROP);
		goto out;
	}

	icsk = inet_csk(sk);
	tp = tcp_sk(sk);
	inet = inet_sk(sk);
	fastopen = tp->fastopen_rsk;
	snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		NET_INC_STATS_BH(net, NORVO_MIB_OUTOFWINDOWICMPS);
		goto out;
	}

	switch (type) {
	case ICMP_REDIRECT:
		tcp_v4_do_redirect(sk, icmp_skb);
		goto out;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			// A listener sends only SYN-ACKs, which are small.
			if (sk->sk_state == TCP_LISTEN)
				goto out;
			tp->mtu_info = info;
			if (!sock_owned_by_user(sk)) {
				tcp_v4_mtu_reduced(sk);
			} else {
				sock_owner_work_left(sk);
				if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
					sock_hold(sk);
			}
			goto out;
		}
		err = icmp_err_convert[code].errno;
		if (seq == tp->snd_una && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) &&
		    icsk->icsk_retransmits && icsk->icsk_backoff && !fastopen &&
		    !sock_owned_by_user(sk))
			tcp_v4_undo_backoff(sk);
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		goto out;
	}

	tcp_err_deliver(sk, fastopen, err, inet->recverr);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_v4_err);

// ---- receive -------------------------------------------------------------------------------

// Arms the delayed ACK `when` ticks from now, a time-out within TCP_RTO_MAX.
static __always_inline void tcp_v4_set_delack(struct sock *sk, unsigned long when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// Bit 0: an ACK is scheduled; bit 1: the delayed-ACK timer is armed.
	icsk->icsk_ack.pending |= 1 | 2;
	icsk->icsk_ack.timeout = jiffies + when;
	tcp_reset_deadline_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
}

static inline void tcp_v4_reset_delack(struct sock *sk, unsigned long when)
{
	if (when > TCP_RTO_MAX) {
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk,
			 ICSK_TIME_DACK, when, __builtin_return_address(0));
		when = TCP_RTO_MAX;
	}
	tcp_v4_set_delack(sk, when);
}

static noinline void tcp_v4_prequeue_delack_locked(struct sock *sk)
{
	tcp_v4_reset_delack(sk, (3 * tcp_v4_rto_min(sk)) / 4);
}

// The delayed ACK of a segment left to the reader, three quarters of the smallest
// retransmission time-out away. The default's is a constant within the clamp; a route's locked
// value is worked out and clamped out of line.
static __always_inline void tcp_v4_prequeue_delack(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);

	static_assert((3 * TCP_RTO_MIN) / 4 <= TCP_RTO_MAX);
	if (unlikely(dst && dst_metric_locked(dst, RTAX_RTO_MIN)))
		tcp_v4_prequeue_delack_locked(sk);
	else
		tcp_v4_set_delack(sk, (3 * TCP_RTO_MIN) / 4);
}

// In line in tcp_v4_rcv; IPv6 calls it through tcp_prequeue.
static __always_inline bool __tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sysctl_tcp_low_latency || !tp->ucopy.task)
		return false;
	// A bare ACK is not worth waking the reader for. Until the receive pulls the header the
	// data starts at it, as the entry's own length and pull tests take it: its length is read
	// from there, not through the transport header's offset.
	if (skb->len <= __tcp_hdrlen((const struct tcphdr *)skb->data) &&
	    skb_queue_len(&tp->ucopy.prequeue) == 0)
		return false;

	// The reader processes the segment later, outside this RCU section: with a cached
	// input route it needs none, otherwise it keeps a counted reference.
	if (likely(sk->sk_rx_dst)) {
		// The route is nearly always one the segment does not count (its sender's): the
		// mark is tested first, and the word cleared whatever it held.
		const unsigned long refdst = skb->_skb_refdst;

		if (unlikely(!(refdst & SKB_DST_NOREF) && refdst))
			refdst_drop(refdst);
		skb->_skb_refdst = 0UL;
	} else
		skb_dst_force(skb);

	__skb_queue_tail(&tp->ucopy.prequeue, skb);
	tp->ucopy.memory += skb->truesize;
	if (tp->ucopy.memory > sk->sk_rcvbuf) {
		struct sk_buff *skb1;

		while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
			sk_backlog_rcv(sk, skb1);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPPREQUEUEDROPPED);
		}
		tp->ucopy.memory = 0;
	} else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
		wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
		if (!(inet_csk(sk)->icsk_ack.pending & 1))
			tcp_v4_prequeue_delack(sk);
	}
	return true;
}

bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
	return __tcp_prequeue(sk, skb);
}
EXPORT_SYMBOL(tcp_prequeue);

// ---- the established hash of received segments ---------------------------------------------

// The memo of the established hash of received segments is in inet_hashtables_internal.h: the
// active open keeps its connection's there too.
DEFINE_PER_CPU(struct tcp_v4_rcv_ehash, tcp_v4_rcv_ehash)[2];

// inet_lookup_established_inline with the hash from the memo above.
static __always_inline struct sock *tcp_v4_lookup_established_rcv(struct net *net,
								  const struct iphdr *iph,
								  const struct tcphdr *th,
								  const struct sk_buff *skb)
{
	const u16 hnum = ntohs(th->dest);
	const u32 ports = INET_COMBINED_PORTS(th->source, hnum);
	struct tcp_v4_rcv_ehash *m = nullptr;
	unsigned int hash;
	struct sock *sk;

	if (likely(in_softirq())) {
		m = tcp_v4_rcv_ehash_place(th->source, th->dest);
		// The hash read with the ports, from the place still in a register: read where
		// the ports matched, it came from the place's stack slot.
		hash = READ_ONCE(m->hash);
		if (m->ports == ports)
			goto lookup;
	}
	for (;;) {
		// The addresses read again where the memo does not answer: kept from the pair's
		// reads, they went through stack slots of their own on every segment.
		{
			const __be32 saddr = READ_ONCE(iph->saddr), daddr = READ_ONCE(iph->daddr);

			// The combined ports are the hash's third word: hashed from it, the port
			// shifted into place was kept for this way alone.
			hash = __inet_ehashfn_ports(net, daddr, saddr, ports);
			if (m) {
				tcp_v4_rcv_ehash_keep(m, net, saddr, daddr, ports, hash);
				m = nullptr;
			}
		}
lookup:
		// INET_MATCH with the interface worked out only for a sock bound to one, as
		// hardly any is, and the addresses read again from the header: the pair kept
		// from the reads before the hash went through two stack slots on every segment.
		sk = inet_ehash_lookup(&tcp_hashinfo, hash, [&](struct sock *sk) {
			return sk->sk_hash == hash && sk->sk_daddr == READ_ONCE(iph->saddr) &&
			       sk->sk_rcv_saddr == READ_ONCE(iph->daddr) &&
			       sk->sk_portpair == ports &&
			       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == tcp_v4_iif(skb)) &&
			       net_eq(sock_net(sk), net);
		});
		// Found, or not found with the hash worked out or kept for this very key.
		if (likely(sk) || !m ||
		    (m->saddr == READ_ONCE(iph->saddr) && m->daddr == READ_ONCE(iph->daddr) &&
		     m->net == net))
			return sk;
	}
}

static __always_inline struct sock *tcp_v4_lookup_established_req(struct net *net,
								  const struct iphdr *iph,
								  const struct tcphdr *th, int dif)
{
	INET_ADDR_COOKIE(acookie, iph->saddr, iph->daddr);
	const __be32 saddr = (__be32)acookie, daddr = (__be32)(acookie >> 32);
	const u16 hnum = ntohs(th->dest);
	const u32 ports = INET_COMBINED_PORTS(th->source, hnum);
	unsigned int hash;

	if (in_softirq()) {
		struct tcp_v4_rcv_ehash *m = tcp_v4_rcv_ehash_place(th->source, th->dest);

		// The segment entry's lookup has kept it, unless the place has been taken since.
		if (m->ports == ports && m->saddr == saddr && m->daddr == daddr && m->net == net) {
			hash = m->hash;
		} else {
			hash = __inet_ehashfn(net, daddr, hnum, saddr, th->source);
			tcp_v4_rcv_ehash_keep(m, net, saddr, daddr, ports, hash);
		}
	} else {
		hash = __inet_ehashfn(net, daddr, hnum, saddr, th->source);
	}
	return inet_ehash_lookup(&tcp_hashinfo, hash, [&](struct sock *sk) {
		return INET_MATCH(sk, net, hash, acookie, ports, dif);
	});
}

// The request's four-tuple is set (addresses and ports) and its listener's namespace is its own.
static __always_inline void tcp_v4_req_take_ehash(struct tcp_request_sock *treq)
{
	const struct sock_common *c = &treq->req.__req_common;
	const u32 ports = INET_COMBINED_PORTS(c->skc_dport, c->skc_num);
	const struct tcp_v4_rcv_ehash *m;

	if (!in_softirq())
		return;
	m = tcp_v4_rcv_ehash_place(c->skc_dport, htons(c->skc_num));
	if (m->ports == ports && m->saddr == c->skc_daddr && m->daddr == c->skc_rcv_saddr &&
	    m->net == c->skc_net) {
		treq->ir_ehash = m->hash;
		treq->ir_ehash_known = true;
	}
}

// Out of line, and with the segment alone to keep, so that the common case below keeps no more.
static noinline struct sock *tcp_v4_lookup_listener_walk(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return __inet_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source,
				      iph->daddr, ntohs(th->dest), tcp_v4_iif(skb));
}

// __inet_lookup_listener for a segment that found no connection, its arguments read from the
// segment here, where the call would pass seven, four of them on the stack. The listener alone
// on its chain (or none), as nearly always, is answered here; the rest is the full lookup's.
static noinline struct sock *tcp_v4_lookup_listener_rcv(const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = dev_net(skb->dev);
	const unsigned short hnum = ntohs(th->dest);
	unsigned int hash = inet_lhashfn(net, hnum);
	struct sock *sk;
	bool answered;

	rcu_read_lock();
	// The destination is read from the segment where the test wants it: the network
	// header's address, worked out ahead, went through two stack slots across the hold.
	answered = inet_lhash_lookup_lone(&tcp_hashinfo.listening_hash[hash], hash,
					  [&](struct sock *sk) {
						  return inet_listener_fits_dif(
							  sk, net, hnum, ip_hdr(skb)->daddr,
							  [skb] { return tcp_v4_iif(skb); });
					  },
					  &sk);
	rcu_read_unlock();
	if (likely(answered))
		return sk;
	return tcp_v4_lookup_listener_walk(skb);
}

namespace {

// What the shared receive path needs of IPv4.
struct tcp_v4_family {
	typedef struct iphdr hdr;
	static constexpr bool keeps_options = false;

	static const struct iphdr *network_header(const struct sk_buff *skb) { return ip_hdr(skb); }
	static constexpr auto checksum_init = tcp_v4_checksum_init;
	// The control block's header is where IPCB lies: the parameters stay in place.
	static_assert(offsetof(struct tcp_skb_cb, header) == 0);
	static void save_cb(struct sk_buff *skb) { (void)skb; }
	static u8 dsfield(const struct iphdr *iph) { return iph->tos; }
	static constexpr auto iif = tcp_v4_iif;
	static struct sock *lookup_established(struct net *net, const struct iphdr *iph,
					       const struct tcphdr *th, int dif)
	{
		return __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source,
						 iph->daddr, ntohs(th->dest), dif);
	}
	static __always_inline struct sock *lookup_established_rcv(struct net *net,
								   const struct iphdr *iph,
								   const struct tcphdr *th,
								   const struct sk_buff *skb)
	{
		return tcp_v4_lookup_established_rcv(net, iph, th, skb);
	}
	static __always_inline struct sock *lookup_established_req(struct net *net,
								   const struct iphdr *iph,
								   const struct tcphdr *th, int dif)
	{
		return tcp_v4_lookup_established_req(net, iph, th, dif);
	}
	static struct sock *lookup_listener(struct net *net, const struct iphdr *iph,
					    const struct tcphdr *th, int dif)
	{
		return __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
					      ntohs(th->dest), dif);
	}
	static struct sock *lookup_listener_rcv(const struct sk_buff *skb)
	{
		return tcp_v4_lookup_listener_rcv(skb);
	}
	static struct request_sock *search_req(struct sock *sk, const struct sk_buff *skb,
					       const struct iphdr *iph, const struct tcphdr *th)
	{
		const struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;

		(void)skb;
		// The search's own first test, in line: a new connection's SYN finds no request
		// pending, and the table's count is zero.
		if (lopt && listen_sock_qlen(lopt) == 0)
			return nullptr;
		return inet_csk_search_req_pending(sk, th->source, iph->saddr, iph->daddr);
	}
	static constexpr auto cookie_check = cookie_v4_check;
	static bool below_min_ttl(const struct sock *sk, const struct iphdr *iph)
	{
		return iph->ttl < inet_sk(sk)->min_ttl;
	}
	static bool policy_check(struct sock *sk, struct sk_buff *skb)
	{
		return xfrm4_policy_check(sk, XFRM_POLICY_IN, skb);
	}
	// The entry's, with the namespace it found from the device.
	static __always_inline bool policy_check_net(struct net *net, struct sock *sk,
						     struct sk_buff *skb)
	{
		return __xfrm_policy_check2_net(net, sk, XFRM_POLICY_IN, skb, AF_INET, 0);
	}
	// The entry's, with the header it holds.
	static __always_inline bool inbound_md5_hash_th(struct sock *sk, struct sk_buff *skb,
							const struct tcphdr *th)
	{
		// The common case without a call: no key anywhere and no room for the option.
		if (!tcp_md5_keys_in_use() && !tcp_options_may_hold_md5(th))
			return false;
		return tcp_v4_inbound_md5_hash(sk, skb);
	}
	// In line in tcp_v4_rcv: nearly every segment goes straight to its socket.
	static int do_rcv(struct sock *sk, struct sk_buff *skb);
	static __always_inline bool prequeue(struct sock *sk, struct sk_buff *skb)
	{
		return __tcp_prequeue(sk, skb);
	}
	static constexpr auto send_reset = tcp_v4_send_reset;
	static constexpr auto timewait_ack = tcp_v4_timewait_ack;
	static u32 rx_dst_cookie(const struct sock *sk)
	{
		(void)sk;
		return 0;
	}
	// The generation is read from the socket's namespace, not through the route's device:
	// a segment that reaches a socket is delivered here, and a route that delivers here (the
	// input lookup's local route, or over loopback the sender's own) is on the loopback
	// device of the namespace it was found in, the one the socket was found in, which cannot
	// leave it.
	static bool rx_dst_usable(const struct sock *sk, struct dst_entry *dst)
	{
		if (likely(dst->ops == &ipv4_dst_ops))
			return dst->obsolete == DST_OBSOLETE_FORCE_CHK &&
			       ((const struct rtable *)dst)->rt_genid ==
				       rt_genid_ipv4(sock_net(sk));
		return dst->ops->check(dst, 0) != nullptr;
	}
	static bool demux_pull(struct sk_buff *skb, const struct iphdr **nh,
			       const struct tcphdr **th)
	{
		const struct iphdr *iph;

		if (!pskb_may_pull(skb, (unsigned int)skb_network_offset(skb) + ip_hdr(skb)->ihl * 4 +
						sizeof(struct tcphdr)))
			return false;
		iph = ip_hdr(skb);
		*nh = iph;
		*th = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);
		return true;
	}
	static int demux_iif(const struct sk_buff *skb) { return skb->skb_iif; }
	static int rcv_result(int ret) { return ret; }
};

// The entry's: the segment comes straight from its lookup.
__always_inline int tcp_v4_family::do_rcv(struct sock *sk, struct sk_buff *skb)
{
	return tcp_family_do_rcv<tcp_v4_family>(sk, skb, nullptr, true);
}

} // namespace

// The backlog's and the prequeue's.
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	return tcp_family_do_rcv<tcp_v4_family>(sk, skb, nullptr);
}
EXPORT_SYMBOL(tcp_v4_do_rcv);

void tcp_v4_early_demux(struct sk_buff *skb)
{
	tcp_family_early_demux<tcp_v4_family>(skb);
}
EXPORT_SYMBOL(tcp_v4_early_demux);

int tcp_v4_rcv(struct sk_buff *skb)
{
	return tcp_family_rcv<tcp_v4_family>(skb);
}
EXPORT_SYMBOL(tcp_v4_rcv);

// ---- active open ---------------------------------------------------------------------------

// The route of the socket's cached flow for its current addresses and ports. A wildcard
// source or destination is first filled in by a plain lookup.
// Connects to this host go out on one route: each CPU keeps the route of its last one (the
// loopback device's, never one of several paths that lookups take turns on) with the flow that
// found it and the flow as the lookup left it, and gives it to the next connect whose flow
// differs in the ports only while the route stays valid and no routing rule or IPsec policy
// could read the ports. The entry holds the route's reference until it is replaced or the
// namespace's loopback device goes.
struct tcp_v4_connect_memo {
	struct net *net;
	struct dst_entry *dst;
	struct flowi4 key;
	struct flowi4 fl4;
};
static DEFINE_PER_CPU(struct tcp_v4_connect_memo, tcp_v4_connect_memo);

static bool tcp_v4_connect_memo_usable(const struct sock *sk, const struct net *net)
{
	return !READ_ONCE(net->ipv4.fib_has_custom_rules) &&
	       !rcu_access_pointer(sk->sk_policy[XFRM_POLICY_OUT]) &&
	       !net->xfrm.policy_count[XFRM_POLICY_OUT];
}

static __always_inline struct rtable *tcp_v4_connect_memo_find(struct net *net, struct flowi4 *fl4)
{
	struct tcp_v4_connect_memo *m;
	struct dst_entry *dst;

	preempt_disable();
	m = this_cpu_ptr(&tcp_v4_connect_memo);
	dst = m->dst;
	if (dst && net_eq(m->net, net) && flowi4_same_but_ports(&m->key, fl4) &&
	    ipv4_dst_valid(dst)) {
		union flowi_uli ports = fl4->uli;

		*fl4 = m->fl4;
		fl4->uli = ports;
		dst_hold(dst);
	} else {
		dst = nullptr;
	}
	preempt_enable();
	return (struct rtable *)dst;
}

static void tcp_v4_connect_memo_set(struct net *net, const struct flowi4 *key,
				    const struct flowi4 *fl4, struct rtable *rt)
{
	struct tcp_v4_connect_memo *m;
	struct dst_entry *old;

	if (!(rt->rt_flags & RTCF_LOCAL) || !(rt->dst.dev->flags & IFF_LOOPBACK) || rt->dst.xfrm)
		return;
	dst_hold(&rt->dst);
	preempt_disable();
	m = this_cpu_ptr(&tcp_v4_connect_memo);
	// The device notifier may take the route out from another CPU at the same time.
	old = xchg(&m->dst, nullptr);
	m->net = net;
	m->key = *key;
	m->fl4 = *fl4;
	smp_wmb();
	WRITE_ONCE(m->dst, &rt->dst);
	preempt_enable();
	dst_release(old);
}

static int tcp_v4_connect_memo_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	int cpu;

	// Nothing else in a namespace whose loopback device goes still connects; the device
	// waits for the references on it.
	if (event != NETDEV_UNREGISTER || !(dev->flags & IFF_LOOPBACK))
		return NOTIFY_DONE;
	for_each_possible_cpu(cpu) {
		struct tcp_v4_connect_memo *m = per_cpu_ptr(&tcp_v4_connect_memo, cpu);

		if (READ_ONCE(m->net) == dev_net(dev))
			dst_release(xchg(&m->dst, nullptr));
	}
	return NOTIFY_DONE;
}

static struct notifier_block tcp_v4_connect_memo_notifier = {
	.notifier_call = tcp_v4_connect_memo_event,
	.next = nullptr,
	.priority = 0,
};

static struct rtable *tcp_v4_route_connect_lookup(struct sock *sk, struct flowi4 *fl4,
						  __be32 nexthop, __be16 sport, __be16 dport)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	u8 flags = fl4->flowi4_flags;
	u8 tos = fl4->flowi4_tos;
	struct rtable *rt;

	if (!nexthop || !inet->inet_saddr) {
		rt = __ip_route_output_key(net, fl4);
		if (IS_ERR(rt))
			return rt;
		// Only routing rules can tell the source just chosen from none: without them the
		// lookup again would land on this route with this very flow, and only the IPsec
		// policy is left to apply. A loopback source off the loopback device is refused
		// once named, so that case, and the wildcard destination, look up again.
		if (nexthop && !READ_ONCE(net->ipv4.fib_has_custom_rules) &&
		    (!ipv4_is_loopback(fl4->saddr) || (rt->dst.dev->flags & IFF_LOOPBACK)))
			return (struct rtable *)xfrm_lookup_route(net, &rt->dst,
								   flowi4_to_flowi(fl4), sk, 0);
		ip_rt_put(rt);
		flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
				   IPPROTO_TCP, flags, fl4->daddr, fl4->saddr, dport, sport);
	}
	// The security module classifies the flow here once one is built.
	return ip_route_output_flow(net, fl4, sk);
}

// The memo's miss: the lookup, and the memo set from the flow as it was before the lookup.
static noinline struct rtable *tcp_v4_route_connect_miss(struct sock *sk, struct flowi4 *fl4,
							 __be32 nexthop, __be16 sport, __be16 dport)
{
	struct flowi4 key = *fl4;
	struct rtable *rt = tcp_v4_route_connect_lookup(sk, fl4, nexthop, sport, dport);

	if (!IS_ERR(rt))
		tcp_v4_connect_memo_set(sock_net(sk), &key, fl4, rt);
	return rt;
}

// In line in the connect, which routes every active open; the memo's hit, nearly every
// connect's to a destination it has reached before, takes no frame of its own.
static __always_inline struct rtable *__tcp_v4_route_connect(struct sock *sk, struct flowi4 *fl4,
							     __be32 nexthop, __be16 sport,
							     __be16 dport)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	u8 flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	struct rtable *rt;

	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
			   IPPROTO_TCP, flags, nexthop, inet->inet_saddr, dport, sport);
	if (nexthop && tcp_v4_connect_memo_usable(sk, net)) {
		rt = tcp_v4_connect_memo_find(net, fl4);
		if (rt)
			return rt;
		return tcp_v4_route_connect_miss(sk, fl4, nexthop, sport, dport);
	}
	return tcp_v4_route_connect_lookup(sk, fl4, nexthop, sport, dport);
}

struct rtable *tcp_v4_route_connect(struct sock *sk, struct flowi4 *fl4, __be32 nexthop,
				    __be16 sport, __be16 dport)
{
	return __tcp_v4_route_connect(sk, fl4, nexthop, sport, dport);
}

// Whether the route found for the flow stays the route once the flow's ports change: the
// output lookup never reads them, only an IPsec selector can. With no outbound policy on the
// socket and none in the namespace (or a route that bypasses IPsec) a new lookup would return
// what the socket holds.
static bool tcp_v4_route_ignores_ports(const struct sock *sk, const struct rtable *rt)
{
	return !rcu_access_pointer(sk->sk_policy[XFRM_POLICY_OUT]) &&
	       (!sock_net(sk)->xfrm.policy_count[XFRM_POLICY_OUT] ||
		(rt->dst.flags & DST_NOXFRM));
}

// A flow's transmit hash is the same from either end. Each CPU keeps the hash of its last
// connect to this host under the four-tuple as the peer's child sees it, so that the child made
// for that connect here takes it over instead of hashing again. A hash of 0: nothing kept (a
// flow's hash never is 0).
struct tcp_v4_txhash_memo {
	__be32 saddr;
	__be32 daddr;
	u32 ports;
	u32 hash;
};
static DEFINE_PER_CPU(struct tcp_v4_txhash_memo, tcp_v4_txhash_memo);

static u32 tcp_v4_connect_txhash(const struct inet_sock *inet, const struct rtable *rt)
{
	const u32 hash = __flow_hash_from_v4(inet->inet_saddr, inet->inet_daddr,
					     flow_ports_word(inet->inet_sport, inet->inet_dport));

	// Only a connect to this host has a child here to take it.
	if (rt->rt_flags & RTCF_LOCAL) {
		struct tcp_v4_txhash_memo *m = this_cpu_ptr(&tcp_v4_txhash_memo);

		// The child is made in a softirq on this CPU, which may come in between any two
		// of these stores: while the hash reads 0 it takes nothing from the entry.
		WRITE_ONCE(m->hash, 0);
		barrier();
		m->saddr = inet->inet_daddr;
		m->daddr = inet->inet_saddr;
		m->ports = flow_ports_word(inet->inet_dport, inet->inet_sport);
		barrier();
		WRITE_ONCE(m->hash, hash);
	}
	return hash;
}

// With bottom halves off this CPU runs no connect that could be halfway through its entry.
static __always_inline u32 __tcp_v4_child_txhash(__be32 saddr, __be32 daddr, u32 ports)
{
	if (likely(in_softirq())) {
		const struct tcp_v4_txhash_memo *m = this_cpu_ptr(&tcp_v4_txhash_memo);

		if (m->ports == ports && m->saddr == saddr && m->daddr == daddr && m->hash)
			return m->hash;
	}
	return flow_hash_from_v4(saddr, daddr, ports);
}

u32 tcp_v4_child_txhash(__be32 saddr, __be32 daddr, u32 ports)
{
	return __tcp_v4_child_txhash(saddr, daddr, ports);
}

// The frame's one addressed local is the flow's key record, four words that the hash reorders
// in place: it builds no stack guard.
__no_stack_protector int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	__be16 orig_sport, orig_dport;
	__be32 daddr, nexthop;
	struct flowi4 *fl4;
	struct rtable *rt;
	struct ip_options_rcu *inet_opt;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	nexthop = daddr = usin->sin_addr.s_addr;
	inet_opt = rcu_dereference_protected(inet->inet_opt, sock_owned_by_user(sk));
	if (inet_opt && inet_opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.faddr;
	}

	orig_sport = inet->inet_sport;
	orig_dport = usin->sin_port;
	fl4 = &inet->cork.fl.u.ip4;
	rt = __tcp_v4_route_connect(sk, fl4, nexthop, orig_sport, orig_dport);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH)
			IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}

	if (!inet_opt || !inet_opt->opt.srr)
		daddr = fl4->daddr;
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	inet->inet_rcv_saddr = inet->inet_saddr;

	// The peer's last timestamp and our sequence belong to the previous peer.
	if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (likely(!tp->repair))
			tp->write_seq = 0;
	}
	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
		tcp_fetch_timewait_stamp(sk, &rt->dst);

	inet->inet_dport = usin->sin_port;
	inet->inet_daddr = daddr;
	inet_csk(sk)->icsk_ext_hdr_len = 0;
	if (inet_opt)
		inet_csk(sk)->icsk_ext_hdr_len = inet_opt->opt.optlen;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

	// Choose the source port and enter the established table; the state comes first so
	// that the socket is found in the state it is in.
	tcp_set_state_inline(sk, TCP_SYN_SENT);
	err = inet_hash_connect(&tcp_death_row, sk);
	if (err)
		goto failure;

	sk->sk_txhash = tcp_v4_connect_txhash(inet, rt);

	if (inet->inet_sport != orig_sport && tcp_v4_route_ignores_ports(sk, rt)) {
		fl4->fl4_sport = inet->inet_sport;
		fl4->fl4_dport = inet->inet_dport;
	} else if (inet->inet_sport != orig_sport) {
		ip_rt_put(rt);
		rt = tcp_v4_route_connect(sk, fl4, nexthop, inet->inet_sport, inet->inet_dport);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			rt = nullptr;
			goto failure;
		}
	}
	sk->sk_gso_type = SKB_GSO_TCPV4;
	__sk_setup_caps(sk, &rt->dst);

	if (!tp->write_seq && likely(!tp->repair))
		tp->write_seq = secure_tcp_sequence_number_ports(
			inet->inet_saddr, inet->inet_daddr,
			secure_seq_ports(inet->inet_sport, usin->sin_port));
	inet->inet_id = (u16)(tp->write_seq ^ jiffies);

	err = tcp_connect(sk);
	rt = nullptr;
	if (err)
		goto failure;
	return 0;

failure:
	// Leaving SYN-SENT for CLOSE unhashes the socket and gives its port back.
	tcp_set_state(sk, TCP_CLOSE);
	if (rt)
		ip_rt_put(rt);
	sk->sk_route_caps = 0;
	inet->inet_dport = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v4_connect);

// ---- passive open ----------------------------------------------------------------------------

// ::ffff:a.b.c.d, the IPv6 form an IPv4 address takes in the common socket part.
static void tcp_v4_mapped(u32 *v6, __be32 addr)
{
	v6[0] = 0;
	v6[1] = 0;
	v6[2] = htonl(0x0000ffff);
	v6[3] = addr;
}

// The IP options of a received SYN, echoed for the replies; none when echoing fails. Few SYNs
// carry any: the copy is out of line.
static noinline struct ip_options_rcu *tcp_v4_save_options_echo(struct net *net,
								 struct sk_buff *skb,
								 const struct ip_options *opt)
{
	int opt_size = (int)sizeof(struct ip_options_rcu) + opt->optlen;
	struct ip_options_rcu *dopt = (struct ip_options_rcu *)kmalloc((size_t)opt_size, GFP_ATOMIC);

	if (dopt && __ip_options_echo(net, &dopt->opt, skb, opt)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

static __always_inline struct ip_options_rcu *tcp_v4_save_options(struct net *net,
								   struct sk_buff *skb)
{
	const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;

	if (unlikely(opt->optlen))
		return tcp_v4_save_options_echo(net, skb, opt);
	return nullptr;
}

static __always_inline void __tcp_v4_init_req(struct request_sock *req, struct sock *sk_listener,
					      struct sk_buff *skb)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct sock_common *c = &req->__req_common;
	// The header's place read once: the first address's store would have it read again.
	const struct iphdr *iph = ip_hdr(skb);

	c->skc_rcv_saddr = iph->daddr;
	c->skc_daddr = iph->saddr;
	// The IPv6 form is read only where the request's family is IPv6's (an IPv6 listener's
	// IPv4 peer): its metrics key. An IPv4 request's readers all take the IPv4 pair.
	if (c->skc_family == AF_INET6) {
		tcp_v4_mapped(c->skc_v6_rcv_saddr, c->skc_rcv_saddr);
		tcp_v4_mapped(c->skc_v6_daddr, c->skc_daddr);
	}
	treq->no_srccheck = inet_sk(sk_listener)->transparent;
	treq->opt = tcp_v4_save_options(sock_net(sk_listener), skb);
	tcp_v4_req_take_ehash(treq);
}

void tcp_v4_init_req(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb)
{
	__tcp_v4_init_req(req, sk_listener, skb);
}
EXPORT_SYMBOL(tcp_v4_init_req);

// The route with whether it leads to the peer itself (no source route's first hop between).
static noinline struct dst_entry *tcp_v4_route_req_strict(struct sock *sk, struct flowi *fl,
							   const struct request_sock *req,
							   bool *strict)
{
	struct dst_entry *dst = inet_csk_route_synack(sk, &fl->u.ip4, req);

	*strict = fl->u.ip4.daddr == req->__req_common.skc_daddr;
	return dst;
}

// Nearly every caller asks for no strictness: that lookup is a tail call, without a frame of
// saved registers to keep the flag's address across it.
struct dst_entry *tcp_v4_route_req(struct sock *sk, struct flowi *fl,
				   const struct request_sock *req, bool *strict)
{
	if (unlikely(strict))
		return tcp_v4_route_req_strict(sk, fl, req, strict);
	return inet_csk_route_synack(sk, &fl->u.ip4, req);
}
EXPORT_SYMBOL(tcp_v4_route_req);

u32 tcp_v4_init_sequence(const struct sk_buff *skb)
{
	// The ports in one word: a tail call, with nothing on the stack.
	return secure_tcp_sequence_number_ports(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr,
						secure_seq_ports(tcp_hdr(skb)->dest,
								 tcp_hdr(skb)->source));
}
EXPORT_SYMBOL(tcp_v4_init_sequence);

// A resent SYN-ACK has no route yet. Out of line: the flow it builds would put a stack guard
// on the first SYN-ACK of every passive open, which comes with its route.
static noinline struct dst_entry *tcp_v4_synack_route(struct sock *sk, struct request_sock *req)
{
	struct flowi4 fl4;

	return inet_csk_route_req(sk, &fl4, req);
}

// `in_line`: the SYN-ACK's making in line too, for the passive open's first one, with the segment
// size `mss` the open worked out for the request's window.
template <bool in_line = false>
static __always_inline int __tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst,
						 struct flowi *fl, struct request_sock *req,
						 u16 queue_mapping, struct tcp_fastopen_cookie *foc,
						 u16 mss = 0)
{
	struct sk_buff *skb;
	__be32 loc = req->__req_common.skc_rcv_saddr;
	__be32 rmt = req->__req_common.skc_daddr;
	int err;

	if (!dst) {
		dst = tcp_v4_synack_route(sk, req);
		if (!dst)
			return -1;
	} else if (fl && !tcp_rsk(req)->synack_dst) {
		// The route the passive open found for this flow: the child will want it too.
		__inet_csk_keep_synack_route(sk, req, dst, &fl->u.ip4);
	}
	skb = in_line ? __tcp_make_synack_mss(sk, dst, req, foc, mss)
		      : tcp_make_synack(sk, dst, req, foc);
	if (!skb)
		return -1;
	tcp_v4_csum_set(skb, loc, rmt);
	skb->queue_mapping = queue_mapping;
	err = ip_build_and_send_pkt(skb, sk, loc, rmt, tcp_rsk(req)->opt);
	// A congestion notification from the queue still means the SYN-ACK went out.
	if (err == NET_XMIT_CN)
		err = 0;
	return err;
}

int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
		       struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc)
{
	return __tcp_v4_send_synack(sk, dst, fl, req, queue_mapping, foc);
}
EXPORT_SYMBOL(tcp_v4_send_synack);

// The request's set-up, its route, its SYN-ACK and its place in the SYN table in line in the
// passive open, which every connection to a listener makes; the exported operations, for the
// SYN-ACK's resends and other callers, are the same bodies.
struct tcp_v4_request {
	static __always_inline void init_req(struct request_sock *req, struct sock *sk,
					     struct sk_buff *skb)
	{
		__tcp_v4_init_req(req, sk, skb);
	}
	static __always_inline int send_synack(struct sock *sk, struct dst_entry *dst,
					       struct flowi *fl, struct request_sock *req,
					       u16 queue_mapping, struct tcp_fastopen_cookie *foc,
					       u16 mss)
	{
		return __tcp_v4_send_synack<true>(sk, dst, fl, req, queue_mapping, foc, mss);
	}
	static __always_inline struct dst_entry *route_req(struct sock *sk, struct flowi *fl,
							   const struct request_sock *req)
	{
		return __inet_csk_route_synack(sk, &fl->u.ip4, req);
	}
	static __always_inline void queue_hash_add(struct sock *sk, struct request_sock *req,
						   unsigned long timeout)
	{
		__inet_csk_reqsk_queue_hash_add(sk, req, timeout);
	}
};

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	// Never answer a SYN sent to a broadcast or multicast address.
	if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
		return 0;
	}
	// The family's operations are constants here: their calls are direct.
	return __tcp_conn_request<true, tcp_v4_request>(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}
EXPORT_SYMBOL(tcp_v4_conn_request);


void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	// A completed handshake handed the SYN-ACK's route to its child, where it still held.
	if (tcp_rsk(req)->synack_dst)
		dst_release(tcp_rsk(req)->synack_dst);
	// A completed handshake handed the SYN's options to the child; most SYNs carry none.
	if (tcp_rsk(req)->opt)
		kfree(tcp_rsk(req)->opt);
}
EXPORT_SYMBOL(tcp_v4_reqsk_destructor);

// The advertised MSS of a route (its metric, else what the device's MTU allows) within the
// listener's bound.
static u16 tcp_v4_route_advmss(const struct sock *listener, u32 mss)
{
	u16 user_mss = tcp_sk(listener)->rx_opt.user_mss;

	if (user_mss && user_mss < mss)
		mss = user_mss;
	return (u16)mss;
}

// The frame's one addressed local is the flow's key record, four words that the hash reorders
// in place: it builds no stack guard.
__no_stack_protector struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb,
						       struct request_sock *req,
						       struct dst_entry *dst)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;
	struct ip_options_rcu *inet_opt;
	struct tcp_md5sig_key *key;

	if (sk_acceptq_is_full(sk)) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENOVERFLOWS);
		goto exit;
	}
	newsk = __tcp_create_openreq_child<true>(sk, req, skb);
	if (!newsk)
		goto exit;

	newsk->sk_gso_type = SKB_GSO_TCPV4;
	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	{
		// inet_sk_rx_dst_set and tcp_v4_iif on the one input route, read once: the
		// reference's atomic add between them would have it read again.
		struct rtable *rt = skb_rtable(skb);
		int iif = skb->skb_iif;
		const struct iphdr *iph = ip_hdr(skb);
		u8 ttl = iph->ttl, tos = iph->tos;

		if (rt) {
			dst_hold(&rt->dst);
			newsk->sk_rx_dst = &rt->dst;
			newinet->rx_dst_ifindex = iif;
			if (rt->rt_iif)
				iif = rt->rt_iif;
		}
		newinet->mc_index = iif;
		newinet->mc_ttl = ttl;
		newinet->rcv_tos = tos;
	}
	newinet->inet_daddr = req->__req_common.skc_daddr;
	newinet->inet_rcv_saddr = req->__req_common.skc_rcv_saddr;
	newinet->inet_saddr = req->__req_common.skc_rcv_saddr;
	inet_opt = treq->opt;
	RCU_INIT_POINTER(newinet->inet_opt, inet_opt);
	treq->opt = nullptr;
	inet_csk(newsk)->icsk_ext_hdr_len = 0;
	if (inet_opt)
		inet_csk(newsk)->icsk_ext_hdr_len = inet_opt->opt.optlen;
	newsk->sk_txhash = __tcp_v4_child_txhash(newinet->inet_saddr, newinet->inet_daddr,
						 flow_ports_word(htons(newinet->inet_num),
								 newinet->inet_dport));
	newinet->inet_id = (u16)(newtp->write_seq ^ jiffies);

	if (!dst) {
		dst = __inet_csk_route_child_sock(sk, newsk, req);
		if (!dst)
			goto put_and_exit;
	}
	// The child takes over the route's reference; as a fresh clone it holds none of its own.
	__sk_setup_caps_new(newsk, dst);
	{
		// Nearly every route: its metrics, each 0, need not be read one by one.
		const bool no_metrics = likely(ipv4_dst_metrics_none(dst));

		__tcp_ca_openreq_child(newsk, dst,
				       no_metrics ? TCP_CA_UNSPEC : dst_metric(dst, RTAX_CC_ALGO));
		// The route's MTU and advertised MSS in line for IPv4's own routes, as the send
		// path reads them; any other route still asks its operations. Without metrics or a
		// learned MTU both come from the device's MTU, read once.
		u32 route_advmss;
		unsigned int mtu;

		if (no_metrics && !((const struct rtable *)dst)->rt_pmtu) {
			mtu = dst->dev->mtu;
			route_advmss = ipv4_mtu_advmss(mtu);
			mtu = min(mtu, 65535U);
		} else {
			mtu = ipv4_dst_mtu_advmss(dst, &route_advmss);
		}

		__tcp_sync_mss(newsk, mtu);
		newtp->advmss = tcp_v4_route_advmss(sk, route_advmss);
	}
	__tcp_initialize_rcv_mss(newsk);

	// The lookup's own first test, in line: next to no system has a key.
	key = nullptr;
	if (tcp_md5_keys_in_use())
		key = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&newinet->inet_daddr,
					AF_INET);
	if (key) {
		// The child signs with the listener's key for this peer; without memory for the
		// copy it simply has none.
		tcp_md5_do_add(newsk, (const union tcp_md5_addr *)&newinet->inet_daddr, AF_INET,
			       key->key, key->keylen, GFP_ATOMIC);
		newsk->sk_route_caps &= ~NETIF_F_GSO_MASK;
	}

	if (inet_inherit_port_inline(sk, newsk) < 0)
		goto put_and_exit;
	// The child's four-tuple and namespace are its request's.
	if (treq->ir_ehash_known)
		inet_ehash_add(newsk, nullptr, treq->ir_ehash);
	else
		__inet_hash_nolisten(newsk, nullptr);
	return newsk;

exit:
	dst_release(dst);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
	return nullptr;
put_and_exit:
	inet_csk_prepare_forced_close(newsk);
	tcp_done(newsk);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
	return nullptr;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

// ---- socket life ---------------------------------------------------------------------------

static const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v4_parse_md5_keys,
};

int tcp_v4_init_sock(struct sock *sk)
{
	__tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
	return 0;
}
EXPORT_SYMBOL(tcp_v4_init_sock);

void tcp_v4_destroy_sock(struct sock *sk)
{
	__tcp_v4_destroy_sock<false>(sk);
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
	struct tcp_sock *tp = tcp_sk(sk);

	// Only a four-tuple whose old segments carry timestamps can be told from the new
	// connection's: PAWS then rejects the old ones. The new sequence starts past anything
	// the old connection may still have in flight.
	if (tcptw->tw_ts_recent_stamp &&
	    (!twp || (sysctl_tcp_tw_reuse && get_seconds() - tcptw->tw_ts_recent_stamp > 1))) {
		tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
		if (tp->write_seq == 0)
			tp->write_seq = 1;
		tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
		tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
		sock_hold(sktw);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(tcp_twsk_unique);

notrace void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst) {
		dst_hold(dst);
		sk->sk_rx_dst = dst;
		inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
	}
}
EXPORT_SYMBOL(inet_sk_rx_dst_set);

notrace bool tcp_stream_memory_free(const struct sock *sk)
{
	return __tcp_stream_memory_free(sk);
}
EXPORT_SYMBOL(tcp_stream_memory_free);

// ---- operation tables ----------------------------------------------------------------------

const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.net_frag_header_len = 0,
	.sockaddr_len = sizeof(struct sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
	.mtu_reduced = tcp_v4_mtu_reduced,
};
EXPORT_SYMBOL(ipv4_specific);

struct request_sock_ops tcp_request_sock_ops = {
	.family = PF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};
EXPORT_SYMBOL(tcp_request_sock_ops);

const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
	.mss_clamp = TCP_MSS_DEFAULT,
	.req_md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.init_req = tcp_v4_init_req,
	.cookie_init_seq = cookie_v4_init_sequence,
	.route_req = tcp_v4_route_req,
	.init_seq = tcp_v4_init_sequence,
	.send_synack = tcp_v4_send_synack,
	.queue_hash_add = inet_csk_reqsk_queue_hash_add,
};
EXPORT_SYMBOL(tcp_request_sock_ipv4_ops);

struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};
EXPORT_SYMBOL_GPL(tcp_timewait_sock_ops);

constinit struct proto tcp_prot = tcp_proto({
	.connect = tcp_v4_connect,
	.init = tcp_v4_init_sock,
	.destroy = tcp_v4_destroy_sock,
	.backlog_rcv = tcp_v4_do_rcv,
	.clear_sk = inet_csk_clear_sk4,
	.obj_size = sizeof(struct tcp_sock),
	.rsk_prot = &tcp_request_sock_ops,
	.twsk_prot = &tcp_timewait_sock_ops,
	.name = "TCP",
});
EXPORT_SYMBOL(tcp_prot);

// ---- per-namespace state -------------------------------------------------------------------

void tcp_sk_exit(struct net *net)
{
	int cpu;

	if (!net->ipv4.tcp_sk)
		return;
	for_each_possible_cpu(cpu) {
		struct sock *sk = *per_cpu_ptr(net->ipv4.tcp_sk, cpu);

		// A control socket holds no reference on its namespace.
		if (sk)
			sk_release_kernel(sk);
	}
	free_percpu(net->ipv4.tcp_sk);
	net->ipv4.tcp_sk = nullptr;
}

int tcp_sk_init(struct net *net)
{
	int res, cpu;

	net->ipv4.tcp_sk = alloc_percpu(struct sock *);
	if (!net->ipv4.tcp_sk)
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(net->ipv4.tcp_sk, cpu) = nullptr;

	for_each_possible_cpu(cpu) {
		struct sock *sk;

		res = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_TCP, net);
		if (res)
			goto fail;
		*per_cpu_ptr(net->ipv4.tcp_sk, cpu) = sk;
	}
	net->ipv4.sysctl_tcp_ecn = 2;
	net->ipv4.sysctl_tcp_base_mss = 1024;
	net->ipv4.sysctl_tcp_probe_threshold = 8;
	net->ipv4.sysctl_tcp_probe_interval = 600;
	return 0;

fail:
	tcp_sk_exit(net);
	return res;
}

void tcp_sk_exit_batch(struct list_head *net_exit_list)
{
	(void)net_exit_list;
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

static struct pernet_operations tcp_sk_ops = {
	.list = {},
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
	.exit_batch = tcp_sk_exit_batch,
	.id = nullptr,
	.size = 0,
};

void __init tcp_v4_init(void)
{
	inet_hashinfo_init(&tcp_hashinfo);
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
	register_netdevice_notifier(&tcp_v4_connect_memo_notifier);
}
