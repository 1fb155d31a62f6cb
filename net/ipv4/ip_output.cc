// The IPv4 output path: header building for connection sockets (ip_queue_xmit) and replies
// (ip_build_and_send_pkt), the local-out step every locally built packet passes, the output
// handlers routes point at (ip_output, ip_mc_output) with their loop-back copies, the MTU and
// segmentation decision and the neighbour hand-off, and fragmentation (ip_fragment).
//
// A packet here owns one route reference or borrows its sender's under RCU (noref); every
// function consumes the packet it is given, on success and on failure. No lock of this file's
// own: the callers hold their socket's lock or run in softirq context.
#include <net/ip.h>
#include <norvo/igmp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inetpeer.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/ip_ident.h>
#include <net/arp.h>
#include <net/icmp.h>
#include <norvo/icmp.h>
#include <net/neighbour.h>
#include <net/sock.h>
#include <net/dst.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/socket.h>
#include <norvo/uio.h>
#include <norvo/mm.h>
#include "ip_output_internal.h"
#include "route_internal.h"
#include "ip_datagram_build.h"
// The queue-less transmit entry, in line in the neighbour hand-off.
#include "../core/dev_xmit_inline.h"

// IP start-up: routes (with addresses and the FIB), then the peer store. IGMP's start-up
// (igmp_mc_init) follows here once multicast membership is built.
void __init ip_init(void)
{
	ip_rt_init();
	inet_initpeers();
	igmp_mc_init();
}

// ---- common rules ---------------------------------------------------------------------------

void ip_send_check(struct iphdr *iph)
{
	__ip_send_check(iph);
}
EXPORT_SYMBOL(ip_send_check);

int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
	return __ip_select_ttl(inet, dst);
}

notrace bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	return __ip_dont_fragment(sk, dst);
}

void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs)
{
	__ip_select_ident_segs(net, skb, sk, segs);
}
EXPORT_SYMBOL(ip_select_ident_segs);

// The MTU a packet is cut to: the device's for sockets that ignore path MTU, the route's for
// local packets, and for forwarded ones only when the route's MTU is locked or the namespace
// says forwarding uses path MTU (a learned path MTU is easy to forge from outside).
// dst: the packet's route. sk_owns: sk is the packet's own socket (skb->sk), present, which the
// caller has in hand (the build keeps the null tests that a dereference would answer); such a
// packet is a connection's segment, built on this host and never forwarded, and its route's
// output, tested by the caller since the last hook, is ip_output: the route is IPv4's own.
template <bool sk_owns = false>
static __always_inline unsigned int __ip_skb_dst_mtu(const struct sk_buff *skb,
						     const struct dst_entry *dst,
						     const struct net_device *dev,
						     const struct sock *sk = nullptr)
{
	if (sk_owns) {
		// A route whose MTU is its device's, nearly every connection's, gives the device's
		// under every mode: the socket's is not asked for it.
		if (likely(ipv4_own_dst_mtu_is_device(dst)) ||
		    inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
			return min_t(unsigned int, dev->mtu, IP_MAX_MTU);
		return dst_mtu(dst);
	}
	sk = skb->sk;
	if (sk && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
		return min_t(unsigned int, dev->mtu, IP_MAX_MTU);
	// A local packet, the common case, asks first: it needs neither the namespace nor the
	// route's locks.
	if (!(IPCB(skb)->flags & IPSKB_FORWARDED) ||
	    dev_net(dev)->ipv4.sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU))
		return ipv4_dst_mtu(dst, dev);
	return min_t(unsigned int, dev->mtu, IP_MAX_MTU);
}

static __always_inline unsigned int __ip_skb_dst_mtu(const struct sk_buff *skb,
						     const struct dst_entry *dst)
{
	return __ip_skb_dst_mtu(skb, dst, dst->dev);
}

unsigned int ip_skb_dst_mtu(const struct sk_buff *skb)
{
	return __ip_skb_dst_mtu(skb, skb_dst(skb));
}

// ---- local out ------------------------------------------------------------------------------

int __ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
	return ip_local_out_hook(sk, skb);
}
EXPORT_SYMBOL(__ip_local_out_sk);

int __ip_local_out(struct sk_buff *skb)
{
	return __ip_local_out_sk(skb->sk, skb);
}
EXPORT_SYMBOL(__ip_local_out);

int ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
	return ip_local_out_inline(sk, skb);
}
EXPORT_SYMBOL_GPL(ip_local_out_sk);

// ---- neighbour hand-off ---------------------------------------------------------------------

// The first packet to a next hop makes its entry. Out of line, so that the next hop of every
// other packet stays a register.
static noinline struct neighbour *ip_neigh_create(struct net_device *dev, __be32 nexthop)
{
	return __neigh_create(&arp_tbl, &nexthop, dev, false);
}

// bh_held: the caller has bottom halves off and keeps them off until this returns. dst: the
// packet's route, which the caller has read already.
template <bool bh_held>
static __always_inline int __ip_finish_output2(struct sock *, struct sk_buff *skb,
					       struct dst_entry *dst, struct net_device *dev)
{
	struct rtable *rt = (struct rtable *)dst;
	unsigned int hh_len = ll_reserved_space(dev);

	// A unicast or local route, nearly every packet's, is told by one compare: both types lie
	// below the broadcast and multicast ones.
	static_assert(RTN_UNICAST < RTN_BROADCAST && RTN_LOCAL < RTN_BROADCAST &&
		      RTN_BROADCAST < RTN_MULTICAST);
	unsigned int type = rt->rt_type;

	if (unlikely(type >= RTN_BROADCAST)) {
		if (type == RTN_MULTICAST) {
			IP_INC_STATS(dev_net(dev), IPSTATS_MIB_OUTMCASTPKTS);
			IP_ADD_STATS(dev_net(dev), IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
		} else if (type == RTN_BROADCAST) {
			IP_INC_STATS(dev_net(dev), IPSTATS_MIB_OUTBCASTPKTS);
			IP_ADD_STATS(dev_net(dev), IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
		}
	}

	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);

		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		consume_skb(skb);
		skb = skb2;
	}

