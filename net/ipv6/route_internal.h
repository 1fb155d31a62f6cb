// Private to the IPv6 route files (route.cc, route_config.cc, route_addrconf.cc, route_init.cc):
// the allocation and copy helpers they share, the destination-operation templates and the
// special-route templates that the per-namespace set-up copies.
#pragma once
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/route.h> // DST_HOST

struct ipv6_route_info;

extern "C" {
extern struct dst_ops ip6_dst_ops_template;
extern struct dst_ops ip6_dst_blackhole_ops;
extern const struct rt6_info ip6_null_entry_template;
extern const struct rt6_info ip6_prohibit_entry_template;
extern const struct rt6_info ip6_blk_hole_entry_template;
extern const u32 ip6_template_metrics[RTAX_MAX];
extern struct kmem_cache *ip6_dst_cachep;

// A zeroed route of the namespace's operations on dev (counted device reference), no user
// reference, obsolete -1, peer store of table (or the namespace's), empty sibling ring.
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
			       struct fib6_table *table);
// Points the three special routes of net at its loopback device (IPv6 state counted).
void ip6_route_bind_special(struct net *net, struct net_device *lo);
// Drops the special routes' references on the loopback device's IPv6 state.
void ip6_route_unbind_special(struct net *net);
// The ICMP destination list's cleaner, run by rt6_ifdown.
void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg);
// Whether the route, or the nearest ancestor it was copied from that expires, has expired.
bool rt6_check_expired(const struct rt6_info *rt);
// Climbs from fn to the next node that carries routes, through source trees on the way.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, struct in6_addr *saddr);
// A /128 host copy of ort for dest, not in any table, holding ort as its origin.
struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest);
// Route feedback: the path-MTU and redirect operations of the destination cache.
void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void rt6_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
}

// The peer store a route's metrics peer comes from, or the bound peer.
enum : unsigned long { RT6_PEER_BASE_TAG = 1UL };

static inline bool rt6_has_peer(const struct rt6_info *rt)
{
	return rt->_rt6i_peer && !(rt->_rt6i_peer & RT6_PEER_BASE_TAG);
}

static inline struct inet_peer *rt6_peer_ptr(const struct rt6_info *rt)
{
	return rt6_has_peer(rt) ? (struct inet_peer *)rt->_rt6i_peer : nullptr;
}

static inline void rt6_init_peer(struct rt6_info *rt, struct inet_peer_base *base)
{
	rt->_rt6i_peer = (unsigned long)base | RT6_PEER_BASE_TAG;
}

// The decoded router preference of the flag word: low 1, medium 2, high 3, invalid 0.
static inline int rt6_decode_pref(u32 flags)
{
	return (int)(((flags & RT6F_PREF_MASK) >> 27) ^ 2);
}
