// Temporary addresses: made beside the public address of an advertised prefix, preferred by
// source selection when asked, capped by the temp_* keys and by the public address, replaced
// before they deprecate, narrowed by refreshes, and switched off after repeated failures.
#include "addrconf_fixture.h"
#include <norvo/ktest_log.h>
#include <norvo/err.h>

static void rcv_prefix(struct net_device *dev, u32 w1, u32 valid, u32 preferred)
{
	struct prefix_info pi = {};

	pi.type = 3;
	pi.length = 4;
	pi.prefix_len = 64;
	pi.onlink = 1;
	pi.autoconf = 1;
	pi.valid = htonl(valid);
	pi.prefered = htonl(preferred);
	pi.prefix = ac_addr(0x20010db8, w1, 0, 0);
	addrconf_prefix_rcv(dev, (u8 *)&pi, sizeof(pi), false);
}

// The public address the test device forms from 2001:db8:w1::/64.
static struct in6_addr public_of(u32 w1)
{
	return ac_addr(0x20010db8, w1, 0x00005eff, 0xfe100001);
}

struct tmp_snapshot {
	int count;
	struct in6_addr addr[4];
	u32 valid[4], preferred[4], flags[4];
	bool ifpub_ok[4];
	unsigned long tstamp[4];
};

// The temporary addresses of dev, newest first, and whether each names `pub` as its public
// address.
static void tmp_list(struct net_device *dev, const struct in6_addr *pub, struct tmp_snapshot *s)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp;

	memset(s, 0, sizeof(*s));
	rtnl_lock();
	idev = __in6_dev_get(dev);
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->tempaddr_list, tmp_list) {
		if (s->count == 4)
			break;
		spin_lock_bh(&ifp->lock);
		s->addr[s->count] = ifp->addr;
		s->valid[s->count] = ifp->valid_lft;
		s->preferred[s->count] = ifp->prefered_lft;
		s->flags[s->count] = ifp->flags;
		s->tstamp[s->count] = ifp->tstamp;
		s->ifpub_ok[s->count] = ifp->ifpub && ipv6_addr_equal(&ifp->ifpub->addr, pub);
		spin_unlock_bh(&ifp->lock);
		s->count++;
	}
	read_unlock_bh(&idev->lock);
	rtnl_unlock();
}

// A device up with DAD off (addresses usable at once) and the given temp_* keys.
static struct net_device *tmp_dev(struct ktest *t, const char *name, int use, int valid,
				  int preferred, int desync)
{
	char p[128];
	struct net_device *dev = tdev_register(t, name);

	if (!dev)
		return nullptr;
	ac_write_int(ac_conf(p, dev->name, "accept_dad"), 0);
	ac_write_int(ac_conf(p, dev->name, "use_tempaddr"), use);
	ac_write_int(ac_conf(p, dev->name, "temp_valid_lft"), valid);
	ac_write_int(ac_conf(p, dev->name, "temp_prefered_lft"), preferred);
	ac_write_int(ac_conf(p, dev->name, "max_desync_factor"), desync);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	return dev;
}

