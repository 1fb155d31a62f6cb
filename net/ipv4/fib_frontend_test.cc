// FIB front end: route requests and their refusals, table dumps, the kernel's routes for
// interface addresses, address classes, the legacy route ioctls, the FIB-lookup protocol and
// reverse-path validation. Each case runs in a namespace of its own (fib_frontend_fixture.h).
#include "fib_frontend_fixture.h"
#include "fib_lookup.h"
#include <net/route.h>
#include <norvo/skbuff.h>
#include <norvo/uaccess.h>
#include <norvo/sockios.h>

static constexpr __be32 NET10 = A4(10, 0, 0, 0);

// ---- route requests ----

enum rreq_fault {
	RF_NONE,
	RF_SHORT_TABLE, // RTA_TABLE of 2 bytes
	RF_SHORT_DST, // RTA_DST of 2 bytes
	RF_SHORT_HEADER, // the message ends inside the route header
};

struct rreq_case {
	const char *what;
	int type;
	u16 flags;
	__be32 dst;
	int dst_len;
	u32 table;
	u8 rtype;
	enum rreq_fault fault;
	int want;
};

static void route_requests(struct ktest *t)
{
	static const struct rreq_case cases[] = {
		{ "add", RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, A4(10, 9, 0, 0), 16, 100,
		  RTN_UNICAST, RF_NONE, 0 },
		{ "add again, exclusive", RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, A4(10, 9, 0, 0), 16,
		  100, RTN_UNICAST, RF_NONE, -EEXIST },
		{ "host bits", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 9, 0, 1), 16, 100, RTN_UNICAST,
		  RF_NONE, -EINVAL },
		{ "prefix 33", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 9, 0, 0), 33, 100, RTN_UNICAST,
		  RF_NONE, -EINVAL },
		{ "type 12", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 9, 0, 0), 16, 100, 12, RF_NONE,
		  -EINVAL },
		{ "short table id", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 3, 0, 0), 16, 100, RTN_UNICAST,
		  RF_SHORT_TABLE, -ERANGE },
		{ "short destination", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 3, 0, 0), 16, 100,
		  RTN_UNICAST, RF_SHORT_DST, -ERANGE },
		{ "short header", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 3, 0, 0), 16, 100, RTN_UNICAST,
		  RF_SHORT_HEADER, -EINVAL },
		{ "no create flag", RTM_NEWROUTE, 0, A4(10, 4, 0, 0), 16, 100, RTN_UNICAST, RF_NONE,
		  -ENOENT },
		{ "table id above 255", RTM_NEWROUTE, NLM_F_CREATE, A4(10, 9, 0, 0), 16, 70000,
		  RTN_UNICAST, RF_NONE, 0 },
		{ "delete, no such table", RTM_DELROUTE, 0, A4(10, 9, 0, 0), 16, 4242, RTN_UNICAST,
		  RF_NONE, -ESRCH },
		{ "delete, no such route", RTM_DELROUTE, 0, A4(10, 8, 0, 0), 16, 100, RTN_UNICAST,
		  RF_NONE, -ESRCH },
		{ "delete", RTM_DELROUTE, 0, A4(10, 9, 0, 0), 16, 100, RTN_UNICAST, RF_NONE, 0 },
		{ "delete again", RTM_DELROUTE, 0, A4(10, 9, 0, 0), 16, 100, RTN_UNICAST, RF_NONE,
		  -ESRCH },
	};
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);

	for (const struct rreq_case &c : cases) {
		struct rreq r;

		rreq_init(&r, c.type, c.flags, c.fault == RF_SHORT_DST ? 0 : c.dst, c.dst_len,
			  c.fault == RF_SHORT_TABLE ? 0 : c.table, c.rtype);
		if (c.fault == RF_SHORT_DST) {
			u16 half = 0x0a09;

			rreq_put(&r, RTA_DST, &half, 2);
		}
		if (c.fault == RF_SHORT_TABLE) {
			u16 half = 100;

			rreq_put(&r, RTA_TABLE, &half, 2);
		}
		rreq_put_u32(&r, RTA_OIF, (u32)ns.dev[0]->ifindex);
		if (c.fault == RF_SHORT_HEADER)
			r.h.nlmsg_len = NLMSG_HDRLEN + 8;
		KTEST_EXPECT_MSG(t, rreq_send(ns.rt, &r) == c.want, "%s", c.what);
	}

	// What the requests left behind: only the route of the table above 255.
	{
		struct fib_result res;
		struct flowi4 fl4;
		struct fib_table *tb = fib_get_table(ns.net, 100);

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = A4(10, 9, 1, 2);
		KTEST_ASSERT(t, tb != nullptr);
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), -EAGAIN);
		tb = fib_get_table(ns.net, 70000);
		KTEST_EXPECT(t, tb != nullptr);
		if (tb) {
			KTEST_EXPECT_EQ(t, fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), 0);
			KTEST_EXPECT_EQ(t, res.prefixlen, 16);
			KTEST_EXPECT(t, res.fi->fib_nh[0].nh_dev == ns.dev[0]);
		}
		rcu_read_unlock();
		KTEST_EXPECT(t, fib_get_table(ns.net, 4242) == nullptr);
	}
