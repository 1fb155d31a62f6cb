// Segment acceptance on an established connection: the receive window, resets and SYNs that
// must not touch the connection, timestamp freshness (with wrap-around and the 24-day
// expiry), the rate limits on the ACKs that answer rejected segments, the randomised host-wide
// challenge-ACK budget, the meaning of each option, and header prediction.
#include "tcp_estab_fixture.h"
#include "tcp_validate_internal.h"
#include <norvo/timekeeping.h>
#include <norvo/uio.h>
#include <norvo/sched.h>

static int saved_challenge_limit;

// Challenge ACKs are counted through the host-wide budget; give the cases that count them a
// budget they cannot exhaust, drawn afresh at the next second.
static void big_challenge_budget(void)
{
	unsigned long sec = jiffies / HZ;

	saved_challenge_limit = sysctl_tcp_challenge_ack_limit;
	sysctl_tcp_challenge_ack_limit = 1000000;
	while (jiffies / HZ == sec)
		msleep(20);
}

static void restore_challenge_budget(void)
{
	sysctl_tcp_challenge_ack_limit = saved_challenge_limit;
}

// Every kind of segment against the window [1000, 11000).
static void window_table(struct ktest *t)
{
	enum { ACCEPT, DROP, RESET, CHALLENGE, SYN_CHALLENGE };
	static const struct {
		const char *what;
		u32 seq;
		u8 flags;
		u32 len;
		int expect;
		bool old_data; // answered as a retransmission we already have
	} cases[] = {
		{ "in order", 1000, TCPHDR_ACK, 100, ACCEPT },
		{ "inside the window", 5000, TCPHDR_ACK, 100, ACCEPT },
		{ "pure ACK at the left edge", 1000, TCPHDR_ACK, 0, ACCEPT },
		{ "ending at the left edge", 900, TCPHDR_ACK, 100, ACCEPT },
		{ "starting at the right edge", 11000, TCPHDR_ACK, 100, ACCEPT },
		{ "starting past the right edge", 11001, TCPHDR_ACK, 100, DROP },
		{ "wholly old", 800, TCPHDR_ACK, 100, DROP, true },
		{ "far in the future", 0x80000000u, TCPHDR_ACK, 100, DROP },
		{ "RST at rcv_nxt", 1000, TCPHDR_RST, 0, RESET },
		{ "RST inside the window", 1001, TCPHDR_RST | TCPHDR_ACK, 0, CHALLENGE },
		{ "RST at the right edge", 11000, TCPHDR_RST, 0, CHALLENGE },
		{ "RST outside the window", 20000, TCPHDR_RST, 0, DROP },
		{ "old RST", 500, TCPHDR_RST, 0, DROP },
		{ "SYN in the window", 1000, TCPHDR_SYN | TCPHDR_ACK, 0, SYN_CHALLENGE },
		{ "SYN outside the window", 50000, TCPHDR_SYN, 0, SYN_CHALLENGE },
		{ "SYN with RST in the window", 1001, TCPHDR_SYN | TCPHDR_RST, 0, CHALLENGE },
	};

	big_challenge_budget();
	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			break;
		struct sk_buff *skb = tcpin_seg(c.seq, TCPIN_SND_UNA, c.flags, c.len);
		unsigned long ch = tcpin_mib(NORVO_MIB_TCPCHALLENGEACK);
		unsigned long synch = tcpin_mib(NORVO_MIB_TCPSYNCHALLENGE);
		unsigned long inerrs = tcpin_tcp_mib(TCP_MIB_INERRS);
		unsigned long lost = tcpin_mib(NORVO_MIB_DELAYEDACKLOST);

		bool ok = TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1));
		if (ok)
			kfree_skb(skb);

		KTEST_EXPECT_MSG(t, ok == (c.expect == ACCEPT), "%s: accepted %d", c.what, ok);
		KTEST_EXPECT_MSG(t, (f.sk->sk_err == ECONNRESET) == (c.expect == RESET),
				 "%s: error %d", c.what, f.sk->sk_err);
		unsigned long sent = tcpin_mib(NORVO_MIB_TCPCHALLENGEACK) - ch;
		KTEST_EXPECT_MSG(t, sent == (c.expect == CHALLENGE || c.expect == SYN_CHALLENGE),
				 "%s: %lu challenge ACKs", c.what, sent);
		KTEST_EXPECT_MSG(t,
				 (tcpin_mib(NORVO_MIB_TCPSYNCHALLENGE) - synch) ==
					 (c.expect == SYN_CHALLENGE),
				 "%s: SYN challenge count", c.what);
		KTEST_EXPECT_MSG(t,
				 (tcpin_tcp_mib(TCP_MIB_INERRS) - inerrs) == (c.expect == SYN_CHALLENGE),
				 "%s: input errors", c.what);
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_DELAYEDACKLOST) - lost) == c.old_data,
				 "%s: duplicate data counted", c.what);
		// The old data we hold is reported back as a duplicate, in the ACK that answers it.
		if (c.old_data)
			KTEST_EXPECT_MSG(t,
					 f.sent == 1 && f.sack_blocks >= 1 && f.sack0_start == c.seq &&
						 f.sack0_end == c.seq + c.len && !f.tp->rx_opt.dsack,
					 "%s: DSACK: %d sent, %d blocks, first %u-%u, still owed %d",
					 c.what, f.sent, f.sack_blocks, f.sack0_start, f.sack0_end,
					 f.tp->rx_opt.dsack);
		tcpin_down(&f);
	}

	// The state machine's caller does not count a SYN as an input error.
	struct tcpin f;
	if (tcpin_up(t, &f)) {
		struct sk_buff *skb = tcpin_seg(1000, TCPIN_SND_UNA, TCPHDR_SYN, 0);
		unsigned long inerrs = tcpin_tcp_mib(TCP_MIB_INERRS);

		KTEST_EXPECT(t, !TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 0)));
		KTEST_EXPECT_EQ(t, tcpin_tcp_mib(TCP_MIB_INERRS) - inerrs, 0UL);
		tcpin_down(&f);
	}
	restore_challenge_budget();
}

// Timestamp freshness: a segment is stale when its timestamp is two or more ticks older than
// the one stored, compared modulo 2^32.
static void paws_table(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ts_recent;
		u32 tsval;
		long stored_ago; // seconds
		u8 flags;
		u32 len;
		bool accept;
		bool reset;
	} cases[] = {
		{ "same value", 5000, 5000, 0, TCPHDR_ACK, 100, true },
		{ "newer", 5000, 5001, 0, TCPHDR_ACK, 100, true },
		{ "one tick older", 5000, 4999, 0, TCPHDR_ACK, 100, true },
		{ "two ticks older", 5000, 4998, 0, TCPHDR_ACK, 100, false },
		{ "newer across the wrap", 0xfffffff0u, 0x10, 0, TCPHDR_ACK, 100, true },
		{ "older across the wrap", 0x10, 0xfffffff0u, 0, TCPHDR_ACK, 100, false },
		{ "half the space ahead", 5000, 5000 + 0x7fffffffu, 0, TCPHDR_ACK, 100, true },
		{ "stored 24 days ago", 5000, 1000, TCP_PAWS_24DAYS, TCPHDR_ACK, 100, true },
		{ "stored just under 24 days ago", 5000, 1000, TCP_PAWS_24DAYS - 10, TCPHDR_ACK,
		  100, false },
		{ "nothing stored", 0, 0x90000000u, 0, TCPHDR_ACK, 100, true },
		{ "old RST at rcv_nxt still resets", 5000, 10, 0, TCPHDR_RST, 0, false, true },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->rx_opt.tstamp_ok = 1;
		f.tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		f.tp->rx_opt.ts_recent = c.ts_recent;
		f.tp->rx_opt.ts_recent_stamp = (long)get_seconds() - c.stored_ago;
		struct tcpin_ts_opt o = tcpin_ts(c.tsval, 0);
		struct sk_buff *skb =
			tcpin_seg(1000, TCPIN_SND_UNA, c.flags, c.len, 20000, { o.b, sizeof(o.b) });
		unsigned long rejected = tcpin_mib(NORVO_MIB_PAWSESTABREJECTED);

		bool ok = TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1));
		if (ok)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ok == c.accept, "%s: accepted %d", c.what, ok);
		KTEST_EXPECT_MSG(t, f.tp->rx_opt.rcv_tsval == c.tsval, "%s: tsval %u", c.what,
				 f.tp->rx_opt.rcv_tsval);
		KTEST_EXPECT_MSG(t,
				 (tcpin_mib(NORVO_MIB_PAWSESTABREJECTED) - rejected) ==
					 (!c.accept && !c.reset),
				 "%s: rejection count", c.what);
		KTEST_EXPECT_MSG(t, (f.sk->sk_err == ECONNRESET) == c.reset, "%s: reset", c.what);
		tcpin_down(&f);
	}
}

