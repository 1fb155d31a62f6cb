// IPv6 route requests over routing netlink and the route ioctls: the errors of malformed and
// impossible requests (nothing left behind), gateways, reject types, deletion order, multipath
// siblings with their notifications, route queries and the prefix-only dump.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/sockios.h>
#include <norvo/string.h>
#include "route_fixture.h"
#include "../core/rtnl_fixture.h"
#include "../core/net_testkit.h"

struct r6_msg {
	struct nlmsghdr h;
	struct rtmsg r;
	u8 attrs[512];
};

static void msg_init(struct r6_msg *q, int type, int dst_len = 64, u16 flags = 0)
{
	memset(q, 0, sizeof(*q));
	q->h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	q->h.nlmsg_type = (u16)type;
	q->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	if (type == RTM_NEWROUTE && !flags)
		q->h.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
	q->h.nlmsg_seq = 66;
	q->r.rtm_family = AF_INET6;
	q->r.rtm_dst_len = (u8)dst_len;
	q->r.rtm_table = RT_TABLE_MAIN;
	q->r.rtm_protocol = 3;
	q->r.rtm_type = RTN_UNICAST;
}

static struct nlattr *msg_attr(struct r6_msg *q, int type, const void *data, int len)
{
	return netkit_attr_put(&q->h, type, len ? data : nullptr, len);
}

static void msg_addr(struct r6_msg *q, int type, const char *addr, int len = 16)
{
	struct in6_addr a = in6(addr);

	msg_attr(q, type, &a, len);
}

static void msg_u32(struct r6_msg *q, int type, u32 v)
{
	msg_attr(q, type, &v, 4);
}

struct r6_reply {
	int err; // the error answered, or 0 for a route
	struct rtmsg r;
	bool has[RTA_MAX + 1];
	int len[RTA_MAX + 1];
	u8 val[RTA_MAX + 1][16];
};

// Sends q and reads the one answer: an acknowledgement's error, or a route message.
static void ask(struct ktest *t, struct socket *s, struct r6_msg *q, struct r6_reply *a)
{
	memset(a, 0, sizeof(*a));
	rt_ask_route(t, s, &q->h, &a->err, &a->r, [a](struct nlattr *at) {
		int type = nla_type(at);

		if (type > RTA_MAX || a->has[type])
			return;
		a->has[type] = true;
		a->len[type] = nla_len(at);
		memcpy(a->val[type], nla_data(at), min(nla_len(at), 16));
	});
	if (a->err)
		return;
	// A query is answered with the route only; an acknowledgement may follow.
	rt_read(s);
}

static int ask_err(struct ktest *t, struct socket *s, struct r6_msg *q)
{
	struct r6_reply a;

	ask(t, s, q, &a);
	return a.err;
}

