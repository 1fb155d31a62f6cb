// Small services of the PCI core used all over it: walking a function's capability lists,
// interrupt-pin swizzling through bridges, and the enable count with decoding and bus mastering.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/cmdline.h>
#include <norvo/delay.h>
#include <norvo/slab.h>
#include <norvo/devres.h>
#include <norvo/workqueue.h>
#include <norvo/pm_runtime.h>
#include <norvo/pm_wakeup.h>
#include <norvo/ratelimit.h>
#include <asm/io.h>
#include <norvo/acpi.h>
#include <norvo/pci_hotplug.h>
#include "pci.h"
#include <norvo/ioport.h>
#include <norvo/pci_iomap.h>

// Gives the PCI core and drivers the operations they need on a function through its configuration
// space: finding capabilities, changing power state, arming wake-up, enabling, reserving regions,
// saving and restoring registers, and resetting. An operation typically finds a capability offset,
// then reads, changes and writes back a register there, while struct pci_dev caches the outcome in
// fields such as current_state, pm_cap, enable_cnt and state_saved. pci_pm_init has to run before
// the power and PME code, which relies on pm_cap and pme_support. Enabling is counted per function
// and brings up the bridges above first. A function reset goes through probe, save and disable,
// reset and restore, in that order.
u8 pci_dfl_cache_line_size = 16;
// Counted in units of four bytes, as the shift by 2 in the message of pci_set_cacheline_size
// shows: 16 stands for 64 bytes. While this is 0, pci_set_cacheline_size and with it pci_set_mwi
// refuse with -EINVAL.
u8 pci_cache_line_size;
int pci_domains_supported = 1;
bool pcie_ari_disabled;
// Payload size policy. pci_setup stores plain numbers here, 0 for pcie_bus_tune_off, 1 for
// pcie_bus_safe, 2 for pcie_bus_perf and 3 for pcie_bus_peer2peer, while the code below compares
// with the PCIE_BUS_ names, so the two must agree.
int pcie_bus_config;
// The four sizes from here on are in bytes. cbiosize=, cbmemsize=, hpiosize= and hpmemsize=
// replace them through memparse, which accepts suffixes: hpmemsize=4M gives 4194304.
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64ul * 1024 * 1024;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2ul * 1024 * 1024;

// A malformed list could loop: no header holds more than this many capabilities.
#define PCI_FIND_CAP_TTL 48

// Starts from the pointer stored at pos, not from a capability at pos: the first read replaces pos
// with the byte found there. Returns the offset of the first entry whose ID is cap, or 0. The step
// budget is passed by pointer so that a caller resuming the walk, as __pci_find_next_ht_cap does,
// spends a single budget over the whole list.
static int __pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap,
				   int *ttl)
{
	u8 id;
	u16 ent = 0;

	pci_bus_read_config_byte(bus, devfn, pos, &pos);
	while ((*ttl)--) {
		// Offsets below 0x40 belong to the standard header, where no capability can live. The 0
		// that terminates a list ends the walk here too.
		if (pos < 0x40)
			break;
		// The low two bits of a next pointer are reserved and must be masked off: 0x52 is followed
		// as 0x50.
		pos &= ~3;
		// One word holds both fields, the ID in the low byte and the next pointer in the high
		// byte: 0x6005 is ID 0x05 with the next entry at 0x60.
		pci_bus_read_config_word(bus, devfn, pos, &ent);
		id = (u8)(ent & 0xff);
		// All ones is what a read from a function that does not answer gives, so there is no list
		// to follow.
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = (u8)(ent >> 8);
	}
	return 0;
}

static int __pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;

	return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns the offset of the byte that points to the first capability, which is the kind of
// position __pci_find_next_cap_ttl starts from. 0 means there is no list to walk, because the
// status bit is clear or the header type is unknown. hdr_type must come without the multi-function
// bit, or no case matches.
static int __pci_bus_find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status = 0;

	pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return 0x14;
	}
	return 0;
}

// Starts from the next pointer of the capability at pos, so handing back the offset of an earlier
// hit finds the following instance of the same ID.
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	return __pci_find_next_cap(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);

	if (pos)
		pos = __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap);
	return pos;
}

// Works without a pci_dev, from bus and devfn alone, and therefore reads the header type from the
// hardware instead of using a cached one.
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type = 0;

	pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
	// Bit 7 marks a multi-function device and is not part of the type: 0x81 has to become 0x01 to
	// match the bridge case.
	int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
	if (pos)
		pos = __pci_find_next_cap(bus, devfn, (u8)pos, cap);
	return pos;
}

// Extended capabilities form a separate list that starts right after the first 256 bytes of
// configuration space. Each header is 32 bits wide, with the ID in bits 0 to 15 and the next
// offset in bits 20 to 31. Returns 0 when the function has no such space, a read fails or the ID
// is not there.
int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	u32 header = 0;
	// Bounds the walk in case the list loops. Counting at least 8 bytes for an entry, (4096 - 256)
	// / 8 = 480 steps are enough for a proper list.
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	int pos = PCI_CFG_SPACE_SIZE;

	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
		return 0;
	// No extended capabilities at all reads as 0 or all ones.
	if (header == 0 || header == 0xffffffffu)
		return 0;
	while (ttl-- > 0) {
		if ((int)(header & 0xffff) == cap && pos != 0)
			return pos;
		// The mask keeps the offset dword aligned: a header of 0x14820001 leads to 0x148. A next
		// offset of 0 ends the list through the test below.
		pos = (int)((header >> 20) & 0xffc);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

// Pins are wired through a bridge rotated by the device number. Pin 2 of slot 3 comes out as ((2 -
// 1) + 3) % 4 + 1 = 1. Pins count from 1, hence the subtraction before and the addition after the
// modulo.
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
	int slot;

	// With ARI the slot bits of devfn are part of the function number, so the device counts as
	// slot 0 and its pins are not rotated.
	if (pci_is_pcie(dev) && dev->bus->self && dev->bus->self->ari_enabled)
		slot = 0;
	else
		slot = PCI_SLOT(dev->devfn);
	return (u8)((((pin - 1) + slot) % 4) + 1);
}

// Carries the pin from bridge to bridge up to the root bus. *pinp ends as the pin seen there, and
// the result is the slot of the topmost bridge, or of dev itself when it already sits on the root
// bus.
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;

	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return (u8)PCI_SLOT(dev->devfn);
}

// Climbs like pci_common_swizzle, but starts from the cached pin and hands back the topmost device
// in *bridge. A function without a pin gives -1 and leaves *bridge unwritten.
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
	u8 pin = dev->pin;

	if (!pin)
		return -1;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}

// ---- power states -------------------------------------------------------------------------------

unsigned int pci_pm_d3_delay;
const struct pci_platform_pm_ops *pci_platform_pm;

// The four callbacks tested here are later called without a further test, while run_wake and
// need_resume are optional and checked at each use. A refused table leaves the earlier one in
// place. Only the pointer is kept, so the table must outlive its use.
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops)
{
	if (!ops || !ops->is_manageable || !ops->set_state || !ops->choose_state ||
	    !ops->sleep_wake)
		return -EINVAL;
	pci_platform_pm = ops;
	return 0;
}

static bool platform_pci_power_manageable(struct pci_dev *dev)
{
	return pci_platform_pm && pci_platform_pm->is_manageable(dev);
}

// PCI_POWER_ERROR tells pci_choose_state and pci_target_state that the platform has no preference,
// and they go on with a choice of their own.
static pci_power_t platform_pci_choose_state(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

static int platform_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

static int platform_pci_run_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm && pci_platform_pm->run_wake ? pci_platform_pm->run_wake(dev, enable)
							    : -ENODEV;
}

static bool platform_pci_need_resume(struct pci_dev *dev)
{
	return pci_platform_pm && pci_platform_pm->need_resume && pci_platform_pm->need_resume(dev);
}

// Waits out the settling time around D3hot, taking the longer of the function's own delay and the
// global minimum. It sleeps, so the callers must be in a context that may.
static void pci_dev_d3_sleep(struct pci_dev *dev)
{
	unsigned int delay = max(dev->d3_delay, pci_pm_d3_delay);

	if (delay)
		msleep(delay);
}

// D1 and D2 are barred for the function or for everything behind its bridge.
static bool pci_no_d1d2(struct pci_dev *dev)
{
	return dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2);
}

// Moves a function among D0 to D3hot through its power management register alone; D3cold needs the
// platform and gives -EINVAL. It fails with -EIO without the capability or for a D1 or D2 the
// function lacks. It returns 0 even when the function did not follow, so a caller that must be
// sure has to look at current_state afterwards.
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	u16 pmcsr = 0;
	bool need_restore = false;

	if (dev->current_state == state)
		return 0;
	if (!dev->pm_cap)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	// Only a reset brings a function back up through the states; going down is one way.
	if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state >= PCI_D0 &&
	    dev->current_state > state) {
		dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n",
			dev->current_state, state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// Coming from D0, D1 or D2, only the state field changes and the other bits are kept. From D3
	// or an unknown state the register is written as 0, which asks for D0 whatever state was
	// requested.
	switch (dev->current_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_UNKNOWN:
		// A function without no-soft-reset goes through a reset on its way to D0 and comes
		// back with its BARs cleared.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot &&
		    !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			need_restore = true;
		pmcsr = 0;
		break;
	default:
		pmcsr = 0;
		break;
	}
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	// The function must be left alone until it has settled. D3hot on either side of the change
	// takes the long sleep, D2 the short busy wait, and a move between D0 and D1 no wait at all.
	if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
		pci_dev_d3_sleep(dev);
	else if (state == PCI_D2 || dev->current_state == PCI_D2)
		udelay(PCI_PM_D2_DELAY);

	// The hardware has the last word: a function may refuse, and current_state then has to show
	// where it really is.
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
	{
		static struct ratelimit_state rs =
			RATELIMIT_STATE_INIT(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			dev_info(&dev->dev, "Refused to change power state, currently in D%d\n",
				 dev->current_state);
	}
	if (need_restore) {
		// Writes the BARs again from the resources kept in memory, which the reset on the way to
		// D0 did not touch.
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++)
			pci_update_resource(dev, i);
	}
	// The link's acceptable latencies depend on the power state of the functions below it.
	if (dev->bus->self)
		pcie_aspm_pm_state_change(dev->bus->self);
	return 0;
}

