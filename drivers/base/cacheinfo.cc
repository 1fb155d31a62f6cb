// CPU cache information: each online CPU's cache leaves as filled by the architecture, the CPUs
// sharing each leaf, and the devices cpuN/cache/indexM with their attribute files, made and
// removed as CPUs come and go.
//
// The per-CPU records and cache_dev_map change only with the CPU hot-plug maps held (start-up
// holds them; the notifier runs under them), so readers of the attribute files see a record
// that outlives its device.
#include "base.h"
#include "cacheinfo_internal.h"
#include <norvo/cacheinfo.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/notifier.h>
#include <norvo/init.h>
#include <norvo/printk.h>

// Turns the cache description the architecture gives for a CPU into one sysfs device per cache.
// The work for a CPU has two stages: detect_cache_attributes fills an array of leaves and links it
// to the other CPUs' arrays through the shared maps, then cache_add_dev makes a device for each
// leaf to be shown, with the leaf as its driver data, from which the show functions read.
// cacheinfo_sysfs_init runs both stages for the CPUs already online, the notifier for later ones.
// Teardown goes the other way, devices before records, since the devices point into the array.
static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
static DEFINE_PER_CPU(struct device *, ci_cache_dev);
// One slot per leaf, in leaf order; a slot stays NULL for a leaf with disable_sysfs set or one
// whose device was not made.
static DEFINE_PER_CPU(struct device **, ci_index_dev);
// The CPUs whose cache_add_dev ran to its end. After a failed add the bit stays clear and
// cache_remove_dev does nothing.
static cpumask_t cache_dev_map;

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &per_cpu(ci_cpu_cacheinfo, cpu);
}

static struct cacheinfo *cpu_leaf(unsigned int cpu, unsigned int index)
{
	return &get_cpu_cacheinfo(cpu)->info_list[index];
}

// ---- records ------------------------------------------------------------------------------------

// Where the architecture said nothing: level-1 caches are the CPU's own, the others shared by
// every CPU whose records exist.
static void cache_shared_cpu_map_setup(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);

	for (unsigned int index = 0; index < this_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = cpu_leaf(cpu, index);
		int i;

		// A map with a bit set came from the architecture and is kept as it is.
		if (!cpumask_empty(&this_leaf->shared_cpu_map))
			continue;
		cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
		for_each_online_cpu(i) {
			struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo((unsigned int)i);

			// At start-up the CPUs are detected one after another, so later ones have no info_list
			// yet; they are skipped here and make the link on their own turn.
			if ((unsigned int)i == cpu || !sib_ci->info_list || index >= sib_ci->num_leaves)
				continue;
			// Both maps are written, so the order of detection does not matter. With CPUs 0 and 1
			// and a level-2 leaf at index 2, CPU 0 starts with only itself in the map; CPU 1's
			// turn adds 1 to CPU 0's map and 0 to its own, and both then read 0-1.
			if (this_leaf->level != 1) {
				cpumask_set_cpu(cpu, &sib_ci->info_list[index].shared_cpu_map);
				cpumask_set_cpu((unsigned int)i, &this_leaf->shared_cpu_map);
			}
		}
	}
}

// Takes the CPU out of its siblings' maps before the array goes, or their shared_cpu_list would go
// on naming it: when CPU 1 of a sharing pair leaves, CPU 0's map shrinks from 0-1 to 0. The CPU's
// index devices must be gone by now.
static void free_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);

	if (!this_ci->info_list)
		return;
	for (unsigned int index = 0; index < this_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = cpu_leaf(cpu, index);
		int sibling;

		for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
			struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo((unsigned int)sibling);

			if ((unsigned int)sibling == cpu || !sib_ci->info_list ||
			    index >= sib_ci->num_leaves)
				continue;
			cpumask_clear_cpu(cpu, &sib_ci->info_list[index].shared_cpu_map);
			cpumask_clear_cpu((unsigned int)sibling, &this_leaf->shared_cpu_map);
		}
	}
	kfree(this_ci->info_list);
	// NULL marks the record as empty: sibling walks skip this CPU, cache_add_dev refuses it and a
	// second free returns at once.
	this_ci->info_list = NULL;
}

static int detect_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	int ret;

	// init_cache_level has to come first, as it sets num_leaves, the length of the array below.
	if (init_cache_level(cpu) || !this_ci->num_leaves)
		return -ENOENT;
	// The zeroing matters: an empty shared_cpu_map tells cache_shared_cpu_map_setup that the
	// architecture set none, and a field left at zero hides its file.
	this_ci->info_list =
		(struct cacheinfo *)kcalloc(this_ci->num_leaves, sizeof(struct cacheinfo), GFP_KERNEL);
	if (!this_ci->info_list)
		return -ENOMEM;
	ret = populate_cache_leaves(cpu);
	if (ret) {
		free_cache_attributes(cpu);
		return ret;
	}
	cache_shared_cpu_map_setup(cpu);
	return 0;
}

// ---- attribute files ----------------------------------------------------------------------------

static struct cacheinfo *dev_leaf(struct device *dev)
{
	// Meant for index devices only: the cache device above them is created with NULL driver data.
	return (struct cacheinfo *)dev_get_drvdata(dev);
}

