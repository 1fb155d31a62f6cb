// Forwarding-database and bridge-port messages (routing netlink family PF_BRIDGE): which of a
// port's master bridge and the device itself handles a request, the defaults that map static
// entries of an ordinary device onto its unicast and multicast address lists, and the
// notifications of both.
//
// Add, delete and set handlers run under RTNL; dumps under the routing-netlink dump lock (RTNL),
// the bridge-port dump also under RCU. Notifications are built without sleeping because drivers
// call these paths from atomic context too.
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/if_link.h>
#include <net/rtnl_link.h>
#include <norvo/capability.h>
#include <norvo/printk.h>

extern "C" {

// ---- forwarding-database entries ------------------------------------------------------------

static int nlmsg_populate_fdb_fill(struct sk_buff *skb, struct net_device *dev, const u8 *addr,
				   u16 vid, u32 portid, u32 seq, int type, unsigned int flags,
				   int nlflags)
{
	struct nlmsghdr *nlh;
	struct ndmsg *ndm;

	nlh = nlmsg_put(skb, portid, seq, type, sizeof(*ndm), nlflags);
	if (!nlh)
		return -EMSGSIZE;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = AF_BRIDGE;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = flags;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dev->ifindex;
	ndm->ndm_state = NUD_PERMANENT;

	if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr))
		goto nla_put_failure;
	// VLAN 0 stands for "no VLAN" and is expressed by leaving the attribute out.
	if (vid && nla_put_u16(skb, NDA_VLAN, vid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Trims the half-built message, so a dump that ran out of room still ends on a whole record.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static inline size_t rtnl_fdb_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(ETH_ALEN);
}

// Tells RTNLGRP_NEIGH listeners about an entry handled by the device itself, hence NTF_SELF. A
// failure is not returned to the caller, whose change has already been made; it is put on the
// listeners' sockets instead.
static void rtnl_fdb_notify(struct net_device *dev, const u8 *addr, u16 vid, int type)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(rtnl_fdb_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = nlmsg_populate_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0);
	if (err < 0) {
		// The buffer is still owned here; once passed to rtnl_notify it is not.
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// 01:80:C2:00:00:00 to 01:80:C2:00:00:0F are the link-local group addresses that a bridge never
// forwards; a device filters them like its own unicast addresses.
static bool fdb_on_mc_list(const unsigned char *addr)
{
	// Chooses the list for both add and delete, which must agree or a delete would search the
	// wrong one. 01:00:5E:00:00:01 goes to the multicast list, 01:80:C2:00:00:0E to the unicast
	// list.
	return is_multicast_ether_addr(addr) && !is_link_local_ether_addr(addr);
}

// Fallback for devices without their own ndo_fdb_add: the entry becomes an address the device
// accepts.
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev,
		     const unsigned char *addr, u16 vid, u16 flags)
{
	int err = -EINVAL;

	// A state of 0 passes as static; a nonzero one needs the NUD_PERMANENT bit, so NUD_REACHABLE
	// alone is refused.
	if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return err;
	}
	// The address lists written below are keyed by address only and have no place for a VLAN.
	if (vid) {
		pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
		return err;
	}
	if (fdb_on_mc_list(addr))
		err = dev_mc_add_excl(dev, addr);
	else
		err = dev_uc_add_excl(dev, addr);

	// Adding what is there already is fine unless the caller asked for a new entry only.
	if (err == -EEXIST && !(flags & NLM_F_EXCL))
		err = 0;
	return err;
}

// VLAN identifiers run from 1 to 4094; 4095 is reserved.
#define FDB_VLAN_VID_MASK 0x0fff

// A missing attribute yields 0, meaning no VLAN, while an explicit 0 is refused, as is 4095. The
// output is written only on success.
static int fdb_vid_parse(struct nlattr *vlan_attr, u16 *p_vid)
{
	u16 vid = 0;

	if (vlan_attr) {
		if (nla_len(vlan_attr) != sizeof(u16)) {
			pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan\n");
			return -EINVAL;
		}
		vid = nla_get_u16(vlan_attr);
		if (!vid || vid >= FDB_VLAN_VID_MASK) {
			pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id %d\n", vid);
			return -EINVAL;
		}
	}
	*p_vid = vid;
	return 0;
}

