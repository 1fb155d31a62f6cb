// /sys/firmware/dmi/entries: one directory per SMBIOS structure, named "<type>-<instance>", with
// its header values and raw bytes, and for a system event log (type 15) the log itself read
// through the access method the structure names. Readers always walk the firmware's table
// again: nothing but the 4-byte header is copied.
//
// entry_list is guarded by entry_list_lock (insertion and removal only; entries live as long as
// the system). dmi_sysfs_io_lock serialises every index-port write with its data-port read, across
// all entries.
#include <norvo/capability.h>
#include <norvo/dmi.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <asm/io.h>

// At start-up the code walks the DMI table once and registers a kobject for each structure the
// walk hands over, keeping its header, its ordinal among structures of the same type and its place
// in the table. The header files answer from those kept values. Raw bytes and event-log data take
// a longer path: the sysfs handler recovers the entry from the kobject, find_dmi_entry walks the
// table again up to the stored ordinal, and a callback fills the reader's buffer. An event log
// hangs a child kobject below its entry, so its handlers reach the entry through the parent
// pointer. A start-up failure takes down entries, kset and directory in that order.
struct dmi_sysfs_entry {
	struct dmi_header dh;
	// The entry's lifetime follows this embedded object: the memory is freed by
	// dmi_sysfs_entry_release when the last reference goes, so code here drops references and does
	// not call kfree on a registered entry.
	struct kobject kobj;
	// Zero-based count among structures of the same type. Together with dh.type it is the key by
	// which find_dmi_entry locates the structure again.
	int instance;
	int position;
	struct list_head list;
	// Set for type 15 entries whose log directory was registered, otherwise NULL;
	// cleanup_entry_list relies on that to know whether there is a child to remove.
	struct kobject *child;
};

// The system event log structure as the firmware lays it out.
struct dmi_system_event_log {
	// The fields carry no padding, so the offsets match the table: 4 bytes of header, 8 up to and
	// including status, 4 of change token, 4 of address union and 3 trailing bytes make the 23
	// asserted below.
	struct dmi_header header;
	u16 area_length;
	u16 header_start_offset;
	u16 data_start_offset;
	u8 access_method;
	u8 status;
	u32 change_token;
	// One four-byte field with three readings, selected by access_method. On a little-endian
	// machine the bytes 70 00 71 00 are index port 0x70 and data port 0x71, and the same bytes
	// read through access_method_address give 0x00710070.
	union {
		struct {
			u16 index_addr;
			u16 data_addr;
		} io;
		u32 phys_addr32;
		u16 gpnv_handle;
		u32 access_method_address;
	};
	u8 header_format;
	u8 type_descriptors_supported_count;
	u8 per_log_type_descriptor_length;
} __packed;
static_assert(sizeof(struct dmi_system_event_log) == 23);

static LIST_HEAD(entry_list);
static DEFINE_SPINLOCK(entry_list_lock);
static DEFINE_MUTEX(dmi_sysfs_io_lock);

static struct kobject *dmi_kobj;
static struct kset *dmi_kset;

static struct dmi_sysfs_entry *to_entry(struct kobject *kobj)
{
	return container_of(kobj, struct dmi_sysfs_entry, kobj);
}

// ---- finding the structure behind an entry --------------------------------------------------

// From the header through the double NUL: the walk guarantees the NULs lie inside the table.
static size_t dmi_entry_length(const struct dmi_header *dh)
{
	// Starts behind the formatted area, where the strings begin. With length 8 and the single
	// string "AB", the loop stops at offset 10, on the first of the two NULs, and the result is
	// 12. Without strings both NULs sit at offset 8 and the result is 10.
	const char *p = (const char *)dh + dh->length;

	while (p[0] || p[1])
		p++;
	return 2 + p - (const char *)dh;
}

typedef ssize_t (*dmi_callback)(struct dmi_sysfs_entry *entry, const struct dmi_header *dh,
				void *state);

struct find_dmi_data {
	struct dmi_sysfs_entry *entry;
	dmi_callback callback;
	void *private_data;
	// Matching structures still to be skipped. It starts at the entry's instance, fires at 0 and
	// is negative once the callback has run.
	int instance_countdown;
	// The callback's byte count or error. It keeps its initial -EIO when the walk ends without
	// reaching the wanted instance.
	ssize_t ret;
};

