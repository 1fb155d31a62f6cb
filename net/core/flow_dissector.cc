// The flow dissector and the flow hash: parse a packet's headers (through VLAN, PPPoE, GRE and
// IP-in-IP encapsulation) far enough to name its flow, hash that symmetrically, and find where
// the transport payload starts.
//
// Everything read here comes off the wire: every header is read through fd_header(), which checks
// it lies within what the caller supplied (or copies it out of the buffer's fragments) before a
// byte of it is looked at. The dissector is reentrant and writes only the caller's keys; the hash
// seed is drawn once, under hashrnd_lock, and read without locks after flow_hashrnd_ready is seen.
#include <norvo/flow_dissector.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/skbuff.h>
#include <norvo/jhash.h>
#include <norvo/random.h>
#include <norvo/spinlock.h>
#include <norvo/compiler.h>
#include <asm/barrier.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/export.h>

// PPP protocol numbers behind a PPPoE session header.
enum : u16 { FD_PPP_IP = 0x0021, FD_PPP_IPV6 = 0x0057 };
// Transport protocol numbers.
enum : u8 {
	FD_IPPROTO_ICMP = 1,
	FD_IPPROTO_IGMP = 2,
	FD_IPPROTO_IPIP = 4,
	FD_IPPROTO_TCP = 6,
	FD_IPPROTO_UDP = 17,
	FD_IPPROTO_DCCP = 33,
	FD_IPPROTO_IPV6 = 41,
	FD_IPPROTO_GRE = 47,
	FD_IPPROTO_ESP = 50,
	FD_IPPROTO_AH = 51,
	FD_IPPROTO_ICMPV6 = 58,
	FD_IPPROTO_SCTP = 132,
	FD_IPPROTO_UDPLITE = 136,
};

// Wire layouts, as far as the dissector reads them.
struct fd_iphdr {
	u8 ihl_version; // header length in words in the low nibble
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off; // flags and fragment offset
	u8 ttl;
	u8 protocol;
	__be16 check;
	__be32 saddr;
	__be32 daddr;
};
static_assert(sizeof(struct fd_iphdr) == 20);
static constexpr u16 FD_IP_MF = 0x2000, FD_IP_OFFSET = 0x1fff;

struct fd_ipv6hdr {
	__be32 ver_class_label; // version, traffic class, 20-bit flow label
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	__be32 saddr[4];
	__be32 daddr[4];
};
static_assert(sizeof(struct fd_ipv6hdr) == 40);
static constexpr u32 FD_IPV6_FLOWLABEL_MASK = 0x000fffff;

struct fd_vlan_hdr {
	__be16 tci;
	__be16 encapsulated_proto;
};
static_assert(sizeof(struct fd_vlan_hdr) == 4);

// The 6-byte PPPoE session header and the PPP protocol behind it.
struct fd_pppoe_hdr {
	u8 ver_type;
	u8 code;
	__be16 sid;
	__be16 length;
	__be16 ppp_proto;
};
static_assert(sizeof(struct fd_pppoe_hdr) == 8);

struct fd_gre_hdr {
	__be16 flags;
	__be16 proto;
};
static_assert(sizeof(struct fd_gre_hdr) == 4);
static constexpr u16 FD_GRE_CSUM = 0x8000, FD_GRE_ROUTING = 0x4000, FD_GRE_KEY = 0x2000,
		     FD_GRE_SEQ = 0x1000, FD_GRE_VERSION = 0x0007;

// The TIPC header: the source node is its fourth word.
static constexpr int FD_TIPC_HLEN = 16, FD_TIPC_SRCNODE = 12;
// An FCoE header and its encapsulation header, up to the FC frame.
static constexpr int FD_FCOE_HLEN = 38;

// n bytes at offset o of the packet: in place when they lie within the first hlen bytes of data,
// else copied out of the buffer's fragments into buf; NULL when they cannot be had.
static void *fd_header(const struct sk_buff *skb, int o, int n, void *data, int hlen, void *buf)
{
	if (o >= 0 && o + n <= hlen)
		return (u8 *)data + o;
	if (!skb || o < 0 || skb_copy_bits(skb, o, buf, n) < 0)
		return NULL;
	return buf;
}

bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow, void *data,
			__be16 proto_be, int nhoff, int hlen)
{
	u16 proto;
	u8 ip_proto;

	if (!data) {
		data = skb->data;
		proto_be = skb->protocol;
		nhoff = skb_network_offset(skb);
		hlen = skb_headlen(skb);
	}
	proto = ntohs(proto_be);
	memset(flow, 0, sizeof(*flow));

again:
	switch (proto) {
	case ETH_P_IP: {
		struct fd_iphdr buf;
		const struct fd_iphdr *iph;
ip:
		iph = (const struct fd_iphdr *)fd_header(skb, nhoff, sizeof(buf), data, hlen, &buf);
		if (!iph || (iph->ihl_version & 0xf) < 5)
			return false;
		nhoff += (iph->ihl_version & 0xf) * 4;
		ip_proto = iph->protocol;
		if (ntohs(iph->frag_off) & (FD_IP_MF | FD_IP_OFFSET))
			ip_proto = 0;
		if (skb) {
			flow->src = iph->saddr;
			flow->dst = iph->daddr;
		}
		break;
	}
	case ETH_P_IPV6: {
		struct fd_ipv6hdr buf;
		const struct fd_ipv6hdr *iph;
ipv6:
		iph = (const struct fd_ipv6hdr *)fd_header(skb, nhoff, sizeof(buf), data, hlen, &buf);
		if (!iph)
			return false;
		ip_proto = iph->nexthdr;
		nhoff += sizeof(*iph);
		if (skb) {
			flow->src = iph->saddr[0] ^ iph->saddr[1] ^ iph->saddr[2] ^ iph->saddr[3];
			flow->dst = iph->daddr[0] ^ iph->daddr[1] ^ iph->daddr[2] ^ iph->daddr[3];
			u32 label = ntohl(iph->ver_class_label) & FD_IPV6_FLOWLABEL_MASK;
			// The label already names the flow; what follows need not be parsed.
			if (label) {
				flow->n_proto = htons(proto);
				flow->ip_proto = ip_proto;
				flow->ports = htonl(label);
				flow->thoff = (u16)nhoff;
				return true;
			}
		}
		break;
	}
	case ETH_P_8021Q:
	case ETH_P_8021AD: {
		struct fd_vlan_hdr buf;
		const struct fd_vlan_hdr *vlan;

		vlan = (const struct fd_vlan_hdr *)fd_header(skb, nhoff, sizeof(buf), data, hlen, &buf);
		if (!vlan)
			return false;
		proto = ntohs(vlan->encapsulated_proto);
		nhoff += sizeof(*vlan);
		goto again;
	}
	case ETH_P_PPP_SES: {
		struct fd_pppoe_hdr buf;
		const struct fd_pppoe_hdr *hdr;

		hdr = (const struct fd_pppoe_hdr *)fd_header(skb, nhoff, sizeof(buf), data, hlen, &buf);
		if (!hdr)
			return false;
		nhoff += sizeof(*hdr);
		switch (ntohs(hdr->ppp_proto)) {
		case FD_PPP_IP:
			proto = ETH_P_IP;
			goto ip;
		case FD_PPP_IPV6:
			proto = ETH_P_IPV6;
			goto ipv6;
		default:
			return false;
		}
	}
	case ETH_P_TIPC: {
		u8 buf[FD_TIPC_HLEN];
		const u8 *hdr = (const u8 *)fd_header(skb, nhoff, sizeof(buf), data, hlen, buf);

		if (!hdr)
			return false;
		if (skb)
			memcpy(&flow->src, hdr + FD_TIPC_SRCNODE, sizeof(flow->src));
		flow->n_proto = htons(proto);
		flow->thoff = (u16)nhoff;
		return true;
	}
	case ETH_P_FCOE:
		flow->thoff = (u16)(nhoff + FD_FCOE_HLEN);
		return false;
	default:
		return false;
	}

	switch (ip_proto) {
	case FD_IPPROTO_GRE: {
		struct fd_gre_hdr buf;
		const struct fd_gre_hdr *hdr;

		hdr = (const struct fd_gre_hdr *)fd_header(skb, nhoff, sizeof(buf), data, hlen, &buf);
		if (!hdr)
			return false;
		u16 flags = ntohs(hdr->flags);
		// Other versions and source routing are not followed: the flow ends at GRE.
		if (flags & (FD_GRE_VERSION | FD_GRE_ROUTING))
			break;
		proto = ntohs(hdr->proto);
		nhoff += sizeof(*hdr);
		if (flags & FD_GRE_CSUM)
			nhoff += 4;
		if (flags & FD_GRE_KEY)
			nhoff += 4;
		if (flags & FD_GRE_SEQ)
			nhoff += 4;
		if (proto == ETH_P_TEB) {
			struct ethhdr ebuf;
			const struct ethhdr *eth;

			eth = (const struct ethhdr *)fd_header(skb, nhoff, sizeof(ebuf), data, hlen,
								  &ebuf);
			if (!eth)
				return false;
			proto = ntohs(eth->h_proto);
			nhoff += sizeof(*eth);
		}
		goto again;
	}
	case FD_IPPROTO_IPIP:
		proto = ETH_P_IP;
		goto ip;
	case FD_IPPROTO_IPV6:
		proto = ETH_P_IPV6;
		goto ipv6;
	default:
		break;
	}

	flow->n_proto = htons(proto);
	flow->ip_proto = ip_proto;
	flow->thoff = (u16)nhoff;
	if (skb)
		flow->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
	return true;
}
EXPORT_SYMBOL(__skb_flow_dissect);

