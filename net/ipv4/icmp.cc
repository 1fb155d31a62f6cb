// ICMP over IPv4: error messages about packets other code could not deliver (icmp_send), the
// receive handler of protocol 1 with its per-type dispatch, echo and timestamp answers, and
// the hand-over of received errors to raw sockets and to the transport that sent the packet.
//
// Every message leaves through the current CPU's control socket of the namespace, whose
// socket spin lock is taken by trylock with bottom halves off: a send that re-enters itself on
// the same CPU (an error about our own error, say) finds the lock held and gives up instead of
// deadlocking. The host-wide token bucket is guarded by icmp_global.lock; each destination's
// budget lives in its inet peer entry.
//
// Trust boundary: everything icmp_rcv reads comes from the wire. The handlers read the ICMP
// header only after pulling it, and a quoted IP header only after pulling 20 bytes, its
// length and the 8 bytes that follow it.
#define KBUILD_MODNAME "icmp"
#include <net/icmp.h>
#include <net/xfrm_path.h>
#include <net/ip.h>
#include <net/ping.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/inetpeer.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/if_packet.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/percpu.h>
#include <norvo/spinlock.h>
#include <norvo/bottom_half.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/math64.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include <norvo/net.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

// Knobs of net.ipv4 (sysctl_net_ipv4.cc exposes them).
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

// The TOS bits routing looks at, and the precedence every error message carries (RFC 1812:
// internetwork control).
enum : u8 {
	ICMP_TOS_MASK = 0x1E,
	ICMP_PREC_INTERNETCONTROL = 0xC0,
};

// The quote of an error never makes the message longer than the smallest datagram every
// host must accept (RFC 1122).
enum { ICMP_ERR_MAX_LEN = 576 };

// What one outgoing message is built from: the packet it is about (or answers) with the part
// of it to quote, and the header (plus the three timestamps of a timestamp reply) to send.
struct icmp_bxm {
	struct sk_buff *skb;
	int offset; // where the quoted data starts, relative to skb->data
	int data_len; // bytes of skb to quote
	struct {
		struct icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len; // bytes of data to send: 8, or 20 for a timestamp reply
	struct ip_options_data replyopts;
};

// The host-wide bucket: credit tokens, refilled by icmp_msgs_per_sec per second up to
// icmp_msgs_burst. stamp is the jiffies of the last refill.
static struct {
	spinlock_t lock;
	u32 credit;
	u32 stamp;
} icmp_global = {
	.lock = __SPIN_LOCK_UNLOCKED(icmp_global.lock),
	.credit = 0,
	.stamp = 0,
};

static bool icmp_discard(struct sk_buff *skb);
static bool icmp_unreach(struct sk_buff *skb);
static bool icmp_redirect(struct sk_buff *skb);
static bool icmp_echo(struct sk_buff *skb);
static bool icmp_timestamp(struct sk_buff *skb);

// Indexed by message type; types above NR_ICMP_TYPES are unknown and never looked up here.
static const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{ .handler = ping_rcv, .error = 0 }, // 0 echo reply
	{ .handler = icmp_discard, .error = 1 }, // 1
	{ .handler = icmp_discard, .error = 1 }, // 2
	{ .handler = icmp_unreach, .error = 1 }, // 3 destination unreachable
	{ .handler = icmp_unreach, .error = 1 }, // 4 source quench
	{ .handler = icmp_redirect, .error = 1 }, // 5 redirect
	{ .handler = icmp_discard, .error = 1 }, // 6
	{ .handler = icmp_discard, .error = 1 }, // 7
	{ .handler = icmp_echo, .error = 0 }, // 8 echo request
	{ .handler = icmp_discard, .error = 1 }, // 9 router advertisement
	{ .handler = icmp_discard, .error = 1 }, // 10 router solicitation
	{ .handler = icmp_unreach, .error = 1 }, // 11 time exceeded
	{ .handler = icmp_unreach, .error = 1 }, // 12 parameter problem
	{ .handler = icmp_timestamp, .error = 0 }, // 13 timestamp request
	{ .handler = icmp_discard, .error = 0 }, // 14 timestamp reply
	{ .handler = icmp_discard, .error = 0 }, // 15 information request
	{ .handler = icmp_discard, .error = 0 }, // 16 information reply
	{ .handler = icmp_discard, .error = 0 }, // 17 address mask request
	{ .handler = icmp_discard, .error = 0 }, // 18 address mask reply
};

