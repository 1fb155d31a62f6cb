// The device registry and state changes through their interfaces: names and units, lookups,
// registration failures and notifier order, open/close/flags/MTU/address changes, renaming,
// namespace moves, the final stage's waiting line, and the loopback device made at start-up.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/workqueue.h>
#include <norvo/ethtool.h>
#include <norvo/if_arp.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/err.h>
#include <norvo/delay.h>
#include "dev_fixture.h"
#include "dev_internal.h"

// ---- names ----

static void valid_names(struct ktest *t)
{
	static const struct {
		const char *name;
		bool valid;
	} cases[] = {
		{ "eth0", true },
		{ "", false },
		{ ".", false },
		{ "..", false },
		{ "...", true },
		{ "a/b", false },
		{ "a:b", false },
		{ "a b", false },
		{ "a\tb", false },
		{ "abcdefghijklmno", true }, // 15 characters
		{ "abcdefghijklmnop", false }, // 16
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, dev_valid_name(c.name) == c.valid, "name \"%s\"", c.name);
}

// The lowest free unit is taken; names of the prefix that are not prefix+number don't count.
static void unit_allocation(struct ktest *t)
{
	struct net_device *d0 = tdev_register(t, "tunit0");
	struct net_device *d2 = tdev_register(t, "tunit2");
	struct net_device *da = tdev_register(t, "tunita");
	struct net_device *dn = tdev_register(t, "tunit%d");

	KTEST_ASSERT(t, d0 && d2 && da && dn);
	KTEST_EXPECT_STREQ(t, dn->name, "tunit1");

	static const struct {
		const char *pattern;
		int err;
	} bad[] = {
		{ "tunit%d%d", -EINVAL },
		{ "tunit%s", -EINVAL },
		{ "tu/nit%d", -EINVAL },
		{ "tunit0", -EEXIST },
		{ "..", -EINVAL },
	};
	for (const auto &c : bad) {
		struct net_device *dev = tdev_alloc(c.pattern);

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, register_netdev(dev) == c.err, "pattern \"%s\"", c.pattern);
		KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNINITIALIZED);
		free_netdev(dev);
	}

	tdev_unregister(dn);
	tdev_unregister(da);
	tdev_unregister(d2);
	tdev_unregister(d0);
}

static void alloc_queue_limits(struct ktest *t)
{
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_EXPECT(t, !alloc_netdev_mqs(0, "tq%d", NET_NAME_UNKNOWN, tdev_setup, 0, 1));
	KTEST_EXPECT(t, !alloc_netdev_mqs(0, "tq%d", NET_NAME_UNKNOWN, tdev_setup, 1, 0));
	KTEST_EXPECT(t, !alloc_netdev_mqs(0, "tq%d", NET_NAME_UNKNOWN, tdev_setup, 65536, 1));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
		"alloc_netdev: Unable to allocate device with zero queues"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
		"alloc_netdev: Unable to allocate device with zero RX queues"), 1);

	struct net_device *dev = alloc_netdev_mqs(sizeof(struct tdev_priv), "tq%d",
						  NET_NAME_UNKNOWN, tdev_setup, 4, 2);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, (unsigned long)dev % NETDEV_ALIGN, 0UL);
	KTEST_EXPECT_EQ(t, dev->real_num_tx_queues, 4U);
	KTEST_EXPECT_EQ(t, dev->num_rx_queues, 2U);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 3)->xmit_lock_owner, -1);
	KTEST_EXPECT(t, netdev_get_tx_queue(dev, 3)->dev == dev);
	KTEST_EXPECT_EQ(t, dev->gso_max_size, 65536U);
	KTEST_EXPECT_EQ(t, dev->priv_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM),
			(unsigned int)(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM));
	free_netdev(dev);
}

// ---- lookups ----

