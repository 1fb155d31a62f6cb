// The slot logic of native hot-plug: the controller's events become work items on the slot's
// ordered queue, which drive the slot's state (idle, a button window before power-on or
// power-off, powering on, powering off) and run enabling and disabling one at a time. An
// attention-button press opens a five-second window in which a second press cancels.
// slot->lock guards `state` and the window's delayed work and is never held across enable or
// disable; hotplug_lock serialises those.
#include "pciehp.h"
#include <norvo/delay.h>
#include <norvo/slab.h>

// ---- events from the interrupt routine -------------------------------------------------------

static void interrupt_event_handler(struct work_struct *work);

// Interrupt context: the allocation may not sleep, and a failed one loses the event.
static int queue_interrupt_event(struct slot *p_slot, u32 event_type)
{
	// Each event gets its own record and work item, because queue_work does nothing for an item
	// that is still pending: with a shared one, two quick presses would merge into one. Once
	// queued, the record belongs to interrupt_event_handler, which frees it.
	struct event_info *info = (struct event_info *)kmalloc(sizeof(*info), GFP_ATOMIC);

	if (!info)
		return -ENOMEM;
	info->event_type = event_type;
	info->p_slot = p_slot;
	INIT_WORK(&info->work, interrupt_event_handler);
	queue_work(p_slot->wq, &info->work);
	return 0;
}

u8 pciehp_handle_attention_button(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;

	ctrl_dbg(ctrl, "Attention button interrupt received\n");
	ctrl_info(ctrl, "Button pressed on Slot(%s)\n", slot_name(p_slot));
	queue_interrupt_event(p_slot, INT_BUTTON_PRESS);
	return 0;
}

// The type comes from the latch level read now; the change bit tells only that the latch moved.
// interrupt_event_handler has no case for either switch event, so the slot's state stays as it was
// and the record is just freed there.
u8 pciehp_handle_switch_change(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	u8 getstatus;
	u32 event_type;

	ctrl_dbg(ctrl, "Switch interrupt received\n");
	pciehp_get_latch_status(p_slot, &getstatus);
	if (getstatus) {
		ctrl_info(ctrl, "Latch open on Slot(%s)\n", slot_name(p_slot));
		event_type = INT_SWITCH_OPEN;
	} else {
		ctrl_info(ctrl, "Latch close on Slot(%s)\n", slot_name(p_slot));
		event_type = INT_SWITCH_CLOSE;
	}
	queue_interrupt_event(p_slot, event_type);
	return 1;
}

// The presence level read here picks the event type, but handle_surprise_event reads it again when
// the work runs. A card pulled and put back before then is treated by what is in the slot at that
// moment.
u8 pciehp_handle_presence_change(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	u8 presence_save;
	u32 event_type;

	ctrl_dbg(ctrl, "Presence/Notify input change\n");
	pciehp_get_adapter_status(p_slot, &presence_save);
	if (presence_save) {
		ctrl_info(ctrl, "Card present on Slot(%s)\n", slot_name(p_slot));
		event_type = INT_PRESENCE_ON;
	} else {
		ctrl_info(ctrl, "Card not present on Slot(%s)\n", slot_name(p_slot));
		event_type = INT_PRESENCE_OFF;
	}
	queue_interrupt_event(p_slot, event_type);
	return 1;
}

u8 pciehp_handle_power_fault(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;

	ctrl_dbg(ctrl, "Power fault interrupt received\n");
	ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
	ctrl_info(ctrl, "Power fault bit %x set\n", 0);
	queue_interrupt_event(p_slot, INT_POWER_FAULT);
	return 1;
}

// Unlike presence, the link is not read again later: handle_link_event acts on the type recorded
// here.
void pciehp_handle_linkstate_change(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	u32 event_type;

	ctrl_dbg(ctrl, "Data Link Layer State change\n");
	if (pciehp_check_link_active(ctrl)) {
		ctrl_info(ctrl, "slot(%s): Link Up event\n", slot_name(p_slot));
		event_type = INT_LINK_UP;
	} else {
		ctrl_info(ctrl, "slot(%s): Link Down event\n", slot_name(p_slot));
		event_type = INT_LINK_DOWN;
	}
	queue_interrupt_event(p_slot, event_type);
}

