// The scoreboard against a write queue: which packets SACK blocks mark, DSACK recognition and
// its undo bookkeeping, blocks refused, splitting at block edges, merging and its bound, the
// block cache, reordering and lost retransmissions, and duplicate-ACK counting without SACK.
#include "tcp_scoreboard_fixture.h"

#define TS_PKTS 10

static u64 ts_bits(u32 first, u32 end)
{
	u64 m = 0;

	for (u32 i = first; i < end; i++)
		m |= 1ull << i;
	return m;
}

static int ts_sacktag(struct tsb *f, struct sk_buff *ack, long *rtt)
{
	int flag = tcp_sacktag_write_queue(f->sk, ack, f->tp->snd_una, rtt);

	kfree_skb(ack);
	return flag;
}

// Valid blocks mark exactly their packets; blocks that cannot be right mark nothing.
static void blocks_mark_packets(struct ktest *t)
{
	static const struct {
		const char *what;
		struct tsb_block b[4];
		int n;
		u64 sacked; // packet bit map
		u32 fackets;
		int discards; // NORVO_MIB_TCPSACKDISCARD
	} cases[] = {
		{ "one block", { { 3, 6 } }, 1, ts_bits(3, 6), 6, 0 },
		{ "two blocks out of order", { { 7, 9 }, { 2, 4 } }, 2, ts_bits(2, 4) | ts_bits(7, 9), 9, 0 },
		{ "four blocks", { { 1, 2 }, { 3, 4 }, { 5, 6 }, { 8, 10 } }, 4,
		  ts_bits(1, 2) | ts_bits(3, 4) | ts_bits(5, 6) | ts_bits(8, 10), 10, 0 },
		{ "starting at snd_una", { { 0, 2 } }, 1, 0, 0, 1 },
		{ "ending beyond snd_nxt", { { 8, 12 } }, 1, 0, 0, 1 },
		{ "empty", { { 5, 5 } }, 1, 0, 0, 1 },
		{ "inverted", { { 6, 4 } }, 1, 0, 0, 1 },
		{ "a bad one beside a good one", { { 9, 11 }, { 4, 5 } }, 2, ts_bits(4, 5), 5, 1 },
	};

	for (const auto &c : cases) {
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (!tsb_push_n(t, &f, TS_PKTS))
			goto next;
		{
			unsigned long discards = tsb_mib(NORVO_MIB_TCPSACKDISCARD);
			int flag = ts_sacktag(&f, tsb_ack(t, 0, c.b, c.n), &rtt);
			u64 map = tsb_sacked_map(&f);
			u32 marked = 0;

			for (u64 m = map; m; m &= m - 1)
				marked++;
			KTEST_EXPECT_MSG(t, map == c.sacked, "%s: map %llx, want %llx", c.what, map,
					 c.sacked);
			KTEST_EXPECT_MSG(t, f.tp->sacked_out == marked && f.tp->fackets_out == c.fackets,
					 "%s: sacked_out %u fackets_out %u", c.what, f.tp->sacked_out,
					 f.tp->fackets_out);
			KTEST_EXPECT_MSG(t, !!(flag & ACKF_DATA_SACKED) == (c.sacked != 0),
					 "%s: flag %x", c.what, flag);
			KTEST_EXPECT_MSG(t, tsb_mib(NORVO_MIB_TCPSACKDISCARD) - discards ==
						    (unsigned long)c.discards,
					 "%s: %lu discarded", c.what,
					 tsb_mib(NORVO_MIB_TCPSACKDISCARD) - discards);
			// Never-retransmitted data SACKed gives an RTT sample.
			KTEST_EXPECT_MSG(t, (rtt >= 0) == (c.sacked != 0), "%s: rtt %ld", c.what, rtt);
			KTEST_EXPECT_EQ(t, f.tp->packets_out, (u32)TS_PKTS);
		}
next:
		tsb_close(&f);
	}
}

// A malformed option (length shorter than its header, or running past the TCP header) is
// not read beyond its bounds and marks nothing.
static void malformed_option_is_not_read(struct ktest *t)
{
	static const struct {
		u8 optlen;
		u8 doff_words;
	} cases[] = { { 0, 8 }, { 1, 8 }, { 34, 8 }, { 10, 5 } };
	const struct tsb_block b[] = { { 3, 6 } };

	for (const auto &c : cases) {
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TS_PKTS)) {
			struct sk_buff *ack = tsb_ack(t, 0, b, 1);

			if (ack) {
				u8 *th = skb_transport_header(ack);

				th[23] = c.optlen;
				th[12] = (u8)(c.doff_words << 4);
				ts_sacktag(&f, ack, &rtt);
				KTEST_EXPECT_MSG(t, tsb_sacked_map(&f) == 0 && f.tp->sacked_out == 0,
						 "optlen %u doff %u: marked", c.optlen, c.doff_words);
			}
		}
		tsb_close(&f);
	}
}

