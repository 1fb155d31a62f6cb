// Mobile IPv6 route optimisation: two IPsec transform types that rewrite addresses (the
// destination-options type carries the home address in a Home Address option while the packet
// leaves from the care-of address; the routing type sends to the care-of address with the home
// address in a type 2 routing header), and the filter that raw sockets of the Mobility Header
// protocol pass incoming messages through.
//
// Trust boundary: the filter and the input functions read headers straight off the wire; every
// byte is pulled before it is read. Care-of addresses are read under the state's lock; the
// rejection rate limiter has its own lock (bottom halves off).
#include <net/xfrm_path.h>
#include <net/ipv6.h>
#include <net/rawv6.h>
#include <net/addrconf.h>
#include <norvo/icmpv6.h>
#include <norvo/ipv6.h>
#include <norvo/skbuff.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

#undef pr_fmt
#define pr_fmt(fmt) "mip6: " fmt
#define net_dbg_ratelimited(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

// Destination-options header: next header, length; options follow.
struct ipv6_destopt_hdr {
	u8 nexthdr;
	u8 hdrlen;
} __attribute__((packed));

// The Mobility Header: payload protocol, length in 8-byte units beyond the first 8, type.
struct ip6_mh {
	u8 ip6mh_proto;
	u8 ip6mh_hdrlen;
	u8 ip6mh_type;
	u8 ip6mh_reserved;
	__be16 ip6mh_cksum;
	u8 data[0];
} __attribute__((packed));
static_assert(sizeof(struct ip6_mh) == 6);

// Mobility message types with a minimum length.
enum {
	IP6_MH_TYPE_BRR = 0,
	IP6_MH_TYPE_HOTI = 1,
	IP6_MH_TYPE_COTI = 2,
	IP6_MH_TYPE_HOT = 3,
	IP6_MH_TYPE_COT = 4,
	IP6_MH_TYPE_BU = 5,
	IP6_MH_TYPE_BACK = 6,
	IP6_MH_TYPE_BERROR = 7,
	IP6_MH_TYPE_MAX = IP6_MH_TYPE_BERROR,
};

// Both headers are 24 bytes; the state's header_len says so.
#define MIP6_HDR_LEN 24

static inline unsigned int calc_padlen(unsigned int len, unsigned int n)
{
	return (n - len + 16) & 0x7;
}

static inline void *mip6_padn(u8 *data, u8 padlen)
{
	if (!data)
		return NULL;
	if (padlen == 1) {
		data[0] = IPV6_TLV_PAD1;
	} else if (padlen > 1) {
		data[0] = IPV6_TLV_PADN;
		data[1] = padlen - 2;
		if (padlen > 2)
			memset(data + 2, 0, padlen - 2);
	}
	return data + padlen;
}

static inline void mip6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
}

static int mip6_mh_len(int type)
{
	int len = 0;

	switch (type) {
	case IP6_MH_TYPE_BRR:
		len = 0;
		break;
	case IP6_MH_TYPE_HOTI:
	case IP6_MH_TYPE_COTI:
	case IP6_MH_TYPE_BU:
	case IP6_MH_TYPE_BACK:
		len = 1;
		break;
	case IP6_MH_TYPE_HOT:
	case IP6_MH_TYPE_COT:
	case IP6_MH_TYPE_BERROR:
		len = 2;
		break;
	}
	return len;
}

int mip6_mh_filter(struct sock *, struct sk_buff *skb)
{
	struct ip6_mh *mh;

	if (!pskb_may_pull(skb, (skb->transport_header - skb->network_header) + 8u) ||
	    !pskb_may_pull(skb, (skb->transport_header - skb->network_header) +
					((skb_transport_header(skb)[1] + 1u) << 3)))
		return -1;

	mh = (struct ip6_mh *)skb_transport_header(skb);

	if (mh->ip6mh_hdrlen < mip6_mh_len(mh->ip6mh_type)) {
		net_dbg_ratelimited("mip6: MH message too short: %d vs >=%d\n", mh->ip6mh_hdrlen,
				    mip6_mh_len(mh->ip6mh_type));
		mip6_param_prob(skb, 0,
				offsetof(struct ip6_mh, ip6mh_hdrlen) +
					(int)(skb->transport_header - skb->network_header));
		return -1;
	}

	if (mh->ip6mh_proto != NEXTHDR_NONE) {
		net_dbg_ratelimited("mip6: MH invalid payload proto = %d\n", mh->ip6mh_proto);
		mip6_param_prob(skb, 0,
				offsetof(struct ip6_mh, ip6mh_proto) + (int)(skb->transport_header - skb->network_header));
		return -1;
	}

	return 0;
}

