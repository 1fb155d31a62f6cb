// TCP socks, request socks and the segment header.
#pragma once
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>

// Types and constants user space and the wire see (header, options, option numbers, the
// connection information record): each owner adds its own below.
// Bits of tcp_sock.nonagle.
#define NAGLEF_OFF 1 // Nagle's rule off
#define NAGLEF_CORK 2 // send only full segments
#define NAGLEF_PUSH 4 // push what is queued once, whatever the cork says

// Queues that repair operations address (tcp_sock.repair_queue).
enum {
	TCP_NO_QUEUE = 0,
	TCP_RECV_QUEUE = 1,
	TCP_SEND_QUEUE = 2,
};

// urg_data: the urgent byte in the low byte, its state above it.
#define URGF_VALID 0x0100
#define URGF_NOTYET 0x0200
#define URGF_READ 0x0400

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// Options seen from the peer (and this side's own window scale).
struct tcp_options_received {
	long ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4,
		rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

// A Fast Open cookie to send or request; a negative len sends and requests nothing.
#define TCP_FASTOPEN_COOKIE_MAX 16

struct tcp_fastopen_cookie {
	s8 len;
	u8 val[TCP_FASTOPEN_COOKIE_MAX];
	bool exp; // the experimental option kind
};

// A Fast Open connect in progress: the data of the first send and the cookie to send.
struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
};

// The segment header as it is on the wire; the flag bits are the 14th byte.
struct tcphdr {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);
static_assert(__builtin_offsetof(struct tcphdr, window) == 14);

static inline u8 tcp_flag_byte(const struct tcphdr *th)
{
	return ((const u8 *)th)[13];
}

// The header's length in bytes. The data offset is the high half of the 13th byte: masked in
// place after one shift, where the field's extraction and scaling take a shift, a widening and
// a second shift.
static inline unsigned int tcp_doff_bytes(const struct tcphdr *th)
{
	return (((const u8 *)th)[12] >> 2) & 0x3cu;
}

// Option kinds and lengths.
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_MD5SIG 19
#define TCPOPT_FASTOPEN 34
#define TCPOPT_EXP 254
#define TCPOPT_FASTOPEN_MAGIC 0xF989

#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_MD5SIG 18
#define TCPOLEN_FASTOPEN_BASE 2
#define TCPOLEN_EXP_FASTOPEN_BASE 4

// Space the options take once padded to whole words.
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_MD5SIG_ALIGNED 20
#define TCPOLEN_MSS_ALIGNED 4
#define MAX_TCP_OPTION_SPACE 40

#define TCP_FASTOPEN_COOKIE_MIN 4
// The Fast Open cookie as kept by the client cache; len -1 means "send no option".

struct tcp_md5sig_key;
struct sock;
struct msghdr;
// Per-family MD5 operations of a full sock.
struct tcp_sock_af_ops {
	struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5,
			     const struct sock *sk, const struct sk_buff *skb);
	int (*md5_parse)(struct sock *sk, char __user *optval, int optlen);
};

#include <norvo/seqlock.h>

// Option numbers of level SOL_TCP.
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MD5SIG 14
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23
#define TCP_TIMESTAMP 24
#define TCP_NOTSENT_LOWAT 25
#define TCP_CC_INFO 26

#include <norvo/socket.h>

// The record of option TCP_MD5SIG: the peer's address and the key shared with it. A key length
// of 0 removes the peer's key.
#define TCP_MD5SIG_MAXKEYLEN 80
struct tcp_md5sig {
	struct __kernel_sockaddr_storage tcpm_addr;
	__u16 __tcpm_pad1;
	__u16 tcpm_keylen;
	__u32 __tcpm_pad2;
	__u8 tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};
static_assert(sizeof(struct tcp_md5sig) == 216);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_keylen) == 130);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_key) == 136);

// Queues that repair operations address (tcp_sock.repair_queue).
enum {
	TCP_QUEUES_NR = 3,
};

// One negotiated option restored in repair mode: the option kind and its value.
struct tcp_repair_opt {
	__u32 opt_code;
	__u32 opt_val;
};
static_assert(sizeof(struct tcp_repair_opt) == 8);

// Bits of tcp_info.tcpi_options.
#define TCPI_OPT_TIMESTAMPS 0x01
#define TCPI_OPT_SACK 0x02
#define TCPI_OPT_WSCALE 0x04
#define TCPI_OPT_ECN 0x08
#define TCPI_OPT_ECN_SEEN 0x10
#define TCPI_OPT_SYN_DATA 0x20