// One advertised prefix per case: whether a temporary address appears beside the public one,
// with which lifetimes (the smaller of the public one's and the temp_* keys, desync taken off
// the preferred one), and what source selection picks for a global destination. Out-of-range
// keys are taken as 0, never wrapped into huge lifetimes.
static void temporary_beside_public(struct ktest *t)
{
	KTEST_ASSERT(t, ac_proc_mounted(t));
	static const struct {
		const char *what;
		int use, tvalid, tpref, desync;
		u32 valid, pref;
		bool made;
		u32 want_valid, want_pref;
	} cases[] = {
		{ "off", 0, 1000, 900, 100, 3600, 1800, false, 0, 0 },
		{ "keys cap", 1, 1000, 900, 100, 3600, 1800, true, 1000, 800 },
		{ "public caps", 2, 100000, 90000, 100, 3600, 1800, true, 3600, 1800 },
		{ "infinite public", 2, 1000, 900, 100, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, true,
		  1000, 800 },
		// The preferred lifetime would be negative: not worth an address.
		{ "desync above preferred", 2, 1000, 100, 600, 3600, 1800, false, 0, 0 },
		{ "negative valid key", 2, -5, 900, 100, 3600, 1800, false, 0, 0 },
		{ "huge keys", 2, 0x7fffffff, 0x7fffffff, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME,
		  true, (u32)ADDRCONF_MAX_LIFETIME_SECS, (u32)ADDRCONF_MAX_LIFETIME_SECS },
	};
	u32 w1 = 0x10;
	for (const auto &c : cases) {
		struct net_device *dev = tmp_dev(t, "v6tmp%d", c.use, c.tvalid, c.tpref, c.desync);
		struct in6_addr pub = public_of(w1);
		struct tmp_snapshot s;

		KTEST_ASSERT(t, dev);
		rcv_prefix(dev, w1, c.valid, c.pref);
		KTEST_EXPECT_MSG(t, ac_flags(dev, &pub) >= 0, "%s: no public address", c.what);
		tmp_list(dev, &pub, &s);
		KTEST_EXPECT_MSG(t, s.count == (c.made ? 1 : 0), "%s: %d temporaries", c.what,
				 s.count);
		if (s.count == 1) {
			KTEST_EXPECT_MSG(t, s.valid[0] == c.want_valid && s.preferred[0] == c.want_pref,
					 "%s: %u/%u", c.what, s.valid[0], s.preferred[0]);
			KTEST_EXPECT(t, s.flags[0] & ADDRF_TEMPORARY);
			KTEST_EXPECT(t, s.ifpub_ok[0]);
			KTEST_EXPECT(t, ipv6_prefix_equal(&s.addr[0], &pub, 64));
			KTEST_EXPECT(t, !ipv6_addr_equal(&s.addr[0], &pub));
			// The universal/local bit of a random identifier says "local".
			KTEST_EXPECT_EQ(t, s.addr[0].s6_addr[8] & 0x02, 0);

			struct in6_addr dst = ac_addr(0x20010db8, 0xffff, 0, 1), got;
			ac_wait_flag_clear(dev, &pub, ADDRF_TENTATIVE, 1000);
			ac_wait_flag_clear(dev, &s.addr[0], ADDRF_TENTATIVE, 1000);
			KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, dev, &dst, 0, &got), 0);
			const struct in6_addr *want = c.use >= 2 ? &s.addr[0] : &pub;
			KTEST_EXPECT_MSG(t, ipv6_addr_equal(&got, want), "%s: source %pI6c", c.what, &got);
		}
		tdev_unregister(dev);
		w1++;
	}
}

// However often the router refreshes the prefix, a temporary address ends temp_valid_lft
// after its creation: the refresh narrows it, down to zero once that much time has passed.
static void refresh_never_extends(struct ktest *t)
{
	KTEST_ASSERT(t, ac_proc_mounted(t));
	struct net_device *dev = tmp_dev(t, "v6tref%d", 1, 1000, 900, 100);
	struct in6_addr pub = public_of(0x40);
	struct tmp_snapshot s;

	KTEST_ASSERT(t, dev);
	rcv_prefix(dev, 0x40, 3600, 1800);
	tmp_list(dev, &pub, &s);
	KTEST_ASSERT(t, s.count == 1);
	struct in6_addr first = s.addr[0];

	static const struct {
		unsigned long age; // seconds since the temporary address was made
		u32 want_valid, want_pref;
	} steps[] = {
		{ 300, 700, 500 },
		{ 850, 150, 0 },
		// Older than temp_valid_lft: nothing is left, however long the router offers.
		{ 2000, 0, 0 },
	};
	for (const auto &st : steps) {
		struct inet6_ifaddr *ift = ac_find(dev, &first);

		KTEST_ASSERT(t, ift);
		spin_lock_bh(&ift->lock);
		ift->cstamp = jiffies - st.age * HZ;
		spin_unlock_bh(&ift->lock);
		in6_ifa_put(ift);
		rcv_prefix(dev, 0x40, 3600, 1800);
		ift = ac_find(dev, &first);
		if (!ift) {
			KTEST_EXPECT_MSG(t, st.want_valid == 0, "age %lu: gone", st.age);
			continue;
		}
		KTEST_EXPECT_MSG(t, ift->valid_lft == st.want_valid && ift->prefered_lft == st.want_pref,
				 "age %lu: %u/%u", st.age, ift->valid_lft, ift->prefered_lft);
		in6_ifa_put(ift);
	}
	// The lifetime check removes the spent one.
	rtnl_lock();
	addrconf_verify_rtnl();
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ac_flags(dev, &first), -1L);
	tdev_unregister(dev);
}