// The last packet reported, so that a burst of copies yields one report.
struct mip6_report_rate_limiter {
	spinlock_t lock;
	ktime_t stamp;
	int iif;
	struct in6_addr src;
	struct in6_addr dst;
};

static struct mip6_report_rate_limiter mip6_report_rl = {
	.lock = __SPIN_LOCK_UNLOCKED(mip6_report_rl.lock),
};

// ---- the destination-options type ----

static int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct ipv6_destopt_hdr *destopt = (struct ipv6_destopt_hdr *)skb->data;
	int err = destopt->nexthdr;

	spin_lock(&x->lock);
	if (!ipv6_addr_equal(&iph->saddr, (struct in6_addr *)x->coaddr) &&
	    !ipv6_addr_any((struct in6_addr *)x->coaddr))
		err = -ENOENT;
	spin_unlock(&x->lock);

	return err;
}

// The new header goes between the network header and what followed; the byte that named the
// old next header now names ours.
static int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct ipv6hdr *iph;
	struct ipv6_destopt_hdr *dstopt;
	struct ipv6_destopt_hao *hao;
	u8 nexthdr;
	int len;

	skb_push(skb, (unsigned int)(-skb_network_offset(skb)));
	iph = ipv6_hdr(skb);

	nexthdr = *skb_mac_header(skb);
	*skb_mac_header(skb) = NEXTHDR_DEST;

	dstopt = (struct ipv6_destopt_hdr *)skb_transport_header(skb);
	dstopt->nexthdr = nexthdr;

	hao = (struct ipv6_destopt_hao *)mip6_padn((u8 *)(dstopt + 1),
						   (u8)calc_padlen(sizeof(*dstopt), 6));

	hao->type = IPV6_TLV_HAO;
	static_assert(sizeof(*hao) == 18);
	hao->length = sizeof(*hao) - 2;

	len = (int)(((char *)hao - (char *)dstopt) + sizeof(*hao));

	memcpy(&hao->addr, &iph->saddr, sizeof(hao->addr));
	spin_lock_bh(&x->lock);
	memcpy(&iph->saddr, x->coaddr, sizeof(iph->saddr));
	spin_unlock_bh(&x->lock);

	WARN_ON(len != x->props.header_len);
	dstopt->hdrlen = (u8)((x->props.header_len >> 3) - 1);

	return 0;
}

// The ports of a selector built from a flow, as the selector rules give them.
static void mip6_sel_ports(struct xfrm_selector *sel, const struct flowi *fl)
{
	sel->dport = xfrm_flowi_dport(fl, &fl->u.ip6.uli);
	if (sel->dport)
		sel->dport_mask = htons(~0);
	sel->sport = xfrm_flowi_sport(fl, &fl->u.ip6.uli);
	if (sel->sport)
		sel->sport_mask = htons(~0);
}

static int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
	struct net *net = xs_net(x);
	struct inet6_skb_parm *opt = (struct inet6_skb_parm *)skb->cb;
	const struct flowi6 *fl6 = &fl->u.ip6;
	struct ipv6_destopt_hao *hao = NULL;
	struct xfrm_selector sel;
	int offset;
	ktime_t stamp;
	int err = 0;

	// Mobility signalling itself is never reported.
	if (unlikely(fl6->flowi6_proto == IPPROTO_MH && fl6->fl6_mh_type <= IP6_MH_TYPE_MAX))
		goto out;

	if (likely(opt->dsthao)) {
		offset = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);
		if (likely(offset >= 0))
			hao = (struct ipv6_destopt_hao *)(skb_network_header(skb) + offset);
	}

	stamp = skb->tstamp;

	spin_lock_bh(&mip6_report_rl.lock);
	if (mip6_report_rl.stamp == stamp && mip6_report_rl.iif == opt->iif &&
	    ipv6_addr_equal(&mip6_report_rl.src, &ipv6_hdr(skb)->saddr) &&
	    ipv6_addr_equal(&mip6_report_rl.dst, &ipv6_hdr(skb)->daddr)) {
		spin_unlock_bh(&mip6_report_rl.lock);
		goto out;
	}
	mip6_report_rl.stamp = stamp;
	mip6_report_rl.iif = opt->iif;
	mip6_report_rl.src = ipv6_hdr(skb)->saddr;
	mip6_report_rl.dst = ipv6_hdr(skb)->daddr;
	spin_unlock_bh(&mip6_report_rl.lock);

	memset(&sel, 0, sizeof(sel));
	memcpy(&sel.daddr, (xfrm_address_t *)&ipv6_hdr(skb)->daddr, sizeof(sel.daddr));
	sel.prefixlen_d = 128;
	memcpy(&sel.saddr, (xfrm_address_t *)&ipv6_hdr(skb)->saddr, sizeof(sel.saddr));
	sel.prefixlen_s = 128;
	sel.family = AF_INET6;
	sel.proto = fl6->flowi6_proto;
	mip6_sel_ports(&sel, fl);
	sel.ifindex = fl6->flowi6_oif;

	if (hao) {
		xfrm_address_t home;

		memcpy(&home, (u8 *)hao + offsetof(struct ipv6_destopt_hao, addr), sizeof(home));
		err = km_report(net, NEXTHDR_DEST, &sel, &home);
	} else {
		err = km_report(net, NEXTHDR_DEST, &sel, NULL);
	}

