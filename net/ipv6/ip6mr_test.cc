// IPv6 multicast routing through its control socket: claiming a table, MIFs and forwarding
// entries with their errors, forwarding between capture devices by hop-limit thresholds with
// the counters, wrong-interface upcalls, unresolved flows with their upcalls, limits and
// expiry, the daemon's going away, the register device both ways, and the /proc files.
//
// Devices are Ethernet-like capture devices with IPv6 on; packets enter IPv6 input as from the
// device layer and what leaves is kept when it is a datagram (next header 17), so neighbour
// discovery and MLD of the devices stay out of the way. Every case leaves table 254 empty.
#include "ip6_dgram_fixture.h"
#include "ip6_test_fixture.h"
#include <norvo/mroute6.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/delay.h>
#include <norvo/cred.h>
#include <norvo/etherdevice.h>
#include <net/protocol.h>
#include <net/ip6_route.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include "../../fs/proc/proc_fixture.h"
#include "../core/rtnl_fixture.h"
#include "../core/net_testkit.h"

// ---- fixture ------------------------------------------------------------------------------------

// The kit's device keeping the first MR6_CAP_MAX IPv6 UDP frames it transmits (the rest, and
// everything else IPv6 sends on its own, are freed), up.
#define MR6_CAP_MAX 8

static bool mr6_cap_keeps(const struct sk_buff *skb)
{
	return skb->protocol == htons(ETH_P_IPV6) && ipv6_hdr(skb)->nexthdr == IPPROTO_UDP;
}

static struct net_device *mr6_cap_register(struct ktest *t, int i)
{
	u8 mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x36, 0x00, (u8)(i + 1) };
	struct netkit_dev_cfg cfg = netkit_capture_cfg("mr6c%d", mac, MR6_CAP_MAX);

	cfg.keep_if = mr6_cap_keeps;
	struct net_device *dev = netkit_dev_register(t, cfg);

	if (!dev)
		return nullptr;
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	return dev;
}

// The hop limit of the oldest captured datagram (taken and freed), -1 when none.
static int mr6_take_hlim(struct net_device *dev)
{
	struct sk_buff *skb = netkit_take(dev);
	int h;

	if (!skb)
		return -1;
	h = ipv6_hdr(skb)->hop_limit;
	kfree_skb(skb);
	return h;
}

static constinit const struct in6_addr MR6_GRP = { { { 0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
						       0, 0x05, 0x06, 0x07 } } };
static constinit const struct in6_addr MR6_GRP2 = { { { 0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
							0, 0x05, 0x06, 0x08 } } };
static inline struct in6_addr mr6_src(int n)
{
	return dg6_addr((u16)(0x100 + n));
}

struct mr6_env {
	struct net_device *dev[3];
	struct socket *daemon;
};

static struct mr6_table *mr6_default(void)
{
	return ip6mr_get_table(&init_net, RT6_TABLE_DFLT);
}

static int mr6_set(struct socket *s, int opt, const void *val, unsigned int len)
{
	return kernel_setsockopt(s, SOL_IPV6, opt, (char *)val, len);
}

static int mr6_add_mif(struct socket *s, int mifi, struct net_device *dev, u8 flags = 0)
{
	struct mif6ctl v = {};

	v.mif6c_mifi = (mifi_t)mifi;
	v.mif6c_flags = flags;
	v.vifc_threshold = 1;
	v.mif6c_pifi = dev ? (u16)dev->ifindex : 0;
	return mr6_set(s, MR6_ADD_MIF, &v, sizeof(v));
}

static int mr6_del_mif(struct socket *s, int mifi)
{
	mifi_t m = (mifi_t)mifi;

	return mr6_set(s, MR6_DEL_MIF, &m, sizeof(m));
}

// oifs: bit n = MIF n.
static int mr6_mfc(struct socket *s, int opt, const struct in6_addr &origin,
		   const struct in6_addr &grp, int parent, u32 oifs = 0)
{
	struct mf6cctl m = {};

	m.mf6cc_origin.sin6_family = AF_INET6;
	m.mf6cc_origin.sin6_addr = origin;
	m.mf6cc_mcastgrp.sin6_family = AF_INET6;
	m.mf6cc_mcastgrp.sin6_addr = grp;
	m.mf6cc_parent = (mifi_t)parent;
	m.mf6cc_ifset.ifs_bits[0] = oifs;
	return mr6_set(s, opt, &m, sizeof(m));
}

static struct socket *mr6_icmp_socket(struct ktest *t)
{
	return dg6_socket(t, SOCK_RAW, IPPROTO_ICMPV6);
}

static bool mr6_up(struct ktest *t, struct mr6_env *e, int ndev)
{
	memset(e, 0, sizeof(*e));
	for (int i = 0; i < ndev; i++) {
		e->dev[i] = mr6_cap_register(t, i);
		if (!e->dev[i])
			return false;
	}
	e->daemon = mr6_icmp_socket(t);
	if (!e->daemon)
		return false;
	KTEST_EXPECT_EQ(t, dg6_setint(e->daemon, SOL_IPV6, MR6_INIT, 1), 0);
	// Both settings belong to the table and outlive a daemon.
	KTEST_EXPECT_EQ(t, dg6_setint(e->daemon, SOL_IPV6, MR6_PIM, 0), 0);
	KTEST_EXPECT_EQ(t, dg6_setint(e->daemon, SOL_IPV6, MR6_ASSERT, 0), 0);
	return !t->failed;
}

static void mr6_down(struct mr6_env *e)
{
	if (e->daemon)
		sock_release(e->daemon);
	for (int i = 0; i < 3; i++)
		netkit_dev_unregister(e->dev[i]);
}

// A multicast datagram from src to grp as dev receives it, data at the IPv6 header.
static struct sk_buff *mr6_build(struct net_device *dev, const struct in6_addr &src,
				 const struct in6_addr &grp, u8 hlim, unsigned int payload,
				 u8 nexthdr = IPPROTO_UDP)
{
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct ipv6hdr) + payload, GFP_KERNEL);
	struct ipv6hdr *ip6;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));
	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, 0, 0);
	ip6->payload_len = htons((u16)payload);
	ip6->nexthdr = nexthdr;
	ip6->hop_limit = hlim;
	ip6->saddr = src;
	ip6->daddr = grp;
	u8 *p = (u8 *)skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		p[i] = (u8)i;
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_MULTICAST;
	return skb;
}

// The same, through IPv6 input.
static void mr6_send(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &grp,
		     u8 hlim, unsigned int payload = 32)
{
	struct sk_buff *skb = mr6_build(dev, src, grp, hlim, payload);

	if (!skb)
		return;
	local_bh_disable();
	rcu_read_lock();
	ipv6_rcv(skb, dev, nullptr, dev);
	rcu_read_unlock();
	local_bh_enable();
}

// The next upcall on the daemon socket (a zero first byte, where ICMPv6 has its type),
// skipping the ICMPv6 the socket also hears; its length or a negative error.
static int mr6_upcall(struct socket *s, u8 *buf, size_t len)
{
	for (;;) {
		int n = dg6_recv(s, buf, len);

		// A dropped datagram reads as -EAGAIN even with more behind it.
		if (n == -EAGAIN && !skb_queue_empty(&s->sk->sk_receive_queue))
			continue;
		if (n < 0)
			return n;
		if (n >= (int)sizeof(struct mrt6msg) && buf[0] == 0)
			return n;
	}
}

