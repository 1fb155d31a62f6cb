// Upper and lower links of stacked devices (refusals, masters, transitive views, paths counted
// per pair) and the feature computation (fixed rules, driver refusal, stacked accumulation).
#include <norvo/ktest.h>
#include "dev_fixture.h"

static int upper_count(struct net_device *dev)
{
	struct net_device *up;
	struct list_head *iter;
	int n = 0;

	rcu_read_lock();
	netdev_for_each_all_upper_dev_rcu(dev, up, iter)
		n++;
	rcu_read_unlock();
	return n;
}

static void link_refusals(struct ktest *t)
{
	struct net_device *a = tdev_register(t), *b = tdev_register(t), *c = tdev_register(t);
	struct trec rec;

	KTEST_ASSERT(t, a && b && c);
	trec_start(&rec);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, a), -EBUSY);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, b), 0);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGEUPPER), 1);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, b), -EEXIST);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, a), -EBUSY); // a cycle

	// One master; a plain upper beside it; the master stays first.
	KTEST_EXPECT(t, !netdev_master_upper_dev_get(a));
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(a, c), 0);
	KTEST_EXPECT(t, netdev_master_upper_dev_get(a) == c);
	struct net_device *d = tdev_alloc();
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, register_netdevice(d), 0);
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(a, d), -EBUSY);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, d), 0);
	KTEST_EXPECT(t, netdev_master_upper_dev_get(a) == c);

	rcu_read_lock();
	struct list_head *iter = &a->adj_list.upper;
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(a, &iter) == c);
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(a, &iter) == b);
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(a, &iter) == d);
	KTEST_EXPECT(t, !netdev_upper_get_next_dev_rcu(a, &iter));
	KTEST_EXPECT(t, netdev_master_upper_dev_get_rcu(a) == c);
	rcu_read_unlock();

	// Links hold references on the devices they point to.
	int held = netdev_refcnt_read(c);
	netdev_upper_dev_unlink(a, c);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(c), held - 2); // a's all-upper and neighbour links
	netdev_upper_dev_unlink(a, b);
	netdev_upper_dev_unlink(a, d);
	KTEST_EXPECT(t, list_empty(&a->all_adj_list.upper));
	KTEST_EXPECT(t, list_empty(&b->all_adj_list.lower));
	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(d);
	tdev_unregister(c);
	tdev_unregister(b);
	tdev_unregister(a);
}

// a under b under c: a sees c above it until b leaves c. Two paths a-b-d and a-c-d give
// one a-d entry that survives the removal of one path.
static void transitive_links(struct ktest *t)
{
	struct net_device *a = tdev_register(t), *b = tdev_register(t), *c = tdev_register(t);
	struct net_device *d = tdev_register(t);

	KTEST_ASSERT(t, a && b && c && d);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, b), 0);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, c), 0);
	KTEST_EXPECT(t, netdev_has_upper_dev(a, c));
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(c, a), -EBUSY); // a longer cycle
	netdev_upper_dev_unlink(b, c);
	KTEST_EXPECT(t, !netdev_has_upper_dev(a, c));
	KTEST_EXPECT(t, netdev_has_upper_dev(a, b));

	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, c), 0);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(b, d), 0);
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(c, d), 0);
	KTEST_EXPECT(t, netdev_has_upper_dev(a, d));
	KTEST_EXPECT_EQ(t, upper_count(a), 3); // b, c, d once each
	netdev_upper_dev_unlink(b, d);
	KTEST_EXPECT(t, netdev_has_upper_dev(a, d)); // still through c
	KTEST_EXPECT(t, !netdev_has_upper_dev(b, d));
	netdev_upper_dev_unlink(c, d);
	KTEST_EXPECT(t, !netdev_has_upper_dev(a, d));

	// Nesting: the deepest lower device's level, plus one where the type matches.
	KTEST_EXPECT_EQ(t, dev_get_nest_level(b, [](struct net_device *) { return true; }), 1);
	KTEST_EXPECT_EQ(t, dev_get_nest_level(a, [](struct net_device *) { return false; }), -1);

	netdev_upper_dev_unlink(a, c);
	netdev_upper_dev_unlink(a, b);
	rtnl_unlock();
	tdev_unregister(d);
	tdev_unregister(c);
	tdev_unregister(b);
	tdev_unregister(a);
}