// Move the queue's start: the first n packets cumulatively acknowledged.
static void ts_ack_head(struct tsb *f, int n)
{
	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = __skb_dequeue(&f->sk->sk_write_queue);

		f->tp->packets_out -= tcp_skb_pcount(skb);
		kfree_skb(skb);
	}
	f->tp->snd_una = tsb_seq(n);
}

static void dsack_below_snd_una(struct ktest *t)
{
	const struct tsb_block b[] = { { 0, 1 }, { 4, 5 } };
	struct tsb f;
	long rtt;

	if (!tsb_open(t, &f))
		return;
	if (!tsb_push_n(t, &f, TS_PKTS))
		goto out;
	// Recovery began at packet 0; packet 0 was retransmitted and is now acknowledged; packet
	// 4 was retransmitted as well and is still in flight.
	f.tp->undo_marker = tsb_seq(0);
	f.tp->undo_retrans = 2;
	ts_ack_head(&f, 2);
	TCP_SKB_CB(tsb_seg_at(&f, tsb_seq(4)))->sacked = TCPSEG_RETRANS | TCPSEG_EVER_RETRANS;
	f.tp->retrans_out = 1;
	{
		unsigned long recv = tsb_mib(NORVO_MIB_TCPDSACKRECV);
		int flag = ts_sacktag(&f, tsb_ack(t, 2, b, 2), &rtt);

		KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPDSACKRECV) - recv, 1ul);
		KTEST_EXPECT(t, flag & ACKF_DSACKING_ACK);
		KTEST_EXPECT(t, f.tp->rx_opt.sack_ok & 4);
		KTEST_EXPECT_EQ(t, f.tp->undo_retrans, 1);
		// The block after the DSACK is ordinary news: packet 4 is SACKed, but which copy
		// arrived is unknown, so its retransmission stays counted.
		KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), ts_bits(4, 5));
		KTEST_EXPECT_EQ(t, f.tp->retrans_out, 1u);
		KTEST_EXPECT(t, TCP_SKB_CB(tsb_seg_at(&f, tsb_seq(4)))->sacked & TCPSEG_RETRANS);
	}
out:
	tsb_close(&f);
}

// A DSACK inside the next block, on a retransmitted packet: the retransmission was redundant.
static void dsack_inside_block(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 undo_marker_pkt; // 0 = none
		int undo_retrans_before, undo_retrans_after;
		int ofo_recv, ignored_noundo;
	} cases[] = {
		{ "in an episode", 1, 1, 0, 1, 0 },
		{ "without an episode", 0, 0, 0, 1, 0 },
	};

	for (const auto &c : cases) {
		const struct tsb_block b[] = { { 5, 6 }, { 4, 8 } };
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TS_PKTS)) {
			unsigned long ofo = tsb_mib(NORVO_MIB_TCPDSACKOFORECV);

			f.tp->undo_marker = c.undo_marker_pkt ? tsb_seq(c.undo_marker_pkt) : 0;
			f.tp->undo_retrans = c.undo_retrans_before;
			TCP_SKB_CB(tsb_seg_at(&f, tsb_seq(5)))->sacked =
				TCPSEG_RETRANS | TCPSEG_EVER_RETRANS;
			f.tp->retrans_out = 1;
			int flag = ts_sacktag(&f, tsb_ack(t, 0, b, 2), &rtt);

			KTEST_EXPECT_MSG(t, flag & ACKF_DSACKING_ACK, "%s: flag %x", c.what, flag);
			KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPDSACKOFORECV) - ofo,
					(unsigned long)c.ofo_recv);
			KTEST_EXPECT_MSG(t, tsb_sacked_map(&f) == ts_bits(4, 8), "%s: map %llx", c.what,
					 tsb_sacked_map(&f));
			KTEST_EXPECT_MSG(t, f.tp->retrans_out == 0, "%s: retrans_out %u", c.what,
					 f.tp->retrans_out);
			KTEST_EXPECT_EQ(t, tsb_mark_map(&f, TCPSEG_RETRANS), 0ull);
			KTEST_EXPECT_MSG(t, f.tp->undo_retrans == c.undo_retrans_after,
					 "%s: undo_retrans %d", c.what, f.tp->undo_retrans);
		}
		tsb_close(&f);
	}
}

