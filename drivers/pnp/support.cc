// Small helpers the protocols share: the text form of a packed EISA identifier and the name
// of a resource type.
#include <norvo/pnp.h>
#include <norvo/export.h>
#include "base.h"

int pnp_is_active(struct pnp_dev *dev)
{
	struct resource *res;

	// Firmware reports a disabled device with every resource zeroed.
	res = pnp_get_resource(dev, RES_FLAG_IO, 0);
	if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
		return 1;
	res = pnp_get_resource(dev, RES_FLAG_MEM, 0);
	if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
		return 1;
	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	if (res && res->start != (resource_size_t)-1)
		return 1;
	res = pnp_get_resource(dev, PNP_RES_DMA, 0);
	if (res && res->start != (resource_size_t)-1)
		return 1;
	return 0;
}
EXPORT_SYMBOL(pnp_is_active);

void pnp_eisa_id_to_string(u32 id, char *str)
{
	static const char hex[] = "0123456789abcdef";

	// The bytes were read little-endian; the identifier is their big-endian value.
	id = ((id & 0xff) << 24) | ((id & 0xff00) << 8) | ((id >> 8) & 0xff00) | (id >> 24);
	// Six bits for the first letter, not five, so a set top bit shows as a character past 'Z'.
	str[0] = 'A' + ((id >> 26) & 0x3f) - 1;
	str[1] = 'A' + ((id >> 21) & 0x1f) - 1;
	str[2] = 'A' + ((id >> 16) & 0x1f) - 1;
	str[3] = hex[(id >> 12) & 0xf];
	str[4] = hex[(id >> 8) & 0xf];
	str[5] = hex[(id >> 4) & 0xf];
	str[6] = hex[id & 0xf];
	str[7] = '\0';
}

const char *pnp_resource_type_name(struct resource *res)
{
	switch (resource_type(res)) {
	case RES_FLAG_IO:
		return "io";
	case RES_FLAG_MEM:
		return "mem";
	case RES_FLAG_IRQ:
		return "irq";
	case PNP_RES_DMA:
		return "dma";
	case PNP_RES_BUS:
		return "bus";
	}
	return "unknown";
}
