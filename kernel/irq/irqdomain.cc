// Interrupt domains: creating and removing them, associating hardware numbers with interrupt
// numbers (through the controller's map callback), and the reverse lookup used at interrupt time
// (a direct range, the linear map for small numbers, a tree for the rest).
//
// irq_domain_mutex guards the domain list, every association and the linear maps;
// revmap_trees_mutex the trees. Lock order: irq_domain_mutex, then revmap_trees_mutex. Lookups
// take neither: a line is disassociated only after synchronize_irq, and the reverse-map slot is
// cleared after the line's fields.
#include "internals.h"
#include "radix.h"
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/slab.h>
#include <norvo/semaphore.h>
#include <asm/barrier.h>

#undef pr_fmt
#define pr_fmt(fmt) "irq: " fmt

static LIST_HEAD(irq_domain_list);
static DEFINE_SEMAPHORE(irq_domain_mutex);
static DEFINE_SEMAPHORE(revmap_trees_mutex);
static struct irq_domain *irq_default_domain;

// Firmware device-tree nodes are not used on this platform.
#define of_node_full_name(np) ((void)(np), "<no-node>")
#define of_node_to_nid(np) ((void)(np), NUMA_NO_NODE)

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size,
				    unsigned long hwirq_max, int direct_max,
				    const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = NULL;

	// The linear map is appended to the record: its size must not overflow the allocation.
	if (size >= 0 && direct_max >= 0 &&
	    (size_t)size <= (SIZE_MAX - sizeof(*domain)) / sizeof(unsigned int))
		domain = (struct irq_domain *)kzalloc_node(
			sizeof(*domain) + sizeof(unsigned int) * (size_t)size, GFP_KERNEL,
			of_node_to_nid(of_node));
	if (WARN_ON(!domain))
		return NULL;
	domain->ops = ops;
	domain->host_data = host_data;
	domain->of_node = of_node;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = (unsigned int)size;
	domain->revmap_direct_max_irq = (unsigned int)direct_max;

	down(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	up(&irq_domain_mutex);
	pr_debug("Added domain %s\n", domain->name);
	return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
	down(&irq_domain_mutex);
	// Mappings still in the tree would point into a domain that is gone.
	WARN_ON(!irq_radix_empty(&domain->revmap_tree));
	list_del(&domain->link);
	if (unlikely(irq_default_domain == domain))
		irq_set_default_host(NULL);
	up(&irq_domain_mutex);
	pr_debug("Removed domain %s\n", domain->name);
	irq_radix_destroy(&domain->revmap_tree);
	// The system events of the chips must not reach a domain that is gone.
	irq_domain_free_generic_chips(domain);
	kfree(domain);
}

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node, (int)size, size, 0, ops, host_data);

	if (!domain)
		return NULL;
	if (first_irq > 0) {
		int rc = irq_alloc_descs((int)first_irq, first_irq, size, of_node_to_nid(of_node));

		// The numbers may have been set up before: the association tells.
		if (rc < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				first_irq);
		irq_domain_associate_many(domain, first_irq, 0, (int)size);
	}
	return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node, (int)(first_hwirq + size),
						     first_hwirq + size, 0, ops, host_data);

	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
	return domain;
}

struct irq_domain *irq_find_host(struct device_node *node)
{
	struct irq_domain *h, *found = NULL;

	down(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc = h->ops->match ? h->ops->match(h, node) : (h->of_node && h->of_node == node);

		if (rc) {
			found = h;
			break;
		}
	}
	up(&irq_domain_mutex);
	return found;
}

void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	unsigned long hwirq;

	if (WARN(!irq_data || irq_data->domain != domain,
		 "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	hwirq = irq_data->hwirq;
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, NULL, NULL);
	// No handler may still run on the line when the controller forgets it.
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = NULL;
	irq_data->hwirq = 0;
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = 0;
	} else {
		down(&revmap_trees_mutex);
		irq_radix_delete(&domain->revmap_tree, hwirq);
		up(&revmap_trees_mutex);
	}
}

