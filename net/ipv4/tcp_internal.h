// What the parts of TCP offer one another and nothing outside TCP uses: the IPv4 files of TCP,
// its IPv6 twin and their tests include this beside <net/tcp.h>.
#pragma once
#include <net/tcp.h>
#include <net/dst.h>
#include <net/route.h>
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include <norvo/net.h>
#include <norvo/lockdep.h>
#include <norvo/checksum.h>
#include <norvo/timekeeping.h>
#include <norvo/module.h>
#include <norvo/log2.h>

// ---- what the TCP files offer one another --------------------------------------------------

// The peer's timestamp becomes the one to echo; stored for every ACK or segment that passes.
static inline void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = (u32)segs;
}

static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_peek_tail(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
	return sk->sk_send_head;
}

// Mark the urgent pointer of the send side as the end of what was just written.
static inline void tcp_mark_urg(struct tcp_sock *tp, int flags)
{
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;
}

// Send times live in the buffer's timestamp slot while it is in the write queue. Every send
// stamp and every "now" a round trip is measured against comes from here: the local clock and
// the monotonic clock differ by an offset, so mixing them would add it to each sample.
static inline void skb_mstamp_get(struct skb_mstamp *cl)
{
	cl->stamp_us = local_clock_us();
	cl->stamp_jiffies = (u32)jiffies;
}

// A segment sent once and never queued (an ACK, a reset, a probe) needs only the tick its
// timestamp option carries: no round trip is measured against it, so the microsecond clock is
// not read.
static inline void skb_mstamp_get_tick(struct skb_mstamp *cl)
{
	cl->stamp_us = 0;
	cl->stamp_jiffies = (u32)jiffies;
}

static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
	return (int)TCP_SKB_CB(skb)->tcp_gso_segs;
}

static inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs += (u32)segs;
}

// The MSS a multi-segment buffer was cut for.
static inline int tcp_skb_mss(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size;
}

static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}

static inline u32 tcp_wnd_end(const struct tcp_sock *tp)
{
	return tp->snd_una + tp->snd_wnd;
}

static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery));
}

static inline bool tcp_in_slow_start(const struct tcp_sock *tp)
{
	return tp->snd_cwnd <= tp->snd_ssthresh;
}

// The write queue: sent buffers before sk_send_head, unsent from it on.
static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	return skb_peek(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_write_queue_next(const struct sock *sk,
						   const struct sk_buff *skb)
{
	(void)sk;
	return skb->next;
}

static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb);
}

static inline void tcp_advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_skb_is_last(sk, skb))
		sk->sk_send_head = nullptr;
	else
		sk->sk_send_head = tcp_write_queue_next(sk, skb);
}

static inline void tcp_insert_write_queue_before(struct sk_buff *new_skb, struct sk_buff *skb,
						 struct sock *sk)
{
	__skb_queue_before(&sk->sk_write_queue, skb, new_skb);
	if (sk->sk_send_head == skb)
		sk->sk_send_head = new_skb;
}

static inline void tcp_insert_write_queue_after(struct sk_buff *skb, struct sk_buff *buff,
						struct sock *sk)
{
	__skb_queue_after(&sk->sk_write_queue, skb, buff);
}

static inline void tcp_unlink_write_queue(struct sk_buff *skb, struct sock *sk)
{
	__skb_unlink(skb, &sk->sk_write_queue);
}

// Unlinked buffers give their memory back to the sock's send pool.
static inline void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	sk->sk_wmem_queued -= (int)skb->truesize;
	sk_mem_uncharge_accounted(sk, (int)skb->truesize);
	__kfree_skb(skb);
}

// The highest SACKed sequence as the scoreboard walks know it.
static inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}

static inline bool tcp_is_sack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok;
}

static inline bool tcp_is_fack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok & 2;
}

static inline bool tcp_write_queue_empty(const struct sock *sk)
{
	return skb_queue_empty(&sk->sk_write_queue);
}

static inline unsigned int tcp_left_out(const struct tcp_sock *tp)
{
	return tp->sacked_out + tp->lost_out;
}

static inline bool tcp_in_initial_slowstart(const struct tcp_sock *tp)
{
	return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}

static inline bool tcp_stream_is_thin(struct tcp_sock *tp)
{
	return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
}

static inline bool tcp_urg_mode(const struct tcp_sock *tp)
{
	return tp->snd_una != tp->snd_up;
}

static inline bool tcp_ca_needs_ecn(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	return icsk->icsk_ca_ops && (icsk->icsk_ca_ops->flags & TCP_CONG_NEEDS_ECN);
}

static inline int keepalive_intvl_when(const struct tcp_sock *tp)
{
	return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}

static inline int keepalive_time_when(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}

// Idle time of a connection: since the last segment received or the last ACK, whichever is
// more recent.
static inline u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
	const struct inet_connection_sock *icsk = &tp->inet_conn;
	u32 a = tcp_time_stamp - icsk->icsk_ack.lrcvtime;
	u32 b = tcp_time_stamp - tp->rcv_tstamp;

	return a < b ? a : b;
}

// How long an orphan stays in FIN-WAIT-2: never shorter than 3.5 RTOs.
static inline int tcp_fin_time(const struct sock *sk)
{
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
	const int rto = (int)inet_csk(sk)->icsk_rto;

	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}

// usecs_to_jiffies in line, for the per-ACK RTO and loss-probe arithmetic: the same rounding up
// and the same ceiling.
static inline unsigned long tcp_usecs_to_jiffies(u32 u)
{
	const u32 limit = (u32)((unsigned long)(USEC_PER_SEC / HZ) * (unsigned long)MAX_JIFFY_OFFSET);

	if (u > limit)
		return MAX_JIFFY_OFFSET;
	return (u + TICK_USEC - 1) / TICK_USEC;
}

// The RTO from the smoothed RTT and its variance, in jiffies.
static inline u32 __tcp_set_rto(const struct tcp_sock *tp)
{
	return (u32)tcp_usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
}

extern "C" u32 tcp_rto_min_us_locked(const struct dst_entry *dst);

