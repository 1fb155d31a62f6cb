// UDP's segmentation and receive coalescing over IPv6. A large datagram for a device that cannot
// segment UDP leaves as IPv6 fragments of one datagram: its checksum is completed here over the
// whole of it, and a fragment header is put behind the headers every piece repeats, before the
// generic segmenter cuts it (the IPv6 layer then numbers the pieces). Received UDP packets are
// coalesced only for ports a tunnel module registered, by the shared UDP core.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <norvo/udp.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <net/protocol.h>
#include <net/ipv6.h>
#include <net/ip6_checksum.h>
#include <net/gso.h>
#include <net/ip_offload.h>
#include <net/ip6_offload.h>

// What a device that segments by itself may be handed as UDP.
static constexpr unsigned int UDP6_GSO_DEVICE_TYPES =
	SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
	SKB_GSO_TUNNEL_REMCSUM | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT;

// Puts a fragment header in front of the datagram: everything from the outermost header to the
// end of the unfragmentable IPv6 headers moves 8 bytes toward the head, so the UDP header and
// payload stay where they are. Returns 0 or a negative error.
static int udp6_insert_frag_hdr(struct sk_buff *skb)
{
	const unsigned int fhlen = sizeof(struct frag_hdr);
	unsigned int unfrag_len;
	struct frag_hdr *fptr;
	u8 *prevhdr, *start, *fragstart;
	int unfrag_ip6hlen;
	u8 nexthdr;

	// The outermost header starts at mac_offset; it needs the room to move.
	if (SKB_GSO_CB(skb)->mac_offset < (int)fhlen) {
		int grow = (int)fhlen - SKB_GSO_CB(skb)->mac_offset;

		if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC))
			return -EINVAL;
		SKB_GSO_CB(skb)->mac_offset += grow;
	}

	unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
	if (unfrag_ip6hlen < 0)
		return -EINVAL;
	// The generic segmenter cuts from the data on and copies what lies in front of it to every
	// piece: the fragmentable part must not start behind the data.
	fragstart = skb_network_header(skb) + unfrag_ip6hlen;
	if (fragstart > skb->data)
		return -EINVAL;

	nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;
	start = skb->head + SKB_GSO_CB(skb)->mac_offset;
	unfrag_len = (unsigned int)(fragstart - start);
	memmove(start - fhlen, start, unfrag_len);
	SKB_GSO_CB(skb)->mac_offset -= fhlen;
	skb->mac_header -= fhlen;
	skb->network_header -= fhlen;

	fptr = (struct frag_hdr *)(fragstart - fhlen);
	fptr->nexthdr = nexthdr;
	fptr->reserved = 0;
	fptr->frag_off = 0;
	if (!skb_shinfo(skb)->ip6_frag_id)
		ipv6_proxy_select_ident(dev_net(skb->dev), skb);
	fptr->identification = skb_shinfo(skb)->ip6_frag_id;

	// Headers between the fragment header and the data belong to the fragmentable part.
	if (fragstart < skb->data)
		__skb_push(skb, (unsigned int)(skb->data - fragstart));
	return 0;
}

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct ipv6hdr *ipv6h;
	struct udphdr *uh;
	unsigned int mss;
	__wsum csum;

	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		goto out;

	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, skb_shinfo(skb)->gso_type) &&
	    (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		unsigned int type = skb_shinfo(skb)->gso_type;

		// A packet from an untrusted source may carry any type: refuse what no device
		// could take.
		if (unlikely((type & ~UDP6_GSO_DEVICE_TYPES) || !(type & SKB_GSO_UDP)))
			goto out;
		skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(skb->len, mss);
		// The device cuts the fragments; they share one identification chosen here.
		if (!skb_shinfo(skb)->ip6_frag_id)
			ipv6_proxy_select_ident(dev_net(skb->dev), skb);
		segs = NULL;
		goto out;
	}

	if (skb->encapsulation &&
	    (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM))) {
		segs = skb_udp_tunnel_segment(skb, features, true);
		goto out;
	}

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto out;

	// The pieces leave as fragments of one datagram: no device can sum that datagram, so its
	// checksum is done here, whole, before it is cut.
	uh = udp_hdr(skb);
	ipv6h = ipv6_hdr(skb);
	uh->check = 0;
	csum = skb_checksum(skb, 0, skb->len, 0);
	uh->check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_NONE;

	if (udp6_insert_frag_hdr(skb))
		goto out;
	segs = skb_segment(skb, features);
out:
	return segs;
}

struct sk_buff **udp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(struct udphdr);
	struct udphdr *uh;

	uh = (struct udphdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, hlen)) {
		uh = (struct udphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!uh))
			goto flush;
	}

	// A zero checksum means the sender gave none: nothing to validate.
	if (!NAPI_GRO_CB(skb)->flush) {
		const struct ipv6hdr *iph = (const struct ipv6hdr *)skb_gro_network_header(skb);
		__wsum psum = (__wsum)(u16)~csum_ipv6_magic(&iph->saddr, &iph->daddr,
							    skb_gro_len(skb), IPPROTO_UDP, 0);

		if (skb_gro_checksum_validate(skb, true, uh->check, psum))
			goto flush;
		if (uh->check)
			skb_gro_checksum_try_convert(skb, uh->check, psum);
	}
	NAPI_GRO_CB(skb)->is_ipv6 = 1;
	return udp_gro_receive(head, skb, uh);

flush:
	NAPI_GRO_CB(skb)->flush = 1;
	return NULL;
}

int udp6_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);

	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		uh->check = (__sum16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr,
						      skb->len - nhoff, IPPROTO_UDP, 0);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_gro_complete(skb, nhoff);
}

static const struct net_offload udpv6_offload = {
	.callbacks = {
		.gso_segment = udp6_ufo_fragment,
		.gro_receive = udp6_gro_receive,
		.gro_complete = udp6_gro_complete,
	},
	.flags = 0,
};

int __init udpv6_offload_init(void)
{
	return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}
