// The register-map operations drivers call: single reads and writes, read-modify-write, raw and
// bulk transfers, multi-register writes and patches, asynchronous writes with their completion,
// and register fields.
//
// Each public operation holds the map lock from its first check to its last bus call (the
// asynchronous variants only until the write is started); async_lock (interrupts off) guards
// the asynchronous-write lists against the bus's completion routine.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <trace/events/regmap.h>

// Tells whether the whole run can be read from the device without regard to the cache. One
// non-volatile register makes it false; num 0 gives true.
static bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
	for (size_t i = 0; i < num; i++)
		if (!regmap_volatile(map, reg + (unsigned int)i * map->reg_stride))
			return false;
	return true;
}

// ---- single registers ---------------------------------------------------------------------------

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_writeable(map, reg))
		return -EIO;
	// The cache comes first, so a failure there also stops the device write. With cache_only the
	// value stays in the cache and the map turns dirty for a later regcache_sync. Bypassing skips
	// the cache_only test as well, which is how a sync reaches the device. With defer_caching both
	// steps are skipped here; _regmap_raw_write has its own.
	if (!map->cache_bypass && !map->defer_caching) {
		ret = regcache_write(map, reg, val);
		if (ret != 0)
			return ret;
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	trace_regmap_reg_write(map, reg, val);
	return map->reg_write(_regmap_map_get_context(map), reg, val);
}

// Any cache failure, be it a volatile register or a missing value, falls through to the device. In
// cache_only mode the device must not be touched, so a miss becomes -EBUSY.
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	int ret;

	if (!map->cache_bypass) {
		ret = regcache_read(map, reg, val);
		if (ret == 0)
			return 0;
	}
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;
	ret = map->reg_read(_regmap_map_get_context(map), reg, val);
	if (ret == 0)
		trace_regmap_reg_read(map, reg, *val);
	// Fills the cache for the next read. The result is ignored, since the value has been read
	// whether or not it can be cached.
	if (ret == 0 && !map->cache_bypass)
		regcache_write(map, reg, *val);
	return ret;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_stride_ok(map, reg))
		return -EINVAL;
	map_lock(map);
	ret = _regmap_write(map, reg, val);
	map_unlock(map);
	return ret;
}

// The async flag belongs to the map, not the call, so it is set and cleared under the lock; left
// set, it would make the next caller's write asynchronous too. When the bus writes asynchronously,
// 0 means that the write was started, and regmap_async_complete reports a later failure.
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_stride_ok(map, reg))
		return -EINVAL;
	map_lock(map);
	map->async = true;
	ret = _regmap_write(map, reg, val);
	map->async = false;
	map_unlock(map);
	return ret;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	int ret;

	if (!regmap_stride_ok(map, reg))
		return -EINVAL;
	map_lock(map);
	ret = _regmap_read(map, reg, val);
	map_unlock(map);
	return ret;
}

// With the register at 0xA5, mask 0x0F and val 0x3C, the new value is 0xA0 | 0x0C = 0xAC. An
// unchanged value is not written. *change becomes true once a write is attempted, even if it
// fails, and is left untouched when the read fails.
int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask,
			       unsigned int val, bool *change)
{
	unsigned int orig, tmp;
	int ret;

	ret = _regmap_read(map, reg, &orig);
	if (ret != 0)
		return ret;
	tmp = (orig & ~mask) | (val & mask);
	if (tmp != orig) {
		ret = _regmap_write(map, reg, tmp);
		if (change)
			*change = true;
	} else if (change) {
		*change = false;
	}
	return ret;
}

// One lock spans the read and the write, so two callers changing different bits of a register
// cannot undo each other's work.
static int regmap_update_bits_common(struct regmap *map, unsigned int reg, unsigned int mask,
				     unsigned int val, bool *change, bool async)
{
	int ret;

	map_lock(map);
	map->async = async;
	ret = _regmap_update_bits(map, reg, mask, val, change);
	map->async = false;
	map_unlock(map);
	return ret;
}

int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	return regmap_update_bits_common(map, reg, mask, val, NULL, false);
}

int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask,
			     unsigned int val)
{
	return regmap_update_bits_common(map, reg, mask, val, NULL, true);
}

int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask,
			     unsigned int val, bool *change)
{
	return regmap_update_bits_common(map, reg, mask, val, change, false);
}

int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
				   unsigned int val, bool *change)
{
	return regmap_update_bits_common(map, reg, mask, val, change, true);
}