static int mr6_idev_mcfwd(struct net_device *dev)
{
	struct inet6_dev *idev;
	int v = -1;

	rtnl_lock();
	idev = __in6_dev_get(dev);
	if (idev)
		v = idev->cnf.mc_forwarding;
	rtnl_unlock();
	return v;
}

static int mr6_unres_len(void)
{
	return atomic_read(&mr6_default()->cache_resolve_queue_len);
}

static bool mr6_table_empty(void)
{
	struct mr6_table *mrt = mr6_default();

	if (mrt->maxvif != 0 || !list_empty(&mrt->mfc6_unres_queue) || mrt->mroute6_sk)
		return false;
	for (int i = 0; i < MFC6_LINES; i++) {
		if (!list_empty(&mrt->mfc6_cache_array[i]))
			return false;
	}
	return true;
}

static struct mfc6_cache *mr6_find(const struct in6_addr &s, const struct in6_addr &g)
{
	rtnl_lock();
	struct mfc6_cache *c = ip6mr_cache_find(mr6_default(), &s, &g);
	rtnl_unlock();
	return c;
}

static long mr6_ioctl(struct socket *s, int cmd, void *arg)
{
	return s->ops->ioctl(s, (unsigned int)cmd, (unsigned long)arg);
}

// ---- claiming the table ---------------------------------------------------------------------

// Only a raw ICMPv6 socket may claim a table, one per table; the namespace's "all"
// mc_forwarding counts daemons; MR6_DONE and close release the table.
static void mr6_init_done(struct ktest *t)
{
	struct net *net = &init_net;
	int all0 = net->ipv6.devconf_all->mc_forwarding;
	struct socket *udp = nullptr;
	struct socket *raw = dg6_socket(t, SOCK_RAW, 253);
	struct socket *a = mr6_icmp_socket(t);
	struct socket *b = mr6_icmp_socket(t);
	int one = 1;

	KTEST_ASSERT(t, raw && a && b);
	if (__sock_create(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp, 1))
		udp = nullptr;
	// A datagram socket has no table of its own to name (when the family has them at all).
	if (udp)
		KTEST_EXPECT_EQ(t, dg6_setint(udp, SOL_IPV6, MR6_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, dg6_setint(raw, SOL_IPV6, MR6_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, dg6_setint(raw, SOL_IPV6, MR6_ADD_MIF, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, mr6_set(a, MR6_INIT, &one, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->mc_forwarding, all0);

	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->mc_forwarding, all0 + 1);
	KTEST_EXPECT(t, mr6_default()->mroute6_sk == a->sk);
	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, dg6_setint(b, SOL_IPV6, MR6_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, dg6_setint(b, SOL_IPV6, MR6_DONE, 0), -EACCES);
	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_VERSION, 1), -ENOPROTOOPT);

	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_DONE, 0), 0);
	KTEST_EXPECT(t, mr6_default()->mroute6_sk == nullptr);
	KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->mc_forwarding, all0);
	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_DONE, 0), -EACCES);

	KTEST_EXPECT_EQ(t, dg6_setint(b, SOL_IPV6, MR6_INIT, 1), 0);
	sock_release(b);
	KTEST_EXPECT(t, mr6_default()->mroute6_sk == nullptr);
	KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->mc_forwarding, all0);
	sock_release(a);
	sock_release(raw);
	if (udp)
		sock_release(udp);
}

// The read-only options: the value cut to the caller's length, which is written back; a
// negative length is refused.
static void mr6_getsockopt(struct ktest *t)
{
	struct socket *s = mr6_icmp_socket(t);
	KTEST_ASSERT(t, s);
	static const struct {
		int opt;
		int len;
		int want_err;
		int want_len;
		int want; // the value as read into a zeroed int
	} rows[] = {
		{ MR6_VERSION, 4, 0, 4, 0x0305 },
		{ MR6_VERSION, 2, 0, 2, 0x0305 }, // low two bytes on this little-endian machine
		{ MR6_VERSION, 1, 0, 1, 0x05 },
		{ MR6_VERSION, 16, 0, 4, 0x0305 },
		{ MR6_VERSION, -1, -EINVAL, -1, 0 },
		{ MR6_ASSERT, 4, 0, 4, 0 },
		{ MR6_PIM, 4, 0, 4, 0 },
		{ MR6_INIT, 4, -ENOPROTOOPT, 4, 0 },
	};
	for (const auto &r : rows) {
		int val = 0, len = r.len;
		int err = kernel_getsockopt(s, SOL_IPV6, r.opt, (char *)&val, &len);

		KTEST_EXPECT_MSG(t, err == r.want_err && len == r.want_len && val == r.want,
				 "opt %d len %d: err %d len %d val %#x", r.opt, r.len, err, len, val);
	}

	// PIM switches asserts with it; asserts alone leave PIM.
	int val = 0;
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_PIM, 7), 0);
	KTEST_EXPECT_EQ(t, dg6_getint(s, SOL_IPV6, MR6_PIM, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, dg6_getint(s, SOL_IPV6, MR6_ASSERT, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_ASSERT, 0), 0);
	KTEST_EXPECT_EQ(t, dg6_getint(s, SOL_IPV6, MR6_ASSERT, &val), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, dg6_getint(s, SOL_IPV6, MR6_PIM, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_PIM, 0, 8), -EINVAL);
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_ASSERT, 0, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, dg6_setint(s, SOL_IPV6, MR6_PIM, 0), 0);
	sock_release(s);
	KTEST_EXPECT_EQ(t, mr6_default()->mroute_do_pim, false);
}

