// The measurement-device framework stand-in: driver registry, device attach and detach,
// subdevice allocation and the digital I/O helpers its drivers call.
//
// mesdev_lock protects the driver list; a device belongs to whoever attached it. An attached
// device holds a reference on its driver's module: detach runs the module's code.
#include <platform/mesdev.h>
#include <norvo/ioport.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/module.h>

static DEFINE_MUTEX(mesdev_lock);
static LIST_HEAD(mesdev_drivers);

const struct mesdev_lrange range_digital = { 1, { { 0, 1, 0 } } };
EXPORT_SYMBOL(range_digital);

void *mesdev_alloc_spriv(struct mesdev_subdevice *s, size_t size)
{
	s->private_ = kzalloc(size, GFP_KERNEL);
	return s->private_;
}
EXPORT_SYMBOL(mesdev_alloc_spriv);

unsigned int mesdev_dio_update_state(struct mesdev_subdevice *s, unsigned int *data)
{
	unsigned int chanmask = s->n_chan < 32 ? (1U << s->n_chan) - 1 : 0xffffffff;
	unsigned int mask = data[0] & chanmask;
	unsigned int bits = data[1];

	if (mask) {
		s->state &= ~mask;
		s->state |= bits & mask;
	}
	return mask;
}
EXPORT_SYMBOL(mesdev_dio_update_state);

int mesdev_dio_insn_config(struct mesdev_device *, struct mesdev_subdevice *s,
			   struct mesdev_insn *insn, unsigned int *data, unsigned int mask)
{
	unsigned int chan_mask = 1U << CR_CHAN(insn->chanspec);

	if (CR_CHAN(insn->chanspec) >= (unsigned int)s->n_chan)
		return -EINVAL;
	if (!mask)
		mask = chan_mask;
	switch (data[0]) {
	case INSN_CONFIG_DIO_INPUT:
		s->io_bits &= ~mask;
		break;
	case INSN_CONFIG_DIO_OUTPUT:
		s->io_bits |= mask;
		break;
	case INSN_CONFIG_DIO_QUERY:
		if (insn->n < 2)
			return -EINVAL;
		data[1] = (s->io_bits & mask) ? MESDEV_OUTPUT : MESDEV_INPUT;
		return (int)insn->n;
	default:
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(mesdev_dio_insn_config);

int mesdev_alloc_subdevices(struct mesdev_device *dev, int num_subdevices)
{
	struct mesdev_subdevice *s;

	if (num_subdevices < 1)
		return -EINVAL;
	s = (struct mesdev_subdevice *)kcalloc((size_t)num_subdevices, sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	dev->subdevices = s;
	dev->n_subdevices = num_subdevices;
	for (int i = 0; i < num_subdevices; i++)
		s[i].device = dev;
	return 0;
}
EXPORT_SYMBOL(mesdev_alloc_subdevices);

int __mesdev_request_region(struct mesdev_device *dev, unsigned long start, unsigned long len)
{
	if (!start)
		return -EINVAL;
	if (!request_region(start, len, dev->board_name))
		return -EIO;
	return 0;
}
EXPORT_SYMBOL(__mesdev_request_region);

int mesdev_driver_register(struct mesdev_driver *driver)
{
	mutex_lock(&mesdev_lock);
	list_add_tail(&driver->list, &mesdev_drivers);
	mutex_unlock(&mesdev_lock);
	return 0;
}
EXPORT_SYMBOL(mesdev_driver_register);

void mesdev_driver_unregister(struct mesdev_driver *driver)
{
	mutex_lock(&mesdev_lock);
	list_del(&driver->list);
	mutex_unlock(&mesdev_lock);
}
EXPORT_SYMBOL(mesdev_driver_unregister);

static void mesdev_free_device(struct mesdev_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++)
		kfree(dev->subdevices[i].private_);
	kfree(dev->subdevices);
	kfree(dev);
}

struct mesdev_device *mesdev_device_attach(const char *driver_name, struct mesdev_devconfig *it)
{
	struct mesdev_driver *drv, *found = nullptr;
	struct mesdev_device *dev;
	int ret;

	dev = (struct mesdev_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct mesdev_device *)ERR_PTR(-ENOMEM);
	mutex_lock(&mesdev_lock);
	list_for_each_entry(drv, &mesdev_drivers, list)
		if (!strcmp(drv->driver_name, driver_name))
			found = drv;
	// A module on its way out still has its driver listed until its exit runs.
	if (found && !try_module_get(found->module))
		found = nullptr;
	if (!found) {
		mutex_unlock(&mesdev_lock);
		kfree(dev);
		return (struct mesdev_device *)ERR_PTR(-EIO);
	}
	dev->driver = found;
	dev->board_name = found->driver_name;
	// The driver's attach runs under the registry lock, so it cannot go away meanwhile.
	ret = found->attach(dev, it);
	if (ret < 0) {
		// What a failed attach got so far is given back by the driver's detach.
		if (found->detach)
			found->detach(dev);
		mutex_unlock(&mesdev_lock);
		mesdev_free_device(dev);
		module_put(found->module);
		return (struct mesdev_device *)ERR_PTR(ret);
	}
	mutex_unlock(&mesdev_lock);
	return dev;
}
EXPORT_SYMBOL(mesdev_device_attach);

void mesdev_device_detach(struct mesdev_device *dev)
{
	struct mesdev_driver *drv = dev->driver;

	if (drv->detach)
		drv->detach(dev);
	mesdev_free_device(dev);
	module_put(drv->module);
}
EXPORT_SYMBOL(mesdev_device_detach);
