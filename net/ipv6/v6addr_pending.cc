// Temporary stand-ins for what other parts of the IPv6 family provide, so that this branch
// links and its suites run on their own. Deleted at integration.
#define pr_fmt(fmt) "IPv6: " fmt
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/netconf.h>
#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/notifier.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>

// PENDING(v6core)
const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
// Here ff02::1. The low nibble of the second byte is the scope (1 interface, 2 link, 5 site); the
// last byte selects the group, 1 for nodes and 2 for routers.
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

// PENDING(v6core)
struct ipv6_params ipv6_defaults = { .disable_ipv6 = 0, .autoconf = 1 };

// PENDING(v6core)
int __ipv6_addr_type(const struct in6_addr *addr)
{
	// Classifies by prefix and returns type bits with the scope from bit 16 up. The word stays in
	// network order, so every mask and constant goes through htonl() to compare correctly on
	// either endianness.
	__be32 st = addr->s6_addr32[0];

	// Addresses whose top three bits are neither 000 nor 111 leave here as global unicast:
	// 2001:db8::1 starts with 001 and gives 0xE0001. The tests below see only the two remaining
	// groups.
	if ((st & htonl(0xE0000000)) != htonl(0x00000000) &&
	    (st & htonl(0xE0000000)) != htonl(0xE0000000))
		return 0xE0001;
	if ((st & htonl(0xFF000000)) == htonl(0xFF000000)) {
		int s = IPV6_ADDR_MC_SCOPE(addr);

		if (s == 1)
			return 0x10012;
		if (s == 2)
			return 0x20022;
		if (s == 5)
			return 0x50042;
		// Other scopes carry no extra flag bits: ff0e::1 has s = 14 and gives 0xE0002.
		return (s << 16) | 0x2;
	}
	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return 0x20021;
	if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
		return 0x50041;
	if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
		return 0xE0001;
	// The first 64 bits are zero, so this is one of the special low addresses. With a third word
	// other than 0 or 0xffff, as in ::1:0:5, control falls through to the global result at the
	// end.
	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return 0;
			// Must precede the IPv4-compatible return, because ::1 also has 96 leading zero bits;
			// ::2 goes on to give 0xE0081.
			if (addr->s6_addr32[3] == htonl(1))
				return 0x20011;
			return 0xE0081;
		}
		// IPv4-mapped, such as ::ffff:192.0.2.1.
		if (addr->s6_addr32[2] == htonl(0x0000ffff))
			return 0xE1000;
	}
	return 0xE0001;
}

// PENDING(v6core)
static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	// The chain is atomic, so callbacks run under rcu_read_lock() and must not sleep.
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}

// PENDING(v6core)
static void in6_dev_finish_destroy_rcu(struct rcu_head *head)
{
	// Runs after a grace period, when no RCU reader can still hold the idev. The statistics go
	// first because their pointers live inside it.
	struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);

	kfree(idev->stats.icmpv6msgdev);
	kfree(idev->stats.icmpv6dev);
	free_percpu(idev->stats.ipv6);
	kfree(idev);
}
void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	// These two checks only warn; teardown continues. The caller should already have emptied the
	// address list and stopped the timer.
	WARN_ON(!list_empty(&idev->addr_list));
	WARN_ON(timer_pending(&idev->rs_timer));
	dev_put(idev->dev);
	// An idev not marked dead is reported and kept allocated, though its device reference has
	// already been dropped above.
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", idev);
		return;
	}
	call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
}

// PENDING(v6core)
int snmp6_register_dev(struct inet6_dev *)
{
	// Reports success without creating any proc entry, so unregistering has nothing to undo.
	return 0;
}
int snmp6_unregister_dev(struct inet6_dev *)
{
	return 0;
}

// PENDING(v6nd)
static u32 pending_nd_hash(const void *pkey, const struct net_device *, u32 *)
{
	// Hashes on the last 32 bits of the address alone. fe80::1 and 2001:db8::1 therefore collide,
	// and pending_nd_key_eq() tells them apart by comparing all 16 bytes.
	return ((const u32 *)pkey)[3];
}
static bool pending_nd_key_eq(const struct neighbour *n, const void *pkey)
{
	return !memcmp(n->primary_key, pkey, 16);
}
struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.entry_size = 0,
	.key_len = 16,
	.protocol = htons(ETH_P_IPV6),
	.hash = pending_nd_hash,
	.key_eq = pending_nd_key_eq,
	.constructor = nullptr,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = nullptr,
	.id = "ndisc_cache",
	.parms = {
		.net = nullptr,
		.dev = nullptr,
		.list = {},
		.neigh_setup = nullptr,
		.neigh_cleanup = nullptr,
		.tbl = &nd_tbl,
		.sysctl_table = nullptr,
		.dead = 0,
		.refcnt = {},
		.callback_head = {},
		.reachable_time = 30 * HZ,
		.data = { 3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 60 * HZ, 64 * 1024, 64, 1 * HZ,
			  (8 * HZ) / 10, 0 },
		.data_state = {},
	},
};