	if (!bh_held)
		rcu_read_lock_bh();
	__be32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
	struct neighbour *neigh = __ipv4_neigh_lookup_noref(dev, (__force u32)nexthop);
	// Only an entry made here can be an error; a found one goes on untested.
	if (unlikely(!neigh)) {
		neigh = ip_neigh_create(dev, nexthop);
		if (IS_ERR(neigh))
			goto no_neigh;
	}
	{
		if (unlikely(dst->pending_confirm)) {
			dst->pending_confirm = 0;
			neigh_confirm(neigh);
		}
		int res;
		// The room for the device's header was made sure of above.
		unsigned int hh_copied = neigh_hh_copy_usable(neigh, skb);

		// Bottom halves are off here: the device entry need not turn them off again.
		if (likely(hh_copied)) {
			__skb_push(skb, hh_copied);
			res = dev_queue_xmit_bh_held(skb);
		} else {
			res = neigh->output(neigh, skb);
		}
		if (!bh_held)
			rcu_read_unlock_bh();
		return res;
	}
no_neigh:
	if (!bh_held)
		rcu_read_unlock_bh();

	if (net_ratelimit())
		pr_debug("%s: No header cache and no neighbour!\n", __func__);
	kfree_skb(skb);
	return -EINVAL;
}

static int ip_finish_output2(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	return __ip_finish_output2<false>(sk, skb, dst, dst->dev);
}

// A GSO packet that was forwarded onto a smaller MTU: segment in software, then fragment each
// segment. Locally built GSO packets were cut to the MTU by their sender already.
static int ip_finish_output_gso(struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	if (!(IPCB(skb)->flags & IPSKB_FORWARDED) ||
	    ip_network_header_len(skb) + skb_gso_transport_seglen(skb) <= mtu)
		return ip_finish_output2(sk, skb);

	netdev_features_t features = netif_skb_features(skb) & ~NETIF_F_GSO_MASK;
	struct sk_buff *segs = __skb_gso_segment(skb, features, true);

	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);

	int ret = 0;
	while (segs) {
		struct sk_buff *nskb = segs->next;

		segs->next = NULL;
		int err = ip_fragment(sk, segs, ip_finish_output2);
		if (err && ret == 0)
			ret = err;
		segs = nskb;
	}
	return ret;
}

int ip_finish_output(struct sock *sk, struct sk_buff *skb)
{
	// An IPsec transform chosen after address translation: the packet goes round again.
	if (skb_dst(skb)->xfrm) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output_sk(sk, skb);
	}
	unsigned int mtu = __ip_skb_dst_mtu(skb, skb_dst(skb));

	if (skb_shinfo(skb)->gso_size)
		return ip_finish_output_gso(sk, skb, mtu);
	if (skb->len > mtu)
		return ip_fragment(sk, skb, ip_finish_output2);
	return ip_finish_output2(sk, skb);
}
EXPORT_SYMBOL(ip_finish_output);

// Whether ip_finish_output would hand the packet straight to the neighbour: a GSO packet of
// this host's own or one that fits the MTU. Inline: every sent packet asks. dst is a route
// whose output is ip_output, and no post-routing hook has run since that was found: an entry
// with a transform has the transform's output, so there is none to go round for (a hook that
// translates an address may swap in such an entry, and ip_finish_output tests for it).
// dev: the route's device. sk_owns and sk as for __ip_skb_dst_mtu; len: the packet's length.
template <bool sk_owns>
static __always_inline bool ip_finish_output_direct(const struct sk_buff *skb, unsigned int len,
						    const struct dst_entry *dst,
						    const struct net_device *dev,
						    const struct sock *sk)
{
	// A connection's segment goes straight on when it fits and when it is a GSO packet: the
	// MTU's rule first, so that a segment that fits (nearly every one) is not asked its
	// offload size here as well as by the transmit's test of a plain packet.
	if (sk_owns)
		return len <= __ip_skb_dst_mtu<true>(skb, dst, dev, sk) ||
		       skb_shinfo(skb)->gso_size;
	if (skb_shinfo(skb)->gso_size)
		return !(IPCB(skb)->flags & IPSKB_FORWARDED);
	return len <= __ip_skb_dst_mtu<false>(skb, dst, dev, sk);
}

// ---- output handlers ------------------------------------------------------------------------

// Both counters in one update of the CPU's block, len being the packet's length; bottom halves
// must be off.
static __always_inline void __ip_count_out(struct net *net, unsigned int len)
{
	struct ipstats_mib *m = this_cpu_ptr(net->mib.ip_statistics);

	write_seqcount_begin(&m->syncp);
	m->mibs[IPSTATS_MIB_OUTPKTS]++;
	u64_add32(&m->mibs[IPSTATS_MIB_OUTOCTETS], len);
	write_seqcount_end(&m->syncp);
}

static __always_inline void ip_count_out(struct net *net, const struct sk_buff *skb)
{
	local_bh_disable();
	__ip_count_out(net, skb->len);
	local_bh_enable();
}

// The post-routing filter point (skipped for a rerouted packet).
static int ip_post_routing(struct sock *sk, struct sk_buff *skb,
			   int (*okfn)(struct sock *, struct sk_buff *))
{
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, sk, skb, nullptr, skb->dev, okfn);
}

static void ip_loop_back_copy(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

	if (newskb)
		ip_post_routing(sk, newskb, dev_loopback_xmit);
}

