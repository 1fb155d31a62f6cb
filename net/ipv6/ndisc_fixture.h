// Test fixture of the neighbour-discovery, ICMPv6 and IPv6 multicast suites (test image only):
// an Ethernet test device that resolves addresses and records every frame it sends, with IPv6
// on it (no duplicate address detection, no router solicitations, so that the only frames it
// sends are the ones a case provokes), an address added the way user space adds one, and
// ICMPv6 messages "received" on it as the receive path hands them to ICMPv6.
#pragma once
#include <net/ndisc.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <norvo/icmpv6.h>
#include <norvo/if_addr.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/etherdevice.h>
#include <norvo/checksum.h>
#include <norvo/bottom_half.h>
#include <norvo/netlink.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include "../core/dev_path_fixture.h"
#include "../core/rtnl_fixture.h"

#define NDT_IN6(...) { { { __VA_ARGS__ } } }

// 2001:db8:6::1/64 on the device; peers on the same link.
static const struct in6_addr ndt_local = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
static const struct in6_addr ndt_peer = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
static const struct in6_addr ndt_peer2 = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
static const struct in6_addr ndt_ll_peer = NDT_IN6(0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
static const struct in6_addr ndt_any = NDT_IN6(0);
static const u8 ndt_peer_mac[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
static const u8 ndt_peer_mac2[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x22 };

// A device that is never registered: for the pure helpers.
static inline struct net_device *ndt_dev_alloc(void)
{
	return alloc_netdev(0, "ndt%d", NET_NAME_UNKNOWN, ether_setup);
}

// The solicited-node group of an address.
static inline struct in6_addr ndt_snm(const struct in6_addr *a)
{
	struct in6_addr m;

	addrconf_addr_solict_mult(a, &m);
	return m;
}

struct ndt_fx {
	struct net_device *dev;
	struct inet6_dev *idev; // one reference held
};

// A test device that speaks neighbour discovery (tdev_setup alone would mark it no-ARP).
static void ndt_setup(struct net_device *dev)
{
	tdev_setup(dev);
	dev->flags &= ~IFF_NOARP;
}

// Adds an address as RTM_NEWADDR does; 0 or the kernel's error.
static inline int ndt_addr_add(struct net_device *dev, const struct in6_addr *addr, int plen,
			       u32 flags, int type = RTM_NEWADDR)
{
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifa;
		struct nlattr a_local;
		struct in6_addr local;
		struct nlattr a_flags;
		u32 flags;
	} req = {};
	struct socket *s;
	int err;

	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) < 0)
		return -ENOMEM;
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = (u16)type;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	req.nlh.nlmsg_seq = 1;
	req.ifa.ifa_family = AF_INET6;
	req.ifa.ifa_prefixlen = (u8)plen;
	req.ifa.ifa_index = (u32)dev->ifindex;
	req.a_local.nla_len = sizeof(req.a_local) + sizeof(req.local);
	req.a_local.nla_type = IFA_LOCAL;
	req.local = *addr;
	req.a_flags.nla_len = sizeof(req.a_flags) + sizeof(req.flags);
	req.a_flags.nla_type = IFA_FLAGS;
	req.flags = flags;
	err = rt_send(s, &req, sizeof(req));
	if (err >= 0) {
		err = rt_read(s);
		if (err >= (int)(sizeof(struct nlmsghdr) + sizeof(int))) {
			const struct nlmsghdr *h = (const struct nlmsghdr *)rdbuf;

			err = h->nlmsg_type == NLMSG_ERROR ? *(const int *)(h + 1) : -EPROTO;
		} else if (err >= 0) {
			err = -EPROTO;
		}
	}
	sock_release(s);
	return err;
}

// The device outlives the cases: created by the first, reset by each. (Unregistering a device
// that had IPv6 addresses does not complete yet: a reference stays behind.)
static struct net_device *ndt_shared_dev;
static struct inet6_dev *ndt_shared_idev; // one reference held