// The connection information of option TCP_INFO, copied to user space as it lies here.
struct tcp_info {
	__u8 tcpi_state;
	__u8 tcpi_ca_state;
	__u8 tcpi_retransmits;
	__u8 tcpi_probes;
	__u8 tcpi_backoff;
	__u8 tcpi_options;
	__u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	__u32 tcpi_rto;
	__u32 tcpi_ato;
	__u32 tcpi_snd_mss;
	__u32 tcpi_rcv_mss;
	__u32 tcpi_unacked;
	__u32 tcpi_sacked;
	__u32 tcpi_lost;
	__u32 tcpi_retrans;
	__u32 tcpi_fackets;
	__u32 tcpi_last_data_sent;
	__u32 tcpi_last_ack_sent;
	__u32 tcpi_last_data_recv;
	__u32 tcpi_last_ack_recv;
	__u32 tcpi_pmtu;
	__u32 tcpi_rcv_ssthresh;
	__u32 tcpi_rtt;
	__u32 tcpi_rttvar;
	__u32 tcpi_snd_ssthresh;
	__u32 tcpi_snd_cwnd;
	__u32 tcpi_advmss;
	__u32 tcpi_reordering;
	__u32 tcpi_rcv_rtt;
	__u32 tcpi_rcv_space;
	__u32 tcpi_total_retrans;
	__u64 tcpi_pacing_rate __attribute__((aligned(4)));
	__u64 tcpi_max_pacing_rate __attribute__((aligned(4)));
	__u64 tcpi_bytes_acked __attribute__((aligned(4)));
	__u64 tcpi_bytes_received __attribute__((aligned(4)));
};
static_assert(sizeof(struct tcp_info) == 136);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rto) == 8);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_unacked) == 24);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_last_data_sent) == 44);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pmtu) == 60);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rcv_rtt) == 92);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_total_retrans) == 100);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pacing_rate) == 104);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_bytes_acked) == 120);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_bytes_received) == 128);

struct tcp_fastopen_request;
struct tcp_md5sig_info;
struct tcp_sock;

struct tcp_request_sock_ops;

#include <norvo/seqlock.h>
#include <norvo/socket.h>
#include <norvo/byteorder.h>

static_assert(sizeof(struct tcphdr) == 20);

// A header's fourth 32-bit word in network order: data offset, flags, window.
#define TCP_FLAG_CWR htonl(0x00800000)
#define TCP_FLAG_ECE htonl(0x00400000)
#define TCP_FLAG_URG htonl(0x00200000)
#define TCP_FLAG_ACK htonl(0x00100000)
#define TCP_FLAG_PSH htonl(0x00080000)
#define TCP_FLAG_RST htonl(0x00040000)
#define TCP_FLAG_SYN htonl(0x00020000)
#define TCP_FLAG_FIN htonl(0x00010000)
#define TCP_RESERVED_BITS htonl(0x0F000000)
#define TCP_DATA_OFFSET htonl(0xF0000000)

#include <norvo/byteorder.h>

static_assert(sizeof(struct tcphdr) == 20, "the TCP header is 20 bytes on the wire");

#define TCP_SACK_SEEN (1 << 0)
#define TCP_FACK_ENABLED (1 << 1)
#define TCP_DSACK_SEEN (1 << 2)

// TCPF_<state>: one bit per connection state, for state sets.
enum {
	TCPF_ESTABLISHED = 1 << 1,
	TCPF_SYN_SENT = 1 << 2,
	TCPF_SYN_RECV = 1 << 3,
	TCPF_FIN_WAIT1 = 1 << 4,
	TCPF_FIN_WAIT2 = 1 << 5,
	TCPF_TIME_WAIT = 1 << 6,
	TCPF_CLOSE = 1 << 7,
	TCPF_CLOSE_WAIT = 1 << 8,
	TCPF_LAST_ACK = 1 << 9,
	TCPF_LISTEN = 1 << 10,
	TCPF_CLOSING = 1 << 11,
	TCPF_NEW_SYN_RECV = 1 << 12,
};

union tcp_md5_addr;
struct tcp_fastopen_cookie;

