// CPU cache information: one record per cache leaf of each CPU, filled by the architecture and
// shown as the devices /sys/devices/system/cpu/cpuN/cache/indexM.
#pragma once

#include <norvo/types.h>
#include <norvo/cpumask.h>

struct attribute_group;

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

enum {
	CACHE_WRITE_THROUGH = 1 << 0,
	CACHE_WRITE_BACK = 1 << 1,
	CACHE_READ_ALLOCATE = 1 << 2,
	CACHE_WRITE_ALLOCATE = 1 << 3,
};

struct cacheinfo {
	enum cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size;
	cpumask_t shared_cpu_map;
	unsigned int attributes;
	struct device_node *of_node;
	bool disable_sysfs;
	void *priv;
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list;
	unsigned int num_levels;
	unsigned int num_leaves;
};

extern "C" {

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
// The architecture's hooks: the counts, then the leaves, of one CPU's caches.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
// An extra attribute group for a leaf's directory, or NULL.
const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf);

} // extern "C"
