// Route information: sharing between identical routes and its reference counts, metrics,
// the checks of next hops and their errors, next hops dying and reviving with their device,
// multipath choice, route messages and their size, gateways known for redirects, routes
// dying with their preferred source.
#include <net/ip_fib.h>
#include <norvo/ktest.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <net/netlink.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include "fib_test_fixture.h"
#include "../core/dev_fixture.h"

// A registered test device that is up (its IPv4 state comes with registration).
static struct net_device *fx_dev_up(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "fib%d");

	if (!dev)
		return nullptr;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	return dev;
}

// A link-scope route straight out of dev.
static struct fib_config fx_link_cfg(__be32 dst, u8 plen, struct net_device *dev)
{
	struct fib_config cfg = fibt_cfg(dst, plen, RTN_UNICAST);

	cfg.fc_oif = dev->ifindex;
	return cfg;
}

// An on-link gateway must be of unicast type, which a namespace without a local table says of
// no address: make sure it has one.
static void fx_local_table(struct ktest *t)
{
	struct fib_table *tb;

	rtnl_lock();
	tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
	rtnl_unlock();
	KTEST_EXPECT(t, tb != nullptr);
}

static struct fib_info *fx_create(struct fib_config cfg)
{
	struct fib_info *fi;

	rtnl_lock();
	fi = fib_create_info(&cfg);
	rtnl_unlock();
	return fi;
}

static void fx_release(struct fib_info *fi)
{
	rtnl_lock();
	fib_release_info(fi);
	rtnl_unlock();
}

static void identical_routes_share(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config a = fibt_cfg(fibt_ip(10, 1, 0, 0), 16);
	struct fib_config b = fibt_cfg(fibt_ip(10, 2, 0, 0), 16);
	struct fib_config c = b;
	struct fib_result ra, rb, rc;
	struct fib_info *fi;
	struct flowi4 fl4;

	if (!tb)
		return;
	c.fc_dst = fibt_ip(10, 3, 0, 0);
	c.fc_priority = 7; // one attribute apart: its own record
	KTEST_EXPECT_EQ(t, fibt_insert(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, b), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, c), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 0, 1), &ra), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 2, 0, 1), &rb), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 3, 0, 1), &rc), 0);
	fi = ra.fi;
	KTEST_EXPECT(t, fi == rb.fi);
	KTEST_EXPECT(t, fi != rc.fi);
	KTEST_EXPECT_EQ(t, fi->fib_treeref, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_clntref), 1);
	KTEST_EXPECT_EQ(t, rc.fi->fib_treeref, 1);

	// A lookup that asks for a reference holds the record beyond its last route.
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = fibt_ip(10, 1, 0, 1);
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, fib_table_lookup(tb, &fl4, &ra, 0), 0);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_clntref), 2);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, a), 0);
	KTEST_EXPECT_EQ(t, fi->fib_treeref, 1);
	KTEST_EXPECT_EQ(t, fi->fib_dead, 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 2, 0, 1), &rb), 0);
	KTEST_EXPECT(t, rb.fi == fi);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, b), 0);
	KTEST_EXPECT_EQ(t, fi->fib_treeref, 0);
	KTEST_EXPECT_EQ(t, fi->fib_dead, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_clntref), 1);

	// A new identical route cannot find the dead record again.
	KTEST_EXPECT_EQ(t, fibt_insert(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 0, 1), &ra), 0);
	KTEST_EXPECT(t, ra.fi != fi);
	KTEST_EXPECT_EQ(t, ra.fi->fib_treeref, 1);
	fib_info_put(fi);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, c), 0);
	fibt_table_free(tb);
}

// ---- metrics ----

struct fx_mx {
	struct nlattr hdr;
	u8 data[20];
};

