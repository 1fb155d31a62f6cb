// What user space sees of ACPI outside the device objects: /sys/firmware/acpi with the tables,
// the interrupt and event counters, the hot-plug switches and the power profile; the file
// /proc/acpi/wakeup; the "acpi_event" generic-netlink family; and the in-kernel notifier chain.
//
// acpi_sysfs_lock guards the directories' creation and the list of table files;
// acpi_counters_lock (taken from the interrupt) the event counters and the SCI and GPE totals.
// The counters' values are firmware events: nothing in them is trusted beyond being numbers.
#define MODULE_PARAM_PREFIX "acpi."
#include "internal.h"
#include <acpi/acpiosxf.h>
#include <norvo/pm_wakeup.h>
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <norvo/nlattr.h>

// The bus start-up creates /sys/firmware/acpi; a suite that runs without it makes the directory
// here at first use.
struct kobject *acpi_hotplug_kobj;
static DEFINE_MUTEX(acpi_sysfs_lock);

// Called with acpi_sysfs_lock held.
static struct kobject *__acpi_sysfs_kobj(void)
{
	// Creates the directory at most once, and not before firmware_kobj exists. The result can be
	// NULL, which callers have to check.
	if (!acpi_kobj && firmware_kobj)
		acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	return acpi_kobj;
}

static struct kobject *acpi_sysfs_kobj(void)
{
	struct kobject *kobj;

	mutex_lock(&acpi_sysfs_lock);
	kobj = __acpi_sysfs_kobj();
	mutex_unlock(&acpi_sysfs_lock);
	return kobj;
}

// ---- parameters ------------------------------------------------------------------------------

static int param_get_acpica_version(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%x", ACPI_CA_VERSION);
}

static const struct kernel_param_ops param_ops_acpica_version = {
	.get = param_get_acpica_version,
};
module_param_cb(acpica_version, &param_ops_acpica_version, NULL, 0444);

// STAND-IN: the ACPI interpreter has no debug-object output yet; the switch is kept for it.
static u8 acpi_gbl_enable_aml_debug_object;
module_param_named(aml_debug_output, acpi_gbl_enable_aml_debug_object, byte, 0644);

// ---- tables -------------------------------------------------------------------------------------

// Room for the signature and an instance of at most three digits.
#define ACPI_TABLE_ATTR_NAME 8
// The largest number that fits: four signature characters, three digits and the terminator fill
// the eight bytes of the name, as in SSDT999.
#define ACPI_TABLE_MAX_INSTANCE 999

// One table file. The attribute is embedded so that acpi_table_show can get from it back to this
// structure, and attr.name points into name, so the structure must stay in place and live as long
// as the file.
struct acpi_table_attr {
	struct bin_attribute attr;
	char name[ACPI_TABLE_ATTR_NAME];
	int instance;
	char signature[ACPI_NAME_SIZE];
	struct list_head node;
};

static LIST_HEAD(acpi_table_attr_list);
static struct kobject *tables_kobj;
static struct kobject *dynamic_tables_kobj;

static ssize_t acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
			       char *buf, loff_t offset, size_t count)
{
	// The table is looked up again by signature and instance at each read, and no pointer to it is
	// kept. The signature field has no terminator, hence the copy into a longer zeroed buffer for
	// the lookup.
	struct acpi_table_attr *table_attr = container_of(bin_attr, struct acpi_table_attr, attr);
	struct acpi_table_header *table_header = NULL;
	char sig[ACPI_NAME_SIZE + 1] = {};

	memcpy(sig, table_attr->signature, ACPI_NAME_SIZE);
	if (ACPI_FAILURE(acpi_get_table(sig, (u32)table_attr->instance, &table_header)))
		return -ENODEV;
	// Copies the part of the table that starts at offset and returns 0 at its end, so a large
	// table can be read in pieces.
	return memory_read_from_buffer(buf, count, &offset, table_header, table_header->length);
}

