// The architectural range registers: variable ranges, fixed ranges below 1 MiB and the default
// type. The boot CPU's registers are read once into mtrr_state; every change goes to the
// registers and to mtrr_state, and other CPUs are made identical by replaying mtrr_state. The
// type lookup that the memory-type registry uses reads mtrr_state only.
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include "../cpu.h"
#include "mtrr.h"

// Looks up, reads, writes and replays the range registers around one in-memory copy.
// get_mtrr_state fills that copy first; lookups answer from it and generic_set_all compares each
// register with it. Register changes happen between prepare_set and post_set with interrupts off:
// the first saves CR4 and the default-type word under a lock, the second restores them and
// releases it. Bases and sizes passed to the driver methods count pages, and size 0 means an
// unused register, while the type lookup takes byte addresses.
struct fixed_range_block {
	int base_msr;
	int ranges;	// registers of the block
};

// Listed in the order in which get_fixed_ranges stores them: 1 + 2 + 8 = 11 registers of eight
// type bytes, 88 in all. The empty entry, with its zero count, ends the loop in set_fixed_ranges.
static const struct fixed_range_block fixed_range_blocks[] = {
	{ MSR_MTRRfix64K_00000, 1 },
	{ MSR_MTRRfix16K_80000, 2 },
	{ MSR_MTRRfix4K_C0000, 8 },
	{}
};

unsigned long smp_changes_mask;
u64 mtrr_tom2;
struct mtrr_state_type mtrr_state;
int mtrr_state_set;

#define X86_CR0_CD 0x40000000ul

static inline void native_wbinvd(void)
{
	asm volatile("wbinvd" ::: "memory");
}

// ---- the type lookup ----------------------------------------------------------------------------

// Two types that cover one address: UC wins, WB and WT make WT, anything else is undefined and
// taken as UC. 1 when the result ends the lookup.
static int check_type_overlap(u8 *prev, u8 *curr)
{
	// Both arguments are overwritten with the merged type, so a caller may go on with either one.
	if (*prev == MTRR_TYPE_UNCACHABLE || *curr == MTRR_TYPE_UNCACHABLE) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	if ((*prev == MTRR_TYPE_WRBACK && *curr == MTRR_TYPE_WRTHROUGH) ||
	    (*prev == MTRR_TYPE_WRTHROUGH && *curr == MTRR_TYPE_WRBACK)) {
		*prev = MTRR_TYPE_WRTHROUGH;
		*curr = MTRR_TYPE_WRTHROUGH;
	}
	// A write-back and write-through pair is already equal by now; what still differs has no
	// defined combination.
	if (*prev != *curr) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	return 0;
}

// Turns a byte mask into the length of its range. ORing in size_or_mask fills the bits above the
// physical address width, without which the negation would give a wrong length. A mask whose
// lowest set bit is bit 20 yields 0x100000.
static u64 mask_to_size_bytes(u64 mask)
{
	mask >>= PAGE_SHIFT;
	mask |= size_or_mask;
	return (-mask) << PAGE_SHIFT;
}

