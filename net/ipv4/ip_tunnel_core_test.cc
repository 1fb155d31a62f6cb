// Tunnel helpers: stripping an outer header (the inner protocol named by the tunnel or read from
// a bridged frame), readying a packet's offload state for encapsulation, and summing a tunnel
// device's counters over every CPU.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/if_link.h>
#include <norvo/if_packet.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/ip_tunnels.h>
#include <net/route.h>
#include <norvo/ip.h>
#include "ip_sock_fixture.h"

static struct ktest_mem mem_before;

// An outer header of hlen bytes, then an inner Ethernet header of type inner_type, then data:
// len bytes in all.
static struct sk_buff *tunnelled(unsigned int hlen, u16 inner_type, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(i * 3 + 1);
	if (len >= hlen + ETH_HLEN) {
		p[hlen + 12] = (u8)(inner_type >> 8);
		p[hlen + 13] = (u8)inner_type;
	}
	skb_reset_network_header(skb);
	return skb;
}

static void pull_header_table(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int hlen, len;
		u16 inner_proto, inner_type;
		int ret;
		u16 protocol;
	} cases[] = {
		{ "IPv4 inside", 24, 100, ETH_P_IP, 0, 0, ETH_P_IP },
		{ "bridged frame with a type", 8, 100, ETH_P_TEB, ETH_P_ARP, 0, ETH_P_ARP },
		{ "bridged frame with a length", 8, 100, ETH_P_TEB, 0x05DC, 0, ETH_P_802_2 },
		{ "bridged frame at the type boundary", 8, 100, ETH_P_TEB, 0x0600, 0, 0x0600 },
		{ "bridged frame shorter than its header", 8, 8 + ETH_HLEN - 1, ETH_P_TEB, 0, -ENOMEM,
		  0 },
		{ "header longer than the packet", 40, 30, ETH_P_IP, 0, -ENOMEM, 0 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = tunnelled(c.hlen, c.inner_type, c.len);
		KTEST_ASSERT(t, skb);
		skb->pkt_type = PACKET_OTHERHOST;
		skb->protocol = htons(ETH_P_IP);
		skb->vlan_tci = 5;
		skb->hash = 0x1234;
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = csum_partial(skb->data, skb->len, 0);
		const u8 *start = skb->data;

		int ret = iptunnel_pull_header(skb, c.hlen, htons(c.inner_proto));
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.name, ret);
		if (!c.ret) {
			KTEST_EXPECT_MSG(t, skb->protocol == htons(c.protocol), "%s: protocol %04x",
					 c.name, ntohs(skb->protocol));
			KTEST_EXPECT_MSG(t, skb->data == start + c.hlen && skb->len == c.len - c.hlen,
					 "%s: not pulled", c.name);
			// A complete sum still covers exactly what is left.
			KTEST_EXPECT_MSG(t, csum_fold(skb->csum) ==
						    csum_fold(csum_partial(skb->data, skb->len, 0)),
					 "%s: checksum", c.name);
			KTEST_EXPECT_MSG(t, skb->pkt_type == PACKET_HOST && !skb->vlan_tci && !skb->hash &&
						    !skb_dst(skb),
				 "%s: state kept", c.name);
		}
		kfree_skb(skb);
	}
}

static void pull_header_keeps_a_transport_hash(struct ktest *t)
{
	struct sk_buff *skb = tunnelled(8, 0, 60);

	KTEST_ASSERT(t, skb);
	skb->hash = 0xabcd;
	skb->l4_hash = 1;
	KTEST_EXPECT_EQ(t, iptunnel_pull_header(skb, 8, htons(ETH_P_IP)), 0);
	KTEST_EXPECT_EQ(t, skb->hash, 0xabcdu);
	kfree_skb(skb);
}