static int fx_put_attr(u8 *buf, int off, u16 type, const void *data, u16 len)
{
	struct nlattr *nla = (struct nlattr *)(buf + off);

	nla->nla_type = type;
	nla->nla_len = NLA_HDRLEN + len;
	memcpy(nla + 1, data, len);
	return off + NLA_ALIGN(nla->nla_len);
}

static void metrics_are_checked_and_clamped(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 type;
		u32 val;
		u16 len;
		int err;
		u32 stored;
	} cases[] = {
		{ "mtu above the limit", RTAX_MTU, 70000, 4, 0, 65520 },
		{ "mtu in range", RTAX_MTU, 1400, 4, 0, 1400 },
		{ "advmss above the limit", RTAX_ADVMSS, 70000, 4, 0, 65495 },
		{ "window", RTAX_WINDOW, 12345, 4, 0, 12345 },
		{ "type beyond the last", 17, 1, 4, -EINVAL, 0 },
		{ "value shorter than 32 bits", RTAX_MTU, 1400, 2, -EINVAL, 0 },
		{ "unknown congestion control", RTAX_CC_ALGO, 0, 0, -EINVAL, 0 },
	};
	u8 buf[64];

	for (const auto &c : cases) {
		struct fib_config cfg = fibt_cfg(fibt_ip(10, 0, 0, 0), 8);
		struct fib_info *fi;
		int len;

		memset(buf, 0, sizeof(buf));
		if (c.type == RTAX_CC_ALGO)
			len = fx_put_attr(buf, 0, c.type, "nosuchalgo", 11);
		else
			len = fx_put_attr(buf, 0, c.type, &c.val, c.len);
		// A type-0 attribute is ignored.
		len = fx_put_attr(buf, len, 0, &c.val, 4);
		cfg.fc_mx = (struct nlattr *)buf;
		cfg.fc_mx_len = len;
		fi = fx_create(cfg);
		if (c.err) {
			KTEST_EXPECT_MSG(t, IS_ERR(fi) && PTR_ERR(fi) == c.err, "%s", c.what);
			continue;
		}
		KTEST_EXPECT_MSG(t, !IS_ERR(fi), "%s: %ld", c.what, PTR_ERR(fi));
		if (IS_ERR(fi))
			continue;
		KTEST_EXPECT_MSG(t, fi->fib_metrics[c.type - 1] == c.stored, "%s: %u", c.what,
				 fi->fib_metrics[c.type - 1]);
		fx_release(fi);
	}
}

// ---- next-hop checks ----

