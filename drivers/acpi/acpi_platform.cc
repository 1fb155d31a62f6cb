// Platform devices from ACPI objects: an object that no handler or ACPI driver took becomes a
// platform device with its _CRS resources, and the scan handlers here decide for the id families
// that are built another way (legacy PnP devices, which the PnP layer makes) or always this way
// (AMD platform blocks, INT340x thermal devices, nodes matched by "compatible").
#include "internal.h"
#include <norvo/ctype.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <norvo/platform_device.h>
#include <norvo/printk.h>
#include <norvo/string.h>

// Ids that name the PC's core chipset blocks (the DMA, interrupt and timer controllers), which
// the kernel drives without any platform device.
static const char *const forbidden_id_list[] = { "PNP0000", "PNP0100", "PNP0200" };

static bool acpi_has_forbidden_id(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;

	list_for_each_entry(hwid, &adev->pnp.ids, list)
		for (const char *id : forbidden_id_list)
			if (!strcmp(hwid->id, id))
				return true;
	return false;
}

struct platform_device *acpi_create_platform_device(struct acpi_device *adev)
{
	struct platform_device *pdev = NULL;
	struct platform_device_info pdevinfo;
	struct resource_entry *rentry;
	struct list_head resource_list;
	struct resource *resources = NULL;
	int count;

	if (adev->physical_node_count)
		return NULL;
	if (acpi_has_forbidden_id(adev))
		return (struct platform_device *)ERR_PTR(-EINVAL);

	INIT_LIST_HEAD(&resource_list);
	count = acpi_dev_get_resources(adev, &resource_list, NULL, NULL);
	if (count < 0)
		return NULL;
	if (count > 0) {
		int i = 0;

		resources = (struct resource *)kzalloc(sizeof(*resources) * (size_t)count,
						       GFP_KERNEL);
		if (!resources) {
			dev_err(&adev->dev, "No memory for resources\n");
			acpi_dev_free_resource_list(&resource_list);
			return (struct platform_device *)ERR_PTR(-ENOMEM);
		}
		list_for_each_entry(rentry, &resource_list, node)
			resources[i++] = *rentry->res;
		acpi_dev_free_resource_list(&resource_list);
	}

	memset(&pdevinfo, 0, sizeof(pdevinfo));
	// The parent's first physical node, if it has one, is the new device's parent.
	if (adev->parent) {
		struct acpi_device *parent = adev->parent;

		mutex_lock(&parent->physical_node_lock);
		if (!list_empty(&parent->physical_node_list)) {
			struct acpi_device_physical_node *entry = list_first_entry(
				&parent->physical_node_list, struct acpi_device_physical_node, node);
			pdevinfo.parent = entry->dev;
		}
		mutex_unlock(&parent->physical_node_lock);
	}
	pdevinfo.name = dev_name(&adev->dev);
	pdevinfo.id = PLATFORM_ID_NONE;
	pdevinfo.res = resources;
	pdevinfo.num_res = (unsigned int)count;
	pdevinfo.fwnode = acpi_fwnode_handle(adev);
	pdevinfo.dma_mask = 0xFFFFFFFFull;
	pdev = platform_device_register_full(&pdevinfo);
	if (IS_ERR(pdev))
		dev_err(&adev->dev, "platform device creation failed: %ld\n", PTR_ERR(pdev));
	else
		dev_dbg(&adev->dev, "created platform device %s\n", dev_name(&pdev->dev));
	kfree(resources);
	return pdev;
}

// The first serial-bus resource decides: a device behind an I2C or SPI controller is that
// bus's to make. The interpreter decodes no serial-bus descriptors yet, so every object
// reaches the platform device.
void acpi_default_enumeration(struct acpi_device *adev)
{
	acpi_create_platform_device(adev);
}

// ---- PnP devices ------------------------------------------------------------------------------

