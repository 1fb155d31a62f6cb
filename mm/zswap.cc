// zswap: the frontswap back end that keeps swapped-out pages compressed in a pool of memory,
// so that most swap-ins are a decompression instead of a device read. When the pool reaches
// its limit (`max_pool_percent` of RAM) the pool driver evicts its oldest objects, which zswap
// then writes to their slots on the device.
//
// An entry is referenced once by its tree from creation until its slot is invalidated, written
// back or stored again, and once more by each load or write-back in progress: the compressed
// data is used outside the tree lock, and the last reference frees it. Each swap area type has
// a tree, protected by its `lock`. Compression runs on the current CPU's transform and buffer:
// kernel code is not preempted, so the CPU cannot change while they are in use.
//
// Lock order: a tree's lock, then the pool driver's own (entries free their objects under the
// tree lock). The driver calls write-back without its lock held.
#define MODULE_PARAM_PREFIX "zswap."
#include <norvo/frontswap.h>
#include <norvo/zpool.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/writeback.h>
#include <norvo/rbtree.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include <norvo/crypto.h>
#include <crypto/compress.h>
#include <norvo/debugfs.h>
#include <norvo/moduleparam.h>
#include <norvo/math64.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include "zswap.h"

// ---- parameters and counters ---------------------------------------------------------------

#define ZSWAP_COMPRESSOR_DEFAULT "lzo"
#define ZSWAP_ZPOOL_DEFAULT "zbud"

static bool zswap_enabled;
module_param_named(enabled, zswap_enabled, bool, 0444);
static char *zswap_compressor = (char *)ZSWAP_COMPRESSOR_DEFAULT;
module_param_named(compressor, zswap_compressor, charp, 0444);
static char *zswap_zpool_type = (char *)ZSWAP_ZPOOL_DEFAULT;
module_param_named(zpool, zswap_zpool_type, charp, 0444);
unsigned int zswap_max_pool_percent = 20;
module_param_named(max_pool_percent, zswap_max_pool_percent, uint, 0644);

struct zswap_counters zswap_stats;
atomic_t zswap_stored_pages = ATOMIC_INIT(0);
u64 zswap_pool_total_size;

// ---- state ---------------------------------------------------------------------------------

struct zswap_entry {
	struct rb_node rbnode;
	unsigned long offset;
	int refcount;
	unsigned int length;
	unsigned long handle;
};

// In front of every stored object: which slot its data belongs to, for write-back.
struct zswap_header {
	swp_entry_t swpentry;
};
static_assert(sizeof(struct zswap_header) == 4, "a stored object is its data plus 4 bytes");

struct zswap_tree {
	struct rb_root rbroot;
	spinlock_t lock;
};

static struct zswap_tree *zswap_trees[MAX_SWAPFILES];
struct zpool *zswap_pool;
static struct kmem_cache *zswap_entry_cache;
static struct crypto_comp *__percpu *zswap_comp_pcpu_tfms;
// Room for the compressor's output, which can exceed the page for data that does not compress.
#define ZSWAP_DSTMEM_SIZE (2 * PAGE_SIZE)
static DEFINE_PER_CPU(u8 *, zswap_dstmem);

static void zswap_update_total_size(void)
{
	zswap_pool_total_size = zpool_get_total_size(zswap_pool);
}

// The limit is a product of a percentage that may be set at run time to anything and the
// number of RAM pages: it is taken in 64 bits, so that no large setting wraps to a small one.
bool zswap_is_full(void)
{
	const u64 limit = div_u64((u64)zswap_max_pool_percent * totalram_pages, 100);
	const u64 pages = (zswap_pool_total_size + PAGE_SIZE - 1) >> PAGE_SHIFT;

	return pages > limit;
}

// ---- entries and their trees ---------------------------------------------------------------

static struct zswap_entry *zswap_entry_cache_alloc(gfp_t gfp)
{
	struct zswap_entry *entry = (struct zswap_entry *)kmem_cache_alloc(zswap_entry_cache, gfp);

	if (!entry)
		return NULL;
	entry->refcount = 1;
	RB_CLEAR_NODE(&entry->rbnode);
	return entry;
}

static struct zswap_entry *zswap_rb_search(struct rb_root *root, unsigned long offset)
{
	struct rb_node *node = root->rb_node;

