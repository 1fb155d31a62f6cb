// IPv6 anycast: socket joins share one interface entry with a use count, the refusals of a join,
// the lookups of the receive path, the subnet-router address of a prefix, and the
// /proc/net/anycast6 line.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include "ndisc_fixture.h"
#include "addrconf_internal.h"
#include "../../fs/proc/proc_fixture.h"

#define ACT_MNT "/anycast6-proc"

static const struct in6_addr act_addr = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77);
static const struct in6_addr act_foreign = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
static const struct in6_addr act_mcast = NDT_IN6(0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02);
static const struct in6_addr act_subnet = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// Join or drop as the socket option does: RTNL held.
static int act_join(struct socket *s, int ifindex, const struct in6_addr *a, bool join = true)
{
	int err;

	rtnl_lock();
	err = join ? ipv6_sock_ac_join(s->sk, ifindex, a) : ipv6_sock_ac_drop(s->sk, ifindex, a);
	rtnl_unlock();
	return err;
}

// The users of the interface's anycast entry, 0 when there is none.
static int act_users(struct inet6_dev *idev, const struct in6_addr *a)
{
	int users = 0;

	read_lock_bh(&idev->lock);
	for (struct ifacaddr6 *ac = idev->ac_list; ac; ac = ac->aca_next)
		if (ipv6_addr_equal(&ac->aca_addr, a))
			users += ac->aca_users;
	read_unlock_bh(&idev->lock);
	return users;
}

static int act_mc_users(struct inet6_dev *idev, const struct in6_addr *a)
{
	int users = 0;

	read_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_equal(&mc->mca_addr, a))
			users = mc->mca_users;
	read_unlock_bh(&idev->lock);
	return users;
}

// Two sockets share one entry: the address answers until the last of them has dropped it or
// closed, and the solicited-node group is held while it does.
static void shared_join(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct socket *a = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		struct socket *b = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		struct in6_addr snm = ndt_snm(&act_addr);
		int snm_before = act_mc_users(fx.idev, &snm);

		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, act_join(a, fx.dev->ifindex, &act_addr), 0);
		KTEST_EXPECT_EQ(t, act_join(b, fx.dev->ifindex, &act_addr), 0);
		KTEST_EXPECT_EQ(t, act_users(fx.idev, &act_addr), 2);
		KTEST_EXPECT_EQ(t, act_mc_users(fx.idev, &snm), snm_before + 1);
		KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, nullptr, &act_addr));
		KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, fx.dev, &act_addr));
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, init_net.loopback_dev, &act_addr));
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &act_foreign));

		KTEST_EXPECT_EQ(t, act_join(a, 0, &act_addr, false), 0);
		KTEST_EXPECT_EQ(t, act_join(a, 0, &act_addr, false), -ENOENT);
		KTEST_EXPECT_EQ(t, act_users(fx.idev, &act_addr), 1);
		KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, nullptr, &act_addr));

		// Closing the socket gives up what it still holds.
		sock_release(b);
		KTEST_EXPECT_EQ(t, act_users(fx.idev, &act_addr), 0);
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &act_addr));
		KTEST_EXPECT_EQ(t, act_mc_users(fx.idev, &snm), snm_before);
		sock_release(a);
	}
	ndt_stop(&fx);
}

static void join_refusals(struct ktest *t)
{
	static const struct {
		const char *what;
		const struct in6_addr *addr;
		int ifindex; // -1: the test device
		bool forwarding;
		int err;
	} rows[] = {
		{ "multicast", &act_mcast, -1, false, -EINVAL },
		{ "own unicast address", &ndt_local, -1, false, -EINVAL },
		{ "host, outside every prefix", &act_foreign, -1, false, -EADDRNOTAVAIL },
		{ "router, outside every prefix", &act_foreign, -1, true, 0 },
		{ "no such interface", &act_addr, 99999, false, -ENODEV },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct socket *s = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);

		KTEST_ASSERT(t, s);
		for (const auto &r : rows) {
			int ifindex = r.ifindex < 0 ? fx.dev->ifindex : r.ifindex;

			fx.idev->cnf.forwarding = r.forwarding;
			int err = act_join(s, ifindex, r.addr);

			fx.idev->cnf.forwarding = 0;
			KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.what, err, r.err);
			KTEST_EXPECT_MSG(t, act_users(fx.idev, r.addr) == (r.err ? 0 : 1), "%s: users",
					 r.what);
			if (!err)
				KTEST_EXPECT_EQ(t, act_join(s, 0, r.addr, false), 0);
			KTEST_EXPECT_MSG(t, act_users(fx.idev, r.addr) == 0, "%s: left behind", r.what);
		}
		sock_release(s);
	}
	ndt_stop(&fx);
}

