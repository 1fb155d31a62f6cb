// Resizable hash tables of intrusive chain heads. Readers search under RCU without locks;
// inserts and removals take one spinlock per group of buckets (bottom halves disabled). The table
// grows past 75 % fill (and, when asked, shrinks below 30 %) by moving entries one at a time into
// a future table already linked to the current one, so readers and writers keep working during
// the move: lookups search the current table and then each future table, inserts go to the
// oldest table whose bucket has not been moved yet.
//
// A chain ends in a nulls marker ((bucket + nulls_base) << 1 | 1) instead of NULL, so that a
// lockless reader moved to another chain by a concurrent rehash can tell.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/workqueue.h>
#include <norvo/rcupdate.h>
#include <norvo/jhash.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

struct rhash_head {
	struct rhash_head __rcu *next;
};

struct bucket_table {
	unsigned int size;	 // buckets, a power of two
	unsigned int rehash;	 // buckets below this were moved to future_tbl
	u32 hash_rnd;
	unsigned int locks_mask; // bucket i is guarded by locks[i & locks_mask]
	spinlock_t *locks;
	struct list_head walkers; // walkers parked on this table, under rhashtable.lock
	struct rcu_head rcu;	  // the old table waits here for its readers to finish
	struct bucket_table __rcu *future_tbl;
	struct rhash_head __rcu *buckets[] __aligned(64);
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	size_t nelem_hint;
	size_t key_len;	// bytes of a fixed key at key_offset; 0 when objects hash themselves
	size_t key_offset;
	size_t head_offset;
	unsigned int insecure_max_entries;
	unsigned int max_size;
	unsigned int min_size;
	u32 nulls_base;	// 0, or at least 1 << RHT_BASE_SHIFT
	bool insecure_elasticity;
	bool automatic_shrinking;
	size_t locks_mul;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	struct bucket_table __rcu *tbl;
	atomic_t nelems;
	unsigned int key_len; // what the hash function is given: bytes, or words for jhash2
	unsigned int elasticity;
	struct rhashtable_params p;
	struct work_struct run_work; // the resize, on the system work queue
	struct mutex mutex;	     // serialises resizes
	spinlock_t lock;	// guards the walker lists
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl; // NULL once that table was retired
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p; // the last entry returned
	struct rhashtable_walker *walker;
	unsigned int slot;
	unsigned int skip;
};

#define RHT_BASE_BITS 4
#define RHT_HASH_BITS 27
#define RHT_BASE_SHIFT RHT_HASH_BITS
// The bucket index leaves the low hash bits to the nulls marker's users.
#define RHT_HASH_RESERVED_SPACE (RHT_BASE_BITS + 1)

static inline unsigned long rht_marker(const struct rhashtable *ht, u32 hash)
{
	return ((unsigned long)(ht->p.nulls_base + hash) << 1) | 1UL;
}

static inline bool rht_is_a_nulls(const struct rhash_head *ptr)
{
	return (unsigned long)ptr & 1;
}

static inline unsigned long rht_get_nulls_value(const struct rhash_head *ptr)
{
	return (unsigned long)ptr >> 1;
}

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht,
					  const struct bucket_table *tbl, const void *key)
{
	return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(const struct rhashtable *ht,
					   const struct bucket_table *tbl,
					   const struct rhash_head *he)
{
	const char *ptr = (const char *)rht_obj(ht, he);

	if (ht->p.key_len)
		return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
	return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->key_len, tbl->hash_rnd));
}

// The fill thresholds, always against the newest table.
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size / 4 * 3 &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (u64)(unsigned int)atomic_read(&ht->nelems) < (u64)tbl->size * 3 / 10 &&
	       tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	(void)tbl;
	return ht->p.insecure_max_entries &&
	       (unsigned int)atomic_read(&ht->nelems) >= ht->p.insecure_max_entries;
}

static inline spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
	return &tbl->locks[hash & tbl->locks_mask];
}

#define rht_dereference(p, ht) rcu_dereference_protected(p, 1)
#define rht_dereference_rcu(p, ht) rcu_dereference(p)
#define rht_dereference_bucket(p, tbl, hash) rcu_dereference_protected(p, 1)
#define rht_dereference_bucket_rcu(p, tbl, hash) rcu_dereference(p)

#define rht_for_each(pos, tbl, hash)                                                   \
	for ((pos) = rht_dereference_bucket((tbl)->buckets[hash], tbl, hash);         \
	     !rht_is_a_nulls(pos); (pos) = rht_dereference_bucket((pos)->next, tbl, hash))

#define rht_for_each_rcu(pos, tbl, hash)                                                   \
	for ((pos) = rht_dereference_bucket_rcu((tbl)->buckets[hash], tbl, hash);         \
	     !rht_is_a_nulls(pos); (pos) = rht_dereference_bucket_rcu((pos)->next, tbl, hash))

extern "C" {
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
int rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj,
			   struct bucket_table *old_tbl);
