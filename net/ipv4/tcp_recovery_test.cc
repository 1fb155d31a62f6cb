// The congestion-state machine: when fast recovery begins and what it marks lost, early
// retransmit's delay, time-outs and their undo by F-RTO, undo by DSACKs, ECN's reduction that
// may not be undone, the window during a reduction (PRR), and a path MTU that shrank.
#include "tcp_scoreboard_fixture.h"

#define TR_PKTS 10

// The input side's part of a duplicate ACK carrying SACK blocks: the scoreboard, then the
// state machine with the scoreboard's flags.
static int tr_dup_sack_ack(struct ktest *t, struct tsb *f, const struct tsb_block *b, int n,
			   int extra_flag)
{
	int prior_unsacked = f->tp->packets_out - f->tp->sacked_out;
	struct sk_buff *ack = tsb_ack(t, (f->tp->snd_una - TSB_ISS) / TSB_MSS, b, n);
	long rtt;
	int flag;

	if (!ack)
		return 0;
	flag = tcp_sacktag_write_queue(f->sk, ack, f->tp->snd_una, &rtt) | extra_flag;
	kfree_skb(ack);
	tcp_fastretrans_alert(f->sk, 0, prior_unsacked, true, flag);
	return flag;
}

// The cumulative part of an ACK up to packet index `upto`, as the ACK side removes it.
static void tr_clean_upto(struct tsb *f, u32 upto)
{
	struct tcp_sock *tp = f->tp;
	struct sk_buff *skb;

	while ((skb = skb_peek(&f->sk->sk_write_queue)) != NULL &&
	       !after(TCP_SKB_CB(skb)->end_seq, tsb_seq(upto))) {
		u8 s = TCP_SKB_CB(skb)->sacked;
		u32 n = tcp_skb_pcount(skb);

		if (s & TCPSEG_RETRANS)
			tp->retrans_out -= n;
		if (s & TCPSEG_SACKED)
			tp->sacked_out -= n;
		if (s & TCPSEG_LOST)
			tp->lost_out -= n;
		tp->packets_out -= n;
		tp->fackets_out -= min(n, tp->fackets_out);
		if (tp->lost_skb_hint == skb)
			tp->lost_skb_hint = NULL;
		if (tp->retransmit_skb_hint == skb)
			tp->retransmit_skb_hint = NULL;
		__skb_unlink(skb, &f->sk->sk_write_queue);
		kfree_skb(skb);
	}
	tp->snd_una = tsb_seq(upto);
}

// The output side's bookkeeping of one retransmission, unless the state machine already sent
// that one itself.
static void tr_retransmitted(struct tsb *f, u32 pkt)
{
	struct sk_buff *skb = tsb_seg_at(f, tsb_seq(pkt));

	if (TCP_SKB_CB(skb)->sacked & TCPSEG_RETRANS)
		return;
	TCP_SKB_CB(skb)->sacked |= TCPSEG_RETRANS | TCPSEG_EVER_RETRANS;
	TCP_SKB_CB(skb)->ack_seq = f->tp->snd_nxt;
	f->tp->retrans_out += tcp_skb_pcount(skb);
	if (!f->tp->retrans_stamp)
		f->tp->retrans_stamp = (u32)jiffies;
	f->tp->undo_retrans = max(f->tp->undo_retrans, 0) + (int)tcp_skb_pcount(skb);
}

