// Placing the data of accepted segments: in-order data to the receive queue or straight to a
// waiting reader, the rest to the out-of-order queue, kept sorted and without overlaps and
// mirrored by the SACK blocks we advertise; duplicates reported back as DSACK blocks; the
// urgent pointer and the FIN.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_rcvbuf_internal.h"
#include <net/snmp.h>
#include <net/dst.h>
#include <norvo/sched.h>
#include <norvo/bottom_half.h>
#include <norvo/socket.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/export.h>

#define TCP_NUM_SACKS 4

static __always_inline bool __tcp_try_coalesce(struct sock *sk, struct sk_buff *to,
					       struct sk_buff *from, bool *fragstolen)
{
	int delta;

	*fragstolen = false;
	if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
		return false;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;
	atomic_add(delta, &sk->sk_rmem_alloc);
	sk_mem_charge_accounted(sk, delta);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPRCVCOALESCE);
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
	TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
	TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
	return true;
}

bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from,
		      bool *fragstolen)
{
	return __tcp_try_coalesce(sk, to, from, fragstolen);
}

// The merge into the receive queue's tail is out of line: its out-parameters would give every
// caller a stack guard on every segment, and most segments find the queue empty or are refused
// before the call. It takes none either: its only addressed locals are the flag and the charge
// the coalescing writes. The coalescing is in line here: a call of its own would cost a frame
// and a stack guard more than the refusals it still makes.
noinline __no_stack_protector int tcp_queue_rcv_merge(struct sock *sk, struct sk_buff *tail, struct sk_buff *skb)
{
	bool fragstolen;

	if (!__tcp_try_coalesce(sk, tail, skb, &fragstolen))
		return 0;
	return fragstolen ? TCP_QUEUED_MERGED | TCP_QUEUED_STOLEN : TCP_QUEUED_MERGED;
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
	int queued = __tcp_queue_rcv(sk, skb, hdrlen);

	*fragstolen = queued & TCP_QUEUED_STOLEN;
	return queued & TCP_QUEUED_MERGED;
}

// Widens a block by a range that touches or overlaps it.
static bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	if (after(seq, sp->end_seq) || after(sp->start_seq, end_seq))
		return false;
	if (before(seq, sp->start_seq))
		sp->start_seq = seq;
	if (after(end_seq, sp->end_seq))
		sp->end_seq = end_seq;
	return true;
}

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
		return;
	NET_INC_STATS_BH(sock_net(sk), before(seq, tp->rcv_nxt) ? NORVO_MIB_TCPDSACKOLDSENT
								  : NORVO_MIB_TCPDSACKOFOSENT);
	tp->rx_opt.dsack = 1;
	tp->duplicate_sack[0].start_seq = seq;
	tp->duplicate_sack[0].end_seq = end_seq;
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->rx_opt.dsack)
		tcp_dsack_set(sk, seq, end_seq);
	else
		tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

// Block 0 just grew: fold every later block it now touches into it.
static void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int this_sack = 1;

	while (this_sack < tp->rx_opt.num_sacks) {
		struct tcp_sack_block *swalk = &tp->selective_acks[this_sack];

		if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
			tp->rx_opt.num_sacks--;
			for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
				tp->selective_acks[i] = tp->selective_acks[i + 1];
			continue;
		}
		this_sack++;
	}
}

// The newest range goes first: a peer that reads only some blocks learns the latest news.
static void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block *sp = tp->selective_acks;
	int cur_sacks = tp->rx_opt.num_sacks;
	int this_sack;

	if (!cur_sacks)
		goto new_sack;
	for (this_sack = 0; this_sack < cur_sacks; this_sack++) {
		if (tcp_sack_extend(&sp[this_sack], seq, end_seq)) {
			for (; this_sack > 0; this_sack--) {
				struct tcp_sack_block tmp = sp[this_sack];

				sp[this_sack] = sp[this_sack - 1];
				sp[this_sack - 1] = tmp;
			}
			if (cur_sacks > 1)
				tcp_sack_maybe_coalesce(tp);
			return;
		}
	}
	// A new block: the oldest falls off when all slots are taken.
	if (this_sack >= TCP_NUM_SACKS) {
		this_sack--;
		tp->rx_opt.num_sacks--;
	}
	for (; this_sack > 0; this_sack--)
		sp[this_sack] = sp[this_sack - 1];
new_sack:
	sp[0].start_seq = seq;
	sp[0].end_seq = end_seq;
	tp->rx_opt.num_sacks++;
}

