// The device objects: QEMU's own namespace scanned onto the bus "acpi" with its sysfs files,
// and a namespace of the suite's (tools/aml_vectors.py, table "scan") whose devices show the
// naming, the ids and status, the platform devices with their resources, companions and
// hot-plug with the _OST answers the firmware gets.
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <acpi/acpiosxf.h>
#include <norvo/pm_wakeup.h>
#include <norvo/acpi.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/platform_device.h>
#include <norvo/string.h>
#include <norvo/cpumask.h>
#include <norvo/io.h>
#include <asm/io.h>
#include <asm/acpi.h>

AML_TEST_TABLE(scan);

#define FADT_DSDT 40
#define FADT_X_DSDT 140
#define TABLE_MAX (1024 * 1024)

// ---- helpers ------------------------------------------------------------------------------------

static u32 get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static struct acpi_table_header *copy_table(u64 phys)
{
	struct acpi_table_header *copy;
	void __iomem *p;
	u32 len;

	if (!phys || phys >> 32)
		return NULL;
	p = ioremap_cache((resource_size_t)phys, sizeof(struct acpi_table_header));
	if (!p)
		return NULL;
	len = ((const struct acpi_table_header *)p)->length;
	iounmap(p);
	if (len < sizeof(struct acpi_table_header) || len > TABLE_MAX)
		return NULL;
	p = ioremap_cache((resource_size_t)phys, len);
	if (!p)
		return NULL;
	copy = (struct acpi_table_header *)kmemdup((const void *)p, len, GFP_KERNEL);
	iounmap(p);
	return copy;
}

// The firmware's DSDT (and SSDT) unless start-up loaded them already: true when this loaded them.
static bool load_firmware_tables(struct ktest *t)
{
	struct acpi_table_header *dsdt;
	acpi_handle h;
	u32 len = 0;
	u8 *fadt, *ssdt;

	if (acpi_get_handle(NULL, "\\_SB.PCI0", &h) == AE_OK)
		return false;
	fadt = acpi_find_table_copy("FACP", &len);
	EXPECT_OR_FALSE(t, fadt && len >= FADT_DSDT + 4);
	u64 phys = get_le32(fadt + FADT_DSDT);
	if (len >= FADT_X_DSDT + 8 && get_le32(fadt + FADT_X_DSDT))
		phys = get_le32(fadt + FADT_X_DSDT) | (u64)get_le32(fadt + FADT_X_DSDT + 4) << 32;
	kfree(fadt);
	dsdt = copy_table(phys);
	EXPECT_OR_FALSE(t, dsdt);
	bool ok = aml_kit_load(t, (const u8 *)dsdt);
	kfree(dsdt);
	ssdt = acpi_find_table_copy("SSDT", &len);
	if (ssdt) {
		aml_kit_load(t, (const u8 *)ssdt);
		kfree(ssdt);
	}
	return ok;
}

static void scan_root(void)
{
	if (acpi_scan_init() == -EBUSY) {
		acpi_scan_lock_acquire();
		acpi_bus_scan(ACPI_ROOT_OBJECT);
		acpi_scan_lock_release();
	}
}

// The text of an object's sysfs file, "" when it cannot be read.
static const char *adev_file(struct acpi_device *adev, const char *file)
{
	static char buf[512];
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/%s", dev_name(&adev->dev), file);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		buf[0] = '\0';
	return buf;
}

static bool adev_has_file(struct acpi_device *adev, const char *file)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/%s", dev_name(&adev->dev), file);
	return ktest_mode_of(path) != 0;
}

static long adev_write(struct acpi_device *adev, const char *file, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/%s", dev_name(&adev->dev), file);
	return ktest_write_file(path, text, strlen(text));
}

static u64 read_int(const char *path)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	u64 v = ~0ull;

	if (!acpi_evaluate_object(NULL, path, NULL, &b) && b.pointer &&
	    ((union acpi_object *)b.pointer)->type == ACPI_TYPE_INTEGER)
		v = ((union acpi_object *)b.pointer)->integer.value;
	kfree(b.pointer);
	return v;
}

static void call_int(const char *path, u64 arg)
{
	union acpi_object in = {};
	struct acpi_object_list args = { 1, &in };

	in.integer.type = ACPI_TYPE_INTEGER;
	in.integer.value = arg;
	acpi_evaluate_object(NULL, path, &args, NULL);
}

static struct platform_device *first_platform_node(struct acpi_device *adev)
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

// Unregisters the platform devices made for objects of the subtree, so that its table can go.
static void drop_platform_devices(struct acpi_device *adev)
{
	struct acpi_device *child;
	struct platform_device *pdev;

	list_for_each_entry(child, &adev->children, node)
		drop_platform_devices(child);
	while ((pdev = first_platform_node(adev)))
		platform_device_unregister(pdev);
}

