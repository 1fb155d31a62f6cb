// IPv4 forwarding information base, administrative side: each namespace's routing tables,
// route requests from routing netlink and the legacy route ioctls, table dumps, the
// FIB-lookup netlink protocol, address classification, reverse-path validation of sources,
// and the kernel's own routes (local addresses, subnets, broadcasts) kept in step with
// interface addresses and device state.
//
// Every change (requests, ioctls, notifiers, namespace start and exit) runs under the
// routing-netlink lock, so there is one writer. The table hash and the three direct table
// pointers are published with release stores; readers (lookups, dumps, source validation,
// address classification) walk them under RCU, and a replaced table is freed a grace period
// later.
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/netlink.h>
#include <norvo/skbuff.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/notifier.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/sockios.h>
#include <norvo/bottom_half.h>
#include <net/arp.h>
#include "fib_lookup.h"

// ---- tables ----

struct fib_table *fib_get_table(struct net *net, u32 id)
{
	struct fib_table *tb;
	struct hlist_head *head;

	if (id == 0)
		id = RT_TABLE_MAIN;
	head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];

	rcu_read_lock();
	hlist_for_each_entry_rcu(tb, head, tb_hlist) {
		if (tb->tb_id == id) {
			rcu_read_unlock();
			return tb;
		}
	}
	rcu_read_unlock();
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib_get_table);

struct fib_table *fib_new_table(struct net *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_get_table(net, id);
	if (tb)
		return tb;

	// While only the default rules exist, the local routes live in the main table's trie so
	// that one lookup answers both. Once rules exist the local table must stay a trie of its
	// own: a shared one would let the main table's rule answer for local routes.
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules) {
		alias = fib_new_table(net, RT_TABLE_MAIN);
		if (alias == nullptr)
			return nullptr;
	}

	tb = fib_trie_table(id, alias);
	if (tb == nullptr)
		return nullptr;

	switch (id) {
	case RT_TABLE_LOCAL:
		rcu_assign_pointer(net->ipv4.fib_local, tb);
		break;
	case RT_TABLE_MAIN:
		rcu_assign_pointer(net->ipv4.fib_main, tb);
		break;
	case RT_TABLE_DEFAULT:
		rcu_assign_pointer(net->ipv4.fib_default, tb);
		break;
	default:
		break;
	}
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}
EXPORT_SYMBOL_GPL(fib_new_table);

int fib_unmerge(struct net *net)
{
	struct fib_table *old, *tb;

	old = fib_get_table(net, RT_TABLE_LOCAL);
	if (old == nullptr)
		return 0;
	tb = fib_trie_unmerge(old);
	if (tb == nullptr)
		return -ENOMEM;
	if (tb == old)
		return 0;

	// Readers see the old or the new table: both answer the local routes.
	rcu_assign_pointer(net->ipv4.fib_local, tb);
	hlist_add_before_rcu(&tb->tb_hlist, &old->tb_hlist);
	hlist_del_rcu(&old->tb_hlist);
	fib_free_table(old);
	return 0;
}

void fib_flush_external(struct net *net)
{
	struct fib_table *tb;
	unsigned int h;

	for (h = 0; h < FIB_TABLE_HASHSZ; h++)
		hlist_for_each_entry(tb, &net->ipv4.fib_table_hash[h], tb_hlist)
			fib_table_flush_external(tb);
}

void fib_flush(struct net *net)
{
	struct fib_table *tb;
	unsigned int h;
	int flushed = 0;

	for (h = 0; h < FIB_TABLE_HASHSZ; h++)
		hlist_for_each_entry(tb, &net->ipv4.fib_table_hash[h], tb_hlist)
			flushed += fib_table_flush(tb);
	if (flushed)
		rt_cache_flush(net);
}

// ---- address classification ----

// The loopback device has this index in every namespace.
static constexpr int FIB_LOOPBACK_IFINDEX = 1;

static unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev,
					 __be32 addr)
{
	struct fib_table *local;
	struct fib_result res;
	unsigned int ret = RTN_BROADCAST;

	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;

	rcu_read_lock();
	local = fib_get_table(net, RT_TABLE_LOCAL);
	if (local) {
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = addr;
		ret = RTN_UNICAST;
		if (fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) == 0) {
			if (dev == nullptr || dev == res.fi->fib_nh[0].nh_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

unsigned int inet_addr_type(struct net *net, __be32 addr)
{
	return __inet_dev_addr_type(net, nullptr, addr);
}
EXPORT_SYMBOL(inet_addr_type);

unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
	return __inet_dev_addr_type(net, dev, addr);
}
EXPORT_SYMBOL(inet_dev_addr_type);

// ---- source validation and reply source ----

static int __fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
				 struct net_device *dev, int rpf, struct in_device *idev,
				 u32 *itag)
{
	struct net *net = dev_net(dev);
	struct fib_result res;
	struct flowi4 fl4;
	bool dev_match = false;
	int i;

	// The lookup is the way back to the sender: destination and source swapped.
	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = oif ? oif : FIB_LOOPBACK_IFINDEX;
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_mark = IN_DEV_ORCONF(idev, SRC_VMARK) ? skb->mark : 0;

	if (fib_lookup(net, &fl4, &res))
		goto last_resort;
	if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_ORCONF(idev, ACCEPT_LOCAL)))
		return -EINVAL;
	if (!rpf && !net->ipv4.fib_num_tclassid_users &&
	    (dev->ifindex != oif || !IN_DEV_ORCONF(idev, SEND_REDIRECTS)))
		goto last_resort;

	fib_combine_itag(itag, &res);
	for (i = 0; i < res.fi->fib_nhs; i++) {
		if (res.fi->fib_nh[i].nh_dev == dev) {
			dev_match = true;
			break;
		}
	}
	if (dev_match)
		return res.fi->fib_nh[res.nh_sel].nh_scope >= RT_SCOPE_HOST;

	if (idev->ifa_list == nullptr)
		goto last_resort;
	if (rpf == 1)
		return -EXDEV;

	// Loose mode: any route back through this device will do.
	fl4.flowi4_oif = dev->ifindex;
	if (fib_lookup(net, &fl4, &res) == 0 && res.type == RTN_UNICAST)
		return res.fi->fib_nh[res.nh_sel].nh_scope >= RT_SCOPE_HOST;
	return 0;

last_resort:
	if (rpf)
		return -EXDEV;
	*itag = 0;
	return 0;
}

int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
			struct net_device *dev, struct in_device *idev, u32 *itag)
{
	int rpf = skb->sp ? 0 : IN_DEV_MAXCONF(idev, RP_FILTER);

	if (!rpf && !dev_net(dev)->ipv4.fib_num_tclassid_users && IN_DEV_ORCONF(idev, ACCEPT_LOCAL) &&
	    (dev->ifindex != oif || !IN_DEV_ORCONF(idev, SEND_REDIRECTS))) {
		*itag = 0;
		return 0;
	}
	return __fib_validate_source(skb, src, dst, tos, oif, dev, rpf, idev, itag);
}
EXPORT_SYMBOL_GPL(fib_validate_source);

