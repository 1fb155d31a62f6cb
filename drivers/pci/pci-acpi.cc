// The PCI core's side of ACPI: each function's companion in the namespace (the child of its
// bridge's companion whose _ADR names it), the firmware's settings for hot-added functions
// (_HPX, _HPP) and timing hints (_DSM), and the hooks that bring ACPI slots and ACPI hot-plug
// to every new bus.
//
// _HPX, _HPP and _DSM answers are firmware input: a record of the wrong shape makes its method
// fail and nothing of it is used.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <norvo/pm_wakeup.h>
#include <norvo/pm_qos.h>
#include <norvo/pm_runtime.h>
#include <norvo/workqueue.h>
#include <acpi/acpi_pm.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>

// e5c937d0-3553-4d7a-9117-ea4d19c3434d, in the byte order _DSM takes it.
const u8 pci_acpi_dsm_uuid[16] = { 0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
				   0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d };

u64 acpi_pci_root_get_mcfg_addr(acpi_handle handle)
{
	u64 mcfg_addr;

	if (!handle)
		return 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_CBA", NULL, &mcfg_addr)))
		return 0;
	return mcfg_addr;
}

// ---- _HPX and _HPP ------------------------------------------------------------------------------

static bool all_integers(const union acpi_object *fields, u32 n)
{
	for (u32 i = 0; i < n; i++)
		if (fields[i].type != ACPI_TYPE_INTEGER)
			return false;
	return true;
}

static acpi_status decode_type0_hpx_record(const union acpi_object *record,
					   struct hotplug_params *hpx)
{
	const union acpi_object *fields = record->package.elements;
	u32 revision = (u32)fields[1].integer.value;

	if (revision != 1) {
		printk(KERN_WARNING "%s: Type 0 Revision %d record not supported\n", __func__,
		       revision);
		return AE_ERROR;
	}
	if (record->package.count != 6 || !all_integers(fields, 6))
		return AE_ERROR;
	hpx->t0 = &hpx->type0_data;
	hpx->t0->revision = revision;
	hpx->t0->cache_line_size = (u8)fields[2].integer.value;
	hpx->t0->latency_timer = (u8)fields[3].integer.value;
	hpx->t0->enable_serr = (u8)fields[4].integer.value;
	hpx->t0->enable_perr = (u8)fields[5].integer.value;
	return AE_OK;
}

static acpi_status decode_type1_hpx_record(const union acpi_object *record,
					   struct hotplug_params *hpx)
{
	const union acpi_object *fields = record->package.elements;
	u32 revision = (u32)fields[1].integer.value;

	if (revision != 1) {
		printk(KERN_WARNING "%s: Type 1 Revision %d record not supported\n", __func__,
		       revision);
		return AE_ERROR;
	}
	if (record->package.count != 5 || !all_integers(fields, 5))
		return AE_ERROR;
	hpx->t1 = &hpx->type1_data;
	hpx->t1->revision = revision;
	hpx->t1->max_mem_read = (u8)fields[2].integer.value;
	hpx->t1->avg_max_split = (u8)fields[3].integer.value;
	hpx->t1->tot_max_split = (u16)fields[4].integer.value;
	return AE_OK;
}

static acpi_status decode_type2_hpx_record(const union acpi_object *record,
					   struct hotplug_params *hpx)
{
	const union acpi_object *fields = record->package.elements;
	u32 revision = (u32)fields[1].integer.value;
	struct hpp_type2 *t2;

	if (revision != 1) {
		printk(KERN_WARNING "%s: Type 2 Revision %d record not supported\n", __func__,
		       revision);
		return AE_ERROR;
	}
	if (record->package.count != 18 || !all_integers(fields, 18))
		return AE_ERROR;
	t2 = hpx->t2 = &hpx->type2_data;
	t2->revision = revision;
	t2->unc_err_mask_and = (u32)fields[2].integer.value;
	t2->unc_err_mask_or = (u32)fields[3].integer.value;
	t2->unc_err_sever_and = (u32)fields[4].integer.value;
	t2->unc_err_sever_or = (u32)fields[5].integer.value;
	t2->cor_err_mask_and = (u32)fields[6].integer.value;
	t2->cor_err_mask_or = (u32)fields[7].integer.value;
	t2->adv_err_cap_and = (u32)fields[8].integer.value;
	t2->adv_err_cap_or = (u32)fields[9].integer.value;
	t2->pci_exp_devctl_and = (u16)fields[10].integer.value;
	t2->pci_exp_devctl_or = (u16)fields[11].integer.value;
	t2->pci_exp_lnkctl_and = (u16)fields[12].integer.value;
	t2->pci_exp_lnkctl_or = (u16)fields[13].integer.value;
	t2->sec_unc_err_sever_and = (u32)fields[14].integer.value;
	t2->sec_unc_err_sever_or = (u32)fields[15].integer.value;
	t2->sec_unc_err_mask_and = (u32)fields[16].integer.value;
	t2->sec_unc_err_mask_or = (u32)fields[17].integer.value;
	return AE_OK;
}

