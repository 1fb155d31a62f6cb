// The running CPU's descriptor tables and the exception roads: what cpu_init and trap_init left
// in the GDT, IDT, TSS and SYSENTER MSRs, system calls through int 0x80 from kernel code, and
// kernel-mode exceptions that end at an exception-table fix-up.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/kdebug.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/traps.h>
#include <asm/extable.h>
#include <asm/irq_vectors.h>
#include <asm/hw_irq.h>
#include <asm/thread_info.h>
#include <asm/fpu/internal.h>
#include <asm/syscall.h>
#include <asm/setup.h>
#include <norvo/init.h>
#include <norvo/smp.h>

static void gdt_matches_template(struct ktest *t)
{
	unsigned int cpu = smp_processor_id();
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	struct desc_ptr gdtr;
	store_gdt(&gdtr);
	// The CPU runs on its own copy, not on the linked template.
	KTEST_EXPECT_EQ(t, gdtr.address, (unsigned long)gdt);
	KTEST_EXPECT_NE(t, gdtr.address, (unsigned long)gdt_page);
	KTEST_EXPECT_EQ(t, gdtr.size, 255);

	static const struct {
		int entry;
		u32 a, b;
	} expect[] = {
		{ 12, 0x0000ffff, 0x00cf9a00 }, /* kernel code */
		{ 13, 0x0000ffff, 0x00cf9200 }, /* kernel data */
		{ 14, 0x0000ffff, 0x00cffa00 }, /* user code */
		{ 15, 0x0000ffff, 0x00cff200 }, /* user data */
		{ 18, 0x0000ffff, 0x00409a00 },
		{ 19, 0x0000ffff, 0x00009a00 },
		{ 20, 0x0000ffff, 0x00009200 },
		{ 21, 0x00000000, 0x00009200 },
		{ 23, 0x0000ffff, 0x00409a00 },
		{ 25, 0x0000ffff, 0x00409200 },
		{ 26, 0x0000ffff, 0x00cf9200 }, /* espfix */
	};
	// The processor sets the accessed bit (bit 8 of the high word) of every segment it loads.
	for (const auto &e : expect) {
		KTEST_EXPECT_EQ(t, gdt[e.entry].a, e.a);
		KTEST_EXPECT_EQ(t, gdt[e.entry].b & ~0x100u, e.b);
	}
	// The per-CPU segment spans 4 GB from this CPU's area; the canary segment is 0x18 bytes at
	// this CPU's canary record.
	KTEST_EXPECT_EQ(t, gdt[27].b & 0x00f0fe00, 0x00c09200);
	KTEST_EXPECT_EQ(t, get_desc_base(&gdt[27]), per_cpu_offset(cpu));
	KTEST_EXPECT_EQ(t, get_desc_limit(&gdt[28]), 0x18);
	KTEST_EXPECT_EQ(t, get_desc_base(&gdt[28]), (unsigned long)this_cpu_ptr(&stack_canary));
}

