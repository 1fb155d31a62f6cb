// The files of PCI functions, buses and the bus type under /sys: identity and resources as
// text, the configuration space, the BARs (read, written and mapped) and the expansion ROM as
// binary files, and the controls (remove, rescan, driver_override, enable ...).
//
// Outside input from here: every offset and count comes from user space and is clipped to the
// file before it reaches a register. Removal and rescans take `pci_rescan_remove_lock`.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/capability.h>
#include <norvo/kstrtox.h>
#include <norvo/cpumask.h>
#include <norvo/sysfs.h>
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <asm/io.h>
#include <norvo/pm_runtime.h>
#include "pci.h"

bool pci_sysfs_initialized;

// ---- text files of a function -------------------------------------------------------------------

#define pci_config_attr(field, format_string)                                                    \
	static ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)  \
	{                                                                                        \
		return sprintf(buf, format_string, to_pci_dev(dev)->field);                     \
	}                                                                                        \
	static DEVICE_ATTR_RO(field)

pci_config_attr(vendor, "0x%04x\n");
pci_config_attr(device, "0x%04x\n");
pci_config_attr(subsystem_vendor, "0x%04x\n");
pci_config_attr(subsystem_device, "0x%04x\n");
pci_config_attr(irq, "%u\n");

static ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
static DEVICE_ATTR_RO(class);

static ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *,
					  const char *buf, size_t count)
{
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	to_pci_dev(dev)->broken_parity_status = !!val;
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(broken_parity_status);

// No NUMA here: every function and bus is local to every CPU.
static ssize_t cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, cpu_possible_mask);
}

static ssize_t cpulist_show(struct device *, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, cpu_possible_mask);
}
static struct device_attribute dev_attr_local_cpus = __ATTR(local_cpus, 0444, cpumask_show, NULL);
static struct device_attribute dev_attr_local_cpulist =
	__ATTR(local_cpulist, 0444, cpulist_show, NULL);

static ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	char *str = buf;
	int max = pci_dev->subordinate ? PCI_BRIDGE_RESOURCE_END + 1 : PCI_BRIDGE_RESOURCES;

	for (int i = 0; i < max; i++) {
		struct resource *res = &pci_dev->resource[i];
		u64 start = 0, end = 0;

		if (res->flags) {
			start = res->start;
			end = res->end;
		}
		str += sprintf(str, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
			       (unsigned long long)end, (unsigned long long)res->flags);
	}
	return str - buf;
}
static DEVICE_ATTR_RO(resource);

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pci_dev->vendor,
		       pci_dev->device, pci_dev->subsystem_vendor, pci_dev->subsystem_device,
		       (u8)(pci_dev->class_ >> 16), (u8)(pci_dev->class_ >> 8), (u8)(pci_dev->class_));
}
static DEVICE_ATTR_RO(modalias);

static ssize_t enable_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	ssize_t result = kstrtoul(buf, 0, &val);

	if (result < 0)
		return result;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (val)
		result = pci_enable_device(pdev);
	else if (atomic_read(&pdev->enable_cnt) > 0)
		pci_disable_device(pdev);
	else
		result = -EIO;
	return result < 0 ? result : (ssize_t)count;
}

static ssize_t enable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", atomic_read(&to_pci_dev(dev)->enable_cnt));
}
static DEVICE_ATTR_RW(enable);

static ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *,
				    const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	pdev->d3cold_allowed = !!val;
	// A function asleep under the old policy wakes so that the new one takes effect.
	pm_runtime_resume(dev);
	return (ssize_t)count;
}

static ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->d3cold_allowed);
}
static DEVICE_ATTR_RW(d3cold_allowed);

static int mask_bits(u64 mask)
{
	return mask ? fls64(mask) : 0;
}

static ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", mask_bits(to_pci_dev(dev)->dma_mask));
}
static DEVICE_ATTR_RO(dma_mask_bits);

static ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *,
					     char *buf)
{
	return sprintf(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
static DEVICE_ATTR_RO(consistent_dma_mask_bits);

static ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *subordinate = pdev->subordinate;

	return sprintf(buf, "%u\n", subordinate ? !(subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI)
						: !pdev->no_msi);
}

static ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *subordinate = pdev->subordinate;
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!subordinate) {
		pdev->no_msi = !val;
		dev_info(&pdev->dev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
		return (ssize_t)count;
	}
	if (val)
		subordinate->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
	else
		subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	dev_info(&subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
		 val ? "allowed" : "disallowed");
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(msi_bus);

static ssize_t driver_override_store(struct device *dev, struct device_attribute *,
				     const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	char *driver_override, *old, *cp;

	// The file is one page; a string that fills it is not a driver's name.
	if (count >= (PAGE_SIZE - 1))
		return -EINVAL;
	driver_override = kstrndup(buf, count, GFP_KERNEL);
	if (!driver_override)
		return -ENOMEM;
	cp = strchr(driver_override, '\n');
	if (cp)
		*cp = '\0';
	device_lock(dev);
	old = pdev->driver_override;
	if (strlen(driver_override)) {
		pdev->driver_override = driver_override;
	} else {
		kfree(driver_override);
		pdev->driver_override = NULL;
	}
	device_unlock(dev);
	kfree(old);
	return (ssize_t)count;
}

static ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t len;

	device_lock(dev);
	len = snprintf(buf, PAGE_SIZE, "%s\n", pdev->driver_override);
	device_unlock(dev);
	return len;
}
static DEVICE_ATTR_RW(driver_override);

static struct attribute *pci_dev_attrs[] = {
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_driver_override.attr,
	&dev_attr_d3cold_allowed.attr,
	NULL,
};
static const struct attribute_group pci_dev_group = {
	.attrs = pci_dev_attrs,
};
const struct attribute_group *pci_dev_groups[] = {
	&pci_dev_group,
	NULL,
};

// ---- hot-plug files -----------------------------------------------------------------------------

static ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf,
				size_t count)
{
	unsigned long val;
	struct pci_dev *pdev = to_pci_dev(dev);

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		pci_rescan_bus(pdev->bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct device_attribute dev_rescan_attr = __ATTR(rescan, 0220, NULL, dev_rescan_store);

static ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	// The file goes away with the function: it first takes itself out, so that the writer is
	// not waited for by the removal it started.
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return (ssize_t)count;
}
static struct device_attribute dev_remove_attr = __ATTR(remove, 0220, NULL, remove_store);

static ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	// Without a VGA arbiter the firmware's shadowed ROM marks the adapter it booted with.
	return sprintf(buf, "%u\n", !!(pdev->resource[PCI_ROM_RESOURCE].flags & RES_FLAG_ROM_SHADOW));
}
static struct device_attribute vga_attr = __ATTR_RO(boot_vga);

static struct attribute *pci_dev_hp_attrs[] = {
	&dev_remove_attr.attr,
	&dev_rescan_attr.attr,
	NULL,
};
static umode_t pci_dev_hp_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	// A virtual function comes and goes with its physical function's SR-IOV setting.
	if (to_pci_dev(kobj_to_dev(kobj))->is_virtfn)
		return 0;
	return a->mode;
}

static const struct attribute_group pci_dev_hp_attr_group = {
	.is_visible = pci_dev_hp_attrs_are_visible,
	.attrs = pci_dev_hp_attrs,
};

static ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)pci_sriov_get_totalvfs(to_pci_dev(dev)));
}
static DEVICE_ATTR_RO(sriov_totalvfs);

static ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)pci_num_vf(to_pci_dev(dev)));
}

static ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf,
				  size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned int num_vfs;
	int ret;

	ret = kstrtouint(buf, 0, &num_vfs);
	if (ret < 0)
		return ret;
	if (num_vfs > 0xffff)
		return -ERANGE;
	if (num_vfs > (unsigned int)pci_sriov_get_totalvfs(pdev))
		return -ERANGE;
	// The driver stays bound while it changes the number.
	device_lock(dev);
	if (num_vfs == (unsigned int)pci_num_vf(pdev)) {
		ret = (int)count;
		goto out;
	}
	if (!pdev->driver || !pdev->driver->sriov_configure) {
		dev_info(dev, "Driver doesn't support SRIOV configuration via sysfs\n");
		ret = -ENOSYS;
		goto out;
	}
	if (num_vfs == 0) {
		ret = pdev->driver->sriov_configure(pdev, 0);
		if (ret >= 0)
			ret = (int)count;
		goto out;
	}
	if (pci_num_vf(pdev)) {
		dev_warn(dev, "%d VFs already enabled. Disable before enabling %d VFs\n",
			 pci_num_vf(pdev), (int)num_vfs);
		ret = -EBUSY;
		goto out;
	}
	ret = pdev->driver->sriov_configure(pdev, (int)num_vfs);
	if (ret >= 0) {
		if ((unsigned int)ret != num_vfs)
			dev_warn(dev, "%d VFs requested; only %d enabled\n", (int)num_vfs, ret);
		ret = (int)count;
	}
