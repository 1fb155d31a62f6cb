// Temporary definitions of functions other IPv6 files provide, so that this branch links and
// its suites run; each is the minimal behaviour of "nothing configured".
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/rawv6.h>
#include <net/transp_v6.h>
#include <norvo/errno.h>

// PENDING(v6addr)
int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int)
{
	// Zero means the address is not ours, whatever address or device is asked about.
	return 0;
}
// PENDING(v6addr)
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *, struct net_device *,
				     int)
{
	return nullptr;
}
// PENDING(v6addr)
void inet6_ifa_finish_destroy(struct inet6_ifaddr *) {}
// PENDING(v6addr)
int ipv6_chk_home_addr(struct net *, const struct in6_addr *)
{
	return 0;
}
// PENDING(v6nd)
void ipv6_sock_mc_close(struct sock *) {}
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
bool ipv6_chk_mcast_addr(struct net_device *, const struct in6_addr *, const struct in6_addr *)
{
	// No group counts as joined, which agrees with ipv6_sock_mc_join() above always failing.
	return false;
}
// PENDING(v6nd)
void ndisc_send_na(struct net_device *, struct neighbour *, const struct in6_addr *,
		   const struct in6_addr *, bool, bool, bool, bool)
{
}
// PENDING(v6nd)
void ndisc_send_redirect(struct sk_buff *, const struct in6_addr *) {}
// PENDING(v6nd)
struct neigh_table nd_tbl;
// PENDING(v6route)
int ipv6_route_ioctl(struct net *, unsigned int, void __user *)
{
	return -EINVAL;
}
// PENDING(v6route)
void ip6_route_input(struct sk_buff *) {}
// PENDING(v6route)
static struct rt6_info pending_null_route;
// Every lookup shares this one static route. It is never null, so callers learn of the failure
// from dst.error, not from the pointer.
static struct dst_entry *pending_no_route(void)
{
	pending_null_route.dst.error = -ENETUNREACH;
	// The object is static and must never be released to zero. Each call sets the count back to 1
	// << 30 (1073741824) instead of adding one, which leaves ample room for callers' dst_release()
	// calls, and for extra holds before the int overflows.
	atomic_set(&pending_null_route.dst.__refcnt, 1 << 30);
	return &pending_null_route.dst;
}
// PENDING(v6route)
struct dst_entry *ip6_route_output(struct net *, const struct sock *, struct flowi6 *)
{
	// The flow is ignored: any destination yields the unreachable route.
	return pending_no_route();
}
// PENDING(v6route)
struct dst_entry *ip6_route_lookup(struct net *, struct flowi6 *, int)
{
	return pending_no_route();
}
// PENDING(v6route)
int ip6_route_get_saddr(struct net *, struct rt6_info *, const struct in6_addr *, unsigned int,
			struct in6_addr *)
{
	// The output address is left unwritten, so callers must not read it after this error.
	return -EADDRNOTAVAIL;
}
// PENDING(v6cfg)
int addrconf_add_ifaddr(struct net *, void __user *)
{
	return -ENODEV;
}
// PENDING(v6cfg)
int addrconf_del_ifaddr(struct net *, void __user *)
{
	return -ENODEV;
}
// PENDING(v6cfg)
int addrconf_set_dstaddr(struct net *, void __user *)
{
	return -ENODEV;
}
// PENDING(v6sock)
int raw6_local_deliver(struct sk_buff *, int)
{
	// Zero reports that no raw socket took the packet; the skb is neither consumed nor changed
	// here.
	return 0;
}
// PENDING(v6sock)
int rawv6_rcv(struct sock *, struct sk_buff *skb)
{
	// The receive handler owns the skb, so it has to free it even though nothing is queued;
	// otherwise each packet would leak.
	kfree_skb(skb);
	return 0;
}
// PENDING(v6sock)
struct proto rawv6_prot;
// PENDING(v6sock)
void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}
// PENDING(v6sock)
void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}
