// Cyrix and National Semiconductor processors: detection of Cyrix parts whose CPUID is off,
// the model names from the device-ID registers, and the Geode and 6x86 work-arounds.
//
// The configuration registers sit behind one index port: every index/data pair runs with
// interrupts off, as must any sequence that opens the extended registers (MAPEN). The hooks
// run on the CPU being identified; Cx86_dir0_msb is written there and read by the ARR driver.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/dma.h>
#include "cpu.h"

static constexpr u16 CX86_INDEX_PORT = 0x22;
static constexpr u16 CX86_DATA_PORT = 0x23;
static constexpr u8 CX86_PCR0 = 0x20;
static constexpr u8 CX86_CCR2 = 0xc2;
static constexpr u8 CX86_CCR3 = 0xc3;
static constexpr u8 CX86_CCR4 = 0xe8;
static constexpr u8 CX86_CCR5 = 0xe9;
static constexpr u8 CX86_CCR7 = 0xeb;
static constexpr u8 CX86_DIR0 = 0xfe;
static constexpr u8 CX86_DIR1 = 0xff;

static constexpr unsigned long X86_CR0_NW = 0x20000000;

static u8 getCx86(u8 reg)
{
	outb(reg, CX86_INDEX_PORT);
	return inb(CX86_DATA_PORT);
}

static void setCx86(u8 reg, u8 data)
{
	outb(reg, CX86_INDEX_PORT);
	outb(data, CX86_DATA_PORT);
}

// Opens the extended registers; returns CCR3 to put back when done.
static u8 cyrix_mapen_open(void)
{
	u8 ccr3 = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, (u8)((ccr3 & 0x0f) | 0x10));
	return ccr3;
}

u8 Cx86_dir0_msb;
static const char *const Cx86_model[] = { "Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ",
					  "6x86MX ", "M II ", "Unknown" };
static const char *const Cx486_name[] = { "SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2" };
static const char *const Cx486D_name[] = { "DX", "DX2", "?", "?", "?", "DX4" };
static const char *const Cx486S_name[] = { "S", "S2", "Se", "S2e" };
static const char cyrix_model_mult1[] = "12??43";
static const char cyrix_model_mult2[] = "12233445";
static const char Cx86_cb_template[] = "?.5x Core/Bus Clock";
char Cx86_cb[sizeof(Cx86_cb_template)];

// Parts with device-ID registers let CCR3 bit 7 be toggled; the oldest ones do not, and among
// those only the Cx486S A step lets CCR2 bit 2 be toggled.
static void __do_cyrix_devid(u8 *dir0, u8 *dir1)
{
	u8 ccr2, ccr3;

	ccr3 = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, ccr3 ^ 0x80);
	getCx86(0xc0);	/* a read of another register lets the write settle */
	if (getCx86(CX86_CCR3) == ccr3) {
		ccr2 = getCx86(CX86_CCR2);
		setCx86(CX86_CCR2, ccr2 ^ 0x04);
		getCx86(0xc0);
		if (getCx86(CX86_CCR2) == ccr2) {
			*dir0 = 0xfd;
		} else {
			setCx86(CX86_CCR2, ccr2);
			*dir0 = 0xfe;
		}
	} else {
		setCx86(CX86_CCR3, ccr3);
		*dir0 = getCx86(CX86_DIR0);
		*dir1 = getCx86(CX86_DIR1);
	}
}

static void do_cyrix_devid(u8 *dir0, u8 *dir1)
{
	unsigned long flags;

	local_irq_save(flags);
	__do_cyrix_devid(dir0, dir1);
	local_irq_restore(flags);
}

// Cyrix's DIV leaves the flags alone; others' does not. After SAHF with 0 only the reserved
// bit 1 must read back.
static bool test_cyrix_52div(void)
{
	unsigned int test;

	asm volatile("sahf\n\t"
		     "div %b2\n\t"
		     "lahf"
		     : "=a"(test)
		     : "0"(5), "q"(2)
		     : "cc");
	return (u8)(test >> 8) == 0x02;
}

static void cyrix_identify(struct cpuinfo_x86 *c)
{
	if (c->x86 != 4 || !test_cyrix_52div())
		return;

	u8 dir0 = 0, dir1 = 0;
	strcpy(c->x86_vendor_id, "CyrixInstead");
	c->x86_vendor = X86_VENDOR_CYRIX;
	do_cyrix_devid(&dir0, &dir1);
	dir0 >>= 4;
	// The 6x86 and 6x86MX ship with CPUID switched off.
	if (dir0 == 5 || dir0 == 3) {
		unsigned long flags;
		pr_info("Enabling CPUID on Cyrix processor.\n");
		local_irq_save(flags);
		u8 ccr3 = cyrix_mapen_open();
		setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x80);
		setCx86(CX86_CCR3, ccr3);
		local_irq_restore(flags);
	}
}

