// The port-service bus: which services a PCI Express port offers and the platform lets us own,
// one interrupt per service, one child device per service, and the service drivers matched to
// them by service and port type.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/msi.h>
#include <norvo/acpi.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include "portdrv.h"

// Works out which services a port can run, gives each an interrupt and publishes it as a child
// device that a service driver can bind to. Registration takes a mask from the discovery step,
// which also quiets the matching hardware sources, then allocates interrupts, then creates the
// children. MSI-X is tried first, then MSI or the port's own line, and a port left with no
// interrupt keeps only services that can do without one. Removal undoes this in reverse, while
// suspend and resume walk the same children. The two flags below are set from the command line and
// read when interrupts are allocated.
bool pciehp_msi_disabled;
bool pcie_pme_msi_disabled;

static int __init pciehp_setup(char *str)
{
	// Only the first five characters count, so "nomsi" followed by other text matches too. Any
	// other value is ignored.
	if (!strncmp(str, "nomsi", 5))
		pciehp_msi_disabled = true;
	// A __setup handler returns 1 to mark the option as consumed.
	return 1;
}
__setup("pcie_hp=", pciehp_setup);

static int __init pcie_pme_setup(char *str)
{
	if (!strncmp(str, "nomsi", 5))
		pcie_pme_msi_disabled = true;
	return 1;
}
__setup("pcie_pme=", pcie_pme_setup);

// The platform's answer comes from the host bridge, whose native_* bits the firmware's _OSC
// grant clears for what it keeps.
int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask)
{
	// Without ACPI there is no firmware grant to apply, so the caller's mask stands as it was
	// passed in.
	if (acpi_disabled)
		return 0;
	struct pci_host_bridge *host = pci_find_host_bridge(port->bus);
	if (!host)
		return -EINVAL;
	*srv_mask = PCIE_PORT_SERVICE_VC;
	if (host->native_pcie_hotplug)
		*srv_mask |= PCIE_PORT_SERVICE_HP;
	if (host->native_pme)
		*srv_mask |= PCIE_PORT_SERVICE_PME;
	if (host->native_aer)
		*srv_mask |= PCIE_PORT_SERVICE_AER;
	return 0;
}

// The index in the first nvec slots of entries holding table entry e; appended when absent.
static int pcie_port_msix_add_entry(struct msix_entry *entries, int e, int nvec)
{
	for (int i = 0; i < nvec; i++)
		if (entries[i].entry == e)
			return i;
	entries[nvec].entry = (u16)e;
	return nvec;
}