// The least time-out the variance may shrink to, in microseconds. The estimator asks once per
// round trip; hardly any route locks the value, so the test is in line and the conversion not.
static __always_inline u32 tcp_rto_min_us(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get((struct sock *)sk);

	// The lock word read raw: dst_metric's check of the metric's kind is for callers that
	// pass one at run time, and out of line it would cost more than the test.
	if (unlikely(dst && (dst_metric_raw(dst, RTAX_LOCK) & (1 << RTAX_RTO_MIN))))
		return tcp_rto_min_us_locked(dst);
	return TCP_RTO_MIN * (USEC_PER_SEC / HZ);
}

// The RTT estimator's first sample (srtt_us still 0), in microseconds: the estimate is the
// sample and the variance half of it, not below the least time-out. Apart, in line, for the
// passive handshake, whose sample is always the first; the estimator keeps the same steps in
// its own body, where a call of this one compiled into a longer ACK path.
static __always_inline void __tcp_rtt_first_sample(struct sock *sk, long m)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 srtt = (u32)(m << 3);

	tp->mdev_us = (u32)(m << 1);
	tp->rttvar_us = max(tp->mdev_us, tcp_rto_min_us(sk));
	tp->mdev_max_us = tp->rttvar_us;
	tp->rtt_seq = tp->snd_nxt;
	tp->srtt_us = max(1U, srtt);
}

static inline void inet_csk_schedule_ack(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}

static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

// The backed-off RTO, at most max_when. The back-off may grow past 63 when tcp_retries2 is
// set that high; such a shift would wrap to a short interval, so it saturates instead.
static inline unsigned long inet_csk_rto_backoff(const struct inet_connection_sock *icsk,
						 unsigned long max_when)
{
	u64 when;

	if (icsk->icsk_backoff >= 32)
		return icsk->icsk_rto ? max_when : 0;
	when = (u64)icsk->icsk_rto << icsk->icsk_backoff;
	return (unsigned long)(when < max_when ? when : max_when);
}

// Moves one of the two deadline timers of the sock (transmit, delayed ACK) to `expires`. A
// timer still pending that fires no later already serves: its handler finds the deadline kept
// in the sock still ahead and re-arms for it. A deadline that moves out with every segment (the
// RTO and loss probe of a request/response stream) then costs one timer operation per expiry
// instead of one per segment. Only a deadline earlier than the pending expiry moves the timer.
static inline void tcp_reset_deadline_timer(struct sock *sk, struct timer_list *timer,
					    unsigned long expires)
{
	if (timer_pending(timer) && !time_after(timer->expires, expires))
		return;
	sk_reset_timer(sk, timer, expires);
}

// Arms the transmit timer for kind `what` (or the delayed-ACK timer) `when` jiffies from now,
// never beyond `max_when`. An idle timer takes a socket reference; its handler drops it.
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					     const unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (when > max_when) {
		pr_debug("reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
			 __builtin_return_address(0));
		when = max_when;
	}
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 ||
	    what == ICSK_TIME_EARLY_RETRANS || what == ICSK_TIME_LOSS_PROBE) {
		icsk->icsk_pending = (u8)what;
		icsk->icsk_timeout = jiffies + when;
		inet_csk_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		inet_csk_reset_deadline_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

// Whether the transmit timer's kind `pending` stands in for the retransmission's, which is then
// timed from the oldest segment's send.
static __always_inline bool tcp_pending_head_timed(u8 pending)
{
	return pending == ICSK_TIME_EARLY_RETRANS || pending == ICSK_TIME_LOSS_PROBE;
}

// How far from now __tcp_rearm_rto_deadline puts the retransmission deadline of a sock with
// something in flight. `head_timed`: tcp_pending_head_timed of the timer's kind, which a caller
// that has tested it gives.
static __always_inline unsigned long tcp_rto_deadline_delta(struct sock *sk, bool head_timed)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned long rto = icsk->icsk_rto;

	if (head_timed) {
		struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

		if (skb) {
			s32 delta = (s32)(skb->skb_mstamp.stamp_jiffies + icsk->icsk_rto -
					  (u32)jiffies);

			if (delta > 0)
				rto = (unsigned long)delta;
		}
	}
	// inet_csk_reset_xmit_timer's arming of ICSK_TIME_RETRANS, without the move.
	if (rto > TCP_RTO_MAX)
		rto = TCP_RTO_MAX;
	return rto;
}

static __always_inline unsigned long tcp_rto_deadline_delta(struct sock *sk)
{
	return tcp_rto_deadline_delta(sk, tcp_pending_head_timed(inet_csk(sk)->icsk_pending));
}

// The retransmission timer after the queue changed: off with nothing in flight, else one RTO
// (counted from the oldest segment's send when an early-retransmit or loss-probe timer stood
// in for it). This sets the deadline kept in the sock and says whether the timer must follow
// (tcp_reset_deadline_timer): a caller that arms an earlier deadline next may leave the move
// to that arming.
static __always_inline bool __tcp_rearm_rto_deadline(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// A Fast Open child still in its handshake keeps the SYN-ACK timer.
	if (tp->fastopen_rsk)
		return false;
	if (!tp->packets_out) {
		icsk->icsk_pending = 0;
		return false;
	}
	unsigned long rto = tcp_rto_deadline_delta(sk);

	icsk->icsk_pending = ICSK_TIME_RETRANS;
	icsk->icsk_timeout = jiffies + rto;
	return true;
}

// In line in the ACK and the send paths, which run it for every segment.
static __always_inline void __tcp_rearm_rto(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (__tcp_rearm_rto_deadline(sk))
		tcp_reset_deadline_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

// The IPv4 checksum of an outgoing segment, or with the device's offload its pseudo-header
// sum and where the device puts the rest. In line in the transmit path for IPv4 sockets.
// `partial`: the caller knows the checksum is left to the device.
template <bool partial = false>
static __always_inline void tcp_v4_csum_set(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	if (partial || skb->ip_summed == CHECKSUM_PARTIAL) {
		th->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
	} else {
		th->check = csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP,
					      csum_partial(th, th->doff << 2, skb->csum));
	}
}

