// TCP over IPv6: the entry of every received segment (header and checksum checks, the lookup of
// the socket, the backlog and prequeue of busy sockets), early demultiplexing, ICMPv6 errors
// about segments this host sent, path-MTU reduction, the active open, the operation tables
// through which the socket layer and the TCP engine reach IPv6, and /proc/net/tcp6.
//
// An AF_INET6 socket is in one of two modes, told apart only by the tables it points at:
// native, or mapped (its peer is an IPv4 host reached through ::ffff:a.b.c.d), when IPv4's
// hooks do the work. icsk_af_ops, sk_backlog_rcv and af_specific always change together, under
// the socket lock, in connect and in child creation only.
//
// Segments arrive in the NET_RX softirq under RCU. A socket is processed under its bottom-half
// lock; one that a process holds gets the segment on its backlog, drained through tcp_v6_do_rcv
// when the process releases it.
#include <net/ip6_flowlabel.h>
#include <net/xfrm_path.h>
#include <net/tcp6.h>
#include "../ipv4/tcp_family.h"
#include "../ipv4/tcp_internal.h"
#include <net/addrconf.h>
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <net/ip6_route.h>
#include <net/ip6_checksum.h>
#include <net/ndisc.h>
#include <net/dst.h>
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <norvo/icmpv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/flow_dissector.h>
#include <norvo/checksum.h>
#include <norvo/netdevice.h>
#include <norvo/bottom_half.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/filter.h>
#include <norvo/printk.h>
#include <norvo/init.h>

// Segments up to this long have their checksum verified on arrival; longer ones when the data
// is first relied on (usually while it is copied to the reader).
#define TCP_CHECKSUM_BREAK 76

// The IPv4 view of a native IPv6 socket: an address no IPv4 packet carries to it.
#define LOOPBACK4_IPV6 htonl(0x7f000006)

// ---- helpers -------------------------------------------------------------------------------

// Atomic, with the emergency reserves for a socket that may use them.
static inline gfp_t tcp_v6_gfp_atomic(const struct sock *sk)
{
	gfp_t gfp = GFP_ATOMIC;

	if (sock_flag(sk, SOCK_MEMALLOC))
		gfp |= __GFP_MEMALLOC;
	return gfp;
}

// Nonzero when the checksum is known bad; otherwise it is good or its check is deferred with
// the pseudo-header sum kept in skb->csum.
static int tcp_v6_checksum_init(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	if (skb_csum_unnecessary(skb))
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE &&
	    !csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_TCP, skb->csum)) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = ip6_compute_pseudo(skb, IPPROTO_TCP);
	if (skb->len <= TCP_CHECKSUM_BREAK)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

// ---- transmit checksum, input route --------------------------------------------------------

void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr,
			 const struct in6_addr *daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		th->check = (__sum16)~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
	} else {
		th->check = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP,
					    csum_partial(th, th->doff << 2, skb->csum));
	}
}
EXPORT_SYMBOL(__tcp_v6_send_check);

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
	__tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, sk_v6_daddr_ptr(sk));
}
EXPORT_SYMBOL(tcp_v6_send_check);

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst) {
		const struct rt6_info *rt = (const struct rt6_info *)dst;

		dst_hold(dst);
		sk->sk_rx_dst = dst;
		inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
		if (rt->rt6i_node)
			inet6_sk(sk)->rx_dst_cookie = rt6_get_cookie(rt);
	}
}
EXPORT_SYMBOL(inet6_sk_rx_dst_set);

// ---- ICMPv6 errors -------------------------------------------------------------------------

void tcp_v6_mtu_reduced(struct sock *sk)
{
	struct dst_entry *dst;

	sock_owned_by_me(sk);

	if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
	if (!dst)
		return;
	if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
		tcp_sync_mss(sk, dst_mtu(dst));
		// What was sent larger than the new path MTU is lost: send it again at once.
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v6_mtu_reduced);

