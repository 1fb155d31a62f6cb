// The sender's congestion-state machine: Open, Disorder, CWR, Recovery and Loss. Per doubtful
// ACK it decides whether to enter fast recovery, marks segments lost, sizes the window during a
// reduction by proportional rate reduction, undoes reductions that prove spurious (timestamps,
// DSACKs, F-RTO), delays early retransmit and handles a failed MTU probe. The resend itself is
// the output side's.
//
// Invariants: undo_marker is 0 whenever no undo may happen; prior_ssthresh 0 forbids restoring
// ssthresh (set on every congestion signal that must stick, such as ECE). Runs under the sock's
// lock, from ACK processing and the transmit timer.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <net/dst.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/bug.h>

static inline u32 tcp_now(void)
{
	return (u32)jiffies;
}

static inline unsigned int tcp_skb_seglen(const struct sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

// Duplicate ACKs seen: with FACK the forward-most SACK tells, else one per SACKed packet.
static inline int tcp_dupack_heuristics(const struct tcp_sock *tp)
{
	return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

static inline void tcp_ecn_queue_cwr(struct tcp_sock *tp)
{
	if (tp->ecn_flags & ECNF_OK)
		tp->ecn_flags |= ECNF_QUEUE_CWR;
}

static inline void tcp_ecn_withdraw_cwr(struct tcp_sock *tp)
{
	tp->ecn_flags &= ~ECNF_DEMAND_CWR;
}

// Arms the transmit timer for one of its kinds, never further out than max_when.
static void tcp_arm_xmit_timer(struct sock *sk, int what, unsigned long when,
			       unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (when > max_when) {
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
			 __builtin_return_address(0));
		when = max_when;
	}
	icsk->icsk_pending = what;
	icsk->icsk_timeout = jiffies + when;
	tcp_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

notrace void tcp_clear_retrans(struct tcp_sock *tp)
{
	__tcp_clear_retrans(tp);
}

notrace u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	return __tcp_init_cwnd(tp, dst);
}

bool tcp_any_retrans_done(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (tp->retrans_out)
		return true;

	skb = tcp_write_queue_head(sk);
	return skb && (TCP_SKB_CB(skb)->sacked & TCPSEG_EVER_RETRANS);
}

void tcp_init_undo(struct tcp_sock *tp)
{
	tp->undo_marker = tp->snd_una;
	// Retransmissions still in flight from before must each be proven redundant too.
	tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
}

// ---- window reduction ---------------------------------------------------------------------

void tcp_init_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tp->snd_cwnd;
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	tcp_ecn_queue_cwr(tp);
}

// Proportional rate reduction: while more is in flight than ssthresh, send in proportion to
// what is delivered so that the flight shrinks to ssthresh by the end of the round; below it,
// catch up with slow-start-like growth bounded by ssthresh.
void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, int fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int sndcnt = 0;
	int delta = tp->snd_ssthresh - tcp_packets_in_flight(tp);
	int newly_acked_sacked = prior_unsacked - (tp->packets_out - tp->sacked_out);

	tp->prr_delivered += newly_acked_sacked;
	if (tcp_packets_in_flight(tp) > tp->snd_ssthresh) {
		u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;

		sndcnt = (int)div64_u64(dividend, tp->prior_cwnd) - tp->prr_out;
	} else {
		sndcnt = min(delta, max((int)(tp->prr_delivered - tp->prr_out), newly_acked_sacked) + 1);
	}

	sndcnt = max(sndcnt, fast_rexmit ? 1 : 0);
	tp->snd_cwnd = tcp_packets_in_flight(tp) + sndcnt;
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// Reset the window to ssthresh at the end of a reduction that may not be undone.
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR ||
	    (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
		tp->snd_cwnd = tp->snd_ssthresh;
		tp->snd_cwnd_stamp = tcp_now();
	}
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}
EXPORT_SYMBOL(tcp_enter_cwr);