out:
	fibns_stop(&ns);
}

static const u32 dump_table_ids[] = { 100, 70000 };

static void dump_tables(struct ktest *t)
{
	static struct route_rec recs[ROUTE_REC_MAX];
	struct fibns ns;
	struct rreq r;
	int n;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	for (u32 table : dump_table_ids) {
		rreq_init(&r, RTM_NEWROUTE, NLM_F_CREATE, A4(10, 20, 0, 0), 16, table);
		rreq_put_u32(&r, RTA_OIF, (u32)ns.dev[0]->ifindex);
		rreq_put_u32(&r, RTA_PRIORITY, 7);
		KTEST_EXPECT_EQ(t, rreq_send(ns.rt, &r), 0);
	}

	n = route_dump(ns.rt, recs);
	KTEST_EXPECT_GE(t, n, 6); // two requested, four for the address
	for (u32 table : dump_table_ids) {
		const struct route_rec *rec = route_find(recs, n, table, A4(10, 20, 0, 0), 16);

		KTEST_EXPECT_MSG(t, rec != nullptr, "table %u", table);
		if (rec) {
			KTEST_EXPECT_EQ(t, rec->priority, 7u);
			KTEST_EXPECT_EQ(t, rec->oif, ns.dev[0]->ifindex);
			KTEST_EXPECT_EQ(t, rec->protocol, RTPROT_STATIC);
		}
	}
	// Local and main share one trie, yet each route is dumped once, under its own table.
	KTEST_EXPECT(t, route_find(recs, n, RT_TABLE_LOCAL, A4(10, 0, 0, 1), 32) != nullptr);
	KTEST_EXPECT(t, route_find(recs, n, RT_TABLE_MAIN, A4(10, 0, 0, 1), 32) == nullptr);
	KTEST_EXPECT(t, route_find(recs, n, RT_TABLE_MAIN, NET10, 24) != nullptr);
	KTEST_EXPECT(t, route_find(recs, n, RT_TABLE_LOCAL, NET10, 24) == nullptr);

	// Cached route entries are asked for with the cloned flag: IPv4 shows none.
	KTEST_EXPECT_EQ(t, route_dump(ns.rt, recs, RTM_F_CLONED), 0);
out:
	fibns_stop(&ns);
}

// ---- kernel routes of interface addresses ----

struct want_route {
	u32 table;
	__be32 dst;
	int dst_len;
	u8 type, scope;
};

#define WR_LOCAL(a) { RT_TABLE_LOCAL, a, 32, RTN_LOCAL, RT_SCOPE_HOST }
#define WR_BCAST(a) { RT_TABLE_LOCAL, a, 32, RTN_BROADCAST, RT_SCOPE_LINK }
#define WR_SUBNET(a, l) { RT_TABLE_MAIN, a, l, RTN_UNICAST, RT_SCOPE_LINK }