// The type of [start, end] (inclusive end) as far as one answer goes: a variable range that
// covers only part of it sets *partial_end and *repeat, and the caller asks again from there.
static u8 __mtrr_type_lookup(const struct mtrr_lookup_state *ls, u64 start, u64 end,
			     u64 *partial_end, int *repeat)
{
	const struct mtrr_state_type *st = ls->state;
	u8 prev_match, curr_match;

	*repeat = 0;
	if (!ls->set)
		return MTRR_TYPE_INVALID;
	if (!st->enabled)
		return MTRR_TYPE_INVALID;

	// From here end is the last byte tested, one below the value passed in, so a span that stops
	// exactly at a boundary does not count as crossing it.
	end--;

	if (st->have_fixed && start < 0x100000) {
		unsigned idx;

		if (start < 0x80000) {
			idx = (unsigned)(start >> 16);
			return st->fixed_ranges[idx];
		} else if (start < 0xC0000) {
			// Eight 64 KiB entries come first, then sixteen of 16 KiB: address 0xA0000 gives 8 + 8
			// = entry 16.
			idx = 1 * 8 + (unsigned)((start - 0x80000) >> 14);
			return st->fixed_ranges[idx];
		}
		// The 4 KiB entries start at 24: address 0xC8000 gives 24 + 8 = entry 32.
		idx = 3 * 8 + (unsigned)((start - 0xC0000) >> 12);
		return st->fixed_ranges[idx];
	}

	if (!(st->enabled & 2))
		return st->def_type;

	prev_match = MTRR_TYPE_INVALID;
	for (unsigned i = 0; i < ls->num_var_ranges; ++i) {
		const struct mtrr_var_range *vr = &st->var_ranges[i];
		u64 base, mask;
		bool start_state, end_state, inclusive;

		if (!(vr->mask_lo & (1 << 11)))
			continue;

		base = ((u64)vr->base_hi << 32) | (vr->base_lo & PAGE_MASK);
		mask = ((u64)vr->mask_hi << 32) | (vr->mask_lo & PAGE_MASK);

		// An address lies in the range when it agrees with the base in every bit set in the mask.
		start_state = (start & mask) == (base & mask);
		end_state = (end & mask) == (base & mask);
		// Needed for a span that reaches past both sides of the range: neither end matches then,
		// and comparing the two end tests alone would miss it.
		inclusive = start < base && end > base;

		if (start_state != end_state || inclusive) {
			// Split: answer for the part before the range's boundary now, the rest later.
			if (start_state)
				*partial_end = base + mask_to_size_bytes(mask);
			else
				*partial_end = base;
			// The next lookup starts at *partial_end, so it must lie beyond start or the caller
			// would loop forever; one page is the least step.
			if (*partial_end <= start) {
				WARN_ON(1);
				*partial_end = start + PAGE_SIZE;
			}
			// The remaining ranges are judged only against the part being answered now, which may
			// shorten again at a nearer boundary.
			end = *partial_end - 1;
			*repeat = 1;
		}

		// Also reached after a split at the range's base: the part before the base is not covered
		// by this range.
		if (!start_state)
			continue;

		curr_match = (u8)(vr->base_lo & 0xff);
		// The first match has nothing to be combined with; later ones are merged into it.
		if (prev_match == MTRR_TYPE_INVALID) {
			prev_match = curr_match;
			continue;
		}
		if (check_type_overlap(&prev_match, &curr_match))
			return curr_match;
	}

	// Tested before the result of the loop, so memory from 4 GiB up to tom2 is write-back even if
	// a range matched. Only an overlap that already ended the loop comes ahead of it.
	if (ls->tom2) {
		if (start >= (1ULL << 32) && end < ls->tom2)
			return MTRR_TYPE_WRBACK;
	}
	if (prev_match != MTRR_TYPE_INVALID)
		return prev_match;
	return st->def_type;
}

// Joins the partial answers into one type for the whole span. Each round starts at the boundary
// where the last one stopped and merges its type with the earlier result: write-back followed by
// write-through gives write-through. The first uncachable or conflicting part ends the walk, as no
// later part could change the answer.
u8 mtrr_type_lookup_in(const struct mtrr_lookup_state *ls, u64 start, u64 end)
{
	u8 type, prev_type;
	int repeat;
	u64 partial_end = 0;

	type = __mtrr_type_lookup(ls, start, end, &partial_end, &repeat);
	while (repeat) {
		prev_type = type;
		start = partial_end;
		type = __mtrr_type_lookup(ls, start, end, &partial_end, &repeat);
		if (check_type_overlap(&prev_type, &type))
			return type;
	}
	return type;
}

// Returns MTRR_TYPE_INVALID until a driver is installed, and also while the state is unread or
// both enable bits are clear, so callers must handle that value.
u8 mtrr_type_lookup(u64 start, u64 end)
{
	struct mtrr_lookup_state ls = { &mtrr_state, num_var_ranges, mtrr_tom2, mtrr_state_set };

	if (!mtrr_if)
		return MTRR_TYPE_INVALID;
	return mtrr_type_lookup_in(&ls, start, end);
}

// ---- reading the registers ----------------------------------------------------------------------

static void get_mtrr_var_range(unsigned int index, struct mtrr_var_range *vr)
{
	rdmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
	rdmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
}

// Changes only the in-memory copy; the registers follow when the state is replayed. The index is
// not checked and must be within var_ranges.
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[index];

	vr->base_lo = base_lo;
	vr->base_hi = base_hi;
	vr->mask_lo = mask_lo;
	vr->mask_hi = mask_hi;
}

