// The resource data streams of PnP BIOS nodes: read the current resources, the options and the
// identifiers, and write the current resources back in place.
//
// Every walk is bounded by the node: an item whose header or data would run past the end is
// treated as a missing end tag, so a corrupt length byte can never carry a read or a write
// beyond the buffer.
#include <norvo/pnp.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <norvo/printk.h>
#include <asm/pci_x86.h>
#include "pnpbios.h"
#include "../base.h"

#define SMALL_TAG_PNPVERNO 0x01
#define SMALL_TAG_LOGDEVID 0x02
#define SMALL_TAG_COMPATDEVID 0x03
#define SMALL_TAG_IRQ 0x04
#define SMALL_TAG_DMA 0x05
#define SMALL_TAG_STARTDEP 0x06
#define SMALL_TAG_ENDDEP 0x07
#define SMALL_TAG_PORT 0x08
#define SMALL_TAG_FIXEDPORT 0x09
#define SMALL_TAG_VENDOR 0x0e
#define SMALL_TAG_END 0x0f
#define LARGE_TAG 0x80
#define LARGE_TAG_MEM 0x81
#define LARGE_TAG_ANSISTR 0x82
#define LARGE_TAG_VENDOR 0x84
#define LARGE_TAG_MEM32 0x85
#define LARGE_TAG_FIXEDMEM32 0x86

static inline u16 get16(const u8 *p)
{
	return p[0] | (p[1] << 8);
}
static inline u32 get32(const u8 *p)
{
	return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24);
}
static inline void put16(u8 *p, u32 v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
}
static inline void put32(u8 *p, u32 v)
{
	put16(p, v);
	put16(p + 2, v >> 16);
}

// One item: its tag, its data length and where its data starts. Returns false when the header
// or the data do not fit before `end`.
struct pnp_item {
	unsigned int tag;
	unsigned int len;
	u8 *data; // points at the header byte; offsets below count from it, as items document
	u8 *next;
};

static bool pnp_next_item(u8 *p, u8 *end, struct pnp_item *item)
{
	if (p >= end)
		return false;
	if (p[0] & LARGE_TAG) {
		if (end - p < 3)
			return false;
		item->tag = p[0];
		item->len = get16(p + 1);
		item->next = p + 3 + item->len;
		if ((unsigned long)(end - p) < 3 + item->len)
			return false;
	} else {
		item->tag = (p[0] >> 3) & 0x0f;
		item->len = p[0] & 0x07;
		if ((unsigned long)(end - p) < 1 + item->len)
			return false;
		item->next = p + 1 + item->len;
	}
	item->data = p;
	return true;
}

static void pnp_unknown_tag(struct pnp_dev *dev, const struct pnp_item *item)
{
	dev_err(&dev->dev, "unknown tag %#x length %d\n", item->tag, item->len);
}

static void pnp_no_end_tag(struct pnp_dev *dev)
{
	dev_err(&dev->dev, "no end tag in resource structure\n");
}

// ---- current resources ----

static void pnpbios_parse_allocated_ioresource(struct pnp_dev *dev, int io, int len)
{
	int flags = 0;
	int end = io + len - 1;

	if (len == 0 || end >= 0x10003)
		flags |= PNP_RES_DISABLED;
	pnp_add_io_resource(dev, io, end, flags);
}

static void pnpbios_parse_allocated_memresource(struct pnp_dev *dev, u32 mem, u32 len)
{
	int flags = 0;
	resource_size_t end = (resource_size_t)mem + len - 1;

	if (len == 0)
		flags |= PNP_RES_DISABLED;
	pnp_add_mem_resource(dev, mem, end, flags);
}