// Without the network-administration capability only the control socket may change its
// table; claiming one needs no capability.
static void mr6_capability(struct ktest *t)
{
	struct mr6_env e;

	if (!mr6_up(t, &e, 1))
		goto out;
	{
		struct socket *other = mr6_icmp_socket(t);
		struct cred *weak = prepare_creds();
		const struct cred *old;

		KTEST_ASSERT(t, other && weak);
		cap_lower(weak->cap_effective, CAP_NET_ADMIN);
		old = override_creds(weak);
		int mif_other = mr6_add_mif(other, 0, e.dev[0]);
		int assert_other = dg6_setint(other, SOL_IPV6, MR6_ASSERT, 1);
		int init_other = dg6_setint(other, SOL_IPV6, MR6_INIT, 1);
		int mif_daemon = mr6_add_mif(e.daemon, 0, e.dev[0]);
		int del_daemon = mr6_del_mif(e.daemon, 0);
		revert_creds(old);
		put_cred(weak);

		KTEST_EXPECT_EQ(t, mif_other, -EACCES);
		KTEST_EXPECT_EQ(t, assert_other, -EACCES);
		KTEST_EXPECT_EQ(t, init_other, -EADDRINUSE);
		KTEST_EXPECT_EQ(t, mif_daemon, 0);
		KTEST_EXPECT_EQ(t, del_daemon, 0);
		KTEST_EXPECT_EQ(t, mr6_default()->mroute_do_assert, false);
		sock_release(other);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- MIFs -------------------------------------------------------------------------------------

// Adding and removing MIFs: each error, maxvif, and the device's mc_forwarding and
// all-multicast counts that follow the MIF.
static void mr6_mif_add_delete(struct ktest *t)
{
	struct mr6_env e;
	struct mr6_table *mrt = mr6_default();

	if (!mr6_up(t, &e, 2))
		goto out;
	{
		unsigned int allmulti0 = e.dev[0]->allmulti;
		int mcfwd0 = mr6_idev_mcfwd(e.dev[0]);
		struct mif6ctl v = {};

		static const struct {
			int mifi;
			int flags;
			int dev; // 0, 1: that device's index; -1: a missing index
			unsigned int len;
			int want;
		} rows[] = {
			{ 3, 0, 0, sizeof(struct mif6ctl), 0 },
			{ 3, 0, 1, sizeof(struct mif6ctl), -EADDRINUSE },
			{ 32, 0, 1, sizeof(struct mif6ctl), -ENFILE },
			{ 0xFFFF, 0, 1, sizeof(struct mif6ctl), -ENFILE },
			{ 4, 0, -1, sizeof(struct mif6ctl), -EADDRNOTAVAIL },
			{ 4, 2, 1, sizeof(struct mif6ctl), -EINVAL },
			{ 4, 0, 1, sizeof(struct mif6ctl) - 1, -EINVAL },
			{ 1, 0, 1, sizeof(struct mif6ctl), 0 },
		};
		for (const auto &r : rows) {
			memset(&v, 0, sizeof(v));
			v.mif6c_mifi = (mifi_t)r.mifi;
			v.mif6c_flags = (u8)r.flags;
			v.vifc_threshold = 1;
			v.mif6c_pifi = r.dev < 0 ? 0xfff0 : (u16)e.dev[r.dev]->ifindex;
			int err = mr6_set(e.daemon, MR6_ADD_MIF, &v, r.len);
			KTEST_EXPECT_MSG(t, err == r.want, "mif %d flags %#x: %d, want %d", r.mifi,
					 r.flags, err, r.want);
		}
		KTEST_EXPECT_EQ(t, mrt->maxvif, 4);
		KTEST_EXPECT(t, mrt->vif6_table[3].dev == e.dev[0]);
		KTEST_EXPECT(t, mrt->vif6_table[1].dev == e.dev[1]);
		KTEST_EXPECT_EQ(t, mrt->vif6_table[3].link, e.dev[0]->ifindex);
		KTEST_EXPECT_EQ(t, mrt->vif6_table[3].flags, 0);
		KTEST_EXPECT_EQ(t, mr6_idev_mcfwd(e.dev[0]), mcfwd0 + 1);
		KTEST_EXPECT_EQ(t, e.dev[0]->allmulti, allmulti0 + 1);

		// Counters by ioctl: past maxvif, a free MIF below it, one in use, another command.
		struct sioc_mif_req6 vr = {};
		vr.mifi = 4;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_MIFCNT, &vr), (long)-EINVAL);
		vr.mifi = 2;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_MIFCNT, &vr), (long)-EADDRNOTAVAIL);
		vr.mifi = 3;
		vr.icount = 77;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_MIFCNT, &vr), 0L);
		KTEST_EXPECT(t, vr.icount == 0 && vr.ocount == 0 && vr.ibytes == 0 && vr.obytes == 0);
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, 0x89EF, &vr), (long)-ENOIOCTLCMD);

		// Removing: a free MIF, past the range, a short request, the highest (maxvif drops
		// past the free ones below to the next in use), then the last.
		KTEST_EXPECT_EQ(t, mr6_del_mif(e.daemon, 2), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, mr6_del_mif(e.daemon, 40), -EADDRNOTAVAIL);
		mifi_t m = 3;
		KTEST_EXPECT_EQ(t, mr6_set(e.daemon, MR6_DEL_MIF, &m, 1), -EINVAL);
		KTEST_EXPECT_EQ(t, mr6_del_mif(e.daemon, 3), 0);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 2);
		KTEST_EXPECT_EQ(t, mr6_idev_mcfwd(e.dev[0]), mcfwd0);
		KTEST_EXPECT_EQ(t, e.dev[0]->allmulti, allmulti0);
		KTEST_EXPECT_EQ(t, mr6_del_mif(e.daemon, 3), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, mr6_del_mif(e.daemon, 1), 0);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 0);

		// A device that goes away takes its MIF with it.
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 5, e.dev[1]), 0);
		netkit_dev_unregister(e.dev[1]);
		e.dev[1] = nullptr;
		KTEST_EXPECT(t, mrt->vif6_table[5].dev == nullptr);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 0);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// The register MIF makes "pim6reg" (table 254) or "pim6reg<id>"; one per table; removing the
// MIF removes the device. Table identifiers are bounded and a daemon cannot switch.
static void mr6_register_vif_and_tables(struct ktest *t)
{
	struct socket *a = mr6_icmp_socket(t);
	struct socket *b = mr6_icmp_socket(t);
	mifi_t m;
	u32 id;

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, dg6_setint(a, SOL_IPV6, MR6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, mr6_add_mif(a, 2, nullptr, MIF_F_REGISTER), 0);
	rtnl_lock();
	struct net_device *reg = __dev_get_by_name(&init_net, "pim6reg");
	KTEST_EXPECT(t, reg != nullptr);
	if (reg) {
		KTEST_EXPECT_EQ(t, reg->type, 779);
		KTEST_EXPECT_EQ(t, reg->mtu, 1452u);
		KTEST_EXPECT(t, (reg->flags & (IFF_NOARP | IFF_UP)) == (IFF_NOARP | IFF_UP));
		KTEST_EXPECT(t, mr6_default()->vif6_table[2].dev == reg);
		KTEST_EXPECT_EQ(t, mr6_default()->vif6_table[2].link, 0);
		KTEST_EXPECT_EQ(t, mr6_default()->vif6_table[2].flags, MIF_F_REGISTER);
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, mr6_default()->mroute_reg_vif_num, 2);
	KTEST_EXPECT_EQ(t, mr6_add_mif(a, 3, nullptr, MIF_F_REGISTER), -EADDRINUSE);

	// The daemon stays on its table; another socket moves to table 5, made on demand.
	id = 5;
	KTEST_EXPECT_EQ(t, mr6_set(a, MR6_TABLE, &id, sizeof(id)), -EBUSY);
	id = 100000000;
	KTEST_EXPECT_EQ(t, mr6_set(b, MR6_TABLE, &id, sizeof(id)), -EINVAL);
	id = 99999999;
	KTEST_EXPECT_EQ(t, mr6_set(b, MR6_TABLE, &id, 2), -EINVAL);
	id = 5;
	KTEST_EXPECT_EQ(t, mr6_set(b, MR6_TABLE, &id, sizeof(id)), 0);
	KTEST_EXPECT_EQ(t, raw6_sk(b->sk)->ip6mr_table, 5u);
	KTEST_EXPECT(t, ip6mr_get_table(&init_net, 5) != nullptr);
	KTEST_EXPECT_EQ(t, dg6_setint(b, SOL_IPV6, MR6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, mr6_add_mif(b, 0, nullptr, MIF_F_REGISTER), 0);
	rtnl_lock();
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pim6reg5") != nullptr);
	rtnl_unlock();

	// Closing table 5's daemon removes its register device; MR6_DEL_MIF does for table 254.
	sock_release(b);
	m = 2;
	KTEST_EXPECT_EQ(t, mr6_set(a, MR6_DEL_MIF, &m, sizeof(m)), 0);
	rtnl_lock();
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pim6reg5") == nullptr);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pim6reg") == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, mr6_default()->mroute_reg_vif_num, -1);
	sock_release(a);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- forwarding entries -------------------------------------------------------------------------

