// STAND-IN: the rest of TCP (socket core, output and push, loss recovery, congestion control,
// the state machine, the connection-socket layer and the Fast Open cache) is built elsewhere;
// these are the smallest honest versions of what the timers, control segments and options
// call, so that they link and can be driven on their own.
#include <net/tcp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/stream.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/export.h>

// Supplies the TCP operations that timers and control segments call, some with working bookkeeping
// and others with a fixed answer or no effect. Segments leave through tcp_transmit_skb, which
// tcp_retransmit_skb enters with cloning on and which ends in the address family's queue_xmit. A
// connection ends in tcp_done, which tcp_time_wait also reaches directly. That stops the three
// timers set up by inet_csk_init_xmit_timers, so the setup has to come first. A socket already
// marked dead then goes on to inet_csk_destroy_sock, which drops a reference.
int tcp_memory_pressure;

void tcp_set_state(struct sock *sk, int state)
{
	sk->sk_state = (unsigned char)state;
}

void tcp_done(struct sock *sk)
{
	// State, timers and shutdown mask are settled before the branch below, so a sk_state_change
	// callback already finds a closed socket.
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// A socket still in use is only notified; a dead one is torn down here. That path ends in
	// sock_put, so a caller must not touch sk afterwards unless it holds its own reference.
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

bool tcp_check_oom(struct sock *sk, int shift)
{
	(void)sk;
	(void)shift;
	return false;
}

void tcp_sock_destruct(struct sock *sk)
{
	inet_sock_destruct(sk);
	kfree(inet_csk(sk)->icsk_accept_queue.fastopenq);
}

void tcp_enter_memory_pressure(struct sock *sk)
{
	(void)sk;
	tcp_memory_pressure = 1;
}

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	struct sk_buff *skb;

	(void)sk;
	// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
	size = (size + 3) & ~3;
	skb = alloc_skb_fclone((unsigned int)size + 304, gfp);
	if (!skb)
		return NULL;
	// The reserve equals the extra 304 bytes allocated above, so the whole rounded size stays free
	// for data, and tcp_transmit_skb can push its header into the headroom.
	skb_reserve(skb, 304);
	return skb;
}

void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	(void)copied;
	if (inet_csk_ack_scheduled(sk))
		tcp_send_ack(sk);
}

// Writes the fixed header (ports, sequence, acknowledgement, flags) and hands the segment to
// the family, as the real output path ends.
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u8 *th;

	// With clone_it set, the caller keeps its skb for a later retransmission and only the clone
	// travels on. The stamp is taken before cloning so that both carry the send time. With it
	// clear, the caller's own skb is given away.
	if (clone_it) {
		skb_mstamp_get(&skb->skb_mstamp);
		skb = skb_clone(skb, gfp_mask);
		if (!skb)
			return -ENOBUFS;
	}
	th = (u8 *)skb_push(skb, TCP_BASE_HEADER_LEN);
	skb_reset_transport_header(skb);
	memset(th, 0, TCP_BASE_HEADER_LEN);
	*(__be16 *)(th + 0) = inet_sk(sk)->inet_sport;
	*(__be16 *)(th + 2) = inet_sk(sk)->inet_dport;
	*(__be32 *)(th + 4) = htonl(TCP_SKB_CB(skb)->seq);
	*(__be32 *)(th + 8) = htonl(tp->rcv_nxt);
	// The upper four bits hold the header length in 32-bit words: 20 bytes give 5, stored as 0x50.
	th[12] = (TCP_BASE_HEADER_LEN / 4) << 4;
	th[13] = TCP_SKB_CB(skb)->tcp_flags;
	// This segment carries the acknowledgement itself, so a delayed ACK is no longer due.
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
	// Without a family to send through, the segment is freed here: the clone, or the caller's skb
	// when none was made.
	if (!icsk->icsk_af_ops || !icsk->icsk_af_ops->queue_xmit) {
		kfree_skb(skb);
		return -ENETUNREACH;
	}
	return icsk->icsk_af_ops->queue_xmit(sk, skb, NULL);
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	if (!skb)
		return -EINVAL;
	// Always clones, since the skb must survive for another attempt; GFP_ATOMIC keeps the
	// allocation from sleeping.
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