static u8 *pnpbios_parse_allocated_resource_data(struct pnp_dev *dev, u8 *p, u8 *end)
{
	struct pnp_item item;

	pnp_init_resources(dev);
	while (pnp_next_item(p, end, &item)) {
		u8 *d = item.data;

		switch (item.tag) {
		case LARGE_TAG_MEM:
			if (item.len != 9)
				goto len_err;
			pnpbios_parse_allocated_memresource(dev, get16(d + 4) << 8, get16(d + 10) << 8);
			break;
		case LARGE_TAG_ANSISTR:
		case LARGE_TAG_VENDOR:
			break;
		case LARGE_TAG_MEM32:
			if (item.len != 17)
				goto len_err;
			pnpbios_parse_allocated_memresource(dev, get32(d + 4), get32(d + 16));
			break;
		case LARGE_TAG_FIXEDMEM32:
			if (item.len != 9)
				goto len_err;
			pnpbios_parse_allocated_memresource(dev, get32(d + 4), get32(d + 8));
			break;
		case SMALL_TAG_IRQ: {
			int irq = -1, flags = 0;
			unsigned int mask;

			if (item.len < 2 || item.len > 3)
				goto len_err;
			mask = get16(d + 1);
			for (int i = 15; i >= 0; i--) {
				if (mask & (1 << i)) {
					irq = i;
					break;
				}
			}
			if (irq < 0)
				flags = PNP_RES_DISABLED;
			else
				pcibios_penalize_isa_irq(irq, 1);
			pnp_add_irq_resource(dev, irq, flags);
			break;
		}
		case SMALL_TAG_DMA: {
			int dma = -1, flags = 0;

			if (item.len != 2)
				goto len_err;
			for (int i = 7; i >= 0; i--) {
				if (d[1] & (1 << i)) {
					dma = i;
					break;
				}
			}
			if (dma < 0)
				flags = PNP_RES_DISABLED;
			pnp_add_dma_resource(dev, dma, flags);
			break;
		}
		case SMALL_TAG_PORT:
			if (item.len != 7)
				goto len_err;
			pnpbios_parse_allocated_ioresource(dev, get16(d + 2), d[7]);
			break;
		case SMALL_TAG_VENDOR:
			break;
		case SMALL_TAG_FIXEDPORT:
			if (item.len != 3)
				goto len_err;
			pnpbios_parse_allocated_ioresource(dev, get16(d + 1), d[3]);
			break;
		case SMALL_TAG_END:
			return d + 2 <= end ? d + 2 : end;
		default:
len_err:
			pnp_unknown_tag(dev, &item);
			break;
		}
		p = item.next;
	}
	pnp_no_end_tag(dev);
	return NULL;
}

// ---- options ----

