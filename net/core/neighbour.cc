// Neighbour tables: entries, lookup, creation, garbage collection, device flushes, the
// reachability state machine with its timer, the resolution queue and the output paths.
//
// Invariants: an entry in a hash chain has `dead` 0 and the chain holds one reference; every
// pending state timer holds one more. An entry is freed only after an RCU grace period, so a
// lock-free reader that found it may still read it, but takes a reference only while the count
// is not zero.
//
// Locks, outer to inner: tbl->lock (hash chains, the hash-table pointer, parms_list, proxy
// buckets; writers with bottom halves off), then n->lock (state, queue, timer, header cache),
// then n->ha_lock / n->hh.hh_lock (sequence locks for the output path's lock-free reads).
// Solicitations, error reports and transmission of queued packets run with n->lock released.
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <norvo/err.h>
#include <norvo/bottom_half.h>
#include <norvo/cpumask.h>
#include <norvo/export.h>
#include <norvo/gfp.h>
#include <norvo/jiffies.h>
#include <norvo/log2.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>

struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
EXPORT_SYMBOL(neigh_tables);

// A forced collection runs at gc_thresh2 only if the last one is this old.
#define NEIGH_FORCED_GC_INTERVAL (5 * HZ)
// Reachable times are re-randomised this often by the periodic collection.
#define NEIGH_RAND_INTERVAL (300 * HZ)
// No state timer fires sooner than this after it is re-armed.
#define NEIGH_MIN_TIMER (HZ / 2)
#define NEIGH_INITIAL_HASH_SHIFT 3
// The bucket of a hash is hash >> (32 - shift): shift 0 would shift by the word width, and
// 2^shift chain heads must fit in the address space.
#define NEIGH_HASH_SHIFT_MAX 29

static void neigh_periodic_work(struct work_struct *work);

struct neigh_table *neigh_find_table(int family)
{
	switch (family) {
	case AF_INET:
		return neigh_tables[NEIGH_ARP_TABLE];
	case AF_INET6:
		return neigh_tables[NEIGH_ND_TABLE];
	case AF_DECnet:
		return neigh_tables[NEIGH_DN_TABLE];
	}
	return NULL;
}
EXPORT_SYMBOL(neigh_find_table);

int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_blackhole);

unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (prandom_u32() % base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

void neigh_update_notify(struct neighbour *neigh)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	__neigh_notify(neigh, RTM_NEWNEIGH, 0);
}
EXPORT_SYMBOL(neigh_update_notify);

void neigh_cleanup_and_release(struct neighbour *neigh)
{
	if (neigh->parms->neigh_cleanup)
		neigh->parms->neigh_cleanup(neigh);
	__neigh_notify(neigh, RTM_DELNEIGH, 0);
	neigh_release(neigh);
}
EXPORT_SYMBOL(neigh_cleanup_and_release);

// ---- State timer ----------------------------------------------------------------------------

void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (unlikely(mod_timer(&n->timer, when))) {
		printk(KERN_WARNING "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
	}
}
EXPORT_SYMBOL(neigh_add_timer);

int neigh_del_timer(struct neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(neigh_del_timer);

// ---- Hash tables ----------------------------------------------------------------------------

static bool neigh_buckets_in_kmalloc(size_t size)
{
	return size <= PAGE_SIZE;
}

static unsigned int neigh_buckets_order(size_t size)
{
	return order_base_2(DIV_ROUND_UP(size, PAGE_SIZE));
}

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
	struct neigh_hash_table *ret;
	struct neighbour __rcu **buckets;
	size_t size;

	if (shift == 0 || shift > NEIGH_HASH_SHIFT_MAX)
		return NULL;
	size = ((size_t)1 << shift) * sizeof(struct neighbour *);
	ret = (struct neigh_hash_table *)kmalloc(sizeof(*ret), GFP_ATOMIC);
	if (!ret)
		return NULL;
	if (neigh_buckets_in_kmalloc(size))
		buckets = (struct neighbour __rcu **)kzalloc(size, GFP_ATOMIC);
	else
		buckets = (struct neighbour __rcu **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO,
								      neigh_buckets_order(size));
	if (!buckets) {
		kfree(ret);
		return NULL;
	}
	ret->hash_buckets = buckets;
	ret->hash_shift = shift;
	ret->hash_drop = 32 - shift;
	for (int i = 0; i < NEIGH_NUM_HASH_RND; i++) {
		get_random_bytes(&ret->hash_rnd[i], sizeof(ret->hash_rnd[i]));
		// Hash functions multiply by the seeds: an even seed would lose the top bit.
		ret->hash_rnd[i] |= 1;
	}
	return ret;
}
EXPORT_SYMBOL(neigh_hash_alloc);

