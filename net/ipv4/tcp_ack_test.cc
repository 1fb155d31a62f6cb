// ACK processing: acknowledgements of new data moving snd_una and cleaning the retransmit
// queue (whole and partly acknowledged segments), acknowledgements that are old, too old or of
// unsent data, the send-window update rule, the round-trip estimator and time-out, Karn's rule
// with the timestamp fallback, and the zero-window probe timer.
#include "tcp_estab_fixture.h"
#include "tcp_cubic.h"
#include "lo_fixture.h"
#include <net/inet_common.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/fcntl.h>
#include <norvo/in.h>
#include <norvo/sched/clock.h>
#include <norvo/math64.h>

// A sent segment at the tail of the write queue; pcount > 1 makes it a multi-packet segment of
// len / pcount bytes each. Sent age_us ago.
static struct sk_buff *sent_seg(struct tcpin *f, u32 seq, u32 len, u32 pcount = 1, u8 sacked = 0,
				u32 age_us = 0)
{
	struct sk_buff *skb = tcpin_queue_seg(f, seq, len, pcount);

	if (!skb)
		return nullptr;
	TCP_SKB_CB(skb)->sacked = sacked;
	// Stamped as the send path stamps: a sample is only right if the ACK side reads the
	// same clock.
	skb_mstamp_get(&skb->skb_mstamp);
	skb->skb_mstamp.stamp_us -= age_us;
	skb->skb_mstamp.stamp_jiffies -= (u32)usecs_to_jiffies(age_us);
	f->tp->packets_out += pcount;
	f->tp->snd_nxt = seq + len;
	return skb;
}

static int ack_with(struct tcpin *f, u32 seq, u32 ack, u16 win = 20000, u8 flags = TCPHDR_ACK,
		    int ackf = ACKF_SLOWPATH)
{
	struct sk_buff *skb = tcpin_seg(seq, ack, flags, 0, win);

	if (!skb)
		return -100;
	int ret = TCPIN_BH(tcp_ack(f->sk, skb, ackf));
	kfree_skb(skb);
	return ret;
}

static void ack_new_data(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	sent_seg(&f, 5000, 1000);
	sent_seg(&f, 6000, 1000);
	sent_seg(&f, 7000, 1000);
	sent_seg(&f, 8000, 1000, 2); // two packets of 500

	KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 7000), 1);
	KTEST_EXPECT_EQ(t, f.tp->snd_una, 7000u);
	KTEST_EXPECT_EQ(t, f.tp->bytes_acked, 2000ULL);
	KTEST_EXPECT_EQ(t, f.tp->packets_out, 3u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb_peek(&f.sk->sk_write_queue))->seq, 7000u);
	KTEST_EXPECT(t, sock_flag(f.sk, SOCK_QUEUE_SHRUNK));
	// Data remains in flight and nothing waits to be sent on this SACK connection: a tail-loss
	// probe stands in for the retransmission, due no later than one RTO from now.
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_pending, ICSK_TIME_LOSS_PROBE);
	KTEST_EXPECT(t, (long)(inet_csk(f.sk)->icsk_timeout - jiffies) <= (long)TCP_TIMEOUT_INIT &&
				(long)(inet_csk(f.sk)->icsk_timeout - jiffies) > 0);

	// Half of the two-packet segment: its head goes, its tail stays queued.
	KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 8500), 1);
	KTEST_EXPECT_EQ(t, f.tp->packets_out, 1u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
	struct sk_buff *head = skb_peek(&f.sk->sk_write_queue);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(head)->seq, 8500u);
	KTEST_EXPECT_EQ(t, tcp_skb_pcount(head), 1);

	// Everything: the queue empties and the timer is no longer pending.
	KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 9000), 1);
	KTEST_EXPECT_EQ(t, f.tp->packets_out, 0u);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_pending, 0);
	KTEST_EXPECT_EQ(t, f.tp->bytes_acked, 4000ULL);
	KTEST_EXPECT_EQ(t, f.sk->sk_wmem_queued, 0);
	tcpin_down(&f);
}

// Counters of acknowledged segments come off their marks.
static void ack_marked_segments(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	sent_seg(&f, 5000, 1000, 1, TCPSEG_SACKED);
	sent_seg(&f, 6000, 1000, 1, TCPSEG_LOST);
	sent_seg(&f, 7000, 1000, 1, TCPSEG_RETRANS | TCPSEG_EVER_RETRANS);
	sent_seg(&f, 8000, 1000);
	f.tp->sacked_out = 1;
	f.tp->lost_out = 1;
	f.tp->retrans_out = 1;
	f.tp->fackets_out = 1;

	KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 8000), 1);
	KTEST_EXPECT_EQ(t, f.tp->sacked_out, 0u);
	KTEST_EXPECT_EQ(t, f.tp->lost_out, 0u);
	KTEST_EXPECT_EQ(t, f.tp->retrans_out, 0u);
	KTEST_EXPECT_EQ(t, f.tp->fackets_out, 0u);
	KTEST_EXPECT_EQ(t, f.tp->packets_out, 1u);
	tcpin_down(&f);
}

// Acknowledgements that move nothing.
static void ack_validity(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ack;
		int expect;
		bool challenged;
	} cases[] = {
		{ "of unsent data", 6001, -1, false },
		{ "old, within the largest window", 4000, 0, false },
		{ "as old as the largest window", 5000 - TCPIN_SND_WND, 0, false },
		{ "older than the largest window", 5000 - TCPIN_SND_WND - 1, -1, true },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		sent_seg(&f, 5000, 1000);
		KTEST_EXPECT_MSG(t, ack_with(&f, 1000, c.ack) == c.expect, "%s: result", c.what);
		KTEST_EXPECT_MSG(t, f.tp->snd_una == TCPIN_SND_UNA && f.tp->packets_out == 1,
				 "%s: snd_una %u", c.what, f.tp->snd_una);
		// The challenge path ran the per-socket limit, which notes when it answered.
		KTEST_EXPECT_MSG(t, (f.tp->last_oow_ack_time != 0) == c.challenged,
				 "%s: challenge", c.what);
		tcpin_down(&f);
	}
}