// A DSACK below snd_una without an episode to undo is ignored and counted as such.
static void dsack_without_undo_is_ignored(struct ktest *t)
{
	static const struct {
		u32 undo_marker_pkt;
		int mib;
	} cases[] = {
		{ 0, NORVO_MIB_TCPDSACKIGNOREDNOUNDO },
		{ 2, NORVO_MIB_TCPDSACKIGNOREDOLD }, // reports data from before the episode
	};

	for (const auto &c : cases) {
		const struct tsb_block b[] = { { 0, 1 } };
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TS_PKTS)) {
			ts_ack_head(&f, 3);
			f.tp->undo_marker = c.undo_marker_pkt ? tsb_seq(c.undo_marker_pkt) : 0;
			f.tp->undo_retrans = 1;
			unsigned long before_n = tsb_mib(c.mib);
			int flag = ts_sacktag(&f, tsb_ack(t, 3, b, 1), &rtt);

			KTEST_EXPECT(t, flag & ACKF_DSACKING_ACK);
			KTEST_EXPECT_MSG(t, tsb_mib(c.mib) - before_n == 1, "undo_marker %u: mib %d",
					 c.undo_marker_pkt, c.mib);
			KTEST_EXPECT_EQ(t, f.tp->undo_retrans, 1);
			KTEST_EXPECT_EQ(t, f.tp->sacked_out, 0u);
		}
		tsb_close(&f);
	}
}

// An ACK older than the largest window below snd_una is only checked for a DSACK: its blocks,
// however plausible, mark nothing.
static void too_old_ack_marks_nothing(struct ktest *t)
{
	const struct tsb_block b[] = { { 4, 6 } };
	struct tsb f;
	long rtt;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TS_PKTS)) {
		struct sk_buff *ack = tsb_ack(t, 0, b, 1);

		f.tp->max_window = 4 * TSB_MSS;
		ts_ack_head(&f, 2);
		if (ack) {
			// Acknowledges 5 packets below snd_una: more than the 4 of the window.
			TCP_SKB_CB(ack)->ack_seq = tsb_seq(2) - 5 * TSB_MSS;
			int flag = ts_sacktag(&f, ack, &rtt);

			KTEST_EXPECT_EQ(t, flag, 0);
			KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), 0ull);
			KTEST_EXPECT_EQ(t, f.tp->sacked_out, 0u);
			KTEST_EXPECT_EQ(t, rtt, -1L);
		}
		// The same blocks on a current ACK are taken.
		ts_sacktag(&f, tsb_ack(t, 2, b, 1), &rtt);
		KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), ts_bits(4, 6));
	}
	tsb_close(&f);
}

// A block in the middle of a 10-packet segment cuts it into head, middle and tail at packet
// boundaries; only the middle is marked.
static void block_splits_segment(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 start, end; // bytes from the segment's start
		u64 sacked;
		int segs;
	} cases[] = {
		{ "middle", 3000, 6000, ts_bits(3, 6), 3 },
		{ "covering the tail", 7000, 10000, ts_bits(7, 10), 2 },
		{ "edges inside packets", 3500, 6500, ts_bits(4, 6), 3 }, // partial packets stay out
		{ "less than a packet", 3100, 3900, 0, 2 },
	};

	for (const auto &c : cases) {
		struct tcp_sack_block raw[1];
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		// Not the queue head, so that a SACKed head could not take the data instead.
		if (tsb_push_sent(t, &f, 1) && tsb_push_sent(t, &f, 10)) {
			raw[0].start_seq = tsb_seq(1) + c.start;
			raw[0].end_seq = tsb_seq(1) + c.end;
			ts_sacktag(&f, tsb_ack_raw(t, tsb_seq(0), raw, 1), &rtt);
			KTEST_EXPECT_MSG(t, tsb_sacked_map(&f) == c.sacked << 1, "%s: map %llx",
					 c.what, tsb_sacked_map(&f));
			KTEST_EXPECT_MSG(t, (int)skb_queue_len(&f.sk->sk_write_queue) == 1 + c.segs,
					 "%s: %u buffers", c.what, skb_queue_len(&f.sk->sk_write_queue));
			KTEST_EXPECT_EQ(t, f.tp->packets_out, 11u);
			u32 total = 0, seq = tsb_seq(0);
			struct sk_buff *skb;

			skb_queue_walk(&f.sk->sk_write_queue, skb) {
				KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, seq);
				seq = TCP_SKB_CB(skb)->end_seq;
				total += tcp_skb_pcount(skb);
				KTEST_EXPECT_EQ(t, skb->len, tcp_skb_pcount(skb) * TSB_MSS);
			}
			KTEST_EXPECT_EQ(t, total, 11u);
		}
		tsb_close(&f);
	}
}

