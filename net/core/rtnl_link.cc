// Link messages over routing netlink: the link record and its size estimate, the attribute
// policies, the per-family link attributes, reading links, and the RTM_NEWLINK notifications
// that device events turn into. The change engine behind RTM_SETLINK and RTM_NEWLINK, and
// creation and deletion through registered link kinds, are in rtnl_link_change.cc.
//
// Everything here runs under RTNL: the kind and family registries (link_ops, rtnl_af_ops) are
// written and read only with it held.
#include <norvo/export.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/if_link.h>
#include <net/rtnl_link.h>
#include <net/sch_generic.h>
#include <norvo/capability.h>
#include <norvo/err.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/umh.h>
#include <norvo/wait.h>
#include "rtnl_link_internal.h"

extern "C" {

static LIST_HEAD(link_ops);
static LIST_HEAD(rtnl_af_ops);

// ---- registries -----------------------------------------------------------------------------

struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	struct rtnl_link_ops *ops;

	ASSERT_RTNL();
	list_for_each_entry(ops, &link_ops, list) {
		if (!strcmp(ops->kind, kind))
			return ops;
	}
	return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	// A kind that only sets devices up is removed the ordinary way.
	if (ops->setup && !ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}
EXPORT_SYMBOL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	int err;

	rtnl_lock();
	err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(rtnl_link_register);

static void __rtnl_kill_links(struct net *net, struct rtnl_link_ops *ops)
{
	struct net_device *dev;
	LIST_HEAD(list_kill);

	for_each_netdev(net, dev) {
		if (dev->rtnl_link_ops == ops)
			ops->dellink(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net *net;

	ASSERT_RTNL();
	for_each_net(net)
		__rtnl_kill_links(net, ops);
	list_del(&ops->list);
}
EXPORT_SYMBOL(__rtnl_link_unregister);

// Devices of the kind still on their way out of another namespace would outlive their kind's
// code: wait until no namespace has any unregistration in flight.
static void rtnl_lock_unregistering_all(void)
{
	struct net *net;
	bool unregistering;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	add_wait_queue(&netdev_unregistering_wq, &wait);
	for (;;) {
		unregistering = false;
		rtnl_lock();
		for_each_net(net) {
			if (net->dev_unreg_count > 0) {
				unregistering = true;
				break;
			}
		}
		if (!unregistering)
			break;
		__rtnl_unlock();
		wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&netdev_unregistering_wq, &wait);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	mutex_lock(&net_mutex);
	rtnl_lock_unregistering_all();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL(rtnl_link_unregister);

const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
	const struct rtnl_af_ops *ops;

	list_for_each_entry(ops, &rtnl_af_ops, list) {
		if (ops->family == family)
			return ops;
	}
	return nullptr;
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_add_tail(&ops->list, &rtnl_af_ops);
	rtnl_unlock();
}

void __rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	ASSERT_RTNL();
	list_del(&ops->list);
}

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	__rtnl_af_unregister(ops);
	rtnl_unlock();
}

// ---- policies -------------------------------------------------------------------------------

const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
	[IFLA_UNSPEC] = {},
	[IFLA_ADDRESS] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
	[IFLA_BROADCAST] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
	[IFLA_IFNAME] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
	[IFLA_MTU] = { .type = NLA_U32 },
	[IFLA_LINK] = { .type = NLA_U32 },
	[IFLA_QDISC] = {},
	[IFLA_STATS] = {},
	[IFLA_COST] = {},
	[IFLA_PRIORITY] = {},
	[IFLA_MASTER] = { .type = NLA_U32 },
	[IFLA_WIRELESS] = {},
	[IFLA_PROTINFO] = {},
	[IFLA_TXQLEN] = { .type = NLA_U32 },
	[IFLA_MAP] = { .len = sizeof(struct rtnl_link_ifmap) },
	[IFLA_WEIGHT] = { .type = NLA_U32 },
	[IFLA_OPERSTATE] = { .type = NLA_U8 },
	[IFLA_LINKMODE] = { .type = NLA_U8 },
	[IFLA_LINKINFO] = { .type = NLA_NESTED },
	[IFLA_NET_NS_PID] = { .type = NLA_U32 },
	[IFLA_IFALIAS] = { .type = NLA_STRING, .len = IFALIASZ - 1 },
	[IFLA_NUM_VF] = {},
	[IFLA_VFINFO_LIST] = { .type = NLA_NESTED },
	[IFLA_STATS64] = {},
	[IFLA_VF_PORTS] = { .type = NLA_NESTED },
	[IFLA_PORT_SELF] = { .type = NLA_NESTED },
	[IFLA_AF_SPEC] = { .type = NLA_NESTED },
	[IFLA_GROUP] = {},
	[IFLA_NET_NS_FD] = { .type = NLA_U32 },
	[IFLA_EXT_MASK] = { .type = NLA_U32 },
	[IFLA_PROMISCUITY] = { .type = NLA_U32 },
	[IFLA_NUM_TX_QUEUES] = { .type = NLA_U32 },
	[IFLA_NUM_RX_QUEUES] = { .type = NLA_U32 },
	[IFLA_CARRIER] = { .type = NLA_U8 },
	[IFLA_PHYS_PORT_ID] = { .type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN },
	[IFLA_CARRIER_CHANGES] = { .type = NLA_U32 },
	[IFLA_PHYS_SWITCH_ID] = { .type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN },
	[IFLA_LINK_NETNSID] = { .type = NLA_S32 },
	[IFLA_PHYS_PORT_NAME] = {},
};
static_assert(sizeof(ifla_policy) / sizeof(ifla_policy[0]) == 39);