// ---- raw and bulk transfers ---------------------------------------------------------------------

int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	struct regmap_range_node *range;
	size_t val_bytes = map->format.val_bytes;
	size_t hdr = map->format.reg_bytes + map->format.pad_bytes;
	// work_buf holds the address, the padding and room for a value. work_val points at that room,
	// and comparing val with it further down tells whether the value already sits behind the
	// address.
	void *work_val = (u8 *)map->work_buf + hdr;
	size_t val_count = val_len / val_bytes;
	unsigned long flags;
	void *buf;
	int ret = -ENOTSUPP;

	// The whole block is checked before anything is cached or sent, so a refusal leaves no partial
	// change.
	if (map->writeable_reg)
		for (size_t i = 0; i < val_count; i++)
			if (!map->writeable_reg(map->dev, reg + (unsigned int)i * map->reg_stride))
				return -EINVAL;

	// val is in device format and has to be parsed into CPU values for regcache_write. The sync
	// code sets cache_bypass, so its data is not fed back into the cache.
	if (!map->cache_bypass && map->format.parse_val) {
		for (size_t i = 0; i < val_count; i++) {
			unsigned int r = reg + (unsigned int)i * map->reg_stride;
			unsigned int ival = map->format.parse_val((const u8 *)val + i * val_bytes);

			ret = regcache_write(map, r, ival);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}

	range = _regmap_range_lookup(map, reg);
	if (range) {
		size_t val_num = val_count;
		// Position in the window and registers left in it. With range_min 0x100, window_len 16 and
		// 10 values from 0x10A, the offset is 10 and the residue 6: the loop sends 6 values
		// through a nested call, then 4 remain from 0x110 at offset 0, which fit and are sent
		// below.
		size_t win_offset = (reg - range->range_min) % range->window_len;
		size_t win_residue = range->window_len - win_offset;

		// A transfer never crosses a page: split it at each window end.
		while (val_num > win_residue) {
			regmap_dbg(map, "Writing window %d/%zu\n", (int)win_residue, val_num);
			ret = _regmap_raw_write(map, reg, val, win_residue * val_bytes);
			if (ret != 0)
				return ret;
			reg += (unsigned int)win_residue;
			val_num -= win_residue;
			val = (const u8 *)val + win_residue * val_bytes;
			val_len -= win_residue * val_bytes;
			win_offset = (reg - range->range_min) % range->window_len;
			win_residue = range->window_len - win_offset;
		}
		// reg is passed by address so that it can be changed to its place in the window; the
		// address must therefore be formatted after this call.
		ret = _regmap_select_page(map, &reg, range, (unsigned int)val_num);
		if (ret != 0)
			return ret;
	}

	map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
	((u8 *)map->work_buf)[0] |= map->write_flag_mask;

	// One value goes behind the address so that the message is one buffer.
	if (val != work_val && val_len == val_bytes) {
		memcpy(work_val, val, val_bytes);
		val = work_val;
	}

	if (map->async && map->bus->async_write) {
		struct regmap_async *async;

		trace_regmap_async_write_start(map, reg, (int)val_len);
		// Finished writes leave their records on async_free, buffer included, for reuse here. The
		// completion routine changes these lists too, hence the spinlock, which is released before
		// anything is allocated.
		spin_lock_irqsave(&map->async_lock, flags);
		async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
		if (async)
			list_del(&async->list);
		spin_unlock_irqrestore(&map->async_lock, flags);

		if (!async) {
			async = map->bus->async_alloc();
			if (!async)
				return -ENOMEM;
			async->work_buf = kzalloc(map->format.buf_size, regmap_map_gfp(map) | __GFP_DMA);
			if (!async->work_buf) {
				kfree(async);
				return -ENOMEM;
			}
		}
		async->map = map;
		// The next operation may overwrite work_buf as soon as the map lock is released, so the
		// message head gets a buffer of its own. A single value travels with it; a longer block is
		// not copied.
		memcpy(async->work_buf, map->work_buf, hdr + val_bytes);

		// Queued before the bus is called, because the write may complete before async_write
		// returns, and completion moves the record off async_list.
		spin_lock_irqsave(&map->async_lock, flags);
		list_add_tail(&async->list, &map->async_list);
		spin_unlock_irqrestore(&map->async_lock, flags);

		if (val != work_val)
			ret = map->bus->async_write(map->bus_context, async->work_buf, hdr, val, val_len,
						    async);
		else
			ret = map->bus->async_write(map->bus_context, async->work_buf, hdr + val_len,
						    NULL, 0, async);
		if (ret != 0) {
			dev_err(map->dev, "Failed to schedule write: %d\n", ret);
			spin_lock_irqsave(&map->async_lock, flags);
			// The write was not started, so the record is taken back here; left on async_list, it
			// would keep regmap_async_complete waiting.
			list_move(&async->list, &map->async_free);
			spin_unlock_irqrestore(&map->async_lock, flags);
		}
		return ret;
	}

	trace_regmap_hw_write_start(map, reg, (int)val_count);
	if (val == work_val)
		ret = map->bus->write(map->bus_context, map->work_buf, hdr + val_len);
	else if (map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, map->work_buf, hdr, val, val_len);
	else
		ret = -ENOTSUPP;

	// The bus cannot gather: linearise the message ourselves.
	if (ret == -ENOTSUPP) {
		size_t len = hdr + val_len;

		buf = kzalloc(len, regmap_map_gfp(map));
		if (!buf)
			return -ENOMEM;
		// Just the address bytes are copied; kzalloc has already zeroed the padding between them
		// and the values.
		memcpy(buf, map->work_buf, map->format.reg_bytes);
		memcpy((u8 *)buf + hdr, val, val_len);
		ret = map->bus->write(map->bus_context, buf, len);
		kfree(buf);
	}
	trace_regmap_hw_write_done(map, reg, (int)val_count);
	return ret;
}