static bool tcpin_validate_common(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
				  int syn_inerr)
{
	return tcp_validate_incoming_common(sk, skb, th, syn_inerr);
}

// The state machine's in-line form of the test against the full one, segment by segment on
// fresh connections: the outcome, the reset, the ACKs sent, the counters and the parsed
// timestamp are the same, whether the in-line form takes the segment itself or hands it over
// (other option layouts, timestamps off, stale timestamps, outside the window, RST, SYN).
static void validate_common_form_matches(struct ktest *t)
{
	enum : u8 { NONE, USUAL, TS_FIRST, TS_SACK };
	static const struct {
		const char *what;
		u8 opts;
		bool tstamp_ok;
		u32 tsval; // against ts_recent 5000
		u32 seq;
		u8 flags;
		u32 len;
	} rows[] = {
		{ "no options", NONE, true, 0, 1000, TCPHDR_ACK, 100 },
		{ "usual timestamp, newer", USUAL, true, 5001, 1000, TCPHDR_ACK, 100 },
		{ "usual timestamp, one tick older", USUAL, true, 4999, 1000, TCPHDR_ACK, 0 },
		{ "usual timestamp, two ticks older", USUAL, true, 4998, 1000, TCPHDR_ACK, 100 },
		{ "usual timestamp, timestamps off", USUAL, false, 4000, 1000, TCPHDR_ACK, 100 },
		{ "timestamp first, then NOPs", TS_FIRST, true, 5002, 1000, TCPHDR_ACK, 100 },
		{ "stale timestamp first", TS_FIRST, true, 10, 1000, TCPHDR_ACK, 100 },
		{ "timestamp and SACK block", TS_SACK, true, 5003, 1000, TCPHDR_ACK, 0 },
		{ "past the window", USUAL, true, 5001, 11001, TCPHDR_ACK, 100 },
		{ "wholly old", NONE, true, 0, 800, TCPHDR_ACK, 100 },
		{ "RST at rcv_nxt", USUAL, true, 5001, 1000, TCPHDR_RST, 0 },
		{ "RST inside the window", NONE, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK, 0 },
		{ "SYN in the window", USUAL, true, 5001, 1000, TCPHDR_SYN | TCPHDR_ACK, 0 },
	};
	static const int mibs[] = { NORVO_MIB_PAWSESTABREJECTED, NORVO_MIB_TCPCHALLENGEACK,
				    NORVO_MIB_TCPSYNCHALLENGE, NORVO_MIB_DELAYEDACKLOST,
				    NORVO_MIB_TCPACKSKIPPEDPAWS, NORVO_MIB_TCPACKSKIPPEDSEQ };
	struct outcome {
		bool ok;
		int err, sent;
		u8 saw_tstamp;
		u32 tsval, tsecr;
		unsigned long mib[ARRAY_SIZE(mibs)];
	};

	big_challenge_budget();
	for (const auto &r : rows) {
		struct outcome o[2] = {};

		for (int form = 0; form < 2; form++) {
			struct tcpin f;
			u8 b[24] = {};
			int blen = 0;
			unsigned long before[ARRAY_SIZE(mibs)];

			if (!tcpin_up(t, &f))
				goto out;
			f.tp->rx_opt.tstamp_ok = r.tstamp_ok;
			f.tp->rx_opt.ts_recent = 5000;
			f.tp->rx_opt.ts_recent_stamp = (long)get_seconds();
			f.tp->tsoffset = 7;
			if (r.opts != NONE) {
				struct tcpin_ts_opt ts = tcpin_ts(r.tsval, 900);

				if (r.opts == TS_FIRST) {
					memcpy(b, ts.b + 2, 10);
					b[10] = b[11] = TCPOPT_NOP;
				} else {
					memcpy(b, ts.b, 12);
				}
				blen = 12;
				if (r.opts == TS_SACK) {
					static const u8 sack[] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
								   10, 0, 0, 0x10, 0, 0, 0, 0x20, 0 };
					memcpy(b + 12, sack, sizeof(sack));
					blen = 24;
				}
			}
			struct sk_buff *skb = tcpin_seg(r.seq, TCPIN_SND_UNA, r.flags, r.len, 20000,
							{ blen ? b : nullptr, blen });
			for (unsigned int i = 0; i < ARRAY_SIZE(mibs); i++)
				before[i] = tcpin_mib(mibs[i]);
			o[form].ok = form ? TCPIN_BH(tcpin_validate_common(f.sk, skb, tcp_hdr(skb), 0))
					  : TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 0));
			if (o[form].ok)
				kfree_skb(skb);
			o[form].err = f.sk->sk_err;
			o[form].sent = f.sent;
			o[form].saw_tstamp = f.tp->rx_opt.saw_tstamp;
			o[form].tsval = f.tp->rx_opt.rcv_tsval;
			o[form].tsecr = f.tp->rx_opt.rcv_tsecr;
			for (unsigned int i = 0; i < ARRAY_SIZE(mibs); i++)
				o[form].mib[i] = tcpin_mib(mibs[i]) - before[i];
			tcpin_down(&f);
		}
		KTEST_EXPECT_MSG(t, o[1].ok == o[0].ok && o[1].err == o[0].err &&
					    o[1].sent == o[0].sent,
				 "%s: accepted %d/%d, error %d/%d, sent %d/%d", r.what, o[0].ok,
				 o[1].ok, o[0].err, o[1].err, o[0].sent, o[1].sent);
		KTEST_EXPECT_MSG(t, o[1].saw_tstamp == o[0].saw_tstamp &&
					    (!o[0].saw_tstamp ||
					     (o[1].tsval == o[0].tsval && o[1].tsecr == o[0].tsecr)),
				 "%s: timestamp seen %u/%u, %u/%u, echo %u/%u", r.what,
				 o[0].saw_tstamp, o[1].saw_tstamp, o[0].tsval, o[1].tsval,
				 o[0].tsecr, o[1].tsecr);
		for (unsigned int i = 0; i < ARRAY_SIZE(mibs); i++)
			KTEST_EXPECT_MSG(t, o[1].mib[i] == o[0].mib[i], "%s: counter %d: %lu/%lu",
					 r.what, mibs[i], o[0].mib[i], o[1].mib[i]);
	}
out:
	restore_challenge_budget();
}

// A pure ACK overtaken by a newer one is not stale, as long as it is younger than one RTO.
static void paws_disordered_ack(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ack;
		u16 win;
		u32 age; // ticks behind ts_recent
		bool accept;
	} cases[] = {
		{ "duplicate ACK a little older", TCPIN_SND_UNA, 20000, 50, true },
		{ "older than one RTO", TCPIN_SND_UNA, 20000, 2000, false },
		{ "would update the window", TCPIN_SND_UNA, 30000, 50, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->rx_opt.tstamp_ok = 1;
		f.tp->rx_opt.ts_recent = 100000;
		f.tp->rx_opt.ts_recent_stamp = (long)get_seconds();
		f.tp->snd_wl1 = 1000;
		struct tcpin_ts_opt o = tcpin_ts(100000 - c.age, 0);
		struct sk_buff *skb =
			tcpin_seg(1000, c.ack, TCPHDR_ACK, 0, c.win, { o.b, sizeof(o.b) });

		bool ok = TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1));
		if (ok)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ok == c.accept, "%s: accepted %d", c.what, ok);
		tcpin_down(&f);
	}
}

