// IPv4 output route resolution: filling in a flow's source and interface, classifying the
// destination and handing back a counted rtable (reused from the next hop's per-CPU slot or
// an exception when still valid); blackhole entries; the source that IP options record; and the
// routing-netlink route query.
//
// The resolver runs under RCU; a cache hit takes one reference and no lock. Fields of the
// caller's flow written before a failure stay written, so callers see what was chosen.
#include <net/route.h>
#include <net/xfrm_path.h>
#include <norvo/mroute.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <norvo/inetdevice.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/if_ether.h>
#include <norvo/string.h>
#include "route_internal.h"

DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) this_cpu_inc(rt_cache_stat.field)

static const __be32 LOOPBACK_ADDR = htonl(0x7f000001);
enum { LOOPBACK_IFINDEX = 1 };
// The TOS bits that select routes, and the on-link request carried in the lowest bit.
enum : u8 { IPTOS_RT_MASK = 0x1c };

struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4,
				int orig_oif, struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	struct fib_nh_exception *fnhe;
	struct in_device *in_dev;
	u16 type = res->type;
	struct rtable *rth;
	bool do_cache;

	in_dev = __in_dev_get_rcu(dev_out);
	if (!in_dev)
		return (struct rtable *)ERR_PTR(-EINVAL);

	if (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(fl4->saddr) &&
	    !(dev_out->flags & IFF_LOOPBACK))
		return (struct rtable *)ERR_PTR(-EINVAL);

	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl4->daddr))
		return (struct rtable *)ERR_PTR(-EINVAL);

	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;

	do_cache = true;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		fi = nullptr;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST;
		if (ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto)) {
			flags |= RTCF_LOCAL;
			do_cache = false;
		} else {
			flags &= ~RTCF_LOCAL;
		}
		// A multicast destination matched only by a wide (default-like) route goes out
		// directly on the link, never to that route's gateway.
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	}

	fnhe = nullptr;
	do_cache &= fi != nullptr;
	if (do_cache) {
		struct fib_nh *nh = &FIB_RES_NH(*res);
		struct rtable **prth;

		fnhe = find_exception(nh, fl4->daddr);
		if (fnhe) {
			prth = &fnhe->fnhe_rth_output;
		} else {
			if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
			    !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
				do_cache = false;
				goto add;
			}
			prth = raw_cpu_ptr(nh->nh_pcpu_rth_output);
		}
		rth = rcu_dereference(*prth);
		if (rt_cache_valid(rth)) {
			dst_hold(&rth->dst);
			return rth;
		}
	}

add:
	rth = rt_dst_alloc(dev_out, IN_DEV_CONF_GET(in_dev, NOPOLICY),
			   IN_DEV_CONF_GET(in_dev, NOXFRM), do_cache);
	if (!rth)
		return (struct rtable *)ERR_PTR(-ENOBUFS);
	rth->dst.output = ip_output;
	rth->rt_flags = flags;
	rth->rt_type = type;
	rth->rt_is_input = 0;
	rth->rt_iif = orig_oif;
	RT_CACHE_STAT_INC(out_slow_tot);

	if (flags & RTCF_LOCAL)
		rth->dst.input = ip_local_deliver;
	if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
			rth->dst.output = ip_mc_output;
			RT_CACHE_STAT_INC(out_slow_mc);
		}
		if (type == RTN_MULTICAST && IN_DEV_MFORWARD(in_dev) &&
		    !ipv4_is_local_multicast(fl4->daddr)) {
			rth->dst.input = ip_mr_input;
			rth->dst.output = ip_mc_output;
		}
	}

	rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, 0);
	return rth;
}

struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4)
{
	struct net_device *dev_out = nullptr;
	int orig_oif = fl4->flowi4_oif;
	unsigned int flags = 0;
	struct fib_result res;
	struct rtable *rth;

	res.tclassid = 0;
	res.fi = nullptr;
	res.table = nullptr;
	res.prefixlen = 0;
	res.nh_sel = 0;
	res.type = RTN_UNSPEC;

	fl4->flowi4_iif = LOOPBACK_IFINDEX;
	fl4->flowi4_scope = (fl4->flowi4_tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_tos &= IPTOS_RT_MASK;

	rcu_read_lock();
	if (fl4->saddr) {
		rth = (struct rtable *)ERR_PTR(-EINVAL);
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) ||
		    ipv4_is_zeronet(fl4->saddr))
			goto out;

		if (fl4->flowi4_oif == 0 &&
		    (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			// Multicast and broadcast senders that bound a source mean "leave through
			// the device of that address".
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				goto out;
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
			if (!__ip_dev_find(net, fl4->saddr, false))
				goto out;
		}
	}

	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		rth = (struct rtable *)ERR_PTR(-ENODEV);
		if (!dev_out)
			goto out;
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
			rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
			goto out;
		}
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}

	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = LOOPBACK_ADDR;
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = LOOPBACK_IFINDEX;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	if (fib_lookup(net, fl4, &res)) {
		res.fi = nullptr;
		res.table = nullptr;
		if (fl4->flowi4_oif) {
			// No route, but the caller named the device: take the destination as
			// being on that link.
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
		goto out;
	}

	if (res.type == RTN_LOCAL) {
		if (!fl4->saddr) {
			if (res.fi->fib_prefsrc)
				fl4->saddr = res.fi->fib_prefsrc;
			else
				fl4->saddr = fl4->daddr;
		}
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	if (res.fi->fib_nhs > 1 && fl4->flowi4_oif == 0)
		fib_select_multipath(&res);
	else if (!res.prefixlen && res.table && res.table->tb_num_default > 1 &&
		 res.type == RTN_UNICAST && !fl4->flowi4_oif)
		fib_select_default(&res);

	if (!fl4->saddr)
		fl4->saddr = FIB_RES_PREFSRC(net, res);

	dev_out = FIB_RES_DEV(res);
	fl4->flowi4_oif = dev_out->ifindex;

make_route:
	rth = __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
out:
	rcu_read_unlock();
	return rth;
}
EXPORT_SYMBOL_GPL(__ip_route_output_key);

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, const struct sock *sk)
{
	struct rtable *rt = __ip_route_output_key(net, flp4);

	if (IS_ERR(rt))
		return rt;
	// Only flows that name a protocol can match an IPsec selector.
	if (flp4->flowi4_proto)
		rt = (struct rtable *)xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(flp4),
							 (struct sock *)sk, 0);
	return rt;
}
EXPORT_SYMBOL_GPL(ip_route_output_flow);

// ---- blackhole entries ----

static struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32)
{
	return nullptr;
}

static unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : dst->dev->mtu;
}

static void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32)
{
}

static void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

static u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long)
{
	return nullptr;
}

static unsigned int ipv4_blackhole_advmss(const struct dst_entry *dst)
{
	return ipv4_dst_ops.default_advmss(dst);
}

static struct neighbour *ipv4_blackhole_neigh_lookup(const struct dst_entry *dst,
						     struct sk_buff *skb, const void *daddr)
{
	return ipv4_dst_ops.neigh_lookup(dst, skb, daddr);
}

struct dst_ops ipv4_dst_blackhole_ops = {
	.family = AF_INET,
	.check = ipv4_blackhole_dst_check,
	.default_advmss = ipv4_blackhole_advmss,
	.mtu = ipv4_blackhole_mtu,
	.cow_metrics = ipv4_rt_blackhole_cow_metrics,
	.update_pmtu = ipv4_rt_blackhole_update_pmtu,
	.redirect = ipv4_rt_blackhole_redirect,
	.neigh_lookup = ipv4_blackhole_neigh_lookup,
};

struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	struct rtable *ort = (struct rtable *)dst_orig;
	struct rtable *rt;

	rt = (struct rtable *)dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, 0);
	if (!rt) {
		dst_release(dst_orig);
		return (struct dst_entry *)ERR_PTR(-ENOMEM);
	}
	struct dst_entry *newd = &rt->dst;

	newd->__use = 1;
	newd->input = dst_discard;
	newd->output = dst_discard_sk;
	newd->dev = ort->dst.dev;
	if (newd->dev)
		dev_hold(newd->dev);
	rt->rt_is_input = ort->rt_is_input;
	rt->rt_iif = ort->rt_iif;
	rt->rt_pmtu = ort->rt_pmtu;
	rt->rt_genid = rt_genid_ipv4(net);
	rt->rt_flags = ort->rt_flags;
	rt->rt_type = ort->rt_type;
	rt->rt_gateway = ort->rt_gateway;
	rt->rt_uses_gateway = ort->rt_uses_gateway;
	INIT_LIST_HEAD(&rt->rt_uncached);
	rt->rt_uncached_list = nullptr;
	// Destroyed as soon as the last reference goes.
	newd->flags |= DST_NOCACHE;

	dst_release(dst_orig);
	return newd;
}

// ---- the address IP options record ----

void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	__be32 src;

	if (rt_is_output_route(rt)) {
		src = ip_hdr(skb)->saddr;
	} else {
		struct iphdr *iph = ip_hdr(skb);
		struct fib_result res;
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0x1e;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev->ifindex;
		fl4.flowi4_mark = skb->mark;

		rcu_read_lock();
		if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res) == 0)
			src = FIB_RES_PREFSRC(dev_net(rt->dst.dev), res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr),
					       RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	memcpy(addr, &src, 4);
}

// ---- route queries ----

// The reply's message flag for a packet the input resolver marked for a redirect.
enum : u32 { RTCF_DOREDIRECT = 0x01000000 };

