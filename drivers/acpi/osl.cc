// The OS services that belong to the kernel rather than to the interpreter: the work queues that
// notify handlers and GPE methods run on, the SCI, the _OSI policy with its boot options, the
// tables an initial RAM disk puts in place of the firmware's, and the reservation of the fixed
// register blocks.
#include <acpi/acpi_bus.h>
#include <norvo/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/acpiosxf.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>
#include <norvo/interrupt.h>
#include <norvo/ioport.h>
#include <norvo/panic.h>
#include <norvo/memblock.h>
#include <norvo/earlycpio.h>
#include <norvo/highmem.h>
#include <norvo/rculist.h>
#include <norvo/mm.h>
#include <asm/io.h>
#include <asm/acpi.h>
#include <asm/e820.h>
#include <asm/pgtable.h>

// ---- the mapping cache ----------------------------------------------------------------------
//
// The interpreter maps the same few ranges again and again (its regions, the tables): one
// mapping per range, counted. Readers in the SCI path search the list without the mutex; an
// entry is freed only after a grace period.

struct acpi_ioremap {
	struct list_head list;
	void __iomem *virt;
	u64 phys;
	unsigned long size;
	unsigned long refcount;
};

static LIST_HEAD(acpi_ioremaps);
static DEFINE_MUTEX(acpi_ioremap_lock);

static struct acpi_ioremap *acpi_map_lookup(u64 phys, size_t size)
{
	struct acpi_ioremap *map;

	list_for_each_entry_rcu(map, &acpi_ioremaps, list)
		if (map->phys <= phys && phys + size <= map->phys + map->size)
			return map;
	return NULL;
}

static struct acpi_ioremap *acpi_map_lookup_virt(void __iomem *virt, size_t size)
{
	struct acpi_ioremap *map;
	unsigned long v = (unsigned long)virt;

	list_for_each_entry_rcu(map, &acpi_ioremaps, list)
		if ((unsigned long)map->virt <= v &&
		    v + size <= (unsigned long)map->virt + map->size)
			return map;
	return NULL;
}

void __iomem *acpi_os_get_iomem(u64 phys, size_t size)
{
	struct acpi_ioremap *map;
	void __iomem *virt = NULL;

	mutex_lock(&acpi_ioremap_lock);
	map = acpi_map_lookup(phys, size);
	if (map) {
		virt = (u8 __iomem *)map->virt + (phys - map->phys);
		map->refcount++;
	}
	mutex_unlock(&acpi_ioremap_lock);
	return virt;
}

void __iomem *acpi_os_map_vaddr_lookup(u64 phys, size_t size)
{
	struct acpi_ioremap *map = acpi_map_lookup(phys, size);

	return map ? (u8 __iomem *)map->virt + (phys - map->phys) : NULL;
}

static bool acpi_page_is_ram(unsigned long pfn)
{
	return pfn_valid(pfn) && page_is_ram(pfn);
}

// RAM is reached through the page mapper, one page at most; everything else is I/O memory.
static void __iomem *acpi_map(u64 pg_off, unsigned long pg_sz)
{
	unsigned long pfn = (unsigned long)(pg_off >> PAGE_SHIFT);

	if (acpi_page_is_ram(pfn)) {
		if (pg_sz > PAGE_SIZE)
			return NULL;
		return (void __iomem *)kmap(pfn_to_page(pfn));
	}
	return ioremap_cache((resource_size_t)pg_off, pg_sz);
}

static void acpi_unmap(u64 pg_off, void __iomem *virt)
{
	unsigned long pfn = (unsigned long)(pg_off >> PAGE_SHIFT);

	if (acpi_page_is_ram(pfn))
		kunmap(pfn_to_page(pfn));
	else
		iounmap(virt);
}

