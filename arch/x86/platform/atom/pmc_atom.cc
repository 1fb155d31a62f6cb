// The power-management controller of one Atom system-on-chip family: at start-up it gives the
// machine a power-off routine that writes the ACPI sleep registers directly, sets the wake
// events the chip may leave S0ix for, and shows in debugfs ("pmc_atom") which on-chip devices are
// disabled or in D3, which power islands are on, and how long the chip slept in each state.
// Everything is set up once and kept; the PCI device found is referenced for good.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/reboot.h>
#include <asm/io.h>
#include <asm/pmc_atom.h>

struct pmc_dev pmc_device;
u32 acpi_base_addr;

struct pmc_bit_map {
	const char *name;
	u32 bit_mask;
};

// Devices 0-31 are the bits of the first register of each pair, 32-35 the low bits of the second.
static const struct pmc_bit_map dev_map[] = {
	{ "0  - LPSS1_F0_DMA", 1u << 0 },       { "1  - LPSS1_F1_PWM1", 1u << 1 },
	{ "2  - LPSS1_F2_PWM2", 1u << 2 },      { "3  - LPSS1_F3_HSUART1", 1u << 3 },
	{ "4  - LPSS1_F4_HSUART2", 1u << 4 },   { "5  - LPSS1_F5_SPI", 1u << 5 },
	{ "6  - LPSS1_F6_Reserved", 1u << 6 },  { "7  - LPSS1_F7_Reserved", 1u << 7 },
	{ "8  - SCC_EMMC", 1u << 8 },           { "9  - SCC_SDIO", 1u << 9 },
	{ "10 - SCC_SDCARD", 1u << 10 },        { "11 - SCC_MIPI", 1u << 11 },
	{ "12 - HDA", 1u << 12 },               { "13 - LPE", 1u << 13 },
	{ "14 - OTG", 1u << 14 },               { "15 - USH", 1u << 15 },
	{ "16 - GBE", 1u << 16 },               { "17 - SATA", 1u << 17 },
	{ "18 - USB_EHCI", 1u << 18 },          { "19 - SEC", 1u << 19 },
	{ "20 - PCIE_PORT0", 1u << 20 },        { "21 - PCIE_PORT1", 1u << 21 },
	{ "22 - PCIE_PORT2", 1u << 22 },        { "23 - PCIE_PORT3", 1u << 23 },
	{ "24 - LPSS2_F0_DMA", 1u << 24 },      { "25 - LPSS2_F1_I2C1", 1u << 25 },
	{ "26 - LPSS2_F2_I2C2", 1u << 26 },     { "27 - LPSS2_F3_I2C3", 1u << 27 },
	{ "28 - LPSS2_F3_I2C4", 1u << 28 },     { "29 - LPSS2_F5_I2C5", 1u << 29 },
	{ "30 - LPSS2_F6_I2C6", 1u << 30 },     { "31 - LPSS2_F7_I2C7", 1u << 31 },
	{ "32 - SMB", 1u << 0 },                { "33 - OTG_SS_PHY", 1u << 1 },
	{ "34 - USH_SS_PHY", 1u << 2 },         { "35 - DFX", 1u << 3 },
};

static const struct pmc_bit_map pss_map[] = {
	{ "0  - GBE", 1u << 0 },         { "1  - SATA", 1u << 1 },       { "2  - HDA", 1u << 2 },
	{ "3  - SEC", 1u << 3 },         { "4  - PCIE", 1u << 4 },       { "5  - LPSS", 1u << 5 },
	{ "6  - LPE", 1u << 6 },         { "7  - DFX", 1u << 7 },        { "8  - USH_CTRL", 1u << 8 },
	{ "9  - USH_SUS", 1u << 9 },     { "10 - USH_VCCS", 1u << 10 },  { "11 - USH_VCCA", 1u << 11 },
	{ "12 - OTG_CTRL", 1u << 12 },   { "13 - OTG_VCCS", 1u << 13 },
	{ "14 - OTG_VCCA_CLK", 1u << 14 }, { "15 - OTG_VCCA", 1u << 15 }, { "16 - USB", 1u << 16 },
	{ "17 - USB_SUS", 1u << 17 },
};

