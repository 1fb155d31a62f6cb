// Native PME: a device that wants to wake sends a PME message to its root port, which records
// the requester in Root Status and raises the port's PME interrupt. The service finds the device
// and has runtime power management resume it, and arms the port for system sleep.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/interrupt.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include <norvo/pm_runtime.h>
#include <norvo/pm_wakeup.h>
#include <asm/processor.h>
#include "portdrv.h"
#include "pme_internal.h"

// PME requests are handled in two stages: the interrupt handler masks the PME interrupt and queues
// a work item, which drains Root Status, looks up each requester and asks for its resume, then
// unmasks the interrupt. A spinlock in the service data guards this exchange together with the
// suspend level. Once suspend has changed that level, the work item stops and leaves the interrupt
// alone. Remove builds on suspend to quiet the port before the data is freed.
void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable)
{
	if (enable)
		pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, 0, PORT_EXP_RTCTL_PMEIE);
	else
		pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, PORT_EXP_RTCTL_PMEIE, 0);
}

static void pcie_clear_root_pme_status(struct pci_dev *dev)
{
	// The status bit is cleared by writing a one, hence it is passed as a bit to set.
	pcie_capability_clear_and_set_dword(dev, PCI_EXP_RTSTA, 0, PORT_EXP_RTSTA_PME);
}

static void pme_wake(struct pci_dev *dev)
{
	dev->pme_poll = 0;
	// Reports a wakeup event that holds off system sleep for 100 ms, time for the resume to get
	// going. The resume is only queued, so this may be called with pci_bus_sem held.
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
}

// Conventional devices below the port cannot send PME messages: the port sends them on their
// behalf, so each must be asked.
static bool pcie_pme_walk_bus(struct pci_bus *bus)
{
	struct pci_dev *dev;
	bool ret = false;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!pci_is_pcie(dev) && pci_check_pme_status(dev)) {
			pme_wake(dev);
			ret = true;
		}
		// The walk goes on after a match, as several devices may be signalling at once. The caller
		// holds pci_bus_sem, so the recursion does not take it again.
		if (dev->subordinate && pcie_pme_walk_bus(dev->subordinate))
			ret = true;
	}
	return ret;
}

static bool pcie_pme_from_pci_bridge(struct pci_bus *bus, u8 devfn)
{
	struct pci_dev *dev = bus->self;
	bool found = false;

	// A PCIe-to-PCI bridge forwards requests under its secondary bus number with device and
	// function 0, so another devfn cannot stand for the bridge.
	if (devfn)
		return false;
	if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_PCI_BRIDGE) {
		down_read(&pci_bus_sem);
		found = pcie_pme_walk_bus(bus);
		up_read(&pci_bus_sem);
	}
	return found;
}

void pcie_pme_handle_request(struct pci_dev *port, u16 req_id)
{
	// The requester ID holds the bus in its high byte: 0x0208 is bus 2, devfn 0x08, which is
	// device 1 function 0.
	u8 busnr = (u8)(req_id >> 8), devfn = (u8)(req_id & 0xff);
	bool found = false;

	if (port->devfn == devfn && port->bus->number == busnr) {
		port->pme_poll = 0;
		// A request in the port's own name may be its own or one sent for a conventional device,
		// so the tree below is searched when the port's status is not set.
		if (pci_check_pme_status(port)) {
			pm_request_resume(&port->dev);
			found = true;
		} else {
			down_read(&pci_bus_sem);
			found = port->subordinate && pcie_pme_walk_bus(port->subordinate);
			up_read(&pci_bus_sem);
		}
		goto out;
	}

	{
		struct pci_bus *bus = pci_find_bus(pci_domain_nr(port->bus), busnr);
		if (!bus)
			goto out;
		found = pcie_pme_from_pci_bridge(bus, devfn);
		if (found)
			goto out;
		for (;;) {
			struct pci_dev *dev = NULL, *pos;
			down_read(&pci_bus_sem);
			list_for_each_entry(pos, &bus->devices, bus_list) {
				// The reference is taken under the semaphore so that the device outlives its
				// release below. A device that does not match gives it back at once, the match
				// after its wakeup.
				pci_dev_get(pos);
				if (pos->devfn == devfn) {
					dev = pos;
					break;
				}
				pci_dev_put(pos);
			}
			up_read(&pci_bus_sem);
			if (dev) {
				if (pci_check_pme_status(dev)) {
					pme_wake(dev);
					found = true;
				}
				pci_dev_put(dev);
				break;
			}
			// For devfn 0 the bridge was already tried above, so nothing is left to search.
			if (!devfn)
				break;
			// Behind a PCIe-to-PCI bridge the requester may be the bridge itself.
			dev_dbg(&port->dev,
				"PME interrupt generated for non-existent device %02x:%02x.%d\n", busnr,
				PCI_SLOT(devfn), PCI_FUNC(devfn));
			found = pcie_pme_from_pci_bridge(bus, 0);
			break;
		}
	}
out:
	if (!found)
		dev_dbg(&port->dev, "Spurious native PME interrupt!\n");
}

