// The walks of the connection tables that IPv4 and IPv6 share, each a template over the
// family's test of a sock (its match, its listener score): the lock-free established lookup,
// the scored listener lookup with port-reuse selection, and the insertion of an active open
// whose four-tuple must be unique. Included by inet_hashtables.cc and inet6_hashtables.cc, and by
// tcp_ipv4.cc for the lookup in line in its segment entry and for its child's port and place.
#pragma once
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp_states.h>
#include <norvo/jhash.h>
#include <norvo/jump_label.h>
#include <norvo/net.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

extern "C" {
// The established hash's secret (inet_hashtables.cc), drawn once and never changed after.
extern u32 inet_ehash_secret;
extern bool inet_ehash_secret_done;
extern struct static_key inet_ehash_secret_once;
}

// sock_prot_inuse_add for the tables' own insertions and the TIME-WAIT sock's taking of a place,
// which every connection makes three times (either end's hash, the active closer's TIME-WAIT):
// the add in line, where the call's frame and arguments cost as much as it.
static __always_inline void inet_sk_prot_inuse_add(struct sock *sk, int val)
{
	__this_cpu_add(sock_net(sk)->core.inuse[sk->sk_prot->inuse_idx], val);
}

// ---- ports ------------------------------------------------------------------------------------

static inline struct inet_bind_hashbucket *inet_bind_head(struct inet_hashinfo *hashinfo,
							  const struct net *net, unsigned short port)
{
	return &hashinfo->bhash[inet_bhashfn(net, port, hashinfo->bhash_size)];
}

static __always_inline void __inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb,
					     const unsigned short snum)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;

	atomic_inc(&hashinfo->bsockets);
	inet_sk(sk)->inet_num = snum;
	hlist_add_head(&sk->sk_bind_node, &tb->owners);
	tb->num_owners++;
	inet_csk(sk)->icsk_bind_hash = tb;
}

// __inet_inherit_port's body: in line in IPv4's child set-up, which every passive open makes.
static __always_inline int inet_inherit_port_inline(struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = sk->sk_prot->h.hashinfo;
	unsigned short port = inet_sk(child)->inet_num;
	struct inet_bind_hashbucket *head = inet_bind_head(table, sock_net(sk), port);
	struct inet_bind_bucket *tb;

	spin_lock(&head->lock);
	tb = inet_csk(sk)->icsk_bind_hash;
	if (tb->port != port) {
		// The child was made for another port than the listener's (transparent
		// proxying): it joins, or makes, that port's bucket.
		hlist_for_each_entry(tb, &head->chain, node) {
			if (net_eq(ib_net(tb), sock_net(sk)) && tb->port == port)
				break;
		}
		if (!tb) {
			tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head,
						     port);
			if (!tb) {
				spin_unlock(&head->lock);
				return -ENOMEM;
			}
		}
	}
	__inet_bind_hash(child, tb, port);
	spin_unlock(&head->lock);
	return 0;
}

// The insertion into the established table: in line in the tables' own entries and in IPv4's
// child set-up, which has its request's hash.
static __always_inline int inet_ehash_add(struct sock *sk, struct inet_timewait_sock *tw,
					  unsigned int hash)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct inet_ehash_bucket *head;
	spinlock_t *lock;
	int twrefcnt = 0;

	WARN_ON(!sk_unhashed(sk));
	sk->sk_hash = hash;
	head = inet_ehash_bucket(hashinfo, sk->sk_hash);
	lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
	if (tw) {
		WARN_ON(sk->sk_hash != tw->tw_hash);
		twrefcnt = inet_twsk_unhash(tw);
	}
	spin_unlock(lock);
	inet_sk_prot_inuse_add(sk, 1);
	return twrefcnt;
}

#define sk_nulls_for_each_rcu(__sk, node, list)                                                    \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_nulls_node)
#define sk_nulls_for_each(__sk, node, list)                                                        \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_nulls_node)

