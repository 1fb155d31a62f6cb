// The extended protocol counters of a network namespace ("TcpExt" in /proc/net/netstat): their
// identifiers and the increment the protocols use. The per-CPU blocks are <net/netns/mib.h>'s.
#pragma once
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <norvo/percpu.h>

// Identifier = position in the printed list; slot 0 carries no counter.
enum {
	NORVO_MIB_NUM = 0,
	NORVO_MIB_ARPFILTER = 10, // requests not answered because of arp_filter
};

// Bottom halves off (receive path): the current CPU's block without further protection.
#define NET_INC_STATS_BH(net, field) this_cpu_inc((net)->mib.net_statistics->mibs[field])
