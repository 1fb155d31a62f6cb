// The push's send tests, its after-send steps and the push of a lone buffer, shared by the file
// that owns them, whose loop and FIN push take them, and the short write, which takes the lone
// push in its own frame: a call there cost a frame set up and torn down for every write. Every
// other caller keeps the out-of-line forms in tcp_push.cc.
#pragma once

#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_output_internal.h"

// Out of line in tcp_push.cc: an idle window decays only now and then.
extern "C" void tcp_cwnd_application_limited(struct sock *sk);

static __always_inline void __tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb,
						   unsigned int mss_now)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// The segmentation fields live in the shared area: another user would see them change.
	WARN_ON_ONCE(skb_cloned(skb));
	if (skb->len <= mss_now || skb->ip_summed != CHECKSUM_PARTIAL) {
		tcp_skb_pcount_set(skb, 1);
		shinfo->gso_size = 0;
		shinfo->gso_type = 0;
	} else {
		tcp_skb_pcount_set(skb, (int)DIV_ROUND_UP(skb->len, mss_now));
		shinfo->gso_size = (unsigned short)mss_now;
		shinfo->gso_type = (unsigned short)sk->sk_gso_type;
	}
}

static __always_inline int __tcp_init_tso_segs(struct sock *sk, struct sk_buff *skb,
					       unsigned int mss_now)
{
	int tso_segs = tcp_skb_pcount(skb);

	if (!tso_segs || (tso_segs > 1 && tcp_skb_mss(skb) != (int)mss_now)) {
		__tcp_set_skb_tso_segs(sk, skb, mss_now);
		tso_segs = tcp_skb_pcount(skb);
	}
	return tso_segs;
}

// Minshall's variant: only one sub-MSS segment may be unacknowledged at a time.
static bool tcp_minshall_check(const struct tcp_sock *tp)
{
	return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

static bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
	return partial && ((nonagle & NAGLEF_CORK) ||
			   (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

static __always_inline bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb,
			   unsigned int cur_mss, int nonagle)
{
	if (nonagle & NAGLEF_PUSH)
		return true;
	// Urgent data and the FIN are worth a segment of their own.
	if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

// tcp_nagle_test for a lone short buffer, its commonest answer first: with nothing in flight
// only a cork holds a small segment back, so without one it goes whatever else holds.
static __always_inline bool tcp_nagle_test_lone(const struct tcp_sock *tp,
						const struct sk_buff *skb, unsigned int cur_mss,
						int nonagle)
{
	if (!tp->packets_out && !(nonagle & NAGLEF_CORK))
		return true;
	return tcp_nagle_test(tp, skb, cur_mss, nonagle);
}

static unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	u32 in_flight, cwnd, halfcwnd;

	// A lone FIN must not wait for the window: the connection could not close otherwise.
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	in_flight = tcp_packets_in_flight(tp);
	cwnd = tp->snd_cwnd;
	if (in_flight >= cwnd)
		return 0;
	// At most half the window in one burst, so ACK clocking keeps working.
	halfcwnd = max(cwnd >> 1, 1U);
	return min(halfcwnd, cwnd - in_flight);
}

// With `defer` the retransmission timer's move that falls due is left to the caller, which arms
// an earlier deadline next: true when one fell due.
// `last`: the buffer is the queue's last. `pcount`: its segment count when the caller knows it,
// else 0.
static __always_inline bool __tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb,
						      bool defer = false, bool last = false,
						      u32 pcount = 0)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 prior_packets = tp->packets_out;
	bool due = false;

	if (last)
		sk->sk_send_head = nullptr;
	else
		tcp_advance_send_head(sk, skb);
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	tp->packets_out += pcount ? pcount : (u32)tcp_skb_pcount(skb);
	if (!prior_packets || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		if (defer)
			due = __tcp_rearm_rto_deadline(sk);
		else
			__tcp_rearm_rto(sk);
	}
	NET_ADD_STATS(sock_net(sk), NORVO_MIB_TCPORIGDATASENT,
		      pcount ? pcount : (u32)tcp_skb_pcount(skb));
	return due;
}

