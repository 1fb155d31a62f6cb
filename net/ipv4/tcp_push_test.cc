// Pushing the write queue: the congestion quota, Nagle, splitting at the MSS and into
// offload bursts, deferral, the small-queue limit with its tasklet, MSS computation and the
// tail-loss probe deadline.
#include "tcp_wire_fixture.h"
#include <net/ip.h>
#include <norvo/in.h>
#include <norvo/socket.h>
#include <asm/uaccess.h>

// Offload on: up to 64 segments per packet, no pacing limit.
static void push_enable_gso(struct sock *sk)
{
	sk->sk_gso_max_segs = 64;
	sk->sk_gso_max_size = 65536;
	sk->sk_pacing_rate = ~0u;
}

static void cwnd_quota_lets_only_a_lone_fin_out(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 in_flight;
		u8 flags;
		unsigned int len, sent;
	} cases[] = {
		{ "window full: data waits", 10, TCPHDR_PSH, 500, 0 },
		{ "window full: a one-segment FIN goes", 10, TCPHDR_FIN, 500, 1 },
		{ "window full: a FIN of two segments waits", 10, TCPHDR_FIN, 1500, 0 },
		{ "room for one", 9, TCPHDR_PSH, 500, 1 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->packets_out = c.in_flight;
		twire_queue(&f, c.len, c.flags);
		tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_PUSH, 0, GFP_KERNEL);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == c.sent, "%s: sent %u", c.what, twire_nsent(&f));
		if (c.sent)
			KTEST_EXPECT_MSG(t, tp->packets_out == c.in_flight + 1, "%s: packets_out %u",
					 c.what, tp->packets_out);
		tp->packets_out = 0;
		twire_close(&f);
	}
}

static void nagle_decisions(struct ktest *t)
{
	static const struct {
		const char *what;
		int nonagle;
		bool small_unacked; // a sub-MSS segment is out and unacknowledged
		unsigned int len[2];
		u8 last_flags;
		unsigned int sent;
	} cases[] = {
		{ "small last buffer waits for the small one out", 0, true, { 500, 0 }, 0, 0 },
		{ "a full segment goes regardless", 0, true, { 1000, 0 }, 0, 1 },
		{ "small last buffer goes once the small one is acked", 0, false, { 500, 0 }, 0, 1 },
		{ "corked: small buffer waits with nothing out", NAGLEF_CORK, false, { 500, 0 }, 0, 0 },
		{ "corked: a small buffer that is not the last goes", NAGLEF_CORK, false, { 500, 1000 },
		  0, 2 },
		{ "corked but pushed", NAGLEF_CORK | NAGLEF_PUSH, false, { 500, 0 }, 0, 1 },
		{ "corked: a FIN goes", NAGLEF_CORK, false, { 500, 0 }, TCPHDR_FIN, 1 },
		{ "Nagle off", NAGLEF_OFF, true, { 500, 0 }, 0, 1 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		if (c.small_unacked) {
			tp->snd_una = tp->snd_up = TWIRE_ISN - 300;
			tp->snd_sml = TWIRE_ISN;
			tp->packets_out = 1;
		}
		if (c.len[1]) {
			twire_queue(&f, c.len[0]);
			twire_queue(&f, c.len[1], c.last_flags);
		} else {
			twire_queue(&f, c.len[0], c.last_flags);
		}
		tcp_write_xmit(f.sk, TWIRE_MSS, c.nonagle, 0, GFP_KERNEL);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == c.sent, "%s: sent %u", c.what, twire_nsent(&f));
		tp->packets_out = 0;
		twire_close(&f);
	}
}

// A 2500-byte buffer with a 1000-byte MSS: three segments without offload, one offload
// packet of three segments with it; PSH stays with the last byte.
static void splitting_at_the_mss(struct ktest *t)
{
	for (int gso = 0; gso <= 1; gso++) {
		static const unsigned int plain[] = { 1000, 1000, 500 };
		unsigned int n = gso ? 1 : 3;
		struct twire_sock f;
		struct tcp_sock *tp;
		u32 seq = TWIRE_ISN;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		if (gso)
			push_enable_gso(f.sk);
		twire_queue(&f, 2500, TCPHDR_PSH);
		KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL), false);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == n, "gso %d: %u segments", gso, twire_nsent(&f));
		for (unsigned int i = 0; i < n && i < twire_nsent(&f); i++) {
			struct sk_buff *skb = twire_sent(&f, i);
			const struct tcphdr *th = twire_th(skb);
			unsigned int want = gso ? 2500 : plain[i];
			bool last = i == n - 1;

			KTEST_EXPECT_MSG(t, twire_payload(skb) == want && ntohl(th->seq) == seq,
					 "gso %d seg %u: %u bytes at %u", gso, i, twire_payload(skb),
					 ntohl(th->seq) - TWIRE_ISN);
			KTEST_EXPECT_MSG(t, skb->data[th->doff * 4] == (u8)seq, "gso %d seg %u: data",
					 gso, i);
			KTEST_EXPECT_MSG(t, th->psh == last, "gso %d seg %u: PSH %d", gso, i, th->psh);
			if (gso)
				KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_segs == 3 &&
							 skb_shinfo(skb)->gso_size == TWIRE_MSS,
						 "gso: %u segments of %u", skb_shinfo(skb)->gso_segs,
						 skb_shinfo(skb)->gso_size);
			seq += want;
		}
		KTEST_EXPECT_EQ(t, tp->snd_nxt, TWIRE_ISN + 2500);
		KTEST_EXPECT_EQ(t, tp->packets_out, 3u);
		KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), n);
		KTEST_EXPECT(t, tcp_send_head(f.sk) == nullptr);
		tp->packets_out = 0;
		twire_close(&f);
	}
}