void __iomem *acpi_os_map_iomem(u64 phys, size_t size)
{
	struct acpi_ioremap *map;
	void __iomem *virt;
	u64 pg_off;
	unsigned long pg_sz;

	if (phys >> 32) {
		pr_err("ACPI: Cannot map memory that high\n");
		return NULL;
	}
	if (!acpi_gbl_permanent_mmap)
		return (void __iomem *)__acpi_map_table(phys, size);
	if (!size || phys + size - 1 < phys)
		return NULL;

	mutex_lock(&acpi_ioremap_lock);
	map = acpi_map_lookup(phys, size);
	if (map) {
		map->refcount++;
		goto out;
	}
	map = (struct acpi_ioremap *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map) {
		mutex_unlock(&acpi_ioremap_lock);
		return NULL;
	}
	pg_off = phys & PAGE_MASK;
	pg_sz = (unsigned long)(PAGE_ALIGN(phys + size) - pg_off);
	virt = acpi_map(pg_off, pg_sz);
	if (!virt) {
		mutex_unlock(&acpi_ioremap_lock);
		kfree(map);
		return NULL;
	}
	INIT_LIST_HEAD(&map->list);
	map->virt = virt;
	map->phys = pg_off;
	map->size = pg_sz;
	map->refcount = 1;
	list_add_tail_rcu(&map->list, &acpi_ioremaps);
out:
	mutex_unlock(&acpi_ioremap_lock);
	return (u8 __iomem *)map->virt + (phys - map->phys);
}

void *acpi_os_map_memory(u64 phys, size_t size)
{
	return (void __force *)acpi_os_map_iomem(phys, size);
}

void acpi_os_unmap_iomem(void __iomem *virt, size_t size)
{
	struct acpi_ioremap *map;
	bool last;

	if (!acpi_gbl_permanent_mmap) {
		__acpi_unmap_table((void __force *)virt, size);
		return;
	}
	mutex_lock(&acpi_ioremap_lock);
	map = acpi_map_lookup_virt(virt, size);
	if (!map) {
		mutex_unlock(&acpi_ioremap_lock);
		pr_warn("ACPI: %s: bad address %p\n", __func__, (void __force *)virt);
		return;
	}
	last = !--map->refcount;
	if (last)
		list_del_rcu(&map->list);
	mutex_unlock(&acpi_ioremap_lock);
	if (!last)
		return;
	synchronize_rcu_expedited();
	acpi_unmap(map->phys, map->virt);
	kfree(map);
}

void acpi_os_unmap_memory(void *virt, size_t size)
{
	acpi_os_unmap_iomem((void __iomem __force *)virt, size);
}

int acpi_os_map_generic_address(struct acpi_generic_address *gas)
{
	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return 0;
	if (!gas->address || !gas->bit_width)
		return -EINVAL;
	return acpi_os_map_iomem(gas->address, gas->bit_width / 8) ? 0 : -EIO;
}

void acpi_os_unmap_generic_address(struct acpi_generic_address *gas)
{
	struct acpi_ioremap *map;
	bool last;

	if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !gas->address || !gas->bit_width)
		return;
	mutex_lock(&acpi_ioremap_lock);
	map = acpi_map_lookup(gas->address, gas->bit_width / 8);
	if (!map) {
		mutex_unlock(&acpi_ioremap_lock);
		return;
	}
	last = !--map->refcount;
	if (last)
		list_del_rcu(&map->list);
	mutex_unlock(&acpi_ioremap_lock);
	if (!last)
		return;
	synchronize_rcu_expedited();
	acpi_unmap(map->phys, map->virt);
	kfree(map);
}

// ---- deferred work --------------------------------------------------------------------------

struct acpi_os_dpc {
	acpi_osd_exec_callback function;
	void *context;
	struct work_struct work;
};

static struct workqueue_struct *kacpid_wq, *kacpi_notify_wq, *kacpi_hotplug_wq;
static DEFINE_MUTEX(acpi_os_wq_lock);

static void acpi_os_execute_deferred(struct work_struct *work)
{
	struct acpi_os_dpc *dpc = container_of(work, struct acpi_os_dpc, work);

	dpc->function(dpc->context);
	kfree(dpc);
}

acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
	struct workqueue_struct *wq = type == OSL_NOTIFY_HANDLER ? kacpi_notify_wq : kacpid_wq;
	struct acpi_os_dpc *dpc;

	// Before start-up made the queues nothing can be deferred: the interpreter's suites load
	// tables that Notify at once, even on a machine without ACPI.
	if (!wq)
		return AE_NOT_CONFIGURED;
	dpc = (struct acpi_os_dpc *)kzalloc(sizeof(*dpc), GFP_ATOMIC);
	if (!dpc)
		return AE_NO_MEMORY;
	dpc->function = function;
	dpc->context = context;
	INIT_WORK(&dpc->work, acpi_os_execute_deferred);
	if (!queue_work_on(0, wq, &dpc->work)) {
		pr_err("ACPI: Call to queue_work() failed.\n");
		kfree(dpc);
		return AE_ERROR;
	}
	return AE_OK;
}

static unsigned int acpi_sci_irq = UINT_MAX;

void acpi_os_wait_events_complete(void)
{
	if (acpi_sci_irq != UINT_MAX)
		synchronize_hardirq(acpi_sci_irq);
	if (kacpid_wq)
		flush_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		flush_workqueue(kacpi_notify_wq);
}

bool acpi_queue_hotplug_work(struct work_struct *work)
{
	return kacpi_hotplug_wq && queue_work(kacpi_hotplug_wq, work);
}

// ---- the SCI --------------------------------------------------------------------------------

static acpi_osd_handler acpi_irq_handler;
static void *acpi_irq_context;
u32 acpi_irq_handled;
u32 acpi_irq_not_handled;

static irqreturn_t acpi_irq(int, void *)
{
	u32 handled = acpi_irq_handler(acpi_irq_context);

	if (handled) {
		acpi_irq_handled++;
		return IRQ_HANDLED;
	}
	acpi_irq_not_handled++;
	return IRQ_NONE;
}

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context)
{
	unsigned int irq;

	if (gsi != acpi_gbl_FADT.sci_interrupt || !handler)
		return AE_BAD_PARAMETER;
	if (acpi_irq_handler)
		return AE_ALREADY_ACQUIRED;
	if (acpi_gsi_to_irq(gsi, &irq) < 0) {
		pr_err("ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
		return AE_OK;
	}
	acpi_irq_handler = handler;
	acpi_irq_context = context;
	if (request_irq(irq, acpi_irq, IRQF_SHARED, "acpi", (void *)acpi_irq)) {
		pr_err("ACPI: SCI (IRQ%d) allocation failed\n", irq);
		acpi_irq_handler = NULL;
		return AE_NOT_ACQUIRED;
	}
	acpi_sci_irq = irq;
	acpi_irq_stats_init();
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler)
{
	if (gsi != acpi_gbl_FADT.sci_interrupt || !handler || acpi_sci_irq == UINT_MAX)
		return AE_BAD_PARAMETER;
	free_irq(acpi_sci_irq, (void *)acpi_irq);
	acpi_irq_handler = NULL;
	acpi_sci_irq = UINT_MAX;
	return AE_OK;
}

// ---- _OSI -----------------------------------------------------------------------------------

#define OSI_STRING_LENGTH_MAX 64
#define OSI_STRING_ENTRIES_MAX 16

struct osi_setup_entry {
	char string[OSI_STRING_LENGTH_MAX];
	bool enable;
};

static struct osi_setup_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX] = {
	{ "Module Device", true },
	{ "Processor Device", true },
	{ "3.0 _SCP Extensions", true },
	{ "Processor Aggregator Device", true },
};

static struct {
	unsigned int enable : 1;
	unsigned int dmi : 1;
	unsigned int cmdline : 1;
	unsigned int default_disabling : 1;
} osi_norvo;

