// The IPv4 state of a network device: its configuration block, its addresses and the reference
// count that keeps it alive for readers that found it under RCU.
//
// Address lists, the address hash and dev->ip_ptr change only under RTNL; readers walk them under
// RCU, and addresses and in_devices are freed a grace period after they were unlinked.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/bitmap.h>
#include <norvo/rcupdate.h>
#include <asm/atomic.h>
#include <norvo/sysctl.h>
#include <net/net_namespace.h>
#include <norvo/if_addr.h>
#include <norvo/byteorder.h>
#include <norvo/timer.h>
#include <norvo/spinlock.h>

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

struct in_device;

// One IPv4 address of a device. Lists, hash and fields change under RTNL; readers that found it
// under RCU may read it until a grace period after it left the list (it is freed only then).
struct in_ifaddr {
	struct hlist_node hash; // in inet_addr_lst, keyed by ifa_local
	struct in_ifaddr *ifa_next; // primaries first, then secondaries
	struct in_device *ifa_dev; // holds an in_device reference
	struct rcu_head rcu_head;
	__be32 ifa_local; // this host's address
	__be32 ifa_address; // the peer on point-to-point links, else ifa_local; prefixes use it
	__be32 ifa_mask;
	__be32 ifa_broadcast;
	unsigned char ifa_scope; // RT_SCOPE_*: larger is narrower
	unsigned char ifa_prefixlen;
	__u32 ifa_flags; // IFA_F_*
	char ifa_label[IFNAMSIZ];
	__u32 ifa_valid_lft; // seconds; INFINITY_LIFE_TIME is forever
	__u32 ifa_preferred_lft;
	// 64-bit jiffies, so that ages stay right however long the machine has been up.
	u64 ifa_cstamp;
	u64 ifa_tstamp;
};

#define INFINITY_LIFE_TIME 0xFFFFFFFFu

struct neigh_parms;
struct ip_mc_list;

struct in_device {
	struct net_device *dev; // holds a device reference
	atomic_t refcnt; // one for dev->ip_ptr, one per address, one per holder
	int dead;
	struct in_ifaddr *ifa_list; // primary addresses first (RTNL; RCU readers)
	// Multicast groups and IGMP state (net/ipv4/igmp.cc). The group list and hash change under
	// RTNL and are read under RCU; the tomb under mc_tomb_lock; the querier fields are written by
	// the receive path and read by timers without a lock (a stale version is harmless).
	struct ip_mc_list __rcu *mc_list; // joined groups, newest first
	struct ip_mc_list __rcu *__rcu *mc_hash; // IN_DEV_MC_HASH_SIZE buckets once mc_count hit 4
	int mc_count;
	spinlock_t mc_tomb_lock;
	struct ip_mc_list *mc_tomb; // groups being reported as left
	unsigned long mr_v1_seen; // jiffies until a version-1 querier is assumed; 0 never
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay; // of the last version-3 query, in jiffies
	unsigned char mr_qrv; // querier's robustness variable
	unsigned char mr_gq_running;
	unsigned char mr_ifc_count; // interface change reports still to send
	struct timer_list mr_gq_timer; // general-query answer; holds an in_device reference
	struct timer_list mr_ifc_timer; // change reports; holds an in_device reference
	struct neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
	struct rcu_head rcu_head;
};

// The prefix of ifa covers addr.
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

// The netmask of a prefix length 0..32, in network order.
static inline __be32 inet_make_mask(int logmask)
{
	if (logmask)
		return htonl(~((1U << (32 - logmask)) - 1));
	return 0;
}

// The number of leading ones of a contiguous netmask.
static inline int inet_mask_len(__be32 mask)
{
	__u32 hmask = ntohl(mask);

	if (!hmask)
		return 0;
	return 32 - __builtin_ctz(hmask);
}

// A mask that is not a run of leading ones.
static inline bool inet_mask_bad(__be32 mask)
{
	__u32 hmask = ntohl(mask);

	return hmask & (~hmask >> 1);
}

// Walks over the primaries only, or over every address; the body may not change the list.
#define in_dev_for_each_primary(ifa, in_dev)                                        \
	for (ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); \
	     ifa = ifa->ifa_next)
#define in_dev_for_each_ifa(ifa, in_dev) for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)

struct notifier_block;
struct sk_buff;
struct nlmsghdr;

extern "C" {
void in_dev_finish_destroy(struct in_device *idev);
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
struct in_device *inetdev_by_index(struct net *net, int ifindex);
struct in_ifaddr *inet_alloc_ifa(void);
void inet_free_ifa(struct in_ifaddr *ifa);
int inet_insert_ifa(struct in_ifaddr *ifa);
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy);
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy,
		    struct nlmsghdr *nlh, u32 portid);
void set_ifa_lifetime(struct in_ifaddr *ifa, __u32 valid_lft, __u32 prefered_lft);
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local,
			 int scope);
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
		     unsigned int flags);
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int inet_gifconf(struct net_device *dev, char __user *buf, int len);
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

// Both "all" and the device's value non-zero.
#define IN_DEV_ANDCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) && IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF((in_dev), BOOTP_RELAY)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_IDTAG(in_dev) IN_DEV_CONF_GET((in_dev), TAG)
// A forwarding device takes redirects only when "all" agrees too; a host when either says so.
#define IN_DEV_RX_REDIRECTS(in_dev)                                              \
	((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) || \
	 (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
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

// The device that owns a local address, with a reference the caller drops.
static inline struct net_device *ip_dev_find(struct net *net, __be32 addr)
{
	return __ip_dev_find(net, addr, true);
}