// ---- enabling and disabling ------------------------------------------------------------------

static void set_slot_off(struct controller *ctrl, struct slot *pslot)
{
	// Without a power controller the slot cannot be switched off, so just the indicators change:
	// power LED off, attention LED on to mark the failure.
	if (POWER_CTRL(ctrl)) {
		pciehp_power_off_slot(pslot);
		// Power must stay off for at least a second before it may come back.
		msleep(1000);
	}
	pciehp_green_led_off(pslot);
	pciehp_set_attention_status(pslot, 1);
}

static int board_added(struct slot *p_slot)
{
	int retval = 0;
	struct controller *ctrl = p_slot->ctrl;
	struct pci_bus *parent = ctrl_dev(ctrl)->subordinate;

	if (POWER_CTRL(ctrl)) {
		retval = pciehp_power_on_slot(p_slot);
		if (retval)
			return retval;
	}
	pciehp_green_led_blink(p_slot);
	retval = pciehp_check_link_status(ctrl);
	if (retval) {
		ctrl_err(ctrl, "Failed to check link status\n");
		goto err_exit;
	}
	// Both sources are needed. pcie_isr clears the fault bit in Slot Status once it has collected
	// it, so the register alone would miss a fault already recorded in power_fault_detected, and
	// the flag alone would miss one the interrupt routine has not seen yet.
	if (ctrl->power_fault_detected || pciehp_query_power_fault(p_slot)) {
		ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
		retval = -EIO;
		goto err_exit;
	}
	retval = pciehp_configure_device(p_slot);
	if (retval) {
		ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", pci_domain_nr(parent),
			 parent->number);
		// -EEXIST is not treated as a failure: the slot keeps its power, the LED goes steady and
		// the caller gets 0. Other errors switch the slot off again.
		if (retval != -EEXIST)
			goto err_exit;
	}
	pciehp_green_led_on(p_slot);
	return 0;

err_exit:
	set_slot_off(ctrl, p_slot);
	return retval;
}

// The devices are unconfigured while the slot still has power. If that fails, power and LED stay
// as they are and the error goes up. The second of sleep keeps a following enable from restoring
// power too early, which works because callers hold hotplug_lock across the whole call.
static int remove_board(struct slot *p_slot)
{
	int retval;
	struct controller *ctrl = p_slot->ctrl;

	retval = pciehp_unconfigure_device(p_slot);
	if (retval)
		return retval;
	if (POWER_CTRL(ctrl)) {
		pciehp_power_off_slot(p_slot);
		msleep(1000);
	}
	pciehp_green_led_off(p_slot);
	return 0;
}

// The conditions are read from the hardware at the time of the call, and getstatus is reused with
// opposite meanings: presence must read 1, an open latch and existing power must read 0. The
// callers here hold hotplug_lock but not slot->lock, since board_added can sleep for seconds.
int pciehp_enable_slot(struct slot *p_slot)
{
	u8 getstatus = 0;
	struct controller *ctrl = p_slot->ctrl;

	pciehp_get_adapter_status(p_slot, &getstatus);
	if (!getstatus) {
		ctrl_info(ctrl, "No adapter on slot(%s)\n", slot_name(p_slot));
		return -ENODEV;
	}
	if (MRL_SENS(ctrl)) {
		pciehp_get_latch_status(p_slot, &getstatus);
		if (getstatus) {
			ctrl_info(ctrl, "Latch open on slot(%s)\n", slot_name(p_slot));
			return -ENODEV;
		}
	}
	if (POWER_CTRL(ctrl)) {
		pciehp_get_power_status(p_slot, &getstatus);
		if (getstatus) {
			ctrl_info(ctrl, "Already enabled on slot(%s)\n", slot_name(p_slot));
			return -EINVAL;
		}
	}
	return board_added(p_slot);
}

// A missing card is no reason to refuse, because after a surprise removal the devices still have
// to be unconfigured. With a power controller, a slot already without power gets -EINVAL; without
// one, remove_board is called every time.
int pciehp_disable_slot(struct slot *p_slot)
{
	u8 getstatus = 0;
	struct controller *ctrl = p_slot->ctrl;

	if (POWER_CTRL(ctrl)) {
		pciehp_get_power_status(p_slot, &getstatus);
		if (!getstatus) {
			ctrl_info(ctrl, "Already disabled on slot(%s)\n", slot_name(p_slot));
			return -EINVAL;
		}
	}
	return remove_board(p_slot);
}

