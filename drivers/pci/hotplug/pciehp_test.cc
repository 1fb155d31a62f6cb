// Native hot-plug on a fake root port (00:01.0 of the fake bus, secondary bus 1) whose slot
// registers behave like hardware: Slot Status events are write-one-to-clear, a Slot Control write
// completes its command when the model says so, power switches the card below and the link with
// it, and the card may answer late. The service is probed as the port bus would (poll mode, its
// timer stopped so that a case runs the interrupt routine itself) and driven through its events,
// its state machine and the slot's "power" file.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/moduleparam.h>
#include <norvo/slab.h>
#include "pciehp.h"
#include "../pci_fixture.h"

#define MNT "/kt-pciehp"
#define PORT_DEVFN PCI_DEVFN(1, 0)
#define EXP 0x40
#define SLTCAP (EXP + PCI_EXP_SLTCAP)
#define SLTCTL (EXP + PCI_EXP_SLTCTL)
#define SLTSTA (EXP + PCI_EXP_SLTSTA)
#define LNKCAP (EXP + PCI_EXP_LNKCAP)
#define LNKSTA (EXP + PCI_EXP_LNKSTA)

// What QEMU's root ports offer: button, power controller, both indicators, surprise, interlock.
#define CAP_QEMU (SLTCAP_ABP | SLTCAP_PCP | SLTCAP_AIP | SLTCAP_PIP | SLTCAP_HPS | SLTCAP_EIP)

struct hp_fixture {
	struct fake_pci *fp;
	struct fake_fn *port, *card;
	struct pcie_device *pcie;
	struct controller *ctrl;
	struct slot *slot;
	bool complete_cmds;  // a Slot Control write sets command completed
	bool card_in;        // a card sits in the slot
	bool powered;        // the card has power (it answers only then)
	bool train_stuck;    // the link keeps training after power-on
	u16 inject;          // events that arrive while the first clear is written
	int answer_from;     // the card's vendor ID answers from this read on (0: the first)
	int vendor_reads;
	int sltctl_writes;
	int bus_resets;      // secondary bus resets through the port's bridge control
	u16 sltctl_at_reset;
};

static void link_follow_power(struct hp_fixture *f)
{
	u16 lnk = 0;

	if (f->powered)
		lnk = f->train_stuck ? (LNKSTA_LT | 0x10 | 1) : (LNKSTA_DLLLA | 0x10 | 1);
	fake_pci_set(f->port, LNKSTA, 2, lnk);
}

static bool hp_read(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 *val)
{
	struct hp_fixture *f = (struct hp_fixture *)fp->hook_data;

	if (bus != 1)
		return false;
	if (!f->powered || !f->card_in) {
		*val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
		return true;
	}
	if (devfn == 0 && where == 0 && ++f->vendor_reads < f->answer_from) {
		*val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
		return true;
	}
	return false;
}

static bool hp_write(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 val)
{
	struct hp_fixture *f = (struct hp_fixture *)fp->hook_data;

	if (bus != 0 || devfn != PORT_DEVFN || size != 2)
		return false;
	if (where == PCI_BRIDGE_CONTROL && (val & PCI_BRIDGE_CTL_BUS_RESET)) {
		// The reset takes the link down and back: the slot reports both.
		f->bus_resets++;
		f->sltctl_at_reset = (u16)fake_pci_get(f->port, SLTCTL, 2);
		fake_pci_set(f->port, SLTSTA, 2,
			     fake_pci_get(f->port, SLTSTA, 2) | SLTSTA_DLLSC | SLTSTA_PDC);
		return false;
	}
	if (where == SLTSTA) {
		u16 sta = (u16)fake_pci_get(f->port, SLTSTA, 2);
		sta &= (u16)~(val & SLTSTA_EVENTS);
		sta |= f->inject;
		f->inject = 0;
		fake_pci_set(f->port, SLTSTA, 2, sta);
		return true;
	}
	if (where == SLTCTL) {
		u16 old = (u16)fake_pci_get(f->port, SLTCTL, 2);
		f->sltctl_writes++;
		fake_pci_set(f->port, SLTCTL, 2, val);
		if (f->complete_cmds)
			fake_pci_set(f->port, SLTSTA, 2, fake_pci_get(f->port, SLTSTA, 2) | SLTSTA_CC);
		if ((old ^ val) & SLTCTL_PCC) {
			f->powered = !(val & SLTCTL_PCC);
			link_follow_power(f);
		}
		return true;
	}
	return false;
}

static void hp_pcie_release(struct device *dev)
{
	kfree(container_of(dev, struct pcie_device, device));
}

