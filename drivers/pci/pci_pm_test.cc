// Power states, enabling, saved state and resets of functions on the fake configuration space:
// what each transition writes and how long it waits, the enable count and the managed record,
// the save/restore round trip with a function slow to take its BARs, and which reset method a
// function gets.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/ioport.h>
#include <norvo/pm_wakeup.h>
#include <norvo/delay.h>
#include "pci_fixture.h"
#include "pci.h"

// Drives the tests that run once without and once with a single property.
static const bool both[] = { false, true };
// The order matters: the second step starts from the D3hot that the first one reached.
static const int d3_then_d0[] = { PCI_D3hot, PCI_D0 };

// hw_write recognises registers by these fixed offsets, so a test has to place its capabilities
// exactly here for their writes to be counted or acted upon.
#define PM_POS 0x40
#define EXP_POS 0x50
#define AF_POS 0x60

// ---- a function that behaves on the way through D3 ----------------------------------------------

// The fake keeps whatever is written. Real functions go through a reset on the way from D3hot
// to D0 unless they say no-soft-reset, and some take their BARs only after a few tries: this
// layer over the fake's operations plays both for one function, and counts its writes.
static struct {
	struct fake_fn *fn;
	unsigned int bar_refusals; // writes to BAR 0 ignored before one takes
	unsigned int bar_writes;
	unsigned int pmcsr_writes;
	// The first eight values in order, as reset_methods needs the sequence D3hot, then D0; later
	// writes are merely counted.
	u16 pmcsr_seen[8];
	unsigned int cmd_writes;
	unsigned int flr_writes; // device control written with the initiate bit
	unsigned int af_writes;
	unsigned int bridge_ctl_writes;
	// All values written, ORed together, so that a reset bit which is set and then cleared again
	// is still visible afterwards.
	u16 bridge_ctl_seen;
} hw;

// False for every function while nothing is watched, so the layer then passes accesses straight
// through.
static bool hw_is(struct pci_bus *bus, unsigned int devfn)
{
	return hw.fn && hw.fn->bus == bus->number && hw.fn->devfn == devfn;
}

// Reads need no modelling; they go through the fake's table and are counted there as usual.
static int hw_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	return fake_pci_ops.read(bus, devfn, where, size, val);
}

static int hw_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	// Tested before hw_is because bridge control belongs to a bridge above the watched function.
	// The count therefore covers any bridge on a bus that uses these operations.
	if (where == PCI_BRIDGE_CONTROL && size == 2) {
		hw.bridge_ctl_writes++;
		hw.bridge_ctl_seen |= (u16)val;
	}
	if (!hw_is(bus, devfn))
		return fake_pci_ops.write(bus, devfn, where, size, val);
	if (where == PCI_BASE_ADDRESS_0) {
		hw.bar_writes++;
		// A refused write still counts and still returns 0, so the caller can notice it just by
		// reading the BAR back.
		if (hw.bar_refusals) {
			hw.bar_refusals--;
			return 0;
		}
	}
	if (where == PCI_COMMAND)
		hw.cmd_writes++;
	// Device control is also written by ordinary restores, so a write counts as a function-level
	// reset only when it carries the initiate bit.
	if (where == EXP_POS + PCI_EXP_DEVCTL && (val & PCI_EXP_DEVCTL_BCR_FLR))
		hw.flr_writes++;
	if (where == AF_POS + PCI_AF_CTRL)
		hw.af_writes++;
	if (where == PM_POS + PCI_PM_CTRL) {
		// The old value is fetched before the write is passed on, since the reset below depends on
		// the state being left and on the no-soft-reset bit as it stood.
		u16 old = (u16)fake_pci_get(hw.fn, where, 2);
		if (hw.pmcsr_writes < 8)
			hw.pmcsr_seen[hw.pmcsr_writes] = (u16)val;
		// The array index above is this count before the increment, and the bound there keeps a
		// long sequence from writing past the eight entries.
		hw.pmcsr_writes++;
		// D3hot to D0 without no-soft-reset: the header comes back cleared.
		if ((old & 3) == PCI_D3hot && (val & 3) == PCI_D0 && !(old & PCI_PM_CTRL_NO_SOFT_RESET))
			for (int i = 4; i <= 9; i++)
				hw.fn->cfg[i] &= 0xf;
	}
	return fake_pci_ops.write(bus, devfn, where, size, val);
}

static struct pci_ops hw_ops = { .map_bus = NULL, .read = hw_read, .write = hw_write };

// Clears all counts and picks the function to watch. Tests call it after the scan, so that
// enumeration writes are not counted, and set bar_refusals after it, because it would be wiped
// here.
static void hw_reset(struct fake_fn *fn)
{
	memset(&hw, 0, sizeof(hw));
	hw.fn = fn;
}

// As the start-up's resource survey would: the BARs the fake placed become the functions'.
static int claim_bars(struct pci_dev *dev, void *)
{
	// BARs of length zero do not exist on the function and are skipped. A failed claim is ignored,
	// and the zero returned below lets the walk go on to the next function.
	for (int i = 0; i < 6; i++)
		if (pci_resource_len(dev, i))
			pci_claim_resource(dev, i);
	return 0;
}

// A fake with the layer on every bus; the functions are taken from the fake afterwards.
static struct pci_bus *hw_scan(struct fake_pci *fp)
{
	// Enumeration runs on the plain fake operations; the layer is put on top once the functions
	// exist and their BARs are claimed.
	struct pci_bus *root = fake_pci_scan(fp);
	struct pci_bus *child;

	if (!root)
		return NULL;
	pci_walk_bus(root, claim_bars, NULL);
	pci_bus_set_ops(root, &hw_ops);
	// Each bus has its operations set separately, and the two nested loops reach two levels below
	// the root. That covers bus 2, the deepest one used by these tests; a deeper hierarchy would
	// need another level to be counted.
	list_for_each_entry(child, &root->children, node) {
		struct pci_bus *grandchild;
		pci_bus_set_ops(child, &hw_ops);
		list_for_each_entry(grandchild, &child->children, node)
			pci_bus_set_ops(grandchild, &hw_ops);
	}
	return root;
}

// A memory BAR 0 and a power-management capability with the given PMC and PMCSR.
static struct fake_fn *add_pm_fn(struct fake_pci *fp, u8 bus, u8 devfn, u16 pmc, u16 pmcsr)
{
	struct fake_fn *fn = fake_pci_add(fp, bus, devfn, 0x1234, 0x0060, 0xff0000, 0);

	// The devfn spreads the addresses so that functions on one fake do not overlap: devfn 8 gets
	// 0x80018000 and devfn 16 gets 0x80020000.
	fake_pci_bar(fn, 0, 0x1000, 0, 0x80010000 + ((u32)devfn << 12));
	fake_pci_cap(fn, PM_POS, PCI_CAP_ID_PM, pmc);
	// Set directly, so this does not count as a power transition and can also plant status bits.
	fake_pci_set(fn, PM_POS + PCI_PM_CTRL, 2, pmcsr);
	return fn;
}

// ---- power states -------------------------------------------------------------------------------

static void power_transitions(struct ktest *t)
{
	// Each row starts in from and asks for to; ret and state tell a refusal from a request that is
	// quietly not carried out. With D1 barred by no_d1d2 the call returns 0 and the function stays
	// in D0, whereas a D1 missing from the capability gives -EIO.
	static const struct {
		const char *what;
		bool pm;
		u16 pmc;
		u16 dev_flags;
		bool no_d1d2;
		int from, to;
		int ret;
		int state;       // current_state afterwards
		bool invalid_msg; // "invalid power transition"
	} cases[] = {
		{ "no capability", false, 0, 0, false, PCI_D0, PCI_D3hot, -EIO, PCI_D0, false },
		{ "D0 to D3hot", true, 3, 0, false, PCI_D0, PCI_D3hot, 0, PCI_D3hot, false },
		{ "beyond D3cold is D3cold", true, 3, 0, false, PCI_D0, 7, 0, PCI_D3hot, false },
		{ "below D0 is D0", true, 3, 0, false, PCI_D3hot, -3, 0, PCI_D0, false },
		{ "D1 unsupported", true, 3, 0, false, PCI_D0, PCI_D1, -EIO, PCI_D0, false },
		{ "D1 supported", true, 3 | PCI_PM_CAP_D1, 0, false, PCI_D0, PCI_D1, 0, PCI_D1, false },
		{ "D2 to D1", true, 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2, 0, false, PCI_D2, PCI_D1, -EINVAL,
		  PCI_D2, true },
		{ "D1 barred", true, 3 | PCI_PM_CAP_D1, 0, true, PCI_D0, PCI_D1, 0, PCI_D0, false },
		{ "never D3", true, 3, PCI_DEV_FLAGS_NO_D3, false, PCI_D0, PCI_D3hot, 0, PCI_D0, false },
		{ "D3hot to D0", true, 3, 0, false, PCI_D3hot, PCI_D0, 0, PCI_D0, false },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct ktest_log log;

		KTEST_ASSERT(t, fp);
		// The starting state goes into the low two bits of PMCSR as well, so the register agrees
		// with the current_state set below.
		struct fake_fn *fn = c.pm ? add_pm_fn(fp, 0, PCI_DEVFN(1, 0), c.pmc, (u16)c.from)
					  : fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x60, 0xff0000, 0);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, (int)dev->pm_cap, c.pm ? PM_POS : 0);
		// Set by hand after the scan, so that the case starts from its own state whatever
		// enumeration recorded.
		dev->current_state = c.from;
		dev->dev_flags |= c.dev_flags;
		dev->no_d1d2 = c.no_d1d2;
		hw_reset(fn);
		ktest_log_start(&log);
		int ret = pci_set_power_state(dev, c.to);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: returned %d", c.what, ret);
		KTEST_EXPECT_MSG(t, dev->current_state == c.state, "%s: in D%d", c.what,
				 dev->current_state);
		// The register is compared too, so a current_state that was updated without the matching
		// write would be caught. Its two-bit field cannot express anything deeper than D3hot,
		// hence the cap at 3.
		if (c.pm)
			KTEST_EXPECT_MSG(t, (int)(fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3) ==
						    (c.state > PCI_D3hot ? PCI_D3hot : c.state),
					 "%s: PMCSR %x", c.what, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2));
		// The text names states 2 and 1, so it can match just the D2 to D1 row, the one that
		// expects it.
		int msgs = ktest_log_count(&log, "invalid power transition (from state 2 to 1)");
		KTEST_EXPECT_MSG(t, (msgs == 1) == c.invalid_msg, "%s: %d messages", c.what, msgs);
		fake_pci_free(fp);
	}
}

