// The transports of the IPv6 family as the family's start-up sees them: their protocol tables
// and start-up functions, and the socket operation tables the switch entries use.
#pragma once
#include <norvo/types.h>
#include <net/sock.h>

struct proto;
struct proto_ops;
struct seq_file;

extern "C" {
extern struct proto rawv6_prot;
extern struct proto udpv6_prot;
extern struct proto udplitev6_prot;
extern struct proto tcpv6_prot;
extern struct proto pingv6_prot;

extern const struct proto_ops inet6_stream_ops;
extern const struct proto_ops inet6_dgram_ops;
extern const struct proto_ops inet6_sockraw_ops;

// Start-up steps of the family, in the order inet6_init runs them.
int rawv6_init(void);
void rawv6_exit(void);
int raw6_proc_init(void);
void raw6_proc_exit(void);
int pingv6_init(void);
void pingv6_exit(void);
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
int tcpv6_init(void);
void tcpv6_exit(void);
int ip6_mr_init(void);
int ndisc_init(void);
void ndisc_cleanup(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
int ip6_flowlabel_init(void);
int ipv6_frag_init(void);

// One line of the datagram sockets' /proc/net tables.
void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp,
			     int bucket);
}
