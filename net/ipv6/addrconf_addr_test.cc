// IPv6 interface addresses: what adding refuses, the scope order of a device's list, the local-
// address queries, duplicate address detection from tentative to usable (and its failures),
// and the lifetime check, including lifetimes whose ticks do not fit 32 bits.
#include "addrconf_fixture.h"
#include <norvo/err.h>

static struct in6_addr A(u32 w0, u32 w3)
{
	return ac_addr(w0, 0, 0, w3);
}

// Unspecified, multicast and (off loopback) loopback addresses are refused; the same address
// twice on one device is refused, on another device accepted.
static void add_refusals(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "v6ra%d");
	struct net_device *b = tdev_register(t, "v6rb%d");

	KTEST_ASSERT(t, a && b);
	static const struct {
		u32 w0, w3;
		bool on_b;
		int result;
	} cases[] = {
		{ 0, 0, false, -EADDRNOTAVAIL },	  // ::
		{ 0xff020000, 1, false, -EADDRNOTAVAIL }, // ff02::1
		{ 0, 1, false, -EADDRNOTAVAIL },	  // ::1 off loopback
		{ 0xfe800000, 1, false, 0 },
		{ 0xfe800000, 1, false, -EEXIST },
		{ 0xfe800000, 1, true, 0 },
		{ 0x20010db8, 1, false, 0 },
	};
	for (const auto &c : cases) {
		struct in6_addr x = A(c.w0, c.w3);

		KTEST_EXPECT_MSG(t, ac_add(c.on_b ? b : a, &x, 64, ADDRF_PERMANENT) == c.result,
				 "%pI6c on %s", &x, c.on_b ? "b" : "a");
	}
	KTEST_EXPECT_EQ(t, ac_count(a), 2);
	KTEST_EXPECT_EQ(t, ac_count(b), 1);
	tdev_unregister(a);
	tdev_unregister(b);
}

// Widest scope first; equal scopes newest first.
static void list_runs_widest_scope_first(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "v6ord%d");

	KTEST_ASSERT(t, dev);
	const struct in6_addr added[] = { A(0xfe800000, 1), A(0x20010db8, 2), A(0xfec00000, 3),
					  A(0x20010db8, 4) };
	const struct in6_addr want[] = { A(0x20010db8, 4), A(0x20010db8, 2), A(0xfec00000, 3),
					 A(0xfe800000, 1) };
	for (const auto &x : added)
		KTEST_EXPECT_EQ(t, ac_add(dev, &x, 64, ADDRF_PERMANENT), 0);
	struct inet6_ifaddr *ifp;
	int i = 0;
	rtnl_lock();
	list_for_each_entry(ifp, &__in6_dev_get(dev)->addr_list, if_list) {
		if (i < (int)ARRAY_SIZE(want))
			KTEST_EXPECT_MSG(t, ipv6_addr_equal(&ifp->addr, &want[i]), "entry %d: %pI6c",
					 i, &ifp->addr);
		i++;
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, i, 4);
	tdev_unregister(dev);
}

