// ISA cards that carry several logical devices, and the card drivers that claim a whole card
// through one link and bind its devices one by one.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/sysfs.h>
#include "base.h"

LIST_HEAD(pnp_cards);
LIST_HEAD(pnp_card_drivers);

static const struct pnp_card_device_id *match_card(struct pnp_card_driver *drv,
						   struct pnp_card *card)
{
	const struct pnp_card_device_id *drv_id = drv->id_table;

	while (*drv_id->id) {
		if (compare_pnp_id(card->id, (const char *)drv_id->id)) {
			int i = 0;

			for (;;) {
				int found = 0;
				struct pnp_dev *dev;

				if (i == PNP_MAX_DEVICES || !*drv_id->devs[i].id)
					return drv_id;
				card_for_each_dev(card, dev) {
					if (compare_pnp_id(dev->id,
							   (const char *)drv_id->devs[i].id)) {
						found = 1;
						break;
					}
				}
				if (!found)
					break;
				i++;
			}
		}
		drv_id++;
	}
	return NULL;
}

static void card_remove(struct pnp_dev *dev)
{
	dev->card_link = NULL;
}

// The first device of a link to go tells the card driver, once, that the card is gone.
static void card_remove_first(struct pnp_dev *dev)
{
	struct pnp_card_driver *drv = container_of(dev->driver, struct pnp_card_driver, link);

	if (!dev->card || !drv)
		return;
	if (drv->remove)
		drv->remove(dev->card_link);
	drv->link.remove = &card_remove;
	kfree(dev->card_link);
	card_remove(dev);
}

static int card_probe(struct pnp_card *card, struct pnp_card_driver *drv)
{
	const struct pnp_card_device_id *id;
	struct pnp_card_link *clink;
	struct pnp_dev *dev;

	if (!drv->probe)
		return 0;
	id = match_card(drv, card);
	if (!id)
		return 0;

	clink = (struct pnp_card_link *)pnp_alloc(sizeof(*clink));
	if (!clink)
		return 0;
	clink->card = card;
	clink->driver = drv;
	clink->pm_state = PM_EVENT_ON;

	if (drv->probe(clink, id) >= 0)
		return 1;

	card_for_each_dev(card, dev) {
		if (dev->card_link == clink)
			pnp_release_card_device(dev);
	}
	kfree(clink);
	return 0;
}

static void pnp_free_card_ids(struct pnp_card *card)
{
	struct pnp_id *id = card->id, *next;

	while (id) {
		next = id->next;
		kfree(id);
		id = next;
	}
}

static void pnp_release_card(struct device *dmdev)
{
	struct pnp_card *card = to_pnp_card(dmdev);

	pnp_free_card_ids(card);
	kfree(card);
}

static struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id)
{
	struct pnp_id *dev_id, *ptr;

	dev_id = (struct pnp_id *)kzalloc(sizeof(*dev_id), GFP_KERNEL);
	if (!dev_id)
		return NULL;
	pnp_store_id(dev_id->id, id);
	ptr = card->id;
	while (ptr && ptr->next)
		ptr = ptr->next;
	if (ptr)
		ptr->next = dev_id;
	else
		card->id = dev_id;
	return dev_id;
}

struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	struct pnp_card *card;

	card = (struct pnp_card *)kzalloc(sizeof(*card), GFP_KERNEL);
	if (!card)
		return NULL;
	INIT_LIST_HEAD(&card->devices);
	INIT_LIST_HEAD(&card->global_list);
	INIT_LIST_HEAD(&card->protocol_list);
	card->protocol = protocol;
	card->number = id;
	card->dev.parent = &card->protocol->dev;
	dev_set_name(&card->dev, "%02x:%02x", card->protocol->number, card->number);
	card->dev.coherent_dma_mask = 0x00ffffff;
	card->dev.dma_mask = &card->dev.coherent_dma_mask;

	if (!pnp_add_card_id(card, pnpid)) {
		kfree(card);
		return NULL;
	}
	return card;
}

static ssize_t name_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_card *card = to_pnp_card(dmdev);

	return sprintf(buf, "%s\n", card->name);
}
static DEVICE_ATTR_RO(name);

static ssize_t card_id_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_card *card = to_pnp_card(dmdev);
	struct pnp_id *pos;
	char *str = buf;

	for (pos = card->id; pos; pos = pos->next)
		str += sprintf(str, "%s\n", pos->id);
	return str - buf;
}
static DEVICE_ATTR_RO(card_id);

static int pnp_interface_attach_card(struct pnp_card *card)
{
	int rc = device_create_file(&card->dev, &dev_attr_name);

	if (rc)
		return rc;
	rc = device_create_file(&card->dev, &dev_attr_card_id);
	if (rc)
		device_remove_file(&card->dev, &dev_attr_name);
	return rc;
}