static void handle_offloads_table(struct ktest *t)
{
	static const struct {
		const char *name;
		bool gso;
		u8 ip_summed;
		bool csum_help;
		u8 want_summed;
		bool want_encap;
	} cases[] = {
		{ "segmentation packet", true, CHECKSUM_PARTIAL, true, CHECKSUM_PARTIAL, true },
		{ "checksum to finish, helped", false, CHECKSUM_PARTIAL, true, CHECKSUM_NONE, false },
		{ "checksum to finish, left to the device", false, CHECKSUM_PARTIAL, false,
		  CHECKSUM_PARTIAL, true },
		{ "checksum verified on the way in", false, CHECKSUM_UNNECESSARY, false,
		  CHECKSUM_NONE, true },
	};

	for (const auto &c : cases) {
		ktest_mem_take(&mem_before);
		// 20 bytes of network header, then an 8-byte transport header and data.
		struct sk_buff *skb = tunnelled(0, 0, 100);
		KTEST_ASSERT(t, skb);
		skb_set_transport_header(skb, 20);
		skb_reset_mac_header(skb);
		skb->ip_summed = c.ip_summed;
		if (c.ip_summed == CHECKSUM_PARTIAL) {
			skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
			skb->csum_offset = 6;
			*(__sum16 *)(skb->data + 26) = 0;
		}
		if (c.gso) {
			skb_shinfo(skb)->gso_size = 40;
			skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		}
		// A clone shares the information the type lives in.
		struct sk_buff *clone = c.gso ? skb_clone(skb, GFP_KERNEL) : NULL;
		if (c.gso)
			KTEST_ASSERT(t, clone);

		struct sk_buff *out = iptunnel_handle_offloads(skb, c.csum_help, SKB_GSO_GRE);
		KTEST_EXPECT_MSG(t, out == skb, "%s: %p", c.name, out);
		if (out != skb) {
			kfree_skb(clone);
			continue;
		}
		KTEST_EXPECT_MSG(t, skb->ip_summed == c.want_summed, "%s: ip_summed %u", c.name,
				 skb->ip_summed);
		KTEST_EXPECT_MSG(t, skb->encapsulation == c.want_encap, "%s: encapsulation", c.name);
		KTEST_EXPECT_MSG(t, skb_inner_transport_header(skb) == skb_transport_header(skb) &&
					    skb_inner_network_header(skb) == skb_network_header(skb),
				 "%s: inner headers", c.name);
		if (c.gso) {
			KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_type == (SKB_GSO_TCPV4 | SKB_GSO_GRE),
					 "%s: type %x", c.name, skb_shinfo(skb)->gso_type);
			KTEST_EXPECT_MSG(t, skb_shinfo(clone)->gso_type == SKB_GSO_TCPV4,
					 "%s: the clone's type changed", c.name);
		}
		if (c.want_summed == CHECKSUM_NONE && c.ip_summed == CHECKSUM_PARTIAL)
			KTEST_EXPECT_MSG(t, !csum_fold(skb_checksum(skb, 20, 80, 0)),
					 "%s: checksum not finished", c.name);
		kfree_skb(clone);
		kfree_skb(skb);
		KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
	}
}

static void stats_sum_every_cpu(struct ktest *t)
{
	struct net_device *dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	struct rtnl_link_stats64 tot;
	u64 ncpu = 0;
	int cpu;

	KTEST_ASSERT(t, dev);
	dev->tstats = alloc_percpu(struct pcpu_sw_netstats);
	KTEST_ASSERT(t, dev->tstats);
	for_each_possible_cpu(cpu) {
		struct pcpu_sw_netstats *s = per_cpu_ptr(dev->tstats, cpu);

		s->rx_packets = 1;
		s->rx_bytes = 100;
		s->tx_packets = 2;
		s->tx_bytes = 0x100000000ull; // beyond 32 bits
		ncpu++;
	}
	dev->stats.rx_errors = 3;
	dev->stats.rx_crc_errors = 4;
	dev->stats.tx_dropped = 5;
	dev->stats.collisions = 6;
	dev->stats.multicast = 7;
	dev->stats.rx_dropped = 8;
	dev->stats.rx_packets = 999; // the per-CPU counters are the ones that count

	memset(&tot, 0, sizeof(tot));
	KTEST_EXPECT(t, ip_tunnel_get_stats64(dev, &tot) == &tot);
	KTEST_EXPECT_EQ(t, tot.rx_packets, ncpu);
	KTEST_EXPECT_EQ(t, tot.rx_bytes, 100 * ncpu);
	KTEST_EXPECT_EQ(t, tot.tx_packets, 2 * ncpu);
	KTEST_EXPECT(t, tot.tx_bytes == 0x100000000ull * ncpu);
	KTEST_EXPECT_EQ(t, tot.rx_errors, 3u);
	KTEST_EXPECT_EQ(t, tot.rx_crc_errors, 4u);
	KTEST_EXPECT_EQ(t, tot.tx_dropped, 5u);
	KTEST_EXPECT_EQ(t, tot.collisions, 6u);
	KTEST_EXPECT_EQ(t, tot.multicast, 7u);
	KTEST_EXPECT_EQ(t, tot.rx_dropped, 0u);

	free_percpu(dev->tstats);
	kfree(dev);
}