// Into and out of D3hot the function gets its D3 delay, or the global minimum when that is
// longer, both ways.
static void d3_delays(struct ktest *t)
{
	// The longer of the two values wins: the rows should wait 10, 60 and 80 ms.
	static const struct {
		unsigned int d3_delay, global;
	} cases[] = {
		{ 10, 0 },
		{ 0, 60 },
		{ 80, 20 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		// With no-soft-reset the BARs are not rewritten on the way back, so the time measured is
		// the transition's own wait.
		add_pm_fn(fp, 0, PCI_DEVFN(1, 0), 3, PCI_PM_CTRL_NO_SOFT_RESET);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		dev->current_state = PCI_D0;
		dev->d3_delay = c.d3_delay;
		// pci_pm_d3_delay is shared by all devices; it is put back at the end of each row.
		unsigned int saved = pci_pm_d3_delay;
		pci_pm_d3_delay = c.global;
		unsigned int want = max(c.d3_delay, c.global);
		for (int to : d3_then_d0) {
			unsigned long start = jiffies;
			KTEST_EXPECT_EQ(t, pci_set_power_state(dev, to), 0);
			unsigned int took = jiffies_to_msecs(jiffies - start);
			// The wait may not be shorter than the delay. The 40 ms allowed above it leave room
			// for tick rounding and scheduling.
			KTEST_EXPECT_MSG(t, took >= want && took < want + 40,
					 "to D%d with delays %u/%u: %u ms", to, c.d3_delay, c.global, took);
		}
		pci_pm_d3_delay = saved;
		fake_pci_free(fp);
	}
}

// Back from D3hot, a function without no-soft-reset lost its BARs: they are written again.
// One that keeps its state is left alone.
static void bars_back_from_d3hot(struct ktest *t)
{
	for (bool no_soft_reset : both) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = add_pm_fn(fp, 0, PCI_DEVFN(1, 0), 3,
					       no_soft_reset ? PCI_PM_CTRL_NO_SOFT_RESET : 0);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		// The address as placed by the fake, 0x80018000 here, which both variants have to show
		// again at the end.
		u32 bar = fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4);
		dev->current_state = PCI_D0;
		KTEST_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
		// Clears the counts between the two transitions, so that bar_writes covers the return to
		// D0 alone.
		hw_reset(fn);
		KTEST_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
		KTEST_EXPECT_EQ(t, dev->current_state, PCI_D0);
		// This holds in both variants for different reasons: with no-soft-reset the BAR was never
		// cleared, without it hw_write reduced it to its flag bits and it had to be written again.
		// The write count below tells the two apart.
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4), bar);
		KTEST_EXPECT_MSG(t, (hw.bar_writes > 0) == !no_soft_reset,
				 "no-soft-reset %d: %u BAR writes", no_soft_reset, hw.bar_writes);
		fake_pci_free(fp);
	}
}

static void pme_enable(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// PME from D3hot only; PME status pending from before.
	struct fake_fn *fn = add_pm_fn(fp, 0, PCI_DEVFN(1, 0), 3 | (0x08 << PCI_PM_CAP_PME_SHIFT),
				       PCI_PM_CTRL_PME_STATUS);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	// One bit for each state, bit n for Dn, so 0x08 is D3hot alone.
	KTEST_EXPECT_EQ(t, dev->pme_support, 0x08u);
	KTEST_EXPECT(t, pci_pme_capable(dev, PCI_D3hot));
	KTEST_EXPECT(t, !pci_pme_capable(dev, PCI_D0));
	// For system sleep only a device allowed to wake the system may be armed.
	device_set_wakeup_enable(&dev->dev, false);
	// The variant without the run-time argument honours the device's wakeup setting, which was
	// just turned off; the calls with run-time set to true below arm it all the same.
	KTEST_EXPECT_EQ(t, pci_enable_wake(dev, PCI_D3hot, true), -EINVAL);
	hw_reset(fn);
	KTEST_EXPECT_EQ(t, __pci_enable_wake(dev, PCI_D3hot, true, true), 0);
	KTEST_EXPECT(t, dev->wakeup_prepared);
	KTEST_EXPECT(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE);
	// Arming an already armed function must be a no-op, shown by the unchanged PMCSR write count.
	unsigned int writes = hw.pmcsr_writes;
	KTEST_EXPECT_EQ(t, __pci_enable_wake(dev, PCI_D3hot, true, true), 0);
	KTEST_EXPECT_EQ(t, hw.pmcsr_writes, writes);
	// With no platform, a state PME is not supported from cannot be armed.
	const struct pci_platform_pm_ops *platform = pci_platform_pm;
	// The platform hooks are global, so they are saved, removed for the two calls that follow and
	// put back before the test ends.
	pci_platform_pm = NULL;
	// Disarmed first, because a repeated request on an armed function does nothing, as the write
	// count above showed, and would hide the refusal for D0.
	KTEST_EXPECT_EQ(t, __pci_enable_wake(dev, PCI_D3hot, true, false), 0);
	KTEST_EXPECT(t, !(fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE));
	KTEST_EXPECT_EQ(t, __pci_enable_wake(dev, PCI_D0, true, true), -ENODEV);
	KTEST_EXPECT(t, !dev->wakeup_prepared);
	pci_platform_pm = platform;
	fake_pci_free(fp);
}

// Polling for PME leaves a function alone while the bridge above it sleeps, and takes its PME
// (clearing the status and disarming it, so that it cannot flood) once the bridge is back.
static void pme_poll_behind_bridge(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// The function has to sit on bus 1 for the poll to have a bridge whose state it can look at.
	fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
	struct fake_fn *fn = add_pm_fn(fp, 1, PCI_DEVFN(0, 0), 3 | (0x08 << PCI_PM_CAP_PME_SHIFT), 0);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *bridge = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *dev = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, bridge && dev);
	KTEST_EXPECT(t, dev->pme_poll);
	pci_pme_active(dev, true);
	// Taken after arming, so that adding the status bit below keeps the enable bit that the two
	// later checks look for.
	u16 armed = (u16)fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2);
	KTEST_EXPECT(t, armed & PCI_PM_CTRL_PME_ENABLE);
	// The function signals PME; the fake keeps the status bit until it is written.
	fake_pci_set(fn, PM_POS + PCI_PM_CTRL, 2, armed | PCI_PM_CTRL_PME_STATUS);
	// Just the recorded state is changed; this fake bridge has no power-management capability to
	// put to sleep.
	bridge->current_state = PCI_D3hot;
	// The test depends on this being longer than the polling interval, so that at least one pass
	// goes by. A shorter sleep would let the first check succeed without any poll having looked.
	msleep(1500);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE,
			(u32)PCI_PM_CTRL_PME_ENABLE);
	bridge->current_state = PCI_D0;
	msleep(1500);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & PCI_PM_CTRL_PME_ENABLE, 0u);
	// Ends the polling before the function goes away with the fake.
	pci_pme_active(dev, false);
	fake_pci_free(fp);
}