// Unloads the table that defined path, after the platform devices of the objects below top.
static void unload(struct ktest *t, const char *path, struct acpi_device *top)
{
	acpi_handle h;

	if (top)
		drop_platform_devices(top);
	KTEST_EXPECT(t, acpi_get_handle(NULL, path, &h) == AE_OK && !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
}

// ---- QEMU's namespace ------------------------------------------------------------------------

struct census {
	int processors, pci_roots, com, rtc, keyboard, hpet;
	struct acpi_device *com1, *pci0, *pwrf, *root, *hpet_dev;
};

static int count_device(struct device *dev, void *data)
{
	struct census *c = (struct census *)data;
	struct acpi_device *adev = to_acpi_device(dev);
	const char *hid = acpi_device_hid(adev);

	if (!strcmp(hid, ACPI_PROCESSOR_OBJECT_HID) || !strcmp(hid, "ACPI0007"))
		c->processors++;
	if (!strcmp(hid, "PNP0A03") || !strcmp(hid, "PNP0A08")) {
		c->pci_roots++;
		c->pci0 = adev;
	}
	if (!strcmp(hid, "PNP0501") && !c->com++)
		c->com1 = adev;
	if (!strcmp(hid, "PNP0B00"))
		c->rtc++;
	if (!strcmp(hid, "PNP0303"))
		c->keyboard++;
	if (!strcmp(hid, "PNP0103")) {
		c->hpet++;
		c->hpet_dev = adev;
	}
	if (!strcmp(hid, ACPI_BUTTON_HID_POWERF))
		c->pwrf = adev;
	if (!strcmp(hid, ACPI_SYSTEM_HID))
		c->root = adev;
	return 0;
}

static void firmware_namespace_devices(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	struct census c = {};
	char buf[256];
	bool loaded = load_firmware_tables(t);

	scan_root();
	KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	KTEST_EXPECT_EQ(t, acpi_wakeup_proc_init(), 0);
	bus_for_each_dev(&acpi_bus_type, NULL, &c, count_device);
	KTEST_EXPECT_GE(t, c.processors, (int)num_possible_cpus());
	KTEST_EXPECT_EQ(t, c.pci_roots, 1);
	KTEST_EXPECT_GE(t, c.com, 1);
	KTEST_EXPECT_EQ(t, c.rtc, 1);
	KTEST_EXPECT_EQ(t, c.keyboard, 1);

	// The root and the first serial port, through their files.
	KTEST_ASSERT(t, c.root && c.com1 && c.pci0);
	KTEST_EXPECT_STREQ(t, dev_name(&c.root->dev), "NVOSYSTM:00");
	KTEST_EXPECT_STREQ(t, adev_file(c.root, "path"), "\\\n");
	KTEST_EXPECT_STREQ(t, adev_file(c.com1, "hid"), "PNP0501\n");
	KTEST_EXPECT_STREQ(t, adev_file(c.com1, "modalias"), "acpi:PNP0501:\n");
	struct acpi_buffer path = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_ASSERT(t, acpi_get_name(c.com1->handle, ACPI_FULL_PATHNAME, &path) == AE_OK);
	snprintf(buf, sizeof(buf), "%s\n", (const char *)path.pointer);
	kfree(path.pointer);
	KTEST_EXPECT_STREQ(t, adev_file(c.com1, "path"), buf);
	u64 sta = 0;
	KTEST_EXPECT_EQ(t, acpi_scan_get_status(c.com1->handle, &sta), AE_OK);
	KTEST_EXPECT(t, sta & ACPI_STA_DEVICE_PRESENT);
	if (c.com1->flags.dynamic_status) {
		snprintf(buf, sizeof(buf), "%llu\n", (unsigned long long)sta);
		KTEST_EXPECT_STREQ(t, adev_file(c.com1, "status"), buf);
	}
	// The port is the PnP layer's: claimed by its handler, no platform device; its only
	// physical node is the PnP device that PnP over ACPI made for it.
	KTEST_EXPECT_LE(t, c.com1->physical_node_count, 1u);
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &c.com1->physical_node_list, node)
		KTEST_EXPECT(t, pn->dev->bus && !strcmp(pn->dev->bus->name, "pnp"));
	KTEST_EXPECT(t, c.pci0->flags.hotplug_notify);

	// The fixed power button, unless the firmware made it a control-method device.
	if (!(acpi_gbl_FADT.flags & (1u << 4))) {
		KTEST_ASSERT(t, c.pwrf);
		KTEST_EXPECT_STREQ(t, c.pwrf->pnp.bus_id, "PWRF");
		KTEST_EXPECT_EQ(t, c.pwrf->parent, c.root);
		KTEST_EXPECT(t, !adev_has_file(c.pwrf, "path"));
		KTEST_EXPECT_STREQ(t, adev_file(c.pwrf, "hid"), ACPI_BUTTON_HID_POWERF "\n");
	}

	// A present device no handler takes becomes a platform device with its _CRS resources,
	// linked both ways.
	if (c.hpet && c.hpet_dev->status.present) {
		struct platform_device *pdev = first_platform_node(c.hpet_dev);

		KTEST_ASSERT(t, pdev);
		KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), dev_name(&c.hpet_dev->dev));
		struct resource *mem = platform_get_resource(pdev, RES_FLAG_MEM, 0);
		KTEST_EXPECT(t, mem && mem->start == 0xfed00000);
		KTEST_EXPECT(t, adev_has_file(c.hpet_dev, "physical_node"));
		snprintf(buf, sizeof(buf), SYS "/bus/platform/devices/%s/firmware_node",
			 dev_name(&pdev->dev));
		KTEST_EXPECT_EQ(t, ktest_mode_of(buf) & S_IFMT, (u32)S_IFLNK);
	}

	// The tables, root's alone; the hot-plug switches; the wake-up list.
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/firmware/acpi/tables/DSDT"), (u32)(S_IFREG | 0400));
	KTEST_EXPECT(t, ktest_read_file(SYS "/firmware/acpi/tables/DSDT", buf, 64) > 36 &&
				!memcmp(buf, "DSDT", 4));
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/firmware/acpi/tables/FACP"), (u32)(S_IFREG | 0400));
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/firmware/acpi/tables/dynamic") & S_IFMT, (u32)S_IFDIR);
	KTEST_EXPECT(t, ktest_read_file(SYS "/firmware/acpi/hotplug/force_remove", buf, 8) > 0 &&
				!strcmp(buf, "0\n"));
	KTEST_EXPECT(t, ktest_read_file(SYS "/firmware/acpi/hotplug/pci_root/enabled", buf, 8) > 0 &&
				!strcmp(buf, "1\n"));
	snprintf(buf, sizeof(buf), "%d\n", acpi_gbl_FADT.preferred_profile);
	char got[16];
	KTEST_EXPECT(t, ktest_read_file(SYS "/firmware/acpi/pm_profile", got, sizeof(got)) > 0 &&
				!strcmp(got, buf));
	KTEST_EXPECT(t, ktest_read_file(PROC "/acpi/wakeup", buf, sizeof(buf)) > 0 &&
				!strncmp(buf, "Device\tS-state\t  Status   Sysfs node\n", 36));

	if (loaded) {
		struct acpi_device *com1 = c.com1;
		char name[16];

		strlcpy(name, dev_name(&com1->dev), sizeof(name));
		get_device(&com1->dev);
		unload(t, "\\_SB.PCI0", acpi_root);
		// The object outlives its node only as long as someone holds it, and no longer
		// shows on the bus.
		KTEST_EXPECT(t, com1->handle == INVALID_ACPI_HANDLE);
		snprintf(buf, sizeof(buf), SYS "/bus/acpi/devices/%s", name);
		KTEST_EXPECT_EQ(t, ktest_mode_of(buf), 0u);
		put_device(&com1->dev);
	}
}