// Adding, replacing and deleting entries: the group check, the parent range, request lengths,
// any-parent versus exact-parent matching, thresholds kept only for MIFs in use.
static void mr6_mfc_add_delete(struct ktest *t)
{
	struct mr6_env e;
	const struct in6_addr S = mr6_src(1);
	const struct in6_addr any = {};

	if (!mr6_up(t, &e, 2))
		goto out;
	{
		struct mf6cctl m = {};
		struct mfc6_cache *c;

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 1, e.dev[1]), 0);

		static const struct {
			const char *grp;
			int parent;
			int want;
		} errs[] = {
			{ "2001:db8::9", 0, -EINVAL }, // not a group
			{ "ff0e::5:607", 32, -ENFILE },
		};
		for (const auto &r : errs)
			KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, ip6t_addr(r.grp), r.parent),
					r.want);
		KTEST_EXPECT_EQ(t, mr6_set(e.daemon, MR6_ADD_MFC, &m, sizeof(m) - 1), -EINVAL);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_DEL_MFC, S, MR6_GRP, 0), -ENOENT);

		// MIF 3 is not in use: only MIF 1 forwards.
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0xa), 0);
		c = mr6_find(S, MR6_GRP);
		KTEST_EXPECT(t, c != nullptr);
		if (c) {
			KTEST_EXPECT_EQ(t, c->mf6c_parent, 0);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.minvif, 1);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.maxvif, 2);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[1], 1);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[0], 255);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[3], 255);
			KTEST_EXPECT_EQ(t, c->mfc_flags, 0);
		}
		// Replacing keeps the one entry; a proxy request names its exact parent.
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 1, 0x1), 0);
		KTEST_EXPECT(t, mr6_find(S, MR6_GRP) == c);
		KTEST_EXPECT(t, c && c->mf6c_parent == 1 && c->mfc_un.res.minvif == 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_DEL_MFC_PROXY, S, MR6_GRP, 0), -ENOENT);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC_PROXY, S, MR6_GRP, 0, 0x2), 0);
		rtnl_lock();
		int n = 0;
		struct mr6_table *mrt = mr6_default();
		for (int i = 0; i < MFC6_LINES; i++)
			list_for_each_entry(c, &mrt->mfc6_cache_array[i], list)
				n++;
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, n, 2);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_DEL_MFC_PROXY, S, MR6_GRP, 1), 0);
		c = mr6_find(S, MR6_GRP);
		KTEST_EXPECT(t, c && c->mf6c_parent == 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_DEL_MFC, S, MR6_GRP, 7), 0);
		KTEST_EXPECT(t, mr6_find(S, MR6_GRP) == nullptr);

		// (::, ::) is the (*,*) entry; (::, G) a (*,G).
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, any, any, 0, 0x2), 0);
		KTEST_EXPECT(t, mr6_find(any, any) != nullptr);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_DEL_MFC, any, any, 0), 0);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- forwarding -------------------------------------------------------------------------------

// An (S,G) entry forwards to each MIF whose threshold the hop limit exceeds, one lower in hop
// limit, counted on the entry, the MIFs and the namespace. One arriving on the wrong MIF is
// counted and, with asserts on, reported at most once per 3 s.
static void mr6_forward_hlim(struct ktest *t)
{
	struct net *net = &init_net;
	struct mr6_env e;
	const struct in6_addr S = mr6_src(2);

	if (!mr6_up(t, &e, 3))
		goto out;
	{
		struct ip6t_stats before;

		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, i, e.dev[i]), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0x6), 0);
		netkit_flush(e.dev[1]);
		netkit_flush(e.dev[2]);

		static const struct {
			u8 hlim;
			int out1, out2; // hop limit seen on each device, -1 none
		} rows[] = {
			{ 11, 10, 10 },
			{ 2, 1, 1 },
			{ 1, -1, -1 }, // equal to the threshold: forwarded nowhere
		};
		long fwd = 0;
		unsigned long pkts = 0, out = 0;

		ip6t_stats_take(net, &before);
		for (const auto &r : rows) {
			mr6_send(e.dev[0], S, MR6_GRP, r.hlim, 40);
			int o1 = mr6_take_hlim(e.dev[1]), o2 = mr6_take_hlim(e.dev[2]);

			KTEST_EXPECT_MSG(t, o1 == r.out1 && o2 == r.out2, "hlim %u: out %d %d", r.hlim,
					 o1, o2);
			KTEST_EXPECT_EQ(t, netkit_count(e.dev[0]), 0);
			fwd += (r.out1 >= 0) + (r.out2 >= 0);
			out += r.out1 >= 0;
			pkts++;
		}
		KTEST_EXPECT_EQ(t, ip6t_delta(net, &before, IPSTATS_MIB_OUTFORWDATAGRAMS), fwd);

		struct sioc_sg_req6 sr = {};
		sr.src.sin6_addr = S;
		sr.grp.sin6_addr = MR6_GRP;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_SGCNT, &sr), 0L);
		KTEST_EXPECT_EQ(t, sr.pktcnt, pkts);
		KTEST_EXPECT_EQ(t, sr.bytecnt, pkts * 80);
		KTEST_EXPECT_EQ(t, sr.wrong_if, 0ul);
		sr.grp.sin6_addr = MR6_GRP2;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_SGCNT, &sr), (long)-EADDRNOTAVAIL);

		struct sioc_mif_req6 vr = {};
		vr.mifi = 0;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_MIFCNT, &vr), 0L);
		KTEST_EXPECT(t, vr.icount == pkts && vr.ibytes == pkts * 80 && vr.ocount == 0);
		vr.mifi = 1;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_MIFCNT, &vr), 0L);
		KTEST_EXPECT(t, vr.icount == 0 && vr.ocount == out && vr.obytes == out * 80);

		// The wrong interface: counted, never forwarded; no upcall with asserts off, then
		// one per 3 s with them on.
		u8 buf[256];
		while (dg6_recv(e.daemon, buf, sizeof(buf)) >= 0)
			;
		for (int i = 0; i < 3; i++) {
			if (i == 1)
				KTEST_EXPECT_EQ(t, dg6_setint(e.daemon, SOL_IPV6, MR6_ASSERT, 1), 0);
			mr6_send(e.dev[1], S, MR6_GRP, 20, 8);
			if (i == 0)
				KTEST_EXPECT_EQ(t, mr6_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);
		}
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[0]) + netkit_count(e.dev[2]), 0);
		int n = mr6_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 40);
		if (n == 40) {
			const struct mrt6msg *m = (const struct mrt6msg *)buf;
			KTEST_EXPECT_EQ(t, m->im6_msgtype, MR6MSG_WRONGMIF);
			KTEST_EXPECT_EQ(t, m->im6_mif, 1);
			KTEST_EXPECT_EQ(t, m->im6_pad, 0u);
			KTEST_EXPECT(t, ipv6_addr_equal(&m->im6_src, &S) &&
						ipv6_addr_equal(&m->im6_dst, &MR6_GRP));
		}
		KTEST_EXPECT_EQ(t, mr6_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);
		sr.grp.sin6_addr = MR6_GRP;
		KTEST_EXPECT_EQ(t, mr6_ioctl(e.daemon, SIOC_MR6_SGCNT, &sr), 0L);
		KTEST_EXPECT_EQ(t, sr.wrong_if, 3ul);
		msleep(3100);
		mr6_send(e.dev[1], S, MR6_GRP, 20, 8);
		KTEST_EXPECT_EQ(t, mr6_upcall(e.daemon, buf, sizeof(buf)), 40);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// (*,G) forwards to every MIF in its set but the arrival one and takes input only on its