// Requests that must fail, each with its error, and that leave no route behind.
static void newroute_errors(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct net_device *other = r6_dev_up(t);
	struct socket *s = rt_open(t);
	KTEST_ASSERT(t, dev && other && s);
	struct r6_msg q;

	// A directly connected prefix, and one reached through a router.
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:1::", 64, nullptr, dev }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:2::", 64, "2001:db8:1::1", dev }), 0);

	enum { OIF = 1, OTHER_OIF = 2 };
	static const struct {
		const char *what;
		int dst_len;
		int dst_bytes; // RTA_DST length (0: none)
		int oif; // 0, OIF, OTHER_OIF or an index
		const char *gw;
		int gw_bytes;
		const char *prefsrc;
		int prefsrc_bytes;
		int table_bytes; // RTA_TABLE length (0: none)
		int err;
	} rows[] = {
		{ "prefix length 129", 129, 16, OIF, nullptr, 0, nullptr, 0, 0, -EINVAL },
		{ "destination shorter than its prefix", 64, 4, OIF, nullptr, 0, nullptr, 0, 0, -EINVAL },
		{ "unknown device", 64, 16, 999999, nullptr, 0, nullptr, 0, 0, -ENODEV },
		{ "no device and no gateway", 64, 16, 0, nullptr, 0, nullptr, 0, 0, -ENODEV },
		{ "gateway attribute too short", 64, 16, OIF, "fe80::1", 8, nullptr, 0, 0, -ERANGE },
		{ "multicast gateway", 64, 16, OIF, "ff02::1", 16, nullptr, 0, 0, -EINVAL },
		{ "unreachable gateway", 64, 16, OIF, "2001:db8:77::1", 16, nullptr, 0, 0,
		  -EHOSTUNREACH },
		{ "gateway behind a router", 64, 16, OIF, "2001:db8:2::1", 16, nullptr, 0, 0,
		  -EHOSTUNREACH },
		{ "gateway on another device", 64, 16, OTHER_OIF, "2001:db8:1::1", 16, nullptr, 0, 0,
		  -EHOSTUNREACH },
		{ "preferred source not on the device", 64, 16, OIF, nullptr, 0, "2001:db8:1::99", 16,
		  0, -EINVAL },
		{ "preferred source too short", 64, 16, OIF, nullptr, 0, "2001:db8:1::99", 4, 0,
		  -ERANGE },
		{ "table too short", 64, 16, OIF, nullptr, 0, nullptr, 0, 2, -ERANGE },
	};
	for (const auto &r : rows) {
		msg_init(&q, RTM_NEWROUTE, r.dst_len);
		msg_addr(&q, RTA_DST, "2001:db8:42::", r.dst_bytes);
		int oif = r.oif == OIF ? dev->ifindex : r.oif == OTHER_OIF ? other->ifindex : r.oif;
		if (oif)
			msg_u32(&q, RTA_OIF, (u32)oif);
		if (r.gw)
			msg_addr(&q, RTA_GATEWAY, r.gw, r.gw_bytes);
		if (r.prefsrc)
			msg_addr(&q, RTA_PREFSRC, r.prefsrc, r.prefsrc_bytes);
		if (r.table_bytes) {
			u32 table = 1000;
			msg_attr(&q, RTA_TABLE, &table, r.table_bytes);
		}
		int err = ask_err(t, s, &q);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
		KTEST_EXPECT_MSG(t, r6_count("2001:db8:42::", 64) == 0, "%s left a route", r.what);
	}

	// Metrics: an unknown slot, a value too short to hold one, an unknown algorithm.
	static const struct {
		const char *what;
		u16 type;
		int len;
		const char *data;
	} metrics[] = {
		{ "slot 17", 17, 4, "\x01\x00\x00\x00" },
		{ "short MTU", RTAX_MTU, 2, "\x01\x00" },
		{ "unknown algorithm", RTAX_CC_ALGO, 7, "nosuch" },
	};
	for (const auto &m : metrics) {
		msg_init(&q, RTM_NEWROUTE);
		msg_addr(&q, RTA_DST, "2001:db8:42::");
		msg_u32(&q, RTA_OIF, (u32)dev->ifindex);
		u8 nest[16];
		struct nlattr *in = (struct nlattr *)nest;
		in->nla_type = m.type;
		in->nla_len = (u16)(NLA_HDRLEN + m.len);
		memcpy(nest + NLA_HDRLEN, m.data, m.len);
		msg_attr(&q, RTA_METRICS, nest, NLA_ALIGN(in->nla_len));
		int err = ask_err(t, s, &q);
		KTEST_EXPECT_MSG(t, err == -EINVAL, "%s: %d", m.what, err);
		KTEST_EXPECT_EQ(t, r6_count("2001:db8:42::", 64), 0);
	}

	// Short message, deleting what is not there, in a table that does not exist.
	msg_init(&q, RTM_NEWROUTE);
	q.h.nlmsg_len = NLMSG_LENGTH(8);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), -EINVAL);
	msg_init(&q, RTM_DELROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:42::");
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), -ESRCH);
	msg_init(&q, RTM_DELROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:1::");
	msg_u32(&q, RTA_TABLE, 77777);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), -ESRCH);

	// Accepted: a link-local gateway needs no route; the same route twice is refused.
	for (int i = 0; i < 2; i++) {
		msg_init(&q, RTM_NEWROUTE);
		msg_addr(&q, RTA_DST, "2001:db8:42::");
		msg_u32(&q, RTA_OIF, (u32)dev->ifindex);
		msg_addr(&q, RTA_GATEWAY, "fe80::1");
		KTEST_EXPECT_EQ(t, ask_err(t, s, &q), i ? -EEXIST : 0);
	}
	struct rt6_info *rt;
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:42::", 64, dev, &rt), 1);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, rt->rt6i_metric, (u32)IP6_RT_PRIO_USER);
	KTEST_EXPECT_EQ(t, rt->rt6i_flags, (u32)(RT6F_UP | RT6F_GATEWAY));
	KTEST_EXPECT_EQ(t, rt->rt6i_protocol, 3);
	ip6_rt_put(rt);

	sock_release(s);
	tdev_unregister(other);
	tdev_unregister(dev);
}

