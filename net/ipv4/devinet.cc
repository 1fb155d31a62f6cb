// The IPv4 state of each device and the per-device configuration: the life of the in_device
// record, the "all", "default" and per-device configuration blocks with their sysctl
// directories, the netconf messages and the IPv4 part of the link messages.
//
// A device's block starts as a copy of the namespace's "default" block and keeps following
// "default" for every value it has not set itself (its state bit is clear). Values are plain
// integers that readers take without locks; forwarding changes walk devices and therefore take
// RTNL, with a try-lock so that a sysctl writer never waits for it while RTNL holders wait for
// the sysctl writer.
#include <norvo/inetdevice.h>
#include <net/netconf.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/notifier.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// IPv4 needs room for a minimal datagram on the device.
#define IPV4_MIN_MTU 68

// The initial namespace's blocks, value 1 first; later namespaces start from copies of them.
// Redirects are accepted and sent and media shared unless told otherwise; "default" also takes
// source-routed packets, "all" does not.
static struct ipv4_devconf ipv4_devconf = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
		  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000 },
	.state = {},
};

static struct ipv4_devconf ipv4_devconf_dflt = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0,
		  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000 },
	.state = {},
};

// ---- in_device life cycle ------------------------------------------------------------------

static int devinet_sysctl_register(struct in_device *idev);
static void devinet_sysctl_unregister(struct in_device *idev);

void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;

	WARN_ON(idev->ifa_list);
	if (!idev->dead) {
		pr_err("Freeing alive in_device %p\n", idev);
		return;
	}
	dev_put(dev);
	kfree(idev);
}
EXPORT_SYMBOL(in_dev_finish_destroy);

static struct in_device *inetdev_init(struct net_device *dev)
{
	struct in_device *in_dev;
	int err;

	ASSERT_RTNL();
	in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
	if (!in_dev)
		return (struct in_device *)ERR_PTR(-ENOMEM);
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	atomic_set(&in_dev->refcnt, 1); // for dev->ip_ptr

	err = devinet_sysctl_register(in_dev);
	if (err) {
		in_dev->dead = 1;
		in_dev_put(in_dev);
		return (struct in_device *)ERR_PTR(err);
	}
	// Last, so that nothing finds the record half built.
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	return in_dev;
}

static void inetdev_destroy(struct in_device *in_dev)
{
	struct net_device *dev = in_dev->dev;

	ASSERT_RTNL();
	in_dev->dead = 1;
	// Addresses are not configured by this layer yet; whatever a holder hung on the list is
	// theirs to take down.
	in_dev->ifa_list = nullptr;
	RCU_INIT_POINTER(dev->ip_ptr, nullptr);
	devinet_sysctl_unregister(in_dev);
	// Wait out the readers here rather than in a callback: a device whose registration is
	// rolled back is freed by its owner as soon as register_netdev returns, and must not be
	// left with our reference on it.
	synchronize_net();
	in_dev_put(in_dev);
}

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno(PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
				IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			// Grown back to a size IPv4 can use.
			if (dev->mtu >= IPV4_MIN_MTU) {
				in_dev = inetdev_init(dev);
				if (IS_ERR(in_dev))
					return notifier_from_errno(PTR_ERR(in_dev));
			}
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", dev->name);
		RCU_INIT_POINTER(dev->ip_ptr, nullptr);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		inetdev_destroy(in_dev);
		break;
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		// The directory carries the device's name.
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- netconf messages ------------------------------------------------------------------------

// type is one NETCONFA_* attribute, or -1 for all of them.
static int inet_netconf_msgsize_devconf(int type)
{
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX

	if (type == -1)
		return size + 4 * nla_total_size(4);
	if (type == NETCONFA_FORWARDING || type == NETCONFA_RP_FILTER ||
	    type == NETCONFA_MC_FORWARDING || type == NETCONFA_PROXY_NEIGH)
		size += nla_total_size(4);
	return size;
}

static int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex,
				     struct ipv4_devconf *devconf, u32 portid, u32 seq, int event,
				     unsigned int flags, int type)
{
	struct nlmsghdr *nlh;
	struct netconfmsg *ncm;
	bool all = type == -1;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	ncm = (struct netconfmsg *)nlmsg_data(nlh);
	ncm->ncm_family = AF_INET;

	if (nla_put_u32(skb, NETCONFA_IFINDEX, (u32)ifindex) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_FORWARDING) &&
	    nla_put_u32(skb, NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_RP_FILTER) &&
	    nla_put_u32(skb, NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_MC_FORWARDING) &&
	    nla_put_u32(skb, NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_PROXY_NEIGH) &&
	    nla_put_u32(skb, NETCONFA_PROXY_NEIGH, IPV4_DEVCONF(*devconf, PROXY_ARP)) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet_netconf_notify_devconf(struct net *net, int type, int ifindex,
				 struct ipv4_devconf *devconf)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(inet_netconf_msgsize_devconf(type), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}
EXPORT_SYMBOL(inet_netconf_notify_devconf);

static const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = { NLA_U32, 4 },
	[NETCONFA_FORWARDING] = { NLA_U32, 4 },
	[NETCONFA_RP_FILTER] = { NLA_U32, 4 },
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = { NLA_U32, 4 },
};

