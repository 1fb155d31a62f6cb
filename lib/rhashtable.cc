// Resizable hash tables (see rhashtable.h): table allocation, the slow insert into a future
// table, the resize work, the walker and teardown.
//
// Locks: mutex (resizes) > bucket lock of the old table > bucket lock of the future table.
// ht->lock guards every walker list and is taken inside the mutex when a table is retired.
// Only the resize work (holding the mutex) moves entries and publishes tables; future_tbl is
// set under the table's first bucket lock, so a table has at most one future table.
#include <norvo/rhashtable.h>
#include <norvo/slab.h>
#include <norvo/log2.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/random.h>
#include <norvo/vmalloc.h>
#include <norvo/cpumask.h>

#define HASH_DEFAULT_SIZE 64u
#define HASH_MIN_SIZE 4u
#define BUCKET_LOCKS_PER_CPU 128u
// Above this a table would come from virtually contiguous memory for sleeping callers.
#define RHT_KMALLOC_LIMIT (32u << 10)

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

// ---- tables -------------------------------------------------------------------------------------

// Up to RHT_KMALLOC_LIMIT, or for a caller that cannot sleep, one slab block that gives up
// quietly; a larger table for a sleeping caller falls back to the second allocation below.
static void *bucket_table_mem_alloc(size_t size, gfp_t gfp)
{
	void *tbl = NULL;

	if (size <= RHT_KMALLOC_LIMIT || gfp != GFP_KERNEL)
		tbl = kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY);
	if (!tbl && gfp == GFP_KERNEL)
		tbl = vzalloc(size);
	return tbl;
}

static void bucket_table_free(const struct bucket_table *tbl)
{
	if (!tbl)
		return;
	kfree(tbl->locks);
	if (is_vmalloc_addr(tbl))
		vfree(tbl);
	else
		kfree(tbl);
}

static void bucket_table_free_rcu_cb(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

// Readers may still be in the old table: it goes after they have finished.
static void bucket_table_free_rcu(struct bucket_table *tbl)
{
	call_rcu(&tbl->rcu, bucket_table_free_rcu_cb);
}

// The bucket locks: one per possible CPU times locks_mul, a power of two, but never more than
// one per two buckets.
static int alloc_bucket_locks(struct rhashtable *ht, struct bucket_table *tbl, gfp_t gfp)
{
	unsigned int nr_pcpus = min_t(unsigned int, num_possible_cpus(), 64u);
	size_t size;

	if (__builtin_mul_overflow((size_t)nr_pcpus, ht->p.locks_mul, &size) || size > 0x80000000u)
		size = 0x80000000u;
	size = roundup_pow_of_two(size);
	size = min_t(size_t, size, tbl->size >> 1);
	if (size == 0)
		size = 1;

	tbl->locks = (spinlock_t *)kmalloc_array(size, sizeof(spinlock_t), gfp);
	if (!tbl->locks)
		return -ENOMEM;
	for (size_t i = 0; i < size; i++)
		spin_lock_init(&tbl->locks[i]);
	tbl->locks_mask = size - 1;
	return 0;
}

static struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl;
	size_t size;

	if (!nbuckets || nbuckets > 0x80000000u || !is_power_of_2(nbuckets) ||
	    __builtin_mul_overflow(nbuckets, sizeof(tbl->buckets[0]), &size) ||
	    __builtin_add_overflow(size, sizeof(*tbl), &size))
		return NULL;
	tbl = (struct bucket_table *)bucket_table_mem_alloc(size, gfp);
	if (!tbl)
		return NULL;
	tbl->size = nbuckets;
	if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
		bucket_table_free(tbl);
		return NULL;
	}
	INIT_LIST_HEAD(&tbl->walkers);
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	for (size_t i = 0; i < nbuckets; i++)
		tbl->buckets[i] = (struct rhash_head *)rht_marker(ht, i);
	return tbl;
}

static struct bucket_table *rhashtable_last_table(struct rhashtable *, struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;

	do {
		new_tbl = tbl;
		tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	} while (tbl);
	return new_tbl;
}