// The file's name and instance, one more than the highest one of its signature so far. An
// instance the name has no room for gives -ERANGE: the caller stops adding files.
static int acpi_table_attr_init(struct list_head *list, struct acpi_table_attr *table_attr,
				const struct acpi_table_header *table_header)
{
	struct acpi_table_header *header = NULL;
	struct acpi_table_attr *attr;
	char sig[ACPI_NAME_SIZE + 1] = {};

	memcpy(table_attr->signature, table_header->signature, ACPI_NAME_SIZE);
	memcpy(sig, table_header->signature, ACPI_NAME_SIZE);
	// Finds the highest instance of this signature on the list and adds one. A first table gets 1,
	// and after instances 1 and 2 the next gets 3. Numbering is per list, so dynamic tables
	// continue the count of the static ones they share a list with.
	table_attr->instance = 0;
	list_for_each_entry(attr, list, node)
		if (!memcmp(attr->signature, table_header->signature, ACPI_NAME_SIZE) &&
		    table_attr->instance < attr->instance)
			table_attr->instance = attr->instance;
	table_attr->instance++;
	if (table_attr->instance > ACPI_TABLE_MAX_INSTANCE)
		return -ERANGE;

	if (!table_header->signature[0])
		strcpy(table_attr->name, "NULL");
	else
		memcpy(table_attr->name, table_header->signature, ACPI_NAME_SIZE);
	table_attr->name[ACPI_NAME_SIZE] = '\0';
	// A number is added only where a signature occurs more than once. The first table of a kind
	// therefore asks whether a second exists: a lone FACP stays FACP, while two SSDTs become SSDT1
	// and SSDT2.
	if (table_attr->instance > 1 ||
	    (table_attr->instance == 1 && ACPI_SUCCESS(acpi_get_table(sig, 2, &header))))
		snprintf(table_attr->name + ACPI_NAME_SIZE, ACPI_TABLE_ATTR_NAME - ACPI_NAME_SIZE,
			 "%d", table_attr->instance);

	table_attr->attr.size = table_header->length;
	table_attr->attr.read = acpi_table_show;
	table_attr->attr.attr.name = table_attr->name;
	// Readable by root alone.
	table_attr->attr.attr.mode = 0400;
	return 0;
}

// A file for every table of the table manager's list in dir, each kept on list: 0, or the
// error that stopped the walk. Instances beyond what a file name holds end it early, with a
// warning and without an error.
int acpi_sysfs_add_table_files(struct kobject *dir, struct list_head *list)
{
	struct acpi_table_header *table_header = NULL;
	acpi_status status;

	for (u32 index = 0;; index++) {
		struct acpi_table_attr *table_attr;
		int ret;

		// AE_BAD_PARAMETER marks the end of the table list. Any other failure concerns this index
		// alone, so the walk goes on with the next.
		status = acpi_get_table_by_index(index, &table_header);
		if (status == AE_BAD_PARAMETER)
			break;
		if (ACPI_FAILURE(status))
			continue;
		table_attr = (struct acpi_table_attr *)kzalloc(sizeof(*table_attr), GFP_KERNEL);
		if (!table_attr)
			return -ENOMEM;
		ret = acpi_table_attr_init(list, table_attr, table_header);
		if (ret) {
			pr_warn("ACPI: table %4.4s: more than %d instances, no more table files\n",
				table_header->signature, ACPI_TABLE_MAX_INSTANCE);
			kfree(table_attr);
			break;
		}
		// An entry joins the list only after its file exists, so acpi_sysfs_remove_table_files
		// never removes a file that was not made. Files created before an error stay, and the
		// caller still owns them through the list.
		ret = sysfs_create_bin_file(dir, &table_attr->attr);
		if (ret) {
			kfree(table_attr);
			return ret;
		}
		list_add_tail(&table_attr->node, list);
	}
	return 0;
}

void acpi_sysfs_remove_table_files(struct kobject *dir, struct list_head *list)
{
	struct acpi_table_attr *attr, *tmp;

	// The file goes first, since it refers to the attribute inside the structure. The safe form of
	// the walk is needed because each entry is freed on the way.
	list_for_each_entry_safe(attr, tmp, list, node) {
		sysfs_remove_bin_file(dir, &attr->attr);
		list_del(&attr->node);
		kfree(attr);
	}
}

// A table the interpreter loads later (a dynamic one) gets its file in "dynamic".
// STAND-IN: the ACPI interpreter calls no table handler yet; its loads will come here.
acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *)
{
	struct acpi_table_attr *table_attr;

	switch (event) {
	case 0: // load
		table_attr = (struct acpi_table_attr *)kzalloc(sizeof(*table_attr), GFP_KERNEL);
		if (!table_attr)
			return AE_NO_MEMORY;
		// The lock covers both choosing the instance and adding to the list; otherwise two loads
		// of the same signature could get the same number. The allocation is done before it to
		// keep the locked part short.
		mutex_lock(&acpi_sysfs_lock);
		if (acpi_table_attr_init(&acpi_table_attr_list, table_attr,
					 (const struct acpi_table_header *)table) ||
		    !dynamic_tables_kobj ||
		    sysfs_create_bin_file(dynamic_tables_kobj, &table_attr->attr)) {
			mutex_unlock(&acpi_sysfs_lock);
			kfree(table_attr);
			return AE_ERROR;
		}
		list_add_tail(&table_attr->node, &acpi_table_attr_list);
		mutex_unlock(&acpi_sysfs_lock);
		return AE_OK;
	case 1: // unload
		return AE_OK;
	}
	return AE_BAD_PARAMETER;
}