// In line in the connection sockets' transmit, which every segment takes, as well as in the
// routes' handler. sk_owns: sk is the packet's own socket (a connection's segment), so that
// the MTU rule need not read the buffer's owner back and test it for none.
template <bool sk_owns = false>
static __always_inline int __ip_output(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	int ret;

	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	// The patched jump first: with no hook at the point the packet's flags are not read.
	if (nf_hooks_active(NFPROTO_IPV4, NF_INET_POST_ROUTING) &&
	    !(IPCB(skb)->flags & IPSKB_REROUTED)) {
		ip_count_out(dev_net(dev), skb);
		// The point's hooks, known to be there: no second test of the point.
		ret = nf_hook_slow_point(NFPROTO_IPV4, NF_INET_POST_ROUTING, INT_MIN, sk, skb, nullptr,
					 dev, ip_finish_output);
		if (ret == 1)
			ret = ip_finish_output(sk, skb);
		return ret;
	}
	local_bh_disable();
	// The length is read once for the count and the MTU's rule: the counters' update ends in
	// a barrier, past which it was read again.
	unsigned int len = skb->len;

	__ip_count_out(dev_net(dev), len);
	if (likely(ip_finish_output_direct<sk_owns>(skb, len, dst, dev, sk))) {
		// Nothing between the count and the neighbour hand-off: one bottom-half section
		// covers both, where each would otherwise take its own.
		ret = __ip_finish_output2<true>(sk, skb, dst, dev);
		local_bh_enable();
		return ret;
	}
	// Fragmenting, segmenting and transforms run with bottom halves on, as always.
	local_bh_enable();
	return ip_finish_output(sk, skb);
}

int ip_output(struct sock *sk, struct sk_buff *skb)
{
	return __ip_output(sk, skb);
}
EXPORT_SYMBOL(ip_output);

