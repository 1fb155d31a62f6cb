// The register map: creation from a driver's configuration, the wire formats, the access rules,
// paged windows and the bus access paths; the operations drivers call are in regmap-access.cc.
//
// The functions with a leading underscore expect the map lock held. work_buf holds the message
// being built; a page switch in the middle of building one uses selector_work_buf instead, so
// the two never share bytes.
//
// A map bound to a device is found through a managed record on the device (dev_get_regmap);
// devm_regmap_init adds a second record whose release destroys the map with the driver.
//
// Lock order: the map lock, then async_lock.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/devres.h>
#include <trace/events/regmap.h>

// ---- access classification -------------------------------------------------------------------

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	// Both ends of a range are inclusive. A count of zero skips the loop without touching the
	// pointer, so a table may leave an unused list NULL.
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}

// Deny ranges are tested first and win over allow ranges, and an empty allow list means that
// whatever is not denied is allowed. With allow 0x18-0x1f and deny 0x1a, register 0x1a gives false
// although the allow range covers it, 0x1b gives true and 0x20 gives false.
bool regmap_check_range_table(struct regmap *map, unsigned int reg,
			      const struct regmap_access_table *table)
{
	(void)map;
	if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
		return false;
	if (!table->n_yes_ranges)
		return true;
	return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

// A max_register of 0 means no upper limit. The driver's callback is consulted before the table
// and its answer is final, so a table set beside a callback has no effect here. With neither, any
// register within the limit is writeable.
bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_check_range_table(map, reg, map->wr_table);
	return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	// A combined format only writes: the address and value share the bits of one message.
	if (map->format.format_write)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_check_range_table(map, reg, map->rd_table);
	return true;
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	// An unreadable register is not volatile. Combined-format maps skip this test, because they
	// read nothing and it would answer for each of their registers before the callback or table
	// was asked.
	if (!map->format.format_write && !regmap_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_check_range_table(map, reg, map->volatile_table);
	// With neither callback nor table, the cache decides: without one there is nothing but the
	// device to answer a read, so a readable register counts as volatile.
	return !map->cache_ops;
}

// Marks registers that must not be read casually; the debugfs register dump leaves them out, for
// example. Unlike the other rules the default is false, so a driver has to name them through the
// callback or the table.
bool regmap_precious(struct regmap *map, unsigned int reg)
{
	if (!regmap_readable(map, reg))
		return false;
	if (map->precious_reg)
		return map->precious_reg(map->dev, reg);
	if (map->precious_table)
		return regmap_check_range_table(map, reg, map->precious_table);
	return false;
}

// ---- formats ----------------------------------------------------------------------------------

static void put_be16(u8 *b, unsigned int v)
{
	// Storing byte by byte puts no alignment demand on the buffer, which matters for a value that
	// follows an 8-bit address. The casts drop the bits above the low 16.
	b[0] = (u8)(v >> 8);
	b[1] = (u8)v;
}

static void put_be32(u8 *b, unsigned int v)
{
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}

static void put_le16(u8 *b, unsigned int v)
{
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
}

static void put_le32(u8 *b, unsigned int v)
{
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
	b[2] = (u8)(v >> 16);
	b[3] = (u8)(v >> 24);
}

static unsigned int get_be16(const u8 *b)
{
	return (unsigned int)b[0] << 8 | b[1];
}

static unsigned int get_be32(const u8 *b)
{
	// Each byte is widened to unsigned before the shift; a plain u8 promotes to int, where a first
	// byte of 0x80 or more would be shifted into the sign bit.
	return (unsigned int)b[0] << 24 | (unsigned int)b[1] << 16 | (unsigned int)b[2] << 8 | b[3];
}

static unsigned int get_le16(const u8 *b)
{
	return (unsigned int)b[1] << 8 | b[0];
}

static unsigned int get_le32(const u8 *b)
{
	return (unsigned int)b[3] << 24 | (unsigned int)b[2] << 16 | (unsigned int)b[1] << 8 | b[0];
}

// The address takes the top 2 bits and the value the low 6: register 0x2 with value 0x15 gives
// 0x80 | 0x15 = 0x95. The value is not masked, so it must fit its field or it changes the address
// bits.
static void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	*(u8 *)map->work_buf = (u8)((reg << 6) | val);
}

// Register 0xa with value 0x123 makes the word 0xa123, sent as a1 23.
static void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_be16((u8 *)map->work_buf, (reg << 12) | val);
}

