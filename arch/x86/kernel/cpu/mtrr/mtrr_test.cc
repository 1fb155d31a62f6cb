// The MTRR layer: register words and masks, the type lookup and the RAM-trimming arithmetic on
// fixture states; the add and delete rules and their usage counts on a driver of four fixture
// registers; and a real change of the processor's registers, seen alike on every CPU.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/range.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include "mtrr.h"

enum : u8 { UC = MTRR_TYPE_UNCACHABLE, WC = MTRR_TYPE_WRCOMB, WT = MTRR_TYPE_WRTHROUGH,
	    WB = MTRR_TYPE_WRBACK };

// The masks of a 36-bit processor, for as long as a case needs them.
namespace {
struct width36 {
	u64 or_mask = size_or_mask, and_mask = size_and_mask;
	width36()
	{
		size_or_mask = ~((1ULL << (36 - PAGE_SHIFT)) - 1);
		size_and_mask = 0x00f00000;
	}
	~width36()
	{
		size_or_mask = or_mask;
		size_and_mask = and_mask;
	}
};
}  // namespace

static void register_words(struct ktest *t)
{
	static const struct {
		unsigned long base, size;
		mtrr_type type;
		u32 base_lo, base_hi, mask_lo, mask_hi;
	} cases[] = {
		// 256 MiB at 0xE0000000.
		{ 0xe0000, 0x10000, WC, 0xe0000001, 0, 0xf0000800, 0xf },
		// 64 MiB at 4 GiB: the base's high word carries bit 32.
		{ 0x100000, 0x4000, UC, 0x00000000, 1, 0xfc000800, 0xf },
		{ 0x0, 0x80000, WB, 0x00000006, 0, 0x80000800, 0xf },
	};
	width36 w;

	for (const auto &c : cases) {
		struct mtrr_var_range vr;
		bool fixed;

		generic_mtrr_words(c.base, c.size, c.type, &vr);
		KTEST_EXPECT_EQ(t, vr.base_lo, c.base_lo);
		KTEST_EXPECT_EQ(t, vr.base_hi, c.base_hi);
		KTEST_EXPECT_EQ(t, vr.mask_lo, c.mask_lo);
		KTEST_EXPECT_EQ(t, vr.mask_hi, c.mask_hi);
		KTEST_EXPECT_EQ(t, generic_mask_to_size(vr.mask_lo, vr.mask_hi, &fixed), c.size);
		KTEST_EXPECT(t, !fixed);
	}
}

static void firmware_mask_fixed(struct ktest *t)
{
	width36 w;
	bool fixed;

	// Bits 32-35 left clear by the firmware: still 256 MiB, and noticed.
	KTEST_EXPECT_EQ(t, generic_mask_to_size(0xf0000800, 0, &fixed), 0x10000UL);
	KTEST_EXPECT(t, fixed);
}

static void validate_alignment(struct ktest *t)
{
	static const struct {
		unsigned long base, size;
		int result;
	} cases[] = {
		{ 0x100, 0x100, 0 },		{ 0x0, 0x80000, 0 },
		{ 0xd0000, 0x1000, 0 },		{ 0x100, 0x200, -EINVAL },
		{ 0x80, 0x100, -EINVAL },	{ 0x100, 0x180, -EINVAL },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, generic_validate_add_page(c.base, c.size, WB), c.result);
}

// ---- the type lookup ----

// Allocated per case: the whole state is 4 KiB, of which the cases use eight ranges.
static struct mtrr_state_type *fixture;

static void set_var(unsigned i, u64 base, u64 size, mtrr_type type)
{
	struct mtrr_var_range vr;

	generic_mtrr_words((unsigned long)(base >> PAGE_SHIFT), (unsigned long)(size >> PAGE_SHIFT),
			   type, &vr);
	fixture->var_ranges[i] = vr;
}