static int regmap_raw_write_common(struct regmap *map, unsigned int reg, const void *val,
				   size_t val_len, bool async)
{
	int ret;

	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	// The synchronous form leaves the start register to the device; the asynchronous one,
	// whose message outlives the call, is held to the stride.
	if (async && !regmap_stride_ok(map, reg))
		return -EINVAL;
	map_lock(map);
	map->async = async;
	ret = _regmap_raw_write(map, reg, val, val_len);
	map->async = false;
	map_unlock(map);
	return ret;
}

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	return regmap_raw_write_common(map, reg, val, val_len, false);
}

// When the bus writes asynchronously and val_len is more than one value, the bus reads from val
// itself, so the buffer must stay valid and unchanged until regmap_async_complete returns.
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	return regmap_raw_write_common(map, reg, val, val_len, true);
}

// Both paths deliver values in device format. A single non-volatile register in the range sends
// the whole read through _regmap_read, so that values the device has not yet received are seen.
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_count = val_len / val_bytes;
	unsigned int v;
	int ret = 0;

	if (!map->bus)
		return -EINVAL;
	if (val_len % val_bytes)
		return -EINVAL;
	if (!regmap_stride_ok(map, reg))
		return -EINVAL;

	map_lock(map);
	if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass ||
	    map->cache_type == REGCACHE_NONE) {
		ret = _regmap_raw_read(map, reg, val, val_len);
	} else {
		// Mostly cache hits: one register at a time, formatted back to device order.
		for (size_t i = 0; i < val_count; i++) {
			ret = _regmap_read(map, reg + (unsigned int)i * map->reg_stride, &v);
			if (ret != 0)
				break;
			map->format.format_val((u8 *)val + i * val_bytes, v, 0);
		}
	}
	map_unlock(map);
	return ret;
}

// Stores v as a CPU word of the map's value size, the layout of both bulk-read paths.
static void regmap_put_cpu_word(void *buf, size_t bytes, unsigned int v)
{
	switch (bytes) {
	case 1: {
		u8 x = (u8)v;
		memcpy(buf, &x, 1);
		break;
	}
	case 2: {
		u16 x = (u16)v;
		memcpy(buf, &x, 2);
		break;
	}
	case 4: {
		u32 x = v;
		memcpy(buf, &x, 4);
		break;
	}
	}
}