// The send window is taken from a segment that acknowledges new data, is newer than the one
// that last set it, or is the same one offering more.
static void window_update_rule(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 seq; // the last update came from 1000
		u32 ack;
		u16 win;
		u8 flags;
		u8 wscale;
		u32 expect;
	} cases[] = {
		{ "same segment, larger", 1000, 5000, 30000, TCPHDR_ACK, 0, 30000 },
		{ "same segment, same window", 1000, 5000, 20000, TCPHDR_ACK, 0, 20000 },
		{ "same segment, smaller", 1000, 5000, 10000, TCPHDR_ACK, 0, 20000 },
		{ "newer segment, smaller", 1001, 5000, 10000, TCPHDR_ACK, 0, 10000 },
		{ "older segment, larger", 999, 5000, 30000, TCPHDR_ACK, 0, 20000 },
		{ "new data acknowledged, smaller", 1000, 5500, 10000, TCPHDR_ACK, 0, 10000 },
		{ "scaled", 1001, 5000, 1000, TCPHDR_ACK, 7, 128000 },
		{ "a SYN-ACK's window is never scaled", 1001, 5000, 1000, TCPHDR_SYN | TCPHDR_ACK, 7,
		  1000 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		sent_seg(&f, 5000, 1000);
		f.tp->snd_wl1 = 1000;
		f.tp->rx_opt.snd_wscale = c.wscale;
		f.tp->snd_wnd = 20000;
		f.tp->max_window = 20000;
		f.tp->pred_flags = 0;
		KTEST_EXPECT_MSG(t, ack_with(&f, c.seq, c.ack, c.win, c.flags) == 1, "%s: result",
				 c.what);
		KTEST_EXPECT_MSG(t, f.tp->snd_wnd == c.expect, "%s: snd_wnd %u", c.what,
				 f.tp->snd_wnd);
		KTEST_EXPECT_MSG(t, f.tp->max_window == max(20000u, c.expect), "%s: max_window %u",
				 c.what, f.tp->max_window);
		// A changed window switches prediction back on with the new window.
		if (c.expect != 20000)
			KTEST_EXPECT_MSG(t,
					 f.tp->pred_flags ==
						 htonl((20u << 26) | 0x00100000u | (c.expect >> c.wscale)),
					 "%s: pred_flags %x", c.what, ntohl(f.tp->pred_flags));
		tcpin_down(&f);
	}
}

// The estimator on its own: samples in microseconds, time-out in jiffies.
static void rtt_estimator_values(struct ktest *t)
{
	static const struct {
		const char *what;
		long samples[4];
		int n;
		bool flight_ends; // snd_una passes rtt_seq before the later samples
		u32 srtt, mdev, rttvar;
		unsigned long rto_us;
	} cases[] = {
		{ "first sample 100 ms", { 100000 }, 1, false, 800000, 200000, 200000, 300000 },
		{ "first sample 10 ms", { 10000 }, 1, false, 80000, 20000, 200000, 210000 },
		{ "a faster sample barely moves the deviation", { 100000, 60000 }, 2, false, 760000,
		  190000, 200000, 295000 },
		{ "a slower sample raises it", { 100000, 200000 }, 2, false, 900000, 250000, 250000,
		  362500 },
		{ "a finished flight lets it decay", { 100000, 200000, 100000, 100000 }, 4, true,
		  876563, 160937, 237500, 347070 },
		{ "a zero first sample keeps srtt positive", { 0 }, 1, false, 1, 0, 200000, 200000 },
		{ "the time-out stops at 120 s", { 200000000 }, 1, false, 1600000000, 400000000,
		  400000000, 120000000 },
		// Around the ceiling: a time of exactly 120 s, one just past it that would round up
		// to the tick after, and one just over a tick below it.
		{ "exactly 120 s", { 40000000 }, 1, false, 320000000, 80000000, 80000000, 120000000 },
		{ "just past 120 s", { 40000001 }, 1, false, 320000008, 80000002, 80000002,
		  120000003 },
		{ "a tick below 120 s", { 39998666 }, 1, false, 319989328, 79997332, 79997332,
		  119995998 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		for (int i = 0; i < c.n; i++) {
			if (i >= 2 && c.flight_ends) {
				f.tp->snd_una += 1000;
				f.tp->snd_nxt += 1000;
			}
			tcp_rtt_estimator(f.sk, c.samples[i]);
		}
		tcp_set_rto(f.sk);
		KTEST_EXPECT_MSG(t, f.tp->srtt_us == c.srtt, "%s: srtt_us %u", c.what, f.tp->srtt_us);
		KTEST_EXPECT_MSG(t, f.tp->mdev_us == c.mdev, "%s: mdev_us %u", c.what, f.tp->mdev_us);
		KTEST_EXPECT_MSG(t, f.tp->rttvar_us == c.rttvar, "%s: rttvar_us %u", c.what,
				 f.tp->rttvar_us);
		unsigned long rto = min(usecs_to_jiffies((unsigned int)c.rto_us),
					(unsigned long)TCP_RTO_MAX);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_rto == rto, "%s: rto %u, expected %lu",
				 c.what, inet_csk(f.sk)->icsk_rto, rto);
		tcpin_down(&f);
	}
}

// Samples taken from acknowledgements: the send time of new data, never a retransmitted
// segment's (Karn), then the timestamp echo.
static void rtt_from_acks(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 sacked;
		u32 age_us;
		int tsecr_ago; // jiffies, -1: no timestamp
		u32 srtt_min, srtt_max; // of srtt_us >> 3
	} cases[] = {
		{ "new data sent 50 ms ago", 0, 50000, -1, 50000, 70000 },
		// Finer than a tick: only the microsecond stamps can measure it.
		{ "new data sent 300 us ago", 0, 300, -1, 300, 999 },
		{ "retransmitted, no timestamp", TCPSEG_EVER_RETRANS, 50000, -1, 0, 0 },
		{ "retransmitted, echo 100 ms old", TCPSEG_EVER_RETRANS, 50000, 25, 100000, 108000 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		sent_seg(&f, 5000, 1000, 1, c.sacked, c.age_us);
		inet_csk(f.sk)->icsk_backoff = 3;
		if (c.tsecr_ago >= 0) {
			f.tp->rx_opt.saw_tstamp = 1;
			f.tp->rx_opt.rcv_tsecr = tcp_time_stamp - (u32)c.tsecr_ago;
		}
		KTEST_EXPECT_MSG(t, ack_with(&f, 1000, 6000) == 1, "%s: result", c.what);
		u32 srtt = f.tp->srtt_us >> 3;
		KTEST_EXPECT_MSG(t, srtt >= c.srtt_min && srtt <= c.srtt_max, "%s: srtt %u", c.what,
				 srtt);
		// A sample restarts the back-off.
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_backoff == (c.srtt_max ? 0 : 3),
				 "%s: backoff %u", c.what, inet_csk(f.sk)->icsk_backoff);
		tcpin_down(&f);
	}
}

// An algorithm that only counts what it is told.
static struct {
	u32 acked_calls, acked_pkts, avoid_calls, avoid_acked, event_calls, event_flags;
	s32 acked_rtt;
} cc_heard;

static void cc_in_ack_event(struct sock *, u32 flags)
{
	cc_heard.event_calls++;
	cc_heard.event_flags = flags;
}