static inline unsigned int __tcp_hdrlen(const struct tcphdr *th)
{
	return tcp_doff_bytes(th);
}

// The fourth 32-bit word of a header: data offset, flags and window together.
static inline __be32 tcp_flag_word(const struct tcphdr *th)
{
	return ((const __be32 *)th)[3];
}

static inline bool tcp_is_reno(const struct tcp_sock *tp)
{
	return !tcp_is_sack(tp);
}

// What is left of the window last advertised; never negative.
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt;

	return win < 0 ? 0 : (u32)win;
}

static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_cwnd_reduction(sk))
		return tp->snd_ssthresh;
	return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
}

static inline void tcp_set_ca_state(struct sock *sk, u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state;
}

// Header prediction: the fourth header word the next in-order segment is expected to carry.
// Once the connection is synchronised, a prediction that is set always equals what
// tcp_fast_path_on would build now: whatever stores snd_wnd, the send window's scale or
// tcp_header_len there clears or rebuilds it (the handshake builds it afresh on its way to
// the established state), so tcp_fast_path_check need not build it again.
static inline void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
	tp->pred_flags = htonl((tp->tcp_header_len << 26) | ntohl(TCP_FLAG_ACK) | snd_wnd);
}

static inline void tcp_fast_path_on(struct tcp_sock *tp)
{
	__tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

static inline void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->pred_flags && skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
		tcp_fast_path_on(tp);
}

// Whether a segment may replace the send window we hold (RFC 793's SND.WL1/WL2 rule).
static inline bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq,
					 u32 nwin)
{
	return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
	       (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

static inline void *inet_csk_ca(const struct sock *sk)
{
	return (void *)inet_csk(sk)->icsk_ca_priv;
}

static inline struct sk_buff *tcp_write_queue_prev(const struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	return skb->prev;
}

// Window-limited: in slow start, while the window is below twice the largest flight; otherwise
// as the output side found on its last flight.
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_slow_start(tp))
		return tp->snd_cwnd < 2 * tp->max_packets_out;
	return tp->is_cwnd_limited;
}

static inline void tcp_clear_retrans_hints_partial(struct tcp_sock *tp)
{
	tp->lost_skb_hint = NULL;
}

static inline void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
	tcp_clear_retrans_hints_partial(tp);
	tp->retransmit_skb_hint = NULL;
}

// Packets from snd_una up to the highest SACKed one (duplicate ACKs plus one without SACK).
static inline unsigned int tcp_fackets_out(const struct tcp_sock *tp)
{
	return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

// Microseconds between two send stamps; the jiffies part takes over when the microsecond
// clock went backwards or the gap is too large for it.
static inline u32 skb_mstamp_us_delta(const struct skb_mstamp *t1, const struct skb_mstamp *t0)
{
	s32 delta_us = t1->stamp_us - t0->stamp_us;
	u32 delta_jiffies = t1->stamp_jiffies - t0->stamp_jiffies;

	if (delta_us <= 0 || delta_jiffies >= 536870)
		delta_us = jiffies_to_usecs(delta_jiffies);
	return delta_us;
}

static inline int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}

static inline void tcp_enable_fack(struct tcp_sock *tp)
{
	tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
}

// PAWS: a timestamp older than ts_recent rejects the segment, except a reset once the stamp
// is a segment lifetime old.
static inline bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
	if (tcp_paws_check_stamp(rx_opt, 0))
		return false;
	if (rst && get_seconds() >= (unsigned long)rx_opt->ts_recent_stamp + TCP_PAWS_MSL)
		return false;
	return true;
}

static inline struct net *twsk_net(const struct inet_timewait_sock *tw)
{
	return tw->tw_net;
}

