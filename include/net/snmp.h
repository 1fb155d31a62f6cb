// The extended protocol counters of a network namespace ("TcpExt" in /proc/net/netstat): their
// identifiers and the increment the protocols use. The per-CPU blocks are <net/netns/mib.h>'s.
#pragma once
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <norvo/percpu.h>
#include <norvo/bottom_half.h>
#include <norvo/atomic-long.h>

// Identifier = position in the printed list; slot 0 carries no counter.
enum {
	// Each value below is used as is to index the mibs array of net_statistics, with no range
	// check on the way. Renumbering or reusing one would move counts under another name in the
	// printed list, so the values stay consecutive and a new counter goes at the end.
	NORVO_MIB_NUM = 0,
	NORVO_MIB_SYNCOOKIESSENT = 1,
	NORVO_MIB_SYNCOOKIESRECV = 2,
	NORVO_MIB_SYNCOOKIESFAILED = 3,
	NORVO_MIB_EMBRYONICRSTS = 4,
	NORVO_MIB_PRUNECALLED = 5,
	NORVO_MIB_RCVPRUNED = 6,
	NORVO_MIB_OFOPRUNED = 7,
	NORVO_MIB_OUTOFWINDOWICMPS = 8,
	NORVO_MIB_LOCKDROPPEDICMPS = 9,
	NORVO_MIB_ARPFILTER = 10,
	NORVO_MIB_TIMEWAITED = 11,
	NORVO_MIB_TIMEWAITRECYCLED = 12,
	NORVO_MIB_TIMEWAITKILLED = 13,
	NORVO_MIB_PAWSPASSIVEREJECTED = 14,
	NORVO_MIB_PAWSACTIVEREJECTED = 15,
	NORVO_MIB_PAWSESTABREJECTED = 16,
	NORVO_MIB_DELAYEDACKS = 17,
	NORVO_MIB_DELAYEDACKLOCKED = 18,
	NORVO_MIB_DELAYEDACKLOST = 19,
	NORVO_MIB_LISTENOVERFLOWS = 20,
	NORVO_MIB_LISTENDROPS = 21,
	NORVO_MIB_TCPPREQUEUED = 22,
	NORVO_MIB_TCPDIRECTCOPYFROMBACKLOG = 23,
	NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE = 24,
	NORVO_MIB_TCPPREQUEUEDROPPED = 25,
	NORVO_MIB_TCPHPHITS = 26,
	NORVO_MIB_TCPHPHITSTOUSER = 27,
	NORVO_MIB_TCPPUREACKS = 28,
	NORVO_MIB_TCPHPACKS = 29,
	NORVO_MIB_TCPRENORECOVERY = 30,
	NORVO_MIB_TCPSACKRECOVERY = 31,
	NORVO_MIB_TCPSACKRENEGING = 32,
	NORVO_MIB_TCPFACKREORDER = 33,
	NORVO_MIB_TCPSACKREORDER = 34,
	NORVO_MIB_TCPRENOREORDER = 35,
	NORVO_MIB_TCPTSREORDER = 36,
	NORVO_MIB_TCPFULLUNDO = 37,
	NORVO_MIB_TCPPARTIALUNDO = 38,
	NORVO_MIB_TCPDSACKUNDO = 39,
	NORVO_MIB_TCPLOSSUNDO = 40,
	NORVO_MIB_TCPLOSTRETRANSMIT = 41,
	NORVO_MIB_TCPRENOFAILURES = 42,
	NORVO_MIB_TCPSACKFAILURES = 43,
	NORVO_MIB_TCPLOSSFAILURES = 44,
	NORVO_MIB_TCPFASTRETRANS = 45,
	NORVO_MIB_TCPFORWARDRETRANS = 46,
	NORVO_MIB_TCPSLOWSTARTRETRANS = 47,
	NORVO_MIB_TCPTIMEOUTS = 48,
	NORVO_MIB_TCPLOSSPROBES = 49,
	NORVO_MIB_TCPLOSSPROBERECOVERY = 50,
	NORVO_MIB_TCPRENORECOVERYFAIL = 51,
	NORVO_MIB_TCPSACKRECOVERYFAIL = 52,
	NORVO_MIB_TCPSCHEDULERFAILED = 53,
	NORVO_MIB_TCPRCVCOLLAPSED = 54,
	NORVO_MIB_TCPDSACKOLDSENT = 55,
	NORVO_MIB_TCPDSACKOFOSENT = 56,
	NORVO_MIB_TCPDSACKRECV = 57,
	NORVO_MIB_TCPDSACKOFORECV = 58,
	NORVO_MIB_TCPABORTONDATA = 59,
	NORVO_MIB_TCPABORTONCLOSE = 60,
	NORVO_MIB_TCPABORTONMEMORY = 61,
	NORVO_MIB_TCPABORTONTIMEOUT = 62,
	NORVO_MIB_TCPABORTONLINGER = 63,
	NORVO_MIB_TCPABORTFAILED = 64,
	NORVO_MIB_TCPMEMORYPRESSURES = 65,
	NORVO_MIB_TCPSACKDISCARD = 66,
	NORVO_MIB_TCPDSACKIGNOREDOLD = 67,
	NORVO_MIB_TCPDSACKIGNOREDNOUNDO = 68,
	NORVO_MIB_TCPSPURIOUSRTOS = 69,
	NORVO_MIB_TCPMD5NOTFOUND = 70,
	NORVO_MIB_TCPMD5UNEXPECTED = 71,
	NORVO_MIB_SACKSHIFTED = 72,
	NORVO_MIB_SACKMERGED = 73,
	NORVO_MIB_SACKSHIFTFALLBACK = 74,
	NORVO_MIB_TCPBACKLOGDROP = 75,
	NORVO_MIB_TCPMINTTLDROP = 76,
	NORVO_MIB_TCPDEFERACCEPTDROP = 77,
	NORVO_MIB_IPRPFILTER = 78,
	NORVO_MIB_TCPTIMEWAITOVERFLOW = 79,
	NORVO_MIB_TCPREQQFULLDOCOOKIES = 80,
	NORVO_MIB_TCPREQQFULLDROP = 81,
	NORVO_MIB_TCPRETRANSFAIL = 82,
	NORVO_MIB_TCPRCVCOALESCE = 83,
	NORVO_MIB_TCPOFOQUEUE = 84,
	NORVO_MIB_TCPOFODROP = 85,
	NORVO_MIB_TCPOFOMERGE = 86,
	NORVO_MIB_TCPCHALLENGEACK = 87,
	NORVO_MIB_TCPSYNCHALLENGE = 88,
	NORVO_MIB_TCPFASTOPENACTIVE = 89,
	NORVO_MIB_TCPFASTOPENACTIVEFAIL = 90,
	NORVO_MIB_TCPFASTOPENPASSIVE = 91,
	NORVO_MIB_TCPFASTOPENPASSIVEFAIL = 92,
	NORVO_MIB_TCPFASTOPENLISTENOVERFLOW = 93,
	NORVO_MIB_TCPFASTOPENCOOKIEREQD = 94,
	NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES = 95,
	NORVO_MIB_BUSYPOLLRXPACKETS = 96,
	NORVO_MIB_TCPAUTOCORKING = 97,
	NORVO_MIB_TCPFROMZEROWINDOWADV = 98,
	NORVO_MIB_TCPTOZEROWINDOWADV = 99,
	NORVO_MIB_TCPWANTZEROWINDOWADV = 100,
	NORVO_MIB_TCPSYNRETRANS = 101,
	NORVO_MIB_TCPORIGDATASENT = 102,
	NORVO_MIB_TCPHYSTARTTRAINDETECT = 103,
	NORVO_MIB_TCPHYSTARTTRAINCWND = 104,
	NORVO_MIB_TCPHYSTARTDELAYDETECT = 105,
	NORVO_MIB_TCPHYSTARTDELAYCWND = 106,
	NORVO_MIB_TCPACKSKIPPEDSYNRECV = 107,
	NORVO_MIB_TCPACKSKIPPEDPAWS = 108,
	NORVO_MIB_TCPACKSKIPPEDSEQ = 109,
	NORVO_MIB_TCPACKSKIPPEDFINWAIT2 = 110,
	NORVO_MIB_TCPACKSKIPPEDTIMEWAIT = 111,
	// The highest identifier: with slot 0 the block needs 113 entries. A counter added after it
	// takes 113, and both the array and the printed list have to grow with it, or the increment
	// writes past the block.
	NORVO_MIB_TCPACKSKIPPEDCHALLENGE = 112,
};