// A run of out-of-window pure ACKs draws one duplicate ACK per half second; data is always
// answered.
static void oow_rate_limit(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	unsigned long skipped = tcpin_mib(NORVO_MIB_TCPACKSKIPPEDSEQ);

	for (int i = 0; i < 4; i++) {
		struct sk_buff *skb = tcpin_seg(50000, TCPIN_SND_UNA, TCPHDR_ACK, 0);

		KTEST_EXPECT(t, !TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1)));
	}
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPACKSKIPPEDSEQ) - skipped, 3UL);

	// Data beyond the window is never silenced.
	struct sk_buff *skb = tcpin_seg(50000, TCPIN_SND_UNA, TCPHDR_ACK, 10);
	KTEST_EXPECT(t, !TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1)));
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPACKSKIPPEDSEQ) - skipped, 3UL);

	// Half a second later the next one is answered again.
	msleep(jiffies_to_msecs((unsigned long)sysctl_tcp_invalid_ratelimit) + 20);
	skb = tcpin_seg(50000, TCPIN_SND_UNA, TCPHDR_ACK, 0);
	u32 before_time = f.tp->last_oow_ack_time;
	KTEST_EXPECT(t, !TCPIN_BH(tcp_validate_incoming(f.sk, skb, tcp_hdr(skb), 1)));
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPACKSKIPPEDSEQ) - skipped, 3UL);
	KTEST_EXPECT(t, f.tp->last_oow_ack_time != before_time);
	tcpin_down(&f);
}

// Challenge ACKs sent in one whole second, provoked by data segments (which the per-socket
// limit never silences); -1 when the second changed during the burst.
static long challenges_in_one_second(struct tcpin *f, int attempts)
{
	unsigned long sec = jiffies / HZ;

	while (jiffies / HZ == sec)
		msleep(10);
	sec = jiffies / HZ;
	unsigned long before_count = tcpin_mib(NORVO_MIB_TCPCHALLENGEACK);
	struct sk_buff *skb = tcpin_seg(1001, TCPIN_SND_UNA, TCPHDR_ACK, 10);

	if (!skb)
		return -1;
	local_bh_disable();
	for (int i = 0; i < attempts; i++)
		tcp_send_challenge_ack(f->sk, skb);
	local_bh_enable();
	kfree_skb(skb);
	if (jiffies / HZ != sec)
		return -1;
	return (long)(tcpin_mib(NORVO_MIB_TCPCHALLENGEACK) - before_count);
}

// The host-wide budget is drawn each second between half and one and a half times the setting,
// so an outsider cannot learn from the count whether other connections spent some of it.
static void challenge_budget_random(struct ktest *t)
{
	struct tcpin f;
	long seen[5];
	int n = 0;

	if (!tcpin_up(t, &f))
		return;
	saved_challenge_limit = sysctl_tcp_challenge_ack_limit;
	sysctl_tcp_challenge_ack_limit = 100;
	for (int tries = 0; n < 5 && tries < 20; tries++) {
		long c = challenges_in_one_second(&f, 400);

		if (c < 0)
			continue;
		KTEST_EXPECT_MSG(t, c >= 50 && c < 150, "budget %ld outside [50, 150)", c);
		seen[n++] = c;
	}
	KTEST_EXPECT_EQ(t, n, 5);
	bool all_same = true;
	for (int i = 1; i < n; i++)
		all_same &= seen[i] == seen[0];
	KTEST_EXPECT_MSG(t, !all_same, "the same budget %ld every second", seen[0]);

	// A setting of 0 allows none.
	sysctl_tcp_challenge_ack_limit = 0;
	long c;
	do
		c = challenges_in_one_second(&f, 10);
	while (c < 0);
	KTEST_EXPECT_EQ(t, c, 0L);
	restore_challenge_budget();
	tcpin_down(&f);
}

struct opt_case {
	const char *what;
	u8 flags;
	int estab;
	u8 opts[40];
	int len;
	bool sack_on; // SACK already negotiated
};

static struct sk_buff *opt_seg(const struct opt_case &c)
{
	return tcpin_seg(1000, TCPIN_SND_UNA, c.flags, 0, 20000, { c.opts, c.len });
}

// MSS m1 m2, SACK-permitted with the timestamp (value 9, echo 0), NOP, window scale ws.
#define SYN_OPTS(m1, m2, ws) { 2, 4, m1, m2, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, ws }

// What each option means to the receiver, and where the walk must stop.
static void parse_options_table(struct ktest *t)
{
	static const struct {
		struct opt_case c;
		u16 user_mss;
		u16 mss_clamp;
		int wscale; // -1: not seen
		int sack_ok;
		int saw_tstamp;
		u8 sack_offset;
	} cases[] = {
		{ { "MSS on a SYN", TCPHDR_SYN, 0, { 2, 4, 0x05, 0xb4 }, 4 }, 0, 1460, -1, 0, 0 },
		{ { "MSS lowered to the user's", TCPHDR_SYN, 0, { 2, 4, 0x05, 0xb4 }, 4 }, 1000,
		  1000, -1, 0, 0 },
		{ { "MSS of 0 ignored", TCPHDR_SYN, 0, { 2, 4, 0, 0 }, 4 }, 0, 536, -1, 0, 0 },
		{ { "MSS without SYN ignored", TCPHDR_ACK, 0, { 2, 4, 0x05, 0xb4 }, 4 }, 0, 536, -1,
		  0, 0 },
		{ { "MSS on an established connection ignored", TCPHDR_SYN, 1, { 2, 4, 0x05, 0xb4 },
		    4 },
		  0, 536, -1, 0, 0 },
		{ { "window scale 7", TCPHDR_SYN, 0, { 1, 3, 3, 7 }, 4 }, 0, 536, 7, 0, 0 },
		{ { "window scale 15 used as 14", TCPHDR_SYN, 0, { 1, 3, 3, 15 }, 4 }, 0, 536, 14, 0,
		  0 },
		{ { "SACK permitted", TCPHDR_SYN, 0, { 1, 1, 4, 2 }, 4 }, 0, 536, -1, 1, 0 },
		{ { "SACK block before SACK is on", TCPHDR_ACK, 1,
		    { 1, 1, 5, 10, 0, 0, 0x13, 0x88, 0, 0, 0x17, 0x70 }, 12 },
		  0, 536, -1, 0, 0, 0 },
		{ { "timestamp", TCPHDR_SYN, 0, { 1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0 }, 12 }, 0, 536,
		  -1, 0, 1 },
		{ { "timestamp before two no-ops", TCPHDR_ACK, 0,
		    { 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 1 }, 12 },
		  0, 536, -1, 0, 1 },
		{ { "timestamp on an established connection that did not agree to them",
		    TCPHDR_ACK, 1, { 1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0 }, 12 },
		  0, 536, -1, 0, 0 },
		{ { "EOL ends the walk", TCPHDR_SYN, 0, { 0, 2, 4, 0x05, 0xb4 }, 5 }, 0, 536, -1, 0,
		  0 },
		{ { "length past the header ends the walk", TCPHDR_SYN, 0, { 1, 1, 2, 9, 0x05, 0xb4 },
		    6 },
		  0, 536, -1, 0, 0 },
		{ { "length below 2 ends the walk", TCPHDR_SYN, 0, { 99, 1, 2, 4, 0x05, 0xb4 }, 6 }, 0,
		  536, -1, 0, 0 },
		{ { "unknown kind skipped", TCPHDR_SYN, 0, { 99, 4, 1, 1, 2, 4, 0x05, 0xb4 }, 8 }, 0,
		  1460, -1, 0, 0 },
		{ { "SACK block with SACK on", TCPHDR_ACK, 1,
		    { 1, 1, 5, 10, 0, 0, 0x13, 0x88, 0, 0, 0x17, 0x70 }, 12, true },
		  0, 536, -1, 1, 0, 22 },
		{ { "SACK of a bad length", TCPHDR_ACK, 1, { 1, 1, 5, 9, 0, 0, 0x13, 0x88, 0, 0, 0x17, 0 },
		    12, true },
		  0, 536, -1, 1, 0, 0 },
		// The usual SYN layout: MSS, SACK-permitted + timestamp, NOP + window scale.
		{ { "the usual SYN", TCPHDR_SYN, 0, SYN_OPTS(0x05, 0xb4, 7), 20 }, 0, 1460, 7, 1, 1 },
		{ { "the usual SYN, MSS lowered to the user's", TCPHDR_SYN, 0, SYN_OPTS(0x05, 0xb4, 7),
		    20 },
		  1000, 1000, 7, 1, 1 },
		{ { "the usual SYN, MSS of 0", TCPHDR_SYN, 0, SYN_OPTS(0, 0, 7), 20 }, 0, 536, 7, 1,
		  1 },
		{ { "the usual SYN, window scale 15", TCPHDR_SYN, 0, SYN_OPTS(0x05, 0xb4, 15), 20 }, 0,
		  1460, 14, 1, 1 },
		{ { "the usual SYN's options without SYN", TCPHDR_ACK, 0, SYN_OPTS(0x05, 0xb4, 7), 20 },
		  0, 536, -1, 0, 1 },
		{ { "the usual SYN's options, established", TCPHDR_SYN, 1, SYN_OPTS(0x05, 0xb4, 7),
		    20 },
		  0, 536, -1, 0, 0 },
		{ { "the usual layout but a window option of length 4", TCPHDR_SYN, 0,
		    { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 4, 7 }, 20 },
		  0, 1460, -1, 1, 1 },
		{ { "the usual layout but the timestamp's length running past", TCPHDR_SYN, 0,
		    { 2, 4, 0x05, 0xb4, 4, 2, 8, 17, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 7 }, 20 },
		  0, 1460, -1, 1, 0 },
	};

	for (const auto &row : cases) {
		struct tcp_options_received rx = {};
		struct sk_buff *skb = opt_seg(row.c);

		if (!skb)
			return;
		rx.user_mss = row.user_mss;
		rx.mss_clamp = 536;
		rx.saw_tstamp = 1; // must be cleared by the parse when no timestamp is found
		rx.sack_ok = row.c.sack_on;
		tcp_parse_options(skb, &rx, row.c.estab, nullptr);
		KTEST_EXPECT_MSG(t, rx.mss_clamp == row.mss_clamp, "%s: mss_clamp %u", row.c.what,
				 rx.mss_clamp);
		if (row.wscale >= 0)
			KTEST_EXPECT_MSG(t, rx.wscale_ok && rx.snd_wscale == row.wscale,
					 "%s: wscale %u", row.c.what, rx.snd_wscale);
		else
			KTEST_EXPECT_MSG(t, !rx.wscale_ok, "%s: wscale seen", row.c.what);
		KTEST_EXPECT_MSG(t, rx.sack_ok == row.sack_ok, "%s: sack_ok %u", row.c.what,
				 rx.sack_ok);
		KTEST_EXPECT_MSG(t, rx.saw_tstamp == row.saw_tstamp, "%s: saw_tstamp", row.c.what);
		if (row.saw_tstamp)
			KTEST_EXPECT_MSG(t, rx.rcv_tsval == 9 && rx.rcv_tsecr == 0, "%s: values",
					 row.c.what);
		KTEST_EXPECT_MSG(t, TCP_SKB_CB(skb)->sacked == row.sack_offset, "%s: sacked %u",
				 row.c.what, TCP_SKB_CB(skb)->sacked);
		kfree_skb(skb);
	}
}