// The state a function sleeps in: the deepest one it can still wake the system from, D3hot
// when it may not wake it, D0 without the capability.
static void target_states(struct ktest *t)
{
	// With PME mask 0x05 the function can wake from D0 and D2, so D2 is the deepest useful state;
	// 0x1f includes D3hot, and 0x01 leaves just D0. The same 0x05 without permission to wake gives
	// D3hot, since the mask then no longer matters.
	static const struct {
		bool pm;
		unsigned int pme; // states PME works from, bit n = Dn
		bool may_wake;
		int want;
	} cases[] = {
		{ false, 0, false, PCI_D0 },
		{ true, 0, false, PCI_D3hot },
		{ true, 0x05, false, PCI_D3hot },
		{ true, 0x05, true, PCI_D2 },
		{ true, 0x1f, true, PCI_D3hot },
		{ true, 0x01, true, PCI_D0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		// D1 and D2 are declared supported in every row with the capability, so the PME mask and
		// the wake permission alone decide the answer.
		if (c.pm)
			add_pm_fn(fp, 0, PCI_DEVFN(1, 0),
				  (u16)(3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2 | c.pme << PCI_PM_CAP_PME_SHIFT), 0);
		else
			fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x6a, 0xff0000, 0);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		device_set_wakeup_enable(&dev->dev, c.may_wake);
		int got = pci_target_state(dev);
		KTEST_EXPECT_MSG(t, got == c.want, "PME %x, wake %d: D%d", c.pme, c.may_wake, got);
		fake_pci_free(fp);
	}
}

// ---- enabling -----------------------------------------------------------------------------------

static void enable_through_bridges(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// Bus 0 leads to bus 1 and on to bus 2. The first bridge's subordinate number is 2 so that
	// accesses for the leaf are routed through it.
	fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 2, false);
	fake_pci_add_bridge(fp, 1, PCI_DEVFN(0, 0), 2, 2, false);
	struct fake_fn *leaf = fake_pci_add(fp, 2, PCI_DEVFN(0, 0), 0x1234, 0x61, 0xff0000, 0);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *top = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *mid = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
	struct pci_dev *dev = fake_pci_dev(fp, 2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, top && mid && dev);
	// Enabling the leaf has to enable both bridges above it and make them bus masters, or its
	// transfers could not travel upstream.
	KTEST_EXPECT_EQ(t, pci_enable_device(dev), 0);
	struct pci_dev *bridges[] = { top, mid };
	for (struct pci_dev *b : bridges) {
		KTEST_EXPECT_EQ(t, atomic_read(&b->enable_cnt), 1);
		KTEST_EXPECT(t, b->is_busmaster);
		u16 cmd = 0;
		pci_read_config_word(b, PCI_COMMAND, &cmd);
		KTEST_EXPECT(t, cmd & PCI_COMMAND_MASTER);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 1);
	// A second enable only counts.
	hw_reset(leaf);
	KTEST_EXPECT_EQ(t, pci_enable_device(dev), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 2);
	// The second enable is not passed upwards: the bridge keeps its single count while the leaf
	// holds two.
	KTEST_EXPECT_EQ(t, atomic_read(&mid->enable_cnt), 1);
	KTEST_EXPECT_EQ(t, hw.cmd_writes, 0u);
	// Two disables to balance the two enables on the leaf.
	pci_disable_device(dev);
	pci_disable_device(dev);
	fake_pci_free(fp);
}

// Disabling a function nobody enabled must not push the count below zero: the next enable
// would then only bring it back to zero and leave the function undecoded, and the disable
// after it would leave bus mastering on.
static void disable_never_enabled(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x62, 0xff0000, 0);
	fake_pci_bar(fn, 0, 0x1000, 0, 0x80020000);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	// Bus mastering is on as firmware might leave it, so a disable that wrongly took effect would
	// write the command register and show in cmd_writes.
	fake_pci_set(fn, PCI_COMMAND, 2, PCI_COMMAND_MASTER);
	hw_reset(fn);
	KTEST_FAULT_BEGIN(t);
	pci_disable_device(dev);
	pci_disable_device(dev);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
	KTEST_EXPECT_EQ(t, hw.cmd_writes, 0u);

	KTEST_EXPECT_EQ(t, pci_enable_device(dev), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 1);
	// Proof that the enable really acted: memory decoding comes on for BAR 0. Had the count been
	// -2 after the two disables, this enable would have raised it to -1.
	KTEST_EXPECT(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
	pci_set_master(dev);
	// This one takes the count from 1 to 0, and the step to zero is what clears bus mastering in
	// the register and in is_busmaster.
	pci_disable_device(dev);
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
	KTEST_EXPECT(t, !(fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_MASTER));
	KTEST_EXPECT(t, !dev->is_busmaster);
	fake_pci_free(fp);
}

static void latency_timer(struct ktest *t)
{
	// Values below 16 are raised to 64, and from 16 up to the full 255 they are kept; 8 and 16 sit
	// on either side of the limit.
	static const struct {
		u8 before, after;
	} cases[] = { { 0, 64 }, { 8, 64 }, { 16, 16 }, { 200, 200 }, { 255, 255 } };
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x63, 0xff0000, 0);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		// The register is planted again for each row, as the same function is used throughout and
		// pci_set_master may have changed it.
		fake_pci_set(fn, PCI_LATENCY_TIMER, 1, c.before);
		pci_set_master(dev);
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, PCI_LATENCY_TIMER, 1) == c.after,
				 "latency %u became %u", c.before, fake_pci_get(fn, PCI_LATENCY_TIMER, 1));
	}
	fake_pci_free(fp);
}

// ---- managed enabling and regions ---------------------------------------------------------------

static bool pin_on_probe;
// The result of a failed probe does not come back through pci_register_driver, so it is kept here
// for the test's message.
static int managed_probe_ret;

// The managed enable comes first because it makes the device managed; the regions and the INTx
// change that follow are then recorded and undone when the driver is unbound. An early return
// leaves the failing step's error in managed_probe_ret.
static int managed_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	managed_probe_ret = pcim_enable_device(dev);
	if (managed_probe_ret)
		return managed_probe_ret;
	managed_probe_ret = pci_request_regions(dev, "ktest-pcim");
	if (managed_probe_ret)
		return managed_probe_ret;
	pci_intx(dev, 0);
	// Pinning exempts just the enable from the automatic release: the regions and INTx are still
	// given back.
	if (pin_on_probe)
		pcim_pin_device(dev);
	return 0;
}

// Without an id table the driver matches through the device's driver_override, so it cannot pick
// up one of the machine's own functions.
static struct pci_driver managed_driver = {
	.name = "ktest-pcim",
	.id_table = NULL,
	.probe = managed_probe,
};

// Inside the fake's window and out of everything the machine has there, so that the requests
// meet only each other.
#define PCIM_BAR0 0x8f000000u
// 64 KiB above BAR 0, which leaves room for regions_all_or_nothing to put another BAR directly
// behind the first.
#define PCIM_BAR2 0x8f010000u

static void managed_release(struct ktest *t)
{
	for (bool pin : both) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x64, 0xff0000, 0);
		fake_pci_bar(fn, 0, 0x1000, 0, PCIM_BAR0);
		fake_pci_bar(fn, 2, 0x1000, 0, PCIM_BAR2);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		// Has to be set before the driver is registered, since the name is what makes them match.
		dev->driver_override = kstrdup("ktest-pcim", GFP_KERNEL);
		// Read by the probe, which runs inside pci_register_driver below, so it must be set before
		// that call.
		pin_on_probe = pin;
		pci_bus_add_devices(fp->root);
		KTEST_ASSERT(t, pci_register_driver(&managed_driver) == 0);
		KTEST_EXPECT_MSG(t, dev->driver == &managed_driver, "probe %d", managed_probe_ret);
		KTEST_EXPECT(t, pci_is_managed(dev));
		KTEST_EXPECT(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
		// Taken: nobody else gets BAR 2.
		KTEST_EXPECT(t, !__request_region(&iomem_resource, PCIM_BAR2, 0x1000, "other", 0));
		// Unbinding is what triggers the managed release; the checks below compare what it undid
		// with what the probe set up.
		pci_unregister_driver(&managed_driver);
		KTEST_EXPECT(t, !pci_is_managed(dev));
		// A pinned function keeps the count of 1 from the probe, and the test has to give that
		// back itself with pci_disable_device further down.
		KTEST_EXPECT_MSG(t, atomic_read(&dev->enable_cnt) == (pin ? 1 : 0), "pinned %d: count %d",
				 pin, atomic_read(&dev->enable_cnt));
		KTEST_EXPECT(t, !(fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE));
		// The same request that failed while the driver was bound must now succeed, which shows
		// that the region was really released and not just forgotten by the device.
		struct resource *r = __request_region(&iomem_resource, PCIM_BAR2, 0x1000, "other", 0);
		KTEST_EXPECT(t, r != NULL);
		if (r)
			__release_region(&iomem_resource, PCIM_BAR2, 0x1000);
		if (pin)
			pci_disable_device(dev);
		fake_pci_free(fp);
	}
}

