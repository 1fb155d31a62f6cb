// The IPv6 address classification every IPv6 file shares, the notifier chain through which
// other subsystems learn that IPv6 addresses come and go, and the final release of an
// interface's IPv6 record.
//
// Classification is pure. inet6addr_chain is an atomic chain: callbacks run in the caller's
// context (often with bottom halves off) and must not sleep.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <norvo/notifier.h>
#include <norvo/netdevice.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/timer.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/export.h>

// The well-known addresses every part of the family compares against.
const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
const struct in6_addr in6addr_linklocal_allnodes = {
	{ { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }
};
const struct in6_addr in6addr_linklocal_allrouters = {
	{ { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } }
};
const struct in6_addr in6addr_interfacelocal_allnodes = {
	{ { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }
};
const struct in6_addr in6addr_interfacelocal_allrouters = {
	{ { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } }
};
const struct in6_addr in6addr_site_allrouters = {
	{ { 0xff, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } }
};

// Type word of a multicast address with scope nibble s.
static int ipv6_mc_type(unsigned int s)
{
	switch (s) {
	case IPV6_ADDR_SCOPE_NODELOCAL:
		return IPV6_ADDR_SCOPE_TYPE(s) | IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK;
	case IPV6_ADDR_SCOPE_LINKLOCAL:
		return IPV6_ADDR_SCOPE_TYPE(s) | IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL;
	case IPV6_ADDR_SCOPE_SITELOCAL:
		return IPV6_ADDR_SCOPE_TYPE(s) | IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL;
	default:
		return IPV6_ADDR_SCOPE_TYPE(s) | IPV6_ADDR_MULTICAST;
	}
}

int __ipv6_addr_type(const struct in6_addr *addr)
{
	const __be32 st = addr->s6_addr32[0];
	const int global = IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);

	// Top three bits neither 000 nor 111: global unicast.
	if ((st & htonl(0xE0000000)) != htonl(0x00000000) &&
	    (st & htonl(0xE0000000)) != htonl(0xE0000000))
		return IPV6_ADDR_UNICAST | global;

	if ((st & htonl(0xFF000000)) == htonl(0xFF000000))
		return ipv6_mc_type(addr->s6_addr[1] & 0x0f);

	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST |
		       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
	if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST |
		       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_SITELOCAL);
	if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
		return IPV6_ADDR_UNICAST | global; // unique local

	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) != 0)
		return IPV6_ADDR_UNICAST | global;

	if (addr->s6_addr32[2] == htonl(0x0000ffff))
		return IPV6_ADDR_MAPPED | global;
	if (addr->s6_addr32[2] != 0)
		return IPV6_ADDR_UNICAST | global;

	if (addr->s6_addr32[3] == 0)
		return IPV6_ADDR_ANY;
	if (addr->s6_addr32[3] == htonl(0x00000001))
		return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST |
		       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
	return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | global;
}
EXPORT_SYMBOL(__ipv6_addr_type);

static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_notifier);

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_notifier);

int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

static void in6_dev_finish_destroy_rcu(struct rcu_head *head)
{
	struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);

	kfree(idev->stats.icmpv6msgdev);
	kfree(idev->stats.icmpv6dev);
	free_percpu(idev->stats.ipv6);
	kfree(idev);
}

// The last reference is gone: nothing may still hang off the record.
void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	WARN_ON(!list_empty(&idev->addr_list));
	WARN_ON(idev->mc_list);
	WARN_ON(timer_pending(&idev->rs_timer));

	dev_put(dev);
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", idev);
		return;
	}
	call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
}
EXPORT_SYMBOL(in6_dev_finish_destroy);
