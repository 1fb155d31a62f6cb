// dump_stack and the "CPU:" identification line every report starts with.
//
// dump_lock holds the number of the CPU dumping (-1 when free): dumps from different CPUs do not
// interleave, and a nested dump on the same CPU (an NMI during a dump) goes on instead of
// deadlocking.
#include <norvo/panic.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>
#include <norvo/utsname.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/page.h>
#include <asm/kdebug.h>

// The build identification at the end of the "CPU:" line.
#define DUMP_STACK_BUILD_ID " norvo"

char dump_stack_arch_desc_str[128];

static atomic_t dump_lock = ATOMIC_INIT(-1);

static int dump_current_pid(void) { return current->pid; }
static const char *dump_current_comm(void) { return current->comm; }

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	// The version text ("#1 SMP ...") is uname's; its first word is the build number. The
	// banner is no place to look for it: the text after the compiler ends in a parenthesis too.
	const char *release = NORVO_RELEASE;
	const char *version = init_utsname()->version;

	printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s" DUMP_STACK_BUILD_ID "\n", log_lvl, (int)raw_smp_processor_id(),
	       dump_current_pid(), dump_current_comm(), print_tainted(), release,
	       (int)strcspn(version, " \n"), version);
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	// The work-queue line of the current task joins here with the work queues.
}

void show_regs_print_info(const char *log_lvl)
{
	unsigned long sp;

	dump_stack_print_info(log_lvl);
	asm("movl %%esp, %0" : "=r"(sp));
	unsigned long ti = sp & ~(THREAD_SIZE - 1);
	printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, (void *)current, (void *)ti,
	       (void *)task_thread_info(current));
}

asmlinkage void dump_stack(void)
{
	unsigned long flags;
	int was_locked, old;
	int cpu = (int)raw_smp_processor_id();

retry:
	local_irq_save(flags);
	old = atomic_cmpxchg(&dump_lock, -1, cpu);
	if (old == -1) {
		was_locked = 0;
	} else if (old == cpu) {
		was_locked = 1;
	} else {
		local_irq_restore(flags);
		cpu_relax();
		goto retry;
	}

	dump_stack_print_info(KERN_DEFAULT);
	show_stack(NULL, NULL);

	if (!was_locked)
		atomic_set(&dump_lock, -1);
	local_irq_restore(flags);
}