int ip_mc_output(struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;

	ip_count_out(dev_net(dev), skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);

	if (rt->rt_flags & RTCF_MULTICAST) {
		// Local listeners hear what the host sends to its groups, unless the socket said
		// otherwise; a forwarded packet is looped only when the route is local as well.
		if (sk_mc_loop(sk) &&
		    ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
			ip_loop_back_copy(sk, skb);
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST)
		ip_loop_back_copy(sk, skb);

	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(sk, skb);
	return ip_post_routing(sk, skb, ip_finish_output);
}
EXPORT_SYMBOL(ip_mc_output);

// ---- connection sockets ---------------------------------------------------------------------

// The general check of a connection's cached route, for one not in the form ip_queue_xmit asks
// first; null: none, or the check dropped it. Out of line, so that the usual route's test keeps
// none of the words it compares for this one.
static noinline struct rtable *ip_queue_xmit_dst_check(struct sock *sk)
{
	struct rtable *rt = (struct rtable *)__sk_dst_get(sk);

	if (!rt || (rt->dst.obsolete && !ipv4_dst_ops_check(&rt->dst, 0)))
		rt = (struct rtable *)__sk_dst_check(sk, 0);
	return rt;
}

// skb: a segment of sk's own (skb->sk is sk), as every connection's transmit hands over, built
// on this host with its control block cleared: no packet here is forwarded.
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	struct inet_sock *inet = inet_sk(sk);
	// The namespace is read where it is wanted (a route to find, a packet without DF, no
	// route), from the socket that stays in a register, not kept in the frame for them.
	struct flowi4 *fl4 = &fl->u.ip4;

	rcu_read_lock();
	// The options are read once the route is known, so that their pointer is not kept across
	// its check, and read again where the header takes them: they change only while the
	// socket is owned, and the caller owns it or holds its lock.
	struct ip_options_rcu *inet_opt;
	struct rtable *rt = skb_rtable(skb);
	if (rt)
		goto packet_routed;

	// The cached route that passes its check, tested here; the call drops one that fails. A
	// connection's route is IPv4's own, checked on every use: that form is asked first, in
	// the order of its test, so that the usual route goes straight on.
	rt = (struct rtable *)__sk_dst_get(sk);
	if (unlikely(!rt || rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK ||
		     rt->dst.ops != &ipv4_dst_ops || !ipv4_dst_usable(&rt->dst)))
		rt = ip_queue_xmit_dst_check(sk);
	if (!rt) {
		__be32 daddr = inet->inet_daddr;

		inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt && inet_opt->opt.srr)
			daddr = inet_opt->opt.faddr;
		memset(fl4, 0, sizeof(*fl4));
		fl4->flowi4_oif = sk->sk_bound_dev_if;
		fl4->flowi4_iif = IP_LOOPBACK_IFINDEX;
		fl4->flowi4_mark = sk->sk_mark;
		fl4->flowi4_tos = (u8)((inet->tos & IP_TOS_ROUTE_MASK) |
				       (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
		fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4->flowi4_proto = sk->sk_protocol;
		fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
		fl4->daddr = daddr;
		fl4->saddr = inet->inet_saddr;
		fl4->fl4_dport = inet->inet_dport;
		fl4->fl4_sport = inet->inet_sport;
		// The security module labels the flow here once one is built.
		rt = ip_route_output_flow(sock_net(sk), fl4, sk);
		if (IS_ERR(rt)) {
			rt = NULL;
			goto no_route;
		}
		sk_setup_caps(sk, &rt->dst);
	}
	skb_dst_set_noref(skb, &rt->dst);

packet_routed:
	inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
		goto no_route;
	int res;
	{
		unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
		// The header, built in two copies: the plain one knows it has no options, so that no
		// register keeps their length across the build.
		auto build = [&](unsigned int len) __attribute__((always_inline)) {
			skb_reset_network_header(skb);
			struct iphdr *iph = ip_hdr(skb);
			iph->version = 4;
			iph->ihl = 5;
			iph->tos = inet->tos;
			// The identifier rule takes the DF bit as worked out here, where it read the
			// bit back from the header and tested the packet's mark again. A route with the
			// shared all-zero metrics, a connection's usual one, locks no MTU and sets no
			// hop limit: one look at them serves the DF bit and the TTL.
			// The two rules are written out for each kind of route, so that the metrics
			// are compared once: asked in each rule, the compare was made twice, from a
			// stack slot.
			u8 mode = inet->pmtudisc;
			// The rest of the header and the identifier for a DF bit as worked out. A
			// segment under DF, nearly every one, takes a copy of its own that knows the
			// bit, where one copy kept it in a register to test again for the identifier.
			auto rest = [&](bool df_kept, int ttl) __attribute__((always_inline)) {
				iph->frag_off = df_kept ? htons(IP_DF) : 0;
				iph->ttl = (u8)ttl;
				iph->protocol = sk->sk_protocol;
				iph->saddr = fl4->saddr;
				iph->daddr = fl4->daddr;
				if (len) {
					iph->ihl = (u8)(iph->ihl + len / 4);
					ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt, 0);
				}
				// A connection's segment always has its socket: the rule's test for
				// none is known false (the build keeps null tests that dereferences
				// would answer).
				if (!sk)
					__builtin_unreachable();
				__ip_select_ident_df<false>(sock_net(sk), iph, sk,
							    skb_shinfo(skb)->gso_segs ?: 1, df_kept);
			};

			if (likely(ip_datagram_default_metrics(&rt->dst))) {
				int ttl = __ip_select_ttl(inet, &rt->dst, true);

				if (likely((mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_WANT) &&
					   !skb->ignore_df))
					rest(true, ttl);
				else
					rest(false, ttl);
			} else {
				bool df_kept = (mode == IP_PMTUDISC_DO ||
						(mode == IP_PMTUDISC_WANT &&
						 !dst_metric_locked(&rt->dst, RTAX_MTU))) &&
					       !skb->ignore_df;

				rest(df_kept, __ip_select_ttl(inet, &rt->dst, false));
			}
			return iph;
		};

		// The plain header's room is tested in line; the call, which reports a packet without
		// room, is kept for the rest. The plain header is summed as the five words it is.
		if (likely(!optlen && skb_headroom(skb) >= sizeof(struct iphdr))) {
			__skb_push(skb, sizeof(struct iphdr));
			struct iphdr *iph = build(0);

			skb->priority = sk->sk_priority;
			skb->mark = sk->sk_mark;
			res = ip_local_out_hook_plain(sk, skb, iph);
		} else {
			// Read again, so that the plain header's path keeps no pointer to them.
			inet_opt = rcu_dereference(inet->inet_opt);
			optlen = inet_opt ? inet_opt->opt.optlen : 0;
			skb_push(skb, sizeof(struct iphdr) + optlen);
			build(optlen);
			skb->priority = sk->sk_priority;
			skb->mark = sk->sk_mark;
			res = ip_local_out_hook(sk, skb);
		}
	}
	{
		// A unicast route's output, the one a connection has, runs in line.
		if (likely(res == 1)) {
			if (likely(skb_dst(skb)->output == ip_output))
				res = __ip_output<true>(sk, skb);
			else
				res = dst_output_sk(sk, skb);
		}
		rcu_read_unlock();
		return res;
	}

no_route:
	rcu_read_unlock();
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = skb_rtable(skb);
	// The header, built in two copies: the plain one knows it has no options, so that neither
	// they nor their length are kept across the build.
	auto build = [&](struct ip_options_rcu *opt) __attribute__((always_inline)) {
		unsigned int optlen = opt ? opt->opt.optlen : 0;

		skb_reset_network_header(skb);
		struct iphdr *iph = ip_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = inet->tos;
		// The rules in line: a reply to every connection request is built here. The
		// identifier rule takes the DF bit as worked out, not read back from the header. A
		// route with the shared all-zero metrics, a reply's usual one, locks no MTU and sets
		// no hop limit: one look at them serves both rules.
		bool df;
		int ttl;

		if (likely(ip_datagram_default_metrics(&rt->dst))) {
			u8 mode = inet->pmtudisc;

			df = mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_WANT;
			ttl = __ip_select_ttl(inet, &rt->dst, true);
		} else {
			df = __ip_dont_fragment(sk, &rt->dst);
			ttl = __ip_select_ttl(inet, &rt->dst, false);
		}
		iph->frag_off = df ? htons(IP_DF) : 0;
		iph->ttl = (u8)ttl;
		iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
		iph->saddr = saddr;
		iph->protocol = sk->sk_protocol;
		// The reply has its socket (the listener's or the request's): no test for none.
		if (!sk)
			__builtin_unreachable();
		__ip_select_ident_df<false>(sock_net(sk), iph, (struct sock *)sk, 1,
					    df && !skb->ignore_df);
		if (optlen) {
			iph->ihl = (u8)(iph->ihl + optlen / 4);
			ip_options_build(skb, &opt->opt, daddr, rt, 0);
		}
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
		return iph;
	};
	int res;

	// The plain header's room tested in line, as for a connection's segments, and the header
	// summed as the five words it is.
	if (likely(!opt && skb_headroom(skb) >= sizeof(struct iphdr))) {
		__skb_push(skb, sizeof(struct iphdr));
		struct iphdr *iph = build(nullptr);

		res = ip_local_out_hook_plain(skb->sk, skb, iph);
	} else {
		skb_push(skb, sizeof(struct iphdr) + (opt ? opt->opt.optlen : 0));
		build(opt);
		res = ip_local_out_hook(skb->sk, skb);
	}
	// The unicast route's output in line, as for a connection's segments: every connection
	// request's reply takes it.
	if (likely(res == 1)) {
		if (likely(skb_dst(skb)->output == ip_output))
			res = __ip_output(skb->sk, skb);
		else
			res = dst_output_sk(skb->sk, skb);
	}
	return res;
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);

// ---- fragmentation --------------------------------------------------------------------------

