// Threads on x86: duplicating and releasing a thread's architecture state, the rarely taken
// extra work of a context switch, the per-thread time-stamp-counter mode, and the idle routines
// with the "idle=" boot option.
//
// The idle routine is chosen once, on the first CPU identified, and kept for every CPU. Each
// routine is entered with interrupts disabled and returns with them enabled.
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/uaccess.h>
#include <norvo/mm.h>
#include <norvo/random.h>
#include <norvo/personality.h>
#include <norvo/signal.h>
#include <asm/elf.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/xstate.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include "cpu/cpu.h"
#include "process_internal.h"

extern "C" {
void (*x86_idle)(void);
enum idle_boot_override boot_option_idle_override = IDLE_NO_OVERRIDE;
bool amd_e400_c1e_detected;
void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p,
		      struct tss_struct *tss);
}
static struct kmem_cache *task_xstate_cachep;

// ---- Thread state ----

void __init arch_task_cache_init(void)
{
	task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size, 64, SLAB_PANIC, NULL);
	setup_xstate_comp();
}

void free_thread_xstate(struct task_struct *tsk)
{
	if (tsk->thread.fpu.state) {
		kmem_cache_free(task_xstate_cachep, tsk->thread.fpu.state);
		tsk->thread.fpu.state = NULL;
	}
}

// A thread's first FPU use gives it an image.
int alloc_thread_xstate(struct task_struct *tsk)
{
	if (!tsk->thread.fpu.state) {
		tsk->thread.fpu.state =
			(union thread_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
		if (!tsk->thread.fpu.state)
			return -ENOMEM;
	}
	return 0;
}

// Bytes [from, to) of a task record, as a structure assignment: the compiler then knows that
// both ends are whole aligned words and copies them in one run.
template <size_t from, size_t to>
static __always_inline void copy_task_words(struct task_struct *dst, const struct task_struct *src)
{
	struct words {
		unsigned long w[(to - from) / sizeof(long)];
	};

	static_assert(from % sizeof(long) == 0 && to % sizeof(long) == 0 && from < to);
	*(struct words *)((char *)dst + from) = *(const struct words *)((const char *)src + from);
}

// The copy owns no FPU registers; it gets its own image of the source's state, if any.
//
// Three parts of the record are left out of the copy: the fork sets each up whole before anything
// reads it, and its error paths read none of them. They are the deadline timer (hrtimer_init in
// the scheduler's fork), the per-thread CPU-timer expiries and lists (posix_cpu_timers_init) and
// the I/O counts, which start at zero. The rest goes in runs of the compiler's inline copy.
notrace int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	constexpr size_t dl_timer = offsetof(struct task_struct, dl.dl_timer);
	constexpr size_t past_dl_timer = dl_timer + sizeof(src->dl.dl_timer);
	constexpr size_t cpu_timers = offsetof(struct task_struct, cputime_expires);
	constexpr size_t past_cpu_timers = offsetof(struct task_struct, cpu_timers[3]);
	constexpr size_t ioac = offsetof(struct task_struct, ioac);

	static_assert(offsetof(struct task_struct, cpu_timers) ==
		      cpu_timers + sizeof(src->cputime_expires));
	static_assert(past_cpu_timers < ioac && ioac + sizeof(src->ioac) == sizeof(*src));
	copy_task_words<0, dl_timer>(dst, src);
	copy_task_words<past_dl_timer, cpu_timers>(dst, src);
	copy_task_words<past_cpu_timers, ioac>(dst, src);
	dst->thread.fpu_counter = 0;
	dst->thread.fpu.has_fpu = 0;
	dst->thread.fpu.state = NULL;
	dst->thread.fpu.last_cpu = ~0U;
	if (fpu_used_math(src)) {
		dst->thread.fpu.state =
			(union thread_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
		if (!dst->thread.fpu.state)
			return -ENOMEM;
		WARN_ON((unsigned long)dst->thread.fpu.state & 15);
		fpu_copy(dst, src);
	}
	return 0;
}

void arch_release_task_struct(struct task_struct *tsk)
{
	free_thread_xstate(tsk);
}

// Denies the ports a thread's bitmap had opened in this CPU's TSS.
static void deny_io_ports(struct tss_struct *tss, unsigned int bytes)
{
	memset(tss->io_bitmap, 0xff, bytes);
}

void exit_thread(void)
{
	struct task_struct *me = current;
	struct thread_struct *t = &me->thread;
	unsigned long *bp = t->io_bitmap_ptr;

	if (bp) {
		t->io_bitmap_ptr = NULL;
		clear_tsk_thread_flag(me, THREAD_IO_BITMAP);
		deny_io_ports(this_cpu_ptr(&cpu_tss), t->io_bitmap_max);
		t->io_bitmap_max = 0;
		kfree(bp);
	}
	// A dying thread's registers are nobody's.
	drop_fpu(me);
}

notrace void release_thread(struct task_struct *dead_task)
{
	BUG_ON(dead_task->mm);
}

// ---- The extra work of a switch ----

static constexpr unsigned int MSR_IA32_DEBUGCTLMSR = 0x1d9;
static constexpr u64 DEBUGCTLMSR_BTF = 1ULL << 1;

void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p,
		      struct tss_struct *tss)
{
	struct thread_struct *prev = &prev_p->thread, *next = &next_p->thread;