static unsigned short read_seg(int which)
{
	unsigned short v = 0;
	switch (which) {
	case 0: asm volatile("movw %%cs, %0" : "=r"(v)); break;
	case 1: asm volatile("movw %%ss, %0" : "=r"(v)); break;
	case 2: asm volatile("movw %%ds, %0" : "=r"(v)); break;
	case 3: asm volatile("movw %%es, %0" : "=r"(v)); break;
	case 4: asm volatile("movw %%fs, %0" : "=r"(v)); break;
	case 5: asm volatile("movw %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

static void kernel_runs_on_its_selectors(struct ktest *t)
{
	static const unsigned short expect[] = { 0x60, 0x68, 0x7b, 0x7b, 0xd8, 0xe0 };
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, read_seg(i), expect[i]);
}

static void tss_is_loaded_and_closed_to_ports(struct ktest *t)
{
	struct desc_struct *gdt = get_cpu_gdt_table(smp_processor_id());
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss);

	KTEST_EXPECT_EQ(t, native_store_tr(), 0x80);
	KTEST_EXPECT_EQ(t, get_desc_base(&gdt[16]), (unsigned long)tss);
	KTEST_EXPECT_EQ(t, get_desc_limit(&gdt[16]), 0x206b);
	// Type 0xb: the loaded (busy) 32-bit TSS; present, DPL 0.
	KTEST_EXPECT_EQ(t, (gdt[16].b >> 8) & 0xff, 0x8b);
	KTEST_EXPECT_EQ(t, tss->x86_tss.ss0, 0x68);
	KTEST_EXPECT_EQ(t, tss->x86_tss.sp0, this_cpu_kernel_stack() - 8);
	KTEST_EXPECT_EQ(t, tss->x86_tss.io_bitmap_base, 104);
	// No port for a user thread unless it asks: every bitmap word, and the end word, all ones.
	unsigned long and_all = ~0ul;
	for (unsigned long w : tss->io_bitmap)
		and_all &= w;
	KTEST_EXPECT_EQ(t, and_all, ~0ul);
	// The double-fault task: its own descriptor, and gs on the stack-protector segment.
	KTEST_EXPECT_EQ(t, get_desc_base(&gdt[31]), (unsigned long)&doublefault_tss);
	KTEST_EXPECT_EQ(t, (gdt[31].b >> 8) & 0xff, 0x89);
	KTEST_EXPECT_EQ(t, doublefault_tss.gs, 0xe0);
	KTEST_EXPECT_EQ(t, doublefault_tss.fs, 0xd8);
	KTEST_EXPECT_EQ(t, doublefault_tss.cs, 0x60);
	KTEST_EXPECT_EQ(t, doublefault_tss.ss, 0x68);
	KTEST_EXPECT_EQ(t, doublefault_tss.ip, (unsigned long)doublefault_fn);
	KTEST_EXPECT_EQ(t, doublefault_tss.__cr3, __pa(swapper_pg_dir));
}

static void sysenter_msrs_point_at_the_entry(struct ktest *t)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss);

	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_CS), 0x60);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_ESP),
			(unsigned long)&tss->SYSENTER_stack[SYSENTER_STACK_WORDS]);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_EIP),
			(unsigned long)ia32_sysenter_target);
	KTEST_EXPECT_EQ(t, tss->x86_tss.ss1, 0x60);
}

static void idt_gates(struct ktest *t)
{
	struct desc_ptr idtr;
	store_idt(&idtr);
	KTEST_EXPECT_EQ(t, idtr.address, (unsigned long)idt_table);
	KTEST_EXPECT_EQ(t, idtr.size, 0x7ff);

	static const struct {
		int vector;
		const void *stub;
		u8 type_attr;
	} expect[] = {
		{ 0, (const void *)divide_error, 0x8e },
		{ 1, (const void *)debug, 0x8e },
		{ 2, (const void *)nmi, 0x8e },
		{ 3, (const void *)int3, 0xee },
		{ 4, (const void *)overflow, 0xee },
		{ 5, (const void *)bounds, 0x8e },
		{ 6, (const void *)invalid_op, 0x8e },
		{ 7, (const void *)device_not_available, 0x8e },
		{ 13, (const void *)general_protection, 0x8e },
		{ 14, (const void *)page_fault, 0x8e },
		{ 16, (const void *)coprocessor_error, 0x8e },
		{ 18, (const void *)machine_check, 0x8e },
		{ 19, (const void *)simd_coprocessor_error, 0x8e },
		{ 0x80, (const void *)system_call, 0xef },
	};
	for (const auto &e : expect) {
		KTEST_EXPECT_EQ(t, gate_offset(&idt_table[e.vector]), (unsigned long)e.stub);
		KTEST_EXPECT_EQ(t, idt_table[e.vector].type_attr, e.type_attr);
		KTEST_EXPECT_EQ(t, idt_table[e.vector].segment, 0x60);
	}
	// Double fault: a task gate naming the double-fault TSS.
	KTEST_EXPECT_EQ(t, idt_table[8].type_attr, 0x85);
	KTEST_EXPECT_EQ(t, idt_table[8].segment, 0xf8);
	// Device vectors: the 8-byte stubs.
	static const int device_vectors[] = { 0x21, 0x30, 0x3f, 0x7f, 0x81, 0xee };
	for (int v : device_vectors) {
		KTEST_EXPECT_EQ(t, gate_offset(&idt_table[v]),
				(unsigned long)irq_entries_start + 8 * (v - 0x20));
		KTEST_EXPECT_EQ(t, idt_table[v].type_attr, 0x8e);
	}
	// The tracing table differs only at the page fault.
	KTEST_EXPECT_EQ(t, gate_offset(&trace_idt_table[14]), (unsigned long)trace_page_fault);
	KTEST_EXPECT_EQ(t, gate_offset(&trace_idt_table[13]), (unsigned long)general_protection);
	for (int v = 0; v < 32; v++)
		KTEST_EXPECT(t, test_used_vector(v));
	KTEST_EXPECT(t, test_used_vector(0x80));
	KTEST_EXPECT(t, !test_used_vector(0x30));
}