out:
	device_unlock(dev);
	return ret;
}
static struct device_attribute sriov_numvfs_attr =
	__ATTR(sriov_numvfs, 0664, sriov_numvfs_show, sriov_numvfs_store);

static struct attribute *sriov_dev_attrs[] = {
	&dev_attr_sriov_totalvfs.attr,
	&sriov_numvfs_attr.attr,
	NULL,
};

static umode_t sriov_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));

	if (!pdev->is_physfn || !pdev->sriov || pdev->dev.bus != &pci_bus_type)
		return 0;
	return a->mode;
}

static const struct attribute_group sriov_dev_attr_group = {
	.is_visible = sriov_attrs_are_visible,
	.attrs = sriov_dev_attrs,
};

static umode_t pci_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));

	if (a == &vga_attr.attr && (pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
		return 0;
	return a->mode;
}

static struct attribute *pci_dev_dev_attrs[] = {
	&vga_attr.attr,
	NULL,
};
static const struct attribute_group pci_dev_attr_group = {
	.is_visible = pci_dev_attrs_are_visible,
	.attrs = pci_dev_dev_attrs,
};

static const struct attribute_group *pci_dev_attr_groups[] = {
	&pci_dev_attr_group,
	&pci_dev_hp_attr_group,
	&sriov_dev_attr_group,
	NULL,
};

const struct device_type pci_dev_type = {
	.groups = pci_dev_attr_groups,
};

// ---- bus files ----------------------------------------------------------------------------------

static ssize_t bus_rescan_store(struct bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	struct pci_bus *b = NULL;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		while ((b = pci_find_next_bus(b)) != NULL)
			pci_rescan_bus(b);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static BUS_ATTR(rescan, 0220, NULL, bus_rescan_store);

static struct attribute *pci_bus_attrs[] = {
	&bus_attr_rescan.attr,
	NULL,
};
static const struct attribute_group pci_bus_group = {
	.attrs = pci_bus_attrs,
};
const struct attribute_group *pci_bus_groups[] = {
	&pci_bus_group,
	NULL,
};

static ssize_t dev_bus_rescan_store(struct device *dev, struct device_attribute *,
				    const char *buf, size_t count)
{
	unsigned long val;
	struct pci_bus *bus = to_pci_bus(dev);

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
			pci_rescan_bus_bridge_resize(bus->self);
		else
			pci_rescan_bus(bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct device_attribute dev_attr_bus_rescan = __ATTR(rescan, 0220, NULL, dev_bus_rescan_store);

static struct device_attribute dev_attr_cpuaffinity = __ATTR(cpuaffinity, 0444, cpumask_show, NULL);
static struct device_attribute dev_attr_cpulistaffinity =
	__ATTR(cpulistaffinity, 0444, cpulist_show, NULL);

static struct attribute *pcibus_attrs[] = {
	&dev_attr_bus_rescan.attr,
	&dev_attr_cpuaffinity.attr,
	&dev_attr_cpulistaffinity.attr,
	NULL,
};
static const struct attribute_group pcibus_group = {
	.attrs = pcibus_attrs,
};
const struct attribute_group *pcibus_groups[] = {
	&pcibus_group,
	NULL,
};

// ---- configuration space ------------------------------------------------------------------------

// The readable part of the configuration space: an unprivileged reader sees the standard
// header only (a CardBus bridge's is longer).
static loff_t pci_config_limit(struct pci_dev *dev)
{
	if (capable(CAP_SYS_ADMIN))
		return dev->cfg_size;
	return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

static ssize_t pci_read_config(struct file *, struct kobject *kobj, struct bin_attribute *,
			       char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	loff_t size = pci_config_limit(dev);

	if (off > size)
		return 0;
	if (off + (loff_t)count > size)
		count = (size_t)(size - off);
	pci_config_pm_runtime_get(dev);
	for (size_t done = 0; done < count;) {
		int width = pci_config_piece(off + (loff_t)done, count - done);
		u32 val;
		pci_user_read_config(dev, (int)(off + (loff_t)done), width, &val);
		for (int i = 0; i < width; i++)
			buf[done + (size_t)i] = (char)(val >> (8 * i));
		done += (size_t)width;
	}
	pci_config_pm_runtime_put(dev);
	return (ssize_t)count;
}

static ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *,
				char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));

	if (off > dev->cfg_size)
		return 0;
	if (off + (loff_t)count > dev->cfg_size)
		count = (size_t)(dev->cfg_size - off);
	pci_config_pm_runtime_get(dev);
	for (size_t done = 0; done < count;) {
		int width = pci_config_piece(off + (loff_t)done, count - done);
		u32 val = 0;
		for (int i = 0; i < width; i++)
			val |= (u32)(u8)buf[done + (size_t)i] << (8 * i);
		pci_user_write_config(dev, (int)(off + (loff_t)done), width, val);
		done += (size_t)width;
	}
	pci_config_pm_runtime_put(dev);
	return (ssize_t)count;
}

// ---- BAR files ----------------------------------------------------------------------------------

int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, int sysfs)
{
	unsigned long nr, start, size, pci_start;

	if (pci_resource_len(pdev, resno) == 0)
		return 0;
	nr = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	start = vma->vm_pgoff;
	size = (unsigned long)(((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1);
	pci_start = sysfs ? 0 : (unsigned long)(pci_resource_start(pdev, resno) >> PAGE_SHIFT);
	if (start >= pci_start && start < pci_start + size && start + nr <= pci_start + size)
		return 1;
	return 0;
}

static int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr,
			     struct vm_area_struct *vma, int write_combine)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	struct resource *res = (struct resource *)attr->private_;
	int i = (int)(res - pdev->resource);

	if (!pci_mmap_fits(pdev, i, vma, 1)) {
		// User space asked for it: a warning line, never a trace.
		pr_warn("process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d "
			"(start 0x%16Lx, size 0x%16Lx)\n",
			current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), i,
			(unsigned long long)pci_resource_start(pdev, i),
			(unsigned long long)pci_resource_len(pdev, i));
		return -EINVAL;
	}
	vma->vm_pgoff += (unsigned long)(pci_resource_start(pdev, i) >> PAGE_SHIFT);
	if ((res->flags & RES_FLAG_MEM) && iomem_is_exclusive(res->start))
		return -EINVAL;
	return pci_mmap_page_range(pdev, vma, (res->flags & RES_FLAG_MEM) ? 1 : 0, write_combine);
}

