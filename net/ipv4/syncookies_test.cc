// SYN cookies: the MSS table survives the round trip through a cookie, a cookie lives for its
// minute and the next only, a cookie changed in transit or returned by another connection is
// refused, the SYN-ACK's timestamp carries and restores the SYN's options, an ACK is checked
// only in the 3 s after an overflow, and a connection made through a cookie over loopback is
// whole: options, window scale and data.
#include <net/tcp.h>
#include <net/snmp.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <norvo/netdevice.h>
#include <net/rtnetlink.h>
#include <norvo/skbuff.h>
#include <norvo/socket.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/uio.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/bottom_half.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include "syncookies_internal.h"
#include "lo_fixture.h"
#include "../core/net_testkit.h"

#define CK_LOCAL htonl(0x7f000001)
#define CK_PEER htonl(0x7f000002)
// Ports of this suite's own, far from the automatic range.
#define CK_PORT_BASE 7300

static unsigned long ck_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

// A SYN's or ACK's headers as TCP sees them: only the addresses, ports and sequence numbers
// take part in a cookie.
struct ck_hdrs {
	struct iphdr iph;
	struct tcphdr th;
};

static void ck_hdrs_init(struct ck_hdrs *h, __be32 saddr, __be32 daddr, u16 sport, u16 dport,
			 u32 seq)
{
	memset(h, 0, sizeof(*h));
	h->iph.version = 4;
	h->iph.ihl = 5;
	h->iph.saddr = saddr;
	h->iph.daddr = daddr;
	h->th.source = htons(sport);
	h->th.dest = htons(dport);
	h->th.seq = htonl(seq);
	h->th.doff = 5;
}

// Every peer MSS maps to the largest table entry it can carry, and the cookie gives that entry
// back on the ACK (whose sequence number is one past the SYN's).
static void mss_table_round_trip(struct ktest *t)
{
	static const struct {
		u16 peer, table;
	} rows[] = {
		{ 0, 536 },	  { 88, 536 },	   { 536, 536 },   { 1299, 536 },
		{ 1300, 1300 },	  { 1439, 1300 },  { 1440, 1440 }, { 1459, 1440 },
		{ 1460, 1460 },	  { 9000, 1460 },  { 65535, 1460 },
	};
	u32 seq = 0xfffffff0; // the ACK's sequence number wraps

	for (const auto &r : rows) {
		struct ck_hdrs syn, ack;
		u16 mss = r.peer;

		ck_hdrs_init(&syn, htonl(0x0a000002), htonl(0x0a000001), 40000 + r.peer % 1000, 80,
			     seq);
		u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
		KTEST_EXPECT_MSG(t, mss == r.table, "peer MSS %u: lowered to %u", r.peer, mss);
		ack = syn;
		ack.th.seq = htonl(seq + 1);
		int got = __cookie_v4_check(&ack.iph, &ack.th, cookie);
		KTEST_EXPECT_MSG(t, got == r.table, "peer MSS %u: cookie gives %d", r.peer, got);
		seq += 0x1000;
	}
}

// The counter field holds only the minute's low bits: ages are read within its range, across
// its wrap, and a cookie "from the future" is as bad as an old one. A refused cookie gives no
// index of the MSS table.
static void cookie_age(struct ktest *t)
{
	static const struct {
		u32 made, checked;
		bool valid;
	} rows[] = {
		{ 1000, 1000, true },  { 1000, 1001, true },	{ 1000, 1002, false },
		{ 1000, 1100, false }, { 1000, 999, false },	{ 255, 256, true },
		{ 255, 257, false },   { 0xffffffff, 0, true }, { 0xffffffff, 1, false },
		{ 7, 7 + 256, false }, // the field wraps back to the same value
	};
	u32 data = 0;

	for (const auto &r : rows) {
		__be32 s = htonl(0xc0a80001), d = htonl(0xc0a80002);
		__be16 sp = htons(1234), dp = htons(80);
		u32 seq = 0x12345678 + r.made;
		u32 cookie = tcp_syn_cookie_make(s, d, sp, dp, seq, data, r.made);
		u32 got = tcp_syn_cookie_data(cookie, s, d, sp, dp, seq, r.checked);

		if (r.valid)
			KTEST_EXPECT_MSG(t, got == data, "made %u checked %u: data %u, want %u",
					 r.made, r.checked, got, data);
		else
			KTEST_EXPECT_MSG(t, got > 3, "made %u checked %u: taken (%u)",
					 r.made, r.checked, got);
		data = (data + 1) & 3;
	}
}