// The established (or TIME-WAIT) sock of chain `hash` that `match` accepts, with a reference.
template <typename Match>
static __always_inline struct sock *inet_ehash_lookup(struct inet_hashinfo *hashinfo,
						      unsigned int hash, Match match)
{
	struct sock *sk;
	struct hlist_nulls_node *node;

	rcu_read_lock();
begin:
	// The chain's place is worked out from the hash for each walk, and again for the test
	// of its end: kept for the walk's rare restart and for that test, the place and the
	// slot went through stack slots on every lookup.
	sk_nulls_for_each_rcu(sk, node, &hashinfo->ehash[hash & hashinfo->ehash_mask].chain) {
		if (sk->sk_hash != hash)
			continue;
		// The memory may be a freed sock on its way to reuse: a count of zero means it is
		// gone, and a new owner may have changed its identity. So a sock of the hash is
		// matched once, under the reference; one that is not the sock sought (two
		// connections sharing a hash, or one whose memory was reused meanwhile) gives its
		// reference back and the walk goes on, the chain's end marker telling whether it
		// was led off into another chain.
		if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
			if (match(sk))
				goto out;
			continue;
		}
		if (likely(match(sk)))
			goto found;
		sock_gen_put(sk);
	}
	// Ending in another chain's marker means a node moved under us mid-walk.
	barrier();
	if (get_nulls_value(node) != (hash & hashinfo->ehash_mask))
		goto begin;
out:
	rcu_read_unlock();
	return nullptr;
found:
	rcu_read_unlock();
	// A sock of a chain's node is never null: told so, the callers' tests of the result fall
	// away on this way.
	if (!sk)
		__builtin_unreachable();
	return sk;
}

// __inet_ehashfn below with its ports as the lookups' combined word, INET_COMBINED_PORTS(fport,
// lport): the very word the hash takes.
static __always_inline u32 __inet_ehashfn_ports(const struct net *net, const __be32 laddr,
						const __be32 faddr, const u32 ports)
{
	// Drawn on first use rather than at start-up, when the pool may still be poor.
	if (static_key_true(&inet_ehash_secret_once))
		__net_get_random_once(&inet_ehash_secret, sizeof(inet_ehash_secret),
				      &inet_ehash_secret_done, &inet_ehash_secret_once);
	return jhash_3words((__force u32)laddr, (__force u32)faddr, ports,
			    inet_ehash_secret + net_hash_mix(net));
}

// In line in the lookups, which every received segment makes.
static __always_inline u32 __inet_ehashfn(const struct net *net, const __be32 laddr,
					  const __u16 lport, const __be32 faddr,
					  const __be16 fport)
{
	static_assert(INET_COMBINED_PORTS(0x1234, 0x5678) == (0x5678u << 16 | 0x1234u));
	return __inet_ehashfn_ports(net, laddr, faddr, INET_COMBINED_PORTS(fport, lport));
}

// __inet_lookup_established's body: in line in TCP's segment entry, whose lookup would otherwise
// pass four of its arguments on the stack to a frame of its own.
static __always_inline struct sock *inet_lookup_established_inline(struct net *net,
								   struct inet_hashinfo *hashinfo,
								   const __be32 saddr,
								   const __be16 sport,
								   const __be32 daddr, const u16 hnum,
								   const int dif)
{
	INET_ADDR_COOKIE(acookie, saddr, daddr);
	const u32 ports = INET_COMBINED_PORTS(sport, hnum);
	unsigned int hash = __inet_ehashfn(net, daddr, hnum, saddr, sport);

	return inet_ehash_lookup(hashinfo, hash, [&](struct sock *sk) {
		return INET_MATCH(sk, net, hash, acookie, ports, dif);
	});
}

// A listener lookup's answer when the chain holds one sock or none, as most do: true with
// *res the listener (with a reference) or null. False when the chain holds more, or its sock
// could not be held: the walk decides. The sock is judged once, under the reference, where the
// walk scores its best twice (before the reference and after); the end marker behind it says
// it was still alone on this chain once it was held. With one candidate the port-reuse choice
// has nothing to pick from, and only whether it fits at all counts (fits(sk): its score is
// above 0). Inside a read-side section.
template <typename Fits>
static __always_inline bool inet_lhash_lookup_lone(struct inet_listen_hashbucket *ilb,
						   unsigned int hash, Fits fits,
						   struct sock **res)
{
	struct hlist_nulls_node *node = READ_ONCE(ilb->head.first), *next;
	struct sock *sk;

	// An empty chain's head holds its own marker, which never moves.
	if (is_a_nulls(node)) {
		*res = nullptr;
		return true;
	}
	sk = hlist_nulls_entry(node, struct sock, __sk_common.skc_nulls_node);
	if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt)))
		return false;
	// The marker is read first, the fit after: held, the sock is what it is for both, and the
	// answer is the same, but the fit no longer waits in a stack slot for the marker's test.
	next = READ_ONCE(node->next);
	if (unlikely(!is_a_nulls(next) || get_nulls_value(next) != hash + LISTENING_NULLS_BASE)) {
		sock_put(sk);
		return false;
	}
	if (fits(sk)) {
		*res = sk;
		return true;
	}
	sock_put(sk);
	*res = nullptr;
	return true;
}