static void lookups(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct net_device *b = tdev_register(t);
	static const u8 mac_b[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x77 };

	KTEST_ASSERT(t, a && b);
	rtnl_lock();
	memcpy(b->dev_addr, mac_b, ETH_ALEN);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, a->name) == a);
	KTEST_EXPECT(t, __dev_get_by_index(&init_net, b->ifindex) == b);
	KTEST_EXPECT(t, !__dev_get_by_name(&init_net, "tnosuch0"));
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "lo") == init_net.loopback_dev);
	KTEST_EXPECT(t, __dev_getfirstbyhwtype(&init_net, ARPHRD_LOOPBACK) == init_net.loopback_dev);
	KTEST_EXPECT(t, __dev_get_by_flags(&init_net, IFF_LOOPBACK, IFF_LOOPBACK) ==
				init_net.loopback_dev);
	rtnl_unlock();

	rcu_read_lock();
	KTEST_EXPECT(t, dev_getbyhwaddr_rcu(&init_net, ARPHRD_ETHER, (const char *)mac_b) == b);
	KTEST_EXPECT(t, dev_get_by_index_rcu(&init_net, a->ifindex) == a);
	rcu_read_unlock();

	// The plain forms take a reference the caller drops.
	int before = netdev_refcnt_read(a);
	struct net_device *got = dev_get_by_name(&init_net, a->name);

	KTEST_EXPECT(t, got == a);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(a), before + 1);
	dev_put(got);
	got = dev_get_by_index(&init_net, a->ifindex);
	KTEST_EXPECT(t, got == a);
	dev_put(got);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(a), before);
	KTEST_EXPECT_EQ(t, dev_get_iflink(a), a->ifindex);

	tdev_unregister(b);
	tdev_unregister(a);
}

// ---- registration ----

static void registration_failures(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct net_device *dev;
	struct trec rec;

	KTEST_ASSERT(t, a);

	// A preset index in use: -EBUSY, and the driver's init is undone.
	dev = tdev_alloc();
	KTEST_ASSERT(t, dev);
	dev->ifindex = a->ifindex;
	KTEST_EXPECT_EQ(t, register_netdev(dev), -EBUSY);
	KTEST_EXPECT_EQ(t, tdev_priv(dev)->inits, 1);
	KTEST_EXPECT_EQ(t, tdev_priv(dev)->uninits, 1);
	free_netdev(dev);

	// A refused NETDEV_POST_INIT stops it before the device is visible.
	trec_start(&rec);
	rec.refuse = NETDEV_POST_INIT;
	rec.refuse_count = -1;
	dev = tdev_alloc();
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, register_netdev(dev), -EPERM);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNINITIALIZED);
	KTEST_EXPECT_EQ(t, tdev_priv(dev)->uninits, 1);
	free_netdev(dev);

	// A refused NETDEV_REGISTER rolls the device back: unregistered, never listed.
	rec.refuse = NETDEV_REGISTER;
	rec.n = 0;
	dev = tdev_alloc();
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, register_netdev(dev), -EPERM);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_UNREGISTER), 1);
	rtnl_lock();
	KTEST_EXPECT(t, !__dev_get_by_index(&init_net, dev->ifindex));
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 0);
	free_netdev(dev);
	trec_stop(&rec);

	tdev_unregister(a);
}

// Indexes grow from the counter, skip those in use and wrap to 1.
static void index_allocation(struct ktest *t)
{
	rtnl_lock();
	int saved = init_net.ifindex;
	int first_free = 1;

	while (__dev_get_by_index(&init_net, first_free))
		first_free++;
	KTEST_EXPECT_GT(t, first_free, 1); // lo holds 1
	init_net.ifindex = 0x7fffffff;
	KTEST_EXPECT_EQ(t, dev_new_index(&init_net), first_free);
	KTEST_EXPECT_EQ(t, init_net.ifindex, first_free);
	init_net.ifindex = saved;
	KTEST_EXPECT_EQ(t, dev_new_index(&init_net), saved + 1);
	rtnl_unlock();
}

