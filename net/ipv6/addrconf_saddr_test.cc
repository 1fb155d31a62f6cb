// Source address selection: one case per rule (and per special way to lose or be skipped),
// each on two fresh test devices with the candidates it names; the chosen source, or no
// source at all. A device walks its addresses newest first within a scope, so each case adds
// its expected winner where walk order alone would not pick it.
#include "addrconf_cfg_fixture.h"
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>

struct saddr_cand {
	int dev; // 0 or 1
	const char *addr; // nullptr ends the list
	int plen;
	u32 flags; // set on the address once it is usable
};

struct saddr_case {
	const char *name;
	struct saddr_cand cands[4];
	const char *dst;
	int oif; // -1: none, else the device
	unsigned int prefs;
	int use_tempaddr; // of both devices
	bool use_optimistic; // optimistic_dad and use_optimistic on both devices
	const char *label_pfx; // an extra label entry /48 with label 88, or nullptr
	const char *want; // nullptr: no source
};

static const struct saddr_case saddr_cases[] = {
	{ "link-local destination: only the outgoing interface (0)",
	  { { 0, "fe80::a", 64, 0 }, { 1, "fe80::b", 64, 0 } }, "fe80::1", 0, 0, 0, false, nullptr,
	  "fe80::a" },
	{ "link-local destination: only the outgoing interface (1)",
	  { { 0, "fe80::a", 64, 0 }, { 1, "fe80::b", 64, 0 } }, "fe80::1", 1, 0, 0, false, nullptr,
	  "fe80::b" },
	{ "multicast destination: only the outgoing interface",
	  { { 0, "fe80::a", 64, 0 }, { 1, "2001:db8::1", 64, 0 } }, "ff0e::1", 0, 0, 0, false,
	  nullptr, "fe80::a" },
	{ "global destination with only a link-local candidate", { { 0, "fe80::a", 64, 0 } },
	  "2001:db8::99", 0, 0, 0, false, nullptr, "fe80::a" },
	{ "a scope too small loses to a global one (rule 2 before rule 5)",
	  { { 0, "fe80::a", 64, 0 }, { 1, "2001:db8:1::1", 64, 0 } }, "2001:db8::99", 0, 0, 0, false,
	  nullptr, "2001:db8:1::1" },
	{ "the smallest scope that reaches the destination",
	  { { 0, "2001:db8::1", 64, 0 }, { 0, "fec0::1", 64, 0 } }, "fec0::99", -1, 0, 0, false,
	  nullptr, "fec0::1" },
	{ "the destination itself (rule 1 before rule 5)",
	  { { 0, "2001:db8::5", 64, 0 }, { 1, "2001:db8::6", 64, 0 } }, "2001:db8::5", 1, 0, 0, false,
	  nullptr, "2001:db8::5" },
	{ "deprecated loses despite the longer prefix (rule 3)",
	  { { 0, "2001:db8::1", 64, ADDRF_DEPRECATED }, { 0, "2001:db9::1", 64, 0 } },
	  "2001:db8::99", -1, 0, 0, false, nullptr, "2001:db9::1" },
	{ "home address preferred (rule 4)",
	  { { 0, "2001:db8::1", 64, 0 }, { 0, "2001:db9::1", 64, ADDRF_HOMEADDRESS } },
	  "2001:db8::99", -1, 0, 0, false, nullptr, "2001:db9::1" },
	{ "care-of address preferred when asked (rule 4)",
	  { { 0, "2001:db8::1", 64, 0 }, { 0, "2001:db9::1", 64, ADDRF_HOMEADDRESS } },
	  "2001:db8::99", -1, IPV6_PREFER_SRC_COA, 0, false, nullptr, "2001:db8::1" },
	{ "the outgoing interface (rule 5)",
	  { { 0, "2001:db8::1", 64, 0 }, { 1, "2001:db8::2", 64, 0 } }, "2001:db8::99", 1, 0, 0, false,
	  nullptr, "2001:db8::2" },
	{ "no outgoing interface: a full tie keeps the first device's",
	  { { 0, "2001:db8::1", 64, 0 }, { 1, "2001:db8::2", 64, 0 } }, "2001:db8::99", -1, 0, 0,
	  false, nullptr, "2001:db8::1" },
	{ "matching label beats the longer prefix (rule 6)",
	  { { 0, "2001:db8:1::1", 64, 0 }, { 0, "2001:db9::1", 64, 0 } }, "2001:db8::99", -1, 0, 0,
	  false, "2001:db8:1::", "2001:db9::1" },
	{ "use_tempaddr 2: temporary preferred (rule 7)",
	  { { 0, "2001:db8::2", 64, ADDRF_TEMPORARY }, { 0, "2001:db8::1", 64, 0 } }, "2001:db8::99",
	  -1, 0, 2, false, nullptr, "2001:db8::2" },
	{ "use_tempaddr 2 but public asked for (rule 7)",
	  { { 0, "2001:db8::1", 64, 0 }, { 0, "2001:db8::2", 64, ADDRF_TEMPORARY } }, "2001:db8::99",
	  -1, IPV6_PREFER_SRC_PUBLIC, 2, false, nullptr, "2001:db8::1" },
	{ "use_tempaddr 0: public preferred (rule 7)",
	  { { 0, "2001:db8::1", 64, 0 }, { 0, "2001:db8::2", 64, ADDRF_TEMPORARY } }, "2001:db8::99",
	  -1, 0, 0, false, nullptr, "2001:db8::1" },
	{ "use_tempaddr 0 but temporary asked for (rule 7)",
	  { { 0, "2001:db8::2", 64, ADDRF_TEMPORARY }, { 0, "2001:db8::1", 64, 0 } }, "2001:db8::99",
	  -1, IPV6_PREFER_SRC_TMP, 0, false, nullptr, "2001:db8::2" },
	{ "longer common prefix (rule 9)",
	  { { 0, "2001:db8:0:1::1", 64, 0 }, { 0, "2001:db8:0:2::1", 64, 0 } }, "2001:db8:0:1::99",
	  -1, 0, 0, false, nullptr, "2001:db8:0:1::1" },
	{ "common prefix capped at the candidate's prefix length (rule 9)",
	  { { 0, "2001:db8:0:1::2", 64, 0 }, { 0, "2001:db8:0:1::1", 48, 0 } }, "2001:db8:0:1::99",
	  -1, 0, 0, false, nullptr, "2001:db8:0:1::2" },
	{ "full tie: the first in walk order (the newer of one scope)",
	  { { 0, "2001:db8::a", 64, 0 }, { 0, "2001:db8::b", 64, 0 } }, "2001:db8::99", -1, 0, 0,
	  false, nullptr, "2001:db8::b" },
	{ "optimistic is not preferred (rule 3)",
	  { { 0, "2001:db8::1", 64, ADDRF_OPTIMISTIC | ADDRF_TENTATIVE }, { 0, "2001:db9::1", 64, 0 } },
	  "2001:db8::99", -1, 0, 0, false, nullptr, "2001:db9::1" },
	{ "optimistic counts as preferred with use_optimistic (rules 3 and 9)",
	  { { 0, "2001:db8::1", 64, ADDRF_OPTIMISTIC | ADDRF_TENTATIVE }, { 0, "2001:db9::1", 64, 0 } },
	  "2001:db8::99", -1, 0, 0, true, nullptr, "2001:db8::1" },
	{ "optimistic loses the last rule in any case (rule 10)",
	  { { 0, "2001:db8::2", 64, 0 }, { 0, "2001:db8::1", 64, ADDRF_OPTIMISTIC | ADDRF_TENTATIVE } },
	  "2001:db8::99", -1, 0, 0, true, nullptr, "2001:db8::2" },
	{ "a tentative address is no candidate", { { 0, "fe80::a", 64, ADDRF_TENTATIVE } },
	  "fe80::1", 0, 0, 0, false, nullptr, nullptr },
	{ "no candidate at all", {}, "fe80::1", 0, 0, 0, false, nullptr, nullptr },
};

