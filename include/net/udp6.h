// UDP and UDP-Lite for AF_INET6 sockets: what the family's start-up, the tests and other IPv6
// layers call. The tables and the socket record are IPv4 UDP's (net/udp.h).
#pragma once
#include <net/udp.h>
#include <net/ipv6.h>

struct inet6_skb_parm;

// An AF_INET6 UDP socket: the UDP record, then the IPv6 part the family finds at the end.
struct udp6_sock {
	struct udp_sock udp;
	struct ipv6_pinfo inet6;
};

extern "C" {
extern struct proto udplitev6_prot;

// Whether two sockets' bound local addresses overlap for sharing a port.
int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2);
unsigned int udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr6,
				unsigned int port);
int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif,
			       struct udp_table *udptable);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
		    int offset, __be32 info, struct udp_table *udptable);
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		  int *addr_len);
int udp_v6_push_pending_frames(struct sock *sk);
void udp_v6_flush_pending_frames(struct sock *sk);
void udpv6_encap_enable(void);
int udp6_proc_init(struct net *net);
void udp6_proc_exit(struct net *net);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);
}