// The parts of a forwarding-entry request both directions share: the attributes, a device given
// by a nonzero index, and a whole Ethernet address. 0 with the device, or the error.
static int fdb_request(struct net *net, struct nlmsghdr *nlh, struct nlattr **tb, const char *what,
		       struct net_device **devp)
{
	struct ndmsg *ndm;
	// No policy is passed, so attribute lengths are unchecked at this point. That is why the
	// address below and the VLAN in fdb_vid_parse have their lengths tested before they are read.
	int err = nlmsg_parse(nlh, sizeof(*ndm), tb, NDA_MAX, nullptr);

	if (err < 0)
		return err;
	ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex == 0) {
		pr_info("PF_BRIDGE: %s with invalid ifindex\n", what);
		return -EINVAL;
	}
	*devp = __dev_get_by_index(net, ndm->ndm_ifindex);
	if (*devp == nullptr) {
		pr_info("PF_BRIDGE: %s with unknown ifindex\n", what);
		// The device is looked up without taking a reference; it stays valid only because the
		// callers hold RTNL throughout.
		return -ENODEV;
	}
	if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
		pr_info("PF_BRIDGE: %s with invalid address\n", what);
		return -EINVAL;
	}
	return 0;
}

// Runs the master bridge first and then the device, as ndm_flags asks. Each part that succeeds
// clears its flag in the request itself, so after a failure the flags still set show what was not
// done.
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct ndmsg *ndm;
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev;
	u8 *addr;
	u16 vid;
	int err;

	err = fdb_request(net, nlh, tb, "RTM_NEWNEIGH", &dev);
	if (err)
		return err;
	ndm = (struct ndmsg *)nlmsg_data(nlh);
	addr = (u8 *)nla_data(tb[NDA_LLADDR]);
	err = fdb_vid_parse(tb[NDA_VLAN], &vid);
	if (err)
		return err;

	// Stays the result when neither branch applies, for example with flags 0 on a device that is
	// not a bridge port.
	err = -EOPNOTSUPP;

	// A port's entries normally live in its bridge.
	if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
		// IFF_BRIDGE_PORT implies a master, and RTNL keeps the two linked while it is used.
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev->netdev_ops;

		if (ops->ndo_fdb_add)
			err = ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		// Also taken when the bridge has no handler, since err is still -EOPNOTSUPP. The device is
		// then left untouched even if NTF_SELF was set too.
		if (err)
			goto out;
		ndm->ndm_flags &= ~NTF_MASTER;
	}

	// Reached with the bridge's part done or not requested. With both flags set, a failure here
	// leaves the bridge's entry in place and only NTF_SELF set.
	if (ndm->ndm_flags & NTF_SELF) {
		if (dev->netdev_ops->ndo_fdb_add)
			err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		else
			err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		if (!err) {
			rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
out:
	return err;
}

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *[], struct net_device *dev,
		     const unsigned char *addr, u16)
{
	int err = -EINVAL;

	// Unlike the add, a state of 0 is refused: the request has to say NUD_PERMANENT.
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return err;
	}
	if (fdb_on_mc_list(addr))
		err = dev_mc_del(dev, addr);
	else
		err = dev_uc_del(dev, addr);
	return err;
}

static int fdb_del_vid_parse(struct nlattr *vlan_attr, u16 *p_vid)
{
	return fdb_vid_parse(vlan_attr, p_vid);
}

int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct ndmsg *ndm;
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev;
	int err = -EINVAL;
	u8 *addr;
	u16 vid;

	// Stricter than the dispatcher's check, which accepts the capability in the user namespace
	// that owns the network namespace; this one wants it in the initial user namespace.
	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	err = fdb_request(net, nlh, tb, "RTM_DELNEIGH", &dev);
	if (err)
		return err;
	ndm = (struct ndmsg *)nlmsg_data(nlh);
	addr = (u8 *)nla_data(tb[NDA_LLADDR]);
	err = fdb_del_vid_parse(tb[NDA_VLAN], &vid);
	if (err)
		return err;

	// The dispatch mirrors rtnl_fdb_add: bridge first, stop on its error, then the device,
	// clearing each flag on success.
	err = -EOPNOTSUPP;

	if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev->netdev_ops;

		if (ops->ndo_fdb_del)
			err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
		if (err)
			goto out;
		ndm->ndm_flags &= ~NTF_MASTER;
	}

	if (ndm->ndm_flags & NTF_SELF) {
		if (dev->netdev_ops->ndo_fdb_del)
			err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
		else
			err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
		if (!err) {
			rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
out:
	return err;
}

// Appends one address list to a dump. *idx is the running position across all devices of the dump,
// and cb->args[0] the position at which this buffer starts.
static int nlmsg_populate_fdb(struct sk_buff *skb, struct netlink_callback *cb,
			      struct net_device *dev, int *idx, struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha;
	int err;
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;

	list_for_each_entry(ha, &list->list, list) {
		// Entries sent earlier are passed over but still counted. With args[0] at 3 and five
		// addresses starting from position 0, positions 0 to 2 are skipped and 3 and 4 are
		// written.
		if (*idx < cb->args[0])
			goto skip;
		err = nlmsg_populate_fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH,
					      NTF_SELF, NLM_F_MULTI);
		// Returns before the count moves on, so *idx names the entry that did not fit and the next
		// call begins with it.
		if (err < 0)
			return err;
skip:
		*idx += 1;
	}
	return 0;
}