static inline bool ndt_create(struct ktest *t)
{
	struct net_device *dev;

	struct netkit_dev_cfg cfg = tdev_cfg();

	cfg.name = "ndt%d";
	cfg.setup = ndt_setup;
	cfg.mac = (const u8 *)"\x02\x11\x22\x33\x44\x55";
	dev = netkit_dev_alloc(cfg);
	if (dev)
		dev->tx_queue_len = 0;
	dev = netkit_dev_register_alloc(t, dev, cfg);
	if (!dev)
		return false;
	ndt_shared_idev = in6_dev_get(dev);
	KTEST_EXPECT_MSG(t, ndt_shared_idev != nullptr, "no IPv6 state on the test device");
	if (!ndt_shared_idev)
		return false;
	// Only what a case provokes leaves the device.
	ndt_shared_idev->cnf.dad_transmits = 0;
	ndt_shared_idev->cnf.rtr_solicits = 0;
	KTEST_EXPECT_EQ(t, tdev_up(dev), 0);
	KTEST_EXPECT_EQ(t, ndt_addr_add(dev, &ndt_local, 64, IFA_F_NODAD), 0);
	// Duplicate address detection (skipped, but still run as deferred work) must be over
	// before the address is usable.
	for (int i = 0; i < 200; i++) {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &ndt_local, dev, 1);
		bool tentative = !ifp || (READ_ONCE(ifp->flags) & ADDRF_TENTATIVE);

		if (ifp)
			in6_ifa_put(ifp);
		if (!tentative)
			break;
		msleep(10);
	}
	// Likewise the link-local address, the source of solicitations.
	for (int i = 0; i < 200; i++) {
		struct in6_addr ll;

		if (ipv6_get_lladdr(dev, &ll, ADDRF_TENTATIVE | ADDRF_OPTIMISTIC) == 0)
			break;
		msleep(10);
	}
	ndt_shared_dev = dev;
	return true;
}

static inline bool ndt_start(struct ktest *t, struct ndt_fx *fx)
{
	memset(fx, 0, sizeof(*fx));
	if (!ndt_shared_dev && !ndt_create(t))
		return false;
	fx->dev = ndt_shared_dev;
	fx->idev = ndt_shared_idev;
	fx->idev->cnf.dad_transmits = 0;
	// The address must be usable as a source toward the peers before anything is sent.
	struct in6_addr src = {};
	int err = ipv6_dev_get_saddr(dev_net(fx->dev), fx->dev, &ndt_peer, 0, &src);
	KTEST_EXPECT_MSG(t, err == 0 && ipv6_addr_equal(&src, &ndt_local),
			 "source toward the peer: %d %pI6c", err, &src);
	rtnl_lock();
	neigh_ifdown(&nd_tbl, fx->dev);
	rtnl_unlock();
	netkit_flush(fx->dev);
	return !t->failed;
}

// Forgets the entries of the device and what it sent; the device stays for the next case.
static inline void ndt_stop(struct ndt_fx *fx)
{
	if (!fx->dev)
		return;
	rtnl_lock();
	neigh_ifdown(&nd_tbl, fx->dev);
	rtnl_unlock();
	netkit_flush(fx->dev);
	fx->dev = nullptr;
}

// One received ICMPv6 message: addresses, hop limit, the message bytes (checksum filled in
// here unless bad_csum), the link-layer source and packet type.
struct ndt_pkt {
	struct in6_addr saddr, daddr;
	u8 hop_limit;
	const u8 *msg;
	int len;
	bool bad_csum;
	u8 tclass;
};

// The packet as the driver hands it up: an Ethernet frame from the peer's link-layer address to
// ours (or to the group's mapped address), protocol and packet type set by eth_type_trans.
static inline struct sk_buff *ndt_build(struct net_device *dev, const struct ndt_pkt *p)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + sizeof(struct ipv6hdr) + (unsigned int)p->len, GFP_ATOMIC);
	struct ipv6hdr *ip6;
	struct icmp6hdr *ic;
	struct ethhdr *eth;

	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	if (ipv6_addr_is_multicast(&p->daddr))
		ipv6_eth_mc_map(&p->daddr, eth->h_dest);
	else
		memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_source, ndt_peer_mac, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IPV6);
	ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));
	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, p->tclass, 0);
	ip6->payload_len = htons((u16)p->len);
	ip6->nexthdr = IPPROTO_ICMPV6;
	ip6->hop_limit = p->hop_limit;
	ip6->saddr = p->saddr;
	ip6->daddr = p->daddr;
	ic = (struct icmp6hdr *)skb_put(skb, (unsigned int)p->len);
	memcpy(ic, p->msg, (size_t)p->len);
	// The checksum field is bytes 2-3: a message of 4 bytes can carry a right one.
	if (p->len >= 4) {
		ic->icmp6_cksum = 0;
		ic->icmp6_cksum = csum_ipv6_magic(&p->saddr, &p->daddr, (u32)p->len, IPPROTO_ICMPV6,
						  csum_partial(ic, p->len, 0));
		if (p->bad_csum)
			ic->icmp6_cksum ^= 0x0101;
	}
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	return skb;
}