out:
	return err;
}

// Where the destination options go: after hop-by-hop and routing headers, in front of a
// destination-options header that follows a routing header or already holds a home address.
static int mip6_destopt_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
	u16 offset = sizeof(struct ipv6hdr);
	struct ipv6_opt_hdr *exthdr = (struct ipv6_opt_hdr *)(ipv6_hdr(skb) + 1);
	const unsigned char *nh = skb_network_header(skb);
	unsigned int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);
	int found_rhdr = 0;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;

	while (offset + 1u <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			found_rhdr = 1;
			break;
		case NEXTHDR_DEST:
			// A home-address option already present is overridden: ours goes first.
			if (ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0)
				net_dbg_ratelimited("mip6: hao exists already, override\n");
			if (found_rhdr || ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0)
				return offset;
			break;
		default:
			return offset;
		}

		offset += (u16)ipv6_optlen(exthdr);
		*nexthdr = &exthdr->nexthdr;
		exthdr = (struct ipv6_opt_hdr *)(nh + offset);
	}

	return offset;
}

static int mip6_destopt_init_state(struct xfrm_state *x)
{
	if (x->id.spi) {
		pr_info("%s: spi is not 0: %u\n", __func__, x->id.spi);
		return -EINVAL;
	}
	if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
		pr_info("%s: state's mode is not %u: %u\n", __func__, XFRM_MODE_ROUTEOPTIMIZATION,
			x->props.mode);
		return -EINVAL;
	}

	x->props.header_len = MIP6_HDR_LEN;
	return 0;
}

static void mip6_destopt_destroy(struct xfrm_state *)
{
}

static const struct xfrm_type mip6_destopt_type = {
	.description = "MIP6DESTOPT",
	.owner = THIS_MODULE,
	.proto = NEXTHDR_DEST,
	.flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_LOCAL_COADDR,
	.init_state = mip6_destopt_init_state,
	.destructor = mip6_destopt_destroy,
	.input = mip6_destopt_input,
	.output = mip6_destopt_output,
	.reject = mip6_destopt_reject,
	.hdr_offset = mip6_destopt_offset,
};

// ---- the routing type ----

static int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct rt2_hdr *rt2 = (struct rt2_hdr *)skb->data;
	int err = rt2->rt_hdr.nexthdr;

	spin_lock(&x->lock);
	if (!ipv6_addr_equal(&iph->daddr, (struct in6_addr *)x->coaddr) &&
	    !ipv6_addr_any((struct in6_addr *)x->coaddr))
		err = -ENOENT;
	spin_unlock(&x->lock);

	return err;
}

