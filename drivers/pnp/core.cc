// PnP objects and the protocol registry: protocols number themselves with the lowest free
// number, devices are named after their protocol and number, and every list is guarded by
// pnp_lock.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/pm_wakeup.h>
#include "base.h"

// Registers protocols and their devices with the driver model and tracks both on lists. A back-end
// registers its protocol first, because the number it gets there becomes part of its devices'
// names; pnp_alloc_dev then builds a device, and __pnp_add_device lists it and hands it to
// device_add. The lists change under pnp_lock, which is dropped before device_register, device_add
// and device_unregister. A device is freed by its release callback when the last reference goes,
// not by the function that removes it.
LIST_HEAD(pnp_protocols);
LIST_HEAD(pnp_global);
DEFINE_MUTEX(pnp_lock);

void *pnp_alloc(long size)
{
	void *result = kzalloc(size, GFP_KERNEL);

	if (!result) {
		pr_err("pnp: Out of Memory\n");
		return NULL;
	}
	return result;
}

static void pnp_remove_protocol(struct pnp_protocol *protocol)
{
	mutex_lock(&pnp_lock);
	list_del(&protocol->protocol_list);
	mutex_unlock(&pnp_lock);
}

// Protocols are static objects of their back-ends: nothing to free.
static void pnp_protocol_release(struct device *)
{
}

int pnp_register_protocol(struct pnp_protocol *protocol)
{
	struct pnp_protocol *cur;
	int ret, nodenum = 0;

	INIT_LIST_HEAD(&protocol->devices);
	INIT_LIST_HEAD(&protocol->cards);

	mutex_lock(&pnp_lock);
	// Restart on every collision: the result is the lowest number nobody holds, whatever the
	// order of the registry.
restart:
	// With numbers 1 and 0 registered in that order, the first pass skips 1, meets 0 and moves to
	// 1; the restart then meets 1 and moves to 2. Without the restart the result would be 1, which
	// is taken.
	list_for_each_entry(cur, &pnp_protocols, protocol_list) {
		if (cur->number == nodenum) {
			nodenum++;
			goto restart;
		}
	}
	protocol->number = nodenum;
	protocol->dev.release = pnp_protocol_release;
	dev_set_name(&protocol->dev, "pnp%d", nodenum);
	list_add_tail(&protocol->protocol_list, &pnp_protocols);
	mutex_unlock(&pnp_lock);

	ret = device_register(&protocol->dev);
	// Leaving the registry again frees the number for the next protocol.
	if (ret)
		pnp_remove_protocol(protocol);
	return ret;
}
EXPORT_SYMBOL(pnp_register_protocol);

void pnp_unregister_protocol(struct pnp_protocol *protocol)
{
	pnp_remove_protocol(protocol);
	device_unregister(&protocol->dev);
}
EXPORT_SYMBOL(pnp_unregister_protocol);

static void pnp_free_ids(struct pnp_dev *dev)
{
	struct pnp_id *id = dev->id, *next;

	while (id) {
		next = id->next;
		kfree(id);
		id = next;
	}
}

static void pnp_release_device(struct device *dmdev)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);

	pnp_free_ids(dev);
	pnp_free_resources(dev);
	pnp_free_options(dev);
	kfree(dev);
}

// The first three characters are the vendor and keep their case; the four hexadecimal digits
// are stored in lower case so that matching can treat them case-insensitively.
void pnp_store_id(char *dst, const char *src)
{
	int i;

	// "PNP0C0F" is stored as "PNP0c0f". A longer source is cut at seven characters and a shorter
	// one ends both loops early, so dst needs room for eight bytes.
	for (i = 0; i < 3 && src[i]; i++)
		dst[i] = src[i];
	for (; i < 7 && src[i]; i++)
		dst[i] = tolower(src[i]);
	dst[i] = '\0';
}

struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id)
{
	struct pnp_id *dev_id, *ptr;

	dev_id = (struct pnp_id *)kzalloc(sizeof(*dev_id), GFP_KERNEL);
	if (!dev_id)
		return NULL;
	pnp_store_id(dev_id->id, id);
	dev_id->next = NULL;
	// Append at the tail: the identifier given to pnp_alloc_dev stays first in the chain.
	ptr = dev->id;
	while (ptr && ptr->next)
		ptr = ptr->next;
	if (ptr)
		ptr->next = dev_id;
	else
		dev->id = dev_id;
	return dev_id;
}
EXPORT_SYMBOL(pnp_add_id);

struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	struct pnp_dev *dev;

	dev = (struct pnp_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return NULL;

	INIT_LIST_HEAD(&dev->resources);
	INIT_LIST_HEAD(&dev->options);
	INIT_LIST_HEAD(&dev->global_list);
	INIT_LIST_HEAD(&dev->protocol_list);
	INIT_LIST_HEAD(&dev->card_list);
	INIT_LIST_HEAD(&dev->rdev_list);
	dev->protocol = protocol;
	dev->number = id;
	dev->dma_mask = 0x00ffffff;

	device_initialize(&dev->dev);
	dev->dev.parent = &dev->protocol->dev;
	dev->dev.bus = &pnp_bus_type;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = dev->dma_mask;
	dev->dev.release = &pnp_release_device;
	// Protocol 0 and device 10 give "00:0a".
	dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number);

	if (!pnp_add_id(dev, pnpid)) {
		// After device_initialize the object is reference counted, so it is dropped through
		// put_device; pnp_release_device then copes with an empty identifier chain.
		put_device(&dev->dev);
		return NULL;
	}
	return dev;
}
EXPORT_SYMBOL(pnp_alloc_dev);

static void pnp_delist_device(struct pnp_dev *dev)
{
	mutex_lock(&pnp_lock);
	list_del_init(&dev->global_list);
	list_del_init(&dev->protocol_list);
	mutex_unlock(&pnp_lock);
}

int __pnp_add_device(struct pnp_dev *dev)
{
	int ret;

	pnp_fixup_device(dev);
	// Must precede device_add, which can probe at once: pnp_device_attach accepts only PNP_READY.
	// It also takes pnp_lock, so device_add must run unlocked.
	dev->status = PNP_READY;

	mutex_lock(&pnp_lock);
	list_add_tail(&dev->global_list, &pnp_global);
	list_add_tail(&dev->protocol_list, &dev->protocol->devices);
	mutex_unlock(&pnp_lock);

	ret = device_add(&dev->dev);
	if (ret) {
		pnp_delist_device(dev);
		return ret;
	}
	if (dev->protocol->can_wakeup)
		device_set_wakeup_capable(&dev->dev, dev->protocol->can_wakeup(dev));
	return 0;
}

int pnp_add_device(struct pnp_dev *dev)
{
	char buf[128];
	int ret, len = 0;
	struct pnp_id *id;

	if (dev->card)
		return -EINVAL;
	ret = __pnp_add_device(dev);
	if (ret)
		return ret;

	buf[0] = '\0';
	for (id = dev->id; id; id = id->next) {
		int n = snprintf(buf + len, sizeof(buf) - len, " %s", id->id);

		// snprintf returns the untruncated length. Stopping here keeps len inside buf, which still
		// holds a terminated, shortened list.
		if (n >= (int)sizeof(buf) - len)
			break;
		len += n;
	}
	dev_dbg(&dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf,
		dev->active ? "active" : "disabled");
	return 0;
}
EXPORT_SYMBOL(pnp_add_device);

void __pnp_remove_device(struct pnp_dev *dev)
{
	pnp_delist_device(dev);
	device_unregister(&dev->dev);
}