// A replacement appears regen_advance (retries x probes x retransmission time) before the
// current one deprecates; the old one then deprecates and source selection moves on.
static void regenerates_before_deprecation(struct ktest *t)
{
	KTEST_ASSERT(t, ac_proc_mounted(t));
	// Preferred 20 - 2 = 18 s; regen_advance 3 x 1 x 1 s = 3 s: a replacement at 15 s.
	struct net_device *dev = tmp_dev(t, "v6tregen%d", 2, 60, 20, 2);
	struct in6_addr pub = public_of(0x50);
	struct in6_addr dst = ac_addr(0x20010db8, 0xffff, 0, 1), got;
	struct tmp_snapshot s;

	KTEST_ASSERT(t, dev);
	rcv_prefix(dev, 0x50, 3600, 3600);
	tmp_list(dev, &pub, &s);
	KTEST_ASSERT(t, s.count == 1);
	struct in6_addr first = s.addr[0];
	KTEST_EXPECT_EQ(t, s.preferred[0], 18u);

	msleep(13000);
	tmp_list(dev, &pub, &s);
	KTEST_EXPECT_MSG(t, s.count == 1, "at 13 s: %d", s.count);

	msleep(3000);
	tmp_list(dev, &pub, &s);
	KTEST_ASSERT(t, s.count == 2);
	KTEST_EXPECT(t, ipv6_addr_equal(&s.addr[1], &first));
	KTEST_EXPECT(t, !ipv6_addr_equal(&s.addr[0], &first));
	KTEST_EXPECT(t, s.ifpub_ok[0]);
	KTEST_EXPECT(t, !(s.flags[1] & ADDRF_DEPRECATED));

	msleep(3000);
	KTEST_EXPECT(t, ac_flags(dev, &first) & ADDRF_DEPRECATED);
	KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, dev, &dst, 0, &got), 0);
	KTEST_EXPECT_MSG(t, ipv6_addr_equal(&got, &s.addr[0]), "source %pI6c", &got);
	tdev_unregister(dev);
}

// Each failed insertion counts against the public address; after regen_max_retry of them in
// a row temporary addresses are switched off on the interface, and writing the key again
// switches them back on.
static void repeated_failures_disable(struct ktest *t)
{
	char p[128];

	KTEST_ASSERT(t, ac_proc_mounted(t));
	struct net_device *dev = tmp_dev(t, "v6tfail%d", 1, 1000, 900, 100);
	struct in6_addr pub = public_of(0x60);
	struct ktest_log log;

	KTEST_ASSERT(t, dev);
	rcv_prefix(dev, 0x60, 3600, 1800);
	struct inet6_ifaddr *ifp = ac_find(dev, &pub);
	KTEST_ASSERT(t, ifp);
	struct inet6_dev *idev = ifp->idev;

	ktest_log_start(&log);
	// Refused insertions, without tearing down the addresses as the key's write would.
	idev->cnf.disable_ipv6 = 1;
	spin_lock_bh(&ifp->lock);
	ifp->regen_count = 0;
	spin_unlock_bh(&ifp->lock);
	rtnl_lock();
	int r = ipv6_create_tempaddr(ifp, nullptr);
	rtnl_unlock();
	idev->cnf.disable_ipv6 = 0;
	KTEST_EXPECT_EQ(t, r, -1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "retry temporary address regeneration"), 3);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "regeneration time exceeded - disabled temporary address support"), 1);
	KTEST_EXPECT_EQ(t, ac_read_int(ac_conf(p, dev->name, "use_tempaddr")), -1L);

	// Switched off, a new prefix gets no temporary address.
	struct tmp_snapshot s;
	rcv_prefix(dev, 0x61, 3600, 1800);
	struct in6_addr pub2 = public_of(0x61);
	tmp_list(dev, &pub2, &s);
	KTEST_EXPECT_EQ(t, s.count, 1); // the first prefix's own, from before
	KTEST_EXPECT(t, !s.ifpub_ok[0]);

	ac_write_int(ac_conf(p, dev->name, "use_tempaddr"), 1);
	spin_lock_bh(&ifp->lock);
	ifp->regen_count = 0;
	spin_unlock_bh(&ifp->lock);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_create_tempaddr(ifp, nullptr), 0);
	rtnl_unlock();
	in6_ifa_put(ifp);
	tdev_unregister(dev);
}