// The layouts the parse takes by a shortcut (the usual SYN's, the aligned timestamp alone) make
// of the record exactly what the walk makes of the same options in another order, under every
// setting of the three switches the negotiation reads, on a fresh record, on one whose other
// fields are all set (they must stay as they were) and on one that saw a timestamp last time
// on a connection that never agreed to them (the flag must be cleared).
static void parse_usual_syn_as_walk(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 shortcut[20];
		// NOP and window scale first, then the MSS, then SACK-permitted with the
		// timestamp; the timestamp ahead of its two NOPs.
		u8 walked[20];
		int len;
	} layouts[] = {
		{ "usual SYN", SYN_OPTS(0x05, 0xb4, 15),
		  { 1, 3, 3, 15, 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0 }, 20 },
		{ "aligned timestamp", { 1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7 },
		  { 8, 10, 0, 0, 0, 9, 0, 0, 0, 7, 1, 1 }, 12 },
	};
	static const struct {
		u8 flags;
		int estab;
	} kinds[] = { { TCPHDR_SYN, 0 }, { TCPHDR_SYN | TCPHDR_ACK, 0 }, { TCPHDR_ACK, 0 },
		      { TCPHDR_SYN, 1 }, { TCPHDR_ACK, 1 } };
	const int sack = sysctl_tcp_sack, tstamps = sysctl_tcp_timestamps;
	const int wscale = sysctl_tcp_window_scaling;

	for (const auto &l : layouts) {
		for (const auto &k : kinds) {
			for (int sw = 0; sw < 8; sw++) {
				for (int dirty = 0; dirty < 3; dirty++) {
					struct tcp_options_received rx[2];
					const u8 *opts[2] = { l.shortcut, l.walked };

					sysctl_tcp_sack = sw & 1;
					sysctl_tcp_timestamps = !!(sw & 2);
					sysctl_tcp_window_scaling = !!(sw & 4);
					for (int i = 0; i < 2; i++) {
						struct opt_case c = { "", k.flags, k.estab, {}, l.len };
						struct sk_buff *skb;

						memcpy(c.opts, opts[i], (size_t)l.len);
						skb = opt_seg(c);
						if (!skb)
							goto out;
						memset(&rx[i], dirty ? 0xff : 0, sizeof(rx[i]));
						rx[i].user_mss = dirty ? 1000 : 0;
						if (dirty == 2)
							rx[i].tstamp_ok = 0;
						tcp_parse_options(skb, &rx[i], k.estab, nullptr);
						kfree_skb(skb);
					}
					KTEST_EXPECT_MSG(
						t, !memcmp(&rx[0], &rx[1], sizeof(rx[0])),
						"%s flags %#x estab %d switches %d dirty %d: "
						"sack_ok %u/%u dsack %u/%u num_sacks %u/%u "
						"saw_tstamp %u/%u wscale_ok %u/%u snd_wscale %u/%u "
						"mss_clamp %u/%u tsval %u/%u",
						l.what, k.flags, k.estab, sw, dirty, rx[0].sack_ok,
						rx[1].sack_ok, rx[0].dsack, rx[1].dsack, rx[0].num_sacks,
						rx[1].num_sacks, rx[0].saw_tstamp, rx[1].saw_tstamp,
						rx[0].wscale_ok, rx[1].wscale_ok, rx[0].snd_wscale,
						rx[1].snd_wscale, rx[0].mss_clamp, rx[1].mss_clamp,
						rx[0].rcv_tsval, rx[1].rcv_tsval);
				}
			}
		}
	}
out:
	sysctl_tcp_sack = sack;
	sysctl_tcp_timestamps = tstamps;
	sysctl_tcp_window_scaling = wscale;
}

