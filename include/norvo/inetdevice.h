// The IPv4 state of a network device: its configuration block, its addresses and the reference
// count that keeps it alive for readers that found it under RCU.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/bitmap.h>
#include <norvo/rcupdate.h>
#include <asm/atomic.h>
#include <norvo/sysctl.h>
#include <net/net_namespace.h>

// Index i of a configuration value is data[i - 1] and state bit i - 1.
enum {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
	IPV4_DEVCONF_ARP_NOTIFY,
	IPV4_DEVCONF_ACCEPT_LOCAL,
	IPV4_DEVCONF_SRC_VMARK,
	IPV4_DEVCONF_PROXY_ARP_PVLAN,
	IPV4_DEVCONF_ROUTE_LOCALNET,
	IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	__IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)

// The link messages' per-family attribute: the 28 values as u32, value 1 first.
enum {
	IFLA_INET_UNSPEC,
	IFLA_INET_CONF,
	__IFLA_INET_MAX,
};
#define IFLA_INET_MAX (__IFLA_INET_MAX - 1)

// A block's sysctl directory: a copy of the template whose entries point into the block.
struct devinet_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
};

struct ipv4_devconf {
	void *sysctl; // the devinet_sysctl_table serving this block, or none
	int data[IPV4_DEVCONF_MAX];
	DECLARE_BITMAP(state, IPV4_DEVCONF_MAX); // values set on this block itself
};

// STAND-IN: the IPv4 layer's addresses carry masks, scopes, labels, flags and lifetimes and sit
// in the global address hash; only the list link and the local address are here until the
// address code is built, and nothing puts an address on a device's list yet.
struct in_ifaddr {
	struct in_ifaddr *ifa_next;
	__be32 ifa_local;
};

struct neigh_parms;

struct in_device {
	struct net_device *dev; // holds a device reference
	atomic_t refcnt; // one for dev->ip_ptr, one per address, one per holder
	int dead;
	struct in_ifaddr *ifa_list; // primary addresses first
	// STAND-IN: the multicast group and IGMP state and the ARP parameters belong here; the IPv4
	// multicast code and ARP are not built, so arp_parms stays empty.
	struct neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
	struct rcu_head rcu_head;
};

extern "C" {
void in_dev_finish_destroy(struct in_device *idev);
int devinet_init(void);
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex,
				 struct ipv4_devconf *devconf);
}

static inline int ipv4_devconf_get(struct in_device *in_dev, int index)
{
	return in_dev->cnf.data[index - 1];
}

// An explicit set: the value stops following "default".
static inline void ipv4_devconf_set(struct in_device *in_dev, int index, int val)
{
	set_bit(index - 1, in_dev->cnf.state);
	in_dev->cnf.data[index - 1] = val;
}

// Every value marked as set at once (an address configured by hand).
static inline void ipv4_devconf_setall(struct in_device *in_dev)
{
	bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
}

#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IPV4_DEVCONF_DFLT(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_dflt), attr)
#define IN_DEV_NET(in_dev) dev_net((in_dev)->dev)

// The read rules: the device's own value; either of "all" and the device's non-zero; the
// larger of the two.
#define IN_DEV_CONF_GET(in_dev, attr) ipv4_devconf_get((in_dev), IPV4_DEVCONF_##attr)
#define IN_DEV_CONF_SET(in_dev, attr, val) ipv4_devconf_set((in_dev), IPV4_DEVCONF_##attr, (val))
#define IN_DEV_ORCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr) \
	max(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr), IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_CONF_GET((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)

// Caller holds RCU.
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return rcu_dereference(dev->ip_ptr);
}

// RTNL held.
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return rcu_dereference_protected(dev->ip_ptr, 1);
}

static inline void in_dev_hold(struct in_device *in_dev)
{
	atomic_inc(&in_dev->refcnt);
}

static inline void in_dev_put(struct in_device *in_dev)
{
	if (atomic_dec_and_test(&in_dev->refcnt))
		in_dev_finish_destroy(in_dev);
}

// A counted reference to the device's IPv4 state, or none when it has none.
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
	struct in_device *in_dev;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev)
		in_dev_hold(in_dev);
	rcu_read_unlock();
	return in_dev;
}
