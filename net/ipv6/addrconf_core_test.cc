// Address classification and the address notifier chain.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/net.h>
#include <norvo/notifier.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include "ip6_test_fixture.h"
#include "../core/dev_fixture.h"

static struct in6_addr a6(const char *s)
{
	return ip6t_addr(s);
}

static void addr_type_table(struct ktest *t)
{
	static const struct {
		const char *addr;
		int type;
	} cases[] = {
		{ "::", 0 },
		{ "::1", 0x20011 },
		{ "::2", 0xE0081 },
		{ "::ffff:a00:1", 0xE1000 },
		{ "::1:0:0:1", 0xE0001 },
		{ "::1:0:0:0:1", 0xE0001 },
		{ "ff01::1", 0x10012 },
		{ "ff02::1", 0x20022 },
		{ "ff05::2", 0x50042 },
		{ "ff0e::1", 0xE0002 },
		{ "ff00::1", 0x2 },
		{ "ff08::1", 0x80002 },
		{ "fe80::1", 0x20021 },
		{ "febf::1", 0x20021 },
		{ "fec0::1", 0x50041 },
		{ "feff::1", 0x50041 },
		{ "fd00::1", 0xE0001 },
		{ "fc00::1", 0xE0001 },
		{ "2001:db8::1", 0xE0001 },
		{ "e000::1", 0xE0001 },
		{ "1::", 0xE0001 },
		{ "::100", 0xE0081 },
	};

	for (const auto &c : cases) {
		struct in6_addr a = a6(c.addr);
		int type = __ipv6_addr_type(&a);

		KTEST_EXPECT_MSG(t, type == c.type, "%s: 0x%x, want 0x%x", c.addr, type, c.type);
	}
}

// The scope-id rule that bind, getname and the datagram code share.
static void addr_needs_scope_id(struct ktest *t)
{
	static const struct {
		const char *addr;
		bool needs;
	} cases[] = {
		{ "fe80::1", true }, { "ff02::1", true }, { "ff01::1", true }, { "::1", false },
		{ "ff05::1", false }, { "fec0::1", false }, { "2001:db8::1", false }, { "::", false },
	};

	for (const auto &c : cases) {
		struct in6_addr a = a6(c.addr);

		KTEST_EXPECT_MSG(t, __ipv6_addr_needs_scope_id(__ipv6_addr_type(&a)) == c.needs, "%s",
				 c.addr);
	}
}

static int notes_seen;
static unsigned long notes_last;

static int note_cb(struct notifier_block *, unsigned long val, void *v)
{
	notes_seen++;
	notes_last = val;
	return v ? NOTIFY_OK : NOTIFY_DONE;
}

static void addr_notifier_chain(struct ktest *t)
{
	struct notifier_block nb = {};
	int dummy;

	nb.notifier_call = note_cb;
	notes_seen = 0;
	KTEST_ASSERT(t, register_inet6addr_notifier(&nb) == 0);
	KTEST_EXPECT_EQ(t, inet6addr_notifier_call_chain(NETDEV_UP, &dummy), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, notes_seen, 1);
	KTEST_EXPECT_EQ(t, notes_last, (unsigned long)NETDEV_UP);
	KTEST_EXPECT_EQ(t, unregister_inet6addr_notifier(&nb), 0);
	inet6addr_notifier_call_chain(NETDEV_DOWN, &dummy);
	KTEST_EXPECT_EQ(t, notes_seen, 1);
}

// The last put of a dead record releases the device; a record not marked dead is refused (it is
// still reachable) but the device reference goes all the same.
static void finish_destroy_dead_and_alive(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "v6fd%d");
	struct inet6_dev *idev;
	int refs;

	KTEST_ASSERT(t, dev);
	refs = netdev_refcnt_read(dev);

	idev = ip6t_idev_alloc(dev);
	KTEST_ASSERT(t, idev);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 1);
	idev->dead = 1;
	in6_dev_put(idev);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

	idev = ip6t_idev_alloc(dev);
	KTEST_ASSERT(t, idev);
	in6_dev_put(idev);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	// Still ours to free: nothing was queued for it.
	KTEST_EXPECT_EQ(t, idev->dead, 0);
	free_percpu(idev->stats.ipv6);
	kfree(idev->stats.icmpv6dev);
	kfree(idev->stats.icmpv6msgdev);
	kfree(idev);

	synchronize_rcu();
	tdev_unregister(dev);
}

KTEST_SUITE(ipv6_addr_type, KTEST_CASE(addr_type_table), KTEST_CASE(addr_needs_scope_id),
	    KTEST_CASE(addr_notifier_chain), KTEST_CASE(finish_destroy_dead_and_alive));