void pcie_pme_work_fn(struct work_struct *work)
{
	struct pcie_pme_service_data *data = container_of(work, struct pcie_pme_service_data, work);
	struct pci_dev *port = data->srv->port;
	u32 rtsta;

	spin_lock_irq(&data->lock);
	for (;;) {
		// Read under the lock on each pass, so a suspend that came in while the lock was dropped
		// ends the loop.
		if (data->suspend_level != PME_SUSPEND_NONE)
			break;
		rtsta = 0;
		pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
		if (rtsta & PORT_EXP_RTSTA_PME) {
			// Clearing lets the port latch the next pending request.
			pcie_clear_root_pme_status(port);
			// Handling a request takes pci_bus_sem, which can sleep, so the spinlock must be
			// dropped first.
			spin_unlock_irq(&data->lock);
			pcie_pme_handle_request(port, (u16)(rtsta & 0xffff));
			spin_lock_irq(&data->lock);
			continue;
		}
		// Pending without the status bit means that the next request is not latched yet: the loop
		// polls until it appears, dropping the lock between reads.
		if (!(rtsta & PORT_EXP_RTSTA_PENDING))
			break;
		spin_unlock_irq(&data->lock);
		cpu_relax();
		spin_lock_irq(&data->lock);
	}
	if (data->suspend_level == PME_SUSPEND_NONE)
		pcie_pme_interrupt_enable(port, true);
	spin_unlock_irq(&data->lock);
}

irqreturn_t pcie_pme_irq(int, void *context)
{
	struct pcie_device *srv = (struct pcie_device *)context;
	struct pcie_pme_service_data *data =
		(struct pcie_pme_service_data *)get_service_data(srv);
	struct pci_dev *port = srv->port;
	unsigned long flags;
	u32 rtsta = 0;

	spin_lock_irqsave(&data->lock, flags);
	pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
	// The line is shared: without a PME recorded the interrupt belongs to another device, and
	// IRQ_NONE says so.
	if (!(rtsta & PORT_EXP_RTSTA_PME)) {
		spin_unlock_irqrestore(&data->lock, flags);
		return IRQ_NONE;
	}
	// Only the work item turns it on again, so one burst is handled once.
	pcie_pme_interrupt_enable(port, false);
	spin_unlock_irqrestore(&data->lock, flags);
	schedule_work(&data->work);
	return IRQ_HANDLED;
}

static int pcie_pme_set_native(struct pci_dev *dev, void *)
{
	dev_info(&dev->dev, "Signaling PME through PCIe PME interrupt\n");
	dev->dev.power.run_wake = 1;
	dev->pme_interrupt = 1;
	return 0;
}

static void pcie_pme_mark_devices(struct pci_dev *port)
{
	pcie_pme_set_native(port, NULL);
	if (port->subordinate) {
		// Devices below a port are marked through its bus. An event collector has no bus below it
		// and serves the root complex's integrated endpoints on its own bus.
		pci_walk_bus(port->subordinate, pcie_pme_set_native, NULL);
	} else if (pci_pcie_type(port) == PCI_EXP_TYPE_RC_EC) {
		struct pci_dev *dev;
		down_read(&pci_bus_sem);
		list_for_each_entry(dev, &port->bus->devices, bus_list)
			if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
				pcie_pme_set_native(dev, NULL);
		up_read(&pci_bus_sem);
	}
}