static int acpi_tables_sysfs_init(struct kobject *acpi)
{
	int ret;

	tables_kobj = kobject_create_and_add("tables", acpi);
	if (!tables_kobj)
		return -ENOMEM;
	dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
	// Without the subdirectory the parent is released and its pointer cleared, so no half-built
	// tree stays behind.
	if (!dynamic_tables_kobj) {
		kobject_put(tables_kobj);
		tables_kobj = NULL;
		return -ENOMEM;
	}
	mutex_lock(&acpi_sysfs_lock);
	ret = acpi_sysfs_add_table_files(tables_kobj, &acpi_table_attr_list);
	mutex_unlock(&acpi_sysfs_lock);
	if (ret)
		return ret;
	// User space is told only after the files exist, so a listener that reacts to the event finds
	// them in place.
	kobject_uevent(tables_kobj, KOBJ_ADD);
	kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
	return 0;
}

// ---- event counters --------------------------------------------------------------------------

#define COUNT_GPE 0
// These four are offsets behind the GPEs and fixed events. With 16 GPEs, indices 0 to 15 are GPEs,
// 16 to 20 fixed events, and 21 to 24 the totals gpe_all, sci, sci_not and error, 25 counters in
// all.
#define COUNT_SCI 1
#define COUNT_SCI_NOT 2
#define COUNT_ERROR 3
#define NUM_FIXED_EVENTS 5

struct event_counter {
	u32 count;
	u32 flags;
};

static u32 num_gpes;
static u32 num_counters;
// NULL until the counters are set up, which acpi_sysfs_count_event and the two file handlers test
// before using the array. The three arrays share one index, so an attribute's position in
// counter_attrs is its counter's number.
static struct event_counter *all_counters;
static struct attribute **all_attrs;
static struct kobj_attribute *counter_attrs;
static struct attribute_group interrupt_stats_attr_group = { .name = "interrupts" };
static u32 acpi_gpe_count;
static DEFINE_SPINLOCK(acpi_counters_lock);

// The interpreter's own answers for a GPE of the FADT's blocks or a fixed event.
static int interp_gpe_status(u32 gpe, u32 *status)
{
	acpi_event_status st = 0;

	if (ACPI_FAILURE(acpi_get_gpe_status(NULL, gpe, &st)))
		return -EINVAL;
	*status = st;
	return 0;
}

static int interp_fixed_status(u32 event, u32 *status)
{
	acpi_event_status st = 0;

	if (ACPI_FAILURE(acpi_get_event_status(event, &st)))
		return -EINVAL;
	*status = st;
	return 0;
}

static int interp_control(bool gpe, u32 number, enum acpi_event_action action)
{
	acpi_status s;

	// The NULL device selects the GPE blocks described by the FADT. An action that is neither
	// enable nor disable is carried out as clear.
	if (gpe)
		s = action == ACPI_EVENT_ENABLE ? acpi_enable_gpe(NULL, number) :
		    action == ACPI_EVENT_DISABLE ? acpi_disable_gpe(NULL, number) :
						   acpi_clear_gpe(NULL, number);
	else
		s = action == ACPI_EVENT_ENABLE ? acpi_enable_event(number, 0) :
		    action == ACPI_EVENT_DISABLE ? acpi_disable_event(number, 0) :
						   acpi_clear_event(number);
	return ACPI_FAILURE(s) ? -EINVAL : 0;
}

static const struct acpi_event_status_ops interp_event_status_ops = {
	.get_gpe_status = interp_gpe_status,
	.get_fixed_status = interp_fixed_status,
	.control = interp_control,
};

static const struct acpi_event_status_ops *event_status_ops = &interp_event_status_ops;

// NULL gives the interpreter's own answers back.
void acpi_sysfs_set_event_status_ops(const struct acpi_event_status_ops *ops)
{
	// The pointer is never NULL, so get_status and counter_set can call through it without a
	// check.
	event_status_ops = ops ? ops : &interp_event_status_ops;
}

void acpi_sysfs_sci_event(bool handled)
{
	unsigned long flags;

	// The interrupt-saving form is needed because the interrupt path takes this lock too; with
	// interrupts on, a holder could be interrupted on its own CPU and deadlock.
	spin_lock_irqsave(&acpi_counters_lock, flags);
	if (handled)
		acpi_irq_handled++;
	else
		acpi_irq_not_handled++;
	spin_unlock_irqrestore(&acpi_counters_lock, flags);
}