static int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct ipv6hdr *iph;
	struct rt2_hdr *rt2;
	u8 nexthdr;

	skb_push(skb, (unsigned int)(-skb_network_offset(skb)));
	iph = ipv6_hdr(skb);

	nexthdr = *skb_mac_header(skb);
	*skb_mac_header(skb) = NEXTHDR_ROUTING;

	rt2 = (struct rt2_hdr *)skb_transport_header(skb);
	rt2->rt_hdr.nexthdr = nexthdr;
	rt2->rt_hdr.hdrlen = (u8)((x->props.header_len >> 3) - 1);
	rt2->rt_hdr.type = IPV6_SRCRT_TYPE_2;
	rt2->rt_hdr.segments_left = 1;
	memset(&rt2->reserved, 0, sizeof(rt2->reserved));

	WARN_ON(rt2->rt_hdr.hdrlen != 2);

	memcpy(&rt2->addr, &iph->daddr, sizeof(rt2->addr));
	spin_lock_bh(&x->lock);
	memcpy(&iph->daddr, x->coaddr, sizeof(iph->daddr));
	spin_unlock_bh(&x->lock);

	return 0;
}

// Where the routing header goes: after hop-by-hop and any routing header of type 0, in front of
// destination options that follow a routing header or hold a home address.
static int mip6_rthdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
	u16 offset = sizeof(struct ipv6hdr);
	struct ipv6_opt_hdr *exthdr = (struct ipv6_opt_hdr *)(ipv6_hdr(skb) + 1);
	const unsigned char *nh = skb_network_header(skb);
	unsigned int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);
	int found_rhdr = 0;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;

	while (offset + 1u <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			if (offset + 3u <= packet_len) {
				struct ipv6_rt_hdr *rt;

				rt = (struct ipv6_rt_hdr *)(nh + offset);
				if (rt->type != 0)
					return offset;
			}
			found_rhdr = 1;
			break;
		case NEXTHDR_DEST:
			if (ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0)
				return offset;
			if (found_rhdr)
				return offset;
			break;
		default:
			return offset;
		}

		offset += (u16)ipv6_optlen(exthdr);
		*nexthdr = &exthdr->nexthdr;
		exthdr = (struct ipv6_opt_hdr *)(nh + offset);
	}

	return offset;
}

static int mip6_rthdr_init_state(struct xfrm_state *x)
{
	if (x->id.spi) {
		pr_info("%s: spi is not 0: %u\n", __func__, x->id.spi);
		return -EINVAL;
	}
	if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
		pr_info("%s: state's mode is not %u: %u\n", __func__, XFRM_MODE_ROUTEOPTIMIZATION,
			x->props.mode);
		return -EINVAL;
	}

	x->props.header_len = MIP6_HDR_LEN;
	return 0;
}

static void mip6_rthdr_destroy(struct xfrm_state *)
{
}

static const struct xfrm_type mip6_rthdr_type = {
	.description = "MIP6RT",
	.owner = THIS_MODULE,
	.proto = NEXTHDR_ROUTING,
	.flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_REMOTE_COADDR,
	.init_state = mip6_rthdr_init_state,
	.destructor = mip6_rthdr_destroy,
	.input = mip6_rthdr_input,
	.output = mip6_rthdr_output,
	.hdr_offset = mip6_rthdr_offset,
};

static int __init mip6_init(void)
{
	pr_info("Mobile IPv6\n");

	if (xfrm_register_type(&mip6_destopt_type, AF_INET6) < 0) {
		pr_info("%s: can't add xfrm type(destopt)\n", __func__);
		goto mip6_destopt_xfrm_fail;
	}
	if (xfrm_register_type(&mip6_rthdr_type, AF_INET6) < 0) {
		pr_info("%s: can't add xfrm type(rthdr)\n", __func__);
		goto mip6_rthdr_xfrm_fail;
	}
	if (rawv6_mh_filter_register(mip6_mh_filter) < 0) {
		pr_info("%s: can't add rawv6 mh filter\n", __func__);
		goto mip6_rawv6_mh_fail;
	}

	return 0;

mip6_rawv6_mh_fail:
	xfrm_unregister_type(&mip6_rthdr_type, AF_INET6);
mip6_rthdr_xfrm_fail:
	xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
mip6_destopt_xfrm_fail:
	return -EAGAIN;
}

void mip6_fini(void)
{
	if (rawv6_mh_filter_unregister(mip6_mh_filter) < 0)
		pr_info("%s: can't remove rawv6 mh filter\n", __func__);
	if (xfrm_unregister_type(&mip6_rthdr_type, AF_INET6) < 0)
		pr_info("%s: can't remove xfrm type(rthdr)\n", __func__);
	if (xfrm_unregister_type(&mip6_destopt_type, AF_INET6) < 0)
		pr_info("%s: can't remove xfrm type(destopt)\n", __func__);
}

device_initcall(mip6_init);
