// Link messages: the input policy of the link attributes, the link-kind registry, and the checks
// that refuse a link creation before any device exists.
#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <norvo/netdevice.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/socket.h>

// A stream of attributes built in a buffer, as a request would carry them.
struct attr_stream {
	u8 buf[256];
	int len;
};

static void put_attr(struct attr_stream *s, u16 type, const void *data, int len)
{
	struct nlattr *nla = (struct nlattr *)(s->buf + s->len);

	nla->nla_type = type;
	nla->nla_len = NLA_HDRLEN + len;
	memcpy((u8 *)nla + NLA_HDRLEN, data, len);
	memset((u8 *)nla + NLA_HDRLEN + len, 0, NLA_ALIGN(len) - len);
	s->len += NLA_ALIGN(NLA_HDRLEN + len);
}

static const char name15[] = "abcdefghijklmno";
static const char name16[] = "abcdefghijklmnop";
static const u8 zeros[40] = {};

// Each row is one attribute alone; the policy decides whether the request parses at all.
static void ifla_policy_limits(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 type;
		const void *data;
		int len;
		bool ok;
	} rows[] = {
		{ "name of 15", IFLA_IFNAME, name15, 16, true },
		{ "name of 16", IFLA_IFNAME, name16, 17, false },
		{ "address of 32", IFLA_ADDRESS, zeros, 32, true },
		{ "address of 33", IFLA_ADDRESS, zeros, 33, false },
		{ "map of 28", IFLA_MAP, zeros, 28, true },
		{ "map of 27", IFLA_MAP, zeros, 27, false },
		{ "mtu of 4", IFLA_MTU, zeros, 4, true },
		{ "mtu of 2", IFLA_MTU, zeros, 2, false },
		{ "carrier of 1", IFLA_CARRIER, zeros, 1, true },
		{ "port id of 33", IFLA_PHYS_PORT_ID, zeros, 33, false },
		{ "group unchecked", IFLA_GROUP, zeros, 1, true },
	};

	for (const auto &row : rows) {
		struct attr_stream s = {};
		struct nlattr *tb[IFLA_MAX + 1];

		put_attr(&s, row.type, row.data, row.len);
		int err = rtnl_nla_parse_ifla(tb, (struct nlattr *)s.buf, s.len);
		KTEST_EXPECT_MSG(t, (err == 0) == row.ok, "%s: parse gave %d", row.what, err);
		if (row.ok)
			KTEST_EXPECT_MSG(t, tb[row.type] != nullptr, "%s: not in the table", row.what);
	}
}

static void test_setup(struct net_device *)
{
}

static void test_dellink(struct net_device *, struct list_head *)
{
}

// Kinds are found by their exact name; a second kind of the same name is refused; a kind with
// only a set-up function is deleted the ordinary way.
static void link_kind_registry(struct ktest *t)
{
	static struct rtnl_link_ops kind_a = { .kind = "ktest-a", .setup = test_setup };
	static struct rtnl_link_ops kind_a2 = { .kind = "ktest-a", .setup = test_setup };
	static struct rtnl_link_ops kind_b = { .kind = "ktest-ab", .setup = test_setup,
					       .dellink = test_dellink };

	KTEST_ASSERT(t, rtnl_link_register(&kind_a) == 0);
	KTEST_EXPECT_EQ(t, rtnl_link_register(&kind_a2), -EEXIST);
	KTEST_ASSERT(t, rtnl_link_register(&kind_b) == 0);

	rtnl_lock();
	KTEST_EXPECT(t, rtnl_link_ops_get("ktest-a") == &kind_a);
	KTEST_EXPECT(t, rtnl_link_ops_get("ktest-ab") == &kind_b);
	KTEST_EXPECT(t, rtnl_link_ops_get("ktest") == nullptr);
	rtnl_unlock();
	KTEST_EXPECT(t, kind_a.dellink == unregister_netdevice_queue);
	KTEST_EXPECT(t, kind_b.dellink == test_dellink);

	rtnl_link_unregister(&kind_b);
	rtnl_link_unregister(&kind_a);
	rtnl_lock();
	KTEST_EXPECT(t, rtnl_link_ops_get("ktest-a") == nullptr);
	rtnl_unlock();
}

static unsigned int no_queues(void)
{
	return 0;
}