// The top bit of the 9-bit value shares the first byte with the address: register 0x5 with value
// 0x1ab gives 0xa00 | 0x1ab = 0xbab, sent as 0b ab.
static void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_be16((u8 *)map->work_buf, (reg << 9) | val);
}

// The address spans a whole byte and the top 2 bits of the next. For register 0x2a5 and value
// 0x1234, byte 0 is 0x2a5 >> 2 = 0xa9, byte 1 is 0x12 | 0x40 = 0x52 (the cast drops the address
// bits already sent) and byte 2 is 0x34.
static void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = (u8 *)map->work_buf;

	out[2] = (u8)val;
	out[1] = (u8)((val >> 8) | (reg << 6));
	out[0] = (u8)(reg >> 2);
}

// The shift makes room for padding of less than a byte below an address. Values are formatted with
// shift 0, addresses with reg_shift: a 4-bit register 0x3 with 4 padding bits goes out as 0x30.
static void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
	*(u8 *)buf = (u8)(val << shift);
}

static void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
	put_be16((u8 *)buf, val << shift);
}

static void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
	put_le16((u8 *)buf, val << shift);
}

static void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;

	// Shifting the whole number before splitting it lets bits carry from one byte into the next.
	val <<= shift;
	b[0] = (u8)(val >> 16);
	b[1] = (u8)(val >> 8);
	b[2] = (u8)val;
}

static void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
	put_be32((u8 *)buf, val << shift);
}

static void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
	put_le32((u8 *)buf, val << shift);
}

// Serves formats whose bytes already are in CPU order or are a single byte long, so callers need
// no special case for them.
static void regmap_parse_inplace_noop(void *buf)
{
	(void)buf;
}

static unsigned int regmap_parse_8(const void *buf)
{
	return *(const u8 *)buf;
}

static unsigned int regmap_parse_16_be(const void *buf)
{
	return get_be16((const u8 *)buf);
}

static unsigned int regmap_parse_16_le(const void *buf)
{
	return get_le16((const u8 *)buf);
}

// Turns a received value into CPU order where it lies. The value is read completely into a local
// before the store, because source and destination are the same bytes; memcpy accepts a buffer of
// any alignment. Wire bytes 12 34 become the u16 0x1234.
static void regmap_parse_16_be_inplace(void *buf)
{
	u16 v = (u16)get_be16((const u8 *)buf);

	memcpy(buf, &v, 2);
}

static unsigned int regmap_parse_24(const void *buf)
{
	const u8 *b = (const u8 *)buf;

	return (unsigned int)b[0] * 65536 + (unsigned int)b[1] * 256 + b[2];
}

static unsigned int regmap_parse_32_be(const void *buf)
{
	return get_be32((const u8 *)buf);
}

static unsigned int regmap_parse_32_le(const void *buf)
{
	return get_le32((const u8 *)buf);
}

static void regmap_parse_32_be_inplace(void *buf)
{
	u32 v = get_be32((const u8 *)buf);

	memcpy(buf, &v, 4);
}

// ---- locking ----------------------------------------------------------------------------------

static void regmap_lock_mutex(void *arg)
{
	mutex_lock(&((struct regmap *)arg)->mutex);
}

static void regmap_unlock_mutex(void *arg)
{
	mutex_unlock(&((struct regmap *)arg)->mutex);
}

// The saved interrupt state goes into the map only after the lock is held. Passing the map's field
// to the lock call directly would let a waiting CPU overwrite the state the current holder needs
// for its unlock.
static void regmap_lock_spinlock(void *arg)
{
	struct regmap *map = (struct regmap *)arg;
	unsigned long flags;

	spin_lock_irqsave(&map->spinlock, flags);
	map->spinlock_flags = flags;
}

static void regmap_unlock_spinlock(void *arg)
{
	struct regmap *map = (struct regmap *)arg;

	spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

// Allocations made with the map lock held must not sleep under the spinlock.
gfp_t regmap_map_gfp(struct regmap *map)
{
	// The lock callback itself identifies the kind of map: the built-in spinlock gets GFP_ATOMIC,
	// while the mutex and a driver's own callbacks get GFP_KERNEL.
	return map->lock == regmap_lock_spinlock ? GFP_ATOMIC : GFP_KERNEL;
}

// ---- the bus access paths -------------------------------------------------------------------

struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	// The tree holds ranges that do not overlap, so at each node the register lies wholly to one
	// side or inside, and at most one range can match. NULL means an ordinary register that needs
	// no paging.
	struct rb_node *node = map->range_tree.rb_node;

	while (node) {
		struct regmap_range_node *r = rb_entry(node, struct regmap_range_node, node);

		if (reg < r->range_min)
			node = node->rb_left;
		else if (reg > r->range_max)
			node = node->rb_right;
		else
			return r;
	}
	return NULL;
}