// Fast Open cookies: 4 to 16 bytes are taken, other even lengths mark the cookie invalid, odd
// lengths leave the record as it was.
static void parse_fastopen_cookie(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 flags;
		u8 opts[24];
		int len;
		int expect_len; // 99: untouched
		bool exp;
	} cases[] = {
		{ "8-byte cookie", TCPHDR_SYN, { 34, 10, 1, 2, 3, 4, 5, 6, 7, 8 }, 10, 8, false },
		{ "empty cookie", TCPHDR_SYN, { 34, 2 }, 2, 0, false },
		{ "2-byte cookie", TCPHDR_SYN, { 34, 4, 1, 2 }, 4, -1, false },
		{ "18-byte cookie", TCPHDR_SYN, { 34, 20 }, 20, -1, false },
		{ "odd length", TCPHDR_SYN, { 34, 7, 1, 2, 3, 4, 5 }, 7, 99, false },
		{ "not on a SYN", TCPHDR_ACK, { 34, 6, 1, 2, 3, 4 }, 6, 99, false },
		{ "experimental form", TCPHDR_SYN, { 254, 8, 0xf9, 0x89, 1, 2, 3, 4 }, 8, 4, true },
		{ "experimental, wrong magic", TCPHDR_SYN, { 254, 8, 0xf9, 0x88, 1, 2, 3, 4 }, 8, 99,
		  false },
	};

	for (const auto &c : cases) {
		struct tcp_options_received rx = {};
		struct tcp_fastopen_cookie foc;
		struct sk_buff *skb = tcpin_seg(1000, 0, c.flags, 0, 20000, { c.opts, c.len });

		if (!skb)
			return;
		memset(&foc, 0, sizeof(foc));
		foc.len = 99;
		tcp_parse_options(skb, &rx, 0, &foc);
		KTEST_EXPECT_MSG(t, foc.len == c.expect_len, "%s: len %d", c.what, foc.len);
		if (c.expect_len > 0 && c.expect_len <= TCP_FASTOPEN_COOKIE_MAX)
			KTEST_EXPECT_MSG(t, foc.val[0] == 1 && foc.val[c.expect_len - 1] == c.expect_len,
					 "%s: cookie bytes", c.what);
		if (c.expect_len != 99)
			KTEST_EXPECT_MSG(t, foc.exp == c.exp, "%s: exp %d", c.what, foc.exp);
		kfree_skb(skb);
	}
}

static void md5sig_option(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 opts[24];
		int len;
		int offset; // of the signature in the header, -1: none
	} cases[] = {
		{ "after two NOPs", { 1, 1, 19, 18 }, 20, 24 },
		{ "wrong length", { 1, 1, 19, 17 }, 20, -1 },
		{ "options too short", { 19, 18 }, 16, -1 },
		{ "EOL first", { 0, 1, 19, 18 }, 20, -1 },
		{ "none", { 1, 1, 1, 1 }, 20, -1 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = tcpin_seg(1000, 0, TCPHDR_ACK, 0, 20000, { c.opts, c.len });

		if (!skb)
			return;
		const struct tcphdr *th = tcp_hdr(skb);
		const u8 *sig = tcp_parse_md5sig_option(th);
		int offset = sig ? (int)(sig - (const u8 *)th) : -1;

		KTEST_EXPECT_MSG(t, offset == c.offset, "%s: offset %d", c.what, offset);
		kfree_skb(skb);
	}
}

// Header prediction: only the exact next segment with ACK (and maybe PSH), the expected window
// and no ACK of unsent data takes the fast path.
static void fast_path_prediction(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 seq;
		u32 ack;
		u8 flags;
		u16 win;
		bool predicted;
		bool queued;
	} cases[] = {
		{ "ACK with data", 1000, TCPIN_SND_UNA, TCPHDR_ACK, 20000, true, true },
		{ "ACK and PSH with data", 1000, TCPIN_SND_UNA, TCPHDR_ACK | TCPHDR_PSH, 20000, true,
		  true },
		{ "URG", 1000, TCPIN_SND_UNA, TCPHDR_ACK | TCPHDR_URG, 20000, false, true },
		{ "FIN", 1000, TCPIN_SND_UNA, TCPHDR_ACK | TCPHDR_FIN, 20000, false, true },
		{ "changed window", 1000, TCPIN_SND_UNA, TCPHDR_ACK, 30000, false, true },
		{ "out of order", 2000, TCPIN_SND_UNA, TCPHDR_ACK, 20000, false, false },
		{ "ACK of unsent data", 1000, TCPIN_SND_UNA + 1, TCPHDR_ACK, 20000, false, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.sk->sk_forward_alloc = 1 << 20;
		tcp_fast_path_on(f.tp);
		unsigned long hits = tcpin_mib(NORVO_MIB_TCPHPHITS);
		struct sk_buff *skb = tcpin_seg(c.seq, c.ack, c.flags, 100, c.win);

		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPHPHITS) - hits) == c.predicted,
				 "%s: prediction", c.what);
		KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == (c.queued ? 1100u + !!(c.flags & TCPHDR_FIN) : 1000u),
				 "%s: rcv_nxt %u", c.what, f.tp->rcv_nxt);
		KTEST_EXPECT_MSG(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000) ==
					    (c.queued ? 100 : 0),
				 "%s: receive queue", c.what);
		KTEST_EXPECT_MSG(t, c.queued ? f.data_ready >= 1 : f.data_ready == 0,
				 "%s: reader woken %d times", c.what, f.data_ready);
		tcpin_down(&f);
	}
}

// A send window scale restored in repair mode governs the next segment: a prediction built
// with the old scale would take that segment's window field as unchanged, and the fast path
// never rereads it. A prediction that was off stays off.
static void repaired_window_scale(struct ktest *t)
{
	static const struct {
		const char *what;
		bool predicted;
		u16 snd_wscale;
		u16 win; // the window field of the next segment
		u32 snd_wnd;
		bool fast;
	} cases[] = {
		{ "scale 2, old field", true, 2, 20000, 80000, false },
		{ "scale 2, field of the window held", true, 2, 5000, 20000, true },
		{ "scale 0", true, 0, 20000, 20000, true },
		{ "scale 2, no prediction", false, 2, 5000, 20000, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;
		struct tcp_repair_opt opt = { TCPOPT_WINDOW, c.snd_wscale };
		mm_segment_t old = get_fs();
		int err;

		if (!tcpin_up(t, &f))
			return;
		f.tp->packets_out = 1;
		f.tp->snd_nxt = TCPIN_SND_UNA + 100;
		if (c.predicted)
			tcp_fast_path_on(f.tp);
		f.tp->repair = 1;
		set_fs(KERNEL_DS);
		err = tcp_setsockopt(f.sk, SOL_TCP, TCP_REPAIR_OPTIONS, ktest_user_ptr((char *)&opt),
				     sizeof(opt));
		set_fs(old);
		f.tp->repair = 0;
		KTEST_EXPECT_MSG(t, err == 0, "%s: repair options %d", c.what, err);
		KTEST_EXPECT_MSG(t, (f.tp->pred_flags != 0) == c.predicted, "%s: prediction %08x",
				 c.what, f.tp->pred_flags);

		unsigned long hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS);
		struct sk_buff *skb = tcpin_seg(1000, TCPIN_SND_UNA + 100, TCPHDR_ACK, 0, c.win);

		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPHPACKS) - hpacks) == c.fast,
				 "%s: fast ACK", c.what);
		KTEST_EXPECT_MSG(t, f.tp->snd_una == TCPIN_SND_UNA + 100, "%s: snd_una %u", c.what,
				 f.tp->snd_una);
		KTEST_EXPECT_MSG(t, f.tp->snd_wnd == c.snd_wnd, "%s: snd_wnd %u, want %u", c.what,
				 f.tp->snd_wnd, c.snd_wnd);
		tcpin_down(&f);
	}
}

// Timestamps on the fast path: only NOP, NOP, timestamp is predicted; a fresh timestamp is
// stored from an in-order pure ACK.
static void fast_path_timestamps(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 opts[12];
		bool fast;
	} cases[] = {
		{ "aligned", { 1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0, 0 }, true },
		{ "timestamp first, padding after", { 8, 10, 0, 0, 0x10, 0, 0, 0, 0, 0, 1, 1 },
		  false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->rx_opt.tstamp_ok = 1;
		f.tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		f.tp->rx_opt.ts_recent = 0x0f00;
		f.tp->rx_opt.ts_recent_stamp = (long)get_seconds();
		f.tp->packets_out = 1;
		f.tp->snd_nxt = TCPIN_SND_UNA + 100;
		tcp_fast_path_on(f.tp);
		unsigned long hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS);
		unsigned long pure = tcpin_mib(NORVO_MIB_TCPPUREACKS);
		struct sk_buff *skb =
			tcpin_seg(1000, TCPIN_SND_UNA + 100, TCPHDR_ACK, 0, 20000, { c.opts, 12 });

		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPHPACKS) - hpacks) == c.fast,
				 "%s: fast ACK", c.what);
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPPUREACKS) - pure) == !c.fast,
				 "%s: slow ACK", c.what);
		KTEST_EXPECT_MSG(t, f.tp->snd_una == TCPIN_SND_UNA + 100, "%s: snd_una %u", c.what,
				 f.tp->snd_una);
		KTEST_EXPECT_MSG(t, f.tp->rx_opt.ts_recent == 0x1000, "%s: ts_recent %x", c.what,
				 f.tp->rx_opt.ts_recent);
		tcpin_down(&f);
	}
}