void acpi_sysfs_count_event(u32 event_type, u32 event_number)
{
	unsigned long flags;

	spin_lock_irqsave(&acpi_counters_lock, flags);
	// The GPE total grows even before the array exists, so early events are not lost from gpe_all.
	if (event_type == ACPI_EVENT_TYPE_GPE)
		acpi_gpe_count++;
	if (all_counters) {
		u32 index;

		// Numbers outside the known range go to the error counter and never index past the array.
		// With 16 GPEs, GPE 14 uses index 14, fixed event 2 uses 16 + 2 = 18, and GPE 40 uses 16 +
		// 5 + 3 = 24.
		if (event_type == ACPI_EVENT_TYPE_GPE)
			index = event_number < num_gpes ? event_number : num_gpes + NUM_FIXED_EVENTS + COUNT_ERROR;
		else
			index = event_number < NUM_FIXED_EVENTS ? num_gpes + event_number
								 : num_gpes + NUM_FIXED_EVENTS + COUNT_ERROR;
		all_counters[index].count++;
	}
	spin_unlock_irqrestore(&acpi_counters_lock, flags);
}

static void delete_gpe_attr_array(void)
{
	struct kobj_attribute *attrs = counter_attrs;
	struct event_counter *counters = all_counters;

	// Also used on half-built arrays: kfree accepts NULL, and the zeroed attributes have NULL
	// names where set-up had not come yet. num_counters must still hold the value the arrays were
	// allocated with.
	all_counters = NULL;
	counter_attrs = NULL;
	if (attrs)
		for (u32 i = 0; i < num_counters; i++)
			kfree(attrs[i].attr.name);
	kfree(attrs);
	kfree(all_attrs);
	all_attrs = NULL;
	kfree(counters);
}

// Which counter an attribute is, and for a GPE or fixed event its type and number.
static int get_status(u32 index, u32 *status)
{
	*status = 0;
	// The totals have no hardware state, so they report success with an empty status.
	if (index >= num_gpes + NUM_FIXED_EVENTS)
		return 0;
	if (index < num_gpes)
		return event_status_ops->get_gpe_status(index, status);
	return event_status_ops->get_fixed_status(index - num_gpes, status);
}

static ssize_t counter_show(struct kobject *, struct kobj_attribute *attr, char *buf)
{
	// The attribute is an element of counter_attrs, so pointer subtraction gives its index.
	u32 index = (u32)(attr - counter_attrs);
	u32 status;
	int size, result;

	if (!all_counters || index >= num_counters)
		return -EINVAL;
	{
		unsigned long flags;

		spin_lock_irqsave(&acpi_counters_lock, flags);
		// These three totals are kept in variables of their own and copied into the array when a
		// file is read. The lock makes the three values belong to the same moment.
		all_counters[num_gpes + NUM_FIXED_EVENTS + COUNT_SCI].count = acpi_irq_handled;
		all_counters[num_gpes + NUM_FIXED_EVENTS + COUNT_SCI_NOT].count = acpi_irq_not_handled;
		all_counters[num_gpes + NUM_FIXED_EVENTS + COUNT_GPE].count = acpi_gpe_count;
		spin_unlock_irqrestore(&acpi_counters_lock, flags);
	}
	size = sprintf(buf, "%8u", all_counters[index].count);
	if (index >= num_gpes + NUM_FIXED_EVENTS)
		goto end;
	result = get_status(index, &status);
	if (result)
		return -EINVAL;
	// The first match decides the word: without a handler the event is invalid whatever its other
	// bits say, and enabled takes precedence over wake_enabled. A line for a GPE looks like 12
	// padded to eight columns, then three spaces and enabled.
	if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER))
		size += sprintf(buf + size, "   invalid");
	else if (status & ACPI_EVENT_FLAG_ENABLED)
		size += sprintf(buf + size, "   enabled");
	else if (status & ACPI_EVENT_FLAG_WAKE_ENABLED)
		size += sprintf(buf + size, "   wake_enabled");
	else
		size += sprintf(buf + size, "   disabled");
end:
	size += sprintf(buf + size, "\n");
	return size;
}

