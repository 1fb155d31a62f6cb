// The Atom power-management controller on a fake PCI function whose register window lies in the
// VGA frame buffer: the three debug files from the registers' bits and counters, the wake-enable
// value, the power-off routine's PM1 control value on the machine's own ACPI block, and what the
// start-up leaves when the I/O base is missing, the routine was already set, there is no PMC or
// the window cannot be mapped.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/debugfs.h>
#include <norvo/reboot.h>
#include <asm/io.h>
#include <asm/pmc_atom.h>
#include "../../../../drivers/pci/pci_fixture.h"

#define DBG "/kt-pmc"
#define PMC_DEVFN PCI_DEVFN(0x1a, 0)
#define FB_OFFSET 0x800000 // clear of the other suites' windows in the frame buffer

static bool debugfs_mounted(struct ktest *t)
{
	static bool mounted;

	if (!mounted) {
		sys_mkdir(ktest_user_str(DBG), 0755);
		mounted = sys_mount(ktest_user_str("debugfs"), ktest_user_str(DBG),
				    ktest_user_str("debugfs"), 0, nullptr) == 0;
	}
	KTEST_EXPECT(t, mounted);
	return mounted;
}

// Physical address of the fake register window, 0 when the machine has no VGA frame buffer.
static u32 fake_window(void)
{
	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, NULL);
	u32 fb = vga ? (u32)pci_resource_start(vga, 0) : 0;

	pci_dev_put(vga);
	return fb ? fb + FB_OFFSET : 0;
}

// The machine's ACPI I/O block: the PIIX4 power-management function's base.
static u32 piix4_pm_base(void)
{
	struct pci_dev *pm = pci_get_device(0x8086, 0x7113, NULL);
	u32 base = 0;

	if (pm)
		pci_read_config_dword(pm, 0x40, &base);
	pci_dev_put(pm);
	return base & 0xffc0;
}

static struct fake_pci *fake_pmc(u32 cfg40, u32 cfg44)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	struct fake_fn *fn = fake_pci_add(fp, 0, PMC_DEVFN, 0x8086, PMC_DEVICE_ID, 0x0c8000, 0);
	if (!fn || (fake_pci_set(fn, 0x40, 4, cfg40), fake_pci_set(fn, 0x44, 4, cfg44), false) ||
	    !fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	return fp;
}

// Undoes the start-up, which on a real machine is kept for good.
static void pmc_undo(void (*saved_power_off)(void))
{
	debugfs_remove_recursive(pmc_device.dbgfs_dir);
	if (pmc_device.regmap)
		iounmap(pmc_device.regmap);
	pmc_device = {};
	acpi_base_addr = 0;
	pm_power_off = saved_power_off;
}