// Translates a virtual register into its address in the window and brings the right page in first.
// With range_min 0x80, window_len 8 and window_start 0x20, register 0x8a is 10 past the start:
// page 1, offset 2, so the selector is set to 1 and *reg becomes 0x22. On an error *reg keeps its
// virtual value.
int _regmap_select_page(struct regmap *map, unsigned int *reg,
			       struct regmap_range_node *range, unsigned int val_num)
{
	unsigned int win_offset = (*reg - range->range_min) % range->window_len;
	unsigned int win_page = (*reg - range->range_min) / range->window_len;
	int ret;

	// A multi-value transfer has to stay inside the range and inside one page, since the selector
	// cannot change in the middle of a bus message. From offset 5 of an 8-register window at most
	// 3 values fit.
	if (val_num > 1) {
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		if (val_num > range->window_len - win_offset)
			return -EINVAL;
	}
	// A selector inside its own window is present on every page: reaching it alone needs no
	// switch, and switching would clobber the value about to be written.
	if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
		// The selector is written through the normal update path, which builds its message in
		// map->work_buf. The swap keeps that from overwriting a message or value the caller has
		// already placed there, and it is undone before the result is checked so that an error
		// leaves the map usable.
		void *orig_work_buf = map->work_buf;

		map->work_buf = map->selector_work_buf;
		ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
					  win_page << range->selector_shift, NULL);
		map->work_buf = orig_work_buf;
		if (ret)
			return ret;
	}
	*reg = range->window_start + win_offset;
	return 0;
}

int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	// The lookup uses the virtual register. After the page is selected, reg is the window address,
	// and that is what goes on the wire and into the trace events.
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	int ret;

	if (range) {
		ret = _regmap_select_page(map, &reg, range,
					  (unsigned int)(val_len / map->format.val_bytes));
		if (ret)
			return ret;
	}
	// The message is address plus padding; the read flag is ORed into its first byte after
	// formatting, because formatting overwrites that byte.
	map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
	((u8 *)map->work_buf)[0] |= map->read_flag_mask;
	trace_regmap_hw_read_start(map, reg, (int)(val_len / map->format.val_bytes));
	ret = map->bus->read(map->bus_context, map->work_buf,
			     map->format.reg_bytes + map->format.pad_bytes, val, val_len);
	trace_regmap_hw_read_done(map, reg, (int)(val_len / map->format.val_bytes));
	return ret;
}

static int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;
	// The value is received into work_buf just behind the address and padding, so a
	// single-register read needs no buffer of its own.
	void *work_val = (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;
	int ret;

	// Combined formats and value widths without a parser end here, before the bus is touched. *val
	// is written only after a successful read.
	if (!map->format.parse_val)
		return -EINVAL;
	ret = _regmap_raw_read(map, reg, work_val, map->format.val_bytes);
	if (ret == 0)
		*val = map->format.parse_val(work_val);
	return ret;
}

static int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;

	return map->bus->reg_read(map->bus_context, reg, val);
}

static int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;

	return map->bus->reg_write(map->bus_context, reg, val);
}

// Selects the page before building the message, since the message must carry the window address.
// Address and value share bits, so the whole of buf_size is sent as one unit.
static int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	int ret;

	if (range) {
		ret = _regmap_select_page(map, &reg, range, 1);
		if (ret)
			return ret;
	}
	map->format.format_write(map, reg, val);
	trace_regmap_hw_write_start(map, reg, 1);
	ret = map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
	trace_regmap_hw_write_done(map, reg, 1);
	return ret;
}

static int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	// The value is formatted into its final place behind the address, leaving _regmap_raw_write a
	// message whose value bytes are already in work_buf.
	void *work_val = (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;

	map->format.format_val(work_val, val, 0);
	return _regmap_raw_write(map, reg, work_val, map->format.val_bytes);
}

// ---- creation ---------------------------------------------------------------------------------