static void cc_pkts_acked(struct sock *, u32 n, s32 rtt_us)
{
	cc_heard.acked_calls++;
	cc_heard.acked_pkts = n;
	cc_heard.acked_rtt = rtt_us;
}

static void cc_cong_avoid(struct sock *, u32, u32 acked)
{
	cc_heard.avoid_calls++;
	cc_heard.avoid_acked = acked;
}

static u32 cc_ssthresh(struct sock *sk)
{
	return tcp_sk(sk)->snd_cwnd;
}

static struct tcp_congestion_ops cc_counting = {
	.ssthresh = cc_ssthresh,
	.cong_avoid = cc_cong_avoid,
	.in_ack_event = cc_in_ack_event,
	.pkts_acked = cc_pkts_acked,
	.name = "counting",
};

// The fixture with one segment (5000, 1000 bytes, sent age_us ago) in flight under CUBIC, which
// takes the connection after the send, so that the ACK opens no new HyStart round.
static bool cubic_flight_up(struct ktest *t, struct tcpin *f, u32 age_us)
{
	if (!tcpin_up(t, f))
		return false;
	const struct tcp_congestion_ops *ops = tcp_ca_find("cubic");
	KTEST_EXPECT(t, ops == &cubictcp);
	if (ops != &cubictcp) {
		tcpin_down(f);
		return false;
	}
	sent_seg(f, 5000, 1000, 1, 0, age_us);
	inet_csk(f->sk)->icsk_ca_ops = ops;
	ops->init(f->sk);
	return true;
}

// An ACK of new data reaches the congestion control: CUBIC takes the RTT sample (HyStart too,
// from its low window on) and grows the window in slow start; another algorithm hears the
// packets and the sample through its own table.
static void congestion_control_hears_acks(struct ktest *t)
{
	static const struct {
		u32 cwnd;
		u8 found; // the exits HyStart has already found
		u8 hystart_samples;
	} cases[] = {
		{ 10, 0, 0 },
		{ 16, 0, 1 }, // hystart_low_window
		{ 16, 0x2, 0 }, // the delay exit found: no more samples
		{ 16, 0x1, 0 }, // the ACK-train exit found
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!cubic_flight_up(t, &f, 20000))
			return;
		((struct bictcp *)inet_csk_ca(f.sk))->found = c.found;
		f.tp->snd_cwnd = c.cwnd;
		f.tp->max_packets_out = c.cwnd; // the window limits the sender
		f.tp->snd_cwnd_clamp = 1000;

		KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 6000), 1);
		const struct bictcp *ca = (const struct bictcp *)inet_csk_ca(f.sk);
		// 20 ms in ms x 8, and the little time since.
		KTEST_EXPECT_MSG(t, ca->delay_min >= 160 && ca->delay_min < 200,
				 "cwnd %u: least RTT %u", c.cwnd, ca->delay_min);
		KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, c.cwnd + 1);
		KTEST_EXPECT_EQ(t, ca->sample_cnt, c.hystart_samples);
		KTEST_EXPECT_EQ(t, ca->curr_rtt, c.hystart_samples ? ca->delay_min : 0u);
		KTEST_EXPECT_EQ(t, ca->found, c.found);
		KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 0x7fffffffu);
		tcpin_down(&f);
	}

	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	memset(&cc_heard, 0, sizeof(cc_heard));
	inet_csk(f.sk)->icsk_ca_ops = &cc_counting;
	sent_seg(&f, 5000, 1000, 1, 0, 20000);
	sent_seg(&f, 6000, 1000, 1, 0, 20000);
	f.tp->max_packets_out = f.tp->snd_cwnd;
	KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 7000), 1);
	KTEST_EXPECT_EQ(t, cc_heard.acked_calls, 1u);
	KTEST_EXPECT_EQ(t, cc_heard.acked_pkts, 2u);
	KTEST_EXPECT_MSG(t, cc_heard.acked_rtt >= 20000 && cc_heard.acked_rtt < 25000, "rtt %d",
			 cc_heard.acked_rtt);
	KTEST_EXPECT_EQ(t, cc_heard.avoid_calls, 1u);
	KTEST_EXPECT_EQ(t, cc_heard.avoid_acked, 2u);
	tcpin_down(&f);

	// Each ACK's event, as the established path's fast and slow updates report it; an
	// echoed congestion mark counts on a connection that negotiated ECN, and there the
	// window reduction begins. A duplicate (nothing new acknowledged, the window as it was,
	// from no later segment) updates no window.
	static const struct {
		const char *what;
		int ackf;
		u8 ecn_flags, tcp_flags;
		u32 seq, ack;
		u32 events;
		u8 ca_state;
	} events[] = {
		{ "fast path", 0, 0, TCPHDR_ACK, 1000, 6000, CA_ACK_WIN_UPDATE, TCP_CA_Open },
		{ "slow path", ACKF_SLOWPATH, 0, TCPHDR_ACK, 1000, 6000,
		  CA_ACK_SLOWPATH | CA_ACK_WIN_UPDATE, TCP_CA_Open },
		{ "congestion echoed", ACKF_SLOWPATH, ECNF_OK, TCPHDR_ACK | TCPHDR_ECE, 1000, 6000,
		  CA_ACK_SLOWPATH | CA_ACK_WIN_UPDATE | CA_ACK_ECE, TCP_CA_CWR },
		{ "an echo without ECN", ACKF_SLOWPATH, 0, TCPHDR_ACK | TCPHDR_ECE, 1000, 6000,
		  CA_ACK_SLOWPATH | CA_ACK_WIN_UPDATE, TCP_CA_Open },
		{ "a duplicate", ACKF_SLOWPATH, 0, TCPHDR_ACK, TCPIN_RCV_NXT - 1, TCPIN_SND_UNA,
		  CA_ACK_SLOWPATH, TCP_CA_Open },
		{ "a duplicate with congestion echoed", ACKF_SLOWPATH, ECNF_OK,
		  TCPHDR_ACK | TCPHDR_ECE, TCPIN_RCV_NXT - 1, TCPIN_SND_UNA,
		  CA_ACK_SLOWPATH | CA_ACK_ECE, TCP_CA_CWR },
	};

	for (const auto &e : events) {
		if (!tcpin_up(t, &f))
			return;
		memset(&cc_heard, 0, sizeof(cc_heard));
		inet_csk(f.sk)->icsk_ca_ops = &cc_counting;
		f.tp->ecn_flags = e.ecn_flags;
		sent_seg(&f, 5000, 1000, 1, 0, 20000);
		KTEST_EXPECT_EQ(t, ack_with(&f, e.seq, e.ack, 20000, e.tcp_flags, e.ackf), 1);
		KTEST_EXPECT_MSG(t, cc_heard.event_calls == 1 && cc_heard.event_flags == e.events,
				 "%s: %u events, flags %#x", e.what, cc_heard.event_calls,
				 cc_heard.event_flags);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_ca_state == e.ca_state, "%s: state %u",
				 e.what, inet_csk(f.sk)->icsk_ca_state);
		tcpin_down(&f);
	}
}

