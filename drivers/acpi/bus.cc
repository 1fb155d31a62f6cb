// The ACPI core's start-up and its bus-wide services: the interpreter brought up in three steps
// (tables after the memory allocators, ACPI mode later in start-up, the rest as a subsystem
// initcall), the platform-wide _OSC, the system notifications on the namespace root, and the
// status and private-data helpers the device code uses.
#include <acpi/acpi_bus.h>
#include <norvo/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/acpiosxf.h>
#include <acpi/processor.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/kobject.h>
#include <norvo/proc_fs.h>
#include <norvo/dmi.h>
#include <norvo/debugfs.h>
#include <asm/acpi.h>
#include <asm/mpspec.h>

// Start-up has to call acpi_early_init, then acpi_subsystem_init, and acpi_init comes last as an
// initcall; each gives up when acpi_disabled is set, and a failed step calls disable_acpi. The
// flags passed to acpi_enable_subsystem split its work between the last two. Once acpi_bus_init
// has installed acpi_bus_notify, a notification is logged, offered to the device's driver if that
// asked for it and, for hot-plug events, scheduled as work. The private-data helpers stand apart
// and share one empty handler as their key.
struct kobject *acpi_kobj;
struct proc_dir_entry *acpi_root_dir;
struct dentry *acpi_debugfs_dir;
bool osc_sb_apei_support_acked;

// ---- status ---------------------------------------------------------------------------------

acpi_status acpi_bus_get_status_handle(acpi_handle handle, u64 *sta)
{
	acpi_status s = acpi_evaluate_integer(handle, (char *)"_STA", NULL, sta);

	// A node need not have a _STA method: without one it counts as having the default status.
	// Other errors go back to the caller.
	if (s == AE_NOT_FOUND) {
		*sta = ACPI_STA_DEFAULT;
		s = AE_OK;
	}
	return s;
}

// ---- private data ---------------------------------------------------------------------------

static void acpi_bus_private_data_handler(acpi_handle, void *)
{
}

// The interpreter files data under the handler's address, so attach, get and detach must all pass
// the same function, and a node holds one such pointer at a time. The handler is empty: the data
// is not freed when the node goes away and stays the caller's.
int acpi_bus_attach_private_data(acpi_handle handle, void *data)
{
	if (acpi_attach_data(handle, acpi_bus_private_data_handler, data)) {
		acpi_handle_debug(handle, "Error attaching device data\n");
		return -ENODEV;
	}
	return 0;
}

int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
	if (!data)
		return -EINVAL;
	if (acpi_get_data(handle, acpi_bus_private_data_handler, data)) {
		acpi_handle_debug(handle, "No context for object\n");
		return -ENODEV;
	}
	return 0;
}

void acpi_bus_detach_private_data(acpi_handle handle)
{
	acpi_detach_data(handle, acpi_bus_private_data_handler);
}

// ---- platform-wide _OSC ---------------------------------------------------------------------

#define OSC_SB_PAD_SUPPORT 1
#define OSC_SB_PPC_OST_SUPPORT 2
#define OSC_SB_PR3_SUPPORT 4
#define OSC_SB_HOTPLUG_OST_SUPPORT 8
#define OSC_SB_APEI_SUPPORT 16

static const char sb_uuid_str[] = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48";

// The switch of the APEI error-source driver, which would take bit 4 back: nothing sets it here.
bool acpi_apei_disabled;

static void acpi_bus_osc_support(void)
{
	u32 capbuf[2];
	struct acpi_osc_context context = {
		.uuid_str = sb_uuid_str,
		.rev = 1,
		.cap = { sizeof(capbuf), capbuf },
		.ret = {},
	};
	acpi_handle handle;

	// The query flag asks the platform to report what it would grant without committing to it.
	capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
	capbuf[OSC_SUPPORT_DWORD] = OSC_SB_PAD_SUPPORT | OSC_SB_PPC_OST_SUPPORT |
				    OSC_SB_PR3_SUPPORT | OSC_SB_HOTPLUG_OST_SUPPORT;
	// The four bits above make 1 + 2 + 4 + 8 = 15; with this one the platform is offered 31.
	if (!acpi_apei_disabled)
		capbuf[OSC_SUPPORT_DWORD] |= OSC_SB_APEI_SUPPORT;
	if (acpi_get_handle(NULL, "\\_SB", &handle))
		return;
	// On success the reply buffer belongs to this function, which frees it below. On failure
	// osc_sb_apei_support_acked keeps its initial false.
	if (!acpi_run_osc(handle, &context)) {
		u32 *words = (u32 *)context.ret.pointer;

		if (context.ret.length > OSC_SUPPORT_DWORD * sizeof(u32))
			osc_sb_apei_support_acked = words[OSC_SUPPORT_DWORD] & OSC_SB_APEI_SUPPORT;
		kfree(context.ret.pointer);
	}
}