static int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

static ssize_t pci_resource_io(struct kobject *kobj, struct bin_attribute *attr, char *buf,
			       loff_t off, size_t count, bool write)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	struct resource *res = (struct resource *)attr->private_;
	unsigned long port = (unsigned long)off;

	if (off >= (loff_t)pci_resource_len(pdev, (int)(res - pdev->resource)))
		return 0;
	if (off + (loff_t)count > (loff_t)pci_resource_len(pdev, (int)(res - pdev->resource)))
		return -EINVAL;
	port += (unsigned long)res->start;
	if (port > IO_SPACE_LIMIT)
		return -EINVAL;
	switch (count) {
	case 1:
		if (write)
			outb((u8)*buf, (u16)port);
		else
			*buf = (char)inb((u16)port);
		return 1;
	case 2:
		if (write)
			outw(*(u16 *)buf, (u16)port);
		else
			*(u16 *)buf = inw((u16)port);
		return 2;
	case 4:
		if (write)
			outl(*(u32 *)buf, (u16)port);
		else
			*(u32 *)buf = inl((u16)port);
		return 4;
	}
	return -EINVAL;
}

static ssize_t pci_read_resource_io(struct file *, struct kobject *kobj,
				    struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, false);
}

static ssize_t pci_write_resource_io(struct file *, struct kobject *kobj,
				     struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, true);
}

