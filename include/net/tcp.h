// TCP inside the kernel: segment control blocks, constants, knobs and the functions each
// part of TCP offers the others.
#pragma once
#include <norvo/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_states.h>

// ==== tusr: declarations ====
#include <net/ip.h>
#include <net/sock.h>
#include <norvo/skbuff.h>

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

// State masks.
enum {
	TCPF_ESTABLISHED = 1 << TCP_ESTABLISHED,
	TCPF_SYN_SENT = 1 << TCP_SYN_SENT,
	TCPF_SYN_RECV = 1 << TCP_SYN_RECV,
	TCPF_FIN_WAIT1 = 1 << TCP_FIN_WAIT1,
	TCPF_FIN_WAIT2 = 1 << TCP_FIN_WAIT2,
	TCPF_TIME_WAIT = 1 << TCP_TIME_WAIT,
	TCPF_CLOSE = 1 << TCP_CLOSE,
	TCPF_CLOSE_WAIT = 1 << TCP_CLOSE_WAIT,
	TCPF_LAST_ACK = 1 << TCP_LAST_ACK,
	TCPF_LISTEN = 1 << TCP_LISTEN,
	TCPF_CLOSING = 1 << TCP_CLOSING,
	TCPF_NEW_SYN_RECV = 1 << TCP_NEW_SYN_RECV,
};

// Congestion-avoidance states (icsk_ca_state).
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

// Header flag bits as kept in tcp_skb_cb.tcp_flags.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Scoreboard bits of tcp_skb_cb.sacked.
#define TCPSEG_SACKED 0x01
#define TCPSEG_RETRANS 0x02
#define TCPSEG_LOST 0x04
#define TCPSEG_REPAIRED 0x10
#define TCPSEG_EVER_RETRANS 0x80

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
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_INIT_CWND 10
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_MSS_DEFAULT 536U
#define TCP_MIN_MSS 88U
// The socket lock's "queue memory" threshold of the out-of-memory test: twice the smallest
// buffer plus overhead.
#define TCP_OOM_MIN_QUEUED SOCK_MIN_SNDBUF
// Shutdown bits of tcp_shutdown's how.
#define TCP_SHUT_SEND SEND_SHUTDOWN

// TCP's view of a buffer's control area while the buffer sits in a TCP queue.
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq; // seq + payload + SYN + FIN
	union {
		u32 tcp_tw_isn;
		u32 tcp_gso_segs;
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u32 ack_seq;
	union {
		struct inet_skb_parm h4;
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

// TCP's socket tables (the connection tables' own header describes their use).
struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_nulls_head head;
};

#define INET_LHTABLE_SIZE 32

struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port;
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	int num_owners;
	struct hlist_node node;
	struct hlist_head owners;
};

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE] ____cacheline_aligned;
	atomic_t bsockets;
};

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



// ==== tout: declarations ====
#include <net/ip.h>
#include <net/snmp.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>

// Sequence space is modular: these compare by the sign of the 32-bit difference.
static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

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
		u8 raw[24];
	} header;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

// Header flag bits as kept in tcp_flags.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Scoreboard bits of tcp_skb_cb.sacked.
#define TCPSEG_SACKED 0x01
#define TCPSEG_RETRANS 0x02
#define TCPSEG_LOST 0x04
#define TCPSEG_TAGBITS 0x07
#define TCPSEG_REPAIRED 0x10
#define TCPSEG_EVER_RETRANS 0x80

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

// Queues addressed by repair operations (repair_queue).
#define TCP_NO_QUEUE 0
#define TCP_RECV_QUEUE 1
#define TCP_SEND_QUEUE 2

// Push modes of nonagle.
#define NAGLEF_OFF 1
#define NAGLEF_CORK 2
#define NAGLEF_PUSH 4

