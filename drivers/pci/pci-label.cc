// Firmware names of on-board devices as files of the PCI function: "label" and "index" from the
// SMBIOS on-board device entry that names the function's bus and devfn. The files exist only
// where the firmware gave a name, so that their presence alone tells user space there is one.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/dmi.h>
#include <norvo/sysfs.h>
#include <norvo/device.h>
#include <norvo/string.h>
#include "pci.h"

enum smbios_attr_enum {
	SMBIOS_ATTR_NONE = 0,
	SMBIOS_ATTR_LABEL_SHOW,
	SMBIOS_ATTR_INSTANCE_SHOW,
};

// The first entry with the function's bus and devfn decides; the segment is not compared, as
// firmware of single-segment machines leaves it unset. Answers the length printed, 0 without
// an entry or with an empty name.
static size_t find_smbios_instance_string(struct pci_dev *pdev, char *buf,
					  enum smbios_attr_enum attribute)
{
	const struct dmi_device *dmi = NULL;
	int bus = pdev->bus->number;

	while ((dmi = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, NULL, dmi)) != NULL) {
		const struct dmi_dev_onboard *donboard =
			(const struct dmi_dev_onboard *)dmi->device_data;

		if (!donboard || donboard->bus != bus || (unsigned int)donboard->devfn != pdev->devfn)
			continue;
		if (buf) {
			if (attribute == SMBIOS_ATTR_INSTANCE_SHOW)
				return (size_t)scnprintf(buf, PAGE_SIZE, "%d\n", donboard->instance);
			if (attribute == SMBIOS_ATTR_LABEL_SHOW)
				return (size_t)scnprintf(buf, PAGE_SIZE, "%s\n", dmi->name);
		}
		return dmi->name ? strlen(dmi->name) : 0;
	}
	return 0;
}

static umode_t smbios_instance_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));

	return find_smbios_instance_string(pdev, NULL, SMBIOS_ATTR_NONE) ? attr->mode : 0;
}

static ssize_t smbioslabel_show(struct device *dev, struct device_attribute *, char *buf)
{
	return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_LABEL_SHOW);
}

static ssize_t smbiosinstance_show(struct device *dev, struct device_attribute *, char *buf)
{
	return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf,
						    SMBIOS_ATTR_INSTANCE_SHOW);
}

static struct device_attribute smbios_attr_label = __ATTR(label, 0444, smbioslabel_show, NULL);
static struct device_attribute smbios_attr_instance = __ATTR(index, 0444, smbiosinstance_show,
							    NULL);

static struct attribute *smbios_attributes[] = {
	&smbios_attr_label.attr,
	&smbios_attr_instance.attr,
	NULL,
};

static const struct attribute_group smbios_attr_group = {
	.name = NULL,
	.is_visible = smbios_instance_string_exist,
	.attrs = smbios_attributes,
	.bin_attrs = NULL,
};

// STAND-IN: the ACPI _DSM label of the function's companion (its "label" and "acpi_index"
// files) is not written: every function takes the SMBIOS files.
static bool device_has_dsm(struct pci_dev *)
{
	return false;
}

void pci_create_firmware_label_files(struct pci_dev *pdev)
{
	if (device_has_dsm(pdev))
		return;
	if (sysfs_create_group(&pdev->dev.kobj, &smbios_attr_group))
		dev_dbg(&pdev->dev, "no firmware label files\n");
}

void pci_remove_firmware_label_files(struct pci_dev *pdev)
{
	if (device_has_dsm(pdev))
		return;
	sysfs_remove_group(&pdev->dev.kobj, &smbios_attr_group);
}
