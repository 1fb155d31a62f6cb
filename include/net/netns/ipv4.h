// The IPv4 state of one network namespace.
#pragma once
#include <asm/atomic.h>
#include <norvo/seqlock.h>
#include <norvo/uidgid.h>
#include <net/inet_frag.h>
#include <norvo/list.h>

struct ctl_table_header;
struct ipv4_devconf;
struct inet_peer_base;
struct hlist_head;
struct fib_table;
struct fib_rules_ops;
struct sock;

struct netns_ipv4 {
	// AF_INET sockets and the per-namespace net.ipv4 knobs (af_inet.cc, sysctl_net_ipv4.cc).
	// Plain ints are written through their sysctl and read without a lock.
	struct ctl_table_header *ipv4_hdr; // the "net/ipv4" table of this namespace
	struct ctl_table_header *xfrm4_hdr; // the "xfrm4_gc_thresh" entry under net/ipv4
	struct local_ports {
		seqlock_t lock;
		int range[2];
	} ip_local_ports;
	struct ping_group_range {
		seqlock_t lock;
		kgid_t range[2];
	} ping_group_range;
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_errors_use_inbound_ifaddr;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	int sysctl_tcp_ecn;
	unsigned long *sysctl_local_reserved_ports; // 65536 bits
	int sysctl_ip_no_pmtu_disc;
	int sysctl_ip_fwd_use_pmtu;
	int sysctl_ip_nonlocal_bind;
	int sysctl_fwmark_reflect;
	int sysctl_tcp_fwmark_accept;
	int sysctl_tcp_mtu_probing;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_probe_threshold;
	u32 sysctl_tcp_probe_interval;

	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr; // the "ip_forward" entry under net/ipv4
	atomic_t rt_genid; // cached routes of an older generation are stale
	atomic_t dev_addr_genid; // moves with every address change; part of the dump sequence
	// Route entries (net/ipv4/route.cc).
	struct inet_peer_base *peers; // the namespace's inet peer tree
	struct ctl_table_header *route_hdr; // the "flush" entry under net/ipv4/route

	// Routing tables and policy rules (written under the routing-netlink lock, read under RCU)
	struct fib_rules_ops *rules_ops;
	bool fib_has_custom_rules; // set by the first rule change; never cleared
	struct fib_table *fib_local; // tables 255, 254 and 253 when they exist
	struct fib_table *fib_main;
	struct fib_table *fib_default;
	int fib_num_tclassid_users; // next hops and rules with realms
	struct hlist_head *fib_table_hash; // FIB_TABLE_HASHSZ buckets, by id & 255
	struct sock *fibnl; // the FIB-lookup netlink protocol's kernel socket

	// ICMP (net/ipv4/icmp.cc): one control socket per possible CPU, made by the namespace's
	// start-up and used only by the CPU it belongs to, under its socket lock.
	struct sock **icmp_sk; // per-CPU (alloc_percpu)
	// TCP (net/ipv4/tcp_ipv4.cc): one control socket per possible CPU that sends the resets
	// and ACKs that have no full socket; used with bottom halves off by its own CPU only.
	struct sock **tcp_sk; // per-CPU (alloc_percpu)
	// Fragment reassembly (net/ipv4/ip_fragment.cc): memory, thresholds and queue lifetime.
	struct netns_frags frags;
	struct ctl_table_header *frags_hdr; // the ipfrag_* entries under net/ipv4
	// IGMP: the kernel socket through which addresses marked for automatic joining join.
	struct sock *mc_autojoin_sk;
	// Multicast routing (net/ipv4/ipmr.cc): its tables (RCU list, written under the
	// routing-netlink lock) and the rule set that chooses one for a packet.
	struct list_head mr_tables;
	struct fib_rules_ops *mr_rules_ops;
};
