// The "pcieport" driver: binds every PCI Express root, upstream and downstream port, hands its
// services to the port bus and fans recovery and power calls out to them.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/dmi.h>
#include <norvo/pm.h>
#include <norvo/string.h>
#include "portdrv.h"

bool pcie_ports_disabled;
bool pcie_ports_auto = true;

static int __init pcie_port_setup(char *str)
{
	if (!strncmp(str, "compat", 6)) {
		pcie_ports_disabled = true;
	} else if (!strncmp(str, "native", 6)) {
		pcie_ports_disabled = false;
		pcie_ports_auto = false;
	} else if (!strncmp(str, "auto", 4)) {
		pcie_ports_disabled = false;
		pcie_ports_auto = true;
	}
	return 1;
}
__setup("pcie_ports=", pcie_port_setup);

static int pcie_port_resume_noirq(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	// A PME that arrived while the machine slept would otherwise block the next one.
	if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
		pcie_capability_write_dword(pdev, PCI_EXP_RTSTA, PORT_EXP_RTSTA_PME);
	return 0;
}

static const struct dev_pm_ops pcie_portdrv_pm_ops = {
	.suspend = pcie_port_device_suspend,
	.resume = pcie_port_device_resume,
	.freeze = pcie_port_device_suspend,
	.thaw = pcie_port_device_resume,
	.poweroff = pcie_port_device_suspend,
	.restore = pcie_port_device_resume,
	.resume_noirq = pcie_port_resume_noirq,
};

static int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	if (!pci_is_pcie(dev) || (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT &&
				  pci_pcie_type(dev) != PCI_EXP_TYPE_UPSTREAM &&
				  pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM))
		return -ENODEV;
	int status = pcie_port_device_register(dev);
	if (status)
		return status;
	pci_save_state(dev);
	// Ports never go to D3cold unless user space allows it.
	dev->d3cold_allowed = 0;
	return 0;
}

static void pcie_portdrv_remove(struct pci_dev *dev)
{
	pcie_port_device_remove(dev);
}

// The handlers of the port's services, one step of the recovery at a time.
struct port_err_walk {
	pci_ers_result_t result;
	enum pci_channel_state state;
	int step; // 0 error_detected, 1 mmio_enabled, 2 slot_reset, 3 resume
};

static int port_err_iter(struct device *device, void *data)
{
	struct port_err_walk *w = (struct port_err_walk *)data;

	if (device->bus != &pcie_port_bus_type || !device->driver)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(device->driver);
	const struct pci_error_handlers *err = driver->err_handler;
	if (!err)
		return 0;
	struct pci_dev *port = to_pcie_device(device)->port;
	switch (w->step) {
	case 0:
		if (err->error_detected)
			w->result = merge_result(w->result, err->error_detected(port, w->state));
		break;
	case 1:
		if (err->mmio_enabled)
			w->result = merge_result(w->result, err->mmio_enabled(port));
		break;
	case 2:
		if (err->slot_reset)
			w->result = merge_result(w->result, err->slot_reset(port));
		break;
	default:
		if (err->resume)
			err->resume(port);
		break;
	}
	return 0;
}

static pci_ers_result_t port_err_walk(struct pci_dev *dev, int step, pci_ers_result_t start,
				      enum pci_channel_state state)
{
	struct port_err_walk w = { start, state, step };

	device_for_each_child(&dev->dev, &w, port_err_iter);
	return w.result;
}

static pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev,
						    enum pci_channel_state error)
{
	return port_err_walk(dev, 0, PCI_ERS_RESULT_CAN_RECOVER, error);
}

static pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
	return port_err_walk(dev, 1, PCI_ERS_RESULT_RECOVERED, pci_channel_io_normal);
}

static pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
	// A frozen port lost its configuration with the link: bring it back before its services.
	if (dev->error_state == pci_channel_io_frozen) {
		dev->state_saved = 1;
		pci_restore_state(dev);
		if (!pci_enable_device(dev))
			pci_set_master(dev);
		pci_enable_pcie_error_reporting(dev);
	}
	return port_err_walk(dev, 2, PCI_ERS_RESULT_RECOVERED, pci_channel_io_normal);
}

static void pcie_portdrv_err_resume(struct pci_dev *dev)
{
	port_err_walk(dev, 3, PCI_ERS_RESULT_RECOVERED, pci_channel_io_normal);
}

static const struct pci_device_id port_pci_ids[] = {
	// Every PCI-to-PCI bridge with programming interface 0; the probe keeps the PCIe ports.
	{ .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID,
	  .subdevice = PCI_ANY_ID, .class_ = 0x060400, .class_mask = 0xffffffff },
	{},
};

static const struct pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_portdrv_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.link_reset = NULL,
	.slot_reset = pcie_portdrv_slot_reset,
	.reset_notify = NULL,
	.resume = pcie_portdrv_err_resume,
};

static struct pci_driver pcie_portdriver = {
	.name = "pcieport",
	.id_table = port_pci_ids,
	.probe = pcie_portdrv_probe,
	.remove = pcie_portdrv_remove,
	.err_handler = &pcie_portdrv_err_handler,
};

static int __init dmi_pcie_pme_disable_msi(const struct dmi_system_id *d)
{
	pr_notice("%s detected: will not use MSI for PCIe PME signaling\n", d->ident);
	pcie_pme_msi_disabled = true;
	return 0;
}

static const struct dmi_system_id pcie_portdrv_dmi_table[] __initconst = {
	{
		.callback = dmi_pcie_pme_disable_msi,
		.ident = "MSI Wind U-100",
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
			     DMI_MATCH(DMI_PRODUCT_NAME, "U-100") },
	},
	{},
};

// The bus comes up before the device level, so that the service drivers, registered at that
// level in whatever order, all find it.
static bool pcie_port_bus_ready;

static int __init pcie_port_bus_init(void)
{
	if (pcie_ports_disabled)
		return 0;
	dmi_check_system(pcie_portdrv_dmi_table);
	int retval = pcie_port_bus_register();
	if (retval) {
		printk(KERN_WARNING "PCIE: bus_register error: %d\n", retval);
		return retval;
	}
	pcie_port_bus_ready = true;
	return 0;
}
subsys_initcall(pcie_port_bus_init);

static int __init pcie_portdrv_init(void)
{
	pcie_portdriver.driver.pm = &pcie_portdrv_pm_ops;
	if (pcie_ports_disabled)
		return pci_register_driver(&pcie_portdriver);
	if (!pcie_port_bus_ready)
		return -ENODEV;
	int retval = __pci_register_driver(&pcie_portdriver, NULL, "pcieportdrv");
	if (retval) {
		pcie_port_bus_unregister();
		pcie_port_bus_ready = false;
	}
	return retval;
}
device_initcall(pcie_portdrv_init);