static void pci_remove_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
		struct bin_attribute *res_attr = pdev->res_attr[i];
		if (res_attr) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr[i] = NULL;
		}
		res_attr = pdev->res_attr_wc[i];
		if (res_attr) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr_wc[i] = NULL;
		}
	}
}

static int pci_create_attr(struct pci_dev *pdev, int num, bool write_combine)
{
	// The name lives in the same allocation, after the attribute.
	int name_len = write_combine ? 13 : 10;
	struct bin_attribute *res_attr;
	char *res_attr_name;
	int retval;

	res_attr = (struct bin_attribute *)kzalloc(sizeof(*res_attr) + (size_t)name_len, GFP_ATOMIC);
	if (!res_attr)
		return -ENOMEM;
	res_attr_name = (char *)(res_attr + 1);
	if (write_combine) {
		pdev->res_attr_wc[num] = res_attr;
		sprintf(res_attr_name, "resource%d_wc", num);
		res_attr->mmap = pci_mmap_resource_wc;
	} else {
		pdev->res_attr[num] = res_attr;
		sprintf(res_attr_name, "resource%d", num);
		res_attr->mmap = pci_mmap_resource_uc;
	}
	if (pci_resource_flags(pdev, num) & RES_FLAG_IO) {
		res_attr->read = pci_read_resource_io;
		res_attr->write = pci_write_resource_io;
	}
	res_attr->attr.name = res_attr_name;
	res_attr->attr.mode = 0600;
	res_attr->size = (size_t)pci_resource_len(pdev, num);
	res_attr->private_ = &pdev->resource[num];
	retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
	if (retval) {
		if (write_combine)
			pdev->res_attr_wc[num] = NULL;
		else
			pdev->res_attr[num] = NULL;
		kfree(res_attr);
	}
	return retval;
}

// Prefetchable BARs get a write-combining file beside the uncached one.
static int pci_create_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		int retval = pci_create_attr(pdev, i, false);
		if (!retval && (pci_resource_flags(pdev, i) & RES_FLAG_PREFETCH))
			retval = pci_create_attr(pdev, i, true);
		if (retval) {
			pci_remove_resource_files(pdev);
			return retval;
		}
	}
	return 0;
}

// ---- ROM file -----------------------------------------------------------------------------------

static ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *,
			     char *buf, loff_t off, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));

	if ((off == 0) && (*buf == '0') && (count == 2))
		pdev->rom_attr_enabled = 0;
	else
		pdev->rom_attr_enabled = 1;
	return (ssize_t)count;
}

static ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *,
			    char *buf, loff_t off, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	void __iomem *rom;
	size_t size;

	if (!pdev->rom_attr_enabled)
		return -EINVAL;
	rom = pci_map_rom(pdev, &size);
	if (!rom || !size)
		return -EIO;
	if (off >= (loff_t)size) {
		count = 0;
	} else {
		if (off + (loff_t)count > (loff_t)size)
			count = (size_t)(size - (size_t)off);
		for (size_t i = 0; i < count; i++)
			buf[i] = (char)readb((const u8 __iomem *)rom + off + i);
	}
	pci_unmap_rom(pdev, rom);
	return (ssize_t)count;
}

// ---- vital product data -------------------------------------------------------------------------

static ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr,
			     char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));

	if (off > (loff_t)bin_attr->size)
		count = 0;
	else if (count > bin_attr->size - (size_t)off)
		count = bin_attr->size - (size_t)off;
	return pci_read_vpd(dev, off, count, buf);
}

static ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr,
			      char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));

	if (off > (loff_t)bin_attr->size)
		count = 0;
	else if (count > bin_attr->size - (size_t)off)
		count = bin_attr->size - (size_t)off;
	return pci_write_vpd(dev, off, count, buf);
}

static int pci_create_vpd_file(struct pci_dev *pdev)
{
	struct bin_attribute *attr;
	int retval;

	if (!pdev->vpd)
		return 0;
	attr = (struct bin_attribute *)kzalloc(sizeof(*attr), GFP_ATOMIC);
	if (!attr)
		return -ENOMEM;
	attr->size = pdev->vpd->len;
	attr->attr.name = "vpd";
	attr->attr.mode = 0600;
	attr->read = read_vpd_attr;
	attr->write = write_vpd_attr;
	retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
	if (retval) {
		kfree(attr);
		return retval;
	}
	pdev->vpd->attr = attr;
	return 0;
}

