// Binding functions to drivers: identifier tables and their wildcards, an administrator's
// override naming a driver (which then binds without a matching identifier, and keeps every
// other driver off), and what a probe's result does to the binding.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "pci_fixture.h"

static void id_tables(struct ktest *t)
{
	static const struct pci_device_id ids[] = {
		{ PCI_DEVICE(0x1234, 0x0001) },
		{ .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID,
		  .subdevice = PCI_ANY_ID, .class_ = 0x060400, .class_mask = 0xffff00 },
		{ .vendor = 0x8086, .device = PCI_ANY_ID, .subvendor = 0x1af4, .subdevice = PCI_ANY_ID },
		{},
	};
	static const struct {
		u16 vendor, device, subvendor;
		u32 class_;
		int want; // index of the entry, -1 none
	} cases[] = {
		{ 0x1234, 0x0001, 0, 0xff0000, 0 },
		{ 0x1234, 0x0002, 0, 0xff0000, -1 },
		{ 0x1b36, 0x0001, 0, 0x060401, 1 }, // any bridge, whatever its programming interface
		{ 0x1b36, 0x0001, 0, 0x060700, -1 },
		{ 0x8086, 0x7000, 0x1af4, 0x060100, 2 },
		{ 0x8086, 0x7000, 0x1234, 0x060100, -1 },
	};
	struct pci_dev dev = {};

	for (const auto &c : cases) {
		dev.vendor = c.vendor;
		dev.device = c.device;
		dev.subsystem_vendor = c.subvendor;
		dev.class_ = c.class_;
		const struct pci_device_id *id = pci_match_id(ids, &dev);
		int got = id ? (int)(id - ids) : -1;
		KTEST_EXPECT_MSG(t, got == c.want, "%04x:%04x class %06x: entry %d", c.vendor, c.device,
				 c.class_, got);
	}
	KTEST_EXPECT(t, pci_match_id(NULL, &dev) == NULL);
	static const struct pci_device_id none[] = { {} };
	KTEST_EXPECT_EQ(t, pci_dev_present(none), 0);
}

static int probe_result;
static int probes, removes;

static int kt_probe(struct pci_dev *, const struct pci_device_id *)
{
	probes++;
	return probe_result;
}

static void kt_remove(struct pci_dev *)
{
	removes++;
}

static const struct pci_device_id kt_ids[] = {
	{ PCI_DEVICE(0x1234, 0x0050) },
	{},
};

static struct pci_driver kt_table_driver = {
	.name = "ktest-pci-table",
	.id_table = kt_ids,
	.probe = kt_probe,
	.remove = kt_remove,
};

static struct pci_driver kt_override_driver = {
	.name = "ktest-pci-override",
	.id_table = NULL,
	.probe = kt_probe,
	.remove = kt_remove,
};

static void override_binding(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	probe_result = 0;
	probes = removes = 0;
	fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0050, 0xff0000, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x1234, 0x0051, 0xff0000, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(3, 0), 0x1234, 0x0050, 0xff0000, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *matched = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *unmatched = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	struct pci_dev *overridden = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, matched && unmatched && overridden);
	unmatched->driver_override = kstrdup("ktest-pci-override", GFP_KERNEL);
	overridden->driver_override = kstrdup("foo", GFP_KERNEL);
	KTEST_ASSERT(t, pci_register_driver(&kt_table_driver) == 0);
	KTEST_ASSERT(t, pci_register_driver(&kt_override_driver) == 0);
	// Not yet added to their bus: nothing may bind.
	KTEST_EXPECT(t, !matched->driver && !unmatched->driver);
	pci_bus_add_devices(fp->root);
	KTEST_EXPECT(t, matched->driver == &kt_table_driver);
	KTEST_EXPECT(t, unmatched->driver == &kt_override_driver);
	KTEST_EXPECT(t, overridden->driver == NULL);
	KTEST_EXPECT_EQ(t, probes, 2);
	KTEST_EXPECT(t, pci_dev_driver(matched) == &kt_table_driver);
	pci_unregister_driver(&kt_override_driver);
	KTEST_EXPECT(t, unmatched->driver == NULL);
	KTEST_EXPECT_EQ(t, removes, 1);
	pci_unregister_driver(&kt_table_driver);
	KTEST_EXPECT(t, matched->driver == NULL);
	fake_pci_free(fp);
}

static void probe_results(struct ktest *t)
{
	static const struct {
		int ret;
		bool bound;
		bool warned;
	} cases[] = {
		{ 0, true, false },
		{ 1, true, true },
		{ -ENODEV, false, false },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct ktest_log log;

		KTEST_ASSERT(t, fp);
		fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0050, 0xff0000, 0);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		pci_bus_add_devices(fp->root);
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		probe_result = c.ret;
		ktest_log_start(&log);
		KTEST_ASSERT(t, pci_register_driver(&kt_table_driver) == 0);
		KTEST_EXPECT_MSG(t, (dev->driver != NULL) == c.bound, "probe %d: driver %p", c.ret,
				 dev->driver);
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "Driver probe function unexpectedly returned 1") == 1) ==
					 c.warned, "probe %d: warning", c.ret);
		pci_unregister_driver(&kt_table_driver);
		fake_pci_free(fp);
	}
}

KTEST_SUITE(pci_driver, KTEST_CASE(id_tables), KTEST_CASE(override_binding),
	    KTEST_CASE(probe_results));