const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	[IFLA_INFO_UNSPEC] = {},
	[IFLA_INFO_KIND] = { .type = NLA_STRING },
	[IFLA_INFO_DATA] = { .type = NLA_NESTED },
	[IFLA_INFO_XSTATS] = {},
	[IFLA_INFO_SLAVE_KIND] = { .type = NLA_STRING },
	[IFLA_INFO_SLAVE_DATA] = { .type = NLA_NESTED },
};

const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
	[IFLA_VF_UNSPEC] = {},
	[IFLA_VF_MAC] = { .len = sizeof(struct ifla_vf_mac) },
	[IFLA_VF_VLAN] = { .len = sizeof(struct ifla_vf_vlan) },
	[IFLA_VF_TX_RATE] = { .len = sizeof(struct ifla_vf_tx_rate) },
	[IFLA_VF_SPOOFCHK] = { .len = sizeof(struct ifla_vf_spoofchk) },
	[IFLA_VF_LINK_STATE] = { .len = sizeof(struct ifla_vf_link_state) },
	[IFLA_VF_RATE] = { .len = sizeof(struct ifla_vf_rate) },
	[IFLA_VF_RSS_QUERY_EN] = { .len = sizeof(struct ifla_vf_rss_query_en) },
};

const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
	[IFLA_PORT_UNSPEC] = {},
	[IFLA_PORT_VF] = { .type = NLA_U32 },
	[IFLA_PORT_PROFILE] = { .type = NLA_STRING, .len = PORT_PROFILE_MAX },
	[IFLA_PORT_VSI_TYPE] = { .type = NLA_BINARY, .len = sizeof(struct ifla_port_vsi) },
	[IFLA_PORT_INSTANCE_UUID] = { .type = NLA_BINARY, .len = PORT_UUID_MAX },
	[IFLA_PORT_HOST_UUID] = { .type = NLA_STRING, .len = PORT_UUID_MAX },
	[IFLA_PORT_REQUEST] = { .type = NLA_U8 },
	[IFLA_PORT_RESPONSE] = { .type = NLA_U16 },
};

int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len)
{
	return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}

// ---- the size estimate ----------------------------------------------------------------------

// Virtual functions are counted on a PCI parent's SR-IOV state.
static bool rtnl_dev_parent_is_pci(const struct net_device *dev)
{
	return dev->dev.parent && dev->dev.parent->bus == &pci_bus_type;
}

static int rtnl_dev_parent_num_vf(const struct net_device *dev)
{
	return rtnl_dev_parent_is_pci(dev) ? pci_num_vf(to_pci_dev(dev->dev.parent)) : 0;
}

