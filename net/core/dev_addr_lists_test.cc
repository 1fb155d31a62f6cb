// Hardware address lists: reference counts of repeated and global adds, synchronisation of an
// upper device's lists onto a lower device and back, the device's own address, and the
// promiscuity a device without a unicast filter needs for secondary addresses.
#include <norvo/ktest.h>
#include "dev_fixture.h"

static const u8 mc1[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
static const u8 mc2[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x02 };
static const u8 uc1[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x11 };

static struct netdev_hw_addr *find_addr(struct netdev_hw_addr_list *list, const u8 *addr)
{
	struct netdev_hw_addr *ha;

	netdev_hw_addr_list_for_each(ha, list)
		if (!memcmp(ha->addr, addr, ETH_ALEN))
			return ha;
	return nullptr;
}

static void counted_adds(struct ktest *t)
{
	struct net_device *a = tdev_register(t);

	KTEST_ASSERT(t, a);
	// Registration may already have listed groups of its own (IPv6's all-nodes group).
	int listed = netdev_mc_count(a);

	// Twice added, once deleted: still there; the second delete removes it.
	KTEST_EXPECT_EQ(t, dev_mc_add(a, mc1), 0);
	KTEST_EXPECT_EQ(t, dev_mc_add(a, mc1), 0);
	KTEST_EXPECT_EQ(t, netdev_mc_count(a), listed + 1);
	KTEST_EXPECT_EQ(t, dev_mc_del(a, mc1), 0);
	KTEST_EXPECT(t, find_addr(&a->mc, mc1));
	KTEST_EXPECT_EQ(t, dev_mc_del(a, mc1), 0);
	KTEST_EXPECT(t, !find_addr(&a->mc, mc1));
	KTEST_EXPECT_EQ(t, dev_mc_del(a, mc1), -ENOENT);

	// The global user counts once; its delete removes that one use.
	KTEST_EXPECT_EQ(t, dev_mc_add_global(a, mc2), 0);
	KTEST_EXPECT_EQ(t, dev_mc_add_global(a, mc2), 0);
	KTEST_EXPECT_EQ(t, find_addr(&a->mc, mc2)->refcount, 1);
	KTEST_EXPECT_EQ(t, dev_mc_del_global(a, mc2), 0);
	KTEST_EXPECT(t, !find_addr(&a->mc, mc2));
	KTEST_EXPECT_EQ(t, dev_mc_del_global(a, mc2), -ENOENT);

	// An exclusive add refuses an address already listed.
	KTEST_EXPECT_EQ(t, dev_uc_add_excl(a, uc1), 0);
	KTEST_EXPECT_EQ(t, dev_uc_add_excl(a, uc1), -EEXIST);
	dev_uc_flush(a);
	KTEST_EXPECT(t, netdev_uc_empty(a));

	// Addresses longer than any hardware's are refused.
	a->addr_len = MAX_ADDR_LEN + 1;
	KTEST_EXPECT_EQ(t, dev_uc_add(a, uc1), -EINVAL);
	a->addr_len = ETH_ALEN;
	tdev_unregister(a);
}

static void own_addresses(struct ktest *t)
{
	struct net_device *a = tdev_register(t);

	KTEST_ASSERT(t, a);
	rtnl_lock();
	KTEST_EXPECT(t, a->dev_addr == list_first_entry(&a->dev_addrs.list, struct netdev_hw_addr,
							 list)->addr);
	// dev_addr itself, held only by the device, cannot be deleted.
	KTEST_EXPECT_EQ(t, dev_addr_del(a, a->dev_addr, NETDEV_HW_ADDR_T_LAN), -ENOENT);
	KTEST_EXPECT_EQ(t, dev_addr_add(a, uc1, NETDEV_HW_ADDR_T_SAN), 0);
	KTEST_EXPECT_EQ(t, a->dev_addrs.count, 2);
	KTEST_EXPECT_EQ(t, dev_addr_del(a, uc1, NETDEV_HW_ADDR_T_SAN), 0);
	KTEST_EXPECT_EQ(t, a->dev_addrs.count, 1);
	rtnl_unlock();
	tdev_unregister(a);
}

static void sync_to_lower(struct ktest *t)
{
	struct net_device *upper = tdev_register(t);
	struct net_device *lower = tdev_register(t);
	struct netdev_hw_addr *hu, *hl;

	KTEST_ASSERT(t, upper && lower);
	// Both devices come with the same groups of their own from registration (IPv6's
	// all-nodes group): synced onto the lower device they share its entry, so the lower list
	// grows only by what the case adds, and unsync gives back exactly that list.
	int listed = netdev_mc_count(lower);

	KTEST_EXPECT_EQ(t, netdev_mc_count(upper), listed);
	KTEST_EXPECT_EQ(t, dev_mc_add(upper, mc1), 0);
	KTEST_EXPECT_EQ(t, dev_mc_add(upper, mc2), 0);

	spin_lock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
	spin_unlock_bh(&upper->addr_list_lock);
	hu = find_addr(&upper->mc, mc1);
	hl = find_addr(&lower->mc, mc1);
	KTEST_ASSERT(t, hu && hl);
	KTEST_EXPECT_EQ(t, netdev_mc_count(lower), listed + 2);
	KTEST_EXPECT_EQ(t, hu->sync_cnt, 1);
	KTEST_EXPECT_EQ(t, hu->refcount, 2);
	KTEST_EXPECT_EQ(t, hl->synced, 1);
	KTEST_EXPECT_EQ(t, hl->refcount, 1);

	// Syncing again without changes changes no count.
	spin_lock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
	spin_unlock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, hu->sync_cnt, 1);
	KTEST_EXPECT_EQ(t, hu->refcount, 2);
	KTEST_EXPECT_EQ(t, hl->refcount, 1);

	// Deleted above, the next sync takes it out of both lists.
	KTEST_EXPECT_EQ(t, dev_mc_del(upper, mc1), 0);
	KTEST_EXPECT(t, find_addr(&upper->mc, mc1)); // the sync reference keeps it
	spin_lock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
	spin_unlock_bh(&upper->addr_list_lock);
	KTEST_EXPECT(t, !find_addr(&upper->mc, mc1));
	KTEST_EXPECT(t, !find_addr(&lower->mc, mc1));
	KTEST_EXPECT(t, find_addr(&lower->mc, mc2));

	// Unsync withdraws the rest and leaves the upper device's own use.
	dev_mc_unsync(lower, upper);
	KTEST_EXPECT_EQ(t, netdev_mc_count(lower), listed);
	KTEST_EXPECT(t, !find_addr(&lower->mc, mc2));
	netdev_hw_addr_list_for_each(hl, &lower->mc) {
		KTEST_EXPECT_EQ(t, hl->synced, 0);
		KTEST_EXPECT_EQ(t, hl->refcount, 1);
	}
	hu = find_addr(&upper->mc, mc2);
	KTEST_ASSERT(t, hu);
	KTEST_EXPECT_EQ(t, hu->refcount, 1);
	KTEST_EXPECT_EQ(t, hu->sync_cnt, 0);

	// Lists of different address lengths are not synced.
	lower->addr_len = 4;
	KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), -EINVAL);
	lower->addr_len = ETH_ALEN;

	tdev_unregister(lower);
	tdev_unregister(upper);
}

