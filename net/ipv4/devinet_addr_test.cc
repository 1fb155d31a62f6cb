// IPv4 interface addresses: the primary/secondary order of a device's list, the insertion
// refusals, deletion with and without promotion (list, notifications and chain events in
// order), the loopback address, the address questions (source selection, confirmation, owner of
// a local address, on-link and prefix lookups), label renaming, and lifetimes that deprecate and
// expire addresses.
#include "devinet_fixture.h"
#include <norvo/delay.h>

// ---- list order and insertion --------------------------------------------------------------

// Each step adds one address; the result and, at the end, the whole list in order.
static void primary_secondary_order(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifo%d");
	struct inaddr_rec rec;

	KTEST_ASSERT(t, dev != nullptr);
	inaddr_rec_start(&rec, dev);
	static const struct {
		__be32 local;
		int plen, scope, err;
	} steps[] = {
		{ IP4(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE, 0 },
		{ IP4(10, 0, 0, 2), 24, RT_SCOPE_UNIVERSE, 0 }, // same subnet: secondary
		{ IP4(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE, -EEXIST },
		{ IP4(10, 0, 0, 3), 24, RT_SCOPE_LINK, -EINVAL }, // same subnet, other scope
		{ IP4(192, 168, 1, 1), 24, RT_SCOPE_LINK, 0 }, // narrower: ahead of 10.0.0.1
		{ IP4(0, 0, 0, 0), 8, RT_SCOPE_UNIVERSE, 0 }, // dropped without effect
		{ IP4(172, 16, 0, 1), 16, RT_SCOPE_HOST, 0 }, // narrowest: first
		{ IP4(10, 9, 0, 1), 16, RT_SCOPE_UNIVERSE, 0 }, // behind the other universe primary
		{ IP4(10, 0, 0, 200), 25, RT_SCOPE_UNIVERSE, 0 }, // other mask: a primary of its own
	};
	for (const auto &s : steps)
		KTEST_EXPECT_EQ(t, ifa_add(dev, s.local, s.plen, s.scope), s.err);

	static const struct ifa_want want[] = {
		{ IP4(172, 16, 0, 1), false },	{ IP4(192, 168, 1, 1), false },
		{ IP4(10, 0, 0, 1), false },	{ IP4(10, 9, 0, 1), false },
		{ IP4(10, 0, 0, 200), false },	{ IP4(10, 0, 0, 2), true },
	};
	ifa_expect_list(t, dev, want, ARRAY_SIZE(want));
	// One up event per address that made it onto the list, in order.
	KTEST_EXPECT_EQ(t, rec.n, 6);
	for (int i = 0; i < rec.n; i++)
		KTEST_EXPECT_EQ(t, rec.ev[i], (unsigned long)NETDEV_UP);
	KTEST_EXPECT_EQ(t, rec.local[1], IP4(10, 0, 0, 2));
	KTEST_EXPECT_EQ(t, rec.local[3], IP4(172, 16, 0, 1));

	// Every address leads back to its device through the hash; absent ones do not.
	for (const auto &w : want)
		KTEST_EXPECT(t, __ip_dev_find(&init_net, w.local, false) == dev);
	KTEST_EXPECT(t, __ip_dev_find(&init_net, IP4(10, 0, 0, 3), false) == nullptr);
	struct net_device *held = __ip_dev_find(&init_net, IP4(10, 0, 0, 2), true);
	KTEST_EXPECT(t, held == dev);
	if (held)
		dev_put(held);
	inaddr_rec_stop(&rec);
	tdev_unregister(dev);
	KTEST_EXPECT(t, __ip_dev_find(&init_net, IP4(10, 0, 0, 1), false) == nullptr);
}

// ---- deletion and promotion ----------------------------------------------------------------

struct promo_case {
	const char *name;
	int promote;
	struct {
		__be32 local;
		int plen, scope;
	} add[4];
	__be32 del;
	struct ifa_want after[4];
	// Announcements in order: 'D' RTM_DELADDR, 'N' RTM_NEWADDR; and the chain, 'd' down, 'u' up.
	const char *msgs;
	__be32 msg_local[4];
	const char *chain;
};

static const struct promo_case promo_cases[] = {
	{ "no promotion: the subnet goes with its primary", 0,
	  { { IP4(10, 0, 0, 1), 24, 0 }, { IP4(10, 1, 0, 1), 16, 0 }, { IP4(10, 0, 0, 2), 24, 0 },
	    { IP4(10, 0, 0, 3), 24, 0 } },
	  IP4(10, 0, 0, 1),
	  { { IP4(10, 1, 0, 1), false } },
	  "DDD",
	  { IP4(10, 0, 0, 2), IP4(10, 0, 0, 3), IP4(10, 0, 0, 1) },
	  "ddd" },
	{ "promotion moves the first secondary among the primaries", 1,
	  { { IP4(10, 0, 0, 1), 24, 0 }, { IP4(10, 1, 0, 1), 16, 0 }, { IP4(10, 0, 0, 2), 24, 0 },
	    { IP4(10, 0, 0, 3), 24, 0 } },
	  IP4(10, 0, 0, 1),
	  { { IP4(10, 1, 0, 1), false }, { IP4(10, 0, 0, 2), false }, { IP4(10, 0, 0, 3), true } },
	  "DN",
	  { IP4(10, 0, 0, 1), IP4(10, 0, 0, 2) },
	  "du" },
	{ "a promoted address directly behind its primary takes its place", 1,
	  { { IP4(10, 0, 0, 1), 24, 0 }, { IP4(10, 0, 0, 2), 24, 0 } },
	  IP4(10, 0, 0, 1),
	  { { IP4(10, 0, 0, 2), false } },
	  "DN",
	  { IP4(10, 0, 0, 1), IP4(10, 0, 0, 2) },
	  "du" },
	// The deleted primary was first and no primary of its scope or narrower remains: the
	// promoted address goes to the head rather than behind the address being deleted.
	{ "promotion to the head of the list", 1,
	  { { IP4(10, 0, 0, 1), 24, RT_SCOPE_LINK }, { IP4(10, 1, 0, 1), 16, 0 },
	    { IP4(10, 0, 0, 2), 24, RT_SCOPE_LINK } },
	  IP4(10, 0, 0, 1),
	  { { IP4(10, 0, 0, 2), false }, { IP4(10, 1, 0, 1), false } },
	  "DN",
	  { IP4(10, 0, 0, 1), IP4(10, 0, 0, 2) },
	  "du" },
	{ "deleting a secondary touches nothing else", 1,
	  { { IP4(10, 0, 0, 1), 24, 0 }, { IP4(10, 0, 0, 2), 24, 0 }, { IP4(10, 0, 0, 3), 24, 0 } },
	  IP4(10, 0, 0, 2),
	  { { IP4(10, 0, 0, 1), false }, { IP4(10, 0, 0, 3), true } },
	  "D",
	  { IP4(10, 0, 0, 2) },
	  "d" },
};

static void delete_and_promote(struct ktest *t)
{
	for (const auto &c : promo_cases) {
		struct net_device *dev = tdev_register(t, "ifp%d");
		struct socket *mon = rt_open(t, IFADDR_GROUP);
		struct inaddr_rec rec;
		struct ifa_msg seen[8];

		KTEST_ASSERT(t, dev && mon);
		rtnl_lock();
		IN_DEV_CONF_SET(__in_dev_get_rtnl(dev), PROMOTE_SECONDARIES, c.promote);
		rtnl_unlock();
		for (const auto &a : c.add)
			if (a.local)
				KTEST_EXPECT_EQ(t, ifa_add(dev, a.local, a.plen, a.scope), 0);
		ifa_read_msgs(mon, seen, 8, dev);
		inaddr_rec_start(&rec, dev);

		KTEST_EXPECT_MSG(t, ifa_del(dev, c.del) == 0, "%s", c.name);
		int nwant = 0;
		while (nwant < 4 && c.after[nwant].local)
			nwant++;
		ifa_expect_list(t, dev, c.after, nwant);

		int n = ifa_read_msgs(mon, seen, 8, dev);
		KTEST_EXPECT_MSG(t, n == (int)strlen(c.msgs), "%s: %d messages", c.name, n);
		for (int i = 0; i < n && c.msgs[i]; i++) {
			KTEST_EXPECT_MSG(t, seen[i].type == (c.msgs[i] == 'D' ? RTM_DELADDR : RTM_NEWADDR),
					 "%s: message %d", c.name, i);
			KTEST_EXPECT_MSG(t, seen[i].local == c.msg_local[i], "%s: message %d", c.name, i);
		}
		KTEST_EXPECT_MSG(t, rec.n == (int)strlen(c.chain), "%s: %d events", c.name, rec.n);
		for (int i = 0; i < rec.n && c.chain[i]; i++)
			KTEST_EXPECT_EQ(t, rec.ev[i],
					(unsigned long)(c.chain[i] == 'd' ? NETDEV_DOWN : NETDEV_UP));
		// The hash follows the list.
		KTEST_EXPECT(t, __ip_dev_find(&init_net, c.del, false) == nullptr);
		for (int i = 0; i < nwant; i++)
			KTEST_EXPECT(t, __ip_dev_find(&init_net, c.after[i].local, false) == dev);
		inaddr_rec_stop(&rec);
		sock_release(mon);
		tdev_unregister(dev);
	}
}

// ---- loopback ------------------------------------------------------------------------------

// The loopback device gets 127.0.0.1/8 when it comes up (brought up here if nothing did yet) and
// keeps it while down.
static void loopback_address(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	bool was_up;

	KTEST_ASSERT(t, lo != nullptr);
	rtnl_lock();
	was_up = lo->flags & IFF_UP;
	if (!was_up) {
		KTEST_EXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP), 0);
		KTEST_EXPECT_EQ(t, dev_change_flags(lo, lo->flags & ~IFF_UP), 0);
	}
	struct in_device *in_dev = __in_dev_get_rtnl(lo);
	struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr;

	KTEST_EXPECT(t, ifa != nullptr);
	if (ifa) {
		KTEST_EXPECT_EQ(t, ifa->ifa_local, IP4(127, 0, 0, 1));
		KTEST_EXPECT_EQ(t, ifa->ifa_address, IP4(127, 0, 0, 1));
		KTEST_EXPECT_EQ(t, ifa->ifa_mask, IP4(255, 0, 0, 0));
		KTEST_EXPECT_EQ(t, (int)ifa->ifa_prefixlen, 8);
		KTEST_EXPECT_EQ(t, (int)ifa->ifa_scope, (int)RT_SCOPE_HOST);
		KTEST_EXPECT_EQ(t, strcmp(ifa->ifa_label, lo->name), 0);
		KTEST_EXPECT(t, ifa->ifa_flags & IFA_F_PERMANENT);
		KTEST_EXPECT(t, !(ifa->ifa_flags & IFA_F_SECONDARY));
		// Configured by the kernel itself: the device stops following "default".
		KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_RP_FILTER - 1, in_dev->cnf.state));
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(in_dev, NOXFRM), 1);
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(in_dev, NOPOLICY), 1);
	}
	rtnl_unlock();
	KTEST_EXPECT(t, __ip_dev_find(&init_net, IP4(127, 0, 0, 1), false) == lo);
	KTEST_EXPECT_EQ(t, inet_select_addr(lo, IP4(127, 0, 0, 1), RT_SCOPE_HOST),
			IP4(127, 0, 0, 1));
	// Host scope: never chosen for a wider one.
	KTEST_EXPECT(t, inet_select_addr(lo, 0, RT_SCOPE_LINK) != IP4(127, 0, 0, 1));
	if (!was_up) {
		// Up again: still the one address.
		rtnl_lock();
		KTEST_EXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP), 0);
		KTEST_EXPECT(t, __in_dev_get_rtnl(lo)->ifa_list &&
					!__in_dev_get_rtnl(lo)->ifa_list->ifa_next);
		KTEST_EXPECT_EQ(t, dev_change_flags(lo, lo->flags & ~IFF_UP), 0);
		rtnl_unlock();
	}
}

