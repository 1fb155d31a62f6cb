// Minimal versions of the connection core, output, timer, input and congestion-control
// functions the socket layer calls, until those parts are in: they send nothing and keep only
// the bookkeeping callers rely on.
#include <net/tcp.h>
#include <net/snmp.h>
#include <net/stream.h>
#include <norvo/timer.h>
#include <norvo/skbuff.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>

// Gives the socket layer a connection core that transmits nothing but keeps sequence numbers,
// timers, port and teardown state consistent. tcp_init_xmit_timers must run before
// inet_csk_clear_xmit_timers or a keepalive reset, because those act on the timers it prepares.
// Closing advances write_seq through tcp_send_fin, while tcp_time_wait goes straight to tcp_done.
// Teardown in inet_csk_destroy_sock ends by dropping a reference.
struct tcp_congestion_ops {
	char name[TCP_CA_NAME_MAX];
};
struct tcp_congestion_ops tcp_reno = { .name = "reno" };

void inet_put_port(struct sock *sk)
{
	inet_csk(sk)->icsk_bind_hash = nullptr;
	inet_sk(sk)->inet_num = 0;
}

void inet_csk_listen_stop(struct sock *sk)
{
	(void)sk;
}

void inet_csk_destroy_sock(struct sock *sk)
{
	// The protocol's own cleanup runs while the queues still exist. sock_put comes last because it
	// may free sk, and sk_prot is read through sk until then.
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	// A protocol without an orphan counter leaves the pointer null, so it is tested before the
	// per-CPU decrement.
	if (sk->sk_prot->orphan_count)
		this_cpu_dec(*sk->sk_prot->orphan_count);
	sock_put(sk);
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

static void tcp_standin_timer(unsigned long data)
{
	(void)data;
}

void tcp_init_xmit_timers(struct sock *sk)
{
	// All three timers get a handler that does nothing, so an expiry is harmless to the
	// connection's state.
	setup_timer(&inet_csk(sk)->icsk_retransmit_timer, tcp_standin_timer, (unsigned long)sk);
	setup_timer(&inet_csk(sk)->icsk_delack_timer, tcp_standin_timer, (unsigned long)sk);
	setup_timer(&sk->sk_timer, tcp_standin_timer, (unsigned long)sk);
}

// No mini-sockets: the connection simply ends.
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	(void)sk;
	(void)cur_mss;
	(void)nonagle;
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	(void)sk;
	(void)mss_now;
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

u32 __tcp_select_window(struct sock *sk)
{
	(void)sk;
	return 0;
}

void tcp_tasklet_init(void)
{
}

void tcp_send_ack(struct sock *sk)
{
	(void)sk;
}

// The FIN takes its sequence number at the end of the write queue.
void tcp_send_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tail = tcp_write_queue_tail(sk);

	// A FIN occupies one sequence number: a tail ending at 1500 now ends at 1501, and write_seq
	// moves by the same one.
	if (tail) {
		TCP_SKB_CB(tail)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tail)->end_seq++;
	}
	tp->write_seq++;
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	(void)priority;
	// The reset is counted although no segment is built.
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}

int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	(void)sk;
	(void)msg;
	// An empty message succeeds with 0; any other size is refused and nothing is queued.
	return size ? -ENOMEM : 0;
}

void tcp_fast_path_check(struct sock *sk)
{
	(void)sk;
}

void tcp_rcv_space_adjust(struct sock *sk)
{
	(void)sk;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
	(void)tp;
}

void tcp_assign_congestion_control(struct sock *sk)
{
	(void)sk;
}

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	// Keeps the low six bits: 0x43 is stored as 0x03.
	inet_csk(sk)->icsk_ca_state = ca_state & 0x3f;
}

void tcp_metrics_init(void)
{
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	(void)ca;
	// Reports success without recording the algorithm.
	return 0;
}
