// Collection and listing of IPv6 routes: what aging removes and keeps, the collection timer,
// a collector that is busy, the routing-netlink dump resumed across changes and its one null
// route, and the /proc/net/ipv6_route lines (also read in small pieces).
#include "fib6_fixture.h"
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include "../core/net_testkit.h"

// ---- collection ----

static void gc_ages_expired_and_idle_routes(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *gone_exp, *kept_exp, *idle_clone, *used_clone, *fresh_clone, *gw_clone,
		*plain;
	struct timer_list *timer;
	unsigned long now = jiffies;

	if (!f6ns_start(t, &ns))
		goto out;
	timer = &ns.net->ipv6.ip6_fib_timer;
	gone_exp = f6_route(&ns, A6(0x2001, 0xdb8, 1), 48);
	kept_exp = f6_route(&ns, A6(0x2001, 0xdb8, 2), 48);
	idle_clone = f6_route(&ns, A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1), 128, 0, RT6F_UP | RT6F_CACHE);
	used_clone = f6_route(&ns, A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 2), 128, 0, RT6F_UP | RT6F_CACHE);
	fresh_clone = f6_route(&ns, A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 3), 128, 0, RT6F_UP | RT6F_CACHE);
	gw_clone = f6_route(&ns, A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 4), 128, 0,
			    RT6F_UP | RT6F_CACHE | RT6F_GATEWAY);
	plain = f6_route(&ns, A6(0x2001, 0xdb8, 4), 48);
	KTEST_ASSERT(t, gone_exp && kept_exp && idle_clone && used_clone && fresh_clone && gw_clone &&
				plain);

	KTEST_EXPECT(t, !timer_pending(timer));
	rt6_set_expires(gone_exp, now + 10);
	KTEST_EXPECT_EQ(t, f6_add(&ns, gone_exp), 0);
	// An expiring route arms the collection one interval from now.
	KTEST_EXPECT(t, timer_pending(timer));
	KTEST_EXPECT(t, time_after_eq(timer->expires, now + ns.net->ipv6.sysctl.ip6_rt_gc_interval));
	rt6_set_expires(kept_exp, now + 100 * HZ);
	KTEST_EXPECT_EQ(t, f6_add(&ns, kept_exp), 0);
	{
		struct rt6_info *const more[] = { idle_clone, used_clone, fresh_clone, gw_clone, plain };

		for (struct rt6_info *c : more)
			KTEST_EXPECT_EQ(t, f6_add(&ns, c), 0);
	}
	// Idle clones: unused for longer than the timeout given to the collection.
	idle_clone->dst.lastuse = now - 200;
	used_clone->dst.lastuse = now - 200;
	dst_hold(&used_clone->dst);
	fresh_clone->dst.lastuse = jiffies + 1000;
	gw_clone->dst.lastuse = jiffies + 1000;
	gone_exp->dst.expires = jiffies - 1;

	fib6_run_gc(100, ns.net, true);

	static const struct {
		const char *what;
		int idx;
		bool kept;
	} cases[] = {
		{ "expired route", 0, false },
		{ "route expiring later", 1, true },
		{ "idle clone", 2, false },
		{ "clone in use", 3, true },
		{ "recently used clone", 4, true },
		{ "clone through a gateway not known as a router", 5, false },
		{ "plain route", 6, true },
	};
	{
		const struct in6_addr probe[] = {
			A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 9),
			A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1), A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 2),
			A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 3), A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 4),
			A6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 9),
		};
		struct rt6_info *const rts[] = { gone_exp, kept_exp, idle_clone, used_clone,
						 fresh_clone, gw_clone, plain };

		for (const auto &c : cases) {
			// Only what is kept may be looked at: the others are freed.
			struct rt6_info *got = f6_lookup(ns.tb, probe[c.idx]);

			KTEST_EXPECT_MSG(t, (got == rts[c.idx]) == c.kept, "%s", c.what);
		}
	}
	// Work is left (the later expiry, the kept clones): the timer stays armed for a rounded
	// interval; the collection time is recorded.
	KTEST_EXPECT(t, timer_pending(timer));
	KTEST_EXPECT(t, time_after_eq(jiffies, ns.net->ipv6.ip6_rt_last_gc));
	KTEST_EXPECT(t, time_after_eq(ns.net->ipv6.ip6_rt_last_gc, now));
	f6_check_all(t, &ns);

	// With nothing that expires or is a clone left, a collection stops the timer.
	dst_release(&used_clone->dst);
	{
		struct rt6_info *const rest[] = { kept_exp, used_clone, fresh_clone };

		for (struct rt6_info *c : rest)
			KTEST_EXPECT_EQ(t, f6_del(&ns, c), 0);
	}
	fib6_run_gc(0, ns.net, true);
	KTEST_EXPECT(t, !timer_pending(timer));
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 9)) == plain);
out:
	f6ns_stop(t, &ns);
}

