// The processor scan handler: each Processor object and ACPI0007 device is tied to its logical
// CPU by APIC id and becomes the companion of that CPU's device, where a processor driver finds
// it. A processor the firmware reports present whose APIC no CPU has yet is a hot-added one: it
// is given a CPU number and a device, and comes online when asked through sysfs.
#include "internal.h"
#include <acpi/processor.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <norvo/pci.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <asm/acpi.h>
#include <asm/cpu.h>
#include <asm/mpspec.h>

DEFINE_PER_CPU(struct acpi_processor *, processors);
DEFINE_PER_CPU(struct acpi_device *, processor_device_array);

struct acpi_processor_errata errata;

// ---- chipset errata ----------------------------------------------------------------------------

#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_DEVICE_ID_INTEL_PIIX4_ISA 0x7110
#define PCI_DEVICE_ID_INTEL_PIIX4_IDE 0x7111
#define PCI_DEVICE_ID_INTEL_PIIX4_PM 0x7113

struct acpi_processor_errata acpi_processor_piix4_errata(struct pci_dev *pm, struct pci_dev *ide,
							 struct pci_dev *isa)
{
	struct acpi_processor_errata e = {};
	u8 v76 = 0, v77 = 0;

	if (!pm || pm->revision > 3)
		return e;
	// The first two steppings cannot throttle reliably; up to the fourth, Type-F DMA stalls
	// on C3, and which bus-master status port to watch is the IDE function's.
	if (pm->revision <= 1)
		e.piix4.throttle = 1;
	if (ide)
		e.piix4.bmisx = (u32)pci_resource_start(ide, 4);
	if (isa) {
		pci_read_config_byte(isa, 0x76, &v76);
		pci_read_config_byte(isa, 0x77, &v77);
		if ((v76 & 0x80) || (v77 & 0x80))
			e.piix4.fdma = 1;
	}
	return e;
}

static struct pci_dev *piix4_function(unsigned int device)
{
	return pci_get_subsys(PCI_VENDOR_ID_INTEL, device, PCI_ANY_ID, PCI_ANY_ID, NULL);
}

static void acpi_processor_errata(void)
{
	struct pci_dev *pm = piix4_function(PCI_DEVICE_ID_INTEL_PIIX4_PM);
	struct pci_dev *ide = NULL, *isa = NULL;

	if (!pm)
		return;
	if (pm->revision <= 3) {
		ide = piix4_function(PCI_DEVICE_ID_INTEL_PIIX4_IDE);
		isa = piix4_function(PCI_DEVICE_ID_INTEL_PIIX4_ISA);
	}
	errata = acpi_processor_piix4_errata(pm, ide, isa);
	pci_dev_put(isa);
	pci_dev_put(ide);
	pci_dev_put(pm);
}

// ---- hot-add -----------------------------------------------------------------------------------

static int acpi_processor_hotadd_init(struct acpi_processor *pr)
{
	u64 sta;
	int ret;

	if (pr->phys_id == -1)
		return -ENODEV;
	if (ACPI_FAILURE(acpi_scan_eval_integer(pr->handle, "_STA", &sta)) ||
	    !(sta & ACPI_STA_DEVICE_PRESENT))
		return -ENODEV;
	cpu_maps_update_begin();
	cpu_hotplug_begin();
	ret = acpi_map_cpu(pr->handle, pr->phys_id, &pr->id);
	if (ret)
		goto out;
	ret = arch_register_cpu(pr->id);
	if (ret) {
		acpi_unmap_cpu(pr->id);
		pr->id = -1;
		goto out;
	}
	// The processor driver sets a hot-added CPU up as it first comes online.
	pr_info("CPU%d has been hot-added\n", pr->id);
	pr->flags.need_hotplug_init = 1;
out:
	cpu_hotplug_done();
	cpu_maps_update_done();
	return ret;
}

// ---- what the processor is ---------------------------------------------------------------------

static bool cpu0_initialized;