static void notifier_replay(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct net_device *b = tdev_register(t);
	struct trec rec;

	KTEST_ASSERT(t, a && b);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(b), 0);
	rtnl_unlock();

	memset(&rec, 0, sizeof(rec));
	rec.nb.notifier_call = trec_call;
	KTEST_EXPECT_EQ(t, register_netdevice_notifier(&rec.nb), 0);
	KTEST_ASSERT(t, rec.n == 3);
	KTEST_EXPECT(t, rec.ev[0] == NETDEV_REGISTER && rec.dev[0] == a);
	KTEST_EXPECT(t, rec.ev[1] == NETDEV_REGISTER && rec.dev[1] == b);
	KTEST_EXPECT(t, rec.ev[2] == NETDEV_UP && rec.dev[2] == b);

	rec.n = 0;
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier(&rec.nb), 0);
	KTEST_ASSERT(t, rec.n == 4);
	KTEST_EXPECT(t, rec.ev[0] == NETDEV_UNREGISTER && rec.dev[0] == a);
	KTEST_EXPECT(t, rec.ev[1] == NETDEV_GOING_DOWN && rec.dev[1] == b);
	KTEST_EXPECT(t, rec.ev[2] == NETDEV_DOWN && rec.dev[2] == b);
	KTEST_EXPECT(t, rec.ev[3] == NETDEV_UNREGISTER && rec.dev[3] == b);

	// A listener refusing the second device's replay: the first is told goodbye, and the
	// listener is not left on the chain.
	memset(&rec, 0, sizeof(rec));
	rec.nb.notifier_call = trec_call;
	rec.refuse = NETDEV_REGISTER;
	rec.refuse_count = -1;
	rec.refuse_dev = b;
	KTEST_EXPECT_EQ(t, register_netdevice_notifier(&rec.nb), -EPERM);
	KTEST_ASSERT(t, rec.n == 3);
	KTEST_EXPECT(t, rec.ev[0] == NETDEV_REGISTER && rec.dev[0] == a);
	KTEST_EXPECT(t, rec.ev[1] == NETDEV_REGISTER && rec.dev[1] == b);
	KTEST_EXPECT(t, rec.ev[2] == NETDEV_UNREGISTER && rec.dev[2] == a);
	rtnl_lock();
	dev_close(b);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, rec.n, 3); // no longer on the chain

	tdev_unregister(b);
	tdev_unregister(a);
}

// ---- state changes ----

static void open_and_close(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct net_device *b = tdev_register(t);
	struct trec rec;

	KTEST_ASSERT(t, a && b);
	trec_start(&rec);
	rtnl_lock();

	KTEST_EXPECT_EQ(t, dev_open(a), 0);
	KTEST_EXPECT(t, (a->flags & IFF_UP) && netif_running(a));
	KTEST_EXPECT_EQ(t, rec.n, 2);
	KTEST_EXPECT(t, rec.ev[0] == NETDEV_PRE_UP && rec.ev[1] == NETDEV_UP);
	rec.n = 0;
	KTEST_EXPECT_EQ(t, dev_open(a), 0); // already up: nothing
	KTEST_EXPECT_EQ(t, rec.n, 0);
	KTEST_EXPECT_EQ(t, tdev_priv(a)->opens, 1);

	// A refused NETDEV_PRE_UP leaves the device down and the start bit clear.
	rec.refuse = NETDEV_PRE_UP;
	rec.refuse_count = 1;
	KTEST_EXPECT_EQ(t, dev_open(b), -EPERM);
	KTEST_EXPECT(t, !(b->flags & IFF_UP) && !netif_running(b));
	KTEST_EXPECT_EQ(t, tdev_priv(b)->opens, 0);

	// A driver's open error likewise.
	tdev_priv(b)->open_err = -EIO;
	KTEST_EXPECT_EQ(t, dev_open(b), -EIO);
	KTEST_EXPECT(t, !(b->flags & IFF_UP) && !netif_running(b));
	tdev_priv(b)->open_err = 0;

	// Not running shows none of the running flags; running with carrier shows them.
	unsigned int f = dev_get_flags(b);
	KTEST_EXPECT_EQ(t, f & (IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT), 0U);
	f = dev_get_flags(a);
	KTEST_EXPECT_EQ(t, f & (IFF_UP | IFF_RUNNING | IFF_LOWER_UP), (unsigned int)(IFF_UP | IFF_RUNNING | IFF_LOWER_UP));

	// Closing a list with a device that is down skips it entirely.
	LIST_HEAD(close_list);
	rec.n = 0;
	list_add_tail(&a->close_list, &close_list);
	list_add_tail(&b->close_list, &close_list);
	dev_close_many(&close_list, true);
	KTEST_EXPECT(t, !(a->flags & IFF_UP));
	KTEST_EXPECT_EQ(t, rec.n, 2);
	KTEST_EXPECT(t, rec.ev[0] == NETDEV_GOING_DOWN && rec.dev[0] == a);
	KTEST_EXPECT(t, rec.ev[1] == NETDEV_DOWN && rec.dev[1] == a);
	KTEST_EXPECT_EQ(t, tdev_priv(b)->stops, 0);
	KTEST_EXPECT(t, list_empty(&close_list));

	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(b);
	tdev_unregister(a);
}