static __always_inline void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (!before(tp->snd_una, tp->max_packets_seq) || tp->packets_out > tp->max_packets_out) {
		tp->max_packets_out = tp->packets_out;
		tp->max_packets_seq = tp->snd_nxt;
		tp->is_cwnd_limited = is_cwnd_limited;
	}

	if (tcp_is_cwnd_limited(sk)) {
		tp->snd_cwnd_used = 0;
		tp->snd_cwnd_stamp = tcp_time_stamp;
	} else {
		if (tp->packets_out > tp->snd_cwnd_used)
			tp->snd_cwnd_used = tp->packets_out;
		if (sysctl_tcp_slow_start_after_idle &&
		    (s32)(tcp_time_stamp - tp->snd_cwnd_stamp) >= (s32)icsk->icsk_rto)
			tcp_cwnd_application_limited(sk);
	}
}

// The least loss-probe delay, 10 ms in whole ticks rounded up as msecs_to_jiffies rounds, fixed
// at build time instead of converted on every send.
#define TCP_TLP_MIN_TIMEOUT ((u32)((10 + MSEC_PER_SEC / HZ - 1) / (MSEC_PER_SEC / HZ)))

// In line in tcp_write_xmit, which arms the probe after every send.
// `arm`: the timer follows the probe's deadline; without, only the deadline is set, for a caller
// that leaves the timer to the release of the sock it owns. `rearmed`: the caller has just set
// the retransmission deadline for the segment it sent, the queue's last, and nothing since has
// changed the timer's kind: the kind is the retransmission's, something is in flight and
// nothing is left to send, which the tests of those would read back from the sock.
// `deadline_given` (with `rearmed`): the caller has worked out that deadline, `rto_left` from
// now, and not stored it, nor the timer's kind (the short write's push): the probe's deadline
// and kind replace them, and a caller whose probe is not taken stores them.
template <bool arm = true, bool rearmed = false, bool deadline_given = false>
static __always_inline bool __tcp_schedule_loss_probe(struct sock *sk, unsigned long rto_left = 0)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 rtt = (u32)tcp_usecs_to_jiffies(tp->srtt_us >> 3);
	u32 timeout, tlp_time_stamp, rto_time_stamp;

	if (!rearmed) {
		if (WARN_ON_ONCE(icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS))
			return false;
		if (WARN_ON_ONCE(icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)) {
			tcp_rearm_rto(sk);
			return false;
		}
	}
	// A Fast Open child still in the handshake keeps its SYN-ACK timer. The short write's sock
	// is in that state only as such a child, whose deadline its push finds not due.
	if (!deadline_given && sk->sk_state == TCP_SYN_RECV)
		return false;
	if (!rearmed && icsk->icsk_pending != ICSK_TIME_RETRANS)
		return false;
	if (sysctl_tcp_early_retrans < 3 || !tp->srtt_us || (!rearmed && !tp->packets_out) ||
	    !tcp_is_sack(tp) || icsk->icsk_ca_state != TCP_CA_Open)
		return false;
	// More can be sent now: the next new segment will show any loss soon enough. The queue is
	// looked at first: a push that sent all it had leaves nothing, and the flight need not be
	// counted.
	if (!rearmed && tcp_send_head(sk) && tp->snd_cwnd > tcp_packets_in_flight(tp))
		return false;

	timeout = rtt << 1;
	// A lone segment may be held by the peer's delayed ACK.
	if (tp->packets_out == 1)
		timeout = max(timeout, rtt + (rtt >> 1) + TCP_DELACK_MAX);
	timeout = max(timeout, TCP_TLP_MIN_TIMEOUT);

	// Never later than the retransmission it stands in for.
	if (deadline_given) {
		if (timeout > rto_left)
			timeout = (u32)rto_left;
	} else {
		tlp_time_stamp = tcp_time_stamp + timeout;
		rto_time_stamp = (u32)icsk->icsk_timeout;
		if ((s32)(tlp_time_stamp - rto_time_stamp) > 0) {
			s32 delta = (s32)(rto_time_stamp - tcp_time_stamp);

			if (delta > 0)
				timeout = (u32)delta;
		}
	}
	if (arm) {
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
	} else {
		// inet_csk_reset_xmit_timer's deadline, without the move.
		if (timeout > TCP_RTO_MAX)
			timeout = TCP_RTO_MAX;
		icsk->icsk_pending = ICSK_TIME_LOSS_PROBE;
		icsk->icsk_timeout = jiffies + timeout;
	}
	return true;
}

