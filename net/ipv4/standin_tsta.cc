// Minimal versions of the TCP functions the state machine, the passive open and the receive
// buffer code call, for a tree where the rest of TCP is not in yet. Each does the simplest
// correct thing or nothing; the real ones replace this file.
#include <net/tcp.h>
#include <net/dst.h>
#include <norvo/skbuff.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>

// Carries a connection through its state changes with in-order data only. Arriving segments are
// checked against the receive window, an acceptable ACK moves snd_una, and queued data moves
// rcv_nxt, with a FIN driving the state from there. ACKs and SYN-ACKs share one builder that reads
// those same numbers and passes the segment to the address family. Closing ends in tcp_done, which
// TIME-WAIT also reaches directly.
struct inet_timewait_death_row tcp_death_row = {
	.tw_count = ATOMIC_INIT(0),
	.hashinfo = nullptr,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};

void tcp_set_state(struct sock *sk, int state)
{
	sk->sk_state = (unsigned char)state;
}

void tcp_done(struct sock *sk)
{
	tcp_set_state(sk, TCP_CLOSE);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
}

// Builds a bare segment with the socket's current numbers and hands it to the family.
static void standin_xmit(struct sock *sk, u8 flags, u32 seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// Atomic allocation, since ACKs can be sent while handling a received packet, where sleeping
	// is not allowed.
	struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
	struct tcphdr *th;

	// Leaving here keeps the pending ACK state untouched, because it is cleared only further down.
	if (!skb)
		return;
	// Half of the 128 bytes is headroom for the lower layers' headers; the 20-byte TCP header fits
	// in the rest.
	skb_reserve(skb, 64);
	th = (struct tcphdr *)skb_put(skb, sizeof(*th));
	memset(th, 0, sizeof(*th));
	skb_reset_transport_header(skb);
	// Counted in 32-bit words: 20 / 4 = 5. The flags then go straight into byte 13 of the header.
	th->doff = sizeof(*th) / 4;
	((u8 *)th)[13] = flags;
	th->seq = htonl(seq);
	th->ack_seq = htonl(tp->rcv_nxt);
	th->window = htons((u16)min(tp->rcv_wnd, 65535U));
	TCP_SKB_CB(skb)->tcp_flags = flags;
	inet_csk(sk)->icsk_ack.pending = 0;
	// Records the rcv_nxt this segment announces; tcp_receive_window measures the offered window
	// from here.
	tp->rcv_wup = tp->rcv_nxt;
	inet_csk(sk)->icsk_af_ops->queue_xmit(sk, skb, nullptr);
}

void tcp_send_ack(struct sock *sk)
{
	// A closed socket sends nothing, so callers that close must send their ACK first.
	if (sk->sk_state == TCP_CLOSE)
		return;
	standin_xmit(sk, TCPHDR_ACK, tcp_sk(sk)->snd_nxt);
}

void tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies + icsk->icsk_ack.ato;
	sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
}

int tcp_send_synack(struct sock *sk)
{
	// The SYN occupies the oldest unacknowledged number, so snd_una gives a repeated SYN-ACK the
	// same sequence number as the first.
	standin_xmit(sk, TCPHDR_SYN | TCPHDR_ACK, tcp_sk(sk)->snd_una);
	return 0;
}

// True leaves the skb with the caller; on false it has already been freed.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			   int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	(void)syn_inerr;
	// With rcv_wup 1000, rcv_nxt 1500 and a window of 4000, 3500 bytes remain and the right edge
	// is 5000: seq 5000 passes, 5001 does not. The comparisons allow for sequence wrap.
	if (before(cb->end_seq, tp->rcv_wup) ||
	    after(cb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
		if (!th->rst)
			tcp_send_ack(sk);
		__kfree_skb(skb);
		return false;
	}
	if (th->rst) {
		// Only a reset at exactly rcv_nxt is obeyed; one elsewhere in the window gets an ACK,
		// which lets a genuine peer answer with the right number.
		if (cb->seq == tp->rcv_nxt)
			tcp_reset(sk);
		else
			tcp_send_ack(sk);
		__kfree_skb(skb);
		return false;
	}
	if (th->syn) {
		tcp_send_ack(sk);
		__kfree_skb(skb);
		return false;
	}
	return true;
}

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ack = TCP_SKB_CB(skb)->ack_seq;

	(void)flag;
	// With snd_una 100 and snd_nxt 200, an ack of 99 returns 0 as old, 201 returns -1 for data not
	// yet sent, and 100 to 200 return 1.
	if (before(ack, tp->snd_una))
		return 0;
	if (after(ack, tp->snd_nxt))
		return -1;
	tp->snd_una = ack;
	return 1;
}