static void flag_changes(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct trec rec;
	struct ktest_log log;

	KTEST_ASSERT(t, a);
	trec_start(&rec);
	ktest_log_start(&log);
	rtnl_lock();

	// Up through the flags, volatile bits of the request ignored.
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags | IFF_UP | IFF_LOOPBACK | IFF_DEBUG), 0);
	KTEST_EXPECT(t, (a->flags & IFF_UP) && (a->flags & IFF_DEBUG) && !(a->flags & IFF_LOOPBACK));
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_UP), 1);

	// A user-settable bit of a running device is a NETDEV_CHANGE with what changed.
	rec.n = 0;
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags | IFF_NOARP), 0);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGE), 1);

	// The user's promiscuous bit counts once however often it is set, and once down.
	unsigned int p0 = a->promiscuity;
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags | IFF_PROMISC), 0);
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags | IFF_PROMISC), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, p0 + 1);
	KTEST_EXPECT(t, dev_get_flags(a) & IFF_PROMISC);
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags & ~IFF_PROMISC), 0);
	KTEST_EXPECT_EQ(t, a->promiscuity, p0);
	KTEST_EXPECT(t, !(a->flags & IFF_PROMISC));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "entered promiscuous mode"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "left promiscuous mode"), 1);

	// A count that would wrap to 0 fails and changes nothing.
	unsigned int old_flags = a->flags;
	a->promiscuity = ~0U;
	KTEST_EXPECT_EQ(t, dev_set_promiscuity(a, 1), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, a->promiscuity, ~0U);
	KTEST_EXPECT_EQ(t, a->flags, old_flags);
	a->promiscuity = p0;
	a->allmulti = ~0U;
	KTEST_EXPECT_EQ(t, dev_set_allmulti(a, 1), -EOVERFLOW);
	a->allmulti = 0;
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "promiscuity touches roof"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "allmulti touches roof"), 1);

	// All-multicast through the flags counts like promiscuity.
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags | IFF_ALLMULTI), 0);
	KTEST_EXPECT_EQ(t, a->allmulti, 1U);
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags & ~IFF_ALLMULTI), 0);
	KTEST_EXPECT_EQ(t, a->allmulti, 0U);

	// Down through the flags.
	rec.n = 0;
	KTEST_EXPECT_EQ(t, dev_change_flags(a, a->flags & ~IFF_UP), 0);
	KTEST_EXPECT(t, !netif_running(a));
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_DOWN), 1);

	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(a);
}