// Bits of tsq_flags.
enum tsq_flags {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

// Bits of ecn_flags.
#define ECNF_OK 1
#define ECNF_QUEUE_CWR 2
#define ECNF_DEMAND_CWR 4
#define ECNF_SEEN 8

// Congestion-avoidance states.
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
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
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

// Room in front of every TCP buffer for the TCP, IP and link headers.
#define MAX_TCP_HEADER 304
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_MSS_DEFAULT 536U
#define TCP_MIN_MSS 88U
#define TCP_BASE_MSS 1024
#define TCP_MAX_WSCALE 14U
#define TCP_INIT_CWND 10
// Buffers of this truesize carry no data: pure ACKs and other control segments.
#define TCP_PURE_ACK_TRUESIZE 2
// Below this much queued in the host a buffer may move to another transmit queue.
#define TCP_OOO_OKAY_WMEM 385

// Send times live in the buffer's timestamp slot while it is in the write queue.
static inline void skb_mstamp_get(struct skb_mstamp *cl)
{
	u64 val = ktime_to_ns(ktime_get()) / 1000;

	cl->stamp_us = (u32)val;
	cl->stamp_jiffies = (u32)jiffies;
}

#define tcp_time_stamp ((u32)jiffies)

static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
	return (int)TCP_SKB_CB(skb)->tcp_gso_segs;
}

static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = (u32)segs;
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

static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_peek_tail(&sk->sk_write_queue);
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

static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
	return sk->sk_send_head;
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



// ==== ttim: declarations ====
#include <norvo/sched/clock.h>
#include <norvo/printk.h>
#include <norvo/math64.h>

// Timer lengths and limits, in jiffies (HZ 250) unless named otherwise.
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ)) // initial RTO
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define TCP_THIN_LINEAR_RETRIES 6
#define TCP_ORPHAN_RETRIES 8 // what tcp_orphan_retries 0 means while the RTO can still grow
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_MAX_QUICKACKS 16U

// Bounds of the per-socket options.
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_MIN_MSS 88U
#define TCP_MAX_WSCALE 14U
#define TCP_MIN_RCVMSS 536U
#define SOCK_MIN_RCVBUF_CLAMP (SOCK_MIN_RCVBUF / 2) // smallest non-zero window clamp

// Header bytes: the fixed header, the timestamp option as sent (two NOPs, kind, length, two
// stamps) and the MD5 option with its padding.
#define TCP_BASE_HEADER_LEN 20
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_MD5SIG_ALIGNED 20

// Option kinds as restored by repair.
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_TIMESTAMP 8

// Header flag bits as kept in tcp_skb_cb.tcp_flags (byte 13 of the header).
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Masks of connection states.
enum {
	TCPF_ESTABLISHED = 1 << TCP_ESTABLISHED,
	TCPF_SYN_SENT = 1 << TCP_SYN_SENT,
	TCPF_SYN_RECV = 1 << TCP_SYN_RECV,
	TCPF_FIN_WAIT1 = 1 << TCP_FIN_WAIT1,
	TCPF_FIN_WAIT2 = 1 << TCP_FIN_WAIT2,
	TCPF_TIME_WAIT = 1 << TCP_TIME_WAIT,
	TCPF_CLOSE = 1 << TCP_CLOSE,
	TCPF_CLOSE_WAIT = 1 << TCP_CLOSE_WAIT,
	TCPF_LAST_ACK = 1 << TCP_LAST_ACK,
	TCPF_LISTEN = 1 << TCP_LISTEN,
	TCPF_CLOSING = 1 << TCP_CLOSING,
	TCPF_NEW_SYN_RECV = 1 << TCP_NEW_SYN_RECV,
};

// Congestion-avoidance states (icsk_ca_state).
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

// Bits of tcp_sock.nonagle.
#define NAGLEF_OFF 1
#define NAGLEF_CORK 2
#define NAGLEF_PUSH 4

// Bits of tcp_sock.ecn_flags.
#define ECNF_OK 1
#define ECNF_QUEUE_CWR 2
#define ECNF_DEMAND_CWR 4
#define ECNF_SEEN 8

