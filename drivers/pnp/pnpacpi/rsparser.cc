// The ACPI resource records of a device's _CRS and _PRS, read into PnP resources and options,
// and the PnP resources written back into a template for _SRS.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <asm/pci_x86.h>
#include "pnpacpi.h"

// Translates ACPI resource records in both directions for a PnP device. Reading walks _CRS into
// the device's current resources and _PRS into its options, one record per callback; the _PRS
// callback carries the open dependent set from record to record. Writing takes two steps:
// pnpacpi_build_resource_template makes an array of blank records shaped like _CRS, then
// pnpacpi_encode_resources fills them from the device's resources by position. The walks take
// their handle from dev->data, which must be set beforehand.
static int dma_flags(struct pnp_dev *dev, int type, int bus_master, int transfer)
{
	int flags = 0;

	if (bus_master)
		flags |= IORESOURCE_DMA_MASTER;
	// The type goes into bits 6 and 7 and the transfer into bits 0 and 1, so type 2, transfer 1
	// and bus mastering (0x04) give 0x85. An unknown type is logged and treated like type 0, an
	// unknown transfer like 1. pnpacpi_encode_resources reverses this mapping.
	switch (type) {
	case 0: // compatibility
		break;
	case 1:
		flags |= 0x40;
		break;
	case 2:
		flags |= 0x80;
		break;
	case 3:
		flags |= 0xc0;
		break;
	default:
		dev_err(&dev->dev, "invalid DMA type %d\n", type);
	}
	switch (transfer) {
	case 0:
		break;
	case 1:
		flags |= 1;
		break;
	case 2:
		flags |= 2;
		break;
	default:
		dev_err(&dev->dev, "invalid DMA transfer type %d\n", transfer);
		flags |= 1;
	}
	return flags;
}

// The vendor descriptor with which some HP machines describe their CCSR memory range.
static const u8 hp_ccsr_uuid[17] = { 2,    0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab,
				     0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad };

// The identifier is followed by a 64-bit start and a 64-bit length.
static void pnpacpi_parse_allocated_vendor(struct pnp_dev *dev,
					   struct acpi_resource_vendor *vendor)
{
	// Signed, so that a descriptor shorter than the identifier gives a negative number and memcmp
	// is not reached. A byte_length of 33 leaves the expected 16; 25 leaves 8 and is logged; 10
	// gives -7 and is ignored silently, as is a different identifier.
	int data_len = (int)vendor->byte_length - (int)sizeof(hp_ccsr_uuid);
	u64 start, length;

	if (data_len < 0 || memcmp(vendor->byte_data, hp_ccsr_uuid, sizeof(hp_ccsr_uuid)))
		return;
	if (data_len != 16) {
		dev_err(&dev->dev, "wrong vendor descriptor size; expected %d, found %d bytes\n", 16,
			data_len);
		return;
	}
	// The values start 17 bytes into the data, where a u64 need not be aligned, hence memcpy.
	memcpy(&start, vendor->byte_data + sizeof(hp_ccsr_uuid), sizeof(start));
	// The end is inclusive: start 0xfe000000 with length 0x100000 becomes 0xfe000000-0xfe0fffff.
	memcpy(&length, vendor->byte_data + sizeof(hp_ccsr_uuid) + sizeof(start), sizeof(length));
	// An empty range, or one past the top of the address space, describes nothing.
	if (length && start + length - 1 >= start)
		pnp_add_mem_resource(dev, start, start + length - 1, 0);
}

