// The address label policy table: the default labels, lookups through the function and through
// RTM_GETADDRLABEL, the refusals of the label requests, replacing (with the change counter),
// interface-specific entries ahead of the general one in either order of insertion, entries of
// another namespace, and the dump in match order.
#include "addrconf_cfg_fixture.h"
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>

static void *lbl_init(struct v6req *r, int type, u16 flags, int plen, int ifindex)
{
	struct ifaddrlblmsg *m = (struct ifaddrlblmsg *)v6req_init(r, type, flags, sizeof(*m));

	m->ifal_family = AF_INET6;
	m->ifal_prefixlen = (u8)plen;
	m->ifal_index = (u32)ifindex;
	return m;
}

// Adds (or with replace, replaces) pfx/plen on ifindex through routing netlink.
static int lbl_new(struct socket *s, const char *pfx, int plen, int ifindex, u32 label,
		   bool replace = false)
{
	struct v6req r;
	struct in6_addr a = A6(pfx);

	lbl_init(&r, RTM_NEWADDRLABEL, NLM_F_CREATE | (replace ? NLM_F_REPLACE : 0), plen, ifindex);
	v6req_put(&r, IFAL_ADDRESS, &a, 16);
	v6req_put_u32(&r, IFAL_LABEL, label);
	return v6req_ack(s, &r);
}

static int lbl_del(struct socket *s, const char *pfx, int plen, int ifindex)
{
	struct v6req r;
	struct in6_addr a = A6(pfx);

	lbl_init(&r, RTM_DELADDRLABEL, 0, plen, ifindex);
	v6req_put(&r, IFAL_ADDRESS, &a, 16);
	v6req_put_u32(&r, IFAL_LABEL, 1);
	return v6req_ack(s, &r);
}

struct lbl_answer {
	int err;
	u32 label;
	int prefixlen; // of the entry that matched
	u32 seq;
};

static struct lbl_answer lbl_get(struct socket *s, const char *addr, int ifindex)
{
	struct lbl_answer ans = {};
	struct v6req r;
	struct in6_addr a = A6(addr);
	struct nlattr *tb[IFAL_MAX + 1];

	lbl_init(&r, RTM_GETADDRLABEL, 0, 128, ifindex);
	v6req_put(&r, IFAL_ADDRESS, &a, 16);
	struct nlmsghdr *nlh = v6req_get(s, &r, &ans.err);
	if (!nlh)
		return ans;
	struct ifaddrlblmsg *m = (struct ifaddrlblmsg *)nlmsg_data(nlh);

	v6msg_attrs(nlh, sizeof(*m), tb, IFAL_MAX);
	ans.label = tb[IFAL_LABEL] ? nla_get_u32(tb[IFAL_LABEL]) : 0xdead;
	ans.prefixlen = nlh->nlmsg_type == RTM_NEWADDRLABEL ? m->ifal_prefixlen : -1;
	ans.seq = m->ifal_seq;
	return ans;
}

// ---- defaults ------------------------------------------------------------------------------

