// The devices IPv4 multicast routing makes for its virtual interfaces (DVMRP tunnels through
// the IP-in-IP driver's "tunl0", and the PIM register device that hands whole packets to the
// daemon) and the receive of PIM register messages, whose packets enter input again on the
// register device. Device creation runs under the routing-netlink lock; the register slot is
// read under mrt_lock.
#include "ipmr_internal.h"
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/igmp.h>
#include <norvo/if_arp.h>
#include <norvo/if_packet.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/checksum.h>
#include <asm/uaccess.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>

enum : u16 { ARPHRD_PIMREG = 779 };
enum : u8 { PIM_V1_REGISTER = 1 };
static constexpr __be32 PIM_V1_GROUP = cpu_to_be32(0x10000000); // what an IGMP-carried register names
static constexpr u8 PIM_V2_REGISTER_TYPE = (PIM_VERSION << 4) | PIM_REGISTER; // 0x21

// A device the table made for itself forwards everything it is handed and filters nothing on
// the way in: its configuration is fixed as set so "default" changes do not reach it.
static void ipmr_own_device_setup(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (in_dev) {
		ipv4_devconf_setall(in_dev);
		IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = 0;
	}
}

// ---- tunnel slots ---------------------------------------------------------------------------

// The parameter block of the IP-in-IP tunnel driver's add/delete ioctls.
struct ipmr_tunnel_parm {
	char name[IFNAMSIZ];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
	struct iphdr iph;
};
static_assert(sizeof(struct ipmr_tunnel_parm) == 52);

enum { SIOCADDTUNNEL = 0x89F1, SIOCDELTUNNEL = 0x89F2 };

static int ipmr_tunnel_ioctl(struct net_device *tunl, struct ipmr_tunnel_parm *p, int cmd)
{
	struct ifreq ifr = {};
	mm_segment_t oldfs;
	int err;

	if (!tunl->netdev_ops || !tunl->netdev_ops->ndo_do_ioctl)
		return -EOPNOTSUPP;
	memcpy(ifr.ifr_name, tunl->name, IFNAMSIZ);
	ifr.ifr_data = (void __user *)p;
	oldfs = get_fs();
	set_fs(KERNEL_DS);
	err = tunl->netdev_ops->ndo_do_ioctl(tunl, &ifr, cmd);
	set_fs(oldfs);
	return err;
}

static void ipmr_tunnel_parm_fill(struct ipmr_tunnel_parm *p, struct vifctl *v)
{
	memset(p, 0, sizeof(*p));
	p->iph.daddr = v->vifc_rmt_addr.s_addr;
	p->iph.saddr = v->vifc_lcl_addr.s_addr;
	p->iph.version = 4;
	p->iph.ihl = 5;
	p->iph.protocol = IPPROTO_IPIP;
	snprintf(p->name, IFNAMSIZ, "dvmrp%d", v->vifc_vifi);
}

void ipmr_del_tunnel(struct net_device *dev, struct vifctl *v)
{
	struct net *net = dev_net(dev);
	struct net_device *tunl;
	struct ipmr_tunnel_parm p;

	tunl = __dev_get_by_name(net, "tunl0");
	if (!tunl)
		return;
	ipmr_tunnel_parm_fill(&p, v);
	ipmr_tunnel_ioctl(tunl, &p, SIOCDELTUNNEL);
}

// A registered tunnel or register device made ready as a slot: it needs IPv4 state, the
// settings of a routing device, and to be up; otherwise it goes again. Returns it held, or null.
static struct net_device *ipmr_open_own_device(struct net_device *dev)
{
	if (!__in_dev_get_rtnl(dev))
		goto failure;
	ipmr_own_device_setup(dev);
	if (dev_open(dev))
		goto failure;
	dev_hold(dev);
	return dev;

failure:
	unregister_netdevice(dev);
	return nullptr;
}

struct net_device *ipmr_new_tunnel(struct net *net, struct vifctl *v)
{
	struct net_device *tunl, *dev;
	struct ipmr_tunnel_parm p;
	int err;

	tunl = __dev_get_by_name(net, "tunl0");
	if (!tunl)
		return nullptr;
	ipmr_tunnel_parm_fill(&p, v);
	err = ipmr_tunnel_ioctl(tunl, &p, SIOCADDTUNNEL);
	if (err)
		return nullptr;
	dev = __dev_get_by_name(net, p.name);
	if (!dev)
		return nullptr;
	dev->flags |= IFF_MULTICAST;
	return ipmr_open_own_device(dev);
}

// ---- the PIM register device ---------------------------------------------------------------

static netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct mr_table *mrt;
	struct flowi4 fl4 = {};
	int err;

	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : IPMR_LOOPBACK_IFINDEX;
	fl4.flowi4_mark = skb->mark;
	err = ipmr_fib_lookup(net, &fl4, &mrt);
	return mr_reg_xmit_report(skb, dev, err, &mrt_lock, [&] {
		ipmr_cache_report(mrt, skb, mrt->mroute_reg_vif_num, IGMPMSG_WHOLEPKT);
	});
}

static const struct net_device_ops reg_vif_netdev_ops = {
	.ndo_start_xmit = reg_vif_xmit,
	.ndo_get_iflink = mr_reg_dev_get_iflink,
};

