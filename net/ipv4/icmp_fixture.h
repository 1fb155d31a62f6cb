// Test fixture of the ICMP and ping-socket suites (test image only): a namespace of its own
// (fresh counters, peers and knobs) with one up test device that needs no address resolution,
// 10.77.0.1/24 on it, and a tap that keeps a copy of every IPv4 packet the device sends (the
// tap alone serves suites that only need to see what one device sent).
// Packets "received" on the device are built here, routed as input and handed to ICMP or to
// icmp_send the way IP input would.
#pragma once
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/bottom_half.h>
#include <net/rtnetlink.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include "../core/dev_fixture.h"
#include "devinet_fixture.h"
#include "../core/net_testkit.h"

#define ICMPNS_LOCAL IP4(10, 77, 0, 1)
#define ICMPNS_PEER IP4(10, 77, 0, 2)
#define ICMPNS_BCAST IP4(10, 77, 0, 255)

// Keeps a copy of every IPv4 packet one device sends.
struct icmp_tap {
	struct packet_type pt;
	struct sk_buff_head caught; // oldest first
};

static int icmp_tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
			struct net_device *)
{
	struct icmp_tap *tap = container_of(pt, struct icmp_tap, pt);

	// The clone may be shared with other taps: keep a private copy.
	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == htons(ETH_P_IP)) {
		struct sk_buff *c = skb_copy(skb, GFP_ATOMIC);

		if (c)
			skb_queue_tail(&tap->caught, c);
	}
	kfree_skb(skb);
	return 0;
}

static inline void icmp_tap_start(struct icmp_tap *tap, struct net_device *dev)
{
	memset(tap, 0, sizeof(*tap));
	skb_queue_head_init(&tap->caught);
	tap->pt.type = htons(ETH_P_ALL);
	tap->pt.dev = dev;
	tap->pt.func = icmp_tap_rcv;
	dev_add_pack(&tap->pt);
}

static inline void icmp_tap_stop(struct icmp_tap *tap)
{
	dev_remove_pack(&tap->pt);
	skb_queue_purge(&tap->caught);
}

// The next caught packet (the caller frees it), or null.
static inline struct sk_buff *icmp_tap_take(struct icmp_tap *tap)
{
	return skb_dequeue(&tap->caught);
}

// How many packets were caught since the last look; forgets them.
static inline int icmp_tap_count(struct icmp_tap *tap)
{
	int n = (int)skb_queue_len(&tap->caught);

	skb_queue_purge(&tap->caught);
	return n;
}

struct icmpns {
	struct net *net;
	struct net_device *dev;
	struct icmp_tap tap;
};

static inline bool icmpns_start(struct ktest *t, struct icmpns *ns)
{
	int err;

	memset(ns, 0, sizeof(*ns));
	ns->net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	if (IS_ERR(ns->net)) {
		KTEST_EXPECT(t, false);
		ns->net = nullptr;
		return false;
	}
	ns->dev = tdev_alloc("icm%d");
	KTEST_EXPECT(t, ns->dev != nullptr);
	if (!ns->dev)
		return false;
	// Sent packets go straight to the wire (and the tap) without address resolution.
	ns->dev->flags |= IFF_NOARP;
	dev_net_set(ns->dev, ns->net);
	rtnl_lock();
	err = register_netdevice(ns->dev);
	if (err == 0)
		err = dev_open(ns->dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		free_netdev(ns->dev);
		ns->dev = nullptr;
		return false;
	}
	KTEST_EXPECT_EQ(t, ifa_add_flags(ns->dev, ICMPNS_LOCAL, 24, RT_SCOPE_UNIVERSE, 0), 0);
	icmp_tap_start(&ns->tap, ns->dev);
	return true;
}

static inline void icmpns_stop(struct icmpns *ns)
{
	if (ns->dev) {
		icmp_tap_stop(&ns->tap);
		unregister_netdev(ns->dev);
		free_netdev(ns->dev);
	}
	if (ns->net) {
		put_net(ns->net);
		// The teardown runs on a work queue: it must not free the namespace in the middle
		// of a later case that counts memory.
		net_ns_barrier();
	}
}

static inline struct sk_buff *icmpns_take(struct icmpns *ns)
{
	return icmp_tap_take(&ns->tap);
}