// Every default entry answers for the addresses inside it, by the function and by the get
// request; the longer prefix wins where two overlap, and the type restriction keeps the
// IPv4-mapped entry from IPv4-compatible addresses.
static void default_labels(struct ktest *t)
{
	static const struct {
		const char *addr;
		u32 label;
		int prefixlen;
	} cases[] = {
		{ "2001:0:1::1", 6, 32 },
		{ "2001:10::1", 7, 28 },
		{ "2001:1f::1", 7, 28 },
		{ "2001:db8::1", 1, 0 }, // outside 2001::/32
		{ "fc00::1", 5, 7 },
		{ "fdff::1", 5, 7 },
		{ "fec0::1", 11, 10 },
		{ "2002:c000:201::1", 2, 16 },
		{ "3ffe::1", 12, 16 },
		{ "::ffff:a00:1", 4, 96 }, // ::ffff:10.0.0.1
		{ "::a00:1", 3, 96 }, // IPv4-compatible ::10.0.0.1
		{ "::1", 0, 128 },
		{ "::2", 3, 96 },
		{ "::1:0:0:1", 1, 0 },
		{ "fe80::1", 1, 0 },
		{ "ff02::1", 1, 0 },
	};
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, s != nullptr);
	for (const auto &c : cases) {
		struct in6_addr a = A6(c.addr);
		u32 l = ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), 0);

		KTEST_EXPECT_MSG(t, l == c.label, "%s: label %u, want %u", c.addr, l, c.label);
		// Any interface index gives the same answer while only general entries exist.
		l = ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), 7);
		KTEST_EXPECT_MSG(t, l == c.label, "%s on 7: label %u", c.addr, l);

		struct lbl_answer ans = lbl_get(s, c.addr, 0);
		KTEST_EXPECT_MSG(t, ans.err == 0 && ans.label == c.label && ans.prefixlen == c.prefixlen,
				 "%s: get %d label %u /%d", c.addr, ans.err, ans.label, ans.prefixlen);
	}
	sock_release(s);
}

// ---- refusals ------------------------------------------------------------------------------

struct lbl_req_case {
	const char *name;
	int type;
	u16 flags;
	int family, plen, ifindex; // ifindex -1: the test device
	const char *addr; // nullptr: no address attribute
	int addr_len;
	bool with_label;
	u32 label;
	int err;
};

static const struct lbl_req_case lbl_req_cases[] = {
	{ "new: prefix length 129", RTM_NEWADDRLABEL, 0, AF_INET6, 129, 0, "2001:db8::", 16, true,
	  9, -EINVAL },
	{ "new: no address", RTM_NEWADDRLABEL, 0, AF_INET6, 64, 0, nullptr, 0, true, 9, -EINVAL },
	{ "new: address of 8 bytes", RTM_NEWADDRLABEL, 0, AF_INET6, 64, 0, "2001:db8::", 8, true,
	  9, -ERANGE },
	{ "new: no label", RTM_NEWADDRLABEL, 0, AF_INET6, 64, 0, "2001:db8::", 16, false, 0,
	  -EINVAL },
	{ "new: label 0xffffffff", RTM_NEWADDRLABEL, 0, AF_INET6, 64, 0, "2001:db8::", 16, true,
	  0xffffffff, -EINVAL },
	{ "new: no such interface", RTM_NEWADDRLABEL, 0, AF_INET6, 64, 999999, "2001:db8::", 16,
	  true, 9, -EINVAL },
	{ "new: mapped prefix longer than 96", RTM_NEWADDRLABEL, 0, AF_INET6, 100, 0, "::ffff:0:0",
	  16, true, 9, -EINVAL },
	{ "new: a default again", RTM_NEWADDRLABEL, NLM_F_CREATE, AF_INET6, 32, 0, "2001::", 16,
	  true, 9, -EEXIST },
	{ "new: a default again, bits past the prefix set", RTM_NEWADDRLABEL, NLM_F_CREATE,
	  AF_INET6, 32, 0, "2001:0:ffff::", 16, true, 9, -EEXIST },
	{ "del: absent prefix", RTM_DELADDRLABEL, 0, AF_INET6, 48, 0, "2001:db8::", 16, true, 9,
	  -ESRCH },
	{ "del: a default on another interface", RTM_DELADDRLABEL, 0, AF_INET6, 32, -1, "2001::",
	  16, true, 6, -ESRCH },
	{ "del: no label", RTM_DELADDRLABEL, 0, AF_INET6, 32, 0, "2001::", 16, false, 0, -EINVAL },
	{ "get: prefix length 64", RTM_GETADDRLABEL, 0, AF_INET6, 64, 0, "2001:db8::1", 16, false,
	  0, -EINVAL },
	{ "get: no address", RTM_GETADDRLABEL, 0, AF_INET6, 128, 0, nullptr, 0, false, 0, -EINVAL },
	{ "get: no such interface", RTM_GETADDRLABEL, 0, AF_INET6, 128, 999999, "2001:db8::1", 16,
	  false, 0, -EINVAL },
};