static void hpf_set_card(struct hp_fixture *f, bool in)
{
	u16 sta = (u16)fake_pci_get(f->port, SLTSTA, 2);

	f->card_in = in;
	fake_pci_set(f->port, SLTSTA, 2, in ? (sta | SLTSTA_PDS) : (sta & ~SLTSTA_PDS));
}

// A port with the given Slot Capabilities (slot number 77 unless it names one), its slot powered
// off; probed empty by the service in poll mode with the timer stopped, then the card put in or
// not.
static struct hp_fixture *hpf_new(struct ktest *t, u32 slot_cap, bool card_in)
{
	struct hp_fixture *f = (struct hp_fixture *)kzalloc(sizeof(*f), GFP_KERNEL);

	if (!f)
		return NULL;
	f->fp = fake_pci_new();
	if (!f->fp)
		goto fail;
	f->fp->read_hook = hp_read;
	f->fp->write_hook = hp_write;
	f->fp->hook_data = f;
	f->complete_cmds = true;
	f->port = fake_pci_add_bridge(f->fp, 0, PORT_DEVFN, 1, 1, false);
	f->card = fake_pci_add(f->fp, 1, PCI_DEVFN(0, 0), 0x1234, 0x0040, 0xff0000, 0);
	if (!f->port || !f->card)
		goto fail;
	fake_pci_cap(f->port, EXP, PCI_CAP_ID_EXP,
		     (u16)(0x0002 | PCI_EXP_TYPE_ROOT_PORT << 4 | PCI_EXP_FLAGS_SLOT));
	if (!(slot_cap >> SLTCAP_PSN_SHIFT))
		// A number the machine's own ACPI slots (3 to 31 on pc) leave free.
		slot_cap |= 77u << SLTCAP_PSN_SHIFT;
	fake_pci_set(f->port, SLTCAP, 4, slot_cap | PCI_EXP_SLTCAP_HPC);
	fake_pci_set(f->port, LNKCAP, 4, LNKCAP_DLLLARC | 0x11);
	fake_pci_set(f->port, SLTCTL, 2, SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_OFF);
	if (!fake_pci_scan(f->fp))
		goto fail;
	f->pcie = (struct pcie_device *)kzalloc(sizeof(*f->pcie), GFP_KERNEL);
	if (!f->pcie)
		goto fail;
	f->pcie->port = fake_pci_dev(f->fp, 0, PORT_DEVFN);
	f->pcie->irq = -1;
	f->pcie->service = PCIE_PORT_SERVICE_HP;
	device_initialize(&f->pcie->device);
	f->pcie->device.release = hp_pcie_release;
	dev_set_name(&f->pcie->device, "%s:pcie04", pci_name(f->pcie->port));
	if (pciehp_probe_service(f->pcie)) {
		KTEST_EXPECT_MSG(t, false, "probe of the fake port failed");
		put_device(&f->pcie->device);
		f->pcie = NULL;
		goto fail;
	}
	f->ctrl = (struct controller *)get_service_data(f->pcie);
	f->slot = f->ctrl->slot;
	del_timer_sync(&f->ctrl->poll_timer);
	// The card goes in after the probe, which would otherwise enable it at once (the suite
	// bypasses the firmware check the way "pciehp_force" does).
	hpf_set_card(f, card_in);
	return f;
fail:
	fake_pci_free(f->fp);
	kfree(f);
	return NULL;
}

static void hpf_free(struct hp_fixture *f)
{
	flush_workqueue(f->slot->wq);
	pciehp_remove_service(f->pcie);
	put_device(&f->pcie->device);
	fake_pci_free(f->fp);
	kfree(f);
}

// Runs the events now in Slot Status through the interrupt routine and the slot's queue.
static irqreturn_t hpf_event(struct hp_fixture *f, u16 events)
{
	fake_pci_set(f->port, SLTSTA, 2, fake_pci_get(f->port, SLTSTA, 2) | events);
	irqreturn_t ret = pcie_isr(0, f->ctrl);
	flush_workqueue(f->slot->wq);
	return ret;
}

static u16 sltctl(struct hp_fixture *f)
{
	return (u16)fake_pci_get(f->port, SLTCTL, 2);
}

static bool card_added(struct hp_fixture *f)
{
	return fake_pci_dev(f->fp, 1, PCI_DEVFN(0, 0)) != NULL;
}

// The settings the suite runs with, put back afterwards.
struct hp_params {
	bool poll_mode, force, debug;
	int poll_time;
};

static struct hp_params hp_params_enter(void)
{
	struct hp_params saved = { pciehp_poll_mode, pciehp_force, pciehp_debug, pciehp_poll_time };

	pciehp_poll_mode = true;
	pciehp_force = true;
	return saved;
}

static void hp_params_leave(const struct hp_params *saved)
{
	pciehp_poll_mode = saved->poll_mode;
	pciehp_force = saved->force;
	pciehp_debug = saved->debug;
	pciehp_poll_time = saved->poll_time;
}