void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
		__be32 info)
{
	const struct ipv6hdr *hdr;
	const struct tcphdr *th;
	struct net *net = dev_net(skb->dev);
	struct request_sock *fastopen;
	struct ipv6_pinfo *np;
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq, snd_una;
	int err;

	(void)opt;
	// The quoted header is outside input: it must reach past the sequence number.
	if (offset < (int)sizeof(struct ipv6hdr) || !pskb_may_pull(skb, (unsigned int)offset + 8)) {
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return;
	}
	hdr = (const struct ipv6hdr *)skb->data;
	th = (const struct tcphdr *)(skb->data + offset);

	sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
					ntohs(th->source), skb->dev->ifindex);
	if (!sk) {
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return;
	}
	seq = ntohl(th->seq);
	if (!tcp_err_full_sock(sk, seq))
		return;

	bh_lock_sock(sk);
	// The error is lost if the owner is busy; a path-MTU report is kept for the release.
	if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
		NET_INC_STATS_BH(net, NORVO_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	np = inet6_sk(sk);
	if (hdr->hop_limit < np->min_hopcount) {
		NET_INC_STATS_BH(net, NORVO_MIB_TCPMINTTLDROP);
		goto out;
	}

	tp = tcp_sk(sk);
	fastopen = tp->fastopen_rsk;
	snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		NET_INC_STATS_BH(net, NORVO_MIB_OUTOFWINDOWICMPS);
		goto out;
	}

	if (type == NDISC_REDIRECT) {
		struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);

		if (dst)
			dst->ops->redirect(dst, sk, skb);
		goto out;
	}

	if (type == ICMPV6_PKT_TOOBIG) {
		// A listener sends only SYN-ACKs, which are small; and a socket that asked for
		// the interface MTU (or none) ignores the path.
		if (sk->sk_state == TCP_LISTEN || np->pmtudisc == PMTUDISC_MODE_INTERFACE ||
		    np->pmtudisc == PMTUDISC_MODE_OMIT)
			goto out;
		tp->mtu_info = ntohl(info);
		if (!sock_owned_by_user(sk)) {
			tcp_v6_mtu_reduced(sk);
		} else {
			sock_owner_work_left(sk);
			if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
				sock_hold(sk);
		}
		goto out;
	}

	icmpv6_err_convert(type, code, &err);

	tcp_err_deliver(sk, fastopen, err, np->recverr);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_v6_err);

// ---- receive -------------------------------------------------------------------------------

// The options the user asked to receive are taken from the newest in-order segment.
static void tcp_v6_latch_options(struct sock *sk, struct sk_buff *opt_skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt &&
	    !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
		if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo)
			np->mcast_oif = tcp_v6_iif(opt_skb);
		if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim)
			np->mcast_hops = ipv6_hdr(opt_skb)->hop_limit;
		if (np->rxopt.bits.rxflow || np->rxopt.bits.rxtclass)
			np->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(opt_skb));
		if (np->repflow)
			np->flow_label = ip6_flowlabel(ipv6_hdr(opt_skb));
		if (ipv6_opt_accepted(sk, opt_skb, &TCP_SKB_CB(opt_skb)->header.h6)) {
			// Its IPv6 parameters are where IP6CB reads them: TCP's part of the
			// control block lies behind them.
			skb_set_owner_r(opt_skb, sk);
			opt_skb = xchg(&np->pktoptions, opt_skb);
		} else {
			opt_skb = xchg(&np->pktoptions, (struct sk_buff *)nullptr);
		}
	}
	kfree_skb(opt_skb);
}

namespace {

// What the shared receive path needs of IPv6.
struct tcp_v6_family {
	typedef struct ipv6hdr hdr;
	static constexpr bool keeps_options = true;

