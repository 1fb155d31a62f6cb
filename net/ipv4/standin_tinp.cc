// Minimal versions of the rest of TCP that segment acceptance, ACK processing and data
// placement call: the simplest behaviour that keeps a connection's books straight, or none.
#include <net/tcp.h>
#include <norvo/errno.h>
#include <norvo/ip.h>

// Keeps a connection's state, error and packet counts consistent while sending nothing and arming
// no timer. State changes go through tcp_set_state, which just stores the value, so a reset and
// TIME-WAIT both end directly in TCP_CLOSE. The congestion helpers share the packet counts in
// tcp_sock and record snd_nxt in high_seq when recovery state changes.
int tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;

void tcp_send_ack(struct sock *sk)
{
	(void)sk;
}

void tcp_reset(struct sock *sk)
{
	sk->sk_err = ECONNRESET;
	tcp_set_state(sk, TCP_CLOSE);
	// sk_err is already set here, so the callback can read the cause; a dead socket has no owner
	// left to tell.
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
}

void tcp_set_state(struct sock *sk, int state)
{
	sk->sk_state = (unsigned char)state;
}

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)timeo;
	(void)state;
	tcp_set_state(sk, TCP_CLOSE);
}

void tcp_enter_quickack_mode(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pingpong = 0;
}

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
}

int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	// Usage exactly at sk_rcvbuf still passes; once over it, the || skips the attempt to charge.
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size))
		return -1;
	return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
}

void tcp_rcv_space_adjust(struct sock *sk)
{
	(void)sk;
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	(void)sk;
	(void)ofo_possible;
}

void tcp_data_snd_check(struct sock *sk)
{
	(void)sk;
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us)
{
	(void)sk;
	(void)ack_skb;
	(void)prior_snd_una;
	*sack_rtt_us = -1;
	return 0;
}

void tcp_fastretrans_alert(struct sock *sk, int pkts_acked, u32 prior_unsacked, bool is_dupack,
			   int flag)
{
	(void)sk;
	(void)pkts_acked;
	(void)prior_unsacked;
	(void)is_dupack;
	(void)flag;
}

void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// One acked packet is taken to have filled the hole, so it was not counted as sacked. The min
	// stops unsigned wrap: sacked_out 2 with acked 5 removes 2, not 4.
	if (acked > 0)
		tp->sacked_out -= min(tp->sacked_out, (u32)(acked - 1));
}

void tcp_update_reordering(struct sock *sk, int metric, int ts)
{
	(void)sk;
	(void)metric;
	(void)ts;
}

void tcp_init_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	// Half the window, but at least 2: a cwnd of 10 gives 5, a cwnd of 3 gives 2.
	tp->snd_ssthresh = max(tp->snd_cwnd >> 1, 2U);
}

void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int state = tp->sacked_out + tp->lost_out || tp->retrans_out ? TCP_CA_Disorder : TCP_CA_Open;

	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, (u8)state);
		tp->high_seq = tp->snd_nxt;
	}
}

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	unsigned int mss = skb_shinfo(skb)->gso_size;

	(void)sk;
	// Only linear bytes can be pulled here, and the refusal comes before any field changes.
	if (len > skb_headlen(skb))
		return -ENOMEM;
	__skb_pull(skb, len);
	TCP_SKB_CB(skb)->seq += len;
	// skb->len is already reduced at this point: 3000 bytes less 1000 at mss 1000 gives 2
	// segments.
	TCP_SKB_CB(skb)->tcp_gso_segs = mss ? DIV_ROUND_UP(skb->len, mss) : 1;
	return 0;
}

bool tcp_schedule_loss_probe(struct sock *sk)
{
	(void)sk;
	return false;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)pmtu;
	return tcp_sk(sk)->mss_cache;
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	return mss + tcp_sk(sk)->tcp_header_len + (int)sizeof(struct iphdr);
}

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
}
