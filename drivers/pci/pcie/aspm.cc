// Active State Power Management of PCI Express links: one record per link below every root and
// downstream port, holding what both ends support and what firmware enabled; states whose exit
// latency an endpoint below cannot accept are dropped, and every link is programmed by one
// system-wide policy ("pcie_aspm.policy"). aspm_lock guards the records and the policy and is
// always taken inside pci_bus_sem (read side), which keeps the bus device lists still.
#define MODULE_PARAM_PREFIX "pcie_aspm."
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/moduleparam.h>
#include <norvo/module.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include "../pci.h"

// ASPM states of a link (not the Link Control encoding, which has 1 = L0s, 2 = L1).
#define ASPM_STATE_L0S_UP 1 // entered by the downstream component's transmitter
#define ASPM_STATE_L0S_DW 2 // entered by the upstream component's transmitter
#define ASPM_STATE_L1 4
#define ASPM_STATE_L0S (ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW)
#define ASPM_STATE_ALL (ASPM_STATE_L0S | ASPM_STATE_L1)

#define LNKCAP_ASPMS 0x00000c00u
#define LNKCAP_L0SEL 0x00007000u
#define LNKCAP_L1EL 0x00038000u
#define LNKCAP_CLKPM 0x00040000u
#define LNKCTL_ASPMC 0x0003
#define LNKCTL_RL 0x0020
#define LNKCTL_CCC 0x0040
#define LNKCTL_CLKREQ_EN 0x0100
#define LNKSTA_LT 0x0800
#define LNKSTA_SLC 0x1000
#define DEVCAP_L0S 0x000001c0u
#define DEVCAP_L1 0x00000e00u
#define DEVCAP_RBER 0x00008000u

#define LINK_RETRAIN_TIMEOUT HZ

// Every record hangs here by its sibling field, whatever hierarchy it belongs to; a walk meant for
// one hierarchy has to compare link->root.
static LIST_HEAD(link_list);
static DEFINE_MUTEX(aspm_lock);

extern "C" {
int aspm_policy = ASPM_POLICY_DEFAULT;
// aspm_disabled refuses changes of policy and requests from drivers, but records are still built;
// aspm_force overrides the pre-1.1 check and pcie_no_aspm().
int aspm_disabled, aspm_force;
// Cleared only by "pcie_aspm=off"; pcie_aspm_init_link_state() then creates no records at all.
bool aspm_support_enabled = true;
}

// Indexed by the ASPM_POLICY_ values, so the position of a match in pcie_aspm_set_policy() is
// itself the new policy.
static const char *const policy_str[] = {
	[ASPM_POLICY_DEFAULT] = "default",
	[ASPM_POLICY_PERFORMANCE] = "performance",
	[ASPM_POLICY_POWERSAVE] = "powersave",
};

// The result is a wish, not yet a permitted state: pcie_config_aspm_link() masks it with what the
// link can do and what has been disabled.
static u32 policy_to_aspm_state(struct pcie_link_state *link)
{
	switch (aspm_policy) {
	case ASPM_POLICY_PERFORMANCE:
		return 0;
	case ASPM_POLICY_POWERSAVE:
		return ASPM_STATE_ALL;
	default:
		return link->aspm_default;
	}
}

static int policy_to_clkpm_state(struct pcie_link_state *link)
{
	switch (aspm_policy) {
	case ASPM_POLICY_PERFORMANCE:
		return 0;
	case ASPM_POLICY_POWERSAVE:
		return 1;
	default:
		return link->clkpm_default;
	}
}

static struct pci_bus *link_bus(struct pcie_link_state *link)
{
	return link->pdev->subordinate;
}

static void pcie_set_clkpm_nocheck(struct pcie_link_state *link, int enable)
{
	struct pci_dev *child;

	list_for_each_entry(child, &link_bus(link)->devices, bus_list)
		pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, LNKCTL_CLKREQ_EN,
						   enable ? LNKCTL_CLKREQ_EN : 0);
	// Stored as 0 or 1, because pcie_set_clkpm() compares it directly with its argument.
	link->clkpm_enabled = !!enable;
}