// Brings current_state in line with the hardware. The state argument counts only where the
// register cannot tell: without the capability, or for D3cold, where configuration space does not
// answer. Once D3cold is recorded this function keeps it, so leaving D3cold has to be recorded
// elsewhere, as pci_raw_set_power_state does with its read back.
void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap) {
		dev->current_state = state;
		return;
	}
	if (dev->current_state == PCI_D3cold)
		return;
	if (state == PCI_D3cold) {
		dev->current_state = PCI_D3cold;
		return;
	}
	u16 pmcsr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
}

// Lets the platform change the power and records the result. A function with neither platform
// control nor the capability cannot leave D0, so D0 is recorded for it although the error is still
// returned.
int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state)
{
	int error;

	if (platform_pci_power_manageable(dev)) {
		error = pci_platform_pm->set_state(dev, state);
		if (!error)
			pci_update_current_state(dev, state);
	} else {
		error = -ENODEV;
	}
	if (error && !dev->pm_cap)
		dev->current_state = PCI_D0;
	return error;
}

static int pci_request_resume_one(struct pci_dev *dev, void *)
{
	pm_request_resume(&dev->dev);
	return 0;
}

static int pci_set_d3cold_one(struct pci_dev *dev, void *)
{
	dev->current_state = PCI_D3cold;
	return 0;
}

// Combines the platform and the register. On the way to D0 the platform goes first, so that the
// function has power when its register is written; on the way down the register goes first and the
// platform last. state is clamped to D0 through D3cold. A barred D1 or D2, and D3 on a function
// flagged against it, return 0 with nothing changed, so 0 does not prove that the state was
// reached.
int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	int error;

	if (state > PCI_D3cold)
		state = PCI_D3cold;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && pci_no_d1d2(dev))
		return 0;
	if (dev->current_state == state)
		return 0;

	if (state == PCI_D0) {
		pci_platform_power_transition(dev, PCI_D0);
		// pci_finish_runtime_suspend sets this when it sends the function to D3cold. Only then are
		// the long wait and the resume of the functions below needed.
		if (dev->runtime_d3cold) {
			// The whole hierarchy below came back powered but uninitialised.
			msleep(dev->d3cold_delay);
			if (dev->subordinate)
				pci_walk_bus(dev->subordinate, pci_request_resume_one, NULL);
		}
	}
	if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;

	// The register has no value for D3cold, so the function is put in D3hot here and the platform
	// takes it the rest of the way.
	error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
	// Success of the platform outweighs an error from the register step, so a function without the
	// capability can still be powered down.
	if (state != PCI_D0 && !pci_platform_power_transition(dev, state)) {
		// Cutting the power of a bridge takes it from everything behind the bridge. The walk only
		// records that and touches no register.
		if (state == PCI_D3cold && dev->subordinate)
			pci_walk_bus(dev->subordinate, pci_set_d3cold_one, NULL);
		error = 0;
	}
	return error;
}

// Asks the platform for D0 without looking at current_state first, unlike pci_set_power_state, and
// finishes by bringing current_state in line with the register.
void pci_power_up(struct pci_dev *dev)
{
	if (platform_pci_power_manageable(dev))
		pci_platform_pm->set_state(dev, PCI_D0);
	pci_raw_set_power_state(dev, PCI_D0);
	pci_update_current_state(dev, PCI_D0);
}

// The platform's choice wins; without one the event decides, and each of the sleep events leads to
// D3hot. An event the switch does not list stops the kernel through BUG.
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (!dev->pm_cap)
		return PCI_D0;
	pci_power_t ret = platform_pci_choose_state(dev);
	if (ret != PCI_POWER_ERROR)
		return ret;
	switch (state.event) {
	case PM_EVENT_ON:
		return PCI_D0;
	case PM_EVENT_FREEZE:
	case PM_EVENT_SUSPEND:
	case PM_EVENT_HIBERNATE:
	case PM_EVENT_QUIESCE:
		return PCI_D3hot;
	default:
		dev_info(&dev->dev, "unrecognized suspend event %d\n", state.event);
		BUG();
	}
	return PCI_D0;
}

// Picks the state for sleep. A platform that manages the function decides, with D3hot kept when it
// has no answer or names a barred D1 or D2. Without any power control the result is D0. Otherwise
// it is D3hot, or a shallower state if PME needs it: with wake-up allowed and pme_support 0x03,
// the search passes D3hot and D2 and stops at D1.
pci_power_t pci_target_state(struct pci_dev *dev)
{
	pci_power_t target = PCI_D3hot;

	if (platform_pci_power_manageable(dev)) {
		pci_power_t state = platform_pci_choose_state(dev);
		switch (state) {
		case PCI_POWER_ERROR:
		case PCI_UNKNOWN:
			break;
		case PCI_D1:
		case PCI_D2:
			if (pci_no_d1d2(dev))
				break;
			target = state;
			break;
		default:
			target = state;
			break;
		}
	} else if (!dev->pm_cap) {
		target = PCI_D0;
	} else if (device_may_wakeup(&dev->dev) && dev->pme_support) {
		// The deepest state the function can still wake the system from.
		while (target && !(dev->pme_support & (1 << target)))
			target--;
	}
	return target;
}

// pme_support holds one bit per state, bit 0 for D0 up to bit 4 for D3cold. The range check keeps
// error and unknown values of state out of the shift.
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap || state < 0 || state > PCI_D3cold)
		return false;
	return !!(dev->pme_support & (1 << state));
}

// ---- PME polling --------------------------------------------------------------------------------

// Functions whose PME signal may never reach us: polled for PME status once a second.
struct pci_pme_device {
	// Links the entry into pci_pme_list under pci_pme_list_mutex. The list owns its entries:
	// pci_pme_active allocates them, and whoever unlinks one frees it.
	struct list_head list;
	// No reference is taken, so the entry has to be removed with pci_pme_forget before the
	// function goes away.
	struct pci_dev *dev;
};

#define PME_TIMEOUT 1000 // ms

// While the list has entries, the delayed work must be queued or running. pci_pme_active starts it
// with the first entry, and the scan queues itself again as long as entries remain.
static LIST_HEAD(pci_pme_list);
static DEFINE_MUTEX(pci_pme_list_mutex);
static void pci_pme_list_scan(struct work_struct *work);
static DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);

// Returns true only if PME was both pending and enabled. The status bit is cleared by writing 1 to
// it, so a single write acknowledges the event and switches PME off until pci_pme_active arms it
// again. A pending status with PME disabled is cleared too but reported as false.
bool pci_check_pme_status(struct pci_dev *dev)
{
	u16 pmcsr = 0;
	bool ret = false;

	if (!dev->pm_cap)
		return false;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
		return false;
	pmcsr |= PCI_PM_CTRL_PME_STATUS;
	// Keep a function that cannot stop asserting PME from flooding us.
	if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
		pmcsr &= (u16)~PCI_PM_CTRL_PME_ENABLE;
		ret = true;
	}
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	return ret;
}

// pci_pme_wakeup_bus passes a non-null flag, which ends polling for each function visited; the
// next scan then drops its list entry. The scan itself passes NULL, so that polling goes on.
static int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset)
{
	if (pme_poll_reset && dev->pme_poll)
		dev->pme_poll = false;
	if (pci_check_pme_status(dev)) {
		pci_wakeup(dev);
	}
	return 0;
}

// The wake-up event holds off system sleep for 100 ms, which gives the resume request queued next
// time to take effect.
void pci_wakeup(struct pci_dev *dev)
{
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
}

void pci_pme_wakeup_bus(struct pci_bus *bus)
{
	if (bus)
		pci_walk_bus(bus, pci_pme_wakeup, (void *)true);
}

