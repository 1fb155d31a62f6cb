// The tree cache: blocks of consecutive registers in a red-black tree ordered by register, each
// with a presence bitmap. A write near an existing block grows that block rather than starting a
// new one, so a device's registers end up in few blocks and a sync writes each run of changed
// registers in one transfer.
//
// Nodes never overlap. All of it runs under the map lock; the debugfs file takes it too.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>

// One run of blklen registers from base_reg upwards, one map stride apart. Value i lies in block,
// and bit i of cache_present tells whether it is known. Growing or allocating a block can take in
// registers that were not yet written, so the bit must be tested before the value is used.
struct regcache_rbtree_node {
	void *block;
	unsigned long *cache_present;
	unsigned int base_reg;
	unsigned int blklen;
	struct rb_node node;
};

// The object behind map->cache. cached_rbnode is the node last found or written, which spares
// repeated accesses to one block the tree walk. The pointer stays valid because linked nodes are
// freed in regcache_rbtree_exit alone, and growing a node replaces its buffers but not the node
// itself.
struct regcache_rbtree_ctx {
	struct rb_root root;
	struct regcache_rbtree_node *cached_rbnode;
};

// The size of one node record as the merge distance and the debugfs summary count it.
static constexpr unsigned int RBTREE_NODE_BYTES = 28;
static constexpr unsigned int RBTREE_ROOT_BYTES = 8;

// The last register of the node, inclusive. blklen must be at least 1 or the subtraction wraps.
// Base 0x10, blklen 4 and stride 2 give 0x16.
static unsigned int rbnode_top(struct regmap *map, const struct regcache_rbtree_node *n)
{
	return n->base_reg + (n->blklen - 1) * (unsigned int)map->reg_stride;
}

static struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *n = ctx->cached_rbnode;
	struct rb_node *node;

	if (n && reg >= n->base_reg && reg <= rbnode_top(map, n))
		return n;
	node = ctx->root.rb_node;
	while (node) {
		n = rb_entry(node, struct regcache_rbtree_node, node);
		if (reg < n->base_reg) {
			node = node->rb_left;
		} else if (reg > rbnode_top(map, n)) {
			node = node->rb_right;
		} else {
			ctx->cached_rbnode = n;
			return n;
		}
	}
	return NULL;
}

static void regcache_rbtree_insert(struct regmap *map, struct rb_root *root,
				   struct regcache_rbtree_node *rbnode)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;

	while (*link) {
		struct regcache_rbtree_node *n = rb_entry(*link, struct regcache_rbtree_node, node);

		parent = *link;
		if (rbnode->base_reg < n->base_reg)
			link = &(*link)->rb_left;
		else if (rbnode->base_reg > rbnode_top(map, n))
			link = &(*link)->rb_right;
		else
			return;
	}
	rb_link_node(&rbnode->node, parent, link);
	rb_insert_color(&rbnode->node, root);
}

// -ENOENT covers both a register outside the nodes and one inside a node whose value was not
// stored yet. _regmap_read takes either as a miss.
static int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_rbtree_node *n = regcache_rbtree_lookup(map, reg);
	unsigned int idx;

	if (!n)
		return -ENOENT;
	idx = (reg - n->base_reg) / (unsigned int)map->reg_stride;
	if (!test_bit(idx, n->cache_present))
		return -ENOENT;
	*value = regcache_get_val(map, n->block, idx);
	return 0;
}

static void regcache_rbtree_set_register(struct regmap *map, struct regcache_rbtree_node *n,
					 unsigned int idx, unsigned int val)
{
	set_bit(idx, n->cache_present);
	regcache_set_val(map, n->block, idx, val);
}

