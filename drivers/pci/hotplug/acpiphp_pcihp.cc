// The ACPI hot-plug helpers shared with the native drivers: whether a port's namespace has
// ejectable slots, and asking firmware for the hot-plug controller (_OSC, else OSHP).
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pci_hotplug."
#include "acpiphp.h"
#include <norvo/acpi.h>
#include <norvo/pci-acpi.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <norvo/pci_regs.h>
#include <norvo/slab.h>

#define MY_NAME "acpi_pcihp"
#define OSC_SHPC_NATIVE_HP_CONTROL 0x00000002

static bool debug_acpi;
module_param(debug_acpi, bool, 0644);

#define dbg(fmt, ...)                                                                          \
	do {                                                                                   \
		if (debug_acpi)                                                                \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

static char *acpi_path(acpi_handle handle, struct acpi_buffer *buf)
{
	buf->length = ACPI_ALLOCATE_BUFFER;
	buf->pointer = NULL;
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, buf)))
		return (char *)"?";
	return (char *)buf->pointer;
}

// Slots of a PCIe port whose root bridge kept native hot-plug belong to the native driver.
bool acpiphp_native_slot(struct pci_dev *bridge)
{
	u32 slot_cap;

	if (!bridge || !pci_is_pcie(bridge))
		return false;
	if (pcie_capability_read_dword(bridge, PCI_EXP_SLTCAP, &slot_cap) ||
	    !(slot_cap & PCI_EXP_SLTCAP_HPC))
		return false;
	struct pci_host_bridge *host = pci_find_host_bridge(bridge->bus);
	struct acpi_pci_root *root = host ? acpi_pci_find_root(ACPI_HANDLE(&host->dev)) : NULL;

	// The host bridge's own record is filled in only once its buses are scanned, and this runs
	// while they are: the root's _OSC answer is there from before.
	if (root)
		return root->osc_control_set & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL;
	return host && host->native_pcie_hotplug;
}

static acpi_status acpi_run_oshp(acpi_handle handle)
{
	struct acpi_buffer string = {};
	acpi_status status = acpi_evaluate_object(handle, "OSHP", NULL, NULL);
	char *path = acpi_path(handle, &string);

	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", __func__, path, status);
		else
			dbg("%s:%s OSHP not found\n", __func__, path);
	} else {
		dbg("%s:%s OSHP passes\n", __func__, path);
	}
	kfree(string.pointer);
	return status;
}

static acpi_handle root_bridge_handle(struct pci_dev *pdev)
{
	struct pci_host_bridge *host = pci_find_host_bridge(pdev->bus);

	return host ? ACPI_HANDLE(&host->dev) : NULL;
}

int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags)
{
	acpi_handle chandle, handle;
	struct pci_bus *pbus;
	struct acpi_buffer string = {};
	acpi_status status = AE_NOT_FOUND;

	flags &= OSC_SHPC_NATIVE_HP_CONTROL;
	if (!flags) {
		printk(KERN_ERR "%s: Invalid flags %u specified!\n", MY_NAME, flags);
		return -EINVAL;
	}

	// The root bridge's _OSC first: firmware that knows it answers there for the whole tree.
	handle = root_bridge_handle(pdev);
	if (handle) {
		u32 mask = flags;

		char *path = acpi_path(handle, &string);

		dbg("Trying to get hotplug control for %s\n", path);
		kfree(string.pointer);
		status = acpi_pci_osc_control_set(handle, &mask, flags);
		if (ACPI_SUCCESS(status))
			return 0;
		if (status == AE_SUPPORT)
			goto no_control;
	}

	// OSHP of the device's own object, else of the nearest bus bridge that has one, upwards.
	handle = ACPI_HANDLE(&pdev->dev);
	if (!handle) {
		pbus = pdev->bus;
		handle = ACPI_HANDLE(pbus->bridge);
		while (!handle) {
			if (pci_is_root_bus(pbus))
				break;
			pbus = pbus->parent;
			handle = ACPI_HANDLE(pbus->bridge);
		}
	}
	while (handle) {
		char *path = acpi_path(handle, &string);

		dbg("Trying to get hotplug control for %s \n", path);
		kfree(string.pointer);
		status = acpi_run_oshp(handle);
		if (ACPI_SUCCESS(status)) {
			path = acpi_path(handle, &string);
			dbg("Gained control for hotplug HW for pci %s (%s)\n", pci_name(pdev), path);
			kfree(string.pointer);
			return 0;
		}
		if (handle == root_bridge_handle(pdev))
			break;
		chandle = handle;
		if (ACPI_FAILURE(acpi_get_parent(chandle, &handle)))
			break;
	}
no_control:
	dbg("Cannot get control of hotplug hardware for pci %s\n", pci_name(pdev));
	return -ENODEV;
}

static int pcihp_is_ejectable(acpi_handle handle)
{
	unsigned long long removable;

	if (!acpi_has_method(handle, "_ADR"))
		return 0;
	if (acpi_has_method(handle, "_EJ0"))
		return 1;
	return ACPI_SUCCESS(acpi_evaluate_integer(handle, "_RMV", NULL, &removable)) && removable;
}

bool acpi_pci_check_ejectable(struct pci_bus *pbus, acpi_handle handle)
{
	acpi_handle bridge_handle, parent_handle;

	bridge_handle = ACPI_HANDLE(pbus->bridge);
	if (!bridge_handle)
		return false;
	if (ACPI_FAILURE(acpi_get_parent(handle, &parent_handle)))
		return false;
	if (bridge_handle != parent_handle)
		return false;
	return pcihp_is_ejectable(handle);
}

static acpi_status check_hotplug(acpi_handle handle, u32, void *, void **rv)
{
	int *found = (int *)rv;

	if (pcihp_is_ejectable(handle)) {
		*found = 1;
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

bool acpi_pci_detect_ejectable(acpi_handle handle)
{
	int found = 0;

	if (!handle)
		return false;
	acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, check_hotplug, NULL, NULL,
			    (void **)&found);
	return found;
}
