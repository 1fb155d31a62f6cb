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



extern "C" {
// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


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


// ==== tip4: declarations ====


}
