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

// Items of a known tag are recognised only with their own data length.
static bool pnp_item_length_ok(const struct pnp_item *item)
{
	switch (item->tag) {
	case LARGE_TAG_MEM:
	case LARGE_TAG_FIXEDMEM32:
		return item->len == 9;
	case LARGE_TAG_MEM32:
		return item->len == 17;
	case SMALL_TAG_IRQ:
		return item->len == 2 || item->len == 3;
	case SMALL_TAG_DMA:
		return item->len == 2;
	case SMALL_TAG_PORT:
		return item->len == 7;
	case SMALL_TAG_FIXEDPORT:
		return item->len == 3;
	case SMALL_TAG_COMPATDEVID:
		return item->len == 4;
	case SMALL_TAG_STARTDEP:
		return item->len <= 1;
	case SMALL_TAG_ENDDEP:
		return item->len == 0;
	}
	return true;
}

// What an item handler answers.
enum { ITEM_DONE, ITEM_UNKNOWN, ITEM_STOP };

// Walks one stream to its end tag, giving every other item to `fn`; unless `any_length`, an
// item of a wrong length is logged as unknown without it. Returns the position after the end tag, or NULL when the
// handler stopped the walk or the stream has no end tag within `end` (logged on the device, or
// as the BIOS's own message without one).
template <typename Fn>
static u8 *pnp_walk_stream(struct pnp_dev *dev, u8 *p, u8 *end, Fn fn, bool any_length = false)
{
	struct pnp_item item;

	while (pnp_next_item(p, end, &item)) {
		if (item.tag == SMALL_TAG_END)
			return item.data + 2 <= end ? item.data + 2 : end;
		int ret = any_length || pnp_item_length_ok(&item) ? fn(&item) : ITEM_UNKNOWN;
		if (ret == ITEM_STOP)
			return NULL;
		if (ret == ITEM_UNKNOWN && dev)
			pnp_unknown_tag(dev, &item);
		p = item.next;
	}
	if (dev)
		dev_err(&dev->dev, "no end tag in resource structure\n");
	else
		printk(KERN_ERR "PnPBIOS: Resource structure did not contain an end tag.\n");
	return NULL;
}

// The range kinds (I/O, fixed I/O and the three memory kinds) as numbers, the 24-bit memory
// kind's units already turned into bytes.
struct pnp_range {
	u32 min, max, align, len;
	unsigned char flags;
	bool port;
};

static bool pnp_item_range(const struct pnp_item *item, struct pnp_range *r)
{
	const u8 *d = item->data;

	switch (item->tag) {
	case LARGE_TAG_MEM:
		*r = { (u32)get16(d + 4) << 8, (u32)get16(d + 6) << 8, get16(d + 8),
		       (u32)get16(d + 10) << 8, d[3], false };
		return true;
	case LARGE_TAG_MEM32:
		*r = { get32(d + 4), get32(d + 8), get32(d + 12), get32(d + 16), d[3], false };
		return true;
	case LARGE_TAG_FIXEDMEM32:
		*r = { get32(d + 4), get32(d + 4), 0, get32(d + 8), d[3], false };
		return true;
	case SMALL_TAG_PORT:
		*r = { get16(d + 2), get16(d + 4), d[6], d[7],
		       (unsigned char)(d[1] ? IORESOURCE_IO_16BIT_ADDR : 0), true };
		return true;
	case SMALL_TAG_FIXEDPORT:
		*r = { get16(d + 1), get16(d + 1), 0, d[3], IORESOURCE_IO_FIXED, true };
		return true;
	}
	return false;
}

// ---- current resources ----

static void pnpbios_parse_allocated_range(struct pnp_dev *dev, const struct pnp_range *r)
{
	resource_size_t end = (resource_size_t)r->min + r->len - 1;
	int flags = 0;

	if (r->len == 0 || (r->port && end >= 0x10003))
		flags |= PNP_RES_DISABLED;
	if (r->port)
		pnp_add_io_resource(dev, r->min, end, flags);
	else
		pnp_add_mem_resource(dev, r->min, end, flags);
}

// The highest line whose bit is set, or -1.
static int pnp_highest_bit(unsigned int mask, int bits)
{
	for (int i = bits - 1; i >= 0; i--)
		if (mask & (1u << i))
			return i;
	return -1;
}

static u8 *pnpbios_parse_allocated_resource_data(struct pnp_dev *dev, u8 *p, u8 *end)
{
	pnp_init_resources(dev);
	return pnp_walk_stream(dev, p, end, [dev](struct pnp_item *item) {
		const u8 *d = item->data;
		struct pnp_range r;
		int line;

		if (pnp_item_range(item, &r)) {
			pnpbios_parse_allocated_range(dev, &r);
			return ITEM_DONE;
		}
		switch (item->tag) {
		case SMALL_TAG_IRQ:
			line = pnp_highest_bit(get16(d + 1), 16);
			if (line >= 0)
				pcibios_penalize_isa_irq(line, 1);
			pnp_add_irq_resource(dev, line, line < 0 ? PNP_RES_DISABLED : 0);
			return ITEM_DONE;
		case SMALL_TAG_DMA:
			line = pnp_highest_bit(d[1], 8);
			pnp_add_dma_resource(dev, line, line < 0 ? PNP_RES_DISABLED : 0);
			return ITEM_DONE;
		case LARGE_TAG_ANSISTR:
		case LARGE_TAG_VENDOR:
		case SMALL_TAG_VENDOR:
			return ITEM_DONE;
		}
		return ITEM_UNKNOWN;
	});
}

// ---- options ----

