// ICMPv6: the receive handler of next header 58 with its per-type dispatch, echo answers, the
// hand-over of received errors to the protocol whose packet caused them, and icmp6_send, the
// stack's sender of error messages with the rules on when none may be sent and a per-destination
// rate limit. Also the helpers neighbour discovery and ping sockets build their messages with.
//
// Every message leaves through the current CPU's control socket of the namespace, taken by
// trylock of its socket spin lock with bottom halves off: a send re-entered from the output path
// on the same CPU finds the lock held and gives up instead of deadlocking. Each destination's
// budget lives in its inet peer entry; the host-wide budget is icmp_global_allow's.
//
// Trust boundary: everything icmpv6_rcv reads comes from the wire. The ICMPv6 header is read
// only after it is pulled; a quoted IPv6 header only after its 40 bytes are pulled, and the
// 8 bytes of upper-layer header behind it before any handler sees them.
#define pr_fmt(fmt) "IPv6: " fmt
#define KBUILD_MODNAME "ipv6"
#include <norvo/icmpv6.h>
#include <net/ipv6.h>
#include <net/xfrm_path.h>
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/rawv6.h>
#include <net/protocol.h>
#include <net/icmp.h>
#include <net/ping.h>
#include <net/inetpeer.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/if_packet.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/bottom_half.h>
#include <norvo/smp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include <norvo/sysctl.h>
#include <norvo/net.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

// The largest quote: the whole error must fit the IPv6 minimum MTU.
enum : unsigned int {
	ICMPV6_QUOTE_MAX = IPV6_MIN_MTU - sizeof(struct ipv6hdr) - sizeof(struct icmp6hdr),
};
static_assert(ICMPV6_QUOTE_MAX == 1232);

// What one message copies from: the packet quoted (or echoed) and where its copy starts.
struct icmpv6_msg {
	struct sk_buff *skb;
	int offset; // relative to skb->data; negative when the network header lies before it
	u8 type;
};

// ---- error conversion ---------------------------------------------------------------------

struct icmp6_err {
	int err;
	int fatal;
};

static constexpr struct icmp6_err tab_unreach[] = {
	{ ENETUNREACH, 0 }, // no route to destination
	{ EACCES, 1 }, // administratively prohibited
	{ EHOSTUNREACH, 0 }, // beyond scope of source address
	{ EHOSTUNREACH, 0 }, // address unreachable
	{ ECONNREFUSED, 1 }, // port unreachable
	{ EACCES, 1 }, // source address failed ingress/egress policy
	{ EACCES, 1 }, // reject route to destination
};
static_assert(sizeof(tab_unreach) / sizeof(tab_unreach[0]) == ICMPV6_REJECT_ROUTE + 1);

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	int fatal = 0;

	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		fatal = 1;
		if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
			*err = tab_unreach[code].err;
			fatal = tab_unreach[code].fatal;
		}
		break;
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		break;
	case ICMPV6_PARAMPROB:
		*err = EPROTO;
		fatal = 1;
		break;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		break;
	}
	return fatal;
}
EXPORT_SYMBOL(icmpv6_err_convert);

// ---- control sockets ----------------------------------------------------------------------

static struct sock *icmpv6_sk(struct net *net)
{
	return net->ipv6.icmp_sk[smp_processor_id()];
}

static struct sock *icmpv6_xmit_lock(struct net *net)
{
	struct sock *sk;

	// A namespace whose start-up could not make its sockets sends nothing.
	if (unlikely(!net->ipv6.icmp_sk))
		return nullptr;
	local_bh_disable();
	sk = icmpv6_sk(net);
	if (unlikely(!sk || !spin_trylock(&sk->sk_lock.slock))) {
		// Re-entered on this CPU while its socket is busy (the output path failed under
		// a send of ours): dropping this message is the only way out.
		local_bh_enable();
		return nullptr;
	}
	return sk;
}

static void icmpv6_xmit_unlock(struct sock *sk)
{
	spin_unlock_bh(&sk->sk_lock.slock);
}

// ---- when an error may be sent ------------------------------------------------------------