static size_t rtnl_vfinfo_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (rtnl_dev_parent_is_pci(dev) && (ext_filter_mask & RTEXT_FILTER_VF)) {
		int num_vfs = rtnl_dev_parent_num_vf(dev);
		size_t size = nla_total_size(sizeof(struct nlattr));

		size += num_vfs * (nla_total_size(sizeof(struct nlattr)) +
				   nla_total_size(sizeof(struct ifla_vf_mac)) +
				   nla_total_size(sizeof(struct ifla_vf_vlan)) +
				   nla_total_size(sizeof(struct ifla_vf_spoofchk)) +
				   nla_total_size(sizeof(struct ifla_vf_rate)) +
				   nla_total_size(sizeof(struct ifla_vf_link_state)) +
				   nla_total_size(sizeof(struct ifla_vf_rss_query_en)));
		return size;
	}
	return 0;
}

static size_t rtnl_port_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t port_size = nla_total_size(4) + nla_total_size(PORT_PROFILE_MAX) +
			   nla_total_size(sizeof(struct ifla_port_vsi)) +
			   nla_total_size(PORT_UUID_MAX) + nla_total_size(PORT_UUID_MAX) +
			   nla_total_size(1) + nla_total_size(2);
	size_t vf_ports_size = nla_total_size(sizeof(struct nlattr));
	size_t vf_port_size = nla_total_size(sizeof(struct nlattr)) + port_size;
	size_t port_self_size = nla_total_size(sizeof(struct nlattr)) + port_size;

	if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent ||
	    !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	if (rtnl_dev_parent_num_vf(dev))
		return port_self_size + vf_ports_size + vf_port_size * rtnl_dev_parent_num_vf(dev);
	return port_self_size;
}

static size_t rtnl_link_get_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	size_t size;

	if (!ops)
		return 0;
	size = nla_total_size(sizeof(struct nlattr)) + nla_total_size(strlen(ops->kind) + 1);
	if (ops->get_size)
		size += nla_total_size(ops->get_size(dev));
	if (ops->get_xstats_size)
		size += nla_total_size(ops->get_xstats_size(dev));
	return size;
}

static size_t rtnl_link_get_slave_info_data_size(const struct net_device *dev)
{
	struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
	const struct rtnl_link_ops *ops;

	if (!master_dev)
		return 0;
	ops = master_dev->rtnl_link_ops;
	if (!ops || !ops->get_slave_size)
		return 0;
	return nla_total_size(sizeof(struct nlattr)) + ops->get_slave_size(master_dev, dev);
}

static size_t rtnl_link_get_af_size(const struct net_device *dev)
{
	const struct rtnl_af_ops *af_ops;
	size_t size = nla_total_size(sizeof(struct nlattr));

	list_for_each_entry(af_ops, &rtnl_af_ops, list) {
		if (af_ops->get_link_af_size)
			size += nla_total_size(sizeof(struct nlattr)) + af_ops->get_link_af_size(dev);
	}
	return size;
}

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(IFALIASZ) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(sizeof(struct rtnl_link_ifmap)) +
	       nla_total_size(sizeof(struct rtnl_link_stats)) +
	       nla_total_size(sizeof(struct rtnl_link_stats64)) +
	       nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(4) /* IFLA_TXQLEN */ + nla_total_size(4) /* IFLA_WEIGHT */ +
	       nla_total_size(4) /* IFLA_MTU */ + nla_total_size(4) /* IFLA_LINK */ +
	       nla_total_size(4) /* IFLA_MASTER */ + nla_total_size(1) /* IFLA_CARRIER */ +
	       nla_total_size(4) /* IFLA_PROMISCUITY */ + nla_total_size(4) /* IFLA_NUM_TX_QUEUES */ +
	       nla_total_size(4) /* IFLA_NUM_RX_QUEUES */ + nla_total_size(1) /* IFLA_OPERSTATE */ +
	       nla_total_size(1) /* IFLA_LINKMODE */ + nla_total_size(4) /* IFLA_CARRIER_CHANGES */ +
	       nla_total_size(4) /* IFLA_LINK_NETNSID */ +
	       (ext_filter_mask & RTEXT_FILTER_VF ? nla_total_size(4) : 0) /* IFLA_NUM_VF */ +
	       rtnl_vfinfo_size(dev, ext_filter_mask) + rtnl_port_size(dev, ext_filter_mask) +
	       rtnl_link_get_size(dev) + rtnl_link_get_af_size(dev) +
	       nla_total_size(MAX_PHYS_ITEM_ID_LEN) /* IFLA_PHYS_PORT_ID */ +
	       nla_total_size(MAX_PHYS_ITEM_ID_LEN) /* IFLA_PHYS_SWITCH_ID */ +
	       nla_total_size(IFNAMSIZ) /* IFLA_PHYS_PORT_NAME */ +
	       rtnl_link_get_slave_info_data_size(dev);
}