static enum regmap_endian regmap_get_reg_endian(const struct regmap_bus *bus,
					       const struct regmap_config *config)
{
	// The driver's configuration outranks the bus default, and big-endian is the last resort, so
	// the result is never REGMAP_ENDIAN_DEFAULT. regmap_get_val_endian follows the same order for
	// values.
	if (config->reg_format_endian != REGMAP_ENDIAN_DEFAULT)
		return config->reg_format_endian;
	if (bus && bus->reg_format_endian_default != REGMAP_ENDIAN_DEFAULT)
		return bus->reg_format_endian_default;
	return REGMAP_ENDIAN_BIG;
}

static enum regmap_endian regmap_get_val_endian(const struct regmap_bus *bus,
					       const struct regmap_config *config)
{
	if (config->val_format_endian != REGMAP_ENDIAN_DEFAULT)
		return config->val_format_endian;
	if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT)
		return bus->val_format_endian_default;
	return REGMAP_ENDIAN_BIG;
}

// Fills in the map's format functions or refuses the configuration. Address widths 2, 4, 7 and 10
// stand for combined formats that pair with one value width each and set format_write; the other
// widths get separate address and value formatters, which can be mixed freely.
static int regmap_choose_formats(struct regmap *map, const struct regmap_config *config)
{
	enum regmap_endian reg_endian = regmap_get_reg_endian(map->bus, config);
	enum regmap_endian val_endian = regmap_get_val_endian(map->bus, config);
	struct regmap_format *f = &map->format;

	// Padding of less than a byte counts towards the address width: 4 address bits with 4 padding
	// bits select the 8-bit format, not the combined 4/12 one.
	switch (config->reg_bits + map->reg_shift) {
	case 2:
		if (config->val_bits != 6)
			return -EINVAL;
		f->format_write = regmap_format_2_6_write;
		break;
	case 4:
		if (config->val_bits != 12)
			return -EINVAL;
		f->format_write = regmap_format_4_12_write;
		break;
	case 7:
		if (config->val_bits != 9)
			return -EINVAL;
		f->format_write = regmap_format_7_9_write;
		break;
	case 10:
		if (config->val_bits != 14)
			return -EINVAL;
		f->format_write = regmap_format_10_14_write;
		break;
	case 8:
		f->format_reg = regmap_format_8;
		break;
	case 16:
		// Addresses accept big-endian or native; an explicit REGMAP_ENDIAN_LITTLE is refused here
		// and in the 32-bit case, though values accept it.
		if (reg_endian == REGMAP_ENDIAN_BIG)
			f->format_reg = regmap_format_16_be;
		else if (reg_endian == REGMAP_ENDIAN_NATIVE)
			f->format_reg = regmap_format_16_le;
		else
			return -EINVAL;
		break;
	case 24:
		if (reg_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		f->format_reg = regmap_format_24;
		break;
	case 32:
		if (reg_endian == REGMAP_ENDIAN_BIG)
			f->format_reg = regmap_format_32_be;
		else if (reg_endian == REGMAP_ENDIAN_NATIVE)
			f->format_reg = regmap_format_32_le;
		else
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	if (val_endian == REGMAP_ENDIAN_NATIVE)
		f->parse_inplace = regmap_parse_inplace_noop;

	switch (config->val_bits) {
	case 8:
		f->format_val = regmap_format_8;
		f->parse_val = regmap_parse_8;
		f->parse_inplace = regmap_parse_inplace_noop;
		break;
	case 16:
		// Native is little-endian on this machine: the in-place parser stays a no-op.
		if (val_endian == REGMAP_ENDIAN_BIG) {
			f->format_val = regmap_format_16_be;
			f->parse_val = regmap_parse_16_be;
			f->parse_inplace = regmap_parse_16_be_inplace;
		} else {
			f->format_val = regmap_format_16_le;
			f->parse_val = regmap_parse_16_le;
			f->parse_inplace = regmap_parse_inplace_noop;
		}
		break;
	case 24:
		if (val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		f->format_val = regmap_format_24;
		f->parse_val = regmap_parse_24;
		break;
	case 32:
		if (val_endian == REGMAP_ENDIAN_BIG) {
			f->format_val = regmap_format_32_be;
			f->parse_val = regmap_parse_32_be;
			f->parse_inplace = regmap_parse_32_be_inplace;
		} else {
			f->format_val = regmap_format_32_le;
			f->parse_val = regmap_parse_32_le;
			f->parse_inplace = regmap_parse_inplace_noop;
		}
		break;
	// Not an error yet: a combined format has its value width checked above and needs no value
	// formatter. Other maps with such a width fail the last test of this function.
	default:
		break;
	}

	if (f->format_write) {
		if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		// One combined message holds exactly one register and one value, so transfers of several
		// values have to be split into single ones.
		map->use_single_rw = true;
	}
	if (!f->format_write && !(f->format_reg && f->format_val))
		return -EINVAL;
	return 0;
}

// Also cleans up after a failed regmap_ranges_init, when just some of the ranges are in the tree.
// An empty tree and a NULL selector buffer are fine.
static void regmap_range_exit(struct regmap *map)
{
	struct rb_node *next = rb_first(&map->range_tree);

	while (next) {
		struct regmap_range_node *r = rb_entry(next, struct regmap_range_node, node);

		// The successor must be fetched before the node is erased and freed.
		next = rb_next(&r->node);
		rb_erase(&r->node, &map->range_tree);
		kfree(r);
	}
	kfree(map->selector_work_buf);
	map->selector_work_buf = NULL;
}

// Inserts a range ordered by address. A range sharing even one register with an existing one is
// refused, which is what lets _regmap_range_lookup stop at the first match. On false the caller
// still owns the node.
static bool _regmap_range_add(struct regmap *map, struct regmap_range_node *data)
{
	struct rb_node **link = &map->range_tree.rb_node, *parent = NULL;

	while (*link) {
		struct regmap_range_node *r = rb_entry(*link, struct regmap_range_node, node);

		parent = *link;
		if (data->range_max < r->range_min)
			link = &(*link)->rb_left;
		else if (data->range_min > r->range_max)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, &map->range_tree);
	return true;
}

// Checks each configured range and adds it to the tree. A failure leaves the ranges added so far
// in place; regmap_init releases them through regmap_range_exit.
static int regmap_ranges_init(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *cfg = &config->ranges[i];
		struct regmap_range_node *node;

		if (cfg->range_max < cfg->range_min) {
			dev_err(map->dev, "Invalid range %d: %d < %d\n", i, cfg->range_max,
				cfg->range_min);
			return -EINVAL;
		}
		// The limit is compared directly, without the meaning of "no limit" that 0 has elsewhere,
		// so a paged map has to set a max_register that covers its virtual registers.
		if (cfg->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %d > %d\n", i, cfg->range_max,
				map->max_register);
			return -EINVAL;
		}
		if (cfg->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		if (cfg->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}
		// No other range's selector or window may lie among this range's virtual registers. An
		// access to it would itself be translated, and selecting one page would then require
		// selecting another.
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			const struct regmap_range_cfg *o = &config->ranges[j];
			unsigned int win_min = o->window_start;
			unsigned int win_max = o->window_start + o->window_len - 1;

			if (j == i)
				continue;
			if (o->selector_reg >= cfg->range_min && o->selector_reg <= cfg->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			if (!(win_max < cfg->range_min || win_min > cfg->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}
		node = (struct regmap_range_node *)kzalloc(sizeof(*node), GFP_KERNEL);
		if (!node)
			return -ENOMEM;
		node->map = map;
		node->name = cfg->name;
		node->range_min = cfg->range_min;
		node->range_max = cfg->range_max;
		node->selector_reg = cfg->selector_reg;
		node->selector_mask = cfg->selector_mask;
		node->selector_shift = cfg->selector_shift;
		node->window_start = cfg->window_start;
		node->window_len = cfg->window_len;
		if (!_regmap_range_add(map, node)) {
			dev_err(map->dev, "Failed to add range %d\n", i);
			kfree(node);
			return -EINVAL;
		}
		// Allocated with the first range and shared by all of them; a map without ranges goes
		// without it. It has the size of work_buf because it takes that buffer's place during a
		// page switch.
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

// Builds a map in dependency order: lock, sizes and rules, access functions, ranges, cache, and
// last the device binding. Errors come back as an ERR_PTR, not NULL. On failure free_context is
// not called, so bus_context remains the caller's to release.
struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			   const struct regmap_config *config)
{
	struct regmap *map;
	int ret;

	if (!config)
		return (struct regmap *)ERR_PTR(-EINVAL);
	map = (struct regmap *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map)
		return (struct regmap *)ERR_PTR(-ENOMEM);

	// Custom locking takes effect only when both callbacks are given. Otherwise fast_io, from the
	// bus or the configuration, selects the spinlock and its absence the mutex.
	if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
	} else {
		if ((bus && bus->fast_io) || config->fast_io) {
			spin_lock_init(&map->spinlock);
			map->lock = regmap_lock_spinlock;
			map->unlock = regmap_unlock_spinlock;
		} else {
			mutex_init(&map->mutex);
			map->lock = regmap_lock_mutex;
			map->unlock = regmap_unlock_mutex;
		}
		map->lock_arg = map;
	}

	// Padding is split into whole bytes, sent between address and value, and a remainder that
	// shifts the address. Widths 8/8/8 (address, padding, value) give one byte of each and
	// buf_size 3; widths 4/4/8 give reg_bytes 1, pad_bytes 0, reg_shift 4 and buf_size 2.
	map->format.reg_bytes = (size_t)DIV_ROUND_UP(config->reg_bits, 8);
	map->format.pad_bytes = (size_t)(config->pad_bits / 8);
	map->format.val_bytes = (size_t)DIV_ROUND_UP(config->val_bits, 8);
	map->format.buf_size =
		(size_t)DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
	map->reg_shift = config->pad_bits % 8;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	map->use_single_rw = config->use_single_rw;
	map->can_multi_write = config->can_multi_write;
	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = config->max_register;
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;
	map->name = config->name;
	spin_lock_init(&map->async_lock);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	init_waitqueue_head(&map->async_waitq);
	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);
	map->range_tree = RB_ROOT;

	// The two masks are taken as a set: if the driver gives either one, the bus default is
	// ignored, and a read mask left at 0 stays 0.
	if (config->read_flag_mask || config->write_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
		map->defer_caching = false;
	} else if (!bus->read || !bus->write) {
		// A bus without both message operations is driven through its per-register callbacks. No
		// formats are chosen and no work_buf is allocated, so regmap_can_raw_write is false for
		// such a map.
		map->reg_read = _regmap_bus_reg_read;
		map->reg_write = _regmap_bus_reg_write;
		map->defer_caching = false;
	} else {
		map->reg_read = _regmap_bus_read;
		ret = regmap_choose_formats(map, config);
		if (ret)
			goto err_map;
		map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
		if (!map->work_buf) {
			ret = -ENOMEM;
			goto err_map;
		}
		if (map->format.format_write) {
			map->defer_caching = false;
			map->reg_write = _regmap_bus_formatted_write;
		} else {
			map->defer_caching = true;
			map->reg_write = _regmap_bus_raw_write;
		}
	}

	// Ranges and access functions have to be ready before the cache, because creating the cache
	// can read the default values from the device through this map.
	ret = regmap_ranges_init(map, config);
	if (ret)
		goto err_range;

	ret = regcache_init(map, config);
	if (ret)
		goto err_range;

	// Binding comes last, since dev_get_regmap can hand the map out as soon as its record is on
	// the device.
	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret)
			goto err_cache;
	} else {
		regmap_debugfs_init(map, config->name);
	}
	return map;

// The labels undo the steps in reverse and fall through. A failed regmap_attach_dev has already
// removed its own debugfs entries.
err_cache:
	regcache_exit(map);
err_range:
	regmap_range_exit(map);
	kfree(map->work_buf);
err_map:
	kfree(map);
	return (struct regmap *)ERR_PTR(ret);
}

// ---- bindings and managed maps ----------------------------------------------------------------

// The binding record holds the map only to find it: releasing it does nothing to the map.
static void dev_get_regmap_release(struct device *, void *) {}

static int dev_get_regmap_match(struct device *, void *res, void *data)
{
	struct regmap *map = *(struct regmap **)res;

	if (!map)
		return 0;
	// The name is matched by identity: a driver passes the very string it configured.
	return !data || map->name == (const char *)data;
}

static int dev_get_regmap_is(struct device *, void *res, void *data)
{
	return *(struct regmap **)res == data;
}

// Makes the map findable through the device and creates its debugfs entries. Each call adds
// another record; regmap_exit removes them all.
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
	struct regmap **m;

	map->dev = dev;
	regmap_debugfs_init(map, config->name);
	m = (struct regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL);
	if (!m) {
		regmap_debugfs_exit(map);
		return -ENOMEM;
	}
	*m = map;
	devres_add(dev, m);
	return 0;
}

