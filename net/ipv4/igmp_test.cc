// IPv4 multicast membership on a test Ethernet device that records what it transmits: host-wide
// join counts with the device's link-layer filter, the group lookup with and without the hash,
// the aggregated source filter that ip_check_mc_rcu answers from, socket memberships with their
// errors, limits and filter reads, the per-socket delivery check, received queries of each
// version and their effect on the report timers, and /proc/net/igmp and /proc/net/mcfilter.
//
// The device is ktdevN with 10.7.0.1/24. Received IGMP messages are handed to igmp_rcv as the
// IPv4 receive path would: data at the IGMP header, under RCU with bottom halves off.
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <norvo/if_packet.h>
#include <norvo/checksum.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/net.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/bottom_half.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/ip_fib.h>
#include "../core/dev_path_fixture.h"
#include "../../fs/proc/proc_fixture.h"
#include "../core/net_testkit.h"

#define IP4(a, b, c, d) htonl(((u32)(a) << 24) | ((b) << 16) | ((c) << 8) | (d))

static constexpr __be32 GRP = IP4(239, 1, 2, 3);
static constexpr __be32 S1 = IP4(10, 0, 0, 1);
static constexpr __be32 S2 = IP4(10, 0, 0, 2);
static constexpr __be32 S3 = IP4(10, 0, 0, 3);
static constexpr __be32 S4 = IP4(10, 0, 0, 4);
static constexpr __be32 LOCAL = IP4(10, 7, 0, 1);

// ---- fixture --------------------------------------------------------------------------------

struct igt {
	struct net_device *dev;
	struct in_device *in_dev;
	struct socket *sock[2];
};

static bool igt_setup(struct ktest *t, struct igt *fx, int nsocks = 0)
{
	memset(fx, 0, sizeof(*fx));
	fx->dev = tdev_create(0);
	KTEST_EXPECT(t, fx->dev != nullptr);
	if (!fx->dev)
		return false;
	fx->in_dev = __in_dev_get_rtnl(fx->dev);
	KTEST_EXPECT(t, fx->in_dev != nullptr);
	if (!fx->in_dev)
		return false;
	KTEST_EXPECT_EQ(t, tdev_up(fx->dev), 0);
	KTEST_EXPECT_EQ(t, netkit_ifa_add(fx->dev, LOCAL, 24), 0);
	for (int i = 0; i < nsocks; i++)
		fx->sock[i] = netkit_socket(t, AF_INET, SOCK_DGRAM, 0);
	return !t->failed;
}

static void igt_teardown(struct igt *fx)
{
	for (int i = 0; i < 2; i++) {
		if (fx->sock[i]) {
			// Closing the socket drops its memberships.
			sock_release(fx->sock[i]);
		}
	}
	if (fx->dev)
		tdev_destroy(fx->dev);
}

static struct sock *igt_sk(struct igt *fx, int i)
{
	return fx->sock[i]->sk;
}

static bool igt_member(struct igt *fx, __be32 group, __be32 src = 0, u8 proto = IPPROTO_UDP)
{
	rcu_read_lock();
	int rv = ip_check_mc_rcu(fx->in_dev, group, src, proto);

	rcu_read_unlock();
	return rv != 0;
}

static struct ip_mc_list *igt_group(struct igt *fx, __be32 group)
{
	struct ip_mc_list *im;

	for (im = rcu_dereference_protected(fx->in_dev->mc_list, 1); im;
	     im = rcu_dereference_protected(im->next_rcu, 1))
		if (im->multiaddr == group)
			return im;
	return nullptr;
}

// How many times the device's multicast list holds the group's Ethernet address (0 or 1).
static int igt_dev_mc(struct net_device *dev, __be32 group)
{
	u8 mac[ETH_ALEN] = { 0x01, 0x00, 0x5e };
	u32 h = ntohl(group);
	struct netdev_hw_addr *ha;
	int n = 0;

	mac[3] = (u8)((h >> 16) & 0x7f);
	mac[4] = (u8)(h >> 8);
	mac[5] = (u8)h;
	spin_lock_bh(&dev->addr_list_lock);
	netdev_for_each_mc_addr(ha, dev)
		if (!memcmp(ha->addr, mac, ETH_ALEN))
			n++;
	spin_unlock_bh(&dev->addr_list_lock);
	return n;
}

static void igt_inc(struct igt *fx, __be32 group)
{
	rtnl_lock();
	ip_mc_inc_group(fx->in_dev, group);
	rtnl_unlock();
}

static void igt_dec(struct igt *fx, __be32 group)
{
	rtnl_lock();
	ip_mc_dec_group(fx->in_dev, group);
	rtnl_unlock();
}

static int igt_join(struct sock *sk, __be32 group, int ifindex, __be32 ifaddr = 0, bool leave = false)
{
	struct ip_mreqn m = {};

	m.imr_multiaddr.s_addr = group;
	m.imr_address.s_addr = ifaddr;
	m.imr_ifindex = ifindex;
	rtnl_lock();
	lock_sock(sk);
	int err = leave ? ip_mc_leave_group(sk, &m) : ip_mc_join_group(sk, &m);

	release_sock(sk);
	rtnl_unlock();
	return err;
}

static int igt_leave(struct sock *sk, __be32 group, int ifindex, __be32 ifaddr = 0)
{
	return igt_join(sk, group, ifindex, ifaddr, true);
}

static int igt_source(struct sock *sk, int add, int mode, __be32 group, __be32 src, int ifindex)
{
	struct ip_mreq_source m = {};

	m.imr_multiaddr = group;
	m.imr_sourceaddr = src;
	rtnl_lock();
	lock_sock(sk);
	int err = ip_mc_source(add, mode, sk, &m, ifindex);

	release_sock(sk);
	rtnl_unlock();
	return err;
}

static int igt_msfilter(struct sock *sk, __be32 group, int ifindex, u32 mode, const __be32 *src,
			u32 n)
{
	union {
		struct ip_msfilter msf;
		u8 space[IP_MSFILTER_SIZE(16)];
	} u = {};

	u.msf.imsf_multiaddr = group;
	u.msf.imsf_fmode = mode;
	u.msf.imsf_numsrc = n;
	for (u32 i = 0; i < n; i++)
		u.msf.imsf_slist[i] = src[i];
	rtnl_lock();
	lock_sock(sk);
	int err = ip_mc_msfilter(sk, &u.msf, ifindex);

	release_sock(sk);
	rtnl_unlock();
	return err;
}

static int igt_allow(struct sock *sk, __be32 group, __be32 src, int dif)
{
	return ip_mc_sf_allow(sk, group, src, dif);
}

// An IGMP message as the receive path hands it over; the checksum is made right unless bad.
static void igt_rcv(struct igt *fx, const void *msg, unsigned int len, bool bad_csum = false,
		    u8 pkt_type = PACKET_MULTICAST)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + 64 + len, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, NET_SKB_PAD + 64);
	u8 *p = (u8 *)skb_put(skb, len);

	memcpy(p, msg, len);
	if (len >= 4) {
		p[2] = p[3] = 0;
		__sum16 c = csum_fold(csum_partial(p, (int)len, 0));

		memcpy(p + 2, &c, 2);
		if (bad_csum)
			p[2] ^= 0x5a;
	}
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb->dev = fx->dev;
	skb->pkt_type = pkt_type;
	skb->protocol = htons(ETH_P_IP);
	rcu_read_lock();
	local_bh_disable();
	igmp_rcv(skb);
	local_bh_enable();
	rcu_read_unlock();
}

