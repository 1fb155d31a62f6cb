// Pushing the write queue: which unsent buffers may leave now and in what size (congestion and
// peer windows, Nagle, offload deferral, MSS splits, the small-queue limit), the MSS and MTU
// bookkeeping, MTU probing, tail-loss probe scheduling and the small-queue tasklet.
//
// Everything here runs with the sock owned by a process or its spinlock held, except
// tcp_wfree: transmit completions run on any CPU, so it touches only sk_wmem_alloc, tsq_flags
// (atomic bits) and this CPU's tsq list (interrupts off). A sock is on at most one CPU's list
// (TSQ_QUEUED) and holds a unit of sk_wmem_alloc while listed.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_output_internal.h"
#include "tcp_push_lone.h"
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/interrupt.h>
#include <norvo/percpu.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/export.h>

// With tcp_tso_win_divisor 0, a burst up to this many full segments may still wait for more.
#define TCP_MAX_TSO_DEFERRED_MSS 3

// Route feature: every packet carries a fragment header (families that have one).
#ifndef RTAX_FEATURE_ALLFRAG
#define RTAX_FEATURE_ALLFRAG (1 << 3)
#endif

// ---- MSS and MTU --------------------------------------------------------------------------

// The bodies of the MSS and MTU conversions (tcp_output_internal.h) are in line in tcp_sync_mss
// and tcp_mtup_init, which every connection runs several times while it opens; the exported
// functions are for the other callers.
int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	return __tcp_mtu_to_mss(sk, pmtu);
}
EXPORT_SYMBOL(tcp_mtu_to_mss);

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	return __tcp_mss_to_mtu(sk, mss);
}
EXPORT_SYMBOL(tcp_mss_to_mtu);

void tcp_mtup_init(struct sock *sk)
{
	__tcp_mtup_init(sk);
}
EXPORT_SYMBOL(tcp_mtup_init);

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	return __tcp_sync_mss(sk, pmtu);
}
EXPORT_SYMBOL(tcp_sync_mss);

// Set-up runs the probe's reset and the size's sync back to back, each time after the header
// length or the clamp has changed: one body (__tcp_mtup_init_synced).
void tcp_mtup_init_sync_mss(struct sock *sk, u32 pmtu)
{
	// The size first: it needs no field the reset writes, and i386 has too few registers to
	// keep the reset's results live across it.
	int mss_now = __tcp_bound_to_half_wnd(tcp_sk(sk), __tcp_mtu_to_mss(sk, (int)pmtu));

	__tcp_mtup_init_synced(sk, pmtu, mss_now);
}

// The header length with SACK blocks or an MD5 option: the full option choice. Apart, so that
// the common path of tcp_current_mss keeps no option set on its stack (nor the guard word an
// on-stack array brings).
noinline unsigned int tcp_current_header_len_with_options(struct sock *sk)
{
	struct tcp_out_options opts;
	struct tcp_md5sig_key *md5;

	return tcp_established_options(sk, nullptr, &opts, &md5) + sizeof(struct tcphdr);
}

unsigned int tcp_current_mss(struct sock *sk)
{
	return __tcp_current_mss(sk);
}
EXPORT_SYMBOL(tcp_current_mss);

// ---- segment counts and splitting ---------------------------------------------------------

// The bodies of the per-segment steps are in line in tcp_write_xmit, which runs them for every
// segment sent; the exported functions are for the other callers.
void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
	__tcp_set_skb_tso_segs(sk, skb, mss_now);
}
EXPORT_SYMBOL(tcp_set_skb_tso_segs);

