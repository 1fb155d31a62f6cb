// IPv6 address configuration as the rest of the kernel calls it: the interface record's
// lifetime (in6_dev_get/put), address queries over the global address hash, source address
// selection, address labels, the multicast and anycast memberships of interfaces and sockets,
// and the start-up of address configuration.
//
// in6_dev_get takes a reference on a device's IPv6 record (reached through ip6_ptr, published
// for RCU readers); __in6_dev_get reads it under RCU or the routing-netlink lock without one.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/list.h>
#include <norvo/rwlock.h>
#include <norvo/byteorder.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <norvo/sysctl.h>

struct prefix_info;
struct ctl_table;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;
struct rtnl_af_ops;
struct net;

#define MAX_RTR_SOLICITATIONS 3
#define RTR_SOLICITATION_INTERVAL (4 * HZ)
#define MIN_VALID_LIFETIME (2 * 3600) // seconds
#define ADDR_CHECK_FREQUENCY (120 * HZ)
#define IPV6_MAX_ADDRESSES 16
#define ADDRCONF_TIMER_FUZZ_MINUS (HZ > 50 ? HZ / 50 : 1)
#define ADDRCONF_TIMER_FUZZ (HZ / 4)
#define ADDRCONF_TIMER_FUZZ_MAX (HZ)

// Prefix-information option of a router advertisement (wire format, 32 bytes).
struct prefix_info {
	u8 type;
	u8 length;
	u8 prefix_len;
	u8 reserved : 6, autoconf : 1, onlink : 1;
	__be32 valid;
	__be32 prefered;
	__be32 reserved2;
	struct in6_addr prefix;
};
static_assert(sizeof(struct prefix_info) == 32);

// The longest text of an IPv6 address, its terminating zero included.
#define IPV6_MAX_STRLEN sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255")

// The registered copy of the per-device file table: 37 keys and the terminator.
#define ADDRCONF_SYSCTL_KEYS 37
struct addrconf_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table addrconf_vars[ADDRCONF_SYSCTL_KEYS + 1];
};

// RTM_NEWPREFIX (group 18): the prefix of a received prefix-information option.
struct prefixmsg {
	u8 prefix_family;
	u8 prefix_pad1;
	u16 prefix_pad2;
	s32 prefix_ifindex;
	u8 prefix_type;
	u8 prefix_len;
	u8 prefix_flags;
	u8 prefix_pad3;
};
static_assert(sizeof(struct prefixmsg) == 12);

enum {
	PREFIX_UNSPEC,
	PREFIX_ADDRESS,
	PREFIX_CACHEINFO,
	__PREFIX_MAX
};

struct prefix_cacheinfo {
	u32 preferred_time;
	u32 valid_time;
};
static_assert(sizeof(struct prefix_cacheinfo) == 8);

// prefixmsg.prefix_flags.
#define IF_PREFIX_ONLINK 0x01
#define IF_PREFIX_AUTOCONF 0x02

// RCU or the routing-netlink lock held.
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return rcu_dereference_raw(dev->ip6_ptr);
}

static inline void in6_dev_hold(struct inet6_dev *idev)
{
	atomic_inc(&idev->refcnt);
}

static inline void __in6_dev_put(struct inet6_dev *idev)
{
	atomic_dec(&idev->refcnt);
}

extern "C" void in6_dev_finish_destroy(struct inet6_dev *idev);

static inline void in6_dev_put(struct inet6_dev *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}

static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
	struct inet6_dev *idev;

	rcu_read_lock();
	idev = rcu_dereference(dev->ip6_ptr);
	if (idev)
		atomic_inc(&idev->refcnt);
	rcu_read_unlock();
	return idev;
}

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp)
{
	atomic_inc(&ifp->refcnt);
}

extern "C" void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);

static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
	if (atomic_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

static inline void __in6_ifa_put(struct inet6_ifaddr *ifp)
{
	atomic_dec(&ifp->refcnt);
}

extern "C" {
// Well-known addresses.
extern const struct in6_addr in6addr_any; // ::
extern const struct in6_addr in6addr_loopback; // ::1
extern const struct in6_addr in6addr_linklocal_allnodes; // ff02::1
extern const struct in6_addr in6addr_linklocal_allrouters; // ff02::2
extern const struct in6_addr in6addr_interfacelocal_allnodes; // ff01::1
extern const struct in6_addr in6addr_interfacelocal_allrouters; // ff01::2
extern const struct in6_addr in6addr_site_allrouters; // ff05::2
}

extern "C" {
extern struct ipv6_devconf ipv6_devconf; // template of "all"
extern struct ipv6_devconf ipv6_devconf_dflt; // template of "default"

// Device state and configuration.
int addrconf_init(void);
void addrconf_cleanup(void);
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
struct inet6_dev *addrconf_add_dev(struct net_device *dev);
int addrconf_ifdown(struct net_device *dev, int how);
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);

// Addresses.
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
				   const struct in6_addr *peer_addr, int pfxlen, int scope,
				   u32 flags, u32 valid_lft, u32 prefered_lft);