// parent unless the parent's (*,*) entry lists the arrival MIF; (S,G) wins for its source;
// (*,*) forwards only up to its parent.
static void mr6_forward_star_g(struct ktest *t)
{
	struct mr6_env e;
	const struct in6_addr any = {};

	if (!mr6_up(t, &e, 3))
		goto out;
	{
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, i, e.dev[i]), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, any, MR6_GRP, 0, 0x7), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, mr6_src(9), MR6_GRP, 1, 0x4), 0);

		static const struct {
			bool star_star; // with the (*,*) entry of parent 0
			int in; // device the packet arrives on
			int src;
			bool grp2;
			int want[3];
		} rows[] = {
			{ false, 0, 5, false, { -1, 9, 9 } },
			{ false, 1, 5, false, { -1, -1, -1 } }, // not the parent
			{ false, 1, 9, false, { -1, -1, 9 } }, // its own (S,G) entry
			{ true, 1, 5, false, { 9, -1, 9 } },
			{ true, 2, 5, false, { 9, 9, -1 } },
			{ true, 1, 6, true, { 9, -1, -1 } }, // (*,*): up to the parent only
			{ true, 0, 6, true, { -1, -1, -1 } },
		};
		bool have_star_star = false;
		for (const auto &r : rows) {
			if (r.star_star && !have_star_star) {
				KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, any, any, 0, 0x7), 0);
				have_star_star = true;
			}
			mr6_send(e.dev[r.in], mr6_src(r.src), r.grp2 ? MR6_GRP2 : MR6_GRP, 10);
			int got[3];
			for (int i = 0; i < 3; i++)
				got[i] = mr6_take_hlim(e.dev[i]);
			KTEST_EXPECT_MSG(t, !memcmp(got, r.want, sizeof(got)),
					 "(*,*) %d in %d src %d: out %d %d %d", r.star_star, r.in,
					 r.src, got[0], got[1], got[2]);
		}

		// Three outgoing MIFs, two of them on one device: each gets its copy.
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 3, e.dev[2]), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, mr6_src(7), MR6_GRP, 1, 0xd), 0);
		mr6_send(e.dev[1], mr6_src(7), MR6_GRP, 10);
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[0]), 1);
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[2]), 2);
		for (int i = 0; i < 3; i++)
			netkit_flush(e.dev[i]);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- unresolved flows -----------------------------------------------------------------------

// A flow without an entry: one no-cache upcall with the packet's addresses, four packets held,
// the fifth dropped; the entry's arrival forwards what was held, in order.
static void mr6_unresolved_resolve(struct ktest *t)
{
	struct mr6_env e;
	struct mr6_table *mrt = mr6_default();
	const struct in6_addr S = mr6_src(7);

	if (!mr6_up(t, &e, 2))
		goto out;
	{
		u8 buf[256];

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 1, e.dev[1]), 0);
		netkit_flush(e.dev[1]);
		for (int i = 0; i < 6; i++)
			mr6_send(e.dev[0], S, MR6_GRP, 30, 16 + i);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 1);
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[1]), 0);
		struct mfc6_cache *uc = list_first_entry_or_null(&mrt->mfc6_unres_queue,
								 struct mfc6_cache, list);
		KTEST_EXPECT(t, uc && uc->mf6c_parent == 0xffff &&
					uc->mfc_un.unres.unresolved.qlen == MFC6_UNRES_QLEN);

		int n = mr6_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 40);
		if (n == 40) {
			const struct mrt6msg *m = (const struct mrt6msg *)buf;

			KTEST_EXPECT_EQ(t, m->im6_mbz, 0);
			KTEST_EXPECT_EQ(t, m->im6_msgtype, MR6MSG_NOCACHE);
			KTEST_EXPECT_EQ(t, m->im6_mif, 0);
			KTEST_EXPECT(t, ipv6_addr_equal(&m->im6_src, &S) &&
						ipv6_addr_equal(&m->im6_dst, &MR6_GRP));
		}
		KTEST_EXPECT_EQ(t, mr6_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);

		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0x2), 0);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 0);
		KTEST_EXPECT(t, list_empty(&mrt->mfc6_unres_queue));
		KTEST_EXPECT(t, !timer_pending(&mrt->ipmr_expire_timer));
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[1]), MFC6_UNRES_QLEN);
		for (int i = 0; i < MFC6_UNRES_QLEN; i++) {
			struct sk_buff *skb = netkit_take(e.dev[1]);
			if (!skb)
				break;
			KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(skb)->payload_len), 16 + i);
			KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->hop_limit, 29);
			kfree_skb(skb);
		}
		KTEST_EXPECT_EQ(t, mrt->vif6_table[1].pkt_out, (unsigned long)MFC6_UNRES_QLEN);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// Ten unresolved flows per table: the eleventh is dropped without an upcall. Unanswered flows
// go after 10 s, each by its own age. Without a daemon nothing is held at all.
static void mr6_unresolved_limit_expiry(struct ktest *t)
{
	struct mr6_env e;
	struct mr6_table *mrt = mr6_default();

	if (!mr6_up(t, &e, 1))
		goto out;
	{
		u8 buf[256];
		int upcalls = 0;

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		for (int i = 0; i < MFC6_UNRES_MAX + 1; i++)
			mr6_send(e.dev[0], mr6_src(10 + i), MR6_GRP, 30);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), MFC6_UNRES_MAX);
		const struct in6_addr eleventh = mr6_src(10 + MFC6_UNRES_MAX);
		while (mr6_upcall(e.daemon, buf, sizeof(buf)) == 40) {
			upcalls++;
			KTEST_EXPECT(t, !ipv6_addr_equal(&((struct mrt6msg *)buf)->im6_src, &eleventh));
		}
		KTEST_EXPECT_EQ(t, upcalls, MFC6_UNRES_MAX);

		msleep(10500);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 0);
		KTEST_EXPECT(t, list_empty(&mrt->mfc6_unres_queue));

		// The timer follows the oldest remaining flow: a younger one outlives an older.
		const struct in6_addr young = mr6_src(41);
		mr6_send(e.dev[0], mr6_src(40), MR6_GRP, 30);
		msleep(5000);
		mr6_send(e.dev[0], young, MR6_GRP, 30);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 2);
		msleep(5500);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 1);
		struct mfc6_cache *uc = list_first_entry_or_null(&mrt->mfc6_unres_queue,
								 struct mfc6_cache, list);
		KTEST_EXPECT(t, uc && ipv6_addr_equal(&uc->mf6c_origin, &young));
		msleep(5000);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 0);
		KTEST_EXPECT(t, !timer_pending(&mrt->ipmr_expire_timer));

		// With the daemon gone its upcall fails, so the flow is not held. A MIF that
		// another privileged socket added keeps the packet's way in.
		struct socket *admin = mr6_icmp_socket(t);
		KTEST_ASSERT(t, admin);
		KTEST_EXPECT_EQ(t, mr6_add_mif(admin, 1, e.dev[0]), 0);
		sock_release(e.daemon);
		e.daemon = nullptr;
		KTEST_EXPECT_EQ(t, mrt->maxvif, 2);
		// Input forwards nothing without a daemon: the packet is handed over directly.
		struct sk_buff *skb = mr6_build(e.dev[0], mr6_src(50), MR6_GRP, 30, 8);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		int err = ip6_mr_input(skb);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, err, -EINVAL);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 0);
		KTEST_EXPECT_EQ(t, mr6_del_mif(admin, 1), 0);
		sock_release(admin);
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- the daemon going away ------------------------------------------------------------------

