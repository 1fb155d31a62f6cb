// IPv6 checksum helpers: the pseudo-header sums (csum_ipv6_magic lives in <norvo/checksum.h>),
// the UDP and UDP-Lite checksum set-up on receive and the UDP checksum on send.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/checksum.h>
#include <norvo/skbuff.h>
#include <norvo/ipv6.h>

struct udphdr;

// The pseudo-header of a received packet's IPv6 header, for skb_checksum_init-style checks.
static inline __wsum ip6_compute_pseudo(struct sk_buff *skb, int proto)
{
	return (__wsum)(u16)~csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr,
					     skb->len, (unsigned short)proto, 0);
}

extern "C" {
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr,
		   const struct in6_addr *daddr, int len);
}
