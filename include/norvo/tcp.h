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


// ==== tlos: declarations ====


// ==== tsta: declarations ====
#include <norvo/byteorder.h>

// The TCP header as it sits on the wire (flag bits in wire order for a little-endian CPU).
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
static_assert(sizeof(struct tcphdr) == 20, "the TCP header is 20 bytes on the wire");

// Options the peer has shown us (also filled from a SYN into a request's scratch copy).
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

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// A Fast Open cookie while a SYN or SYN-ACK is parsed; len -1 means none or invalid.
struct tcp_fastopen_cookie {
	s8 len;
	u8 val[16];
	bool exp;
};

#define TCP_SACK_SEEN (1 << 0)
#define TCP_FACK_ENABLED (1 << 1)
#define TCP_DSACK_SEEN (1 << 2)

#define ECNF_OK 1
#define ECNF_QUEUE_CWR 2
#define ECNF_DEMAND_CWR 4
#define ECNF_SEEN 8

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

struct tcp_request_sock_ops;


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
	// What the IP layer's request part keeps (the addresses and ports are in __req_common).
	int ir_iif; // the listener's bound device, else 0: the SYN-ACK is routed out of it
	u32 ir_mark;
	struct ip_options_rcu *opt;
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1,
		acked : 1, no_srccheck : 1;
	const struct tcp_request_sock_ops *af_specific;
	u32 rcv_isn;
	u32 snt_isn;
	u32 snt_synack; // jiffies of the (last) SYN-ACK
	u32 last_oow_ack_time;
	u32 rcv_nxt;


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


	// ==== tlos: fields ====


	// ==== tsta: fields ====
	u16 tcp_header_len;
	__be32 pred_flags;
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 snd_nxt;
	u32 snd_una;
	u32 lsndtime;
	u32 tsoffset;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u16 advmss;
	u8 nonagle : 4, syn_data : 1, syn_fastopen : 1, syn_fastopen_exp : 1, syn_data_acked : 1;
	u32 srtt_us;
	u32 rttvar_us;
	u8 ecn_flags;
	struct tcp_options_received rx_opt;
	u32 snd_cwnd_stamp;
	u32 rcv_wnd;
	u32 write_seq;
	struct sk_buff_head out_of_order_queue;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	u32 retrans_stamp;
	u32 total_retrans;
	unsigned int keepalive_time;
	int linger2;
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt_est;
	struct {
		int space;
		u32 seq;
		u32 time;
	} rcvq_space;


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
