// IPv6 route requests: one request record (fib6_config) for routing netlink, the route ioctls
// and the kernel's own callers, built into a route and inserted; multipath requests expanded
// into sibling routes; deletion; and the routing-netlink encoding of a route for replies, dumps
// and the change notifications.
//
// Requests from user space are outside input: the attribute policy bounds every attribute this
// file reads, and everything else (lengths, gateways, devices) is checked while building.
// Every request runs with the routing-netlink lock held, which serialises table creation and
// multipath sequences; the table lock is taken only around one insertion or lookup.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <norvo/mroute6.h>
#include <net/addrconf.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <norvo/capability.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/netlink.h>
#include <norvo/preempt.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/sockios.h>
#include <norvo/string.h>
#include <norvo/tcp.h>
#include <norvo/uaccess.h>
#include <norvo/user_namespace.h>
#include "route_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "IPv6: " fmt

// ---- building a route ----

// Metrics given as attributes, converted into a fresh 16-value array.
static int ip6_convert_metrics(struct mx6_config *mxc, const struct fib6_config *cfg)
{
	struct nlattr *nla;
	int remaining;
	u32 *mp;

	if (!cfg->fc_mx)
		return 0;
	mp = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
	if (!mp)
		return -ENOMEM;
	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX)
			goto err;
		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];

			nla_strlcpy(tmp, nla, sizeof(tmp));
			val = tcp_ca_get_key_by_name(tmp);
			if (val == TCP_CA_UNSPEC)
				goto err;
		} else {
			// The attribute is read as four bytes: anything shorter is malformed.
			if (nla_len(nla) < (int)sizeof(u32))
				goto err;
			val = nla_get_u32(nla);
		}
		mp[type - 1] = val;
		__set_bit(type - 1, mxc->mx_valid);
	}
	mxc->mx = mp;
	return 0;
err:
	kfree(mp);
	return -EINVAL;
}

static bool ipv6_addr_is_loopback_dst(const struct in6_addr *a)
{
	return ipv6_addr_type(a) & IPV6_ADDR_LOOPBACK;
}

