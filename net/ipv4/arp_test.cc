// ARP on test Ethernet devices that record what they transmit: received packets (answers,
// silence, cache updates), the solicitation a resolving entry sends, multicast mapping and
// packet layout, the cache requests with their refusals, and /proc/net/arp.
//
// Two devices, each with one IPv4 address: ktdev A 10.9.0.1/24 and B 10.8.0.1/24. Received
// packets are handed to arp_rcv as a driver's receive path would after eth_type_trans.
#include <net/arp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/snmp.h>
#include <net/addrconf.h>
#include <norvo/inetdevice.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <norvo/etherdevice.h>
#include <norvo/if_packet.h>
#include <norvo/sockios.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include "../core/dev_path_fixture.h"
#include "../../fs/proc/proc_fixture.h"

#define IP4(a, b, c, d) htonl(((u32)(a) << 24) | ((b) << 16) | ((c) << 8) | (d))

static const u8 bcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
static const u8 zero_mac[ETH_ALEN] = {};
static const u8 peer_mac[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
static const u8 peer2_mac[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x03 };
static const u8 stranger_mac[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };

// ---- fixture --------------------------------------------------------------------------------

struct arpt_fixture {
	struct net_device *dev[2];
	__be32 addr[2];
};

// A test device that speaks ARP.
static void arpt_setup(struct net_device *dev)
{
	tdev_setup(dev);
	dev->flags &= ~IFF_NOARP;
}

static struct net_device *arpt_dev_create(int i)
{
	struct netkit_dev_cfg cfg = tdev_cfg();
	u8 mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, (u8)(0x10 + i) };

	cfg.setup = arpt_setup;
	cfg.mac = mac;
	struct net_device *dev = netkit_dev_alloc(cfg);

	if (!dev)
		return NULL;
	dev->tx_queue_len = 0;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return NULL;
	}
	return dev;
}

static bool arpt_setup_fixture(struct ktest *t, struct arpt_fixture *fx)
{
	static const __be32 addrs[2] = { IP4(10, 9, 0, 1), IP4(10, 8, 0, 1) };

	memset(fx, 0, sizeof(*fx));
	for (int i = 0; i < 2; i++) {
		fx->dev[i] = arpt_dev_create(i);
		KTEST_EXPECT(t, fx->dev[i] != NULL);
		if (!fx->dev[i])
			return false;
		KTEST_EXPECT(t, __in_dev_get_rtnl(fx->dev[i]) != NULL);
		if (!__in_dev_get_rtnl(fx->dev[i]))
			return false;
		// The cases read every frame the devices send as ARP's; IPv6 would send its own
		// (solicitations, reports) at times of its choosing once a device is up.
		tdev_ipv6_off(fx->dev[i]);
		KTEST_EXPECT_EQ(t, tdev_up(fx->dev[i]), 0);
		fx->addr[i] = addrs[i];
		KTEST_EXPECT_EQ(t, netkit_ifa_add(fx->dev[i], addrs[i], 24), 0);
	}
	return !t->failed;
}

static void arpt_teardown(struct arpt_fixture *fx)
{
	for (int i = 0; i < 2; i++)
		if (fx->dev[i])
			tdev_destroy(fx->dev[i]);
}

static void arpt_run(struct ktest *t, void (*body)(struct ktest *, struct arpt_fixture *))
{
	static struct arpt_fixture fx;

	if (arpt_setup_fixture(t, &fx))
		body(t, &fx);
	arpt_teardown(&fx);
}

static struct in_device *in_dev_of(struct net_device *dev)
{
	return __in_dev_get_rtnl(dev);
}

// Forget every entry and every recorded frame of the device.
static void arpt_reset(struct net_device *dev)
{
	rtnl_lock();
	arp_ifdown(dev);
	rtnl_unlock();
	netkit_flush(dev);
}

// ---- received packets -----------------------------------------------------------------------

struct arpt_pkt {
	const u8 *eth_dst;
	u16 op;
	u16 hrd;
	u16 pro;
	u8 hln;
	u8 pln;
	const u8 *sha;
	__be32 sip;
	__be32 tip;
	unsigned int cut; // bytes missing at the end
};

// An Ethernet ARP packet as the driver hands it up: protocol and packet type set by
// eth_type_trans, data at the ARP header. The addresses are laid out for 6-byte hardware
// addresses whatever hln claims, as a sender lying about lengths would.
static struct sk_buff *arpt_frame(struct net_device *dev, const struct arpt_pkt *p)
{
	const unsigned int len = sizeof(struct arphdr) + 2 * (ETH_ALEN + 4) - p->cut;
	u8 body[sizeof(struct arphdr) + 2 * (ETH_ALEN + 4)];
	struct arphdr *arp = (struct arphdr *)body;
	u8 *q = body + sizeof(*arp);
	struct sk_buff *skb;
	struct ethhdr *eth;

	arp->ar_hrd = htons(p->hrd ? p->hrd : ARPHRD_ETHER);
	arp->ar_pro = htons(p->pro ? p->pro : ETH_P_IP);
	arp->ar_hln = p->hln ? p->hln : ETH_ALEN;
	arp->ar_pln = p->pln ? p->pln : 4;
	arp->ar_op = htons(p->op);
	memcpy(q, p->sha, ETH_ALEN);
	memcpy(q + 6, &p->sip, 4);
	memset(q + 10, 0, ETH_ALEN);
	memcpy(q + 16, &p->tip, 4);

	skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + sizeof(body), GFP_KERNEL);
	if (!skb)
		return NULL;
	skb_reserve(skb, NET_SKB_PAD);
	eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, p->eth_dst, ETH_ALEN);
	memcpy(eth->h_source, p->sha, ETH_ALEN);
	eth->h_proto = htons(ETH_P_ARP);
	memcpy(skb_put(skb, len), body, len);
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	return skb;
}