// ipv6_chk_addr: a tentative address is not local yet, an optimistic one is; link-scope
// addresses match only on their own device, others on any device unless strict.
static void local_address_queries(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "v6qa%d");
	struct net_device *b = tdev_register(t, "v6qb%d");

	KTEST_ASSERT(t, a && b);
	// Both devices are down: every address waits tentative for its link.
	struct in6_addr tent = A(0x20010db8, 0x10), opt = A(0x20010db8, 0x11);
	struct in6_addr ll = A(0xfe800000, 0x12), glob = A(0x20010db8, 0x13);
	KTEST_EXPECT_EQ(t, ac_add(a, &tent, 64, ADDRF_PERMANENT), 0);
	KTEST_EXPECT_EQ(t, ac_add(a, &opt, 64, ADDRF_PERMANENT | ADDRF_OPTIMISTIC), 0);
	KTEST_EXPECT_EQ(t, ac_add(a, &ll, 64, ADDRF_PERMANENT | ADDRF_NODAD), 0);
	KTEST_EXPECT_EQ(t, ac_add(a, &glob, 64, ADDRF_PERMANENT | ADDRF_NODAD), 0);
	flush_workqueue(addrconf_wq);

	static const struct {
		const struct in6_addr *addr;
		int dev; // 0 none, 1 a, 2 b
		int strict, result;
	} cases[] = {
		{ &tent, 1, 0, 0 }, { &opt, 1, 0, 1 }, { &ll, 1, 1, 1 },   { &ll, 2, 0, 0 },
		{ &ll, 0, 0, 1 },   { &glob, 2, 0, 1 }, { &glob, 2, 1, 0 }, { &glob, 0, 1, 1 },
	};
	for (const auto &c : cases) {
		struct net_device *dev = c.dev == 1 ? a : c.dev == 2 ? b : nullptr;

		KTEST_EXPECT_MSG(t, ipv6_chk_addr(&init_net, c.addr, dev, c.strict) == c.result,
				 "%pI6c dev %d strict %d", c.addr, c.dev, c.strict);
	}
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &tent, a, 1);
	KTEST_EXPECT(t, ifp && ipv6_addr_equal(&ifp->addr, &tent));
	if (ifp)
		in6_ifa_put(ifp);
	KTEST_EXPECT(t, ipv6_get_ifaddr(&init_net, &ll, b, 1) == nullptr);
	KTEST_EXPECT(t, ipv6_chk_prefix(&glob, a) && !ipv6_chk_prefix(&glob, b));
	struct in6_addr found;
	KTEST_EXPECT_EQ(t, ipv6_get_lladdr(a, &found, ADDRF_TENTATIVE), 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&found, &ll));
	KTEST_EXPECT_EQ(t, ipv6_get_lladdr(b, &found, ADDRF_TENTATIVE), -EADDRNOTAVAIL);
	tdev_unregister(a);
	tdev_unregister(b);
}

// The link-local address of a device brought up starts tentative and becomes usable after one
// probe and its retransmission time; on a no-ARP device, with NODAD, or with no probes to send
// it is usable at once; an address added while the link was down waits and then runs DAD.
static void dad_tentative_to_usable(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6dad%d");
	struct in6_addr ll = ac_tdev_lladdr(), early = A(0x20010db8, 0x30);

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	KTEST_EXPECT_EQ(t, ac_add(dev, &early, 64, ADDRF_PERMANENT), 0);
	msleep(50);
	KTEST_EXPECT(t, ac_flags(dev, &early) & ADDRF_TENTATIVE);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	long f = ac_flags(dev, &ll);
	KTEST_EXPECT_MSG(t, f >= 0 && (f & ADDRF_TENTATIVE) && (f & ADDRF_PERMANENT), "flags %lx", f);
	KTEST_EXPECT(t, !ipv6_chk_addr(&init_net, &ll, dev, 1));
	// At most the start delay (1 s) plus one retransmission time (1 s).
	f = ac_wait_flag_clear(dev, &ll, ADDRF_TENTATIVE, 2500);
	KTEST_EXPECT_MSG(t, f >= 0 && !(f & ADDRF_TENTATIVE), "flags %lx", f);
	KTEST_EXPECT(t, ipv6_chk_addr(&init_net, &ll, dev, 1));
	f = ac_wait_flag_clear(dev, &early, ADDRF_TENTATIVE, 2500);
	KTEST_EXPECT_MSG(t, f >= 0 && !(f & ADDRF_TENTATIVE), "early flags %lx", f);
	struct inet6_ifaddr *ifp = ac_find(dev, &ll);
	KTEST_EXPECT(t, ifp && ifp->state == INET6_IFADDR_STATE_POSTDAD);
	if (ifp)
		in6_ifa_put(ifp);

	// Without a start delay and with no probe to send, usable at the first processing run;
	// with NODAD at once whatever the delay: both within a few scheduling rounds.
	ac_write_int(ac_conf(p, dev->name, "dad_transmits"), 0);
	ac_write_int(ac_conf(p, dev->name, "router_solicitation_delay"), 0);
	struct in6_addr none = A(0x20010db8, 0x31), nodad = A(0x20010db8, 0x32);
	ac_add(dev, &none, 64, ADDRF_PERMANENT);
	f = ac_wait_flag_clear(dev, &none, ADDRF_TENTATIVE, 100);
	KTEST_EXPECT_MSG(t, f >= 0 && !(f & ADDRF_TENTATIVE), "no probes: flags %lx", f);
	ac_write_int(ac_conf(p, dev->name, "dad_transmits"), 1);
	ac_write_int(ac_conf(p, dev->name, "router_solicitation_delay"), 1);
	ac_add(dev, &nodad, 64, ADDRF_PERMANENT | ADDRF_NODAD);
	f = ac_wait_flag_clear(dev, &nodad, ADDRF_TENTATIVE, 100);
	KTEST_EXPECT_MSG(t, f >= 0 && !(f & ADDRF_TENTATIVE), "NODAD: flags %lx", f);

	struct net_device *noarp = tdev_alloc("v6noarp%d");
	KTEST_ASSERT(t, noarp);
	noarp->flags |= IFF_NOARP;
	KTEST_ASSERT(t, register_netdev(noarp) == 0);
	KTEST_EXPECT_EQ(t, ac_set_up(noarp, true), 0);
	f = ac_wait_flag_clear(noarp, &ll, ADDRF_TENTATIVE, 100);
	KTEST_EXPECT_MSG(t, f >= 0 && !(f & ADDRF_TENTATIVE), "no-ARP flags %lx", f);

	// Down takes every address away.
	KTEST_EXPECT_EQ(t, ac_set_up(dev, false), 0);
	KTEST_EXPECT_EQ(t, ac_count(dev), 0);
	tdev_unregister(noarp);
	tdev_unregister(dev);
}