void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_copy(to, from);
	to->dev = from->dev;
	to->mark = from->mark;
	// Only the flags: the options record stays the fragment's own.
	IPCB(to)->flags = IPCB(from)->flags;
	to->tc_index = from->tc_index;
	to->nfct = from->nfct;
	to->nfctinfo = from->nfctinfo;
	to->nf_bridge = from->nf_bridge;
	to->nf_trace = from->nf_trace;
	to->ipvs_property = from->ipvs_property;
	to->secmark = from->secmark;
}
EXPORT_SYMBOL(ip_copy_metadata);

// The fast path's check of a queued datagram's buffer chain; undoes its own charges when a
// buffer does not qualify. True when the chain can be sent as it is.
static bool ip_frag_list_ok(struct sk_buff *skb, unsigned int mtu, unsigned int hlen)
{
	struct sk_buff *frag;

	skb_walk_frags(skb, frag) {
		if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen ||
		    skb_shared(frag))
			goto slow_path_clean;
		if (skb->sk) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}
	return true;

slow_path_clean:
	{
		struct sk_buff *frag2;

		skb_walk_frags(skb, frag2) {
			if (frag2 == frag)
				break;
			frag2->sk = NULL;
			frag2->destructor = NULL;
			skb->truesize += frag2->truesize;
		}
	}
	return false;
}

static int ip_fragment_fast(struct sock *sk, struct sk_buff *skb, unsigned int hlen,
			    int (*output)(struct sock *, struct sk_buff *))
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	struct iphdr *iph = ip_hdr(skb);
	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	unsigned int first_len = skb_pagelen(skb);
	unsigned int offset = 0;
	int err;

	skb_frag_list_init(skb);
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = htons(first_len);
	iph->frag_off = htons(IP_MF);
	ip_send_check(iph);

	for (;;) {
		// Prepare the next buffer before this one leaves: its header is copied from ours.
		if (frag) {
			frag->ip_summed = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			__skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), iph, hlen);
			iph = ip_hdr(frag);
			iph->tot_len = htons(frag->len);
			ip_copy_metadata(frag, skb);
			if (offset == 0)
				ip_options_fragment(frag);
			offset += skb->len - hlen;
			iph->frag_off = htons((u16)(offset >> 3));
			if (frag->next)
				iph->frag_off |= htons(IP_MF);
			ip_send_check(iph);
		}

		err = output(sk, skb);
		if (!err)
			IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = NULL;
	}

	if (err == 0) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
		return 0;
	}
	kfree_skb_list(frag);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}

int ip_fragment(struct sock *sk, struct sk_buff *skb, int (*output)(struct sock *, struct sk_buff *))
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct iphdr *iph = ip_hdr(skb);
	unsigned int mtu = ip_skb_dst_mtu(skb);
	int err = 0;

	if (unlikely(((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) ||
		     (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu))) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	unsigned int hlen = iph->ihl * 4u;
	if (mtu <= hlen + 7) {
		// No room for even one 8-byte block of data: the route's MTU cannot carry this
		// header. Refuse instead of looping without progress.
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	mtu -= hlen;
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

	if (skb_has_frag_list(skb)) {
		unsigned int first_len = skb_pagelen(skb);

		if (first_len - hlen <= mtu && !((first_len - hlen) & 7) &&
		    !(iph->frag_off & htons(IP_MF | IP_OFFSET)) && !skb_cloned(skb) &&
		    ip_frag_list_ok(skb, mtu, hlen))
			return ip_fragment_fast(sk, skb, hlen, output);
	}

	// The copying path.
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}
	{
		unsigned int left = skb->len - hlen;
		unsigned int ptr = hlen;
		unsigned int ll_rs = ll_reserved_space(rt->dst.dev);
		unsigned int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool not_last = iph->frag_off & htons(IP_MF);

		while (left > 0) {
			unsigned int len = left;

			if (len > mtu)
				len = mtu;
			if (len < left)
				len &= ~7u;

			struct sk_buff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
			if (!skb2) {
				err = -ENOMEM;
				goto fail;
			}
			ip_copy_metadata(skb2, skb);
			skb_reserve(skb2, (int)ll_rs);
			skb_put(skb2, len + hlen);
			skb_reset_network_header(skb2);
			skb2->transport_header = (u16)(skb2->network_header + hlen);
			if (skb->sk)
				skb_set_owner_w(skb2, skb->sk);

			memcpy(skb_network_header(skb2), skb_network_header(skb), hlen);
			if (skb_copy_bits(skb, (int)ptr, skb_transport_header(skb2), (int)len))
				BUG();
			left -= len;

			struct iphdr *iph2 = ip_hdr(skb2);
			iph2->frag_off = htons((u16)(offset >> 3));
			// The first piece carries every option; reducing the packet's own record
			// once makes every later piece copy only the options marked for copying.
			if (offset == 0)
				ip_options_fragment(skb);
			if (left > 0 || not_last)
				iph2->frag_off |= htons(IP_MF);
			ptr += len;
			offset += len;
			iph2->tot_len = htons(len + hlen);
			ip_send_check(iph2);

			err = output(sk, skb2);
			if (err)
				goto fail;
			IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
		}
	}
	consume_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
	return 0;

fail:
	kfree_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}
EXPORT_SYMBOL(ip_fragment);

// ---- datagram building ----------------------------------------------------------------------
//
// A datagram is queued as a list of buffers cut at fragment boundaries: each buffer but the
// last carries maxfraglen bytes (an 8-byte multiple of data after the header space), so that
// fragmentation only has to write headers. The cork holds the route and settings of the
// datagram being built; it is empty while the queue is.

static void ip_cork_release(struct inet_cork *cork)
{
	cork->flags &= ~(IPCORK_OPT | IPCORK_UFO);
	kfree(cork->opt);
	cork->opt = NULL;
	dst_release(cork->dst);
	cork->dst = NULL;
}

static int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc,
			 struct rtable **rtp)
{
	struct rtable *rt = *rtp;

	// Checked before the option copy is made, so that a refused call leaves nothing behind.
	if (unlikely(!rt))
		return -EFAULT;

