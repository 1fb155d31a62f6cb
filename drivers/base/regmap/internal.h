// What the register-map files share among themselves: the map record, its formats and the cache
// back-end interface. Every field below the locks is protected by the map lock (map->lock with
// map->lock_arg) unless its comment says otherwise.
#pragma once

#include <norvo/regmap.h>
#include <norvo/device.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/rbtree.h>
#include <norvo/list.h>
#include <norvo/gfp.h>

struct regmap;
struct regcache_ops;
struct dentry;

struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
	void (*parse_inplace)(void *buf);
};

struct regmap_range_node {
	struct rb_node node;
	const char *name;
	struct regmap *map;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

struct regmap_debugfs_off_cache {
	struct list_head list;
	loff_t min;
	loff_t max;
	unsigned int base_reg;
	unsigned int max_reg;
};

struct regmap {
	union {
		struct mutex mutex;
		struct {
			spinlock_t spinlock;
			unsigned long spinlock_flags;
		};
	};
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	struct device *dev;
	void *work_buf;
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;
	const char *name;
	bool async;
	spinlock_t async_lock;		// the four below; taken with interrupts off
	wait_queue_head_t async_waitq;
	struct list_head async_list;
	struct list_head async_free;
	int async_ret;
	struct dentry *debugfs;
	const char *debugfs_name;
	unsigned int debugfs_reg_len;
	unsigned int debugfs_val_len;
	unsigned int debugfs_tot_len;
	struct list_head debugfs_off_cache;	// (c) cache_lock
	struct mutex cache_lock;
	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	bool defer_caching;
	u8 read_flag_mask;
	u8 write_flag_mask;
	int reg_shift;
	int reg_stride;
	const struct regcache_ops *cache_ops;
	enum regcache_type cache_type;
	unsigned int cache_size_raw;
	unsigned int cache_word_size;
	unsigned int num_reg_defaults;
	unsigned int num_reg_defaults_raw;
	// The three flags are words so that debugfs can show them as boolean files.
	u32 cache_only;
	u32 cache_bypass;
	bool cache_free;
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	void *cache;
	u32 cache_dirty;
	struct reg_default *patch;
	int patch_regs;
	bool use_single_rw;
	bool can_multi_write;
	struct rb_root range_tree;
	void *selector_work_buf;
};

struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	void (*debugfs_init)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

struct regmap_field {
	struct regmap *regmap;
	unsigned int mask;
	unsigned int shift;
	unsigned int reg;
	unsigned int id_size;
	unsigned int id_offset;
};

extern "C" {

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_lzo_ops;
extern const struct regcache_ops regcache_flat_ops;

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask,
			unsigned int val, bool *change);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg);
// Switches the page of `range` for val_num values from *reg on and turns *reg into the window
// address.
int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
			unsigned int val_num);
// The allocation flags for memory taken with the map lock held: no sleeping under a spinlock.
gfp_t regmap_map_gfp(struct regmap *map);

int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
			unsigned int block_base, unsigned int start, unsigned int end);

void regmap_debugfs_initcall(void);
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);

} // extern "C"

// The callbacks of a map without a bus get the driver's context; the bus paths get the map.
static inline void *_regmap_map_get_context(struct regmap *map)
{
	return map->bus ? map : map->bus_context;
}

static inline bool regmap_stride_ok(struct regmap *map, unsigned int reg)
{
	return reg % (unsigned int)map->reg_stride == 0;
}

static inline void map_lock(struct regmap *map)
{
	map->lock(map->lock_arg);
}

static inline void map_unlock(struct regmap *map)
{
	map->unlock(map->lock_arg);
}

static inline const void *regcache_get_val_addr(struct regmap *map, const void *base,
						unsigned int idx)
{
	return (const u8 *)base + map->cache_word_size * idx;
}

// Debug messages of the register map: logged at debug level against the device.
#define regmap_dbg(map, ...) dev_printk(KERN_DEBUG, (map)->dev, __VA_ARGS__)
