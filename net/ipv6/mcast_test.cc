// IPv6 multicast membership: socket joins and leaves with their refusals, the user count of an
// interface group and the link-layer filter it programs, groups never reported or never
// loaded by scope, the group and source checks of the receive path and of socket delivery,
// interface down and up, and the /proc/net/igmp6 line.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/slab.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include "ndisc_fixture.h"
#include "../../fs/proc/proc_fixture.h"

#define MCT_MNT "/mcast6-proc"

static const struct in6_addr mct_group = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02);
static const struct in6_addr mct_site = NDT_IN6(0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02);
// Node-local, with a mapped address nothing else on the device uses.
static const struct in6_addr mct_node = NDT_IN6(0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77);
static const struct in6_addr mct_s1 = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
static const struct in6_addr mct_s2 = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);

// Join or leave as the socket option does: RTNL and the socket lock held.
static int mct_join(struct socket *s, int ifindex, const struct in6_addr *a, bool join = true)
{
	int err;

	rtnl_lock();
	lock_sock(s->sk);
	err = join ? ipv6_sock_mc_join(s->sk, ifindex, a) : ipv6_sock_mc_drop(s->sk, ifindex, a);
	release_sock(s->sk);
	rtnl_unlock();
	return err;
}

// The users of the interface's group (0 when it has none) and its flags.
static int mct_users(struct inet6_dev *idev, const struct in6_addr *a, unsigned int *flags = nullptr)
{
	int users = 0;

	read_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		if (ipv6_addr_equal(&mc->mca_addr, a)) {
			users = mc->mca_users;
			if (flags)
				*flags = mc->mca_flags;
		}
	}
	read_unlock_bh(&idev->lock);
	return users;
}

// Whether the device's link-layer filter holds the group's mapped address.
static bool mct_filtered(struct net_device *dev, const struct in6_addr *a)
{
	struct netdev_hw_addr *ha;
	u8 mac[ETH_ALEN];
	bool found = false;

	ipv6_eth_mc_map(a, mac);
	spin_lock_bh(&dev->addr_list_lock);
	netdev_for_each_mc_addr(ha, dev)
		if (!memcmp(ha->addr, mac, ETH_ALEN))
			found = true;
	spin_unlock_bh(&dev->addr_list_lock);
	return found;
}

// Two sockets on one group: the interface counts two users and filters the group; the first
// leave keeps it, the second removes record and filter.
static void join_leave_counting(struct ktest *t)
{
	struct ndt_fx fx;
	struct socket *a = nullptr, *b = nullptr;

	if (ndt_start(t, &fx)) {
		int ifindex = fx.dev->ifindex;

		a = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		b = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, mct_join(a, ifindex, &mct_group), 0);
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_group), 1);
		KTEST_EXPECT_EQ(t, mct_join(b, ifindex, &mct_group), 0);
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_group), 2);
		KTEST_EXPECT(t, mct_filtered(fx.dev, &mct_group));
		KTEST_EXPECT(t, ipv6_chk_mcast_addr(fx.dev, &mct_group, nullptr));

		KTEST_EXPECT_EQ(t, mct_join(a, ifindex, &mct_group, false), 0);
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_group), 1);
		KTEST_EXPECT(t, mct_filtered(fx.dev, &mct_group));
		KTEST_EXPECT_EQ(t, mct_join(b, ifindex, &mct_group, false), 0);
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_group), 0);
		KTEST_EXPECT(t, !mct_filtered(fx.dev, &mct_group));
		KTEST_EXPECT(t, !ipv6_chk_mcast_addr(fx.dev, &mct_group, nullptr));

		// Closing a socket leaves what it joined.
		KTEST_EXPECT_EQ(t, mct_join(a, ifindex, &mct_site), 0);
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_site), 1);
		sock_release(a);
		a = nullptr;
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_site), 0);
	}
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	ndt_stop(&fx);
}

static void join_refusals(struct ktest *t)
{
	struct ndt_fx fx;
	struct socket *s = nullptr;

	if (ndt_start(t, &fx)) {
		int ifindex = fx.dev->ifindex;
		static const struct {
			const char *name;
			bool join;
			int ifindex; // -1: the test device; -2: no such device
			const struct in6_addr *a;
			int err;
		} rows[] = {
			{ "unicast", true, -1, &ndt_peer, -EINVAL },
			{ "first join", true, -1, &mct_site, 0 },
			{ "again", true, -1, &mct_site, -EADDRINUSE },
			{ "again on any interface", true, 0, &mct_site, -EADDRINUSE },
			{ "no such interface", true, -2, &mct_group, -ENODEV },
			{ "leave unicast", false, -1, &ndt_peer, -EINVAL },
			{ "leave never joined", false, -1, &mct_group, -EADDRNOTAVAIL },
			{ "leave on any interface", false, 0, &mct_site, 0 },
			{ "leave again", false, -1, &mct_site, -EADDRNOTAVAIL },
		};

		s = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		KTEST_ASSERT(t, s);
		for (const auto &r : rows) {
			int idx = r.ifindex == -1 ? ifindex : r.ifindex == -2 ? 0x7ffffff0 : r.ifindex;
			int err = mct_join(s, idx, r.a, r.join);

			KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.name, err, r.err);
		}
		// The failed join left no membership behind.
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_group), 0);
	}
	if (s)
		sock_release(s);
	ndt_stop(&fx);
}