// The address of `dev` at `addr` once DAD probes for it (state DAD), referenced.
static struct inet6_ifaddr *probing(struct net_device *dev, const struct in6_addr *addr)
{
	for (int i = 0; i < 50; i++) {
		struct inet6_ifaddr *ifp = ac_find(dev, addr);

		if (ifp && ifp->state == INET6_IFADDR_STATE_DAD)
			return ifp;
		if (ifp)
			in6_ifa_put(ifp);
		msleep(10);
	}
	return nullptr;
}

// A conflict keeps a permanent address tentative and marks it failed, deletes any other, and with
// accept_dad 2 on the EUI-64 link-local address switches IPv6 off on the device.
static void dad_conflicts(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6dup%d");

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	// Long enough a probe interval that the conflict lands while probing.
	ac_write_int(ac_conf(p, dev->name, "router_solicitation_delay"), 20);
	ac_write_int(ac_conf(p, dev->name, "accept_dad"), 2);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);

	struct in6_addr perm = A(0x20010db8, 0x40), learned = A(0x20010db8, 0x41);
	struct in6_addr ll = ac_tdev_lladdr();
	ac_add(dev, &perm, 64, ADDRF_PERMANENT);
	ac_add(dev, &learned, 64, 0, 3600, 3600);
	const struct in6_addr *victims[] = { &perm, &learned, &ll };
	for (const struct in6_addr *x : victims) {
		struct inet6_ifaddr *ifp = probing(dev, x);

		KTEST_EXPECT_MSG(t, ifp != nullptr, "%pI6c never probed", x);
		if (ifp)
			addrconf_dad_failure(ifp); // takes the reference
	}
	flush_workqueue(addrconf_wq);
	long f = ac_flags(dev, &perm);
	KTEST_EXPECT_MSG(t, f >= 0 && (f & ADDRF_TENTATIVE) && (f & ADDRF_DADFAILED), "flags %lx", f);
	KTEST_EXPECT(t, !ipv6_chk_addr(&init_net, &perm, dev, 1));
	KTEST_EXPECT_EQ(t, ac_flags(dev, &learned), -1L);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, dev->name, "disable_ipv6")), 1L);
	// The addresses present stay; new ones are refused.
	KTEST_EXPECT_GE(t, ac_flags(dev, &perm), 0L);
	struct in6_addr later = A(0x20010db8, 0x42);
	KTEST_EXPECT_EQ(t, ac_add(dev, &later, 64, ADDRF_PERMANENT), -EACCES);
	tdev_unregister(dev);
}