static int arpt_receive(struct net_device *dev, const struct arpt_pkt *p)
{
	struct sk_buff *skb = arpt_frame(dev, p);
	int rc;

	if (!skb)
		return -ENOMEM;
	local_bh_disable();
	rcu_read_lock();
	rc = arp_rcv(skb, dev, NULL, dev);
	rcu_read_unlock();
	local_bh_enable();
	return rc;
}

// A transmitted ARP frame taken apart.
struct arpt_sent {
	u8 eth_dst[ETH_ALEN];
	u8 eth_src[ETH_ALEN];
	u16 eth_proto;
	u16 hrd, pro, op;
	u8 hln, pln;
	u8 sha[ETH_ALEN];
	__be32 sip;
	u8 tha[ETH_ALEN];
	__be32 tip;
	unsigned int len;
};

// The oldest frame the device transmitted, or false when there is none.
static bool arpt_take_sent(struct net_device *dev, struct arpt_sent *s)
{
	struct sk_buff *skb = netkit_take(dev);
	const u8 *d;

	if (!skb)
		return false;
	memset(s, 0, sizeof(*s));
	s->len = skb->len;
	if (skb->len >= ETH_HLEN + 28) {
		d = skb->data;
		memcpy(s->eth_dst, d, ETH_ALEN);
		memcpy(s->eth_src, d + 6, ETH_ALEN);
		s->eth_proto = (u16)(d[12] << 8 | d[13]);
		d += ETH_HLEN;
		s->hrd = (u16)(d[0] << 8 | d[1]);
		s->pro = (u16)(d[2] << 8 | d[3]);
		s->hln = d[4];
		s->pln = d[5];
		s->op = (u16)(d[6] << 8 | d[7]);
		memcpy(s->sha, d + 8, ETH_ALEN);
		memcpy(&s->sip, d + 14, 4);
		memcpy(s->tha, d + 18, ETH_ALEN);
		memcpy(&s->tip, d + 24, 4);
	}
	kfree_skb(skb);
	return true;
}

// The entry's state, or -1 when there is none; its address in ha.
static int arpt_entry(struct net_device *dev, __be32 ip, u8 *ha)
{
	struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	int state;

	if (!n)
		return -1;
	read_lock_bh(&n->lock);
	state = n->nud_state;
	if (ha)
		memcpy(ha, n->ha, ETH_ALEN);
	read_unlock_bh(&n->lock);
	neigh_release(n);
	return state;
}

