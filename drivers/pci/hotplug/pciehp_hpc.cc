// The native hot-plug controller: Slot Control commands with their completion handshake, the
// hot-plug interrupt (or a poll timer) that collects Slot Status events and hands them to the
// slot logic, the slot's indicators and power, the link check after power-on, and the slot
// reset. Commands are written under ctrl_lock, one at a time; the interrupt side only reads and
// clears Slot Status, clears cmd_busy and queues events. cmd_busy is set with a full barrier
// before the Slot Control write, and cleared with one before the waiter is woken.
#include "pciehp.h"
#include <norvo/delay.h>
#include <norvo/interrupt.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include "../pci.h"

// ---- commands --------------------------------------------------------------------------------

// Polls for command completion every 10 ms until the tick `deadline`: true when it came. The
// limit is kept on the clock, not by adding up the sleeps, which each last longer than asked.
static bool pcie_poll_cmd(struct controller *ctrl, unsigned long deadline)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 slot_status;

	// The status is read before the deadline is tested, so even a deadline already reached gets
	// one look, and a completion that came during the last sleep still counts.
	for (;;) {
		pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
		if (slot_status & SLTSTA_CC) {
			// Event bits in Slot Status are cleared by writing 1 to them. Writing SLTSTA_CC alone
			// leaves other pending events for pcie_isr to collect.
			pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, SLTSTA_CC);
			// Nothing else will clear it: the interrupt routine never sees this
			// completion, and the next command must not wait for it again.
			ctrl->cmd_busy = 0;
			smp_mb();
			return true;
		}
		if (time_after_eq(jiffies, deadline))
			return false;
		msleep(10);
	}
}

// Waits for the last command if it is still outstanding; the caller holds ctrl_lock. The limit
// counts from when the command was issued: with 1000 ms allowed and 300 ms gone since cmd_started,
// 700 ms remain. Slots that report no completions return at once.
static void pcie_wait_cmd(struct controller *ctrl)
{
	unsigned int msecs = pciehp_poll_mode ? 2500 : 1000;
	unsigned long cmd_timeout = ctrl->cmd_started + msecs_to_jiffies(msecs);
	unsigned long now, timeout;
	bool done;

	if (NO_CMD_CMPL(ctrl) || !ctrl->cmd_busy)
		return;
	// At least one tick, so that a completion that came meanwhile is still seen.
	now = jiffies;
	timeout = time_before_eq(cmd_timeout, now) ? 1 : cmd_timeout - now;
	// The wait queue is woken by pcie_isr, so sleeping on it needs both the hot-plug and the
	// completion interrupt enabled. slot_ctrl is the value last written, so a command that has
	// itself just switched them off has its completion polled.
	if ((ctrl->slot_ctrl & SLTCTL_HPIE) && (ctrl->slot_ctrl & SLTCTL_CCIE))
		done = wait_event_timeout(ctrl->queue, !ctrl->cmd_busy, (long)timeout) > 0;
	else
		done = pcie_poll_cmd(ctrl, now + timeout);
	// A timeout is only logged and cmd_busy stays set. The next command then waits once more, for
	// a single tick since the limit has passed, and is written anyway.
	if (!done)
		ctrl_info(ctrl, "Timeout on hotplug command %#06x (issued %u msec ago)\n",
			  ctrl->slot_ctrl, jiffies_to_msecs(jiffies - ctrl->cmd_started));
}