__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct rtable *rt = skb_rtable(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct in_device *in_dev;
	struct fib_result res;
	struct flowi4 fl4;
	int scope;

	if ((rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
		return iph->daddr;

	in_dev = __in_dev_get_rcu(dev);
	if (WARN_ON_ONCE(in_dev == nullptr))
		return 0;

	scope = RT_SCOPE_LINK;
	if (!ipv4_is_zeronet(iph->saddr)) {
		scope = RT_SCOPE_UNIVERSE;
		memset(&fl4, 0, sizeof(fl4));
		fl4.flowi4_iif = FIB_LOOPBACK_IFINDEX;
		fl4.daddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0x1e;
		fl4.flowi4_scope = scope;
		fl4.flowi4_mark = IN_DEV_ORCONF(in_dev, SRC_VMARK) ? skb->mark : 0;
		if (fib_lookup(dev_net(dev), &fl4, &res) == 0)
			return FIB_RES_PREFSRC(dev_net(dev), res);
	}
	return inet_select_addr(dev, iph->saddr, scope);
}
EXPORT_SYMBOL(fib_compute_spec_dst);

// ---- route requests from routing netlink ----
// Everything in a request is outside input: the policy checks every attribute this code reads
// as a 4-byte value, the message must hold the whole route header, and the type is bounded.

const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {},
	[RTA_DST] = { .type = NLA_U32 },
	[RTA_SRC] = { .type = NLA_U32 },
	[RTA_IIF] = { .type = NLA_U32 },
	[RTA_OIF] = { .type = NLA_U32 },
	[RTA_GATEWAY] = { .type = NLA_U32 },
	[RTA_PRIORITY] = { .type = NLA_U32 },
	[RTA_PREFSRC] = { .type = NLA_U32 },
	[RTA_METRICS] = { .type = NLA_NESTED },
	[RTA_MULTIPATH] = { .len = sizeof(struct rtnexthop) },
	[RTA_PROTOINFO] = {},
	[RTA_FLOW] = { .type = NLA_U32 },
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	// The table id is read as 4 bytes, so a shorter attribute must not get that far.
	[RTA_TABLE] = { .type = NLA_U32 },
	// Route queries read the mark as 4 bytes too.
	[RTA_MARK] = { .type = NLA_U32 },
};

static int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh,
			     struct fib_config *cfg)
{
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm)))
		return -EINVAL;
	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy);
	if (err < 0)
		return err;

	memset(cfg, 0, sizeof(*cfg));
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;

	if (cfg->fc_type > RTN_MAX)
		return -EINVAL;

	if (tb[RTA_DST])
		cfg->fc_dst = (__force __be32)nla_get_u32(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_GATEWAY])
		cfg->fc_gw = (__force __be32)nla_get_u32(tb[RTA_GATEWAY]);
	if (tb[RTA_PRIORITY])
		cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->fc_prefsrc = (__force __be32)nla_get_u32(tb[RTA_PREFSRC]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = (struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_FLOW])
		cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	return 0;
}

static int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	tb = fib_get_table(net, cfg.fc_table);
	if (tb == nullptr)
		return -ESRCH;
	return fib_table_delete(tb, &cfg);
}

static int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	tb = fib_new_table(net, cfg.fc_table);
	if (tb == nullptr)
		return -ENOBUFS;
	return fib_table_insert(tb, &cfg);
}

static int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	unsigned int h, s_h;
	unsigned int e = 0, s_e;
	struct fib_table *tb;
	bool dumped = false;

	// Cached route entries are what a cloned-flag dump asks for; IPv4 keeps none to show.
	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
	    (((struct rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
		return skb->len;

	s_h = cb->args[0];
	s_e = cb->args[1];

	rcu_read_lock();
	for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			if (e < s_e)
				goto next;
			// A table after the first one of this call starts from its beginning.
			if (dumped)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			if (fib_table_dump(tb, skb, cb) < 0)
				goto out;
			dumped = true;
next:
			e++;
		}
	}
out:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
	return skb->len;
}

// ---- the legacy route ioctls ----

// One route as the old interface describes it; user space lays it out like this.
struct rtentry {
	unsigned long rt_pad1;
	struct sockaddr rt_dst;
	struct sockaddr rt_gateway;
	struct sockaddr rt_genmask;
	unsigned short rt_flags;
	short rt_pad2;
	unsigned long rt_pad3;
	void *rt_pad4;
	short rt_metric;
	char __user *rt_dev;
	unsigned long rt_mtu;
	unsigned long rt_window;
	unsigned short rt_irtt;
};
static_assert(sizeof(struct rtentry) == 84);
static_assert(offsetof(struct rtentry, rt_flags) == 52);
static_assert(offsetof(struct rtentry, rt_metric) == 64);
static_assert(offsetof(struct rtentry, rt_dev) == 68);
static_assert(offsetof(struct rtentry, rt_irtt) == 80);

enum {
	RTF_UP = 0x0001,
	RTF_GATEWAY = 0x0002,
	RTF_HOST = 0x0004,
	RTF_MTU = 0x0040,
	RTF_WINDOW = 0x0080,
	RTF_IRTT = 0x0100,
	RTF_REJECT = 0x0200,
};

// The IPv4 address of an AF_INET socket address: after the family and the port.
static __be32 sk_extract_addr(const struct sockaddr *addr)
{
	__be32 a;

	memcpy(&a, addr->sa_data + 2, sizeof(a));
	return a;
}

// A mask must be contiguous and the destination must have no bits outside it.
static bool bad_mask(__be32 mask, __be32 addr)
{
	u32 host_bits;

	if (addr & ~mask)
		return true;
	host_bits = ~ntohl(mask);
	return (host_bits & (host_bits + 1)) != 0;
}