// The function must be called after the attribute with _show added, because DEVICE_ATTR_RO refers
// to it by that name.
#define show_one(file_name, object)                                                              \
	static ssize_t file_name##_show(struct device *dev, struct device_attribute *attr,       \
					char *buf)                                               \
	{                                                                                        \
		(void)attr;                                                                      \
		return sprintf(buf, "%u\n", dev_leaf(dev)->object);                              \
	}

show_one(level, level)
show_one(coherency_line_size, coherency_line_size)
show_one(number_of_sets, number_of_sets)
show_one(physical_line_partition, physical_line_partition)
show_one(ways_of_associativity, ways_of_associativity)

static ssize_t size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// Bytes to whole KiB: 32768 reads as 32K, and a remainder below 1024 is dropped.
	return sprintf(buf, "%uK\n", dev_leaf(dev)->size >> 10);
}

static ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return cpumap_print_to_pagebuf(false, buf, &dev_leaf(dev)->shared_cpu_map);
}

static ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return cpumap_print_to_pagebuf(true, buf, &dev_leaf(dev)->shared_cpu_map);
}

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	switch (dev_leaf(dev)->type) {
	case CACHE_TYPE_DATA:
		return sprintf(buf, "Data\n");
	case CACHE_TYPE_INST:
		return sprintf(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED:
		return sprintf(buf, "Unified\n");
	// A non-zero type without a word here, such as CACHE_TYPE_SEPARATE, still gets its file, since
	// the visibility check asks only for non-zero; reading it then fails.
	default:
		return -EINVAL;
	}
}

static ssize_t allocation_policy_show(struct device *dev, struct device_attribute *attr,
				      char *buf)
{
	unsigned int ci_attr = dev_leaf(dev)->attributes;

	(void)attr;
	// Both flags are tested together first, or a cache with both would read as ReadAllocate.
	if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
		return sprintf(buf, "ReadWriteAllocate\n");
	if (ci_attr & CACHE_READ_ALLOCATE)
		return sprintf(buf, "ReadAllocate\n");
	if (ci_attr & CACHE_WRITE_ALLOCATE)
		return sprintf(buf, "WriteAllocate\n");
	return 0;
}

static ssize_t write_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned int ci_attr = dev_leaf(dev)->attributes;

	(void)attr;
	// Write-through wins if both flags are set; with neither, the read is empty.
	if (ci_attr & CACHE_WRITE_THROUGH)
		return sprintf(buf, "WriteThrough\n");
	if (ci_attr & CACHE_WRITE_BACK)
		return sprintf(buf, "WriteBack\n");
	return 0;
}

static DEVICE_ATTR_RO(level);
static DEVICE_ATTR_RO(type);
static DEVICE_ATTR_RO(coherency_line_size);
static DEVICE_ATTR_RO(ways_of_associativity);
static DEVICE_ATTR_RO(number_of_sets);
static DEVICE_ATTR_RO(size);
static DEVICE_ATTR_RO(allocation_policy);
static DEVICE_ATTR_RO(write_policy);
static DEVICE_ATTR_RO(shared_cpu_map);
static DEVICE_ATTR_RO(shared_cpu_list);
static DEVICE_ATTR_RO(physical_line_partition);

// A file added here also needs a test in cache_default_attrs_is_visible, which hides an attribute
// it does not know.
static struct attribute *cache_default_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_level.attr,
	&dev_attr_shared_cpu_map.attr,
	&dev_attr_shared_cpu_list.attr,
	&dev_attr_coherency_line_size.attr,
	&dev_attr_ways_of_associativity.attr,
	&dev_attr_number_of_sets.attr,
	&dev_attr_size.attr,
	&dev_attr_allocation_policy.attr,
	&dev_attr_write_policy.attr,
	&dev_attr_physical_line_partition.attr,
	NULL,
};

// Runs for each attribute while the index device is being created, so the leaf must be filled and
// attached as driver data by then. Returns the file's mode, or 0 for no file; a zero field counts
// as unknown.
static umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr,
					      int unused)
{
	struct cacheinfo *this_leaf = dev_leaf(kobj_to_dev(kobj));
	const struct cpumask *mask = &this_leaf->shared_cpu_map;
	umode_t mode = attr->mode;

	(void)unused;
	if (attr == &dev_attr_type.attr && this_leaf->type)
		return mode;
	if (attr == &dev_attr_level.attr && this_leaf->level)
		return mode;
	if (attr == &dev_attr_coherency_line_size.attr && this_leaf->coherency_line_size)
		return mode;
	// A fully associative cache may report 0 ways: the size decides.
	if (attr == &dev_attr_ways_of_associativity.attr && this_leaf->size)
		return mode;
	if (attr == &dev_attr_number_of_sets.attr && this_leaf->number_of_sets)
		return mode;
	if (attr == &dev_attr_size.attr && this_leaf->size)
		return mode;
	// This mask and the 0xc below have to match the flags the two policy show functions test, so
	// that a file appears only when it has a word to print.
	if (attr == &dev_attr_write_policy.attr && (this_leaf->attributes & 0x3))
		return mode;
	if (attr == &dev_attr_allocation_policy.attr && (this_leaf->attributes & 0xc))
		return mode;
	if (attr == &dev_attr_physical_line_partition.attr && this_leaf->physical_line_partition)
		return mode;
	if ((attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr) &&
	    !cpumask_empty(mask))
		return mode;
	return 0;
}