// ---- Sending through a tunnel ----

#define XMIT_PROTO 253 // reserved for experiments: nothing here handles it
#define XMIT_INNER 100

// The outer headers the loopback device is handed, seen by a tap on its transmit side.
static struct {
	struct iphdr iph[2];
	unsigned int len[2];
	int seen;
} cap;

static int cap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *,
		   struct net_device *)
{
	const struct iphdr *iph = (const struct iphdr *)skb_network_header(skb);

	if (skb->pkt_type == PACKET_OUTGOING && cap.seen < 2 && iph->protocol == XMIT_PROTO) {
		memcpy(&cap.iph[cap.seen], iph, sizeof(*iph));
		cap.len[cap.seen] = skb->len - skb_network_offset(skb);
		cap.seen++;
	}
	kfree_skb(skb);
	return 0;
}

static void xmit_builds_the_outer_header(struct ktest *t)
{
	struct lo_guard lo; // the route to the loopback address needs it up
	static struct packet_type tap;
	int sent[2];

	memset(&cap, 0, sizeof(cap));
	memset(&tap, 0, sizeof(tap));
	tap.type = htons(ETH_P_ALL);
	tap.dev = init_net.loopback_dev;
	tap.func = cap_rcv;
	dev_add_pack(&tap);

	for (int i = 0; i < 2; i++) {
		struct flowi4 fl4 = {};
		fl4.daddr = IPSK_LO;
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		struct sk_buff *skb = alloc_skb(128 + XMIT_INNER, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 128);
		memset(skb_put(skb, XMIT_INNER), 0x5a, XMIT_INNER);
		skb_reset_network_header(skb);
		IPCB(skb)->flags = IPSKB_FORWARDED; // stale state from the inner packet's way
		// The first stands for three segments: it takes three identifications.
		skb_shinfo(skb)->gso_segs = i == 0 ? 3 : 0;
		sent[i] = iptunnel_xmit(NULL, rt, skb, IPSK_LO, IPSK_LO, XMIT_PROTO, 0x10, 33,
					htons(IP_DF), false);
	}
	dev_remove_pack(&tap);

	KTEST_EXPECT_EQ(t, sent[0], XMIT_INNER);
	KTEST_EXPECT_EQ(t, sent[1], XMIT_INNER);
	KTEST_ASSERT(t, cap.seen == 2);
	for (int i = 0; i < 2; i++) {
		const struct iphdr *iph = &cap.iph[i];

		KTEST_EXPECT_MSG(t, iph->version == 4 && iph->ihl == 5 && iph->tos == 0x10 &&
					    iph->ttl == 33 && iph->frag_off == htons(IP_DF),
				 "send %d: fields", i);
		KTEST_EXPECT_MSG(t, iph->saddr == IPSK_LO && iph->daddr == IPSK_LO, "send %d: addresses",
				 i);
		KTEST_EXPECT_MSG(t, ntohs(iph->tot_len) == 20 + XMIT_INNER &&
					    cap.len[i] == 20 + XMIT_INNER,
				 "send %d: length", i);
		KTEST_EXPECT_MSG(t, !ip_fast_csum(iph, 5), "send %d: header checksum", i);
	}
	u16 step = (u16)(ntohs(cap.iph[1].id) - ntohs(cap.iph[0].id));
	KTEST_EXPECT_MSG(t, step >= 3 && step < 1000, "identification step %u", step);
}

KTEST_SUITE(ip_tunnel,
	KTEST_CASE(pull_header_table),
	KTEST_CASE(pull_header_keeps_a_transport_hash),
	KTEST_CASE(handle_offloads_table),
	KTEST_CASE(stats_sum_every_cpu),
	KTEST_CASE(xmit_builds_the_outer_header));