// Bits of tcp_sock.tsq_flags.
enum tsq_flags {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

// Scoreboard bits of tcp_skb_cb.sacked.
#define TCPSEG_SACKED 0x01
#define TCPSEG_RETRANS 0x02
#define TCPSEG_LOST 0x04
#define TCPSEG_REPAIRED 0x10
#define TCPSEG_EVER_RETRANS 0x80

// TCP's view of a buffer's control area while it sits in a TCP queue.
struct tcp_skb_cb {
	__u32 seq;
	__u32 end_seq;
	union {
		__u32 tcp_gso_segs;
		__u32 tcp_tw_isn;
	};
	__u8 tcp_flags;
	__u8 sacked;
	__u8 ip_dsfield;
	__u32 ack_seq;
	union {
		u8 h4[24];
		u8 h6[24];
	} header;
};
static_assert(sizeof(struct tcp_skb_cb) <= 48);
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

// Congestion-control events (cwnd_event).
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

struct module;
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
	// Writes the algorithm's report into the buffer and returns its length.
	size_t (*get_info)(struct sock *sk, u32 ext, void *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

// Request operations of one family for TCP (tcp_request_sock.af_specific).
struct tcp_fastopen_cookie;
struct tcp_request_sock_ops {
	u16 mss_clamp;
	void *(*req_md5_lookup)(struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const void *md5, const struct sock *sk,
			     const struct sk_buff *skb);
	void (*init_req)(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb);
	u32 (*cookie_init_seq)(struct sock *sk, const struct sk_buff *skb, u16 *mss);
	struct dst_entry *(*route_req)(struct sock *sk, struct flowi *fl,
				       const struct request_sock *req, bool *strict);
	u32 (*init_seq)(const struct sk_buff *skb);
	int (*send_synack)(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
			   struct request_sock *req, u16 queue_mapping,
			   struct tcp_fastopen_cookie *foc);
	void (*queue_hash_add)(struct sock *sk, struct request_sock *req, unsigned long timeout);
};

// The Fast Open cookie as kept by the client cache; len -1 means "send no option".
#define TCP_FASTOPEN_COOKIE_MAX 16
struct tcp_fastopen_cookie {
	s8 len;
	u8 val[TCP_FASTOPEN_COOKIE_MAX];
	bool exp;
};

// A Fast Open connect in progress: the data of the first send and the cookie to send.
struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
};
#define TFO_CLIENT_ENABLE 1
#define TFO_CLIENT_NO_COOKIE 4

static inline bool before(__u32 seq1, __u32 seq2)
{
	return (__s32)(seq1 - seq2) < 0;
}

static inline bool after(__u32 seq2, __u32 seq1)
{
	return before(seq1, seq2);
}

static inline u32 tcp_time_stamp_now(void)
{
	return (u32)jiffies;
}
#define tcp_time_stamp ((__u32)(jiffies))

static inline void skb_mstamp_get(struct skb_mstamp *cl)
{
	u64 val = local_clock();

	do_div(val, 1000);
	cl->stamp_jiffies = (u32)jiffies;
	cl->stamp_us = (u32)val;
}

static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	return skb_peek(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_peek_tail(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
	return sk->sk_send_head;
}

static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->tcp_gso_segs;
}

static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
	TCP_SKB_CB(skb)->tcp_gso_segs = segs;
}

static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb);
}

static inline bool tcp_write_queue_empty(const struct sock *sk)
{
	return skb_queue_empty(&sk->sk_write_queue);
}

static inline unsigned int tcp_left_out(const struct tcp_sock *tp)
{
	return tp->sacked_out + tp->lost_out;
}

static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}

static inline u32 tcp_wnd_end(const struct tcp_sock *tp)
{
	return tp->snd_una + tp->snd_wnd;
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

static inline void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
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


// ==== tinp: declarations ====
#include <norvo/skbuff.h>
#include <norvo/jiffies.h>

// Sequence numbers and 32-bit timestamps compare modulo 2^32.
static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

// TCP's view of a buffer's control area while it sits in a TCP queue.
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
		char header[24];
	};
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