// ---- system notifications -------------------------------------------------------------------

static void acpi_bus_notify(acpi_handle handle, u32 type, void *)
{
	switch (type) {
	case ACPI_NOTIFY_BUS_CHECK:
		acpi_handle_debug(handle, "ACPI_NOTIFY_BUS_CHECK event\n");
		break;
	case ACPI_NOTIFY_DEVICE_CHECK:
		acpi_handle_debug(handle, "ACPI_NOTIFY_DEVICE_CHECK event\n");
		break;
	case ACPI_NOTIFY_DEVICE_WAKE:
		acpi_handle_debug(handle, "ACPI_NOTIFY_DEVICE_WAKE event\n");
		break;
	case ACPI_NOTIFY_EJECT_REQUEST:
		acpi_handle_debug(handle, "ACPI_NOTIFY_EJECT_REQUEST event\n");
		break;
	case ACPI_NOTIFY_DEVICE_CHECK_LIGHT:
		acpi_handle_debug(handle, "ACPI_NOTIFY_DEVICE_CHECK_LIGHT event\n");
		break;
	case ACPI_NOTIFY_FREQUENCY_MISMATCH:
		acpi_handle_err(handle, "Device cannot be configured due to a frequency mismatch\n");
		break;
	case ACPI_NOTIFY_BUS_MODE_MISMATCH:
		acpi_handle_err(handle, "Device cannot be configured due to a bus mode mismatch\n");
		break;
	case ACPI_NOTIFY_POWER_FAULT:
		acpi_handle_err(handle, "Device has suffered a power fault\n");
		break;
	default:
		acpi_handle_debug(handle, "Unknown event type 0x%x\n", type);
		break;
	}
	struct acpi_device *adev = acpi_bus_get_acpi_device(handle);

	// Nobody here can handle the event without a device object, so the firmware is told of a
	// failure whatever the type.
	if (!adev) {
		acpi_evaluate_ost(handle, type, ACPI_OST_SC_NON_SPECIFIC_FAILURE, NULL);
		return;
	}
	struct acpi_driver *driver = adev->driver;

	if (driver && driver->ops.notify && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS))
		driver->ops.notify(adev, type);
	// Bus check, device check and eject request are hot-plug events: the work keeps the
	// reference.
	if ((type == ACPI_NOTIFY_BUS_CHECK || type == ACPI_NOTIFY_DEVICE_CHECK ||
	     type == ACPI_NOTIFY_EJECT_REQUEST) &&
	    !acpi_scan_hotplug_schedule(adev, type))
		return;
	// Reached by the other event types and also when scheduling failed, since the work then never
	// took over the reference.
	acpi_bus_put_acpi_device(adev);
}

// ---- start-up -------------------------------------------------------------------------------

static int __init dmi_copy_dsdt(const struct dmi_system_id *id)
{
	pr_notice("%s detected - force copy of DSDT to local memory\n", id->ident);
	acpi_gbl_copy_dsdt_locally = true;
	return 0;
}

static const struct dmi_system_id dsdt_dmi_table[] __initconst = {
	{
		.callback = dmi_copy_dsdt,
		.ident = "TOSHIBA Satellite",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_NAME, "Satellite"),
		},
	},
	{}
};

static void __init acpi_fail_startup(void)
{
	disable_acpi();
}

void __init acpi_early_init(void)
{
	acpi_status s;

	if (acpi_disabled)
		return;
	pr_info("ACPI: Core revision %08x\n", ACPI_CA_VERSION);
	acpi_gbl_verify_table_checksum = true;
	if (!acpi_strict)
		acpi_gbl_enable_interpreter_slack = true;
	acpi_gbl_permanent_mmap = 1;
	// Has to precede the table load: a match sets acpi_gbl_copy_dsdt_locally, which takes effect
	// while the DSDT is loaded.
	dmi_check_system(dsdt_dmi_table);

	acpi_os_initialize();
	s = acpi_initialize_subsystem();
	if (s) {
		pr_err("ACPI: Unable to initialize the ACPI Interpreter\n");
		goto fail;
	}
	s = acpi_load_tables();
	if (s) {
		pr_err("ACPI: Unable to load the System Description Tables\n");
		goto fail;
	}
	if (!acpi_ioapic) {
		// The PIC needs to know how the SCI is triggered: level, unless someone said edge.
		if (!(acpi_sci_flags & ACPI_MADT_TRIGGER_MASK))
			acpi_sci_flags |= ACPI_MADT_TRIGGER_LEVEL;
		// The trigger field is bits 2 and 3: level is 12 and is passed as 3, edge is 4 and is
		// passed as 1.
		acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt,
					 (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2));
	} else {
		// With an I/O APIC the SCI may be rerouted; the FADT copy is changed so that later users
		// of the field get the routed number.
		acpi_gbl_FADT.sci_interrupt = acpi_sci_override_gsi;
	}
	return;
