// Interrupt vector allocation: each line's vector configuration (irq_cfg), the per-CPU tables
// that map a vector back to its line, the allocator that spreads vectors over the priority
// classes, moving a line to other CPUs with the clean-up interrupt that frees the old vectors,
// and the edge acknowledgement shared by the APIC chips.
//
// vector_lock protects every CPU's vector_irq, every irq_cfg's vector and CPU sets, and the
// allocator's cursor. It is taken with interrupts saved by allocation, release and retrigger, and
// plainly (interrupts already off) by the CPU-online path. The clean-up interrupt changes only its
// own CPU's table, under the line's descriptor lock: the allocator never reuses an entry that
// names a line, so a stale entry stays reserved until the clean-up frees it.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/irqdesc.h>
#include <norvo/hardirq.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/desc.h>
#include <asm/i8259.h>
#include <asm/ptrace.h>

static DEFINE_RAW_SPINLOCK(vector_lock);

void lock_vector_lock(void)
{
	raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return (struct irq_cfg *)irq_get_chip_data(irq);
}

struct irq_cfg *irqd_cfg(struct irq_data *irq_data)
{
	return (struct irq_cfg *)irq_data->chip_data;
}

struct irq_cfg *alloc_irq_cfg(unsigned int, int node)
{
	struct irq_cfg *cfg = (struct irq_cfg *)kzalloc_node(sizeof(*cfg), GFP_ATOMIC, node);

	if (cfg)
		INIT_LIST_HEAD(&cfg->irq_2_pin);
	return cfg;
}

void free_irq_cfg(unsigned int at, struct irq_cfg *cfg)
{
	if (!cfg)
		return;
	irq_set_chip_data(at, NULL);
	kfree(cfg);
}

struct irq_cfg *alloc_irq_and_cfg_at(unsigned int at, int node)
{
	int res = irq_alloc_desc_at(at, node);
	struct irq_cfg *cfg;

	if (res < 0) {
		if (res != -EEXIST)
			return NULL;
		cfg = irq_cfg(at);
		if (cfg)
			return cfg;
	}
	cfg = alloc_irq_cfg(at, node);
	if (cfg)
		irq_set_chip_data(at, cfg);
	else if (res >= 0)
		irq_free_desc(at);
	return cfg;
}

// The search starts one class above the legacy vectors' class offset, so that the first
// allocations do not crowd the priority class of the legacy interrupts.
#define VECTOR_OFFSET_START 1

static int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
	static int current_vector = FIRST_EXTERNAL_VECTOR + VECTOR_OFFSET_START;
	static int current_offset = VECTOR_OFFSET_START % 16;
	struct cpumask tmp_mask;
	unsigned int cpu;
	int err;

	if (cfg->move_in_progress)
		return -EBUSY;
	err = -ENOSPC;
	cpumask_clear(&cfg->old_domain);
	cpu = cpumask_first_and(mask, cpu_online_mask);
	while (cpu < (unsigned int)nr_cpu_ids) {
		int vector, offset, new_cpu;

		apic->vector_allocation_domain((int)cpu, &tmp_mask, mask);
		if (cpumask_subset(&tmp_mask, &cfg->domain)) {
			// The line already has its vector on these CPUs: at most some CPUs are
			// dropped, which keep the vector until the clean-up frees it.
			err = 0;
			if (cpumask_equal(&tmp_mask, &cfg->domain))
				break;
			cpumask_andnot(&cfg->old_domain, &cfg->domain, &tmp_mask);
			cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
			cpumask_and(&cfg->domain, &cfg->domain, &tmp_mask);
			break;
		}

		vector = current_vector;
		offset = current_offset;
next:
		// A stride of 16 puts consecutive allocations into different priority classes.
		vector += 16;
		if (vector >= first_system_vector) {
			offset = (offset + 1) % 16;
			vector = FIRST_EXTERNAL_VECTOR + offset;
		}
		if (unlikely(current_vector == vector)) {
			// Nothing free for this domain: try the next CPU of the mask.
			cpumask_or(&cfg->old_domain, &cfg->old_domain, &tmp_mask);
			cpumask_andnot(&tmp_mask, mask, &cfg->old_domain);
			cpu = cpumask_first_and(&tmp_mask, cpu_online_mask);
			continue;
		}
		if (test_used_vector((unsigned int)vector))
			goto next;
		for_each_cpu_and(new_cpu, &tmp_mask, cpu_online_mask)
			if (per_cpu(vector_irq, new_cpu)[vector] >= 0)
				goto next;

		current_vector = vector;
		current_offset = offset;
		if (cfg->vector) {
			cpumask_copy(&cfg->old_domain, &cfg->domain);
			cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
		}
		for_each_cpu_and(new_cpu, &tmp_mask, cpu_online_mask)
			per_cpu(vector_irq, new_cpu)[vector] = irq;
		cfg->vector = (u8)vector;
		cpumask_copy(&cfg->domain, &tmp_mask);
		err = 0;
		break;
	}
	return err;
}