extern "C" {
void tcp_enter_memory_pressure(struct sock *sk);
bool tcp_check_oom(struct sock *sk, int shift);
int tcp_orphan_count_sum(void);

// Sending.
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
struct sk_buff *sk_stream_alloc_syn_skb(struct sock *sk, gfp_t gfp);
int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_free_fastopen_req(struct tcp_sock *tp);
bool tcp_stream_memory_free(const struct sock *sk);
// The body of tcp_stream_memory_free, for the send system call to test without the call: data
// written and not yet sent below the sock's limit, or the system's when it set none.
static __always_inline bool __tcp_stream_memory_free(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 notsent_lowat = tp->notsent_lowat ?: sysctl_tcp_notsent_lowat;

	return tp->write_seq - tp->snd_nxt < notsent_lowat;
}

// Receiving.
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_cleanup_rbuf(struct sock *sk, int copied);

// Close, shutdown, disconnect.
void tcp_close(struct sock *sk, long timeout);
int tcp_disconnect(struct sock *sk, int flags);
void tcp_init_xmit_timers(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
// The route and flow of an active open to nexthop, from the ports given (tcp_ipv4.cc).
struct rtable *tcp_v4_route_connect(struct sock *sk, struct flowi4 *fl4, __be32 nexthop,
				    __be16 sport, __be16 dport);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
// `mss_synced`: tcp_current_mss_synced's, which the push completes where it needs the MSS.
void tcp_push_one(struct sock *sk, unsigned int mss_now);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_current_header_len_with_options(struct sock *sk);
// The body of tcp_current_mss, in line in the send call, which asks for it every time.
// With no SACK blocks to report and no digest key anywhere, an established segment's options are
// the timestamp or nothing: neither its length nor its words need the full option choice.
static __always_inline bool tcp_options_plain(const struct tcp_sock *tp)
{
	return !tcp_md5_keys_in_use() && !(tp->rx_opt.num_sacks + tp->rx_opt.dsack);
}

// The current MSS's first step: the cached one, synced first to the route's MTU where that has
// moved (which stores the new one in the sock).
static __always_inline u32 tcp_current_mss_synced(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	u32 mss_now = tcp_sk(sk)->mss_cache;

	if (dst) {
		u32 mtu = ipv4_dst_mtu(dst);

		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	return mss_now;
}

// The second step, for `mss_now` from the first: this segment's options against the usual
// header's. `plain_out`, when given, takes tcp_options_plain's answer (the short write's push
// needs it).
static __always_inline unsigned int tcp_current_mss_options(struct sock *sk, u32 mss_now,
							    bool *plain_out = nullptr)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int header_len;

	// mss_cache assumes the usual header; SACK blocks pending now make this one longer.
	bool plain = tcp_options_plain(tp);

	if (plain_out)
		*plain_out = plain;
	if (likely(plain)) {
		// The timestamp's bit times its length, as the transmit takes it: as a choice, GCC
		// made it of a comparison, a borrow and a mask.
		u32 ts = tp->rx_opt.tstamp_ok;

		asm("" : "+r"(ts));
		header_len = sizeof(struct tcphdr) + ts * TCPOLEN_TSTAMP_ALIGNED;
	} else
		header_len = tcp_current_header_len_with_options(sk);
	// Unsigned: a header shorter than the usual one adds the difference, and the usual one
	// takes nothing off, without a test of its own.
	mss_now -= header_len - tp->tcp_header_len;
	return mss_now;
}

static __always_inline unsigned int __tcp_current_mss(struct sock *sk, bool *plain_out = nullptr)
{
	return tcp_current_mss_options(sk, tcp_current_mss_synced(sk), plain_out);
}
u32 __tcp_select_window(struct sock *sk);
void tcp_tasklet_init(void);
void tcp_send_ack(struct sock *sk);
void tcp_send_ack_window(struct sock *sk, u32 space, struct sk_buff *given = nullptr);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
void __tcp_rcv_space_adjust(struct sock *sk);
// tcp_send_fin for a close that has just freed receive memory: the reclaim is taken with the
// FIN's charge.
void tcp_send_fin_reclaim(struct sock *sk);
// The free of an acknowledged linear segment that the CPU's first place for a pair did not keep
// (tcp_ack): a FIN's pair may go to the place kept for FINs.
void tcp_free_acked_unkept(struct sk_buff *skb);

// After every read and every segment copied straight to the reader, but a measure at most
// once per receive RTT: the test in line, the measure out of line.
static inline void tcp_rcv_space_adjust(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int time;

	// The clock is read after the test of a measure, which most short streams never take:
	// read first, it was a load for nothing there.
	if (tp->rcv_rtt_est.rtt == 0)
		return;
	time = (int)((u32)jiffies - tp->rcvq_space.time);
	if (time < (int)(tp->rcv_rtt_est.rtt >> 3))
		return;
	__tcp_rcv_space_adjust(sk);
}
void tcp_clear_retrans(struct tcp_sock *tp);
// tcp_clear_retrans' body, in line where a connect sets the sock up for its SYN.
static __always_inline void __tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
}
void tcp_assign_congestion_control(struct sock *sk);

// tcp_assign_congestion_control's body: in line in a passive open's child too, which every
// connection to a listener makes.
static __always_inline void __tcp_assign_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_congestion_ops *ca;

	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		// A built-in algorithm has no owner, whose count the call would only find absent.
		if (likely(!ca->owner || try_module_get(ca->owner)))
			goto out;
		// A module on its way out: the next entry will do; Reno is never a module.
	}
	ca = &tcp_reno;
out:
	rcu_read_unlock();

	// The reference taken above keeps the algorithm: it is stored and read outside the
	// section.
	icsk->icsk_ca_ops = ca;
	if (ca->get_info)
		memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
}

// tcp_initialize_rcv_mss's body, in line where a connection opens, which takes it two or three
// times on each side.
static __always_inline void __tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = min_t(unsigned int, tp->advmss, tp->mss_cache);

	hint = min(hint, tp->rcv_wnd / 2);
	hint = min(hint, TCP_MSS_DEFAULT);
	hint = max(hint, TCP_MIN_MSS);
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

// A new child takes the algorithm its route names (`key`) when that is registered and its
// module can be pinned, and whether the route locks it; false when it does not (tcp_cong.cc).
bool tcp_ca_openreq_child_route(struct sock *sk, const struct dst_entry *dst, u32 key);

// tcp_ca_openreq_child's body, in line in IPv4's passive open, which makes every child with it.
// `key`: the algorithm the child's route names, TCP_CA_UNSPEC for none.
static __always_inline void __tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst,
						   u32 key)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	// The route's algorithm first (next to no route names one); else the listener's when
	// the user chose it and its module can be pinned: the copy holds no reference of its own,
	// and the child's end lets one go; else the system default.
	if (likely(key == TCP_CA_UNSPEC) || !tcp_ca_openreq_child_route(sk, dst, key)) {
		if (!inet_csk(sk)->icsk_ca_setsockopt || !ca ||
		    (ca->owner && !try_module_get(ca->owner)))
			__tcp_assign_congestion_control(sk);
	}
	// CUBIC, the default, acts on the loss state alone: one compare answers for it, where
	// its table was read for the hook it would return from at once.
	if (inet_csk(sk)->icsk_ca_ops == &cubictcp)
		inet_csk(sk)->icsk_ca_state = TCP_CA_Open;
	else
		tcp_set_ca_state(sk, TCP_CA_Open);
}
void tcp_metrics_init(void);

// Segment transmission and the option wire layout.
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
int tcp_transmit_ack(struct sock *sk, struct sk_buff *skb, u32 space);
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
				     struct tcp_out_options *opts,
				     struct tcp_md5sig_key **md5);
u32 tcp_default_init_rwnd(u32 mss);

// Twice the initial congestion window, counted in 1460-byte segments for larger MSSs. In line
// where a connection's set-up asks for it.
static __always_inline u32 __tcp_default_init_rwnd(u32 mss)
{
	u32 init_rwnd = TCP_INIT_CWND * 2;

	if (mss > 1460)
		init_rwnd = max((1460 * init_rwnd) / mss, 2U);
	return init_rwnd;
}

// A 16-bit window field that old stacks read as signed must stay below this.
#define MAX_TCP_WINDOW 32767U