// ---- the suite's namespace -------------------------------------------------------------------

static const struct acpi_device_id test_driver_ids[] = { { "NVOT0004", 0 }, { "", 0 } };
static int test_driver_added;

static int test_driver_add(struct acpi_device *adev)
{
	test_driver_added++;
	adev->driver_data = &test_driver_added;
	return 0;
}

static int test_driver_remove(struct acpi_device *)
{
	return 0;
}

static struct acpi_driver test_driver = {
	"acpi_scan_test", "test", test_driver_ids, 0, { test_driver_add, test_driver_remove, NULL },
	{}, NULL,
};

static const struct acpi_device_id test_handler_ids[] = { { "NVOT0010", 0 }, { "", 0 } };
static int test_attached, test_detached;

static int test_handler_attach(struct acpi_device *, const struct acpi_device_id *id)
{
	test_attached += id && !strcmp(id->id, "NVOT0010");
	return 1;
}

static void test_handler_detach(struct acpi_device *)
{
	test_detached++;
}

static struct acpi_scan_handler test_handler = {
	.ids = test_handler_ids,
	.attach = test_handler_attach,
	.detach = test_handler_detach,
	.hotplug = { .enabled = true },
};

// A bus whose devices can go offline and online; the switch makes offlining fail.
static bool refuse_offline;
static int test_online(struct device *)
{
	return 0;
}
static int test_offline(struct device *)
{
	return refuse_offline ? -EBUSY : 0;
}
static struct bus_type test_offline_bus = {
	.name = "acpi_test_offline", .online = test_online, .offline = test_offline,
};

static bool fixture_ready;