// A NULL name matches any map bound to the device. The const is cast away just to fit the match
// callback, which compares the pointer without following it.
struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	struct regmap **r = (struct regmap **)devres_find(dev, dev_get_regmap_release,
							    dev_get_regmap_match, (void *)name);

	return r ? *r : NULL;
}

static void devm_regmap_release(struct device *, void *res)
{
	regmap_exit(*(struct regmap **)res);
}

struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				const struct regmap_config *config)
{
	struct regmap **ptr, *map;

	// The record is allocated before the map, so nothing can fail once the map exists and no
	// finished map has to be torn down here. Until devres_add the record is freed by hand.
	ptr = (struct regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	map = regmap_init(dev, bus, bus_context, config);
	if (IS_ERR(map)) {
		devres_free(ptr);
		return map;
	}
	*ptr = map;
	devres_add(dev, ptr);
	return map;
}

static void devm_regmap_field_release(struct device *, void *res)
{
	regmap_field_free(*(struct regmap_field **)res);
}

static int devm_regmap_field_match(struct device *, void *res, void *data)
{
	return *(struct regmap_field **)res == data;
}

// The field itself is an ordinary allocation; the record frees it with the device's resources.
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *map,
					     struct reg_field reg_field)
{
	struct regmap_field **ptr, *field;