static void type_lookup(struct ktest *t)
{
	static const struct {
		u64 start, end;
		u8 type;
	} cases[] = {
		{ 0xc0000, 0xc1000, 0x55 },		// a fixed range: its own byte
		{ 0x0, 0x1000, 0x11 },
		{ 0x90000, 0x200000, 0x33 },		// fixed: the rest is not looked at
		{ 0x1000000, 0x1001000, WB },
		{ 0x10000000, 0x10001000, WT },		// WB and WT overlap
		{ 0x20000000, 0x20001000, UC },		// WB and WC overlap
		{ 0x30000000, 0x30001000, UC },		// a hole inside WB
		{ 0x7ffff000, 0x80001000, UC },		// half WB, half the default
		{ 0x0ffff000, 0x10001000, WT },		// from WB into WB+WT
		{ 0x90000000, 0x90001000, UC },		// the default
		{ 0x100000000ULL, 0x100001000ULL, WB },	// below TOM2
	};
	struct mtrr_lookup_state ls = { nullptr, 8, 0x200000000ULL, 1 };
	width36 w;

	fixture = (struct mtrr_state_type *)kzalloc(sizeof(*fixture), GFP_KERNEL);
	KTEST_ASSERT(t, fixture);
	ls.state = fixture;
	fixture->have_fixed = 1;
	fixture->enabled = 3;
	fixture->def_type = UC;
	for (unsigned i = 0; i < MTRR_NUM_FIXED_RANGES; i++)
		fixture->fixed_ranges[i] = 0x11;
	fixture->fixed_ranges[12] = 0x33;	// 0x90000: 16 KiB ranges from index 8
	fixture->fixed_ranges[24] = 0x55;
	set_var(0, 0, 0x80000000, WB);
	set_var(1, 0x10000000, 0x1000000, WT);
	set_var(2, 0x20000000, 0x1000000, WC);
	set_var(3, 0x30000000, 0x1000000, UC);

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, mtrr_type_lookup_in(&ls, c.start, c.end) == c.type,
				 "[%llx, %llx): %u", c.start, c.end, mtrr_type_lookup_in(&ls, c.start, c.end));

	// Variable ranges off: the default; everything off or no state: no answer.
	fixture->enabled = 1;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup_in(&ls, 0x1000000, 0x1001000), UC);
	fixture->enabled = 0;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup_in(&ls, 0x1000000, 0x1001000), MTRR_TYPE_INVALID);
	fixture->enabled = 3;
	ls.set = 0;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup_in(&ls, 0x1000000, 0x1001000), MTRR_TYPE_INVALID);
	kfree(fixture);
}

static void trim_coverage(struct ktest *t)
{
	static struct range out[16];
	static const struct mtrr_range_state wb_with_hole[] = {
		{ 0x0, 0x40000, WB },		// 1 GiB
		{ 0x38000, 0x8000, UC },	// its last 128 MiB
		{ 0x0, 0x0, UC },		// empty
	};
	static const struct mtrr_range_state with_wc[] = {
		{ 0x0, 0x40000, WB },
		{ 0x30000, 0x1000, WC },
	};
	static const struct mtrr_range_state no_wb[] = {
		{ 0xc0000, 0x40000, UC },
	};
	int n;

	n = mtrr_covered_ranges(wb_with_hole, ARRAY_SIZE(wb_with_hole), 0, out, ARRAY_SIZE(out));
	KTEST_ASSERT(t, n == 1);
	KTEST_EXPECT_EQ(t, out[0].start, 0ULL);
	KTEST_EXPECT_EQ(t, out[0].end, 0x38000ULL);
	// The AMD top of memory above 4 GiB is covered too.
	n = mtrr_covered_ranges(wb_with_hole, ARRAY_SIZE(wb_with_hole), 0x140000000ULL, out,
				ARRAY_SIZE(out));
	KTEST_ASSERT(t, n == 2);
	KTEST_EXPECT_EQ(t, out[1].start, 0x100000ULL);
	KTEST_EXPECT_EQ(t, out[1].end, 0x140000ULL);
	// Anything but write-back and uncachable, or no write-back at all: nothing is trimmed.
	KTEST_EXPECT_EQ(t, mtrr_covered_ranges(with_wc, ARRAY_SIZE(with_wc), 0, out, ARRAY_SIZE(out)), -1);
	KTEST_EXPECT_EQ(t, mtrr_covered_ranges(no_wb, ARRAY_SIZE(no_wb), 0, out, ARRAY_SIZE(out)), -1);
}