const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ ENETUNREACH, 0 }, // network unreachable
	{ EHOSTUNREACH, 0 }, // host unreachable
	{ ENOPROTOOPT, 1 }, // protocol unreachable
	{ ECONNREFUSED, 1 }, // port unreachable
	{ EMSGSIZE, 0 }, // fragmentation needed
	{ EOPNOTSUPP, 0 }, // source route failed
	{ ENETUNREACH, 1 }, // network unknown
	{ EHOSTDOWN, 1 }, // host unknown
	{ ENONET, 1 }, // host isolated
	{ ENETUNREACH, 1 }, // network prohibited
	{ EHOSTUNREACH, 1 }, // host prohibited
	{ ENETUNREACH, 0 }, // network unreachable for TOS
	{ EHOSTUNREACH, 0 }, // host unreachable for TOS
	{ EHOSTUNREACH, 1 }, // communication prohibited
	{ EHOSTUNREACH, 1 }, // host precedence violation
	{ EHOSTUNREACH, 1 }, // precedence cutoff
};
EXPORT_SYMBOL(icmp_err_convert);

static bool icmp_type_is_error(int type)
{
	// Unknown types count as errors: nothing may answer them.
	return type < 0 || type > NR_ICMP_TYPES || icmp_pointers[type].error;
}

static u32 icmp_reply_mark(struct net *net, u32 mark)
{
	return net->ipv4.sysctl_fwmark_reflect ? mark : 0;
}

// ---- the control sockets ----------------------------------------------------------------

static struct sock *icmp_sk(struct net *net)
{
	return *this_cpu_ptr(net->ipv4.icmp_sk);
}

static struct sock *icmp_xmit_lock(struct net *net)
{
	struct sock *sk;

	// A namespace whose start-up could not make its sockets sends nothing.
	if (unlikely(!net->ipv4.icmp_sk))
		return nullptr;
	local_bh_disable();
	sk = icmp_sk(net);
	if (unlikely(!spin_trylock(&sk->sk_lock.slock))) {
		// Re-entered on this CPU while its socket is busy: an output path failing
		// underneath us. Dropping this message is the only way out.
		local_bh_enable();
		return nullptr;
	}
	return sk;
}

static void icmp_xmit_unlock(struct sock *sk)
{
	spin_unlock_bh(&sk->sk_lock.slock);
}

// ---- rate limits --------------------------------------------------------------------------

bool icmp_global_allow(void)
{
	u32 credit, delta, incr = 0, now = (u32)jiffies;
	bool rc = false;

	// An empty bucket refilled less than 1/50 s ago cannot have a token yet; say so without
	// touching the lock every other CPU is after.
	if (!READ_ONCE(icmp_global.credit)) {
		delta = min_t(u32, now - READ_ONCE(icmp_global.stamp), HZ);
		if (delta < HZ / 50)
			return false;
	}

	spin_lock_bh(&icmp_global.lock);
	delta = min_t(u32, now - icmp_global.stamp, HZ);
	if (delta >= HZ / 50) {
		incr = (u32)div_u64((u64)(u32)sysctl_icmp_msgs_per_sec * delta, HZ);
		if (incr)
			WRITE_ONCE(icmp_global.stamp, now);
	}
	credit = min_t(u32, icmp_global.credit + incr, (u32)sysctl_icmp_msgs_burst);
	if (credit) {
		credit--;
		rc = true;
	}
	WRITE_ONCE(icmp_global.credit, credit);
	spin_unlock_bh(&icmp_global.lock);
	return rc;
}
EXPORT_SYMBOL(icmp_global_allow);

bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type,
			int code)
{
	struct dst_entry *dst = &rt->dst;
	struct inet_peer *peer;
	bool rc;

	if (type > NR_ICMP_TYPES)
		return true;
	// Path-MTU discovery depends on every one of these arriving.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (dst->dev && (dst->dev->flags & IFF_LOOPBACK))
		return true;
	if (!((1 << type) & net->ipv4.sysctl_icmp_ratemask))
		return true;

	if (!icmp_global_allow())
		return false;
	peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 1);
	// Without a peer entry (memory is short) there is no budget to spend: let it go.
	rc = inet_peer_xrlim_allow(peer, net->ipv4.sysctl_icmp_ratelimit);
	if (peer)
		inet_putpeer(peer);
	return rc;
}

// ---- sending ------------------------------------------------------------------------------

void icmp_out_count(struct net *net, unsigned char type)
{
	ICMPMSGOUT_INC_STATS(net, type);
	ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}
EXPORT_SYMBOL(icmp_out_count);

// Copies quoted bytes into a fragment of the message and folds their sum into its checksum.
static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct icmp_bxm *icmp_param = (struct icmp_bxm *)from;
	__wsum csum;

	csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, (u8 *)to, len,
				      0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	// The connection-tracking entry of the offender would be attached here for errors;
	// there is no connection tracking to attach.
	return 0;
}

static void icmp_push_reply(struct icmp_bxm *icmp_param, struct flowi4 *fl4,
			    struct ipcm_cookie *ipc, struct rtable **rt)
{
	struct sock *sk = icmp_sk(dev_net((*rt)->dst.dev));
	struct sk_buff *skb;

	if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param,
			   icmp_param->data_len + icmp_param->head_len, icmp_param->head_len, ipc,
			   rt, MSG_DONTWAIT) < 0) {
		ICMP_INC_STATS_BH(sock_net(sk), ICMP_MIB_OUTERRORS);
		ip_flush_pending_frames(sk);
	} else if ((skb = skb_peek(&sk->sk_write_queue)) != nullptr) {
		struct icmphdr *icmph = icmp_hdr(skb);
		__wsum csum = 0;
		struct sk_buff *skb1;

		// The quoted bytes were summed as they were copied; only the header is left.
		skb_queue_walk(&sk->sk_write_queue, skb1)
			csum = csum_add(csum, skb1->csum);
		csum = csum_partial_copy_nocheck((void *)&icmp_param->data, (char *)icmph,
						 icmp_param->head_len, csum);
		icmph->checksum = csum_fold(csum);
		skb->ip_summed = CHECKSUM_NONE;
		ip_push_pending_frames(sk, fl4);
	}
}

// Answers an echo or timestamp request from the address it was sent to.
static void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	u32 mark = icmp_reply_mark(net, skb->mark);
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct sock *sk;
	__be32 daddr, saddr;

	if (__ip_options_echo(net, &icmp_param->replyopts.opt.opt, skb, &IPCB(skb)->opt))
		return;

	sk = icmp_xmit_lock(net);
	if (!sk)
		return;

	icmp_param->data.icmph.checksum = 0;
	inet_sk(sk)->tos = ip_hdr(skb)->tos;
	sk->sk_mark = mark;
	daddr = ipc.addr = ip_hdr(skb)->saddr;
	saddr = fib_compute_spec_dst(skb);
	ipc.oif = 0;
	ipc.opt = nullptr;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;
	if (icmp_param->replyopts.opt.opt.optlen) {
		ipc.opt = &icmp_param->replyopts.opt;
		if (ipc.opt->opt.srr)
			daddr = icmp_param->replyopts.opt.opt.faddr;
	}

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_mark = mark;
	fl4.flowi4_tos = ip_hdr(skb)->tos & ICMP_TOS_MASK;
	fl4.flowi4_proto = IPPROTO_ICMP;
	fl4.flowi4_iif = 1;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		goto out_unlock;
	if (icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type,
			       icmp_param->data.icmph.code))
		icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk);
}