// The peer's window bounds what leaves: a buffer reaching past it waits.
static void peer_window_limits(struct ktest *t)
{
	struct twire_sock f;
	struct tcp_sock *tp;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	tp->snd_wnd = 1500;
	twire_queue(&f, 1000);
	twire_queue(&f, 1000);
	KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL), false);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT_EQ(t, tp->snd_nxt, TWIRE_ISN + 1000);

	// Nothing in flight and nothing fits: the caller must arm the zero-window probe.
	tp->snd_wnd = 0;
	tp->snd_una = tp->snd_nxt;
	tp->packets_out = 0;
	KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL), true);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	// With something in flight its ACK will come: nothing to arm. A loss probe is told it
	// found nothing to send either way, and sends nothing past the window.
	tp->packets_out = 1;
	KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL), false);
	KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 2, GFP_KERNEL), true);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT_EQ(t, tp->snd_nxt, TWIRE_ISN + 1000);
	tp->packets_out = 0;
	KTEST_EXPECT_EQ(t, tcp_may_send_now(f.sk), false);
	tp->snd_wnd = 1000;
	KTEST_EXPECT_EQ(t, tcp_may_send_now(f.sk), true);
	twire_close(&f);
}

// The socks of a case, the loop's (f[0]) and the other forms': a deadline in any has its timer
// pending, due no later than it, and the others' deadlines are the loop's (a tick may pass
// between the pushes); then all are closed.
static void twire_socks_deadlines_close(struct ktest *t, struct twire_sock *f, int n,
					const char *what, const char *const *who)
{
	for (int i = 0; i < n; i++) {
		struct inet_connection_sock *icsk = inet_csk(f[i].sk);

		if (!icsk->icsk_pending)
			continue;
		KTEST_EXPECT_MSG(t, timer_pending(&icsk->icsk_retransmit_timer) &&
					    !time_after(icsk->icsk_retransmit_timer.expires,
							icsk->icsk_timeout),
				 "%s: %s timer not due by its deadline", what, who[i]);
		long apart = (long)(icsk->icsk_timeout - inet_csk(f[0].sk)->icsk_timeout);

		KTEST_EXPECT_MSG(t, apart >= 0 && apart <= 1, "%s: %s deadline %ld from the loop's",
				 what, who[i], apart);
	}
	for (int i = 0; i < n; i++) {
		tcp_sk(f[i].sk)->packets_out = 0;
		twire_close(&f[i]);
	}
}

static void twire_pair_deadlines_close(struct ktest *t, struct twire_sock f[2], const char *what,
				       const char *other)
{
	const char *const who[2] = { "the loop's", other };

	twire_socks_deadlines_close(t, f, 2, what, who);
}

// The push of a lone buffer decides as the general loop does: the same segments leave, the
// same answer comes back, the same flight, probe timer and throttle follow, and the timer is
// due by the deadline the sock keeps, the loop's. Each case runs on three socks, one pushed by
// the loop, one by the lone form that tests the queue, one by the short write's, whose buffer
// is the queue's last, fresh.
static void lone_push_decides_as_the_loop(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int len;
		int nonagle;
		u32 in_flight, snd_wnd;
		bool small_unacked; // a sub-MSS segment is out and unacknowledged
		int limit_output; // tcp_limit_output_bytes, 0: as set
		bool probe; // an RTT measured and SACK on: a loss probe stands in for the RTO
		int armed; // the flight's deadline already set, of this kind (0: none)
		int early_retrans; // tcp_early_retrans with the probe (0: 3)
		u32 rto; // the retransmission timeout (0: the fixture's)
	} cases[] = {
		{ "all open", 500, 0, 0, 65535, false, 0, false },
		{ "all open, loss probe", 500, 0, 0, 65535, false, 0, true },
		{ "all open, loss probe, shorter RTO", 500, 0, 0, 65535, false, 0, true, 0, 0, 5 },
		{ "all open, probes off", 500, 0, 0, 65535, false, 0, true, 0, 2 },
		{ "one out, loss probe", 500, 0, 1, 65535, false, 0, true, ICSK_TIME_RETRANS },
		{ "one out under a loss probe", 500, 0, 1, 65535, false, 0, true,
		  ICSK_TIME_LOSS_PROBE },
		{ "one out under an early retransmit", 500, 0, 1, 65535, false, 0, false,
		  ICSK_TIME_EARLY_RETRANS },
		{ "one out, its deadline not set", 500, 0, 1, 65535, false, 0, true },
		{ "window full", 500, 0, 10, 65535, false, 0, false },
		{ "peer window closed, nothing out", 500, 0, 0, 0, false, 0, false },
		{ "Nagle holds behind a small segment", 500, 0, 1, 65535, true, 0, false },
		{ "corked", 500, NAGLEF_CORK, 0, 65535, false, 0, false },
		{ "host queues full", 500, 0, 0, 65535, false, 1, false },
		{ "a segment exactly: not small", TWIRE_MSS, 0, 0, 65535, false, 0, false },
		{ "longer than a segment: split", 2500, 0, 0, 65535, false, 0, false },
		{ "longer than a segment, loss probe", 2500, 0, 0, 65535, false, 0, true },
	};
	static const char *const who[3] = { "the loop's", "the lone push's",
					    "the short write's push's" };
	int saved = sysctl_tcp_limit_output_bytes, saved_er = sysctl_tcp_early_retrans;

	for (const auto &c : cases) {
		struct twire_sock f[3];
		bool ret[3];
		int i;

		for (i = 0; i < 3; i++) {
			struct tcp_sock *tp;

			if (!twire_open(t, &f[i])) {
				while (i--)
					twire_close(&f[i]);
				sysctl_tcp_limit_output_bytes = saved;
				sysctl_tcp_early_retrans = saved_er;
				return;
			}
			tp = tcp_sk(f[i].sk);
			tp->packets_out = c.in_flight;
			tp->snd_wnd = c.snd_wnd;
			if (c.small_unacked) {
				tp->snd_una = tp->snd_up = TWIRE_ISN - 300;
				tp->snd_sml = TWIRE_ISN;
			}
			if (c.probe) {
				sysctl_tcp_early_retrans = c.early_retrans ? c.early_retrans : 3;
				tp->rx_opt.sack_ok = 1;
				tp->srtt_us = 40 * 1000 * 8;
			}
			if (c.rto)
				inet_csk(f[i].sk)->icsk_rto = c.rto;
			if (c.armed) {
				// A flight under an early retransmit or a loss probe is timed from
				// its first segment, out a while ago.
				if (c.armed != ICSK_TIME_RETRANS) {
					struct sk_buff *out = twire_queue(&f[i], 100);

					KTEST_ASSERT(t, out != nullptr);
					tcp_skb_pcount_set(out, 1);
					out->skb_mstamp.stamp_jiffies = (u32)jiffies - HZ / 4;
					f[i].sk->sk_send_head = nullptr;
					tp->snd_nxt = TCP_SKB_CB(out)->end_seq;
				}
				inet_csk_reset_xmit_timer(f[i].sk, c.armed,
							  inet_csk(f[i].sk)->icsk_rto, TCP_RTO_MAX);
			}
			twire_queue(&f[i], c.len);
			if (c.limit_output)
				sysctl_tcp_limit_output_bytes = c.limit_output;
			ret[i] = i == 2	  ? __tcp_write_xmit_lone(f[i].sk, TWIRE_MSS, c.nonagle)
				 : i == 1 ? tcp_write_xmit_lone(f[i].sk, TWIRE_MSS, c.nonagle)
					  : tcp_write_xmit(f[i].sk, TWIRE_MSS, c.nonagle, 0, GFP_ATOMIC);
			sysctl_tcp_limit_output_bytes = saved;
			sysctl_tcp_early_retrans = saved_er;
		}
		struct tcp_sock *loop = tcp_sk(f[0].sk);

		for (i = 1; i < 3; i++) {
			struct tcp_sock *lone = tcp_sk(f[i].sk);

			KTEST_EXPECT_MSG(t, ret[0] == ret[i], "%s: %s returned %d, the loop %d",
					 c.what, who[i], ret[i], ret[0]);
			KTEST_EXPECT_MSG(t, twire_nsent(&f[0]) == twire_nsent(&f[i]),
					 "%s: %s sent %u, the loop %u", c.what, who[i],
					 twire_nsent(&f[i]), twire_nsent(&f[0]));
			KTEST_EXPECT_MSG(t, loop->packets_out == lone->packets_out &&
						    loop->snd_nxt == lone->snd_nxt,
					 "%s: %s %u out to %u, the loop %u to %u", c.what, who[i],
					 lone->packets_out, lone->snd_nxt, loop->packets_out,
					 loop->snd_nxt);
			KTEST_EXPECT_MSG(t, inet_csk(f[0].sk)->icsk_pending ==
						    inet_csk(f[i].sk)->icsk_pending,
					 "%s: %s timer %u, the loop %u", c.what, who[i],
					 inet_csk(f[i].sk)->icsk_pending,
					 inet_csk(f[0].sk)->icsk_pending);
			KTEST_EXPECT_MSG(t, test_bit(TSQ_THROTTLED, &loop->tsq_flags) ==
						    test_bit(TSQ_THROTTLED, &lone->tsq_flags),
					 "%s: %s throttle differs", c.what, who[i]);
			KTEST_EXPECT_EQ(t, loop->snd_sml, lone->snd_sml);
		}
		twire_socks_deadlines_close(t, f, 3, c.what, who);
	}
}

