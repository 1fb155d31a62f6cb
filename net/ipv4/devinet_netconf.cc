// Netconf messages for IPv4: the "all", "default" and per-device configuration values that
// netconf reports, as answers to RTM_GETNETCONF and its dump, and as notifications when a
// reported value changes.
#include <norvo/inetdevice.h>
#include <net/netconf.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include "devinet_internal.h"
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

int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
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
int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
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