// ctrl_lock makes the wait, the read and the write one step, so two callers cannot lose each
// other's bits. Only bits in mask are taken from cmd: with SLTCTL_PIC the power indicator changes
// and the rest is written back as read.
static void pcie_do_write_cmd(struct controller *ctrl, u16 cmd, u16 mask, bool wait)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 slot_ctrl;

	mutex_lock(&ctrl->ctrl_lock);
	pcie_wait_cmd(ctrl);
	pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &slot_ctrl);
	slot_ctrl = (u16)((slot_ctrl & ~mask) | (cmd & mask));
	// Set before the write because the completion may arrive right after it. Set later, it would
	// overwrite the clear done by pcie_isr, and the wait would run to its timeout.
	ctrl->cmd_busy = 1;
	smp_mb();
	pcie_capability_write_word(pdev, PCI_EXP_SLTCTL, slot_ctrl);
	ctrl->cmd_started = jiffies;
	ctrl->slot_ctrl = slot_ctrl;
	if (wait)
		pcie_wait_cmd(ctrl);
	mutex_unlock(&ctrl->ctrl_lock);
}

static void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask)
{
	pcie_do_write_cmd(ctrl, cmd, mask, true);
}

// The waiting is left to the next command. This suits indicators and the enabling of events;
// switching power and masking events use pcie_write_cmd, as the steps after them rely on the
// command having taken effect.
static void pcie_write_cmd_nowait(struct controller *ctrl, u16 cmd, u16 mask)
{
	pcie_do_write_cmd(ctrl, cmd, mask, false);
}

static int slot_ctrl_offset(struct controller *ctrl)
{
	return ctrl_dev(ctrl)->pcie_cap + PCI_EXP_SLTCTL;
}

// ---- link ------------------------------------------------------------------------------------

bool pciehp_check_link_active(struct controller *ctrl)
{
	u16 lnk_status;
	bool ret;

	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_LNKSTA, &lnk_status);
	ret = lnk_status & LNKSTA_DLLLA;
	if (ret)
		ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	return ret;
}

// Makes up to 100 rounds of 10 ms. Running out of time is logged but not returned, because
// pciehp_check_link_status judges the link afterwards from Link Status and from whether a device
// answers.
static void pcie_wait_link_active(struct controller *ctrl)
{
	int timeout = 1000;

	if (pciehp_check_link_active(ctrl))
		return;
	while (timeout > 0) {
		msleep(10);
		timeout -= 10;
		if (pciehp_check_link_active(ctrl))
			return;
	}
	ctrl_dbg(ctrl, "Data Link Layer Link Active not %s in 1000 msec\n", "set");
}

// Whether device 0 function 0 below answers, trying up to 50 times 20 ms apart; a
// configuration-retry answer counts as none.
static bool pci_bus_check_dev(struct pci_bus *bus, int devfn)
{
	u32 l;
	int count = 0;
	const int delay = 1000, step = 20;
	bool found = false;

	do {
		found = pci_bus_read_dev_vendor_id(bus, devfn, &l, 0);
		count++;
		if (found)
			break;
		msleep(step);
	} while (count * step < delay);
	if (count > 1 && pciehp_debug)
		printk(KERN_DEBUG "pci %04x:%02x:%02x.%d id reading try %d times with interval %d ms to get %08x\n",
		       pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), count, step,
		       l);
	return found;
}

int pciehp_check_link_status(struct controller *ctrl)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	bool found;
	u16 lnk_status;

	// The link needs time after power-on: with Link Active reporting it says when it is up,
	// without it a second is the wait PCI Express grants a link to train.
	if (ctrl->link_active_reporting)
		pcie_wait_link_active(ctrl);
	else
		msleep(1000);
	// Then 100 ms before the first configuration request.
	msleep(100);
	// The link is judged after the probe, once the device has had its time to answer. Training
	// still in progress or a negotiated width of 0 fails even if a device was found. A good link
	// with no device fails too, but only after the bus speed has been stored.
	found = pci_bus_check_dev(ctrl->pcie->port->subordinate, PCI_DEVFN(0, 0));
	pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
	ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	if ((lnk_status & LNKSTA_LT) || !(lnk_status & LNKSTA_NLW)) {
		ctrl_err(ctrl, "Link Training Error occurs\n");
		return -1;
	}
	pdev->subordinate->cur_bus_speed = pcie_link_speed[lnk_status & LNKSTA_CLS];
	if (!found)
		return -1;
	return 0;
}

