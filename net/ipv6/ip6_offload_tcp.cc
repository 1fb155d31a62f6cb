// TCP's segmentation and receive coalescing over IPv6: the IPv6 pseudo-header around the shared
// TCP core, which cuts and merges segments the same way for both families. Nothing here needs a
// TCP socket of the family: the records work on any TCP segment the device layer sees.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <norvo/tcp.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <net/protocol.h>
#include <net/ip6_checksum.h>
#include <net/tcp.h>
#include <net/gso.h>
#include <net/ip_offload.h>
#include <net/ip6_offload.h>

struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// Seed the checksum with the pseudo-header as the device would have been asked to.
	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
		struct tcphdr *th = tcp_hdr(skb);

		th->check = (__sum16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len,
						      IPPROTO_TCP, 0);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (!NAPI_GRO_CB(skb)->flush) {
		const struct ipv6hdr *iph = (const struct ipv6hdr *)skb_gro_network_header(skb);
		__wsum psum = (__wsum)(u16)~csum_ipv6_magic(&iph->saddr, &iph->daddr,
							    skb_gro_len(skb), IPPROTO_TCP, 0);

		if (skb_gro_checksum_validate(skb, false, 0, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return NULL;
		}
	}
	return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct tcphdr *th;

	skb_set_transport_header(skb, thoff);
	th = tcp_hdr(skb);
	th->check = (__sum16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - thoff,
					      IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	return tcp_gro_complete(skb);
}

static const struct net_offload tcpv6_offload = {
	.callbacks = {
		.gso_segment = tcp6_gso_segment,
		.gro_receive = tcp6_gro_receive,
		.gro_complete = tcp6_gro_complete,
	},
	.flags = 0,
};

int __init tcpv6_offload_init(void)
{
	return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP);
}
