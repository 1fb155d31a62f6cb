// TCP socks, request socks and the segment header.
#pragma once
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>

// Types and constants user space and the wire see (header, options, option numbers, the
// connection information record): each owner adds its own below.
// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====
#include <norvo/seqlock.h>
#include <norvo/socket.h>
#include <norvo/byteorder.h>

// The segment header as it is on the wire (bit fields in the order of this little-endian ABI).
struct tcphdr {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1,
		cwr : 1;
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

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
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_TSTAMP_ALIGNED 12

#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16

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

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

struct tcp_options_received {
	long ts_recent_stamp; // seconds when ts_recent was stored
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4,
		rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

struct tcp_fastopen_cookie {
	s8 len; // -1: invalid or absent, 0: empty, else the cookie's length
	u8 val[TCP_FASTOPEN_COOKIE_MAX];
	bool exp; // came in the experimental option
};


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



struct tcp_request_sock {
	struct request_sock req;
	bool tfo_listener; // counted in the listener's Fast Open queue
	// ==== tusr: fields ====


	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

struct tcp_sock {
	struct inet_connection_sock inet_conn;
	struct request_sock *fastopen_rsk;
	// ==== tusr: fields ====


	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====
	u16 tcp_header_len;
	__be32 pred_flags;
	u64 bytes_received;
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 snd_nxt;
	u64 bytes_acked;
	seqcount_t syncp;
	u32 snd_una;
	u32 rcv_tstamp;
	u32 last_oow_ack_time;
	u32 tsoffset;
	struct {
		struct sk_buff_head prequeue;
		struct task_struct *task;
		struct msghdr *msg;
		int memory;
		int len;
	} ucopy;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u8 repair : 1, do_early_retrans : 1;
	u32 tlp_high_seq;
	u32 srtt_us;
	u32 mdev_us;
	u32 mdev_max_us;
	u32 rttvar_us;
	u32 rtt_seq;
	u32 packets_out;
	u32 retrans_out;
	u16 urg_data;
	u8 ecn_flags;
	u32 reordering;
	u32 snd_up;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_stamp;
	u32 rcv_wnd;
	u32 write_seq;
	u32 lost_out;
	u32 sacked_out;
	u32 fackets_out;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct sk_buff_head out_of_order_queue;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	int lost_cnt_hint;
	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 urg_seq;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return (struct tcp_sock *)sk;
}

// STAND-IN: the congestion-control registry maps an algorithm's name to its key (loading the
// algorithm's module if needed); no algorithm is registered until TCP is built.
#define TCP_CA_NAME_MAX 16
#define TCP_CA_UNSPEC 0
extern "C" {
u32 tcp_ca_get_key_by_name(const char *name);
// The algorithm's name in buffer (TCP_CA_NAME_MAX bytes), or none for an unknown key.
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
}