// Callback of the _CRS walk. AE_OK goes on to the next record; AE_ERROR stops the walk, and
// pnpacpi_parse_allocated_resource then returns -EPERM with the resources added so far left in
// place. Address-space and interrupt records are handled before the switch, which is why it does
// not list them.
acpi_status pnpacpi_allocated_resource(struct acpi_resource *res, void *data)
{
	struct pnp_dev *dev = (struct pnp_dev *)data;
	struct resource_win win = {};
	struct resource *r = &win.res;
	int i, flags;

	if (acpi_dev_resource_address_space(res, &win) ||
	    acpi_dev_resource_ext_address_space(res, &win)) {
		pnp_add_resource(dev, &win.res);
		return AE_OK;
	}

	// Cleared because the disabled test below reads flags after a refused interrupt lookup; a bit
	// left by the address-space attempts could be taken for a disabled interrupt.
	r->flags = 0;
	if (acpi_dev_resource_interrupt(res, 0, r)) {
		if (!(r->flags & PNP_RES_DISABLED))
			pcibios_penalize_isa_irq(r->start, 1);
		pnp_add_resource(dev, r);
		for (i = 1; acpi_dev_resource_interrupt(res, i, r); i++) {
			if (!(r->flags & PNP_RES_DISABLED))
				pcibios_penalize_isa_irq(r->start, 1);
			pnp_add_resource(dev, r);
		}
		if (i > 1 && pnp_can_write(dev)) {
			dev_warn(&dev->dev,
				 "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
			dev->capabilities &= ~PNP_WRITE;
		}
		return AE_OK;
	} else if (r->flags & PNP_RES_DISABLED) {
		// A record without an interrupt still takes a place in the device's list, because encoding
		// pairs template records with resources by index.
		pnp_add_irq_resource(dev, 0, PNP_RES_DISABLED);
		return AE_OK;
	}

	switch (res->type) {
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32:
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		if (acpi_dev_resource_memory(res, r))
			pnp_add_resource(dev, r);
		break;
	case ACPI_RESOURCE_TYPE_IO:
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		if (acpi_dev_resource_io(res, r))
			pnp_add_resource(dev, r);
		break;
	case ACPI_RESOURCE_TYPE_DMA: {
		struct acpi_resource_dma *dma = &res->data.dma;

		// An empty list or channel 255 means no channel. The entry is added as disabled to keep
		// the numbering: records with channels 255 and 3 put channel 3 at index 1.
		if (dma->channel_count > 0 && dma->channels[0] != (u8)-1)
			flags = dma_flags(dev, dma->type, dma->bus_master, dma->transfer);
		else
			flags = PNP_RES_DISABLED;
		pnp_add_dma_resource(dev, dma->channel_count ? dma->channels[0] : 0, flags);
		break;
	}
	case ACPI_RESOURCE_TYPE_VENDOR:
		pnpacpi_parse_allocated_vendor(dev, &res->data.vendor);
		break;
	// These records carry no current resource of their own, so they are passed over without
	// stopping the walk.
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		break;
	default:
		dev_warn(&dev->dev, "unknown resource type %d in _CRS\n", res->type);
		return AE_ERROR;
	}
	return AE_OK;
}

int pnpacpi_parse_allocated_resource(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = (struct acpi_device *)dev->data;
	acpi_status status;

	// Emptied first, so that reading again replaces the old resources and does not add to them.
	pnp_init_resources(dev);
	status = acpi_walk_resources(acpi_dev->handle, "_CRS", pnpacpi_allocated_resource, dev);
	if (ACPI_FAILURE(status)) {
		// A device without _CRS is not logged, but the caller still gets -EPERM.
		if (status != AE_NOT_FOUND)
			dev_err(&dev->dev, "can't evaluate _CRS: %d", status);
		return -EPERM;
	}
	return 0;
}

// ---- options ----

// Both interrupt records, whatever the width of their numbers.
template <typename T>
static void pnpacpi_parse_irq_option(struct pnp_dev *dev, unsigned int option_flags,
				     const T *irqs, unsigned int count, unsigned long flags)
{
	struct pnp_irq_mask map = {};

	for (unsigned int i = 0; i < count; i++) {
		// Zero entries are left out of the map. Of the list 5 and 300, only bit 5 is set and 300
		// is logged. With 8-bit numbers the range test below cannot be true.
		if (!irqs[i])
			continue;
		if (irqs[i] >= 256) {
			dev_err(&dev->dev, "ignoring IRQ %d option (too large for %d entry bitmap)\n",
				irqs[i], 256);
			continue;
		}
		__set_bit(irqs[i], map.bits);
	}
	// The option is registered once for the whole list, even if no bit was set.
	pnp_register_irq_resource(dev, option_flags, map.bits, flags & 0xff);
}

// The 24-bit and 32-bit memory range records.
template <typename M>
static void pnpacpi_parse_mem_option(struct pnp_dev *dev, unsigned int option_flags, const M *p)
{
	// In spite of its name, a nonzero write_protect stands for read-write memory in ACPI, so it
	// maps to writeable. pnpacpi_encode_mem does the reverse.
	pnp_register_mem_resource(dev, option_flags, p->minimum, p->maximum, p->alignment,
				  p->address_length, p->write_protect ? IORESOURCE_MEM_WRITEABLE : 0);
}

acpi_status pnpacpi_option_resource(struct acpi_resource *res, void *data)
{
	struct pnpacpi_option_state *st = (struct pnpacpi_option_state *)data;
	struct pnp_dev *dev = st->dev;
	// The set that is open when this record arrives. START_DEPENDENT and END_DEPENDENT change
	// st->option_flags for the records after them: in the sequence start, IRQ, end, I/O, the IRQ
	// belongs to the set and the I/O range is independent.
	unsigned int option_flags = st->option_flags;

	switch (res->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		struct acpi_resource_irq *p = &res->data.irq;

		pnpacpi_parse_irq_option(dev, option_flags, p->interrupts,
					 p->interrupt_count > 16 ? 16 : p->interrupt_count,
					 acpi_dev_irq_flags(p->triggering, p->polarity, p->sharable));
		break;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		struct acpi_resource_extended_irq *p = &res->data.extended_irq;

		pnpacpi_parse_irq_option(dev, option_flags, p->interrupts, p->interrupt_count,
					 acpi_dev_irq_flags(p->triggering, p->polarity, p->sharable));
		break;
	}
	case ACPI_RESOURCE_TYPE_DMA: {
		struct acpi_resource_dma *p = &res->data.dma;
		unsigned char map = 0;

		// One bit per channel: channels 1 and 3 give 0x0a. Numbers of 8 and above, such as 255, do
		// not fit the map and are skipped.
		for (unsigned int i = 0; i < p->channel_count && i < 8; i++)
			if (p->channels[i] < 8)
				map |= 1 << p->channels[i];
		pnp_register_dma_resource(dev, option_flags, map,
					  dma_flags(dev, p->type, p->bus_master, p->transfer));
		break;
	}
	case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
		int priority;

		switch (res->data.start_dpf.compatibility_priority) {
		case 0: // good
			priority = PNP_RES_PRIORITY_PREFERRED;
			break;
		case 1: // acceptable
			priority = PNP_RES_PRIORITY_ACCEPTABLE;
			break;
		case 2: // sub-optimal
			priority = PNP_RES_PRIORITY_FUNCTIONAL;
			break;
		default:
			priority = PNP_RES_PRIORITY_INVALID;
			break;
		}
		// Another start record without an end record between them simply opens the next set, since
		// the flags are overwritten.
		st->option_flags = pnp_new_dependent_set(dev, priority);
		break;
	}
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
		st->option_flags = 0;
		break;
	case ACPI_RESOURCE_TYPE_IO: {
		struct acpi_resource_io *io = &res->data.io;

		pnp_register_port_resource(dev, option_flags, io->minimum, io->maximum,
					   io->alignment, io->address_length,
					   io->io_decode ? IORESOURCE_IO_16BIT_ADDR : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_FIXED_IO: {
		struct acpi_resource_fixed_io *io = &res->data.fixed_io;

		// Equal minimum and maximum with alignment 0 leave a single possible position.
		pnp_register_port_resource(dev, option_flags, io->address, io->address, 0,
					   io->address_length, IORESOURCE_IO_FIXED);
		break;
	}
	case ACPI_RESOURCE_TYPE_MEMORY24:
		pnpacpi_parse_mem_option(dev, option_flags, &res->data.memory24);
		break;
	case ACPI_RESOURCE_TYPE_MEMORY32:
		pnpacpi_parse_mem_option(dev, option_flags, &res->data.memory32);
		break;
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
		struct acpi_resource_fixed_memory32 *p = &res->data.fixed_memory32;

		pnp_register_mem_resource(dev, option_flags, p->address, p->address, 0,
					  p->address_length,
					  p->write_protect ? IORESOURCE_MEM_WRITEABLE : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: {
		// The decoded form is already the 64-bit one for every width.
		u8 type = res->data.address.resource_type;
		// The extended record keeps its address block and memory attributes in a different member,
		// so both are picked by record type.
		const struct acpi_address64_attribute *a =
			res->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 ?
				&res->data.ext_address64.address :
				&res->data.address.address;
		u8 wp = res->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 ?
				res->data.ext_address64.info.mem.write_protect :
				res->data.address.info.mem.write_protect;

		// The range is offered at its minimum only. A range that is neither memory nor I/O, such
		// as bus numbers, gives no option and is not an error.
		if (type == ACPI_MEMORY_RANGE)
			pnp_register_mem_resource(dev, option_flags, a->minimum, a->minimum, 0,
						  a->address_length,
						  wp ? IORESOURCE_MEM_WRITEABLE : 0);
		else if (type == ACPI_IO_RANGE)
			pnp_register_port_resource(dev, option_flags, a->minimum, a->minimum, 0,
						   a->address_length, IORESOURCE_IO_FIXED);
		break;
	}
	case ACPI_RESOURCE_TYPE_VENDOR:
	case ACPI_RESOURCE_TYPE_END_TAG:
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		break;
	default:
		dev_warn(&dev->dev, "unknown resource type %d in _PRS\n", res->type);
		return AE_ERROR;
	}
	return AE_OK;
}

int pnpacpi_parse_resource_option_data(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = (struct acpi_device *)dev->data;
	// Flags of 0 make records before the first START_DEPENDENT independent options.
	struct pnpacpi_option_state st = { dev, 0 };
	acpi_status status;

	status = acpi_walk_resources(acpi_dev->handle, "_PRS", pnpacpi_option_resource, &st);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			dev_err(&dev->dev, "can't evaluate _PRS: %d", status);
		return -EPERM;
	}
	return 0;
}

// ---- the _SRS template ----

static bool pnpacpi_supported_resource(struct acpi_resource *res)
{
	// Both _CRS walks use this one filter, so the records copied are of the same kinds as those
	// counted. Vendor records, dependent-set markers and end tags take no room in the template.
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_IRQ:
	case ACPI_RESOURCE_TYPE_DMA:
	case ACPI_RESOURCE_TYPE_IO:
	case ACPI_RESOURCE_TYPE_FIXED_IO:
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32:
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		return true;
	}
	return false;
}