int tcp_init_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
	return __tcp_init_tso_segs(sk, skb, mss_now);
}
EXPORT_SYMBOL(tcp_init_tso_segs);

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	u32 seq = TCP_SKB_CB(skb)->seq;

	tp->packets_out -= (u32)decr;
	if (sacked & TCPSEG_SACKED)
		tp->sacked_out -= (u32)decr;
	if (sacked & TCPSEG_RETRANS)
		tp->retrans_out -= (u32)decr;
	if (sacked & TCPSEG_LOST)
		tp->lost_out -= (u32)decr;

	// Without SACK, sacked_out counts duplicate ACKs and must not exceed what is out.
	if (!tcp_is_sack(tp) && decr > 0)
		tp->sacked_out -= min(tp->sacked_out, (u32)decr);
	if (tcp_is_sack(tp) && tp->sacked_out > 0 && before(seq, tcp_highest_sack_seq(tp)))
		tp->fackets_out -= (u32)decr;
	if (tp->lost_skb_hint && before(seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (tcp_is_fack(tp) || (sacked & TCPSEG_SACKED)))
		tp->lost_cnt_hint -= decr;

	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
}
EXPORT_SYMBOL(tcp_adjust_pcount);

// Time-stamp requests belong to the byte they name: they follow it into the second half.
static void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *skb2)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	u8 tsflags = shinfo->tx_flags & SKBTX_ANY_TSTAMP;

	if (tsflags && !before(shinfo->tskey, TCP_SKB_CB(skb2)->seq)) {
		struct skb_shared_info *shinfo2 = skb_shinfo(skb2);

		shinfo->tx_flags &= (u8)~tsflags;
		shinfo2->tx_flags |= tsflags;
		shinfo2->tskey = shinfo->tskey;
		shinfo->tskey = 0;
	}
}

static inline __wsum tcp_csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	return csum_block_add(csum, ~csum2, offset);
}

int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int nsize, old_factor;
	int nlen;
	u8 flags;

	if (WARN_ON(len > skb->len))
		return -EINVAL;

	nsize = (int)skb_headlen(skb) - (int)len;
	if (nsize < 0)
		nsize = 0;

	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp))
		return -ENOMEM;

	buff = sk_stream_alloc_skb(sk, nsize, gfp);
	if (!buff)
		return -ENOMEM;
	sk->sk_wmem_queued += (int)buff->truesize;
	sk_mem_charge_accounted(sk, (int)buff->truesize);
	nlen = (int)skb->len - (int)len - nsize;
	buff->truesize += (unsigned int)nlen;
	skb->truesize -= (unsigned int)nlen;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;

	// FIN and PSH belong to the last byte, which is now in the second half.
	flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
	TCP_SKB_CB(buff)->tcp_flags = flags;
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;

	if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
		buff->csum = csum_partial_copy_nocheck(skb->data + len, skb_put(buff, (unsigned int)nsize),
						       nsize, 0);
		skb_trim(skb, len);
		skb->csum = tcp_csum_block_sub(skb->csum, buff->csum, (int)len);
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_split(skb, buff, len);
	}
	buff->ip_summed = skb->ip_summed;
	buff->tstamp = skb->tstamp;
	tcp_fragment_tstamp(skb, buff);

	old_factor = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);

	// Already sent: the in-flight counters counted the old segment count.
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);

		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}

	tcp_insert_write_queue_after(skb, buff, sk);
	return 0;
}
EXPORT_SYMBOL(tcp_fragment);

// An unsent buffer made only of pages splits by moving pages, without copying or
// checksumming anything.
static noinline int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len,
			unsigned int mss_now, gfp_t gfp)
{
	struct sk_buff *buff;
	int nlen = (int)skb->len - (int)len;
	u8 flags;

	if (skb->len != skb->data_len)
		return tcp_fragment(sk, skb, len, mss_now, gfp);

	buff = sk_stream_alloc_skb(sk, 0, gfp);
	if (unlikely(!buff))
		return -ENOMEM;
	sk->sk_wmem_queued += (int)buff->truesize;
	sk_mem_charge_accounted(sk, (int)buff->truesize);
	buff->truesize += (unsigned int)nlen;
	skb->truesize -= (unsigned int)nlen;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;

	flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
	TCP_SKB_CB(buff)->tcp_flags = flags;
	TCP_SKB_CB(buff)->sacked = 0;

	buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);
	tcp_fragment_tstamp(skb, buff);

	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	tcp_insert_write_queue_after(skb, buff, sk);
	return 0;
}

