// Integer ID maps (see idr.h). A tree of layers, 8 id bits per layer; ids stay below 2^31, so
// there are at most 4 layers. In a leaf, ary[] holds the user pointers and a bitmap bit marks an
// allocated slot; in an interior layer a bitmap bit marks a completely full subtree, so that the
// search for a free id skips it without descending.
//
// Layers come from the "idr_layer_cache" cache zeroed and go back after a grace period. The
// idr's private spare list (used by ida, which must not allocate under its callers' locks) and
// the per-CPU preload lists link spare layers through ary[0].
#include <norvo/idr.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <asm/percpu.h>

#define MAX_IDR_SHIFT (sizeof(int) * 8 - 1)
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((int)(MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Enough spare layers for one allocation that grows the tree to its full depth.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

static_assert(MAX_IDR_LEVEL == 4 && MAX_IDR_FREE == 8);

static struct kmem_cache *idr_layer_cache;
static DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
static DEFINE_PER_CPU(int, idr_preload_cnt);
static DEFINE_SPINLOCK(simple_ida_lock);

// The largest id a tree of this many layers holds.
static int idr_max(int layers)
{
	int bits = min_t(int, layers * IDR_BITS, MAX_IDR_SHIFT);

	return (int)((1U << bits) - 1);
}

// The id bits above the range of a layer at this level.
static int idr_layer_prefix_mask(int layer)
{
	return ~idr_max(layer + 1);
}

// ---- layer memory -------------------------------------------------------------------------------

static struct idr_layer *get_from_free_list(struct idr *idp)
{
	struct idr_layer *p;
	unsigned long flags;

	spin_lock_irqsave(&idp->lock, flags);
	p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = NULL;
	}
	spin_unlock_irqrestore(&idp->lock, flags);
	return p;
}

// With layer_idr (ida) a layer comes only from that idr's spare list. Otherwise straight from
// the cache first, so that callers that did not preload do not use up the preloaders' layers;
// then from this CPU's preload list; then the cache again, now with the failure warning.
static struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
	struct idr_layer *new_layer;

	if (layer_idr)
		return get_from_free_list(layer_idr);

	new_layer = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN);
	if (new_layer)
		return new_layer;

	if (!in_interrupt()) {
		preempt_disable();
		new_layer = __this_cpu_read(idr_preload_head);
		if (new_layer) {
			__this_cpu_write(idr_preload_head, new_layer->ary[0]);
			__this_cpu_dec(idr_preload_cnt);
			new_layer->ary[0] = NULL;
		}
		preempt_enable();
		if (new_layer)
			return new_layer;
	}
	return (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
}

static void idr_layer_rcu_free(struct rcu_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

// Lockless lookups may still be in the layer: it goes back after they have finished.
static void free_layer(struct idr *idr, struct idr_layer *p)
{
	if (idr->hint == p)
		RCU_INIT_POINTER(idr->hint, NULL);
	call_rcu(&p->rcu_head, idr_layer_rcu_free);
}

// The caller holds idp->lock.
static void __move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

static void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	unsigned long flags;

	spin_lock_irqsave(&idp->lock, flags);
	__move_to_free_list(idp, p);
	spin_unlock_irqrestore(&idp->lock, flags);
}

// Marks id allocated in its leaf pa[0]; a layer that becomes full marks its slot in the layer
// above, and so on up.
static void idr_mark_full(struct idr_layer **pa, int id)
{
	struct idr_layer *p = pa[0];
	int l = 0;

	__set_bit(id & IDR_MASK, p->bitmap);
	while (bitmap_full(p->bitmap, IDR_SIZE)) {
		p = pa[++l];
		if (!p)
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, p->bitmap);
	}
}