static u32 acpi_osi_handler(const char *interface, u32 supported)
{
	static bool reported;

	if (!strcmp("Norvo", interface)) {
		if (!reported) {
			reported = true;
			pr_notice("[Firmware Bug]: ACPI: BIOS _OSI(Norvo) query %s%s\n",
				  osi_norvo.enable ? "honored" : "ignored",
				  osi_norvo.cmdline ? " via cmdline" :
				  osi_norvo.dmi ? " via DMI" : "");
		}
	}
	if (!strcmp("Darwin", interface)) {
		// Firmware that asks for Darwin takes the paths it wrote for that system: it gets
		// no Windows strings.
		acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS);
		supported = ACPI_UINT32_MAX;
	}
	return supported;
}

void acpi_osi_setup(const char *str)
{
	struct osi_setup_entry *osi;
	bool enable = true;

	if (!acpi_gbl_create_osi_method)
		return;
	if (!str || !*str) {
		pr_info("ACPI: _OSI method disabled\n");
		acpi_gbl_create_osi_method = false;
		return;
	}
	if (*str == '!') {
		str++;
		if (*str == '\0') {
			osi_norvo.default_disabling = 1;
			return;
		}
		if (*str == '*') {
			acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS);
			for (auto &e : osi_setup_entries)
				e.enable = false;
			return;
		}
		enable = false;
	}
	for (auto &e : osi_setup_entries) {
		osi = &e;
		if (!strcmp(osi->string, str)) {
			osi->enable = enable;
			return;
		}
		if (osi->string[0] == '\0') {
			// The slot keeps its terminator: a string of 64 bytes or more is cut to 63.
			strlcpy(osi->string, str, sizeof(osi->string));
			osi->enable = enable;
			return;
		}
	}
}

static void set_osi_norvo(unsigned int enable)
{
	if (osi_norvo.enable != enable)
		osi_norvo.enable = enable;
	acpi_osi_setup(enable ? "Norvo" : "!Norvo");
}

void acpi_dmi_osi_norvo(int enable, const char *ident)
{
	pr_notice("ACPI: DMI detected: %s\n", ident);
	if (enable == -1)
		return;
	osi_norvo.dmi = 1;
	set_osi_norvo((unsigned int)enable);
}

static int __init osi_setup(char *str)
{
	if (str && !strcmp("Norvo", str)) {
		osi_norvo.cmdline = 1;
		osi_norvo.dmi = 0;
		set_osi_norvo(1);
	} else if (str && !strcmp("!Norvo", str)) {
		osi_norvo.cmdline = 1;
		osi_norvo.dmi = 0;
		set_osi_norvo(0);
	} else {
		acpi_osi_setup(str);
	}
	return 1;
}
__setup("acpi_osi=", osi_setup);

// The strings the options and quirks collected, applied once the interpreter's list exists.
static void acpi_osi_setup_late(void)
{
	if (osi_norvo.default_disabling &&
	    !acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS))
		pr_info("ACPI: Disabled all _OSI OS vendors\n");
	for (auto &e : osi_setup_entries) {
		if (!e.string[0])
			continue;
		if (e.enable) {
			if (!acpi_install_interface(e.string))
				pr_info("ACPI: Added _OSI(%s)\n", e.string);
		} else if (!acpi_remove_interface(e.string)) {
			pr_info("ACPI: Deleted _OSI(%s)\n", e.string);
		}
	}
}

extern "C" char acpi_os_name[100];

