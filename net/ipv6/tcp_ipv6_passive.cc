// TCP over IPv6, the listener's side: the request-socket hooks that the engine's SYN handler
// drives, creation of the child socket (native, or mapped for an IPv4 SYN on a dual-stack
// listener), the resets and ACKs sent for segments that have no full socket, and the MD5
// signature option computed over the IPv6 pseudo-header.
//
// Requests and children are made inside the listener's receive processing: in softirq with the
// listener's bottom-half lock held, or in its owner's backlog processing. Replies go out through
// the namespace's one TCPv6 control socket, shared by every CPU; nothing in it is written after
// start-up. The MD5 pool is per CPU and used with bottom halves off.
#include <net/tcp6.h>
#include "../ipv4/tcp_internal.h"
#include <net/inet_common.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/secure_seq.h>
#include <net/snmp.h>
#include <norvo/scatterlist.h>
#include <norvo/flow_dissector.h>
#include <norvo/checksum.h>
#include <norvo/netdevice.h>
#include <norvo/bottom_half.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/printk.h>

#define TCP_V6_DIGEST_LEN 16

// The IPv4 view of a native IPv6 socket: an address no IPv4 packet carries to it.
#define LOOPBACK4_IPV6 htonl(0x7f000006)

static inline gfp_t tcp_v6_gfp_atomic(const struct sock *sk)
{
	gfp_t gfp = GFP_ATOMIC;

	if (sock_flag(sk, SOCK_MEMALLOC))
		gfp |= __GFP_MEMALLOC;
	return gfp;
}

static inline struct tcp_md5sig_key *tcp_v6_md5_do_lookup(struct sock *sk,
							  const struct in6_addr *addr)
{
	return tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)addr, AF_INET6);
}

// ---- MD5 signatures ------------------------------------------------------------------------

struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, const struct sock *addr_sk)
{
	// Full sockets, requests and TIME-WAIT sockets share the common part that holds the peer.
	return tcp_v6_md5_do_lookup(sk, sk_v6_daddr_ptr(addr_sk));
}
EXPORT_SYMBOL(tcp_v6_md5_lookup);

// User memory is the trust boundary: the record is copied whole before any field is read.
int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	struct tcp_md5sig cmd;
	const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&cmd.tcpm_addr;

	if (optlen < (int)sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(&cmd, optval, sizeof(cmd)))
		return -EFAULT;
	if (sin6->sin6_family != AF_INET6)
		return -EINVAL;

	// A v4-mapped peer is an IPv4 host: its key is an IPv4 key, as its segments are IPv4.
	if (!cmd.tcpm_keylen) {
		if (ipv6_addr_v4mapped(&sin6->sin6_addr))
			return tcp_md5_do_del(
				sk, (const union tcp_md5_addr *)&sin6->sin6_addr.s6_addr32[3], AF_INET);
		return tcp_md5_do_del(sk, (const union tcp_md5_addr *)&sin6->sin6_addr, AF_INET6);
	}
	if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	if (ipv6_addr_v4mapped(&sin6->sin6_addr))
		return tcp_md5_do_add(sk, (const union tcp_md5_addr *)&sin6->sin6_addr.s6_addr32[3],
				      AF_INET, cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
	return tcp_md5_do_add(sk, (const union tcp_md5_addr *)&sin6->sin6_addr, AF_INET6,
			      cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
}
EXPORT_SYMBOL(tcp_v6_parse_md5_keys);

int tcp_v6_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
				 const struct in6_addr *saddr, int nbytes)
{
	struct tcp6_pseudohdr *bp = &hp->md5_blk.ip6;
	struct scatterlist sg;

	bp->saddr = *saddr;
	bp->daddr = *daddr;
	bp->protocol = htonl(IPPROTO_TCP);
	bp->len = htonl((u32)nbytes);
	sg_init_one(&sg, bp, sizeof(*bp));
	return crypto_hash_update(&hp->md5_desc, &sg, sizeof(*bp));
}
EXPORT_SYMBOL(tcp_v6_md5_hash_pseudoheader);

