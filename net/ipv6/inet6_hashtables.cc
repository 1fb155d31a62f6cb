// IPv6 lookups in TCP's connection tables: the four-tuple hash, the established (and TIME-WAIT)
// lookup, the scored listener lookup with port-reuse selection, and the uniqueness check of an
// active open's local port.
//
// Lookups are lock-free under RCU. Socket objects are reused before a grace period, so a match
// is checked again once its reference is taken, and a walk that ends on another chain's end
// marker starts over. Insertion holds the bucket's stripe lock from ehash_locks, bottom halves
// off (the port chooser that calls in has turned them off).
#include <net/inet6_hashtables.h>
#include "../ipv4/inet_hashtables_internal.h"
#include <net/inet_timewait_sock.h>
#include <net/secure_seq.h>
#include <net/snmp.h>
#include <net/tcp_states.h>
#include <norvo/jhash.h>
#include <norvo/jump_label.h>
#include <norvo/net.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/export.h>

// Drawn on first use rather than at start-up, when the pool may still be poor; never changed.
static u32 inet6_ehash_secret;
static u32 ipv6_hash_secret;
static bool inet6_ehash_secret_done, ipv6_hash_secret_done;
static struct static_key inet6_ehash_secret_once = STATIC_KEY_INIT_TRUE;
static struct static_key ipv6_hash_secret_once = STATIC_KEY_INIT_TRUE;

u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		  const struct in6_addr *faddr, const __be16 fport)
{
	u32 lhash, fhash;

	if (static_key_true(&inet6_ehash_secret_once))
		__net_get_random_once(&inet6_ehash_secret, sizeof(inet6_ehash_secret),
				      &inet6_ehash_secret_done, &inet6_ehash_secret_once);
	if (static_key_true(&ipv6_hash_secret_once))
		__net_get_random_once(&ipv6_hash_secret, sizeof(ipv6_hash_secret),
				      &ipv6_hash_secret_done, &ipv6_hash_secret_once);

	lhash = (__force u32)laddr->s6_addr32[3];
	fhash = jhash_3words((__force u32)faddr->s6_addr32[0] ^ (__force u32)faddr->s6_addr32[1],
			     (__force u32)faddr->s6_addr32[2], (__force u32)faddr->s6_addr32[3],
			     ipv6_hash_secret);
	return jhash_3words(lhash, fhash, ((u32)lport) << 16 | (__force u32)fport,
			    inet6_ehash_secret + net_hash_mix(net));
}
EXPORT_SYMBOL_GPL(inet6_ehashfn);

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif)
{
	const u32 ports = INET_COMBINED_PORTS(sport, hnum);
	const unsigned int hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);

	return inet_ehash_lookup(hashinfo, hash, [&](struct sock *sk) {
		return INET6_MATCH(sk, net, saddr, daddr, ports, dif);
	});
}
EXPORT_SYMBOL(__inet6_lookup_established);

static inline int inet6_listener_score(struct sock *sk, struct net *net,
				       const unsigned short hnum, const struct in6_addr *daddr,
				       const int dif)
{
	int score = -1;

	if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == hnum &&
	    sk->sk_family == AF_INET6) {
		score = 1;
		if (!ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk))) {
			if (!ipv6_addr_equal(sk_v6_rcv_saddr_ptr(sk), daddr))
				return -1;
			score++;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score++;
		}
	}
	return score;
}

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				   const struct in6_addr *saddr, const __be16 sport,
				   const struct in6_addr *daddr, const unsigned short hnum,
				   const int dif)
{
	return inet_lhash_lookup(
		net, hashinfo, hnum,
		[&](struct sock *sk) { return inet6_listener_score(sk, net, hnum, daddr, dif); },
		[&] { return inet6_ehashfn(net, daddr, hnum, saddr, sport); });
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
			  const struct in6_addr *saddr, const __be16 sport,
			  const struct in6_addr *daddr, const __be16 dport, const int dif)
{
	struct sock *sk;

	local_bh_disable();
	sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif);
	if (!sk)
		sk = inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif);
	local_bh_enable();
	return sk;
}
EXPORT_SYMBOL_GPL(inet6_lookup);

int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
			      const __u16 lport, struct inet_timewait_sock **twp)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct in6_addr *daddr = sk_v6_rcv_saddr_ptr(sk);
	const struct in6_addr *saddr = sk_v6_daddr_ptr(sk);
	const int dif = sk->sk_bound_dev_if;
	const u32 ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	struct net *net = sock_net(sk);
	const unsigned int hash = inet6_ehashfn(net, daddr, lport, saddr, inet->inet_dport);

	return inet_ehash_insert_unique(sk, death_row->hashinfo, hash, lport, twp,
					[&](struct sock *sk2) {
						return INET6_MATCH(sk2, net, saddr, daddr, ports,
								   dif);
					});
}
EXPORT_SYMBOL(__inet6_check_established);

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	return __inet_hash_connect(death_row, sk,
				   secure_ipv6_port_ephemeral(sk->sk_v6_rcv_saddr, sk->sk_v6_daddr,
							      inet_sk(sk)->inet_dport),
				   __inet6_check_established);
}
EXPORT_SYMBOL_GPL(inet6_hash_connect);