// The ids of the legacy devices that the PnP layer makes (in this order, duplicates kept);
// an "X" accepts any hexadecimal digit.
static const char *const acpi_pnp_device_ids[] = {
	"PNP0600", "PNP0700", "IPI0001", "IFX0101", "IFX0102", "PNP0C31", "ATM1200", "IFX0102",
	"BCM0101", "BCM0102", "NSC1200", "ICO0102", "PNP0600", "ASB16fd", "AZT3001", "CDC0001",
	"CSC0001", "CSC000f", "CSC0101", "CTL7001", "CTL7002", "CTL7005", "ENS2020", "ESS0001",
	"ESS0005", "ESS6880", "IBM0012", "OPT0001", "YMH0006", "YMH0022", "PNPb02f", "PNP0300",
	"PNP0301", "PNP0302", "PNP0303", "PNP0304", "PNP0305", "PNP0306", "PNP0309", "PNP030a",
	"PNP030b", "PNP0320", "PNP0343", "PNP0344", "PNP0345", "CPQA0D7", "AUI0200", "FJC6000",
	"FJC6001", "PNP0f03", "PNP0f0b", "PNP0f0e", "PNP0f12", "PNP0f13", "PNP0f19", "PNP0f1c",
	"SYN0801", "AVM0900", "MSM0c24", "ADS7183", "MFRad13", "ENE0100", "ENE0200", "ENE0201",
	"ENE0202", "FIT0002", "ITE8704", "ITE8713", "ITE8708", "ITE8709", "WEC0530", "NTN0530",
	"WEC1022", "WEC0517", "WEC0518", "TCM5090", "TCM5091", "TCM5094", "TCM5095", "TCM5098",
	"PNP80f7", "PNP80f8", "NSC6001", "HWPC224", "IBM0071", "SMCf010", "GIC1000", "PNP0400",
	"PNP0401", "APP000B", "PNP0c02", "PNP0c01", "PNP0b00", "PNP0b01", "PNP0b02", "PNP0400",
	"PNP0401", "NIC1900", "NIC2400", "NIC2500", "NIC2600", "NIC2700", "AAC000F", "ADC0001",
	"ADC0002", "AEI0250", "AEI1240", "AKY1021", "ALI5123", "AZT4001", "BDP3336", "BRI0A49",
	"BRI1400", "BRI3400", "BRI0A49", "BDP3336", "CPI4050", "CTL3001", "CTL3011", "DAV0336",
	"DMB1032", "DMB2001", "ETT0002", "FUJ0202", "FUJ0205", "FUJ0206", "FUJ0209", "GVC000F",
	"GVC0303", "HAY0001", "HAY000C", "HAY000D", "HAY5670", "HAY5674", "HAY5675", "HAYF000",
	"HAYF001", "IBM0033", "PNP4972", "IXDC801", "IXDC901", "IXDD801", "IXDD901", "IXDF401",
	"IXDF801", "IXDF901", "KOR4522", "KORF661", "LAS4040", "LAS4540", "LAS5440", "MNP0281",
	"MNP0336", "MNP0339", "MNP0342", "MNP0500", "MNP0501", "MNP0502", "MOT1105", "MOT1111",
	"MOT1114", "MOT1115", "MOT1190", "MOT1501", "MOT1502", "MOT1505", "MOT1509", "MOT150A",
	"MOT150F", "MOT1510", "MOT1550", "MOT1560", "MOT1580", "MOT15B0", "MOT15F0", "MVX00A1",
	"MVX00F2", "nEC8241", "PMC2430", "PNP0500", "PNP0501", "PNPC000", "PNPC001", "PNPC031",
	"PNPC032", "PNPC100", "PNPC101", "PNPC102", "PNPC103", "PNPC104", "PNPC105", "PNPC106",
	"PNPC107", "PNPC108", "PNPC109", "PNPC10A", "PNPC10B", "PNPC10C", "PNPC10D", "PNPC10E",
	"PNPC10F", "PNP2000", "ROK0030", "ROK0100", "ROK4120", "ROK4920", "RSS00A0", "RSS0262",
	"RSS0250", "SUP1310", "SUP1381", "SUP1421", "SUP1590", "SUP1620", "SUP1760", "SUP2171",
	"TEX0011", "UAC000F", "USR0000", "USR0002", "USR0004", "USR0006", "USR0007", "USR0009",
	"USR2002", "USR2070", "USR2080", "USR3031", "USR3050", "USR3070", "USR3080", "USR3090",
	"USR9100", "USR9160", "USR9170", "USR9180", "USR9190", "WACFXXX", "FPI2002", "FUJ02B2",
	"FUJ02B3", "FUJ02B4", "FUJ02B6", "FUJ02B7", "FUJ02B8", "FUJ02B9", "FUJ02BC", "FUJ02E5",
	"FUJ02E6", "FUJ02E7", "FUJ02E9", "LTS0001", "WCI0003", "WEC1022", "NSC0800", "PNPb006",
	"CSC0100", "CSC0103", "CSC0110", "CSC0000", "GIM0100", "ESS1869", "ESS1879", "YMH0021",
	"NMX2210",
};