static int mask_len(__be32 mask)
{
	u32 m = ntohl(mask);
	int len = 0;

	while (m & 0x80000000u) {
		len++;
		m <<= 1;
	}
	return len;
}

static int put_rtax(struct nlattr *mx, int len, int type, u32 value)
{
	struct nlattr *nla = (struct nlattr *)((char *)mx + len);

	nla->nla_type = type;
	nla->nla_len = nla_attr_size(4);
	*(u32 *)nla_data(nla) = value;
	return len + nla_total_size(4);
}

static int rtentry_to_fib_config(struct net *net, int cmd, struct rtentry *rt,
				 struct fib_config *cfg)
{
	__be32 addr;
	int plen;

	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo.nl_net = net;

	if (rt->rt_dst.sa_family != AF_INET)
		return -EAFNOSUPPORT;

	plen = 32;
	addr = sk_extract_addr(&rt->rt_dst);
	if (!(rt->rt_flags & RTF_HOST)) {
		__be32 mask = sk_extract_addr(&rt->rt_genmask);

		// A mask without a family is accepted only when it is all zero.
		if (rt->rt_genmask.sa_family != AF_INET && (mask || rt->rt_genmask.sa_family))
			return -EAFNOSUPPORT;
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = mask_len(mask);
	}
	cfg->fc_dst_len = plen;
	cfg->fc_dst = addr;

	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	if (rt->rt_metric)
		cfg->fc_priority = rt->rt_metric - 1;

	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;

	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		struct net_device *dev;
		char *colon;

		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		dev = __dev_get_by_name(net, devname);
		if (dev == nullptr)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		if (colon) {
			// "eth0:1" names an address label: the route's source is that address.
			struct in_device *in_dev = __in_dev_get_rtnl(dev);
			struct in_ifaddr *ifa;

			if (in_dev == nullptr)
				return -ENODEV;
			*colon = ':';
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (strcmp(ifa->ifa_label, devname) == 0)
					break;
			if (ifa == nullptr)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}

	addr = sk_extract_addr(&rt->rt_gateway);
	if (rt->rt_gateway.sa_family == AF_INET && addr) {
		cfg->fc_gw = addr;
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}

	if (cmd == SIOCDELRT)
		return 0;

	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;

	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		struct nlattr *mx;
		int len = 0;

		mx = (struct nlattr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
		if (mx == nullptr)
			return -ENOMEM;
		if (rt->rt_flags & RTF_MTU)
			len = put_rtax(mx, len, RTAX_ADVMSS, rt->rt_mtu - 40);
		if (rt->rt_flags & RTF_WINDOW)
			len = put_rtax(mx, len, RTAX_WINDOW, rt->rt_window);
		if (rt->rt_flags & RTF_IRTT)
			len = put_rtax(mx, len, RTAX_RTT, rt->rt_irtt << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

int ip_rt_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct fib_config cfg;
	struct rtentry rt;
	struct fib_table *tb;
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;

	rtnl_lock();
	err = rtentry_to_fib_config(net, cmd, &rt, &cfg);
	if (err == 0) {
		if (cmd == SIOCDELRT) {
			tb = fib_get_table(net, cfg.fc_table);
			err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
		} else {
			tb = fib_new_table(net, cfg.fc_table);
			err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
		}
	}
	kfree(cfg.fc_mx);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(ip_rt_ioctl);

// ---- the kernel's own routes for interface addresses ----

// Adds or removes one kernel route whose device and preferred source come from ifa.
static void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct fib_config cfg;
	struct fib_table *tb;

	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst_len = dst_len;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	cfg.fc_type = type;
	cfg.fc_dst = dst;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;

	tb = fib_new_table(net, type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL);
	if (tb == nullptr)
		return;
	cfg.fc_table = tb->tb_id;

	if (cmd == RTM_NEWROUTE)
		fib_table_insert(tb, &cfg);
	else
		fib_table_delete(tb, &cfg);
}

void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask;
	__be32 addr = ifa->ifa_local;
	__be32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (prim == nullptr) {
			pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
			return;
		}
	}

	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);

	if (!(dev->flags & IFF_UP))
		return;

	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xffffffff))
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);

	// A /32 whose prefix is the address itself has no subnet; a /31 has no broadcasts
	// (both addresses are hosts).
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
			  ifa->ifa_prefixlen, prim);
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

