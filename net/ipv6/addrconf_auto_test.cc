// Stateless autoconfiguration: interface identifiers per device type (EUI-64, ISATAP, stable
// privacy), the link-local address of a device coming up and ::1 of loopback, addresses formed
// from advertised prefixes with their lifetime refreshes, and the router-solicitation series.
#include "addrconf_fixture.h"
#include <norvo/err.h>
#include <norvo/if_arp.h>

static void null_setup(struct net_device *)
{
}

// An unregistered device of a given kind, for the identifier generators.
static struct net_device *kind(unsigned short type, const u8 *addr, int len, u16 dev_id = 0,
			       unsigned int priv = 0)
{
	struct net_device *dev = alloc_netdev(0, "v6kind%d", NET_NAME_UNKNOWN, null_setup);

	if (!dev)
		return nullptr;
	dev->type = type;
	dev->addr_len = (unsigned char)len;
	memcpy(dev->dev_addr, addr, len);
	memcpy(dev->perm_addr, addr, len);
	dev->dev_id = dev_id;
	dev->priv_flags |= priv;
	return dev;
}

static void eui64_by_device_type(struct ktest *t)
{
	static const u8 mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	static const u8 ib[20] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 5, 6, 7 };
	static const u8 fw[16] = { 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	static const u8 lowpan[8] = { 0x12, 1, 2, 3, 4, 5, 6, 7 };
	static const u8 arc[1] = { 0x2a };
	static const u8 v4pub[4] = { 8, 8, 8, 8 };
	static const struct {
		const char *what;
		unsigned short type;
		const u8 *addr;
		int len;
		u16 dev_id;
		unsigned int priv;
		int result;
		u8 eui[8];
	} cases[] = {
		{ "ethernet", ARPHRD_ETHER, mac, 6, 0, 0, 0, { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
		{ "ethernet dev_id", ARPHRD_ETHER, mac, 6, 0x0102, 0, 0, { 0x00, 0x11, 0x22, 0x01, 0x02, 0x33, 0x44, 0x55 } },
		{ "fddi", ARPHRD_FDDI, mac, 6, 0, 0, 0, { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
		{ "ethernet short", ARPHRD_ETHER, mac, 5, 0, 0, -1, {} },
		{ "arcnet", ARPHRD_ARCNET, arc, 1, 0, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0x2a } },
		{ "infiniband", ARPHRD_INFINIBAND, ib, 20, 0, 0, 0, { 0x12, 1, 2, 3, 4, 5, 6, 7 } },
		{ "1394", ARPHRD_IEEE1394, fw, 16, 0, 0, 0, { 0x12, 1, 2, 3, 4, 5, 6, 7 } },
		{ "6lowpan", 825, lowpan, 8, 0, 0, 0, { 0x10, 1, 2, 3, 4, 5, 6, 7 } },
		{ "802.15.4", 804, lowpan, 8, 0, 0, 0, { 0x10, 1, 2, 3, 4, 5, 6, 7 } },
		{ "ip6 tunnel", ARPHRD_TUNNEL6, mac, 6, 0, 0, 0, { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
		{ "isatap", ARPHRD_SIT, v4pub, 4, 0, IFF_ISATAP, 0, { 0x02, 0, 0x5e, 0xfe, 8, 8, 8, 8 } },
		{ "sit", ARPHRD_SIT, v4pub, 4, 0, 0, -1, {} },
		{ "gre", ARPHRD_IPGRE, v4pub, 4, 0, 0, 0, { 0x02, 0, 0x5e, 0xfe, 8, 8, 8, 8 } },
		{ "ppp", ARPHRD_PPP, mac, 6, 0, 0, -1, {} },
	};
	for (const auto &c : cases) {
		struct net_device *dev = kind(c.type, c.addr, c.len, c.dev_id, c.priv);
		u8 eui[8] = {};

		KTEST_ASSERT(t, dev);
		int r = ipv6_generate_eui64(eui, dev);
		KTEST_EXPECT_MSG(t, r == c.result, "%s: %d", c.what, r);
		if (!c.result)
			KTEST_EXPECT_MSG(t, !memcmp(eui, c.eui, 8), "%s: %8phC", c.what, eui);
		free_netdev(dev);
	}
}

static void isatap_identifiers(struct ktest *t)
{
	static const struct {
		u8 a, b, c, d;
		int result;
		u8 byte0;
	} cases[] = {
		{ 192, 168, 1, 1, 0, 0x00 }, { 8, 8, 8, 8, 0, 0x02 },     { 0, 0, 0, 0, -1, 0 },
		{ 10, 1, 2, 3, 0, 0x00 },    { 172, 16, 0, 1, 0, 0x00 },   { 172, 32, 0, 1, 0, 0x02 },
		{ 169, 254, 9, 9, 0, 0x00 }, { 127, 0, 0, 2, 0, 0x00 },    { 198, 19, 0, 1, 0, 0x00 },
		{ 198, 20, 0, 1, 0, 0x02 },  { 192, 0, 2, 7, 0, 0x00 },    { 192, 88, 99, 1, 0, 0x00 },
		{ 224, 0, 0, 1, 0, 0x00 },   { 255, 255, 255, 255, 0, 0x00 }, { 0, 1, 2, 3, 0, 0x00 },
	};
	for (const auto &c : cases) {
		u8 eui[8] = {};
		__be32 v4 = htonl((u32)c.a << 24 | (u32)c.b << 16 | (u32)c.c << 8 | c.d);

		KTEST_EXPECT_MSG(t, __ipv6_isatap_ifid(eui, v4) == c.result, "%u.%u.%u.%u", c.a, c.b,
				 c.c, c.d);
		if (c.result)
			continue;
		const u8 want[8] = { c.byte0, 0, 0x5e, 0xfe, c.a, c.b, c.c, c.d };
		KTEST_EXPECT_MSG(t, !memcmp(eui, want, 8), "%u.%u.%u.%u: %8phC", c.a, c.b, c.c, c.d,
				 eui);
	}
}

// The identifier is one SHA-1 compression of (secret, prefix, hardware address, DAD counter),
// its first two state words in the processor's byte order; the interface's secret wins over
// the namespace default's; without either there is none. Expected values come from an
// independent SHA-1 compression of the same 64-byte block.
static void stable_privacy_identifiers(struct ktest *t)
{
	static const u8 hw[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01 };
	struct net_device *dev = kind(ARPHRD_ETHER, hw, 6);
	static struct inet6_dev idev;

	KTEST_ASSERT(t, dev);
	memset(&idev, 0, sizeof(idev));
	idev.dev = dev;
	struct in6_addr secret;
	for (int i = 0; i < 16; i++)
		secret.s6_addr[i] = (u8)i;
	struct in6_addr prefix = ac_addr(0x20010db8, 0x00010002, 0, 0);
	static const struct {
		u8 dad_count;
		u8 iid[8];
	} kat[] = {
		{ 0, { 0xf3, 0x5c, 0x09, 0xc0, 0xf9, 0xd5, 0xbf, 0xc3 } },
		{ 1, { 0xfd, 0x35, 0xdc, 0x8c, 0xb6, 0x30, 0xb0, 0x73 } },
	};
	struct in6_addr a = prefix;
	KTEST_EXPECT_EQ(t, ipv6_generate_stable_address(&a, 0, &idev), -1);

	// The namespace default's secret, then the interface's own (same value: same result).
	struct ipv6_stable_secret saved = init_net.ipv6.devconf_dflt->stable_secret;
	init_net.ipv6.devconf_dflt->stable_secret.initialized = true;
	init_net.ipv6.devconf_dflt->stable_secret.secret = secret;
	for (const auto &k : kat) {
		a = prefix;
		KTEST_EXPECT_EQ(t, ipv6_generate_stable_address(&a, k.dad_count, &idev), 0);
		KTEST_EXPECT_MSG(t, !memcmp(a.s6_addr + 8, k.iid, 8), "count %u: %pI6c", k.dad_count, &a);
		KTEST_EXPECT(t, !memcmp(a.s6_addr, prefix.s6_addr, 8));
	}
	idev.cnf.stable_secret.initialized = true;
	idev.cnf.stable_secret.secret = ac_addr(1, 2, 3, 4);
	a = prefix;
	KTEST_EXPECT_EQ(t, ipv6_generate_stable_address(&a, 0, &idev), 0);
	KTEST_EXPECT(t, memcmp(a.s6_addr + 8, kat[0].iid, 8) != 0);
	init_net.ipv6.devconf_dflt->stable_secret = saved;
	free_netdev(dev);
}

// Bringing a device up gives it its EUI-64 link-local address (permanent, link scope, /64);
// with address generation mode none it gets nothing; loopback gets ::1/128, host scope, usable
// at once.
static void link_local_and_loopback(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "v6ll%d");
	struct net_device *none = tdev_register(t, "v6none%d");
	struct in6_addr ll = ac_tdev_lladdr();

	KTEST_ASSERT(t, dev && none);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	struct inet6_ifaddr *ifp = ac_find(dev, &ll);
	KTEST_ASSERT(t, ifp);
	KTEST_EXPECT_EQ(t, ifp->prefix_len, 64u);
	KTEST_EXPECT_EQ(t, ifp->scope, IFA_LINK);
	KTEST_EXPECT(t, ifp->flags & ADDRF_PERMANENT);
	KTEST_EXPECT_EQ(t, ifp->valid_lft, INFINITY_LIFE_TIME);
	in6_ifa_put(ifp);
	KTEST_EXPECT_EQ(t, ac_count(dev), 1);

	__in6_dev_get(none)->addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
	KTEST_EXPECT_EQ(t, ac_set_up(none, true), 0);
	KTEST_EXPECT_EQ(t, ac_count(none), 0);

	struct net_device *lo = init_net.loopback_dev;
	bool was_up = lo->flags & IFF_UP;
	if (!was_up)
		KTEST_EXPECT_EQ(t, ac_set_up(lo, true), 0);
	ifp = ac_find(lo, &in6addr_loopback);
	KTEST_ASSERT(t, ifp);
	KTEST_EXPECT_EQ(t, ifp->prefix_len, 128u);
	KTEST_EXPECT_EQ(t, ifp->scope, IFA_HOST);
	KTEST_EXPECT_EQ(t, ifp->flags & (ADDRF_PERMANENT | ADDRF_TENTATIVE), (u32)ADDRF_PERMANENT);
	in6_ifa_put(ifp);
	KTEST_EXPECT(t, ipv6_chk_addr(&init_net, &in6addr_loopback, lo, 1));
	if (!was_up) {
		ac_set_up(lo, false);
		KTEST_EXPECT(t, !ipv6_chk_addr(&init_net, &in6addr_loopback, nullptr, 0));
	}
	tdev_unregister(dev);
	tdev_unregister(none);
}

// One prefix-information option as a router sends it.
static void rcv_prefix(struct net_device *dev, u32 w0, u32 w1, int plen, bool autoconf,
		       u32 valid, u32 preferred)
{
	struct prefix_info pi = {};

	pi.type = 3;
	pi.length = 4;
	pi.prefix_len = (u8)plen;
	pi.onlink = 1;
	pi.autoconf = autoconf;
	pi.valid = htonl(valid);
	pi.prefered = htonl(preferred);
	pi.prefix = ac_addr(w0, w1, 0, 0);
	addrconf_prefix_rcv(dev, (u8 *)&pi, sizeof(pi), false);
}

static u32 valid_of(struct net_device *dev, const struct in6_addr *a)
{
	struct inet6_ifaddr *ifp = ac_find(dev, a);
	u32 v = ifp ? ifp->valid_lft : 0;

	if (ifp)
		in6_ifa_put(ifp);
	return v;
}

// A /64 autonomous prefix forms prefix + EUI-64 with the advertised lifetimes, not permanent;
// other lengths, valid 0, preferred above valid, or a full interface form nothing.
static void prefix_forms_addresses(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6pfx%d");

	KTEST_ASSERT(t, dev && ac_proc_mounted(t));
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	static const struct {
		u32 w1;
		int plen;
		bool autoconf;
		u32 valid, preferred;
		bool formed;
	} cases[] = {
		{ 1, 64, true, 3600, 1800, true },  { 2, 48, true, 3600, 1800, false },
		{ 3, 64, true, 0, 0, false },	    { 4, 64, true, 600, 1200, false },
		{ 5, 64, false, 3600, 1800, false },
	};
	for (const auto &c : cases) {
		rcv_prefix(dev, 0x20010db8, c.w1, c.plen, c.autoconf, c.valid, c.preferred);
		struct in6_addr a = ac_addr(0x20010db8, c.w1, 0x00005eff, 0xfe100001);
		struct inet6_ifaddr *ifp = ac_find(dev, &a);

		KTEST_EXPECT_MSG(t, !!ifp == c.formed, "prefix %u/%d", c.w1, c.plen);
		if (!ifp)
			continue;
		KTEST_EXPECT_EQ(t, ifp->valid_lft, c.valid);
		KTEST_EXPECT_EQ(t, ifp->prefered_lft, c.preferred);
		KTEST_EXPECT_EQ(t, ifp->prefix_len, 64u);
		KTEST_EXPECT_EQ(t, ifp->scope, 0);
		KTEST_EXPECT_EQ(t, ifp->flags & (ADDRF_PERMANENT | ADDRF_MANAGETEMPADDR),
				(u32)ADDRF_MANAGETEMPADDR);
		in6_ifa_put(ifp);
	}
	// With room for two addresses and two present (link-local and the first prefix's), a new
	// prefix forms nothing.
	KTEST_EXPECT_EQ(t, ac_count(dev), 2);
	ac_write_int(ac_conf(p, dev->name, "max_addresses"), 2);
	rcv_prefix(dev, 0x20010db8, 6, 64, true, 3600, 1800);
	KTEST_EXPECT_EQ(t, ac_count(dev), 2);
	// Autoconfiguration switched off forms nothing either.
	ac_write_int(ac_conf(p, dev->name, "max_addresses"), 16);
	ac_write_int(ac_conf(p, dev->name, "autoconf"), 0);
	rcv_prefix(dev, 0x20010db8, 7, 64, true, 3600, 1800);
	KTEST_EXPECT_EQ(t, ac_count(dev), 2);
	tdev_unregister(dev);
}

// A refresh never cuts the remaining valid lifetime below two hours (unless less is left), and
// takes any longer advertised lifetime.
static void prefix_refresh_lifetimes(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "v6ref%d");

	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	static const struct {
		u32 first, again, result;
	} cases[] = {
		{ 3 * 3600, 600, 7200 },
		{ 3600, 600, 3600 },
		{ 3600, 5 * 3600, 5 * 3600 },
		{ 3 * 3600, 0, 7200 },
	};
	u32 w1 = 0x100;
	for (const auto &c : cases) {
		struct in6_addr a = ac_addr(0x20010db8, w1, 0x00005eff, 0xfe100001);

		rcv_prefix(dev, 0x20010db8, w1, 64, true, c.first, c.first);
		KTEST_EXPECT_EQ(t, valid_of(dev, &a), c.first);
		rcv_prefix(dev, 0x20010db8, w1, 64, true, c.again, c.again);
		KTEST_EXPECT_MSG(t, valid_of(dev, &a) == c.result, "%u then %u: %u", c.first, c.again,
				 valid_of(dev, &a));
		w1++;
	}
	tdev_unregister(dev);
}

// After DAD of the first link-local address a solicitation series starts: rtr_solicits probes
// an interval apart, then nothing; an advertisement received stops a series.
static void router_solicitation_series(struct ktest *t)
{
	char p[128];
	struct net_device *dev = tdev_register(t, "v6rs%d");
	struct net_device *answered = tdev_register(t, "v6ra%d");
	struct in6_addr ll = ac_tdev_lladdr();

	KTEST_ASSERT(t, dev && answered && ac_proc_mounted(t));
	struct net_device *devs[] = { answered, dev };
	for (struct net_device *d : devs) {
		ac_write_int(ac_conf(p, d->name, "router_solicitation_interval"), 1);
		ac_write_int(ac_conf(p, d->name, "router_solicitation_delay"), 1);
		KTEST_EXPECT_EQ(t, ac_set_up(d, true), 0);
		KTEST_EXPECT_EQ(t, ac_wait_flag_clear(d, &ll, ADDRF_TENTATIVE, 2500) & ADDRF_TENTATIVE,
				0L);
		struct inet6_dev *i6 = __in6_dev_get(d);
		// The first solicitation went out with the completion; the next waits an interval.
		write_lock_bh(&i6->lock);
		KTEST_EXPECT_EQ(t, i6->rs_probes, 1);
		KTEST_EXPECT(t, i6->if_flags & IDEVF_RS_SENT);
		KTEST_EXPECT(t, timer_pending(&i6->rs_timer));
		if (d == answered)
			i6->if_flags |= IDEVF_RA_RCVD;
		write_unlock_bh(&i6->lock);
	}
	struct inet6_dev *idev = __in6_dev_get(dev), *aidev = __in6_dev_get(answered);

	// Two more probes an interval apart, the delay after the last, then the series ends.
	msleep(4500);
	KTEST_EXPECT_EQ(t, idev->rs_probes, 4);
	KTEST_EXPECT(t, !timer_pending(&idev->rs_timer));
	KTEST_EXPECT_EQ(t, aidev->rs_probes, 1);
	KTEST_EXPECT(t, !timer_pending(&aidev->rs_timer));

	// Down clears the series so that the next up starts again.
	KTEST_EXPECT_EQ(t, ac_set_up(dev, false), 0);
	KTEST_EXPECT(t, !(idev->if_flags & (IDEVF_RS_SENT | IDEVF_RA_RCVD | IDEVF_READY)));
	tdev_unregister(dev);
	tdev_unregister(answered);
}

KTEST_SUITE(addrconf_auto, KTEST_CASE(eui64_by_device_type), KTEST_CASE(isatap_identifiers),
	    KTEST_CASE(stable_privacy_identifiers), KTEST_CASE(link_local_and_loopback),
	    KTEST_CASE(prefix_forms_addresses), KTEST_CASE(prefix_refresh_lifetimes),
	    KTEST_CASE(router_solicitation_series));
