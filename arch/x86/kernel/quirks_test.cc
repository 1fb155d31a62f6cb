// The platform's chipset quirks on fake configuration space: the south bridges whose HPET is found
// or switched on (and the address, resume kind and lines each gives), the ICH's root complex
// register, the re-enabling at resume, and the two final-pass corrections.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/irq.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include "../../../drivers/pci/pci_fixture.h"
#include "../../../kernel/irq/internals.h"
#include "quirks_internal.h"

// The quirks act only while no HPET is known, and the machine's own is: each case runs with the
// HPET state cleared and gets the machine's back afterwards.
struct hpet_state {
	unsigned long address, forced;
	int resume_type;
	bool force_user, msi_disable;
	struct pci_dev *cached;
	void __iomem *rcba;
};

static struct hpet_state hpet_state_clear(bool force_user)
{
	struct hpet_state s = { hpet_address, force_hpet_address, force_hpet_resume_type,
				hpet_force_user, hpet_msi_disable, cached_dev, rcba_base };

	hpet_address = force_hpet_address = 0;
	force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
	hpet_force_user = force_user;
	cached_dev = NULL;
	rcba_base = NULL;
	return s;
}

static void hpet_state_restore(const struct hpet_state *s)
{
	hpet_address = s->address;
	force_hpet_address = s->forced;
	force_hpet_resume_type = s->resume_type;
	hpet_force_user = s->force_user;
	hpet_msi_disable = s->msi_disable;
	cached_dev = s->cached;
	rcba_base = s->rcba;
}

enum { NO_REG = -1 };