#define TCPSEG_SACKED 0x01
#define TCPSEG_RETRANS 0x02
#define TCPSEG_LOST 0x04
#define TCPSEG_TAGBITS 0x07
#define TCPSEG_REPAIRED 0x10
#define TCPSEG_EVER_RETRANS 0x80
#define TCPSEG_RETRANSMITTED (TCPSEG_RETRANS | TCPSEG_REPAIRED | TCPSEG_EVER_RETRANS)

// What one ACK did, accumulated while it is processed.
#define ACKF_DATA 0x0001
#define ACKF_WIN_UPDATE 0x0002
#define ACKF_DATA_ACKED 0x0004
#define ACKF_RETRANS_DATA_ACKED 0x0008
#define ACKF_SYN_ACKED 0x0010
#define ACKF_DATA_SACKED 0x0020
#define ACKF_ECE 0x0040
#define ACKF_LOST_RETRANS 0x0080
#define ACKF_SLOWPATH 0x0100
#define ACKF_ORIG_SACK_ACKED 0x0200
#define ACKF_SND_UNA_ADVANCED 0x0400
#define ACKF_DSACKING_ACK 0x0800
#define ACKF_SACK_RENEGING 0x2000
#define ACKF_UPDATE_TS_RECENT 0x4000
#define ACKF_ACKED (ACKF_DATA_ACKED | ACKF_SYN_ACKED)
#define ACKF_NOT_DUP (ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED)
#define ACKF_FORWARD_PROGRESS (ACKF_ACKED | ACKF_DATA_SACKED)
#define ACKF_CA_ALERT (ACKF_DATA_SACKED | ACKF_ECE)

#define ECNF_OK 1
#define ECNF_QUEUE_CWR 2
#define ECNF_DEMAND_CWR 4
#define ECNF_SEEN 8

#define URGF_VALID 0x0100
#define URGF_NOTYET 0x0200
#define URGF_READ 0x0400

#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_EARLY_RETRANS 4
#define ICSK_TIME_LOSS_PROBE 5

#define ICSK_ACK_SCHED 1
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_PUSHED 4
#define ICSK_ACK_PUSHED2 8

#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
// After this long a stored peer timestamp is too old to reject anything.
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_WINDOW 1

#define TCP_CA_Open 0
#define TCP_CA_Disorder 1
#define TCP_CA_CWR 2
#define TCP_CA_Recovery 3
#define TCP_CA_Loss 4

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
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
	char name[16];
	struct module *owner;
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

#define tcp_time_stamp ((u32)(jiffies))

static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->tcp_gso_segs;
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

// What is left of the window last advertised; never negative.
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt;

	return win < 0 ? 0 : (u32)win;
}

static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}

static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery));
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

static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

static inline void inet_csk_schedule_ack(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}

static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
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
#include <net/sock.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <norvo/jiffies.h>

// TCP's view of a queued buffer's control area.
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	union {
		u32 tcp_tw_isn; // input: ISN chosen for a SYN that re-opens a TIME-WAIT pair
		u32 tcp_gso_segs;
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u32 ack_seq;
	u8 header[24];
};
static_assert(sizeof(struct tcp_skb_cb) <= 48, "the TCP control block fits the buffer's");
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

#define ACKF_SLOWPATH 0x100
#define ACKF_SYN_ACKED 0x10
#define ACKF_UPDATE_TS_RECENT 0x4000

#define TCP_MSS_DEFAULT 536U
#define TCP_MIN_MSS 88U
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_MAX_QUICKACKS 16U
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
// A received segment of advmss bytes costs this much more memory (headroom, buffer head and
// shared information).
#define TCP_SKB_OVERHEAD 688
// Collapsed segments are rebuilt into buffers of at most this much data (one page each).
#define TCP_COLLAPSE_MAX 3904

static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

static inline bool between(u32 seq1, u32 seq2, u32 seq3)
{
	return seq3 - seq2 >= seq1 - seq2;
}

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return (struct tcphdr *)skb_transport_header(skb);
}

static inline unsigned int tcp_flag_byte(const struct tcphdr *th)
{
	return ((const u8 *)th)[13];
}

extern int sysctl_tcp_fack;
extern int sysctl_tcp_fin_timeout;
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

static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}