// A BAR in the middle already taken: the earlier ones are given back and nothing is held.
static void regions_all_or_nothing(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x65, 0xff0000, 0);
	fake_pci_bar(fn, 0, 0x1000, 0, PCIM_BAR0);
	// Directly behind BAR 0, so that one request of 0x2000 bytes can later cover both.
	fake_pci_bar(fn, 1, 0x1000, 0, PCIM_BAR0 + 0x1000);
	fake_pci_bar(fn, 2, 0x1000, 0, PCIM_BAR2);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	// BAR 2 is taken by somebody else, so the request below gets BARs 0 and 1 and then fails on
	// the third.
	struct resource *other = __request_region(&iomem_resource, PCIM_BAR2, 0x1000, "other", 0);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, pci_request_regions(dev, "ktest"), -EBUSY);
	// Spans 0x8f000000-0x8f001fff and would be refused if either of the first two BARs were still
	// held.
	struct resource *r = __request_region(&iomem_resource, PCIM_BAR0, 0x2000, "again", 0);
	KTEST_EXPECT(t, r != NULL);
	if (r)
		__release_region(&iomem_resource, PCIM_BAR0, 0x2000);
	__release_region(&iomem_resource, PCIM_BAR2, 0x1000);
	// With the other holder gone the same call succeeds, so the failed attempt left nothing behind
	// that blocks a retry.
	KTEST_EXPECT_EQ(t, pci_request_regions(dev, "ktest"), 0);
	pci_release_regions(dev);
	fake_pci_free(fp);
}

// ---- saved state --------------------------------------------------------------------------------

// A PCI Express endpoint with a BAR and a power-management capability.
static struct fake_fn *add_pcie_fn(struct fake_pci *fp, u8 bus, u8 devfn, u32 devcap)
{
	struct fake_fn *fn = add_pm_fn(fp, bus, devfn, 3, 0);

	// The flags word holds the port type from bit 4 and the capability version, 2, in the low
	// bits. This capability is linked in front of the power-management one.
	fake_pci_cap(fn, EXP_POS, PCI_CAP_ID_EXP, (PCI_EXP_TYPE_ENDPOINT << 4) | 2);
	fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCAP, 4, devcap);
	return fn;
}

static void save_restore(struct ktest *t)
{
	// A BAR that refuses n writes needs n + 1 of them, so 3 refusals give 4 writes. One attempt
	// and ten retries make 11: ten refusals just succeed, while eleven use up every attempt and
	// the BAR stays wrong.
	static const struct {
		unsigned int refusals;
		bool restored;
		unsigned int writes;
	} cases[] = {
		{ 0, true, 1 },
		{ 3, true, 4 },
		{ 10, true, 11 },
		{ 11, false, 11 }, // ten retries, then it gives up
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = add_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCTL, 2, 0x2810);
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 11);
		u32 bar = fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4);
		// Saves the registers planted above; the lines after it overwrite three of them to play
		// the reset.
		KTEST_EXPECT_EQ(t, pci_save_state(dev), 0);
		KTEST_EXPECT(t, dev->state_saved);
		// What a reset leaves.
		fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCTL, 2, 0x2000);
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 0);
		fake_pci_set(fn, PCI_BASE_ADDRESS_0, 4, 0);
		hw_reset(fn);
		// After hw_reset, which would otherwise clear it.
		hw.bar_refusals = c.refusals;
		pci_restore_state(dev);
		KTEST_EXPECT(t, !dev->state_saved);
		// Device control and the interrupt line must come back even in the row where BAR 0 never
		// does.
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, EXP_POS + PCI_EXP_DEVCTL, 2), 0x2810u);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_INTERRUPT_LINE, 1), 11u);
		KTEST_EXPECT_MSG(t, (fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4) == bar) == c.restored,
				 "%u refusals: BAR %x", c.refusals, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4));
		KTEST_EXPECT_MSG(t, hw.bar_writes == c.writes, "%u refusals: %u writes", c.refusals,
				 hw.bar_writes);
		// Nothing to restore a second time.
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 0);
		// The first restore used up the saved state, so the interrupt line has to stay at the 0
		// just planted.
		pci_restore_state(dev);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_INTERRUPT_LINE, 1), 0u);
		fake_pci_free(fp);
	}
}

static void portable_state(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = add_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0);
	add_pm_fn(fp, 0, PCI_DEVFN(2, 0), 3, 0); // no PCI Express: no buffer for it
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *plain = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, dev && plain);
	// Nothing has been saved yet, so there is nothing to copy out.
	KTEST_EXPECT(t, pci_store_saved_state(dev) == NULL);
	fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCTL, 2, 0x1234);
	pci_save_state(dev);
	struct pci_saved_state *state = pci_store_saved_state(dev);
	KTEST_ASSERT(t, state);
	// Dword 0 carries the device id 0x0060 in its upper half and the vendor 0x1234 in its lower.
	KTEST_EXPECT_EQ(t, state->config_space[0], 0x00601234u);
	KTEST_EXPECT_EQ(t, state->cap[0].cap_nr, (u16)PCI_CAP_ID_EXP);
	// Fourteen bytes are seven 16-bit registers, the first of which is device control, checked on
	// the next line.
	KTEST_EXPECT_EQ(t, state->cap[0].size, 14u);
	KTEST_EXPECT_EQ(t, (u16)state->cap[0].data[0], 0x1234u);
	// The record for the capability the plain function lacks is refused.
	plain->state_saved = true;
	// plain->state_saved was set beforehand so that the refusal can be seen to clear it: after a
	// failed load the function must not be restored from a half-filled buffer.
	KTEST_EXPECT_EQ(t, pci_load_saved_state(plain, state), -EINVAL);
	KTEST_EXPECT(t, !plain->state_saved);
	// Back into its own function, after the state was used up.
	pci_restore_state(dev);
	fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCTL, 2, 0);
	// On success the copy is freed and the caller's pointer set to NULL, so state must not be used
	// from here on.
	KTEST_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &state), 0);
	KTEST_EXPECT(t, state == NULL);
	KTEST_EXPECT(t, dev->state_saved);
	pci_restore_state(dev);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, EXP_POS + PCI_EXP_DEVCTL, 2), 0x1234u);
	// Loading NULL counts as success and discards what was saved.
	KTEST_EXPECT_EQ(t, pci_load_saved_state(dev, NULL), 0);
	KTEST_EXPECT(t, !dev->state_saved);
	fake_pci_free(fp);
}

// ---- resets -------------------------------------------------------------------------------------

enum method { NONE, FLR, AF, PM, BUS };