	ptr = (struct regmap_field **)devres_alloc(devm_regmap_field_release, sizeof(*ptr),
						   GFP_KERNEL);
	if (!ptr)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	field = regmap_field_alloc(map, reg_field);
	if (IS_ERR(field)) {
		devres_free(ptr);
		return field;
	}
	*ptr = field;
	devres_add(dev, ptr);
	return field;
}

void devm_regmap_field_free(struct device *dev, struct regmap_field *field)
{
	// devres_release also runs the release function, which frees the field. A nonzero result means
	// the device had no record of this field, and that warns.
	WARN_ON(devres_release(dev, devm_regmap_field_release, devm_regmap_field_match, field));
}

struct device *regmap_get_device(struct regmap *map)
{
	return map->dev;
}

// Replaces the cache and the rules that come as callbacks; formats, ranges and access tables stay
// as they were at creation. No lock is taken here, so the caller has to keep other users of the
// map out. A returned error leaves the map allocated, and it is still the caller's to exit.
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	regcache_exit(map);
	regmap_debugfs_exit(map);

	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;

	regmap_debugfs_init(map, config->name);
	// Both modes are cleared before regcache_init, so a mode it sets for the new cache is kept.
	map->cache_bypass = false;
	map->cache_only = false;
	return regcache_init(map, config);
}

