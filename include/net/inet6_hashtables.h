// The IPv6 side of TCP's connection tables (net/inet_hashtables.h): the hash of an IPv6
// four-tuple and the lock-free lookups of established, TIME-WAIT and listening socks by IPv6
// addresses. IPv4 and IPv6 socks share the tables; an AF_INET6 sock talking to an IPv4 peer
// through a v4-mapped address is hashed and found as an IPv4 one.
#pragma once
#include <net/inet_hashtables.h>
#include <net/ipv6.h>

struct inet_timewait_death_row;

// Does sock_common `sk` stand for the IPv6 connection (saddr, sport) -> (daddr, hnum) on `dif`?
static inline bool INET6_MATCH(const struct sock *sk, struct net *net,
			       const struct in6_addr *saddr, const struct in6_addr *daddr,
			       u32 ports, int dif)
{
	return sk->sk_portpair == ports && sk->sk_family == AF_INET6 &&
	       ipv6_addr_equal(sk_v6_daddr_ptr(sk), saddr) &&
	       ipv6_addr_equal(sk_v6_rcv_saddr_ptr(sk), daddr) &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && net_eq(sock_net(sk), net);
}

extern "C" {
// lport in host order, fport as it stands in the header.
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		  const struct in6_addr *faddr, const __be16 fport);

// saddr/sport: the remote end; daddr/hnum: the local one (hnum in host order). RCU read side;
// the result carries a reference.
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				   const struct in6_addr *saddr, const __be16 sport,
				   const struct in6_addr *daddr, const unsigned short hnum,
				   const int dif);
// Established first, then the listeners; dport in network order. For callers outside the
// receive path (bottom halves are turned off around the lookups).
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
			  const struct in6_addr *saddr, const __be16 sport,
			  const struct in6_addr *daddr, const __be16 dport, const int dif);

int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
			      const __u16 lport, struct inet_timewait_sock **twp);
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
}
