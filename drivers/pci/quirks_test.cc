// Quirks that rewrite a chip's own registers while it is scanned, against the fake
// configuration space: the mode bits JMicron's function 0 sets for each chip, the Ricoh card
// readers' proprietary MMC function switched off through their write-enable windows, and the
// devices that only some machines' firmware breaks, on a machine identity of the test's own.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/dmi.h>
#include <asm/page.h>
#include "pci_fixture.h"

static void jmicron_function_layout(struct ktest *t)
{
	static const struct {
		u16 device;
		u8 fn;
		u32 conf1, conf5;           // before
		u32 want_conf1, want_conf5; // after
	} cases[] = {
		// Every bit the quirk owns starts set: it clears them, then sets the chip's mode.
		{ 0x2360, 0, 0xffffffff, 0xffffffff, 0xff32adfd, 0xfeffffff },
		{ 0x2363, 0, 0xffffffff, 0xffffffff, 0xfff2adff, 0xfeffffff },
		{ 0x2366, 0, 0x00000000, 0x00000000, 0x00c2a1b3, 0x01000000 },
		{ 0x2368, 0, 0x00cff302, 0x01000000, 0x00c00000, 0x00000000 },
		// Function 1 is left alone.
		{ 0x2363, 1, 0x00cff302, 0x01000000, 0x00cff302, 0x01000000 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		if (c.fn)
			fake_pci_add(fp, 0, PCI_DEVFN(3, 0), 0x197b, c.device, 0x010601, 0x80);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(3, c.fn), 0x197b, c.device,
						  0x010601, 0x80);
		fake_pci_set(fn, 0x40, 4, c.conf1);
		fake_pci_set(fn, 0x80, 4, c.conf5);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x40, 4) == c.want_conf1 &&
				 fake_pci_get(fn, 0x80, 4) == c.want_conf5,
				 "197b:%04x fn %u: %#x %#x", c.device, c.fn, fake_pci_get(fn, 0x40, 4),
				 fake_pci_get(fn, 0x80, 4));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(3, c.fn));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, dev->class_, 0x010601u);
		KTEST_EXPECT_EQ(t, dev->multifunction, 1u);
		fake_pci_free(fp);
	}
}

static void ricoh_mmc_disabled(struct ktest *t)
{
	static const struct {
		u16 device;
		u8 disable;		// the disable register before
		int notices;		// "disabled" notices expected
		bool frequency;		// the 50 MHz change expected
	} cases[] = {
		{ 0x0476, 0x00, 1, false },
		{ 0x0476, 0x02, 0, false }, // already off: the window is not touched
		{ 0x0832, 0x00, 1, false },
		{ 0xe822, 0x01, 1, true },
		{ 0xe823, 0x02, 0, true },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		const bool cardbus = c.device == 0x0476;
		const int disable_reg = cardbus ? 0xb7 : 0xcb;
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(4, 0), 0x1180, c.device, 0x088000,
						  0x80);
		// The write-enable registers hold values of their own, which must come back.
		fake_pci_set(fn, 0x8c, 4, 0x5a3c1100);
		fake_pci_set(fn, 0xc8, 4, 0x00110000);
		fake_pci_set(fn, disable_reg, 1, c.disable);
		ktest_log_start(&log);
		KTEST_ASSERT(t, fake_pci_scan(fp));

		KTEST_EXPECT_MSG(t, fake_pci_get(fn, disable_reg, 1) == (c.disable | 0x02u),
				 "%04x: disable %#x", c.device, fake_pci_get(fn, disable_reg, 1));
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x8c, 4) == 0x5a3c1100u &&
				 (fake_pci_get(fn, 0xc8, 4) & 0x00ff0000u) == 0x00110000u,
				 "%04x: windows %#x %#x", c.device, fake_pci_get(fn, 0x8c, 4),
				 fake_pci_get(fn, 0xc8, 4));
		const char *via = cardbus ? "proprietary Ricoh MMC controller disabled (via cardbus function)"
					  : "proprietary Ricoh MMC controller disabled (via firewire function)";
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, via), c.notices);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "MMC cards are now supported by standard SDHCI controller"),
				c.notices);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "MMC controller base frequency changed to 50Mhz."),
				c.frequency ? 1 : 0);
		if (c.frequency) {
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0xe1, 1), 0x32u);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0xf9, 1), 0u);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0xfc, 1), 0u);
		}
		fake_pci_free(fp);
	}
}

// ---- machine identities --------------------------------------------------------------------

static u8 identity_table[160];