// The route an error takes back to the offender's source (or the first hop of its echoed
// source route).
static struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4,
					const struct iphdr *iph, __be32 saddr, u8 tos, u32 mark,
					int type, int code, struct icmp_bxm *param)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = param->replyopts.opt.opt.srr ? param->replyopts.opt.opt.faddr : iph->saddr;
	fl4->saddr = saddr;
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos & ICMP_TOS_MASK;
	fl4->flowi4_proto = IPPROTO_ICMP;
	fl4->flowi4_iif = 1;
	fl4->fl4_icmp_type = (u8)type;
	fl4->fl4_icmp_code = (u8)code;
	struct rtable *rt = __ip_route_output_key(net, fl4);
	struct rtable *rt2;
	struct dst_entry *dst;
	struct flowi4 fl4_dec;
	int err;

	if (IS_ERR(rt))
		return rt;
	// The error travels under the outbound policy of its own flow, if one covers it.
	dst = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0);
	if (!IS_ERR(dst)) {
		if (dst != &rt->dst)
			return (struct rtable *)dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		// Refused as a flow of its own; it may still pass as an error about a protected one.
		rt = nullptr;
	} else {
		return (struct rtable *)ERR_CAST(dst);
	}

	// An error about a flow that IPsec carries goes back the way that flow came: its
	// reversed key, routed as the offender was, and looked up under ICMP-flagged policies.
	err = xfrm_decode_session_reverse(param->skb, flowi4_to_flowi(&fl4_dec), AF_INET);
	if (err)
		goto relookup_failed;

	if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
		rt2 = __ip_route_output_key(net, &fl4_dec);
		if (IS_ERR(rt2))
			err = (int)PTR_ERR(rt2);
	} else {
		struct flowi4 fl4_2 = {};
		unsigned long orefdst;

		fl4_2.daddr = fl4_dec.saddr;
		rt2 = ip_route_output_key(net, &fl4_2);
		if (IS_ERR(rt2)) {
			err = (int)PTR_ERR(rt2);
			goto relookup_failed;
		}
		// Routed as input arriving where the offender's source lies; the offender keeps its
		// own route, the new one is ours with a reference.
		orefdst = param->skb->_skb_refdst;
		rcu_read_lock();
		err = ip_route_input_noref(param->skb, fl4_dec.daddr, fl4_dec.saddr,
					   tos & IPTOS_TOS_MASK, rt2->dst.dev);
		if (!err)
			skb_dst_force(param->skb);
		rcu_read_unlock();
		ip_rt_put(rt2);
		rt2 = err ? nullptr : skb_rtable(param->skb);
		param->skb->_skb_refdst = orefdst;
	}
	if (err)
		goto relookup_failed;

	dst = xfrm_lookup(net, &rt2->dst, flowi4_to_flowi(&fl4_dec), nullptr, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst)) {
		if (rt)
			ip_rt_put(rt);
		memcpy(fl4, &fl4_dec, sizeof(*fl4));
		return (struct rtable *)dst;
	}
	if (PTR_ERR(dst) == -EPERM) {
		if (rt)
			ip_rt_put(rt);
		return (struct rtable *)ERR_CAST(dst);
	}
	err = (int)PTR_ERR(dst);

relookup_failed:
	if (rt)
		return rt;
	return (struct rtable *)ERR_PTR(err);
}

// Every request is recorded, sent or not (see include/net/icmp.h).
atomic_t icmp_send_requests = ATOMIC_INIT(0);
struct icmp_request_record icmp_last_request;

