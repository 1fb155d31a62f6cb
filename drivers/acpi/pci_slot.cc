// Physical PCI slots named by the firmware: an object below a PCI bus with a slot user number
// (_SUN) becomes the slot of its device number, so that users can tell which card sits in which
// labelled slot. A hot-plug driver may later claim the same slot for its controls.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/acpi.h>
#include <norvo/dmi.h>
#include <norvo/err.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/pci.h>
#include <norvo/pci_hotplug.h>
#include <norvo/printk.h>

#define SLOT_NAME_SIZE 21 // "%llu" and its NUL

static int check_sta_before_sun;

struct acpi_pci_slot {
	struct pci_slot *pci_slot;
	struct list_head list;
};

static LIST_HEAD(slot_list);
static DEFINE_MUTEX(slot_list_lock);

// The device number of the object's slot with its _SUN, or -1 when it names none.
static int check_slot(acpi_handle handle, unsigned long long *sun)
{
	int device = -1;
	unsigned long long adr, sta;
	acpi_status status;
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	const char *path;

	acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer);
	path = buffer.pointer ? (const char *)buffer.pointer : "?";
	pr_debug("%s: Checking slot on path: %s\n", "pci_slot", path);

	// Some firmware answers _SUN for slots that are not there.
	if (check_sta_before_sun) {
		status = acpi_evaluate_integer(handle, "_STA", NULL, &sta);
		if (ACPI_SUCCESS(status) && !(sta & ACPI_STA_DEVICE_PRESENT))
			goto out;
	}
	status = acpi_evaluate_integer(handle, "_ADR", NULL, &adr);
	if (ACPI_FAILURE(status)) {
		pr_debug("%s: _ADR returned %d on %s\n", "pci_slot", (int)status, path);
		goto out;
	}
	status = acpi_evaluate_integer(handle, "_SUN", NULL, sun);
	if (ACPI_FAILURE(status)) {
		pr_debug("%s: _SUN returned %d on %s\n", "pci_slot", (int)status, path);
		goto out;
	}
	device = (adr >> 16) & 0xffff;
out:
	kfree(buffer.pointer);
	return device;
}

static acpi_status register_slot(acpi_handle handle, u32, void *context, void **)
{
	struct pci_bus *pci_bus = (struct pci_bus *)context;
	struct acpi_pci_slot *slot;
	struct pci_slot *pci_slot;
	char name[SLOT_NAME_SIZE];
	unsigned long long sun;
	int device;

	device = check_slot(handle, &sun);
	// Firmware's _ADR: a device number past 31 is no slot of this bus.
	if (device < 0 || device > 31)
		return AE_OK;
	// Functions of one card share its slot.
	list_for_each_entry(slot, &slot_list, list) {
		pci_slot = slot->pci_slot;
		if (pci_slot->bus == pci_bus && pci_slot->number == device)
			return AE_OK;
	}
	slot = (struct acpi_pci_slot *)kmalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot) {
		pr_err("%s: %s: cannot allocate memory\n", "pci_slot", "register_slot");
		return AE_OK;
	}
	snprintf(name, sizeof(name), "%llu", sun);
	pci_slot = pci_create_slot(pci_bus, device, name, NULL);
	if (IS_ERR(pci_slot)) {
		pr_err("%s: pci_create_slot returned %ld\n", "pci_slot", PTR_ERR(pci_slot));
		kfree(slot);
		return AE_OK;
	}
	slot->pci_slot = pci_slot;
	list_add(&slot->list, &slot_list);
	get_device(&pci_bus->dev);
	pr_debug("%s: pci_slot: %p, pci_bus: %x, device: %d, name: %s\n", "pci_slot", pci_slot,
		 pci_bus->number, device, pci_slot_name(pci_slot));
	return AE_OK;
}

void acpi_pci_slot_enumerate(struct pci_bus *bus)
{
	acpi_handle handle = ACPI_HANDLE(bus->bridge);

	if (!handle)
		return;
	mutex_lock(&slot_list_lock);
	acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, register_slot, NULL, bus, NULL);
	mutex_unlock(&slot_list_lock);
}

void acpi_pci_slot_remove(struct pci_bus *bus)
{
	struct acpi_pci_slot *slot, *tmp;

	mutex_lock(&slot_list_lock);
	list_for_each_entry_safe(slot, tmp, &slot_list, list) {
		if (slot->pci_slot->bus == bus) {
			list_del(&slot->list);
			pci_destroy_slot(slot->pci_slot);
			put_device(&bus->dev);
			kfree(slot);
		}
	}
	mutex_unlock(&slot_list_lock);
}

static int do_sta_before_sun(const struct dmi_system_id *d)
{
	pr_info("%s: %s detected: will evaluate _STA before calling _SUN\n", "pci_slot", d->ident);
	check_sta_before_sun = 1;
	return 0;
}

static const struct dmi_system_id acpi_pci_slot_dmi_table[] = {
	{
		.callback = do_sta_before_sun,
		.ident = "Fujitsu PRIMEQUEST",
		.matches = {
			DMI_MATCH(DMI_BIOS_VENDOR, "FUJITSU LIMITED"),
			DMI_MATCH(DMI_BIOS_VERSION, "PRIMEQUEST"),
		},
	},
	{}
};

void acpi_pci_slot_init(void)
{
	dmi_check_system(acpi_pci_slot_dmi_table);
}
