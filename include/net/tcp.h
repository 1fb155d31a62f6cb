// TCP inside the kernel: segment control blocks, constants, knobs and the functions the rest of
// the network stack calls; what the parts of TCP offer only one another is in
// net/ipv4/tcp_internal.h.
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

// The TCP view of a buffer's control area while it sits in a TCP queue. The network layer's
// parameters come first, where that layer keeps them: a received segment keeps them in place,
// and a transmitted one hands the layer its area at the same spot.
struct tcp_skb_cb {
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
		u8 raw[24];
	} header;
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
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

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

#define tcp_time_stamp ((u32)jiffies)

extern "C" struct tcp_congestion_ops cubictcp;
extern "C" void tcp_ca_event_other(struct sock *sk, enum tcp_ca_event event);

static __always_inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
	// CUBIC, the default, hears no window events: one compare answers for it, where its
	// table would be read for a hook it does not have. The rest is out of line, where in
	// line the compiler tested for no table before the compare.
	if (inet_csk(sk)->icsk_ca_ops != &cubictcp)
		tcp_ca_event_other(sk, event);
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

// The per-socket keepalive and FIN-WAIT-2 settings fall back to the knobs when 0.
extern "C" int sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_intvl,
	sysctl_tcp_keepalive_probes, sysctl_tcp_fin_timeout;

static inline int keepalive_probes(const struct tcp_sock *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

static inline u32 tcp_rto_min(void)
{
	return TCP_RTO_MIN;
}

static inline bool inet_csk_in_pingpong_mode(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pingpong;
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
	// Data that matched the receive prediction: no SYN, ECE or SACK, the window unchanged.
	ACKF_PREDICTED_DATA = 0x8000,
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

// ---- the write queue and its counters ----

#define tcp_for_write_queue(skb, sk) skb_queue_walk(&(sk)->sk_write_queue, skb)
#define tcp_for_write_queue_from(skb, sk) \
	for (; (skb) != (struct sk_buff *)&(sk)->sk_write_queue; (skb) = (skb)->next)
#define tcp_for_write_queue_from_safe(skb, tmp, sk)                                       \
	for ((tmp) = (skb)->next; (skb) != (struct sk_buff *)&(sk)->sk_write_queue;        \
	     (skb) = (tmp), (tmp) = (skb)->next)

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

static inline int tcp_full_space(const struct sock *sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf);
}

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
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
	return tcp_doff_bytes(tcp_hdr(skb));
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
void tcp_init(void);

void skb_entail(struct sock *sk, struct sk_buff *skb);

int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
			size_t len, unsigned int flags);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// The release of the family's stream sockets (inet_stream_ops).
int tcp_release(struct socket *sock);

void tcp_shutdown(struct sock *sk, int how);

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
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

struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst,
				struct request_sock *req, struct tcp_fastopen_cookie *foc);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);

extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_thin_linear_timeouts;

void tcp_syn_ack_timeout(const struct request_sock *req);

// Connection set-up and control segments.
int tcp_connect(struct sock *sk);
int tcp_rtx_synack(struct sock *sk, struct request_sock *req);

void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_fastopen_init_key_once(bool publish);
extern struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
int tcp_fastopen_reset_cipher(void *key, unsigned int len);

extern int sysctl_tcp_dsack;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_invalid_ratelimit;

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fastopen_cookie *foc);
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

extern int sysctl_tcp_max_reordering;
extern int sysctl_tcp_frto;
extern struct list_head tcp_cong_list;

void tcp_simple_retransmit(struct sock *sk);

int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);

int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
		     struct sock *sk, struct sk_buff *skb);
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops,
				      struct sock *sk_listener);

extern struct proto tcp_prot;
extern struct request_sock_ops tcp_request_sock_ops;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern struct timewait_sock_ops tcp_timewait_sock_ops;

// read(2) of one buffer on a socket whose protocol receives with tcp_recvmsg: that receive, with
// the flags read(2) passes known (O_NONBLOCK's alone), in the frame that builds its message.
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len);
ssize_t tcp_read_user(struct file *file, char __user *buf, size_t len);

// write(2) of one buffer on a socket whose protocol sends with tcp_sendmsg: that send, with the
// buffer itself for its cursor and write(2)'s flags.
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
ssize_t tcp_write_user(struct file *file, const char __user *buf, size_t len);

// Segment reception over IPv4, resets, ACKs without a full socket and ICMP errors.
int tcp_v4_rcv(struct sk_buff *skb);
void tcp_v4_early_demux(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);

// Set-up over IPv4 and socket life.
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
void tcp_v4_destroy_sock(struct sock *sk);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_v4_init(void);

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
				      struct sk_buff *skb);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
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

// Sockets that hold a key list. While there are none no socket expects a signature, and the
// per-segment key lookups can be skipped.
extern atomic_t tcp_md5_sockets;
static inline bool tcp_md5_keys_in_use(void)
{
	return atomic_read(&tcp_md5_sockets) != 0;
}

// Whether a header's options may hold a signature: not when they are too short for one (the
// aligned timestamp of nearly every segment of a connection), nor when what follows a leading
// MSS option is (the options of a SYN or SYN-ACK). False only where the option parser could
// not find one: it never reads an option that runs past the end of the header.
static inline bool tcp_options_may_hold_md5(const struct tcphdr *th)
{
	// The data offset is the high half of the header's 13th byte, whole words: the options
	// are long enough for a signature exactly when the byte reaches the offset of the first
	// header that holds one, whatever the low half holds.
	constexpr unsigned int min_doff = (sizeof(*th) + TCPOLEN_MD5SIG + 3) / 4;
	const u8 *opt = (const u8 *)(th + 1);
	unsigned int len;

	if (((const u8 *)th)[12] < min_doff << 4)
		return false;
	len = th->doff * 4U - sizeof(*th);
	return !(opt[0] == TCPOPT_MSS && opt[1] == TCPOLEN_MSS && len - TCPOLEN_MSS < TCPOLEN_MD5SIG);
}

int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey,
		   u8 newkeylen, gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
					 int family);
int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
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
