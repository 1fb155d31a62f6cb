// CUBIC congestion control with hybrid slow start, the system's default algorithm.
//
// After a reduction the window follows a cubic curve in time whose plateau sits at the window
// where the loss happened (W_max), reached bic_K after the epoch began; a Reno estimate kept
// alongside is a floor. HyStart leaves slow start early on stretched ACK trains or a grown RTT.
//
// State lives in the sock's congestion-control area and is touched only under the sock's lock.
// The parameters are plain integers read without synchronisation.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_cubic.h"
#include <net/snmp.h>
#include <norvo/moduleparam.h>
#include <norvo/module.h>
#include <norvo/timekeeping.h>
#include <norvo/ktime.h>
#include <norvo/math64.h>
#include <norvo/init.h>
#include <asm/bitops.h>
#include <asm/div64.h>

#define BICTCP_BETA_SCALE 1024 // scale of beta
#define BICTCP_HZ 10 // time is kept in 1/1024 s

#define HYSTART_ACK_TRAIN 0x1
#define HYSTART_DELAY 0x2
#define HYSTART_MIN_SAMPLES 8
// The RTT growth that ends slow start, in ms x 8: 4 to 16 ms.
#define HYSTART_DELAY_MIN (4U << 3)
#define HYSTART_DELAY_MAX (16U << 3)

static int fast_convergence = 1;
static int beta = 717; // 0.7 x 1024
int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
static int hystart_ack_delta = 2;

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

// Fixed at registration from the parameters then in force.
static u32 cube_rtt_scale;
static u32 beta_scale;
static u64 cube_factor;

static void bictcp_init(struct sock *sk)
{
	__bictcp_init(sk);
}

// Cube root by table and one Newton step; about 0.2 % error, enough for a window.
static u32 cubic_root(u64 a)
{
	u32 x, b, shift;
	static const u8 v[] = {
		/* 0x00 */ 0,   54,  54,  54,  118, 118, 118, 118,
		/* 0x08 */ 123, 129, 134, 138, 143, 147, 151, 156,
		/* 0x10 */ 157, 161, 164, 168, 170, 173, 176, 179,
		/* 0x18 */ 181, 185, 187, 190, 192, 194, 197, 199,
		/* 0x20 */ 200, 202, 204, 206, 209, 211, 213, 215,
		/* 0x28 */ 217, 219, 221, 222, 224, 225, 227, 229,
		/* 0x30 */ 231, 232, 234, 236, 237, 239, 240, 242,
		/* 0x38 */ 244, 245, 246, 248, 250, 251, 252, 254,
	};

	b = fls64(a);
	if (b < 7) // a in [0..63]
		return ((u32)v[(u32)a] + 35) >> 6;

	b = ((b * 84) >> 8) - 1;
	shift = (u32)(a >> (b * 3));

	x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;

	// Newton-Raphson: x' = (2x + a / x^2) / 3, with x(x - 1) standing in for x^2.
	x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
	x = (x * 341) >> 10;
	return x;
}

// Packets to acknowledge per packet of window growth, from the curve and the Reno floor.
static inline void bictcp_update(struct bictcp *ca, u32 cwnd, u32 acked)
{
	u32 delta, bic_target, max_cnt;
	u64 offs, t;
	u32 now = bictcp_jiffies();

	ca->ack_cnt += acked;

	if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= HZ / 32)
		return;

	// cnt was computed in this very jiffy: the curve has not moved, only the Reno
	// estimate may have.
	if (ca->epoch_start && now == ca->last_time)
		goto tcp_friendliness;

	ca->last_cwnd = cwnd;
	ca->last_time = now;

	if (ca->epoch_start == 0) {
		ca->epoch_start = now;
		ca->ack_cnt = acked;
		ca->tcp_cwnd = cwnd;

		if (ca->last_max_cwnd <= cwnd) {
			ca->bic_K = 0;
			ca->bic_origin_point = cwnd;
		} else {
			ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
			ca->bic_origin_point = ca->last_max_cwnd;
		}
	}

	// The curve is evaluated one minimum RTT ahead: the window set now takes effect then.
	t = (s32)(now - ca->epoch_start);
	t += msecs_to_jiffies(ca->delay_min >> 3);
	t <<= BICTCP_HZ;
	do_div(t, HZ);

	if (t < ca->bic_K)
		offs = ca->bic_K - t;
	else
		offs = t - ca->bic_K;

	delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
	if (t < ca->bic_K)
		bic_target = ca->bic_origin_point - delta;
	else
		bic_target = ca->bic_origin_point + delta;

	if (bic_target > cwnd)
		ca->cnt = cwnd / (bic_target - cwnd);
	else
		ca->cnt = 100 * cwnd; // very slow growth around and at the plateau

	// Before the first loss there is no W_max to aim at: grow at least 5 % per RTT.
	if (ca->last_max_cwnd == 0 && ca->cnt > 20)
		ca->cnt = 20;