static acpi_status acpi_run_hpx(acpi_handle handle, struct hotplug_params *hpx)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *package;
	acpi_status status;

	memset(hpx, 0, sizeof(*hpx));
	status = acpi_evaluate_object(handle, "_HPX", NULL, &buffer);
	if (ACPI_FAILURE(status))
		return status;
	package = (const union acpi_object *)buffer.pointer;
	if (!package || package->type != ACPI_TYPE_PACKAGE) {
		status = AE_ERROR;
		goto exit;
	}
	for (u32 i = 0; i < package->package.count; i++) {
		const union acpi_object *record = &package->package.elements[i];
		const union acpi_object *fields;
		u32 type;

		if (record->type != ACPI_TYPE_PACKAGE || record->package.count < 2) {
			status = AE_ERROR;
			goto exit;
		}
		fields = record->package.elements;
		if (fields[0].type != ACPI_TYPE_INTEGER || fields[1].type != ACPI_TYPE_INTEGER) {
			status = AE_ERROR;
			goto exit;
		}
		type = (u32)fields[0].integer.value;
		switch (type) {
		case 0:
			status = decode_type0_hpx_record(record, hpx);
			break;
		case 1:
			status = decode_type1_hpx_record(record, hpx);
			break;
		case 2:
			status = decode_type2_hpx_record(record, hpx);
			break;
		default:
			printk(KERN_ERR "%s: Type %d record not supported\n", __func__, type);
			status = AE_ERROR;
			break;
		}
		if (ACPI_FAILURE(status))
			goto exit;
	}
exit:
	kfree(buffer.pointer);
	return status;
}

static acpi_status acpi_run_hpp(acpi_handle handle, struct hotplug_params *hpp)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *package;
	acpi_status status;

	memset(hpp, 0, sizeof(*hpp));
	status = acpi_evaluate_object(handle, "_HPP", NULL, &buffer);
	if (ACPI_FAILURE(status))
		return status;
	package = (const union acpi_object *)buffer.pointer;
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count != 4 ||
	    !all_integers(package->package.elements, 4)) {
		status = AE_ERROR;
		goto exit;
	}
	hpp->t0 = &hpp->type0_data;
	hpp->t0->revision = 1;
	hpp->t0->cache_line_size = (u8)package->package.elements[0].integer.value;
	hpp->t0->latency_timer = (u8)package->package.elements[1].integer.value;
	hpp->t0->enable_serr = (u8)package->package.elements[2].integer.value;
	hpp->t0->enable_perr = (u8)package->package.elements[3].integer.value;
exit:
	kfree(buffer.pointer);
	return status;
}

int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp)
{
	acpi_handle handle = NULL, phandle;
	struct pci_bus *pbus;

	if (acpi_pci_disabled || acpi_disabled)
		return -ENODEV;
	for (pbus = dev->bus; pbus; pbus = pbus->parent) {
		if (pbus->bridge) {
			handle = ACPI_HANDLE(pbus->bridge);
			if (handle)
				break;
		}
	}
	if (!handle)
		return -ENODEV;
	// _HPX wins over _HPP; the nearest object that has either wins over those above it.
	for (int depth = 0; depth < 256 && handle; depth++) {
		if (ACPI_SUCCESS(acpi_run_hpx(handle, hpp)))
			return 0;
		if (ACPI_SUCCESS(acpi_run_hpp(handle, hpp)))
			return 0;
		if (acpi_is_root_bridge(handle))
			break;
		if (ACPI_FAILURE(acpi_get_parent(handle, &phandle)))
			break;
		handle = phandle;
	}
	return -ENODEV;
}

// ---- wake-up notifications -------------------------------------------------------------------------

static struct device *pci_acpi_wake_target(struct work_struct *work)
{
	return container_of(work, struct acpi_device_wakeup_context, work)->dev;
}

// A host bridge's wake notification: whatever below its root bus signalled PME is woken.
static void pci_acpi_wake_bus(struct work_struct *work)
{
	struct acpi_device *adev = to_acpi_device(pci_acpi_wake_target(work));
	struct acpi_pci_root *root = (struct acpi_pci_root *)acpi_driver_data(adev);

	if (root && root->bus)
		pci_pme_wakeup_bus(root->bus);
}