// Like regmap_raw_read, but delivers words in CPU order. The lock is taken by the calls made
// inside, so the caller must not hold it, and in the register-by-register paths another writer can
// come in between two elements.
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	bool vol = regmap_volatile_range(map, reg, val_count);
	int ret = 0;

	if (!regmap_stride_ok(map, reg))
		return -EINVAL;

	// The quick path reads device-format data into the caller's buffer and converts it there. It
	// is taken when no value in the range can come from the cache.
	if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
		if (map->use_single_rw) {
			for (size_t i = 0; i < val_count; i++) {
				ret = regmap_raw_read(map, reg + (unsigned int)i * map->reg_stride,
						      (u8 *)val + i * val_bytes, val_bytes);
				if (ret != 0)
					return ret;
			}
		} else {
			ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
			if (ret != 0)
				return ret;
		}
		for (size_t i = 0; i < val_count; i++)
			map->format.parse_inplace((u8 *)val + i * val_bytes);
		return 0;
	}
	// regmap_put_cpu_word stores nothing for other sizes, so they have to be refused before the
	// loop.
	if (val_bytes != 1 && val_bytes != 2 && val_bytes != 4)
		return -EINVAL;
	for (size_t i = 0; i < val_count; i++) {
		unsigned int v;

		ret = regmap_read(map, reg + (unsigned int)i * map->reg_stride, &v);
		if (ret != 0)
			return ret;
		regmap_put_cpu_word((u8 *)val + i * val_bytes, val_bytes, v);
	}
	return 0;
}

// val holds CPU-order words. Without a bus, or with use_single_rw, they are written one by one; an
// error ends the loop and the elements before it stay written. Otherwise the block goes out as one
// raw write.
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	void *wval;
	int ret = 0;

	if (map->bus && !map->format.parse_inplace)
		return -EINVAL;
	if (!regmap_stride_ok(map, reg))
		return -EINVAL;

	if (!map->bus || map->use_single_rw) {
		map_lock(map);
		for (size_t i = 0; i < val_count; i++) {
			const u8 *p = (const u8 *)val + i * val_bytes;
			unsigned int ival;

			switch (val_bytes) {
			case 1:
				ival = *p;
				break;
			case 2: {
				u16 x;
				memcpy(&x, p, 2);
				ival = x;
				break;
			}
			case 4: {
				u32 x;
				memcpy(&x, p, 4);
				ival = x;
				break;
			}
			default:
				ret = -EINVAL;
				goto out;
			}
			ret = _regmap_write(map, reg + (unsigned int)i * map->reg_stride, ival);
			if (ret != 0)
				goto out;
		}
out:
		map_unlock(map);
		return ret;
	}

	if (!val_count)
		return -EINVAL;
	// The caller's data is const, so the conversion to device order is done in a copy.
	wval = kmalloc(val_count * val_bytes, GFP_KERNEL);
	if (!wval) {
		dev_err(map->dev, "Error in memory allocation\n");
		return -ENOMEM;
	}
	memcpy(wval, val, val_count * val_bytes);
	// The in-place parsers are their own inverse: a byte swap or nothing.
	for (size_t i = 0; i < val_count; i++)
		map->format.parse_inplace((u8 *)wval + i * val_bytes);
	map_lock(map);
	// This is a synchronous write, so the bus no longer needs wval when it returns and the copy
	// can be freed.
	ret = _regmap_raw_write(map, reg, wval, val_bytes * val_count);
	map_unlock(map);
	kfree(wval);
	return ret;
}

// ---- multi-register writes and patches ----------------------------------------------------------

static int _regmap_raw_multi_reg_write(struct regmap *map, const struct reg_default *regs,
				       size_t num_regs)
{
	size_t reg_bytes = map->format.reg_bytes, pad_bytes = map->format.pad_bytes;
	size_t val_bytes = map->format.val_bytes;
	size_t pair_size = reg_bytes + pad_bytes + val_bytes;
	size_t len = pair_size * num_regs;
	u8 *buf, *u;
	int ret;

	if (!len)
		return -EINVAL;
	buf = (u8 *)kzalloc(len, regmap_map_gfp(map));
	if (!buf)
		return -ENOMEM;
	// The message is a row of address, padding and value groups: with 1 address byte, no padding
	// and 2 value bytes, 4 registers make 12 bytes.
	u = buf;
	for (size_t i = 0; i < num_regs; i++) {
		map->format.format_reg(u, regs[i].reg, (unsigned int)map->reg_shift);
		u += reg_bytes + pad_bytes;
		map->format.format_val(u, regs[i].def, 0);
		u += val_bytes;
	}
	buf[0] |= map->write_flag_mask;
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_start(map, regs[i].reg, 1);
	ret = map->bus->write(map->bus_context, buf, len);
	kfree(buf);
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_done(map, regs[i].reg, 1);
	return ret;
}

static unsigned int _regmap_register_page(struct regmap *map, unsigned int reg,
					  struct regmap_range_node *range)
{
	(void)map;
	return (reg - range->range_min) / range->window_len;
}