// Fallback for devices without ndo_fdb_dump. Returns the new position rather than an error; a full
// buffer shows only in the position having stopped early.
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *, int idx)
{
	int err;

	// Keeps both lists from changing while they are walked; nothing under it may sleep.
	spin_lock_bh(&dev->addr_list_lock);
	err = nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->uc);
	// The multicast list must wait until the unicast list is complete, or its entries would be
	// counted from the wrong position.
	if (err)
		goto out;
	nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->mc);
out:
	spin_unlock_bh(&dev->addr_list_lock);
	return idx;
}

// Walks the namespace's devices, optionally limited to one master (IFLA_MASTER) and one port
// (ifi_index). A port can contribute twice: the entries its bridge holds for it, then its own.
// Handlers take the running position and return it advanced.
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net_device *dev;
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *br_dev = nullptr;
	const struct net_device_ops *ops = nullptr;
	const struct net_device_ops *cops = nullptr;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(cb->nlh);
	struct net *net = sock_net(skb->sk);
	int brport_idx = 0;
	int br_idx = 0;
	int idx = 0;

	// A request whose attributes do not parse is not refused; it is served as if no master had
	// been named.
	if (nlmsg_parse(cb->nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy) == 0) {
		if (tb[IFLA_MASTER])
			br_idx = nla_get_u32(tb[IFLA_MASTER]);
	}
	brport_idx = ifm->ifi_index;

	if (br_idx) {
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev)
			return -ENODEV;
		ops = br_dev->netdev_ops;
	}

	cb->args[1] = 0;
	for_each_netdev(net, dev) {
		if (brport_idx && (dev->ifindex != brport_idx))
			continue;

		// With no master filter, each port is asked through whichever bridge it belongs to.
		if (!br_idx) {
			if (dev->priv_flags & IFF_BRIDGE_PORT) {
				br_dev = netdev_master_upper_dev_get(dev);
				cops = br_dev->netdev_ops;
			}
		} else {
			// With a filter, this drops ordinary devices first; the next test then drops ports of
			// other masters, but lets through anything flagged IFF_EBRIDGE.
			if (dev != br_dev && !(dev->priv_flags & IFF_BRIDGE_PORT))
				continue;
			if (br_dev != netdev_master_upper_dev_get(dev) &&
			    !(dev->priv_flags & IFF_EBRIDGE))
				continue;
			cops = ops;
		}

		if (dev->priv_flags & IFF_BRIDGE_PORT) {
			if (cops && cops->ndo_fdb_dump)
				idx = cops->ndo_fdb_dump(skb, cb, br_dev, dev, idx);
		}

		if (dev->netdev_ops->ndo_fdb_dump)
			idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, idx);
		else
			idx = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);

		// Clears the handler so that it cannot carry over from this device to the next.
		cops = nullptr;
	}

	// Stored only after the walk, because every handler called above compares its entries with the
	// old starting position.
	cb->args[0] = idx;
	return skb->len;
}

// ---- bridge ports ---------------------------------------------------------------------------

static int brport_nla_put_flag(struct sk_buff *skb, u32 flags, u32 mask, unsigned int attrnum,
			       unsigned int flag)
{
	// The mask says which flags the driver supports; the others are left out rather than reported
	// as off. The double negation reduces the result to 0 or 1, as a flag at bit 8 or above would
	// be cut to 0 in a u8.
	if (mask & flag)
		return nla_put_u8(skb, attrnum, !!(flags & flag));
	return 0;
}

