// What the files of IPv4 multicast routing share among themselves (ipmr.cc: tables, cache,
// forwarding; ipmr_dev.cc: tunnel and register devices, PIM register receive).
#pragma once
#include <norvo/mroute.h>

struct flowi4;
struct net_protocol;

// The loopback device's index: the input interface of packets this host sends.
static constexpr int IPMR_LOOPBACK_IFINDEX = 1;

extern "C" {
// The table the policy rules choose for a flow, or for a packet (ERR_PTR on failure).
int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt);
struct mr_table *ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb);
// Queues an upcall about pkt (which stays the caller's) on the table's daemon socket.
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, vifi_t vifi, int assert);

// Under the routing-netlink lock; a device comes back held and open, or null.
struct net_device *ipmr_new_tunnel(struct net *net, struct vifctl *v);
void ipmr_del_tunnel(struct net_device *dev, struct vifctl *v);
struct net_device *ipmr_reg_vif(struct net *net, struct mr_table *mrt);

extern const struct net_protocol pim_protocol;
}
