// TIME-WAIT socks: allocation under the protocol's limit, the hash dance that puts one in place
// of a closing full sock, the timer that ends it, early kills, and the purge of a dying
// namespace.
//
// A TIME-WAIT sock is linked in the established chain and in its port's bind bucket, each link
// holding a reference, and its pending timer holds one more. Unlinking takes the bind-bucket
// lock and the stripe lock separately (never one inside the other here), bottom halves off.
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>
#include <net/snmp.h>
#include <norvo/module.h>
#include <norvo/sched.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <norvo/timer_setup.h>

int inet_twsk_unhash(struct inet_timewait_sock *tw)
{
	if (hlist_nulls_unhashed(&tw->tw_node))
		return 0;
	hlist_nulls_del_init_rcu(&tw->tw_node);
	return 1;
}

int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;

	if (!tb)
		return 0;
	__hlist_del(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_bind_node);
	tw->tw_tb = nullptr;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	return 1;
}

static void inet_twsk_kill(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = tw->tw_dr->hashinfo;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
	struct inet_bind_hashbucket *bhead;
	int refcnt;

	spin_lock(lock);
	refcnt = inet_twsk_unhash(tw);
	spin_unlock(lock);

	bhead = &hashinfo->bhash[inet_bhashfn(tw->tw_net, tw->tw_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	refcnt += inet_twsk_bind_unhash(tw, hashinfo);
	spin_unlock(&bhead->lock);

	// The table links cannot outnumber the references: that would free a linked sock.
	BUG_ON(refcnt >= atomic_read(&tw->tw_refcnt));
	atomic_sub(refcnt, &tw->tw_refcnt);
	atomic_dec(&tw->tw_dr->tw_count);
	inet_twsk_put(tw); // the timer's
}

void inet_twsk_free(struct inet_timewait_sock *tw)
{
	struct proto *prot = tw->tw_prot;
	struct module *owner = prot->owner;

	if (prot->twsk_prot->twsk_destructor)
		prot->twsk_prot->twsk_destructor((struct sock *)tw);
	kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
	// Built-in TCP has no owner to count.
	if (owner)
		module_put(owner);
}
EXPORT_SYMBOL_GPL(inet_twsk_free);

notrace void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->tw_refcnt))
		inet_twsk_free(tw);
}
EXPORT_SYMBOL_GPL(inet_twsk_put);

static void tw_timer_handler(unsigned long data)
{
	struct inet_timewait_sock *tw = (struct inet_timewait_sock *)data;

	if (tw->tw_kill)
		NET_INC_STATS_BH(tw->tw_net, NORVO_MIB_TIMEWAITKILLED);
	else
		NET_INC_STATS_BH(tw->tw_net, NORVO_MIB_TIMEWAITED);
	inet_twsk_kill(tw);
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk,
					   struct inet_timewait_death_row *dr, const int state)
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
	tw->tw_reuse = sk->sk_reuse;
	tw->tw_reuseport = sk->sk_reuseport;
	tw->tw_hash = sk->sk_hash;
	tw->tw_ipv6only = 0;
	tw->tw_transparent = inet->transparent;
	tw->tw_kill = 0;
	tw->tw_timeout = 0;
	tw->tw_rcv_wscale = 0;
	tw->tw_flowlabel = 0;
	tw->tw_prot = sk->sk_prot_creator;
	// Given once and never changed afterwards, so a plain copy is whole.
	tw->tw_cookie.counter = READ_ONCE(sk->sk_cookie.counter);
	tw->tw_net = sock_net(sk);
	tw->tw_tb = nullptr;
	tw->tw_node.pprev = nullptr;
	INIT_HLIST_NODE(&tw->tw_bind_node);
	setup_timer_inline(&tw->tw_timer, tw_timer_handler, (unsigned long)tw);
	// Invisible to lookups until the hash dance sets the real count.
	atomic_set(&tw->tw_refcnt, 0);
	if (tw->tw_prot->owner)
		__module_get(tw->tw_prot->owner);
	return tw;
}
EXPORT_SYMBOL_GPL(inet_twsk_alloc);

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
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	spin_unlock(lock);
	if (put)
		inet_sk(sk)->inet_num = 0;
	if (bh_on)
		local_bh_enable();
}

void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
			   struct inet_hashinfo *hashinfo)
{
	inet_twsk_hashdance_steps(tw, sk, hashinfo, false);
}
EXPORT_SYMBOL_GPL(__inet_twsk_hashdance);

void inet_twsk_hashdance_put_port(struct inet_timewait_sock *tw, struct sock *sk,
				  struct inet_hashinfo *hashinfo)
{
	inet_twsk_hashdance_steps(tw, sk, hashinfo, true);
}
EXPORT_SYMBOL_GPL(inet_twsk_hashdance_put_port);

void inet_twsk_schedule(struct inet_timewait_sock *tw, const int timeo)
{
	__inet_twsk_schedule(tw, timeo);
}
EXPORT_SYMBOL_GPL(inet_twsk_schedule);

void inet_twsk_deschedule(struct inet_timewait_sock *tw)
{
	if (del_timer_sync(&tw->tw_timer)) {
		local_bh_disable();
		inet_twsk_kill(tw);
		local_bh_enable();
	}
}
EXPORT_SYMBOL(inet_twsk_deschedule);

// The limits record is not needed: a purged sock is counted out of its own tw_dr.
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *,
		     int family)
{
	struct sock *sk;
	struct hlist_nulls_node *node;

	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
restart_rcu:
		cond_resched();
		rcu_read_lock();
restart:
		hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, __sk_common.skc_nulls_node) {
			struct inet_timewait_sock *tw;

			if (sk->sk_state != TCP_TIME_WAIT)
				continue;
			tw = inet_twsk(sk);
			// Only namespaces being dismantled (no users left) are purged.
			if (tw->tw_family != family || atomic_read(&tw->tw_net->count))
				continue;
			if (unlikely(!atomic_inc_not_zero(&tw->tw_refcnt)))
				continue;
			if (unlikely(tw->tw_family != family || atomic_read(&tw->tw_net->count))) {
				inet_twsk_put(tw);
				goto restart;
			}
			rcu_read_unlock();
			local_bh_disable();
			inet_twsk_deschedule(tw);
			local_bh_enable();
			inet_twsk_put(tw);
			goto restart_rcu;
		}
		if (get_nulls_value(node) != slot)
			goto restart;
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL_GPL(inet_twsk_purge);