// The routes on dev are exactly want (any order), all of the kernel, with source src.
static void expect_dev_routes(struct ktest *t, struct fibns *ns, struct net_device *dev,
			      __be32 src, const struct want_route *want, int nwant, const char *what)
{
	static struct route_rec recs[ROUTE_REC_MAX];
	int n = route_dump(ns->rt, recs), on_dev = 0;

	KTEST_EXPECT_MSG(t, n >= 0 && n <= ROUTE_REC_MAX, "%s: dump %d", what, n);
	for (int i = 0; i < n && i < ROUTE_REC_MAX; i++) {
		if (recs[i].oif != dev->ifindex)
			continue;
		on_dev++;
		KTEST_EXPECT_MSG(t, recs[i].prefsrc == src && recs[i].protocol == RTPROT_KERNEL,
				 "%s: %08x/%d source %08x", what, ntohl(recs[i].dst), recs[i].dst_len,
				 ntohl(recs[i].prefsrc));
	}
	KTEST_EXPECT_MSG(t, on_dev == nwant, "%s: %d routes, want %d", what, on_dev, nwant);
	for (int i = 0; i < nwant; i++) {
		const struct route_rec *r = route_find(recs, n, want[i].table, want[i].dst,
						       want[i].dst_len);

		KTEST_EXPECT_MSG(t, r && r->type == want[i].type && r->scope == want[i].scope,
				 "%s: table %u %08x/%d", what, want[i].table, ntohl(want[i].dst),
				 want[i].dst_len);
	}
}

static void address_routes(struct ktest *t)
{
	static const struct {
		int plen;
		struct want_route want[4];
		int nwant;
	} cases[] = {
		{ 24,
		  { WR_LOCAL(A4(10, 0, 0, 1)), WR_SUBNET(NET10, 24), WR_BCAST(A4(10, 0, 0, 255)),
		    WR_BCAST(NET10) },
		  4 },
		// Both addresses of a /31 are hosts: no broadcasts.
		{ 31, { WR_LOCAL(A4(10, 0, 0, 1)), WR_SUBNET(NET10, 31) }, 2 },
		{ 32, { WR_LOCAL(A4(10, 0, 0, 1)) }, 1 },
	};
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	for (const auto &c : cases) {
		char what[16];
		struct fib_result res;

		snprintf(what, sizeof(what), "/%d", c.plen);
		// A /32 is the address itself; others take their prefix from 10.0.0.1.
		KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), c.plen) == 0);
		expect_dev_routes(t, &ns, ns.dev[0], A4(10, 0, 0, 1), c.want, c.nwant, what);
		KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 0, 0, 1), &res), 0);
		KTEST_EXPECT_EQ(t, res.type, RTN_LOCAL);

		KTEST_EXPECT_EQ(t, fib_ifa_del(ns.dev[0], A4(10, 0, 0, 1)), 0);
		expect_dev_routes(t, &ns, ns.dev[0], 0, nullptr, 0, what);
		KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 0, 0, 1), &res), -ENETUNREACH);
	}
out:
	fibns_stop(&ns);
}

static void address_on_down_device(struct ktest *t)
{
	static const struct want_route only_local[] = { WR_LOCAL(A4(10, 1, 0, 1)) };
	static const struct want_route all[] = { WR_LOCAL(A4(10, 1, 0, 1)),
						 WR_SUBNET(A4(10, 1, 0, 0), 24),
						 WR_BCAST(A4(10, 1, 0, 255)),
						 WR_BCAST(A4(10, 1, 0, 0)) };
	struct net_device *dev;
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	dev = ns.dev[1];
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	KTEST_ASSERT(t, fib_ifa_add(dev, A4(10, 1, 0, 1), 24) == 0);
	expect_dev_routes(t, &ns, dev, A4(10, 1, 0, 1), only_local, 1, "down");

	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	expect_dev_routes(t, &ns, dev, A4(10, 1, 0, 1), all, 4, "up");

	// Going down again kills the routes through the device but keeps the local one.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	expect_dev_routes(t, &ns, dev, A4(10, 1, 0, 1), only_local, 1, "down again");
out:
	fibns_stop(&ns);
}

static void secondary_keeps_shared_routes(struct ktest *t)
{
	static const struct want_route both[] = { WR_LOCAL(A4(10, 2, 0, 1)), WR_LOCAL(A4(10, 2, 0, 2)),
						  WR_SUBNET(A4(10, 2, 0, 0), 24),
						  WR_BCAST(A4(10, 2, 0, 255)),
						  WR_BCAST(A4(10, 2, 0, 0)) };
	static const struct want_route primary[] = { WR_LOCAL(A4(10, 2, 0, 1)),
						     WR_SUBNET(A4(10, 2, 0, 0), 24),
						     WR_BCAST(A4(10, 2, 0, 255)),
						     WR_BCAST(A4(10, 2, 0, 0)) };
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 2, 0, 1), 24) == 0);
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 2, 0, 2), 24) == 0);
	// Every route takes the primary's address as source, the secondary's local one too.
	expect_dev_routes(t, &ns, ns.dev[0], A4(10, 2, 0, 1), both, 5, "both");

	// The subnet's routes are the primary's as well: only the secondary's local route goes.
	KTEST_EXPECT_EQ(t, fib_ifa_del(ns.dev[0], A4(10, 2, 0, 2)), 0);
	expect_dev_routes(t, &ns, ns.dev[0], A4(10, 2, 0, 1), primary, 4, "secondary gone");
	KTEST_EXPECT_EQ(t, inet_addr_type(ns.net, A4(10, 2, 0, 2)), (unsigned)RTN_UNICAST);
	KTEST_EXPECT_EQ(t, inet_addr_type(ns.net, A4(10, 2, 0, 255)), (unsigned)RTN_BROADCAST);