// Loads the suite's table once and scans it with the suite's driver and handler in place.
static bool setup_fixture(struct ktest *t)
{
	if (!acpi_test_mounted(t))
		return false;
	if (fixture_ready)
		return true;
	scan_root();
	KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	KTEST_EXPECT_EQ(t, acpi_bus_register_driver(&test_driver), 0);
	KTEST_EXPECT_EQ(t, acpi_scan_add_handler_with_hotplug(&test_handler, "nvo_test"), 0);
	KTEST_EXPECT_EQ(t, bus_register(&test_offline_bus), 0);
	if (!aml_kit_load(t, (const u8 *)aml_scan))
		return false;
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(ACPI_ROOT_OBJECT), 0);
	acpi_scan_lock_release();
	fixture_ready = true;
	return true;
}

static unsigned int instance_of(struct acpi_device *adev)
{
	const char *colon = strrchr(dev_name(&adev->dev), ':');

	return colon ? (unsigned int)simple_strtoul(colon + 1, NULL, 16) : ~0u;
}

static void names_ids_and_status(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *nvt = acpi_test_adev("\\NVT0"), *tb1 = acpi_test_adev("\\NVT0.TB1_"),
			   *t2 = acpi_test_adev("\\NVT0.T2__"), *tnid = acpi_test_adev("\\NVT0.TNID"),
			   *tfun = acpi_test_adev("\\NVT0.TFUN"), *tabs = acpi_test_adev("\\NVT0.TABS"),
			   *tprp = acpi_test_adev("\\NVT0.TPRP"), *tdrv = acpi_test_adev("\\NVT0.TDRV");
	KTEST_ASSERT(t, nvt && tb1 && t2 && tnid && tfun && tabs && tprp && tdrv);

	// Names: the first id and the next instance of it; no id at all is "device".
	KTEST_EXPECT(t, !strncmp(dev_name(&tb1->dev), "PNP0C0A:", 8));
	KTEST_EXPECT_EQ(t, instance_of(t2), instance_of(tb1) + 1);
	KTEST_EXPECT(t, !strncmp(dev_name(&nvt->dev), "device:", 7));
	KTEST_EXPECT_EQ(t, instance_of(tnid), instance_of(nvt) + 1);
	KTEST_EXPECT(t, acpi_device_is_battery(tb1));
	// Bus ids lose the padding of the name, one or two underscores.
	KTEST_EXPECT_STREQ(t, tb1->pnp.bus_id, "TB1");
	KTEST_EXPECT_STREQ(t, t2->pnp.bus_id, "T2");
	KTEST_EXPECT_STREQ(t, tnid->pnp.bus_id, "TNID");
	KTEST_EXPECT_EQ(t, tb1->parent, nvt);
	KTEST_EXPECT_EQ(t, nvt->parent, acpi_root);

	// Files that exist only where the node has what they show.
	KTEST_EXPECT_STREQ(t, adev_file(tnid, "adr"), "0x00000005\n");
	KTEST_EXPECT(t, !adev_has_file(tnid, "hid") && !adev_has_file(tnid, "uid"));
	KTEST_EXPECT_STREQ(t, adev_file(tb1, "uid"), "1\n");
	KTEST_EXPECT(t, !adev_has_file(tb1, "status") && !adev_has_file(tb1, "eject"));
	KTEST_EXPECT_STREQ(t, adev_file(tfun, "status"), "8\n");
	KTEST_EXPECT_STREQ(t, adev_file(tdrv, "modalias"), "acpi:NVOT0003:NVOT0004:\n");
	// Only the "compatible" id: no "acpi:" alias.
	KTEST_EXPECT_STREQ(t, adev_file(tprp, "hid"), "PRP0001\n");
	KTEST_EXPECT_STREQ(t, adev_file(tprp, "modalias"), "");

	// A node whose _STA gives no number is skipped; what lies below it is not.
	struct acpi_device *below = acpi_test_adev("\\NVT0.TSTF.C1");
	KTEST_EXPECT(t, acpi_test_adev("\\NVT0.TSTF") == NULL);
	KTEST_EXPECT(t, below && below->parent == nvt);

	// Functioning but not present is still attached; neither present nor functioning is not.
	KTEST_EXPECT(t, tfun->flags.visited && tfun->flags.match_driver);
	KTEST_EXPECT(t, !tabs->flags.visited && !tabs->flags.initialized);
	KTEST_EXPECT(t, !tabs->physical_node_count);

	// The driver matched the second id; a bound object gets no platform device.
	KTEST_EXPECT_EQ(t, tdrv->driver, &test_driver);
	KTEST_EXPECT_EQ(t, tdrv->driver_data, (void *)&test_driver_added);
	KTEST_EXPECT(t, !tdrv->physical_node_count);
	KTEST_EXPECT_EQ(t, acpi_match_device_ids(tdrv, test_driver_ids), 0);
	KTEST_EXPECT_EQ(t, acpi_match_device_ids(tabs, test_driver_ids), -ENOENT);
}