// Keep about two buffers or a millisecond of pacing in the host's queues; completions restart
// us through the tasklet.
static __always_inline bool tcp_small_queue_full(struct sock *sk, const struct sk_buff *skb)
{
	unsigned int limit = max(2 * skb->truesize, sk->sk_pacing_rate >> 10);

	limit = min(limit, (unsigned int)sysctl_tcp_limit_output_bytes);
	if ((unsigned int)atomic_read(&sk->sk_wmem_alloc) <= limit)
		return false;
	set_bit(TSQ_THROTTLED, &tcp_sk(sk)->tsq_flags);
	// A completion may have freed room between the test and the flag.
	smp_mb__after_atomic();
	return (unsigned int)atomic_read(&sk->sk_wmem_alloc) > limit;
}

// After a push: the loss probe and the window's use follow what went out; true when data waits
// with nothing out to bring an ACK.
static __always_inline bool tcp_write_xmit_done(struct sock *sk, unsigned int sent_pkts,
						int push_one, bool is_cwnd_limited)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (likely(sent_pkts)) {
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += sent_pkts;
		if (push_one != 2)
			__tcp_schedule_loss_probe(sk);
		tcp_cwnd_validate(sk, is_cwnd_limited);
		return false;
	}
	return push_one == 2 || (!tp->packets_out && tcp_send_head(sk));
}

// The push of a write that left the send head alone in the queue and within one segment: the
// one turn of tcp_write_xmit's loop that it would take, without what the loop keeps for offload
// buffers, repaired queues and loss probes. Anything else, and a socket that probes its path,
// goes to tcp_write_xmit before this has changed anything. `tested`: the queue's shape is
// tested here (tcp_write_xmit_lone, for the FIN's push); without, the caller has found the send
// head the queue's last on a sock not in repair, whose options are plain (tcp_options_plain)
// (__tcp_write_xmit_lone, for the short write, which knows it from the buffer it has just
// queued and the segment size it has just worked out). The length is tested in both: the test
// also spares the segment count's set-up one of its own. The short write's is tested against a
// segment less a byte, as the write found it, which leaves the small segment's mark no test of its
// own; a segment's worth goes to the loop, which sends it as it would. Two bodies, so that neither caller
// pays a frame more than it did for one: the FIN's push in its established path, which an
// in-line test made take more registers, the short write for the tests it does not need.
// The distance below which a timer takes no automatic slack (the timer wheel's apply_slack).
constexpr long TCP_ARM_DEFER_NEAR = 256;

// `fresh`: the send head is a buffer just built and queued, never cloned nor sent, with its
// companion free, as the short write's is and the FIN's own buffer that the close has just
// queued (tcp_push_new_fin): it is cloned without the tests of a buffer that may have been out
// before, nor an allocation that could fail, its transmit's body in the caller's frame.
// Every caller pushes as from softirq context, with the sock's own reserve rights: the mask is
// worked out here, which spares the short write a fourth argument on the stack, and where it is
// used, which the short write's own transmit, a fresh buffer's clone, is not.
static __always_inline gfp_t tcp_push_lone_gfp(const struct sock *sk)
{
	return GFP_ATOMIC | (sk->sk_allocation & __GFP_MEMALLOC);
}