// Flags set by the case that the address lists must not keep when the devices go.
#define SADDR_CASE_FLAGS                                                                    \
	(ADDRF_DEPRECATED | ADDRF_HOMEADDRESS | ADDRF_TEMPORARY | ADDRF_OPTIMISTIC | ADDRF_TENTATIVE)

static void selection_rules(struct ktest *t)
{
	for (const auto &c : saddr_cases) {
		struct net_device *devs[2] = { cfg_dev(t, "sad%d"), cfg_dev(t, "sad%d") };

		KTEST_ASSERT(t, devs[0] && devs[1]);
		for (auto *d : devs) {
			struct inet6_dev *idev = __in6_dev_get(d);

			idev->cnf.use_tempaddr = c.use_tempaddr;
			idev->cnf.optimistic_dad = c.use_optimistic;
			idev->cnf.use_optimistic = c.use_optimistic;
		}
		for (const auto &a : c.cands) {
			if (!a.addr)
				break;
			KTEST_EXPECT_MSG(t, cfg_add(devs[a.dev], a.addr, a.plen) == 0, "%s: add %s",
					 c.name, a.addr);
			KTEST_EXPECT_MSG(t, cfg_settled(devs[a.dev], a.addr), "%s: %s settles", c.name,
					 a.addr);
			cfg_flags_set(devs[a.dev], a.addr, a.flags, 0);
		}
		struct in6_addr lp = c.label_pfx ? A6(c.label_pfx) : in6addr_any;
		if (c.label_pfx)
			KTEST_EXPECT_EQ(t, ip6addrlbl_add(&init_net, &lp, 48, 0, 88, 0), 0);

		struct in6_addr dst = A6(c.dst), got = {};
		int err = ipv6_dev_get_saddr(&init_net, c.oif < 0 ? nullptr : devs[c.oif], &dst, c.prefs,
					     &got);
		if (!c.want) {
			KTEST_EXPECT_MSG(t, err == -EADDRNOTAVAIL, "%s: %d, %pI6c", c.name, err, &got);
		} else {
			struct in6_addr want = A6(c.want);

			KTEST_EXPECT_MSG(t, err == 0 && ipv6_addr_equal(&got, &want),
					 "%s: %d, %pI6c, want %pI6c", c.name, err, &got, &want);
		}

		if (c.label_pfx)
			KTEST_EXPECT_EQ(t, ip6addrlbl_del(&init_net, &lp, 48, 0), 0);
		for (const auto &a : c.cands) {
			if (!a.addr)
				break;
			cfg_flags_set(devs[a.dev], a.addr, 0, a.flags & SADDR_CASE_FLAGS);
		}
		tdev_unregister(devs[1]);
		tdev_unregister(devs[0]);
	}
}

