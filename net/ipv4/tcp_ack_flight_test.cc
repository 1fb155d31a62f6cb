// The ACK of a whole one-buffer flight, and of several whole buffers: the clean-up's short
// forms for them must leave the sock exactly as the general loop does. Each case runs the same
// ACK twice, once as it comes and once with the first buffer asking for an ACK stamp that the
// sock never enabled: that request changes nothing the general loop does, but keeps the ACK
// off the short forms.
#include "tcp_estab_fixture.h"
#include <norvo/sched/clock.h>

// Sent long enough ago that the moment the ACK lands within a run moves no retransmission
// time-out across a tick.
#define FLIGHT_AGE_US 21000u

struct flight_case {
	const char *what;
	u8 sack_ok; // 0: Reno, 1: SACK, 3: SACK with forward ACKs
	u32 pcount;
	bool unsent_behind; // an unsent buffer follows, as the send head
	bool hints; // the retransmit and loss hints point at the acknowledged buffer
	u32 snd_up;
	int lost_cnt_hint;
	bool syn; // the buffer is an active open's SYN (with data, as Fast Open sends it)
	bool cwnd_limited; // the sender has filled its window: an ACK of data may grow it
	u8 ca_state; // the congestion state the ACK finds (Open unless given)
	u8 buffers; // buffers acknowledged whole (one unless given)
	u8 behind_pcount; // packets of a sent buffer behind them, of 500 bytes each (none if 0)
	u32 behind_acked; // bytes of that buffer the ACK covers
	bool fastopen_child; // a Fast Open child still holding its request: it keeps its timer
	bool frto; // in Loss, F-RTO under way: data never retransmitted acknowledged undoes it
};

struct flight_result {
	int ret;
	u32 snd_una, snd_up, packets_out, queued, sacked_out, lost_out, retrans_out, fackets_out;
	int lost_cnt_hint, wmem_queued, forward_alloc;
	bool hints_clear, shrunk;
	u32 srtt, mdev, rttvar, mdev_max, rtt_seq, rto, cwnd, cwnd_cnt;
	u8 pending, backoff, ca_state;
	bool retrans_kept, retrans_stopped;
	struct sk_buff *send_head_was, *send_head;
};