static void request_errors(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "lbl%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (const auto &c : lbl_req_cases) {
		struct v6req r;
		struct ifaddrlblmsg *m = (struct ifaddrlblmsg *)lbl_init(
			&r, c.type, c.flags, c.plen, c.ifindex < 0 ? dev->ifindex : c.ifindex);

		m->ifal_family = (u8)c.family;
		if (c.addr) {
			struct in6_addr a = A6(c.addr);

			v6req_put(&r, IFAL_ADDRESS, &a, c.addr_len);
		}
		if (c.with_label)
			v6req_put_u32(&r, IFAL_LABEL, c.label);
		int err = v6req_ack(s, &r);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.name, err, c.err);
	}
	// Nothing the refused requests named made it into the table.
	struct in6_addr a = A6("2001:db8::1");
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), 0), 1u);
	a = A6("2001::1");
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), dev->ifindex), 6u);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- changes -------------------------------------------------------------------------------

// An existing prefix is refused without the replace flag and changed in place with it; every
// insertion moves the change counter by one; delete restores what the lookup saw before.
static void replace_and_seq(struct ktest *t)
{
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, s != nullptr);
	struct lbl_answer before = lbl_get(s, "2001:db8:1::5", 0);
	KTEST_EXPECT_EQ(t, before.err, 0);
	KTEST_EXPECT_EQ(t, before.label, 1u);

	KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, 0, 20), 0);
	struct lbl_answer a1 = lbl_get(s, "2001:db8:1::5", 0);
	KTEST_EXPECT_EQ(t, a1.label, 20u);
	KTEST_EXPECT_EQ(t, a1.prefixlen, 32);
	KTEST_EXPECT_EQ(t, a1.seq, before.seq + 1);

	KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, 0, 21), -EEXIST);
	KTEST_EXPECT_EQ(t, lbl_get(s, "2001:db8:1::5", 0).label, 20u);
	KTEST_EXPECT_EQ(t, lbl_get(s, "2001:db8:1::5", 0).seq, a1.seq);

	KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, 0, 21, true), 0);
	struct lbl_answer a2 = lbl_get(s, "2001:db8:1::5", 0);
	KTEST_EXPECT_EQ(t, a2.label, 21u);
	KTEST_EXPECT_EQ(t, a2.seq, a1.seq + 1);

	// Deletion names the prefix; bits beyond its length do not matter.
	KTEST_EXPECT_EQ(t, lbl_del(s, "2001:db8:ffff::", 32, 0), 0);
	KTEST_EXPECT_EQ(t, lbl_del(s, "2001:db8::", 32, 0), -ESRCH);
	struct lbl_answer a3 = lbl_get(s, "2001:db8:1::5", 0);
	KTEST_EXPECT_EQ(t, a3.label, 1u);
	KTEST_EXPECT_EQ(t, a3.seq, a2.seq);
	sock_release(s);
}

// An interface-specific entry precedes the general one of the same prefix whichever came
// first, so lookups on that interface get its label and the others the general one.
static void interface_entries(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "lbl%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (int order = 0; order < 2; order++) {
		if (order == 0) {
			KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, 0, 30), 0);
			KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, dev->ifindex, 31), 0);
		} else {
			KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, dev->ifindex, 31), 0);
			KTEST_EXPECT_EQ(t, lbl_new(s, "2001:db8::", 32, 0, 30), 0);
		}
		struct in6_addr a = A6("2001:db8::77");
		int type = __ipv6_addr_type(&a);

		KTEST_EXPECT_MSG(t, ipv6_addr_label(&init_net, &a, type, dev->ifindex) == 31,
				 "order %d", order);
		KTEST_EXPECT_MSG(t, ipv6_addr_label(&init_net, &a, type, 0) == 30, "order %d", order);
		KTEST_EXPECT_MSG(t, lbl_get(s, "2001:db8::77", dev->ifindex).label == 31, "order %d",
				 order);
		KTEST_EXPECT_MSG(t, lbl_get(s, "2001:db8::77", 1).label == 30, "order %d", order);
		KTEST_EXPECT_EQ(t, lbl_del(s, "2001:db8::", 32, dev->ifindex), 0);
		KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, type, dev->ifindex), 30u);
		KTEST_EXPECT_EQ(t, lbl_del(s, "2001:db8::", 32, 0), 0);
	}
	sock_release(s);
	tdev_unregister(dev);
}