// The short write's push clones its buffer, never sent before, as the loop clones any: the
// clone leaves with the same owner, destructor and out-of-order bit, the bit set by the send
// memory already in use, and counted as one segment sent, its ACK as one ACK sent (the
// delayed ACK is off, a quick ACK used up); the queued buffer's own bit stays clear for a later
// clone. Each case runs on two socks, one pushed by each.
static void short_write_clone_marks_as_the_loop(struct ktest *t)
{
	static const struct {
		const char *what;
		int wmem; // send memory already charged
	} cases[] = {
		{ "nothing charged", 0 },
		{ "just under the mark", TCP_OOO_OKAY_WMEM - 1 },
		{ "at the mark", TCP_OOO_OKAY_WMEM },
		{ "far past the mark", 64 * 1024 },
	};

	for (const auto &c : cases) {
		struct twire_sock f[2];
		struct sk_buff *queued[2];
		int i;

		for (i = 0; i < 2; i++) {
			if (!twire_open(t, &f[i])) {
				if (i)
					twire_close(&f[0]);
				return;
			}
			queued[i] = twire_queue(&f[i], 100, TCPHDR_PSH);
			KTEST_ASSERT(t, queued[i] != nullptr);
			atomic_add(c.wmem, &f[i].sk->sk_wmem_alloc);
			inet_csk(f[i].sk)->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
			inet_csk(f[i].sk)->icsk_ack.quick = 2;
			unsigned long segs = twire_tcp_mib(TCP_MIB_OUTSEGS);

			if (i)
				__tcp_write_xmit_lone(f[i].sk, TWIRE_MSS, 0);
			else
				tcp_write_xmit(f[i].sk, TWIRE_MSS, 0, 0, GFP_ATOMIC);
			KTEST_EXPECT_MSG(t, twire_tcp_mib(TCP_MIB_OUTSEGS) == segs + 1,
					 "%s: %s push counted %lu segments", c.what,
					 i ? "the short write's" : "the loop's",
					 twire_tcp_mib(TCP_MIB_OUTSEGS) - segs);
			atomic_sub(c.wmem, &f[i].sk->sk_wmem_alloc);
		}
		KTEST_ASSERT(t, twire_nsent(&f[0]) == 1 && twire_nsent(&f[1]) == 1);
		for (i = 0; i < 2; i++) {
			const struct sk_buff *skb = twire_sent(&f[i], 0);
			const char *who = i ? "the short write's" : "the loop's";

			KTEST_EXPECT_MSG(t, skb->ooo_okay == (c.wmem < TCP_OOO_OKAY_WMEM),
					 "%s: %s out-of-order bit %u", c.what, who, skb->ooo_okay);
			KTEST_EXPECT_MSG(t, skb->sk == f[i].sk && skb->destructor == tcp_wfree,
					 "%s: %s owner", c.what, who);
			KTEST_EXPECT_MSG(t, !queued[i]->ooo_okay, "%s: %s queued buffer marked",
					 c.what, who);
			KTEST_EXPECT_MSG(t, twire_th(skb)->ack, "%s: %s segment without ACK", c.what, who);
			KTEST_EXPECT_MSG(t, !inet_csk(f[i].sk)->icsk_ack.pending &&
						    inet_csk(f[i].sk)->icsk_ack.quick == 1,
					 "%s: %s ACK left pending %#x, quick %u", c.what, who,
					 inet_csk(f[i].sk)->icsk_ack.pending,
					 inet_csk(f[i].sk)->icsk_ack.quick);
		}
		for (i = 0; i < 2; i++) {
			tcp_sk(f[i].sk)->packets_out = 0;
			twire_close(&f[i]);
		}
	}
}