static bool flight_run(struct ktest *t, const struct flight_case &c, bool general,
		       struct flight_result *r)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return false;
	struct tcp_sock *tp = f.tp;
	struct sock *sk = f.sk;
	u32 len = 1000 * c.pcount;
	u32 buffers = c.buffers ? c.buffers : 1;
	u32 acked_len = len * buffers;
	u32 behind_len = 500 * c.behind_pcount;
	struct sk_buff *sent[4] = {};
	struct sk_buff *behind = nullptr, *unsent = nullptr;
	bool queued = buffers <= 4;

	for (u32 i = 0; queued && i < buffers; i++)
		queued = (sent[i] = tcpin_queue_seg(&f, TCPIN_SND_UNA + i * len, len, c.pcount));
	if (queued && c.behind_pcount)
		queued = (behind = tcpin_queue_seg(&f, TCPIN_SND_UNA + acked_len, behind_len,
						   c.behind_pcount));
	if (queued && c.unsent_behind)
		queued = (unsent = tcpin_queue_seg(&f, TCPIN_SND_UNA + acked_len + behind_len, 500, 1));
	if (!queued) {
		KTEST_EXPECT(t, false);
		tcpin_down(&f);
		return false;
	}
	struct sk_buff *head = sent[0];

	sk->sk_send_head = unsent;
	tp->packets_out = c.pcount * buffers + c.behind_pcount;
	tp->snd_nxt = TCPIN_SND_UNA + acked_len + behind_len;
	tp->write_seq = tp->snd_nxt + (unsent ? 500 : 0);
	tp->snd_up = c.snd_up;
	tp->rx_opt.sack_ok = c.sack_ok;
	tp->lost_cnt_hint = c.lost_cnt_hint;
	if (c.hints) {
		tp->retransmit_skb_hint = head;
		tp->lost_skb_hint = head;
	}
	if (c.syn)
		TCP_SKB_CB(head)->tcp_flags = TCPHDR_SYN;
	// In slow start, a window below twice the largest flight is one the sender filled; the
	// clamp is what a new sock starts with, so that the growth shows.
	if (c.cwnd_limited) {
		tp->max_packets_out = tp->snd_cwnd;
		tp->snd_cwnd_clamp = ~0U;
	}
	// A handshake's retransmission clock started a few ticks ago; only the SYN's ACK stops it.
	u32 retrans_was = tcp_time_stamp - 5;

	tp->retrans_stamp = retrans_was;
	// An estimate already running: the sample moves it by the smoothing rules.
	tp->srtt_us = 30000 << 3;
	tp->mdev_us = 5000 << 2;
	tp->rttvar_us = tp->mdev_max_us = 200000;
	tp->rtt_seq = TCPIN_SND_UNA - 1000;
	tp->high_seq = TCPIN_SND_UNA + len;
	inet_csk(sk)->icsk_backoff = 2;
	inet_csk(sk)->icsk_pending = ICSK_TIME_RETRANS;
	// A reduction under way has brought the threshold below the window.
	inet_csk(sk)->icsk_ca_state = c.ca_state;
	if (tcp_in_cwnd_reduction(sk))
		tp->snd_ssthresh = 8;
	inet_csk(sk)->icsk_timeout = jiffies + TCP_TIMEOUT_INIT;
	// Only looked at, never followed, on the ACK's way.
	struct request_sock req = {};

	if (c.fastopen_child)
		tp->fastopen_rsk = &req;
	// The time-out lowered the threshold; the undo raises the window back to it.
	tp->frto = c.frto;
	if (c.frto)
		tp->snd_ssthresh = 20;
	if (general)
		skb_shinfo(head)->tx_flags |= SKBTX_ACK_TSTAMP;
	// Each buffer sent a little after the one before: the estimator's sample is the oldest
	// one's age, the algorithm's the newest one's.
	for (u32 i = 0; i <= buffers; i++) {
		struct sk_buff *skb = i < buffers ? sent[i] : behind;
		u32 age = FLIGHT_AGE_US - i * 3000;

		if (!skb)
			break;
		skb_mstamp_get(&skb->skb_mstamp);
		skb->skb_mstamp.stamp_us -= age;
		skb->skb_mstamp.stamp_jiffies -= (u32)usecs_to_jiffies(age);
	}

	struct sk_buff *ack = tcpin_seg(TCPIN_RCV_NXT, TCPIN_SND_UNA + acked_len + c.behind_acked,
					TCPHDR_ACK, 0);

	KTEST_EXPECT(t, ack != nullptr);
	if (!ack) {
		tcpin_down(&f);
		return false;
	}
	r->ret = TCPIN_BH(tcp_ack(sk, ack, ACKF_SLOWPATH));
	tp->fastopen_rsk = nullptr;
	kfree_skb(ack);
	r->snd_una = tp->snd_una;
	r->snd_up = tp->snd_up;
	r->packets_out = tp->packets_out;
	r->queued = skb_queue_len(&sk->sk_write_queue);
	r->sacked_out = tp->sacked_out;
	r->lost_out = tp->lost_out;
	r->retrans_out = tp->retrans_out;
	r->fackets_out = tp->fackets_out;
	r->lost_cnt_hint = tp->lost_cnt_hint;
	r->wmem_queued = sk->sk_wmem_queued - (unsent ? (int)unsent->truesize : 0) -
			 (behind ? (int)behind->truesize : 0);
	r->forward_alloc = sk->sk_forward_alloc;
	r->hints_clear = !tp->retransmit_skb_hint && !tp->lost_skb_hint;
	r->shrunk = sock_flag(sk, SOCK_QUEUE_SHRUNK);
	r->srtt = tp->srtt_us >> 3;
	r->mdev = tp->mdev_us;
	r->rttvar = tp->rttvar_us;
	r->mdev_max = tp->mdev_max_us;
	r->rtt_seq = tp->rtt_seq;
	r->rto = inet_csk(sk)->icsk_rto;
	r->cwnd = tp->snd_cwnd;
	r->cwnd_cnt = tp->snd_cwnd_cnt;
	r->retrans_kept = tp->retrans_stamp == retrans_was;
	r->retrans_stopped = tp->retrans_stamp == 0;
	r->pending = inet_csk(sk)->icsk_pending;
	r->backoff = inet_csk(sk)->icsk_backoff;
	r->ca_state = inet_csk(sk)->icsk_ca_state;
	r->send_head_was = unsent;
	r->send_head = sk->sk_send_head;
	tcpin_down(&f);
	return true;
}

static bool flight_close(u32 a, u32 b, u32 slack)
{
	return a > b ? a - b <= slack : b - a <= slack;
}