// The firmware tables of a machine that names itself by vendor, product and version alone: one
// system structure and the end mark, behind a legacy entry point.
static bool dmi_identity(const char *vendor, const char *product, const char *version)
{
	static const u8 system[8] = { 1, 8, 0x00, 0x01, 1, 2, 3, 0 };
	static const u8 end[4] = { 127, 4, 0xff, 0xfe };
	const char *strs[] = { vendor, product, version };
	u32 len = 0, pa = (u32)__pa(identity_table);
	u8 w[32] = {}, sum = 0;

	memset(identity_table, 0, sizeof(identity_table));
	memcpy(identity_table, system, sizeof(system));
	len = sizeof(system);
	for (const char *str : strs) {
		strcpy((char *)identity_table + len, str);
		len += (u32)strlen(str) + 1;
	}
	len++;
	memcpy(identity_table + len, end, sizeof(end));
	len += sizeof(end) + 2;

	memcpy(w + 16, "_DMI_", 5);
	w[16 + 6] = (u8)len;
	w[16 + 7] = (u8)(len >> 8);
	memcpy(w + 16 + 8, &pa, 4);
	w[16 + 12] = 2;
	w[16 + 14] = 0x28;
	for (int i = 16; i < 16 + 15; i++)
		sum = (u8)(sum + w[i]);
	w[16 + 5] = (u8)-sum;
	dmi_reset_for_test();
	return dmi_scan_window(w) == 0;
}

// The machine's own tables again, for whatever runs after.
static void dmi_identity_restore(void)
{
	dmi_reset_for_test();
	dmi_scan_machine();
	dmi_memdev_walk();
}

struct machine {
	const char *vendor, *product, *version;
};

static void toshiba_firewire_restored(struct ktest *t)
{
	static const struct {
		struct machine m;
		bool quirk;
	} cases[] = {
		{ { "TOSHIBA", "Satellite 5100", "PS510E-02N" }, true },
		{ { "TOSHIBA", "Satellite A40", "PSA40U-123" }, true },
		// Another Toshiba, and another maker's PS5.
		{ { "TOSHIBA", "Tecra M2", "PTM20E" }, false },
		{ { "QEMU", "Standard PC", "PS5" }, false },
	};

	for (const auto &c : cases) {
		KTEST_ASSERT(t, dmi_identity(c.m.vendor, c.m.product, c.m.version));
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(6, 0), 0x104c, 0x8032, 0x0c0010, 0);
		fake_pci_bar(fn, 0, 0x800, 0, 0x80001000);
		fake_pci_bar(fn, 1, 0x4000, 0, 0x80004000);
		fake_pci_set(fn, PCI_CACHE_LINE_SIZE, 2, 0x4008);
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 11);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(6, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, (dev->current_state == 4) == c.quirk, "%s %s: state %d",
				 c.m.vendor, c.m.version, dev->current_state);

		// The firmware loses the configuration while the function is powered down.
		const unsigned int irq = dev->irq;
		fake_pci_set(fn, PCI_CACHE_LINE_SIZE, 2, 0);
		fake_pci_set(fn, PCI_BASE_ADDRESS_0, 4, 0);
		fake_pci_set(fn, PCI_BASE_ADDRESS_0 + 4, 4, 0);
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 5);
		pci_fixup_device(pci_fixup_enable, dev);
		const u32 want_cls = c.quirk ? 0x4008 : 0, want_bar0 = c.quirk ? 0x80001000 : 0;
		const u32 want_bar1 = c.quirk ? 0x80004000 : 0;
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, PCI_CACHE_LINE_SIZE, 2) == want_cls &&
				 fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4) == want_bar0 &&
				 fake_pci_get(fn, PCI_BASE_ADDRESS_0 + 4, 4) == want_bar1,
				 "%s %s: %#x %#x %#x", c.m.vendor, c.m.version,
				 fake_pci_get(fn, PCI_CACHE_LINE_SIZE, 2),
				 fake_pci_get(fn, PCI_BASE_ADDRESS_0, 4),
				 fake_pci_get(fn, PCI_BASE_ADDRESS_0 + 4, 4));
		KTEST_EXPECT_EQ(t, dev->irq, c.quirk ? 5u : irq);
		fake_pci_free(fp);
	}
	dmi_identity_restore();
}

static void msi_k8t_sound_unhidden(struct ktest *t)
{
	static const struct {
		struct machine m;
		bool stuck;	// the hiding bit cannot be written
		u8 want;	// register 0x50 afterwards
		const char *line;
	} cases[] = {
		{ { "MSI", "MS-6702E", "1.0" }, false, 0x01,
		  "Detected MSI K8T Neo2-FIR; enabled onboard soundcard" },
		{ { "MSI", "MS-6702E", "1.0" }, true, 0x41,
		  "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!" },
		{ { "MSI", "MS-7000", "1.0" }, false, 0x41, NULL },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		KTEST_ASSERT(t, dmi_identity(c.m.vendor, c.m.product, c.m.version));
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(7, 0), 0x1106, 0x3227, 0x060100, 0);
		fake_pci_set(fn, 0x50, 1, 0x41);
		if (c.stuck)
			fn->wmask[0x50 >> 2] &= ~0x40u;
		ktest_log_start(&log);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x50, 1) == c.want, "%s stuck %d: %#x", c.m.product,
				 c.stuck, fake_pci_get(fn, 0x50, 1));
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Detected MSI K8T Neo2-FIR"), c.line ? 1 : 0);
		if (c.line)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.line), 1);
		fake_pci_free(fp);
	}
	dmi_identity_restore();
}

KTEST_SUITE(pci_chip_quirks, KTEST_CASE(jmicron_function_layout), KTEST_CASE(ricoh_mmc_disabled),
	    KTEST_CASE(toshiba_firewire_restored), KTEST_CASE(msi_k8t_sound_unhidden));