// A preferred lifetime no longer than the desync factor stops the identifier's timer with a
// warning and gives no temporary address; a usable setting keeps the timer running.
static void short_regeneration_interval(struct ktest *t)
{
	char p[128];

	KTEST_ASSERT(t, ac_proc_mounted(t));
	long saved_pref = ac_read_int(ac_conf(p, "default", "temp_prefered_lft"));
	long saved_desync = ac_read_int(ac_conf(p, "default", "max_desync_factor"));
	struct ktest_log log;

	ac_write_int(ac_conf(p, "default", "temp_prefered_lft"), 600);
	ac_write_int(ac_conf(p, "default", "max_desync_factor"), 600);
	ktest_log_start(&log);
	struct net_device *dev = tdev_register(t, "v6tshort%d");
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ipv6_regen_rndid: too short regeneration interval; timer disabled for"), 1);
	KTEST_EXPECT(t, !timer_pending(&__in6_dev_get(dev)->regen_timer));
	ac_write_int(ac_conf(p, dev->name, "accept_dad"), 0);
	ac_write_int(ac_conf(p, dev->name, "use_tempaddr"), 1);
	KTEST_EXPECT_EQ(t, ac_set_up(dev, true), 0);
	rcv_prefix(dev, 0x70, 3600, 1800);
	struct tmp_snapshot s;
	struct in6_addr pub = public_of(0x70);
	tmp_list(dev, &pub, &s);
	KTEST_EXPECT_EQ(t, s.count, 0);
	KTEST_EXPECT(t, ac_flags(dev, &pub) >= 0);

	ac_write_int(ac_conf(p, "default", "temp_prefered_lft"), saved_pref);
	ac_write_int(ac_conf(p, "default", "max_desync_factor"), saved_desync);
	struct net_device *ok = tdev_register(t, "v6tlong%d");
	KTEST_ASSERT(t, ok);
	KTEST_EXPECT(t, timer_pending(&__in6_dev_get(ok)->regen_timer));
	tdev_unregister(ok);
	tdev_unregister(dev);
}

// A temporary address found duplicate is replaced by one with a new identifier under the same
// public address, then removed.
static void duplicate_replaced(struct ktest *t)
{
	char p[128];

	KTEST_ASSERT(t, ac_proc_mounted(t));
	struct net_device *dev = tmp_dev(t, "v6tdup%d", 1, 1000, 900, 100);
	struct in6_addr pub = public_of(0x80);
	struct tmp_snapshot s;

	KTEST_ASSERT(t, dev);
	// Probing on: the new temporary address stays tentative long enough to be contested.
	ac_write_int(ac_conf(p, dev->name, "accept_dad"), 1);
	ac_write_int(ac_conf(p, dev->name, "dad_transmits"), 3);
	rcv_prefix(dev, 0x80, 3600, 1800);
	tmp_list(dev, &pub, &s);
	KTEST_ASSERT(t, s.count == 1);
	struct in6_addr first = s.addr[0];
	struct inet6_ifaddr *ift = ac_find(dev, &first);
	KTEST_ASSERT(t, ift);
	for (int waited = 0; waited < 1000 && READ_ONCE(ift->state) != INET6_IFADDR_STATE_DAD;
	     waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, ift->state, INET6_IFADDR_STATE_DAD);
	addrconf_dad_failure(ift); // takes our reference
	msleep(200);

	KTEST_EXPECT_EQ(t, ac_flags(dev, &first), -1L);
	tmp_list(dev, &pub, &s);
	KTEST_ASSERT(t, s.count == 1);
	KTEST_EXPECT(t, !ipv6_addr_equal(&s.addr[0], &first));
	KTEST_EXPECT(t, ipv6_prefix_equal(&s.addr[0], &pub, 64));
	KTEST_EXPECT(t, s.ifpub_ok[0]);
	tdev_unregister(dev);
}

KTEST_SUITE(addrconf_temp, KTEST_CASE(temporary_beside_public), KTEST_CASE(refresh_never_extends),
	    KTEST_CASE(regenerates_before_deprecation), KTEST_CASE(repeated_failures_disable),
	    KTEST_CASE(short_regeneration_interval), KTEST_CASE(duplicate_replaced));
