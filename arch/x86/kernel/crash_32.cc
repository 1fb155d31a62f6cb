// The crash shutdown: stopping every other CPU with an NMI wherever it is, each saving its
// registers into its crash note on the way, and quietening the interrupt hardware, so that the
// crash kernel starts on one CPU with nothing firing at it.
//
// Nothing here may take a lock another CPU could hold: the other CPUs are in any state, the
// IO-APIC locks are reset rather than taken.
#include <norvo/kexec.h>
#include <norvo/kernel.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/irqflags.h>
#include <norvo/string.h>
#include <norvo/atomic.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/virtext.h>
#include <asm/hpet.h>
#include <norvo/export.h>

int in_crash_kexec;

// Set by a hypervisor module while it has VMCSs loaded: they must be cleared (written back to
// memory) on every CPU before the crash dump reads that memory.
crash_vmclear_fn *crash_vmclear_loaded_vmcss;
EXPORT_SYMBOL_GPL(crash_vmclear_loaded_vmcss);

static void cpu_crash_vmclear_loaded_vmcss(void)
{
	crash_vmclear_fn *do_vmclear = READ_ONCE(crash_vmclear_loaded_vmcss);

	if (do_vmclear)
		do_vmclear();
}

// Each CPU, the crashing one and every stopped one, leaves VMX and SVM itself: they are per-CPU
// states.
void crash_leave_virtualisation(void)
{
	cpu_crash_vmclear_loaded_vmcss();
	cpu_emergency_vmxoff();
	cpu_emergency_svm_disable();
}

static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;
static int crashing_cpu = -1;

static int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();

	// The crashing CPU's own NMIs (a watchdog) are not for this.
	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();
	shootdown_callback(cpu, regs);
	atomic_dec(&waiting_for_crash_ipi);
	for (;;)
		native_halt();
	return NMI_HANDLED;
}

static struct nmiaction crash_nmi_action = {
	.handler = crash_nmi_callback,
	.flags = NMI_FLAG_FIRST,
	.name = "crash",
};
static bool crash_nmi_registered;

// Every other online CPU runs callback from its NMI and then halts for good. Waits a second at
// most: a CPU that does not answer is left where it is.
void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	unsigned long msecs;

	local_irq_disable();
	crashing_cpu = safe_smp_processor_id();
	shootdown_callback = callback;
	atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);
	// The handler stays registered: the stopped CPUs never leave it. A later call (a crash
	// after an emergency restart already stopped them) must not link the record in again, which
	// would make the list lead back to itself.
	if (!crash_nmi_registered) {
		if (__register_nmi_handler(NMI_LOCAL, &crash_nmi_action))
			return;
		crash_nmi_registered = true;
	}
	// The callback and the count reach memory before any CPU takes the NMI.
	wmb();
	if (num_online_cpus() > 1)
		apic->send_IPI_allbutself(NMI_VECTOR);
	msecs = 1000;
	while (atomic_read(&waiting_for_crash_ipi) > 0 && msecs) {
		mdelay(1);
		msecs--;
	}
}

// A kernel-mode frame lacks the stack pointer and stack segment: the interrupted stack goes on
// where the frame's sp slot is.
static void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
	struct pt_regs fixed_regs;

	if (!user_mode(regs)) {
		memcpy(&fixed_regs, regs, sizeof(fixed_regs));
		fixed_regs.sp = (unsigned long)&regs->sp;
		fixed_regs.ss = __KERNEL_DS;
		regs = &fixed_regs;
	}
	crash_save_cpu(regs, cpu);
	crash_leave_virtualisation();
	disable_local_APIC();
	// The capture kernel may start on another CPU and number itself logical CPU 0 again; a halted
	// CPU still answering that logical destination would be handed its interrupts (the lowest-
	// priority arbitration may pick it) and never take them.
	if (apic_phys)
		apic_write(APIC_LDR, 0);
}

void native_machine_crash_shutdown(struct pt_regs *regs)
{
	local_irq_disable();
	in_crash_kexec = 1;
	nmi_shootdown_cpus(kdump_nmi_callback);
	disable_local_APIC();
	crash_leave_virtualisation();
	ioapic_zap_locks();
	disable_IO_APIC();
	lapic_shutdown();
	hpet_disable();
	crash_save_cpu(regs, safe_smp_processor_id());
}

void machine_crash_shutdown(struct pt_regs *regs)
{
	native_machine_crash_shutdown(regs);
}
