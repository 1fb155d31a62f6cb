// The acknowledgement field of accepted segments: the send window, the retransmit queue,
// round-trip samples and the retransmission time-out, and the hand-over to congestion control
// and loss recovery; the challenge ACKs that answer suspicious resets, SYNs and ACKs.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_cubic.h"
#include <net/snmp.h>
#include <net/dst.h>
#include <net/stream.h>
#include <norvo/sched/clock.h>
#include <norvo/timekeeping.h>
#include <norvo/random.h>
#include <norvo/log2.h>
#include <norvo/math64.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/export.h>

// Send stamps of queued segments: microseconds of the local clock and jiffies. The microsecond
// part wraps after 71 minutes and may step between CPUs, so long or non-positive differences
// fall back to jiffies.
static struct skb_mstamp tcp_mstamp_now(void)
{
	struct skb_mstamp now;

	skb_mstamp_get(&now);
	return now;
}

static long tcp_mstamp_us_delta(const struct skb_mstamp *t1, const struct skb_mstamp *t0)
{
	s32 delta_us = (s32)(t1->stamp_us - t0->stamp_us);
	u32 delta_jiffies = t1->stamp_jiffies - t0->stamp_jiffies;

	if (delta_us <= 0 || delta_jiffies >= 536870)
		return (long)jiffies_to_usecs(delta_jiffies);
	return delta_us;
}

static void tcp_arm_xmit_timer(struct sock *sk, int what, unsigned long when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (when > TCP_RTO_MAX)
		when = TCP_RTO_MAX;
	icsk->icsk_pending = (u8)what;
	icsk->icsk_timeout = jiffies + when;
	tcp_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

static void tcp_dst_confirm(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);

	if (dst)
		dst->pending_confirm = 1;
}

// Another algorithm's ACK event: out of line, so that the test for a table without one stays
// out of the ACK's way (in line, the compiler made it first and CUBIC's compare second).
static noinline void tcp_in_ack_event_other(struct sock *sk, u32 flags)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;

	if (ca_ops && ca_ops->in_ack_event)
		ca_ops->in_ack_event(sk, flags);
}

// CUBIC, the default, has no ACK-event hook: one compare tells it from the sockets whose table
// must be looked at.
static __always_inline void tcp_in_ack_event(struct sock *sk, u32 flags)
{
	if (inet_csk(sk)->icsk_ca_ops != &cubictcp)
		tcp_in_ack_event_other(sk, flags);
}

// The slow update's event flags are worked out only for an algorithm that may hear them.
static __always_inline void tcp_in_ack_event_slow(struct sock *sk, int flag, bool ece)
{
	if (inet_csk(sk)->icsk_ca_ops != &cubictcp)
		tcp_in_ack_event_other(sk, CA_ACK_SLOWPATH | (ece ? CA_ACK_ECE : 0) |
					       (flag & ACKF_WIN_UPDATE ? CA_ACK_WIN_UPDATE : 0));
}

noinline u32 tcp_rto_min_us_locked(const struct dst_entry *dst)
{
	return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN)) * (USEC_PER_SEC / HZ);
}

// The per-ACK steps below have their bodies in line in tcp_ack, which runs them for every
// acknowledgement; the exported functions are for the other callers.
static __always_inline void __tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_us;

	if (srtt != 0) {
		m -= (long)(srtt >> 3); // m is now the error of the smoothed estimate
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev_us >> 2);
			// A sample below the average says little about variance: damp it so a
			// falling RTT does not raise the time-out.
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev_us >> 2);
		}
		// The deviation is added where it lies: kept from the subtraction, it went through
		// a stack slot on every sample.
		barrier();
		tp->mdev_us += (u32)m;
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		if (after(tp->snd_una, tp->rtt_seq)) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max_us = tcp_rto_min_us(sk);
		}
	} else {
		srtt = (u32)(m << 3);
		tp->mdev_us = (u32)(m << 1);
		tp->rttvar_us = max(tp->mdev_us, tcp_rto_min_us(sk));
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
	}
	tp->srtt_us = max(1U, srtt);
}

notrace void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	__tcp_rtt_estimator(sk, mrtt_us);
}

// __tcp_set_rto bounded to TCP_RTO_MAX, with one test for both bounds: the conversion's own
// (far above) and the ceiling's. A time within the ceiling's microseconds rounds up to at most
// the ceiling; one beyond it converts to more than the ceiling, or to the conversion's bound.
static __always_inline void __tcp_set_rto_now(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 us = (tp->srtt_us >> 3) + tp->rttvar_us;

	static_assert((u64)TCP_RTO_MAX * TICK_USEC + TICK_USEC - 1 <= 0xffffffffULL);
	inet_csk(sk)->icsk_rto = us > TCP_RTO_MAX * TICK_USEC ? TCP_RTO_MAX
							      : (us + TICK_USEC - 1) / TICK_USEC;
}

void tcp_set_rto(struct sock *sk)
{
	__tcp_set_rto_now(sk);
}

notrace void tcp_rearm_rto(struct sock *sk)
{
	__tcp_rearm_rto(sk);
}
EXPORT_SYMBOL(tcp_rearm_rto);