// Changes just the Link Disable bit. The one caller, pciehp_power_on_slot, passes true, since a
// link left disabled would not train after power-on.
static void __pciehp_link_set(struct controller *ctrl, bool enable)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 lnk_ctrl;

	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &lnk_ctrl);
	if (enable)
		lnk_ctrl &= (u16)~LNKCTL_LD;
	else
		lnk_ctrl |= LNKCTL_LD;
	pcie_capability_write_word(pdev, PCI_EXP_LNKCTL, lnk_ctrl);
	ctrl_dbg(ctrl, "%s: lnk_ctrl = %x\n", __func__, lnk_ctrl);
}

// ---- getters and setters ---------------------------------------------------------------------

void pciehp_get_attention_status(struct slot *slot, u8 *status)
{
	struct controller *ctrl = slot->ctrl;
	u16 slot_ctrl;

	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x, value read %x\n", __func__, slot_ctrl_offset(ctrl),
		 slot_ctrl);
	// The codes are those pciehp_set_attention_status accepts: 0 off, 1 on, 2 blinking. A field
	// value that is none of these gives 0xff.
	switch (slot_ctrl & SLTCTL_AIC) {
	case SLTCTL_ATTN_IND_ON:
		*status = 1;
		break;
	case SLTCTL_ATTN_IND_BLINK:
		*status = 2;
		break;
	case SLTCTL_ATTN_IND_OFF:
		*status = 0;
		break;
	default:
		*status = 0xff;
		break;
	}
}

// The bit is inverted: SLTCTL_PCC set means power off, so status is 1 when it is clear. This is
// the commanded state, not a measurement, and does not show whether a fault has cut the power.
void pciehp_get_power_status(struct slot *slot, u8 *status)
{
	struct controller *ctrl = slot->ctrl;
	u16 slot_ctrl;

	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x value read %x\n", __func__, slot_ctrl_offset(ctrl),
		 slot_ctrl);
	*status = (slot_ctrl & SLTCTL_PCC) ? 0 : 1;
}

static u16 read_slot_status(struct slot *slot)
{
	u16 slot_status;

	pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTSTA, &slot_status);
	return slot_status;
}

// 1 means the latch is open, so pciehp_enable_slot wants 0 here but 1 from
// pciehp_get_adapter_status.
void pciehp_get_latch_status(struct slot *slot, u8 *status)
{
	*status = !!(read_slot_status(slot) & SLTSTA_MRLSS);
}

void pciehp_get_adapter_status(struct slot *slot, u8 *status)
{
	*status = !!(read_slot_status(slot) & SLTSTA_PDS);
}

int pciehp_query_power_fault(struct slot *slot)
{
	return !!(read_slot_status(slot) & SLTSTA_PFD);
}

// A slot without an attention indicator, or a value above 2, results in no command at all, so
// callers need not test for the indicator first.
void pciehp_set_attention_status(struct slot *slot, u8 value)
{
	struct controller *ctrl = slot->ctrl;
	u16 slot_cmd;

	if (!ATTN_LED(ctrl))
		return;
	switch (value) {
	case 0:
		slot_cmd = SLTCTL_ATTN_IND_OFF;
		break;
	case 1:
		slot_cmd = SLTCTL_ATTN_IND_ON;
		break;
	case 2:
		slot_cmd = SLTCTL_ATTN_IND_BLINK;
		break;
	default:
		return;
	}
	pcie_write_cmd_nowait(ctrl, slot_cmd, SLTCTL_AIC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_ctrl_offset(ctrl), slot_cmd);
}

