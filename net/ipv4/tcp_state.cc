// The receive-side state machine of a full TCP socket for every state but a clean ESTABLISHED
// segment (the fast path) and TIME-WAIT (mini-sockets): the segment-arrives steps of the
// original TCP description as hardened since, the active opener's handshake and what a valid
// RST does.
//
// Runs under the socket lock. Fields a lock-free poll reads (copied_seq and the rest of the
// receive side) are set before the state becomes ESTABLISHED, separated by a full barrier.
// A nonzero result asks the caller to answer with a reset; the segment is then the caller's.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_validate_internal.h"
#include "tcp_rcvbuf_internal.h"
#include "tcp_output_internal.h"
#include "tcp_cubic.h"
#include "route_internal.h"
#include <norvo/security.h>
#include <net/dst.h>
#include <norvo/skbuff.h>
#include <norvo/timekeeping.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>

void tcp_reset(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
	}
	// The error must be visible before the wake-up that reports it.
	smp_wmb();
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}
EXPORT_SYMBOL(tcp_reset);

// The algorithm's start: CUBIC, the default, without the call through its table.
static __always_inline void tcp_state_init_cc(struct sock *sk)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;

	if (ca_ops == &cubictcp)
		__bictcp_init(sk);
	else
		tcp_init_congestion_control(sk);
}

// Either end's step into ESTABLISHED checks the cached route once: IPv4's operation
// (inet_sk_rebuild_header) keeps a route still good, as a new connection's nearly always is,
// and that first test is made here, where the call through the table made a frame for it.
// A route gone stale, or another family, takes the operation, which tests again and routes anew.
static __always_inline void tcp_state_rebuild_header(struct sock *sk)
{
	const struct inet_connection_sock_af_ops *ops = inet_csk(sk)->icsk_af_ops;

	if (likely(ops == &ipv4_specific)) {
		struct dst_entry *dst = __sk_dst_get(sk);

		if (likely(dst && ipv4_dst_valid(dst)))
			return;
	}
	ops->rebuild_header(sk);
}

static unsigned int tcp_keepalive_time_when(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? tp->keepalive_time : (unsigned int)sysctl_tcp_keepalive_time;
}

// In line in the SYN-ACK's processing, where every active open is established. `oldstate` as
// for tcp_set_state_inline.
static __always_inline void __tcp_finish_connect(struct sock *sk, struct sk_buff *skb,
						 int oldstate = -1)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_set_state_inline(sk, TCP_ESTABLISHED, oldstate);
	if (skb) {
		icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
		security_inet_conn_established(sk, skb);
	}
	tcp_state_rebuild_header(sk);
	tcp_init_metrics(sk);
	tcp_state_init_cc(sk);
	// Idle time counts from the handshake, not from the SYN that may have waited long.
	tp->lsndtime = (u32)jiffies;
	__tcp_init_buffer_space(sk);
	if (sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, tcp_keepalive_time_when(tp));
	if (!tp->rx_opt.snd_wscale)
		__tcp_fast_path_on(tp, tp->snd_wnd);
	else
		tp->pred_flags = 0;
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
	}
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	__tcp_finish_connect(sk, skb);
}
EXPORT_SYMBOL(tcp_finish_connect);

// ---- small pieces of the handshake --------------------------------------------------------

static void tcp_ecn_rcv_synack(struct tcp_sock *tp, const struct tcphdr *th)
{
	if ((tp->ecn_flags & ECNF_OK) && (!th->ece || th->cwr))
		tp->ecn_flags &= ~ECNF_OK;
}

static void tcp_ecn_rcv_syn(struct tcp_sock *tp, const struct tcphdr *th)
{
	if ((tp->ecn_flags & ECNF_OK) && (!th->ece || !th->cwr))
		tp->ecn_flags &= ~ECNF_OK;
}

// A crossed SYN whose timestamp is older than one we already stored from this peer.
static bool tcp_synsent_paws_reject(const struct tcp_options_received *rx_opt)
{
	if (!rx_opt->saw_tstamp || !rx_opt->ts_recent_stamp || !rx_opt->ts_recent)
		return false;
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= 0)
		return false;
	return (long)get_seconds() < rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS;
}

