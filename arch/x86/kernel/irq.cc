// Device-interrupt dispatch: from a vector to its interrupt number on this CPU, and on to the
// descriptor's flow handler. Runs with interrupts off on the receiving CPU; vector_irq of a CPU
// is only read here.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/irqdesc.h>
#include <norvo/ratelimit.h>
#include <norvo/smp.h>
#include <norvo/seq_file.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <norvo/preempt.h>
#include <norvo/hardirq.h>
#include <asm/apic.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <asm/desc.h>
#include <asm/smp_ops.h>

// Every CPU starts with no vector mapped; each CPU's copy is made from this one.
#define VECTOR_UNUSED_4 VECTOR_UNUSED, VECTOR_UNUSED, VECTOR_UNUSED, VECTOR_UNUSED
#define VECTOR_UNUSED_16 VECTOR_UNUSED_4, VECTOR_UNUSED_4, VECTOR_UNUSED_4, VECTOR_UNUSED_4
#define VECTOR_UNUSED_64 VECTOR_UNUSED_16, VECTOR_UNUSED_16, VECTOR_UNUSED_16, VECTOR_UNUSED_16
DEFINE_PER_CPU(vector_irq_t, vector_irq) = {
	VECTOR_UNUSED_64, VECTOR_UNUSED_64, VECTOR_UNUSED_64, VECTOR_UNUSED_64,
};
static_assert(NR_VECTORS == 4 * 64, "vector_irq initialiser covers every vector");

DEFINE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
int irq_err_count;
int irq_mis_count;
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
void (*x86_platform_ipi_callback)(void);

struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

notrace struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = this_cpu_read(irq_regs);
	this_cpu_write(irq_regs, new_regs);
	return old;
}

// A stray interrupt can repeat as fast as the line fires: its reports are limited per window,
// each kind on its own, so that a storm of one does not hide the other.
static DEFINE_RATELIMIT_STATE(no_irq_handler_rs, DEFAULT_RATELIMIT_INTERVAL,
			      DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(ack_bad_irq_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void ack_bad_irq(unsigned int irq)
{
	if (___ratelimit(&ack_bad_irq_rs, "ack_bad_irq"))
		printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	ack_APIC_irq();
}

unsigned int do_IRQ(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	unsigned int vector = ~regs->orig_ax;
	int irq;

	irq_enter();
	irq = __this_cpu_read(vector_irq[vector]);
	if (irq < 0 || !handle_irq((unsigned int)irq, regs)) {
		ack_APIC_irq();
		if (irq != VECTOR_RETRIGGERED) {
			if (___ratelimit(&no_irq_handler_rs, __func__))
				printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n",
				       __func__, smp_processor_id(), vector, irq);
		} else {
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
		}
	}
	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

static const irq_cpustat_t *irq_stats(int cpu)
{
	return &per_cpu(irq_stat, cpu);
}

// One row of per-CPU counts of the architecture's own interrupt kinds.
static void show_arch_row(struct seq_file *p, int prec, const char *label,
			  unsigned int (*value)(const irq_cpustat_t *s), const char *what)
{
	int j;

	seq_printf(p, "%*s: ", prec, label);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", value(irq_stats(j)));
	seq_printf(p, "  %s\n", what);
}

int arch_show_interrupts(struct seq_file *p, int prec)
{
	static const struct {
		const char *label;
		unsigned int (*value)(const irq_cpustat_t *s);
		const char *what;
		// Platform interrupts only exist once a platform registers their callback.
		bool platform = false;
	} rows[] = {
		{ "NMI", [](const irq_cpustat_t *s) { return s->__nmi_count; },
		  "Non-maskable interrupts" },
		{ "LOC", [](const irq_cpustat_t *s) { return s->apic_timer_irqs; },
		  "Local timer interrupts" },
		{ "SPU", [](const irq_cpustat_t *s) { return s->irq_spurious_count; },
		  "Spurious interrupts" },
		{ "PMI", [](const irq_cpustat_t *s) { return s->apic_perf_irqs; },
		  "Performance monitoring interrupts" },
		{ "IWI", [](const irq_cpustat_t *s) { return s->apic_irq_work_irqs; },
		  "IRQ work interrupts" },
		{ "RTR", [](const irq_cpustat_t *s) { return s->icr_read_retry_count; },
		  "APIC ICR read retries" },
		{ "PLT", [](const irq_cpustat_t *s) { return s->x86_platform_ipis; },
		  "Platform interrupts", true },
		{ "RES", [](const irq_cpustat_t *s) { return s->irq_resched_count; },
		  "Rescheduling interrupts" },
		// Function calls counted for TLB shootdowns have a row of their own.
		{ "CAL", [](const irq_cpustat_t *s) { return s->irq_call_count - s->irq_tlb_count; },
		  "Function call interrupts" },
		{ "TLB", [](const irq_cpustat_t *s) { return s->irq_tlb_count; }, "TLB shootdowns" },
		{ "TRM", [](const irq_cpustat_t *s) { return s->irq_thermal_count; },
		  "Thermal event interrupts" },
		{ "THR", [](const irq_cpustat_t *s) { return s->irq_threshold_count; },
		  "Threshold APIC interrupts" },
		{ "HYP", [](const irq_cpustat_t *s) { return s->irq_hv_callback_count; },
		  "Hypervisor callback interrupts" },
	};

	for (const auto &row : rows) {
		if (row.platform && !x86_platform_ipi_callback)
			continue;
		show_arch_row(p, prec, row.label, row.value, row.what);
	}
	seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)READ_ONCE(irq_err_count));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)READ_ONCE(irq_mis_count));
	return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t *s = irq_stats((int)cpu);
	u64 sum = s->__nmi_count;
	sum += s->apic_timer_irqs;
	sum += s->irq_spurious_count;
	sum += s->apic_perf_irqs;
	sum += s->apic_irq_work_irqs;
	sum += s->icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s->x86_platform_ipis;
	sum += s->irq_resched_count;
	sum += s->irq_call_count;
	sum += s->irq_thermal_count;
	sum += s->irq_threshold_count;
	return sum;
}

