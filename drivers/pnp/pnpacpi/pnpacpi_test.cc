// PnP over ACPI's record translations, fed decoded records directly: identifiers, _CRS records
// (interrupt lists, absent DMA channels, unknown types), _PRS options, and the _SRS template's
// copy walk and encoding. Then the protocol against namespace devices (tools/aml_vectors.py,
// table "pnpsrs"): resources handed to _SRS and read back, a failing _SRS, and the HP CCSR
// vendor range.
#include "../../acpi/acpi_test.h"
#include "../../../platform/acpica/aml_kit.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include "pnpacpi.h"

static void pnp_ids(struct ktest *t)
{
	static const struct {
		const char *id;
		int valid;
	} cases[] = {
		{ "PNP0501", 1 }, { "PNP0C0F", 1 }, { "pnp0501", 0 }, { "PNP0a03", 0 },
		{ "PNP0A0G", 0 }, { "PNP050", 0 },  { "ACPI0003", 0 }, { "P1P0501", 0 },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, ispnpidacpi(c.id) == c.valid, "%s", c.id);
}

static struct pnp_dev *acpi_pnp_dev(void)
{
	struct pnp_dev *dev = pnp_alloc_dev(&pnpacpi_protocol, 0x7e, "PNP0501");

	if (dev)
		dev->capabilities = PNP_READ | PNP_WRITE | PNP_CONFIGURABLE;
	return dev;
}

static void current_records(struct ktest *t)
{
	struct pnp_dev *dev = acpi_pnp_dev();
	struct acpi_resource res;
	struct resource *r;
	struct ktest_log log;

	KTEST_ASSERT(t, dev);
	ktest_log_start(&log);

	// One IRQ record with two lines: both are added, and the device can no longer be
	// programmed, since one template record could give back only one.
	memset(&res, 0, sizeof(res));
	res.type = ACPI_RESOURCE_TYPE_IRQ;
	res.data.irq.triggering = ACPI_EDGE_SENSITIVE;
	res.data.irq.interrupt_count = 2;
	res.data.irq.interrupts[0] = 3;
	res.data.irq.interrupts[1] = 4;
	KTEST_EXPECT_EQ(t, pnpacpi_allocated_resource(&res, dev), AE_OK);
	r = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, r && r->start == 3);
	r = pnp_get_resource(dev, RES_FLAG_IRQ, 1);
	KTEST_EXPECT(t, r && r->start == 4);
	KTEST_EXPECT(t, !(dev->capabilities & PNP_WRITE));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "multiple interrupts in _CRS descriptor"), 1);

	// A DMA record whose first channel is 255 names no channel.
	memset(&res, 0, sizeof(res));
	res.type = ACPI_RESOURCE_TYPE_DMA;
	res.data.dma.channel_count = 1;
	res.data.dma.channels[0] = 255;
	KTEST_EXPECT_EQ(t, pnpacpi_allocated_resource(&res, dev), AE_OK);
	r = pnp_get_resource(dev, PNP_RES_DMA, 0);
	KTEST_EXPECT(t, r && !pnp_resource_enabled(r));
	res.data.dma.channels[0] = 3;
	res.data.dma.type = 2;
	res.data.dma.transfer = 1;
	res.data.dma.bus_master = 1;
	KTEST_EXPECT_EQ(t, pnpacpi_allocated_resource(&res, dev), AE_OK);
	r = pnp_get_resource(dev, PNP_RES_DMA, 1);
	KTEST_EXPECT(t, r && r->start == 3 && (r->flags & 0xff) == (0x80 | 0x04 | 1));

	// Fixed I/O is added as it is; a record of another kind stops the walk.
	memset(&res, 0, sizeof(res));
	res.type = ACPI_RESOURCE_TYPE_FIXED_IO;
	res.data.fixed_io.address = 0x2f8;
	res.data.fixed_io.address_length = 8;
	KTEST_EXPECT_EQ(t, pnpacpi_allocated_resource(&res, dev), AE_OK);
	r = pnp_get_resource(dev, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, r && r->start == 0x2f8 && r->end == 0x2ff);
	res.type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
	KTEST_EXPECT_NE(t, pnpacpi_allocated_resource(&res, dev), AE_OK);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "unknown resource type 19 in _CRS"), 1);
	put_device(&dev->dev);
}