static void pciehp_probe_registers_slot(struct ktest *t)
{
	static const struct {
		u32 cap;
		const char *line;
		bool latch, attention;
	} cases[] = {
		{ CAP_QEMU, "Slot #77 AttnBtn+ AttnInd+ PwrInd+ PwrCtrl+ MRL- Interlock+ NoCompl- LLActRep+",
		  false, true },
		{ SLTCAP_MRLSP | SLTCAP_NCCS | 12u << SLTCAP_PSN_SHIFT,
		  "Slot #12 AttnBtn- AttnInd- PwrInd- PwrCtrl- MRL+ Interlock- NoCompl+ LLActRep+", true,
		  false },
	};
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	for (const auto &c : cases) {
		ktest_log_start(&log);
		struct hp_fixture *f = hpf_new(t, c.cap, false);
		KTEST_ASSERT(t, f);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.line), 1);
		const char *name = slot_name(f->slot);
		char path[80];
		snprintf(path, sizeof(path), MNT "/bus/pci/slots/%s/address", name);
		char buf[32];
		KTEST_EXPECT_GT(t, ktest_read_file(path, buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf, "007e:01:00\n");
		snprintf(path, sizeof(path), MNT "/bus/pci/slots/%s/latch", name);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path) != 0, c.latch);
		snprintf(path, sizeof(path), MNT "/bus/pci/slots/%s/attention", name);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path) != 0, c.attention);
		snprintf(path, sizeof(path), MNT "/bus/pci/slots/%s/power", name);
		KTEST_EXPECT(t, S_ISREG(ktest_mode_of(path)));
		// Notifications: the button reports insertion where there is one, presence where not;
		// link changes always; no interrupt enables in poll mode; power faults never here.
		u16 want = SLTCTL_DLLSCE | ((c.cap & SLTCAP_ABP) ? SLTCTL_ABPE : SLTCTL_PDCE) |
			   ((c.cap & SLTCAP_MRLSP) ? SLTCTL_MRLSCE : 0);
		KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_EVENT_MASK, want);
		hpf_free(f);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	}
	hp_params_leave(&saved);
}

// The command handshake: no wait without completion support, a completion found by polling
// (which the next command does not wait for again), and a completion that never comes: each
// command waits its limit, logs the time-out and the next one still goes out (first waiting out
// the one before, which logs it again). After set-up Slot Control is 0x17c1: power and both
// indicators off, link and button events enabled; power-on makes it 0x13c1.
static void pciehp_command_completion(struct ktest *t)
{
	static const struct {
		bool poll_mode, nccs, completes;
		unsigned int first_ms, total_ms; // at least, and at most 60 ms more
		int on_timeouts, off_timeouts;
	} cases[] = {
		{ true, true, false, 0, 0, 0, 0 },
		{ true, false, true, 0, 0, 0, 0 },
		{ true, false, false, 2500, 5000, 2, 1 },  // 2.5 s per command when polling
		{ false, false, false, 1000, 2000, 2, 1 }, // 1 s otherwise
	};
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;

	for (const auto &c : cases) {
		struct hp_fixture *f = hpf_new(t, CAP_QEMU | (c.nccs ? (u32)SLTCAP_NCCS : 0u), false);
		KTEST_ASSERT(t, f);
		f->complete_cmds = c.completes;
		pciehp_poll_mode = c.poll_mode;
		ktest_log_start(&log);
		unsigned long start = jiffies;
		pciehp_power_on_slot(f->slot);
		unsigned int first_ms = jiffies_to_msecs(jiffies - start);
		pciehp_power_off_slot(f->slot);
		unsigned int total_ms = jiffies_to_msecs(jiffies - start);
		pciehp_poll_mode = true;
		KTEST_EXPECT_MSG(t, first_ms >= c.first_ms && first_ms <= c.first_ms + 60,
				 "poll %d nccs %d completes %d: first command %u ms", c.poll_mode, c.nccs,
				 c.completes, first_ms);
		KTEST_EXPECT_MSG(t, total_ms >= c.total_ms && total_ms <= c.total_ms + 60,
				 "poll %d nccs %d completes %d: both commands %u ms", c.poll_mode, c.nccs,
				 c.completes, total_ms);
		KTEST_EXPECT(t, sltctl(f) & SLTCTL_PCC);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Timeout on hotplug command 0x13c1 (issued "),
				c.on_timeouts);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Timeout on hotplug command 0x17c1 (issued "),
				c.off_timeouts);
		if (c.completes)
			KTEST_EXPECT_EQ(t, fake_pci_get(f->port, SLTSTA, 2) & SLTSTA_CC, 0u);
		f->complete_cmds = true;
		hpf_free(f);
	}
	hp_params_leave(&saved);
}