void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	struct rtable *rt = skb_rtable(skb_in);
	struct icmp_bxm *icmp_param;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	const struct iphdr *iph;
	struct net *net;
	struct sock *sk;
	__be32 saddr;
	int room;
	u32 mark;
	u8 tos;

	icmp_last_request.type = type;
	icmp_last_request.code = code;
	icmp_last_request.info = info;
	atomic_inc(&icmp_send_requests);

	if (!rt)
		return;
	net = dev_net(rt->dst.dev);

	// Only a whole IP header inside the buffer can be answered.
	iph = ip_hdr(skb_in);
	if ((u8 *)iph < skb_in->head ||
	    skb_network_header(skb_in) + sizeof(struct iphdr) > skb_tail_pointer(skb_in))
		return;

	// RFC 1122 3.2.2: never about link-level broadcasts or multicasts, broadcast or
	// multicast destinations, fragments after the first, or other error messages.
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	if (icmp_type_is_error(type) && iph->protocol == IPPROTO_ICMP) {
		u8 _inner_type;
		const u8 *itp;

		itp = (const u8 *)skb_header_pointer(
			skb_in,
			(int)(skb_network_header(skb_in) + (iph->ihl << 2) +
			      offsetof(struct icmphdr, type) - skb_in->data),
			sizeof(_inner_type), &_inner_type);
		if (!itp)
			return;
		if (icmp_type_is_error(*itp))
			return;
	}

	icmp_param = (struct icmp_bxm *)kmalloc(sizeof(*icmp_param), GFP_ATOMIC);
	if (!icmp_param)
		return;

	sk = icmp_xmit_lock(net);
	if (!sk)
		goto out_free;

	// Source: ours when the offender was addressed to us; otherwise routing chooses, or
	// the receiving interface's address when the administrator asked for it.
	saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		struct net_device *dev = nullptr;

		rcu_read_lock();
		if (rt_is_input_route(rt) && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr)
			dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
		saddr = dev ? inet_select_addr(dev, 0, RT_SCOPE_LINK) : 0;
		rcu_read_unlock();
	}

	tos = icmp_type_is_error(type) ? (u8)((iph->tos & ICMP_TOS_MASK) | ICMP_PREC_INTERNETCONTROL)
				       : iph->tos;
	mark = icmp_reply_mark(net, skb_in->mark);

	if (__ip_options_echo(net, &icmp_param->replyopts.opt.opt, skb_in, &IPCB(skb_in)->opt))
		goto out_unlock;

	icmp_param->data.icmph.type = (u8)type;
	icmp_param->data.icmph.code = (u8)code;
	icmp_param->data.icmph.un.gateway = info;
	icmp_param->data.icmph.checksum = 0;
	icmp_param->skb = skb_in;
	icmp_param->offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;
	sk->sk_mark = mark;
	ipc.addr = iph->saddr;
	ipc.oif = 0;
	ipc.opt = &icmp_param->replyopts.opt;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;

	rt = icmp_route_lookup(net, &fl4, iph, saddr, tos, mark, type, code, icmp_param);
	if (IS_ERR(rt))
		goto out_unlock;

	if (!icmpv4_xrlim_allow(net, rt, &fl4, type, code))
		goto ende;

	// Quote as much of the offender as fits in a minimal datagram.
	room = (int)dst_mtu(&rt->dst);
	if (room > ICMP_ERR_MAX_LEN)
		room = ICMP_ERR_MAX_LEN;
	room -= sizeof(struct iphdr) + icmp_param->replyopts.opt.opt.optlen;
	room -= sizeof(struct icmphdr);
	icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
	if (icmp_param->data_len > room)
		icmp_param->data_len = room;
	icmp_param->head_len = sizeof(struct icmphdr);

	icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
ende:
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk);
out_free:
	kfree(icmp_param);
}
EXPORT_SYMBOL(icmp_send);

// ---- receiving ----------------------------------------------------------------------------