// An ICMPv6 error (or a packet whose ICMPv6 type cannot be read) is never answered, wherever
// extension headers put its ICMPv6 header.
static bool is_ineligible(const struct sk_buff *skb)
{
	int ptr = (int)((const u8 *)(ipv6_hdr(skb) + 1) - skb->data);
	int len = (int)skb->len - ptr;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	__be16 frag_off;

	if (len < 0)
		return true;
	ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
	if (ptr < 0)
		return false; // an unparsable chain does not stop the error
	if (nexthdr == IPPROTO_ICMPV6) {
		u8 _type;
		const u8 *tp = (const u8 *)skb_header_pointer(
			skb, ptr + (int)offsetof(struct icmp6hdr, icmp6_type), sizeof(_type), &_type);

		if (!tp || !(*tp & ICMPV6_INFOMSG_MASK))
			return true;
	}
	return false;
}

// A parameter problem about an unrecognised option may go to a multicast destination only
// when the option's type asks for it (high bits 10).
static bool opt_unrec(const struct sk_buff *skb, u32 offset)
{
	u8 _optval;
	const u8 *op;

	offset += (u32)(skb_network_header(skb) - skb->data);
	op = (const u8 *)skb_header_pointer(skb, (int)offset, sizeof(_optval), &_optval);
	if (!op)
		return true;
	return (*op & 0xC0) == 0x80;
}

// Informational messages and packet too big (path-MTU discovery depends on every one) are
// never limited.
static bool icmpv6_mask_allow(int type)
{
	return (type & ICMPV6_INFOMSG_MASK) || type == ICMPV6_PKT_TOOBIG;
}

// The shift of the rate-limit interval for a route of prefix length plen: one halving for every
// full 32 bits by which it is shorter than a host route.
static int icmpv6_rate_shift(int plen)
{
	return (128 - plen) >> 5;
}

static bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6)
{
	struct net *net = sock_net(sk);
	struct dst_entry *dst;
	bool res = false;

	if (icmpv6_mask_allow(type))
		return true;

	dst = ip6_route_output(net, sk, fl6);
	if (dst->error) {
		IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
	} else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
		res = true;
	} else {
		struct rt6_info *rt = (struct rt6_info *)dst;
		int tmo = net->ipv6.sysctl.icmpv6_time;

		tmo >>= icmpv6_rate_shift(rt->rt6i_dst.plen);
		if (icmp_global_allow()) {
			struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, rt->rt6i_dst.addr.s6_addr32, 1);

			// Without a peer entry (memory is short) there is no budget to spend.
			res = inet_peer_xrlim_allow(peer, tmo);
			if (peer)
				inet_putpeer(peer);
		}
	}
	dst_release(dst);
	return res;
}

// ---- building messages --------------------------------------------------------------------

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr,
			       int len)
{
	struct sk_buff *skb;
	struct icmp6hdr *icmp6h;

	skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;

	icmp6h = icmp6_hdr(skb);
	memcpy(icmp6h, thdr, sizeof(struct icmp6hdr));
	icmp6h->icmp6_cksum = 0;

	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		skb->csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), skb->csum);
		icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len,
						      fl6->flowi6_proto, skb->csum);
	} else {
		__wsum tmp_csum = 0;
		struct sk_buff *b;

		// The payload of every fragment was summed as it was copied.
		skb_queue_walk(&sk->sk_write_queue, b)
			tmp_csum = csum_add(tmp_csum, b->csum);
		tmp_csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), tmp_csum);
		icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len,
						      fl6->flowi6_proto, tmp_csum);
	}
	ip6_push_pending_frames(sk);
	return 0;
}
EXPORT_SYMBOL_GPL(icmpv6_push_pending_frames);

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct icmpv6_msg *msg = (struct icmpv6_msg *)from;
	__wsum csum;

	csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, (u8 *)to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	// The connection-tracking entry of the quoted packet would be attached to an error
	// here; there is no connection tracking to attach.
	return 0;
}
EXPORT_SYMBOL_GPL(icmpv6_getfrag);

void icmpv6_flow_init(struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->flowi6_proto = IPPROTO_ICMPV6;
	fl6->fl6_icmp_type = type;
	fl6->fl6_icmp_code = 0;
	fl6->flowi6_oif = oif;
	// No security module classifies flows here.
}
EXPORT_SYMBOL(icmpv6_flow_init);