static void option_records(struct ktest *t)
{
	struct pnp_dev *dev = acpi_pnp_dev();
	struct pnpacpi_option_state st = { dev, 0 };
	struct acpi_resource *res;
	struct pnp_option *opt;
	struct ktest_log log;
	size_t size = sizeof(*res) + 2 * sizeof(u32);

	KTEST_ASSERT(t, dev);
	res = (struct acpi_resource *)kzalloc(size, GFP_KERNEL);
	KTEST_ASSERT(t, res);
	ktest_log_start(&log);

	res->type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
	res->data.start_dpf.compatibility_priority = 1;
	KTEST_EXPECT_EQ(t, pnpacpi_option_resource(res, &st), AE_OK);
	memset(res, 0, size);
	// An extended IRQ list with a number that does not fit the option's bitmap.
	res->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	res->data.extended_irq.triggering = ACPI_LEVEL_SENSITIVE;
	res->data.extended_irq.polarity = ACPI_ACTIVE_LOW;
	res->data.extended_irq.interrupt_count = 2;
	res->data.extended_irq.interrupts[0] = 5;
	res->data.extended_irq.interrupts[1] = 300;
	KTEST_EXPECT_EQ(t, pnpacpi_option_resource(res, &st), AE_OK);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log,
					   "ignoring IRQ 300 option (too large for 256 entry bitmap)"),
			1);
	memset(res, 0, size);
	res->type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
	KTEST_EXPECT_EQ(t, pnpacpi_option_resource(res, &st), AE_OK);
	res->type = ACPI_RESOURCE_TYPE_IO;
	res->data.io.io_decode = 1;
	res->data.io.minimum = 0x3e8;
	res->data.io.maximum = 0x3f8;
	res->data.io.alignment = 8;
	res->data.io.address_length = 8;
	KTEST_EXPECT_EQ(t, pnpacpi_option_resource(res, &st), AE_OK);

	int n = 0;
	list_for_each_entry(opt, &dev->options, list) {
		if (n == 0) {
			KTEST_EXPECT_EQ(t, opt->type, RES_FLAG_IRQ);
			KTEST_EXPECT(t, pnp_option_is_dependent(opt));
			KTEST_EXPECT_EQ(t, pnp_option_priority(opt), PNP_RES_PRIORITY_ACCEPTABLE);
			KTEST_EXPECT(t, test_bit(5, opt->u.irq.map));
			KTEST_EXPECT_EQ(t, bitmap_weight(opt->u.irq.map, 256), 1);
			KTEST_EXPECT_EQ(t, opt->u.irq.flags, IORESOURCE_IRQ_LOWLEVEL);
		} else {
			KTEST_EXPECT(t, !pnp_option_is_dependent(opt));
			KTEST_EXPECT(t, opt->u.port.min == 0x3e8 && opt->u.port.max == 0x3f8);
			KTEST_EXPECT_EQ(t, opt->u.port.flags, IORESOURCE_IO_16BIT_ADDR);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 2);
	kfree(res);
	put_device(&dev->dev);
}

static void template_copy_walk(struct ktest *t)
{
	// Room for two records and the end tag, then a marker record: a third supported record
	// (the second _CRS evaluation answering more) must not land on it.
	struct acpi_resource *tmpl =
		(struct acpi_resource *)kzalloc(4 * sizeof(struct acpi_resource), GFP_KERNEL);
	struct acpi_resource rec;
	struct pnpacpi_copy_state st = { tmpl, 2 };

	KTEST_ASSERT(t, tmpl);
	memset(&tmpl[2], 0xa5, 2 * sizeof(*tmpl));
	memset(&rec, 0, sizeof(rec));
	rec.type = ACPI_RESOURCE_TYPE_IRQ;
	rec.data.irq.descriptor_length = 3;
	KTEST_EXPECT_EQ(t, pnpacpi_type_resources(&rec, &st), AE_OK);
	rec.type = ACPI_RESOURCE_TYPE_VENDOR;	// not copied, takes no room
	KTEST_EXPECT_EQ(t, pnpacpi_type_resources(&rec, &st), AE_OK);
	rec.type = ACPI_RESOURCE_TYPE_IO;
	KTEST_EXPECT_EQ(t, pnpacpi_type_resources(&rec, &st), AE_OK);
	KTEST_EXPECT_EQ(t, pnpacpi_type_resources(&rec, &st), AE_CTRL_TERMINATE);
	KTEST_EXPECT(t, st.next == &tmpl[2]);
	KTEST_EXPECT_EQ(t, tmpl[0].type, ACPI_RESOURCE_TYPE_IRQ);
	KTEST_EXPECT_EQ(t, tmpl[0].data.irq.descriptor_length, 3);
	KTEST_EXPECT_EQ(t, tmpl[1].type, ACPI_RESOURCE_TYPE_IO);
	KTEST_EXPECT_EQ(t, tmpl[2].type, 0xa5a5a5a5u);
	kfree(tmpl);
}