// Links new_tbl as old_tbl's future table; -EEXIST when one is there already.
static int rhashtable_rehash_attach(struct rhashtable *, struct bucket_table *old_tbl,
				    struct bucket_table *new_tbl)
{
	spin_lock_bh(old_tbl->locks);
	if (rcu_access_pointer(old_tbl->future_tbl)) {
		spin_unlock_bh(old_tbl->locks);
		return -EEXIST;
	}
	// From here inserts go to the new table; lookups and removals try both.
	rcu_assign_pointer(old_tbl->future_tbl, new_tbl);
	spin_unlock_bh(old_tbl->locks);
	return 0;
}

// ---- moving entries ------------------------------------------------------------------------------

// Moves the last entry of an old bucket to the head of its chain in the newest table; -ENOENT
// when the bucket is empty. The entry is reachable from one table or the other throughout.
static int rhashtable_rehash_one(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	struct bucket_table *new_tbl =
		rhashtable_last_table(ht, rht_dereference_rcu(old_tbl->future_tbl, ht));
	struct rhash_head __rcu **pprev = &old_tbl->buckets[old_hash];
	struct rhash_head *head, *next = NULL, *entry;
	spinlock_t *new_bucket_lock;
	unsigned int new_hash;
	int err = -ENOENT;

	rht_for_each(entry, old_tbl, old_hash) {
		err = 0;
		next = rht_dereference_bucket(entry->next, old_tbl, old_hash);
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
	}
	if (err)
		return err;

	new_hash = rht_head_hashfn(ht, new_tbl, entry);
	new_bucket_lock = rht_bucket_lock(new_tbl, new_hash);

	spin_lock(new_bucket_lock);
	head = rht_dereference_bucket(new_tbl->buckets[new_hash], new_tbl, new_hash);
	RCU_INIT_POINTER(entry->next, head);
	rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
	spin_unlock(new_bucket_lock);

	// next is the old chain's nulls marker: the predecessor now ends the old chain.
	rcu_assign_pointer(*pprev, next);
	return 0;
}

static void rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	spinlock_t *old_bucket_lock = rht_bucket_lock(old_tbl, old_hash);

	spin_lock_bh(old_bucket_lock);
	while (!rhashtable_rehash_one(ht, old_hash))
		;
	old_tbl->rehash++;
	spin_unlock_bh(old_bucket_lock);
}

// Moves everything to the future table, publishes it and retires the old one. -EAGAIN when the
// new table has a future table of its own already.
static int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	struct bucket_table *new_tbl = rht_dereference(old_tbl->future_tbl, ht);
	struct rhashtable_walker *walker;

	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++)
		rhashtable_rehash_chain(ht, old_hash);

	rcu_assign_pointer(ht->tbl, new_tbl);

	// Walkers parked on the old table restart when they start again.
	spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = NULL;
	spin_unlock(&ht->lock);

	bucket_table_free_rcu(old_tbl);
	return rht_dereference(new_tbl->future_tbl, ht) ? -EAGAIN : 0;
}

static int rhashtable_expand(struct rhashtable *ht)
{
	struct bucket_table *new_tbl, *old_tbl = rht_dereference(ht->tbl, ht);
	int err;

	old_tbl = rhashtable_last_table(ht, old_tbl);
	new_tbl = bucket_table_alloc(ht, (size_t)old_tbl->size * 2, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

static int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *new_tbl, *old_tbl = rht_dereference(ht->tbl, ht);
	u64 want = (u64)(unsigned int)atomic_read(&ht->nelems) * 3 / 2;
	unsigned int size = 0;
	int err;

	if (want >= old_tbl->size)
		return 0;
	if (want)
		size = roundup_pow_of_two((unsigned int)want);
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rht_dereference(old_tbl->future_tbl, ht))
		return -EEXIST;

	new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl;
	int err;

	mutex_lock(&ht->mutex);

	tbl = rhashtable_last_table(ht, rht_dereference(ht->tbl, ht));
	// Failures to allocate or attach are left for a later run.
	if (rht_grow_above_75(ht, tbl))
		rhashtable_expand(ht);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		rhashtable_shrink(ht);

	err = rhashtable_rehash_table(ht);
	mutex_unlock(&ht->mutex);

	if (err)
		rht_schedule_resize(ht);
}