// A closing sock's push with Nagle off (the FIN's) leaves what the loop leaves, whether the
// lone form takes the queue or hands it on: the same segments, flight, timer and zero-window
// probe. An ACK's push while closing, and an established sock's, are the loop's anyway. Each
// case runs on two socks, one pushed as the send path does, one by __tcp_push_pending_frames.
// The send path tests the peer's window before it calls the loop: a send head outside it sends
// nothing and probes only with nothing out, and one whose first segment fits goes to the loop.
static void closing_push_decides_as_the_loop(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned char state;
		int nonagle;
		unsigned int n, len[2]; // buffers queued, the last one flagged
		u8 last_flags;
		u32 in_flight, snd_wnd;
		unsigned int sent;
	} cases[] = {
		{ "a FIN alone", TCP_FIN_WAIT1, NAGLEF_OFF, 1, { 0 }, TCPHDR_FIN, 0, 65535, 1 },
		{ "a FIN alone, window full", TCP_FIN_WAIT1, NAGLEF_OFF, 1, { 0 }, TCPHDR_FIN, 10, 65535, 1 },
		{ "a FIN alone, peer window closed", TCP_LAST_ACK, NAGLEF_OFF, 1, { 0 }, TCPHDR_FIN, 0, 0, 0 },
		{ "a FIN on the data", TCP_LAST_ACK, NAGLEF_OFF, 1, { 500 }, TCPHDR_FIN, 0, 65535, 1 },
		{ "data, then a FIN of its own", TCP_FIN_WAIT1, NAGLEF_OFF, 2, { 500, 0 }, TCPHDR_FIN, 0, 65535, 2 },
		{ "a FIN on more than a segment", TCP_FIN_WAIT1, NAGLEF_OFF, 1, { 2500 }, TCPHDR_FIN, 0, 65535, 3 },
		{ "an ACK's push while closing", TCP_FIN_WAIT1, 0, 1, { 500 }, TCPHDR_FIN, 0, 65535, 1 },
		{ "established, Nagle off", TCP_ESTABLISHED, NAGLEF_OFF, 1, { 500 }, TCPHDR_PSH, 0, 65535, 1 },
		{ "established, peer window closed", TCP_ESTABLISHED, 0, 1, { 500 }, TCPHDR_PSH, 0, 0, 0 },
		{ "established, window closed, data out", TCP_ESTABLISHED, 0, 1, { 500 }, TCPHDR_PSH, 3, 0, 0 },
		{ "established, a segment short of the window", TCP_ESTABLISHED, 0, 1, { 500 }, TCPHDR_PSH, 0, 499, 0 },
		{ "established, one segment of window", TCP_ESTABLISHED, 0, 1, { 2500 }, TCPHDR_PSH, 0, 1000, 1 },
	};

	for (const auto &c : cases) {
		struct twire_sock f[2];
		int i;

		for (i = 0; i < 2; i++) {
			struct tcp_sock *tp;

			if (!twire_open(t, &f[i])) {
				if (i)
					twire_close(&f[0]);
				return;
			}
			tp = tcp_sk(f[i].sk);
			f[i].sk->sk_state = c.state;
			tp->packets_out = c.in_flight;
			tp->snd_wnd = c.snd_wnd;
			for (unsigned int b = 0; b < c.n; b++)
				twire_queue(&f[i], c.len[b], b == c.n - 1 ? c.last_flags : 0);
			if (i)
				__tcp_push_pending_frames(f[i].sk, TWIRE_MSS, c.nonagle);
			else
				tcp_do_push_pending(f[i].sk, TWIRE_MSS, c.nonagle);
		}
		struct tcp_sock *loop = tcp_sk(f[0].sk), *push = tcp_sk(f[1].sk);

		KTEST_EXPECT_MSG(t, twire_nsent(&f[1]) == c.sent && twire_nsent(&f[0]) == c.sent,
				 "%s: sent %u, the loop %u", c.what, twire_nsent(&f[1]),
				 twire_nsent(&f[0]));
		KTEST_EXPECT_MSG(t, loop->packets_out == push->packets_out && loop->snd_nxt == push->snd_nxt,
				 "%s: %u out to %u, the loop %u to %u", c.what, push->packets_out,
				 push->snd_nxt, loop->packets_out, loop->snd_nxt);
		KTEST_EXPECT_MSG(t, (tcp_send_head(f[0].sk) == nullptr) == (tcp_send_head(f[1].sk) == nullptr),
				 "%s: the send head differs", c.what);
		KTEST_EXPECT_MSG(t, inet_csk(f[0].sk)->icsk_pending == inet_csk(f[1].sk)->icsk_pending,
				 "%s: timer %u, the loop %u", c.what, inet_csk(f[1].sk)->icsk_pending,
				 inet_csk(f[0].sk)->icsk_pending);
		twire_pair_deadlines_close(t, f, c.what, "the push's");
	}
}

// With tcp_tso_win_divisor 0 an offload burst of more than three segments goes at once; one
// of exactly three may wait while an ACK is due within half an RTT.
static void offload_deferral(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 cwnd;
		unsigned int sent;
	} cases[] = {
		{ "three segments of window: wait", 4, 1 },
		{ "four segments of window: send", 5, 2 },
	};
	int saved = sysctl_tcp_tso_win_divisor;

	sysctl_tcp_tso_win_divisor = 0;
	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		push_enable_gso(f.sk);
		tp->snd_cwnd = c.cwnd;
		tp->srtt_us = 8 * 100000; // 100 ms: an ACK is expected for a while
		twire_queue(&f, 1000);
		KTEST_EXPECT_EQ(t, tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL), false);
		twire_queue(&f, 6000);
		// A jiffy tick since the last send would end any deferral; keep the last send
		// in the current jiffy however long the case takes.
		tp->lsndtime = tcp_time_stamp + HZ;
		tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == c.sent, "%s: sent %u", c.what, twire_nsent(&f));
		tp->packets_out = 0;
		twire_close(&f);
	}
	sysctl_tcp_tso_win_divisor = saved;
}