static void pcie_set_clkpm(struct pcie_link_state *link, int enable)
{
	// An incapable link can still be switched off: the request becomes 0, and if firmware had left
	// Clock PM on, the comparison below differs and the bit is cleared.
	if (!link->clkpm_capable)
		enable = 0;
	if ((int)link->clkpm_enabled == enable)
		return;
	pcie_set_clkpm_nocheck(link, enable);
}

// Clock PM counts as capable or enabled only if that holds for every function on the bus, since
// they share one link.
static void pcie_clkpm_cap_init(struct pcie_link_state *link, int blacklist)
{
	int capable = 1, enabled = 1;
	struct pci_dev *child;

	list_for_each_entry(child, &link_bus(link)->devices, bus_list) {
		u32 reg32 = 0;
		u16 reg16 = 0;

		pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
		// One function without the capability settles it for the link, even if functions before it
		// had the bit enabled.
		if (!(reg32 & LNKCAP_CLKPM)) {
			capable = 0;
			enabled = 0;
			break;
		}
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		if (!(reg16 & LNKCTL_CLKREQ_EN))
			enabled = 0;
	}
	link->clkpm_enabled = enabled;
	link->clkpm_default = enabled;
	// clkpm_enabled above keeps what was read even for a blacklisted link, so that
	// pcie_set_clkpm() can notice the setting and turn it off.
	link->clkpm_capable = blacklist ? 0 : capable;
}

// Both ends on the slot's reference clock can run on a common clock, which shortens the exit
// latencies the link reports after retraining.
static void pcie_aspm_configure_common_clock(struct pcie_link_state *link)
{
	int same_clock = 1;
	u16 reg16 = 0, parent_reg, child_reg[8] = {};
	struct pci_dev *child, *parent = link->pdev;
	struct pci_bus *linkbus = parent->subordinate;

	// The first function stands for the whole downstream component here; the Link Control writes
	// further down go to all functions.
	child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
	pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & LNKSTA_SLC))
		same_clock = 0;
	reg16 = 0;
	pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & LNKSTA_SLC))
		same_clock = 0;

	list_for_each_entry(child, &linkbus->devices, bus_list) {
		reg16 = 0;
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		// Kept per function number so that each function gets its own old value back if retraining
		// times out.
		child_reg[PCI_FUNC(child->devfn)] = reg16;
		reg16 = same_clock ? (u16)(reg16 | LNKCTL_CCC) : (u16)(reg16 & ~LNKCTL_CCC);
		pcie_capability_write_word(child, PCI_EXP_LNKCTL, reg16);
	}
	reg16 = 0;
	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
	parent_reg = reg16;
	reg16 = same_clock ? (u16)(reg16 | LNKCTL_CCC) : (u16)(reg16 & ~LNKCTL_CCC);
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);

	// The retrain bit is added to the value just written, so the common clock choice stays in
	// place. From 0x0000 with a shared clock the port is written 0x40, then 0x60.
	reg16 |= LNKCTL_RL;
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);
	unsigned long start = jiffies;
	for (;;) {
		reg16 = 0;
		pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
		if (!(reg16 & LNKSTA_LT))
			break;
		// time_after() stays correct when jiffies wraps. The status was read before this test, so
		// the check after the loop judges the last value seen.
		if (time_after(jiffies, start + LINK_RETRAIN_TIMEOUT))
			break;
		msleep(1);
	}
	if (!(reg16 & LNKSTA_LT))
		return;

	dev_err(&parent->dev, "ASPM: Could not configure common clock\n");
	// Both ends return to their saved values, so they agree again on the clock setting; the link
	// is not retrained a second time.
	list_for_each_entry(child, &linkbus->devices, bus_list)
		pcie_capability_write_word(child, PCI_EXP_LNKCTL, child_reg[PCI_FUNC(child->devfn)]);
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
}

// Latencies are in nanoseconds. Each step of the three-bit encoding doubles the value, so 0 gives
// 64 and 4 gives 1024; 7 is an open-ended range and is taken as 5000.
static u32 calc_l0s_latency(u32 encoding)
{
	return encoding == 7 ? 5000 : 64u << encoding;
}