out:
	fibns_stop(&ns);
}

static void address_types(struct ktest *t)
{
	static const struct {
		__be32 addr;
		unsigned int type;
	} cases[] = {
		{ A4(0, 0, 0, 0), RTN_BROADCAST },	   { A4(255, 255, 255, 255), RTN_BROADCAST },
		{ A4(0, 1, 2, 3), RTN_BROADCAST },	   { A4(224, 0, 0, 1), RTN_MULTICAST },
		{ A4(239, 1, 1, 1), RTN_MULTICAST },	   { A4(10, 0, 0, 1), RTN_LOCAL },
		{ A4(10, 0, 0, 255), RTN_BROADCAST },	   { A4(10, 0, 0, 0), RTN_BROADCAST },
		{ A4(10, 0, 0, 7), RTN_UNICAST },	   { A4(192, 0, 2, 7), RTN_UNICAST },
	};
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, inet_addr_type(ns.net, c.addr) == c.type, "%08x: %u",
				 ntohl(c.addr), inet_addr_type(ns.net, c.addr));
	// The device variant answers the route's type only for the route's own device.
	KTEST_EXPECT_EQ(t, inet_dev_addr_type(ns.net, ns.dev[0], A4(10, 0, 0, 1)),
			(unsigned)RTN_LOCAL);
	KTEST_EXPECT_EQ(t, inet_dev_addr_type(ns.net, ns.dev[1], A4(10, 0, 0, 1)),
			(unsigned)RTN_UNICAST);
	KTEST_EXPECT_EQ(t, inet_dev_addr_type(ns.net, ns.dev[1], A4(224, 0, 0, 1)),
			(unsigned)RTN_MULTICAST);
out:
	fibns_stop(&ns);
}

// ---- the legacy route ioctls ----

struct rt_ioctl_case {
	const char *what;
	unsigned int cmd;
	__be32 dst, mask, gw;
	u16 dst_family, mask_family;
	u16 flags;
	short metric;
	const char *dev;
	int want;
};

enum { T_RTF_UP = 0x1, T_RTF_GW = 0x2, T_RTF_HOST = 0x4, T_RTF_MTU = 0x40, T_RTF_REJECT = 0x200 };

static int rt_ioctl_run(struct net *net, const struct rt_ioctl_case &c)
{
	// The 84-byte legacy request, built field by field as user space lays it out.
	// Socket addresses at 4, 20 and 36: family, port, address, zero padding.
	u8 rt[84];
	char devname[IFNAMSIZ + 8];
	mm_segment_t old_fs;
	u16 gw_family = AF_INET;
	int err;

	memset(rt, 0, sizeof(rt));
	memcpy(rt + 4, &c.dst_family, 2);
	memcpy(rt + 8, &c.dst, 4);
	memcpy(rt + 20, &gw_family, 2);
	memcpy(rt + 24, &c.gw, 4);
	memcpy(rt + 36, &c.mask_family, 2);
	memcpy(rt + 40, &c.mask, 4);
	memcpy(rt + 52, &c.flags, 2);
	memcpy(rt + 64, &c.metric, 2);
	if (c.dev) {
		char *p = devname;

		memset(devname, 0, sizeof(devname));
		strlcpy(devname, c.dev, sizeof(devname));
		memcpy(rt + 68, &p, sizeof(p));
	}
	u32 mtu = 1500;
	memcpy(rt + 72, &mtu, 4);

	old_fs = get_fs();
	set_fs(KERNEL_DS);
	err = ip_rt_ioctl(net, c.cmd, (void __user *)rt);
	set_fs(old_fs);
	return err;
}