// tcp_select_initial_window's body: in line in the two opens, the connect's and the request's
// for a SYN, where its results are the sock's or the request's own fields.
static __always_inline void __tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd,
							u32 *window_clamp, int wscale_ok,
							u8 *rcv_wscale, u32 init_rcv_wnd)
{
	// Worked out in locals and stored once: the three results may lie side by side in one
	// record, and stores through one pointer would make the others be read back.
	u32 space = __space < 0 ? 0 : (u32)__space;
	u32 clamp = *window_clamp;
	u32 wnd;
	u32 wscale = 0;

	if (clamp == 0)
		clamp = 65535U << TCP_MAX_WSCALE;
	space = min(clamp, space);
	if (space > mss)
		space = (space / mss) * mss;

	if (sysctl_tcp_workaround_signed_windows)
		wnd = min(space, MAX_TCP_WINDOW);
	else
		wnd = space;

	if (wscale_ok) {
		// Scale for the largest buffer the sock could grow to, not for today's.
		space = (u32)max(sysctl_tcp_rmem[2], sysctl_rmem_max);
		space = min(space, clamp);
		// The least shift that brings the space within 16 bits.
		if (space > 65535)
			wscale = (u32)min_t(int, fls((int)space) - 16, (int)TCP_MAX_WSCALE);
	}

	if (mss > (1U << wscale)) {
		if (!init_rcv_wnd)
			init_rcv_wnd = __tcp_default_init_rwnd(mss);
		wnd = min(wnd, init_rcv_wnd * mss);
	}
	*rcv_wnd = wnd;
	*rcv_wscale = (u8)wscale;
	*window_clamp = min(65535U << wscale, clamp);
}

// Pushing the write queue.
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
// The lone forms push with GFP_ATOMIC and the sock's __GFP_MEMALLOC, as the others' callers do.
bool tcp_write_xmit_lone(struct sock *sk, unsigned int mss_now, int nonagle);
bool __tcp_write_xmit_lone(struct sock *sk, unsigned int mss_now, int nonagle);

// After a push that left data waiting: with nothing out to bring an ACK, probe the zero window.
static __always_inline void tcp_push_pending_probe(struct sock *sk)
{
	if (!tcp_sk(sk)->packets_out && !inet_csk(sk)->icsk_pending)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

// Whether the peer's window takes the first segment of skb.
static __always_inline bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb,
					     unsigned int cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	return !after(end_seq, tcp_wnd_end(tp));
}

// The push of the queue, in line in the send system call, which pushes once per write.
// A stream that fills the peer's window writes on behind it, and most of its pushes find the
// send head outside the window: tcp_write_xmit's own first test, made here, spares them the
// call. Its answer then is only whether nothing is out to bring an ACK.
static __always_inline void tcp_do_push_pending(struct sock *sk, unsigned int cur_mss,
						int nonagle)
{
	if (unlikely(sk->sk_state == TCP_CLOSE))
		return;
	const struct sk_buff *skb = tcp_send_head(sk);

	if (!skb || inet_csk(sk)->icsk_mtup.enabled || unlikely(tcp_sk(sk)->repair) ||
	    tcp_snd_wnd_test(tcp_sk(sk), skb, cur_mss)) {
		if (!tcp_write_xmit(sk, cur_mss, nonagle, 0,
				    GFP_ATOMIC | (sk->sk_allocation & __GFP_MEMALLOC)))
			return;
	} else if (tcp_sk(sk)->packets_out) {
		return;
	}
	tcp_push_pending_probe(sk);
}
bool tcp_may_send_now(struct sock *sk);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
int tcp_init_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_wfree(struct sk_buff *skb);
void tcp_release_cb(struct sock *sk);
// A transmit deadline set by the owner of the sock whose timer is left to the release: the
// owner's own backlog mostly takes it back (the ACK of a FIN sent by close) before it would fire.
constexpr int TCP_WRITE_TIMER_ARM_DEFERRED = 6;
// The bits of tsq_flags that leave work to tcp_release_cb; TCP's protocol hands them to the
// socket layer's test at release.
constexpr unsigned long TCP_DEFERRED_ALL = 1UL << TCP_TSQ_DEFERRED | 1UL << TCP_WRITE_TIMER_DEFERRED |
					   1UL << TCP_DELACK_TIMER_DEFERRED | 1UL << TCP_MTU_REDUCED_DEFERRED |
					   1UL << TCP_WRITE_TIMER_ARM_DEFERRED;
static_assert(TCP_DEFERRED_ALL <= 0xffff, "the protocol's release mask is 16 bits");
// tcp_mtup_init and then tcp_sync_mss(sk, pmtu), as one call.
void tcp_mtup_init_sync_mss(struct sock *sk, u32 pmtu);

// Retransmission.
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_xmit_retransmit_queue(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);

// Drops len bytes from the front of a buffer whose data is private: linear bytes first, then
// whole page fragments.
void tcp_skb_trim_front(struct sk_buff *skb, int len);

// What the output path calls in the other parts of TCP.
void tcp_rearm_rto(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
// tcp_init_cwnd's body, in line in the metrics' set-up that every connection's start runs.
static __always_inline u32 __tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return min(cwnd, tp->snd_cwnd_clamp);
}
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_retransmit_timer(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
int tcp_send_synack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_window_probe(struct sock *sk);
int tcp_write_wakeup(struct sock *sk);
void tcp_send_probe0(struct sock *sk);
int tcp_xmit_probe_skb(struct sock *sk, int urgent);

// Options and connection information.
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen);

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen);
void tcp_get_info(struct sock *sk, struct tcp_info *info);
void tcp_enter_loss(struct sock *sk);
void tcp_resume_early_retransmit(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss);

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp);
bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc);

bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx,
			  u32 *last_oow_ack_time);
void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			   int syn_inerr);