// Fills vectors[] by service shift, -1 for a service without a vector. A nonzero return sends
// init_service_irqs() on to MSI, so every failure path has to leave MSI-X disabled.
static int pcie_port_enable_msix(struct pci_dev *dev, int *vectors, int mask)
{
	int nr = pci_msix_vec_count(dev);
	if (nr < 0)
		return nr;
	// Both message number fields read below are five bits wide, so no service can name an entry
	// above 31.
	if (nr > 32)
		nr = 32;
	struct msix_entry *msix = (struct msix_entry *)kcalloc((size_t)nr, sizeof(*msix), GFP_KERNEL);
	if (!msix)
		return -ENOMEM;
	for (int i = 0; i < nr; i++)
		msix[i].entry = (u16)i;
	// With minimum and maximum equal the call gives all nr vectors or an error, never a part of
	// them.
	int status = pci_enable_msix_range(dev, msix, nr, nr);
	if (status < 0) {
		kfree(msix);
		return status;
	}

	// Holds slots in msix[], not table entries; -1 marks a service that was not asked for.
	int idx[PCIE_PORT_DEVICE_MAXSERVICES] = { -1, -1, -1, -1 };
	int nvec = 0;
	if (mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
		u16 flags = 0;
		pcie_capability_read_word(dev, PCI_EXP_FLAGS, &flags);
		// Flags of 0x0400 give 0x0400 >> 9 = 2, so the port signals through table entry 2.
		int entry = (flags & PORT_EXP_FLAGS_IRQ) >> 9;
		if (entry >= nr)
			goto bad;
		int i = pcie_port_msix_add_entry(msix, entry, nvec);
		if (i == nvec)
			nvec++;
		// PME and hot-plug always share one vector.
		idx[PCIE_PORT_SERVICE_PME_SHIFT] = i;
		idx[PCIE_PORT_SERVICE_HP_SHIFT] = i;
	}
	if (mask & PCIE_PORT_SERVICE_AER) {
		int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
		u32 reg32 = 0;
		if (pos)
			pci_read_config_dword(dev, pos + PORT_ERR_ROOT_STATUS, &reg32);
		// The top five bits of Root Error Status name the AER entry: 0x10000000 >> 27 = 2. If PME
		// and hot-plug already put entry 2 in slot 0, the lookup returns 0, nvec stays 1 and all
		// three share a vector.
		int entry = (int)(reg32 >> 27);
		if (entry >= nr)
			goto bad;
		int i = pcie_port_msix_add_entry(msix, entry, nvec);
		if (i == nvec)
			nvec++;
		idx[PCIE_PORT_SERVICE_AER_SHIFT] = i;
	}
	// Only the vectors the services use stay allocated.
	if (nvec != nr) {
		// MSI-X has to be off before it can be enabled again with a different number of vectors.
		pci_disable_msix(dev);
		status = pci_enable_msix_range(dev, msix, nvec, nvec);
		if (status < 0) {
			kfree(msix);
			return status;
		}
	}
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		vectors[i] = idx[i] >= 0 ? (int)msix[idx[i]].vector : -1;
	kfree(msix);
	return 0;
// The port named an entry outside the table that was enabled.
bad:
	pci_disable_msix(dev);
	kfree(msix);
	return -EIO;
}

// Fills irqs[] by service shift and returns 0 once the port has an interrupt. On -ENODEV all slots
// are -1.
static int init_service_irqs(struct pci_dev *dev, int *irqs, int mask)
{
	int irq = -1;

	// A "nomsi" flag counts only if the port offers that service, but then it takes the whole port
	// off MSI and MSI-X, AER included, because the services are set up together.
	if (!((mask & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled) &&
	    !((mask & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled)) {
		if (!pcie_port_enable_msix(dev, irqs, mask))
			return 0;
		// A port without MSI can still use its own line; dev->irq of 0 means it has none.
		if (!pci_enable_msi_range(dev, 1, 1) || dev->irq)
			irq = (int)dev->irq;
	} else if (dev->irq) {
		irq = (int)dev->irq;
	}
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		irqs[i] = irq;
	// VC takes no interrupt, so the shared number is withdrawn from its slot.
	irqs[PCIE_PORT_SERVICE_VC_SHIFT] = -1;
	return irq < 0 ? -ENODEV : 0;
}

// Does nothing when the port runs on its own line, so it suits every outcome of
// init_service_irqs().
static void cleanup_service_irqs(struct pci_dev *dev)
{
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	else if (dev->msi_enabled)
		pci_disable_msi(dev);
}

// Not a plain query: each of hot-plug, AER and PME that is accepted also has its enables cleared
// in the port. A service that is refused keeps its settings, since the firmware may be using it.
int get_port_device_capability(struct pci_dev *dev)
{
	int services = 0;

	if (pcie_ports_disabled)
		return 0;
	int cap_mask = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
	if (pci_aer_available())
		cap_mask |= PCIE_PORT_SERVICE_AER;
	// Only "auto" mode asks the platform; "native" keeps the mask built above.
	if (pcie_ports_auto && pcie_port_acpi_setup(dev, &cap_mask))
		return 0;

	// Hot-plug needs both an implemented slot and the hot-plug capable bit in Slot Capabilities.
	if ((cap_mask & PCIE_PORT_SERVICE_HP) && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT)) {
		u32 reg32 = 0;
		pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &reg32);
		if (reg32 & PCI_EXP_SLTCAP_HPC) {
			services |= PCIE_PORT_SERVICE_HP;
			// Firmware may have left them on; the hot-plug driver turns them on itself.
			pcie_capability_clear_and_set_word(dev, PCI_EXP_SLTCTL,
							   PORT_EXP_SLTCTL_CCIE | PORT_EXP_SLTCTL_HPIE, 0);
		}
	}
	if ((cap_mask & PCIE_PORT_SERVICE_AER) && pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR)) {
		services |= PCIE_PORT_SERVICE_AER;
		// Reporting stays off until the AER service is ready to take the errors.
		pci_disable_pcie_error_reporting(dev);
	}
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
		services |= PCIE_PORT_SERVICE_VC;
	if ((cap_mask & PCIE_PORT_SERVICE_PME) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
		services |= PCIE_PORT_SERVICE_PME;
		// Off until the PME service owns the interrupt.
		pcie_pme_interrupt_enable(dev, false);
	}
	return services;
}

