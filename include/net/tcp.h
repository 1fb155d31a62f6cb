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


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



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


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====


}