// Each received packet either draws a reply of a given shape or nothing, and leaves the
// sender's entry in a given state (or absent).
static void receive_table_body(struct ktest *t, struct arpt_fixture *fx)
{
	const u8 *own = fx->dev[0]->dev_addr;
	enum { NONE = -1 };
	static const struct {
		const char *name;
		int arp_ignore, arp_accept;
		struct arpt_pkt pkt;
		bool replied;
		__be32 reply_tip; // the reply's target IP (0 for a probe's answer)
		int entry; // state of the sender's entry afterwards, NONE for none
	} rows[] = {
		{ "request for our address", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, true,
		  IP4(10, 9, 0, 2), NUD_STALE },
		{ "request from an IEEE 802 sender", 0, 0,
		  { bcast, 1, ARPHRD_IEEE802, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 },
		  true, IP4(10, 9, 0, 2), NUD_STALE },
		{ "request for another host", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 77), 0 }, false, 0,
		  NONE },
		{ "address probe from 0.0.0.0", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, 0, IP4(10, 9, 0, 1), 0 }, true, 0, NONE },
		{ "address probe for another host", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, 0, IP4(10, 9, 0, 77), 0 }, false, 0, NONE },
		{ "other device's address, arp_ignore 0", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 8, 0, 1), 0 }, true,
		  IP4(10, 9, 0, 2), NUD_STALE },
		{ "other device's address, arp_ignore 1", 1, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 8, 0, 1), 0 }, false, 0,
		  NONE },
		{ "own address, arp_ignore 1", 1, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, true,
		  IP4(10, 9, 0, 2), NUD_STALE },
		{ "sender off our prefix, arp_ignore 2", 2, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 7, 0, 5), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "sender on our prefix, arp_ignore 2", 2, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, true,
		  IP4(10, 9, 0, 2), NUD_STALE },
		{ "arp_ignore 8", 8, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "gratuitous request, arp_accept 0", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 2), 0 }, false, 0,
		  NONE },
		{ "gratuitous request, arp_accept 1", 0, 1,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 2), 0 }, false, 0,
		  NUD_STALE },
		{ "unsolicited reply, arp_accept 0", 0, 0,
		  { nullptr, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "reply to our address, arp_accept 1", 0, 1,
		  { nullptr, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NUD_REACHABLE },
		{ "broadcast reply, arp_accept 1", 0, 1,
		  { bcast, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NUD_STALE },
		{ "reply to another station, arp_accept 1", 0, 1,
		  { stranger_mac, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 },
		  false, 0, NONE },
		// A sender claiming the broadcast address gets no answer and no entry.
		{ "request from the broadcast address", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, bcast, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "gratuitous request from the broadcast address, arp_accept 1", 0, 1,
		  { bcast, 1, 0, 0, 0, 0, bcast, IP4(10, 9, 0, 2), IP4(10, 9, 0, 2), 0 }, false, 0,
		  NONE },
		{ "reply from the broadcast address, arp_accept 1", 0, 1,
		  { nullptr, 2, 0, 0, 0, 0, bcast, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "address probe from the broadcast address", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, bcast, 0, IP4(10, 9, 0, 1), 0 }, false, 0, NONE },
		{ "hardware length 5", 0, 0,
		  { bcast, 1, 0, 0, 5, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "protocol length 6", 0, 0,
		  { bcast, 1, 0, 0, 0, 6, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "ARCnet hardware type", 0, 0,
		  { bcast, 1, ARPHRD_ARCNET, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 },
		  false, 0, NONE },
		{ "IPv6 protocol type", 0, 0,
		  { bcast, 1, 0, 0x86dd, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false,
		  0, NONE },
		{ "operation 3", 0, 0,
		  { bcast, 3, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 0 }, false, 0,
		  NONE },
		{ "one byte short", 0, 0,
		  { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(10, 9, 0, 1), 1 }, false, 0,
		  NONE },
		{ "multicast target", 0, 1,
		  { bcast, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(224, 0, 0, 1), 0 }, false, 0,
		  NONE },
		{ "loopback target", 0, 1,
		  { bcast, 2, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), IP4(127, 0, 0, 1), 0 }, false, 0,
		  NONE },
	};
	struct in_device *in_dev = in_dev_of(fx->dev[0]);

	for (const auto &row : rows) {
		struct arpt_pkt pkt = row.pkt;
		struct arpt_sent s;

		arpt_reset(fx->dev[0]);
		IN_DEV_CONF_SET(in_dev, ARP_IGNORE, row.arp_ignore);
		IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, row.arp_accept);
		if (!pkt.eth_dst)
			pkt.eth_dst = own;
		arpt_receive(fx->dev[0], &pkt);

		bool sent = arpt_take_sent(fx->dev[0], &s);
		KTEST_EXPECT_MSG(t, sent == row.replied, "%s: replied %d", row.name, sent);
		if (sent && row.replied) {
			KTEST_EXPECT_MSG(t, s.op == ARPOP_REPLY && s.eth_proto == ETH_P_ARP,
					 "%s: op %u proto %#x", row.name, s.op, s.eth_proto);
			KTEST_EXPECT_MSG(t, !memcmp(s.eth_dst, peer_mac, ETH_ALEN) &&
						    !memcmp(s.eth_src, own, ETH_ALEN),
					 "%s: Ethernet addresses", row.name);
			KTEST_EXPECT_MSG(t, !memcmp(s.sha, own, ETH_ALEN) &&
						    !memcmp(s.tha, peer_mac, ETH_ALEN),
					 "%s: hardware addresses", row.name);
			KTEST_EXPECT_MSG(t, s.sip == pkt.tip && s.tip == row.reply_tip,
					 "%s: sip %pI4 tip %pI4", row.name, &s.sip, &s.tip);
			KTEST_EXPECT_MSG(t, s.hrd == ARPHRD_ETHER && s.pro == ETH_P_IP && s.hln == 6 &&
						    s.pln == 4,
					 "%s: header", row.name);
		}
		KTEST_EXPECT_MSG(t, !arpt_take_sent(fx->dev[0], &s), "%s: more than one frame",
				 row.name);

		int state = arpt_entry(fx->dev[0], pkt.sip, NULL);

		KTEST_EXPECT_MSG(t, state == row.entry, "%s: entry state %d, want %d", row.name,
				 state, row.entry);
	}
	IN_DEV_CONF_SET(in_dev, ARP_IGNORE, 0);
	IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, 0);
	arpt_reset(fx->dev[0]);
}

static void receive_table(struct ktest *t)
{
	arpt_run(t, receive_table_body);
}

// Of two replies within the lock time the first wins; a gratuitous request moves the address
// at once.
static void reply_lock_time_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct in_device *in_dev = in_dev_of(dev);
	const __be32 peer = IP4(10, 9, 0, 2);
	struct arpt_pkt first = { dev->dev_addr, 2, 0, 0, 0, 0, peer_mac, peer, fx->addr[0], 0 };
	struct arpt_pkt second = { dev->dev_addr, 2, 0, 0, 0, 0, peer2_mac, peer, fx->addr[0], 0 };
	struct arpt_pkt garp = { bcast, 1, 0, 0, 0, 0, peer2_mac, peer, peer, 0 };
	u8 ha[ETH_ALEN];

	arpt_reset(dev);
	IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, 1);
	arpt_receive(dev, &first);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, peer, ha), NUD_REACHABLE);
	KTEST_EXPECT_MEMEQ(t, ha, peer_mac, ETH_ALEN);

	arpt_receive(dev, &second);
	arpt_entry(dev, peer, ha);
	KTEST_EXPECT_MEMEQ(t, ha, peer_mac, ETH_ALEN);

	arpt_receive(dev, &garp);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, peer, ha), NUD_STALE);
	KTEST_EXPECT_MEMEQ(t, ha, peer2_mac, ETH_ALEN);

	// Once the lock time has passed a reply overrides again.
	msleep(jiffies_to_msecs(NEIGH_VAR(in_dev->arp_parms, LOCKTIME)) + 20);
	arpt_receive(dev, &first);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, peer, ha), NUD_REACHABLE);
	KTEST_EXPECT_MEMEQ(t, ha, peer_mac, ETH_ALEN);

	IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, 0);
	arpt_reset(dev);
}

static void reply_lock_time(struct ktest *t)
{
	arpt_run(t, reply_lock_time_body);
}

// A request for A's address arriving on B: answered unless arp_filter is on, in which case the
// way back to the sender (through A) suppresses it and is counted.
static void arp_filter_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *devb = fx->dev[1];
	struct in_device *in_dev = in_dev_of(devb);
	struct arpt_pkt req = { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), fx->addr[0], 0 };
	struct arpt_sent s;
	int before;

	arpt_reset(devb);
	arpt_receive(devb, &req);
	KTEST_EXPECT(t, arpt_take_sent(devb, &s));
	KTEST_EXPECT_EQ(t, s.sip, fx->addr[0]);

	arpt_reset(devb);
	IN_DEV_CONF_SET(in_dev, ARPFILTER, 1);
	before = (int)snmp_fold_field(init_net.mib.net_statistics, NORVO_MIB_ARPFILTER);
	arpt_receive(devb, &req);
	KTEST_EXPECT(t, !arpt_take_sent(devb, &s));
	KTEST_EXPECT_EQ(t, (int)snmp_fold_field(init_net.mib.net_statistics, NORVO_MIB_ARPFILTER), before + 1);

	// Its own address is answered: the way back leaves through it.
	req.tip = fx->addr[1];
	req.sip = IP4(10, 8, 0, 2);
	arpt_receive(devb, &req);
	KTEST_EXPECT(t, arpt_take_sent(devb, &s));
	KTEST_EXPECT_EQ(t, (int)snmp_fold_field(init_net.mib.net_statistics, NORVO_MIB_ARPFILTER), before + 1);

	IN_DEV_CONF_SET(in_dev, ARPFILTER, 0);
	arpt_reset(devb);
}

