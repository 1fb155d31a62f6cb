// Integer ID maps: idr maps non-negative int ids to pointers and hands out the lowest free id at
// or above a start; ida hands out ids without pointers, 992 of them per 128-byte bitmap.
//
// The user serialises idr_alloc, idr_remove and idr_replace on one idr (commonly a spinlock
// with the preload pattern: idr_preload, lock, idr_alloc without sleeping flags, unlock,
// idr_preload_end). idr_find, idr_get_next and idr_for_each may run under RCU beside them. The
// idr's own lock guards only its private list of spare layers.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/bitmap.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/preempt.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK ((1 << IDR_BITS) - 1)

struct idr_layer {
	int prefix; // the id bits above this layer's range; the lower bits are zero
	int layer;  // distance from the leaves
	struct idr_layer __rcu *ary[IDR_SIZE];
	int count;  // non-empty slots
	// A leaf's bit marks an allocated slot, an interior layer's bit a full subtree. The RCU
	// callback head shares this space: the layer waits in it to be freed.
	union {
		DECLARE_BITMAP(bitmap, IDR_SIZE);
		struct rcu_head rcu_head;
	};
};

struct idr {
	struct idr_layer __rcu *hint; // the leaf of the last allocation
	struct idr_layer __rcu *top;
	int layers;
	int cur; // where cyclic allocation goes on
	spinlock_t lock;
	int id_free_cnt;
	struct idr_layer *id_free; // spare layers linked through ary[0]
};

#define IDR_INIT(name) { .lock = __SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

extern "C" {
void *idr_find_slowpath(struct idr *idp, int id);
void idr_preload(gfp_t gfp_mask);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
void idr_destroy(struct idr *idp);
void idr_init(struct idr *idp);
bool idr_is_empty(struct idr *idp);
void idr_init_cache(void);
}

static inline void idr_preload_end(void)
{
	preempt_enable();
}

// The pointer stored under id, or NULL. Repeated lookups in the leaf of the last allocation
// skip the walk.
static inline void *idr_find(struct idr *idr, int id)
{
	struct idr_layer *hint = rcu_dereference_raw(idr->hint);

	if (hint && (id & ~IDR_MASK) == hint->prefix)
		return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
	return idr_find_slowpath(idr, id);
}

#define idr_for_each_entry(idp, entry, id) \
	for ((id) = 0; ((entry) = idr_get_next((idp), &(id))) != NULL; ++(id))

// ---- ida ------------------------------------------------------------------------------------------

#define IDA_CHUNK_SIZE 128 // bytes of one bitmap
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
	struct idr idr;
	struct ida_bitmap *free_bitmap; // one spare
};

#define IDA_INIT(name) { .idr = IDR_INIT((name).idr), .free_bitmap = NULL }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

extern "C" {
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
void ida_init(struct ida *ida);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
}

static inline int ida_get_new(struct ida *ida, int *p_id)
{
	return ida_get_new_above(ida, 0, p_id);
}