static acpi_status pnpacpi_count_resources(struct acpi_resource *res, void *data)
{
	if (pnpacpi_supported_resource(res))
		(*(int *)data)++;
	return AE_OK;
}

acpi_status pnpacpi_type_resources(struct acpi_resource *res, void *data)
{
	struct pnpacpi_copy_state *st = (struct pnpacpi_copy_state *)data;

	if (!pnpacpi_supported_resource(res))
		return AE_OK;
	// The second evaluation may answer with more records than the first one counted: the
	// template holds only as many as were counted.
	if (st->left <= 0)
		return AE_CTRL_TERMINATE;
	// Only the type, the length and, for IRQ records, the descriptor length are set. The rest
	// stays zero from kzalloc until pnpacpi_encode_resources fills it. Every record has the full
	// structure size, which lets that function step through them as an array.
	st->next->type = res->type;
	st->next->length = sizeof(struct acpi_resource);
	if (res->type == ACPI_RESOURCE_TYPE_IRQ)
		st->next->data.irq.descriptor_length = res->data.irq.descriptor_length;
	st->next++;
	st->left--;
	return AE_OK;
}

int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
	struct acpi_device *acpi_dev = (struct acpi_device *)dev->data;
	acpi_handle handle = acpi_dev->handle;
	struct pnpacpi_copy_state st;
	acpi_status status;
	int res_cnt = 0;

	// First walk: count, so that the buffer can be sized before the second walk fills it.
	status = acpi_walk_resources(handle, "_CRS", pnpacpi_count_resources, &res_cnt);
	if (ACPI_FAILURE(status)) {
		dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
		return -EINVAL;
	}
	// With no record to fill in there is nothing to hand to _SRS, and the request fails.
	if (!res_cnt)
		return -EINVAL;
	// One record more than counted, for the end tag: two counted records need room for three.
	buffer->length = sizeof(struct acpi_resource) * (res_cnt + 1) + 1;
	buffer->pointer = kzalloc(buffer->length, GFP_KERNEL);
	if (!buffer->pointer)
		return -ENOMEM;

	st.next = (struct acpi_resource *)buffer->pointer;
	// Covers the counted records only, so the place for the end tag stays free even when all of
	// them are filled.
	st.left = res_cnt;
	status = acpi_walk_resources(handle, "_CRS", pnpacpi_type_resources, &st);
	// A callback that ends the walk with AE_CTRL_TERMINATE does not land here: acpi_walk_resources
	// reports that as AE_OK, and the records already filled are used.
	if (ACPI_FAILURE(status)) {
		// Freed here because pnpacpi_set_resources returns at once on an error and frees only a
		// template that was built.
		kfree(buffer->pointer);
		buffer->pointer = NULL;
		dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
		return -EINVAL;
	}
	// Records the second walk did not fill stay zeroed and are dropped by the end tag, which
	// follows the records that were filled.
	st.next->type = ACPI_RESOURCE_TYPE_END_TAG;
	st.next->length = sizeof(struct acpi_resource);
	return 0;
}