// Newly SACKed packets join their SACKed predecessor, up to what a 16-bit count holds.
static void merge_is_bounded(struct ktest *t)
{
	static const struct {
		u32 prior_pcount;
		bool merges;
	} cases[] = {
		{ 65533, true }, // exactly 65535 afterwards
		{ 65534, false },
		{ 65535, false },
	};
	const struct tsb_block b[] = { { 1, 4 } };

	for (const auto &c : cases) {
		struct sk_buff *a, *next;
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (!tsb_push_sent(t, &f, 1) || !(a = tsb_push_sent(t, &f, 1)) ||
		    !(next = tsb_push_sent(t, &f, 2)))
			goto next;
		// A buffer that already stands for nearly as many packets as the count holds:
		// its data is not needed for the bookkeeping under test.
		tcp_skb_pcount_set(a, c.prior_pcount);
		skb_shinfo(a)->gso_size = TSB_MSS;
		f.tp->packets_out += c.prior_pcount - 1;
		TCP_SKB_CB(a)->sacked = TCPSEG_SACKED;
		f.tp->sacked_out = c.prior_pcount;
		f.tp->fackets_out = 1 + c.prior_pcount;
		f.tp->highest_sack = next;
		{
			unsigned long fallback = tsb_mib(NORVO_MIB_SACKSHIFTFALLBACK);

			ts_sacktag(&f, tsb_ack(t, 0, b, 1), &rtt);
			KTEST_EXPECT_LE(t, tcp_skb_pcount(a), 0xffffu);
			KTEST_EXPECT_MSG(t, (skb_queue_len(&f.sk->sk_write_queue) == 2) == c.merges,
					 "%u: %u buffers", c.prior_pcount,
					 skb_queue_len(&f.sk->sk_write_queue));
			KTEST_EXPECT_EQ(t, tcp_skb_pcount(a), c.merges ? 65535u : c.prior_pcount);
			// The SACKed buffer itself cannot join its unSACKed predecessor either way;
			// the refused merge is one fall-back more.
			KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_SACKSHIFTFALLBACK) - fallback,
					c.merges ? 1ul : 2ul);
			if (!c.merges)
				KTEST_EXPECT(t, TCP_SKB_CB(next)->sacked & TCPSEG_SACKED);
			// Either way the packets are counted once.
			KTEST_EXPECT_EQ(t, f.tp->sacked_out, c.prior_pcount + 2);
		}
next:
		tsb_close(&f);
	}
}

// Merging keeps the queue short: consecutive SACKed one-packet segments become one buffer.
static void merge_joins_neighbours(struct ktest *t)
{
	const struct tsb_block b[] = { { 2, 7 } };
	struct tsb f;
	long rtt;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TS_PKTS)) {
		unsigned long merged = tsb_mib(NORVO_MIB_SACKMERGED);

		ts_sacktag(&f, tsb_ack(t, 0, b, 1), &rtt);
		struct sk_buff *m = tsb_seg_at(&f, tsb_seq(2));

		KTEST_ASSERT(t, m);
		KTEST_EXPECT_EQ(t, tcp_skb_pcount(m), 5u);
		KTEST_EXPECT_EQ(t, m->len, 5u * TSB_MSS);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(m)->end_seq, tsb_seq(7));
		KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), (u32)TS_PKTS - 4);
		KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_SACKMERGED) - merged, 4ul);
		KTEST_EXPECT_EQ(t, f.tp->sacked_out, 5u);
		KTEST_EXPECT(t, f.tp->highest_sack == tsb_seg_at(&f, tsb_seq(7)));
	}
	tsb_close(&f);
}

