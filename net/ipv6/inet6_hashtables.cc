// IPv6 lookups in TCP's connection tables: the four-tuple hash, the established (and TIME-WAIT)
// lookup, the scored listener lookup with port-reuse selection, and the uniqueness check of an
// active open's local port.
//
// Lookups are lock-free under RCU. Socket objects are reused before a grace period, so a match
// is checked again once its reference is taken, and a walk that ends on another chain's end
// marker starts over. Insertion holds the bucket's stripe lock from ehash_locks, bottom halves
// off (the port chooser that calls in has turned them off).
#include <net/inet6_hashtables.h>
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

	if (static_key_enabled(&inet6_ehash_secret_once))
		__net_get_random_once(&inet6_ehash_secret, sizeof(inet6_ehash_secret),
				      &inet6_ehash_secret_done, &inet6_ehash_secret_once);
	if (static_key_enabled(&ipv6_hash_secret_once))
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

#define sk6_nulls_for_each_rcu(__sk, node, list)                                                   \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_nulls_node)
#define sk6_nulls_for_each(__sk, node, list)                                                       \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_nulls_node)

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif)
{
	const u32 ports = INET_COMBINED_PORTS(sport, hnum);
	const unsigned int hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	const unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	struct hlist_nulls_node *node;
	struct sock *sk;

	rcu_read_lock();
begin:
	sk6_nulls_for_each_rcu(sk, node, &head->chain) {
		if (sk->sk_hash != hash)
			continue;
		if (!INET6_MATCH(sk, net, saddr, daddr, ports, dif))
			continue;
		// A count of zero: the object is on its way to reuse. Once referenced, a new
		// owner may already have given it another identity.
		if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt)))
			goto out;
		if (unlikely(!INET6_MATCH(sk, net, saddr, daddr, ports, dif))) {
			sock_gen_put(sk);
			goto begin;
		}
		goto found;
	}
	if (get_nulls_value(node) != slot)
		goto begin;
out:
	sk = nullptr;
found:
	rcu_read_unlock();
	return sk;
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
	const unsigned int hash = inet_lhashfn(net, hnum);
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
	struct hlist_nulls_node *node;
	struct sock *sk, *result;
	int score, hiscore, matches, reuseport = 0;
	u32 phash = 0;

	rcu_read_lock();
begin:
	result = nullptr;
	hiscore = 0;
	matches = 0;
	sk6_nulls_for_each_rcu(sk, node, &ilb->head) {
		score = inet6_listener_score(sk, net, hnum, daddr, dif);
		if (score > hiscore) {
			hiscore = score;
			result = sk;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			}
		} else if (score == hiscore && reuseport) {
			// Each of n equal candidates wins with chance 1/n; one flow's hash makes the
			// same choices over an unchanged chain.
			matches++;
			if ((u32)(((u64)phash * (u32)matches) >> 32) == 0)
				result = sk;
			phash = phash * 1664525 + 1013904223;
		}
	}
	if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
		goto begin;
	if (result) {
		if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt))) {
			result = nullptr;
		} else if (unlikely(inet6_listener_score(result, net, hnum, daddr, dif) < hiscore)) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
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
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	const struct in6_addr *daddr = sk_v6_rcv_saddr_ptr(sk);
	const struct in6_addr *saddr = sk_v6_daddr_ptr(sk);
	const int dif = sk->sk_bound_dev_if;
	const u32 ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	struct net *net = sock_net(sk);
	const unsigned int hash = inet6_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	struct inet_timewait_sock *tw = nullptr;
	struct hlist_nulls_node *node;
	struct sock *sk2;
	int twrefcnt = 0;

	spin_lock(lock);
	sk6_nulls_for_each(sk2, node, &head->chain) {
		if (sk2->sk_hash != hash)
			continue;
		if (likely(INET6_MATCH(sk2, net, saddr, daddr, ports, dif))) {
			if (sk2->sk_state == TCP_TIME_WAIT) {
				tw = inet_twsk(sk2);
				if (sk->sk_prot->twsk_prot->twsk_unique(sk, sk2, twp))
					break;
			}
			goto not_unique;
		}
	}

	// The identity is complete before the sock becomes visible to lookups.
	inet->inet_num = lport;
	inet->inet_sport = htons(lport);
	sk->sk_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
	if (tw) {
		twrefcnt = inet_twsk_unhash(tw);
		NET_INC_STATS_BH(net, NORVO_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	if (twrefcnt)
		inet_twsk_put(tw);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

	if (twp) {
		*twp = tw;
	} else if (tw) {
		inet_twsk_deschedule(tw);
		inet_twsk_put(tw); // twsk_unique's reference
	}
	return 0;

not_unique:
	spin_unlock(lock);
	return -EADDRNOTAVAIL;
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
