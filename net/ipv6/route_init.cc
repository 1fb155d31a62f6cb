// IPv6 routing start-up and per-namespace set-up: the route object cache, each namespace's
// destination operations and special routes, its peer store, the net.ipv6.route knobs, the
// files /proc/net/ipv6_route and /proc/net/rt6_stats, and the order in which the trie, the
// policy rules and the routing-netlink handlers come up.
//
// A namespace's special routes are written only here and at loopback registration; the knobs
// are plain integers read without locks by the collection.
#include <net/ip6_route.h>
#include <net/xfrm_path.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>
#include "route_internal.h"

// ---- net.ipv6.route ----

static int ipv6_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *buffer,
				     size_t *lenp, loff_t *ppos)
{
	struct net *net = (struct net *)ctl->extra1;
	int delay, err;

	if (!write)
		return -EINVAL;
	// The collection runs with the delay that was set before this write.
	delay = net->ipv6.sysctl.flush_delay;
	err = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (err)
		return err;
	fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
	return 0;
}

static constinit const struct ctl_table ipv6_route_table_template[] = {
	{
		.procname = "flush",
		.maxlen = sizeof(int),
		.mode = 0200,
		.proc_handler = ipv6_sysctl_rtcache_flush,
	},
	{
		.procname = "gc_thresh",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "max_size",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "gc_min_interval",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "gc_timeout",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "gc_interval",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "gc_elasticity",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "mtu_expires",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "min_adv_mss",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "gc_min_interval_ms",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_ms_jiffies,
	},
	{}
};

struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
	struct ctl_table *table;

	table = (struct ctl_table *)kmalloc(sizeof(ipv6_route_table_template), GFP_KERNEL);
	if (!table)
		return nullptr;
	memcpy(table, ipv6_route_table_template, sizeof(ipv6_route_table_template));
	table[0].data = &net->ipv6.sysctl.flush_delay;
	table[0].extra1 = net;
	table[1].data = &net->ipv6.ip6_dst_ops.gc_thresh;
	table[2].data = &net->ipv6.sysctl.ip6_rt_max_size;
	table[3].data = &net->ipv6.sysctl.ip6_rt_gc_min_interval;
	table[4].data = &net->ipv6.sysctl.ip6_rt_gc_timeout;
	table[5].data = &net->ipv6.sysctl.ip6_rt_gc_interval;
	table[6].data = &net->ipv6.sysctl.ip6_rt_gc_elasticity;
	table[7].data = &net->ipv6.sysctl.ip6_rt_mtu_expires;
	table[8].data = &net->ipv6.sysctl.ip6_rt_min_advmss;
	table[9].data = &net->ipv6.sysctl.ip6_rt_gc_min_interval;
	// A namespace of another user namespace shows no routing knobs at all.
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	return table;
}

// ---- /proc/net/rt6_stats ----

static int rt6_stats_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	const struct rt6_statistics *s = net->ipv6.rt6_stats;

	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
		   s->fib_rt_alloc, s->fib_rt_entries, s->fib_rt_cache,
		   dst_entries_get_slow(&net->ipv6.ip6_dst_ops), s->fib_discarded_routes);
	return 0;
}

static int rt6_stats_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, rt6_stats_seq_show);
}

static const struct file_operations rt6_stats_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt6_stats_seq_open,
	.release = single_release_net,
};

// ---- /proc/net/ipv6_route (the listing is the trie's) ----

static const struct file_operations ipv6_route_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipv6_route_open,
	.release = seq_release_net,
};

// ---- per-namespace set-up ----

static struct rt6_info *ip6_special_dup(struct net *net, const struct rt6_info *tmpl)
{
	struct rt6_info *rt = (struct rt6_info *)kmalloc(sizeof(*tmpl), GFP_KERNEL);