// PENDING(v6nd)
int pending_ns_sent, pending_rs_sent;
void ndisc_send_ns(struct net_device *, struct neighbour *, const struct in6_addr *,
		   const struct in6_addr *, const struct in6_addr *)
{
	// Counts the call and sends nothing; the counter has external linkage, so code elsewhere can
	// read it.
	pending_ns_sent++;
}
void ndisc_send_rs(struct net_device *, const struct in6_addr *, const struct in6_addr *)
{
	pending_rs_sent++;
}
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos)
{
	return proc_dointvec(ctl, write, buffer, lenp, ppos);
}
int ipv6_dev_mc_inc(struct net_device *, const struct in6_addr *)
{
	return 0;
}
int __ipv6_dev_mc_dec(struct inet6_dev *, const struct in6_addr *)
{
	// Succeeds for any group, joined or not, since ipv6_dev_mc_inc() records nothing to balance
	// against.
	return 0;
}
int ipv6_dev_mc_dec(struct net_device *, const struct in6_addr *)
{
	return 0;
}
void ipv6_mc_up(struct inet6_dev *)
{
}
void ipv6_mc_down(struct inet6_dev *)
{
}
void ipv6_mc_unmap(struct inet6_dev *)
{
}
void ipv6_mc_remap(struct inet6_dev *)
{
}
void ipv6_mc_init_dev(struct inet6_dev *)
{
}
void ipv6_mc_destroy_dev(struct inet6_dev *)
{
}
struct ctl_table *ipv6_icmp_sysctl_init(struct net *)
{
	// One zeroed entry acts as the end marker, so the table is empty. It is heap memory that
	// passes to the caller, and the result is null if allocation fails.
	return (struct ctl_table *)kzalloc(sizeof(struct ctl_table), GFP_KERNEL);
}

// PENDING(v6route)
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *, const struct in6_addr *, bool)
{
	// The result is plain null, not an encoded error, so IS_ERR() is false for it.
	return nullptr;
}
int ip6_route_add(struct fib6_config *)
{
	return 0;
}
int ip6_ins_rt(struct rt6_info *)
{
	return 0;
}
int ip6_del_rt(struct rt6_info *)
{
	return 0;
}
struct fib6_table *fib6_get_table(struct net *, u32)
{
	return nullptr;
}
struct fib6_node *fib6_locate(struct fib6_node *, const struct in6_addr *, int,
			      const struct in6_addr *, int)
{
	return nullptr;
}
void rt6_ifdown(struct net *, struct net_device *)
{
}
void rt6_mtu_change(struct net_device *, unsigned int)
{
}
void rt6_remove_prefsrc(struct inet6_ifaddr *)
{
}
void rt6_purge_dflt_routers(struct net *)
{
}
struct ctl_table *ipv6_route_sysctl_init(struct net *)
{
	return (struct ctl_table *)kzalloc(sizeof(struct ctl_table), GFP_KERNEL);
}

// PENDING(v6core): the family's per-namespace defaults and its start-up order.
static int pending_inet6_net_init(struct net *net)
{
	// Runs once for each namespace. The two values set from HZ are one second in jiffies.
	net->ipv6.sysctl.bindv6only = 0;
	net->ipv6.sysctl.icmpv6_time = HZ;
	net->ipv6.sysctl.flowlabel_consistency = 1;
	net->ipv6.sysctl.auto_flowlabels = 0;
	net->ipv6.sysctl.idgen_retries = 3;
	net->ipv6.sysctl.idgen_delay = HZ;
	return 0;
}
// There is no exit hook because init only fills fields inside struct net and allocates nothing;
// size 0 requests no private per-namespace memory.
static struct pernet_operations pending_inet6_net_ops = {
	.list = {},
	.init = pending_inet6_net_init,
	.exit = nullptr,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};
static int pending_inet6_init(void)
{
	// Registration runs the init hook for namespaces that already exist, so the defaults are in
	// place, and the neighbour table is set up, before addrconf_init() starts.
	register_pernet_subsys(&pending_inet6_net_ops);
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
	addrconf_init();
	ipv6_sysctl_register();
	return 0;
}
device_initcall(pending_inet6_init);