static void platform_devices_and_resources(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *tplt = acpi_test_adev("\\NVT0.TPLT"), *tfrb = acpi_test_adev("\\NVT0.TFRB"),
			   *tprp = acpi_test_adev("\\NVT0.TPRP"), *tb1 = acpi_test_adev("\\NVT0.TB1_");
	KTEST_ASSERT(t, tplt && tfrb && tprp && tb1);

	struct platform_device *pdev = first_platform_node(tplt);
	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), dev_name(&tplt->dev));
	KTEST_EXPECT_EQ(t, ACPI_COMPANION(&pdev->dev), tplt);
	KTEST_EXPECT(t, pdev->dev.dma_mask && *pdev->dev.dma_mask == 0xFFFFFFFFull);
	// I/O, the three interrupts in order (0 never a device's), then the memory. QEMU's MADT
	// overrides 5 and 9 to level, active high, which the short IRQ form gives way to.
	unsigned long legacy = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 0x4 : 0x1;
	const struct {
		resource_size_t start, end;
		unsigned long flags;
	} want[] = {
		{ 0x1230, 0x1237, RES_FLAG_IO | 0x1 },
		{ 0, 0, RES_FLAG_IRQ | 0x10000000 | RES_FLAG_UNSET },
		{ 5, 5, RES_FLAG_IRQ | legacy },
		{ 9, 9, RES_FLAG_IRQ | legacy },
		{ 0xfed40000, 0xfed40fff, RES_FLAG_MEM | 0x1 },
	};
	KTEST_ASSERT(t, pdev->num_resources == ARRAY_SIZE(want));
	for (size_t i = 0; i < ARRAY_SIZE(want); i++) {
		const struct resource *r = &pdev->resource[i];

		KTEST_EXPECT_MSG(t, r->start == want[i].start && r->end == want[i].end &&
					    (r->flags & ~RES_FLAG_BUSY) == want[i].flags,
				 "resource %u: [%#llx-%#llx] %#lx", (unsigned int)i,
				 (unsigned long long)r->start, (unsigned long long)r->end, r->flags);
	}
	// Its _UID and _STR as files; the companion links.
	KTEST_EXPECT_STREQ(t, adev_file(tplt, "uid"), "seven\n");
	KTEST_EXPECT_STREQ(t, adev_file(tplt, "description"), "Hi?\n");
	KTEST_EXPECT(t, adev_has_file(tplt, "physical_node") && !adev_has_file(tplt, "physical_node1"));
	// The PC's core chipset ids, and a "compatible" node without the property, get none.
	KTEST_EXPECT(t, !tfrb->physical_node_count && !tprp->physical_node_count);
	KTEST_EXPECT(t, tprp->handler != NULL);
	// A second creation for an object that has its device makes nothing.
	KTEST_EXPECT(t, acpi_create_platform_device(tplt) == NULL);
	KTEST_EXPECT(t, IS_ERR(acpi_create_platform_device(tfrb)));
	KTEST_EXPECT(t, first_platform_node(tb1) != NULL);

	// What other buses ask of the companion: its modalias as a uevent variable, its ids.
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	KTEST_ASSERT(t, env);
	KTEST_EXPECT_EQ(t, acpi_device_uevent_modalias(&pdev->dev, env), 0);
	KTEST_EXPECT(t, env->envp_idx == 1 && !strcmp(env->envp[0], "MODALIAS=acpi:NVOT0005:"));
	kfree(env);
	static const struct acpi_device_id ids[] = { { "NVOT0009", 1 }, { "NVOT0005", 2 }, { "", 0 } };
	const struct acpi_device_id *id = acpi_match_device(ids, &pdev->dev);
	KTEST_EXPECT(t, id && id->driver_data == 2);
	struct device_driver drv = {};
	drv.acpi_match_table = ids;
	KTEST_EXPECT(t, acpi_driver_match_device(&pdev->dev, &drv));
	// Only the first physical node speaks for the object.
	struct device *second = (struct device *)kzalloc(sizeof(*second), GFP_KERNEL);
	KTEST_ASSERT(t, second);
	device_initialize(second);
	second->release = [](struct device *d) { kfree(d); };
	dev_set_name(second, "acpi-second-node");
	KTEST_ASSERT(t, device_add(second) == 0);
	KTEST_EXPECT_EQ(t, acpi_bind_one(second, tplt), 0);
	KTEST_EXPECT(t, acpi_match_device(ids, second) == NULL);
	KTEST_EXPECT(t, acpi_match_device(ids, &pdev->dev) == id);
	device_unregister(second);
	KTEST_EXPECT_EQ(t, tplt->physical_node_count, 1u);
}

