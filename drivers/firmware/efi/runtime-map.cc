// The firmware's runtime regions as the switch to virtual mode laid them out, kept for a second
// kernel (which must hand the firmware the same virtual addresses) and shown under
// /sys/firmware/efi/runtime-map/<n>.
#include <norvo/efi.h>
#include <norvo/kernel.h>
#include <norvo/kobject.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Keeps the pointer, count and descriptor size given to efi_runtime_map_setup and serves them in
// two forms. efi_runtime_map_copy hands out the raw bytes, for a buffer sized with
// efi_get_runtime_map_size. efi_runtime_map_init makes one numbered sysfs directory per
// descriptor, each holding its own copy, and efi_runtime_map_exit drops them. Setup has to run
// before init, which publishes nothing while the pointer is null. No lock guards this state.
static void *efi_runtime_map;
static int nr_efi_runtime_map;
static u32 efi_memdesc_size;

// The kobject is embedded, so its reference count decides how long the whole entry lives: drop it
// with kobject_put, and map_release frees it.
struct efi_runtime_map_entry {
	efi_memory_desc_t md;
	struct kobject kobj;
};

static struct efi_runtime_map_entry **map_entries;

struct map_attribute {
	struct attribute attr;
	ssize_t (*show)(struct efi_runtime_map_entry *entry, char *buf);
};

static inline struct map_attribute *to_map_attr(struct attribute *attr)
{
	return container_of(attr, struct map_attribute, attr);
}

static ssize_t type_show(struct efi_runtime_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%x\n", entry->md.type);
}

#define EFI_RUNTIME_FIELD(var) entry->md.var

#define EFI_RUNTIME_U64_ATTR_SHOW(name)                                                     \
	static ssize_t name##_show(struct efi_runtime_map_entry *entry, char *buf)          \
	{                                                                                   \
		return snprintf(buf, PAGE_SIZE, "0x%llx\n",                                 \
				(unsigned long long)EFI_RUNTIME_FIELD(name));               \
	}

EFI_RUNTIME_U64_ATTR_SHOW(phys_addr)
EFI_RUNTIME_U64_ATTR_SHOW(virt_addr)
EFI_RUNTIME_U64_ATTR_SHOW(num_pages)
EFI_RUNTIME_U64_ATTR_SHOW(attribute)

static inline struct efi_runtime_map_entry *to_map_entry(struct kobject *kobj)
{
	return container_of(kobj, struct efi_runtime_map_entry, kobj);
}

static ssize_t map_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// sysfs passes the bare kobject and attribute; both are turned back into their enclosing
	// structures before the field's own show runs.
	return to_map_attr(attr)->show(to_map_entry(kobj), buf);
}

static struct map_attribute map_type_attr = { { "type", 0444 }, type_show };
static struct map_attribute map_phys_addr_attr = { { "phys_addr", 0444 }, phys_addr_show };
static struct map_attribute map_virt_addr_attr = { { "virt_addr", 0444 }, virt_addr_show };
static struct map_attribute map_num_pages_attr = { { "num_pages", 0444 }, num_pages_show };
static struct map_attribute map_attribute_attr = { { "attribute", 0444 }, attribute_show };

static struct attribute *def_attrs[] = {
	&map_type_attr.attr,
	&map_phys_addr_attr.attr,
	&map_virt_addr_attr.attr,
	&map_num_pages_attr.attr,
	&map_attribute_attr.attr,
	nullptr,
};

static const struct sysfs_ops map_attr_ops = {
	.show = map_attr_show,
	.store = nullptr,
};

static void map_release(struct kobject *kobj)
{
	kfree(to_map_entry(kobj));
}

static struct kobj_type map_ktype = {
	.release = map_release,
	.sysfs_ops = &map_attr_ops,
	.default_attrs = def_attrs,
};

static struct kset *map_kset;