static const struct pci_device_id pmc_pci_ids[] = {
	{ PCI_DEVICE(0x8086, PMC_DEVICE_ID) },
	{ 0 },
};

static u32 pmc_reg_read(struct pmc_dev *pmc, int reg_offset)
{
	return readl((u8 __iomem *)pmc->regmap + reg_offset);
}

static void pmc_reg_write(struct pmc_dev *pmc, int reg_offset, u32 val)
{
	writel(val, (u8 __iomem *)pmc->regmap + reg_offset);
}

void pmc_power_off(void)
{
	u16 pm1_cnt_port;
	u32 pm1_cnt_value;

	pr_info("pmc_atom: Preparing to enter system sleep state S5\n");
	pm1_cnt_port = (u16)(acpi_base_addr + PM1_CNT);
	pm1_cnt_value = inl(pm1_cnt_port) & 0xffff;
	pm1_cnt_value &= SLEEP_TYPE_MASK;
	pm1_cnt_value |= SLEEP_TYPE_S5 | SLEEP_ENABLE;
	outl(pm1_cnt_value, pm1_cnt_port);
}

static void pmc_hw_reg_setup(struct pmc_dev *pmc)
{
	pmc_reg_write(pmc, PMC_S0IX_WAKE_EN, PMC_WAKE_EN_SETTING);
}

static int pmc_dev_state_show(struct seq_file *s, void *)
{
	struct pmc_dev *pmc = (struct pmc_dev *)s->private_;
	u32 func_dis = pmc_reg_read(pmc, PMC_FUNC_DIS);
	u32 func_dis_2 = pmc_reg_read(pmc, PMC_FUNC_DIS_2);
	u32 d3_sts_0 = pmc_reg_read(pmc, PMC_D3_STS_0);
	u32 d3_sts_1 = pmc_reg_read(pmc, PMC_D3_STS_1);

	for (size_t i = 0; i < ARRAY_SIZE(dev_map); i++) {
		u32 dis = i < 32 ? func_dis : func_dis_2;
		u32 d3 = i < 32 ? d3_sts_0 : d3_sts_1;

		seq_printf(s, "Dev: %-32s\tState: %s [%s]\n", dev_map[i].name,
			   dev_map[i].bit_mask & dis ? "Disabled" : "Enabled ",
			   dev_map[i].bit_mask & d3 ? "D3" : "D0");
	}
	return 0;
}

static int pmc_pss_state_show(struct seq_file *s, void *)
{
	struct pmc_dev *pmc = (struct pmc_dev *)s->private_;
	u32 pss = pmc_reg_read(pmc, PMC_PSS);

	for (size_t i = 0; i < ARRAY_SIZE(pss_map); i++)
		seq_printf(s, "Island: %-32s\tState: %s\n", pss_map[i].name,
			   pss_map[i].bit_mask & pss ? "Off" : "On");
	return 0;
}

static int pmc_sleep_tmr_show(struct seq_file *s, void *)
{
	struct pmc_dev *pmc = (struct pmc_dev *)s->private_;
	// In 64 bits: a counter of 2^27 ticks is already 2^32 us.
	u64 s0ir = (u64)pmc_reg_read(pmc, PMC_S0IR_TMR) << PMC_TMR_SHIFT;
	u64 s0i1 = (u64)pmc_reg_read(pmc, PMC_S0I1_TMR) << PMC_TMR_SHIFT;
	u64 s0i2 = (u64)pmc_reg_read(pmc, PMC_S0I2_TMR) << PMC_TMR_SHIFT;
	u64 s0i3 = (u64)pmc_reg_read(pmc, PMC_S0I3_TMR) << PMC_TMR_SHIFT;
	u64 s0 = (u64)pmc_reg_read(pmc, PMC_S0_TMR) << PMC_TMR_SHIFT;

	seq_printf(s, "S0IR Residency:\t%lldus\n", (long long)s0ir);
	seq_printf(s, "S0I1 Residency:\t%lldus\n", (long long)s0i1);
	seq_printf(s, "S0I2 Residency:\t%lldus\n", (long long)s0i2);
	seq_printf(s, "S0I3 Residency:\t%lldus\n", (long long)s0i3);
	seq_printf(s, "S0   Residency:\t%lldus\n", (long long)s0);
	return 0;
}