// ---- slow inserts ---------------------------------------------------------------------------------

int rhashtable_insert_rehash(struct rhashtable *ht)
{
	struct bucket_table *old_tbl, *new_tbl, *tbl;
	size_t size;
	int err;

	old_tbl = rht_dereference_rcu(ht->tbl, ht);
	tbl = rhashtable_last_table(ht, old_tbl);

	size = tbl->size;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		return -EBUSY;	// a rehash is pending already: one at a time

	new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
	if (!new_tbl) {
		// Let the work try again where it may sleep.
		rht_schedule_resize(ht);
		return -ENOMEM;
	}

	err = rhashtable_rehash_attach(ht, tbl, new_tbl);
	if (err) {
		// Someone attached a table first: theirs serves as well.
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		rht_schedule_resize(ht);
	}
	return err;
}

// The chain length of one bucket has reached the limit.
static bool rhashtable_check_elasticity(struct rhashtable *ht, struct bucket_table *tbl,
				       unsigned int hash)
{
	unsigned int elasticity = ht->elasticity;
	struct rhash_head *head;

	rht_for_each(head, tbl, hash)
		if (!--elasticity)
			return true;
	return false;
}

int rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj,
			   struct bucket_table *tbl)
{
	struct rhash_head *head;
	unsigned int hash;
	spinlock_t *lock;
	int err;

	tbl = rhashtable_last_table(ht, tbl);
	hash = rht_head_hashfn(ht, tbl, obj);
	lock = rht_bucket_lock(tbl, hash);
	// Nested inside the caller's lock of the same bucket in an older table.
	spin_lock(lock);

	err = -EEXIST;
	if (key && rhashtable_lookup_fast(ht, key))
		goto exit;
	err = -E2BIG;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto exit;
	err = -EAGAIN;
	if (rhashtable_check_elasticity(ht, tbl, hash) || rht_grow_above_100(ht, tbl))
		goto exit;

	err = 0;
	head = rht_dereference_bucket(tbl->buckets[hash], tbl, hash);
	RCU_INIT_POINTER(obj->next, head);
	rcu_assign_pointer(tbl->buckets[hash], obj);
	atomic_inc(&ht->nelems);
exit:
	spin_unlock(lock);
	return err;
}

// ---- walker ---------------------------------------------------------------------------------------
//
// A walker parks on the table it walks while stopped, so that retiring the table can tell it to
// restart. Every change of a walker list happens under ht->lock, which the resize also holds
// while it retires a table: a walker is either on the list the retirement walks, or it sees the
// new table.

int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = NULL;
	iter->slot = 0;
	iter->skip = 0;

	iter->walker = (struct rhashtable_walker *)kmalloc(sizeof(*iter->walker), GFP_KERNEL);
	if (!iter->walker)
		return -ENOMEM;

	spin_lock(&ht->lock);
	iter->walker->tbl = rht_dereference(ht->tbl, ht);
	list_add(&iter->walker->list, &iter->walker->tbl->walkers);
	spin_unlock(&ht->lock);
	return 0;
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	spin_unlock(&iter->ht->lock);
	kfree(iter->walker);
}

// Enters an RCU read-side section. -EAGAIN when the table walked so far was retired: the walk
// starts over on the current table and may see entries again.
int rhashtable_walk_start(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;

	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	spin_unlock(&ht->lock);

	if (!iter->walker->tbl) {
		iter->walker->tbl = rht_dereference_rcu(ht->tbl, ht);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = NULL;
		return -EAGAIN;
	}
	return 0;
}