// Through the whole receive path: IPv6 input, routing, ICMPv6.
static inline void ndt_deliver(struct net_device *dev, const struct ndt_pkt *p)
{
	struct sk_buff *skb = ndt_build(dev, p);

	if (!skb)
		return;
	local_bh_disable();
	ipv6_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
}

// ND message builders: the fixed part, then an optional link-layer option.
static inline int ndt_msg_ns(u8 *buf, const struct in6_addr *target, const u8 *sll, int opt_units = 1)
{
	struct nd_msg *m = (struct nd_msg *)buf;
	int len = sizeof(*m);

	memset(m, 0, sizeof(*m));
	m->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	m->target = *target;
	if (sll) {
		// A length of 0 still occupies 8 bytes, as a sender lying about it would send.
		int bytes = opt_units ? opt_units * 8 : 8;

		memset(buf + len, 0, (size_t)bytes);
		buf[len] = ND_OPT_SOURCE_LL_ADDR;
		buf[len + 1] = (u8)opt_units;
		memcpy(buf + len + 2, sll, ETH_ALEN);
		len += bytes;
	}
	return len;
}

static inline int ndt_msg_na(u8 *buf, const struct in6_addr *target, u8 flags, const u8 *tll)
{
	struct nd_msg *m = (struct nd_msg *)buf;
	int len = sizeof(*m);

	memset(m, 0, sizeof(*m));
	m->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	m->icmph.icmp6_advt_flags = flags;
	m->target = *target;
	if (tll) {
		memset(buf + len, 0, 8);
		buf[len] = ND_OPT_TARGET_LL_ADDR;
		buf[len + 1] = 1;
		memcpy(buf + len + 2, tll, ETH_ALEN);
		len += 8;
	}
	return len;
}

// A sent IPv6 frame taken apart.
struct ndt_sent {
	u8 eth_dst[ETH_ALEN];
	struct ipv6hdr ip6;
	u8 body[1500]; // from the ICMPv6 header on
	int len;       // of body
	bool csum_ok;
};

// The oldest frame the device sent with that ICMPv6 type (others are dropped), or false.
static inline bool ndt_take(struct net_device *dev, int type, struct ndt_sent *s)
{
	struct sk_buff *skb;

	while ((skb = netkit_take(dev)) != nullptr) {
		const u8 *d = skb->data;
		bool match = false;

		if (skb->len >= ETH_HLEN + sizeof(struct ipv6hdr) + sizeof(struct icmp6hdr) &&
		    d[12] == 0x86 && d[13] == 0xdd) {
			memset(s, 0, sizeof(*s));
			memcpy(s->eth_dst, d, ETH_ALEN);
			memcpy(&s->ip6, d + ETH_HLEN, sizeof(s->ip6));
			s->len = (int)skb->len - ETH_HLEN - (int)sizeof(struct ipv6hdr);
			if (s->len > (int)sizeof(s->body))
				s->len = sizeof(s->body);
			memcpy(s->body, d + ETH_HLEN + sizeof(struct ipv6hdr), (size_t)s->len);
			s->csum_ok = s->ip6.nexthdr == IPPROTO_ICMPV6 &&
				     csum_ipv6_magic(&s->ip6.saddr, &s->ip6.daddr, (u32)s->len,
						     IPPROTO_ICMPV6, csum_partial(s->body, s->len, 0)) == 0;
			match = s->ip6.nexthdr == IPPROTO_ICMPV6 && (type < 0 || s->body[0] == type);
		}
		kfree_skb(skb);
		if (match)
			return true;
	}
	return false;
}

// The entry's state, or -1 when there is none; its address in ha and flags in *flags.
static inline int ndt_entry(struct net_device *dev, const struct in6_addr *a, u8 *ha = nullptr,
			    u8 *flags = nullptr)
{
	struct neighbour *n = neigh_lookup(&nd_tbl, a, dev);
	int state;

	if (!n)
		return -1;
	read_lock_bh(&n->lock);
	state = n->nud_state;
	if (ha)
		memcpy(ha, n->ha, ETH_ALEN);
	if (flags)
		*flags = n->flags;
	read_unlock_bh(&n->lock);
	neigh_release(n);
	return state;
}

// Forgets every entry of the device and every frame it sent.
static inline void ndt_reset(struct ndt_fx *fx)
{
	rtnl_lock();
	neigh_ifdown(&nd_tbl, fx->dev);
	rtnl_unlock();
	netkit_flush(fx->dev);
}
