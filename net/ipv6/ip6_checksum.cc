// Checksums of UDP and UDP-Lite over IPv6: the set-up on receive (coverage, device-verified
// packets, the pseudo-header sum left for a deferred check) and the checksum on send.
//
// The receive side runs in softirq context on one packet, the send side under the socket lock;
// neither keeps state of its own.
#include <net/ip6_checksum.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/dst.h>
#include <norvo/udp.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/checksum.h>
#include <norvo/printk.h>
#include <norvo/export.h>

// Datagrams up to this long are verified at once rather than at the copy to the reader.
#define UDP6_CHECKSUM_BREAK 76
// A computed checksum of 0 is sent as all ones: 0 means "none" on the wire.
#define UDP6_CSUM_MANGLED_0 ((__sum16)0xffff)

#define udp6_dbg_ratelimited(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

static __wsum udp6_pseudo(const struct sk_buff *skb, int proto)
{
	return (__wsum)(u16)~csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len,
					      (unsigned short)proto, 0);
}

static int udplite6_checksum_init(struct sk_buff *skb, struct udphdr *uh)
{
	u16 cscov;

	if (uh->check == 0) {
		udp6_dbg_ratelimited("UDPLite: zeroed checksum field\n");
		return 1;
	}
	cscov = ntohs(uh->len);
	if (cscov == 0)
		return 0; // the whole datagram
	if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
		udp6_dbg_ratelimited("UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
		return 1;
	}
	if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		UDP_SKB_CB(skb)->cscov = cscov;
		// A device sum covers the whole packet, which is not what the checksum covers.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	return 0;
}

static __sum16 udp6_checksum_complete(struct sk_buff *skb)
{
	if (UDP_SKB_CB(skb)->cscov == skb->len)
		return __skb_checksum_complete(skb);
	return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	__wsum psum;

	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE && udplite6_checksum_init(skb, uh))
		return 1;

	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		// The device verified it; inner checksums it vouched for are used up one by one.
		if (skb->csum_level)
			skb->csum_level--;
		else
			skb->csum_valid = 1;
		return 0;
	}
	// A datagram this host built and looped back carries a sum still to be completed by a
	// device: nothing on the way could have damaged it.
	if (skb_csum_unnecessary(skb))
		return 0;
	// Whether the socket accepts a datagram without a checksum is UDP's to decide.
	if (uh->check == 0) {
		skb->csum_valid = 1;
		return 0;
	}

	psum = udp6_pseudo(skb, proto);
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (!csum_fold(csum_add(psum, skb->csum))) {
			skb->csum_valid = 1;
			return 0;
		}
		skb->ip_summed = CHECKSUM_NONE;
	} else if (skb->csum_bad) {
		return 1;
	}
	skb->csum = psum;
	skb->csum_valid = 0;
	if (skb->len <= UDP6_CHECKSUM_BREAK) {
		__sum16 res = udp6_checksum_complete(skb);

		skb->csum_valid = !res;
		return res != 0;
	}
	return 0;
}
EXPORT_SYMBOL(udp6_csum_init);

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr,
		   const struct in6_addr *daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);
	struct dst_entry *dst = skb_dst(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_shinfo(skb)->gso_size) {
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else if (dst && dst->dev && (dst->dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM))) {
		WARN_ON(skb->ip_summed == CHECKSUM_PARTIAL);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else {
		__wsum csum;

		WARN_ON(skb->ip_summed == CHECKSUM_PARTIAL);
		uh->check = 0;
		csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
		uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = UDP6_CSUM_MANGLED_0;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
}
EXPORT_SYMBOL(udp6_set_csum);
