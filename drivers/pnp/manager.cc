// Choosing a configuration from a device's options, and the operations that program or stop a
// device through its protocol while keeping `active` and the chosen resources consistent.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/bitops.h>
#include <norvo/console.h>
#include "base.h"

DEFINE_MUTEX(pnp_res_mutex);

static struct resource *pnp_find_resource(struct pnp_dev *dev, unsigned char rule,
					  unsigned long type, unsigned int bar)
{
	struct resource *res = pnp_get_resource(dev, type, bar);

	// The resource was set by hand or by firmware: keep it, with the option's bits.
	if (res) {
		res->flags &= ~0xffUL;
		res->flags |= rule;
	}
	return res;
}

// Ports and memory: the first base from the minimum, in steps of the alignment, that no one
// else holds. A rule of size 0 gives a disabled range.
static int pnp_assign_range(struct pnp_dev *dev, unsigned long type, resource_size_t min,
			    resource_size_t max, resource_size_t align, resource_size_t size,
			    unsigned char rule_flags, unsigned long flags, int idx)
{
	int (*check)(struct pnp_dev *, struct resource *) =
		type == RES_FLAG_IO ? pnp_check_port : pnp_check_mem;
	struct resource res = {};

	if (pnp_find_resource(dev, rule_flags, type, idx))
		return 0;
	res.flags = flags | PNP_RES_AUTO;
	if (!size) {
		res.flags |= PNP_RES_DISABLED;
	} else {
		res.start = min;
		res.end = res.start + size - 1;
		while (!check(dev, &res)) {
			res.start += align;
			res.end = res.start + size - 1;
			if (res.start > max || !align)
				return -EBUSY;
		}
	}
	if (type == RES_FLAG_IO)
		pnp_add_io_resource(dev, res.start, res.end, res.flags);
	else
		pnp_add_mem_resource(dev, res.start, res.end, res.flags);
	return 0;
}

static int pnp_assign_port(struct pnp_dev *dev, struct pnp_port *rule, int idx)
{
	return pnp_assign_range(dev, RES_FLAG_IO, rule->min, rule->max, rule->align, rule->size,
				rule->flags, rule->flags, idx);
}

static int pnp_assign_mem(struct pnp_dev *dev, struct pnp_mem *rule, int idx)
{
	unsigned long flags = rule->flags;

	if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
		flags |= PNP_RES_READONLY;
	if (rule->flags & IORESOURCE_MEM_CACHEABLE)
		flags |= PNP_RES_CACHEABLE;
	if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
		flags |= PNP_RES_RANGELENGTH;
	if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
		flags |= PNP_RES_SHADOWABLE;
	return pnp_assign_range(dev, RES_FLAG_MEM, rule->min, rule->max, rule->align, rule->size,
				rule->flags, flags, idx);
}

// Interrupts and DMA channels: the first line of the rule's set, in the order given, that no
// one else holds. An empty set gives a disabled line; an optional rule may end up with none.
static int pnp_assign_line(struct pnp_dev *dev, unsigned long type, const unsigned long *map,
			   unsigned int nbits, const unsigned char *order, unsigned int n,
			   unsigned char rule_flags, int idx)
{
	int (*check)(struct pnp_dev *, struct resource *) =
		type == RES_FLAG_IRQ ? pnp_check_irq : pnp_check_dma;
	struct resource res = {};
	unsigned int i;

	if (pnp_find_resource(dev, rule_flags, type, idx))
		return 0;
	res.flags = rule_flags | PNP_RES_AUTO;
	res.start = res.end = -1;
	if (bitmap_empty(map, nbits)) {
		res.flags |= PNP_RES_DISABLED;
		goto done;
	}
	// Numbers beyond the ISA lines are taken as given.
	if (nbits > 16 && (res.start = find_next_bit(map, nbits, 16)) < nbits) {
		res.end = res.start;
		goto done;
	}
	for (i = 0; i < n; i++) {
		if (test_bit(order[i], map)) {
			res.start = res.end = order[i];
			if (check(dev, &res))
				goto done;
		}
	}
	if (type == RES_FLAG_IRQ && (rule_flags & IORESOURCE_IRQ_OPTIONAL)) {
		res.start = res.end = -1;
		res.flags |= PNP_RES_DISABLED;
		goto done;
	}
	return -EBUSY;
done:
	if (type == RES_FLAG_IRQ)
		pnp_add_irq_resource(dev, res.start, res.flags);
	else
		pnp_add_dma_resource(dev, res.start, res.flags);
	return 0;
}

