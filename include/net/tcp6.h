// TCP for AF_INET6 sockets: what the family's start-up, the passive open, SYN cookies and the
// tests reach. The engine, its tables and its socket record are TCP's own (net/tcp.h); an
// AF_INET6 socket whose peer is an IPv4 host runs on IPv4's hooks (the mapped tables).
#pragma once
#include <net/tcp.h>
#include <net/ipv6.h>
#include <net/inet6_hashtables.h>
#include <net/inet6_connection_sock.h>

struct inet6_skb_parm;
struct tcp_md5sig_pool;

// An AF_INET6 TCP socket: the TCP record, then the IPv6 part the family finds at the end.
struct tcp6_sock {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};

// The interface a segment came in on, once the TCP control block holds the IPv6 one.
static inline int tcp_v6_iif(const struct sk_buff *skb)
{
	return TCP_SKB_CB(skb)->header.h6.iif;
}

extern "C" {
extern struct proto tcpv6_prot;
extern struct request_sock_ops tcp6_request_sock_ops;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops;
extern const struct inet_connection_sock_af_ops ipv6_specific;
extern const struct inet_connection_sock_af_ops ipv6_mapped;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific;
extern struct timewait_sock_ops tcp6_timewait_sock_ops;

// Start-up and per-namespace state.
int tcpv6_init(void);
void tcpv6_exit(void);
int tcp6_proc_init(struct net *net);
void tcp6_proc_exit(struct net *net);

// Active open, reception, errors.
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_rcv(struct sk_buff *skb);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
		__be32 info);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr,
			 const struct in6_addr *daddr);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

// Passive open and the replies sent without a full socket.
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
void tcp_v6_init_req(struct request_sock *req, struct sock *sk_listener, struct sk_buff *skb);
struct dst_entry *tcp_v6_route_req(struct sock *sk, struct flowi *fl,
				   const struct request_sock *req, bool *strict);
u32 tcp_v6_init_sequence(const struct sk_buff *skb);
int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi *fl,
		       struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc);
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
void tcp_v6_reqsk_destructor(struct request_sock *req);
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb);
// Per namespace: the control socket the replies above go out through.
int tcp_v6_ctl_sk_init(struct net *net);
void tcp_v6_ctl_sk_exit(struct net *net);

// MD5 signatures.
int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, const struct sock *addr_sk);
int tcp_v6_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
				 const struct in6_addr *saddr, int nbytes);
int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
// True when the segment must be dropped.
bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);

// SYN cookies.
u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp);
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie);
}
