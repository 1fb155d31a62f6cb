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

static int pnp_assign_port(struct pnp_dev *dev, struct pnp_port *rule, int idx)
{
	struct resource res_, *res = &res_;

	if (pnp_find_resource(dev, rule->flags, RES_FLAG_IO, idx))
		return 0;

	res->name = NULL;
	res->start = 0;
	res->end = 0;
	res->flags = rule->flags | PNP_RES_AUTO;
	res->parent = res->sibling = res->child = NULL;

	if (!rule->size) {
		res->flags |= PNP_RES_DISABLED;
		goto done;
	}
	res->start = rule->min;
	res->end = res->start + rule->size - 1;
	while (!pnp_check_port(dev, res)) {
		res->start += rule->align;
		res->end = res->start + rule->size - 1;
		if (res->start > rule->max || !rule->align)
			return -EBUSY;
	}
done:
	pnp_add_io_resource(dev, res->start, res->end, res->flags);
	return 0;
}

static int pnp_assign_mem(struct pnp_dev *dev, struct pnp_mem *rule, int idx)
{
	struct resource res_, *res = &res_;

	if (pnp_find_resource(dev, rule->flags, RES_FLAG_MEM, idx))
		return 0;

	res->name = NULL;
	res->start = 0;
	res->end = 0;
	res->flags = rule->flags | PNP_RES_AUTO;
	res->parent = res->sibling = res->child = NULL;

	if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
		res->flags |= PNP_RES_READONLY;
	if (rule->flags & IORESOURCE_MEM_CACHEABLE)
		res->flags |= PNP_RES_CACHEABLE;
	if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
		res->flags |= PNP_RES_RANGELENGTH;
	if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
		res->flags |= PNP_RES_SHADOWABLE;

	if (!rule->size) {
		res->flags |= PNP_RES_DISABLED;
		goto done;
	}
	res->start = rule->min;
	res->end = res->start + rule->size - 1;
	while (!pnp_check_mem(dev, res)) {
		res->start += rule->align;
		res->end = res->start + rule->size - 1;
		if (res->start > rule->max || !rule->align)
			return -EBUSY;
	}
done:
	pnp_add_mem_resource(dev, res->start, res->end, res->flags);
	return 0;
}

static int pnp_assign_irq(struct pnp_dev *dev, struct pnp_irq *rule, int idx)
{
	// Lines ISA cards rarely use come first.
	static const unsigned char xtab[16] = { 5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2 };
	struct resource res_, *res = &res_;

	if (pnp_find_resource(dev, rule->flags, RES_FLAG_IRQ, idx))
		return 0;

	res->name = NULL;
	res->flags = rule->flags | PNP_RES_AUTO;
	res->start = -1;
	res->end = -1;
	res->parent = res->sibling = res->child = NULL;

	if (bitmap_empty(rule->map, 256)) {
		res->flags |= PNP_RES_DISABLED;
		goto done;
	}

	// Numbers above 15 are not ISA lines and are taken as given.
	res->start = find_next_bit(rule->map, 256, 16);
	if (res->start < 256) {
		res->end = res->start;
		goto done;
	}
	for (int i = 0; i < 16; i++) {
		if (test_bit(xtab[i], rule->map)) {
			res->start = res->end = xtab[i];
			if (pnp_check_irq(dev, res))
				goto done;
		}
	}
	if (rule->flags & IORESOURCE_IRQ_OPTIONAL) {
		res->start = -1;
		res->end = -1;
		res->flags |= PNP_RES_DISABLED;
		goto done;
	}
	return -EBUSY;
done:
	pnp_add_irq_resource(dev, res->start, res->flags);
	return 0;
}

static int pnp_assign_dma(struct pnp_dev *dev, struct pnp_dma *rule, int idx)
{
	static const unsigned char xtab[8] = { 1, 3, 5, 6, 7, 0, 2, 4 };
	struct resource res_, *res = &res_;

	if (pnp_find_resource(dev, rule->flags, PNP_RES_DMA, idx))
		return 0;

	res->name = NULL;
	res->flags = rule->flags | PNP_RES_AUTO;
	res->start = -1;
	res->end = -1;
	res->parent = res->sibling = res->child = NULL;

	if (!rule->map) {
		res->flags |= PNP_RES_DISABLED;
		goto done;
	}
	for (int i = 0; i < 8; i++) {
		if (rule->map & (1 << xtab[i])) {
			res->start = res->end = xtab[i];
			if (pnp_check_dma(dev, res))
				goto done;
		}
	}
	return -EBUSY;
done:
	pnp_add_dma_resource(dev, res->start, res->flags);
	return 0;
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