static int pmc_dev_state_open(struct inode *inode, struct file *file)
{
	return single_open(file, pmc_dev_state_show, inode->i_private);
}

static int pmc_pss_state_open(struct inode *inode, struct file *file)
{
	return single_open(file, pmc_pss_state_show, inode->i_private);
}

static int pmc_sleep_tmr_open(struct inode *inode, struct file *file)
{
	return single_open(file, pmc_sleep_tmr_show, inode->i_private);
}

static const struct file_operations pmc_dev_state_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pmc_dev_state_open,
	.release = single_release,
};

static const struct file_operations pmc_pss_state_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pmc_pss_state_open,
	.release = single_release,
};

static const struct file_operations pmc_sleep_tmr_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pmc_sleep_tmr_open,
	.release = single_release,
};

static int pmc_dbgfs_register(struct pmc_dev *pmc, struct pci_dev *pdev)
{
	static const struct {
		const char *name;
		const struct file_operations *fops;
		const char *failed;
	} files[] = {
		{ "dev_state", &pmc_dev_state_ops, "dev_state register failed\n" },
		{ "pss_state", &pmc_pss_state_ops, "pss_state register failed\n" },
		{ "sleep_state", &pmc_sleep_tmr_ops, "sleep_state register failed\n" },
	};
	struct dentry *dir = debugfs_create_dir("pmc_atom", NULL);

	if (IS_ERR_OR_NULL(dir))
		return -ENOMEM;
	for (const auto &f : files) {
		struct dentry *file = debugfs_create_file(f.name, 0444, dir, pmc, f.fops);

		if (IS_ERR_OR_NULL(file)) {
			dev_err(&pdev->dev, "%s", f.failed);
			debugfs_remove_recursive(dir);
			return -ENODEV;
		}
	}
	pmc->dbgfs_dir = dir;
	return 0;
}

static int pmc_setup_dev(struct pci_dev *pdev)
{
	struct pmc_dev *pmc = &pmc_device;
	int ret;

	pci_read_config_dword(pdev, ACPI_BASE_ADDR_OFFSET, &acpi_base_addr);
	acpi_base_addr &= ACPI_BASE_ADDR_MASK;
	// A routine already installed (ACPI's) stays; without an I/O base there is nothing to write.
	if (acpi_base_addr != 0 && !pm_power_off)
		pm_power_off = pmc_power_off;

	pci_read_config_dword(pdev, PMC_BASE_ADDR_OFFSET, &pmc->base_addr);
	pmc->base_addr &= PMC_BASE_ADDR_MASK;
	pmc->regmap = ioremap_nocache(pmc->base_addr, PMC_MMIO_REG_LEN);
	if (!pmc->regmap) {
		dev_err(&pdev->dev, "error: ioremap failed\n");
		return -ENOMEM;
	}
	pmc_hw_reg_setup(pmc);

	ret = pmc_dbgfs_register(pmc, pdev);
	if (ret) {
		iounmap(pmc->regmap);
		pmc->regmap = NULL;
	}
	return ret;
}

int pmc_atom_init(void)
{
	struct pci_dev *pdev = NULL;

	for_each_pci_dev(pdev) {
		if (pci_match_id(pmc_pci_ids, pdev))
			return pmc_setup_dev(pdev);
	}
	return -ENODEV;
}
device_initcall(pmc_atom_init);