// Each register supplies eight type bytes, low word first. The word offsets 0, 2 and 6 correspond
// to type entries 0, 8 and 24, which the lookup and set_fixed_ranges rely on. The buffer must hold
// 88 bytes.
static void get_fixed_ranges(mtrr_type *frs)
{
	u32 *p = (u32 *)frs;

	rdmsr(MSR_MTRRfix64K_00000, p[0], p[1]);
	for (int i = 0; i < 2; i++)
		rdmsr(MSR_MTRRfix16K_80000 + i, p[2 + i * 2], p[3 + i * 2]);
	for (int i = 0; i < 8; i++)
		rdmsr(MSR_MTRRfix4K_C0000 + i, p[6 + i * 2], p[7 + i * 2]);
}

// Refreshes the copy from the CPU that runs this, so a later replay spreads that CPU's fixed
// types.
void mtrr_save_fixed_ranges(void *)
{
	if (boot_cpu_has(X86_FEATURE_MTRR))
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

static void print_fixed_last(unsigned base, unsigned end, mtrr_type type)
{
	pr_debug("  %05X-%05X %s\n", base, end - 1, mtrr_attrib_to_str(type));
	(void)base;
	(void)end;
	(void)type;
}

// Joins neighbouring blocks of equal type into one printed line. The open run lives in the
// caller's last_* variables, so it can continue across calls with different steps; *last_end == 0
// means no run has begun. The last run stays unprinted until the caller passes it to
// print_fixed_last.
static void print_fixed(unsigned base, unsigned step, const mtrr_type *types, unsigned *last_base,
			unsigned *last_end, mtrr_type *last_type)
{
	for (unsigned i = 0; i < 8; ++i, ++types, base += step) {
		if (*last_end == 0) {
			*last_base = base;
			*last_end = base + step;
			*last_type = *types;
			continue;
		}
		if (*last_end == base && *types == *last_type) {
			*last_end += step;
			continue;
		}
		print_fixed_last(*last_base, *last_end, *last_type);
		*last_base = base;
		*last_end = base + step;
		*last_type = *types;
	}
}

static void print_mtrr_state(void)
{
	// Hex digits needed above bit 31: with 36 address bits the lowest set bit of size_or_mask is
	// 24, so (24 - 20 + 3) / 4 = 1.
	unsigned high_width = (unsigned)((__ffs64(size_or_mask) - (32 - PAGE_SHIFT) + 3) / 4);
	unsigned last_base = 0, last_end = 0;
	mtrr_type last_type = 0;

	pr_debug("MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		pr_debug("MTRR fixed ranges %sabled:\n", mtrr_state.enabled & 1 ? "en" : "dis");
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0, &last_base, &last_end,
			    &last_type);
		for (unsigned i = 0; i < 2; ++i)
			print_fixed(0x80000 + i * 0x20000, 0x04000,
				    mtrr_state.fixed_ranges + (i + 1) * 8, &last_base, &last_end,
				    &last_type);
		for (unsigned i = 0; i < 8; ++i)
			print_fixed(0xC0000 + i * 0x08000, 0x01000,
				    mtrr_state.fixed_ranges + (i + 3) * 8, &last_base, &last_end,
				    &last_type);
		print_fixed_last(last_base, last_end, last_type);
	}
	pr_debug("MTRR variable ranges %sabled:\n", mtrr_state.enabled & 2 ? "en" : "dis");
	for (unsigned i = 0; i < num_var_ranges; ++i) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];

		if (vr->mask_lo & (1 << 11))
			pr_debug("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, (int)high_width,
				 vr->base_hi, vr->base_lo >> 12, (int)high_width, vr->mask_hi,
				 vr->mask_lo >> 12, mtrr_attrib_to_str(vr->base_lo & 0xff));
		else
			pr_debug("  %u disabled\n", i);
	}
	if (mtrr_tom2)
		pr_debug("TOM2: %016llx aka %lldM\n", mtrr_tom2, mtrr_tom2 >> 20);
	(void)high_width;
}

// ---- the update window --------------------------------------------------------------------------

static DEFINE_RAW_SPINLOCK(set_atomicity_lock);
// This and the default-type words below carry prepare_set's saved values to post_set. They are
// shared by all CPUs and valid only while set_atomicity_lock is held.
static unsigned long cr4;
static u32 deftype_lo, deftype_hi;