static void hpet_force_enable(struct ktest *t)
{
	static const struct {
		u16 vendor, device;
		u8 revision;
		bool force;          // "hpet=force"
		int reg;             // the chipset's HPET register
		u32 before, wmask;   // its value and writable bits
		u32 after;           // its value once the quirk ran
		unsigned long want;  // force_hpet_address
		int resume;          // force_hpet_resume_type
		bool cached;         // the function kept for resume
		const char *line;    // a line the quirk prints (NULL: none of its lines)
	} cases[] = {
		// ICH4/5: already on (bit 17) with window 1, switched on, or refusing.
		{ 0x8086, 0x24d0, 0, false, 0xd0, 0x5u << 15, 0, 0x5u << 15, 0xfed01000, 0, false,
		  "HPET at 0xfed01000" },
		{ 0x8086, 0x24d0, 0, false, 0xd0, 0x3u << 15 | 0x1, 0x7u << 15, 0x4u << 15 | 0x1,
		  0xfed00000, OLD_ICH_FORCE_HPET_RESUME, true, "Force enabled HPET at 0xfed00000" },
		{ 0x8086, 0x24dc, 0, false, 0xd0, 0, 0, 0, 0, 0, false, "Failed to force enable HPET" },
		// The older ICHs only when asked.
		{ 0x8086, 0x2480, 0, false, 0xd0, 0, 0x7u << 15, 0, 0, 0, false, NULL },
		{ 0x8086, 0x25a1, 0, true, 0xd0, 0, 0x7u << 15, 0x4u << 15, 0xfed00000,
		  OLD_ICH_FORCE_HPET_RESUME, true, "Force enabled HPET at 0xfed00000" },
		// VIA: a hint without "hpet=force"; found, or switched on.
		{ 0x1106, 0x3177, 0, false, 0x68, 0, ~0u, 0, 0, 0, false,
		  "HPET not enabled in BIOS. You might try hpet=force boot option" },
		{ 0x1106, 0x8324, 0, true, 0x68, 0xfed02680, ~0u, 0xfed02680, 0xfed02400, 0, false,
		  "HPET at 0xfed02400" },
		{ 0x1106, 0x3227, 0, true, 0x68, 0, ~0u, 0xfed00080, 0xfed00000,
		  VT8237_FORCE_HPET_RESUME, true, "Force enabled HPET at 0xfed00000" },
		{ 0x1106, 0x3227, 0, true, 0x68, 0, 0, 0, 0, 0, false, "Failed to force enable HPET" },
		// NVIDIA: whatever the register keeps, without its enable bit.
		{ 0x10de, 0x0363, 0, false, 0x44, 0, ~0u, 0, 0, 0, false,
		  "HPET not enabled in BIOS. You might try hpet=force boot option" },
		{ 0x10de, 0x0363, 0, true, 0x44, 0, ~0u, 0xfed00001, 0xfed00000,
		  NVIDIA_FORCE_HPET_RESUME, true, "Force enabled HPET at 0xfed00000" },
		// ATI SB400: revisions before 0x82 have none.
		{ 0x1002, 0x4372, 0x81, true, 0x14, 0, 0xfff00000, 0, 0, 0, false,
		  "SB4X0 revision 0x81" },
		{ 0x1002, 0x4372, 0x82, true, 0x14, 0, 0xfff00000, 0xfed00000, 0xfed00000,
		  ATI_FORCE_HPET_RESUME, true, "Force enabled HPET at 0xfed00000" },
		// E6xx: always at the default window.
		{ 0x8086, 0x8183, 0, false, NO_REG, 0, 0, 0, 0xfed00000, 0, false,
		  "Force enabled HPET at 0xfed00000" },
		// ICH6 and later with the root complex window switched off.
		{ 0x8086, 0x2916, 0, false, 0xf0, 0x3fff, ~0u, 0x3fff, 0, 0, false,
		  "RCBA disabled; cannot force enable HPET" },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(31, 0), c.vendor, c.device,
						  0x060100, 0);
		fake_pci_set(fn, PCI_CLASS_REVISION, 1, c.revision);
		if (c.reg != NO_REG) {
			fake_pci_set(fn, c.reg, 4, c.before);
			fn->wmask[c.reg >> 2] = c.wmask;
		}
		struct hpet_state saved = hpet_state_clear(c.force);
		ktest_log_start(&log);
		struct pci_bus *bus = fake_pci_scan(fp);
		unsigned long got = force_hpet_address;
		int resume = force_hpet_resume_type;
		struct pci_dev *cached = cached_dev;
		hpet_state_restore(&saved);
		KTEST_ASSERT(t, bus);

		const char *what = c.line ? c.line : "HPET";
		int lines = ktest_log_count(&log, what);
		KTEST_EXPECT_MSG(t, got == c.want && resume == c.resume && lines == (c.line ? 1 : 0),
				 "%04x:%04x: address %#lx resume %d, %d lines with \"%s\"", c.vendor,
				 c.device, got, resume, lines, what);
		KTEST_EXPECT_EQ(t, cached, c.cached ? fake_pci_dev(fp, 0, PCI_DEVFN(31, 0)) : NULL);
		if (c.reg != NO_REG)
			KTEST_EXPECT_MSG(t, fake_pci_get(fn, c.reg, 4) == c.after,
					 "%04x:%04x: register %#x is %#x", c.vendor, c.device, c.reg,
					 fake_pci_get(fn, c.reg, 4));
		fake_pci_free(fp);
	}
}

// A block the firmware's table (or an earlier chipset) gave is kept; the SB700/SB800 rule on
// message-signalled interrupts holds whatever is known.
static void hpet_known_left_alone(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	struct fake_fn *ich = fake_pci_add(fp, 0, PCI_DEVFN(31, 0), 0x8086, 0x24d0, 0x060100, 0);
	ich->wmask[0xd0 >> 2] = 0x7u << 15;
	fake_pci_add(fp, 0, PCI_DEVFN(20, 0), 0x8086, 0x8183, 0x060100, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(21, 0), 0x1002, 0x4385, 0x0c0500, 0);

	struct hpet_state saved = hpet_state_clear(true);
	hpet_address = 0xfed03000;
	hpet_msi_disable = false;
	struct pci_bus *bus = fake_pci_scan(fp);
	unsigned long got = force_hpet_address;
	bool msi_off = hpet_msi_disable;
	hpet_state_restore(&saved);

	KTEST_ASSERT(t, bus);
	KTEST_EXPECT_EQ(t, got, 0ul);
	KTEST_EXPECT_EQ(t, fake_pci_get(ich, 0xd0, 4), 0u);
	KTEST_EXPECT(t, msi_off);
	fake_pci_free(fp);
}

#define HPTC 0x3404