// In line in the clean-up of the retransmission queue, which runs it for every ACK.
static __always_inline void tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us,
					       long sack_rtt_us, bool *updated)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// Karn: an ACK for a retransmitted segment cannot say which copy it answers.
	if (flag & ACKF_RETRANS_DATA_ACKED)
		seq_rtt_us = -1;
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED))
		seq_rtt_us = (long)jiffies_to_usecs(tcp_time_stamp - tp->rx_opt.rcv_tsecr);
	*updated = false;
	if (seq_rtt_us < 0)
		return;
	__tcp_rtt_estimator(sk, seq_rtt_us);
	__tcp_set_rto_now(sk);
	inet_csk(sk)->icsk_backoff = 0;
	*updated = true;
}

// The sender asked to learn when the byte it marked was acknowledged.
static noinline void __tcp_ack_tstamp(struct sock *sk, struct sk_buff *skb, u32 prior_snd_una)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	if (!(sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK))
		return;
	if (!before(shinfo->tskey, prior_snd_una) && before(shinfo->tskey, tcp_sk(sk)->snd_una))
		__skb_tstamp_tx(skb, NULL, sk, SCM_TSTAMP_ACK);
}

// Every acknowledged buffer is tested; hardly any asked for the stamp.
static __always_inline void tcp_ack_tstamp(struct sock *sk, struct sk_buff *skb,
					   u32 prior_snd_una)
{
	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_ACK_TSTAMP))
		__tcp_ack_tstamp(sk, skb, prior_snd_una);
}

static void tcp_mtup_probe_success(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	tp->snd_cwnd = tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) /
		       (u32)icsk->icsk_mtup.probe_size;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// A wholly acknowledged buffer leaves the write queue and its memory charge; the hints that
// pointed at it are cleared.
static __always_inline void tcp_ack_drop_acked(struct sock *sk, struct tcp_sock *tp,
					       struct sk_buff *skb)
{
	int truesize = (int)skb->truesize;

	__skb_unlink(skb, &sk->sk_write_queue);
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	sk->sk_wmem_queued -= truesize;
	// Every TCP protocol accounts its memory: sk_mem_uncharge's test of that is answered.
	sk->sk_forward_alloc += truesize;
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = NULL;
	if (skb == tp->lost_skb_hint)
		tp->lost_skb_hint = NULL;
	// The next segment this CPU builds can take a linear one as it is. A paged one, the bulk of
	// a stream's, is never kept so, and its companion is most often still out.
	if (!skb->data_len) {
		if (!skb_fclone_spare_keep(skb))
			tcp_free_acked_unkept(skb);
	} else {
		__kfree_skb_sent(skb);
	}
}

