// The IPv4 state of one network namespace.
#pragma once
#include <asm/atomic.h>

struct ctl_table_header;
struct ipv4_devconf;

struct netns_ipv4 {
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr; // the "ip_forward" entry under net/ipv4
	atomic_t rt_genid; // cached routes of an older generation are stale
	atomic_t dev_addr_genid; // moves with every address change; part of the dump sequence
	// STAND-IN: the extended counters belong to the namespace's per-CPU mib record (see
	// <net/snmp.h>); ARP counts its filtered requests here until that is built.
	atomic_t net_statistics[113];
};