// ---- address questions ---------------------------------------------------------------------

static void select_confirm_onlink(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifq%d");

	KTEST_ASSERT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(192, 168, 5, 1), 24, RT_SCOPE_LINK), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 0, 0, 2), 24, RT_SCOPE_UNIVERSE), 0);

	static const struct {
		__be32 dst;
		int scope;
		__be32 want;
	} sel[] = {
		{ IP4(10, 0, 0, 9), RT_SCOPE_LINK, IP4(10, 0, 0, 1) }, // covering prefix wins
		{ IP4(192, 168, 5, 9), RT_SCOPE_LINK, IP4(192, 168, 5, 1) },
		{ IP4(8, 8, 8, 8), RT_SCOPE_LINK, IP4(192, 168, 5, 1) }, // first eligible
		{ IP4(192, 168, 5, 9), RT_SCOPE_UNIVERSE, IP4(10, 0, 0, 1) }, // link scope too narrow
		{ 0, RT_SCOPE_UNIVERSE, IP4(10, 0, 0, 1) },
		{ 0, RT_SCOPE_HOST, IP4(192, 168, 5, 1) },
	};
	for (const auto &s : sel)
		KTEST_EXPECT_EQ(t, inet_select_addr(dev, s.dst, s.scope), s.want);

	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	static const struct {
		__be32 dst, local;
		int scope;
		__be32 want;
	} conf[] = {
		{ 0, IP4(10, 0, 0, 1), RT_SCOPE_UNIVERSE, IP4(10, 0, 0, 1) },
		{ 0, IP4(10, 0, 0, 2), RT_SCOPE_UNIVERSE, IP4(10, 0, 0, 2) }, // secondaries count
		{ 0, IP4(10, 0, 0, 77), RT_SCOPE_UNIVERSE, 0 }, // not configured
		{ 0, IP4(192, 168, 5, 1), RT_SCOPE_UNIVERSE, 0 }, // scope too narrow
		{ IP4(10, 0, 0, 9), 0, RT_SCOPE_LINK, IP4(10, 0, 0, 1) }, // subnet of dst
		{ IP4(10, 0, 0, 9), IP4(10, 0, 0, 1), RT_SCOPE_UNIVERSE, IP4(10, 0, 0, 1) },
		{ IP4(172, 16, 0, 9), 0, RT_SCOPE_LINK, 0 }, // dst on no subnet here
	};
	for (const auto &c : conf) {
		KTEST_EXPECT_EQ(t, inet_confirm_addr(&init_net, in_dev, c.dst, c.local, c.scope),
				c.want);
		// Without a device the namespace's devices are searched; this one has the answer.
		if (c.want)
			KTEST_EXPECT_EQ(t, inet_confirm_addr(&init_net, nullptr, c.dst, c.local, c.scope),
					c.want);
	}

	KTEST_EXPECT_EQ(t, inet_addr_onlink(in_dev, IP4(10, 0, 0, 5), IP4(10, 0, 0, 6)), 1);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(in_dev, IP4(10, 0, 0, 5), IP4(10, 0, 1, 6)), 0);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(in_dev, IP4(192, 168, 5, 3), 0), 1);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(in_dev, IP4(192, 168, 6, 3), 0), 0);
	struct in_ifaddr *p = inet_ifa_byprefix(in_dev, IP4(10, 0, 0, 0), IP4(255, 255, 255, 0));
	KTEST_EXPECT(t, p && p->ifa_local == IP4(10, 0, 0, 1));
	KTEST_EXPECT(t, !inet_ifa_byprefix(in_dev, IP4(10, 0, 0, 0), IP4(255, 255, 0, 0)));
	rtnl_unlock();
	rcu_read_lock();
	KTEST_EXPECT(t, inetdev_by_index(&init_net, dev->ifindex) == in_dev);
	rcu_read_unlock();
	tdev_unregister(dev);
}