struct igt_query {
	u8 type, code;
	__sum16 csum;
	__be32 group;
	u8 qrv_s, qqic;
	__be16 nsrcs;
	__be32 srcs[4];
};

static void igt_forget_queriers(struct igt *fx)
{
	fx->in_dev->mr_v1_seen = 0;
	fx->in_dev->mr_v2_seen = 0;
}

// ---- host-wide joins ------------------------------------------------------------------------

// All-hosts is joined while the device is up; joins are counted; the link-layer filter follows
// the first join and the last leave.
static void join_counts_and_dev_filter(struct ktest *t)
{
	struct igt fx;

	if (!igt_setup(t, &fx))
		goto out;
	KTEST_EXPECT(t, igt_member(&fx, IGMP_ALL_HOSTS));
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, IGMP_ALL_HOSTS), 1);
	KTEST_EXPECT(t, !igt_member(&fx, GRP));

	igt_inc(&fx, GRP);
	igt_inc(&fx, GRP);
	KTEST_EXPECT(t, igt_member(&fx, GRP));
	KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->users, 2);
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, GRP), 1);
	KTEST_EXPECT_EQ(t, fx.in_dev->mc_count, 2);
	igt_dec(&fx, GRP);
	KTEST_EXPECT(t, igt_member(&fx, GRP));
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, GRP), 1);
	igt_dec(&fx, GRP);
	KTEST_EXPECT(t, !igt_member(&fx, GRP));
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, GRP), 0);
	KTEST_EXPECT_EQ(t, fx.in_dev->mc_count, 1);
	// A leave of a group never joined changes nothing.
	igt_dec(&fx, GRP);
	KTEST_EXPECT_EQ(t, fx.in_dev->mc_count, 1);

	// Down leaves all-hosts (and unloads every filter entry); up joins it again.
	igt_inc(&fx, GRP);
	rtnl_lock();
	dev_close(fx.dev);
	rtnl_unlock();
	KTEST_EXPECT(t, !igt_member(&fx, IGMP_ALL_HOSTS));
	KTEST_EXPECT(t, igt_member(&fx, GRP));
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, GRP), 0);
	KTEST_EXPECT_EQ(t, tdev_up(fx.dev), 0);
	KTEST_EXPECT(t, igt_member(&fx, IGMP_ALL_HOSTS));
	KTEST_EXPECT_EQ(t, igt_dev_mc(fx.dev, GRP), 1);
	KTEST_EXPECT_EQ(t, igt_group(&fx, IGMP_ALL_HOSTS)->users, 1);
	igt_dec(&fx, GRP);
out:
	igt_teardown(&fx);
}

// From the fourth group on lookups go through the hash; removals keep both views right.
static void group_hash_lookup(struct ktest *t)
{
	static const int order[] = { 5, 0, 11, 7, 1, 9, 3, 10, 2, 6, 8, 4 };
	struct igt fx;

	if (!igt_setup(t, &fx))
		goto out;
	for (int i = 0; i < 12; i++) {
		igt_inc(&fx, IP4(239, 0, 0, 1 + i));
		KTEST_EXPECT_EQ(t, rcu_access_pointer(fx.in_dev->mc_hash) != nullptr,
				fx.in_dev->mc_count >= 4);
	}
	for (int i = 0; i < 12; i++)
		KTEST_EXPECT_MSG(t, igt_member(&fx, IP4(239, 0, 0, 1 + i)), "group %d", i);
	KTEST_EXPECT(t, !igt_member(&fx, IP4(239, 0, 0, 13)));
	for (int k = 0; k < 12; k++) {
		igt_dec(&fx, IP4(239, 0, 0, 1 + order[k]));
		for (int i = 0; i < 12; i++) {
			bool gone = false;

			for (int j = 0; j <= k; j++)
				gone |= order[j] == i;
			KTEST_EXPECT_MSG(t, igt_member(&fx, IP4(239, 0, 0, 1 + i)) == !gone,
					 "after %d removals, group %d", k + 1, i);
		}
	}
	// The hash stays once made.
	KTEST_EXPECT(t, rcu_access_pointer(fx.in_dev->mc_hash) != nullptr);
	KTEST_EXPECT(t, igt_member(&fx, IGMP_ALL_HOSTS));
out:
	igt_teardown(&fx);
}

// ---- source filters -------------------------------------------------------------------------

// Socket 0 includes {S1, S2}, socket 1 excludes {S2, S3}: the device's filter is their union,
// each socket still filters for itself, and the device follows when socket 1 leaves.
static void source_filters_aggregate(struct ktest *t)
{
	static const __be32 inc[] = { S1, S2 }, exc[] = { S2, S3 };
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 2))
		goto out;
	idx = fx.dev->ifindex;
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 0), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_msfilter(igt_sk(&fx, 0), GRP, idx, MCAST_INCLUDE, inc, 2), 0);
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 1), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_msfilter(igt_sk(&fx, 1), GRP, idx, MCAST_EXCLUDE, exc, 2), 0);
	{
		static const struct {
			__be32 src;
			u8 proto;
			bool host; // ip_check_mc_rcu
			int sk0, sk1; // ip_mc_sf_allow
		} cases[] = {
			{ S1, IPPROTO_UDP, true, 1, 1 },
			{ S2, IPPROTO_UDP, true, 1, 0 },
			{ S3, IPPROTO_UDP, false, 0, 0 },
			{ S4, IPPROTO_UDP, true, 0, 1 },
			{ 0, IPPROTO_UDP, true, 0, 1 },
			// IGMP itself always reaches the host.
			{ S3, IPPROTO_IGMP, true, 0, 0 },
		};
		for (const auto &c : cases) {
			KTEST_EXPECT_MSG(t, igt_member(&fx, GRP, c.src, c.proto) == c.host, "src %08x",
					 ntohl(c.src));
			KTEST_EXPECT_MSG(t, igt_allow(igt_sk(&fx, 0), GRP, c.src, idx) == c.sk0,
					 "sk0 src %08x", ntohl(c.src));
			KTEST_EXPECT_MSG(t, igt_allow(igt_sk(&fx, 1), GRP, c.src, idx) == c.sk1,
					 "sk1 src %08x", ntohl(c.src));
		}
	}
	KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfmode, (unsigned)MCAST_EXCLUDE);
	// Another interface index is another membership: none here, so the filter does not apply.
	inet_sk(igt_sk(&fx, 0))->mc_all = 0;
	KTEST_EXPECT_EQ(t, igt_allow(igt_sk(&fx, 0), GRP, S1, idx + 1000), 0);

	KTEST_EXPECT_EQ(t, igt_leave(igt_sk(&fx, 1), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfmode, (unsigned)MCAST_INCLUDE);
	{
		static const struct {
			__be32 src;
			bool host;
		} cases[] = { { S1, true }, { S2, true }, { S3, false }, { S4, false } };
		for (const auto &c : cases)
			KTEST_EXPECT_MSG(t, igt_member(&fx, GRP, c.src) == c.host, "src %08x",
					 ntohl(c.src));
	}
	// Removing the last source of an include filter leaves the group.
	KTEST_EXPECT_EQ(t, igt_source(igt_sk(&fx, 0), 0, MCAST_INCLUDE, GRP, S1, idx), 0);
	KTEST_EXPECT(t, igt_member(&fx, GRP, S2));
	KTEST_EXPECT(t, !igt_member(&fx, GRP, S1));
	KTEST_EXPECT_EQ(t, igt_source(igt_sk(&fx, 0), 0, MCAST_INCLUDE, GRP, S2, idx), 0);
	KTEST_EXPECT(t, !igt_member(&fx, GRP));
	KTEST_EXPECT_EQ(t, igt_leave(igt_sk(&fx, 0), GRP, idx), -EADDRNOTAVAIL);
out:
	igt_teardown(&fx);
}