// Under CUBIC, the default, an ACK of the whole flight in the Open state grows the window, and
// only an echoed congestion mark on a connection that negotiated ECN then begins the window
// reduction; a connection already reducing its window does not grow it.
static void cubic_ack_growth_and_echo(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 ecn_flags, tcp_flags, ca_state;
		u32 cwnd_after;
		u8 state_after;
		bool reduced; // the reduction's threshold is set
	} cases[] = {
		{ "plain", 0, TCPHDR_ACK, TCP_CA_Open, 11, TCP_CA_Open, false },
		{ "echo without ECN", 0, TCPHDR_ACK | TCPHDR_ECE, TCP_CA_Open, 11, TCP_CA_Open, false },
		{ "congestion echoed", ECNF_OK, TCPHDR_ACK | TCPHDR_ECE, TCP_CA_Open, 0, TCP_CA_CWR,
		  true },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!cubic_flight_up(t, &f, 20000))
			return;
		f.tp->snd_cwnd = 10;
		f.tp->max_packets_out = 10;
		f.tp->snd_cwnd_clamp = 1000;
		u32 stamp = tcp_time_stamp;

		f.tp->snd_cwnd_stamp = stamp - 1000;
		f.tp->ecn_flags = c.ecn_flags;
		tcp_set_ca_state(f.sk, c.ca_state);

		KTEST_EXPECT_EQ(t, ack_with(&f, 1000, 6000, 20000, c.tcp_flags), 1);
		KTEST_EXPECT_EQ(t, f.tp->packets_out, 0u);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_ca_state == c.state_after, "%s: state %u",
				 c.what, inet_csk(f.sk)->icsk_ca_state);
		KTEST_EXPECT_MSG(t, (f.tp->snd_ssthresh != TCP_INFINITE_SSTHRESH) == c.reduced,
				 "%s: threshold %u", c.what, f.tp->snd_ssthresh);
		if (c.cwnd_after)
			KTEST_EXPECT_MSG(t, f.tp->snd_cwnd == c.cwnd_after, "%s: cwnd %u", c.what,
					 f.tp->snd_cwnd);
		// The growth stamps the window whether or not the reduction follows.
		KTEST_EXPECT_MSG(t, !before(f.tp->snd_cwnd_stamp, stamp), "%s: stamp", c.what);
		tcpin_down(&f);
	}
}

// The ACK of a one-segment flight under CUBIC: a send stamp too old for the sample's type gives
// neither the estimator nor CUBIC a sample of its own; the timestamp echo then sets the estimate
// alone, and CUBIC's least delay stays unset.
static void cubic_flight_sample_too_old(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 age_us;
		int tsecr_ago; // jiffies, -1: no timestamp
		u32 srtt_min, srtt_max; // of srtt_us >> 3
		bool cubic_sample;
	} cases[] = {
		{ "sent 20 ms ago", 20000, -1, 20000, 25000, true },
		{ "sent 50 min ago, echo 100 ms old", 3000000000U, 25, 100000, 108000, false },
		{ "sent 50 min ago, no timestamp", 3000000000U, -1, 0, 0, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!cubic_flight_up(t, &f, c.age_us))
			return;
		inet_csk(f.sk)->icsk_backoff = 3;
		if (c.tsecr_ago >= 0) {
			f.tp->rx_opt.saw_tstamp = 1;
			f.tp->rx_opt.rcv_tsecr = tcp_time_stamp - (u32)c.tsecr_ago;
		}
		KTEST_EXPECT_MSG(t, ack_with(&f, 1000, 6000) == 1, "%s: result", c.what);
		KTEST_EXPECT_MSG(t, f.tp->packets_out == 0 && skb_queue_empty(&f.sk->sk_write_queue),
				 "%s: flight left", c.what);
		u32 srtt = f.tp->srtt_us >> 3;
		KTEST_EXPECT_MSG(t, srtt >= c.srtt_min && srtt <= c.srtt_max, "%s: srtt %u", c.what,
				 srtt);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_backoff == (c.srtt_max ? 0 : 3),
				 "%s: backoff %u", c.what, inet_csk(f.sk)->icsk_backoff);
		const struct bictcp *ca = (const struct bictcp *)inet_csk_ca(f.sk);
		// 20 ms in ms x 8.
		KTEST_EXPECT_MSG(t, c.cubic_sample ? ca->delay_min >= 160 && ca->delay_min < 200
						   : ca->delay_min == 0,
				 "%s: least delay %u", c.what, ca->delay_min);
		tcpin_down(&f);
	}
}

// Nothing in flight and the next segment blocked by a zero window: each ACK that does not open
// the window re-arms the probe timer with the current back-off, up to 120 s.
static void zero_window_probe(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 win;
		u8 backoff;
		int pending;
		unsigned long when;
	} cases[] = {
		{ "closed window", 0, 0, ICSK_TIME_PROBE0, TCP_TIMEOUT_INIT },
		{ "closed window, backed off twice", 0, 2, ICSK_TIME_PROBE0, TCP_TIMEOUT_INIT << 2 },
		{ "closed window, backed off a lot", 0, 10, ICSK_TIME_PROBE0, TCP_RTO_MAX },
		// A shift by the full width would wrap to the bare RTO.
		{ "closed window, backed off past the shift", 0, 32, ICSK_TIME_PROBE0, TCP_RTO_MAX },
		{ "closed window, backed off further", 0, 200, ICSK_TIME_PROBE0, TCP_RTO_MAX },
		{ "window opens", 2000, 4, 0, 0 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		struct sk_buff *unsent = sent_seg(&f, 5000, 1000);
		f.tp->packets_out = 0;
		f.tp->snd_nxt = 5000;
		f.sk->sk_send_head = unsent;
		f.tp->snd_wnd = 0;
		inet_csk(f.sk)->icsk_backoff = c.backoff;
		KTEST_EXPECT_MSG(t, ack_with(&f, 1001, 5000, c.win) == 1, "%s: result", c.what);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_pending == c.pending, "%s: pending %u",
				 c.what, inet_csk(f.sk)->icsk_pending);
		if (c.pending) {
			long left = (long)(inet_csk(f.sk)->icsk_timeout - jiffies);

			KTEST_EXPECT_MSG(t, left <= (long)c.when && left > (long)c.when - 5,
					 "%s: %ld jiffies left", c.what, left);
		} else {
			KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_backoff == 0, "%s: backoff", c.what);
		}
		tcpin_down(&f);
	}
}