static void ich_root_complex_register(struct ktest *t)
{
	static const struct {
		u32 hptc, after;
		unsigned long want;
		bool keep; // the window stays mapped for resume
		int resume;
	} cases[] = {
		{ 0x81, 0x81, 0xfed01000, false, NONE_FORCE_HPET_RESUME },
		{ 0x02, 0x82, 0xfed02000, true, ICH_FORCE_HPET_RESUME },
		{ 0x7f, 0xff, 0xfed03000, true, ICH_FORCE_HPET_RESUME },
	};
	// Plain memory stands in for the root complex window: its registers keep what is written.
	u8 *window = (u8 *)kzalloc(0x4000, GFP_KERNEL);
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, window && fp);
	fake_pci_add(fp, 0, PCI_DEVFN(31, 0), 0x8086, 0x27b8, 0x060100, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(31, 0));
	for (const auto &c : cases) {
		writel(c.hptc, (u8 __iomem *)window + HPTC);
		struct hpet_state saved = hpet_state_clear(false);
		bool keep = ich_hpet_enable_at(dev, (void __iomem *)window);
		unsigned long got = force_hpet_address;
		int resume = force_hpet_resume_type;
		hpet_state_restore(&saved);
		KTEST_EXPECT_MSG(t, keep == c.keep && got == c.want && resume == c.resume &&
				 readl((u8 __iomem *)window + HPTC) == c.after,
				 "HPTC %#x: keep %d address %#lx resume %d HPTC now %#x", c.hptc, keep,
				 got, resume, readl((u8 __iomem *)window + HPTC));
	}
	fake_pci_free(fp);
	kfree(window);
}

static void hpet_enabled_again_at_resume(struct ktest *t)
{
	static const struct {
		int type;
		int reg;    // NO_REG: the ICH's window
		u32 after;
	} cases[] = {
		{ OLD_ICH_FORCE_HPET_RESUME, 0xd0, 0x4u << 15 | 0x3 },
		{ ICH_FORCE_HPET_RESUME, NO_REG, 0x81 },
		{ VT8237_FORCE_HPET_RESUME, 0x68, 0xfed00080 },
		{ NVIDIA_FORCE_HPET_RESUME, 0x44, 0xfed00001 },
		{ ATI_FORCE_HPET_RESUME, 0x14, 0xfed00000 },
	};
	u8 *window = (u8 *)kzalloc(0x4000, GFP_KERNEL);
	struct fake_pci *fp = fake_pci_new();
	struct ktest_log log;

	static const int regs[] = { 0x14, 0x44, 0x68, 0xd0 };

	KTEST_ASSERT(t, window && fp);
	// A function no quirk knows: what it holds is what the resume step wrote.
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(31, 0), 0x1af4, 0x7777, 0x060100, 0);
	for (int reg : regs)
		fn->wmask[reg >> 2] = ~0u;
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(31, 0));

	for (const auto &c : cases) {
		for (int reg : regs)
			fake_pci_set(fn, reg, 4, reg == 0xd0 ? 0x3 : 0);
		writel(0x01, (u8 __iomem *)window + HPTC);
		struct hpet_state saved = hpet_state_clear(false);
		force_hpet_address = 0xfed00000;
		force_hpet_resume_type = c.type;
		cached_dev = dev;
		rcba_base = (void __iomem *)window;
		ktest_log_start(&log);
		force_hpet_resume();
		hpet_state_restore(&saved);
		u32 now = c.reg == NO_REG ? readl((u8 __iomem *)window + HPTC) : fake_pci_get(fn, c.reg, 4);
		int lines = ktest_log_count(&log, "Force enabled HPET at resume");
		KTEST_EXPECT_MSG(t, now == c.after && lines == 1, "type %d: %#x, %d lines", c.type, now,
				 lines);
	}

	// Nothing forced, nothing to do.
	struct hpet_state saved = hpet_state_clear(false);
	fake_pci_set(fn, 0x44, 4, 0);
	cached_dev = dev;
	ktest_log_start(&log);
	force_hpet_resume();
	hpet_state_restore(&saved);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "HPET"), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0x44, 4), 0u);

	fake_pci_free(fp);
	kfree(window);
}