// Looks at each listed function once, frees the entries whose pme_poll has been cleared since, and
// queues itself again while any are left. A function skipped because of its bridge stays listed
// for the next round. Queueing happens under the mutex, so it cannot cross with the check for a
// first entry in pci_pme_active.
static void pci_pme_list_scan(struct work_struct *)
{
	struct pci_pme_device *pme_dev, *n;

	mutex_lock(&pci_pme_list_mutex);
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		if (pme_dev->dev->pme_poll) {
			struct pci_dev *bridge = pme_dev->dev->bus->self;
			// Configuration space behind a sleeping bridge may be out of reach.
			if (bridge && bridge->current_state != PCI_D0)
				continue;
			pci_pme_wakeup(pme_dev->dev, NULL);
		} else {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	if (!list_empty(&pci_pme_list))
		queue_delayed_work(system_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
	mutex_unlock(&pci_pme_list_mutex);
}

// Arms or disarms PME in the function and keeps the poll list in step for functions that need
// polling. The capability must have been found before, which a nonzero pme_support implies.
// Enabling a polled function allocates memory and may sleep.
void pci_pme_active(struct pci_dev *dev, bool enable)
{
	u16 pmcsr = 0;

	if (!dev->pme_support)
		return;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// Writing 1 to the status bit clears it, so an old event is dropped in the same write and
	// cannot fire as soon as PME is armed.
	pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= (u16)~PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

	if (dev->pme_poll) {
		struct pci_pme_device *pme_dev;
		if (enable) {
			pme_dev = (struct pci_pme_device *)kmalloc(sizeof(*pme_dev), GFP_KERNEL);
			if (!pme_dev) {
				dev_warn(&dev->dev, "can't enable PME#\n");
				return;
			}
			pme_dev->dev = dev;
			mutex_lock(&pci_pme_list_mutex);
			list_add(&pme_dev->list, &pci_pme_list);
			// A list that already had entries has its scan queued, so only the first entry has to
			// start it. If a scan is still queued from an earlier entry, queue_delayed_work
			// changes nothing.
			if (list_is_singular(&pci_pme_list))
				queue_delayed_work(system_wq, &pci_pme_work,
						   msecs_to_jiffies(PME_TIMEOUT));
			mutex_unlock(&pci_pme_list_mutex);
		} else {
			mutex_lock(&pci_pme_list_mutex);
			list_for_each_entry(pme_dev, &pci_pme_list, list) {
				if (pme_dev->dev == dev) {
					list_del(&pme_dev->list);
					kfree(pme_dev);
					// The loop has to end here, because the iterator would otherwise step on
					// through the entry just freed.
					break;
				}
			}
			mutex_unlock(&pci_pme_list_mutex);
		}
	}
	dev_dbg(&dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}

// A function leaving the system must not stay on the poll list (its record is about to go).
void pci_pme_forget(struct pci_dev *dev)
{
	struct pci_pme_device *pme_dev, *n;

	mutex_lock(&pci_pme_list_mutex);
	// Goes through the whole list instead of stopping at the first match, so a function listed
	// twice is removed altogether. That needs the iterator that survives deletion.
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		if (pme_dev->dev == dev) {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	mutex_unlock(&pci_pme_list_mutex);
}

// Arms or disarms both wake-up routes, PME in the function and the platform's own signal; runtime
// selects run_wake over sleep_wake and skips the check of the sleep setting. wakeup_prepared makes
// a repeated call return 0 with nothing done. When PME works from the given state, a platform
// error is ignored and the result is 0; when it does not, the platform's result decides, and on an
// error wakeup_prepared stays false.
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
	int ret = 0;

	if (enable && !runtime && !device_may_wakeup(&dev->dev))
		return -EINVAL;
	if (!!enable == !!dev->wakeup_prepared)
		return 0;
	if (enable) {
		int error;
		if (pci_pme_capable(dev, state))
			pci_pme_active(dev, true);
		else
			ret = 1;
		error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
		if (ret)
			ret = error;
		if (!ret)
			dev->wakeup_prepared = true;
	} else {
		// Disarming always does both steps, the platform first and PME after it, whichever of them
		// had been armed.
		if (runtime)
			platform_pci_run_wake(dev, false);
		else
			platform_pci_sleep_wake(dev, false);
		pci_pme_active(dev, false);
		dev->wakeup_prepared = false;
	}
	return ret;
}

int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
	return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
						 : pci_enable_wake(dev, PCI_D3hot, enable);
}

// True when the function itself is marked for run-time wake-up or, provided it has PME support,
// when a bridge on the way up or the host bridge is. The climb ends at the bus without a parent,
// where the host bridge takes the place of bus->self.
bool pci_dev_run_wake(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;

	if (dev->dev.power.run_wake)
		return true;
	if (!dev->pme_support)
		return false;
	while (bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (bridge->dev.power.run_wake)
			return true;
		bus = bus->parent;
	}
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	return host && host->dev.power.run_wake;
}

// Wake-up is armed before the power goes down, while the registers can still be written, and
// disarmed again if the state change fails. A failure to arm does not stop the sleep.
int pci_prepare_to_sleep(struct pci_dev *dev)
{
	pci_power_t target = pci_target_state(dev);
	int error;

	if (target == PCI_POWER_ERROR)
		return -EIO;
	pci_enable_wake(dev, target, device_may_wakeup(&dev->dev));
	error = pci_set_power_state(dev, target);
	if (error)
		pci_enable_wake(dev, target, false);
	return error;
}

int pci_back_from_sleep(struct pci_dev *dev)
{
	pci_enable_wake(dev, PCI_D0, false);
	return pci_set_power_state(dev, PCI_D0);
}

// The run-time counterpart of pci_prepare_to_sleep: wake-up depends on whether a signal can be
// delivered at all, not on the setting for system sleep. runtime_d3cold is set before the power
// change, since pci_set_power_state reads it on the way back to D0, and it is cleared if the
// suspend fails.
int pci_finish_runtime_suspend(struct pci_dev *dev)
{
	pci_power_t target = pci_target_state(dev);
	int error;

	if (target == PCI_POWER_ERROR)
		return -EIO;
	dev->runtime_d3cold = target == PCI_D3cold;
	__pci_enable_wake(dev, target, true, pci_dev_run_wake(dev));
	error = pci_set_power_state(dev, target);
	if (error) {
		__pci_enable_wake(dev, target, true, false);
		dev->runtime_d3cold = false;
	}
	return error;
}

// Tells whether a run-time suspended function can stay as it is through system sleep. A function
// that could wake the system but may not has to be resumed, since its wake-up may be armed for run
// time. Otherwise its present state must equal the one it would be given for sleep.
bool pci_dev_keep_suspended(struct pci_dev *dev)
{
	struct device *d = &dev->dev;

	if (!pm_runtime_suspended(d) || (device_can_wakeup(d) && !device_may_wakeup(d)) ||
	    platform_pci_need_resume(dev))
		return false;
	return pci_target_state(dev) == dev->current_state;
}

// Makes configuration space reachable for an access. The parent is resumed first, because nothing
// behind a sleeping bridge answers. The function's own use count is then raised without a resume,
// and the barrier lets a running transition finish before current_state is looked at. Pair each
// call with pci_config_pm_runtime_put.
void pci_config_pm_runtime_get(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;

	if (parent)
		pm_runtime_get_sync(parent);
	pm_runtime_get_noresume(dev);
	pm_runtime_barrier(dev);
	// Only D3cold loses configuration space; the other states keep it readable.
	if (pdev->current_state == PCI_D3cold)
		pm_runtime_resume(dev);
}

// Releases in the reverse order, so that the parent stays awake until the function has been let
// go.
void pci_config_pm_runtime_put(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;

	pm_runtime_put(dev);
	if (parent)
		pm_runtime_put_sync(parent);
}

// Reads the power management capability into the fields the code above works with. Run-time
// suspend starts out forbidden, with the function marked active. pm_cap stays 0 if the capability
// is missing or its version is above 3, and the other functions take 0 as no register to use.
void pci_pm_init(struct pci_dev *dev)
{
	u16 pmc = 0;
	int pm;

	pm_runtime_forbid(&dev->dev);
	pm_runtime_set_active(&dev->dev);
	pm_runtime_enable(&dev->dev);
	dev->dev.power.async_suspend = 1;
	dev->wakeup_prepared = false;
	dev->pm_cap = 0;
	dev->pme_support = 0;

	pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n",
			pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap = (u8)pm;
	dev->d3_delay = PCI_PM_D3_WAIT;
	dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
	dev->d3cold_allowed = true;
	dev->d1_support = false;
	dev->d2_support = false;
	if (!pci_no_d1d2(dev)) {
		if (pmc & PCI_PM_CAP_D1)
			dev->d1_support = true;
		if (pmc & PCI_PM_CAP_D2)
			dev->d2_support = true;
		if (dev->d1_support || dev->d2_support)
			dev_dbg(&dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "",
				dev->d2_support ? " D2" : "");
	}
	// The top five bits name the states PME can be raised from, D0 in the lowest: 0xc800 shifted
	// down by 11 is 0x19, which means D0, D3hot and D3cold.
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		unsigned int bits = pmc >> PCI_PM_CAP_PME_SHIFT;
		dev_dbg(&dev->dev, "PME# supported from%s%s%s%s%s\n", (bits & 1) ? " D0" : "",
			(bits & 2) ? " D1" : "", (bits & 4) ? " D2" : "", (bits & 8) ? " D3hot" : "",
			(bits & 16) ? " D3cold" : "");
		dev->pme_support = bits & 0x1f;
		// Polling is taken to be necessary until a PME signal arrives for the bus, when
		// pci_pme_wakeup clears this.
		dev->pme_poll = true;
		device_set_wakeup_capable(&dev->dev, true);
		// Starts with PME off and clears a status that may have been left pending.
		pci_pme_active(dev, false);
	}
}

// ---- enabling -----------------------------------------------------------------------------------


// The managed record of a function whose driver enabled it with pcim_enable_device.
struct pci_devres {
	// Set while a managed enable is outstanding. It keeps a second pcim_enable_device from
	// counting twice, and pci_disable_device clears it so that the release does not disable again.
	unsigned int enabled : 1;
	// Makes pcim_release leave the function enabled.
	unsigned int pinned : 1;
	// The INTx setting from before the first change by pci_intx. It is meaningful only once
	// restore_intx is set.
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	// One bit per resource reserved while the function is managed. pcim_release gives back those
	// still set.
	u32 region_mask;
};

static void pcim_release(struct device *gendev, void *res);

// Returns the function's record, creating it on first use, or NULL without memory. The release
// function serves as the search key. devres_get looks once more before adding, so if two callers
// race, both end up with the same record.
static struct pci_devres *get_pci_dr(struct pci_dev *pdev)
{
	struct pci_devres *dr, *new_dr;

	dr = (struct pci_devres *)devres_find(&pdev->dev, pcim_release, NULL, NULL);
	if (dr)
		return dr;
	new_dr = (struct pci_devres *)devres_alloc(pcim_release, sizeof(*new_dr), GFP_KERNEL);
	if (!new_dr)
		return NULL;
	return (struct pci_devres *)devres_get(&pdev->dev, new_dr, NULL, NULL);
}

// Gives NULL unless pcim_enable_device has succeeded, so region and INTx changes by other drivers
// are not recorded.
static struct pci_devres *find_pci_dr(struct pci_dev *pdev)
{
	if (pci_is_managed(pdev))
		return (struct pci_devres *)devres_find(&pdev->dev, pcim_release, NULL, NULL);
	return NULL;
}

// Switches on decoding for the resources in mask and then sets up the legacy interrupt, which is
// left out while MSI or MSI-X is in use. The interrupt hook is a pointer that may be unset.
int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	int err = pci_enable_resources(dev, mask);

	if (err < 0)
		return err;
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_enable_irq)
		return pcibios_enable_irq(dev);
	return 0;
}

void pcibios_disable_device(struct pci_dev *dev)
{
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_disable_irq)
		pcibios_disable_irq(dev);
}

// The bridge above a function; a virtual function on a bus of its own has none, its physical
// function's stands for it.
static struct pci_dev *upstream_bridge(struct pci_dev *dev)
{
	if (dev->is_virtfn && dev->physfn)
		dev = dev->physfn;
	return dev->bus->self;
}

// Does the enabling itself, without counting. D0 comes first because BARs and decoding cannot be
// relied on in a lower state; link settings, decoding, fixups and finally INTx follow. Both
// pci_enable_device_flags and pci_reenable_device end up here.
static int do_pci_enable_device(struct pci_dev *dev, int bars)
{
	int err;
	u16 cmd = 0;
	u8 pin = 0;

	err = pci_set_power_state(dev, PCI_D0);
	// -EIO comes from a function that cannot change its power state through the register, which is
	// no reason not to enable it.
	if (err < 0 && err != -EIO)
		return err;
	if (upstream_bridge(dev))
		pcie_aspm_powersave_config_link(upstream_bridge(dev));
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;
	// A function that has a pin and uses neither MSI nor MSI-X depends on INTx, which an earlier
	// user may have left masked.
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND,
					      (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE));
	}
	return 0;
}

// Repeats the hardware part for a function already counted as enabled, for example after its
// registers were lost, and leaves enable_cnt alone. The mask has the bit of each resource set.
int pci_reenable_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}