// The error travels under the outbound policy of its own flow, if one covers it; refused as a
// flow of its own, it may still go back the way the offending flow came, under that flow's
// reversed key and a policy that admits ICMP.
static struct dst_entry *icmpv6_route_lookup(struct sock *sk, struct sk_buff *skb,
					     struct flowi6 *fl6)
{
	struct net *net = sock_net(sk);
	struct dst_entry *dst, *dst2;
	struct flowi6 fl2;
	int err;

	err = ip6_dst_lookup(sk, &dst, fl6);
	if (err)
		return (struct dst_entry *)ERR_PTR(err);

	// An error must not leave from an anycast address (RFC 4443 2.2).
	if (((struct rt6_info *)dst)->rt6i_flags & RT6F_ANYCAST) {
		if (net_ratelimit())
			dynamic_pr_debug("icmp6_send: acast source\n");
		dst_release(dst);
		return (struct dst_entry *)ERR_PTR(-EINVAL);
	}

	dst2 = dst; // only compared with, never dereferenced once released
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(fl6), sk, 0);
	if (!IS_ERR(dst)) {
		if (dst != dst2)
			return dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		dst = nullptr;
	} else {
		return dst;
	}

	err = xfrm_decode_session_reverse(skb, flowi6_to_flowi(&fl2), AF_INET6);
	if (err)
		goto relookup_failed;

	err = ip6_dst_lookup(sk, &dst2, &fl2);
	if (err)
		goto relookup_failed;

	dst2 = xfrm_lookup(net, dst2, flowi6_to_flowi(&fl2), sk, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst2)) {
		dst_release(dst);
		return dst2;
	}
	err = (int)PTR_ERR(dst2);
	if (err == -EPERM) {
		dst_release(dst);
		return dst2;
	}

relookup_failed:
	if (dst)
		return dst;
	return (struct dst_entry *)ERR_PTR(err);
}

static int icmpv6_hoplimit(struct sock *sk, const struct flowi6 *fl6, struct dst_entry *dst)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;

	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	return hlimit;
}

// ---- sending errors -----------------------------------------------------------------------

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	struct net *net;
	struct inet6_dev *idev = nullptr;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	struct dst_entry *dst;
	struct icmp6hdr tmp_hdr;
	struct flowi6 fl6;
	struct icmpv6_msg msg;
	struct ipv6_pinfo *np;
	struct sock *sk;
	int iif = 0;
	int addr_type;
	int len;
	u32 mark;

	if (!skb->dev)
		return;
	net = dev_net(skb->dev);
	mark = net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

	// The quoted header must lie inside the buffer.
	if ((u8 *)hdr < skb->head ||
	    (skb_network_header(skb) + sizeof(*hdr)) > skb_tail_pointer(skb))
		return;

	addr_type = ipv6_addr_type(&hdr->daddr);
	// The error comes from the address the offender was sent to, when this host may send from
	// it: one of its own, or an anycast address of the receiving interface.
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) ||
	    ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
		saddr = &hdr->daddr;

	// RFC 4443 2.4 (e.3): nothing about packets to a multicast group or not addressed to
	// us at link level, save packet too big and a parameter problem about an option that
	// asks for it.
	if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG &&
		    !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
			return;
		saddr = nullptr;
	}

	addr_type = ipv6_addr_type(&hdr->saddr);

	// Link-scope sources are answered through the interface the packet came in on.
	if (__ipv6_addr_needs_scope_id(addr_type))
		iif = skb->dev->ifindex;

	// RFC 4443 2.4 (e.5): the source must identify a single node.
	if ((addr_type == IPV6_ADDR_ANY) || (addr_type & IPV6_ADDR_MULTICAST)) {
		if (net_ratelimit())
			dynamic_pr_debug("icmp6_send: addr_any/mcast source\n");
		return;
	}

	// RFC 4443 2.4 (e.1): never about an error.
	if (is_ineligible(skb)) {
		if (net_ratelimit())
			dynamic_pr_debug("icmp6_send: no reply to icmp error\n");
		return;
	}

	// The home-address option of Mobile IPv6 is not supported: the error goes to the
	// quoted source as it stands.

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_mark = mark;
	fl6.flowi6_oif = iif;
	fl6.fl6_icmp_type = type;
	fl6.fl6_icmp_code = code;

	sk = icmpv6_xmit_lock(net);
	if (!sk)
		return;
	sk->sk_mark = mark;
	np = inet6_sk(sk);

	if (!icmpv6_xrlim_allow(sk, type, &fl6))
		goto out;

	tmp_hdr.icmp6_type = type;
	tmp_hdr.icmp6_code = code;
	tmp_hdr.icmp6_cksum = 0;
	tmp_hdr.icmp6_pointer = htonl(info);

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;

	dst = icmpv6_route_lookup(sk, skb, &fl6);
	if (IS_ERR(dst))
		goto out;

	msg.skb = skb;
	msg.offset = skb_network_offset(skb);
	msg.type = type;

	len = (int)skb->len - msg.offset;
	if (len > (int)ICMPV6_QUOTE_MAX)
		len = (int)ICMPV6_QUOTE_MAX;
	if (len < 0) {
		if (net_ratelimit())
			dynamic_pr_debug("icmp: len problem\n");
		goto out_dst_release;
	}

	rcu_read_lock();
	idev = __in6_dev_get(skb->dev);
	if (ip6_append_data(sk, icmpv6_getfrag, &msg, len + (int)sizeof(struct icmp6hdr),
			    sizeof(struct icmp6hdr), icmpv6_hoplimit(sk, &fl6, dst), np->tclass,
			    nullptr, &fl6, (struct rt6_info *)dst, MSG_DONTWAIT, np->dontfrag)) {
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + (int)sizeof(struct icmp6hdr));
	}
	rcu_read_unlock();