static void reset_methods(struct ktest *t)
{
	// The rows follow the order of preference: function-level reset, its Advanced Features form,
	// the D3hot round trip, then a bus reset. Each row removes or bars the earlier methods so that
	// the next one is chosen, or none is left. A sibling rules out the bus reset because it would
	// be reset as well.
	static const struct {
		const char *what;
		u16 vendor;
		bool flr, af, pm, no_soft_reset, below_bridge, sibling;
		u16 dev_flags;
		enum method want;
	} cases[] = {
		{ "FLR before PM", 0x1234, true, true, true, false, true, false, 0, FLR },
		{ "AF FLR", 0x1234, false, true, true, false, false, false, 0, AF },
		{ "PM reset", 0x1234, false, false, true, false, true, false, 0, PM },
		{ "no-soft-reset: bus", 0x1234, false, false, true, true, true, false, 0, BUS },
		{ "PM reset barred", 0x1234, false, false, true, false, false, false,
		  PCI_DEV_FLAGS_NO_PM_RESET, NONE },
		{ "alone below a bridge", 0x1234, false, false, false, false, true, false, 0, BUS },
		{ "with a sibling", 0x1234, false, false, false, false, true, true, 0, NONE },
		{ "bus reset barred", 0x1234, false, false, false, false, true, false,
		  PCI_DEV_FLAGS_NO_BUS_RESET, NONE },
		{ "on the root bus", 0x1234, false, false, false, false, false, false, 0, NONE },
		// The generic Intel row turns this one down, and the standard methods follow.
		{ "Intel, no row fits", 0x8086, true, false, false, false, false, false, 0, FLR },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		u8 bus = c.below_bridge ? 1 : 0;
		if (c.below_bridge)
			fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		// With a sibling the multi-function bit must be set, or the scan would stop at function 0
		// and not find it.
		struct fake_fn *fn = fake_pci_add(fp, bus, PCI_DEVFN(0, 0), c.vendor, 0x0066, 0xff0000,
						  c.sibling ? 0x80 : 0);
		fake_pci_bar(fn, 0, 0x1000, 0, 0x80030000);
		if (c.pm) {
			fake_pci_cap(fn, PM_POS, PCI_CAP_ID_PM, 3);
			fake_pci_set(fn, PM_POS + PCI_PM_CTRL, 2,
				     c.no_soft_reset ? PCI_PM_CTRL_NO_SOFT_RESET : 0);
		}
		if (c.af) {
			fake_pci_cap(fn, AF_POS, PCI_CAP_ID_AF, 0);
			// Both bits are set: the function announces transactions-pending reporting as well as
			// the reset itself.
			fake_pci_set(fn, AF_POS + PCI_AF_CAP, 1, PCI_AF_CAP_TP | PCI_AF_CAP_FLR);
		}
		if (c.flr)
			fake_pci_cap(fn, EXP_POS, PCI_CAP_ID_EXP, (PCI_EXP_TYPE_ENDPOINT << 4) | 2);
		if (c.flr)
			fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCAP, 4, PCI_EXP_DEVCAP_FLR);
		if (c.sibling)
			fake_pci_add(fp, bus, PCI_DEVFN(0, 1), c.vendor, 0x0067, 0xff0000, 0x80);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, bus, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, dev);
		dev->dev_flags |= c.dev_flags;
		// The power-management method is refused outside D0, so the recorded state is fixed here.
		dev->current_state = PCI_D0;
		hw_reset(fn);
		// The probe must give the same verdict as the reset itself: -ENOTTY when no method applies
		// and 0 otherwise.
		int probe = pci_probe_reset_function(dev);
		KTEST_EXPECT_MSG(t, probe == (c.want == NONE ? -ENOTTY : 0), "%s: probe %d", c.what,
				 probe);
		// Probing touches nothing.
		KTEST_EXPECT_MSG(t, hw.pmcsr_writes + hw.flr_writes + hw.af_writes +
						    hw.bridge_ctl_writes == 0,
				 "%s: probe wrote", c.what);
		int ret = pci_reset_function(dev);
		KTEST_EXPECT_MSG(t, ret == (c.want == NONE ? -ENOTTY : 0), "%s: reset %d", c.what, ret);
		bool flr = hw.flr_writes > 0, af = hw.af_writes > 0;
		// Recognised by its sequence, D3hot and then D0 as the first two PMCSR writes, because
		// other paths may write this register too.
		bool pm = hw.pmcsr_writes >= 2 && (hw.pmcsr_seen[0] & 3) == PCI_D3hot &&
			  (hw.pmcsr_seen[1] & 3) == PCI_D0;
		bool busr = hw.bridge_ctl_seen & PCI_BRIDGE_CTL_BUS_RESET;
		// Derived from the writes seen, not from the return value. The check below also demands
		// that at most one method was used, so falling through to a second one would fail even
		// when the first is the one wanted.
		enum method got = flr ? FLR : af ? AF : pm ? PM : busr ? BUS : NONE;
		KTEST_EXPECT_MSG(t, got == c.want && flr + af + pm + busr <= 1, "%s: method %d", c.what,
				 got);
		// Whatever happened, the function decodes its BAR as before.
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4) == 0x80030000u, "%s: BAR %x",
				 c.what, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4));
		fake_pci_free(fp);
	}
}

// The first row that matches vendor and device answers, even when its answer is "no method".
static void reset_table(struct ktest *t)
{
	// The fourth column adds a vendor-specific capability, which the generic Intel row requires
	// together with the class. Class 0x0c0300 differs from 0x000c03 just by its position in the 24
	// bits and must not match.
	static const struct {
		u16 vendor, device;
		u32 class_;
		bool vndr_cap;
		int want;
	} cases[] = {
		{ 0x8086, 0x10ed, 0xff0000, false, 0 },       // its own row
		{ 0x8086, 0x1234, 0x000c03, true, 0 },        // the generic Intel row
		{ 0x8086, 0x1234, 0x0c0300, true, -ENOTTY },  // upper 16 bits alone do not do
		{ 0x8086, 0x1234, 0x000c03, false, -ENOTTY }, // no vendor capability
		{ 0x1425, 0x4001, 0x020000, false, 0 },       // Chelsio T4
		{ 0x1425, 0x5001, 0x020000, false, -ENOTTY },
		{ 0x1234, 0x0001, 0x000c03, true, -ENOTTY },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), c.vendor, c.device, c.class_, 0);
		if (c.vndr_cap)
			fake_pci_cap(fn, 0x70, PCI_CAP_ID_VNDR, 0);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		// Taken from the fake's own counter after the scan; the layer's counters would miss a
		// write to a register they do not know.
		unsigned int writes = fn->writes;
		// The argument 1 asks whether a method exists without running it, so the write count must
		// not move.
		int got = pci_dev_specific_reset(dev, 1);
		KTEST_EXPECT_MSG(t, got == c.want, "%04x:%04x class %06x: %d", c.vendor, c.device,
				 c.class_, got);
		KTEST_EXPECT_EQ(t, fn->writes, writes);
		fake_pci_free(fp);
	}
}

// The power-management reset needs D0; the full reset brings the function there first.
static void pm_reset_from_d3hot(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// The function sleeps both in its register and, below, in the recorded state, so the two agree
	// before the reset is tried.
	struct fake_fn *fn = add_pm_fn(fp, 0, PCI_DEVFN(1, 0), 3, PCI_D3hot);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	dev->current_state = PCI_D3hot;
	// The locked variant resets the function as it finds it and refuses because it is not in D0.
	// pci_reset_function wakes it first and so succeeds on the same function.
	KTEST_EXPECT_EQ(t, __pci_reset_function_locked(dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_reset_function(dev), 0);
	KTEST_EXPECT_EQ(t, dev->current_state, PCI_D0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3, (u32)PCI_D0);
	fake_pci_free(fp);
}

static void bus_reset(struct ktest *t)
{
	for (bool barred : both) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		// Two bridges deep, so that the reset of bus 1 also has to deal with a function on bus 2.
		fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 2, false);
		fake_pci_add_bridge(fp, 1, PCI_DEVFN(0, 0), 2, 2, false);
		struct fake_fn *fn = fake_pci_add(fp, 2, PCI_DEVFN(0, 0), 0x1234, 0x68, 0xff0000, 0);
		fake_pci_bar(fn, 0, 0x1000, 0, 0x80040000);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *leaf = fake_pci_dev(fp, 2, PCI_DEVFN(0, 0));
		struct pci_dev *top = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, leaf && top);
		// The flag sits on the leaf and not on the bus being reset: one barred function anywhere
		// below must stop the whole reset.
		if (barred)
			leaf->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
		hw_reset(fn);
		int ret = pci_reset_bus(top->subordinate);
		KTEST_EXPECT_MSG(t, ret == (barred ? -ENOTTY : 0), "barred %d: %d", barred, ret);
		// Bridge control is written when the reset goes ahead. A refusal has to come before that
		// write, as the secondary bus would already have been reset otherwise.
		KTEST_EXPECT_MSG(t, (hw.bridge_ctl_writes > 0) == !barred, "barred %d: %u writes",
				 barred, hw.bridge_ctl_writes);
		// Saved and restored around the reset; untouched when refused.
		KTEST_EXPECT_MSG(t, (hw.cmd_writes > 0) == !barred, "barred %d: command", barred);
		// Holds in both passes: the leaf's BAR is either restored or never touched.
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4), 0x80040000u);
		fake_pci_free(fp);
	}
}

// A busy device lock makes the try variant give up, with the function restored all the same.
static void try_reset_busy(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = add_pcie_fn(fp, 0, PCI_DEVFN(1, 0), PCI_EXP_DEVCAP_FLR);
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	// A known command value, so that the check after the failed attempt can tell whether the
	// function was put back.
	fake_pci_set(fn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	hw_reset(fn);
	// Holding the lock here makes the try variant fail to take it; a variant that waits would
	// deadlock in this thread.
	device_lock(&dev->dev);
	KTEST_EXPECT_EQ(t, pci_try_reset_function(dev), -EAGAIN);
	device_unlock(&dev->dev);
	KTEST_EXPECT_EQ(t, hw.flr_writes, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_COMMAND, 2),
			(u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
	// With the lock free the same call resets the function, and exactly one initiate write is
	// counted.
	KTEST_EXPECT_EQ(t, pci_try_reset_function(dev), 0);
	KTEST_EXPECT_EQ(t, hw.flr_writes, 1u);
	fake_pci_free(fp);
}

// ---- PCI Express settings -----------------------------------------------------------------------

static void ari_forwarding(struct ktest *t)
{
	for (bool ari : both) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		// The scan decides on forwarding for this port by looking at the function on bus 1, so
		// port and function must both be complete before hw_scan.
		struct fake_fn *port = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		fake_pci_cap(port, EXP_POS, PCI_CAP_ID_EXP, (PCI_EXP_TYPE_ROOT_PORT << 4) | 2);
		fake_pci_set(port, EXP_POS + PCI_EXP_DEVCAP2, 4, PCI_EXP_DEVCAP2_ARI);
		// Left on by someone before: only the function below decides.
		fake_pci_set(port, EXP_POS + PCI_EXP_DEVCTL2, 2, PCI_EXP_DEVCTL2_ARI);
		struct fake_fn *fn = add_pcie_fn(fp, 1, PCI_DEVFN(0, 0), 0);
		// Extended space with the ARI capability, or with nothing in it.
		fn->cfg[64] = ari ? PCI_EXT_CAP_ID_ARI | 1u << 16 : 0;
		fn->wmask[64] = 0;
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *bridge = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, bridge);
		// Checked in the recorded state and in the register: with no ARI capability below, the bit
		// left on in device control 2 has to be turned off.
		KTEST_EXPECT_MSG(t, !!bridge->ari_enabled == ari, "ARI %d: enabled %d", ari,
				 bridge->ari_enabled);
		KTEST_EXPECT_MSG(t, !!(fake_pci_get(port, EXP_POS + PCI_EXP_DEVCTL2, 2) &
				       PCI_EXP_DEVCTL2_ARI) == ari,
				 "ARI %d: control %x", ari, fake_pci_get(port, EXP_POS + PCI_EXP_DEVCTL2, 2));
		fake_pci_free(fp);
	}
}