static __always_inline int __tcp_clean_rtx_queue(struct sock *sk, int prior_fackets,
						 u32 prior_snd_una, long sack_rtt_us)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct skb_mstamp first_ackt = {}, last_ackt = {}, now = tcp_mstamp_now();
	u32 prior_sacked = tp->sacked_out;
	u32 reord = tp->packets_out;
	bool fully_acked = true;
	long ca_seq_rtt_us = -1;
	long seq_rtt_us = -1;
	bool rtt_update;
	struct sk_buff *skb;
	u32 pkts_acked = 0;
	int flag = 0;

	while ((skb = skb_peek(&sk->sk_write_queue)) && skb != sk->sk_send_head) {
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
		u8 sacked = scb->sacked;
		u32 acked_pcount;

		tcp_ack_tstamp(sk, skb, prior_snd_una);
		if (after(scb->end_seq, tp->snd_una)) {
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			// Partly acknowledged: trim the acknowledged head off and keep the rest.
			u32 before_pcount = (u32)tcp_skb_pcount(skb);

			if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
				break;
			acked_pcount = before_pcount - (u32)tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = (u32)tcp_skb_pcount(skb);
		}

		if (sacked & TCPSEG_RETRANSMITTED) {
			if (sacked & TCPSEG_RETRANS)
				tp->retrans_out -= acked_pcount;
			flag |= ACKF_RETRANS_DATA_ACKED;
		} else if (!(sacked & TCPSEG_SACKED)) {
			last_ackt = skb->skb_mstamp;
			WARN_ON_ONCE(last_ackt.v64 == 0);
			if (!first_ackt.v64)
				first_ackt = last_ackt;
			reord = min(pkts_acked, reord);
			if (!after(scb->end_seq, tp->high_seq))
				flag |= ACKF_ORIG_SACK_ACKED;
		}

		if (sacked & TCPSEG_SACKED)
			tp->sacked_out -= acked_pcount;
		if (sacked & TCPSEG_LOST)
			tp->lost_out -= acked_pcount;
		tp->packets_out -= acked_pcount;
		pkts_acked += acked_pcount;

		if (scb->tcp_flags & TCPHDR_SYN) {
			flag |= ACKF_SYN_ACKED;
			tp->retrans_stamp = 0;
		} else {
			flag |= ACKF_DATA_ACKED;
		}

		if (!fully_acked)
			break;

		tcp_ack_drop_acked(sk, tp, skb);
	}

	// Inclusive of the old snd_una: a pointer there is no urgent data, and left behind it
	// would put the sender in urgent mode for good (Nagle skipped, no offload bursts). That is
	// where it stands on every sock that sends no urgent data, tested first.
	if (likely(tp->snd_up == prior_snd_una) || between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;

	if (skb && (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED))
		flag |= ACKF_SACK_RENEGING;

	if (first_ackt.v64) {
		seq_rtt_us = tcp_mstamp_us_delta(&now, &first_ackt);
		// An ACK of one segment (most of them) has one send time for both.
		ca_seq_rtt_us = last_ackt.v64 == first_ackt.v64 ? seq_rtt_us
							       : tcp_mstamp_us_delta(&now, &last_ackt);
	}

	tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, &rtt_update);

	if (flag & ACKF_ACKED) {
		const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;

		__tcp_rearm_rto(sk);
		if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
			tcp_mtup_probe_success(sk);

		if (tcp_is_reno(tp)) {
			tcp_remove_reno_sacks(sk, (int)pkts_acked);
		} else {
			int delta;

			if ((int)reord < prior_fackets)
				tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
			delta = tcp_is_fack(tp) ? (int)pkts_acked : (int)(prior_sacked - tp->sacked_out);
			tp->lost_cnt_hint -= min(tp->lost_cnt_hint, delta);
		}
		tp->fackets_out -= min(pkts_acked, tp->fackets_out);

		if (ca_ops == &cubictcp || (ca_ops && ca_ops->pkts_acked)) {
			long rtt_us = min_t(unsigned long, (unsigned long)ca_seq_rtt_us,
					    (unsigned long)sack_rtt_us);

			if (ca_ops == &cubictcp)
				__bictcp_acked(sk, (s32)rtt_us);
			else
				ca_ops->pkts_acked(sk, pkts_acked, (s32)rtt_us);
		}
	} else if (skb && rtt_update && sack_rtt_us >= 0) {
		struct skb_mstamp sent = skb->skb_mstamp;

		// A SACK sample shorter than the oldest segment's age: that segment has waited
		// longer than one round trip, so its timer restarts from now.
		if (sack_rtt_us > tcp_mstamp_us_delta(&now, &sent))
			tcp_rearm_rto(sk);
	}

	// One test of the three signs on every ACK; which one went wrong only when one did.
	if (unlikely((int)(tp->sacked_out | tp->lost_out | tp->retrans_out) < 0)) {
		WARN_ON((int)tp->sacked_out < 0);
		WARN_ON((int)tp->lost_out < 0);
		WARN_ON((int)tp->retrans_out < 0);
	}
	if (!tp->packets_out && tcp_is_sack(tp) &&
	    unlikely(tp->lost_out | tp->sacked_out | tp->retrans_out)) {
		if (tp->lost_out) {
			pr_debug("TCP: Leak l=%u %d\n", tp->lost_out, icsk->icsk_ca_state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			pr_debug("TCP: Leak s=%u %d\n", tp->sacked_out, icsk->icsk_ca_state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			pr_debug("TCP: Leak r=%u %d\n", tp->retrans_out, icsk->icsk_ca_state);
			tp->retrans_out = 0;
		}
	}
	return flag;
}

// The queue clean-up when an ACK covers the whole flight of one buffer with an empty
// scoreboard: no SACK in the ACK or held, nothing lost or retransmitted, no forward-ACK count,
// and the one buffer is neither a retransmission nor waiting for an ACK stamp, and has its send
// stamp (a buffer without one is for the general form to report). Nearly every ACK of a
// request/response stream is this, and so is the ACK of an active open's SYN; the loop's
// per-buffer tests and the scoreboard's repairs all fall away, and what remains is what the
// general form does for it.
static __always_inline bool tcp_ack_clears_flight(const struct sock *sk,
						  const struct sk_buff *ack_skb,
						  const struct sk_buff *head)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return !TCP_SKB_CB(ack_skb)->sacked &&
	       !(tp->sacked_out | tp->lost_out | tp->retrans_out | tp->fackets_out) &&
	       head != (const struct sk_buff *)&sk->sk_write_queue && head != sk->sk_send_head &&
	       !TCP_SKB_CB(head)->sacked &&
	       head->skb_mstamp.v64 &&
	       !after(TCP_SKB_CB(head)->end_seq, tp->snd_una) &&
	       (head->next == sk->sk_send_head ||
		head->next == (const struct sk_buff *)&sk->sk_write_queue) &&
	       !(skb_shinfo(head)->tx_flags & SKBTX_ACK_TSTAMP);
}