static void pciehp_interrupt_events(struct ktest *t)
{
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;
	struct hp_fixture *f = hpf_new(t, CAP_QEMU, false);

	KTEST_ASSERT(t, f);
	// Nothing pending: not this controller's interrupt.
	fake_pci_set(f->port, SLTSTA, 2, 0);
	KTEST_EXPECT_EQ(t, hpf_event(f, 0), IRQ_NONE);

	// Events in the Part's order; a power fault that arrives while the first set is cleared is
	// caught by the re-read in the same call; all of them cleared afterwards.
	ktest_log_start(&log);
	f->inject = SLTSTA_PFD;
	fake_pci_set(f->port, LNKSTA, 2, LNKSTA_DLLLA | 0x11);
	KTEST_EXPECT_EQ(t, hpf_event(f, SLTSTA_MRLSC | SLTSTA_PDC | SLTSTA_DLLSC), IRQ_HANDLED);
	static const char *const order[] = { "Latch close on Slot(77)", "Card not present on Slot(77)",
					    "Power fault on slot 77", "slot(77): Link Up event" };
	char line[160];
	unsigned int next = 0;
	while (ktest_log_next(&log, line, sizeof(line)))
		if (next < ARRAY_SIZE(order) && strstr(line, order[next]))
			next++;
	KTEST_EXPECT_EQ(t, next, ARRAY_SIZE(order));
	// (Commands of the events' work complete afterwards: that bit may be back.)
	KTEST_EXPECT_EQ(t, fake_pci_get(f->port, SLTSTA, 2) & SLTSTA_EVENTS & ~SLTSTA_CC, 0u);
	KTEST_EXPECT_EQ(t, f->ctrl->power_fault_detected, 1u);
	// A power fault not yet cleared by a power-on is reported once.
	ktest_log_start(&log);
	hpf_event(f, SLTSTA_PFD);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Power fault on slot 77"), 0);

	// A device below that asked for no hot-plug silences the events.
	hpf_set_card(f, true);
	f->powered = true;
	struct pci_dev *below = pci_scan_single_device(f->pcie->port->subordinate, 0);
	f->powered = false;
	KTEST_ASSERT(t, below);
	below->ignore_hotplug = 1;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, hpf_event(f, SLTSTA_PDC), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Card present on Slot(77)"), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(f->port, SLTSTA, 2) & SLTSTA_PDC, 0u);
	below->ignore_hotplug = 0;
	pci_stop_and_remove_bus_device_locked(below);
	hpf_free(f);
	hp_params_leave(&saved);
}

static void pciehp_button_window(struct ktest *t)
{
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;
	struct hp_fixture *f = hpf_new(t, CAP_QEMU, true);

	KTEST_ASSERT(t, f);
	// A press with the slot off opens the power-on window; a second press cancels it.
	ktest_log_start(&log);
	hpf_event(f, SLTSTA_ABP);
	KTEST_EXPECT_EQ(t, f->slot->state, BLINKINGON_STATE);
	KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_PIC, SLTCTL_PWR_IND_BLINK);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PCI slot #77 - powering on due to button press"), 1);
	msleep(2000);
	hpf_event(f, SLTSTA_ABP);
	KTEST_EXPECT_EQ(t, f->slot->state, STATIC_STATE);
	KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_PIC, SLTCTL_PWR_IND_OFF);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Button cancel on Slot(77)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PCI slot #77 - action canceled due to button press"), 1);
	// Past the first window's end nothing was powered.
	msleep(4000);
	flush_workqueue(f->slot->wq);
	KTEST_EXPECT(t, sltctl(f) & SLTCTL_PCC);
	KTEST_EXPECT(t, !card_added(f));

	// Presses while powering are ignored.
	f->slot->state = POWERON_STATE;
	ktest_log_start(&log);
	hpf_event(f, SLTSTA_ABP);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Button ignore on Slot(77)"), 1);
	f->slot->state = STATIC_STATE;

	// A press left alone powers the slot on when the window ends: the card is added.
	hpf_event(f, SLTSTA_ABP);
	msleep(5500);
	flush_workqueue(f->slot->wq);
	KTEST_EXPECT(t, card_added(f));
	KTEST_EXPECT_EQ(t, sltctl(f) & (SLTCTL_PCC | SLTCTL_PIC), SLTCTL_PWR_IND_ON);
	KTEST_EXPECT_EQ(t, f->slot->state, STATIC_STATE);

	// The next press, with power on, removes it the same way.
	ktest_log_start(&log);
	hpf_event(f, SLTSTA_ABP);
	KTEST_EXPECT_EQ(t, f->slot->state, BLINKINGOFF_STATE);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PCI slot #77 - powering off due to button press"), 1);
	msleep(5500);
	flush_workqueue(f->slot->wq);
	KTEST_EXPECT(t, !card_added(f));
	KTEST_EXPECT_EQ(t, sltctl(f) & (SLTCTL_PCC | SLTCTL_PIC), SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF);
	KTEST_EXPECT_EQ(t, f->slot->state, STATIC_STATE);
	hpf_free(f);
	hp_params_leave(&saved);
}

