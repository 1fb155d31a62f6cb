// IPv4 route entries: first definitions so the other IPv4 pieces link; the resolvers follow.
#include <net/route.h>
#include <net/ip.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

struct dst_ops ipv4_dst_ops = {
	.family = 2,
};
struct dst_ops ipv4_dst_blackhole_ops = {
	.family = 2,
};
struct ip_rt_acct __percpu *ip_rt_acct;

int ip_rt_max_size;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_silence = (HZ / 50) << 10;
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

void rt_cache_flush(struct net *net)
{
	rt_genid_bump_ipv4(net);
}
EXPORT_SYMBOL(rt_cache_flush);

void ip_rt_multicast_event(struct in_device *) {}
void rt_flush_dev(struct net_device *) {}
void rt_add_uncached_list(struct rtable *) {}
bool rt_cache_route(struct fib_nh *, struct rtable *) { return false; }
void rt_set_nexthop(struct rtable *, __be32, const struct fib_result *, struct fib_nh_exception *,
		    struct fib_info *, u32) {}
void rt_free(struct rtable *) {}
struct rtable *rt_dst_alloc(struct net_device *, bool, bool, bool) { return nullptr; }

int ip_route_input_noref(struct sk_buff *, __be32, __be32, u8, struct net_device *)
{
	return -EINVAL;
}
EXPORT_SYMBOL(ip_route_input_noref);

int ip_error(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip_rt_bug(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

struct rtable *__ip_route_output_key(struct net *, struct flowi4 *)
{
	return (struct rtable *)ERR_PTR(-ENETUNREACH);
}
EXPORT_SYMBOL_GPL(__ip_route_output_key);

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, const struct sock *)
{
	return __ip_route_output_key(net, flp);
}
EXPORT_SYMBOL_GPL(ip_route_output_flow);

struct dst_entry *ipv4_blackhole_route(struct net *, struct dst_entry *dst_orig)
{
	dst_release(dst_orig);
	return (struct dst_entry *)ERR_PTR(-ENOMEM);
}

void ip_rt_get_source(u8 *src, struct sk_buff *, struct rtable *)
{
	src[0] = src[1] = src[2] = src[3] = 0;
}

int inet_rtm_getroute(struct sk_buff *, struct nlmsghdr *) { return -EINVAL; }

struct fib_nh_exception *find_exception(struct fib_nh *, __be32) { return nullptr; }
void update_or_create_fnhe(struct fib_nh *, __be32, __be32, u32, unsigned long) {}
bool rt_bind_exception(struct rtable *, struct fib_nh_exception *, __be32) { return false; }
void fnhe_flush_routes(struct fib_nh_exception *) {}
void ip_do_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}
void ipv4_redirect(struct sk_buff *, struct net *, int, u32, u8, int) {}
EXPORT_SYMBOL_GPL(ipv4_redirect);
void ipv4_sk_redirect(struct sk_buff *, struct sock *) {}
EXPORT_SYMBOL_GPL(ipv4_sk_redirect);
void ip_rt_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
void ipv4_update_pmtu(struct sk_buff *, struct net *, u32, int, u32, u8, int) {}
EXPORT_SYMBOL_GPL(ipv4_update_pmtu);
void ipv4_sk_update_pmtu(struct sk_buff *, struct sock *, u32) {}
EXPORT_SYMBOL_GPL(ipv4_sk_update_pmtu);
void ip_rt_send_redirect(struct sk_buff *) {}
unsigned int ipv4_mtu(const struct dst_entry *dst) { return dst->dev ? dst->dev->mtu : 0; }

int ip_static_sysctl_init(void) { return 0; }

int ip_rt_init(void) { return 0; }
