// The register cache core: chooses a back-end, builds the defaults, answers the access paths'
// cache reads and writes, and writes back what differs from the power-on defaults.
//
// Everything here runs with the map lock held, except the public entry points that take it.
// Cached values are in device format when the map has a value formatter, else CPU words.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/bsearch.h>
#include <norvo/bitops.h>
#include <trace/events/regmap.h>

// The back-ends a map can ask for. regcache_init takes the entry whose type equals
// map->cache_type, so a back-end has to be listed here to be selectable.
static const struct regcache_ops *const cache_types[] = {
	&regcache_rbtree_ops,
	&regcache_lzo_ops,
	&regcache_flat_ops,
};

// Builds map->reg_defaults from a raw image in which entry i is the value of register i times the
// stride, leaving out volatile registers. The image comes from the configuration or, failing that,
// from the device. The map lock must not be held, since regmap_raw_read takes it.
static int regcache_hw_init(struct regmap *map)
{
	unsigned int count = 0, j = 0;
	u32 bypass;
	int ret;

	if (!map->num_reg_defaults_raw)
		return -EINVAL;

	// This count sizes the array, so the filling loop at the end must skip exactly the same
	// registers or j would run past it.
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
		if (!regmap_volatile(map, i * (unsigned int)map->reg_stride))
			count++;
	// Nothing to cache: every register is volatile.
	if (!count) {
		map->cache_bypass = true;
		return 0;
	}

	map->num_reg_defaults = count;
	map->reg_defaults =
		(struct reg_default *)kmalloc_array(count, sizeof(struct reg_default), GFP_KERNEL);
	if (!map->reg_defaults)
		return -ENOMEM;

	if (!map->reg_defaults_raw) {
		void *raw;

		dev_warn(map->dev, "No cache defaults, reading back from HW\n");
		raw = kmalloc(map->cache_size_raw, GFP_KERNEL);
		if (!raw) {
			ret = -ENOMEM;
			goto err_free;
		}
		// The cache holds nothing yet, so the read has to bypass it. The previous setting comes
		// back whether or not the read succeeds.
		bypass = map->cache_bypass;
		map->cache_bypass = true;
		ret = regmap_raw_read(map, 0, raw, map->cache_size_raw);
		map->cache_bypass = bypass;
		if (ret < 0) {
			kfree(raw);
			goto err_free;
		}
		map->reg_defaults_raw = raw;
		// Records that the image was allocated here and has to be freed with the cache; one given
		// in the configuration is left to its owner.
		map->cache_free = true;
	}

	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * (unsigned int)map->reg_stride;

		if (regmap_volatile(map, reg))
			continue;
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
		j++;
	}
	return 0;

err_free:
	kfree(map->reg_defaults);
	map->reg_defaults = NULL;
	return ret;
}

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	unsigned int i;
	int ret;

	// Checked before the cache type, so off-stride defaults are refused even for an uncached map.
	// Stride 4 accepts 0x08 and rejects 0x0A.
	for (i = 0; i < config->num_reg_defaults; i++)
		if (config->reg_defaults[i].reg % (unsigned int)map->reg_stride)
			return -EINVAL;

	if (map->cache_type == REGCACHE_NONE) {
		map->cache_bypass = true;
		return 0;
	}

	for (i = 0; i < ARRAY_SIZE(cache_types); i++)
		if (cache_types[i]->type == map->cache_type)
			break;
	if (i == ARRAY_SIZE(cache_types)) {
		dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
		return -EINVAL;
	}

	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	map->reg_defaults_raw = config->reg_defaults_raw;
	// Widths are rounded up to whole bytes: 12-bit values take 2 bytes each, so 9 raw defaults
	// take 18.
	map->cache_word_size = (unsigned int)DIV_ROUND_UP(config->val_bits, 8);
	map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
	map->cache = NULL;
	map->cache_ops = cache_types[i];

	if (!map->cache_ops->read || !map->cache_ops->write || !map->cache_ops->name)
		return -EINVAL;

	if (config->reg_defaults) {
		if (!map->num_reg_defaults)
			return -EINVAL;
		map->reg_defaults = (struct reg_default *)kmalloc_array(
			map->num_reg_defaults, sizeof(struct reg_default), GFP_KERNEL);
		if (!map->reg_defaults)
			return -ENOMEM;
		// The list is copied, so the caller's array is not needed afterwards. Its order is kept,
		// and regcache_lookup_reg depends on it being ascending by register.
		memcpy(map->reg_defaults, config->reg_defaults,
		       map->num_reg_defaults * sizeof(struct reg_default));
	} else if (map->num_reg_defaults_raw) {
		ret = regcache_hw_init(map);
		if (ret < 0)
			return ret;
		// regcache_hw_init sets the flag when all registers are volatile. That is a success:
		// cache_ops stays set while map->cache stays NULL, a state that sync and drop test for.
		if (map->cache_bypass)
			return 0;
	}

	if (!map->max_register)
		map->max_register = map->num_reg_defaults_raw;

	if (map->cache_ops->init) {
		regmap_dbg(map, "Initializing %s cache\n", map->cache_ops->name);
		ret = map->cache_ops->init(map);
		if (ret)
			goto err_free;
	}
	return 0;