static void whole_buffers_as_general(struct ktest *t)
{
	static const struct flight_case cases[] = {
		{ "SACK", 1, 1, false, false, TCPIN_SND_UNA, 0 },
		{ "SACK with forward ACKs, a loss count kept", 3, 1, false, false, TCPIN_SND_UNA, 2 },
		{ "SACK without forward ACKs, a loss count kept", 1, 1, false, false, TCPIN_SND_UNA,
		  2 },
		{ "Reno", 0, 1, false, false, TCPIN_SND_UNA, 0 },
		{ "three packets in the buffer", 1, 3, false, false, TCPIN_SND_UNA, 0 },
		{ "an unsent buffer behind it", 1, 1, true, false, TCPIN_SND_UNA, 0 },
		{ "the hints on it", 1, 1, false, true, TCPIN_SND_UNA, 0 },
		{ "the urgent pointer inside it", 1, 1, false, false, TCPIN_SND_UNA + 500, 0 },
		{ "a window the sender filled", 1, 1, false, false, TCPIN_SND_UNA, 0, false, true },
		{ "a SYN", 1, 1, false, false, TCPIN_SND_UNA, 0, true, false },
		{ "a SYN from a sender with its window full", 1, 1, false, false, TCPIN_SND_UNA, 0,
		  true, true },
		// Outside Open the ACK goes to loss recovery, and a reduction keeps the window
		// from growing; what recovery makes of it must not depend on the form.
		{ "in Disorder", 1, 1, false, false, TCPIN_SND_UNA, 0, false, true, TCP_CA_Disorder },
		{ "in a window reduction", 1, 1, false, false, TCPIN_SND_UNA, 0, false, true,
		  TCP_CA_CWR },
		{ "in recovery", 1, 1, false, false, TCPIN_SND_UNA, 0, false, true,
		  TCP_CA_Recovery },
		{ "two buffers", 1, 1, false, false, TCPIN_SND_UNA, 0, false, false, TCP_CA_Open,
		  2 },
		{ "three buffers of three packets, Reno", 0, 3, false, false, TCPIN_SND_UNA, 0,
		  false, false, TCP_CA_Open, 3 },
		{ "two buffers with forward ACKs, a loss count kept", 3, 1, false, false,
		  TCPIN_SND_UNA, 2, false, false, TCP_CA_Open, 2 },
		{ "two buffers, the hints on the first, the urgent pointer in the second", 1, 1,
		  false, true, TCPIN_SND_UNA + 1500, 0, false, false, TCP_CA_Open, 2 },
		{ "two buffers, a window the sender filled", 1, 1, false, false, TCPIN_SND_UNA, 0,
		  false, true, TCP_CA_Open, 2 },
		{ "two buffers in recovery", 1, 1, false, false, TCPIN_SND_UNA, 0, false, true,
		  TCP_CA_Recovery, 2 },
		// Where the loop stops: a sent buffer none of which the ACK covers, one packet of
		// it covered, or part of one of several, which the general loop trims.
		{ "two buffers, a sent one behind", 1, 1, false, false, TCPIN_SND_UNA, 0, false,
		  false, TCP_CA_Open, 2, 1, 0 },
		{ "one buffer, a sent one and an unsent one behind", 1, 1, true, false,
		  TCPIN_SND_UNA, 0, false, false, TCP_CA_Open, 1, 1, 0 },
		{ "two buffers and part of a sent one-packet buffer", 1, 1, false, false,
		  TCPIN_SND_UNA, 0, false, false, TCP_CA_Open, 2, 1, 200 },
		{ "two buffers and one of three packets of a sent buffer", 1, 1, false, false,
		  TCPIN_SND_UNA, 0, false, false, TCP_CA_Open, 2, 3, 500 },
		// The flight gone, the timer stops, except for the child's handshake timer.
		{ "a Fast Open child", 1, 1, false, false, TCPIN_SND_UNA, 0, false, false,
		  TCP_CA_Open, 1, 0, 0, true },
		{ "two buffers, a Fast Open child", 1, 1, false, false, TCPIN_SND_UNA, 0, false,
		  false, TCP_CA_Open, 2, 0, 0, true },
		{ "in loss, F-RTO", 1, 1, false, false, TCPIN_SND_UNA, 0, false, false, TCP_CA_Loss,
		  1, 0, 0, false, true },
		{ "two buffers in loss, F-RTO", 1, 1, false, false, TCPIN_SND_UNA, 0, false, false,
		  TCP_CA_Loss, 2, 0, 0, false, true },
	};

	for (const auto &c : cases) {
		struct flight_result s = {}, g = {};

		if (!flight_run(t, c, false, &s) || !flight_run(t, c, true, &g))
			return;
		KTEST_EXPECT_MSG(t, s.ret == 1 && g.ret == 1, "%s: result %d / %d", c.what, s.ret,
				 g.ret);
		KTEST_EXPECT_MSG(t, s.snd_una == g.snd_una && s.snd_up == g.snd_up,
				 "%s: snd_una %u / %u, snd_up %u / %u", c.what, s.snd_una, g.snd_una,
				 s.snd_up, g.snd_up);
		// Every case's urgent pointer lies within what the ACK covers, most at the old
		// snd_una (no urgent data at all): either way the sender is out of urgent mode.
		KTEST_EXPECT_MSG(t, s.snd_up == s.snd_una && g.snd_up == g.snd_una,
				 "%s: urgent mode after the ACK (up %u, una %u)", c.what, s.snd_up,
				 s.snd_una);
		// A buffer behind keeps what the ACK left of it in flight.
		u32 left = c.behind_pcount - (c.behind_pcount > 1 ? c.behind_acked / 500 : 0);

		KTEST_EXPECT_MSG(t, s.packets_out == g.packets_out && s.queued == g.queued &&
					    s.packets_out == left &&
					    s.queued == (c.unsent_behind ? 1u : 0u) + (left ? 1u : 0u),
				 "%s: in flight %u / %u, queued %u / %u", c.what, s.packets_out,
				 g.packets_out, s.queued, g.queued);
		KTEST_EXPECT_MSG(t, s.sacked_out == g.sacked_out && s.lost_out == g.lost_out &&
					    s.retrans_out == g.retrans_out && s.fackets_out == g.fackets_out,
				 "%s: scoreboard", c.what);
		KTEST_EXPECT_MSG(t, s.lost_cnt_hint == g.lost_cnt_hint, "%s: loss count %d / %d",
				 c.what, s.lost_cnt_hint, g.lost_cnt_hint);
		KTEST_EXPECT_MSG(t, s.wmem_queued == g.wmem_queued &&
					    (s.wmem_queued == 0 || c.behind_acked) &&
					    s.forward_alloc == g.forward_alloc,
				 "%s: memory %d / %d, %d / %d", c.what, s.wmem_queued, g.wmem_queued,
				 s.forward_alloc, g.forward_alloc);
		KTEST_EXPECT_MSG(t, s.hints_clear == g.hints_clear && s.shrunk && g.shrunk,
				 "%s: hints / shrunk", c.what);
		KTEST_EXPECT_MSG(t, s.send_head == s.send_head_was && g.send_head == g.send_head_was,
				 "%s: send head", c.what);
		// The two runs measure a moment apart: the samples may differ by that much.
		KTEST_EXPECT_MSG(t, flight_close(s.srtt, g.srtt, 100) && flight_close(s.mdev, g.mdev, 400),
				 "%s: srtt %u / %u, mdev %u / %u", c.what, s.srtt, g.srtt, s.mdev,
				 g.mdev);
		KTEST_EXPECT_MSG(t, s.rttvar == g.rttvar && s.mdev_max == g.mdev_max &&
					    s.rtt_seq == g.rtt_seq && s.rto == g.rto,
				 "%s: rttvar %u / %u, mdev_max %u / %u, rto %u / %u", c.what, s.rttvar,
				 g.rttvar, s.mdev_max, g.mdev_max, s.rto, g.rto);
		KTEST_EXPECT_MSG(t, s.pending == g.pending &&
					    (s.pending == 0) == (!left && !c.fastopen_child) &&
					    s.backoff == g.backoff && s.backoff == 0,
				 "%s: pending %u / %u, backoff %u / %u", c.what, s.pending, g.pending,
				 s.backoff, g.backoff);
		// Only acknowledged data grows the window, and only one the sender filled, and not
		// in a reduction, which ends with the window at the threshold.
		bool reducing = c.ca_state == TCP_CA_CWR || c.ca_state == TCP_CA_Recovery;
		KTEST_EXPECT_MSG(t, s.cwnd == g.cwnd && s.cwnd_cnt == g.cwnd_cnt &&
					    (c.frto ? s.cwnd == 20
						    : (s.cwnd > 10) == (c.cwnd_limited && !c.syn &&
									!reducing)),
				 "%s: cwnd %u / %u", c.what, s.cwnd, g.cwnd);
		KTEST_EXPECT_MSG(t, s.ca_state == g.ca_state, "%s: state %u / %u", c.what, s.ca_state,
				 g.ca_state);
		// Recovery's way back to Open stops the clock when nothing was retransmitted.
		bool stopped = c.syn || c.ca_state != TCP_CA_Open;
		KTEST_EXPECT_MSG(t, s.retrans_stopped == stopped && g.retrans_stopped == stopped &&
					    s.retrans_kept == !stopped && g.retrans_kept == !stopped,
				 "%s: retransmission clock stopped %d / %d, kept %d / %d", c.what,
				 s.retrans_stopped, g.retrans_stopped, s.retrans_kept, g.retrans_kept);
	}
}

KTEST_SUITE(tcp_ack_flight, KTEST_CASE(whole_buffers_as_general));
