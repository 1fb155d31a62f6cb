// IPv6's helpers for the packet-filter core: checksums, route lookups and re-routing of IPv6
// packets, reached through the family's helper table, the address check offered to filter
// modules (nf_ipv6_ops), and ip6_route_me_harder.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/netfilter.h>
#include <net/netfilter/nf_queue.h>

struct sk_buff;
struct net;
struct net_device;
struct dst_entry;
struct flowi;

// The route key of a packet queued at the local-output point: what re-routing depends on.
struct ip6_rt_info {
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 mark;
};
static_assert(sizeof(struct ip6_rt_info) == 36);

// IPv6 functions filter modules reach without linking to the family.
struct nf_ipv6_ops {
	int (*chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			int strict);
};

extern "C" {
extern const struct nf_ipv6_ops *nf_ipv6_ops; // (r) RCU; set while the family is up

__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				unsigned int len, u8 protocol);
int nf_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
int nf_ip6_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry);
int nf_ip6_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry);
}