static void arp_filter_counts(struct ktest *t)
{
	arpt_run(t, arp_filter_body);
}

// A forwarding device answers for hosts behind the other device: at once with no proxy delay,
// later with one.
static void proxy_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct in_device *in_dev = in_dev_of(dev);
	const __be32 behind = IP4(10, 8, 0, 50);
	struct arpt_pkt req = { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), behind, 0 };
	int delay = NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY);
	struct arpt_sent s;

	arpt_reset(dev);
	// Without proxy_arp nothing is said.
	IN_DEV_CONF_SET(in_dev, FORWARDING, 1);
	arpt_receive(dev, &req);
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));

	IN_DEV_CONF_SET(in_dev, PROXY_ARP, 1);
	NEIGH_VAR_SET(in_dev->arp_parms, PROXY_DELAY, 0);
	arpt_receive(dev, &req);
	KTEST_EXPECT(t, arpt_take_sent(dev, &s));
	KTEST_EXPECT_EQ(t, s.op, ARPOP_REPLY);
	KTEST_EXPECT_EQ(t, s.sip, behind);
	KTEST_EXPECT_MEMEQ(t, s.sha, dev->dev_addr, ETH_ALEN);

	// With a delay the broadcast request waits in the proxy queue and is answered from there.
	// The wait is a random part of the delay and may round to nothing, so "not yet" can only be
	// seen while this CPU keeps the proxy timer from running.
	NEIGH_VAR_SET(in_dev->arp_parms, PROXY_DELAY, HZ / 10);
	local_bh_disable();
	arpt_receive(dev, &req);
	KTEST_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 1U);
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));
	local_bh_enable();
	msleep(300);
	KTEST_EXPECT(t, arpt_take_sent(dev, &s));
	KTEST_EXPECT_EQ(t, s.sip, behind);

	// Not forwarding: no proxy answer whatever proxy_arp says.
	IN_DEV_CONF_SET(in_dev, FORWARDING, 0);
	NEIGH_VAR_SET(in_dev->arp_parms, PROXY_DELAY, 0);
	arpt_receive(dev, &req);
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));

	NEIGH_VAR_SET(in_dev->arp_parms, PROXY_DELAY, delay);
	IN_DEV_CONF_SET(in_dev, PROXY_ARP, 0);
	arpt_reset(dev);
}

static void proxy_answers(struct ktest *t)
{
	arpt_run(t, proxy_body);
}

// ---- solicitation ---------------------------------------------------------------------------

// An IPv4 packet from src, as it waits on an unresolved entry.
static struct sk_buff *arpt_ip_packet(__be32 src, __be32 dst)
{
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr), GFP_KERNEL);
	struct iphdr *iph;

	if (!skb)
		return NULL;
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->saddr = src;
	iph->daddr = dst;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// The first solicitation of a new entry: broadcast, our address, zero target hardware, and the
// source address chosen by arp_announce from the waiting packet.
static void solicit_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct in_device *in_dev = in_dev_of(dev);
	const __be32 target = IP4(10, 9, 0, 3);
	static const struct {
		int announce;
		int pkt_src; // index of the device whose address the waiting packet has, -1 none
		int want_src; // index of the device whose address the request carries
	} rows[] = {
		{ 0, -1, 0 }, { 0, 1, 1 }, { 0, 0, 0 }, { 1, 1, 0 }, { 1, 0, 0 }, { 2, 1, 0 },
	};

	for (const auto &row : rows) {
		struct neighbour *n;
		struct arpt_sent s;
		struct sk_buff *skb = NULL;

		arpt_reset(dev);
		IN_DEV_CONF_SET(in_dev, ARP_ANNOUNCE, row.announce);
		n = neigh_create(&arp_tbl, &target, dev);
		KTEST_ASSERT(t, !IS_ERR(n));
		if (row.pkt_src >= 0)
			skb = arpt_ip_packet(fx->addr[row.pkt_src], target);
		if (skb)
			skb->dev = dev;
		if (!neigh_event_send(n, skb) && skb)
			kfree_skb(skb);
		// The first probe goes out from the entry's timer.
		for (int i = 0; i < 50 && skb_queue_empty(&netkit(dev)->sent); i++)
			msleep(10);
		KTEST_EXPECT_MSG(t, arpt_take_sent(dev, &s), "announce %d src %d: nothing sent",
				 row.announce, row.pkt_src);
		KTEST_EXPECT_EQ(t, s.op, ARPOP_REQUEST);
		KTEST_EXPECT_MEMEQ(t, s.eth_dst, bcast, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, s.sha, dev->dev_addr, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, s.tha, zero_mac, ETH_ALEN);
		KTEST_EXPECT_EQ(t, s.tip, target);
		KTEST_EXPECT_MSG(t, s.sip == fx->addr[row.want_src],
				 "announce %d src %d: source %pI4", row.announce, row.pkt_src, &s.sip);
		KTEST_EXPECT_EQ(t, READ_ONCE(n->nud_state), NUD_INCOMPLETE);
		neigh_release(n);
	}
	IN_DEV_CONF_SET(in_dev, ARP_ANNOUNCE, 0);
	arpt_reset(dev);
}

static void solicit_source(struct ktest *t)
{
	arpt_run(t, solicit_body);
}