static void feature_rules(struct ktest *t)
{
	static const struct {
		netdev_features_t have, wanted_out;
	} cases[] = {
		// TSO without SG goes, all of it.
		{ NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_HW_CSUM, NETIF_F_HW_CSUM },
		// TSO without an IPv4 checksum goes; TSO6 with its own stays.
		{ NETIF_F_SG | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_IPV6_CSUM,
		  NETIF_F_SG | NETIF_F_TSO6 | NETIF_F_IPV6_CSUM },
		// ECN alone segments nothing.
		{ NETIF_F_SG | NETIF_F_TSO_ECN | NETIF_F_HW_CSUM, NETIF_F_SG | NETIF_F_HW_CSUM },
		// UFO needs both IP checksums (or the generic one) and SG.
		{ NETIF_F_SG | NETIF_F_UFO | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM },
		{ NETIF_F_SG | NETIF_F_UFO | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM,
		  NETIF_F_SG | NETIF_F_UFO | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM },
		{ NETIF_F_UFO | NETIF_F_HW_CSUM, NETIF_F_HW_CSUM },
		// The generic checksum wins over the protocol ones.
		{ NETIF_F_HW_CSUM | NETIF_F_IP_CSUM, NETIF_F_HW_CSUM },
		// GSO needs SG.
		{ NETIF_F_GSO, 0 },
	};
	struct net_device *a = tdev_register(t);

	KTEST_ASSERT(t, a);
	rtnl_lock();
	for (const auto &c : cases) {
		a->hw_features = 0;
		a->wanted_features = 0;
		a->features = c.have;
		__netdev_update_features(a);
		KTEST_EXPECT_MSG(t, a->features == c.wanted_out, "from %llx: %llx, want %llx",
				 (unsigned long long)c.have, (unsigned long long)a->features,
				 (unsigned long long)c.wanted_out);
	}

	// What the driver's fix-up takes away stays away; a refusing driver keeps the old set.
	struct trec rec;
	rtnl_unlock();
	trec_start(&rec);
	rtnl_lock();
	a->features = NETIF_F_SG;
	a->hw_features = NETIF_F_SG | NETIF_F_RXCSUM;
	a->wanted_features = NETIF_F_SG | NETIF_F_RXCSUM;
	tdev_priv(a)->fix_clear = NETIF_F_SG;
	netdev_update_features(a);
	KTEST_EXPECT_EQ(t, (unsigned long long)a->features, (unsigned long long)NETIF_F_RXCSUM);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_FEAT_CHANGE), 1);
	tdev_priv(a)->fix_clear = 0;
	tdev_priv(a)->set_features_ret = -EIO;
	rec.n = 0;
	KTEST_EXPECT_EQ(t, __netdev_update_features(a), -1);
	netdev_update_features(a);
	KTEST_EXPECT_EQ(t, (unsigned long long)a->features, (unsigned long long)NETIF_F_RXCSUM);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_FEAT_CHANGE), 0);
	tdev_priv(a)->set_features_ret = 0;
	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(a);
}

static void stacked_features(struct ktest *t)
{
	const netdev_features_t mask = NETIF_F_SG | NETIF_F_TSO | NETIF_F_NOCACHE_COPY;
	netdev_features_t all = NETIF_F_NOCACHE_COPY; // what a stacked device starts from

	// Two lower devices with SG, one with TSO, one with NOCACHE_COPY.
	all = netdev_increment_features(all, NETIF_F_SG | NETIF_F_TSO | NETIF_F_NOCACHE_COPY, mask);
	all = netdev_increment_features(all, NETIF_F_SG, mask);
	KTEST_EXPECT_EQ(t, (unsigned long long)all, (unsigned long long)(NETIF_F_SG | NETIF_F_TSO));

	// The generic checksum of one lower device replaces the protocol ones.
	all = netdev_increment_features(0, NETIF_F_IP_CSUM, NETIF_F_HW_CSUM);
	all = netdev_increment_features(all, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM);
	KTEST_EXPECT_EQ(t, (unsigned long long)all, (unsigned long long)NETIF_F_HW_CSUM);
}

// The ethtool names line up with their bits, unnamed bits included.
static void feature_names(struct ktest *t)
{
	static const struct {
		int bit;
		const char *name;
	} cases[] = {
		{ NETIF_F_SG_BIT, "tx-scatter-gather" },
		{ __UNUSED_NETIF_F_1, "" },
		{ NETIF_F_TSO_BIT, "tx-tcp-segmentation" },
		{ NETIF_F_GSO_GRE_CSUM_BIT, "" },
		{ NETIF_F_GSO_UDP_TUNNEL_BIT, "tx-udp_tnl-segmentation" },
		{ NETIF_F_GSO_TUNNEL_REMCSUM_BIT, "" },
		{ NETIF_F_FCOE_CRC_BIT, "tx-checksum-fcoe-crc" },
		{ NETIF_F_LOOPBACK_BIT, "loopback" },
		{ NETIF_F_HW_SWITCH_OFFLOAD_BIT, "hw-switch-offload" },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_STREQ(t, netdev_features_strings[c.bit], c.name);
}

KTEST_SUITE(netdev_links,
	KTEST_CASE(feature_names),
	KTEST_CASE(link_refusals),
	KTEST_CASE(transitive_links),
	KTEST_CASE(feature_rules),
	KTEST_CASE(stacked_features));