// ---- the send tests -----------------------------------------------------------------------

static void tcp_minshall_update(struct tcp_sock *tp, unsigned int mss_now,
				const struct sk_buff *skb)
{
	if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
		tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
}

static unsigned int tcp_snd_test(const struct sock *sk, struct sk_buff *skb,
				 unsigned int cur_mss, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int cwnd_quota;

	tcp_init_tso_segs((struct sock *)sk, skb, cur_mss);
	if (!tcp_nagle_test(tp, skb, cur_mss, nonagle))
		return 0;
	cwnd_quota = tcp_cwnd_test(tp, skb);
	if (cwnd_quota && !tcp_snd_wnd_test(tp, skb, cur_mss))
		cwnd_quota = 0;
	return cwnd_quota;
}

bool tcp_may_send_now(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_send_head(sk);

	return skb && tcp_snd_test(sk, skb, tcp_current_mss(sk),
				   tcp_skb_is_last(sk, skb) ? tp->nonagle : NAGLEF_PUSH);
}
EXPORT_SYMBOL(tcp_may_send_now);

// Offload packets sized so that at least one leaves per millisecond at the pacing rate. The
// result never exceeds the 16-bit segment limit, so the all-ones word stands for "not asked yet".
#define TCP_AUTOSIZE_UNSET U32_MAX
static u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now)
{
	// Unsigned 32-bit throughout: the offload size less the header reserve, or none when the
	// reserve takes it all, bounds the pacing share, so nothing here needs 64 bits.
	u32 room = sk->sk_gso_max_size > MAX_TCP_HEADER ? sk->sk_gso_max_size - 1 - MAX_TCP_HEADER
							 : 0;
	u32 bytes = min(sk->sk_pacing_rate >> 10, room);
	u32 segs;

	segs = max(bytes / mss_now, (u32)sysctl_tcp_min_tso_segs);
	return min(segs, (u32)sk->sk_gso_max_segs);
}

// Microseconds between two send times; the jiffies part covers a wrapped or far clock.
static u32 tcp_mstamp_us_delta(const struct skb_mstamp *t1, const struct skb_mstamp *t0)
{
	s32 delta_us = (s32)(t1->stamp_us - t0->stamp_us);
	u32 delta_jiffies = t1->stamp_jiffies - t0->stamp_jiffies;

	if (delta_us <= 0 || delta_jiffies >= (u32)(INT_MAX / (USEC_PER_SEC / HZ)))
		delta_us = (s32)jiffies_to_usecs(delta_jiffies);
	return (u32)delta_us;
}

// Whether an offload burst should wait for more window so that it leaves as one big packet.
static bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited,
				 u32 max_segs)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 send_win, cong_win, limit, in_flight;
	struct skb_mstamp now;
	struct sk_buff *head;
	int win_divisor;

	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		return false;
	if (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR)
		return false;
	// Deferring across a jiffy tick would stall an application-limited stream.
	if ((s32)(tcp_time_stamp - tp->lsndtime) > 0)
		return false;

	in_flight = tcp_packets_in_flight(tp);
	BUG_ON(tcp_skb_pcount(skb) <= 1 || tp->snd_cwnd <= in_flight);

	send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
	limit = min(send_win, cong_win);

	if (limit >= max_segs * tp->mss_cache)
		return false;
	if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
		return false;

	win_divisor = READ_ONCE(sysctl_tcp_tso_win_divisor);
	if (win_divisor) {
		u32 chunk = min(tp->snd_wnd, tp->snd_cwnd * tp->mss_cache);

		chunk /= (u32)win_divisor;
		if (limit >= chunk)
			return false;
	} else {
		if (limit > TCP_MAX_TSO_DEFERRED_MSS * tp->mss_cache)
			return false;
	}

	// An ACK is due within half an RTT of the oldest unacknowledged send: worth the wait.
	// Older than that, the ACK may never come, so send.
	head = tcp_write_queue_head(sk);
	skb_mstamp_get(&now);
	if (tcp_mstamp_us_delta(&now, &head->skb_mstamp) < (tp->srtt_us >> 4))
		return true;
	if (cong_win < send_win && cong_win < skb->len)
		*is_cwnd_limited = true;
	return false;
}

static unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb,
					unsigned int mss_now, unsigned int max_segs, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 partial, needed, window, max_len;

	window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	max_len = mss_now * max_segs;
	if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
		return max_len;
	needed = min(skb->len, window);
	if (max_len <= needed)
		return max_len;
	partial = needed % mss_now;
	// The sub-MSS tail would be a small segment Nagle holds back: leave it queued.
	if (tcp_nagle_check(partial != 0, tp, nonagle))
		return needed - partial;
	return needed;
}

// ---- after sending ------------------------------------------------------------------------

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
	__tcp_event_new_data_sent(sk, skb);
}
EXPORT_SYMBOL(tcp_event_new_data_sent);

// A window the application did not use for an RTO is not known to be safe: decay it toward
// what was used.
noinline void tcp_cwnd_application_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
	    !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 init_win = tcp_init_cwnd(tp, __sk_dst_get(sk));
		u32 win_used = max(tp->snd_cwnd_used, init_win);

		if (win_used < tp->snd_cwnd) {
			tp->snd_ssthresh = max(tp->snd_ssthresh,
					       (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
			tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
		}
		tp->snd_cwnd_used = 0;
	}
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

bool tcp_schedule_loss_probe(struct sock *sk)
{
	return __tcp_schedule_loss_probe(sk);
}
EXPORT_SYMBOL(tcp_schedule_loss_probe);

// ---- MTU probing --------------------------------------------------------------------------

static void tcp_mtu_check_reprobe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	u32 interval = net->ipv4.sysctl_tcp_probe_interval;
	s32 delta = (s32)(tcp_time_stamp - icsk->icsk_mtup.probe_timestamp);

	// The path may have grown since the search ended: start it again now and then.
	if (unlikely(delta >= (s32)(interval * HZ))) {
		int mss = (int)tcp_current_mss(sk);

		icsk->icsk_mtup.probe_size = 0;
		icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) +
					      icsk->icsk_af_ops->net_header_len;
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
		icsk->icsk_mtup.probe_timestamp = tcp_time_stamp;
	}
}

