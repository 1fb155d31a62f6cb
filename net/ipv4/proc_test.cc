// The SNMP and socket-statistics files: their exact text in a fresh namespace (every counter
// zero), counters landing under their own names, the grouping of the ICMP message lines, and the
// files of the initial namespace as a reader opens them.
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/netns/mib.h>
#include <net/inet_common.h>
#include <norvo/inetdevice.h>
#include <norvo/nsproxy.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include "proc_internal.h"

static char fx_text[8192];

static struct net *fx_net_new(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);

	KTEST_EXPECT(t, !IS_ERR(net));
	return IS_ERR(net) ? nullptr : net;
}

static void fx_append(char *out, size_t size, const char *s)
{
	strlcat(out, s, size);
}

// " 0" n times.
static void fx_zeros(char *out, size_t size, int n)
{
	while (n-- > 0)
		fx_append(out, size, " 0");
}

// The value printed under name in the line pair tagged tag ("Udp", "IpExt", ...): the first
// pair whose header carries the name. False when there is none.
static bool fx_column(const char *text, const char *tag, const char *name, char *val,
		      size_t valsize)
{
	char prefix[32];
	size_t plen;
	const char *p = text;

	snprintf(prefix, sizeof(prefix), "%s:", tag);
	plen = strlen(prefix);
	while (p && *p) {
		const char *hdr_end = strchr(p, '\n');
		const char *vals, *vals_end;

		if (!hdr_end)
			return false;
		vals = hdr_end + 1;
		vals_end = strchr(vals, '\n');
		if (!vals_end)
			return false;
		if (!strncmp(p, prefix, plen) && p[plen] == ' ' && !strncmp(vals, prefix, plen)) {
			const char *h = p + plen, *v = vals + plen;

			// Walk the two lines token by token.
			while (h < hdr_end && v < vals_end) {
				size_t hl, vl;

				while (*h == ' ')
					h++;
				while (*v == ' ')
					v++;
				hl = strcspn(h, " \n");
				vl = strcspn(v, " \n");
				if (hl == strlen(name) && !strncmp(h, name, hl)) {
					if (vl >= valsize)
						return false;
					memcpy(val, v, vl);
					val[vl] = '\0';
					return true;
				}
				h += hl;
				v += vl;
			}
		}
		p = vals_end + 1;
	}
	return false;
}