// A cookie is bound to its connection and to its own bits: any change is refused.
static void tampered_cookie_refused(struct ktest *t)
{
	enum { COOKIE, SADDR, DADDR, SPORT, DPORT, SEQ };
	static const struct {
		const char *what;
		int field;
		u32 delta; // added to the field
	} rows[] = {
		{ "index past the table", COOKIE, 4 },
		{ "top of the hash field", COOKIE, 1U << 23 },
		{ "minute field", COOKIE, 1U << 24 },
		{ "top bit", COOKIE, 1U << 31 },
		{ "source address", SADDR, 1 },
		{ "destination address", DADDR, 1U << 24 },
		{ "source port", SPORT, 1 },
		{ "destination port", DPORT, 1 },
		// The sequence number is added to the cookie, not hashed: a change by less than
		// the table's size could only move the index within a valid cookie.
		{ "sequence number", SEQ, 1000 },
	};
	unsigned int taken = 0;

	for (const auto &r : rows) {
		struct ck_hdrs syn, ack;
		u16 mss = 1460;

		ck_hdrs_init(&syn, htonl(0x0a010203), htonl(0x0a010204), 5555, 443, 0x01020304);
		u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
		ack = syn;
		ack.th.seq = htonl(0x01020305);
		// The untouched ACK passes: what fails below fails by the change alone.
		KTEST_EXPECT_EQ(t, __cookie_v4_check(&ack.iph, &ack.th, cookie), 1460);
		switch (r.field) {
		case COOKIE: cookie += r.delta; break;
		case SADDR: ack.iph.saddr = htonl(ntohl(ack.iph.saddr) + r.delta); break;
		case DADDR: ack.iph.daddr = htonl(ntohl(ack.iph.daddr) + r.delta); break;
		case SPORT: ack.th.source = htons((u16)(ntohs(ack.th.source) + r.delta)); break;
		case DPORT: ack.th.dest = htons((u16)(ntohs(ack.th.dest) + r.delta)); break;
		case SEQ: ack.th.seq = htonl(ntohl(ack.th.seq) + r.delta); break;
		}
		int got = __cookie_v4_check(&ack.iph, &ack.th, cookie);
		KTEST_EXPECT_MSG(t, got == 0, "%s changed: cookie still gives MSS %d", r.what, got);
		taken += got != 0;
	}
	KTEST_EXPECT_EQ(t, taken, 0U);
}

// The options sit in the low six bits; the result is never ahead of the clock, stepping back
// one 64-tick period when the clock's low bits are below the options.
static void timestamp_encoding(struct ktest *t)
{
	static const struct {
		u32 now, options, ts;
	} rows[] = {
		{ 0x1000, 0x00, 0x1000 }, { 0x103f, 0x03, 0x1003 }, { 0x1005, 0x05, 0x1005 },
		{ 0x1004, 0x05, 0x0fc5 }, { 0x1000, 0x3f, 0x0fff }, { 0x2, 0x3f, 0xffffffff },
		{ 0xffffffff, 0x2f, 0xffffffef },
	};

	for (const auto &r : rows) {
		u32 ts = tcp_syn_cookie_ts(r.now, r.options);

		KTEST_EXPECT_MSG(t, ts == r.ts, "clock %#x options %#x: %#x, want %#x", r.now,
				 r.options, ts, r.ts);
	}

	// The request's options, as the SYN-ACK builder takes them.
	static const struct {
		bool wscale_ok;
		u8 snd_wscale;
		bool sack_ok, ecn_ok;
		u32 options;
	} reqs[] = {
		{ false, 0, false, false, 0x0f }, { true, 7, false, false, 0x07 },
		{ true, 0, true, false, 0x10 },	  { false, 0, true, true, 0x3f },
		{ true, 14, true, true, 0x3e },
	};
	for (const auto &q : reqs) {
		struct tcp_request_sock treq;

		memset(&treq, 0, sizeof(treq));
		treq.wscale_ok = q.wscale_ok;
		treq.snd_wscale = q.snd_wscale & 0xf;
		treq.sack_ok = q.sack_ok;
		treq.ecn_ok = q.ecn_ok;
		u32 earlier = tcp_time_stamp;
		u32 ts = cookie_init_timestamp(&treq.req);
		u32 later = tcp_time_stamp;

		KTEST_EXPECT_MSG(t, (ts & TSMASK) == q.options, "options %#x carried as %#x",
				 q.options, ts & TSMASK);
		KTEST_EXPECT_MSG(t, !after(ts, later) && earlier - ts < 2 * (TSMASK + 1),
				 "clock %u..%u: timestamp %u", earlier, later, ts);
	}
}