// -1: no probe; 0: wait for the window before sending anything; 1: a probe left.
static noinline int tcp_mtu_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct sk_buff *skb, *nskb, *next;
	int probe_size, size_needed, interval;
	unsigned int mss_now;
	int len, copy;

	if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size ||
	    icsk->icsk_ca_state != TCP_CA_Open || tp->snd_cwnd < 11 || tp->rx_opt.num_sacks ||
	    tp->rx_opt.dsack)
		return -1;

	mss_now = tcp_current_mss(sk);
	probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
	size_needed = probe_size + (int)(tp->reordering + 1) * (int)tp->mss_cache;
	interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;
	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) ||
	    interval < net->ipv4.sysctl_tcp_probe_threshold) {
		tcp_mtu_check_reprobe(sk);
		return -1;
	}

	if ((s32)(tp->write_seq - tp->snd_nxt) < size_needed)
		return -1;
	if (tp->snd_wnd < (u32)size_needed)
		return -1;
	if (after(tp->snd_nxt + (u32)size_needed, tcp_wnd_end(tp)))
		return 0;
	if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
		return tcp_packets_in_flight(tp) ? 0 : -1;

	nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
	if (!nskb)
		return -1;
	sk->sk_wmem_queued += (int)nskb->truesize;
	sk_mem_charge_accounted(sk, (int)nskb->truesize);

	skb = tcp_send_head(sk);
	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
	TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
	TCP_SKB_CB(nskb)->sacked = 0;
	tcp_skb_pcount_set(nskb, 0);
	nskb->csum = 0;
	nskb->ip_summed = skb->ip_summed;
	tcp_insert_write_queue_before(nskb, skb, sk);

	len = 0;
	while (skb != (struct sk_buff *)&sk->sk_write_queue) {
		next = skb->next;
		copy = min((int)skb->len, probe_size - len);
		if (nskb->ip_summed == CHECKSUM_PARTIAL)
			skb_copy_bits(skb, 0, skb_put(nskb, (unsigned int)copy), copy);
		else
			nskb->csum = skb_copy_and_csum_bits(skb, 0, skb_put(nskb, (unsigned int)copy),
							    copy, nskb->csum);
		if ((int)skb->len <= copy) {
			// Consumed whole: its flags (a FIN too) now belong to the probe.
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
			tcp_unlink_write_queue(skb, sk);
			sk_wmem_free_skb(sk, skb);
		} else {
			TCP_SKB_CB(nskb)->tcp_flags |=
				TCP_SKB_CB(skb)->tcp_flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
			if (!skb_shinfo(skb)->nr_frags) {
				skb_pull(skb, (unsigned int)copy);
				if (skb->ip_summed != CHECKSUM_PARTIAL)
					skb->csum = csum_partial(skb->data, (int)skb->len, 0);
			} else {
				tcp_skb_trim_front(skb, copy);
				tcp_set_skb_tso_segs(sk, skb, mss_now);
			}
			TCP_SKB_CB(skb)->seq += (u32)copy;
		}
		len += copy;
		if (len >= probe_size)
			break;
		skb = next;
	}
	tcp_init_tso_segs(sk, nskb, nskb->len);

	if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
		// The probe takes a slot of the window: a loss of it must not cost more.
		tp->snd_cwnd--;
		tcp_event_new_data_sent(sk, nskb);
		icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
		tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
		tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
		return 1;
	}
	return -1;
}

// ---- the main loop ------------------------------------------------------------------------

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int tso_segs, sent_pkts = 0;
	bool is_cwnd_limited = false;
	struct sk_buff *skb;
	u32 max_segs;

	// A send head beyond the peer's window sends nothing: the loop's first turn would stop at
	// its window test, whatever it found before. A stream that fills the window meets this at
	// the end of every write. The path's probe, which sends on its own terms, and a repaired
	// queue, which no window holds back, take the loop.
	skb = tcp_send_head(sk);
	if (skb && !inet_csk(sk)->icsk_mtup.enabled && likely(!tp->repair) &&
	    !tcp_snd_wnd_test(tp, skb, mss_now))
		return tcp_write_xmit_done(sk, 0, push_one, false);

	// Out of line, with the probe's first test here: most sockets never probe, and the
	// probe's body would crowd the loop's registers.
	if (!push_one && inet_csk(sk)->icsk_mtup.enabled) {
		int result = tcp_mtu_probe(sk);

		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}

	// The offload size matters only to a buffer of several segments: a lone small one does
	// without its division. Nothing the loop does moves what it depends on.
	max_segs = TCP_AUTOSIZE_UNSET;
	while ((skb = tcp_send_head(sk))) {
		unsigned int limit, cwnd_quota;

		tso_segs = (unsigned int)__tcp_init_tso_segs(sk, skb, mss_now);
		BUG_ON(!tso_segs);
		if (tso_segs > 1 && max_segs == TCP_AUTOSIZE_UNSET)
			max_segs = tcp_tso_autosize(sk, mss_now);

		// A repaired queue is taken as sent already: it only needs its send time.
		if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
			skb_mstamp_get(&skb->skb_mstamp);
		} else {
			cwnd_quota = tcp_cwnd_test(tp, skb);
			if (!cwnd_quota) {
				is_cwnd_limited = true;
				if (push_one == 2)
					cwnd_quota = 1; // a loss probe goes out regardless
				else
					break;
			}
			if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
				break;

			if (tso_segs == 1 || !max_segs) {
				if (unlikely(!tcp_nagle_test(tp, skb, mss_now,
							     tcp_skb_is_last(sk, skb) ? nonagle :
											NAGLEF_PUSH)))
					break;
			} else {
				if (!push_one &&
				    tcp_tso_should_defer(sk, skb, &is_cwnd_limited, max_segs))
					break;
			}

			limit = mss_now;
			if (tso_segs > 1 && max_segs && !tcp_urg_mode(tp))
				limit = tcp_mss_split_point(sk, skb, mss_now,
							    min(cwnd_quota, max_segs), nonagle);
			if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
				break;

			if (tcp_small_queue_full(sk, skb))
				break;

			if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
				break;
		}

		__tcp_event_new_data_sent(sk, skb);
		tcp_minshall_update(tp, mss_now, skb);
		sent_pkts += (unsigned int)tcp_skb_pcount(skb);
		if (push_one)
			break;
	}
	return tcp_write_xmit_done(sk, sent_pkts, push_one, is_cwnd_limited);
}
EXPORT_SYMBOL(tcp_write_xmit);