static void pciehp_power_led(struct slot *slot, u16 cmd, const char *func)
{
	struct controller *ctrl = slot->ctrl;

	if (!PWR_LED(ctrl))
		return;
	pcie_write_cmd_nowait(ctrl, cmd, SLTCTL_PIC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", func, slot_ctrl_offset(ctrl), cmd);
}

void pciehp_green_led_on(struct slot *slot)
{
	pciehp_power_led(slot, SLTCTL_PWR_IND_ON, __func__);
}

void pciehp_green_led_off(struct slot *slot)
{
	pciehp_power_led(slot, SLTCTL_PWR_IND_OFF, __func__);
}

void pciehp_green_led_blink(struct slot *slot)
{
	pciehp_power_led(slot, SLTCTL_PWR_IND_BLINK, __func__);
}

// An old fault is removed both from Slot Status and from the flag, as board_added checks both;
// clearing the flag also lets pcie_isr report the next fault. The result is always 0, and a link
// that stays down shows up later in pciehp_check_link_status.
int pciehp_power_on_slot(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 slot_status;

	// A power fault left over from before must not fail this power-on.
	pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
	if (slot_status & SLTSTA_PFD)
		pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, SLTSTA_PFD);
	ctrl->power_fault_detected = 0;
	pcie_write_cmd(ctrl, SLTCTL_PWR_ON, SLTCTL_PCC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_ctrl_offset(ctrl),
		 SLTCTL_PWR_ON);
	__pciehp_link_set(ctrl, true);
	return 0;
}

// Waits for completion, so that the one-second sleep the slot logic adds after this call does not
// start while the command is still pending.
void pciehp_power_off_slot(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;

	pcie_write_cmd(ctrl, SLTCTL_PWR_OFF, SLTCTL_PCC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_ctrl_offset(ctrl),
		 SLTCTL_PWR_OFF);
}

// ---- events ----------------------------------------------------------------------------------

irqreturn_t pcie_isr(int irq, void *dev_id)
{
	struct controller *ctrl = (struct controller *)dev_id;
	struct pci_dev *pdev = ctrl_dev(ctrl);
	struct pci_bus *subordinate = pdev->subordinate;
	struct slot *slot = ctrl->slot;
	struct pci_dev *dev;
	u16 detected, intr_loc = 0;

	(void)irq;
	// An event that arrives while the previous ones are being cleared is caught by reading
	// again until nothing new comes.
	do {
		pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &detected);
		detected &= SLTSTA_EVENTS;
		// Bits already collected are masked out so that the loop ends. If the first read gives PDC
		// and the second gives PDC and DLLSC, detected keeps DLLSC alone, intr_loc holds both, and
		// one more round follows.
		detected &= (u16)~intr_loc;
		intr_loc |= detected;
		// Only the first round can find this empty. The line is shared, and IRQ_NONE tells the
		// kernel that the interrupt was not ours.
		if (!intr_loc)
			return IRQ_NONE;
		if (detected)
			pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, intr_loc);
	} while (detected);
	ctrl_dbg(ctrl, "%s: intr_loc %x\n", __func__, intr_loc);

	// Completions are handled ahead of the ignore_hotplug test; otherwise a command's waiter would
	// sleep until its timeout whenever a device below had asked for no hot-plug.
	if (intr_loc & SLTSTA_CC) {
		ctrl->cmd_busy = 0;
		smp_mb();
		wake_up(&ctrl->queue);
	}
	if (subordinate) {
		list_for_each_entry(dev, &subordinate->devices, bus_list) {
			// One such device is enough to drop all the slot's events collected in this call. They
			// are already cleared in Slot Status, so they are not picked up later.
			if (dev->ignore_hotplug) {
				ctrl_dbg(ctrl, "ignoring hotplug event %#06x (%s requested no hotplug)\n",
					 intr_loc, pci_name(dev));
				return IRQ_HANDLED;
			}
		}
	}
	if (!(intr_loc & ~SLTSTA_CC))
		return IRQ_HANDLED;
	if (intr_loc & SLTSTA_MRLSC)
		pciehp_handle_switch_change(slot);
	if (intr_loc & SLTSTA_ABP)
		pciehp_handle_attention_button(slot);
	if (intr_loc & SLTSTA_PDC)
		pciehp_handle_presence_change(slot);
	// Lets only the first fault through; the flag stays set until pciehp_power_on_slot clears it.
	if ((intr_loc & SLTSTA_PFD) && !ctrl->power_fault_detected) {
		ctrl->power_fault_detected = 1;
		pciehp_handle_power_fault(slot);
	}
	if (intr_loc & SLTSTA_DLLSC)
		pciehp_handle_linkstate_change(slot);
	return IRQ_HANDLED;
}

