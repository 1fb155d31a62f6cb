// Connection-oriented socks of the IP families.
#pragma once
#include <net/inet_sock.h>
#include <net/request_sock.h>

// ==== tusr: declarations ====
struct inet_bind_bucket;
struct tcp_congestion_ops;

// Bits of icsk_ack.pending.
enum inet_csk_ack_state_t {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};



// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



struct inet_connection_sock {
	struct inet_sock icsk_inet; // must stay first
	struct request_sock_queue icsk_accept_queue;
	// ==== tusr: fields ====
	struct inet_bind_bucket *icsk_bind_hash;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	const struct tcp_congestion_ops *icsk_ca_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_probes_out;
	struct {
		u8 pending; // ICSK_ACK_* bits
		u8 quick;
		u8 pingpong; // interactive mode
		u8 blocked; // the delayed ACK found the socket locked
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;



	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}