// The one RTT sample a passive opener gets from its handshake (unless the SYN-ACK was
// retransmitted: then the sample could belong to either copy).
static void tcp_synack_rtt_meas(struct sock *sk, u32 synack_stamp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	long rtt_us = -1;
	u32 rto;

	// jiffies_to_usecs in line: one multiplication, its 32-bit product as that returns it.
	if (synack_stamp && !tp->total_retrans)
		rtt_us = (long)(unsigned int)(TICK_USEC * ((u32)jiffies - synack_stamp));
	if (tp->srtt_us)
		return;
	if (rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		rtt_us = (long)(unsigned int)(TICK_USEC * ((u32)jiffies - tp->rx_opt.rcv_tsecr));
	if (rtt_us < 0)
		return;
	__tcp_rtt_first_sample(sk, rtt_us);
	// Worked out once: min_t's operands are each evaluated twice.
	rto = __tcp_set_rto(tp);
	icsk->icsk_rto = min(rto, (u32)TCP_RTO_MAX);
	icsk->icsk_backoff = 0;
}

// The segment carries bytes past rcv_nxt (its FIN does not count).
static bool tcp_seg_has_new_data(const struct tcp_sock *tp, const struct sk_buff *skb,
				 const struct tcphdr *th)
{
	const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	return cb->end_seq != cb->seq && after(cb->end_seq - th->fin, tp->rcv_nxt);
}

static void tcp_arm_delack(struct sock *sk, unsigned long when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies + when;
	tcp_reset_deadline_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
}

void tcp_data_snd_check(struct sock *sk)
{
	__tcp_data_snd_check(sk);
}

// The state machine's segments hardly ever find data waiting to go (a connect's, an accepted
// socket's first, a close's): the push is called for only when there is, and the space's test,
// a flag and little more, stays in line.
static __always_inline void tcp_state_data_snd_check(struct sock *sk)
{
	if (unlikely(sk->sk_send_head))
		tcp_data_snd_check(sk);
	else
		__tcp_check_space(sk);
}

static bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack,
				    struct tcp_fastopen_cookie *cookie)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *data = nullptr;
	u16 mss = tp->rx_opt.mss_clamp;
	u16 try_exp = 0;
	bool syn_drop = false;

	// Only data still unacknowledged needs sending again: a SYN-ACK that covered it has
	// already taken it off the queue.
	if (tp->syn_data) {
		data = skb_peek(&sk->sk_write_queue);
		if (data == sk->sk_send_head)
			data = nullptr;
	}
	if (mss == tp->rx_opt.user_mss) {
		struct tcp_options_received opt = {};

		// The clamp is ours: the cache wants the peer's own MSS.
		tcp_clear_options(&opt);
		opt.user_mss = opt.mss_clamp = 0;
		tcp_parse_options(synack, &opt, 0, nullptr);
		mss = opt.mss_clamp;
	}
	if (!tp->syn_fastopen)
		cookie->len = -1;
	else if (tp->total_retrans)
		syn_drop = cookie->len < 0 && tp->syn_data;
	else if (cookie->len < 0 && !tp->syn_data)
		try_exp = tp->syn_fastopen_exp ? 2 : 1;
	tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);

	if (data) {
		struct sk_buff *skb = data;

		while (skb && skb != sk->sk_send_head) {
			if (__tcp_retransmit_skb(sk, skb))
				break;
			skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
		}
		tcp_rearm_rto(sk);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENACTIVEFAIL);
		return true;
	}
	tp->syn_data_acked = tp->syn_data;
	if (tp->syn_data_acked)
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENACTIVE);
	return false;
}

// ---- SYN-SENT -----------------------------------------------------------------------------

// tcp_mtup_init_sync_mss right after a tcp_sync_mss at the sock's own path MTU with every input
// of the size as it is now (header length, clamp, largest window, extension headers): that
// sync's size is the one worked out again, unless probing was on then or is now. Without
// probing, the size depends on none of the probe's fields: only they are reset, and the
// search's floor (the base MSS is a sysctl) and top (the clamp may be new) are worked out
// again. Probing on at the sync (its size then bounded by an older floor) or on now (a new
// floor and a stamp) takes the full form. In line in the SYN-ACK's processing, its one caller.
static __always_inline void tcp_mtup_init_synced_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct net *net = sock_net(sk);
	int search_high;

	if (icsk->icsk_mtup.enabled || net->ipv4.sysctl_tcp_mtu_probing > 1) {
		tcp_mtup_init_sync_mss(sk, icsk->icsk_pmtu_cookie);
		return;
	}
	search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_high = min(search_high, (int)icsk->icsk_pmtu_cookie);
	icsk->icsk_mtup.search_low = __tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
}

