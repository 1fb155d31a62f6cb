// A device's current resources (_CRS) as kernel resource records: the memory, port, address-
// space and interrupt descriptors the interpreter decodes, each turned into a range with the
// kernel's flags and collected in a list.
//
// Every descriptor is firmware input: a range that is empty, inverted or beyond the port space
// is kept out as disabled, and an interrupt index beyond a descriptor's count gives nothing.
#include "internal.h"
#include <asm/acpi.h>
#include <asm/io_apic.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <norvo/printk.h>
#include <norvo/string.h>

#define RES_FLAG_DISABLED 0x10000000UL
#define RES_FLAG_DMA 0x00000800UL
#define RES_FLAG_REG 0x00000300UL
#define RES_FLAG_MEM_WRITEABLE 0x00000001UL
#define RES_FLAG_IO_16BIT_ADDR 0x00000001UL
#define RES_FLAG_IRQ_HIGHEDGE 0x1UL
#define RES_FLAG_IRQ_LOWEDGE 0x2UL
#define RES_FLAG_IRQ_HIGHLEVEL 0x4UL
#define RES_FLAG_IRQ_LOWLEVEL 0x8UL
#define RES_FLAG_IRQ_SHAREABLE 0x10UL
#define RES_FLAG_BUS 0x00001000UL
#define RES_FLAG_PREFETCH 0x00002000UL
#define RES_FLAG_WINDOW 0x00200000UL
#define ACPI_DECODE_10 0
#define ACPI_DECODE_16 1
#define ACPI_READ_WRITE_MEMORY 1
#define ACPI_PREFETCHABLE_MEMORY 3

static bool acpi_dev_resource_len_valid(u64 start, u64 end, u64 len, bool io)
{
	u64 reslen = end - start + 1;

	// An empty range, an inverted one, or one whose size wraps is not a resource.
	if (len && reslen && reslen == len && start <= end)
		return true;
	pr_debug("ACPI: invalid or unassigned resource %s [%016llx - %016llx] length [%016llx]\n",
		 io ? "io" : "mem", (unsigned long long)start, (unsigned long long)end,
		 (unsigned long long)len);
	return false;
}

static void acpi_dev_memresource_flags(struct resource *res, u64 len, u8 write_protect)
{
	res->flags = RES_FLAG_MEM;
	if (!acpi_dev_resource_len_valid(res->start, res->end, len, false))
		res->flags |= RES_FLAG_DISABLED | RES_FLAG_UNSET;
	if (write_protect == ACPI_READ_WRITE_MEMORY)
		res->flags |= RES_FLAG_MEM_WRITEABLE;
}

static void acpi_dev_get_memresource(struct resource *res, u64 start, u64 len, u8 write_protect)
{
	res->start = (resource_size_t)start;
	res->end = (resource_size_t)(start + len - 1);
	acpi_dev_memresource_flags(res, len, write_protect);
}

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_MEMORY24: {
		struct acpi_resource_memory24 *m = &ares->data.memory24;

		acpi_dev_get_memresource(res, (u64)m->minimum << 8, (u64)m->address_length << 8,
					 m->write_protect);
		break;
	}
	case ACPI_RESOURCE_TYPE_MEMORY32: {
		struct acpi_resource_memory32 *m = &ares->data.memory32;

		acpi_dev_get_memresource(res, m->minimum, m->address_length, m->write_protect);
		break;
	}
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
		struct acpi_resource_fixed_memory32 *m = &ares->data.fixed_memory32;

		acpi_dev_get_memresource(res, m->address, m->address_length, m->write_protect);
		break;
	}
	default:
		res->flags = 0;
		return false;
	}
	return !(res->flags & RES_FLAG_DISABLED);
}

static void acpi_dev_ioresource_flags(struct resource *res, u64 len, u8 io_decode)
{
	res->flags = RES_FLAG_IO;
	if (!acpi_dev_resource_len_valid(res->start, res->end, len, true))
		res->flags |= RES_FLAG_DISABLED | RES_FLAG_UNSET;
	// Ports end below 0x10003: a range running further is not decodable.
	if (res->end >= 0x10003)
		res->flags |= RES_FLAG_DISABLED | RES_FLAG_UNSET;
	if (io_decode == ACPI_DECODE_16)
		res->flags |= RES_FLAG_IO_16BIT_ADDR;
}

static void acpi_dev_get_ioresource(struct resource *res, u64 start, u64 len, u8 io_decode)
{
	res->start = (resource_size_t)start;
	res->end = (resource_size_t)(start + len - 1);
	acpi_dev_ioresource_flags(res, len, io_decode);
}

bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_IO:
		acpi_dev_get_ioresource(res, ares->data.io.minimum, ares->data.io.address_length,
					ares->data.io.io_decode);
		break;
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		acpi_dev_get_ioresource(res, ares->data.fixed_io.address,
					ares->data.fixed_io.address_length, 0);
		break;
	default:
		res->flags = 0;
		return false;
	}
	return !(res->flags & RES_FLAG_DISABLED);
}