// What both short forms of the clean-up end with, once the acknowledged buffers are gone: the
// retransmission timer, a path-MTU probe acknowledged, the loss count, and the algorithm's
// sample (ca_rtt_us, the newest buffer's).
// With `emptied` the caller has acknowledged the whole flight (the one buffer sent and not yet
// acknowledged, all of packets_out): the timer's rearm is its stop, but for a Fast Open child's
// handshake timer.
template <bool emptied>
static __always_inline void tcp_clean_rtx_done(struct sock *sk, u32 pkts_acked, long ca_rtt_us)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (!emptied)
		__tcp_rearm_rto(sk);
	else if (likely(!tp->fastopen_rsk))
		icsk->icsk_pending = 0;
	if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
		tcp_mtup_probe_success(sk);
	// With the scoreboard empty a loss count is rare, and a zero one has nothing to lower.
	if (tcp_is_reno(tp))
		tcp_remove_reno_sacks(sk, (int)pkts_acked);
	else if (tp->lost_cnt_hint && tcp_is_fack(tp))
		tp->lost_cnt_hint -= min(tp->lost_cnt_hint, (int)pkts_acked);

	const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;

	if (ca_ops == &cubictcp)
		__bictcp_acked(sk, (s32)ca_rtt_us);
	else if (ca_ops && ca_ops->pkts_acked)
		ca_ops->pkts_acked(sk, pkts_acked, (s32)ca_rtt_us);
}

// With `end_seq` the buffer's end is handed back for the caller to work out
// ACKF_ORIG_SACK_ACKED, which only loss recovery reads, where recovery is called (nothing on
// the way there moves high_seq); without, the flag is in the flags returned.
template <bool syn>
static __always_inline int __tcp_clean_rtx_flight(struct sock *sk, struct sk_buff *skb,
						  u32 prior_snd_una, u32 *end_seq = nullptr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct skb_mstamp now = tcp_mstamp_now();
	u32 pkts_acked = (u32)tcp_skb_pcount(skb);
	int flag = ACKF_DATA_ACKED;
	bool rtt_update;
	long seq_rtt_us;

	// Taken off the flight at once: the count then stays in a register only for the rare
	// uses of the clean-up's end.
	tp->packets_out -= pkts_acked;

	// A SYN acknowledged is no data acknowledged: the window does not grow for it, and the
	// handshake's retransmission clock stops.
	if (syn) {
		flag = ACKF_SYN_ACKED;
		tp->retrans_stamp = 0;
	}
	// What is wanted of the buffer is read before it goes, the sample too, so that none of it
	// is kept across the release. Its successor, where the general loop looks for SACK
	// reneging, is the send head or none: the scoreboard never tags a buffer not yet sent.
	if (end_seq)
		*end_seq = TCP_SKB_CB(skb)->end_seq;
	else if (!after(TCP_SKB_CB(skb)->end_seq, tp->high_seq))
		flag |= ACKF_ORIG_SACK_ACKED;
	seq_rtt_us = tcp_mstamp_us_delta(&now, &skb->skb_mstamp);

	tcp_ack_drop_acked(sk, tp, skb);

	if (likely(tp->snd_up == prior_snd_una) || between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;

	// A sample too long for its type leaves the estimate to the timestamp echo, as there. The
	// end is written out on each way, so that the algorithm's test of the sample falls away on
	// the way where it is known.
	if (unlikely(seq_rtt_us < 0)) {
		tcp_ack_update_rtt(sk, flag, seq_rtt_us, -1, &rtt_update);
		tcp_clean_rtx_done<true>(sk, pkts_acked, seq_rtt_us);
		return flag;
	}
	__tcp_rtt_estimator(sk, seq_rtt_us);
	__tcp_set_rto_now(sk);
	inet_csk(sk)->icsk_backoff = 0;
	tcp_clean_rtx_done<true>(sk, pkts_acked, seq_rtt_us);
	return flag;
}

// Once per active open: out of line, so that the form for data keeps its size in tcp_ack.
static noinline int tcp_clean_rtx_syn_flight(struct sock *sk, struct sk_buff *skb,
					     u32 prior_snd_una)
{
	return __tcp_clean_rtx_flight<true>(sk, skb, prior_snd_una);
}

// The queue clean-up when an ACK covers whole buffers, one or more, with the scoreboard empty
// and the flight not a single buffer: a bulk sender's delayed ACK covers two or more. Each
// buffer acknowledged is neither SACKed, lost nor retransmitted, nor a SYN, has its send stamp
// and waits for no ACK stamp; the loop stops where the general loop stops, at the send head,
// at the queue's end, or at a buffer not wholly acknowledged that the general loop would leave
// as it is (one packet, or none of it acknowledged) and that waits for no ACK stamp either.
// What the general form does for such an ACK is done here without its per-buffer tests and the
// scoreboard's repairs: with the forward-ACK count at zero there is no reordering to note, and
// with no SACK sample the algorithm's is the newest buffer's. Returns the flags, or -1 when the
// ACK is not of this kind and nothing has been changed.
static noinline int tcp_clean_rtx_whole_buffers(struct sock *sk, struct sk_buff *head,
						u32 prior_snd_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct sk_buff *end = (const struct sk_buff *)&sk->sk_write_queue;
	struct sk_buff *send_head = sk->sk_send_head;
	struct sk_buff *skb = head, *stop;
	struct skb_mstamp now, first_ackt, last_ackt;
	u32 snd_una = tp->snd_una;
	u32 pkts_acked = 0;
	int flag = ACKF_DATA_ACKED;
	bool rtt_update;
	long seq_rtt_us, ca_seq_rtt_us;

	do {
		const struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

		if (scb->sacked || !skb->skb_mstamp.v64 || after(scb->end_seq, snd_una) ||
		    (scb->tcp_flags & TCPHDR_SYN) ||
		    (skb_shinfo(skb)->tx_flags & SKBTX_ACK_TSTAMP))
			return -1;
		pkts_acked += (u32)tcp_skb_pcount(skb);
		skb = skb->next;
	} while (skb != send_head && skb != end && !after(TCP_SKB_CB(skb)->end_seq, snd_una));
	stop = skb;
	if (stop != send_head && stop != end &&
	    ((skb_shinfo(stop)->tx_flags & SKBTX_ACK_TSTAMP) ||
	     (tcp_skb_pcount(stop) != 1 && after(snd_una, TCP_SKB_CB(stop)->seq))))
		return -1;

	now = tcp_mstamp_now();
	first_ackt = head->skb_mstamp;
	tp->packets_out -= pkts_acked;
	for (skb = head; skb != stop;) {
		struct sk_buff *next = skb->next;

		if (!after(TCP_SKB_CB(skb)->end_seq, tp->high_seq))
			flag |= ACKF_ORIG_SACK_ACKED;
		last_ackt = skb->skb_mstamp;
		tcp_ack_drop_acked(sk, tp, skb);
		skb = next;
	}

	if (likely(tp->snd_up == prior_snd_una) || between(tp->snd_up, prior_snd_una, snd_una))
		tp->snd_up = snd_una;
	if (stop != end && (TCP_SKB_CB(stop)->sacked & TCPSEG_SACKED))
		flag |= ACKF_SACK_RENEGING;

	seq_rtt_us = tcp_mstamp_us_delta(&now, &first_ackt);
	ca_seq_rtt_us = last_ackt.v64 == first_ackt.v64 ? seq_rtt_us
						       : tcp_mstamp_us_delta(&now, &last_ackt);
	tcp_ack_update_rtt(sk, flag, seq_rtt_us, -1, &rtt_update);

	tcp_clean_rtx_done<false>(sk, pkts_acked, ca_seq_rtt_us);
	return flag;
}

int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una,
			long sack_rtt_us)
{
	return __tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, sack_rtt_us);
}