static int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv4_devconf *devconf;
	struct in_device *in_dev;
	struct net_device *dev;
	struct sk_buff *skb;
	int ifindex, err, i;

	err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
	if (err < 0)
		return err;
	// The policy gives minimum sizes; these attributes are exactly one u32.
	for (i = NETCONFA_IFINDEX; i <= NETCONFA_MAX; i++)
		if (devconf_ipv4_policy[i].type == NLA_U32 && tb[i] && nla_len(tb[i]) != 4)
			return -EINVAL;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;

	ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = net->ipv4.devconf_all;
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = net->ipv4.devconf_dflt;
		break;
	default:
		dev = __dev_get_by_index(net, ifindex);
		if (!dev)
			return -EINVAL;
		in_dev = __in_dev_get_rtnl(dev);
		if (!in_dev)
			return -EINVAL;
		devconf = &in_dev->cnf;
		break;
	}

	skb = nlmsg_new(inet_netconf_msgsize_devconf(-1), GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid,
					nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // the size above is wrong
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Resume position: (bucket, device within the bucket); bucket NETDEV_HASHENTRIES is the "all"
// message still to send and the one after it the "default" message.
static int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	struct net_device *dev;
	struct in_device *in_dev;

	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		struct hlist_head *head = &net->dev_index_head[h];

		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv4.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, head, index_hlist) {
			if (idx >= s_idx) {
				struct nlmsghdr *nlh = (struct nlmsghdr *)skb_tail_pointer(skb);

				in_dev = __in_dev_get_rcu(dev);
				if (in_dev) {
					if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf,
								      portid, seq, RTM_NEWNETCONF,
								      NLM_F_MULTI, -1) < 0) {
						rcu_read_unlock();
						goto done;
					}
					nl_dump_check_consistent(cb, nlh);
				}
			}
			idx++;
		}
		rcu_read_unlock();
	}
	if (h == NETDEV_HASHENTRIES) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, portid,
					      seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
	if (h == NETDEV_HASHENTRIES + 1) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
					      portid, seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return skb->len;
}

// ---- sysctl handlers -------------------------------------------------------------------------

// The index (1..28) of the value behind a table entry of block cnf.
static int devconf_index(struct ctl_table *ctl)
{
	struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;

	return (int)((int *)ctl->data - cnf->data) + 1;
}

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
	struct net_device *dev;

	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && !test_bit(i, in_dev->cnf.state))
			in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
	}
	rcu_read_unlock();
}