// The echo restores what the SYN asked for, unless the host's settings no longer allow it.
static void timestamp_decode(struct ktest *t)
{
	static const struct {
		const char *what;
		bool saw_tstamp;
		u32 tsecr;
		int ts, sack, ws; // sysctls
		bool ok, sack_ok, wscale_ok;
		u8 snd_wscale;
	} rows[] = {
		{ "no timestamp", false, 0x3f, 1, 1, 1, true, false, false, 0 },
		{ "no timestamp, all off", false, 0x03, 0, 0, 0, true, false, false, 0 },
		{ "ECN alone", true, 0x12340000 | 0x2f, 1, 1, 1, true, false, false, 0 },
		{ "SACK and ECN", true, 0x3f, 1, 1, 1, true, true, false, 0 },
		{ "scale 3", true, 0x03, 1, 1, 1, true, false, true, 3 },
		{ "scale 0 with SACK", true, 0x10, 1, 1, 1, true, true, true, 0 },
		{ "scale 14 with SACK", true, 0xffffff1e, 1, 1, 1, true, true, true, 14 },
		{ "timestamps off", true, 0x0f, 0, 1, 1, false, false, false, 0 },
		{ "SACK off", true, 0x1f, 1, 0, 1, false, false, false, 0 },
		{ "SACK off, not asked", true, 0x0f, 1, 0, 1, true, false, false, 0 },
		{ "scaling off", true, 0x03, 1, 1, 0, false, false, false, 0 },
		{ "scaling off, not asked", true, 0x0f, 1, 1, 0, true, false, false, 0 },
	};
	int saved_ts = sysctl_tcp_timestamps, saved_sack = sysctl_tcp_sack;
	int saved_ws = sysctl_tcp_window_scaling;

	for (const auto &r : rows) {
		struct tcp_options_received opt;

		// As the parse of an ACK leaves the record: options of a SYN are never read from it.
		memset(&opt, 0, sizeof(opt));
		if (!r.saw_tstamp) {
			// Without the echo, whatever was there goes.
			opt.sack_ok = TCP_SACK_SEEN;
			opt.wscale_ok = 1;
			opt.snd_wscale = 9;
			opt.tstamp_ok = 1;
		}
		opt.saw_tstamp = r.saw_tstamp;
		opt.rcv_tsecr = r.tsecr;
		sysctl_tcp_timestamps = r.ts;
		sysctl_tcp_sack = r.sack;
		sysctl_tcp_window_scaling = r.ws;
		bool ok = cookie_timestamp_decode(&opt);
		KTEST_EXPECT_MSG(t, ok == r.ok, "%s: decode %d", r.what, ok);
		// A refused echo leaves the connection unmade: its options do not matter.
		if (!ok)
			continue;
		KTEST_EXPECT_MSG(t, !!opt.sack_ok == r.sack_ok, "%s: sack_ok %u", r.what, opt.sack_ok);
		KTEST_EXPECT_MSG(t, opt.wscale_ok == r.wscale_ok, "%s: wscale_ok %u", r.what,
				 opt.wscale_ok);
		if (r.wscale_ok)
			KTEST_EXPECT_MSG(t, opt.snd_wscale == r.snd_wscale, "%s: scale %u", r.what,
					 opt.snd_wscale);
		if (!r.saw_tstamp)
			KTEST_EXPECT_MSG(t, !opt.tstamp_ok, "%s: timestamps left on", r.what);
	}
	sysctl_tcp_timestamps = saved_ts;
	sysctl_tcp_sack = saved_sack;
	sysctl_tcp_window_scaling = saved_ws;
}

