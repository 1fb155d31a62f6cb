// The per-CPU areas as a CPU sees them: its number, its own copy of every per-CPU variable
// reached through fs, and the linked copy that the same code reaches before the areas exist.
#include <norvo/ktest.h>
#include <norvo/smp.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/irqdesc.h>
#include <asm/percpu.h>
#include <asm/segment.h>
#include <asm/irqflags.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>

struct pcpu_pair {
	u16 lo, hi;
};

// One variable per access width; the linked copies keep these values for the whole run.
static DEFINE_PER_CPU(u8, pcpu_test_u8) = 0x11;
static DEFINE_PER_CPU(u16, pcpu_test_u16) = 0x2222;
static DEFINE_PER_CPU(u32, pcpu_test_u32) = 0x33333333;
static DEFINE_PER_CPU(u64, pcpu_test_u64) = 0x4444444444444444ull;
static DEFINE_PER_CPU(struct pcpu_pair, pcpu_test_pair) = { 0x5555, 0x6666 };
// Neighbours of every width, so that a write wider than its variable shows in the next one.
struct pcpu_row {
	u8 b0, b1, b2, b3;
	u16 h0, h1;
	void *ptr;
	u32 w;
	u64 q;
};
static DEFINE_PER_CPU(struct pcpu_row, pcpu_test_row) = { 0x10, 0x11, 0x12, 0x13, 0x2020,
							   0x2121, nullptr, 0x30303030, 0x4040 };

static void each_cpu_knows_its_number(struct ktest *t)
{
	int cpu;

	KTEST_EXPECT_EQ(t, smp_processor_id(), 0);
	KTEST_EXPECT_EQ(t, smp_processor_id(), this_cpu_read(cpu_number));
	KTEST_EXPECT_EQ(t, __this_cpu_offset(), per_cpu_offset(0));
	// The boot CPU runs on its area, not on the linked section.
	KTEST_EXPECT_NE(t, per_cpu_offset(0), 0);
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu(cpu_number, cpu), cpu);
		KTEST_EXPECT_EQ(t, per_cpu(this_cpu_off, cpu), per_cpu_offset(cpu));
	}
}

// A write to CPU 0's instance is what this CPU reads, at every width, and the linked copy does
// not move.
static void this_cpu_reaches_its_own_copy(struct ktest *t)
{
	per_cpu(pcpu_test_u8, 0) = 0xa1;
	per_cpu(pcpu_test_u16, 0) = 0xa2a2;
	per_cpu(pcpu_test_u32, 0) = 0xa3a3a3a3;
	per_cpu(pcpu_test_u64, 0) = 0xa4a4a4a4a4a4a4a4ull;
	per_cpu(pcpu_test_pair, 0) = (struct pcpu_pair){ 0xa5a5, 0xa6a6 };

	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_test_u8), 0xa1);
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_test_u16), 0xa2a2);
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_test_u32), 0xa3a3a3a3);
	KTEST_EXPECT(t, this_cpu_read(pcpu_test_u64) == 0xa4a4a4a4a4a4a4a4ull);
	struct pcpu_pair p = this_cpu_read(pcpu_test_pair);
	KTEST_EXPECT_EQ(t, p.lo, 0xa5a5);
	KTEST_EXPECT_EQ(t, p.hi, 0xa6a6);
	KTEST_EXPECT_EQ(t, __this_cpu_read(pcpu_test_u32), 0xa3a3a3a3);

	this_cpu_write(pcpu_test_u32, 0xb3b3b3b3);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u32, 0), 0xb3b3b3b3);
	this_cpu_inc(pcpu_test_u16);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u16, 0), 0xa2a3);
	// Every width of the add, with a carry out of the low byte or word and a wrap at the top;
	// only this CPU's copy may change.
	this_cpu_add(pcpu_test_u8, 0x70);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u8, 0), 0x11);
	__this_cpu_sub(pcpu_test_u8, 0x12);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u8, 0), 0xff);
	__this_cpu_add(pcpu_test_u16, 0x5d5d);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u16, 0), 0x0000);
	this_cpu_sub(pcpu_test_u32, 0xb3b3b3b4);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u32, 0), 0xffffffff);
	__this_cpu_inc(pcpu_test_u32);
	KTEST_EXPECT_EQ(t, per_cpu(pcpu_test_u32, 0), 0);
	this_cpu_add(pcpu_test_u64, 0x5b5b5b5b5b5b5b5cull);
	KTEST_EXPECT(t, per_cpu(pcpu_test_u64, 0) == 0x0000000000000000ull);
	__this_cpu_dec(pcpu_test_u64);
	KTEST_EXPECT(t, per_cpu(pcpu_test_u64, 0) == 0xffffffffffffffffull);

	KTEST_EXPECT_EQ(t, pcpu_test_u8, 0x11);
	KTEST_EXPECT_EQ(t, pcpu_test_u16, 0x2222);
	KTEST_EXPECT_EQ(t, pcpu_test_u32, 0x33333333);
	KTEST_EXPECT(t, pcpu_test_u64 == 0x4444444444444444ull);
	KTEST_EXPECT_EQ(t, pcpu_test_pair.lo, 0x5555);
}