// The chosen address is the best one whatever the order in which the candidates were added:
// the cached rule values of the best so far must not go stale when a later candidate takes
// its place.
static void selection_order_independent(struct ktest *t)
{
	static const struct saddr_cand cands[] = {
		{ 0, "fe80::a", 64, 0 },
		{ 0, "2001:db9::1", 64, ADDRF_DEPRECATED },
		{ 1, "2001:db8:0:2::1", 64, 0 },
		{ 0, "2001:db8:0:1::1", 48, 0 },
	};
	static const int orders[][4] = { { 0, 1, 2, 3 }, { 3, 2, 1, 0 }, { 1, 3, 0, 2 }, { 2, 0, 3, 1 } };

	for (const auto &o : orders) {
		struct net_device *devs[2] = { cfg_dev(t, "sao%d"), cfg_dev(t, "sao%d") };

		KTEST_ASSERT(t, devs[0] && devs[1]);
		for (int i : o) {
			KTEST_EXPECT(t, cfg_add(devs[cands[i].dev], cands[i].addr, cands[i].plen) == 0);
			KTEST_EXPECT(t, cfg_settled(devs[cands[i].dev], cands[i].addr));
			cfg_flags_set(devs[cands[i].dev], cands[i].addr, cands[i].flags, 0);
		}
		// Global scope, preferred, then the common prefix: 2001:db8:0:1::1 shares 48 bits
		// (its own prefix length) and 2001:db8:0:2::1 shares 62 of its 64.
		struct in6_addr dst = A6("2001:db8:0:1::99"), got = {}, want = A6("2001:db8:0:2::1");

		KTEST_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, nullptr, &dst, 0, &got), 0);
		KTEST_EXPECT_MSG(t, ipv6_addr_equal(&got, &want), "order %d%d%d%d: %pI6c", o[0], o[1],
				 o[2], o[3], &got);
		cfg_flags_set(devs[0], "2001:db9::1", 0, ADDRF_DEPRECATED);
		tdev_unregister(devs[1]);
		tdev_unregister(devs[0]);
	}
}