// A reader waiting in receive with room for the whole segment gets the data copied straight
// into its buffer; one without enough room finds it on the receive queue.
static void fast_path_direct_copy(struct ktest *t)
{
	static const struct {
		const char *what;
		int room;
		bool direct;
	} cases[] = {
		{ "room for all of it", 200, true },
		{ "room for exactly all of it", 100, true },
		{ "too little room", 50, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;
		u8 buf[200];
		struct kvec kv = { buf, sizeof(buf) };
		struct msghdr msg = {};

		if (!tcpin_up(t, &f))
			return;
		memset(buf, 0, sizeof(buf));
		iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &kv, 1, (size_t)c.room);
		f.sk->sk_forward_alloc = 1 << 20;
		tcp_fast_path_on(f.tp);
		unsigned long touser = tcpin_mib(NORVO_MIB_TCPHPHITSTOUSER);
		unsigned long hits = tcpin_mib(NORVO_MIB_TCPHPHITS);
		struct sk_buff *skb = tcpin_seg(1000, TCPIN_SND_UNA, TCPHDR_ACK | TCPHDR_PSH, 100);

		lock_sock(f.sk);
		f.tp->ucopy.task = current;
		f.tp->ucopy.msg = &msg;
		f.tp->ucopy.len = c.room;
		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		f.tp->ucopy.task = nullptr;
		release_sock(f.sk);

		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPHPHITSTOUSER) - touser) == c.direct,
				 "%s: copied to the reader", c.what);
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPHPHITS) - hits) == !c.direct,
				 "%s: queued", c.what);
		KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == 1100, "%s: rcv_nxt %u", c.what, f.tp->rcv_nxt);
		if (c.direct) {
			bool same = true;

			for (int i = 0; i < 100; i++)
				same &= buf[i] == (u8)(1000 + i);
			KTEST_EXPECT_MSG(t, same, "%s: bytes", c.what);
			KTEST_EXPECT_MSG(t, f.tp->copied_seq == 1100 && f.tp->ucopy.len == c.room - 100,
					 "%s: copied_seq %u", c.what, f.tp->copied_seq);
			KTEST_EXPECT_MSG(t, skb_queue_empty(&f.sk->sk_receive_queue),
					 "%s: receive queue", c.what);
		} else {
			KTEST_EXPECT_MSG(t, f.tp->copied_seq == 1000, "%s: copied_seq", c.what);
			KTEST_EXPECT_MSG(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000) == 100,
					 "%s: receive queue", c.what);
		}
		tcpin_down(&f);
	}
}

// Data whose memory is not prepaid leaves the fast path for the full data path, which still
// places it.
static void fast_path_needs_prepaid_memory(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	f.sk->sk_forward_alloc = 0;
	tcp_fast_path_on(f.tp);
	unsigned long hits = tcpin_mib(NORVO_MIB_TCPHPHITS);
	struct sk_buff *skb = tcpin_seg(1000, TCPIN_SND_UNA, TCPHDR_ACK, 100);

	TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPHPHITS) - hits, 0UL);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1100u);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 100L);
	tcpin_down(&f);
}

// A buffer of the receive queue or a segment's data: `len` bytes of tcpin_seg's pattern from
// `seq` on, in the linear part or in a page fragment.
static bool tcpin_fill(struct sk_buff *skb, u32 seq, unsigned int len, bool paged)
{
	if (!paged) {
		u8 *data = (u8 *)skb_put(skb, len);

		for (unsigned int i = 0; i < len; i++)
			data[i] = (u8)(seq + i);
		return true;
	}
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page)
		return false;
	for (unsigned int i = 0; i < len; i++)
		((u8 *)page_address(page))[i] = (u8)(seq + i);
	skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, page, 0, (int)len, PAGE_SIZE);
	return true;
}

// An in-order segment behind a buffer already queued joins that buffer where the buffer's tail
// room takes its bytes or both hold their data in page fragments, and is queued on its own
// otherwise; either way the stream's bytes, the sequence numbers and the charged memory come
// out whole, on the fast path and on its short form for memory not yet charged.
static void fast_path_joins_queue_tail(struct ktest *t)
{
	enum tail_kind { ROOM, FULL, PAGED };
	static const struct {
		const char *what;
		enum tail_kind tail;
		bool paged_seg;
		bool merged;
	} cases[] = {
		{ "linear data into tail room", ROOM, false, true },
		{ "paged data copied into tail room", ROOM, true, true },
		{ "linear data behind a full tail", FULL, false, false },
		{ "linear data behind a paged tail", PAGED, false, false },
		{ "paged data behind a paged tail", PAGED, true, true },
	};

	for (const auto &c : cases) {
		for (int prepaid = 0; prepaid < 2; prepaid++) {
			struct tcpin f;

			if (!tcpin_up(t, &f))
				return;
			struct sk_buff *tail = alloc_skb(c.tail == ROOM ? 400 : 100, GFP_KERNEL);
			KTEST_ASSERT(t, tail);
			unsigned int tlen = c.tail == FULL ? (unsigned int)skb_tailroom(tail) : 100;

			KTEST_ASSERT(t, tcpin_fill(tail, TCPIN_RCV_NXT, tlen, c.tail == PAGED));
			memset(tail->cb, 0, sizeof(tail->cb));
			TCP_SKB_CB(tail)->seq = TCPIN_RCV_NXT;
			TCP_SKB_CB(tail)->end_seq = TCPIN_RCV_NXT + tlen;
			TCP_SKB_CB(tail)->tcp_flags = TCPHDR_ACK;
			f.sk->sk_forward_alloc = 1 << 20;
			__skb_queue_tail(&f.sk->sk_receive_queue, tail);
			skb_set_owner_r(tail, f.sk);
			f.tp->rcv_nxt = f.tp->rcv_wup = TCPIN_RCV_NXT + tlen;
			if (!prepaid)
				f.sk->sk_forward_alloc = 0;
			tcp_fast_path_on(f.tp);

			u32 seq = TCPIN_RCV_NXT + tlen;
			struct sk_buff *skb =
				tcpin_seg(seq, TCPIN_SND_UNA, TCPHDR_ACK, c.paged_seg ? 0 : 100);
			KTEST_ASSERT(t, skb);
			if (c.paged_seg) {
				KTEST_ASSERT(t, tcpin_fill(skb, seq, 100, true));
				TCP_SKB_CB(skb)->end_seq = seq + 100;
			}
			unsigned long merges = tcpin_mib(NORVO_MIB_TCPRCVCOALESCE);

			TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
			unsigned int buffers = 0, truesize = 0;
			struct sk_buff *b;

			skb_queue_walk(&f.sk->sk_receive_queue, b) {
				buffers++;
				truesize += b->truesize;
			}
			KTEST_EXPECT_MSG(t, buffers == (c.merged ? 1u : 2u), "%s (%s): %u buffers",
					 c.what, prepaid ? "prepaid" : "unfed", buffers);
			KTEST_EXPECT_MSG(t,
					 tcpin_mib(NORVO_MIB_TCPRCVCOALESCE) - merges ==
						 (unsigned long)c.merged,
					 "%s (%s): merges counted", c.what,
					 prepaid ? "prepaid" : "unfed");
			KTEST_EXPECT_MSG(t,
					 tcpin_check_queue_bytes(&f.sk->sk_receive_queue,
								 TCPIN_RCV_NXT) == (long)tlen + 100,
					 "%s (%s): stream bytes", c.what, prepaid ? "prepaid" : "unfed");
			KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == seq + 100 &&
						    TCP_SKB_CB(skb_peek_tail(&f.sk->sk_receive_queue))
								    ->end_seq == seq + 100,
					 "%s (%s): rcv_nxt %u", c.what, prepaid ? "prepaid" : "unfed",
					 f.tp->rcv_nxt);
			KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_rmem_alloc) == (int)truesize,
					 "%s (%s): rmem %d, queue's truesize %u", c.what,
					 prepaid ? "prepaid" : "unfed", atomic_read(&f.sk->sk_rmem_alloc),
					 truesize);
			tcpin_down(&f);
		}
	}
}