// Ten packets out, SACK without FACK, reordering 3: three SACKed packets above a hole start
// fast recovery and the hole is lost; two do not.
static void recovery_threshold(struct ktest *t)
{
	static const struct {
		const char *what;
		struct tsb_block b;
		u8 state;
		u64 lost;
	} cases[] = {
		{ "three SACKed", { 1, 4 }, TCP_CA_Recovery, 1 },
		{ "two SACKed", { 1, 3 }, TCP_CA_Disorder, 0 },
		// Every hole below the lowest SACKed packet is lost.
		{ "three SACKed above three holes", { 3, 6 }, TCP_CA_Recovery, 7 },
	};

	for (const auto &c : cases) {
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TR_PKTS)) {
			unsigned long sackrec = tsb_mib(NORVO_MIB_TCPSACKRECOVERY);

			tr_dup_sack_ack(t, &f, &c.b, 1, 0);
			KTEST_EXPECT_MSG(t, tsb_icsk(&f)->icsk_ca_state == c.state, "%s: state %d",
					 c.what, tsb_icsk(&f)->icsk_ca_state);
			KTEST_EXPECT_MSG(t, tsb_mark_map(&f, TCPSEG_LOST) == c.lost, "%s: lost %llx",
					 c.what, tsb_mark_map(&f, TCPSEG_LOST));
			bool rec = c.state == TCP_CA_Recovery;
			KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPSACKRECOVERY) - sackrec, rec ? 1ul : 0ul);
			if (rec) {
				u32 n = 0;

				for (u64 m = c.lost; m; m &= m - 1)
					n++;
				KTEST_EXPECT_EQ(t, f.tp->lost_out, n);
				KTEST_EXPECT_EQ(t, f.tp->prior_cwnd, 10u);
				KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
				KTEST_EXPECT_EQ(t, f.tp->high_seq, tsb_seq(TR_PKTS));
				KTEST_EXPECT_EQ(t, f.tp->undo_marker, tsb_seq(0));
				// A fast retransmit may always send one.
				KTEST_EXPECT_GE(t, f.tp->snd_cwnd, tcp_packets_in_flight(f.tp) + 1);
			} else {
				KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 10u);
			}
		}
		tsb_close(&f);
	}
}

// With FACK, everything but the last `reordering` packets below the highest SACK is lost,
// counted in packets: a multi-packet segment is cut where the count ends.
static void fack_marks_by_count(struct ktest *t)
{
	const struct tsb_block b = { 5, 6 };
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_sent(t, &f, 4) && tsb_push_n(t, &f, 5)) {
		f.tp->rx_opt.sack_ok = 3;
		tr_dup_sack_ack(t, &f, &b, 1, 0);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Recovery);
		KTEST_EXPECT_EQ(t, f.tp->fackets_out, 6u);
		KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_LOST), 0x7ull); // 6 - 3 packets
		KTEST_EXPECT_EQ(t, f.tp->lost_out, 3u);
		struct sk_buff *rest = tsb_seg_at(&f, tsb_seq(3));
		KTEST_ASSERT(t, rest);
		KTEST_EXPECT_EQ(t, tcp_skb_pcount(rest), 1u);
		KTEST_EXPECT_EQ(t, f.tp->packets_out, 9u);
	}
	tsb_close(&f);
}

// Three packets out, two SACKed, smoothed RTT 100 ms: early retransmit waits a quarter RTT
// (25 ms, 7 jiffies) unless the retransmission timer is due first.
static void early_retransmit_delay(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long rto_in;
		bool paused;
	} cases[] = {
		{ "timer far", HZ, true },
		{ "timer sooner", 5, false },
	};

	for (const auto &c : cases) {
		const struct tsb_block b = { 1, 3 };
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, 3)) {
			f.tp->do_early_retrans = 1;
			f.tp->srtt_us = 100000 << 3;
			tsb_icsk(&f)->icsk_pending = ICSK_TIME_RETRANS;
			tsb_icsk(&f)->icsk_timeout = jiffies + c.rto_in;
			unsigned long before_j = jiffies;

			tr_dup_sack_ack(t, &f, &b, 1, 0);
			u8 state = tsb_icsk(&f)->icsk_ca_state;
			if (c.paused) {
				KTEST_EXPECT_EQ(t, state, TCP_CA_Disorder);
				KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_pending, ICSK_TIME_EARLY_RETRANS);
				long in = (long)(tsb_icsk(&f)->icsk_timeout - before_j);
				KTEST_EXPECT_MSG(t, in >= 7 && in <= 8, "armed %ld jiffies ahead", in);
				// The timer's work: recovery now.
				tcp_resume_early_retransmit(f.sk);
				state = tsb_icsk(&f)->icsk_ca_state;
			}
			KTEST_EXPECT_MSG(t, state == TCP_CA_Recovery, "%s: state %d", c.what, state);
			KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_LOST), 1ull);
		}
		tsb_close(&f);
	}
}