int rhashtable_insert_rehash(struct rhashtable *ht);
int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg);
void rhashtable_destroy(struct rhashtable *ht);
// The resize work: grows or shrinks as the thresholds say and moves every entry to the future
// table.
void rht_deferred_worker(struct work_struct *work);
}

static inline void rht_schedule_resize(struct rhashtable *ht)
{
	schedule_work(&ht->run_work);
}

static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj;

	return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

static inline bool rht_key_matches(struct rhashtable *ht, struct rhashtable_compare_arg *arg,
				   struct rhash_head *he)
{
	void *obj = rht_obj(ht, he);

	return !(ht->p.obj_cmpfn ? ht->p.obj_cmpfn(arg, obj) : rhashtable_compare(arg, obj));
}

// ---- the callers' fast paths ----------------------------------------------------------------

// The object stored under key, or NULL. The caller keeps the object alive (RCU or a reference).
static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key)
{
	struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
	const struct bucket_table *tbl;
	struct rhash_head *he;
	unsigned int hash;

	rcu_read_lock();
	tbl = rht_dereference_rcu(ht->tbl, ht);
restart:
	hash = rht_key_hashfn(ht, tbl, key);
	rht_for_each_rcu(he, tbl, hash) {
		if (!rht_key_matches(ht, &arg, he))
			continue;
		rcu_read_unlock();
		return rht_obj(ht, he);
	}
	// The entry may have moved on: look in the future tables too.
	smp_rmb();
	tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (unlikely(tbl))
		goto restart;
	rcu_read_unlock();
	return NULL;
}

// Inserts obj; with key, refuses a second object of the same key with -EEXIST.
static inline int __rhashtable_insert_fast(struct rhashtable *ht, const void *key,
					   struct rhash_head *obj)
{
	struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
	struct bucket_table *tbl, *new_tbl;
	struct rhash_head *head;
	unsigned int hash, elasticity;
	spinlock_t *lock;
	int err;

restart:
	rcu_read_lock();
	tbl = rht_dereference_rcu(ht->tbl, ht);

	// The oldest table whose bucket for obj has not been moved yet.
	for (;;) {
		hash = rht_head_hashfn(ht, tbl, obj);
		lock = rht_bucket_lock(tbl, hash);
		spin_lock_bh(lock);
		if (tbl->rehash <= hash)
			break;
		spin_unlock_bh(lock);
		tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	}

	new_tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (unlikely(new_tbl)) {
		err = rhashtable_insert_slow(ht, key, obj, new_tbl);
		if (err == -EAGAIN)
			goto slow_path;
		goto out;
	}

	err = -E2BIG;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto out;

	if (unlikely(rht_grow_above_100(ht, tbl))) {
slow_path:
		spin_unlock_bh(lock);
		err = rhashtable_insert_rehash(ht);
		rcu_read_unlock();
		if (err)
			return err;
		goto restart;
	}

	err = -EEXIST;
	elasticity = ht->elasticity;
	rht_for_each(head, tbl, hash) {
		if (key && unlikely(rht_key_matches(ht, &arg, head)))
			goto out;
		// A chain this long means the hash is under attack or the seed is unlucky.
		if (!--elasticity)
			goto slow_path;
	}

	err = 0;
	head = rht_dereference_bucket(tbl->buckets[hash], tbl, hash);
	RCU_INIT_POINTER(obj->next, head);
	rcu_assign_pointer(tbl->buckets[hash], obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		rht_schedule_resize(ht);
out:
	spin_unlock_bh(lock);
	rcu_read_unlock();
	return err;
}

// Inserts obj without checking for a duplicate key.
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	return __rhashtable_insert_fast(ht, NULL, obj);
}

// Inserts obj unless an object with its key (a fixed-length key table) is present: -EEXIST.
static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	const char *key = (const char *)rht_obj(ht, obj);

	return __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj);
}

// The same for tables whose objects hash themselves: the caller names the key.
static inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key,
					       struct rhash_head *obj)
{
	return __rhashtable_insert_fast(ht, key, obj);
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct bucket_table *tbl,
					   struct rhash_head *obj)
{
	struct rhash_head __rcu **pprev;
	struct rhash_head *he;
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;

	spin_lock_bh(lock);
	pprev = &tbl->buckets[hash];
	rht_for_each(he, tbl, hash) {
		if (he != obj) {
			pprev = &he->next;
			continue;
		}
		rcu_assign_pointer(*pprev, obj->next);
		err = 0;
		break;
	}
	spin_unlock_bh(lock);
	return err;
}

// Removes obj; -ENOENT when it is in no table. The object may be freed only after a grace
// period, as readers may still stand on it.
static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rht_dereference_rcu(ht->tbl, ht);
	// Having found the bucket empty of obj under its lock, with no future table visible,
	// obj is in no table; else it moved on.
	while ((err = __rhashtable_remove_fast(ht, tbl, obj)) &&
	       (tbl = rht_dereference_rcu(tbl->future_tbl, ht)))
		;
	if (!err) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			rht_schedule_resize(ht);
	}
	rcu_read_unlock();
	return err;
}
