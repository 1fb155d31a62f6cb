// The flow dissector: what identifies a packet's flow (addresses, transport protocol, ports) and
// the symmetric flow hash built from it, stored in the buffer for steering and queue selection.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>
#include <norvo/jhash.h>

extern "C" {

// The dissector's result; every multi-byte field is in network order except thoff.
struct flow_keys {
	// IPv4 address, or the XOR of an IPv6 address's four words, or a TIPC node.
	__be32 src;
	__be32 dst;
	union {
		__be32 ports; // or the IPv6 flow label, or an SPI
		__be16 port16[2];
	};
	u16 thoff; // transport header, from the start of the data
	__be16 n_proto;
	u8 ip_proto; // 0 for any IPv4 fragment
};

bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow, void *data,
			__be16 proto, int nhoff, int hlen);
static inline bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow)
{
	return __skb_flow_dissect(skb, flow, NULL, 0, 0, 0);
}
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, void *data,
			    int hlen);
u32 flow_hash_from_keys(struct flow_keys *keys);
void __skb_get_hash(struct sk_buff *skb);
u32 __skb_get_poff(const struct sk_buff *skb, void *data, const struct flow_keys *keys, int hlen);
u32 skb_get_poff(const struct sk_buff *skb);
// flow_hash_from_keys of the keys that hold just these addresses and ports word
// (flow_ports_word).
u32 flow_hash_from_v4(__be32 src, __be32 dst, u32 ports);

// The hashes' seed, drawn on first use (flow_hashrnd_draw) and published by the flag.
extern u32 flow_hashrnd_seed;
extern bool flow_hashrnd_ready;
u32 flow_hashrnd_draw(void);

static __always_inline u32 flow_hashrnd(void)
{
	if (likely(READ_ONCE(flow_hashrnd_ready))) {
		smp_rmb(); // pairs with the smp_wmb() before flow_hashrnd_ready is set
		return flow_hashrnd_seed;
	}
	return flow_hashrnd_draw();
}

// flow_hash_from_v4's body: in line in IPv4's connect, which hashes every active open's flow,
// where the call's frame cost as much as a fifth of the hash.
static __always_inline u32 __flow_hash_from_v4(__be32 src, __be32 dst, u32 ports)
{
	// The keys' order of flow_hash_from_keys, without a structure to fill and swap in memory.
	if ((u32)dst < (u32)src || ((u32)dst == (u32)src && (u16)(ports >> 16) < (u16)ports)) {
		__be32 a = src;

		src = dst;
		dst = a;
		ports = ports >> 16 | ports << 16;
	}
	u32 hash = jhash_3words((u32)dst, (u32)src, ports, flow_hashrnd());

	return hash ? hash : 1;
}

// The keys' ports word: the first port in the lower address.
static inline u32 flow_ports_word(__be16 sport, __be16 dport)
{
	return (u32)(u16)sport | (u32)(u16)dport << 16;
}

// The buffer's flow hash, computed on first use; 0 when the packet cannot be dissected.
static inline u32 skb_get_hash(struct sk_buff *skb)
{
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	return skb->hash;
}

} // extern "C"