// ---- power work ------------------------------------------------------------------------------

static void pciehp_power_thread(struct work_struct *work)
{
	// This runs on the ordered slot->wq, so it never overlaps with interrupt_event_handler or the
	// button work. hotplug_lock is still needed against pciehp_sysfs_set_slot, which enables and
	// disables in its caller's context.
	struct power_work_info *info = container_of(work, struct power_work_info, work);
	struct slot *p_slot = info->p_slot;
	struct pci_bus *bus = ctrl_dev(p_slot->ctrl)->subordinate;
	int ret;

	switch (info->req) {
	case DISABLE_REQ:
		ctrl_dbg(p_slot->ctrl, "Disabling domain:bus:device=%04x:%02x:00\n",
			 pci_domain_nr(bus), bus->number);
		mutex_lock(&p_slot->hotplug_lock);
		pciehp_disable_slot(p_slot);
		mutex_unlock(&p_slot->hotplug_lock);
		break;
	case ENABLE_REQ:
		ctrl_dbg(p_slot->ctrl, "Enabling domain:bus:device=%04x:%02x:00\n",
			 pci_domain_nr(bus), bus->number);
		mutex_lock(&p_slot->hotplug_lock);
		ret = pciehp_enable_slot(p_slot);
		mutex_unlock(&p_slot->hotplug_lock);
		// pciehp_enable_slot can refuse before board_added touches the LED, for example with
		// -ENODEV for an empty slot. After a button window the LED would then go on blinking, so
		// it is turned off here.
		if (ret)
			pciehp_green_led_off(p_slot);
		break;
	default:
		break;
	}
	// The result of the request is not kept: the state goes back to idle either way. hotplug_lock
	// is already released here, so the two locks are not nested.
	mutex_lock(&p_slot->lock);
	p_slot->state = STATIC_STATE;
	mutex_unlock(&p_slot->lock);
	kfree(info);
}

// The allocation may sleep, so this is for process context only. The caller owns the item until it
// is queued, after which pciehp_power_thread frees it; a caller that decides not to queue it must
// free it.
static struct power_work_info *new_power_work(struct slot *p_slot, unsigned int req)
{
	struct power_work_info *info = (struct power_work_info *)kmalloc(sizeof(*info), GFP_KERNEL);

	if (!info)
		return NULL;
	info->p_slot = p_slot;
	info->req = req;
	INIT_WORK(&info->work, pciehp_power_thread);
	return info;
}

// Runs when the button window has elapsed. It only turns the window into a request, moving the
// state on under slot->lock, and leaves the slow part to a separate item on the same queue. The
// DISABLE_REQ passed first is a placeholder that the switch replaces.
void pciehp_queue_pushbutton_work(struct work_struct *work)
{
	struct slot *p_slot = container_of(work, struct slot, work.work);
	struct power_work_info *info = new_power_work(p_slot, DISABLE_REQ);

	if (!info) {
		ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", __func__);
		return;
	}
	mutex_lock(&p_slot->lock);
	switch (p_slot->state) {
	case BLINKINGOFF_STATE:
		p_slot->state = POWEROFF_STATE;
		info->req = DISABLE_REQ;
		break;
	case BLINKINGON_STATE:
		p_slot->state = POWERON_STATE;
		info->req = ENABLE_REQ;
		break;
	default:
		// The window was cancelled meanwhile.
		kfree(info);
		goto out;
	}
	queue_work(p_slot->wq, &info->work);
out:
	mutex_unlock(&p_slot->lock);
}

// ---- the event handler -----------------------------------------------------------------------