int pnp_add_card(struct pnp_card *card)
{
	struct pnp_card_driver *drv;
	struct pnp_dev *dev;
	int error;

	card->dev.bus = NULL;
	card->dev.release = &pnp_release_card;
	error = device_register(&card->dev);
	if (error) {
		dev_err(&card->dev, "could not register (err=%d)\n", error);
		put_device(&card->dev);
		return error;
	}
	pnp_interface_attach_card(card);

	mutex_lock(&pnp_lock);
	list_add_tail(&card->global_list, &pnp_cards);
	list_add_tail(&card->protocol_list, &card->protocol->cards);
	mutex_unlock(&pnp_lock);

	card_for_each_dev(card, dev)
		__pnp_add_device(dev);

	list_for_each_entry(drv, &pnp_card_drivers, global_list)
		card_probe(card, drv);
	return 0;
}

void pnp_remove_card(struct pnp_card *card)
{
	struct pnp_dev *dev, *tmp;

	// The devices go first: their sysfs directories live inside the card's.
	list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
		pnp_remove_card_device(dev);
	mutex_lock(&pnp_lock);
	list_del(&card->global_list);
	list_del(&card->protocol_list);
	mutex_unlock(&pnp_lock);
	device_unregister(&card->dev);
}

int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
	dev->dev.parent = &card->dev;
	dev->card_link = NULL;
	dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number,
		     dev->number);
	mutex_lock(&pnp_lock);
	dev->card = card;
	list_add_tail(&dev->card_list, &card->devices);
	mutex_unlock(&pnp_lock);
	return 0;
}

void pnp_remove_card_device(struct pnp_dev *dev)
{
	mutex_lock(&pnp_lock);
	dev->card = NULL;
	list_del_init(&dev->card_list);
	mutex_unlock(&pnp_lock);
	__pnp_remove_device(dev);
}

struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id,
					struct pnp_dev *from)
{
	struct list_head *pos;
	struct pnp_dev *dev;
	struct pnp_card_driver *drv;
	struct pnp_card *card;

	if (!clink || !id)
		return NULL;
	card = clink->card;
	drv = clink->driver;
	if (!from) {
		pos = card->devices.next;
	} else {
		if (from->card != card)
			return NULL;
		pos = from->card_list.next;
	}
	while (pos != &card->devices) {
		dev = card_to_pnp_dev(pos);
		if (!dev->card_link && compare_pnp_id(dev->id, id))
			goto found;
		pos = pos->next;
	}
	return NULL;

found:
	dev->card_link = clink;
	dev->dev.driver = &drv->link.driver;
	if (pnp_bus_type.probe(&dev->dev))
		goto err_out;
	if (device_bind_driver(&dev->dev))
		goto err_out;
	return dev;

err_out:
	dev->dev.driver = NULL;
	dev->card_link = NULL;
	return NULL;
}
EXPORT_SYMBOL(pnp_request_card_device);

void pnp_release_card_device(struct pnp_dev *dev)
{
	struct pnp_card_driver *drv = dev->card_link->driver;

	// Releasing one device must not tell the card driver that the whole card went away.
	drv->link.remove = &card_remove;
	device_release_driver(&dev->dev);
	drv->link.remove = &card_remove_first;
}
EXPORT_SYMBOL(pnp_release_card_device);

static int card_suspend(struct pnp_dev *dev, pm_message_t state)
{
	struct pnp_card_link *link = dev->card_link;

	if (link->pm_state == state.event)
		return 0;
	link->pm_state = state.event;
	return link->driver->suspend(link, state);
}

static int card_resume(struct pnp_dev *dev)
{
	struct pnp_card_link *link = dev->card_link;

	if (link->pm_state == PM_EVENT_ON)
		return 0;
	link->pm_state = PM_EVENT_ON;
	link->driver->resume(link);
	return 0;
}

int pnp_register_card_driver(struct pnp_card_driver *drv)
{
	static const struct pnp_device_id no_ids[] = { { "", 0 } };
	struct pnp_card *card;
	int error;

	drv->link.name = drv->name;
	drv->link.id_table = no_ids;
	drv->link.flags = drv->flags;
	drv->link.probe = NULL;
	drv->link.remove = &card_remove_first;
	drv->link.suspend = drv->suspend ? card_suspend : NULL;
	drv->link.resume = drv->resume ? card_resume : NULL;

	error = pnp_register_driver(&drv->link);
	if (error < 0)
		return error;

	mutex_lock(&pnp_lock);
	list_add_tail(&drv->global_list, &pnp_card_drivers);
	mutex_unlock(&pnp_lock);

	list_for_each_entry(card, &pnp_cards, global_list)
		card_probe(card, drv);
	return 0;
}
EXPORT_SYMBOL(pnp_register_card_driver);

void pnp_unregister_card_driver(struct pnp_card_driver *drv)
{
	mutex_lock(&pnp_lock);
	list_del(&drv->global_list);
	mutex_unlock(&pnp_lock);
	pnp_unregister_driver(&drv->link);
}
EXPORT_SYMBOL(pnp_unregister_card_driver);