static void mtu_and_address(struct ktest *t)
{
	struct net_device *a = tdev_register(t);
	struct trec rec;

	KTEST_ASSERT(t, a);
	trec_start(&rec);
	rtnl_lock();

	static const struct {
		int mtu;
		int err;
		unsigned int after;
	} mtus[] = {
		{ 1500, 0, 1500 }, // unchanged
		{ -1, -EINVAL, 1500 },
		{ 67, -EINVAL, 1500 }, // the driver's limit
		{ 1400, 0, 1400 },
		{ 68, 0, 68 },
		{ 1501, -EINVAL, 68 },
		{ 1500, 0, 1500 },
	};
	for (const auto &c : mtus) {
		KTEST_EXPECT_MSG(t, dev_set_mtu(a, c.mtu) == c.err, "mtu %d", c.mtu);
		KTEST_EXPECT_EQ(t, a->mtu, c.after);
	}
	// Every change that reached the driver was asked first; only the accepted ones were
	// announced.
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGEMTU), 3);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_PRECHANGEMTU), 5);

	// A refused NETDEV_CHANGEMTU restores the old MTU and tells everyone again.
	rec.n = 0;
	rec.refuse = NETDEV_CHANGEMTU;
	rec.refuse_count = 1;
	KTEST_EXPECT_EQ(t, dev_set_mtu(a, 1000), -EPERM);
	KTEST_EXPECT_EQ(t, a->mtu, 1500U);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGEMTU), 2);
	// A refused NETDEV_PRECHANGEMTU stops it before anything changes.
	rec.refuse = NETDEV_PRECHANGEMTU;
	rec.refuse_count = 1;
	KTEST_EXPECT_EQ(t, dev_set_mtu(a, 1000), -EPERM);
	KTEST_EXPECT_EQ(t, a->mtu, 1500U);
	rec.refuse = 0;

	struct sockaddr sa = {};
	static const u8 mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	memcpy(sa.sa_data, mac, ETH_ALEN);
	sa.sa_family = ARPHRD_LOOPBACK;
	KTEST_EXPECT_EQ(t, dev_set_mac_address(a, &sa), -EINVAL); // family differs from the type
	sa.sa_family = ARPHRD_ETHER;
	rec.n = 0;
	KTEST_EXPECT_EQ(t, dev_set_mac_address(a, &sa), 0);
	KTEST_EXPECT_MEMEQ(t, a->dev_addr, mac, ETH_ALEN);
	KTEST_EXPECT_EQ(t, a->addr_assign_type, NET_ADDR_SET);
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGEADDR), 1);
	KTEST_EXPECT_EQ(t, dev_set_mac_address(init_net.loopback_dev, &sa), -EINVAL);

	// Aliases up to 255 characters.
	char alias[257];
	memset(alias, 'x', sizeof(alias));
	KTEST_EXPECT_EQ(t, dev_set_alias(a, alias, 255), 255);
	KTEST_EXPECT_EQ(t, (int)strlen(a->ifalias), 255);
	KTEST_EXPECT_EQ(t, dev_set_alias(a, alias, 256), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_set_alias(a, alias, 0), 0);
	KTEST_EXPECT(t, !a->ifalias);

	// Detached devices refuse the changes that need the hardware.
	netif_device_detach(a);
	KTEST_EXPECT_EQ(t, dev_set_mtu(a, 1000), -ENODEV);
	KTEST_EXPECT_EQ(t, dev_open(a), -ENODEV);
	netif_device_attach(a);

	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(a);
}

// Legacy counters are widened and the core's own drops added; a stacked device follows its
// lower device's carrier and dormancy.
static void stats_and_stacking(struct ktest *t)
{
	struct net_device *a = tdev_register(t), *b = tdev_register(t);
	struct rtnl_link_stats64 st;

	KTEST_ASSERT(t, a && b);
	a->stats.rx_packets = 5;
	a->stats.tx_compressed = 7;
	a->stats.rx_dropped = 1;
	atomic_long_set(&a->rx_dropped, 2);
	atomic_long_set(&a->tx_dropped, 4);
	memset(&st, 0xff, sizeof(st));
	KTEST_EXPECT(t, dev_get_stats(a, &st) == &st);
	KTEST_EXPECT_EQ(t, st.rx_packets, 5ULL);
	KTEST_EXPECT_EQ(t, st.tx_compressed, 7ULL);
	KTEST_EXPECT_EQ(t, st.rx_dropped, 3ULL);
	KTEST_EXPECT_EQ(t, st.tx_dropped, 4ULL);
	KTEST_EXPECT_EQ(t, st.collisions, 0ULL);

	set_bit(__LINK_STATE_NOCARRIER, &a->state);
	a->operstate = IF_OPER_DORMANT;
	netif_stacked_transfer_operstate(a, b);
	KTEST_EXPECT(t, !netif_carrier_ok(b));
	KTEST_EXPECT(t, netif_dormant(b));
	clear_bit(__LINK_STATE_NOCARRIER, &a->state);
	a->operstate = IF_OPER_UP;
	netif_stacked_transfer_operstate(a, b);
	KTEST_EXPECT(t, netif_carrier_ok(b));
	KTEST_EXPECT(t, !netif_dormant(b));

	tdev_unregister(b);
	tdev_unregister(a);
}

