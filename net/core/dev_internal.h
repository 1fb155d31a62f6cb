// What the device-layer files of net/core share and nobody else may use: hashing and linking
// of the namespace's device tables, index allocation, the adjacency sysfs links, and the
// entry points into the device views, link messages, queueing disciplines, link watch and
// receive backlog that registration, state changes and namespace moves call.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/smp.h>
#include <net/sch_generic.h>
#include <net/rtnetlink.h>
#include <norvo/ethtool.h>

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
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
bool netdev_has_any_upper_dev(struct net_device *dev);
void netdev_adjacent_add_links(struct net_device *dev);
void netdev_adjacent_del_links(struct net_device *dev);
}

// ---- Calls into the other device-layer pieces ----
//
// The device views and link messages are called directly through these names.
static inline int netdev_views_add(struct net_device *dev)
{
	return netdev_register_kobject(dev);
}
static inline void netdev_views_del(struct net_device *dev)
{
	netdev_unregister_kobject(dev);
}
static inline void netdev_link_msg(int type, struct net_device *dev, unsigned int change,
				   gfp_t flags)
{
	rtmsg_ifinfo(type, dev, change, flags);
}
// The DELLINK message is built before the device is torn down and sent after.
static inline struct sk_buff *netdev_link_msg_build(int type, struct net_device *dev,
						    unsigned int change, gfp_t flags)
{
	return rtmsg_ifinfo_build_skb(type, dev, change, flags);
}
static inline void netdev_link_msg_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
	if (skb)
		rtmsg_ifinfo_send(skb, dev, flags);
}

// The hooks call the packet paths.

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
// Drops every transmit queue's place in the transmit-queue maps.
static inline void netdev_xps_drop(struct net_device *dev)
{
	netif_reset_xps_queues_gt(dev, 0);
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
static inline const struct ethtool_ops *netdev_default_ethtool_ops(void)
{
	return &default_ethtool_ops;
}