// rcv_nxt moved: blocks it reached describe no hole any more.
static void tcp_sack_remove(struct tcp_sock *tp)
{
	int num_sacks = tp->rx_opt.num_sacks;
	int this_sack = 0;

	if (skb_queue_empty(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		return;
	}
	while (this_sack < num_sacks) {
		struct tcp_sack_block *sp = &tp->selective_acks[this_sack];

		if (!before(tp->rcv_nxt, sp->start_seq)) {
			WARN_ON_ONCE(before(tp->rcv_nxt, sp->end_seq));
			for (int i = this_sack + 1; i < num_sacks; i++)
				tp->selective_acks[i - 1] = tp->selective_acks[i];
			num_sacks--;
			continue;
		}
		this_sack++;
	}
	tp->rx_opt.num_sacks = (u8)num_sacks;
}

static void tcp_rcv_nxt_update(struct tcp_sock *tp, u32 seq)
{
	u32 delta = seq - tp->rcv_nxt;

	write_seqcount_begin(&tp->syncp);
	tp->bytes_received += delta;
	tp->rcv_nxt = seq;
	write_seqcount_end(&tp->syncp);
}

// The FIN's step into CLOSE-WAIT, one copy per state it leaves: the state change is handed the
// case's state, whose established count's test is then decided where it is compiled.
static __always_inline void tcp_fin_close_wait(struct sock *sk, int oldstate)
{
	const struct dst_entry *dst;

	tcp_set_state_inline(sk, TCP_CLOSE_WAIT, oldstate);
	dst = __sk_dst_get(sk);
	// The peer is done sending: expect a request-response pattern from now on.
	if (!dst || !dst_metric(dst, RTAX_QUICKACK))
		inet_csk(sk)->icsk_ack.pingpong = 1;
}

void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_schedule_ack(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);

	switch (sk->sk_state) {
	case TCP_ESTABLISHED:
		tcp_fin_close_wait(sk, TCP_ESTABLISHED);
		break;
	case TCP_SYN_RECV:
		tcp_fin_close_wait(sk, TCP_SYN_RECV);
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// A retransmitted FIN.
		break;
	case TCP_FIN_WAIT1:
		// Simultaneous close.
		tcp_send_ack_window(sk, 0);
		tcp_set_state_inline(sk, TCP_CLOSING, TCP_FIN_WAIT1);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack_window(sk, 0);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		// An orphan, as nearly every active closer is by now, has just been destroyed: its
		// queues purged, its memory given back, nobody to wake. The rest would find nothing.
		if (sock_flag(sk, SOCK_DEAD))
			return;
		break;
	default:
		pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
		break;
	}

	// Nothing after a FIN is data: the out-of-order queue can only hold garbage now.
	__skb_queue_purge(&tp->out_of_order_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.num_sacks = 0;
	}
	sk_mem_reclaim(sk);

	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

// Moves what the new rcv_nxt reaches from the out-of-order queue to the receive queue. Out of
// line, as is the out-of-order placement: their merges' out-parameters would give
// tcp_data_queue a stack guard for every in-order segment.
static noinline void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	struct sk_buff *skb;

	while ((skb = skb_peek(&tp->out_of_order_queue)) != NULL) {
		struct sk_buff *tail;
		bool fragstolen = false;
		bool eaten;

		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			u32 dsack = dsack_high;

			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		__skb_unlink(skb, &tp->out_of_order_queue);
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
			pr_debug("ofo packet was already received\n");
			kfree_skb(skb);
			continue;
		}
		pr_debug("ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt,
			 TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		tail = skb_peek_tail(&sk->sk_receive_queue);
		eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
		tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
		if (!eaten)
			__skb_queue_tail(&sk->sk_receive_queue, skb);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
	}
}

static noinline void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff_head *ofo = &tp->out_of_order_queue;
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	struct sk_buff *skb1;

	if (tp->ecn_flags & ECNF_OK)
		__tcp_ecn_check_ce(tp, skb);
	if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPOFODROP);
		kfree_skb(skb);
		return;
	}
	// Out-of-order data disables prediction until the hole is filled.
	tp->pred_flags = 0;
	inet_csk_schedule_ack(sk);
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPOFOQUEUE);
	pr_debug("out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);

	skb1 = skb_peek_tail(ofo);
	if (!skb1) {
		if (tcp_is_sack(tp)) {
			tp->rx_opt.num_sacks = 1;
			tp->selective_acks[0].start_seq = seq;
			tp->selective_acks[0].end_seq = end_seq;
		}
		__skb_queue_head(ofo, skb);
		goto end;
	}

	// The common case: the next segment after the last one queued.
	if (seq == TCP_SKB_CB(skb1)->end_seq) {
		bool fragstolen;

		if (!tcp_try_coalesce(sk, skb1, skb, &fragstolen)) {
			__skb_queue_after(ofo, skb1, skb);
		} else {
			tcp_grow_window(sk, skb);
			kfree_skb_partial(skb, fragstolen);
			skb = NULL;
		}
		if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
			goto add_sack;
		tp->selective_acks[0].end_seq = end_seq;
		goto end;
	}

	// The last queued segment that starts at or before this one.
	for (;;) {
		if (!after(TCP_SKB_CB(skb1)->seq, seq))
			break;
		if (skb_queue_is_first(ofo, skb1)) {
			skb1 = NULL;
			break;
		}
		skb1 = skb1->prev;
	}

	if (skb1 && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
		if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			// All of it is queued already.
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPOFOMERGE);
			kfree_skb(skb);
			skb = NULL;
			tcp_dsack_set(sk, seq, end_seq);
			goto add_sack;
		}
		if (after(seq, TCP_SKB_CB(skb1)->seq)) {
			tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
		} else {
			// Same start, longer: it replaces skb1, which the loop below removes.
			skb1 = skb_queue_is_first(ofo, skb1) ? NULL : skb1->prev;
		}
	}
	if (!skb1)
		__skb_queue_head(ofo, skb);
	else
		__skb_queue_after(ofo, skb1, skb);

	// Queued segments the new one covers whole go; one it covers in part stays.
	while (!skb_queue_is_last(ofo, skb)) {
		skb1 = skb->next;
		if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
			break;
		if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
			break;
		}
		__skb_unlink(skb1, ofo);
		tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPOFOMERGE);
		kfree_skb(skb1);
	}

