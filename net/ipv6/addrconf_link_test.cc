// The IPv6 view of an interface in routing netlink: the IPv6 link dump with its nested
// attributes and configuration array, the token and address-generation settings with their
// refusals, and netconf queries, dumps and notifications.
#include "addrconf_cfg_fixture.h"
#include <net/rtnl_link.h>
#include <net/netconf.h>
#include <norvo/if_link.h>

#define IFINFO6_GROUP (1u << (RTNLGRP_IPV6_IFINFO - 1))
#define NETCONF6_GROUP (1u << (RTNLGRP_IPV6_NETCONF - 1))

// The IPv6 link attributes of dev from the family-10 link dump, copied into tb's storage.
struct link6 {
	bool found;
	int count; // messages for dev
	struct ifinfomsg ifi;
	u32 mtu;
	bool has_link, has_mcast;
	u32 flags;
	struct ifla_cacheinfo ci;
	s32 conf[DEVCONF_MAX];
	int conf_len, stats_len, icmp_len;
	u64 stats0, icmp0;
	u8 token[16];
	int mode;
};

static int link6_dump(struct socket *s, struct net_device *dev, struct link6 *out)
{
	struct v6req r;
	struct ifinfomsg *m = (struct ifinfomsg *)v6req_init(&r, RTM_GETLINK, NLM_F_DUMP, sizeof(*m));

	m->ifi_family = AF_INET6;
	memset(out, 0, sizeof(*out));
	out->mode = -1;
	if (rt_send(s, &r, r.h.nlmsg_len) < 0)
		return -1;
	return rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
		struct ifinfomsg *ifi = (struct ifinfomsg *)nlmsg_data(nlh);
		struct nlattr *tb[IFLA_MAX + 1], *in6[IFLA_INET6_MAX + 1];

		if (ifi->ifi_index != dev->ifindex)
			return 1;
		out->found = true;
		out->count++;
		out->ifi = *ifi;
		v6msg_attrs(nlh, sizeof(*ifi), tb, IFLA_MAX);
		out->mtu = tb[IFLA_MTU] ? nla_get_u32(tb[IFLA_MTU]) : 0;
		out->has_link = tb[IFLA_LINK] != nullptr;
		if (!tb[IFLA_PROTINFO])
			return 1;
		for (auto &p : in6)
			p = nullptr;
		nla_parse(in6, IFLA_INET6_MAX, (struct nlattr *)nla_data(tb[IFLA_PROTINFO]),
			  nla_len(tb[IFLA_PROTINFO]), nullptr);
		out->has_mcast = in6[IFLA_INET6_MCAST] != nullptr;
		if (in6[IFLA_INET6_FLAGS])
			out->flags = nla_get_u32(in6[IFLA_INET6_FLAGS]);
		if (in6[IFLA_INET6_CACHEINFO])
			memcpy(&out->ci, nla_data(in6[IFLA_INET6_CACHEINFO]), sizeof(out->ci));
		if (in6[IFLA_INET6_CONF]) {
			out->conf_len = nla_len(in6[IFLA_INET6_CONF]);
			memcpy(out->conf, nla_data(in6[IFLA_INET6_CONF]),
			       min((size_t)out->conf_len, sizeof(out->conf)));
		}
		if (in6[IFLA_INET6_STATS]) {
			out->stats_len = nla_len(in6[IFLA_INET6_STATS]);
			memcpy(&out->stats0, nla_data(in6[IFLA_INET6_STATS]), 8);
		}
		if (in6[IFLA_INET6_ICMP6STATS]) {
			out->icmp_len = nla_len(in6[IFLA_INET6_ICMP6STATS]);
			memcpy(&out->icmp0, nla_data(in6[IFLA_INET6_ICMP6STATS]), 8);
		}
		if (in6[IFLA_INET6_TOKEN])
			memcpy(out->token, nla_data(in6[IFLA_INET6_TOKEN]), 16);
		if (in6[IFLA_INET6_ADDR_GEN_MODE])
			out->mode = nla_get_u8(in6[IFLA_INET6_ADDR_GEN_MODE]);
		return 1;
	});
}

