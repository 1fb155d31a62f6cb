// IPv6 per-device configuration: the keys of "all" and "default" with their defaults, units,
// modes and file order; a device's copy of "default"; forwarding and disable_ipv6 written under
// "all" reaching every device; the mtu bounds; the stable secret; the life of the device record
// with the device's MTU and name.
#include "addrconf_fixture.h"
#include <norvo/sysctl.h>
#include <norvo/err.h>

struct conf_key {
	const char *name;
	long value; // the default as the file shows it
	int mode;
};

// In file order; times in the units the files use.
static const struct conf_key keys[] = {
	{ "forwarding", 0, 0644 },
	{ "hop_limit", 64, 0644 },
	{ "mtu", 1280, 0644 },
	{ "accept_ra", 1, 0644 },
	{ "accept_redirects", 1, 0644 },
	{ "autoconf", 1, 0644 },
	{ "dad_transmits", 1, 0644 },
	{ "router_solicitations", 3, 0644 },
	{ "router_solicitation_interval", 4, 0644 },
	{ "router_solicitation_delay", 1, 0644 },
	{ "force_mld_version", 0, 0644 },
	{ "mldv1_unsolicited_report_interval", 10000, 0644 },
	{ "mldv2_unsolicited_report_interval", 1000, 0644 },
	{ "use_tempaddr", 0, 0644 },
	{ "temp_valid_lft", 604800, 0644 },
	{ "temp_prefered_lft", 86400, 0644 },
	{ "regen_max_retry", 3, 0644 },
	{ "max_desync_factor", 600, 0644 },
	{ "max_addresses", 16, 0644 },
	{ "accept_ra_defrtr", 1, 0644 },
	{ "accept_ra_pinfo", 1, 0644 },
	{ "accept_ra_rtr_pref", 1, 0644 },
	{ "router_probe_interval", 60, 0644 },
	{ "accept_ra_rt_info_max_plen", 0, 0644 },
	{ "proxy_ndp", 0, 0644 },
	{ "accept_source_route", 0, 0644 },
	{ "optimistic_dad", 0, 0644 },
	{ "use_optimistic", 0, 0644 },
	{ "mc_forwarding", 0, 0444 },
	{ "disable_ipv6", 0, 0644 },
	{ "accept_dad", 1, 0644 },
	{ "force_tllao", 0, 0644 },
	{ "ndisc_notify", 0, 0644 },
	{ "suppress_frag_ndisc", 1, 0644 },
	{ "accept_ra_from_local", 0, 0644 },
	{ "accept_ra_mtu", 1, 0644 },
	{ "stable_secret", -100000 - EIO, 0600 }, // no secret yet: reading fails
};
static_assert(ARRAY_SIZE(keys) == 37);

// Both shared blocks show every default with its mode; the registered tables run in file
// order, each entry bound to its own block and the namespace; the stored times are ticks.
static void shared_blocks_defaults(struct ktest *t)
{
	char p[128];
	const struct ipv6_devconf *blocks[2] = { init_net.ipv6.devconf_all,
						 init_net.ipv6.devconf_dflt };

	KTEST_ASSERT(t, ac_proc_mounted(t));
	static const char *const dirs[] = { "all", "default" };
	for (const char *dir : dirs) {
		for (const auto &k : keys) {
			if (!strcmp(dir, "all") && !strcmp(k.name, "stable_secret"))
				continue; // "all" never has one
			long v = ac_read_int(ac_conf(p, dir, k.name));
			KTEST_EXPECT_MSG(t, v == k.value, "%s/%s reads %ld", dir, k.name, v);
			KTEST_EXPECT_MSG(t, (ktest_mode_of(p) & 0777) == (u32)k.mode, "%s/%s mode %o",
					 dir, k.name, ktest_mode_of(p) & 0777);
		}
	}
	for (const struct ipv6_devconf *b : blocks) {
		const struct addrconf_sysctl_table *tbl = (const struct addrconf_sysctl_table *)b->sysctl;

		KTEST_ASSERT(t, tbl != nullptr);
		for (size_t i = 0; i < ARRAY_SIZE(keys); i++) {
			const struct ctl_table *e = &tbl->addrconf_vars[i];

			KTEST_EXPECT_STREQ(t, e->procname, keys[i].name);
			KTEST_EXPECT(t, (const char *)e->data >= (const char *)b &&
						(const char *)e->data < (const char *)(b + 1));
			KTEST_EXPECT(t, e->extra1 == nullptr && e->extra2 == &init_net);
		}
		KTEST_EXPECT(t, tbl->addrconf_vars[ARRAY_SIZE(keys)].procname == nullptr);
		KTEST_EXPECT_EQ(t, b->rtr_solicit_interval, 4 * HZ);
		KTEST_EXPECT_EQ(t, b->mldv1_unsolicited_report_interval, 10 * HZ);
		KTEST_EXPECT_EQ(t, b->rtr_probe_interval, 60 * HZ);
	}
	// "all" has no secret to read or set.
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, "all", "stable_secret")), -100000L - EIO);
	KTEST_EXPECT_EQ(t, ac_write_str(ac_conf(p, "all", "stable_secret"), "2001:db8::1"),
			(long)-EIO);
}

