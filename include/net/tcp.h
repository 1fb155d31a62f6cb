// TCP inside the kernel: segment control blocks, constants, knobs and the functions each
// part of TCP offers the others.
#pragma once
#include <norvo/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_states.h>

// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====
#include <norvo/skbuff.h>
#include <norvo/jiffies.h>
#include <norvo/list.h>
#include <net/sock.h>
#include <net/ip.h>

// Sequence numbers wrap: a is before b when the signed difference is negative.
static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
static inline bool after(u32 seq2, u32 seq1)
{
	return before(seq1, seq2);
}

// TCP's view of a queued buffer's control area.
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	union {
		u32 tcp_gso_segs;
		u32 tcp_tw_isn;
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u32 ack_seq;
	union {
		struct inet_skb_parm h4;
		u8 raw[24];
	} header;
};
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

// Scoreboard marks of a queued segment.
enum : u8 {
	TCPSEG_SACKED = 0x01,
	TCPSEG_RETRANS = 0x02,
	TCPSEG_LOST = 0x04,
	TCPSEG_TAGBITS = 0x07,
	TCPSEG_REPAIRED = 0x10,
	TCPSEG_EVER_RETRANS = 0x80,
	TCPSEG_RETRANSMITTED = 0x92, // any sign that the segment was sent more than once
};

// Flags of one ACK's processing.
enum {
	ACKF_DATA = 0x0001,
	ACKF_WIN_UPDATE = 0x0002,
	ACKF_DATA_ACKED = 0x0004,
	ACKF_RETRANS_DATA_ACKED = 0x0008,
	ACKF_SYN_ACKED = 0x0010,
	ACKF_DATA_SACKED = 0x0020,
	ACKF_ECE = 0x0040,
	ACKF_LOST_RETRANS = 0x0080,
	ACKF_SLOWPATH = 0x0100,
	ACKF_ORIG_SACK_ACKED = 0x0200,
	ACKF_SND_UNA_ADVANCED = 0x0400,
	ACKF_DSACKING_ACK = 0x0800,
	ACKF_SACK_RENEGING = 0x2000,
	ACKF_UPDATE_TS_RECENT = 0x4000,
	ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED,
	ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED,
	ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED,
	ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE,
};

enum : u8 {
	ECNF_OK = 1,
	ECNF_QUEUE_CWR = 2,
	ECNF_DEMAND_CWR = 4,
	ECNF_SEEN = 8,
};

enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};
#define TCPF_CA_Open (1 << TCP_CA_Open)
#define TCPF_CA_Disorder (1 << TCP_CA_Disorder)
#define TCPF_CA_CWR (1 << TCP_CA_CWR)
#define TCPF_CA_Recovery (1 << TCP_CA_Recovery)
#define TCPF_CA_Loss (1 << TCP_CA_Loss)

enum tcp_ca_event {
	CA_EVENT_TX_START = 0,
	CA_EVENT_CWND_RESTART = 1,
	CA_EVENT_COMPLETE_CWR = 2,
	CA_EVENT_LOSS = 3,
	CA_EVENT_ECN_NO_CE = 4,
	CA_EVENT_ECN_IS_CE = 5,
	CA_EVENT_DELAYED_ACK = 6,
	CA_EVENT_NON_DELAYED_ACK = 7,
};

enum tcp_ca_ack_event_flags {
	CA_ACK_SLOWPATH = 1,
	CA_ACK_WIN_UPDATE = 2,
	CA_ACK_ECE = 4,
};

#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2

#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_INIT_CWND 10
#define TCP_RTO_MAX ((unsigned)(120 * HZ))

#define NAGLEF_OFF 1
#define NAGLEF_CORK 2
#define NAGLEF_PUSH 4

struct module;
union tcp_cc_info;

// One congestion-control algorithm. Only ssthresh and cong_avoid are required; an empty slot
// means the generic behaviour.
struct tcp_congestion_ops {
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, union tcp_cc_info *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

static inline void *inet_csk_ca(const struct sock *sk)
{
	return (void *)inet_csk(sk)->icsk_ca_priv;
}

// ---- the write queue and its counters ----

static inline unsigned int tcp_skb_pcount(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->tcp_gso_segs;
}

static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = segs;
}

static inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs += segs;
}

// The segment size a buffer is cut to on the wire.
static inline unsigned int tcp_skb_mss(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size;
}

static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	return skb_peek(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
	return sk->sk_send_head;
}

static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb);
}

static inline struct sk_buff *tcp_write_queue_next(const struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	return skb->next;
}

static inline struct sk_buff *tcp_write_queue_prev(const struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	return skb->prev;
}

static inline void tcp_unlink_write_queue(struct sk_buff *skb, struct sock *sk)
{
	__skb_unlink(skb, &sk->sk_write_queue);
}

#define tcp_for_write_queue(skb, sk) skb_queue_walk(&(sk)->sk_write_queue, skb)
#define tcp_for_write_queue_from(skb, sk) \
	for (; (skb) != (struct sk_buff *)&(sk)->sk_write_queue; (skb) = (skb)->next)
#define tcp_for_write_queue_from_safe(skb, tmp, sk)                                       \
	for ((tmp) = (skb)->next; (skb) != (struct sk_buff *)&(sk)->sk_write_queue;        \
	     (skb) = (tmp), (tmp) = (skb)->next)

static inline void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	sk->sk_wmem_queued -= skb->truesize;
	sk_mem_uncharge(sk, skb->truesize);
	__kfree_skb(skb);
}

static inline bool tcp_is_sack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok;
}

static inline bool tcp_is_reno(const struct tcp_sock *tp)
{
	return !tcp_is_sack(tp);
}

static inline bool tcp_is_fack(const struct tcp_sock *tp)
{
	return tp->rx_opt.sack_ok & 2;
}

static inline unsigned int tcp_left_out(const struct tcp_sock *tp)
{
	return tp->sacked_out + tp->lost_out;
}

static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}

static inline bool tcp_in_slow_start(const struct tcp_sock *tp)
{
	return tp->snd_cwnd <= tp->snd_ssthresh;
}

static inline bool tcp_in_initial_slowstart(const struct tcp_sock *tp)
{
	return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}

static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (TCPF_CA_CWR | TCPF_CA_Recovery) & (1 << inet_csk(sk)->icsk_ca_state);
}

// The ssthresh to remember before a reduction: in one already, the current threshold;
// otherwise three quarters of the window if that is higher.
static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_cwnd_reduction(sk))
		return tp->snd_ssthresh;
	return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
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

static inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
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

static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

static inline void tcp_set_ca_state(struct sock *sk, u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state;
}

// Packets from snd_una up to the highest SACKed one (duplicate ACKs plus one without SACK).
static inline unsigned int tcp_fackets_out(const struct tcp_sock *tp)
{
	return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

static inline bool tcp_stream_is_thin(const struct tcp_sock *tp)
{
	return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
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


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



extern "C" {
// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_max_reordering;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_frto;
extern struct list_head tcp_cong_list;
extern struct tcp_congestion_ops tcp_reno;

// Scoreboard
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_add_reno_sack(struct sock *sk);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_reset_reno_sack(struct tcp_sock *tp);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
bool tcp_limit_reno_sacked(struct tcp_sock *tp);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_left_out(struct tcp_sock *tp);

// Loss detection and recovery
void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
			   bool is_dupack, int flag);
void tcp_enter_loss(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
void tcp_resume_early_retransmit(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
bool tcp_any_retrans_done(const struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
bool tcp_try_undo_recovery(struct sock *sk);
bool tcp_try_undo_dsack(struct sock *sk);
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, int fast_rexmit);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_update_scoreboard(struct sock *sk, int fast_rexmit);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_init_undo(struct tcp_sock *tp);

// Congestion control
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);

// Called here, provided by the output and ACK sides.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
void tcp_xmit_retransmit_queue(struct sock *sk);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
unsigned int tcp_current_mss(struct sock *sk);
bool tcp_may_send_now(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====


}
