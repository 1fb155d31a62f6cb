// Segmentation and receive-coalescing offload of IPv4 and the protocols above it: the handlers
// the device layer reaches through ip_packet_offload and inet_offloads, and the registry through
// which UDP tunnel modules take over coalescing of the packets sent to their port.
//
// The registry is a singly linked list, newest first, written under udp_offload_lock and read
// under RCU; entries are freed after an RCU-sched grace period.
#pragma once
#include <norvo/types.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>

struct sk_buff;
struct udphdr;
struct udp_offload;

struct udp_offload_callbacks {
	struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb,
					struct udp_offload *uo);
	int (*gro_complete)(struct sk_buff *skb, int nhoff, struct udp_offload *uo);
};

// Supplied by a tunnel module.
struct udp_offload {
	__be16 port; // UDP destination port
	u8 ipproto; // what follows the UDP header, for the coalescing control block
	struct udp_offload_callbacks callbacks;
};

// One registry entry.
struct udp_offload_priv {
	struct udp_offload *offload;
	struct rcu_head rcu;
	struct udp_offload_priv *next;
};

// The segmentation types IPv4 knows how to pass through.
#define INET_GSO_TYPES \
	(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_GRE | \
	 SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_TCPV6 | SKB_GSO_UDP_TUNNEL | \
	 SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM)

extern "C" {
// IPv4.
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);

// UDP.
struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp4_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features,
				       bool is_ipv6);
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh);
int udp_gro_complete(struct sk_buff *skb, int nhoff);
int udp_add_offload(struct udp_offload *uo);
void udp_del_offload(struct udp_offload *uo);
int udpv4_offload_init(void);

// TCP.
struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);
int tcp_gro_complete(struct sk_buff *skb);
int tcpv4_offload_init(void);

// GRE.
struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int gre_gro_complete(struct sk_buff *skb, int nhoff);
}
