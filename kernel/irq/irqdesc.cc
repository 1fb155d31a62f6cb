// Interrupt descriptors: the map from interrupt number to descriptor, the allocation and release
// of blocks of numbers, the per-CPU interrupt counts and the entry generic_handle_irq.
//
// sparse_irq_lock serialises every change of the map and of allocated_irqs; lookups take no lock
// (the map publishes complete descriptors only). A descriptor is owned by the map from its
// allocation to irq_free_descs; its per-CPU counter is freed with it.
#include "internals.h"
#include "radix.h"
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/semaphore.h>
#include <norvo/bitmap.h>
#include <norvo/smp.h>

int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;

static struct irq_radix_tree irq_desc_tree;
static DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
// A sleeping lock: allocation under it may sleep, and /proc readers hold it across a row.
static DEFINE_SEMAPHORE(sparse_irq_lock);

void irq_lock_sparse(void)
{
	down(&sparse_irq_lock);
}

void irq_unlock_sparse(void)
{
	up(&sparse_irq_lock);
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
	return (struct irq_desc *)irq_radix_lookup(&irq_desc_tree, irq);
}

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      struct module *owner)
{
	int cpu;

	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = NULL;
	desc->irq_data.handler_data = NULL;
	desc->irq_data.msi_desc = NULL;
	irq_settings_clr_and_set(desc, ~0u, _IRQ_DEFAULT_INIT_FLAGS);
	desc->irq_data.state_use_accessors = IRQD_IRQ_DISABLED;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = NULL;
	desc->owner = owner;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	desc->irq_data.node = (unsigned int)node;
	cpumask_copy(&desc->irq_data.affinity, &irq_default_affinity);
	cpumask_clear(&desc->pending_mask);
}

static struct irq_desc *alloc_desc(unsigned int irq, int node, struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);

	if (!desc)
		return NULL;
	desc->kstat_irqs = alloc_percpu(unsigned int);
	if (!desc->kstat_irqs) {
		kfree(desc);
		return NULL;
	}
	raw_spin_lock_init(&desc->lock);
	desc_set_defaults(irq, desc, node, owner);
	return desc;
}

static void free_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	down(&sparse_irq_lock);
	irq_radix_delete(&irq_desc_tree, irq);
	up(&sparse_irq_lock);
	free_percpu(desc->kstat_irqs);
	kfree(desc->percpu_enabled);
	kfree(desc);
}

// Creates and enters the descriptors of a block whose numbers are already marked.
static int alloc_descs(unsigned int start, unsigned int cnt, int node, struct module *owner)
{
	unsigned int i;

	for (i = 0; i < cnt; i++) {
		struct irq_desc *desc = alloc_desc(start + i, node, owner);
		int err;

		if (!desc)
			goto err;
		down(&sparse_irq_lock);
		err = irq_radix_insert(&irq_desc_tree, start + i, desc);
		up(&sparse_irq_lock);
		if (err) {
			free_percpu(desc->kstat_irqs);
			kfree(desc);
			goto err;
		}
	}
	return (int)start;

err:
	while (i-- > 0)
		free_desc(start + i);
	down(&sparse_irq_lock);
	bitmap_clear(allocated_irqs, start, (int)cnt);
	up(&sparse_irq_lock);
	return -ENOMEM;
}

// Trust boundary: callers pass numbers and counts from drivers and domains; every block is
// checked against the number space before the bitmap or the map is touched.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
		      struct module *owner)
{
	unsigned long start;
	int ret;

	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		// Below the architecture's bound lie the numbers that firmware routes statically.
		from = arch_dynirq_lower_bound(from);
	}
	// A run that cannot end within the number space: no search could find it.
	if (from >= IRQ_BITMAP_BITS || cnt > IRQ_BITMAP_BITS - from)
		return -ENOMEM;

	down(&sparse_irq_lock);
	start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
	ret = -EEXIST;
	if (irq >= 0 && start != (unsigned long)irq)
		goto unlock;
	ret = -ENOMEM;
	if (start + cnt > IRQ_BITMAP_BITS)
		goto unlock;
	if (start + cnt > (unsigned long)nr_irqs)
		nr_irqs = (int)(start + cnt);
	bitmap_set(allocated_irqs, start, (int)cnt);
	up(&sparse_irq_lock);
	return alloc_descs(start, cnt, node, owner);