// What one segment left behind, for comparing two ways of receiving it.
struct unfed_outcome {
	u32 rcv_nxt, copied_seq, snd_una, pred_before, pred_flags, ato;
	long queued, ofo;
	int forward_alloc, rmem, data_ready, sent, ucopy_len;
	u8 pending, quick, dsack, num_sacks;
	unsigned long hits, hpacks, pureacks, touser;
};

// A predicted segment whose buffer the charged memory does not cover takes the slow path's
// steps in a shorter form: it must leave everything as the slow path leaves it, the netstat
// counters too, in the common case and in each case it hands back to the full data queue.
static void unfed_prediction_as_slow_path(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 acked;	// bytes of ours the segment acknowledges
		bool hole;	// [1100, 1200) waits out of order
		bool sack;	// and has its SACK block
		u32 rcv_wnd;	// 0: the window offered is used up
		int room;	// a reader waiting in receive, with room for this much
		u32 rcv_nxt;
		long queued;
	} cases[] = {
		{ "nothing acknowledged", 0, false, true, TCPIN_RCV_WND, 0, 1100, 100 },
		{ "the ACK frees a sent buffer", 2000, false, true, TCPIN_RCV_WND, 0, 1100, 100 },
		{ "the segment fills a hole", 0, true, true, TCPIN_RCV_WND, 0, 1200, 200 },
		{ "the segment fills a hole, no SACK", 0, true, false, TCPIN_RCV_WND, 0, 1200, 200 },
		{ "no window left", 2000, false, true, 0, 0, 1000, 0 },
		{ "a reader with room for part", 0, false, true, TCPIN_RCV_WND, 40, 1100, 100 },
	};

	for (const auto &c : cases) {
		struct unfed_outcome out[2];

		for (int predicted = 0; predicted < 2; predicted++) {
			struct unfed_outcome *o = &out[predicted];
			struct tcpin f;
			u8 buf[64];
			struct kvec kv = { buf, sizeof(buf) };
			struct msghdr msg = {};

			if (!tcpin_up(t, &f))
				return;
			f.tp->rx_opt.sack_ok = c.sack;
			if (c.hole) {
				struct sk_buff *later = tcpin_seg(1100, TCPIN_SND_UNA, TCPHDR_ACK, 100);

				TCPIN_BH_VOID(tcp_rcv_established(f.sk, later, tcp_hdr(later)));
			}
			if (c.acked) {
				struct sk_buff *sent = tcpin_queue_seg(&f, TCPIN_SND_UNA, c.acked, 1);

				if (sent)
					skb_mstamp_get(&sent->skb_mstamp);
				f.tp->packets_out = 1;
				f.tp->snd_nxt = TCPIN_SND_UNA + c.acked;
			}
			f.tp->rcv_wnd = c.rcv_wnd;
			f.sk->sk_forward_alloc = 0;
			f.tp->pred_flags = 0;
			if (predicted)
				tcp_fast_path_on(f.tp);
			o->pred_before = f.tp->pred_flags;
			o->hits = tcpin_mib(NORVO_MIB_TCPHPHITS);
			o->hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS);
			o->pureacks = tcpin_mib(NORVO_MIB_TCPPUREACKS);
			o->touser = tcpin_mib(NORVO_MIB_TCPHPHITSTOUSER);
			struct sk_buff *skb =
				tcpin_seg(1000, TCPIN_SND_UNA + c.acked, TCPHDR_ACK | TCPHDR_PSH, 100);

			if (c.room) {
				iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &kv, 1,
					      (size_t)c.room);
				lock_sock(f.sk);
				f.tp->ucopy.task = current;
				f.tp->ucopy.msg = &msg;
				f.tp->ucopy.len = c.room;
			}
			TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
			if (c.room) {
				f.tp->ucopy.task = nullptr;
				release_sock(f.sk);
			}
			o->hits = tcpin_mib(NORVO_MIB_TCPHPHITS) - o->hits;
			o->hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS) - o->hpacks;
			o->pureacks = tcpin_mib(NORVO_MIB_TCPPUREACKS) - o->pureacks;
			o->touser = tcpin_mib(NORVO_MIB_TCPHPHITSTOUSER) - o->touser;
			o->rcv_nxt = f.tp->rcv_nxt;
			o->copied_seq = f.tp->copied_seq;
			o->snd_una = f.tp->snd_una;
			o->pred_flags = f.tp->pred_flags;
			o->ato = inet_csk(f.sk)->icsk_ack.ato;
			o->queued = tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000);
			o->ofo = (long)skb_queue_len(&f.tp->out_of_order_queue);
			o->forward_alloc = f.sk->sk_forward_alloc;
			o->rmem = atomic_read(&f.sk->sk_rmem_alloc);
			o->data_ready = f.data_ready;
			o->sent = f.sent;
			o->ucopy_len = f.tp->ucopy.len;
			o->pending = inet_csk(f.sk)->icsk_ack.pending;
			o->quick = inet_csk(f.sk)->icsk_ack.quick;
			o->dsack = f.tp->rx_opt.dsack;
			o->num_sacks = f.tp->rx_opt.num_sacks;
			tcpin_down(&f);
		}

		const struct unfed_outcome &slow = out[0], &fast = out[1];

		KTEST_EXPECT_MSG(t, fast.rcv_nxt == c.rcv_nxt && slow.rcv_nxt == c.rcv_nxt,
				 "%s: rcv_nxt %u, slow path %u", c.what, fast.rcv_nxt, slow.rcv_nxt);
		KTEST_EXPECT_MSG(t, fast.queued == c.queued && slow.queued == c.queued,
				 "%s: queued %ld, slow path %ld", c.what, fast.queued, slow.queued);
		KTEST_EXPECT_MSG(t, fast.snd_una == TCPIN_SND_UNA + c.acked, "%s: snd_una %u",
				 c.what, fast.snd_una);
		KTEST_EXPECT_MSG(t, fast.hits == 0 && fast.hpacks == 0 && fast.touser == 0,
				 "%s: counted as predicted", c.what);
		KTEST_EXPECT_MSG(t, fast.copied_seq == slow.copied_seq &&
					    fast.ucopy_len == slow.ucopy_len,
				 "%s: copied to the reader %u, slow path %u", c.what, fast.copied_seq,
				 slow.copied_seq);
		KTEST_EXPECT_MSG(t, fast.snd_una == slow.snd_una && fast.pureacks == slow.pureacks,
				 "%s: ACK", c.what);
		// The slow path starts without a prediction: where it builds none, the predicted
		// run keeps the one it came with.
		KTEST_EXPECT_MSG(t, fast.pred_flags == (slow.pred_flags ? slow.pred_flags
								       : fast.pred_before),
				 "%s: prediction %08x, slow path %08x", c.what, fast.pred_flags,
				 slow.pred_flags);
		KTEST_EXPECT_MSG(t, fast.ofo == slow.ofo && fast.num_sacks == slow.num_sacks &&
					    fast.dsack == slow.dsack,
				 "%s: out-of-order queue %ld and SACK blocks %u, slow path %ld, %u",
				 c.what, fast.ofo, fast.num_sacks, slow.ofo, slow.num_sacks);
		KTEST_EXPECT_MSG(t, fast.forward_alloc == slow.forward_alloc && fast.rmem == slow.rmem,
				 "%s: memory %d/%d, slow path %d/%d", c.what, fast.forward_alloc,
				 fast.rmem, slow.forward_alloc, slow.rmem);
		KTEST_EXPECT_MSG(t, fast.pending == slow.pending && fast.quick == slow.quick &&
					    fast.ato == slow.ato && fast.sent == slow.sent,
				 "%s: ACK state %x/%u/%u, %d sent; slow path %x/%u/%u, %d sent",
				 c.what, fast.pending, fast.quick, fast.ato, fast.sent, slow.pending,
				 slow.quick, slow.ato, slow.sent);
		KTEST_EXPECT_MSG(t, fast.data_ready == slow.data_ready,
				 "%s: reader woken %d times, slow path %d", c.what, fast.data_ready,
				 slow.data_ready);
	}
}