static inline int icmpns_count(struct icmpns *ns)
{
	return icmp_tap_count(&ns->tap);
}

// The ICMP header of a caught packet, after checking that the IPv4 and ICMP checksums hold.
static inline const struct icmphdr *icmpns_icmp(struct ktest *t, struct sk_buff *c, int *icmp_len)
{
	const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
	int ihl = iph->ihl * 4;
	int len = ntohs(iph->tot_len) - ihl;

	KTEST_EXPECT_EQ(t, iph->protocol, IPPROTO_ICMP);
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
	KTEST_EXPECT_EQ(t, csum_fold(csum_partial((const u8 *)iph + ihl, len, 0)), 0);
	*icmp_len = len;
	return (const struct icmphdr *)((const u8 *)iph + ihl);
}

// What a received packet looks like: its header fields and the bytes after the header.
struct icmpns_pkt {
	__be32 saddr, daddr;
	u8 protocol;
	u16 frag_off; // host order, flags and offset
	u8 tos;
	u8 pkt_type;
	const void *data;
	int len;
};

// Builds pkt as received on ns->dev and routes it as input. Call with RCU and bottom halves
// held (the route is not referenced); null when routing refused it.
static inline struct sk_buff *icmpns_rx(struct icmpns *ns, const struct icmpns_pkt *p)
{
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr) + (unsigned)p->len,
					GFP_ATOMIC);
	struct iphdr *iph;

	if (!skb)
		return nullptr;
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = p->tos;
	iph->tot_len = htons((u16)(sizeof(*iph) + (unsigned)p->len));
	iph->id = htons(0x1234);
	iph->frag_off = htons(p->frag_off);
	iph->ttl = 64;
	iph->protocol = p->protocol;
	iph->saddr = p->saddr;
	iph->daddr = p->daddr;
	iph->check = ip_fast_csum(iph, iph->ihl);
	if (p->len)
		memcpy(skb_put(skb, (unsigned)p->len), p->data, (size_t)p->len);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = ns->dev;
	skb->skb_iif = ns->dev->ifindex;
	skb->pkt_type = p->pkt_type;
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, ns->dev)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// Hands pkt to ICMP input (or to another protocol's receive function) as local delivery would
// (data at the transport header). Returns false when routing refused the packet.
static inline bool icmpns_deliver(struct icmpns *ns, const struct icmpns_pkt *p,
				  int (*rcv)(struct sk_buff *) = icmp_rcv)
{
	bool ok = false;

	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = icmpns_rx(ns, p);
	if (skb) {
		skb_pull(skb, ip_hdr(skb)->ihl * 4);
		skb_reset_transport_header(skb);
		rcv(skb);
		ok = true;
	}
	rcu_read_unlock();
	local_bh_enable();
	return ok;
}

// Asks ICMP to answer pkt with an error, as a protocol that cannot take it would.
static inline bool icmpns_error(struct icmpns *ns, const struct icmpns_pkt *p, int type, int code,
				__be32 info)
{
	bool ok = false;

	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = icmpns_rx(ns, p);
	if (skb) {
		icmp_send(skb, type, code, info);
		kfree_skb(skb);
		ok = true;
	}
	rcu_read_unlock();
	local_bh_enable();
	return ok;
}

// Folded per-CPU ICMP counter, and the per-type counters (out = 256 + type).
static inline unsigned long icmpns_mib(struct net *net, int field)
{
	return netkit_mib_sum(net->mib.icmp_statistics, field);
}

static inline long icmpns_msg_in(struct net *net, int type)
{
	return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[type]);
}

static inline long icmpns_msg_out(struct net *net, int type)
{
	return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + type]);
}

// An ICMP message: header fields then data, with its checksum filled in.
static inline int icmpns_msg(u8 *buf, u8 type, u8 code, __be32 rest, const void *data, int len)
{
	struct icmphdr *h = (struct icmphdr *)buf;

	h->type = type;
	h->code = code;
	h->checksum = 0;
	h->un.gateway = rest;
	if (len)
		memcpy(buf + sizeof(*h), data, (size_t)len);
	h->checksum = csum_fold(csum_partial(buf, (int)sizeof(*h) + len, 0));
	return (int)sizeof(*h) + len;
}
