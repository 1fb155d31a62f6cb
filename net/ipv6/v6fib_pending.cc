// Temporary stand-ins for what other IPv6 files provide, so that this branch links and its
// suites run on their own. Deleted when the branches are merged.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>

// PENDING(v6route)
void inet6_rt_notify(int, struct rt6_info *, struct nl_info *) {}

// PENDING(v6route)
int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
	struct rt6_rtnl_dump_arg *arg = (struct rt6_rtnl_dump_arg *)p_arg;
	struct sk_buff *skb = arg->skb;
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;

	// Port id and sequence number are copied from the request so that the reader can match the
	// reply; NLM_F_MULTI marks it as one part of a longer dump. Null means the skb has no room
	// left for the header.
	nlh = nlmsg_put(skb, NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq,
			RTM_NEWROUTE, sizeof(*rtm), NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	// Space reserved in the skb is not cleared, so fields not set below would otherwise carry
	// stale kernel memory to user space.
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt->rt6i_dst.plen;
	rtm->rtm_src_len = (u8)rt->rt6i_src.plen;
	// The header field has only 8 bits: table 1000 appears here as 232, while RTA_TABLE below
	// carries the full id.
	rtm->rtm_table = rt->rt6i_table ? (u8)rt->rt6i_table->tb6_id : 0;
	if (nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr) ||
	    nla_put_u32(skb, RTA_TABLE, rt->rt6i_table ? rt->rt6i_table->tb6_id : 0) ||
	    nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric)) {
		// Trims the skb back to where this message began, so that a route is dumped whole or not
		// at all.
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	// Sets the final message length, now that the attributes are in.
	nlmsg_end(skb, nlh);
	return 0;
}

// PENDING(v6route)
static int pending_ifdown(struct rt6_info *rt, void *arg)
{
	struct net_device *dev = (struct net_device *)arg;

	// A negative result tells the tree walk to delete the route, zero to keep it. A null device
	// matches every route.
	return (!dev || rt->dst.dev == dev) ? -1 : 0;
}

void rt6_ifdown(struct net *net, struct net_device *dev)
{
	fib6_clean_all(net, pending_ifdown, dev);
}

// PENDING(v6route)
int icmp6_dst_gc(void)
{
	return 0;
}

// PENDING(v6cfg)
int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *,
		       unsigned int, struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}

// PENDING(v6route): the special routes, the route defaults and /proc/net/ipv6_route.
static struct rt6_info *pending_special(int error)
{
	// Builds a route that only reports an error. Zeroed memory covers the fields not set here; the
	// caller owns the result.
	struct rt6_info *rt = (struct rt6_info *)kzalloc(sizeof(*rt), GFP_KERNEL);

	if (!rt)
		return nullptr;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->dst.__use = 1;
	rt->dst.obsolete = -1;
	rt->dst.error = (short)error;
	// The path points back to the entry itself, as no other dst is stacked beneath it.
	rt->dst.path = &rt->dst;
	// Shares the default metrics array, flagged read-only so that a write does not alter it for
	// other routes.
	dst_init_metrics(&rt->dst, dst_default_metrics, true);
	atomic_set(&rt->rt6i_ref, 1);
	rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
	// 4294967295 is the largest metric, hence the least preferred.
	rt->rt6i_metric = ~0u;
	rt->rt6i_protocol = RTPROT_KERNEL_V6;
	// A zeroed list head is not a valid empty list; it has to point to itself.
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

static const struct file_operations pending_ipv6_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipv6_route_open,
	.release = seq_release_net,
};

static int pending_route_net_init(struct net *net)
{
	net->ipv6.ip6_null_entry = pending_special(-ENETUNREACH);
	net->ipv6.ip6_prohibit_entry = pending_special(-EACCES);
	net->ipv6.ip6_blk_hole_entry = pending_special(-EINVAL);
	// All three are checked together, as the namespace needs every one of them.
	if (!net->ipv6.ip6_null_entry || !net->ipv6.ip6_prohibit_entry ||
	    !net->ipv6.ip6_blk_hole_entry)
		return -ENOMEM;
	net->ipv6.sysctl.ip6_rt_gc_interval = 30 * HZ;
	net->ipv6.sysctl.ip6_rt_gc_timeout = 60 * HZ;
	return 0;
}

static void pending_route_net_exit(struct net *net)
{
	// kfree() accepts null, and the entries are freed directly, whatever their reference count.
	kfree(net->ipv6.ip6_null_entry);
	kfree(net->ipv6.ip6_prohibit_entry);
	kfree(net->ipv6.ip6_blk_hole_entry);
}

static struct pernet_operations pending_route_ops = {
	.list = {},
	.init = pending_route_net_init,
	.exit = pending_route_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int pending_route_late_init(struct net *net)
{
	// Mode 0 selects the default, a file readable by everyone.
	proc_create("ipv6_route", 0, net->proc_net, &pending_ipv6_route_fops);
	return 0;
}

static void pending_route_late_exit(struct net *net)
{
	remove_proc_entry("ipv6_route", net->proc_net);
}

static struct pernet_operations pending_route_late_ops = {
	.list = {},
	.init = pending_route_late_init,
	.exit = pending_route_late_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init v6fib_pending_init(void)
{
	// The special routes come first so that they exist before fib6_init() runs, and the proc file
	// last, once tables and rules are up. Namespace exit hooks run in reverse order, so the file
	// disappears before the routes are freed. The first error skips the remaining steps.
	int err = register_pernet_subsys(&pending_route_ops);

	if (!err)
		err = fib6_init();
	if (!err)
		err = fib6_rules_init();
	if (!err)
		err = register_pernet_subsys(&pending_route_late_ops);
	return err;
}
device_initcall(v6fib_pending_init);