int ip6_route_info_create(struct fib6_config *cfg, struct rt6_info **rt_ret)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;
	struct rt6_info *rt = nullptr;
	struct fib6_table *table;
	int addr_type;
	int err = -EINVAL;

	*rt_ret = nullptr;
	if (cfg->fc_dst_len > 128 || cfg->fc_src_len > 128 || cfg->fc_dst_len < 0 ||
	    cfg->fc_src_len < 0)
		goto out;

	if (cfg->fc_ifindex) {
		err = -ENODEV;
		dev = dev_get_by_index(net, cfg->fc_ifindex);
		if (!dev)
			goto out;
		idev = in6_dev_get(dev);
		if (!idev)
			goto out;
	}

	if (cfg->fc_metric == 0)
		cfg->fc_metric = IP6_RT_PRIO_USER;

	err = -ENOBUFS;
	if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
		table = fib6_get_table(net, cfg->fc_table);
		if (!table) {
			pr_warn("NLM_F_CREATE should be specified when creating new route\n");
			table = fib6_new_table(net, cfg->fc_table);
		}
	} else {
		table = fib6_new_table(net, cfg->fc_table);
	}
	if (!table)
		goto out;

	rt = ip6_dst_alloc(net, nullptr, (cfg->fc_flags & RT6F_ADDRCONF) ? 0 : DST_NOCOUNT,
			   table);
	if (!rt) {
		err = -ENOMEM;
		goto out;
	}

	if (cfg->fc_flags & RT6F_EXPIRES) {
		rt->dst.expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);
		rt->rt6i_flags |= RT6F_EXPIRES;
	} else {
		rt->dst.expires = 0;
		rt->rt6i_flags &= ~RT6F_EXPIRES;
	}

	if (cfg->fc_protocol == RTPROT_UNSPEC)
		cfg->fc_protocol = RTPROT_BOOT;
	rt->rt6i_protocol = (u8)cfg->fc_protocol;

	addr_type = ipv6_addr_type(&cfg->fc_dst);
	if (addr_type & IPV6_ADDR_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else if (cfg->fc_flags & RT6F_LOCAL)
		rt->dst.input = ip6_input;
	else
		rt->dst.input = ip6_forward;
	rt->dst.output = ip6_output;

	ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
	rt->rt6i_dst.plen = cfg->fc_dst_len;
	if (rt->rt6i_dst.plen == 128) {
		rt->dst.flags |= DST_HOST;
		dst_metrics_set_force_overwrite(&rt->dst);
	}
	ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
	rt->rt6i_src.plen = cfg->fc_src_len;
	rt->rt6i_metric = cfg->fc_metric;

	// A route through the loopback device to somewhere else is a reject route, as are the
	// reject types themselves.
	if ((cfg->fc_flags & RT6F_REJECT) ||
	    (dev && (dev->flags & IFF_LOOPBACK) && !ipv6_addr_is_loopback_dst(&cfg->fc_dst) &&
	     !(cfg->fc_flags & RT6F_LOCAL))) {
		if (dev != net->loopback_dev) {
			if (dev) {
				dev_put(dev);
				in6_dev_put(idev);
			}
			dev = net->loopback_dev;
			dev_hold(dev);
			idev = in6_dev_get(dev);
			if (!idev) {
				err = -ENODEV;
				goto out;
			}
		}
		rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
		switch (cfg->fc_type) {
		case RTN_BLACKHOLE:
			rt->dst.error = -EINVAL;
			rt->dst.output = dst_discard_sk;
			rt->dst.input = dst_discard;
			break;
		case RTN_PROHIBIT:
			rt->dst.error = -EACCES;
			rt->dst.output = ip6_pkt_prohibit_out;
			rt->dst.input = ip6_pkt_prohibit;
			break;
		case RTN_THROW:
		default:
			rt->dst.error = cfg->fc_type == RTN_THROW ? -EAGAIN : -ENETUNREACH;
			rt->dst.output = ip6_pkt_discard_out;
			rt->dst.input = ip6_pkt_discard;
			break;
		}
		goto install_route;
	}

	if (cfg->fc_flags & RT6F_GATEWAY) {
		const struct in6_addr *gw_addr = &cfg->fc_gateway;
		int gwa_type = ipv6_addr_type(gw_addr);

		rt->rt6i_gateway = *gw_addr;
		if (gwa_type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
			// A global gateway must be directly connected: a route to it, on the
			// requested device, that does not itself go through a router.
			struct rt6_info *grt;

			err = -EINVAL;
			if (!(gwa_type & IPV6_ADDR_UNICAST))
				goto out;
			grt = rt6_lookup(net, gw_addr, nullptr, cfg->fc_ifindex, 1);
			err = -EHOSTUNREACH;
			if (!grt)
				goto out;
			if (dev) {
				if (dev != grt->dst.dev) {
					ip6_rt_put(grt);
					goto out;
				}
			} else {
				dev = grt->dst.dev;
				idev = grt->rt6i_idev;
				dev_hold(dev);
				if (idev)
					in6_dev_hold(idev);
			}
			if (!(grt->rt6i_flags & RT6F_GATEWAY))
				err = 0;
			ip6_rt_put(grt);
			if (err)
				goto out;
		}
		err = -EINVAL;
		if (!dev || (dev->flags & IFF_LOOPBACK))
			goto out;
	}

	err = -ENODEV;
	if (!dev)
		goto out;

	if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
		if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
			err = -EINVAL;
			goto out;
		}
		rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
		rt->rt6i_prefsrc.plen = 128;
	} else {
		rt->rt6i_prefsrc.plen = 0;
	}
	rt->rt6i_flags = cfg->fc_flags;

install_route:
	rt->dst.dev = dev;
	rt->rt6i_idev = idev;
	rt->rt6i_table = table;
	cfg->fc_nlinfo.nl_net = dev_net(dev);
	*rt_ret = rt;
	return 0;

out:
	if (dev)
		dev_put(dev);
	if (idev)
		in6_dev_put(idev);
	if (rt) {
		// Not in any tree and never handed out: nothing else holds it.
		dst_free(&rt->dst);
	}
	return err;
}
EXPORT_SYMBOL(ip6_route_info_create);

