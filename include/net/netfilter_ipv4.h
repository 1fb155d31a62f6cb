// IPv4's helpers for the packet-filter core: checksums, route lookups and re-routing of IPv4
// packets, reached through the family's helper table (nf_ip_afinfo), and ip_route_me_harder,
// which re-routes a locally generated packet after a hook changed its addresses.
#pragma once
#include <norvo/types.h>
#include <norvo/netfilter.h>
#include <net/netfilter/nf_queue.h>

struct sk_buff;
struct net;
struct net_device;
struct dst_entry;
struct flowi;

// The route key of a packet queued at the local-output point: what re-routing depends on.
struct ip_rt_info {
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

extern "C" {
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
			       unsigned int len, u8 protocol);
int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
int nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry);
int nf_ip_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry);
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);
}