static void bad_next_hops_are_refused(struct ktest *t)
{
	struct net_device *up = fx_dev_up(t);
	struct net_device *down = tdev_register(t, "fibd%d");
	u8 mp[64];

	if (!up || !down) {
		tdev_unregister(down);
		tdev_unregister(up);
		return;
	}

	{
		// Two records, the second followed by 4 stray bytes.
		struct rtnexthop *r = (struct rtnexthop *)mp;

		memset(mp, 0, sizeof(mp));
		r->rtnh_len = sizeof(*r);
		r->rtnh_ifindex = up->ifindex;
		r = (struct rtnexthop *)(mp + 8);
		r->rtnh_len = sizeof(*r);
		r->rtnh_ifindex = up->ifindex;
	}

	struct {
		const char *what;
		struct fib_config cfg;
		int err;
	} cases[] = {
		{ "blackhole with interface", fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_BLACKHOLE), -EINVAL },
		{ "unreachable with gateway", fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_UNREACHABLE), -EINVAL },
		{ "type beyond the last", fibt_cfg(fibt_ip(10, 0, 0, 0), 8, 12), -EINVAL },
		{ "local of universe scope", fibt_cfg(fibt_ip(10, 0, 0, 0), 8), -EINVAL },
		{ "unicast of scope nowhere", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
		{ "host scope with gateway", fibt_cfg(fibt_ip(10, 0, 0, 0), 8), -EINVAL },
		{ "host scope, no device", fibt_cfg(fibt_ip(10, 0, 0, 0), 8), -ENODEV },
		{ "link route, no device", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -ENODEV },
		{ "link route, device down", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, down), -ENETDOWN },
		{ "on-link without gateway", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
		{ "pervasive without gateway", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
		{ "multipath with stray bytes", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
		{ "multipath, other interface", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
		{ "multipath, short record", fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up), -EINVAL },
	};
	cases[0].cfg.fc_oif = up->ifindex;
	cases[1].cfg.fc_gw = fibt_ip(10, 9, 9, 9);
	cases[3].cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cases[4].cfg.fc_scope = RT_SCOPE_NOWHERE;
	cases[5].cfg.fc_gw = fibt_ip(127, 0, 0, 2);
	cases[6].cfg.fc_oif = 0x7ffffff0;
	cases[7].cfg.fc_oif = 0x7ffffff0;
	cases[9].cfg.fc_flags = RTNH_F_ONLINK;
	cases[10].cfg.fc_flags = RTNH_F_PERVASIVE;
	cases[11].cfg.fc_mp = (struct rtnexthop *)mp;
	cases[11].cfg.fc_mp_len = 20;
	cases[11].cfg.fc_oif = 0;
	cases[12].cfg.fc_mp = (struct rtnexthop *)mp;
	cases[12].cfg.fc_mp_len = 16;
	cases[12].cfg.fc_oif = down->ifindex;
	cases[13].cfg.fc_mp = (struct rtnexthop *)mp;
	cases[13].cfg.fc_mp_len = 6;
	cases[13].cfg.fc_oif = 0;

	for (auto &c : cases) {
		struct fib_info *fi = fx_create(c.cfg);

		KTEST_EXPECT_MSG(t, IS_ERR(fi) && PTR_ERR(fi) == c.err, "%s: %ld", c.what,
				 IS_ERR(fi) ? PTR_ERR(fi) : 0L);
		if (!IS_ERR(fi))
			fx_release(fi);
	}

	{
		// The same route on the device that is up is fine, with its device bound.
		struct fib_info *fi = fx_create(fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, up));

		KTEST_EXPECT(t, !IS_ERR(fi));
		if (!IS_ERR(fi)) {
			KTEST_EXPECT(t, fi->fib_dev == up);
			KTEST_EXPECT_EQ(t, fi->fib_nh[0].nh_scope, (unsigned char)RT_SCOPE_HOST);
			KTEST_EXPECT_EQ(t, fi->fib_nh[0].nh_weight, 1);
			fx_release(fi);
		}
	}
	tdev_unregister(down);
	tdev_unregister(up);
}

// ---- device events ----

static void next_hops_follow_their_device(struct ktest *t)
{
	struct net_device *dev = fx_dev_up(t);
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config link, local;
	struct fib_result res;

	if (!dev || !tb)
		goto out;
	link = fx_link_cfg(fibt_ip(10, 7, 0, 0), 16, dev);
	local = fibt_cfg(fibt_ip(10, 7, 0, 1), 32);
	local.fc_oif = dev->ifindex;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, link), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, local), 0);
	// A shorter route elsewhere for the backtracking to find.
	KTEST_EXPECT_EQ(t, fibt_insert(tb, fibt_cfg(fibt_ip(10, 0, 0, 0), 8)), 0);

	rtnl_lock();
	// Without force only the link route dies; the local address's route survives.
	KTEST_EXPECT_EQ(t, fib_sync_down_dev(dev, 0), 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 7, 3, 3), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 8);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 7, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 32);

	// With force the local route dies too; the record already dead counts again.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_sync_down_dev(dev, 1), 2);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 7, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 8);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_sync_up(dev), 2);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 7, 3, 3), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 16);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 7, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 32);

	// Dead routes are what a flush removes.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_sync_down_dev(dev, 2), 2);
	KTEST_EXPECT_EQ(t, fib_table_flush(tb), 2);
	KTEST_EXPECT_EQ(t, fib_table_flush(tb), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, link), -ESRCH);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, fibt_cfg(fibt_ip(10, 0, 0, 0), 8)), 0);