// ---- undo -----------------------------------------------------------------------------------

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (unmark_loss) {
		struct sk_buff *skb;

		tcp_for_write_queue(skb, sk) {
			if (skb == tcp_send_head(sk))
				break;
			TCP_SKB_CB(skb)->sacked &= ~TCPSEG_LOST;
		}
		tp->lost_out = 0;
		tcp_clear_all_retrans_hints(tp);
	}

	if (tp->prior_ssthresh) {
		if (icsk->icsk_ca_ops->undo_cwnd)
			tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
		else
			tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);

		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tcp_ecn_withdraw_cwr(tp);
		}
	} else {
		tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
	}
	tp->snd_cwnd_stamp = tcp_now();
	tp->undo_marker = 0;
}

// The original was only delayed, not lost: the peer echoed a timestamp from before the first
// retransmission, or nothing was retransmitted.
static inline bool tcp_packet_delayed(const struct tcp_sock *tp)
{
	return !tp->retrans_stamp ||
	       (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

static inline bool tcp_may_undo(const struct tcp_sock *tp)
{
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

// Hold the window down to what is in flight plus a small burst.
static void tcp_moderate_cwnd(struct tcp_sock *tp)
{
	tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
	tp->snd_cwnd_stamp = tcp_now();
}

bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_may_undo(tp)) {
		int mib_idx;

		tcp_undo_cwnd_reduction(sk, false);
		if (inet_csk(sk)->icsk_ca_state == TCP_CA_Loss)
			mib_idx = NORVO_MIB_TCPLOSSUNDO;
		else
			mib_idx = NORVO_MIB_TCPFULLUNDO;
		NET_INC_STATS_BH(sock_net(sk), mib_idx);
	}
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
		// Without SACK a retransmission of the last segment cannot be told from a lost
		// one yet: hold the state until snd_una passes high_seq.
		tcp_moderate_cwnd(tp);
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
		return true;
	}
	tcp_set_ca_state(sk, TCP_CA_Open);
	return false;
}

bool tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPDSACKUNDO);
		return true;
	}
	return false;
}

static bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (frto_undo || tcp_may_undo(tp)) {
		tcp_undo_cwnd_reduction(sk, true);

		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPLOSSUNDO);
		if (frto_undo)
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPSPURIOUSRTOS);
		inet_csk(sk)->icsk_retransmits = 0;
		if (frto_undo || tcp_is_sack(tp))
			tcp_set_ca_state(sk, TCP_CA_Open);
		return true;
	}
	return false;
}

void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int state = TCP_CA_Open;

	if (tcp_left_out(tp) || tcp_any_retrans_done(sk))
		state = TCP_CA_Disorder;

	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, state);
		tp->high_seq = tp->snd_nxt;
	}
}

static bool tcp_try_undo_partial(struct sock *sk, const int acked, const int prior_unsacked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->undo_marker && tcp_packet_delayed(tp)) {
		// The hole was filled by a delayed original: that was reordering.
		tcp_update_reordering(sk, tcp_fackets_out(tp) + acked, 1);

		// Retransmissions still out may yet prove a real loss: keep reducing.
		if (tp->retrans_out) {
			tcp_cwnd_reduction(sk, prior_unsacked, 0);
			return true;
		}

		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;

		tcp_undo_cwnd_reduction(sk, true);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPPARTIALUNDO);
		tcp_try_keep_open(sk);
		return true;
	}
	return false;
}

// ---- loss marking ---------------------------------------------------------------------------

static void tcp_skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (!(TCP_SKB_CB(skb)->sacked & (TCPSEG_LOST | TCPSEG_SACKED))) {
		tcp_verify_retransmit_hint(tp, skb);

		tp->lost_out += tcp_skb_pcount(skb);
		TCP_SKB_CB(skb)->sacked |= TCPSEG_LOST;
	}
}