// Once the broadcast probes are spent on a known address, re-confirmation asks the owner
// directly.
static void solicit_unicast_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	const __be32 target = IP4(10, 9, 0, 4);
	struct neighbour *n;
	struct arpt_sent s;

	arpt_reset(dev);
	n = neigh_create(&arp_tbl, &target, dev);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, neigh_update(n, peer_mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
	// A probe of a known address (the probe count restarts at zero): sent to that address.
	atomic_set(&n->probes, 0);
	arp_solicit(n, NULL);
	KTEST_EXPECT(t, arpt_take_sent(dev, &s));
	KTEST_EXPECT_MEMEQ(t, s.eth_dst, peer_mac, ETH_ALEN);
	KTEST_EXPECT_EQ(t, s.tip, target);
	// A fresh resolution starts with the unicast probes counted as spent: broadcast.
	atomic_set(&n->probes, NEIGH_VAR(n->parms, UCAST_PROBES));
	arp_solicit(n, NULL);
	KTEST_EXPECT(t, arpt_take_sent(dev, &s));
	KTEST_EXPECT_MEMEQ(t, s.eth_dst, bcast, ETH_ALEN);
	neigh_release(n);
	arpt_reset(dev);
}

static void solicit_unicast(struct ktest *t)
{
	arpt_run(t, solicit_unicast_body);
}

// ---- packets and multicast mapping ----------------------------------------------------------

// The link-layer address of a group, per device type; without a mapping only the outgoing
// direction falls back to the broadcast address.
static void mc_map_by_type(struct ktest *t)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktmc%d", NET_NAME_UNKNOWN, ether_setup, 1, 1);
	static const struct {
		unsigned short type;
		__be32 group;
		int dir;
		bool gre_remote; // a GRE device with a fixed remote end
		int ret;
		u8 want[20];
		unsigned int len;
	} rows[] = {
		{ ARPHRD_ETHER, IP4(239, 129, 2, 3), 0, false, 0, { 1, 0, 0x5e, 1, 2, 3 }, 6 },
		{ ARPHRD_ETHER, IP4(224, 255, 0, 1), 0, false, 0, { 1, 0, 0x5e, 0x7f, 0, 1 }, 6 },
		{ ARPHRD_IEEE802, IP4(239, 1, 2, 3), 0, false, 0, { 1, 0, 0x5e, 1, 2, 3 }, 6 },
		{ ARPHRD_FDDI, IP4(239, 1, 2, 3), 1, false, 0, { 1, 0, 0x5e, 1, 2, 3 }, 6 },
		{ ARPHRD_INFINIBAND, IP4(239, 1, 2, 3), 0, false, 0,
		  { 0, 0xff, 0xff, 0xff, 0xff, 0x1b, 0x40, 0x1b, 0x80, 0x81, 0, 0, 0, 0, 0, 0, 0xf, 1, 2,
		    3 },
		  20 },
		{ ARPHRD_IPGRE, IP4(239, 1, 2, 3), 0, false, 0, { 239, 1, 2, 3 }, 4 },
		{ ARPHRD_IPGRE, IP4(239, 1, 2, 3), 0, true, 0, { 192, 0, 2, 9 }, 4 },
		{ ARPHRD_PPP, IP4(239, 1, 2, 3), 1, false, 0, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
		  6 },
		{ ARPHRD_PPP, IP4(239, 1, 2, 3), 0, false, -EINVAL, {}, 0 },
	};

	KTEST_ASSERT(t, dev != NULL);
	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &row = rows[i];
		u8 got[MAX_ADDR_LEN];

		memset(got, 0xee, sizeof(got));
		dev->type = row.type;
		memset(dev->broadcast, 0, sizeof(dev->broadcast));
		if (row.type == ARPHRD_INFINIBAND) {
			// Partition key 0x8081, scope nibble 0xb.
			dev->broadcast[5] = 0x2b;
			dev->broadcast[8] = 0x80;
			dev->broadcast[9] = 0x81;
		} else if (row.gre_remote) {
			memcpy(dev->broadcast, "\xc0\x00\x02\x09", 4);
		} else if (row.type != ARPHRD_IPGRE) {
			memset(dev->broadcast, 0xff, ETH_ALEN);
		}
		KTEST_EXPECT_MSG(t, arp_mc_map(row.group, got, dev, row.dir) == row.ret, "row %u", i);
		if (row.len)
			KTEST_EXPECT_MSG(t, !memcmp(got, row.want, row.len), "row %u: %*ph", i,
					 (int)row.len, got);
	}
	free_netdev(dev);
}

// Packet layout per device type: header fields, lengths, which addresses are filled in, and the
// link-layer header the device built.
static void create_layout(struct ktest *t)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktmc%d", NET_NAME_UNKNOWN, ether_setup, 1, 1);
	static const u8 dev_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	static const struct {
		unsigned short type;
		int op;
		bool dest_hw, target_hw;
		u16 want_hrd;
		unsigned int arp_len;
	} rows[] = {
		{ ARPHRD_ETHER, ARPOP_REQUEST, false, false, ARPHRD_ETHER, 28 },
		{ ARPHRD_ETHER, ARPOP_REPLY, true, true, ARPHRD_ETHER, 28 },
		{ ARPHRD_IEEE802, ARPOP_REQUEST, false, false, ARPHRD_IEEE802, 28 },
		{ ARPHRD_FDDI, ARPOP_REQUEST, false, false, ARPHRD_ETHER, 28 },
		{ ARPHRD_IEEE1394, ARPOP_REQUEST, false, false, ARPHRD_IEEE1394, 22 },
	};
	const __be32 sip = IP4(10, 1, 0, 1), tip = IP4(10, 1, 0, 2);

	KTEST_ASSERT(t, dev != NULL);
	memcpy(dev->dev_addr, dev_mac, ETH_ALEN);
	for (const auto &row : rows) {
		struct sk_buff *skb;
		const u8 *d, *arp;

		dev->type = row.type;
		skb = arp_create(row.op, ETH_P_ARP, tip, dev, sip, row.dest_hw ? peer_mac : NULL,
				 NULL, row.target_hw ? peer2_mac : NULL);
		KTEST_ASSERT(t, skb != NULL);
		KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + row.arp_len);
		KTEST_EXPECT_EQ(t, skb->protocol, htons(ETH_P_ARP));
		KTEST_EXPECT(t, skb->dev == dev);
		// The link-layer part was reserved: the Ethernet header sits in front of the ARP one.
		KTEST_EXPECT_EQ(t, skb_network_header(skb) - skb->data, ETH_HLEN);
		d = skb->data;
		KTEST_EXPECT_MEMEQ(t, d, row.dest_hw ? peer_mac : bcast, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, d + 6, dev_mac, ETH_ALEN);
		KTEST_EXPECT_EQ(t, d[12] << 8 | d[13], ETH_P_ARP);
		arp = d + ETH_HLEN;
		KTEST_EXPECT_EQ(t, arp[0] << 8 | arp[1], row.want_hrd);
		KTEST_EXPECT_EQ(t, arp[2] << 8 | arp[3], ETH_P_IP);
		KTEST_EXPECT_EQ(t, arp[4], ETH_ALEN);
		KTEST_EXPECT_EQ(t, arp[5], 4);
		KTEST_EXPECT_EQ(t, arp[6] << 8 | arp[7], row.op);
		KTEST_EXPECT_MEMEQ(t, arp + 8, dev_mac, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, arp + 14, &sip, 4);
		if (row.type == ARPHRD_IEEE1394) {
			KTEST_EXPECT_MEMEQ(t, arp + 18, &tip, 4);
		} else {
			KTEST_EXPECT_MEMEQ(t, arp + 18, row.target_hw ? peer2_mac : zero_mac, ETH_ALEN);
			KTEST_EXPECT_MEMEQ(t, arp + 24, &tip, 4);
		}
		kfree_skb(skb);
	}
	free_netdev(dev);
}