static void link_dump(struct ktest *t)
{
	struct net_device *dev = cfg_dev(t, "lk%d");
	struct socket *s = rt_open(t);
	struct link6 l;

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT(t, link6_dump(s, dev, &l) > 0);
	KTEST_ASSERT(t, l.found);
	KTEST_EXPECT_EQ(t, l.count, 1);
	KTEST_EXPECT(t, l.ifi.ifi_family == AF_INET6 && l.ifi.ifi_type == dev->type &&
				l.ifi.ifi_change == 0);
	KTEST_EXPECT_EQ(t, l.mtu, 1500u);
	KTEST_EXPECT(t, !l.has_link && !l.has_mcast);
	KTEST_EXPECT_EQ(t, l.ci.max_reasm_len, 65535u);
	KTEST_EXPECT_EQ(t, l.conf_len, (int)(DEVCONF_MAX * 4));
	static const struct {
		int index;
		s32 value;
	} conf[] = {
		{ DEVCONF_FORWARDING, 0 },
		{ DEVCONF_HOPLIMIT, 64 },
		{ DEVCONF_MTU6, 1500 },
		{ DEVCONF_ACCEPT_RA, 1 },
		{ DEVCONF_DAD_TRANSMITS, 1 },
		{ DEVCONF_RTR_SOLICITS, 3 },
		{ DEVCONF_RTR_SOLICIT_INTERVAL, 4000 },
		{ DEVCONF_RTR_SOLICIT_DELAY, 1000 },
		{ DEVCONF_TEMP_VALID_LFT, 604800 },
		{ DEVCONF_MAX_ADDRESSES, 16 },
		{ DEVCONF_RTR_PROBE_INTERVAL, 60000 },
		{ DEVCONF_ACCEPT_DAD, 0 }, // set by the fixture
		{ DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL, 10000 },
		{ DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL, 1000 },
		{ DEVCONF_SUPPRESS_FRAG_NDISC, 1 },
		{ DEVCONF_ACCEPT_RA_MTU, 1 },
		{ DEVCONF_STABLE_SECRET, 0 },
	};
	for (const auto &c : conf)
		KTEST_EXPECT_MSG(t, l.conf[c.index] == c.value, "conf[%d] = %d, want %d", c.index,
				 l.conf[c.index], c.value);
	KTEST_EXPECT_EQ(t, l.stats_len, 36 * 8);
	KTEST_EXPECT_EQ(t, l.stats0, 36ull);
	KTEST_EXPECT_EQ(t, l.icmp_len, 6 * 8);
	KTEST_EXPECT_EQ(t, l.icmp0, 6ull);
	static const u8 zero[16] = {};
	KTEST_EXPECT(t, !memcmp(l.token, zero, 16));
	KTEST_EXPECT_EQ(t, l.mode, 0);

	// A changed value and the size the link layer reserves for these attributes.
	__in6_dev_get(dev)->cnf.hop_limit = 17;
	KTEST_EXPECT(t, link6_dump(s, dev, &l) > 0);
	KTEST_EXPECT_EQ(t, l.conf[DEVCONF_HOPLIMIT], 17);
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, inet6_fill_ifla6_attrs(skb, __in6_dev_get(dev)), 0);
	KTEST_EXPECT_EQ(t, (size_t)skb->len, inet6_ops.get_link_af_size(dev));
	kfree_skb(skb);
	sock_release(s);
	tdev_unregister(dev);
}