err_free:
	kfree(map->reg_defaults);
	map->reg_defaults = NULL;
	if (map->cache_free) {
		kfree((void *)map->reg_defaults_raw);
		map->reg_defaults_raw = NULL;
		map->cache_free = false;
	}
	return ret;
}

void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	kfree(map->reg_defaults);
	map->reg_defaults = NULL;
	if (map->cache_free) {
		kfree((void *)map->reg_defaults_raw);
		map->reg_defaults_raw = NULL;
		map->cache_free = false;
	}
	if (map->cache_ops->exit) {
		regmap_dbg(map, "Destroying %s cache\n", map->cache_ops->name);
		map->cache_ops->exit(map);
	}
	// With cache_ops cleared, later cache reads miss, cache writes do nothing, and a second exit
	// returns early.
	map->cache_ops = NULL;
}

// Gives -ENOSYS without a cache, -EINVAL for a volatile register, or the back-end's own error for
// a miss. _regmap_read treats them alike and turns to the device.
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	int ret;

	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return -ENOSYS;
	if (regmap_volatile(map, reg))
		return -EINVAL;
	ret = map->cache_ops->read(map, reg, value);
	if (ret == 0)
		trace_regmap_reg_read_cache(map, reg, *value);
	return ret;
}

// Unlike in regcache_read, having nowhere to store the value is a success: _regmap_write stops on
// an error, and the device write would be lost.
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return 0;
	if (regmap_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

static int regcache_default_cmp(const void *a, const void *b)
{
	const struct reg_default *ra = (const struct reg_default *)a;
	const struct reg_default *rb = (const struct reg_default *)b;

	// Compares instead of subtracting, because the difference of two unsigned register numbers may
	// not fit an int: 0x80000001 minus 0 would come out negative.
	return ra->reg > rb->reg ? 1 : ra->reg < rb->reg ? -1 : 0;
}

// Returns the index of reg in reg_defaults, or -ENOENT. The binary search needs the list sorted by
// register; in an unsorted one a listed register can be missed, and a sync would then write it
// even at its default.
int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	struct reg_default key = { .reg = reg, .def = 0 };
	struct reg_default *r;

	if (!map->reg_defaults)
		return -ENOENT;
	r = (struct reg_default *)bsearch(&key, map->reg_defaults, map->num_reg_defaults,
					  sizeof(struct reg_default), regcache_default_cmp);
	if (!r)
		return -ENOENT;
	return (int)(r - map->reg_defaults);
}

static bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	int idx = regcache_lookup_reg(map, reg);

	// A register still at its power-on default need not be written back.
	return !(idx >= 0 && map->reg_defaults[idx].def == val);
}

