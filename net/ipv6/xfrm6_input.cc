// IPsec's IPv6 receive entries: ESP/AH/IPcomp packets from the protocol handlers, the hand-back
// of a transport-mode payload to the IPv6 receive path, and the address-based acceptance of the
// Mobile IPv6 route-optimisation headers.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <norvo/netfilter.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb);

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = NULL;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv6hdr, daddr);
	return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_transport_finish(struct sk_buff *skb, int async)
{
	skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;

	ipv6_hdr(skb)->payload_len = htons((u16)skb->len);
	__skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));

	(void)async;
	NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, NULL, skb, skb->dev, NULL, ip6_rcv_finish);
	// The IPv6 input loop must not go on with this packet: it was handed on whole.
	return -1;
}
EXPORT_SYMBOL(xfrm6_transport_finish);

int xfrm6_rcv(struct sk_buff *skb)
{
	return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0);
}
EXPORT_SYMBOL(xfrm6_rcv);

int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto)
{
	struct net *net = dev_net(skb->dev);
	struct xfrm_state *x = NULL;
	int i = 0;

	// A private security path before anything is appended to it.
	if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
		struct sec_path *sp;

		sp = secpath_dup(skb->sp);
		if (!sp)
			goto drop;
		if (skb->sp)
			secpath_put(skb->sp);
		skb->sp = sp;
	}

	// Room must stay for the SA this header is accepted by.
	if (1 + skb->sp->len == XFRM_MAX_DEPTH)
		goto drop;

	for (i = 0; i < 3; i++) {
		xfrm_address_t *dst, *src;

		switch (i) {
		case 0:
			dst = daddr;
			src = saddr;
			break;
		case 1:
			// A wildcard-receive SA may take any source,
			dst = daddr;
			src = (xfrm_address_t *)&in6addr_any;
			break;
		default:
			// or any source and destination.
			dst = (xfrm_address_t *)&in6addr_any;
			src = (xfrm_address_t *)&in6addr_any;
			break;
		}

		x = xfrm_state_lookup_byaddr(net, skb->mark, dst, src, proto, AF_INET6);
		if (!x)
			continue;

		spin_lock(&x->lock);

		if ((!i || (x->props.flags & XFRM_STATE_WILDRECV)) &&
		    likely(x->km.state == XFRM_STATE_VALID) && !xfrm_state_check_expire(x)) {
			spin_unlock(&x->lock);
			if (x->type->input(x, skb) > 0) {
				// The header was accepted.
				break;
			}
		} else {
			spin_unlock(&x->lock);
		}

		xfrm_state_put(x);
		x = NULL;
	}

	if (!x) {
		xfrm_audit_state_notfound_simple(skb, AF_INET6);
		goto drop;
	}

	skb->sp->xvec[skb->sp->len++] = x;

	spin_lock(&x->lock);

	x->curlft.bytes += skb->len;
	x->curlft.packets++;

	spin_unlock(&x->lock);

	return 1;

drop:
	return -1;
}
EXPORT_SYMBOL(xfrm6_input_addr);
