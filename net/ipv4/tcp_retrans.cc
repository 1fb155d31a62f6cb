// Retransmission: resending buffers of the sent part of the write queue (before
// sk_send_head) for loss recovery, the retransmit timer and the tail-loss probe. A resend is
// trimmed to what the peer has not acknowledged, cut to the current MSS and merged with small
// neighbours, and never made while the first copy still sits in a local queue.
//
// Runs with the sock owned or its spinlock held (timers and ACK processing in softirq), so
// every allocation here is atomic.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/export.h>

void tcp_skb_trim_front(struct sk_buff *skb, int len)
{
	struct skb_shared_info *shinfo;
	int eat, i, k;

	eat = min(len, (int)skb_headlen(skb));
	if (eat) {
		__skb_pull(skb, (unsigned int)eat);
		len -= eat;
		if (!len)
			return;
	}
	eat = len;
	k = 0;
	shinfo = skb_shinfo(skb);
	for (i = 0; i < shinfo->nr_frags; i++) {
		int size = (int)skb_frag_size(&shinfo->frags[i]);

		if (size <= eat) {
			skb_frag_unref(skb, i);
			eat -= size;
		} else {
			shinfo->frags[k] = shinfo->frags[i];
			if (eat) {
				shinfo->frags[k].page_offset += (u16)eat;
				skb_frag_size_sub(&shinfo->frags[k], eat);
				eat = 0;
			}
			k++;
		}
	}
	shinfo->nr_frags = (unsigned char)k;
	skb_reset_tail_pointer(skb);
	skb->data_len -= (unsigned int)len;
	skb->len = skb->data_len;
}
EXPORT_SYMBOL(tcp_skb_trim_front);

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;

	tcp_skb_trim_front(skb, (int)len);
	TCP_SKB_CB(skb)->seq += len;
	// The checksum of what is left is no longer known: let the output path compute it.
	skb->ip_summed = CHECKSUM_PARTIAL;

	skb->truesize -= len;
	sk->sk_wmem_queued -= (int)len;
	sk_mem_uncharge_accounted(sk, (int)len);
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);

	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(sk, skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}
EXPORT_SYMBOL(tcp_trim_head);

// The device has not freed the clone of the first transmission: resending now would only
// queue a duplicate behind it.
static bool tcp_skb_still_in_host_queue(struct sock *sk, const struct sk_buff *skb)
{
	if (unlikely(skb_fclone_busy(sk, skb))) {
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
		return true;
	}
	return false;
}

static bool tcp_can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_skb_pcount(skb) > 1)
		return false;
	if (skb_shinfo(skb)->nr_frags != 0)
		return false;
	if (skb_cloned(skb))
		return false;
	if (skb == tcp_send_head(sk))
		return false;
	// A SACKed buffer must keep its own scoreboard marks.
	if (TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED)
		return false;
	return true;
}

// Merges the buffer after skb into skb; both are one-segment linear buffers.
static void tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next_skb = tcp_write_queue_next(sk, skb);
	int skb_size = (int)skb->len;
	unsigned int next_skb_size = next_skb->len;

	BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next_skb) != 1);

	if (tp->highest_sack == next_skb)
		tp->highest_sack = skb;

	tcp_unlink_write_queue(next_skb, sk);
	skb_copy_from_linear_data(next_skb, skb_put(skb, next_skb_size), next_skb_size);
	if (next_skb->ip_summed == CHECKSUM_PARTIAL)
		skb->ip_summed = CHECKSUM_PARTIAL;
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		skb->csum = csum_block_add(skb->csum, next_skb->csum, skb_size);

	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
	TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
	TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPSEG_EVER_RETRANS;

	// The loss-counting walk may have counted next_skb: let it start over.
	tp->lost_skb_hint = nullptr;
	if (tp->retransmit_skb_hint == next_skb)
		tp->retransmit_skb_hint = skb;

	tcp_adjust_pcount(sk, next_skb, tcp_skb_pcount(next_skb));
	sk_wmem_free_skb(sk, next_skb);
}

