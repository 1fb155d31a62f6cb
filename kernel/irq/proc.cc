// The interrupt layer's text files: the /proc/interrupts table and, under /proc/irq, each line's
// routing, routing hint, node and spurious counters, and the default routing mask. This file
// renders and parses them; the /proc entries that carry them are made by register_irq_proc once
// the /proc/irq directory exists.
//
// The table holds the sparse lock so that no descriptor vanishes under a row, and desc->lock so
// that the action chain is stable. Counts are read without synchronisation with the CPUs that
// increment them.
#include <norvo/profile.h>
#include "internals.h"
#include <norvo/seq_file.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/mutex.h>
#include <norvo/init.h>

#define cpumask_pr_args(maskp) nr_cpu_ids, cpumask_bits(maskp)

// Nothing in this system forbids routing writes; the switch exists for platforms that must.
int no_irq_affinity;

// /proc/irq: made when /proc is set up; a registration below before that does nothing.
static struct proc_dir_entry *root_irq_dir;

// ---- the per-line files ----

int irq_affinity_show(struct seq_file *m, unsigned int irq, bool list)
{
	struct irq_desc *desc = irq_to_desc(irq);
	const struct cpumask *mask = &desc->irq_data.affinity;

	if (irqd_is_setaffinity_pending(&desc->irq_data))
		mask = &desc->pending_mask;
	seq_printf(m, list ? "%*pbl\n" : "%*pb\n", cpumask_pr_args(mask));
	return 0;
}

int irq_affinity_hint_show(struct seq_file *m, unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct cpumask mask;
	unsigned long flags;

	cpumask_clear(&mask);
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->affinity_hint)
		cpumask_copy(&mask, desc->affinity_hint);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	seq_printf(m, "%*pb\n", cpumask_pr_args(&mask));
	return 0;
}

int irq_node_show(struct seq_file *m, unsigned int irq)
{
	seq_printf(m, "%d\n", (int)irq_to_desc(irq)->irq_data.node);
	return 0;
}

int irq_spurious_show(struct seq_file *m, unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
		   desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

int irq_default_affinity_show(struct seq_file *m)
{
	seq_printf(m, "%*pb\n", cpumask_pr_args(&irq_default_affinity));
	return 0;
}

// Trust boundary: buffer and count come from a user's write; the text is read through the
// checked user accessors of the bitmap parsers. Returns the byte count or a negative error.
ssize_t irq_affinity_write(unsigned int irq, bool list, const char __user *buffer, size_t count)
{
	struct cpumask new_value;
	int err;

	if (!irq_can_set_affinity(irq) || no_irq_affinity)
		return -EIO;
	if (count > INT_MAX)
		return -EINVAL;
	cpumask_clear(&new_value);
	if (list)
		err = bitmap_parselist_user(buffer, (unsigned int)count, cpumask_bits(&new_value),
					    nr_cpu_ids);
	else
		err = bitmap_parse_user(buffer, (unsigned int)count, cpumask_bits(&new_value),
					nr_cpu_ids);
	if (err)
		return err;

	// A routing without an online CPU would silence the line: route it as at request time.
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return irq_select_affinity_usr(irq, &new_value) ? -EINVAL : (ssize_t)count;

	// A controller may refuse the routing (no vector free on the CPUs, say): the writer learns
	// it, and the line keeps the routing it had.
	err = irq_set_affinity(irq, &new_value);
	return err ? err : (ssize_t)count;
}

ssize_t irq_default_affinity_write(const char __user *buffer, size_t count)
{
	struct cpumask new_value;
	int err;

	if (count > INT_MAX)
		return -EINVAL;
	cpumask_clear(&new_value);
	err = bitmap_parse_user(buffer, (unsigned int)count, cpumask_bits(&new_value), nr_cpu_ids);
	if (err)
		return err;
	// Lines requested later must be routed somewhere.
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return -EINVAL;
	cpumask_copy(&irq_default_affinity, &new_value);
	return (ssize_t)count;
}

// ---- the /proc entries ----

// The line's number is the entry's data: the files outlive no descriptor, since the line's
// directory goes before its descriptor is freed.
static unsigned int entry_irq(struct file *file)
{
	return (unsigned int)(unsigned long)PDE_DATA(file_inode(file));
}

static int smp_affinity_seq_show(struct seq_file *m, void *)
{
	return irq_affinity_show(m, (unsigned int)(unsigned long)m->private_, false);
}

static int smp_affinity_list_seq_show(struct seq_file *m, void *)
{
	return irq_affinity_show(m, (unsigned int)(unsigned long)m->private_, true);
}

static int affinity_hint_seq_show(struct seq_file *m, void *)
{
	return irq_affinity_hint_show(m, (unsigned int)(unsigned long)m->private_);
}

static int node_seq_show(struct seq_file *m, void *)
{
	return irq_node_show(m, (unsigned int)(unsigned long)m->private_);
}

static int spurious_seq_show(struct seq_file *m, void *)
{
	return irq_spurious_show(m, (unsigned int)(unsigned long)m->private_);
}

static int default_affinity_seq_show(struct seq_file *m, void *)
{
	return irq_default_affinity_show(m);
}

#define IRQ_PROC_OPEN(name)                                                                    \
	static int name##_open(struct inode *inode, struct file *file)                         \
	{                                                                                      \
		return single_open(file, name##_seq_show, PDE_DATA(inode));                    \
	}

IRQ_PROC_OPEN(smp_affinity)
IRQ_PROC_OPEN(smp_affinity_list)
IRQ_PROC_OPEN(affinity_hint)
IRQ_PROC_OPEN(node)
IRQ_PROC_OPEN(spurious)
IRQ_PROC_OPEN(default_affinity)

static ssize_t smp_affinity_file_write(struct file *file, const char __user *buffer, size_t count,
				       loff_t *)
{
	return irq_affinity_write(entry_irq(file), false, buffer, count);
}

static ssize_t smp_affinity_list_file_write(struct file *file, const char __user *buffer,
					    size_t count, loff_t *)
{
	return irq_affinity_write(entry_irq(file), true, buffer, count);
}

static ssize_t default_affinity_file_write(struct file *, const char __user *buffer, size_t count,
					   loff_t *)
{
	return irq_default_affinity_write(buffer, count);
}

static const struct file_operations irq_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = smp_affinity_file_write,
	.open = smp_affinity_open,
	.release = single_release,
};

static const struct file_operations irq_affinity_list_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = smp_affinity_list_file_write,
	.open = smp_affinity_list_open,
	.release = single_release,
};