static int __idr_pre_get(struct idr *idp, gfp_t gfp_mask)
{
	while (idp->id_free_cnt < MAX_IDR_FREE) {
		struct idr_layer *new_layer =
			(struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
		if (!new_layer)
			return 0;
		move_to_free_list(idp, new_layer);
	}
	return 1;
}

// ---- finding a free slot ------------------------------------------------------------------------

// Finds the lowest free id >= *starting_id without growing the tree, creating missing layers on
// the way down; pa[] receives the path (pa[0] the leaf). Returns the id, -EAGAIN when the tree
// must grow first (with *starting_id moved to the first id beyond it), -ENOSPC past 2^31 - 1
// or -ENOMEM.
static int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
		     struct idr *layer_idr)
{
	unsigned int id = *starting_id, oid, sh;
	struct idr_layer *p;
	int l, n, m;

restart:
	p = idp->top;
	l = idp->layers;
	pa[l--] = NULL;
	for (;;) {
		n = (id >> (IDR_BITS * l)) & IDR_MASK;
		m = find_next_zero_bit(p->bitmap, IDR_SIZE, n);
		if (m == IDR_SIZE) {
			// This layer is full from n on: continue at the next subtree one level up.
			l++;
			oid = id;
			id = (id | ((1U << (IDR_BITS * l)) - 1)) + 1;
			if (id > (unsigned int)idr_max(idp->layers)) {
				*starting_id = id;
				return -EAGAIN;
			}
			p = pa[l];
			BUG_ON(!p);
			// Still inside the same parent: go on from it; else from the top.
			sh = IDR_BITS * (l + 1);
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= MAX_IDR_BIT)
			return -ENOSPC;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			struct idr_layer *new_layer = idr_layer_alloc(gfp_mask, layer_idr);

			if (!new_layer)
				return -ENOMEM;
			new_layer->layer = l - 1;
			new_layer->prefix = id & idr_layer_prefix_mask(new_layer->layer);
			rcu_assign_pointer(p->ary[m], new_layer);
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return id;
}

static int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa,
			      gfp_t gfp_mask, struct idr *layer_idr)
{
	struct idr_layer *p, *new_layer;
	int layers, v, id = starting_id;
	unsigned long flags;

build_up:
	p = idp->top;
	layers = idp->layers;
	if (unlikely(!p)) {
		p = idr_layer_alloc(gfp_mask, layer_idr);
		if (!p)
			return -ENOMEM;
		p->layer = 0;
		layers = 1;
	}
	// Add layers on top while the id is beyond what the tree holds.
	while (id > idr_max(layers)) {
		layers++;
		if (!p->count) {
			// An empty tree grows by lifting its top layer.
			p->layer++;
			WARN_ON_ONCE(p->prefix);
			continue;
		}
		new_layer = idr_layer_alloc(gfp_mask, layer_idr);
		if (!new_layer) {
			// Take apart what was built on top of the published tree.
			spin_lock_irqsave(&idp->lock, flags);
			for (new_layer = p; p && p != idp->top; new_layer = p) {
				p = p->ary[0];
				new_layer->ary[0] = NULL;
				new_layer->count = 0;
				bitmap_clear(new_layer->bitmap, 0, IDR_SIZE);
				__move_to_free_list(idp, new_layer);
			}
			spin_unlock_irqrestore(&idp->lock, flags);
			return -ENOMEM;
		}
		new_layer->ary[0] = p;
		new_layer->count = 1;
		new_layer->layer = layers - 1;
		new_layer->prefix = id & idr_layer_prefix_mask(new_layer->layer);
		if (bitmap_full(p->bitmap, IDR_SIZE))
			__set_bit(0, new_layer->bitmap);
		p = new_layer;
	}
	rcu_assign_pointer(idp->top, p);
	idp->layers = layers;
	v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
	if (v == -EAGAIN)
		goto build_up;
	return v;
}

static void idr_fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa)
{
	// The hint is cleared again by free_layer() when the leaf goes.
	rcu_assign_pointer(idr->hint, pa[0]);
	rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (struct idr_layer *)ptr);
	pa[0]->count++;
	idr_mark_full(pa, id);
}

// ---- idr ------------------------------------------------------------------------------------------

