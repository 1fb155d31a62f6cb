// Link messages over routing netlink: the link record and its size estimate, the attribute
// policies, the change engine behind RTM_SETLINK and RTM_NEWLINK, creation and deletion through
// registered link kinds, the per-family link attributes, and the RTM_NEWLINK notifications that
// device events turn into.
//
// Everything here runs under RTNL: the kind and family registries (link_ops, rtnl_af_ops) are
// written and read only with it held. Only the module request in rtnl_newlink drops RTNL, and
// the request is then looked at afresh.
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
#include <norvo/slab.h>
#include <norvo/umh.h>
#include <norvo/wait.h>

extern "C" {

static LIST_HEAD(link_ops);
static LIST_HEAD(rtnl_af_ops);

// ---- registries -----------------------------------------------------------------------------

struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	struct rtnl_link_ops *ops;

	list_for_each_entry(ops, &link_ops, list) {
		if (!strcmp(ops->kind, kind))
			return ops;
	}
	return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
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

static const struct rtnl_af_ops *rtnl_af_lookup(int family)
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

static const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	[IFLA_INFO_UNSPEC] = {},
	[IFLA_INFO_KIND] = { .type = NLA_STRING },
	[IFLA_INFO_DATA] = { .type = NLA_NESTED },
	[IFLA_INFO_XSTATS] = {},
	[IFLA_INFO_SLAVE_KIND] = { .type = NLA_STRING },
	[IFLA_INFO_SLAVE_DATA] = { .type = NLA_NESTED },
};

static const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
	[IFLA_VF_UNSPEC] = {},
	[IFLA_VF_MAC] = { .len = sizeof(struct ifla_vf_mac) },
	[IFLA_VF_VLAN] = { .len = sizeof(struct ifla_vf_vlan) },
	[IFLA_VF_TX_RATE] = { .len = sizeof(struct ifla_vf_tx_rate) },
	[IFLA_VF_SPOOFCHK] = { .len = sizeof(struct ifla_vf_spoofchk) },
	[IFLA_VF_LINK_STATE] = { .len = sizeof(struct ifla_vf_link_state) },
	[IFLA_VF_RATE] = { .len = sizeof(struct ifla_vf_rate) },
	[IFLA_VF_RSS_QUERY_EN] = { .len = sizeof(struct ifla_vf_rss_query_en) },
};

static const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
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

// STAND-IN: virtual functions are counted on PCI parents; the PCI code is not built, so no
// parent is a PCI device and every device reports none.
static bool rtnl_dev_parent_is_pci(const struct net_device *)
{
	return false;
}

