// Connection-oriented socks of the IP families.
#pragma once
#include <net/inet_sock.h>
#include <net/request_sock.h>

// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====
struct tcp_congestion_ops;


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



struct inet_connection_sock {
	struct inet_sock icsk_inet; // must stay first
	struct request_sock_queue icsk_accept_queue;
	// ==== tusr: fields ====


	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	u32 icsk_rto;
	u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_probes_out;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 blocked;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} icsk_mtup;
	u64 icsk_ca_priv[8];


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}
