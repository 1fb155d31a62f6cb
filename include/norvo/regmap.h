// Register maps: one way for a driver to reach a chip's registers whatever bus carries the
// accesses, with access rules, paged windows, a register cache and debugfs views. The map is a
// library for drivers; the image itself creates none.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>

// Gives a driver one opaque handle for the registers of a chip. The driver describes the chip in a
// regmap_config and the transport in a regmap_bus, and regmap_init joins the two into a map. The
// access, field and cache calls then work on that map until regmap_exit. A bus moves either
// formatted byte buffers or single registers as plain integers. Asynchronous writes report their
// end through regmap_async_complete_cb.
struct device;
struct regmap;
struct regmap_field;

// DEFAULT is zero, so a config that leaves its endian fields unset selects it. Order matters only
// for values wider than a byte: 0x1234 travels as 12 34 big-endian and 34 12 little-endian.
enum regmap_endian {
	REGMAP_ENDIAN_DEFAULT = 0,
	REGMAP_ENDIAN_BIG = 1,
	REGMAP_ENDIAN_LITTLE = 2,
	REGMAP_ENDIAN_NATIVE = 3,
};

enum regcache_type {
	REGCACHE_NONE = 0,
	REGCACHE_RBTREE = 1,
	REGCACHE_COMPRESSED = 2,
	REGCACHE_FLAT = 3,
};

// Also the element type of multi-register writes and patches, where def is the value to write, not
// a default.
struct reg_default {
	unsigned int reg;
	unsigned int def;
};

struct regmap_range {
	unsigned int range_min;
	unsigned int range_max;
};

// A brace initialiser, not an expression, so it fits only where a struct regmap_range is being
// initialised, such as an element of yes_ranges.
#define regmap_reg_range(low, high) { .range_min = (low), .range_max = (high) }

struct regmap_access_table {
	const struct regmap_range *yes_ranges;
	unsigned int n_yes_ranges;
	const struct regmap_range *no_ranges;
	unsigned int n_no_ranges;
};

// Neither callback can report failure, so a lock function must not return without holding the
// lock.
typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);

// A paged range: virtual registers range_min..range_max seen page by page through the window.
struct regmap_range_cfg {
	const char *name;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	// With range_min 0x100, window_start 0x20 and window_len 0x10, virtual register 0x123 lies
	// 0x23 into the range: page 2, offset 3. Page 2 goes into the selector field and the access
	// itself to register 0x23.
	unsigned int window_start;
	unsigned int window_len;
};

struct regmap_config {
	const char *name;
	int reg_bits;
	int reg_stride;
	int pad_bits;
	int val_bits;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	// Volatile registers can change without a write from the driver, so a cached value cannot
	// stand in for a read. Precious ones change state when read, so only the driver should read
	// them.
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	// The value comes back through val, which leaves the int result for an error code.
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	bool fast_io;
	unsigned int max_register;
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	// Defaults come in two forms: explicit register and value pairs here, or a raw image in
	// reg_defaults_raw, where position implies the register.
	const struct reg_default *reg_defaults;
	unsigned int num_reg_defaults;
	enum regcache_type cache_type;
	const void *reg_defaults_raw;
	unsigned int num_reg_defaults_raw;
	// With 8-bit addresses, a read mask of 0x80 sends a read of register 0x12 as 0x92.
	u8 read_flag_mask;
	u8 write_flag_mask;
	bool use_single_rw;
	bool can_multi_write;
	enum regmap_endian reg_format_endian;
	enum regmap_endian val_format_endian;
	const struct regmap_range_cfg *ranges;
	unsigned int num_ranges;
};

// One asynchronous write in flight; a bus embeds it in a larger record of its own.
struct regmap_async {
	struct list_head list;
	// The completion callback receives only this record and a status, so the map has to be found
	// from here.
	struct regmap *map;
	void *work_buf;
};

// The buffer carries register and value together; the gather form takes them apart, so a large
// payload need not be copied behind its address.
typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len,
				      const void *val, size_t val_len);
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len,
				     const void *val, size_t val_len, struct regmap_async *async);
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
			      size_t val_size);
typedef int (*regmap_hw_reg_read)(void *context, unsigned int reg, unsigned int *val);
typedef int (*regmap_hw_reg_write)(void *context, unsigned int reg, unsigned int val);
typedef struct regmap_async *(*regmap_hw_async_alloc)(void);
typedef void (*regmap_hw_free_context)(void *context);

struct regmap_bus {
	bool fast_io;
	regmap_hw_write write;
	regmap_hw_gather_write gather_write;
	regmap_hw_async_write async_write;
	regmap_hw_reg_write reg_write;
	regmap_hw_read read;
	regmap_hw_reg_read reg_read;
	regmap_hw_free_context free_context;
	regmap_hw_async_alloc async_alloc;
	u8 read_flag_mask;
	enum regmap_endian reg_format_endian_default;
	enum regmap_endian val_format_endian_default;
};

// A bit field of a register (or of a set of registers id_offset apart).
struct reg_field {
	// Both bit numbers are inclusive: lsb 4 and msb 6 make a 3-bit field with mask 0x70, and field
	// value 5 is stored as 0x50.
	unsigned int reg;
	unsigned int lsb;
	unsigned int msb;
	unsigned int id_size;
	unsigned int id_offset;
};

// Leaves id_size and id_offset zero, so it describes a field in one register, not a set for the
// regmap_fields_ calls.
#define REG_FIELD(_reg, _lsb, _msb) { .reg = (_reg), .lsb = (_lsb), .msb = (_msb) }

extern "C" {

struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			   const struct regmap_config *config);
void regmap_exit(struct regmap *map);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
struct regmap *dev_get_regmap(struct device *dev, const char *name);
struct device *regmap_get_device(struct regmap *map);
int regmap_get_val_bytes(struct regmap *map);
bool regmap_can_raw_write(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);
bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges,
			  unsigned int nranges);
bool regmap_check_range_table(struct regmap *map, unsigned int reg,
			      const struct regmap_access_table *table);

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
// Bits outside mask keep their value: old 0xA5 with mask 0x0F and val 0x03 becomes 0xA3.
int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask,
			     unsigned int val);
int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask,
			     unsigned int val, bool *change);
int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
				   unsigned int val, bool *change);
// Raw lengths are in bytes and the data is in the chip's format; bulk calls count registers. Four
// 16-bit registers are val_len 8 here but val_count 4 there.
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs,
				    int num_regs);
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_async_complete(struct regmap *map);
// Called by a bus when the asynchronous write of `async` ended with `ret`.
void regmap_async_complete_cb(struct regmap_async *async, int ret);

// The descriptor is passed by value, so the caller's copy may be a temporary.
struct regmap_field *regmap_field_alloc(struct regmap *map, struct reg_field reg_field);
void regmap_field_free(struct regmap_field *field);
// Managed forms: destroyed (or freed) with the device's managed resources, when the driver
// unbinds or the device goes.
struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				const struct regmap_config *config);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *map,
					     struct reg_field reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_write(struct regmap_field *field, unsigned int val);
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val);
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
			      unsigned int val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);

int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
// For a chip about to lose power: enable this so that writes reach only the cache, and disable it
// once power is back. Then call regcache_mark_dirty, as the chip has lost its contents, and
// regcache_sync to write the cached values out.
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);

} // extern "C"
