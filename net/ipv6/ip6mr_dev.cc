// The PIM register device of IPv6 multicast routing ("pim6reg"), which hands every packet sent
// on it to the daemon whole, and the receive of PIM Register messages (next header 103), whose
// inner packets enter input again on that device. Device creation runs under the
// routing-netlink lock; the register MIF is read under mrt_lock.
//
// A PIM Register comes from the network: every length is checked before the inner header is
// read.
#include "ip6mr_internal.h"
#include <norvo/netdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_packet.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/checksum.h>
#include <norvo/ipv6.h>
#include <net/ipv6.h>
#include <net/ip6_checksum.h>
#include <net/protocol.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>


static constexpr u8 PIM6_V2_REGISTER_TYPE = (PIM_VERSION << 4) | PIM_REGISTER; // 0x21
static constexpr unsigned int PIM6_REG_MTU = 1500 - sizeof(struct ipv6hdr) - 8;

// ---- the register device -----------------------------------------------------------------------

static netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct mr6_table *mrt;
	struct flowi6 fl6 = {};
	int err;

	fl6.flowi6_oif = dev->ifindex;
	fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : IP6MR_LOOPBACK_IFINDEX;
	fl6.flowi6_mark = skb->mark;
	err = ip6mr_fib_lookup(net, &fl6, &mrt);
	return mr_reg_xmit_report(skb, dev, err, &ip6mr_mrt_lock, [&] {
		ip6mr_cache_report(mrt, skb, (mifi_t)mrt->mroute_reg_vif_num, MR6MSG_WHOLEPKT);
	});
}

static const struct net_device_ops reg_vif_netdev_ops = {
	.ndo_start_xmit = reg_vif_xmit,
	.ndo_get_iflink = mr_reg_dev_get_iflink,
};

static void reg_vif_setup(struct net_device *dev)
{
	mr_reg_dev_setup(dev, PIM6_REG_MTU, &reg_vif_netdev_ops);
}

struct net_device *ip6mr_reg_vif(struct net *net, struct mr6_table *mrt)
{
	struct net_device *dev;

	dev = mr_reg_dev_create(net, mrt->id, RT6_TABLE_DFLT, "pim6reg", reg_vif_setup);
	if (!dev)
		return nullptr;
	if (dev_open(dev)) {
		// Unregistration completes only when the routing-netlink lock is released.
		unregister_netdevice(dev);
		rtnl_unlock();
		rtnl_lock();
		return nullptr;
	}
	dev_hold(dev);
	return dev;
}

// ---- PIM Register receive ----------------------------------------------------------------------

static bool pim6_csum_ok(struct sk_buff *skb, struct pimreghdr *pim)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);

	// Some senders sum the PIM header alone, others the whole message: either is accepted.
	if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, sizeof(*pim), IPPROTO_PIM,
			     csum_partial(pim, sizeof(*pim), 0)))
		return true;
	return !csum_fold(skb_checksum(skb, 0, skb->len, 0));
}

static int pim6_rcv(struct sk_buff *skb)
{
	struct net_device *reg_dev = nullptr;
	struct pimreghdr *pim;
	struct ipv6hdr *encap;
	struct mr6_table *mrt;
	struct flowi6 fl6 = {};
	int reg_vif_num;

	// Data start at the PIM header (the transport header).
	if (!pskb_may_pull(skb, sizeof(*pim) + sizeof(*encap)))
		goto drop;
	pim = (struct pimreghdr *)skb_transport_header(skb);
	if (pim->type != PIM6_V2_REGISTER_TYPE || (pim->flags & PIM_NULL_REGISTER) ||
	    !pim6_csum_ok(skb, pim))
		goto drop;

	encap = (struct ipv6hdr *)(skb_transport_header(skb) + sizeof(*pim));
	if (!ipv6_addr_is_multicast(&encap->daddr) || encap->payload_len == 0 ||
	    ntohs(encap->payload_len) + sizeof(*pim) > skb->len)
		goto drop;

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.flowi6_mark = skb->mark;
	if (ip6mr_fib_lookup(dev_net(skb->dev), &fl6, &mrt) < 0)
		goto drop;
	read_lock(&ip6mr_mrt_lock);
	reg_vif_num = mrt->mroute_reg_vif_num;
	if (reg_vif_num >= 0)
		reg_dev = mrt->vif6_table[reg_vif_num].dev;
	if (reg_dev)
		dev_hold(reg_dev);
	read_unlock(&ip6mr_mrt_lock);
	if (!reg_dev)
		goto drop;

	mr_reg_rcv(skb, (u8 *)encap, htons(ETH_P_IPV6), reg_dev);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

const struct inet6_protocol pim6_protocol = {
	.early_demux = nullptr,
	.handler = pim6_rcv,
	.err_handler = nullptr,
	.flags = 0,
};
