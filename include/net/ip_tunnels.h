// What IP tunnel devices (IP-in-IP, GRE, UDP tunnels, loaded as modules) build on: sending a
// packet inside a new outer IPv4 header, stripping an outer header on receive, preparing a
// packet's offload state before encapsulation, and summing a tunnel device's counters.
#pragma once
#include <norvo/types.h>
#include <norvo/netdevice.h>

struct sock;
struct sk_buff;
struct rtable;

extern "C" {
int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src,
		  __be32 dst, u8 proto, u8 tos, u8 ttl, __be16 df, bool xnet);
int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto);
struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask);
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
						struct rtnl_link_stats64 *tot);
}