// Closing the daemon removes what it added, unresolved flows included, and keeps what another
// privileged socket added.
static void mr6_close_cleans(struct ktest *t)
{
	struct mr6_env e;
	struct mr6_table *mrt = mr6_default();
	struct socket *admin = nullptr;

	if (!mr6_up(t, &e, 3))
		goto out;
	admin = mr6_icmp_socket(t);
	if (!admin)
		goto out;
	{
		struct mfc6_cache *c;

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(admin, 1, e.dev[1]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 2, e.dev[2]), 0);
		KTEST_EXPECT_EQ(t, mrt->vif6_table[1].flags, MIF_F_STATIC);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, mr6_src(1), MR6_GRP, 0, 0x7), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(admin, MR6_ADD_MFC, mr6_src(2), MR6_GRP, 1, 0x7), 0);
		mr6_send(e.dev[2], mr6_src(3), MR6_GRP2, 10);
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 1);

		sock_release(e.daemon);
		e.daemon = nullptr;
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 0);
		KTEST_EXPECT(t, mrt->vif6_table[0].dev == nullptr && mrt->vif6_table[2].dev == nullptr);
		KTEST_EXPECT(t, mrt->vif6_table[1].dev == e.dev[1]);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 2);
		KTEST_EXPECT_EQ(t, mr6_idev_mcfwd(e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_idev_mcfwd(e.dev[1]), 1);
		KTEST_EXPECT(t, mr6_find(mr6_src(1), MR6_GRP) == nullptr);
		c = mr6_find(mr6_src(2), MR6_GRP);
		KTEST_EXPECT(t, c && (c->mfc_flags & MFC_F_STATIC));

		KTEST_EXPECT_EQ(t, mr6_mfc(admin, MR6_DEL_MFC, mr6_src(2), MR6_GRP, 0), 0);
		KTEST_EXPECT_EQ(t, mr6_del_mif(admin, 1), 0);
		for (int i = 0; i < 3; i++)
			netkit_flush(e.dev[i]);
	}
out:
	if (admin)
		sock_release(admin);
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- the register MIF ---------------------------------------------------------------------------

// A PIM Register as this host receives it: the 8-byte PIM header, then the sender's packet.
// csum_mode 0: over the PIM header with the pseudo-header, 1: over the whole message, 2: wrong.
static struct sk_buff *mr6_pim_register(struct net_device *dev, u8 type, bool null_register,
					int csum_mode, const struct in6_addr &inner_dst,
					u16 inner_plen, unsigned int inner_room)
{
	const struct in6_addr outer_src = dg6_addr(0x900), outer_dst = dg6_addr(0x901);
	unsigned int plen = 8 + sizeof(struct ipv6hdr) + inner_room;
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct ipv6hdr) + plen, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	struct ipv6hdr *o = (struct ipv6hdr *)skb_put(skb, sizeof(*o));
	memset(o, 0, sizeof(*o));
	ip6_flow_hdr(o, 0, 0);
	o->payload_len = htons((u16)plen);
	o->nexthdr = IPPROTO_PIM;
	o->hop_limit = 64;
	o->saddr = outer_src;
	o->daddr = outer_dst;
	u8 *p = (u8 *)skb_put(skb, plen);
	memset(p, 0, plen);
	struct pimreghdr *pim = (struct pimreghdr *)p;
	struct ipv6hdr *in = (struct ipv6hdr *)(p + 8);
	pim->type = type;
	pim->flags = null_register ? PIM_NULL_REGISTER : 0;
	ip6_flow_hdr(in, 0, 0);
	in->payload_len = htons(inner_plen);
	in->nexthdr = IPPROTO_UDP;
	in->hop_limit = 30;
	in->saddr = mr6_src(60);
	in->daddr = inner_dst;
	if (csum_mode == 1)
		pim->csum = csum_fold(csum_partial(p, (int)plen, 0));
	else
		pim->csum = csum_ipv6_magic(&outer_src, &outer_dst, 8, IPPROTO_PIM,
					    csum_partial(pim, 8, 0));
	if (csum_mode == 2)
		pim->csum ^= 0x100;
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = dev->ifindex;
	skb_set_transport_header(skb, sizeof(*o));
	skb_pull(skb, sizeof(*o));
	return skb;
}

// The register MIF's two directions: a packet forwarded to it reaches the daemon whole behind
// the message; a PIM Register is unwrapped and its packet received on the register device,
// where it meets the table afresh (here: a no-cache upcall naming the register MIF).
static void mr6_register_paths(struct ktest *t)
{
	struct mr6_env e;
	struct mr6_table *mrt = mr6_default();
	const struct in6_addr S = mr6_src(2);

	if (!mr6_up(t, &e, 1))
		goto out;
	{
		u8 buf[512];
		int n;

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 1, nullptr, MIF_F_REGISTER), 0);
		KTEST_ASSERT(t, mrt->vif6_table[1].dev != nullptr);
		struct net_device *reg = mrt->vif6_table[1].dev;
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0x2), 0);
		while (dg6_recv(e.daemon, buf, sizeof(buf)) >= 0)
			;

		mr6_send(e.dev[0], S, MR6_GRP, 30, 40); // 80 bytes
		n = mr6_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 40 + 80);
		if (n == 120) {
			const struct mrt6msg *m = (const struct mrt6msg *)buf;
			const struct ipv6hdr *inner = (const struct ipv6hdr *)(buf + 40);

			KTEST_EXPECT_EQ(t, m->im6_msgtype, MR6MSG_WHOLEPKT);
			KTEST_EXPECT_EQ(t, m->im6_mif, 1);
			KTEST_EXPECT(t, ipv6_addr_equal(&m->im6_src, &S) &&
						ipv6_addr_equal(&m->im6_dst, &MR6_GRP));
			KTEST_EXPECT(t, ipv6_addr_equal(&inner->saddr, &S));
			KTEST_EXPECT_EQ(t, ntohs(inner->payload_len), 40);
			KTEST_EXPECT_EQ(t, inner->hop_limit, 30); // as sent: not forwarded by us
			KTEST_EXPECT_EQ(t, buf[40 + 40 + 5], 5); // the payload follows intact
		}
		KTEST_EXPECT_EQ(t, mrt->vif6_table[1].pkt_out, 1ul);
		KTEST_EXPECT_EQ(t, mrt->vif6_table[1].bytes_out, 80ul);
		KTEST_EXPECT_EQ(t, reg->stats.tx_packets, 1ul);

		// PIM Registers through the protocol handler.
		const struct inet6_protocol *pim6 = READ_ONCE(inet6_protos[IPPROTO_PIM]);
		KTEST_ASSERT(t, pim6 != nullptr);
		static const struct {
			const char *name;
			u8 type;
			bool null_register;
			int csum_mode;
			bool unicast_inner;
			u16 inner_plen;
			unsigned int room;
			bool delivered;
		} rows[] = {
			{ "bad checksum", 0x21, false, 2, false, 8, 8, false },
			{ "not a register", 0x22, false, 0, false, 8, 8, false },
			{ "null register", 0x21, true, 0, false, 8, 8, false },
			{ "unicast inside", 0x21, false, 0, true, 8, 8, false },
			{ "empty inside", 0x21, false, 0, false, 0, 8, false },
			{ "inside too long", 0x21, false, 0, false, 9 + 40, 8, false },
			{ "short", 0x21, false, 0, false, 8, 0, false },
			{ "header checksum", 0x21, false, 0, false, 8, 8, true },
			{ "whole checksum", 0x21, false, 1, false, 8, 8, true },
		};
		for (const auto &r : rows) {
			struct sk_buff *skb;

			skb = mr6_pim_register(e.dev[0], r.type, r.null_register, r.csum_mode,
					       r.unicast_inner ? dg6_addr(5) : MR6_GRP2, r.inner_plen,
					       r.room);
			KTEST_ASSERT(t, skb);
			if (r.room == 0)
				skb_trim(skb, 8 + 39); // one byte short of the inner header
			unsigned long rx0 = reg->stats.rx_packets;
			int uc0 = mr6_unres_len();

			local_bh_disable();
			rcu_read_lock();
			int ret = pim6->handler(skb);
			rcu_read_unlock();
			local_bh_enable();
			msleep(20); // the unwrapped packet goes through the receive backlog
			KTEST_EXPECT_MSG(t, ret == 0 && (reg->stats.rx_packets == rx0 + 1) == r.delivered,
					 "%s: ret %d rx %lu", r.name, ret, reg->stats.rx_packets - rx0);
			if (r.delivered && uc0 == 0) {
				n = mr6_upcall(e.daemon, buf, sizeof(buf));
				KTEST_EXPECT_MSG(t, n == 40, "%s: upcall %d", r.name, n);
				const struct mrt6msg *m = (const struct mrt6msg *)buf;
				KTEST_EXPECT(t, n != 40 || (m->im6_msgtype == MR6MSG_NOCACHE &&
							    m->im6_mif == 1 &&
							    ipv6_addr_equal(&m->im6_dst, &MR6_GRP2)));
				KTEST_EXPECT_EQ(t, mr6_unres_len(), 1);
			}
		}
	}
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- routing netlink ------------------------------------------------------------------------