void neigh_hash_free_rcu(struct callback_head *head)
{
	struct neigh_hash_table *nht = container_of(head, struct neigh_hash_table, rcu);
	size_t size = ((size_t)1 << nht->hash_shift) * sizeof(struct neighbour *);

	if (neigh_buckets_in_kmalloc(size))
		kfree(nht->hash_buckets);
	else
		free_pages((unsigned long)nht->hash_buckets, neigh_buckets_order(size));
	kfree(nht);
}
EXPORT_SYMBOL(neigh_hash_free_rcu);

static u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hash_table *nht,
			const void *pkey, const struct net_device *dev)
{
	return tbl->hash(pkey, dev, (u32 *)nht->hash_rnd) >> nht->hash_drop;
}

// Called with tbl->lock held for writing. Readers on the old table may miss an entry being
// moved; a miss only sends them to creation, which looks again under the lock.
static struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
	lockdep_assert_held_write(&tbl->lock);
	struct neigh_hash_table *new_nht, *old_nht;

	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	old_nht = rcu_dereference_protected(tbl->nht, 1);
	new_nht = neigh_hash_alloc(new_shift);
	if (!new_nht)
		return old_nht;

	for (unsigned int i = 0; i < (1U << old_nht->hash_shift); i++) {
		struct neighbour *n, *next;

		for (n = rcu_dereference_protected(old_nht->hash_buckets[i], 1); n; n = next) {
			u32 hash = neigh_bucket(tbl, new_nht, n->primary_key, n->dev);

			next = rcu_dereference_protected(n->next, 1);
			rcu_assign_pointer(n->next,
					   rcu_dereference_protected(new_nht->hash_buckets[hash], 1));
			rcu_assign_pointer(new_nht->hash_buckets[hash], n);
		}
	}
	rcu_assign_pointer(tbl->nht, new_nht);
	call_rcu_sched(&old_nht->rcu, neigh_hash_free_rcu);
	return new_nht;
}

// ---- Lookup ---------------------------------------------------------------------------------

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neighbour *n;

	NEIGH_CACHE_STAT_INC(tbl, lookups);
	rcu_read_lock_bh();
	n = __neigh_lookup_noref(tbl, pkey, dev);
	if (n) {
		if (!atomic_inc_not_zero(&n->refcnt))
			n = NULL;
		NEIGH_CACHE_STAT_INC(tbl, hits);
	}
	rcu_read_unlock_bh();
	return n;
}
EXPORT_SYMBOL(neigh_lookup);

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey)
{
	struct neigh_hash_table *nht;
	struct neighbour *n;

	NEIGH_CACHE_STAT_INC(tbl, lookups);
	rcu_read_lock_bh();
	nht = rcu_dereference_bh(tbl->nht);
	for (n = rcu_dereference_bh(nht->hash_buckets[neigh_bucket(tbl, nht, pkey, NULL)]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (!memcmp(n->primary_key, pkey, tbl->key_len) && net_eq(dev_net(n->dev), net)) {
			if (!atomic_inc_not_zero(&n->refcnt))
				n = NULL;
			NEIGH_CACHE_STAT_INC(tbl, hits);
			break;
		}
	}
	rcu_read_unlock_bh();
	return n;
}
EXPORT_SYMBOL(neigh_lookup_nodev);

// ---- Collection -----------------------------------------------------------------------------

// Unlinks an entry found at *np; the caller holds tbl->lock for writing.
static void neigh_unlink(struct neighbour __rcu **np, struct neighbour *n)
{
	rcu_assign_pointer(*np, rcu_dereference_protected(n->next, 1));
}

// Drops every entry that only the table holds and that is not permanent.
static bool neigh_forced_gc(struct neigh_table *tbl)
{
	struct neigh_hash_table *nht;
	bool shrunk = false;

	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	write_lock_bh(&tbl->lock);
	nht = rcu_dereference_protected(tbl->nht, 1);
	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != NULL) {
			write_lock(&n->lock);
			if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
				neigh_unlink(np, n);
				n->dead = 1;
				shrunk = true;
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				continue;
			}
			write_unlock(&n->lock);
			np = &n->next;
		}
	}
	tbl->last_flush = jiffies;
	write_unlock_bh(&tbl->lock);
	return shrunk;
}

static void neigh_periodic_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);
	struct neigh_hash_table *nht;
	unsigned long delay;

	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	write_lock_bh(&tbl->lock);
	nht = rcu_dereference_protected(tbl->nht, 1);

	if (time_after(jiffies, tbl->last_rand + NEIGH_RAND_INTERVAL)) {
		struct neigh_parms *p;

		tbl->last_rand = jiffies;
		list_for_each_entry(p, &tbl->parms_list, list)
			p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	if (atomic_read(&tbl->entries) < tbl->gc_thresh1)
		goto out;

	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != NULL) {
			unsigned int state;

			write_lock(&n->lock);
			state = n->nud_state;
			if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
				write_unlock(&n->lock);
				np = &n->next;
				continue;
			}
			if (time_before(n->used, n->confirmed))
				n->used = n->confirmed;
			if (atomic_read(&n->refcnt) == 1 &&
			    (state == NUD_FAILED ||
			     time_after(jiffies, n->used + NEIGH_VAR(n->parms, GC_STALETIME)))) {
				neigh_unlink(np, n);
				n->dead = 1;
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				continue;
			}
			write_unlock(&n->lock);
			np = &n->next;
		}
		// Growth may replace the table while the lock is down: go on in the new one.
		write_unlock_bh(&tbl->lock);
		cond_resched();
		write_lock_bh(&tbl->lock);
		nht = rcu_dereference_protected(tbl->nht, 1);
	}