static int synced_now;

// Only the case's own groups count: registration may have listed others (IPv6's).
static bool case_group(const unsigned char *addr)
{
	return !memcmp(addr, mc1, ETH_ALEN) || !memcmp(addr, mc2, ETH_ALEN);
}

static int count_sync(struct net_device *, const unsigned char *addr)
{
	synced_now += case_group(addr);
	return 0;
}

static int count_unsync(struct net_device *, const unsigned char *addr)
{
	synced_now -= case_group(addr);
	return 0;
}

// A driver programming its filter is told each address once, and each deleted one once.
static void driver_sync(struct ktest *t)
{
	struct net_device *a = tdev_register(t);

	KTEST_ASSERT(t, a);
	synced_now = 0;
	dev_mc_add(a, mc1);
	dev_mc_add(a, mc2);
	KTEST_EXPECT_EQ(t, __hw_addr_sync_dev(&a->mc, a, count_sync, count_unsync), 0);
	KTEST_EXPECT_EQ(t, synced_now, 2);
	KTEST_EXPECT_EQ(t, __hw_addr_sync_dev(&a->mc, a, count_sync, count_unsync), 0);
	KTEST_EXPECT_EQ(t, synced_now, 2);
	dev_mc_del(a, mc1);
	KTEST_EXPECT_EQ(t, __hw_addr_sync_dev(&a->mc, a, count_sync, count_unsync), 0);
	KTEST_EXPECT_EQ(t, synced_now, 1);
	KTEST_EXPECT(t, !find_addr(&a->mc, mc1));
	__hw_addr_unsync_dev(&a->mc, a, count_unsync);
	KTEST_EXPECT_EQ(t, synced_now, 0);
	KTEST_EXPECT_EQ(t, find_addr(&a->mc, mc2)->sync_cnt, 0);
	tdev_unregister(a);
}

// Without a unicast filter, the first secondary unicast address makes the running device
// promiscuous once; removing the last one takes that back.
static void unicast_overflow(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	static const u8 uc2[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x12 };

	KTEST_ASSERT(t, a);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(a), 0);
	KTEST_EXPECT_EQ(t, dev_uc_add(a, uc1), 0);
	KTEST_EXPECT_EQ(t, dev_uc_add(a, uc2), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, 1U);
	KTEST_EXPECT(t, a->uc_promisc);
	KTEST_EXPECT_EQ(t, dev_uc_del(a, uc1), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, 1U);
	KTEST_EXPECT_EQ(t, dev_uc_del(a, uc2), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, 0U);
	KTEST_EXPECT(t, !a->uc_promisc);

	// A driver that filters unicast itself never needs it.
	a->priv_flags |= IFF_UNICAST_FLT;
	KTEST_EXPECT_EQ(t, dev_uc_add(a, uc1), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, 0U);
	dev_uc_flush(a);
	dev_close(a);
	rtnl_unlock();
	tdev_unregister(a);
}

KTEST_SUITE(netdev_addr_lists,
	KTEST_CASE(counted_adds),
	KTEST_CASE(own_addresses),
	KTEST_CASE(sync_to_lower),
	KTEST_CASE(driver_sync),
	KTEST_CASE(unicast_overflow));