// RTM_SETLINK carrying IPv6 attributes for dev; the acknowledgement's error.
static int link6_set(struct socket *s, struct net_device *dev, const void *token, int mode,
		     bool empty = false)
{
	struct v6req r;
	struct ifinfomsg *m = (struct ifinfomsg *)v6req_init(&r, RTM_SETLINK, 0, sizeof(*m));
	u8 nest[64];
	int len = 0;

	m->ifi_index = dev->ifindex;
	// IFLA_AF_SPEC { AF_INET6 { token, mode } }, built inside out.
	if (!empty && token) {
		struct nlattr *a = (struct nlattr *)(nest + NLA_HDRLEN + len);

		a->nla_type = IFLA_INET6_TOKEN;
		a->nla_len = NLA_HDRLEN + 16;
		memcpy(a + 1, token, 16);
		len += NLA_ALIGN(a->nla_len);
	}
	if (!empty && mode >= 0) {
		struct nlattr *a = (struct nlattr *)(nest + NLA_HDRLEN + len);

		a->nla_type = IFLA_INET6_ADDR_GEN_MODE;
		a->nla_len = NLA_HDRLEN + 1;
		memset(a + 1, 0, 4);
		*(u8 *)(a + 1) = (u8)mode;
		len += NLA_ALIGN(a->nla_len);
	}
	struct nlattr *fam = (struct nlattr *)nest;
	fam->nla_type = AF_INET6;
	fam->nla_len = (u16)(NLA_HDRLEN + len);
	v6req_put(&r, IFLA_AF_SPEC, nest, fam->nla_len);
	return v6req_ack(s, &r);
}