static void busy_collector_retries_in_a_second(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *exp;
	struct timer_list *timer;

	if (!f6ns_start(t, &ns))
		goto out;
	timer = &ns.net->ipv6.ip6_fib_timer;
	exp = f6_route(&ns, A6(0x2001, 0xdb8, 1), 48);
	KTEST_ASSERT(t, exp != nullptr);
	rt6_set_expires(exp, jiffies + 10);
	KTEST_EXPECT_EQ(t, f6_add(&ns, exp), 0);
	exp->dst.expires = jiffies - 1;
	del_timer_sync(timer);

	// Another collection holds the lock: a non-forced one does not wait, it comes back.
	spin_lock_bh(&fib6_gc_lock);
	{
		unsigned long before = jiffies;

		fib6_run_gc(0, ns.net, false);
		KTEST_EXPECT(t, timer_pending(timer));
		KTEST_EXPECT(t, time_after(timer->expires, before));
		KTEST_EXPECT(t, !time_after(timer->expires, jiffies + HZ));
	}
	spin_unlock_bh(&fib6_gc_lock);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1)) == exp);

	// Free again, the same call collects.
	fib6_run_gc(0, ns.net, false);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1)) == nullptr);
	KTEST_EXPECT(t, !timer_pending(timer));
out:
	f6ns_stop(t, &ns);
}

// ---- routing-netlink dump ----

#define F6_DUMP_MAX 1000

struct f6_dump_seen {
	struct in6_addr dst[F6_DUMP_MAX];
	int plen[F6_DUMP_MAX];
	int n;
};

// Counts the routes of F6_TABLE in one message; 1 when it is one of them.
static int f6_dump_note(struct f6_dump_seen *s, const struct nlmsghdr *nlh)
{
	struct nlattr *tb[RTA_MAX + 1];
	const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);

	if (nlh->nlmsg_type != RTM_NEWROUTE || rtm->rtm_family != AF_INET6)
		return -1;
	if (nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, nullptr) < 0)
		return -1;
	if (!tb[RTA_TABLE] || nla_get_u32(tb[RTA_TABLE]) != F6_TABLE)
		return 0;
	if (s->n < F6_DUMP_MAX) {
		memset(&s->dst[s->n], 0, sizeof(s->dst[0]));
		if (tb[RTA_DST])
			memcpy(&s->dst[s->n], nla_data(tb[RTA_DST]), 16);
		s->plen[s->n] = rtm->rtm_dst_len;
	}
	s->n++;
	return 1;
}

static int f6_dump_count(const struct f6_dump_seen *s, const struct in6_addr &a, int plen)
{
	int c = 0;

	for (int i = 0; i < s->n && i < F6_DUMP_MAX; i++)
		c += s->plen[i] == plen && ipv6_addr_equal(&s->dst[i], &a);
	return c;
}