	while (node) {
		struct zswap_entry *entry = rb_entry(node, struct zswap_entry, rbnode);

		if (entry->offset > offset)
			node = node->rb_left;
		else if (entry->offset < offset)
			node = node->rb_right;
		else
			return entry;
	}
	return NULL;
}

// -EEXIST with the entry already there for the offset in *dupentry.
static int zswap_rb_insert(struct rb_root *root, struct zswap_entry *entry,
			   struct zswap_entry **dupentry)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;

	while (*link) {
		struct zswap_entry *my = rb_entry(*link, struct zswap_entry, rbnode);

		parent = *link;
		if (my->offset > entry->offset) {
			link = &(*link)->rb_left;
		} else if (my->offset < entry->offset) {
			link = &(*link)->rb_right;
		} else {
			*dupentry = my;
			return -EEXIST;
		}
	}
	rb_link_node(&entry->rbnode, parent, link);
	rb_insert_color(&entry->rbnode, root);
	return 0;
}

static void zswap_rb_erase(struct rb_root *root, struct zswap_entry *entry)
{
	if (!RB_EMPTY_NODE(&entry->rbnode)) {
		rb_erase(&entry->rbnode, root);
		RB_CLEAR_NODE(&entry->rbnode);
	}
}

static void zswap_free_entry(struct zswap_entry *entry)
{
	zpool_free(zswap_pool, entry->handle);
	kmem_cache_free(zswap_entry_cache, entry);
	atomic_dec(&zswap_stored_pages);
	zswap_update_total_size();
}

// Tree lock held.
static void zswap_entry_get(struct zswap_entry *entry) { entry->refcount++; }

// Tree lock held; the last reference unlinks and frees the entry.
static void zswap_entry_put(struct zswap_tree *tree, struct zswap_entry *entry)
{
	const int refcount = --entry->refcount;

	BUG_ON(refcount < 0);
	if (refcount == 0) {
		zswap_rb_erase(&tree->rbroot, entry);
		zswap_free_entry(entry);
	}
}

// Tree lock held.
static struct zswap_entry *zswap_entry_find_get(struct rb_root *root, unsigned long offset)
{
	struct zswap_entry *entry = zswap_rb_search(root, offset);

	if (entry)
		zswap_entry_get(entry);
	return entry;
}

// Decompresses an entry's data into a page: the length the compressor produced, or its error.
static int zswap_decompress(struct zswap_entry *entry, struct page *page, unsigned int *dlen)
{
	u8 *src = (u8 *)zpool_map_handle(zswap_pool, entry->handle, ZPOOL_MM_RO) +
		  sizeof(struct zswap_header);
	u8 *dst = (u8 *)kmap_atomic(page);
	struct crypto_comp *tfm = *per_cpu_ptr(zswap_comp_pcpu_tfms, get_cpu());
	int ret;

	*dlen = PAGE_SIZE;
	ret = crypto_comp_decompress(tfm, src, entry->length, dst, dlen);
	put_cpu();
	kunmap_atomic(dst);
	zpool_unmap_handle(zswap_pool, entry->handle);
	return ret;
}

// ---- write-back ----------------------------------------------------------------------------

// The pool driver's eviction of an object: its data goes to its slot on the device through a
// new swap-cache page, unless the slot is gone or its page is already in memory.
static int zswap_writeback_entry(struct zpool *pool, unsigned long handle)
{
	struct writeback_control wbc = {};
	struct zswap_header *zhdr;
	struct zswap_tree *tree;
	struct zswap_entry *entry;
	struct page *page;
	swp_entry_t swpentry;
	unsigned long offset;
	unsigned int dlen;
	bool new_page;
	int ret;

	zhdr = (struct zswap_header *)zpool_map_handle(pool, handle, ZPOOL_MM_RO);
	swpentry = zhdr->swpentry;
	zpool_unmap_handle(pool, handle);
	tree = zswap_trees[swp_type(swpentry)];
	offset = swp_offset(swpentry);
	if (!tree)
		return 0;

	spin_lock(&tree->lock);
	entry = zswap_entry_find_get(&tree->rbroot, offset);
	spin_unlock(&tree->lock);
	if (!entry)
		return 0; // invalidated meanwhile: nothing to write

	page = __read_swap_cache_async(swpentry, GFP_KERNEL, &new_page);
	if (!page) {
		ret = -ENOMEM;
		goto fail;
	}
	if (!new_page) {
		// Its data is in memory already; the pool keeps the object for now.
		put_page(page);
		ret = -EEXIST;
		goto fail;
	}
	ret = zswap_decompress(entry, page, &dlen);
	BUG_ON(ret || dlen != PAGE_SIZE);
	SetPageUptodate(page);
	// Written, it goes to the tail of the inactive list, first to be reclaimed.
	SetPageReclaim(page);
	wbc.sync_mode = WB_SYNC_NONE;
	__swap_writepage(page, &wbc, end_swap_bio_write);
	put_page(page);
	zswap_stats.written_back_pages++;

	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	// Still the slot's entry (not invalidated or stored again meanwhile): the device has its
	// data now, so the tree's reference goes too.
	if (entry == zswap_rb_search(&tree->rbroot, offset))
		zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return 0;

fail:
	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return ret;
}

