// Retransmission: trimming acknowledged bytes, the zero-window probe and its refusals,
// merging small buffers, the host-queue check, the retransmit-queue walk and the loss probe.
#include "tcp_wire_fixture.h"

// Queues buffers of the given lengths (the last with last_flags), sends them all and lets the
// "device" free the copies, as if they had left the host.
static bool rt_sent(struct ktest *t, struct twire_sock *f, const unsigned int *lens, unsigned int n,
		    u8 last_flags = 0, unsigned int room = 0)
{
	// On false the callers return without twire_close(), so this helper must not fail once the
	// sock is open.
	if (!twire_open(t, f))
		return false;
	for (unsigned int i = 0; i < n; i++)
		twire_queue(f, lens[i], i == n - 1 ? last_flags : 0, room);
	// The push flag keeps Nagle from holding back short buffers such as the 100-byte ones, so each
	// queued buffer leaves in this one call.
	tcp_write_xmit(f->sk, TWIRE_MSS, NAGLEF_PUSH, 0, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, twire_nsent(f), n);
	// This does two jobs: with the device copies gone tcp_retransmit_skb() will not answer -EBUSY,
	// and the sent list starts again at zero, so later twire_nsent() checks count resends alone.
	twire_drop_sent(f);
	return true;
}

// Returns the buffer at index i, counted from zero at the head, or nullptr when the queue is
// shorter. For i = 2 the test fails on the first two buffers and matches on the third.
static struct sk_buff *rt_nth(struct sock *sk, unsigned int i)
{
	struct sk_buff *skb;

	skb_queue_walk(&sk->sk_write_queue, skb)
		if (i-- == 0)
			return skb;
	return nullptr;
}

// The peer acknowledged the first 100 bytes: the resend starts at snd_una.
static void resend_trims_acknowledged_bytes(struct ktest *t)
{
	static const unsigned int lens[] = { 1000 };
	// The counter is not tied to this sock, so the test takes its value first and compares the
	// difference.
	unsigned long segs = twire_tcp_mib(TCP_MIB_RETRANSSEGS);
	struct twire_sock f;
	struct tcp_sock *tp;
	struct sk_buff *skb, *out;

	if (!rt_sent(t, &f, lens, 1, TCPHDR_PSH))
		return;
	tp = tcp_sk(f.sk);
	// Moved by hand, without any ACK processing: the head buffer still spans TWIRE_ISN to
	// TWIRE_ISN + 1000, and trimming it is left to the resend. 1000 - 100 gives the 900 payload
	// bytes checked below.
	tp->snd_una = TWIRE_ISN + 100;
	skb = tcp_write_queue_head(f.sk);
	KTEST_EXPECT_EQ(t, tcp_retransmit_skb(f.sk, skb), 0);
	KTEST_ASSERT(t, twire_nsent(&f) == 1);
	out = twire_sent(&f, 0);
	KTEST_EXPECT_EQ(t, ntohl(twire_th(out)->seq), TWIRE_ISN + 100);
	KTEST_EXPECT_EQ(t, twire_payload(out), 900u);
	// Payload bytes carry the low byte of their own sequence number, so the first one shows that
	// the data was cut along with the header's seq.
	KTEST_EXPECT_EQ(t, out->data[twire_th(out)->doff * 4], (u8)(TWIRE_ISN + 100));
	KTEST_EXPECT(t, twire_th(out)->psh && twire_th(out)->ack);
	// The queued buffer itself was trimmed, not just the copy that went out.
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, TWIRE_ISN + 100);

	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->sacked,
			TCPSEG_RETRANS | TCPSEG_EVER_RETRANS | TCPSEG_REPAIRED);
	KTEST_EXPECT_EQ(t, tp->retrans_out, 1u);
	KTEST_EXPECT_EQ(t, tp->total_retrans, 1u);
	KTEST_EXPECT_EQ(t, tp->undo_retrans, 1);
	// The resend records snd_nxt in ack_seq. tcp_mark_lost_retrans() later compares that with the
	// highest SACKed sequence: data sent after the resend and SACKed means the resend was lost.
	KTEST_EXPECT_EQ(t, tp->lost_retrans_low, tp->snd_nxt);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt);
	KTEST_EXPECT_EQ(t, tp->retrans_stamp, skb->skb_mstamp.stamp_jiffies);
	KTEST_EXPECT_EQ(t, twire_tcp_mib(TCP_MIB_RETRANSSEGS) - segs, 1ul);
	tp->packets_out = 0;
	twire_close(&f);
}

