// The stand-in encapsulation modes for both families: transport (the transform's header goes
// between the IP header and its payload) and tunnel (the whole inner packet, of either family,
// goes behind a new outer header built from the SA's addresses).
//
// Each output step starts with the data at the packet's network header and leaves it at the new
// network header, with the transport header where the transform's header goes and the mac header
// on the byte that must name the transform (see esp.cc); each input step undoes that.
#include <net/xfrm.h>
#include <net/ip.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/printk.h>

#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43

// Makes room for hl bytes in front of the packet; header offsets survive a reallocation.
static int xfrm_mode_headroom(struct sk_buff *skb, unsigned int hl)
{
	if (skb_headroom(skb) >= hl && !skb_cloned(skb))
		return 0;
	return pskb_expand_head(skb, hl > skb_headroom(skb) ? hl - skb_headroom(skb) : 0, 0,
				GFP_ATOMIC);
}

// Moves the first hdrlen bytes of the packet hl bytes forward and marks the transform's place
// after them; proto_off is the offset (within those bytes) of the byte naming the next protocol.
static int xfrm_mode_open_gap(struct xfrm_state *x, struct sk_buff *skb, unsigned int hdrlen,
			      unsigned int proto_off)
{
	unsigned int hl = x->props.header_len;
	int err = xfrm_mode_headroom(skb, hl);

	if (err)
		return err;
	skb_reset_network_header(skb);
	u8 *old = skb->data;
	__skb_push(skb, hl);
	memmove(skb->data, old, hdrlen);
	skb_reset_network_header(skb);
	skb->mac_header = skb->network_header + proto_off;
	skb->transport_header = skb->network_header + hdrlen;
	return 0;
}

// Input side of transport mode: the transform left the transport header where the headers in
// front of it must go so that they touch the payload again.
static unsigned int xfrm_mode_close_gap(struct sk_buff *skb)
{
	unsigned int hdrlen = skb->data - skb_transport_header(skb);

	if (skb->transport_header != skb->network_header) {
		memmove(skb_transport_header(skb), skb_network_header(skb), hdrlen);
		skb->network_header = skb->transport_header;
	}
	skb_reset_transport_header(skb);
	return hdrlen;
}

static int xfrm4_transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	if (skb_headlen(skb) < sizeof(struct iphdr))
		return -EINVAL;
	return xfrm_mode_open_gap(x, skb, ((struct iphdr *)skb->data)->ihl * 4,
				  offsetof(struct iphdr, protocol));
}

static int xfrm4_transport_input(struct xfrm_state *, struct sk_buff *skb)
{
	unsigned int hdrlen = xfrm_mode_close_gap(skb);

	ip_hdr(skb)->tot_len = htons(skb->len + hdrlen);
	return 0;
}

// The transform's header follows the headers every hop reads (hop-by-hop options, routing).
static int xfrm6_transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	unsigned int off = sizeof(struct ipv6hdr), proto_off = offsetof(struct ipv6hdr, nexthdr);
	unsigned int headlen = skb_headlen(skb);
	u8 *nh = skb->data;

	if (headlen < off)
		return -EINVAL;
	while (nh[proto_off] == NEXTHDR_HOP || nh[proto_off] == NEXTHDR_ROUTING) {
		if (off + 8 > headlen)
			return -EINVAL;
		unsigned int len = (nh[off + 1] + 1) * 8;
		if (off + len > headlen)
			return -EINVAL;
		proto_off = off; // an extension header names the next one in its first byte
		off += len;
	}
	return xfrm_mode_open_gap(x, skb, off, proto_off);
}

static int xfrm6_transport_input(struct xfrm_state *, struct sk_buff *skb)
{
	unsigned int hdrlen = xfrm_mode_close_gap(skb);

	ipv6_hdr(skb)->payload_len = htons(skb->len + hdrlen - sizeof(struct ipv6hdr));
	return 0;
}

static u8 xfrm_inner_proto(const struct sk_buff *skb)
{
	return (skb->data[0] >> 4) == 6 ? IPPROTO_IPV6 : IPPROTO_IPIP;
}

