// The IPv6 state of one network namespace: the net.ipv6 knobs, the interface configuration
// records "all" and "default", routing (tables, special routes, collection timer, route
// operations), the control sockets of ICMPv6, neighbour discovery and MLD, and the statistics
// directory. Its counters live in netns_mib.
//
// Plain ints are written through their sysctl and read without a lock. Routing tables are
// written under the routing-netlink lock and read under RCU.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/list.h>
#include <norvo/timer_types.h>
#include <net/dst_ops.h>
#include <net/inet_frag.h>

struct ctl_table_header;
struct ipv6_devconf;
struct rt6_info;
struct rt6_statistics;
struct fib6_table;
struct fib_rules_ops;
struct inet_peer_base;
struct sock;
struct proc_dir_entry;
struct hlist_head;

struct netns_sysctl_ipv6 {
	struct ctl_table_header *hdr; // "net/ipv6"
	struct ctl_table_header *route_hdr; // "net/ipv6/route"
	struct ctl_table_header *icmp_hdr; // "net/ipv6/icmp"
	struct ctl_table_header *frags_hdr;
	struct ctl_table_header *xfrm6_hdr; // the "xfrm6_gc_thresh" entry under net/ipv6
	// net.ipv6.*
	int bindv6only;
	int anycast_src_echo_reply;
	int flowlabel_consistency;
	int auto_flowlabels;
	int fwmark_reflect;
	int idgen_retries;
	int idgen_delay; // ticks
	// net.ipv6.route.* (ticks where the entry shows seconds or ms)
	int flush_delay;
	int ip6_rt_max_size;
	int ip6_rt_gc_min_interval;
	int ip6_rt_gc_timeout;
	int ip6_rt_gc_interval;
	int ip6_rt_gc_elasticity;
	int ip6_rt_mtu_expires;
	int ip6_rt_min_advmss;
	// net.ipv6.icmp.ratelimit (ticks)
	int icmpv6_time;
};

struct netns_ipv6 {
	struct netns_sysctl_ipv6 sysctl;
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	struct inet_peer_base *peers; // per-destination metrics of routes outside a table
	struct proc_dir_entry *proc_net_devsnmp6; // "dev_snmp6"
	struct netns_frags frags; // reassembly limits and the memory its queues hold

	// Routing.
	struct dst_ops ip6_dst_ops; // this namespace's copy, with its entry counter
	struct rt6_info *ip6_null_entry;
	struct rt6_info *ip6_prohibit_entry;
	struct rt6_info *ip6_blk_hole_entry;
	struct rt6_statistics *rt6_stats;
	struct timer_list ip6_fib_timer; // route collection
	struct hlist_head *fib_table_hash; // 256 chains, by table id & 255
	struct fib6_table *fib6_main_tbl;
	struct fib6_table *fib6_local_tbl;
	struct fib_rules_ops *fib6_rules_ops;
	bool fib6_has_custom_rules;
	unsigned int ip6_rt_gc_expire; // ticks
	unsigned long ip6_rt_last_gc; // jiffies
	atomic_t fib6_sernum; // route-tree serial numbers; starts at 1
	atomic_t dev_addr_genid; // moves with every address change

	// Control sockets.
	struct sock **icmp_sk; // one per possible CPU
	struct sock *ndisc_sk;
	struct sock *igmp_sk;
	struct sock *mc_autojoin_sk;
	struct sock *tcp_sk; // TCP's replies that belong to no full socket

	// Multicast routing.
	struct list_head mr6_tables; // (r) RCU or the routing-netlink lock, (w) the latter
	struct fib_rules_ops *mr6_rules_ops;
};
