// The sender's scoreboard: SACK and DSACK blocks of incoming ACKs marked on the retransmit
// queue, with segments split at block edges and newly SACKed data merged into its SACKed
// predecessor; the reordering measure; and duplicate-ACK counting for peers without SACK.
//
// Invariants: sacked_out + lost_out never exceeds packets_out; a segment's tag bits and the
// counters move together. Everything here runs under the sock's lock. SACK blocks are outside
// input: their option is bounds-checked before it is read, and every block is validated against
// snd_una/snd_nxt before it may touch the queue.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <norvo/sched/clock.h>
#include <norvo/byteorder.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/netdevice.h>

#define TCP_NUM_SACKS 4
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCP_SACK_DSACK_SEEN 4 // bit of rx_opt.sack_ok
// The segment count of one buffer travels in 16-bit fields (the offload's gso_segs): merging
// must never make a buffer stand for more packets than that.
#define TCP_SACK_MAX_PCOUNT 0xffff

struct tcp_sacktag_state {
	int reord;
	int fack_count;
	long rtt_us; // -1: no sample
	int flag;
};


static inline unsigned int tcp_skb_seglen(const struct sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

static inline bool tcp_sk_can_gso(const struct sock *sk)
{
	return sk->sk_route_caps & NETIF_F_GSO_MASK;
}

static inline bool tcp_skb_can_shift(const struct sk_buff *skb)
{
	return !skb_headlen(skb) && skb_is_nonlinear(skb);
}

static inline void tcp_highest_sack_reset(struct sock *sk)
{
	tcp_sk(sk)->highest_sack = tcp_write_queue_head(sk);
}

static inline void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
	tcp_sk(sk)->highest_sack = tcp_skb_is_last(sk, skb) ? NULL : tcp_write_queue_next(sk, skb);
}

void tcp_verify_left_out(struct tcp_sock *tp)
{
	WARN_ON(tcp_left_out(tp) > tp->packets_out);
}

void tcp_disable_fack(struct tcp_sock *tp)
{
	// The loss-counting hint counted by FACK's rules would be wrong under plain SACK.
	if (tcp_is_fack(tp))
		tp->lost_skb_hint = NULL;
	tp->rx_opt.sack_ok &= ~2;
}

void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (metric > (int)tp->reordering) {
		int mib_idx;

		tp->reordering = min(sysctl_tcp_max_reordering, metric);
		if (ts)
			mib_idx = NORVO_MIB_TCPTSREORDER;
		else if (tcp_is_reno(tp))
			mib_idx = NORVO_MIB_TCPRENOREORDER;
		else if (tcp_is_fack(tp))
			mib_idx = NORVO_MIB_TCPFACKREORDER;
		else
			mib_idx = NORVO_MIB_TCPSACKREORDER;
		NET_INC_STATS_BH(sock_net(sk), mib_idx);
		tcp_disable_fack(tp);
	}
	// Reordering seen: a short flight's duplicate ACKs no longer prove a loss.
	if (metric > 0)
		tp->do_early_retrans = 0;
}

// ---- marking lost ------------------------------------------------------------------------

void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (!tp->retransmit_skb_hint ||
	    before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
		tp->retransmit_skb_hint = skb;

	if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
		tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
	tcp_verify_retransmit_hint(tp, skb);

	if (!(TCP_SKB_CB(skb)->sacked & (TCPSEG_LOST | TCPSEG_SACKED))) {
		tp->lost_out += tcp_skb_pcount(skb);
		TCP_SKB_CB(skb)->sacked |= TCPSEG_LOST;
	}
}

// A retransmission is lost when data sent after it has been SACKed: its recorded snd_nxt
// lies below the highest SACKed sequence.
static void tcp_mark_lost_retrans(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	u32 cnt = 0;
	u32 new_low_seq = tp->snd_nxt;
	u32 received_upto = tcp_highest_sack_seq(tp);

	if (!tcp_is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
	    icsk->icsk_ca_state != TCP_CA_Recovery)
		return;

	tcp_for_write_queue(skb, sk) {
		u32 ack_seq = TCP_SKB_CB(skb)->ack_seq;

		if (skb == tcp_send_head(sk))
			break;
		if (cnt == tp->retrans_out)
			break;
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
			continue;
		if (!(TCP_SKB_CB(skb)->sacked & TCPSEG_RETRANS))
			continue;

		if (after(received_upto, ack_seq)) {
			TCP_SKB_CB(skb)->sacked &= ~TCPSEG_RETRANS;
			tp->retrans_out -= tcp_skb_pcount(skb);
			tcp_skb_mark_lost_uncond_verify(tp, skb);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPLOSTRETRANSMIT);
		} else {
			if (before(ack_seq, new_low_seq))
				new_low_seq = ack_seq;
			cnt += tcp_skb_pcount(skb);
		}
	}

	if (tp->retrans_out)
		tp->lost_retrans_low = new_low_seq;
}