// ---- the add and delete rules on fixture registers ----

static struct {
	unsigned long base, size;
	mtrr_type type;
} fake_regs[4];

static void fake_set(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	// Every CPU of the rendezvous stores the same values.
	WRITE_ONCE(fake_regs[reg].base, base);
	WRITE_ONCE(fake_regs[reg].size, size);
	WRITE_ONCE(fake_regs[reg].type, type);
}

static void fake_get(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	*base = fake_regs[reg].base;
	*size = fake_regs[reg].size;
	*type = fake_regs[reg].type;
}

static const struct mtrr_ops fake_ops = {
	.vendor = 0,
	.use_intel_if = 0,
	.set = fake_set,
	.set_all = NULL,
	.get = fake_get,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

// The fixture driver in place of the processor's for one case.
namespace {
struct fake_driver {
	const struct mtrr_ops *ops = mtrr_if;
	unsigned int n = num_var_ranges;
	unsigned int usage[4];
	fake_driver()
	{
		memcpy(usage, mtrr_usage_table, sizeof(usage));
		memset(fake_regs, 0, sizeof(fake_regs));
		memset(mtrr_usage_table, 0, sizeof(usage));
		mtrr_if = &fake_ops;
		num_var_ranges = 4;
	}
	~fake_driver()
	{
		mtrr_if = ops;
		num_var_ranges = n;
		memcpy(mtrr_usage_table, usage, sizeof(usage));
	}
};
}  // namespace

static void shared_ranges_counted(struct ktest *t)
{
	fake_driver f;

	KTEST_ASSERT(t, mtrr_add_page(0x100, 0x100, WC, true) == 0);
	KTEST_EXPECT_EQ(t, mtrr_add_page(0x100, 0x100, WC, true), 0);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[0], 2U);
	// Without increment the caller shares the register but is not counted.
	KTEST_EXPECT_EQ(t, mtrr_add_page(0x100, 0x100, WC, false), 0);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[0], 2U);
	KTEST_EXPECT_EQ(t, mtrr_del_page(-1, 0x100, 0x100), 0);
	KTEST_EXPECT_EQ(t, fake_regs[0].size, 0x100UL);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[0], 1U);
	KTEST_EXPECT_EQ(t, mtrr_del_page(0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, fake_regs[0].size, 0UL);
	KTEST_EXPECT_EQ(t, mtrr_del_page(0, 0, 0), -EINVAL);		// not used
	KTEST_EXPECT_EQ(t, mtrr_del_page(-1, 0x100, 0x100), -EINVAL);	// no such range
	KTEST_EXPECT_EQ(t, mtrr_del_page(4, 0, 0), -EINVAL);		// too big
}

static void overlap_rules(struct ktest *t)
{
	static const struct {
		unsigned long base, size;
		unsigned type;
		int result;
	} cases[] = {
		{ 0x1000, 0x1000, UC, 0 },
		// Write-back inside uncachable is compatible: a register of its own.
		{ 0x1000, 0x100, WB, 1 },
		// Write-combining inside write-back is not.
		{ 0x1000, 0x100, WC, -EINVAL },
		// Reaching out of an existing range without enclosing it.
		{ 0x1800, 0x1000, UC, -EINVAL },
		{ 0x1000, 0x100, 7, -EINVAL },
		{ 0x1000, 0, UC, -EINVAL },
		{ 0x1000, 0x300, UC, -EINVAL },	// not a power of two
	};
	fake_driver f;

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, mtrr_add_page(c.base, c.size, c.type, true) == c.result,
				 "%lx000,%lx000 type %u", c.base, c.size, c.type);
	// Beyond the processor's physical width.
	if (mtrr_phys_bits - PAGE_SHIFT < 32)
		KTEST_EXPECT_EQ(t, mtrr_add_page(1UL << (mtrr_phys_bits - PAGE_SHIFT), 0x100, UC, true),
				-EINVAL);
}