int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb)
{
	const struct in6_addr *saddr, *daddr;

	if (sk) {
		// Full sockets and requests alike keep their addresses in the common part.
		saddr = sk_v6_rcv_saddr_ptr(sk);
		daddr = sk_v6_daddr_ptr(sk);
	} else {
		saddr = &ipv6_hdr(skb)->saddr;
		daddr = &ipv6_hdr(skb)->daddr;
	}
	return tcp_md5_digest(md5_hash, key, daddr, saddr, tcp_hdr(skb), (int)skb->len, skb,
			      tcp_v6_md5_hash_pseudoheader);
}
EXPORT_SYMBOL(tcp_v6_md5_hash_skb);

bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	return tcp_md5_inbound_refused(
		sk, skb, tcp_v6_md5_do_lookup(sk, &ipv6_hdr(skb)->saddr), tcp_v6_md5_hash_skb,
		[skb](int genhash) {
			const struct ipv6hdr *ip6h = ipv6_hdr(skb);
			const struct tcphdr *th = tcp_hdr(skb);

			pr_info("MD5 Hash %s for [%pI6c]:%u->[%pI6c]:%u\n",
				genhash ? "failed" : "mismatch", &ip6h->saddr, ntohs(th->source),
				&ip6h->daddr, ntohs(th->dest));
		});
}
EXPORT_SYMBOL(tcp_v6_inbound_md5_hash);

// ---- replies without a full socket ---------------------------------------------------------

int tcp_v6_ctl_sk_init(struct net *net)
{
	return inet_ctl_sock_create(&net->ipv6.tcp_sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

void tcp_v6_ctl_sk_exit(struct net *net)
{
	if (net->ipv6.tcp_sk)
		sk_release_kernel(net->ipv6.tcp_sk);
	net->ipv6.tcp_sk = nullptr;
}

// Destinations whose route depends on the interface: a reply goes back where the segment came.
static bool tcp_v6_needs_iface(const struct in6_addr *daddr)
{
	int type = ipv6_addr_type(daddr);

	return type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

static void tcp_v6_send_response(struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win,
				 u32 tsval, u32 tsecr, int oif, struct tcp_md5sig_key *key,
				 int rst, u8 tclass, u32 label)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	struct net *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	struct sock *ctl_sk = net->ipv6.tcp_sk;
	unsigned int tot_len = sizeof(struct tcphdr);
	struct dst_entry *dst;
	struct sk_buff *buff;
	struct tcphdr *t1;
	struct flowi6 fl6;
	__be32 *topt;

	if (tsecr)
		tot_len += TCPOLEN_TSTAMP_ALIGNED;
	if (key)
		tot_len += TCPOLEN_MD5SIG_ALIGNED;

	buff = alloc_skb(LL_MAX_HEADER + sizeof(struct ipv6hdr) + tot_len, GFP_ATOMIC);
	if (!buff)
		return;
	skb_reserve(buff, LL_MAX_HEADER + sizeof(struct ipv6hdr) + tot_len);

	t1 = (struct tcphdr *)skb_push(buff, tot_len);
	skb_reset_transport_header(buff);
	memset(t1, 0, sizeof(*t1));
	t1->dest = th->source;
	t1->source = th->dest;
	t1->doff = (u16)(tot_len / 4);
	t1->seq = htonl(seq);
	t1->ack_seq = htonl(ack);
	t1->ack = !rst || !th->ack;
	t1->rst = rst ? 1 : 0;
	t1->window = htons((u16)win);

	topt = (__be32 *)(t1 + 1);
	if (tsecr) {
		*topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
				TCPOLEN_TIMESTAMP);
		*topt++ = htonl(tsval);
		*topt++ = htonl(tsecr);
	}
	if (key) {
		*topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) |
				TCPOLEN_MD5SIG);
		tcp_md5_digest((char *)topt, key, &ip6h->saddr, &ip6h->daddr, t1, (int)tot_len,
			       nullptr, tcp_v6_md5_hash_pseudoheader);
	}

	memset(&fl6, 0, sizeof(fl6));
	fl6.daddr = ip6h->saddr;
	fl6.saddr = ip6h->daddr;
	fl6.flowlabel = label;

	buff->ip_summed = CHECKSUM_PARTIAL;
	buff->csum = 0;
	__tcp_v6_send_check(buff, &fl6.saddr, &fl6.daddr);

	fl6.flowi6_proto = IPPROTO_TCP;
	if (!oif && tcp_v6_needs_iface(&fl6.daddr))
		fl6.flowi6_oif = tcp_v6_iif(skb);
	else
		fl6.flowi6_oif = oif;
	fl6.flowi6_mark = net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;
	fl6.fl6_dport = t1->dest;
	fl6.fl6_sport = t1->source;

	// Always through the control socket: the reply may belong to a socket that is going
	// away, or to none.
	dst = ip6_dst_lookup_flow(ctl_sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	local_bh_disable();
	ip6_xmit(ctl_sk, buff, &fl6, nullptr, tclass);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
	if (rst)
		TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
	local_bh_enable();
}

