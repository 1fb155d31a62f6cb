// The receiver's resource side of a TCP connection: charging received segments to the socket,
// squeezing the queues when the buffer is full (collapse, then give up out-of-order data), the
// receive-buffer autotuning and window growth (rcv_ssthresh may only rise towards window_clamp
// while the segments' real memory cost allows it), the delayed-ACK engine and the ECN marks
// of received segments that it answers.
//
// Everything here runs under the socket lock (softirq with the socket not owned, or the owner's
// backlog processing, or the receive call after its copy).
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_rcvbuf_internal.h"
#include <net/dst.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/export.h>

// ECN code points in the low two bits of the received DS field.
#define TCP_ECN_MASK 3
#define TCP_ECN_NOT_ECT 0
#define TCP_ECN_CE 3

static bool tcp_rcv_memory_pressure(const struct sock *sk)
{
	const int *pressure = sk->sk_prot->memory_pressure;

	return pressure && READ_ONCE(*pressure);
}

// TCP's total is below its first limit: growing this socket cannot push TCP into pressure.
static bool tcp_rcv_memory_low(const struct sock *sk)
{
	const struct proto *prot = sk->sk_prot;

	if (!prot->memory_allocated || !prot->sysctl_mem)
		return true;
	return atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0];
}

// ---- quick-ACK mode -----------------------------------------------------------------------

void tcp_incr_quickack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int rcv_mss = max_t(unsigned int, icsk->icsk_ack.rcv_mss, 1);
	unsigned int quickacks = max(tcp_sk(sk)->rcv_wnd / (2 * rcv_mss), 2U);

	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)min(quickacks, TCP_MAX_QUICKACKS);
}
EXPORT_SYMBOL(tcp_incr_quickack);

void tcp_enter_quickack_mode(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_incr_quickack(sk);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}
EXPORT_SYMBOL(tcp_enter_quickack_mode);

notrace void tcp_initialize_rcv_mss(struct sock *sk)
{
	__tcp_initialize_rcv_mss(sk);
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

// ---- buffer sizing and autotuning ---------------------------------------------------------

// Memory a segment of mss bytes really costs, grown in steps of 128 until its window share
// covers the mss. A loopback MSS takes some 500 steps, so the count is searched for instead of
// walked: the share never shrinks as the memory grows. With a scale so negative that no memory
// an int holds covers the mss, the largest step count is the answer.
static int tcp_rcv_seg_mem(int mss)
{
	const int base = mss + TCP_SKB_OVERHEAD;
	const unsigned int most = (unsigned int)(INT_MAX - base) / 128;
	unsigned int lo = 0, hi = 1;

	if (tcp_win_from_space(base) >= mss)
		return base;
	// Below: the share of base + 128 * lo falls short, that of base + 128 * hi may not.
	while (hi < most && tcp_win_from_space(base + 128 * (int)hi) < mss) {
		lo = hi;
		hi = hi > most / 2 ? most : hi * 2;
	}
	while (hi - lo > 1) {
		unsigned int mid = lo + (hi - lo) / 2;

		if (tcp_win_from_space(base + 128 * (int)mid) < mss)
			lo = mid;
		else
			hi = mid;
	}
	return base + 128 * (int)hi;
}

// Out of line for the paths other than the two handshakes' ends, which have it in line.
void tcp_init_buffer_space(struct sock *sk)
{
	__tcp_init_buffer_space(sk);
}
EXPORT_SYMBOL(tcp_init_buffer_space);

// Past the test in tcp_rcv_space_adjust: a receive RTT has passed since the last measure.
void __tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied;

	copied = (int)(tp->copied_seq - tp->rcvq_space.seq);
	if (copied <= tp->rcvq_space.space)
		goto new_measure;

	if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
		int rcvwin = (copied << 1) + 16 * tp->advmss;
		int rcvmem, rcvbuf;

		// A sender still in slow start doubles per RTT: leave it room for the next one.
		if (copied >= tp->rcvq_space.space + (tp->rcvq_space.space >> 2)) {
			if (copied >= tp->rcvq_space.space + (tp->rcvq_space.space >> 1))
				rcvwin <<= 1;
			else
				rcvwin += rcvwin >> 1;
		}
		rcvmem = tcp_rcv_seg_mem(tp->advmss);
		rcvbuf = (int)min_t(s64, (s64)(rcvwin / tp->advmss) * rcvmem, sysctl_tcp_rmem[2]);
		if (rcvbuf > sk->sk_rcvbuf) {
			sk->sk_rcvbuf = rcvbuf;
			tp->window_clamp = tcp_bound_window_clamp(sk, (u32)rcvwin);
		}
	}
	tp->rcvq_space.space = copied;