static int fx_count(const char *text, const char *needle)
{
	int n = 0;

	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

// Every counter of a fresh namespace is zero: the whole file is fixed, group by group.
static void snmp_text_of_fresh_namespace(struct ktest *t)
{
	KTEST_BIG(char, want, 4096);
	static const struct {
		int forwarding;
		int ttl;
		const char *ip_prefix;
	} cases[] = {
		{ 0, 64, "\nIp: 2 64" },
		{ 1, 64, "\nIp: 1 64" },
		{ 0, 17, "\nIp: 2 17" },
	};
	struct net *net = fx_net_new(t);
	int saved_ttl = sysctl_ip_default_ttl;

	if (!net)
		return;
	for (const auto &c : cases) {
		IPV4_DEVCONF_ALL(net, FORWARDING) = c.forwarding;
		sysctl_ip_default_ttl = c.ttl;
		long n = ip_proc_render(net, "snmp", fx_text, sizeof(fx_text));
		sysctl_ip_default_ttl = saved_ttl;
		KTEST_ASSERT(t, n > 0);

		want[0] = '\0';
		fx_append(want, sizeof(want),
			  "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors "
			  "ForwDatagrams InUnknownProtos InDiscards InDelivers OutRequests "
			  "OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails "
			  "FragOKs FragFails FragCreates");
		fx_append(want, sizeof(want), c.ip_prefix);
		fx_zeros(want, sizeof(want), 17);
		fx_append(want, sizeof(want),
			  "\nIcmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds "
			  "InParmProbs InSrcQuenchs InRedirects InEchos InEchoReps InTimestamps "
			  "InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
			  "OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects "
			  "OutEchos OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks "
			  "OutAddrMaskReps\nIcmp:");
		fx_zeros(want, sizeof(want), 3 + 11 + 2 + 11);
		fx_append(want, sizeof(want),
			  "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens "
			  "AttemptFails EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs "
			  "OutRsts InCsumErrors\nTcp: 1 200 120000 -1");
		fx_zeros(want, sizeof(want), 11);
		fx_append(want, sizeof(want),
			  "\nUdp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors "
			  "SndbufErrors InCsumErrors IgnoredMulti\nUdp:");
		fx_zeros(want, sizeof(want), 8);
		fx_append(want, sizeof(want),
			  "\nUdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors "
			  "SndbufErrors InCsumErrors IgnoredMulti\nUdpLite:");
		fx_zeros(want, sizeof(want), 8);
		fx_append(want, sizeof(want), "\n");
		KTEST_EXPECT_STREQ(t, fx_text, want);
	}
	put_net(net);
}

// A counter raised in one namespace shows under its own name and group, and nowhere else.
static void counters_land_in_their_columns(struct ktest *t)
{
	static const struct {
		const char *file;
		const char *tag;
		const char *name;
		const char *value;
	} cases[] = {
		{ "snmp", "Ip", "OutNoRoutes", "5" },
		{ "snmp", "Ip", "InReceives", "0" },
		{ "snmp", "Icmp", "OutErrors", "2" },
		{ "snmp", "Icmp", "InEchos", "1" },
		{ "snmp", "Icmp", "OutEchoReps", "4" },
		{ "snmp", "Icmp", "InEchoReps", "0" },
		{ "snmp", "Tcp", "OutRsts", "7" },
		{ "snmp", "Tcp", "MaxConn", "-1" },
		{ "snmp", "Udp", "SndbufErrors", "3" },
		{ "snmp", "Udp", "NoPorts", "0" },
		{ "snmp", "UdpLite", "NoPorts", "6" },
		{ "snmp", "UdpLite", "SndbufErrors", "0" },
		{ "netstat", "TcpExt", "TCPSpuriousRtxHostQueues", "9" },
		{ "netstat", "TcpExt", "TCPSackShifted", "0" },
		{ "netstat", "IpExt", "InOctets", "5000000001" },
		{ "netstat", "IpExt", "InCEPkts", "1" },
		{ "netstat", "IpExt", "OutOctets", "0" },
	};
	struct net *net = fx_net_new(t);
	char val[32];

	if (!net)
		return;
	IP_ADD_STATS(net, IPSTATS_MIB_OUTNOROUTES, 5);
	ICMP_INC_STATS(net, ICMP_MIB_OUTERRORS);
	ICMP_INC_STATS(net, ICMP_MIB_OUTERRORS);
	ICMPMSGIN_INC_STATS(net, 8);
	for (int i = 0; i < 4; i++)
		ICMPMSGOUT_INC_STATS(net, 0);
	for (int i = 0; i < 7; i++)
		TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
	for (int i = 0; i < 3; i++)
		UDP_INC_STATS(net, UDP_MIB_SNDBUFERRORS, 0);
	for (int i = 0; i < 6; i++)
		UDP_INC_STATS(net, UDP_MIB_NOPORTS, 1);
	NET_ADD_STATS(net, NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES, 9);
	// Past 32 bits: the IP counters are 64-bit.
	IP_ADD_STATS(net, IPSTATS_MIB_INOCTETS, 5000000001ULL);
	IP_INC_STATS(net, IPSTATS_MIB_CEPKTS);

	for (const auto &c : cases) {
		KTEST_ASSERT(t, ip_proc_render(net, c.file, fx_text, sizeof(fx_text)) > 0);
		bool found = fx_column(fx_text, c.tag, c.name, val, sizeof(val));
		KTEST_EXPECT_MSG(t, found, "%s %s:%s missing", c.file, c.tag, c.name);
		if (found)
			KTEST_EXPECT_MSG(t, !strcmp(val, c.value), "%s:%s = %s, want %s", c.tag,
					 c.name, val, c.value);
	}
	put_net(net);
}

// Non-zero message counters are listed in index order, 16 to a pair of lines; none, no lines.
static void icmpmsg_lines_group_by_sixteen(struct ktest *t)
{
	static const struct {
		int in_types; // in-types 20.. raised
		int out_types; // out-types 40.. raised
		int pairs;
	} cases[] = {
		{ 0, 0, 0 },
		{ 1, 1, 1 },
		{ 16, 0, 1 },
		{ 9, 8, 2 },
		{ 16, 16, 2 },
		{ 20, 13, 3 },
	};

	for (const auto &c : cases) {
		struct net *net = fx_net_new(t);
		char val[32];

		if (!net)
			return;
		for (int i = 0; i < c.in_types; i++)
			for (int k = 0; k <= i; k++)
				ICMPMSGIN_INC_STATS(net, 20 + i);
		for (int i = 0; i < c.out_types; i++)
			ICMPMSGOUT_INC_STATS(net, 40 + i);
		KTEST_ASSERT(t, ip_proc_render(net, "snmp", fx_text, sizeof(fx_text)) > 0);
		KTEST_EXPECT_EQ(t, fx_count(fx_text, "\nIcmpMsg:"), 2 * c.pairs);

		// Each header line names at most 16 counters and its value line has as many.
		int named = 0;
		for (const char *p = strstr(fx_text, "\nIcmpMsg: "); p;) {
			const char *v = strchr(p + 1, '\n');
			const char *v_end = v ? strchr(v + 1, '\n') : nullptr;
			int names = 0, vals = 0;

			KTEST_ASSERT(t, v && v_end);
			for (const char *q = p + 1; q < v; q++)
				names += *q == ' ';
			for (const char *q = v + 1; q < v_end; q++)
				vals += *q == ' ';
			KTEST_EXPECT_LE(t, names, 16);
			KTEST_EXPECT_EQ(t, names, vals);
			named += names;
			p = strstr(v_end, "\nIcmpMsg: ");
		}
		KTEST_EXPECT_EQ(t, named, c.in_types + c.out_types);
		// The value stands under its own type; the In types come before the Out types.
		if (c.in_types >= 3)
			KTEST_EXPECT(t, fx_column(fx_text, "IcmpMsg", "InType22", val, sizeof(val)) &&
						!strcmp(val, "3"));
		if (c.out_types)
			KTEST_EXPECT(t, fx_column(fx_text, "IcmpMsg", "OutType40", val, sizeof(val)) &&
						!strcmp(val, "1"));
		if (c.in_types && c.out_types)
			KTEST_EXPECT(t, strstr(fx_text, "InType20") < strstr(fx_text, "OutType40"));
		put_net(net);
	}
}

// The extended counters: all 112 names in identifier order, then the IP extension group.
static void netstat_names_in_order(struct ktest *t)
{
	struct net *net = fx_net_new(t);

	if (!net)
		return;
	KTEST_ASSERT(t, ip_proc_render(net, "netstat", fx_text, sizeof(fx_text)) > 0);
	const char *tcpext_end = strchr(fx_text, '\n');
	KTEST_ASSERT(t, tcpext_end);
	int names = 0;
	for (const char *q = fx_text; q < tcpext_end; q++)
		names += *q == ' ';
	KTEST_EXPECT_EQ(t, names, 112);
	static const char head[] = "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed "
				   "EmbryonicRsts PruneCalled RcvPruned OfoPruned ";
	KTEST_EXPECT(t, !strncmp(fx_text, head, strlen(head)));
	KTEST_EXPECT(t, strstr(fx_text, " ArpFilter TW TWRecycled TWKilled PAWSPassive PAWSActive "
					"PAWSEstab DelayedACKs ") != nullptr);
	KTEST_EXPECT(t, strstr(fx_text, " TCPACKSkippedTimeWait TCPACKSkippedChallenge\nTcpExt: 0 ") !=
				nullptr);
	// The IP extension group closes the file.
	static const char tail[] = "\nIpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts "
				   "InBcastPkts OutBcastPkts InOctets OutOctets InMcastOctets "
				   "OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors "
				   "InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts\n"
				   "IpExt: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
	size_t len = strlen(fx_text);
	KTEST_ASSERT(t, len > strlen(tail));
	KTEST_EXPECT_STREQ(t, fx_text + len - strlen(tail), tail);
	put_net(net);
}

// Socket usage of a fresh namespace: the socket layer's line, then one line per protocol.
static void sockstat_lines_of_fresh_namespace(struct ktest *t)
{
	struct net *net = fx_net_new(t);

	if (!net)
		return;
	KTEST_ASSERT(t, ip_proc_render(net, "sockstat", fx_text, sizeof(fx_text)) > 0);
	KTEST_EXPECT(t, !strncmp(fx_text, "sockets: used ", 14));
	const char *rest = strchr(fx_text, '\n');
	KTEST_ASSERT(t, rest);
	static const char tcp[] = "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\n";
	static const char udp[] = "UDP: inuse 0 mem ";
	KTEST_EXPECT(t, !strncmp(rest + 1, tcp, strlen(tcp)));
	rest += strlen(tcp);
	// UDP memory is counted for all namespaces together: only its form is fixed here.
	KTEST_EXPECT(t, !strncmp(rest + 1, udp, strlen(udp)));
	rest = strchr(rest + 1, '\n');
	KTEST_ASSERT(t, rest);
	KTEST_EXPECT_STREQ(t, rest + 1,
			   "UDPLITE: inuse 0\n"
			   "RAW: inuse 0\n"
			   "FRAG: inuse 0 memory 0\n");
	put_net(net);
}

static int fx_sockstat_value(const char *text, const char *prefix)
{
	const char *p = strstr(text, prefix);

	return p ? (int)simple_strtol(p + strlen(prefix), nullptr, 10) : -1;
}

// A bound socket counts as in use for its own protocol until it is closed.
static void sockstat_counts_bound_sockets(struct ktest *t)
{
	static const struct {
		int proto;
		const char *prefix;
	} cases[] = {
		{ IPPROTO_UDP, "\nUDP: inuse " },
		{ IPPROTO_UDPLITE, "\nUDPLITE: inuse " },
	};

	for (const auto &c : cases) {
		struct socket *s = nullptr;

		KTEST_ASSERT(t, ip_proc_render(&init_net, "sockstat", fx_text, sizeof(fx_text)) > 0);
		int before = fx_sockstat_value(fx_text, c.prefix);
		KTEST_ASSERT(t, before >= 0);
		KTEST_ASSERT(t, __sock_create(&init_net, PF_INET, SOCK_DGRAM, c.proto, &s, 1) == 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
		KTEST_ASSERT(t, ip_proc_render(&init_net, "sockstat", fx_text, sizeof(fx_text)) > 0);
		KTEST_EXPECT_EQ(t, fx_sockstat_value(fx_text, c.prefix), before + 1);
		sock_release(s);
		KTEST_ASSERT(t, ip_proc_render(&init_net, "sockstat", fx_text, sizeof(fx_text)) > 0);
		KTEST_EXPECT_EQ(t, fx_sockstat_value(fx_text, c.prefix), before);
	}
}

// The initial namespace's files as a reader opens them.
static void files_in_proc_net(struct ktest *t)
{
	static const struct {
		const char *path;
		const char *start;
	} cases[] = {
		{ "/kt-ipproc/net/snmp", "Ip: Forwarding DefaultTTL InReceives " },
		{ "/kt-ipproc/net/netstat", "TcpExt: SyncookiesSent " },
		{ "/kt-ipproc/net/sockstat", "sockets: used " },
	};

	if (!S_ISDIR(ktest_mode_of("/kt-ipproc/net"))) {
		sys_mkdir(ktest_user_str("/kt-ipproc"), 0755);
		KTEST_ASSERT(t, sys_mount(ktest_user_str("proc"), ktest_user_str("/kt-ipproc"),
					  ktest_user_str("proc"), 0, nullptr) == 0);
	}
	for (const auto &c : cases) {
		long n = ktest_read_file(c.path, fx_text, sizeof(fx_text));

		KTEST_EXPECT_MSG(t, n > 0, "%s: %ld", c.path, n);
		KTEST_EXPECT_MSG(t, !strncmp(fx_text, c.start, strlen(c.start)), "%s starts %.40s",
				 c.path, fx_text);
		KTEST_EXPECT_EQ(t, ktest_mode_of(c.path) & 0777, 0444U);
	}
}

KTEST_SUITE(ipv4_proc, KTEST_CASE(snmp_text_of_fresh_namespace),
	    KTEST_CASE(counters_land_in_their_columns), KTEST_CASE(icmpmsg_lines_group_by_sixteen),
	    KTEST_CASE(netstat_names_in_order), KTEST_CASE(sockstat_lines_of_fresh_namespace),
	    KTEST_CASE(sockstat_counts_bound_sockets),
	    KTEST_CASE(files_in_proc_net));
