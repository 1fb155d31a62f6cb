// CPU devices: /sys/devices/system/cpu with the CPU sets, and one device per CPU; the container
// subsystem beside it.
#include "base.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <norvo/init.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <asm/mpspec.h>
#include <norvo/kexec.h>
#include <norvo/container.h>

static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

static int cpu_uevent(struct device *dev, struct kobj_uevent_env *env);

// Taking a CPU device offline or online takes the CPU itself down or up.
static int cpu_subsys_online(struct device *dev)
{
	return cpu_up(dev->id);
}

static int cpu_subsys_offline(struct device *dev)
{
	return cpu_down(dev->id);
}

struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

// ---- the CPU sets ---------------------------------------------------------------------------

struct cpu_attr {
	struct device_attribute attr;
	const struct cpumask *const map;
};

static ssize_t show_cpus_attr(struct device *, struct device_attribute *attr, char *buf)
{
	struct cpu_attr *ca = container_of(attr, struct cpu_attr, attr);

	return cpumap_print_to_pagebuf(true, buf, ca->map);
}

#define _CPU_ATTR(name, map) { __ATTR(name, 0444, show_cpus_attr, NULL), map }

static struct cpu_attr cpu_attrs[] = {
	_CPU_ATTR(online, cpu_online_mask),
	_CPU_ATTR(possible, cpu_possible_mask),
	_CPU_ATTR(present, cpu_present_mask),
};

static ssize_t print_cpus_kernel_max(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", NR_CPUS - 1);
}

static struct device_attribute dev_attr_kernel_max = __ATTR(kernel_max, 0444,
							     print_cpus_kernel_max, NULL);

static ssize_t print_cpus_offline(struct device *, struct device_attribute *, char *buf)
{
	cpumask_t offline;
	int n = 0;
	const int len = PAGE_SIZE - 2;

	// Possible but not online.
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	n = scnprintf(buf, (size_t)len, "%*pbl", nr_cpu_ids, cpumask_bits(&offline));

	// CPUs the firmware reported beyond the ids this kernel can use.
	const int total_cpus = (int)num_processors;

	if (total_cpus && nr_cpu_ids < total_cpus) {
		if (n && n < len)
			buf[n++] = ',';
		if (nr_cpu_ids == total_cpus - 1)
			n += scnprintf(&buf[n], (size_t)(len - n), "%d", nr_cpu_ids);
		else
			n += scnprintf(&buf[n], (size_t)(len - n), "%d-%d", nr_cpu_ids,
				       total_cpus - 1);
	}
	n += scnprintf(&buf[n], (size_t)(len - n), "\n");
	return n;
}

static struct device_attribute dev_attr_offline = __ATTR(offline, 0444, print_cpus_offline, NULL);

static ssize_t print_cpu_modalias(struct device *, struct device_attribute *, char *buf)
{
	ssize_t n;

	n = sprintf(buf, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
		    boot_cpu_data.x86, boot_cpu_data.x86_model);
	for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
		if (!(boot_cpu_data.x86_capability[i / 32] & (1u << (i % 32))))
			continue;
		if (PAGE_SIZE < (size_t)n + 7) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += sprintf(&buf[n], ",%04X", i);
	}
	buf[n++] = '\n';
	return n;
}

static struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, print_cpu_modalias,
							   NULL);

static struct attribute *cpu_root_attrs[] = {
	&cpu_attrs[0].attr.attr,
	&cpu_attrs[1].attr.attr,
	&cpu_attrs[2].attr.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_offline.attr,
	&dev_attr_modalias.attr,
	NULL,
};

static const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&cpu_root_attr_group,
	NULL,
};

static int cpu_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	char *buf = (char *)get_zeroed_page(GFP_KERNEL);

	if (buf) {
		print_cpu_modalias(NULL, NULL, buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		free_page((unsigned long)buf);
	}
	(void)dev;
	return 0;
}

// ---- CPU devices ----------------------------------------------------------------------------

// Where each CPU's crash note lies, for the loader of a crash kernel: physical address and size.
static ssize_t show_crash_notes(struct device *dev, struct device_attribute *, char *buf)
{
	if (!crash_notes)
		return -ENOMEM;
	return sprintf(buf, "%llx\n",
		       (unsigned long long)per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, dev->id)));
}
static struct device_attribute dev_attr_crash_notes = __ATTR(crash_notes, 0400, show_crash_notes,
							      NULL);

static ssize_t show_crash_notes_size(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)sizeof(note_buf_t));
}
static struct device_attribute dev_attr_crash_notes_size =
	__ATTR(crash_notes_size, 0400, show_crash_notes_size, NULL);

static struct attribute *crash_note_cpu_attrs[] = {
	&dev_attr_crash_notes.attr,
	&dev_attr_crash_notes_size.attr,
	NULL,
};

static const struct attribute_group crash_note_cpu_attr_group = {
	.attrs = crash_note_cpu_attrs,
};

static const struct attribute_group *common_cpu_attr_groups[] = {
	&crash_note_cpu_attr_group,
	NULL,
};

static void cpu_device_release(struct device *)
{
	// The record is the architecture's, static for the life of the system.
}

int register_cpu(struct cpu *cpu, int num)
{
	int error;

	memset(&cpu->dev, 0, sizeof(struct device));
	cpu->node_id = 0;
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online(num);
	cpu->dev.groups = common_cpu_attr_groups;
	if (!cpu_subsys.uevent)
		cpu_subsys.uevent = cpu_uevent;
	error = device_register(&cpu->dev);
	if (!error)
		per_cpu(cpu_sys_devices, num) = &cpu->dev;
	return error;
}

void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = (int)cpu->dev.id;

	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, logical_cpu) = NULL;
}

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < (unsigned int)nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return NULL;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

static void cpu_device_create_release(struct device *dev)
{
	kfree(dev);
}

struct device *cpu_device_create(struct device *parent, void *drvdata,
				 const struct attribute_group **groups, const char *fmt, ...)
{
	struct device *dev;
	va_list args;
	int retval;

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = cpu_device_create_release;
	dev_set_drvdata(dev, drvdata);
	va_start(args, fmt);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	va_end(args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

void __init cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");
}

// ---- containers -----------------------------------------------------------------------------

static int trivial_online(struct device *)
{
	return 0;
}

static int container_offline(struct device *dev)
{
	struct container_dev *cdev = container_of(dev, struct container_dev, dev);

	return cdev->offline ? cdev->offline(cdev) : 0;
}

struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};

void __init container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, NULL);

	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}
