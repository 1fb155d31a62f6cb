// Test fixture of the IPv4 receive, options and forwarding suites (test image only): the
// namespace's IP and ICMP counters summed over CPUs, a builder of received IPv4 packets with
// any header fault, a capture device that keeps what the stack transmits (no ARP, no queue, so
// a packet routed out of it is in its list when the send returns), a recording upper protocol,
// and receiving a packet the way the device layer does.
#pragma once
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/snmp.h>
#include <norvo/if_packet.h>
#include <norvo/bottom_half.h>
#include "devinet_fixture.h"
#include "../core/net_testkit.h"

// ---- counters ----

static inline u64 ipt_ip_stat(struct net *net, int field)
{
	u64 sum = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		const struct ipstats_mib *m = per_cpu_ptr(net->mib.ip_statistics, cpu);
		unsigned int seq;
		u64 v;

		do {
			seq = read_seqcount_begin(&m->syncp);
			v = m->mibs[field];
		} while (read_seqcount_retry(&m->syncp, seq));
		sum += v;
	}
	return sum;
}

static inline unsigned long ipt_net_stat(struct net *net, int field)
{
	return netkit_mib_sum(net->mib.net_statistics, field);
}

// ICMP messages of this type the namespace sent.
static inline long ipt_icmp_out(struct net *net, int type)
{
	return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[0x100 + type]);
}

// A snapshot of the IP counters, for before/after deltas.
struct ipt_stats {
	u64 v[IPSTATS_MIB_COUNTERS];
};

static inline void ipt_stats_take(struct net *net, struct ipt_stats *s)
{
	for (int i = 1; i < IPSTATS_MIB_COUNTERS; i++)
		s->v[i] = ipt_ip_stat(net, i);
}

static inline long ipt_delta(struct net *net, const struct ipt_stats *before, int field)
{
	return (long)(ipt_ip_stat(net, field) - before->v[field]);
}

// ---- packets ----

struct ipt_pkt {
	__be32 saddr, daddr;
	u8 protocol;
	u8 ttl; // 0: 64
	u8 tos;
	u16 frag_off; // host order
	const u8 *opts; // option bytes after the 20-byte header
	int optlen;
	int payload; // bytes after the header
	int pad; // link-layer padding after the datagram
	int ihl; // 0: from optlen
	int version; // 0: 4
	int tot_len; // 0: header + payload
	bool bad_csum;
};

static inline struct sk_buff *ipt_build(struct net_device *dev, const struct ipt_pkt &p)
{
	int hlen = 20 + p.optlen;
	int len = hlen + p.payload + p.pad;
	struct sk_buff *skb = alloc_skb(len + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *b = (u8 *)skb_put(skb, len);
	memset(b, 0, len);
	struct iphdr *iph = (struct iphdr *)b;
	iph->version = p.version ? p.version : 4;
	iph->ihl = p.ihl ? p.ihl : hlen / 4;
	iph->tos = p.tos;
	iph->tot_len = htons(p.tot_len ? p.tot_len : hlen + p.payload);
	iph->id = htons(0x1234);
	iph->frag_off = htons(p.frag_off);
	iph->ttl = p.ttl ? p.ttl : 64;
	iph->protocol = p.protocol;
	iph->saddr = p.saddr;
	iph->daddr = p.daddr;
	if (p.optlen && p.opts)
		memcpy(b + 20, p.opts, p.optlen);
	for (int i = 0; i < p.payload; i++)
		b[hlen + i] = (u8)i;
	iph->check = ip_fast_csum(b, hlen / 4);
	if (p.bad_csum)
		iph->check ^= htons(0x0101);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

// Receives as the device layer does: bottom halves off, inside one RCU section.
static inline int ipt_rcv(struct sk_buff *skb)
{
	return netkit_as_input([skb] { return ip_rcv(skb, skb->dev, nullptr, skb->dev); });
}

// ---- capture device ----

// The kit's device keeping the first IPT_CAP_MAX frames it transmits (the rest are freed), up,
// with local/plen on it. Frames go to the broadcast address: nothing waits for address
// resolution.
#define IPT_CAP_MAX 8

static inline struct net_device *ipt_cap_register(struct ktest *t, __be32 local, int plen)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x20, 0x00, 0x01 };
	struct net_device *dev = netkit_dev_register(t, netkit_capture_cfg("ipt%d", mac, IPT_CAP_MAX));

	if (!dev)
		return nullptr;
	// The captured frames are the IPv4 cases' alone.
	tdev_ipv6_off(dev);
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ifa_add(dev, local, plen, RT_SCOPE_UNIVERSE), 0);
	return dev;
}

// The IPv4 header of a captured frame.
static inline const struct iphdr *ipt_cap_iph(const struct sk_buff *skb)
{
	return (const struct iphdr *)skb_network_header(skb);
}

// The ICMP message of a captured frame, or null when it is not one.
static inline const struct icmphdr *ipt_cap_icmp(const struct sk_buff *skb)
{
	const struct iphdr *iph = ipt_cap_iph(skb);

	if (iph->protocol != IPPROTO_ICMP)
		return nullptr;
	return (const struct icmphdr *)((const u8 *)iph + iph->ihl * 4);
}

// Turns IPv4 forwarding of one device on or off; cached input routes go stale.
static inline void ipt_set_forwarding(struct net_device *dev, int on)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (in_dev)
		IN_DEV_CONF_SET(in_dev, FORWARDING, on);
	rtnl_unlock();
	rt_cache_flush(dev_net(dev));
}

// ICMP sends through per-CPU control sockets made at its start-up; without them no error
// leaves, and the checks that read the error on the wire cannot run.
static inline bool ipt_icmp_up(struct ktest *t)
{
	if (init_net.ipv4.icmp_sk)
		return true;
	printk("ktest:     %s: ICMP has no control sockets; wire checks of errors skipped\n", t->name);
	return false;
}

// ---- a recording upper protocol ----

struct ipt_proto_rec {
	int calls;
	unsigned int last_len; // bytes after the IP header, as the handler saw them
	int last_proto;
	u8 last_first; // first byte after the header
	int ret; // what the handler returns (negative: re-dispatch)
};