unlock:
	up(&sparse_irq_lock);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	// Nothing to do for a block that does not lie within the numbers in use (nor for one whose
	// end wraps around).
	if (from >= (unsigned int)nr_irqs || cnt > (unsigned int)nr_irqs - from)
		return;
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	down(&sparse_irq_lock);
	bitmap_clear(allocated_irqs, from, (int)cnt);
	up(&sparse_irq_lock);
}

unsigned int irq_alloc_hwirqs(int cnt, int node)
{
	int i, irq = __irq_alloc_descs(-1, 0, (unsigned int)cnt, node, NULL);

	if (irq < 0)
		return 0;
	for (i = irq; i < irq + cnt; i++) {
		if (arch_setup_hwirq((unsigned int)i, node))
			goto err;
		irq_clear_status_flags((unsigned int)i, IRQ_NOREQUEST);
	}
	return (unsigned int)irq;

err:
	for (i--; i >= irq; i--) {
		irq_set_status_flags((unsigned int)i, IRQ_NOREQUEST | IRQ_NOPROBE);
		arch_teardown_hwirq((unsigned int)i);
	}
	irq_free_descs((unsigned int)irq, (unsigned int)cnt);
	return 0;
}

void irq_free_hwirqs(unsigned int from, int cnt)
{
	for (unsigned int i = from, j = (unsigned int)cnt; j > 0; i++, j--) {
		irq_set_status_flags(i, IRQ_NOREQUEST | IRQ_NOPROBE);
		arch_teardown_hwirq(i);
	}
	irq_free_descs(from, (unsigned int)cnt);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	return (unsigned int)find_next_bit(allocated_irqs, (unsigned long)nr_irqs, offset);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc) {
		if (check & _IRQ_DESC_CHECK) {
			bool percpu = irq_settings_is_per_cpu_devid(desc);
			if ((check & _IRQ_DESC_PERCPU) ? !percpu : percpu)
				return NULL;
		}
		if (bus)
			chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, *flags);
	}
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
	if (!desc->percpu_enabled)
		return -ENOMEM;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE |
					  IRQ_PER_CPU_DEVID);
	return 0;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	kstat_incr_irqs_this_cpu(irq, irq_to_desc(irq));
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);

	// Only possible CPUs have a counter; other numbers index no per-CPU area.
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return 0;
	return desc && desc->kstat_irqs ? READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu)) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = 0;
	int cpu;

	if (!desc || !desc->kstat_irqs)
		return 0;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu));
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	unsigned int sum;

	irq_lock_sparse();
	sum = kstat_irqs(irq);
	irq_unlock_sparse();
	return sum;
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(irq, desc);
	return 0;
}

int __init early_irq_init(void)
{
	int i, initcnt;

	cpumask_setall(&irq_default_affinity);
	initcnt = arch_probe_nr_irqs();
	printk(KERN_INFO "NR_IRQS:%d nr_irqs:%d %d\n", NR_IRQS, nr_irqs, initcnt);

	if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
		nr_irqs = IRQ_BITMAP_BITS;
	if (WARN_ON(initcnt > IRQ_BITMAP_BITS))
		initcnt = IRQ_BITMAP_BITS;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (i = 0; i < initcnt; i++) {
		struct irq_desc *desc = alloc_desc((unsigned int)i, 0, NULL);

		// Without its legacy lines the machine cannot boot.
		BUG_ON(!desc);
		set_bit(i, allocated_irqs);
		BUG_ON(irq_radix_insert(&irq_desc_tree, (unsigned int)i, desc));
	}
	return arch_early_irq_init();
}