void tcp_send_loss_probe(struct sock *sk)
{
	(void)sk;
}

int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
	(void)sk;
	(void)skb;
	(void)len;
	(void)mss_now;
	(void)gfp;
	// Fails for every input and leaves skb whole, so callers take their out-of-memory path.
	return -ENOMEM;
}

unsigned int tcp_current_mss(struct sock *sk)
{
	return tcp_sk(sk)->mss_cache;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)pmtu;
	return tcp_sk(sk)->mss_cache;
}

void tcp_mtup_init(struct sock *sk)
{
	(void)sk;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	// With a tcp_header_len of 32, a pmtu of 1500 gives 1448; tcp_mss_to_mtu is the exact inverse.
	return pmtu - 20 - tcp_sk(sk)->tcp_header_len;
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	return mss + 20 + tcp_sk(sk)->tcp_header_len;
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	(void)sk;
	(void)cur_mss;
	(void)nonagle;
}

void tcp_push_pending_frames(struct sock *sk)
{
	(void)sk;
}

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// Must be read before the send head moves: the last skb's next pointer leads back to the queue
	// head, not to a segment, so the end is marked with NULL.
	sk->sk_send_head = tcp_skb_is_last(sk, skb) ? NULL : skb->next;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	tp->packets_out += tcp_skb_pcount(skb);
}

int tcp_init_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	(void)mss_now;
	// An skb whose segment count is still zero counts as one segment, so packets_out grows when it
	// is sent; a count already set is kept.
	if (!tcp_skb_pcount(skb))
		tcp_skb_pcount_set(skb, 1);
	return tcp_skb_pcount(skb);
}

void tcp_select_initial_window(int __space, __u32 mss, __u32 *rcv_wnd, __u32 *window_clamp,
			       int wscale_ok, __u8 *rcv_wscale, __u32 init_rcv_wnd)
{
	// A negative space becomes 0; the bare cast would turn it into a huge window.
	u32 space = __space < 0 ? 0 : (u32)__space;

	(void)mss;
	(void)wscale_ok;
	(void)init_rcv_wnd;
	// No scaling is offered, so the clamp stays within what the 16-bit window field can carry. A
	// space of 100000 with a clamp of 0 gives clamp and window 65535 and scale 0.
	if (!*window_clamp || *window_clamp > 65535)
		*window_clamp = 65535;
	*rcv_wnd = min(space, *window_clamp);
	*rcv_wscale = 0;
}

int tcp_win_from_space(int space)
{
	// Half the space, rounded up: 5 gives 5 - 2 = 3.
	return space - (space >> 1);
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	(void)skb;
	tcp_set_state(sk, TCP_ESTABLISHED);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.rcv_mss = min(tcp_sk(sk)->advmss, (u16)TCP_MIN_RCVMSS);
}

void tcp_enter_loss(struct sock *sk)
{
	inet_csk(sk)->icsk_ca_state = TCP_CA_Loss;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
}

void tcp_resume_early_retransmit(struct sock *sk)
{
	(void)sk;
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	// Only the algorithm already installed can be chosen; any other name, or no installed
	// algorithm, gives -ENOENT and changes nothing.
	if (ca && !strcmp(ca->name, name)) {
		inet_csk(sk)->icsk_ca_setsockopt = 1;
		return 0;
	}
	return -ENOENT;
}

const struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	(void)key;
	return NULL;
}

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss)
{
	(void)sk;
	(void)mss;
	// A zero length reports that no cookie is cached; mss keeps the caller's value.
	cookie->len = 0;
	*syn_loss = 0;
	*last_syn_loss = 0;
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

void tcp_fastopen_init_key_once(bool publish)
{
	(void)publish;
}

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long),
			       void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// Each handler gets the socket back as its unsigned long argument.
	setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
	setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
	setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
	icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

void inet_csk_delete_keepalive_timer(struct sock *sk)
{
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_destroy_sock(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	sock_put(sk);
}

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);

	// Only a resend that succeeded is counted; a failed one leaves num_retrans alone.
	if (!err)
		req->num_retrans++;
	return err;
}