void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	int cnt, oldcnt;
	int err;
	unsigned int mss;
	// Without SACK only what was sent before recovery began can have been lost.
	const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;

	WARN_ON(packets > (int)tp->packets_out);
	if (tp->lost_skb_hint) {
		skb = tp->lost_skb_hint;
		cnt = tp->lost_cnt_hint;
		// The head was marked before.
		if (mark_head && skb != tcp_write_queue_head(sk))
			return;
	} else {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}
	if (!skb)
		return;

	tcp_for_write_queue_from(skb, sk) {
		if (skb == tcp_send_head(sk))
			break;
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;

		if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
			break;

		oldcnt = cnt;
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED))
			cnt += tcp_skb_pcount(skb);

		if (cnt > packets) {
			if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) ||
			    (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED) || (oldcnt >= packets))
				break;

			// Mark only the packets wanted: cut the segment there.
			mss = tcp_skb_mss(skb);
			err = tcp_fragment(sk, skb, (packets - oldcnt) * mss, mss, GFP_ATOMIC);
			if (err < 0)
				break;
			cnt = packets;
		}

		tcp_skb_mark_lost(tp, skb);

		if (mark_head)
			break;
	}
	tcp_verify_left_out(tp);
}

void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_is_reno(tp)) {
		tcp_mark_head_lost(sk, 1, 1);
	} else if (tcp_is_fack(tp)) {
		int lost = tp->fackets_out - tp->reordering;

		if (lost <= 0)
			lost = 1;
		tcp_mark_head_lost(sk, lost, 0);
	} else {
		int sacked_upto = tp->sacked_out - tp->reordering;

		if (sacked_upto >= 0)
			tcp_mark_head_lost(sk, sacked_upto, 0);
		else if (fast_rexmit)
			tcp_mark_head_lost(sk, 1, 1);
	}
}

// ---- entering the states --------------------------------------------------------------------

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mib_idx;

	if (tcp_is_reno(tp))
		mib_idx = NORVO_MIB_TCPRENORECOVERY;
	else
		mib_idx = NORVO_MIB_TCPSACKRECOVERY;
	NET_INC_STATS_BH(sock_net(sk), mib_idx);

	tp->prior_ssthresh = 0;
	tcp_init_undo(tp);

	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		// An ECN echo is a real congestion signal: never undo it.
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk);
	}
	tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_enter_loss(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	bool new_recovery = false;
	bool is_reneg;
	u8 old_state = icsk->icsk_ca_state;

	// Reduce ssthresh once per episode: not again on a repeated time-out.
	if (old_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
	    (old_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		new_recovery = true;
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
		tcp_init_undo(tp);
	}
	tp->snd_cwnd = 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_now();

	tp->retrans_out = 0;
	tp->lost_out = 0;

	if (tcp_is_reno(tp))
		tcp_reset_reno_sack(tp);

	skb = tcp_write_queue_head(sk);
	// The head SACKed means the receiver dropped data it had SACKed: trust no SACK.
	is_reneg = skb && (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED);
	if (is_reneg) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPSACKRENEGING);
		tp->sacked_out = 0;
		tp->fackets_out = 0;
	}
	tcp_clear_all_retrans_hints(tp);

	tcp_for_write_queue(skb, sk) {
		if (skb == tcp_send_head(sk))
			break;

		TCP_SKB_CB(skb)->sacked &= (u8)(~TCPSEG_TAGBITS | TCPSEG_SACKED);
		if (!(TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED) || is_reneg) {
			TCP_SKB_CB(skb)->sacked &= ~TCPSEG_SACKED;
			TCP_SKB_CB(skb)->sacked |= TCPSEG_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
			tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
		}
	}
	tcp_verify_left_out(tp);

	// A time-out after many duplicate ACKs says the reordering estimate was too high.
	if (old_state <= TCP_CA_Disorder && tp->sacked_out >= (u32)sysctl_tcp_reordering)
		tp->reordering = min(tp->reordering, (u32)sysctl_tcp_reordering);
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	tcp_ecn_queue_cwr(tp);

	// F-RTO only on a first time-out or a backed-off one, and not while an MTU probe is
	// out: its loss says nothing about the path.
	tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) &&
		   !icsk->icsk_mtup.probe_size;
}
EXPORT_SYMBOL(tcp_enter_loss);

