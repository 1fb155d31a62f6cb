// What the device-layer files of net/core share and nobody else may use: hashing and linking
// of the namespace's device tables, index allocation, the adjacency sysfs links, and the
// entry points into the device views, link messages, queueing disciplines, link watch and
// receive backlog that registration, state changes and namespace moves call.
#pragma once
#include <norvo/netdevice.h>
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
// STAND-IN: the network device views (sysfs presence), the link messages over routing netlink,
// the queueing disciplines with their activation, link watch, the polling contexts and the
// per-CPU receive backlog are not part of this tree yet. Registration, state changes and
// namespace moves call them through these hooks, which do nothing meanwhile; each becomes the
// direct call named in its comment.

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
static inline void netdev_qdisc_activate(struct net_device *) // dev_activate
{
}
static inline void netdev_qdisc_deactivate_many(struct list_head *) // dev_deactivate_many
{
}
static inline void netdev_qdisc_init(struct net_device *) // dev_init_scheduler
{
}
static inline void netdev_qdisc_shutdown(struct net_device *) // dev_shutdown
{
}
static inline void netdev_linkwatch_init(struct net_device *) // linkwatch_init_dev
{
}
static inline void netdev_linkwatch_forget(struct net_device *) // linkwatch_forget_dev
{
}
static inline void netdev_linkwatch_run(void) // linkwatch_run_queue
{
}
static inline void netdev_linkwatch_fire(struct net_device *) // linkwatch_fire_event
{
}
static inline void netdev_backlog_flush(struct net_device *) // flush_backlog on every CPU
{
}
static inline void netdev_napi_del(struct napi_struct *napi) // netif_napi_del
{
	list_del_init(&napi->dev_list);
}
static inline void netdev_xps_drop(struct net_device *) // the transmit-queue maps
{
}
static inline void netdev_queues_wake(struct net_device *) // netif_tx_wake_queue per queue
{
}
static inline void netdev_watchdog_up(struct net_device *) // the transmit watchdog
{
}
static inline void netdev_carrier_set(struct net_device *dev, bool on) // netif_carrier_on/off
{
	if (on)
		clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
	else
		set_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline const struct ethtool_ops *netdev_default_ethtool_ops(void) // default_ethtool_ops
{
	return nullptr;
}