void idr_preload(gfp_t gfp_mask)
{
	// A preload used from interrupt context would take layers another path counts on.
	WARN_ON_ONCE(in_interrupt());

	preempt_disable();
	// idr_alloc() checks its result anyway: a short preload list is no error.
	while (__this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
		struct idr_layer *new_layer;

		preempt_enable();
		new_layer = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
		preempt_disable();
		if (!new_layer)
			break;
		new_layer->ary[0] = __this_cpu_read(idr_preload_head);
		__this_cpu_write(idr_preload_head, new_layer);
		__this_cpu_inc(idr_preload_cnt);
	}
}
EXPORT_SYMBOL(idr_preload);

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int max = end > 0 ? end - 1 : INT_MAX; // inclusive
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int id;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if (unlikely(max < start))
		return -ENOSPC;

	id = idr_get_empty_slot(idr, start, pa, gfp_mask, NULL);
	if (unlikely(id < 0))
		return id;
	// Layers added on the way stay: the tree may need them again.
	if (unlikely(id > max))
		return -ENOSPC;
	idr_fill_slot(idr, ptr, id, pa);
	return id;
}
EXPORT_SYMBOL_GPL(idr_alloc);

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int id;

	id = idr_alloc(idr, ptr, max(start, idr->cur), end, gfp_mask);
	if (id == -ENOSPC)
		id = idr_alloc(idr, ptr, start, end, gfp_mask);
	if (likely(id >= 0))
		idr->cur = id < INT_MAX ? id + 1 : 0;
	return id;
}

static void idr_remove_warning(int id)
{
	WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

// Clears the full bits on the path to id and its slot; layers left empty go, leaf first.
static void sub_remove(struct idr *idp, int shift, int id)
{
	struct idr_layer *p = idp->top;
	struct idr_layer **pa[MAX_IDR_LEVEL + 1]; // the slots on the path, pa[1] = &idp->top
	struct idr_layer ***paa = &pa[0];
	struct idr_layer *to_free;
	int n;

	*paa = NULL;
	*++paa = &idp->top;

	while (shift > 0 && p) {
		n = (id >> shift) & IDR_MASK;
		__clear_bit(n, p->bitmap);
		*++paa = &p->ary[n];
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (unlikely(!p || !test_bit(n, p->bitmap))) {
		idr_remove_warning(id);
		return;
	}
	__clear_bit(n, p->bitmap);
	RCU_INIT_POINTER(p->ary[n], NULL);
	to_free = NULL;
	while (*paa && !--((**paa)->count)) {
		if (to_free)
			free_layer(idp, to_free);
		to_free = **paa;
		**paa-- = NULL;
	}
	if (!*paa)
		idp->layers = 0;
	if (to_free)
		free_layer(idp, to_free);
}

void idr_remove(struct idr *idp, int id)
{
	struct idr_layer *p, *to_free;

	if (id < 0)
		return;
	if (id > idr_max(idp->layers)) {
		idr_remove_warning(id);
		return;
	}

	sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
	// A top layer whose only child is in slot 0 is not needed: layers are only ever added
	// on top, so the child can be the top again.
	if (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
		to_free = idp->top;
		p = idp->top->ary[0];
		rcu_assign_pointer(idp->top, p);
		--idp->layers;
		to_free->count = 0;
		to_free->ary[0] = NULL;
		bitmap_clear(to_free->bitmap, 0, IDR_SIZE);
		free_layer(idp, to_free);
	}
}
EXPORT_SYMBOL(idr_remove);

static void free_subtree(struct idr *idp, struct idr_layer *p)
{
	if (p->layer > 0)
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				free_subtree(idp, p->ary[i]);
	free_layer(idp, p);
}

void idr_destroy(struct idr *idp)
{
	struct idr_layer *top = idp->top;

	RCU_INIT_POINTER(idp->top, NULL);
	idp->layers = 0;
	if (top)
		free_subtree(idp, top);
	while (idp->id_free_cnt) {
		struct idr_layer *p = get_from_free_list(idp);
		kmem_cache_free(idr_layer_cache, p);
	}
}

void *idr_find_slowpath(struct idr *idp, int id)
{
	struct idr_layer *p;
	int n;

	if (id < 0)
		return NULL;
	p = rcu_dereference_raw(idp->top);
	if (!p)
		return NULL;
	n = (p->layer + 1) * IDR_BITS;
	if (id > idr_max(p->layer + 1))
		return NULL;
	BUG_ON(n == 0);

	while (n > 0 && p) {
		n -= IDR_BITS;
		// A layer must sit at the depth its own field names.
		BUG_ON(n != p->layer * IDR_BITS);
		p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
	}
	return (void *)p;
}

// The lowest id >= start holding a non-NULL pointer, or -1. Each step walks down from the top
// (safe under RCU: it keeps no layer across steps) and skips whole empty subtrees.
static int idr_next_used(struct idr *idp, int start, void **ptrp)
{
	struct idr_layer *top = rcu_dereference_raw(idp->top);
	unsigned int id = start, max;

	if (!top || start < 0)
		return -1;
	max = idr_max(top->layer + 1);
	while (id <= max) {
		struct idr_layer *p = top;
		int l = top->layer;

		for (;;) {
			unsigned int sh = IDR_BITS * l;
			unsigned int n = (id >> sh) & IDR_MASK, m;
			struct idr_layer *child = NULL;

			for (m = n; m < IDR_SIZE; m++) {
				child = rcu_dereference_raw(p->ary[m]);
				if (child)
					break;
			}
			if (m == IDR_SIZE) {
				// Nothing left in this layer: go on after it.
				sh += IDR_BITS;
				if (sh >= 32)
					return -1;
				id = ((id >> sh) + 1) << sh;
				if (id == 0)
					return -1;
				break;
			}
			if (m != n)
				id = ((id >> sh) - n + m) << sh;
			if (l == 0) {
				if (id > max)
					return -1;
				*ptrp = child;
				return id;
			}
			p = child;
			l--;
		}
	}
	return -1;
}

void *idr_get_next(struct idr *idp, int *nextidp)
{
	void *p;
	int id = idr_next_used(idp, *nextidp, &p);

	if (id < 0)
		return NULL;
	*nextidp = id;
	return p;
}

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	void *p;
	int id = 0, error;

	while ((id = idr_next_used(idp, id, &p)) >= 0) {
		error = fn(id, p, data);
		if (error)
			return error;
		if (id == INT_MAX)
			break;
		id++;
	}
	return 0;
}

void *idr_replace(struct idr *idp, void *ptr, int id)
{
	struct idr_layer *p, *old_p;
	int n;

	if (id < 0)
		return ERR_PTR(-EINVAL);
	p = idp->top;
	if (!p)
		return ERR_PTR(-ENOENT);
	if (id > idr_max(p->layer + 1))
		return ERR_PTR(-ENOENT);

	n = p->layer * IDR_BITS;
	while (n > 0 && p) {
		p = p->ary[(id >> n) & IDR_MASK];
		n -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (unlikely(!p || !test_bit(n, p->bitmap)))
		return ERR_PTR(-ENOENT);

	old_p = p->ary[n];
	rcu_assign_pointer(p->ary[n], (struct idr_layer *)ptr);
	return old_p;
}

void idr_init(struct idr *idp)
{
	memset(idp, 0, sizeof(struct idr));
	spin_lock_init(&idp->lock);
}

bool idr_is_empty(struct idr *idp)
{
	void *p;

	return idr_next_used(idp, 0, &p) < 0;
}

void __init idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0,
					    SLAB_PANIC, NULL);
}

