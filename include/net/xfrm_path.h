// IPsec as the packet paths see it: the cheap tests that IPv4, IPv6 and the transports put in
// front of the engine (inbound policy check, forwarding lookup, flow decoding), and what the
// engine's own packet-path files share beyond <net/xfrm.h>.
#pragma once
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/slab.h>

// Routing-cache entry flags of bundles (beside DST_HOST, DST_NOXFRM, DST_NOPOLICY, DST_NOHASH
// and DST_NOCACHE).
enum : unsigned short {
	DST_XFRM_TUNNEL = 0x0080, // the first SA of the bundle is in tunnel mode
	DST_XFRM_QUEUE = 0x0100, // a queueing bundle: packets wait for the SAs
};

// The hold queue of a policy whose SAs are still negotiated, in jiffies at 250 Hz: the first
// retry after a tenth of a second, doubling until a minute, at most this many packets.
#define XFRM_QUEUE_TMO_MIN ((unsigned long)(HZ / 10))
#define XFRM_QUEUE_TMO_MAX ((unsigned long)(60 * HZ))
#define XFRM_MAX_QUEUE_LEN 100

// The flow cache's directions are the policy directions.
static inline u8 policy_to_flow_dir(int dir)
{
	return (u8)dir;
}

static inline int flow_to_policy_dir(u8 dir)
{
	return dir;
}

// Selector ports of a flow: the ports, or for ICMP the type and code, for the Mobility Header
// its type, for GRE the two halves of the key.
static inline __be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
	__be16 port;

	switch (fl->flowi_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		port = uli->ports.sport;
		break;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		port = htons(uli->icmpt.type);
		break;
	case 135: // Mobility Header
		port = htons(uli->mht.type);
		break;
	case IPPROTO_GRE:
		port = htons((u16)(ntohl(uli->gre_key) >> 16));
		break;
	default:
		port = 0;
	}
	return port;
}

static inline __be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
	__be16 port;

	switch (fl->flowi_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		port = uli->ports.dport;
		break;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		port = htons(uli->icmpt.code);
		break;
	case IPPROTO_GRE:
		port = htons((u16)(ntohl(uli->gre_key) & 0xffff));
		break;
	default:
		port = 0;
	}
	return port;
}

static inline xfrm_address_t *xfrm_flowi_daddr(const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return (xfrm_address_t *)&fl->u.ip4.daddr;
	case AF_INET6:
		return (xfrm_address_t *)&fl->u.ip6.daddr;
	}
	return NULL;
}

static inline xfrm_address_t *xfrm_flowi_saddr(const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return (xfrm_address_t *)&fl->u.ip4.saddr;
	case AF_INET6:
		return (xfrm_address_t *)&fl->u.ip6.saddr;
	}
	return NULL;
}

// Non-zero when the template names a tunnel source that is not the SA's outer source.
static inline int xfrm_state_addr_cmp(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x,
				      unsigned short family)
{
	switch (family) {
	case AF_INET:
		return tmpl->saddr.a4 && tmpl->saddr.a4 != x->props.saddr.a4;
	case AF_INET6:
		return !xfrm_addr_any(&tmpl->saddr, AF_INET6) &&
		       !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, AF_INET6);
	}
	return 1;
}

extern "C" {
// The family's policy operations, with the RCU read lock held when found.
struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family);
void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *afinfo);
// What every family's bundle destroy drops: policies, route, SA, owned copies.
void xfrm_dst_destroy(struct xfrm_dst *xdst);
void xfrm_init_pmtu(struct dst_entry *dst);
int xfrm_bundle_ok(struct xfrm_dst *first);
void xfrm4_state_init(void);
// Start-up pieces that live beside the bundle code, which owns the bundle cache, the device
// notifier and the per-namespace copies of the bundle operations.
void xfrm_dst_cache_init(void);
void xfrm_dev_notifier_init(void);
void xfrm_init_dst_ops(struct net *net);
int xfrm6_state_init(void);
void xfrm6_state_fini(void);
int xfrm6_policy_init(void);
void xfrm6_policy_fini(void);
// The Mobility Header filter of raw IPv6 sockets: 0 accept, -1 drop.
int mip6_mh_filter(struct sock *sk, struct sk_buff *skb);
void mip6_fini(void);
}

// A private copy of a sysctl table for a namespace.
static inline void *xfrm_table_dup(const void *src, size_t len)
{
	void *p = kmalloc(len, GFP_KERNEL);

	if (p)
		memcpy(p, src, len);
	return p;
}

// ---- the callers' fast paths ----

static inline int xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family)
{
	return __xfrm_decode_session(skb, fl, family, 0);
}

static inline int xfrm_decode_session_reverse(struct sk_buff *skb, struct flowi *fl,
					      unsigned int family)
{
	return __xfrm_decode_session(skb, fl, family, 1);
}

// Packets pass without the full check when the socket has no inbound policy and either nothing
// in the namespace could object (no policy for the direction, nothing decapsulated) or the
// route was marked as exempt.
// net: the namespace of the packet's device, where the caller has it.
static inline int __xfrm_policy_check2_net(struct net *net, struct sock *sk, int dir,
					   struct sk_buff *skb, unsigned int family, int reverse)
{
	int ndir = dir | (reverse ? XFRM_POLICY_MASK + 1 : 0);

	if (sk && sk->sk_policy[XFRM_POLICY_IN])
		return __xfrm_policy_check(sk, ndir, skb, (unsigned short)family);

	return (!net->xfrm.policy_count[dir] && !skb->sp) ||
	       (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY)) ||
	       __xfrm_policy_check(sk, ndir, skb, (unsigned short)family);
}

static inline int __xfrm_policy_check2(struct sock *sk, int dir, struct sk_buff *skb,
				       unsigned int family, int reverse)
{
	return __xfrm_policy_check2_net(dev_net(skb->dev), sk, dir, skb, family, reverse);
}

static inline int xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb,
				    unsigned short family)
{
	return __xfrm_policy_check2(sk, dir, skb, family, 0);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, AF_INET);
}

static inline int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, AF_INET6);
}

// For ICMP errors: the flow carried inside is judged in its own direction.
static inline int xfrm4_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return __xfrm_policy_check2(sk, dir, skb, AF_INET, 1);
}

static inline int xfrm6_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return __xfrm_policy_check2(sk, dir, skb, AF_INET6, 1);
}

static inline int xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);

	return !net->xfrm.policy_count[XFRM_POLICY_OUT] ||
	       (skb_dst(skb)->flags & DST_NOXFRM) || __xfrm_route_forward(skb, family);
}

static inline int xfrm4_route_forward(struct sk_buff *skb)
{
	return xfrm_route_forward(skb, AF_INET);
}

static inline int xfrm6_route_forward(struct sk_buff *skb)
{
	return xfrm_route_forward(skb, AF_INET6);
}
