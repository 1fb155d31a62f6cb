// The port-service bus on fake PCI Express ports: which services a port is given (its slot,
// capabilities, type, the platform's grant and the "pcie_ports=" mode) and what taking one
// switches off, the children's names and interrupts, and service drivers matched by service and
// port type, probed and removed with the port.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include "../pcie_fixture.h"
#include "portdrv.h"

#define EXP 0x40
#define AER_POS 0x100
#define VC_POS 0x140

enum { P_SLOT = 1, P_HPC = 2, P_AER = 4, P_VC = 8 };

// A port at 00:01.0 bridging to bus 1, with the features asked for and the enables firmware
// may have left on (slot interrupts, error reporting, PME interrupt).
static struct fake_fn *port_fixture(struct fake_pci *fp, int type, int features)
{
	struct fake_fn *fn = fake_pcie_port(fp, 0, PCI_DEVFN(1, 0), type, 1, 1,
					    (features & P_SLOT) ? PCI_EXP_FLAGS_SLOT : 0);
	if (!fn)
		return NULL;
	if (features & P_HPC)
		fake_pci_set(fn, EXP + PCI_EXP_SLTCAP, 4, PCI_EXP_SLTCAP_HPC);
	fake_pci_set(fn, EXP + PCI_EXP_SLTCTL, 2, PORT_EXP_SLTCTL_CCIE | PORT_EXP_SLTCTL_HPIE);
	fake_pci_set(fn, EXP + PCI_EXP_DEVCTL, 2, PORT_EXP_DEVCTL_ERR_ENABLES);
	fake_pci_set(fn, EXP + PCI_EXP_RTCTL, 2, PORT_EXP_RTCTL_PMEIE);
	int next = AER_POS;
	if (features & P_AER) {
		fake_pcie_ext_cap(fn, next, PORT_EXT_CAP_ID_ERR, (features & P_VC) ? VC_POS : 0);
		next = VC_POS;
	}
	if (features & P_VC)
		fake_pcie_ext_cap(fn, next, PCI_EXT_CAP_ID_VC, 0);
	return fn;
}

static void service_discovery(struct ktest *t)
{
	enum { PME = PCIE_PORT_SERVICE_PME, AER = PCIE_PORT_SERVICE_AER,
	       HP = PCIE_PORT_SERVICE_HP, VC = PCIE_PORT_SERVICE_VC };
	static const struct {
		int type, features;
		bool disabled, autom;
		int native; // host bridge grants: bit 0 hot-plug, 1 PME, 2 AER
		int want;
	} cases[] = {
		{ 4, P_SLOT | P_HPC | P_AER | P_VC, false, true, 7, PME | AER | HP | VC },
		{ 4, P_SLOT | P_AER, false, true, 7, PME | AER }, // a slot without hot-plug
		{ 4, P_HPC, false, true, 7, PME },                 // hot-plug but no slot implemented
		{ 5, P_VC, false, true, 7, VC },
		{ 6, P_SLOT | P_HPC | P_AER, false, true, 7, AER | HP }, // PME only on root ports
		// The firmware keeps AER, hot-plug or PME: "auto" obeys, "native" does not.
		{ 4, P_SLOT | P_HPC | P_AER | P_VC, false, true, 3, PME | HP | VC },
		{ 4, P_SLOT | P_HPC | P_AER | P_VC, false, false, 3, PME | AER | HP | VC },
		{ 4, P_SLOT | P_HPC | P_AER | P_VC, false, true, 4, AER | VC },
		{ 4, P_SLOT | P_HPC | P_AER | P_VC, true, true, 7, 0 }, // "compat"
	};
	bool old_disabled = pcie_ports_disabled, old_auto = pcie_ports_auto;

	KTEST_ASSERT(t, pci_aer_available());
	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = port_fixture(fp, c.type, c.features);
		KTEST_ASSERT(t, fn && fake_pci_scan(fp));
		struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port);
		struct pci_host_bridge *host = pci_find_host_bridge(port->bus);
		KTEST_ASSERT(t, host);
		host->native_pcie_hotplug = c.native & 1;
		host->native_pme = (c.native >> 1) & 1;
		host->native_aer = (c.native >> 2) & 1;
		pcie_ports_disabled = c.disabled;
		pcie_ports_auto = c.autom;
		int got = get_port_device_capability(port);
		pcie_ports_disabled = old_disabled;
		pcie_ports_auto = old_auto;
		KTEST_EXPECT_MSG(t, got == c.want, "type %d features %x native %d auto %d: %x, want %x",
				 c.type, c.features, c.native, c.autom, got, c.want);
		// Taking a service switches off what firmware left on, and only then.
		u32 sltctl = fake_pci_get(fn, EXP + PCI_EXP_SLTCTL, 2);
		u32 devctl = fake_pci_get(fn, EXP + PCI_EXP_DEVCTL, 2);
		u32 rtctl = fake_pci_get(fn, EXP + PCI_EXP_RTCTL, 2);
		KTEST_EXPECT_EQ(t, !(sltctl & (PORT_EXP_SLTCTL_CCIE | PORT_EXP_SLTCTL_HPIE)),
				!!(got & HP));
		KTEST_EXPECT_EQ(t, !(devctl & PORT_EXP_DEVCTL_ERR_ENABLES), !!(got & AER));
		KTEST_EXPECT_EQ(t, !(rtctl & PORT_EXP_RTCTL_PMEIE), !!(got & PME));
		fake_pci_free(fp);
	}
}