static void dump_resumes_across_changes(struct ktest *t)
{
	KTEST_BIG(struct f6_dump_seen, seen_buf, 1);
	struct f6_dump_seen &seen = seen_buf[0];
	static struct rt6_info *rts[600];
	struct f6ns ns;
	struct socket *rt = nullptr;
	struct {
		struct nlmsghdr h;
		struct rtmsg m;
	} req;
	struct rt6_info *late;
	int n = 0, first, rest;
	int gone[2] = { -1, -1 };

	if (!f6ns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, __sock_create(ns.net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &rt, 1) == 0);
	// Many routes, so that the dump needs several steps even with the large buffers a dump
	// grows to after the first read; their addresses grow with i, and so does the walk order.
	for (int i = 0; i < (int)ARRAY_SIZE(rts); i++) {
		rts[n] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)(i * 97)), 48);
		KTEST_ASSERT(t, rts[n] != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, rts[n]), 0);
		n++;
	}

	memset(&seen, 0, sizeof(seen));
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = 7;
	req.m.rtm_family = AF_INET6;
	KTEST_ASSERT(t, rt_send(rt, &req, sizeof(req)) > 0);

	// The first step only.
	first = rt_read(rt);
	KTEST_ASSERT(t, first > 0);
	{
		int rem = first;

		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, rem);
		     nlh = nlmsg_next(nlh, &rem)) {
			KTEST_ASSERT(t, nlh->nlmsg_type != NLMSG_DONE);
			f6_dump_note(&seen, nlh);
		}
	}
	KTEST_EXPECT(t, seen.n > 0 && seen.n < n);

	// Meanwhile: a new route at the far end of the walk (the tree changes shape, the walk
	// starts over and suppresses what it sent), and two routes not yet sent go away.
	late = f6_route(&ns, A6(0xffff, 0xffff), 32);
	KTEST_ASSERT(t, late != nullptr);
	KTEST_EXPECT_EQ(t, f6_add(&ns, late), 0);
	for (int i = n - 1, k = 0; i >= 0 && k < 2; i--) {
		if (f6_dump_count(&seen, rts[i]->rt6i_dst.addr, 48) == 0) {
			gone[k++] = i;
			KTEST_EXPECT_EQ(t, f6_del(&ns, rts[i]), 0);
		}
	}
	KTEST_EXPECT(t, gone[1] >= 0);

	rest = rt_read_dump(rt, [&](struct nlmsghdr *nlh, int) { return f6_dump_note(&seen, nlh) > 0 ? 1 : 0; });
	KTEST_EXPECT(t, rest > 0);
	for (int i = 0; i < n; i++) {
		int c = f6_dump_count(&seen, A6(0x2001, 0xdb8, (u16)(i * 97)), 48);
		bool was_gone = i == gone[0] || i == gone[1];

		KTEST_EXPECT_MSG(t, c == (was_gone ? 0 : 1), "route %d listed %d times", i, c);
	}
	KTEST_EXPECT_EQ(t, f6_dump_count(&seen, A6(0xffff, 0xffff), 32), 1);
out:
	if (rt)
		sock_release(rt);
	f6ns_stop(t, &ns);
}

// Every table's empty root holds the one null route: a dump over several tables (main, local
// and the fixture's) lists it once, and still lists every table's own routes.
static void dump_lists_null_route_once(struct ktest *t)
{
	struct f6ns ns;
	struct socket *rt = nullptr;
	struct {
		struct nlmsghdr h;
		struct rtmsg m;
	} req;
	int null_routes = 0, fixture_routes = 0;
	int n;

	if (!f6ns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, __sock_create(ns.net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &rt, 1) == 0);
	{
		struct rt6_info *r = f6_route(&ns, A6(0x2001, 0xdb8, 0x77), 48);

		KTEST_ASSERT(t, r != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, r), 0);
	}
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = 8;
	req.m.rtm_family = AF_INET6;
	KTEST_ASSERT(t, rt_send(rt, &req, sizeof(req)) > 0);
	n = rt_read_dump(rt, [&](struct nlmsghdr *nlh, int) {
		const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);
		struct nlattr *tb[RTA_MAX + 1];

		if (nlh->nlmsg_type != RTM_NEWROUTE ||
		    nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, nullptr) < 0)
			return 0;
		if (rtm->rtm_type == RTN_UNREACHABLE && rtm->rtm_dst_len == 0 && tb[RTA_PRIORITY] &&
		    nla_get_u32(tb[RTA_PRIORITY]) == ~0U)
			null_routes++;
		if (tb[RTA_TABLE] && nla_get_u32(tb[RTA_TABLE]) == F6_TABLE)
			fixture_routes++;
		return 1;
	});
	KTEST_EXPECT(t, n > 0);
	KTEST_EXPECT_EQ(t, null_routes, 1);
	KTEST_EXPECT_EQ(t, fixture_routes, 1);
out:
	if (rt)
		sock_release(rt);
	f6ns_stop(t, &ns);
}

// ---- /proc/net/ipv6_route ----

#define F6_PROC_DIR "/kt-f6-proc"

static bool f6_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, F6_PROC_DIR, "/net");
}

static void f6_hex(char *out, const struct in6_addr &a)
{
	static const char digits[] = "0123456789abcdef";

	for (int i = 0; i < 16; i++) {
		out[2 * i] = digits[a.s6_addr[i] >> 4];
		out[2 * i + 1] = digits[a.s6_addr[i] & 15];
	}
	out[32] = '\0';
}