	static const struct ipv6hdr *network_header(const struct sk_buff *skb)
	{
		return ipv6_hdr(skb);
	}
	static constexpr auto checksum_init = tcp_v6_checksum_init;
	// The control block's header is where IP6CB lies: the parameters stay in place.
	static_assert(offsetof(struct tcp_skb_cb, header) == 0);
	static void save_cb(struct sk_buff *skb) { (void)skb; }
	static u8 dsfield(const struct ipv6hdr *hdr) { return ipv6_get_dsfield(hdr); }
	static constexpr auto iif = tcp_v6_iif;
	static struct sock *lookup_established(struct net *net, const struct ipv6hdr *hdr,
					       const struct tcphdr *th, int dif)
	{
		return __inet6_lookup_established(net, &tcp_hashinfo, &hdr->saddr, th->source,
						  &hdr->daddr, ntohs(th->dest), dif);
	}
	static struct sock *lookup_listener(struct net *net, const struct ipv6hdr *hdr,
					    const struct tcphdr *th, int dif)
	{
		return inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source,
					     &hdr->daddr, ntohs(th->dest), dif);
	}
	static struct request_sock *search_req(struct sock *sk, const struct sk_buff *skb,
					       const struct ipv6hdr *hdr, const struct tcphdr *th)
	{
		return inet6_csk_search_req(sk, th->source, &hdr->saddr, &hdr->daddr,
					    tcp_v6_iif(skb));
	}
	static constexpr auto cookie_check = cookie_v6_check;
	static bool below_min_ttl(const struct sock *sk, const struct ipv6hdr *hdr)
	{
		return hdr->hop_limit < inet6_sk(sk)->min_hopcount;
	}
	static bool policy_check(struct sock *sk, struct sk_buff *skb)
	{
		return xfrm6_policy_check(sk, XFRM_POLICY_IN, skb);
	}
	static constexpr auto inbound_md5_hash = tcp_v6_inbound_md5_hash;
	static constexpr auto do_rcv = tcp_v6_do_rcv;
	static constexpr auto prequeue = tcp_prequeue;
	static constexpr auto send_reset = tcp_v6_send_reset;
	static constexpr auto timewait_ack = tcp_v6_timewait_ack;
	static u32 rx_dst_cookie(const struct sock *sk) { return inet6_sk(sk)->rx_dst_cookie; }
	static bool demux_pull(struct sk_buff *skb, const struct ipv6hdr **nh,
			       const struct tcphdr **th)
	{
		if (!pskb_may_pull(skb, (unsigned int)skb_transport_offset(skb) +
						sizeof(struct tcphdr)))
			return false;
		*nh = ipv6_hdr(skb);
		*th = tcp_hdr(skb);
		return true;
	}
	static constexpr auto demux_iif = inet6_iif;
	static constexpr auto latch_options = tcp_v6_latch_options;
	// The protocol handler's convention: nonzero is an error.
	static int rcv_result(int ret) { return ret ? -1 : 0; }
};

} // namespace