static void decode_irq_flags(struct pnp_dev *dev, int flags, u8 *triggering, u8 *polarity,
			     u8 *shareable)
{
	// The low four bits hold the mode, and sharing is a separate bit. A value that is not exactly
	// one of the four modes is logged and encoded as edge-triggered, active high, so encoding goes
	// on.
	switch (flags & 0x0f) {
	case IORESOURCE_IRQ_LOWLEVEL:
		*triggering = ACPI_LEVEL_SENSITIVE;
		*polarity = ACPI_ACTIVE_LOW;
		break;
	case IORESOURCE_IRQ_HIGHLEVEL:
		*triggering = ACPI_LEVEL_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	case IORESOURCE_IRQ_LOWEDGE:
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_LOW;
		break;
	case IORESOURCE_IRQ_HIGHEDGE:
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	default:
		dev_err(&dev->dev, "can't encode invalid IRQ mode %#x\n", flags);
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	}
	*shareable = (flags & IORESOURCE_IRQ_SHAREABLE) ? ACPI_SHARED : ACPI_EXCLUSIVE;
}

// Both interrupt records: the one line, or none.
template <typename R>
static void pnpacpi_encode_irq(struct pnp_dev *dev, R *r, struct resource *p)
{
	// A count of 0 tells the firmware that this record has no interrupt; the mode fields are then
	// left as they are in the template.
	if (!pnp_resource_enabled(p)) {
		r->interrupt_count = 0;
		return;
	}
	decode_irq_flags(dev, p->flags, &r->triggering, &r->polarity, &r->sharable);
	r->interrupt_count = 1;
	r->interrupts[0] = p->start;
}

