// PCI Express ports of the machine (q35 with pcie-root-ports, a network card with AER below the
// first): the services each port is given, as /sys/bus/pci_express shows them; with
// "pcie_ports=compat" none at all. A non-fatal error injected from the host's monitor into the
// card, bound to a driver with error handlers, is logged and ends in recovery with the
// handlers called in order.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include "portdrv.h"

// Checks the port services from two sides, then one whole error recovery. services_listed works
// out from registers and platform grants what each root port should have, and compares that with
// sysfs and with the devices on the service bus. nonfatal_recovery_on_endpoint moves the card to a
// test driver whose callbacks record themselves in the shared nic structure, waits for the
// injected error, and then reads the kernel log and that record. The card is handed back to normal
// driver matching at the end.
#define SYS "/sys-pcie-test"

static int print_service(struct device *dev, void *count)
{
	// Prints one line per service device and counts it; returning zero lets the bus iteration go
	// on.
	printk("pcie: %s (%s)\n", dev_name(dev), dev->driver ? dev->driver->name : "no driver");
	(*(int *)count)++;
	return 0;
}

// The services the port's registers offer and the platform grants, found independently of
// the port driver's own discovery.
static int offered_services(struct pci_dev *port)
{
	struct pci_host_bridge *host = pci_find_host_bridge(port->bus);
	int want = 0;
	u32 sltcap = 0;

	pcie_capability_read_dword(port, PCI_EXP_SLTCAP, &sltcap);
	if (pcie_ports_disabled)
		return 0;
	// In automatic mode the platform must have granted the service through the host bridge's
	// native flag; otherwise the hardware's capability is enough. The same condition guards AER
	// and hot-plug below, while VC needs no grant.
	if (pci_pcie_type(port) == PCI_EXP_TYPE_ROOT_PORT && (!pcie_ports_auto || host->native_pme))
		want |= PCIE_PORT_SERVICE_PME;
	if (pci_find_ext_capability(port, PORT_EXT_CAP_ID_ERR) && pci_aer_available() &&
	    (!pcie_ports_auto || host->native_aer))
		want |= PCIE_PORT_SERVICE_AER;
	if ((port->pcie_flags_reg & PCI_EXP_FLAGS_SLOT) && (sltcap & PCI_EXP_SLTCAP_HPC) &&
	    (!pcie_ports_auto || host->native_pcie_hotplug))
		want |= PCIE_PORT_SERVICE_HP;
	if (pci_find_ext_capability(port, PCI_EXT_CAP_ID_VC))
		want |= PCIE_PORT_SERVICE_VC;
	return want;
}

static void services_listed(struct ktest *t)
{
	struct pci_dev *port = NULL;
	int ports = 0, children = 0, printed = 0;

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	// pci_get_class drops the reference on the port passed in and takes one on the port returned,
	// so the continue below leaks nothing and no reference is left once the loop ends with NULL.
	while ((port = pci_get_class(0x060400, port)) != NULL) {
		if (!pci_is_pcie(port) || pci_pcie_type(port) != PCI_EXP_TYPE_ROOT_PORT)
			continue;
		ports++;
		KTEST_EXPECT_MSG(t, port->driver && !strcmp(port->driver->name, "pcieport"),
				 "%s not bound to pcieport", pci_name(port));
		int want = offered_services(port);
		for (int bit = 0; bit < PCIE_PORT_DEVICE_MAXSERVICES; bit++) {
			char path[96];
			// The device name ends in the service's bit as two hex digits: bit 0 gives pcie01, bit
			// 3 gives pcie08.
			snprintf(path, sizeof(path), SYS "/bus/pci_express/devices/%s:pcie%02x",
				 pci_name(port), 1 << bit);
			bool listed = ktest_mode_of(path) != 0;
			// The shift binds tighter than the mask, and the double negation makes the result 0 or
			// 1 to match the bool: want 5 with bit 2 gives 4, hence 1. A surplus service fails
			// just as a missing one does.
			KTEST_EXPECT_MSG(t, listed == !!(want & 1 << bit), "%s: listed %d, offered %d",
					 path, listed, !!(want & 1 << bit));
			children += listed;
		}
	}
	KTEST_EXPECT(t, ports >= 2);
	if (!pcie_ports_disabled)
		bus_for_each_dev(&pcie_port_bus_type, NULL, &printed, print_service);
	// Services found by path and devices found on the bus must agree in number, so a service
	// device belonging to anything but these root ports fails here.
	KTEST_EXPECT_EQ(t, printed, children);
	if (!children)
		printk("pcie: no services\n");
	static struct pcie_port_service_driver probe_drv = {
		.name = "ktest-pcie-register",
		.probe = NULL, .remove = NULL, .suspend = NULL, .resume = NULL,
		.err_handler = NULL, .reset_link = NULL,
		.port_type = PCIE_ANY_PORT, .service = PCIE_PORT_SERVICE_VC, .driver = {},
	};
	int rc = pcie_port_service_register(&probe_drv);
	KTEST_EXPECT_EQ(t, rc, pcie_ports_disabled ? -ENODEV : 0);
	if (!rc)
		pcie_port_service_unregister(&probe_drv);
}

