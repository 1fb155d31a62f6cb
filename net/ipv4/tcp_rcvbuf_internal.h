// What the receiver does with every in-order data segment (queueing it, the delayed-ACK
// estimator, the guess of the peer's MSS, the receive-side RTT), in line in the paths that
// place in-order data; the rest lives in tcp_data.cc and tcp_rcvbuf.cc.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/dst.h>
#include <norvo/netdevice.h>

extern "C" {
void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep);
int tcp_queue_rcv_merge(struct sock *sk, struct sk_buff *tail, struct sk_buff *skb);
int tcp_rmem_prune_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
}

// tcp_try_rmem_schedule's test, in line in the data queue: most segments fit.
static __always_inline int __tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb,
						   unsigned int size)
{
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size))
		return tcp_rmem_prune_schedule(sk, skb, size);
	return 0;
}

// `refuse_in_line`: the merge's refusals are tested here, for the paths a bulk stream takes.
static __always_inline int __tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen,
					   bool refuse_in_line = true)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	int queued;

	// A caller that passes no header has pulled it itself, with nothing since that changes
	// the lengths: the pull of nothing would only test them again.
	if (!__builtin_constant_p(hdrlen) || hdrlen)
		__skb_pull(skb, (unsigned int)hdrlen);
	// A bulk stream's segments behind a tail of page fragments are refused at once: the test
	// in line spares them the call.
	if (!tail)
		queued = 0;
	else if (refuse_in_line && (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(tail)->end_seq ||
				    skb_coalesce_refused_at_once(tail, skb)))
		queued = 0;
	else
		queued = tcp_queue_rcv_merge(sk, tail, skb);
	write_seqcount_begin(&tp->syncp);
	tp->bytes_received += end_seq - tp->rcv_nxt;
	tp->rcv_nxt = end_seq;
	write_seqcount_end(&tp->syncp);
	if (!queued) {
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		skb_set_owner_r_accounted(skb, sk);
	}
	return queued;
}

// The receive RTT estimate, in eighths of a jiffy. A sample from an echoed timestamp is
// smoothed, an eighth of the error at a time; a sample per window of data can only
// overestimate, so the lowest one is kept.
static __always_inline void __tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
	u32 new_sample = tp->rcv_rtt_est.rtt;
	long m = (long)sample;

	if (m == 0)
		m = 1;
	if (new_sample != 0) {
		if (!win_dep) {
			m -= (long)(new_sample >> 3);
			new_sample = (u32)((long)new_sample + m);
		} else {
			m <<= 3;
			if ((u32)m < new_sample)
				new_sample = (u32)m;
		}
	} else {
		new_sample = (u32)(m << 3);
	}
	tp->rcv_rtt_est.rtt = new_sample;
}

// Only a segment of at least a full MSS that echoes a timestamp is a sample: a few
// instructions at every in-order segment, so the update is in line as well.
static __always_inline void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->rx_opt.rcv_tsecr &&
	    TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss)
		__tcp_rcv_rtt_update(tp, (u32)jiffies - tp->rx_opt.rcv_tsecr, 0);
}

// A bulk receiver passes a window's worth of data every few segments: the update, a few
// instructions with the window's form known, is in line as well.
static __always_inline void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
	if (tp->rcv_rtt_est.time == 0)
		goto new_measure;
	if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
		return;
	__tcp_rcv_rtt_update(tp, (u32)jiffies - tp->rcv_rtt_est.time, 1);
new_measure:
	// rcv_nxt read again: kept from the test above, it went through a stack slot on every
	// segment.
	tp->rcv_rtt_est.seq = READ_ONCE(tp->rcv_nxt) + tp->rcv_wnd;
	tp->rcv_rtt_est.time = (u32)jiffies;
}

// The last length is read only where it is compared: read first, it went through a stack slot
// on every small segment.
static __always_inline void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int len;

	len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	if (len >= icsk->icsk_ack.rcv_mss) {
		icsk->icsk_ack.last_seg_size = 0;
		icsk->icsk_ack.rcv_mss = (u16)min(len, 0xffffU);
		return;
	}
	// Small segments: guess the peer's MSS from a repeated length of full-looking segments
	// (not flagged as the end of a write), else note that the sender pushes.
	len += skb->data - skb_transport_header(skb);
	if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
	     !(tcp_flag_byte(tcp_hdr(skb)) & (TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH)))) {
		const unsigned int lss = icsk->icsk_ack.last_seg_size;

		len -= tcp_sk(sk)->tcp_header_len;
		icsk->icsk_ack.last_seg_size = (u16)len;
		if (len == lss) {
			icsk->icsk_ack.rcv_mss = (u16)len;
			return;
		}
	} else {
		icsk->icsk_ack.last_seg_size = 0;
	}
	// A second push in a row also marks the second: PUSHED2 is the bit above PUSHED. Read
	// here, the bits are not kept in a stack slot from the schedule's mark before the test.
	static_assert(ICSK_ACK_PUSHED2 == ICSK_ACK_PUSHED << 1, "PUSHED2 follows PUSHED");
	u8 pending = READ_ONCE(icsk->icsk_ack.pending);

	icsk->icsk_ack.pending = (u8)(pending | ICSK_ACK_PUSHED | (pending & ICSK_ACK_PUSHED) << 1);
}