static int f6_count_lines(const char *text, const char *line)
{
	int c = 0;
	size_t len = strlen(line);

	for (const char *p = text; (p = strstr(p, line)) != nullptr; p += len)
		if (p == text || p[-1] == '\n')
			c++;
	return c;
}

static void proc_route_lines(struct ktest *t)
{
	KTEST_BIG(char, whole, 32768);
	KTEST_BIG(char, pieces, 32768);
	static struct rt6_info *rts[40];
	struct net_device *dev = nullptr;
	struct fib6_table *tb;
	struct f6ns ns; // only its device and table fields: the file shows the initial namespace
	char line[200], d[33], s[33], g[33];

	memset(&ns, 0, sizeof(ns));
	if (!f6_proc_mounted(t) || !f6_ops_ready())
		return;
	dev = tdev_register(t, "f6p%d");
	if (!dev)
		return;
	rtnl_lock();
	tb = fib6_new_table(&init_net, F6_TABLE + 1);
	rtnl_unlock();
	KTEST_ASSERT(t, tb != nullptr);
	ns.net = &init_net;
	ns.dev[0] = ns.dev[1] = dev;
	ns.tb = tb;
	ns.made_at_start = atomic_read(&f6_made);
	ns.destroyed_at_start = atomic_read(&f6_destroyed);

	for (int i = 0; i < (int)ARRAY_SIZE(rts); i++) {
		if (i % 3 == 0)
			rts[i] = f6_gw_route(&ns, A6(0x2001, 0xdb8, 0x6000, (u16)i), 64,
					     A6(0xfe80, 0, 0, 0, 0, 0, 0, (u16)(i + 1)), 100 + (u32)i);
		else if (i % 3 == 1)
			rts[i] = f6_src_route(&ns, A6(0x2001, 0xdb8, 0x6000, (u16)i), 64,
					      A6(0x2001, 0xdb8, 0x7000), 48, 100 + (u32)i);
		else
			rts[i] = f6_route(&ns, A6(0x2001, 0xdb8, 0x6000, (u16)i, 0, 0, 0, 1), 128,
					  100 + (u32)i, RT6F_UP | RT6F_NONEXTHOP);
		KTEST_ASSERT(t, rts[i] != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, rts[i]), 0);
	}
	dst_hold(&rts[0]->dst);
	rts[0]->dst.__use = 0x1234;

	KTEST_EXPECT(t, netkit_read_chunked(F6_PROC_DIR "/net/ipv6_route", whole, sizeof(whole), 4096) > 0);
	static const size_t chunks[] = { 1, 37, 150 };

	for (size_t chunk : chunks) {
		KTEST_EXPECT(t, netkit_read_chunked(F6_PROC_DIR "/net/ipv6_route", pieces, sizeof(pieces),
						chunk) > 0);
		for (int i = 0; i < (int)ARRAY_SIZE(rts); i++) {
			struct rt6_info *rt = rts[i];

			f6_hex(d, rt->rt6i_dst.addr);
			f6_hex(s, rt->rt6i_src.addr);
			if (rt->rt6i_flags & RT6F_GATEWAY)
				f6_hex(g, rt->rt6i_gateway);
			else
				strcpy(g, "00000000000000000000000000000000");
			snprintf(line, sizeof(line), "%s %02x %s %02x %s %08x %08x %08x %08x %8s\n", d,
				 rt->rt6i_dst.plen, s, rt->rt6i_src.plen, g, rt->rt6i_metric,
				 atomic_read(&rt->dst.__refcnt), rt->dst.__use, rt->rt6i_flags, dev->name);
			KTEST_EXPECT_MSG(t, f6_count_lines(pieces, line) == 1,
					 "chunk %u: route %d listed %d times: %s", (unsigned)chunk, i,
					 f6_count_lines(pieces, line), line);
			if (chunk == 1)
				KTEST_EXPECT_MSG(t, f6_count_lines(whole, line) == 1, "whole: %s", line);
		}
	}
	dst_release(&rts[0]->dst);
	fib6_clean_all(&init_net, f6_is_fixture_route, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&f6_made) - ns.made_at_start,
			atomic_read(&f6_destroyed) - ns.destroyed_at_start);
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_fib_list,
	    KTEST_CASE(gc_ages_expired_and_idle_routes),
	    KTEST_CASE(busy_collector_retries_in_a_second),
	    KTEST_CASE(dump_resumes_across_changes), KTEST_CASE(dump_lists_null_route_once),
	    KTEST_CASE(proc_route_lines));