void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	struct tcp_md5sig_key *key = nullptr;
	const u8 *hash_location;
	struct sock *sk1 = nullptr;
	u32 seq = 0, ack_seq = 0;
	int oif;

	// A reset never answers a reset.
	if (th->rst)
		return;
	// Without a socket only segments for this host are answered.
	if (!sk && (!skb_dst(skb) || !ipv6_unicast_destination(skb)))
		return;

	hash_location = tcp_parse_md5sig_option(th);
	if (sk && sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV) {
		key = tcp_v6_md5_do_lookup(sk, &ip6h->saddr);
	} else if (!sk && hash_location) {
		struct net *net = dev_net(skb_dst(skb)->dev);
		u8 newhash[TCP_V6_DIGEST_LEN];
		int genhash;

		// A signed segment is answered only when the listener of its port holds the key and
		// the signature verifies: the listener serves the segment's destination port.
		sk1 = inet6_lookup_listener(net, &tcp_hashinfo, &ip6h->saddr, th->source,
					    &ip6h->daddr, ntohs(th->dest), tcp_v6_iif(skb));
		if (!sk1)
			return;
		key = tcp_v6_md5_do_lookup(sk1, &ip6h->saddr);
		if (!key)
			goto release_sk1;
		genhash = tcp_v6_md5_hash_skb((char *)newhash, key, nullptr, skb);
		if (genhash || memcmp(hash_location, newhash, TCP_V6_DIGEST_LEN) != 0)
			goto release_sk1;
	}

	if (th->ack)
		seq = ntohl(th->ack_seq);
	else
		ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);

	oif = sk ? sk->sk_bound_dev_if : 0;
	tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, oif, key, 1, 0, 0);

release_sk1:
	if (sk1)
		sock_put(sk1);
}
EXPORT_SYMBOL(tcp_v6_send_reset);

void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);

	tcp_v6_send_response(sk, skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt,
			     tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
			     tcp_time_stamp + tcptw->tw_ts_offset, tcptw->tw_ts_recent,
			     tw->tw_bound_dev_if, tcptw->tw_md5_key, 0, (u8)tw->tw_tos,
			     htonl(tw->tw_flowlabel));
	inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	// A Fast Open child in SYN-RECV has sent more than the SYN-ACK.
	u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;

	tcp_v6_send_response(sk, skb, seq, treq->rcv_nxt, req->rcv_wnd, tcp_time_stamp,
			     req->ts_recent, sk->sk_bound_dev_if,
			     tcp_v6_md5_do_lookup(sk, &ipv6_hdr(skb)->saddr), 0, 0, 0);
}
EXPORT_SYMBOL(tcp_v6_reqsk_send_ack);

