// The native PME service's state, shared with its suite.
#pragma once
#include <norvo/interrupt.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include "portdrv.h"

#define PME_SUSPEND_NONE 0
#define PME_SUSPEND_WAKEUP 1 // the interrupt is armed as a wake-up source
#define PME_SUSPEND_NOIRQ 2  // the PME interrupt is off in hardware

struct pcie_pme_service_data {
	spinlock_t lock; // the port's Root Control PME enable and suspend_level
	struct pcie_device *srv;
	struct work_struct work;
	int suspend_level;
};

extern "C" {
void pcie_pme_handle_request(struct pci_dev *port, u16 req_id);
void pcie_pme_work_fn(struct work_struct *work);
irqreturn_t pcie_pme_irq(int irq, void *context);
int pcie_pme_probe(struct pcie_device *srv);
int pcie_pme_suspend(struct pcie_device *srv);
int pcie_pme_resume(struct pcie_device *srv);
}