// int $0x80 from kernel code: the number in eax, everything else must come back unchanged.
struct syscall_regs {
	unsigned long ax, bx, cx, dx, si, di, bp;
};

// ebp is the frame pointer here: its test value travels through a static, addressed absolutely.
extern "C" unsigned long int80_bp;
unsigned long int80_bp;

static void do_int80(struct syscall_regs *r)
{
	int80_bp = r->bp;
	asm volatile("pushl %%ebp\n\t"
		     "movl int80_bp, %%ebp\n\t"
		     "int $0x80\n\t"
		     "movl %%ebp, int80_bp\n\t"
		     "popl %%ebp"
		     : "+a"(r->ax), "+b"(r->bx), "+c"(r->cx), "+d"(r->dx), "+S"(r->si), "+D"(r->di)
		     :
		     : "memory", "cc");
	r->bp = int80_bp;
}

static void int80_unbuilt_numbers_give_enosys(struct ktest *t)
{
	// Past the table (its first number, the socket numbers other tables give, and beyond),
	// negative, an unassigned slot, and a slot without a call of its own.
	static const unsigned long numbers[] = { 359, 364, 373, 374, 0xffffffff, 17, 0x7fffffff, 137, 357 };
	for (unsigned long nr : numbers) {
		struct syscall_regs r = { nr, 0x11111111, 0x22222222, 0x33333333, 0x44444444,
					  0x55555555, 0x66666666 };
		do_int80(&r);
		KTEST_EXPECT_EQ(t, (long)r.ax, -ENOSYS);
		KTEST_EXPECT_EQ(t, r.bx, 0x11111111);
		KTEST_EXPECT_EQ(t, r.cx, 0x22222222);
		KTEST_EXPECT_EQ(t, r.dx, 0x33333333);
		KTEST_EXPECT_EQ(t, r.si, 0x44444444);
		KTEST_EXPECT_EQ(t, r.di, 0x55555555);
		KTEST_EXPECT_EQ(t, r.bp, 0x66666666);
	}
	KTEST_EXPECT_EQ(t, read_seg(2), 0x7b);
	KTEST_EXPECT_EQ(t, read_seg(5), 0xe0);
	KTEST_EXPECT_EQ(t, (unsigned long)sys_call_table[17], (unsigned long)sys_ni_syscall);
}