out_dst_release:
	dst_release(dst);
out:
	icmpv6_xmit_unlock(sk);
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
	kfree_skb(skb);
}
EXPORT_SYMBOL(icmpv6_param_prob);

// ---- echo ---------------------------------------------------------------------------------

static void icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct inet6_dev *idev;
	struct ipv6_pinfo *np;
	const struct in6_addr *saddr = nullptr;
	struct icmp6hdr *icmph = icmp6_hdr(skb);
	struct icmp6hdr tmp_hdr;
	struct flowi6 fl6;
	struct icmpv6_msg msg;
	struct dst_entry *dst;
	struct rt6_info *rt = (struct rt6_info *)skb_dst(skb);
	struct sock *sk;
	int err;
	u32 mark = net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

	// Answer from the address asked, when it is ours (or an anycast one we may use).
	if (rt && ((rt->rt6i_flags & RT6F_LOCAL) ||
		   (net->ipv6.sysctl.anycast_src_echo_reply && (rt->rt6i_flags & RT6F_ANYCAST))))
		saddr = &ipv6_hdr(skb)->daddr;

	memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
	tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = ipv6_hdr(skb)->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_oif = skb->dev->ifindex;
	fl6.fl6_icmp_type = ICMPV6_ECHO_REPLY;
	fl6.flowi6_mark = mark;

	sk = icmpv6_xmit_lock(net);
	if (!sk)
		return;
	sk->sk_mark = mark;
	np = inet6_sk(sk);

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;

	err = ip6_dst_lookup(sk, &dst, &fl6);
	if (err)
		goto out;
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), sk, 0);
	if (IS_ERR(dst))
		goto out;

	idev = __in6_dev_get(skb->dev);
	msg.skb = skb;
	msg.offset = 0;
	msg.type = ICMPV6_ECHO_REPLY;

	// The whole payload goes back, with the request's traffic class; no rate limit.
	err = ip6_append_data(sk, icmpv6_getfrag, &msg, (int)(skb->len + sizeof(struct icmp6hdr)),
			      sizeof(struct icmp6hdr), icmpv6_hoplimit(sk, &fl6, dst),
			      ipv6_get_dsfield(ipv6_hdr(skb)), nullptr, &fl6, (struct rt6_info *)dst,
			      MSG_DONTWAIT, np->dontfrag);
	if (err) {
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr,
					   (int)(skb->len + sizeof(struct icmp6hdr)));
	}
	dst_release(dst);
