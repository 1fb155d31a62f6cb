// The firmware's NVS memory across system sleep: the ranges the memory map reports, split into
// page records so that each is saved and restored through a mapping of its own page.
#include "internal.h"
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/mm.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <acpi/acpiosxf.h>
#include <asm/io.h>
#include <asm/e820.h>

struct nvs_region {
	u64 phys_start;
	u64 size;
	struct list_head node;
};

struct nvs_page {
	u64 phys_start;
	unsigned int size;
	void *kaddr;
	void *data;
	bool unmap;
	struct list_head node;
};

static LIST_HEAD(nvs_region_list);
static LIST_HEAD(nvs_list);

static void suspend_nvs_unregister_all(void)
{
	struct nvs_page *entry, *next;

	list_for_each_entry_safe(entry, next, &nvs_list, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

int acpi_nvs_register(u64 start, u64 size)
{
	struct nvs_region *region;

	// A range that wraps the address space is none the firmware could mean.
	if (!size || start + size < start)
		return -EINVAL;
	region = (struct nvs_region *)kmalloc(sizeof(*region), GFP_KERNEL);
	if (!region)
		return -ENOMEM;
	region->phys_start = start;
	region->size = size;
	list_add_tail(&region->node, &nvs_region_list);
	pr_info("PM: Registering ACPI NVS region [mem %#010lx-%#010lx] (%ld bytes)\n",
		(unsigned long)start, (unsigned long)(start + size - 1), (long)size);
	while (size > 0) {
		struct nvs_page *entry = (struct nvs_page *)kzalloc(sizeof(*entry), GFP_KERNEL);
		u64 nr_bytes;

		if (!entry) {
			suspend_nvs_unregister_all();
			return -ENOMEM;
		}
		list_add_tail(&entry->node, &nvs_list);
		entry->phys_start = start;
		nr_bytes = PAGE_SIZE - (start & ~PAGE_MASK);
		entry->size = (unsigned int)(size < nr_bytes ? size : nr_bytes);
		start += entry->size;
		size -= entry->size;
	}
	return 0;
}

int acpi_nvs_for_each_region(int (*func)(u64, u64, void *), void *data)
{
	struct nvs_region *region;

	list_for_each_entry(region, &nvs_region_list, node) {
		int rc = func(region->phys_start, region->size, data);

		if (rc)
			return rc;
	}
	return 0;
}

void suspend_nvs_free(void)
{
	struct nvs_page *entry;

	list_for_each_entry(entry, &nvs_list, node) {
		if (entry->data) {
			free_page((unsigned long)entry->data);
			entry->data = NULL;
		}
		if (entry->kaddr) {
			if (entry->unmap)
				iounmap(entry->kaddr);
			else
				acpi_os_unmap_iomem(entry->kaddr, entry->size);
			entry->kaddr = NULL;
			entry->unmap = false;
		}
	}
}

int suspend_nvs_alloc(void)
{
	struct nvs_page *entry;

	list_for_each_entry(entry, &nvs_list, node) {
		entry->data = (void *)__get_free_page(GFP_KERNEL);
		if (!entry->data) {
			suspend_nvs_free();
			return -ENOMEM;
		}
	}
	return 0;
}

int suspend_nvs_save(void)
{
	struct nvs_page *entry;

	pr_info("PM: Saving platform NVS memory\n");
	list_for_each_entry(entry, &nvs_list, node) {
		if (!entry->data)
			continue;
		entry->kaddr = acpi_os_get_iomem(entry->phys_start, entry->size);
		if (!entry->kaddr) {
			entry->kaddr = ioremap_cache(entry->phys_start, entry->size);
			entry->unmap = !!entry->kaddr;
		}
		if (!entry->kaddr) {
			suspend_nvs_free();
			return -ENOMEM;
		}
		memcpy(entry->data, entry->kaddr, entry->size);
	}
	return 0;
}

void suspend_nvs_restore(void)
{
	struct nvs_page *entry;

	pr_info("PM: Restoring platform NVS memory\n");
	list_for_each_entry(entry, &nvs_list, node)
		if (entry->data && entry->kaddr)
			memcpy(entry->kaddr, entry->data, entry->size);
}

// The memory map's NVS ranges, once the allocators are up.
static int __init acpi_nvs_from_e820(void)
{
	for (u32 i = 0; i < e820.nr_map && i < E820_X_MAX; i++)
		if (e820.map[i].type == E820_NVS)
			acpi_nvs_register(e820.map[i].addr, e820.map[i].size);
	return 0;
}
core_initcall(acpi_nvs_from_e820);
