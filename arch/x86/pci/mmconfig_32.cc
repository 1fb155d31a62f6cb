// ECAM access for the 32-bit kernel: no permanent mapping of the windows, one fixed-map page that
// is pointed at the function being accessed. The page and the CPU of the last mapping are
// remembered so that repeated accesses to one function cost no page-table update. Everything
// here runs under `pci_config_lock`.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/smp.h>
#include <asm/pci_x86.h>
#include <asm/fixmap.h>
#include <asm/io.h>

static u32 mmcfg_last_accessed_device;
static int mmcfg_last_accessed_cpu;

static u32 get_base_addr(unsigned int seg, int bus, unsigned int)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup((int)seg, bus);

	if (cfg && cfg->address < (1ULL << 32))
		return (u32)cfg->address;
	return 0;
}

static void pci_exp_set_dev_base(u32 base, int bus, unsigned int devfn)
{
	u32 dev_base = base | ((u32)bus << 20) | (devfn << 12);
	int cpu = smp_processor_id();

	if (dev_base != mmcfg_last_accessed_device || cpu != mmcfg_last_accessed_cpu) {
		mmcfg_last_accessed_device = dev_base;
		mmcfg_last_accessed_cpu = cpu;
		set_fixmap_nocache(FIX_PCIE_MCFG, dev_base);
	}
}

static int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len,
			  u32 *value)
{
	unsigned long flags;
	u32 base;

	if ((bus > 255) || (devfn > 255) || (reg > 4095) || reg < 0) {
err:
		*value = ~0u;
		return -EINVAL;
	}
	base = get_base_addr(seg, (int)bus, devfn);
	if (!base)
		goto err;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	pci_exp_set_dev_base(base, (int)bus, devfn);
	const volatile u8 __iomem *mmcfg_virt_addr = (const volatile u8 __iomem *)fix_to_virt(FIX_PCIE_MCFG);
	switch (len) {
	case 1:
		*value = readb(mmcfg_virt_addr + reg);
		break;
	case 2:
		*value = readw(mmcfg_virt_addr + reg);
		break;
	case 4:
		*value = readl(mmcfg_virt_addr + reg);
		break;
	}
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

static int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len,
			   u32 value)
{
	unsigned long flags;
	u32 base;

	if ((bus > 255) || (devfn > 255) || (reg > 4095) || reg < 0)
		return -EINVAL;
	base = get_base_addr(seg, (int)bus, devfn);
	if (!base)
		return -EINVAL;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	pci_exp_set_dev_base(base, (int)bus, devfn);
	volatile u8 __iomem *mmcfg_virt_addr = (volatile u8 __iomem *)fix_to_virt(FIX_PCIE_MCFG);
	switch (len) {
	case 1:
		writeb((u8)value, mmcfg_virt_addr + reg);
		break;
	case 2:
		writew((u16)value, mmcfg_virt_addr + reg);
		break;
	case 4:
		writel(value, mmcfg_virt_addr + reg);
		break;
	}
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const struct pci_raw_ops pci_mmcfg = {
	.read = pci_mmcfg_read,
	.write = pci_mmcfg_write,
};

int pci_mmcfg_arch_map(struct pci_mmcfg_region *)
{
	return 0;
}

void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *)
{
	unsigned long flags;

	// The next access maps its page afresh: the region it lay in may be gone.
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	mmcfg_last_accessed_device = 0;
	mmcfg_last_accessed_cpu = 0;
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
}