int ip6_route_add(struct fib6_config *cfg)
{
	struct mx6_config mxc = {};
	struct rt6_info *rt;
	int err;

	err = ip6_route_info_create(cfg, &rt);
	if (err)
		return err;
	err = ip6_convert_metrics(&mxc, cfg);
	if (err) {
		dst_free(&rt->dst);
		return err;
	}
	err = __ip6_ins_rt(rt, &cfg->fc_nlinfo, &mxc);
	kfree(mxc.mx);
	return err;
}
EXPORT_SYMBOL(ip6_route_add);

int ip6_route_del(struct fib6_config *cfg)
{
	struct fib6_table *table;
	struct fib6_node *fn;
	struct rt6_info *rt;
	int err = -ESRCH;

	table = fib6_get_table(cfg->fc_nlinfo.nl_net, cfg->fc_table);
	if (!table)
		return err;

	read_lock_bh(&table->tb6_lock);
	fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src,
			 cfg->fc_src_len);
	if (fn) {
		for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
			if (cfg->fc_ifindex &&
			    (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
				continue;
			if ((cfg->fc_flags & RT6F_GATEWAY) &&
			    !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
				continue;
			if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
				continue;
			dst_hold(&rt->dst);
			read_unlock_bh(&table->tb6_lock);
			return __ip6_del_rt(rt, &cfg->fc_nlinfo);
		}
	}
	read_unlock_bh(&table->tb6_lock);
	return err;
}
EXPORT_SYMBOL(ip6_route_del);

// ---- multipath ----

struct rt6_nh {
	struct rt6_info *rt6_info;
	struct fib6_config r_cfg;
	struct mx6_config mxc;
	struct list_head next;
};

static void ip6_print_replace_route_err(struct list_head *rt6_nh_list)
{
	struct rt6_nh *nh;

	list_for_each_entry(nh, rt6_nh_list, next) {
		pr_warn("IPV6: multipath route replace failed (check consistency of installed routes): %pI6 nexthop %pI6 ifi %d\n",
			&nh->r_cfg.fc_dst, &nh->r_cfg.fc_gateway, nh->r_cfg.fc_ifindex);
	}
}

static int ip6_route_info_append(struct list_head *rt6_nh_list, struct rt6_info *rt,
				 struct fib6_config *r_cfg)
{
	struct rt6_nh *nh;
	int err;

	list_for_each_entry(nh, rt6_nh_list, next) {
		// The same next hop twice would become its own sibling.
		if (rt->dst.dev == nh->rt6_info->dst.dev && rt->rt6i_idev == nh->rt6_info->rt6i_idev &&
		    ipv6_addr_equal(&rt->rt6i_gateway, &nh->rt6_info->rt6i_gateway))
			return -EEXIST;
	}
	nh = (struct rt6_nh *)kzalloc(sizeof(*nh), GFP_KERNEL);
	if (!nh)
		return -ENOMEM;
	nh->rt6_info = rt;
	err = ip6_convert_metrics(&nh->mxc, r_cfg);
	if (err) {
		kfree(nh);
		return err;
	}
	memcpy(&nh->r_cfg, r_cfg, sizeof(*r_cfg));
	list_add_tail(&nh->next, rt6_nh_list);
	return 0;
}

// The next-hop entries of a request, each checked to lie inside what remains.
#define for_each_rtnh(rtnh, cfg, remaining)                                                  \
	for (rtnh = (struct rtnexthop *)(cfg)->fc_mp, remaining = (cfg)->fc_mp_len; rtnh_ok(rtnh, remaining);   \
	     rtnh = rtnh_next(rtnh, &remaining))

static void rtnh_to_cfg(const struct rtnexthop *rtnh, struct fib6_config *r_cfg)
{
	int attrlen = rtnh_attrlen(rtnh);

	if (rtnh->rtnh_ifindex)
		r_cfg->fc_ifindex = rtnh->rtnh_ifindex;
	if (attrlen > 0) {
		struct nlattr *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);

		// Only a whole address counts as a gateway.
		if (nla && nla_len(nla) >= (int)sizeof(struct in6_addr)) {
			nla_memcpy(&r_cfg->fc_gateway, nla, sizeof(r_cfg->fc_gateway));
			r_cfg->fc_flags |= RT6F_GATEWAY;
		}
	}
}