static void pciehp_enable_outcomes(struct ktest *t)
{
	enum { NO_CARD, LATCH_OPEN, POWERED, GOOD, STUCK, LATE16, NEVER, EXISTS };
	static const struct {
		int kind;
		int ret;
		const char *msg;
		bool added;
		u16 ctl;  // power controller and both indicators afterwards
	} cases[] = {
		{ NO_CARD, -ENODEV, "No adapter on slot(77)", false,
		  SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_OFF },
		{ LATCH_OPEN, -ENODEV, "Latch open on slot(77)", false,
		  SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_OFF },
		{ POWERED, -EINVAL, "Already enabled on slot(77)", false,
		  SLTCTL_PWR_ON | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_OFF },
		{ GOOD, 0, NULL, true, SLTCTL_PWR_ON | SLTCTL_PWR_IND_ON | SLTCTL_ATTN_IND_OFF },
		{ STUCK, -1, "Link Training Error occurs", false,
		  SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_ON },
		{ LATE16, 0, "id reading try 16 times with interval 20 ms to get 00401234", true,
		  SLTCTL_PWR_ON | SLTCTL_PWR_IND_ON | SLTCTL_ATTN_IND_OFF },
		{ NEVER, -1, "Failed to check link status", false,
		  SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF | SLTCTL_ATTN_IND_ON },
		{ EXISTS, 0, "Device 007e:01:00.0 already exists at 007e:01:00, cannot hot-add", true,
		  SLTCTL_PWR_ON | SLTCTL_PWR_IND_ON | SLTCTL_ATTN_IND_OFF },
	};
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;

	for (const auto &c : cases) {
		struct hp_fixture *f = hpf_new(t, CAP_QEMU | (c.kind == LATCH_OPEN ? (u32)SLTCAP_MRLSP : 0u),
					       c.kind != NO_CARD);
		KTEST_ASSERT(t, f);
		struct pci_dev *existing = NULL;
		if (c.kind == LATCH_OPEN)
			fake_pci_set(f->port, SLTSTA, 2, fake_pci_get(f->port, SLTSTA, 2) | SLTSTA_MRLSS);
		if (c.kind == POWERED || c.kind == EXISTS)
			pciehp_power_on_slot(f->slot);
		if (c.kind == EXISTS) {
			existing = pci_scan_single_device(f->pcie->port->subordinate, 0);
			pciehp_power_off_slot(f->slot);
			f->powered = true; // the card keeps answering
		}
		f->train_stuck = c.kind == STUCK;
		f->answer_from = c.kind == LATE16 ? 16 : c.kind == NEVER ? 51 : 0;
		pciehp_debug = c.kind == LATE16;
		ktest_log_start(&log);
		unsigned long start = jiffies;
		mutex_lock(&f->slot->hotplug_lock);
		int ret = pciehp_enable_slot(f->slot);
		mutex_unlock(&f->slot->hotplug_lock);
		unsigned int ms = jiffies_to_msecs(jiffies - start);
		pciehp_debug = false;
		KTEST_EXPECT_MSG(t, ret == c.ret, "case %d: %d", c.kind, ret);
		if (c.msg)
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c.msg) == 1, "case %d: no \"%s\"",
					 c.kind, c.msg);
		KTEST_EXPECT_MSG(t, card_added(f) == c.added, "case %d: added %d", c.kind, card_added(f));
		KTEST_EXPECT_MSG(t, (sltctl(f) & (SLTCTL_PCC | SLTCTL_PIC | SLTCTL_AIC)) == c.ctl,
				 "case %d: slot control %#x", c.kind, sltctl(f));
		// A failed power-on keeps the power off for a second before it returns.
		if ((c.ctl & SLTCTL_AIC) == SLTCTL_ATTN_IND_ON)
			KTEST_EXPECT_MSG(t, ms >= 1000, "case %d: back after %u ms", c.kind, ms);
		if (c.kind == NEVER)
			KTEST_EXPECT_EQ(t, f->vendor_reads, 50);
		if (c.added && !existing) {
			// And out again: removed, powered off, indicator off.
			mutex_lock(&f->slot->hotplug_lock);
			KTEST_EXPECT_EQ(t, pciehp_disable_slot(f->slot), 0);
			mutex_unlock(&f->slot->hotplug_lock);
			KTEST_EXPECT(t, !card_added(f));
			KTEST_EXPECT_EQ(t, sltctl(f) & (SLTCTL_PCC | SLTCTL_PIC), SLTCTL_PWR_OFF | SLTCTL_PWR_IND_OFF);
		}
		if (existing)
			pci_stop_and_remove_bus_device_locked(existing);
		hpf_free(f);
	}
	hp_params_leave(&saved);
}