// Sends the pairs in order, cutting the list where the page number changes. With range_min 0x100
// and window_len 16, registers 0x101, 0x105 and 0x112 are on pages 0, 0 and 1: the first two go
// out together before page 1 is selected for the third.
static int _regmap_range_multi_paged_reg_write(struct regmap *map, struct reg_default *regs,
					       size_t num_regs)
{
	size_t n = 0, base = 0;
	unsigned int this_page = 0;
	int ret;

	for (size_t i = 0; i < num_regs; i++) {
		unsigned int reg = regs[i].reg;
		struct regmap_range_node *range = _regmap_range_lookup(map, reg);

		if (range) {
			unsigned int page = _regmap_register_page(map, reg, range);

			// A new page ends the run collected so far: its pairs must reach the
			// device while the selector still shows their page.
			if (i > 0 && page != this_page) {
				ret = _regmap_raw_multi_reg_write(map, &regs[base], n);
				if (ret != 0)
					return ret;
				base += n;
				n = 0;
			}
			this_page = page;
			ret = _regmap_select_page(map, &regs[i].reg, range, 1);
			if (ret != 0)
				return ret;
		}
		n++;
	}
	if (n > 0)
		return _regmap_raw_multi_reg_write(map, &regs[base], n);
	return 0;
}

// The caller holds the map lock. Without can_multi_write the registers are written one at a time,
// and an error leaves the earlier ones written.
static int _regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs,
				   size_t num_regs)
{
	int ret;

	if (!map->can_multi_write) {
		for (size_t i = 0; i < num_regs; i++) {
			ret = _regmap_write(map, regs[i].reg, regs[i].def);
			if (ret != 0)
				return ret;
		}
		return 0;
	}
	if (!map->format.parse_inplace)
		return -EINVAL;
	if (map->writeable_reg)
		for (size_t i = 0; i < num_regs; i++) {
			if (!map->writeable_reg(map->dev, regs[i].reg))
				return -EINVAL;
			if (!regmap_stride_ok(map, regs[i].reg))
				return -EINVAL;
		}
	// The whole list enters the cache before the device is touched, which lets cache_only mode end
	// here.
	if (!map->cache_bypass) {
		for (size_t i = 0; i < num_regs; i++) {
			ret = regcache_write(map, regs[i].reg, regs[i].def);
			if (ret != 0) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n",
					regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	for (size_t i = 0; i < num_regs; i++) {
		if (_regmap_range_lookup(map, regs[i].reg)) {
			struct reg_default *copy;

			// Selecting a page can rewrite the register numbers in the list, and regs is const, so
			// a copy is handed over. One paged register is enough to send the whole list that way.
			copy = (struct reg_default *)kmalloc(num_regs * sizeof(*copy), regmap_map_gfp(map));
			if (!copy)
				return -ENOMEM;
			memcpy(copy, regs, num_regs * sizeof(*copy));
			ret = _regmap_range_multi_paged_reg_write(map, copy, num_regs);
			kfree(copy);
			return ret;
		}
	}
	return _regmap_raw_multi_reg_write(map, regs, num_regs);
}

int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	int ret;

	if (num_regs < 0)
		return -EINVAL;
	map_lock(map);
	ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map_unlock(map);
	return ret;
}

// Writes to the device without recording the values in the cache, even in cache_only mode. The
// earlier bypass setting is restored, since the caller may have had it on.
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs,
				    int num_regs)
{
	u32 bypass;
	int ret;

	if (num_regs < 0)
		return -EINVAL;
	map_lock(map);
	bypass = map->cache_bypass;
	map->cache_bypass = true;
	ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->cache_bypass = bypass;
	map_unlock(map);
	return ret;
}

// Appends to the map's patch and applies the new entries at once. A full regcache_sync replays the
// patch in order of registration before restoring other registers. The cache is bypassed, so it
// does not learn these values, and the entries stay registered even if this write fails.
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	struct reg_default *p;
	u32 bypass;
	int ret;

	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;
	// The result goes into p first: if krealloc fails, the old array is still alive and map->patch
	// must go on pointing at it.
	p = (struct reg_default *)krealloc(map->patch,
					   sizeof(*p) * (size_t)(map->patch_regs + num_regs),
					   GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	memcpy(p + map->patch_regs, regs, (size_t)num_regs * sizeof(*regs));
	map->patch = p;
	map->patch_regs += num_regs;

	map_lock(map);
	bypass = map->cache_bypass;
	map->cache_bypass = true;
	map->async = true;
	ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->async = false;
	map->cache_bypass = bypass;
	map_unlock(map);

	regmap_async_complete(map);
	return ret;
}