// SACK reneging: the peer dropped data it had SACKed. Give it a little time to send more
// ACKs before the retransmission timer takes over.
static bool tcp_check_sack_reneging(struct sock *sk, int flag)
{
	if (flag & ACKF_SACK_RENEGING) {
		struct tcp_sock *tp = tcp_sk(sk);
		unsigned long delay = max(usecs_to_jiffies(tp->srtt_us >> 4), msecs_to_jiffies(10));

		tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
		return true;
	}
	return false;
}

// Early retransmit waits a quarter of the smoothed RTT, unless the retransmission timer
// would fire first anyway.
static bool tcp_pause_early_retransmit(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long delay;

	if ((sysctl_tcp_early_retrans != 3 && sysctl_tcp_early_retrans != 2) ||
	    (flag & ACKF_ECE) || !tp->srtt_us)
		return false;

	delay = max(usecs_to_jiffies(tp->srtt_us >> 5), msecs_to_jiffies(2));

	if (!time_after(inet_csk(sk)->icsk_timeout, (jiffies + delay)))
		return false;

	tcp_arm_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
	return true;
}

static bool tcp_time_to_recover(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 packets_out;

	if (tp->lost_out)
		return true;

	if (tcp_dupack_heuristics(tp) > (int)tp->reordering)
		return true;

	// A flight too small to produce enough duplicate ACKs, half of it SACKed, and
	// nothing new to send that could produce more.
	packets_out = tp->packets_out;
	if (packets_out <= tp->reordering &&
	    tp->sacked_out >= max(packets_out / 2, (u32)sysctl_tcp_reordering) &&
	    !tcp_may_send_now(sk))
		return true;

	// Thin streams never see three duplicates: one must do.
	if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && tcp_stream_is_thin(tp) &&
	    tcp_dupack_heuristics(tp) > 1 && tcp_is_sack(tp) && !tcp_send_head(sk))
		return true;

	if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out &&
	    (tp->packets_out >= (tp->sacked_out + 1) && tp->packets_out < 4) &&
	    !tcp_may_send_now(sk))
		return !tcp_pause_early_retransmit(sk, flag);

	return false;
}

static void tcp_try_to_open(struct sock *sk, int flag, const int prior_unsacked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_verify_left_out(tp);

	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;

	if (flag & ACKF_ECE)
		tcp_enter_cwr(sk);

	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
		tcp_try_keep_open(sk);
	else
		tcp_cwnd_reduction(sk, prior_unsacked, 0);
}

static void tcp_mtup_probe_failed(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
	icsk->icsk_mtup.probe_size = 0;
}

void tcp_simple_retransmit(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	unsigned int mss = tcp_current_mss(sk);
	u32 prior_lost = tp->lost_out;

	tcp_for_write_queue(skb, sk) {
		if (skb == tcp_send_head(sk))
			break;
		if (tcp_skb_seglen(skb) > mss && !(TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED)) {
			if (TCP_SKB_CB(skb)->sacked & TCPSEG_RETRANS) {
				TCP_SKB_CB(skb)->sacked &= ~TCPSEG_RETRANS;
				tp->retrans_out -= tcp_skb_pcount(skb);
			}
			tcp_skb_mark_lost_uncond_verify(tp, skb);
		}
	}

	tcp_clear_retrans_hints_partial(tp);

	if (prior_lost == tp->lost_out)
		return;

	if (tcp_is_reno(tp))
		tcp_limit_reno_sacked(tp);

	tcp_verify_left_out(tp);

	// The window is kept: the path lost packets for their size, not from congestion. Loss
	// state makes the output side retransmit before sending new data.
	if (icsk->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}
EXPORT_SYMBOL(tcp_simple_retransmit);

void tcp_resume_early_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_rearm_rto(sk);

	// Reordering was seen meanwhile: let the ordinary rules decide.
	if (!tp->do_early_retrans)
		return;

	tcp_enter_recovery(sk, false);
	tcp_update_scoreboard(sk, 1);
	tcp_xmit_retransmit_queue(sk);
}

