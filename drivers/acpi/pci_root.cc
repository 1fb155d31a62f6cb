// PCI host bridges from the namespace: each PNP0A03 object (PNP0A08 ones match through their
// _CID) gets its segment and bus range read, negotiates through the PCI _OSC which PCI Express
// features the operating system drives, and has the architecture build and scan its root bus.
//
// Everything the firmware answers is outside input: bus ranges beyond 255, _ADR values naming
// no possible function and _OSC answers that grant more than was asked are all refused here.
// osc_lock serialises every PCI _OSC exchange; bridges come and go under acpi_scan_lock.
#include <acpi/apei.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/string.h>
#include <norvo/dmi.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <norvo/pm_wakeup.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <asm/pci_x86.h>

static const char pci_osc_uuid_str[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";

static DEFINE_MUTEX(osc_lock);

static const struct acpi_device_id root_device_ids[] = { { "PNP0A03", 0 }, { "", 0 } };

static int acpi_pci_root_scan_dependent(struct acpi_device *adev)
{
	acpiphp_check_host_bridge(adev);
	return 0;
}

static struct acpi_scan_handler pci_root_handler = {
	.ids = root_device_ids,
	.attach = acpi_pci_root_add,
	.detach = acpi_pci_root_remove,
	.hotplug = { .scan_dependent = acpi_pci_root_scan_dependent, .enabled = true },
};

bool acpi_is_root_bridge(acpi_handle handle)
{
	struct acpi_device *device;

	if (!handle || acpi_bus_get_device(handle, &device))
		return false;
	return acpi_match_device_ids(device, root_device_ids) == 0;
}

struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle)
{
	struct acpi_device *device;

	if (!handle || acpi_bus_get_device(handle, &device) ||
	    acpi_match_device_ids(device, root_device_ids))
		return NULL;
	return (struct acpi_pci_root *)acpi_driver_data(device);
}

// ---- _OSC ---------------------------------------------------------------------------------------

struct pci_osc_bit_struct {
	u32 bit;
	const char *desc;
};

static const struct pci_osc_bit_struct pci_osc_support_bit[] = {
	{ OSC_PCI_EXT_CONFIG_SUPPORT, "ExtendedConfig" },
	{ OSC_PCI_ASPM_SUPPORT, "ASPM" },
	{ OSC_PCI_CLOCK_PM_SUPPORT, "ClockPM" },
	{ OSC_PCI_SEGMENT_GROUPS_SUPPORT, "Segments" },
	{ OSC_PCI_MSI_SUPPORT, "MSI" },
};

static const struct pci_osc_bit_struct pci_osc_control_bit[] = {
	{ OSC_PCI_EXPRESS_NATIVE_HP_CONTROL, "PCIeHotplug" },
	{ OSC_PCI_SHPC_NATIVE_HP_CONTROL, "SHPCHotplug" },
	{ OSC_PCI_EXPRESS_PME_CONTROL, "PME" },
	{ OSC_PCI_EXPRESS_AER_CONTROL, "AER" },
	{ OSC_PCI_EXPRESS_CAPABILITY_CONTROL, "PCIeCapability" },
};

static void decode_osc_bits(acpi_handle handle, const char *msg, u32 word,
			    const struct pci_osc_bit_struct *table, int size)
{
	char buf[80];
	int len = 0;

	buf[0] = '\0';
	for (int i = 0; i < size; i++, table++)
		if (word & table->bit)
			len += snprintf(buf + len, len < (int)sizeof(buf) ? sizeof(buf) - len : 0,
					" %s", table->desc);
	acpi_handle_info(handle, "_OSC: %s [%s]\n", msg, buf[0] ? buf + 1 : "");
}

static void decode_osc_support(acpi_handle handle, const char *msg, u32 word)
{
	decode_osc_bits(handle, msg, word, pci_osc_support_bit, ARRAY_SIZE(pci_osc_support_bit));
}

static void decode_osc_control(acpi_handle handle, const char *msg, u32 word)
{
	decode_osc_bits(handle, msg, word, pci_osc_control_bit, ARRAY_SIZE(pci_osc_control_bit));
}