// Entries are tagged with their namespace: another namespace's entries answer only there, and
// its entry of the same prefix neither hides nor duplicates this namespace's.
static void other_namespace(struct ktest *t)
{
	// Only compared, never followed.
	static struct net other;
	struct in6_addr p = A6("2001:db8::"), a = A6("2001:db8::1");
	int type = __ipv6_addr_type(&a);

	KTEST_EXPECT_EQ(t, ip6addrlbl_add(&other, &p, 32, 0, 40, 0), 0);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&other, &a, type, 0), 40u);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, type, 0), 1u);
	// Nothing else in the other namespace: an address outside the prefix finds no label.
	struct in6_addr b = A6("2001:db9::1");
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&other, &b, type, 0), 0xffffffffu);

	KTEST_EXPECT_EQ(t, ip6addrlbl_add(&init_net, &p, 32, 0, 41, 0), 0);
	// Both exist now; the same key again is refused in each namespace.
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(&other, &p, 32, 0, 42, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(&init_net, &p, 32, 0, 43, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&other, &a, type, 0), 40u);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, type, 0), 41u);

	KTEST_EXPECT_EQ(t, ip6addrlbl_del(&other, &p, 32, 0), 0);
	KTEST_EXPECT_EQ(t, ip6addrlbl_del(&other, &p, 32, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, type, 0), 41u);
	KTEST_EXPECT_EQ(t, ip6addrlbl_del(&init_net, &p, 32, 0), 0);
}

// The dump lists this namespace's entries in match order, each with the family, its prefix
// length, interface and label.
static void dump_order(struct ktest *t)
{
	static const struct {
		const char *prefix;
		int plen;
		u32 label;
	} want[] = {
		{ "::1", 128, 0 },	{ "::", 96, 3 },      { "::ffff:0:0", 96, 4 },
		{ "2001::", 32, 6 },	{ "2001:10::", 28, 7 }, { "3ffe::", 16, 12 },
		{ "2002::", 16, 2 },	{ "fec0::", 10, 11 },	{ "fc00::", 7, 5 },
		{ "::", 0, 1 },
	};
	struct socket *s = rt_open(t);
	struct v6req r;
	static struct net other;
	struct in6_addr p = A6("2001:db8::");

	KTEST_ASSERT(t, s != nullptr);
	// Another namespace's entry stays out of this namespace's dump.
	KTEST_EXPECT_EQ(t, ip6addrlbl_add(&other, &p, 48, 0, 50, 0), 0);
	lbl_init(&r, RTM_GETADDRLABEL, NLM_F_DUMP, 0, 0);
	KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) >= 0);
	int n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int i) {
		struct ifaddrlblmsg *m = (struct ifaddrlblmsg *)nlmsg_data(nlh);
		struct nlattr *tb[IFAL_MAX + 1];

		v6msg_attrs(nlh, sizeof(*m), tb, IFAL_MAX);
		if (i >= (int)ARRAY_SIZE(want))
			return 1;
		struct in6_addr wp = A6(want[i].prefix);
		KTEST_EXPECT_MSG(t, nlh->nlmsg_type == RTM_NEWADDRLABEL && (nlh->nlmsg_flags & NLM_F_MULTI),
				 "entry %d: type %d", i, nlh->nlmsg_type);
		KTEST_EXPECT_MSG(t, m->ifal_family == AF_INET6 && m->ifal_prefixlen == want[i].plen &&
					    m->ifal_index == 0,
				 "entry %d: /%d on %u", i, m->ifal_prefixlen, m->ifal_index);
		KTEST_EXPECT_MSG(t, tb[IFAL_ADDRESS] && !memcmp(nla_data(tb[IFAL_ADDRESS]), &wp, 16),
				 "entry %d: prefix", i);
		KTEST_EXPECT_MSG(t, tb[IFAL_LABEL] && nla_get_u32(tb[IFAL_LABEL]) == want[i].label,
				 "entry %d: label", i);
		return 1;
	});
	KTEST_EXPECT_EQ(t, n, (int)ARRAY_SIZE(want));
	KTEST_EXPECT_EQ(t, ip6addrlbl_del(&other, &p, 48, 0), 0);
	sock_release(s);
}

