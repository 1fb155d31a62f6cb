// Next-hop exceptions: per-destination facts learned at run time (a gateway from an accepted
// ICMP redirect, a path MTU from "fragmentation needed") hung off the FIB next hop that
// reaches the destination; route entries for that destination bind to the exception and take
// its gateway and MTU. Also the redirects this host sends as a router, with their per-host
// back-off, and the MTU an IPv4 entry reports.
//
// fnhe_lock (bottom halves off) serialises every change to any exception and every binding;
// lookups walk the chains under RCU and may meet an exception being reused for another
// destination, which is why binding re-checks the address under the lock. A reset after a
// flush happens lazily, at the next binding, by comparing fnhe_genid.
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip_fib.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <norvo/inetdevice.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/jhash.h>
#include <norvo/net.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "route_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "IPv4: " fmt

static DEFINE_SPINLOCK(fnhe_lock);

static u32 fnhe_hashrnd;
static bool fnhe_hashrnd_done;
static struct static_key fnhe_hashrnd_once = STATIC_KEY_INIT_TRUE;

u32 fnhe_hashfun(__be32 daddr)
{
	u32 hval;

	if (static_key_true(&fnhe_hashrnd_once))
		__net_get_random_once(&fnhe_hashrnd, sizeof(fnhe_hashrnd), &fnhe_hashrnd_done,
				      &fnhe_hashrnd_once);
	hval = jhash_1word((__force u32)daddr, fnhe_hashrnd);
	// The 32-bit multiplicative hash, top FNHE_HASH_SHIFT bits.
	return (hval * 0x9e370001U) >> (32 - FNHE_HASH_SHIFT);
}

static void fill_route_from_fnhe(struct rtable *rt, struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->dst.expires = fnhe->fnhe_expires;
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= RTCF_REDIRECTED;
		rt->rt_gateway = fnhe->fnhe_gw;
		rt->rt_uses_gateway = 1;
	}
}

static void fnhe_put_slot(struct rtable **slot)
{
	struct rtable *rt = rcu_dereference_protected(*slot, 1);

	if (rt) {
		RCU_INIT_POINTER(*slot, nullptr);
		rt_free(rt);
	}
}

void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	fnhe_put_slot(&fnhe->fnhe_rth_input);
	fnhe_put_slot(&fnhe->fnhe_rth_output);
}

// The least recently used of a full chain (the first of equals).
static struct fib_nh_exception *fnhe_oldest(struct fnhe_hash_bucket *hash)
{
	struct fib_nh_exception *fnhe, *oldest = nullptr;

	for (fnhe = rcu_dereference_protected(hash->chain, 1); fnhe;
	     fnhe = rcu_dereference_protected(fnhe->fnhe_next, 1)) {
		if (!oldest || time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp))
			oldest = fnhe;
	}
	fnhe_flush_routes(oldest);
	return oldest;
}

notrace struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
	struct fib_nh_exception *fnhe;

	if (!hash)
		return nullptr;
	for (fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe;
	     fnhe = rcu_dereference(fnhe->fnhe_next)) {
		if (fnhe->fnhe_daddr == daddr)
			return fnhe;
	}
	return nullptr;
}