// Runs for each structure of the walk and has no return value with which to end it early, so it
// must ignore whatever follows the hit. For instance 2 the first two structures of the type lower
// the countdown to 1 and 0, and the third is passed to the callback.
static void find_dmi_entry_helper(const struct dmi_header *dh, void *_data)
{
	struct find_dmi_data *data = (struct find_dmi_data *)_data;

	if (dh->type != data->entry->dh.type)
		return;
	if (data->instance_countdown != 0) {
		data->instance_countdown--;
		return;
	}
	data->ret = data->callback(data->entry, dh, data->private_data);
	// Only the first one: later calls find no countdown left to stop at.
	data->instance_countdown = -1;
}

// Relies on the walk presenting structures in the same order as at registration, since the entry
// stores an ordinal and no pointer. A failed walk gives -EINVAL whatever the callback returned;
// otherwise the callback's own result goes back to sysfs.
static ssize_t find_dmi_entry(struct dmi_sysfs_entry *entry, dmi_callback callback,
			      void *private_data)
{
	struct find_dmi_data data = {
		.entry = entry,
		.callback = callback,
		.private_data = private_data,
		.instance_countdown = entry->instance,
		.ret = -EIO,
	};

	if (dmi_walk(find_dmi_entry_helper, &data))
		return -EINVAL;
	return data.ret;
}

// ---- the header files -----------------------------------------------------------------------

struct dmi_sysfs_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dmi_sysfs_entry *entry, char *buf);
};

static ssize_t dmi_sysfs_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	struct dmi_sysfs_attribute *attr = container_of(_attr, struct dmi_sysfs_attribute, attr);

	// Serial numbers and asset tags sit in these structures: administrators only, whatever
	// the file's mode lets others open.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	return attr->show(to_entry(kobj), buf);
}

static const struct sysfs_ops dmi_sysfs_attr_ops = {
	.show = dmi_sysfs_attr_show,
	.store = NULL,
};

// _value is pasted into a function whose parameter is called entry, so the arguments below must
// use exactly that name. The stringised _name becomes the file name, and each use yields both the
// show function and the attribute listed in dmi_sysfs_entry_attrs.
#define DMI_SYSFS_HEADER_ATTR(_name, _value)                                                 \
	static ssize_t dmi_sysfs_entry_##_name(struct dmi_sysfs_entry *entry, char *buf)    \
	{                                                                                    \
		return snprintf(buf, PAGE_SIZE, "%d\n", (int)(_value));                      \
	}                                                                                    \
	static struct dmi_sysfs_attribute dmi_sysfs_attr_entry_##_name = {                   \
		{ #_name, 0400 }, dmi_sysfs_entry_##_name                                    \
	}

DMI_SYSFS_HEADER_ATTR(length, entry->dh.length);
DMI_SYSFS_HEADER_ATTR(handle, entry->dh.handle);
DMI_SYSFS_HEADER_ATTR(type, entry->dh.type);
DMI_SYSFS_HEADER_ATTR(instance, entry->instance);
DMI_SYSFS_HEADER_ATTR(position, entry->position);

static struct attribute *dmi_sysfs_entry_attrs[] = {
	&dmi_sysfs_attr_entry_length.attr,   &dmi_sysfs_attr_entry_handle.attr,
	&dmi_sysfs_attr_entry_type.attr,     &dmi_sysfs_attr_entry_instance.attr,
	&dmi_sysfs_attr_entry_position.attr, NULL,
};

// ---- raw bytes ------------------------------------------------------------------------------

struct dmi_read_state {
	char *buf;
	// An offset into whatever is being read: the structure itself for "raw", the log area for
	// "raw_event_log".
	loff_t pos;
	size_t count;
};

static ssize_t dmi_entry_raw_read_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh,
					 void *_state)
{
	struct dmi_read_state *state = (struct dmi_read_state *)_state;
	size_t len = dmi_entry_length(dh);

	// Zero tells the reader it has reached the end. The test must precede the subtraction below,
	// which is unsigned and would wrap for a position beyond the end.
	if (state->pos >= (loff_t)len)
		return 0;
	// A 40-byte structure read at position 32 with room for 4096 bytes yields the last 8.
	len = min_t(size_t, len - state->pos, state->count);
	memcpy(state->buf, (const char *)dh + state->pos, len);
	return len;
}

static ssize_t dmi_entry_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *,
				  char *buf, loff_t pos, size_t count)
{
	struct dmi_read_state state = { .buf = buf, .pos = pos, .count = count };

	return find_dmi_entry(to_entry(kobj), dmi_entry_raw_read_helper, &state);
}