// The end of a tail-loss-probe episode: an ACK beyond the probe shows it repaired a loss.
static void tail_loss_probe_ack(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ack;
		int flag;
		u32 high_after; // 1: unchanged
		bool recovered;
	} cases[] = {
		{ "before the probe", 5999, ACKF_SND_UNA_ADVANCED, 1, false },
		{ "original and probe both arrived", 6000, ACKF_DSACKING_ACK, 0, false },
		{ "a pure duplicate", 6000, 0, 0, false },
		{ "a window update at the probe", 6000, ACKF_WIN_UPDATE, 1, false },
		{ "beyond the probe", 6001, ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, 1, true },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->tlp_high_seq = 6000;
		f.tp->snd_cwnd = 20;
		unsigned long rec = tcpin_mib(NORVO_MIB_TCPLOSSPROBERECOVERY);

		TCPIN_BH_VOID(tcp_process_tlp_ack(f.sk, c.ack, c.flag));
		u32 expect_high = c.high_after == 1 ? 6000 : c.high_after;
		if (c.recovered)
			KTEST_EXPECT_MSG(t, f.tp->snd_cwnd == f.tp->snd_ssthresh && f.tp->snd_cwnd < 20,
					 "%s: cwnd %u", c.what, f.tp->snd_cwnd);
		else
			KTEST_EXPECT_MSG(t, f.tp->tlp_high_seq == expect_high && f.tp->snd_cwnd == 20,
					 "%s: tlp_high_seq %u", c.what, f.tp->tlp_high_seq);
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_TCPLOSSPROBERECOVERY) - rec) == c.recovered,
				 "%s: recovery count", c.what);
		tcpin_down(&f);
	}
}

// Pacing at twice the congestion window per smoothed RTT; the send buffer sized for twice the
// larger of the window and ten segments, each in a power-of-two allocation.
static void pacing_and_sndbuf(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 cwnd;
		u32 srtt_us;
		u32 max_rate;
		u32 rate;
		int sndbuf;
		u32 in_flight; // packets_out, where more than cwnd
	} cases[] = {
		{ "100 ms, 10 segments", 10, 800000, ~0u, 200000, 2 * 10 * 2240 },
		{ "capped by the socket", 10, 800000, 150000, 150000, 2 * 10 * 2240 },
		{ "40 segments", 40, 800000, ~0u, 800000, 2 * 40 * 2240 },
		// Around the cap: a quotient equal to it, one above and one below, and one that
		// is cut to a whole number just at it.
		{ "quotient equal to the cap", 10, 800000, 200000, 200000, 2 * 10 * 2240 },
		{ "cap one above the quotient", 10, 800000, 200001, 200000, 2 * 10 * 2240 },
		{ "cap one below the quotient", 10, 800000, 199999, 199999, 2 * 10 * 2240 },
		{ "quotient truncated to the cap", 10, 799999, 200000, 200000, 2 * 10 * 2240 },
		{ "truncated, cap one above", 10, 799999, 200001, 200000, 2 * 10 * 2240 },
		// A short path: far beyond 32 bits before the cap.
		{ "loopback round trip", 1000, 8, ~0u, ~0u, 2 * 1000 * 2240 },
		{ "no sample yet", 10, 0, ~0u, ~0u, 2 * 10 * 2240 },
		{ "no sample yet, capped", 10, 0, 123456, 123456, 2 * 10 * 2240 },
		// 10 segments of 1000 bytes: at an RTT of 19 µs / 8 or less the rate is over
		// 2^32 × srtt at once; beyond it the quotient decides, and it drops below 2^32
		// from 38 on.
		{ "at most segs / 512", 10, 19, ~0u, ~0u, 2 * 10 * 2240 },
		{ "at most segs / 512, capped", 10, 19, 123, 123, 2 * 10 * 2240 },
		{ "just above segs / 512", 10, 20, ~0u, ~0u, 2 * 10 * 2240 },
		{ "quotient still over 32 bits", 10, 37, ~0u, ~0u, 2 * 10 * 2240 },
		{ "quotient just below 32 bits", 10, 38, ~0u, 4210526315u, 2 * 10 * 2240 },
		{ "quotient below a cap", 10, 38, 4210526316u, 4210526315u, 2 * 10 * 2240 },
		// More in flight than the window: the flight is the rate's measure.
		{ "flight above the window", 10, 800000, ~0u, 800000, 2 * 10 * 2240, 40 },
		{ "flight above the window, short path", 1, 19, ~0u, ~0u, 2 * 10 * 2240, 10 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->snd_cwnd = c.cwnd;
		f.tp->packets_out = c.in_flight;
		f.tp->srtt_us = c.srtt_us;
		f.sk->sk_max_pacing_rate = c.max_rate;
		f.sk->sk_sndbuf = 4096;
		tcp_update_pacing_rate(f.sk);
		tcp_sndbuf_expand(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_pacing_rate == c.rate, "%s: rate %u", c.what,
				 f.sk->sk_pacing_rate);
		int expect = min(c.sndbuf, sysctl_tcp_wmem[2]);
		KTEST_EXPECT_MSG(t, f.sk->sk_sndbuf == expect, "%s: sndbuf %d, expected %d", c.what,
				 f.sk->sk_sndbuf, expect);
		f.tp->packets_out = 0;
		tcpin_down(&f);
	}
}

// Room freed for a writer that waits: the buffer grows to what the window needs, never past the
// ceiling, and one above the ceiling (sized before the ceiling was lowered) comes down to it; a
// buffer the user sized stays as it is.
static void new_space_sizing(struct ktest *t)
{
	// Buffer sizes: 4,096 bytes, the ceiling less or plus 4,096, the ceiling itself, and
	// what the window needs (two per packet, each a power-of-two allocation of 2,240 bytes).
	enum size { SMALL, BELOW, CEILING, ABOVE, NEED };
	static const struct {
		const char *what;
		u32 cwnd;
		enum size before;
		bool locked;
		enum size after;
	} cases[] = {
		{ "room for ten segments", 10, SMALL, false, NEED },
		{ "below the ceiling, a window that needs more", 2000, BELOW, false, CEILING },
		{ "at the ceiling", 2000, CEILING, false, CEILING },
		{ "at the ceiling, a window that needs less", 10, CEILING, false, CEILING },
		{ "above a lowered ceiling", 2000, ABOVE, false, CEILING },
		{ "sized by the user", 2000, SMALL, true, SMALL },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		const int ceiling = sysctl_tcp_wmem[2];
		const int sizes[] = { 4096, ceiling - 4096, ceiling, ceiling + 4096,
				      2 * (int)c.cwnd * 2240 };

		f.tp->snd_cwnd = c.cwnd;
		f.sk->sk_sndbuf = sizes[c.before];
		if (c.locked)
			f.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		u32 stamp_was = tcp_time_stamp - 100;
		f.tp->snd_cwnd_stamp = stamp_was;
		tcp_new_space(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_sndbuf == sizes[c.after], "%s: sndbuf %d, expected %d",
				 c.what, f.sk->sk_sndbuf, sizes[c.after]);
		KTEST_EXPECT_MSG(t, (f.tp->snd_cwnd_stamp != stamp_was) == !c.locked,
				 "%s: window stamp", c.what);
		tcpin_down(&f);
	}
}