// Grows node n to cover base_reg..top_reg and stores val for reg in it.
static int regcache_rbtree_insert_to_block(struct regmap *map, struct regcache_rbtree_node *n,
					   unsigned int base_reg, unsigned int top_reg,
					   unsigned int reg, unsigned int value)
{
	unsigned int stride = (unsigned int)map->reg_stride;
	unsigned int blklen = (top_reg - base_reg) / stride + 1;
	unsigned int pos = (reg - base_reg) / stride;
	// How many registers are added in front. A node at 0x10 with 3 registers and stride 1 that
	// takes in 0x0E gets blklen 5, pos 0 and offset 2, so old indexes 0 to 2 become 2 to 4. Taking
	// in 0x15 instead gives blklen 6, pos 5 and offset 0, and nothing moves.
	unsigned int offset = (n->base_reg - base_reg) / stride;
	unsigned long *present;
	void *blk;

	// A failed krealloc leaves the old buffer alive. If the bitmap then fails to grow, the block
	// is merely larger than blklen needs and the node still describes its old range.
	blk = krealloc(n->block, blklen * map->cache_word_size, GFP_KERNEL);
	if (!blk)
		return -ENOMEM;
	n->block = blk;

	if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(n->blklen)) {
		present = (unsigned long *)krealloc(n->cache_present,
						    BITS_TO_LONGS(blklen) * sizeof(long), GFP_KERNEL);
		if (!present)
			return -ENOMEM;
		// krealloc does not clear the added longs, and a stale bit would mark an unwritten
		// register as cached. Growth inside the last long needs no clearing, as bits past blklen
		// are still zero: with 64-bit longs, going from 60 to 64 registers stays in one long,
		// while 70 needs a second.
		memset(present + BITS_TO_LONGS(n->blklen), 0,
		       (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(n->blklen)) * sizeof(long));
	} else {
		present = n->cache_present;
	}

	// Registers added in front: move the old values and presence bits up behind them.
	if (pos == 0) {
		memmove((u8 *)blk + offset * map->cache_word_size, blk,
			n->blklen * map->cache_word_size);
		// Counts down because i + offset may be the index of a bit not yet moved; counting up
		// would overwrite it.
		for (unsigned int i = n->blklen; i-- > 0;) {
			if (test_bit(i, present))
				set_bit(i + offset, present);
			else
				clear_bit(i + offset, present);
		}
		// These slots now belong to the new front registers but still hold old data, so they are
		// marked absent. The bit of reg itself is set again below.
		for (unsigned int i = 0; i < offset; i++)
			clear_bit(i, present);
	}

	n->base_reg = base_reg;
	n->blklen = blklen;
	n->cache_present = present;
	regcache_rbtree_set_register(map, n, pos, value);
	return 0;
}

// Returns a node with no register marked present and not yet linked into the tree; the caller does
// both.
static struct regcache_rbtree_node *regcache_rbtree_node_alloc(struct regmap *map,
							       unsigned int reg)
{
	struct regcache_rbtree_node *n;

	n = (struct regcache_rbtree_node *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return NULL;

	// A readable range known from the table is likely to be filled: take it whole.
	if (map->rd_table) {
		for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const struct regmap_range *r = &map->rd_table->yes_ranges[i];

			// The first matching range decides the node's extent, not reg: with range 0x00 to 0x3C
			// and stride 4, a write to 0x10 allocates 16 slots starting at 0x00.
			if (reg >= r->range_min && reg <= r->range_max) {
				n->base_reg = r->range_min;
				n->blklen = (r->range_max - r->range_min) / (unsigned int)map->reg_stride + 1;
				break;
			}
		}
	}
	if (!n->blklen) {
		n->blklen = 1;
		n->base_reg = reg;
	}

	n->block = kmalloc_array(n->blklen, map->cache_word_size, GFP_KERNEL);
	if (!n->block)
		goto err_free;
	// The block is allocated without being filled, so the bitmap has to start at zero to keep
	// those values from being read.
	n->cache_present = (unsigned long *)kcalloc(BITS_TO_LONGS(n->blklen), sizeof(long),
						    GFP_KERNEL);
	if (!n->cache_present)
		goto err_free_block;
	return n;

err_free_block:
	kfree(n->block);
err_free:
	kfree(n);
	return NULL;
}

static int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
	unsigned int stride = (unsigned int)map->reg_stride;
	struct regcache_rbtree_node *n;
	unsigned int idx;
	int ret;

	n = regcache_rbtree_lookup(map, reg);
	if (n) {
		idx = (reg - n->base_reg) / stride;
		regcache_rbtree_set_register(map, n, idx, value);
		return 0;
	}

	// Look for a node within one node record's worth of values to extend.
	unsigned int max_dist = stride * RBTREE_NODE_BYTES / map->cache_word_size;
	// Clamped so that a low register number does not wrap below 0. With stride 1 and 4-byte values
	// max_dist is 28 / 4 = 7, so a write to 100 can extend a node that ends at 93.
	unsigned int min = reg > max_dist ? reg - max_dist : 0;
	unsigned int max = reg + max_dist;

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *r = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int base = r->base_reg, top = rbnode_top(map, r);

		if (base <= max && top >= min) {
			unsigned int new_base = reg < base ? reg : base;
			unsigned int new_top = reg > top ? reg : top;

			ret = regcache_rbtree_insert_to_block(map, r, new_base, new_top, reg, value);
			if (ret)
				return ret;
			ctx->cached_rbnode = r;
			return 0;
		}
	}

	n = regcache_rbtree_node_alloc(map, reg);
	if (!n)
		return -ENOMEM;
	regcache_rbtree_set_register(map, n, (reg - n->base_reg) / stride, value);
	regcache_rbtree_insert(map, &ctx->root, n);
	ctx->cached_rbnode = n;
	return 0;
}