static void early_init_cyrix(struct cpuinfo_x86 *c)
{
	u8 dir0, dir1 = 0;

	__do_cyrix_devid(&dir0, &dir1);
	switch (dir0 >> 4) {
	case 3:	/* 6x86/6x86L */
	case 5:	/* 6x86MX/M II */
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		break;
	}
}

// The 6x86 runs LOOP slowly while the SLOP bit is set, which skews delay-loop calibration.
static void check_cx686_slop(u8 dir0)
{
	unsigned long flags;

	if ((dir0 >> 4) != 3)
		return;
	local_irq_save(flags);
	u8 ccr3 = cyrix_mapen_open();
	u8 ccr5 = getCx86(CX86_CCR5);
	if (ccr5 & 2)
		setCx86(CX86_CCR5, ccr5 & 0xfd);
	setCx86(CX86_CCR3, ccr3);
	local_irq_restore(flags);
}

static void set_cx86_memwb(void)
{
	pr_info("Enable Memory-Write-back mode on Cyrix/NSC processor.\n");
	// CCR2 bit 2 locks CR0.NW: unlock, set NW, then lock again with write-through bit WT1.
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) & ~0x04);
	write_cr0(read_cr0() | X86_CR0_NW);
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x14);
}

static void set_cx86_reorder(void)
{
	pr_info("Enable Memory access reorder on Cyrix/NSC processor.\n");
	u8 ccr3 = cyrix_mapen_open();
	// Loads and stores are reordered; serialisation stays on from 1 GB up.
	setCx86(CX86_PCR0, getCx86(CX86_PCR0) & ~0x80);
	setCx86(CX86_CCR3, ccr3 | 0xe0);
}

static void geode_configure(void)
{
	unsigned long flags;

	local_irq_save(flags);
	// Suspend-on-halt and the SUSP pin; fast FPU, DTE cache and memory bypass.
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x88);
	u8 ccr3 = cyrix_mapen_open();
	setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x38);
	setCx86(CX86_CCR3, ccr3);
	set_cx86_memwb();
	set_cx86_reorder();
	local_irq_restore(flags);
}

// Names the CPU from its device-ID registers and fixes model, stepping, capability and bug
// bits. Returns the hardware steps (cyrix_action) still to be taken.
unsigned int cyrix_decode(struct cpuinfo_x86 *c, u8 dir0, u8 dir1)
{
	unsigned int actions = 0;
	u8 dir0_msn = dir0 >> 4, dir0_lsn = dir0 & 0xf;
	const char *p = NULL;
	int pos;

	// Each CPU is named from a fresh suffix: the characters one part writes must not show up
	// in the name of the next.
	memcpy(Cx86_cb, Cx86_cb_template, sizeof(Cx86_cb));

	Cx86_dir0_msb = dir0_msn;
	c->x86_model = (u8)((dir1 >> 4) + 1);
	c->x86_mask = dir1 & 0xf;

	switch (dir0_msn) {
	case 0:	/* Cx486SLC/DLC/SRx/DRx */
		p = Cx486_name[dir0_lsn & 7];
		break;
	case 1:	/* Cx486S/DX/DX2/DX4 */
		p = (dir0_lsn & 8) ? Cx486D_name[dir0_lsn & 5] : Cx486S_name[dir0_lsn & 3];
		break;
	case 2:	/* 5x86 */
		Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
		p = Cx86_cb + 2;
		break;
	case 3:	/* 6x86/6x86L */
		Cx86_cb[1] = ' ';
		Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
		if (dir1 > 0x21) {
			Cx86_cb[0] = 'L';
			p = Cx86_cb;
			c->x86_model++;
		} else {
			p = Cx86_cb + 1;
		}
		// The ARRs stand in for MTRRs; the 6x86 locks up on the coma bug.
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		set_cpu_bug(c, X86_BUG_COMA);
		break;
	case 4:	/* MediaGX/GXm or Geode GXm/GXLV/GX1 */
		actions |= CYRIX_MEDIAGX_DMA;
		c->x86_cache_size = 16;
		if (c->cpuid_level == 2) {
			// The GXm: its MMX extensions, and a Geode set-up for the Geode steppings.
			actions |= CYRIX_ENABLE_CXMMX | CYRIX_KEEP_NAME;
			if ((dir1 >= 0x30 && dir1 <= 0x6f) || (dir1 >= 0x80 && dir1 <= 0x8f))
				actions |= CYRIX_GEODE;
			return actions;
		}
		Cx86_cb[2] = (dir0_lsn & 1) ? '3' : '4';
		p = Cx86_cb + 2;
		c->x86_model = (dir1 & 0x20) ? 1 : 2;
		break;
	case 5:	/* 6x86MX/M II */
		if (dir1 > 7) {
			dir0_msn++;	/* M II */
			actions |= CYRIX_ENABLE_CXMMX;
		} else {
			set_cpu_bug(c, X86_BUG_COMA);
		}
		pos = (!(dir0_lsn & 7) || (dir0_lsn & 1)) ? 2 : 0;
		Cx86_cb[pos] = cyrix_model_mult2[dir0_lsn & 7];
		p = Cx86_cb + pos;
		if ((dir1 & 0x0f) > 4 || (dir1 & 0xf0) == 0x20)
			c->x86_model++;
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		break;
	case 0xf:	/* Cx486 without device-ID registers */
		switch (dir0_lsn) {
		case 0xd:
			dir0_msn = 0;
			p = Cx486_name[1];
			break;
		case 0xe:
			dir0_msn = 0;
			p = Cx486S_name[0];
			break;
		default:
			dir0_msn = 7;
			break;
		}
		break;
	default:
		dir0_msn = 7;
		break;
	}

	strcpy(c->x86_model_id, Cx86_model[dir0_msn & 7]);
	if (p)
		strcat(c->x86_model_id, p);
	return actions;
}