// ---- renaming ----

static void rename(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "tren0");
	struct net_device *b = tdev_register(t, "tren1");
	struct trec rec;
	struct ktest_log log;

	KTEST_ASSERT(t, a && b);
	trec_start(&rec);
	ktest_log_start(&log);
	rtnl_lock();

	dev_open(a);
	KTEST_EXPECT_EQ(t, dev_change_name(a, "trenx"), -EBUSY);
	dev_close(a);
	rec.n = 0;
	KTEST_EXPECT_EQ(t, dev_change_name(a, "tren0"), 0); // same name: nothing
	KTEST_EXPECT_EQ(t, rec.n, 0);
	KTEST_EXPECT_EQ(t, dev_change_name(a, "tren1"), -EEXIST);
	KTEST_EXPECT_EQ(t, dev_change_name(a, "bad/name"), -EINVAL);

	// A pattern gives the unit it chose (the device's own name still counts as taken); the
	// name is found under its new hash only.
	KTEST_EXPECT_EQ(t, dev_change_name(a, "tren%d"), 2);
	KTEST_EXPECT_STREQ(t, a->name, "tren2");
	KTEST_EXPECT_EQ(t, dev_change_name(a, "trenew"), 0);
	KTEST_EXPECT_EQ(t, dev_change_name(a, "tren%d"), 0);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "tren0") == a);
	KTEST_EXPECT(t, !__dev_get_by_name(&init_net, "trenew"));
	KTEST_EXPECT_EQ(t, a->name_assign_type, NET_NAME_RENAMED);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "tren0: renamed from trenew"), 1);

	// A refusing listener: the old name comes back, the listener sees the change twice.
	rec.n = 0;
	rec.refuse = NETDEV_CHANGENAME;
	rec.refuse_count = 1;
	KTEST_EXPECT_EQ(t, dev_change_name(a, "trenz"), -EPERM);
	KTEST_EXPECT_STREQ(t, a->name, "tren0");
	KTEST_EXPECT_EQ(t, trec_count(&rec, NETDEV_CHANGENAME), 2);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "tren0") == a);
	KTEST_EXPECT(t, !__dev_get_by_name(&init_net, "trenz"));
	rec.refuse = 0;

	char name[IFNAMSIZ];
	KTEST_EXPECT_EQ(t, netdev_get_name(&init_net, name, b->ifindex), 0);
	KTEST_EXPECT_STREQ(t, name, "tren1");

	rtnl_unlock();
	trec_stop(&rec);
	tdev_unregister(b);
	tdev_unregister(a);
}

// ---- namespaces ----