static void template_encoding(struct ktest *t)
{
	struct pnp_dev *dev = acpi_pnp_dev();
	struct acpi_resource *tmpl =
		(struct acpi_resource *)kzalloc(4 * sizeof(struct acpi_resource), GFP_KERNEL);
	struct acpi_buffer buf = { 4 * sizeof(struct acpi_resource), tmpl };
	struct ktest_log log;

	KTEST_ASSERT(t, dev && tmpl);
	pnp_add_io_resource(dev, 0x3f8, 0x3ff, IORESOURCE_IO_16BIT_ADDR);
	pnp_add_irq_resource(dev, 4, IORESOURCE_IRQ_LOWLEVEL | IORESOURCE_IRQ_SHAREABLE);
	tmpl[0].type = ACPI_RESOURCE_TYPE_IO;
	tmpl[1].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	tmpl[2].type = ACPI_RESOURCE_TYPE_DMA;	// no DMA resource: no channel
	tmpl[3].type = ACPI_RESOURCE_TYPE_END_TAG;
	KTEST_EXPECT_EQ(t, pnpacpi_encode_resources(dev, &buf), 0);
	KTEST_EXPECT(t, tmpl[0].data.io.minimum == 0x3f8 && tmpl[0].data.io.maximum == 0x3ff);
	KTEST_EXPECT(t, tmpl[0].data.io.address_length == 8 && tmpl[0].data.io.io_decode == 1);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.interrupt_count, 1);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.interrupts[0], 4u);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.triggering, ACPI_LEVEL_SENSITIVE);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.polarity, ACPI_ACTIVE_LOW);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.sharable, ACPI_SHARED);
	KTEST_EXPECT_EQ(t, tmpl[1].data.extended_irq.producer_consumer, ACPI_CONSUMER);
	KTEST_EXPECT_EQ(t, tmpl[2].data.dma.channel_count, 0);

	// An address-space record cannot be programmed.
	ktest_log_start(&log);
	tmpl[2].type = ACPI_RESOURCE_TYPE_ADDRESS16;
	KTEST_EXPECT_EQ(t, pnpacpi_encode_resources(dev, &buf), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "can't encode unknown resource type 11"), 1);
	kfree(tmpl);
	put_device(&dev->dev);
}

// ---- against the namespace ----

AML_TEST_TABLE(pnpsrs);