// The short write's push out of line, for a caller that has queued and tested its buffer as the
// write does; the write takes the body in its own frame. No stack canary, as for
// tcp_transmit_skb, whose body it takes in line.
__no_stack_protector bool __tcp_write_xmit_lone(struct sock *sk, unsigned int mss_now,
						 int nonagle)
{
	return tcp_write_xmit_lone_body<false>(sk, mss_now, nonagle);
}

bool tcp_write_xmit_lone(struct sock *sk, unsigned int mss_now, int nonagle)
{
	return tcp_write_xmit_lone_body<true>(sk, mss_now, nonagle);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	unsigned char state = sk->sk_state;

	// The FIN's push, which forgoes Nagle past the established state, mostly finds the FIN alone
	// in the queue: the lone form sends it and gives anything else to the loop. An established
	// sock's push tests the state once, as it did for the closed one.
	if (likely(state == TCP_ESTABLISHED) || !(nonagle & NAGLEF_OFF)) {
		if (state == TCP_CLOSE)
			return;
		if (!tcp_write_xmit(sk, cur_mss, nonagle, 0,
				    GFP_ATOMIC | (sk->sk_allocation & __GFP_MEMALLOC)))
			return;
	} else if (state != TCP_CLOSE) {
		if (!tcp_write_xmit_lone(sk, cur_mss, nonagle))
			return;
	} else {
		return;
	}
	tcp_push_pending_probe(sk);
}
EXPORT_SYMBOL(__tcp_push_pending_frames);

notrace void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	struct sk_buff *skb = tcp_send_head(sk);

	BUG_ON(!skb || skb->len < mss_now);
	tcp_write_xmit(sk, mss_now, NAGLEF_PUSH, 1, sk->sk_allocation);
}
EXPORT_SYMBOL(tcp_push_one);

// ---- small queues -------------------------------------------------------------------------

struct tsq_tasklet {
	struct tasklet_struct tasklet;
	struct list_head head; // socks throttled by this CPU's completions
};
static DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

#define TCPF_TSQ_STATES                                                                  \
	(1 << TCP_ESTABLISHED | 1 << TCP_FIN_WAIT1 | 1 << TCP_CLOSING | 1 << TCP_CLOSE_WAIT | \
	 1 << TCP_LAST_ACK)

static void tcp_tsq_handler(struct sock *sk)
{
	if ((1 << sk->sk_state) & TCPF_TSQ_STATES)
		tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
}

static void tcp_tasklet_func(unsigned long data)
{
	struct tsq_tasklet *tsq = (struct tsq_tasklet *)data;
	struct list_head list, *q, *n;
	unsigned long flags;

	INIT_LIST_HEAD(&list);
	local_irq_save(flags);
	list_splice_init(&tsq->head, &list);
	local_irq_restore(flags);

	list_for_each_safe(q, n, &list) {
		struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
		struct sock *sk = (struct sock *)tp;

		list_del(&tp->tsq_node);
		bh_lock_sock(sk);
		if (!sock_owned_by_user(sk)) {
			tcp_tsq_handler(sk);
		} else {
			sock_owner_work_left(sk);
			set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags); // tcp_release_cb runs it
		}
		bh_unlock_sock(sk);
		clear_bit(TSQ_QUEUED, &tp->tsq_flags);
		sk_free(sk);
	}
}

