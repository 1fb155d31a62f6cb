// What the route files share: the per-CPU uncached lists, the cache-slot checks and the
// per-device switches that routing reads.
#pragma once
#include <net/route.h>
#include <norvo/inetdevice.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/ip.h>
#include <norvo/igmp.h>

// IPv4's route check, in line for the per-packet users of a cached route: the entry stays
// usable while it asks to be checked on every use and its namespace's generation has not moved.
static inline bool ipv4_dst_usable(const struct dst_entry *dst)
{
	return dst->obsolete == DST_OBSOLETE_FORCE_CHK &&
	       ((const struct rtable *)dst)->rt_genid == rt_genid_ipv4(dev_net(dst->dev));
}

// The ops' check of an entry that is nearly always IPv4's own: that one without the indirect
// call; blackhole entries and other families still ask their ops.
static __always_inline bool ipv4_dst_ops_check(struct dst_entry *dst, u32 cookie)
{
	if (likely(dst->ops == &ipv4_dst_ops))
		return ipv4_dst_usable(dst);
	return dst->ops->check(dst, cookie) != nullptr;
}

// Whether dst_check(dst, 0) keeps an IPv4 user's entry, in line: the cached routes of a
// connection's set-up (the connect's, the SYN-ACK's, the child's) are checked once each.
static __always_inline bool ipv4_dst_valid(struct dst_entry *dst)
{
	return !dst->obsolete || ipv4_dst_ops_check(dst, 0);
}

struct uncached_list {
	spinlock_t lock;
	struct list_head head; // rtable.rt_uncached
};

extern "C" {
bool rt_is_expired(const struct rtable *rth);
bool rt_cache_valid(const struct rtable *rt);
// Builds the entry of a resolved output flow (the last step of __ip_route_output_key).
struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4,
				int orig_oif, struct net_device *dev_out, unsigned int flags);
// The exception paths shared with the socket entry points (route_sock.cc).
void __build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct iphdr *iph,
		      int oif, u8 tos, u8 prot, u32 mark, int flow_flags);
void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4,
		      bool kill_route);
void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu);
// A socket's output interface, mark, TOS and protocol as route keys see them.
void rt_sk_flow_fields(const struct sock *sk, int *oif, u32 *mark, u8 *tos, u8 *prot);
// The key of a socket's own connected flow; false when it has none to give.
bool build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk);
// The mark of an answer to a packet carrying mark: reflected only when the namespace says so.
u32 ip4_reply_mark(struct net *net, u32 mark);
// The bucket of a destination in a next hop's exception table.
u32 fnhe_hashfun(__be32 daddr);
}

// Route-localnet read against a given namespace's "all" (the input path has it at hand).
#define IN_DEV_NET_ROUTE_LOCALNET(in_dev, net) \
	(IPV4_DEVCONF_ALL(net, ROUTE_LOCALNET) || IN_DEV_CONF_GET((in_dev), ROUTE_LOCALNET))
