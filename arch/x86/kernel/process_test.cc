// Placement of a new program's stack top and break: the random slide and the alignment, and the
// cases that must not slide; the per-CPU stack-top words a context switch keeps.
#include <norvo/ktest.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/personality.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <asm/thread_info.h>
#include <asm/percpu.h>
#include <asm/elf.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/segment.h>
#include "process_internal.h"

static void stack_top_slides_below_8k_and_aligns(struct ktest *t)
{
	static const struct {
		unsigned int personality;
		int randomize;
		bool slides;
	} cases[] = {
		{ 0, 2, true },
		{ 0, 1, true },
		{ ADDR_NO_RANDOMIZE, 2, false },
		{ 0, 0, false },
	};
	const unsigned long sp = 0xbffff00b;
	unsigned int saved_personality = current->personality;
	int saved_randomize = randomize_va_space;

	for (const auto &c : cases) {
		unsigned long lowest = sp, highest = 0;

		current->personality = c.personality;
		randomize_va_space = c.randomize;
		for (int i = 0; i < 64; i++) {
			unsigned long r = arch_align_stack(sp);

			KTEST_EXPECT_EQ(t, r & 0xf, 0UL);
			KTEST_EXPECT(t, r <= sp && r > sp - 8192 - 16);
			lowest = min(lowest, r);
			highest = max(highest, r);
		}
		if (c.slides)
			KTEST_EXPECT(t, lowest < highest);
		else
			KTEST_EXPECT(t, lowest == (sp & ~0xfUL) && highest == lowest);
	}
	current->personality = saved_personality;
	randomize_va_space = saved_randomize;
}

// The break lands on a page within the 32 MiB above the old one, never at their end; with no
// room above, it stays.
static void break_start_within_32m(struct ktest *t)
{
	static const unsigned long brks[] = { 0x08100000, 0x08100123, 0x0804bfff };
	static struct mm_struct mm;

	for (unsigned long brk : brks) {
		unsigned long lowest = ~0UL, highest = 0;

		mm.brk = brk;
		for (int i = 0; i < 256; i++) {
			unsigned long r = arch_randomize_brk(&mm);

			KTEST_EXPECT_EQ(t, r & ~PAGE_MASK, 0UL);
			KTEST_EXPECT(t, r >= brk && r < brk + 0x02000000);
			lowest = min(lowest, r);
			highest = max(highest, r);
		}
		KTEST_EXPECT(t, lowest < highest);
		KTEST_EXPECT_EQ(t, mm.brk, brk);
	}
	mm.brk = 0xffff0000;
	KTEST_EXPECT_EQ(t, arch_randomize_brk(&mm), 0xffff0000UL);
}

KTEST_SUITE(thread_placement, KTEST_CASE(stack_top_slides_below_8k_and_aligns),
	    KTEST_CASE(break_start_within_32m));

// The running thread's stack top under both of its per-CPU names, with the stack it belongs to.
struct stack_top_seen {
	unsigned long kernel_stack, top_of_stack, own_top;
	struct completion done;
};

static void stack_top_read(struct stack_top_seen *s)
{
	s->kernel_stack = this_cpu_read(kernel_stack);
	s->top_of_stack = this_cpu_read(cpu_current_top_of_stack);
	s->own_top = (unsigned long)task_stack_page(current) + THREAD_SIZE;
}

static int stack_top_thread(void *arg)
{
	struct stack_top_seen *s = (struct stack_top_seen *)arg;

	stack_top_read(s);
	complete(&s->done);
	return 0;
}

// Both words follow every switch: into a new kernel thread, and back into this thread after it
// slept. A switch that left either behind would leave it naming the stack of the thread before.
static void stack_top_follows_each_switch(struct ktest *t)
{
	struct stack_top_seen there, here;

	init_completion(&there.done);
	struct task_struct *k = kthread_run(stack_top_thread, &there, "ktest-stack-top");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&there.done);
	msleep(1);
	stack_top_read(&here);

	const struct stack_top_seen *seen[] = { &there, &here };
	for (const struct stack_top_seen *s : seen) {
		KTEST_EXPECT_EQ(t, s->kernel_stack, s->own_top);
		KTEST_EXPECT_EQ(t, s->top_of_stack, s->own_top);
	}
	KTEST_EXPECT_NE(t, there.own_top, here.own_top);
}

