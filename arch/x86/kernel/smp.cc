// Inter-processor signalling on x86: the smp_ops table through which the generic code starts,
// stops and signals CPUs, the senders of the reschedule, function-call and irq_work interrupts,
// their handlers, and stopping every other CPU for reboot, halt and panic.
//
// stopping_cpu makes the stop sequence single-shot: the first caller wins and later ones return.
// Progress is watched through the online count, which each stopped CPU lowers itself.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/hardirq.h>
#include <norvo/init.h>
#include <norvo/irq_work.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/atomic.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/smp_ops.h>

static atomic_t stopping_cpu = ATOMIC_INIT(-1);
static bool smp_no_nmi_ipi;

static int __init nonmi_ipi_setup(char *)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

// ---- senders ----------------------------------------------------------------------------------

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(cpu_is_offline(cpu))) {
		// Once a stop is under way, CPUs leave the online mask from their stop handlers,
		// unknown to the scheduler: a wake-up that chose such a CPU just before it left is
		// expected then, not a scheduler fault.
		WARN(atomic_read(&stopping_cpu) == -1, "sched: Unexpected reschedule of offline CPU#%d!\n",
		     cpu);
		return;
	}
	apic->send_IPI_mask(cpumask_of(cpu), RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu)
{
	apic->send_IPI_mask(cpumask_of(cpu), CALL_FUNCTION_SINGLE_VECTOR);
}

void native_send_call_func_ipi(const struct cpumask *mask)
{
	cpumask_t allbutself;

	cpumask_copy(&allbutself, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &allbutself);
	// The shortcut reaches every APIC, so it is safe only when no CPU is half-started.
	if (cpumask_equal(mask, &allbutself) &&
	    cpumask_equal(cpu_online_mask, to_cpumask(cpu_callout_mask)))
		apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void arch_irq_work_raise(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

// ---- handlers ---------------------------------------------------------------------------------

// Not an interrupt context of its own: the scheduler's hook enters one when it has work.
void smp_reschedule_interrupt(struct pt_regs *)
{
	ack_APIC_irq();
	inc_irq_stat(&irq_cpustat_t::irq_resched_count);
	scheduler_ipi();
}

void smp_trace_reschedule_interrupt(struct pt_regs *regs)
{
	irq_enter();
	smp_reschedule_interrupt(regs);
	irq_exit();
}

void smp_call_function_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_interrupt();
	inc_irq_stat(&irq_cpustat_t::irq_call_count);
	irq_exit();
	set_irq_regs(old_regs);
}

void smp_trace_call_function_interrupt(struct pt_regs *regs)
{
	smp_call_function_interrupt(regs);
}

void smp_call_function_single_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(&irq_cpustat_t::irq_call_count);
	irq_exit();
	set_irq_regs(old_regs);
}

void smp_trace_call_function_single_interrupt(struct pt_regs *regs)
{
	smp_call_function_single_interrupt(regs);
}

void smp_irq_work_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	ack_APIC_irq();
	irq_enter();
	inc_irq_stat(&irq_cpustat_t::apic_irq_work_irqs);
	irq_work_run();
	irq_exit();
	set_irq_regs(old_regs);
}

void smp_trace_irq_work_interrupt(struct pt_regs *regs)
{
	smp_irq_work_interrupt(regs);
}

// ---- stopping the other CPUs ------------------------------------------------------------------

// The stopping CPU takes this one's leaving the online mask as leave to go on, and may then
// overwrite the kernel's text and tables at once (kexec copies the next kernel over them): the
// local APIC is disabled first, so that only the halt is left to run after the mask says offline.
static void __noreturn smp_stop_this_cpu(void)
{
	local_irq_disable();
	disable_local_APIC();
	set_cpu_online(smp_processor_id(), false);
	for (;;)
		asm volatile("hlt");
}

void smp_reboot_interrupt(struct pt_regs *)
{
	ack_APIC_irq();
	irq_enter();
	smp_stop_this_cpu();
}

void smp_trace_reboot_interrupt(struct pt_regs *regs)
{
	smp_reboot_interrupt(regs);
}

static int smp_stop_nmi_callback(unsigned int, struct pt_regs *)
{
	if (raw_smp_processor_id() == (unsigned int)atomic_read(&stopping_cpu))
		return NMI_HANDLED;
	smp_stop_this_cpu();
}

void native_stop_other_cpus(int wait)
{
	unsigned long flags, timeout;

	if (num_online_cpus() > 1) {
		if (atomic_cmpxchg(&stopping_cpu, -1, safe_smp_processor_id()) != -1)
			return;
		// The caller's stores reach memory before the others stop.
		wmb();
		apic->send_IPI_allbutself(REBOOT_VECTOR);
		timeout = 1000000;
		while (num_online_cpus() > 1 && (wait || timeout--))
			udelay(1);
	}
	if (num_online_cpus() > 1 && !smp_no_nmi_ipi) {
		if (register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST, "smp_stop"))
			goto finish;
		wmb();
		pr_emerg("Shutting down cpus with NMI\n");
		apic->send_IPI_allbutself(NMI_VECTOR);
		timeout = 10000;
		while (num_online_cpus() > 1 && (wait || timeout--))
			udelay(1);
	}
finish:
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

// ---- the table --------------------------------------------------------------------------------

struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cpu_up = native_cpu_up,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};