static int devinet_conf_proc(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	int old_value = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	int new_value = *(int *)ctl->data;

	if (write) {
		struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;
		struct net *net = (struct net *)ctl->extra2;
		int i = devconf_index(ctl) - 1;

		set_bit(i, cnf->state);
		if (cnf == net->ipv4.devconf_dflt)
			devinet_copy_dflt_conf(net, i);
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
	int on = IPV4_DEVCONF_ALL(net, FORWARDING);

	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF_DFLT(net, FORWARDING) = on;
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
				    net->ipv4.devconf_all);
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
				    net->ipv4.devconf_dflt);

	for_each_netdev(net, dev) {
		struct in_device *in_dev;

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
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

static int devinet_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int val = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && *valp != val) {
		struct net *net = (struct net *)ctl->extra2;

		if (valp == &IPV4_DEVCONF_DFLT(net, FORWARDING)) {
			inet_netconf_notify_devconf(net, NETCONFA_FORWARDING,
						    NETCONFA_IFINDEX_DEFAULT,
						    net->ipv4.devconf_dflt);
			return ret;
		}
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
#define DEVINET_FLUSH(attr, name) DEVINET_ENTRY(attr, name, 0644, ipv4_doint_and_flush)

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

static int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p)
{
	struct devinet_sysctl_table *t;
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	int i;

	t = (struct devinet_sysctl_table *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	memcpy(t, &devinet_sysctl, sizeof(*t));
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

static void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
	struct devinet_sysctl_table *t = (struct devinet_sysctl_table *)cnf->sysctl;

	if (!t)
		return;
	cnf->sysctl = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

// STAND-IN: the device's ARP parameters get their net/ipv4/neigh/<device> directory here too
// once ARP is built; until then the device has no ARP parameters.
static int devinet_sysctl_register(struct in_device *idev)
{
	const char *name = idev->dev->name;

	// The names of the shared blocks' directories.
	if (!strcmp(name, "default") || !strcmp(name, "all"))
		return -EINVAL;
	return __devinet_sysctl_register(dev_net(idev->dev), name, &idev->cnf);
}

static void devinet_sysctl_unregister(struct in_device *idev)
{
	__devinet_sysctl_unregister(&idev->cnf);
}

static struct ctl_table ctl_forward_entry[] = {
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

// ---- namespaces ------------------------------------------------------------------------------

static int devinet_init_net(struct net *net)
{
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
	struct ctl_table *tbl = ctl_forward_entry;
	struct ctl_table_header *forw_hdr;
	int err = -ENOMEM;

	if (!net_eq(net, &init_net)) {
		all = (struct ipv4_devconf *)kmalloc(sizeof(*all), GFP_KERNEL);
		if (!all)
			goto err_alloc_all;
		memcpy(all, &ipv4_devconf, sizeof(*all));
		dflt = (struct ipv4_devconf *)kmalloc(sizeof(*dflt), GFP_KERNEL);
		if (!dflt)
			goto err_alloc_dflt;
		memcpy(dflt, &ipv4_devconf_dflt, sizeof(*dflt));
		tbl = (struct ctl_table *)kmalloc(sizeof(ctl_forward_entry), GFP_KERNEL);
		if (!tbl)
			goto err_alloc_ctl;
		memcpy(tbl, ctl_forward_entry, sizeof(ctl_forward_entry));
		tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
		tbl[0].extra1 = all;
		tbl[0].extra2 = net;
	}
	// The copies name the initial namespace's directories; they get their own below.
	all->sysctl = nullptr;
	dflt->sysctl = nullptr;

	err = __devinet_sysctl_register(net, "all", all);
	if (err < 0)
		goto err_reg_all;
	err = __devinet_sysctl_register(net, "default", dflt);
	if (err < 0)
		goto err_reg_dflt;
	err = -ENOMEM;
	forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
	if (!forw_hdr)
		goto err_reg_ctl;

	net->ipv4.forw_hdr = forw_hdr;
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	return 0;

err_reg_ctl:
	__devinet_sysctl_unregister(dflt);
err_reg_dflt:
	__devinet_sysctl_unregister(all);
err_reg_all:
	if (tbl != ctl_forward_entry)
		kfree(tbl);
err_alloc_ctl:
	if (dflt != &ipv4_devconf_dflt)
		kfree(dflt);
err_alloc_dflt:
	if (all != &ipv4_devconf)
		kfree(all);
err_alloc_all:
	return err;
}

static void devinet_exit_net(struct net *net)
{
	struct ctl_table *tbl = net->ipv4.forw_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	__devinet_sysctl_unregister(net->ipv4.devconf_dflt);
	__devinet_sysctl_unregister(net->ipv4.devconf_all);
	if (!net_eq(net, &init_net)) {
		kfree(tbl);
		kfree(net->ipv4.devconf_dflt);
		kfree(net->ipv4.devconf_all);
	}
}

static struct pernet_operations devinet_ops = {
	.list = {},
	.init = devinet_init_net,
	.exit = devinet_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// ---- link messages ---------------------------------------------------------------------------

static size_t inet_get_link_af_size(const struct net_device *)
{
	// Reserved for every device, whether or not it has IPv4 state at fill time.
	return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

static int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
	struct in_device *in_dev = rcu_dereference(dev->ip_ptr);
	struct nlattr *nla;
	int i;

	if (!in_dev)
		return -ENODATA;
	nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	for (i = 0; i < IPV4_DEVCONF_MAX; i++)
		((u32 *)nla_data(nla))[i] = (u32)in_dev->cnf.data[i];
	return 0;
}

static const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
	[IFLA_INET_UNSPEC] = {},
	[IFLA_INET_CONF] = { NLA_NESTED, 0 },
};

static int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	struct nlattr *a, *tb[IFLA_INET_MAX + 1];
	int err, rem;

	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	err = nla_parse(tb, IFLA_INET_MAX, (struct nlattr *)nla_data(nla), nla_len(nla),
			inet_af_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int cfgid = nla_type(a);

			if (nla_len(a) < 4)
				return -EINVAL;
			if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

static int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct nlattr *a, *tb[IFLA_INET_MAX + 1];
	int rem;

	if (!in_dev)
		return -EAFNOSUPPORT;
	// Validated before any family's set runs.
	if (nla_parse(tb, IFLA_INET_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), nullptr) < 0)
		return -EINVAL;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
			ipv4_devconf_set(in_dev, nla_type(a), (int)nla_get_u32(a));
	}
	return 0;
}

static struct rtnl_af_ops inet_af_ops = {
	.list = {},
	.family = AF_INET,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
};

// ---- start-up --------------------------------------------------------------------------------

int __init devinet_init(void)
{
	int err;

	err = register_pernet_subsys(&devinet_ops);
	if (err)
		return err;
	register_netdevice_notifier(&ip_netdev_notifier);
	rtnl_af_register(&inet_af_ops);
	rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf,
		      nullptr);
	return 0;
}
fs_initcall(devinet_init);