static int __init acpi_os_name_setup(char *str)
{
	char *p = acpi_os_name;
	int count = (int)sizeof(acpi_os_name) - 1;

	if (!str || !*str)
		return 0;
	for (; count-- > 0 && *str; str++) {
		if (isalnum(*str) || *str == ' ' || *str == ':')
			*p++ = *str;
		else if (*str == '\'' || *str == '"')
			continue;
		else
			break;
	}
	*p = 0;
	return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

static int __init acpi_no_static_ssdt_setup(char *)
{
	acpi_gbl_disable_ssdt_table_install = 1;
	pr_info("ACPI: static SSDT installation disabled\n");
	return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

static int __init acpi_no_auto_serialize_setup(char *)
{
	acpi_gbl_auto_serialize_methods = 0;
	pr_info("ACPI: auto-serialization disabled\n");
	return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

static int __init acpi_no_auto_repair_setup(char *)
{
	pr_notice("ACPI: ACPI: Predefined validation mechanism disabled\n");
	acpi_gbl_disable_auto_repair = 1;
	return 1;
}
__setup("acpica_no_return_repair", acpi_no_auto_repair_setup);

#define ENFORCE_RESOURCES_STRICT 2
#define ENFORCE_RESOURCES_LAX 1
#define ENFORCE_RESOURCES_NO 0
static unsigned int acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;

static int __init acpi_enforce_resources_setup(char *str)
{
	if (!str || !*str)
		return 0;
	if (!strcmp("strict", str))
		acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;
	else if (!strcmp("lax", str))
		acpi_enforce_resources = ENFORCE_RESOURCES_LAX;
	else if (!strcmp("no", str))
		acpi_enforce_resources = ENFORCE_RESOURCES_NO;
	return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

bool acpi_resources_are_enforced(void)
{
	return acpi_enforce_resources == ENFORCE_RESOURCES_STRICT;
}

// A native driver claiming what the firmware's AML drives itself would fight the firmware.
int acpi_check_resource_conflict(const struct resource *res)
{
	acpi_adr_space_type space;
	u32 clash;

	if (acpi_enforce_resources == ENFORCE_RESOURCES_NO)
		return 0;
	if (res->flags & RES_FLAG_IO)
		space = ACPI_ADR_SPACE_SYSTEM_IO;
	else if (res->flags & RES_FLAG_MEM)
		space = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	else
		return 0;
	clash = acpi_check_address_range(space, res->start, (acpi_size)(res->end - res->start + 1), 1);
	if (!clash)
		return 0;
	if (acpi_enforce_resources == ENFORCE_RESOURCES_LAX)
		pr_notice("ACPI: This conflict may cause random problems and system instability\n");
	pr_info("ACPI: If an ACPI driver is available for this device, you should use it instead of the native driver\n");
	return acpi_enforce_resources == ENFORCE_RESOURCES_STRICT ? -EBUSY : 0;
}

int acpi_check_region(resource_size_t start, resource_size_t n, const char *name)
{
	struct resource res = {
		.start = start,
		.end = start + n - 1,
		.name = name,
		.flags = RES_FLAG_IO,
	};

	return acpi_check_resource_conflict(&res);
}

// ---- start-up -------------------------------------------------------------------------------

// The event and reset registers the interpreter reads from the SCI path: those in memory space
// are mapped now, so that the SCI never has to map anything.
acpi_status acpi_os_initialize(void)
{
	struct acpi_table_fadt *f = &acpi_gbl_FADT;

	acpi_os_map_generic_address(&f->xpm1a_event_block);
	acpi_os_map_generic_address(&f->xpm1b_event_block);
	acpi_os_map_generic_address(&f->xgpe0_block);
	acpi_os_map_generic_address(&f->xgpe1_block);
	if (f->flags & ACPI_FADT_RESET_REGISTER) {
		int rv = acpi_os_map_generic_address(&f->reset_register);

		pr_debug("ACPI: %s: map reset_reg status %d\n", __func__, rv);
	}
	return AE_OK;
}

acpi_status acpi_os_terminate(void)
{
	struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (acpi_irq_handler)
		acpi_os_remove_interrupt_handler(f->sci_interrupt, acpi_irq_handler);
	acpi_os_unmap_generic_address(&f->xgpe1_block);
	acpi_os_unmap_generic_address(&f->xgpe0_block);
	acpi_os_unmap_generic_address(&f->xpm1b_event_block);
	acpi_os_unmap_generic_address(&f->xpm1a_event_block);
	if (f->flags & ACPI_FADT_RESET_REGISTER)
		acpi_os_unmap_generic_address(&f->reset_register);
	mutex_lock(&acpi_os_wq_lock);
	if (kacpid_wq)
		destroy_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		destroy_workqueue(kacpi_notify_wq);
	if (kacpi_hotplug_wq)
		destroy_workqueue(kacpi_hotplug_wq);
	kacpid_wq = kacpi_notify_wq = kacpi_hotplug_wq = NULL;
	mutex_unlock(&acpi_os_wq_lock);
	return AE_OK;
}

acpi_status acpi_os_initialize1(void)
{
	static bool done;

	mutex_lock(&acpi_os_wq_lock);
	// The interpreter's suites call this too, also on machines that start without ACPI.
	if (done) {
		mutex_unlock(&acpi_os_wq_lock);
		return AE_OK;
	}
	done = true;
	if (!kacpid_wq)
		kacpid_wq = alloc_workqueue("kacpid", 0, 1);
	if (!kacpi_notify_wq)
		kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
	if (!kacpi_hotplug_wq)
		kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
	BUG_ON(!kacpid_wq);
	BUG_ON(!kacpi_notify_wq);
	BUG_ON(!kacpi_hotplug_wq);
	acpi_install_interface_handler(acpi_osi_handler);
	acpi_osi_setup_late();
	mutex_unlock(&acpi_os_wq_lock);
	return AE_OK;
}

// ---- tables from the initial RAM disk -------------------------------------------------------

#define ACPI_OVERRIDE_TABLES 64
#define ACPI_HEADER_SIZE 36
// Copies through early mappings go in windows of this size.
#define ACPI_OVERRIDE_MAP_CHUNK (256 * 1024)

static const char table_sigs[][ACPI_NAME_SIZE] __initconst = {
	{ 'B', 'E', 'R', 'T' }, { 'C', 'P', 'E', 'P' }, { 'E', 'C', 'D', 'T' }, { 'E', 'I', 'N', 'J' },
	{ 'E', 'R', 'S', 'T' }, { 'H', 'E', 'S', 'T' }, { 'A', 'P', 'I', 'C' }, { 'M', 'S', 'C', 'T' },
	{ 'S', 'B', 'S', 'T' }, { 'S', 'L', 'I', 'T' }, { 'S', 'R', 'A', 'T' }, { 'A', 'S', 'F', '!' },
	{ 'B', 'O', 'O', 'T' }, { 'D', 'B', 'G', 'P' }, { 'D', 'M', 'A', 'R' }, { 'H', 'P', 'E', 'T' },
	{ 'I', 'B', 'F', 'T' }, { 'I', 'V', 'R', 'S' }, { 'M', 'C', 'F', 'G' }, { 'M', 'C', 'H', 'I' },
	{ 'S', 'L', 'I', 'C' }, { 'S', 'P', 'C', 'R' }, { 'S', 'P', 'M', 'I' }, { 'T', 'C', 'P', 'A' },
	{ 'U', 'E', 'F', 'I' }, { 'W', 'A', 'E', 'T' }, { 'W', 'D', 'A', 'T' }, { 'W', 'D', 'D', 'T' },
	{ 'W', 'D', 'R', 'T' }, { 'D', 'S', 'D', 'T' }, { 'F', 'A', 'C', 'P' }, { 'P', 'S', 'D', 'T' },
	{ 'R', 'S', 'D', 'T' }, { 'X', 'S', 'D', 'T' }, { 'S', 'S', 'D', 'T' },
};

// Where the accepted tables lie, back to back, in reserved boot memory.
static u64 acpi_tables_addr;
static u32 all_tables_size;

void __init acpi_initrd_override(void *data, size_t size)
{
	static const char dir[] = "kernel/firmware/acpi/";
	struct cpio_data files[ACPI_OVERRIDE_TABLES];
	int count = 0;
	long offset = 0;
	u32 total = 0;
	u64 pos;

	if (!data || !size)
		return;
	while (count < ACPI_OVERRIDE_TABLES) {
		struct acpi_table_header *table;
		struct cpio_data file;
		long next = 0;
		u8 sum = 0;
		bool known = false;

		file = find_cpio_data(dir, (u8 *)data + offset, size - (size_t)offset, &next);
		if (!file.data)
			break;
		offset += next;
		if (file.size < ACPI_HEADER_SIZE) {
			pr_err("ACPI OVERRIDE: Table smaller than ACPI header [%s%s]\n", dir,
			       file.name);
			continue;
		}
		table = (struct acpi_table_header *)file.data;
		for (const auto &sig : table_sigs)
			if (!memcmp(table->signature, sig, ACPI_NAME_SIZE))
				known = true;
		if (!known) {
			pr_err("ACPI OVERRIDE: Unknown signature [%s%s]\n", dir, file.name);
			continue;
		}
		if (file.size != table->length) {
			pr_err("ACPI OVERRIDE: File length does not match table length [%s%s]\n", dir,
			       file.name);
			continue;
		}
		for (size_t i = 0; i < file.size; i++)
			sum = (u8)(sum + ((const u8 *)file.data)[i]);
		if (sum) {
			pr_err("ACPI OVERRIDE: Bad table checksum [%s%s]\n", dir, file.name);
			continue;
		}
		pr_info("%4.4s ACPI table found in initrd [%s%s][0x%x]\n", table->signature, dir,
			file.name, table->length);
		total += (u32)file.size;
		files[count++] = file;
	}
	if (!count)
		return;
	acpi_tables_addr = memblock_find_in_range(0, (u64)max_low_pfn_mapped << PAGE_SHIFT,
						  PAGE_ALIGN(total), PAGE_SIZE);
	if (!acpi_tables_addr) {
		WARN_ON(1);
		return;
	}
	memblock_reserve(acpi_tables_addr, PAGE_ALIGN(total));
	// The tables' new home is firmware memory now, as the tables they replace were.
	e820_update_range(acpi_tables_addr, PAGE_ALIGN(total), E820_RAM, E820_RESERVED);
	pos = acpi_tables_addr;
	for (int i = 0; i < count; i++) {
		for (size_t done = 0; done < files[i].size;) {
			size_t n = min_t(size_t, files[i].size - done, ACPI_OVERRIDE_MAP_CHUNK);
			void *dst = __acpi_map_table(pos, n);

			if (!dst) {
				pr_warn("ACPI OVERRIDE: could not map [mem %#010llx], tables ignored\n",
					(unsigned long long)pos);
				acpi_tables_addr = 0;
				return;
			}
			memcpy(dst, (const u8 *)files[i].data + done, n);
			__acpi_unmap_table(dst, n);
			pos += n;
			done += n;
		}
	}
	all_tables_size = total;
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing, u64 *address,
					    u32 *length)
{
	u32 offset = 0;
	bool taken = false;

	if (!existing || !address || !length)
		return AE_BAD_PARAMETER;
	*length = 0;
	*address = 0;
	if (!acpi_tables_addr)
		return AE_OK;
	while (offset + ACPI_HEADER_SIZE < all_tables_size) {
		struct acpi_table_header *t = (struct acpi_table_header *)acpi_os_map_memory(
			acpi_tables_addr + offset, ACPI_HEADER_SIZE);
		u32 len;

		if (!t) {
			pr_warn("ACPI: the initrd's tables cannot be mapped, none overrides\n");
			return AE_OK;
		}
		len = t->length;
		if (len < ACPI_HEADER_SIZE || offset + len > all_tables_size) {
			acpi_os_unmap_memory(t, ACPI_HEADER_SIZE);
			pr_warn("ACPI: the initrd's table at offset 0x%x runs past their end\n",
				offset);
			return AE_OK;
		}
		if (!memcmp(existing->signature, t->signature, 4) &&
		    !memcmp(existing->oem_table_id, t->oem_table_id, ACPI_OEM_TABLE_ID_SIZE)) {
			*address = acpi_tables_addr + offset;
			*length = len;
			taken = true;
		}
		acpi_os_unmap_memory(t, ACPI_HEADER_SIZE);
		if (taken)
			break;
		offset += len;
	}
	if (taken) {
		pr_warn("ACPI: Override [%4.4s-%8.8s], this is unsafe: tainting kernel\n",
			existing->signature, existing->oem_table_id);
		add_taint(TAINT_OVERRIDDEN_ACPI_TABLE, LOCKDEP_STILL_OK);
	}
	return AE_OK;
}

// ---- the fixed register blocks --------------------------------------------------------------

static void __init acpi_request_region(const struct acpi_generic_address *gas, u32 legacy,
				       unsigned int length, const char *desc)
{
	u64 addr = gas->address ? gas->address : legacy;
	u8 space = gas->address ? gas->space_id : ACPI_ADR_SPACE_SYSTEM_IO;

	if (!addr || !length)
		return;
	// A failed request only means that someone else described the range first.
	if (space == ACPI_ADR_SPACE_SYSTEM_IO)
		request_region((resource_size_t)addr, length, desc);
	else if (space == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		request_mem_region((resource_size_t)addr, length, desc);
}

static int __init acpi_reserve_resources(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (acpi_disabled)
		return 0;
	acpi_request_region(&f->xpm1a_event_block, f->pm1a_event_block, f->pm1_event_length,
			    "ACPI PM1a_EVT_BLK");
	acpi_request_region(&f->xpm1b_event_block, f->pm1b_event_block, f->pm1_event_length,
			    "ACPI PM1b_EVT_BLK");
	acpi_request_region(&f->xpm1a_control_block, f->pm1a_control_block, f->pm1_control_length,
			    "ACPI PM1a_CNT_BLK");
	acpi_request_region(&f->xpm1b_control_block, f->pm1b_control_block, f->pm1_control_length,
			    "ACPI PM1b_CNT_BLK");
	if (f->pm_timer_length == 4)
		acpi_request_region(&f->xpm_timer_block, f->pm_timer_block, 4, "ACPI PM_TMR");
	acpi_request_region(&f->xpm2_control_block, f->pm2_control_block, f->pm2_control_length,
			    "ACPI PM2_CNT_BLK");
	// The two halves of a GPE block are one status and one enable register each.
	if (!(f->gpe0_block_length & 1))
		acpi_request_region(&f->xgpe0_block, f->gpe0_block, f->gpe0_block_length,
				    "ACPI GPE0_BLK");
	if (!(f->gpe1_block_length & 1))
		acpi_request_region(&f->xgpe1_block, f->gpe1_block, f->gpe1_block_length,
				    "ACPI GPE1_BLK");
	return 0;
}
device_initcall(acpi_reserve_resources);

// ---- sleep hooks ----------------------------------------------------------------------------

static int (*__acpi_os_prepare_sleep)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl);
static int (*__acpi_os_prepare_extended_sleep)(u8 sleep_state, u32 val_a, u32 val_b);

void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl))
{
	__acpi_os_prepare_sleep = func;
}

void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b))
{
	__acpi_os_prepare_extended_sleep = func;
}

// A platform hook that writes the sleep registers itself answers positive: the interpreter
// then leaves them alone.
static acpi_status sleep_hook_status(int rc)
{
	if (rc < 0)
		return AE_ERROR;
	return rc > 0 ? AE_CTRL_SKIP : AE_OK;
}

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control)
{
	if (!__acpi_os_prepare_sleep)
		return AE_OK;
	return sleep_hook_status(__acpi_os_prepare_sleep(sleep_state, pm1a_control, pm1b_control));
}

acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
	if (!__acpi_os_prepare_extended_sleep)
		return AE_OK;
	return sleep_hook_status(__acpi_os_prepare_extended_sleep(sleep_state, val_a, val_b));
}