static u8 *pnpbios_parse_resource_option_data(u8 *p, u8 *end, struct pnp_dev *dev)
{
	struct pnp_item item;
	unsigned int option_flags = 0;

	while (pnp_next_item(p, end, &item)) {
		u8 *d = item.data;
		int ret = 0;

		switch (item.tag) {
		case LARGE_TAG_MEM:
			if (item.len != 9)
				goto len_err;
			ret = pnp_register_mem_resource(dev, option_flags, get16(d + 4) << 8,
							get16(d + 6) << 8, get16(d + 8),
							get16(d + 10) << 8, d[3]);
			break;
		case LARGE_TAG_MEM32:
			if (item.len != 17)
				goto len_err;
			ret = pnp_register_mem_resource(dev, option_flags, get32(d + 4), get32(d + 8),
							get32(d + 12), get32(d + 16), d[3]);
			break;
		case LARGE_TAG_FIXEDMEM32:
			if (item.len != 9)
				goto len_err;
			ret = pnp_register_mem_resource(dev, option_flags, get32(d + 4), get32(d + 4),
							0, get32(d + 8), d[3]);
			break;
		case SMALL_TAG_IRQ: {
			struct pnp_irq_mask map = {};

			if (item.len < 2 || item.len > 3)
				goto len_err;
			map.bits[0] = get16(d + 1);
			ret = pnp_register_irq_resource(dev, option_flags, map.bits,
							item.len == 3 ? d[3] : IORESOURCE_IRQ_HIGHEDGE);
			break;
		}
		case SMALL_TAG_DMA:
			if (item.len != 2)
				goto len_err;
			ret = pnp_register_dma_resource(dev, option_flags, d[1], d[2]);
			break;
		case SMALL_TAG_PORT:
			if (item.len != 7)
				goto len_err;
			ret = pnp_register_port_resource(dev, option_flags, get16(d + 2), get16(d + 4),
							 d[6], d[7],
							 d[1] ? IORESOURCE_IO_16BIT_ADDR : 0);
			break;
		case SMALL_TAG_FIXEDPORT:
			if (item.len != 3)
				goto len_err;
			ret = pnp_register_port_resource(dev, option_flags, get16(d + 1), get16(d + 1),
							 0, d[3], IORESOURCE_IO_FIXED);
			break;
		case SMALL_TAG_STARTDEP:
			if (item.len > 1)
				goto len_err;
			option_flags = pnp_new_dependent_set(
				dev, item.len ? d[1] : PNP_RES_PRIORITY_ACCEPTABLE);
			break;
		case SMALL_TAG_ENDDEP:
			if (item.len != 0)
				goto len_err;
			option_flags = 0;
			break;
		case LARGE_TAG_VENDOR:
		case SMALL_TAG_VENDOR:
			break;
		case SMALL_TAG_END:
			return d + 2 <= end ? d + 2 : end;
		default:
len_err:
			pnp_unknown_tag(dev, &item);
			break;
		}
		if (ret)
			return NULL;
		p = item.next;
	}
	pnp_no_end_tag(dev);
	return NULL;
}

// ---- identifiers ----

static u8 *pnpbios_parse_compatible_ids(u8 *p, u8 *end, struct pnp_dev *dev)
{
	struct pnp_item item;
	char id[8];

	while (pnp_next_item(p, end, &item)) {
		u8 *d = item.data;

		switch (item.tag) {
		case LARGE_TAG_ANSISTR: {
			unsigned int n = item.len;

			if (n >= PNP_NAME_LEN)
				n = PNP_NAME_LEN - 2;
			memcpy(dev->name, d + 3, n);
			dev->name[n] = '\0';
			break;
		}
		case SMALL_TAG_COMPATDEVID:
			if (item.len != 4)
				goto len_err;
			pnp_eisa_id_to_string(get32(d + 1) & 0x7fffffff, id);
			if (!pnp_add_id(dev, id))
				return NULL;
			break;
		case SMALL_TAG_END:
			return d + 2 <= end ? d + 2 : end;
		default:
len_err:
			pnp_unknown_tag(dev, &item);
			break;
		}
		p = item.next;
	}
	pnp_no_end_tag(dev);
	return NULL;
}

// ---- writing back ----

static void pnpbios_encode_mem(u8 *p, struct resource *res)
{
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	put16(p + 4, base >> 8);
	put16(p + 6, base >> 8);
	put16(p + 10, len >> 8);
}

static void pnpbios_encode_mem32(u8 *p, struct resource *res)
{
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	put32(p + 4, base);
	put32(p + 8, base);
	put32(p + 16, len);
}

static void pnpbios_encode_fixed_mem32(u8 *p, struct resource *res)
{
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	put32(p + 4, base);
	put32(p + 8, len);
}

static void pnpbios_encode_irq(u8 *p, struct resource *res)
{
	u32 map = 0;

	if (pnp_resource_enabled(res) && res->start < 16)
		map = 1 << res->start;
	put16(p + 1, map);
}

static void pnpbios_encode_dma(u8 *p, struct resource *res)
{
	u32 map = 0;

	if (pnp_resource_enabled(res) && res->start < 8)
		map = 1 << res->start;
	p[1] = map & 0xff;
}

static void pnpbios_encode_port(u8 *p, struct resource *res)
{
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	put16(p + 2, base);
	put16(p + 4, base);
	p[7] = len & 0xff;
}