// Same scale as calc_l0s_latency(), but 7 means that the endpoint sets no limit, and no u32
// latency exceeds ~0u.
static u32 calc_l0s_acceptable(u32 encoding)
{
	return encoding == 7 ? ~0u : 64u << encoding;
}

// In nanoseconds: 1 gives 2000 and 6 gives 64000, while the open-ended 7 is taken as 65000.
static u32 calc_l1_latency(u32 encoding)
{
	return encoding == 7 ? 65000 : 1000u << encoding;
}

static u32 calc_l1_acceptable(u32 encoding)
{
	return encoding == 7 ? ~0u : 1000u << encoding;
}

// One end's registers, still in Link Control encoding (1 = L0s, 2 = L1); pcie_aspm_cap_init()
// combines two of these into ASPM_STATE_ bits.
struct aspm_register_info {
	u32 support;
	u32 enabled;
	u32 latency_encoding_l0s;
	u32 latency_encoding_l1;
};

static void pcie_get_aspm_reg(struct pci_dev *pdev, struct aspm_register_info *info)
{
	u32 reg32 = 0;
	u16 reg16 = 0;

	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
	info->support = (reg32 & LNKCAP_ASPMS) >> 10;
	info->latency_encoding_l0s = (reg32 & LNKCAP_L0SEL) >> 12;
	info->latency_encoding_l1 = (reg32 & LNKCAP_L1EL) >> 15;
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &reg16);
	info->enabled = reg16 & LNKCTL_ASPMC;
}

// Every link on the way up from the endpoint adds its exit latency, and each switch on the way
// 1 us more for L1.
static void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
	u32 latency, l1_switch_latency = 0;
	struct aspm_latency *acceptable;
	struct pcie_link_state *link;

	// An endpoint in a low-power state places no limit on the links above it.
	// pcie_aspm_pm_state_change() repeats the calculation, so the limit can return later.
	if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
		return;
	link = endpoint->bus->self->link_state;
	// The limits live in the record of the endpoint's own link and stay the same while the loop
	// climbs to the links above.
	acceptable = &link->acceptable[PCI_FUNC(endpoint->devfn)];
	while (link) {
		// L0s is judged per direction and per link, without adding anything up. A root port
		// needing 1024 ns above an endpoint that accepts 256 ns loses only ASPM_STATE_L0S_UP, so 7
		// becomes 6.
		if ((link->aspm_capable & ASPM_STATE_L0S_UP) && link->latency_up.l0s > acceptable->l0s)
			link->aspm_capable &= ~ASPM_STATE_L0S_UP;
		if ((link->aspm_capable & ASPM_STATE_L0S_DW) && link->latency_dw.l0s > acceptable->l0s)
			link->aspm_capable &= ~ASPM_STATE_L0S_DW;
		// L1 involves both ends, so the slower one counts. This is set afresh for each link; only
		// the switch delay accumulates. With 2000 ns everywhere and 2000 accepted, the endpoint's
		// link passes, but the link above the switch needs 3000 and loses L1.
		latency = max(link->latency_up.l1, link->latency_dw.l1);
		if ((link->aspm_capable & ASPM_STATE_L1) &&
		    (u64)latency + l1_switch_latency > acceptable->l1)
			link->aspm_capable &= ~ASPM_STATE_L1;
		l1_switch_latency += 1000;
		link = link->parent;
	}
}

// Only these two types have their acceptable latencies read and enforced; ports and bridges set no
// limit.
static bool is_endpoint(struct pci_dev *dev)
{
	return pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT || pci_pcie_type(dev) == PCI_EXP_TYPE_LEG_END;
}