static void payload_sizes(struct ktest *t)
{
	// The encoded size n stands for 128 << n bytes: 1 is 256, 5 is 4096 and 0 is 128. A payload
	// above the supported size is refused, yet the request size is not bound by it, as 4096 passes
	// with a 256-byte payload. 8192 exceeds the largest encoding, and 96 and 384 are not powers of
	// two.
	static const struct {
		int mpss; // supported, encoded
		int mps, mps_ret;
		int rq, rq_ret;
	} cases[] = {
		{ 1, 256, 0, 512, 0 },
		{ 1, 512, -EINVAL, 4096, 0 },
		{ 5, 4096, 0, 8192, -EINVAL },
		{ 5, 96, -EINVAL, 384, -EINVAL },
		{ 0, 128, 0, 128, 0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = add_pcie_fn(fp, 0, PCI_DEVFN(1, 0), (u32)c.mpss);
		fake_pci_set(fn, EXP_POS + PCI_EXP_DEVCTL, 2, 0x2810); // 128 payload, 512 requests
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, pcie_get_mps(dev), 128);
		KTEST_EXPECT_EQ(t, pcie_get_readrq(dev), 512);
		int ret = pcie_set_mps(dev, c.mps);
		KTEST_EXPECT_MSG(t, ret == c.mps_ret, "mps %d of %d: %d", c.mps, 128 << c.mpss, ret);
		// A refused size must leave the old one in place, so the expected value falls back to the
		// starting 128.
		KTEST_EXPECT_EQ(t, pcie_get_mps(dev), c.mps_ret ? 128 : c.mps);
		ret = pcie_set_readrq(dev, c.rq);
		KTEST_EXPECT_MSG(t, ret == c.rq_ret, "rq %d: %d", c.rq, ret);
		KTEST_EXPECT_EQ(t, pcie_get_readrq(dev), c.rq_ret ? 512 : c.rq);
		// The other bits of device control are left alone.
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, EXP_POS + PCI_EXP_DEVCTL, 2) & 0x0f1f, 0x0810u);
		fake_pci_free(fp);
	}
}

// Below a bridge: the safe policy takes the smallest size any function supports, performance
// each function's own limited by its parent, tune-off only complains about a mismatch.
static void bus_payload_policy(struct ktest *t)
{
	// The port supports 4096 bytes and the two functions 256 and 512. Safe gives all three the
	// smallest, 256; performance gives each its own size as the port allows more; peer-to-peer
	// uses 128 everywhere; tune-off leaves the planted 128, 128 and 512, which disagree and cause
	// the warning.
	static const struct {
		int policy;
		int bridge_mps, fn1_mps, fn2_mps;
		bool warned;
	} cases[] = {
		{ PCIE_BUS_SAFE, 256, 256, 256, false },
		{ PCIE_BUS_PERFORMANCE, 4096, 256, 512, false },
		{ PCIE_BUS_PEER2PEER, 128, 128, 128, false },
		{ PCIE_BUS_TUNE_OFF, 128, 128, 512, true },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct ktest_log log;

		KTEST_ASSERT(t, fp);
		struct fake_fn *port = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		fake_pci_cap(port, EXP_POS, PCI_CAP_ID_EXP, (PCI_EXP_TYPE_ROOT_PORT << 4) | 2);
		fake_pci_set(port, EXP_POS + PCI_EXP_DEVCAP, 4, 5);
		struct fake_fn *f1 = add_pcie_fn(fp, 1, PCI_DEVFN(0, 0), 1);
		struct fake_fn *f2 = add_pcie_fn(fp, 1, PCI_DEVFN(0, 1), 2);
		// add_pcie_fn makes single-function headers, so the multi-function bit is added here; the
		// scan would not look for the second function without it.
		f1->cfg[3] |= 0x80 << 16;
		// Tune-off keeps what firmware left: the second function disagrees with its port.
		fake_pci_set(f2, EXP_POS + PCI_EXP_DEVCTL, 2, 2 << 5);
		KTEST_ASSERT(t, hw_scan(fp));
		struct pci_dev *bridge = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		struct pci_dev *d1 = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
		struct pci_dev *d2 = fake_pci_dev(fp, 1, PCI_DEVFN(0, 1));
		KTEST_ASSERT(t, bridge && d1 && d2 && bridge->subordinate);
		int saved = pcie_bus_config;
		// The policy is global, so it is replaced just around the one call and restored before the
		// checks.
		pcie_bus_config = c.policy;
		ktest_log_start(&log);
		pcie_bus_configure_settings(bridge->subordinate);
		pcie_bus_config = saved;
		KTEST_EXPECT_MSG(t, pcie_get_mps(bridge) == c.bridge_mps && pcie_get_mps(d1) == c.fn1_mps &&
					    pcie_get_mps(d2) == c.fn2_mps,
				 "policy %d: %d %d %d", c.policy, pcie_get_mps(bridge), pcie_get_mps(d1),
				 pcie_get_mps(d2));
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "Max Payload Size 512, but upstream") == 1) == c.warned,
				 "policy %d: warning", c.policy);
		// The request size started at 128, since the planted device control had just the payload
		// bits set. Under this policy it has to rise to the function's own 512.
		if (c.policy == PCIE_BUS_PERFORMANCE)
			KTEST_EXPECT_EQ(t, pcie_get_readrq(d2), 512);
		fake_pci_free(fp);
	}
}

static void minimum_link(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *port = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
	fake_pci_cap(port, EXP_POS, PCI_CAP_ID_EXP, (PCI_EXP_TYPE_ROOT_PORT << 4) | 2);
	// Link status holds the speed code in its low bits and the width from bit 4, so this is 0x81.
	fake_pci_set(port, EXP_POS + PCI_EXP_LNKSTA, 2, 8 << 4 | 1); // x8 at 2.5 GT/s
	struct fake_fn *fn = add_pcie_fn(fp, 1, PCI_DEVFN(0, 0), 0);
	fake_pci_set(fn, EXP_POS + PCI_EXP_LNKSTA, 2, 4 << 4 | 2); // x4 at 5 GT/s
	KTEST_ASSERT(t, hw_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, dev);
	unsigned char speed = 0;
	unsigned int width = 0;
	// Speed and width are minimised separately along the path: the speed comes from the port (2.5
	// GT/s) and the width from the function (x4), a pair that neither link has by itself.
	KTEST_EXPECT_EQ(t, pcie_get_minimum_link(dev, &speed, &width), 0);
	KTEST_EXPECT_EQ(t, speed, 0x14);
	KTEST_EXPECT_EQ(t, width, 4u);
	fake_pci_free(fp);
}

// ---- device-specific ACS answers ----------------------------------------------------------------