// arp_send transmits one frame, except on a device that does not do ARP.
static void send_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct arpt_sent s;

	arpt_reset(dev);
	arp_send(ARPOP_REQUEST, ETH_P_ARP, IP4(10, 9, 0, 9), dev, fx->addr[0], NULL, NULL, NULL);
	KTEST_EXPECT(t, arpt_take_sent(dev, &s));
	KTEST_EXPECT_EQ(t, s.tip, IP4(10, 9, 0, 9));
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));

	dev->flags |= IFF_NOARP;
	arp_send(ARPOP_REQUEST, ETH_P_ARP, IP4(10, 9, 0, 9), dev, fx->addr[0], NULL, NULL, NULL);
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));
	// Nor does it listen.
	struct arpt_pkt req = { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), fx->addr[0], 0 };
	arpt_receive(dev, &req);
	KTEST_EXPECT(t, !arpt_take_sent(dev, &s));
	dev->flags &= ~IFF_NOARP;
}

static void send_skips_noarp(struct ktest *t)
{
	arpt_run(t, send_body);
}

// ---- cache requests ---------------------------------------------------------------------------

static int arpt_ioctl(unsigned int cmd, struct arpreq *r)
{
	return arp_ioctl(&init_net, cmd, ktest_user_ptr(r));
}

static void arpt_req(struct arpreq *r, __be32 ip, const char *dev, u16 ha_family, const u8 *ha,
		     int flags)
{
	memset(r, 0, sizeof(*r));
	r->arp_pa.sa_family = AF_INET;
	((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr = ip;
	r->arp_ha.sa_family = ha_family;
	if (ha)
		memcpy(r->arp_ha.sa_data, ha, ETH_ALEN);
	r->arp_flags = flags;
	if (dev)
		strlcpy(r->arp_dev, dev, sizeof(r->arp_dev));
}

// Set, get and delete of a permanent entry, and the refusals of bad requests.
static void ioctl_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	const char *name = dev->name;
	const __be32 ip = IP4(10, 9, 0, 20);
	struct arpreq r;
	u8 ha[ETH_ALEN];

	arpt_reset(dev);
	arpt_req(&r, ip, name, ARPHRD_ETHER, peer_mac, ATF_PERM);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, ip, ha), NUD_PERMANENT);
	KTEST_EXPECT_MEMEQ(t, ha, peer_mac, ETH_ALEN);

	arpt_req(&r, ip, name, 0, NULL, 0);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCGARP, &r), 0);
	KTEST_EXPECT_EQ(t, r.arp_flags, ATF_PERM | ATF_COM);
	KTEST_EXPECT_EQ(t, r.arp_ha.sa_family, ARPHRD_ETHER);
	KTEST_EXPECT_MEMEQ(t, r.arp_ha.sa_data, peer_mac, ETH_ALEN);
	KTEST_EXPECT_STREQ(t, r.arp_dev, name);

	// Without a device the route to the address picks it.
	arpt_req(&r, IP4(10, 9, 0, 21), NULL, ARPHRD_ETHER, peer2_mac, ATF_COM);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, IP4(10, 9, 0, 21), ha), NUD_STALE);
	KTEST_EXPECT_MEMEQ(t, ha, peer2_mac, ETH_ALEN);
	arpt_req(&r, IP4(10, 9, 0, 21), name, 0, NULL, 0);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCGARP, &r), 0);
	KTEST_EXPECT_EQ(t, r.arp_flags, ATF_COM);

	arpt_req(&r, ip, name, 0, NULL, 0);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCDARP, &r), 0);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, ip, NULL), NUD_FAILED);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCGARP, &r), 0);
	KTEST_EXPECT_EQ(t, r.arp_flags, 0);

	static const struct {
		const char *what;
		unsigned int cmd;
		u16 pa_family;
		bool named; // the test device, else none
		const char *other_name; // a device name to use instead
		u16 ha_family;
		int flags;
		__be32 mask;
		int err;
	} bad[] = {
		{ "unknown command", 0x8956, AF_INET, true, nullptr, ARPHRD_ETHER, 0, 0, -EINVAL },
		{ "IPv6 address", SIOCSARP, 10, true, nullptr, ARPHRD_ETHER, ATF_COM, 0, -EPFNOSUPPORT },
		{ "get IPv6 address", SIOCGARP, 10, true, nullptr, 0, 0, 0, -EPFNOSUPPORT },
		{ "netmask without publish", SIOCSARP, AF_INET, true, nullptr, ARPHRD_ETHER,
		  ATF_COM | ATF_NETMASK, 0, -EINVAL },
		{ "don't-publish without publish", SIOCSARP, AF_INET, true, nullptr, ARPHRD_ETHER,
		  ATF_COM | ATF_DONTPUB, 0, -EINVAL },
		{ "unknown device", SIOCSARP, AF_INET, false, "nosuchdev0", ARPHRD_ETHER, ATF_COM, 0,
		  -ENODEV },
		{ "get without device", SIOCGARP, AF_INET, false, nullptr, 0, 0, 0, -ENODEV },
		{ "complete with IEEE 802 family", SIOCSARP, AF_INET, true, nullptr, ARPHRD_IEEE802,
		  ATF_COM, 0, -EINVAL },
		{ "permanent with IEEE 802 family", SIOCSARP, AF_INET, true, nullptr, ARPHRD_IEEE802,
		  ATF_PERM, 0, -EINVAL },
		{ "proxy with partial mask", SIOCSARP, AF_INET, true, nullptr, ARPHRD_ETHER,
		  ATF_PUBL | ATF_NETMASK, IP4(255, 255, 255, 0), -EINVAL },
		{ "delete proxy with partial mask", SIOCDARP, AF_INET, true, nullptr, ARPHRD_ETHER,
		  ATF_PUBL | ATF_NETMASK, IP4(255, 255, 255, 0), -EINVAL },
		{ "delete missing entry", SIOCDARP, AF_INET, true, nullptr, 0, 0, 0, -ENXIO },
		{ "get missing entry", SIOCGARP, AF_INET, true, nullptr, 0, 0, 0, -ENXIO },
	};
	for (const auto &row : bad) {
		arpt_req(&r, IP4(10, 9, 0, 66), row.named ? name : row.other_name, row.ha_family,
			 peer_mac, row.flags);
		r.arp_pa.sa_family = row.pa_family;
		((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = row.mask;
		int err = arpt_ioctl(row.cmd, &r);

		KTEST_EXPECT_MSG(t, err == row.err, "%s: %d, want %d", row.what, err, row.err);
		KTEST_EXPECT_MSG(t, arpt_entry(dev, IP4(10, 9, 0, 66), NULL) == -1,
				 "%s: an entry was made", row.what);
	}

	// A request the caller cannot read or write back.
	KTEST_EXPECT_EQ(t, arp_ioctl(&init_net, SIOCGARP, (void __user *)nullptr), -EFAULT);
	arpt_reset(dev);
}

static void ioctl_set_get_delete(struct ktest *t)
{
	arpt_run(t, ioctl_body);
}

// Publishing: a proxy entry for one address (answered on behalf of its owner), or proxy_arp
// for the device with a zero mask; deleting undoes each.
static void ioctl_publish_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct in_device *in_dev = in_dev_of(dev);
	const __be32 ip = IP4(10, 8, 0, 40);
	struct arpreq r;

	arpt_req(&r, ip, dev->name, ARPHRD_ETHER, NULL, ATF_PUBL | ATF_NETMASK);
	((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = IP4(255, 255, 255, 255);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);
	KTEST_EXPECT(t, pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 0) != NULL);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCDARP, &r), 0);
	KTEST_EXPECT(t, pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 0) == NULL);

	((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = 0;
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);
	KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(in_dev, PROXY_ARP), 1);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCDARP, &r), 0);
	KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(in_dev, PROXY_ARP), 0);
}

