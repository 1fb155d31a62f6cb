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


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



extern "C" {
// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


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


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====


}