// An offload packet carries what the pacing rate sends in a millisecond, never more than the
// offload size leaves beside the header reserve, and at least the minimum count of segments.
static void offload_burst_size(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int gso_max_size;
		u32 pacing_rate;
		unsigned int first;
	} cases[] = {
		{ "no pacing limit: the whole queue", 65536, ~0u, 8000 },
		{ "three segments a millisecond", 65536, 3000u << 10, 3000 },
		{ "under the minimum count", 65536, 1000u << 10, 2000 },
		{ "offload size leaves three segments", MAX_TCP_HEADER + 1 + 3000, ~0u, 3000 },
		{ "offload size all header reserve", MAX_TCP_HEADER, ~0u, 2000 },
		{ "offload size below the reserve", 200, ~0u, 2000 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		push_enable_gso(f.sk);
		f.sk->sk_gso_max_size = c.gso_max_size;
		f.sk->sk_pacing_rate = c.pacing_rate;
		tp->snd_cwnd = 20;
		twire_queue(&f, 8000, TCPHDR_PSH);
		tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) >= 1 && twire_payload(twire_sent(&f, 0)) == c.first,
				 "%s: %u packets, the first of %u bytes", c.what, twire_nsent(&f),
				 twire_nsent(&f) ? twire_payload(twire_sent(&f, 0)) : 0);
		tp->packets_out = 0;
		twire_close(&f);
	}
}

// Above the small-queue limit the loop stops and marks the sock throttled; freeing the sent
// buffer (the device's completion) brings the tasklet, which sends the next one.
static void small_queue_limit_and_tasklet(struct ktest *t)
{
	int saved = sysctl_tcp_limit_output_bytes;
	struct twire_sock f;
	struct tcp_sock *tp;
	int i;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	// The sock's own unit plus a freed buffer's kept unit fit; a buffer in the queue does not.
	sysctl_tcp_limit_output_bytes = 2;
	twire_queue(&f, 500);
	twire_queue(&f, 500);
	twire_queue(&f, 500);
	tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &tp->tsq_flags));

	twire_drop_sent(&f);
	for (i = 0; i < 100 && twire_nsent(&f) == 0; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	for (i = 0; i < 100 && test_bit(TSQ_QUEUED, &tp->tsq_flags); i++)
		msleep(1);
	KTEST_EXPECT(t, !test_bit(TSQ_QUEUED, &tp->tsq_flags));
	if (twire_nsent(&f) == 1) {
		KTEST_EXPECT_EQ(t, ntohl(twire_th(twire_sent(&f, 0))->seq), TWIRE_ISN + 500);
		// The tasklet's reference went back: only the sent copy holds memory now, and
		// the third buffer is throttled again.
		KTEST_EXPECT_EQ(t, atomic_read(&f.sk->sk_wmem_alloc),
				1 + (int)twire_sent(&f, 0)->truesize);
		KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &tp->tsq_flags));
	}

	sysctl_tcp_limit_output_bytes = saved;
	tp->packets_out = 0;
	twire_close(&f);
}

// A process owning the sock when the tasklet comes defers the push to tcp_release_cb.
static void deferred_push_runs_at_release(struct ktest *t)
{
	struct twire_sock f;
	struct tcp_sock *tp;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	twire_queue(&f, 500);
	lock_sock(f.sk);
	set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 0u);
	release_sock(f.sk);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT(t, !test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
	KTEST_EXPECT(t, !sock_owned_by_user(f.sk));
	tp->packets_out = 0;
	twire_close(&f);
}

static void fin_timer_state_change_noop(struct sock *)
{
}