static const struct bin_attribute dmi_entry_raw_attr = {
	.attr = { "raw", 0400 },
	.size = 0,
	.private_ = NULL,
	.read = dmi_entry_raw_read,
	.write = NULL,
	.mmap = NULL,
};

// ---- the system event log ---------------------------------------------------------------------

struct dmi_sel_attribute {
	struct attribute attr;
	unsigned int (*get)(const struct dmi_system_event_log *sel);
};

struct dmi_sel_show_state {
	const struct dmi_sel_attribute *attr;
	char *buf;
};

static ssize_t dmi_sel_show_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh,
				   void *_state)
{
	struct dmi_sel_show_state *state = (struct dmi_sel_show_state *)_state;
	struct dmi_system_event_log sel;

	// The copy below takes a fixed 23 bytes, so a shorter structure has to be refused first or the
	// copy would run past its end. The length compared includes the string area.
	if (dmi_entry_length(dh) < sizeof(sel))
		return -EIO;
	memcpy(&sel, dh, sizeof(sel));
	return snprintf(state->buf, PAGE_SIZE, "%u\n", state->attr->get(&sel));
}

static ssize_t dmi_sel_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	// The files belong to the child kobject, which is not embedded in an entry; container_of is
	// valid on its parent alone.
	struct dmi_sysfs_entry *entry = to_entry(kobj->parent);
	struct dmi_sel_show_state state = {
		container_of(_attr, struct dmi_sel_attribute, attr), buf
	};

	return find_dmi_entry(entry, dmi_sel_show_helper, &state);
}

static const struct sysfs_ops dmi_sel_attr_ops = {
	.show = dmi_sel_attr_show,
	.store = NULL,
};

// The getter works on the local copy that dmi_sel_show_helper makes, and widens each field to
// unsigned int so that one "%u" format serves 8, 16 and 32-bit fields alike.
#define DMI_SEL_ATTR(_field)                                                                  \
	static unsigned int dmi_sel_get_##_field(const struct dmi_system_event_log *sel)      \
	{                                                                                     \
		return sel->_field;                                                           \
	}                                                                                     \
	static struct dmi_sel_attribute dmi_sel_attr_##_field = { { #_field, 0400 },          \
								  dmi_sel_get_##_field }

DMI_SEL_ATTR(area_length);
DMI_SEL_ATTR(header_start_offset);
DMI_SEL_ATTR(data_start_offset);
DMI_SEL_ATTR(access_method);
DMI_SEL_ATTR(status);
DMI_SEL_ATTR(change_token);
DMI_SEL_ATTR(access_method_address);
DMI_SEL_ATTR(header_format);
DMI_SEL_ATTR(type_descriptors_supported_count);
DMI_SEL_ATTR(per_log_type_descriptor_length);

static struct attribute *dmi_sysfs_sel_attrs[] = {
	&dmi_sel_attr_area_length.attr,
	&dmi_sel_attr_header_start_offset.attr,
	&dmi_sel_attr_data_start_offset.attr,
	&dmi_sel_attr_access_method.attr,
	&dmi_sel_attr_status.attr,
	&dmi_sel_attr_change_token.attr,
	&dmi_sel_attr_access_method_address.attr,
	&dmi_sel_attr_header_format.attr,
	&dmi_sel_attr_type_descriptors_supported_count.attr,
	&dmi_sel_attr_per_log_type_descriptor_length.attr,
	NULL,
};

static void dmi_sel_kobj_release(struct kobject *kobj)
{
	// The child is a bare kobject with an allocation of its own, so the object's address is also
	// the address to free.
	kfree(kobj);
}

static struct kobj_type dmi_system_event_log_ktype = {
	.release = dmi_sel_kobj_release,
	.sysfs_ops = &dmi_sel_attr_ops,
	.default_attrs = dmi_sysfs_sel_attrs,
};

