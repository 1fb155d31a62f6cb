// Temporary definitions of functions other parts of the IPv6 family define, so that this
// branch links on its own. Each does the least that keeps its callers safe. This file goes
// away when the branches are merged.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/rawv6.h>
#include <net/protocol.h>
#include <norvo/icmpv6.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// PENDING(v6core)
const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
// PENDING(v6core)
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num)
{
	// The slot is overwritten without looking at its old content, so a second registration for the
	// same number replaces the first and still returns 0.
	inet6_protos[num] = prot;
	return 0;
}
// PENDING(v6core)
int inet6_del_protocol(const struct inet6_protocol *, unsigned char num)
{
	// The handler argument is ignored: whatever occupies the slot is cleared, whoever put it
	// there.
	inet6_protos[num] = nullptr;
	return 0;
}
// PENDING(v6core)
int inet6_register_icmp_sender(ip6_icmp_send_t *)
{
	// The sender can be dropped because icmpv6_send calls icmp6_send directly and consults no
	// registered pointer.
	return 0;
}
// PENDING(v6core)
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	icmp6_send(skb, type, code, info);
}
// PENDING(v6core)
int inet6_unregister_icmp_sender(ip6_icmp_send_t *)
{
	return 0;
}
// PENDING(v6core)
int __ipv6_addr_type(const struct in6_addr *addr)
{
	// Multicast is decided by the first byte alone; ff02::1 and ff05::1 give the same result, with
	// no scope bits.
	if (addr->s6_addr[0] == 0xff)
		return IPV6_ADDR_MULTICAST;
	// The mask keeps the top ten bits, so febf::1 reduces to fe80 and matches while fec0::1 does
	// not. Both constants go through htonl because s6_addr32 is in network byte order.
	if ((addr->s6_addr32[0] & htonl(0xffc00000)) == htonl(0xfe800000))
		return IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL;
	if (ipv6_addr_any(addr))
		return IPV6_ADDR_ANY;
	// Loopback has no case of its own: ::1 ends here as plain unicast.
	return IPV6_ADDR_UNICAST;
}
// PENDING(v6core)
bool ipv6_ext_hdr(u8)
{
	return false;
}
// PENDING(v6core)
int ipv6_skip_exthdr(const struct sk_buff *, int start, u8 *, __be16 *)
{
	// No header is stepped over, in line with ipv6_ext_hdr. The next-header and fragment-offset
	// outputs keep what the caller stored in them.
	return start;
}
// PENDING(v6core)
int ip6_dst_hoplimit(struct dst_entry *)
{
	return 64;
}
// PENDING(v6core)
int ip6_dst_lookup(struct sock *, struct dst_entry **, struct flowi6 *)
{
	// The dst output is not written, so callers must test the result before reading it.
	return -ENETUNREACH;
}
// PENDING(v6core)
int ip6_append_data(struct sock *, ip6_getfrag_t, void *, int, int, int, int,
		    struct ipv6_txoptions *, struct flowi6 *, struct rt6_info *, unsigned int, int)
{
	// Nothing is queued, which is why the push below can report success and the flush has nothing
	// to free.
	return -EINVAL;
}
// PENDING(v6core)
int ip6_push_pending_frames(struct sock *)
{
	return 0;
}
// PENDING(v6core)
void ip6_flush_pending_frames(struct sock *)
{
}
// PENDING(v6core)
void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	// The pointer is dead after this, so the last reference must already be gone.
	kfree(idev);
}

// PENDING(v6addr)
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	kfree(ifp);
}
// PENDING(v6addr)
void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
	// The caller's reference is consumed here; ifp may be used afterwards only under another
	// reference.
	in6_ifa_put(ifp);
}
// PENDING(v6addr)
void addrconf_prefix_rcv(struct net_device *, u8 *, int, bool)
{
}
// PENDING(v6addr)
int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int)
{
	return 0;
}
// PENDING(v6addr)
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *, struct net_device *,
				     int)
{
	// Null carries no reference, so there is nothing to put.
	return nullptr;
}
// PENDING(v6addr)
int ipv6_get_lladdr(struct net_device *, struct in6_addr *, u32)
{
	return -EADDRNOTAVAIL;
}

// PENDING(v6cfg)
int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *,
		       unsigned int, struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}
// PENDING(v6cfg)
void inet6_ifinfo_notify(int, struct inet6_dev *)
{
}

// PENDING(v6route)
struct dst_entry *icmp6_dst_alloc(struct net_device *, struct flowi6 *)
{
	// Failure is encoded in the pointer itself: test it with IS_ERR, as a null check would let it
	// through.
	return (struct dst_entry *)ERR_PTR(-ENODEV);
}
// PENDING(v6route)
struct dst_entry *ip6_route_output(struct net *, const struct sock *, struct flowi6 *)
{
	return nullptr;
}
// PENDING(v6route)
struct rt6_info *rt6_lookup(struct net *, const struct in6_addr *, const struct in6_addr *, int,
			    int)
{
	return nullptr;
}
// PENDING(v6route)
int ip6_del_rt(struct rt6_info *)
{
	return -ENOENT;
}
// PENDING(v6route)
struct rt6_info *rt6_add_dflt_router(const struct in6_addr *, struct net_device *, unsigned int)
{
	return nullptr;
}
// PENDING(v6route)
struct rt6_info *rt6_get_dflt_router(const struct in6_addr *, struct net_device *)
{
	// No default router is ever found, and rt6_add_dflt_router yields null as well.
	return nullptr;
}
// PENDING(v6route)
int rt6_route_rcv(struct net_device *, u8 *, int, const struct in6_addr *)
{
	return 0;
}
// PENDING(v6route)
void rt6_mtu_change(struct net_device *, unsigned int)
{
}
// PENDING(v6route)
void rt6_clean_tohost(struct net *, struct in6_addr *)
{
}

// PENDING(v6fib)
void fib6_run_gc(unsigned long, struct net *, bool)
{
}

// PENDING(v6sock)
void raw6_icmp_error(struct sk_buff *, int, u8, u8, int, __be32)
{
}