// A time-out, then an ACK: if it covers data never retransmitted the time-out was spurious and
// the reduction is undone (F-RTO); if it covers only the retransmission, the loss stands.
static void timeout_undone_by_frto(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ack_upto;
		int flag;
		bool undone;
	} cases[] = {
		{ "original data acknowledged", 2,
		  ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED | ACKF_ORIG_SACK_ACKED,
		  true },
		{ "only the retransmission", 1,
		  ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED, false },
	};

	for (const auto &c : cases) {
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TR_PKTS)) {
			unsigned long spurious = tsb_mib(NORVO_MIB_TCPSPURIOUSRTOS);

			f.tp->snd_ssthresh = 20;
			tcp_enter_loss(f.sk);
			KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Loss);
			KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 1u);
			KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
			KTEST_EXPECT_EQ(t, f.tp->lost_out, (u32)TR_PKTS);
			KTEST_EXPECT_EQ(t, f.tp->frto, 1);
			tr_retransmitted(&f, 0);

			int prior_unsacked = f.tp->packets_out - f.tp->sacked_out;
			tr_clean_upto(&f, c.ack_upto);
			tcp_fastretrans_alert(f.sk, c.ack_upto, prior_unsacked, false, c.flag);
			if (c.undone) {
				KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Open);
				KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 10u);
				KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 20u);
				KTEST_EXPECT_EQ(t, f.tp->lost_out, 0u);
				KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_LOST), 0ull);
				KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPSPURIOUSRTOS) - spurious, 1ul);
			} else {
				KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Loss);
				KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
				KTEST_EXPECT_EQ(t, f.tp->frto, 0);
				KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPSPURIOUSRTOS) - spurious, 0ul);
			}
		}
		tsb_close(&f);
	}
}

// A time-out with SACKed data keeps those marks; if the head itself is SACKed the receiver
// reneged and nothing SACKed is trusted.
static void timeout_marks(struct ktest *t)
{
	static const struct {
		const char *what;
		struct tsb_block b;
		u64 sacked_after, lost_after;
		int reneging;
	} cases[] = {
		{ "holes lost, SACKed kept", { 4, 6 }, 0x30, 0x3cf, 0 },
		{ "head SACKed: reneged", { 0, 2 }, 0, 0x3ff, 1 },
	};

	for (const auto &c : cases) {
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TR_PKTS)) {
			unsigned long reneg = tsb_mib(NORVO_MIB_TCPSACKRENEGING);

			if (c.reneging) {
				// The ACK side would have seen no such block; mark it as if an
				// earlier ACK had.
				for (u32 i = c.b.start; i < c.b.end; i++)
					TCP_SKB_CB(tsb_seg_at(&f, tsb_seq(i)))->sacked = TCPSEG_SACKED;
				f.tp->sacked_out = c.b.end - c.b.start;
				f.tp->fackets_out = c.b.end;
			} else {
				long rtt;

				struct sk_buff *ack = tsb_ack(t, 0, &c.b, 1);
				tcp_sacktag_write_queue(f.sk, ack, f.tp->snd_una, &rtt);
				kfree_skb(ack);
			}
			tcp_enter_loss(f.sk);
			KTEST_EXPECT_MSG(t, tsb_sacked_map(&f) == c.sacked_after, "%s: sacked %llx",
					 c.what, tsb_sacked_map(&f));
			KTEST_EXPECT_MSG(t, tsb_mark_map(&f, TCPSEG_LOST) == c.lost_after,
					 "%s: lost %llx", c.what, tsb_mark_map(&f, TCPSEG_LOST));
			KTEST_EXPECT_EQ(t, f.tp->lost_out + f.tp->sacked_out, (u32)TR_PKTS);
			KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPSACKRENEGING) - reneg,
					(unsigned long)c.reneging);
			KTEST_EXPECT_EQ(t, f.tp->high_seq, tsb_seq(TR_PKTS));
		}
		tsb_close(&f);
	}
}