// Address spaces come widened to 64 bits from the interpreter. A bridge's window (a producer)
// is moved by its translation offset; a consumer's offset is a firmware mistake and is ignored.
static bool acpi_decode_space(struct resource_win *win, const struct acpi_resource_address *addr,
			      const struct acpi_address64_attribute *attr)
{
	u8 iodec = attr->granularity == 0xfff ? ACPI_DECODE_10 : ACPI_DECODE_16;
	bool wp = addr->info.mem.write_protect;
	u64 len = attr->address_length;
	struct resource *res = &win->res;

	if ((addr->min_address_fixed != addr->max_address_fixed && len) ||
	    (addr->min_address_fixed && addr->max_address_fixed && !len))
		pr_debug("ACPI: Invalid address space min_addr_fix %d, max_addr_fix %d, len %llx\n",
			 addr->min_address_fixed, addr->max_address_fixed, (unsigned long long)len);
	res->start = (resource_size_t)attr->minimum;
	res->end = (resource_size_t)attr->maximum;
	if (addr->producer_consumer == ACPI_PRODUCER) {
		res->start += (resource_size_t)attr->translation_offset;
		res->end += (resource_size_t)attr->translation_offset;
		win->offset = attr->translation_offset;
	} else {
		if (attr->translation_offset)
			pr_debug("ACPI: translation_offset(%lld) is invalid for non-bridge device.\n",
				 (long long)attr->translation_offset);
		win->offset = 0;
	}
	switch (addr->resource_type) {
	case ACPI_MEMORY_RANGE:
		acpi_dev_memresource_flags(res, len, wp);
		break;
	case ACPI_IO_RANGE:
		acpi_dev_ioresource_flags(res, len, iodec);
		break;
	case ACPI_BUS_NUMBER_RANGE:
		res->flags = RES_FLAG_BUS;
		break;
	default:
		return false;
	}
	if (addr->producer_consumer == ACPI_PRODUCER)
		res->flags |= RES_FLAG_WINDOW;
	if (addr->info.mem.caching == ACPI_PREFETCHABLE_MEMORY &&
	    addr->resource_type == ACPI_MEMORY_RANGE)
		res->flags |= RES_FLAG_PREFETCH;
	return !(res->flags & RES_FLAG_DISABLED);
}

bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource_win *win)
{
	win->res.flags = 0;
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		return acpi_decode_space(win, &ares->data.address, &ares->data.address.address);
	}
	return false;
}

bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource_win *win)
{
	const struct acpi_resource_extended_address64 *ext = &ares->data.ext_address64;
	struct acpi_resource_address addr = {};

	win->res.flags = 0;
	if (ares->type != ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
		return false;
	addr.resource_type = ext->resource_type;
	addr.producer_consumer = ext->producer_consumer;
	addr.decode = ext->decode;
	addr.min_address_fixed = ext->min_address_fixed;
	addr.max_address_fixed = ext->max_address_fixed;
	addr.info = ext->info;
	return acpi_decode_space(win, &addr, &ext->address);
}

unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable)
{
	unsigned long flags;

	if (triggering == ACPI_LEVEL_SENSITIVE)
		flags = polarity == ACPI_ACTIVE_LOW ? RES_FLAG_IRQ_LOWLEVEL : RES_FLAG_IRQ_HIGHLEVEL;
	else
		flags = polarity == ACPI_ACTIVE_LOW ? RES_FLAG_IRQ_LOWEDGE : RES_FLAG_IRQ_HIGHEDGE;
	if (shareable == ACPI_SHARED)
		flags |= RES_FLAG_IRQ_SHAREABLE;
	return flags | RES_FLAG_IRQ;
}

static void acpi_dev_irqresource_disabled(struct resource *res, u32 gsi)
{
	res->start = gsi;
	res->end = gsi;
	res->flags = RES_FLAG_IRQ | RES_FLAG_DISABLED | RES_FLAG_UNSET;
}

// The short IRQ form predates interrupt-source overrides and cannot express them: for such a
// descriptor the MADT's word on a legacy line wins over the template's.
static void acpi_dev_get_irqresource(struct resource *res, u32 gsi, u8 triggering, u8 polarity,
				     u8 shareable, bool legacy)
{
	int trigger, pol, irq;

	// 0 is the timer's and 2 the cascade's: never a device's.
	if (gsi == 0 || gsi == 2) {
		acpi_dev_irqresource_disabled(res, gsi);
		return;
	}
	if (legacy && !acpi_get_override_irq(gsi, &trigger, &pol)) {
		u8 t = trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
		u8 p = pol ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;

		if (triggering != t || polarity != p) {
			pr_warn("ACPI: IRQ %d override to %s, %s\n", gsi, trigger ? "level" : "edge",
				pol ? "low" : "high");
			triggering = t;
			polarity = p;
		}
	}
	res->flags = acpi_dev_irq_flags(triggering, polarity, shareable);
	irq = acpi_register_gsi(NULL, gsi, triggering, polarity);
	if (irq < 0) {
		acpi_dev_irqresource_disabled(res, gsi);
		return;
	}
	res->start = (resource_size_t)irq;
	res->end = (resource_size_t)irq;
}

bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		struct acpi_resource_irq *irq = &ares->data.irq;

		if (index < 0 || index >= irq->interrupt_count ||
		    index >= (int)ARRAY_SIZE(irq->interrupts)) {
			acpi_dev_irqresource_disabled(res, 0);
			return false;
		}
		acpi_dev_get_irqresource(res, irq->interrupts[index], irq->triggering,
					 irq->polarity, irq->sharable, true);
		break;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		struct acpi_resource_extended_irq *ext = &ares->data.extended_irq;

		if (index < 0 || index >= ext->interrupt_count) {
			acpi_dev_irqresource_disabled(res, 0);
			return false;
		}
		acpi_dev_get_irqresource(res, ext->interrupts[index], ext->triggering,
					 ext->polarity, ext->sharable, false);
		break;
	}
	default:
		res->flags = 0;
		return false;
	}
	return true;
}

int acpi_dev_filter_resource_type(struct acpi_resource *ares, unsigned long types)
{
	unsigned long type = 0;
	u8 space;

	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32:
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		type = RES_FLAG_MEM;
		break;
	case ACPI_RESOURCE_TYPE_IO:
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		type = RES_FLAG_IO;
		break;
	case ACPI_RESOURCE_TYPE_IRQ:
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		type = RES_FLAG_IRQ;
		break;
	case ACPI_RESOURCE_TYPE_DMA:
	case ACPI_RESOURCE_TYPE_FIXED_DMA:
		type = RES_FLAG_DMA;
		break;
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		type = RES_FLAG_REG;
		break;
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
		space = ares->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64
				? ares->data.ext_address64.resource_type
				: ares->data.address.resource_type;
		if (space == ACPI_MEMORY_RANGE)
			type = RES_FLAG_MEM;
		else if (space == ACPI_IO_RANGE)
			type = RES_FLAG_IO;
		else if (space == ACPI_BUS_NUMBER_RANGE)
			type = RES_FLAG_BUS;
		break;
	default:
		break;
	}
	return (type & types) ? 0 : 1;
}

void acpi_dev_free_resource_list(struct list_head *list)
{
	resource_list_free(list);
}

struct res_proc_context {
	struct list_head *list;
	int (*preproc)(struct acpi_resource *, void *);
	void *preproc_data;
	int count;
	int error;
};

static acpi_status acpi_dev_new_resource_entry(struct resource_win *win,
					       struct res_proc_context *c)
{
	struct resource_entry *rentry = resource_list_create_entry(NULL, 0);

	if (!rentry) {
		c->error = -ENOMEM;
		return AE_NO_MEMORY;
	}
	*rentry->res = win->res;
	rentry->offset = (resource_size_t)win->offset;
	list_add_tail(&rentry->node, c->list);
	c->count++;
	return AE_OK;
}

static acpi_status acpi_dev_process_resource(struct acpi_resource *ares, void *context)
{
	struct res_proc_context *c = (struct res_proc_context *)context;
	struct resource_win win = {};
	struct resource *r = &win.res;

	if (c->preproc) {
		int ret = c->preproc(ares, c->preproc_data);

		if (ret < 0) {
			c->error = ret;
			return AE_CTRL_TERMINATE;
		}
		if (ret > 0)
			return AE_OK;
	}
	if (acpi_dev_resource_memory(ares, r) || acpi_dev_resource_io(ares, r) ||
	    acpi_dev_resource_address_space(ares, &win) ||
	    acpi_dev_resource_ext_address_space(ares, &win))
		return acpi_dev_new_resource_entry(&win, c);
	win.offset = 0;
	for (int i = 0; acpi_dev_resource_interrupt(ares, i, r); i++) {
		acpi_status status = acpi_dev_new_resource_entry(&win, c);

		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
			   int (*preproc)(struct acpi_resource *, void *), void *preproc_data)
{
	struct res_proc_context c;
	acpi_status status;

	if (!adev || !adev->handle || adev->handle == INVALID_ACPI_HANDLE || !list_empty(list))
		return -EINVAL;
	if (!acpi_scan_has_method(adev->handle, "_CRS"))
		return 0;
	c.list = list;
	c.preproc = preproc;
	c.preproc_data = preproc_data;
	c.count = 0;
	c.error = 0;
	status = acpi_walk_resources(adev->handle, "_CRS", acpi_dev_process_resource, &c);
	if (ACPI_FAILURE(status) || c.error) {
		acpi_dev_free_resource_list(list);
		return c.error ? c.error : -EIO;
	}
	return c.count;
}