static void namespace_moves(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	struct net_device *a = tdev_register(t, "tmove0");
	int index;

	KTEST_ASSERT(t, !IS_ERR(net) && a);
	index = a->ifindex;

	// The new namespace's first device is its own lo with index 1.
	KTEST_ASSERT(t, net->loopback_dev);
	KTEST_EXPECT_STREQ(t, net->loopback_dev->name, "lo");
	KTEST_EXPECT_EQ(t, net->loopback_dev->ifindex, 1);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(init_net.loopback_dev, net, "dev%d"), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, &init_net, nullptr), 0); // own: nothing

	// Over and back; lo keeps index 1 there, so the device keeps its own.
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, net, nullptr), 0);
	KTEST_EXPECT(t, dev_net(a) == net);
	KTEST_EXPECT(t, __dev_get_by_name(net, "tmove0") == a);
	KTEST_EXPECT(t, !__dev_get_by_name(&init_net, "tmove0"));
	KTEST_EXPECT_EQ(t, a->ifindex, index);
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, &init_net, nullptr), 0);
	KTEST_EXPECT(t, __dev_get_by_index(&init_net, index) == a);

	// A name taken in the target: refused without a pattern, renamed with one.
	struct net_device *c = tdev_alloc("tmove0");
	KTEST_ASSERT(t, c);
	dev_net_set(c, net);
	KTEST_EXPECT_EQ(t, register_netdevice(c), 0);
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, net, nullptr), -EEXIST);
	KTEST_EXPECT(t, dev_net(a) == &init_net && __dev_get_by_name(&init_net, "tmove0") == a);
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, net, "tmv%d"), 0);
	KTEST_EXPECT_STREQ(t, a->name, "tmv0");
	rtnl_unlock();

	// The dying namespace gives its devices made outside netlink back under their own
	// names, or as "dev" and the index when the name is taken here.
	struct net_device *d = tdev_register(t, "tmv0");
	int a_index = a->ifindex;
	char fallback[IFNAMSIZ];

	snprintf(fallback, sizeof(fallback), "dev%d", a_index);
	put_net(net);
	for (int i = 0; i < 500 && (dev_net(a) != &init_net || dev_net(c) != &init_net); i++)
		msleep(10);
	rtnl_lock();
	KTEST_EXPECT(t, dev_net(a) == &init_net);
	KTEST_EXPECT(t, dev_net(c) == &init_net);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "tmove0") == c);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, fallback) == a);
	rtnl_unlock();
	tdev_unregister(d);
	tdev_unregister(c);
	tdev_unregister(a);
}

// ---- the final stage ----

struct late_put {
	struct delayed_work work;
	struct net_device *dev;
};

static void late_put_fn(struct work_struct *w)
{
	struct late_put *lp = container_of(to_delayed_work(w), struct late_put, work);

	dev_put(lp->dev);
}

// A reference held past unregistration keeps the final stage waiting, with the waiting line
// and NETDEV_UNREGISTER broadcast again; it ends when the reference goes.
static void leaked_reference(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "tleak0");
	static struct late_put lp;
	struct trec rec;
	struct ktest_log log;
	unsigned long saved = netdev_refcnt_warn_interval;

	KTEST_ASSERT(t, a);
	trec_start(&rec);
	rec.only = a;
	ktest_log_start(&log);
	netdev_refcnt_warn_interval = HZ / 2;

	dev_hold(a);
	lp.dev = a;
	INIT_DELAYED_WORK(&lp.work, late_put_fn);
	schedule_delayed_work(&lp.work, 3 * HZ);
	unregister_netdev(a); // returns once the late put has run

	netdev_refcnt_warn_interval = saved;
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(a), 0);
	KTEST_EXPECT_GE(t, ktest_log_count_from(&log,
		"unregister_netdevice: waiting for tleak0 to become free. Usage count = 1"), 2);
	KTEST_EXPECT_GE(t, trec_count(&rec, NETDEV_UNREGISTER), 2);
	KTEST_EXPECT_GE(t, trec_count(&rec, NETDEV_UNREGISTER_FINAL), 2);
	trec_stop(&rec);
	free_netdev(a);
}

// ---- the "netdev=" table ----