static acpi_status acpi_pci_run_osc(acpi_handle handle, const u32 *capbuf, u32 *retval)
{
	u32 words[3];
	struct acpi_osc_context context = {
		.uuid_str = pci_osc_uuid_str,
		.rev = 1,
		.cap = { sizeof(words), words },
		.ret = {},
	};
	acpi_status status;

	memcpy(words, capbuf, sizeof(words));
	status = acpi_run_osc(handle, &context);
	if (ACPI_SUCCESS(status)) {
		*retval = ((const u32 *)context.ret.pointer)[OSC_CONTROL_DWORD];
		kfree(context.ret.pointer);
	}
	return status;
}

// A query: what the firmware would grant of `*control` (when given) with `support` announced.
static acpi_status acpi_pci_query_osc(struct acpi_pci_root *root, u32 support, u32 *control)
{
	acpi_status status;
	u32 result, capbuf[3];

	support &= OSC_PCI_SUPPORT_MASKS;
	support |= root->osc_support_set;
	capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
	capbuf[OSC_SUPPORT_DWORD] = support;
	if (control) {
		*control &= OSC_PCI_CONTROL_MASKS;
		capbuf[OSC_CONTROL_DWORD] = *control | root->osc_control_set;
	} else {
		capbuf[OSC_CONTROL_DWORD] = root->osc_control_set;
	}
	status = acpi_pci_run_osc(root->device->handle, capbuf, &result);
	if (ACPI_SUCCESS(status)) {
		root->osc_support_set = support;
		if (control)
			*control = result;
	}
	return status;
}

static acpi_status acpi_pci_osc_support(struct acpi_pci_root *root, u32 flags)
{
	acpi_status status;

	mutex_lock(&osc_lock);
	status = acpi_pci_query_osc(root, flags, NULL);
	mutex_unlock(&osc_lock);
	return status;
}

// Every query asks for a subset of what the one before was granted, so a firmware whose
// answers keep changing cannot keep the loop going: the request shrinks each round and there
// are only as many rounds as control bits.
#define OSC_QUERY_ROUNDS 6

acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req)
{
	struct acpi_pci_root *root;
	acpi_status status = AE_OK;
	u32 ctrl, capbuf[3];
	int rounds = 0;

	if (!mask)
		return AE_BAD_PARAMETER;
	ctrl = *mask & OSC_PCI_CONTROL_MASKS;
	if ((ctrl & req) != req)
		return AE_TYPE;
	root = acpi_pci_find_root(handle);
	if (!root)
		return AE_NOT_EXIST;

	mutex_lock(&osc_lock);
	*mask = ctrl | root->osc_control_set;
	if ((root->osc_control_set & ctrl) == ctrl)
		goto out;

	while (*mask) {
		u32 asked = *mask;

		if (rounds++ == OSC_QUERY_ROUNDS) {
			// Unreachable with the shrinking below; kept so the bound holds by itself.
			status = AE_SUPPORT;
			goto out;
		}
		status = acpi_pci_query_osc(root, root->osc_support_set, mask);
		if (ACPI_FAILURE(status))
			goto out;
		// A grant of something not asked for is no grant.
		*mask &= asked;
		if (ctrl == *mask)
			break;
		decode_osc_control(handle, "platform does not support", ctrl & ~(*mask));
		ctrl = *mask;
	}

	if ((ctrl & req) != req) {
		decode_osc_control(handle, "not requesting control; platform does not support",
				   req & ~ctrl);
		status = AE_SUPPORT;
		goto out;
	}

	capbuf[OSC_QUERY_DWORD] = 0;
	capbuf[OSC_SUPPORT_DWORD] = root->osc_support_set;
	capbuf[OSC_CONTROL_DWORD] = ctrl;
	status = acpi_pci_run_osc(handle, capbuf, mask);
	if (ACPI_SUCCESS(status)) {
		*mask &= ctrl;
		root->osc_control_set = *mask;
	}
out:
	mutex_unlock(&osc_lock);
	return status;
}