add_sack:
	if (tcp_is_sack(tp))
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
	if (skb) {
		tcp_grow_window(sk, skb);
		skb_set_owner_r_accounted(skb, sk);
	}
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool fragstolen = false;
	int eaten = -1;

	// No data: a window update the fast path passed over. It is common on a stream, so the
	// CPU's next allocation of its class may as well take the buffer.
	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		kfree_skb_or_spare(skb);
		return;
	}

	skb_dst_drop(skb);
	__skb_pull(skb, __tcp_hdrlen(tcp_hdr(skb)));
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR)
		tp->ecn_flags &= (u8)~ECNF_DEMAND_CWR;
	tp->rx_opt.dsack = 0;

	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;

		if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len &&
		    sock_owned_by_user(sk) && !tp->urg_data) {
			int chunk = (int)min_t(unsigned int, skb->len, (unsigned int)tp->ucopy.len);

			__set_current_state(TASK_RUNNING);
			local_bh_enable();
			if (!skb_copy_datagram_iter(skb, 0, &tp->ucopy.msg->msg_iter, chunk)) {
				tp->ucopy.len -= chunk;
				tp->copied_seq += chunk;
				eaten = chunk == (int)skb->len;
				tcp_rcv_space_adjust(sk);
			}
			local_bh_disable();
		}

		if (eaten <= 0) {
queue_and_out:
			if (eaten < 0 && __tcp_try_rmem_schedule(sk, skb, skb->truesize))
				goto drop;
			int queued = __tcp_queue_rcv(sk, skb, 0, false);

			eaten = queued & TCP_QUEUED_MERGED;
			fragstolen = queued & TCP_QUEUED_STOLEN;
		} else {
			tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
		}
		if (skb->len)
			__tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);

		if (!skb_queue_empty(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			// The hole is filled: ACK the whole run promptly.
			if (skb_queue_empty(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);

		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		if (!sock_flag(sk, SOCK_DEAD))
			sk_data_ready(sk);
		return;
	}

	if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
		// A retransmission of what we have: our ACK was lost.
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		goto out_of_window;
	}

	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp)))
		goto out_of_window;

	tcp_enter_quickack_mode(sk);

	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		// Partly old: report the old head, keep the new tail.
		pr_debug("partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt,
			 TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		goto queue_and_out;
	}

	tcp_data_queue_ofo(sk, skb);
	return;

out_of_window:
	tcp_enter_quickack_mode(sk);
	inet_csk_schedule_ack(sk);
drop:
	kfree_skb(skb);
}

static void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ptr = ntohs(th->urg_ptr);

	// Without the standard's reading the pointer names the byte after the urgent one.
	if (ptr && !sysctl_tcp_stdurg)
		ptr--;
	ptr += ntohl(th->seq);

	if (after(tp->copied_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_data && !after(ptr, tp->urg_seq))
		return;

	sk_send_sigurg(sk);

	// The reader stopped at the previous urgent byte, which is not inline: skip it, or it
	// would be read as data once the new pointer takes its place.
	if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->copied_seq != tp->rcv_nxt) {
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			kfree_skb(skb);
		}
	}
	tp->urg_data = URGF_NOTYET;
	tp->urg_seq = ptr;
	tp->pred_flags = 0;
}

void __tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (th->urg)
		tcp_check_urg(sk, th);

	if (tp->urg_data == URGF_NOTYET) {
		// Offset of the urgent byte from the start of the header; unsigned, so a byte
		// before this segment is as far out of range as one after it.
		u32 ptr = tp->urg_seq - ntohl(th->seq) + __tcp_hdrlen(th) - th->syn;

		if (ptr < skb->len) {
			u8 tmp;

			if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
				BUG();
			tp->urg_data = (u16)(URGF_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk);
		}
	}
}

int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	bool fragstolen;

	if (size == 0)
		return 0;
	skb = alloc_skb(size, sk->sk_allocation);
	if (!skb)
		return -ENOMEM;
	if (tcp_try_rmem_schedule(sk, skb, skb->truesize))
		goto err_free;
	if (memcpy_from_msg(skb_put(skb, (unsigned int)size), msg, (int)size))
		goto err_free;

	TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
	TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
	if (tcp_queue_rcv(sk, skb, 0, &fragstolen)) {
		WARN_ON_ONCE(fragstolen);
		kfree_skb(skb);
	}
	return (int)size;

err_free:
	kfree_skb(skb);
	return -ENOMEM;
}
