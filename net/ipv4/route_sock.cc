// The socket side of next-hop exceptions: route keys built from a socket, and the redirect and
// path-MTU entry points that raw, UDP and ping sockets call from their ICMP error handlers.
// ipv4_sk_update_pmtu runs under the socket's spin lock; it may replace the socket's cached
// route, which the socket lock protects.
#include <net/route.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include "route_internal.h"

void rt_sk_flow_fields(const struct sock *sk, int *oif, u32 *mark, u8 *tos, u8 *prot)
{
	const struct inet_sock *inet = inet_sk(sk);

	*oif = sk->sk_bound_dev_if;
	*mark = sk->sk_mark;
	*tos = (inet->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? 0x01 : 0);
	*prot = inet->hdrincl ? 255 : sk->sk_protocol;
}

bool build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr = inet->inet_daddr;
	int oif;
	u32 mark;
	u8 tos, prot;

	if (!sk)
		return false;
	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	// A source-routed socket's packets go first to the route's first hop.
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	rt_sk_flow_fields(sk, &oif, &mark, &tos, &prot);
	flowi4_init_output(fl4, oif, mark, tos, RT_SCOPE_UNIVERSE, prot,
			   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, daddr,
			   inet->inet_saddr, 0, 0);
	rcu_read_unlock();
	return true;
}

u32 ip4_reply_mark(struct net *net, u32 mark)
{
	return net->ipv4.sysctl_fwmark_reflect ? mark : 0;
}

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = __ip_route_output_key(sock_net(sk), &fl4);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL_GPL(ipv4_sk_redirect);

// Without a usable cached route: resolve one for the socket and the embedded header.
static void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	if (!sk->sk_mark)
		fl4.flowi4_mark = ip4_reply_mark(sock_net(sk), skb->mark);
	rt = __ip_route_output_key(sock_net(sk), &fl4);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct dst_entry *odst = nullptr;
	bool new_route = false;
	struct flowi4 fl4;
	struct rtable *rt;

	bh_lock_sock(sk);
	if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_INTERFACE ||
	    inet_sk(sk)->pmtudisc == IP_PMTUDISC_OMIT)
		goto out;

	odst = sk_dst_get(sk);
	if (sock_owned_by_user(sk) || !odst) {
		__ipv4_sk_update_pmtu(skb, sk, mtu);
		goto out;
	}

	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = (struct rtable *)odst;
	if (odst->obsolete && !odst->ops->check(odst, 0)) {
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		new_route = true;
	}

	__ip_rt_update_pmtu((struct rtable *)rt->dst.path, &fl4, mtu);

	if (!dst_check(&rt->dst, 0)) {
		if (new_route)
			dst_release(&rt->dst);
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		new_route = true;
	}
	if (new_route)
		__sk_dst_set(sk, &rt->dst);

out:
	bh_unlock_sock(sk);
	dst_release(odst);
}
EXPORT_SYMBOL_GPL(ipv4_sk_update_pmtu);