static inline void tcp_enable_fack(struct tcp_sock *tp)
{
	tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
}

static inline void inet_csk_schedule_ack(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}

static inline bool inet_csk_ack_scheduled(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

// A congestion-control algorithm.
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2
struct tcp_congestion_ops {
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, int ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
	size_t (*get_info)(struct sock *sk, u32 ext, struct sk_buff *skb);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

// TIME-WAIT bookkeeping shared by all TCP socks.
struct inet_hashinfo;
struct inet_timewait_death_row {
	atomic_t tw_count;
	struct inet_hashinfo *hashinfo ____cacheline_aligned;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

// The family-specific request operations (slot order fixed by the IPv4 table).
struct flowi;
struct dst_entry;
struct tcp_request_sock_ops {
	u16 mss_clamp;
	void *(*req_md5_lookup)(struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const void *md5, const struct sock *sk,
			     const struct sk_buff *skb);
	void (*init_req)(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb);
	u32 (*cookie_init_seq)(struct sock *sk, const struct sk_buff *skb, u16 *mss);
	struct dst_entry *(*route_req)(struct sock *sk, struct flowi *fl,
				       const struct request_sock *req, bool *strict);
	u32 (*init_seq)(const struct sk_buff *skb);
	int (*send_synack)(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
			   struct request_sock *req, u16 queue_mapping,
			   struct tcp_fastopen_cookie *foc);
	void (*queue_hash_add)(struct sock *sk, struct request_sock *req, unsigned long timeout);
};


// ==== tcon: declarations ====


// ==== tip4: declarations ====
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

#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_INIT_CWND 10
#define TCP_MSS_DEFAULT 536U
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL 60
#define TCP_MIN_MSS 88U
// Room for the largest TCP header and every header below it, tunnels included.
#define MAX_TCP_HEADER 304

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Deferred work of a busy socket (tsq_flags bits).
enum tsq_flags {
	TSQ_THROTTLED,
	TSQ_QUEUED,
	TCP_TSQ_DEFERRED,
	TCP_WRITE_TIMER_DEFERRED,
	TCP_DELACK_TIMER_DEFERRED,
	TCP_MTU_REDUCED_DEFERRED,
};

// TCP's view of a buffer's control area.
struct tcp_skb_cb {
	__u32 seq;
	__u32 end_seq;
	union {
		__u32 tcp_tw_isn;
		__u32 tcp_gso_segs;
	};
	__u8 tcp_flags;
	__u8 sacked;
	__u8 ip_dsfield;
	__u32 ack_seq;
	union {
		struct inet_skb_parm h4;
		char h6[24];
	} header;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return (struct tcphdr *)skb_transport_header(skb);
}

static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
	return tcp_hdr(skb)->doff * 4;
}

// Sequence space is modular: a is before b when the signed difference is negative.
static inline bool before(__u32 seq1, __u32 seq2)
{
	return (__s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

// seq2 <= seq1 <= seq3 in sequence space.
static inline bool between(__u32 seq1, __u32 seq2, __u32 seq3)
{
	return seq3 - seq2 >= seq1 - seq2;
}

#define tcp_time_stamp ((__u32)(jiffies))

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

// The connection tables (one instance, tcp_hashinfo).
struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

#define LISTENING_NULLS_BASE (1U << 29)
struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_nulls_head head;
};

#define INET_LHTABLE_SIZE 32

struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port;
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	int num_owners;
	struct hlist_node node;
	struct hlist_head owners;
};

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE] ____cacheline_aligned;
	atomic_t bsockets;
};

static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline u32 inet_lhashfn(const struct net *net, const unsigned short num)
{
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}

