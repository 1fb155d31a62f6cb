// The protocol counters of a network namespace: per-CPU blocks incremented on the current CPU
// without locks and summed over all possible CPUs by readers. The 64-bit IP counters are read
// under each CPU's update sequence so that a reader never sees a torn value.
#pragma once
#include <norvo/types.h>
#include <norvo/seqlock.h>
#include <norvo/percpu.h>
#include <norvo/atomic-long.h>

// The IP counters (64-bit); identifiers as the SNMP files number them, index 0 is no counter.
// The four ECN counters are consecutive: the receive path indexes them by the header's ECN bits.
enum {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INPKTS = 1,
	IPSTATS_MIB_INOCTETS = 2,
	IPSTATS_MIB_INDELIVERS = 3,
	IPSTATS_MIB_OUTFORWDATAGRAMS = 4,
	IPSTATS_MIB_OUTPKTS = 5,
	IPSTATS_MIB_OUTOCTETS = 6,
	IPSTATS_MIB_INHDRERRORS = 7,
	IPSTATS_MIB_INTOOBIGERRORS = 8,
	IPSTATS_MIB_INNOROUTES = 9,
	IPSTATS_MIB_INADDRERRORS = 10,
	IPSTATS_MIB_INUNKNOWNPROTOS = 11,
	IPSTATS_MIB_INTRUNCATEDPKTS = 12,
	IPSTATS_MIB_INDISCARDS = 13,
	IPSTATS_MIB_OUTDISCARDS = 14,
	IPSTATS_MIB_OUTNOROUTES = 15,
	IPSTATS_MIB_REASMTIMEOUT = 16,
	IPSTATS_MIB_REASMREQDS = 17,
	IPSTATS_MIB_REASMOKS = 18,
	IPSTATS_MIB_REASMFAILS = 19,
	IPSTATS_MIB_FRAGOKS = 20,
	IPSTATS_MIB_FRAGFAILS = 21,
	IPSTATS_MIB_FRAGCREATES = 22,
	IPSTATS_MIB_INMCASTPKTS = 23,
	IPSTATS_MIB_OUTMCASTPKTS = 24,
	IPSTATS_MIB_INBCASTPKTS = 25,
	IPSTATS_MIB_OUTBCASTPKTS = 26,
	IPSTATS_MIB_INMCASTOCTETS = 27,
	IPSTATS_MIB_OUTMCASTOCTETS = 28,
	IPSTATS_MIB_INBCASTOCTETS = 29,
	IPSTATS_MIB_OUTBCASTOCTETS = 30,
	IPSTATS_MIB_CSUMERRORS = 31,
	IPSTATS_MIB_NOECTPKTS = 32,
	IPSTATS_MIB_ECT1PKTS = 33,
	IPSTATS_MIB_ECT0PKTS = 34,
	IPSTATS_MIB_CEPKTS = 35,
};

// The ICMP counters. The per-type identifiers follow the printed type order (destination
// unreachable, time exceeded, parameter problem, source quench, redirect, echo, echo reply,
// timestamp, timestamp reply, address mask, address mask reply); the per-type counts themselves
// are kept in the message array, indexed by type (+ 0x100 for sent messages).
enum {
	ICMP_MIB_NUM = 0,
	ICMP_MIB_INMSGS = 1,
	ICMP_MIB_INERRORS = 2,
	ICMP_MIB_INDESTUNREACHS = 3,
	ICMP_MIB_INTIMEEXCDS = 4,
	ICMP_MIB_INPARMPROBS = 5,
	ICMP_MIB_INSRCQUENCHS = 6,
	ICMP_MIB_INREDIRECTS = 7,
	ICMP_MIB_INECHOS = 8,
	ICMP_MIB_INECHOREPS = 9,
	ICMP_MIB_INTIMESTAMPS = 10,
	ICMP_MIB_INTIMESTAMPREPS = 11,
	ICMP_MIB_INADDRMASKS = 12,
	ICMP_MIB_INADDRMASKREPS = 13,
	ICMP_MIB_OUTMSGS = 14,
	ICMP_MIB_OUTERRORS = 15,
	ICMP_MIB_OUTDESTUNREACHS = 16,
	ICMP_MIB_OUTTIMEEXCDS = 17,
	ICMP_MIB_OUTPARMPROBS = 18,
	ICMP_MIB_OUTSRCQUENCHS = 19,
	ICMP_MIB_OUTREDIRECTS = 20,
	ICMP_MIB_OUTECHOS = 21,
	ICMP_MIB_OUTECHOREPS = 22,
	ICMP_MIB_OUTTIMESTAMPS = 23,
	ICMP_MIB_OUTTIMESTAMPREPS = 24,
	ICMP_MIB_OUTADDRMASKS = 25,
	ICMP_MIB_OUTADDRMASKREPS = 26,
	ICMP_MIB_CSUMERRORS = 27,
};