// The test boot passes nine named entries (and one without a name) for the eight places.
static void boot_table(struct ktest *t)
{
	static const struct {
		const char *name;
		int found, irq;
		unsigned long base, mem_start, mem_end;
	} cases[] = {
		{ "tboot0", 1, 5, 0x300, 0, 0 },
		{ "tboot1", 1, 9, 0, 0, 0 },
		{ "tboot2", 1, 1, 2, 3, 4 },
		{ "tb7", 1, 0, 0, 0, 0 },
		{ "tb8", 0, 0, 0, 0, 0 }, // no place left
		{ "tboot9", 0, 0, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		struct net_device *dev = tdev_alloc(c.name);

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, netdev_boot_setup_check(dev) == c.found, "%s", c.name);
		KTEST_EXPECT_EQ(t, dev->irq, c.irq);
		KTEST_EXPECT_EQ(t, dev->base_addr, c.base);
		KTEST_EXPECT_EQ(t, dev->mem_start, c.mem_start);
		KTEST_EXPECT_EQ(t, dev->mem_end, c.mem_end);
		free_netdev(dev);
	}

	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_boot_base("tboot", 0), 0x300UL);
	KTEST_EXPECT_EQ(t, netdev_boot_base("tboot", 9), 0UL);
	KTEST_EXPECT_EQ(t, netdev_boot_base("l", 0), 0UL);
	rtnl_unlock();
	struct net_device *dev = tdev_register(t, "tboot0");
	KTEST_ASSERT(t, dev);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_boot_base("tboot", 0), 1UL); // probed already
	rtnl_unlock();
	tdev_unregister(dev);
}

// ---- loopback ----

static void loopback_device(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;

	KTEST_ASSERT(t, lo);
	KTEST_EXPECT_STREQ(t, lo->name, "lo");
	KTEST_EXPECT_EQ(t, lo->ifindex, 1);
	KTEST_EXPECT_EQ(t, lo->type, ARPHRD_LOOPBACK);
	KTEST_EXPECT_EQ(t, lo->mtu, 65536U);
	KTEST_EXPECT_EQ(t, lo->hard_header_len, ETH_HLEN);
	KTEST_EXPECT_EQ(t, lo->addr_len, ETH_ALEN);
	KTEST_EXPECT_EQ(t, lo->tx_queue_len, 0UL);
	KTEST_EXPECT_EQ(t, lo->flags & ~IFF_UP, (unsigned int)IFF_LOOPBACK);
	KTEST_EXPECT(t, lo->priv_flags & IFF_LIVE_ADDR_CHANGE);
	KTEST_EXPECT(t, !(lo->priv_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM)));
	KTEST_EXPECT_EQ(t, lo->reg_state, NETREG_REGISTERED);

	const netdev_features_t want = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA |
		NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL |
		NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_SCTP_CSUM |
		NETIF_F_RXCSUM | NETIF_F_LOOPBACK | NETIF_F_GSO | NETIF_F_GRO;
	KTEST_EXPECT_EQ(t, (unsigned long long)lo->features, (unsigned long long)want);
	// Registration added the soft features; loopback gets no NOCACHE_COPY switch.
	KTEST_EXPECT_EQ(t, (unsigned long long)lo->hw_features,
			(unsigned long long)(NETIF_F_ALL_TSO | NETIF_F_UFO | NETIF_F_GSO | NETIF_F_GRO));
	KTEST_EXPECT(t, lo->ethtool_ops && lo->ethtool_ops->get_link);
	KTEST_EXPECT_EQ(t, lo->ethtool_ops->get_link(lo), 1U);
	KTEST_EXPECT(t, lo->header_ops == &eth_header_ops);

	// Receive and transmit counters are the same sums.
	struct rtnl_link_stats64 st;
	dev_get_stats(lo, &st);
	KTEST_EXPECT_EQ(t, st.rx_packets, st.tx_packets);
	KTEST_EXPECT_EQ(t, st.rx_bytes, st.tx_bytes);
}

KTEST_SUITE(netdev_registry,
	KTEST_CASE(valid_names),
	KTEST_CASE(unit_allocation),
	KTEST_CASE(alloc_queue_limits),
	KTEST_CASE(lookups),
	KTEST_CASE(registration_failures),
	KTEST_CASE(index_allocation),
	KTEST_CASE(notifier_replay),
	KTEST_CASE(leaked_reference),
	KTEST_CASE(boot_table),
	KTEST_CASE(loopback_device));

KTEST_SUITE(netdev_state,
	KTEST_CASE(open_and_close),
	KTEST_CASE(flag_changes),
	KTEST_CASE(mtu_and_address),
	KTEST_CASE(stats_and_stacking),
	KTEST_CASE(rename),
	KTEST_CASE(namespace_moves));