// Window update from a segment that passed acceptance; returns the flags it adds.
static int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack,
				 u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);

	// The window of a SYN is never scaled.
	if (!tcp_hdr(skb)->syn)
		nwin <<= tp->rx_opt.snd_wscale;

	if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
		flag |= ACKF_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			tp->pred_flags = 0;
			// Only an established connection's segments are predicted. The handshake's
			// ACK (the active opener's SYN-ACK, the passive one's last ACK) changes the
			// window too, but the step into ESTABLISHED builds the prediction itself, and
			// no later state predicts.
			if (sk->sk_state == TCP_ESTABLISHED)
				tcp_fast_path_check(sk);
			if (nwin > tp->max_window) {
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	return flag;
}

static void tcp_snd_una_update(struct tcp_sock *tp, u32 ack)
{
	u32 delta = ack - tp->snd_una;

	write_seqcount_begin(&tp->syncp);
	tp->bytes_acked += delta;
	write_seqcount_end(&tp->syncp);
	tp->snd_una = ack;
}

// With nothing in flight: is the head of the unsent data inside the window, or must the
// zero-window probe keep asking?
static void tcp_ack_probe(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct sk_buff *head = sk->sk_send_head;

	if (!after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
		icsk->icsk_backoff = 0;
		icsk->icsk_pending = 0;
	} else {
		// The back-off may exceed the width of a shift once tcp_retries2 allows it: the
		// interval saturates at the ceiling instead of wrapping to a short one.
		tcp_arm_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, TCP_RTO_MAX));
	}
}

static bool tcp_may_raise_cwnd(const struct sock *sk, int flag)
{
	// Open, as nearly every connection is, answers the reduction's test with one compare.
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Open && tcp_in_cwnd_reduction(sk))
		return false;
	if (tcp_sk(sk)->reordering > (u32)sysctl_tcp_reordering)
		return flag & ACKF_FORWARD_PROGRESS;
	return flag & ACKF_DATA_ACKED;
}

static bool tcp_ack_is_dubious(const struct sock *sk, int flag)
{
	return !(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) ||
	       inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

// The peer's timestamp is stored only from a segment at or before the window's left edge
// that is not older than the one stored.
static void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	const struct tcp_options_received *rx = &tp->rx_opt;

	if (!rx->saw_tstamp || after(seq, tp->rcv_wup))
		return;
	if ((s32)(rx->rcv_tsval - rx->ts_recent) >= 0 ||
	    (long)get_seconds() >= rx->ts_recent_stamp + TCP_PAWS_24DAYS || !rx->ts_recent)
		tcp_store_ts_recent(tp);
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (before(ack, tp->tlp_high_seq))
		return;
	if (flag & ACKF_DSACKING_ACK) {
		// Both the original and the probe arrived: nothing was lost.
		tp->tlp_high_seq = 0;
	} else if (after(ack, tp->tlp_high_seq)) {
		// The probe repaired a loss: reduce the window as for any loss.
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
		tp->snd_cwnd = tp->snd_ssthresh;
		tp->snd_cwnd_stamp = tcp_time_stamp;
		tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
		tcp_try_keep_open(sk);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPLOSSPROBERECOVERY);
	} else if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
		tp->tlp_high_seq = 0;
	}
}

