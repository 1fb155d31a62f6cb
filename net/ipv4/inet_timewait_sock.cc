// TIME-WAIT socks: allocation under the protocol's limit, the hash dance that puts one in place
// of a closing full sock, the timer that ends it, early kills, and the purge of a dying
// namespace.
//
// A TIME-WAIT sock is linked in the established chain and in its port's bind bucket, each link
// holding a reference, and its pending timer holds one more. Unlinking takes the bind-bucket
// lock and the stripe lock separately (never one inside the other here), bottom halves off.
#include <net/inet_timewait_sock.h>
#include "inet_timewait_sock_internal.h"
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

void inet_twsk_timer_handler(unsigned long data)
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
	return __inet_twsk_alloc(sk, dr, state);
}
EXPORT_SYMBOL_GPL(inet_twsk_alloc);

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