static u8 *pnpbios_parse_resource_option_data(u8 *p, u8 *end, struct pnp_dev *dev)
{
	unsigned int option_flags = 0;

	return pnp_walk_stream(dev, p, end, [dev, &option_flags](struct pnp_item *item) {
		const u8 *d = item->data;
		struct pnp_range r;
		int ret;

		if (pnp_item_range(item, &r)) {
			if (r.port)
				ret = pnp_register_port_resource(dev, option_flags, r.min, r.max,
								 r.align, r.len, r.flags);
			else
				ret = pnp_register_mem_resource(dev, option_flags, r.min, r.max,
								r.align, r.len, r.flags);
			return ret ? ITEM_STOP : ITEM_DONE;
		}
		switch (item->tag) {
		case SMALL_TAG_IRQ: {
			struct pnp_irq_mask map = {};

			map.bits[0] = get16(d + 1);
			ret = pnp_register_irq_resource(dev, option_flags, map.bits,
							item->len == 3 ? d[3] : IORESOURCE_IRQ_HIGHEDGE);
			return ret ? ITEM_STOP : ITEM_DONE;
		}
		case SMALL_TAG_DMA:
			ret = pnp_register_dma_resource(dev, option_flags, d[1], d[2]);
			return ret ? ITEM_STOP : ITEM_DONE;
		case SMALL_TAG_STARTDEP:
			option_flags = pnp_new_dependent_set(
				dev, item->len ? d[1] : PNP_RES_PRIORITY_ACCEPTABLE);
			return ITEM_DONE;
		case SMALL_TAG_ENDDEP:
			option_flags = 0;
			return ITEM_DONE;
		case LARGE_TAG_VENDOR:
		case SMALL_TAG_VENDOR:
			return ITEM_DONE;
		}
		return ITEM_UNKNOWN;
	});
}

// ---- identifiers ----

static u8 *pnpbios_parse_compatible_ids(u8 *p, u8 *end, struct pnp_dev *dev)
{
	return pnp_walk_stream(dev, p, end, [dev](struct pnp_item *item) {
		const u8 *d = item->data;
		char id[8];

		switch (item->tag) {
		case LARGE_TAG_ANSISTR: {
			unsigned int n = item->len;

			if (n >= PNP_NAME_LEN)
				n = PNP_NAME_LEN - 2;
			memcpy(dev->name, d + 3, n);
			dev->name[n] = '\0';
			return ITEM_DONE;
		}
		case SMALL_TAG_COMPATDEVID:
			pnp_eisa_id_to_string(get32(d + 1) & 0x7fffffff, id);
			return pnp_add_id(dev, id) ? ITEM_DONE : ITEM_STOP;
		}
		return ITEM_UNKNOWN;
	});
}

// ---- writing back ----

// One range item filled in place from a resource; a missing or disabled one writes zeros.
// Alignments are left as they are.
static void pnpbios_encode_range(struct pnp_item *item, struct resource *res)
{
	u8 *d = item->data;
	u32 base = 0, len = 0;

	if (pnp_resource_enabled(res)) {
		base = res->start;
		len = resource_size(res);
	}
	switch (item->tag) {
	case LARGE_TAG_MEM:
		put16(d + 4, base >> 8);
		put16(d + 6, base >> 8);
		put16(d + 10, len >> 8);
		break;
	case LARGE_TAG_MEM32:
		put32(d + 4, base);
		put32(d + 8, base);
		put32(d + 16, len);
		break;
	case LARGE_TAG_FIXEDMEM32:
		put32(d + 4, base);
		put32(d + 8, len);
		break;
	case SMALL_TAG_PORT:
		put16(d + 2, base);
		put16(d + 4, base);
		d[7] = len & 0xff;
		break;
	case SMALL_TAG_FIXEDPORT:
		put16(d + 1, base);
		d[3] = len & 0xff;
		break;
	}
}

// The mask of one line, or 0.
static u32 pnp_line_mask(struct resource *res, unsigned int lines)
{
	if (pnp_resource_enabled(res) && res->start < lines)
		return 1u << res->start;
	return 0;
}

static u8 *pnpbios_encode_allocated_resource_data(struct pnp_dev *dev, u8 *p, u8 *end)
{
	int port = 0, irq = 0, dma = 0, mem = 0;

	return pnp_walk_stream(dev, p, end, [&](struct pnp_item *item) {
		u8 *d = item->data;
		struct pnp_range r;

		if (pnp_item_range(item, &r)) {
			struct resource *res = r.port ? pnp_get_resource(dev, RES_FLAG_IO, port++)
						      : pnp_get_resource(dev, RES_FLAG_MEM, mem++);

			pnpbios_encode_range(item, res);
			return ITEM_DONE;
		}
		switch (item->tag) {
		case SMALL_TAG_IRQ:
			put16(d + 1, pnp_line_mask(pnp_get_resource(dev, RES_FLAG_IRQ, irq++), 16));
			return ITEM_DONE;
		case SMALL_TAG_DMA:
			d[1] = pnp_line_mask(pnp_get_resource(dev, PNP_RES_DMA, dma++), 8);
			return ITEM_DONE;
		case LARGE_TAG_VENDOR:
		case SMALL_TAG_VENDOR:
			return ITEM_DONE;
		}
		return ITEM_UNKNOWN;
	});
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
	u8 *done;

	if (p > end)
		p = end;
	done = pnp_walk_stream(
		NULL, p, end,
		[](struct pnp_item *item) {
			memset(item->next - item->len, 0, item->len);
			return ITEM_DONE;
		},
		true);
	return done ? 0 : -EIO;
}