// Builds one bridge-port record from the device's general state plus the mode and port flags the
// driver passes in. Any attribute that does not fit cancels the whole message and gives -EMSGSIZE.
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
			    u16 mode, u32 flags, u32 mask, int nlflags)
{
	struct nlmsghdr *nlh;
	struct ifinfomsg *ifm;
	struct nlattr *br_afspec;
	struct nlattr *protinfo;
	// A device that is not running is reported as down, whatever operstate was last stored.
	u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	struct net_device *br_dev = netdev_master_upper_dev_get(dev);

	if (skb_tailroom(skb) < 32)
		return -EMSGSIZE;
	nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(*ifm), nlflags);
	if (nlh == nullptr)
		return -EMSGSIZE;

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = AF_BRIDGE;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = 0;

	// The master, hardware address and lower link go out only when they exist; a link index equal
	// to the device's own means there is no lower device.
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
	    (br_dev && nla_put_u32(skb, IFLA_MASTER, br_dev->ifindex)) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    (dev->ifindex != dev_get_iflink(dev) &&
	     nla_put_u32(skb, IFLA_LINK, dev_get_iflink(dev))))
		goto nla_put_failure;

	br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
	if (!br_afspec)
		goto nla_put_failure;
	if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	// BRIDGE_MODE_UNDEF is for drivers without a switching mode, and omits the attribute.
	if (mode != BRIDGE_MODE_UNDEF) {
		if (nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
			nla_nest_cancel(skb, br_afspec);
			goto nla_put_failure;
		}
	}
	nla_nest_end(skb, br_afspec);

	protinfo = nla_nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
	if (!protinfo)
		goto nla_put_failure;
	if (brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_MODE, BR_HAIRPIN_MODE) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_GUARD, BR_BPDU_GUARD) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_LEARNING, BR_LEARNING) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_LEARNING_SYNC, BR_LEARNING_SYNC) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD) ||
	    brport_nla_put_flag(skb, flags, mask, IFLA_BRPORT_PROXYARP, BR_PROXYARP)) {
		nla_nest_cancel(skb, protinfo);
		goto nla_put_failure;
	}
	nla_nest_end(skb, protinfo);

	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Lets both the master and the device report each device. Every possible report takes one position
// in the count, so a device with both handlers takes two: if the second does not fit, the next
// buffer skips the first and starts with it.
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct net_device *dev;
	int idx = 0;
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	u32 filter_mask = 0;
	int err;

	// The filter mask is optional. It is located with nla_find, which does not check its size, so
	// a short one is rejected before it is read.
	if (nlmsg_len(cb->nlh) > (int)sizeof(struct ifinfomsg)) {
		struct nlattr *extfilt;

		extfilt = nla_find(nlmsg_attrdata(cb->nlh, sizeof(struct ifinfomsg)),
				   nlmsg_attrlen(cb->nlh, sizeof(struct ifinfomsg)), IFLA_EXT_MASK);
		if (extfilt) {
			if (nla_len(extfilt) < (int)sizeof(filter_mask))
				return -EINVAL;
			filter_mask = nla_get_u32(extfilt);
		}
	}

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		const struct net_device_ops *ops = dev->netdev_ops;
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);

		if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0]) {
				err = br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev,
									     filter_mask, NLM_F_MULTI);
				// -EOPNOTSUPP means nothing to report, and the position is still counted. Any
				// other error, usually a full buffer, leaves the loop before the count so that
				// this report is tried again.
				if (err < 0 && err != -EOPNOTSUPP)
					break;
			}
			idx++;
		}

		if (ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0]) {
				err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask,
							      NLM_F_MULTI);
				if (err < 0 && err != -EOPNOTSUPP)
					break;
			}
			idx++;
		}
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return skb->len;
}

static inline size_t bridge_nlmsg_size(void)
{
	// With the usual 16-byte names and 32-byte addresses this comes to 16 + 20 + 36 + 4 * 8 + 4 *
	// 8 = 136 bytes; each attribute counts its 4-byte header and is padded to a multiple of 4.
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(MAX_ADDR_LEN) + nla_total_size(sizeof(u32)) /* IFLA_MASTER */ +
	       nla_total_size(sizeof(u32)) /* IFLA_MTU */ +
	       nla_total_size(sizeof(u32)) /* IFLA_LINK */ +
	       nla_total_size(sizeof(u32)) /* IFLA_OPERSTATE */ +
	       nla_total_size(sizeof(u8)) /* IFLA_PROTINFO */ +
	       nla_total_size(sizeof(struct nlattr)) /* IFLA_AF_SPEC */ +
	       nla_total_size(sizeof(u16)) /* IFLA_BRIDGE_FLAGS */ +
	       nla_total_size(sizeof(u16)); /* IFLA_BRIDGE_MODE */
}