// The passive closer's FIN pushed under the owner's lock: once the lock is released the timer
// is due at the deadline the sock keeps (the RTO's or the loss probe's, near or far), the ACK
// taken before the release leaves none and no reference behind, and a deadline passed under
// the lock is served at the release: the FIN goes again. A connection done under the lock (its
// last ACK in the owner's backlog) has no timer at the release, and a timer that fired under
// the lock still has its work and its reference handed back there.
static void fin_timer_under_the_lock(struct ktest *t)
{
	enum { NOTHING, ACKED, DEADLINE_PASSED, DONE, FIRED_THEN_DONE };
	static const struct {
		const char *what;
		bool probe; // an RTT measured and SACK on: a loss probe stands in for the RTO
		unsigned long rto;
		int before_release;
		unsigned int sent; // segments the device holds after the release
	} cases[] = {
		{ "RTO", false, HZ / 5, NOTHING, 1 },
		{ "loss probe", true, HZ / 5, NOTHING, 1 },
		{ "RTO far enough for slack", false, 3 * HZ, NOTHING, 1 },
		{ "acknowledged before the release", false, HZ / 5, ACKED, 1 },
		{ "deadline passed under the lock", false, HZ / 5, DEADLINE_PASSED, 1 },
		{ "done under the lock", false, HZ / 5, DONE, 1 },
		{ "loss probe, done under the lock", true, HZ / 5, DONE, 1 },
		{ "timer fired, then done under the lock", false, HZ / 5, FIRED_THEN_DONE, 1 },
	};
	int saved_er = sysctl_tcp_early_retrans;

	for (const auto &c : cases) {
		struct inet_connection_sock *icsk;
		struct twire_sock f;
		struct tcp_sock *tp;
		int refs;

		if (!twire_open(t, &f))
			break;
		tp = tcp_sk(f.sk);
		icsk = inet_csk(f.sk);
		f.sk->sk_state = TCP_LAST_ACK;
		icsk->icsk_rto = (u32)c.rto;
		if (c.probe) {
			sysctl_tcp_early_retrans = 3;
			tp->rx_opt.sack_ok = 1;
			tp->srtt_us = 40 * 1000 * 8;
		}
		refs = atomic_read(&f.sk->sk_refcnt);
		twire_queue(&f, 0, TCPHDR_FIN);
		lock_sock(f.sk);
		__tcp_push_pending_frames(f.sk, TWIRE_MSS, NAGLEF_OFF);
		sysctl_tcp_early_retrans = saved_er;
		KTEST_EXPECT_MSG(t, icsk->icsk_pending ==
					    (c.probe ? ICSK_TIME_LOSS_PROBE : ICSK_TIME_RETRANS),
				 "%s: pending %u", c.what, icsk->icsk_pending);
		if (c.before_release == ACKED) {
			tcp_sk(f.sk)->packets_out = 0;
			inet_csk_clear_xmit_timer(f.sk, ICSK_TIME_RETRANS);
		} else if (c.before_release == DEADLINE_PASSED) {
			// The device has let the first FIN go: a retransmission is not held back.
			twire_drop_sent(&f);
			icsk->icsk_timeout = jiffies - 1;
		} else if (c.before_release == DONE || c.before_release == FIRED_THEN_DONE) {
			if (c.before_release == FIRED_THEN_DONE) {
				// What the timer leaves for the owner's release, with its reference.
				sock_hold(f.sk);
				set_bit(TCP_WRITE_TIMER_DEFERRED, &tp->tsq_flags);
			}
			KTEST_EXPECT_MSG(t, test_bit(TCP_WRITE_TIMER_ARM_DEFERRED, &tp->tsq_flags),
					 "%s: the timer's arming not left to the release", c.what);
			f.sk->sk_state_change = fin_timer_state_change_noop;
			tp->packets_out = 0;
			tcp_done(f.sk);
		}
		release_sock(f.sk);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == c.sent, "%s: sent %u", c.what,
				 twire_nsent(&f));
		if (c.before_release == DONE || c.before_release == FIRED_THEN_DONE) {
			KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_CLOSE && !icsk->icsk_pending &&
						    !timer_pending(&icsk->icsk_retransmit_timer),
					 "%s: state %u, pending %u, timer %d", c.what, f.sk->sk_state,
					 icsk->icsk_pending,
					 timer_pending(&icsk->icsk_retransmit_timer));
		} else if (c.before_release == ACKED) {
			KTEST_EXPECT_MSG(t, !timer_pending(&icsk->icsk_retransmit_timer),
					 "%s: timer armed", c.what);
		} else {
			KTEST_EXPECT_MSG(t, timer_pending(&icsk->icsk_retransmit_timer) &&
						    !time_before(icsk->icsk_retransmit_timer.expires,
								 icsk->icsk_timeout) &&
						    (c.rto >= HZ ||
						     icsk->icsk_retransmit_timer.expires == icsk->icsk_timeout),
					 "%s: timer due at %ld, deadline %ld", c.what,
					 (long)(icsk->icsk_retransmit_timer.expires - jiffies),
					 (long)(icsk->icsk_timeout - jiffies));
		}
		KTEST_EXPECT(t, !(READ_ONCE(tp->tsq_flags) & TCP_DEFERRED_ALL));
		sk_stop_timer(f.sk, &icsk->icsk_retransmit_timer);
		KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_refcnt) == refs, "%s: %d references, %d before",
				 c.what, atomic_read(&f.sk->sk_refcnt), refs);
		tp->packets_out = 0;
		twire_close(&f);
	}
	sysctl_tcp_early_retrans = saved_er;
}

// The passive closer's FIN pushed under the owner's lock keeps the deadline and kind of timer
// that the same push without the lock arms: the RTO's, or the loss probe's, its own or cut
// to the RTO's, by the close's own FIN buffer, queued and pushed by the close, and by the general
// lone push.
static void fin_deadline_under_the_lock_as_armed(struct ktest *t)
{
	static const struct {
		const char *what;
		bool probe;
		unsigned long rto;
	} cases[] = {
		{ "RTO", false, HZ / 5 },
		{ "loss probe cut to the RTO", true, HZ / 5 },
		{ "loss probe of its own", true, 3 * HZ },
	};
	int saved_er = sysctl_tcp_early_retrans;

	for (const auto &c : cases) {
		for (int new_fin = 0; new_fin <= 1; new_fin++) {
			struct twire_sock f[2];
			bool opened = true;

			// f[0] pushed unowned, f[1] under the lock; the same tick for both.
			for (int i = 0; i < 2; i++) {
				if (!twire_open(t, &f[i])) {
					opened = false;
					break;
				}
				struct sock *sk = f[i].sk;

				sk->sk_state = TCP_LAST_ACK;
				inet_csk(sk)->icsk_rto = (u32)c.rto;
				if (c.probe) {
					tcp_sk(sk)->rx_opt.sack_ok = 1;
					tcp_sk(sk)->srtt_us = 40 * 1000 * 8;
				}
				// The close's own FIN buffer is queued by the close itself.
				KTEST_ASSERT(t, new_fin || twire_queue(&f[i], 0, TCPHDR_FIN));
			}
			if (!opened)
				break;
			sysctl_tcp_early_retrans = c.probe ? 3 : 0;
			unsigned long start = jiffies;

			for (int i = 0; i < 2; i++) {
				if (i)
					lock_sock(f[i].sk);
				if (new_fin)
					tcp_send_fin_reclaim(f[i].sk);
				else
					__tcp_push_pending_frames(f[i].sk, TWIRE_MSS, NAGLEF_OFF);
			}
			sysctl_tcp_early_retrans = saved_er;
			const struct inet_connection_sock *armed = inet_csk(f[0].sk),
							  *kept = inet_csk(f[1].sk);
			const struct tcp_sock *tp = tcp_sk(f[1].sk);
			const bool same_tick = jiffies == start;

			KTEST_EXPECT_MSG(t, armed->icsk_pending ==
						    (c.probe ? ICSK_TIME_LOSS_PROBE : ICSK_TIME_RETRANS),
					 "%s, %s: pending %u", c.what, new_fin ? "own FIN" : "lone",
					 armed->icsk_pending);
			KTEST_EXPECT_MSG(t, kept->icsk_pending == armed->icsk_pending,
					 "%s, %s: pending %u under the lock, %u without", c.what,
					 new_fin ? "own FIN" : "lone", kept->icsk_pending,
					 armed->icsk_pending);
			if (same_tick)
				KTEST_EXPECT_MSG(t, kept->icsk_timeout == armed->icsk_timeout,
						 "%s, %s: deadline %ld under the lock, %ld without",
						 c.what, new_fin ? "own FIN" : "lone",
						 (long)(kept->icsk_timeout - start),
						 (long)(armed->icsk_timeout - start));
			KTEST_EXPECT_MSG(t, timer_pending(&armed->icsk_retransmit_timer),
					 "%s: no timer without the lock", c.what);
			// Near, the arming is left to the release; far, made at once.
			KTEST_EXPECT_MSG(t, test_bit(TCP_WRITE_TIMER_ARM_DEFERRED, &tp->tsq_flags) !=
						    timer_pending(&kept->icsk_retransmit_timer),
					 "%s: the timer neither left to the release nor armed", c.what);
			KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
			KTEST_EXPECT_EQ(t, tcp_sk(f[0].sk)->packets_out, 1u);
			release_sock(f[1].sk);
			for (int i = 0; i < 2; i++) {
				sk_stop_timer(f[i].sk, &inet_csk(f[i].sk)->icsk_retransmit_timer);
				tcp_sk(f[i].sk)->packets_out = 0;
				twire_close(&f[i]);
			}
		}
	}
	sysctl_tcp_early_retrans = saved_er;
}

