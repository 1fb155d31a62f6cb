// UDP over IPv4 as the socket family sees it.
#pragma once
#include <net/inet_sock.h>

struct file;
struct poll_table_struct;

// STAND-IN: the UDP socket carries its pending-frame state, encapsulation hooks and the
// UDP-Lite coverage after the IP sock; until the UDP tables and paths are built it is the IP
// sock alone.
struct udp_sock {
	struct inet_sock inet;
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return (struct udp_sock *)sk;
}

extern "C" {
extern struct proto udp_prot;
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void udp_init(void);
}