// The recursion runs before anything is done here, so bridges are enabled from the root downward
// and each one can be reached when its turn comes. An error is only logged, and the functions
// below are tried all the same.
static void pci_enable_bridge(struct pci_dev *dev)
{
	struct pci_dev *bridge = upstream_bridge(dev);
	int retval;

	if (bridge)
		pci_enable_bridge(bridge);
	if (pci_is_enabled(dev)) {
		// An enabled bridge may still lack bus mastering, without which it does not forward DMA
		// from the devices below.
		if (!dev->is_busmaster)
			pci_set_master(dev);
		return;
	}
	retval = pci_enable_device(dev);
	if (retval)
		dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
	pci_set_master(dev);
}

// Only the first enable does any work; later ones raise the count and return 0. A failure takes
// the count back, so the next call tries again. flags selects by type which resources are to be
// decoded.
static int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
	struct pci_dev *bridge;
	int err, bars = 0;

	// After boot or removal the state may be anything: ask the hardware.
	if (dev->pm_cap) {
		u16 pmcsr = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	}
	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;
	bridge = upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);
	// Covers the BARs and the ROM, and the loop after it the bridge windows. Bit i stands for
	// resource i: matches in resources 0 and 2 give 0x5.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	err = do_pci_enable_device(dev, bars);
	if (err < 0)
		atomic_dec(&dev->enable_cnt);
	return err;
}

int pci_enable_device_io(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_FLAG_IO);
}

int pci_enable_device_mem(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_FLAG_MEM);
}

int pci_enable_device(struct pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_FLAG_MEM | RES_FLAG_IO);
}

// Clears bus mastering and releases the legacy interrupt. Memory and I/O decoding stay as they
// are.
static void do_pci_disable_device(struct pci_dev *dev)
{
	u16 cmd = 0;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MASTER));
	pcibios_disable_device(dev);
}

// Bypasses the count: enable_cnt and is_busmaster keep their values, so the function still counts
// as enabled and pci_reenable_device will act on it.
void pci_disable_enabled_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		do_pci_disable_device(dev);
}

// Takes back one enable and acts on the hardware only when the count reaches 0. The managed record
// is unmarked first, so that pcim_release does not disable the function a second time.
void pci_disable_device(struct pci_dev *dev)
{
	struct pci_devres *dr = find_pci_dr(dev);

	if (dr)
		dr->enabled = 0;
	// Counting below zero would make the next enable a no-op that leaves the function
	// disabled, and the disable after it skip clearing bus mastering.
	if (WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
		      dev->driver ? dev->driver->name : "", pci_name(dev)))
		return;
	if (atomic_dec_return(&dev->enable_cnt) != 0)
		return;
	do_pci_disable_device(dev);
	dev->is_busmaster = 0;
}

// Enables the function so that the enable is undone when the driver detaches. The record is
// allocated first: running out of memory then fails the call before the hardware is touched. A
// repeated call returns 0 without raising the count.
int pcim_enable_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = get_pci_dr(pdev);
	int rc;

	if (!dr)
		return -ENOMEM;
	if (dr->enabled)
		return 0;
	rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->is_managed = 1;
		dr->enabled = 1;
	}
	return rc;
}

// Keeps the function enabled after the driver detaches. It has to follow a successful
// pcim_enable_device, otherwise WARN_ON fires.
void pcim_pin_device(struct pci_dev *pdev)
{
	struct pci_devres *dr = find_pci_dr(pdev);

	WARN_ON(!dr || !dr->enabled);
	if (dr)
		dr->pinned = 1;
}

// Runs when the managed resources of the device are released. Interrupt vectors go first, since
// the MSI-X table lies in a BAR and must be finished with before regions are given up. Then INTx
// is put back, and the function is disabled unless pinned or already disabled.
static void pcim_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	struct pci_devres *this_ = (struct pci_devres *)res;

	if (dev->msi_enabled)
		pci_disable_msi(dev);
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (this_->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
	dev->is_managed = 0;
}

// ---- bus mastering, cache line and MWI ----------------------------------------------------------

void pcibios_set_master(struct pci_dev *dev)
{
	u8 lat = 0;

	// PCI Express has no latency timer.
	if (pci_is_pcie(dev))
		return;
	// A value below 16 is raised to 64, or to the platform's maximum if that is lower, and one
	// above the maximum is cut to it. With a maximum of 255, 0 becomes 64 while 32 is left alone.
	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	if (lat < 16)
		lat = (u8)min(64, pcibios_max_latency);
	else if (lat > pcibios_max_latency)
		lat = (u8)pcibios_max_latency;
	else
		return;
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

// Writes the command register only if the bit really changes, but updates is_busmaster in either
// case.
static void __pci_set_master(struct pci_dev *dev, bool enable)
{
	u16 old_cmd = 0, cmd;

	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	cmd = enable ? (u16)(old_cmd | PCI_COMMAND_MASTER) : (u16)(old_cmd & ~PCI_COMMAND_MASTER);
	if (cmd != old_cmd) {
		dev_dbg(&dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

void pci_set_master(struct pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}

void pci_clear_master(struct pci_dev *dev)
{
	__pci_set_master(dev, false);
}

// Accepts a size already programmed if it is a multiple of the system's: with 16 wanted, 32 is
// kept. Otherwise the system's size is written and read back, because a function may not implement
// the value or the register at all.
int pci_set_cacheline_size(struct pci_dev *dev)
{
	u8 cacheline_size = 0;

	if (!pci_cache_line_size)
		return -EINVAL;
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cache_line_size)
		return 0;
	dev_dbg(&dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
	return -EINVAL;
}

// Memory Write and Invalidate moves whole cache lines, so the function must know a valid line size
// before the command bit is set. Without one the bit stays as it was and the error is returned.
int pci_set_mwi(struct pci_dev *dev)
{
	u16 cmd = 0;
	int rc = pci_set_cacheline_size(dev);

	if (rc)
		return rc;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE)) {
		dev_dbg(&dev->dev, "enabling Mem-Wr-Inval\n");
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_INVALIDATE));
	}
	return 0;
}

int pci_try_set_mwi(struct pci_dev *dev)
{
	return pci_set_mwi(dev);
}

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd = 0;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_INVALIDATE));
}

// ---- INTx ---------------------------------------------------------------------------------------

void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 pci_command = 0, new_cmd;

	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	// The command bit is a disable bit, so enabling INTx means clearing it.
	if (enable)
		new_cmd = (u16)(pci_command & ~PCI_COMMAND_INTX_DISABLE);
	else
		new_cmd = (u16)(pci_command | PCI_COMMAND_INTX_DISABLE);
	if (new_cmd == pci_command)
		return;
	pci_write_config_word(pdev, PCI_COMMAND, new_cmd);
	struct pci_devres *dr = find_pci_dr(pdev);
	// Only the first change is recorded, so later toggles do not overwrite the original setting.
	// The register did change to get here, so the setting before was the opposite of enable.
	if (dr && !dr->restore_intx) {
		dr->restore_intx = 1;
		dr->orig_intx = !enable;
	}
}

// Finds out by flipping the disable bit and reading it back: if the new value sticks, masking
// works and the old value is written again. The access lock keeps others from changing the
// register between the two reads. Any other bit that differs makes the answer false.
bool pci_intx_mask_supported(struct pci_dev *dev)
{
	bool mask_supported = false;
	u16 orig = 0, newcmd = 0;

	if (dev->broken_intx_masking)
		return false;
	pci_cfg_access_lock(dev);
	pci_read_config_word(dev, PCI_COMMAND, &orig);
	pci_write_config_word(dev, PCI_COMMAND, (u16)(orig ^ PCI_COMMAND_INTX_DISABLE));
	pci_read_config_word(dev, PCI_COMMAND, &newcmd);
	if ((newcmd ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
		dev_err(&dev->dev,
			"Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig,
			newcmd);
	} else if ((newcmd ^ orig) & PCI_COMMAND_INTX_DISABLE) {
		mask_supported = true;
		pci_write_config_word(dev, PCI_COMMAND, orig);
	}
	pci_cfg_access_unlock(dev);
	return mask_supported;
}

// Masks only while an interrupt is pending and unmasks only while none is; in the other cases it
// writes nothing and returns false. A handler on a shared line can use this to tell whether the
// function raised the interrupt. The bus operations are called directly, as pci_lock is already
// held here.
static bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
	struct pci_bus *bus = dev->bus;
	bool mask_updated = true;
	u32 cmd_status_dword = 0;
	u16 origcmd, newcmd;
	unsigned long flags;
	bool irq_pending;

	// Status and command in one access: the pending bit must belong to the command we write.
	raw_spin_lock_irqsave(&pci_lock, flags);
	bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
	// Status is the upper half of the dword read at the command register. Storing the masked bit
	// in a bool turns it into 0 or 1, so that it can be compared with mask.
	irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
	if (mask != irq_pending) {
		mask_updated = false;
		goto done;
	}
	origcmd = (u16)cmd_status_dword;
	newcmd = (u16)(origcmd & ~PCI_COMMAND_INTX_DISABLE);
	if (mask)
		newcmd |= PCI_COMMAND_INTX_DISABLE;
	if (newcmd != origcmd)
		bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
done:
	raw_spin_unlock_irqrestore(&pci_lock, flags);
	return mask_updated;
}

bool pci_check_and_mask_intx(struct pci_dev *dev)
{
	return pci_check_and_set_intx_mask(dev, true);
}

bool pci_check_and_unmask_intx(struct pci_dev *dev)
{
	return pci_check_and_set_intx_mask(dev, false);
}

// Clears the enable bits of MSI and MSI-X in the hardware only. msi_enabled and msix_enabled are
// not updated.
void pci_msi_off(struct pci_dev *dev)
{
	int pos;
	u16 control = 0;

	pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	if (pos) {
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		control &= (u16)~PCI_MSI_FLAGS_ENABLE;
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
	}
	pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	if (pos) {
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		control &= (u16)~PCI_MSIX_FLAGS_ENABLE;
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	}
}

// ---- regions ------------------------------------------------------------------------------------

int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;

	// Bit i of the result stands for resource i, the form that pci_request_selected_regions takes;
	// that function looks at bits 0 to 5 only.
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}