// Where the port word (or SPI) sits after the transport header's start; -1 for none.
static int proto_ports_offset(u8 ip_proto)
{
	switch (ip_proto) {
	case FD_IPPROTO_TCP:
	case FD_IPPROTO_UDP:
	case FD_IPPROTO_DCCP:
	case FD_IPPROTO_ESP:
	case FD_IPPROTO_SCTP:
	case FD_IPPROTO_UDPLITE:
		return 0;
	case FD_IPPROTO_AH:
		return 4;
	default:
		return -1;
	}
}

__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, void *data,
			    int hlen)
{
	int poff = proto_ports_offset(ip_proto);
	__be32 buf;
	const __be32 *ports;

	if (!data) {
		data = skb->data;
		hlen = skb_headlen(skb);
	}
	if (poff < 0)
		return 0;
	ports = (const __be32 *)fd_header(skb, thoff + poff, sizeof(buf), data, hlen, &buf);
	if (!ports)
		return 0;
	__be32 v;
	memcpy(&v, ports, sizeof(v)); // a header pointer need not be aligned
	return v;
}
EXPORT_SYMBOL(__skb_flow_get_ports);

u32 flow_hashrnd_seed;
bool flow_hashrnd_ready;
static DEFINE_SPINLOCK(hashrnd_lock);

u32 flow_hashrnd_draw(void)
{
	unsigned long flags;

	// Hashes are taken in interrupt context too (the receive path).
	spin_lock_irqsave(&hashrnd_lock, flags);
	if (!flow_hashrnd_ready) {
		get_random_bytes(&flow_hashrnd_seed, sizeof(flow_hashrnd_seed));
		smp_wmb(); // the seed before the flag that publishes it
		WRITE_ONCE(flow_hashrnd_ready, true);
	}
	spin_unlock_irqrestore(&hashrnd_lock, flags);
	return flow_hashrnd_seed;
}

u32 flow_hash_from_v4(__be32 src, __be32 dst, u32 ports)
{
	return __flow_hash_from_v4(src, dst, ports);
}
EXPORT_SYMBOL(flow_hash_from_v4);

u32 flow_hash_from_keys(struct flow_keys *keys)
{
	u32 hash;

	// Both directions of a connection must agree: the smaller address (then port) goes first.
	if ((u32)keys->dst < (u32)keys->src ||
	    ((u32)keys->dst == (u32)keys->src && (u16)keys->port16[1] < (u16)keys->port16[0])) {
		__be32 a = keys->src;
		keys->src = keys->dst;
		keys->dst = a;
		__be16 p = keys->port16[0];
		keys->port16[0] = keys->port16[1];
		keys->port16[1] = p;
	}
	hash = jhash_3words((u32)keys->dst, (u32)keys->src, (u32)keys->ports, flow_hashrnd());
	// 0 means "no hash" to the buffer's readers.
	return hash ? hash : 1;
}
EXPORT_SYMBOL(flow_hash_from_keys);

void __skb_get_hash(struct sk_buff *skb)
{
	struct flow_keys keys;

	if (!skb_flow_dissect(skb, &keys))
		return;
	if (keys.ports)
		skb->l4_hash = 1;
	skb->sw_hash = 1;
	skb->hash = flow_hash_from_keys(&keys);
}
EXPORT_SYMBOL(__skb_get_hash);

u32 __skb_get_poff(const struct sk_buff *skb, void *data, const struct flow_keys *keys, int hlen)
{
	u32 poff = keys->thoff;

	switch (keys->ip_proto) {
	case FD_IPPROTO_TCP: {
		// The data offset is the high nibble of the TCP header's 13th byte.
		u8 buf;
		const u8 *doff = (const u8 *)fd_header(skb, (int)poff + 12, 1, data, hlen, &buf);

		if (!doff)
			return poff;
		poff += max(20u, (u32)(*doff >> 4) * 4);
		break;
	}
	case FD_IPPROTO_UDP:
	case FD_IPPROTO_UDPLITE:
	case FD_IPPROTO_ICMP:
	case FD_IPPROTO_ICMPV6:
	case FD_IPPROTO_IGMP:
		poff += 8;
		break;
	case FD_IPPROTO_DCCP:
	case FD_IPPROTO_SCTP:
		poff += 12;
		break;
	default:
		break;
	}
	return poff;
}

u32 skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys keys;

	if (!skb_flow_dissect(skb, &keys))
		return 0;
	return __skb_get_poff(skb, skb->data, &keys, skb_headlen(skb));
}