// A device starts from "default" (its mtu from the device); later writes to "default" reach only
// devices made afterwards; writes to "all" of an ordinary key reach nobody.
static void devices_copy_default(struct ktest *t)
{
	char p[128];
	struct net_device *a = tdev_register(t, "v6ca%d");

	KTEST_ASSERT(t, a && ac_proc_mounted(t));
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, a->name, "mtu")), 1500L);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, a->name, "hop_limit")), 64L);
	KTEST_EXPECT_EQ(t, ac_write_int(ac_conf(p, "default", "hop_limit"), 33), 3L);
	KTEST_EXPECT_EQ(t, ac_write_int(ac_conf(p, "all", "accept_ra"), 0), 2L);
	struct net_device *b = tdev_register(t, "v6cb%d");
	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, a->name, "hop_limit")), 64L);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, b->name, "hop_limit")), 33L);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, a->name, "accept_ra")), 1L);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, b->name, "accept_ra")), 1L);
	ac_write_int(ac_conf(p, "default", "hop_limit"), 64);
	ac_write_int(ac_conf(p, "all", "accept_ra"), 1);
	tdev_unregister(a);
	tdev_unregister(b);
}

// forwarding and disable_ipv6 written under "all" reach "default" and every device; under one
// device they reach only it; a write of "default" alone reaches no device.
static void all_reaches_devices(struct ktest *t)
{
	char p[128];
	struct net_device *a = tdev_register(t, "v6fa%d");
	struct net_device *b = tdev_register(t, "v6fb%d");

	KTEST_ASSERT(t, a && b && ac_proc_mounted(t));
	static const struct {
		const char *dir;
		long value;
		long all, dflt, a, b;
	} steps[] = {
		{ "all", 1, 1, 1, 1, 1 },     { "all", 0, 0, 0, 0, 0 },
		{ "default", 1, 0, 1, 0, 0 }, { "a", 1, 0, 1, 1, 0 },
		{ "all", 0, 0, 0, 0, 0 },
	};
	static const char *const conf_keys[] = { "forwarding", "disable_ipv6" };
	for (const char *key : conf_keys) {
		for (const auto &s : steps) {
			const char *dir = !strcmp(s.dir, "a") ? a->name : s.dir;

			KTEST_EXPECT_EQ(t, ac_write_int(ac_conf(p, dir, key), s.value), 2L);
			KTEST_EXPECT_MSG(t, ac_read_int(ac_conf(p, "all", key)) == s.all &&
						    ac_read_int(ac_conf(p, "default", key)) == s.dflt &&
						    ac_read_int(ac_conf(p, a->name, key)) == s.a &&
						    ac_read_int(ac_conf(p, b->name, key)) == s.b,
					 "%s=%ld under %s", key, s.value, s.dir);
		}
	}
	tdev_unregister(a);
	tdev_unregister(b);
}

// Switching IPv6 off on an up device removes its addresses; switching it on configures the
// device again as if its link had come up.
static void disable_ipv6_drives_device(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6dis%d");
	struct in6_addr ll = ac_tdev_lladdr();

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	KTEST_EXPECT_GE(t, ac_flags(dev, &ll), 0L);
	KTEST_EXPECT_EQ(t, ac_write_int(ac_conf(p, dev->name, "disable_ipv6"), 1), 2L);
	KTEST_EXPECT_EQ(t, ac_count(dev), 0);
	KTEST_EXPECT(t, __in6_dev_get(dev) != nullptr); // the record stays
	// No address may be added while IPv6 is off.
	struct in6_addr g = ac_addr(0x20010db8, 0, 0, 7);
	KTEST_EXPECT_EQ(t, ac_add(dev, &g, 64, ADDRF_PERMANENT), -EACCES);
	KTEST_EXPECT_EQ(t, ac_write_int(ac_conf(p, dev->name, "disable_ipv6"), 0), 2L);
	KTEST_EXPECT_GE(t, ac_flags(dev, &ll), 0L);
	tdev_unregister(dev);
}

// A device's mtu key stays within [1280, device MTU]; the shared ones have only the lower bound.
static void mtu_bounds(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6mtu%d");

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	static const struct {
		bool shared;
		long value, result, after;
	} cases[] = {
		{ false, 1279, -EINVAL, 1500 }, { false, 1501, -EINVAL, 1500 },
		{ false, 1400, 5, 1400 },	{ true, 1279, -EINVAL, 1280 },
		{ true, 9000, 5, 9000 },
	};
	for (const auto &c : cases) {
		const char *dir = c.shared ? "default" : dev->name;

		KTEST_EXPECT_MSG(t, ac_write_int(ac_conf(p, dir, "mtu"), c.value) == c.result,
				 "%s mtu %ld", dir, c.value);
		KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, dir, "mtu")), c.after);
	}
	ac_write_int(ac_conf(p, "default", "mtu"), 1280);
	tdev_unregister(dev);
}