void tcp_update_pacing_rate(struct sock *sk)
{
	__tcp_update_pacing_rate(sk);
}

// The host-wide budget of challenge ACKs. A fixed count per second shared by all connections
// is a side channel: an outsider who provokes challenge ACKs on its own connection sees the
// budget shrink when a blind segment hit another connection's window. Each second therefore
// gets a budget drawn at random around the setting (half to one and a half times it), so the
// count an outsider can observe tells it nothing. Updates without a lock may be lost.
static u32 challenge_timestamp;
static unsigned int challenge_count;

void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)(jiffies / HZ);
	unsigned int count;

	if (tcp_oow_rate_limited(sock_net(sk), skb, NORVO_MIB_TCPACKSKIPPEDCHALLENGE,
				 &tp->last_oow_ack_time))
		return;
	if (now != READ_ONCE(challenge_timestamp)) {
		int limit = READ_ONCE(sysctl_tcp_challenge_ack_limit);
		unsigned int budget = 0;

		if (limit > 0)
			budget = (unsigned int)(limit + 1) / 2 + prandom_u32_max((u32)limit);
		WRITE_ONCE(challenge_timestamp, now);
		WRITE_ONCE(challenge_count, budget);
	}
	count = READ_ONCE(challenge_count);
	if (count > 0) {
		WRITE_ONCE(challenge_count, count - 1);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPCHALLENGEACK);
		tcp_send_ack(sk);
	}
}

// The scoreboard's flags in the low word and its RTT sample in the high one: a local whose
// address went to the scoreboard would give tcp_ack a stack guard on every ACK, and few ACKs
// carry SACK blocks.
static_assert(sizeof(long) == sizeof(u32), "the sample travels in 32 bits");

static noinline u64 tcp_ack_sacktag(struct sock *sk, const struct sk_buff *skb,
				    u32 prior_snd_una)
{
	long sack_rtt_us = -1;
	u32 flag = (u32)tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);

	return (u64)(u32)sack_rtt_us << 32 | flag;
}

// The last steps after the retransmission queue's clean-up: the loss probe's answer, the
// route's confirmation, the loss probe's arming and the pacing rate. With `emptied` the flight
// is still gone: loss recovery, which may send (F-RTO's new data), has not run, and the loss
// probe's answer sends nothing.
template <bool data_acked, bool emptied>
static __always_inline int tcp_ack_cleaned_tail(struct sock *sk, int flag, u32 ack)
{
	if (tcp_sk(sk)->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);

	if (data_acked || (flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP))
		tcp_dst_confirm(sk);

	// With nothing in flight there is nothing to probe for, and the scheduling, which looks
	// at that after the timer's kind and the state, changes nothing.
	if (!emptied && inet_csk(sk)->icsk_pending == ICSK_TIME_RETRANS)
		tcp_schedule_loss_probe(sk);
	__tcp_update_pacing_rate(sk, emptied);
	return 1;
}

// The steps after the retransmission queue's clean-up. With data_acked the caller has found
// new data acknowledged (ACKF_DATA_ACKED in the flags, the one-buffer flight's short form):
// that is forward progress and no duplicate, so the window may grow unless it is being
// reduced, only a congestion alert or a state other than Open make the ACK doubtful, and the
// route is confirmed; the tests of those flags fall away. With `emptied` the clean-up has
// acknowledged the whole flight; with `orig_end` too, ACKF_ORIG_SACK_ACKED is still to be
// worked out from the end of its one buffer, `end_seq`.
template <bool data_acked, bool emptied = false, bool orig_end = false>
static __always_inline int tcp_ack_queue_cleaned(struct sock *sk, int flag, u32 ack,
						 u32 prior_packets, u32 prior_unsacked,
						 u32 end_seq = 0)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	// With `emptied` every packet that was in flight is acknowledged.
	u32 acked = emptied ? prior_packets : prior_packets - tp->packets_out;

	// Open, as nearly every connection is, answers the window reduction's test with one
	// compare; CUBIC's growth leaves the state as it was, so that only an alert makes such an
	// ACK doubtful, without a second look at the state.
	if (data_acked && likely(icsk->icsk_ca_state == TCP_CA_Open) &&
	    likely(icsk->icsk_ca_ops == &cubictcp)) {
		__bictcp_cong_avoid(sk, ack, acked);
		tp->snd_cwnd_stamp = tcp_time_stamp;
		if (likely(!(flag & ACKF_CA_ALERT)))
			return tcp_ack_cleaned_tail<data_acked, emptied>(sk, flag, ack);
		goto doubtful;
	}
	if (data_acked ? icsk->icsk_ca_state == TCP_CA_Open || !tcp_in_cwnd_reduction(sk)
		       : tcp_may_raise_cwnd(sk, flag)) {
		const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;

		if (ca_ops == &cubictcp) {
			__bictcp_cong_avoid(sk, ack, acked);
			tp->snd_cwnd_stamp = tcp_time_stamp;
		} else if (ca_ops && ca_ops->cong_avoid) {
			ca_ops->cong_avoid(sk, ack, acked);
			tp->snd_cwnd_stamp = tcp_time_stamp;
		}
	}

	if (data_acked ? (flag & ACKF_CA_ALERT) || icsk->icsk_ca_state != TCP_CA_Open
		       : tcp_ack_is_dubious(sk, flag)) {
doubtful:
		bool is_dupack = !(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP));

		if (orig_end && !after(end_seq, tp->high_seq))
			flag |= ACKF_ORIG_SACK_ACKED;
		tcp_fastretrans_alert(sk, (int)acked, (int)prior_unsacked, is_dupack, flag);
		return tcp_ack_cleaned_tail<data_acked, false>(sk, flag, ack);
	}
	return tcp_ack_cleaned_tail<data_acked, emptied>(sk, flag, ack);
}