// `written` (the short write's own, in its frame): the send head, a fresh buffer that holds the
// write's bytes alone, fewer than the segment size the write has worked out and passed: its
// length needs no test, and its answer still serves the tests that follow.
template <bool tested, bool fresh = !tested>
static __always_inline bool tcp_write_xmit_lone_body(struct sock *sk, unsigned int mss_now,
						      int nonagle, struct sk_buff *written = nullptr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = written ? written : tcp_send_head(sk);
	bool is_cwnd_limited = false, rto_due;
	unsigned int sent_pkts;
	// The short write's retransmission deadline, from now, while not yet stored.
	unsigned long rto_left = 0;

	// The close's own FIN buffer (tcp_push_new_fin), as the close has just queued it: the send
	// head and the queue's last, of no length, one segment and flagged FIN, which the flight's
	// window and Nagle's rule never hold back. The tests that those answer are left out for it,
	// and the caller has made the test of a queue for the loop: its form takes no MSS.
	constexpr bool new_fin = tested && fresh;

	if (written && skb->len >= mss_now)
		__builtin_unreachable();
	if (!new_fin &&
	    unlikely((tested && (!skb || !tcp_skb_is_last(sk, skb) || tp->repair)) ||
		     (!written && (tested ? skb->len > mss_now : skb->len >= mss_now)) ||
		     inet_csk(sk)->icsk_mtup.enabled))
		return tcp_write_xmit(sk, mss_now, nonagle, 0, tcp_push_lone_gfp(sk));

	// The short write's buffer is the one it has just set up, never sent nor cloned, with no
	// segment count and its segmentation fields clear: within a segment, it is one.
	if (tested && !new_fin)
		__tcp_init_tso_segs(sk, skb, mss_now);
	else if (!tested)
		tcp_skb_pcount_set(skb, 1);
	// The short write's buffer carries no FIN, which alone the window does not hold back: the
	// window's test is the flight's, whose room is all the lone form asks of it.
	if (new_fin ? false
		    : tested ? !tcp_cwnd_test(tp, skb) : tcp_packets_in_flight(tp) >= tp->snd_cwnd) {
		is_cwnd_limited = true;
		goto unsent;
	}
	// Within a segment, as tested above: the buffer's end is the end of what it sends.
	// The FIN's push has its answer in the full test's first branches; the short write's
	// buffer carries no FIN.
	if (unlikely(after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp))) ||
	    unlikely(!(new_fin || (tested ? tcp_nagle_test(tp, skb, mss_now, nonagle)
					  : tcp_nagle_test_lone(tp, skb, mss_now, nonagle)))))
		goto unsent;
	if (tcp_small_queue_full(sk, skb))
		goto unsent;
	// The short write's transmit in this frame, its options plain, and the close's own FIN's
	// (tcp_push_new_fin, the only sender of a fresh FIN, where the call to the body's one copy
	// was): any other buffer's is out of line.
	if (unlikely(!tested ? (__tcp_transmit_skb<false, true, false, true, true>(
				       sk, skb, 1, tcp_push_lone_gfp(sk), 0))
			     : fresh ? (__tcp_transmit_skb<false, true>(sk, skb, 1,
									tcp_push_lone_gfp(sk), 0))
				     : tcp_transmit_skb(sk, skb, 1, tcp_push_lone_gfp(sk))))
		goto unsent;
	// The buffer is the queue's last, as tested on entry, and the short write's is one
	// segment, as counted above.
	sent_pkts = tested && !new_fin ? (unsigned int)tcp_skb_pcount(skb) : 1;
	if (tested) {
		rto_due = __tcp_event_new_data_sent(sk, skb, true, true, sent_pkts);
	} else {
		// __tcp_event_new_data_sent, with the retransmission deadline that falls due worked
		// out and not yet stored: the loss probe, which nearly always follows, replaces it.
		// Its buffer is shorter than a segment: the small segment's mark is its end too.
		u32 prior_packets = tp->packets_out, end_seq = TCP_SKB_CB(skb)->end_seq;
		u8 pending = inet_csk(sk)->icsk_pending;

		sk->sk_send_head = nullptr;
		tp->snd_nxt = end_seq;
		tp->snd_sml = end_seq;
		tp->packets_out = prior_packets + 1;
		bool head_timed = tcp_pending_head_timed(pending);

		rto_due = (!prior_packets || head_timed) && !tp->fastopen_rsk;
		if (rto_due)
			rto_left = tcp_rto_deadline_delta(sk, head_timed);
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPORIGDATASENT);
	}
	if (tested && (new_fin || skb->len < sent_pkts * mss_now))
		tp->snd_sml = TCP_SKB_CB(skb)->end_seq;

	// tcp_write_xmit_done, with the retransmission timer's move left to the loss probe: the
	// probe's deadline replaces the retransmission deadline in the sock, and only the
	// deadline kept there decides what the timer does when it fires. Without a probe the
	// timer moves to the retransmission deadline.
	// Nearly always Open: the one test of the state serves the loss probe's test of it too.
	if (unlikely(inet_csk(sk)->icsk_ca_state != TCP_CA_Open) && tcp_in_cwnd_reduction(sk))
		tp->prr_out += sent_pkts;
	// The passive closer's FIN, pushed under the owner's lock (close, shutdown), leaves the timer
	// to the release, which arms it for the deadline set here, or runs the timer's work if the
	// deadline has passed meanwhile, as a timer firing under the lock would have left it to the
	// release too. The peer, which closed first, acks the FIN at once: on a near path its ACK
	// waits in the owner's backlog, and the release that takes it finds nothing left to arm.
	// Only a deadline near enough to take no automatic slack is left: an arming at the release
	// then fires at the very jiffy the push's own would have. A timer still pending from the
	// data before mostly serves as it is, at no cost: it is left to the arming.
	// A deadline that fell due is the retransmission's, just set for the queue's last segment:
	// the probe takes it as set, without the tests of the timer's kind, the flight and the queue
	// that those stores answer, and the timer follows whether the probe is taken or not.
	if (tested && sk->sk_state == TCP_LAST_ACK &&
	    !timer_pending(&inet_csk(sk)->icsk_retransmit_timer) && sock_owned_by_user(sk)) {
		if (rto_due ? (__tcp_schedule_loss_probe<false, true>(sk), true)
			    : __tcp_schedule_loss_probe<false>(sk)) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			if ((long)(icsk->icsk_timeout - jiffies) < TCP_ARM_DEFER_NEAR)
				set_bit(TCP_WRITE_TIMER_ARM_DEFERRED, &tp->tsq_flags);
			else
				tcp_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer,
							 icsk->icsk_timeout);
		}
	} else if (rto_due) {
		if (!__tcp_schedule_loss_probe<true, true, !tested>(sk, rto_left)) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			if (!tested) {
				icsk->icsk_pending = ICSK_TIME_RETRANS;
				icsk->icsk_timeout = jiffies + rto_left;
			}
			tcp_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer,
						 icsk->icsk_timeout);
		}
	} else {
		tcp_schedule_loss_probe(sk);
	}
	tcp_cwnd_validate(sk, is_cwnd_limited);
	return false;
