// TCP's per-socket timers: the transmit timer (retransmission, zero-window probe, early
// retransmit and loss probe share it through icsk_pending), the delayed-ACK timer, and the
// keepalive timer, which doubles as the FIN-WAIT-2 timer of orphans.
//
// Timer functions run in softirq context under the socket spinlock. While a process owns the
// socket they never touch protocol state: they flag the work in tsq_flags (holding a socket
// reference per flag) and tcp_release_cb runs it when the owner lets go. Every armed timer
// holds a socket reference that its function drops.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/snmp.h>
#include <net/netns/mib.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/log2.h>

// A route that keeps failing may be replaced: the route's own advice decides.
static void tcp_dst_negative_advice(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);

	if (dst && dst->ops->negative_advice) {
		struct dst_entry *ndst = dst->ops->negative_advice(dst);

		if (ndst != dst) {
			rcu_assign_pointer(sk->sk_dst_cache, ndst);
			sk_tx_queue_clear(sk);
		}
	}
}

// Gives the connection up: the pending soft error (an ICMP report) or a time-out.
static void tcp_write_err(struct sock *sk)
{
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	sk->sk_error_report(sk);
	tcp_done(sk);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONTIMEOUT);
}

// Too many orphans or no memory left: the socket is killed at once (with a reset when that
// can still help the peer). Returns 1 when it acted.
static int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int shift = 0;

	// An orphan idle for a long time is a better victim.
	if ((s32)(tcp_time_stamp - tp->lsndtime) > (s32)(2 * TCP_RTO_MAX) || !do_reset)
		shift++;
	if (sk->sk_err_soft)
		shift++;

	if (tcp_check_oom(sk, shift)) {
		// Catch an exceptional case, when the connection gets reset soon after a send.
		if ((s32)(tcp_time_stamp - tp->lsndtime) <= TCP_TIMEWAIT_LEN ||
		    (!tp->snd_wnd && !tp->packets_out))
			do_reset = true;
		if (do_reset)
			tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONMEMORY);
		return 1;
	}
	return 0;
}

static int tcp_orphan_retries(struct sock *sk, bool alive)
{
	int retries = sysctl_tcp_orphan_retries;

	// An ICMP error on a dead connection: kill it at once.
	if (sk->sk_err_soft && !alive)
		retries = 0;
	// 0 would mean giving up on the first time-out, which is not what the knob means.
	if (retries == 0 && alive)
		retries = TCP_ORPHAN_RETRIES;
	return retries;
}

// Black-hole detection: the path may drop large segments silently, so after repeated
// time-outs try smaller ones.
static void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
	struct net *net = sock_net(sk);

	if (!net->ipv4.sysctl_tcp_mtu_probing)
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		struct tcp_sock *tp = tcp_sk(sk);
		int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;

		if (mss > net->ipv4.sysctl_tcp_base_mss)
			mss = net->ipv4.sysctl_tcp_base_mss;
		if (mss < 68 - tp->tcp_header_len)
			mss = 68 - tp->tcp_header_len;
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	}
}

// When the oldest unanswered segment was first sent: the retransmission stamp, or the queue
// head's own send time when nothing has set the stamp; 0 with nothing queued.
static u32 tcp_retrans_start(struct sock *sk)
{
	u32 start_ts = tcp_sk(sk)->retrans_stamp;

	if (unlikely(!start_ts)) {
		struct sk_buff *head = tcp_write_queue_head(sk);

		if (head)
			start_ts = head->skb_mstamp.stamp_jiffies;
	}
	return start_ts;
}