int pcie_pme_probe(struct pcie_device *srv)
{
	struct pcie_pme_service_data *data =
		(struct pcie_pme_service_data *)kzalloc(sizeof(*data), GFP_KERNEL);

	if (!data)
		return -ENOMEM;
	spin_lock_init(&data->lock);
	INIT_WORK(&data->work, pcie_pme_work_fn);
	data->srv = srv;
	// Must be in place before request_irq, since on a shared line the handler can run at once and
	// reads it.
	set_service_data(srv, data);

	struct pci_dev *port = srv->port;
	pcie_pme_interrupt_enable(port, false);
	pcie_clear_root_pme_status(port);
	int ret = srv->irq < 0 ? -ENODEV
			       : request_irq((unsigned int)srv->irq, pcie_pme_irq, IRQF_SHARED,
					     "PCIe PME", srv);
	if (ret) {
		set_service_data(srv, NULL);
		kfree(data);
		return ret;
	}
	// The devices are marked before the interrupt is turned on; on failure above, neither has
	// happened.
	pcie_pme_mark_devices(port);
	pcie_pme_interrupt_enable(port, true);
	return 0;
}

static int pcie_pme_can_wakeup(struct pci_dev *dev, void *data)
{
	if (device_may_wakeup(&dev->dev))
		*(bool *)data = true;
	return 0;
}

static bool pcie_pme_check_wakeup(struct pci_bus *bus)
{
	bool wakeup = false;

	if (bus)
		pci_walk_bus(bus, pcie_pme_can_wakeup, &wakeup);
	return wakeup;
}

static void pcie_pme_disable_interrupt(struct pci_dev *port, struct pcie_pme_service_data *data)
{
	pcie_pme_interrupt_enable(port, false);
	pcie_clear_root_pme_status(port);
	data->suspend_level = PME_SUSPEND_NOIRQ;
}

int pcie_pme_suspend(struct pcie_device *srv)
{
	struct pcie_pme_service_data *data =
		(struct pcie_pme_service_data *)get_service_data(srv);
	struct pci_dev *port = srv->port;
	bool wakeup = device_may_wakeup(&port->dev) || pcie_pme_check_wakeup(port->subordinate);

	spin_lock_irq(&data->lock);
	// Wakeup keeps the PME interrupt on only if the IRQ could be armed as a wake source; if arming
	// fails, the port is silenced as though no wakeup were wanted.
	if (wakeup && srv->irq >= 0 && !enable_irq_wake((unsigned int)srv->irq))
		data->suspend_level = PME_SUSPEND_WAKEUP;
	else
		pcie_pme_disable_interrupt(port, data);
	spin_unlock_irq(&data->lock);
	// Waits for a handler still running. It has to follow the unlock, because the handler takes
	// the same lock and the wait would never end.
	if (srv->irq >= 0)
		synchronize_irq((unsigned int)srv->irq);
	return 0;
}

int pcie_pme_resume(struct pcie_device *srv)
{
	struct pcie_pme_service_data *data =
		(struct pcie_pme_service_data *)get_service_data(srv);

	spin_lock_irq(&data->lock);
	// Undoes whichever branch suspend took: a silenced port drops stale status before its
	// interrupt returns, an armed one gives up its wake source.
	if (data->suspend_level == PME_SUSPEND_NOIRQ) {
		struct pci_dev *port = srv->port;
		pcie_clear_root_pme_status(port);
		pcie_pme_interrupt_enable(port, true);
	} else if (srv->irq >= 0) {
		disable_irq_wake((unsigned int)srv->irq);
	}
	data->suspend_level = PME_SUSPEND_NONE;
	spin_unlock_irq(&data->lock);
	return 0;
}

static void pcie_pme_remove(struct pcie_device *srv)
{
	// The order matters: suspend keeps the work item from turning the interrupt on again, free_irq
	// ends new queuing, and flush_work waits for the last run, after which nothing uses the data
	// and it can be freed.
	pcie_pme_suspend(srv);
	free_irq((unsigned int)srv->irq, srv);
	struct pcie_pme_service_data *data =
		(struct pcie_pme_service_data *)get_service_data(srv);
	flush_work(&data->work);
	kfree(data);
	set_service_data(srv, NULL);
}

static struct pcie_port_service_driver pcie_pme_driver = {
	.name = "pcie_pme",
	.probe = pcie_pme_probe,
	.remove = pcie_pme_remove,
	.suspend = pcie_pme_suspend,
	.resume = pcie_pme_resume,
	.err_handler = NULL,
	.reset_link = NULL,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_PME,
	.driver = {},
};

static int __init pcie_pme_service_init(void)
{
	return pcie_port_service_register(&pcie_pme_driver);
}
device_initcall(pcie_pme_service_init);