int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
	unsigned long flags;
	int err;

	raw_spin_lock_irqsave(&vector_lock, flags);
	err = __assign_irq_vector(irq, cfg, mask);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return err;
}

void clear_irq_vector(int irq, struct irq_cfg *cfg)
{
	unsigned long flags;
	int cpu, vector;

	raw_spin_lock_irqsave(&vector_lock, flags);
	BUG_ON(!cfg->vector);
	vector = cfg->vector;
	for_each_cpu_and(cpu, &cfg->domain, cpu_online_mask)
		per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	cfg->vector = 0;
	cpumask_clear(&cfg->domain);
	if (likely(!cfg->move_in_progress)) {
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		return;
	}
	for_each_cpu_and(cpu, &cfg->old_domain, cpu_online_mask) {
		for (vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
			if (per_cpu(vector_irq, cpu)[vector] != irq)
				continue;
			per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
			break;
		}
	}
	cfg->move_in_progress = 0;
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

int arch_setup_hwirq(unsigned int irq, int node)
{
	struct irq_cfg *cfg = alloc_irq_cfg(irq, node);
	unsigned long flags;
	int ret;

	if (!cfg)
		return -ENOMEM;
	raw_spin_lock_irqsave(&vector_lock, flags);
	ret = __assign_irq_vector((int)irq, cfg, apic->target_cpus());
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	if (!ret)
		irq_set_chip_data(irq, cfg);
	else
		kfree(cfg);
	return ret;
}

void arch_teardown_hwirq(unsigned int irq)
{
	struct irq_cfg *cfg = irq_cfg(irq);

	// Only a line that holds a vector has anything to tear down.
	if (!cfg)
		return;
	clear_irq_vector((int)irq, cfg);
	free_irq_cfg(irq, cfg);
}

// A CPU coming online: the legacy vectors, then the vectors of every line routed to it; entries
// of lines routed elsewhere are cleared.
static void __setup_vector_irq(int cpu)
{
	unsigned int irq;
	int vector;

	raw_spin_lock(&vector_lock);
	for_each_active_irq(irq) {
		struct irq_cfg *cfg = irq_cfg(irq);

		if (!cfg || !cpumask_test_cpu(cpu, &cfg->domain))
			continue;
		per_cpu(vector_irq, cpu)[cfg->vector] = (int)irq;
	}
	for (vector = 0; vector < NR_VECTORS; ++vector) {
		int line = per_cpu(vector_irq, cpu)[vector];
		struct irq_cfg *cfg;

		if (line < 0)
			continue;
		cfg = irq_cfg((unsigned int)line);
		if (!cfg || !cpumask_test_cpu(cpu, &cfg->domain))
			per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	}
	raw_spin_unlock(&vector_lock);
}

void setup_vector_irq(int cpu)
{
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		per_cpu(vector_irq, cpu)[ISA_IRQ_VECTOR(irq)] = irq;
	__setup_vector_irq(cpu);
}

int apic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	unsigned int irq = data->irq;
	int err;

	if (!cpumask_intersects(mask, cpu_online_mask))
		return -EINVAL;
	err = assign_irq_vector((int)irq, cfg, mask);
	if (err)
		return err;
	err = apic->cpu_mask_to_apicid_and(mask, &cfg->domain, dest_id);
	if (err) {
		if (assign_irq_vector((int)irq, cfg, &data->affinity))
			pr_err("Failed to recover vector for irq %d\n", irq);
		return err;
	}
	cpumask_copy(&data->affinity, mask);
	return 0;
}