static int rtnl_dev_parent_num_vf(const struct net_device *)
{
	return 0;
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

static struct net_device *rtnl_find_dev(struct net *net, const struct ifinfomsg *ifm,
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

// ---- changing -------------------------------------------------------------------------------

struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	struct net *net;

	if (tb[IFLA_NET_NS_PID])
		net = get_net_ns_by_pid(nla_get_u32(tb[IFLA_NET_NS_PID]));
	else if (tb[IFLA_NET_NS_FD])
		net = get_net_ns_by_fd(nla_get_u32(tb[IFLA_NET_NS_FD]));
	else
		net = get_net(src_net);
	return net;
}

static int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
	if (dev) {
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem, err;

		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			const struct rtnl_af_ops *af_ops;

			af_ops = rtnl_af_lookup(nla_type(af));
			if (!af_ops)
				return -EAFNOSUPPORT;
			if (!af_ops->set_link_af)
				return -EOPNOTSUPP;
			if (af_ops->validate_link_af) {
				err = af_ops->validate_link_af(dev, af);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

static int do_setvfinfo(struct net_device *dev, struct nlattr **tb)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err = -EINVAL;

	if (tb[IFLA_VF_MAC]) {
		struct ifla_vf_mac *ivm = (struct ifla_vf_mac *)nla_data(tb[IFLA_VF_MAC]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_mac)
			err = ops->ndo_set_vf_mac(dev, ivm->vf, ivm->mac);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_VLAN]) {
		struct ifla_vf_vlan *ivv = (struct ifla_vf_vlan *)nla_data(tb[IFLA_VF_VLAN]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_vlan)
			err = ops->ndo_set_vf_vlan(dev, ivv->vf, ivv->vlan, ivv->qos);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_TX_RATE]) {
		struct ifla_vf_tx_rate *ivt = (struct ifla_vf_tx_rate *)nla_data(tb[IFLA_VF_TX_RATE]);
		struct ifla_vf_info ivf;

		err = -EOPNOTSUPP;
		if (ops->ndo_get_vf_config)
			err = ops->ndo_get_vf_config(dev, ivt->vf, &ivf);
		if (err < 0)
			return err;
		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rate)
			err = ops->ndo_set_vf_rate(dev, ivt->vf, ivf.min_tx_rate, ivt->rate);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RATE]) {
		struct ifla_vf_rate *ivt = (struct ifla_vf_rate *)nla_data(tb[IFLA_VF_RATE]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rate)
			err = ops->ndo_set_vf_rate(dev, ivt->vf, ivt->min_tx_rate, ivt->max_tx_rate);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_SPOOFCHK]) {
		struct ifla_vf_spoofchk *ivs = (struct ifla_vf_spoofchk *)nla_data(tb[IFLA_VF_SPOOFCHK]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_spoofchk)
			err = ops->ndo_set_vf_spoofchk(dev, ivs->vf, ivs->setting != 0);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_LINK_STATE]) {
		struct ifla_vf_link_state *ivl =
			(struct ifla_vf_link_state *)nla_data(tb[IFLA_VF_LINK_STATE]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_link_state)
			err = ops->ndo_set_vf_link_state(dev, ivl->vf, ivl->link_state);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RSS_QUERY_EN]) {
		struct ifla_vf_rss_query_en *ivrssq_en =
			(struct ifla_vf_rss_query_en *)nla_data(tb[IFLA_VF_RSS_QUERY_EN]);

		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_rss_query_en)
			err = ops->ndo_set_vf_rss_query_en(dev, ivrssq_en->vf, ivrssq_en->setting != 0);
		if (err < 0)
			return err;
	}
	return err;
}

static int do_set_master(struct net_device *dev, int ifindex)
{
	struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
	const struct net_device_ops *ops;
	int err;

	if (upper_dev) {
		if (upper_dev->ifindex == ifindex)
			return 0;
		ops = upper_dev->netdev_ops;
		if (!ops->ndo_del_slave)
			return -EOPNOTSUPP;
		err = ops->ndo_del_slave(upper_dev, dev);
		if (err)
			return err;
	}
	if (ifindex) {
		upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
		if (!upper_dev)
			return -EINVAL;
		ops = upper_dev->netdev_ops;
		if (!ops->ndo_add_slave)
			return -EOPNOTSUPP;
		err = ops->ndo_add_slave(upper_dev, dev);
		if (err)
			return err;
	}
	return 0;
}

static void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;

	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) &&
		    !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (dev->operstate != operstate) {
		write_lock_bh(&dev_base_lock);
		dev->operstate = operstate;
		write_unlock_bh(&dev_base_lock);
		netdev_state_change(dev);
	}
}