static int kt_srv_probes, kt_srv_removes;
static struct pcie_device *kt_srv_last;

static int kt_srv_probe(struct pcie_device *dev)
{
	kt_srv_probes++;
	kt_srv_last = dev;
	return 0;
}

static void kt_srv_remove(struct pcie_device *)
{
	kt_srv_removes++;
}

static struct pcie_port_service_driver kt_vc_any = {
	.name = "ktest-vc-any",
	.probe = kt_srv_probe,
	.remove = kt_srv_remove,
	.suspend = NULL,
	.resume = NULL,
	.err_handler = NULL,
	.reset_link = NULL,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_VC,
	.driver = {},
};

static struct pcie_port_service_driver kt_vc_root = {
	.name = "ktest-vc-root",
	.probe = kt_srv_probe,
	.remove = kt_srv_remove,
	.suspend = NULL,
	.resume = NULL,
	.err_handler = NULL,
	.reset_link = NULL,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_VC,
	.driver = {},
};

// Ports with only VC, which needs no interrupt: each binds "pcieport" and gets one child, named
// after the port type; a service driver binds the children of its port type only and goes with
// the port.
static void service_children(struct ktest *t)
{
	static const struct {
		int type;
		const char *name;
		bool any_binds, root_binds;
	} cases[] = {
		{ 5, "007e:00:01.0:pcie18", true, false },
		{ 6, "007e:00:01.0:pcie28", true, false },
		{ 4, "007e:00:01.0:pcie08", true, true },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		KTEST_ASSERT(t, port_fixture(fp, c.type, P_VC) && fake_pci_scan(fp));
		struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port);
		kt_srv_probes = kt_srv_removes = 0;
		kt_srv_last = NULL;
		// The root-port driver first, so that on a root port it is the one bound.
		KTEST_ASSERT(t, pcie_port_service_register(&kt_vc_root) == 0);
		pci_bus_add_devices(fp->root);
		KTEST_EXPECT(t, port->driver && !strcmp(port->driver->name, "pcieport"));
		struct pcie_device *srv = pcie_port_find_service(port, PCIE_PORT_SERVICE_VC);
		KTEST_ASSERT(t, srv);
		KTEST_EXPECT_MSG(t, !strcmp(dev_name(&srv->device), c.name), "%s", dev_name(&srv->device));
		KTEST_EXPECT_EQ(t, srv->irq, -1);
		KTEST_EXPECT(t, srv->port == port && srv->device.parent == &port->dev);
		KTEST_EXPECT(t, !pcie_port_find_service(port, PCIE_PORT_SERVICE_AER));
		KTEST_EXPECT_EQ(t, srv->device.driver == &kt_vc_root.driver, c.root_binds);
		KTEST_ASSERT(t, pcie_port_service_register(&kt_vc_any) == 0);
		KTEST_EXPECT_EQ(t, srv->device.driver != NULL, c.any_binds);
		KTEST_EXPECT_EQ(t, kt_srv_probes, 1);
		KTEST_EXPECT(t, kt_srv_last == srv);
		fake_pci_free(fp);
		KTEST_EXPECT_EQ(t, kt_srv_removes, 1);
		pcie_port_service_unregister(&kt_vc_any);
		pcie_port_service_unregister(&kt_vc_root);
	}
}

// "compat": service drivers cannot register.
static void compat_refuses_services(struct ktest *t)
{
	bool old = pcie_ports_disabled;

	pcie_ports_disabled = true;
	int rc = pcie_port_service_register(&kt_vc_any);
	pcie_ports_disabled = old;
	KTEST_EXPECT_EQ(t, rc, -ENODEV);
}

KTEST_SUITE(pcie_portdrv, KTEST_CASE(service_discovery), KTEST_CASE(service_children),
	    KTEST_CASE(compat_refuses_services));
