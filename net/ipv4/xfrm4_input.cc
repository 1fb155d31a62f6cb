// IPsec's IPv4 receive entries: plain ESP/AH/IPcomp packets from the protocol handlers, ESP
// carried in UDP on encapsulation sockets, and the hand-back of a transport-mode payload to
// the IPv4 receive path.
//
// Trust boundary: everything read here comes off the wire; the UDP hook pulls each byte it
// reads and hands anything that is not ESP back to the socket untouched.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/udp.h>
#include <norvo/netfilter.h>
#include <norvo/netdevice.h>
#include <norvo/udp.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static int xfrm4_rcv_encap_finish(struct sock *, struct sk_buff *skb)
{
	if (!skb_dst(skb)) {
		const struct iphdr *iph = ip_hdr(skb);

		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
			goto drop;
	}
	return dst_input(skb);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

int xfrm4_transport_finish(struct sk_buff *skb, int async)
{
	struct iphdr *iph = ip_hdr(skb);

	iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;

	__skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);

	(void)async;
	NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, NULL, skb, skb->dev, NULL,
		xfrm4_rcv_encap_finish);
	return 0;
}
EXPORT_SYMBOL(xfrm4_transport_finish);

int xfrm4_rcv(struct sk_buff *skb)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = NULL;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct iphdr, daddr);
	return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

// The non-IKE marker of encapsulation type 1: eight zero bytes after the UDP header.
#define XFRM4_NON_IKE_MARKER_LEN 8
// SPI and sequence number: less than this after the marker cannot be ESP.
#define XFRM4_ESP_HDR_LEN 8

int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	struct udphdr *uh;
	struct iphdr *iph;
	int iphlen, len;
	__u8 *udpdata;
	__be32 *udpdata32;
	__u16 encap_type = up->encap_type;

	if (encap_type == 0)
		return 1;

	// The UDP header and up to eight bytes behind it; a shorter datagram is looked at as it is.
	len = (int)skb->len - (int)sizeof(struct udphdr);
	if (!pskb_may_pull(skb, sizeof(struct udphdr) + min(len, 8)))
		return 1;

	uh = udp_hdr(skb);
	udpdata = (__u8 *)uh + sizeof(struct udphdr);
	udpdata32 = (__be32 *)udpdata;

	switch (encap_type) {
	default:
	case UDP_ENCAP_ESPINUDP:
		if (len == 1 && udpdata[0] == 0xff) {
			goto drop; // a NAT keep-alive
		} else if (len > XFRM4_ESP_HDR_LEN && udpdata32[0] != 0) {
			len = sizeof(struct udphdr);
		} else {
			return 1; // IKE
		}
		break;
	case UDP_ENCAP_ESPINUDP_NON_IKE:
		if (len == 1 && udpdata[0] == 0xff) {
			goto drop;
		} else if (len > XFRM4_NON_IKE_MARKER_LEN + XFRM4_ESP_HDR_LEN &&
			   udpdata32[0] == 0 && udpdata32[1] == 0) {
			len = sizeof(struct udphdr) + XFRM4_NON_IKE_MARKER_LEN;
		} else {
			return 1;
		}
		break;
	}

	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		goto drop;

	iph = ip_hdr(skb);
	iphlen = iph->ihl << 2;
	iph->tot_len = htons((u16)(ntohs(iph->tot_len) - len));
	if ((int)skb->len < iphlen + len)
		goto drop;

	__skb_pull(skb, (unsigned int)len);
	skb_reset_transport_header(skb);

	return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);

drop:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);