// A write of each width lands in this CPU's copy, in its own bytes only; the linked copy keeps
// its values.
static void this_cpu_write_stores_its_width_only(struct ktest *t)
{
	static int target;
	struct pcpu_row *mine = &per_cpu(pcpu_test_row, 0);

	this_cpu_write(pcpu_test_row.b1, (u8)0xe1);
	this_cpu_write(pcpu_test_row.h0, (u16)0xe2e2);
	this_cpu_write(pcpu_test_row.ptr, &target);
	this_cpu_write(pcpu_test_row.w, 0xe3e3e3e3u);
	this_cpu_write(pcpu_test_row.q, 0xe4e4e4e4e4e4e4e4ull);

	KTEST_EXPECT_EQ(t, mine->b0, 0x10);
	KTEST_EXPECT_EQ(t, mine->b1, 0xe1);
	KTEST_EXPECT_EQ(t, mine->b2, 0x12);
	KTEST_EXPECT_EQ(t, mine->b3, 0x13);
	KTEST_EXPECT_EQ(t, mine->h0, 0xe2e2);
	KTEST_EXPECT_EQ(t, mine->h1, 0x2121);
	KTEST_EXPECT(t, mine->ptr == &target);
	KTEST_EXPECT_EQ(t, mine->w, 0xe3e3e3e3u);
	KTEST_EXPECT(t, mine->q == 0xe4e4e4e4e4e4e4e4ull);
	KTEST_EXPECT(t, this_cpu_read(pcpu_test_row.ptr) == &target);

	KTEST_EXPECT_EQ(t, pcpu_test_row.b1, 0x11);
	KTEST_EXPECT_EQ(t, pcpu_test_row.h0, 0x2020);
	KTEST_EXPECT(t, pcpu_test_row.ptr == nullptr);
	KTEST_EXPECT_EQ(t, pcpu_test_row.w, 0x30303030u);
	KTEST_EXPECT(t, pcpu_test_row.q == 0x4040);
}

struct early_view {
	u8 v8;
	u16 v16;
	u32 v32;
	u64 v64;
	struct pcpu_pair pair;
	unsigned int cpu;
	unsigned long off;
};

// With fs on a segment based at 0, as before setup_per_cpu_areas, the same accessors read the
// linked copies, and the CPU number there is the boot CPU's. Nothing in between may print or
// take an interrupt: both would run with the wrong per-CPU base.
static void early_accessors_read_the_linked_copy(struct ktest *t)
{
	struct early_view v;
	unsigned long flags;

	per_cpu(pcpu_test_u32, 0) = 0xc3c3c3c3;
	flags = arch_local_irq_save();
	asm volatile("movl %0, %%fs" : : "r"((unsigned long)__KERNEL_DS) : "memory");
	v.v8 = this_cpu_read(pcpu_test_u8);
	v.v16 = this_cpu_read(pcpu_test_u16);
	v.v32 = this_cpu_read(pcpu_test_u32);
	v.v64 = this_cpu_read(pcpu_test_u64);
	v.pair = this_cpu_read(pcpu_test_pair);
	v.cpu = raw_smp_processor_id();
	v.off = __this_cpu_offset();
	asm volatile("movl %0, %%fs" : : "r"((unsigned long)__KERNEL_PERCPU) : "memory");
	arch_local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, v.v8, 0x11);
	KTEST_EXPECT_EQ(t, v.v16, 0x2222);
	KTEST_EXPECT_EQ(t, v.v32, 0x33333333);
	KTEST_EXPECT(t, v.v64 == 0x4444444444444444ull);
	KTEST_EXPECT_EQ(t, v.pair.hi, 0x6666);
	KTEST_EXPECT_EQ(t, v.cpu, 0);
	KTEST_EXPECT_EQ(t, v.off, 0);
	// And back on the area.
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_test_u32), 0xc3c3c3c3);
}

// Variables that other code keeps per CPU live in the areas: the legacy vectors were bound in
// the boot CPU's copy after the areas existed, so the linked copy still says "unused".
static void interrupt_state_is_per_cpu(struct ktest *t)
{
	for (int i = 0; i < 16; i++) {
		KTEST_EXPECT_EQ(t, __this_cpu_read(vector_irq[ISA_IRQ_VECTOR(i)]), i);
		KTEST_EXPECT_EQ(t, vector_irq[ISA_IRQ_VECTOR(i)], VECTOR_UNUSED);
	}
	KTEST_EXPECT_EQ(t, vector_used_by_percpu_irq(ISA_IRQ_VECTOR(1)), 1);
	KTEST_EXPECT_EQ(t, vector_used_by_percpu_irq(0xed), 0);
	KTEST_EXPECT(t, get_irq_regs() == NULL);
	KTEST_EXPECT(t, this_cpu_read(printk_func) == vprintk_default);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(2, 0), kstat_irqs(2));
}

KTEST_SUITE(x86_percpu, KTEST_CASE(each_cpu_knows_its_number),
	    KTEST_CASE(this_cpu_reaches_its_own_copy),
	    KTEST_CASE(this_cpu_write_stores_its_width_only),
	    KTEST_CASE(early_accessors_read_the_linked_copy),
	    KTEST_CASE(interrupt_state_is_per_cpu));