static void mss_computation(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 pmtu, max_window;
		u16 header_len, ext_hdr_len;
		unsigned int mss;
	} cases[] = {
		{ "plain Ethernet", 1500, 65535, 20, 0, 1460 },
		{ "timestamps", 1500, 65535, 32, 0, 1448 },
		{ "IP options", 1500, 65535, 20, 12, 1448 },
		{ "clamped by the peer's MSS", 9000, 65535, 20, 0, 1460 },
		{ "half of a 600-byte window", 1500, 600, 20, 0, 300 },
		{ "a 400-byte window is taken whole", 1500, 400, 20, 0, 400 },
		{ "tiny path: floor of 48", 60, 65535, 20, 0, 48 },
		{ "tiny path with timestamps: 36", 60, 65535, 32, 0, 36 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->max_window = c.max_window;
		tp->tcp_header_len = c.header_len;
		inet_csk(f.sk)->icsk_ext_hdr_len = c.ext_hdr_len;
		KTEST_EXPECT_MSG(t, tcp_sync_mss(f.sk, c.pmtu) == c.mss, "%s: mss %u", c.what,
				 tp->mss_cache);
		KTEST_EXPECT_MSG(t, tp->mss_cache == c.mss &&
					 inet_csk(f.sk)->icsk_pmtu_cookie == c.pmtu,
				 "%s: cached", c.what);
		twire_close(&f);
	}
}

// Set-up's one-call reset and sync leaves the sock as the reset followed by the sync does:
// the search's top lowered to a smaller path, the probe's stamp only with probing on, and the
// size then bounded by the search's floor.
static void mtup_reset_and_sync_as_one(struct ktest *t)
{
	static const struct {
		const char *what;
		int probing;
		u32 pmtu, max_window;
		u16 mss_clamp, header_len;
	} cases[] = {
		{ "probing off, Ethernet", 0, 1500, 65535, 1460, 32 },
		{ "probing off, path below the search's top", 0, 576, 65535, 1460, 20 },
		{ "probing on, path above the clamp", 2, 9000, 65535, 1460, 32 },
		{ "probing on, small path", 2, 576, 65535, 8960, 20 },
		{ "probing on, half a small window", 2, 1500, 600, 1460, 20 },
		{ "probing on only when asked (1)", 1, 1500, 65535, 1460, 32 },
	};
	constexpr u32 STALE = 0x5a5a5a5a;

	for (const auto &c : cases) {
		struct twire_sock f[2];
		unsigned int stamp_from, stamp_to;

		if (!twire_open(t, &f[0]))
			return;
		if (!twire_open(t, &f[1])) {
			twire_close(&f[0]);
			return;
		}
		struct net *net = sock_net(f[0].sk);
		int saved = net->ipv4.sysctl_tcp_mtu_probing;

		net->ipv4.sysctl_tcp_mtu_probing = c.probing;
		for (auto &x : f) {
			struct tcp_sock *tp = tcp_sk(x.sk);

			tp->rx_opt.mss_clamp = c.mss_clamp;
			tp->tcp_header_len = c.header_len;
			tp->max_window = c.max_window;
			inet_csk(x.sk)->icsk_mtup.probe_size = (int)STALE;
			inet_csk(x.sk)->icsk_mtup.probe_timestamp = STALE;
		}
		stamp_from = tcp_time_stamp;
		tcp_mtup_init(f[0].sk);
		tcp_sync_mss(f[0].sk, c.pmtu);
		tcp_mtup_init_sync_mss(f[1].sk, c.pmtu);
		stamp_to = tcp_time_stamp;
		net->ipv4.sysctl_tcp_mtu_probing = saved;

		const struct inet_connection_sock *a = inet_csk(f[0].sk), *b = inet_csk(f[1].sk);
		KTEST_EXPECT_MSG(t, a->icsk_mtup.enabled == b->icsk_mtup.enabled &&
					 a->icsk_mtup.search_high == b->icsk_mtup.search_high &&
					 a->icsk_mtup.search_low == b->icsk_mtup.search_low &&
					 b->icsk_mtup.probe_size == 0,
				 "%s: enabled %d/%d, search %d-%d / %d-%d, probe size %d", c.what,
				 a->icsk_mtup.enabled, b->icsk_mtup.enabled, a->icsk_mtup.search_low,
				 a->icsk_mtup.search_high, b->icsk_mtup.search_low,
				 b->icsk_mtup.search_high, b->icsk_mtup.probe_size);
		KTEST_EXPECT_MSG(t, b->icsk_mtup.search_high <= (int)c.pmtu, "%s: search top %d",
				 c.what, b->icsk_mtup.search_high);
		if (c.probing > 1)
			KTEST_EXPECT_MSG(t, b->icsk_mtup.probe_timestamp - stamp_from <=
						    stamp_to - stamp_from,
					 "%s: probe stamp %u", c.what, b->icsk_mtup.probe_timestamp);
		else
			KTEST_EXPECT_MSG(t, b->icsk_mtup.probe_timestamp == STALE,
					 "%s: probe stamp written", c.what);
		KTEST_EXPECT_MSG(t, tcp_sk(f[0].sk)->mss_cache == tcp_sk(f[1].sk)->mss_cache &&
					 b->icsk_pmtu_cookie == c.pmtu,
				 "%s: mss %u, want %u; cookie %u", c.what, tcp_sk(f[1].sk)->mss_cache,
				 tcp_sk(f[0].sk)->mss_cache, b->icsk_pmtu_cookie);
		twire_close(&f[1]);
		twire_close(&f[0]);
	}
}