static void start_int_poll_timer(struct controller *ctrl, int sec);

// Takes the place of the interrupt in poll mode: it calls pcie_isr directly and arms the timer
// again, so polling continues until del_timer_sync stops it.
static void int_poll_timeout(unsigned long data)
{
	struct controller *ctrl = (struct controller *)data;

	pcie_isr(0, ctrl);
	if (!pciehp_poll_time)
		pciehp_poll_time = 2;
	start_int_poll_timer(ctrl, pciehp_poll_time);
}

// Values outside 1 to 60 become 2, not the nearest limit: 60 stays 60, but 90 gives 2. The timer
// must be initialised and not pending, as add_timer requires.
static void start_int_poll_timer(struct controller *ctrl, int sec)
{
	if (sec <= 0 || sec > 60)
		sec = 2;
	ctrl->poll_timer.function = int_poll_timeout;
	ctrl->poll_timer.data = (unsigned long)ctrl;
	ctrl->poll_timer.expires = jiffies + (unsigned long)sec * HZ;
	add_timer(&ctrl->poll_timer);
}

// In poll mode the first poll comes after 10 seconds and later ones follow pciehp_poll_time. A
// negative irq is refused before the cast could turn it into a large unsigned number.
// pciehp_free_irq must pass the same ctrl, which identifies this handler on the shared line.
static int pciehp_request_irq(struct controller *ctrl)
{
	int retval, irq = ctrl->pcie->irq;

	if (pciehp_poll_mode) {
		init_timer(&ctrl->poll_timer);
		start_int_poll_timer(ctrl, 10);
		return 0;
	}
	retval = irq < 0 ? -EINVAL
			 : request_irq((unsigned int)irq, pcie_isr, IRQF_SHARED, PCIEHP_NAME, ctrl);
	if (retval)
		ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
	return retval;
}

static void pciehp_free_irq(struct controller *ctrl)
{
	if (pciehp_poll_mode)
		del_timer_sync(&ctrl->poll_timer);
	else
		free_irq((unsigned int)ctrl->pcie->irq, ctrl);
}

// Enable bits within the mask but absent from cmd are switched off. In interrupt mode, a slot with
// a button and a latch sensor gets DLLSCE, ABPE, MRLSCE, HPIE and CCIE; in poll mode the last two
// are left out and pcie_wait_cmd polls for completions.
void pcie_enable_notification(struct controller *ctrl)
{
	u16 cmd, mask;

	// A slot with a button reports insertion through it; one without, through presence.
	// Power faults are enabled only by a power-on, never here.
	cmd = SLTCTL_DLLSCE;
	if (ATTN_BUTTN(ctrl))
		cmd |= SLTCTL_ABPE;
	else
		cmd |= SLTCTL_PDCE;
	if (MRL_SENS(ctrl))
		cmd |= SLTCTL_MRLSCE;
	if (!pciehp_poll_mode)
		cmd |= SLTCTL_HPIE | SLTCTL_CCIE;
	mask = SLTCTL_EVENT_MASK;
	pcie_write_cmd_nowait(ctrl, cmd, mask);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_ctrl_offset(ctrl), cmd);
}

void pcie_disable_notification(struct controller *ctrl)
{
	pcie_write_cmd(ctrl, 0, SLTCTL_EVENT_MASK);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_ctrl_offset(ctrl), 0);
}