// Each kernel fault below has an exception-table entry: the handler must resume at the fix-up
// (label 2) instead of reporting. A missing fix-up would end in an oops and fail the run.
static int fault_divide(void)
{
	int hit = 1;
	asm volatile("xorl %%edx, %%edx\n\t"
		     "movl $1, %%eax\n\t"
		     "xorl %%ecx, %%ecx\n"
		     "1: divl %%ecx\n\t"
		     "movl $0, %0\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "+r"(hit) : : "eax", "ecx", "edx", "cc");
	return hit;
}

static int fault_ud2(void)
{
	int hit = 1;
	asm volatile("1: ud2\n\t"
		     "movl $0, %0\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "+r"(hit));
	return hit;
}

static int fault_bad_segment(void)
{
	int hit = 1;
	// Selector 0x1000 lies beyond the GDT's limit: general protection.
	asm volatile("movl $0x1000, %%eax\n"
		     "1: movl %%eax, %%es\n\t"
		     "movl $0, %0\n"
		     "2:\n\t"
		     "movl %1, %%eax\n\t"
		     "movl %%eax, %%es\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "+r"(hit) : "i"(__USER_DS) : "eax");
	return hit;
}

static int fault_fpu(void)
{
	int hit = 1;
	u16 cw = 0x037b; /* every x87 exception masked but zero-divide */
	kernel_fpu_begin();
	asm volatile("fninit\n\t"
		     "fldcw %1\n\t"
		     "fldz\n\t"
		     "fld1\n\t"
		     "fdiv %%st(1), %%st\n"
		     "1: fwait\n\t"
		     "movl $0, %0\n"
		     "2:\n\t"
		     "fninit\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "+r"(hit) : "m"(cw));
	kernel_fpu_end();
	return hit;
}

static void kernel_faults_end_at_their_fixups(struct ktest *t)
{
	static const struct {
		const char *name;
		int (*fn)(void);
	} cases[] = {
		{ "divide error", fault_divide },
		{ "invalid opcode", fault_ud2 },
		{ "bad segment load", fault_bad_segment },
		{ "fpu exception", fault_fpu },
	};
	for (const auto &c : cases) {
		int hit = c.fn();
		if (!hit)
			ktest_fail(t, __FILE__, __LINE__, "%s did not trap", c.name);
		KTEST_EXPECT_EQ(t, hit, 1);
	}
	// The segment load that faulted left es as it was.
	KTEST_EXPECT_EQ(t, read_seg(3), 0x7b);
}

static void fpu_set_up(struct ktest *t)
{
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_FPU));
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		// The extended image: at least the legacy area and header, at most what every
		// component the processor has would take.
		unsigned int eax, ebx, ecx, edx;
		cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
		KTEST_EXPECT(t, xstate_size >= 576 && xstate_size <= ecx);
	} else {
		KTEST_EXPECT_EQ(t, xstate_size, boot_cpu_has(X86_FEATURE_FXSR) ? 512u : 112u);
	}
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		KTEST_EXPECT(t, read_cr4() & X86_CR4_OSFXSR);
		KTEST_EXPECT_NE(t, mxcsr_feature_mask, 0u);
	}
	// Lazy switching: no thread owns the registers, so the next FPU use must trap. Eager
	// switching never traps.
	KTEST_EXPECT_EQ(t, (read_cr0() & X86_CR0_TS) != 0, !use_eager_fpu());
	KTEST_EXPECT(t, !(read_cr0() & X86_CR0_EM));
	KTEST_EXPECT(t, !boot_cpu_has_bug(X86_BUG_FDIV));
}

// A die notifier that claims the events aimed at it: it records them and steps over the
// faulting instruction.
struct claim {
	unsigned long ip;
	unsigned int len;
	unsigned long val;
	int trapnr, signr;
	unsigned int seen;
	char str[32];
};
static struct claim die_claim;

static int claim_die(struct notifier_block *, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	if (args->regs->ip != die_claim.ip || val != die_claim.val)
		return NOTIFY_DONE;
	die_claim.seen++;
	die_claim.trapnr = args->trapnr;
	die_claim.signr = args->signr;
	strlcpy(die_claim.str, args->str, sizeof(die_claim.str));
	args->regs->ip += die_claim.len;
	return NOTIFY_STOP;
}

static struct notifier_block claim_nb = { .notifier_call = claim_die };

extern "C" char ktest_ud2_site[], ktest_div_site[], ktest_bug_site[];

// Each site once in the image, so that its label is defined once. The memory clobbers tell the
// compiler that the trap's notifier writes die_claim.
static noinline void trap_ud2(void)
{
	asm volatile("ktest_ud2_site: ud2" ::: "memory");
}

static noinline void trap_div(void)
{
	asm volatile("xorl %%edx, %%edx\n\t"
		     "movl $1, %%eax\n\t"
		     "xorl %%ecx, %%ecx\n"
		     "ktest_div_site: divl %%ecx" ::: "eax", "ecx", "edx", "cc", "memory");
}