// ---- the frontswap operations --------------------------------------------------------------

static int zswap_frontswap_store(unsigned type, unsigned long offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	struct zswap_entry *entry, *dupentry;
	struct zswap_header *zhdr;
	struct crypto_comp *tfm;
	unsigned int dlen = ZSWAP_DSTMEM_SIZE;
	unsigned long handle;
	u8 *src, *dst;
	int ret;

	if (!tree)
		return -ENODEV;
	if (zswap_is_full()) {
		zswap_stats.pool_limit_hit++;
		if (zpool_shrink(zswap_pool, 1, NULL)) {
			zswap_stats.reject_reclaim_fail++;
			return -ENOMEM;
		}
	}
	entry = zswap_entry_cache_alloc(GFP_KERNEL);
	if (!entry) {
		zswap_stats.reject_kmemcache_fail++;
		return -ENOMEM;
	}

	const int cpu = get_cpu();

	dst = per_cpu(zswap_dstmem, cpu);
	tfm = *per_cpu_ptr(zswap_comp_pcpu_tfms, cpu);
	src = (u8 *)kmap_atomic(page);
	ret = crypto_comp_compress(tfm, src, PAGE_SIZE, dst, &dlen);
	kunmap_atomic(src);
	if (ret) {
		ret = -EINVAL;
		goto put_dstmem;
	}
	// No waiting here: this CPU's buffer is in use, and a page that cannot be stored at once
	// goes to the device instead.
	ret = zpool_malloc(zswap_pool, dlen + sizeof(struct zswap_header),
			   GFP_NORETRY | GFP_NOWARN, &handle);
	if (ret == -ENOSPC) {
		zswap_stats.reject_compress_poor++;
		goto put_dstmem;
	}
	if (ret) {
		zswap_stats.reject_alloc_fail++;
		goto put_dstmem;
	}
	zhdr = (struct zswap_header *)zpool_map_handle(zswap_pool, handle, ZPOOL_MM_RW);
	zhdr->swpentry = swp_entry(type, offset);
	memcpy(zhdr + 1, dst, dlen);
	zpool_unmap_handle(zswap_pool, handle);
	put_cpu();

	entry->offset = offset;
	entry->handle = handle;
	entry->length = dlen;

	spin_lock(&tree->lock);
	while (zswap_rb_insert(&tree->rbroot, entry, &dupentry) == -EEXIST) {
		zswap_stats.duplicate_entry++;
		zswap_rb_erase(&tree->rbroot, dupentry);
		zswap_entry_put(tree, dupentry);
	}
	spin_unlock(&tree->lock);

	atomic_inc(&zswap_stored_pages);
	zswap_update_total_size();
	return 0;

put_dstmem:
	put_cpu();
	kmem_cache_free(zswap_entry_cache, entry);
	return ret;
}

// -1 when the slot's data is not here (written back): the device has it then.
static int zswap_frontswap_load(unsigned type, unsigned long offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	struct zswap_entry *entry;
	unsigned int dlen;
	int ret;

	spin_lock(&tree->lock);
	entry = zswap_entry_find_get(&tree->rbroot, offset);
	spin_unlock(&tree->lock);
	if (!entry)
		return -1;
	ret = zswap_decompress(entry, page, &dlen);
	// Data this compressor produced must come back.
	BUG_ON(ret);
	spin_lock(&tree->lock);
	zswap_entry_put(tree, entry);
	spin_unlock(&tree->lock);
	return 0;
}