// Also undoes a partly filled cache for regcache_rbtree_init, and accepts a map whose cache was
// never built.
static int regcache_rbtree_exit(struct regmap *map)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct rb_node *next;

	if (!ctx)
		return 0;
	next = rb_first(&ctx->root);
	while (next) {
		struct regcache_rbtree_node *n = rb_entry(next, struct regcache_rbtree_node, node);

		// The successor is fetched before n is erased and freed.
		next = rb_next(&n->node);
		rb_erase(&n->node, &ctx->root);
		kfree(n->cache_present);
		kfree(n->block);
		kfree(n);
	}
	kfree(ctx);
	map->cache = NULL;
	return 0;
}

static int regcache_rbtree_init(struct regmap *map)
{
	struct regcache_rbtree_ctx *ctx;
	int ret;

	ctx = (struct regcache_rbtree_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->root = RB_ROOT;
	ctx->cached_rbnode = NULL;
	map->cache = ctx;

	// map->cache has to be set before this loop, because regcache_rbtree_write finds the tree
	// through it.
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret) {
			regcache_rbtree_exit(map);
			return ret;
		}
	}
	return 0;
}

// The indexes of node n that lie in [min, max]: start inclusive, end exclusive.
static void rbnode_clip(struct regmap *map, struct regcache_rbtree_node *n, unsigned int min,
			unsigned int max, unsigned int *start, unsigned int *end)
{
	unsigned int stride = (unsigned int)map->reg_stride;

	*start = min > n->base_reg ? (min - n->base_reg) / stride : 0;
	*end = max < rbnode_top(map, n) ? (max - n->base_reg) / stride + 1 : n->blklen;
}

static int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
	int ret;

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int start, end;

		// The walk is in ascending order: nodes wholly below min are skipped, and the first one
		// above max ends it.
		if (rbnode_top(map, n) < min)
			continue;
		if (n->base_reg > max)
			break;
		rbnode_clip(map, n, min, max, &start, &end);
		ret = regcache_sync_block(map, n->block, n->cache_present, n->base_reg, start, end);
		if (ret != 0)
			return ret;
	}
	// Asynchronous writes started above may still be reading straight from the node blocks, so
	// they are waited for while the lock keeps those blocks from being changed or reallocated. A
	// failure they recorded becomes the result, and a full sync then leaves the map dirty.
	return regmap_async_complete(map);
}

// Clears presence bits and keeps the nodes, so a later write to a dropped register needs no
// allocation.
static int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int start, end;

		if (rbnode_top(map, n) < min)
			continue;
		if (n->base_reg > max)
			break;
		rbnode_clip(map, n, min, max, &start, &end);
		for (unsigned int i = start; i < end; i++)
			clear_bit(i, n->cache_present);
	}
	return 0;
}

static int rbtree_show(struct seq_file *s, void *ignored)
{
	struct regmap *map = (struct regmap *)s->private_;
	struct regcache_rbtree_ctx *ctx;
	unsigned int nodes = 0, registers = 0;
	size_t mem_size = RBTREE_ROOT_BYTES;

	(void)ignored;
	map_lock(map);
	ctx = (struct regcache_rbtree_ctx *)map->cache;
	for (struct rb_node *node = ctx ? rb_first(&ctx->root) : NULL; node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);

		mem_size += RBTREE_NODE_BYTES + n->blklen * map->cache_word_size +
			    BITS_TO_LONGS(n->blklen) * sizeof(long);
		seq_printf(s, "%x-%x (%d)\n", n->base_reg, rbnode_top(map, n), n->blklen);
		nodes++;
		// Counts slots, including those of absent registers, so the total can exceed the number of
		// values actually cached.
		registers += n->blklen;
	}
	seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes,
		   registers, nodes ? registers / nodes : 0, mem_size);
	map_unlock(map);
	return 0;
}

static int rbtree_open(struct inode *inode, struct file *file)
{
	return single_open(file, rbtree_show, inode->i_private);
}

static const struct file_operations rbtree_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rbtree_open,
	.release = single_release,
};

static void rbtree_debugfs_init(struct regmap *map)
{
	debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = regcache_rbtree_init,
	.exit = regcache_rbtree_exit,
	.debugfs_init = rbtree_debugfs_init,
	.read = regcache_rbtree_read,
	.write = regcache_rbtree_write,
	.sync = regcache_rbtree_sync,
	.drop = regcache_rbtree_drop,
};