// What follows the update of snd_una, for an ACK whose flight is acknowledged by none of the
// short forms: the sock's probe and error state, then the queue's clean-up and the steps after
// it, or, with nothing in flight, the zero-window probe's and the loss probe's answers.
// prior_unsacked and prior_fackets are the counts from before the ACK.
static __always_inline int tcp_ack_general(struct sock *sk, int flag, u32 ack, u32 prior_snd_una,
					   u32 prior_packets, u32 prior_unsacked, int prior_fackets,
					   long sack_rtt_us)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!prior_packets) {
		// A DSACK may still undo a window reduction that proved needless.
		if (flag & ACKF_DSACKING_ACK)
			tcp_fastretrans_alert(sk, 0, (int)prior_unsacked, false, flag);
		if (sk->sk_send_head)
			tcp_ack_probe(sk);
		if (tp->tlp_high_seq)
			tcp_process_tlp_ack(sk, ack, flag);
		return 1;
	}
	flag |= __tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, sack_rtt_us);
	return tcp_ack_queue_cleaned<false>(sk, flag, ack, prior_packets, prior_unsacked);
}

static __always_inline void tcp_ack_seen(struct sock *sk)
{
	sk->sk_err_soft = 0;
	inet_csk(sk)->icsk_probes_out = 0;
	tcp_sk(sk)->rcv_tstamp = tcp_time_stamp;
}

// The slow update's end: a congestion mark echoed, and the algorithm's event.
static __always_inline int tcp_ack_slow_event(struct sock *sk, const struct sk_buff *skb,
					      int flag)
{
	bool ece = false;

	// The connection's ECN state first: without ECN, as most run, the header is not read
	// again.
	if ((tcp_sk(sk)->ecn_flags & ECNF_OK) && tcp_hdr(skb)->ece && !tcp_hdr(skb)->syn) {
		flag |= ACKF_ECE;
		ece = true;
	}
	tcp_in_ack_event_slow(sk, flag, ece);
	return flag;
}