	struct ip_options_rcu *opt = ipc->opt;
	if (opt) {
		if (!cork->opt) {
			cork->opt = (struct ip_options *)kmalloc(sizeof(struct ip_options) + 40,
								 sk->sk_allocation);
			if (unlikely(!cork->opt))
				return -ENOBUFS;
		}
		memcpy(cork->opt, &opt->opt, sizeof(struct ip_options) + opt->opt.optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}
	*rtp = NULL;
	cork->fragsize = ip_sk_use_pmtu(sk) ? dst_mtu(&rt->dst) : rt->dst.dev->mtu;
	cork->dst = &rt->dst;
	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->priority = ipc->priority;
	cork->tx_flags = ipc->tx_flags;
	cork->flags &= ~IPCORK_UFO;
	return 0;
}

static bool ip_skb_can_coalesce(const struct sk_buff *skb, int i, const struct page *page,
				unsigned int off)
{
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		return page == skb_frag_page(frag) && off == frag->page_offset + skb_frag_size(frag);
	}
	return false;
}

// The whole datagram in one buffer whose payload the device cuts (UDP fragmentation offload).
static int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue,
			      int getfrag(void *from, char *to, int offset, int len, int odd,
					  struct sk_buff *skb),
			      void *from, int length, int hh_len, int fragheaderlen,
			      int transhdrlen, int maxfraglen, unsigned int flags)
{
	struct sk_buff *skb = skb_peek_tail(queue);
	int err;

	if (!skb) {
		skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20,
					  flags & MSG_DONTWAIT, &err);
		if (!skb)
			return err;
		skb_reserve(skb, hh_len);
		skb_put(skb, fragheaderlen + transhdrlen);
		skb_reset_network_header(skb);
		skb->transport_header = (u16)(skb->network_header + fragheaderlen);
		skb->csum = 0;
		__skb_queue_tail(queue, skb);
	}
	if (!skb_shinfo(skb)->gso_size) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = (unsigned short)(maxfraglen - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// The offload choice for the datagram being built. Made at its first append and kept in the
// cork: switching a half-built datagram between the two layouts would mark one buffer of a
// cut list as the whole datagram (or cut an offloaded one), corrupting what is sent.
static bool ip_cork_ufo(struct sock *sk, struct inet_cork *cork, struct sk_buff_head *queue,
			int length, unsigned int mtu)
{
	struct rtable *rt = (struct rtable *)cork->dst;

	if (skb_queue_empty(queue)) {
		bool ufo = length > (int)mtu && sk->sk_protocol == IPPROTO_UDP &&
			   (rt->dst.dev->features & NETIF_F_UFO) && !rt->dst.header_len &&
			   sk->sk_type == SOCK_DGRAM;

		if (ufo)
			cork->flags |= IPCORK_UFO;
		else
			cork->flags &= ~IPCORK_UFO;
	}
	return cork->flags & IPCORK_UFO;
}

static int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			    struct inet_cork *cork, struct page_frag *pfrag,
			    int getfrag(void *from, char *to, int offset, int len, int odd,
					struct sk_buff *skb),
			    void *from, int length, int transhdrlen, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = (struct rtable *)cork->dst;
	struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : NULL;
	struct sk_buff *skb = skb_peek_tail(queue);
	int exthdrlen = skb ? 0 : rt->dst.header_len;
	int mtu = (int)cork->fragsize;
	u32 tskey = ip_datagram_tskey(sk, cork);
	int offset = 0;
	int err;

	int hh_len = (int)ll_reserved_space(rt->dst.dev);
	int optlen = opt ? opt->optlen : 0;
	int fragheaderlen = (int)sizeof(struct iphdr) + optlen;
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? (int)IP_MAX_MTU : mtu;

	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - optlen));
		return -EMSGSIZE;
	}

	int csummode = CHECKSUM_NONE;
	// A buffer whose transport checksum the device completes: only a datagram that fits one
	// packet, on a device that can checksum IPv4, without an extension header in front.
	if (transhdrlen && length + fragheaderlen <= mtu &&
	    (rt->dst.dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;

	cork->length += length;

	if (ip_cork_ufo(sk, cork, queue, length, (unsigned int)mtu)) {
		err = ip_ufo_append_data(sk, queue, getfrag, from, length, hh_len, fragheaderlen,
					 transhdrlen, maxfraglen, flags);
		if (err)
			goto error;
		return 0;
	}

	// An empty queue always gets a first buffer, even for a datagram without data.
	for (bool first = !skb; length > 0 || first; first = false) {
		int copy = 0;

		if (!first) {
			copy = mtu - (int)skb->len;
			if (copy < length)
				copy = maxfraglen - (int)skb->len;
		}
		if (first || copy <= 0) {
			struct sk_buff *skb_prev = skb;
			int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
			int datalen = length + fraggap;

			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			int alloclen;

			if ((flags & MSG_MORE) && !(rt->dst.dev->features & NETIF_F_SG))
				alloclen = mtu;
			else
				alloclen = fraglen;
			alloclen += exthdrlen;
			// The route's trailer goes after the last of the data.
			if (datalen == length + fraggap)
				alloclen += rt->dst.trailer_len;

			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, alloclen + hh_len + 15,
							  flags & MSG_DONTWAIT, &err);
			} else {
				skb = NULL;
				if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
					skb = sock_wmalloc(sk, alloclen + hh_len + 15, 1,
							   sk->sk_allocation);
				if (unlikely(!skb))
					err = -ENOBUFS;
			}
			if (!skb)
				goto error;

			char *data = ip_datagram_buffer_start(skb, cork, csummode, hh_len, tskey,
							      fraglen, exthdrlen, fragheaderlen);
			tskey = 0;

			if (fraggap > 0) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
								   (u8 *)data + transhdrlen, fraggap,
								   0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				pskb_trim(skb_prev, maxfraglen);
			} else {
				fraggap = 0;
			}

			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;

			__skb_queue_tail(queue, skb);
			continue;
		}

		if (copy > length)
			copy = length;

		if (!(rt->dst.dev->features & NETIF_F_SG)) {
			unsigned int off = skb->len;

			if (getfrag(from, (char *)skb_put(skb, copy), offset, copy, (int)off, skb) < 0) {
				__skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			int i = skb_shinfo(skb)->nr_frags;

			err = -ENOMEM;
			if (!skb_page_frag_refill(32U, pfrag, sk->sk_allocation))
				goto error;
			if (!ip_skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
				err = -EMSGSIZE;
				if (i == (int)MAX_SKB_FRAGS)
					goto error;
				__skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, 0);
				skb_shinfo(skb)->nr_frags = (unsigned char)++i;
				get_page(pfrag->page);
			}
			copy = min_t(int, copy, (int)(pfrag->size - pfrag->offset));
			if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset,
				    copy, (int)skb->len, skb) < 0) {
				err = -EFAULT;
				goto error;
			}
			pfrag->offset += copy;
			skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
			skb->len += copy;
			skb->data_len += copy;
			skb->truesize += copy;
			atomic_add(copy, &sk->sk_wmem_alloc);
		}
		offset += copy;
		length -= copy;
	}
	return 0;

