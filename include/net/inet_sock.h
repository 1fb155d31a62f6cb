// The IPv4 part of every AF_INET socket: inet_sock extends sock and is itself the first member
// of the UDP, raw and TCP socket records, so one cast reaches it from any of them.
//
// The addresses and ports in sock_common, inet_saddr and inet_sport change under the socket
// lock (bind, connect, autobind); lookups in softirq context read them without it. inet_opt is
// read under RCU and replaced under the socket lock.
#pragma once
#include <norvo/types.h>
#include <norvo/rcupdate.h>
#include <norvo/in.h>
#include <net/sock.h>
#include <net/flow.h>

struct ip_options_rcu;
struct ip_mc_socklist;
struct ipv6_pinfo;
struct dst_entry;

// Bits of inet_cork.flags.
#define IPCORK_OPT 1 // ip options have been copied into the cork
#define IPCORK_ALLFRAG 2 // always fragment (for IPv6 tunnels)
// The corked datagram is built as one offloaded (UDP fragmentation offload) buffer. Chosen at
// its first append and kept until the cork is released: a datagram whose queue was cut for
// copying must never be continued as an offloaded buffer, nor the other way round.
#define IPCORK_UFO 4

// The state of a datagram being built over several sends.
struct inet_cork {
	unsigned int flags;
	__be32 addr;
	struct ip_options *opt;
	unsigned int fragsize;
	int length; // total length of the corked data
	struct dst_entry *dst;
	u8 tx_flags;
	__u8 ttl;
	__s16 tos;
	char priority;
};

// Datagram building: per-call settings that control messages give a send (ipcm_cookie), read
// by the datagram builder into the cork.
struct ip_options_rcu;
struct ipcm_cookie {
	__be32 addr; // final destination when opt carries a source route
	int oif;
	struct ip_options_rcu *opt;
	__u8 tx_flags;
	__u8 ttl; // 0: not given
	__s16 tos; // -1: not given
	char priority;
};

struct inet_cork_full {
	struct inet_cork base;
	struct flowi fl; // the flow key of the socket's connected route (fl.u.ip4)
};

struct inet_sock {
	struct sock sk; // must stay first
	struct ipv6_pinfo *pinet6; // null for a pure IPv4 socket
#define inet_daddr sk.__sk_common.skc_daddr
#define inet_rcv_saddr sk.__sk_common.skc_rcv_saddr
#define inet_dport sk.__sk_common.skc_dport
#define inet_num sk.__sk_common.skc_num
	__be32 inet_saddr; // 0: the route chooses
	__s16 uc_ttl; // -1: the route's default
	__u16 cmsg_flags;
	__be16 inet_sport;
	__u16 inet_id;
	struct ip_options_rcu __rcu *inet_opt;
	int rx_dst_ifindex;
	__u8 tos;
	__u8 min_ttl;
	__u8 mc_ttl;
	__u8 pmtudisc;
	__u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1,
		mc_all : 1, nodefrag : 1;
	__u8 rcv_tos;
	__u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	struct ip_mc_socklist __rcu *mc_list;
	struct inet_cork_full cork;
};

// Path-MTU discovery modes of pmtudisc.
enum {
	IP_PMTUDISC_DONT = 0,
	IP_PMTUDISC_WANT = 1,
	IP_PMTUDISC_DO = 2,
	IP_PMTUDISC_PROBE = 3,
	IP_PMTUDISC_INTERFACE = 4,
	IP_PMTUDISC_OMIT = 5,
};

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
	return (struct inet_sock *)sk;
}

extern "C" {
// The destructor installed on every socket the family makes.
void inet_sock_destruct(struct sock *sk);
// The error-queue reader for IPv4 and IPv6 sockets of the shared transports.
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
// A kernel socket for a protocol's own sends (ICMP, IGMP, TCP resets), invisible to input.
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
			 unsigned char protocol, struct net *net);
}