// The next retransmission time-out, but never past the moment the user time-out ends the
// connection: a backed-off RTO would otherwise carry the give-up seconds beyond it.
static u32 tcp_rto_within_user_timeout(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 start_ts;
	s32 remaining;

	if (!icsk->icsk_user_timeout || ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
		return icsk->icsk_rto;
	start_ts = tcp_retrans_start(sk);
	if (!start_ts)
		return icsk->icsk_rto;
	remaining = (s32)(start_ts + icsk->icsk_user_timeout - tcp_time_stamp);
	if (remaining <= 0)
		return 1;
	return min(icsk->icsk_rto, (u32)remaining);
}

// Whether the retransmissions of the oldest segment have gone on for longer than `boundary`
// exponentially backed-off time-outs would take (or for `timeout` jiffies when that is set).
static bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout,
				  bool syn_set)
{
	unsigned int linear_backoff_thresh, start_ts;
	unsigned int rto_base = syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;

	if (!inet_csk(sk)->icsk_retransmits)
		return false;

	start_ts = tcp_retrans_start(sk);
	if (!start_ts)
		return false;

	if (likely(timeout == 0)) {
		linear_backoff_thresh = ilog2(TCP_RTO_MAX / rto_base);
		if (boundary <= linear_backoff_thresh)
			timeout = ((2 << boundary) - 1) * rto_base;
		else
			timeout = ((2 << linear_backoff_thresh) - 1) * rto_base +
				  (boundary - linear_backoff_thresh) * TCP_RTO_MAX;
	}
	return (s32)(tcp_time_stamp - start_ts - timeout) >= 0;
}

// Returns 1 when the connection was given up.
static int tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int retry_until;
	bool do_reset, syn_set = false;

	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (icsk->icsk_retransmits) {
			tcp_dst_negative_advice(sk);
			if (tp->syn_fastopen || tp->syn_data)
				tcp_fastopen_cache_set(sk, 0, NULL, true, 0);
			if (tp->syn_data)
				NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENACTIVEFAIL);
		}
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
						     : sysctl_tcp_syn_retries;
		syn_set = true;
	} else {
		if (retransmits_timed_out(sk, sysctl_tcp_retries1, 0, false)) {
			tcp_mtu_probing(icsk, sk);
			tcp_dst_negative_advice(sk);
		}

		retry_until = sysctl_tcp_retries2;
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;

			retry_until = tcp_orphan_retries(sk, alive);
			do_reset = alive || !retransmits_timed_out(sk, retry_until, 0, false);
			if (tcp_out_of_resources(sk, do_reset))
				return 1;
		}
	}

	if (retransmits_timed_out(sk, retry_until, syn_set ? 0 : icsk->icsk_user_timeout,
				  syn_set)) {
		tcp_write_err(sk);
		return 1;
	}
	return 0;
}

void tcp_delack_timer_handler(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	sk_mem_reclaim_partial(sk);

	if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		goto out;

	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		goto out;
	}
	icsk->icsk_ack.pending &= ~ICSK_ACK_TIMER;

	// A reader that did not get to run in time: process what it left on the prequeue.
	if (!skb_queue_empty(&tp->ucopy.prequeue)) {
		struct sk_buff *skb;

		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPSCHEDULERFAILED);
		while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != NULL)
			sk_backlog_rcv(sk, skb);
		tp->ucopy.memory = 0;
	}

	if (inet_csk_ack_scheduled(sk)) {
		if (!icsk->icsk_ack.pingpong) {
			// The delayed ACK came too late: wait less next time.
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
		} else {
			// The application is not answering fast enough: leave interactive mode.
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		}
		tcp_send_ack(sk);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_DELAYEDACKS);
	}

out:
	if (tcp_memory_pressure)
		sk_mem_reclaim(sk);
}

void tcp_delack_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_delack_timer_handler(sk);
	} else {
		inet_csk(sk)->icsk_ack.blocked = 1;
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_DELAYEDACKLOCKED);
		sock_owner_work_left(sk);
		// The deferred work holds a reference until tcp_release_cb runs it.
		if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
			sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_delack_timer);