static int xfrm4_tunnel_output2(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 inner = xfrm_inner_proto(skb);
	int err = xfrm_mode_open_gap(x, skb, 0, offsetof(struct iphdr, protocol));

	if (err)
		return err;
	struct iphdr *top = ip_hdr(skb);
	top->version = 4;
	top->ihl = 5;
	top->tos = cb->tos;
	top->tot_len = htons(skb->len);
	top->id = 0;
	top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (cb->frag_off & htons(IP_DF));
	top->ttl = cb->ttl ? cb->ttl : 64;
	top->protocol = inner;
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	top->check = 0;
	skb->transport_header = skb->network_header + sizeof(struct iphdr);
	return 0;
}

static int xfrm6_tunnel_output2(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 inner = xfrm_inner_proto(skb);
	int err = xfrm_mode_open_gap(x, skb, 0, offsetof(struct ipv6hdr, nexthdr));

	if (err)
		return err;
	struct ipv6hdr *top = ipv6_hdr(skb);
	top->version = 6;
	top->priority = cb->tos >> 4;
	top->flow_lbl[0] = (u8)((cb->tos & 0xf) << 4) | (cb->flow_lbl[0] & 0xf);
	top->flow_lbl[1] = cb->flow_lbl[1];
	top->flow_lbl[2] = cb->flow_lbl[2];
	top->payload_len = htons(skb->len - sizeof(struct ipv6hdr));
	top->nexthdr = inner;
	top->hop_limit = cb->ttl ? cb->ttl : 64;
	memcpy(&top->saddr, &x->props.saddr, sizeof(top->saddr));
	memcpy(&top->daddr, &x->id.daddr, sizeof(top->daddr));
	skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
	return 0;
}

// Decapsulation: the transform left the data at the inner header; the next header it carried
// must say that an inner packet of this mode's family follows.
static int xfrm_tunnel_input2(struct sk_buff *skb, u8 proto, unsigned int hlen)
{
	if (XFRM_MODE_SKB_CB(skb)->protocol != proto)
		return -EINVAL;
	if (!pskb_may_pull(skb, hlen))
		return -EINVAL;
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	skb_reset_transport_header(skb);
	return 0;
}

static int xfrm4_tunnel_input2(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm_tunnel_input2(skb, IPPROTO_IPIP, sizeof(struct iphdr));
}

static int xfrm6_tunnel_input2(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm_tunnel_input2(skb, IPPROTO_IPV6, sizeof(struct ipv6hdr));
}

static struct xfrm_mode xfrm4_transport_mode = {
	.input = xfrm4_transport_input,
	.output = xfrm4_transport_output,
	.encap = XFRM_MODE_TRANSPORT,
};

static struct xfrm_mode xfrm6_transport_mode = {
	.input = xfrm6_transport_input,
	.output = xfrm6_transport_output,
	.encap = XFRM_MODE_TRANSPORT,
};

static struct xfrm_mode xfrm4_tunnel_mode = {
	.input2 = xfrm4_tunnel_input2,
	.input = xfrm_prepare_input,
	.output2 = xfrm4_tunnel_output2,
	.output = xfrm4_prepare_output,
	.encap = XFRM_MODE_TUNNEL,
	.flags = XFRM_MODE_FLAG_TUNNEL,
};

static struct xfrm_mode xfrm6_tunnel_mode = {
	.input2 = xfrm6_tunnel_input2,
	.input = xfrm_prepare_input,
	.output2 = xfrm6_tunnel_output2,
	.output = xfrm6_prepare_output,
	.encap = XFRM_MODE_TUNNEL,
	.flags = XFRM_MODE_FLAG_TUNNEL,
};

static int __init xfrm_mode_standin_init(void)
{
	static const struct {
		struct xfrm_mode *mode;
		int family;
	} modes[] = {
		{ &xfrm4_transport_mode, AF_INET },
		{ &xfrm4_tunnel_mode, AF_INET },
		{ &xfrm6_transport_mode, AF_INET6 },
		{ &xfrm6_tunnel_mode, AF_INET6 },
	};

	for (const auto &m : modes) {
		int err = xfrm_register_mode(m.mode, m.family);
		if (err)
			pr_err("xfrm: mode %d of family %d not registered (%d)\n", m.mode->encap,
			       m.family, err);
	}
	return 0;
}
late_initcall(xfrm_mode_standin_init);