// Node-local groups are never put into the link-layer filter; all-nodes is filtered but never
// reported; a site group is both.
static void scopes(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		static const struct in6_addr allnodes = ndisc_allnodes_addr;
		static const struct {
			const struct in6_addr *a;
			bool loaded, noreport;
		} rows[] = {
			{ &mct_node, false, true },
			{ &allnodes, true, true },
			{ &mct_site, true, false },
		};

		for (const auto &r : rows) {
			unsigned int flags = 0;

			rtnl_lock();
			KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(fx.dev, r.a), 0);
			rtnl_unlock();
			KTEST_EXPECT(t, mct_users(fx.idev, r.a, &flags) >= 1);
			KTEST_EXPECT_MSG(t, !!(flags & MAF_LOADED) == r.loaded, "%pI6c: flags %#x", r.a, flags);
			KTEST_EXPECT_MSG(t, !!(flags & MAF_NOREPORT) == r.noreport, "%pI6c: flags %#x", r.a,
					 flags);
			KTEST_EXPECT_EQ(t, mct_filtered(fx.dev, r.a), r.loaded);
			rtnl_lock();
			KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(fx.dev, r.a), 0);
			rtnl_unlock();
		}
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(fx.dev, &mct_site), -ENOENT);
		rtnl_unlock();
	}
	ndt_stop(&fx);
}

// Interface down withdraws the groups from the link-layer filter and keeps the records; up
// puts them back.
static void down_and_up(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(fx.dev, &mct_site), 0);
		rtnl_unlock();
		KTEST_EXPECT(t, mct_filtered(fx.dev, &mct_site));
		ipv6_mc_down(fx.idev);
		KTEST_EXPECT(t, !mct_filtered(fx.dev, &mct_site));
		KTEST_EXPECT_EQ(t, mct_users(fx.idev, &mct_site), 1);
		ipv6_mc_up(fx.idev);
		KTEST_EXPECT(t, mct_filtered(fx.dev, &mct_site));
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(fx.dev, &mct_site), 0);
		rtnl_unlock();
	}
	ndt_stop(&fx);
}

// The merged filter of an interface group: a listed source passes with an include user or
// when fewer exclude users exclude it than there are; an unlisted one with any exclude user.
static void chk_mcast_sources(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		static const struct {
			const char *name;
			unsigned long sfcount_ex;
			unsigned long s1_in, s1_ex; // the listed source's users
			bool s1, s2;
		} rows[] = {
			{ "include S1", 0, 1, 0, true, false },
			{ "exclude S1, one user", 1, 0, 1, false, true },
			{ "exclude S1 by one of two", 2, 0, 1, true, true },
			{ "no exclude users, S1 listed without users", 0, 0, 0, false, false },
		};
		struct ip6_sf_list *psf = (struct ip6_sf_list *)kzalloc(sizeof(*psf), GFP_KERNEL);
		struct ifmcaddr6 *mc = nullptr;

		KTEST_ASSERT(t, psf);
		psf->sf_addr = mct_s1;
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(fx.dev, &mct_site), 0);
		rtnl_unlock();
		read_lock_bh(&fx.idev->lock);
		for (mc = fx.idev->mc_list; mc && !ipv6_addr_equal(&mc->mca_addr, &mct_site); mc = mc->next)
			;
		read_unlock_bh(&fx.idev->lock);
		KTEST_ASSERT(t, mc);
		spin_lock_bh(&mc->mca_lock);
		mc->mca_sources = psf;
		spin_unlock_bh(&mc->mca_lock);
		for (const auto &r : rows) {
			spin_lock_bh(&mc->mca_lock);
			mc->mca_sfcount[MCAST_EXCLUDE] = r.sfcount_ex;
			psf->sf_count[MCAST_INCLUDE] = r.s1_in;
			psf->sf_count[MCAST_EXCLUDE] = r.s1_ex;
			spin_unlock_bh(&mc->mca_lock);
			KTEST_EXPECT_MSG(t, ipv6_chk_mcast_addr(fx.dev, &mct_site, &mct_s1) == r.s1, "%s: S1",
					 r.name);
			KTEST_EXPECT_MSG(t, ipv6_chk_mcast_addr(fx.dev, &mct_site, &mct_s2) == r.s2, "%s: S2",
					 r.name);
			// No source named: the group alone decides.
			KTEST_EXPECT_MSG(t, ipv6_chk_mcast_addr(fx.dev, &mct_site, &ndt_any), "%s: any",
					 r.name);
		}
		// Leaving the last user frees the list with the record.
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(fx.dev, &mct_site), 0);
		rtnl_unlock();
		KTEST_EXPECT(t, !ipv6_chk_mcast_addr(fx.dev, &mct_site, nullptr));
	}
	ndt_stop(&fx);
}