int pciehp_reset_slot(struct slot *slot, int probe)
{
	struct controller *ctrl = slot->ctrl;
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 stat_mask = 0, ctrl_mask = 0;

	if (probe)
		return 0;
	// The reset takes the link down and may toggle presence: those events are masked for it.
	if (!ATTN_BUTTN(ctrl)) {
		ctrl_mask |= SLTCTL_PDCE;
		stat_mask |= SLTSTA_PDC;
	}
	ctrl_mask |= SLTCTL_DLLSCE;
	stat_mask |= SLTSTA_DLLSC;
	// Waited for, so that the masking is in force before the reset begins. Polling calls pcie_isr
	// whatever the enable bits say, so in poll mode the timer has to be stopped as well.
	pcie_write_cmd(ctrl, 0, ctrl_mask);
	if (pciehp_poll_mode)
		del_timer_sync(&ctrl->poll_timer);
	pci_reset_bridge_secondary_bus(pdev);
	// Changes caused by the reset are cleared before their events are enabled again; otherwise a
	// Link Down would be queued and the slot disabled right after its reset.
	pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, stat_mask);
	pcie_write_cmd_nowait(ctrl, ctrl_mask, ctrl_mask);
	if (pciehp_poll_mode)
		int_poll_timeout((unsigned long)ctrl);
	return 0;
}

// The handler is installed before the events are enabled, so none arrives without one. ctrl->slot
// must already be set, since pcie_isr passes it on. notification_enabled stays 0 on failure, which
// makes pcie_shutdown_notification do nothing.
int pcie_init_notification(struct controller *ctrl)
{
	if (pciehp_request_irq(ctrl))
		return -1;
	pcie_enable_notification(ctrl);
	ctrl->notification_enabled = 1;
	return 0;
}

static void pcie_shutdown_notification(struct controller *ctrl)
{
	if (ctrl->notification_enabled) {
		pcie_disable_notification(ctrl);
		pciehp_free_irq(ctrl);
		ctrl->notification_enabled = 0;
	}
}

// ---- set-up ----------------------------------------------------------------------------------

static int pcie_init_slot(struct controller *ctrl)
{
	struct slot *slot = (struct slot *)kzalloc(sizeof(*slot), GFP_KERNEL);

	if (!slot)
		return -ENOMEM;
	// The slot logic relies on this queue running one item at a time to keep event handling and
	// power work from overlapping.
	slot->wq = alloc_ordered_workqueue("pciehp-%u", 0, PSN(ctrl));
	if (!slot->wq) {
		kfree(slot);
		return -ENOMEM;
	}
	slot->ctrl = ctrl;
	mutex_init(&slot->lock);
	mutex_init(&slot->hotplug_lock);
	INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
	ctrl->slot = slot;
	return 0;
}

// Items on the queue use the slot, so the queue is destroyed before the slot's memory is freed.
static void pcie_cleanup_slot(struct controller *ctrl)
{
	struct slot *slot = ctrl->slot;

	cancel_delayed_work(&slot->work);
	destroy_workqueue(slot->wq);
	kfree(slot);
}