new_measure:
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = (u32)jiffies;
}
EXPORT_SYMBOL(__tcp_rcv_space_adjust);

// ---- receive-side RTT ---------------------------------------------------------------------

void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
	__tcp_rcv_rtt_update(tp, sample, win_dep);
}

// ---- per-segment bookkeeping --------------------------------------------------------------

// How far rcv_ssthresh may move for this segment: only as far as its memory cost justifies.
static int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
	int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;

	while ((int)tp->rcv_ssthresh <= window) {
		if (truesize <= (int)skb->len)
			return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
		truesize >>= 1;
		window >>= 1;
	}
	return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int incr;

	if (tp->rcv_ssthresh >= tp->window_clamp || (int)tp->rcv_ssthresh >= tcp_space(sk) ||
	    tcp_rcv_memory_pressure(sk))
		return;

	if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len)
		incr = 2 * tp->advmss;
	else
		incr = __tcp_grow_window(sk, skb);
	if (incr) {
		incr = max_t(int, incr, 2 * (int)skb->len);
		tp->rcv_ssthresh = min(tp->rcv_ssthresh + (u32)incr, tp->window_clamp);
		inet_csk(sk)->icsk_ack.quick |= 1;
	}
}
EXPORT_SYMBOL(tcp_grow_window);

void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
	struct sock *sk = (struct sock *)tp;
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	bool needs_ecn = ca && (ca->flags & TCP_CONG_NEEDS_ECN);

	switch (TCP_SKB_CB(skb)->ip_dsfield & TCP_ECN_MASK) {
	case TCP_ECN_NOT_ECT:
		// The peer's marks went away: the path changed; ACK quickly to show it.
		if (tp->ecn_flags & ECNF_SEEN)
			tcp_enter_quickack_mode(sk);
		break;
	case TCP_ECN_CE:
		if (needs_ecn)
			tcp_ca_event(sk, CA_EVENT_ECN_IS_CE);
		if (!(tp->ecn_flags & ECNF_DEMAND_CWR)) {
			// The first mark is echoed at once, not after a delayed ACK.
			tcp_enter_quickack_mode(sk);
			tp->ecn_flags |= ECNF_DEMAND_CWR;
		}
		tp->ecn_flags |= ECNF_SEEN;
		break;
	default:
		if (needs_ecn)
			tcp_ca_event(sk, CA_EVENT_ECN_NO_CE);
		tp->ecn_flags |= ECNF_SEEN;
		break;
	}
}

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	__tcp_event_data_recv(sk, skb);
}
EXPORT_SYMBOL(tcp_event_data_recv);

// ---- memory pressure: clamp, collapse, prune ----------------------------------------------

void tcp_clamp_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk(sk)->icsk_ack.quick = 0;
	if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    !tcp_rcv_memory_pressure(sk) && tcp_rcv_memory_low(sk))
		sk->sk_rcvbuf = min(atomic_read(&sk->sk_rmem_alloc), sysctl_tcp_rmem[2]);
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf)
		tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
}
EXPORT_SYMBOL(tcp_clamp_window);

static struct sk_buff *tcp_skb_next(struct sk_buff *skb, struct sk_buff_head *list)
{
	return skb_queue_is_last(list, skb) ? nullptr : skb->next;
}

static struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb,
					struct sk_buff_head *list)
{
	struct sk_buff *next = tcp_skb_next(skb, list);

	__skb_unlink(skb, list);
	__kfree_skb(skb);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPRCVCOLLAPSED);
	return next;
}

static bool tcp_skb_synfin(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN);
}

// Rebuilds the run [head, tail) of list over [start, end) into dense buffers. The queue stays
// consistent at every step, so running out of memory half-way only stops the squeeze.
static void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head,
			 struct sk_buff *tail, u32 start, u32 end)
{
	struct sk_buff *skb = head, *n;
	bool end_of_skbs = true;

