// Segmentation and receive-coalescing offload of IPv6 and the transports above it: the handlers
// the device layer reaches through the Ethernet type 0x86DD record, and the per-next-header
// records of inet6_offloads (read under RCU) that TCP, UDP and the skippable extension headers
// register.
#pragma once
#include <norvo/types.h>
#include <norvo/netdevice.h>

struct sk_buff;

// The segmentation types the IPv6 layer passes on to the protocol above it.
#define IPV6_GSO_TYPES \
	(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_GRE | \
	 SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_TCPV6 | SKB_GSO_UDP_TUNNEL | \
	 SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM)

extern "C" {
// IPv6.
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto);
int ipv6_exthdrs_offload_init(void);

// TCP over IPv6: the records need only the shared TCP core, not TCP sockets of the family.
struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp6_gro_complete(struct sk_buff *skb, int thoff);
int tcpv6_offload_init(void);

// UDP over IPv6.
struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **udp6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp6_gro_complete(struct sk_buff *skb, int nhoff);
int udpv6_offload_init(void);
}