// Takes the low word before the high one. A refused write is logged and otherwise ignored, so
// callers go on without learning of it.
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b)
{
	if (wrmsr_safe(msr, a, b) < 0)
		printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n",
		       smp_processor_id(), msr, a, b);
}

// Caches off (no-fill) and flushed, global pages off and the TLB flushed, MTRRs disabled: the
// processor must not hold a line or translation under the old types while they change. CPUs that
// share caches must not run this over each other, hence the lock.
static void prepare_set(void)
{
	unsigned long cr0;

	// Held until post_set releases it. Callers turn interrupts off first and keep them off until
	// after post_set.
	raw_spin_lock(&set_atomicity_lock);
	cr0 = read_cr0() | X86_CR0_CD;
	write_cr0(cr0);
	native_wbinvd();
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4 = read_cr4();
		write_cr4(cr4 & ~X86_CR4_PGE);
	}
	__native_flush_tlb();
	rdmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
	// Clears the enable bits 10 and 11 and the type byte, which leaves uncachable as the default.
	// The saved words keep the old value for post_set.
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xcffu, deftype_hi);
	native_wbinvd();
}

// Undoes prepare_set: the ranges become active again before caching resumes, so no line is filled
// while they are disabled. The lock goes last because cr4 and the default-type words belong to its
// holder.
static void post_set(void)
{
	__native_flush_tlb();
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
	write_cr0(read_cr0() & ~X86_CR0_CD);
	if (boot_cpu_has(X86_FEATURE_PGE))
		write_cr4(cr4);
	raw_spin_unlock(&set_atomicity_lock);
}

// ---- the boot state -----------------------------------------------------------------------------

bool get_mtrr_state(void)
{
	struct mtrr_var_range *vrs = mtrr_state.var_ranges;
	unsigned long flags;
	u32 lo;

	lo = (u32)native_read_msr(MSR_MTRRcap);
	mtrr_state.have_fixed = (lo >> 8) & 1;

	for (unsigned i = 0; i < num_var_ranges; i++)
		get_mtrr_var_range(i, &vrs[i]);
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);

	lo = (u32)native_read_msr(MSR_MTRRdefType);
	mtrr_state.def_type = (mtrr_type)(lo & 0xff);
	// Bit 0 of enabled is the fixed-range enable, bit 1 the enable for the MTRRs as a whole.
	mtrr_state.enabled = (unsigned char)((lo & 0xc00) >> 10);

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf) {
		u32 low, high;

		rdmsr(MSR_K8_SYSCFG, low, high);
		// Both bits must be set before the second top-of-memory value is used; otherwise mtrr_tom2
		// stays 0, which the lookup takes as no such area. The mask keeps bits 23-47, so the limit
		// is a multiple of 8 MiB.
		if ((low & ((1u << 21) | (1u << 22))) == ((1u << 21) | (1u << 22))) {
			rdmsr(MSR_K8_TOP_MEM2, low, high);
			mtrr_tom2 = ((u64)high << 32 | low) & 0xffffff800000ULL;
		}
	}

	print_mtrr_state();
	// Set only after every field is filled, since lookups return MTRR_TYPE_INVALID until then.
	mtrr_state_set = 1;

	// PAT is programmed in the same window as the MTRRs, caches off.
	local_irq_save(flags);
	prepare_set();
	pat_init();
	post_set();
	local_irq_restore(flags);

	return !!(mtrr_state.enabled & 2);
}

void mtrr_state_warn(void)
{
	// Collected by generic_set_all from each CPU whose registers differed; zero means that no
	// replay had to change anything.
	unsigned long mask = smp_changes_mask;

	if (!mask)
		return;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	printk(KERN_INFO "mtrr: probably your BIOS does not setup all CPUs.\n");
	printk(KERN_INFO "mtrr: corrected configuration.\n");
}

// ---- replaying the boot state -------------------------------------------------------------------

static void k8_check_syscfg_dram_mod_en(void)
{
	u32 lo, hi;

	if (!(boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0x0f))
		return;
	rdmsr(MSR_K8_SYSCFG, lo, hi);
	if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
		printk(KERN_ERR "[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
		       smp_processor_id());
		lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
		mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
	}
}

