// Connection-oriented socks of the IP families.
#pragma once
#include <net/inet_sock.h>
#include <net/request_sock.h>

// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====
#include <norvo/timer.h>
struct tcp_congestion_ops;
#define ICSK_CA_PRIV_SIZE (8 * sizeof(u64))
enum {
	ICSK_TIME_RETRANS = 1,
	ICSK_TIME_DACK = 2,
	ICSK_TIME_PROBE0 = 3,
	ICSK_TIME_EARLY_RETRANS = 4,
	ICSK_TIME_LOSS_PROBE = 5,
};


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


	// ==== tlos: fields ====
	const struct tcp_congestion_ops *icsk_ca_ops;
	struct timer_list icsk_retransmit_timer;
	unsigned long icsk_timeout;
	u32 icsk_rto;
	u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} icsk_mtup;
	u64 icsk_ca_priv[8]; // private state of the congestion-control algorithm


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