// The secret reads EIO until set; a written address reads back in canonical form and switches
// the device to stable-privacy identifiers; text that is no address is refused with EIO.
static void stable_secret(struct ktest *t)
{
	char p[128], buf[64] = {};
	struct net_device *dev = tdev_register(t, "v6sec%d");

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	ac_conf(p, dev->name, "stable_secret");
	KTEST_EXPECT_EQ(t, ktest_read_file(p, buf, sizeof(buf)), (long)-EIO);
	KTEST_EXPECT_EQ(t, ac_write_str(p, "not-an-address"), (long)-EIO);
	KTEST_EXPECT_EQ(t, __in6_dev_get(dev)->addr_gen_mode, IN6_ADDR_GEN_MODE_EUI64);
	KTEST_EXPECT_EQ(t, ac_write_str(p, "2001:0db8:0000::00a1"), 20L);
	KTEST_EXPECT_GT(t, ktest_read_file(p, buf, sizeof(buf)), 0L);
	// The full eight-group form of the format "%pI6".
	KTEST_EXPECT_STREQ(t, buf, "2001:0db8:0000:0000:0000:0000:0000:00a1\n");
	KTEST_EXPECT_EQ(t, __in6_dev_get(dev)->addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	KTEST_EXPECT(t, __in6_dev_get(dev)->cnf.stable_secret.initialized);
	tdev_unregister(dev);
}

// A device below the IPv6 minimum MTU has no record; reaching 1280 makes one; going below again
// takes IPv6 off the device completely, files included.
static void record_follows_mtu(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_alloc("v6small%d");

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	dev->mtu = 1279;
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	KTEST_EXPECT(t, __in6_dev_get(dev) == nullptr);
	KTEST_EXPECT_EQ(t, ktest_mode_of(ac_conf(p, dev->name, "mtu")), 0u);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1280), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, __in6_dev_get(dev) != nullptr);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, dev->name, "mtu")), 1280L);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1000), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, __in6_dev_get(dev) == nullptr);
	KTEST_EXPECT_EQ(t, ktest_mode_of(ac_conf(p, dev->name, "mtu")), 0u);
	tdev_unregister(dev);
}

// The names of the shared directories cannot carry a device record; loopback and no-ARP devices
// get no DAD and no temporary addresses.
static void names_and_device_kinds(struct ktest *t)
{
	static const char *const names[] = { "all", "default" };
	for (const char *name : names) {
		struct net_device *dev = tdev_alloc(name);

		KTEST_ASSERT(t, dev);
		rtnl_lock();
		struct inet6_dev *idev = ipv6_add_dev(dev);
		rtnl_unlock();
		KTEST_EXPECT_MSG(t, IS_ERR(idev) && PTR_ERR(idev) == -EINVAL, "%s", name);
		KTEST_EXPECT(t, dev->ip6_ptr == nullptr);
		free_netdev(dev);
	}

	struct net_device *noarp = tdev_alloc("v6noarp%d");
	KTEST_ASSERT(t, noarp);
	noarp->flags |= IFF_NOARP;
	KTEST_ASSERT(t, register_netdev(noarp) == 0);
	struct net_device *plain = tdev_register(t, "v6arp%d");
	KTEST_ASSERT(t, plain);
	const struct {
		struct net_device *dev;
		int accept_dad, use_tempaddr;
	} cases[] = {
		{ init_net.loopback_dev, -1, -1 },
		{ noarp, -1, 0 },
		{ plain, 1, 0 },
	};
	for (const auto &c : cases) {
		struct inet6_dev *idev = __in6_dev_get(c.dev);

		KTEST_ASSERT(t, idev);
		KTEST_EXPECT_MSG(t, idev->cnf.accept_dad == c.accept_dad, "%s accept_dad %d",
				 c.dev->name, idev->cnf.accept_dad);
		KTEST_EXPECT_MSG(t, idev->cnf.use_tempaddr == c.use_tempaddr, "%s use_tempaddr %d",
				 c.dev->name, idev->cnf.use_tempaddr);
	}
	tdev_unregister(noarp);
	tdev_unregister(plain);
}

KTEST_SUITE(addrconf_conf, KTEST_CASE(shared_blocks_defaults), KTEST_CASE(devices_copy_default),
	    KTEST_CASE(all_reaches_devices), KTEST_CASE(disable_ipv6_drives_device),
	    KTEST_CASE(mtu_bounds), KTEST_CASE(stable_secret), KTEST_CASE(record_follows_mtu),
	    KTEST_CASE(names_and_device_kinds));
