// Temporary definitions of what other parts of IPv6 provide, so that this branch links and its
// suites run before they are merged. Removed at integration.
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/rtnetlink.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// PENDING(v6core)
const struct in6_addr in6addr_any = {};
// PENDING(v6core)
const struct in6_addr in6addr_linklocal_allrouters = { { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
							   0, 0, 0, 2 } } };

// PENDING(v6core)
int __ipv6_addr_type(const struct in6_addr *addr)
{
	__be32 st = addr->s6_addr32[0];

	if ((st & htonl(0xE0000000)) != htonl(0x00000000) &&
	    (st & htonl(0xE0000000)) != htonl(0xE0000000))
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
	if ((st & htonl(0xFF000000)) == htonl(0xFF000000)) {
		int s = addr->s6_addr[1] & 0x0f;

		switch (s) {
		case 1:
			return 0x10012;
		case 2:
			return 0x20022;
		case 5:
			return 0x50042;
		default:
			return (s << 16) | IPV6_ADDR_MULTICAST;
		}
	}
	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return 0x20021;
	if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
		return 0x50041;
	if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
		return 0xE0001;
	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return IPV6_ADDR_ANY;
			if (addr->s6_addr32[3] == htonl(0x00000001))
				return 0x20011;
			return 0xE0081;
		}
		if (addr->s6_addr32[2] == htonl(0x0000ffff))
			return 0xE1000;
	}
	return 0xE0001;
}

// PENDING(v6addr)
struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
// PENDING(v6addr)
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *, const struct in6_addr *,
				   const struct in6_addr *, int, int, u32, u32, u32)
{
	return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
}
// PENDING(v6addr)
void ipv6_del_addr(struct inet6_ifaddr *) {}
// PENDING(v6addr)
void addrconf_dad_start(struct inet6_ifaddr *) {}
// PENDING(v6addr)
void addrconf_verify_rtnl(void) {}
// PENDING(v6addr)
void ipv6_ifa_notify(int, struct inet6_ifaddr *) {}
// PENDING(v6addr)
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *, struct net_device *,
				     int)
{
	return nullptr;
}
// PENDING(v6addr)
int ipv6_get_lladdr(struct net_device *, struct in6_addr *, u32)
{
	return -EADDRNOTAVAIL;
}
// PENDING(v6addr)
struct inet6_dev *addrconf_add_dev(struct net_device *)
{
	return (struct inet6_dev *)ERR_PTR(-ENOBUFS);
}
// PENDING(v6addr)
void addrconf_prefix_route(const struct in6_addr *, int, struct net_device *, unsigned long, u32)
{
}
// PENDING(v6addr)
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *, unsigned long *)
{
	return CLEANUP_PREFIX_RT_NOP;
}
// PENDING(v6addr)
void cleanup_prefix_route(struct inet6_ifaddr *, unsigned long, bool) {}
// PENDING(v6addr)
void addrconf_mod_rs_timer(struct inet6_dev *, unsigned long) {}
// PENDING(v6addr)
void inet6_ifa_finish_destroy(struct inet6_ifaddr *) {}

// PENDING(v6nd)
int ipv6_sock_mc_join(struct sock *, int, const struct in6_addr *)
{
	return -ENODEV;
}
// PENDING(v6nd)
int ipv6_sock_mc_drop(struct sock *, int, const struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}
// PENDING(v6nd)
void ndisc_send_rs(struct net_device *, const struct in6_addr *, const struct in6_addr *) {}

// PENDING(v6addr): address configuration's start-up registers these.
static int __init v6cfg_pending_init(void)
{
	int err = ipv6_addr_label_init();

	if (err)
		return err;
	ipv6_addr_label_rtnl_register();
	rtnl_af_register(&inet6_ops);
	rtnl_register(PF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, nullptr);
	rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf,
		      nullptr);
	return if6_proc_init();
}
device_initcall(v6cfg_pending_init);