static void acs_answers(struct ktest *t)
{
	// An answer of 1 means the requested controls are in effect, 0 that at least one is not, and
	// -ENOTTY that no row speaks for the device. An empty request therefore yields 1 on a listed
	// port even before the workaround, while an unlisted one yields -ENOTTY.
	static const struct {
		const char *what;
		u16 vendor, device;
		u8 type;
		bool multifunction, quirk_flag;
		u16 flags;
		int want;
	} cases[] = {
		{ "PCH port, empty request", 0x8086, 0x1c10, PCI_EXP_TYPE_ROOT_PORT, false, false, 0, 1 },
		{ "PCH port before the workaround", 0x8086, 0x1c10, PCI_EXP_TYPE_ROOT_PORT, false, false,
		  PCI_ACS_SV, 0 },
		{ "PCH port with it", 0x8086, 0x1c10, PCI_EXP_TYPE_ROOT_PORT, false, true,
		  PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF, 1 },
		{ "PCH port, egress control", 0x8086, 0x1c10, PCI_EXP_TYPE_ROOT_PORT, false, true,
		  PCI_ACS_EC, 0 },
		{ "unlisted Intel port", 0x8086, 0x1c20, PCI_EXP_TYPE_ROOT_PORT, false, true, 0, -ENOTTY },
		{ "Intel endpoint", 0x8086, 0x1c10, PCI_EXP_TYPE_ENDPOINT, false, false, 0, -ENOTTY },
		{ "multi-function adapter", 0x8086, 0x10fb, PCI_EXP_TYPE_ENDPOINT, true, false,
		  PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_DT, 1 },
		{ "multi-function adapter, egress", 0x8086, 0x10fb, PCI_EXP_TYPE_ENDPOINT, true, false,
		  PCI_ACS_EC, 0 },
		// Without an IOMMU table the south-bridge row gives no answer; nothing after it does.
		{ "AMD south bridge", 0x1002, 0x4385, PCI_EXP_TYPE_ENDPOINT, true, false, PCI_ACS_RR,
		  -ENOTTY },
		{ "Emulex", 0x10df, 0x0720, PCI_EXP_TYPE_ENDPOINT, true, false, PCI_ACS_CR, 1 },
		{ "nobody's", 0x1234, 0x0001, PCI_EXP_TYPE_ENDPOINT, true, false, 0, -ENOTTY },
	};
	// No fake is scanned here: these answers depend on the ids, port type and flags filled in
	// below, so a zeroed device on a zeroed bus serves for all rows.
	struct pci_dev dev = {};
	struct pci_bus bus = {};

	dev.bus = &bus;
	for (const auto &c : cases) {
		dev.vendor = c.vendor;
		dev.device = c.device;
		dev.pcie_cap = EXP_POS;
		// Same layout as in the capability: port type from bit 4, version 2 below it.
		dev.pcie_flags_reg = (u16)(c.type << 4 | 2);
		dev.multifunction = c.multifunction;
		// Assigned, not ORed, because the one device structure is reused and a flag from the
		// previous row must not remain.
		dev.dev_flags = c.quirk_flag ? PCI_DEV_FLAGS_ACS_ENABLED_QUIRK : 0;
		int got = pci_dev_specific_acs_enabled(&dev, c.flags);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %d", c.what, got);
	}
}


// ---- the bus type's sleep callbacks -------------------------------------------------------------

static int legacy_events[4], legacy_late_events[4];
// Reset by legacy_hooks before each row, so that index 0 of the arrays belongs to the current row.
static int legacy_calls, legacy_late_calls;

static int legacy_suspend(struct pci_dev *, int event)
{
	// Calls beyond the fourth are still counted but not recorded, so an unexpected repetition
	// shows in the count without overrunning the array.
	if (legacy_calls < 4)
		legacy_events[legacy_calls] = event;
	legacy_calls++;
	return 0;
}

static int legacy_suspend_late(struct pci_dev *, int event)
{
	if (legacy_late_calls < 4)
		legacy_late_events[legacy_late_calls] = event;
	legacy_late_calls++;
	return 0;
}

static int legacy_resume(struct pci_dev *)
{
	return 0;
}

// Accepts the device without enabling or changing it, so the sleep tests start from the registers
// they planted.
static int bind_probe(struct pci_dev *, const struct pci_device_id *)
{
	return 0;
}

// No driver.pm is set, which leaves the bus type with just the older suspend, suspend_late and
// resume callbacks to call.
static struct pci_driver legacy_driver = {
	.name = "ktest-pm-legacy",
	.id_table = NULL,
	.probe = bind_probe,
	.suspend = legacy_suspend,
	.suspend_late = legacy_suspend_late,
	.resume = legacy_resume,
};

// A driver whose suspend may put its device into D3hot itself, without saving its state.
static bool sleep_in_suspend;

static int ops_suspend(struct device *dev)
{
	// The raw call changes the power state without saving the configuration first, which is the
	// situation the "asleep unsaved" row is about.
	if (sleep_in_suspend)
		pci_raw_set_power_state(to_pci_dev(dev), PCI_D3hot);
	return 0;
}

// Only suspend is provided; in the later phases and on resume the bus type acts without a driver
// callback.
static const struct dev_pm_ops ops_pm = { .suspend = ops_suspend };

static struct pci_driver ops_driver = {
	.name = "ktest-pm-ops",
	.id_table = NULL,
	.probe = bind_probe,
};

// One function on a fake bus, bound to the driver named (or to none).
static struct pci_dev *pm_fn(struct ktest *t, struct fake_pci *fp, u32 class_, const char *drv)
{
	// Callers get at this fake function afterwards through hw.fn, which hw_reset sets at the end.
	struct fake_fn *fn = add_pm_fn(fp, 0, PCI_DEVFN(1, 0), 3, 0);

	// Written after add_pm_fn, which has a fixed class, and before the scan, which reads it. The
	// revision byte becomes 0 in passing.
	fn->cfg[2] = class_ << 8;
	if (!hw_scan(fp))
		return NULL;
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	if (!dev)
		return NULL;
	if (drv)
		dev->driver_override = kstrdup(drv, GFP_KERNEL);
	// Binding happens here, so a driver named in drv must already be registered; with NULL the
	// function stays unbound.
	pci_bus_add_devices(fp->root);
	KTEST_EXPECT(t, !drv || dev->driver);
	// After the binding, so the counts start with the first sleep callback.
	hw_reset(fn);
	return dev;
}

static void legacy_hooks(struct ktest *t)
{
	// Each row pairs a phase with its late counterpart and the event that both legacy callbacks
	// must receive; poweroff arrives as the hibernate event.
	static const struct {
		int (*phase)(struct device *);
		int (*late)(struct device *);
		int event;
	} cases[] = {
		{ pci_dev_pm_ops.suspend, pci_dev_pm_ops.suspend_noirq, PM_EVENT_SUSPEND },
		{ pci_dev_pm_ops.freeze, pci_dev_pm_ops.freeze_noirq, PM_EVENT_FREEZE },
		{ pci_dev_pm_ops.poweroff, pci_dev_pm_ops.poweroff_noirq, PM_EVENT_HIBERNATE },
	};

	KTEST_ASSERT(t, pci_register_driver(&legacy_driver) == 0);
	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct pci_dev *dev = pm_fn(t, fp, 0xff0000, "ktest-pm-legacy");
		KTEST_ASSERT(t, dev && dev->driver == &legacy_driver);
		dev->current_state = PCI_D0;
		// The counts decide which array entry is filled, so they have to go back to 0 before each
		// pair of calls.
		legacy_calls = legacy_late_calls = 0;
		KTEST_EXPECT_EQ(t, c.phase(&dev->dev), 0);
		KTEST_EXPECT_EQ(t, c.late(&dev->dev), 0);
		KTEST_EXPECT_EQ(t, legacy_calls, 1);
		KTEST_EXPECT_EQ(t, legacy_late_calls, 1);
		KTEST_EXPECT_MSG(t, legacy_events[0] == c.event && legacy_late_events[0] == c.event,
				 "event %d: got %d and %d", c.event, legacy_events[0],
				 legacy_late_events[0]);
		// The late phase saved the function and forgot its state.
		KTEST_EXPECT(t, dev->state_saved);
		KTEST_EXPECT_EQ(t, dev->current_state, PCI_UNKNOWN);
		// The early resume phase comes before the normal one, as in a real wake-up; together they
		// must bring the forgotten state back to D0.
		pci_dev_pm_ops.resume_noirq(&dev->dev);
		pci_dev_pm_ops.resume(&dev->dev);
		KTEST_EXPECT_EQ(t, dev->current_state, PCI_D0);
		fake_pci_free(fp);
	}
	pci_unregister_driver(&legacy_driver);
}

// An unbound function keeps its count, loses bus mastering and has only its state saved; on
// the way back it is powered up and restored.
static void unbound_sleep(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = pm_fn(t, fp, 0xff0000, NULL);
	KTEST_ASSERT(t, dev);
	// The function that pm_fn created, left for us by hw_reset.
	struct fake_fn *fn = hw.fn;
	KTEST_ASSERT(t, pci_enable_device(dev) == 0);
	pci_set_master(dev);
	u32 bar = fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4);
	// Suspend turns off bus mastering but leaves the enable count, which is what lets resume know
	// that the function was in use.
	KTEST_EXPECT_EQ(t, pci_dev_pm_ops.suspend(&dev->dev), 0);
	KTEST_EXPECT(t, !(fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_MASTER));
	KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 1);
	KTEST_EXPECT_EQ(t, pci_dev_pm_ops.suspend_noirq(&dev->dev), 0);
	KTEST_EXPECT(t, dev->state_saved);
	// Left in D0: nothing chose a low-power state for it.
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3, (u32)PCI_D0);
	// What the sleep did to it.
	fake_pci_set(fn, PCI_BASE_ADDRESS_0, 4, 0);
	fake_pci_set(fn, PCI_COMMAND, 2, 0);
	fake_pci_set(fn, PM_POS + PCI_PM_CTRL, 2, PCI_D3hot);
	// The early phase has to power the function up before restoring it, because the planted PMCSR
	// says D3hot and hw_write clears the BAR on the way to D0. Restoring first would lose the
	// address again.
	KTEST_EXPECT_EQ(t, pci_dev_pm_ops.resume_noirq(&dev->dev), 0);
	KTEST_EXPECT_EQ(t, pci_dev_pm_ops.resume(&dev->dev), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3, (u32)PCI_D0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4), bar);
	// Mastering was already off before the late suspend phase, so a plain restore of the command
	// register would not bring it back; resume has to enable it anew.
	KTEST_EXPECT(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_MASTER);
	KTEST_EXPECT(t, !dev->state_saved);
	// Run-time suspend of an unbound function does nothing at all.
	hw_reset(fn);
	// The fake's own counter covers every register, so an unchanged value means that not a single
	// config write reached the function.
	unsigned int writes = fn->writes;
	KTEST_EXPECT_EQ(t, pci_dev_pm_ops.runtime_suspend(&dev->dev), 0);
	KTEST_EXPECT_EQ(t, fn->writes, writes);
	pci_disable_device(dev);
	fake_pci_free(fp);
}