// Hands an error to the raw sockets of the quoted protocol and to that protocol's handler.
// skb->data is at the quoted IP header.
static void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const struct net_protocol *ipprot;
	int protocol = ((const struct iphdr *)skb->data)->protocol;
	int ihl = ((const struct iphdr *)skb->data)->ihl;

	// Transports read their ports (or identifiers) from the 8 bytes after the quoted header.
	if (!pskb_may_pull(skb, ihl * 4 + 8)) {
		ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return;
	}

	raw_icmp_error(skb, protocol, info);

	rcu_read_lock();
	ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
	rcu_read_unlock();
}

static bool icmp_tag_validation(int proto)
{
	const struct net_protocol *ipprot;
	bool ok;

	rcu_read_lock();
	ipprot = rcu_dereference(inet_protos[proto]);
	ok = ipprot ? ipprot->icmp_strict_tag_validation : false;
	rcu_read_unlock();
	return ok;
}

// Destination unreachable, source quench, time exceeded and parameter problem.
static bool icmp_unreach(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct iphdr *iph;
	struct icmphdr *icmph;
	u32 info = 0;

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto out_err;
	icmph = icmp_hdr(skb);
	iph = (const struct iphdr *)skb->data;
	if (iph->ihl < 5) // a quoted header that cannot be one
		goto out_err;

	if (icmph->type == ICMP_DEST_UNREACH) {
		switch (icmph->code & 15) {
		case ICMP_FRAG_NEEDED:
			switch (net->ipv4.sysctl_ip_no_pmtu_disc) {
			default:
				if (net_ratelimit())
					dynamic_pr_debug("icmp: %pI4: fragmentation needed and DF set\n",
							 &iph->daddr);
				break;
			case 2:
				goto out;
			case 3:
				if (!icmp_tag_validation(iph->protocol))
					goto out;
				info = ntohs(icmph->un.frag.mtu);
				break;
			case 0:
				info = ntohs(icmph->un.frag.mtu);
				break;
			}
			break;
		case ICMP_SR_FAILED:
			if (net_ratelimit())
				dynamic_pr_debug("icmp: %pI4: Source Route Failed\n", &iph->daddr);
			break;
		default:
			break;
		}
		if (icmph->code > NR_ICMP_UNREACH)
			goto out;
	} else if (icmph->type == ICMP_PARAMETERPROB) {
		info = ntohl(icmph->un.gateway) >> 24;
	}

	// RFC 1122 3.2.2: an error about a broadcast we never could have sent is suspect.
	if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
	    inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
		pr_warn_ratelimited(
			"icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
			&ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
			skb->dev ? skb->dev->name : "");
		goto out;
	}

	icmp_socket_deliver(skb, info);
out:
	return true;
out_err:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
	return false;
}

static bool icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return false;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return false;
	icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
	return true;
}

// Echo request: the same header as type 0 and every byte after it, back to the sender.
static bool icmp_echo(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	struct icmp_bxm icmp_param;

	if (net->ipv4.sysctl_icmp_echo_ignore_all)
		return true;

	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_ECHOREPLY;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = (int)skb->len;
	icmp_param.head_len = sizeof(struct icmphdr);
	icmp_reply(&icmp_param, skb);
	return true;
}

// Timestamp request (RFC 792): milliseconds since midnight UT as receive and transmit times.
static bool icmp_timestamp(struct sk_buff *skb)
{
	struct icmp_bxm icmp_param;
	struct timespec64 ts;
	u32 secs_today;

	if (skb->len < 4) {
		ICMP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
		return false;
	}

	getnstimeofday64(&ts);
	div_u64_rem((u64)ts.tv_sec, 86400, &secs_today);
	icmp_param.data.times[1] =
		htonl(secs_today * MSEC_PER_SEC + (u32)(ts.tv_nsec / NSEC_PER_MSEC));
	icmp_param.data.times[2] = icmp_param.data.times[1];
	if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
		return false;

	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	icmp_param.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&icmp_param, skb);
	return true;
}

static bool icmp_discard(struct sk_buff *)
{
	return true;
}

static bool icmp_checksum_ok(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return true;
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum))
		return true;
	return !csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
}