// ECN needs the echoed bit, then either the namespace's setting or the route's feature bit.
static void ecn_from_echo(struct ktest *t)
{
	static const struct {
		u32 tsecr;
		int sysctl;
		bool route_ecn;
		bool ok;
	} rows[] = {
		{ 0x2f, 1, false, true },  { 0x2f, 2, false, true }, { 0x2f, 0, false, false },
		{ 0x2f, 0, true, true },   { 0x0f, 1, true, false }, { 0x1f, 1, false, false },
	};
	int saved = init_net.ipv4.sysctl_tcp_ecn;

	for (const auto &r : rows) {
		struct tcp_options_received opt;

		memset(&opt, 0, sizeof(opt));
		opt.saw_tstamp = 1;
		opt.rcv_tsecr = r.tsecr;
		init_net.ipv4.sysctl_tcp_ecn = r.sysctl;
		if (r.route_ecn) {
			// A route of our own whose metrics ask for ECN.
			u32 metrics[RTAX_MAX] = {};
			struct dst_entry dst;

			memset(&dst, 0, sizeof(dst));
			metrics[RTAX_FEATURES - 1] = 0x1;
			dst_init_metrics(&dst, metrics, true);
			KTEST_EXPECT_MSG(t, cookie_ecn_ok(&opt, &init_net, &dst) == r.ok,
					 "echo %#x, tcp_ecn %d, ECN route", r.tsecr, r.sysctl);
		} else {
			KTEST_EXPECT_MSG(t, cookie_ecn_ok(&opt, &init_net, nullptr) == r.ok,
					 "echo %#x, tcp_ecn %d", r.tsecr, r.sysctl);
		}
	}
	init_net.ipv4.sysctl_tcp_ecn = saved;
}

// ---- a real listener -------------------------------------------------------------------------


// Every case leaves the cookie and option settings as it found them.
namespace {
struct ck_sysctl_guard {
	int syncookies = sysctl_tcp_syncookies;
	int timestamps = sysctl_tcp_timestamps;
	int sack = sysctl_tcp_sack;

	~ck_sysctl_guard()
	{
		sysctl_tcp_syncookies = syncookies;
		sysctl_tcp_timestamps = timestamps;
		sysctl_tcp_sack = sack;
	}
};
}  // namespace

static struct sockaddr_in ck_sin(__be32 addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = addr;
	return sin;
}

static struct socket *ck_listener(struct ktest *t, u16 port, int rcvbuf)
{
	struct sockaddr_in sin = ck_sin(CK_LOCAL, port);
	struct socket *sock = netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP);
	int err;

	if (!sock)
		return nullptr;
	if (rcvbuf)
		KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, (char *)&rcvbuf,
						     sizeof(rcvbuf)), 0);
	err = kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
	if (!err)
		err = kernel_listen(sock, 1);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// An ACK from CK_PEER as IPv4 input hands it to TCP: data at the TCP header, the IP header