out:
	fibt_table_free(tb);
	tdev_unregister(dev);
}

static void dead_preferred_source_kills_routes(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	// A local route whose preferred source is its own address needs no address check.
	struct fib_config cfg = fibt_cfg(fibt_ip(10, 9, 9, 9), 32);
	struct fib_result res;

	if (!tb)
		return;
	cfg.fc_prefsrc = fibt_ip(10, 9, 9, 9);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, cfg), 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_sync_down_addr(&init_net, fibt_ip(10, 9, 9, 8)), 0);
	KTEST_EXPECT_EQ(t, fib_sync_down_addr(&init_net, 0), 0);
	KTEST_EXPECT_EQ(t, fib_sync_down_addr(&init_net, fibt_ip(10, 9, 9, 9)), 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 9, 9, 9), &res), -EAGAIN);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_table_flush(tb), 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, fibt_delete(tb, cfg), -ESRCH);
	fibt_table_free(tb);
}

// ---- multipath ----

static int fx_put_nexthop(u8 *buf, int off, int ifindex, u8 hops, __be32 gw)
{
	struct rtnexthop *r = (struct rtnexthop *)(buf + off);
	int len = sizeof(*r);

	r->rtnh_flags = 0;
	r->rtnh_hops = hops;
	r->rtnh_ifindex = ifindex;
	if (gw)
		len = fx_put_attr(buf, off + len, RTA_GATEWAY, &gw, 4) - off;
	r->rtnh_len = len;
	return off + len;
}

static void multipath_weights(struct ktest *t)
{
	struct net_device *a = fx_dev_up(t);
	struct net_device *b = fx_dev_up(t);
	struct fib_info *fi;
	struct fib_config cfg;
	u8 mp[64];
	int len, round, count[2];

	if (!a || !b)
		goto out;
	memset(mp, 0, sizeof(mp));
	len = fx_put_nexthop(mp, 0, a->ifindex, 0, 0);
	len = fx_put_nexthop(mp, len, b->ifindex, 1, 0);
	cfg = fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_UNICAST);
	cfg.fc_mp = (struct rtnexthop *)mp;
	cfg.fc_mp_len = len;
	fi = fx_create(cfg);
	KTEST_ASSERT(t, !IS_ERR(fi));
	KTEST_EXPECT_EQ(t, fi->fib_nhs, 2);
	KTEST_EXPECT_EQ(t, fi->fib_nh[1].nh_weight, 2);

	// Every round of three choices takes the second next hop twice, whatever the clock.
	for (round = 0; round < 4; round++) {
		count[0] = count[1] = 0;
		for (int i = 0; i < 3; i++) {
			struct fib_result res = {};

			res.fi = fi;
			fib_select_multipath(&res);
			KTEST_EXPECT_LT(t, res.nh_sel, 2);
			count[res.nh_sel & 1]++;
		}
		KTEST_EXPECT_EQ(t, count[0], 1);
		KTEST_EXPECT_EQ(t, count[1], 2);
	}

	// With one next hop dead every choice is the other.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_sync_down_dev(b, 0), 0);
	rtnl_unlock();
	for (int i = 0; i < 5; i++) {
		struct fib_result res = {};

		res.fi = fi;
		fib_select_multipath(&res);
		KTEST_EXPECT_EQ(t, res.nh_sel, 0);
	}

	// A delete request naming the next hops matches only the same list.
	KTEST_EXPECT_EQ(t, fib_nh_match(&cfg, fi), 0);
	{
		u8 other[64];
		struct fib_config c2 = cfg;
		int l2;

		memset(other, 0, sizeof(other));
		l2 = fx_put_nexthop(other, 0, a->ifindex, 0, 0);
		l2 = fx_put_nexthop(other, l2, a->ifindex, 1, 0);
		c2.fc_mp = (struct rtnexthop *)other;
		c2.fc_mp_len = l2;
		KTEST_EXPECT_EQ(t, fib_nh_match(&c2, fi), 1);
		c2.fc_mp_len = l2 - 4;
		KTEST_EXPECT_EQ(t, fib_nh_match(&c2, fi), -EINVAL);
	}
	fx_release(fi);
