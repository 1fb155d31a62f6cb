// Which ports native hot-plug drives: in PCIe mode all of them; in ACPI mode only those whose
// firmware object describes an ejectable slot. The automatic choice looks at every port once, at
// start-up, through a service driver that never binds: firmware that numbers two slots alike and
// describes an ejectable one is trusted over the ports' own slot numbers.
#define MODULE_PARAM_PREFIX "pciehp."
#include "pciehp.h"
#include <acpi/acpi_bus.h>
#include <norvo/acpiphp.h>
#include <norvo/moduleparam.h>
#include <norvo/slab.h>
#include <norvo/string.h>

#define PCIEHP_DETECT_PCIE 0
#define PCIEHP_DETECT_ACPI 1
#define PCIEHP_DETECT_AUTO 2
#define PCIEHP_DETECT_DEFAULT PCIEHP_DETECT_AUTO

static int slot_detection_mode;
static char *pciehp_detect_mode;
module_param(pciehp_detect_mode, charp, 0444);

// Whether the port's firmware object has an ejectable slot below it.
static bool pciehp_port_ejectable(struct pci_dev *dev)
{
	acpi_handle handle = ACPI_HANDLE(&dev->dev);

	return handle && acpi_pci_detect_ejectable(handle);
}

int pciehp_acpi_slot_detection_check(struct pci_dev *dev)
{
	if (slot_detection_mode != PCIEHP_DETECT_ACPI)
		return 0;
	return pciehp_port_ejectable(dev) ? 0 : -ENODEV;
}

static int parse_detect_mode(void)
{
	if (!pciehp_detect_mode)
		return PCIEHP_DETECT_DEFAULT;
	if (!strcmp(pciehp_detect_mode, "pcie"))
		return PCIEHP_DETECT_PCIE;
	if (!strcmp(pciehp_detect_mode, "acpi"))
		return PCIEHP_DETECT_ACPI;
	if (!strcmp(pciehp_detect_mode, "auto"))
		return PCIEHP_DETECT_AUTO;
	printk(KERN_WARNING "%s: bad specifier '%s' for pciehp_detect_mode. Use default\n",
	       PCIEHP_NAME, pciehp_detect_mode);
	return PCIEHP_DETECT_DEFAULT;
}

struct dummy_slot {
	u32 number;
	struct list_head list;
};
static LIST_HEAD(dummy_slots);
static int dup_slot_id;
static int acpi_slot_detected;

static int dummy_probe(struct pcie_device *dev)
{
	u32 slot_cap;
	struct dummy_slot *slot, *tmp;
	struct pci_dev *pdev = dev->port;

	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
	slot = (struct dummy_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->number = slot_cap >> SLTCAP_PSN_SHIFT;
	list_for_each_entry(tmp, &dummy_slots, list) {
		if (tmp->number == slot->number)
			dup_slot_id++;
	}
	list_add_tail(&slot->list, &dummy_slots);
	if (!acpi_slot_detected && pciehp_port_ejectable(pdev))
		acpi_slot_detected = 1;
	// Never binds: the real service driver takes the ports afterwards.
	return -ENODEV;
}

static struct pcie_port_service_driver dummy_driver = {
	.name = "pciehp_dummy",
	.probe = dummy_probe,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_HP,
};

static int select_detection_mode(void)
{
	struct dummy_slot *slot, *tmp;

	if (pcie_port_service_register(&dummy_driver))
		return PCIEHP_DETECT_ACPI;
	pcie_port_service_unregister(&dummy_driver);
	list_for_each_entry_safe(slot, tmp, &dummy_slots, list) {
		list_del(&slot->list);
		kfree(slot);
	}
	if (acpi_slot_detected && dup_slot_id)
		return PCIEHP_DETECT_ACPI;
	return PCIEHP_DETECT_PCIE;
}

int pciehp_acpi_slot_detection_init(void)
{
	slot_detection_mode = parse_detect_mode();
	if (slot_detection_mode != PCIEHP_DETECT_AUTO)
		goto out;
	slot_detection_mode = select_detection_mode();
out:
	if (slot_detection_mode == PCIEHP_DETECT_ACPI)
		printk(KERN_INFO "%s: Using ACPI for slot detection.\n", PCIEHP_NAME);
	return 0;
}