// Reserves the BAR's range in the I/O or memory tree, so that no one else can claim it. A BAR of
// length 0 succeeds with nothing reserved, which lets callers ask for all BARs without checking.
// On success a managed record notes the BAR. exclusive has an effect on memory BARs only.
static int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name,
				int exclusive)
{
	struct pci_devres *dr;

	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	if (pci_resource_flags(pdev, bar) & RES_FLAG_IO) {
		if (!__request_region(&ioport_resource, pci_resource_start(pdev, bar),
				      pci_resource_len(pdev, bar), res_name, 0))
			goto err_out;
	} else if (pci_resource_flags(pdev, bar) & RES_FLAG_MEM) {
		if (!__request_region(&iomem_resource, pci_resource_start(pdev, bar),
				      pci_resource_len(pdev, bar), res_name,
				      exclusive ? (int)RES_FLAG_EXCLUSIVE : 0))
			goto err_out;
	}
	dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask |= 1u << bar;
	return 0;

err_out:
	dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
	return -EBUSY;
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, 0);
}

int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, 1);
}

// Start and length identify the reservation, so the resource must not have changed since the
// request. Clearing the bit in the managed record keeps pcim_release from releasing it again.
void pci_release_region(struct pci_dev *pdev, int bar)
{
	struct pci_devres *dr;

	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & RES_FLAG_IO)
		__release_region(&ioport_resource, pci_resource_start(pdev, bar),
				 pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & RES_FLAG_MEM)
		__release_region(&iomem_resource, pci_resource_start(pdev, bar),
				 pci_resource_len(pdev, bar));
	dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask &= ~(1u << bar);
}

// Reserves all the selected BARs or none. On a failure the loop goes back from the BAR before the
// failing one: with bars 0x15 and BAR 4 taken, BARs 2 and 0 are released.
static int __pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name,
					  int excl)
{
	int i;

	for (i = 0; i < 6; i++)
		if (bars & (1 << i))
			if (__pci_request_region(pdev, i, res_name, excl))
				goto err_out;
	return 0;

err_out:
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	return -EBUSY;
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, 1);
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < 6; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}

// The mask is 0x3f, the six standard BARs. The expansion ROM is not included.
int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

void pci_release_regions(struct pci_dev *pdev)
{
	pci_release_selected_regions(pdev, (1 << 6) - 1);
}

// Maps the whole BAR uncached, and returns NULL for an I/O BAR or one without an assigned address.
// It does not reserve the region, and the caller has to unmap the result.
void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
	struct resource *res = &pdev->resource[bar];

	if (!(res->flags & RES_FLAG_MEM) || (res->flags & RES_FLAG_UNSET)) {
		dev_warn(&pdev->dev, "can't ioremap BAR %d: %pR\n", bar, res);
		return NULL;
	}
	return ioremap_nocache(res->start, (unsigned long)resource_size(res));
}

int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size)
{
	// The limit is kept in dma_parms, so a device without that structure has no place for it.
	if (!dev->dev.dma_parms)
		return -EIO;
	dev->dev.dma_parms->max_segment_size = size;
	return 0;
}

int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask)
{
	if (!dev->dev.dma_parms)
		return -EIO;
	dev->dev.dma_parms->segment_boundary_mask = mask;
	return 0;
}

// The bridge is marked as well, because hot-plug events about a function are reported by the port
// above it.
void pci_ignore_hotplug(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;

	dev->ignore_hotplug = 1;
	if (bridge)
		bridge->ignore_hotplug = 1;
}

// ---- more capability searches -------------------------------------------------------------------

int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
	// Never returns the entry at start itself, so passing in an offset found earlier gives the
	// next instance. A start of 0 searches the list from its beginning.
	u32 header = 0;
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	int pos = PCI_CFG_SPACE_SIZE;

	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (start)
		pos = start;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
		return 0;
	if (header == 0)
		return 0;
	while (ttl-- > 0) {
		if ((int)(header & 0xffff) == cap && pos != start)
			return pos;
		pos = (int)((header >> 20) & 0xffc);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

static int __pci_find_next_ht_cap(struct pci_dev *dev, int pos, int ht_cap)
{
	// HyperTransport capabilities share one PCI capability ID and are told apart by the type bits
	// in byte 3. The budget is shared by all the steps of this search, so a looping list still
	// ends.
	int rc, ttl = PCI_FIND_CAP_TTL;
	u8 cap = 0, mask;

	// Slave and host interfaces are told apart by the top three bits only.
	if (ht_cap == 0x00 || ht_cap == 0x20)
		mask = 0xe0;
	else
		mask = 0xf8;
	pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)pos, PCI_CAP_ID_HT, &ttl);
	while (pos) {
		rc = pci_read_config_byte(dev, pos + 3, &cap);
		if (rc != PCIBIOS_SUCCESSFUL)
			return 0;
		// Only the type bits count: under mask 0xf8 a byte of 0xaa matches the type 0xa8.
		if ((cap & mask) == ht_cap)
			return pos;
		pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT),
					      PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	return __pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);

	if (pos)
		pos = __pci_find_next_ht_cap(dev, pos, ht_cap);
	return pos;
}

// ---- saved state --------------------------------------------------------------------------------

static struct pci_cap_saved_state *_pci_find_saved_cap(struct pci_dev *pci_dev, u16 cap,
						      bool extended)
{
	struct pci_cap_saved_state *tmp;

	// Standard and extended capabilities are numbered separately, so the same number can occur in
	// both and the kind has to match too.
	hlist_for_each_entry(tmp, &pci_dev->saved_cap_space, next) {
		if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
			return tmp;
	}
	return NULL;
}

struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap)
{
	return _pci_find_saved_cap(dev, (u16)cap, false);
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
	return _pci_find_saved_cap(dev, cap, true);
}

// Allocates a zeroed buffer with size data bytes behind its header and links it to the device,
// which owns it until pci_free_cap_save_buffers. A function without the capability gets no buffer
// and 0 is returned. The save functions allocate nothing themselves, so this has to run before
// them.
static int _pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended,
				    unsigned int size)
{
	int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);

	if (!pos)
		return 0;
	struct pci_cap_saved_state *save_state = (struct pci_cap_saved_state *)kzalloc(
		sizeof(*save_state) + size, GFP_KERNEL);
	if (!save_state)
		return -ENOMEM;
	save_state->cap.cap_nr = cap;
	save_state->cap.cap_extended = extended;
	save_state->cap.size = size;
	hlist_add_head(&save_state->next, &dev->saved_cap_space);
	return 0;
}

int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
	return _pci_add_cap_save_buffer(dev, (u16)cap, false, size);
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
	return _pci_add_cap_save_buffer(dev, cap, true, size);
}

#define PCIE_SAVED_WORDS 7

// A failure is only logged here. It shows up later, when pci_save_state finds no buffer for a
// capability that is present and returns -ENOMEM.
void pci_allocate_cap_save_buffers(struct pci_dev *dev)
{
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, sizeof(u16) * PCIE_SAVED_WORDS))
		dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
		dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
	pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(struct pci_dev *dev)
{
	struct pci_cap_saved_state *tmp;
	struct hlist_node *n;

	hlist_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next) {
		hlist_del(&tmp->next);
		kfree(tmp);
	}
}

// The PCI Express registers a reset clears, in the order they are saved.
static const int pcie_saved_regs[PCIE_SAVED_WORDS] = {
	PCI_EXP_DEVCTL, PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL,  PCI_EXP_RTCTL,
	PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2,
};

static int pci_save_pcie_state(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}
	// The data area was sized for PCIE_SAVED_WORDS words. Word i belongs to pcie_saved_regs[i],
	// and pci_restore_pcie_state depends on the same order.
	u16 *cap = (u16 *)&save_state->cap.data[0];
	for (int i = 0; i < PCIE_SAVED_WORDS; i++)
		pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
	return 0;
}

static void pci_restore_pcie_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);

	if (!save_state)
		return;
	u16 *cap = (u16 *)&save_state->cap.data[0];
	for (int i = 0; i < PCIE_SAVED_WORDS; i++)
		pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

static int pci_save_pcix_state(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);

	if (!pos)
		return 0;
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	if (!save_state) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, (u16 *)save_state->cap.data);
	return 0;
}

static void pci_restore_pcix_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);

	if (!save_state || !pos)
		return;
	pci_write_config_word(dev, pos + PCI_X_CMD, *(u16 *)save_state->cap.data);
}

// Saves the first 64 bytes of configuration space as 16 dwords and then the capabilities into
// their buffers. state_saved is set once the header is in, so it stays true when a capability
// fails and the error is returned.
int pci_save_state(struct pci_dev *dev)
{
	int i;

	for (i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = true;
	i = pci_save_pcie_state(dev);
	if (i != 0)
		return i;
	i = pci_save_pcix_state(dev);
	if (i != 0)
		return i;
	return pci_save_vc_state(dev);
}

// Writes only if the register differs from the saved value. With retry 0 it writes once and does
// not check; with 10 it checks after a write, waits 1 ms and tries again, up to 11 writes in all.
// A value that never sticks is not reported.
static void pci_restore_config_dword(struct pci_dev *pdev, int offset, u32 saved_val, int retry)
{
	u32 val = 0;

	pci_read_config_dword(pdev, offset, &val);
	if (val == saved_val)
		return;
	for (;;) {
		dev_dbg(&pdev->dev, "restoring config space at offset %#x (was %#x, writing %#x)\n",
			offset, val, saved_val);
		pci_write_config_dword(pdev, offset, saved_val);
		if (retry-- <= 0)
			return;
		pci_read_config_dword(pdev, offset, &val);
		if (val == saved_val)
			return;
		mdelay(1);
	}
}

// start and end count dwords, so index 4 is offset 0x10, the first BAR. The range is written from
// the top down.
static void pci_restore_config_space_range(struct pci_dev *pdev, int start, int end, int retry)
{
	for (int index = end; index >= start; index--)
		pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry);
}

// On a normal header the order matters: the command register is in dword 1, so the BARs in dwords
// 4 to 9 have their addresses back before decoding is switched on.
static void pci_restore_config_space(struct pci_dev *pdev)
{
	if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
		pci_restore_config_space_range(pdev, 10, 15, 0);
		// Some devices take a while to accept their BARs after a reset.
		pci_restore_config_space_range(pdev, 4, 9, 10);
		pci_restore_config_space_range(pdev, 0, 3, 0);
	} else {
		pci_restore_config_space_range(pdev, 0, 15, 0);
	}
}