// One byte per index write and data read, under the I/O lock, for the three port methods.
static ssize_t dmi_sel_raw_read_io(const struct dmi_system_event_log *sel, loff_t offset,
				   char *buf, size_t count)
{
	ssize_t wrote = 0;

	while (count && offset < sel->area_length) {
		// Taken afresh for each byte. Another reader may move the index between two bytes, which
		// does no harm because the full index is written again before the next data read.
		mutex_lock(&dmi_sysfs_io_lock);
		switch (sel->access_method) {
		case 0:
			outb((u8)offset, sel->io.index_addr);
			break;
		case 1:
			// The index is split over two neighbouring 8-bit ports: offset 0x1234 writes 0x34 to
			// index_addr and 0x12 to index_addr + 1.
			outb((u8)offset, sel->io.index_addr);
			outb((u8)(offset >> 8), sel->io.index_addr + 1);
			break;
		// The caller passes on methods 0, 1 and 2 alone, so this is method 2: one 16-bit index
		// write.
		default:
			outw((u16)offset, sel->io.index_addr);
			break;
		}
		*buf = inb(sel->io.data_addr);
		mutex_unlock(&dmi_sysfs_io_lock);
		buf++;
		offset++;
		count--;
		wrote++;
	}
	return wrote;
}

static ssize_t dmi_sel_raw_read_phys32(const struct dmi_system_event_log *sel, loff_t pos,
				       char *buf, size_t count)
{
	const u8 *p;
	ssize_t wrote = 0;

	// The whole log area is mapped for each read call and unmapped before returning, so nothing
	// stays mapped between reads. A position at or past area_length skips the loop and returns 0,
	// the end of file.
	p = (const u8 *)dmi_remap(sel->access_method_address, sel->area_length);
	if (!p)
		return -EIO;
	while (count && pos < sel->area_length) {
		*buf++ = p[pos++];
		count--;
		wrote++;
	}
	dmi_unmap((void *)p, sel->area_length);
	return wrote;
}

static ssize_t dmi_sel_raw_read_helper(struct dmi_sysfs_entry *, const struct dmi_header *dh,
				       void *_state)
{
	struct dmi_read_state *state = (struct dmi_read_state *)_state;
	struct dmi_system_event_log sel;

	if (dmi_entry_length(dh) < sizeof(sel))
		return -EIO;
	memcpy(&sel, dh, sizeof(sel));
	switch (sel.access_method) {
	case 0:
	case 1:
	case 2:
		return dmi_sel_raw_read_io(&sel, state->pos, state->buf, state->count);
	case 3:
		return dmi_sel_raw_read_phys32(&sel, state->pos, state->buf, state->count);
	case 4:
		printk(KERN_INFO "dmi-sysfs: GPNV support missing.\n");
		return -EIO;
	default:
		printk(KERN_INFO "dmi-sysfs: Unknown access method %02x\n", sel.access_method);
		return -EIO;
	}
}

static ssize_t dmi_sel_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *,
				char *buf, loff_t pos, size_t count)
{
	struct dmi_sysfs_entry *entry = to_entry(kobj->parent);
	struct dmi_read_state state = { .buf = buf, .pos = pos, .count = count };

	return find_dmi_entry(entry, dmi_sel_raw_read_helper, &state);
}

static const struct bin_attribute dmi_sel_raw_attr = {
	.attr = { "raw_event_log", 0400 },
	.size = 0,
	.private_ = NULL,
	.read = dmi_sel_raw_read,
	.write = NULL,
	.mmap = NULL,
};

// Called once the entry's own kobject is registered, because that becomes the parent. On failure
// the entry is left without a child and stays on the list for the caller's clean-up.
static int dmi_system_event_log(struct dmi_sysfs_entry *entry)
{
	int ret;

	entry->child = (struct kobject *)kzalloc(sizeof(*entry->child), GFP_KERNEL);
	if (!entry->child)
		return -ENOMEM;
	ret = kobject_init_and_add(entry->child, &dmi_system_event_log_ktype, &entry->kobj,
				   "system_event_log");
	if (ret)
		goto out_free;
	ret = sysfs_create_bin_file(entry->child, &dmi_sel_raw_attr);
	if (ret)
		goto out_del;
	return 0;

out_del:
	kobject_del(entry->child);
out_free:
	// Once kobject_init_and_add has been called, even unsuccessfully, the object must be given up
	// by dropping its reference; the release function then frees it.
	kobject_put(entry->child);
	// Without this, cleanup_entry_list would delete and put the freed child a second time.
	entry->child = NULL;
	return ret;
}

// ---- registration -----------------------------------------------------------------------------

static void dmi_sysfs_entry_release(struct kobject *kobj)
{
	struct dmi_sysfs_entry *entry = to_entry(kobj);

	spin_lock(&entry_list_lock);
	list_del(&entry->list);
	spin_unlock(&entry_list_lock);
	kfree(entry);
}