// What a thread found its CPU's TSS and sysenter selector to be once switched to with its own
// selector; the CPU's own selector is the kernel's code segment.
struct sysenter_seen {
	unsigned long ss1, msr;
	bool sep;
	struct completion done;
};

static void sysenter_read(struct sysenter_seen *s)
{
	s->ss1 = this_cpu_ptr(&cpu_tss)->x86_tss.ss1;
	if (s->sep)
		s->msr = (unsigned long)native_read_msr(MSR_IA32_SYSENTER_CS);
}

// A kernel thread never enters by sysenter, so a null selector is harmless while it runs.
static int sysenter_thread(void *arg)
{
	struct sysenter_seen *s = (struct sysenter_seen *)arg;

	current->thread.sysenter_cs = 0;
	// Switched out and back in: the switch loads the selector.
	msleep(1);
	sysenter_read(s);
	current->thread.sysenter_cs = __KERNEL_CS;
	complete(&s->done);
	return 0;
}

// The TSS's ss1 and the sysenter selector follow a thread whose selector differs from the CPU's,
// and come back with the next thread: a switch that compared or wrote only one of the two, or
// only the stack top, leaves the other naming the thread before.
static void sysenter_selector_follows_each_switch(struct ktest *t)
{
	struct sysenter_seen there = {}, here = {};

	there.sep = here.sep = boot_cpu_has(X86_FEATURE_SEP);
	init_completion(&there.done);
	struct task_struct *k = kthread_create(sysenter_thread, &there, "ktest-sysenter");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, smp_processor_id());
	wake_up_process(k);
	wait_for_completion(&there.done);
	// The thread's last switch, away from it, is over once this one has slept.
	msleep(1);
	sysenter_read(&here);

	KTEST_EXPECT_EQ(t, there.ss1, 0ul);
	KTEST_EXPECT_EQ(t, here.ss1, (unsigned long)__KERNEL_CS);
	if (there.sep) {
		KTEST_EXPECT_EQ(t, there.msr, 0ul);
		KTEST_EXPECT_EQ(t, here.msr, (unsigned long)__KERNEL_CS);
	}
}

KTEST_SUITE(thread_switch, KTEST_CASE(stack_top_follows_each_switch),
	    KTEST_CASE(sysenter_selector_follows_each_switch));

// MWAIT may replace the wake-up interrupt only where the leaf describes a monitor that watches a
// line and a C1 that MWAIT can enter; anything less leaves a polling claim no write can end.
static void mwait_needs_a_working_monitor(struct ktest *t)
{
	static const struct {
		u32 eax, ebx, ecx, edx;
		bool usable;
	} cases[] = {
		{ 64, 64, 0x3, 0x00002220, true },	// a real part: 64-byte lines, C1 sub-states
		{ 64, 64, 0x0, 0x00000000, true },	// extensions not enumerated: C1 assumed
		{ 0, 0, 0x3, 0x00000000, false },	// no monitored line (an emulator's leaf)
		{ 0, 64, 0x0, 0x00000000, false },	// no smallest line size
		{ 64, 0, 0x0, 0x00000000, false },	// no largest line size
		{ 64, 64, 0x3, 0x00002200, false },	// extensions enumerated, no C1 sub-state
		{ 0x10000, 64, 0x0, 0x00000000, false },	// size bits above the field only
		{ 64, 64, 0x1, 0x00000010, true },	// one C1 sub-state is enough
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, mwait_leaf_usable(c.eax, c.ebx, c.ecx, c.edx), c.usable);
}

// The routine this machine runs: MWAIT only where the boot CPU's own leaf allows it.
static void idle_routine_matches_the_leaf(struct ktest *t)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 eax = 0, ebx = 0, ecx = 0, edx = 0;

	KTEST_ASSERT(t, x86_idle != NULL || boot_option_idle_override == IDLE_POLL);
	if (x86_idle != mwait_idle)
		return;
	KTEST_EXPECT(t, c->cpuid_level >= CPUID_MWAIT_LEAF);
	cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &edx);
	KTEST_EXPECT(t, mwait_leaf_usable(eax, ebx, ecx, edx));
}

KTEST_SUITE(x86_idle, KTEST_CASE(mwait_needs_a_working_monitor),
	    KTEST_CASE(idle_routine_matches_the_leaf));