static void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = to, *tmp;
	bool first = true;

	if (!sysctl_tcp_retrans_collapse)
		return;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
		return;

	for (; skb != (struct sk_buff *)&sk->sk_write_queue; skb = tmp) {
		tmp = skb->next;
		if (!tcp_can_collapse(sk, skb))
			break;
		space -= (int)skb->len;
		if (first) {
			first = false;
			continue;
		}
		if (space < 0)
			break;
		if ((int)skb->len > skb_availroom(to))
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
			break;
		tcp_collapse_retrans(sk, to);
	}
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int cur_mss;
	int err;

	// A resend would make the probe's fate ambiguous.
	icsk->icsk_mtup.probe_size = 0;

	// Do not pile resends onto queues that already hold more than our own data.
	if (atomic_read(&sk->sk_wmem_alloc) >
	    min(sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2), sk->sk_sndbuf))
		return -EAGAIN;

	if (tcp_skb_still_in_host_queue(sk, skb))
		return -EBUSY;

	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		// A fully acknowledged buffer should have left the queue already.
		BUG_ON(before(TCP_SKB_CB(skb)->end_seq, tp->snd_una));
		if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
			return -ENOMEM;
	}

	if (icsk->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	cur_mss = tcp_current_mss(sk);

	// The peer shrank its window below this buffer. The one at snd_una still goes: it is
	// the zero-window probe.
	if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
		return -EAGAIN;

	if (skb->len > cur_mss) {
		if (tcp_fragment(sk, skb, cur_mss, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else {
		int oldpcount = tcp_skb_pcount(skb);

		if (unlikely(oldpcount > 1)) {
			if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
				return -ENOMEM;
			tcp_init_tso_segs(sk, skb, cur_mss);
			tcp_adjust_pcount(sk, skb, oldpcount - tcp_skb_pcount(skb));
		}
	}

	tcp_retrans_try_collapse(sk, skb, (int)cur_mss);

	// Trimming left a head room the 16-bit header offsets cannot express: send a copy
	// with ordinary room instead of a clone.
	if (unlikely(skb_headroom(skb) >= 0xFFFF)) {
		struct sk_buff *nskb;

		skb_mstamp_get(&skb->skb_mstamp);
		nskb = __pskb_copy(skb, MAX_TCP_HEADER, GFP_ATOMIC);
		err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC) : -ENOBUFS;
	} else {
		err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	}

	if (likely(!err)) {
		TCP_SKB_CB(skb)->sacked |= TCPSEG_EVER_RETRANS;
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
			NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPSYNRETRANS);
		tp->total_retrans++;
	}
	return err;
}
EXPORT_SYMBOL(__tcp_retransmit_skb);

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err = __tcp_retransmit_skb(sk, skb);

	if (err == 0) {
		if (TCP_SKB_CB(skb)->sacked & TCPSEG_RETRANS)
			printk_ratelimited(KERN_DEBUG "TCP: retrans_out leaked\n");
		if (!tp->retrans_out)
			tp->lost_retrans_low = tp->snd_nxt;
		// Its send time is the resend's now: no RTT sample may come from it.
		TCP_SKB_CB(skb)->sacked |= TCPSEG_RETRANS | TCPSEG_EVER_RETRANS | TCPSEG_REPAIRED;
		tp->retrans_out += (u32)tcp_skb_pcount(skb);
		if (!tp->retrans_stamp)
			tp->retrans_stamp = skb->skb_mstamp.stamp_jiffies;
		// An ACK beyond this snd_nxt that leaves the buffer unacknowledged shows the
		// resend was lost too.
		TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
	} else if (err != -EBUSY) {
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPRETRANSFAIL);
	}

	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += tcp_skb_pcount(skb);
	return err;
}
EXPORT_SYMBOL(tcp_retransmit_skb);