// ---- the link record ------------------------------------------------------------------------

static void copy_rtnl_link_stats(struct rtnl_link_stats *a, const struct rtnl_link_stats64 *b)
{
	const u64 *src = (const u64 *)b;
	u32 *dst = (u32 *)a;

	static_assert(sizeof(*a) == 23 * sizeof(u32) && sizeof(*b) == 23 * sizeof(u64));
	for (unsigned int i = 0; i < 23; i++)
		dst[i] = (u32)src[i];
}

static int rtnl_vf_ports_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *vf_ports;
	struct nlattr *vf_port;
	int vf;
	int err;

	vf_ports = nla_nest_start(skb, IFLA_VF_PORTS);
	if (!vf_ports)
		return -EMSGSIZE;
	for (vf = 0; vf < rtnl_dev_parent_num_vf(dev); vf++) {
		vf_port = nla_nest_start(skb, IFLA_VF_PORT);
		if (!vf_port)
			goto nla_put_failure;
		if (nla_put_u32(skb, IFLA_PORT_VF, vf))
			goto nla_put_failure;
		err = dev->netdev_ops->ndo_get_vf_port(dev, vf, skb);
		if (err == -EMSGSIZE)
			goto nla_put_failure;
		if (err) {
			nla_nest_cancel(skb, vf_port);
			continue;
		}
		nla_nest_end(skb, vf_port);
	}
	nla_nest_end(skb, vf_ports);
	return 0;

nla_put_failure:
	nla_nest_cancel(skb, vf_ports);
	return -EMSGSIZE;
}

static int rtnl_port_self_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *port_self;
	int err;

	port_self = nla_nest_start(skb, IFLA_PORT_SELF);
	if (!port_self)
		return -EMSGSIZE;
	err = dev->netdev_ops->ndo_get_vf_port(dev, PORT_SELF_VF, skb);
	if (err) {
		nla_nest_cancel(skb, port_self);
		return (err == -EMSGSIZE) ? err : 0;
	}
	nla_nest_end(skb, port_self);
	return 0;
}

static int rtnl_port_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
	int err;

	if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent ||
	    !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	err = rtnl_port_self_fill(skb, dev);
	if (err)
		return err;
	if (rtnl_dev_parent_num_vf(dev)) {
		err = rtnl_vf_ports_fill(skb, dev);
		if (err)
			return err;
	}
	return 0;
}

