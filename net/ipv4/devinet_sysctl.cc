// The sysctl directories of the IPv4 configuration blocks (net.ipv4.conf.all, .default and one
// per device, and net.ipv4.ip_forward) and their handlers: a write marks the value as the
// block's own, carries a "default" change to the devices that follow it, and tells netconf.
// Forwarding changes walk devices under RTNL, taken with a try-lock (see devinet.cc).
#include <norvo/inetdevice.h>
#include <net/netconf.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <net/neighbour.h>
#include "devinet_internal.h"
// ---- sysctl handlers -------------------------------------------------------------------------

// The index (1..28) of the value behind a table entry of block cnf.
static int devconf_index(struct ctl_table *ctl)
{
	struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;

	// cnf->data is zero based, so the block's first int gives 1, in step with the IPV4_DEVCONF_
	// constants. The subtraction holds only while data points into the block that extra1 names, so
	// the two must be moved together.
	return (int)((int *)ctl->data - cnf->data) + 1;
}

// The two shared blocks must be ruled out before the last line: container_of is valid only for a
// block embedded in an in_device, and on a shared block it would yield a pointer to unrelated
// memory.
static int devinet_conf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
	if (cnf == net->ipv4.devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net->ipv4.devconf_all)
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct in_device, cnf)->dev->ifindex;
}

// A new "default" value reaches every device that has not set it itself.
static void devinet_copy_dflt_conf(struct net *net, int i)
{
	// Here i is zero based, for both the state bit and the data slot. The copy sets no mark on the
	// device, so the device goes on following later "default" writes.
	struct net_device *dev;

	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		// A device without IPv4 state has no block to update and is passed over.
		if (in_dev && !test_bit(i, in_dev->cnf.state))
			in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
	}
	rcu_read_unlock();
}

static int devinet_conf_proc(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	// The handler stores straight into the live value, so the old one has to be read first to tell
	// a change from a rewrite.
	int old_value = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	int new_value = *(int *)ctl->data;

	if (write) {
		struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;
		struct net *net = (struct net *)ctl->extra2;
		int i = devconf_index(ctl) - 1;

		// The mark does not depend on a change: writing 0 over 0 on a device still detaches that
		// value from "default". It must be set on "default" too, where it is copied into devices
		// created later.
		set_bit(i, cnf->state);
		if (cnf == net->ipv4.devconf_dflt)
			devinet_copy_dflt_conf(net, i);
		// Only a switch from non-zero to zero flushes here: accept_local 0 to 1 leaves cached
		// routes alone, 1 to 0 drops them.
		if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 || i == IPV4_DEVCONF_ROUTE_LOCALNET - 1)
			if (old_value && !new_value)
				rt_cache_flush(net);
		if (i == IPV4_DEVCONF_RP_FILTER - 1 && new_value != old_value)
			inet_netconf_notify_devconf(net, NETCONFA_RP_FILTER,
						    devinet_conf_ifindex(net, cnf), cnf);
		if (i == IPV4_DEVCONF_PROXY_ARP - 1 && new_value != old_value)
			inet_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH,
						    devinet_conf_ifindex(net, cnf), cnf);
	}
	return ret;
}

static int ipv4_doint_and_flush(struct ctl_table *ctl, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	// For values that cached routes depend on. A change in either direction flushes, a rewrite of
	// the same value does not. This handler sets no state bit and copies nothing from "default" to
	// devices.
	int *valp = (int *)ctl->data;
	int val = *valp;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && *valp != val)
		rt_cache_flush((struct net *)ctl->extra2);
	return ret;
}

// Switching "all" forwarding sets every device's forwarding to match, as a value of its own.
static void inet_forward_change(struct net *net)
{
	struct net_device *dev;
	// The caller has already stored the new value in "all", so this reads the wanted state. RTNL
	// must be held, since the device walk and __in_dev_get_rtnl rely on it.
	int on = IPV4_DEVCONF_ALL(net, FORWARDING);

	// Redirects are for hosts, not routers, so "all" stops accepting them while forwarding: on = 1
	// stores 0, on = 0 stores 1. The devices' own accept_redirects values stay as they are.
	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF_DFLT(net, FORWARDING) = on;
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
				    net->ipv4.devconf_all);
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
				    net->ipv4.devconf_dflt);

	for_each_netdev(net, dev) {
		struct in_device *in_dev;

		// LRO merges received packets into larger ones that cannot be forwarded as they arrived.
		// Switching forwarding off does not turn it back on.
		if (on)
			dev_disable_lro(dev);
		in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			IN_DEV_CONF_SET(in_dev, FORWARDING, on);
			inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex,
						    &in_dev->cnf);
		}
	}
}

