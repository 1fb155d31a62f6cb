// The boot CPU's state across a snapshot: what save_processor_state records comes back after
// the state was disturbed, the task register is loaded again from a descriptor no longer busy
// (loading a busy one would fault), and the FPU section and the scheduler-clock hooks pair up.
#include <norvo/ktest.h>
#include <norvo/irqflags.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/smp.h>
#include <norvo/suspend.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/processor.h>
#include <asm/suspend_32.h>
#include <asm/x86_init.h>

static int clock_saves, clock_restores;

static void count_save(void)
{
	clock_saves++;
}

static void count_restore(void)
{
	clock_restores++;
}

struct cpu_view {
	unsigned long cr0, cr2, cr3, cr4;
	u16 es, ldt;
	unsigned long tr;
	struct desc_ptr idt;
	u64 sysenter_esp, sysenter_eip, misc_enable, xcr0;
	bool misc_readable;
	u32 tss_type, tss_limit;
	unsigned long tss_base;
};

static void look(struct cpu_view *v)
{
	const struct desc_struct *tss = &get_cpu_gdt_table(smp_processor_id())[GDT_ENTRY_TSS];
	u16 sel;

	v->cr0 = read_cr0();
	v->cr2 = read_cr2();
	v->cr3 = read_cr3();
	v->cr4 = read_cr4();
	asm volatile("mov %%es, %0" : "=r"(sel));
	v->es = sel;
	asm volatile("sldt %0" : "=r"(sel));
	v->ldt = sel;
	v->tr = native_store_tr();
	store_idt(&v->idt);
	v->sysenter_esp = boot_cpu_has(X86_FEATURE_SEP) ? native_read_msr(MSR_IA32_SYSENTER_ESP) : 0;
	v->sysenter_eip = boot_cpu_has(X86_FEATURE_SEP) ? native_read_msr(MSR_IA32_SYSENTER_EIP) : 0;
	v->misc_readable = !rdmsrl_safe(MSR_IA32_MISC_ENABLE, &v->misc_enable);
	v->xcr0 = boot_cpu_has(X86_FEATURE_XSAVE) ? xgetbv(0) : 0;
	v->tss_type = (tss->b >> 8) & 0xff;
	v->tss_limit = get_desc_limit(tss);
	v->tss_base = get_desc_base(tss);
}

static void disturb(void)
{
	struct desc_ptr idt;
	u16 null_sel = 0;

	// Only what the kernel can run without for a few instructions: FS and GS carry the
	// per-CPU area and the stack canary, SS the stack.
	write_cr0(read_cr0() ^ X86_CR0_AM);
	asm volatile("mov %0, %%cr2" : : "r"(0xdead0000UL));
	write_cr4(read_cr4() ^ X86_CR4_TSD);
	asm volatile("mov %0, %%es" : : "r"(null_sel));
	store_idt(&idt);
	idt.size = 7;
	load_idt(&idt);
	if (boot_cpu_has(X86_FEATURE_SEP)) {
		wrmsrl(MSR_IA32_SYSENTER_ESP, 0);
		wrmsrl(MSR_IA32_SYSENTER_EIP, 0);
	}
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(0, 1);
}