// ---- passive open --------------------------------------------------------------------------

int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	sock_owned_by_me(sk);

	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_conn_request(sk, skb);
	// Never answer a SYN that was not delivered to one of our unicast addresses.
	if (!skb_dst(skb) || !ipv6_unicast_destination(skb)) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
		return 0;
	}
	return tcp_conn_request(&tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, sk, skb);
}
EXPORT_SYMBOL(tcp_v6_conn_request);

void tcp_v6_init_req(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct sock_common *c = &req->__req_common;
	struct ipv6_pinfo *np = inet6_sk(sk_listener);

	*(struct in6_addr *)c->skc_v6_rcv_saddr = ipv6_hdr(skb)->daddr;
	*(struct in6_addr *)c->skc_v6_daddr = ipv6_hdr(skb)->saddr;
	c->skc_rcv_saddr = LOOPBACK4_IPV6;
	c->skc_daddr = LOOPBACK4_IPV6;

	// A link-local peer is known only on the interface its SYN came in on.
	if (!sk_listener->sk_bound_dev_if &&
	    ipv6_addr_type((const struct in6_addr *)c->skc_v6_daddr) & IPV6_ADDR_LINKLOCAL) {
		c->skc_bound_dev_if = tcp_v6_iif(skb);
		treq->ir_iif = tcp_v6_iif(skb);
	}

	if (!TCP_SKB_CB(skb)->tcp_tw_isn &&
	    (ipv6_opt_accepted(sk_listener, skb, &TCP_SKB_CB(skb)->header.h6) ||
	     np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim ||
	     np->rxopt.bits.rxohlim || np->repflow)) {
		atomic_inc(&skb->users);
		treq->pktopts = skb;
	}
}
EXPORT_SYMBOL(tcp_v6_init_req);

struct dst_entry *tcp_v6_route_req(struct sock *sk, struct flowi *fl,
				   const struct request_sock *req, bool *strict)
{
	if (strict)
		*strict = true;
	return inet6_csk_route_req(sk, &fl->u.ip6, req);
}
EXPORT_SYMBOL(tcp_v6_route_req);

u32 tcp_v6_init_sequence(const struct sk_buff *skb)
{
	return secure_tcpv6_sequence_number(ipv6_hdr(skb)->daddr.s6_addr32,
					    ipv6_hdr(skb)->saddr.s6_addr32, tcp_hdr(skb)->dest,
					    tcp_hdr(skb)->source);
}
EXPORT_SYMBOL(tcp_v6_init_sequence);

int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
		       struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 *fl6 = &fl->u.ip6;
	const struct sock_common *c = &req->__req_common;
	struct sk_buff *skb;
	int err;

	if (!dst) {
		dst = inet6_csk_route_req(sk, fl6, req);
		if (!dst)
			return -ENOMEM;
	}
	// The segment takes the route with it, or releases it.
	skb = tcp_make_synack(sk, dst, req, foc);
	if (!skb)
		return -ENOMEM;
	__tcp_v6_send_check(skb, (const struct in6_addr *)c->skc_v6_rcv_saddr,
			    (const struct in6_addr *)c->skc_v6_daddr);
	fl6->daddr = *(const struct in6_addr *)c->skc_v6_daddr;
	if (np->repflow && treq->pktopts)
		fl6->flowlabel = ip6_flowlabel(ipv6_hdr(treq->pktopts));
	skb->queue_mapping = queue_mapping;
	rcu_read_lock();
	err = ip6_xmit(sk, skb, fl6, rcu_dereference(np->opt), np->tclass);
	rcu_read_unlock();
	// A congestion notification from the queue still means the SYN-ACK went out.
	if (err == NET_XMIT_CN)
		err = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v6_send_synack);