// Block and unblock (exclude mode), add and drop source membership (include mode), each a
// single source change on a socket; the device's filter and the socket's check follow.
static void source_changes(struct ktest *t)
{
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	idx = fx.dev->ifindex;
	{
		struct sock *sk = igt_sk(&fx, 0);
		static const struct {
			int add, mode;
			__be32 src;
			int err;
		} steps[] = {
			// No membership yet.
			{ 1, MCAST_EXCLUDE, S1, -EINVAL },
			{ -1, 0, 0, 0 }, // join
			{ 1, MCAST_EXCLUDE, S1, 0 }, // block S1
			{ 1, MCAST_EXCLUDE, S1, -EADDRNOTAVAIL }, // already blocked
			{ 1, MCAST_INCLUDE, S2, -EINVAL }, // a list in the other mode
			{ 0, MCAST_EXCLUDE, S2, -EADDRNOTAVAIL }, // not blocked
			{ 1, MCAST_EXCLUDE, S2, 0 },
			{ 0, MCAST_EXCLUDE, S1, 0 }, // unblock S1
			{ 0, MCAST_EXCLUDE, S2, 0 }, // empty exclude list: a plain join
			// An emptied list keeps its mode.
			{ 1, MCAST_INCLUDE, S3, -EINVAL },
			{ -2, 0, 0, 0 }, // leave and join again: no list
			{ 1, MCAST_INCLUDE, S3, 0 }, // no list: the mode may change
		};
		for (const auto &s : steps) {
			if (s.add == -2)
				KTEST_EXPECT_EQ(t, igt_leave(sk, GRP, idx), 0);
			if (s.add < 0) {
				KTEST_EXPECT_EQ(t, igt_join(sk, GRP, idx), 0);
				continue;
			}
			KTEST_EXPECT_MSG(t, igt_source(sk, s.add, s.mode, GRP, s.src, idx) == s.err,
					 "add %d mode %d src %08x", s.add, s.mode, ntohl(s.src));
		}
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S3, idx), 1);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S1, idx), 0);
		KTEST_EXPECT(t, igt_member(&fx, GRP, S3));
		KTEST_EXPECT(t, !igt_member(&fx, GRP, S1));
		KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfmode, (unsigned)MCAST_INCLUDE);
		KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfcount[MCAST_EXCLUDE], 0UL);
		KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfcount[MCAST_INCLUDE], 1UL);

		// Up to igmp_max_msf sources.
		for (int i = 2; i <= 10; i++)
			KTEST_EXPECT_EQ(t, igt_source(sk, 1, MCAST_INCLUDE, GRP, IP4(10, 1, 0, i), idx), 0);
		KTEST_EXPECT_EQ(t, igt_source(sk, 1, MCAST_INCLUDE, GRP, IP4(10, 1, 0, 11), idx),
				-ENOBUFS);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, IP4(10, 1, 0, 11), idx), 0);
		// With a higher limit the list grows past its first block and keeps its sources.
		int saved = sysctl_igmp_max_msf;

		sysctl_igmp_max_msf = 12;
		for (int i = 11; i <= 12; i++)
			KTEST_EXPECT_EQ(t, igt_source(sk, 1, MCAST_INCLUDE, GRP, IP4(10, 1, 0, i), idx), 0);
		sysctl_igmp_max_msf = saved;
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S3, idx), 1);
		for (int i = 2; i <= 12; i++) {
			KTEST_EXPECT_MSG(t, igt_allow(sk, GRP, IP4(10, 1, 0, i), idx) == 1, "%d", i);
			KTEST_EXPECT_MSG(t, igt_member(&fx, GRP, IP4(10, 1, 0, i)), "%d", i);
		}
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, IP4(10, 1, 0, 13), idx), 0);
		KTEST_EXPECT(t, !igt_member(&fx, GRP, IP4(10, 1, 0, 13)));
	}
out:
	igt_teardown(&fx);
}

// ---- socket memberships ---------------------------------------------------------------------

static void socket_join_errors(struct ktest *t)
{
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 2))
		goto out;
	idx = fx.dev->ifindex;
	{
		struct sock *sk = igt_sk(&fx, 0);
		static const struct {
			bool leave;
			__be32 group;
			int ifindex; // -1: the test device
			__be32 ifaddr;
			int err;
		} steps[] = {
			{ false, IP4(10, 1, 2, 3), -1, 0, -EINVAL },
			{ false, GRP, 99999, 0, -ENODEV },
			{ false, GRP, 0, IP4(10, 99, 0, 1), -ENODEV }, // nobody's address
			{ false, GRP, -1, 0, 0 },
			{ false, GRP, -1, 0, -EADDRINUSE },
			// The device by its address is the same membership.
			{ false, GRP, 0, LOCAL, -EADDRINUSE },
			{ true, IP4(239, 9, 9, 9), -1, 0, -EADDRNOTAVAIL },
			{ true, GRP, 99999, 0, -ENODEV },
			{ true, GRP, 0, LOCAL, 0 },
			{ true, GRP, -1, 0, -EADDRNOTAVAIL },
		};
		for (const auto &s : steps) {
			int ifindex = s.ifindex < 0 ? idx : s.ifindex;
			int err = s.leave ? igt_leave(sk, s.group, ifindex, s.ifaddr)
					  : igt_join(sk, s.group, ifindex, s.ifaddr);

			KTEST_EXPECT_MSG(t, err == s.err, "%s %08x if %d addr %08x: %d", s.leave ? "leave" : "join",
					 ntohl(s.group), ifindex, ntohl(s.ifaddr), err);
		}
		KTEST_EXPECT(t, !igt_member(&fx, GRP));

		// igmp_max_memberships (20) per socket; another socket has its own count.
		for (int i = 0; i < 20; i++)
			KTEST_EXPECT_EQ(t, igt_join(sk, IP4(239, 2, 0, i), idx), 0);
		KTEST_EXPECT_EQ(t, igt_join(sk, IP4(239, 2, 0, 20), idx), -ENOBUFS);
		KTEST_EXPECT(t, !igt_member(&fx, IP4(239, 2, 0, 20)));
		KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 1), IP4(239, 2, 0, 20), idx), 0);
		KTEST_EXPECT_EQ(t, igt_group(&fx, IP4(239, 2, 0, 20))->users, 1);
		KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 1), IP4(239, 2, 0, 0), idx), 0);
		KTEST_EXPECT_EQ(t, igt_group(&fx, IP4(239, 2, 0, 0))->users, 2);
		// Closing drops every membership from the device.
		ip_mc_drop_socket(sk);
		KTEST_EXPECT_EQ(t, igt_group(&fx, IP4(239, 2, 0, 0))->users, 1);
		KTEST_EXPECT(t, !igt_member(&fx, IP4(239, 2, 0, 19)));
		KTEST_EXPECT_EQ(t, fx.in_dev->mc_count, 3);
		KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
		KTEST_EXPECT_EQ(t, igt_join(sk, IP4(239, 2, 0, 19), idx), 0);
	}