// The increments. The _BH forms are for callers with bottom halves already off (the receive
// path, timers); the plain forms may run in process context. A 32-bit counter is one
// interruptible per-CPU add either way; a 64-bit IP counter is two words under the CPU's update
// sequence, so the plain form keeps bottom halves off while it writes.
#define SNMP_INC_STATS(mib, field) this_cpu_inc((mib)->mibs[field])
// The amount goes to the running CPU's copy alone, so a counter's value is the sum over all CPUs'
// copies.
#define SNMP_ADD_STATS(mib, field, val) this_cpu_add((mib)->mibs[field], (val))
// The decrement may run on another CPU than the increment it undoes. One copy then wraps below
// zero, but the sum still comes out right in 32 bits: 1 on one CPU and 0xffffffff on another add
// up to 0. A single CPU's copy therefore means nothing by itself.
#define SNMP_DEC_STATS(mib, field) this_cpu_dec((mib)->mibs[field])

#define NET_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.net_statistics, field)
// Expands to the same add as the plain form; the name only records the caller's context.
#define NET_INC_STATS_BH(net, field) SNMP_INC_STATS((net)->mib.net_statistics, field)
#define NET_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->mib.net_statistics, field, val)
#define NET_ADD_STATS_BH(net, field, val) SNMP_ADD_STATS((net)->mib.net_statistics, field, val)