// Reject types land on the loopback device with their error and come back with their type;
// a route through loopback to elsewhere becomes unreachable.
static void reject_routes(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct socket *s = rt_open(t);
	KTEST_ASSERT(t, dev && s);
	static const struct {
		const char *dst;
		u8 type;
		bool via_lo;
		int error;
		u8 reported;
	} rows[] = {
		{ "2001:db8:e1::", RTN_PROHIBIT, false, -EACCES, RTN_PROHIBIT },
		{ "2001:db8:e2::", RTN_BLACKHOLE, false, -EINVAL, RTN_BLACKHOLE },
		{ "2001:db8:e3::", RTN_UNREACHABLE, false, -ENETUNREACH, RTN_UNREACHABLE },
		{ "2001:db8:e4::", RTN_THROW, false, -EAGAIN, RTN_UNREACHABLE },
		{ "2001:db8:e5::", RTN_UNICAST, true, -ENETUNREACH, RTN_UNREACHABLE },
	};
	struct r6_msg q;
	struct r6_reply a;

	for (const auto &r : rows) {
		msg_init(&q, RTM_NEWROUTE);
		q.r.rtm_type = r.type;
		msg_addr(&q, RTA_DST, r.dst);
		msg_u32(&q, RTA_OIF, (u32)(r.via_lo ? 1 : dev->ifindex));
		KTEST_EXPECT_EQ(t, ask_err(t, s, &q), 0);
		struct rt6_info *rt;
		KTEST_EXPECT_EQ(t, r6_count(r.dst, 64, nullptr, &rt), 1);
		KTEST_ASSERT(t, rt);
		KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
		KTEST_EXPECT_EQ(t, rt->rt6i_flags, (u32)(RT6F_REJECT | RT6F_NONEXTHOP));
		KTEST_EXPECT_EQ(t, rt->dst.error, r.error);

		// The route itself is described with its own type (a throw route as such).
		struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, rt6_fill_node(&init_net, skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE,
						 0, 0, 0, 0, 0), 0);
		const struct rtmsg *own = (const struct rtmsg *)nlmsg_data((struct nlmsghdr *)skb->data);
		KTEST_EXPECT_MSG(t, own->rtm_type == (r.via_lo ? (u8)RTN_UNREACHABLE : r.type),
				 "%s: described as type %u", r.dst, own->rtm_type);
		kfree_skb(skb);
		ip6_rt_put(rt);

		// A query for an address inside it reports the type of the route the lookup took:
		// past a throw route, the rule walk ends at the null route (unreachable).
		char addr[40];
		snprintf(addr, sizeof(addr), "%s5", r.dst);
		msg_init(&q, RTM_GETROUTE, 0, 0);
		q.h.nlmsg_flags = NLM_F_REQUEST;
		msg_addr(&q, RTA_DST, addr);
		ask(t, s, &q, &a);
		KTEST_EXPECT_EQ(t, a.err, 0);
		KTEST_EXPECT_EQ(t, a.r.rtm_type, r.reported);
		KTEST_EXPECT(t, a.has[RTA_OIF] && *(u32 *)a.val[RTA_OIF] == 1);
	}
	for (const auto &r : rows) {
		msg_init(&q, RTM_DELROUTE);
		msg_addr(&q, RTA_DST, r.dst);
		KTEST_EXPECT_EQ(t, ask_err(t, s, &q), 0);
	}
	sock_release(s);
	tdev_unregister(dev);
}

