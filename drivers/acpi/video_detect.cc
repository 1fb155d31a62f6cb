// Display adapters with ACPI video methods, and the choice between the ACPI video interface and a
// vendor's own for the backlight: what the video and graphics drivers ask, decided once from the
// namespace, the boot line and the machine's identity.
#include "internal.h"
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <norvo/acpi.h>
#include <norvo/dmi.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <norvo/printk.h>
#include <norvo/string.h>

#define ACPI_VIDEO_OUTPUT_SWITCHING 0x0001
#define ACPI_VIDEO_DEVICE_POSTING 0x0002
#define ACPI_VIDEO_ROM_AVAILABLE 0x0004
#define ACPI_VIDEO_BACKLIGHT 0x0008
#define ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR 0x0010
#define ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO 0x0020
#define ACPI_VIDEO_BACKLIGHT_DMI_VENDOR 0x0100
#define ACPI_VIDEO_BACKLIGHT_DMI_VIDEO 0x0200

extern u8 acpi_gbl_osi_data;

static unsigned long acpi_video_support;
static bool acpi_video_caps_checked;

static acpi_status acpi_backlight_cap_match(acpi_handle handle, u32, void *context, void **)
{
	long *cap = (long *)context;

	if (acpi_has_method(handle, "_BCM") && acpi_has_method(handle, "_BCL")) {
		*cap |= ACPI_VIDEO_BACKLIGHT;
		if (!acpi_has_method(handle, "_BQC"))
			pr_warn("[Firmware Bug]: ACPI: No _BQC method, cannot determine initial brightness\n");
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

long acpi_is_video_device(acpi_handle handle)
{
	long video_caps = 0;

	if (acpi_has_method(handle, "_DOD") || acpi_has_method(handle, "_DOS"))
		video_caps |= ACPI_VIDEO_OUTPUT_SWITCHING;
	if (acpi_has_method(handle, "_ROM"))
		video_caps |= ACPI_VIDEO_ROM_AVAILABLE;
	if (acpi_has_method(handle, "_VPO") && acpi_has_method(handle, "_GPD") &&
	    acpi_has_method(handle, "_SPD"))
		video_caps |= ACPI_VIDEO_DEVICE_POSTING;
	// Only a display adapter's children are its outputs.
	if (video_caps)
		acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, ACPI_UINT32_MAX, acpi_backlight_cap_match,
				    NULL, &video_caps, NULL);
	return video_caps;
}

// Whether one of the object's physical companions is a PCI device.
static bool acpi_video_has_pci_node(struct acpi_device *adev)
{
	struct acpi_device_physical_node *entry;
	bool found = false;

	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(entry, &adev->physical_node_list, node)
		if (entry->dev && entry->dev->bus == &pci_bus_type)
			found = true;
	mutex_unlock(&adev->physical_node_lock);
	return found;
}

static acpi_status find_video(acpi_handle handle, u32, void *context, void **)
{
	static const struct acpi_device_id video_ids[] = { { ACPI_VIDEO_HID, 0 }, { "", 0 } };
	long *cap = (long *)context;
	struct acpi_device *dev;

	if (acpi_bus_get_device(handle, &dev) || acpi_match_device_ids(dev, video_ids) ||
	    !acpi_video_has_pci_node(dev))
		return AE_OK;
	*cap |= acpi_is_video_device(handle);
	return AE_OK;
}

// Machines whose firmware's backlight methods are known not to work.
static int video_detect_force_vendor(const struct dmi_system_id *)
{
	acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
	return 0;
}

static const struct dmi_system_id video_detect_dmi_table[] = {
	{ .callback = video_detect_force_vendor, .ident = "X360",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."),
		       DMI_MATCH(DMI_PRODUCT_NAME, "X360"), DMI_MATCH(DMI_BOARD_NAME, "X360") } },
	{ .callback = video_detect_force_vendor, .ident = "Asus UL30VT",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."),
		       DMI_MATCH(DMI_PRODUCT_NAME, "UL30VT") } },
	{ .callback = video_detect_force_vendor, .ident = "Asus UL30A",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."),
		       DMI_MATCH(DMI_PRODUCT_NAME, "UL30A") } },
	{ .callback = video_detect_force_vendor, .ident = "Dell Inspiron 5737",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."),
		       DMI_MATCH(DMI_PRODUCT_NAME, "Inspiron 5737") } },
	{},
};

long acpi_video_get_capabilities(acpi_handle graphics_handle)
{
	struct acpi_device *tmp_dev;
	long caps = 0;

	if (!graphics_handle && acpi_video_caps_checked)
		return (long)acpi_video_support;
	if (!graphics_handle) {
		acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_video,
				    NULL, &caps, NULL);
		acpi_video_support |= (unsigned long)caps;
		acpi_video_caps_checked = true;
		dmi_check_system(video_detect_dmi_table);
		return caps;
	}
	if (acpi_bus_get_device(graphics_handle, &tmp_dev)) {
		acpi_exception("video", __LINE__, AE_NOT_FOUND, "Invalid device");
		return 0;
	}
	acpi_walk_namespace(ACPI_TYPE_DEVICE, graphics_handle, ACPI_UINT32_MAX, find_video, NULL,
			    &caps, NULL);
	return caps;
}

static void acpi_video_caps_check(void)
{
	if (!acpi_video_caps_checked)
		acpi_video_get_capabilities(NULL);
}

int acpi_video_backlight_support(void)
{
	acpi_video_caps_check();
	if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR)
		return 0;
	if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO)
		return 1;
	if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_DMI_VENDOR)
		return 0;
	if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_DMI_VIDEO)
		return 1;
	return !!(acpi_video_support & ACPI_VIDEO_BACKLIGHT);
}

void acpi_video_dmi_promote_vendor(void)
{
	acpi_video_caps_check();
	acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}

void acpi_video_dmi_demote_vendor(void)
{
	acpi_video_caps_check();
	acpi_video_support &= ~ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}

// "Windows 2012" (12) or a later version among those the firmware asked for.
bool acpi_osi_is_win8(void)
{
	return acpi_gbl_osi_data > 11;
}

static int __init acpi_backlight(char *str)
{
	if (str) {
		if (!strcmp("vendor", str))
			acpi_video_support |= ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR;
		if (!strcmp("video", str))
			acpi_video_support |= ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO;
	}
	return 1;
}
__setup("acpi_backlight=", acpi_backlight);