// before it, the control block filled. With a timestamp, tsecr is the echoed value.
static struct sk_buff *ck_ack(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, bool ts,
			      u32 tsval, u32 tsecr)
{
	unsigned int optlen = ts ? TCPOLEN_TSTAMP_ALIGNED : 0;
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + 64, GFP_KERNEL);
	struct iphdr *iph;
	struct tcphdr *th;

	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = CK_PEER;
	iph->daddr = CK_LOCAL;
	iph->tot_len = htons((u16)(sizeof(*iph) + sizeof(*th) + optlen));
	th = (struct tcphdr *)skb_put(skb, sizeof(*th) + optlen);
	memset(th, 0, sizeof(*th) + optlen);
	skb_pull(skb, sizeof(*iph));
	skb_reset_transport_header(skb);
	th->source = htons(sport);
	th->dest = htons(dport);
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->doff = (u16)((sizeof(*th) + optlen) / 4);
	th->window = htons(1000);
	th->ack = !!(flags & TCPHDR_ACK);
	th->rst = !!(flags & TCPHDR_RST);
	if (ts) {
		__be32 *p = (__be32 *)(th + 1);

		p[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
			     TCPOLEN_TIMESTAMP);
		p[1] = htonl(tsval);
		p[2] = htonl(tsecr);
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq;
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// When the listener last overflowed decides whether an ACK is looked at as a cookie at all;
// a look counts as received or failed, a cookie made for another connection is refused.
static void ack_checked_after_overflow(struct ktest *t)
{
	static const struct {
		const char *what;
		int syncookies;
		unsigned long stamp_age; // ticks since the overflow
		bool never; // a listener that never overflowed
		u8 flags;
		bool good_cookie, sack_off;
		int recv, failed; // counter changes
	} rows[] = {
		{ "bad cookie now", 1, 0, false, TCPHDR_ACK, false, false, 0, 1 },
		{ "bad cookie at 3 s", 1, 3 * HZ, false, TCPHDR_ACK, false, false, 0, 1 },
		{ "good cookie at 4 s", 1, 4 * HZ, false, TCPHDR_ACK, true, false, 0, 0 },
		{ "never overflowed", 1, 0, true, TCPHDR_ACK, true, false, 0, 0 },
		{ "overflow over a half wrap ago", 1, 0x80000000UL + 4 * HZ, false, TCPHDR_ACK, true, false, 0, 0 },
		{ "cookies off", 0, 0, false, TCPHDR_ACK, true, false, 0, 0 },
		{ "reset", 1, 0, false, TCPHDR_ACK | TCPHDR_RST, true, false, 0, 0 },
		{ "no ACK", 2, 0, false, 0, true, false, 0, 0 },
		{ "echo refused", 2, 0, false, TCPHDR_ACK, true, true, 1, 0 }, // SACK echoed, now off
	};
	lo_guard lo;
	ck_sysctl_guard sysctls;
	u16 port = CK_PORT_BASE;
	struct socket *lsock = ck_listener(t, port, 0);

	KTEST_ASSERT(t, lsock);
	struct sock *sk = lsock->sk;

	for (const auto &r : rows) {
		u32 synseq = 0x55550000;
		u16 peer_port = 33000;
		struct ck_hdrs syn;
		u16 mss = 1460;

		ck_hdrs_init(&syn, CK_PEER, CK_LOCAL, peer_port, port, synseq);
		u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
		if (!r.good_cookie)
			cookie += 1U << 23;
		struct sk_buff *skb = ck_ack(peer_port, port, synseq + 1, cookie + 1, r.flags, true,
					     12345, r.sack_off ? TS_OPT_SACK | 0x0f : 0x0f);
		KTEST_ASSERT(t, skb);

		sysctl_tcp_syncookies = r.syncookies;
		sysctl_tcp_sack = r.sack_off ? 0 : 1;
		unsigned long recv = ck_mib(NORVO_MIB_SYNCOOKIESRECV);
		unsigned long failed = ck_mib(NORVO_MIB_SYNCOOKIESFAILED);
		unsigned long queued = (unsigned long)sk->sk_ack_backlog;

		local_bh_disable();
		bh_lock_sock(sk);
		tcp_sk(sk)->rx_opt.ts_recent_stamp = r.never ? 0 : (long)(jiffies - r.stamp_age);
		struct sock *ret = cookie_v4_check(sk, skb);
		bh_unlock_sock(sk);
		local_bh_enable();

		KTEST_EXPECT_MSG(t, ret == sk, "%s: listener not returned (%p)", r.what, ret);
		if (ret && ret != sk) {
			// A child made by mistake: leave it as the receive path would.
			bh_unlock_sock(ret);
			sock_put(ret);
		}
		KTEST_EXPECT_MSG(t, ck_mib(NORVO_MIB_SYNCOOKIESRECV) - recv == (unsigned long)r.recv,
				 "%s: received %lu", r.what, ck_mib(NORVO_MIB_SYNCOOKIESRECV) - recv);
		KTEST_EXPECT_MSG(t,
				 ck_mib(NORVO_MIB_SYNCOOKIESFAILED) - failed == (unsigned long)r.failed,
				 "%s: failed %lu", r.what, ck_mib(NORVO_MIB_SYNCOOKIESFAILED) - failed);
		KTEST_EXPECT_MSG(t, (unsigned long)sk->sk_ack_backlog == queued,
				 "%s: accept queue grew", r.what);
		kfree_skb(skb);
	}
	sock_release(lsock);
}

// A good cookie ACK builds the child from the ACK alone: sequence numbers from the cookie, the
// MSS from the table, options from the echo, and the child waits in the accept queue.
static void ack_builds_child(struct ktest *t)
{
	lo_guard lo;
	ck_sysctl_guard sysctls;
	u16 port = CK_PORT_BASE + 1, peer_port = 33001;
	struct socket *lsock = ck_listener(t, port, 0);

	KTEST_ASSERT(t, lsock);
	struct sock *sk = lsock->sk;
	u32 synseq = 0xfffffffe; // the child's numbers wrap
	struct ck_hdrs syn;
	u16 mss = 1300;

	ck_hdrs_init(&syn, CK_PEER, CK_LOCAL, peer_port, port, synseq);
	u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
	// The echo: scale 5, SACK, no ECN.
	struct sk_buff *skb = ck_ack(peer_port, port, synseq + 1, cookie + 1, TCPHDR_ACK, true,
				     777, (tcp_time_stamp & ~TSMASK) | TS_OPT_SACK | 5);
	KTEST_ASSERT(t, skb);
	sysctl_tcp_syncookies = 1;
	unsigned long recv = ck_mib(NORVO_MIB_SYNCOOKIESRECV);

	local_bh_disable();
	bh_lock_sock(sk);
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
	struct sock *child = cookie_v4_check(sk, skb);
	bh_unlock_sock(sk);
	local_bh_enable();

	KTEST_EXPECT(t, child && child != sk);
	KTEST_EXPECT_EQ(t, ck_mib(NORVO_MIB_SYNCOOKIESRECV) - recv, 1UL);
	if (child && child != sk) {
		struct tcp_sock *ctp = tcp_sk(child);

		KTEST_EXPECT_EQ(t, child->sk_state, TCP_SYN_RECV);
		KTEST_EXPECT_EQ(t, ctp->rcv_nxt, synseq + 1);
		KTEST_EXPECT_EQ(t, ctp->snd_nxt, cookie + 1);
		KTEST_EXPECT_EQ(t, ctp->rx_opt.mss_clamp, 1300);
		KTEST_EXPECT_EQ(t, ctp->rx_opt.tstamp_ok, 1);
		KTEST_EXPECT_EQ(t, ctp->rx_opt.ts_recent, 777U);
		KTEST_EXPECT(t, ctp->rx_opt.sack_ok & TCP_SACK_SEEN);
		KTEST_EXPECT_EQ(t, ctp->rx_opt.wscale_ok, 1);
		KTEST_EXPECT_EQ(t, ctp->rx_opt.snd_wscale, 5);
		KTEST_EXPECT_EQ(t, inet_sk(child)->inet_daddr, CK_PEER);
		KTEST_EXPECT_EQ(t, inet_sk(child)->inet_dport, htons(peer_port));
		KTEST_EXPECT_EQ(t, inet_sk(child)->inet_rcv_saddr, CK_LOCAL);
		KTEST_EXPECT_EQ(t, inet_sk(child)->cork.fl.u.ip4.daddr, CK_PEER);
		// An IPv4 child keeps no IPv6 form of its addresses: only an IPv6 sock's are read.
		KTEST_EXPECT_EQ(t, sk->sk_ack_backlog, 1);
		struct request_sock *req = inet_csk(sk)->icsk_accept_queue.rskq_accept_head;
		KTEST_EXPECT(t, req && req->sk == child && atomic_read(&req->rsk_refcnt) == 1);
		// As the receive path leaves a child it processed: unlocked, its reference dropped.
		bh_unlock_sock(child);
		sock_put(child);
	}
	kfree_skb(skb);
	// Closing the listener resets and frees the child waiting in its accept queue.
	sock_release(lsock);
}

// A request's route back follows the listener's binding, whatever the object held before: a
// cookie request and a queued one are both routed from it.
static void request_bound_device(struct ktest *t)
{
	lo_guard lo;
	struct socket *lsock = ck_listener(t, CK_PORT_BASE + 2, 0);

	KTEST_ASSERT(t, lsock);
	local_bh_disable();
	// A freed request leaves its memory as it was; the next one is most likely the same.
	void *old = kmem_cache_alloc(tcp_request_sock_ops.slab, GFP_ATOMIC);
	if (old) {
		memset(old, 0x5a, sizeof(struct tcp_request_sock));
		kmem_cache_free(tcp_request_sock_ops.slab, old);
	}
	struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, lsock->sk);
	local_bh_enable();
	KTEST_ASSERT(t, req);
	KTEST_EXPECT_EQ(t, req->__req_common.skc_bound_dev_if, lsock->sk->sk_bound_dev_if);
	KTEST_EXPECT_EQ(t, tcp_rsk(req)->ir_iif, lsock->sk->sk_bound_dev_if);
	// Nothing else of the request was filled: free it without its destructor's options.
	tcp_rsk(req)->opt = nullptr;
	reqsk_free(req);
	sock_release(lsock);
}