static const struct file_operations irq_affinity_hint_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = affinity_hint_open,
	.release = single_release,
};

static const struct file_operations irq_node_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = node_open,
	.release = single_release,
};

static const struct file_operations irq_spurious_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = spurious_open,
	.release = single_release,
};

static const struct file_operations default_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = default_affinity_file_write,
	.open = default_affinity_open,
	.release = single_release,
};

// ---- the directories ----

// Lines are requested concurrently: one directory per line, made once.
static DEFINE_MUTEX(register_lock);

// Whether no other action of the line has this one's name (a directory per name).
static bool name_unique(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	bool ret = true;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action != new_action && action->name && new_action->name &&
		    !strcmp(new_action->name, action->name)) {
			ret = false;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	char name[128];

	if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;
	snprintf(name, sizeof(name), "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	void *data = (void *)(unsigned long)irq;
	char name[10];

	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
		return;
	mutex_lock(&register_lock);
	if (desc->dir)
		goto out;
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		goto out;
	proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, data);
	proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, data);
	proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops,
			 data);
	proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, data);
	proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, data);
out:
	mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[10];

	if (!root_irq_dir || !desc->dir)
		return;
	remove_proc_entry("smp_affinity", desc->dir);
	remove_proc_entry("affinity_hint", desc->dir);
	remove_proc_entry("smp_affinity_list", desc->dir);
	remove_proc_entry("node", desc->dir);
	remove_proc_entry("spurious", desc->dir);
	snprintf(name, sizeof(name), "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->dir = NULL;
}

void unregister_handler_proc(unsigned int, struct irqaction *action)
{
	if (!action->dir)
		return;
	proc_remove(action->dir);
	action->dir = NULL;
}

void __init init_irq_proc(void)
{
	struct irq_desc *desc;
	unsigned int irq;

	root_irq_dir = proc_mkdir("irq", NULL);
	if (!root_irq_dir)
		return;
	proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_proc_fops);
	create_prof_cpu_mask();
	for_each_irq_desc(irq, desc)
		register_irq_proc(irq, desc);
}

// ---- /proc/interrupts ----

int show_interrupts(struct seq_file *p, void *v)
{
	// The width of the number column, computed with the header at position 0.
	static int prec;
	unsigned long flags, any_count = 0;
	int i = (int)*(loff_t *)v, j;
	struct irqaction *action;
	struct irq_desc *desc;

	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs)
		return arch_show_interrupts(p, prec);

	if (i == 0) {
		for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
			j *= 10;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}

	irq_lock_sparse();
	desc = irq_to_desc((unsigned int)i);
	if (!desc)
		goto outsparse;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for_each_online_cpu(j)
		any_count |= kstat_irqs_cpu((unsigned int)i, j);
	action = desc->action;
	if (!action && !any_count)
		goto out;

	seq_printf(p, "%*d: ", prec, i);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, j));
	if (desc->irq_data.chip) {
		if (desc->irq_data.chip->irq_print_chip)
			desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
		else
			seq_printf(p, " %8s",
				   desc->irq_data.chip->name ? desc->irq_data.chip->name : "-");
	} else {
		seq_printf(p, " %8s", "None");
	}
	if (desc->irq_data.domain)
		seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
	if (desc->name)
		seq_printf(p, "-%-8s", desc->name);
	if (action) {
		seq_printf(p, "  %s", action->name);
		while ((action = action->next) != NULL)
			seq_printf(p, ", %s", action->name);
	}
	seq_putc(p, '\n');
out:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
outsparse:
	irq_unlock_sparse();
	return 0;
}