// Runs when the last reference goes, which may be later than device_unregister().
static void release_pcie_device(struct device *dev)
{
	kfree(to_pcie_device(dev));
}

static int pcie_device_init(struct pci_dev *pdev, int service, int irq)
{
	struct pcie_device *pcie = (struct pcie_device *)kzalloc(sizeof(*pcie), GFP_KERNEL);

	if (!pcie)
		return -ENOMEM;
	pcie->port = pdev;
	pcie->irq = irq;
	pcie->service = (u32)service;

	struct device *device = &pcie->device;
	device->bus = &pcie_port_bus_type;
	device->release = release_pcie_device;
	// The suffix is the port type counted from root port in the high digit and the service bit in
	// the low one: VC (8) on an upstream port (5) gives (5 - 4) << 4 | 8 = 0x18, "pcie18".
	dev_set_name(device, "%s:pcie%02x", pci_name(pdev),
		     (pci_pcie_type(pdev) - PCI_EXP_TYPE_ROOT_PORT) << 4 | service);
	device->parent = &pdev->dev;
	device->power.async_suspend = 1;
	int retval = device_register(device);
	if (retval) {
		// After device_register() even a failed device is reference counted, so it is freed
		// through release_pcie_device() and not by kfree() here.
		put_device(device);
		return retval;
	}
	return 0;
}

int pcie_port_device_register(struct pci_dev *dev)
{
	int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
	int status = pci_enable_device(dev);

	if (status)
		return status;
	int capabilities = get_port_device_capability(dev);
	// Success with no children: the port stays bound and enabled until pcie_port_device_remove().
	if (!capabilities)
		return 0;
	pci_set_master(dev);
	if (init_service_irqs(dev, irqs, capabilities)) {
		// Hot-plug can poll and VC needs no interrupt; the others cannot work.
		capabilities &= PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
		if (!capabilities) {
			pci_disable_device(dev);
			return -ENODEV;
		}
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
			irqs[i] = -1;
	}

	int nr_service = 0;
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
		int service = 1 << i;
		if (!(capabilities & service))
			continue;
		// One child failing does not stop the others; the port is given up only if none could be
		// created.
		if (!pcie_device_init(dev, service, irqs[i]))
			nr_service++;
	}
	if (!nr_service) {
		cleanup_service_irqs(dev);
		pci_disable_device(dev);
		return -ENODEV;
	}
	return 0;
}

static int remove_iter(struct device *dev, void *)
{
	// Other kinds of device can hang below the port, and to_pcie_device() is valid only for those
	// on this bus.
	if (dev->bus == &pcie_port_bus_type)
		device_unregister(dev);
	return 0;
}

