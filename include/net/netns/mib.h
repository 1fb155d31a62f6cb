// The protocol counters of a network namespace: per-CPU blocks incremented on the current CPU
// without locks and summed over all possible CPUs by readers. The 64-bit IP counters are read
// under each CPU's update sequence so that a reader never sees a torn value.
#pragma once
#include <norvo/types.h>
#include <norvo/seqlock.h>
#include <norvo/percpu.h>
#include <norvo/atomic-long.h>

// The TCP counters whose values are fixed for every namespace (the rest are TCP's).
enum {
	TCP_MIB_NUM = 0,
	TCP_MIB_RTOALGORITHM = 1,
	TCP_MIB_RTOMIN = 2,
	TCP_MIB_RTOMAX = 3,
	TCP_MIB_MAXCONN = 4,
};
#define TCP_MIB_COUNTERS 16

// The UDP and UDP-Lite counters; index 0 is no counter.
enum {
	UDP_MIB_NUM = 0,
	UDP_MIB_INDATAGRAMS = 1,
	UDP_MIB_NOPORTS = 2,
	UDP_MIB_INERRORS = 3,
	UDP_MIB_OUTDATAGRAMS = 4,
	UDP_MIB_RCVBUFERRORS = 5,
	UDP_MIB_SNDBUFERRORS = 6,
	UDP_MIB_CSUMERRORS = 7,
	UDP_MIB_IGNOREDMULTI = 8,
};
#define UDP_MIB_COUNTERS 9

#define IPSTATS_MIB_COUNTERS 36
#define NET_MIB_COUNTERS 113
#define ICMP_MIB_COUNTERS 28
#define ICMPMSG_MIB_COUNTERS 512 // one per ICMP type in each direction

struct tcp_mib {
	unsigned long mibs[TCP_MIB_COUNTERS];
};
struct ipstats_mib {
	u64 mibs[IPSTATS_MIB_COUNTERS];
	seqcount_t syncp; // (w) the owning CPU; readers retry while it moves
};
struct linux_mib {
	unsigned long mibs[NET_MIB_COUNTERS];
};
struct udp_mib {
	unsigned long mibs[UDP_MIB_COUNTERS];
};
struct icmp_mib {
	unsigned long mibs[ICMP_MIB_COUNTERS];
};
struct icmpmsg_mib {
	atomic_long_t mibs[ICMPMSG_MIB_COUNTERS];
};

struct netns_mib {
	struct tcp_mib __percpu *tcp_statistics;
	struct ipstats_mib __percpu *ip_statistics;
	struct linux_mib __percpu *net_statistics;
	struct udp_mib __percpu *udp_statistics;
	struct udp_mib __percpu *udplite_statistics;
	struct icmp_mib __percpu *icmp_statistics;
	struct icmpmsg_mib *icmpmsg_statistics;
};

extern "C" {
// One 32-bit counter of a per-CPU block summed over all possible CPUs.
unsigned long snmp_fold_field(void __percpu *mib, int offt);
// One 64-bit counter, each CPU's value read under that CPU's update sequence.
u64 snmp_fold_field64(void __percpu *mib, int offt, size_t syncp_offset);
}