out:
	// Every bucket is visited once per half base reachable time, so entries age out between
	// one half and one and a half of it. A base of 0 (settable from user space) must not turn
	// the collector into a busy loop: it then runs once a tick.
	delay = (unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1;
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, delay ? delay : 1);
	write_unlock_bh(&tbl->lock);
}

// ---- Creation -------------------------------------------------------------------------------

static struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
	struct neighbour *n;
	unsigned long now = jiffies;
	int entries;

	entries = atomic_inc_return(&tbl->entries) - 1;
	if (entries >= tbl->gc_thresh3 ||
	    (entries >= tbl->gc_thresh2 && time_after(now, tbl->last_flush + NEIGH_FORCED_GC_INTERVAL))) {
		if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3)
			goto out_entries;
	}

	n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
	if (!n)
		goto out_entries;

	__skb_queue_head_init(&n->arp_queue);
	rwlock_init(&n->lock);
	seqlock_init(&n->ha_lock);
	n->updated = n->used = now;
	n->nud_state = NUD_NONE;
	n->output = neigh_blackhole;
	seqcount_init(&n->hh.hh_lock);
	n->parms = neigh_parms_clone(&tbl->parms);
	setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	atomic_set(&n->refcnt, 1);
	n->dead = 1;
	return n;

out_entries:
	atomic_dec(&tbl->entries);
	return NULL;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
				 bool want_ref)
{
	struct neighbour *n1, *rc, *n = neigh_alloc(tbl, dev);
	struct neigh_hash_table *nht;
	u32 hash_val;
	int error;

	if (!n)
		return (struct neighbour *)ERR_PTR(-ENOBUFS);

	memcpy(n->primary_key, pkey, tbl->key_len);
	n->dev = dev;
	dev_hold(dev);

	if (tbl->constructor && (error = tbl->constructor(n)) < 0)
		goto out_neigh_release;
	if (dev->netdev_ops->ndo_neigh_construct &&
	    (error = dev->netdev_ops->ndo_neigh_construct(n)) < 0)
		goto out_neigh_release;
	if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0)
		goto out_neigh_release;

	// Never confirmed: the first reachable period starts from an update, not from creation.
	n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

	write_lock_bh(&tbl->lock);
	nht = rcu_dereference_protected(tbl->nht, 1);
	if (atomic_read(&tbl->entries) > (1 << nht->hash_shift))
		nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
	hash_val = neigh_bucket(tbl, nht, pkey, dev);

	if (n->parms->dead) {
		error = -EINVAL;
		goto out_tbl_unlock;
	}
	for (n1 = rcu_dereference_protected(nht->hash_buckets[hash_val], 1); n1;
	     n1 = rcu_dereference_protected(n1->next, 1)) {
		if (dev == n1->dev && !memcmp(n1->primary_key, pkey, tbl->key_len)) {
			if (want_ref)
				neigh_hold(n1);
			rc = n1;
			write_unlock_bh(&tbl->lock);
			neigh_release(n);
			return rc;
		}
	}

	n->dead = 0;
	if (want_ref)
		neigh_hold(n);
	rcu_assign_pointer(n->next, rcu_dereference_protected(nht->hash_buckets[hash_val], 1));
	rcu_assign_pointer(nht->hash_buckets[hash_val], n);
	write_unlock_bh(&tbl->lock);
	return n;

out_tbl_unlock:
	write_unlock_bh(&tbl->lock);
out_neigh_release:
	neigh_release(n);
	return (struct neighbour *)ERR_PTR(error);
}
EXPORT_SYMBOL(__neigh_create);

void neigh_destroy(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;

	NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
	if (!neigh->dead) {
		pr_warn("neighbour: Destroying alive neighbour %p\n", neigh);
		dump_stack();
		return;
	}
	if (neigh_del_timer(neigh))
		pr_warn("neighbour: Impossible event\n");

	write_lock_bh(&neigh->lock);
	__skb_queue_purge(&neigh->arp_queue);
	write_unlock_bh(&neigh->lock);
	neigh->arp_queue_len_bytes = 0;

	if (dev->netdev_ops->ndo_neigh_destroy)
		dev->netdev_ops->ndo_neigh_destroy(neigh);
	dev_put(dev);
	neigh_parms_put(neigh->parms);
	atomic_dec(&neigh->tbl->entries);
	kfree_rcu(neigh, rcu);
}
EXPORT_SYMBOL(neigh_destroy);