// ---- ida ------------------------------------------------------------------------------------------

static void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
	unsigned long flags;

	if (!ida->free_bitmap) {
		spin_lock_irqsave(&ida->idr.lock, flags);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = NULL;
		}
		spin_unlock_irqrestore(&ida->idr.lock, flags);
	}
	kfree(bitmap);
}

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	if (!__idr_pre_get(&ida->idr, gfp_mask))
		return 0;
	if (!ida->free_bitmap) {
		struct ida_bitmap *bitmap =
			(struct ida_bitmap *)kmalloc(sizeof(struct ida_bitmap), gfp_mask);
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	struct ida_bitmap *bitmap;
	unsigned long flags;
	int idr_id = starting_id / (int)IDA_BITMAP_BITS;
	int offset = starting_id % (int)IDA_BITMAP_BITS;
	int t, id;

	if (starting_id < 0)
		return -EINVAL;
restart:
	// A leaf slot whose bitmap is not full (bitmaps hang in the idr's leaf slots).
	t = idr_get_empty_slot(&ida->idr, idr_id, pa, GFP_NOWAIT, &ida->idr);
	if (t < 0)
		return t == -ENOMEM ? -EAGAIN : t;
	if ((u64)t * IDA_BITMAP_BITS >= MAX_IDR_BIT)
		return -ENOSPC;
	if (t != idr_id)
		offset = 0;
	idr_id = t;

	bitmap = (struct ida_bitmap *)pa[0]->ary[idr_id & IDR_MASK];
	if (!bitmap) {
		spin_lock_irqsave(&ida->idr.lock, flags);
		bitmap = ida->free_bitmap;
		ida->free_bitmap = NULL;
		spin_unlock_irqrestore(&ida->idr.lock, flags);
		if (!bitmap)
			return -EAGAIN;
		memset(bitmap, 0, sizeof(struct ida_bitmap));
		rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (struct idr_layer *)bitmap);
		pa[0]->count++;
	}

	t = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
	if (t == (int)IDA_BITMAP_BITS) {
		// Full from offset on: the next bitmap, from its start.
		idr_id++;
		offset = 0;
		goto restart;
	}
	id = idr_id * IDA_BITMAP_BITS + t;
	if ((unsigned int)id >= MAX_IDR_BIT)
		return -ENOSPC;

	__set_bit(t, bitmap->bitmap);
	if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
		idr_mark_full(pa, idr_id);
	*p_id = id;

	// An ida should stay small: give one spare layer back after each allocation.
	if (ida->idr.id_free_cnt || ida->free_bitmap) {
		struct idr_layer *p = get_from_free_list(&ida->idr);
		if (p)
			kmem_cache_free(idr_layer_cache, p);
	}
	return 0;
}

