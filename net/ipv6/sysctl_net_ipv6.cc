// The net.ipv6 tables: the global one (ipv6_rotable, registered once for the initial namespace)
// and the per-namespace one (a copy of ipv6_table_template for every namespace, its data moved
// into that namespace's IPv6 sysctl block), registered together with the per-namespace route
// and ICMPv6 tables that their owners build.
//
// All values are plain integers read without locks by their users; the three registration
// handles of a namespace live in its netns_sysctl_ipv6 and are only touched by its set-up and
// tear-down.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <norvo/icmpv6.h>
#include <net/net_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static int one = 1;

int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

#define IPV6_NET_INT(name, field, handler)                                                   \
	{ .procname = name, .data = &init_net.ipv6.sysctl.field, .maxlen = sizeof(int),      \
	  .mode = 0644, .child = nullptr, .proc_handler = handler, .poll = nullptr,          \
	  .extra1 = nullptr, .extra2 = nullptr }

// In file order. The data pointers name the initial namespace's block only so that a copy can
// be moved onto any namespace by the same offset.
static const struct ctl_table ipv6_table_template[] = {
	IPV6_NET_INT("bindv6only", bindv6only, proc_dointvec),
	IPV6_NET_INT("anycast_src_echo_reply", anycast_src_echo_reply, proc_dointvec),
	IPV6_NET_INT("flowlabel_consistency", flowlabel_consistency, proc_dointvec),
	IPV6_NET_INT("auto_flowlabels", auto_flowlabels, proc_dointvec),
	IPV6_NET_INT("fwmark_reflect", fwmark_reflect, proc_dointvec),
	IPV6_NET_INT("idgen_retries", idgen_retries, proc_dointvec),
	IPV6_NET_INT("idgen_delay", idgen_delay, proc_dointvec_jiffies),
	{},
};

static struct ctl_table ipv6_rotable[] = {
	{ .procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int),
	  .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec, .poll = nullptr,
	  .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "mld_qrv", .data = &sysctl_mld_qrv, .maxlen = sizeof(int), .mode = 0644,
	  .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
	  .extra1 = &one, .extra2 = nullptr },
	{},
};

static int ipv6_sysctl_net_init(struct net *net)
{
	struct ctl_table *ipv6_table, *ipv6_route_table, *ipv6_icmp_table;
	int err = -ENOMEM;

	ipv6_table = (struct ctl_table *)kmalloc(sizeof(ipv6_table_template), GFP_KERNEL);
	if (!ipv6_table)
		goto out;
	memcpy(ipv6_table, ipv6_table_template, sizeof(ipv6_table_template));
	for (size_t i = 0; i < ARRAY_SIZE(ipv6_table_template) - 1; i++)
		ipv6_table[i].data = (char *)ipv6_table[i].data - (char *)&init_net + (char *)net;

	ipv6_route_table = ipv6_route_sysctl_init(net);
	if (!ipv6_route_table)
		goto out_ipv6_table;
	ipv6_icmp_table = ipv6_icmp_sysctl_init(net);
	if (!ipv6_icmp_table)
		goto out_ipv6_route_table;

	net->ipv6.sysctl.hdr = register_net_sysctl(net, "net/ipv6", ipv6_table);
	if (!net->ipv6.sysctl.hdr)
		goto out_ipv6_icmp_table;
	net->ipv6.sysctl.route_hdr = register_net_sysctl(net, "net/ipv6/route", ipv6_route_table);
	if (!net->ipv6.sysctl.route_hdr)
		goto out_unregister_ipv6_table;
	net->ipv6.sysctl.icmp_hdr = register_net_sysctl(net, "net/ipv6/icmp", ipv6_icmp_table);
	if (!net->ipv6.sysctl.icmp_hdr)
		goto out_unregister_route_table;
	return 0;

out_unregister_route_table:
	unregister_net_sysctl_table(net->ipv6.sysctl.route_hdr);
	net->ipv6.sysctl.route_hdr = nullptr;
out_unregister_ipv6_table:
	unregister_net_sysctl_table(net->ipv6.sysctl.hdr);
	net->ipv6.sysctl.hdr = nullptr;
out_ipv6_icmp_table:
	kfree(ipv6_icmp_table);
out_ipv6_route_table:
	kfree(ipv6_route_table);
out_ipv6_table:
	kfree(ipv6_table);
out:
	return err;
}

static void ipv6_sysctl_net_exit(struct net *net)
{
	struct ctl_table *ipv6_table = net->ipv6.sysctl.hdr->ctl_table_arg;
	struct ctl_table *ipv6_route_table = net->ipv6.sysctl.route_hdr->ctl_table_arg;
	struct ctl_table *ipv6_icmp_table = net->ipv6.sysctl.icmp_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv6.sysctl.icmp_hdr);
	unregister_net_sysctl_table(net->ipv6.sysctl.route_hdr);
	unregister_net_sysctl_table(net->ipv6.sysctl.hdr);
	net->ipv6.sysctl.icmp_hdr = nullptr;
	net->ipv6.sysctl.route_hdr = nullptr;
	net->ipv6.sysctl.hdr = nullptr;
	kfree(ipv6_table);
	kfree(ipv6_route_table);
	kfree(ipv6_icmp_table);
}

static struct pernet_operations ipv6_sysctl_net_ops = {
	.list = {},
	.init = ipv6_sysctl_net_init,
	.exit = ipv6_sysctl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static struct ctl_table_header *ip6_header;

int ipv6_sysctl_register(void)
{
	int err;

	ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
	if (!ip6_header)
		return -ENOMEM;
	err = register_pernet_subsys(&ipv6_sysctl_net_ops);
	if (err) {
		unregister_net_sysctl_table(ip6_header);
		ip6_header = nullptr;
	}
	return err;
}

void ipv6_sysctl_unregister(void)
{
	unregister_net_sysctl_table(ip6_header);
	ip6_header = nullptr;
	unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}