u64 arch_irq_stat(void)
{
	return (u64)READ_ONCE(irq_err_count);
}

int vector_used_by_percpu_irq(unsigned int vector)
{
	int cpu;

	for_each_online_cpu(cpu)
		if (per_cpu(vector_irq, cpu)[vector] >= 0)
			return 1;
	return 0;
}

// ---- a CPU going down -------------------------------------------------------------------------

// Whether the CPUs that stay online have room for the vectors this CPU holds for device
// interrupts: -ERANGE when they do not, and the CPU stays.
int check_irq_vectors_for_cpu_disable(void)
{
	unsigned int this_cpu = smp_processor_id(), count = 0, free = 0;
	int cpu, vector;

	for (vector = FIRST_EXTERNAL_VECTOR; vector < first_system_vector; vector++) {
		int irq = __this_cpu_read(vector_irq[vector]);
		struct irq_desc *desc;

		if (irq < 0 || !(desc = irq_to_desc((unsigned int)irq)) || !desc->action)
			continue;
		if (irqd_is_per_cpu(&desc->irq_data))
			continue;
		// Only lines whose affinity names no other online CPU need a new vector elsewhere.
		struct cpumask rest;
		cpumask_copy(&rest, &desc->irq_data.affinity);
		cpumask_clear_cpu((int)this_cpu, &rest);
		if (cpumask_empty(&rest) || !cpumask_intersects(&rest, cpu_online_mask))
			count++;
	}
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu == this_cpu)
			continue;
		for (vector = FIRST_EXTERNAL_VECTOR; vector < first_system_vector; vector++)
			if (!test_used_vector((unsigned int)vector) &&
			    per_cpu(vector_irq, cpu)[vector] < 0)
				free++;
	}
	if (count > free) {
		pr_warn("CPU %d disable failed: CPU has %u vectors assigned and there are only %u available.\n",
			this_cpu, count, free);
		return -ERANGE;
	}
	return 0;
}

// Runs on the CPU going down, interrupts off, after it left the online mask: every device
// interrupt it served is pointed at the CPUs that stay.
void fixup_irqs(void)
{
	unsigned int irq;
	struct irq_desc *desc;

	for_each_irq_desc(irq, desc) {
		struct irq_data *data;
		struct irq_chip *chip;
		const struct cpumask *affinity;
		bool break_affinity = false;
		int ret;

		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		data = irq_desc_get_irq_data(desc);
		// Lines that already avoid this CPU stay as they are.
		if (!desc->action || irqd_is_per_cpu(data) ||
		    cpumask_subset(&data->affinity, cpu_online_mask)) {
			raw_spin_unlock(&desc->lock);
			continue;
		}
		affinity = &data->affinity;
		if ((unsigned int)cpumask_any_and(affinity, cpu_online_mask) >= (unsigned int)nr_cpu_ids) {
			break_affinity = true;
			affinity = cpu_online_mask;
		}
		chip = irq_data_get_irq_chip(data);
		// A chip that cannot steer the line (the cascade) delivers where it always did; only a
		// line left with no online CPU is worth a word.
		if (!chip->irq_set_affinity && !break_affinity) {
			raw_spin_unlock(&desc->lock);
			continue;
		}
		if (!irqd_can_move_in_process_context(data) && chip->irq_mask)
			chip->irq_mask(data);
		ret = chip->irq_set_affinity ? chip->irq_set_affinity(data, affinity, true) : -ENOSYS;
		if (ret >= 0 && ret != IRQ_SET_MASK_OK_NOCOPY)
			cpumask_copy(&data->affinity, affinity);
		else if (ret < 0)
			break_affinity = false;
		if (!irqd_can_move_in_process_context(data) && !irqd_irq_disabled(data) &&
		    chip->irq_unmask)
			chip->irq_unmask(data);
		raw_spin_unlock(&desc->lock);

		if (ret < 0)
			pr_notice("Cannot set affinity for irq %i\n", irq);
		else if (break_affinity)
			pr_notice("Broke affinity for irq %i\n", irq);
	}
}