static void route_ioctls(struct ktest *t)
{
	static const struct rt_ioctl_case cases[] = {
		{ "add", SIOCADDRT, A4(10, 5, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, AF_INET, T_RTF_UP,
		  0, "fib0", 0 },
		{ "add again", SIOCADDRT, A4(10, 5, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, AF_INET,
		  T_RTF_UP, 0, "fib0", -EEXIST },
		{ "holes in the mask", SIOCADDRT, A4(10, 0, 0, 0), A4(255, 0, 255, 0), 0, AF_INET,
		  AF_INET, T_RTF_UP, 0, "fib0", -EINVAL },
		{ "host bits", SIOCADDRT, A4(10, 5, 0, 1), A4(255, 255, 0, 0), 0, AF_INET, AF_INET,
		  T_RTF_UP, 0, "fib0", -EINVAL },
		{ "gateway flag, no gateway", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0,
		  AF_INET, AF_INET, T_RTF_UP | T_RTF_GW, 0, nullptr, -EINVAL },
		{ "destination family", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0, 0, AF_INET,
		  T_RTF_UP, 0, "fib0", -EAFNOSUPPORT },
		{ "mask without family", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, 0,
		  T_RTF_UP, 0, "fib0", -EAFNOSUPPORT },
		{ "no such device", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0, AF_INET,
		  AF_INET, T_RTF_UP, 0, "nosuch0", -ENODEV },
		{ "no such label", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, AF_INET,
		  T_RTF_UP, 0, "fib0:9", -ENODEV },
		{ "label", SIOCADDRT, A4(10, 6, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, AF_INET,
		  T_RTF_UP, 0, "fib0:1", 0 },
		{ "host with metric", SIOCADDRT, A4(10, 7, 0, 9), 0, 0, AF_INET, AF_INET,
		  T_RTF_UP | T_RTF_HOST, 5, "fib0", 0 },
		{ "default via gateway", SIOCADDRT, 0, 0, A4(10, 0, 0, 254), AF_INET, AF_INET,
		  T_RTF_UP | T_RTF_GW | T_RTF_MTU, 0, nullptr, 0 },
		{ "reject", SIOCADDRT, A4(10, 66, 0, 0), A4(255, 255, 0, 0), 0, AF_INET, AF_INET,
		  T_RTF_UP | T_RTF_REJECT, 0, nullptr, 0 },
		{ "delete missing", SIOCDELRT, A4(10, 8, 0, 0), A4(255, 255, 0, 0), 0, AF_INET,
		  AF_INET, T_RTF_UP, 0, nullptr, -ESRCH },
		{ "other command", SIOCADDRT + 2, A4(10, 8, 0, 0), A4(255, 255, 0, 0), 0, AF_INET,
		  AF_INET, T_RTF_UP, 0, nullptr, -EINVAL },
	};
	static struct route_rec recs[ROUTE_REC_MAX];
	const struct route_rec *r;
	struct fibns ns;
	int n;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	{
		// A labelled second address, for "fib0:1".
		struct in_ifaddr *ifa = inet_alloc_ifa();

		KTEST_ASSERT(t, ifa != nullptr);
		ifa->ifa_local = ifa->ifa_address = A4(10, 3, 0, 1);
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		strlcpy(ifa->ifa_label, "fib0:1", IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		rtnl_lock();
		in_dev_hold(__in_dev_get_rtnl(ns.dev[0]));
		ifa->ifa_dev = __in_dev_get_rtnl(ns.dev[0]);
		KTEST_EXPECT_EQ(t, inet_insert_ifa(ifa), 0);
		rtnl_unlock();
	}

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, rt_ioctl_run(ns.net, c) == c.want, "%s", c.what);

	n = route_dump(ns.rt, recs);
	r = route_find(recs, n, RT_TABLE_MAIN, A4(10, 5, 0, 0), 16);
	KTEST_EXPECT(t, r && r->protocol == RTPROT_BOOT && r->scope == RT_SCOPE_LINK &&
				r->oif == ns.dev[0]->ifindex);
	r = route_find(recs, n, RT_TABLE_MAIN, A4(10, 6, 0, 0), 16);
	KTEST_EXPECT(t, r && r->prefsrc == A4(10, 3, 0, 1)); // the label's address
	r = route_find(recs, n, RT_TABLE_MAIN, A4(10, 7, 0, 9), 32);
	KTEST_EXPECT(t, r && r->priority == 4); // metric - 1
	r = route_find(recs, n, RT_TABLE_MAIN, 0, 0);
	KTEST_EXPECT(t, r && r->gw == A4(10, 0, 0, 254) && r->scope == RT_SCOPE_UNIVERSE &&
				r->oif == ns.dev[0]->ifindex);
	r = route_find(recs, n, RT_TABLE_MAIN, A4(10, 66, 0, 0), 16);
	KTEST_EXPECT(t, r && r->type == RTN_UNREACHABLE);

	{
		struct rt_ioctl_case del = cases[0];

		del.cmd = SIOCDELRT;
		KTEST_EXPECT_EQ(t, rt_ioctl_run(ns.net, del), 0);
		KTEST_EXPECT_EQ(t, rt_ioctl_run(ns.net, del), -ESRCH);
	}
out:
	fibns_stop(&ns);
}

// ---- the FIB-lookup protocol ----

struct fibnl_req {
	struct nlmsghdr h;
	struct fib_result_nl frn;
};

// Sends one request; true with *out filled when an answer came back.
static bool fibnl_ask(struct socket *s, const struct fibnl_req *req, size_t len,
		      struct fib_result_nl *out)
{
	if (rt_send(s, req, len) < 0)
		return false;
	int n = rt_read(s);
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)rdbuf;

	if (n < (int)(NLMSG_HDRLEN + sizeof(*out)) || nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(*out))
		return false;
	memcpy(out, nlmsg_data(nlh), sizeof(*out));
	return true;
}

static void lookup_protocol(struct ktest *t)
{
	static const struct {
		__be32 addr;
		u8 table_in;
		int err;
		u8 type, prefixlen;
	} cases[] = {
		{ A4(10, 0, 0, 1), RT_TABLE_LOCAL, 0, RTN_LOCAL, 32 },
		{ A4(10, 0, 0, 77), RT_TABLE_MAIN, 0, RTN_UNICAST, 24 },
		{ A4(10, 0, 0, 77), 0, 0, RTN_UNICAST, 24 }, // 0 is the main table
		{ A4(198, 51, 100, 1), RT_TABLE_MAIN, -EAGAIN, 0, 0 },
		{ A4(10, 0, 0, 1), 77, -ENOENT, 0, 0 },
	};
	struct socket *s = nullptr;
	struct fib_result_nl out;
	struct fibnl_req req;
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	KTEST_ASSERT(t, __sock_create(ns.net, PF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, &s, 1) == 0);

	for (const auto &c : cases) {
		memset(&req, 0, sizeof(req));
		req.h.nlmsg_len = sizeof(req);
		req.h.nlmsg_type = 0x10;
		req.frn.fl_addr = c.addr;
		req.frn.tb_id_in = c.table_in;
		if (!fibnl_ask(s, &req, sizeof(req), &out)) {
			KTEST_EXPECT_MSG(t, false, "%08x: no answer", ntohl(c.addr));
			continue;
		}
		KTEST_EXPECT_MSG(t, out.err == c.err, "%08x table %u: err %d", ntohl(c.addr),
				 c.table_in, out.err);
		KTEST_EXPECT_EQ(t, out.fl_addr, c.addr); // the request comes back around the answer
		if (c.err == 0) {
			KTEST_EXPECT_EQ(t, out.type, c.type);
			KTEST_EXPECT_EQ(t, out.prefixlen, c.prefixlen);
			KTEST_EXPECT_EQ(t, out.tb_id, c.table_in ? c.table_in : (u8)RT_TABLE_MAIN);
		}
	}

	// A payload shorter than a request, or a length beyond what was sent, gets no answer.
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = NLMSG_HDRLEN + sizeof(req.frn) - 4;
	KTEST_EXPECT(t, !fibnl_ask(s, &req, req.h.nlmsg_len, &out));
	req.h.nlmsg_len = sizeof(req) + 64;
	KTEST_EXPECT(t, !fibnl_ask(s, &req, sizeof(req), &out));
	req.h.nlmsg_len = 4;
	KTEST_EXPECT(t, !fibnl_ask(s, &req, sizeof(req), &out));
out:
	if (s)
		sock_release(s);
	fibns_stop(&ns);
}

// ---- reverse-path validation ----

static void validate_source(struct ktest *t)
{
	static const struct {
		const char *what;
		__be32 src;
		int in_dev; // the device the packet came in on
		int rp_filter, accept_local;
		int want;
	} cases[] = {
		{ "strict, right device", A4(10, 0, 0, 5), 0, 1, 0, 1 },
		{ "strict, wrong device", A4(10, 0, 0, 5), 1, 1, 0, -EXDEV },
		{ "loose, wrong device", A4(10, 0, 0, 5), 1, 2, 0, 0 },
		{ "off, wrong device", A4(10, 0, 0, 5), 1, 0, 0, 0 },
		{ "strict, no way back", A4(203, 0, 113, 9), 0, 1, 0, -EXDEV },
		{ "loose, no way back", A4(203, 0, 113, 9), 0, 2, 0, -EXDEV },
		{ "off, no way back", A4(203, 0, 113, 9), 0, 0, 0, 0 },
		{ "broadcast source", A4(10, 0, 0, 255), 0, 1, 0, -EINVAL },
		{ "own address", A4(10, 0, 0, 1), 0, 1, 0, -EINVAL },
		{ "own address, accept_local", A4(10, 0, 0, 1), 0, 1, 1, 1 },
	};
	struct sk_buff *skb = nullptr;
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[1], A4(10, 1, 0, 1), 24) == 0);
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);

	for (const auto &c : cases) {
		struct net_device *dev = ns.dev[c.in_dev];
		struct in_device *idev;
		u32 itag = 0xdead;
		int got;

		rtnl_lock();
		idev = __in_dev_get_rtnl(dev);
		IN_DEV_CONF_SET(idev, RP_FILTER, c.rp_filter);
		IN_DEV_CONF_SET(idev, ACCEPT_LOCAL, c.accept_local);
		rtnl_unlock();
		skb->dev = dev;
		rcu_read_lock();
		got = fib_validate_source(skb, c.src, A4(10, 0, 0, 1), 0, 0, dev, idev, &itag);
		rcu_read_unlock();
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %d", c.what, got);
		if (got >= 0)
			KTEST_EXPECT_MSG(t, itag == 0, "%s: realm tag %#x", c.what, itag);
	}
