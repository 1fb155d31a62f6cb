// The flat cache: one 32-bit value per register number, 0 … max_register. The map must declare
// max_register so that the access checks keep every register number inside the array.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/errno.h>

static int regcache_flat_init(struct regmap *map)
{
	unsigned int *cache;

	// Without a declared top register nothing would keep accesses inside the array.
	if (!map->max_register)
		return -EINVAL;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++)
		if (map->reg_defaults[i].reg > map->max_register)
			return -EINVAL;
	cache = (unsigned int *)kcalloc((size_t)map->max_register + 1, sizeof(unsigned int),
					GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++)
		cache[map->reg_defaults[i].reg] = map->reg_defaults[i].def;
	map->cache = cache;
	return 0;
}

static int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = NULL;
	return 0;
}

static int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	*value = ((unsigned int *)map->cache)[reg];
	return 0;
}

static int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	((unsigned int *)map->cache)[reg] = value;
	return 0;
}

const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
};