unsent:
	return tcp_write_xmit_done(sk, 0, 0, is_cwnd_limited);
}

// __tcp_push_pending_frames(sk, cur_mss, NAGLEF_OFF) for a FIN that the close has just queued in a buffer of its own from a pair, as the send head and the queue's last:
// the lone form's tests without those this buffer answers (its place, length, segment count and
// the flight's window, which never holds a lone FIN back), its clone without the tests of a
// buffer that may have been out before. The lone form sends it without the MSS, which only the
// general paths take: the options' share of it is worked out for them alone. In line in the
// close's FIN (tcp_send_fin_reclaim), its one caller, with the FIN's transmit: that frame has
// no stack guard, as tcp_transmit_skb, whose body the transmit is, has none.
static __always_inline void tcp_push_new_fin(struct sock *sk, u32 mss_synced)
{
	unsigned char state = sk->sk_state;

	if (unlikely(state == TCP_ESTABLISHED)) {
		__tcp_push_pending_frames(sk, tcp_current_mss_options(sk, mss_synced), NAGLEF_OFF);
		return;
	}
	if (state == TCP_CLOSE)
		return;
	// The lone form's own test of a queue it hands to the loop, made here for the MSS.
	if (unlikely(tcp_sk(sk)->repair || inet_csk(sk)->icsk_mtup.enabled)) {
		if (!tcp_write_xmit(sk, tcp_current_mss_options(sk, mss_synced), NAGLEF_OFF, 0,
				    tcp_push_lone_gfp(sk)))
			return;
	} else if (!tcp_write_xmit_lone_body<true, true>(sk, 0, NAGLEF_OFF)) {
		return;
	}
	tcp_push_pending_probe(sk);
}