static void pci_remove_vpd_file(struct pci_dev *pdev)
{
	if (pdev->vpd && pdev->vpd->attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->vpd->attr);
		kfree(pdev->vpd->attr);
		pdev->vpd->attr = NULL;
	}
}

// ---- creation and removal ------------------------------------------------------------------------

static ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf,
			   size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	ssize_t result = kstrtoul(buf, 0, &val);

	if (result < 0)
		return result;
	if (val != 1)
		return -EINVAL;
	result = pci_reset_function(pdev);
	return result < 0 ? result : (ssize_t)count;
}
static struct device_attribute reset_attr = __ATTR(reset, 0200, NULL, reset_store);

static int pci_create_capabilities_sysfs(struct pci_dev *dev)
{
	if (!pci_probe_reset_function(dev)) {
		int retval = device_create_file(&dev->dev, &reset_attr);
		if (retval)
			return retval;
		dev->reset_fn = 1;
	}
	return 0;
}

static void pci_remove_capabilities_sysfs(struct pci_dev *dev)
{
	if (dev->reset_fn) {
		device_remove_file(&dev->dev, &reset_attr);
		dev->reset_fn = 0;
	}
}

int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
	int retval;
	int rom_size = 0;
	struct bin_attribute *attr;

	if (!pci_sysfs_initialized)
		return -EACCES;
	attr = (struct bin_attribute *)kzalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->attr.name = "config";
	attr->attr.mode = 0644;
	attr->size = (size_t)pdev->cfg_size;
	attr->read = pci_read_config;
	attr->write = pci_write_config;
	retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
	if (retval) {
		kfree(attr);
		return retval;
	}
	pdev->cfg_attr = attr;

	retval = pci_create_resource_files(pdev);
	if (retval)
		goto err_config_file;

	if (pci_resource_len(pdev, PCI_ROM_RESOURCE))
		rom_size = (int)pci_resource_len(pdev, PCI_ROM_RESOURCE);
	else if (pdev->resource[PCI_ROM_RESOURCE].flags & RES_FLAG_ROM_SHADOW)
		rom_size = 0x20000;
	if (rom_size) {
		attr = (struct bin_attribute *)kzalloc(sizeof(*attr), GFP_ATOMIC);
		if (!attr) {
			retval = -ENOMEM;
			goto err_resource_files;
		}
		attr->size = (size_t)rom_size;
		attr->attr.name = "rom";
		attr->attr.mode = 0600;
		attr->read = pci_read_rom;
		attr->write = pci_write_rom;
		retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
		if (retval) {
			kfree(attr);
			goto err_resource_files;
		}
		pdev->rom_attr = attr;
	}
	retval = pci_create_capabilities_sysfs(pdev);
	if (retval)
		goto err_rom_file;
	retval = pci_create_vpd_file(pdev);
	if (retval) {
		pci_remove_capabilities_sysfs(pdev);
		goto err_rom_file;
	}
	pci_create_firmware_label_files(pdev);
	return 0;

err_rom_file:
	if (pdev->rom_attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = NULL;
	}
err_resource_files:
	pci_remove_resource_files(pdev);
err_config_file:
	sysfs_remove_bin_file(&pdev->dev.kobj, pdev->cfg_attr);
	kfree(pdev->cfg_attr);
	pdev->cfg_attr = NULL;
	return retval;
}

void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
	if (!pci_sysfs_initialized)
		return;
	pci_remove_vpd_file(pdev);
	pci_remove_capabilities_sysfs(pdev);
	if (pdev->cfg_attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->cfg_attr);
		kfree(pdev->cfg_attr);
		pdev->cfg_attr = NULL;
	}
	pci_remove_resource_files(pdev);
	if (pdev->rom_attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = NULL;
	}
	pci_remove_firmware_label_files(pdev);
}

static int __init pci_sysfs_init(void)
{
	struct pci_dev *pdev = NULL;

	pci_sysfs_initialized = true;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != NULL) {
		int retval = pci_create_sysfs_dev_files(pdev);
		if (retval) {
			pci_dev_put(pdev);
			return retval;
		}
	}
	return 0;
}
late_initcall(pci_sysfs_init);