// Deleting by prefix alone takes the lowest metric first, one route per request.
static void delete_lowest_metric_first(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:d::", 64, nullptr, dev, 20 }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:d::", 64, nullptr, dev, 10 }), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:d::", 64, dev), 2);

	static const u32 left_metric[] = { 20 };
	struct rt6_info *rt;
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:d::", 64 }), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:d::", 64, dev, &rt), 1);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, rt->rt6i_metric, left_metric[0]);
	ip6_rt_put(rt);
	// A metric that matches nothing deletes nothing.
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:d::", 64, nullptr, nullptr, 30 }), -ESRCH);
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:d::", 64 }), 0);
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:d::", 64 }), -ESRCH);
	tdev_unregister(dev);
}

static int count_notifications(struct socket *s, int type)
{
	int n = 0, len;

	while ((len = rt_read(s)) > 0) {
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

		for (int rem = len; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem))
			n += nlh->nlmsg_type == type;
	}
	return n;
}

// Appends a next-hop list of (device, gateway) pairs.
static void msg_multipath(struct r6_msg *q, struct net_device *dev, const char *const *gws, int n)
{
	u8 buf[256] = {};
	int len = 0;

	for (int i = 0; i < n; i++) {
		struct rtnexthop *nh = (struct rtnexthop *)(buf + len);
		struct nlattr *gw = (struct nlattr *)(nh + 1);
		struct in6_addr a = in6(gws[i]);

		nh->rtnh_len = sizeof(*nh) + NLA_HDRLEN + 16;
		nh->rtnh_ifindex = dev->ifindex;
		gw->nla_type = RTA_GATEWAY;
		gw->nla_len = NLA_HDRLEN + 16;
		memcpy(gw + 1, &a, 16);
		len += RTNH_ALIGN(nh->rtnh_len);
	}
	msg_attr(q, RTA_MULTIPATH, buf, len);
}

// Two next hops become two siblings with one notification each; replacing keeps two; the same
// next hop twice, or a list without one whole entry, inserts nothing.
static void multipath_routes(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct socket *s = rt_open(t);
	struct socket *mon = rt_open(t, 1u << (RTNLGRP_IPV6_ROUTE - 1));
	KTEST_ASSERT(t, dev && s && mon);
	static const char *const two[] = { "fe80::a", "fe80::b" };
	static const char *const same[] = { "fe80::c", "fe80::c" };
	struct r6_msg q;
	struct rt6_info *rt;

	count_notifications(mon, RTM_NEWROUTE);
	msg_init(&q, RTM_NEWROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:3::");
	msg_multipath(&q, dev, two, 2);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), 0);
	KTEST_EXPECT_EQ(t, count_notifications(mon, RTM_NEWROUTE), 2);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:3::", 64, dev, &rt), 2);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, rt->rt6i_nsiblings, 1u);
	ip6_rt_put(rt);

	msg_init(&q, RTM_NEWROUTE, 64, NLM_F_CREATE | NLM_F_REPLACE);
	msg_addr(&q, RTA_DST, "2001:db8:3::");
	msg_multipath(&q, dev, two, 2);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:3::", 64, dev), 2);

	msg_init(&q, RTM_DELROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:3::");
	msg_multipath(&q, dev, two, 2);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:3::", 64), 0);

	msg_init(&q, RTM_NEWROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:4::");
	msg_multipath(&q, dev, same, 2);
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), -EEXIST);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:4::", 64), 0);

	// An entry claiming more than the list holds.
	msg_init(&q, RTM_NEWROUTE);
	msg_addr(&q, RTA_DST, "2001:db8:4::");
	struct rtnexthop bad = { 200, 0, 0, dev->ifindex };
	msg_attr(&q, RTA_MULTIPATH, &bad, sizeof(bad));
	KTEST_EXPECT_EQ(t, ask_err(t, s, &q), -EINVAL);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:4::", 64), 0);

	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev);
}