static int ip6_route_multipath_add(struct fib6_config *cfg)
{
	struct fib6_config r_cfg;
	struct rtnexthop *rtnh;
	struct rt6_info *rt;
	struct rt6_nh *err_nh = nullptr;
	struct rt6_nh *nh, *nh_safe;
	int remaining;
	int err = 1;
	int nhn = 0;
	bool replace = cfg->fc_nlinfo.nlh && (cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_REPLACE);
	LIST_HEAD(rt6_nh_list);

	for_each_rtnh(rtnh, cfg, remaining) {
		memcpy(&r_cfg, cfg, sizeof(*cfg));
		rtnh_to_cfg(rtnh, &r_cfg);
		err = ip6_route_info_create(&r_cfg, &rt);
		if (err)
			goto cleanup;
		err = ip6_route_info_append(&rt6_nh_list, rt, &r_cfg);
		if (err) {
			dst_free(&rt->dst);
			goto cleanup;
		}
	}

	list_for_each_entry(nh, &rt6_nh_list, next) {
		err = __ip6_ins_rt(nh->rt6_info, &cfg->fc_nlinfo, &nh->mxc);
		// The route is the tree's now, or freed by the failed insertion.
		nh->rt6_info = nullptr;
		if (err) {
			if (replace && nhn)
				ip6_print_replace_route_err(&rt6_nh_list);
			err_nh = nh;
			goto add_errout;
		}
		// The first next hop replaces or conflicts; the others join it as siblings.
		if (cfg->fc_nlinfo.nlh)
			cfg->fc_nlinfo.nlh->nlmsg_flags &= ~(NLM_F_EXCL | NLM_F_REPLACE);
		nhn++;
	}
	goto cleanup;

add_errout:
	list_for_each_entry(nh, &rt6_nh_list, next) {
		if (err_nh == nh)
			break;
		ip6_route_del(&nh->r_cfg);
	}

cleanup:
	list_for_each_entry_safe(nh, nh_safe, &rt6_nh_list, next) {
		if (nh->rt6_info)
			dst_free(&nh->rt6_info->dst);
		kfree(nh->mxc.mx);
		list_del(&nh->next);
		kfree(nh);
	}
	// A list without one whole next hop adds nothing, and says so.
	return err > 0 ? -EINVAL : err;
}

static int ip6_route_multipath_del(struct fib6_config *cfg)
{
	struct fib6_config r_cfg;
	struct rtnexthop *rtnh;
	int remaining;
	int err = 1, last_err = 0;

	for_each_rtnh(rtnh, cfg, remaining) {
		memcpy(&r_cfg, cfg, sizeof(*cfg));
		rtnh_to_cfg(rtnh, &r_cfg);
		err = ip6_route_del(&r_cfg);
		if (err)
			last_err = err;
	}
	return last_err;
}

// ---- routing netlink ----

// Every attribute read as a fixed-size value has its size here: the table, mark and
// preferred source are read as 4, 4 and 16 bytes and so must be at least that long.
static const struct nla_policy rtm_ipv6_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {},
	[RTA_DST] = {},
	[RTA_SRC] = {},
	[RTA_IIF] = { .type = NLA_U32 },
	[RTA_OIF] = { .type = NLA_U32 },
	[RTA_GATEWAY] = { .len = sizeof(struct in6_addr) },
	[RTA_PRIORITY] = { .type = NLA_U32 },
	[RTA_PREFSRC] = { .len = sizeof(struct in6_addr) },
	[RTA_METRICS] = { .type = NLA_NESTED },
	[RTA_MULTIPATH] = { .len = sizeof(struct rtnexthop) },
	[RTA_PROTOINFO] = {},
	[RTA_FLOW] = {},
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	[RTA_TABLE] = { .type = NLA_U32 },
	[RTA_MARK] = { .type = NLA_U32 },
	[RTA_MFC_STATS] = {},
	[RTA_VIA] = {},
	[RTA_NEWDST] = {},
	[RTA_PREF] = { .type = NLA_U8 },
};

