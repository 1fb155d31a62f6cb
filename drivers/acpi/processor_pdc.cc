// _PDC: the firmware hears which processor power, throttling and performance controls the
// kernel drives itself, so that the methods it hands back (_CST, _PSS, _PTC) describe those. It
// is told before the namespace scan for every processor that is there, and again for each one
// hot-added.
#include "internal.h"
#include <acpi/processor.h>
#include <norvo/dmi.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <asm/processor.h>

u32 acpi_processor_pdc_caps(bool est, bool acpi_msr, bool mwait, int idle_override)
{
	u32 caps = ACPI_PDC_C_C1_HALT | ACPI_PDC_SMP_C1PT | ACPI_PDC_SMP_C2C3 |
		   ACPI_PDC_SMP_T_SWCOORD | ACPI_PDC_C_C1_FFH | ACPI_PDC_C_C2C3_FFH;

	if (est)
		caps |= ACPI_PDC_P_FFH | ACPI_PDC_SMP_P_SWCOORD | ACPI_PDC_SMP_P_HWCOORD;
	if (acpi_msr)
		caps |= ACPI_PDC_T_FFH;
	// C2/C3 through the native instruction only where it exists.
	if (!mwait)
		caps &= ~ACPI_PDC_C_C2C3_FFH;
	if (idle_override == IDLE_NOMWAIT)
		caps &= ~(ACPI_PDC_C_C1_FFH | ACPI_PDC_C_C2C3_FFH);
	return caps;
}

// The fixed-hardware methods _PDC offers are Intel's (and VIA's, which follows them).
static bool arch_has_acpi_pdc(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL ||
	       boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR;
}

void acpi_processor_set_pdc(acpi_handle handle)
{
	union acpi_object *arg;
	struct acpi_object_list args;
	u32 *words;
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	if (!arch_has_acpi_pdc())
		return;
	arg = (union acpi_object *)kzalloc(sizeof(*arg), GFP_KERNEL);
	words = (u32 *)kmalloc(3 * sizeof(u32), GFP_KERNEL);
	if (!arg || !words) {
		pr_err("ACPI: Memory allocation error\n");
		kfree(arg);
		kfree(words);
		return;
	}
	words[0] = ACPI_PDC_REVISION_ID;
	words[1] = 1;
	words[2] = acpi_processor_pdc_caps(cpu_has(c, X86_FEATURE_EST),
					   cpu_has(c, X86_FEATURE_ACPI),
					   cpu_has(c, X86_FEATURE_MONITOR),
					   boot_option_idle_override);
	arg->buffer.type = ACPI_TYPE_BUFFER;
	arg->buffer.length = 3 * sizeof(u32);
	arg->buffer.pointer = (u8 *)words;
	args.count = 1;
	args.pointer = arg;
	// What the firmware answers changes nothing here: its later methods carry the outcome.
	acpi_evaluate_object(handle, "_PDC", &args, NULL);
	kfree(words);
	kfree(arg);
}

// ---- before the scan -------------------------------------------------------------------------

static int __init set_no_mwait(const struct dmi_system_id *id)
{
	pr_notice("ACPI: %s detected - disabling mwait for CPU C-states\n", id->ident);
	boot_option_idle_override = IDLE_NOMWAIT;
	return 0;
}

static const struct dmi_system_id processor_idle_dmi_table[] __initconst = {
	{
		.callback = set_no_mwait,
		.ident = "Acer Columbia",
		.matches = {
			DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"),
			DMI_MATCH(DMI_SYS_VENDOR, "Acer"),
			DMI_MATCH(DMI_PRODUCT_VERSION, "0100"),
			DMI_MATCH(DMI_BOARD_NAME, "Columbia"),
		},
	},
	{}
};

// A processor object that stands for a CPU this kernel has: _PDC would otherwise tell the
// firmware about one that is not there.
static bool processor_physically_present(acpi_handle handle)
{
	acpi_object_type type;
	u64 uid;
	u32 acpi_id;
	bool device;

	if (ACPI_FAILURE(acpi_get_type(handle, &type)))
		return false;
	device = type == ACPI_TYPE_DEVICE;
	if (device) {
		if (ACPI_FAILURE(acpi_scan_eval_integer(handle, "_UID", &uid)))
			return false;
		acpi_id = (u32)uid;
	} else {
		union acpi_object obj = {};
		struct acpi_buffer b = { sizeof(obj), &obj };

		if (ACPI_FAILURE(acpi_evaluate_object(handle, NULL, NULL, &b)) ||
		    obj.type != ACPI_TYPE_PROCESSOR)
			return false;
		acpi_id = obj.processor.proc_id;
	}
	return acpi_get_cpuid(handle, device, acpi_id) >= 0;
}

static acpi_status __init early_init_pdc(acpi_handle handle, u32, void *, void **)
{
	if (processor_physically_present(handle))
		acpi_processor_set_pdc(handle);
	return AE_OK;
}

void __init acpi_early_processor_set_pdc(void)
{
	dmi_check_system(processor_idle_dmi_table);
	acpi_walk_namespace(ACPI_TYPE_PROCESSOR, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, early_init_pdc,
			    NULL, NULL, NULL);
	acpi_get_devices(ACPI_PROCESSOR_DEVICE_HID, early_init_pdc, NULL, NULL);
}