// ---- renaming ------------------------------------------------------------------------------

static void rename_relabels(struct ktest *t)
{
	static const struct {
		const char *newname;
		const char *want[3];
	} cases[] = {
		{ "lanx0", { "lanx0", "lanx0:1", "lanx0:3" } },
		// No room behind the name: the suffix overwrites its end, leaving 15 characters.
		{ "abcdefghijklmn", { "abcdefghijklmn", "abcdefghijklm:1", "abcdefghijklm:3" } },
	};
	for (const auto &c : cases) {
		struct net_device *dev = tdev_register(t, "ifr%d");
		struct socket *mon = rt_open(t, IFADDR_GROUP);
		struct ifa_msg seen[8];
		char alias[IFNAMSIZ];

		KTEST_ASSERT(t, dev && mon);
		snprintf(alias, sizeof(alias), "%s:1", dev->name);
		KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 0, 0, 1), 24, 0), 0);
		KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 0, 1, 1), 24, 0, alias), 0);
		KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 0, 2, 1), 24, 0), 0);
		ifa_read_msgs(mon, seen, 8, dev);
		rtnl_lock();
		KTEST_EXPECT_EQ(t, dev_change_name(dev, c.newname), 0);
		int i = 0;
		struct in_ifaddr *ifa;
		in_dev_for_each_ifa(ifa, __in_dev_get_rtnl(dev)) {
			if (i < 3)
				KTEST_EXPECT_MSG(t, !strcmp(ifa->ifa_label, c.want[i]), "label %d: %s", i,
						 ifa->ifa_label);
			i++;
		}
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, i, 3);
		// Each address is announced again under its new label.
		KTEST_EXPECT_EQ(t, ifa_read_msgs(mon, seen, 8, dev), 3);
		for (int k = 0; k < 3; k++) {
			KTEST_EXPECT_EQ(t, seen[k].type, (int)RTM_NEWADDR);
			KTEST_EXPECT_MSG(t, !strcmp(seen[k].label, c.want[k]), "message %d: %s", k,
					 seen[k].label);
		}
		sock_release(mon);
		tdev_unregister(dev);
	}
}