// The segment's length is its buffer's: taken there, it needs no argument on the stack.
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);
// __tcp_queue_rcv (tcp_rcvbuf_internal.h) reports the same as a bit set, for callers that
// keep no local whose address escapes.
enum { TCP_QUEUED_MERGED = 1, TCP_QUEUED_STOLEN = 2 };
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
void tcp_set_rto(struct sock *sk);
void tcp_update_pacing_rate(struct sock *sk);
// In line in the ACK's processing and where the passive side becomes established. With
// `emptied` nothing is in flight, and the window alone counts.
static __always_inline void __tcp_update_pacing_rate(struct sock *sk, bool emptied = false)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 srtt = tp->srtt_us;
	u32 cwnd_segs = emptied ? tp->snd_cwnd : max(tp->snd_cwnd, tp->packets_out);
	u64 segs = (u64)tp->mss_cache * cwnd_segs;
	u32 max_rate, pacing;
	u64 rate;

	// Twice cwnd × MSS per smoothed RTT: srtt_us is eight times the RTT. The rate is
	// segs × 16e6, over 2^23 × segs: at segs of srtt << 9 or more it is over 2^32 × srtt, so
	// beyond any cap's product with srtt, and the cap is the answer without the 64-bit
	// products (on a short path, as on loopback, nearly every ACK's). Below 2^40 segs the
	// rate is the one the full form computes, which wraps beyond it.
	if (srtt && segs < (1ULL << 40) && (u32)(segs >> 9) >= srtt) {
		WRITE_ONCE(sk->sk_pacing_rate, READ_ONCE(sk->sk_max_pacing_rate));
		return;
	}
	// The RTT and the product worked out again from the sock, which nothing has changed since:
	// kept from the test, the RTT and the window went through stack slots on every ACK that
	// the cap answers.
	barrier();
	srtt = tp->srtt_us;
	segs = (u64)tp->mss_cache * (emptied ? tp->snd_cwnd : max(tp->snd_cwnd, tp->packets_out));
	max_rate = sk->sk_max_pacing_rate;
	rate = segs * 8 * 2 * USEC_PER_SEC;
	if (srtt) {
		// A quotient at or above the cap needs no division. Below the cap the quotient is
		// below it too, so it fits 32 bits (one divl) and needs no second comparison.
		if (rate >= (u64)max_rate * srtt)
			pacing = max_rate;
		else
			pacing = (u32)div_u64(rate, srtt);
	} else {
		pacing = rate < max_rate ? (u32)rate : max_rate;
	}
	WRITE_ONCE(sk->sk_pacing_rate, pacing);
}
void tcp_sndbuf_expand(struct sock *sk);
// tcp_sndbuf_expand's body, in line in the buffers' set-up that every connection's start runs.
static __always_inline void __tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int sndmem, per_mss;
	u32 nr_segs;

	// Room for the payload plus the buffer overhead, as one allocation of a power of two.
	per_mss = (int)max_t(u32, tp->rx_opt.mss_clamp, tp->mss_cache) + 496;
	per_mss = (int)roundup_pow_of_two((unsigned long)per_mss) + 192;
	nr_segs = max_t(u32, 10, tp->snd_cwnd);
	nr_segs = max_t(u32, nr_segs, tp->reordering + 1);
	sndmem = 2 * (int)nr_segs * per_mss;
	if (sk->sk_sndbuf < sndmem)
		sk->sk_sndbuf = min(sndmem, sysctl_tcp_wmem[2]);
}
void tcp_new_space(struct sock *sk);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);

int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una,
			long sack_rtt_us);
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);

bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from,
		      bool *fragstolen);
void __tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);

// Urgent data: nearly every segment has no urgent pointer while none is awaited, and then
// nothing is done, so that test is made in the caller.
static inline void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	if (unlikely(th->urg || tcp_sk(sk)->urg_data == URGF_NOTYET))
		__tcp_urg(sk, skb, th);
}
void tcp_fin(struct sock *sk);
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);
void tcp_reset(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
static inline bool tcp_in_quickack_mode(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

// tcp_send_delayed_ack's body, in line in the ACK decision after every data segment.
// `timer_in_line`: the timer's arming takes sk_reset_timer's steps in line
// (inet_csk_reset_deadline_timer), for the established slow path, where every passive close's
// bare FIN has its ACK delayed onto a fresh timer; the predicted path keeps the call.
static __always_inline void __tcp_send_delayed_ack(struct sock *sk, bool timer_in_line = false)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int ato = (int)icsk->icsk_ack.ato;
	unsigned long now, timeout;

	tcp_ca_event(sk, CA_EVENT_DELAYED_ACK);

	if (ato > (int)TCP_DELACK_MIN) {
		const struct tcp_sock *tp = tcp_sk(sk);
		int max_ato = HZ / 2;

		if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = TCP_DELACK_MAX;

		// An ACK delayed beyond the RTT only slows the sender.
		if (tp->srtt_us) {
			int rtt = max((int)usecs_to_jiffies(tp->srtt_us >> 3), (int)TCP_DELACK_MIN);

			if (rtt < max_ato)
				max_ato = rtt;
		}
		ato = min(ato, max_ato);
	}

	// One read of the clock for the deadline and the test of the pending one: read again, it
	// went through a stack slot with the quarter of the delay.
	now = jiffies;
	timeout = now + ato;

	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		unsigned long soon = now + (ato >> 2);

		// Taken as worked out here, where the clock and the delay die with it: left to the
		// compiler, the delay and a difference went through stack slots.
		asm("" : "+r"(soon));
		// Already delayed once (blocked by the socket lock), or the pending deadline is
		// almost here: send now.
		if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, soon)) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	if (timer_in_line)
		inet_csk_reset_deadline_timer(sk, &icsk->icsk_delack_timer, timeout);
	else
		tcp_reset_deadline_timer(sk, &icsk->icsk_delack_timer, timeout);
}

// After data arrived: ACK now (a window's worth unacknowledged, quick-ACK mode, or a hole to
// report) or let the delayed ACK ride on the reply. In line in the receive paths, which
// decide this for every data segment. `timer_in_line` as for __tcp_send_delayed_ack.
static __always_inline void __tcp_ack_snd_check(struct sock *sk, int ofo_possible,
						bool timer_in_line = false)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss &&
	     __tcp_select_window(sk) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(sk) ||
	    (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)))
		tcp_send_ack(sk);
	else
		__tcp_send_delayed_ack(sk, timer_in_line);
}
void tcp_data_snd_check(struct sock *sk);