out:
	tdev_unregister(b);
	tdev_unregister(a);
}

// ---- route messages ----

static void route_messages(struct ktest *t)
{
	struct net_device *dev = fx_dev_up(t);
	struct fib_info *fi1, *fi3;
	struct fib_config cfg;
	struct sk_buff *skb;
	u8 mp[96];
	int len;

	if (!dev)
		return;
	cfg = fx_link_cfg(fibt_ip(10, 0, 0, 0), 8, dev);
	cfg.fc_priority = 42;
	fi1 = fx_create(cfg);
	KTEST_ASSERT(t, !IS_ERR(fi1));

	memset(mp, 0, sizeof(mp));
	len = fx_put_nexthop(mp, 0, dev->ifindex, 0, 0);
	len = fx_put_nexthop(mp, len, dev->ifindex, 2, 0);
	len = fx_put_nexthop(mp, len, dev->ifindex, 0, 0);
	cfg = fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_UNICAST);
	cfg.fc_mp = (struct rtnexthop *)mp;
	cfg.fc_mp_len = len;
	fi3 = fx_create(cfg);
	KTEST_ASSERT(t, !IS_ERR(fi3));

	// A notification's buffer: header, message, four values, a name, the metrics, and a
	// record with gateway and realm per next hop.
	KTEST_EXPECT_EQ(t, nlmsg_total_size(fib_nlmsg_size(fi3)), 216 + 3 * 28);
	KTEST_EXPECT_EQ(t, nlmsg_total_size(fib_nlmsg_size(fi1)), 216 + 28);

	skb = alloc_skb(1024, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, fib_dump_info(skb, 5, 6, RTM_NEWROUTE, 1000, RTN_UNICAST,
					 fibt_ip(10, 0, 0, 0), 8, 0x10, fi1, 0),
			0);
	{
		struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
		struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
		struct nlattr *tbv[RTA_MAX + 1];

		KTEST_EXPECT_EQ(t, nlh->nlmsg_len, skb->len);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_pid, 5u);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 6u);
		KTEST_EXPECT_EQ(t, rtm->rtm_family, 2);
		KTEST_EXPECT_EQ(t, rtm->rtm_dst_len, 8);
		KTEST_EXPECT_EQ(t, rtm->rtm_tos, 0x10);
		KTEST_EXPECT_EQ(t, rtm->rtm_table, (u8)RT_TABLE_COMPAT);
		KTEST_EXPECT_EQ(t, rtm->rtm_scope, (u8)RT_SCOPE_LINK);
		KTEST_EXPECT_EQ(t, rtm->rtm_protocol, (u8)RTPROT_STATIC);
		KTEST_ASSERT(t, nlmsg_parse(nlh, sizeof(*rtm), tbv, RTA_MAX, nullptr) == 0);
		KTEST_EXPECT(t, tbv[RTA_TABLE] && nla_get_u32(tbv[RTA_TABLE]) == 1000);
		KTEST_EXPECT(t, tbv[RTA_DST] && nla_get_u32(tbv[RTA_DST]) == (u32)fibt_ip(10, 0, 0, 0));
		KTEST_EXPECT(t, tbv[RTA_PRIORITY] && nla_get_u32(tbv[RTA_PRIORITY]) == 42);
		KTEST_EXPECT(t, tbv[RTA_OIF] && (int)nla_get_u32(tbv[RTA_OIF]) == dev->ifindex);
		KTEST_EXPECT(t, !tbv[RTA_GATEWAY] && !tbv[RTA_PREFSRC] && !tbv[RTA_MULTIPATH]);
	}
	skb_trim(skb, 0);

	KTEST_EXPECT_EQ(t, fib_dump_info(skb, 0, 0, RTM_NEWROUTE, 254, RTN_UNICAST, 0, 0, 0, fi3, 0),
			0);
	{
		struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
		struct nlattr *tbv[RTA_MAX + 1];

		KTEST_ASSERT(t, nlmsg_parse(nlh, sizeof(struct rtmsg), tbv, RTA_MAX, nullptr) == 0);
		KTEST_EXPECT(t, !tbv[RTA_DST] && !tbv[RTA_OIF]);
		KTEST_ASSERT(t, tbv[RTA_MULTIPATH] != nullptr);
		struct rtnexthop *r = (struct rtnexthop *)nla_data(tbv[RTA_MULTIPATH]);
		int rem = nla_len(tbv[RTA_MULTIPATH]), n = 0;
		static const u8 hops[] = { 0, 2, 0 };

		while (rtnh_ok(r, rem)) {
			KTEST_EXPECT_EQ(t, r->rtnh_ifindex, dev->ifindex);
			KTEST_EXPECT_EQ(t, r->rtnh_len, (u16)sizeof(*r));
			if (n < 3)
				KTEST_EXPECT_EQ(t, r->rtnh_hops, hops[n]);
			n++;
			r = rtnh_next(r, &rem);
		}
		KTEST_EXPECT_EQ(t, n, 3);
		KTEST_EXPECT_EQ(t, rem, 0);
	}

	// A buffer without room keeps nothing of the message.
	skb_trim(skb, 0);
	skb_put(skb, skb_tailroom(skb) - 40);
	unsigned int before = skb->len;
	KTEST_EXPECT_EQ(t, fib_dump_info(skb, 0, 0, RTM_NEWROUTE, 254, RTN_UNICAST, 0, 0, 0, fi3, 0),
			-EMSGSIZE);
	KTEST_EXPECT_EQ(t, skb->len, before);
	kfree_skb(skb);

	fx_release(fi3);
	fx_release(fi1);
	tdev_unregister(dev);
}

