// The table of AMD northbridges: the nth miscellaneous-control function and the nth link
// function PCI lists form node n's northbridge. Built once, after the PCI scan (fs level), and
// read-only afterwards but for the GART flush, which gart_lock serialises, and the subcache
// reset values, saved on the first change (the sysfs writer's caller serialises those).
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/ioport.h>
#include <asm/amd_nb.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

#undef pr_fmt
#define pr_fmt(fmt) "amd_nb: " fmt

#define AMD_NB_VENDOR 0x1022
#define GART_FLUSH_WORD 0x9c
#define GART_FLUSH_BIT 0x1
#define L3_PARTITION_REG 0x1d4 // link function
#define L3_BAN_REG 0x1b8       // misc function
#define L3_BAN_BITS 0x180000   // bits 19-20

const struct pci_device_id amd_nb_misc_ids[] = {
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1103) }, // K8
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1203) }, // family 10h
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1603) }, // family 15h
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1403) }, // family 15h models 10h-1fh
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x141d) }, // family 15h models 30h-3fh
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1573) }, // family 15h models 60h-6fh
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1533) }, // family 16h
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1583) }, // family 16h models 30h-3fh
	{},
};

const struct pci_device_id amd_nb_link_ids[] = {
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1604) },
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x141e) },
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1574) },
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1534) },
	{ PCI_DEVICE(AMD_NB_VENDOR, 0x1584) },
	{},
};

const struct amd_nb_bus_dev_range amd_nb_bus_dev_ranges[] = {
	{ 0x00, 0x18, 0x20 },
	{ 0xff, 0x00, 0x20 },
	{ 0xfe, 0x00, 0x20 },
	{},
};

struct amd_northbridge_info amd_northbridges;

static DEFINE_SPINLOCK(gart_lock);

struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids)
{
	do {
		dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
		if (!dev)
			break;
	} while (!pci_match_id(ids, dev));
	return dev;
}

static u64 amd_nb_features(const struct amd_nb_cpu *cpu)
{
	u64 flags = 0;

	if (cpu->family == 0xf || cpu->family == 0x10 || (cpu->family == 0x15 && cpu->model < 0x10))
		flags |= AMD_NB_GART;
	// The L3 features need an L3.
	if (!cpu->l3)
		return flags;
	if (cpu->family == 0x10 && cpu->model >= 0x8 && (cpu->model > 0x9 || cpu->stepping >= 0x1))
		flags |= AMD_NB_L3_INDEX_DISABLE;
	if (cpu->family == 0x15)
		flags |= AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
	return flags;
}

int amd_northbridges_fill(struct amd_northbridge_info *info, const struct amd_nb_cpu *cpu)
{
	struct pci_dev *misc = NULL, *link = NULL;
	struct amd_northbridge *nb;
	u16 i, n = 0;

	while ((misc = next_northbridge(misc, amd_nb_misc_ids)) != NULL)
		n++;
	if (!n)
		return 0;
	nb = (struct amd_northbridge *)kcalloc(n, sizeof(*nb), GFP_KERNEL);
	if (!nb)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		// Each search hands on its reference: the table keeps one per function it holds.
		nb[i].misc = misc = next_northbridge(misc, amd_nb_misc_ids);
		pci_dev_get(misc);
		// Nodes without a link function (K8) have none; a search that ran out is not
		// started again from the first link, which is another node's.
		if (i == 0 || link) {
			nb[i].link = link = next_northbridge(link, amd_nb_link_ids);
			if (link)
				pci_dev_get(link);
		}
	}
	// The searches stopped at the last node's functions, whose own references they still hold.
	if (misc)
		pci_dev_put(misc);
	if (link)
		pci_dev_put(link);
	info->nb = nb;
	info->num = n;
	info->flags = amd_nb_features(cpu);
	return 0;
}

void amd_northbridges_free(struct amd_northbridge_info *info)
{
	for (u16 i = 0; i < info->num; i++) {
		pci_dev_put(info->nb[i].misc);
		pci_dev_put(info->nb[i].link);
	}
	kfree(info->nb);
	kfree(info->flush_words);
	*info = {};
}

int amd_cache_northbridges(void)
{
	struct amd_nb_cpu cpu = {
		.family = boot_cpu_data.x86,
		.model = boot_cpu_data.x86_model,
		.stepping = boot_cpu_data.x86_mask,
		.l3 = boot_cpu_data.extended_cpuid_level >= 0x80000006 && cpuid_edx(0x80000006),
	};

	if (amd_northbridges.num)
		return 0;
	return amd_northbridges_fill(&amd_northbridges, &cpu);
}

int amd_northbridges_cache_gart(struct amd_northbridge_info *info)
{
	if ((info->flags & AMD_NB_GART) != AMD_NB_GART)
		return 0;
	info->flush_words = (u32 *)kcalloc(info->num, sizeof(u32), GFP_KERNEL);
	if (!info->flush_words) {
		info->flags &= ~(u64)AMD_NB_GART;
		return -ENOMEM;
	}
	for (u16 i = 0; i < info->num; i++)
		pci_read_config_dword(info->nb[i].misc, GART_FLUSH_WORD, &info->flush_words[i]);
	return 0;
}