static void init_cyrix(struct cpuinfo_x86 *c)
{
	u8 dir0, dir1 = 0;

	// Bit 31 of word 0 means 3DNow! here, not pending-break enable.
	clear_cpu_cap(c, 0 * 32 + 31);
	// Cyrix reports its MMX extensions in bit 24 of the extended word.
	if (cpu_has(c, 1 * 32 + 24)) {
		clear_cpu_cap(c, 1 * 32 + 24);
		set_cpu_cap(c, X86_FEATURE_CXMMX);
	}

	do_cyrix_devid(&dir0, &dir1);
	check_cx686_slop(dir0);

	unsigned int actions = cyrix_decode(c, dir0, dir1);
	if (actions & CYRIX_MEDIAGX_DMA) {
		// Its ISA bridge's DMA emulation breaks with transfers that cross or overlap.
		pr_info("Working around Cyrix MediaGX virtual DMA bugs.\n");
		isa_dma_bridge_buggy = 2;
		// STAND-IN: the PCI code reads the vendor and device of bus 0, device 0x12; a
		// Cyrix 5510 or 5520 companion (vendor 0x1078, device 0x0000 or 0x0002) makes the
		// TSC unstable ("cyrix 5510/5520 detected"), since it stops the clock in suspend
	}
	if (actions & CYRIX_ENABLE_CXMMX) {
		unsigned long flags;
		local_irq_save(flags);
		setCx86(CX86_CCR7, getCx86(CX86_CCR7) | 1);
		local_irq_restore(flags);
	}
	if (actions & CYRIX_GEODE)
		geode_configure();
}

// The GX (once GX2) has nothing to set up but its caches; every other NSC part is a Cyrix.
static void init_nsc(struct cpuinfo_x86 *c)
{
	if (c->x86 == 5 && c->x86_model == 5)
		cpu_detect_cache_sizes(c);
	else
		init_cyrix(c);
}

static const struct cpu_dev nsc_cpu_dev = {
	.c_vendor = "NSC",
	.c_ident = { "Geode by NSC", NULL },
	.c_early_init = NULL,
	.c_bsp_init = NULL,
	.c_init = init_nsc,
	.c_identify = NULL,
	.c_detect_tlb = NULL,
	.c_x86_vendor = X86_VENDOR_NSC,
	.legacy_cache_size = NULL,
	.legacy_models = {},
};

static const struct cpu_dev cyrix_cpu_dev = {
	.c_vendor = "Cyrix",
	.c_ident = { "CyrixInstead", NULL },
	.c_early_init = early_init_cyrix,
	.c_bsp_init = NULL,
	.c_init = init_cyrix,
	.c_identify = cyrix_identify,
	.c_detect_tlb = NULL,
	.c_x86_vendor = X86_VENDOR_CYRIX,
	.legacy_cache_size = NULL,
	.legacy_models = {},
};

cpu_dev_register(nsc_cpu_dev, 3);
cpu_dev_register(cyrix_cpu_dev, 4);