static void ioctl_publish(struct ktest *t)
{
	arpt_run(t, ioctl_publish_body);
}

// ---- /proc/net/arp ----------------------------------------------------------------------------

#define ARPT_MNT "/arp-proc"

static void proc_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	static char buf[2048];
	char line[128];
	struct neighbour *n;
	struct arpreq r;
	__be32 ip;

	arpt_reset(dev);
	// Permanent, complete, incomplete, a broadcast entry that needs no ARP, and a proxy entry.
	arpt_req(&r, IP4(10, 9, 0, 20), dev->name, ARPHRD_ETHER, peer_mac, ATF_PERM);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);
	ip = IP4(10, 9, 0, 21);
	n = neigh_create(&arp_tbl, &ip, dev);
	KTEST_ASSERT(t, !IS_ERR(n));
	neigh_update(n, peer2_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
	neigh_release(n);
	ip = IP4(10, 9, 0, 22);
	n = neigh_create(&arp_tbl, &ip, dev);
	KTEST_ASSERT(t, !IS_ERR(n));
	neigh_release(n);
	ip = IP4(10, 9, 0, 255);
	n = neigh_create(&arp_tbl, &ip, dev);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, READ_ONCE(n->nud_state), NUD_NOARP);
	neigh_release(n);
	ip = IP4(10, 9, 0, 30);
	rtnl_lock();
	struct pneigh_entry *pn = pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 1);
	rtnl_unlock();
	KTEST_ASSERT(t, pn != NULL);

	KTEST_ASSERT(t, proc_fixture_mount(ARPT_MNT) == 0);
	long len = ktest_read_file(ARPT_MNT "/net/arp", buf, sizeof(buf));
	proc_fixture_unmount(ARPT_MNT);
	KTEST_ASSERT(t, len > 0);

	static const char header[] =
		"IP address       HW type     Flags       HW address            Mask     Device\n";
	KTEST_EXPECT(t, !strncmp(buf, header, sizeof(header) - 1));
	static const struct {
		const char *ip, *flags, *ha;
	} want[] = {
		{ "10.9.0.20", "0x6", "02:00:00:00:00:02" },
		{ "10.9.0.21", "0x2", "02:00:00:00:00:03" },
		{ "10.9.0.22", "0x0", "00:00:00:00:00:00" },
		{ "10.9.0.30", "0xc", "00:00:00:00:00:00" },
	};
	for (const auto &w : want) {
		snprintf(line, sizeof(line), "%-16s 0x%-10x%-12s%s     *        %s\n", w.ip, 1, w.flags,
			 w.ha, dev->name);
		KTEST_EXPECT_MSG(t, strstr(buf, line) != NULL, "no line \"%s\" in:\n%s", line, buf);
	}
	KTEST_EXPECT_MSG(t, strstr(buf, "10.9.0.255 ") == NULL, "no-ARP entry listed:\n%s", buf);

	pneigh_delete(&arp_tbl, &init_net, &ip, dev);
	arpt_reset(dev);
}