struct saddr_racer {
	struct completion done;
	volatile bool *stop;
	int picks, none, wrong;
};

static int saddr_race(void *data)
{
	struct saddr_racer *r = (struct saddr_racer *)data;
	struct in6_addr dst = A6("2001:db8::99"), a1 = A6("2001:db8::1"), a2 = A6("2001:db9::2"),
			lo = A6("::1");

	while (!READ_ONCE(*r->stop)) {
		struct in6_addr got = {};
		int err = ipv6_dev_get_saddr(&init_net, nullptr, &dst, 0, &got);

		if (err == -EADDRNOTAVAIL)
			r->none++;
		else if (err || !(ipv6_addr_equal(&got, &a1) || ipv6_addr_equal(&got, &a2) ||
				  ipv6_addr_equal(&got, &lo)))
			r->wrong++;
		r->picks++;
		cond_resched();
	}
	complete(&r->done);
	return 0;
}

// Selections on every other CPU while addresses come and go on two devices: each answer is
// an address that existed (the candidates, or the loopback's), never a freed record's bytes.
static void selection_races_changes(struct ktest *t)
{
	static struct saddr_racer racers[NR_CPUS];
	static volatile bool stop;
	struct net_device *d0 = cfg_dev(t, "sar%d"), *d1 = cfg_dev(t, "sar%d");
	int cpu, nr = 0;

	KTEST_ASSERT(t, d0 && d1);
	stop = false;
	for_each_online_cpu(cpu) {
		if (cpu == (int)smp_processor_id())
			continue;
		struct saddr_racer *r = &racers[nr];
		struct task_struct *task;

		memset(r, 0, sizeof(*r));
		r->stop = &stop;
		init_completion(&r->done);
		task = kthread_create(saddr_race, r, "saddr-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (int i = 0; i < 40; i++) {
		KTEST_EXPECT_EQ(t, cfg_add(d0, "2001:db8::1", 64, ADDRF_NOPREFIXROUTE), 0);
		KTEST_EXPECT_EQ(t, cfg_add(d1, "2001:db9::2", 64, ADDRF_NOPREFIXROUTE), 0);
		cfg_settled(d1, "2001:db9::2");
		struct in6_addr a = A6("2001:db8::1"), b = A6("2001:db9::2");
		rtnl_lock();
		KTEST_EXPECT_EQ(t, inet6_addr_del(&init_net, d0->ifindex, 0, &a, 64), 0);
		KTEST_EXPECT_EQ(t, inet6_addr_del(&init_net, d1->ifindex, 0, &b, 64), 0);
		rtnl_unlock();
	}
	WRITE_ONCE(stop, true);
	int picks = 0;
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d: %d wrong of %d", i,
				 racers[i].wrong, racers[i].picks);
		picks += racers[i].picks;
	}
	// With one CPU there is no racer, and nothing to check beyond the changes themselves.
	if (nr)
		KTEST_EXPECT(t, picks > 0);
	tdev_unregister(d1);
	tdev_unregister(d0);
}

KTEST_SUITE(ip6_saddr, KTEST_CASE(selection_rules), KTEST_CASE(selection_order_independent),
	    KTEST_CASE(selection_races_changes));