static void pci_acpi_wake_dev(struct work_struct *work)
{
	struct pci_dev *pci_dev = to_pci_dev(pci_acpi_wake_target(work));

	pci_dev->pme_poll = 0;
	if (pci_dev->current_state == PCI_D3cold) {
		pm_wakeup_event(&pci_dev->dev, 100);
		pm_runtime_resume(&pci_dev->dev);
		return;
	}
	if (pci_dev->pme_support)
		pci_check_pme_status(pci_dev);
	pm_wakeup_event(&pci_dev->dev, 100);
	pm_runtime_resume(&pci_dev->dev);
	if (pci_dev->subordinate)
		pci_pme_wakeup_bus(pci_dev->subordinate);
}

void pci_acpi_add_bus_pm_notifier(struct acpi_device *dev)
{
	acpi_add_pm_notifier(dev, &dev->dev, pci_acpi_wake_bus);
}

void pci_acpi_remove_bus_pm_notifier(struct acpi_device *dev)
{
	acpi_remove_pm_notifier(dev);
}

void pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev)
{
	acpi_add_pm_notifier(dev, &pci_dev->dev, pci_acpi_wake_dev);
}

void pci_acpi_remove_pm_notifier(struct acpi_device *dev)
{
	acpi_remove_pm_notifier(dev);
}

// ---- the platform's power operations ---------------------------------------------------------

static bool acpi_pci_power_manageable(struct pci_dev *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(&dev->dev);

	return adev && adev->flags.power_manageable;
}

static int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
	static const int state_conv[] = {
		ACPI_STATE_D0, ACPI_STATE_D1, ACPI_STATE_D2, ACPI_STATE_D3_HOT, ACPI_STATE_D3_COLD,
	};
	int error;

	// Functions the firmware can eject are left to it.
	if (!adev || acpi_has_method(adev->handle, "_EJ0"))
		return -ENODEV;
	if (state == PCI_D3cold &&
	    dev_pm_qos_flags(&dev->dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
		return -EBUSY;
	if (state < PCI_D0 || state > PCI_D3cold)
		return -EINVAL;
	static const char *const names[] = { "D0", "D1", "D2", "D3hot", "D3cold" };

	error = acpi_device_set_power(adev, state_conv[state]);
	if (!error)
		dev_dbg(&dev->dev, "power state changed by ACPI to %s\n", names[state]);
	return error;
}

static pci_power_t acpi_pci_choose_state(struct pci_dev *pdev)
{
	int d_max = pdev->no_d3cold ? ACPI_STATE_D3_HOT : ACPI_STATE_D3_COLD;
	int acpi_state;

	acpi_state = acpi_pm_device_sleep_state(&pdev->dev, NULL, d_max);
	if (acpi_state < ACPI_STATE_D0 || acpi_state > ACPI_STATE_D3_COLD)
		return PCI_POWER_ERROR;
	return (pci_power_t)acpi_state;
}

static int acpi_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
	struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
	struct pci_bus *bus;

	if (adev && adev->wakeup.flags.valid)
		return acpi_pm_device_sleep_wake(&dev->dev, enable);
	// The first bridge above that can wake the system does it for the function.
	for (bus = dev->bus; bus; bus = bus->parent) {
		struct device *d = bus->self ? &bus->self->dev : bus->parent ? NULL : bus->bridge;

		if (d && !acpi_pm_device_sleep_wake(d, enable))
			break;
	}
	return 0;
}

static int acpi_pci_run_wake(struct pci_dev *dev, bool enable)
{
	struct pci_bus *bus;

	// Native PME needs no help unless the function has lost its power.
	if (dev->pme_support && !dev->runtime_d3cold)
		return 0;
	if (!acpi_pm_device_run_wake(&dev->dev, enable))
		return 0;
	for (bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;

		if (!bridge) {
			if (bus->bridge)
				acpi_pm_device_run_wake(bus->bridge, enable);
			break;
		}
		if (bridge->pme_support || !acpi_pm_device_run_wake(&bridge->dev, enable))
			break;
	}
	return 0;
}

static bool acpi_pci_need_resume(struct pci_dev *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(&dev->dev);

	if (!adev || !adev->flags.power_manageable)
		return false;
	if (device_may_wakeup(&dev->dev) != !!adev->wakeup.prepare_count)
		return true;
	if (acpi_target_system_state() == 0)
		return false;
	return !!adev->power.flags.dsw_present;
}

static const struct pci_platform_pm_ops acpi_pci_platform_pm = {
	.is_manageable = acpi_pci_power_manageable,
	.set_state = acpi_pci_set_power_state,
	.choose_state = acpi_pci_choose_state,
	.sleep_wake = acpi_pci_sleep_wake,
	.run_wake = acpi_pci_run_wake,
	.need_resume = acpi_pci_need_resume,
};

// ---- companions -----------------------------------------------------------------------------------