// Room freed for a writer blocked on a full buffer: the stream's wake-up clears the writer's
// no-space mark once half of what is queued fits again, and not before; a sock with a wake-up
// of its own hears every call.
static int write_space_calls;

static void counting_write_space(struct sock *)
{
	write_space_calls++;
}

static void new_space_wakes_writer(struct ktest *t)
{
	static const struct {
		const char *what;
		int queued, sndbuf;
		bool stream; // the stream's wake-up, or a wake-up of the sock's own
		bool nospace_after;
	} cases[] = {
		{ "less than half fits", 60000, 89999, true, true },
		{ "half fits", 60000, 90000, true, false },
		{ "more than half fits", 60000, 120000, true, false },
		{ "nothing queued", 0, 4096, true, false },
		{ "full, the sock's own wake-up", 60000, 60000, false, true },
		{ "half fits, the sock's own wake-up", 60000, 90000, false, true },
	};

	for (const auto &c : cases) {
		struct tcpin f;
		struct socket sock = {};

		if (!tcpin_up(t, &f))
			return;
		// Out of the window's reach, so that only the wake-up's test decides.
		f.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		f.sk->sk_socket = &sock;
		set_bit(SOCK_NOSPACE, &sock.flags);
		f.sk->sk_wmem_queued = c.queued;
		f.sk->sk_sndbuf = c.sndbuf;
		f.sk->sk_write_space = c.stream ? sk_stream_write_space : counting_write_space;
		write_space_calls = 0;
		tcp_new_space(f.sk);
		KTEST_EXPECT_MSG(t, test_bit(SOCK_NOSPACE, &sock.flags) == c.nospace_after,
				 "%s: no-space mark", c.what);
		KTEST_EXPECT_MSG(t, write_space_calls == (c.stream ? 0 : 1), "%s: %d calls", c.what,
				 write_space_calls);
		KTEST_EXPECT_EQ(t, f.sk->sk_sndbuf, c.sndbuf);
		f.sk->sk_socket = nullptr;
		f.sk->sk_wmem_queued = 0;
		tcpin_down(&f);
	}
}

// ---- a real handshake over loopback ------------------------------------------------------------

// An address no other case connects to: the metrics cache holds no round trip for it that
// would stand in for the handshake's own sample.
#define TA_LO htonl(0x7f00005b)
#define TA_PORT 5890

// A listener on addr:port and a connection to it, established at both ends; false when the
// connection or its acceptance failed (what was made is in *ls, *cs and *child, or null).
static bool ta_connected_pair(struct ktest *t, __be32 addr, u16 port, struct socket **ls,
			      struct socket **cs, struct socket **child)
{
	struct sockaddr_in sin = {};

	*ls = *cs = *child = nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(port);
	KTEST_EXPECT_EQ(t, sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, ls), 0);
	if (!*ls)
		return false;
	KTEST_EXPECT_EQ(t, kernel_bind(*ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(*ls, 4), 0);
	KTEST_EXPECT_EQ(t, sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, cs), 0);
	if (!*cs)
		return false;
	KTEST_EXPECT_EQ(t, kernel_connect(*cs, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK),
			-EINPROGRESS);
	for (int waited = 0; waited < 2000 && (*cs)->sk->sk_state != TCP_ESTABLISHED; waited += 10)
		msleep(10);
	KTEST_EXPECT(t, (*cs)->sk->sk_state == TCP_ESTABLISHED);
	if ((*cs)->sk->sk_state != TCP_ESTABLISHED)
		return false;
	for (int waited = 0; waited < 2000 && kernel_accept(*ls, child, O_NONBLOCK); waited += 10)
		msleep(10);
	KTEST_EXPECT(t, *child != nullptr);
	return *child != nullptr;
}

// A fresh loopback connection takes well under a tick: the connecting side's one sample (its
// SYN's round trip) is below a millisecond, so its time-out is the 200 ms floor plus that
// sample, as the connection information reports it. The accepting side, which times its
// SYN-ACK in jiffies, sits at the floor.
static void handshake_rtt_over_loopback(struct ktest *t)
{
	lo_guard lo;
	struct socket *ls, *cs, *child;
	struct tcp_info ci, ai;

	if (!ta_connected_pair(t, TA_LO, TA_PORT, &ls, &cs, &child))
		goto out;

	lock_sock(cs->sk);
	tcp_get_info(cs->sk, &ci);
	release_sock(cs->sk);
	lock_sock(child->sk);
	tcp_get_info(child->sk, &ai);
	release_sock(child->sk);
	// Not 0 either: a sample of 0 is what a fall-back to jiffies gives.
	KTEST_EXPECT_MSG(t, ci.tcpi_rtt > 0 && ci.tcpi_rtt < 1000, "connecting side: rtt %u us",
			 ci.tcpi_rtt);
	// 200 ms plus the sample, rounded up to the next tick.
	KTEST_EXPECT_MSG(t, ci.tcpi_rto == jiffies_to_usecs(usecs_to_jiffies(200000 + ci.tcpi_rtt)),
			 "connecting side: rto %u us for rtt %u us", ci.tcpi_rto, ci.tcpi_rtt);
	KTEST_EXPECT_MSG(t, ci.tcpi_rto >= 200000 && ci.tcpi_rto <= 205000,
			 "connecting side: rto %u us", ci.tcpi_rto);
	// The accepting side times its SYN-ACK by the tick: its sample is 0, or one tick when a
	// tick fell between the SYN-ACK and its ACK (where it falls depends on what ran before).
	KTEST_EXPECT_MSG(t, ai.tcpi_rtt <= jiffies_to_usecs(1), "accepting side: rtt %u us",
			 ai.tcpi_rtt);
	KTEST_EXPECT_MSG(t, ai.tcpi_rto >= 200000 && ai.tcpi_rto <= 205000,
			 "accepting side: rto %u us", ai.tcpi_rto);
out:
	lo_release_pair(ls, cs, child);
}