// Waits (up to 3 s of guest time) until the log since r has want; the count seen.
// The line that the host's injected error brings.
static int wait_for_line(struct ktest_log *r, const char *want)
{
	int n;

	// The assignment inside the condition keeps the last count in n, so a wait that runs out
	// returns 0 and the caller's expectation fails.
	KTEST_WAIT_FOR_HOST((n = ktest_log_count_from(r, want)));
	return n;
}

static struct {
	char calls[96];
	int state;
	bool probed;
} nic;

static void nic_note(const char *what)
{
	size_t len = strlen(nic.calls);
	// Appends at the current end, bounded by the space left. The full sequence of four names takes
	// 45 characters of the 96.
	snprintf(nic.calls + len, sizeof(nic.calls) - len, "%s%s", len ? " " : "", what);
}

static pci_ers_result_t nic_error_detected(struct pci_dev *, enum pci_channel_state state)
{
	nic.state = state;
	nic_note("error_detected");
	return PCI_ERS_RESULT_CAN_RECOVER;
}

static pci_ers_result_t nic_mmio_enabled(struct pci_dev *)
{
	nic_note("mmio_enabled");
	// Asking for a reset here, after CAN_RECOVER in the first step, leads a single error through
	// all four handlers.
	return PCI_ERS_RESULT_NEED_RESET;
}

static pci_ers_result_t nic_slot_reset(struct pci_dev *)
{
	nic_note("slot_reset");
	return PCI_ERS_RESULT_RECOVERED;
}

static void nic_resume(struct pci_dev *)
{
	nic_note("resume");
}

static const struct pci_error_handlers nic_err_handlers = {
	.error_detected = nic_error_detected,
	.mmio_enabled = nic_mmio_enabled,
	.link_reset = NULL,
	.slot_reset = nic_slot_reset,
	.reset_notify = NULL,
	.resume = nic_resume,
};

static int nic_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int rc = pci_enable_device(dev);

	if (rc)
		return rc;
	nic.probed = pci_enable_pcie_error_reporting(dev) == 0;
	return 0;
}

static void nic_remove(struct pci_dev *dev)
{
	pci_disable_pcie_error_reporting(dev);
	pci_disable_device(dev);
}

// Holding only the terminator, the table matches no device; the driver binds solely through the
// card's driver_override.
static const struct pci_device_id nic_ids[] = {
	{},
};

static struct pci_driver nic_driver = {
	.name = "ktest-aer-nic",
	.id_table = nic_ids,
	.probe = nic_probe,
	.remove = nic_remove,
	.err_handler = &nic_err_handlers,
};

static void nonfatal_recovery_on_endpoint(struct ktest *t)
{
	struct ktest_log log;

	memset(&nic, 0, sizeof(nic));
	struct pci_dev *pdev = pci_get_domain_bus_and_slot(0, 1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, pdev);
	// Whatever driver the card has at boot gives way to the test's.
	pdev->driver_override = kstrdup("ktest-aer-nic", GFP_KERNEL);
	// Must come before the registration, which probes only devices that have no driver.
	device_release_driver(&pdev->dev);
	KTEST_ASSERT(t, pci_register_driver(&nic_driver) == 0);
	KTEST_EXPECT(t, nic.probed);
	KTEST_EXPECT(t, pdev->driver == &nic_driver);
	ktest_log_start(&log);
	printk("pcie: inject a non-fatal error\n");
	// Waits for the part common to both outcomes, so a failed recovery ends the wait at once and
	// the next check reports it. The line is logged after the resume walk, so nic.calls is
	// complete by then.
	KTEST_EXPECT_EQ(t, wait_for_line(&log, "AER: Device recovery"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "AER: Device recovery successful"), 1);
	// The id is the card's requester ID: bus 1 in the high byte, device 0 function 0 in the low
	// one.
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"AER: Uncorrected (Non-Fatal) error received: id=0100"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"PCIe Bus Error: severity=Uncorrected (Non-Fatal), "
			"type=Transaction Layer, id=0100(Receiver ID)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "   [12] Poisoned TLP           (First)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "  TLP Header: "), 1);
	KTEST_EXPECT_MSG(t, !strcmp(nic.calls, "error_detected mmio_enabled slot_reset resume"),
			 "calls: %s", nic.calls);
	KTEST_EXPECT_EQ(t, nic.state, (int)pci_channel_io_normal);
	KTEST_EXPECT_EQ(t, pdev->error_state, (int)pci_channel_io_normal);
	printk("pcie: recovery called %s\n", nic.calls);
	pci_unregister_driver(&nic_driver);
	// The override has to go before device_attach, or the card would still match only the test
	// driver's name. A result of 0, no driver found, is accepted too.
	kfree(pdev->driver_override);
	pdev->driver_override = NULL;
	KTEST_EXPECT(t, device_attach(&pdev->dev) >= 0);
	pci_dev_put(pdev);
}

KTEST_SUITE(crash_pcie_ports, KTEST_CASE(services_listed),
	    KTEST_CASE(nonfatal_recovery_on_endpoint));