static void pcie_aspm_cap_init(struct pcie_link_state *link, int blacklist)
{
	struct pci_dev *child, *parent = link->pdev;
	struct pci_bus *linkbus = parent->subordinate;
	struct aspm_register_info upreg, dwreg;

	if (blacklist) {
		// Set both so that nothing is ever written to the link.
		link->aspm_enabled = ASPM_STATE_ALL;
		link->aspm_disable = ASPM_STATE_ALL;
		// Support and capable remain 0 from kzalloc(), so every later request resolves to state 0.
		// The first pcie_config_aspm_link() finds 7 recorded as enabled, clears the ASPM bits at
		// both ends and records 0; after that it returns early.
		return;
	}
	// Comes before the registers are read, because retraining with a changed clock setting can
	// change the exit latencies that both ends report.
	pcie_aspm_configure_common_clock(link);

	pcie_get_aspm_reg(parent, &upreg);
	child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
	pcie_get_aspm_reg(child, &dwreg);

	// L0s needs support at both ends before either direction is offered, although each direction
	// is enabled separately.
	if (dwreg.support & upreg.support & PCIE_LINK_STATE_L0S)
		link->aspm_support |= ASPM_STATE_L0S;
	// Each end's control bit governs its own transmitter: the downstream component's bit is the
	// upstream direction, the port's bit the downstream one.
	if (dwreg.enabled & PCIE_LINK_STATE_L0S)
		link->aspm_enabled |= ASPM_STATE_L0S_UP;
	if (upreg.enabled & PCIE_LINK_STATE_L0S)
		link->aspm_enabled |= ASPM_STATE_L0S_DW;
	link->latency_up.l0s = calc_l0s_latency(upreg.latency_encoding_l0s);
	link->latency_dw.l0s = calc_l0s_latency(dwreg.latency_encoding_l0s);

	if (upreg.support & dwreg.support & PCIE_LINK_STATE_L1)
		link->aspm_support |= ASPM_STATE_L1;
	// L1 counts as enabled only when both ends have it set, since the whole link enters it
	// together.
	if (upreg.enabled & dwreg.enabled & PCIE_LINK_STATE_L1)
		link->aspm_enabled |= ASPM_STATE_L1;
	link->latency_up.l1 = calc_l1_latency(upreg.latency_encoding_l1);
	link->latency_dw.l1 = calc_l1_latency(dwreg.latency_encoding_l1);

	// Firmware's choice must be captured before anything is programmed; the default policy returns
	// to it later.
	link->aspm_default = link->aspm_enabled;
	// Starts from full support and is then narrowed by the latency checks below. aspm_support
	// stays untouched, so pcie_update_aspm_capable() can start over from it.
	link->aspm_capable = link->aspm_support;

	// A PCI Express to PCI bridge below cannot take part in ASPM.
	list_for_each_entry(child, &linkbus->devices, bus_list) {
		if (pci_pcie_type(child) == PCI_EXP_TYPE_PCI_BRIDGE) {
			link->aspm_disable = ASPM_STATE_ALL;
			break;
		}
	}

	list_for_each_entry(child, &linkbus->devices, bus_list) {
		struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(child->devfn)];
		u32 reg32 = 0;

		if (!is_endpoint(child))
			continue;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		acceptable->l0s = calc_l0s_acceptable((reg32 & DEVCAP_L0S) >> 6);
		acceptable->l1 = calc_l1_acceptable((reg32 & DEVCAP_L1) >> 9);
		// The check climbs to the root, so a new endpoint can also take states away from links
		// above this one.
		pcie_aspm_check_latency(child);
	}
}

static void pcie_config_aspm_dev(struct pci_dev *pdev, u16 val)
{
	pcie_capability_clear_and_set_word(pdev, PCI_EXP_LNKCTL, LNKCTL_ASPMC, val);
}

// Reduces the request to what is allowed and writes it to both ends. Callers hold aspm_lock and
// pci_bus_sem, as the record and the device list are both used.
static void pcie_config_aspm_link(struct pcie_link_state *link, u32 state)
{
	u16 upstream = 0, dwstream = 0;
	struct pci_dev *child, *parent = link->pdev;

	state &= link->aspm_capable & ~link->aspm_disable;
	// aspm_enabled mirrors the hardware, so repeating a policy costs no register writes.
	if (link->aspm_enabled == state)
		return;
	// The bit for the upstream direction goes to the functions below, whose transmitter enters
	// L0s; the other direction goes to the port.
	if (state & ASPM_STATE_L0S_UP)
		dwstream |= PCIE_LINK_STATE_L0S;
	if (state & ASPM_STATE_L0S_DW)
		upstream |= PCIE_LINK_STATE_L0S;
	if (state & ASPM_STATE_L1) {
		upstream |= PCIE_LINK_STATE_L1;
		dwstream |= PCIE_LINK_STATE_L1;
	}
	// The upstream end enables L1 first and disables it last.
	if (state & ASPM_STATE_L1)
		pcie_config_aspm_dev(parent, upstream);
	list_for_each_entry(child, &link_bus(link)->devices, bus_list)
		pcie_config_aspm_dev(child, dwstream);
	if (!(state & ASPM_STATE_L1))
		pcie_config_aspm_dev(parent, upstream);
	link->aspm_enabled = state;
}