int amd_northbridges_flush_garts(struct amd_northbridge_info *info)
{
	unsigned long flags;
	int flushed = 0;

	if ((info->flags & AMD_NB_GART) != AMD_NB_GART)
		return 0;
	// All flushes start before any is awaited: the nodes work through them side by side.
	spin_lock_irqsave(&gart_lock, flags);
	for (u16 i = 0; i < info->num; i++) {
		pci_write_config_dword(info->nb[i].misc, GART_FLUSH_WORD,
				       info->flush_words[i] | GART_FLUSH_BIT);
		flushed++;
	}
	for (u16 i = 0; i < info->num; i++) {
		u32 w = 0;

		for (;;) {
			pci_read_config_dword(info->nb[i].misc, GART_FLUSH_WORD, &w);
			if (!(w & GART_FLUSH_BIT))
				break;
			cpu_relax();
		}
	}
	spin_unlock_irqrestore(&gart_lock, flags);
	return flushed;
}

void amd_flush_garts(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	if (!amd_northbridges_flush_garts(&amd_northbridges))
		pr_notice("nothing to flush?\n");
}

static int __init init_amd_nbs(void)
{
	if (amd_cache_northbridges() < 0)
		pr_notice("Cannot enumerate AMD northbridges\n");
	if (amd_northbridges_cache_gart(&amd_northbridges) < 0)
		pr_notice("Cannot initialize GART flush words, GART support disabled\n");
	return 0;
}
// After the PCI scan has listed the functions.
fs_initcall(init_amd_nbs);

// ---- the ECAM window the processor decodes -----------------------------------------------------

#define MSR_FAM10H_MMIO_CONF_BASE 0xc0010058
#define FAM10H_MMIO_CONF_ENABLE 0x1ull
#define FAM10H_MMIO_CONF_BUSRANGE(msr) (((msr) >> 2) & 0xf)
#define FAM10H_MMIO_CONF_BASE_MASK 0x0000fffffff00000ull // bits 20-47

struct resource *amd_get_mmconfig_range(struct resource *res)
{
	u64 msr;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0x10)
		return NULL;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &msr) || !(msr & FAM10H_MMIO_CONF_ENABLE))
		return NULL;
	res->flags = RES_FLAG_MEM;
	res->start = msr & FAM10H_MMIO_CONF_BASE_MASK;
	res->end = res->start + (1ull << (FAM10H_MMIO_CONF_BUSRANGE(msr) + 20)) - 1;
	return res;
}

// ---- L3 partitioning ---------------------------------------------------------------------------

int amd_nb_get_subcaches(const struct amd_northbridge *nb, unsigned int cuid)
{
	u32 mask = 0;

	pci_read_config_dword(nb->link, L3_PARTITION_REG, &mask);
	return (int)((mask >> (4 * cuid)) & 0xf);
}

int amd_nb_set_subcaches(const struct amd_northbridge *nb, unsigned int cuid, unsigned long mask,
			 struct amd_subcache_state *saved)
{
	u32 reg = 0;

	if (mask > 0xf)
		return -EINVAL;
	// The values the firmware left, to go back to once every subcache is enabled again.
	if (!saved->reset) {
		pci_read_config_dword(nb->link, L3_PARTITION_REG, &saved->reset);
		pci_read_config_dword(nb->misc, L3_BAN_REG, &saved->ban);
		saved->ban &= L3_BAN_BITS;
	}
	// BAN mode must be off while any subcache is disabled.
	if (mask != 0xf) {
		pci_read_config_dword(nb->misc, L3_BAN_REG, &reg);
		pci_write_config_dword(nb->misc, L3_BAN_REG, reg & ~(u32)L3_BAN_BITS);
	}
	u32 val = (u32)mask << (4 * cuid) | (0xfu ^ (1u << cuid)) << 26;
	pci_write_config_dword(nb->link, L3_PARTITION_REG, val);
	pci_read_config_dword(nb->link, L3_PARTITION_REG, &reg);
	if (reg == saved->reset) {
		pci_read_config_dword(nb->misc, L3_BAN_REG, &reg);
		pci_write_config_dword(nb->misc, L3_BAN_REG, (reg & ~(u32)L3_BAN_BITS) | saved->ban);
	}
	return 0;
}

int amd_get_subcaches(int cpu)
{
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));

	// A node past the table has no northbridge to ask.
	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || !nb)
		return 0;
	return amd_nb_get_subcaches(nb, cpu_data(cpu).compute_unit_id);
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
	static struct amd_subcache_state saved;
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));

	if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || !nb)
		return -EINVAL;
	return amd_nb_set_subcaches(nb, cpu_data(cpu).compute_unit_id, mask, &saved);
}

// Before the PCI core runs: the dword at configuration offset 0 (vendor in bits 0-15, device in
// bits 16-31) names a misc function.
bool early_is_amd_nb(u32 device)
{
	u32 vendor = device & 0xffff;

	device >>= 16;
	for (const struct pci_device_id *id = amd_nb_misc_ids; id->vendor; id++)
		if (vendor == id->vendor && device == id->device)
			return true;
	return false;
}