// The TCP counters; MaxConn is stored as -1 and printed signed.
enum {
	TCP_MIB_NUM = 0,
	TCP_MIB_RTOALGORITHM = 1,
	TCP_MIB_RTOMIN = 2,
	TCP_MIB_RTOMAX = 3,
	TCP_MIB_MAXCONN = 4,
	TCP_MIB_ACTIVEOPENS = 5,
	TCP_MIB_PASSIVEOPENS = 6,
	TCP_MIB_ATTEMPTFAILS = 7,
	TCP_MIB_ESTABRESETS = 8,
	TCP_MIB_CURRESTAB = 9,
	TCP_MIB_INSEGS = 10,
	TCP_MIB_OUTSEGS = 11,
	TCP_MIB_RETRANSSEGS = 12,
	TCP_MIB_INERRS = 13,
	TCP_MIB_OUTRSTS = 14,
	TCP_MIB_CSUMERRORS = 15,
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

// The ICMPv6 counters (namespace: per-CPU unsigned longs; interface: atomics).
enum {
	ICMP6_MIB_NUM = 0,
	ICMP6_MIB_INMSGS = 1,
	ICMP6_MIB_INERRORS = 2,
	ICMP6_MIB_OUTMSGS = 3,
	ICMP6_MIB_OUTERRORS = 4,
	ICMP6_MIB_CSUMERRORS = 5,
};
#define ICMP6_MIB_COUNTERS 6
#define ICMP6MSG_MIB_COUNTERS 512 // received at the type, sent at 256 + type

struct icmpv6_mib {
	unsigned long mibs[ICMP6_MIB_COUNTERS];
};
struct icmpv6_mib_device {
	atomic_long_t mibs[ICMP6_MIB_COUNTERS];
};
struct icmpv6msg_mib {
	atomic_long_t mibs[ICMP6MSG_MIB_COUNTERS];
};
struct icmpv6msg_mib_device {
	atomic_long_t mibs[ICMP6MSG_MIB_COUNTERS];
};

struct netns_mib {
	struct tcp_mib __percpu *tcp_statistics;
	struct ipstats_mib __percpu *ip_statistics;
	struct linux_mib __percpu *net_statistics;
	struct udp_mib __percpu *udp_statistics;
	struct udp_mib __percpu *udplite_statistics;
	struct icmp_mib __percpu *icmp_statistics;
	struct icmpmsg_mib *icmpmsg_statistics;
	// IPv6 (made and freed by the IPv6 family's per-namespace set-up).
	struct udp_mib __percpu *udp_stats_in6;
	struct udp_mib __percpu *udplite_stats_in6;
	struct ipstats_mib __percpu *ipv6_statistics;
	struct icmpv6_mib __percpu *icmpv6_statistics;
	struct icmpv6msg_mib *icmpv6msg_statistics; // shared by all CPUs
};

extern "C" {
// One 32-bit counter of a per-CPU block summed over all possible CPUs.
unsigned long snmp_fold_field(void __percpu *mib, int offt);
// One 64-bit counter, each CPU's value read under that CPU's update sequence.
u64 snmp_fold_field64(void __percpu *mib, int offt, size_t syncp_offset);
}