	if (test_tsk_thread_flag(prev_p, THREAD_BLOCK_STEP) ^
	    test_tsk_thread_flag(next_p, THREAD_BLOCK_STEP)) {
		u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);

		debugctl &= ~DEBUGCTLMSR_BTF;
		if (test_tsk_thread_flag(next_p, THREAD_BLOCK_STEP))
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}

	if (test_tsk_thread_flag(prev_p, THREAD_NO_TSC) ^ test_tsk_thread_flag(next_p, THREAD_NO_TSC)) {
		if (test_tsk_thread_flag(next_p, THREAD_NO_TSC))
			cr4_set_bits(X86_CR4_TSD);
		else
			cr4_clear_bits(X86_CR4_TSD);
	}

	if (test_tsk_thread_flag(next_p, THREAD_IO_BITMAP)) {
		// Only the bytes either thread has used.
		memcpy(tss->io_bitmap, next->io_bitmap_ptr, max(prev->io_bitmap_max, next->io_bitmap_max));
	} else if (test_tsk_thread_flag(prev_p, THREAD_IO_BITMAP)) {
		deny_io_ports(tss, prev->io_bitmap_max);
	}

	if (test_tsk_thread_flag(prev_p, THREAD_USER_RETURN_NOTIFY)) {
		clear_tsk_thread_flag(prev_p, THREAD_USER_RETURN_NOTIFY);
		set_tsk_thread_flag(next_p, THREAD_USER_RETURN_NOTIFY);
	}
}

// ---- Time-stamp-counter mode ----

#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2

void disable_TSC(void)
{
	if (!test_and_set_tsk_thread_flag(current, THREAD_NO_TSC))
		cr4_set_bits(X86_CR4_TSD);
}

static void enable_TSC(void)
{
	if (test_and_clear_tsk_thread_flag(current, THREAD_NO_TSC))
		cr4_clear_bits(X86_CR4_TSD);
}

int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_tsk_thread_flag(current, THREAD_NO_TSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;

	return put_user(val, (unsigned int __user *)adr);
}

int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

// ---- Idle ----

void arch_cpu_idle_prepare(void)
{
}

// The NMI watchdog is touched here once it exists.
void arch_cpu_idle_enter(void)
{
}

void arch_cpu_idle_exit(void)
{
}

void arch_cpu_idle(void)
{
	if (x86_idle)
		x86_idle();
	else
		default_idle();
}

// Enables interrupts and halts in one step: sti holds off interrupts for one instruction, so a
// wake-up interrupt cannot slip in before the hlt.
void default_idle(void)
{
	asm volatile("sti; hlt" : : : "memory");
}

static inline void __monitor(const void *eax, unsigned long ecx, unsigned long edx)
{
	asm volatile(".byte 0x0f, 0x01, 0xc8;" : : "a"(eax), "c"(ecx), "d"(edx));
}

static inline void __sti_mwait(unsigned long eax, unsigned long ecx)
{
	asm volatile("sti; .byte 0x0f, 0x01, 0xc9;" : : "a"(eax), "c"(ecx));
}

static inline void clflush(volatile void *p)
{
	asm volatile("clflush %0" : "+m"(*(volatile char *)p));
}

// A remote wake-up only has to write the flags word: the write ends the wait.
void mwait_idle(void)
{
	struct thread_info *ti = current_thread_info();

	set_tsk_thread_flag(current, THREAD_POLLING);
	if (!need_resched()) {
		if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR)) {
			mb();
			clflush(&ti->flags);
			mb();
		}
		__monitor(&ti->flags, 0, 0);
		if (!need_resched())
			__sti_mwait(0, 0);
		else
			local_irq_enable();
	} else {
		local_irq_enable();
	}
	clear_tsk_thread_flag(current, THREAD_POLLING);
}