// ---- concurrency ---------------------------------------------------------------------------

struct lbl_racer {
	struct completion done;
	bool writer;
	int lookups, wrong;
};

static int lbl_race(void *data)
{
	struct lbl_racer *r = (struct lbl_racer *)data;
	struct in6_addr p = A6("2001:db8::"), a = A6("2001:db8::1"), b = A6("2001:0:1::1");
	int ta = __ipv6_addr_type(&a), tb = __ipv6_addr_type(&b);

	for (int i = 0; i < 3000; i++) {
		if (r->writer) {
			// Replaced in place every time; an interface entry of the same prefix
			// comes and goes in front of it.
			if (ip6addrlbl_add(&init_net, &p, 32, 0, 20 + (i & 1), 1))
				r->wrong++;
			if (!(i % 3) && ip6addrlbl_add(&init_net, &p, 32, 3, 22, 0))
				r->wrong++;
			if ((i % 3) == 2 && ip6addrlbl_del(&init_net, &p, 32, 3))
				r->wrong++;
		} else {
			u32 l = ipv6_addr_label(&init_net, &a, ta, 0);

			r->lookups++;
			if (l != 20 && l != 21)
				r->wrong++;
			l = ipv6_addr_label(&init_net, &a, ta, 3);
			if (l != 20 && l != 21 && l != 22)
				r->wrong++;
			if (ipv6_addr_label(&init_net, &b, tb, 0) != 6)
				r->wrong++;
		}
		if (!(i % 32))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

// Lookups on every CPU while one CPU replaces an entry and adds and removes another in front
// of it: a lookup always finds the entry (old or new label, never the default behind it or a
// freed one), and entries nobody touches keep answering.
static void lookups_race_changes(struct ktest *t)
{
	static struct lbl_racer racers[NR_CPUS];
	struct in6_addr p = A6("2001:db8::");
	int cpu, nr = 0;

	KTEST_ASSERT(t, ip6addrlbl_add(&init_net, &p, 32, 0, 20, 0) == 0);
	for_each_online_cpu(cpu) {
		struct lbl_racer *r = &racers[nr];
		struct task_struct *task;

		memset(r, 0, sizeof(*r));
		r->writer = nr == 0;
		init_completion(&r->done);
		task = kthread_create(lbl_race, r, "lbl-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d: %d wrong", i, racers[i].wrong);
		if (i)
			KTEST_EXPECT_EQ(t, racers[i].lookups, 3000);
	}
	ip6addrlbl_del(&init_net, &p, 32, 3);
	KTEST_EXPECT_EQ(t, ip6addrlbl_del(&init_net, &p, 32, 0), 0);
	struct in6_addr a = A6("2001:db8::1");
	KTEST_EXPECT_EQ(t, ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), 3), 1u);
}

KTEST_SUITE(ip6_addrlabel, KTEST_CASE(default_labels), KTEST_CASE(request_errors),
	    KTEST_CASE(replace_and_seq), KTEST_CASE(interface_entries), KTEST_CASE(other_namespace),
	    KTEST_CASE(dump_order), KTEST_CASE(lookups_race_changes));