int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *opt_skb = nullptr;

	sock_owned_by_me(sk);

	// A mapped socket's segments are IPv4 packets.
	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_do_rcv(sk, skb);

	if (tcp_filter(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	if (inet6_sk(sk)->rxopt.all)
		opt_skb = skb_clone(skb, tcp_v6_gfp_atomic(sk));
	return tcp_family_do_rcv<tcp_v6_family>(sk, skb, opt_skb);
}
EXPORT_SYMBOL(tcp_v6_do_rcv);

void tcp_v6_early_demux(struct sk_buff *skb)
{
	tcp_family_early_demux<tcp_v6_family>(skb);
}
EXPORT_SYMBOL(tcp_v6_early_demux);

int tcp_v6_rcv(struct sk_buff *skb)
{
	return tcp_family_rcv<tcp_v6_family>(skb);
}
EXPORT_SYMBOL(tcp_v6_rcv);

// ---- active open ---------------------------------------------------------------------------

static void tcp_v6_set_mode(struct sock *sk, bool mapped)
{
	inet_csk(sk)->icsk_af_ops = mapped ? &ipv6_mapped : &ipv6_specific;
	sk->sk_backlog_rcv = mapped ? tcp_v4_do_rcv : tcp_v6_do_rcv;
	tcp_sk(sk)->af_specific = mapped ? &tcp_sock_ipv6_mapped_specific : &tcp_sock_ipv6_specific;
}

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *usin = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct in6_addr *saddr = nullptr, *final_p, final;
	struct ipv6_txoptions *opt;
	struct flow_keys keys;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int addr_type;
	int err;

	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	memset(&fl6, 0, sizeof(fl6));
	if (np->sndflow) {
		// Traffic class and label; the ECN bits are TCP's to set.
		fl6.flowlabel = usin->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK) & ~htonl(3u << 20);
		// A label must be one the socket holds; holding it is all that is checked here.
		if (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) {
			struct ip6_flowlabel *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);

			if (!flowlabel)
				return -EINVAL;
			fl6_sock_release(flowlabel);
		}
	}

	// Connecting to :: connects to this host.
	if (ipv6_addr_any(&usin->sin6_addr))
		usin->sin6_addr.s6_addr[15] = 0x1;

	addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type & IPV6_ADDR_MULTICAST)
		return -ENETUNREACH;

	if (addr_type & IPV6_ADDR_LINKLOCAL) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			// The scope may not contradict the interface the socket is bound to.
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
				return -EINVAL;
			sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
		}
		// A link-local peer is reachable only over a known interface.
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}

	if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_v6_daddr_ptr(sk), &usin->sin6_addr)) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		tp->write_seq = 0;
	}

	*sk_v6_daddr_ptr(sk) = usin->sin6_addr;
	np->flow_label = fl6.flowlabel;

	if (addr_type == (int)IPV6_ADDR_MAPPED) {
		u32 exthdrlen = icsk->icsk_ext_hdr_len;
		struct sockaddr_in sin;

		if (sock_flag(sk, SOCK_DBG))
			pr_debug("connect: ipv4 mapped\n");
		if (ipv6_only_sock(sk))
			return -ENETUNREACH;

		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
		memset(sin.sin_zero, 0, sizeof(sin.sin_zero));

		tcp_v6_set_mode(sk, true);
		err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (err) {
			icsk->icsk_ext_hdr_len = (u16)exthdrlen;
			tcp_v6_set_mode(sk, false);
			goto failure;
		}
		ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
		ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr_ptr(sk));
		return 0;
	}

	if (!ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk)))
		saddr = sk_v6_rcv_saddr_ptr(sk);

	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.daddr = *sk_v6_daddr_ptr(sk);
	fl6.saddr = saddr ? *saddr : in6addr_any;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = usin->sin6_port;
	fl6.fl6_sport = inet->inet_sport;

	opt = np->opt; // the socket lock keeps the options in place
	final_p = fl6_update_dst(&fl6, opt, &final);

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto failure;
	}

	if (!saddr) {
		saddr = &fl6.saddr;
		*sk_v6_rcv_saddr_ptr(sk) = *saddr;
	}
	np->saddr = *saddr;
	inet->inet_rcv_saddr = LOOPBACK4_IPV6;

	sk->sk_gso_type = SKB_GSO_TCPV6;
	__ip6_dst_store(sk, dst, nullptr, nullptr);

	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp &&
	    ipv6_addr_equal(&fl6.daddr, sk_v6_daddr_ptr(sk)))
		tcp_fetch_timewait_stamp(sk, dst);

	icsk->icsk_ext_hdr_len = 0;
	if (opt)
		icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
	tp->rx_opt.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
	inet->inet_dport = usin->sin6_port;

	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet6_hash_connect(&tcp_death_row, sk);
	if (err)
		goto late_failure;

	memset(&keys, 0, sizeof(keys));
	keys.src = np->saddr.s6_addr32[0] ^ np->saddr.s6_addr32[1] ^ np->saddr.s6_addr32[2] ^
		   np->saddr.s6_addr32[3];
	keys.dst = sk->sk_v6_daddr[0] ^ sk->sk_v6_daddr[1] ^ sk->sk_v6_daddr[2] ^
		   sk->sk_v6_daddr[3];
	keys.port16[0] = inet->inet_sport;
	keys.port16[1] = inet->inet_dport;
	sk->sk_txhash = flow_hash_from_keys(&keys);

	if (!tp->write_seq && likely(!tp->repair))
		tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32, sk->sk_v6_daddr,
							     inet->inet_sport, inet->inet_dport);

	err = tcp_connect(sk);
	if (err)
		goto late_failure;
	return 0;