static inline bool ifa_covers(const struct in_ifaddr *ifa, __be32 addr)
{
	return ((addr ^ ifa->ifa_address) & ifa->ifa_mask) == 0;
}

void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	enum {
		LOCAL_NEEDED = 1, // another address has the same local address
		BRD_NEEDED = 2, // ... this address's broadcast
		ANY_NEEDED = 4, // ... this subnet's network address as a broadcast
		ALLONES_NEEDED = 8, // ... this subnet's all-ones address as a broadcast
	};
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct net *net = dev_net(dev);
	struct in_ifaddr *prim = ifa, *prim1 = nullptr, *ifa1;
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	__be32 any = ifa->ifa_address & ifa->ifa_mask;
	unsigned int needed = 0;
	bool subnet = false;
	bool gone = true;
	bool foreign_primary = false; // a primary other than prim shares prim's local address

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (prim == nullptr) {
			pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
			return;
		}
	} else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
			  ifa->ifa_prefixlen, prim);
		subnet = true;
	}

	// Routes are shared between addresses (the same local address on two subnets, one
	// broadcast for many): find which of this address's routes the others still need.
	for (ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1 == ifa) {
			// Still listed: it is being promoted, not removed.
			gone = false;
			continue;
		}
		if (iprim && ifa1->ifa_mask == iprim->ifa_mask && ifa_covers(iprim, ifa1->ifa_address))
			continue;

		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			if (ifa1->ifa_mask == prim->ifa_mask && ifa_covers(prim, ifa1->ifa_address)) {
				prim1 = prim;
			} else {
				// A secondary of another subnet counts only when that subnet's
				// primary uses prim's local address as its source.
				if (!foreign_primary)
					continue;
				if (prim1 == nullptr || ifa1->ifa_mask != prim1->ifa_mask ||
				    !ifa_covers(prim1, ifa1->ifa_address))
					prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address,
								  ifa1->ifa_mask);
				if (prim1 == nullptr || prim1->ifa_local != prim->ifa_local)
					continue;
			}
		} else {
			if (prim->ifa_local != ifa1->ifa_local)
				continue;
			prim1 = ifa1;
			if (prim != prim1)
				foreign_primary = true;
		}

		if (ifa->ifa_local == ifa1->ifa_local)
			needed |= LOCAL_NEEDED;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			needed |= BRD_NEEDED;
		if (brd == ifa1->ifa_broadcast)
			needed |= ALLONES_NEEDED;
		if (any == ifa1->ifa_broadcast)
			needed |= ANY_NEEDED;
		// A primary also owns its subnet's two broadcasts.
		if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
			__be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			__be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;

			if (!ipv4_is_zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					needed |= BRD_NEEDED;
				if (brd == brd1 || brd == any1)
					needed |= ALLONES_NEEDED;
				if (any == brd1 || any == any1)
					needed |= ANY_NEEDED;
			}
		}
	}

	if (!(needed & BRD_NEEDED))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(needed & ALLONES_NEEDED))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
		if (!(needed & ANY_NEEDED))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	}
	if (!(needed & LOCAL_NEEDED)) {
		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// Routes that used the vanished address as their source cannot be used any more.
		if (gone && inet_addr_type(net, ifa->ifa_local) != RTN_LOCAL) {
			if (fib_sync_down_addr(net, ifa->ifa_local))
				fib_flush(net);
		}
	}
}

// ---- the FIB-lookup netlink protocol ----

static void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
	struct fib_result res;
	struct flowi4 fl4;
	struct fib_table *tb;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_mark = frn->fl_mark;
	fl4.daddr = frn->fl_addr;
	fl4.flowi4_tos = frn->fl_tos;
	fl4.flowi4_scope = frn->fl_scope;

	rcu_read_lock();
	frn->err = -ENOENT;
	tb = fib_get_table(net, frn->tb_id_in);
	if (tb) {
		local_bh_disable();
		frn->tb_id = (u8)tb->tb_id;
		frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		if (frn->err == 0) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
		}
		local_bh_enable();
	}
	rcu_read_unlock();
}