// Goes from the given link up to the root, whose parent is NULL. Links beside this path are not
// reprogrammed.
static void pcie_config_aspm_path(struct pcie_link_state *link)
{
	while (link) {
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		link = link->parent;
	}
}

// Recalculates aspm_capable for one hierarchy without writing to hardware; the callers program the
// links afterwards.
static void pcie_update_aspm_capable(struct pcie_link_state *root)
{
	struct pcie_link_state *link;
	struct pci_dev *child;

	// All links are reset before any endpoint is checked. A check also narrows the links above its
	// own, and resetting one of those later would lose that result.
	list_for_each_entry(link, &link_list, sibling) {
		if (link->root == root)
			link->aspm_capable = link->aspm_support;
	}
	list_for_each_entry(link, &link_list, sibling) {
		if (link->root != root)
			continue;
		list_for_each_entry(child, &link_bus(link)->devices, bus_list) {
			if (is_endpoint(child))
				pcie_aspm_check_latency(child);
		}
	}
}

// A nonzero result blacklists the link. One unsuitable function is enough, because all functions
// share it.
static int pcie_aspm_sanity_check(struct pci_dev *pdev)
{
	struct pci_dev *child;

	list_for_each_entry(child, &pdev->subordinate->devices, bus_list) {
		u32 reg32 = 0;

		if (!pci_is_pcie(child))
			return -EINVAL;
		// Without ASPM control the age of the device is not held against the link: blacklisting
		// would clear the settings that firmware made.
		if (aspm_disabled)
			continue;
		// Role-Based Error Reporting came with revision 1.1, whose ASPM is the first that works.
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		if (!(reg32 & DEVCAP_RBER) && !aspm_force) {
			dev_info(&child->dev, "disabling ASPM on pre-1.1 PCIe device.  You can enable it "
					      "with 'pcie_aspm=force'\n");
			return -EINVAL;
		}
	}
	return 0;
}

// Returns NULL when memory runs out or when the link above has no record; the port then simply has
// none. The caller holds aspm_lock.
static struct pcie_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
	struct pcie_link_state *link = (struct pcie_link_state *)kzalloc(sizeof(*link), GFP_KERNEL);

	if (!link)
		return NULL;
	INIT_LIST_HEAD(&link->sibling);
	INIT_LIST_HEAD(&link->children);
	INIT_LIST_HEAD(&link->link);
	link->pdev = pdev;
	if (pci_pcie_type(pdev) != PCI_EXP_TYPE_ROOT_PORT) {
		// A downstream port sits on the switch's internal bus. That bus's parent is the one
		// holding the switch's upstream port, and the bridge leading to it owns the next link up.
		struct pci_bus *up = pdev->bus->parent;
		struct pcie_link_state *parent = up && up->self ? up->self->link_state : NULL;

		if (!parent) {
			kfree(link);
			return NULL;
		}
		link->parent = parent;
		list_add(&link->link, &parent->children);
	}
	// The parent's root is already set, so it can be copied; a link without a parent is its own
	// root.
	link->root = link->parent ? link->parent->root : link;
	list_add(&link->sibling, &link_list);
	// Must be set before pcie_aspm_cap_init(), because pcie_aspm_check_latency() finds the record
	// through the bridge's link_state.
	pdev->link_state = link;
	return link;
}