// 0 or 1 are final (1: reset; the segment is the caller's); -1 asks the caller to finish the
// segment (urgent data, push, free). `foc` receives the SYN-ACK's Fast Open cookie; it is null
// when the SYN asked for none and carried no data, and the cookie is then of no use.
static __always_inline int __tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb,
							   const struct tcphdr *th,
							   struct tcp_fastopen_cookie *foc)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u16 saved_clamp = tp->rx_opt.mss_clamp;
	const u32 seq = TCP_SKB_CB(skb)->seq;

	tcp_parse_options(skb, &tp->rx_opt, 0, foc);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;

	if (th->ack) {
		// Our SYN carries snd_una; the answer must acknowledge it and nothing unsent.
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) ||
		    after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
			goto reset_and_undo;
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, (u32)jiffies)) {
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_PAWSACTIVEREJECTED);
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard_and_undo;

		tcp_ecn_rcv_synack(tp, th);
		tp->snd_wl1 = seq;
		// The ACK syncs the size when the window grows the largest seen, as this first
		// one does unless it is zero; the size is needed there (the pacing rate).
		const u32 prior_max_window = tp->max_window;
		tcp_ack(sk, skb, ACKF_SLOWPATH);
		const u16 synced_header_len = tp->tcp_header_len;

		tp->rcv_nxt = seq + 1;
		tp->rcv_wup = tp->rcv_nxt;
		// The window of a SYN-ACK is never scaled.
		tp->snd_wnd = ntohs(th->window);
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = min(tp->window_clamp, 65535U);
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		if (tp->rx_opt.sack_ok && sysctl_tcp_fack)
			tcp_enable_fack(tp);

		// Of the size's inputs only the header length may have changed since.
		if (tp->max_window != prior_max_window && tp->tcp_header_len == synced_header_len)
			tcp_mtup_init_synced_mss(sk);
		else
			tcp_mtup_init_sync_mss(sk, icsk->icsk_pmtu_cookie);
		__tcp_initialize_rcv_mss(sk);

		tp->copied_seq = tp->rcv_nxt;
		smp_mb();
		__tcp_finish_connect(sk, skb, TCP_SYN_SENT);

		if (foc && (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, foc))
			return -1;

		if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept ||
		    icsk->icsk_ack.pingpong) {
			// Data is about to be written: let the ACK ride on it.
			inet_csk_schedule_ack(sk);
			icsk->icsk_ack.lrcvtime = (u32)jiffies;
			tcp_enter_quickack_mode(sk);
			tcp_arm_delack(sk, TCP_DELACK_MAX);
			goto discard;
		}
		// The SYN-ACK is done with before our ACK is built: it is the buffer the ACK takes,
		// as a spare kept for it would be.
		tcp_urg(sk, skb, th);
		tcp_send_ack_window(sk, 0, skb);
		tcp_state_data_snd_check(sk);
		return 0;
	}

	if (th->rst)
		goto discard_and_undo;
	if (tcp_synsent_paws_reject(&tp->rx_opt))
		goto discard_and_undo;

	if (th->syn) {
		// Crossed SYNs: both ends are active openers.
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		tp->rcv_nxt = seq + 1;
		tp->copied_seq = tp->rcv_nxt;
		tp->rcv_wup = tp->rcv_nxt;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = seq;
		tp->max_window = tp->snd_wnd;
		tcp_ecn_rcv_syn(tp, th);
		tcp_mtup_init_sync_mss(sk, icsk->icsk_pmtu_cookie);
		__tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		// Data on a crossed SYN is not accepted: the peer sends it again.
		goto discard;
	}

discard_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = saved_clamp;
discard:
	__kfree_skb(skb);
	return 0;

reset_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = saved_clamp;
	return 1;
}

// A Fast Open connect: the cookie is a buffer on the stack, and its guard is paid here rather
// than on every segment the state machine takes.
static noinline int tcp_rcv_synsent_fastopen(struct sock *sk, struct sk_buff *skb,
					     const struct tcphdr *th)
{
	struct tcp_fastopen_cookie foc = { .len = -1 };

	return __tcp_rcv_synsent_state_process(sk, skb, th, &foc);
}

// ---- the state machine --------------------------------------------------------------------