// ---- DSACK ----------------------------------------------------------------------------------

static bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb,
			    const struct tcp_sack_block *sp, int num_sacks, u32 prior_snd_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 start_seq_0 = sp[0].start_seq;
	u32 end_seq_0 = sp[0].end_seq;
	bool dup_sack = false;

	if (before(start_seq_0, TCP_SKB_CB(ack_skb)->ack_seq)) {
		dup_sack = true;
		tp->rx_opt.sack_ok |= TCP_SACK_DSACK_SEEN;
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1) {
		u32 end_seq_1 = sp[1].end_seq;
		u32 start_seq_1 = sp[1].start_seq;

		if (!after(end_seq_0, end_seq_1) && !before(start_seq_0, start_seq_1)) {
			dup_sack = true;
			tp->rx_opt.sack_ok |= TCP_SACK_DSACK_SEEN;
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPDSACKOFORECV);
		}
	}

	// A DSACK for a retransmission of this episode, already cumulatively acknowledged:
	// one retransmission fewer to prove redundant before the episode can be undone.
	if (dup_sack && tp->undo_marker && tp->undo_retrans > 0 &&
	    !after(end_seq_0, prior_snd_una) && after(end_seq_0, tp->undo_marker))
		tp->undo_retrans--;

	return dup_sack;
}

static bool tcp_is_sackblock_valid(struct tcp_sock *tp, bool is_dsack, u32 start_seq,
				   u32 end_seq)
{
	// Too far ahead, or empty: a broken or hostile receiver.
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;

	// The ordinary case.
	if (after(start_seq, tp->snd_una))
		return true;

	if (!is_dsack || !tp->undo_marker)
		return false;

	// Below snd_una: only a DSACK about this episode's retransmissions is of use.
	if (after(end_seq, tp->snd_una))
		return false;

	if (!before(start_seq, tp->undo_marker))
		return true;

	if (!after(end_seq, tp->undo_marker))
		return false;

	// Straddling undo_marker: accept it only within a window's reach below its end.
	return !before(start_seq, end_seq - tp->max_window);
}

// ---- tagging --------------------------------------------------------------------------------

static u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked,
			  u32 start_seq, u32 end_seq, bool dup_sack, int pcount,
			  const struct skb_mstamp *xmit_time)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int fack_count = state->fack_count;

	if (dup_sack && (sacked & TCPSEG_RETRANS)) {
		if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
			tp->undo_retrans--;
		if (sacked & TCPSEG_SACKED)
			state->reord = min(fack_count, state->reord);
	}

	// Already cumulatively acknowledged: nothing to mark.
	if (!after(end_seq, tp->snd_una))
		return sacked;

	if (!(sacked & TCPSEG_SACKED)) {
		if (sacked & TCPSEG_RETRANS) {
			// Which copy arrived is unknown; only a segment also marked lost lets
			// both counts go.
			if (sacked & TCPSEG_LOST) {
				sacked &= ~(TCPSEG_LOST | TCPSEG_RETRANS);
				tp->lost_out -= pcount;
				tp->retrans_out -= pcount;
			}
		} else {
			if (!(sacked & TCPSEG_RETRANSMITTED)) {
				// Never retransmitted, SACKed below the highest SACK: reordered.
				if (before(start_seq, tcp_highest_sack_seq(tp)))
					state->reord = min(fack_count, state->reord);
				if (!after(end_seq, tp->high_seq))
					state->flag |= ACKF_ORIG_SACK_ACKED;
				if (state->rtt_us < 0) {
					struct skb_mstamp now;

					skb_mstamp_get(&now);
					state->rtt_us = skb_mstamp_us_delta(&now, xmit_time);
				}
			}

			if (sacked & TCPSEG_LOST) {
				sacked &= ~TCPSEG_LOST;
				tp->lost_out -= pcount;
			}
		}

		sacked |= TCPSEG_SACKED;
		state->flag |= ACKF_DATA_SACKED;
		tp->sacked_out += pcount;

		fack_count += pcount;

		// Without FACK the lost count counts SACKed packets below the hint.
		if (!tcp_is_fack(tp) && tp->lost_skb_hint &&
		    before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
			tp->lost_cnt_hint += pcount;

		if (fack_count > (int)tp->fackets_out)
			tp->fackets_out = fack_count;
	}

	// Both copies arrived: the retransmission was redundant and is no longer in flight.
	if (dup_sack && (sacked & TCPSEG_RETRANS)) {
		sacked &= ~TCPSEG_RETRANS;
		tp->retrans_out -= pcount;
	}

	return sacked;
}