static int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg)
{
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv6_policy);
	if (err < 0)
		return err;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_src_len = rtm->rtm_src_len;
	cfg->fc_flags = RT6F_UP;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_type = rtm->rtm_type;
	if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE ||
	    rtm->rtm_type == RTN_PROHIBIT || rtm->rtm_type == RTN_THROW)
		cfg->fc_flags |= RT6F_REJECT;
	if (rtm->rtm_type == RTN_LOCAL)
		cfg->fc_flags |= RT6F_LOCAL;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

	if (tb[RTA_GATEWAY]) {
		nla_memcpy(&cfg->fc_gateway, tb[RTA_GATEWAY], 16);
		cfg->fc_flags |= RT6F_GATEWAY;
	}
	if (tb[RTA_DST]) {
		int plen = (rtm->rtm_dst_len + 7) >> 3;

		if (nla_len(tb[RTA_DST]) < plen)
			return -EINVAL;
		nla_memcpy(&cfg->fc_dst, tb[RTA_DST], plen);
	}
	if (tb[RTA_SRC]) {
		int plen = (rtm->rtm_src_len + 7) >> 3;

		if (nla_len(tb[RTA_SRC]) < plen)
			return -EINVAL;
		nla_memcpy(&cfg->fc_src, tb[RTA_SRC], plen);
	}
	if (tb[RTA_PREFSRC])
		nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], 16);
	if (tb[RTA_OIF])
		cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_PRIORITY])
		cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = (struct nlattr *)nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_PREF]) {
		u8 pref = nla_get_u8(tb[RTA_PREF]);

		if (pref != ICMPV6_ROUTER_PREF_LOW && pref != ICMPV6_ROUTER_PREF_HIGH)
			pref = ICMPV6_ROUTER_PREF_MEDIUM;
		cfg->fc_flags |= RT6F_PREF(pref);
	}
	return 0;
}

int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct fib6_config cfg;
	int err;

	err = rtm_to_fib6_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	if (cfg.fc_mp)
		return ip6_route_multipath_add(&cfg);
	return ip6_route_add(&cfg);
}

int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct fib6_config cfg;
	int err;

	err = rtm_to_fib6_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	if (cfg.fc_mp)
		return ip6_route_multipath_del(&cfg);
	return ip6_route_del(&cfg);
}

// The largest route message: the body, four addresses, four u32 attributes, the metrics with
// an algorithm name, the cache information and the preference.
static size_t rt6_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(16) /* RTA_SRC */
	       + nla_total_size(16) /* RTA_DST */
	       + nla_total_size(16) /* RTA_GATEWAY */
	       + nla_total_size(16) /* RTA_PREFSRC */
	       + nla_total_size(4) /* RTA_TABLE */
	       + nla_total_size(4) /* RTA_IIF */
	       + nla_total_size(4) /* RTA_OIF */
	       + nla_total_size(4) /* RTA_PRIORITY */
	       + RTAX_MAX * nla_total_size(4) /* RTA_METRICS */
	       + nla_total_size(TCP_CA_NAME_MAX) /* RTAX_CC_ALGO */
	       + nla_total_size(sizeof(struct rta_cacheinfo)) + nla_total_size(1); /* RTA_PREF */
}

int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr,
			unsigned int prefs, struct in6_addr *saddr)
{
	struct inet6_dev *idev = rt ? rt->rt6i_idev : nullptr;

	if (rt && rt->rt6i_prefsrc.plen) {
		*saddr = rt->rt6i_prefsrc.addr;
		return 0;
	}
	return ipv6_dev_get_saddr(net, idev ? idev->dev : nullptr, daddr, prefs, saddr);
}
EXPORT_SYMBOL(ip6_route_get_saddr);