// ---- Flushes --------------------------------------------------------------------------------

// Removes the entries of dev (every entry when dev is NULL); tbl->lock held for writing.
static void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
	lockdep_assert_held_write(&tbl->lock);
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != NULL) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			neigh_unlink(np, n);
			write_lock(&n->lock);
			neigh_del_timer(n);
			n->dead = 1;
			if (atomic_read(&n->refcnt) != 1) {
				// Someone still holds it: it lives on until they let go, but must
				// neither send nor resolve meanwhile.
				__skb_queue_purge(&n->arp_queue);
				n->arp_queue_len_bytes = 0;
				n->output = neigh_blackhole;
				n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

// Removes the proxy entries of dev (all when NULL); tbl->lock held for writing.
static void pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	lockdep_assert_held_write(&tbl->lock);
	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry **np = &tbl->phash_buckets[h];
		struct pneigh_entry *n;

		while ((n = *np) != NULL) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			if (n->dev)
				dev_put(n->dev);
			kfree(n);
		}
	}
}

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_dev(tbl, dev);
	write_unlock_bh(&tbl->lock);
}
EXPORT_SYMBOL(neigh_changeaddr);

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_dev(tbl, dev);
	pneigh_ifdown(tbl, dev);
	write_unlock_bh(&tbl->lock);

	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	return 0;
}
EXPORT_SYMBOL(neigh_ifdown);

// ---- Walks ----------------------------------------------------------------------------------

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	struct neigh_hash_table *nht;

	rcu_read_lock_bh();
	nht = rcu_dereference_bh(tbl->nht);
	read_lock(&tbl->lock); // keeps the hash table from growing under the walk
	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++) {
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[chain]); n;
		     n = rcu_dereference_bh(n->next))
			cb(n, cookie);
	}
	read_unlock(&tbl->lock);
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_for_each);

// The caller holds tbl->lock for writing.
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	lockdep_assert_held_write(&tbl->lock);
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++) {
		struct neighbour __rcu **np = &nht->hash_buckets[chain];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != NULL) {
			int release;

			write_lock(&n->lock);
			release = cb(n);
			if (release) {
				neigh_unlink(np, n);
				n->dead = 1;
			} else {
				np = &n->next;
			}
			write_unlock(&n->lock);
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}
EXPORT_SYMBOL(__neigh_for_each_release);

// ---- State machine --------------------------------------------------------------------------

// The entry's output goes through resolution again (entry lock held).
static void neigh_suspect(struct neighbour *neigh)
{
	lockdep_assert_held(&neigh->lock);
	neigh->output = neigh->ops->output;
}

// The entry is confirmed: output skips resolution (entry lock held).
static void neigh_connect(struct neighbour *neigh)
{
	lockdep_assert_held(&neigh->lock);
	neigh->output = neigh->ops->connected_output;
}

// Solicitations allowed in the current resolution. The counts are settable from user space up
// to the int range each, so their sum is taken in 64 bits.
static long long neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_parms *p = n->parms;
	long long max_probes = (long long)NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES);

	if (n->nud_state & NUD_PROBE)
		max_probes += NEIGH_VAR(p, MCAST_REPROBES);
	else
		max_probes += NEIGH_VAR(p, MCAST_PROBES);
	return max_probes;
}

// Entry lock held for writing; dropped around each error report.
void neigh_invalidate(struct neighbour *neigh)
{
	lockdep_assert_held_write(&neigh->lock);
	struct sk_buff *skb;

	NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
	neigh->updated = jiffies;
	// The report may free the entry's last packet or resolve it: re-check the state each time.
	while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != NULL) {
		write_unlock(&neigh->lock);
		neigh->ops->error_report(neigh, skb);
		write_lock(&neigh->lock);
	}
	__skb_queue_purge(&neigh->arp_queue);
	neigh->arp_queue_len_bytes = 0;
}
EXPORT_SYMBOL(neigh_invalidate);

// Entry lock held for writing; released here.
void neigh_probe(struct neighbour *neigh)
{
	lockdep_assert_held_write(&neigh->lock);
	struct sk_buff *skb = skb_peek_tail(&neigh->arp_queue);

	// The protocol may build its request from the packet that waits (its source address):
	// a copy, since the queue can change once the lock is down.
	if (skb)
		skb = skb_copy(skb, GFP_ATOMIC);
	write_unlock(&neigh->lock);
	neigh->ops->solicit(neigh, skb);
	atomic_inc(&neigh->probes);
	kfree_skb(skb);
}
EXPORT_SYMBOL(neigh_probe);

