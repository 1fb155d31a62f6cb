// IPv4's helpers for the packet-filter core: checksums, route lookups and re-routing of IPv4
// packets, reached through the family's helper table (nf_ip_afinfo), and ip_route_me_harder,
// which re-routes a locally generated packet after a hook changed its addresses.
#pragma once
#include <norvo/types.h>
#include <norvo/netfilter.h>

struct sk_buff;
struct net;
struct net_device;
struct dst_entry;
struct flowi;

// STAND-IN: the packet-filter core's records as these helpers use them; the core (hook lists,
// queueing to user space) is not built, and will own these declarations when it is.
struct nf_hook_state {
	unsigned int hook;
	int thresh;
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	int (*okfn)(struct sock *, struct sk_buff *);
};

// A packet queued to user space; the family's saved route key follows the record.
struct nf_queue_entry {
	struct sk_buff *skb;
	unsigned int id;
	struct nf_hook_state state;
	u16 size; // of the record and the route key
};

static inline void *nf_queue_entry_reroute(const struct nf_queue_entry *entry)
{
	return (void *)(entry + 1);
}

// A family's helper table.
struct nf_afinfo {
	unsigned short family;
	__sum16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
			    u8 protocol);
	__sum16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				    unsigned int len, u8 protocol);
	int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
	int (*saveroute)(const struct sk_buff *skb, struct nf_queue_entry *entry);
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
	int route_key_size;
};

// The route key of a packet queued at the local-output point: what re-routing depends on.
struct ip_rt_info {
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

extern "C" {
// STAND-IN (packet-filter core): the registry of family helper tables.
int nf_register_afinfo(const struct nf_afinfo *afinfo);
const struct nf_afinfo *nf_get_afinfo(unsigned short family);

__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
			       unsigned int len, u8 protocol);
int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
int nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry);
int nf_ip_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry);
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);
}