// Blocks repeated from the previous ACK are not walked again; only their new parts are.
static void repeated_blocks_use_cache(struct ktest *t)
{
	const struct tsb_block first[] = { { 3, 6 }, { 8, 9 } };
	const struct tsb_block grown[] = { { 2, 6 }, { 8, 9 } };
	struct sk_buff *mid;
	struct tsb f;
	long rtt;

	if (!tsb_open(t, &f))
		return;
	if (!tsb_push_n(t, &f, TS_PKTS))
		goto out;
	ts_sacktag(&f, tsb_ack(t, 0, first, 2), &rtt);
	KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), ts_bits(3, 6) | ts_bits(8, 9));
	KTEST_EXPECT_EQ(t, f.tp->recv_sack_cache[2].start_seq, tsb_seq(3));
	KTEST_EXPECT_EQ(t, f.tp->recv_sack_cache[3].end_seq, tsb_seq(9));
	KTEST_EXPECT_EQ(t, f.tp->recv_sack_cache[0].start_seq | f.tp->recv_sack_cache[0].end_seq, 0u);

	// Forget the first block's marks behind the scoreboard's back: a walk over it would
	// mark it again.
	mid = tsb_seg_at(&f, tsb_seq(3));
	KTEST_ASSERT(t, mid);
	TCP_SKB_CB(mid)->sacked &= ~TCPSEG_SACKED;
	f.tp->sacked_out -= tcp_skb_pcount(mid);

	ts_sacktag(&f, tsb_ack(t, 0, first, 2), &rtt);
	KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), ts_bits(8, 9));

	ts_sacktag(&f, tsb_ack(t, 0, grown, 2), &rtt);
	KTEST_EXPECT_EQ(t, tsb_sacked_map(&f), ts_bits(2, 3) | ts_bits(8, 9));
out:
	tsb_close(&f);
}

// SACKs arriving below the highest SACK for never-retransmitted data measure reordering.
static void reordering_is_measured(struct ktest *t)
{
	const struct tsb_block high[] = { { 7, 8 } };
	const struct tsb_block low[] = { { 2, 3 }, { 7, 8 } };
	struct tsb f;
	long rtt;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, TS_PKTS)) {
		unsigned long sackreorder = tsb_mib(NORVO_MIB_TCPSACKREORDER);

		f.tp->do_early_retrans = 1;
		ts_sacktag(&f, tsb_ack(t, 0, high, 1), &rtt);
		KTEST_EXPECT_EQ(t, f.tp->reordering, 3u);
		ts_sacktag(&f, tsb_ack(t, 0, low, 2), &rtt);
		// Packet 2 arrived after packet 7: a distance of 8 - 2 packets.
		KTEST_EXPECT_EQ(t, f.tp->reordering, 6u);
		KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPSACKREORDER) - sackreorder, 1ul);
		KTEST_EXPECT_EQ(t, f.tp->do_early_retrans, 0);
	}
	tsb_close(&f);
}

// What an ACK with SACK blocks hands to the window reduction and the reordering measure is
// counted from the scoreboard before those blocks marked it. In Recovery, the two packets the
// blocks newly SACK are two delivered; and an ACK that acknowledges the first two packets
// while SACKing a later one measures no reordering, none having been SACKed above them before.
static void sacked_ack_counts_from_before(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 ca_state;
		u32 ack_pkt;
		struct tsb_block b;
		u32 sacked_out, prr_delivered, reordering;
	} cases[] = {
		{ "in Recovery", TCP_CA_Recovery, 0, { 3, 5 }, 2, 2, 3 },
		{ "acknowledged below the SACK", TCP_CA_Open, 2, { 5, 6 }, 1, 0, 3 },
	};

	for (const auto &c : cases) {
		struct tsb f;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TS_PKTS)) {
			struct sk_buff *ack = tsb_ack(t, c.ack_pkt, &c.b, 1);

			tsb_icsk(&f)->icsk_ca_state = c.ca_state;
			f.tp->high_seq = f.tp->snd_nxt;
			f.tp->snd_ssthresh = TS_PKTS / 2;
			f.tp->prior_cwnd = TS_PKTS;
			if (ack) {
				local_bh_disable();
				int ret = tcp_ack(f.sk, ack, ACKF_SLOWPATH);
				local_bh_enable();
				kfree_skb(ack);
				KTEST_EXPECT_MSG(t, ret == 1, "%s: %d", c.what, ret);
			}
			KTEST_EXPECT_MSG(t, f.tp->sacked_out == c.sacked_out &&
						    f.tp->prr_delivered == c.prr_delivered &&
						    f.tp->reordering == c.reordering,
					 "%s: sacked %u, delivered %u, reordering %u", c.what,
					 f.tp->sacked_out, f.tp->prr_delivered, f.tp->reordering);
		}
		tsb_close(&f);
	}
}