void neigh_timer_handler(unsigned long arg)
{
	struct neighbour *neigh = (struct neighbour *)arg;
	unsigned long now, next;
	unsigned int state;
	bool notify = false;

	write_lock(&neigh->lock);
	state = neigh->nud_state;
	now = jiffies;
	next = now + HZ;

	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, neigh->confirmed + neigh->parms->reachable_time)) {
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else if (time_before_eq(now, neigh->used + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			neigh->nud_state = NUD_DELAY;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			next = now + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME);
		} else {
			neigh->nud_state = NUD_STALE;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		if (time_before_eq(now, neigh->confirmed + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			neigh->nud_state = NUD_REACHABLE;
			neigh->updated = jiffies;
			neigh_connect(neigh);
			notify = true;
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else {
			neigh->nud_state = NUD_PROBE;
			neigh->updated = jiffies;
			atomic_set(&neigh->probes, 0);
			next = now + NEIGH_VAR(neigh->parms, RETRANS_TIME);
		}
	} else {
		// Incomplete or probe.
		next = now + NEIGH_VAR(neigh->parms, RETRANS_TIME);
	}

	if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&neigh->probes) >= neigh_max_probes(neigh)) {
		neigh->nud_state = NUD_FAILED;
		notify = true;
		neigh_invalidate(neigh);
		goto out;
	}

	if (neigh->nud_state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + NEIGH_MIN_TIMER))
			next = jiffies + NEIGH_MIN_TIMER;
		if (!mod_timer(&neigh->timer, next))
			neigh_hold(neigh);
	}
	if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
		neigh_probe(neigh);
	} else {
out:
		write_unlock(&neigh->lock);
	}

	if (notify)
		neigh_update_notify(neigh);
	neigh_release(neigh);
}
EXPORT_SYMBOL(neigh_timer_handler);

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	bool immediate_probe = false;
	int rc = 0;

	write_lock_bh(&neigh->lock);
	if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock_bh;
	if (neigh->dead)
		goto out_dead;

	if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if ((long long)NEIGH_VAR(neigh->parms, MCAST_PROBES) + NEIGH_VAR(neigh->parms, APP_PROBES)) {
			unsigned long next, now = jiffies;

			// Unicast probes need a known address: only the multicast and
			// application probes remain before failure.
			atomic_set(&neigh->probes, NEIGH_VAR(neigh->parms, UCAST_PROBES));
			neigh->nud_state = NUD_INCOMPLETE;
			neigh->updated = now;
			next = now + max_t(unsigned long, NEIGH_VAR(neigh->parms, RETRANS_TIME),
					   NEIGH_MIN_TIMER);
			neigh_add_timer(neigh, next);
			immediate_probe = true;
		} else {
			neigh->nud_state = NUD_FAILED;
			neigh->updated = jiffies;
			write_unlock_bh(&neigh->lock);
			kfree_skb(skb);
			return 1;
		}
	} else if (neigh->nud_state & NUD_STALE) {
		neigh->nud_state = NUD_DELAY;
		neigh->updated = jiffies;
		neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME));
	}

	if (neigh->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			// Oldest packets make room; the limit is settable from user space and a
			// negative one reads as no room.
			unsigned long long limit =
				(unsigned long long)max(NEIGH_VAR(neigh->parms, QUEUE_LEN_BYTES), 0);

			while ((unsigned long long)neigh->arp_queue_len_bytes + skb->truesize > limit) {
				struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);

				if (!buff)
					break;
				neigh->arp_queue_len_bytes -= buff->truesize;
				kfree_skb(buff);
				NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
			}
			// The packet outlives the caller's read-side section: its borrowed route
			// becomes a counted reference.
			skb_dst_force(skb);
			__skb_queue_tail(&neigh->arp_queue, skb);
			neigh->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock_bh:
	if (immediate_probe)
		neigh_probe(neigh);
	else
		write_unlock(&neigh->lock);
	local_bh_enable();
	return rc;

out_dead:
	// A flushed entry still in someone's hands: a stale one may send with what it knows.
	if (neigh->nud_state & NUD_STALE)
		goto out_unlock_bh;
	write_unlock_bh(&neigh->lock);
	kfree_skb(skb);
	return 1;
}
EXPORT_SYMBOL(__neigh_event_send);

// A new link-layer address reaches a filled header cache (entry lock held).
static void neigh_update_hhs(struct neighbour *neigh)
{
	lockdep_assert_held(&neigh->lock);
	void (*update)(struct hh_cache *, const struct net_device *, const unsigned char *) = NULL;
	struct hh_cache *hh = &neigh->hh;

	if (neigh->dev->header_ops)
		update = neigh->dev->header_ops->cache_update;
	if (update && hh->hh_len) {
		write_seqcount_begin(&hh->hh_lock);
		update(hh, neigh->dev, neigh->ha);
		write_seqcount_end(&hh->hh_lock);
	}
}