static void pnpbios_encode_fixed_port(u8 *p, struct resource *res)
{
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	put16(p + 1, base);
	p[3] = len & 0xff;
}

static u8 *pnpbios_encode_allocated_resource_data(struct pnp_dev *dev, u8 *p, u8 *end)
{
	struct pnp_item item;
	int port = 0, irq = 0, dma = 0, mem = 0;
	static struct resource none = { 0, 0, NULL, PNP_RES_DISABLED, NULL, NULL, NULL };

	while (pnp_next_item(p, end, &item)) {
		u8 *d = item.data;
		struct resource *res;

		switch (item.tag) {
		case LARGE_TAG_MEM:
			if (item.len != 9)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_MEM, mem++);
			pnpbios_encode_mem(d, res ? res : &none);
			break;
		case LARGE_TAG_MEM32:
			if (item.len != 17)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_MEM, mem++);
			pnpbios_encode_mem32(d, res ? res : &none);
			break;
		case LARGE_TAG_FIXEDMEM32:
			if (item.len != 9)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_MEM, mem++);
			pnpbios_encode_fixed_mem32(d, res ? res : &none);
			break;
		case SMALL_TAG_IRQ:
			if (item.len < 2 || item.len > 3)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_IRQ, irq++);
			pnpbios_encode_irq(d, res ? res : &none);
			break;
		case SMALL_TAG_DMA:
			if (item.len != 2)
				goto len_err;
			res = pnp_get_resource(dev, PNP_RES_DMA, dma++);
			pnpbios_encode_dma(d, res ? res : &none);
			break;
		case SMALL_TAG_PORT:
			if (item.len != 7)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_IO, port++);
			pnpbios_encode_port(d, res ? res : &none);
			break;
		case SMALL_TAG_FIXEDPORT:
			if (item.len != 3)
				goto len_err;
			res = pnp_get_resource(dev, RES_FLAG_IO, port++);
			pnpbios_encode_fixed_port(d, res ? res : &none);
			break;
		case LARGE_TAG_VENDOR:
		case SMALL_TAG_VENDOR:
			break;
		case SMALL_TAG_END:
			return d + 2 <= end ? d + 2 : end;
		default:
len_err:
			pnp_unknown_tag(dev, &item);
			break;
		}
		p = item.next;
	}
	pnp_no_end_tag(dev);
	return NULL;
}

// A node is walked no further than the buffer it was read into, whatever size it claims.
static u8 *node_end(struct pnp_bios_node *node)
{
	unsigned int size = node->size;

	if (size > node_info.max_node_size)
		size = node_info.max_node_size;
	return (u8 *)node + size;
}

int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node)
{
	u8 *p = node->data, *end = node_end(node);

	if (p > end)
		return -EIO;
	p = pnpbios_parse_allocated_resource_data(dev, p, end);
	if (!p)
		return -EIO;
	p = pnpbios_parse_resource_option_data(p, end, dev);
	if (!p)
		return -EIO;
	p = pnpbios_parse_compatible_ids(p, end, dev);
	if (!p)
		return -EIO;
	return 0;
}

int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
	u8 *p = node->data, *end = node_end(node);

	if (p > end)
		return -EIO;
	return pnpbios_parse_allocated_resource_data(dev, p, end) ? 0 : -EIO;
}

int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
	u8 *p = node->data, *end = node_end(node);

	if (p > end)
		return -EIO;
	return pnpbios_encode_allocated_resource_data(dev, p, end) ? 0 : -EIO;
}

int pnpbios_zero_data_stream(struct pnp_bios_node *node)
{
	u8 *p = node->data, *end = node_end(node);
	struct pnp_item item;

	while (pnp_next_item(p, end, &item)) {
		if (item.tag == SMALL_TAG_END)
			return 0;
		memset(item.next - item.len, 0, item.len);
		p = item.next;
	}
	printk(KERN_ERR "PnPBIOS: Resource structure did not contain an end tag.\n");
	return -EIO;
}
