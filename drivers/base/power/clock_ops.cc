// A device's reference-counted subsystem data and the clock list kept in it. Clocks are looked
// up and prepared outside the locks (that may sleep); gating them on suspend and resume happens
// under the list's spinlock, so it may run in atomic context.
#include <norvo/pm_clock.h>
#include <norvo/clk.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/printk.h>

static struct pm_subsys_data *dev_to_psd(struct device *dev)
{
	return dev->power.subsys_data;
}

// Allocated before the lock is taken: the allocation may sleep.
int dev_pm_get_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;

	psd = (struct pm_subsys_data *)kzalloc(sizeof(*psd), GFP_KERNEL);
	if (!psd)
		return -ENOMEM;
	spin_lock_irq(&dev->power.lock);
	if (dev->power.subsys_data) {
		dev->power.subsys_data->refcount++;
	} else {
		spin_lock_init(&psd->lock);
		psd->refcount = 1;
		dev->power.subsys_data = psd;
		pm_clk_init(dev);
		psd = NULL;
	}
	spin_unlock_irq(&dev->power.lock);
	kfree(psd);
	return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_get_subsys_data);

void dev_pm_put_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;

	spin_lock_irq(&dev->power.lock);
	psd = dev_to_psd(dev);
	if (psd) {
		if (--psd->refcount == 0)
			dev->power.subsys_data = NULL;
		else
			psd = NULL;
	}
	spin_unlock_irq(&dev->power.lock);
	kfree(psd);
}
EXPORT_SYMBOL_GPL(dev_pm_put_subsys_data);

int pm_clk_create(struct device *dev)
{
	return dev_pm_get_subsys_data(dev);
}

void pm_clk_init(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);

	if (psd)
		INIT_LIST_HEAD(&psd->clock_list);
}

static void pm_clk_acquire(struct device *dev, struct pm_clock_entry *ce)
{
	if (!ce->clk)
		ce->clk = clk_get(dev, ce->con_id);
	if (IS_ERR(ce->clk)) {
		ce->status = PCE_STATUS_ERROR;
	} else {
		clk_prepare(ce->clk);
		ce->status = PCE_STATUS_ACQUIRED;
		dev_dbg(dev, "Clock %s managed by runtime PM.\n", ce->con_id);
	}
}

// An entry whose clock cannot be found is kept (in error): suspend and resume skip it, and
// removal by name still finds it.
static int __pm_clk_add(struct device *dev, const char *con_id, struct clk *clk)
{
	struct pm_subsys_data *psd;
	struct pm_clock_entry *ce;

	if (!dev)
		return -EINVAL;
	psd = dev_to_psd(dev);
	if (!psd)
		return -EINVAL;
	ce = (struct pm_clock_entry *)kzalloc(sizeof(*ce), GFP_KERNEL);
	if (!ce)
		return -ENOMEM;
	if (con_id) {
		ce->con_id = kstrdup(con_id, GFP_KERNEL);
		if (!ce->con_id) {
			dev_err(dev, "Not enough memory for clock connection ID.\n");
			kfree(ce);
			return -ENOMEM;
		}
	} else {
		if (IS_ERR(clk) || !__clk_get(clk)) {
			kfree(ce);
			return -ENOENT;
		}
		ce->clk = clk;
	}
	pm_clk_acquire(dev, ce);
	spin_lock_irq(&psd->lock);
	list_add_tail(&ce->node, &psd->clock_list);
	spin_unlock_irq(&psd->lock);
	return 0;
}

int pm_clk_add(struct device *dev, const char *con_id)
{
	return __pm_clk_add(dev, con_id, NULL);
}
EXPORT_SYMBOL_GPL(pm_clk_add);

int pm_clk_add_clk(struct device *dev, struct clk *clk)
{
	return __pm_clk_add(dev, NULL, clk);
}
EXPORT_SYMBOL_GPL(pm_clk_add_clk);

// Unlinked already; the clock calls may sleep.
static void __pm_clk_remove(struct pm_clock_entry *ce)
{
	if (ce->status < PCE_STATUS_ERROR) {
		if (ce->status == PCE_STATUS_ENABLED)
			clk_disable(ce->clk);
		if (ce->status >= PCE_STATUS_ACQUIRED) {
			clk_unprepare(ce->clk);
			clk_put(ce->clk);
		}
	}
	kfree(ce->con_id);
	kfree(ce);
}

