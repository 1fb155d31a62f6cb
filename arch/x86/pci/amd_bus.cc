// What AMD north bridges say about the root buses before any is scanned: the bus ranges each
// node and HyperTransport link decodes and, on processors up to family 11h, the I/O and memory
// windows routed to each (the rest going to the default link); and the switch that lets the
// 0xCF8 mechanism reach extended configuration space.
//
// Outside input from here: the bridge's routing registers, taken as the chipset gives them;
// windows are only ever clipped to what the kernel can address. Start-up code, one CPU.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <norvo/range.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/notifier.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <asm/amd_nb.h>
#include "bus_numa.h"
#include "amd_bus.h"

#define AMD_VENDOR 0x1022
#define AMD_NB_F0_NODE_ID 0x60
#define AMD_NB_F0_UNIT_ID 0x64
#define AMD_NB_F1_CONFIG_MAP_REG 0xe0
#define AMD_NB_F1_CONFIG_MAP_RANGES 4
#define RANGE_NUM 16

#define MSR_K8_SYSCFG 0xc0010010
#define MSR_K8_TOP_MEM1 0xc001001a
#define MSR_K8_TOP_MEM2 0xc001001d
#define MSR_AMD64_NB_CFG 0xc001001f
#define SYSCFG_TOM2_ENABLE (1ull << 21)
#define TOP_MEM_MASK 0xffffff800000ull
#define ENABLE_CF8_EXT_CFG (1ull << 46)

// The north bridges this code knows, at function 0 of (bus, device).
static const struct {
	u8 bus, slot;
	u16 device;
} hb_probes[] __initconst = {
	{ 0, 0x18, 0x1100 }, // K8
	{ 0, 0x18, 0x1200 }, // family 10h
	{ 0xff, 0, 0x1200 }, // family 10h
	{ 0, 0x18, 0x1300 }, // family 11h
	{ 0, 0x18, 0x1600 }, // family 15h
};

static struct pci_root_info *find_pci_root_info(int node, int link)
{
	struct pci_root_info *info;

	list_for_each_entry(info, &pci_root_infos, list)
		if (info->node == node && info->link == link)
			return info;
	return NULL;
}

