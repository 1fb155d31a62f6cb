// A driver bound by "compatible" to a device of the firmware's own tables (tools/aml_vectors.py,
// table "dsd_boot", given to QEMU with -acpitable by its boot): its probe reads the device's
// properties through the unified interface, a field of the clock's CMOS region through AML,
// and its LPAT table; and IBM's SMBus controller, known by the machine's maker. Where the
// firmware did not bring the table, the suite loads it itself.
#include "internal.h"
#include "../../platform/acpica/aml_kit.h"
#include <acpi/acpi_lpat.h>
#include <asm/mc146818rtc.h>
#include <norvo/acpi.h>
#include <norvo/dmi.h>
#include <norvo/errno.h>
#include <norvo/ktest.h>
#include <norvo/platform_device.h>
#include <norvo/property.h>
#include <norvo/string.h>

AML_TEST_TABLE(dsd_boot);

#define CMOS_CENTURY 0x32

// What the probe saw, for the suite to check once the driver is registered.
static struct {
	int probes;
	int width_ret, lanes_ret, label_ret, lpat_to_temp, lpat_to_raw;
	u32 width;
	u8 lanes[3];
	const char *label;
	u64 century;
	acpi_status century_status;
	bool lpat;
} seen;

static int dsd_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct acpi_lpat_conversion_table *lpat;

	seen.probes++;
	seen.width_ret = device_property_read_u32(dev, "width", &seen.width);
	seen.lanes_ret = device_property_read_u8_array(dev, "lanes", seen.lanes, 3);
	seen.label_ret = device_property_read_string(dev, "label", &seen.label);
	seen.century_status = acpi_evaluate_integer(ACPI_HANDLE(dev), "CENT", NULL, &seen.century);
	lpat = acpi_lpat_get_conversion_table(ACPI_HANDLE(dev));
	seen.lpat = lpat != NULL;
	if (lpat) {
		seen.lpat_to_temp = acpi_lpat_raw_to_temp(lpat, 2500);
		seen.lpat_to_raw = acpi_lpat_temp_to_raw(lpat, 20);
		acpi_lpat_free_conversion_table(lpat);
	}
	return 0;
}

static const struct of_device_id dsd_probe_ids[] = {
	{ "", "", "norvo,dsd-probe", NULL }, { "", "", "", NULL },
};

static struct platform_driver dsd_probe_driver = {
	.probe = dsd_probe,
	.driver = { .name = "nvo_dsd_probe", .of_match_table = dsd_probe_ids },
};

static struct platform_device *platform_node_of(struct acpi_device *adev)
{
	struct acpi_device_physical_node *pn;
	struct platform_device *pdev = NULL;

	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		if (pn->dev->bus == &platform_bus_type) {
			pdev = to_platform_device(pn->dev);
			break;
		}
	}
	mutex_unlock(&adev->physical_node_lock);
	return pdev;
}

// The table's nodes, loaded and scanned here unless the firmware brought them: true when the
// suite loaded them (and is to unload them again).
static const char *const table_nodes[] = { "\\_SB.NVDB", "\\_SB.SMBS", "\\_SB.NVSX" };
static bool table_loaded;

static bool table_in_place(struct ktest *t)
{
	acpi_handle h;

	if (!acpi_get_handle(NULL, "\\_SB.NVDB", &h))
		return true;
	if (acpi_scan_init() == -EBUSY)
		KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	if (!aml_kit_load(t, aml_dsd_boot))
		return false;
	table_loaded = true;
	acpi_scan_lock_acquire();
	for (const char *path : table_nodes)
		KTEST_EXPECT(t, !acpi_get_handle(NULL, path, &h) && !acpi_bus_scan(h));
	acpi_scan_lock_release();
	return true;
}

static void driver_reads_its_device(struct ktest *t)
{
	struct acpi_device *adev = NULL;
	acpi_handle h;

	KTEST_ASSERT(t, table_in_place(t));
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NVDB", &h) == AE_OK);
	KTEST_ASSERT(t, !acpi_bus_get_device(h, &adev));
	// The scan made the platform device; the driver comes later and is matched to it.
	struct platform_device *pdev = platform_node_of(adev);
	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT(t, !pdev->dev.driver);

	memset(&seen, 0, sizeof(seen));
	KTEST_ASSERT(t, platform_driver_register(&dsd_probe_driver) == 0);
	KTEST_EXPECT_EQ(t, seen.probes, 1);
	KTEST_EXPECT_EQ(t, pdev->dev.driver, &dsd_probe_driver.driver);
	KTEST_EXPECT_EQ(t, seen.width_ret, 0);
	KTEST_EXPECT_EQ(t, seen.width, 16u);
	KTEST_EXPECT_EQ(t, seen.lanes_ret, 0);
	KTEST_EXPECT(t, seen.lanes[0] == 1 && seen.lanes[1] == 2 && seen.lanes[2] == 4);
	KTEST_EXPECT_EQ(t, seen.label_ret, 0);
	KTEST_EXPECT(t, seen.label && !strcmp(seen.label, "probe"));
	// The field reads the clock's own byte, through the CMOS address space handler.
	KTEST_EXPECT_EQ(t, seen.century_status, AE_OK);
	KTEST_EXPECT_EQ(t, seen.century, (u64)rtc_cmos_read(CMOS_CENTURY));
	// (-40, 3000), (0, 2000), (40, 1000): halfway along each of the first two segments.
	KTEST_EXPECT(t, seen.lpat);
	KTEST_EXPECT_EQ(t, seen.lpat_to_temp, -20);
	KTEST_EXPECT_EQ(t, seen.lpat_to_raw, 1500);

	platform_driver_unregister(&dsd_probe_driver);
	KTEST_EXPECT(t, !pdev->dev.driver);
	if (table_loaded)
		platform_device_unregister(pdev);
}

static bool has_id(const char *path, const char *id)
{
	struct acpi_hardware_id *hwid;
	struct acpi_device *adev;
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) || acpi_bus_get_device(h, &adev))
		return false;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, id))
			return true;
	return false;
}

// The boot that brings the table says the machine is IBM's; the shared boots' machine is not.
static void ibm_smbus_by_maker(struct ktest *t)
{
	bool ibm = dmi_name_in_vendors("IBM");

	// Its boot checks which of the two cases ran.
	pr_info("acpi_dsd_probe: the machine's maker is %sIBM\n", ibm ? "" : "not ");
	KTEST_ASSERT(t, table_in_place(t));
	KTEST_EXPECT_EQ(t, has_id("\\_SB.SMBS", ACPI_SMBUS_IBM_HID), ibm);
	KTEST_EXPECT(t, !has_id("\\_SB.NVSX.SMBS", ACPI_SMBUS_IBM_HID));
}

static void table_unload(struct ktest *t)
{
	acpi_handle h;

	if (!table_loaded)
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\_SB.NVDB", &h) == AE_OK);
	KTEST_EXPECT(t, !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
	table_loaded = false;
	KTEST_EXPECT(t, acpi_get_handle(NULL, "\\_SB.SMBS", &h) != AE_OK);
}

KTEST_SUITE(acpi_dsd_probe, KTEST_CASE(driver_reads_its_device), KTEST_CASE(ibm_smbus_by_maker),
	    KTEST_CASE(table_unload));