// Queries: an on-link destination answers with its clone; short addresses, unknown input
// devices, a short mark and an unprivileged mark are refused.
static void getroute_queries(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct socket *s = rt_open(t);
	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:5::", 64, nullptr, dev }), 0);
	struct r6_msg q;
	struct r6_reply a;

	msg_init(&q, RTM_GETROUTE, 0, 0);
	q.h.nlmsg_flags = NLM_F_REQUEST;
	msg_addr(&q, RTA_DST, "2001:db8:5::77");
	msg_addr(&q, RTA_SRC, "2001:db8:5::1");
	ask(t, s, &q, &a);
	KTEST_ASSERT(t, a.err == 0);
	KTEST_EXPECT_EQ(t, a.r.rtm_family, AF_INET6);
	KTEST_EXPECT_EQ(t, a.r.rtm_type, (u8)RTN_UNICAST);
	KTEST_EXPECT_EQ(t, a.r.rtm_flags, (u32)RTM_F_CLONED);
	KTEST_EXPECT_EQ(t, a.r.rtm_dst_len, 128);
	KTEST_EXPECT_EQ(t, a.r.rtm_src_len, 128);
	struct in6_addr want = in6("2001:db8:5::77");
	KTEST_EXPECT(t, a.has[RTA_DST] && a.len[RTA_DST] == 16 && !memcmp(a.val[RTA_DST], &want, 16));
	KTEST_EXPECT(t, a.has[RTA_SRC] && a.len[RTA_SRC] == 16);
	KTEST_EXPECT(t, a.has[RTA_OIF] && *(u32 *)a.val[RTA_OIF] == (u32)dev->ifindex);
	KTEST_EXPECT(t, a.has[RTA_TABLE] && *(u32 *)a.val[RTA_TABLE] == RT6_TABLE_MAIN);
	KTEST_EXPECT(t, a.has[RTA_CACHEINFO] && a.has[RTA_PREF] && a.has[RTA_PRIORITY]);
	KTEST_EXPECT(t, !a.has[RTA_GATEWAY] && !a.has[RTA_IIF]);

	// Nowhere to go: the null route, reported as unreachable.
	msg_init(&q, RTM_GETROUTE, 0, 0);
	q.h.nlmsg_flags = NLM_F_REQUEST;
	msg_addr(&q, RTA_DST, "2001:db8:dead::1");
	ask(t, s, &q, &a);
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.r.rtm_type, (u8)RTN_UNREACHABLE);

	static const struct {
		const char *what;
		int dst_bytes;
		u32 iif;
		int mark_bytes;
		int err;
	} rows[] = {
		{ "short destination", 8, 0, 0, -EINVAL },
		{ "unknown input device", 16, 999999, 0, -ENODEV },
		{ "short mark", 16, 0, 2, -ERANGE },
	};
	for (const auto &r : rows) {
		msg_init(&q, RTM_GETROUTE, 0, 0);
		q.h.nlmsg_flags = NLM_F_REQUEST;
		msg_addr(&q, RTA_DST, "2001:db8:5::77", r.dst_bytes);
		if (r.iif)
			msg_u32(&q, RTA_IIF, r.iif);
		if (r.mark_bytes) {
			u32 mark = 7;
			msg_attr(&q, RTA_MARK, &mark, r.mark_bytes);
		}
		int err = ask_err(t, s, &q);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
	}

	// A mark needs the network-administration privilege; with it the query is answered.
	for (int weak_caller = 1; weak_caller >= 0; weak_caller--) {
		msg_init(&q, RTM_GETROUTE, 0, 0);
		q.h.nlmsg_flags = NLM_F_REQUEST;
		msg_addr(&q, RTA_DST, "2001:db8:5::77");
		msg_u32(&q, RTA_MARK, 7);
		struct cred *weak = prepare_creds();
		KTEST_ASSERT(t, weak);
		if (weak_caller)
			cap_lower(weak->cap_effective, CAP_NET_ADMIN);
		const struct cred *old = override_creds(weak);
		int err = ask_err(t, s, &q);
		revert_creds(old);
		put_cred(weak);
		KTEST_EXPECT_EQ(t, err, weak_caller ? -EPERM : 0);
	}

	sock_release(s);
	tdev_unregister(dev);
}