// The memory windows, with the processor's ECAM window cut out of them.
static void amd_bus_mmio(const struct amd_bus_access *a, u8 bus, u8 slot, struct range *range)
{
	u64 mmconf_start = 0, mmconf_end = 0;

	if (a->mmconf) {
		printk(KERN_DEBUG "Fam 10h mmconf %pR\n", a->mmconf);
		mmconf_start = a->mmconf->start;
		mmconf_end = a->mmconf->end;
		subtract_range(range, RANGE_NUM, mmconf_start, mmconf_end + 1);
	}
	for (int i = 0; i < 8; i++) {
		u32 reg = a->read(bus, slot, 1, (u8)(0x80 + (i << 3)));

		if (!(reg & 3))
			continue;
		u64 start = (u64)(reg & 0xffffff00) << 8; // address bits 39:16 in 31:8
		reg = a->read(bus, slot, 1, (u8)(0x84 + (i << 3)));
		int node = reg & 0x07, link = (reg >> 4) & 0x03;
		u64 end = (u64)(reg & 0xffffff00) << 8 | 0xffff;
		struct pci_root_info *info = find_pci_root_info(node, link);
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: mmio [%llx, %llx]", node, link, start, end);
		// Some firmware routes a window across the ECAM window: that part is not the bus's.
		if (mmconf_end) {
			bool changed = false;
			u64 endx = 0;

			if (start >= mmconf_start && start <= mmconf_end) {
				start = mmconf_end + 1;
				changed = true;
			}
			if (end >= mmconf_start && end <= mmconf_end) {
				end = mmconf_start - 1;
				changed = true;
			}
			if (start < mmconf_start && end > mmconf_end) {
				endx = mmconf_start - 1;
				update_res(info, start, endx, RES_FLAG_MEM, 0);
				subtract_range(range, RANGE_NUM, start, endx + 1);
				printk(KERN_CONT " ==> [%llx, %llx]", start, endx);
				start = mmconf_end + 1;
				changed = true;
			}
			if (changed) {
				if (start > end) {
					printk(KERN_CONT "%s\n", endx ? "" : " ==> none");
					continue;
				}
				printk(KERN_CONT " %s [%llx, %llx]", endx ? "and" : "==>", start, end);
			}
		}
		update_res(info, cap_resource(start), cap_resource(end), RES_FLAG_MEM, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
		printk(KERN_CONT "\n");
	}
}

int amd_bus_read_ranges(const struct amd_bus_access *a)
{
	struct pci_root_info *info;
	struct range range[RANGE_NUM];
	u8 bus = 0, slot = 0;
	bool found = false;
	u64 val;
	u32 reg;

	for (const auto &hb : hb_probes) {
		u32 id = a->read(hb.bus, hb.slot, 0, PCI_VENDOR_ID);

		if ((id & 0xffff) == AMD_VENDOR && (id >> 16) == hb.device) {
			bus = hb.bus;
			slot = hb.slot;
			found = true;
			break;
		}
	}
	if (!found)
		return 0;

	// The node of each bus range, for firmware that names none.
	for (int i = 0; i < AMD_NB_F1_CONFIG_MAP_RANGES; i++) {
		reg = a->read(bus, slot, 1, (u8)(AMD_NB_F1_CONFIG_MAP_REG + (i << 2)));
		if ((reg & 7) != 3)
			continue;
		alloc_pci_root_info((reg >> 16) & 0xff, (reg >> 24) & 0xff, (reg >> 4) & 0x07,
				    (reg >> 8) & 0x03);
	}

	// Later processors' firmware describes the windows itself.
	if (a->family > 0x11)
		return 0;

	int def_node = (a->read(bus, slot, 0, AMD_NB_F0_NODE_ID) >> 8) & 0x07;
	int def_link = (a->read(bus, slot, 0, AMD_NB_F0_UNIT_ID) >> 8) & 0x03;

	memset(range, 0, sizeof(range));
	add_range(range, RANGE_NUM, 0, 0, 0xffff + 1);
	for (int i = 0; i < 4; i++) {
		reg = a->read(bus, slot, 1, (u8)(0xc0 + (i << 3)));
		if (!(reg & 3))
			continue;
		u64 start = reg & 0xfff000;
		reg = a->read(bus, slot, 1, (u8)(0xc4 + (i << 3)));
		int node = reg & 0x07, link = (reg >> 4) & 0x03;
		u64 end = (reg & 0xfff000) | 0xfff;
		info = find_pci_root_info(node, link);
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: io port [%llx, %llx]\n", node, link, start, end);
		// Port space ends at 64 KB here.
		end = min(end, (u64)0xffff);
		update_res(info, start, end, RES_FLAG_IO, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
	}
	info = find_pci_root_info(def_node, def_link);
	if (info)
		for (const auto &r : range)
			if (r.end)
				update_res(info, r.start, r.end - 1, RES_FLAG_IO, 1);

	memset(range, 0, sizeof(range));
	// The top of the 40-bit space belongs to HyperTransport.
	add_range(range, RANGE_NUM, 0, 0, (u64)cap_resource((0xfdull << 32) - 1) + 1);
	if (a->read_msr(MSR_K8_TOP_MEM1, &val) == 0) {
		u64 tom = val & TOP_MEM_MASK;

		printk(KERN_INFO "TOM: %016llx aka %lldM\n", tom, tom >> 20);
		if (tom < (1ull << 32))
			subtract_range(range, RANGE_NUM, 0, tom);
	}
	amd_bus_mmio(a, bus, slot, range);
	if (a->read_msr(MSR_K8_SYSCFG, &val) == 0 && (val & SYSCFG_TOM2_ENABLE) &&
	    a->read_msr(MSR_K8_TOP_MEM2, &val) == 0) {
		u64 tom2 = val & TOP_MEM_MASK;

		printk(KERN_INFO "TOM2: %016llx aka %lldM\n", tom2, tom2 >> 20);
		subtract_range(range, RANGE_NUM, 1ull << 32, tom2);
	}
	info = find_pci_root_info(def_node, def_link);
	if (info)
		for (const auto &r : range)
			if (r.end)
				update_res(info, cap_resource(r.start), cap_resource(r.end - 1),
					   RES_FLAG_MEM, 1);

	list_for_each_entry(info, &pci_root_infos, list) {
		struct pci_root_res *root_res;

		printk(KERN_DEBUG "bus: %pR on node %x link %x\n", &info->busn, info->node,
		       info->link);
		list_for_each_entry(root_res, &info->resources, list)
			printk(KERN_DEBUG "bus: %02llx %pR\n", (unsigned long long)info->busn.start,
			       &root_res->res);
	}
	return 0;
}

static u32 amd_bus_read(u8 bus, u8 slot, u8 func, u8 offset)
{
	return read_pci_config(bus, slot, func, offset);
}

static int amd_bus_rdmsr(u32 msr, u64 *val)
{
	return rdmsrl_safe(msr, val);
}

static void __init early_root_info_init(void)
{
	struct resource mmconf;
	struct amd_bus_access a = {
		.read = amd_bus_read,
		.read_msr = amd_bus_rdmsr,
		.family = boot_cpu_data.x86,
		.mmconf = amd_get_mmconfig_range(&mmconf),
	};

	if (!early_pci_allowed())
		return;
	amd_bus_read_ranges(&a);
}

// ---- extended configuration space through 0xCF8 ------------------------------------------------

static void enable_pci_io_ecs(void *)
{
	u64 reg;

	// An emulated processor of the family may not have the register.
	if (rdmsrl_safe(MSR_AMD64_NB_CFG, &reg))
		return;
	if (!(reg & ENABLE_CF8_EXT_CFG)) {
		reg |= ENABLE_CF8_EXT_CFG;
		wrmsr_safe(MSR_AMD64_NB_CFG, (u32)reg, (u32)(reg >> 32));
	}
}

static int amd_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		smp_call_function_single(cpu, enable_pci_io_ecs, NULL, 0);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block amd_cpu_notifier = {
	.notifier_call = amd_cpu_notify,
};

// The same bit in the north bridge's own register, where the bridge offers it.
static void __init pci_enable_pci_io_ecs(void)
{
	unsigned int n = 0;

	for (const struct amd_nb_bus_dev_range *r = amd_nb_bus_dev_ranges; !n && r->dev_limit; r++) {
		for (u8 slot = r->dev_base; slot < r->dev_limit; slot++) {
			u32 val = read_pci_config(r->bus, slot, 3, 0);

			if (!early_is_amd_nb(val))
				continue;
			val = read_pci_config(r->bus, slot, 3, 0x8c);
			if (!(val & (u32)(ENABLE_CF8_EXT_CFG >> 32)))
				write_pci_config(r->bus, slot, 3, 0x8c,
						 val | (u32)(ENABLE_CF8_EXT_CFG >> 32));
			n++;
		}
	}
}

static void __init pci_io_ecs_init(void)
{
	int cpu;

	// Every processor from family 10h on has it.
	if (boot_cpu_data.x86 < 0x10)
		return;
	if (early_pci_allowed())
		pci_enable_pci_io_ecs();
	cpu_maps_update_begin();
	for_each_online_cpu(cpu)
		amd_cpu_notify(&amd_cpu_notifier, CPU_ONLINE, (void *)(long)cpu);
	__register_cpu_notifier(&amd_cpu_notifier);
	cpu_maps_update_done();
	pci_probe |= PCI_HAS_IO_ECS;
}

static int __init amd_postcore_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return 0;
	early_root_info_init();
	pci_io_ecs_init();
	return 0;
}
postcore_initcall(amd_postcore_init);