// DSACKs for every retransmission of a recovery episode undo it: snd_cwnd and snd_ssthresh
// come back. One retransmission not reported keeps the reduction.
static void dsacks_undo_recovery(struct ktest *t)
{
	static const struct {
		const char *what;
		int retransmitted, dsacked;
		bool undone;
	} cases[] = {
		{ "every retransmission DSACKed", 1, 1, true },
		{ "one of two DSACKed", 2, 1, false },
	};

	for (const auto &c : cases) {
		const struct tsb_block sack = { 2, 5 };
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TR_PKTS)) {
			unsigned long dsackundo = tsb_mib(NORVO_MIB_TCPDSACKUNDO);
			struct sk_buff *skb;

			// Charged to the sock as sent data is: the state machine's own
			// retransmissions go out, and count as this episode's.
			skb_queue_walk(&f.sk->sk_write_queue, skb)
				f.sk->sk_wmem_queued += (int)skb->truesize;
			f.tp->snd_ssthresh = 20;
			tr_dup_sack_ack(t, &f, &sack, 1, 0);
			KTEST_ASSERT(t, tsb_icsk(&f)->icsk_ca_state == TCP_CA_Recovery);
			KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
			// The fast retransmit of the first hole went out at once.
			KTEST_EXPECT_MSG(t, (tsb_mark_map(&f, TCPSEG_RETRANS) & 1) && tsb_sent == 1,
					 "%s: retransmitted %llx, %d sent", c.what,
					 tsb_mark_map(&f, TCPSEG_RETRANS), tsb_sent);
			for (int i = 0; i < c.retransmitted; i++)
				tr_retransmitted(&f, i);
			// Everything up to the SACKed data arrives, then the peer reports the
			// retransmissions as duplicates.
			tr_clean_upto(&f, 5);
			for (int i = 0; i < c.dsacked; i++) {
				const struct tsb_block d = { (u32)i, (u32)i + 1 };

				tr_dup_sack_ack(t, &f, &d, 1, 0);
			}
			u8 state = tsb_icsk(&f)->icsk_ca_state;
			if (c.undone) {
				KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 20u);
				KTEST_EXPECT_GE(t, f.tp->snd_cwnd, 10u);
				KTEST_EXPECT_MSG(t, state == TCP_CA_Open || state == TCP_CA_Disorder,
						 "%s: state %d", c.what, state);
				KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPDSACKUNDO) - dsackundo, 1ul);
			} else {
				KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
				KTEST_EXPECT_EQ(t, state, TCP_CA_Recovery);
				// The retransmission not reported stays counted, with any the
				// state machine sent since (still marked in the queue).
				KTEST_EXPECT_MSG(t, f.tp->undo_retrans == 1 + (int)f.tp->retrans_out,
						 "%s: undo_retrans %d, "
						 "retrans_out %u, retransmitted %llx, %d sent", c.what,
						 f.tp->undo_retrans, f.tp->retrans_out,
						 tsb_mark_map(&f, TCPSEG_RETRANS), tsb_sent);
				KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPDSACKUNDO) - dsackundo, 0ul);
			}
		}
		tsb_close(&f);
	}
}

// An ECN echo in Open reduces the window (CWR) and forbids any later undo of it.
static void ece_enters_cwr(struct ktest *t)
{
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TR_PKTS)) {
		f.tp->snd_ssthresh = 20;
		f.tp->ecn_flags = ECNF_OK;
		tcp_fastretrans_alert(f.sk, 0, TR_PKTS, false, ACKF_ECE);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_CWR);
		KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);
		KTEST_EXPECT_EQ(t, f.tp->prior_ssthresh, 0u);
		KTEST_EXPECT_EQ(t, f.tp->undo_marker, 0u);
		KTEST_EXPECT(t, f.tp->ecn_flags & ECNF_QUEUE_CWR);

		// Nothing may restore the old threshold.
		KTEST_EXPECT(t, !tcp_try_undo_dsack(f.sk));
		tcp_undo_cwnd_reduction(f.sk, false);
		KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 5u);

		// CWR ends once the data sent at its start is acknowledged past.
		tsb_push_n(t, &f, 1);
		tr_clean_upto(&f, TR_PKTS + 1);
		tcp_fastretrans_alert(f.sk, TR_PKTS + 1, TR_PKTS + 1, false,
				      ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Open);
		KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 5u);
	}
	tsb_close(&f);
}