static void state_round_trip(struct ktest *t)
{
	void (*save_hook)(void) = x86_platform.save_sched_clock_state;
	void (*restore_hook)(void) = x86_platform.restore_sched_clock_state;
	struct cpu_view before, disturbed, after;
	unsigned long flags;
	int preempt_before;
	bool fpu_inside, fpu_after;

	clock_saves = clock_restores = 0;
	x86_platform.save_sched_clock_state = count_save;
	x86_platform.restore_sched_clock_state = count_restore;
	local_irq_save(flags);
	preempt_before = preempt_count();
	look(&before);
	save_processor_state();
	fpu_inside = this_cpu_read(in_kernel_fpu);
	disturb();
	look(&disturbed);
	restore_processor_state();
	look(&after);
	fpu_after = this_cpu_read(in_kernel_fpu);
	KTEST_EXPECT_EQ(t, preempt_count(), preempt_before);
	local_irq_restore(flags);
	x86_platform.save_sched_clock_state = save_hook;
	x86_platform.restore_sched_clock_state = restore_hook;

	// The disturbance took: otherwise the comparison below proves nothing.
	KTEST_EXPECT_NE(t, disturbed.cr0, before.cr0);
	KTEST_EXPECT_NE(t, disturbed.cr4, before.cr4);
	KTEST_EXPECT_EQ(t, disturbed.cr2, 0xdead0000ul);
	KTEST_EXPECT_EQ(t, disturbed.idt.size, 7);

	KTEST_EXPECT_EQ(t, after.cr0, before.cr0);
	KTEST_EXPECT_EQ(t, after.cr2, before.cr2);
	KTEST_EXPECT_EQ(t, after.cr3, before.cr3);
	KTEST_EXPECT_EQ(t, after.cr4, before.cr4);
	KTEST_EXPECT_EQ(t, after.es, before.es);
	KTEST_EXPECT_EQ(t, after.ldt, before.ldt);
	KTEST_EXPECT_EQ(t, after.idt.size, before.idt.size);
	KTEST_EXPECT_EQ(t, after.idt.address, before.idt.address);
	KTEST_EXPECT_EQ(t, after.sysenter_esp, before.sysenter_esp);
	KTEST_EXPECT_EQ(t, after.sysenter_eip, before.sysenter_eip);
	KTEST_EXPECT_EQ(t, after.misc_readable, before.misc_readable);
	KTEST_EXPECT_EQ(t, after.misc_enable, before.misc_enable);
	KTEST_EXPECT_EQ(t, after.xcr0, before.xcr0);
	// The task register again, from an available 32-bit TSS that loading marked busy.
	KTEST_EXPECT_EQ(t, after.tr, (unsigned long)GDT_ENTRY_TSS * 8);
	KTEST_EXPECT_EQ(t, after.tss_type, 0x8bu);
	KTEST_EXPECT_EQ(t, after.tss_limit, 0x206bu);
	KTEST_EXPECT_EQ(t, after.tss_base, before.tss_base);

	KTEST_EXPECT(t, fpu_inside);
	KTEST_EXPECT(t, !fpu_after);
	KTEST_EXPECT_EQ(t, clock_saves, 1);
	KTEST_EXPECT_EQ(t, clock_restores, 1);

	// What was saved is what the image's return path reloads.
	KTEST_EXPECT_EQ(t, saved_context.gdt_desc.size, 255);
	KTEST_EXPECT_EQ(t, saved_context.gdt_desc.address,
			(unsigned long)get_cpu_gdt_table(smp_processor_id()));
	KTEST_EXPECT_EQ(t, saved_context.tr, (unsigned long)GDT_ENTRY_TSS * 8);
	KTEST_EXPECT_EQ(t, saved_context.misc_enable_saved, before.misc_readable);
}

static void nosave_section_frames(struct ktest *t)
{
	extern char __nosave_begin[], __nosave_end[];
	unsigned long first = __pa(__nosave_begin) >> PAGE_SHIFT;
	unsigned long end = (__pa(__nosave_end) + PAGE_SIZE - 1) >> PAGE_SHIFT;

	for (unsigned long pfn = first; pfn < end; pfn++)
		KTEST_EXPECT_EQ(t, pfn_is_nosave(pfn), 1);
	KTEST_EXPECT_EQ(t, pfn_is_nosave(first - 1), 0);
	KTEST_EXPECT_EQ(t, pfn_is_nosave(end), 0);
	// The return path must find the image's saved registers, not the loading kernel's.
	KTEST_EXPECT_EQ(t, pfn_is_nosave(__pa(&saved_context) >> PAGE_SHIFT), 0);
	KTEST_EXPECT_EQ(t, pfn_is_nosave(__pa(&saved_context_esp) >> PAGE_SHIFT), 0);
}

KTEST_SUITE(x86_processor_state, KTEST_CASE(state_round_trip), KTEST_CASE(nosave_section_frames));