void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu,
			   unsigned long expires)
{
	struct fnhe_hash_bucket *hash;
	struct fib_nh_exception *fnhe;
	struct rtable *rt;
	int depth, i;
	u32 hval = fnhe_hashfun(daddr);

	spin_lock_bh(&fnhe_lock);

	hash = rcu_dereference_protected(nh->nh_exceptions, 1);
	if (!hash) {
		hash = (struct fnhe_hash_bucket *)kcalloc(FNHE_HASH_SIZE, sizeof(*hash), GFP_ATOMIC);
		if (!hash)
			goto out_unlock;
		rcu_assign_pointer(nh->nh_exceptions, hash);
	}
	hash += hval;

	depth = 0;
	for (fnhe = rcu_dereference_protected(hash->chain, 1); fnhe;
	     fnhe = rcu_dereference_protected(fnhe->fnhe_next, 1)) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}

	if (fnhe) {
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu) {
			fnhe->fnhe_pmtu = pmtu;
			fnhe->fnhe_expires = expires ? expires : 1;
		}
		// Entries already bound see the news at once.
		rt = rcu_dereference_protected(fnhe->fnhe_rth_input, 1);
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
		rt = rcu_dereference_protected(fnhe->fnhe_rth_output, 1);
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
	} else {
		if (depth > FNHE_RECLAIM_DEPTH) {
			fnhe = fnhe_oldest(hash);
		} else {
			fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
			if (!fnhe)
				goto out_unlock;
			fnhe->fnhe_next = hash->chain;
			rcu_assign_pointer(hash->chain, fnhe);
		}
		fnhe->fnhe_genid = fnhe_genid(dev_net(nh->nh_dev));
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		fnhe->fnhe_expires = expires;

		// Users of the entries cached in the next hop itself must re-resolve so that
		// they meet the new exception.
		rt = rcu_dereference_protected(nh->nh_rth_input, 1);
		if (rt)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
		for_each_possible_cpu(i) {
			struct rtable *prt =
				rcu_dereference_protected(*per_cpu_ptr(nh->nh_pcpu_rth_output, i), 1);

			if (prt)
				prt->dst.obsolete = DST_OBSOLETE_KILL;
		}
	}
	fnhe->fnhe_stamp = jiffies;

out_unlock:
	spin_unlock_bh(&fnhe_lock);
}

bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr)
{
	bool ret = false;

	spin_lock_bh(&fnhe_lock);
	if (daddr == fnhe->fnhe_daddr) {
		struct rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input
							      : &fnhe->fnhe_rth_output;
		struct rtable *orig = rcu_dereference_protected(*porig, 1);
		int genid = fnhe_genid(dev_net(rt->dst.dev));

		if (fnhe->fnhe_genid != genid) {
			// A flush since the facts were learned: forget them.
			fnhe->fnhe_genid = genid;
			fnhe->fnhe_gw = 0;
			fnhe->fnhe_pmtu = 0;
			fnhe->fnhe_expires = 0;
			fnhe_flush_routes(fnhe);
			orig = nullptr;
		}
		fill_route_from_fnhe(rt, fnhe);
		if (!rt->rt_gateway)
			rt->rt_gateway = daddr;

		if (!(rt->dst.flags & DST_NOCACHE)) {
			rcu_assign_pointer(*porig, rt);
			if (orig)
				rt_free(orig);
			ret = true;
		}
		fnhe->fnhe_stamp = jiffies;
	}
	spin_unlock_bh(&fnhe_lock);
	return ret;
}

// ---- keys ----

void __build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct iphdr *iph,
			     int oif, u8 tos, u8 prot, u32 mark, int flow_flags)
{
	if (sk) {
		// The socket's own values stand for the caller's.
		rt_sk_flow_fields(sk, &oif, &mark, &tos, &prot);
		flow_flags = 0;
	}
	flowi4_init_output(fl4, oif, mark, tos, RT_SCOPE_UNIVERSE, prot, flow_flags, iph->daddr,
			   iph->saddr, 0, 0);
}

static void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb,
			       const struct sock *sk)
{
	const struct iphdr *iph = ip_hdr(skb);

	__build_flow_key(fl4, sk, iph, skb->dev->ifindex, iph->tos & 0x1e, iph->protocol,
			 skb->mark, 0);
}

// ---- redirects received ----

void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4,
			     bool kill_route)
{
	__be32 new_gw = icmp_hdr(skb)->un.gateway;
	__be32 old_gw = ip_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct in_device *in_dev;
	struct fib_result res;
	struct neighbour *n;
	struct net *net;

	switch (icmp_hdr(skb)->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		break;
	default:
		return;
	}

	if (rt->rt_gateway != old_gw)
		return;

	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return;

	net = dev_net(dev);
	if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) ||
	    ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
		goto reject_redirect;

	if (!IN_DEV_SHARED_MEDIA(in_dev)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			goto reject_redirect;
		if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
			goto reject_redirect;
	} else {
		if (inet_addr_type(net, new_gw) != RTN_UNICAST)
			goto reject_redirect;
	}

	n = ipv4_dst_ops.neigh_lookup(&rt->dst, nullptr, &new_gw);
	if (!n || IS_ERR(n))
		return;
	if (!(n->nud_state & NUD_VALID)) {
		// Only once the advised gateway answers does a later redirect take effect.
		neigh_event_send(n, nullptr);
	} else {
		if (fib_lookup(net, fl4, &res) == 0)
			update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, new_gw, 0, 0);
		if (kill_route)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
		call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	}
	neigh_release(n);
	return;