// The transmit deadline the owner set without arming its timer (the FIN's push): the timer as
// the arming would have left it, or, with the deadline passed under the lock, its work now, as
// a timer that fired meanwhile would have had it done at the release. No reference is taken
// for the wait: the owner releasing the sock holds one.
static void tcp_write_timer_arm_deferred(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct timer_list *timer = &icsk->icsk_retransmit_timer;

	if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
		return;
	// A timer armed under the lock since, due no later, serves as it would have.
	if (timer_pending(timer) && !time_after(timer->expires, icsk->icsk_timeout))
		return;
	if (time_after(icsk->icsk_timeout, jiffies))
		sk_reset_timer(sk, timer, icsk->icsk_timeout);
	else
		tcp_write_timer_handler(sk);
}

static noinline void tcp_release_deferred(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long flags, nflags;

	// Timers and completions set bits concurrently: claim them all in one exchange so that
	// none set meanwhile is lost.
	do {
		flags = READ_ONCE(tp->tsq_flags);
		if (!(flags & TCP_DEFERRED_ALL))
			return;
		nflags = flags & ~TCP_DEFERRED_ALL;
	} while (cmpxchg(&tp->tsq_flags, flags, nflags) != flags);

	if (flags & (1UL << TCP_TSQ_DEFERRED))
		tcp_tsq_handler(sk);

	// The timer handlers expect a sock no process owns; the spinlock stays held.
	sk->sk_lock.owned = 0;

	if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
		// A timer that fired under the lock: its work covers any deadline left for here too.
		tcp_write_timer_handler(sk);
		__sock_put(sk);
	} else if (flags & (1UL << TCP_WRITE_TIMER_ARM_DEFERRED)) {
		tcp_write_timer_arm_deferred(sk);
	}
	if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delack_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
		inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}

// The socket layer makes the same test before it calls here (TCP's protocol names the word and
// the bits); the test stays for callers that do not. Nearly always nothing is deferred: the test
// alone, without the frame the deferred work needs.
notrace void tcp_release_cb(struct sock *sk)
{
	if (likely(!(READ_ONCE(tcp_sk(sk)->tsq_flags) & TCP_DEFERRED_ALL)))
		return;
	tcp_release_deferred(sk);
}
EXPORT_SYMBOL(tcp_release_cb);

void tcp_tasklet_init(void)
{
	int i;

	for_each_possible_cpu(i) {
		struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, i);

		// Start-up may ask twice; a record already in use keeps its list.
		if (tsq->tasklet.func)
			continue;
		INIT_LIST_HEAD(&tsq->head);
		tasklet_init(&tsq->tasklet, tcp_tasklet_func, (unsigned long)tsq);
	}
}

notrace void tcp_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	int wmem;

	// Keep one unit: it is the reference that keeps the sock alive for the tasklet.
	wmem = atomic_sub_return((int)skb->truesize - 1, &sk->sk_wmem_alloc);

	// Under softirq load the next completion decides: no tasklet for each buffer.
	if (wmem >= TCP_OOO_OKAY_WMEM && this_cpu_ksoftirqd() == current)
		goto out;

	// Most completions find the sock not held back: a plain look first, without the locked
	// clear. The count's update above is a full barrier, as is the setter's between its flag
	// and its look at the count: a flag this misses sees the count already down and sends.
	if (test_bit(TSQ_THROTTLED, &tp->tsq_flags) &&
	    test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) &&
	    !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
		struct tsq_tasklet *tsq;
		unsigned long flags;

		local_irq_save(flags);
		tsq = this_cpu_ptr(&tsq_tasklet);
		list_add(&tp->tsq_node, &tsq->head);
		tasklet_schedule(&tsq->tasklet);
		local_irq_restore(flags);
		return;
	}
out:
	sk_free(sk);
}
EXPORT_SYMBOL(tcp_wfree);