// The fallback for a back-end without a sync method. It visits registers one by one, and the first
// failed read or write ends it.
static int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	// A 64-bit cursor: a step past the last register number must not wrap to 0.
	for (u64 r = min; r <= max; r += (unsigned int)map->reg_stride) {
		unsigned int reg = (unsigned int)r, val;
		int ret;

		if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
			continue;
		ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		if (!regcache_reg_needs_sync(map, reg, val))
			continue;
		// Bypassing sends the value to the device instead of back into the cache, where cache_only
		// would stop it. Resetting to plain false is enough, since regcache_sync_common cleared
		// the flag beforehand and restores the caller's setting at the end.
		map->cache_bypass = true;
		ret = _regmap_write(map, reg, val);
		map->cache_bypass = false;
		if (ret) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
		regmap_dbg(map, "Synced register %#x, value %#x\n", reg, val);
	}
	return 0;
}

// Serves both the full and the region sync. The full one is skipped on a clean map, replays the
// patch and clears cache_dirty. A region sync runs regardless of the flag and leaves it alone,
// since registers outside the region may still differ.
static int regcache_sync_common(struct regmap *map, unsigned int min, unsigned int max,
				bool whole)
{
	const char *name = map->cache_ops->name;
	u32 bypass;
	int ret = 0;

	map_lock(map);
	bypass = map->cache_bypass;
	if (whole)
		regmap_dbg(map, "Syncing %s cache\n", name);
	else
		regmap_dbg(map, "Syncing %s cache from %d-%d\n", name, min, max);
	trace_regcache_sync(map, name, whole ? "start" : "start region");

	// A cache of only volatile registers was never built: nothing to write back.
	if ((whole && !map->cache_dirty) || !map->cache)
		goto out;

	map->async = true;
	if (whole) {
		// The patch goes first: it is what the device needs before any other register.
		map->cache_bypass = true;
		for (int i = 0; i < map->patch_regs; i++) {
			ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
			if (ret != 0) {
				dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg,
					map->patch[i].def, ret);
				goto out;
			}
		}
	}
	map->cache_bypass = false;

	if (map->cache_ops->sync)
		ret = map->cache_ops->sync(map, min, max);
	else
		ret = regcache_default_sync(map, min, max);
	// After a failure the flag stays set, so the next regcache_sync starts again from the patch.
	if (ret == 0 && whole)
		map->cache_dirty = false;

out:
	map->async = false;
	map->cache_bypass = bypass;
	map_unlock(map);
	regmap_async_complete(map);
	trace_regcache_sync(map, name, whole ? "stop" : "stop region");
	return ret;
}

int regcache_sync(struct regmap *map)
{
	if (!map->cache_ops)
		return -EINVAL;
	return regcache_sync_common(map, 0, map->max_register, true);
}

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (!map->cache_ops)
		return -EINVAL;
	return regcache_sync_common(map, min, max, false);
}

// Forgets the cached values from min to max, both inclusive, without touching the device. A
// back-end without a drop method gives -EINVAL; a cache that was never built gives 0.
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	int ret;

	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	map_lock(map);
	trace_regcache_drop_region(map, min, max);
	ret = map->cache ? map->cache_ops->drop(map, min, max) : 0;
	map_unlock(map);
	return ret;
}

void regcache_cache_only(struct regmap *map, bool enable)
{
	map_lock(map);
	// The two modes contradict each other: cache_only keeps writes off the device, cache_bypass
	// keeps them out of the cache. The clash is reported, but the new setting is applied all the
	// same.
	WARN_ON(map->cache_bypass && enable);
	map->cache_only = enable;
	trace_regmap_cache_only(map, enable);
	map_unlock(map);
}

void regcache_cache_bypass(struct regmap *map, bool enable)
{
	map_lock(map);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	trace_regmap_cache_bypass(map, enable);
	map_unlock(map);
}

// For when the device may have lost its register contents, as after a power cut. On a map not
// marked dirty, regcache_sync writes nothing.
void regcache_mark_dirty(struct regmap *map)
{
	map_lock(map);
	map->cache_dirty = true;
	map_unlock(map);
}

