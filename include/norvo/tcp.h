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
struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// Options seen from the peer.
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


	// ==== tlos: fields ====
	u32 snd_una;
	u32 snd_nxt;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u8 thin_dupack : 1, frto : 1, do_early_retrans : 1, is_cwnd_limited : 1;
	u32 tlp_high_seq;
	u32 srtt_us;
	u32 packets_out;
	u32 retrans_out;
	u32 max_packets_out;
	u8 ecn_flags;
	u32 reordering;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_stamp;
	u32 prior_cwnd;
	u32 prr_delivered;
	u32 prr_out;
	u32 lost_out;
	u32 sacked_out;
	u32 fackets_out;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct tcp_sack_block recv_sack_cache[4];
	struct sk_buff *highest_sack;
	int lost_cnt_hint;
	u32 retransmit_high;
	u32 lost_retrans_low;
	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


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