// A socket's own filter for delivery: include admits only listed sources, exclude rejects
// them, no list admits all in exclude mode; a group the socket did not join is not filtered.
static void socket_filter_check(struct ktest *t)
{
	struct ndt_fx fx;
	struct socket *s = nullptr;

	if (ndt_start(t, &fx)) {
		static const struct {
			const char *name;
			unsigned int mode;
			bool list;
			bool s1, s2;
		} rows[] = {
			{ "include S1", MCAST_INCLUDE, true, true, false },
			{ "exclude S1", MCAST_EXCLUDE, true, false, true },
			{ "exclude, no list", MCAST_EXCLUDE, false, true, true },
			{ "include, no list", MCAST_INCLUDE, false, false, false },
		};
		struct ip6_sf_socklist *psl = (struct ip6_sf_socklist *)kzalloc(IP6_SFLSIZE(1), GFP_KERNEL);

		KTEST_ASSERT(t, psl);
		psl->sl_max = 1;
		psl->sl_count = 1;
		psl->sl_addr[0] = mct_s1;
		s = netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT(t, inet6_mc_check(s->sk, &mct_site, &mct_s1));
		KTEST_EXPECT_EQ(t, mct_join(s, fx.dev->ifindex, &mct_site), 0);
		struct ipv6_mc_socklist *ml = inet6_sk(s->sk)->ipv6_mc_list;
		KTEST_ASSERT(t, ml);
		for (const auto &r : rows) {
			write_lock_bh(&ml->sflock);
			ml->sfmode = r.mode;
			ml->sflist = r.list ? psl : nullptr;
			write_unlock_bh(&ml->sflock);
			KTEST_EXPECT_MSG(t, inet6_mc_check(s->sk, &mct_site, &mct_s1) == r.s1, "%s: S1", r.name);
			KTEST_EXPECT_MSG(t, inet6_mc_check(s->sk, &mct_site, &mct_s2) == r.s2, "%s: S2", r.name);
		}
		// Back to an any-source membership before leaving; the list is the test's.
		write_lock_bh(&ml->sflock);
		ml->sfmode = MCAST_EXCLUDE;
		ml->sflist = nullptr;
		write_unlock_bh(&ml->sflock);
		kfree(psl);
	}
	if (s)
		sock_release(s);
	ndt_stop(&fx);
}

// One line per group: index, name, group in 32 digits, users, flags in eight hex digits, timer.
static void proc_igmp6_line(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		KTEST_BIG(char, buf, 8192);
		char want[128];
		unsigned int flags = 0;

		rtnl_lock();
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(fx.dev, &mct_site), 0);
		KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(fx.dev, &mct_site), 0);
		rtnl_unlock();
		mct_users(fx.idev, &mct_site, &flags);
		snprintf(want, sizeof(want), "%-4d %-15s ff050000000000000000000000000002     2 %08X 0\n",
			 fx.dev->ifindex, fx.dev->name, flags);
		KTEST_ASSERT(t, proc_fixture_mount(MCT_MNT) == 0);
		long n = ktest_read_file(MCT_MNT "/net/igmp6", buf, sizeof(buf) - 1);
		if (n <= 0)
			proc_fixture_unmount(MCT_MNT);
		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
		KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "no line \"%s\" in:\n%s", want, buf);
		rtnl_lock();
		ipv6_dev_mc_dec(fx.dev, &mct_site);
		ipv6_dev_mc_dec(fx.dev, &mct_site);
		rtnl_unlock();
		n = ktest_read_file(MCT_MNT "/net/mcfilter6", buf, sizeof(buf) - 1);
		proc_fixture_unmount(MCT_MNT);
		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
		KTEST_EXPECT(t, !strncmp(buf, "Idx Device                Multicast Address                   Source Address    INC    EXC\n", 93));
	}
	ndt_stop(&fx);
}

KTEST_SUITE(net_mcast6, KTEST_CASE(join_leave_counting), KTEST_CASE(join_refusals),
	    KTEST_CASE(scopes), KTEST_CASE(down_and_up), KTEST_CASE(chk_mcast_sources),
	    KTEST_CASE(socket_filter_check), KTEST_CASE(proc_igmp6_line));
