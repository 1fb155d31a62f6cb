// What the device-layer files of net/core share and nobody else may use: hashing and linking
// of the namespace's device tables, index allocation, the adjacency sysfs links, and the
// entry points into the device views, link messages, queueing disciplines, link watch and
// receive backlog that registration, state changes and namespace moves call.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/smp.h>
#include <net/sch_generic.h>
#include <net/rtnetlink.h>

extern "C" {
extern struct raw_notifier_head netdev_chain;
// The final stage's interval between "waiting for" warnings (tests shorten it).
extern unsigned long netdev_refcnt_warn_interval;

struct hlist_head *dev_name_hash(struct net *net, const char *name);
struct hlist_head *dev_index_hash(struct net *net, int ifindex);
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
int dev_new_index(struct net *net);
int __dev_alloc_name(struct net *net, const char *name, char *buf);
bool netdev_has_any_upper_dev(struct net_device *dev);
void netdev_adjacent_add_links(struct net_device *dev);
void netdev_adjacent_del_links(struct net_device *dev);
}

// ---- Calls into the other device-layer pieces ----
//
// STAND-IN: the network device views (sysfs presence), the link messages over routing netlink
// and the transmit-queue maps' reset are not part of this tree yet. Registration, state changes
// and namespace moves call them through these hooks, which do nothing meanwhile; each becomes
// the direct call named in its comment. The other hooks call the packet paths.

static inline int netdev_views_add(struct net_device *) // netdev_register_kobject
{
	return 0;
}
static inline void netdev_views_del(struct net_device *) // netdev_unregister_kobject
{
}
static inline void netdev_link_msg(int, struct net_device *, unsigned int, gfp_t) // rtmsg_ifinfo
{
}
// rtmsg_ifinfo_build_skb / rtmsg_ifinfo_send: the DELLINK message is built before the device
// is torn down and sent after.
static inline struct sk_buff *netdev_link_msg_build(int, struct net_device *, unsigned int, gfp_t)
{
	return nullptr;
}
static inline void netdev_link_msg_send(struct sk_buff *, struct net_device *, gfp_t)
{
}
static inline void netdev_qdisc_activate(struct net_device *dev)
{
	dev_activate(dev);
}
static inline void netdev_qdisc_deactivate_many(struct list_head *head)
{
	dev_deactivate_many(head);
}
static inline void netdev_qdisc_init(struct net_device *dev)
{
	dev_init_scheduler(dev);
}
static inline void netdev_qdisc_shutdown(struct net_device *dev)
{
	dev_shutdown(dev);
}
static inline void netdev_linkwatch_init(struct net_device *dev)
{
	linkwatch_init_dev(dev);
}
static inline void netdev_linkwatch_forget(struct net_device *dev)
{
	linkwatch_forget_dev(dev);
}
static inline void netdev_linkwatch_run(void)
{
	linkwatch_run_queue();
}
static inline void netdev_linkwatch_fire(struct net_device *dev)
{
	linkwatch_fire_event(dev);
}
static inline void netdev_backlog_flush(struct net_device *dev)
{
	on_each_cpu(flush_backlog, dev, 1);
}
static inline void netdev_napi_del(struct napi_struct *napi)
{
	netif_napi_del(napi);
}
static inline void netdev_xps_drop(struct net_device *) // the transmit-queue maps
{
}
static inline void netdev_queues_wake(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
static inline void netdev_watchdog_up(struct net_device *dev)
{
	__netdev_watchdog_up(dev);
}
static inline void netdev_carrier_set(struct net_device *dev, bool on)
{
	if (on)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
}
static inline const struct ethtool_ops *netdev_default_ethtool_ops(void) // default_ethtool_ops
{
	return nullptr;
}