struct inet_timewait_death_row {
	atomic_t tw_count;
	struct inet_hashinfo *hashinfo ____cacheline_aligned;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

struct inet_timewait_sock {
	struct sock_common __tw_common;
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_ipv6only __tw_common.skc_ipv6only
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_nulls_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_hash __tw_common.skc_hash
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
	int tw_timeout;
	volatile unsigned char tw_substate;
	unsigned char tw_rcv_wscale;
	__be16 tw_sport;
	unsigned int tw_kill : 1, tw_transparent : 1, tw_flowlabel : 20, tw_pad : 2, tw_tos : 8;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb;
	struct inet_timewait_death_row *tw_dr;
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	return (struct inet_timewait_sock *)sk;
}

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
// ==== tusr: declarations ====
// Global state of the TCP layer; the knobs are the net.ipv4 table's.
extern struct inet_hashinfo tcp_hashinfo;
extern atomic_long_t tcp_memory_allocated;
extern int tcp_memory_pressure;
DECLARE_PER_CPU(int, tcp_sockets_allocated);
DECLARE_PER_CPU(int, tcp_orphan_count);
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_fin_timeout;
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

// Called here, built with the connection core, output, timers, input and congestion control.
void inet_put_port(struct sock *sk);
void inet_csk_listen_stop(struct sock *sk);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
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
void tcp_fast_path_check(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_set_ca_state(struct sock *sk, const u8 ca_state);
void tcp_metrics_init(void);
extern struct tcp_congestion_ops tcp_reno;
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);



// ==== tout: declarations ====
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
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_rmem[3];
extern int tcp_memory_pressure;

// Segment transmission and the option wire layout.
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst,
				struct request_sock *req, struct tcp_fastopen_cookie *foc);
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
				     struct tcp_out_options *opts,
				     struct tcp_md5sig_key **md5);
u32 __tcp_select_window(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
u32 tcp_default_init_rwnd(u32 mss);

// Pushing the write queue.
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
bool tcp_may_send_now(struct sock *sk);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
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
void tcp_tasklet_init(void);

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
void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when,
			       unsigned long max_when);
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
int tcp_win_from_space(int space);


// ==== ttim: declarations ====
// Knobs read by the timers, control segments and options (sysctl_net_ipv4.cc holds them).
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_fastopen;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_fack;

// Timers.
void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(const struct request_sock *req);

// Connection set-up and control segments.
int tcp_connect(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
int tcp_send_synack(struct sock *sk);
int tcp_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
void tcp_send_fin(struct sock *sk);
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

// What the above call in the other parts of TCP.
void tcp_done(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_sock_destruct(struct sock *sk);
void tcp_enter_memory_pressure(struct sock *sk);
extern int tcp_memory_pressure;
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_send_loss_probe(struct sock *sk);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now,
		 gfp_t gfp);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_mtup_init(struct sock *sk);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_pending_frames(struct sock *sk);
void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb);
int tcp_init_tso_segs(struct sk_buff *skb, unsigned int mss_now);
void tcp_select_initial_window(int __space, __u32 mss, __u32 *rcv_wnd, __u32 *window_clamp,
			       int wscale_ok, __u8 *rcv_wscale, __u32 init_rcv_wnd);
int tcp_win_from_space(int space);
void tcp_enter_loss(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_resume_early_retransmit(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name);
const struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp);
void tcp_fastopen_init_key_once(bool publish);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long),
			       void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);
void inet_csk_destroy_sock(struct sock *sk);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);


// ==== tinp: declarations ====
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_wmem[3];
extern long sysctl_tcp_mem[3];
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
void tcp_rearm_rto(struct sock *sk);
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
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);

// Offered by the other parts of TCP and called from here.
void tcp_send_ack(struct sock *sk);
void tcp_reset(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_data_snd_check(struct sock *sk);
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    long *sack_rtt_us);
void tcp_fastretrans_alert(struct sock *sk, int pkts_acked, u32 prior_unsacked, bool is_dupack,
			   int flag);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_update_reordering(struct sock *sk, int metric, int ts);
void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
bool tcp_schedule_loss_probe(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
extern int tcp_memory_pressure;
extern atomic_long_t tcp_memory_allocated;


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
// The state machine and passive open.
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			  unsigned int len);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_reset(struct sock *sk);
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
		     struct sock *sk, struct sk_buff *skb);
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops,
				      struct sock *sk_listener);
// Receive memory, window growth and ACK timing.
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_incr_quickack(struct sock *sk);
bool tcp_in_quickack_mode(const struct sock *sk);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
void tcp_clamp_window(struct sock *sk);