out:
	icmpv6_xmit_unlock(sk);
}

// ---- receiving ----------------------------------------------------------------------------

void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
	const struct inet6_protocol *ipprot;
	int inner_offset;
	__be16 frag_off;
	u8 nexthdr;
	struct net *net = dev_net(skb->dev);

	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		goto out;

	nexthdr = ((const struct ipv6hdr *)skb->data)->nexthdr;
	if (ipv6_ext_hdr(nexthdr)) {
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nexthdr, &frag_off);
		if (inner_offset < 0)
			goto out;
	} else {
		inner_offset = sizeof(struct ipv6hdr);
	}

	// Transports read their ports (or identifiers) from the 8 bytes behind the quote.
	if (!pskb_may_pull(skb, (unsigned int)inner_offset + 8))
		goto out;

	rcu_read_lock();
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
	rcu_read_unlock();

	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
	return;

out:
	ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
}

static bool icmpv6_csum_ok(struct sk_buff *skb)
{
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;

	if (skb_csum_unnecessary(skb))
		return true;
	if (skb->ip_summed == CHECKSUM_COMPLETE &&
	    !csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb->csum))
		return true;
	return !csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6,
				skb_checksum(skb, 0, (int)skb->len, 0));
}

int icmpv6_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);
	const struct in6_addr *saddr, *daddr;
	struct icmp6hdr *hdr;
	u8 type;
	bool success = false;

	// The protocol is exempt from the check at dispatch; an error that arrived through an SA
	// allowed to carry ICMP is judged by the flow it quotes.
	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb)) {
		struct sec_path *sp = skb->sp;
		int nh;

		if (!(sp && sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
			goto drop_no_count;
		if (!pskb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6hdr)))
			goto drop_no_count;
		nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(struct icmp6hdr));
		if (!xfrm6_policy_check_reverse(NULL, XFRM_POLICY_IN, skb))
			goto drop_no_count;
		skb_set_network_header(skb, nh);
	}

	ICMP6_INC_STATS(net, idev, ICMP6_MIB_INMSGS);

	saddr = &ipv6_hdr(skb)->saddr;
	daddr = &ipv6_hdr(skb)->daddr;

	if (!icmpv6_csum_ok(skb)) {
		if (net_ratelimit())
			dynamic_pr_debug("ICMPv6 checksum failed [%pI6c > %pI6c]\n", saddr, daddr);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_CSUMERRORS);
		goto discard_it;
	}

	if (!pskb_pull(skb, sizeof(*hdr)))
		goto discard_it;

	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;
	ICMP6MSGIN_INC_STATS(net, idev, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		icmpv6_echo_reply(skb);
		break;

	case ICMPV6_ECHO_REPLY:
		success = ping_rcv(skb);
		break;

	case ICMPV6_PKT_TOOBIG:
		// The MTU is checked by the handlers; the quoted header they read must be here.
		if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
			goto discard_it;
		hdr = icmp6_hdr(skb);
		icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;

	case ICMPV6_DEST_UNREACH:
	case ICMPV6_TIME_EXCEED:
	case ICMPV6_PARAMPROB:
		icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;

	case NDISC_ROUTER_SOLICITATION:
	case NDISC_ROUTER_ADVERTISEMENT:
	case NDISC_NEIGHBOUR_SOLICITATION:
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
	case NDISC_REDIRECT:
		ndisc_rcv(skb);
		break;

	case ICMPV6_MGM_QUERY:
		igmp6_event_query(skb);
		break;

	case ICMPV6_MGM_REPORT:
		igmp6_event_report(skb);
		break;

	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_NI_QUERY:
	case ICMPV6_NI_REPLY:
	case ICMPV6_MLD2_REPORT:
	case ICMPV6_DHAAD_REQUEST:
	case ICMPV6_DHAAD_REPLY:
	case ICMPV6_MOBILE_PREFIX_SOL:
	case ICMPV6_MOBILE_PREFIX_ADV:
		break;

	default:
		// Informational messages of unknown type are ignored (RFC 4443 2.4 (b)).
		if (type & ICMPV6_INFOMSG_MASK)
			break;
		if (net_ratelimit())
			dynamic_pr_debug("icmpv6: msg of unknown type\n");
		// Errors of unknown type still reach the protocol they are about (2.4 (d)).
		icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
	}

	if (success)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return 0;