static ssize_t counter_set(struct kobject *, struct kobj_attribute *attr, const char *buf,
			   size_t size)
{
	u32 index = (u32)(attr - counter_attrs);
	u32 status = 0;
	unsigned long tmp;
	int result = 0;

	if (!all_counters || index >= num_counters)
		return -EINVAL;
	// A write to the sci file resets every counter and total, whatever text is written.
	if (index == num_gpes + NUM_FIXED_EVENTS + COUNT_SCI) {
		unsigned long flags;

		spin_lock_irqsave(&acpi_counters_lock, flags);
		for (u32 i = 0; i < num_counters; i++)
			all_counters[i].count = 0;
		acpi_gpe_count = 0;
		acpi_irq_handled = 0;
		acpi_irq_not_handled = 0;
		spin_unlock_irqrestore(&acpi_counters_lock, flags);
		return (ssize_t)size;
	}
	if (index < num_gpes + NUM_FIXED_EVENTS) {
		bool gpe = index < num_gpes;
		u32 number = gpe ? index : index - num_gpes;

		if (get_status(index, &status))
			return -EINVAL;
		// An event nobody handles cannot be changed, not even its count; enabling it would let it
		// fire with no one to deal with it.
		if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER)) {
			pr_warn("ACPI: Can not change Invalid GPE/Fixed Event status\n");
			return -EINVAL;
		}
		// The words are compared with their newline, as echo sends them. A word that asks for the
		// present state, such as enable on an enabled event, falls through to the number parser
		// and ends in -EINVAL. Numbers may be decimal, octal or hexadecimal, so 0x10 sets the
		// count to 16.
		if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLED))
			result = event_status_ops->control(gpe, number, ACPI_EVENT_DISABLE);
		else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLED))
			result = event_status_ops->control(gpe, number, ACPI_EVENT_ENABLE);
		else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_STATUS_SET))
			result = event_status_ops->control(gpe, number, ACPI_EVENT_CLEAR);
		else if (!kstrtoul(buf, 0, &tmp))
			all_counters[index].count = (u32)tmp;
		else
			result = -EINVAL;
	} else if (!kstrtoul(buf, 0, &tmp)) {
		all_counters[index].count = (u32)tmp;
	} else {
		result = -EINVAL;
	}
	return result ? -EINVAL : (ssize_t)size;
}

static void acpi_global_event_handler(u32 event_type, acpi_handle, u32 event_number, void *)
{
	acpi_sysfs_count_event(event_type, event_number);
}

void acpi_irq_stats_init(void)
{
	static const char *const fixed_names[] = { "ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn",
						   "ff_slp_btn", "ff_rt_clk" };
	static const char *const sci_names[] = { "gpe_all", "sci", "sci_not", "error" };
	struct kobject *acpi = acpi_sysfs_kobj();
	u32 i;

	// A second call finds the array and does nothing.
	if (all_counters || !acpi)
		return;
	num_gpes = acpi_current_gpe_count();
	num_counters = num_gpes + NUM_FIXED_EVENTS + 4;
	// The additional zeroed slot is the NULL that ends an attribute list.
	all_attrs = (struct attribute **)kcalloc(num_counters + 1, sizeof(*all_attrs), GFP_KERNEL);
	counter_attrs = (struct kobj_attribute *)kcalloc(num_counters, sizeof(*counter_attrs),
							 GFP_KERNEL);
	struct event_counter *counters =
		(struct event_counter *)kcalloc(num_counters, sizeof(*counters), GFP_KERNEL);
	if (!all_attrs || !counter_attrs || !counters)
		goto fail;
	for (i = 0; i < num_counters; i++) {
		char *name;

		if (i < num_gpes) {
			// Eight bytes hold gpe, up to four hexadecimal digits and the terminator. GPE 14
			// becomes gpe0E.
			name = (char *)kmalloc(8, GFP_KERNEL);
			if (name)
				snprintf(name, 8, "gpe%02X", i);
		} else if (i < num_gpes + NUM_FIXED_EVENTS) {
			// The constant names are duplicated so that delete_gpe_attr_array can free all names
			// alike.
			name = kstrdup(fixed_names[i - num_gpes], GFP_KERNEL);
		} else {
			name = kstrdup(sci_names[i - num_gpes - NUM_FIXED_EVENTS], GFP_KERNEL);
		}
		if (!name)
			goto fail;
		counter_attrs[i].attr.name = name;
		counter_attrs[i].attr.mode = 0644;
		counter_attrs[i].show = counter_show;
		counter_attrs[i].store = counter_set;
		all_attrs[i] = &counter_attrs[i].attr;
	}
	interrupt_stats_attr_group.attrs = all_attrs;
	// The array is published before the global handler is installed, so the first event delivered
	// already finds its counter. If the handler cannot be installed, the files still appear and
	// only a warning is given.
	all_counters = counters;
	if (acpi_gbl_events_initialized &&
	    ACPI_FAILURE(acpi_install_global_event_handler(acpi_global_event_handler, NULL)))
		pr_warn("ACPI: the event counters get no events: the global handler is taken\n");
	if (!sysfs_create_group(acpi, &interrupt_stats_attr_group))
		return;
	counters = NULL;
fail:
	// Failures before publication hand the local array over here, so a single routine frees
	// everything. After publication all_counters already owns it.
	if (!all_counters)
		all_counters = counters;
	delete_gpe_attr_array();
}