int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
	struct net_device *dev;
	bool update_isrouter = false;
	bool notify = false;
	u8 old;
	int err;

	write_lock_bh(&neigh->lock);
	dev = neigh->dev;
	old = neigh->nud_state;
	err = -EPERM;

	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;
	if (neigh->dead)
		goto out;

	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(neigh);
		if (old & NUD_CONNECTED)
			neigh_suspect(neigh);
		neigh->nud_state = new_state;
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(neigh);
			notify = true;
		}
		goto out;
	}

	if (!dev->addr_len) {
		lladdr = neigh->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
			lladdr = neigh->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID))
			goto out;
		lladdr = neigh->ha;
	}

	if (new_state & NUD_CONNECTED)
		neigh->confirmed = jiffies;
	neigh->updated = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = false;
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = neigh->ha;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else if (lladdr == neigh->ha && new_state == NUD_STALE &&
			   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
			new_state = old;
		}
	}

	if (new_state != old) {
		neigh_del_timer(neigh);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE) ?
								  neigh->parms->reachable_time : 0));
		neigh->nud_state = new_state;
		notify = true;
	}

	if (lladdr != neigh->ha) {
		write_seqlock(&neigh->ha_lock);
		memcpy(&neigh->ha, lladdr, dev->addr_len);
		write_sequnlock(&neigh->ha_lock);
		neigh_update_hhs(neigh);
		if (!(new_state & NUD_CONNECTED))
			neigh->confirmed =
				jiffies - ((unsigned long)NEIGH_VAR(neigh->parms, BASE_REACHABLE_TIME) << 1);
		notify = true;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(neigh);
	else
		neigh_suspect(neigh);
	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;

		// The address just became known: send what waited. Each send runs unlocked, so the
		// state is checked again before the next one.
		while ((neigh->nud_state & NUD_VALID) &&
		       (skb = __skb_dequeue(&neigh->arp_queue)) != NULL) {
			write_unlock_bh(&neigh->lock);
			// The packet goes to the entry its route finds, which differs from this one
			// behind shapers and equalisers; without a route, to this one.
			struct dst_entry *dst = skb_dst(skb);
			struct neighbour *n1 = neigh, *n2 = NULL;

			rcu_read_lock();
			if (dst && dst->ops->neigh_lookup) {
				n2 = dst->ops->neigh_lookup(dst, skb, NULL);
				if (IS_ERR(n2))
					n2 = NULL;
				if (n2)
					n1 = n2;
			}
			n1->output(n1, skb);
			if (n2)
				neigh_release(n2);
			rcu_read_unlock();
			write_lock_bh(&neigh->lock);
		}
		__skb_queue_purge(&neigh->arp_queue);
		neigh->arp_queue_len_bytes = 0;
	}
out:
	if (update_isrouter)
		neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (neigh->flags | NTF_ROUTER) :
								     (neigh->flags & ~NTF_ROUTER);
	write_unlock_bh(&neigh->lock);
	if (notify)
		neigh_update_notify(neigh);
	return err;
}
EXPORT_SYMBOL(neigh_update);

// Exactly one more solicitation for a failed entry, then failure again unless answered.
void __neigh_set_probe_once(struct neighbour *neigh)
{
	long long max_probes;

	if (neigh->dead)
		return;
	neigh->updated = jiffies;
	if (!(neigh->nud_state & NUD_FAILED))
		return;
	neigh->nud_state = NUD_INCOMPLETE;
	// The timer solicits while probes < maximum: one short of the maximum leaves one
	// solicitation (at the maximum itself the entry would fail again without any).
	max_probes = neigh_max_probes(neigh);
	atomic_set(&neigh->probes, (int)(max_probes > 0 ? min(max_probes - 1, (long long)INT_MAX) : 0));
	neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, RETRANS_TIME));
}
EXPORT_SYMBOL(__neigh_set_probe_once);

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
				 struct net_device *dev)
{
	struct neighbour *neigh = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);

	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return neigh;
}
EXPORT_SYMBOL(neigh_event_ns);

// ---- Output ---------------------------------------------------------------------------------

static void neigh_hh_init(struct neighbour *n)
{
	struct net_device *dev = n->dev;
	struct hh_cache *hh = &n->hh;

	write_lock_bh(&n->lock);
	// Only one caller fills the cache: the first one under the lock.
	if (!hh->hh_len)
		dev->header_ops->cache(n, hh, n->tbl->protocol);
	write_unlock_bh(&n->lock);
}