// tcp_data_snd_check's body, in line after every ACK the established path processes. A bulk
// sender's ACKs nearly all find data waiting, and the size of a segment is the push's first
// question: asked in line.
// Its second half: writers told about space that acknowledged data freed.
static __always_inline void __tcp_check_space(struct sock *sk)
{
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		// Memory barrier against the writer that set SOCK_NOSPACE before sleeping.
		smp_mb();
		if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			tcp_new_space(sk);
	}
}

static __always_inline void __tcp_data_snd_check(struct sock *sk)
{
	if (sk->sk_send_head)
		__tcp_push_pending_frames(sk, __tcp_current_mss(sk), tcp_sk(sk)->nonagle);
	__tcp_check_space(sk);
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us);

void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
			   bool is_dupack, int flag);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_update_reordering(struct sock *sk, int metric, int ts);
void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
void tcp_add_reno_sack(struct sock *sk);
void tcp_reset_reno_sack(struct tcp_sock *tp);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
bool tcp_limit_reno_sacked(struct tcp_sock *tp);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_left_out(struct tcp_sock *tp);
bool tcp_any_retrans_done(const struct sock *sk);
bool tcp_try_undo_recovery(struct sock *sk);
bool tcp_try_undo_dsack(struct sock *sk);
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, int fast_rexmit);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_update_scoreboard(struct sock *sk, int fast_rexmit);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_init_undo(struct tcp_sock *tp);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
void tcp_init_congestion_control(struct sock *sk);
// In line: every sock's destroy lets its algorithm go, and the built-in ones have neither a
// release nor an owner whose count a call would only find absent.
static inline void tcp_cleanup_congestion_control(struct sock *sk)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;

	if (ca->release)
		ca->release(sk);
	if (ca->owner)
		module_put(ca->owner);
}
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);

// The state machine and passive open.
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_incr_quickack(struct sock *sk);
void tcp_clamp_window(struct sock *sk);

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   bool fastopen);
void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst);
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check,
			bool timestamps);

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_req_err(struct sock *sk, u32 seq);
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
void tcp_v4_init_req(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb);
// The transmit hash of a child with these addresses and ports (flow_hash_from_v4's), taken over
// from this CPU's last connect to this host when that connect made the child's flow.
u32 tcp_v4_child_txhash(__be32 saddr, __be32 daddr, u32 ports);

struct dst_entry *tcp_v4_route_req(struct sock *sk, struct flowi *fl,
				   const struct request_sock *req, bool *strict);
u32 tcp_v4_init_sequence(const struct sk_buff *skb);

int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
		       struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc);
void tcp_v4_reqsk_destructor(struct request_sock *req);
int tcp_v4_init_sock(struct sock *sk);
int tcp_sk_init(struct net *net);
void tcp_sk_exit(struct net *net);
void tcp_sk_exit_batch(struct list_head *net_exit_list);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
bool tcp_alloc_md5sig_pool(void);
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th);

int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
			  unsigned int header_len);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);

// Drops every key of a socket that goes away, and the key list.
void tcp_clear_md5_list(struct sock *sk);

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
			__be32 saddr, const struct tcphdr *th);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
}

// Sends what the write queue holds, as far as the windows allow.
static inline void tcp_push_pending_frames(struct sock *sk)
{
	if (tcp_send_head(sk)) {
		struct tcp_sock *tp = tcp_sk(sk);

		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
	}
}

// Drops everything queued for sending, sent or not: the connection is gone.
// The memory goes back to the sock only: for a caller that reclaims it later with more.
static inline void __tcp_write_queue_purge(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		sk_wmem_free_skb(sk, skb);
	tcp_clear_all_retrans_hints(tcp_sk(sk));
}

static inline void tcp_write_queue_purge(struct sock *sk)
{
	__tcp_write_queue_purge(sk);
	sk_mem_reclaim(sk);
}

// IPv4's destroy (tcp_v4_destroy_sock), in line in tcp_done too, where every connection ends:
// `timers_stopped`, as tcp_done leaves them, with nothing pending and the flags clear, and with
// no Fast Open request left, which tcp_done removed and the check would read back. The
// destruction that calls this returns the memory of all queues after it: the write queue's pages
// go back with the receive queue's, not in a reclaim of their own.
template <bool timers_stopped> static __always_inline void __tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!timers_stopped)
		inet_csk_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	// Empty at nearly every end, the FIN acknowledged: one compare for that, where the
	// purge's loop also asks for a null head.
	if (!tcp_write_queue_empty(sk))
		__tcp_write_queue_purge(sk);
	else
		tcp_clear_all_retrans_hints(tp);
	__skb_queue_purge_mostly_empty(&tp->out_of_order_queue);
	// Next to no socket has keys: the test is in line.
	if (unlikely(tp->md5sig_info))
		tcp_clear_md5_list(sk);
	__skb_queue_purge_mostly_empty(&tp->ucopy.prequeue);
	tp->ucopy.memory = 0;
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	if (!timers_stopped)
		BUG_ON(tp->fastopen_rsk);
	this_cpu_dec(tcp_sockets_allocated);
}

extern "C" {
// The columns of a full socket's /proc/net/tcp and tcp6 line that do not depend on the family.
struct tcp_proc_sock_state {
	int timer_active; // 1 retransmission, 2 keepalive, 4 zero-window probe, 0 none
	unsigned long timer_expires; // jiffies
	int rx_queue;
	int last; // a listener's Fast Open queue limit, else the slow-start threshold (-1: unset)
};
void tcp_proc_get_sock_state(struct sock *sk, struct tcp_proc_sock_state *st);
// Clock ticks until a time `delta` jiffies away, 0 once it has passed.
unsigned long tcp_delta_clock(long delta);
}

