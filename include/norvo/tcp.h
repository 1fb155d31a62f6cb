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
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1,
		acked : 1, no_srccheck : 1;
	u32 ir_mark;
	struct ip_options_rcu *opt; // saved IP options of the SYN, echoed in replies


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