// A dump asking for prefix routes only shows the routes flagged as such.
static void dump_prefix_only(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct socket *s = rt_open(t);
	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:6::", 64, nullptr, dev, 0, RT6F_PREFIX_RT }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:7::", 64, nullptr, dev }), 0);

	for (int prefix_only = 0; prefix_only < 2; prefix_only++) {
		struct r6_msg q;

		msg_init(&q, RTM_GETROUTE, 0, 0);
		q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		q.r.rtm_flags = prefix_only ? RTM_F_PREFIX : 0;
		KTEST_ASSERT(t, rt_send(s, &q, q.h.nlmsg_len) > 0);
		bool seen6 = false, seen7 = false;
		const struct in6_addr p6 = in6("2001:db8:6::"), p7 = in6("2001:db8:7::");
		int n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
			struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
			int rem = nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg));

			if (rtm->rtm_family != AF_INET6)
				return -1;
			for (struct nlattr *at = RTM_RTA(rtm); nla_ok(at, rem); at = nla_next(at, &rem)) {
				if (nla_type(at) != RTA_DST || nla_len(at) != 16)
					continue;
				seen6 |= !memcmp(nla_data(at), &p6, 16);
				seen7 |= !memcmp(nla_data(at), &p7, 16);
			}
			return 1;
		});
		KTEST_EXPECT(t, n > 0);
		KTEST_EXPECT(t, seen6);
		KTEST_EXPECT_EQ(t, seen7, !prefix_only);
	}
	sock_release(s);
	tdev_unregister(dev);
}

// The route ioctls: privilege before anything is read, then the record's fault, then add and
// delete through it.
static void route_ioctls(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	struct in6_rtmsg m = {};
	m.rtmsg_dst = in6("2001:db8:8::");
	m.rtmsg_dst_len = 64;
	m.rtmsg_flags = RT6F_UP;
	m.rtmsg_ifindex = dev->ifindex;
	m.rtmsg_metric = 5;

	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(weak);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCADDRT, nullptr), -EPERM);
	revert_creds(old);
	put_cred(weak);

	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCGIFADDR, ktest_user_ptr(&m)), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCADDRT, (void __user *)16), -EFAULT);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCADDRT, ktest_user_ptr(&m)), 0);
	struct rt6_info *rt;
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:8::", 64, dev, &rt), 1);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, rt->rt6i_metric, 5u);
	KTEST_EXPECT_EQ(t, rt->rt6i_table->tb6_id, (u32)RT6_TABLE_MAIN);
	ip6_rt_put(rt);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, ktest_user_ptr(&m)), 0);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, ktest_user_ptr(&m)), -ESRCH);
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_route_config, KTEST_CASE(newroute_errors), KTEST_CASE(reject_routes),
	    KTEST_CASE(delete_lowest_metric_first), KTEST_CASE(multipath_routes),
	    KTEST_CASE(getroute_queries), KTEST_CASE(dump_prefix_only), KTEST_CASE(route_ioctls));
