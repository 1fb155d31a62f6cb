// Native PME on a fake root port: requests queued behind each other in Root Status handled in
// one run of the work before the interrupt is enabled again, a request in the port's own name
// searched among the conventional functions below it, a requester that does not exist, and a
// sleep in which nothing below the port may wake the system.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include "../pcie_fixture.h"
#include "pme_internal.h"

#define EXP 0x40
#define PM_POS 0x80
#define RTSTA (EXP + PCI_EXP_RTSTA)
#define RTCTL (EXP + PCI_EXP_RTCTL)

// Requester ids the port still has to report after the one in Root Status.
static u16 queued[4];
static int nqueued;

// Root Status: clearing PME Status lets the next queued request in (Pending while more wait).
static void rtsta_hook(struct fake_fn *fn, int where, int size, u32 val)
{
	if (where != RTSTA || size != 4) {
		fake_pci_store(fn, where, size, val);
		return;
	}
	if (!(val & PORT_EXP_RTSTA_PME) || !(fn->cfg[RTSTA >> 2] & PORT_EXP_RTSTA_PME))
		return;
	if (!nqueued) {
		fn->cfg[RTSTA >> 2] = 0;
		return;
	}
	u16 id = queued[0];
	for (int i = 1; i < nqueued; i++)
		queued[i - 1] = queued[i];
	nqueued--;
	fn->cfg[RTSTA >> 2] = PORT_EXP_RTSTA_PME | (nqueued ? PORT_EXP_RTSTA_PENDING : 0) | id;
}

// A function asking to wake: PME status and enable set in its power-management registers.
static void wants_wake(struct fake_fn *fn)
{
	fake_pci_set(fn, PM_POS + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
}

// The wake was taken: the PME check acknowledged it by clearing the enable.
static bool woken(struct fake_fn *fn)
{
	return !(fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE);
}

struct pme_fixture {
	struct fake_pci *fp;
	struct fake_fn *port;
	struct pcie_device srv;
	struct pcie_pme_service_data data;
};

// Root port 00:01.0 over bus 1; a PCIe endpoint 01:00.0 and a conventional function 01:00.1.
static bool pme_setup(struct pme_fixture *f)
{
	f->fp = fake_pci_new();
	if (!f->fp)
		return false;
	f->port = fake_pcie_port(f->fp, 0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, 1, 0);
	struct fake_fn *ep = fake_pcie_fn(f->fp, 1, PCI_DEVFN(0, 0), 0x0f00, 0x80,
					  PCI_EXP_TYPE_ENDPOINT);
	struct fake_fn *legacy = fake_pci_add(f->fp, 1, PCI_DEVFN(0, 1), 0x1234, 0x0f01, 0xff0000, 0);
	if (!f->port || !ep || !legacy)
		return false;
	fake_pci_cap(ep, PM_POS, PCI_CAP_ID_PM, 0xc803);
	fake_pci_cap(legacy, PM_POS, PCI_CAP_ID_PM, 0xc803);
	if (!fake_pci_scan(f->fp))
		return false;
	f->port->write_hook = rtsta_hook;
	nqueued = 0;
	f->srv = {};
	f->srv.port = fake_pci_dev(f->fp, 0, PCI_DEVFN(1, 0));
	f->srv.irq = -1;
	f->data = {};
	spin_lock_init(&f->data.lock);
	f->data.srv = &f->srv;
	INIT_WORK(&f->data.work, pcie_pme_work_fn);
	set_service_data(&f->srv, &f->data);
	return true;
}

static void two_requests_in_a_row(struct ktest *t)
{
	struct pme_fixture f;

	KTEST_ASSERT(t, pme_setup(&f));
	struct fake_fn *ep = &f.fp->fn[1];
	wants_wake(ep);
	wants_wake(&f.fp->fn[2]);
	struct pci_dev *epdev = fake_pci_dev(f.fp, 1, PCI_DEVFN(0, 0));
	epdev->pme_poll = 1;
	// The first request is in Root Status with the second pending behind it.
	fake_pci_set(f.port, RTSTA, 4, PORT_EXP_RTSTA_PME | PORT_EXP_RTSTA_PENDING | 0x0100);
	queued[0] = 0x0101;
	nqueued = 1;
	KTEST_EXPECT_EQ(t, pcie_pme_irq(0, &f.srv), IRQ_HANDLED);
	// Off until the work has seen every request.
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTCTL, 2) & PORT_EXP_RTCTL_PMEIE, 0u);
	flush_work(&f.data.work);
	KTEST_EXPECT(t, woken(ep));
	KTEST_EXPECT(t, !epdev->pme_poll);
	KTEST_EXPECT(t, woken(&f.fp->fn[2]));
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTSTA, 4), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTCTL, 2) & PORT_EXP_RTCTL_PMEIE,
			(u32)PORT_EXP_RTCTL_PMEIE);
	// Nothing in Root Status: another's interrupt.
	KTEST_EXPECT_EQ(t, pcie_pme_irq(0, &f.srv), IRQ_NONE);
	fake_pci_free(f.fp);
}