static int rtnl_phys_port_id_fill(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_phys_item_id ppid;
	int err;

	err = dev_get_phys_port_id(dev, &ppid);
	if (err) {
		if (err == -EOPNOTSUPP)
			return 0;
		return err;
	}
	if (nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
		return -EMSGSIZE;
	return 0;
}

static int rtnl_phys_port_name_fill(struct sk_buff *skb, struct net_device *dev)
{
	char name[IFNAMSIZ];
	int err;

	err = dev_get_phys_port_name(dev, name, sizeof(name));
	if (err) {
		if (err == -EOPNOTSUPP)
			return 0;
		return err;
	}
	if (nla_put(skb, IFLA_PHYS_PORT_NAME, strlen(name), name))
		return -EMSGSIZE;
	return 0;
}

static int rtnl_vfinfo_fill(struct sk_buff *skb, struct net_device *dev)
{
	int num_vfs = rtnl_dev_parent_num_vf(dev);
	struct nlattr *vfinfo;
	struct nlattr *vf;
	int i;

	vfinfo = nla_nest_start(skb, IFLA_VFINFO_LIST);
	if (!vfinfo)
		return -EMSGSIZE;
	for (i = 0; i < num_vfs; i++) {
		struct ifla_vf_info ivi;
		struct ifla_vf_mac vf_mac;
		struct ifla_vf_vlan vf_vlan;
		struct ifla_vf_rate vf_rate;
		struct ifla_vf_tx_rate vf_tx_rate;
		struct ifla_vf_spoofchk vf_spoofchk;
		struct ifla_vf_link_state vf_linkstate;
		struct ifla_vf_rss_query_en vf_rss_query_en;

		// Drivers that leave a setting alone report it as unknown, not as off.
		memset(&ivi, 0, sizeof(ivi));
		ivi.spoofchk = -1;
		ivi.rss_query_en = -1;
		ivi.linkstate = 0;
		if (dev->netdev_ops->ndo_get_vf_config(dev, i, &ivi))
			break;
		memset(&vf_mac, 0, sizeof(vf_mac));
		vf_mac.vf = vf_vlan.vf = vf_rate.vf = vf_tx_rate.vf = vf_spoofchk.vf =
			vf_linkstate.vf = vf_rss_query_en.vf = ivi.vf;
		memcpy(vf_mac.mac, ivi.mac, sizeof(ivi.mac));
		vf_vlan.vlan = ivi.vlan;
		vf_vlan.qos = ivi.qos;
		vf_tx_rate.rate = ivi.max_tx_rate;
		vf_rate.min_tx_rate = ivi.min_tx_rate;
		vf_rate.max_tx_rate = ivi.max_tx_rate;
		vf_spoofchk.setting = ivi.spoofchk;
		vf_linkstate.link_state = ivi.linkstate;
		vf_rss_query_en.setting = ivi.rss_query_en;
		vf = nla_nest_start(skb, IFLA_VF_INFO);
		if (!vf)
			goto failure;
		if (nla_put(skb, IFLA_VF_MAC, sizeof(vf_mac), &vf_mac) ||
		    nla_put(skb, IFLA_VF_VLAN, sizeof(vf_vlan), &vf_vlan) ||
		    nla_put(skb, IFLA_VF_RATE, sizeof(vf_rate), &vf_rate) ||
		    nla_put(skb, IFLA_VF_TX_RATE, sizeof(vf_tx_rate), &vf_tx_rate) ||
		    nla_put(skb, IFLA_VF_SPOOFCHK, sizeof(vf_spoofchk), &vf_spoofchk) ||
		    nla_put(skb, IFLA_VF_LINK_STATE, sizeof(vf_linkstate), &vf_linkstate) ||
		    nla_put(skb, IFLA_VF_RSS_QUERY_EN, sizeof(vf_rss_query_en), &vf_rss_query_en))
			goto failure;
		nla_nest_end(skb, vf);
	}
	nla_nest_end(skb, vfinfo);
	return 0;

failure:
	nla_nest_cancel(skb, vfinfo);
	return -EMSGSIZE;
}

static int rtnl_link_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct nlattr *data;
	int err;

	if (!ops)
		return 0;
	if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
		return -EMSGSIZE;
	if (ops->fill_xstats) {
		err = ops->fill_xstats(skb, dev);
		if (err < 0)
			return err;
	}
	if (ops->fill_info) {
		data = nla_nest_start(skb, IFLA_INFO_DATA);
		if (!data)
			return -EMSGSIZE;
		err = ops->fill_info(skb, dev);
		if (err < 0) {
			nla_nest_cancel(skb, data);
			return err;
		}
		nla_nest_end(skb, data);
	}
	return 0;
}

static int rtnl_link_slave_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
	struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
	const struct rtnl_link_ops *ops;
	struct nlattr *slave_data;
	int err;

	if (!master_dev)
		return 0;
	ops = master_dev->rtnl_link_ops;
	if (!ops)
		return 0;
	if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, ops->kind) < 0)
		return -EMSGSIZE;
	if (ops->fill_slave_info) {
		slave_data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
		if (!slave_data)
			return -EMSGSIZE;
		err = ops->fill_slave_info(skb, master_dev, dev);
		if (err < 0) {
			nla_nest_cancel(skb, slave_data);
			return err;
		}
		nla_nest_end(skb, slave_data);
	}
	return 0;
}

static int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	struct net_device *master = netdev_master_upper_dev_get((struct net_device *)dev);
	struct nlattr *linkinfo;
	int err;

	if (!dev->rtnl_link_ops && !(master && master->rtnl_link_ops))
		return 0;
	linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	err = rtnl_link_info_fill(skb, dev);
	if (err < 0)
		goto err_cancel_link;
	err = rtnl_link_slave_info_fill(skb, dev);
	if (err < 0)
		goto err_cancel_link;
	nla_nest_end(skb, linkinfo);
	return 0;

err_cancel_link:
	nla_nest_cancel(skb, linkinfo);
	return err;
}