void tcp_v6_reqsk_destructor(struct request_sock *req)
{
	kfree_skb(tcp_rsk(req)->pktopts);
}
EXPORT_SYMBOL(tcp_v6_reqsk_destructor);

// The child's own IPv6 part, a copy of the listener's, with the per-connection lists empty.
static struct ipv6_pinfo *tcp_v6_child_pinfo(struct sock *newsk, const struct ipv6_pinfo *np)
{
	struct tcp6_sock *newtcp6 = (struct tcp6_sock *)newsk;
	struct ipv6_pinfo *newnp = &newtcp6->inet6;

	inet_sk(newsk)->pinet6 = newnp;
	memcpy(newnp, np, sizeof(struct ipv6_pinfo));
	newnp->ipv6_mc_list = nullptr;
	newnp->ipv6_ac_list = nullptr;
	newnp->ipv6_fl_list = nullptr;
	newnp->pktoptions = nullptr;
	newnp->opt = nullptr;
	newnp->rxpmtu = nullptr;
	return newnp;
}

// A child for an IPv4 SYN on a dual-stack listener: IPv4 makes it, and it stays in mapped mode.
static struct sock *tcp_v6_syn_recv_mapped(struct sock *sk, struct sk_buff *skb,
					   struct request_sock *req, struct dst_entry *dst)
{
	struct ipv6_pinfo *newnp;
	struct sock *newsk;

	newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst);
	if (!newsk)
		return nullptr;

	newnp = tcp_v6_child_pinfo(newsk, inet6_sk(sk));
	newnp->saddr = *sk_v6_rcv_saddr_ptr(newsk);
	inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
	newsk->sk_backlog_rcv = tcp_v4_do_rcv;
	tcp_sk(newsk)->af_specific = &tcp_sock_ipv6_mapped_specific;

	// The segment is an IPv4 packet: its IPv4 header gives the interface and hop limit, and
	// it carries no flow information.
	newnp->mcast_oif = skb->skb_iif;
	newnp->mcast_hops = ip_hdr(skb)->ttl;
	newnp->rcv_flowinfo = 0;
	if (newnp->repflow)
		newnp->flow_label = 0;

	// Made with the listener's IPv6 header length: the MSS follows the IPv4 one.
	tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
	return newsk;
}

struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct sock_common *c = &req->__req_common;
	struct ipv6_pinfo *np = inet6_sk(sk), *newnp;
	struct ipv6_txoptions *opt;
	struct tcp_md5sig_key *key;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct flow_keys keys;
	struct sock *newsk;
	struct flowi6 fl6;
	u32 advmss;

	sock_owned_by_me(sk);

	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v6_syn_recv_mapped(sk, skb, req, dst);

	if (sk_acceptq_is_full(sk)) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENOVERFLOWS);
		goto out_nonewsk;
	}
	if (!dst) {
		dst = inet6_csk_route_req(sk, &fl6, req);
		if (!dst)
			goto out;
	}
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto out_nonewsk;

	// The IPv6 part first: everything below writes the child's own.
	newnp = tcp_v6_child_pinfo(newsk, np);
	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);

	newsk->sk_gso_type = SKB_GSO_TCPV6;
	__ip6_dst_store(newsk, dst, nullptr, nullptr);
	inet6_sk_rx_dst_set(newsk, skb);

	*sk_v6_daddr_ptr(newsk) = *(const struct in6_addr *)c->skc_v6_daddr;
	newnp->saddr = *(const struct in6_addr *)c->skc_v6_rcv_saddr;
	*sk_v6_rcv_saddr_ptr(newsk) = newnp->saddr;
	newsk->sk_bound_dev_if = c->skc_bound_dev_if;

	memset(&keys, 0, sizeof(keys));
	keys.src = newnp->saddr.s6_addr32[0] ^ newnp->saddr.s6_addr32[1] ^
		   newnp->saddr.s6_addr32[2] ^ newnp->saddr.s6_addr32[3];
	keys.dst = newsk->sk_v6_daddr[0] ^ newsk->sk_v6_daddr[1] ^ newsk->sk_v6_daddr[2] ^
		   newsk->sk_v6_daddr[3];
	keys.port16[0] = newinet->inet_sport;
	keys.port16[1] = newinet->inet_dport;
	newsk->sk_txhash = flow_hash_from_keys(&keys);

	RCU_INIT_POINTER(newinet->inet_opt, nullptr);
	newnp->rxopt.all = np->rxopt.all;
	if (treq->pktopts) {
		newnp->pktoptions = skb_clone(treq->pktopts, tcp_v6_gfp_atomic(sk));
		consume_skb(treq->pktopts);
		treq->pktopts = nullptr;
		// The SYN's IPv6 parameters are where the socket-option reader expects them:
		// TCP's part of the control block lies behind them.
		if (newnp->pktoptions)
			skb_set_owner_r(newnp->pktoptions, newsk);
	}
	newnp->mcast_oif = tcp_v6_iif(skb);
	newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
	newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
	if (np->repflow)
		newnp->flow_label = ip6_flowlabel(ipv6_hdr(skb));

	// The listener's options stay its own: the child gets a copy.
	opt = np->opt;
	if (opt) {
		opt = ipv6_dup_options(newsk, opt);
		RCU_INIT_POINTER(newnp->opt, opt);
	}
	inet_csk(newsk)->icsk_ext_hdr_len = 0;
	if (opt)
		inet_csk(newsk)->icsk_ext_hdr_len = (u16)(opt->opt_nflen + opt->opt_flen);

	tcp_ca_openreq_child(newsk, dst);
	tcp_sync_mss(newsk, dst_mtu(dst));
	advmss = dst_metric_advmss(dst);
	if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < advmss)
		advmss = tcp_sk(sk)->rx_opt.user_mss;
	newtp->advmss = (u16)advmss;
	tcp_initialize_rcv_mss(newsk);

	newinet->inet_daddr = LOOPBACK4_IPV6;
	newinet->inet_saddr = LOOPBACK4_IPV6;
	newinet->inet_rcv_saddr = LOOPBACK4_IPV6;

	key = tcp_v6_md5_do_lookup(sk, sk_v6_daddr_ptr(newsk));
	if (key) {
		// The child signs with the listener's key for this peer; without memory for the
		// copy it simply has none.
		tcp_md5_do_add(newsk, (const union tcp_md5_addr *)sk_v6_daddr_ptr(newsk), AF_INET6,
			       key->key, key->keylen, GFP_ATOMIC);
	}

	if (__inet_inherit_port(sk, newsk) < 0) {
		inet_csk_prepare_forced_close(newsk);
		tcp_done(newsk);
		goto out;
	}
	__inet_hash_nolisten(newsk, nullptr);
	return newsk;

out_nonewsk:
	dst_release(dst);
out:
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_LISTENDROPS);
	return nullptr;
}
EXPORT_SYMBOL(tcp_v6_syn_recv_sock);

// ---- operation tables ----------------------------------------------------------------------

struct request_sock_ops tcp6_request_sock_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v6_reqsk_send_ack,
	.send_reset = tcp_v6_send_reset,
	.destructor = tcp_v6_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};
EXPORT_SYMBOL(tcp6_request_sock_ops);

const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
	.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr),
	.req_md5_lookup = tcp_v6_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
	.init_req = tcp_v6_init_req,
	.cookie_init_seq = cookie_v6_init_sequence,
	.route_req = tcp_v6_route_req,
	.init_seq = tcp_v6_init_sequence,
	.send_synack = tcp_v6_send_synack,
	.queue_hash_add = inet6_csk_reqsk_queue_hash_add,
};
EXPORT_SYMBOL(tcp_request_sock_ipv6_ops);