static bool aspm_supported(void)
{
	return pcie_aspm_support_enabled();
}

static bool port_services_disabled(void)
{
	return pcie_ports_disabled;
}

static void negotiate_os_control(struct acpi_pci_root *root, bool *no_aspm)
{
	u32 support, control, requested;
	acpi_status status;
	struct acpi_device *device = root->device;
	acpi_handle handle = device->handle;

	// Apple firmware hands everything but PME to the operating system without asking.
	if (dmi_match(DMI_SYS_VENDOR, "Apple Inc.")) {
		root->osc_control_set = ~OSC_PCI_EXPRESS_PME_CONTROL;
		decode_osc_control(handle, "OS assumes control of", root->osc_control_set);
		return;
	}

	support = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
	if (pci_ext_cfg_avail())
		support |= OSC_PCI_EXT_CONFIG_SUPPORT;
	if (aspm_supported())
		support |= OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT;
	if (pci_msi_enabled())
		support |= OSC_PCI_MSI_SUPPORT;
	decode_osc_support(handle, "OS supports", support);
	status = acpi_pci_osc_support(root, support);
	if (ACPI_FAILURE(status)) {
		acpi_handle_info(handle, "_OSC failed (%s); disabling ASPM\n",
				 acpi_format_exception(status));
		*no_aspm = true;
		return;
	}
	if (port_services_disabled()) {
		acpi_handle_info(handle, "PCIe port services disabled; not requesting _OSC control\n");
		return;
	}
	if ((support & ACPI_PCIE_REQ_SUPPORT) != ACPI_PCIE_REQ_SUPPORT) {
		decode_osc_support(handle, "not requesting OS control; OS requires",
				   ACPI_PCIE_REQ_SUPPORT);
		return;
	}

	control = OSC_PCI_EXPRESS_CAPABILITY_CONTROL | OSC_PCI_EXPRESS_NATIVE_HP_CONTROL |
		  OSC_PCI_EXPRESS_PME_CONTROL;
	if (pci_aer_available()) {
		if (aer_acpi_firmware_first())
			dev_info(&device->dev, "PCIe AER handled by firmware\n");
		else
			control |= OSC_PCI_EXPRESS_AER_CONTROL;
	}
	requested = control;
	status = acpi_pci_osc_control_set(handle, &control, OSC_PCI_EXPRESS_CAPABILITY_CONTROL);
	if (ACPI_SUCCESS(status)) {
		decode_osc_control(handle, "OS now controls", control);
		if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM) {
			acpi_handle_info(handle,
					 "FADT indicates ASPM is unsupported, using BIOS configuration\n");
			*no_aspm = true;
		}
	} else {
		decode_osc_control(handle, "OS requested", requested);
		decode_osc_control(handle, "platform willing to grant", control);
		acpi_handle_info(handle, "_OSC failed (%s); disabling ASPM\n",
				 acpi_format_exception(status));
		*no_aspm = true;
	}
}

// The host bridge keeps native control of a feature unless the firmware holds it back. Only a
// bridge whose _OSC was heard gives features away: without any answer nothing was granted.
static void acpi_pci_root_set_native(struct acpi_pci_root *root)
{
	struct pci_host_bridge *host = pci_find_host_bridge(root->bus);

	if (!host)
		return;
	host->native_pcie_hotplug = !!(root->osc_control_set & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL);
	host->native_shpc_hotplug = !!(root->osc_control_set & OSC_PCI_SHPC_NATIVE_HP_CONTROL);
	host->native_pme = !!(root->osc_control_set & OSC_PCI_EXPRESS_PME_CONTROL);
	host->native_aer = !!(root->osc_control_set & OSC_PCI_EXPRESS_AER_CONTROL);
}

// ---- adding and removing bridges ------------------------------------------------------------------