// The root discipline's name; the device's discipline is replaced only under RTNL.
static const char *rtnl_qdisc_id(const struct net_device *dev)
{
	const struct Qdisc *qdisc = READ_ONCE(dev->qdisc);

	return qdisc ? qdisc->ops->id : nullptr;
}

static int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value)
{
	return nla_put(skb, attrtype, sizeof(value), &value);
}

static u8 rtnl_shown_operstate(const struct net_device *dev)
{
	return netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
}

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask)
{
	struct ifinfomsg *ifm;
	struct nlmsghdr *nlh;
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats;
	struct nlattr *attr;
	struct nlattr *af_spec;
	const struct rtnl_af_ops *af_ops;
	struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
	const char *qdisc_id;

	ASSERT_RTNL();
	if (skb_tailroom(skb) < 32 || skb_is_nonlinear(skb))
		return -EMSGSIZE;
	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ifm), flags);
	if (nlh == nullptr)
		return -EMSGSIZE;

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = AF_UNSPEC;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, rtnl_shown_operstate(dev)) ||
	    nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    nla_put_u32(skb, IFLA_GROUP, dev->group) ||
	    nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
	    nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		goto nla_put_failure;
	if ((dev->ifindex != dev_get_iflink(dev) &&
	     nla_put_u32(skb, IFLA_LINK, dev_get_iflink(dev))) ||
	    (upper_dev && nla_put_u32(skb, IFLA_MASTER, upper_dev->ifindex)) ||
	    nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
		goto nla_put_failure;
	qdisc_id = rtnl_qdisc_id(dev);
	if ((qdisc_id && nla_put_string(skb, IFLA_QDISC, qdisc_id)) ||
	    (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
	    nla_put_u32(skb, IFLA_CARRIER_CHANGES, atomic_read(&dev->carrier_changes)))
		goto nla_put_failure;

	{
		struct rtnl_link_ifmap map;

		memset(&map, 0, sizeof(map));
		map.mem_start = dev->mem_start;
		map.mem_end = dev->mem_end;
		map.base_addr = dev->base_addr;
		map.irq = dev->irq;
		map.dma = dev->dma;
		map.port = dev->if_port;
		if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
			goto nla_put_failure;
	}

	if (dev->addr_len) {
		if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
		    nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
			goto nla_put_failure;
	}

	if (rtnl_phys_port_id_fill(skb, dev))
		goto nla_put_failure;
	if (rtnl_phys_port_name_fill(skb, dev))
		goto nla_put_failure;

	attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
	if (attr == nullptr)
		goto nla_put_failure;
	stats = dev_get_stats(dev, &temp);
	copy_rtnl_link_stats((struct rtnl_link_stats *)nla_data(attr), stats);
	attr = nla_reserve(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64));
	if (attr == nullptr)
		goto nla_put_failure;
	memcpy(nla_data(attr), stats, sizeof(*stats));

	if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) &&
	    nla_put_u32(skb, IFLA_NUM_VF, rtnl_dev_parent_num_vf(dev)))
		goto nla_put_failure;
	if (dev->netdev_ops->ndo_get_vf_config && dev->dev.parent &&
	    (ext_filter_mask & RTEXT_FILTER_VF)) {
		if (rtnl_vfinfo_fill(skb, dev))
			goto nla_put_failure;
	}
	if (rtnl_port_fill(skb, dev, ext_filter_mask))
		goto nla_put_failure;
	if (rtnl_link_fill(skb, dev) < 0)
		goto nla_put_failure;

	if (dev->rtnl_link_ops && dev->rtnl_link_ops->get_link_net) {
		struct net *link_net = dev->rtnl_link_ops->get_link_net(dev);

		if (!net_eq(dev_net(dev), link_net)) {
			int id = peernet2id(dev_net(dev), link_net);

			if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
				goto nla_put_failure;
		}
	}

	af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
	if (!af_spec)
		goto nla_put_failure;
	list_for_each_entry(af_ops, &rtnl_af_ops, list) {
		if (af_ops->fill_link_af) {
			struct nlattr *af;
			int err;

			af = nla_nest_start(skb, af_ops->family);
			if (!af)
				goto nla_put_failure;
			err = af_ops->fill_link_af(skb, dev);
			// A family with nothing to say about this device leaves no empty nest behind.
			if (err == -ENODATA)
				nla_nest_cancel(skb, af);
			else if (err < 0)
				goto nla_put_failure;
			else
				nla_nest_end(skb, af);
		}
	}
	nla_nest_end(skb, af_spec);

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// ---- notifications --------------------------------------------------------------------------

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change,
				       gfp_t flags)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;
	size_t if_info_size;

	skb = nlmsg_new((if_info_size = if_nlmsg_size(dev, 0)), flags);
	if (skb == nullptr)
		goto errout;
	err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
	if (err < 0) {
		// The estimate covers every attribute the record can carry.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	return skb;
errout:
	if (err < 0)
		rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
	rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
	struct sk_buff *skb;

	if (dev->reg_state != NETREG_REGISTERED)
		return;
	skb = rtmsg_ifinfo_build_skb(type, dev, change, flags);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, flags);
}