discard_it:
	ICMP6_INC_STATS(net, idev, ICMP6_MIB_INERRORS);
drop_no_count:
	kfree_skb(skb);
	return 0;
}

// An error about an ICMPv6 packet this host sent. skb->data is at the quoted IPv6 header;
// the quoted ICMPv6 header is at offset, and its first 8 bytes are in the linear part.
static void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8,
		       int offset, __be32 info)
{
	if (type == ICMPV6_PKT_TOOBIG)
		ip6_update_pmtu(skb, dev_net(skb->dev), info, 0, 0);
	else if (type == NDISC_REDIRECT)
		ip6_redirect(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
	if (!(type & ICMPV6_INFOMSG_MASK) &&
	    ((const struct icmp6hdr *)(skb->data + offset))->icmp6_type == ICMPV6_ECHO_REQUEST)
		ping_err(skb, offset, ntohl(info));
}

static const struct inet6_protocol icmpv6_protocol = {
	.early_demux = nullptr,
	.handler = icmpv6_rcv,
	.err_handler = icmpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// ---- per-namespace state ------------------------------------------------------------------

static void icmpv6_sk_release(struct net *net)
{
	int i;

	if (!net->ipv6.icmp_sk)
		return;
	for_each_possible_cpu(i) {
		// A control socket holds no reference on its namespace: its release drops none.
		if (net->ipv6.icmp_sk[i])
			sk_release_kernel(net->ipv6.icmp_sk[i]);
	}
	kfree(net->ipv6.icmp_sk);
	net->ipv6.icmp_sk = nullptr;
}

static int icmpv6_sk_init(struct net *net)
{
	int i;
	int err;

	net->ipv6.icmp_sk = (struct sock **)kzalloc(nr_cpu_ids * sizeof(struct sock *), GFP_KERNEL);
	if (!net->ipv6.icmp_sk)
		return -ENOMEM;

	for_each_possible_cpu(i) {
		struct sock *sk;

		err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
		if (err < 0) {
			pr_err("Failed to initialize the ICMP6 control socket (err %d)\n", err);
			goto fail;
		}
		net->ipv6.icmp_sk[i] = sk;

		// Room for two full-size messages in flight; replies never wait for memory.
		sk->sk_sndbuf = 2 * SKB_TRUESIZE(64 * 1024);
	}
	return 0;

fail:
	icmpv6_sk_release(net);
	return err;
}

static void icmpv6_sk_exit(struct net *net)
{
	icmpv6_sk_release(net);
}

static struct pernet_operations icmpv6_sk_ops = {
	.list = {},
	.init = icmpv6_sk_init,
	.exit = icmpv6_sk_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init icmpv6_init(void)
{
	int err;

	err = register_pernet_subsys(&icmpv6_sk_ops);
	if (err < 0)
		return err;

	err = -EAGAIN;
	if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0)
		goto fail;

	err = inet6_register_icmp_sender(icmp6_send);
	if (err)
		goto sender_reg_err;
	return 0;

sender_reg_err:
	inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
fail:
	pr_err("Failed to register ICMP6 protocol\n");
	unregister_pernet_subsys(&icmpv6_sk_ops);
	return err;
}

void icmpv6_cleanup(void)
{
	inet6_unregister_icmp_sender(icmp6_send);
	unregister_pernet_subsys(&icmpv6_sk_ops);
	inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}

// ---- net.ipv6.icmp ------------------------------------------------------------------------

static const struct ctl_table ipv6_icmp_table_template[] = {
	{
		.procname = "ratelimit",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_ms_jiffies,
	},
	{},
};

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
	struct ctl_table *table;

	table = (struct ctl_table *)kmalloc(sizeof(ipv6_icmp_table_template), GFP_KERNEL);
	if (table) {
		memcpy(table, ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template));
		table[0].data = &net->ipv6.sysctl.icmpv6_time;
	}
	return table;
}