static void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_send_head(sk);
	int max_probes;

	if (tp->packets_out || !head) {
		icsk->icsk_probes_out = 0;
		return;
	}

	// The probes count against the user time-out from the moment the first one of this run
	// was due (any ACK ends the run). Not from the send head's stamp: each probe that carries
	// its data re-stamps it, and the time-out would then only fire once a single back-off
	// interval exceeded it.
	if (!head->skb_mstamp.v64)
		skb_mstamp_get(&head->skb_mstamp);
	if (!icsk->icsk_probes_out) {
		icsk->icsk_probes_tstamp = tcp_time_stamp;
	} else if (icsk->icsk_user_timeout &&
		   (s32)(tcp_time_stamp - icsk->icsk_probes_tstamp) > (s32)icsk->icsk_user_timeout) {
		goto abort;
	}

	max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		const bool alive = inet_csk_rto_backoff(icsk, TCP_RTO_MAX) < TCP_RTO_MAX;

		max_probes = tcp_orphan_retries(sk, alive);
		if (!alive && icsk->icsk_backoff >= max_probes)
			goto abort;
		if (tcp_out_of_resources(sk, true))
			return;
	}

	if (icsk->icsk_probes_out > max_probes) {
abort:
		tcp_write_err(sk);
	} else {
		tcp_send_probe0(sk);
	}
}

// Doublings of the initial RTO that already reach the 120 s ceiling.
#define TCP_SYNACK_BACKOFF_MAX 8

// A passively opened Fast Open child has no request timer: its SYN-ACK is retransmitted from
// the child's own transmit timer.
static void tcp_fastopen_synack_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
						 : sysctl_tcp_synack_retries + 1;
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	if (req->rsk_ops->syn_ack_timeout)
		req->rsk_ops->syn_ack_timeout(req);

	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	// Without the request's own route the SYN-ACK may not go out; the timer retries anyway.
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	// TCP_SYNCNT allows up to 127 time-outs: past the ceiling the shift would overflow.
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
				  req->num_timeout < TCP_SYNACK_BACKOFF_MAX
					  ? TCP_TIMEOUT_INIT << req->num_timeout
					  : TCP_RTO_MAX,
				  TCP_RTO_MAX);
}

void tcp_retransmit_timer(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);

	if (tp->fastopen_rsk) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		tcp_fastopen_synack_timer(sk);
		return;
	}
	if (!tp->packets_out)
		return;

	WARN_ON(tcp_write_queue_empty(sk));

	tp->tlp_high_seq = 0;

	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
	    !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		// The peer shrank its window to nothing while data was in flight. Keep
		// retransmitting the head as a probe, without backing off, as long as it still
		// acknowledges something now and then.
		struct inet_sock *inet = inet_sk(sk);

		if (net_ratelimit())
			pr_debug("Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
				 &inet->inet_daddr, ntohs(inet->inet_dport), inet->inet_num,
				 tp->snd_una, tp->snd_nxt);
		if ((s32)(tcp_time_stamp - tp->rcv_tstamp) > (s32)TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk);
		tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
		__sk_dst_reset(sk);
		goto out_reset_timer;
	}

	if (tcp_write_timeout(sk))
		return;

	if (icsk->icsk_retransmits == 0) {
		int mib_idx;

		if (icsk->icsk_ca_state == TCP_CA_Recovery) {
			mib_idx = tp->rx_opt.sack_ok ? NORVO_MIB_TCPSACKRECOVERYFAIL
						     : NORVO_MIB_TCPRENORECOVERYFAIL;
		} else if (icsk->icsk_ca_state == TCP_CA_Loss) {
			mib_idx = NORVO_MIB_TCPLOSSFAILURES;
		} else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out) {
			mib_idx = tp->rx_opt.sack_ok ? NORVO_MIB_TCPSACKFAILURES
						     : NORVO_MIB_TCPRENOFAILURES;
		} else {
			mib_idx = NORVO_MIB_TCPTIMEOUTS;
		}
		NET_INC_STATS_BH(net, mib_idx);
	}

	tcp_enter_loss(sk);

	if (tcp_retransmit_skb(sk, tcp_write_queue_head(sk)) > 0) {
		// Refused by the local queue: nothing reached the wire, so this is not an
		// unanswered retransmission. Try again soon without backing off.
		if (!icsk->icsk_retransmits)
			icsk->icsk_retransmits = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
					  min(icsk->icsk_rto, TCP_RESOURCE_PROBE_INTERVAL),
					  TCP_RTO_MAX);
		return;
	}

	icsk->icsk_backoff++;
	icsk->icsk_retransmits++;