// SYN-RECV (a Fast Open child, or a crossed SYN) and an acceptable ACK.
static void tcp_synrecv_established(struct sock *sk, struct sk_buff *skb,
				    const struct tcphdr *th, struct request_sock *req)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 synack_stamp;

	if (req) {
		synack_stamp = tcp_rsk(req)->snt_synack;
		tp->total_retrans = req->num_retrans;
		reqsk_fastopen_remove(sk, req, false);
	} else {
		synack_stamp = tp->lsndtime;
		tcp_state_rebuild_header(sk);
		tcp_state_init_cc(sk);
		__tcp_mtup_init(sk);
		tp->copied_seq = tp->rcv_nxt;
		__tcp_init_buffer_space(sk);
	}
	smp_mb();
	tcp_set_state_inline(sk, TCP_ESTABLISHED, TCP_SYN_RECV);
	sk->sk_state_change(sk);
	if (sk->sk_socket)
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);

	// The window as sent, for the prediction below: the shift into snd_wnd loses no bit of it.
	const u32 wnd = ntohs(th->window);

	tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
	tp->snd_wnd = wnd << tp->rx_opt.snd_wscale;
	tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
	tcp_synack_rtt_meas(sk, synack_stamp);

	if (tp->rx_opt.tstamp_ok)
		tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
	if (req)
		tcp_rearm_rto(sk);
	else
		tcp_init_metrics(sk);
	__tcp_update_pacing_rate(sk);
	tp->lsndtime = (u32)jiffies;
	__tcp_initialize_rcv_mss(sk);
	__tcp_fast_path_on(tp, wnd);
}

// FIN-WAIT-1 and an ACK: 1 asks for a reset, 0 means the segment was consumed, -1 go on, and
// TCP_FINWAIT1_FIN go on with tcp_finwait1_fin.
enum { TCP_FINWAIT1_FIN = -2 };

static int tcp_finwait1_ack(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst;
	int tmo;

	if (tp->snd_una != tp->write_seq)
		return -1;
	tcp_set_state_inline(sk, TCP_FIN_WAIT2, TCP_FIN_WAIT1);
	sk->sk_shutdown |= SEND_SHUTDOWN;
	dst = __sk_dst_get(sk);
	if (dst)
		dst->pending_confirm = 1;

	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		return -1;
	}
	// An orphan cannot deliver new data to anyone: tell the peer at once.
	if (tp->linger2 < 0 || tcp_seg_has_new_data(tp, skb, th)) {
		tcp_done(sk);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONDATA);
		return 1;
	}
	tmo = tcp_fin_time(sk);
	if (tmo > TCP_TIMEWAIT_LEN) {
		inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
	} else if (sock_owned_by_user(sk)) {
		// The owner still holds the socket: a mini-socket cannot take over yet.
		inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
	} else if (th->fin) {
		// The FIN is about to move us on.
		return TCP_FINWAIT1_FIN;
	} else {
		tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
		__kfree_skb(skb);
		return 0;
	}
	return -1;
}

// The rest of tcp_rcv_state_process for an orphan that has just reached FIN-WAIT-2 with a
// segment carrying the peer's FIN and no new data (tcp_finwait1_ack saw to both). The FIN, taken
// in order, ends the socket: the FIN-WAIT-2 timer, armed before it, would only be stopped again.
// One that the receive queue drops (a closed window) leaves the socket here, and the timer is
// armed then.
static noinline int tcp_finwait1_fin(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	tcp_urg(sk, skb, th);
	// The bare FIN in order, as nearly every close ends: the receive queue would take it only
	// for the socket's end (tcp_fin moves the socket to TIME-WAIT and destroys it), to free it
	// again. What the queue's steps leave for the ACK, the TIME-WAIT sock and the counters is
	// kept: the sequence, the byte count, the ECN and D-SACK state, and the buffer's share of
	// the receive memory, which the ACK's window is worked out from. Only where its charge
	// fits the forward allocation already (no global total moves) and nothing is queued to
	// merge with: otherwise the queue decides, as it does for a closed window.
	if (cb->seq == tp->rcv_nxt && cb->end_seq == cb->seq + 1 && tcp_receive_window(tp) &&
	    skb_queue_empty(&sk->sk_receive_queue) &&
	    atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf &&
	    (!sk_has_account(sk) || (int)skb->truesize <= sk->sk_forward_alloc)) {
		int truesize = (int)skb->truesize;

		if (cb->tcp_flags & TCPHDR_CWR)
			tp->ecn_flags &= (u8)~ECNF_DEMAND_CWR;
		tp->rx_opt.dsack = 0;
		write_seqcount_begin(&tp->syncp);
		tp->bytes_received++;
		tp->rcv_nxt = cb->end_seq;
		write_seqcount_end(&tp->syncp);
		__kfree_skb(skb);
		atomic_add(truesize, &sk->sk_rmem_alloc);
		tcp_fin(sk);
		atomic_sub(truesize, &sk->sk_rmem_alloc);
		return 0;
	}
	tcp_data_queue(sk, skb);
	if (sk->sk_state != TCP_CLOSE) {
		tcp_state_data_snd_check(sk);
		if (inet_csk_ack_scheduled(sk))
			__tcp_ack_snd_check(sk, 1);
		if (sk->sk_state == TCP_FIN_WAIT2)
			inet_csk_reset_keepalive_timer(sk, (unsigned long)tcp_fin_time(sk));
	}
	return 0;
}