static void nl_fib_input(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
	struct sk_buff *reply;
	u32 portid;

	// The stated length is checked before the payload is trusted to hold a whole request.
	if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
	    nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(struct fib_result_nl))
		return;

	reply = skb_copy(skb, GFP_KERNEL);
	if (reply == nullptr)
		return;
	nlh = (struct nlmsghdr *)reply->data;
	nl_fib_lookup(net, (struct fib_result_nl *)nlmsg_data(nlh));

	portid = NETLINK_CB(skb).portid;
	NETLINK_CB(reply).portid = 0;
	NETLINK_CB(reply).dst_group = 0;
	netlink_unicast(net->ipv4.fibnl, reply, portid, MSG_DONTWAIT);
}

static int nl_fib_lookup_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 0,
		.flags = 0,
		.input = nl_fib_input,
	};
	struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);

	if (sk == nullptr)
		return -EAFNOSUPPORT;
	net->ipv4.fibnl = sk;
	return 0;
}

static void nl_fib_lookup_exit(struct net *net)
{
	netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
}

// ---- device and address events ----

static void fib_disable_ip(struct net_device *dev, int force)
{
	if (fib_sync_down_dev(dev, force))
		fib_flush(dev_net(dev));
	rt_cache_flush(dev_net(dev));
	arp_ifdown(dev);
}

static int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct in_ifaddr *ifa = (struct in_ifaddr *)ptr;
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net *net = dev_net(dev);

	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa, nullptr);
		atomic_inc(&net->ipv4.dev_addr_genid);
		if (ifa->ifa_dev->ifa_list == nullptr)
			fib_disable_ip(dev, 1); // the last address is gone
		else
			rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct in_device *in_dev;
	struct in_ifaddr *ifa;

	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, 2);
		rt_flush_dev(dev);
		return NOTIFY_DONE;
	}

	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev == nullptr)
		return NOTIFY_DONE;

	switch (event) {
	case NETDEV_UP:
		for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		fib_sync_up(dev);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {
	.notifier_call = fib_inetaddr_event,
};

static struct notifier_block fib_netdev_notifier = {
	.notifier_call = fib_netdev_event,
};

// ---- namespaces and start-up ----

static int ip_fib_net_init(struct net *net)
{
	int err;

	net->ipv4.fib_num_tclassid_users = 0;
	net->ipv4.fib_table_hash =
		(struct hlist_head *)kzalloc(sizeof(struct hlist_head) * FIB_TABLE_HASHSZ, GFP_KERNEL);
	if (net->ipv4.fib_table_hash == nullptr)
		return -ENOMEM;
	err = fib4_rules_init(net);
	if (err < 0) {
		kfree(net->ipv4.fib_table_hash);
		net->ipv4.fib_table_hash = nullptr;
	}
	return err;
}

static void ip_fib_net_exit(struct net *net)
{
	unsigned int h;

	rtnl_lock();
	RCU_INIT_POINTER(net->ipv4.fib_local, nullptr);
	RCU_INIT_POINTER(net->ipv4.fib_main, nullptr);
	RCU_INIT_POINTER(net->ipv4.fib_default, nullptr);
	for (h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct hlist_node *tmp;
		struct fib_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist) {
			hlist_del(&tb->tb_hlist);
			fib_table_flush_all(tb);
			fib_free_table(tb);
		}
	}
	fib4_rules_exit(net);
	rtnl_unlock();
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
}

static int fib_net_init(struct net *net)
{
	int err;

	err = ip_fib_net_init(net);
	if (err < 0)
		return err;
	err = nl_fib_lookup_init(net);
	if (err < 0)
		goto out_fib;
	err = fib_proc_init(net);
	if (err < 0)
		goto out_nl;
	return 0;

out_nl:
	nl_fib_lookup_exit(net);
out_fib:
	ip_fib_net_exit(net);
	return err;
}

static void fib_net_exit(struct net *net)
{
	fib_proc_exit(net);
	nl_fib_lookup_exit(net);
	ip_fib_net_exit(net);
}

static struct pernet_operations fib_net_ops = {
	.list = {},
	.init = fib_net_init,
	.exit = fib_net_exit,
};

void __init ip_fib_init(void)
{
	// The trie's caches first: registering the notifiers replays the events of devices
	// already up, and those insert routes at once.
	fib_trie_init();

	rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);

	register_pernet_subsys(&fib_net_ops);
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
}