static void e7520_irq_balance(struct ktest *t)
{
	static const struct {
		u8 revision;
		u16 xtpr;     // device 8's register 0x4c
		bool pinned;  // affinity changes refused
		bool touched; // the host bridge's register 0xf4 was written
	} cases[] = {
		{ 0x09, 0x0000, true, true },
		{ 0x09, 0x2000, false, true },
		{ 0x0a, 0x0000, false, false },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *mch = fake_pci_add(fp, 0, PCI_DEVFN(0, 0), 0x8086, 0x3590, 0x060000, 0);
		struct fake_fn *dev8 = fake_pci_add(fp, 0, PCI_DEVFN(8, 0), 0x8086, 0x359b, 0x088000, 0);
		fake_pci_set(mch, PCI_CLASS_REVISION, 1, c.revision);
		fake_pci_set(mch, 0xf4, 1, 0x10);
		mch->wmask[0xf4 >> 2] = 0xff;
		fake_pci_set(dev8, 0x4c, 2, c.xtpr);
		KTEST_ASSERT(t, fake_pci_scan(fp));

		int affinity = no_irq_affinity;
		bool debug_off = noirqdebug;
		unsigned int writes = mch->writes;
		ktest_log_start(&log);
		pci_fixup_device(pci_fixup_final, fake_pci_dev(fp, 0, PCI_DEVFN(0, 0)));
		bool pinned = no_irq_affinity && !affinity;
		bool quiet = noirqdebug && !debug_off;
		no_irq_affinity = affinity;
		noirqdebug = debug_off;

		int lines = ktest_log_count(&log, "disabling irq balancing and affinity");
		KTEST_EXPECT_MSG(t, pinned == c.pinned && quiet == c.pinned &&
				 lines == (c.pinned ? 1 : 0),
				 "revision %#x xTPR %#x: pinned %d quiet %d, %d lines", c.revision, c.xtpr,
				 pinned, quiet, lines);
		// Device 8 is hidden again as the firmware had it.
		KTEST_EXPECT_EQ(t, fake_pci_get(mch, 0xf4, 1), 0x10u);
		KTEST_EXPECT_EQ(t, mch->writes != writes, c.touched);
		fake_pci_free(fp);
	}
}

static void amd_16h_scrubbers_off(struct ktest *t)
{
	static const struct {
		u32 r58, r5c, want58, want5c;
		unsigned int writes;
	} cases[] = {
		{ 0x0000011f, 0x00000003, 0x00000100, 0x00000002, 2 },
		{ 0x00000100, 0x00000002, 0x00000100, 0x00000002, 0 },
		{ 0x00000001, 0x00000000, 0x00000000, 0x00000000, 1 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(0x18, 3), 0x1022, 0x1533, 0x060000,
						  0x80);
		fake_pci_add(fp, 0, PCI_DEVFN(0x18, 0), 0x1022, 0x1530, 0x060000, 0x80);
		fake_pci_set(fn, 0x58, 4, c.r58);
		fake_pci_set(fn, 0x5c, 4, c.r5c);
		fn->wmask[0x58 >> 2] = fn->wmask[0x5c >> 2] = ~0u;
		KTEST_ASSERT(t, fake_pci_scan(fp));
		unsigned int writes = fn->writes;
		pci_fixup_device(pci_fixup_final, fake_pci_dev(fp, 0, PCI_DEVFN(0x18, 3)));
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x58, 4) == c.want58 &&
				 fake_pci_get(fn, 0x5c, 4) == c.want5c && fn->writes - writes == c.writes,
				 "%#x %#x: %#x %#x, %u writes", c.r58, c.r5c, fake_pci_get(fn, 0x58, 4),
				 fake_pci_get(fn, 0x5c, 4), fn->writes - writes);
		fake_pci_free(fp);
	}
}

KTEST_SUITE(x86_platform_quirks, KTEST_CASE(hpet_force_enable), KTEST_CASE(hpet_known_left_alone),
	    KTEST_CASE(ich_root_complex_register), KTEST_CASE(hpet_enabled_again_at_resume),
	    KTEST_CASE(e7520_irq_balance), KTEST_CASE(amd_16h_scrubbers_off));
