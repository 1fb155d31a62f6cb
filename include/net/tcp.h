// TCP inside the kernel: segment control blocks, constants, knobs and the functions each
// part of TCP offers the others.
#pragma once
#include <norvo/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp_states.h>

#include <net/ip.h>
#include <net/sock.h>
#include <norvo/skbuff.h>
#include <norvo/in6.h>
#include <norvo/crypto.h>
#include <norvo/ipv6.h>

// Sequence space is modular: a is before b when the signed difference is negative.
static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

// Queue-size ioctls of stream sockets.
#include <asm/ioctls.h>
#ifndef SIOCINQ
#define SIOCINQ FIONREAD
#endif
#ifndef SIOCOUTQ
#define SIOCOUTQ TIOCOUTQ
#endif
#ifndef SIOCOUTQNSD
#define SIOCOUTQNSD 0x894B
#endif

// Congestion-avoidance states (icsk_ca_state).
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

// Header flag bits as kept in tcp_flags.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Bits of tcp_sock.tsq_flags.
enum {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

// Head room every TCP buffer keeps for the headers below it.
#define MAX_TCP_HEADER 304
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
// Timer lengths and limits, in jiffies (HZ 250) unless named otherwise.
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ)) // initial RTO
#define TCP_TIMEOUT_FALLBACK ((unsigned)(3 * HZ)) // RTO without any RTT sample
#define TCP_INIT_CWND 10
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_MSS_DEFAULT 536U
#define TCP_MIN_MSS 88U
// The socket lock's "queue memory" threshold of the out-of-memory test: twice the smallest
// buffer plus overhead.
#define TCP_OOM_MIN_QUEUED SOCK_MIN_SNDBUF
// Shutdown bits of tcp_shutdown's how.
#define TCP_SHUT_SEND SEND_SHUTDOWN

// The TCP view of a buffer's control area while it sits in a TCP queue.
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	union {
		u32 tcp_gso_segs; // output: segments the buffer stands for
		u32 tcp_tw_isn; // input: the ISN chosen for a SYN that re-opens a TIME-WAIT pair
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u32 ack_seq;
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
		u8 raw[24];
	} header;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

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

// What a reader of the in-order stream (tcp_read_sock) is asked for and has done.
typedef struct {
	size_t written;
	size_t count; // budget left
	union {
		char __user *buf;
		void *data;
	} arg;
	int error;
} read_descriptor_t;
typedef int (*sk_read_actor_t)(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset,
			       size_t len);

// Mark the urgent pointer of the send side as the end of what was just written.
static inline void tcp_mark_urg(struct tcp_sock *tp, int flags)
{
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;
}

#include <net/ip.h>
#include <net/snmp.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/sched/clock.h>
#include <norvo/math64.h>

static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

// Option bits of tcp_out_options.options.
#define OPTF_SACK_PERM 0x001
#define OPTF_TS 0x002
#define OPTF_MD5 0x004
#define OPTF_WSCALE 0x008
#define OPTF_FASTOPEN_COOKIE 0x100

// The options of one outgoing segment, chosen per segment on the stack.
struct tcp_out_options {
	u16 options;
	u16 mss; // 0: no MSS option
	u8 ws;
	u8 num_sack_blocks;
	u8 hash_size;
	u8 *hash_location; // where the writer left room for the MD5 digest
	u32 tsval;
	u32 tsecr;
	struct tcp_fastopen_cookie *fastopen_cookie;
};

// Bits of tsq_flags.
enum tsq_flags {
};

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

#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2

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

#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_BASE_MSS 1024
#define TCP_MAX_WSCALE 14U
// Buffers of this truesize carry no data: pure ACKs and other control segments.
#define TCP_PURE_ACK_TRUESIZE 2
// Below this much queued in the host a buffer may move to another transmit queue.
#define TCP_OOO_OKAY_WMEM 385

// Send times live in the buffer's timestamp slot while it is in the write queue. Every send
// stamp and every "now" a round trip is measured against comes from here: the local clock and
// the monotonic clock differ by an offset, so mixing them would add it to each sample.
static inline void skb_mstamp_get(struct skb_mstamp *cl)
{
	u64 val = div_u64(local_clock(), NSEC_PER_USEC);

	cl->stamp_us = (u32)val;
	cl->stamp_jiffies = (u32)jiffies;
}

#define tcp_time_stamp ((u32)jiffies)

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

static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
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
	sk_mem_uncharge(sk, (int)skb->truesize);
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

#include <norvo/sched/clock.h>
#include <norvo/printk.h>
#include <norvo/math64.h>

#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define TCP_THIN_LINEAR_RETRIES 6
#define TCP_ORPHAN_RETRIES 8 // what tcp_orphan_retries 0 means while the RTO can still grow
#define TCP_MAX_QUICKACKS 16U