// ---- lifetimes -----------------------------------------------------------------------------

static void lifetime_rules(struct ktest *t)
{
	static const struct {
		u32 valid, preferred;
		u32 want_valid, want_preferred, want_flags;
	} cases[] = {
		{ INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME,
		  IFA_F_PERMANENT },
		{ 100, 50, 100, 50, 0 },
		{ 100, 0, 100, 0, IFA_F_DEPRECATED },
		{ 0xFFFFFFFE, 0xFFFFFFF0, 8589934, 8589934, 0 },
		// A "forever" preferred lifetime is kept as such, not as whatever was there before.
		{ 100, INFINITY_LIFE_TIME, 100, INFINITY_LIFE_TIME, 0 },
	};
	for (const auto &c : cases) {
		struct in_ifaddr ifa = {};

		ifa.ifa_flags = IFA_F_PERMANENT | IFA_F_DEPRECATED | IFA_F_SECONDARY;
		ifa.ifa_valid_lft = 7;
		ifa.ifa_preferred_lft = 7;
		u64 before = get_jiffies_64();
		set_ifa_lifetime(&ifa, c.valid, c.preferred);
		KTEST_EXPECT_EQ(t, ifa.ifa_valid_lft, c.want_valid);
		KTEST_EXPECT_EQ(t, ifa.ifa_preferred_lft, c.want_preferred);
		KTEST_EXPECT_EQ(t, ifa.ifa_flags, c.want_flags | IFA_F_SECONDARY);
		KTEST_EXPECT(t, ifa.ifa_tstamp >= before && ifa.ifa_cstamp == ifa.ifa_tstamp);
	}
	// The creation stamp stays; the update stamp moves.
	struct in_ifaddr ifa = {};
	ifa.ifa_cstamp = 5;
	set_ifa_lifetime(&ifa, 10, 10);
	KTEST_EXPECT_EQ(t, ifa.ifa_cstamp, 5ULL);
	KTEST_EXPECT(t, ifa.ifa_tstamp > 5);
}