out_reset_timer:
	// A thin stream cannot trigger fast retransmit, so linear time-outs keep it alive for
	// the first few losses; anything else backs off exponentially.
	if (sk->sk_state == TCP_ESTABLISHED &&
	    (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) && tcp_stream_is_thin(tp) &&
	    icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
		icsk->icsk_backoff = 0;
		icsk->icsk_rto = min(__tcp_set_rto(tp), TCP_RTO_MAX);
	} else {
		icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_rto_within_user_timeout(sk),
				  TCP_RTO_MAX);
	if (retransmits_timed_out(sk, sysctl_tcp_retries1 + 1, 0, false))
		__sk_dst_reset(sk);
}
EXPORT_SYMBOL(tcp_retransmit_timer);

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int event;

	if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
		goto out;

	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		goto out;
	}

	event = icsk->icsk_pending;
	switch (event) {
	case ICSK_TIME_EARLY_RETRANS:
		tcp_resume_early_retransmit(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_send_loss_probe(sk);
		break;
	case ICSK_TIME_RETRANS:
		icsk->icsk_pending = 0;
		tcp_retransmit_timer(sk);
		break;
	case ICSK_TIME_PROBE0:
		icsk->icsk_pending = 0;
		tcp_probe_timer(sk);
		break;
	}

out:
	sk_mem_reclaim(sk);
}

void tcp_write_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_write_timer_handler(sk);
	} else {
		sock_owner_work_left(sk);
		// The deferred work holds a reference until tcp_release_cb runs it.
		if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
			sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_write_timer);

void tcp_syn_ack_timeout(const struct request_sock *req)
{
	struct net *net = req->rsk_listener ? sock_net(req->rsk_listener) : req->__req_common.skc_net;

	NET_INC_STATS_BH(net, NORVO_MIB_TCPTIMEOUTS);
}
EXPORT_SYMBOL(tcp_syn_ack_timeout);

void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;

	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}
EXPORT_SYMBOL_GPL(tcp_set_keepalive);

void tcp_keepalive_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 elapsed;

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		// Try again shortly.
		inet_csk_reset_keepalive_timer(sk, HZ / 20);
		goto out;
	}

	if (sk->sk_state == TCP_LISTEN) {
		pr_err("Hmm... keepalive on a LISTEN ???\n");
		goto out;
	}

	if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		if (tp->linger2 >= 0) {
			const int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;

			if (tmo > 0) {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
		tcp_send_active_reset(sk, GFP_ATOMIC);
		goto death;
	}

	if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
		goto out;

	elapsed = keepalive_time_when(tp);

	// Keepalives are only for idle connections: data in flight has its own timers.
	if (tp->packets_out || tcp_send_head(sk))
		goto resched;

	elapsed = keepalive_time_elapsed(tp);

	if (elapsed >= (u32)keepalive_time_when(tp)) {
		// With a user time-out, it alone decides when to stop probing (once at least
		// one probe went unanswered); otherwise the probe count does.
		if ((icsk->icsk_user_timeout != 0 && elapsed >= icsk->icsk_user_timeout &&
		     icsk->icsk_probes_out > 0) ||
		    (icsk->icsk_user_timeout == 0 &&
		     icsk->icsk_probes_out >= keepalive_probes(tp))) {
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_write_err(sk);
			goto out;
		}
		if (tcp_write_wakeup(sk) <= 0) {
			icsk->icsk_probes_out++;
			elapsed = keepalive_intvl_when(tp);
		} else {
			// The local queue refused the probe: retry soon.
			elapsed = TCP_RESOURCE_PROBE_INTERVAL;
		}
	} else {
		elapsed = keepalive_time_when(tp) - elapsed;
	}

	sk_mem_reclaim(sk);

resched:
	inet_csk_reset_keepalive_timer(sk, elapsed);
	goto out;

death:
	tcp_done(sk);

out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_keepalive_timer);

void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer);
}
EXPORT_SYMBOL(tcp_init_xmit_timers);