static struct efi_runtime_map_entry *add_sysfs_runtime_map_entry(struct kobject *kobj, int nr)
{
	struct efi_runtime_map_entry *entry;
	int ret;

	// The first entry creates the kset and later ones reuse it. The failure paths below clear the
	// pointer again.
	if (!map_kset) {
		map_kset = kset_create_and_add("runtime-map", nullptr, kobj);
		if (!map_kset)
			return (struct efi_runtime_map_entry *)ERR_PTR(-ENOMEM);
	}
	entry = (struct efi_runtime_map_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		kset_unregister(map_kset);
		map_kset = nullptr;
		return (struct efi_runtime_map_entry *)ERR_PTR(-ENOMEM);
	}
	// Entries are spaced by the given descriptor size, which may exceed the structure: with a size
	// of 48, entry 2 starts at byte 96. Indexing an array of efi_memory_desc_t would then read the
	// wrong place.
	memcpy(&entry->md, (char *)efi_runtime_map + nr * efi_memdesc_size,
	       sizeof(efi_memory_desc_t));
	kobject_init(&entry->kobj, &map_ktype);
	// kobject_add gets no parent, so the kset set here becomes the parent and the directory
	// appears under runtime-map.
	entry->kobj.kset = map_kset;
	ret = kobject_add(&entry->kobj, nullptr, "%d", nr);
	if (ret) {
		// Once kobject_init has run, the entry must go through kobject_put, not kfree.
		kobject_put(&entry->kobj);
		kset_unregister(map_kset);
		map_kset = nullptr;
		return (struct efi_runtime_map_entry *)ERR_PTR(ret);
	}
	return entry;
}

int efi_get_runtime_map_size(void)
{
	return nr_efi_runtime_map * (int)efi_memdesc_size;
}

int efi_get_runtime_map_desc_size(void)
{
	return (int)efi_memdesc_size;
}

int efi_runtime_map_copy(void *buf, size_t bufsz)
{
	size_t sz = (size_t)efi_get_runtime_map_size();

	// A short buffer gets the leading part and the result is still 0.
	if (sz > bufsz)
		sz = bufsz;
	memcpy(buf, efi_runtime_map, sz);
	return 0;
}

void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size)
{
	// Only the pointer is kept, so the map's memory must stay in place as long as it is read here.
	efi_runtime_map = map;
	nr_efi_runtime_map = nr_entries;
	efi_memdesc_size = desc_size;
}

int efi_runtime_map_init(struct kobject *efi_kobj)
{
	int i, j, ret = 0;
	struct efi_runtime_map_entry *entry;

	if (!efi_runtime_map)
		return 0;
	map_entries = (struct efi_runtime_map_entry **)kcalloc(nr_efi_runtime_map,
							       sizeof(*map_entries), GFP_KERNEL);
	if (!map_entries)
		return -ENOMEM;
	for (i = 0; i < nr_efi_runtime_map; i++) {
		entry = add_sysfs_runtime_map_entry(efi_kobj, i);
		if (IS_ERR(entry)) {
			ret = (int)PTR_ERR(entry);
			goto out_add_entry;
		}
		map_entries[i] = entry;
	}
	return 0;

out_add_entry:
	// Entry i was never stored and the failing call leaves no kset behind, so only entries i - 1
	// down to 0 remain to be put.
	for (j = i - 1; j >= 0; j--) {
		entry = map_entries[j];
		kobject_put(&entry->kobj);
	}
	kfree(map_entries);
	map_entries = nullptr;
	return ret;
}

// Takes the published directories away again (the sysfs start-up failed after them).
void efi_runtime_map_exit(void)
{
	if (!map_entries)
		return;
	for (int i = nr_efi_runtime_map - 1; i >= 0; i--)
		kobject_put(&map_entries[i]->kobj);
	kfree(map_entries);
	map_entries = nullptr;
	if (map_kset) {
		kset_unregister(map_kset);
		map_kset = nullptr;
	}
}