// ---- asynchronous completion --------------------------------------------------------------------

void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
	struct regmap *map = async->map;
	unsigned long flags;
	bool wake;

	trace_regmap_async_io_complete(map);
	spin_lock_irqsave(&map->async_lock, flags);
	// The record and its buffer go back for reuse by _regmap_raw_write. Waiters are woken when
	// this was the last write in flight.
	list_move(&async->list, &map->async_free);
	wake = list_empty(&map->async_list);
	// A later failure replaces an earlier one, while a success leaves it in place for
	// regmap_async_complete to report.
	if (ret != 0)
		map->async_ret = ret;
	spin_unlock_irqrestore(&map->async_lock, flags);
	if (wake)
		wake_up(&map->async_waitq);
}

static bool regmap_async_is_done(struct regmap *map)
{
	unsigned long flags;
	bool done;

	spin_lock_irqsave(&map->async_lock, flags);
	done = list_empty(&map->async_list);
	spin_unlock_irqrestore(&map->async_lock, flags);
	return done;
}

// Sleeps until no asynchronous write is in flight, then returns the recorded failure and resets
// it, so a failure is reported once: with two waiters, the first to take the lock gets it. A bus
// without async_write has nothing to wait for.
int regmap_async_complete(struct regmap *map)
{
	unsigned long flags;
	int ret;

	if (!map->bus || !map->bus->async_write)
		return 0;
	trace_regmap_async_complete_start(map);
	wait_event(map->async_waitq, regmap_async_is_done(map));
	spin_lock_irqsave(&map->async_lock, flags);
	ret = map->async_ret;
	map->async_ret = 0;
	spin_unlock_irqrestore(&map->async_lock, flags);
	trace_regmap_async_complete_done(map);
	return ret;
}

// ---- fields -------------------------------------------------------------------------------------

struct regmap_field *regmap_field_alloc(struct regmap *map, struct reg_field reg_field)
{
	struct regmap_field *f = (struct regmap_field *)kzalloc(sizeof(*f), GFP_KERNEL);

	// The error comes back as a pointer value, so callers must test with IS_ERR and not for NULL.
	if (!f)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	f->regmap = map;
	// Covers lsb to msb inclusive: lsb 4 and msb 6 give mask 0x70, with shift 4.
	f->mask = (unsigned int)GENMASK(reg_field.msb, reg_field.lsb);
	f->shift = reg_field.lsb;
	f->reg = reg_field.reg;
	f->id_size = reg_field.id_size;
	f->id_offset = reg_field.id_offset;
	return f;
}

void regmap_field_free(struct regmap_field *field)
{
	kfree(field);
}

// mask and val count from the field's lowest bit. For a field with mask 0x70 and shift 4, a mask
// of 0x9 becomes 0x90 & 0x70 = 0x10, so bits beyond the field are left alone.
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits(field->regmap, field->reg, mask, val << field->shift);
}

// Bits of val too high for the field are dropped by the mask: with mask 0x70 and shift 4, 0xD
// becomes 0xD0 & 0x70 = 0x50, the same as writing 5.
int regmap_field_write(struct regmap_field *field, unsigned int val)
{
	return regmap_update_bits(field->regmap, field->reg, field->mask, val << field->shift);
}

// A register value of 0x5A with mask 0x70 and shift 4 gives 0x50 >> 4 = 5. On a failed read *val
// is left as it was.
int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg, &reg_val);

	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

// Addresses one of id_size like fields spaced id_offset apart: reg 0x10, id_offset 4 and id 3 lead
// to register 0x1C. A field with id_size 0 accepts no id.
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
			      unsigned int val)
{
	if (id >= field->id_size)
		return -EINVAL;
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, mask,
				  val << field->shift);
}

int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
	if (id >= field->id_size)
		return -EINVAL;
	return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, field->mask,
				  val << field->shift);
}

// The id is checked before the register is read, and *val is set on success alone.
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	unsigned int reg_val;
	int ret;

	if (id >= field->id_size)
		return -EINVAL;
	ret = regmap_read(field->regmap, field->reg + field->id_offset * id, &reg_val);
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}