void pm_clk_remove(struct device *dev, const char *con_id)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;

	if (!psd)
		return;
	spin_lock_irq(&psd->lock);
	list_for_each_entry(ce, &psd->clock_list, node) {
		// A named entry never matches an unnamed request, nor the other way round.
		if (!con_id && !ce->con_id)
			goto remove;
		if (!con_id || !ce->con_id)
			continue;
		if (!strcmp(con_id, ce->con_id))
			goto remove;
	}
	spin_unlock_irq(&psd->lock);
	return;

remove:
	list_del(&ce->node);
	spin_unlock_irq(&psd->lock);
	__pm_clk_remove(ce);
}
EXPORT_SYMBOL_GPL(pm_clk_remove);

void pm_clk_destroy(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce, *c;
	struct list_head list;

	if (!psd)
		return;
	INIT_LIST_HEAD(&list);
	spin_lock_irq(&psd->lock);
	list_splice_init(&psd->clock_list, &list);
	spin_unlock_irq(&psd->lock);
	dev_pm_put_subsys_data(dev);
	// Clocks added later may depend on earlier ones: they go first.
	list_for_each_entry_safe_reverse(ce, c, &list, node) {
		list_del(&ce->node);
		__pm_clk_remove(ce);
	}
}
EXPORT_SYMBOL_GPL(pm_clk_destroy);

int pm_clk_suspend(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;
	unsigned long flags;

	dev_dbg(dev, "%s()\n", __func__);
	if (!psd)
		return 0;
	spin_lock_irqsave(&psd->lock, flags);
	list_for_each_entry_reverse(ce, &psd->clock_list, node) {
		if (ce->status < PCE_STATUS_ERROR) {
			if (ce->status == PCE_STATUS_ENABLED)
				clk_disable(ce->clk);
			ce->status = PCE_STATUS_ACQUIRED;
		}
	}
	spin_unlock_irqrestore(&psd->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_suspend);

static void __pm_clk_enable(struct device *dev, struct pm_clock_entry *ce)
{
	int ret = clk_enable(ce->clk);

	if (!ret)
		ce->status = PCE_STATUS_ENABLED;
	else
		dev_err(dev, "%s: failed to enable clk %p, error %d\n", __func__, ce->clk, ret);
}

int pm_clk_resume(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;
	unsigned long flags;

	dev_dbg(dev, "%s()\n", __func__);
	if (!psd)
		return 0;
	spin_lock_irqsave(&psd->lock, flags);
	list_for_each_entry(ce, &psd->clock_list, node)
		if (ce->status < PCE_STATUS_ERROR)
			__pm_clk_enable(dev, ce);
	spin_unlock_irqrestore(&psd->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_resume);

// Devices of the bus get the block's domain and clocks when added, unless another domain took
// them first.
static int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data)
{
	struct pm_clk_notifier_block *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
	struct device *dev = (struct device *)data;

	dev_dbg(dev, "%s() %ld\n", __func__, action);
	switch (action) {
	case BUS_EVENT_ADD_DEVICE:
		if (dev->pm_domain)
			break;
		if (pm_clk_create(dev))
			break;
		dev->pm_domain = clknb->pm_domain;
		if (clknb->con_ids && clknb->con_ids[0]) {
			for (const char *const *con_id = clknb->con_ids; *con_id; con_id++)
				pm_clk_add(dev, *con_id);
		} else {
			pm_clk_add(dev, NULL);
		}
		break;
	case BUS_EVENT_DEL_DEVICE:
		if (dev->pm_domain != clknb->pm_domain)
			break;
		dev->pm_domain = NULL;
		pm_clk_destroy(dev);
		break;
	}
	return 0;
}

void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
	if (!bus || !clknb)
		return;
	clknb->nb.notifier_call = pm_clk_notify;
	bus_register_notifier(bus, &clknb->nb);
}
EXPORT_SYMBOL_GPL(pm_clk_add_notifier);