// Send `len` bytes of the stream without waiting.
static int ta_send(struct socket *sock, size_t len, int flags = 0)
{
	static char bytes[100];
	struct kvec vec = { .iov_base = bytes, .iov_len = len };
	struct msghdr msg = {};

	msg.msg_flags = MSG_DONTWAIT | flags;
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

static bool ta_wait(struct sock *sk, bool (*done)(const struct tcp_sock *))
{
	for (int waited = 0; waited < 2000; waited += 10) {
		if (done(tcp_sk(sk)))
			return true;
		msleep(10);
	}
	return false;
}

static bool ta_all_acked(const struct tcp_sock *tp)
{
	return READ_ONCE(tp->snd_una) == READ_ONCE(tp->write_seq);
}

static bool ta_all_sent(const struct tcp_sock *tp)
{
	return READ_ONCE(tp->snd_nxt) == READ_ONCE(tp->write_seq);
}

#define TA_NAGLE_LO htonl(0x7f00005c)
#define TA_NAGLE_PORT 5891

// No urgent data was ever sent, so acknowledged data must leave the sender out of urgent mode,
// on the side that opened (whose SYN's ACK moved snd_una first) and on the side that accepted
// (whose first data was acknowledged): Nagle then holds a second small write while the first is
// unacknowledged (the receiver is kept from answering by holding its lock), and lets it go once
// the ACK comes; with nothing in flight only a cork holds one.
static void nagle_after_acked_data(struct ktest *t)
{
	lo_guard lo;
	struct socket *ls, *cs, *child;

	if (!ta_connected_pair(t, TA_NAGLE_LO, TA_NAGLE_PORT, &ls, &cs, &child))
		goto out;

	for (int side = 0; side < 2; side++) {
		const char *what = side ? "accepting side" : "connecting side";
		struct socket *tx = side ? child : cs, *rx = side ? cs : child;
		struct tcp_sock *tp = tcp_sk(tx->sk);

		KTEST_EXPECT_EQ(t, ta_send(tx, 100), 100);
		KTEST_EXPECT_MSG(t, ta_wait(tx->sk, ta_all_acked), "%s: first write unacknowledged",
				 what);
		KTEST_EXPECT_MSG(t, tp->snd_up == tp->snd_una, "%s: urgent mode (up %u, una %u)",
				 what, tp->snd_up, tp->snd_una);

		lock_sock(rx->sk);
		KTEST_EXPECT_EQ(t, ta_send(tx, 100), 100);
		KTEST_EXPECT_MSG(t, ta_all_sent(tp), "%s: a small write with nothing small out held back",
				 what);
		KTEST_EXPECT_EQ(t, ta_send(tx, 100), 100);
		KTEST_EXPECT_MSG(t, tp->write_seq - tp->snd_nxt == 100,
				 "%s: %u bytes held behind the unacknowledged small segment", what,
				 tp->write_seq - tp->snd_nxt);
		release_sock(rx->sk);
		KTEST_EXPECT_MSG(t, ta_wait(tx->sk, ta_all_acked), "%s: held write never sent", what);

		// Nothing in flight: only a cork holds a small write back, and the next write
		// without one sends both.
		KTEST_EXPECT_EQ(t, ta_send(tx, 100, MSG_MORE), 100);
		KTEST_EXPECT_MSG(t, tp->write_seq - tp->snd_nxt == 100 && !tp->packets_out,
				 "%s: corked write sent (%u bytes unsent)", what,
				 tp->write_seq - tp->snd_nxt);
		KTEST_EXPECT_EQ(t, ta_send(tx, 100), 100);
		KTEST_EXPECT_MSG(t, ta_all_sent(tp), "%s: uncorked write held", what);
		KTEST_EXPECT_MSG(t, ta_wait(tx->sk, ta_all_acked), "%s: uncorked write unacknowledged",
				 what);
	}
out:
	lo_release_pair(ls, cs, child);
}

// The general path's ACKs that acknowledge nothing new (the passive open's last ACK, one that
// brings the peer's FIN, a duplicate with data in flight) still take the window they carry and
// leave snd_una and the byte count as they were; one of new data moves both by the same amount.
// The count's write sequence is closed after each.
static void slow_ack_of_nothing_new(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 in_flight; // bytes sent from TCPIN_SND_UNA
		u32 ack;
		u8 flags;
		u16 win;
		u32 snd_wnd, max_window;
		unsigned long pure;
	} cases[] = {
		{ "nothing in flight, the window grows", 0, 5000, TCPHDR_ACK, 30000, 30000, 30000, 1 },
		{ "the peer's FIN, nothing in flight", 0, 5000, TCPHDR_ACK | TCPHDR_FIN, 20000, 20000,
		  20000, 0 },
		{ "data in flight, none acknowledged, the window shrinks", 1000, 5000, TCPHDR_ACK,
		  15000, 15000, 20000, 1 },
		{ "data in flight, all acknowledged", 1000, 6000, TCPHDR_ACK, 20000, 20000, 20000, 1 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		if (c.in_flight)
			sent_seg(&f, TCPIN_SND_UNA, c.in_flight);
		unsigned long pure = tcpin_mib(NORVO_MIB_TCPPUREACKS);

		KTEST_EXPECT_MSG(t, ack_with(&f, TCPIN_RCV_NXT, c.ack, c.win, c.flags) == 1,
				 "%s: result", c.what);
		KTEST_EXPECT_MSG(t, f.tp->snd_una == c.ack, "%s: snd_una %u", c.what, f.tp->snd_una);
		KTEST_EXPECT_MSG(t, f.tp->bytes_acked == (u64)(c.ack - TCPIN_SND_UNA),
				 "%s: bytes_acked %llu", c.what, (unsigned long long)f.tp->bytes_acked);
		KTEST_EXPECT_MSG(t, f.tp->packets_out == (c.ack == TCPIN_SND_UNA + c.in_flight ? 0u : 1u),
				 "%s: packets_out %u", c.what, f.tp->packets_out);
		KTEST_EXPECT_MSG(t, f.tp->snd_wnd == c.snd_wnd && f.tp->max_window == c.max_window,
				 "%s: window %u, largest %u", c.what, f.tp->snd_wnd, f.tp->max_window);
		KTEST_EXPECT_MSG(t, f.tp->snd_wl1 == TCPIN_RCV_NXT, "%s: snd_wl1 %u", c.what,
				 f.tp->snd_wl1);
		KTEST_EXPECT_MSG(t, tcpin_mib(NORVO_MIB_TCPPUREACKS) - pure == c.pure,
				 "%s: pure ACKs", c.what);
		KTEST_EXPECT_MSG(t, !(f.tp->syncp.sequence & 1), "%s: write sequence open", c.what);
		tcpin_down(&f);
	}
}

// The receive path's form for a predicted segment that it must refuse the fast path (too
// little memory charged for it) skips the slow update's header reads: it must leave exactly
// what the slow update leaves, for the ACKs it takes and for those it hands back (no new data
// acknowledged, a window of ours the scale does not divide) and those refused before it.
static void predicted_data_ack_as_slow(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 snd_wnd; // the segment's window is this shifted by the scale
		u8 wscale;
		u32 ack;
		int result;
	} cases[] = {
		{ "new data acknowledged", 20000, 0, 5500, 1 },
		{ "everything acknowledged, scaled", 128000, 7, 6000, 1 },
		{ "window not a multiple of the scale", 65535, 7, 6000, 1 },
		{ "window not a multiple of the scale, partial ACK", 65535, 3, 5500, 1 },
		{ "nothing new acknowledged", 20000, 0, 5000, 1 },
		{ "nothing new acknowledged, window not a multiple", 65535, 7, 5000, 1 },
		{ "old ACK", 20000, 0, 4000, 0 },
		{ "ACK of unsent data", 20000, 0, 6001, -1 },
	};
	static const int forms[] = { ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT,
				     ACKF_UPDATE_TS_RECENT | ACKF_PREDICTED_DATA };

	for (const auto &c : cases) {
		struct {
			int result;
			u32 snd_una, snd_wnd, snd_wl1, max_window, packets_out, event_flags, events;
			__be32 pred_flags;
			u64 bytes_acked;
			unsigned long hpacks, pure;
		} seen[2];

		for (int i = 0; i < 2; i++) {
			struct tcpin f;

			if (!tcpin_up(t, &f))
				return;
			sent_seg(&f, 5000, 1000);
			inet_csk(f.sk)->icsk_ca_ops = &cc_counting;
			cc_heard = {};
			f.tp->snd_wl1 = 1000;
			f.tp->rx_opt.snd_wscale = c.wscale;
			f.tp->snd_wnd = c.snd_wnd;
			f.tp->max_window = c.snd_wnd;
			tcp_fast_path_on(f.tp);
			unsigned long hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS);
			unsigned long pure = tcpin_mib(NORVO_MIB_TCPPUREACKS);
			struct sk_buff *skb =
				tcpin_seg(1001, c.ack, TCPHDR_ACK, 100, (u16)(c.snd_wnd >> c.wscale));

			KTEST_ASSERT(t, skb);
			seen[i].result = TCPIN_BH(tcp_ack(f.sk, skb, forms[i]));
			kfree_skb(skb);
			seen[i].snd_una = f.tp->snd_una;
			seen[i].snd_wnd = f.tp->snd_wnd;
			seen[i].snd_wl1 = f.tp->snd_wl1;
			seen[i].max_window = f.tp->max_window;
			seen[i].packets_out = f.tp->packets_out;
			seen[i].pred_flags = f.tp->pred_flags;
			seen[i].bytes_acked = f.tp->bytes_acked;
			seen[i].event_flags = cc_heard.event_flags;
			seen[i].events = cc_heard.event_calls;
			seen[i].hpacks = tcpin_mib(NORVO_MIB_TCPHPACKS) - hpacks;
			seen[i].pure = tcpin_mib(NORVO_MIB_TCPPUREACKS) - pure;
			tcpin_down(&f);
		}
		KTEST_EXPECT_MSG(t, seen[0].result == c.result, "%s: result %d", c.what,
				 seen[0].result);
		KTEST_EXPECT_MSG(t, seen[1].result == seen[0].result, "%s: result %d, not %d",
				 c.what, seen[1].result, seen[0].result);
		KTEST_EXPECT_MSG(t, seen[1].snd_una == seen[0].snd_una, "%s: snd_una", c.what);
		KTEST_EXPECT_MSG(t, seen[1].snd_wnd == seen[0].snd_wnd, "%s: snd_wnd %u, not %u",
				 c.what, seen[1].snd_wnd, seen[0].snd_wnd);
		KTEST_EXPECT_MSG(t, seen[1].snd_wl1 == seen[0].snd_wl1, "%s: snd_wl1 %u, not %u",
				 c.what, seen[1].snd_wl1, seen[0].snd_wl1);
		KTEST_EXPECT_MSG(t, seen[1].max_window == seen[0].max_window, "%s: max_window",
				 c.what);
		KTEST_EXPECT_MSG(t, seen[1].packets_out == seen[0].packets_out, "%s: packets_out",
				 c.what);
		KTEST_EXPECT_MSG(t, seen[1].pred_flags == seen[0].pred_flags,
				 "%s: pred_flags %x, not %x", c.what, ntohl(seen[1].pred_flags),
				 ntohl(seen[0].pred_flags));
		KTEST_EXPECT_MSG(t, seen[1].bytes_acked == seen[0].bytes_acked, "%s: bytes_acked",
				 c.what);
		KTEST_EXPECT_MSG(t,
				 seen[1].events == seen[0].events &&
					 seen[1].event_flags == seen[0].event_flags,
				 "%s: %u events %x, not %u %x", c.what, seen[1].events,
				 seen[1].event_flags, seen[0].events, seen[0].event_flags);
		KTEST_EXPECT_MSG(t, seen[1].hpacks == 0 && seen[0].hpacks == 0, "%s: fast ACKs",
				 c.what);
		KTEST_EXPECT_MSG(t, seen[1].pure == 0 && seen[0].pure == 0, "%s: pure ACKs", c.what);
	}
}

KTEST_SUITE(tcp_ack, KTEST_CASE(ack_new_data), KTEST_CASE(ack_marked_segments),
	    KTEST_CASE(ack_validity), KTEST_CASE(window_update_rule),
	    KTEST_CASE(rtt_estimator_values), KTEST_CASE(rtt_from_acks),
	    KTEST_CASE(congestion_control_hears_acks), KTEST_CASE(cubic_ack_growth_and_echo),
	    KTEST_CASE(cubic_flight_sample_too_old),
	    KTEST_CASE(zero_window_probe), KTEST_CASE(tail_loss_probe_ack),
	    KTEST_CASE(pacing_and_sndbuf), KTEST_CASE(new_space_sizing),
	    KTEST_CASE(new_space_wakes_writer), KTEST_CASE(nagle_after_acked_data),
	    KTEST_CASE(predicted_data_ack_as_slow),
	    KTEST_CASE(slow_ack_of_nothing_new));

// The handshake's CPUs may differ: its stamps and samples must agree on every CPU count.
KTEST_SUITE(tcp_rtt_loopback, KTEST_CASE(handshake_rtt_over_loopback));