static acpi_status get_root_bridge_busnr_callback(struct acpi_resource *resource, void *data)
{
	struct resource *res = (struct resource *)data;
	const struct acpi_resource_address *a;

	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
		break;
	default:
		return AE_OK;
	}
	// The extended descriptor starts like the others; only the attribute block differs.
	if (resource->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) {
		const struct acpi_resource_extended_address64 *e = &resource->data.ext_address64;

		if (e->resource_type != ACPI_BUS_NUMBER_RANGE || !e->address.address_length)
			return AE_OK;
		res->start = (resource_size_t)e->address.minimum;
		res->end = (resource_size_t)(e->address.minimum + e->address.address_length - 1);
		return AE_CTRL_TERMINATE;
	}
	a = &resource->data.address;
	if (a->resource_type != ACPI_BUS_NUMBER_RANGE || !a->address.address_length)
		return AE_OK;
	res->start = (resource_size_t)a->address.minimum;
	res->end = (resource_size_t)(a->address.minimum + a->address.address_length - 1);
	return AE_CTRL_TERMINATE;
}

// The bus range from _CRS; AE_ERROR when it has none that names real bus numbers.
static acpi_status try_get_root_bridge_busnr(acpi_handle handle, struct resource *res)
{
	acpi_status status;

	res->start = (resource_size_t)-1;
	res->end = 0;
	res->flags = 0;
	status = acpi_walk_resources(handle, "_CRS", get_root_bridge_busnr_callback, res);
	if (ACPI_FAILURE(status))
		return status;
	if (res->start == (resource_size_t)-1 || res->start > 0xff || res->end < res->start)
		return AE_ERROR;
	// A range beyond the last bus number ends there.
	if (res->end > 0xff)
		res->end = 0xff;
	res->flags = RES_FLAG_BUS;
	return AE_OK;
}

int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *)
{
	u64 segment, bus;
	acpi_status status;
	int result;
	struct acpi_pci_root *root;
	acpi_handle handle = device->handle;
	bool no_aspm = false, hotadd = system_state != SYSTEM_BOOTING;

	root = (struct acpi_pci_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return -ENOMEM;

	segment = 0;
	status = acpi_evaluate_integer(handle, "_SEG", NULL, &segment);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		dev_err(&device->dev, "can't evaluate _SEG\n");
		result = -ENODEV;
		goto end;
	}

	root->secondary.flags = RES_FLAG_BUS;
	status = try_get_root_bridge_busnr(handle, &root->secondary);
	if (ACPI_FAILURE(status)) {
		// No usable range in _CRS: the bridge decodes from _BBN to the last bus.
		root->secondary.end = 0xFF;
		dev_warn(&device->dev, "[Firmware Bug]: no secondary bus range in _CRS\n");
		status = acpi_evaluate_integer(handle, "_BBN", NULL, &bus);
		if (ACPI_SUCCESS(status))
			root->secondary.start = (resource_size_t)(bus & 0xFF);
		else if (status == AE_NOT_FOUND)
			root->secondary.start = 0;
		else {
			dev_err(&device->dev, "can't evaluate _BBN\n");
			result = -ENODEV;
			goto end;
		}
		root->secondary.flags = RES_FLAG_BUS;
	}

	root->device = device;
	root->segment = (u16)(segment & 0xFFFF);
	strcpy(device->pnp.device_name, "PCI Root Bridge");
	strcpy(device->pnp.device_class, "pci_bridge");
	device->driver_data = root;

	pr_info("ACPI: %s [%s] (domain %04x %pR)\n", acpi_device_name(device),
		acpi_device_bid(device), root->segment, &root->secondary);

	root->mcfg_addr = acpi_pci_root_get_mcfg_addr(handle);

	negotiate_os_control(root, &no_aspm);

	// The architecture builds the root bus, scans it and adds what it finds as devices.
	root->bus = pci_acpi_scan_root(root);
	if (!root->bus) {
		dev_err(&device->dev, "Bus %04x:%02x not present in PCI namespace\n", root->segment,
			(unsigned int)root->secondary.start);
		device->driver_data = NULL;
		result = -ENODEV;
		goto end;
	}
	acpi_pci_root_set_native(root);

	if (no_aspm)
		pcie_no_aspm();

	pci_acpi_add_bus_pm_notifier(device);
	if (device->wakeup.flags.run_wake) {
		struct pci_host_bridge *host = pci_find_host_bridge(root->bus);

		if (host)
			host->dev.power.run_wake = 1;
	}

	if (hotadd) {
		pcibios_resource_survey_bus(root->bus);
		pci_assign_unassigned_root_bus_resources(root->bus);
		acpi_ioapic_add(root);
	}

	pci_lock_rescan_remove();
	pci_bus_add_devices(root->bus);
	pci_unlock_rescan_remove();
	return 1;

end:
	kfree(root);
	return result;
}