// Called from here, offered by the other parts of TCP.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			   int syn_inerr);
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc);
void tcp_store_ts_recent(struct tcp_sock *tp);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
void __tcp_ecn_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);
void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock *sk);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
u32 tcp_default_init_rwnd(u32 mss);
u32 __tcp_select_window(struct sock *sk);
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
int tcp_send_synack(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
void tcp_update_pacing_rate(struct sock *sk);
void tcp_new_space(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   bool fastopen);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst);
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check,
			bool timestamps);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp);
bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
extern struct inet_timewait_death_row tcp_death_row;


// ==== tcon: declarations ====
// Retries of an unanswered SYN-ACK (net.ipv4.tcp_synack_retries).
extern int sysctl_tcp_synack_retries;


// ==== tip4: declarations ====
extern struct proto tcp_prot;
extern struct inet_hashinfo tcp_hashinfo;
extern struct inet_timewait_death_row tcp_death_row;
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
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
bool tcp_stream_memory_free(const struct sock *sk);
int tcp_sk_init(struct net *net);
void tcp_sk_exit(struct net *net);
void tcp_sk_exit_batch(struct list_head *net_exit_list);
void tcp_v4_init(void);

// Request, child and TIME-WAIT socks.
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   bool fastopen);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
				      struct sk_buff *skb);
void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
void tcp_time_wait(struct sock *sk, int state, int timeo);
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th);
void tcp_twsk_destructor(struct sock *sk);

// /proc/net/tcp.
int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

// What this part calls in the other parts of TCP.
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_init_sock(struct sock *sk);
void tcp_init(void);
void tcp_close(struct sock *sk, long timeout);
int tcp_disconnect(struct sock *sk, int flags);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_shutdown(struct sock *sk, int how);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen);
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
void tcp_release_cb(struct sock *sk);
void tcp_enter_memory_pressure(struct sock *sk);
extern atomic_long_t tcp_memory_allocated;
extern int tcp_memory_pressure;
extern int *tcp_sockets_allocated; // per-CPU
extern int *tcp_orphan_count; // per-CPU
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_adv_win_scale;
extern unsigned int sysctl_tcp_notsent_lowat;
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			 unsigned int len);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
			  unsigned int len);
int tcp_connect(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_simple_retransmit(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_init_xmit_timers(struct sock *sk);
void tcp_select_initial_window(int __space, __u32 mss, __u32 *rcv_wnd, __u32 *window_clamp,
			       int wscale_ok, __u8 *rcv_wscale, __u32 init_rcv_wnd);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc);
int tcp_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_syn_ack_timeout(const struct request_sock *req);
int tcp_conn_request(struct request_sock_ops *rsk_ops,
		     const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb);
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc);
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx,
			  u32 *last_oow_ack_time);
void tcp_reset(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_write_queue_purge(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_set_ca_state(struct sock *sk, const u8 ca_state);
void tcp_update_metrics(struct sock *sk);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);

// The connection tables, connection sockets and TIME-WAIT sockets.
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif);
void inet_hashinfo_init(struct inet_hashinfo *h);
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(struct sock *sk, struct sock *child);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
int inet_csk_get_port(struct sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
struct request_sock *inet_csk_search_req(struct sock *sk, const __be16 rport, const __be32 raddr,
					 const __be32 laddr);
void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);
struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4,
				     const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk,
					    const struct request_sock *req);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req,
				 const gfp_t priority);
void inet_csk_prepare_forced_close(struct sock *sk);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
				   unsigned long timeout);
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk,
					   struct inet_timewait_death_row *dr, const int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
			   struct inet_hashinfo *hashinfo);
void inet_twsk_schedule(struct inet_timewait_sock *tw, const int timeo);
void inet_twsk_deschedule(struct inet_timewait_sock *tw);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr,
		     int family);

// MD5 signatures and SYN cookies (built later).
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
					 int family);
int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
			__be32 saddr, const struct tcphdr *th);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);
u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mss);


}