// Trust boundary: hardware numbers come from controller drivers and firmware tables; a number
// at or beyond the domain's limit is refused before any map is touched.
int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	int ret;

	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
		 (int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	down(&irq_domain_mutex);
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			// -EPERM: the controller reserves the line; nothing to report.
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, virq, ret);
			goto undo;
		}
		if (!domain->name && irq_data->chip)
			domain->name = irq_data->chip->name;
	}

	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = virq;
	} else {
		down(&revmap_trees_mutex);
		ret = irq_radix_insert(&domain->revmap_tree, hwirq, irq_data);
		up(&revmap_trees_mutex);
		// A mapping the lookup cannot find would deliver nothing: undo it whole.
		if (ret) {
			if (domain->ops->unmap)
				domain->ops->unmap(domain, virq);
			goto undo;
		}
	}
	up(&irq_domain_mutex);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;

undo:
	irq_data->domain = NULL;
	irq_data->hwirq = 0;
	up(&irq_domain_mutex);
	return ret;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count)
{
	pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__,
		 of_node_full_name(domain->of_node), irq_base, (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + (unsigned int)i,
				     hwirq_base + (unsigned long)i);
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	return irq_data && irq_data->domain == domain ? irq_data : NULL;
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	struct irq_data *data;

	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		data = irq_domain_get_irq_data(domain, (unsigned int)hwirq);
		if (data && data->hwirq == hwirq)
			return (unsigned int)hwirq;
	}
	if (hwirq < domain->revmap_size)
		return READ_ONCE(domain->linear_revmap[hwirq]);
	data = (struct irq_data *)irq_radix_lookup(&domain->revmap_tree, hwirq);
	return data ? data->irq : 0;
}

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int hint;
	int virq;

	pr_debug("irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
		return 0;
	}
	pr_debug("-> using domain @%p\n", domain);

	virq = (int)irq_find_mapping(domain, hwirq);
	if (virq) {
		pr_debug("-> existing mapping on virq %d\n", virq);
		return (unsigned int)virq;
	}

	// Spread the numbers over the space the way the hardware numbers are spread.
	hint = (unsigned int)(hwirq % (unsigned long)nr_irqs);
	if (hint == 0)
		hint++;
	virq = irq_alloc_desc_from(hint, of_node_to_nid(domain->of_node));
	if (virq <= 0 && hint > 1)
		virq = irq_alloc_desc_from(1, of_node_to_nid(domain->of_node));
	if (virq <= 0) {
		pr_debug("-> virq allocation failed\n");
		return 0;
	}
	if (irq_domain_associate(domain, (unsigned int)virq, hwirq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq,
		 of_node_full_name(domain->of_node), virq);
	return (unsigned int)virq;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count)
{
	int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count,
				  of_node_to_nid(domain->of_node));

	if (unlikely(ret < 0))
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	int virq;

	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	virq = irq_alloc_desc_from(1, of_node_to_nid(domain->of_node));
	if (virq <= 0) {
		pr_debug("create_direct virq allocation failed\n");
		return 0;
	}
	if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
		pr_err("ERROR: no free irqs available below %i maximum\n",
		       domain->revmap_direct_max_irq);
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	pr_debug("create_direct obtained virq %d\n", virq);
	if (irq_domain_associate(domain, (unsigned int)virq, (unsigned long)virq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	return (unsigned int)virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_domain *domain;
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	unsigned int virq;

	domain = irq_data->np ? irq_find_host(irq_data->np) : irq_default_domain;
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", of_node_full_name(irq_data->np));
		return 0;
	}
	if (!domain->ops->xlate) {
		hwirq = irq_data->args[0];
	} else if (domain->ops->xlate(domain, irq_data->np, irq_data->args,
				      (unsigned int)irq_data->args_count, &hwirq, &type)) {
		return 0;
	}
	virq = irq_create_mapping(domain, hwirq);
	if (!virq)
		return 0;
	if (type != IRQ_TYPE_NONE && type != irqd_get_trigger_type(irq_get_irq_data(virq)))
		irq_set_irq_type(virq, type);
	return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	struct irq_domain *domain;

	if (!virq || !irq_data)
		return;
	domain = irq_data->domain;
	if (WARN_ON(domain == NULL))
		return;
	irq_domain_disassociate(domain, virq);
	irq_free_desc(virq);
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq,
				unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};