// What one route message of family 129 says, flattened for comparison.
struct mr6_rtmsg {
	int type; // message type
	int table, proto, rtype, flags;
	bool src_ok, dst_ok;
	int iif; // -1: no RTA_IIF
	int nh; // next hops in RTA_MULTIPATH, -1: none
	int nh_ifindex, nh_hops; // of the first
	bool stats;
	u64 pkts;
};

static void mr6_parse(const struct nlmsghdr *nlh, const struct in6_addr &s,
		      const struct in6_addr &g, struct mr6_rtmsg *m)
{
	const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	struct nlattr *tb[RTA_MAX + 1];

	memset(m, 0, sizeof(*m));
	m->type = nlh->nlmsg_type;
	m->flags = nlh->nlmsg_flags;
	m->table = rtm->rtm_table;
	m->proto = rtm->rtm_protocol;
	m->rtype = rtm->rtm_type;
	for (int i = 0; i <= RTA_MAX; i++)
		tb[i] = nullptr;
	nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
		  nullptr);
	m->src_ok = tb[RTA_SRC] && nla_len(tb[RTA_SRC]) == 16 && !memcmp(nla_data(tb[RTA_SRC]), &s, 16);
	m->dst_ok = tb[RTA_DST] && nla_len(tb[RTA_DST]) == 16 && !memcmp(nla_data(tb[RTA_DST]), &g, 16);
	m->iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : -1;
	m->nh = -1;
	if (tb[RTA_MULTIPATH]) {
		const struct rtnexthop *nh = (const struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);

		m->nh = nla_len(tb[RTA_MULTIPATH]) / (int)sizeof(*nh);
		if (m->nh > 0) {
			m->nh_ifindex = nh->rtnh_ifindex;
			m->nh_hops = nh->rtnh_hops;
		}
	}
	if (tb[RTA_MFC_STATS] && nla_len(tb[RTA_MFC_STATS]) == sizeof(struct rta_mfc_stats)) {
		m->stats = true;
		m->pkts = ((const struct rta_mfc_stats *)nla_data(tb[RTA_MFC_STATS]))->mfcs_packets;
	}
}

static int mr6_read_event(struct socket *s, const struct in6_addr &src, const struct in6_addr &g,
			  struct mr6_rtmsg *m)
{
	int n = rt_read(s);

	if (n < (int)NLMSG_HDRLEN)
		return n < 0 ? n : -EBADMSG;
	mr6_parse((const struct nlmsghdr *)rdbuf, src, g, m);
	return 0;
}