// With FACK in Recovery, a retransmission is lost when data sent after it is SACKed.
static void lost_retransmission_found(struct ktest *t)
{
	static const struct {
		u32 sack_pkt; // the packet SACKed
		bool lost;
	} cases[] = {
		{ 7, true }, // sent after the retransmission (which went out at snd_nxt 6)
		{ 5, false },
	};

	for (const auto &c : cases) {
		const struct tsb_block b[] = { { c.sack_pkt, c.sack_pkt + 1 } };
		struct sk_buff *r;
		struct tsb f;
		long rtt;

		if (!tsb_open(t, &f))
			return;
		if (tsb_push_n(t, &f, TS_PKTS)) {
			unsigned long lostretrans = tsb_mib(NORVO_MIB_TCPLOSTRETRANSMIT);

			f.tp->rx_opt.sack_ok = 3; // SACK and FACK
			tsb_icsk(&f)->icsk_ca_state = TCP_CA_Recovery;
			r = tsb_seg_at(&f, tsb_seq(2));
			TCP_SKB_CB(r)->sacked = TCPSEG_RETRANS | TCPSEG_EVER_RETRANS;
			TCP_SKB_CB(r)->ack_seq = tsb_seq(6);
			f.tp->retrans_out = 1;
			f.tp->lost_retrans_low = tsb_seq(6);
			ts_sacktag(&f, tsb_ack(t, 0, b, 1), &rtt);

			KTEST_EXPECT_MSG(t, !!(TCP_SKB_CB(r)->sacked & TCPSEG_LOST) == c.lost,
					 "SACK of %u: marks %x", c.sack_pkt, TCP_SKB_CB(r)->sacked);
			KTEST_EXPECT_EQ(t, f.tp->retrans_out, c.lost ? 0u : 1u);
			KTEST_EXPECT_EQ(t, f.tp->lost_out, c.lost ? 1u : 0u);
			KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPLOSTRETRANSMIT) - lostretrans,
					c.lost ? 1ul : 0ul);
		}
		tsb_close(&f);
	}
}

// Without SACK, duplicate ACKs stand in for SACKed packets, but never for the last hole.
static void reno_duplicates(struct ktest *t)
{
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	if (tsb_push_n(t, &f, 4)) {
		unsigned long renoreorder = tsb_mib(NORVO_MIB_TCPRENOREORDER);

		f.tp->rx_opt.sack_ok = 0;
		for (int i = 0; i < 3; i++)
			tcp_add_reno_sack(f.sk);
		KTEST_EXPECT_EQ(t, f.tp->sacked_out, 3u);
		KTEST_EXPECT_EQ(t, f.tp->reordering, 3u);
		tcp_add_reno_sack(f.sk);
		KTEST_EXPECT_EQ(t, f.tp->sacked_out, 3u);
		KTEST_EXPECT_EQ(t, f.tp->reordering, 4u);
		KTEST_EXPECT_EQ(t, tsb_mib(NORVO_MIB_TCPRENOREORDER) - renoreorder, 1ul);

		// A cumulative ACK of two packets: one was the hole, one a duplicate.
		ts_ack_head(&f, 2);
		tcp_remove_reno_sacks(f.sk, 2);
		KTEST_EXPECT_EQ(t, f.tp->sacked_out, 1u);
		tcp_remove_reno_sacks(f.sk, 2);
		KTEST_EXPECT_EQ(t, f.tp->sacked_out, 0u);
	}
	tsb_close(&f);
}

KTEST_SUITE(tcp_sack, KTEST_CASE(blocks_mark_packets), KTEST_CASE(malformed_option_is_not_read),
	    KTEST_CASE(dsack_below_snd_una), KTEST_CASE(dsack_inside_block),
	    KTEST_CASE(dsack_without_undo_is_ignored), KTEST_CASE(too_old_ack_marks_nothing),
	    KTEST_CASE(block_splits_segment),
	    KTEST_CASE(merge_is_bounded), KTEST_CASE(merge_joins_neighbours),
	    KTEST_CASE(repeated_blocks_use_cache), KTEST_CASE(reordering_is_measured),
	    KTEST_CASE(sacked_ack_counts_from_before),
	    KTEST_CASE(lost_retransmission_found), KTEST_CASE(reno_duplicates));