static void token_and_mode(struct ktest *t)
{
	struct net_device *dev = cfg_dev(t, "lt%d");
	struct socket *s = rt_open(t), *mon = rt_open(t, IFINFO6_GROUP);
	struct inet6_dev *idev;
	struct in6_addr tok = A6("fe80::1:2:3:4"), any = {};

	KTEST_ASSERT(t, dev && s && mon);
	idev = __in6_dev_get(dev);

	// Refusals, each leaving the token as it was.
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &any, -1), -EINVAL);
	idev->cnf.accept_ra = 0;
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &tok, -1), -EINVAL);
	idev->cnf.accept_ra = 1;
	idev->cnf.forwarding = 1;
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &tok, -1), -EINVAL);
	idev->cnf.accept_ra = 2;
	idev->cnf.rtr_solicits = 0;
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &tok, -1), -EINVAL);
	idev->cnf.rtr_solicits = 3;
	KTEST_EXPECT(t, ipv6_addr_any(&idev->token));
	if (__in6_dev_get(init_net.loopback_dev))
		KTEST_EXPECT_EQ(t, link6_set(s, init_net.loopback_dev, &tok, -1), -EINVAL);

	// Accepted (forwarding with accept_ra 2): only the identifier half is kept; announced.
	while (rt_read(mon) > 0) {
	}
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &tok, -1), 0);
	struct in6_addr want = A6("::1:2:3:4");
	KTEST_EXPECT(t, ipv6_addr_equal(&idev->token, &want));
	bool announced = false;
	while (rt_read(mon) > 0) {
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
		struct ifinfomsg *ifi = (struct ifinfomsg *)nlmsg_data(nlh);

		if (nlh->nlmsg_type == RTM_NEWLINK && ifi->ifi_family == AF_INET6 &&
		    ifi->ifi_index == dev->ifindex)
			announced = true;
	}
	KTEST_EXPECT(t, announced);
	struct link6 l;
	KTEST_EXPECT(t, link6_dump(s, dev, &l) > 0);
	KTEST_EXPECT(t, !memcmp(l.token, &want, 16));

	// Address-generation modes.
	static const struct {
		int mode;
		bool dev_secret;
		int err, want_mode;
	} modes[] = {
		{ 3, false, -EINVAL, 0 },
		{ 2, false, -EINVAL, 0 },
		{ 1, false, 0, 1 },
		{ 2, true, 0, 2 },
		{ 0, false, 0, 0 },
	};
	for (const auto &m : modes) {
		idev->cnf.stable_secret.initialized = m.dev_secret;
		KTEST_EXPECT_MSG(t, link6_set(s, dev, nullptr, m.mode) == m.err, "mode %d", m.mode);
		KTEST_EXPECT_MSG(t, idev->addr_gen_mode == m.want_mode, "mode %d: %d", m.mode,
				 idev->addr_gen_mode);
	}
	idev->cnf.stable_secret.initialized = false;
	// Neither attribute.
	KTEST_EXPECT_EQ(t, link6_set(s, dev, nullptr, -1, true), -EINVAL);
	// A refused token stops the request before the mode is looked at.
	KTEST_EXPECT_EQ(t, link6_set(s, dev, &any, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, idev->addr_gen_mode, 0);
	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- netconf -------------------------------------------------------------------------------

struct netconf_ans {
	int err;
	int count;
	s32 index, fwd, mc_fwd, proxy;
	bool has_fwd, has_mc_fwd, has_proxy;
};

static void netconf_read(const struct nlmsghdr *nlh, struct netconf_ans *a)
{
	struct nlattr *tb[NETCONFA_MAX + 1];

	v6msg_attrs(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX);
	a->index = tb[NETCONFA_IFINDEX] ? (s32)nla_get_u32(tb[NETCONFA_IFINDEX]) : 12345;
	a->has_fwd = tb[NETCONFA_FORWARDING] != nullptr;
	a->has_mc_fwd = tb[NETCONFA_MC_FORWARDING] != nullptr;
	a->has_proxy = tb[NETCONFA_PROXY_NEIGH] != nullptr;
	a->fwd = a->has_fwd ? (s32)nla_get_u32(tb[NETCONFA_FORWARDING]) : -99;
	a->mc_fwd = a->has_mc_fwd ? (s32)nla_get_u32(tb[NETCONFA_MC_FORWARDING]) : -99;
	a->proxy = a->has_proxy ? (s32)nla_get_u32(tb[NETCONFA_PROXY_NEIGH]) : -99;
}

static struct netconf_ans netconf_get(struct socket *s, bool with_index, s32 index)
{
	struct netconf_ans a = {};
	struct v6req r;
	struct netconfmsg *m = (struct netconfmsg *)v6req_init(&r, RTM_GETNETCONF, 0, 4);

	m->ncm_family = AF_INET6;
	if (with_index)
		v6req_put_u32(&r, NETCONFA_IFINDEX, (u32)index);
	struct nlmsghdr *nlh = v6req_get(s, &r, &a.err);
	if (nlh)
		netconf_read(nlh, &a);
	return a;
}

static void netconf_get_dump(struct ktest *t)
{
	struct net_device *dev = cfg_dev(t, "nc%d");
	struct net_device *small = tdev_alloc("ncs%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && small && s);
	small->mtu = 1000;
	KTEST_ASSERT(t, register_netdev(small) == 0);
	struct inet6_dev *idev = __in6_dev_get(dev);
	idev->cnf.proxy_ndp = 1;
	idev->cnf.mc_forwarding = 0;
	struct ipv6_devconf *all = init_net.ipv6.devconf_all, *dflt = init_net.ipv6.devconf_dflt;

	static const struct {
		const char *name;
		bool with_index;
		int which; // 0 the device, 1 all, 2 default, 3 no IPv6, 4 absent
		int err;
	} cases[] = {
		{ "no index", false, 0, -EINVAL },	 { "device", true, 0, 0 },
		{ "all", true, 1, 0 },			 { "default", true, 2, 0 },
		{ "device without IPv6", true, 3, -EINVAL }, { "no such device", true, 4, -EINVAL },
	};
	for (const auto &c : cases) {
		s32 index = c.which == 0 ? dev->ifindex : c.which == 1 ? NETCONFA_IFINDEX_ALL :
			    c.which == 2 ? NETCONFA_IFINDEX_DEFAULT : c.which == 3 ? small->ifindex : 999999;
		struct ipv6_devconf *cnf = c.which == 0 ? &idev->cnf : c.which == 1 ? all : dflt;
		struct netconf_ans a = netconf_get(s, c.with_index, index);

		KTEST_EXPECT_MSG(t, a.err == c.err, "%s: %d", c.name, a.err);
		if (c.err)
			continue;
		KTEST_EXPECT_MSG(t, a.index == index && a.has_fwd && a.has_mc_fwd && a.has_proxy,
				 "%s: index %d", c.name, a.index);
		KTEST_EXPECT_MSG(t, a.fwd == cnf->forwarding && a.mc_fwd == cnf->mc_forwarding &&
					    a.proxy == cnf->proxy_ndp,
				 "%s: %d %d %d", c.name, a.fwd, a.mc_fwd, a.proxy);
	}

	// The dump: the device once, then "all" and "default" last.
	struct v6req r;
	struct netconfmsg *m = (struct netconfmsg *)v6req_init(&r, RTM_GETNETCONF, NLM_F_DUMP, 4);
	m->ncm_family = AF_INET6;
	KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) >= 0);
	int dev_seen = 0, small_seen = 0;
	s32 last[2] = { 0, 0 };
	int n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
		struct netconf_ans a = {};

		netconf_read(nlh, &a);
		KTEST_EXPECT(t, nlh->nlmsg_type == RTM_NEWNETCONF && a.has_fwd && a.has_mc_fwd &&
					a.has_proxy);
		dev_seen += a.index == dev->ifindex;
		small_seen += a.index == small->ifindex;
		if (a.index == dev->ifindex)
			KTEST_EXPECT_EQ(t, a.proxy, 1);
		last[0] = last[1];
		last[1] = a.index;
		return 1;
	});
	KTEST_EXPECT(t, n >= 3);
	KTEST_EXPECT_EQ(t, dev_seen, 1);
	KTEST_EXPECT_EQ(t, small_seen, 0);
	KTEST_EXPECT_EQ(t, last[0], NETCONFA_IFINDEX_ALL);
	KTEST_EXPECT_EQ(t, last[1], NETCONFA_IFINDEX_DEFAULT);
	sock_release(s);
	tdev_unregister(small);
	tdev_unregister(dev);
}