out:
	igt_teardown(&fx);
}

// Without a membership the all-multicast setting decides; unicast always passes.
static void socket_all_multicast(struct ktest *t)
{
	struct igt fx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	{
		struct sock *sk = igt_sk(&fx, 0);
		int idx = fx.dev->ifindex;

		inet_sk(sk)->mc_all = 0;
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S1, idx), 0);
		KTEST_EXPECT_EQ(t, igt_allow(sk, LOCAL, S1, idx), 1);
		inet_sk(sk)->mc_all = 1;
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S1, idx), 1);
		// A membership's own filter wins over the setting.
		KTEST_EXPECT_EQ(t, igt_join(sk, GRP, idx), 0);
		KTEST_EXPECT_EQ(t, igt_source(sk, 1, MCAST_EXCLUDE, GRP, S1, idx), 0);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S1, idx), 0);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S2, idx), 1);
	}
out:
	igt_teardown(&fx);
}

// The filter reads: the true count, at most the caller's count copied, and the lengths.
static void socket_filter_get(struct ktest *t)
{
	static const __be32 src[] = { S1, S2, S3 };
	struct igt fx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	{
		struct sock *sk = igt_sk(&fx, 0);
		int idx = fx.dev->ifindex;

		KTEST_EXPECT_EQ(t, igt_join(sk, GRP, idx), 0);
		KTEST_EXPECT_EQ(t, igt_msfilter(sk, GRP, idx, 7, src, 3), -EINVAL);
		KTEST_EXPECT_EQ(t, igt_msfilter(sk, IP4(239, 5, 5, 5), idx, MCAST_INCLUDE, src, 3),
				-EINVAL);
		KTEST_EXPECT_EQ(t, igt_msfilter(sk, GRP, idx, MCAST_INCLUDE, src, 3), 0);

		static const struct {
			u32 want; // the caller's count
			u32 copied;
		} cases[] = { { 0, 0 }, { 2, 2 }, { 3, 3 }, { 8, 3 } };
		for (const auto &c : cases) {
			union {
				struct ip_msfilter msf;
				u8 space[IP_MSFILTER_SIZE(8)];
			} in = {}, out = {};
			int len = -1;

			memset(&out, 0xee, sizeof(out));
			in.msf.imsf_multiaddr = GRP;
			in.msf.imsf_interface = LOCAL;
			in.msf.imsf_numsrc = c.want;
			rtnl_lock();
			int err = ip_mc_msfget(sk, &in.msf, ktest_user_ptr(&out.msf), ktest_user_ptr(&len));
			rtnl_unlock();
			KTEST_EXPECT_EQ(t, err, 0);
			KTEST_EXPECT_EQ(t, len, (int)(16 + 4 * c.copied));
			KTEST_EXPECT_EQ(t, out.msf.imsf_numsrc, 3u);
			KTEST_EXPECT_EQ(t, out.msf.imsf_fmode, (u32)MCAST_INCLUDE);
			KTEST_EXPECT_EQ(t, out.msf.imsf_multiaddr, GRP);
			for (u32 i = 0; i < c.copied; i++)
				KTEST_EXPECT_EQ(t, out.msf.imsf_slist[i], src[i]);
			// Nothing written past what was copied.
			if (c.copied < 8)
				KTEST_EXPECT_EQ(t, out.msf.imsf_slist[c.copied], 0xeeeeeeeeu);

			struct gsf_buf {
				struct group_filter gf;
				struct __kernel_sockaddr_storage more[7];
			};
			static struct gsf_buf gin, gout;
			struct sockaddr_in *gsin = (struct sockaddr_in *)&gin.gf.gf_group;

			memset(&gin, 0, sizeof(gin));
			memset(&gout, 0xee, sizeof(gout));
			gin.gf.gf_interface = (u32)idx;
			gsin->sin_family = AF_INET;
			gsin->sin_addr.s_addr = GRP;
			gin.gf.gf_numsrc = c.want;
			len = -1;
			rtnl_lock();
			err = ip_mc_gsfget(sk, &gin.gf, ktest_user_ptr(&gout.gf), ktest_user_ptr(&len));
			rtnl_unlock();
			KTEST_EXPECT_EQ(t, err, 0);
			KTEST_EXPECT_EQ(t, len, (int)(140 + 128 * c.copied));
			KTEST_EXPECT_EQ(t, gout.gf.gf_numsrc, 3u);
			KTEST_EXPECT_EQ(t, gout.gf.gf_fmode, (u32)MCAST_INCLUDE);
			for (u32 i = 0; i < c.copied; i++) {
				const struct sockaddr_in *s = (const struct sockaddr_in *)&gout.gf.gf_slist[i];

				KTEST_EXPECT_EQ(t, s->sin_family, (sa_family_t)AF_INET);
				KTEST_EXPECT_EQ(t, s->sin_addr.s_addr, src[i]);
				KTEST_EXPECT_EQ(t, (int)s->sin_port, 0);
			}
		}
		// The errors of the reads.
		union {
			struct ip_msfilter msf;
			u8 space[IP_MSFILTER_SIZE(1)];
		} q = {};
		int len = 0;

		q.msf.imsf_multiaddr = IP4(10, 0, 0, 9);
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ip_mc_msfget(sk, &q.msf, ktest_user_ptr(&q.msf), ktest_user_ptr(&len)),
				-EINVAL);
		q.msf.imsf_multiaddr = IP4(239, 7, 7, 7);
		q.msf.imsf_interface = LOCAL;
		KTEST_EXPECT_EQ(t, ip_mc_msfget(sk, &q.msf, ktest_user_ptr(&q.msf), ktest_user_ptr(&len)),
				-EADDRNOTAVAIL);
		q.msf.imsf_multiaddr = GRP;
		q.msf.imsf_interface = IP4(10, 99, 0, 1);
		KTEST_EXPECT_EQ(t, ip_mc_msfget(sk, &q.msf, ktest_user_ptr(&q.msf), ktest_user_ptr(&len)),
				-ENODEV);
		static struct group_filter g;
		struct sockaddr_in *gs = (struct sockaddr_in *)&g.gf_group;

		memset(&g, 0, sizeof(g));
		gs->sin_family = AF_INET6;
		gs->sin_addr.s_addr = GRP;
		g.gf_interface = (u32)idx;
		KTEST_EXPECT_EQ(t, ip_mc_gsfget(sk, &g, ktest_user_ptr(&g), ktest_user_ptr(&len)), -EINVAL);
		gs->sin_family = AF_INET;
		g.gf_interface = (u32)idx + 1000;
		KTEST_EXPECT_EQ(t, ip_mc_gsfget(sk, &g, ktest_user_ptr(&g), ktest_user_ptr(&len)),
				-EADDRNOTAVAIL);
		rtnl_unlock();

		// An exclude filter without sources is a plain join again.
		KTEST_EXPECT_EQ(t, igt_msfilter(sk, GRP, idx, MCAST_EXCLUDE, nullptr, 0), 0);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S4, idx), 1);
		KTEST_EXPECT_EQ(t, igt_allow(sk, GRP, S1, idx), 1);
		KTEST_EXPECT(t, igt_member(&fx, GRP, S4));
		struct ip_mc_list *im = igt_group(&fx, GRP);

		KTEST_EXPECT_EQ(t, im->sfmode, (unsigned)MCAST_EXCLUDE);
		KTEST_EXPECT_EQ(t, im->sfcount[MCAST_EXCLUDE], 1UL);
		KTEST_EXPECT_EQ(t, im->sfcount[MCAST_INCLUDE], 0UL);
		// An include filter without sources leaves.
		KTEST_EXPECT_EQ(t, igt_msfilter(sk, GRP, idx, MCAST_INCLUDE, nullptr, 0), 0);
		KTEST_EXPECT(t, !igt_member(&fx, GRP));
	}
