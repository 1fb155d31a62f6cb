// The card and device lookups of drivers written before the PnP driver model: identifiers come
// as two 16-bit values, the way ISA PnP cards pack them.
#include <norvo/isapnp.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include "../base.h"

void pnp_convert_id(char *buf, unsigned short vendor, unsigned short device)
{
	// Five bits a letter from '@'; the value's bytes were swapped when it was packed.
	sprintf(buf, "%c%c%c%x%x%x%x", 0x40 + ((vendor >> 2) & 0x3f),
		0x40 + (((vendor & 3) << 3) | ((vendor >> 13) & 7)), 0x40 + ((vendor >> 8) & 0x1f),
		(device >> 4) & 0x0f, device & 0x0f, (device >> 12) & 0x0f, (device >> 8) & 0x0f);
}
EXPORT_SYMBOL(pnp_convert_id);

static bool pnp_any_id(unsigned short vendor, unsigned short device)
{
	return vendor == ISAPNP_ANY_ID && device == ISAPNP_ANY_ID;
}

// The lists change only while cards and devices are added at start-up, before any driver that
// uses these lookups runs.
struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device,
			       struct pnp_card *from)
{
	struct list_head *list;
	char id[8];

	pnp_convert_id(id, vendor, device);
	list = from ? from->global_list.next : pnp_cards.next;
	for (; list != &pnp_cards; list = list->next) {
		struct pnp_card *card = global_to_pnp_card(list);

		if (pnp_any_id(vendor, device) || compare_pnp_id(card->id, id))
			return card;
	}
	return NULL;
}
EXPORT_SYMBOL(pnp_find_card);

struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor,
			     unsigned short function, struct pnp_dev *from)
{
	struct list_head *list, *head;
	char id[8];

	pnp_convert_id(id, vendor, function);
	if (!card) {
		head = &pnp_global;
		list = from ? from->global_list.next : head->next;
		for (; list != head; list = list->next) {
			struct pnp_dev *dev = global_to_pnp_dev(list);

			if (pnp_any_id(vendor, function) || compare_pnp_id(dev->id, id))
				return dev;
		}
		return NULL;
	}
	if (from && from->card != card)
		return NULL;
	head = &card->devices;
	list = from ? from->card_list.next : head->next;
	for (; list != head; list = list->next) {
		struct pnp_dev *dev = card_to_pnp_dev(list);

		if (pnp_any_id(vendor, function) || compare_pnp_id(dev->id, id))
			return dev;
	}
	return NULL;
}
EXPORT_SYMBOL(pnp_find_dev);