static void handle_button_press_event(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	u8 getstatus;

	switch (p_slot->state) {
	case STATIC_STATE:
		pciehp_get_power_status(p_slot, &getstatus);
		if (getstatus) {
			p_slot->state = BLINKINGOFF_STATE;
			ctrl_info(ctrl, "PCI slot #%s - powering off due to button press\n",
				  slot_name(p_slot));
		} else {
			p_slot->state = BLINKINGON_STATE;
			ctrl_info(ctrl, "PCI slot #%s - powering on due to button press\n",
				  slot_name(p_slot));
		}
		pciehp_green_led_blink(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		queue_delayed_work(p_slot->wq, &p_slot->work, PCIEHP_BUTTON_WINDOW);
		break;
	case BLINKINGOFF_STATE:
	case BLINKINGON_STATE:
		// A second press within the window cancels its action, and the indicators go back.
		ctrl_info(ctrl, "Button cancel on Slot(%s)\n", slot_name(p_slot));
		// This does not stop an item whose timer has already fired. Such an item runs after this
		// handler, finds STATIC_STATE and drops its request, so it is the state set below that
		// completes the cancel.
		cancel_delayed_work(&p_slot->work);
		if (p_slot->state == BLINKINGOFF_STATE)
			pciehp_green_led_on(p_slot);
		else
			pciehp_green_led_off(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		ctrl_info(ctrl, "PCI slot #%s - action canceled due to button press\n",
			  slot_name(p_slot));
		p_slot->state = STATIC_STATE;
		break;
	case POWEROFF_STATE:
	case POWERON_STATE:
		ctrl_info(ctrl, "Button ignore on Slot(%s)\n", slot_name(p_slot));
		break;
	default:
		ctrl_warn(ctrl, "Not a valid state\n");
		break;
	}
}

// The caller holds slot->lock, so the state and the queued request change together. Presence read
// as 0 gives POWEROFF_STATE with a disable, 1 gives POWERON_STATE with an enable.
static void handle_surprise_event(struct slot *p_slot)
{
	u8 getstatus;
	struct power_work_info *info = new_power_work(p_slot, DISABLE_REQ);

	if (!info) {
		ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", __func__);
		return;
	}
	pciehp_get_adapter_status(p_slot, &getstatus);
	if (!getstatus) {
		p_slot->state = POWEROFF_STATE;
		info->req = DISABLE_REQ;
	} else {
		p_slot->state = POWERON_STATE;
		info->req = ENABLE_REQ;
	}
	queue_work(p_slot->wq, &info->work);
}

static void handle_link_event(struct slot *p_slot, u32 event)
{
	struct controller *ctrl = p_slot->ctrl;
	struct power_work_info *info =
		new_power_work(p_slot, event == INT_LINK_UP ? ENABLE_REQ : DISABLE_REQ);

	if (!info) {
		ctrl_err(ctrl, "%s: Cannot allocate memory\n", __func__);
		return;
	}
	// Power work cannot be running now, as it shares the ordered queue with this handler.
	// POWERON_STATE or POWEROFF_STATE therefore means that a power item still waits on the queue
	// or that a sysfs request is under way. Each branch must either queue info or free it.
	switch (p_slot->state) {
	case BLINKINGON_STATE:
	case BLINKINGOFF_STATE:
		// The link event replaces the window whichever direction that had: Link Down in
		// BLINKINGON_STATE goes straight to POWEROFF_STATE and a disable request.
		cancel_delayed_work(&p_slot->work);
		[[fallthrough]];
	case STATIC_STATE:
		p_slot->state = event == INT_LINK_UP ? POWERON_STATE : POWEROFF_STATE;
		queue_work(p_slot->wq, &info->work);
		break;
	case POWERON_STATE:
		if (event == INT_LINK_UP) {
			ctrl_info(ctrl, "Link Up event ignored on slot(%s): already powering on\n",
				  slot_name(p_slot));
			kfree(info);
		} else {
			ctrl_info(ctrl, "Link Down event queued on slot(%s): currently getting powered on\n",
				  slot_name(p_slot));
			p_slot->state = POWEROFF_STATE;
			queue_work(p_slot->wq, &info->work);
		}
		break;
	case POWEROFF_STATE:
		if (event == INT_LINK_UP) {
			ctrl_info(ctrl, "Link Up event queued on slot(%s): currently getting powered off\n",
				  slot_name(p_slot));
			p_slot->state = POWERON_STATE;
			queue_work(p_slot->wq, &info->work);
		} else {
			ctrl_info(ctrl, "Link Down event ignored on slot(%s): already powering off\n",
				  slot_name(p_slot));
			kfree(info);
		}
		break;
	default:
		ctrl_err(ctrl, "Not a valid state on slot(%s)\n", slot_name(p_slot));
		kfree(info);
		break;
	}
}

static void interrupt_event_handler(struct work_struct *work)
{
	struct event_info *info = container_of(work, struct event_info, work);
	struct slot *p_slot = info->p_slot;
	struct controller *ctrl = p_slot->ctrl;

	// The lock is held over the whole dispatch, so the helpers change the state without taking it,
	// and must not take it themselves. Cases leave by break, never by return, so that the unlock
	// and the kfree below are reached.
	mutex_lock(&p_slot->lock);
	switch (info->event_type) {
	case INT_BUTTON_PRESS:
		handle_button_press_event(p_slot);
		break;
	case INT_POWER_FAULT:
		if (!POWER_CTRL(ctrl))
			break;
		pciehp_set_attention_status(p_slot, 1);
		pciehp_green_led_off(p_slot);
		break;
	case INT_PRESENCE_ON:
		ctrl_dbg(ctrl, "Surprise Insertion\n");
		handle_surprise_event(p_slot);
		break;
	case INT_PRESENCE_OFF:
		ctrl_dbg(ctrl, "Surprise Removal\n");
		handle_surprise_event(p_slot);
		break;
	case INT_LINK_UP:
	case INT_LINK_DOWN:
		handle_link_event(p_slot, info->event_type);
		break;
	default:
		break;
	}
	mutex_unlock(&p_slot->lock);
	kfree(info);
}

// ---- requests through the "power" file -------------------------------------------------------

// Both directions have the same shape: a request met in its own blinking window cuts the window
// short; one met in the other direction's states is refused with a message.
static int pciehp_sysfs_set_slot(struct slot *p_slot, bool enable)
{
	// With enable true, window is BLINKINGON_STATE and busy is POWERON_STATE: a request during the
	// blinking before power-on ends the wait and enables at once, while one in BLINKINGOFF_STATE
	// or POWEROFF_STATE is only logged.
	int window = enable ? BLINKINGON_STATE : BLINKINGOFF_STATE;
	int busy = enable ? POWERON_STATE : POWEROFF_STATE;
	int other_window = enable ? BLINKINGOFF_STATE : BLINKINGON_STATE;
	int other_busy = enable ? POWEROFF_STATE : POWERON_STATE;
	struct controller *ctrl = p_slot->ctrl;
	// Returned whenever neither enable nor disable is run, including when the same action is
	// already in progress.
	int retval = -ENODEV;

	mutex_lock(&p_slot->lock);
	if (p_slot->state == window) {
		cancel_delayed_work(&p_slot->work);
		p_slot->state = STATIC_STATE;
	}
	if (p_slot->state == STATIC_STATE) {
		// The busy state is set before slot->lock is dropped, so that a button press during the
		// slow part is ignored and a second request through this path does not start another run.
		p_slot->state = busy;
		mutex_unlock(&p_slot->lock);
		// Under hotplug_lock like every other enable and disable: a resume or probe
		// enabling the slot meanwhile must not see its devices removed under it.
		mutex_lock(&p_slot->hotplug_lock);
		retval = enable ? pciehp_enable_slot(p_slot) : pciehp_disable_slot(p_slot);
		mutex_unlock(&p_slot->hotplug_lock);
		mutex_lock(&p_slot->lock);
		p_slot->state = STATIC_STATE;
	} else if (p_slot->state == busy) {
		ctrl_info(ctrl, "Slot %s is already in powering %s state\n", slot_name(p_slot),
			  enable ? "on" : "off");
	} else if (p_slot->state == other_window || p_slot->state == other_busy) {
		ctrl_info(ctrl, "Already %s on slot %s\n", enable ? "enabled" : "disabled",
			  slot_name(p_slot));
	} else {
		ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
	}
	mutex_unlock(&p_slot->lock);
	return retval;
}

int pciehp_sysfs_enable_slot(struct slot *p_slot)
{
	return pciehp_sysfs_set_slot(p_slot, true);
}

int pciehp_sysfs_disable_slot(struct slot *p_slot)
{
	return pciehp_sysfs_set_slot(p_slot, false);
}