// A notification carries the index and the one value it is about.
static void netconf_notify(struct ktest *t)
{
	static const struct {
		int type;
		bool fwd, mc_fwd, proxy;
	} cases[] = {
		{ NETCONFA_FORWARDING, true, false, false },
		{ NETCONFA_MC_FORWARDING, false, true, false },
		{ NETCONFA_PROXY_NEIGH, false, false, true },
	};
	struct net_device *dev = cfg_dev(t, "nn%d");
	struct socket *mon = rt_open(t, NETCONF6_GROUP);

	KTEST_ASSERT(t, dev && mon);
	while (rt_read(mon) > 0) {
	}
	for (const auto &c : cases) {
		inet6_netconf_notify_devconf(&init_net, c.type, dev->ifindex, &__in6_dev_get(dev)->cnf);
		int got = rt_read(mon);
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
		struct netconf_ans a = {};

		KTEST_ASSERT(t, got > 0);
		netconf_read(nlh, &a);
		KTEST_EXPECT_MSG(t, nlh->nlmsg_type == RTM_NEWNETCONF && a.index == dev->ifindex &&
					    a.has_fwd == c.fwd && a.has_mc_fwd == c.mc_fwd &&
					    a.has_proxy == c.proxy,
				 "type %d: %d %d %d", c.type, a.has_fwd, a.has_mc_fwd, a.has_proxy);
	}
	sock_release(mon);
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_link, KTEST_CASE(link_dump), KTEST_CASE(token_and_mode),
	    KTEST_CASE(netconf_get_dump), KTEST_CASE(netconf_notify));