// Does nothing without a saved state, and clears state_saved at the end, so one save serves one
// restore. MSI follows configuration space because the MSI-X table lies behind a BAR, which needs
// its address and memory decoding first.
void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	pci_restore_pcie_state(dev);
	pci_restore_ats_state(dev);
	pci_restore_vc_state(dev);
	pci_restore_config_space(dev);
	pci_restore_pcix_state(dev);
	pci_restore_msi_state(dev);
	pci_restore_iov_state(dev);
	dev->state_saved = false;
}

// Packs the saved state into one block that the caller owns: the configuration space, then one
// record per capability, each a header followed by its size in data bytes. Returns NULL when
// nothing is saved or memory runs out.
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
	struct pci_saved_state *state;
	struct pci_cap_saved_state *tmp;
	struct pci_cap_saved_data *cap;
	size_t size;

	if (!dev->state_saved)
		return NULL;
	// The extra record stays zero from kzalloc, and its size of 0 is what ends the loop in
	// pci_load_saved_state.
	size = sizeof(*state) + sizeof(struct pci_cap_saved_data);
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
		size += sizeof(struct pci_cap_saved_data) + tmp->cap.size;
	state = (struct pci_saved_state *)kzalloc(size, GFP_KERNEL);
	if (!state)
		return NULL;
	memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
	cap = state->cap;
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
		size_t len = sizeof(struct pci_cap_saved_data) + tmp->cap.size;
		memcpy(cap, &tmp->cap, len);
		cap = (struct pci_cap_saved_data *)((u8 *)cap + len);
	}
	return state;
}

// Copies a block back into the device's buffers; the hardware changes only with a later
// pci_restore_state. state_saved remains false until each record has found a buffer of the same
// size, so after -EINVAL a restore does nothing. A NULL state just drops what was saved.
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state)
{
	struct pci_cap_saved_data *cap;

	dev->state_saved = false;
	if (!state)
		return 0;
	memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
	cap = state->cap;
	while (cap->size) {
		struct pci_cap_saved_state *tmp =
			_pci_find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
		if (!tmp || tmp->cap.size != cap->size)
			return -EINVAL;
		memcpy(tmp->cap.data, cap->data, tmp->cap.size);
		cap = (struct pci_cap_saved_data *)((u8 *)cap + sizeof(struct pci_cap_saved_data) +
						    cap->size);
	}
	dev->state_saved = true;
	return 0;
}

// The block is freed and the caller's pointer cleared whether or not the load succeeded, so it
// cannot be loaded again.
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
	int ret = pci_load_saved_state(dev, *state);

	kfree(*state);
	*state = NULL;
	return ret;
}

// ---- PCI Express settings -----------------------------------------------------------------------

void pci_configure_ari(struct pci_dev *dev)
{
	u32 cap = 0;
	struct pci_dev *bridge;

	// Only function 0 decides, because the setting is made in the bridge above and holds for the
	// whole device below it.
	if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
		return;
	bridge = dev->bus->self;
	if (!bridge)
		return;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	// Both ends have to support ARI. ari_enabled records the outcome in the bridge, where
	// pci_swizzle_interrupt_pin looks at it.
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = 1;
	} else {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
		bridge->ari_enabled = 0;
	}
}

// Stays false until pci_request_acs is called, and pci_enable_acs does nothing before then, so the
// request must come before the devices are set up.
static bool pci_acs_enable;

void pci_request_acs(void)
{
	pci_acs_enable = true;
}

// Turns on source validation, request and completion redirection and upstream forwarding, each
// only if the capability register offers it. Controls that are already on remain on.
static void pci_std_enable_acs(struct pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	u16 cap = 0, ctrl = 0;

	if (!pos)
		return;
	pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
	ctrl |= (u16)(cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF));
	pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

void pci_enable_acs(struct pci_dev *dev)
{
	if (!pci_acs_enable)
		return;
	if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS)) {
		pci_dev_specific_enable_acs(dev);
		return;
	}
	pci_std_enable_acs(dev);
}

static bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
	u16 cap = 0, ctrl = 0;

	if (!pos)
		return false;
	// Controls the function does not implement cannot be asked of it, except egress control,
	// which has no fallback.
	pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
	// If two controls are asked for and only one is implemented, only that one has to be on.
	// Egress control stays in the mask, so asking for it on a function without it yields false.
	acs_flags &= (u16)(cap | PCI_ACS_EC);
	pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
	return (ctrl & acs_flags) == acs_flags;
}

// A device-specific answer of 0 or more settles the matter, and a negative one leaves it to the
// standard rules. Ports that route traffic downward must have the controls on, bridges to and from
// conventional PCI never qualify, and for endpoints and upstream ports it depends on the number of
// functions.
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);

	if (ret >= 0)
		return ret > 0;
	if (!pci_is_pcie(pdev))
		return false;
	switch (pci_pcie_type(pdev)) {
	case PCI_EXP_TYPE_PCIE_BRIDGE:
	case PCI_EXP_TYPE_PCI_BRIDGE:
	case PCI_EXP_TYPE_RC_EC:
		return false;
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_ROOT_PORT:
		return pci_acs_flags_enabled(pdev, acs_flags);
	case PCI_EXP_TYPE_ENDPOINT:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_LEG_END:
	case PCI_EXP_TYPE_RC_END:
		// Only a multi-function device could pass traffic between its own functions. A single
		// function has no such path, so nothing needs to be enabled.
		if (pdev->multifunction)
			return pci_acs_flags_enabled(pdev, acs_flags);
		return true;
	}
	return true;
}

// Checks each device from start up to and including end, and one without the controls makes the
// whole path fail. The climb also stops at a device on the root bus, where the result is true only
// if end is NULL.
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
	struct pci_dev *pdev, *parent = start;

	do {
		pdev = parent;
		if (!pci_acs_enabled(pdev, acs_flags))
			return false;
		if (pci_is_root_bus(pdev->bus))
			return end == NULL;
		parent = pdev->bus->self;
	} while (pdev != end);
	return true;
}

// The field in bits 5 to 7 holds a code n for 128 << n bytes: 0x40 is code 2, or 512 bytes.
int pcie_get_mps(struct pci_dev *dev)
{
	u16 ctl = 0;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

// Takes a power of two from 128 to 4096 and turns it into the register code: ffs(256) - 8 = 1.
// pcie_mpss is the largest code the function supports, and a larger one is refused with -EINVAL.
int pcie_set_mps(struct pci_dev *dev, int mps)
{
	if (mps < 128 || mps > 4096 || (mps & (mps - 1)))
		return -EINVAL;
	int v = ffs(mps) - 8;
	if (v > dev->pcie_mpss)
		return -EINVAL;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD,
						  (u16)(v << 5));
}

int pcie_get_readrq(struct pci_dev *dev)
{
	u16 ctl = 0;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

// Takes the same sizes as pcie_set_mps, with the code in bits 12 to 14: 512 gives ffs(512) - 8 =
// 2, written as 0x2000. The performance policy may lower rq first, so a successful call does not
// mean that the requested value was set.
int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (rq < 128 || rq > 4096 || (rq & (rq - 1)))
		return -EINVAL;
	// Under the performance policy a read request never exceeds the payload size.
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		int mps = pcie_get_mps(dev);
		if (mps < rq)
			rq = mps;
	}
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ,
						  (u16)((ffs(rq) - 8) << 12));
}

// Payload sizes below a PCI Express bridge, by the policy the "pci=" option chose.
static void pcie_bus_detect_mps(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;
	int mps, p_mps;

	if (!bridge)
		return;
	mps = pcie_get_mps(dev);
	p_mps = pcie_get_mps(bridge);
	if (mps != p_mps)
		dev_warn(&dev->dev,
			 "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
			 mps, pci_name(bridge), p_mps);
}

// Called for one device after another with the same data pointer, it lowers *smpss to the smallest
// payload code any of them supports. Code 0 stands for 128 bytes.
static int pcie_find_smpss(struct pci_dev *dev, void *data)
{
	u8 *smpss = (u8 *)data;

	if (!pci_is_pcie(dev))
		return 0;
	// A device plugged in later behind a hot-plug switch port may take only 128 bytes.
	if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;
	if (*smpss > dev->pcie_mpss)
		*smpss = dev->pcie_mpss;
	return 0;
}

// The performance policy ignores mps and gives the device its own maximum, but no more than the
// bridge above is set to. That relies on the bridge having been configured before the devices
// below it.
static void pcie_write_mps(struct pci_dev *dev, int mps)
{
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->pcie_mpss;
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
			mps = min(mps, pcie_get_mps(dev->bus->self));
	}
	if (pcie_set_mps(dev, mps))
		dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

// Tries to make the read request size equal to the payload size and halves it after each refusal:
// from 512 it goes on to 256 and 128, and then gives up with 64. Only the performance policy
// changes this setting.
static void pcie_write_mrrs(struct pci_dev *dev)
{
	int mrrs;

	if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
		return;
	mrrs = pcie_get_mps(dev);
	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		if (!pcie_set_readrq(dev, mrrs))
			break;
		dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}
	if (mrrs < 128)
		dev_err(&dev->dev,
			"MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

// data points to the payload code to use. With tuning off nothing is written, and the device is
// only compared with its bridge.
static int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
	int mps, orig_mps;

	if (!pci_is_pcie(dev))
		return 0;
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
		pcie_bus_detect_mps(dev);
		return 0;
	}
	mps = 128 << *(u8 *)data;
	orig_mps = pcie_get_mps(dev);
	pcie_write_mps(dev, mps);
	pcie_write_mrrs(dev);
	dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n",
		 pcie_get_mps(dev), 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
	return 0;
}