// Link events against each state: (state before, link up?) → state after, the message, and
// whether a power request ran (seen as the slot's power afterwards).
static void pciehp_link_event_states(struct ktest *t)
{
	static const struct {
		u8 state;
		bool up;
		const char *msg;
		bool powered_after;
	} cases[] = {
		{ STATIC_STATE, true, "slot(77): Link Up event", true },
		{ BLINKINGON_STATE, true, "slot(77): Link Up event", true },
		{ POWERON_STATE, true, "Link Up event ignored on slot(77): already powering on", false },
		{ POWERON_STATE, false, "Link Down event queued on slot(77): currently getting powered on", false },
		{ POWEROFF_STATE, true, "Link Up event queued on slot(77): currently getting powered off", true },
		{ POWEROFF_STATE, false, "Link Down event ignored on slot(77): already powering off", false },
	};
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;

	for (const auto &c : cases) {
		struct hp_fixture *f = hpf_new(t, CAP_QEMU, true);
		KTEST_ASSERT(t, f);
		mutex_lock(&f->slot->lock);
		f->slot->state = c.state;
		mutex_unlock(&f->slot->lock);
		fake_pci_set(f->port, LNKSTA, 2, c.up ? LNKSTA_DLLLA | 0x11 : 0);
		ktest_log_start(&log);
		hpf_event(f, SLTSTA_DLLSC);
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c.msg) == 1, "state %d up %d: no \"%s\"",
				 c.state, c.up, c.msg);
		bool ran = c.powered_after || !strstr(c.msg, "ignored");
		u8 want_state = ran ? (u8)STATIC_STATE : c.state;
		KTEST_EXPECT_MSG(t, f->slot->state == want_state, "state %d up %d: now %d", c.state,
				 c.up, f->slot->state);
		KTEST_EXPECT_MSG(t, !(sltctl(f) & SLTCTL_PCC) == c.powered_after,
				 "state %d up %d: slot control %#x", c.state, c.up, sltctl(f));
		KTEST_EXPECT_EQ(t, card_added(f), c.powered_after);
		if (card_added(f)) {
			mutex_lock(&f->slot->hotplug_lock);
			pciehp_disable_slot(f->slot);
			mutex_unlock(&f->slot->hotplug_lock);
		}
		hpf_free(f);
	}
	hp_params_leave(&saved);
}

// The "power" file: 1 adds a card that sits in the slot, 0 removes it; each refused while the
// slot is already in the requested state's way.
static void pciehp_power_file(struct ktest *t)
{
	struct hp_params saved = hp_params_enter();
	struct ktest_log log;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct hp_fixture *f = hpf_new(t, CAP_QEMU, true);
	KTEST_ASSERT(t, f);
	char buf[8];
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/bus/pci/slots/77/power", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "1", 1), 1L);
	KTEST_EXPECT(t, card_added(f));
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/bus/pci/slots/77/power", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/bus/pci/slots/77/adapter", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "1", 1), (long)-EINVAL);
	// Attention: 1 on, 2 blink, 0 off, read back as written.
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/attention", "2", 1), 1L);
	KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_AIC, SLTCTL_ATTN_IND_BLINK);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/bus/pci/slots/77/attention", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "2\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/attention", "0", 1), 1L);
	KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_AIC, SLTCTL_ATTN_IND_OFF);

	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "0", 1), 1L);
	KTEST_EXPECT(t, !card_added(f));
	KTEST_EXPECT(t, sltctl(f) & SLTCTL_PCC);
	// While a power-on is under way the file refuses.
	f->slot->state = POWERON_STATE;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "1", 1), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Slot 77 is already in powering on state"), 1);
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "0", 1), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Already disabled on slot 77"), 1);
	f->slot->state = STATIC_STATE;
	// Present again through the file after it was taken out.
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "1", 1), 1L);
	KTEST_EXPECT(t, card_added(f));
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/77/power", "0", 1), 1L);
	hpf_free(f);
	hp_params_leave(&saved);
}