error:
	cork->length -= length;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4,
		   int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		   void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
		   struct rtable **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	int err;

	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
		if (err)
			return err;
	} else {
		transhdrlen = 0;
	}
	// Callers hold the socket lock, which makes the socket's page fragment theirs.
	return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag,
				getfrag, from, length, transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size,
		   int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_cork *cork = &inet->cork.base;
	int err;

	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;

	struct rtable *rt = (struct rtable *)cork->dst;
	struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : NULL;

	if (!(rt->dst.dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;

	int hh_len = (int)ll_reserved_space(rt->dst.dev);
	int mtu = (int)cork->fragsize;
	int optlen = opt ? opt->optlen : 0;
	int fragheaderlen = (int)sizeof(struct iphdr) + optlen;
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? (int)IP_MAX_MTU : mtu;

	if (size > (size_t)IP_MAX_MTU ||
	    cork->length + (int)size > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - optlen));
		return -EMSGSIZE;
	}

	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	if (!skb)
		return -EINVAL;

	if ((int)size + (int)skb->len > mtu && sk->sk_protocol == IPPROTO_UDP &&
	    (rt->dst.dev->features & NETIF_F_UFO)) {
		if (skb->ip_summed != CHECKSUM_PARTIAL)
			return -EOPNOTSUPP;
		skb_shinfo(skb)->gso_size = (unsigned short)(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
		// The datagram is now an offloaded one; later appends must continue it so.
		cork->flags |= IPCORK_UFO;
	}
	cork->length += (int)size;

	while (size > 0) {
		int len;

		if (skb_shinfo(skb)->gso_size) {
			len = (int)size;
		} else {
			len = mtu - (int)skb->len;
			if (len < (int)size)
				len = maxfraglen - (int)skb->len;
		}
		if (len <= 0) {
			struct sk_buff *skb_prev = skb;
			int fraggap = (int)skb_prev->len - maxfraglen;
			int alloclen = fragheaderlen + hh_len + fraggap + 15;

			skb = sock_wmalloc(sk, alloclen, 1, sk->sk_allocation);
			if (unlikely(!skb)) {
				err = -ENOBUFS;
				goto error;
			}
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			skb_put(skb, fragheaderlen + fraggap);
			skb_reset_network_header(skb);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
								   skb_transport_header(skb),
								   fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				pskb_trim(skb_prev, maxfraglen);
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}

		if (len > (int)size)
			len = (int)size;
		int i = skb_shinfo(skb)->nr_frags;
		if (ip_skb_can_coalesce(skb, i, page, (unsigned int)offset)) {
			skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], len);
		} else if (i < (int)MAX_SKB_FRAGS) {
			get_page(page);
			skb_fill_page_desc(skb, i, page, offset, len);
		} else {
			err = -EMSGSIZE;
			goto error;
		}
		if (skb->ip_summed == CHECKSUM_NONE) {
			u8 *vaddr = (u8 *)kmap_atomic(page);
			__wsum csum = csum_partial(vaddr + offset, len, 0);

			kunmap_atomic(vaddr);
			skb->csum = csum_block_add(skb->csum, csum, (int)skb->len);
		}
		skb->len += len;
		skb->data_len += len;
		skb->truesize += len;
		atomic_add(len, &sk->sk_wmem_alloc);
		offset += len;
		size -= len;
	}
	return 0;

error:
	cork->length -= (int)size;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_page);

// Joins the queued buffers into one packet (the rest chained as its fragment list), writes its
// header and takes the route over from the cork.
static struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4,
				     struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct rtable *rt = (struct rtable *)cork->dst;
	struct sk_buff *skb = __skb_dequeue(queue);

	if (!skb)
		goto out;
	{
		struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
		struct sk_buff *tmp_skb;

		if (skb->data < skb_network_header(skb))
			__skb_pull(skb, (unsigned int)skb_network_offset(skb));
		while ((tmp_skb = __skb_dequeue(queue)) != NULL) {
			__skb_pull(tmp_skb, ip_network_header_len(skb));
			*tail_skb = tmp_skb;
			tail_skb = &tmp_skb->next;
			skb->len += tmp_skb->len;
			skb->data_len += tmp_skb->len;
			skb->truesize += tmp_skb->truesize;
			// The head now carries the whole datagram's charge to the socket.
			tmp_skb->destructor = NULL;
			tmp_skb->sk = NULL;
		}
	}

	ip_datagram_header(sk, fl4, skb, rt, ip_datagram_df(sk, skb->len, rt, 0), cork->ttl,
			   cork->tos);
	if (cork->flags & IPCORK_OPT) {
		struct iphdr *iph = ip_hdr(skb);

		iph->ihl = (u8)(iph->ihl + cork->opt->optlen / 4);
		ip_options_build(skb, cork->opt, cork->addr, rt, 0);
	}
	// The cork's reference moves to the packet.
	cork->dst = NULL;
	ip_datagram_hand_over(sk, skb, rt, cork->tos, cork->priority);