// MSS, window scale, timestamps and SACK-permitted; no Fast Open cookies.
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	// Option bytes after the fixed header: a doff of 8 gives 32 - 20 = 12.
	int length = th->doff * 4 - (int)sizeof(struct tcphdr);

	(void)foc;
	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == 0)
			return;
		if (opcode == 1) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		opsize = *ptr++;
		// A size below 2 would keep the loop from advancing properly, and one above length would
		// read past the options.
		if (opsize < 2 || opsize > length)
			return;
		if (opcode == 2 && opsize == 4 && th->syn && !estab) {
			u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);

			if (in_mss) {
				// A nonzero user_mss can only lower the peer's value: 1000 against 1460 gives
				// 1000.
				if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
					in_mss = opt_rx->user_mss;
				opt_rx->mss_clamp = in_mss;
			}
		} else if (opcode == 3 && opsize == 3 && th->syn && !estab) {
			opt_rx->wscale_ok = 1;
			// 14 is the largest shift the window scale option permits.
			opt_rx->snd_wscale = min(ptr[0], (u8)14);
		} else if (opcode == 8 && opsize == 10 && (estab ? opt_rx->tstamp_ok : 1)) {
			opt_rx->saw_tstamp = 1;
			// Assembled byte by byte because options need not be aligned.
			opt_rx->rcv_tsval = (u32)ptr[0] << 24 | (u32)ptr[1] << 16 | (u32)ptr[2] << 8 | ptr[3];
			opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | (u32)ptr[5] << 16 | (u32)ptr[6] << 8 | ptr[7];
		} else if (opcode == 4 && opsize == 2 && th->syn && !estab) {
			opt_rx->sack_ok = TCP_SACK_SEEN;
			opt_rx->dsack = 0;
			opt_rx->num_sacks = 0;
		}
		// ptr is already past the kind and size bytes, while length still counts them.
		ptr += opsize - 2;
		length -= opsize;
	}
}

void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	(void)sk;
	(void)skb;
	(void)th;
}

// In-order data and the FIN's state changes only; everything else is dropped.
void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	// Read now because cb lies inside the skb, which is freed before the flag is used.
	bool fin = cb->tcp_flags & TCPHDR_FIN;

	// A bare FIN takes one sequence number, so it does not count as empty here.
	if (cb->seq != tp->rcv_nxt || cb->seq == cb->end_seq) {
		if (cb->seq != cb->end_seq)
			tcp_enter_quickack_mode(sk);
		inet_csk_schedule_ack(sk);
		__kfree_skb(skb);
		return;
	}
	// end_seq includes the FIN: seq 1000 with 100 bytes and a FIN moves rcv_nxt to 1101.
	tp->rcv_nxt = cb->end_seq;
	__skb_pull(skb, tcp_hdr(skb)->doff * 4);
	if (skb->len)
		tcp_event_data_recv(sk, skb);
	__kfree_skb(skb);
	inet_csk_schedule_ack(sk);
	if (!fin)
		return;
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		inet_csk(sk)->icsk_ack.pingpong = 1;
		break;
	case TCP_FIN_WAIT1:
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		// The ACK must go first: tcp_time_wait closes the socket, and tcp_send_ack is silent in
		// TCP_CLOSE.
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	}
}

void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
	(void)tp;
	(void)skb;
}

void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
	// Builds the expected header word: length, ACK bit and window. The shift by 26 turns bytes
	// into words in the top four bits, so 20 bytes with window 0x1000 gives 0x50101000 before
	// htonl.
	tp->pred_flags = htonl(((u32)tp->tcp_header_len << 26) | 0x00100000 | snd_wnd);
}

void tcp_init_congestion_control(struct sock *sk)
{
	(void)sk;
}

void tcp_mtup_init(struct sock *sk)
{
	(void)sk;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)pmtu;
	return tcp_sk(sk)->mss_cache;
}

unsigned int tcp_current_mss(struct sock *sk)
{
	return tcp_sk(sk)->mss_cache;
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	(void)sk;
	(void)cur_mss;
	(void)nonagle;
}

u32 tcp_default_init_rwnd(u32 mss)
{
	u32 init_rwnd = 10;

	if (mss > 1460)
		init_rwnd = max((1460 * init_rwnd) / mss, 2U);
	return init_rwnd;
}

u32 __tcp_select_window(struct sock *sk)
{
	int free_space = tcp_space(sk);

	return free_space < 0 ? 0 : (u32)free_space;
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
	return -EAGAIN;
}

void tcp_rearm_rto(struct sock *sk)
{
	(void)sk;
}

void tcp_update_pacing_rate(struct sock *sk)
{
	(void)sk;
}

void tcp_new_space(struct sock *sk)
{
	(void)sk;
}

void tcp_sndbuf_expand(struct sock *sk)
{
	(void)sk;
}

void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A sample of at least 1 keeps srtt_us nonzero, since zero means nothing has been measured
	// yet.
	if (mrtt_us <= 0)
		mrtt_us = 1;
	if (!tp->srtt_us) {
		// srtt_us is kept times eight: a first sample of 10000 is stored as 80000, and rttvar_us
		// becomes 200000 from the 200 ms floor. Later samples change nothing.
		tp->srtt_us = (u32)mrtt_us << 3;
		tp->rttvar_us = max((u32)mrtt_us << 1, (u32)jiffies_to_usecs(HZ / 5));
	}
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   bool fastopen)
{
	(void)skb;
	(void)req;
	(void)fastopen;
	return sk;
}

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}

void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst)
{
	(void)dst;
	req->window_clamp = tcp_sk(sk)->window_clamp ? tcp_sk(sk)->window_clamp : 65535;
	// No scaling is offered, so the window is held to what 16 bits can carry.
	req->rcv_wnd = min(req->window_clamp, 65535U);
	tcp_rsk(req)->rcv_wscale = 0;
}

void tcp_init_metrics(struct sock *sk)
{
	(void)sk;
}

void tcp_update_metrics(struct sock *sk)
{
	(void)sk;
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check,
			bool timestamps)
{
	(void)req;
	(void)dst;
	(void)timestamps;
	// Nothing is remembered about any peer, so nothing contradicts a timestamp.
	return paws_check;
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp)
{
	(void)sk;
	(void)mss;
	(void)cookie;
	(void)syn_lost;
	(void)try_exp;
}

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *dst)
{
	(void)sk;
	(void)skb;
	(void)req;
	(void)foc;
	(void)dst;
	return false;
}

void security_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
}

int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	(void)sk;
	(void)skb;
	(void)req;
	return 0;
}