// Has the device describe itself through its getlink handler and multicasts the result. A device
// without that handler is silently skipped with 0, so its successful change is not turned into an
// error.
static int rtnl_bridge_notify(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -EOPNOTSUPP;

	if (!dev->netdev_ops->ndo_bridge_getlink)
		return 0;

	skb = nlmsg_new(bridge_nlmsg_size(), GFP_ATOMIC);
	if (!skb) {
		err = -ENOMEM;
		goto errout;
	}
	// Port id and sequence 0 mark a message from the kernel that answers no request. The last two
	// zeros are the filter mask and the message flags.
	err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
	if (err < 0)
		goto errout;
	// A device with nothing to report leaves the buffer empty.
	if (!skb->len)
		goto errout;
	rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
	return 0;
errout:
	// -EMSGSIZE here means the record outgrew bridge_nlmsg_size, which is a sizing error in the
	// kernel and not a condition of the request.
	WARN_ON(err == -EMSGSIZE);
	kfree_skb(skb);
	if (err)
		rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return err;
}

// Set and delete share their dispatch: which of master and self runs, and what goes back into
// the request's flags for the acknowledgement.
static int rtnl_bridge_change(struct sk_buff *skb, struct nlmsghdr *nlh, bool del)
{
	// The flags come from IFLA_BRIDGE_FLAGS inside IFLA_AF_SPEC. None, or a value of 0, means the
	// master only.
	struct net *net = sock_net(skb->sk);
	struct ifinfomsg *ifm;
	struct net_device *dev;
	struct nlattr *br_spec, *attr = nullptr;
	int rem, err = -EOPNOTSUPP;
	u16 flags = 0;
	bool have_flags = false;

	if (nlmsg_len(nlh) < (int)sizeof(*ifm))
		return -EINVAL;

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_family != AF_BRIDGE)
		return -EPFNOSUPPORT;

	dev = __dev_get_by_index(net, ifm->ifi_index);
	if (!dev) {
		pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
		return -ENODEV;
	}

	br_spec = nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
			   nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), IFLA_AF_SPEC);
	if (br_spec) {
		nla_for_each_nested(attr, br_spec, rem) {
			if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
				if (nla_len(attr) < (int)sizeof(flags))
					return -EINVAL;
				// Set together with the break, so attr still points at the flags attribute when
				// the write-back at the end uses it.
				have_flags = true;
				flags = nla_get_u16(attr);
				break;
			}
		}
	}

	if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);

		// Without a master the request fails here even if BRIDGE_FLAGS_SELF was set along with
		// BRIDGE_FLAGS_MASTER.
		if (!br_dev) {
			err = -EOPNOTSUPP;
			goto out;
		}
		if (del) {
			if (!br_dev->netdev_ops->ndo_bridge_dellink) {
				err = -EOPNOTSUPP;
				goto out;
			}
			err = br_dev->netdev_ops->ndo_bridge_dellink(dev, nlh, flags);
		} else {
			if (!br_dev->netdev_ops->ndo_bridge_setlink) {
				err = -EOPNOTSUPP;
				goto out;
			}
			err = br_dev->netdev_ops->ndo_bridge_setlink(dev, nlh, flags);
		}
		// Skips both the device's part and the write-back, leaving the request's flags as they
		// came.
		if (err)
			goto out;
		flags &= ~BRIDGE_FLAGS_MASTER;
	}

	if ((flags & BRIDGE_FLAGS_SELF)) {
		if (del) {
			if (!dev->netdev_ops->ndo_bridge_dellink)
				err = -EOPNOTSUPP;
			else
				err = dev->netdev_ops->ndo_bridge_dellink(dev, nlh, flags);
		} else {
			if (!dev->netdev_ops->ndo_bridge_setlink)
				err = -EOPNOTSUPP;
			else
				err = dev->netdev_ops->ndo_bridge_setlink(dev, nlh, flags);
		}
		if (!err) {
			// From here the change is made; err now carries the result of the notification, which
			// becomes the return value.
			flags &= ~BRIDGE_FLAGS_SELF;
			// The device's new bridge record goes out to listeners.
			err = rtnl_bridge_notify(dev);
		}
	}

	// Overwrites the sender's attribute in place with what is left to do. With master as 1 and
	// self as 2, a request of 3 becomes 0 when both succeed, and 2 when only the master did.
	// Without the attribute there is nowhere to write.
	if (have_flags)
		memcpy(nla_data(attr), &flags, sizeof(flags));
out:
	return err;
}

int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	return rtnl_bridge_change(skb, nlh, false);
}

int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	return rtnl_bridge_change(skb, nlh, true);
}

} // extern "C"