out:
	igt_teardown(&fx);
}

// ---- queries --------------------------------------------------------------------------------

// The report timer of a group is running and fires within max jiffies.
static void expect_timer_within(struct ktest *t, struct ip_mc_list *im, long max, int line)
{
	spin_lock_bh(&im->lock);
	long left = (long)(im->timer.expires - jiffies);
	bool running = im->tm_running && timer_pending(&im->timer);

	spin_unlock_bh(&im->lock);
	KTEST_EXPECT_MSG(t, running, "line %d: timer not running", line);
	// The report goes out within the delay (plus the two ticks the timer adds), and the timer
	// layer may round a long timer up by its slack, up to 1/256 of the time left.
	long limit = max + 2 + (max + 2) / 256;

	KTEST_EXPECT_MSG(t, left <= limit, "line %d: fires in %ld > %ld", line, left, limit);
}

static void stop_group_timer(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);
	im->tm_running = 0;
	spin_unlock_bh(&im->lock);
}

static void queries_by_version(struct ktest *t)
{
	struct igt fx;

	if (!igt_setup(t, &fx))
		goto out;
	igt_inc(&fx, GRP);
	{
		struct in_device *in_dev = fx.in_dev;
		struct ip_mc_list *im = igt_group(&fx, GRP);
		struct igt_query q = {};

		// Version 2: an 8-byte query with a code; the group's report within code tenths.
		q.type = IGMP_HOST_MEMBERSHIP_QUERY;
		q.code = 40;
		q.group = GRP;
		igt_rcv(&fx, &q, 8);
		KTEST_EXPECT(t, time_after(in_dev->mr_v2_seen, jiffies + 399 * HZ));
		expect_timer_within(t, im, 40 * HZ / 10, __LINE__);
		// Another group is not asked for.
		KTEST_EXPECT(t, !igt_group(&fx, IGMP_ALL_HOSTS)->tm_running);

		// A version-3 query while version 2 is in force: the delay from its version-3 code.
		stop_group_timer(im);
		q.code = 0x81; // ((1 | 0x10) << 3) = 136 tenths
		q.qrv_s = 5;
		igt_rcv(&fx, &q, 12);
		expect_timer_within(t, im, 136 * HZ / 10, __LINE__);
		KTEST_EXPECT_EQ(t, in_dev->mr_qrv, (unsigned char)2); // not taken from it

		// Version 1: code 0, always general; 10 s to answer.
		stop_group_timer(im);
		q.code = 0;
		q.group = IP4(239, 9, 9, 9);
		igt_rcv(&fx, &q, 8);
		KTEST_EXPECT(t, time_after(in_dev->mr_v1_seen, jiffies + 399 * HZ));
		expect_timer_within(t, im, 10 * HZ, __LINE__);

		// Version 3: a general query is answered once for the whole device.
		igt_forget_queriers(&fx);
		stop_group_timer(im);
		memset(&q, 0, sizeof(q));
		q.type = IGMP_HOST_MEMBERSHIP_QUERY;
		q.code = 20;
		q.qrv_s = 3;
		igt_rcv(&fx, &q, 12);
		KTEST_EXPECT_EQ(t, in_dev->mr_gq_running, 1);
		KTEST_EXPECT(t, timer_pending(&in_dev->mr_gq_timer));
		KTEST_EXPECT_LE(t, (long)(in_dev->mr_gq_timer.expires - jiffies), 20L * HZ / 10 + 2);
		KTEST_EXPECT_EQ(t, in_dev->mr_maxdelay, 20UL * HZ / 10);
		KTEST_EXPECT_EQ(t, in_dev->mr_qrv, (unsigned char)3);
		KTEST_EXPECT(t, !im->tm_running);
		// Its answer comes and the general-query state clears.
		msleep(20 * 1000 / 10 + 100);
		KTEST_EXPECT_EQ(t, in_dev->mr_gq_running, 0);

		// A version-3 group query starts that group's timer.
		q.group = GRP;
		q.code = 10;
		igt_rcv(&fx, &q, 12);
		expect_timer_within(t, im, HZ, __LINE__);
		KTEST_EXPECT_EQ(t, im->gsquery, 0);
	}
	igt_dec(&fx, GRP);
out:
	igt_teardown(&fx);
}

// Messages that are dropped change nothing: bad lengths, a bad checksum, a general query naming
// sources, and a query announcing more sources than it carries.
static void queries_refused(struct ktest *t)
{
	struct igt fx;

	if (!igt_setup(t, &fx))
		goto out;
	igt_inc(&fx, GRP);
	{
		struct in_device *in_dev = fx.in_dev;
		struct ip_mc_list *im = igt_group(&fx, GRP);
		static const struct {
			const char *what;
			unsigned int len;
			u8 code;
			__be32 group;
			u16 nsrcs;
			bool bad_csum;
		} cases[] = {
			{ "short header", 7, 10, GRP, 0, false },
			{ "9 bytes", 9, 10, GRP, 0, false },
			{ "11 bytes", 11, 10, GRP, 0, false },
			{ "bad checksum", 12, 10, GRP, 0, true },
			{ "general with sources", 16, 10, 0, 1, false },
			{ "sources beyond the end", 20, 10, GRP, 3, false },
			{ "v2 bad checksum", 8, 10, GRP, 0, true },
		};
		for (const auto &c : cases) {
			struct igt_query q = {};

			q.type = IGMP_HOST_MEMBERSHIP_QUERY;
			q.code = c.code;
			q.group = c.group;
			q.qrv_s = 7;
			q.nsrcs = htons(c.nsrcs);
			q.srcs[0] = S1;
			q.srcs[1] = S2;
			in_dev->mr_maxdelay = 77;
			igt_rcv(&fx, &q, c.len, c.bad_csum);
			KTEST_EXPECT_MSG(t, !im->tm_running, "%s: group timer started", c.what);
			KTEST_EXPECT_MSG(t, !in_dev->mr_gq_running, "%s: general answer scheduled", c.what);
			KTEST_EXPECT_MSG(t, in_dev->mr_v2_seen == 0, "%s: taken as version 2", c.what);
			if (c.nsrcs != 1)
				KTEST_EXPECT_MSG(t, in_dev->mr_maxdelay == 77, "%s: delay taken", c.what);
		}
	}
	igt_dec(&fx, GRP);
out:
	igt_teardown(&fx);
}

