// The IPv4 counter and socket-usage files of each namespace's /proc/net: "snmp" (the standard
// MIB groups), "netstat" (the extended counters) and "sockstat" (sockets and memory per
// protocol). The name tables below fix the printed names and their order; the counters
// themselves are the namespace's per-CPU blocks, read without locks and summed over every CPU
// (the 64-bit IP counters through each CPU's update sequence, the message counters atomically).
#include <net/ip.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/raw.h>
#include <net/udplite.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/netns/mib.h>
#include <net/net_namespace.h>
#include <norvo/inetdevice.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/net.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include "proc_internal.h"

// One printed counter: its name and its identifier in the counter block. Each table ends with an
// empty entry.
struct snmp_mib {
	const char *name;
	int entry;
};

#define SNMP_MIB_ITEM(n, e) { n, e }
#define SNMP_MIB_SENTINEL { nullptr, 0 }

static const struct snmp_mib snmp4_ipstats_list[] = {
	SNMP_MIB_ITEM("InReceives", IPSTATS_MIB_INPKTS),
	SNMP_MIB_ITEM("InHdrErrors", IPSTATS_MIB_INHDRERRORS),
	SNMP_MIB_ITEM("InAddrErrors", IPSTATS_MIB_INADDRERRORS),
	SNMP_MIB_ITEM("ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
	SNMP_MIB_ITEM("InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
	SNMP_MIB_ITEM("InDiscards", IPSTATS_MIB_INDISCARDS),
	SNMP_MIB_ITEM("InDelivers", IPSTATS_MIB_INDELIVERS),
	SNMP_MIB_ITEM("OutRequests", IPSTATS_MIB_OUTPKTS),
	SNMP_MIB_ITEM("OutDiscards", IPSTATS_MIB_OUTDISCARDS),
	SNMP_MIB_ITEM("OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
	SNMP_MIB_ITEM("ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
	SNMP_MIB_ITEM("ReasmReqds", IPSTATS_MIB_REASMREQDS),
	SNMP_MIB_ITEM("ReasmOKs", IPSTATS_MIB_REASMOKS),
	SNMP_MIB_ITEM("ReasmFails", IPSTATS_MIB_REASMFAILS),
	SNMP_MIB_ITEM("FragOKs", IPSTATS_MIB_FRAGOKS),
	SNMP_MIB_ITEM("FragFails", IPSTATS_MIB_FRAGFAILS),
	SNMP_MIB_ITEM("FragCreates", IPSTATS_MIB_FRAGCREATES),
	SNMP_MIB_SENTINEL,
};

static const struct snmp_mib snmp4_ipextstats_list[] = {
	SNMP_MIB_ITEM("InNoRoutes", IPSTATS_MIB_INNOROUTES),
	SNMP_MIB_ITEM("InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
	SNMP_MIB_ITEM("InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
	SNMP_MIB_ITEM("OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
	SNMP_MIB_ITEM("InBcastPkts", IPSTATS_MIB_INBCASTPKTS),
	SNMP_MIB_ITEM("OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS),
	SNMP_MIB_ITEM("InOctets", IPSTATS_MIB_INOCTETS),
	SNMP_MIB_ITEM("OutOctets", IPSTATS_MIB_OUTOCTETS),
	SNMP_MIB_ITEM("InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
	SNMP_MIB_ITEM("OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
	SNMP_MIB_ITEM("InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
	SNMP_MIB_ITEM("OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
	SNMP_MIB_ITEM("InCsumErrors", IPSTATS_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
	SNMP_MIB_ITEM("InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
	SNMP_MIB_ITEM("InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
	SNMP_MIB_ITEM("InCEPkts", IPSTATS_MIB_CEPKTS),
	SNMP_MIB_SENTINEL,
};

// ICMP types with a fixed column in the Icmp lines; the entry is the type itself.
static const struct snmp_mib icmpmibmap[] = {
	SNMP_MIB_ITEM("DestUnreachs", 3),
	SNMP_MIB_ITEM("TimeExcds", 11),
	SNMP_MIB_ITEM("ParmProbs", 12),
	SNMP_MIB_ITEM("SrcQuenchs", 4),
	SNMP_MIB_ITEM("Redirects", 5),
	SNMP_MIB_ITEM("Echos", 8),
	SNMP_MIB_ITEM("EchoReps", 0),
	SNMP_MIB_ITEM("Timestamps", 13),
	SNMP_MIB_ITEM("TimestampReps", 14),
	SNMP_MIB_ITEM("AddrMasks", 17),
	SNMP_MIB_ITEM("AddrMaskReps", 18),
	SNMP_MIB_SENTINEL,
};

static const struct snmp_mib snmp4_tcp_list[] = {
	SNMP_MIB_ITEM("RtoAlgorithm", TCP_MIB_RTOALGORITHM),
	SNMP_MIB_ITEM("RtoMin", TCP_MIB_RTOMIN),
	SNMP_MIB_ITEM("RtoMax", TCP_MIB_RTOMAX),
	SNMP_MIB_ITEM("MaxConn", TCP_MIB_MAXCONN),
	SNMP_MIB_ITEM("ActiveOpens", TCP_MIB_ACTIVEOPENS),
	SNMP_MIB_ITEM("PassiveOpens", TCP_MIB_PASSIVEOPENS),
	SNMP_MIB_ITEM("AttemptFails", TCP_MIB_ATTEMPTFAILS),
	SNMP_MIB_ITEM("EstabResets", TCP_MIB_ESTABRESETS),
	SNMP_MIB_ITEM("CurrEstab", TCP_MIB_CURRESTAB),
	SNMP_MIB_ITEM("InSegs", TCP_MIB_INSEGS),
	SNMP_MIB_ITEM("OutSegs", TCP_MIB_OUTSEGS),
	SNMP_MIB_ITEM("RetransSegs", TCP_MIB_RETRANSSEGS),
	SNMP_MIB_ITEM("InErrs", TCP_MIB_INERRS),
	SNMP_MIB_ITEM("OutRsts", TCP_MIB_OUTRSTS),
	SNMP_MIB_ITEM("InCsumErrors", TCP_MIB_CSUMERRORS),
	SNMP_MIB_SENTINEL,
};

static const struct snmp_mib snmp4_udp_list[] = {
	SNMP_MIB_ITEM("InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP_MIB_ITEM("NoPorts", UDP_MIB_NOPORTS),
	SNMP_MIB_ITEM("InErrors", UDP_MIB_INERRORS),
	SNMP_MIB_ITEM("OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP_MIB_ITEM("RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP_MIB_ITEM("SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP_MIB_ITEM("InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("IgnoredMulti", UDP_MIB_IGNOREDMULTI),
	SNMP_MIB_SENTINEL,
};

// The extended counters in identifier order (entry = position).
static const struct snmp_mib snmp4_net_list[] = {
	SNMP_MIB_ITEM("SyncookiesSent", NORVO_MIB_SYNCOOKIESSENT),
	SNMP_MIB_ITEM("SyncookiesRecv", NORVO_MIB_SYNCOOKIESRECV),
	SNMP_MIB_ITEM("SyncookiesFailed", NORVO_MIB_SYNCOOKIESFAILED),
	SNMP_MIB_ITEM("EmbryonicRsts", NORVO_MIB_EMBRYONICRSTS),
	SNMP_MIB_ITEM("PruneCalled", NORVO_MIB_PRUNECALLED),
	SNMP_MIB_ITEM("RcvPruned", NORVO_MIB_RCVPRUNED),
	SNMP_MIB_ITEM("OfoPruned", NORVO_MIB_OFOPRUNED),
	SNMP_MIB_ITEM("OutOfWindowIcmps", NORVO_MIB_OUTOFWINDOWICMPS),
	SNMP_MIB_ITEM("LockDroppedIcmps", NORVO_MIB_LOCKDROPPEDICMPS),
	SNMP_MIB_ITEM("ArpFilter", NORVO_MIB_ARPFILTER),
	SNMP_MIB_ITEM("TW", NORVO_MIB_TIMEWAITED),
	SNMP_MIB_ITEM("TWRecycled", NORVO_MIB_TIMEWAITRECYCLED),
	SNMP_MIB_ITEM("TWKilled", NORVO_MIB_TIMEWAITKILLED),
	SNMP_MIB_ITEM("PAWSPassive", NORVO_MIB_PAWSPASSIVEREJECTED),
	SNMP_MIB_ITEM("PAWSActive", NORVO_MIB_PAWSACTIVEREJECTED),
	SNMP_MIB_ITEM("PAWSEstab", NORVO_MIB_PAWSESTABREJECTED),
	SNMP_MIB_ITEM("DelayedACKs", NORVO_MIB_DELAYEDACKS),
	SNMP_MIB_ITEM("DelayedACKLocked", NORVO_MIB_DELAYEDACKLOCKED),
	SNMP_MIB_ITEM("DelayedACKLost", NORVO_MIB_DELAYEDACKLOST),
	SNMP_MIB_ITEM("ListenOverflows", NORVO_MIB_LISTENOVERFLOWS),
	SNMP_MIB_ITEM("ListenDrops", NORVO_MIB_LISTENDROPS),
	SNMP_MIB_ITEM("TCPPrequeued", NORVO_MIB_TCPPREQUEUED),
	SNMP_MIB_ITEM("TCPDirectCopyFromBacklog", NORVO_MIB_TCPDIRECTCOPYFROMBACKLOG),
	SNMP_MIB_ITEM("TCPDirectCopyFromPrequeue", NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE),
	SNMP_MIB_ITEM("TCPPrequeueDropped", NORVO_MIB_TCPPREQUEUEDROPPED),
	SNMP_MIB_ITEM("TCPHPHits", NORVO_MIB_TCPHPHITS),
	SNMP_MIB_ITEM("TCPHPHitsToUser", NORVO_MIB_TCPHPHITSTOUSER),
	SNMP_MIB_ITEM("TCPPureAcks", NORVO_MIB_TCPPUREACKS),
	SNMP_MIB_ITEM("TCPHPAcks", NORVO_MIB_TCPHPACKS),
	SNMP_MIB_ITEM("TCPRenoRecovery", NORVO_MIB_TCPRENORECOVERY),
	SNMP_MIB_ITEM("TCPSackRecovery", NORVO_MIB_TCPSACKRECOVERY),
	SNMP_MIB_ITEM("TCPSACKReneging", NORVO_MIB_TCPSACKRENEGING),
	SNMP_MIB_ITEM("TCPFACKReorder", NORVO_MIB_TCPFACKREORDER),
	SNMP_MIB_ITEM("TCPSACKReorder", NORVO_MIB_TCPSACKREORDER),
	SNMP_MIB_ITEM("TCPRenoReorder", NORVO_MIB_TCPRENOREORDER),
	SNMP_MIB_ITEM("TCPTSReorder", NORVO_MIB_TCPTSREORDER),
	SNMP_MIB_ITEM("TCPFullUndo", NORVO_MIB_TCPFULLUNDO),
	SNMP_MIB_ITEM("TCPPartialUndo", NORVO_MIB_TCPPARTIALUNDO),
	SNMP_MIB_ITEM("TCPDSACKUndo", NORVO_MIB_TCPDSACKUNDO),
	SNMP_MIB_ITEM("TCPLossUndo", NORVO_MIB_TCPLOSSUNDO),
	SNMP_MIB_ITEM("TCPLostRetransmit", NORVO_MIB_TCPLOSTRETRANSMIT),
	SNMP_MIB_ITEM("TCPRenoFailures", NORVO_MIB_TCPRENOFAILURES),
	SNMP_MIB_ITEM("TCPSackFailures", NORVO_MIB_TCPSACKFAILURES),
	SNMP_MIB_ITEM("TCPLossFailures", NORVO_MIB_TCPLOSSFAILURES),
	SNMP_MIB_ITEM("TCPFastRetrans", NORVO_MIB_TCPFASTRETRANS),
	SNMP_MIB_ITEM("TCPForwardRetrans", NORVO_MIB_TCPFORWARDRETRANS),
	SNMP_MIB_ITEM("TCPSlowStartRetrans", NORVO_MIB_TCPSLOWSTARTRETRANS),
	SNMP_MIB_ITEM("TCPTimeouts", NORVO_MIB_TCPTIMEOUTS),
	SNMP_MIB_ITEM("TCPLossProbes", NORVO_MIB_TCPLOSSPROBES),
	SNMP_MIB_ITEM("TCPLossProbeRecovery", NORVO_MIB_TCPLOSSPROBERECOVERY),
	SNMP_MIB_ITEM("TCPRenoRecoveryFail", NORVO_MIB_TCPRENORECOVERYFAIL),
	SNMP_MIB_ITEM("TCPSackRecoveryFail", NORVO_MIB_TCPSACKRECOVERYFAIL),
	SNMP_MIB_ITEM("TCPSchedulerFailed", NORVO_MIB_TCPSCHEDULERFAILED),
	SNMP_MIB_ITEM("TCPRcvCollapsed", NORVO_MIB_TCPRCVCOLLAPSED),
	SNMP_MIB_ITEM("TCPDSACKOldSent", NORVO_MIB_TCPDSACKOLDSENT),
	SNMP_MIB_ITEM("TCPDSACKOfoSent", NORVO_MIB_TCPDSACKOFOSENT),
	SNMP_MIB_ITEM("TCPDSACKRecv", NORVO_MIB_TCPDSACKRECV),
	SNMP_MIB_ITEM("TCPDSACKOfoRecv", NORVO_MIB_TCPDSACKOFORECV),
	SNMP_MIB_ITEM("TCPAbortOnData", NORVO_MIB_TCPABORTONDATA),
	SNMP_MIB_ITEM("TCPAbortOnClose", NORVO_MIB_TCPABORTONCLOSE),
	SNMP_MIB_ITEM("TCPAbortOnMemory", NORVO_MIB_TCPABORTONMEMORY),
	SNMP_MIB_ITEM("TCPAbortOnTimeout", NORVO_MIB_TCPABORTONTIMEOUT),
	SNMP_MIB_ITEM("TCPAbortOnLinger", NORVO_MIB_TCPABORTONLINGER),
	SNMP_MIB_ITEM("TCPAbortFailed", NORVO_MIB_TCPABORTFAILED),
	SNMP_MIB_ITEM("TCPMemoryPressures", NORVO_MIB_TCPMEMORYPRESSURES),
	SNMP_MIB_ITEM("TCPSACKDiscard", NORVO_MIB_TCPSACKDISCARD),
	SNMP_MIB_ITEM("TCPDSACKIgnoredOld", NORVO_MIB_TCPDSACKIGNOREDOLD),
	SNMP_MIB_ITEM("TCPDSACKIgnoredNoUndo", NORVO_MIB_TCPDSACKIGNOREDNOUNDO),
	SNMP_MIB_ITEM("TCPSpuriousRTOs", NORVO_MIB_TCPSPURIOUSRTOS),
	SNMP_MIB_ITEM("TCPMD5NotFound", NORVO_MIB_TCPMD5NOTFOUND),
	SNMP_MIB_ITEM("TCPMD5Unexpected", NORVO_MIB_TCPMD5UNEXPECTED),
	SNMP_MIB_ITEM("TCPSackShifted", NORVO_MIB_SACKSHIFTED),
	SNMP_MIB_ITEM("TCPSackMerged", NORVO_MIB_SACKMERGED),
	SNMP_MIB_ITEM("TCPSackShiftFallback", NORVO_MIB_SACKSHIFTFALLBACK),
	SNMP_MIB_ITEM("TCPBacklogDrop", NORVO_MIB_TCPBACKLOGDROP),
	SNMP_MIB_ITEM("TCPMinTTLDrop", NORVO_MIB_TCPMINTTLDROP),
	SNMP_MIB_ITEM("TCPDeferAcceptDrop", NORVO_MIB_TCPDEFERACCEPTDROP),
	SNMP_MIB_ITEM("IPReversePathFilter", NORVO_MIB_IPRPFILTER),
	SNMP_MIB_ITEM("TCPTimeWaitOverflow", NORVO_MIB_TCPTIMEWAITOVERFLOW),
	SNMP_MIB_ITEM("TCPReqQFullDoCookies", NORVO_MIB_TCPREQQFULLDOCOOKIES),
	SNMP_MIB_ITEM("TCPReqQFullDrop", NORVO_MIB_TCPREQQFULLDROP),
	SNMP_MIB_ITEM("TCPRetransFail", NORVO_MIB_TCPRETRANSFAIL),
	SNMP_MIB_ITEM("TCPRcvCoalesce", NORVO_MIB_TCPRCVCOALESCE),
	SNMP_MIB_ITEM("TCPOFOQueue", NORVO_MIB_TCPOFOQUEUE),
	SNMP_MIB_ITEM("TCPOFODrop", NORVO_MIB_TCPOFODROP),
	SNMP_MIB_ITEM("TCPOFOMerge", NORVO_MIB_TCPOFOMERGE),
	SNMP_MIB_ITEM("TCPChallengeACK", NORVO_MIB_TCPCHALLENGEACK),
	SNMP_MIB_ITEM("TCPSYNChallenge", NORVO_MIB_TCPSYNCHALLENGE),
	SNMP_MIB_ITEM("TCPFastOpenActive", NORVO_MIB_TCPFASTOPENACTIVE),
	SNMP_MIB_ITEM("TCPFastOpenActiveFail", NORVO_MIB_TCPFASTOPENACTIVEFAIL),
	SNMP_MIB_ITEM("TCPFastOpenPassive", NORVO_MIB_TCPFASTOPENPASSIVE),
	SNMP_MIB_ITEM("TCPFastOpenPassiveFail", NORVO_MIB_TCPFASTOPENPASSIVEFAIL),
	SNMP_MIB_ITEM("TCPFastOpenListenOverflow", NORVO_MIB_TCPFASTOPENLISTENOVERFLOW),
	SNMP_MIB_ITEM("TCPFastOpenCookieReqd", NORVO_MIB_TCPFASTOPENCOOKIEREQD),
	SNMP_MIB_ITEM("TCPSpuriousRtxHostQueues", NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES),
	SNMP_MIB_ITEM("BusyPollRxPackets", NORVO_MIB_BUSYPOLLRXPACKETS),
	SNMP_MIB_ITEM("TCPAutoCorking", NORVO_MIB_TCPAUTOCORKING),
	SNMP_MIB_ITEM("TCPFromZeroWindowAdv", NORVO_MIB_TCPFROMZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPToZeroWindowAdv", NORVO_MIB_TCPTOZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPWantZeroWindowAdv", NORVO_MIB_TCPWANTZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPSynRetrans", NORVO_MIB_TCPSYNRETRANS),
	SNMP_MIB_ITEM("TCPOrigDataSent", NORVO_MIB_TCPORIGDATASENT),
	SNMP_MIB_ITEM("TCPHystartTrainDetect", NORVO_MIB_TCPHYSTARTTRAINDETECT),
	SNMP_MIB_ITEM("TCPHystartTrainCwnd", NORVO_MIB_TCPHYSTARTTRAINCWND),
	SNMP_MIB_ITEM("TCPHystartDelayDetect", NORVO_MIB_TCPHYSTARTDELAYDETECT),
	SNMP_MIB_ITEM("TCPHystartDelayCwnd", NORVO_MIB_TCPHYSTARTDELAYCWND),
	SNMP_MIB_ITEM("TCPACKSkippedSynRecv", NORVO_MIB_TCPACKSKIPPEDSYNRECV),
	SNMP_MIB_ITEM("TCPACKSkippedPAWS", NORVO_MIB_TCPACKSKIPPEDPAWS),
	SNMP_MIB_ITEM("TCPACKSkippedSeq", NORVO_MIB_TCPACKSKIPPEDSEQ),
	SNMP_MIB_ITEM("TCPACKSkippedFinWait2", NORVO_MIB_TCPACKSKIPPEDFINWAIT2),
	SNMP_MIB_ITEM("TCPACKSkippedTimeWait", NORVO_MIB_TCPACKSKIPPEDTIMEWAIT),
	SNMP_MIB_ITEM("TCPACKSkippedChallenge", NORVO_MIB_TCPACKSKIPPEDCHALLENGE),
	SNMP_MIB_SENTINEL,
};
static_assert(ARRAY_SIZE(snmp4_net_list) == NET_MIB_COUNTERS, "one name per extended counter");

// The message lines print at most this many counters per pair of lines.
#define PERLINE 16

// ---- "snmp" ----

static void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals,
			     const unsigned short *type, int count)
{
	int j;

	if (count) {
		seq_puts(seq, "\nIcmpMsg:");
		for (j = 0; j < count; ++j)
			seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
		seq_puts(seq, "\nIcmpMsg:");
		for (j = 0; j < count; ++j)
			seq_printf(seq, " %lu", vals[j]);
	}
}

static void icmpmsg_put(struct seq_file *seq)
{
	struct net *net = seq_file_single_net(seq);
	unsigned short type[PERLINE];
	unsigned long vals[PERLINE];
	int count = 0;
	int i;

	for (i = 0; i < ICMPMSG_MIB_COUNTERS; i++) {
		unsigned long val = (unsigned long)atomic_long_read(&net->mib.icmpmsg_statistics->mibs[i]);

		if (val) {
			type[count] = (unsigned short)i;
			vals[count++] = val;
		}
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	icmpmsg_put_line(seq, vals, type, count);
}

static void icmp_put(struct seq_file *seq)
{
	struct net *net = seq_file_single_net(seq);
	atomic_long_t *ptr = net->mib.icmpmsg_statistics->mibs;
	int i;

	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " In%s", icmpmibmap[i].name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " Out%s", icmpmibmap[i].name);
	seq_printf(seq, "\nIcmp: %lu %lu %lu",
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INMSGS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INERRORS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS));
	for (i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " %lu", (unsigned long)atomic_long_read(ptr + icmpmibmap[i].entry));
	seq_printf(seq, " %lu %lu", snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTERRORS));
	for (i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " %lu",
			   (unsigned long)atomic_long_read(ptr + (icmpmibmap[i].entry | 0x100)));
}

static void udp_group_put(struct seq_file *seq, const char *tag, void __percpu *mib)
{
	int i;

	seq_printf(seq, "\n%s:", tag);
	for (i = 0; snmp4_udp_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_udp_list[i].name);
	seq_printf(seq, "\n%s:", tag);
	for (i = 0; snmp4_udp_list[i].name; i++)
		seq_printf(seq, " %lu", snmp_fold_field(mib, snmp4_udp_list[i].entry));
}

static int snmp_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	int i;

	(void)v;
	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (i = 0; snmp4_ipstats_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_ipstats_list[i].name);
	// The MIB's ipForwarding: 1 forwarding, 2 not forwarding.
	seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2,
		   sysctl_ip_default_ttl);
	for (i = 0; snmp4_ipstats_list[i].name; i++)
		seq_printf(seq, " %llu",
			   (unsigned long long)snmp_fold_field64(net->mib.ip_statistics,
								 snmp4_ipstats_list[i].entry,
								 offsetof(struct ipstats_mib, syncp)));

	icmp_put(seq);
	icmpmsg_put(seq);

	seq_puts(seq, "\nTcp:");
	for (i = 0; snmp4_tcp_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_tcp_list[i].name);
	seq_puts(seq, "\nTcp:");
	for (i = 0; snmp4_tcp_list[i].name; i++) {
		unsigned long val = snmp_fold_field(net->mib.tcp_statistics, snmp4_tcp_list[i].entry);

		// MaxConn is kept as -1 ("no fixed limit") and printed signed.
		if (snmp4_tcp_list[i].entry == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", (long)val);
		else
			seq_printf(seq, " %lu", val);
	}

	udp_group_put(seq, "Udp", net->mib.udp_statistics);
	udp_group_put(seq, "UdpLite", net->mib.udplite_statistics);

	seq_putc(seq, '\n');
	return 0;
}

static int snmp_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, snmp_seq_show);
}

static const struct file_operations snmp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp_seq_open,
	.release = single_release_net,
};

// ---- "netstat" ----

static int netstat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	int i;

	(void)v;
	seq_puts(seq, "TcpExt:");
	for (i = 0; snmp4_net_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_net_list[i].name);
	seq_puts(seq, "\nTcpExt:");
	for (i = 0; snmp4_net_list[i].name; i++)
		seq_printf(seq, " %lu",
			   snmp_fold_field(net->mib.net_statistics, snmp4_net_list[i].entry));

	seq_puts(seq, "\nIpExt:");
	for (i = 0; snmp4_ipextstats_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_ipextstats_list[i].name);
	seq_puts(seq, "\nIpExt:");
	for (i = 0; snmp4_ipextstats_list[i].name; i++)
		seq_printf(seq, " %llu",
			   (unsigned long long)snmp_fold_field64(net->mib.ip_statistics,
								 snmp4_ipextstats_list[i].entry,
								 offsetof(struct ipstats_mib, syncp)));
	seq_putc(seq, '\n');
	return 0;
}

static int netstat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, netstat_seq_show);
}

static const struct file_operations netstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netstat_seq_open,
	.release = single_release_net,
};

// ---- "sockstat" ----

static int sockstat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	unsigned int frag_mem;

	(void)v;
	socket_seq_show(seq);
	int orphans = 0, sockets = 0, cpu;

	// Per-CPU counts may be caught mid-move between CPUs; a negative sum reads as none.
	for_each_possible_cpu(cpu) {
		orphans += *per_cpu_ptr(&tcp_orphan_count, cpu);
		sockets += *per_cpu_ptr(&tcp_sockets_allocated, cpu);
	}
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n",
		   sock_prot_inuse_get(net, &tcp_prot), max(orphans, 0),
		   atomic_read(&tcp_death_row.tw_count), max(sockets, 0),
		   atomic_long_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
		   udp_prot.memory_allocated ? atomic_long_read(udp_prot.memory_allocated) : 0L);
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	frag_mem = (unsigned int)ip_frag_mem(net);
	seq_printf(seq, "FRAG: inuse %u memory %u\n", frag_mem ? 1U : 0U, frag_mem);
	return 0;
}

static int sockstat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, sockstat_seq_show);
}

static const struct file_operations sockstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat_seq_open,
	.release = single_release_net,
};

// ---- per-namespace registration ----

static int ip_proc_init_net(struct net *net)
{
	if (!proc_create("sockstat", 0444, net->proc_net, &sockstat_seq_fops))
		goto out_sockstat;
	if (!proc_create("netstat", 0444, net->proc_net, &netstat_seq_fops))
		goto out_netstat;
	if (!proc_create("snmp", 0444, net->proc_net, &snmp_seq_fops))
		goto out_snmp;
	return 0;

out_snmp:
	remove_proc_entry("netstat", net->proc_net);
out_netstat:
	remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
	return -ENOMEM;
}

static void ip_proc_exit_net(struct net *net)
{
	remove_proc_entry("snmp", net->proc_net);
	remove_proc_entry("netstat", net->proc_net);
	remove_proc_entry("sockstat", net->proc_net);
}

static struct pernet_operations ip_proc_ops = {
	.list = {},
	.init = ip_proc_init_net,
	.exit = ip_proc_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

int __init ip_misc_proc_init(void)
{
	return register_pernet_subsys(&ip_proc_ops);
}

// ---- test access ----

long ip_proc_render(struct net *net, const char *name, char *buf, size_t size)
{
	int (*show)(struct seq_file *, void *);
	struct seq_file m = {};

	if (!strcmp(name, "snmp"))
		show = snmp_seq_show;
	else if (!strcmp(name, "netstat"))
		show = netstat_seq_show;
	else if (!strcmp(name, "sockstat"))
		show = sockstat_seq_show;
	else
		return -ENOENT;
	if (!size)
		return -EOVERFLOW;
	m.buf = buf;
	m.size = size - 1;
	m.private_ = net;
	show(&m, nullptr);
	if (m.count >= m.size)
		return -EOVERFLOW;
	buf[m.count] = '\0';
	return (long)m.count;
}
