// What the files of IPv6 multicast routing share among themselves (ip6mr.cc: tables, cache,
// forwarding, upcalls, netlink messages; ip6mr_ctl.cc: the daemon's socket options and ioctls,
// the dump and the /proc files; ip6mr_dev.cc: the register device and PIM register receive).
//
// Lock order: routing-netlink lock, then mrt_lock or mfc_unres_lock. mrt_lock is never taken
// for writing with mfc_unres_lock held, and no path nests a second read of mrt_lock (a waiting
// writer would deadlock it).
#pragma once
#include <norvo/mroute6.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>

struct flowi6;
struct inet6_protocol;

// The loopback device's index: the input interface of packets this host sends.
static constexpr int IP6MR_LOOPBACK_IFINDEX = 1;

extern "C" {
// This family's mrt_lock and mfc_unres_lock: IPv4's multicast routing owns the plain names.
extern rwlock_t ip6mr_mrt_lock;
extern spinlock_t ip6mr_mfc_unres_lock;

int ip6mr_fib_lookup(struct net *net, struct flowi6 *flp6, struct mr6_table **mrt);
// Queues an upcall about pkt (which stays the caller's) on the table's control socket.
int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int assert);

int mif6_add(struct net *net, struct mr6_table *mrt, struct mif6ctl *vifc, int mrtsock);
// notify: the device is going away by itself (never unregistered here); head: register devices
// are queued on it for one unregistration, or unregistered at once when it is null.
int mif6_delete(struct mr6_table *mrt, int vifi, int notify, struct list_head *head);
int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, struct mf6cctl *mfc, int mrtsock,
		  int parent);
int ip6mr_mfc_delete(struct mr6_table *mrt, struct mf6cctl *mfc, int parent);
void mroute6_clean_tables(struct mr6_table *mrt, bool all);
void ip6mr_netconf_all(struct net *net, int delta);
int ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		      struct mfc6_cache *c, int cmd, int flags);
int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb);
int ip6mr_proc_init(struct net *net);
void ip6mr_proc_exit(struct net *net);

// Under the routing-netlink lock; the device comes back held and open, or null.
struct net_device *ip6mr_reg_vif(struct net *net, struct mr6_table *mrt);
extern const struct inet6_protocol pim6_protocol;
}