// The 24-bit and 32-bit memory range records: the range itself, or none.
template <typename M>
static void pnpacpi_encode_mem(M *r, struct resource *p)
{
	r->alignment = 0;
	// A length of 0 marks the record as having no range. Otherwise 1 is added because the end is
	// inclusive: 0xfe000000-0xfe0fffff gives 0x100000.
	if (pnp_resource_enabled(p)) {
		r->write_protect = !!(p->flags & IORESOURCE_MEM_WRITEABLE);
		r->minimum = p->start;
		r->maximum = p->end;
		r->address_length = p->end - p->start + 1;
	} else {
		r->minimum = 0;
		r->address_length = 0;
	}
}

int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
	struct acpi_resource *res = (struct acpi_resource *)buffer->pointer;
	// One counter per kind of resource, shared by the record types of that kind. An IRQ record
	// followed by an EXTENDED_IRQ record takes interrupts 0 and 1, and I/O and fixed I/O share
	// port in the same way. The device's resources must therefore be in the order of the _CRS
	// records.
	int port = 0, irq = 0, dma = 0, mem = 0;

	// Nothing but the end tag stops this loop on success, so the buffer must contain one;
	// pnpacpi_build_resource_template writes it.
	while (res->type != ACPI_RESOURCE_TYPE_END_TAG) {
		struct resource *p;

		switch (res->type) {
		case ACPI_RESOURCE_TYPE_IRQ:
			pnpacpi_encode_irq(dev, &res->data.irq, pnp_get_resource(dev, RES_FLAG_IRQ, irq++));
			break;
		case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
			struct acpi_resource_extended_irq *r = &res->data.extended_irq;

			// A template record is sizeof(struct acpi_resource): the one number
			// written behind the extended record lies inside it.
			static_assert(offsetof(struct acpi_resource, data.extended_irq.interrupts) +
					      sizeof(u32) <= sizeof(struct acpi_resource));
			r->producer_consumer = ACPI_CONSUMER;
			pnpacpi_encode_irq(dev, r, pnp_get_resource(dev, RES_FLAG_IRQ, irq++));
			break;
		}
		case ACPI_RESOURCE_TYPE_DMA: {
			struct acpi_resource_dma *r = &res->data.dma;

			p = pnp_get_resource(dev, PNP_RES_DMA, dma++);
			// A DMA record for which the device has no enabled resource is sent with no channel.
			// Its index is used up all the same.
			if (!pnp_resource_enabled(p)) {
				r->channel_count = 0;
				break;
			}
			// The reverse of dma_flags: 0x80 becomes type 2, and speed bits of zero become type 0.
			switch (p->flags & IORESOURCE_DMA_SPEED_MASK) {
			case 0x40:
				r->type = 1;
				break;
			case 0x80:
				r->type = 2;
				break;
			case 0xc0:
				r->type = 3;
				break;
			default:
				r->type = 0;
			}
			switch (p->flags & IORESOURCE_DMA_TYPE_MASK) {
			case 0:
				r->transfer = 0;
				break;
			case 1:
				r->transfer = 1;
				break;
			default:
				r->transfer = 2;
			}
			r->bus_master = !!(p->flags & IORESOURCE_DMA_MASTER);
			r->channel_count = 1;
			r->channels[0] = p->start;
			break;
		}
		case ACPI_RESOURCE_TYPE_IO: {
			struct acpi_resource_io *r = &res->data.io;

			p = pnp_get_resource(dev, RES_FLAG_IO, port++);
			// For 0x3f8-0x3ff the length is 0x3ff - 0x3f8 + 1 = 8.
			if (pnp_resource_enabled(p)) {
				r->io_decode = (p->flags & IORESOURCE_IO_16BIT_ADDR) ? 1 : 0;
				r->minimum = p->start;
				r->maximum = p->end;
				r->address_length = p->end - p->start + 1;
			} else {
				r->minimum = 0;
				r->address_length = 0;
			}
			r->alignment = 0;
			break;
		}
		case ACPI_RESOURCE_TYPE_FIXED_IO: {
			struct acpi_resource_fixed_io *r = &res->data.fixed_io;

			p = pnp_get_resource(dev, RES_FLAG_IO, port++);
			// This record has no decode or range fields, so just the start and the length are
			// written, or zeros for none.
			if (pnp_resource_enabled(p)) {
				r->address = p->start;
				r->address_length = p->end - p->start + 1;
			} else {
				r->address = 0;
				r->address_length = 0;
			}
			break;
		}
		case ACPI_RESOURCE_TYPE_MEMORY24:
			pnpacpi_encode_mem(&res->data.memory24, pnp_get_resource(dev, RES_FLAG_MEM, mem++));
			break;
		case ACPI_RESOURCE_TYPE_MEMORY32:
			pnpacpi_encode_mem(&res->data.memory32, pnp_get_resource(dev, RES_FLAG_MEM, mem++));
			break;
		case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
			struct acpi_resource_fixed_memory32 *r = &res->data.fixed_memory32;

			// Takes its index from the same mem counter as the 24-bit and 32-bit range records.
			p = pnp_get_resource(dev, RES_FLAG_MEM, mem++);
			if (pnp_resource_enabled(p)) {
				r->write_protect = !!(p->flags & IORESOURCE_MEM_WRITEABLE);
				r->address = p->start;
				r->address_length = p->end - p->start + 1;
			} else {
				r->address = 0;
				r->address_length = 0;
			}
			break;
		}
		default:
			// Address-space records end up here: they are counted and copied into the template but
			// have no encoding. The set request then fails with -EINVAL before _SRS is evaluated,
			// and records filled earlier are thrown away with the buffer.
			dev_warn(&dev->dev, "can't encode unknown resource type %d\n", res->type);
			return -EINVAL;
		}
		res++;
	}
	return 0;
}