// Bounds of the per-socket options.
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_MIN_RCVMSS 536U
#define SOCK_MIN_RCVBUF_CLAMP (SOCK_MIN_RCVBUF / 2) // smallest non-zero window clamp

// Header bytes: the fixed header, the timestamp option as sent (two NOPs, kind, length, two
// stamps) and the MD5 option with its padding.
#define TCP_BASE_HEADER_LEN 20

static_assert(sizeof(struct tcp_skb_cb) <= 48);

struct module;

#define TFO_CLIENT_ENABLE 1
#define TFO_SERVER_ENABLE 2
#define TFO_CLIENT_NO_COOKIE 4
#define TFO_SERVER_COOKIE_NOT_REQD 0x200
#define TFO_SERVER_WO_SOCKOPT1 0x400 // listen() makes the queue with the backlog as its limit
#define TFO_SERVER_WO_SOCKOPT2 0x800 // listen() makes the queue with tcp_fastopen >> 16

#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_COOKIE_SIZE 8 // what this server hands out

// The server's cookie key with its cipher, replaced as a whole and read under RCU.
struct crypto_tfm;
struct tcp_fastopen_context {
	struct crypto_tfm *tfm;
	u8 key[TCP_FASTOPEN_KEY_LENGTH];
	struct rcu_head rcu;
};


static inline u32 tcp_time_stamp_now(void)
{
	return (u32)jiffies;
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

// The per-socket keepalive and FIN-WAIT-2 settings fall back to the knobs when 0.
extern "C" int sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_intvl,
	sysctl_tcp_keepalive_probes, sysctl_tcp_fin_timeout;

static inline int keepalive_intvl_when(const struct tcp_sock *tp)
{
	return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}

static inline int keepalive_time_when(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}

static inline int keepalive_probes(const struct tcp_sock *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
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

static inline u32 tcp_rto_min(void)
{
	return TCP_RTO_MIN;
}

// The RTO from the smoothed RTT and its variance, in jiffies.
static inline u32 __tcp_set_rto(const struct tcp_sock *tp)
{
	return usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
}

static inline void inet_csk_schedule_ack(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}

static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

static inline bool inet_csk_in_pingpong_mode(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pingpong;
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

// Stops one kind of transmit timer; the timer keeps running idle (its handler finds nothing
// pending), which is cheaper than deleting it on every ACK.
static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->icsk_pending = 0;
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
	}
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
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

#include <norvo/skbuff.h>
#include <norvo/jiffies.h>

static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

// After this long a stored peer timestamp is too old to reject anything.
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_WINDOW 1

enum tcp_ca_ack_event_flags {
	CA_ACK_SLOWPATH = 1,
	CA_ACK_WIN_UPDATE = 2,
	CA_ACK_ECE = 4,
};

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return (struct tcphdr *)skb_transport_header(skb);
}

static inline unsigned int __tcp_hdrlen(const struct tcphdr *th)
{
	return th->doff * 4;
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

	if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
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

#include <norvo/skbuff.h>
#include <norvo/jiffies.h>
#include <norvo/list.h>
#include <net/sock.h>
#include <net/ip.h>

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

#define TCPF_CA_Open (1 << TCP_CA_Open)
#define TCPF_CA_Disorder (1 << TCP_CA_Disorder)
#define TCPF_CA_CWR (1 << TCP_CA_CWR)
#define TCPF_CA_Recovery (1 << TCP_CA_Recovery)
#define TCPF_CA_Loss (1 << TCP_CA_Loss)

union tcp_cc_info;

static inline void *inet_csk_ca(const struct sock *sk)
{
	return (void *)inet_csk(sk)->icsk_ca_priv;
}

// ---- the write queue and its counters ----

static inline struct sk_buff *tcp_write_queue_prev(const struct sock *sk, const struct sk_buff *skb)
{
	(void)sk;
	return skb->prev;
}

#define tcp_for_write_queue(skb, sk) skb_queue_walk(&(sk)->sk_write_queue, skb)
#define tcp_for_write_queue_from(skb, sk) \
	for (; (skb) != (struct sk_buff *)&(sk)->sk_write_queue; (skb) = (skb)->next)
#define tcp_for_write_queue_from_safe(skb, tmp, sk)                                       \
	for ((tmp) = (skb)->next; (skb) != (struct sk_buff *)&(sk)->sk_write_queue;        \
	     (skb) = (tmp), (tmp) = (skb)->next)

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

#include <net/sock.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <norvo/jiffies.h>

static_assert(sizeof(struct tcp_skb_cb) <= 48, "the TCP control block fits the buffer's");

// A received segment of advmss bytes costs this much more memory (headroom, buffer head and
// shared information).
#define TCP_SKB_OVERHEAD 688
// Collapsed segments are rebuilt into buffers of at most this much data (one page each).
#define TCP_COLLAPSE_MAX 3904

static inline bool between(u32 seq1, u32 seq2, u32 seq3)
{
	return seq3 - seq2 >= seq1 - seq2;
}

extern int sysctl_tcp_fack;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_syncookies;

// The window that `space` bytes of receive buffer may offer.
static inline int tcp_win_from_space(int space)
{
	return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
					       : space - (space >> sysctl_tcp_adv_win_scale);
}

static inline int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}

static inline int tcp_full_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf);
}

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

