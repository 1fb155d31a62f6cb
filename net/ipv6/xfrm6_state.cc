// IPsec's IPv6 SA side: larval selectors and template properties, the order in which SAs and
// templates of a sub policy and a main policy are applied, the outer header fields the modes
// keep, and the refusal of packets too big for the route.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/gso.h>
#include <norvo/icmpv6.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static void __xfrm6_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;

	// Port and selector rules are those of the policy engine's selector match.
	*(struct in6_addr *)&sel->daddr = fl6->daddr;
	*(struct in6_addr *)&sel->saddr = fl6->saddr;
	sel->dport = xfrm_flowi_dport(fl, &fl6->uli);
	sel->dport_mask = htons(0xffff);
	sel->sport = xfrm_flowi_sport(fl, &fl6->uli);
	sel->sport_mask = htons(0xffff);
	sel->family = AF_INET6;
	sel->prefixlen_d = 128;
	sel->prefixlen_s = 128;
	sel->proto = fl6->flowi6_proto;
	sel->ifindex = fl6->flowi6_oif;
}

static void xfrm6_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
			       const xfrm_address_t *daddr, const xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	if (ipv6_addr_any((const struct in6_addr *)&tmpl->id.daddr))
		memcpy(&x->id.daddr, daddr, sizeof(x->sel.daddr));
	memcpy(&x->props.saddr, &tmpl->saddr, sizeof(x->props.saddr));
	if (ipv6_addr_any((const struct in6_addr *)&tmpl->saddr))
		memcpy(&x->props.saddr, saddr, sizeof(x->props.saddr));
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET6;
}

// Classes run from 1 to 5 (SAs) or 4 (templates).
#define XFRM6_SORT_MAXCLASS 6

// A stable counting sort by class: classes are counted, turned into start positions, and each
// entry goes to the next free slot of its class in source order.
static int __xfrm6_sort(void **dst, void **src, int n, int (*cmp)(void *p), int maxclass)
{
	int count[XFRM6_SORT_MAXCLASS] = {};
	int class_[XFRM_MAX_DEPTH];
	int i;

	for (i = 0; i < n; i++) {
		int c = cmp(src[i]);

		class_[i] = c;
		count[c]++;
	}

	for (i = 2; i < maxclass; i++)
		count[i] += count[i - 1];

	for (i = 0; i < n; i++) {
		dst[count[class_[i] - 1]++] = src[i];
		src[i] = NULL;
	}

	return 0;
}

static int __xfrm6_state_sort_cmp(void *p)
{
	struct xfrm_state *v = (struct xfrm_state *)p;

	switch (v->props.mode) {
	case XFRM_MODE_TRANSPORT:
		if (v->id.proto != IPPROTO_AH)
			return 1;
		else
			return 3;
	case XFRM_MODE_ROUTEOPTIMIZATION:
	case XFRM_MODE_IN_TRIGGER:
		return 2;
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return 4;
	}
	return 5;
}

static int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n)
{
	return __xfrm6_sort((void **)dst, (void **)src, n, __xfrm6_state_sort_cmp, 6);
}

static int __xfrm6_tmpl_sort_cmp(void *p)
{
	struct xfrm_tmpl *v = (struct xfrm_tmpl *)p;

	switch (v->mode) {
	case XFRM_MODE_TRANSPORT:
		return 1;
	case XFRM_MODE_ROUTEOPTIMIZATION:
	case XFRM_MODE_IN_TRIGGER:
		return 2;
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return 3;
	}
	return 4;
}

static int __xfrm6_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n)
{
	return __xfrm6_sort((void **)dst, (void **)src, n, __xfrm6_tmpl_sort_cmp, 5);
}

int xfrm6_extract_header(struct sk_buff *skb)
{
	struct ipv6hdr *iph = ipv6_hdr(skb);

	XFRM_MODE_SKB_CB(skb)->ihl = sizeof(*iph);
	XFRM_MODE_SKB_CB(skb)->id = 0;
	XFRM_MODE_SKB_CB(skb)->frag_off = htons(IP_DF);
	XFRM_MODE_SKB_CB(skb)->tos = ipv6_get_dsfield(iph);
	XFRM_MODE_SKB_CB(skb)->ttl = iph->hop_limit;
	XFRM_MODE_SKB_CB(skb)->optlen = 0;
	memcpy(XFRM_MODE_SKB_CB(skb)->flow_lbl, iph->flow_lbl, sizeof(XFRM_MODE_SKB_CB(skb)->flow_lbl));
	return 0;
}
EXPORT_SYMBOL(xfrm6_extract_header);

int xfrm6_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm6_extract_header(skb);
}
EXPORT_SYMBOL(xfrm6_extract_input);

void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
	struct flowi6 fl6;
	struct sock *sk = skb->sk;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.daddr = ipv6_hdr(skb)->daddr;

	ipv6_local_rxpmtu(sk, &fl6, mtu);
}

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
	struct flowi6 fl6;
	const struct ipv6hdr *hdr;
	struct sock *sk = skb->sk;

	// An encapsulated packet names its destination in the inner header.
	hdr = skb->encapsulation ? (const struct ipv6hdr *)skb_inner_network_header(skb) : ipv6_hdr(skb);
	memset(&fl6, 0, sizeof(fl6));
	fl6.fl6_dport = inet_sk(sk)->inet_dport;
	fl6.daddr = hdr->daddr;

	ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}

// Whether the sending socket is an IPv6 UDP or raw socket that asked not to fragment.
static bool xfrm6_local_dontfrag(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (!sk)
		return false;
	if (sk->sk_family != AF_INET6 ||
	    (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW &&
	     sk->sk_type != SOCK_RAW))
		return false;
	return inet6_sk(sk)->dontfrag;
}

static int xfrm6_tunnel_check_size(struct sk_buff *skb)
{
	u32 mtu;
	int ret = 0;
	struct dst_entry *dst = skb_dst(skb);

	mtu = dst_mtu(dst);
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;

	if (!skb->ignore_df && skb->len > mtu) {
		skb->dev = dst->dev;

		if (xfrm6_local_dontfrag(skb))
			xfrm6_local_rxpmtu(skb, mtu);
		else if (skb->sk)
			xfrm_local_error(skb, (int)mtu);
		else
			icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		ret = -EMSGSIZE;
	}
	return ret;
}

int xfrm6_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	int err;

	err = xfrm6_tunnel_check_size(skb);
	if (err)
		return err;

	XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;

	return xfrm6_extract_header(skb);
}
EXPORT_SYMBOL(xfrm6_extract_output);

static struct xfrm_state_afinfo xfrm6_state_afinfo = {
	.family = AF_INET6,
	.proto = IPPROTO_IPV6,
	.eth_proto = htons(ETH_P_IPV6),
	.owner = THIS_MODULE,
	.init_tempsel = __xfrm6_init_tempsel,
	.init_temprop = xfrm6_init_temprop,
	.tmpl_sort = __xfrm6_tmpl_sort,
	.state_sort = __xfrm6_state_sort,
	.output = xfrm6_output,
	.output_finish = xfrm6_output_finish,
	.extract_input = xfrm6_extract_input,
	.extract_output = xfrm6_extract_output,
	.transport_finish = xfrm6_transport_finish,
	.local_error = xfrm6_local_error,
};

int __init xfrm6_state_init(void)
{
	return xfrm_state_register_afinfo(&xfrm6_state_afinfo);
}

void xfrm6_state_fini(void)
{
	xfrm_state_unregister_afinfo(&xfrm6_state_afinfo);
}