	while (skb && skb != tail) {
		n = tcp_skb_next(skb, list);
		if (!after(TCP_SKB_CB(skb)->end_seq, start)) {
			skb = tcp_collapse_one(sk, skb, list);
			continue;
		}
		if (!tcp_skb_synfin(skb) &&
		    (tcp_win_from_space((int)skb->truesize) > (int)skb->len ||
		     before(TCP_SKB_CB(skb)->seq, start))) {
			end_of_skbs = false;
			break;
		}
		if (n && n != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq) {
			end_of_skbs = false;
			break;
		}
		start = TCP_SKB_CB(skb)->end_seq;
		skb = n;
	}
	if (end_of_skbs || !skb || tcp_skb_synfin(skb))
		return;

	while (before(start, end)) {
		int copy = (int)min_t(u32, TCP_COLLAPSE_MAX, end - start);
		struct sk_buff *nskb = alloc_skb((unsigned int)copy, GFP_ATOMIC);

		if (!nskb)
			return;
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		__skb_queue_before(list, skb, nskb);
		skb_set_owner_r_accounted(nskb, sk);

		while (copy > 0) {
			int offset = (int)(start - TCP_SKB_CB(skb)->seq);
			int size = (int)(TCP_SKB_CB(skb)->end_seq - start);

			BUG_ON(offset < 0);
			if (size > 0) {
				size = min(copy, size);
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size),
						  size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_one(sk, skb, list);
				if (!skb || skb == tail || tcp_skb_synfin(skb))
					return;
			}
		}
	}
}

// Collapses each run of touching or overlapping out-of-order segments on its own.
static void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = skb_peek(&tp->out_of_order_queue);
	struct sk_buff *head;
	u32 start, end;

	if (!skb)
		return;
	start = TCP_SKB_CB(skb)->seq;
	end = TCP_SKB_CB(skb)->end_seq;
	head = skb;
	for (;;) {
		struct sk_buff *next = tcp_skb_next(skb, &tp->out_of_order_queue);

		skb = next;
		if (!skb || after(TCP_SKB_CB(skb)->seq, end) ||
		    before(TCP_SKB_CB(skb)->end_seq, start)) {
			tcp_collapse(sk, &tp->out_of_order_queue, head, skb, start, end);
			head = skb;
			if (!skb)
				break;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
}

bool tcp_prune_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (skb_queue_empty(&tp->out_of_order_queue))
		return false;
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_OFOPRUNED);
	__skb_queue_purge(&tp->out_of_order_queue);
	// The SACK blocks described what we just threw away; advertising them would be a lie
	// the sender acts on.
	if (tp->rx_opt.sack_ok) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.num_sacks = 0;
	}
	sk_mem_reclaim(sk);
	return true;
}
EXPORT_SYMBOL(tcp_prune_ofo_queue);

// 0 when the receive memory fits sk_rcvbuf again, -1 when the incoming segment must go.
static int tcp_prune_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	pr_debug("prune_queue: c=%x\n", tp->copied_seq);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_PRUNECALLED);

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		tcp_clamp_window(sk);
	else if (tcp_rcv_memory_pressure(sk))
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);

	tcp_collapse_ofo_queue(sk);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr,
			     tp->copied_seq, tp->rcv_nxt);
	sk_mem_reclaim(sk);

	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	tcp_prune_ofo_queue(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;

	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_RCVPRUNED);
	// Header prediction would queue the next segment without asking for memory.
	tp->pred_flags = 0;
	return -1;
}

// The buffer is full or the memory could not be charged: prune, then ask again.
int tcp_rmem_prune_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	if (tcp_prune_queue(sk) < 0)
		return -1;
	if (!sk_rmem_schedule(sk, skb, (int)size)) {
		if (!tcp_prune_ofo_queue(sk))
			return -1;
		if (!sk_rmem_schedule(sk, skb, (int)size))
			return -1;
	}
	return 0;
}

int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	return __tcp_try_rmem_schedule(sk, skb, size);
}
EXPORT_SYMBOL(tcp_try_rmem_schedule);