void pcie_aspm_init_link_state(struct pci_dev *pdev)
{
	struct pcie_link_state *link;
	int blacklist;

	if (!pdev->subordinate)
		return;
	blacklist = !!pcie_aspm_sanity_check(pdev);
	if (!aspm_support_enabled)
		return;
	// A port that already has a record keeps it; a second call does not build another.
	if (!pci_is_pcie(pdev) || pdev->link_state)
		return;
	if (pci_pcie_type(pdev) != PCI_EXP_TYPE_ROOT_PORT &&
	    pci_pcie_type(pdev) != PCI_EXP_TYPE_DOWNSTREAM)
		return;
	// A root port below another bridge is some chipset's oddity, not a hierarchy's top.
	if (pdev->bus->self && pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
		return;

	down_read(&pci_bus_sem);
	// An empty bus has no other end to configure, and the setup below takes the first device of
	// the list without checking.
	if (list_empty(&pdev->subordinate->devices))
		goto out;
	mutex_lock(&aspm_lock);
	link = alloc_pcie_link_state(pdev);
	if (!link)
		goto unlock;
	pcie_aspm_cap_init(link, blacklist);
	pcie_clkpm_cap_init(link, blacklist);
	// Under powersave the link keeps firmware's settings until its device is enabled.
	if (aspm_policy != ASPM_POLICY_POWERSAVE) {
		// The whole path is programmed, since this link's endpoints may just have narrowed the
		// links above.
		pcie_config_aspm_path(link);
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
unlock:
	mutex_unlock(&aspm_lock);
out:
	up_read(&pci_bus_sem);
}

void pcie_aspm_exit_link_state(struct pci_dev *pdev)
{
	struct pci_dev *parent = pdev->bus->self;
	struct pcie_link_state *link, *root, *parent_link;

	if (!parent || !parent->link_state)
		return;
	// Virtual functions are appended behind their physical function and leave before it: the
	// last of them going is not the link going.
	if (pdev->is_virtfn)
		return;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// The record goes with the last function of the bus; the one going is still on the list.
	if (!list_is_last(&pdev->bus_list, &parent->subordinate->devices))
		goto out;
	link = parent->link_state;
	root = link->root;
	// Saved now, because the record is freed before the links above are recalculated.
	parent_link = link->parent;
	// ASPM is switched off while the record and the functions on the bus can still be reached.
	pcie_config_aspm_link(link, 0);
	list_del(&link->sibling);
	list_del(&link->link);
	link->pdev->link_state = NULL;
	kfree(link);
	if (parent_link) {
		// The freed record is off link_list by now, so its endpoints no longer count and links
		// above may regain states they had lost.
		pcie_update_aspm_capable(root);
		pcie_config_aspm_path(parent_link);
	}
out:
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
}

static bool is_link_port(struct pci_dev *pdev)
{
	return pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT ||
	       pci_pcie_type(pdev) == PCI_EXP_TYPE_DOWNSTREAM;
}

// A port below which a device changed power state gets its hierarchy recalculated, because
// pcie_aspm_check_latency() skips sleeping endpoints.
void pcie_aspm_pm_state_change(struct pci_dev *pdev)
{
	struct pcie_link_state *link = pdev->link_state;

	if (aspm_disabled || !pci_is_pcie(pdev) || !link || !is_link_port(pdev))
		return;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	pcie_update_aspm_capable(link->root);
	pcie_config_aspm_path(link);
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
}

// Does the programming that pcie_aspm_init_link_state() postponed under powersave; under the other
// policies it was done there.
void pcie_aspm_powersave_config_link(struct pci_dev *pdev)
{
	struct pcie_link_state *link = pdev->link_state;

	if (aspm_disabled || !pci_is_pcie(pdev) || !link)
		return;
	if (aspm_policy != ASPM_POLICY_POWERSAVE || !is_link_port(pdev))
		return;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	pcie_config_aspm_path(link);
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
}

// sem says whether to take pci_bus_sem here; false is for callers that already hold it.
static void __pci_disable_link_state(struct pci_dev *pdev, int state, bool sem)
{
	struct pci_dev *parent = pdev->bus->self;
	struct pcie_link_state *link;

	if (!pci_is_pcie(pdev))
		return;
	// A root or downstream port names the link below itself, any other device the link above it.
	if (is_link_port(pdev))
		parent = pdev;
	if (!parent || !parent->link_state)
		return;
	if (aspm_disabled) {
		dev_warn(&pdev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
		return;
	}
	if (sem)
		down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	link = parent->link_state;
	// Bits are only ever added to aspm_disable, so the ban outlasts later policy changes until the
	// record is freed.
	if (state & PCIE_LINK_STATE_L0S)
		link->aspm_disable |= ASPM_STATE_L0S;
	if (state & PCIE_LINK_STATE_L1)
		link->aspm_disable |= ASPM_STATE_L1;
	pcie_config_aspm_link(link, policy_to_aspm_state(link));
	if (state & PCIE_LINK_STATE_CLKPM) {
		// Clearing the capability makes the ban permanent: pcie_set_clkpm() turns every later
		// request to enable into 0.
		link->clkpm_capable = 0;
		pcie_set_clkpm(link, 0);
	}
	mutex_unlock(&aspm_lock);
	if (sem)
		up_read(&pci_bus_sem);
}

// The caller must already hold pci_bus_sem.
void pci_disable_link_state_locked(struct pci_dev *pdev, int state)
{
	__pci_disable_link_state(pdev, state, false);
}

void pci_disable_link_state(struct pci_dev *pdev, int state)
{
	__pci_disable_link_state(pdev, state, true);
}

int pcie_aspm_set_policy(const char *val)
{
	int i;
	struct pcie_link_state *link;

	if (aspm_disabled)
		return -EPERM;
	// Only the length of the policy name is compared, so the newline from a sysfs write does no
	// harm: "powersave\n" matches, while "power" and an empty string do not.
	for (i = 0; i < (int)ARRAY_SIZE(policy_str); i++)
		if (!strncmp(val, policy_str[i], strlen(policy_str[i])))
			break;
	if (i >= (int)ARRAY_SIZE(policy_str))
		return -EINVAL;
	if (i == aspm_policy)
		return 0;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Set before the walk, because the policy_to_ helpers read it for each link.
	aspm_policy = i;
	list_for_each_entry(link, &link_list, sibling) {
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
	return 0;
}

// Lists all names with the active one in brackets, such as "[default] performance powersave ", and
// returns the length written.
int pcie_aspm_get_policy(char *buffer)
{
	int cnt = 0;

	for (int i = 0; i < (int)ARRAY_SIZE(policy_str); i++)
		cnt += sprintf(buffer + cnt, i == aspm_policy ? "[%s] " : "%s ", policy_str[i]);
	return cnt;
}

static int param_set_policy(const char *val, const struct kernel_param *)
{
	return pcie_aspm_set_policy(val);
}

static int param_get_policy(char *buffer, const struct kernel_param *)
{
	return pcie_aspm_get_policy(buffer);
}

static const struct kernel_param_ops param_ops_policy = {
	.set = param_set_policy,
	.get = param_get_policy,
};
module_param_cb(policy, &param_ops_policy, NULL, 0644);

// "off" also prevents records from being created, which pcie_no_aspm() does not. Other words are
// ignored, and returning 1 marks the option as handled.
static int __init pcie_aspm_disable(char *str)
{
	if (!strcmp(str, "off")) {
		aspm_policy = ASPM_POLICY_DEFAULT;
		aspm_disabled = 1;
		aspm_support_enabled = false;
		printk(KERN_INFO "PCIe ASPM is disabled\n");
	} else if (!strcmp(str, "force")) {
		aspm_force = 1;
		printk(KERN_INFO "PCIe ASPM is forcibly enabled\n");
	}
	return 1;
}
__setup("pcie_aspm=", pcie_aspm_disable);

void pcie_no_aspm(void)
{
	// The platform keeps control, unless the command line insisted.
	if (!aspm_force) {
		// With the default policy, links set up from now on aim for firmware's settings.
		aspm_policy = ASPM_POLICY_DEFAULT;
		aspm_disabled = 1;
	}
}

bool pcie_aspm_support_enabled(void)
{
	return aspm_support_enabled;
}