// A function alone in its slot is reset through the slot: with the link and presence events
// masked around the secondary bus reset, and the events the reset caused cleared, not taken
// for hot-plug.
static void pciehp_slot_reset(struct ktest *t)
{
	struct hp_params saved = hp_params_enter();
	struct hp_fixture *f = hpf_new(t, SLTCAP_PCP | SLTCAP_PIP, true);

	KTEST_ASSERT(t, f);
	mutex_lock(&f->slot->hotplug_lock);
	KTEST_ASSERT(t, pciehp_enable_slot(f->slot) == 0);
	mutex_unlock(&f->slot->hotplug_lock);
	struct pci_dev *dev = fake_pci_dev(f->fp, 1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->slot == f->slot->hotplug_slot->pci_slot);
	int writes = f->sltctl_writes;
	// Probing changes nothing.
	KTEST_EXPECT_EQ(t, pci_probe_reset_function(dev), 0);
	KTEST_EXPECT_EQ(t, f->bus_resets, 0);
	KTEST_EXPECT_EQ(t, f->sltctl_writes, writes);
	u16 enables = sltctl(f) & SLTCTL_EVENT_MASK;
	KTEST_EXPECT_EQ(t, enables & (SLTCTL_DLLSCE | SLTCTL_PDCE), SLTCTL_DLLSCE | SLTCTL_PDCE);
	KTEST_EXPECT_EQ(t, __pci_reset_function(dev), 0);
	KTEST_EXPECT_EQ(t, f->bus_resets, 1);
	KTEST_EXPECT_EQ(t, f->sltctl_at_reset & (SLTCTL_DLLSCE | SLTCTL_PDCE), 0);
	KTEST_EXPECT_EQ(t, sltctl(f) & SLTCTL_EVENT_MASK, enables);
	KTEST_EXPECT_EQ(t, fake_pci_get(f->port, SLTSTA, 2) & (SLTSTA_DLLSC | SLTSTA_PDC), 0u);
	mutex_lock(&f->slot->hotplug_lock);
	pciehp_disable_slot(f->slot);
	mutex_unlock(&f->slot->hotplug_lock);
	hpf_free(f);
	hp_params_leave(&saved);
}

// The detection mode's text: "pcie" drives every port, "acpi" only those firmware marks
// ejectable, anything else is refused for the automatic choice.
static void pciehp_detect_mode_choice(struct ktest *t)
{
	static const struct {
		const char *mode;
		const char *msg;   // NULL: none of the two messages
		int check;         // the fake port's check afterwards
	} cases[] = {
		{ "pcie", NULL, 0 },
		{ "acpi", "pciehp: Using ACPI for slot detection.", -ENODEV },
		{ "bogus", "pciehp: bad specifier 'bogus' for pciehp_detect_mode. Use default", 0 },
		{ "auto", NULL, 0 },
	};
	const struct kernel_param *kp = NULL;
	struct ktest_log log;

	for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, "pciehp.pciehp_detect_mode"))
			kp = p;
	KTEST_ASSERT(t, kp);
	KTEST_EXPECT_EQ(t, kp->perm, 0444);
	struct hp_params saved = hp_params_enter();
	struct hp_fixture *f = hpf_new(t, CAP_QEMU, false);
	KTEST_ASSERT(t, f);
	for (const auto &c : cases) {
		KTEST_ASSERT(t, kp->ops->set(c.mode, kp) == 0);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pciehp_acpi_slot_detection_init(), 0);
		// The automatic choice finds no ejectable firmware slot here: every port is driven.
		int bad = ktest_log_count_from(&log, "bad specifier");
		int acpi = ktest_log_count(&log, "Using ACPI for slot detection.");
		KTEST_EXPECT_MSG(t, bad == (c.msg && strstr(c.msg, "bad specifier")),
				 "%s: %d bad-specifier lines", c.mode, bad);
		KTEST_EXPECT_MSG(t, acpi == (c.msg && strstr(c.msg, "Using ACPI")),
				 "%s: %d ACPI lines", c.mode, acpi);
		KTEST_EXPECT_MSG(t, pciehp_acpi_slot_detection_check(f->pcie->port) == c.check,
				 "%s: check %d", c.mode, pciehp_acpi_slot_detection_check(f->pcie->port));
	}
	hpf_free(f);
	hp_params_leave(&saved);
}

// The poll timer's interval: 0 becomes 2; a value past 60 polls every 2 s and stays as it is.
static void pciehp_poll_interval(struct ktest *t)
{
	static const struct {
		int set, after, interval_s;
	} cases[] = { { 0, 2, 2 }, { 90, 90, 2 }, { 5, 5, 5 } };
	struct hp_params saved = hp_params_enter();

	for (const auto &c : cases) {
		pciehp_poll_time = c.set;
		struct hp_fixture *f = hpf_new(t, CAP_QEMU, false);
		KTEST_ASSERT(t, f);
		// The first poll comes 10 s after set-up; re-arm the timer as set-up did.
		unsigned long armed = jiffies;
		f->ctrl->poll_timer.expires = jiffies + 10 * HZ;
		add_timer(&f->ctrl->poll_timer);
		while (time_before(jiffies, armed + 10 * HZ + HZ / 2))
			msleep(100);
		KTEST_EXPECT_EQ(t, pciehp_poll_time, c.after);
		long left = (long)(f->ctrl->poll_timer.expires - armed - 10 * HZ);
		// The first expiry, 10 s out, may run a few ticks late; the next is set from then.
		KTEST_EXPECT_MSG(t, left >= c.interval_s * HZ && left <= c.interval_s * HZ + HZ / 8,
				 "poll time %d: next poll %ld ticks after the first", c.set, left);
		hpf_free(f);
	}
	hp_params_leave(&saved);
}

