// The UDP wire header and the UDP-level socket option numbers user space sees.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>

// Ports, length and checksum are in network byte order. For UDP-Lite `len` is the checksum
// coverage (0: the whole datagram).
struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};
static_assert(sizeof(struct udphdr) == 8);

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (struct udphdr *)skb_transport_header(skb);
}

// Socket options of levels SOL_UDP (17) and SOL_UDPLITE (136).
#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102

// Values of UDP_ENCAP (udp_sock.encap_type).
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3