// Room before the reply for the link and IP headers of a looped-back answer.
enum { GETROUTE_HEADROOM = 196 };

static int rt_fill_info(__be32 dst, __be32 src, struct flowi4 *fl4,
			struct sk_buff *skb, u32 portid, u32 seq, int event)
{
	struct rtable *rt = skb_rtable(skb);
	struct nlmsghdr *nlh;
	struct rtmsg *r;
	unsigned long expires = 0;
	u32 error;
	u32 metrics[RTAX_MAX];

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*r), 0);
	if (!nlh)
		return -EMSGSIZE;

	r = (struct rtmsg *)nlmsg_data(nlh);
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = fl4->flowi4_tos;
	r->rtm_table = RT_TABLE_MAIN;
	if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN))
		goto nla_put_failure;
	r->rtm_type = rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xFFFF) | RTM_F_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	if (IPCB(skb)->flags & IPSKB_DOREDIRECT)
		r->rtm_flags |= RTCF_DOREDIRECT;

	if (nla_put(skb, RTA_DST, 4, &dst))
		goto nla_put_failure;
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put(skb, RTA_SRC, 4, &src))
			goto nla_put_failure;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
		goto nla_put_failure;
	if (!rt_is_input_route(rt) && fl4->saddr != src) {
		if (nla_put(skb, RTA_PREFSRC, 4, &fl4->saddr))
			goto nla_put_failure;
	}
	if (rt->rt_uses_gateway && nla_put(skb, RTA_GATEWAY, 4, &rt->rt_gateway))
		goto nla_put_failure;

	expires = rt->dst.expires;
	if (expires) {
		unsigned long now = jiffies;

		if (time_before(now, expires))
			expires -= now;
		else
			expires = 0;
	}

	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	if (rt->rt_pmtu && expires)
		metrics[RTAX_MTU - 1] = rt->rt_pmtu;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		goto nla_put_failure;

	if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
		goto nla_put_failure;

	error = rt->dst.error;
	if (rt_is_input_route(rt)) {
		// Multicast routing: a forwarded group is described by its forwarding entry; an
		// unknown flow is answered later, once the daemon resolves it (1: deferred).
		if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
		    IPV4_DEVCONF_ALL(dev_net(skb->dev), MC_FORWARDING)) {
			NETLINK_CB(skb).portid = portid;
			int mr = ipmr_get_route(dev_net(skb->dev), skb, fl4->saddr, fl4->daddr, r, 0);

			if (mr == 0) {
				nlmsg_cancel(skb, nlh);
				return 1;
			}
			if (mr < 0) {
				nlmsg_cancel(skb, nlh);
				return mr;
			}
		} else if (nla_put_u32(skb, RTA_IIF, skb->dev->ifindex)) {
			goto nla_put_failure;
		}
	}
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, error) < 0)
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	struct rtmsg *rtm;
	__be32 dst = 0, src = 0;
	u32 iif;
	int err;
	int mark;
	struct sk_buff *skb;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy);
	if (err < 0)
		goto errout;

	rtm = (struct rtmsg *)nlmsg_data(nlh);

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		err = -ENOBUFS;
		goto errout;
	}
	// A dummy IP header: the input resolver reads the protocol when the destination is
	// multicast.
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	ip_hdr(skb)->protocol = 1; // ICMP
	skb_reserve(skb, GETROUTE_HEADROOM);

	if (tb[RTA_SRC])
		memcpy(&src, nla_data(tb[RTA_SRC]), 4);
	if (tb[RTA_DST])
		memcpy(&dst, nla_data(tb[RTA_DST]), 4);
	iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos;
	fl4.flowi4_oif = tb[RTA_OIF] ? nla_get_u32(tb[RTA_OIF]) : 0;
	fl4.flowi4_mark = mark;

	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, iif);

		if (!dev) {
			err = -ENODEV;
			goto errout_free;
		}
		skb->protocol = htons(ETH_P_IP);
		skb->dev = dev;
		skb->mark = mark;
		local_bh_disable();
		err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
		if (!err)
			skb_dst_force(skb);
		local_bh_enable();

		rt = skb_rtable(skb);
		if (err == 0 && !rt)
			err = -ENOBUFS; // the entry died before a reference could be taken
		else if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		rt = ip_route_output_key(net, &fl4);
		err = 0;
		if (IS_ERR(rt))
			err = PTR_ERR(rt);
	}

	if (err)
		goto errout_free;

	if (!iif)
		skb_dst_set(skb, &rt->dst);
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;

	err = rt_fill_info(dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
			   RTM_NEWROUTE);
	if (err < 0)
		goto errout_free;
	// Multicast routing: the answer waits on the flow and is sent from there.
	if (err > 0) {
		kfree_skb(skb);
		return 0;
	}

	err = rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
errout:
	return err;

errout_free:
	kfree_skb(skb);
	goto errout;
}