late_failure:
	// Leaving SYN-SENT for CLOSE unhashes the socket and gives its port back.
	tcp_set_state(sk, TCP_CLOSE);
	__sk_dst_reset(sk);
failure:
	inet->inet_dport = 0;
	sk->sk_route_caps = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v6_connect);

// ---- socket life ---------------------------------------------------------------------------

static int tcp_v6_init_sock(struct sock *sk)
{
	__tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv6_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
	return 0;
}

static void tcp_v6_destroy_sock(struct sock *sk)
{
	tcp_v4_destroy_sock(sk);
	inet6_destroy_sock(sk);
}

// A reused object keeps the forward link of its chain node (lock-free lookups may still be
// walking it) and the pointer to its own IPv6 part; IPv4's clear leaves the link and the accept
// queue's padding, which nothing reads.
static void tcp_v6_clear_sk(struct sock *sk, int size)
{
	struct ipv6_pinfo *pinet6 = inet_sk(sk)->pinet6;

	inet_csk_clear_sk(sk, size);
	inet_sk(sk)->pinet6 = pinet6;
}

// ---- operation tables ----------------------------------------------------------------------

const struct inet_connection_sock_af_ops ipv6_specific = {
	.queue_xmit = inet6_csk_xmit,
	.send_check = tcp_v6_send_check,
	.rebuild_header = inet6_sk_rebuild_header,
	.sk_rx_dst_set = inet6_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct ipv6hdr),
	.net_frag_header_len = sizeof(struct frag_hdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.bind_conflict = inet6_csk_bind_conflict,
	.mtu_reduced = tcp_v6_mtu_reduced,
};
EXPORT_SYMBOL(ipv6_specific);

const struct inet_connection_sock_af_ops ipv6_mapped = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.net_frag_header_len = 0,
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.bind_conflict = inet6_csk_bind_conflict,
	.mtu_reduced = tcp_v4_mtu_reduced,
};
EXPORT_SYMBOL(ipv6_mapped);

const struct tcp_sock_af_ops tcp_sock_ipv6_specific = {
	.md5_lookup = tcp_v6_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};

struct timewait_sock_ops tcp6_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

constinit struct proto tcpv6_prot = tcp_proto({
	.connect = tcp_v6_connect,
	.init = tcp_v6_init_sock,
	.destroy = tcp_v6_destroy_sock,
	.backlog_rcv = tcp_v6_do_rcv,
	.clear_sk = tcp_v6_clear_sk,
	.obj_size = sizeof(struct tcp6_sock),
	.rsk_prot = &tcp6_request_sock_ops,
	.twsk_prot = &tcp6_timewait_sock_ops,
	.name = "TCPv6",
});
EXPORT_SYMBOL(tcpv6_prot);

static const struct inet6_protocol tcpv6_protocol = {
	.early_demux = tcp_v6_early_demux,
	.handler = tcp_v6_rcv,
	.err_handler = tcp_v6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

static struct inet_protosw tcpv6_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcpv6_prot,
	.ops = &inet6_stream_ops,
	.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

// ---- /proc/net/tcp6 ------------------------------------------------------------------------

static void get_openreq6(struct seq_file *seq, const struct request_sock *req, int i, kuid_t uid)
{
	const struct sock_common *c = &req->__req_common;
	const u32 *src = c->skc_v6_rcv_saddr, *dest = c->skc_v6_daddr;
	long delta = (long)(req->rsk_timer.expires - jiffies);

	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n",
		   i, src[0], src[1], src[2], src[3], c->skc_num, dest[0], dest[1], dest[2],
		   dest[3], ntohs(c->skc_dport), TCP_SYN_RECV, 0, 0, 1, tcp_delta_clock(delta),
		   req->num_timeout, from_kuid_munged(seq->user_ns, uid), 0, 0, 0, req);
}