static inline void tcp_enable_fack(struct tcp_sock *tp)
{
	tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
}

#include <net/ip.h>
#include <norvo/list_nulls.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <asm/cache.h>
#include <net/net_namespace.h>
#include <net/ip_fib.h>
#include <norvo/err.h>

#define TCP_PAWS_MSL 60

static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
	return tcp_hdr(skb)->doff * 4;
}

static inline bool tcp_paws_check_stamp(const struct tcp_options_received *rx_opt, int paws_win)
{
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
		return true;
	if (unlikely(get_seconds() >= (unsigned long)rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS))
		return true;
	// Some stacks send no timestamp value in a SYN: 0 is never compared.
	if (!rx_opt->ts_recent)
		return true;
	return false;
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

// Results of tcp_timewait_state_process.
enum tcp_tw_status {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};

struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	u32 tw_rcv_nxt;
	u32 tw_snd_nxt;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	u32 tw_last_oow_ack_time;
	long tw_ts_recent_stamp;
	struct tcp_md5sig_key *tw_md5_key;
};

static inline struct net *twsk_net(const struct inet_timewait_sock *tw)
{
	return tw->tw_net;
}

static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
	return (struct tcp_timewait_sock *)sk;
}

// /proc/net/tcp of one family.
enum tcp_seq_states {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_OPENREQ,
	TCP_SEQ_STATE_ESTABLISHED,
};

struct tcp_seq_afinfo {
	char *name;
	sa_family_t family;
	const struct file_operations *seq_fops;
	struct seq_operations seq_ops;
};

struct tcp_iter_state {
	struct seq_net_private p;
	sa_family_t family;
	enum tcp_seq_states state;
	struct sock *syn_wait_sk;
	int bucket, offset, sbucket, num;
	kuid_t uid;
	loff_t last_pos;
};

extern "C" {
extern atomic_long_t tcp_memory_allocated;
extern int tcp_memory_pressure;
DECLARE_PER_CPU(int, tcp_sockets_allocated);
DECLARE_PER_CPU(int, tcp_orphan_count);
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_autocorking;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_fastopen;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_thin_dupack;
extern unsigned int sysctl_tcp_notsent_lowat;

// The socket and its states.
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_init_sock(struct sock *sk);
void tcp_sock_destruct(struct sock *sk);
void tcp_enter_memory_pressure(struct sock *sk);
bool tcp_check_oom(struct sock *sk, int shift);
int tcp_orphan_count_sum(void);
void tcp_init(void);

// Sending.
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
void skb_entail(struct sock *sk, struct sk_buff *skb);
int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_free_fastopen_req(struct tcp_sock *tp);
bool tcp_stream_memory_free(const struct sock *sk);

// Receiving.
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len);
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
			size_t len, unsigned int flags);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_prequeue_process(struct sock *sk);

// Close, shutdown, disconnect.
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);

void tcp_init_xmit_timers(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
u32 __tcp_select_window(struct sock *sk);
void tcp_tasklet_init(void);
void tcp_send_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_metrics_init(void);
extern struct tcp_congestion_ops tcp_reno;
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);

// Knobs read by the output path.
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_limit_output_bytes;
extern int sysctl_tcp_min_tso_segs;
extern int sysctl_tcp_slow_start_after_idle;

// Segment transmission and the option wire layout.
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst,
				struct request_sock *req, struct tcp_fastopen_cookie *foc);
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
				     struct tcp_out_options *opts,
				     struct tcp_md5sig_key **md5);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
u32 tcp_default_init_rwnd(u32 mss);

// Pushing the write queue.
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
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
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);

extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_thin_linear_timeouts;

void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_retransmit_timer(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(const struct request_sock *req);

// Connection set-up and control segments.
int tcp_connect(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
int tcp_send_synack(struct sock *sk);
int tcp_rtx_synack(struct sock *sk, struct request_sock *req);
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
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp);
void tcp_fastopen_init_key_once(bool publish);
extern struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
int tcp_fastopen_reset_cipher(void *key, unsigned int len);
bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc);

extern int sysctl_tcp_dsack;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_invalid_ratelimit;

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fastopen_cookie *foc);
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);
void tcp_store_ts_recent(struct tcp_sock *tp);
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx,
			  u32 *last_oow_ack_time);