static noinline void trap_bug(void)
{
	asm volatile("ktest_bug_site: ud2\n"
		     ".pushsection __bug_table, \"aw\"\n"
		     "2: .long ktest_bug_site, %c0\n"
		     "\t.word %c1, 0\n"
		     "\t.org 2b + 12\n"
		     ".popsection"
		     : : "i"(__FILE__), "i"(__LINE__) : "memory");
}

static void die_notifier_claims_traps(struct ktest *t)
{
	KTEST_ASSERT(t, register_die_notifier(&claim_nb) == 0);

	static const struct {
		const char *site;
		unsigned int len;
		int trapnr, signr;
		const char *str;
	} cases[] = {
		{ ktest_ud2_site, 2, X86_TRAP_UD, 4, "invalid opcode" },
		{ ktest_div_site, 2, X86_TRAP_DE, 8, "divide error" },
	};
	for (const auto &c : cases) {
		die_claim = {};
		die_claim.ip = (unsigned long)c.site;
		die_claim.len = c.len;
		die_claim.val = DIE_TRAP;
		if (c.trapnr == X86_TRAP_UD)
			trap_ud2();
		else
			trap_div();
		KTEST_EXPECT_EQ(t, die_claim.seen, 1);
		KTEST_EXPECT_EQ(t, die_claim.trapnr, c.trapnr);
		KTEST_EXPECT_EQ(t, die_claim.signr, c.signr);
		KTEST_EXPECT_STREQ(t, die_claim.str, c.str);
	}

	// A bug assertion's ud2 with no fix-up: the oops path asks the bug table first, then a
	// notifier that stops DIE_OOPS lets the task go on.
	die_claim = {};
	die_claim.ip = (unsigned long)ktest_bug_site;
	die_claim.len = 2;
	die_claim.val = DIE_OOPS;
	int before = die_counter;
	KTEST_FAULT_BEGIN(t);
	trap_bug();
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, die_claim.seen, 1);
	KTEST_EXPECT_STREQ(t, die_claim.str, "invalid opcode");
	KTEST_EXPECT_EQ(t, die_counter, before + 1);
	KTEST_EXPECT_EQ(t, die_owner, -1);
	KTEST_EXPECT(t, is_valid_bugaddr((unsigned long)ktest_bug_site));
	KTEST_EXPECT(t, !is_valid_bugaddr((unsigned long)ktest_div_site));

	unregister_die_notifier(&claim_nb);
}

KTEST_SUITE(x86_descriptors, KTEST_CASE(gdt_matches_template),
	    KTEST_CASE(kernel_runs_on_its_selectors), KTEST_CASE(tss_is_loaded_and_closed_to_ports),
	    KTEST_CASE(sysenter_msrs_point_at_the_entry), KTEST_CASE(idt_gates));
KTEST_SUITE(x86_entry, KTEST_CASE(int80_unbuilt_numbers_give_enosys),
	    KTEST_CASE(kernel_faults_end_at_their_fixups), KTEST_CASE(die_notifier_claims_traps),
	    KTEST_CASE(fpu_set_up));

// Before trap_init, a kernel fault with an exception-table entry resumes at its fix-up through
// the early handler; one of the user-access-error class is refused there and reported.
static int __init ktest_early_fixup(char *)
{
	int hit = 1;
	asm volatile("1: ud2\n\t"
		     "movl $0, %0\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "+r"(hit));
	printk("ktest: early fix-up %s\n", hit ? "resumed" : "missed");
	return 0;
}
early_param("ktest_early_fixup", ktest_early_fixup);

// A deliberate oops through the real trap road: a breakpoint in kernel code that nobody claims
// is reported by die() and, on the boot task, ends in a panic.
static noinline void ktest_oops_here(void)
{
	asm volatile("int3");
}

static int __init ktest_oops(char *)
{
	ktest_oops_here();
	return 0;
}
early_param("ktest_oops", ktest_oops);