// Forward retransmission resends holes below the highest SACK that are not yet marked lost;
// only worth it in SACK recovery when no new data could go instead.
static bool tcp_can_forward_retransmit(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery)
		return false;
	if (!tcp_is_sack(tp))
		return false;
	return !tcp_may_send_now(sk);
}

void tcp_xmit_retransmit_queue(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *hole = nullptr;
	bool fwd_rexmitting = false;
	u32 last_lost;
	int mib_idx = 0;

	if (!tp->packets_out)
		return;
	if (!tp->lost_out)
		tp->retransmit_high = tp->snd_una;

	if (tp->retransmit_skb_hint) {
		skb = tp->retransmit_skb_hint;
		last_lost = TCP_SKB_CB(skb)->end_seq;
		if (after(last_lost, tp->retransmit_high))
			last_lost = tp->retransmit_high;
	} else {
		skb = tcp_write_queue_head(sk);
		last_lost = tp->snd_una;
	}

	for (; skb && skb != (struct sk_buff *)&sk->sk_write_queue; skb = skb->next) {
		if (skb == tcp_send_head(sk))
			break;
		if (!hole)
			tp->retransmit_skb_hint = skb;
		if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
			return;

		if (!fwd_rexmitting && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
			// Past the lost region: from here only forward retransmission, starting
			// at the first hole remembered on the way.
			tp->retransmit_high = last_lost;
			if (!tcp_can_forward_retransmit(sk))
				break;
			if (hole) {
				skb = hole;
				hole = nullptr;
			}
			fwd_rexmitting = true;
		}

		if (fwd_rexmitting) {
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				break;
			mib_idx = NORVO_MIB_TCPFORWARDRETRANS;
		} else if (!(TCP_SKB_CB(skb)->sacked & TCPSEG_LOST)) {
			if (!hole && !(TCP_SKB_CB(skb)->sacked & (TCPSEG_RETRANS | TCPSEG_SACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = TCP_SKB_CB(skb)->end_seq;
			mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? NORVO_MIB_TCPFASTRETRANS :
								       NORVO_MIB_TCPSLOWSTARTRETRANS;
		}

		if (TCP_SKB_CB(skb)->sacked & (TCPSEG_SACKED | TCPSEG_RETRANS))
			continue;

		if (tcp_retransmit_skb(sk, skb))
			return;
		NET_INC_STATS(sock_net(sk), mib_idx);
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += (u32)tcp_skb_pcount(skb);
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	}
}
EXPORT_SYMBOL(tcp_xmit_retransmit_queue);

void tcp_send_loss_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int mss = tcp_current_mss(sk);
	struct sk_buff *skb;
	int pcount;
	int err = -1;

	// New data probes as well as old and tells more.
	if (tcp_send_head(sk)) {
		err = tcp_write_xmit(sk, mss, NAGLEF_OFF, 2, GFP_ATOMIC) ? -1 : 0;
		goto rearm_timer;
	}
	if (tp->tlp_high_seq)
		goto rearm_timer;

	skb = tcp_write_queue_tail(sk);
	if (WARN_ON(!skb))
		goto rearm_timer;
	if (tcp_skb_still_in_host_queue(sk, skb))
		goto rearm_timer;
	pcount = tcp_skb_pcount(skb);
	if (WARN_ON(!pcount))
		goto rearm_timer;

	// Only the last segment: the ACK it draws tells what happened to the whole tail.
	if (pcount > 1 && skb->len > (unsigned int)(pcount - 1) * mss) {
		if (unlikely(tcp_fragment(sk, skb, (unsigned int)(pcount - 1) * mss, mss,
					  GFP_ATOMIC)))
			goto rearm_timer;
		skb = tcp_write_queue_tail(sk);
	}
	if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
		goto rearm_timer;

	err = __tcp_retransmit_skb(sk, skb);
	if (likely(!err))
		tp->tlp_high_seq = tp->snd_nxt;

rearm_timer:
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	if (likely(!err))
		NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPLOSSPROBES);
}
EXPORT_SYMBOL(tcp_send_loss_probe);