static int pnp_assign_irq(struct pnp_dev *dev, struct pnp_irq *rule, int idx)
{
	// Lines ISA cards rarely use come first.
	static const unsigned char xtab[16] = { 5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2 };

	return pnp_assign_line(dev, RES_FLAG_IRQ, rule->map, 256, xtab, 16, rule->flags, idx);
}

static int pnp_assign_dma(struct pnp_dev *dev, struct pnp_dma *rule, int idx)
{
	static const unsigned char xtab[8] = { 1, 3, 5, 6, 7, 0, 2, 4 };
	unsigned long map = rule->map;

	return pnp_assign_line(dev, PNP_RES_DMA, &map, 8, xtab, 8, rule->flags, idx);
}

void pnp_clean_resource_table(struct pnp_dev *dev)
{
	struct pnp_resource *pnp_res, *tmp;

	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
		if (pnp_res->res.flags & PNP_RES_AUTO) {
			list_del(&pnp_res->list);
			kfree(pnp_res);
		}
	}
}

int pnp_assign_resources(struct pnp_dev *dev, int set)
{
	struct pnp_option *option;
	int nport = 0, nmem = 0, nirq = 0, ndma = 0;
	int ret = 0;

	mutex_lock(&pnp_res_mutex);
	pnp_clean_resource_table(dev);

	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option) && pnp_option_set(option) != (unsigned int)set)
			continue;
		switch (option->type) {
		case RES_FLAG_IO:
			ret = pnp_assign_port(dev, &option->u.port, nport++);
			break;
		case RES_FLAG_MEM:
			ret = pnp_assign_mem(dev, &option->u.mem, nmem++);
			break;
		case RES_FLAG_IRQ:
			ret = pnp_assign_irq(dev, &option->u.irq, nirq++);
			break;
		case PNP_RES_DMA:
			ret = pnp_assign_dma(dev, &option->u.dma, ndma++);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		if (ret < 0)
			break;
	}
	if (ret < 0)
		pnp_clean_resource_table(dev);
	mutex_unlock(&pnp_res_mutex);
	return ret < 0 ? ret : 0;
}

int pnp_auto_config_dev(struct pnp_dev *dev)
{
	int i, ret = 0;

	if (!pnp_can_configure(dev))
		return -ENODEV;

	// A device without dependent sets is tried once, with set 0.
	for (i = 0; i == 0 || i < (int)dev->num_dependent_sets; i++) {
		ret = pnp_assign_resources(dev, i);
		if (ret == 0)
			return 0;
	}
	dev_err(&dev->dev, "unable to assign resources\n");
	return ret;
}

int pnp_start_dev(struct pnp_dev *dev)
{
	if (!pnp_can_write(dev))
		return -EINVAL;
	if (dev->protocol->set(dev) < 0) {
		dev_err(&dev->dev, "activation failed\n");
		return -EIO;
	}
	dev_info(&dev->dev, "activated\n");
	return 0;
}
EXPORT_SYMBOL(pnp_start_dev);

int pnp_stop_dev(struct pnp_dev *dev)
{
	if (!dev->protocol->disable || !(dev->capabilities & PNP_DISABLE) ||
	    ((dev->capabilities & PNP_CONSOLE) && !console_suspend_enabled))
		return -EINVAL;
	if (dev->protocol->disable(dev) < 0) {
		dev_err(&dev->dev, "disable failed\n");
		return -EIO;
	}
	dev_info(&dev->dev, "disabled\n");
	return 0;
}
EXPORT_SYMBOL(pnp_stop_dev);

int pnp_activate_dev(struct pnp_dev *dev)
{
	int error;

	if (dev->active)
		return 0;
	if (pnp_auto_config_dev(dev))
		return -EBUSY;
	error = pnp_start_dev(dev);
	if (error)
		return error;
	dev->active = 1;
	return 0;
}
EXPORT_SYMBOL(pnp_activate_dev);

int pnp_disable_dev(struct pnp_dev *dev)
{
	int error;

	if (!dev->active)
		return 0;
	error = pnp_stop_dev(dev);
	if (error)
		return error;
	dev->active = 0;
	mutex_lock(&pnp_res_mutex);
	pnp_clean_resource_table(dev);
	mutex_unlock(&pnp_res_mutex);
	return 0;
}
EXPORT_SYMBOL(pnp_disable_dev);