// The subnet-router address of the device's prefix: joined and left with the address.
static void subnet_router(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &ndt_local, fx.dev, 1);

		KTEST_ASSERT(t, ifp);
		rtnl_lock();
		addrconf_join_anycast(ifp);
		rtnl_unlock();
		KTEST_EXPECT(t, ipv6_chk_acast_dev(fx.dev, &act_subnet));
		KTEST_EXPECT(t, ipv6_chk_acast_addr_src(&init_net, init_net.loopback_dev, &act_subnet));
		rtnl_lock();
		addrconf_leave_anycast(ifp);
		rtnl_unlock();
		KTEST_EXPECT(t, !ipv6_chk_acast_dev(fx.dev, &act_subnet));
		in6_ifa_put(ifp);
	}
	ndt_stop(&fx);
}

// One line per entry: index, name, the address in 32 digits, users.
static void proc_anycast6_line(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		KTEST_BIG(char, buf, 4096);
		char want[128];
		struct socket *a = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		struct socket *b = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);

		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, act_join(a, fx.dev->ifindex, &act_addr), 0);
		KTEST_EXPECT_EQ(t, act_join(b, fx.dev->ifindex, &act_addr), 0);
		snprintf(want, sizeof(want), "%-4d %-15s 20010db8000600000000000000000077     2\n",
			 fx.dev->ifindex, fx.dev->name);
		KTEST_ASSERT(t, proc_fixture_mount(ACT_MNT) == 0);
		long n = ktest_read_file(ACT_MNT "/net/anycast6", buf, sizeof(buf) - 1);
		proc_fixture_unmount(ACT_MNT);
		sock_release(a);
		sock_release(b);
		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
		KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "no line \"%s\" in:\n%s", want, buf);
	}
	ndt_stop(&fx);
}

// A solicitation for a joined anycast address is answered, without the override flag (another
// node may hold the same address); once dropped, it is not.
static void solicitation_answered(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct socket *s = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);

		KTEST_ASSERT(t, s);
		for (int joined = 1; joined >= 0; joined--) {
			u8 msg[64];
			struct ndt_sent sent;

			if (joined)
				KTEST_EXPECT_EQ(t, act_join(s, fx.dev->ifindex, &act_addr), 0);
			ndt_reset(&fx);
			int len = ndt_msg_ns(msg, &act_addr, ndt_peer_mac);
			struct ndt_pkt p = { ndt_peer, act_addr, 255, msg, len };
			ndt_deliver(fx.dev, &p);
			bool got = ndt_take(fx.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &sent);

			KTEST_EXPECT_MSG(t, got == !!joined, "joined %d: answered %d", joined, got);
			if (got) {
				const struct nd_msg *na = (const struct nd_msg *)sent.body;

				KTEST_EXPECT(t, ipv6_addr_equal(&na->target, &act_addr));
				KTEST_EXPECT(t, !(na->icmph.icmp6_advt_flags & ICMPV6_NA_OVERRIDE));
			}
			if (joined)
				KTEST_EXPECT_EQ(t, act_join(s, 0, &act_addr, false), 0);
		}
		sock_release(s);
	}
	ndt_stop(&fx);
}

KTEST_SUITE(ip6_anycast, KTEST_CASE(solicitation_answered), KTEST_CASE(shared_join), KTEST_CASE(join_refusals),
	    KTEST_CASE(subnet_router), KTEST_CASE(proc_anycast6_line));