// `shifted` bytes (pcount packets) moved from the head of skb to the end of its predecessor.
// True when skb was emptied and freed.
static bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
			    unsigned int pcount, int shifted, int mss, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev = tcp_write_queue_prev(sk, skb);
	u32 start_seq = TCP_SKB_CB(skb)->seq;
	u32 end_seq = start_seq + shifted;

	BUG_ON(!pcount);

	// The predecessor is SACKed already; the marks matter only for the counters.
	tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, pcount,
			&skb->skb_mstamp);

	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += pcount;

	TCP_SKB_CB(prev)->end_seq += shifted;
	TCP_SKB_CB(skb)->seq += shifted;

	tcp_skb_pcount_add(prev, pcount);
	BUG_ON((unsigned int)tcp_skb_pcount(skb) < pcount);
	tcp_skb_pcount_add(skb, -(int)pcount);

	if (!skb_shinfo(prev)->gso_size) {
		skb_shinfo(prev)->gso_size = mss;
		skb_shinfo(prev)->gso_type = sk->sk_gso_type;
	}

	if (tcp_skb_pcount(skb) <= 1) {
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	}

	// Once any of it was retransmitted, the merged segment gives no RTT samples.
	TCP_SKB_CB(prev)->sacked |= (TCP_SKB_CB(skb)->sacked & TCPSEG_EVER_RETRANS);

	if (skb->len > 0) {
		BUG_ON(!tcp_skb_pcount(skb));
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SACKSHIFTED);
		return false;
	}

	// Emptied: every hint pointing at it moves to the predecessor before it goes.
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= tcp_skb_pcount(prev);
	}

	TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
	if (skb == tp->highest_sack)
		tcp_advance_highest_sack(sk, skb);

	tcp_unlink_write_queue(skb, sk);
	sk_wmem_free_skb(sk, skb);

	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SACKMERGED);
	return true;
}

// Whether the merged buffer would still have its packet count fit.
static inline bool tcp_sack_merge_fits(const struct sk_buff *prev, unsigned int pcount)
{
	return tcp_skb_pcount(prev) + pcount <= TCP_SACK_MAX_PCOUNT;
}