// ---- hot-plug profiles, force_remove, pm_profile ------------------------------------------------

static struct acpi_hotplug_profile *to_acpi_hotplug_profile(struct kobject *kobj)
{
	return container_of(kobj, struct acpi_hotplug_profile, kobj);
}

static ssize_t hotplug_enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_acpi_hotplug_profile(kobj)->enabled);
}

static ssize_t hotplug_enabled_store(struct kobject *kobj, struct kobj_attribute *,
				     const char *buf, size_t size)
{
	unsigned int val;

	// Accepts decimal 0 or 1 only. The change goes through acpi_scan_hotplug_enabled and is not
	// written to the profile directly.
	if (kstrtouint(buf, 10, &val) || val > 1)
		return -EINVAL;
	acpi_scan_hotplug_enabled(to_acpi_hotplug_profile(kobj), val);
	return (ssize_t)size;
}

static struct kobj_attribute hotplug_enabled_attr =
	__ATTR(enabled, 0644, hotplug_enabled_show, hotplug_enabled_store);

static struct attribute *hotplug_profile_attrs[] = { &hotplug_enabled_attr.attr, NULL };

static struct kobj_type acpi_hotplug_profile_ktype = {
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = hotplug_profile_attrs,
};

void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name)
{
	// Makes the parent directory if needed, so profiles can be added before acpi_sysfs_init has
	// run. It takes acpi_sysfs_lock, which the caller must therefore not hold. A failure is only
	// logged.
	acpi_sysfs_hotplug_setup();
	if (!acpi_hotplug_kobj ||
	    kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, acpi_hotplug_kobj,
				 "%s", name)) {
		pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
		return;
	}
	kobject_uevent(&hotplug->kobj, KOBJ_ADD);
}

static ssize_t force_remove_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", !!acpi_force_hot_remove);
}

static ssize_t force_remove_store(struct kobject *, struct kobj_attribute *, const char *buf,
				  size_t size)
{
	bool val;

	if (strtobool(buf, &val))
		return -EINVAL;
	// The hot-plug lock keeps the switch from changing in the middle of a hot-plug operation that
	// holds it.
	lock_device_hotplug();
	acpi_force_hot_remove = val;
	unlock_device_hotplug();
	return (ssize_t)size;
}

static struct kobj_attribute force_remove_attr =
	__ATTR(force_remove, 0644, force_remove_show, force_remove_store);

static ssize_t pm_profile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", acpi_gbl_FADT.preferred_profile);
}

static struct kobj_attribute pm_profile_attr = __ATTR_RO(pm_profile);

void acpi_sysfs_hotplug_setup(void)
{
	struct kobject *acpi;

	mutex_lock(&acpi_sysfs_lock);
	acpi = __acpi_sysfs_kobj();
	// Safe to call repeatedly: the directory and its force_remove file are made just once. If the
	// file fails the directory stays usable.
	if (acpi && !acpi_hotplug_kobj) {
		acpi_hotplug_kobj = kobject_create_and_add("hotplug", acpi);
		if (acpi_hotplug_kobj &&
		    sysfs_create_file(acpi_hotplug_kobj, &force_remove_attr.attr))
			pr_err("ACPI: Unable to add force_remove\n");
	}
	mutex_unlock(&acpi_sysfs_lock);
}

static bool acpi_sysfs_started;

int acpi_sysfs_init(void)
{
	struct kobject *acpi = acpi_sysfs_kobj();
	int result;

	if (!acpi)
		return -ENOMEM;
	mutex_lock(&acpi_sysfs_lock);
	// Testing and setting the flag under the lock lets just one caller do the work; later calls
	// return 0 at once. The lock is released before the set-up because the functions called below
	// take it themselves.
	bool again = acpi_sysfs_started;
	acpi_sysfs_started = true;
	mutex_unlock(&acpi_sysfs_lock);
	if (again)
		return 0;
	result = acpi_tables_sysfs_init(acpi);
	if (result)
		return result;
	acpi_sysfs_hotplug_setup();
	if (!acpi_hotplug_kobj)
		return -ENOMEM;
	return sysfs_create_file(acpi, &pm_profile_attr.attr);
}