// A gateway of a live next hop on a device is a known default for redirect checks.
static void known_gateways(struct ktest *t)
{
	struct net_device *dev = fx_dev_up(t);
	struct fib_info *fi;
	struct fib_config cfg;
	__be32 gw = fibt_ip(10, 5, 0, 1);

	if (!dev)
		return;
	fx_local_table(t);
	// An on-link gateway needs no route to it.
	cfg = fx_link_cfg(0, 0, dev);
	cfg.fc_gw = gw;
	cfg.fc_flags = RTNH_F_ONLINK;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	fi = fx_create(cfg);
	KTEST_ASSERT(t, !IS_ERR(fi));
	KTEST_EXPECT_EQ(t, fi->fib_nh[0].nh_scope, (unsigned char)RT_SCOPE_LINK);
	KTEST_EXPECT_EQ(t, ip_fib_check_default(gw, dev), 0);
	KTEST_EXPECT_EQ(t, ip_fib_check_default(fibt_ip(10, 5, 0, 2), dev), -1);
	KTEST_EXPECT_EQ(t, ip_fib_check_default(gw, init_net.loopback_dev), -1);
	rtnl_lock();
	fib_sync_down_dev(dev, 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ip_fib_check_default(gw, dev), -1);
	fx_release(fi);

	// On-link with a link scope is refused.
	cfg.fc_scope = RT_SCOPE_LINK;
	fi = fx_create(cfg);
	KTEST_EXPECT(t, IS_ERR(fi) && PTR_ERR(fi) == -EINVAL);
	tdev_unregister(dev);
}

// ---- default routes ----