tcp_friendliness:
	if (tcp_friendliness) {
		// A beta set very low on the command line can make the step 0 for small
		// windows; the loop below must still end.
		delta = max((cwnd * beta_scale) >> 3, 1U);
		while (ca->ack_cnt > delta) {
			ca->ack_cnt -= delta;
			ca->tcp_cwnd++;
		}

		if (ca->tcp_cwnd > cwnd) {
			delta = ca->tcp_cwnd - cwnd;
			max_cnt = cwnd / delta;
			if (ca->cnt > max_cnt)
				ca->cnt = max_cnt;
		}
	}

	// No faster than 1.5 x per RTT, as in slow start.
	ca->cnt = max(ca->cnt, 2U);
}

// cong_avoid once the window is found to limit the sender.
void bictcp_cong_avoid_limited(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	if (tcp_in_slow_start(tp)) {
		if (hystart && after(ack, ca->end_seq))
			bictcp_hystart_reset(sk);
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	bictcp_update(ca, tp->snd_cwnd, acked);
	tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

static void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	__bictcp_cong_avoid(sk, ack, acked);
}

static u32 bictcp_recalc_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	ca->epoch_start = 0; // end of epoch

	// A loss before the previous W_max was regained: give up more, so that a new flow
	// sharing the path gets room sooner.
	if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
		ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + beta)) /
				    (2 * BICTCP_BETA_SCALE);
	else
		ca->last_max_cwnd = tp->snd_cwnd;

	ca->loss_cwnd = tp->snd_cwnd;

	return max((tp->snd_cwnd * beta) / BICTCP_BETA_SCALE, 2U);
}

static u32 bictcp_undo_cwnd(struct sock *sk)
{
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	return max(tcp_sk(sk)->snd_cwnd, ca->loss_cwnd);
}

static notrace void bictcp_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		bictcp_reset((struct bictcp *)inet_csk_ca(sk));
		bictcp_hystart_reset(sk);
	}
}

void hystart_update(struct sock *sk, u32 delay)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

	if (ca->found & hystart_detect)
		return;

	if (hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = bictcp_clock();

		// ACKs of one train arrive close together; a train lasting half the minimum
		// RTT means the pipe is full.
		if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
			ca->last_ack = now;
			if (now - ca->round_start > ca->delay_min >> 4) {
				ca->found |= HYSTART_ACK_TRAIN;
				NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPHYSTARTTRAINDETECT);
				NET_ADD_STATS_BH(sock_net(sk), NORVO_MIB_TCPHYSTARTTRAINCWND,
						 tp->snd_cwnd);
				tp->snd_ssthresh = tp->snd_cwnd;
			}
		}
	}

	if (hystart_detect & HYSTART_DELAY) {
		if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
			if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
				ca->curr_rtt = delay;
			ca->sample_cnt++;
		} else if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 3,
								  HYSTART_DELAY_MIN,
								  HYSTART_DELAY_MAX)) {
			ca->found |= HYSTART_DELAY;
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPHYSTARTDELAYDETECT);
			NET_ADD_STATS_BH(sock_net(sk), NORVO_MIB_TCPHYSTARTDELAYCWND, tp->snd_cwnd);
			tp->snd_ssthresh = tp->snd_cwnd;
		}
	}
}

static void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us)
{
	(void)cnt;
	__bictcp_acked(sk, rtt_us);
}

struct tcp_congestion_ops cubictcp = {
	.init = bictcp_init,
	.ssthresh = bictcp_recalc_ssthresh,
	.cong_avoid = bictcp_cong_avoid,
	.set_state = bictcp_state,
	.undo_cwnd = bictcp_undo_cwnd,
	.pkts_acked = bictcp_acked,
	.name = "cubic",
	.owner = THIS_MODULE,
};

static int __init cubictcp_register(void)
{
	beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
	cube_rtt_scale = bic_scale * 10; // 1024 x c / rtt, with rtt taken as 100 ms

	// K = cubic_root((W_max - cwnd) x 1024^3 / (c x 1024 / rtt)), in 1/1024 s.
	cube_factor = 1ull << (10 + 3 * BICTCP_HZ);
	do_div(cube_factor, bic_scale * 10);

	return tcp_register_congestion_control(&cubictcp);
}

[[maybe_unused]] static void __exit cubictcp_unregister(void)
{
	tcp_unregister_congestion_control(&cubictcp);
}

module_init(cubictcp_register);
module_exit(cubictcp_unregister);