// Writes only on a difference, and only ever sets *changed, so one flag can gather the result of
// all eleven registers.
static void set_fixed_range(int msr, bool *changed, const u32 *msrwords)
{
	u32 lo, hi;

	rdmsr(msr, lo, hi);
	if (lo != msrwords[0] || hi != msrwords[1]) {
		mtrr_wrmsr(msr, msrwords[0], msrwords[1]);
		*changed = true;
	}
}

static bool set_fixed_ranges(const mtrr_type *frs)
{
	const u32 *saved = (const u32 *)frs;
	bool changed = false;
	int block = -1, range;

	// Done before the comparison, because this SYSCFG bit affects how AMD processors present the
	// fixed-range registers.
	k8_check_syscfg_dram_mod_en();
	// Two words of saved bytes per register, in register order.
	while (fixed_range_blocks[++block].ranges) {
		for (range = 0; range < fixed_range_blocks[block].ranges; range++, saved += 2)
			set_fixed_range(fixed_range_blocks[block].base_msr + range, &changed, saved);
	}
	return changed;
}

// Compares only meaningful bits, so reserved ones cannot cause a false report. In the base word
// bits 8-11 are ignored, in the mask word bits 0-10, while valid bit 11 still counts. hi_mask
// limits the high words to implemented address bits.
static bool set_mtrr_var_ranges(unsigned int index, const struct mtrr_var_range *vr)
{
	u32 hi_mask = (u32)(size_and_mask >> (32 - PAGE_SHIFT));
	bool changed = false;
	u32 lo, hi;

	rdmsr(MTRRphysBase_MSR(index), lo, hi);
	if ((vr->base_lo & 0xfffff0ffu) != (lo & 0xfffff0ffu) ||
	    (vr->base_hi & hi_mask) != (hi & hi_mask)) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr(MTRRphysMask_MSR(index), lo, hi);
	if ((vr->mask_lo & 0xfffff800u) != (lo & 0xfffff800u) ||
	    (vr->mask_hi & hi_mask) != (hi & hi_mask)) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

// Must run between prepare_set and post_set: it relies on the ranges being disabled and edits the
// default-type word that post_set will write. Returns one bit per kind of setting that differed.
static unsigned long set_mtrr_state(void)
{
	unsigned long change_mask = 0;

	for (unsigned i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= MTRR_CHANGE_MASK_FIXED;
	// post_set writes back the default-type word it saved: correct it there.
	if ((deftype_lo & 0xff) != mtrr_state.def_type ||
	    ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffu) | mtrr_state.def_type |
			     ((u32)mtrr_state.enabled << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

static void generic_set_all(void)
{
	unsigned long mask, count;
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	mask = set_mtrr_state();
	pat_init();
	post_set();
	local_irq_restore(flags);

	// Interrupts are back on and the lock is released, so other CPUs may be recording their
	// results too; set_bit adds each bit atomically.
	for (count = 0; count < sizeof(mask) * 8; ++count) {
		if (mask & 1)
			set_bit((long)count, &smp_changes_mask);
		mask >>= 1;
	}
}

// ---- one register -------------------------------------------------------------------------------

void generic_mtrr_words(unsigned long base, unsigned long size, mtrr_type type,
			struct mtrr_var_range *vr)
{
	// Size must be a nonzero power of two, as its negation serves as the mask. With 36 address
	// bits, base 0xE0000, size 0x10000 (256 MiB) and type 1 give the base words 0xE0000001 and 0,
	// and the mask words 0xF0000800 and 0xF. Bit 11 (0x800) marks the range valid.
	vr->base_lo = (u32)(base << PAGE_SHIFT) | type;
	vr->base_hi = (u32)((base & size_and_mask) >> (32 - PAGE_SHIFT));
	vr->mask_lo = (u32)(-size << PAGE_SHIFT) | 0x800;
	vr->mask_hi = (u32)((-size & size_and_mask) >> (32 - PAGE_SHIFT));
}

static void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size,
			     mtrr_type type)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	if (size == 0) {
		// Clearing the valid bit is enough; the base is left as it was.
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		// The copy is cleared as well, or a later replay would bring the range back.
		memset(vr, 0, sizeof(*vr));
	} else {
		generic_mtrr_words(base, size, type, vr);
		mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
	local_irq_restore(flags);
}

// Gives the size in pages and reports through *fixed whether the mask had to be widened. With 40
// address bits, mask words 0xC0000800 and 0xF leave a gap at address bits 36-39. The page mask
// 0xFC0000 is then extended with ones from bit 23 upwards, and its negation is 0x40000 pages, or 1
// GiB.
unsigned long generic_mask_to_size(u32 mask_lo, u32 mask_hi, bool *fixed)
{
	u64 tmp = (u64)mask_hi << (32 - PAGE_SHIFT) | mask_lo >> PAGE_SHIFT;
	u64 mask = size_or_mask | tmp;
	int hi = fls64(tmp);

	*fixed = false;
	// An all-zero mask has no highest bit to extend from; it matches every address, and
	// size_or_mask alone gives the size of the whole physical space.
	if (hi > 0) {
		// A mask narrower than the physical width: its bits above the highest set one are
		// taken as ones, as the firmware must have meant.
		tmp |= ~((1ULL << (hi - 1)) - 1);
		if (tmp != mask) {
			*fixed = true;
			mask = tmp;
		}
	}
	return (unsigned long)-mask;
}

static void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size,
			     mtrr_type *type)
{
	static bool told;
	u32 mask_lo, mask_hi, base_lo, base_hi;
	bool fixed;

	// The registers of whichever CPU runs this: all are the same outside the update window.
	get_cpu();
	rdmsr(MTRRphysMask_MSR(reg), mask_lo, mask_hi);
	// Without the valid bit the register is reported with size 0, which generic_get_free_region
	// recognises as free.
	if (!(mask_lo & (1 << 11))) {
		*base = 0;
		*size = 0;
		*type = 0;
		put_cpu();
		return;
	}
	rdmsr(MTRRphysBase_MSR(reg), base_lo, base_hi);
	*size = generic_mask_to_size(mask_lo, mask_hi, &fixed);
	if (fixed) {
		// The message appears once, while the taint is added on every such read.
		if (!told) {
			told = true;
			printk(KERN_WARNING "mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
		}
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
	}
	*base = (unsigned long)((u64)base_hi << (32 - PAGE_SHIFT) | base_lo >> PAGE_SHIFT);
	*type = (mtrr_type)(base_lo & 0xff);
	put_cpu();
}

// A valid replace_reg is returned even if in use, since the caller means to overwrite it.
// Otherwise the first empty register is taken, read through mtrr_if so that other drivers can
// share this search.
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	int max = (int)num_var_ranges;

	(void)base;
	(void)size;
	if (replace_reg >= 0 && replace_reg < max)
		return replace_reg;
	for (int i = 0; i < max; ++i) {
		mtrr_if->get((unsigned)i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return i;
	}
	return -ENOSPC;
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	unsigned long lbase, last;

	// Early Pentium Pro steppings: 4 MiB alignment, and no writable range over the area that
	// hangs them.
	if (mtrr_if == &generic_mtrr_ops && boot_cpu_data.x86_vendor == X86_VENDOR_INTEL &&
	    boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_mask <= 7) {
		// Base counts pages, so 4 MiB alignment means that its low ten bits are zero.
		if (base & ((1 << (22 - PAGE_SHIFT)) - 1)) {
			printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003F) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}

	// A power of two aligned to its size: base and last page differ only in trailing bits.
	last = base + size - 1;
	// Base 0x100 with size 0x100 ends at 0x1FF, and both shift down to 1, so it passes. Base 0x180
	// with the same size ends at 0x27F; the values stop at 3 and 4, and the range is refused.
	for (lbase = base; !(lbase & 1) && (last & 1); lbase >>= 1, last >>= 1)
		;
	if (lbase != last) {
		printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n",
		       base, size);
		return -EINVAL;
	}
	return 0;
}

// Tests bit 10 of the capability register; the result is zero or 0x400, so callers should test
// only for nonzero.
static int generic_have_wrcomb(void)
{
	u32 config;

	config = (u32)native_read_msr(MSR_MTRRcap);
	return config & (1 << 10);
}

// For drivers whose processors have write-combining without a capability bit to ask.
int positive_have_wrcomb(void)
{
	return 1;
}

// The table's address also identifies the architectural driver: generic_validate_add_page applies
// the Pentium Pro limits only while mtrr_if points here.
const struct mtrr_ops generic_mtrr_ops = {
	.vendor = 0,
	.use_intel_if = 1,
	.set = generic_set_mtrr,
	.set_all = generic_set_all,
	.get = generic_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = generic_have_wrcomb,
};