KTEST_SUITE(pciehp, KTEST_CASE(pciehp_probe_registers_slot), KTEST_CASE(pciehp_command_completion),
	    KTEST_CASE(pciehp_interrupt_events), KTEST_CASE(pciehp_button_window),
	    KTEST_CASE(pciehp_enable_outcomes), KTEST_CASE(pciehp_link_event_states),
	    KTEST_CASE(pciehp_power_file), KTEST_CASE(pciehp_slot_reset),
	    KTEST_CASE(pciehp_detect_mode_choice),
	    KTEST_CASE(pciehp_poll_interval));

// ---- a real root port: QEMU's, with the host's monitor putting cards in and taking them out ----

#define SYS "/kt-pciehp-sys"

static struct pci_slot *find_slot(const char *name)
{
	struct kobject *k = kset_find_obj(pci_slots_kset, name);

	return k ? container_of(k, struct pci_slot, kobj) : NULL;
}

static bool card_is(struct pci_bus *bus, bool present, struct pci_dev **dev)
{
	*dev = pci_get_slot(bus, PCI_DEVFN(0, 0));
	if (!!*dev == present)
		return true;
	pci_dev_put(*dev);
	return false;
}

// The card the monitor put in, or NULL once it took it out.
static struct pci_dev *wait_for_card(struct pci_bus *bus, bool present)
{
	struct pci_dev *dev;

	KTEST_WAIT_FOR_HOST(card_is(bus, present, &dev));
	return dev;
}

// Slot 1 of the machine's first root port: the monitor adds a card on the first line below and
// removes it on the second (QEMU presses the slot's attention button, and takes the card out
// once the slot is powered off). Slot 2, on a port without a power controller, holds a card from
// the start: its "power" file takes the card's functions away and brings them back, the card
// staying in the slot.
static void native_hot_plug(struct ktest *t)
{
	char buf[32];

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	struct pci_slot *slot = NULL, *slot2 = NULL;
	for (int i = 0; i < 50 && !(slot && slot2); i++) {
		if (!slot)
			slot = find_slot("1");
		if (!slot2)
			slot2 = find_slot("2");
		if (!(slot && slot2))
			msleep(100);
	}
	KTEST_ASSERT(t, slot && slot->hotplug && slot2 && slot2->hotplug);
	struct pci_bus *bus = slot->bus;
	KTEST_EXPECT(t, bus->self && pci_pcie_type(bus->self) == PCI_EXP_TYPE_ROOT_PORT);

	printk("pciehp: slot 1 is ready for a card\n");
	struct pci_dev *dev = wait_for_card(bus, true);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->slot == slot);
	KTEST_EXPECT_GT(t, ktest_read_file(SYS "/bus/pci/slots/1/address", buf, sizeof(buf)), 0L);
	printk("pciehp: card %s appeared in slot 1 at %s", pci_name(dev), buf);
	pci_dev_put(dev);

	printk("pciehp: take the card out of slot 1\n");
	dev = wait_for_card(bus, false);
	KTEST_ASSERT(t, !dev);
	KTEST_EXPECT_GT(t, ktest_read_file(SYS "/bus/pci/slots/1/power", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	printk("pciehp: the card left slot 1\n");

	struct pci_bus *bus2 = slot2->bus;
	dev = pci_get_slot(bus2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->slot == slot2);
	pci_dev_put(dev);
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/bus/pci/slots/2/power", "0", 1), 1L);
	dev = pci_get_slot(bus2, PCI_DEVFN(0, 0));
	KTEST_EXPECT(t, !dev);
	pci_dev_put(dev);
	KTEST_EXPECT_GT(t, ktest_read_file(SYS "/bus/pci/slots/2/adapter", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	printk("pciehp: slot 2 disabled with its card present\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/bus/pci/slots/2/power", "1", 1), 1L);
	dev = pci_get_slot(bus2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->slot == slot2);
	printk("pciehp: power brought %s back into slot 2\n", pci_name(dev));
	pci_dev_put(dev);
	kobject_put(&slot->kobj);
	kobject_put(&slot2->kobj);
}

KTEST_SUITE(crash_pciehp_native, KTEST_CASE(native_hot_plug));