out:
	ip_cork_release(cork);
	return skb;
}

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	return __ip_send_skb(net, skb->sk, skb);
}
EXPORT_SYMBOL_GPL(ip_send_skb);

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);

	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

static void __ip_flush_pending_frames(struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue_tail(queue)) != NULL)
		kfree_skb(skb);
	ip_cork_release(cork);
}

void ip_flush_pending_frames(struct sock *sk)
{
	__ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

// The blocking allocator's way, out of line with its error slot.
noinline struct sk_buff *ip_datagram_alloc_wait(struct sock *sk, unsigned int size,
						       unsigned int flags)
{
	int err;
	struct sk_buff *skb = sock_alloc_send_skb(sk, size, flags & MSG_DONTWAIT, &err);

	return skb ? skb : (struct sk_buff *)ERR_PTR(err);
}

// The general build through a cork and a queue of the call's own. Out of line: the datagrams
// the short path builds need neither in their frame.
static noinline struct sk_buff *
ip_make_skb_corked(struct sock *sk, struct flowi4 *fl4,
		   int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		   void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
		   struct rtable **rtp, unsigned int flags)
{
	struct inet_cork cork;
	struct sk_buff_head queue;
	int err;

	__skb_queue_head_init(&queue);
	// ip_setup_cork sets every other field; clearing the whole cork cost each send a loop.
	cork.flags = 0;
	cork.addr = 0;
	cork.opt = NULL;
	err = ip_setup_cork(sk, &cork, ipc, rtp);
	if (err)
		return (struct sk_buff *)ERR_PTR(err);

	// A page fragment of the call's own: this path runs without the socket lock, so the
	// socket's fragment is not ours to fill.
	struct page_frag pfrag = {};

	err = __ip_append_data(sk, fl4, &queue, &cork, &pfrag, getfrag, from, length, transhdrlen,
			       flags);
	if (pfrag.page)
		put_page(pfrag.page);
	if (err) {
		__ip_flush_pending_frames(&queue, &cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip_make_skb(sk, fl4, &queue, &cork);
}

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4,
			    int getfrag(void *from, char *to, int offset, int len, int odd,
					struct sk_buff *skb),
			    void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
			    struct rtable **rtp, unsigned int flags)
{
	if (flags & MSG_PROBE)
		return NULL;
	if (unlikely(!*rtp))
		return (struct sk_buff *)ERR_PTR(-EFAULT);

	struct sk_buff *skb = ip_make_skb_one(sk, fl4, getfrag, from, length, transhdrlen, ipc, rtp,
					      flags);
	if (skb)
		return skb;
	skb = ip_make_skb_corked(sk, fl4, getfrag, from, length, transhdrlen, ipc, rtp, flags);
	// Not a tail call: one would reuse the caller's argument area, and the short path would
	// first have to copy its stack arguments out of the way.
	barrier();
	return skb;
}
EXPORT_SYMBOL(ip_make_skb);

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	(void)offset; // the message's iterator knows where the caller's data continues
	return __ip_generic_getfrag(from, to, len, odd, skb);
}
EXPORT_SYMBOL(ip_generic_getfrag);

int ip_reply_glue_bits(void *dptr, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	__wsum csum = csum_partial_copy_nocheck((const char *)dptr + offset, to, fraglen, 0);

	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}
EXPORT_SYMBOL(ip_reply_glue_bits);

void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt,
			   __be32 daddr, __be32 saddr, const struct ip_reply_arg *arg, unsigned int len)
{
	struct ip_options_data replyopts;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct rtable *rt;
	struct net *net = sock_net(sk);
	struct sk_buff *nskb;
	int err;

	memset(&replyopts, 0, sizeof(replyopts));
	if (__ip_options_echo(net, &replyopts.opt.opt, skb, sopt))
		return;

	ipc.addr = daddr;
	ipc.oif = 0;
	ipc.opt = NULL;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;
	if (replyopts.opt.opt.optlen) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.opt.srr)
			daddr = replyopts.opt.opt.faddr;
	}

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = arg->bound_dev_if;
	fl4.flowi4_iif = IP_LOOPBACK_IFINDEX;
	fl4.flowi4_mark = net->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
	fl4.flowi4_tos = (u8)(arg->tos & IP_TOS_ROUTE_MASK);
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_proto = ip_hdr(skb)->protocol;
	fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	// The received transport header starts with its source and destination ports.
	{
		const __be16 *ports = (const __be16 *)skb_transport_header(skb);

		fl4.fl4_dport = ports[0];
		fl4.fl4_sport = ports[1];
	}
	// The security module labels the flow here once one is built.
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return;

	inet_sk(sk)->tos = arg->tos;
	sk->sk_priority = skb->priority;
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->sk_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov->iov_base, (int)len, 0, &ipc,
			     &rt, MSG_DONTWAIT);
	if (unlikely(err)) {
		ip_flush_pending_frames(sk);
		goto out;
	}

	nskb = skb_peek(&sk->sk_write_queue);
	if (nskb) {
		if (arg->csumoffset >= 0)
			*((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) =
				csum_fold(csum_add(nskb->csum, arg->csum));
		nskb->ip_summed = CHECKSUM_NONE;
		nskb->queue_mapping = skb->queue_mapping;
		ip_push_pending_frames(sk, &fl4);
	}
out:
	ip_rt_put(rt);
}
EXPORT_SYMBOL_GPL(ip_send_unicast_reply);