// A 2 s address turns deprecated after its 1 s preferred lifetime and goes after 2 s, each
// change announced; a 4 s address that is preferred for ever is never deprecated and goes on
// time; longer and permanent ones stay.
static void lifetimes_expire(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifl%d");
	struct socket *mon = rt_open(t, IFADDR_GROUP);
	struct ifa_msg seen[8];
	const __be32 a = IP4(10, 3, 0, 1), b = IP4(10, 4, 0, 1), c = IP4(10, 5, 0, 1),
		     d = IP4(10, 6, 0, 1);

	KTEST_ASSERT(t, dev && mon);
	KTEST_EXPECT_EQ(t, ifa_add(dev, a, 24, 0, nullptr, 2, 1), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, b, 24, 0, nullptr, 4, INFINITY_LIFE_TIME), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, c, 24, 0), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, d, 24, 0, nullptr, 100, INFINITY_LIFE_TIME), 0);
	ifa_read_msgs(mon, seen, 8, dev);

	static const struct {
		unsigned int sleep_ms;
		bool a, a_deprecated, b;
		int msgs;
		int type;
		__be32 local;
	} phases[] = {
		{ 1600, true, true, true, 1, RTM_NEWADDR, IP4(10, 3, 0, 1) },
		{ 1500, false, false, true, 1, RTM_DELADDR, IP4(10, 3, 0, 1) },
		{ 1500, false, false, false, 1, RTM_DELADDR, IP4(10, 4, 0, 1) },
	};
	for (const auto &p : phases) {
		msleep(p.sleep_ms);
		rtnl_lock();
		struct in_ifaddr *ia = ifa_find(dev, a), *ib = ifa_find(dev, b);
		KTEST_EXPECT_EQ(t, ia != nullptr, p.a);
		if (ia)
			KTEST_EXPECT_EQ(t, !!(ia->ifa_flags & IFA_F_DEPRECATED), p.a_deprecated);
		KTEST_EXPECT_EQ(t, ib != nullptr, p.b);
		if (ib)
			KTEST_EXPECT(t, !(ib->ifa_flags & IFA_F_DEPRECATED));
		KTEST_EXPECT(t, ifa_find(dev, c) && ifa_find(dev, d));
		rtnl_unlock();
		int n = ifa_read_msgs(mon, seen, 8, dev);
		KTEST_EXPECT_EQ(t, n, p.msgs);
		if (n >= 1) {
			KTEST_EXPECT_EQ(t, seen[0].type, p.type);
			KTEST_EXPECT_EQ(t, seen[0].local, p.local);
		}
	}
	sock_release(mon);
	tdev_unregister(dev);
}

KTEST_SUITE(devinet_addr, KTEST_CASE(primary_secondary_order), KTEST_CASE(delete_and_promote),
	    KTEST_CASE(loopback_address), KTEST_CASE(select_confirm_onlink),
	    KTEST_CASE(rename_relabels), KTEST_CASE(lifetime_rules), KTEST_CASE(lifetimes_expire));
