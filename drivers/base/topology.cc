// The "topology" directory of each online CPU device: its package and core, and the CPUs that
// share them. Made before a CPU comes up and removed once it is dead.
#include "base.h"
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/notifier.h>
#include <norvo/sysfs.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

// Builds a sysfs group of read-only files whose show functions use the device's id as the CPU
// number and look the values up on each read, so nothing is cached here. At start-up the group is
// added to the CPUs already online, and a hotplug notifier then adds or removes it as others come
// and go. Both paths go through the same add helper, and the CPU maps lock joins them without a
// gap.
static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", cpu_data((int)dev->id).phys_proc_id);
}

static ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", cpu_data((int)dev->id).cpu_core_id);
}

// The flag passed to the print helper picks the format: false gives a hexadecimal mask, true a
// range list. If CPUs 0 and 4 are siblings, this file shows bits 0 and 4 set (11), and the list
// file shows 0,4.
static ssize_t thread_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, cpu_sibling_mask((int)dev->id));
}

static ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *,
					 char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, cpu_sibling_mask((int)dev->id));
}

static ssize_t core_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, cpu_core_mask((int)dev->id));
}

static ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, cpu_core_mask((int)dev->id));
}

static struct device_attribute dev_attr_physical_package_id = __ATTR_RO(physical_package_id);
static struct device_attribute dev_attr_core_id = __ATTR_RO(core_id);
static struct device_attribute dev_attr_thread_siblings = __ATTR_RO(thread_siblings);
static struct device_attribute dev_attr_thread_siblings_list = __ATTR_RO(thread_siblings_list);
static struct device_attribute dev_attr_core_siblings = __ATTR_RO(core_siblings);
static struct device_attribute dev_attr_core_siblings_list = __ATTR_RO(core_siblings_list);

static struct attribute *default_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_thread_siblings.attr,
	&dev_attr_thread_siblings_list.attr,
	&dev_attr_core_siblings.attr,
	&dev_attr_core_siblings_list.attr,
	NULL,
};

static const struct attribute_group topology_attr_group = {
	.name = "topology",
	.attrs = default_attrs,
};

// A CPU with no registered device counts as success, so its absence neither ends the start-up loop
// nor blocks a CPU from coming up.
static int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : 0;
}

static void topology_remove_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (dev)
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

static int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		rc = topology_add_dev(cpu);
		break;
	// A bring-up cancelled after the prepare step must undo the group made there, or the next
	// attempt would find the directory already present.
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		topology_remove_dev(cpu);
		break;
	}
	// An error from the prepare step becomes a notifier value that stops the chain and so refuses
	// the bring-up; zero lets it go on.
	return notifier_from_errno(rc);
}

static struct notifier_block topology_cpu_notifier = {
	.notifier_call = topology_cpu_callback,
};

static int __init topology_sysfs_init(void)
{
	int cpu, rc = 0;

	// Held across both the loop and the registration, so no CPU can come up between them and miss
	// its group. The double-underscore registration is used because the lock is already held here.
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		rc = topology_add_dev((unsigned int)cpu);
		if (rc)
			goto out;
	}
	__register_cpu_notifier(&topology_cpu_notifier);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(topology_sysfs_init);