// Refusals: the peer shrank its window (the buffer at snd_una still goes as a probe), the
// route is gone, the host queues are over the sock's share.
static void refusals_and_the_zero_window_probe(struct ktest *t)
{
	// Each row names the buffer to resend (which), the conditions forced on the sock, and the
	// expected result. Any nonzero err also implies nothing sent, one failure counted and
	// retrans_out left at 0.
	static const struct {
		const char *what;
		unsigned int which;
		u32 snd_wnd;
		int rebuild, wmem_extra;
		int err;
	} cases[] = {
		{ "zero window: the buffer at snd_una probes", 0, 0, 0, 0, 0 },
		{ "zero window: later buffers wait", 1, 0, 0, 0, -EAGAIN },
		{ "route cannot be rebuilt", 0, 65535, -EHOSTUNREACH, 0, -EHOSTUNREACH },
		{ "host queues full", 0, 65535, 0, 1 << 20, -EAGAIN },
	};
	static const unsigned int lens[] = { 500, 500 };

	for (const auto &c : cases) {
		unsigned long fail = twire_net_mib(NORVO_MIB_TCPRETRANSFAIL);
		struct twire_sock f;
		struct tcp_sock *tp;
		int err;

		if (!rt_sent(t, &f, lens, 2))
			return;
		tp = tcp_sk(f.sk);
		// Set after rt_sent(), because both buffers must first go out under an open window.
		tp->snd_wnd = c.snd_wnd;
		f.rebuild_result = c.rebuild;
		// Stands in for 1 MiB of data in the host queues. No buffer backs it, so it is taken off
		// again straight after the call, before the sock is closed.
		atomic_add(c.wmem_extra, &f.sk->sk_wmem_alloc);
		err = tcp_retransmit_skb(f.sk, rt_nth(f.sk, c.which));
		atomic_sub(c.wmem_extra, &f.sk->sk_wmem_alloc);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == (c.err ? 0u : 1u), "%s: sent %u", c.what,
				 twire_nsent(&f));
		KTEST_EXPECT_MSG(t, twire_net_mib(NORVO_MIB_TCPRETRANSFAIL) - fail == (c.err ? 1ul : 0ul),
				 "%s: failure count", c.what);
		KTEST_EXPECT_MSG(t, tp->retrans_out == (c.err ? 0u : 1u), "%s: retrans_out %u",
				 c.what, tp->retrans_out);
		// Expected in the refused rows too: undo_retrans counts the attempt, whereas retrans_out
		// counts what really left.
		KTEST_EXPECT_MSG(t, tp->undo_retrans == 1, "%s: undo_retrans %d", c.what,
				 tp->undo_retrans);
		tp->packets_out = 0;
		twire_close(&f);
	}
}