static const struct attribute_group cache_default_group = {
	.is_visible = cache_default_attrs_is_visible,
	.attrs = cache_default_attrs,
};

const struct attribute_group *cache_default_groups[] = {
	&cache_default_group,
	NULL,
};

// The default group and the architecture's private one; the first private group seen is the
// one every leaf with a private group gets.
static const struct attribute_group *cache_private_groups[] = {
	&cache_default_group,
	NULL, // the architecture's group
	NULL,
};

static const struct attribute_group **cache_get_attribute_groups(struct cacheinfo *this_leaf)
{
	const struct attribute_group *priv_group = cache_get_priv_group(this_leaf);

	if (!priv_group)
		return cache_default_groups;
	// Slot 1 is filled once and the NULL after it still ends the list. The one caller,
	// cache_add_dev, runs under the hot-plug maps, so test and store need no lock here.
	if (!cache_private_groups[1])
		cache_private_groups[1] = priv_group;
	return cache_private_groups;
}

// ---- devices ------------------------------------------------------------------------------------

static void cpu_cache_sysfs_exit(unsigned int cpu)
{
	// Serves as the undo of a half-finished cache_add_dev too, so either part may be missing.
	// Index devices go before the cache device that is their parent.
	struct device **index = per_cpu(ci_index_dev, cpu);

	if (index) {
		for (unsigned int i = 0; i < get_cpu_cacheinfo(cpu)->num_leaves; i++)
			if (index[i])
				device_unregister(index[i]);
		kfree(index);
		per_cpu(ci_index_dev, cpu) = NULL;
	}
	if (per_cpu(ci_cache_dev, cpu)) {
		device_unregister(per_cpu(ci_cache_dev, cpu));
		per_cpu(ci_cache_dev, cpu) = NULL;
	}
}

static int cache_add_dev(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	struct device *parent = get_cpu_device(cpu), *dev;
	struct device **index;

	if (!this_ci->info_list)
		return -ENOENT;
	dev = cpu_device_create(parent, NULL, NULL, "cache");
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	per_cpu(ci_cache_dev, cpu) = dev;

	index = (struct device **)kcalloc(this_ci->num_leaves, sizeof(*index), GFP_KERNEL);
	if (!index) {
		cpu_cache_sysfs_exit(cpu);
		return -ENOMEM;
	}
	// Stored before the loop so that cpu_cache_sysfs_exit finds the devices made so far: if leaf 2
	// of 4 fails, it unregisters 0 and 1 and passes over the NULL slots.
	per_cpu(ci_index_dev, cpu) = index;

	for (unsigned int i = 0; i < this_ci->num_leaves; i++) {
		struct cacheinfo *this_leaf = cpu_leaf(cpu, i);
		struct device *ci_dev;

		if (this_leaf->disable_sysfs)
			continue;
		ci_dev = cpu_device_create(dev, this_leaf, cache_get_attribute_groups(this_leaf),
					   "index%1u", i);
		if (IS_ERR(ci_dev)) {
			cpu_cache_sysfs_exit(cpu);
			return (int)PTR_ERR(ci_dev);
		}
		index[i] = ci_dev;
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

static void cache_remove_dev(unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, &cache_dev_map))
		return;
	cpumask_clear_cpu(cpu, &cache_dev_map);
	cpu_cache_sysfs_exit(cpu);
}

static int cacheinfo_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;

	(void)nfb;
	// Without the flag that marks suspend and resume, those transitions take the same cases as
	// ordinary ones.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		rc = detect_cache_attributes(cpu);
		if (!rc)
			rc = cache_add_dev(cpu);
		break;
	case CPU_DEAD:
		// Devices first, as reading a file reaches into the leaf array. Both calls accept a CPU
		// that failed part-way through coming online.
		cache_remove_dev(cpu);
		free_cache_attributes(cpu);
		break;
	}
	return notifier_from_errno(rc);
}

static struct notifier_block cacheinfo_cpu_notifier = {
	.notifier_call = cacheinfo_cpu_callback,
};

static int __init cacheinfo_sysfs_init(void)
{
	int cpu, rc = 0;

	// Held over the walk and the registration, so no CPU can come or go in between and be missed
	// or handled twice.
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		rc = detect_cache_attributes((unsigned int)cpu);
		if (rc)
			goto out;
		rc = cache_add_dev((unsigned int)cpu);
		if (rc) {
			// cache_add_dev has undone its own devices; the records come from the step before and
			// are freed here.
			free_cache_attributes((unsigned int)cpu);
			pr_err("error populating cacheinfo..cpu%d\n", cpu);
			goto out;
		}
	}
	__register_cpu_notifier(&cacheinfo_cpu_notifier);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(cacheinfo_sysfs_init);