int apic_retrigger_irq(struct irq_data *data)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	unsigned long flags;
	unsigned int cpu;

	raw_spin_lock_irqsave(&vector_lock, flags);
	cpu = cpumask_first_and(&cfg->domain, cpu_online_mask);
	apic->send_IPI_mask(cpumask_of(cpu), cfg->vector);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

void apic_ack_edge(struct irq_data *data)
{
	irq_complete_move(irqd_cfg(data));
	irq_move_irq(data);
	ack_APIC_irq();
}

// ---- moves ----

void send_cleanup_vector(struct irq_cfg *cfg)
{
	struct cpumask cleanup_mask;

	cpumask_and(&cleanup_mask, &cfg->old_domain, cpu_online_mask);
	apic->send_IPI_mask(&cleanup_mask, IRQ_MOVE_CLEANUP_VECTOR);
	cfg->move_in_progress = 0;
}

// The new vector is live once it delivers on a CPU of the new domain: the old ones may go.
static void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
	if (likely(!cfg->move_in_progress))
		return;
	if (vector == cfg->vector && cpumask_test_cpu((int)smp_processor_id(), &cfg->domain))
		send_cleanup_vector(cfg);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	struct pt_regs *regs = get_irq_regs();

	// The vector being serviced is the complement the entry stub stored.
	if (regs)
		__irq_complete_move(cfg, (unsigned int)~regs->orig_ax & 0xff);
}

void irq_force_complete_move(int irq)
{
	struct irq_cfg *cfg = irq_cfg((unsigned int)irq);

	if (cfg)
		__irq_complete_move(cfg, cfg->vector);
}

void smp_irq_move_cleanup_interrupt(void)
{
	int me = (int)smp_processor_id();

	ack_APIC_irq();
	irq_enter();
	for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		int irq = __this_cpu_read(vector_irq[vector]);
		struct irq_desc *desc;
		struct irq_cfg *cfg;
		u32 irr;

		if (irq < 0)
			continue;
		desc = irq_to_desc((unsigned int)irq);
		if (!desc)
			continue;
		cfg = irq_cfg((unsigned int)irq);
		if (!cfg)
			continue;
		raw_spin_lock(&desc->lock);
		// The move's own clean-up request has not arrived yet, or this is the live vector.
		if (cfg->move_in_progress)
			goto unlock;
		if (vector == cfg->vector && cpumask_test_cpu(me, &cfg->domain))
			goto unlock;
		// Still pending on this CPU: it must be delivered before the entry can go.
		irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
			goto unlock;
		}
		__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
unlock:
		raw_spin_unlock(&desc->lock);
	}
	irq_exit();
}

// ---- limits at boot ----

int arch_probe_nr_irqs(void)
{
	int nr;

	if (nr_irqs > NR_VECTORS * nr_cpu_ids)
		nr_irqs = NR_VECTORS * nr_cpu_ids;
	nr = (int)gsi_top + nr_legacy_irqs() + 8 * nr_cpu_ids;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8 * nr_cpu_ids;
	else
		nr += (int)gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;
	return nr_legacy_irqs();
}

int arch_early_irq_init(void)
{
	return arch_early_ioapic_init();
}