void ipv6_del_addr(struct inet6_ifaddr *ifp);
void addrconf_dad_start(struct inet6_ifaddr *ifp);
void addrconf_dad_failure(struct inet6_ifaddr *ifp);
void addrconf_verify(void);
void addrconf_verify_rtnl(void);
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
// Link notification of the interface's IPv6 state (RTM_NEWLINK).
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
		  int strict);
int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr,
			    const struct net_device *dev, int strict, u32 banned_flags);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr,
				     struct net_device *dev, int strict);
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, const unsigned int prefix_len,
			    struct net_device *dev);
int ipv6_count_addresses(struct inet6_dev *idev);
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags);
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);

// Autoconfiguration.
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);

// Address lifecycle, DAD and lifetimes (addrconf_addr.cc).
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
void addrconf_dad_kick(struct inet6_ifaddr *ifp);
void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed);
void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay);
void addrconf_del_dad_work(struct inet6_ifaddr *ifp);
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev,
			   unsigned long expires, u32 flags);
struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen,
					   const struct net_device *dev, u32 flags, u32 noflags);
// A finite lifetime in seconds as addresses store it: capped so that its ticks fit 31 bits.
u32 addrconf_lft_fixup(u32 lft);

// Autoconfiguration and interface identifiers (addrconf_auto.cc).
int __ipv6_isatap_ifid(u8 *eui, __be32 addr);
int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count,
				 const struct inet6_dev *idev);
void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route);
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags);
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope);
void addrconf_rs_timer(unsigned long data);
void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when);

// Temporary addresses (addrconf_temp.cc).
void __ipv6_regen_rndid(struct inet6_dev *idev);
void ipv6_regen_rndid(unsigned long data);
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift);
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft,
		      u32 prefered_lft, bool create, unsigned long now);
s64 ipv6_tempaddr_regen_advance(const struct inet6_dev *idev);

// Link information, netconf and address messages (addrconf_link.cc, addrconf_netlink.cc).
extern struct rtnl_af_ops inet6_ops;
int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq,
		      int event, unsigned int flags);
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex,
				  struct ipv6_devconf *devconf);
int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh);
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh);
int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb);

// Source address selection and labels.
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev,
		       const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr);
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
void ipv6_addr_label_rtnl_register(void);

// Address ioctls.
int addrconf_add_ifaddr(struct net *net, void __user *arg);
int addrconf_del_ifaddr(struct net *net, void __user *arg);
int addrconf_set_dstaddr(struct net *net, void __user *arg);

// The if_inet6 file.
int if6_proc_init(void);
void if6_proc_exit(void);

// Multicast memberships.
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_mc_close(struct sock *sk);
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr,
		    const struct in6_addr *src_addr);
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
			 const struct in6_addr *src_addr);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
int igmp6_init(void);
void igmp6_cleanup(void);
int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex);

// Anycast memberships of interfaces and sockets.
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_ac_close(struct sock *sk);
void ipv6_ac_destroy_dev(struct inet6_dev *idev);
bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev,
			     const struct in6_addr *addr);
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);
}

// ---- address configuration through netlink and ioctl, labels, link information ----
extern "C" {
// The global address hash: every address of every namespace, 16 buckets.
#define IN6_ADDR_HSIZE_SHIFT 4
#define IN6_ADDR_HSIZE (1 << IN6_ADDR_HSIZE_SHIFT)
extern struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];

size_t inet6_ifaddr_msgsize(void);
int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx,
		   const struct in6_addr *peer_pfx, unsigned int plen, u32 ifa_flags,
		   u32 prefered_lft, u32 valid_lft);
int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx,
		   unsigned int plen);
int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev);
int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq,
		      int event, unsigned int flags);

// The address label table (entries of a namespace; RTNL not needed).
int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
		   u32 label, int replace);
int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex);
}