// PRR with prior_cwnd 20 and ssthresh 10, one packet delivered per ACK: one packet leaves for
// every second ACK while more than 10 are in flight; below that, the window catches up.
static void prr_paces_reduction(struct ktest *t)
{
	static const int sends_high[] = { 1, 0, 1, 0, 1, 0, 1, 0 };
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	f.tp->packets_out = 20;
	f.tp->snd_cwnd = 20;
	f.tp->prior_cwnd = 20;
	f.tp->snd_ssthresh = 10;
	for (u32 i = 0; i < ARRAY_SIZE(sends_high); i++) {
		int prior_unsacked = f.tp->packets_out - f.tp->sacked_out;

		f.tp->sacked_out++;
		tcp_cwnd_reduction(f.sk, prior_unsacked, 0);
		int send = (int)f.tp->snd_cwnd - (int)tcp_packets_in_flight(f.tp);
		KTEST_EXPECT_MSG(t, send == sends_high[i], "ACK %u: %d to send, want %d", i, send,
				 sends_high[i]);
		f.tp->prr_out += send;
		f.tp->packets_out += send;
	}
	KTEST_EXPECT_EQ(t, tcp_packets_in_flight(f.tp), 16u);

	// A burst delivered drops the flight to 6: the window catches up, to ssthresh only.
	int prior_unsacked = f.tp->packets_out - f.tp->sacked_out;
	f.tp->sacked_out += 10;
	tcp_cwnd_reduction(f.sk, prior_unsacked, 0);
	KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 10u);
	f.tp->packets_out = 0;
	f.tp->sacked_out = 0;
	tsb_close(&f);
}

// A smaller path MTU: segments bigger than the new MSS are lost, the state is Loss, and the
// window is kept (the loss was not congestion).
static void mtu_shrink_retransmits(struct ktest *t)
{
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, 4)) {
		const struct tsb_block b = { 2, 3 };
		long rtt;
		struct sk_buff *ack = tsb_ack(t, 0, &b, 1);

		tcp_sacktag_write_queue(f.sk, ack, f.tp->snd_una, &rtt);
		kfree_skb(ack);
		f.tp->mss_cache = TSB_MSS / 2;
		f.tp->snd_ssthresh = 20;
		tcp_simple_retransmit(f.sk);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Loss);
		KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_LOST), 0xbull); // all but the SACKed
		KTEST_EXPECT_EQ(t, f.tp->lost_out, 3u);
		KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 10u);
		KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 20u);
		KTEST_EXPECT_EQ(t, f.tp->undo_marker, 0u);
		KTEST_EXPECT_EQ(t, f.tp->high_seq, tsb_seq(4));
	}
	tsb_close(&f);

	// A lost MTU probe: the search narrows and the window grows by one instead of recovery.
	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TR_PKTS)) {
		const struct tsb_block b = { 1, 4 };

		tsb_icsk(&f)->icsk_mtup.probe_size = 1500;
		tsb_icsk(&f)->icsk_mtup.search_high = 2000;
		f.tp->mtu_probe.probe_seq_start = tsb_seq(0);
		tr_dup_sack_ack(t, &f, &b, 1, 0);
		KTEST_EXPECT(t, tsb_icsk(&f)->icsk_ca_state != TCP_CA_Recovery);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_mtup.probe_size, 0);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_mtup.search_high, 1499);
		KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 11u);
	}
	tsb_close(&f);
}

// Without SACK, recovery holds until snd_una passes the end of the episode, not at it.
static void reno_recovery_holds_at_high_seq(struct ktest *t)
{
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TR_PKTS)) {
		f.tp->rx_opt.sack_ok = 0;
		for (int i = 0; i < 3; i++)
			tcp_fastretrans_alert(f.sk, 0, TR_PKTS, true, 0);
		KTEST_ASSERT(t, tsb_icsk(&f)->icsk_ca_state == TCP_CA_Recovery);
		KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_LOST), 1ull);
		tr_retransmitted(&f, 0);

		tr_clean_upto(&f, TR_PKTS);
		tcp_remove_reno_sacks(f.sk, TR_PKTS);
		tcp_fastretrans_alert(f.sk, TR_PKTS, TR_PKTS, false,
				      ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED);
		KTEST_EXPECT_EQ(t, tsb_icsk(&f)->icsk_ca_state, TCP_CA_Recovery);
		KTEST_EXPECT_LE(t, f.tp->snd_cwnd, tcp_packets_in_flight(f.tp) + f.tp->reordering);
	}
	tsb_close(&f);
}

KTEST_SUITE(tcp_recovery, KTEST_CASE(recovery_threshold), KTEST_CASE(fack_marks_by_count),
	    KTEST_CASE(early_retransmit_delay),
	    KTEST_CASE(timeout_undone_by_frto), KTEST_CASE(timeout_marks),
	    KTEST_CASE(dsacks_undo_recovery), KTEST_CASE(ece_enters_cwr),
	    KTEST_CASE(prr_paces_reduction), KTEST_CASE(mtu_shrink_retransmits),
	    KTEST_CASE(reno_recovery_holds_at_high_seq));
