// The firmware memory map: ranges as the firmware reported them, in insertion order, each
// published as /sys/firmware/memmap/<n> with start, end (inclusive) and type.
//
// map_entries and map_entries_bootmem are guarded by map_entries_lock; directories are numbered
// in the order they are published, from 0 (map_entries_nr, start-up only).
#include <norvo/firmware-map.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/memblock.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <norvo/errno.h>

struct firmware_map_entry {
	u64 start; // first byte
	u64 end;   // last byte, inclusive
	const char *type;
	struct list_head list;
	struct kobject kobj;
	bool from_bootmem;
};

static LIST_HEAD(map_entries);
static LIST_HEAD(map_entries_bootmem);
static DEFINE_SPINLOCK(map_entries_lock);
static struct kset *mmap_kset;
static int map_entries_nr;

static struct firmware_map_entry *to_memmap_entry(struct kobject *kobj)
{
	return container_of(kobj, struct firmware_map_entry, kobj);
}

static void release_firmware_map_entry(struct kobject *kobj)
{
	struct firmware_map_entry *entry = to_memmap_entry(kobj);

	// Start-up memory cannot go back to the slab allocator: keep it for a later range.
	if (entry->from_bootmem) {
		spin_lock(&map_entries_lock);
		list_add(&entry->list, &map_entries_bootmem);
		spin_unlock(&map_entries_lock);
		return;
	}
	kfree(entry);
}

struct memmap_attribute {
	struct attribute attr;
	ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

static ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->start);
}

static ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->end);
}

static ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", entry->type);
}

static struct memmap_attribute memmap_start_attr = { { "start", 0444 }, start_show };
static struct memmap_attribute memmap_end_attr = { { "end", 0444 }, end_show };
static struct memmap_attribute memmap_type_attr = { { "type", 0444 }, type_show };

static struct attribute *def_attrs[] = {
	&memmap_start_attr.attr,
	&memmap_end_attr.attr,
	&memmap_type_attr.attr,
	NULL,
};

static ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct memmap_attribute *ma = container_of(attr, struct memmap_attribute, attr);

	return ma->show(to_memmap_entry(kobj), buf);
}

static const struct sysfs_ops memmap_attr_ops = {
	.show = memmap_attr_show,
	.store = NULL,
};

static struct kobj_type memmap_ktype = {
	.release = release_firmware_map_entry,
	.sysfs_ops = &memmap_attr_ops,
	.default_attrs = def_attrs,
};

static void firmware_map_add_entry(u64 start, u64 end, const char *type,
				   struct firmware_map_entry *entry)
{
	entry->start = start;
	entry->end = end - 1;
	entry->type = type;
	INIT_LIST_HEAD(&entry->list);
	kobject_init(&entry->kobj, &memmap_ktype);
	spin_lock(&map_entries_lock);
	list_add_tail(&entry->list, &map_entries);
	spin_unlock(&map_entries_lock);
}

// Unlinks the entry and removes its directory; the release above decides where it goes.
static void firmware_map_remove_entry(struct firmware_map_entry *entry)
{
	spin_lock(&map_entries_lock);
	list_del(&entry->list);
	spin_unlock(&map_entries_lock);
	if (entry->kobj.state_in_sysfs)
		kobject_del(&entry->kobj);
	kobject_put(&entry->kobj);
}

static int add_sysfs_fw_map_entry(struct firmware_map_entry *entry)
{
	if (entry->kobj.state_in_sysfs)
		return -EEXIST;
	if (!mmap_kset) {
		mmap_kset = kset_create_and_add("memmap", NULL, firmware_kobj);
		if (!mmap_kset)
			return -ENOMEM;
	}
	entry->kobj.kset = mmap_kset;
	// The number is used up even when the directory cannot be made: names stay in publishing
	// order and never repeat.
	if (kobject_add(&entry->kobj, NULL, "%d", map_entries_nr++)) {
		spin_lock(&map_entries_lock);
		list_del(&entry->list);
		spin_unlock(&map_entries_lock);
		kobject_put(&entry->kobj);
	}
	return 0;
}

static struct firmware_map_entry *firmware_map_find_entry(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	list_for_each_entry (entry, &map_entries, list)
		if (entry->start == start && entry->end == end && !strcmp(entry->type, type))
			return entry;
	return NULL;
}

static struct firmware_map_entry *firmware_map_take_bootmem(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	spin_lock(&map_entries_lock);
	list_for_each_entry (entry, &map_entries_bootmem, list) {
		if (entry->start == start && entry->end == end && !strcmp(entry->type, type)) {
			list_del(&entry->list);
			spin_unlock(&map_entries_lock);
			return entry;
		}
	}
	spin_unlock(&map_entries_lock);
	return NULL;
}

int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	entry = (struct firmware_map_entry *)memblock_virt_alloc_nopanic(sizeof(*entry), 0);
	if (!entry)
		return -ENOMEM;
	memset(entry, 0, sizeof(*entry));
	entry->from_bootmem = true;
	firmware_map_add_entry(start, end, type, entry);
	return 0;
}

int firmware_map_add_hotplug(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	spin_lock(&map_entries_lock);
	entry = firmware_map_find_entry(start, end - 1, type);
	spin_unlock(&map_entries_lock);
	if (entry)
		return 0;
	entry = firmware_map_take_bootmem(start, end - 1, type);
	if (entry) {
		bool bootmem = entry->from_bootmem;

		memset(entry, 0, sizeof(*entry));
		entry->from_bootmem = bootmem;
	} else {
		entry = (struct firmware_map_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
		if (!entry)
			return -ENOMEM;
	}
	firmware_map_add_entry(start, end, type, entry);
	add_sysfs_fw_map_entry(entry);
	return 0;
}

int firmware_map_remove(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry;

	spin_lock(&map_entries_lock);
	entry = firmware_map_find_entry(start, end - 1, type);
	spin_unlock(&map_entries_lock);
	if (!entry)
		return -EINVAL;
	firmware_map_remove_entry(entry);
	return 0;
}

static int __init firmware_memmap_init(void)
{
	struct firmware_map_entry *entry, *next;

	list_for_each_entry_safe (entry, next, &map_entries, list)
		add_sysfs_fw_map_entry(entry);
	return 0;
}
late_initcall(firmware_memmap_init);