static void driver_sleep(struct ktest *t)
{
	// cmd_zero singles out the USB 2.0 host controller class 0x0c0320, whose command register has
	// to read 0 after the late phase; the other two keep the memory decoding set below. In the
	// last row saved is false because the core must not save a function that its driver has
	// already put to sleep.
	static const struct {
		const char *what;
		u32 class_;
		bool sleeps_itself;
		bool saved;
		int pmcsr_state;
		bool cmd_zero;
	} cases[] = {
		{ "ordinary", 0xff0000, false, true, PCI_D3hot, false },
		{ "EHCI", 0x0c0320, false, true, PCI_D3hot, true },
		// The core takes the driver's word and keeps its hands off.
		{ "asleep unsaved", 0xff0000, true, false, PCI_D3hot, false },
	};

	// Attached before registration, so the bus type finds the callbacks from the first bind on.
	ops_driver.driver.pm = &ops_pm;
	KTEST_ASSERT(t, pci_register_driver(&ops_driver) == 0);
	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct pci_dev *dev = pm_fn(t, fp, c.class_, "ktest-pm-ops");
		KTEST_ASSERT(t, dev && dev->driver == &ops_driver);
		struct fake_fn *fn = hw.fn;
		fake_pci_set(fn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
		dev->current_state = PCI_D0;
		// Read by ops_suspend during the suspend call below, so it has to be set for each row,
		// including back to false.
		sleep_in_suspend = c.sleeps_itself;
		if (c.sleeps_itself)
			KTEST_FAULT_BEGIN(t);
		KTEST_EXPECT_EQ(t, pci_dev_pm_ops.suspend(&dev->dev), 0);
		if (c.sleeps_itself)
			KTEST_FAULT_END(t);
		// Taken between the two phases: the driver's own write to D3hot is already counted, and
		// the late phase may not add another.
		unsigned int pmcsr_writes = hw.pmcsr_writes;
		KTEST_EXPECT_EQ(t, pci_dev_pm_ops.suspend_noirq(&dev->dev), 0);
		KTEST_EXPECT_MSG(t, !!dev->state_saved == c.saved, "%s: saved %d", c.what,
				 dev->state_saved);
		KTEST_EXPECT_MSG(t, (int)(fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3) == c.pmcsr_state,
				 "%s: PMCSR %x", c.what, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2));
		if (c.sleeps_itself)
			KTEST_EXPECT_EQ(t, hw.pmcsr_writes, pmcsr_writes);
		KTEST_EXPECT_MSG(t, (fake_pci_get(fn, PCI_COMMAND, 2) == 0) == c.cmd_zero,
				 "%s: command %x", c.what, fake_pci_get(fn, PCI_COMMAND, 2));
		// Run for the "asleep unsaved" row too, where no saved state exists and the function must
		// still come back to D0.
		pci_dev_pm_ops.resume_noirq(&dev->dev);
		pci_dev_pm_ops.resume(&dev->dev);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PM_POS + PCI_PM_CTRL, 2) & 3, (u32)PCI_D0);
		fake_pci_free(fp);
	}
	pci_unregister_driver(&ops_driver);
}

// ---- the resource-alignment override ------------------------------------------------------------

static void resource_alignment(struct ktest *t)
{
	// Entries read order@domain:bus:slot.function and are separated by a semicolon or a comma. The
	// order is a power of two: 12 raises the size to 0x1000, 13 to 0x2000 and 14 to 0x4000. In the
	// last row the malformed first entry ends the parsing, so the valid one after it has no
	// effect.
	static const struct {
		const char *param;
		u64 size0, size1; // of the named function's BAR 0 and of its neighbour's
		bool unset;
		bool parse_error;
	} cases[] = {
		{ "", 0x100, 0x100, false, false },
		{ "12@7e:01:00.0", 0x1000, 0x100, true, false },
		{ "7e:01:00.0", 0x1000, 0x100, true, false }, // no order: a page
		{ "14@7e:01:00.1;12@7e:01:00.0", 0x1000, 0x4000, true, false },
		{ "12@7e:02:00.0,13@7e:01:00.0", 0x2000, 0x100, true, false },
		{ "12@01:00.0", 0x100, 0x100, false, false }, // domain 0 is another one
		{ "12@zz;7e:01:00.0", 0x100, 0x100, false, true },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct ktest_log log;

		KTEST_ASSERT(t, fp);
		fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		struct fake_fn *fn = fake_pci_add(fp, 1, PCI_DEVFN(0, 0), 0x1234, 0x69, 0xff0000, 0x80);
		fake_pci_bar(fn, 0, 0x100, 0, 0x80050000);
		struct fake_fn *other = fake_pci_add(fp, 1, PCI_DEVFN(0, 1), 0x1234, 0x69, 0xff0000, 0x80);
		fake_pci_bar(other, 0, 0x100, 0, 0x80050100);
		fake_pci_set(fn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
		// Set before the scan, as the override is applied while the functions are being
		// enumerated.
		pci_set_resource_alignment_param(c.param, strlen(c.param));
		ktest_log_start(&log);
		// The plain scan is used because hw_scan would go on to claim the BARs, and this test
		// looks at the resources as enumeration left them.
		struct pci_bus *root = fake_pci_scan(fp);
		// Cleared right after the scan, ahead of any check, as the parameter is global and would
		// affect the scans of later rows and tests.
		pci_set_resource_alignment_param("", 0);
		KTEST_ASSERT(t, root);
		struct pci_dev *dev = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
		struct pci_dev *dev1 = fake_pci_dev(fp, 1, PCI_DEVFN(0, 1));
		KTEST_ASSERT(t, dev && dev1);
		KTEST_EXPECT_MSG(t, resource_size(&dev->resource[0]) == c.size0, "%s: size %llx",
				 c.param, (unsigned long long)resource_size(&dev->resource[0]));
		KTEST_EXPECT_MSG(t, resource_size(&dev1->resource[0]) == c.size1, "%s: other's size %llx",
				 c.param, (unsigned long long)resource_size(&dev1->resource[0]));
		// A BAR whose size was raised no longer fits its old address, so it is marked as unplaced.
		// The neighbour's size is checked above to show that an entry affects just the function it
		// names.
		KTEST_EXPECT_MSG(t, !!(dev->resource[0].flags & RES_FLAG_UNSET) == c.unset,
				 "%s: flags %lx", c.param, dev->resource[0].flags);
		// Its memory decoding is off until the assignment places it again.
		KTEST_EXPECT_MSG(t, !(fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_MEMORY) == c.unset,
				 "%s: command %x", c.param, fake_pci_get(fn, PCI_COMMAND, 2));
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "Can't parse resource_alignment parameter") > 0) ==
					    c.parse_error, "%s: parse message", c.param);
		fake_pci_free(fp);
	}
}

KTEST_SUITE(pci_pm, KTEST_CASE(power_transitions), KTEST_CASE(d3_delays),
	    KTEST_CASE(bars_back_from_d3hot), KTEST_CASE(pme_enable),
	    KTEST_CASE(pme_poll_behind_bridge), KTEST_CASE(target_states),
	    KTEST_CASE(enable_through_bridges), KTEST_CASE(disable_never_enabled),
	    KTEST_CASE(latency_timer), KTEST_CASE(managed_release),
	    KTEST_CASE(regions_all_or_nothing), KTEST_CASE(save_restore),
	    KTEST_CASE(portable_state), KTEST_CASE(reset_methods), KTEST_CASE(reset_table),
	    KTEST_CASE(pm_reset_from_d3hot), KTEST_CASE(bus_reset), KTEST_CASE(try_reset_busy),
	    KTEST_CASE(ari_forwarding), KTEST_CASE(payload_sizes), KTEST_CASE(bus_payload_policy),
	    KTEST_CASE(minimum_link), KTEST_CASE(acs_answers), KTEST_CASE(legacy_hooks),
	    KTEST_CASE(unbound_sleep), KTEST_CASE(driver_sleep), KTEST_CASE(resource_alignment));