static void zswap_frontswap_invalidate_page(unsigned type, unsigned long offset)
{
	struct zswap_tree *tree = zswap_trees[type];
	struct zswap_entry *entry;

	spin_lock(&tree->lock);
	entry = zswap_rb_search(&tree->rbroot, offset);
	if (entry) {
		zswap_rb_erase(&tree->rbroot, entry);
		zswap_entry_put(tree, entry);
	}
	spin_unlock(&tree->lock);
}

static void zswap_frontswap_invalidate_area(unsigned type)
{
	struct zswap_tree *tree = zswap_trees[type];
	struct zswap_entry *entry, *n;

	if (!tree)
		return;
	spin_lock(&tree->lock);
	rbtree_postorder_for_each_entry_safe(entry, n, &tree->rbroot, rbnode)
		zswap_free_entry(entry);
	tree->rbroot = RB_ROOT;
	spin_unlock(&tree->lock);
	kfree(tree);
	zswap_trees[type] = NULL;
}

static void zswap_frontswap_init(unsigned type)
{
	struct zswap_tree *tree = (struct zswap_tree *)kzalloc(sizeof(*tree), GFP_KERNEL);

	if (!tree) {
		pr_err("zswap: alloc failed, zswap disabled for swap type %d\n", type);
		return;
	}
	tree->rbroot = RB_ROOT;
	spin_lock_init(&tree->lock);
	zswap_trees[type] = tree;
}

static struct frontswap_ops zswap_frontswap_ops = {
	.init = zswap_frontswap_init,
	.store = zswap_frontswap_store,
	.load = zswap_frontswap_load,
	.invalidate_page = zswap_frontswap_invalidate_page,
	.invalidate_area = zswap_frontswap_invalidate_area,
};

static const struct zpool_ops zswap_zpool_ops = {
	.evict = zswap_writeback_entry,
};

// ---- per-CPU compression state -------------------------------------------------------------

