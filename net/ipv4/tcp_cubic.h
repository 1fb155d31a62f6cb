// CUBIC's two per-ACK steps, in line in tcp_ack for the sockets that run it (the default, so
// nearly all): each is a test or two on most ACKs, cheaper than the call through the ops table;
// and its start, in line in the handshake's last step.
// The operations table calls the same bodies; what runs rarely stays out of line in
// tcp_cubic.cc.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <norvo/ktime.h>
#include <norvo/math64.h>

// The per-socket state in the congestion-control area.
struct bictcp {
	u32 cnt;
	u32 last_max_cwnd;
	u32 loss_cwnd;
	u32 last_cwnd;
	u32 last_time;
	u32 bic_origin_point;
	u32 bic_K;
	u32 delay_min;
	u32 epoch_start;
	u32 ack_cnt;
	u32 tcp_cwnd;
	u8 sample_cnt;
	u8 found;
	u32 round_start;
	u32 end_seq;
	u32 last_ack;
	u32 curr_rtt;
};
static_assert(sizeof(struct bictcp) <= ICSK_CA_PRIV_SIZE);

extern "C" {
extern struct tcp_congestion_ops cubictcp;
extern int hystart;
extern int initial_ssthresh;
extern int hystart_low_window;
extern int hystart_detect;

void bictcp_cong_avoid_limited(struct sock *sk, u32 ack, u32 acked);
void hystart_update(struct sock *sk, u32 delay);
}

// HyStart measures ACK spacing of a few milliseconds, finer than the 4 ms tick. The clock is
// monotonic: a wall clock that is stepped would fake or hide an ACK train or a round.
static inline u32 bictcp_clock(void)
{
	// Never negative: the unsigned division is the cheaper one.
	return (u32)div_u64((u64)ktime_to_ns(ktime_get()), NSEC_PER_MSEC);
}

static inline void bictcp_reset(struct bictcp *ca)
{
	ca->cnt = 0;
	ca->last_max_cwnd = 0;
	ca->last_cwnd = 0;
	ca->last_time = 0;
	ca->bic_origin_point = 0;
	ca->bic_K = 0;
	ca->delay_min = 0;
	ca->epoch_start = 0;
	ca->ack_cnt = 0;
	ca->tcp_cwnd = 0;
	ca->found = 0;
}

static inline void bictcp_hystart_reset(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	ca->round_start = ca->last_ack = bictcp_clock();
	ca->end_seq = tp->snd_nxt;
	ca->curr_rtt = 0;
	ca->sample_cnt = 0;
}

// The algorithm's start, in line where either end of a handshake becomes established, which
// every connection does once.
static __always_inline void __bictcp_init(struct sock *sk)
{
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	bictcp_reset(ca);
	ca->loss_cwnd = 0;

	// hystart read once: a sock that starts while the parameter is written takes one path,
	// never both or neither, and the read is not repeated after the clock's call.
	if (hystart)
		bictcp_hystart_reset(sk);
	else if (initial_ssthresh)
		tcp_sk(sk)->snd_ssthresh = initial_ssthresh;
}

static inline u32 bictcp_jiffies(void)
{
	return (u32)jiffies;
}

// tcp_is_cwnd_limited's two answers each branch to the call, where their merge into one truth
// value cost a set and a test.
static __always_inline void __bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_slow_start(tp)) {
		if (tp->snd_cwnd < 2 * tp->max_packets_out)
			bictcp_cong_avoid_limited(sk, ack, acked);
	} else if (tp->is_cwnd_limited) {
		bictcp_cong_avoid_limited(sk, ack, acked);
	}
}

static __always_inline void __bictcp_acked(struct sock *sk, s32 rtt_us)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);
	u32 delay;

	if (rtt_us < 0)
		return;

	// Samples right after recovery are inflated by the queue it built: ignore them a while.
	if (ca->epoch_start && (s32)(bictcp_jiffies() - ca->epoch_start) < HZ)
		return;

	delay = ((u32)rtt_us << 3) / USEC_PER_MSEC;
	if (delay == 0)
		delay = 1;

	if (ca->delay_min == 0 || ca->delay_min > delay)
		ca->delay_min = delay;

	// The window test first: it alone fails below HyStart's low window, where a short
	// connection's ACKs all fall. Once HyStart has found the exit it looks for, every ACK
	// of a slow start after it is refused at once: that test is here too, without the call.
	if (tp->snd_cwnd >= (u32)hystart_low_window && hystart && tcp_in_slow_start(tp) &&
	    !(ca->found & hystart_detect))
		hystart_update(sk, delay);
}
