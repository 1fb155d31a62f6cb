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

// Send path, socket options, teardown and disconnect of UDP and UDP-Lite sockets.
struct msghdr;
struct page;
struct sockaddr;
extern "C" {
int udp_disconnect(struct sock *sk, int flags);
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       unsigned int optlen, int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       int __user *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen);
void udp_encap_enable(void);
void udp_lib_close(struct sock *sk, long timeout);
void udp_destroy_sock(struct sock *sk);
}