static bool fixture_load(struct ktest *t)
{
	acpi_handle h;

	acpi_scan_init();
	if (!aml_kit_load(t, aml_pnpsrs))
		return false;
	EXPECT_OR_FALSE(t, acpi_get_handle(NULL, "\\NPS0", &h) == AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	return true;
}

static void fixture_unload(struct ktest *t)
{
	struct acpi_device *top = acpi_test_adev("\\NPS0");

	acpi_scan_lock_acquire();
	if (top)
		acpi_bus_trim(top);
	acpi_scan_lock_release();
	aml_kit_unload(t, "\\NPS0");
}

// A device of the protocol whose companion is the namespace device at `path`, not on the bus.
static struct pnp_dev *fixture_dev(const char *path, const char *id)
{
	struct acpi_device *adev = acpi_test_adev(path);
	struct pnp_dev *dev;

	if (!adev)
		return NULL;
	dev = pnp_alloc_dev(&pnpacpi_protocol, 0x7d, id);
	if (!dev)
		return NULL;
	ACPI_COMPANION_SET(&dev->dev, adev);
	dev->data = adev;
	dev->capabilities = PNP_READ | PNP_WRITE | PNP_CONFIGURABLE;
	return dev;
}

static void srs_handover(struct ktest *t)
{
	// The chosen range and a shared line: the two-byte interrupt descriptor of _CRS cannot
	// say that, so the three-byte one goes to _SRS. (An edge-triggered, active-high line, as
	// ISA's are: reading the resources back registers it.)
	static const u8 want[] = {
		0x47, 0x01, 0xe8, 0x02, 0xef, 0x02, 0x00, 0x08, // IO 0x2e8-0x2ef, 16-bit
		0x23, 0x08, 0x00, 0x11,				 // IRQ 3, edge, high, shared
		0x79, 0x00,
	};
	union acpi_object *o = NULL;
	struct pnp_dev *dev;
	struct resource *r;

	if (!fixture_load(t))
		return;
	dev = fixture_dev("\\NPS0.COM", "PNP0501");
	KTEST_EXPECT(t, dev);
	if (dev) {
		pnp_add_io_resource(dev, 0x2e8, 0x2ef, IORESOURCE_IO_16BIT_ADDR);
		pnp_add_irq_resource(dev, 3, IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_SHAREABLE);
		KTEST_EXPECT_EQ(t, pnpacpi_protocol.set(dev), 0);
		KTEST_EXPECT_EQ(t, aml_kit_eval("\\NPS0.COM.CRSB", NULL, 0, &o), AE_OK);
		bool whole = o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == sizeof(want);
		KTEST_EXPECT(t, whole);
		if (whole)
			KTEST_EXPECT_MEMEQ(t, o->buffer.pointer, want, sizeof(want));
		kfree(o);

		// What the firmware now reports is what was chosen.
		pnp_init_resources(dev);
		KTEST_EXPECT_EQ(t, pnpacpi_protocol.get(dev), 0);
		r = pnp_get_resource(dev, RES_FLAG_IO, 0);
		KTEST_EXPECT(t, r && r->start == 0x2e8 && r->end == 0x2ef);
		r = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
		KTEST_EXPECT(t, r && r->start == 3 &&
				       (r->flags & 0x1f) ==
					       (IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_SHAREABLE));
		put_device(&dev->dev);
	}

	// A failing _SRS fails the request.
	dev = fixture_dev("\\NPS0.BAD", "PNP0501");
	KTEST_EXPECT(t, dev);
	if (dev) {
		pnp_add_io_resource(dev, 0x2e8, 0x2ef, 0);
		pnp_add_irq_resource(dev, 3, IORESOURCE_IRQ_HIGHEDGE);
		KTEST_EXPECT_EQ(t, pnpacpi_protocol.set(dev), -EIO);
		put_device(&dev->dev);
	}
	fixture_unload(t);
}

static void ccsr_vendor_range(struct ktest *t)
{
	static const struct {
		const char *path;
		resource_size_t start, end; // end 0: no range
		const char *msg;
	} cases[] = {
		{ "\\NPS0.CCSR", 0xfe000000, 0xfe0fffff, NULL },
		{ "\\NPS0.CCS8", 0, 0, "wrong vendor descriptor size; expected 16, found 8 bytes" },
		{ "\\NPS0.CCS0", 0, 0, NULL }, // a length of 0 describes nothing
	};

	if (!fixture_load(t))
		return;
	for (const auto &c : cases) {
		struct pnp_dev *dev = fixture_dev(c.path, "PNP0C02");
		struct ktest_log log;
		struct resource *r;

		KTEST_EXPECT_MSG(t, dev, "%s", c.path);
		if (!dev)
			continue;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pnpacpi_protocol.get(dev), 0);
		r = pnp_get_resource(dev, RES_FLAG_MEM, 0);
		if (c.end)
			KTEST_EXPECT_MSG(t, r && r->start == c.start && r->end == c.end, "%s", c.path);
		else
			KTEST_EXPECT_MSG(t, !r, "%s", c.path);
		if (c.msg)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.msg), 1);
		put_device(&dev->dev);
	}
	fixture_unload(t);
}

KTEST_SUITE(pnpacpi, KTEST_CASE(pnp_ids), KTEST_CASE(current_records),
	    KTEST_CASE(option_records), KTEST_CASE(template_copy_walk),
	    KTEST_CASE(template_encoding), KTEST_CASE(srs_handover), KTEST_CASE(ccsr_vendor_range));