	if (!rt)
		return nullptr;
	memcpy(rt, tmpl, sizeof(*tmpl));
	rt->dst.path = &rt->dst;
	rt->dst.ops = &net->ipv6.ip6_dst_ops;
	dst_init_metrics(&rt->dst, ip6_template_metrics, true);
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

static int ip6_route_net_init(struct net *net)
{
	memcpy(&net->ipv6.ip6_dst_ops, &ip6_dst_ops_template, sizeof(net->ipv6.ip6_dst_ops));
	if (dst_entries_init(&net->ipv6.ip6_dst_ops) < 0)
		return -ENOMEM;

	net->ipv6.ip6_null_entry = ip6_special_dup(net, &ip6_null_entry_template);
	if (!net->ipv6.ip6_null_entry)
		goto out_ip6_dst_entries;
	net->ipv6.ip6_prohibit_entry = ip6_special_dup(net, &ip6_prohibit_entry_template);
	if (!net->ipv6.ip6_prohibit_entry)
		goto out_ip6_null_entry;
	net->ipv6.ip6_blk_hole_entry = ip6_special_dup(net, &ip6_blk_hole_entry_template);
	if (!net->ipv6.ip6_blk_hole_entry)
		goto out_ip6_prohibit_entry;

	net->ipv6.sysctl.flush_delay = 0;
	net->ipv6.sysctl.ip6_rt_max_size = 4096;
	net->ipv6.sysctl.ip6_rt_gc_min_interval = HZ / 2;
	net->ipv6.sysctl.ip6_rt_gc_timeout = 60 * HZ;
	net->ipv6.sysctl.ip6_rt_gc_interval = 30 * HZ;
	net->ipv6.sysctl.ip6_rt_gc_elasticity = 9;
	net->ipv6.sysctl.ip6_rt_mtu_expires = 10 * 60 * HZ;
	// The smallest IPv6 MTU less the IPv6 and TCP headers.
	net->ipv6.sysctl.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
	net->ipv6.ip6_rt_gc_expire = 30 * HZ;
	return 0;

out_ip6_prohibit_entry:
	kfree(net->ipv6.ip6_prohibit_entry);
out_ip6_null_entry:
	kfree(net->ipv6.ip6_null_entry);
out_ip6_dst_entries:
	dst_entries_destroy(&net->ipv6.ip6_dst_ops);
	return -ENOMEM;
}

static void ip6_special_free(struct rt6_info *rt)
{
	if (rt->rt6i_idev)
		in6_dev_put(rt->rt6i_idev);
	kfree(rt);
}

static void ip6_route_net_exit(struct net *net)
{
	ip6_special_free(net->ipv6.ip6_null_entry);
	ip6_special_free(net->ipv6.ip6_prohibit_entry);
	ip6_special_free(net->ipv6.ip6_blk_hole_entry);
	dst_entries_destroy(&net->ipv6.ip6_dst_ops);
}

static int ip6_route_net_init_late(struct net *net)
{
	proc_create("ipv6_route", 0, net->proc_net, &ipv6_route_proc_fops);
	proc_create("rt6_stats", 0444, net->proc_net, &rt6_stats_seq_fops);
	return 0;
}

static void ip6_route_net_exit_late(struct net *net)
{
	remove_proc_entry("ipv6_route", net->proc_net);
	remove_proc_entry("rt6_stats", net->proc_net);
}

static struct pernet_operations ip6_route_net_ops = {
	.init = ip6_route_net_init,
	.exit = ip6_route_net_exit,
};

static int ipv6_inetpeer_init(struct net *net)
{
	struct inet_peer_base *bp = (struct inet_peer_base *)kmalloc(sizeof(*bp), GFP_KERNEL);

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv6.peers = bp;
	return 0;
}

static void ipv6_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv6.peers;

	net->ipv6.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

static struct pernet_operations ipv6_inetpeer_ops = {
	.init = ipv6_inetpeer_init,
	.exit = ipv6_inetpeer_exit,
};

static struct pernet_operations ip6_route_net_late_ops = {
	.init = ip6_route_net_init_late,
	.exit = ip6_route_net_exit_late,
};

// ---- start-up ----

int __init ip6_route_init(void)
{
	int ret;

	ret = -ENOMEM;
	ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0,
					   SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_cachep)
		goto out;
	ip6_dst_ops_template.kmem_cachep = ip6_dst_cachep;

	ret = dst_entries_init(&ip6_dst_blackhole_ops);
	if (ret)
		goto out_kmem_cache;

	ret = register_pernet_subsys(&ipv6_inetpeer_ops);
	if (ret)
		goto out_dst_entries;

	ret = register_pernet_subsys(&ip6_route_net_ops);
	if (ret)
		goto out_register_inetpeer;

	ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cachep;

	// The initial namespace's loopback device was registered before this code ran.
	ip6_route_bind_special(&init_net, init_net.loopback_dev);

	ret = fib6_init();
	if (ret)
		goto out_register_subsys;

	ret = xfrm6_init();
	if (ret)
		goto out_fib6_init;

	ret = fib6_rules_init();
	if (ret)
		goto xfrm6_init;

	ret = register_pernet_subsys(&ip6_route_net_late_ops);
	if (ret)
		goto fib6_rules_init_late;

	ret = -ENOBUFS;
	if (__rtnl_register(PF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr) ||
	    __rtnl_register(PF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr) ||
	    __rtnl_register(PF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr, nullptr))
		goto out_register_late_subsys;

	ret = register_netdevice_notifier(&ip6_route_dev_notifier);
	if (ret)
		goto out_register_late_subsys;
	return 0;

out_register_late_subsys:
	rtnl_unregister(PF_INET6, RTM_NEWROUTE);
	rtnl_unregister(PF_INET6, RTM_DELROUTE);
	rtnl_unregister(PF_INET6, RTM_GETROUTE);
	unregister_pernet_subsys(&ip6_route_net_late_ops);
fib6_rules_init_late:
	fib6_rules_cleanup();
xfrm6_init:
	xfrm6_fini();
out_fib6_init:
	fib6_gc_cleanup();
out_register_subsys:
	unregister_pernet_subsys(&ip6_route_net_ops);
out_register_inetpeer:
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_dst_entries:
	dst_entries_destroy(&ip6_dst_blackhole_ops);
out_kmem_cache:
	kmem_cache_destroy(ip6_dst_cachep);
out:
	return ret;
}

void ip6_route_cleanup(void)
{
	unregister_netdevice_notifier(&ip6_route_dev_notifier);
	unregister_pernet_subsys(&ip6_route_net_late_ops);
	fib6_rules_cleanup();
	xfrm6_fini();
	fib6_gc_cleanup();
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
	unregister_pernet_subsys(&ip6_route_net_ops);
	dst_entries_destroy(&ip6_dst_blackhole_ops);
	kmem_cache_destroy(ip6_dst_cachep);
}