int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock *req;
	bool acceptable;
	int ack_res;
	int queued = 0;
	int ret;

	tp->rx_opt.saw_tstamp = 0;

	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->ack)
			return 1;
		if (th->rst)
			goto discard;
		if (th->syn) {
			if (th->fin)
				goto discard;
			if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
				return 1;
			// Data on a SYN is not kept: the SYN-ACK acknowledges only the SYN.
			consume_skb(skb);
			return 0;
		}
		goto discard;
	case TCP_SYN_SENT:
		if (unlikely(tp->syn_fastopen || tp->syn_data))
			queued = tcp_rcv_synsent_fastopen(sk, skb, th);
		else
			queued = __tcp_rcv_synsent_state_process(sk, skb, th, nullptr);
		if (queued >= 0)
			return queued;
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_state_data_snd_check(sk);
		return 0;
	}

	req = tp->fastopen_rsk;
	if (req) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		if (!tcp_check_req(sk, skb, req, true))
			goto discard;
	}

	if (!th->ack && !th->rst && !th->syn)
		goto discard;
	if (!tcp_validate_incoming_common(sk, skb, th, 0))
		return 0;

	ack_res = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT);
	acceptable = ack_res > 0;
	// An ACK of unsent data, or one so old that it was answered with a challenge, did not
	// come from our peer's view of the connection: its data must not be taken either. The
	// handshake states answer a refused ACK with a reset below.
	if (ack_res < 0 && !req && sk->sk_state != TCP_SYN_RECV)
		goto discard;

	switch (sk->sk_state) {
	case TCP_SYN_RECV:
		if (!acceptable)
			return 1;
		tcp_synrecv_established(sk, skb, th, req);
		break;
	case TCP_FIN_WAIT1:
		if (req) {
			if (!acceptable)
				return 1;
			reqsk_fastopen_remove(sk, req, false);
			tcp_rearm_rto(sk);
		}
		ret = tcp_finwait1_ack(sk, skb, th);
		if (ret >= 0)
			return ret;
		if (unlikely(ret == TCP_FINWAIT1_FIN))
			return tcp_finwait1_fin(sk, skb, th);
		break;
	case TCP_CLOSING:
		if (tp->snd_una == tp->write_seq) {
			tcp_time_wait(sk, TCP_TIME_WAIT, 0);
			goto discard;
		}
		break;
	case TCP_LAST_ACK:
		if (tp->snd_una == tp->write_seq) {
			tcp_update_metrics(sk);
			tcp_done(sk);
			goto discard;
		}
		break;
	}

	tcp_urg(sk, skb, th);

	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// The peer's FIN is behind us: nothing new may follow it.
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if ((sk->sk_shutdown & RCV_SHUTDOWN) && tcp_seg_has_new_data(tp, skb, th)) {
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONDATA);
			tcp_reset(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		// Neither data nor FIN (the handshake's last ACK, mostly): the queue would only
		// free it, as the discard below does.
		if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq)
			break;
		tcp_data_queue(sk, skb);
		queued = 1;
		break;
	}

	if (sk->sk_state != TCP_CLOSE) {
		tcp_state_data_snd_check(sk);
		if (inet_csk_ack_scheduled(sk))
			__tcp_ack_snd_check(sk, 1);
	}
	if (!queued) {
discard:
		// Mostly the handshake's and the close's ACKs: the next one this CPU sends can reuse it.
		skb_spare_keep_or_free_routed(skb);
	}
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_state_process);