static __always_inline void __tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now;

	inet_csk_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);

	// The arrival is stored before the estimator, which reads only the gap it makes with the
	// last: the clock then dies there, where it went through a stack slot to the store.
	now = (u32)jiffies;
	const u32 last = icsk->icsk_ack.lrcvtime;

	icsk->icsk_ack.lrcvtime = now;
	if (!icsk->icsk_ack.ato) {
		// First data: start quick and let the estimator settle from there.
		tcp_incr_quickack(sk);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		int m = (int)(now - last);

		if (m <= (int)(TCP_ATO_MIN / 2)) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < (int)icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + (u32)m;
			if (icsk->icsk_ack.ato > icsk->icsk_rto)
				icsk->icsk_ack.ato = icsk->icsk_rto;
		} else if (m > (int)icsk->icsk_rto) {
			// The sender paused for longer than an RTO: it restarts in slow start.
			tcp_incr_quickack(sk);
			sk_mem_reclaim(sk);
		}
	}

	if (tp->ecn_flags & ECNF_OK)
		__tcp_ecn_check_ce(tp, skb);
	// A window already grown to its clamp cannot grow: the test a bulk receiver's segments
	// end at once the window is open, made here rather than behind a call.
	if (skb->len >= 128 && tp->rcv_ssthresh < tp->window_clamp)
		tcp_grow_window(sk, skb);
}

// The window the route's card can take in one burst: a sender may have all of the window in
// flight, and a card that holds fewer frames drops the rest, unseen, whenever this host is late
// to read them (each drop costs the sender a recovery and a halved window). 0: no such limit.
static inline u32 tcp_dev_window(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(const_cast<struct sock *>(sk));
	const struct net_device *dev = dst ? dst->dev : NULL;

	if (!dev || !dev->rx_ring_frames)
		return 0;
	return max(dev->rx_ring_frames, 2U) * tcp_sk(sk)->advmss;
}

static inline u32 tcp_bound_window_clamp(const struct sock *sk, u32 clamp)
{
	u32 dev_win = tcp_dev_window(sk);

	return dev_win && clamp > dev_win ? dev_win : clamp;
}

static __always_inline void tcp_fixup_rcvbuf(struct sock *sk)
{
	u32 mss = tcp_sk(sk)->advmss;
	int rcvmem = 2 * (int)(mss + TCP_SKB_OVERHEAD) * (int)__tcp_default_init_rwnd(mss);

	if (sysctl_tcp_moderate_rcvbuf)
		rcvmem <<= 2;
	if (sk->sk_rcvbuf < rcvmem)
		sk->sk_rcvbuf = min(rcvmem, sysctl_tcp_rmem[2]);
}

// tcp_init_buffer_space's body: in line where either side of a handshake becomes established,
// which every connection does once.
static __always_inline void __tcp_init_buffer_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int maxwin, scale, app_win, advmss;
	u32 clamp;

	if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK))
		tcp_fixup_rcvbuf(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
		__tcp_sndbuf_expand(sk);

	tp->rcvq_space.space = (int)tp->rcv_wnd;
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = (u32)jiffies;

	// The clamp worked out in a local, and the sysctls and the MSS read once each: the stores
	// to the sock in between may, for all the compiler knows, be to any of them, and each use
	// was a load again, with the window's two forms both worked out for a choice by flags.
	scale = sysctl_tcp_adv_win_scale;
	if (likely(scale > 0))
		maxwin = sk->sk_rcvbuf - (sk->sk_rcvbuf >> scale);
	else
		maxwin = sk->sk_rcvbuf >> -scale;
	app_win = sysctl_tcp_app_win;
	advmss = tp->advmss;
	clamp = tp->window_clamp;
	if (clamp >= (u32)maxwin) {
		clamp = (u32)maxwin;
		if (app_win && maxwin > 4 * advmss)
			clamp = (u32)max(maxwin - (maxwin >> app_win), 4 * advmss);
	}
	// One segment is always kept back for the application's own use of the buffer.
	if (app_win && clamp > 2U * advmss && clamp + advmss > (u32)maxwin)
		clamp = (u32)max(2 * advmss, maxwin - advmss);
	clamp = tcp_bound_window_clamp(sk, clamp);
	tp->window_clamp = clamp;

	tp->rcv_ssthresh = min(tp->rcv_ssthresh, clamp);
	tp->snd_cwnd_stamp = (u32)jiffies;
}
