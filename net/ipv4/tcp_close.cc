// Ending a connection from user space: close (discard unread data, FIN or reset, lingering,
// then the socket lives on as an orphan the protocol finishes), shutdown of the sending side,
// and the abortive disconnect that leaves a reusable socket.
//
// tcp_close holds the socket lock until the socket is orphaned, then the socket spinlock with
// bottom halves off while the orphan's fate is decided, so softirq processing never sees it
// half-decided; its own reference keeps the socket alive across the switch. Shutdown and
// disconnect run under the socket lock.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "af_inet_internal.h"
#include <net/snmp.h>
#include <net/stream.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <norvo/bottom_half.h>
#include <norvo/interrupt.h>
#include <norvo/export.h>
#include <net/dst.h>
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <norvo/string.h>

// Next state on close, indexed by the current one; TCP_ACTION_FIN asks for a FIN.
#define TCP_STATE_MASK 0xF
#define TCP_ACTION_FIN (1 << 7)

static const unsigned char new_state[16] = {
	/* current state:        new state:      action: */
	[0] = TCP_CLOSE,
	[TCP_ESTABLISHED] = TCP_FIN_WAIT1 | TCP_ACTION_FIN,
	[TCP_SYN_SENT] = TCP_CLOSE,
	[TCP_SYN_RECV] = TCP_FIN_WAIT1 | TCP_ACTION_FIN,
	[TCP_FIN_WAIT1] = TCP_FIN_WAIT1,
	[TCP_FIN_WAIT2] = TCP_FIN_WAIT2,
	[TCP_TIME_WAIT] = TCP_CLOSE,
	[TCP_CLOSE] = TCP_CLOSE,
	[TCP_CLOSE_WAIT] = TCP_LAST_ACK | TCP_ACTION_FIN,
	[TCP_LAST_ACK] = TCP_LAST_ACK,
	[TCP_LISTEN] = TCP_CLOSE,
	[TCP_CLOSING] = TCP_CLOSING,
	[TCP_NEW_SYN_RECV] = TCP_CLOSE,
};

// In line, as the state change in it is: every connection's close runs it.
static __always_inline int tcp_close_state(struct sock *sk)
{
	int next = (int)new_state[sk->sk_state & TCP_STATE_MASK];
	int ns = next & TCP_STATE_MASK;

	tcp_set_state_inline(sk, ns);
	return next & TCP_ACTION_FIN;
}

void tcp_shutdown(struct sock *sk, int how)
{
	// Receiving needs no action here: the generic layer recorded it in sk_shutdown.
	if (!(how & SEND_SHUTDOWN))
		return;

	if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}
EXPORT_SYMBOL(tcp_shutdown);

// Payload bytes of a received buffer; a FIN takes a sequence number but carries no data.
static u32 tcp_unread_len(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq -
	       ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) ? 1 : 0);
}