// An ACK with SACK blocks, from the scoreboard's update on. Out of line, so that the counts it
// must take before that update are taken here, where nothing has changed them since the ACK
// arrived, and the ACKs without blocks, nearly all, take them only where they are needed.
static noinline int tcp_ack_sacked(struct sock *sk, const struct sk_buff *skb, int flag,
				   u32 ack, u32 prior_snd_una)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 prior_packets = tp->packets_out;
	u32 prior_unsacked = prior_packets - tp->sacked_out;
	int prior_fackets = (int)tp->fackets_out;
	u64 sacktag = tcp_ack_sacktag(sk, skb, prior_snd_una);

	flag |= (int)(u32)sacktag;
	flag = tcp_ack_slow_event(sk, skb, flag);
	tcp_ack_seen(sk);
	return tcp_ack_general(sk, flag, ack, prior_snd_una, prior_packets, prior_unsacked,
			       prior_fackets, (s32)(sacktag >> 32));
}

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 prior_snd_una = tp->snd_una;
	u32 ack_seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	u32 prior_packets = tp->packets_out;

	if (before(ack, prior_snd_una)) {
		// Older than anything the window could ever have covered: not from our peer.
		if (before(ack, prior_snd_una - tp->max_window)) {
			tcp_send_challenge_ack(sk, skb);
			return -1;
		}
		goto old_ack;
	}
	if (after(ack, tp->snd_nxt))
		goto invalid_ack;

	// An ACK of everything sent empties the queue, and the clean-up below then disarms the
	// timer: rearming it here first would be undone at once.
	// That ACK is tested first: a request/response stream's are all such, and find a loss
	// probe armed.
	if (!(prior_packets && ack == tp->snd_nxt && after(ack, prior_snd_una)) &&
	    (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
	     icsk->icsk_pending == ICSK_TIME_LOSS_PROBE))
		tcp_rearm_rto(sk);

	if (after(ack, prior_snd_una)) {
		flag |= ACKF_SND_UNA_ADVANCED;
		icsk->icsk_retransmits = 0;
	}

	if (flag & ACKF_UPDATE_TS_RECENT)
		tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);

	if (!(flag & ACKF_SLOWPATH) && after(ack, prior_snd_una)) {
		if (likely(!(flag & ACKF_PREDICTED_DATA))) {
			// The fast path has proved the window unchanged.
			tp->snd_wl1 = ack_seq;
			tcp_snd_una_update(tp, ack);
			flag |= ACKF_WIN_UPDATE;
			tcp_in_ack_event(sk, CA_ACK_WIN_UPDATE);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPHPACKS);
		} else if (likely(!(tp->snd_wnd & ((1U << tp->rx_opt.snd_wscale) - 1)))) {
			// A segment that matched the prediction but is refused the fast path for
			// its memory: it carries data and no SYN, ECE or SACK block, and its
			// window is ours shifted by the scale. Unless that shift dropped low bits
			// of ours, the slow update only moves snd_wl1.
			tp->snd_wl1 = ack_seq;
			tcp_snd_una_update(tp, ack);
			flag |= ACKF_DATA | ACKF_WIN_UPDATE;
			tcp_in_ack_event_slow(sk, flag, false);
		} else {
			goto slow_update;
		}
	} else {
slow_update:
		if (ack_seq != TCP_SKB_CB(skb)->end_seq)
			flag |= ACKF_DATA;
		else
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPPUREACKS);

		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		// An ACK that moves nothing (the passive open's last, the one that comes with
		// the peer's FIN) would add nought to the count under the write's sequence and
		// store snd_una back: ack is snd_una there, as older ones went to old_ack.
		if (flag & ACKF_SND_UNA_ADVANCED)
			tcp_snd_una_update(tp, ack);

		if (TCP_SKB_CB(skb)->sacked)
			return tcp_ack_sacked(sk, skb, flag, ack, prior_snd_una);
		flag = tcp_ack_slow_event(sk, skb, flag);
	}

	// From here to the clean-up nothing changes the scoreboard: its counts from before the
	// ACK are read where a form of the clean-up needs them.
	tcp_ack_seen(sk);
	if (prior_packets) {
		// The first link, the queue's own head when it is empty: tested against that
		// alone, where skb_peek's NULL for it drew a second test.
		struct sk_buff *head = sk->sk_write_queue.next;

		// The short forms find the scoreboard empty: nothing was SACKed before the ACK.
		if (tcp_ack_clears_flight(sk, skb, head)) {
			if (likely(!(TCP_SKB_CB(head)->tcp_flags & TCPHDR_SYN))) {
				u32 end_seq;

				flag |= __tcp_clean_rtx_flight<false>(sk, head, prior_snd_una,
								      &end_seq);
				return tcp_ack_queue_cleaned<true, true, true>(
					sk, flag, ack, prior_packets, prior_packets, end_seq);
			}
			flag |= tcp_clean_rtx_syn_flight(sk, head, prior_snd_una);
			return tcp_ack_queue_cleaned<false, true>(sk, flag, ack, prior_packets,
								 prior_packets);
		}
		if (!TCP_SKB_CB(skb)->sacked &&
		    !(tp->sacked_out | tp->lost_out | tp->retrans_out | tp->fackets_out) &&
		    head != (struct sk_buff *)&sk->sk_write_queue && head != sk->sk_send_head) {
			int whole = tcp_clean_rtx_whole_buffers(sk, head, prior_snd_una);

			if (whole >= 0)
				return tcp_ack_queue_cleaned<true>(sk, flag | whole, ack,
								  prior_packets, prior_packets);
		}
	}
	return tcp_ack_general(sk, flag, ack, prior_snd_una, prior_packets,
			       prior_packets - tp->sacked_out, (int)tp->fackets_out, -1);

invalid_ack:
	pr_debug("Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
	return -1;

old_ack:
	if (TCP_SKB_CB(skb)->sacked) {
		u32 prior_unsacked = prior_packets - tp->sacked_out;

		flag |= (int)(u32)tcp_ack_sacktag(sk, skb, prior_snd_una);
		tcp_fastretrans_alert(sk, 0, (int)prior_unsacked, false, flag);
	}
	pr_debug("Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
	return 0;
}

void tcp_sndbuf_expand(struct sock *sk)
{
	__tcp_sndbuf_expand(sk);
}

static bool tcp_should_expand_sndbuf(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
		return false;
	if (READ_ONCE(tcp_memory_pressure))
		return false;
	if (atomic_long_read(&tcp_memory_allocated) >= sysctl_tcp_mem[0])
		return false;
	if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
		return false;
	return true;
}

void tcp_new_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_should_expand_sndbuf(sk)) {
		// The expansion sets a buffer below the window's need to that need, bounded by
		// the ceiling: one at the ceiling keeps its size either way. A bulk writer that
		// keeps the buffer full comes here on nearly every ACK once its window has grown.
		if (sk->sk_sndbuf != READ_ONCE(sysctl_tcp_wmem[2]))
			tcp_sndbuf_expand(sk);
		tp->snd_cwnd_stamp = tcp_time_stamp;
	}
	// The stream's wake-up does nothing while less than half of what is queued fits again,
	// as on most ACKs to a writer blocked on a full buffer: that test first, without the call.
	if (sk->sk_write_space != sk_stream_write_space ||
	    sk_stream_wspace(sk) >= sk_stream_min_wspace(sk))
		sk->sk_write_space(sk);
}