static int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
	case NETDEV_CHANGE:
	case NETDEV_REGISTER:
	case NETDEV_UNREGISTER:
	case NETDEV_GOING_DOWN:
	case NETDEV_PRE_UP:
	case NETDEV_PRE_TYPE_CHANGE:
	case NETDEV_POST_INIT:
	case NETDEV_UNREGISTER_FINAL:
	case NETDEV_RELEASE:
	case NETDEV_JOIN:
	case NETDEV_BONDING_INFO:
		break;
	default:
		// Events past the last the record knows of are handled elsewhere too.
		if (event > NETDEV_BONDING_INFO)
			break;
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
};

// ---- reading --------------------------------------------------------------------------------

struct net_device *rtnl_find_dev(struct net *net, const struct ifinfomsg *ifm,
				 const char *ifname)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	if (ifname[0])
		return __dev_get_by_name(net, ifname);
	return nullptr;
}

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct ifinfomsg *ifm;
	char ifname[IFNAMSIZ];
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev;
	struct sk_buff *nskb;
	u32 ext_filter_mask = 0;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_EXT_MASK])
		ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0) {
		dev = __dev_get_by_index(net, ifm->ifi_index);
	} else if (tb[IFLA_IFNAME]) {
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, ifname);
	} else {
		return -EINVAL;
	}
	if (dev == nullptr)
		return -ENODEV;

	nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
	if (nskb == nullptr)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
			       ext_filter_mask);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// A request shorter than an ifinfomsg is an old tool's one-byte family header.
static int rtnl_dump_hdrlen(const struct nlmsghdr *nlh)
{
	return nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
							       : (int)sizeof(struct ifinfomsg);
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h;
	int idx = 0, s_idx;
	struct net_device *dev;
	struct hlist_head *head;
	struct nlattr *tb[IFLA_MAX + 1];
	u32 ext_filter_mask = 0;
	int err;
	int hdrlen = rtnl_dump_hdrlen(cb->nlh);

	s_h = cb->args[0];
	s_idx = cb->args[1];

	if (nlmsg_parse(cb->nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0) {
		if (tb[IFLA_EXT_MASK])
			ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
	}

	cb->seq = net->dev_base_seq;
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		head = &net->dev_index_head[h];
		hlist_for_each_entry(dev, head, index_hlist) {
			struct nlmsghdr *nlh;

			if (idx < s_idx)
				goto cont;
			nlh = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
					       cb->nlh->nlmsg_seq, 0, NLM_F_MULTI, ext_filter_mask);
			// A record that does not fit an empty buffer would stall the dump for good.
			WARN_ON((err == -EMSGSIZE) && (skb->len == 0));
			if (err < 0)
				goto out;
			nl_dump_check_consistent(cb, nlh);
cont:
			idx++;
		}
	}
out:
	cb->args[1] = idx;
	cb->args[0] = h;
	return skb->len;
}

u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev;
	struct nlattr *tb[IFLA_MAX + 1];
	u32 ext_filter_mask = 0;
	u16 min_ifinfo_dump_size = 0;
	int hdrlen = rtnl_dump_hdrlen(nlh);

	if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0) {
		if (tb[IFLA_EXT_MASK])
			ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
	}
	if (!ext_filter_mask)
		return NLMSG_GOODSIZE;
	for_each_netdev(net, dev) {
		min_ifinfo_dump_size = max_t(u16, min_ifinfo_dump_size,
					     (u16)if_nlmsg_size(dev, ext_filter_mask));
	}
	return min_ifinfo_dump_size;
}

} // extern "C"