out:
	kfree_skb(skb);
	fibns_stop(&ns);
}

// ---- namespace exit ----

// A namespace's routes go with it: those on its devices die with the devices, and the rest
// (routes without a device, whose information nothing marks dead) with the tables.
static void namespace_exit_frees_routes(struct ktest *t)
{
	static const struct {
		__be32 dst;
		u32 table;
		u8 type;
	} routes[] = {
		{ A4(10, 9, 0, 0), 100, RTN_UNREACHABLE },
		{ A4(10, 10, 0, 0), RT_TABLE_MAIN, RTN_BLACKHOLE },
		{ A4(10, 11, 0, 0), 300, RTN_PROHIBIT },
		{ A4(10, 12, 0, 0), RT_TABLE_MAIN, RTN_UNICAST },
	};
	struct fibns ns;
	struct rreq r;
	int before;

	net_ns_barrier();
	before = fib_info_count();
	if (!fibns_start(t, &ns))
		goto out;
	KTEST_EXPECT_EQ(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24), 0);
	for (const auto &rt : routes) {
		rreq_init(&r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, rt.dst, 16, rt.table,
			  rt.type, rt.type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
		if (rt.type == RTN_UNICAST)
			rreq_put_u32(&r, RTA_OIF, (u32)ns.dev[0]->ifindex);
		KTEST_EXPECT_EQ(t, rreq_send(ns.rt, &r), 0);
	}
	// Each route above has information of its own, beside the address's.
	KTEST_EXPECT_MSG(t, fib_info_count() >= before + 4, "%d route records, %d before",
			 fib_info_count(), before);
out:
	fibns_stop(&ns);
	KTEST_EXPECT_EQ(t, fib_info_count(), before);
}

KTEST_SUITE(fib_frontend,
	    KTEST_CASE(route_requests),
	    KTEST_CASE(dump_tables),
	    KTEST_CASE(address_routes),
	    KTEST_CASE(address_on_down_device),
	    KTEST_CASE(secondary_keeps_shared_routes),
	    KTEST_CASE(address_types),
	    KTEST_CASE(route_ioctls),
	    KTEST_CASE(lookup_protocol),
	    KTEST_CASE(validate_source),
	    KTEST_CASE(namespace_exit_frees_routes));
