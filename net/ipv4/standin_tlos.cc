// Minimal versions of what other parts of TCP provide, so that this branch links and its tests
// run on their own. Removed when the parts are joined.
#include <net/tcp.h>
#include <norvo/init.h>

// TCP's start-up registers Reno before any other algorithm.
static int __init standin_tcp_init_reno(void)
{
	return tcp_register_congestion_control(&tcp_reno);
}
fs_initcall(standin_tcp_init_reno);

static void standin_set_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	if (skb->len <= mss_now) {
		tcp_skb_pcount_set(skb, 1);
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	} else {
		tcp_skb_pcount_set(skb, DIV_ROUND_UP(skb->len, mss_now));
		skb_shinfo(skb)->gso_size = mss_now;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	}
}

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->packets_out -= decr;
	if (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED)
		tp->sacked_out -= decr;
	if (TCP_SKB_CB(skb)->sacked & TCPSEG_RETRANS)
		tp->retrans_out -= decr;
	if (TCP_SKB_CB(skb)->sacked & TCPSEG_LOST)
		tp->lost_out -= decr;
}

// Split after len bytes; the tail keeps the marks and the later header flags.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int nsize = (int)skb_headlen(skb) - (int)len;
	int old_factor = tcp_skb_pcount(skb);
	struct sk_buff *buff;
	int diff;

	if (WARN_ON(len > skb->len) || !len)
		return -EINVAL;
	if (nsize < 0)
		nsize = 0;
	buff = alloc_skb(nsize, gfp);
	if (!buff)
		return -ENOMEM;
	memset(buff->cb, 0, sizeof(buff->cb));
	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	TCP_SKB_CB(buff)->tcp_flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags &= ~(0x01 | 0x08); // FIN and PSH stay with the tail
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
	TCP_SKB_CB(buff)->ack_seq = TCP_SKB_CB(skb)->ack_seq;
	buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);
	buff->skb_mstamp = skb->skb_mstamp;
	standin_set_tso_segs(skb, mss_now);
	standin_set_tso_segs(buff, mss_now);
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}
	__skb_queue_after(&sk->sk_write_queue, skb, buff);
	return 0;
}

// The output side sends; here nothing leaves.
void tcp_xmit_retransmit_queue(struct sock *sk)
{
	(void)sk;
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	(void)sk;
	(void)cur_mss;
	(void)nonagle;
}

unsigned int tcp_current_mss(struct sock *sk)
{
	return tcp_sk(sk)->mss_cache;
}

bool tcp_may_send_now(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return tcp_send_head(sk) && tcp_packets_in_flight(tp) < tp->snd_cwnd;
}

void tcp_rearm_rto(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!tcp_sk(sk)->packets_out) {
		icsk->icsk_pending = 0;
		return;
	}
	icsk->icsk_pending = ICSK_TIME_RETRANS;
	icsk->icsk_timeout = jiffies + icsk->icsk_rto;
}