static void set_age(struct net_device *dev, const struct in6_addr *addr, unsigned long ticks)
{
	struct inet6_ifaddr *ifp = ac_find(dev, addr);

	if (!ifp)
		return;
	spin_lock_bh(&ifp->lock);
	ifp->tstamp = jiffies - ticks;
	spin_unlock_bh(&ifp->lock);
	in6_ifa_put(ifp);
}

static void verify_now(void)
{
	rtnl_lock();
	addrconf_verify_rtnl();
	rtnl_unlock();
}

// Preferred lifetime over: deprecated, never deleted while valid; valid lifetime over: deleted.
// Lifetimes of 2^32-2 seconds are kept (capped to what ticks can count) instead of wrapping, and
// an address aged close to 2^31 ticks still expires exactly at its end.
static void lifetime_check(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "v6lft%d");

	KTEST_ASSERT(t, dev);
	struct in6_addr dep = A(0x20010db8, 0x50), gone = A(0x20010db8, 0x51);
	struct in6_addr huge = A(0x20010db8, 0x52), edge = A(0x20010db8, 0x53);
	const u32 max_lft = 0x7FFFFFFF / HZ;

	KTEST_EXPECT_EQ(t, ac_add(dev, &dep, 64, ADDRF_PERMANENT | ADDRF_NODAD, INFINITY_LIFE_TIME, 0), 0);
	KTEST_EXPECT_EQ(t, ac_add(dev, &gone, 64, ADDRF_NODAD, 5, 5), 0);
	KTEST_EXPECT_EQ(t, ac_add(dev, &huge, 64, ADDRF_NODAD, 0xFFFFFFF0, 0xFFFFFFF0), 0);
	KTEST_EXPECT_EQ(t, ac_add(dev, &edge, 64, ADDRF_NODAD, max_lft, max_lft - 20), 0);

	verify_now();
	KTEST_EXPECT(t, ac_flags(dev, &dep) & ADDRF_DEPRECATED);
	KTEST_EXPECT(t, !(ac_flags(dev, &huge) & ADDRF_DEPRECATED));
	struct inet6_ifaddr *ifp = ac_find(dev, &huge);
	KTEST_ASSERT(t, ifp);
	KTEST_EXPECT_EQ(t, ifp->valid_lft, max_lft);
	in6_ifa_put(ifp);
	// The nearest end is "gone" in five seconds, rounded to whole seconds.
	long next = addrconf_verify_pending_in();
	KTEST_EXPECT_MSG(t, next >= 4 * HZ && next <= 6 * HZ, "next check in %ld", next);

	set_age(dev, &gone, 6 * HZ);
	set_age(dev, &dep, 365UL * 24 * 3600 * HZ / 2);
	// Ten seconds before the end of the longest lifetime there is.
	set_age(dev, &edge, (unsigned long)(max_lft - 10) * HZ);
	verify_now();
	KTEST_EXPECT_EQ(t, ac_flags(dev, &gone), -1L);
	KTEST_EXPECT_GE(t, ac_flags(dev, &dep), 0L);
	KTEST_EXPECT(t, ac_flags(dev, &edge) & ADDRF_DEPRECATED);
	next = addrconf_verify_pending_in();
	KTEST_EXPECT_MSG(t, next >= 9 * HZ && next <= 11 * HZ, "next check in %ld", next);

	set_age(dev, &edge, (unsigned long)(max_lft + 1) * HZ);
	verify_now();
	KTEST_EXPECT_EQ(t, ac_flags(dev, &edge), -1L);
	KTEST_EXPECT_GE(t, ac_flags(dev, &huge), 0L);
	// Only far ends are left: the check comes back within its 120 s period, not early.
	next = addrconf_verify_pending_in();
	KTEST_EXPECT_MSG(t, next >= 100 * HZ && next <= 121 * HZ, "next check in %ld", next);
	tdev_unregister(dev);
}

KTEST_SUITE(addrconf_addr, KTEST_CASE(add_refusals), KTEST_CASE(list_runs_widest_scope_first),
	    KTEST_CASE(local_address_queries), KTEST_CASE(dad_tentative_to_usable),
	    KTEST_CASE(dad_conflicts), KTEST_CASE(lifetime_check));