// ---- /proc/acpi/wakeup --------------------------------------------------------------------------

static int acpi_system_wakeup_device_seq_show(struct seq_file *seq, void *)
{
	struct acpi_device *dev;

	seq_printf(seq, "Device\tS-state\t  Status   Sysfs node\n");
	mutex_lock(&acpi_device_lock);
	list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
		struct acpi_device_physical_node *entry;

		// Devices whose wake-up data is not valid are left out of the listing.
		if (!dev->wakeup.flags.valid)
			continue;
		seq_printf(seq, "%s\t  S%d\t", dev->pnp.bus_id, (int)dev->wakeup.sleep_state);
		mutex_lock(&dev->physical_node_lock);
		// A device without physical nodes gets one line with no sysfs name. Otherwise there is a
		// line per node, and those after the first are indented under the same name. The asterisk
		// marks devices that can wake at run time.
		if (!dev->physical_node_count) {
			seq_printf(seq, "%c%-8s\n", dev->wakeup.flags.run_wake ? '*' : ' ',
				   device_may_wakeup(&dev->dev) ? "enabled" : "disabled");
		} else {
			bool first = true;

			list_for_each_entry(entry, &dev->physical_node_list, node) {
				// The reference keeps the device alive while its name and bus are printed.
				struct device *ldev = get_device(entry->dev);

				if (!ldev)
					continue;
				if (!first)
					seq_printf(seq, "\t\t");
				first = false;
				seq_printf(seq, "%c%-8s  %s:%s\n",
					   dev->wakeup.flags.run_wake ? '*' : ' ',
					   (device_may_wakeup(&dev->dev) || device_may_wakeup(ldev))
						   ? "enabled"
						   : "disabled",
					   ldev->bus ? ldev->bus->name : "no-bus", dev_name(ldev));
				put_device(ldev);
			}
		}
		mutex_unlock(&dev->physical_node_lock);
	}
	mutex_unlock(&acpi_device_lock);
	return 0;
}

static void physical_device_enable_wakeup(struct acpi_device *adev)
{
	struct acpi_device_physical_node *entry;

	// Taken inside acpi_device_lock, the same order as in the listing; reversing it anywhere could
	// deadlock. Each capable node is toggled on its own, so nodes with different settings stay
	// different.
	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(entry, &adev->physical_node_list, node)
		if (entry->dev && entry->dev->power.can_wakeup)
			device_set_wakeup_enable(entry->dev, !device_may_wakeup(entry->dev));
	mutex_unlock(&adev->physical_node_lock);
}

static ssize_t acpi_system_write_wakeup_device(struct file *, const char __user *buffer,
					       size_t count, loff_t *)
{
	struct acpi_device *dev;
	char strbuf[5] = {};
	char str[5] = "";

	// Four characters plus the terminator fill the five-byte buffer. The clamped count is also the
	// return value, so a writer of LID0 and a newline learns that four bytes were taken and may
	// send the newline in another write.
	if (count > 4)
		count = 4;
	if (copy_from_user(strbuf, buffer, count))
		return -EFAULT;
	strbuf[count] = '\0';
	// Reading a word drops surrounding white space, so a name shorter than four characters works
	// with the newline that echo adds.
	sscanf(strbuf, "%4s", str);

	mutex_lock(&acpi_device_lock);
	list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
		if (!dev->wakeup.flags.valid)
			continue;
		// Four characters, the terminator of a shorter word among them.
		if (!strncmp(dev->pnp.bus_id, str, 4)) {
			// A write toggles the setting and does not set it, so writing the same name twice
			// restores it. The ACPI object is switched if it can wake by itself, otherwise its
			// physical devices are. Only the first device with the name is changed.
			if (dev->dev.power.can_wakeup)
				device_set_wakeup_enable(&dev->dev, !device_may_wakeup(&dev->dev));
			else
				physical_device_enable_wakeup(dev);
			break;
		}
	}
	mutex_unlock(&acpi_device_lock);
	return (ssize_t)count;
}

static int acpi_system_wakeup_device_open_fs(struct inode *, struct file *file)
{
	return single_open(file, acpi_system_wakeup_device_seq_show, NULL);
}

static const struct file_operations acpi_system_wakeup_device_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = acpi_system_write_wakeup_device,
	.open = acpi_system_wakeup_device_open_fs,
	.release = single_release,
};

// The bus start-up makes /proc/acpi before the wake-up file; without it the file's start-up
// makes the directory.