// Address-space descriptors: a consumer's offset is dropped, a producer's window moved.
static void address_space_resources(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *tadr = acpi_test_adev("\\NVT0.TADR");
	KTEST_ASSERT(t, tadr && !tadr->physical_node_count);
	static const struct {
		resource_size_t start, end, offset;
		unsigned long flags;
	} want[] = {
		{ 0xfed50000, 0xfed50fff, 0, RES_FLAG_MEM | 0x1 },
		{ 0, 0xff, 0, 0x1000 },
		{ 0x3000, 0x30ff, 0x1000, RES_FLAG_IO | 0x1 | 0x200000 },
	};
	LIST_HEAD(list);
	KTEST_ASSERT(t, acpi_dev_get_resources(tadr, &list, NULL, NULL) == (int)ARRAY_SIZE(want));
	struct resource_entry *e;
	size_t i = 0;
	list_for_each_entry(e, &list, node) {
		KTEST_EXPECT_MSG(t, i < ARRAY_SIZE(want) && e->res->start == want[i].start &&
					    e->res->end == want[i].end && e->offset == want[i].offset &&
					    e->res->flags == want[i].flags,
				 "entry %u: [%#llx-%#llx] +%#llx %#lx", (unsigned int)i,
				 (unsigned long long)e->res->start, (unsigned long long)e->res->end,
				 (unsigned long long)e->offset, e->res->flags);
		i++;
	}
	// A list that is not empty is refused; a pre-processor's error stops the walk.
	KTEST_EXPECT_EQ(t, acpi_dev_get_resources(tadr, &list, NULL, NULL), -EINVAL);
	acpi_dev_free_resource_list(&list);
	KTEST_EXPECT(t, list_empty(&list));
	KTEST_EXPECT_EQ(t, acpi_dev_get_resources(tadr, &list,
						  [](struct acpi_resource *, void *) { return -EIO; },
						  NULL),
			-EIO);
	KTEST_EXPECT(t, list_empty(&list));
	// A pre-processor that skips every descriptor but the bus numbers.
	KTEST_EXPECT_EQ(t, acpi_dev_get_resources(tadr, &list,
						  [](struct acpi_resource *r, void *) {
							  return r->type == ACPI_RESOURCE_TYPE_ADDRESS16 ? 0 : 1;
						  },
						  NULL),
			1);
	acpi_dev_free_resource_list(&list);
}

// PnP ids: the first three characters exactly, then hexadecimal digits in any case, "X" any.
static void pnp_id_matching(struct ktest *t)
{
	static const struct {
		const char *id;
		bool match;
	} cases[] = {
		{ "PNP0C02", true },  { "PNP0c02", true },  { "pnp0c02", false }, { "WACF00A", true },
		{ "WACF0G0", false }, { "WACE000", false }, { "PNP0100", false }, { "PNP0501", true },
		{ "PNP050", false },  { "PNP05011", false }, { "nEC8241", true },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, acpi_pnp_match(c.id, NULL) == c.match, "%s", c.id);
}

static void companions(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *tfc0 = acpi_test_adev("\\NVT0.TFC0"), *c2 = acpi_test_adev("\\NVT0.TFC0.C2");
	KTEST_ASSERT(t, tfc0 && c2);
	struct device *devs[4] = {};
	unsigned int base = tfc0->physical_node_count; // its own platform device

	for (int i = 0; i < 4; i++) {
		devs[i] = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
		KTEST_ASSERT(t, devs[i]);
		device_initialize(devs[i]);
		devs[i]->release = [](struct device *d) { kfree(d); };
		dev_set_name(devs[i], "acpi-companion-%d", i);
		KTEST_ASSERT(t, device_add(devs[i]) == 0);
	}
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, acpi_bind_one(devs[i], tfc0), 0);
	KTEST_EXPECT_EQ(t, tfc0->physical_node_count, base + 3);
	KTEST_EXPECT(t, adev_has_file(tfc0, "physical_node1") && adev_has_file(tfc0, "physical_node3"));
	KTEST_EXPECT_EQ(t, ACPI_COMPANION(devs[1]), tfc0);
	// Binding again through the companion it has keeps one record; naming one while it has
	// one is refused, whichever it is.
	KTEST_EXPECT_EQ(t, acpi_bind_one(devs[1], NULL), 0);
	KTEST_EXPECT_EQ(t, tfc0->physical_node_count, base + 3);
	KTEST_EXPECT_EQ(t, acpi_bind_one(devs[1], tfc0), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_bind_one(devs[1], c2), -EINVAL);
	KTEST_EXPECT_EQ(t, tfc0->physical_node_count, base + 3);
	// The freed id is the next one handed out.
	KTEST_EXPECT_EQ(t, acpi_unbind_one(devs[1]), 0);
	KTEST_EXPECT(t, !adev_has_file(tfc0, "physical_node2") && !ACPI_COMPANION(devs[1]));
	KTEST_EXPECT_EQ(t, acpi_bind_one(devs[3], tfc0), 0);
	KTEST_EXPECT(t, adev_has_file(tfc0, "physical_node2"));
	char path[96];
	snprintf(path, sizeof(path), SYS "/devices/%s/firmware_node", dev_name(devs[3]));
	KTEST_EXPECT_EQ(t, ktest_mode_of(path) & S_IFMT, (u32)S_IFLNK);
	for (int i = 0; i < 4; i++) {
		acpi_unbind_one(devs[i]);
		device_unregister(devs[i]);
	}
	KTEST_EXPECT_EQ(t, tfc0->physical_node_count, base);

	// Two children at one address: the one with an enabled _STA wins over the one without.
	KTEST_EXPECT_EQ(t, acpi_find_child_device(tfc0, 3, false), c2);
	KTEST_EXPECT(t, acpi_find_child_device(tfc0, 4, false) == NULL);
}