// The promiscuous and all-multicast bits the user sees are the ones the user asked for, not the
// device's effective ones: keep those when a request leaves them alone.
static unsigned int rtnl_dev_get_flags(const struct net_device *dev)
{
	return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) |
	       (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

static unsigned int rtnl_dev_combine_flags(const struct net_device *dev,
					   const struct ifinfomsg *ifm)
{
	unsigned int flags = ifm->ifi_flags;

	if (ifm->ifi_change)
		flags = (flags & ifm->ifi_change) | (rtnl_dev_get_flags(dev) & ~ifm->ifi_change);
	return flags;
}

// Anything a request changed is announced once, at the end, even when a later step failed.
#define DO_SETLINK_MODIFIED 0x01
#define DO_SETLINK_NOTIFY 0x01

static int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
		      struct nlattr **tb, char *ifname, int status)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;

	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		struct net *net = rtnl_link_get_net(dev_net(dev), tb);

		if (IS_ERR(net)) {
			err = PTR_ERR(net);
			goto errout;
		}
		if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
			put_net(net);
			err = -EPERM;
			goto errout;
		}
		err = dev_change_net_namespace(dev, net, ifname);
		put_net(net);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_MAP]) {
		struct rtnl_link_ifmap *u_map;
		struct ifmap k_map;

		if (!ops->ndo_set_config) {
			err = -EOPNOTSUPP;
			goto errout;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto errout;
		}
		u_map = (struct rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
		k_map.mem_start = (unsigned long)u_map->mem_start;
		k_map.mem_end = (unsigned long)u_map->mem_end;
		k_map.base_addr = (unsigned short)u_map->base_addr;
		k_map.irq = (unsigned char)u_map->irq;
		k_map.dma = (unsigned char)u_map->dma;
		k_map.port = (unsigned char)u_map->port;
		err = ops->ndo_set_config(dev, &k_map);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}

	if (tb[IFLA_ADDRESS]) {
		struct sockaddr *sa;
		int len;

		len = sizeof(sa_family_t) + dev->addr_len;
		sa = (struct sockaddr *)kmalloc(max_t(int, len, sizeof(struct sockaddr)), GFP_KERNEL);
		if (!sa) {
			err = -ENOMEM;
			goto errout;
		}
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address(dev, sa);
		kfree(sa);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, nla_get_u32(tb[IFLA_MTU]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
		status |= DO_SETLINK_NOTIFY;
	}

	// A name in the request is the lookup key unless the index was given; only then is it
	// a new name.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]),
				    nla_len(tb[IFLA_IFALIAS]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}

	if (tb[IFLA_BROADCAST]) {
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}

	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
		if (err < 0)
			goto errout;
	}

	if (tb[IFLA_MASTER]) {
		err = do_set_master(dev, nla_get_u32(tb[IFLA_MASTER]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}

	if (tb[IFLA_TXQLEN]) {
		unsigned long value = nla_get_u32(tb[IFLA_TXQLEN]);

		if (dev->tx_queue_len ^ value)
			status |= DO_SETLINK_NOTIFY;
		dev->tx_queue_len = value;
	}

	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

	if (tb[IFLA_LINKMODE]) {
		unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);

		write_lock_bh(&dev_base_lock);
		if (dev->link_mode ^ value)
			status |= DO_SETLINK_NOTIFY;
		dev->link_mode = value;
		write_unlock_bh(&dev_base_lock);
	}

	if (tb[IFLA_VFINFO_LIST]) {
		struct nlattr *vfinfo[IFLA_VF_MAX + 1];
		struct nlattr *attr;
		int rem;

		nla_for_each_nested(attr, tb[IFLA_VFINFO_LIST], rem) {
			if (nla_type(attr) != IFLA_VF_INFO || nla_len(attr) < NLA_HDRLEN) {
				err = -EINVAL;
				goto errout;
			}
			err = nla_parse(vfinfo, IFLA_VF_MAX, (struct nlattr *)nla_data(attr),
					nla_len(attr), ifla_vf_policy);
			if (err < 0)
				goto errout;
			err = do_setvfinfo(dev, vfinfo);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;

	if (tb[IFLA_VF_PORTS]) {
		struct nlattr *port[IFLA_PORT_MAX + 1];
		struct nlattr *attr;
		int vf;
		int rem;

		err = -EOPNOTSUPP;
		if (!ops->ndo_set_vf_port)
			goto errout;
		nla_for_each_nested(attr, tb[IFLA_VF_PORTS], rem) {
			if (nla_type(attr) != IFLA_VF_PORT)
				continue;
			err = nla_parse(port, IFLA_PORT_MAX, (struct nlattr *)nla_data(attr),
					nla_len(attr), ifla_port_policy);
			if (err < 0)
				goto errout;
			if (!port[IFLA_PORT_VF]) {
				err = -EOPNOTSUPP;
				goto errout;
			}
			vf = nla_get_u32(port[IFLA_PORT_VF]);
			err = ops->ndo_set_vf_port(dev, vf, port);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;

	if (tb[IFLA_PORT_SELF]) {
		struct nlattr *port[IFLA_PORT_MAX + 1];

		err = nla_parse(port, IFLA_PORT_MAX, (struct nlattr *)nla_data(tb[IFLA_PORT_SELF]),
				nla_len(tb[IFLA_PORT_SELF]), ifla_port_policy);
		if (err < 0)
			goto errout;
		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_port)
			err = ops->ndo_set_vf_port(dev, PORT_SELF_VF, port);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}

	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem;

		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			const struct rtnl_af_ops *af_ops;

			// validate_linkmsg has checked every family already.
			af_ops = rtnl_af_lookup(nla_type(af));
			BUG_ON(!af_ops);
			err = af_ops->set_link_af(dev, af);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;

errout:
	if (status) {
		netdev_state_change(dev);
		if (err < 0)
			pr_warn_ratelimited("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
					     dev->name);
	}
	return err;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct ifinfomsg *ifm;
	struct net_device *dev;
	int err;
	struct nlattr *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
		return -EINVAL;
	dev = rtnl_find_dev(net, ifm, ifname);
	if (dev == nullptr)
		return -ENODEV;
	err = validate_linkmsg(dev, tb);
	if (err < 0)
		return err;
	return do_setlink(skb, dev, ifm, tb, ifname, 0);
}

static int rtnl_group_dellink(const struct net *net, int group)
{
	struct net_device *dev, *aux;
	LIST_HEAD(list_kill);
	bool found = false;

	if (!group)
		return -EPERM;
	for_each_netdev(net, dev) {
		if (dev->group == group) {
			const struct rtnl_link_ops *ops;

			found = true;
			ops = dev->rtnl_link_ops;
			if (!ops || !ops->dellink)
				return -EOPNOTSUPP;
		}
	}
	if (!found)
		return -ENODEV;
	for_each_netdev_safe(net, dev, aux) {
		if (dev->group == group)
			dev->rtnl_link_ops->dellink(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
	return 0;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	const struct rtnl_link_ops *ops;
	struct net_device *dev;
	struct ifinfomsg *ifm;
	char ifname[IFNAMSIZ];
	struct nlattr *tb[IFLA_MAX + 1];
	int err;
	LIST_HEAD(list_kill);

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (tb[IFLA_IFNAME])
		dev = __dev_get_by_name(net, ifname);
	else if (tb[IFLA_GROUP])
		return rtnl_group_dellink(net, nla_get_u32(tb[IFLA_GROUP]));
	else
		return -EINVAL;
	if (!dev)
		return -ENODEV;

	ops = dev->rtnl_link_ops;
	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}

// ---- creating -------------------------------------------------------------------------------

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
	unsigned int old_flags;
	int err;

	old_flags = dev->flags;
	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
		if (err < 0)
			return err;
	}
	dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
	__dev_notify_flags(dev, old_flags, ~0U);
	return 0;
}

// The MTU of a new device passes the same checks as a change of a registered one: a driver
// whose limits refuse it refuses the creation. The device is not registered yet, so nobody is
// told.
static int rtnl_create_set_mtu(struct net_device *dev, u32 mtu)
{
	if ((int)mtu < 0)
		return -EINVAL;
	if (mtu == dev->mtu)
		return 0;
	if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
		return dev->netdev_ops->ndo_change_mtu(dev, mtu);
	dev->mtu = mtu;
	return 0;
}

struct net_device *rtnl_create_link(struct net *net, const char *ifname,
				    unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[])
{
	int err;
	struct net_device *dev;
	long num_tx_queues = 1;
	long num_rx_queues = 1;

	if (tb[IFLA_NUM_TX_QUEUES])
		num_tx_queues = (s32)nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx_queues = (int)ops->get_num_tx_queues();
	if (tb[IFLA_NUM_RX_QUEUES])
		num_rx_queues = (s32)nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx_queues = (int)ops->get_num_rx_queues();
	// A device needs at least one queue each way; an absurd count is the caller's mistake,
	// not a reason to try the allocation.
	if (num_tx_queues < 1 || num_rx_queues < 1)
		return (struct net_device *)ERR_PTR(-EINVAL);

	err = -ENOMEM;
	dev = alloc_netdev_mqs(ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues,
			       num_rx_queues);
	if (!dev)
		goto err;

	dev_net_set(dev, net);
	dev->rtnl_link_ops = ops;
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

	if (tb[IFLA_MTU]) {
		err = rtnl_create_set_mtu(dev, nla_get_u32(tb[IFLA_MTU]));
		if (err < 0)
			goto err_free;
	}
	if (tb[IFLA_ADDRESS]) {
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
	return dev;

err_free:
	free_netdev(dev);
err:
	return (struct net_device *)ERR_PTR(err);
}

static int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group,
				 struct ifinfomsg *ifm, struct nlattr **tb)
{
	struct net_device *dev, *aux;
	int err;

	for_each_netdev_safe(net, dev, aux) {
		if (dev->group == group) {
			err = do_setlink(skb, dev, ifm, tb, nullptr, 0);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

#define MODULE_NAME_LEN_KIND 60

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	const struct rtnl_link_ops *ops;
	const struct rtnl_link_ops *m_ops = nullptr;
	struct net_device *dev;
	struct net_device *master_dev = nullptr;
	struct ifinfomsg *ifm;
	char kind[MODULE_NAME_LEN_KIND];
	char ifname[IFNAMSIZ];
	struct nlattr *tb[IFLA_MAX + 1];
	struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
	unsigned char name_assign_type = NET_NAME_USER;
	int err;

replay:
	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (ifname[0])
		dev = __dev_get_by_name(net, ifname);
	else
		dev = nullptr;

	if (dev) {
		master_dev = netdev_master_upper_dev_get(dev);
		if (master_dev)
			m_ops = master_dev->rtnl_link_ops;
	}

	err = validate_linkmsg(dev, tb);
	if (err < 0)
		return err;

	if (tb[IFLA_LINKINFO]) {
		err = nla_parse(linkinfo, IFLA_INFO_MAX, (struct nlattr *)nla_data(tb[IFLA_LINKINFO]),
				nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
		if (err < 0)
			return err;
	} else {
		memset(linkinfo, 0, sizeof(linkinfo));
	}

	if (linkinfo[IFLA_INFO_KIND]) {
		nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		ops = rtnl_link_ops_get(kind);
	} else {
		kind[0] = '\0';
		ops = nullptr;
	}

	{
		struct nlattr *attr[ops ? ops->maxtype + 1 : 1];
		struct nlattr *slave_attr[m_ops ? m_ops->slave_maxtype + 1 : 1];
		struct nlattr **data = nullptr;
		struct nlattr **slave_data = nullptr;
		struct net *dest_net, *link_net = nullptr;

		if (ops) {
			if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
				err = nla_parse(attr, ops->maxtype,
						(struct nlattr *)nla_data(linkinfo[IFLA_INFO_DATA]),
						nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
				if (err < 0)
					return err;
				data = attr;
			}
			if (ops->validate) {
				err = ops->validate(tb, data);
				if (err < 0)
					return err;
			}
		}

		if (m_ops) {
			if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
				err = nla_parse(slave_attr, m_ops->slave_maxtype,
						(struct nlattr *)nla_data(linkinfo[IFLA_INFO_SLAVE_DATA]),
						nla_len(linkinfo[IFLA_INFO_SLAVE_DATA]),
						m_ops->slave_policy);
				if (err < 0)
					return err;
				slave_data = slave_attr;
			}
			if (m_ops->slave_validate) {
				err = m_ops->slave_validate(tb, slave_data);
				if (err < 0)
					return err;
			}
		}

		if (dev) {
			int status = 0;

			if (nlh->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			if (nlh->nlmsg_flags & NLM_F_REPLACE)
				return -EOPNOTSUPP;

			if (linkinfo[IFLA_INFO_DATA]) {
				if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
					return -EOPNOTSUPP;
				err = ops->changelink(dev, tb, data);
				if (err < 0)
					return err;
				status |= DO_SETLINK_NOTIFY;
			}
			if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
				if (!m_ops || !m_ops->slave_changelink)
					return -EOPNOTSUPP;
				err = m_ops->slave_changelink(master_dev, dev, tb, slave_data);
				if (err < 0)
					return err;
				status |= DO_SETLINK_NOTIFY;
			}
			return do_setlink(skb, dev, ifm, tb, ifname, status);
		}

		if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
			if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
				return rtnl_group_changelink(skb, net, nla_get_u32(tb[IFLA_GROUP]),
							     ifm, tb);
			return -ENODEV;
		}

		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;

		if (!ops) {
			if (kind[0]) {
				__rtnl_unlock();
				request_module("rtnl-link-%s", kind);
				rtnl_lock();
				ops = rtnl_link_ops_get(kind);
				if (ops)
					goto replay;
			}
			return -EOPNOTSUPP;
		}
		if (!ops->setup)
			return -EOPNOTSUPP;

		if (!ifname[0]) {
			snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
			name_assign_type = NET_NAME_ENUM;
		}

		dest_net = rtnl_link_get_net(net, tb);
		if (IS_ERR(dest_net))
			return PTR_ERR(dest_net);

		err = -EPERM;
		if (!netlink_ns_capable(skb, dest_net->user_ns, CAP_NET_ADMIN))
			goto out;

		if (tb[IFLA_LINK_NETNSID]) {
			int id = (s32)nla_get_u32(tb[IFLA_LINK_NETNSID]);

			link_net = get_net_ns_by_id(dest_net, id);
			if (!link_net) {
				err = -EINVAL;
				goto out;
			}
			err = -EPERM;
			if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN))
				goto out;
		}

		dev = rtnl_create_link(link_net ? : dest_net, ifname, name_assign_type, ops, tb);
		if (IS_ERR(dev)) {
			err = PTR_ERR(dev);
			goto out;
		}

		dev->ifindex = ifm->ifi_index;

		if (ops->newlink) {
			err = ops->newlink(link_net ? : net, dev, tb, data);
			// A kind may have freed a device it failed to register; one it never got
			// that far with is still ours.
			if (err < 0) {
				if (dev->reg_state == NETREG_UNINITIALIZED)
					free_netdev(dev);
				goto out;
			}
		} else {
			err = register_netdevice(dev);
			if (err < 0) {
				free_netdev(dev);
				goto out;
			}
		}
		err = rtnl_configure_link(dev, ifm);
		if (err < 0)
			goto out_unregister;
		if (link_net) {
			err = dev_change_net_namespace(dev, dest_net, ifname);
			if (err < 0)
				goto out_unregister;
		}
out:
		if (link_net)
			put_net(link_net);
		put_net(dest_net);
		return err;
out_unregister:
		if (ops->newlink) {
			LIST_HEAD(list_kill);

			ops->dellink(dev, &list_kill);
			unregister_netdevice_many(&list_kill);
		} else {
			unregister_netdevice(dev);
		}
		goto out;
	}
}

} // extern "C"