static void enclosing_ranges(struct ktest *t)
{
	fake_driver f;

	// One enclosed range of the same type: the new range takes its register and its count.
	KTEST_ASSERT(t, mtrr_add_page(0x2000, 0x100, WC, true) == 0);
	KTEST_ASSERT(t, mtrr_add_page(0x2000, 0x100, WC, true) == 0);
	KTEST_EXPECT_EQ(t, mtrr_add_page(0x2000, 0x1000, WC, true), 0);
	KTEST_EXPECT_EQ(t, fake_regs[0].size, 0x1000UL);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[0], 3U);

	// Two enclosed: a free register, count 1, and both stay.
	KTEST_ASSERT(t, mtrr_add_page(0x4000, 0x100, WC, true) == 1);
	KTEST_ASSERT(t, mtrr_add_page(0x4800, 0x100, WC, true) == 2);
	KTEST_EXPECT_EQ(t, mtrr_add_page(0x4000, 0x1000, WC, true), 3);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[3], 1U);
	KTEST_EXPECT_EQ(t, fake_regs[1].size, 0x100UL);
	KTEST_EXPECT_EQ(t, fake_regs[2].size, 0x100UL);
	// Every register taken.
	KTEST_EXPECT_EQ(t, mtrr_add_page(0x8000, 0x100, UC, true), -ENOSPC);
}

// ---- the processor's registers ----

static void registers_alike_on_every_cpu(struct ktest *t)
{
	struct mtrr_var_range want;
	int reg;

	KTEST_ASSERT(t, mtrr_if == &generic_mtrr_ops);
	reg = mtrr_add(0xd0000000, 0x1000000, MTRR_TYPE_WRCOMB, true);
	KTEST_ASSERT(t, reg >= 0);
	generic_mtrr_words(0xd0000, 0x1000, MTRR_TYPE_WRCOMB, &want);
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		u32 lo, hi;

		if (!cpu_online(cpu))
			continue;
		KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu((unsigned)cpu, MTRRphysBase_MSR(reg), &lo, &hi), 0);
		KTEST_EXPECT_EQ(t, lo, want.base_lo);
		KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu((unsigned)cpu, MTRRphysMask_MSR(reg), &lo, &hi), 0);
		KTEST_EXPECT_EQ(t, lo, want.mask_lo);
		KTEST_EXPECT_EQ(t, hi, want.mask_hi);
	}
	KTEST_EXPECT_EQ(t, mtrr_state.var_ranges[reg].base_lo, want.base_lo);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 1U);
	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		u32 lo, hi;

		if (!cpu_online(cpu))
			continue;
		KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu((unsigned)cpu, MTRRphysMask_MSR(reg), &lo, &hi), 0);
		KTEST_EXPECT_EQ(t, lo & 0x800, 0U);
	}
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 0U);
}

KTEST_SUITE(mtrr, KTEST_CASE(register_words), KTEST_CASE(firmware_mask_fixed),
	    KTEST_CASE(validate_alignment), KTEST_CASE(type_lookup), KTEST_CASE(trim_coverage),
	    KTEST_CASE(shared_ranges_counted), KTEST_CASE(overlap_rules),
	    KTEST_CASE(enclosing_ranges), KTEST_CASE(registers_alike_on_every_cpu));