void ida_remove(struct ida *ida, int id)
{
	struct idr_layer *p = ida->idr.top;
	int shift = (ida->idr.layers - 1) * IDR_BITS;
	int idr_id = id / (int)IDA_BITMAP_BITS;
	int offset = id % (int)IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap;
	int n;

	if (id < 0 || idr_id > idr_max(ida->idr.layers))
		goto err;

	// Clear the full bits on the way down to the leaf.
	while (shift > 0 && p) {
		n = (idr_id >> shift) & IDR_MASK;
		__clear_bit(n, p->bitmap);
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	if (!p)
		goto err;

	n = idr_id & IDR_MASK;
	__clear_bit(n, p->bitmap);
	bitmap = (struct ida_bitmap *)p->ary[n];
	if (!bitmap || !test_bit(offset, bitmap->bitmap))
		goto err;

	__clear_bit(offset, bitmap->bitmap);
	if (--bitmap->nr_busy == 0) {
		// idr_remove expects the slot marked allocated.
		__set_bit(n, p->bitmap);
		idr_remove(&ida->idr, idr_id);
		free_bitmap(ida, bitmap);
	}
	return;

err:
	WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}

static int ida_free_one_bitmap(int, void *p, void *)
{
	kfree(p);
	return 0;
}

// The bitmaps of ids still allocated hang in the idr's leaves, which idr_destroy() leaves to
// their owner: free them first, or they would be lost.
void ida_destroy(struct ida *ida)
{
	idr_for_each(&ida->idr, ida_free_one_bitmap, NULL);
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = NULL;
}

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
	unsigned int max;
	unsigned long flags;
	int ret, id;

	BUG_ON((int)start < 0);
	BUG_ON((int)end < 0);
	if (end == 0) {
		max = 0x80000000; // beyond every id: no upper limit
	} else {
		BUG_ON(end < start);
		max = end - 1;
	}

again:
	if (!ida_pre_get(ida, gfp_mask))
		return -ENOMEM;

	spin_lock_irqsave(&simple_ida_lock, flags);
	ret = ida_get_new_above(ida, start, &id);
	if (!ret) {
		if ((unsigned int)id > max) {
			ida_remove(ida, id);
			ret = -ENOSPC;
		} else {
			ret = id;
		}
	}
	spin_unlock_irqrestore(&simple_ida_lock, flags);

	if (unlikely(ret == -EAGAIN))
		goto again;
	return ret;
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
	unsigned long flags;

	BUG_ON((int)id < 0);
	spin_lock_irqsave(&simple_ida_lock, flags);
	ida_remove(ida, id);
	spin_unlock_irqrestore(&simple_ida_lock, flags);
}

void ida_init(struct ida *ida)
{
	memset(ida, 0, sizeof(struct ida));
	idr_init(&ida->idr);
}