// Try to move the SACKed part of skb into its SACKed predecessor. Returns the predecessor when
// data moved (skb may be gone), skb itself when it is not in the block, or NULL to fall back to
// plain matching.
static struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb,
					  struct tcp_sacktag_state *state, u32 start_seq,
					  u32 end_seq, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev;
	int mss;
	int pcount = 0;
	int len;
	int in_sack;

	if (!tcp_sk_can_gso(sk))
		goto fallback;

	// A retransmission in flight and not lost keeps its own buffer: its marks differ.
	if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPSEG_LOST | TCPSEG_RETRANS)) == TCPSEG_RETRANS)
		goto fallback;
	if (!tcp_skb_can_shift(skb))
		goto fallback;
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
		goto fallback;

	if (unlikely(skb == tcp_write_queue_head(sk)))
		goto fallback;
	prev = tcp_write_queue_prev(sk, skb);

	if ((TCP_SKB_CB(prev)->sacked & TCPSEG_TAGBITS) != TCPSEG_SACKED)
		goto fallback;

	in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) &&
		  !before(end_seq, TCP_SKB_CB(skb)->end_seq);

	if (in_sack) {
		len = skb->len;
		pcount = tcp_skb_pcount(skb);
		mss = tcp_skb_seglen(skb);

		// Segments of another size cannot be described by one segment size.
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;
	} else {
		if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
			goto noop;
		// A one-packet segment is either wholly in or not at all.
		if (tcp_skb_pcount(skb) <= 1)
			goto noop;

		in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);
		if (!in_sack) {
			// The block starts inside the segment: its head must stay unSACKed, so
			// the segment has to be split instead.
			goto fallback;
		}

		len = end_seq - TCP_SKB_CB(skb)->seq;
		BUG_ON(len < 0);
		BUG_ON(len > (int)skb->len);

		mss = tcp_skb_mss(skb);
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;

		if (len == mss) {
			pcount = 1;
		} else if (len < mss) {
			goto noop;
		} else {
			pcount = len / mss;
			len = pcount * mss;
		}
	}

	// Moving data that is then already acknowledged would only confuse the counters.
	if (!after(TCP_SKB_CB(skb)->seq + len, tp->snd_una))
		goto fallback;

	if (!tcp_sack_merge_fits(prev, pcount))
		goto fallback;

	if (!skb_shift(prev, skb, len))
		goto fallback;
	if (!tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
		goto out;

	// The hole is filled: the next SACKed segment may join as well.
	if (tcp_skb_is_last(sk, prev))
		goto out;
	skb = tcp_write_queue_next(sk, prev);

	if (!tcp_skb_can_shift(skb) || skb == tcp_send_head(sk) ||
	    (TCP_SKB_CB(skb)->sacked & TCPSEG_TAGBITS) != TCPSEG_SACKED ||
	    mss != (int)tcp_skb_seglen(skb))
		goto out;

	len = skb->len;
	if (tcp_sack_merge_fits(prev, tcp_skb_pcount(skb)) && skb_shift(prev, skb, len)) {
		pcount += tcp_skb_pcount(skb);
		tcp_shifted_skb(sk, skb, state, tcp_skb_pcount(skb), len, mss, false);
	}

out:
	state->fack_count += pcount;
	return prev;

noop:
	return skb;

fallback:
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SACKSHIFTFALLBACK);
	return NULL;
}

// Whether skb lies in [start_seq, end_seq): 1 in, 0 out, negative on a failed split. A
// multi-packet segment cut by an edge is split at a whole-MSS boundary first.
static int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq,
				 u32 end_seq)
{
	int err;
	bool in_sack;
	unsigned int pkt_len;
	unsigned int mss;

	in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) &&
		  !before(end_seq, TCP_SKB_CB(skb)->end_seq);

	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
		mss = tcp_skb_mss(skb);
		in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);

		if (!in_sack) {
			pkt_len = start_seq - TCP_SKB_CB(skb)->seq;
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			pkt_len = end_seq - TCP_SKB_CB(skb)->seq;
			if (pkt_len < mss)
				return -EINVAL;
		}

		// Round to whole packets: down for a covered head, up for an uncovered one,
		// so that no partial packet is ever called SACKed.
		if (pkt_len > mss) {
			unsigned int new_len = (pkt_len / mss) * mss;

			if (!in_sack && new_len < pkt_len)
				new_len += mss;
			pkt_len = new_len;
		}

		if (pkt_len >= skb->len && !in_sack)
			return 0;

		err = tcp_fragment(sk, skb, pkt_len, mss, GFP_ATOMIC);
		if (err < 0)
			return err;
	}

	return in_sack;
}

static struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk,
					struct tcp_sack_block *next_dup,
					struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq,
					bool dup_sack_in)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tmp;

	tcp_for_write_queue_from(skb, sk) {
		int in_sack = 0;
		bool dup_sack = dup_sack_in;

		if (skb == tcp_send_head(sk))
			break;

		// The queue is in order: past the block's end nothing more can match.
		if (!before(TCP_SKB_CB(skb)->seq, end_seq))
			break;

		if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq,
							next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}

		if (in_sack <= 0) {
			tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
			if (tmp) {
				if (tmp != skb) {
					skb = tmp;
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}

		if (unlikely(in_sack < 0))
			break;

		if (in_sack) {
			TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(
				sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
				TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb),
				&skb->skb_mstamp);

			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				tcp_advance_highest_sack(sk, skb);
		}

		state->fack_count += tcp_skb_pcount(skb);
	}
	return skb;
}

// Advance to the first segment that ends after skip_to_seq, counting what is passed.
static struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk,
					struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	tcp_for_write_queue_from(skb, sk) {
		if (skb == tcp_send_head(sk))
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
			break;
		state->fack_count += tcp_skb_pcount(skb);
	}
	return skb;
}

static struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk,
						struct tcp_sack_block *next_dup,
						struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	if (!next_dup)
		return skb;

	if (before(next_dup->start_seq, skip_to_seq)) {
		skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
		skb = tcp_sacktag_walk(skb, sk, NULL, state, next_dup->start_seq,
				       next_dup->end_seq, true);
	}
	return skb;
}

static inline bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
	return cache < tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
}

// The SACK option the input side found, read only within the header it lies in.
static int tcp_sack_read_blocks(const struct sk_buff *ack_skb, struct tcp_sack_block *sp)
{
	const unsigned char *th = skb_transport_header(ack_skb);
	unsigned int off = TCP_SKB_CB(ack_skb)->sacked;
	unsigned int avail, thlen, optlen;
	int num_sacks;

	if (th + 13 > skb_tail_pointer(ack_skb))
		return 0;
	avail = skb_tail_pointer(ack_skb) - th;
	thlen = min((unsigned int)(th[12] >> 4) * 4, avail);
	if (off + TCPOLEN_SACK_BASE > thlen)
		return 0;
	optlen = th[off + 1];
	if (optlen < TCPOLEN_SACK_BASE || off + optlen > thlen)
		return 0;

	num_sacks = min(TCP_NUM_SACKS, (int)(optlen - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK);
	for (int i = 0; i < num_sacks; i++) {
		const unsigned char *b = th + off + TCPOLEN_SACK_BASE + i * TCPOLEN_SACK_PERBLOCK;
		__be32 start, end;

		memcpy(&start, b, 4);
		memcpy(&end, b + 4, 4);
		sp[i].start_seq = be32_to_cpu(start);
		sp[i].end_seq = be32_to_cpu(end);
	}
	return num_sacks;
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block sp_wire[TCP_NUM_SACKS];
	struct tcp_sack_block sp[TCP_NUM_SACKS];
	struct tcp_sack_block *cache;
	struct tcp_sacktag_state state;
	struct sk_buff *skb;
	int num_sacks;
	int used_sacks;
	bool found_dup_sack = false;
	int i, j;
	int first_sack_index;

	state.flag = 0;
	state.reord = tp->packets_out;
	state.rtt_us = -1L;
	*sack_rtt_us = -1L;

	num_sacks = tcp_sack_read_blocks(ack_skb, sp_wire);
	if (num_sacks <= 0)
		goto out;

	if (!tp->sacked_out) {
		if (WARN_ON(tp->fackets_out))
			tp->fackets_out = 0;
		tcp_highest_sack_reset(sk);
	}

	found_dup_sack = tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una);
	if (found_dup_sack)
		state.flag |= ACKF_DSACKING_ACK;

	// An ACK from before the largest window: only its DSACK may say something.
	if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
		return state.flag;

	if (!tp->packets_out)
		goto out;

	used_sacks = 0;
	first_sack_index = 0;
	for (i = 0; i < num_sacks; i++) {
		bool dup_sack = !i && found_dup_sack;

		sp[used_sacks].start_seq = sp_wire[i].start_seq;
		sp[used_sacks].end_seq = sp_wire[i].end_seq;

		if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq,
					    sp[used_sacks].end_seq)) {
			int mib_idx;

			if (dup_sack) {
				if (!tp->undo_marker)
					mib_idx = NORVO_MIB_TCPDSACKIGNOREDNOUNDO;
				else
					mib_idx = NORVO_MIB_TCPDSACKIGNOREDOLD;
			} else {
				// An ACK overtaken in the network: its blocks are stale, not bad.
				if (TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una &&
				    !after(sp[used_sacks].end_seq, tp->snd_una))
					continue;
				mib_idx = NORVO_MIB_TCPSACKDISCARD;
			}

			NET_INC_STATS_BH(sock_net(sk), mib_idx);
			if (i == 0)
				first_sack_index = -1;
			continue;
		}

		// Nothing left to mark below prior_snd_una. A DSACK dropped here must not
		// hand its role to the next block, whose segments are ordinary news.
		if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
			if (i == 0)
				first_sack_index = -1;
			continue;
		}

		used_sacks++;
	}

	// Sort by start; the DSACK block's index follows it.
	for (i = used_sacks - 1; i > 0; i--) {
		for (j = 0; j < i; j++) {
			if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
				struct tcp_sack_block tmp = sp[j];

				sp[j] = sp[j + 1];
				sp[j + 1] = tmp;
				if (j == first_sack_index)
					first_sack_index = j + 1;
				else if (j + 1 == first_sack_index)
					first_sack_index = j;
			}
		}
	}

	skb = tcp_write_queue_head(sk);
	state.fack_count = 0;
	i = 0;
	// packets_out says something is queued; an empty queue must not be walked on its word.
	if (WARN_ON(!skb))
		goto out;

	if (!tp->sacked_out) {
		// Nothing SACKed: the cache describes a previous episode.
		cache = tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
	} else {
		cache = tp->recv_sack_cache;
		while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
			cache++;
	}

	while (i < used_sacks) {
		u32 start_seq = sp[i].start_seq;
		u32 end_seq = sp[i].end_seq;
		bool dup_sack = (found_dup_sack && (i == first_sack_index));
		struct tcp_sack_block *next_dup = NULL;

		if (found_dup_sack && ((i + 1) == first_sack_index))
			next_dup = &sp[i + 1];

		// Cached blocks wholly before this one are of no use.
		while (tcp_sack_cache_ok(tp, cache) && !before(start_seq, cache->end_seq))
			cache++;

		// What the previous ACK said already need not be walked again.
		if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
			// New head before the cached block.
			if (before(start_seq, cache->start_seq)) {
				skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
				skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq,
						       cache->start_seq, dup_sack);
			}

			// Rest of the block known already.
			if (!after(end_seq, cache->end_seq))
				goto advance_sp;

			skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);

			// New tail beyond the highest SACK: jump straight there.
			if (tcp_highest_sack_seq(tp) == cache->end_seq) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				state.fack_count = tp->fackets_out;
				cache++;
				goto walk;
			}

			skb = tcp_sacktag_skip(skb, sk, &state, cache->end_seq);
			// The rest may overlap the next cached block: look again.
			cache++;
			continue;
		}

		if (!before(start_seq, tcp_highest_sack_seq(tp))) {
			skb = tp->highest_sack;
			if (!skb)
				break;
			state.fack_count = tp->fackets_out;
		}
		skb = tcp_sacktag_skip(skb, sk, &state, start_seq);