// The best-scoring listener of port `hnum` (score(sk) < 0: not a candidate), with a reference.
// Among equal best candidates with port reuse, phash() (the flow's hash) picks one.
template <typename Score, typename Phash>
static __always_inline struct sock *inet_lhash_lookup(struct net *net,
						      struct inet_hashinfo *hashinfo,
						      unsigned short hnum, Score score_of,
						      Phash phash_of)
{
	struct sock *sk, *result;
	struct hlist_nulls_node *node;
	unsigned int hash = inet_lhashfn(net, hnum);
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
	int score, hiscore, matches = 0, reuseport = 0;
	u32 phash = 0;

	rcu_read_lock();
	if (likely(inet_lhash_lookup_lone(ilb, hash, [&](struct sock *sk) { return score_of(sk) > 0; },
					  &result))) {
		rcu_read_unlock();
		return result;
	}
begin:
	result = nullptr;
	hiscore = 0;
	matches = 0;
	sk_nulls_for_each_rcu(sk, node, &ilb->head) {
		score = score_of(sk);
		if (score > hiscore) {
			result = sk;
			hiscore = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				phash = phash_of();
				matches = 1;
			}
		} else if (score == hiscore && reuseport) {
			// Each of the n equal candidates wins with chance 1/n, and a flow's
			// hash always makes the same choices over an unchanged chain.
			matches++;
			if ((u32)(((u64)phash * (u32)matches) >> 32) == 0)
				result = sk;
			phash = phash * 1664525 + 1013904223;
		}
	}
	if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
		goto begin;
	if (result) {
		if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
			result = nullptr;
		else if (unlikely(score_of(result) < hiscore)) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}

// How well listener `sk` fits a segment for local port `hnum` at `daddr` that came in on the
// interface dif() (below 0: not at all): an IPv4 sock before a dual-stack IPv6 one, and a bound
// address or device before a wildcard. The interface is asked for only by a sock bound to one,
// as hardly any is.
template <typename Dif>
static __always_inline int inet_listener_score_dif(struct sock *sk, struct net *net,
						   const unsigned short hnum, const __be32 daddr,
						   Dif dif)
{
	int score = -1;
	struct inet_sock *inet = inet_sk(sk);

	if (net_eq(sock_net(sk), net) && inet->inet_num == hnum && !sk->sk_ipv6only) {
		__be32 rcv_saddr = inet->inet_rcv_saddr;

		score = sk->sk_family == PF_INET ? 2 : 1;
		if (rcv_saddr) {
			if (rcv_saddr != daddr)
				return -1;
			score += 4;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif())
				return -1;
			score += 4;
		}
	}
	return score;
}

// Whether inet_listener_score_dif(sk, ...) is above 0: every score of a candidate is, and the
// lone listener's lookup asks no more.
template <typename Dif>
static __always_inline bool inet_listener_fits_dif(struct sock *sk, struct net *net,
						   const unsigned short hnum, const __be32 daddr,
						   Dif dif)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (!net_eq(sock_net(sk), net) || inet->inet_num != hnum || sk->sk_ipv6only)
		return false;
	if (inet->inet_rcv_saddr && inet->inet_rcv_saddr != daddr)
		return false;
	if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif())
		return false;
	return true;
}

static __always_inline int inet_listener_score(struct sock *sk, struct net *net,
					       const unsigned short hnum, const __be32 daddr,
					       const int dif)
{
	return inet_listener_score_dif(sk, net, hnum, daddr, [dif] { return dif; });
}