// A writer that finds RTNL busy comes back through the system-call restart instead of waiting.
static int restart_syscall(void)
{
	// ERESTARTNOINTR is acted on in the signal path on return to user mode. The flag makes that
	// path run although no signal is queued.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

static int devinet_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	// One handler serves four kinds of file: ip_forward and the forwarding entries of "all",
	// "default" and a device. They are told apart by the address of the value, not by name.
	int *valp = (int *)ctl->data;
	int val = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && *valp != val) {
		struct net *net = (struct net *)ctl->extra2;

		// This case touches no device, so it finishes without RTNL and without a route flush.
		if (valp == &IPV4_DEVCONF_DFLT(net, FORWARDING)) {
			inet_netconf_notify_devconf(net, NETCONFA_FORWARDING,
						    NETCONFA_IFINDEX_DEFAULT,
						    net->ipv4.devconf_dflt);
			return ret;
		}
		// The new value is already stored by now. If it stayed, a restarted write of 1 over 0
		// would find 1 on both sides of the comparison above and skip the device walk and the
		// notifications.
		if (!rtnl_trylock()) {
			// Put everything back: the restarted write starts over.
			*valp = val;
			*ppos = pos;
			return restart_syscall();
		}
		if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
			inet_forward_change(net);
		} else {
			struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;
			// Valid because both shared blocks have been handled by this point, so cnf sits inside
			// an in_device.
			struct in_device *idev = container_of(cnf, struct in_device, cnf);

			if (*valp)
				dev_disable_lro(idev->dev);
			inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, idev->dev->ifindex,
						    cnf);
		}
		rtnl_unlock();
		rt_cache_flush(net);
	}
	return ret;
}

// ---- sysctl directories ----------------------------------------------------------------------

#define DEVINET_ENTRY(attr, name, mval, proc)                                                \
	{                                                                                    \
		.procname = name, .data = ipv4_devconf.data + IPV4_DEVCONF_##attr - 1,       \
		.maxlen = sizeof(int), .mode = mval, .child = nullptr, .proc_handler = proc, \
		.poll = nullptr, .extra1 = &ipv4_devconf, .extra2 = nullptr,                 \
	}
#define DEVINET_RW(attr, name) DEVINET_ENTRY(attr, name, 0644, devinet_conf_proc)
#define DEVINET_RO(attr, name) DEVINET_ENTRY(attr, name, 0444, devinet_conf_proc)
// These entries go through the handler that flushes, so they get neither the state mark nor the
// copying done by devinet_conf_proc.
#define DEVINET_FLUSH(attr, name) DEVINET_ENTRY(attr, name, 0644, ipv4_doint_and_flush)