static void get_tcp6_sock(struct seq_file *seq, struct sock *sp, int i)
{
	const struct inet_connection_sock *icsk = inet_csk(sp);
	const struct tcp_sock *tp = tcp_sk(sp);
	const struct inet_sock *inet = inet_sk(sp);
	const u32 *src = sp->sk_v6_rcv_saddr, *dest = sp->sk_v6_daddr;
	struct tcp_proc_sock_state st;

	tcp_proc_get_sock_state(sp, &st);
	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d\n",
		   i, src[0], src[1], src[2], src[3], ntohs(inet->inet_sport), dest[0], dest[1],
		   dest[2], dest[3], ntohs(inet->inet_dport), sp->sk_state,
		   tp->write_seq - tp->snd_una, st.rx_queue, st.timer_active,
		   tcp_delta_clock((long)(st.timer_expires - jiffies)), icsk->icsk_retransmits,
		   from_kuid_munged(seq->user_ns, sock_i_uid(sp)), icsk->icsk_probes_out,
		   sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp,
		   (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
		   (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
		   (icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd, st.last);
}

static void get_timewait6_sock(struct seq_file *seq, const struct inet_timewait_sock *tw, int i)
{
	const u32 *src = tw->tw_v6_rcv_saddr, *dest = tw->tw_v6_daddr;
	long delta = (long)(tw->tw_timer.expires - jiffies);

	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n",
		   i, src[0], src[1], src[2], src[3], ntohs(tw->tw_sport), dest[0], dest[1], dest[2],
		   dest[3], ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3, tcp_delta_clock(delta),
		   0, 0, 0, 0, atomic_read(&tw->tw_refcnt), tw);
}

static int tcp6_seq_show(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	struct sock *sk = (struct sock *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
	} else if (st->state == TCP_SEQ_STATE_OPENREQ) {
		get_openreq6(seq, (const struct request_sock *)v, st->num, st->uid);
	} else if (sk->sk_state == TCP_TIME_WAIT) {
		get_timewait6_sock(seq, inet_twsk(sk), st->num);
	} else {
		get_tcp6_sock(seq, sk, st->num);
	}
	return 0;
}

static const struct file_operations tcp6_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

static struct tcp_seq_afinfo tcp6_seq_afinfo = {
	.name = (char *)"tcp6",
	.family = AF_INET6,
	.seq_fops = &tcp6_afinfo_seq_fops,
	.seq_ops = { .show = tcp6_seq_show },
};

int tcp6_proc_init(struct net *net)
{
	return tcp_proc_register(net, &tcp6_seq_afinfo);
}

void tcp6_proc_exit(struct net *net)
{
	tcp_proc_unregister(net, &tcp6_seq_afinfo);
}

// ---- per-namespace state and start-up ------------------------------------------------------

static int tcpv6_net_init(struct net *net)
{
	return tcp_v6_ctl_sk_init(net);
}

static void tcpv6_net_exit(struct net *net)
{
	tcp_v6_ctl_sk_exit(net);
}

static void tcpv6_net_exit_batch(struct list_head *net_exit_list)
{
	(void)net_exit_list;
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET6);
}

static struct pernet_operations tcpv6_net_ops = {
	.list = {},
	.init = tcpv6_net_init,
	.exit = tcpv6_net_exit,
	.exit_batch = tcpv6_net_exit_batch,
	.id = nullptr,
	.size = 0,
};

int __init tcpv6_init(void)
{
	int ret;

	ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
	if (ret)
		goto out;
	ret = inet6_register_protosw(&tcpv6_protosw);
	if (ret)
		goto out_tcpv6_protocol;
	ret = register_pernet_subsys(&tcpv6_net_ops);
	if (ret)
		goto out_tcpv6_protosw;
out:
	return ret;

out_tcpv6_protosw:
	inet6_unregister_protosw(&tcpv6_protosw);
out_tcpv6_protocol:
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
	goto out;
}

void tcpv6_exit(void)
{
	unregister_pernet_subsys(&tcpv6_net_ops);
	inet6_unregister_protosw(&tcpv6_protosw);
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}