// The next object, NULL at the end, or ERR_PTR(-EAGAIN) when the walk moves on to a future
// table (entries may then be seen again).
void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker->tbl;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;

	if (!tbl)
		return NULL;
	if (p) {
		p = rht_dereference_bucket_rcu(p->next, tbl, iter->slot);
	} else if (iter->slot < tbl->size) {
		unsigned int skip = iter->skip;

		rht_for_each_rcu(p, tbl, iter->slot) {
			if (!skip)
				break;
			skip--;
		}
	}
	while (iter->slot < tbl->size) {
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			return rht_obj(ht, p);
		}
		iter->skip = 0;
		if (++iter->slot < tbl->size)
			p = rht_dereference_bucket_rcu(tbl->buckets[iter->slot], tbl, iter->slot);
	}

	iter->p = NULL;
	smp_rmb();
	iter->walker->tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (iter->walker->tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	return NULL;
}

// Leaves the read-side section. The walker parks on the table it walks while that table still
// has buckets the resize has not moved; otherwise the next start restarts it.
void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker->tbl;
	struct rhashtable *ht = iter->ht;

	if (tbl) {
		spin_lock(&ht->lock);
		if (tbl->rehash < tbl->size)
			list_add(&iter->walker->list, &tbl->walkers);
		else
			iter->walker->tbl = NULL;
		spin_unlock(&ht->lock);
		iter->p = NULL;
	}
	rcu_read_unlock();
}

// ---- set-up and teardown ----------------------------------------------------------------------------

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	size_t size = HASH_DEFAULT_SIZE;

	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	if (params->nulls_base && params->nulls_base < (1U << RHT_BASE_SHIFT))
		return -EINVAL;
	// The key length reaches the hash function as a u32; the sizes must have powers of two
	// and, doubled, still fit.
	if (params->key_len > 0xffffffffu || params->min_size > 0x80000000u ||
	    params->max_size > 0x80000000u || params->nelem_hint > 0x40000000u ||
	    params->locks_mul > 0x80000000u)
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	spin_lock_init(&ht->lock);
	memcpy(&ht->p, params, sizeof(*params));

	if (params->min_size)
		ht->p.min_size = roundup_pow_of_two(params->min_size);
	if (params->max_size)
		ht->p.max_size = rounddown_pow_of_two(params->max_size);
	if (params->insecure_max_entries)
		ht->p.insecure_max_entries = rounddown_pow_of_two(params->insecure_max_entries);
	else
		ht->p.insecure_max_entries = ht->p.max_size * 2;
	ht->p.min_size = max(ht->p.min_size, HASH_MIN_SIZE);

	if (params->nelem_hint)
		size = max(roundup_pow_of_two(params->nelem_hint * 4 / 3), (size_t)ht->p.min_size);

	// Chains are expected to stay far shorter; a longer one forces a rehash with a new seed.
	if (!params->insecure_elasticity)
		ht->elasticity = 16;

	ht->p.locks_mul = params->locks_mul ? roundup_pow_of_two(params->locks_mul)
					    : BUCKET_LOCKS_PER_CPU;

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	atomic_set(&ht->nelems, 0);
	RCU_INIT_POINTER(ht->tbl, tbl);
	return 0;
}

// Tears the table down with every entry. A resize may be pending: its future tables hold
// entries too (inserts went there), so all tables of the chain are emptied and freed.
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg)
{
	struct bucket_table *tbl, *next_tbl;

	cancel_work_sync(&ht->run_work);

	mutex_lock(&ht->mutex);
	for (tbl = rht_dereference(ht->tbl, ht); tbl; tbl = next_tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_head *pos, *next;

				for (pos = rht_dereference(tbl->buckets[i], ht); !rht_is_a_nulls(pos);
				     pos = next) {
					next = rht_dereference(pos->next, ht);
					free_fn(rht_obj(ht, pos), arg);
				}
			}
		}
		next_tbl = rht_dereference(tbl->future_tbl, ht);
		bucket_table_free(tbl);
	}
	RCU_INIT_POINTER(ht->tbl, NULL);
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, NULL, NULL);
}