void acpi_pci_root_remove(struct acpi_device *device)
{
	struct acpi_pci_root *root = (struct acpi_pci_root *)acpi_driver_data(device);
	struct pci_host_bridge *host;

	if (!root)
		return;
	pci_lock_rescan_remove();
	pci_stop_root_bus(root->bus);
	if (acpi_ioapic_remove(root))
		dev_warn(&device->dev, "hot-plug IO-APICs below the bridge stay\n");
	host = pci_find_host_bridge(root->bus);
	if (host)
		host->dev.power.run_wake = 0;
	pci_acpi_remove_bus_pm_notifier(device);
	pci_remove_root_bus(root->bus);
	pci_unlock_rescan_remove();
	device->driver_data = NULL;
	kfree(root);
}

// ---- from a namespace node to its PCI function -----------------------------------------------------

bool acpi_pci_adr_devfn(u64 adr, unsigned int *devfn)
{
	u64 device = (adr >> 16) & 0xFFFF, function = adr & 0xFFFF;

	if (device > 31 || function > 7)
		return false;
	*devfn = PCI_DEVFN((unsigned int)device, (unsigned int)function);
	return true;
}

struct acpi_handle_node {
	struct list_head node;
	acpi_handle handle;
};

struct pci_dev *acpi_get_pci_dev(acpi_handle handle)
{
	struct acpi_handle_node *node, *tmp;
	struct acpi_pci_root *root = NULL;
	struct pci_bus *pbus;
	struct pci_dev *pdev = NULL;
	acpi_handle phandle = handle;
	LIST_HEAD(device_list);

	// The chain of nodes from the host bridge down to `handle`, top first.
	for (int depth = 0; depth < 256; depth++) {
		if (acpi_is_root_bridge(phandle)) {
			root = acpi_pci_find_root(phandle);
			break;
		}
		node = (struct acpi_handle_node *)kzalloc(sizeof(*node), GFP_KERNEL);
		if (!node)
			goto out;
		INIT_LIST_HEAD(&node->node);
		node->handle = phandle;
		list_add(&node->node, &device_list);
		if (ACPI_FAILURE(acpi_get_parent(phandle, &phandle)))
			goto out;
	}
	if (!root || !root->bus)
		goto out;

	pbus = root->bus;
	list_for_each_entry(node, &device_list, node) {
		u64 adr;
		unsigned int devfn;

		if (ACPI_FAILURE(acpi_evaluate_integer(node->handle, "_ADR", NULL, &adr)) ||
		    !acpi_pci_adr_devfn(adr, &devfn)) {
			pdev = NULL;
			break;
		}
		pci_dev_put(pdev);
		pdev = pci_get_slot(pbus, devfn);
		if (!pdev || node->handle == handle)
			break;
		pbus = pdev->subordinate;
		if (!pbus) {
			dev_dbg(&pdev->dev, "Not a PCI-to-PCI bridge\n");
			pci_dev_put(pdev);
			pdev = NULL;
			break;
		}
	}
out:
	list_for_each_entry_safe(node, tmp, &device_list, node)
		kfree(node);
	return pdev;
}

void __init acpi_pci_root_init(void)
{
	acpi_hest_init();
	if (acpi_pci_disabled)
		return;
	pci_acpi_crs_quirks();
	acpi_scan_add_handler_with_hotplug(&pci_root_handler, "pci_root");
}