void pcie_port_device_remove(struct pci_dev *dev)
{
	// Children go first, so that the service drivers' remove callbacks run before the interrupts
	// are released.
	device_for_each_child(&dev->dev, NULL, remove_iter);
	cleanup_service_irqs(dev);
	pci_disable_device(dev);
}

static int find_service_iter(struct device *dev, void *data)
{
	// Compares for equality, so srv must be a single service bit and not a mask.
	return dev->bus == &pcie_port_bus_type && to_pcie_device(dev)->service == *(u32 *)data;
}

struct pcie_device *pcie_port_find_service(struct pci_dev *port, u32 srv)
{
	struct device *dev = device_find_child(&port->dev, &srv, find_service_iter);

	if (!dev)
		return NULL;
	// The child lives as long as the port's binding; callers hold the port.
	put_device(dev);
	return to_pcie_device(dev);
}

static int suspend_iter(struct device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type && dev->driver) {
		struct pcie_port_service_driver *drv = to_service_driver(dev->driver);
		if (drv->suspend)
			drv->suspend(to_pcie_device(dev));
	}
	// A nonzero return would end device_for_each_child() and leave the remaining services running.
	return 0;
}

int pcie_port_device_suspend(struct device *dev)
{
	return device_for_each_child(dev, NULL, suspend_iter);
}

static int resume_iter(struct device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type && dev->driver) {
		struct pcie_port_service_driver *drv = to_service_driver(dev->driver);
		if (drv->resume)
			drv->resume(to_pcie_device(dev));
	}
	return 0;
}

int pcie_port_device_resume(struct device *dev)
{
	return device_for_each_child(dev, NULL, resume_iter);
}

static int pcie_port_probe_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return -ENODEV;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (!driver->probe)
		return -ENODEV;
	struct pcie_device *pciedev = to_pcie_device(dev);
	int status = driver->probe(pciedev);
	if (status)
		return status;
	dev_dbg(dev, "service driver %s loaded\n", driver->name);
	// Keeps the child alive while it is bound; pcie_port_remove_service() drops this after the
	// driver's remove callback.
	get_device(dev);
	return 0;
}

static int pcie_port_remove_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->remove) {
		dev_dbg(dev, "unloading service driver %s\n", driver->name);
		driver->remove(to_pcie_device(dev));
		put_device(dev);
	}
	return 0;
}

static void pcie_port_shutdown_service(struct device *)
{
}

// The bus test comes before the casts, which hold only for this bus's devices and drivers. The
// service must be equal and the port type equal or PCIE_ANY_PORT, so a root port (4) driver is not
// offered an upstream port (5).
static int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
	if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
		return 0;
	struct pcie_device *pciedev = to_pcie_device(dev);
	struct pcie_port_service_driver *driver = to_service_driver(drv);
	if (driver->service != pciedev->service)
		return 0;
	return driver->port_type == PCIE_ANY_PORT || driver->port_type == pci_pcie_type(pciedev->port);
}

struct bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.match = pcie_port_bus_match,
};

int pcie_port_bus_register(void)
{
	return bus_register(&pcie_port_bus_type);
}

void pcie_port_bus_unregister(void)
{
	bus_unregister(&pcie_port_bus_type);
}

int pcie_port_service_register(struct pcie_port_service_driver *drv)
{
	// In this mode pcie_port_bus_init() does not register the bus, so there is nothing to attach a
	// driver to.
	if (pcie_ports_disabled)
		return -ENODEV;
	drv->driver.name = drv->name;
	drv->driver.bus = &pcie_port_bus_type;
	// The driver core calls these wrappers, which convert the device and pass on to the service
	// driver's own callbacks.
	drv->driver.probe = pcie_port_probe_service;
	drv->driver.remove = pcie_port_remove_service;
	drv->driver.shutdown = pcie_port_shutdown_service;
	return driver_register(&drv->driver);
}

void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
	driver_unregister(&drv->driver);
}
