// The TIME-WAIT sock's allocation and its hash dance, in line in TCP's move to TIME-WAIT (every
// active close makes it) and in inet_timewait_sock.cc's exported forms for the other protocols.
// The locks are inet_timewait_sock.cc's: the bind-bucket lock, then, released, the stripe lock.
#pragma once
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/timer_setup.h>
#include "inet_hashtables_internal.h"

extern "C" {
// The TIME-WAIT timer's handler: the wait is over, or the sock is killed early.
void inet_twsk_timer_handler(unsigned long data);
}

// `tcp`: for TCP's move to TIME-WAIT, which writes the window scale itself and takes the sock's
// place by inet_twsk_hashdance_steps, whose links and bucket it sets before anyone can see the
// sock: the stores here that those would only repeat are left out.
template <bool tcp = false>
static __always_inline struct inet_timewait_sock *
__inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr, const int state)
{
	struct inet_timewait_sock *tw;

	if (atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
		return nullptr;

	tw = (struct inet_timewait_sock *)kmem_cache_alloc(
		sk->sk_prot_creator->twsk_prot->twsk_slab, GFP_ATOMIC);
	if (!tw)
		return nullptr;

	// The memory may still be walked by lock-free readers of the chain it last sat in, so
	// its chain link is left alone: only the fields below are written.
	const struct inet_sock *inet = inet_sk(sk);

	tw->tw_dr = dr;
	tw->tw_daddr = inet->inet_daddr;
	tw->tw_rcv_saddr = inet->inet_rcv_saddr;
	tw->tw_bound_dev_if = sk->sk_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->tw_num = inet->inet_num;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = (unsigned char)state;
	tw->tw_sport = inet->inet_sport;
	tw->tw_dport = inet->inet_dport;
	tw->tw_family = sk->sk_family;
	// The three bit-fields share a byte: with the sock's read first, they are one store, where
	// each was loaded and stored anew (the two bytes may have been one for all the compiler knew).
	const unsigned char reuse = sk->sk_reuse, reuseport = sk->sk_reuseport;
	tw->tw_reuse = reuse;
	tw->tw_reuseport = reuseport;
	tw->tw_ipv6only = 0;
	tw->tw_hash = sk->sk_hash;
	tw->tw_transparent = inet->transparent;
	tw->tw_kill = 0;
	tw->tw_timeout = 0;
	if (!tcp)
		tw->tw_rcv_wscale = 0;
	tw->tw_flowlabel = 0;
	tw->tw_prot = sk->sk_prot_creator;
	// Given once and never changed afterwards, so a plain copy is whole.
	tw->tw_cookie.counter = READ_ONCE(sk->sk_cookie.counter);
	tw->tw_net = sock_net(sk);
	if (!tcp) {
		tw->tw_tb = nullptr;
		tw->tw_node.pprev = nullptr;
	}
	INIT_HLIST_NODE(&tw->tw_bind_node);
	setup_timer_inline(&tw->tw_timer, inet_twsk_timer_handler, (unsigned long)tw);
	// Invisible to lookups until the hash dance sets the real count.
	atomic_set(&tw->tw_refcnt, 0);
	if (tw->tw_prot->owner)
		__module_get(tw->tw_prot->owner);
	return tw;
}

// `put_port`: the full sock leaves its port's owners under the same bucket lock that the
// TIME-WAIT sock joins them, where tcp_done's put took the lock again right after; the port is
// owned by one of the two throughout. Its number is cleared only once the TIME-WAIT sock holds
// its place in the established chain: lock-free lookups match it with the number, and one made
// in between must find the one or the other.
static __always_inline void inet_twsk_hashdance_steps(struct inet_timewait_sock *tw,
						      struct sock *sk,
						      struct inet_hashinfo *hashinfo,
						      bool put_port)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	struct inet_bind_hashbucket *bhead;
	int refs = 1 + 1; // the established chain's and the caller's
	bool put = false;
	// The segment that ends the connection is mostly handled in softirq, bottom halves off.
	bool bh_on = !in_softirq();

	if (bh_on)
		local_bh_disable();
	// The full sock stays an owner of the port too until it releases it; the port must not
	// be handed out while the four-tuple lives on.
	bhead = &hashinfo->bhash[inet_bhashfn(tw->tw_net, inet->inet_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	tw->tw_tb = icsk->icsk_bind_hash;
	if (!WARN_ON(!icsk->icsk_bind_hash)) {
		hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
		refs++;
		if (put_port) {
			put = true;
			// inet_put_port's steps; the bucket is not left empty.
			atomic_dec(&hashinfo->bsockets);
			__hlist_del(&sk->sk_bind_node);
			INIT_HLIST_NODE(&sk->sk_bind_node);
			tw->tw_tb->num_owners--;
			icsk->icsk_bind_hash = nullptr;
		}
	}
	spin_unlock(&bhead->lock);

	spin_lock(lock);
	atomic_set(&tw->tw_refcnt, refs);
	hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
	if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
		hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
		inet_sk_prot_inuse_add(sk, -1);
	}
	spin_unlock(lock);
	if (put)
		inet_sk(sk)->inet_num = 0;
	if (bh_on)
		local_bh_enable();
}