static constexpr unsigned int MSR_K8_INT_PENDING_MSG = 0xc0010055;
static constexpr u32 K8_INTP_C1E_ACTIVE_MASK = 0x18000000;

// CPUs with the C1E erratum stop their local timer in halt; switching the tick to the broadcast
// device around the halt joins with the tick code.
void amd_e400_idle(void)
{
	if (!amd_e400_c1e_detected) {
		u64 v;

		if (!rdmsrl_safe(MSR_K8_INT_PENDING_MSG, &v) && ((u32)v & K8_INTP_C1E_ACTIVE_MASK)) {
			amd_e400_c1e_detected = true;
			pr_info("process: System has AMD C1E enabled\n");
		}
	}
	default_idle();
}

// mwait_idle claims to poll: a waker then only writes the flags word and sends no interrupt. That
// holds only where the monitor really watches memory. CPUID's MONITOR leaf gives the size of the
// monitored line, 0 where no monitor is implemented (emulators whose MWAIT is a pause or a plain
// halt that only an interrupt ends); when it enumerates MWAIT's extensions, its C1 sub-state count
// says whether MWAIT's C1 hint is supported at all.
bool mwait_leaf_usable(u32 eax, u32 ebx, u32 ecx, u32 edx)
{
	if (!(eax & CPUID5_LINE_SIZE_MASK) || !(ebx & CPUID5_LINE_SIZE_MASK))
		return false;
	if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED))
		return true;
	return (edx & CPUID5_EDX_C1_SUBSTATES) != 0;
}

static bool mwait_wakes_on_write(const struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level < CPUID_MWAIT_LEAF)
		return false;
	cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &edx);
	return mwait_leaf_usable(eax, ebx, ecx, edx);
}

void select_idle_routine(const struct cpuinfo_x86 *c)
{
	if (boot_option_idle_override == IDLE_POLL && c->x86_max_cores > 1)
		pr_warn_once("process: WARNING: polling idle and HT enabled, performance may degrade\n");
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;
	if (cpu_has(c, X86_BUG_AMD_APIC_C1E)) {
		pr_info("process: using AMD E400 aware idle routine\n");
		x86_idle = amd_e400_idle;
	} else if (c->x86_vendor == X86_VENDOR_INTEL && cpu_has(c, X86_FEATURE_MONITOR) &&
		   mwait_wakes_on_write(c)) {
		pr_info("process: using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else {
		x86_idle = default_idle;
	}
}

bool xen_set_default_idle(void)
{
	bool ret = !!x86_idle;

	x86_idle = default_idle;
	return ret;
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_poll_ctrl(true);
	} else if (!strcmp(str, "halt")) {
		x86_idle = default_idle;
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

// The new image inherits no breakpoints, TLS segments or FPU state from the old one.
// STAND-IN: the breakpoint service of the performance events unregisters the hardware
// breakpoints installed through ptrace_bps; without it none is ever registered, and the slots
// are forgotten.
void flush_thread(void)
{
	struct task_struct *tsk = current;

	// A few words each: stored in line, where memset is a call with a frame.
#pragma GCC unroll 4
	for (struct perf_event *&bp : tsk->thread.ptrace_bps)
		bp = NULL;
#pragma GCC unroll 3
	for (struct desc_struct &d : tsk->thread.tls_array)
		d.a = d.b = 0;
	// The GDT keeps the old slots until the next switch, whose CPU flag still asks for the copy.
	tsk->thread.tls_used = false;

	if (!use_eager_fpu()) {
		// Lazy: the image comes back at the first FPU instruction.
		drop_fpu(tsk);
		free_thread_xstate(tsk);
		return;
	}
	// Eager: the new program starts with the initial state already loaded.
	if (!fpu_used_math(tsk) && WARN_ON(init_fpu(tsk))) {
		force_sig(SIGKILL, tsk);
		return;
	}
	fpu_reset_state(tsk);
}

unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_int() % 8192;
	return sp & ~0xfUL;
}

// The break starts at a page somewhere in the 32 MiB above the end of the program's data.
// randomize_range rounds its pick up to a page, which from an offset in the last page would
// land on the end itself: keeping a page back holds the pick below it.
unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	unsigned long range_end = mm->brk + 0x02000000;

	return randomize_range(mm->brk, range_end, PAGE_SIZE) ?: mm->brk;
}