int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, struct in6_addr *dst,
		  struct in6_addr *src, int iif, int type, u32 portid, u32 seq, int prefix, int nowait,
		  unsigned int flags)
{
	struct rtmsg *rtm;
	struct nlmsghdr *nlh;
	long expires;
	u32 table;

	if (prefix && !(rt->rt6i_flags & RT6F_PREFIX_RT))
		return 1;

	nlh = nlmsg_put(skb, portid, seq, type, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt->rt6i_dst.plen;
	rtm->rtm_src_len = (u8)rt->rt6i_src.plen;
	rtm->rtm_tos = 0;
	table = rt->rt6i_table ? rt->rt6i_table->tb6_id : RT_TABLE_UNSPEC;
	rtm->rtm_table = (u8)table;
	if (nla_put_u32(skb, RTA_TABLE, table))
		goto nla_put_failure;
	if (rt->rt6i_flags & RT6F_REJECT) {
		switch (rt->dst.error) {
		case -EINVAL:
			rtm->rtm_type = RTN_BLACKHOLE;
			break;
		case -EACCES:
			rtm->rtm_type = RTN_PROHIBIT;
			break;
		case -EAGAIN:
			rtm->rtm_type = RTN_THROW;
			break;
		default:
			rtm->rtm_type = RTN_UNREACHABLE;
			break;
		}
	} else if (rt->rt6i_flags & RT6F_LOCAL) {
		rtm->rtm_type = RTN_LOCAL;
	} else if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK)) {
		rtm->rtm_type = RTN_LOCAL;
	} else {
		rtm->rtm_type = RTN_UNICAST;
	}
	rtm->rtm_flags = 0;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = rt->rt6i_protocol;
	if (rt->rt6i_flags & RT6F_DYNAMIC)
		rtm->rtm_protocol = RTPROT_REDIRECT;
	else if (rt->rt6i_flags & RT6F_ADDRCONF) {
		if (rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ROUTEINFO))
			rtm->rtm_protocol = RTPROT_RA_V6;
		else
			rtm->rtm_protocol = RTPROT_KERNEL;
	}
	if (rt->rt6i_flags & RT6F_CACHE)
		rtm->rtm_flags |= RTM_F_CLONED;

	if (dst) {
		if (nla_put(skb, RTA_DST, 16, dst))
			goto nla_put_failure;
		rtm->rtm_dst_len = 128;
	} else if (rtm->rtm_dst_len) {
		if (nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr))
			goto nla_put_failure;
	}
	if (src) {
		if (nla_put(skb, RTA_SRC, 16, src))
			goto nla_put_failure;
		rtm->rtm_src_len = 128;
	} else if (rtm->rtm_src_len) {
		if (nla_put(skb, RTA_SRC, 16, &rt->rt6i_src.addr))
			goto nla_put_failure;
	}
	if (iif) {
		if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr) && dst && src) {
			// The multicast router answers for the flow. An unknown flow is answered
			// later, to portid, once the daemon resolves it (1: deferred, nothing to send
			// now).
			int err;

			NETLINK_CB(skb).portid = portid;
			err = ip6mr_get_route(net, skb, src, dst, rtm, nowait);
			if (err == 0) {
				nlmsg_cancel(skb, nlh);
				return 1;
			}
			if (err < 0) {
				nlmsg_cancel(skb, nlh);
				return err;
			}
		} else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
			goto nla_put_failure;
		}
	} else if (dst) {
		struct in6_addr saddr_buf;

		if (ip6_route_get_saddr(net, rt, dst, 0, &saddr_buf) == 0 &&
		    nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
			goto nla_put_failure;
	}
	if (rt->rt6i_prefsrc.plen) {
		if (nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
			goto nla_put_failure;
	}
	if (rtnetlink_put_metrics(skb, dst_metrics_ptr(&rt->dst)) < 0)
		goto nla_put_failure;
	if ((rt->rt6i_flags & RT6F_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway))
		goto nla_put_failure;
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
		goto nla_put_failure;
	expires = (rt->rt6i_flags & RT6F_EXPIRES) ? (long)(rt->dst.expires - jiffies) : 0;
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
		goto nla_put_failure;
	if (nla_put_u8(skb, RTA_PREF, (u8)RT6F_PREF_DECODE(rt->rt6i_flags)))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rt6_fill_node);

int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
	struct rt6_rtnl_dump_arg *arg = (struct rt6_rtnl_dump_arg *)p_arg;
	int prefix = 0;

	if (nlmsg_len(arg->cb->nlh) >= (int)sizeof(struct rtmsg)) {
		struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(arg->cb->nlh);

		prefix = (rtm->rtm_flags & RTM_F_PREFIX) != 0;
	}
	return rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE,
			     NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, prefix, 0,
			     NLM_F_MULTI);
}
EXPORT_SYMBOL(rt6_dump_route);

