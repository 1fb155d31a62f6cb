// The protocol counters of a network namespace.
#pragma once
#include <net/net_namespace.h>

// Extended counters (the "TcpExt" group): identifier = position in the printed list.
enum {
	NORVO_MIB_NUM = 0,
	NORVO_MIB_ARPFILTER = 10, // requests not answered because of arp_filter
	__NORVO_MIB_MAX = 113,
};

// STAND-IN: the counters are per-CPU arrays in the namespace's mib record, summed when
// /proc/net/netstat prints them; that record is not built, so the extended counters are one
// array of atomics in the namespace's IPv4 state.
#define NET_INC_STATS_BH(net, field) atomic_inc(&(net)->ipv4.net_statistics[field])
#define NET_GET_STATS(net, field) atomic_read(&(net)->ipv4.net_statistics[field])