static void requester_lookups(struct ktest *t)
{
	static const struct {
		u16 id;
		bool ep_wakes, legacy_wakes;
	} cases[] = {
		// In the port's own name with its own status clear: the conventional function below
		// asked; the PCIe endpoint can speak for itself and is not asked.
		{ 0x0008, false, true },
		{ 0x0100, true, false },
		{ 0x0101, false, true },
		// Nobody at 01:00.3 nor, on that bus, behind a PCIe-to-PCI bridge: spurious.
		{ 0x0103, false, false },
		{ 0x0500, false, false }, // no bus 5
	};

	for (const auto &c : cases) {
		struct pme_fixture f;
		KTEST_ASSERT(t, pme_setup(&f));
		wants_wake(&f.fp->fn[1]);
		wants_wake(&f.fp->fn[2]);
		pcie_pme_handle_request(f.srv.port, c.id);
		KTEST_EXPECT_MSG(t, woken(&f.fp->fn[1]) == c.ep_wakes &&
				 woken(&f.fp->fn[2]) == c.legacy_wakes,
				 "id %04x: endpoint %d conventional %d", c.id, woken(&f.fp->fn[1]),
				 woken(&f.fp->fn[2]));
		fake_pci_free(f.fp);
	}
}

static void sleep_without_wakeup(struct ktest *t)
{
	struct pme_fixture f;

	KTEST_ASSERT(t, pme_setup(&f));
	fake_pci_set(f.port, RTCTL, 2, PORT_EXP_RTCTL_PMEIE);
	fake_pci_set(f.port, RTSTA, 4, PORT_EXP_RTSTA_PME | 0x0100);
	KTEST_EXPECT_EQ(t, pcie_pme_suspend(&f.srv), 0);
	KTEST_EXPECT_EQ(t, f.data.suspend_level, PME_SUSPEND_NOIRQ);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTCTL, 2) & PORT_EXP_RTCTL_PMEIE, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTSTA, 4) & PORT_EXP_RTSTA_PME, 0u);
	// A work run while asleep leaves the interrupt off.
	fake_pci_set(f.port, RTSTA, 4, PORT_EXP_RTSTA_PME | 0x0100);
	pcie_pme_work_fn(&f.data.work);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTCTL, 2) & PORT_EXP_RTCTL_PMEIE, 0u);
	KTEST_EXPECT_EQ(t, pcie_pme_resume(&f.srv), 0);
	KTEST_EXPECT_EQ(t, f.data.suspend_level, PME_SUSPEND_NONE);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTCTL, 2) & PORT_EXP_RTCTL_PMEIE,
			(u32)PORT_EXP_RTCTL_PMEIE);
	KTEST_EXPECT_EQ(t, fake_pci_get(f.port, RTSTA, 4) & PORT_EXP_RTSTA_PME, 0u);
	fake_pci_free(f.fp);
}

KTEST_SUITE(pcie_pme, KTEST_CASE(two_requests_in_a_row), KTEST_CASE(requester_lookups),
	    KTEST_CASE(sleep_without_wakeup));