// Builds the link-layer header towards the entry's address, retrying if the address changed
// meanwhile, and transmits; a header that cannot be built drops the packet.
static int neigh_build_and_xmit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	unsigned int seq;
	int err;

	do {
		__skb_pull(skb, skb_network_offset(skb));
		seq = read_seqbegin(&neigh->ha_lock);
		err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, NULL, skb->len);
	} while (read_seqretry(&neigh->ha_lock, seq));

	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;

	if (neigh_event_send(neigh, skb))
		return 0;
	if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(neigh->hh.hh_len))
		neigh_hh_init(neigh);
	return neigh_build_and_xmit(neigh, skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
	return neigh_build_and_xmit(neigh, skb);
}
EXPORT_SYMBOL(neigh_connected_output);

int neigh_direct_output(struct neighbour *, struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}
EXPORT_SYMBOL(neigh_direct_output);

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
	int err = -EAFNOSUPPORT;

	if (index >= 0 && index < NEIGH_NR_TABLES) {
		struct neigh_table *tbl = neigh_tables[index];
		struct neighbour *neigh;

		if (!tbl)
			return err;
		// No reference is taken: the read-side section keeps the entry from being freed
		// until its output has run, even if a collection unlinks it meanwhile.
		rcu_read_lock_bh();
		neigh = __neigh_lookup_noref(tbl, addr, dev);
		if (!neigh)
			neigh = __neigh_create(tbl, addr, dev, false);
		if (IS_ERR(neigh)) {
			rcu_read_unlock_bh();
			err = PTR_ERR(neigh);
			goto out_kfree_skb;
		}
		err = neigh->output(neigh, skb);
		rcu_read_unlock_bh();
	} else if (index == NEIGH_LINK_TABLE) {
		err = dev_hard_header(skb, dev, ntohs(skb->protocol), addr, NULL, skb->len);
		if (err < 0)
			goto out_kfree_skb;
		err = dev_queue_xmit(skb);
	}
	return err;

out_kfree_skb:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(neigh_xmit);

// ---- Statistics file ------------------------------------------------------------------------

static void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct neigh_table *tbl = (struct neigh_table *)seq->private_;

	if (*pos == 0)
		return SEQ_START_TOKEN;
	for (int cpu = *pos - 1; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	return NULL;
}

static void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	struct neigh_table *tbl = (struct neigh_table *)seq->private_;

	for (int cpu = *pos; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	// Past the last CPU: the position must still move on, or a reader would loop.
	*pos = nr_cpu_ids + 1;
	return NULL;
}

static void neigh_stat_seq_stop(struct seq_file *, void *) {}

static int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
	struct neigh_table *tbl = (struct neigh_table *)seq->private_;
	struct neigh_statistics *st = (struct neigh_statistics *)v;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  "
				"rcv_probes_mcast rcv_probes_ucast  periodic_gc_runs forced_gc_runs "
				"unresolved_discards\n");
		return 0;
	}
	seq_printf(seq,
		   "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups,
		   st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast,
		   st->periodic_gc_runs, st->forced_gc_runs, st->unres_discards);
	return 0;
}

static const struct seq_operations neigh_stat_seq_ops = {
	.start = neigh_stat_seq_start,
	.stop = neigh_stat_seq_stop,
	.next = neigh_stat_seq_next,
	.show = neigh_stat_seq_show,
};

static int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &neigh_stat_seq_ops);

	if (!ret)
		((struct seq_file *)file->private_data)->private_ = PDE_DATA(inode);
	return ret;
}

static const struct file_operations neigh_stat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_seq_open,
	.release = seq_release,
};

// ---- Tables ---------------------------------------------------------------------------------

void neigh_table_init(int index, struct neigh_table *tbl)
{
	unsigned long now = jiffies;

	if (WARN_ON(index < 0 || index >= NEIGH_NR_TABLES))
		return;

	INIT_LIST_HEAD(&tbl->parms_list);
	list_add(&tbl->parms.list, &tbl->parms_list);
	write_pnet(&tbl->parms.net, &init_net);
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));

	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	tbl->pde = proc_create_data(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
	if (!tbl->pde)
		panic("cannot create neighbour proc dir entry");

	RCU_INIT_POINTER(tbl->nht, neigh_hash_alloc(NEIGH_INITIAL_HASH_SHIFT));
	tbl->phash_buckets = (struct pneigh_entry **)kzalloc(
		(PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *), GFP_KERNEL);
	if (!tbl->nht || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");

	if (!tbl->entry_size)
		tbl->entry_size = NEIGH_ENTRY_SIZE(offsetof(struct neighbour, primary_key) + tbl->key_len);
	else
		WARN_ON(tbl->entry_size % NEIGH_PRIV_ALIGN);

	rwlock_init(&tbl->lock);
	INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, tbl->parms.reachable_time);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
	skb_queue_head_init(&tbl->proxy_queue);

	tbl->last_flush = now;
	tbl->last_rand = now + tbl->parms.reachable_time * 20;
	neigh_tables[index] = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

int neigh_table_clear(int index, struct neigh_table *tbl)
{
	if (index >= 0 && index < NEIGH_NR_TABLES && neigh_tables[index] == tbl)
		neigh_tables[index] = NULL;
	cancel_delayed_work_sync(&tbl->gc_work);
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	neigh_ifdown(tbl, NULL);
	if (atomic_read(&tbl->entries))
		pr_crit("neighbour: neighbour leakage\n");

	call_rcu_sched(&rcu_dereference_protected(tbl->nht, 1)->rcu, neigh_hash_free_rcu);
	tbl->nht = NULL;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = NULL;
	remove_proc_entry(tbl->id, init_net.proc_net_stat);
	tbl->pde = NULL;
	free_percpu(tbl->stats);
	tbl->stats = NULL;
	return 0;
}
EXPORT_SYMBOL(neigh_table_clear);

// ---- Listing iterator -----------------------------------------------------------------------
//
// Runs from start to stop with bottom halves off and tbl->lock held for reading: entries are
// safe by RCU alone, but proxy entries are freed at once when removed, so their walk needs the
// lock that their removal takes.

static bool neigh_seq_shows(struct neigh_seq_state *state, struct net *net, struct neighbour *n)
{
	if (!net_eq(dev_net(n->dev), net))
		return false;
	if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && n->nud_state == NUD_NOARP)
		return false;
	return true;
}