fail:
	acpi_fail_startup();
}

void __init acpi_subsystem_init(void)
{
	if (acpi_disabled)
		return;
	// ACPI mode and the event registers; the SCI waits for the work queues it feeds.
	if (acpi_enable_subsystem(ACPI_NO_HANDLER_INIT)) {
		pr_err("ACPI: Unable to enable ACPI\n");
		disable_acpi();
	}
}

// Indexed by acpi_irq_model, so the order must follow its values.
static const char *const irq_model_names[] = {
	"PIC", "IOAPIC", "IOSAPIC", "platform specific model", "GIC",
};

static int __init acpi_bus_init_irq(void)
{
	union acpi_object arg = {};
	struct acpi_object_list args = { 1, &arg };
	acpi_status s;

	// The cast lets one comparison refuse negative values too: -1 becomes 4294967295, far above
	// the five names.
	if ((u32)acpi_irq_model >= ARRAY_SIZE(irq_model_names)) {
		pr_warn("ACPI: Unknown interrupt routing model\n");
		return -ENODEV;
	}
	pr_info("ACPI: Using %s for interrupt routing\n", irq_model_names[acpi_irq_model]);
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = (u64)acpi_irq_model;
	s = acpi_evaluate_object(NULL, "\\_PIC", &args, NULL);
	// _PIC is optional, so its absence is no error; model 1, for example, is logged as IOAPIC and
	// passed to it as 1.
	if (s && s != AE_NOT_FOUND) {
		acpi_exception(__FILE__, __LINE__, s, "Evaluating _PIC");
		return -ENODEV;
	}
	return 0;
}

static int __init acpi_bus_init(void)
{
	acpi_status s;

	acpi_os_initialize1();
	// The flags leave out what acpi_subsystem_init already did, so this call adds the handlers
	// held back there.
	s = acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE | ACPI_NO_EVENT_INIT);
	if (s) {
		pr_err("ACPI: Unable to start the ACPI Interpreter\n");
		goto error;
	}
	// EC regions must work while the objects' _INI methods run.
	acpi_ec_ecdt_probe();
	s = acpi_initialize_objects(ACPI_FULL_INITIALIZATION);
	if (s) {
		pr_err("ACPI: Unable to initialize ACPI objects\n");
		goto error;
	}
	// _OSC is an AML method, so it is asked only after the objects, with their _INI methods, have
	// been initialized.
	acpi_bus_osc_support();
	acpi_sysfs_init();
	acpi_early_processor_set_pdc();
	acpi_boot_ec_enable();
	pr_info("ACPI: Interpreter enabled\n");
	acpi_sleep_init();
	if (acpi_bus_init_irq())
		goto error;
	// A handler on the root object hears the system notifications of the nodes below it, so
	// devices need none of their own.
	s = acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify,
					NULL);
	if (s) {
		pr_err("ACPI: Unable to register for device notifications\n");
		goto error;
	}
	acpi_root_dir = proc_mkdir("acpi", NULL);
	return 0;
error:
	// Shuts the interpreter down whichever step failed; acpi_init then disables ACPI on the
	// nonzero return.
	acpi_terminate();
	return -ENODEV;
}

static int __init acpi_init(void)
{
	int r;

	if (acpi_disabled) {
		pr_info("ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		pr_warn("%s: kset create error\n", __func__);
	r = acpi_bus_init();
	if (r) {
		disable_acpi();
		return r;
	}
	acpi_scan_init();
	acpi_ec_init();
	acpi_debugfs_dir = debugfs_create_dir("acpi", NULL);
	acpi_wakeup_proc_init();
	acpi_wakeup_device_init();
	pr_info("ACPI: start-up done\n");
	return 0;
}
// Subsystem initcalls run before the device-level ones, so ordinary drivers start after the scan.
subsys_initcall(acpi_init);