static struct kobj_type dmi_sysfs_entry_ktype = {
	.release = dmi_sysfs_entry_release,
	.sysfs_ops = &dmi_sysfs_attr_ops,
	.default_attrs = dmi_sysfs_entry_attrs,
};

struct dmi_sysfs_register_state {
	int ret;
	int position;
	// One counter for each value of the type byte, so dh->type can index it without a range check.
	int instance_counts[256];
};

static void dmi_sysfs_register_handle(const struct dmi_header *dh, void *_state)
{
	struct dmi_sysfs_register_state *state = (struct dmi_sysfs_register_state *)_state;
	struct dmi_sysfs_entry *entry;
	int *ret = &state->ret;

	// One failure ends the registering: the start-up function undoes it all.
	if (*ret)
		return;
	entry = (struct dmi_sysfs_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		*ret = -ENOMEM;
		return;
	}
	memcpy(&entry->dh, dh, sizeof(*dh));
	// Instances count per type and positions across the table: types 17, 4, 17 become "17-0" at
	// position 0, "4-0" at 1 and "17-1" at 2.
	entry->instance = state->instance_counts[dh->type]++;
	entry->position = state->position++;
	// The release function unlinks unconditionally. An entry whose registration fails is released
	// before it joins entry_list, so its node must already point to itself.
	INIT_LIST_HEAD(&entry->list);
	// Has to be set before the kobject is added: with a NULL parent, the kset is what places the
	// directory under "entries".
	entry->kobj.kset = dmi_kset;
	*ret = kobject_init_and_add(&entry->kobj, &dmi_sysfs_entry_ktype, NULL, "%d-%d", dh->type,
				    entry->instance);
	if (*ret) {
		kobject_put(&entry->kobj);
		return;
	}
	// The entry joins the list before its log directory and raw file are created, so that a
	// failure in either step still leaves it where cleanup_entry_list finds it.
	spin_lock(&entry_list_lock);
	list_add_tail(&entry->list, &entry_list);
	spin_unlock(&entry_list_lock);
	if (dh->type == 15) {
		*ret = dmi_system_event_log(entry);
		if (*ret)
			return;
	}
	*ret = sysfs_create_bin_file(&entry->kobj, &dmi_entry_raw_attr);
}

static void cleanup_entry_list(void)
{
	struct dmi_sysfs_entry *entry, *next;

	// The list is only ever changed here and at registration, both at start-up.
	list_for_each_entry_safe (entry, next, &entry_list, list) {
		// The child goes first, since it holds a reference on its parent until it is deleted. The
		// entry's last put then runs the release function, which takes entry_list_lock and unlinks
		// the node; hence the loop must not hold that lock and needs the variant that fetches the
		// next entry in advance.
		if (entry->child) {
			kobject_del(entry->child);
			kobject_put(entry->child);
		}
		kobject_del(&entry->kobj);
		kobject_put(&entry->kobj);
	}
}

static int __init dmi_sysfs_init(void)
{
	struct dmi_sysfs_register_state *state;
	int error;

	if (!dmi_kobj) {
		dmi_kobj = kobject_create_and_add("dmi", firmware_kobj);
		if (!dmi_kobj)
			return -ENOMEM;
	}
	dmi_kset = kset_create_and_add("entries", NULL, dmi_kobj);
	if (!dmi_kset) {
		error = -ENOMEM;
		goto err;
	}
	// Zeroed memory gives ret, position and all 256 counters their starting values, and more than
	// a kilobyte stays off the kernel stack.
	state = (struct dmi_sysfs_register_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state) {
		error = -ENOMEM;
		goto err;
	}
	// Two failures are possible: the walk's own, returned here, and one met while registering,
	// which the callback can report only through state->ret.
	error = dmi_walk(dmi_sysfs_register_handle, state);
	if (!error)
		error = state->ret;
	kfree(state);
	if (error)
		goto err;
	printk(KERN_DEBUG "dmi-sysfs: loaded.\n");
	return 0;

err:
	// Entries are removed while the kset that contains them still exists. After a failed kset
	// creation the list is empty and this does nothing.
	cleanup_entry_list();
	if (dmi_kset)
		kset_unregister(dmi_kset);
	dmi_kset = NULL;
	kobject_put(dmi_kobj);
	dmi_kobj = NULL;
	return error;
}
device_initcall(dmi_sysfs_init);