// A queue count of zero or below, from the request or from the kind, refuses the creation
// before a device is allocated.
static void create_link_queue_counts(struct ktest *t)
{
	static const struct rtnl_link_ops kind = { .kind = "ktest-q", .setup = test_setup };
	static const struct rtnl_link_ops kind_none = { .kind = "ktest-q0", .setup = test_setup,
							.get_num_tx_queues = no_queues };
	static const struct {
		const char *what;
		const struct rtnl_link_ops *ops;
		u16 type;
		s32 count;
	} rows[] = {
		{ "tx 0", &kind, IFLA_NUM_TX_QUEUES, 0 },
		{ "rx 0", &kind, IFLA_NUM_RX_QUEUES, 0 },
		{ "tx -1", &kind, IFLA_NUM_TX_QUEUES, -1 },
		{ "rx -5", &kind, IFLA_NUM_RX_QUEUES, -5 },
		{ "kind gives 0", &kind_none, 0, 0 },
	};

	for (const auto &row : rows) {
		struct attr_stream s = {};
		struct nlattr *tb[IFLA_MAX + 1];

		if (row.type)
			put_attr(&s, row.type, &row.count, 4);
		KTEST_ASSERT(t, rtnl_nla_parse_ifla(tb, (struct nlattr *)s.buf, s.len) == 0);
		rtnl_lock();
		struct net_device *dev = rtnl_create_link(&init_net, "kt%d", NET_NAME_ENUM, row.ops,
							  tb);
		rtnl_unlock();
		KTEST_EXPECT_MSG(t, IS_ERR(dev) && PTR_ERR(dev) == -EINVAL, "%s: got %ld", row.what,
				 IS_ERR(dev) ? PTR_ERR(dev) : 0L);
	}
}

// ---- with a device ----------------------------------------------------------------------------

static int refuse_jumbo(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 68 || new_mtu > 1500)
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}

static const struct net_device_ops jumbo_refusing_ops = {
	.ndo_change_mtu = refuse_jumbo,
};

static void jumbo_refusing_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &jumbo_refusing_ops;
}

// The MTU given at creation passes the driver's own check, like a change of a live device.
static void create_link_mtu_checked(struct ktest *t)
{
	static const struct rtnl_link_ops kind = { .kind = "ktest-mtu",
						   .setup = jumbo_refusing_setup };
	static const struct {
		s32 mtu;
		int err;
		u32 result;
	} rows[] = {
		{ 1400, 0, 1400 },
		{ 9000, -EINVAL, 0 },
		{ -1, -EINVAL, 0 },
	};

	for (const auto &row : rows) {
		struct attr_stream s = {};
		struct nlattr *tb[IFLA_MAX + 1];

		put_attr(&s, IFLA_MTU, &row.mtu, 4);
		KTEST_ASSERT(t, rtnl_nla_parse_ifla(tb, (struct nlattr *)s.buf, s.len) == 0);
		rtnl_lock();
		struct net_device *dev = rtnl_create_link(&init_net, "kt%d", NET_NAME_ENUM, &kind, tb);
		rtnl_unlock();
		if (row.err) {
			KTEST_EXPECT_MSG(t, IS_ERR(dev) && PTR_ERR(dev) == row.err, "mtu %d", row.mtu);
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(dev));
		KTEST_EXPECT_EQ(t, dev->mtu, row.result);
		KTEST_EXPECT_EQ(t, dev->rtnl_link_state, RTNL_LINK_INITIALIZING);
		free_netdev(dev);
	}
}

// The attribute of one type in a written link record, or nothing.
static const struct nlattr *record_attr(const struct sk_buff *skb, int type)
{
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)skb->data;

	return nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
			nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), type);
}

static const struct net_device_ops no_ops = {};