static void fx_neigh_flush(struct net_device *dev)
{
	rtnl_lock();
	neigh_ifdown(&arp_tbl, dev);
	rtnl_unlock();
}

// Gives gw on dev an ARP entry in state (0: leaves it without one).
static void fx_neigh_set(struct ktest *t, struct net_device *dev, __be32 gw, u8 state)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x42 };
	struct neighbour *n;

	if (!state)
		return;
	n = __neigh_create(&arp_tbl, &gw, dev, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
	KTEST_EXPECT_EQ(t, neigh_update(n, mac, state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN),
			0);
	KTEST_EXPECT_EQ(t, n->nud_state, state);
	neigh_release(n);
}

// Among equal default routes the first whose gateway answers ARP wins; with none answering,
// the first one seen dead is the last resort.
static void default_route_choice(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 state1, state2;
		int dflt; // the choice made last time
		int chosen; // 1 or 2
		int tb_default;
	} cases[] = {
		{ "first reachable", NUD_REACHABLE, 0, -1, 1, 0 },
		{ "first unknown, second reachable", 0, NUD_REACHABLE, -1, 2, 1 },
		{ "first stale, not chosen last time", NUD_STALE, NUD_REACHABLE, -1, 1, 0 },
		{ "first stale and chosen last time", NUD_STALE, NUD_REACHABLE, 0, 2, 1 },
		{ "first stale and chosen, second unknown", NUD_STALE, 0, 0, 1, 0 },
		{ "first reachable and chosen last time", NUD_REACHABLE, NUD_STALE, 0, 1, 0 },
		{ "neither known", 0, 0, -1, 1, 0 },
	};
	struct net_device *dev = fx_dev_up(t);
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config c1, c2;
	struct fib_result res;
	struct fib_info *fi1;

	if (!dev || !tb)
		goto out;
	fx_local_table(t);
	c1 = fx_link_cfg(0, 0, dev);
	c1.fc_scope = RT_SCOPE_UNIVERSE;
	c1.fc_flags = RTNH_F_ONLINK;
	c1.fc_gw = fibt_ip(10, 6, 0, 1);
	c2 = c1;
	c2.fc_gw = fibt_ip(10, 6, 0, 2);
	c2.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, c1), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, c2), 0);
	KTEST_EXPECT_EQ(t, tb->tb_num_default, 2);

	for (const auto &c : cases) {
		fx_neigh_flush(dev);
		fx_neigh_set(t, dev, c1.fc_gw, c.state1);
		fx_neigh_set(t, dev, c2.fc_gw, c.state2);
		tb->tb_default = c.dflt;
		KTEST_ASSERT(t, fibt_lookup(tb, fibt_ip(8, 8, 8, 8), &res) == 0);
		fi1 = res.fi;
		KTEST_EXPECT(t, fi1->fib_nh[0].nh_gw == c1.fc_gw);
		rcu_read_lock();
		fib_select_default(&res);
		rcu_read_unlock();
		KTEST_EXPECT_MSG(t, res.fi->fib_nh[0].nh_gw == (c.chosen == 1 ? c1.fc_gw : c2.fc_gw),
				 "%s", c.what);
		KTEST_EXPECT_MSG(t, tb->tb_default == c.tb_default, "%s: %d", c.what, tb->tb_default);
	}
	fx_neigh_flush(dev);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, c2), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, c1), 0);
out:
	fibt_table_free(tb);
	tdev_unregister(dev);
}

KTEST_SUITE(fib_info, KTEST_CASE(identical_routes_share),
	    KTEST_CASE(metrics_are_checked_and_clamped), KTEST_CASE(bad_next_hops_are_refused),
	    KTEST_CASE(next_hops_follow_their_device), KTEST_CASE(dead_preferred_source_kills_routes),
	    KTEST_CASE(multipath_weights), KTEST_CASE(route_messages), KTEST_CASE(known_gateways),
	    KTEST_CASE(default_route_choice));