// tcp_set_state in line for the changes of a connection's set-up and close: a state other than
// CLOSE touches only the count of established connections, where CLOSE also unhashes and gives
// the port back, which the call does.
// `oldstate`: the state the caller's own switch has just found, which nothing since has
// changed; the count's test is then decided where the function is compiled.
static __always_inline void tcp_set_state_inline(struct sock *sk, int state,
						 int oldstate = -1)
{
	if (oldstate < 0)
		oldstate = sk->sk_state;
	if (state == TCP_CLOSE) {
		tcp_set_state(sk, state);
		return;
	}
	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	} else if (oldstate == TCP_ESTABLISHED) {
		TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	}
	sk->sk_state = (unsigned char)state;
}

// tcp_check_oom's two tests, in line where a close asks them: the check, which reports what it
// finds, is called only when one holds.
// On a machine of one possible CPU (CPU 0, the one running this) that CPU's share is the whole
// count, read without the walk's call.
static inline bool tcp_too_many_orphans(int shift)
{
	int orphans;

	if (nr_cpu_ids == 1) {
		orphans = this_cpu_read(tcp_orphan_count);
		if (orphans < 0)
			orphans = 0;
	} else {
		orphans = tcp_orphan_count_sum();
	}
	return (orphans << shift) > sysctl_tcp_max_orphans;
}

static inline bool tcp_out_of_memory(const struct sock *sk)
{
	return sk->sk_wmem_queued > TCP_OOM_MIN_QUEUED &&
	       atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
}

// ---- MD5 signatures, for both families -----------------------------------------------------

#define TCP_MD5_DIGEST_LEN 16

// The digest of a segment: the family's pseudo-header (`pseudo`), the TCP header (options and
// checksum aside), the data of `skb` when there is one, then the key. A failure leaves a digest
// of zeroes, which never matches.
template <typename Addr>
static inline int tcp_md5_digest(char *md5_hash, const struct tcp_md5sig_key *key, Addr daddr,
				 Addr saddr, const struct tcphdr *th, int len,
				 const struct sk_buff *skb,
				 int (*pseudo)(struct tcp_md5sig_pool *hp, Addr daddr, Addr saddr,
					       int nbytes))
{
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();

	if (!hp)
		goto clear_hash_noput;
	if (crypto_hash_init(&hp->md5_desc))
		goto clear_hash;
	if (pseudo(hp, daddr, saddr, len))
		goto clear_hash;
	if (tcp_md5_hash_header(hp, th))
		goto clear_hash;
	if (skb && tcp_md5_hash_skb_data(hp, skb, th->doff << 2))
		goto clear_hash;
	if (tcp_md5_hash_key(hp, key))
		goto clear_hash;
	if (crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash))
		goto clear_hash;
	local_bh_enable();
	return 0;

clear_hash:
	local_bh_enable();
clear_hash_noput:
	memset(md5_hash, 0, TCP_MD5_DIGEST_LEN);
	return 1;
}

// Whether a received segment is refused for its MD5 option, given the key the socket expects
// of the segment's source (null: none). The digest uses the packet's own addresses, computed by
// the family's `hash_skb`; `report(genhash)` names a digest that failed or did not match (rate
// limited).
template <typename Report>
static inline bool tcp_md5_inbound_refused(struct sock *sk, const struct sk_buff *skb,
					   const struct tcp_md5sig_key *hash_expected,
					   int (*hash_skb)(char *md5_hash,
							   const struct tcp_md5sig_key *key,
							   const struct sock *sk,
							   const struct sk_buff *skb),
					   Report report)
{
	const u8 *hash_location = tcp_parse_md5sig_option(tcp_hdr(skb));
	u8 newhash[TCP_MD5_DIGEST_LEN];
	int genhash;

	if (!hash_expected && !hash_location)
		return false;
	if (hash_expected && !hash_location) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPMD5NOTFOUND);
		return true;
	}
	if (!hash_expected && hash_location) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPMD5UNEXPECTED);
		return true;
	}

	// A listener's own addresses are wildcards: the segment's are taken.
	genhash = hash_skb((char *)newhash, hash_expected, nullptr, skb);
	if (genhash || memcmp(hash_location, newhash, TCP_MD5_DIGEST_LEN) != 0) {
		if (net_ratelimit())
			report(genhash);
		return true;
	}
	return false;
}

// tcp_init_xmit_timers in line: a new socket's set-up and a passive open's child take it.
static __always_inline void __tcp_init_xmit_timers(struct sock *sk)
{
	__inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer);
}

// tcp_init_sock's body, in line in the families' init, which every TCP socket(2) calls: the
// call's frame was a good part of what it cost.
static __always_inline void __tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// sk_alloc cleared the sock and sock_init_data set it up: only what is not zero, or is
	// TCP's own, is written here.
	tp->out_of_order_queue.next = tp->out_of_order_queue.prev =
		(struct sk_buff *)&tp->out_of_order_queue;
	// The clear leaves the two transmit timers as it found them.
	struct tvec_base *base = raw_cpu_read(tvec_bases);

	setup_timer_on_base(&icsk->icsk_retransmit_timer, base, &tcp_write_timer,
			    (unsigned long)sk);
	setup_timer_on_base(&icsk->icsk_delack_timer, base, &tcp_delack_timer, (unsigned long)sk);
	setup_cleared_timer_on_base(&sk->sk_timer, base, &tcp_keepalive_timer, (unsigned long)sk);
	tp->ucopy.prequeue.next = tp->ucopy.prequeue.prev = (struct sk_buff *)&tp->ucopy.prequeue;
	INIT_LIST_HEAD(&tp->tsq_node);

	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	tp->mdev_us = 1000000; // the same second, in microseconds

	// Start with a large window; the first loss or the route's metrics bring it down.
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0U;
	tp->mss_cache = TCP_MSS_DEFAULT;

	tp->reordering = (u32)sysctl_tcp_reordering;
	tp->do_early_retrans = sysctl_tcp_early_retrans >= 1 && sysctl_tcp_early_retrans <= 3 &&
			       !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
	tcp_assign_congestion_control(sk);

	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	icsk->icsk_sync_mss = tcp_sync_mss;

	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];
	// One instruction on this CPU's share, which no interrupt or softirq can split: the
	// destruction's decrement from softirq needs no section around it.
	this_cpu_inc(tcp_sockets_allocated);
}