// The safe policy needs two passes, one to find the smallest code below this bridge and one to
// write it. The other policies leave smpss at 0, which means 128 bytes unless pcie_write_mps picks
// a size of its own. The bridge is written before the walk, since the devices below look at its
// setting.
void pcie_bus_configure_settings(struct pci_bus *bus)
{
	u8 smpss = 0;

	if (!bus->self || !pci_is_pcie(bus->self))
		return;
	if (pcie_bus_config == PCIE_BUS_SAFE) {
		smpss = bus->self->pcie_mpss;
		pcie_find_smpss(bus->self, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}
	pcie_bus_configure_set(bus->self, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

int pcie_get_minimum_link(struct pci_dev *dev, unsigned char *speed, unsigned int *width)
{
	*speed = PCI_SPEED_UNKNOWN;
	*width = 0xff;
	// Climbs from dev to the top and keeps the lowest speed and width met, as the slowest link
	// limits the whole path. A failed read returns at once, with the values so far left in the
	// outputs.
	while (dev) {
		u16 lnksta = 0;
		int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
		if (ret)
			return ret;
		unsigned char next_speed = pcie_link_speed[lnksta & 0xf];
		// A link status of 0x0083 means (0x83 & 0x3f0) >> 4 = 8 lanes, with speed code 3 in the
		// low four bits.
		unsigned int next_width = (lnksta & 0x3f0) >> 4;
		if (next_speed < *speed)
			*speed = next_speed;
		if (next_width < *width)
			*width = next_width;
		dev = dev->bus->self;
	}
	return 0;
}

// Reads the word up to four times, with sleeps of 100, 200 and 400 ms in between, 700 ms in all.
// True means the bits have cleared, false that they were still set at the last read.
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		u16 status = 0;
		if (i)
			msleep((1 << (i - 1)) * 100);
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return true;
	}
	return false;
}

bool pci_wait_for_pending_transaction(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return true;
	return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// ---- resets -------------------------------------------------------------------------------------

static int pcie_flr(struct pci_dev *dev, int probe)
{
	u32 cap = 0;

	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
	// All the reset methods share these rules: -ENOTTY means the method is not available and
	// __pci_dev_reset may try the next one, and with probe set they return 0 before changing
	// anything.
	if (!(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	// The function is given 100 ms to finish the reset before its configuration space is used
	// again.
	msleep(100);
	return 0;
}

static int pci_af_flr(struct pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	u8 cap = 0;

	if (!pos)
		return -ENOTTY;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	// The capability must offer both the reset and the pending bit, because the wait below depends
	// on the latter.
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	// The transactions-pending bit is bit 0 of the status byte, bit 8 of the word at control.
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
		dev_err(&dev->dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	msleep(100);
	return 0;
}

// Resets the function by sending it to D3hot and back to D0, which works only if it does not
// report no-soft-reset. The register is written directly, so current_state still says D0
// afterwards and the BARs are not rewritten; restoring them is up to the caller.
static int pci_pm_reset(struct pci_dev *dev, int probe)
{
	u16 csr = 0;

	if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
		return -ENOTTY;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	pci_dev_d3_sleep(dev);
	csr = (u16)(csr & ~PCI_PM_CTRL_STATE_MASK);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	pci_dev_d3_sleep(dev);
	return 0;
}

void pci_reset_bridge_secondary_bus(struct pci_dev *dev)
{
	pcibios_reset_secondary_bus(dev);
}

// Asserts the reset for 2 ms and releases it. Everything behind the bridge loses its state, so
// callers have to save and restore the functions there.
void pcibios_reset_secondary_bus(struct pci_dev *dev)
{
	u16 ctrl = 0;

	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(2);
	ctrl &= (u16)~PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	// Devices below need a second to come back before their configuration space answers.
	msleep(1000);
}

// Is dev the only function on its bus (in its slot, when slot is set)?
static bool pci_dev_alone(struct pci_dev *dev, void *slot)
{
	struct pci_dev *pdev;

	list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
		if (pdev != dev && (!slot || pdev->slot == slot))
			return false;
	}
	return true;
}

// A slot reset hits everything in the slot, so it is allowed only if dev is alone there and has no
// bus of its own below it.
static int pci_dev_reset_slot_function(struct pci_dev *dev, int probe)
{
	if (dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (!pci_dev_alone(dev, dev->slot))
		return -ENOTTY;
	return pci_hotplug_reset_slot(dev->slot, probe);
}

// The same condition applied to the whole bus, because the bridge above resets all of it. On the
// root bus there is no bridge to do it.
static int pci_parent_bus_reset(struct pci_dev *dev, int probe)
{
	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
	    (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (!pci_dev_alone(dev, NULL))
		return -ENOTTY;
	if (probe)
		return 0;
	pci_reset_bridge_secondary_bus(dev->bus->self);
	return 0;
}

// Tries the methods from the narrowest to the widest reach, with the bus reset last. Any result
// other than -ENOTTY ends the search, including an error from a method that was available. The
// callers use the same order for probing and resetting, so both settle on the same method.
static int __pci_dev_reset(struct pci_dev *dev, int probe)
{
	int rc;

	cond_resched();
	rc = pci_dev_specific_reset(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pcie_flr(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_af_flr(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_pm_reset(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_dev_reset_slot_function(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	return pci_parent_bus_reset(dev, probe);
}

// The configuration access lock comes before the device lock. pci_dev_trylock keeps the same order
// and pci_dev_unlock reverses it; taking them the other way round elsewhere could deadlock.
void pci_dev_lock(struct pci_dev *dev)
{
	pci_cfg_access_lock(dev);
	device_lock(&dev->dev);
}

int pci_dev_trylock(struct pci_dev *dev)
{
	if (pci_cfg_access_trylock(dev)) {
		if (mutex_trylock(&dev->dev.mutex))
			return 1;
		pci_cfg_access_unlock(dev);
	}
	return 0;
}

void pci_dev_unlock(struct pci_dev *dev)
{
	device_unlock(&dev->dev);
	pci_cfg_access_unlock(dev);
}

// The bound driver quiesces before a function reset and restarts after it.
static void pci_reset_notify(struct pci_dev *dev, bool prepare)
{
	const struct pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : NULL;

	if (err_handler && err_handler->reset_notify)
		err_handler->reset_notify(dev, prepare);
}

static void pci_dev_save_and_disable(struct pci_dev *dev)
{
	pci_reset_notify(dev, true);
	// A function in D3 would ignore the reset and hand back a state not worth restoring.
	pci_set_power_state(dev, PCI_D0);
	pci_save_state(dev);
	// Nothing may decode or master while the function resets; INTx stays masked.
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

static void pci_dev_restore(struct pci_dev *dev)
{
	pci_restore_state(dev);
	pci_reset_notify(dev, false);
}

// Resets under the locks but saves and restores nothing, so the caller has to set the function up
// again.
int __pci_reset_function(struct pci_dev *dev)
{
	int ret;

	pci_dev_lock(dev);
	ret = __pci_dev_reset(dev, 0);
	pci_dev_unlock(dev);
	return ret;
}

// For callers that already hold the locks taken by pci_dev_lock.
int __pci_reset_function_locked(struct pci_dev *dev)
{
	return __pci_dev_reset(dev, 0);
}

int pci_probe_reset_function(struct pci_dev *dev)
{
	return __pci_dev_reset(dev, 1);
}

// Probes first, so that a function that cannot be reset is not disturbed. The state is saved and
// decoding switched off before the locks are taken, and the restore follows after they are
// dropped. The restore runs even if the reset failed, since the function would otherwise stay
// without decoding.
int pci_reset_function(struct pci_dev *dev)
{
	int rc = __pci_dev_reset(dev, 1);

	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	rc = __pci_reset_function(dev);
	pci_dev_restore(dev);
	return rc;
}

// Does not wait for the locks. When they are busy it returns -EAGAIN, but it still restores the
// function, which was already disabled by then.
int pci_try_reset_function(struct pci_dev *dev)
{
	int rc = __pci_dev_reset(dev, 1);

	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	if (pci_dev_trylock(dev)) {
		rc = __pci_dev_reset(dev, 0);
		pci_dev_unlock(dev);
	} else {
		rc = -EAGAIN;
	}
	pci_dev_restore(dev);
	return rc;
}

// Searches the buses below as well, since a reset reaches them too. A single flagged function
// anywhere rules the reset out.
static bool pci_bus_resetable(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resetable(dev->subordinate)))
			return false;
	}
	return true;
}

// Locks each device before those behind it, in list order. pci_bus_trylock goes the same way,
// which keeps the two compatible.
static void pci_bus_lock(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_lock(dev);
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
	}
}

static void pci_bus_unlock(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
}

static int pci_bus_trylock(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!pci_dev_trylock(dev))
			goto unlock;
		if (dev->subordinate) {
			if (!pci_bus_trylock(dev->subordinate)) {
				// The walk back starts at the device before this one, so the lock just taken here
				// has to be dropped separately. The failed call below has already released what it
				// had taken.
				pci_dev_unlock(dev);
				goto unlock;
			}
		}
	}
	return 1;

unlock:
	list_for_each_entry_continue_reverse(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
	return 0;
}

static void pci_bus_save_and_disable(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			pci_bus_save_and_disable(dev->subordinate);
	}
}

// A bridge is restored before the bus behind it, since the devices there can be reached only after
// the bridge has its bus numbers back.
static void pci_bus_restore(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_restore(dev);
		if (dev->subordinate)
			pci_bus_restore(dev->subordinate);
	}
}

int pci_probe_reset_bus(struct pci_bus *bus)
{
	if (!bus->self || !pci_bus_resetable(bus))
		return -ENOTTY;
	return 0;
}

// Follows the steps of pci_reset_function for a whole bus. The bridge itself is neither saved nor
// locked, as the reset affects only what lies below it.
int pci_reset_bus(struct pci_bus *bus)
{
	int rc = pci_probe_reset_bus(bus);

	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	pci_bus_lock(bus);
	pci_reset_bridge_secondary_bus(bus->self);
	pci_bus_unlock(bus);
	pci_bus_restore(bus);
	return 0;
}

int pci_try_reset_bus(struct pci_bus *bus)
{
	int rc = pci_probe_reset_bus(bus);

	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	if (pci_bus_trylock(bus)) {
		pci_reset_bridge_secondary_bus(bus->self);
		pci_bus_unlock(bus);
	} else {
		rc = -EAGAIN;
	}
	pci_bus_restore(bus);
	return rc;
}

// ---- PCI-X read byte count ----------------------------------------------------------------------

#define PCI_X_STATUS_MAX_READ 0x00600000u

// Reads the largest size the function is designed for. Code n in bits 21 and 22 means 512 << n
// bytes, so code 3 is 4096.
int pcix_get_max_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;

	if (!cap)
		return -EINVAL;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u16 cmd;

	if (!cap)
		return -EINVAL;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

// Takes a power of two from 512 to 4096 and writes its code: 1024 gives ffs(1024) - 10 = 1. More
// than the function is designed for gives -E2BIG, and a value already set returns 0 without a
// write.
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	int cap, o, v;
	u32 stat;
	u16 cmd;

	if (mmrbc < 512 || mmrbc > 4096 || (mmrbc & (mmrbc - 1)))
		return -EINVAL;
	v = ffs(mmrbc) - 10;
	cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	if (v > (int)((stat & PCI_X_STATUS_MAX_READ) >> 21))
		return -E2BIG;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o == v)
		return 0;
	// Some bridges corrupt data when a device below asks for more than they can take.
	if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
		return -EIO;
	cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | (v << 2));
	if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
		return -EIO;
	return 0;
}

// ---- VGA routing --------------------------------------------------------------------------------

static int (*arch_set_vga_state)(struct pci_dev *pdev, bool decode, unsigned int command_bits,
				 u32 flags);

void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32))
{
	arch_set_vga_state = func;
}