static void reg_vif_setup(struct net_device *dev)
{
	mr_reg_dev_setup(dev, ETH_DATA_LEN - sizeof(struct iphdr) - 8, &reg_vif_netdev_ops);
}

void mr_reg_dev_setup(struct net_device *dev, unsigned int mtu, const struct net_device_ops *ops)
{
	dev->type = ARPHRD_PIMREG;
	dev->mtu = mtu;
	dev->flags = IFF_NOARP;
	dev->netdev_ops = ops;
	dev->destructor = free_netdev;
	dev->features |= NETIF_F_NETNS_LOCAL;
}
EXPORT_SYMBOL(mr_reg_dev_setup);

struct net_device *mr_reg_dev_create(struct net *net, u32 id, u32 default_id, const char *base,
				     void (*setup)(struct net_device *dev))
{
	struct net_device *dev;
	char name[IFNAMSIZ];

	ASSERT_RTNL();
	if (id == default_id)
		strlcpy(name, base, sizeof(name));
	else
		snprintf(name, sizeof(name), "%s%u", base, id);

	dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, setup);
	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}
EXPORT_SYMBOL(mr_reg_dev_create);

struct net_device *ipmr_reg_vif(struct net *net, struct mr_table *mrt)
{
	struct net_device *dev;

	dev = mr_reg_dev_create(net, mrt->id, RT_TABLE_DEFAULT, "pimreg", reg_vif_setup);
	if (!dev)
		return nullptr;
	return ipmr_open_own_device(dev);
}

// ---- PIM register receive --------------------------------------------------------------------

// Strips the register encapsulation and receives the inner packet on the register device.
// Consumes skb on success (0); on failure the caller frees it.
static int __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
	struct net_device *reg_dev = nullptr;
	struct iphdr *encap;

	encap = (struct iphdr *)(skb_transport_header(skb) + pimlen);
	// The inner packet must be multicast, non-empty and inside what arrived.
	if (!ipv4_is_multicast(encap->daddr) || encap->tot_len == 0 ||
	    ntohs(encap->tot_len) + pimlen > skb->len)
		return 1;

	read_lock(&mrt_lock);
	if (mrt->mroute_reg_vif_num >= 0)
		reg_dev = mrt->vif_table[mrt->mroute_reg_vif_num].dev;
	if (reg_dev)
		dev_hold(reg_dev);
	read_unlock(&mrt_lock);
	if (!reg_dev)
		return 1;

	mr_reg_rcv(skb, (u8 *)encap, htons(ETH_P_IP), reg_dev);
	return 0;
}

void mr_reg_rcv(struct sk_buff *skb, u8 *inner, __be16 protocol, struct net_device *reg_dev)
{
	skb->mac_header = skb->network_header;
	skb_pull(skb, (unsigned int)(inner - skb->data));
	skb_reset_network_header(skb);
	skb->protocol = protocol;
	skb->ip_summed = CHECKSUM_NONE;
	skb->pkt_type = PACKET_HOST;
	skb_dst_drop(skb);
	skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(reg_dev)));
	skb->dev = reg_dev;
	reg_dev->stats.rx_bytes += skb->len;
	reg_dev->stats.rx_packets++;
	netif_rx(skb);
	dev_put(reg_dev);
}
EXPORT_SYMBOL(mr_reg_rcv);

static struct mr_table *pim_table(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct mr_table *mrt = ipmr_rt_fib_lookup(net, skb);

	return IS_ERR(mrt) ? nullptr : mrt;
}

int pim_rcv_v1(struct sk_buff *skb)
{
	struct igmphdr *pim;
	struct mr_table *mrt;

	if (!pskb_may_pull(skb, sizeof(*pim) + sizeof(struct iphdr)))
		goto drop;
	pim = (struct igmphdr *)skb_transport_header(skb);
	mrt = pim_table(skb);
	if (!mrt)
		goto drop;
	if (!mrt->mroute_do_pim || pim->group != PIM_V1_GROUP || pim->code != PIM_V1_REGISTER)
		goto drop;
	if (__pim_rcv(mrt, skb, sizeof(*pim)))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

int pim_rcv(struct sk_buff *skb)
{
	struct pimreghdr *pim;
	struct mr_table *mrt;

	if (!pskb_may_pull(skb, sizeof(*pim) + sizeof(struct iphdr)))
		goto drop;
	pim = (struct pimreghdr *)skb_transport_header(skb);
	// The checksum covers the header alone in some implementations, the whole message in
	// others; either is accepted.
	if (pim->type != PIM_V2_REGISTER_TYPE || (pim->flags & PIM_NULL_REGISTER) ||
	    (csum_fold(csum_partial(pim, sizeof(*pim), 0)) != 0 &&
	     csum_fold(skb_checksum(skb, skb_transport_offset(skb), skb->len, 0))))
		goto drop;
	mrt = pim_table(skb);
	if (!mrt)
		goto drop;
	if (__pim_rcv(mrt, skb, sizeof(*pim)))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

const struct net_protocol pim_protocol = {
	.handler = pim_rcv,
	.err_handler = nullptr,
	.no_policy = 0,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};
