// Collection of IPv6 routes: the per-namespace timer that ages expiring routes and idle clones
// out of every table, and the one-pass collection that the timer, the destination-cache pressure
// hook, the flush sysctl and neighbour discovery run.
//
// Locking: fib6_gc_lock serialises collections of all namespaces and is the only protector of
// gc_args; each table is aged under its tb6_lock held for writing (through the cleaners of
// ip6_fib.cc). Lock order: fib6_gc_lock, then tb6_lock.
#define pr_fmt(fmt) "IPv6: " fmt

#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/spinlock.h>
#include <norvo/export.h>
#include "ip6_fib_internal.h"

DEFINE_SPINLOCK(fib6_gc_lock);

static struct fib6_gc_args {
	int timeout; // jiffies a clone may stay unused
	int more; // entries that will need a later collection
} gc_args;

// A gateway clone survives only while its next hop is still known as a router.
static bool fib6_gw_is_router(struct rt6_info *rt)
{
	struct neighbour *neigh = nullptr;
	u8 flags = 0;

	if (rt->dst.ops && rt->dst.ops->neigh_lookup)
		neigh = rt->dst.ops->neigh_lookup(&rt->dst, nullptr, &rt->rt6i_gateway);
	if (IS_ERR_OR_NULL(neigh))
		return false;
	flags = neigh->flags;
	neigh_release(neigh);
	return flags & NTF_ROUTER;
}

static int fib6_age(struct rt6_info *rt, void *)
{
	unsigned long now = jiffies;

	if ((rt->rt6i_flags & RT6F_EXPIRES) && rt->dst.expires) {
		if (time_after(now, rt->dst.expires))
			return -1;
		gc_args.more++;
	} else if (rt->rt6i_flags & RT6F_CACHE) {
		if (atomic_read(&rt->dst.__refcnt) == 0 &&
		    time_after_eq(now, rt->dst.lastuse + gc_args.timeout))
			return -1;
		if ((rt->rt6i_flags & RT6F_GATEWAY) && !fib6_gw_is_router(rt))
			return -1;
		gc_args.more++;
	}
	return 0;
}

void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
	unsigned long now;

	if (force) {
		spin_lock_bh(&fib6_gc_lock);
	} else if (!spin_trylock_bh(&fib6_gc_lock)) {
		// Someone is collecting already: try again in a second rather than wait.
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + HZ);
		return;
	}
	gc_args.timeout = expires ? (int)expires : net->ipv6.sysctl.ip6_rt_gc_interval;
	gc_args.more = icmp6_dst_gc();

	fib6_clean_all(net, fib6_age, nullptr);
	now = jiffies;
	net->ipv6.ip6_rt_last_gc = now;

	if (gc_args.more)
		mod_timer(&net->ipv6.ip6_fib_timer,
			  round_jiffies(now + net->ipv6.sysctl.ip6_rt_gc_interval));
	else
		del_timer(&net->ipv6.ip6_fib_timer);
	spin_unlock_bh(&fib6_gc_lock);
}
EXPORT_SYMBOL_GPL(fib6_run_gc);

void fib6_gc_timer_cb(unsigned long arg)
{
	fib6_run_gc(0, (struct net *)arg, true);
}