reject_redirect:
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		__be32 daddr = iph->daddr;
		__be32 saddr = iph->saddr;

		pr_info("Redirect from %pI4 on %s about %pI4 ignored\n"
			"  Advised path = %pI4 -> %pI4\n",
			&old_gw, dev->name, &new_gw, &saddr, &daddr);
	}
}

void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = (struct rtable *)dst;
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;

	__build_flow_key(&fl4, sk, iph, skb->dev->ifindex, iph->tos & 0x1e, iph->protocol,
			 skb->mark, 0);
	__ip_do_redirect(rt, skb, &fl4, true);
}

void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol,
		   int flow_flags)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, nullptr, iph, oif, iph->tos & 0x1e, protocol, mark, flow_flags);
	rt = __ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL_GPL(ipv4_redirect);

// ---- redirects sent ----

void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	struct inet_peer *peer;
	struct net *net;
	int log_martians;
	__be32 gw;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
		rcu_read_unlock();
		return;
	}
	log_martians = IN_DEV_LOG_MARTIANS(in_dev);
	rcu_read_unlock();

	net = dev_net(rt->dst.dev);
	gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
	peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1);
	if (!peer) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		return;
	}

	// Silence long enough: the host may have started listening again.
	if (time_after(jiffies, peer->rate_last + ip_rt_redirect_silence))
		peer->rate_tokens = 0;

	if (peer->rate_tokens >= (u32)ip_rt_redirect_number) {
		peer->rate_last = jiffies;
		goto out_put_peer;
	}

	// Exponential back-off: each redirect waits twice as long as the one before.
	if (peer->rate_tokens == 0 ||
	    time_after(jiffies, peer->rate_last + (ip_rt_redirect_load << peer->rate_tokens))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		peer->rate_last = jiffies;
		++peer->rate_tokens;
		if (log_martians && peer->rate_tokens == (u32)ip_rt_redirect_number &&
		    net_ratelimit())
			pr_warn("host %pI4/if%d ignores redirects for %pI4 to %pI4\n",
				&ip_hdr(skb)->saddr, rt->rt_iif ? rt->rt_iif : skb->dev->ifindex,
				&ip_hdr(skb)->daddr, &gw);
	}
out_put_peer:
	inet_putpeer(peer);
}

// ---- path MTU ----

notrace unsigned int ipv4_mtu(const struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;
	unsigned int mtu = rt->rt_pmtu;

	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (mtu)
		return mtu;

	mtu = dst->dev->mtu;
	if (dst_metric_locked(dst, RTAX_MTU)) {
		if (rt->rt_uses_gateway && mtu > 576)
			mtu = 576;
	}
	return min(mtu, 65535U);
}

void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
	struct dst_entry *dst = &rt->dst;
	struct fib_result res;

	if (dst_metric_locked(dst, RTAX_MTU))
		return;
	if (ipv4_mtu(dst) < mtu)
		return;
	if (mtu < (u32)ip_rt_min_pmtu)
		mtu = ip_rt_min_pmtu;

	if (rt->rt_pmtu == mtu && time_before(jiffies, dst->expires - ip_rt_mtu_expires / 2))
		return;

	rcu_read_lock();
	if (fib_lookup(dev_net(dst->dev), fl4, &res) == 0)
		update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, 0, mtu,
				      jiffies + ip_rt_mtu_expires);
	rcu_read_unlock();
}

void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct rtable *rt = (struct rtable *)dst;
	struct flowi4 fl4;

	if (skb)
		build_skb_flow_key(&fl4, skb, sk);
	else if (!build_sk_flow_key(&fl4, sk))
		return;
	__ip_rt_update_pmtu(rt, &fl4, mtu);
}

void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark,
		      u8 protocol, int flow_flags)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	if (!mark)
		mark = ip4_reply_mark(net, skb->mark);
	__build_flow_key(&fl4, nullptr, iph, oif, iph->tos & 0x1e, protocol, mark, flow_flags);
	rt = __ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL_GPL(ipv4_update_pmtu);