static void proc_net_arp(struct ktest *t)
{
	arpt_run(t, proc_body);
}

// ---- device events ----------------------------------------------------------------------------

// A new hardware address flushes every entry of the device, permanent ones too (their headers
// carry the old address); other devices keep theirs.
static void changeaddr_body(struct ktest *t, struct arpt_fixture *fx)
{
	struct net_device *dev = fx->dev[0], *other = fx->dev[1];
	struct arpt_pkt req = { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 9, 0, 2), fx->addr[0], 0 };
	struct arpt_pkt req_b = { bcast, 1, 0, 0, 0, 0, peer_mac, IP4(10, 8, 0, 2), fx->addr[1], 0 };
	struct arpreq r;

	arpt_reset(dev);
	arpt_reset(other);
	arpt_receive(dev, &req);
	arpt_receive(other, &req_b);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, IP4(10, 9, 0, 2), NULL), NUD_STALE);
	KTEST_EXPECT_EQ(t, arpt_entry(other, IP4(10, 8, 0, 2), NULL), NUD_STALE);
	arpt_req(&r, IP4(10, 9, 0, 20), dev->name, ARPHRD_ETHER, peer_mac, ATF_PERM);
	KTEST_EXPECT_EQ(t, arpt_ioctl(SIOCSARP, &r), 0);

	// As a driver changes its address: the new one in place, then the event.
	memcpy(dev->dev_addr, "\x02\x11\x22\x33\x44\x77", ETH_ALEN);
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, arpt_entry(dev, IP4(10, 9, 0, 2), NULL), -1);
	KTEST_EXPECT_EQ(t, arpt_entry(dev, IP4(10, 9, 0, 20), NULL), -1);
	KTEST_EXPECT_EQ(t, arpt_entry(other, IP4(10, 8, 0, 2), NULL), NUD_STALE);
	arpt_reset(dev);
	arpt_reset(other);
}

static void changeaddr_flushes(struct ktest *t)
{
	arpt_run(t, changeaddr_body);
}

// ---- resolution between two devices ------------------------------------------------------------

// Two hosts: A in the initial namespace, B in a namespace of its own. A resolves B's address by
// itself: its request reaches B, B answers and learns A, and A's entry becomes reachable with
// B's address.
static void pair_resolves(struct ktest *t)
{
	static const __be32 ip[2] = { IP4(10, 6, 0, 1), IP4(10, 6, 0, 2) };
	struct net_device *dev[2] = {};
	struct neighbour *n = NULL;
	struct net *net;
	u8 ha[ETH_ALEN];
	int i;

	net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));

	for (i = 0; i < 2; i++) {
		// Two Ethernet devices wired back to back: what one transmits the other receives.
		struct netkit_dev_cfg cfg;
		u8 mac[ETH_ALEN] = { 0x02, 0x66, 0x00, 0x00, 0x00, (u8)(i + 1) };

		cfg.name = "ktpair%d";
		cfg.mac = mac;
		dev[i] = netkit_dev_alloc(cfg);
		if (!dev[i])
			break;
		if (register_netdev(dev[i])) {
			free_netdev(dev[i]);
			dev[i] = NULL;
			break;
		}
	}
	KTEST_EXPECT(t, dev[0] && dev[1]);
	if (!dev[0] || !dev[1])
		goto out;
	rtnl_lock();
	i = dev_change_net_namespace(dev[1], net, "ktpair%d");
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, i, 0);
	if (i)
		goto out;
	netkit(dev[0])->peer = dev[1];
	netkit(dev[1])->peer = dev[0];
	for (i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, tdev_up(dev[i]), 0);
		KTEST_EXPECT_EQ(t, netkit_ifa_add(dev[i], ip[i], 24), 0);
	}

	n = neigh_create(&arp_tbl, &ip[1], dev[0]);
	KTEST_EXPECT(t, !IS_ERR(n));
	if (IS_ERR(n)) {
		n = NULL;
		goto out;
	}
	KTEST_EXPECT_EQ(t, neigh_event_send(n, NULL), 1);
	for (i = 0; i < 100 && READ_ONCE(n->nud_state) != NUD_REACHABLE; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, READ_ONCE(n->nud_state), NUD_REACHABLE);
	neigh_ha_snapshot((char *)ha, n, dev[0]);
	KTEST_EXPECT_MEMEQ(t, ha, dev[1]->dev_addr, ETH_ALEN);
	// B learnt A from the request it answered.
	KTEST_EXPECT_EQ(t, arpt_entry(dev[1], ip[0], ha), NUD_STALE);
	KTEST_EXPECT_MEMEQ(t, ha, dev[0]->dev_addr, ETH_ALEN);

out:
	if (n)
		neigh_release(n);
	for (i = 0; i < 2; i++) {
		if (!dev[i])
			continue;
		rtnl_lock();
		dev_close(dev[i]);
		rtnl_unlock();
	}
	for (i = 0; i < 2; i++)
		if (dev[i])
			netkit(dev[i])->peer = NULL;
	for (i = 0; i < 2; i++) {
		if (!dev[i])
			continue;
		unregister_netdev(dev[i]);
		free_netdev(dev[i]);
	}
	put_net(net);
}

KTEST_SUITE(net_arp, KTEST_CASE(mc_map_by_type), KTEST_CASE(create_layout),
	    KTEST_CASE(send_skips_noarp), KTEST_CASE(receive_table), KTEST_CASE(reply_lock_time),
	    KTEST_CASE(arp_filter_counts), KTEST_CASE(proxy_answers), KTEST_CASE(solicit_source),
	    KTEST_CASE(solicit_unicast), KTEST_CASE(ioctl_set_get_delete),
	    KTEST_CASE(ioctl_publish), KTEST_CASE(proc_net_arp), KTEST_CASE(changeaddr_flushes),
	    KTEST_CASE(pair_resolves));