// In Loss: undo a spurious time-out (F-RTO, RFC 5682) or go on retransmitting.
static void tcp_process_loss(struct sock *sk, int flag, bool is_dupack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool recovered = !before(tp->snd_una, tp->high_seq);

	if ((flag & ACKF_SND_UNA_ADVANCED) && tcp_try_undo_loss(sk, false))
		return;

	if (tp->frto) {
		// Data never retransmitted was (S)ACKed: the original flight got through.
		if (flag & ACKF_ORIG_SACK_ACKED) {
			if (tcp_try_undo_loss(sk, true))
				return;
		} else if (after(tp->snd_nxt, tp->high_seq)) {
			// New data went out after the time-out and the hole is still there:
			// the loss was real.
			if ((flag & ACKF_DATA_SACKED) || is_dupack)
				tp->frto = 0;
		} else if ((flag & ACKF_SND_UNA_ADVANCED) && !recovered) {
			// Send new data to see whether the next ACK covers the original flight.
			tp->high_seq = tp->snd_nxt;
			__tcp_push_pending_frames(sk, tcp_current_mss(sk), NAGLEF_OFF);
			if (after(tp->snd_nxt, tp->high_seq))
				return;
			tp->frto = 0;
		}
	}

	if (recovered) {
		tcp_try_undo_recovery(sk);
		return;
	}
	if (tcp_is_reno(tp)) {
		// Duplicates for new data sent after the time-out are emulated SACKs.
		if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
			tcp_add_reno_sack(sk);
		else if (flag & ACKF_SND_UNA_ADVANCED)
			tcp_reset_reno_sack(tp);
	}
	tcp_xmit_retransmit_queue(sk);
}

void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
			   bool is_dupack, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	bool do_lost = is_dupack ||
		       ((flag & ACKF_DATA_SACKED) && (tcp_fackets_out(tp) > tp->reordering));
	int fast_rexmit = 0;

	if (WARN_ON(!tp->packets_out && tp->sacked_out))
		tp->sacked_out = 0;
	if (WARN_ON(!tp->sacked_out && tp->fackets_out))
		tp->fackets_out = 0;

	// An ECN echo is congestion for sure: whatever follows, no undo.
	if (flag & ACKF_ECE)
		tp->prior_ssthresh = 0;

	if (tcp_check_sack_reneging(sk, flag))
		return;

	tcp_verify_left_out(tp);

	if (icsk->icsk_ca_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_out != 0);
		tp->retrans_stamp = 0;
	} else if (!before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_CWR:
			// CWR ends once the segment sent at its start is acknowledged past.
			if (tp->snd_una != tp->high_seq) {
				tcp_end_cwnd_reduction(sk);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;

		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tcp_reset_reno_sack(tp);
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_end_cwnd_reduction(sk);
			break;
		}
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & ACKF_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			if (tcp_try_undo_partial(sk, acked, prior_unsacked))
				return;
			// A partial ACK: the next hole is lost too, if the rules say so.
			do_lost = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
		}
		if (tcp_try_undo_dsack(sk)) {
			tcp_try_keep_open(sk);
			return;
		}
		break;
	case TCP_CA_Loss:
		tcp_process_loss(sk, flag, is_dupack);
		if (icsk->icsk_ca_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & ACKF_SND_UNA_ADVANCED)
				tcp_reset_reno_sack(tp);
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}

		if (icsk->icsk_ca_state <= TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);

		if (!tcp_time_to_recover(sk, flag)) {
			tcp_try_to_open(sk, flag, prior_unsacked);
			return;
		}

		// A lost MTU probe says the path MTU is smaller, not that it is congested.
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			tcp_mtup_probe_failed(sk);
			tp->snd_cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}

		tcp_enter_recovery(sk, flag & ACKF_ECE);
		fast_rexmit = 1;
	}

	if (do_lost)
		tcp_update_scoreboard(sk, fast_rexmit);
	tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
	tcp_xmit_retransmit_queue(sk);
}