// Three lost 100-byte buffers with room for a segment go out as one 300-byte segment that
// carries the last one's FIN and PSH.
static void small_buffers_merge(struct ktest *t)
{
	static const unsigned int lens[] = { 100, 100, 100 };
	struct twire_sock f;
	struct tcp_sock *tp;
	struct sk_buff *skb, *out;

	if (!rt_sent(t, &f, lens, 3, TCPHDR_PSH | TCPHDR_FIN, TWIRE_MSS))
		return;
	tp = tcp_sk(f.sk);
	KTEST_EXPECT_EQ(t, tp->packets_out, 3u);
	skb_queue_walk(&f.sk->sk_write_queue, skb)
		TCP_SKB_CB(skb)->sacked |= TCPSEG_LOST;
	tp->lost_out = 3;
	// Points at the third buffer, which merging frees. The check at the end wants the hint moved
	// to the surviving head, since it would otherwise dangle.
	tp->retransmit_skb_hint = rt_nth(f.sk, 2);

	skb = tcp_write_queue_head(f.sk);
	KTEST_EXPECT_EQ(t, tcp_retransmit_skb(f.sk, skb), 0);
	KTEST_ASSERT(t, twire_nsent(&f) == 1);
	out = twire_sent(&f, 0);
	KTEST_EXPECT_EQ(t, twire_payload(out), 300u);
	KTEST_EXPECT_EQ(t, tcp_flag_byte(twire_th(out)), TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
	// Checks that the three pieces were joined in order. It stops at the first wrong byte, so one
	// slip does not report up to 300 failures.
	for (unsigned int i = 0; i < 300; i++)
		if (out->data[twire_th(out)->doff * 4 + i] != (u8)(TWIRE_ISN + i)) {
			KTEST_EXPECT_MSG(t, false, "merged byte %u", i);
			break;
		}
	KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
	// Three lost one-packet buffers became one packet, so lost_out and packets_out each drop from
	// 3 to 1.
	KTEST_EXPECT_EQ(t, tp->lost_out, 1u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
	// 300 bytes of data plus one sequence number for the FIN.
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, TWIRE_ISN + 301);
	KTEST_EXPECT(t, tp->retransmit_skb_hint == skb);

	// Collapsing is a knob: off, only the first buffer goes.
	tp->packets_out = 0;
	twire_close(&f);

	// The knob is global, so its value is put back below even when rt_sent() fails; otherwise
	// later cases would run with collapsing off.
	int saved = sysctl_tcp_retrans_collapse;

	sysctl_tcp_retrans_collapse = 0;
	if (rt_sent(t, &f, lens, 3, TCPHDR_FIN, TWIRE_MSS)) {
		KTEST_EXPECT_EQ(t, tcp_retransmit_skb(f.sk, tcp_write_queue_head(f.sk)), 0);
		KTEST_EXPECT(t, twire_nsent(&f) == 1 && twire_payload(twire_sent(&f, 0)) == 100);
		KTEST_EXPECT_EQ(t, tcp_sk(f.sk)->packets_out, 3u);
		tcp_sk(f.sk)->packets_out = 0;
		twire_close(&f);
	}
	sysctl_tcp_retrans_collapse = saved;
}

// The first copy still sits in the device queue: no duplicate, and not a failure.
static void first_copy_still_queued(struct ktest *t)
{
	unsigned long busy = twire_net_mib(NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
	unsigned long fail = twire_net_mib(NORVO_MIB_TCPRETRANSFAIL);
	struct twire_sock f;
	struct tcp_sock *tp;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	twire_queue(&f, 500);
	tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_PUSH, 0, GFP_KERNEL);
	// Unlike rt_sent(), the copy is deliberately kept here: it is what makes the next call return
	// -EBUSY.
	KTEST_ASSERT(t, twire_nsent(&f) == 1);
	KTEST_EXPECT_EQ(t, tcp_retransmit_skb(f.sk, tcp_write_queue_head(f.sk)), -EBUSY);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT_EQ(t, twire_net_mib(NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES) - busy, 1ul);
	KTEST_EXPECT_EQ(t, twire_net_mib(NORVO_MIB_TCPRETRANSFAIL) - fail, 0ul);
	KTEST_EXPECT_EQ(t, tp->retrans_out, 0u);

	// Once the device freed it, the resend goes.
	twire_drop_sent(&f);
	KTEST_EXPECT_EQ(t, tcp_retransmit_skb(f.sk, tcp_write_queue_head(f.sk)), 0);
	// Dropping the first copy emptied the list, so this one is the resend.
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	tp->packets_out = 0;
	twire_close(&f);
}

// The walk over the retransmit queue: lost buffers first; in SACK recovery with nothing new
// to send, the holes below the highest SACK follow.
static void retransmit_queue_walk(struct ktest *t)
{
	// Rows give the marks of three 1000-byte buffers and the indexes expected back, in order. In
	// the second row buffer 0 goes as lost (fast 1), then the unmarked buffer 1, below the SACKed
	// buffer 2, as a forward retransmission (forward 1). The third row has the same marks outside
	// recovery, so buffer 1 stays.
	static const struct {
		const char *what;
		u8 marks[3];
		u8 ca_state;
		unsigned int resent[3], nresent;
		int fast, forward;
	} cases[] = {
		{ "lost buffers only", { TCPSEG_LOST, 0, TCPSEG_LOST }, TCP_CA_Open, { 0, 2 }, 2, 2, 0 },
		{ "hole below the highest SACK in recovery", { TCPSEG_LOST, 0, TCPSEG_SACKED },
		  TCP_CA_Recovery, { 0, 1 }, 2, 1, 1 },
		{ "no forward retransmission outside recovery", { TCPSEG_LOST, 0, TCPSEG_SACKED },
		  TCP_CA_Open, { 0 }, 1, 1, 0 },
		{ "already retransmitted is skipped", { TCPSEG_LOST | TCPSEG_RETRANS, TCPSEG_LOST, 0 },
		  TCP_CA_Open, { 1 }, 1, 1, 0 },
	};
	static const unsigned int lens[] = { 1000, 1000, 1000 };

	for (const auto &c : cases) {
		unsigned long fast = twire_net_mib(NORVO_MIB_TCPFASTRETRANS);
		unsigned long fwd = twire_net_mib(NORVO_MIB_TCPFORWARDRETRANS);
		struct twire_sock f;
		struct tcp_sock *tp;
		u32 high = TWIRE_ISN;

		if (!rt_sent(t, &f, lens, 3))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.sack_ok = 1;
		inet_csk(f.sk)->icsk_ca_state = c.ca_state;
		// Marks and counters must agree, so each mark set by hand bumps its counter. Adding one is
		// right because a 1000-byte buffer is a single packet here.
		for (unsigned int i = 0; i < 3; i++) {
			struct sk_buff *skb = rt_nth(f.sk, i);

			TCP_SKB_CB(skb)->sacked = c.marks[i];
			if (c.marks[i] & TCPSEG_LOST) {
				tp->lost_out++;
				high = TCP_SKB_CB(skb)->end_seq;
			}
			if (c.marks[i] & TCPSEG_SACKED) {
				tp->sacked_out++;
				tp->highest_sack = skb;
			}
			if (c.marks[i] & TCPSEG_RETRANS)
				tp->retrans_out++;
		}
		// The end of the last lost buffer, as tcp_verify_retransmit_hint() would leave it; the
		// pass over lost buffers stops there. In the last row that is TWIRE_ISN + 2000.
		tp->retransmit_high = high;
		tcp_xmit_retransmit_queue(f.sk);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == c.nresent, "%s: resent %u", c.what,
				 twire_nsent(&f));
		// The second bound keeps a short count, already reported above, from asking for a copy
		// that was not sent.
		for (unsigned int i = 0; i < c.nresent && i < twire_nsent(&f); i++)
			KTEST_EXPECT_MSG(t, ntohl(twire_th(twire_sent(&f, i))->seq) ==
						    TWIRE_ISN + 1000 * c.resent[i],
					 "%s: resend %u", c.what, i);
		KTEST_EXPECT_MSG(t, (int)(twire_net_mib(NORVO_MIB_TCPFASTRETRANS) - fast) == c.fast,
				 "%s: fast count", c.what);
		KTEST_EXPECT_MSG(t, (int)(twire_net_mib(NORVO_MIB_TCPFORWARDRETRANS) - fwd) == c.forward,
				 "%s: forward count", c.what);
		tp->packets_out = tp->lost_out = tp->sacked_out = tp->retrans_out = 0;
		// Cleared before closing, so that no pointer into the queue outlives its buffers.
		tp->highest_sack = nullptr;
		twire_close(&f);
	}
}

