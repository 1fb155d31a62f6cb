// Connection-oriented socks of the IP families.
#pragma once
#include <net/inet_sock.h>
#include <net/request_sock.h>

// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====
struct tcp_congestion_ops;
struct inet_bind_bucket;
struct sockaddr;
struct flowi;

// Bits of icsk_ack.pending.
enum inet_csk_ack_state_t {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2

// The address family's part of a connection sock.
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  int __user *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *);
	int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
	void (*mtu_reduced)(struct sock *sk);
};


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


	// ==== tsta: fields ====
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	const struct tcp_congestion_ops *icsk_ca_ops;
	u32 icsk_rto;
	u32 icsk_pmtu_cookie;
	u8 icsk_backoff;
	u8 icsk_pending;
	unsigned long icsk_timeout;
	struct timer_list icsk_delack_timer;
	struct {
		u8 pending; // ICSK_ACK_* bits
		u8 quick; // quick ACKs still to send
		u8 pingpong; // interactive: ACKs ride on replies
		u8 blocked;
		u32 ato; // delayed-ACK time-out, jiffies
		unsigned long timeout;
		u32 lrcvtime; // jiffies of the last data received
		u16 last_seg_size;
		u16 rcv_mss; // the peer's MSS as we guess it
	} icsk_ack;


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}