// Nothing ties the field to the block: a NORVO_MIB_ value passed here would compile and count in
// an unrelated slot.
#define ICMP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.icmp_statistics, field)
#define ICMP_INC_STATS_BH(net, field) SNMP_INC_STATS((net)->mib.icmp_statistics, field)
// Per-type message counts: received messages at their type, sent ones at 0x100 + type.
#define ICMPMSGIN_INC_STATS(net, type) atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[(type) & 0xff])
// The mask keeps the type within 0 to 255, so sent messages use slots 0x100 to 0x1ff: type 8
// counts at 0x108 when sent and at 8 when received. These are shared atomic counters, not per-CPU
// ones, which is why one form serves every context.
#define ICMPMSGOUT_INC_STATS(net, type) \
	atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[0x100 + ((type) & 0xff)])

#define TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define TCP_INC_STATS_BH(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define TCP_DEC_STATS(net, field) SNMP_DEC_STATS((net)->mib.tcp_statistics, field)

// UDP and UDP-Lite share their identifiers; the flag picks the namespace's block.
#define UDP_INC_STATS(net, field, is_udplite) \
	SNMP_INC_STATS((is_udplite) ? (net)->mib.udplite_statistics : (net)->mib.udp_statistics, field)
#define UDP_INC_STATS_BH(net, field, is_udplite) UDP_INC_STATS(net, field, is_udplite)

// Bottom halves must be off from before the block is looked up until the sequence ends. A softirq
// updating the same block midway would begin a second write: a sequence of 4 goes to 5, then to 6,
// and a reader would take that even value for a finished update.
static inline void IP_ADD_STATS_BH(struct net *net, int field, u64 val)
{
	struct ipstats_mib *m = this_cpu_ptr(net->mib.ip_statistics);

	// The sequence is odd while the counter is being written, so a reader on another CPU can tell
	// that it may have seen one new word and one old, and read again.
	write_seqcount_begin(&m->syncp);
	m->mibs[field] += val;
	write_seqcount_end(&m->syncp);
}

static inline void IP_INC_STATS_BH(struct net *net, int field)
{
	IP_ADD_STATS_BH(net, field, 1);
}

// Bottom halves go off before the per-CPU lookup inside the call, which also keeps the task on
// that CPU, and come back on only once the sequence is even again. The disabling nests, so a
// caller that already has them off gets the right count too, at some extra cost.
static inline void IP_ADD_STATS(struct net *net, int field, u64 val)
{
	local_bh_disable();
	IP_ADD_STATS_BH(net, field, val);
	local_bh_enable();
}

static inline void IP_INC_STATS(struct net *net, int field)
{
	IP_ADD_STATS(net, field, 1);
}