walk:
		skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);

advance_sp:
		i++;
	}

	// Empty slots first, then the blocks of this ACK in order.
	for (i = 0; i < (int)ARRAY_SIZE(tp->recv_sack_cache) - used_sacks; i++) {
		tp->recv_sack_cache[i].start_seq = 0;
		tp->recv_sack_cache[i].end_seq = 0;
	}
	for (j = 0; j < used_sacks; j++)
		tp->recv_sack_cache[i++] = sp[j];

	tcp_mark_lost_retrans(sk);

	tcp_verify_left_out(tp);

	if ((state.reord < (int)tp->fackets_out) &&
	    ((inet_csk(sk)->icsk_ca_state != TCP_CA_Loss) || tp->undo_marker))
		tcp_update_reordering(sk, tp->fackets_out - state.reord, 0);

out:
	WARN_ON((int)tp->sacked_out < 0);
	WARN_ON((int)tp->lost_out < 0);
	WARN_ON((int)tp->retrans_out < 0);
	WARN_ON((int)tcp_packets_in_flight(tp) < 0);
	*sack_rtt_us = state.rtt_us;
	return state.flag;
}

// ---- duplicate ACKs as emulated SACKs ------------------------------------------------------

// At least one hole (or as many as are marked lost) must remain below the duplicates: more
// duplicate ACKs than that means packets were reordered, not lost.
bool tcp_limit_reno_sacked(struct tcp_sock *tp)
{
	u32 holes;

	holes = max(tp->lost_out, 1U);
	holes = min(holes, tp->packets_out);

	if ((tp->sacked_out + holes) > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		return true;
	}
	return false;
}

void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_limit_reno_sacked(tp))
		tcp_update_reordering(sk, tp->packets_out + addend, 0);
}

void tcp_add_reno_sack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->sacked_out++;
	tcp_check_reno_reordering(sk, 0);
	tcp_verify_left_out(tp);
}

void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (acked > 0) {
		// One of the acknowledged packets was the hole itself.
		if (acked - 1 >= (int)tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= acked - 1;
	}
	tcp_check_reno_reordering(sk, acked);
	tcp_verify_left_out(tp);
}

void tcp_reset_reno_sack(struct tcp_sock *tp)
{
	tp->sacked_out = 0;
}