int icmp_rcv(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct icmphdr *icmph;

	// The dispatcher leaves the inbound policy to us: an error about a protected flow may
	// arrive unprotected, and passes when the SA it came through allows ICMP and the flow it
	// quotes would pass in its own direction.
	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb)) {
		struct sec_path *sp = skb->sp;
		int nh;

		if (!(sp && sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
			goto drop;
		if (!pskb_may_pull(skb, sizeof(*icmph) + sizeof(struct iphdr)))
			goto drop;
		nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(*icmph));
		if (!xfrm4_policy_check_reverse(NULL, XFRM_POLICY_IN, skb))
			goto drop;
		skb_set_network_header(skb, nh);
	}

	ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);

	if (!icmp_checksum_ok(skb))
		goto csum_error;
	if (!pskb_pull(skb, sizeof(*icmph)))
		goto error;

	icmph = icmp_hdr(skb);
	ICMPMSGIN_INC_STATS(net, icmph->type);
	if (icmph->type > NR_ICMP_TYPES)
		goto error;

	// RFC 1122 3.2.2.6 and 3.2.2.8: requests to a broadcast may be ignored; nothing but
	// requests and address-mask messages makes sense sent to one.
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
		    net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
			goto error;
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP &&
		    icmph->type != ICMP_ADDRESS && icmph->type != ICMP_ADDRESSREPLY)
			goto error;
	}

	if (icmp_pointers[icmph->type].handler(skb)) {
		consume_skb(skb);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
csum_error:
	ICMP_INC_STATS_BH(net, ICMP_MIB_CSUMERRORS);
error:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
	goto drop;
}

// An error about an ICMP packet this host sent. skb->data is at the quoted IP header, whose
// length and the 8 bytes after it icmp_socket_deliver has made linear.
void icmp_err(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	int offset = iph->ihl << 2;
	const struct icmphdr *icmph = (const struct icmphdr *)(skb->data + offset);
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);

	// Echo requests went out of ping sockets; echo replies were our own answers.
	if (icmph->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return;
	}

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
}

// ---- per-namespace state ------------------------------------------------------------------

static void icmp_sk_release(struct net *net)
{
	int i;

	for_each_possible_cpu(i) {
		struct sock *sk = *per_cpu_ptr(net->ipv4.icmp_sk, i);

		// A control socket holds no reference on its namespace: the release must not drop
		// one (inet_ctl_sock_destroy, where AF_INET has it, is this call).
		if (sk)
			sk_release_kernel(sk);
	}
	free_percpu(net->ipv4.icmp_sk);
	net->ipv4.icmp_sk = nullptr;
}

static int icmp_sk_init(struct net *net)
{
	int i, err;

	net->ipv4.icmp_sk = alloc_percpu(struct sock *);
	if (!net->ipv4.icmp_sk)
		return -ENOMEM;
	for_each_possible_cpu(i)
		*per_cpu_ptr(net->ipv4.icmp_sk, i) = nullptr;

	for_each_possible_cpu(i) {
		struct sock *sk;

		err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
		if (err < 0)
			goto fail;
		*per_cpu_ptr(net->ipv4.icmp_sk, i) = sk;

		// Room for two full-size messages in flight; replies never wait for memory.
		sk->sk_sndbuf = 2 * SKB_TRUESIZE(64 * 1024);
		// The queued messages are accounted on the write queue, not in sk_wmem_queued.
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}

	net->ipv4.sysctl_icmp_echo_ignore_all = 0;
	net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
	net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
	net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
	net->ipv4.sysctl_icmp_ratemask = 0x1818; // types 3, 4, 11 and 12
	net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;

fail:
	icmp_sk_release(net);
	return err;
}

static void icmp_sk_exit(struct net *net)
{
	icmp_sk_release(net);
}

static struct pernet_operations icmp_sk_ops = {
	.list = {},
	.init = icmp_sk_init,
	.exit = icmp_sk_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init icmp_init(void)
{
	return register_pernet_subsys(&icmp_sk_ops);
}