// Runs one notification's work as the hot-plug queue would, and gives the _OST code it left.
static u64 hotplug(const char *dev, u32 src)
{
	char path[64];
	acpi_handle h;
	struct acpi_device *adev;

	snprintf(path, sizeof(path), "%s.OSTC", dev);
	if (acpi_get_handle(NULL, dev, &h))
		return ~0ull;
	adev = acpi_bus_get_acpi_device(h);
	if (!adev)
		return ~0ull;
	acpi_device_hotplug(adev, src);
	return read_int(path);
}

static void hotplug_events(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *hp0 = acpi_test_adev("\\NVT0.THP0");
	KTEST_ASSERT(t, hp0 && hp0->handler == &test_handler && hp0->flags.hotplug_notify);
	const char *enabled = SYS "/firmware/acpi/hotplug/nvo_test/enabled";

	// An eject with the profile switched off: "not supported", the device stays.
	KTEST_EXPECT_EQ(t, ktest_write_file(enabled, "2", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_write_file(enabled, "0", 1), 1L);
	KTEST_EXPECT(t, !test_handler.hotplug.enabled);
	KTEST_EXPECT_EQ(t, hotplug("\\NVT0.THP0", ACPI_NOTIFY_EJECT_REQUEST), 0x80u);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP0.EJC"), 0u);
	KTEST_EXPECT_EQ(t, hp0->handler, &test_handler);
	KTEST_EXPECT_EQ(t, ktest_write_file(enabled, "1", 1), 1L);

	// A device check for what is attached already fails.
	KTEST_EXPECT_EQ(t, hotplug("\\NVT0.THP0", ACPI_NOTIFY_DEVICE_CHECK), 1u);

	// A bus check on a device that went away trims it; a device check brings it back.
	int detached = test_detached, attached = test_attached;
	call_int("\\NVT0.THP0.SSTA", 0);
	struct acpi_device *adev = acpi_bus_get_acpi_device(hp0->handle);
	acpi_device_hotplug(adev, ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP0.OSTC"), 0u);
	KTEST_EXPECT(t, !hp0->handler && !hp0->flags.visited && test_detached == detached + 1);
	call_int("\\NVT0.THP0.SSTA", 0x0F);
	KTEST_EXPECT_EQ(t, hotplug("\\NVT0.THP0", ACPI_NOTIFY_DEVICE_CHECK), 0u);
	KTEST_EXPECT(t, hp0->handler == &test_handler && test_attached == attached + 1);

	// The "eject" file: only "1", and only for an object with an enabled handler or a driver.
	struct acpi_device *tej0 = acpi_test_adev("\\NVT0.TEJ0");
	KTEST_ASSERT(t, tej0);
	KTEST_EXPECT_EQ(t, adev_write(tej0, "eject", "0"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, adev_write(tej0, "eject", "1"), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, adev_write(hp0, "eject", "0"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, adev_write(hp0, "eject", "1"), 1L);
	acpi_scan_flush_hotplug();
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP0.EJC"), 1u);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP0.OSTS"), (u64)ACPI_OST_EC_OSPM_EJECT);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP0.OSTC"), 0u);
	KTEST_EXPECT(t, !hp0->handler);

	// An object without hot-plug role or context: the firmware hears nothing.
	struct acpi_device *tnhp = acpi_test_adev("\\NVT0.TNHP");
	KTEST_ASSERT(t, tnhp && !tnhp->flags.hotplug_notify);
	adev = acpi_bus_get_acpi_device(tnhp->handle);
	acpi_device_hotplug(adev, ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.TNHP.OSTS"), 0xFFu);
	// Nor does one whose context handles it; the context's answer goes back.
	struct acpi_hotplug_context hp = {};
	acpi_initialize_hp_context(tnhp, &hp, [](struct acpi_device *, u32) { return 0; }, NULL);
	adev = acpi_bus_get_acpi_device(tnhp->handle);
	acpi_device_hotplug(adev, ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.TNHP.OSTC"), 0u);
	acpi_lock_hp_context();
	tnhp->hp = NULL;
	acpi_unlock_hp_context();
}

// A companion that will not go offline stops an eject unless removal is forced.
static void forced_removal(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *hp1 = acpi_test_adev("\\NVT0.THP1");
	KTEST_ASSERT(t, hp1 && hp1->handler == &test_handler);
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	KTEST_ASSERT(t, dev);
	device_initialize(dev);
	dev->release = [](struct device *d) { kfree(d); };
	dev->bus = &test_offline_bus;
	dev->fwnode = acpi_fwnode_handle(hp1);
	dev_set_name(dev, "acpi-offline-test");
	KTEST_ASSERT(t, device_add(dev) == 0);
	KTEST_EXPECT_EQ(t, hp1->physical_node_count, 1u);

	refuse_offline = true;
	struct acpi_device *adev = acpi_bus_get_acpi_device(hp1->handle);
	acpi_device_hotplug(adev, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP1.OSTC"), 1u);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP1.EJC"), 0u);
	KTEST_EXPECT(t, hp1->handler && !dev->offline);

	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/firmware/acpi/hotplug/force_remove", "1", 1), 1L);
	KTEST_EXPECT(t, acpi_force_hot_remove);
	adev = acpi_bus_get_acpi_device(hp1->handle);
	acpi_device_hotplug(adev, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP1.OSTC"), 0u);
	KTEST_EXPECT_EQ(t, read_int("\\NVT0.THP1.EJC"), 1u);
	KTEST_EXPECT(t, !hp1->handler);
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/firmware/acpi/hotplug/force_remove", "0", 1), 1L);
	refuse_offline = false;
	device_unregister(dev);
	KTEST_EXPECT_EQ(t, hp1->physical_node_count, 0u);
}

// _PRW makes an object wake-capable; /proc/acpi/wakeup lists it with its physical node and a
// write of its bus id toggles that node. _DEP holds a consumer until its supplier reports.
static void wakeup_and_dependencies(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *twak = acpi_test_adev("\\NVT0.TWAK"), *twbd = acpi_test_adev("\\NVT0.TWBD"),
			   *tdep = acpi_test_adev("\\NVT0.TDEP"), *tb1 = acpi_test_adev("\\NVT0.TB1_");
	KTEST_ASSERT(t, twak && twbd && tdep && tb1);
	char buf[2048], line[96];

	KTEST_EXPECT(t, twak->wakeup.flags.valid && twak->wakeup.gpe_number == 0x0D &&
				twak->wakeup.sleep_state == 3 && !twak->wakeup.gpe_device);
	KTEST_EXPECT(t, !twbd->wakeup.flags.valid);
	struct platform_device *pdev = first_platform_node(twak);
	KTEST_ASSERT(t, pdev && pdev->dev.power.can_wakeup);
	snprintf(line, sizeof(line), "TWAK\t  S3\t disabled  platform:%s\n", dev_name(&pdev->dev));
	KTEST_EXPECT(t, ktest_read_file(PROC "/acpi/wakeup", buf, sizeof(buf)) > 0 &&
				strstr(buf, line));
	KTEST_EXPECT(t, !strstr(buf, "TWBD"));
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC "/acpi/wakeup", "TWAK", 4), 4L);
	KTEST_EXPECT(t, device_may_wakeup(&pdev->dev));
	snprintf(line, sizeof(line), "TWAK\t  S3\t enabled   platform:%s\n", dev_name(&pdev->dev));
	KTEST_EXPECT(t, ktest_read_file(PROC "/acpi/wakeup", buf, sizeof(buf)) > 0 &&
				strstr(buf, line));
	ktest_write_file(PROC "/acpi/wakeup", "TWAK", 4);
	KTEST_EXPECT(t, !device_may_wakeup(&pdev->dev));

	KTEST_EXPECT_EQ(t, tdep->dep_unmet, 1);
	acpi_walk_dep_device_list(twak->handle); // not its supplier
	KTEST_EXPECT_EQ(t, tdep->dep_unmet, 1);
	acpi_walk_dep_device_list(tb1->handle);
	KTEST_EXPECT_EQ(t, tdep->dep_unmet, 0);
	KTEST_EXPECT(t, tdep->flags.visited);
}

// The fixture goes with its table: every object leaves the bus once the deletions have run.
static void fixture_unload(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *tb1 = acpi_test_adev("\\NVT0.TB1_"), *tdrv = acpi_test_adev("\\NVT0.TDRV");
	KTEST_ASSERT(t, tb1 && tdrv);
	char name[16];

	strlcpy(name, dev_name(&tb1->dev), sizeof(name));
	unload(t, "\\NVT0", acpi_test_adev("\\NVT0"));
	fixture_ready = false;
	KTEST_EXPECT(t, bus_find_device_by_name(&acpi_bus_type, NULL, name) == NULL);
	acpi_bus_unregister_driver(&test_driver);
}

KTEST_SUITE(acpi_scan, KTEST_CASE(firmware_namespace_devices), KTEST_CASE(names_ids_and_status),
	    KTEST_CASE(platform_devices_and_resources), KTEST_CASE(address_space_resources),
	    KTEST_CASE(pnp_id_matching),
	    KTEST_CASE(companions), KTEST_CASE(hotplug_events), KTEST_CASE(forced_removal),
	    KTEST_CASE(wakeup_and_dependencies), KTEST_CASE(fixture_unload));
