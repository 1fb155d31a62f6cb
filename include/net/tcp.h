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


// ==== tsta: declarations ====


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


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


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