static int acpi_processor_get_info(struct acpi_device *device)
{
	struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(device);
	bool device_declaration = false;
	u32 pblk_length = 0;
	int ret;

	acpi_processor_errata();
	if (acpi_gbl_FADT.pm2_control_block && acpi_gbl_FADT.pm2_control_length)
		pr->flags.bm_control = 1;

	if (!strcmp(acpi_device_hid(device), ACPI_PROCESSOR_OBJECT_HID)) {
		union acpi_object obj = {};
		struct acpi_buffer b = { sizeof(obj), &obj };
		acpi_status s = acpi_evaluate_object(pr->handle, NULL, NULL, &b);

		if (ACPI_FAILURE(s) || obj.type != ACPI_TYPE_PROCESSOR) {
			dev_err(&device->dev, "Failed to evaluate processor object (0x%x)\n",
				ACPI_FAILURE(s) ? s : AE_TYPE);
			return -ENODEV;
		}
		pr->acpi_id = obj.processor.proc_id;
		pr->pblk = (u32)obj.processor.pblk_address;
		pblk_length = obj.processor.pblk_length;
		if (pr->pblk && pblk_length != ACPI_PROCESSOR_PBLK_LENGTH)
			dev_err(&device->dev, "Invalid PBLK length [%d]\n", pblk_length);
	} else {
		u64 uid;
		acpi_status s = acpi_scan_eval_integer(pr->handle, "_UID", &uid);

		if (ACPI_FAILURE(s)) {
			dev_err(&device->dev, "Failed to evaluate processor _UID (0x%x)\n", s);
			return -ENODEV;
		}
		device_declaration = true;
		pr->acpi_id = (u32)uid;
	}

	pr->phys_id = acpi_get_phys_id(pr->handle, device_declaration, pr->acpi_id);
	if (pr->phys_id == -1)
		acpi_handle_debug(pr->handle, "failed to get CPU physical ID.\n");
	pr->id = acpi_map_cpuid(pr->phys_id, pr->acpi_id);
	// A uniprocessor whose MADT lists no local APIC: the first processor is the one running.
	if (!cpu0_initialized && !acpi_lapic) {
		cpu0_initialized = true;
		if (pr->id == -1 && num_online_cpus() == 1)
			pr->id = 0;
	}
	if (pr->id == -1) {
		ret = acpi_processor_hotadd_init(pr);
		if (ret)
			return ret;
	}
	snprintf(device->pnp.bus_id, sizeof(device->pnp.bus_id), "CPU%X", pr->id);

	if (pr->pblk && pblk_length == ACPI_PROCESSOR_PBLK_LENGTH) {
		pr->throttling.address = pr->pblk;
		pr->throttling.duty_offset = acpi_gbl_FADT.duty_offset;
		pr->throttling.duty_width = acpi_gbl_FADT.duty_width;
		// Held for the driver, which owns the throttling register; a region someone else
		// took leaves throttling to it.
		if (!request_region(pr->throttling.address, ACPI_PROCESSOR_PBLK_LENGTH,
				    "ACPI CPU throttle"))
			pr->throttling.address = 0;
	}
	return 0;
}

static void acpi_processor_release(struct acpi_device *device, struct acpi_processor *pr)
{
	if (pr->throttling.address)
		release_region(pr->throttling.address, ACPI_PROCESSOR_PBLK_LENGTH);
	device->driver_data = NULL;
	// Only its own record: a second object naming the same CPU must not hide the first's.
	if (pr->id >= 0 && per_cpu(processors, pr->id) == pr)
		per_cpu(processors, pr->id) = NULL;
	kfree(pr);
}

static int acpi_processor_add(struct acpi_device *device, const struct acpi_device_id *)
{
	struct acpi_processor *pr;
	struct device *dev;
	int result;

	pr = (struct acpi_processor *)kzalloc(sizeof(*pr), GFP_KERNEL);
	if (!pr)
		return -ENOMEM;
	pr->handle = device->handle;
	pr->phys_id = -1;
	pr->id = -1;
	strlcpy(device->pnp.device_name, ACPI_PROCESSOR_DEVICE_NAME, sizeof(device->pnp.device_name));
	strlcpy(device->pnp.device_class, ACPI_PROCESSOR_CLASS, sizeof(device->pnp.device_class));
	device->driver_data = pr;

	// Not there, or not one this kernel can run: left unclaimed.
	result = acpi_processor_get_info(device);
	if (result || pr->id >= nr_cpu_ids ||
	    ((unsigned int)pr->id >= setup_max_cpus && pr->id != 0)) {
		pr->id = -1;
		acpi_processor_release(device, pr);
		return 0;
	}

	// Two objects naming the same CPU: the firmware's ids are wrong, and the first one keeps it.
	if (per_cpu(processor_device_array, pr->id) &&
	    per_cpu(processor_device_array, pr->id) != device) {
		dev_warn(&device->dev, "BIOS reported wrong ACPI id %d for the processor\n",
			 pr->id);
		result = 0;
		goto err;
	}
	per_cpu(processor_device_array, pr->id) = device;
	per_cpu(processors, pr->id) = pr;

	dev = get_cpu_device((unsigned int)pr->id);
	if (!dev) {
		result = -ENODEV;
		goto err;
	}
	result = acpi_bind_one(dev, device);
	if (result)
		goto err;
	pr->dev = dev;
	result = device_attach(dev);
	if (result >= 0)
		return 1;
	dev_err(dev, "Processor driver could not be attached\n");
	acpi_unbind_one(dev);
err:
	acpi_processor_release(device, pr);
	return result;
}

static void acpi_processor_remove(struct acpi_device *device)
{
	struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(device);

	if (!pr)
		return;
	if (pr->id < 0 || pr->id >= nr_cpu_ids)
		goto out;
	device_release_driver(pr->dev);
	acpi_unbind_one(pr->dev);
	per_cpu(processors, pr->id) = NULL;
	per_cpu(processor_device_array, pr->id) = NULL;
	cpu_maps_update_begin();
	cpu_hotplug_begin();
	arch_unregister_cpu(pr->id);
	acpi_unmap_cpu(pr->id);
	cpu_hotplug_done();
	cpu_maps_update_done();
out:
	pr->id = -1;
	acpi_processor_release(device, pr);
}

// ---- the handler -------------------------------------------------------------------------------

static const struct acpi_device_id processor_device_ids[] = {
	{ ACPI_PROCESSOR_OBJECT_HID, 0 },
	{ ACPI_PROCESSOR_DEVICE_HID, 0 },
	{ "", 0 },
};

static struct acpi_scan_handler processor_handler = {
	.ids = processor_device_ids,
	.attach = acpi_processor_add,
	.detach = acpi_processor_remove,
	.hotplug = { .enabled = true },
};

void acpi_processor_init(void)
{
	acpi_scan_add_handler_with_hotplug(&processor_handler, "processor");
}