int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	struct net_device *dev = nullptr;
	struct rt6_info *rt;
	struct sk_buff *skb;
	struct flowi6 fl6 = {};
	int err, iif = 0, oif = 0;

	err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy);
	if (err < 0)
		return err;

	err = -EINVAL;
	if (tb[RTA_SRC]) {
		if (nla_len(tb[RTA_SRC]) < (int)sizeof(struct in6_addr))
			return err;
		fl6.saddr = *(struct in6_addr *)nla_data(tb[RTA_SRC]);
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < (int)sizeof(struct in6_addr))
			return err;
		fl6.daddr = *(struct in6_addr *)nla_data(tb[RTA_DST]);
	}
	if (tb[RTA_IIF])
		iif = (int)nla_get_u32(tb[RTA_IIF]);
	if (tb[RTA_OIF])
		oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_MARK]) {
		// A mark selects policy routes that marking sockets (a privileged option) would
		// reach: a query that sets one needs the same privilege.
		if (!netlink_ns_capable(in_skb, net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
	}

	if (iif) {
		int flags = 0;

		dev = __dev_get_by_index(net, iif);
		if (!dev)
			return -ENODEV;
		fl6.flowi6_iif = iif;
		if (!ipv6_addr_any(&fl6.saddr))
			flags |= LOOKUP6_F_HAS_SADDR;
		rt = (struct rt6_info *)ip6_route_input_lookup(net, dev, &fl6, flags);
	} else {
		fl6.flowi6_oif = oif;
		rt = (struct rt6_info *)ip6_route_output(net, nullptr, &fl6);
	}

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		ip6_rt_put(rt);
		return -ENOBUFS;
	}
	// Room for link and IPv6 headers, as the family's replies reserve.
	skb_reset_mac_header(skb);
	skb_reserve(skb, LL_MAX_HEADER + sizeof(struct ipv6hdr));
	skb_dst_set(skb, &rt->dst);
	// The multicast router finds the arrival interface of a queried flow here.
	skb->dev = dev;

	err = rt6_fill_node(net, skb, rt, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
			    NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, 0, 0);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	if (err > 0) {
		kfree_skb(skb);
		return 0;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info)
{
	// Clones are inserted from the packet path, where sleeping is not allowed.
	gfp_t gfp = in_interrupt() || in_softirq() ? GFP_ATOMIC : GFP_KERNEL;
	struct net *net = info->nl_net;
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(rt6_nlmsg_size(), gfp);
	if (!skb)
		goto errout;
	err = rt6_fill_node(net, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, 0, 0, 0);
	if (err < 0) {
		// The size above covers every attribute a route can carry.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, gfp);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}
EXPORT_SYMBOL(inet6_rt_notify);

// ---- route ioctls ----

static void rtmsg_to_fib6_config(struct net *net, const struct in6_rtmsg *rtmsg,
				 struct fib6_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_table = RT6_TABLE_MAIN;
	cfg->fc_ifindex = rtmsg->rtmsg_ifindex;
	cfg->fc_metric = rtmsg->rtmsg_metric;
	cfg->fc_expires = rtmsg->rtmsg_info;
	cfg->fc_dst_len = rtmsg->rtmsg_dst_len;
	cfg->fc_src_len = rtmsg->rtmsg_src_len;
	cfg->fc_flags = rtmsg->rtmsg_flags;
	cfg->fc_nlinfo.nl_net = net;
	cfg->fc_dst = rtmsg->rtmsg_dst;
	cfg->fc_src = rtmsg->rtmsg_src;
	cfg->fc_gateway = rtmsg->rtmsg_gateway;
}

int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct fib6_config cfg;
	struct in6_rtmsg rtmsg;
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&rtmsg, arg, sizeof(struct in6_rtmsg)))
		return -EFAULT;
	rtmsg_to_fib6_config(net, &rtmsg, &cfg);
	rtnl_lock();
	if (cmd == SIOCADDRT)
		err = ip6_route_add(&cfg);
	else
		err = ip6_route_del(&cfg);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_route_ioctl);