struct acpi_device *acpi_pci_find_companion(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	bool check_children;
	u64 addr;

	if (!dev->parent)
		return NULL;
	check_children = pci_is_bridge(pci_dev);
	addr = (u64)(PCI_SLOT(pci_dev->devfn) << 16 | PCI_FUNC(pci_dev->devfn));
	return acpi_find_child_device(ACPI_COMPANION(dev->parent), addr, check_children);
}

static void pci_acpi_optimize_delay(struct pci_dev *pdev, acpi_handle handle)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
	union acpi_object *obj, *elements;

	if (bridge && bridge->ignore_reset_delay)
		pdev->d3cold_delay = 0;
	// Firmware that does not list the function may fail it noisily: ask only when listed.
	if (!acpi_check_dsm(handle, pci_acpi_dsm_uuid, 3, 1ull << FUNCTION_DELAY_DSM))
		return;
	obj = acpi_evaluate_dsm(handle, pci_acpi_dsm_uuid, 3, FUNCTION_DELAY_DSM, NULL);
	if (!obj)
		return;
	if (obj->type == ACPI_TYPE_PACKAGE && obj->package.count == 5) {
		elements = obj->package.elements;
		if (elements[0].type == ACPI_TYPE_INTEGER) {
			u64 value_us = elements[0].integer.value;

			if (value_us / 1000 < 100)
				pdev->d3cold_delay = (unsigned int)(value_us / 1000);
		}
		if (elements[3].type == ACPI_TYPE_INTEGER) {
			u64 value_us = elements[3].integer.value;

			if (value_us / 1000 < 10)
				pdev->d3_delay = (unsigned int)(value_us / 1000);
		}
	}
	kfree(obj);
}

static void pci_acpi_setup(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct acpi_device *adev = ACPI_COMPANION(dev);

	if (!adev)
		return;
	pci_acpi_optimize_delay(pci_dev, adev->handle);
	pci_acpi_add_pm_notifier(adev, pci_dev);
	if (!adev->wakeup.flags.valid)
		return;
	device_set_wakeup_capable(dev, true);
	if (adev->wakeup.flags.run_wake)
		dev->power.run_wake = 1;
}

static void pci_acpi_cleanup(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);

	if (!adev)
		return;
	pci_acpi_remove_pm_notifier(adev);
	if (adev->wakeup.flags.valid) {
		device_set_wakeup_capable(dev, false);
		dev->power.run_wake = 0;
	}
}

static bool pci_acpi_bus_match(struct device *dev)
{
	return dev->bus == &pci_bus_type;
}

static struct acpi_bus_type acpi_pci_bus = {
	.list = LIST_HEAD_INIT(acpi_pci_bus.list),
	.name = "PCI",
	.match = pci_acpi_bus_match,
	.find_companion = acpi_pci_find_companion,
	.setup = pci_acpi_setup,
	.cleanup = pci_acpi_cleanup,
};

// ---- buses ---------------------------------------------------------------------------------------

void acpi_pci_add_bus(struct pci_bus *bus)
{
	union acpi_object *obj;
	struct pci_host_bridge *bridge;

	if (acpi_pci_disabled || acpi_disabled || !bus->bridge)
		return;
	acpi_pci_slot_enumerate(bus);
	acpiphp_enumerate_slots(bus);
	if (!pci_is_root_bus(bus) || !ACPI_HANDLE(bus->bridge) ||
	    !acpi_check_dsm(ACPI_HANDLE(bus->bridge), pci_acpi_dsm_uuid, 3, 1ull << RESET_DELAY_DSM))
		return;
	obj = acpi_evaluate_dsm(ACPI_HANDLE(bus->bridge), pci_acpi_dsm_uuid, 3, RESET_DELAY_DSM,
				NULL);
	if (!obj)
		return;
	if (obj->type == ACPI_TYPE_INTEGER && obj->integer.value == 1) {
		bridge = pci_find_host_bridge(bus);
		if (bridge)
			bridge->ignore_reset_delay = 1;
	}
	kfree(obj);
}

void acpi_pci_remove_bus(struct pci_bus *bus)
{
	if (acpi_pci_disabled || acpi_disabled || !bus->bridge)
		return;
	acpiphp_remove_slots(bus);
	acpi_pci_slot_remove(bus);
}

// ---- start-up --------------------------------------------------------------------------------------

static int __init acpi_pci_init(void)
{
	int ret;

	if (acpi_disabled)
		return 0;
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
		pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM) {
		pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
		pcie_no_aspm();
	}
	ret = register_acpi_bus_type(&acpi_pci_bus);
	if (ret)
		return 0;
	pci_set_platform_pm(&acpi_pci_platform_pm);
	acpi_pci_slot_init();
	acpiphp_init();
	return 0;
}
arch_initcall(acpi_pci_init);