// With no new data, the loss probe resends only the last segment of the last buffer.
static void loss_probe_resends_the_last_segment(struct ktest *t)
{
	unsigned long probes = twire_net_mib(NORVO_MIB_TCPLOSSPROBES);
	struct twire_sock f;
	struct tcp_sock *tp;
	struct sk_buff *out;

	if (!twire_open(t, &f))
		return;
	tp = tcp_sk(f.sk);
	// These limits and the unlimited pacing rate let 3000 bytes leave as one buffer that counts as
	// three packets, which gives the probe something to split.
	f.sk->sk_gso_max_segs = 64;
	f.sk->sk_gso_max_size = 65536;
	f.sk->sk_pacing_rate = ~0u;
	twire_queue(&f, 3000, TCPHDR_PSH);
	tcp_write_xmit(f.sk, TWIRE_MSS, NAGLEF_PUSH, 0, GFP_KERNEL);
	KTEST_ASSERT(t, twire_nsent(&f) == 1);
	KTEST_EXPECT_EQ(t, tp->packets_out, 3u);
	twire_drop_sent(&f);

	tcp_send_loss_probe(f.sk);
	KTEST_ASSERT(t, twire_nsent(&f) == 1);
	out = twire_sent(&f, 0);
	// The last of three 1000-byte segments starts 2000 bytes in.
	KTEST_EXPECT_EQ(t, ntohl(twire_th(out)->seq), TWIRE_ISN + 2000);
	KTEST_EXPECT_EQ(t, twire_payload(out), 1000u);
	KTEST_EXPECT(t, twire_th(out)->psh);
	// A nonzero tlp_high_seq marks a probe as outstanding, which is why the second call below
	// sends and counts nothing.
	KTEST_EXPECT_EQ(t, tp->tlp_high_seq, tp->snd_nxt);
	KTEST_EXPECT_EQ(t, tp->packets_out, 3u);
	// The buffer was split into 2000 and 1000 bytes. Those stand for two packets and one, so
	// packets_out stays at 3.
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
	KTEST_EXPECT_EQ(t, twire_net_mib(NORVO_MIB_TCPLOSSPROBES) - probes, 1ul);

	// One probe at a time.
	tcp_send_loss_probe(f.sk);
	KTEST_EXPECT_EQ(t, twire_nsent(&f), 1u);
	KTEST_EXPECT_EQ(t, twire_net_mib(NORVO_MIB_TCPLOSSPROBES) - probes, 1ul);
	tp->packets_out = 0;
	twire_close(&f);
}

// The cases are static and reached through this list alone, so a new one has to be added here to
// run.
KTEST_SUITE(tcp_retrans, KTEST_CASE(resend_trims_acknowledged_bytes),
	    KTEST_CASE(refusals_and_the_zero_window_probe), KTEST_CASE(small_buffers_merge),
	    KTEST_CASE(first_copy_still_queued), KTEST_CASE(retransmit_queue_walk),
	    KTEST_CASE(loss_probe_resends_the_last_segment));