// Data whose acknowledgement is older than the largest window the peer ever offered did not
// come from the peer: with header prediction on or off it is dropped and answered with a
// challenge ACK. An acknowledgement exactly that old is still the peer's: its data is taken.
static void too_old_ack_drops_data(struct ktest *t)
{
	static const struct {
		const char *what;
		bool predicted; // header prediction on
		u32 ack;
		bool queued;
	} cases[] = {
		{ "fast path, older than the largest window", true, TCPIN_SND_UNA - TCPIN_SND_WND - 1,
		  false },
		{ "slow path, older than the largest window", false, TCPIN_SND_UNA - TCPIN_SND_WND - 1,
		  false },
		{ "fast path, as old as the largest window", true, TCPIN_SND_UNA - TCPIN_SND_WND, true },
		{ "slow path, as old as the largest window", false, TCPIN_SND_UNA - TCPIN_SND_WND, true },
	};

	big_challenge_budget();
	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			break;
		f.sk->sk_forward_alloc = 1 << 20;
		if (c.predicted)
			tcp_fast_path_on(f.tp);
		unsigned long challenges = tcpin_mib(NORVO_MIB_TCPCHALLENGEACK);
		struct sk_buff *skb = tcpin_seg(1000, c.ack, TCPHDR_ACK, 100);

		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == (c.queued ? 1100u : 1000u), "%s: rcv_nxt %u",
				 c.what, f.tp->rcv_nxt);
		KTEST_EXPECT_MSG(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000) ==
					    (c.queued ? 100 : 0),
				 "%s: receive queue", c.what);
		KTEST_EXPECT_MSG(t, c.queued || f.data_ready == 0, "%s: reader woken", c.what);
		KTEST_EXPECT_MSG(t, tcpin_mib(NORVO_MIB_TCPCHALLENGEACK) - challenges == !c.queued,
				 "%s: challenge ACKs %lu", c.what,
				 tcpin_mib(NORVO_MIB_TCPCHALLENGEACK) - challenges);
		KTEST_EXPECT_MSG(t, f.tp->snd_una == TCPIN_SND_UNA, "%s: snd_una %u", c.what,
				 f.tp->snd_una);
		tcpin_down(&f);
	}
	restore_challenge_budget();
}

// The segments an established sock takes the slow way, from the header's check on: one whose
// header runs past its end or whose sum is wrong is counted as both errors and dropped; one
// with none of ACK, RST and SYN is dropped uncounted; one outside the window draws a duplicate
// ACK; data out of order is held, and a FIN in order ends the receive side, each answered (the
// FIN's ACK may wait for the reply).
static void slow_path_entry(struct ktest *t)
{
	enum { SHORT_HEADER = 1, BAD_SUM = 2 };
	static const struct {
		const char *what;
		u32 seq;
		u8 flags;
		u32 dlen;
		int damage;
		unsigned long csum_errors, in_errors;
		int state;
		bool answered; // an ACK sent, or its timer armed
		u32 rcv_nxt;
		bool ofo;
	} cases[] = {
		{ "header past the end", 1000, TCPHDR_ACK, 0, SHORT_HEADER, 1, 1, TCP_ESTABLISHED, false,
		  1000, false },
		{ "bad sum", 1000, TCPHDR_ACK, 10, BAD_SUM, 1, 1, TCP_ESTABLISHED, false, 1000, false },
		{ "no ACK, RST or SYN", 1000, TCPHDR_PSH, 10, 0, 0, 0, TCP_ESTABLISHED, false, 1000, false },
		{ "outside the window", 50000, TCPHDR_ACK, 10, 0, 0, 0, TCP_ESTABLISHED, true, 1000, false },
		{ "out of order", 2000, TCPHDR_ACK, 10, 0, 0, 0, TCP_ESTABLISHED, true, 1000, true },
		{ "FIN in order", 1000, TCPHDR_ACK | TCPHDR_FIN, 0, 0, 0, 0, TCP_CLOSE_WAIT, true, 1001,
		  false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			break;
		f.sk->sk_forward_alloc = 1 << 20;
		struct sk_buff *skb = tcpin_seg(c.seq, TCPIN_SND_UNA, c.flags, c.dlen);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.damage == SHORT_HEADER) {
			tcp_hdr(skb)->doff = 15;
		} else if (c.damage == BAD_SUM) {
			// A sum the receive path has yet to check, of a segment without its
			// pseudo-header: it cannot come out right.
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0x1234;
			tcp_hdr(skb)->check = 0x5678;
		}
		unsigned long csum_errors = tcpin_tcp_mib(TCP_MIB_CSUMERRORS);
		unsigned long in_errors = tcpin_tcp_mib(TCP_MIB_INERRS);
		const int refs = atomic_read(&f.sk->sk_refcnt);

		TCPIN_BH_VOID(tcp_rcv_established(f.sk, skb, tcp_hdr(skb)));
		KTEST_EXPECT_MSG(t, tcpin_tcp_mib(TCP_MIB_CSUMERRORS) - csum_errors == c.csum_errors &&
					    tcpin_tcp_mib(TCP_MIB_INERRS) - in_errors == c.in_errors,
				 "%s: checksum errors %lu, input errors %lu", c.what,
				 tcpin_tcp_mib(TCP_MIB_CSUMERRORS) - csum_errors,
				 tcpin_tcp_mib(TCP_MIB_INERRS) - in_errors);
		const bool delayed = inet_csk(f.sk)->icsk_ack.pending & ICSK_ACK_TIMER;
		KTEST_EXPECT_MSG(t, f.sk->sk_state == c.state && f.tp->rcv_nxt == c.rcv_nxt &&
					    f.sent <= 1 && (f.sent == 1 || delayed) == c.answered &&
					    skb_queue_empty(&f.tp->out_of_order_queue) == !c.ofo,
				 "%s: state %d rcv_nxt %u, %d sent, delayed %d, out of order %d",
				 c.what, f.sk->sk_state, f.tp->rcv_nxt, f.sent, delayed,
				 !skb_queue_empty(&f.tp->out_of_order_queue));
		// A delayed ACK's timer is armed for its deadline, and holds the sock for it.
		const struct timer_list *dack = &inet_csk(f.sk)->icsk_delack_timer;
		KTEST_EXPECT_MSG(t, !delayed || (timer_pending(dack) &&
						 dack->expires == inet_csk(f.sk)->icsk_ack.timeout &&
						 atomic_read(&f.sk->sk_refcnt) == refs + 1),
				 "%s: delayed ACK's timer %s, expiry %+ld, references %+d", c.what,
				 timer_pending(dack) ? "pending" : "idle",
				 (long)(dack->expires - inet_csk(f.sk)->icsk_ack.timeout),
				 atomic_read(&f.sk->sk_refcnt) - refs);
		tcpin_down(&f);
	}
}

KTEST_SUITE(tcp_input, KTEST_CASE(window_table), KTEST_CASE(paws_table),
	    KTEST_CASE(slow_path_entry),
	    KTEST_CASE(validate_common_form_matches),
	    KTEST_CASE(paws_disordered_ack), KTEST_CASE(oow_rate_limit),
	    KTEST_CASE(challenge_budget_random), KTEST_CASE(parse_options_table),
	    KTEST_CASE(parse_usual_syn_as_walk),
	    KTEST_CASE(parse_fastopen_cookie), KTEST_CASE(md5sig_option),
	    KTEST_CASE(fast_path_prediction), KTEST_CASE(repaired_window_scale),
	    KTEST_CASE(fast_path_timestamps),
	    KTEST_CASE(fast_path_direct_copy), KTEST_CASE(fast_path_needs_prepaid_memory),
	    KTEST_CASE(fast_path_joins_queue_tail),
	    KTEST_CASE(unfed_prediction_as_slow_path),
	    KTEST_CASE(too_old_ack_drops_data));