// Hashes the connecting `sk` on chain `hash` with local port `lport` unless a sock that `match`
// accepts holds the four-tuple; a TIME-WAIT one whose twsk_unique lets it go is taken over (and
// handed to the caller in *twp when twp is given). -EADDRNOTAVAIL when the tuple is in use.
template <typename Match>
static inline int inet_ehash_insert_unique(struct sock *sk, struct inet_hashinfo *hinfo,
					   unsigned int hash, u16 lport,
					   struct inet_timewait_sock **twp, Match match)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	struct sock *sk2;
	struct hlist_nulls_node *node;
	struct inet_timewait_sock *tw = nullptr;
	int twrefcnt = 0;

	spin_lock(lock);

	sk_nulls_for_each(sk2, node, &head->chain) {
		if (sk2->sk_hash != hash)
			continue;
		if (likely(match(sk2))) {
			if (sk2->sk_state == TCP_TIME_WAIT) {
				tw = inet_twsk(sk2);
				if (sk->sk_prot->twsk_prot->twsk_unique(sk, sk2, twp))
					break;
			}
			goto not_unique;
		}
	}

	// The identity is recorded before the sock is visible, so that no lookup sees it
	// with a half-set one.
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
	inet_sk_prot_inuse_add(sk, 1);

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

// ---- the established hash of received segments ---------------------------------------------

// The established hash of the flows this CPU last received segments of, one place for each
// direction of a connection (the two directions' ports are the same two, swapped, so which of
// them is the greater tells the directions apart): a request and its response, or a stream and
// its ACKs, then both find theirs. The hash is a function of the namespace and the four-tuple
// alone (the secret never changes once drawn, and what the namespace adds to it is its address).
// In the segment entry the ports alone pick the kept hash: the lookup takes a sock only if it
// matches the whole four-tuple and has that hash as its own, so a sock found is the one the
// worked-out hash finds. Only when none is found must the rest of the key say whether the kept
// hash was the right one, or the hash is worked out and the lookup made again. A SYN that finds
// no connection is looked up once more by its listener, and its request then hashes its child
// under the same four-tuple: both take the hash from here when the whole key is theirs. An
// active open keeps the hash it has just hashed its sock with for the answer it awaits. Read
// and written with bottom halves off only, so that no softirq of this CPU finds an entry half
// written.
struct tcp_v4_rcv_ehash {
	u32 ports;
	unsigned int hash;
	__be32 saddr; // the segment's, the sock's peer
	__be32 daddr;
	const struct net *net;
};
DECLARE_PER_CPU(struct tcp_v4_rcv_ehash, tcp_v4_rcv_ehash)[2];

// The place of a flow by its ports, in network order: any order tells the directions apart.
static __always_inline struct tcp_v4_rcv_ehash *tcp_v4_rcv_ehash_place(__be16 sport, __be16 dport)
{
	return this_cpu_ptr(&tcp_v4_rcv_ehash[0]) + ((u16)sport > (u16)dport);
}

static __always_inline void tcp_v4_rcv_ehash_keep(struct tcp_v4_rcv_ehash *m, const struct net *net,
						  __be32 saddr, __be32 daddr, u32 ports,
						  unsigned int hash)
{
	m->ports = ports;
	m->hash = hash;
	m->saddr = saddr;
	m->daddr = daddr;
	m->net = net;
}

// ---- a connection's end -----------------------------------------------------------------------

// A bind bucket goes with its last owner: in line in the put of a port, which every connection's
// end makes.
static __always_inline void __inet_bind_bucket_destroy(struct kmem_cache *cachep,
						       struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

// inet_put_port's steps, for a caller with bottom halves off.
static __always_inline void __inet_put_port_steps(struct sock *sk, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_hashbucket *head =
		&hashinfo->bhash[inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num,
					      hashinfo->bhash_size)];
	struct inet_bind_bucket *tb;

	atomic_dec(&hashinfo->bsockets);
	spin_lock(&head->lock);
	tb = inet_csk(sk)->icsk_bind_hash;
	__hlist_del(&sk->sk_bind_node);
	INIT_HLIST_NODE(&sk->sk_bind_node);
	tb->num_owners--;
	inet_csk(sk)->icsk_bind_hash = nullptr;
	inet_sk(sk)->inet_num = 0;
	__inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	spin_unlock(&head->lock);
}

// inet_unhash and then inet_put_port (where `put_port`) for a sock of the established table, no
// listener, with bottom halves off: a connection's move to CLOSE in softirq receive, the way
// nearly every one ends, makes both in one frame. The steps and their order are the two calls'.
static __always_inline void inet_unhash_put_port_bh_off(struct sock *sk,
							 struct inet_hashinfo *hashinfo,
							 bool put_port)
{
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
		hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
		inet_sk_prot_inuse_add(sk, -1);
	}
	spin_unlock(lock);
	if (put_port)
		__inet_put_port_steps(sk, hashinfo);
}