// Per-family hooks of the passive open (the type shares its name with TCP's request_sock_ops
// variable).
struct tcp_request_sock_ops {
	u16 mss_clamp;
	struct tcp_md5sig_key *(*req_md5_lookup)(struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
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

struct tcp_request_sock {
	struct request_sock req;
	bool tfo_listener; // counted in the listener's Fast Open queue
	bool ir_ehash_known; // ir_ehash holds the four-tuple's established hash


	const struct tcp_request_sock_ops *af_specific;



	// What the IP layer's request part keeps (the addresses and ports are in __req_common).
	int ir_iif; // the listener's bound device, else 0: the SYN-ACK is routed out of it
	u32 ir_mark;
	u32 ir_ehash; // the child's established hash, worked out by the SYN's lookup
	union {
		struct ip_options_rcu *opt; // IPv4: the SYN's options, echoed
		struct sk_buff *pktopts; // IPv6: the SYN, kept for the options the user asked for
	};
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1,
		acked : 1, no_srccheck : 1;
	u32 rcv_isn;
	u32 snt_isn;
	u32 snt_synack; // jiffies of the (last) SYN-ACK
	u32 last_oow_ack_time;
	u32 rcv_nxt;
	// IPv4: the first SYN-ACK's route and the flow it was found for, with the listener's flow
	// settings of then; held for the child, which would look the same flow up again.
	struct dst_entry *synack_dst;
	struct flowi4 synack_fl4;
	u8 synack_tos;
	u8 synack_flowi_flags;


	// The IP part of a request: negotiated options, then the mark and the saved IP options.

};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

// Protection keys used on the fields of tcp_sock, as on sock's (include/net/sock.h):
//   (l) the socket lock: owned by a process, or its spin lock held by the receive softirq or a
//       timer while no process owns the sock    (s) the spin lock sk_lock.slock alone
//   (q) the queue's own lock    (a) atomic operations    (r) RCU for readers
//   (1) set once, when the sock is made, read-only after
struct tcp_sock {
	struct inet_connection_sock inet_conn; // (l) see the keys of sock
	// From here to ucopy.msg every field is the connection's own, which a child's set-up
	// (tcp_create_openreq_child's body) writes whatever its listener held: the clone does not
	// copy them. The run has no padding but the two queue heads', after their locks; the
	// out-of-order queue's lock is never taken.
	// It opens with what a new socket's set-up leaves as the allocator gave it too, as IPv4's
	// clear does: the SACK blocks, which are read only as far as the counts that say how many
	// hold anything (rx_opt.num_sacks, rx_opt.dsack), which every sock's clear or set-up
	// zeroes and every block's writer raises after it; the metrics entry's namespace and
	// generation, read only with the entry (tcpm_start), which the clear and every start of a
	// connection zero and their writer sets with them; then what tcp_init_sock writes.
	struct tcp_sack_block duplicate_sack[1]; // (l)
	struct tcp_sack_block selective_acks[4]; // (l)
	// The metrics entry the connection's start found (tcpm_start, below), with the entry
	// generation read before that lookup and the route's namespace: its end takes the entry
	// again without the lookup while no entry has left its chain or changed hands since.
	// Cleared when a connection starts (tcp_connect, tcp_create_openreq_child), set by
	// tcp_init_metrics; NULL: look up.
	const struct net *tcpm_start_net; // (l)
	unsigned int tcpm_start_gen; // (l)
	struct list_head tsq_node; // the CPU's small-queue list, interrupts off on that CPU
	u32 mdev_us; // (l)
	u32 snd_ssthresh; // (l)
	u32 snd_cwnd; // (l)
	struct request_sock *fastopen_rsk; // (l) of the child; the listener's (l) clears it
	u16 tcp_header_len; // (l)
	u16 urg_data; // (l)
	u32 rcv_nxt; // (l)
	u32 copied_seq; // (l); next byte the application reads
	u32 rcv_wup; // (l)
	u32 snd_nxt; // (l)
	u32 snd_una; // (l)
	u32 tsoffset; // (l)
	u32 snd_wnd; // (l)
	u32 max_window; // (l)
	u32 window_clamp; // (l)
	u32 rcv_ssthresh; // (l)
	u32 srtt_us; // (l)
	u32 packets_out; // (l)
	u32 snd_up; // (l)
	u32 snd_cwnd_cnt; // (l)
	u32 rcv_wnd; // (l)
	u32 write_seq; // (l); after the last byte the application queued
	u32 pushed_seq; // (l)
	__be32 pred_flags; // (l)
	u32 snd_sml; // (l)
	u32 lsndtime; // (l)
	u32 tlp_high_seq; // (l)
	u32 retrans_out; // (l)
	u32 sacked_out; // (l)
	u32 fackets_out; // (l)
	u32 total_retrans; // (l)
	u32 snd_wl1; // (l)
	u32 last_oow_ack_time; // (l)
	struct tcp_md5sig_info *md5sig_info; // (l) readers (r)
	struct tcp_metrics_block *tcpm_start; // (l) see tcpm_start_net
	struct sk_buff_head out_of_order_queue; // (l) the queue's own lock is not taken
	// A reader sleeping in recvmsg that the receive path may copy to directly. The run of the
	// connection's own fields ends at msg.
	struct {
		struct sk_buff_head prequeue; // (q)
		struct task_struct *task; // (l) set by the waiting reader that owns the sock
		int memory; // (l)
		struct msghdr *msg; // (l)
		int len; // (l)
	} ucopy; // (l)
	u16 gso_segs; // (l)
	u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, frto : 1; // (l)
	u8 repair_queue; // (l)
	unsigned long tsq_flags; // (a) TSQ_* bit operations
	struct tcp_options_received rx_opt; // (l)
	u32 notsent_lowat; // (l)
	struct sk_buff *lost_skb_hint; // (l)
	struct sk_buff *retransmit_skb_hint; // (l)
	struct sk_buff *highest_sack; // (l)
	u32 urg_seq; // (l)
	int linger2; // (l)
	struct tcp_fastopen_request *fastopen_req; // (l)

	u16 advmss; // (l)
	u8 syn_fastopen : 1, syn_fastopen_exp : 1, is_cwnd_limited : 1; // (l)
	u32 max_packets_out; // (l)
	u32 max_packets_seq; // (l)
	u8 ecn_flags; // (l)
	u8 do_early_retrans : 1; // (l)
	u32 snd_cwnd_used; // (l)
	u32 snd_cwnd_stamp; // (l)
	u32 prr_out; // (l)
	u32 lost_out; // (l)
	int lost_cnt_hint; // (l)
	u32 retransmit_high; // (l)
	u32 lost_retrans_low; // (l)
	u32 retrans_stamp; // (l)
	int undo_retrans; // (l)

	u64 bytes_received; // (l)
	u64 bytes_acked; // (l)
	seqcount_t syncp; // (l) writers; the two byte counters for readers on other CPUs
	u32 rcv_tstamp; // (l)
	u8 syn_data : 1, syn_data_acked : 1; // (l)
	u32 rttvar_us; // (l)
	u8 keepalive_probes; // (l)
	unsigned int keepalive_time; // (l)
	unsigned int keepalive_intvl; // (l)
	struct {
		u32 rtt; // (l)
		u32 seq; // (l)
		u32 time; // (l)
	} rcv_rtt_est; // (l)
	struct {
		int space; // (l)
		u32 seq; // (l)
		u32 time; // (l)
	} rcvq_space; // (l)

	u32 mdev_max_us; // (l)
	u32 rtt_seq; // (l)
	u32 prior_ssthresh; // (l)
	u32 high_seq; // (l)

	u32 prior_cwnd; // (l)
	u32 prr_delivered; // (l)
	struct tcp_sack_block recv_sack_cache[4]; // (l)
	u32 undo_marker; // (l)



	u32 mtu_info; // (s) the ICMP handler stores it even while a process owns the sock

	// The object ends with what IPv4's clear leaves as the allocator gave it, which a child
	// copies from its listener: what tcp_v4_init_sock writes, and the MTU probe's range, read
	// only while a probe's size is set, which its send stores with it.
	struct {
		u32 probe_seq_start; // (l)
		u32 probe_seq_end; // (l)
	} mtu_probe; // (l)
	// (1) but for an IPv4-mapped IPv6 connect, under (l)
	const struct tcp_sock_af_ops *af_specific;
	u32 mss_cache; // (l)
	u32 reordering; // (l)
	u32 snd_cwnd_clamp; // (l)
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return (struct tcp_sock *)sk;
}

// The congestion-control registry maps an algorithm's name to its key (loading the algorithm's
// module if needed); route metrics keep the key, 0 for none.
#define TCP_CA_NAME_MAX 16
#define TCP_CA_UNSPEC 0
extern "C" {
u32 tcp_ca_get_key_by_name(const char *name);
// The algorithm's name in buffer (TCP_CA_NAME_MAX bytes), or none for an unknown key.
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
}