// pcie_init calls this before it clears Slot Status, so the value printed still includes events
// left over from earlier. ctrl->pcie and ctrl->slot_cap must be set by then.
static void dbg_ctrl(struct controller *ctrl)
{
	struct pci_dev *pdev = ctrl->pcie->port;
	u16 reg16;

	if (!pciehp_debug)
		return;
	ctrl_info(ctrl, "Hotplug Controller:\n");
	ctrl_info(ctrl, "  Seg/Bus/Dev/Func/IRQ : %s IRQ %d\n", pci_name(pdev), pdev->irq);
	ctrl_info(ctrl, "  Vendor ID            : 0x%04x\n", pdev->vendor);
	ctrl_info(ctrl, "  Device ID            : 0x%04x\n", pdev->device);
	ctrl_info(ctrl, "  Subsystem ID         : 0x%04x\n", pdev->subsystem_device);
	ctrl_info(ctrl, "  Subsystem Vendor ID  : 0x%04x\n", pdev->subsystem_vendor);
	ctrl_info(ctrl, "  PCIe Cap offset      : 0x%02x\n", pdev->pcie_cap);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		ctrl_info(ctrl, "  PCI resource [%d]     : %pR\n", i, &pdev->resource[i]);
	}
	ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", ctrl->slot_cap);
	ctrl_info(ctrl, "  Physical Slot Number : %d\n", PSN(ctrl));
	ctrl_info(ctrl, "  Attention Button     : %3s\n", ATTN_BUTTN(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Power Controller     : %3s\n", POWER_CTRL(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  MRL Sensor           : %3s\n", MRL_SENS(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Attention Indicator  : %3s\n", ATTN_LED(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Power Indicator      : %3s\n", PWR_LED(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Hot-Plug Surprise    : %3s\n", HP_SUPR_RM(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  EMI Present          : %3s\n", EMI(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Command Completed    : %3s\n", NO_CMD_CMPL(ctrl) ? "no" : "yes");
	pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &reg16);
	ctrl_info(ctrl, "Slot Status            : 0x%04x\n", reg16);
	pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &reg16);
	ctrl_info(ctrl, "Slot Control           : 0x%04x\n", reg16);
}

#define FLAG(x, flag) (((x) & (flag)) ? '+' : '-')

// Prepares the controller and its slot but starts no events; that is left to
// pcie_init_notification. On failure everything allocated is freed and the result is null. On
// success pciehp_release_ctrl frees what was built here.
struct controller *pcie_init(struct pcie_device *dev)
{
	struct controller *ctrl;
	u32 slot_cap, link_cap;
	struct pci_dev *pdev = dev->port;

	ctrl = (struct controller *)kzalloc(sizeof(*ctrl), GFP_KERNEL);
	if (!ctrl) {
		dev_err(&dev->device, "%s: Out of memory\n", __func__);
		return NULL;
	}
	ctrl->pcie = dev;
	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
	ctrl->slot_cap = slot_cap;
	mutex_init(&ctrl->ctrl_lock);
	init_waitqueue_head(&ctrl->queue);
	dbg_ctrl(ctrl);

	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &link_cap);
	if (link_cap & LNKCAP_DLLLARC) {
		ctrl_dbg(ctrl, "Link Active Reporting supported\n");
		ctrl->link_active_reporting = 1;
	}
	// Events that firmware or an earlier owner left behind must not be taken for new ones.
	pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, SLTSTA_EVENTS);

	ctrl_info(ctrl, "Slot #%d AttnBtn%c AttnInd%c PwrInd%c PwrCtrl%c MRL%c Interlock%c NoCompl%c LLActRep%c\n",
		  PSN(ctrl), FLAG(slot_cap, SLTCAP_ABP), FLAG(slot_cap, SLTCAP_AIP),
		  FLAG(slot_cap, SLTCAP_PIP), FLAG(slot_cap, SLTCAP_PCP), FLAG(slot_cap, SLTCAP_MRLSP),
		  FLAG(slot_cap, SLTCAP_EIP), FLAG(slot_cap, SLTCAP_NCCS),
		  FLAG(link_cap, LNKCAP_DLLLARC));
	if (pcie_init_slot(ctrl)) {
		kfree(ctrl);
		return NULL;
	}
	return ctrl;
}

// Events must stop first, because pcie_isr queues work through ctrl->slot. The slot and its queue
// go next, and ctrl last, as both earlier steps still use it.
void pciehp_release_ctrl(struct controller *ctrl)
{
	pcie_shutdown_notification(ctrl);
	pcie_cleanup_slot(ctrl);
	kfree(ctrl);
}