static bool matching_id(const char *idstr, const char *list_id)
{
	int i;

	if (strlen(idstr) != strlen(list_id))
		return false;
	if (memcmp(idstr, list_id, 3))
		return false;
	for (i = 3; i < 7; i++) {
		char c = (char)toupper(idstr[i]);

		if (!isxdigit(c) || (list_id[i] != 'X' && c != toupper(list_id[i])))
			return false;
	}
	return true;
}

static const struct acpi_device_id acpi_pnp_matched = { "", 0 };

bool acpi_pnp_match(const char *idstr, const struct acpi_device_id **matchid)
{
	for (const char *id : acpi_pnp_device_ids) {
		if (matching_id(idstr, id)) {
			if (matchid)
				*matchid = &acpi_pnp_matched;
			return true;
		}
	}
	return false;
}

static int acpi_pnp_attach(struct acpi_device *, const struct acpi_device_id *)
{
	return 1;
}

static struct acpi_scan_handler acpi_pnp_handler = {
	.match = acpi_pnp_match,
	.attach = acpi_pnp_attach,
};

// The CMOS clock is a PnP device for the PnP layer even where its own handler took it.
bool acpi_is_pnp_device(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;

	if (adev->handler == &acpi_pnp_handler)
		return true;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, "PNP0B00") || !strcmp(hwid->id, "PNP0B01") ||
		    !strcmp(hwid->id, "PNP0B02"))
			return true;
	return false;
}

// ---- AMD blocks, INT340x thermal devices, "compatible" nodes ------------------------------------

static int acpi_platform_attach(struct acpi_device *adev, const struct acpi_device_id *)
{
	acpi_create_platform_device(adev);
	return 1;
}

static const struct acpi_device_id acpi_apd_device_ids[] = {
	{ "AMD0010", 0 }, { "AMD0020", 0 }, { "AMD0030", 0 }, { "", 0 },
};

static struct acpi_scan_handler apd_handler = {
	.ids = acpi_apd_device_ids,
	.attach = acpi_platform_attach,
};

static const struct acpi_device_id int340x_thermal_device_ids[] = {
	{ "INT3400", 0 }, { "INT3401", 0 }, { "INT3402", 0 }, { "INT3403", 0 },
	{ "INT3404", 0 }, { "INT3406", 0 }, { "INT3407", 0 }, { "INT3408", 0 },
	{ "INT3409", 0 }, { "INT340A", 0 }, { "INT340B", 0 }, { "", 0 },
};

static struct acpi_scan_handler int340x_thermal_handler = {
	.ids = int340x_thermal_device_ids,
	.attach = acpi_platform_attach,
};

static const struct acpi_device_id generic_device_ids[] = {
	{ ACPI_DT_NAMESPACE_HID, 0 }, { "", 0 },
};

static int acpi_generic_device_attach(struct acpi_device *adev, const struct acpi_device_id *)
{
	// Only a node with a "compatible" property is made: without one no driver could ever
	// tell it is meant.
	if (adev->data.of_compatible)
		acpi_default_enumeration(adev);
	return 1;
}

static struct acpi_scan_handler generic_device_handler = {
	.ids = generic_device_ids,
	.attach = acpi_generic_device_attach,
};

// In the scan's order: the AMD blocks after the processors, and after the RTC, container and
// memory handlers PnP, INT340x and "compatible".
void acpi_apd_init(void)
{
	acpi_scan_add_handler(&apd_handler);
}

void acpi_platform_handlers_init(void)
{
	acpi_scan_add_handler(&acpi_pnp_handler);
	acpi_scan_add_handler(&int340x_thermal_handler);
	acpi_scan_add_handler(&generic_device_handler);
}