void tcp_send_challenge_ack(struct sock *sk, const struct sk_buff *skb);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			   int syn_inerr);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			 unsigned int len);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
void tcp_set_rto(struct sock *sk);
void tcp_update_pacing_rate(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_new_space(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una,
			long sack_rtt_us);

void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from,
		      bool *fragstolen);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_fin(struct sock *sk);
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);

void tcp_reset(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_data_snd_check(struct sock *sk);
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us);
void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
			   bool is_dupack, int flag);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_update_reordering(struct sock *sk, int metric, int ts);
void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

extern int sysctl_tcp_max_reordering;
extern int sysctl_tcp_frto;
extern struct list_head tcp_cong_list;

void tcp_add_reno_sack(struct sock *sk);
void tcp_reset_reno_sack(struct tcp_sock *tp);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
bool tcp_limit_reno_sacked(struct tcp_sock *tp);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_left_out(struct tcp_sock *tp);

void tcp_simple_retransmit(struct sock *sk);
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
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);

// The state machine and passive open.
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			  unsigned int len);
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
		     struct sock *sk, struct sk_buff *skb);
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops,
				      struct sock *sk_listener);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_incr_quickack(struct sock *sk);
bool tcp_in_quickack_mode(const struct sock *sk);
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

extern struct proto tcp_prot;
extern struct request_sock_ops tcp_request_sock_ops;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern struct timewait_sock_ops tcp_timewait_sock_ops;

// Segment reception over IPv4, resets, ACKs without a full socket and ICMP errors.
int tcp_v4_rcv(struct sk_buff *skb);
void tcp_v4_early_demux(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info);
void tcp_req_err(struct sock *sk, u32 seq);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);

// Set-up over IPv4 and socket life.
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
void tcp_v4_init_req(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb);
struct dst_entry *tcp_v4_route_req(struct sock *sk, struct flowi *fl,
				   const struct request_sock *req, bool *strict);
u32 tcp_v4_init_sequence(const struct sk_buff *skb);
int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
		       struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc);
void tcp_v4_reqsk_destructor(struct request_sock *req);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
int tcp_sk_init(struct net *net);
void tcp_sk_exit(struct net *net);
void tcp_sk_exit_batch(struct list_head *net_exit_list);
void tcp_v4_init(void);

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
				      struct sk_buff *skb);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th);
void tcp_twsk_destructor(struct sock *sk);

// /proc/net/tcp.
int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_tw_reuse;
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);

// MD5 signatures and SYN cookies.
union tcp_md5_addr {
	struct in_addr a4;
	struct in6_addr a6;
};

// One peer's key. Keys are found under RCU and freed after a grace period; they change only
// under the socket lock.
struct tcp_md5sig_key {
	struct hlist_node node;
	u8 keylen;
	u8 family; // AF_INET or AF_INET6
	union tcp_md5_addr addr;
	u8 key[TCP_MD5SIG_MAXKEYLEN];
	struct rcu_head rcu;
};

// A socket's keys, newest first.
struct tcp_md5sig_info {
	struct hlist_head head;
	struct rcu_head rcu;
};

// What the digest covers ahead of the TCP header.
struct tcp4_pseudohdr {
	__be32 saddr;
	__be32 daddr;
	__u8 pad;
	__u8 protocol;
	__be16 len;
};
static_assert(sizeof(struct tcp4_pseudohdr) == 12);

struct tcp6_pseudohdr {
	struct in6_addr saddr;
	struct in6_addr daddr;
	__be32 len;
	__be32 protocol; // including padding
};
static_assert(sizeof(struct tcp6_pseudohdr) == 40);

union tcp_md5sum_block {
	struct tcp4_pseudohdr ip4;
	struct tcp6_pseudohdr ip6;
};

// One CPU's hashing context, used only with bottom halves off.
struct tcp_md5sig_pool {
	struct hash_desc md5_desc;
	union tcp_md5sum_block md5_blk;
};

bool tcp_alloc_md5sig_pool(void);
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th);
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
			  unsigned int header_len);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey,
		   u8 newkeylen, gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
// Drops every key of a socket that goes away, and the key list.
void tcp_clear_md5_list(struct sock *sk);
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
					 int family);
int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
			__be32 saddr, const struct tcphdr *th);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);
u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mss);
u32 cookie_init_timestamp(struct request_sock *req);
// The minute counter of SYN cookies.
u32 tcp_cookie_time(void);
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
// The MSS the cookie (the ACK's acknowledgement number - 1) was made with, or 0 when invalid.
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
bool cookie_timestamp_decode(struct tcp_options_received *tcp_opt);
bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net,
		   const struct dst_entry *dst);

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
static inline void tcp_write_queue_purge(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		sk_wmem_free_skb(sk, skb);
	sk_mem_reclaim(sk);
	tcp_clear_all_retrans_hints(tcp_sk(sk));
}