// A template that is copied for each block and not registered itself. Its data pointers aim into
// ipv4_devconf, and registration turns them into offsets. The empty last entry ends the table.
static const struct devinet_sysctl_table devinet_sysctl = {
	.sysctl_header = nullptr,
	.devinet_vars = {
		DEVINET_ENTRY(FORWARDING, "forwarding", 0644, devinet_sysctl_forward),
		DEVINET_RO(MC_FORWARDING, "mc_forwarding"),
		DEVINET_RW(ACCEPT_REDIRECTS, "accept_redirects"),
		DEVINET_RW(SECURE_REDIRECTS, "secure_redirects"),
		DEVINET_RW(SHARED_MEDIA, "shared_media"),
		DEVINET_RW(RP_FILTER, "rp_filter"),
		DEVINET_RW(SEND_REDIRECTS, "send_redirects"),
		DEVINET_RW(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
		DEVINET_RW(ACCEPT_LOCAL, "accept_local"),
		DEVINET_RW(SRC_VMARK, "src_valid_mark"),
		DEVINET_RW(PROXY_ARP, "proxy_arp"),
		DEVINET_RW(MEDIUM_ID, "medium_id"),
		DEVINET_RW(BOOTP_RELAY, "bootp_relay"),
		DEVINET_RW(LOG_MARTIANS, "log_martians"),
		DEVINET_RW(TAG, "tag"),
		DEVINET_RW(ARPFILTER, "arp_filter"),
		DEVINET_RW(ARP_ANNOUNCE, "arp_announce"),
		DEVINET_RW(ARP_IGNORE, "arp_ignore"),
		DEVINET_RW(ARP_ACCEPT, "arp_accept"),
		DEVINET_RW(ARP_NOTIFY, "arp_notify"),
		DEVINET_RW(PROXY_ARP_PVLAN, "proxy_arp_pvlan"),
		DEVINET_RW(FORCE_IGMP_VERSION, "force_igmp_version"),
		DEVINET_RW(IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval"),
		DEVINET_RW(IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval"),
		DEVINET_FLUSH(NOXFRM, "disable_xfrm"),
		DEVINET_FLUSH(NOPOLICY, "disable_policy"),
		DEVINET_FLUSH(PROMOTE_SECONDARIES, "promote_secondaries"),
		DEVINET_FLUSH(ROUTE_LOCALNET, "route_localnet"),
		{},
	},
};

// Works for shared and device blocks alike. The block must stay in place until it is unregistered,
// because the table points into it. On failure nothing stays allocated and p->sysctl is untouched.
int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p)
{
	struct devinet_sysctl_table *t;
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	int i;

	t = (struct devinet_sysctl_table *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	memcpy(t, &devinet_sysctl, sizeof(*t));
	// Each data pointer keeps its offset and changes its base: an entry 8 bytes into ipv4_devconf
	// ends up 8 bytes into p. The loop stops before the terminator, which must stay empty.
	for (i = 0; i < IPV4_DEVCONF_MAX; i++) {
		t->devinet_vars[i].data =
			(char *)p + ((char *)t->devinet_vars[i].data - (char *)&ipv4_devconf);
		t->devinet_vars[i].extra1 = p;
		t->devinet_vars[i].extra2 = net;
	}
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl = t;
	return 0;
}

void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
	// A block without a table is left alone, so a second call does nothing. The table is freed
	// only after unregistering, as the sysctl tree refers to it until then.
	struct devinet_sysctl_table *t = (struct devinet_sysctl_table *)cnf->sysctl;

	if (!t)
		return;
	cnf->sysctl = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

// The device's two directories: its ARP parameters (net/ipv4/neigh/<device>) and its
// configuration block (net/ipv4/conf/<device>).
int devinet_sysctl_register(struct in_device *idev)
{
	const char *name = idev->dev->name;
	int err;

	// The names of the shared blocks' directories.
	if (!strcmp(name, "default") || !strcmp(name, "all"))
		return -EINVAL;
	err = neigh_sysctl_register(idev->dev, idev->arp_parms, NULL);
	if (err)
		return err;
	// If this second step fails, the neighbour directory is taken down again, so the caller sees
	// both directories or neither.
	err = __devinet_sysctl_register(dev_net(idev->dev), name, &idev->cnf);
	if (err)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

// Takes the directories down in the reverse order of registration.
void devinet_sysctl_unregister(struct in_device *idev)
{
	__devinet_sysctl_unregister(&idev->cnf);
	neigh_sysctl_unregister(idev->arp_parms);
}

// Its data is the forwarding value of "all", so a write to ip_forward takes the same branch as one
// to conf/all/forwarding. A copy for another namespace needs data and extra2 pointed at that
// namespace, since the handler compares addresses within it.
struct ctl_table ctl_forward_entry[] = {
	{
		.procname = "ip_forward",
		.data = &ipv4_devconf.data[IPV4_DEVCONF_FORWARDING - 1],
		.maxlen = sizeof(int),
		.mode = 0644,
		.child = nullptr,
		.proc_handler = devinet_sysctl_forward,
		.poll = nullptr,
		.extra1 = &ipv4_devconf,
		.extra2 = &init_net,
	},
	{},
};