int acpi_wakeup_proc_init(void)
{
	static struct proc_dir_entry *entry;

	// The entry is remembered across calls, so repeating the call is harmless and a failed attempt
	// can be tried again.
	if (entry)
		return 0;
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", NULL);
	if (acpi_root_dir)
		entry = proc_create("wakeup", 0644, acpi_root_dir, &acpi_system_wakeup_device_fops);
	return entry ? 0 : -ENOMEM;
}

// ---- the notifier chain and the netlink family --------------------------------------------------

static BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

int register_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_chain_head, nb);
}

int unregister_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}

int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data)
{
	struct acpi_bus_event event;

	// The event lives on the stack, so a notifier must copy what it wants to keep. Names too long
	// for their fields are cut and stay terminated.
	memset(&event, 0, sizeof(event));
	strlcpy(event.device_class, dev->pnp.device_class, sizeof(event.device_class));
	strlcpy(event.bus_id, dev->pnp.bus_id, sizeof(event.bus_id));
	event.type = type;
	event.data = data;
	// Only NOTIFY_BAD becomes an error; all other answers count as success. The chain is a
	// blocking one, so callers must be able to sleep.
	return blocking_notifier_call_chain(&acpi_chain_head, 0, (void *)&event) == NOTIFY_BAD
		       ? -EINVAL
		       : 0;
}

// The record a listener of the family reads from attribute 1.
struct acpi_genl_event {
	char device_class[20];
	char bus_id[15];
	u32 type;
	u32 data;
};
// The layout is read by user space and must not change: 20 + 15 = 35 bytes of text, one byte of
// padding, then two 4-byte numbers give 44.
static_assert(sizeof(struct acpi_genl_event) == 44);

#define ACPI_GENL_ATTR_EVENT 1
#define ACPI_GENL_CMD_EVENT 1
#define ACPI_GENL_VERSION 0x01

static const struct genl_multicast_group acpi_event_mcgrps[] = {
	{ "acpi_mc_group" },
};

static struct genl_family acpi_event_genl_family = {
	.id = GENL_ID_GENERATE,
	.name = "acpi_event",
	.version = ACPI_GENL_VERSION,
	.maxattr = ACPI_GENL_ATTR_EVENT,
	.mcgrps = acpi_event_mcgrps,
	.n_mcgrps = ARRAY_SIZE(acpi_event_mcgrps),
};

// Gives each message a number of its own even when several CPUs send at once, so a listener can
// notice a gap.
static atomic_t acpi_event_seqnum = ATOMIC_INIT(0);

int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type,
				    int data)
{
	struct acpi_genl_event *event;
	struct nlattr *attr;
	struct sk_buff *skb;
	void *msg_header;
	int size;

	// With 4-byte attribute headers the record takes 4 + 44 = 48 bytes and the empty attribute 4,
	// so 52 in all; genlmsg_new adds room for the message headers.
	size = nla_total_size(sizeof(struct acpi_genl_event)) + nla_total_size(0);
	// The atomic allocation lets callers send events from places that cannot sleep.
	skb = genlmsg_new((size_t)size, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	msg_header = genlmsg_put(skb, 0, (u32)atomic_inc_return(&acpi_event_seqnum),
				 &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
	if (!msg_header) {
		nlmsg_free(skb);
		return -ENOMEM;
	}
	attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
	if (!attr) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	event = (struct acpi_genl_event *)nla_data(attr);
	// Clears the padding byte and the tails of the two strings, which would otherwise carry old
	// kernel memory to user space.
	memset(event, 0, sizeof(*event));
	strlcpy(event->device_class, device_class, sizeof(event->device_class));
	strlcpy(event->bus_id, bus_id, sizeof(event->bus_id));
	event->type = type;
	event->data = (u32)data;
	genlmsg_end(skb, msg_header);
	// No listener is no failure: the event is simply unheard.
	genlmsg_multicast_netns(&acpi_event_genl_family, &init_net, skb, 0, 0, GFP_ATOMIC);
	return 0;
}
EXPORT_SYMBOL(acpi_bus_generate_netlink_event);

// Both numbers are assigned when the family is registered, so they mean something only after
// acpi_event_init. The family has a single group, so the offset of its groups is that group's
// number.
void acpi_event_family_ids(u32 *family_id, u32 *group)
{
	*family_id = acpi_event_genl_family.id;
	*group = acpi_event_genl_family.mcgrp_offset;
}

static int __init acpi_event_init(void)
{
	if (acpi_disabled)
		return 0;
	// A failed registration is only warned about and start-up continues, as ACPI works without
	// event messages.
	if (genl_register_family(&acpi_event_genl_family))
		pr_warn("ACPI: Failed to create genetlink family for ACPI event\n");
	return 0;
}
fs_initcall(acpi_event_init);