static struct neighbour *neigh_get_first(struct seq_file *seq)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;
	struct neighbour *n = NULL;
	unsigned int bucket;

	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (bucket = 0; bucket < (1U << nht->hash_shift); bucket++) {
		for (n = rcu_dereference_bh(nht->hash_buckets[bucket]); n;
		     n = rcu_dereference_bh(n->next)) {
			if (!neigh_seq_shows(state, net, n))
				continue;
			if (state->neigh_sub_iter) {
				loff_t fakep = 0;

				if (!state->neigh_sub_iter(state, n, &fakep))
					continue;
			}
			break;
		}
		if (n)
			break;
	}
	state->bucket = bucket;
	return n;
}

static struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;

	if (state->neigh_sub_iter && state->neigh_sub_iter(state, n, pos))
		return n;
	n = rcu_dereference_bh(n->next);
	for (;;) {
		for (; n; n = rcu_dereference_bh(n->next)) {
			if (!neigh_seq_shows(state, net, n))
				continue;
			if (state->neigh_sub_iter && !state->neigh_sub_iter(state, n, pos))
				continue;
			break;
		}
		if (n)
			break;
		if (++state->bucket >= (1U << nht->hash_shift))
			break;
		n = rcu_dereference_bh(nht->hash_buckets[state->bucket]);
	}
	if (n && pos)
		--(*pos);
	return n;
}

static struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct neighbour *n = neigh_get_first(seq);

	if (n) {
		--(*pos);
		while (*pos) {
			n = neigh_get_next(seq, n, pos);
			if (!n)
				break;
		}
	}
	return *pos ? NULL : n;
}

static struct pneigh_entry *pneigh_first_in(struct neigh_seq_state *state, struct net *net)
{
	struct neigh_table *tbl = state->tbl;

	for (; state->bucket <= PNEIGH_HASHMASK; state->bucket++) {
		for (struct pneigh_entry *pn = tbl->phash_buckets[state->bucket]; pn; pn = pn->next)
			if (net_eq(pneigh_net(pn), net))
				return pn;
	}
	return NULL;
}

static struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;

	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	state->bucket = 0;
	return pneigh_first_in(state, seq_file_net(seq));
}

static struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn,
					    loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	do {
		pn = pn->next;
	} while (pn && !net_eq(pneigh_net(pn), net));
	if (!pn) {
		state->bucket++;
		pn = pneigh_first_in(state, net);
	}
	if (pn && pos)
		--(*pos);
	return pn;
}

static struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct pneigh_entry *pn = pneigh_get_first(seq);

	if (pn) {
		--(*pos);
		while (*pos) {
			pn = pneigh_get_next(seq, pn, pos);
			if (!pn)
				break;
		}
	}
	return *pos ? NULL : pn;
}

static void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	loff_t idxpos = *pos;
	void *rc;

	rc = neigh_get_idx(seq, &idxpos);
	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = pneigh_get_idx(seq, &idxpos);
	return rc;
}

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl,
		      unsigned int neigh_seq_flags)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;

	state->tbl = tbl;
	state->bucket = 0;
	state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
	rcu_read_lock_bh();
	read_lock(&tbl->lock);
	state->nht = rcu_dereference_bh(tbl->nht);
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	void *rc;

	if (v == SEQ_START_TOKEN) {
		rc = neigh_get_first(seq);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_get_next(seq, (struct neighbour *)v, NULL);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else {
		rc = pneigh_get_next(seq, (struct pneigh_entry *)v, NULL);
	}
	++(*pos);
	return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

void neigh_seq_stop(struct seq_file *seq, void *)
{
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;

	read_unlock(&state->tbl->lock);
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_seq_stop);
