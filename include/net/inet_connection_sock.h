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


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}