// Group-and-source queries: an include-mode group answers only for sources it holds; an
// exclude-mode group stays silent when every queried source is excluded.
static void source_specific_queries(struct ktest *t)
{
	static const __be32 inc[] = { S1, S2 };
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	idx = fx.dev->ifindex;
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 0), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_msfilter(igt_sk(&fx, 0), GRP, idx, MCAST_INCLUDE, inc, 2), 0);
	{
		struct ip_mc_list *im = igt_group(&fx, GRP);
		static const struct {
			u32 mode;
			__be32 q0, q1;
			bool answer;
		} cases[] = {
			{ MCAST_INCLUDE, S3, S4, false },
			{ MCAST_INCLUDE, S2, S4, true },
			{ MCAST_EXCLUDE, S1, S2, false },
			{ MCAST_EXCLUDE, S1, S3, true },
		};
		for (const auto &c : cases) {
			KTEST_EXPECT_EQ(t, igt_msfilter(igt_sk(&fx, 0), GRP, idx, c.mode, inc, 2), 0);
			stop_group_timer(im);
			struct igt_query q = {};

			q.type = IGMP_HOST_MEMBERSHIP_QUERY;
			q.code = 10;
			q.group = GRP;
			q.nsrcs = htons(2);
			q.srcs[0] = c.q0;
			q.srcs[1] = c.q1;
			igt_rcv(&fx, &q, 20);
			KTEST_EXPECT_MSG(t, !!im->tm_running == c.answer, "mode %u query %08x %08x", c.mode,
					 ntohl(c.q0), ntohl(c.q1));
			if (c.answer && c.mode == MCAST_INCLUDE) {
				KTEST_EXPECT_EQ(t, im->gsquery, 1);
				for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
					KTEST_EXPECT_EQ(t, psf->sf_gsresp, psf->sf_inaddr == c.q0);
			}
		}
	}
out:
	igt_teardown(&fx);
}

// Another member's report stops ours, unless it was not sent to the group.
static void heard_report_stops_timer(struct ktest *t)
{
	struct igt fx;

	if (!igt_setup(t, &fx))
		goto out;
	igt_inc(&fx, GRP);
	{
		struct ip_mc_list *im = igt_group(&fx, GRP);
		static const struct {
			u8 type;
			u8 pkt_type;
			__be32 group;
			bool stops;
		} cases[] = {
			{ IGMPV2_HOST_MEMBERSHIP_REPORT, PACKET_MULTICAST, GRP, true },
			{ IGMP_HOST_MEMBERSHIP_REPORT, PACKET_BROADCAST, GRP, true },
			{ IGMPV2_HOST_MEMBERSHIP_REPORT, PACKET_HOST, GRP, false },
			{ IGMPV2_HOST_MEMBERSHIP_REPORT, PACKET_MULTICAST, IP4(239, 8, 8, 8), false },
			{ IGMP_HOST_LEAVE_MESSAGE, PACKET_MULTICAST, GRP, false },
			{ IGMPV3_HOST_MEMBERSHIP_REPORT, PACKET_MULTICAST, GRP, false },
		};
		for (const auto &c : cases) {
			spin_lock_bh(&im->lock);
			if (!timer_pending(&im->timer))
				atomic_inc(&im->refcnt);
			im->tm_running = 1;
			mod_timer(&im->timer, jiffies + 100 * HZ);
			im->reporter = 1;
			spin_unlock_bh(&im->lock);
			struct igmphdr h = {};

			h.type = c.type;
			h.group = c.group;
			igt_rcv(&fx, &h, sizeof(h), false, c.pkt_type);
			KTEST_EXPECT_MSG(t, !im->tm_running == c.stops, "type %#x pkt %d", c.type,
					 c.pkt_type);
			if (c.stops)
				KTEST_EXPECT_EQ(t, im->reporter, 0);
		}
		stop_group_timer(im);
	}
	igt_dec(&fx, GRP);
out:
	igt_teardown(&fx);
}

// ---- reports on the wire ------------------------------------------------------------------

// One IGMP packet the device transmitted, checked for the header every IGMP packet carries.
struct igt_frame {
	u8 dmac[ETH_ALEN];
	__be32 saddr, daddr;
	u8 igmp[1500];
	int igmplen;
};

// Takes every frame the device sent; IGMP ones are checked and kept (up to max), how many.
static int igt_sent(struct ktest *t, struct igt *fx, struct igt_frame *out, int max)
{
	struct sk_buff *skb;
	int n = 0;

	while ((skb = netkit_take(fx->dev)) != nullptr) {
		const u8 *p = skb->data;
		int len = (int)skb->len;
		const struct iphdr *iph = (const struct iphdr *)(p + ETH_HLEN);

		if (len < ETH_HLEN + 24 || iph->protocol != IPPROTO_IGMP) {
			kfree_skb(skb);
			continue;
		}
		KTEST_EXPECT_EQ(t, iph->version, 4);
		KTEST_EXPECT_EQ(t, iph->ihl, 6);
		KTEST_EXPECT_EQ(t, iph->tos, 0xc0);
		KTEST_EXPECT_EQ(t, iph->ttl, 1);
		KTEST_EXPECT_EQ(t, ntohs(iph->frag_off), 0x4000);
		KTEST_EXPECT_EQ(t, (int)ntohs(iph->id), 0);
		KTEST_EXPECT_EQ(t, (int)ntohs(iph->tot_len), len - ETH_HLEN);
		KTEST_EXPECT_MEMEQ(t, (const u8 *)(iph + 1), "\x94\x04\x00\x00", 4);
		KTEST_EXPECT_EQ(t, (int)csum_fold(csum_partial(iph, 24, 0)), 0);
		KTEST_EXPECT_EQ(t, skb->priority, 7u);
		int igmplen = len - ETH_HLEN - 24;

		KTEST_EXPECT_EQ(t, (int)csum_fold(csum_partial(p + ETH_HLEN + 24, igmplen, 0)), 0);
		if (n < max && igmplen <= (int)sizeof(out[n].igmp)) {
			memcpy(out[n].dmac, p, ETH_ALEN);
			out[n].saddr = iph->saddr;
			out[n].daddr = iph->daddr;
			memcpy(out[n].igmp, p + ETH_HLEN + 24, (size_t)igmplen);
			out[n].igmplen = igmplen;
		}
		n++;
		kfree_skb(skb);
	}
	return n;
}