// ---- whole connections over loopback -------------------------------------------------------

static int ck_send(struct socket *sock, const char *text)
{
	struct msghdr msg = {};
	struct kvec vec = { (void *)text, strlen(text) };

	return kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
}

static int ck_recv(struct socket *sock, char *buf, size_t size)
{
	struct msghdr msg = {};
	struct kvec vec = { buf, size - 1 };
	int n = kernel_recvmsg(sock, &msg, &vec, 1, vec.iov_len, 0);

	buf[n > 0 ? n : 0] = 0;
	return n;
}

// A client connects to a listener that answers with cookies: forced, or because its SYN table
// is full. The connection carries the options the SYN asked for (as far as a cookie can), both
// ends agree on each other's window scale, and data flows both ways. Only a full table is a
// flood worth a message, once per listener.
static void loopback_connection(struct ktest *t)
{
	static const struct {
		const char *what;
		int syncookies;
		bool fill_table;
		bool timestamps;
		int rcvbuf;
		int messages;
	} rows[] = {
		{ "forced", 2, false, true, 0, 0 },
		{ "forced, no timestamps", 2, false, false, 0, 0 },
		{ "forced, fixed receive buffer", 2, false, true, 4096, 0 },
		{ "full SYN table", 1, true, true, 0, 1 },
	};
	lo_guard lo;
	ck_sysctl_guard sysctls;
	u16 port = CK_PORT_BASE + 10;

	for (const auto &r : rows) {
		struct socket *lsock, *cli = nullptr, *acc = nullptr;
		struct sockaddr_in sin = ck_sin(CK_LOCAL, port);
		struct ktest_log log;
		char want[128], buf[32];
		int filled = 0;

		sysctl_tcp_timestamps = r.timestamps;
		lsock = ck_listener(t, port, r.rcvbuf);
		KTEST_ASSERT(t, lsock);
		struct listen_sock *lopt = inet_csk(lsock->sk)->icsk_accept_queue.listen_opt;
		if (r.fill_table) {
			// Requests a flood would have left: the table reads full.
			lock_sock(lsock->sk);
			filled = 1 << lopt->max_qlen_log;
			lopt->qlen_inc += filled;
			release_sock(lsock->sk);
		}
		sysctl_tcp_syncookies = r.syncookies;
		unsigned long sent = ck_mib(NORVO_MIB_SYNCOOKIESSENT);
		unsigned long recv = ck_mib(NORVO_MIB_SYNCOOKIESRECV);
		ktest_log_start(&log);

		for (int round = 0; round < 2; round++) {
			cli = netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP);
			KTEST_ASSERT(t, cli);
			int err = kernel_connect(cli, (struct sockaddr *)&sin, sizeof(sin), 0);
			KTEST_EXPECT_MSG(t, err == 0, "%s: connect %d", r.what, err);
			if (!err)
				err = kernel_accept(lsock, &acc, 0);
			KTEST_EXPECT_MSG(t, err == 0, "%s: accept %d", r.what, err);
			if (err) {
				sock_release(cli);
				break;
			}
			struct tcp_sock *ctp = tcp_sk(cli->sk), *atp = tcp_sk(acc->sk);

			KTEST_EXPECT_MSG(t, atp->rx_opt.tstamp_ok == r.timestamps &&
						    ctp->rx_opt.tstamp_ok == r.timestamps,
					 "%s: timestamps %u/%u", r.what, atp->rx_opt.tstamp_ok,
					 ctp->rx_opt.tstamp_ok);
			KTEST_EXPECT_MSG(t, !!atp->rx_opt.sack_ok == r.timestamps,
					 "%s: SACK %u", r.what, atp->rx_opt.sack_ok);
			KTEST_EXPECT_MSG(t, atp->rx_opt.wscale_ok == r.timestamps &&
						    ctp->rx_opt.wscale_ok == r.timestamps,
					 "%s: scaling %u/%u", r.what, atp->rx_opt.wscale_ok,
					 ctp->rx_opt.wscale_ok);
			// Each end scales by what the other announced.
			KTEST_EXPECT_MSG(t, atp->rx_opt.rcv_wscale == ctp->rx_opt.snd_wscale &&
						    atp->rx_opt.snd_wscale == ctp->rx_opt.rcv_wscale,
					 "%s: scales %u/%u against %u/%u", r.what,
					 atp->rx_opt.rcv_wscale, atp->rx_opt.snd_wscale,
					 ctp->rx_opt.snd_wscale, ctp->rx_opt.rcv_wscale);
			// Loopback's MSS is far above the table: the largest entry is used.
			KTEST_EXPECT_EQ(t, atp->rx_opt.mss_clamp, 1460);

			KTEST_EXPECT_EQ(t, ck_send(cli, "cookie"), 6);
			KTEST_EXPECT_EQ(t, ck_recv(acc, buf, sizeof(buf)), 6);
			KTEST_EXPECT_STREQ(t, buf, "cookie");
			KTEST_EXPECT_EQ(t, ck_send(acc, "crumbs"), 6);
			KTEST_EXPECT_EQ(t, ck_recv(cli, buf, sizeof(buf)), 6);
			KTEST_EXPECT_STREQ(t, buf, "crumbs");
			sock_release(acc);
			sock_release(cli);
		}
		KTEST_EXPECT_MSG(t, ck_mib(NORVO_MIB_SYNCOOKIESSENT) - sent == 2, "%s: sent %lu",
				 r.what, ck_mib(NORVO_MIB_SYNCOOKIESSENT) - sent);
		KTEST_EXPECT_MSG(t, ck_mib(NORVO_MIB_SYNCOOKIESRECV) - recv == 2, "%s: received %lu",
				 r.what, ck_mib(NORVO_MIB_SYNCOOKIESRECV) - recv);
		// A cookie request never enters the SYN table.
		KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(lsock->sk)->icsk_accept_queue), filled);
		snprintf(want, sizeof(want),
			 "TCP: request_sock_TCP: Possible SYN flooding on port %u. Sending cookies.  "
			 "Check SNMP counters.",
			 port);
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, want) == r.messages,
				 "%s: flood message %d times", r.what, ktest_log_count_from(&log, want));
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Possible SYN flooding"), r.messages);
		if (filled) {
			lock_sock(lsock->sk);
			lopt->qlen_inc -= filled;
			release_sock(lsock->sk);
		}
		sock_release(lsock);
		port++;
	}
}

KTEST_SUITE(tcp_syncookies, KTEST_CASE(mss_table_round_trip), KTEST_CASE(cookie_age),
	    KTEST_CASE(tampered_cookie_refused), KTEST_CASE(timestamp_encoding),
	    KTEST_CASE(timestamp_decode), KTEST_CASE(ecn_from_echo),
	    KTEST_CASE(ack_checked_after_overflow), KTEST_CASE(ack_builds_child), KTEST_CASE(request_bound_device),
	    KTEST_CASE(loopback_connection));