void regmap_exit(struct regmap *map)
{
	struct regmap_async *async;

	// A binding record must not outlive the map it points at: dev_get_regmap would hand out
	// freed memory. (Under the device's own release the records are already off its list.)
	if (map->dev)
		while (!devres_destroy(map->dev, dev_get_regmap_release, dev_get_regmap_is, map))
			;

	regcache_exit(map);
	regmap_debugfs_exit(map);
	regmap_range_exit(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	// kfree accepts NULL, which covers maps that never needed a message buffer or a patch.
	kfree(map->work_buf);
	// Finished asynchronous requests are kept for reuse and each owns its own buffer. The list is
	// walked without async_lock, so no asynchronous write may still be running when the map is
	// destroyed.
	while (!list_empty(&map->async_free)) {
		async = list_first_entry(&map->async_free, struct regmap_async, list);
		list_del(&async->list);
		kfree(async->work_buf);
		kfree(async);
	}
	kfree(map->patch);
	kfree(map);
}

// A combined format has no separate value bytes, so there is no size to report.
int regmap_get_val_bytes(struct regmap *map)
{
	if (map->format.format_write)
		return -EINVAL;
	return (int)map->format.val_bytes;
}

// Raw transfers need a bus and separate address and value formatters; callback-only and
// combined-format maps fail one of these conditions.
bool regmap_can_raw_write(struct regmap *map)
{
	return map->bus && map->format.format_val && map->format.format_reg;
}

// Converts one value from the map's wire order into a CPU number, for callers holding raw data.
// *val is left alone when the format has no parser.
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
	if (!map->format.parse_val)
		return -EINVAL;
	*val = map->format.parse_val(buf);
	return 0;
}

// ---- start-up -----------------------------------------------------------------------------------

static int __init regmap_initcall(void)
{
	regmap_debugfs_initcall();
	return 0;
}
postcore_initcall(regmap_initcall);
