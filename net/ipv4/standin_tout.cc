// Minimal versions of what the output path calls in the other parts of TCP, so that this
// branch links and its suites run on their own. Each answers the simplest honest way.
#include <net/tcp.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/skbuff.h>
#include <norvo/export.h>

int tcp_memory_pressure;

// Records the deadline without arming the timer: the timer handlers are not here.
void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when,
			       unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_DACK)
		return;
	icsk->icsk_pending = (u8)what;
	icsk->icsk_timeout = jiffies + when;
}

void tcp_rearm_rto(struct sock *sk)
{
	if (!tcp_sk(sk)->packets_out) {
		inet_csk(sk)->icsk_pending = 0;
		return;
	}
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

void tcp_enter_cwr(struct sock *sk)
{
	(void)sk;
}

u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return min(cwnd, tp->snd_cwnd_clamp);
}

void tcp_write_timer_handler(struct sock *sk)
{
	(void)sk;
}

void tcp_delack_timer_handler(struct sock *sk)
{
	(void)sk;
}

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	struct sk_buff *skb;

	size = ALIGN(size, 4);
	skb = alloc_skb_fclone((unsigned int)(size + MAX_TCP_HEADER), gfp);
	if (!skb)
		return nullptr;
	if (!sk_wmem_schedule(sk, (int)skb->truesize)) {
		__kfree_skb(skb);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->reserved_tailroom = (u32)(skb->end - skb->tail - size);
	return skb;
}

int tcp_win_from_space(int space)
{
	return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale) :
					       space - (space >> sysctl_tcp_adv_win_scale);
}