// Route messages of the entries: notifications as entries come and go (a daemon's entry has
// protocol 17, another socket's protocol 4; an unresolved one neither source interface nor next
// hops), the dump of family 129 with resolved and unresolved entries, and route queries for a
// multicast flow: a known one answered at once, an unknown one once the daemon adds its entry.
static void mr6_netlink(struct ktest *t)
{
	struct mr6_env e;
	struct socket *ev = nullptr, *q = nullptr;
	const struct in6_addr S = mr6_src(3), S2 = mr6_src(4), S3 = mr6_src(5);

	if (!mr6_up(t, &e, 2))
		goto out;
	ev = rt_open(t, 1u << (RTNLGRP_IPV6_MROUTE - 1));
	q = rt_open(t);
	if (!ev || !q)
		goto out;
	{
		struct mr6_rtmsg m;
		int i0 = e.dev[0]->ifindex, i1 = e.dev[1]->ifindex;

		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 1, e.dev[1]), 0);
		while (rt_read(ev) > 0)
			;

		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0x2), 0);
		KTEST_EXPECT_EQ(t, mr6_read_event(ev, S, MR6_GRP, &m), 0);
		KTEST_EXPECT(t, m.type == RTM_NEWROUTE && m.table == 254 && m.proto == 17 &&
					m.rtype == RTN_MULTICAST && m.src_ok && m.dst_ok &&
					m.iif == i0 && m.nh == 1 && m.nh_ifindex == i1 &&
					m.nh_hops == 1 && m.stats);
		mr6_send(e.dev[0], S2, MR6_GRP, 30);
		KTEST_EXPECT_EQ(t, mr6_read_event(ev, S2, MR6_GRP, &m), 0);
		KTEST_EXPECT(t, m.type == RTM_NEWROUTE && m.proto == 17 && m.src_ok && m.dst_ok &&
					m.iif == -1 && m.nh == -1 && !m.stats);

		// The dump: the resolved entry, then the unresolved one, each a part of many.
		struct {
			struct nlmsghdr h;
			struct rtmsg r;
		} req = {};
		req.h.nlmsg_len = sizeof(req);
		req.h.nlmsg_type = RTM_GETROUTE;
		req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		req.h.nlmsg_seq = 77;
		req.r.rtm_family = RTNL_FAMILY_IP6MR;
		KTEST_EXPECT_GT(t, rt_send(q, &req, sizeof(req)), 0);
		struct mr6_rtmsg seen[2];
		int got = rt_read_dump(q, [&](struct nlmsghdr *nlh, int n) {
			if (nlh->nlmsg_type != RTM_NEWROUTE || n >= 2)
				return -EBADMSG;
			mr6_parse(nlh, n == 0 ? S : S2, MR6_GRP, &seen[n]);
			return 1;
		});
		KTEST_EXPECT_EQ(t, got, 2);
		if (got == 2) {
			KTEST_EXPECT(t, seen[0].src_ok && seen[0].iif == i0 && seen[0].nh == 1 &&
						(seen[0].flags & NLM_F_MULTI));
			KTEST_EXPECT(t, seen[1].src_ok && seen[1].iif == -1 && (seen[1].flags & NLM_F_MULTI));
		}

		// Another socket's entry is static; its removal is announced.
		struct socket *admin = mr6_icmp_socket(t);
		KTEST_ASSERT(t, admin);
		KTEST_EXPECT_EQ(t, mr6_mfc(admin, MR6_ADD_MFC, S, MR6_GRP, 0, 0x2), 0);
		KTEST_EXPECT_EQ(t, mr6_read_event(ev, S, MR6_GRP, &m), 0);
		KTEST_EXPECT(t, m.type == RTM_NEWROUTE && m.proto == RTPROT_STATIC);
		KTEST_EXPECT_EQ(t, mr6_mfc(admin, MR6_DEL_MFC, S, MR6_GRP, 0), 0);
		KTEST_EXPECT_EQ(t, mr6_read_event(ev, S, MR6_GRP, &m), 0);
		KTEST_EXPECT(t, m.type == RTM_DELROUTE && m.src_ok && m.dst_ok);
		sock_release(admin);

		// Route queries arriving on MIF 0: the unresolved flow S2 and an unknown S3 wait;
		// the entries answer them.
		struct {
			struct nlmsghdr h;
			struct rtmsg r;
			u8 attrs[64];
		} get;
		const struct in6_addr *srcs[2] = { &S2, &S3 };
		for (const struct in6_addr *src : srcs) {
			memset(&get, 0, sizeof(get));
			get.h.nlmsg_type = RTM_GETROUTE;
			get.h.nlmsg_flags = NLM_F_REQUEST;
			get.h.nlmsg_seq = 78;
			get.r.rtm_family = AF_INET6;
			u8 *p = get.attrs;
			struct nlattr *a = (struct nlattr *)p;
			a->nla_type = RTA_DST;
			a->nla_len = NLA_HDRLEN + 16;
			memcpy(a + 1, &MR6_GRP, 16);
			p += NLA_ALIGN(a->nla_len);
			a = (struct nlattr *)p;
			a->nla_type = RTA_SRC;
			a->nla_len = NLA_HDRLEN + 16;
			memcpy(a + 1, src, 16);
			p += NLA_ALIGN(a->nla_len);
			a = (struct nlattr *)p;
			a->nla_type = RTA_IIF;
			a->nla_len = NLA_HDRLEN + 4;
			memcpy(a + 1, &i0, 4);
			p += NLA_ALIGN(a->nla_len);
			get.h.nlmsg_len = (u32)(p - (u8 *)&get);
			KTEST_EXPECT_GT(t, rt_send(q, &get, get.h.nlmsg_len), 0);
			KTEST_EXPECT_EQ(t, rt_read(q), -EAGAIN);
		}
		KTEST_EXPECT_EQ(t, mr6_unres_len(), 2);
		u8 buf[256];
		int upcalls = 0;
		while (mr6_upcall(e.daemon, buf, sizeof(buf)) == 40)
			upcalls++;
		KTEST_EXPECT_EQ(t, upcalls, 2); // S2's packet, S3's query

		for (const struct in6_addr *src : srcs) {
			KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, *src, MR6_GRP, 0, 0x2), 0);
			int n = rt_read(q);
			KTEST_EXPECT_GT(t, n, (int)NLMSG_HDRLEN);
			if (n > (int)NLMSG_HDRLEN) {
				const struct nlmsghdr *nlh = (const struct nlmsghdr *)rdbuf;

				KTEST_EXPECT_EQ(t, (int)nlh->nlmsg_len, n);
				KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 78u);
				mr6_parse(nlh, *src, MR6_GRP, &m);
				KTEST_EXPECT(t, m.type == RTM_NEWROUTE && m.rtype == RTN_MULTICAST &&
							m.iif == i0 && m.nh == 1 && m.nh_ifindex == i1 &&
							m.stats);
			}
		}
		// S2's held packet went out with the entry.
		KTEST_EXPECT_EQ(t, mr6_take_hlim(e.dev[1]), 29);

		// Known now: answered at once.
		KTEST_EXPECT_GT(t, rt_send(q, &get, get.h.nlmsg_len), 0);
		KTEST_EXPECT_GT(t, rt_read(q), (int)NLMSG_HDRLEN);
		mr6_parse((const struct nlmsghdr *)rdbuf, S3, MR6_GRP, &m);
		KTEST_EXPECT(t, m.type == RTM_NEWROUTE && m.iif == i0 && m.nh == 1 && m.dst_ok);
		for (int i = 0; i < 2; i++)
			netkit_flush(e.dev[i]);
	}
out:
	if (q)
		sock_release(q);
	if (ev)
		sock_release(ev);
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

// ---- /proc ----------------------------------------------------------------------------------

#define MR6_MNT "/ip6mr_proc"

static void mr6_proc_files(struct ktest *t)
{
	static char buf[2048];
	static char want[1024];
	struct mr6_env e;
	const struct in6_addr S = mr6_src(2);

	if (!mr6_up(t, &e, 2))
		goto out;
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MR6_MNT), 0L);
	if (t->failed)
		goto out;
	{
		KTEST_EXPECT_EQ(t, ktest_mode_of(MR6_MNT "/net/ip6_mr_vif") & 0777, 0444u);
		KTEST_EXPECT_EQ(t, ktest_mode_of(MR6_MNT "/net/ip6_mr_cache") & 0777, 0444u);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr6_add_mif(e.daemon, 3, e.dev[1]), 0);
		KTEST_EXPECT_EQ(t, mr6_mfc(e.daemon, MR6_ADD_MFC, S, MR6_GRP, 0, 0x8), 0);
		mr6_send(e.dev[0], S, MR6_GRP, 30, 60); // 100 bytes
		mr6_send(e.dev[0], mr6_src(9), MR6_GRP2, 30); // unresolved
		KTEST_EXPECT_EQ(t, mr6_take_hlim(e.dev[1]), 29);

		KTEST_EXPECT_GT(t, ktest_read_file(MR6_MNT "/net/ip6_mr_vif", buf, sizeof(buf)), 0L);
		snprintf(want, sizeof(want),
			 "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n"
			 " 0 %-10s      100       1         0       0 00000\n"
			 " 3 %-10s        0       0       100       1 00000\n",
			 e.dev[0]->name, e.dev[1]->name);
		KTEST_EXPECT_STREQ(t, buf, want);

		KTEST_EXPECT_GT(t, ktest_read_file(MR6_MNT "/net/ip6_mr_cache", buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf,
				   "Group                            Origin                           "
				   "Iif      Pkts  Bytes     Wrong  Oifs\n"
				   "ff0e:0000:0000:0000:0000:0000:0005:0607 "
				   "2001:0db8:0000:0000:0000:0000:0000:0102 0          1      100        0"
				   "  3:1  \n"
				   "ff0e:0000:0000:0000:0000:0000:0005:0608 "
				   "2001:0db8:0000:0000:0000:0000:0000:0109 -1         0        0        0\n");
	}
	proc_fixture_unmount(MR6_MNT);
out:
	mr6_down(&e);
	KTEST_EXPECT(t, mr6_table_empty());
}

KTEST_SUITE(ip6mr, KTEST_CASE(mr6_init_done), KTEST_CASE(mr6_getsockopt),
	    KTEST_CASE(mr6_capability), KTEST_CASE(mr6_mif_add_delete),
	    KTEST_CASE(mr6_register_vif_and_tables), KTEST_CASE(mr6_mfc_add_delete),
	    KTEST_CASE(mr6_forward_hlim), KTEST_CASE(mr6_forward_star_g),
	    KTEST_CASE(mr6_unresolved_resolve), KTEST_CASE(mr6_unresolved_limit_expiry),
	    KTEST_CASE(mr6_close_cleans), KTEST_CASE(mr6_register_paths),
	    KTEST_CASE(mr6_netlink), KTEST_CASE(mr6_proc_files));