static void pmc_debug_files_and_power_off(struct ktest *t)
{
	KTEST_BIG(char, text, 4096);
	u32 win = fake_window(), pmbase = piix4_pm_base();

	KTEST_ASSERT(t, win && pmbase && !(pmbase & 0x1ff));
	KTEST_ASSERT(t, debugfs_mounted(t));
	u8 __iomem *regs = (u8 __iomem *)ioremap_nocache(win, PMC_MMIO_REG_LEN);
	KTEST_ASSERT(t, regs);
	static const struct {
		int reg;
		u32 val;
	} preset[] = {
		{ PMC_FUNC_DIS, 1u << 3 | 1u << 31 }, { PMC_FUNC_DIS_2, 1u << 1 },
		{ PMC_D3_STS_0, 1u << 3 },             { PMC_D3_STS_1, 1u << 3 },
		{ PMC_S0IX_WAKE_EN, 0 },               { PMC_PSS, 1u << 0 | 1u << 17 },
		{ PMC_S0IR_TMR, 0x08000000 },          { PMC_S0I1_TMR, 1 },
		{ PMC_S0I2_TMR, 0 },                   { PMC_S0I3_TMR, 1000 },
		{ PMC_S0_TMR, 0xffffffff },
	};
	for (const auto &p : preset)
		writel(p.val, regs + p.reg);

	void (*saved)(void) = pm_power_off;
	pm_power_off = NULL;
	// The low bits of both words are not part of the addresses.
	struct fake_pci *fp = fake_pmc(pmbase | 0x1, win | 0x1ff);
	KTEST_ASSERT(t, fp);
	KTEST_EXPECT_EQ(t, pmc_atom_init(), 0);
	KTEST_EXPECT(t, pm_power_off == pmc_power_off);
	KTEST_EXPECT_EQ(t, acpi_base_addr, pmbase);
	KTEST_EXPECT_EQ(t, pmc_device.base_addr, win);
	KTEST_EXPECT_EQ(t, readl(regs + PMC_S0IX_WAKE_EN), 0xffe3ffcfu);

	static const char *const files[] = { "dev_state", "pss_state", "sleep_state" };
	for (const char *f : files) {
		char path[48];
		snprintf(path, sizeof(path), DBG "/pmc_atom/%s", f);
		KTEST_EXPECT_MSG(t, (ktest_mode_of(path) & 0777) == 0444, "%s", f);
	}

	KTEST_ASSERT(t, ktest_read_file(DBG "/pmc_atom/dev_state", text, sizeof(text)) > 0);
	static const char *const dev_lines[] = {
		"Dev: 0  - LPSS1_F0_DMA               \tState: Enabled  [D0]\n",
		"Dev: 3  - LPSS1_F3_HSUART1           \tState: Disabled [D3]\n",
		"Dev: 28 - LPSS2_F3_I2C4              \tState: Enabled  [D0]\n",
		"Dev: 31 - LPSS2_F7_I2C7              \tState: Disabled [D0]\n",
		"Dev: 33 - OTG_SS_PHY                 \tState: Disabled [D0]\n",
		"Dev: 35 - DFX                        \tState: Enabled  [D3]\n",
	};
	for (const char *l : dev_lines)
		KTEST_EXPECT_MSG(t, strstr(text, l), "missing: %s", l);
	int lines = 0;
	for (const char *p = text; (p = strchr(p, '\n')); p++)
		lines++;
	KTEST_EXPECT_EQ(t, lines, 36);
	// Device 3 of the second register is not device 3 of the first.
	KTEST_EXPECT(t, strstr(text, "Dev: 3  - LPSS1_F3_HSUART1") < strstr(text, "Dev: 4  - "));

	KTEST_ASSERT(t, ktest_read_file(DBG "/pmc_atom/pss_state", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, !strncmp(text, "Island: 0  - GBE                        \tState: Off\n"
				       "Island: 1  - SATA                       \tState: On\n",
				 strlen("Island: 0  - GBE                        \tState: Off\n"
					"Island: 1  - SATA                       \tState: On\n")));
	KTEST_EXPECT(t, strstr(text, "Island: 17 - USB_SUS                    \tState: Off\n"));
	KTEST_EXPECT(t, strstr(text, "Island: 16 - USB                        \tState: On\n"));

	KTEST_ASSERT(t, ktest_read_file(DBG "/pmc_atom/sleep_state", text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text,
			   "S0IR Residency:\t4294967296us\n"
			   "S0I1 Residency:\t32us\n"
			   "S0I2 Residency:\t0us\n"
			   "S0I3 Residency:\t32000us\n"
			   "S0   Residency:\t137438953440us\n");

	// QEMU's ACPI block takes only 16-bit accesses: the routine's 32-bit read and write go to
	// the configuration address latch instead, which keeps all 32 bits. Bits 8, 9 and 12 go, the
	// sleep type and enable bits come, the upper half is dropped.
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	u32 saved_cf8 = inl(0xcf8);
	outl(0x80001301u, 0xcf8);
	acpi_base_addr = 0xcf8 - PM1_CNT;
	struct ktest_log log;
	ktest_log_start(&log);
	pmc_power_off();
	u32 value = inl(0xcf8);
	outl(saved_cf8, 0xcf8);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	KTEST_EXPECT_EQ(t, value, 0x3c01u);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "pmc_atom: Preparing to enter system sleep state S5"),
			1);

	pmc_undo(saved);
	iounmap(regs);
	fake_pci_free(fp);
}

static void power_off_sample(void)
{
}

static void pmc_start_up_outcomes(struct ktest *t)
{
	enum { WIN, RAM, NONE };
	static const struct {
		const char *what;
		u32 cfg40;
		int where; // the register window: in the frame buffer, in RAM, or no PMC at all
		bool preset;
		int want;
		int want_power_off; // 0: none, 1: the PMC's, 2: the preset one
		bool want_dir;
	} cases[] = {
		{ "I/O base below 0x200", 0x1ff, WIN, false, 0, 0, true },
		{ "ACPI's routine already set", 0x600, WIN, true, 0, 2, true },
		{ "window in RAM cannot be mapped", 0x600, RAM, false, -ENOMEM, 1, false },
		{ "no PMC", 0x600, NONE, false, -ENODEV, 0, false },
	};
	u32 win = fake_window();

	KTEST_ASSERT(t, win);
	KTEST_ASSERT(t, debugfs_mounted(t));
	for (const auto &c : cases) {
		void (*saved)(void) = pm_power_off;
		pm_power_off = c.preset ? power_off_sample : NULL;
		struct fake_pci *fp = NULL;
		if (c.where != NONE) {
			fp = fake_pmc(c.cfg40, c.where == WIN ? win : 0x00100000);
			KTEST_ASSERT(t, fp);
		}
		struct ktest_log log;
		ktest_log_start(&log);
		// Mapping RAM warns once a boot: whether this case is the one that warns depends
		// on the suites run before it.
		if (c.where == RAM)
			KTEST_FAULT_BEGIN(t);
		int rc = pmc_atom_init();
		if (c.where == RAM)
			KTEST_FAULT_END(t);
		KTEST_EXPECT_MSG(t, rc == c.want, "%s: %d", c.what, rc);
		void (*want)(void) = c.want_power_off == 1 ? pmc_power_off
				     : c.want_power_off == 2 ? power_off_sample
							     : NULL;
		KTEST_EXPECT_MSG(t, pm_power_off == want, "%s: power-off routine", c.what);
		KTEST_EXPECT_MSG(t, S_ISDIR(ktest_mode_of(DBG "/pmc_atom")) == c.want_dir,
				 "%s: directory", c.what);
		if (c.where == RAM) {
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "error: ioremap failed"), 1);
			KTEST_EXPECT(t, pmc_device.regmap == NULL);
		}
		pmc_undo(saved);
		fake_pci_free(fp);
	}
}

KTEST_SUITE(pmc_atom, KTEST_CASE(pmc_debug_files_and_power_off), KTEST_CASE(pmc_start_up_outcomes));