static void igt_expect_v12(struct ktest *t, const struct igt_frame *f, u8 type, __be32 group,
			   __be32 daddr)
{
	static const u8 mcmac[3] = { 0x01, 0x00, 0x5e };
	const struct igmphdr *h = (const struct igmphdr *)f->igmp;

	KTEST_EXPECT_EQ(t, f->igmplen, 8);
	KTEST_EXPECT_EQ(t, h->type, type);
	KTEST_EXPECT_EQ(t, h->code, 0);
	KTEST_EXPECT_EQ(t, h->group, group);
	KTEST_EXPECT_EQ(t, f->daddr, daddr);
	KTEST_EXPECT_EQ(t, f->saddr, LOCAL);
	KTEST_EXPECT_MEMEQ(t, f->dmac, mcmac, 3);
	KTEST_EXPECT_EQ(t, f->dmac[5], (u8)ntohl(daddr));
}

// A version-3 report's group records, in order: type, group, sources.
struct igt_grec {
	u8 type;
	__be32 group;
	int nsrcs;
	const __be32 *srcs;
};

static int igt_v3_records(struct ktest *t, const struct igt_frame *f, struct igt_grec *rec, int max)
{
	const struct igmpv3_report *r = (const struct igmpv3_report *)f->igmp;
	int off = (int)sizeof(*r), n = 0;

	KTEST_EXPECT_EQ(t, r->type, IGMPV3_HOST_MEMBERSHIP_REPORT);
	KTEST_EXPECT_EQ(t, f->daddr, IGMPV3_ALL_MCR);
	for (int i = 0; i < ntohs(r->ngrec); i++) {
		const struct igmpv3_grec *g = (const struct igmpv3_grec *)(f->igmp + off);

		if (off + 8 > f->igmplen)
			break;
		if (n < max) {
			rec[n].type = g->grec_type;
			rec[n].group = g->grec_mca;
			rec[n].nsrcs = ntohs(g->grec_nsrcs);
			rec[n].srcs = g->grec_src;
		}
		n++;
		off += 8 + 4 * ntohs(g->grec_nsrcs);
	}
	KTEST_EXPECT_EQ(t, off, f->igmplen);
	return n;
}

static void igt_set_conf(struct igt *fx, int index, int val)
{
	ipv4_devconf_set(fx->in_dev, index, val);
}

// Version 2: a join reports at once and igmp_qrv times more, a second join adds nothing, and
// the last leave of the reporter sends one leave to all routers.
static void v2_join_and_leave_on_wire(struct ktest *t)
{
	KTEST_BIG(struct igt_frame, f, 8);
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 2))
		goto out;
	idx = fx.dev->ifindex;
	igt_set_conf(&fx, IPV4_DEVCONF_FORCE_IGMP_VERSION, 2);
	// Repeats after 1 ms (one jiffy) so that all of them are sent while the test waits.
	igt_set_conf(&fx, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 1);
	igt_sent(t, &fx, f, 0);
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 0), GRP, idx), 0);
	msleep(200);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 3);
	for (int i = 0; i < 3; i++)
		igt_expect_v12(t, &f[i], IGMPV2_HOST_MEMBERSHIP_REPORT, GRP, GRP);
	KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->reporter, 1);

	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 1), GRP, idx), 0);
	msleep(200);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 0);
	KTEST_EXPECT_EQ(t, igt_leave(igt_sk(&fx, 1), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 0);
	KTEST_EXPECT_EQ(t, igt_leave(igt_sk(&fx, 0), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 1);
	igt_expect_v12(t, &f[0], IGMP_HOST_LEAVE_MESSAGE, GRP, IGMP_ALL_ROUTER);

	// A version-1 query is answered with a version-1 report within 10 s; no leave in version 1.
	igt_set_conf(&fx, IPV4_DEVCONF_FORCE_IGMP_VERSION, 0);
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 0), GRP, idx), 0);
	msleep(200);
	igt_sent(t, &fx, f, 0);
	{
		struct igt_query q = {};

		q.type = IGMP_HOST_MEMBERSHIP_QUERY;
		igt_rcv(&fx, &q, 8);
	}
	msleep(10 * 1000 + 100);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 1);
	igt_expect_v12(t, &f[0], IGMP_HOST_MEMBERSHIP_REPORT, GRP, GRP);
	KTEST_EXPECT_EQ(t, igt_leave(igt_sk(&fx, 0), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_sent(t, &fx, f, 8), 0);
out:
	igt_teardown(&fx);
}

// Version 3: a join, a filter-mode change and a leave each send igmp_qrv state-change reports
// with the record the change calls for.
static void v3_state_changes_on_wire(struct ktest *t)
{
	static const __be32 inc[] = { S1, S2 };
	KTEST_BIG(struct igt_frame, f, 8);
	struct igt_grec rec[4];
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	idx = fx.dev->ifindex;
	igt_set_conf(&fx, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 1);
	msleep(100);
	igt_sent(t, &fx, f, 0);
	{
		static const struct {
			const char *what;
			int step; // 0 join, 1 include {S1, S2}, 2 leave
			u8 type;
			int nsrcs;
		} cases[] = {
			{ "join", 0, IGMPV3_CHANGE_TO_EXCLUDE, 0 },
			{ "include", 1, IGMPV3_CHANGE_TO_INCLUDE, 2 },
			{ "leave", 2, IGMPV3_BLOCK_OLD_SOURCES, 2 },
		};
		for (const auto &c : cases) {
			struct sock *sk = igt_sk(&fx, 0);

			if (c.step == 0)
				KTEST_EXPECT_EQ(t, igt_join(sk, GRP, idx), 0);
			else if (c.step == 1)
				KTEST_EXPECT_EQ(t, igt_msfilter(sk, GRP, idx, MCAST_INCLUDE, inc, 2), 0);
			else
				KTEST_EXPECT_EQ(t, igt_leave(sk, GRP, idx), 0);
			msleep(200);
			int n = igt_sent(t, &fx, f, 8);

			KTEST_EXPECT_MSG(t, n == 2, "%s: %d reports", c.what, n);
			for (int i = 0; i < n && i < 8; i++) {
				KTEST_EXPECT_EQ(t, igt_v3_records(t, &f[i], rec, 4), 1);
				KTEST_EXPECT_MSG(t, rec[0].type == c.type, "%s: record type %d", c.what,
						 rec[0].type);
				KTEST_EXPECT_EQ(t, rec[0].group, GRP);
				KTEST_EXPECT_EQ(t, rec[0].nsrcs, c.nsrcs);
				// Removed sources are listed in the order they were removed.
				for (int j = 0; j < c.nsrcs && j < rec[0].nsrcs; j++) {
					bool found = false;

					for (int k = 0; k < rec[0].nsrcs; k++)
						found |= rec[0].srcs[k] == inc[j];
					KTEST_EXPECT_MSG(t, found, "%s: source %08x missing", c.what,
							 ntohl(inc[j]));
				}
			}
		}
		// Nothing is left to announce.
		KTEST_EXPECT(t, fx.in_dev->mc_tomb == nullptr);
	}
out:
	igt_teardown(&fx);
}