// A device that is down reports "down" whatever state it keeps; the record fits its estimate.
static void fill_reports_down_device(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktfill", NET_NAME_USER, ether_setup);
	struct sk_buff *skb;

	KTEST_ASSERT(t, dev);
	dev->netdev_ops = &no_ops;
	dev->operstate = IF_OPER_UP;
	dev->mtu = 1234;
	// The estimate reads the device's master link as the fill does: both under RTNL, as every
	// caller in the tree makes them.
	rtnl_lock();
	skb = nlmsg_new(if_nlmsg_size(dev, 0), GFP_KERNEL);
	int err = skb ? rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, 0, 7, 0, 0, 0) : -ENOBUFS;
	rtnl_unlock();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		const struct ifinfomsg *ifm =
			(const struct ifinfomsg *)nlmsg_data((const struct nlmsghdr *)skb->data);
		const struct nlattr *a;

		KTEST_EXPECT_EQ(t, ifm->ifi_type, ARPHRD_ETHER);
		a = record_attr(skb, IFLA_OPERSTATE);
		KTEST_EXPECT(t, a && nla_get_u8(a) == IF_OPER_DOWN);
		a = record_attr(skb, IFLA_MTU);
		KTEST_EXPECT(t, a && nla_get_u32(a) == 1234);
		a = record_attr(skb, IFLA_IFNAME);
		KTEST_EXPECT(t, a && !strcmp((const char *)nla_data(a), "ktfill"));
		a = record_attr(skb, IFLA_ADDRESS);
		KTEST_EXPECT(t, a && nla_len(a) == ETH_ALEN);
		KTEST_EXPECT(t, record_attr(skb, IFLA_STATS64) != nullptr);
		KTEST_EXPECT(t, record_attr(skb, IFLA_NUM_VF) == nullptr);
	}
	kfree_skb(skb);
	free_netdev(dev);
}

// The default forwarding-database add keeps link-local group addresses with the unicast ones,
// other group addresses on the multicast list, and refuses what it cannot filter.
static void dflt_fdb_add_lists(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 addr[ETH_ALEN];
		u16 state;
		u16 vid;
		u16 flags;
		int err;
		int uc, mc;
	} rows[] = {
		{ "unicast", { 0x02, 0, 0, 0, 0, 1 }, NUD_PERMANENT, 0, 0, 0, 1, 0 },
		{ "again", { 0x02, 0, 0, 0, 0, 1 }, NUD_PERMANENT, 0, 0, 0, 1, 0 },
		{ "again exclusive", { 0x02, 0, 0, 0, 0, 1 }, NUD_PERMANENT, 0, NLM_F_EXCL, -EEXIST, 1, 0 },
		{ "link-local", { 0x01, 0x80, 0xc2, 0, 0, 0x0e }, NUD_PERMANENT, 0, 0, 0, 2, 0 },
		{ "multicast", { 0x01, 0x00, 0x5e, 0, 0, 1 }, NUD_PERMANENT, 0, 0, 0, 2, 1 },
		{ "not static", { 0x02, 0, 0, 0, 0, 2 }, 0x02, 0, 0, -EINVAL, 2, 1 },
		{ "state 0", { 0x02, 0, 0, 0, 0, 3 }, 0, 0, 0, 0, 3, 1 },
		{ "vlan", { 0x02, 0, 0, 0, 0, 4 }, NUD_PERMANENT, 4094, 0, -EINVAL, 3, 1 },
	};
	struct net_device *dev = alloc_netdev(0, "ktfdb", NET_NAME_USER, ether_setup);

	KTEST_ASSERT(t, dev);
	rtnl_lock();
	for (const auto &row : rows) {
		struct ndmsg ndm = {};

		ndm.ndm_family = AF_BRIDGE;
		ndm.ndm_state = row.state;
		ndm.ndm_flags = NTF_SELF;
		int err = ndo_dflt_fdb_add(&ndm, nullptr, dev, row.addr, row.vid, row.flags);
		KTEST_EXPECT_MSG(t, err == row.err, "%s: got %d", row.what, err);
		KTEST_EXPECT_MSG(t, netdev_hw_addr_list_count(&dev->uc) == row.uc &&
					    netdev_hw_addr_list_count(&dev->mc) == row.mc,
				 "%s: lists %d %d", row.what, netdev_hw_addr_list_count(&dev->uc),
				 netdev_hw_addr_list_count(&dev->mc));
	}
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	rtnl_unlock();
	free_netdev(dev);
}

KTEST_SUITE(rtnl_link,
	    KTEST_CASE(ifla_policy_limits),
	    KTEST_CASE(link_kind_registry),
	    KTEST_CASE(create_link_queue_counts),
	    KTEST_CASE(create_link_mtu_checked),
	    KTEST_CASE(fill_reports_down_device),
	    KTEST_CASE(dflt_fdb_add_lists));