// Returns true when the slot already holds val and false when it was written. With a formatter the
// slot is in device format, which lets regcache_sync_block_raw send the block's memory as it is.
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
	u8 *p = (u8 *)base + map->cache_word_size * idx;

	if (regcache_get_val(map, base, idx) == val)
		return true;
	if (map->format.format_val) {
		map->format.format_val(p, val, 0);
		return false;
	}
	switch (map->cache_word_size) {
	case 1: {
		u8 x = (u8)val;
		memcpy(p, &x, 1);
		break;
	}
	case 2: {
		u16 x = (u16)val;
		memcpy(p, &x, 2);
		break;
	}
	case 4: {
		u32 x = val;
		memcpy(p, &x, 4);
		break;
	}
	default:
		BUG();
	}
	return false;
}

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
	const u8 *p = (const u8 *)base + map->cache_word_size * idx;

	if (!base)
		return (unsigned int)-EINVAL;
	if (map->format.parse_val)
		return map->format.parse_val(p);
	switch (map->cache_word_size) {
	case 1:
		return *p;
	case 2: {
		u16 x;
		memcpy(&x, p, 2);
		return x;
	}
	case 4: {
		u32 x;
		memcpy(&x, p, 4);
		return x;
	}
	default:
		BUG();
	}
	return (unsigned int)-1;
}

static bool regcache_reg_present(const unsigned long *present, unsigned int idx)
{
	return present && test_bit(idx, present);
}

static int regcache_sync_block_single(struct regmap *map, void *block,
				      unsigned long *cache_present, unsigned int block_base,
				      unsigned int start, unsigned int end)
{
	for (unsigned int i = start; i < end; i++) {
		unsigned int regtmp = block_base + i * (unsigned int)map->reg_stride;
		unsigned int val;
		int ret;

		if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp))
			continue;
		val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val))
			continue;
		map->cache_bypass = true;
		ret = _regmap_write(map, regtmp, val);
		map->cache_bypass = false;
		if (ret != 0) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", regtmp, ret);
			return ret;
		}
		regmap_dbg(map, "Synced register %#x, value %#x\n", regtmp, val);
	}
	return 0;
}

// Writes the open run, which starts at base and ends just before cur, and clears *data to mark it
// closed. With no run open it does nothing, so the caller can flush at each skipped register. Base
// 0x10, cur 0x18 and stride 2 make 4 registers, 0x10 to 0x16.
static int regcache_sync_block_raw_flush(struct regmap *map, const void **data,
					 unsigned int base, unsigned int cur)
{
	size_t val_bytes = map->format.val_bytes;
	size_t count;
	int ret;

	if (!*data)
		return 0;
	count = (cur - base) / (unsigned int)map->reg_stride;
	regmap_dbg(map, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", count * val_bytes,
		   (int)count, base, cur - (unsigned int)map->reg_stride);
	map->cache_bypass = true;
	ret = _regmap_raw_write(map, base, *data, count * val_bytes);
	if (ret)
		dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base,
			cur - (unsigned int)map->reg_stride, ret);
	map->cache_bypass = false;
	*data = NULL;
	return ret;
}

// Joins neighbouring registers that need writing into runs. An absent, unwriteable or
// default-valued register ends a run: if 0x10, 0x11 and 0x13 changed and 0x12 is at its default,
// two transfers go out.
static int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present,
				   unsigned int block_base, unsigned int start, unsigned int end)
{
	unsigned int regtmp = 0, base = 0;
	const void *data = NULL;
	int ret;

	for (unsigned int i = start; i < end; i++) {
		unsigned int val;

		regtmp = block_base + i * (unsigned int)map->reg_stride;
		if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp)) {
			ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret != 0)
				return ret;
			continue;
		}
		val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val)) {
			ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret != 0)
				return ret;
			continue;
		}
		if (!data) {
			data = regcache_get_val_addr(map, block, i);
			base = regtmp;
		}
	}
	// A run that reaches the end of the range is still open here, so cur is one stride past the
	// last register visited. For an empty range data is NULL and nothing is sent.
	return regcache_sync_block_raw_flush(map, &data, base,
					     regtmp + (unsigned int)map->reg_stride);
}

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
			unsigned int block_base, unsigned int start, unsigned int end)
{
	if (regmap_can_raw_write(map) && !map->use_single_rw)
		return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
	return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}