// In line in tcp_release, the way every TCP socket of this family closes; tcp_close is the
// protocol's close for the rest (IPv6, the kernel's own sockets).
static __always_inline void __tcp_close(struct sock *sk, long timeout)
{
	struct sk_buff *skb;
	u32 data_was_unread = 0;
	int state, cur;

	lock_sock(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;

	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}

	// Unread data is thrown away; the peer must learn that it was lost (below). The queue is
	// mostly empty here: one compare for that, where the loop's test also asks for a null head.
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
			data_was_unread += tcp_unread_len(skb);
			__kfree_skb(skb);
		}
	}

	// The freed memory goes back before anything else is decided, except for a FIN, whose
	// charge takes the reclaim with it (neither the state change nor the buffer's allocation
	// reads the socket's memory).
	if (sk->sk_state == TCP_CLOSE) {
		// Already reset by the peer: nothing to tell it.
		sk_mem_reclaim(sk);
		goto adjudge_to_death;
	}

	if (unlikely(tcp_sk(sk)->repair)) {
		sk_mem_reclaim(sk);
		sk->sk_prot->disconnect(sk, 0);
	} else if (data_was_unread) {
		sk_mem_reclaim(sk);
		// A FIN would claim that everything sent was read.
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		sk_mem_reclaim(sk);
		sk->sk_prot->disconnect(sk, 0);
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_send_fin_reclaim(sk);
	} else {
		sk_mem_reclaim(sk);
	}

	// Without a linger time there is nothing to wait for, and the wait's frame would be set up
	// only to find that out.
	if (timeout)
		sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	state = sk->sk_state;
	sock_hold(sk);
	sock_orphan(sk);

	// Processes the backlog: a reset or the peer's FIN may arrive now.
	release_sock(sk);

	local_bh_disable();
	bh_lock_sock(sk);
	WARN_ON(sock_owned_by_user(sk));

	this_cpu_inc(*sk->sk_prot->orphan_count);

	// From here the state changes only where this code sets it, under the spinlock: it is read
	// once, where each test of the volatile field would load it again.
	cur = sk->sk_state;

	// Destroyed by the backlog processing while we were away.
	if (state != TCP_CLOSE && cur == TCP_CLOSE)
		goto out;

	if (cur == TCP_FIN_WAIT2) {
		struct tcp_sock *tp = tcp_sk(sk);

		if (tp->linger2 < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			cur = TCP_CLOSE;
			tcp_send_active_reset(sk, GFP_ATOMIC);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONLINGER);
		} else {
			const int tmo = tcp_fin_time(sk);

			if (tmo > TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (cur != TCP_CLOSE) {
		sk_mem_reclaim(sk);
		if (unlikely(tcp_too_many_orphans(0) || tcp_out_of_memory(sk)) &&
		    tcp_check_oom(sk, 0)) {
			tcp_set_state(sk, TCP_CLOSE);
			cur = TCP_CLOSE;
			tcp_send_active_reset(sk, GFP_ATOMIC);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPABORTONMEMORY);
		}
	}

	if (cur == TCP_CLOSE) {
		struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

		// A passively opened Fast Open child still in the handshake leaves its listener's
		// queue quietly: the reset (if any) was decided above.
		if (req)
			reqsk_fastopen_remove(sk, req, false);
		inet_csk_destroy_sock(sk);
	}
	// Otherwise the orphan lives on until the protocol closes it.

out:
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}

void tcp_close(struct sock *sk, long timeout)
{
	__tcp_close(sk, timeout);
}
EXPORT_SYMBOL(tcp_close);

// The stream table's release: the family's half and TCP's close in one frame, where
// inet_release called the close through the protocol. A stream transport with a close of its
// own gets that.
int tcp_release(struct socket *sock)
{
	long timeout;
	struct sock *sk = inet_release_sk(sock, &timeout);

	if (sk) {
		if (likely(sk->sk_prot->close == tcp_close))
			__tcp_close(sk, timeout);
		else
			sk->sk_prot->close(sk, timeout);
	}
	return 0;
}

static bool tcp_need_reset(int state)
{
	return (1 << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 |
			       TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

// Drop everything queued for sending, returning its memory.
static void tcp_disconnect_write_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		sk->sk_wmem_queued -= (int)skb->truesize;
		sk_mem_uncharge_accounted(sk, (int)skb->truesize);
		__kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	tp->retransmit_skb_hint = nullptr;
	tp->lost_skb_hint = nullptr;
	tp->highest_sack = nullptr;
}

int tcp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old_state = sk->sk_state;

	sock_owned_by_me(sk);

	(void)flags;
	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);

	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (unlikely(tp->repair)) {
		sk->sk_err = ECONNABORTED;
	} else if (tcp_need_reset(old_state) ||
		   (tp->snd_nxt != tp->write_seq &&
		    (1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK))) {
		// The peer would otherwise keep the half-done connection.
		tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
		sk->sk_err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}

	inet_csk_clear_xmit_timers(sk);
	__skb_queue_purge(&sk->sk_receive_queue);
	tcp_disconnect_write_queue(sk);
	__skb_queue_purge(&tp->out_of_order_queue);

	inet->inet_dport = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		inet->inet_rcv_saddr = 0;
	}

	sk->sk_shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt_us = 0;
	// A new connection starts beyond anything the old peer may still hold.
	tp->write_seq += tp->max_window + 2;
	if (tp->write_seq == 0)
		tp->write_seq = 1;
	icsk->icsk_backoff = 0;
	tp->snd_cwnd = 2;
	icsk->icsk_probes_out = 0;
	tp->packets_out = 0;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_cnt = 0;
	tp->window_clamp = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tcp_clear_retrans(tp);
	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
	sk->sk_send_head = nullptr;
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	sk_dst_reset(sk);

	WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);

	sk->sk_error_report(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_disconnect);
