// Test fixture of the FIB front-end and IPv4 rule suites (test image only): a namespace of its
// own with two up test devices, so that routes, rules and the merged/split state of the tables
// never leak into other suites; route and rule requests sent through a routing-netlink socket of
// that namespace, and route dumps read back as plain records.
#pragma once
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <norvo/inetdevice.h>
#include <norvo/if_addr.h>
#include <norvo/cred.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/sched.h>
#include <norvo/net.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "devinet_fixture.h"
#include "../core/net_testkit.h"

static constexpr __be32 A4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

struct fibns {
	struct net *net;
	struct net_device *dev[2]; // up, with IPv4 state, no address
	struct socket *rt; // routing netlink in net
};

static inline struct net_device *fibns_dev(struct ktest *t, struct net *net, const char *name)
{
	return netkit_dev_register_in(t, net, tdev_alloc(name), true);
}

static inline bool fibns_start(struct ktest *t, struct fibns *ns)
{
	memset(ns, 0, sizeof(*ns));
	ns->net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	if (IS_ERR(ns->net)) {
		KTEST_EXPECT(t, false);
		ns->net = nullptr;
		return false;
	}
	ns->dev[0] = fibns_dev(t, ns->net, "fib0");
	ns->dev[1] = fibns_dev(t, ns->net, "fib1");
	if (__sock_create(ns->net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &ns->rt, 1) < 0)
		ns->rt = nullptr;
	KTEST_EXPECT(t, ns->rt != nullptr);
	return ns->dev[0] && ns->dev[1] && ns->rt;
}

static inline void fibns_stop(struct fibns *ns)
{
	if (ns->rt)
		sock_release(ns->rt);
	for (int i = 0; i < 2; i++) {
		if (ns->dev[i]) {
			unregister_netdev(ns->dev[i]);
			free_netdev(ns->dev[i]);
		}
	}
	if (ns->net) {
		put_net(ns->net);
		// The teardown runs on a work queue: it must not free the namespace in the middle
		// of a later case that counts memory.
		net_ns_barrier();
	}
}

// Adds local/plen on dev as the address layer's own callers do (peer = local).
static inline int fib_ifa_add(struct net_device *dev, __be32 local, int plen, u32 flags = 0)
{
	return ifa_add_flags(dev, local, plen, RT_SCOPE_UNIVERSE, flags);
}

static inline int fib_ifa_del(struct net_device *dev, __be32 local)
{
	return ifa_del(dev, local);
}

// ---- route requests ----

struct rreq {
	struct nlmsghdr h;
	struct rtmsg m;
	u8 attrs[256];
};

// An attribute of len payload bytes taken from data.
static inline void rreq_put(struct rreq *r, int type, const void *data, int len)
{
	netkit_attr_put(&r->h, type, data, len);
}

static inline void rreq_put_u32(struct rreq *r, int type, u32 v)
{
	rreq_put(r, type, &v, 4);
}

// A route message for dst/dst_len in table (RTA_TABLE carries ids above 255).
static inline void rreq_init(struct rreq *r, int type, u16 flags, __be32 dst, int dst_len,
			     u32 table, u8 rtype = RTN_UNICAST, u8 scope = RT_SCOPE_LINK)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_type = (u16)type;
	r->h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	r->h.nlmsg_seq = 77;
	r->h.nlmsg_len = NLMSG_HDRLEN + sizeof(r->m);
	r->m.rtm_family = AF_INET;
	r->m.rtm_dst_len = (u8)dst_len;
	r->m.rtm_table = table < 256 ? (u8)table : (u8)RT_TABLE_COMPAT;
	r->m.rtm_protocol = RTPROT_STATIC;
	r->m.rtm_scope = scope;
	r->m.rtm_type = rtype;
	if (dst_len)
		rreq_put_u32(r, RTA_DST, (__force u32)dst);
	if (table >= 256)
		rreq_put_u32(r, RTA_TABLE, table);
}

// Sends a request; the error of its acknowledgement (a large positive value if none came).
static inline int rt_ack(struct socket *s, const void *req, size_t len)
{
	if (rt_send(s, req, len) < 0)
		return 10000;
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
		return 20000;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

static inline int rreq_send(struct socket *s, struct rreq *r)
{
	return rt_ack(s, r, r->h.nlmsg_len);
}

// ---- route dumps ----

struct route_rec {
	u32 table;
	__be32 dst;
	int dst_len;
	u8 type, scope, protocol;
	__be32 prefsrc, gw;
	int oif;
	u32 priority;
};

#define ROUTE_REC_MAX 64

// Dumps every IPv4 route (rtm_flags of the request given); how many records came, or -1 when
// the dump did not end properly.
static inline int route_dump(struct socket *s, struct route_rec *out, u32 rtm_flags = 0)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg m;
	} req;
	int count = 0;

	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = 78;
	req.m.rtm_family = AF_INET;
	req.m.rtm_flags = rtm_flags;
	if (rt_send(s, &req, sizeof(req)) < 0)
		return -1;

	for (int rounds = 0; rounds < 64; rounds++) {
		int n = rt_read(s);

		if (n <= 0)
			return -1;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return count;
			if (nlh->nlmsg_type != RTM_NEWROUTE)
				return -1;
			const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);
			struct nlattr *tb[RTA_MAX + 1];

			if (rtm->rtm_family != AF_INET ||
			    nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, nullptr) < 0)
				return -1;
			if (count < ROUTE_REC_MAX) {
				struct route_rec *r = &out[count];

				memset(r, 0, sizeof(*r));
				r->table = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
				r->dst = tb[RTA_DST] ? (__force __be32)nla_get_u32(tb[RTA_DST]) : 0;
				r->dst_len = rtm->rtm_dst_len;
				r->type = rtm->rtm_type;
				r->scope = rtm->rtm_scope;
				r->protocol = rtm->rtm_protocol;
				r->prefsrc = tb[RTA_PREFSRC] ?
						     (__force __be32)nla_get_u32(tb[RTA_PREFSRC]) : 0;
				r->gw = tb[RTA_GATEWAY] ? (__force __be32)nla_get_u32(tb[RTA_GATEWAY]) : 0;
				r->oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
				r->priority = tb[RTA_PRIORITY] ? nla_get_u32(tb[RTA_PRIORITY]) : 0;
			}
			count++;
		}
	}
	return -1;
}

// The dumped record of table/dst/dst_len, or none.
static inline const struct route_rec *route_find(const struct route_rec *recs, int n, u32 table,
						 __be32 dst, int dst_len)
{
	for (int i = 0; i < n && i < ROUTE_REC_MAX; i++)
		if (recs[i].table == table && recs[i].dst == dst && recs[i].dst_len == dst_len)
			return &recs[i];
	return nullptr;
}

// A lookup through the namespace FIB lookup: its error, with the result in *res.
static inline int fib_ask(struct net *net, __be32 daddr, struct fib_result *res, __be32 saddr = 0,
			  u8 tos = 0, int oif = 0)
{
	struct flowi4 fl4;
	int err;

	memset(&fl4, 0, sizeof(fl4));
	memset(res, 0, sizeof(*res));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_tos = tos;
	fl4.flowi4_oif = oif;
	fl4.flowi4_iif = 1; // the loopback device
	rcu_read_lock();
	err = fib_lookup(net, &fl4, res);
	rcu_read_unlock();
	return err;
}