static int __zswap_cpu_notifier(unsigned long action, unsigned long cpu)
{
	struct crypto_comp *tfm;
	u8 *dst;

	switch (action) {
	case CPU_UP_PREPARE:
		tfm = crypto_alloc_comp(zswap_compressor, 0, 0);
		if (IS_ERR(tfm)) {
			pr_err("zswap: can't allocate compressor transform\n");
			return NOTIFY_BAD;
		}
		*per_cpu_ptr(zswap_comp_pcpu_tfms, cpu) = tfm;
		dst = (u8 *)kmalloc(ZSWAP_DSTMEM_SIZE, GFP_KERNEL);
		if (!dst) {
			pr_err("zswap: can't allocate compressor buffer\n");
			crypto_free_comp(tfm);
			*per_cpu_ptr(zswap_comp_pcpu_tfms, cpu) = NULL;
			return NOTIFY_BAD;
		}
		per_cpu(zswap_dstmem, cpu) = dst;
		break;
	case CPU_DEAD:
	case CPU_UP_CANCELED:
		tfm = *per_cpu_ptr(zswap_comp_pcpu_tfms, cpu);
		if (tfm) {
			crypto_free_comp(tfm);
			*per_cpu_ptr(zswap_comp_pcpu_tfms, cpu) = NULL;
		}
		kfree(per_cpu(zswap_dstmem, cpu));
		per_cpu(zswap_dstmem, cpu) = NULL;
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static int zswap_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu)
{
	return __zswap_cpu_notifier(action, (unsigned long)pcpu);
}

static struct notifier_block zswap_cpu_notifier_block = {
	.notifier_call = zswap_cpu_notifier,
};

static int __init zswap_cpu_init(void)
{
	int cpu;

	cpu_maps_update_begin();
	for_each_online_cpu(cpu)
		if (__zswap_cpu_notifier(CPU_UP_PREPARE, (unsigned long)cpu) != NOTIFY_OK)
			goto cleanup;
	__register_cpu_notifier(&zswap_cpu_notifier_block);
	cpu_maps_update_done();
	return 0;

cleanup:
	for_each_online_cpu(cpu)
		__zswap_cpu_notifier(CPU_UP_CANCELED, (unsigned long)cpu);
	cpu_maps_update_done();
	return -ENOMEM;
}

static int __init zswap_comp_init(void)
{
	if (!crypto_has_alg(zswap_compressor, CRYPTO_T_COMPRESS, CRYPTO_F_TYPE_MASK)) {
		pr_info("zswap: %s compressor not available\n", zswap_compressor);
		zswap_compressor = (char *)ZSWAP_COMPRESSOR_DEFAULT;
		if (!crypto_has_alg(zswap_compressor, CRYPTO_T_COMPRESS, CRYPTO_F_TYPE_MASK))
			return -ENODEV;
	}
	pr_info("zswap: using %s compressor\n", zswap_compressor);
	zswap_comp_pcpu_tfms = alloc_percpu(struct crypto_comp *);
	return zswap_comp_pcpu_tfms ? 0 : -ENOMEM;
}

// ---- start-up ------------------------------------------------------------------------------

static struct dentry *zswap_debugfs_root;

static int __init zswap_debugfs_init(void)
{
	static const struct {
		const char *name;
		u64 *value;
	} files[] = {
		{ "pool_limit_hit", &zswap_stats.pool_limit_hit },
		{ "reject_reclaim_fail", &zswap_stats.reject_reclaim_fail },
		{ "reject_alloc_fail", &zswap_stats.reject_alloc_fail },
		{ "reject_kmemcache_fail", &zswap_stats.reject_kmemcache_fail },
		{ "reject_compress_poor", &zswap_stats.reject_compress_poor },
		{ "written_back_pages", &zswap_stats.written_back_pages },
		{ "duplicate_entry", &zswap_stats.duplicate_entry },
		{ "pool_total_size", &zswap_pool_total_size },
	};

	if (!debugfs_initialized())
		return -ENODEV;
	zswap_debugfs_root = debugfs_create_dir("zswap", NULL);
	if (!zswap_debugfs_root)
		return -ENOMEM;
	for (const auto &f : files)
		debugfs_create_u64(f.name, 0444, zswap_debugfs_root, f.value);
	// An atomic_t is one 32-bit word: read as such, it is the count.
	debugfs_create_u32("stored_pages", 0444, zswap_debugfs_root,
			   (u32 *)&zswap_stored_pages.counter);
	return 0;
}

static int __init init_zswap(void)
{
	const gfp_t gfp = GFP_NORETRY | GFP_NOWARN;

	if (!zswap_enabled)
		return 0;
	pr_info("zswap: loading zswap\n");
	zswap_pool = zpool_create_pool(zswap_zpool_type, "zswap", gfp, &zswap_zpool_ops);
	if (!zswap_pool && strcmp(zswap_zpool_type, ZSWAP_ZPOOL_DEFAULT)) {
		pr_info("zswap: %s zpool not available\n", zswap_zpool_type);
		zswap_zpool_type = (char *)ZSWAP_ZPOOL_DEFAULT;
		zswap_pool = zpool_create_pool(zswap_zpool_type, "zswap", gfp, &zswap_zpool_ops);
	}
	if (!zswap_pool) {
		pr_err("zswap: %s zpool not available\n", zswap_zpool_type);
		pr_err("zswap: zpool creation failed\n");
		goto error;
	}
	pr_info("zswap: using %s pool\n", zswap_zpool_type);

	zswap_entry_cache = kmem_cache_create("zswap_entry", sizeof(struct zswap_entry), 4, 0,
					      NULL);
	if (!zswap_entry_cache) {
		pr_err("zswap: entry cache creation failed\n");
		goto cachefail;
	}
	if (zswap_comp_init()) {
		pr_err("zswap: compressor initialization failed\n");
		goto compfail;
	}
	if (zswap_cpu_init()) {
		pr_err("zswap: per-cpu initialization failed\n");
		goto pcpufail;
	}
	frontswap_register_ops(&zswap_frontswap_ops);
	if (zswap_debugfs_init())
		pr_warn("zswap: debugfs initialization failed\n");
	return 0;

pcpufail:
	free_percpu(zswap_comp_pcpu_tfms);
	zswap_comp_pcpu_tfms = NULL;
compfail:
	kmem_cache_destroy(zswap_entry_cache);
	zswap_entry_cache = NULL;
cachefail:
	zpool_destroy_pool(zswap_pool);
	zswap_pool = NULL;
error:
	return -ENOMEM;
}
late_initcall(init_zswap);