// Pending SACK blocks lengthen the next header, so the next segment carries less; without them
// the header is the one the cached MSS assumed, with or without timestamps. A header shorter
// than the one the cached MSS assumed (timestamps given up since) lets the segment carry more.
static void current_mss_leaves_room_for_sack(struct ktest *t)
{
	static const struct {
		const char *what;
		bool tstamp;
		u16 header; // the usual header, the cached MSS's
		u8 sacks, dsack;
		int less; // bytes below the cached MSS
	} cases[] = {
		{ "timestamps, no blocks", true, 32, 0, 0, 0 },
		{ "no options", false, 20, 0, 0, 0 },
		{ "timestamps, two blocks", true, 32, 2, 0, 20 },
		{ "timestamps, a D-SACK", true, 32, 0, 1, 12 },
		{ "no timestamps, a D-SACK", false, 20, 0, 1, 12 },
		{ "timestamps given up, no blocks", false, 32, 0, 0, -12 },
		{ "timestamps given up, a D-SACK", false, 32, 0, 1, 0 },
		{ "timestamps taken up, no blocks", true, 20, 0, 0, 12 },
	};
	struct twire_sock f;
	struct tcp_sock *tp;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	const bool tstamp_ok = tp->rx_opt.tstamp_ok;
	const u16 header_len = tp->tcp_header_len;

	for (const auto &c : cases) {
		tp->rx_opt.tstamp_ok = c.tstamp;
		tp->tcp_header_len = c.header;
		tp->rx_opt.num_sacks = c.sacks;
		tp->rx_opt.dsack = c.dsack;
		u32 mss = tcp_current_mss(f.sk);

		KTEST_EXPECT_MSG(t, mss == (u32)((int)TWIRE_MSS - c.less), "%s: mss %u, want %d",
				 c.what, mss, (int)TWIRE_MSS - c.less);
	}
	tp->rx_opt.tstamp_ok = tstamp_ok;
	tp->tcp_header_len = header_len;
	tp->rx_opt.num_sacks = 0;
	tp->rx_opt.dsack = 0;
	twire_close(&f);
}

// IP options ride on every segment of a connection: setting them shrinks the MSS by their
// length, clearing them gives it back.
static void ip_options_resync_the_mss(struct ktest *t)
{
	static const u8 nops[8] = { 1, 1, 1, 1, 1, 1, 1, 0 };
	struct twire_sock f;
	struct tcp_sock *tp;
	mm_segment_t oldfs;
	int err;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	tcp_sync_mss(f.sk, 1500);
	KTEST_EXPECT_EQ(t, tp->mss_cache, 1460u);

	oldfs = get_fs();
	set_fs(KERNEL_DS);
	err = ip_setsockopt(f.sk, SOL_IP, IP_OPTIONS, (char __user *)nops, sizeof(nops));
	set_fs(oldfs);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_ext_hdr_len, 8);
	KTEST_EXPECT_EQ(t, tp->mss_cache, 1452u);

	oldfs = get_fs();
	set_fs(KERNEL_DS);
	err = ip_setsockopt(f.sk, SOL_IP, IP_OPTIONS, (char __user *)nops, 0);
	set_fs(oldfs);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_ext_hdr_len, 0);
	KTEST_EXPECT_EQ(t, tp->mss_cache, 1460u);
	twire_close(&f);
}

// A single outstanding segment may be held by a delayed ACK: the probe waits at least
// 1.5 RTT + 200 ms; with more out it waits two RTTs.
static void loss_probe_deadline(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int segments;
		u32 rtt_ms;
		unsigned long timeout;
	} cases[] = {
		{ "one segment out", 1, 40, 10 + 5 + HZ / 5 },
		{ "three segments out", 3, 40, 20 },
		{ "floor of 10 ms", 3, 1, 3 },
	};
	int saved = sysctl_tcp_early_retrans;

	sysctl_tcp_early_retrans = 3;
	for (const auto &c : cases) {
		struct inet_connection_sock *icsk;
		struct twire_sock f;
		struct tcp_sock *tp;
		unsigned long before_send;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		icsk = inet_csk(f.sk);
		tp->rx_opt.sack_ok = 1;
		tp->srtt_us = c.rtt_ms * 1000 * 8;
		icsk->icsk_rto = 3 * HZ;
		for (unsigned int i = 0; i < c.segments; i++)
			twire_queue(&f, 1000);
		before_send = jiffies;
		tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_OFF, 0, GFP_KERNEL);
		KTEST_EXPECT_MSG(t, icsk->icsk_pending == ICSK_TIME_LOSS_PROBE, "%s: pending %u",
				 c.what, icsk->icsk_pending);
		KTEST_EXPECT_MSG(t, icsk->icsk_timeout - before_send >= c.timeout &&
					 icsk->icsk_timeout - jiffies <= c.timeout,
				 "%s: timeout in %ld", c.what, (long)(icsk->icsk_timeout - jiffies));
		tp->packets_out = 0;
		twire_close(&f);
	}
	sysctl_tcp_early_retrans = saved;
}

KTEST_SUITE(tcp_push, KTEST_CASE(cwnd_quota_lets_only_a_lone_fin_out), KTEST_CASE(nagle_decisions),
	    KTEST_CASE(splitting_at_the_mss), KTEST_CASE(peer_window_limits),
	    KTEST_CASE(lone_push_decides_as_the_loop), KTEST_CASE(short_write_clone_marks_as_the_loop),
	    KTEST_CASE(closing_push_decides_as_the_loop),
	    KTEST_CASE(offload_deferral), KTEST_CASE(offload_burst_size),
	    KTEST_CASE(small_queue_limit_and_tasklet),
	    KTEST_CASE(deferred_push_runs_at_release), KTEST_CASE(fin_timer_under_the_lock),
	    KTEST_CASE(fin_deadline_under_the_lock_as_armed),
	    KTEST_CASE(mss_computation), KTEST_CASE(mtup_reset_and_sync_as_one),
	    KTEST_CASE(current_mss_leaves_room_for_sack), KTEST_CASE(ip_options_resync_the_mss),
	    KTEST_CASE(loss_probe_deadline));