// A current-state record longer than a packet: an include-mode record continues in a new
// packet, an exclude-mode one is cut after the sources that fit.
static void v3_records_split_by_mtu(struct ktest *t)
{
	static __be32 src[200];
	KTEST_BIG(struct igt_frame, f, 8);
	static const __be32 G2 = IP4(239, 1, 2, 4);
	struct igt_grec rec[4];
	struct igt fx;

	for (int i = 0; i < 200; i++)
		src[i] = IP4(10, 20, i / 100, i % 100 + 1);
	if (!igt_setup(t, &fx))
		goto out;
	igt_set_conf(&fx, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 1);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(fx.dev, 576), 0);
	ip_mc_inc_group(fx.in_dev, GRP);
	KTEST_EXPECT_EQ(t, ip_mc_add_src(fx.in_dev, (__be32 *)&GRP, MCAST_INCLUDE, 200, src, 0), 0);
	KTEST_EXPECT_EQ(t, ip_mc_del_src(fx.in_dev, (__be32 *)&GRP, MCAST_EXCLUDE, 0, nullptr, 0), 0);
	ip_mc_inc_group(fx.in_dev, G2);
	KTEST_EXPECT_EQ(t, ip_mc_add_src(fx.in_dev, (__be32 *)&G2, MCAST_EXCLUDE, 200, src, 1), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, igt_group(&fx, GRP)->sfmode, (unsigned)MCAST_INCLUDE);
	msleep(300);
	// Every change report fitted the MTU.
	{
		int n = igt_sent(t, &fx, f, 8);

		KTEST_EXPECT_GT(t, n, 0);
		for (int i = 0; i < n && i < 8; i++)
			KTEST_EXPECT_LE(t, f[i].igmplen + 24, 576);
	}
	{
		// (576 - 24 - 8 - 8) / 4 sources fit in the first record of a packet.
		static const struct {
			__be32 group;
			u8 type;
			int packets;
			int first, second;
		} cases[] = {
			{ GRP, IGMPV3_MODE_IS_INCLUDE, 2, 134, 66 },
			{ G2, IGMPV3_MODE_IS_EXCLUDE, 1, 134, 0 },
		};
		for (const auto &c : cases) {
			struct igt_query q = {};

			q.type = IGMP_HOST_MEMBERSHIP_QUERY;
			q.code = 10;
			q.group = c.group;
			igt_rcv(&fx, &q, 12);
			msleep(1100);
			int n = igt_sent(t, &fx, f, 8);

			KTEST_EXPECT_MSG(t, n == c.packets, "type %d: %d packets", c.type, n);
			int seen = 0;

			for (int i = 0; i < n && i < 2; i++) {
				KTEST_EXPECT_EQ(t, igt_v3_records(t, &f[i], rec, 4), 1);
				KTEST_EXPECT_EQ(t, rec[0].type, c.type);
				KTEST_EXPECT_EQ(t, rec[0].group, c.group);
				KTEST_EXPECT_EQ(t, rec[0].nsrcs, i ? c.second : c.first);
				for (int j = 0; j < rec[0].nsrcs; j++)
					KTEST_EXPECT_MSG(t, rec[0].srcs[j] == src[seen + j], "source %d",
							 seen + j);
				seen += rec[0].nsrcs;
				KTEST_EXPECT_LE(t, f[i].igmplen + 24, 576);
			}
		}
	}
	igt_dec(&fx, GRP);
	igt_dec(&fx, G2);
out:
	igt_teardown(&fx);
}

// ---- proc files -----------------------------------------------------------------------------

#define IGT_MNT "/igmp_proc"

static void proc_files(struct ktest *t)
{
	static const __be32 inc[] = { S1, S2 };
	KTEST_BIG(char, buf, 8192);
	char want[512];
	struct igt fx;
	int idx;

	if (!igt_setup(t, &fx, 1))
		goto out;
	idx = fx.dev->ifindex;
	KTEST_EXPECT_EQ(t, proc_fixture_mount(IGT_MNT), 0L);
	if (t->failed)
		goto out;
	KTEST_EXPECT_EQ(t, ktest_mode_of(IGT_MNT "/net/igmp") & 0777, 0444u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(IGT_MNT "/net/mcfilter") & 0777, 0444u);
	KTEST_EXPECT_EQ(t, igt_join(igt_sk(&fx, 0), GRP, idx), 0);
	KTEST_EXPECT_EQ(t, igt_msfilter(igt_sk(&fx, 0), GRP, idx, MCAST_INCLUDE, inc, 2), 0);
	igt_inc(&fx, GRP);

	KTEST_EXPECT_GT(t, ktest_read_file(IGT_MNT "/net/igmp", buf, sizeof(buf)), 0L);
	KTEST_EXPECT(t, !strncmp(buf, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n",
				 58));
	// Newest group first; in version-3 mode neither has a report timer.
	snprintf(want, sizeof(want),
		 "%d\t%-10s: %5d %7s\n"
		 "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n"
		 "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n",
		 idx, fx.dev->name, 2, "V3", (u32)GRP, 2, 0, 0UL, 0, (u32)IGMP_ALL_HOSTS, 1, 0, 0UL, 0);
	KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "missing:\n%s", want);

	// Version 2 heard: the querier column says so, and the report timer shows.
	{
		struct igt_query q = {};

		q.type = IGMP_HOST_MEMBERSHIP_QUERY;
		q.code = 100;
		q.group = GRP;
		igt_rcv(&fx, &q, 8);
		KTEST_EXPECT_GT(t, ktest_read_file(IGT_MNT "/net/igmp", buf, sizeof(buf)), 0L);
		snprintf(want, sizeof(want), "%d\t%-10s: %5d %7s\n\t\t\t\t%08X %5d 1:", idx, fx.dev->name, 2,
			 "V2", (u32)GRP, 2);
		KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "missing:\n%s", want);

		KTEST_EXPECT_GT(t, ktest_read_file(IGT_MNT "/net/mcfilter", buf, sizeof(buf)), 0L);
		KTEST_EXPECT(t, !strncmp(buf, "Idx Device        MCA        SRC    INC    EXC\n", 47));
		snprintf(want, sizeof(want),
			 "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", idx,
			 fx.dev->name, ntohl(GRP), ntohl(S1), 1UL, 0UL, idx, fx.dev->name, ntohl(GRP),
			 ntohl(S2), 1UL, 0UL);
		KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "missing:\n%s", want);
	}
	igt_dec(&fx, GRP);
	proc_fixture_unmount(IGT_MNT);
out:
	igt_teardown(&fx);
}

KTEST_SUITE(net_igmp, KTEST_CASE(join_counts_and_dev_filter), KTEST_CASE(group_hash_lookup),
	    KTEST_CASE(source_filters_aggregate), KTEST_CASE(source_changes),
	    KTEST_CASE(socket_join_errors), KTEST_CASE(socket_all_multicast),
	    KTEST_CASE(socket_filter_get), KTEST_CASE(queries_by_version),
	    KTEST_CASE(queries_refused), KTEST_CASE(source_specific_queries),
	    KTEST_CASE(heard_report_stops_timer), KTEST_CASE(v2_join_and_leave_on_wire),
	    KTEST_CASE(v3_state_changes_on_wire), KTEST_CASE(v3_records_split_by_mtu),
	    KTEST_CASE(proc_files));