// The architecture hook runs first and can stop the change by returning nonzero. flags then
// selects the function's own decoding, the bridges, or both. Each bridge up to the root is
// changed, because legacy VGA ranges reach the function only if all the bridges on the way forward
// them.
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
	struct pci_bus *bus;
	struct pci_dev *bridge;
	u16 cmd;
	int rc;

	WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) &&
		(command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	if (arch_set_vga_state) {
		rc = arch_set_vga_state(dev, decode, command_bits, flags);
		if (rc)
			return rc;
	}
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (decode)
			cmd |= (u16)command_bits;
		else
			cmd &= (u16)~command_bits;
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
		return 0;
	bus = dev->bus;
	while (bus) {
		bridge = bus->self;
		if (bridge) {
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
			if (decode)
				cmd |= PCI_BRIDGE_CTL_VGA;
			else
				cmd &= (u16)~PCI_BRIDGE_CTL_VGA;
			pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
		}
		bus = bus->parent;
	}
	return 0;
}

// ---- lost interrupts ----------------------------------------------------------------------------

static void pci_note_irq_problem(struct pci_dev *pdev, const char *reason)
{
	struct pci_dev *parent = pdev->bus->self;

	dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
		parent ? dev_name(&parent->dev) : "none", parent ? parent->vendor : 0,
		parent ? parent->device : 0);
	dev_err(&pdev->dev, "%s\n", reason);
	dev_err(&pdev->dev, "Please report to norvo-pci@lists.norvo.org\n");
	WARN_ON(1);
}

// Names the likely culprit and returns what the driver should switch off next. MSI-X and MSI come
// before ACPI, because a function using them does not depend on the routing of its pin. Each
// outcome also logs a warning with a stack trace.
enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev)
{
	if (pdev->msi_enabled || pdev->msix_enabled) {
		enum pci_lost_interrupt_reason ret;
		if (pdev->msix_enabled) {
			pci_note_irq_problem(pdev, "MSIX routing failure");
			ret = PCI_LOST_IRQ_DISABLE_MSIX;
		} else {
			pci_note_irq_problem(pdev, "MSI routing failure");
			ret = PCI_LOST_IRQ_DISABLE_MSI;
		}
		return ret;
	}
	if (!acpi_disabled && !acpi_noirq) {
		pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
		return PCI_LOST_IRQ_DISABLE_ACPI;
	}
	pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
	return PCI_LOST_IRQ_NO_INFORMATION;
}

// ---- odds and ends ------------------------------------------------------------------------------

bool pci_device_is_present(struct pci_dev *pdev)
{
	u32 v;

	// Reads the ID from the hardware, as a function that has been removed no longer answers. The
	// final 0 asks for no waiting.
	return pci_bus_read_dev_vendor_id(pdev->bus, (int)pdev->devfn, &v, 0);
}

int pci_remap_iospace(const struct resource *, phys_addr_t)
{
	WARN_ONCE(1, "This architecture does not support memory mapped I/O\n");
	return -ENODEV;
}

int pci_set_pcie_reset_state(struct pci_dev *, enum pcie_reset_state)
{
	return -EINVAL;
}

// ---- resource alignment override ----------------------------------------------------------------

#define RESOURCE_ALIGNMENT_PARAM_SIZE 2048
// Guarded by resource_alignment_lock and kept null-terminated, which the parser relies on to find
// the end.
static char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
static DEFINE_SPINLOCK(resource_alignment_lock);

// The alignment the parameter asks for this function, 0 when it names it nowhere.
static resource_size_t pci_specified_resource_alignment(struct pci_dev *dev)
{
	// Entries have the form [order@][segment:]bus:slot.func and are separated by ';' or ','. In
	// "20@0000:02:00.0;03:00.1" the first function gets 1 << 20, or 1 MiB, and the second the
	// default of 4096. The first match wins, and an entry that cannot be parsed ends the search.
	int seg, bus, slot, func, align_order, count;
	resource_size_t align = 0;
	char *p;

	spin_lock(&resource_alignment_lock);
	p = resource_alignment_param;
	while (*p) {
		// %d may also read the start of a bus number, so only a following '@' makes it an order.
		// In "03:00.1" the next character is ':', and p stays where it was.
		count = 0;
		if (sscanf(p, "%d%n", &align_order, &count) == 1 && p[count] == '@')
			p += count + 1;
		else
			align_order = -1;
		// The long form is tried first. An address without a segment fails there and is read again
		// as the short form, with segment 0.
		if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
			seg = 0;
			if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
				printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
				break;
			}
		}
		p += count;
		if (seg == pci_domain_nr(dev->bus) && bus == dev->bus->number &&
		    slot == (int)PCI_SLOT(dev->devfn) && func == (int)PCI_FUNC(dev->devfn)) {
			// No order means 4096. An order of 32 or more leaves align at 0, as if the function
			// were not named.
			if (align_order < 0)
				align = 4096;
			else if (align_order < 32)
				align = (resource_size_t)1 << align_order;
			break;
		}
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
	spin_unlock(&resource_alignment_lock);
	return align;
}

// Withdraws the addresses of the memory BARs and raises their sizes to at least the requested
// alignment. A BAR is aligned to its size, so the later assignment then places it as wanted. It
// has to run before resources are assigned.
void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
	resource_size_t align = pci_specified_resource_alignment(dev);
	u16 command;

	if (!align)
		return;
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
		dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
		return;
	}
	dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
	// Decoding goes off before the addresses are withdrawn, so the function no longer answers at
	// ranges that may be given to others.
	pci_read_config_word(dev, PCI_COMMAND, &command);
	command &= (u16)~PCI_COMMAND_MEMORY;
	pci_write_config_word(dev, PCI_COMMAND, command);

	for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (!(r->flags & RES_FLAG_MEM))
			continue;
		resource_size_t size = resource_size(r);
		if (size < align) {
			size = align;
			dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i,
				 (unsigned long long)size);
		}
		r->flags |= RES_FLAG_UNSET;
		// Starting at 0 keeps the size while dropping the address: a 16 KiB BAR at 0xf0000000
		// becomes 0 to 0x3fff when no rounding applies.
		r->end = size - 1;
		r->start = 0;
	}
	// The windows of a bridge below must be sized again around what it now forwards.
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!(r->flags & RES_FLAG_MEM))
				continue;
			r->flags |= RES_FLAG_UNSET;
			// end has to be computed before start is cleared, because the size comes from both.
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		pci_disable_bridge_window(dev);
	}
}

// Keeps at most 2047 bytes and cuts off the rest, returning the number kept. Both the sysfs
// attribute and the "pci=" option store their text here.
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
	if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
		count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
	spin_lock(&resource_alignment_lock);
	strncpy(resource_alignment_param, buf, count);
	resource_alignment_param[count] = '\0';
	spin_unlock(&resource_alignment_lock);
	return (ssize_t)count;
}

static size_t pci_get_resource_alignment_param(char *buf, size_t size)
{
	size_t count;

	spin_lock(&resource_alignment_lock);
	count = (size_t)snprintf(buf, size, "%s", resource_alignment_param);
	spin_unlock(&resource_alignment_lock);
	return count;
}

static ssize_t pci_resource_alignment_show(struct bus_type *, char *buf)
{
	return (ssize_t)pci_get_resource_alignment_param(buf, PAGE_SIZE);
}

static ssize_t pci_resource_alignment_store(struct bus_type *, const char *buf, size_t count)
{
	return pci_set_resource_alignment_param(buf, count);
}

static BUS_ATTR(resource_alignment, 0644, pci_resource_alignment_show,
		pci_resource_alignment_store);

static int __init pci_resource_alignment_sysfs_init(void)
{
	return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_initcall(pci_resource_alignment_sysfs_init);

// ---- the "pci=" parameter -----------------------------------------------------------------------

static int __init pci_setup(char *str)
{
	// Cuts the string at the commas in place. The start of the next option is remembered in k,
	// because str moves while an option is handled: pcibios_setup and memparse both give it a new
	// value.
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		// The architecture code sees each option first. If it leaves NULL or an empty string, the
		// option needs no more handling here.
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi")) {
				pci_no_msi();
			} else if (!strcmp(str, "noaer")) {
				pci_no_aer();
			} else if (!strncmp(str, "realloc=", 8)) {
				// Tested ahead of the plain "realloc", whose prefix match would take this form as
				// well and lose its value.
				pci_realloc_get_opt(str + 8);
			} else if (!strncmp(str, "realloc", 7)) {
				pci_realloc_get_opt((char *)"on");
			} else if (!strcmp(str, "nodomains")) {
				pci_domains_supported = 0;
			} else if (!strncmp(str, "noari", 5)) {
				pcie_ari_disabled = true;
			} else if (!strncmp(str, "cbiosize=", 9)) {
				pci_cardbus_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "cbmemsize=", 10)) {
				pci_cardbus_mem_size = (unsigned long)memparse(str + 10, &str);
			} else if (!strncmp(str, "resource_alignment=", 19)) {
				// The list was already cut at the first comma above, so several entries given on
				// the command line have to be separated by ';'.
				pci_set_resource_alignment_param(str + 19, strlen(str + 19));
			} else if (!strncmp(str, "ecrc=", 5)) {
			} else if (!strncmp(str, "hpiosize=", 9)) {
				pci_hotplug_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "hpmemsize=", 10)) {
				pci_hotplug_mem_size = (unsigned long)memparse(str + 10, &str);
			} else if (!strncmp(str, "pcie_bus_tune_off", 17)) {
				pcie_bus_config = 0;
			} else if (!strncmp(str, "pcie_bus_safe", 13)) {
				pcie_bus_config = 1;
			} else if (!strncmp(str, "pcie_bus_perf", 13)) {
				pcie_bus_config = 2;
			} else if (!strncmp(str, "pcie_bus_peer2peer", 18)) {
				pcie_bus_config = 3;
			} else if (!strncmp(str, "pcie_scan_all", 13)) {
				pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
			} else {
				printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
			}
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);
