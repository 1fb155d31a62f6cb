// The PnP core against a fake protocol: identifier matching, protocol numbering, automatic
// assignment orders, the `resources` commands and the `options` text; and the PnP BIOS
// resource streams read from and written back into byte fixtures (good, truncated, over-long).
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "base.h"
#include "pnpbios/pnpbios.h"

static int fake_sets;

static int fake_set(struct pnp_dev *)
{
	fake_sets++;
	return 0;
}

static int fake_disable(struct pnp_dev *)
{
	return 0;
}

static struct pnp_protocol fake_protocol = {
	.protocol_list = {},
	.name = "ktest PnP",
	.get = NULL,
	.set = fake_set,
	.disable = fake_disable,
};

static struct pnp_protocol fake_protocol2 = {
	.protocol_list = {},
	.name = "ktest PnP 2",
};

static struct pnp_dev *fake_dev(const char *id, int number)
{
	struct pnp_dev *dev = pnp_alloc_dev(&fake_protocol, number, id);

	if (dev)
		dev->capabilities = PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE;
	return dev;
}

static void id_matching(struct ktest *t)
{
	static const struct {
		const char *dev_id;
		const char *want;
		int match;
	} cases[] = {
		{ "PNP0A03", "PNP0A03", 1 },	// stored with a lower-case a, still matches
		{ "PNP0a03", "PNP0A03", 1 },
		{ "PNP0501", "pnp0501", 0 },	// the vendor letters are case-sensitive
		{ "PNP0501", "PNP05XX", 1 },	// upper-case X is a wildcard on either side
		{ "PNP0577", "PNP05XX", 1 },
		{ "PNP0601", "PNP05XX", 0 },
		{ "PNP0501", "PNP05xx", 0 },	// lower-case x is not
		{ "PNP0501", "PNP050", 0 },	// only 7 characters ever match
		{ "PNP0501", "PNP05011", 0 },
		{ "PNP0501", "ANYDEVS", 1 },
	};

	for (const auto &c : cases) {
		struct pnp_dev *dev = fake_dev(c.dev_id, 0);

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, compare_pnp_id(dev->id, c.want) == c.match, "%s vs %s",
				 c.dev_id, c.want);
		put_device(&dev->dev);
	}

	struct pnp_dev *dev = fake_dev("PNP0A03", 0);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_STREQ(t, dev->id->id, "PNP0a03");
	KTEST_EXPECT(t, pnp_add_id(dev, "PNP0C0F"));
	KTEST_EXPECT_STREQ(t, dev->id->next->id, "PNP0c0f");
	KTEST_EXPECT(t, compare_pnp_id(dev->id, "PNP0C0F"));
	put_device(&dev->dev);
	KTEST_EXPECT_EQ(t, compare_pnp_id(NULL, "ANYDEVS"), 0);
}

static void protocol_numbers(struct ktest *t)
{
	// Whatever the boot registered, the two take the lowest free numbers, and a freed number
	// is handed out again.
	KTEST_ASSERT(t, pnp_register_protocol(&fake_protocol) == 0);
	KTEST_ASSERT(t, pnp_register_protocol(&fake_protocol2) == 0);
	int first = fake_protocol.number, second = fake_protocol2.number;

	KTEST_EXPECT_LT(t, first, second);
	pnp_unregister_protocol(&fake_protocol);
	memset(&fake_protocol.dev, 0, sizeof(fake_protocol.dev));
	KTEST_ASSERT(t, pnp_register_protocol(&fake_protocol) == 0);
	KTEST_EXPECT_EQ(t, fake_protocol.number, first);
	pnp_unregister_protocol(&fake_protocol2);
	// fake_protocol stays registered for the suites below.
}

static void irq_map(unsigned long *map, const int *irqs, int n)
{
	memset(map, 0, 32);
	for (int i = 0; i < n; i++)
		__set_bit(irqs[i], map);
}

static void assignment_orders(struct ktest *t)
{
	struct pnp_irq_mask map;
	struct pnp_dev *holder = fake_dev("TST0001", 0x70);
	struct pnp_dev *dev = fake_dev("TST0002", 0x71);
	struct resource *res;

	KTEST_ASSERT(t, holder && dev);
	KTEST_ASSERT(t, __pnp_add_device(holder) == 0);

	// 3 and 5 are free on the test machines; the order tries 5 long before 3.
	static const int irqs[] = { 3, 5 };
	irq_map(map.bits, irqs, 2);
	KTEST_EXPECT_EQ(t, pnp_register_irq_resource(dev, 0, map.bits, IORESOURCE_IRQ_HIGHEDGE), 0);
	KTEST_EXPECT_EQ(t, pnp_register_dma_resource(dev, 0, 0x0b, 0), 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), 0);
	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, res && res->start == 5 && (res->flags & PNP_RES_AUTO));
	KTEST_EXPECT_EQ(t, res ? res->flags & 0xff : 0, IORESOURCE_IRQ_HIGHEDGE);
	res = pnp_get_resource(dev, PNP_RES_DMA, 0);
	KTEST_EXPECT(t, res && res->start == 1);

	// Another device holding interrupt 5 and DMA 1 moves the choice on.
	pnp_add_irq_resource(holder, 5, 0);
	pnp_add_dma_resource(holder, 1, 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), 0);
	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, res && res->start == 3);
	KTEST_EXPECT(t, !pnp_get_resource(dev, RES_FLAG_IRQ, 1));
	res = pnp_get_resource(dev, PNP_RES_DMA, 0);
	KTEST_EXPECT(t, res && res->start == 3);

	// A number above 15 is taken without any check.
	pnp_free_options(dev);
	static const int high[] = { 20 };
	irq_map(map.bits, high, 1);
	pnp_add_irq_resource(holder, 20, 0);
	pnp_register_irq_resource(dev, 0, map.bits, 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), 0);
	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, res && res->start == 20);

	// Channel 4 cascades the controllers and is never given out.
	pnp_free_options(dev);
	pnp_register_dma_resource(dev, 0, 0x10, 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), -EBUSY);
	KTEST_EXPECT(t, !pnp_get_resource(dev, PNP_RES_DMA, 0));

	// Port walk: align 0 gives up at the first conflict; with an alignment the next free base
	// is found. The holder decodes 0x300-0x307.
	pnp_add_io_resource(holder, 0x300, 0x307, 0);
	pnp_free_options(dev);
	pnp_register_port_resource(dev, 0, 0x300, 0x340, 0, 8, 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), -EBUSY);
	pnp_free_options(dev);
	pnp_register_port_resource(dev, 0, 0x300, 0x340, 8, 8, 0);
	KTEST_EXPECT_EQ(t, pnp_assign_resources(dev, 0), 0);
	res = pnp_get_resource(dev, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x308 && res->end == 0x30f);

	// Three dependent sets of which only the third fits: configured from set 2.
	pnp_free_options(dev);
	dev->num_dependent_sets = 0;
	static const unsigned int bases[] = { 0x300, 0x304, 0x310 };
	for (unsigned int base : bases) {
		unsigned int flags = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_PREFERRED);

		pnp_register_port_resource(dev, flags, base, base, 0, 8, 0);
	}
	KTEST_EXPECT_EQ(t, pnp_auto_config_dev(dev), 0);
	res = pnp_get_resource(dev, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x310);
	KTEST_EXPECT(t, !pnp_get_resource(dev, RES_FLAG_IO, 1));

	// Activation programs the device through the protocol; disabling drops what was chosen.
	fake_sets = 0;
	pnp_init_resources(dev);
	KTEST_EXPECT_EQ(t, pnp_activate_dev(dev), 0);
	KTEST_EXPECT_EQ(t, fake_sets, 1);
	KTEST_EXPECT_EQ(t, dev->active, 1);
	KTEST_EXPECT_EQ(t, pnp_disable_dev(dev), 0);
	KTEST_EXPECT_EQ(t, dev->active, 0);
	KTEST_EXPECT(t, !pnp_get_resource(dev, RES_FLAG_IO, 0));

	put_device(&dev->dev);
	__pnp_remove_device(holder);
}

// ---- card drivers ----

static struct {
	int probes, removes, suspends, resumes;
	int probe_ret;
	struct pnp_dev *got[2];
} cd;

static int cd_probe(struct pnp_card_link *link, const struct pnp_card_device_id *)
{
	cd.probes++;
	if (cd.probe_ret == 0) {
		cd.got[0] = pnp_request_card_device(link, "TST0201", NULL);
		cd.got[1] = pnp_request_card_device(link, "TST0202", cd.got[0]);
	} else {
		// Claims one device, then turns the card down: the claim must be undone.
		pnp_request_card_device(link, "TST0201", NULL);
	}
	return cd.probe_ret;
}

static void cd_remove(struct pnp_card_link *)
{
	cd.removes++;
}

static int cd_suspend(struct pnp_card_link *, pm_message_t)
{
	cd.suspends++;
	return 0;
}

static int cd_resume(struct pnp_card_link *)
{
	cd.resumes++;
	return 0;
}

static void card_drivers(struct ktest *t)
{
	static const struct pnp_card_device_id needs_missing[] = {
		{ "TST0200", 0, { { "TST0201" }, { "TST0202" }, { "TST0203" } } },
		{ "", 0, {} },
	};
	static const struct pnp_card_device_id card_alone[] = {
		{ "TST0200", 0, {} },
		{ "", 0, {} },
	};
	static const struct pnp_card_device_id both[] = {
		{ "TST02XX", 0, { { "TST0202" }, { "TST0201" } } },
		{ "", 0, {} },
	};
	struct pnp_card_driver *drv[3];
	const struct pnp_card_device_id *tables[3] = { needs_missing, card_alone, both };
	static const char *const names[3] = { "ktest-card-a", "ktest-card-b", "ktest-card-c" };
	struct pnp_card *card = pnp_alloc_card(&fake_protocol, 5, "TST0200");
	struct pnp_dev *d1 = fake_dev("TST0201", 0), *d2 = fake_dev("TST0202", 1);

	KTEST_ASSERT(t, card && d1 && d2);
	pnp_add_card_device(card, d1);
	pnp_add_card_device(card, d2);
	KTEST_EXPECT_EQ(t, pnp_add_device(d1), -EINVAL);	// a card's device goes with its card
	KTEST_ASSERT(t, pnp_add_card(card) == 0);
	KTEST_EXPECT(t, strstr(dev_name(&d2->dev), ":05.01") != NULL);

	for (int i = 0; i < 3; i++) {
		drv[i] = (struct pnp_card_driver *)kzalloc(sizeof(*drv[i]), GFP_KERNEL);
		KTEST_ASSERT(t, drv[i]);
		drv[i]->name = names[i];
		drv[i]->id_table = tables[i];
		drv[i]->flags = PNP_DRIVER_RES_DO_NOT_CHANGE;
		drv[i]->probe = cd_probe;
		drv[i]->remove = cd_remove;
		drv[i]->suspend = cd_suspend;
		drv[i]->resume = cd_resume;
	}
	memset(&cd, 0, sizeof(cd));

	// A required device the card lacks: never offered.
	KTEST_EXPECT_EQ(t, pnp_register_card_driver(drv[0]), 0);
	KTEST_EXPECT_EQ(t, cd.probes, 0);
	// The card's identifier alone matches; the driver's refusal releases what it claimed.
	cd.probe_ret = -ENODEV;
	KTEST_EXPECT_EQ(t, pnp_register_card_driver(drv[1]), 0);
	KTEST_EXPECT_EQ(t, cd.probes, 1);
	KTEST_EXPECT(t, !d1->card_link && !d1->dev.driver && d1->status == PNP_READY);
	KTEST_EXPECT_EQ(t, cd.removes, 0);

	// Wildcards in the card's identifier; both devices claimed in order.
	cd.probe_ret = 0;
	KTEST_EXPECT_EQ(t, pnp_register_card_driver(drv[2]), 0);
	KTEST_EXPECT_EQ(t, cd.probes, 2);
	KTEST_EXPECT(t, cd.got[0] == d1 && cd.got[1] == d2);
	KTEST_EXPECT(t, d1->card_link && d1->card_link == d2->card_link);
	KTEST_EXPECT_EQ(t, d1->status, PNP_ATTACHED);
	// A claimed device is not handed out twice.
	KTEST_EXPECT(t, !pnp_request_card_device(d1->card_link, "TST0201", NULL));

	// Each transition reaches the card driver once, however many devices carry it.
	KTEST_EXPECT_EQ(t, __pnp_bus_suspend(&d1->dev, PM_EVENT_SUSPEND), 0);
	KTEST_EXPECT_EQ(t, __pnp_bus_suspend(&d2->dev, PM_EVENT_SUSPEND), 0);
	KTEST_EXPECT_EQ(t, cd.suspends, 1);
	KTEST_EXPECT_EQ(t, pnp_bus_resume(&d1->dev), 0);
	KTEST_EXPECT_EQ(t, pnp_bus_resume(&d2->dev), 0);
	KTEST_EXPECT_EQ(t, cd.resumes, 1);

	// Unbinding: the card driver hears of it once.
	pnp_unregister_card_driver(drv[2]);
	KTEST_EXPECT_EQ(t, cd.removes, 1);
	KTEST_EXPECT(t, !d1->card_link && !d2->card_link);
	KTEST_EXPECT_EQ(t, d2->status, PNP_READY);
	pnp_unregister_card_driver(drv[1]);
	pnp_unregister_card_driver(drv[0]);
	pnp_remove_card(card);
	for (int i = 0; i < 3; i++)
		kfree(drv[i]);
}

static void is_active(struct ktest *t)
{
	struct pnp_dev *dev = fake_dev("TST0003", 0x72);

	KTEST_ASSERT(t, dev);
	pnp_add_io_resource(dev, 0, 0, 0);
	KTEST_EXPECT_EQ(t, pnp_is_active(dev), 0);
	pnp_add_irq_resource(dev, -1, PNP_RES_DISABLED);
	KTEST_EXPECT_EQ(t, pnp_is_active(dev), 0);
	pnp_init_resources(dev);
	pnp_add_io_resource(dev, 0x3f8, 0x3ff, 0);
	KTEST_EXPECT_EQ(t, pnp_is_active(dev), 1);
	put_device(&dev->dev);
}

static struct device_attribute *pnp_attr(struct pnp_dev *dev, const char *name)
{
	const struct attribute_group *grp = dev->dev.bus->dev_groups[0];

	for (struct attribute **a = grp->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return NULL;
}

static void resources_commands(struct ktest *t)
{
	struct pnp_dev *dev = fake_dev("TST0004", 0x73);
	struct device_attribute *attr;
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, dev && buf);
	dev->dev.bus = &pnp_bus_type;
	attr = pnp_attr(dev, "resources");
	KTEST_ASSERT(t, attr);

	static const struct {
		const char *cmd;
		ssize_t ret;		// 0: the byte count
		const char *shown;
	} cases[] = {
		{ "set io 0x3f8-0x3ff irq 4", 0, "state = disabled\nio 0x3f8-0x3ff\nirq 4\n" },
		{ "set irq 5", 0, "state = disabled\nirq 5\n" },
		{ "  SET IO 0x220 DMA 1 mem 0xd0000 - 0xd3fff bus 1-3", 0,
		  "state = disabled\nio 0x220-0x220\ndma 1\nmem 0xd0000-0xd3fff\nbus 0x1-0x3\n" },
		// An inverted range is refused and leaves the resources as they were.
		{ "set io 0x3ff-0x3f8", -EINVAL,
		  "state = disabled\nio 0x220-0x220\ndma 1\nmem 0xd0000-0xd3fff\nbus 0x1-0x3\n" },
		{ "set irq 3 mem 0x2000-0x1000", -EINVAL,
		  "state = disabled\nio 0x220-0x220\ndma 1\nmem 0xd0000-0xd3fff\nbus 0x1-0x3\n" },
		{ "clear", 0, "state = disabled\n" },
		{ "bogus", 0, "state = disabled\n" },
	};
	for (const auto &c : cases) {
		ssize_t n = attr->store(&dev->dev, attr, c.cmd, strlen(c.cmd));

		KTEST_EXPECT_MSG(t, n == (c.ret ? c.ret : (ssize_t)strlen(c.cmd)), "'%s' gave %d",
				 c.cmd, (int)n);
		n = attr->show(&dev->dev, attr, buf);
		buf[n > 0 ? n : 0] = '\0';
		KTEST_EXPECT_STREQ(t, buf, c.shown);
	}

	// An active device keeps its resources through "auto"; one attached to a driver refuses.
	pnp_add_io_resource(dev, 0x2f8, 0x2ff, 0);
	dev->active = 1;
	KTEST_EXPECT_EQ(t, attr->store(&dev->dev, attr, "auto", 4), 4);
	KTEST_EXPECT(t, pnp_get_resource(dev, RES_FLAG_IO, 0));
	dev->status = PNP_ATTACHED;
	KTEST_EXPECT_EQ(t, attr->store(&dev->dev, attr, "clear", 5), -EBUSY);
	dev->status = PNP_READY;
	dev->active = 0;
	kfree(buf);
	put_device(&dev->dev);
}

static void options_text(struct ktest *t)
{
	struct pnp_dev *dev = fake_dev("TST0005", 0x74);
	struct device_attribute *attr;
	struct pnp_irq_mask map;
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	static const int irqs[] = { 2, 9, 11 };

	KTEST_ASSERT(t, dev && buf);
	dev->dev.bus = &pnp_bus_type;
	attr = pnp_attr(dev, "options");
	KTEST_ASSERT(t, attr);
	irq_map(map.bits, irqs, 3);
	pnp_register_port_resource(dev, 0, 0x220, 0x280, 0x10, 0x10, IORESOURCE_IO_16BIT_ADDR);
	unsigned int set = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_ACCEPTABLE);
	pnp_register_irq_resource(dev, set, map.bits,
				  IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_OPTIONAL);
	pnp_register_dma_resource(dev, set, 0x0a, 1 | IORESOURCE_DMA_MASTER | 0x40);
	set = pnp_new_dependent_set(dev, 7);
	pnp_register_mem_resource(dev, set, 0xc8000, 0xdc000, 0x1000, 0x4000,
				  IORESOURCE_MEM_WRITEABLE | 0x18);
	pnp_register_dma_resource(dev, set, 0, 2);

	ssize_t n = attr->show(&dev->dev, attr, buf);
	buf[n > 0 ? n : 0] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "port 0x220-0x280, align 0xf, size 0x10, 16-bit address decoding\n"
			   "Dependent: 00 - Priority acceptable\n"
			   "  irq 2/9,2/9,11 High-Edge (optional)\n"
			   "  dma 1,3 8-bit&16-bit master type-A\n"
			   "Dependent: 01 - Priority invalid\n"
			   "  Memory 0xc8000-0xdc000, align 0x1000, size 0x4000, writeable, 32-bit\n"
			   "  dma <none> 16-bit compatible\n");
	kfree(buf);
	put_device(&dev->dev);
}

static void quirks(struct ktest *t)
{
	struct device_attribute *attr;
	struct pnp_irq_mask map;
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	static const int irqs[] = { 5 };
	unsigned int set;
	ssize_t n;

	KTEST_ASSERT(t, buf);
	irq_map(map.bits, irqs, 1);

	// The wavetable card: two more port ranges behind the first port of each set.
	struct pnp_dev *awe = fake_dev("CTL0021", 0x78);
	KTEST_ASSERT(t, awe);
	awe->dev.bus = &pnp_bus_type;
	attr = pnp_attr(awe, "options");
	for (int i = 0; i < 2; i++) {
		set = pnp_new_dependent_set(awe, PNP_RES_PRIORITY_PREFERRED);
		pnp_register_port_resource(awe, set, 0x620 + 0x20 * i, 0x620 + 0x20 * i, 1, 4,
					   IORESOURCE_IO_16BIT_ADDR);
		pnp_register_irq_resource(awe, set, map.bits, 0);
	}
	pnp_fixup_device(awe);
	n = attr->show(&awe->dev, attr, buf);
	buf[n > 0 ? n : 0] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "Dependent: 00 - Priority preferred\n"
			   "  port 0x620-0x620, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  port 0xa20-0xa20, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  port 0xe20-0xe20, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  irq 5\n"
			   "Dependent: 01 - Priority preferred\n"
			   "  port 0x640-0x640, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  port 0xa40-0xa40, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  port 0xe40-0xe40, align 0x0, size 0x4, 16-bit address decoding\n"
			   "  irq 5\n");
	put_device(&awe->dev);

	// A copy of each set with its interrupt optional, placed behind the last set.
	struct pnp_dev *ads = fake_dev("ADS7181", 0x79);
	KTEST_ASSERT(t, ads);
	ads->dev.bus = &pnp_bus_type;
	pnp_register_dma_resource(ads, 0, 0x02, 0);
	set = pnp_new_dependent_set(ads, PNP_RES_PRIORITY_PREFERRED);
	pnp_register_irq_resource(ads, set, map.bits, IORESOURCE_IRQ_HIGHEDGE);
	pnp_register_port_resource(ads, set, 0x300, 0x300, 0, 8, 0);
	pnp_fixup_device(ads);
	KTEST_EXPECT_EQ(t, ads->num_dependent_sets, 2u);
	n = attr->show(&ads->dev, attr, buf);
	buf[n > 0 ? n : 0] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "dma 1 8-bit compatible\n"
			   "Dependent: 00 - Priority preferred\n"
			   "  irq 5 High-Edge\n"
			   "  port 0x300-0x300, align 0x0, size 0x8, 10-bit address decoding\n"
			   "Dependent: 01 - Priority functional\n"
			   "  irq 5 High-Edge (optional)\n"
			   "  port 0x300-0x300, align 0x0, size 0x8, 10-bit address decoding\n");
	put_device(&ads->dev);

	// The sound chip's third port of a run is widened; a lone independent IRQ of the MPU
	// becomes optional; a device no entry names is left alone.
	static const struct {
		const char *id;
		const char *shown;
	} cases[] = {
		{ "CTL0031", "Dependent: 00 - Priority preferred\n"
			     "  port 0x220-0x220, align 0x0, size 0x10, 10-bit address decoding\n"
			     "  port 0x330-0x330, align 0x0, size 0x2, 10-bit address decoding\n"
			     "  port 0x388-0x3f8, align 0x0, size 0x4, 10-bit address decoding\n" },
		{ "ADS7151", "Dependent: 00 - Priority preferred\n"
			     "  port 0x220-0x220, align 0x0, size 0x10, 10-bit address decoding\n"
			     "  port 0x330-0x330, align 0x0, size 0x2, 10-bit address decoding\n"
			     "  port 0x388-0x388, align 0x0, size 0x4, 10-bit address decoding\n"
			     "irq 5 (optional)\n" },
		{ "TST0009", "Dependent: 00 - Priority preferred\n"
			     "  port 0x220-0x220, align 0x0, size 0x10, 10-bit address decoding\n"
			     "  port 0x330-0x330, align 0x0, size 0x2, 10-bit address decoding\n"
			     "  port 0x388-0x388, align 0x0, size 0x4, 10-bit address decoding\n"
			     "irq 5\n" },
	};
	for (const auto &c : cases) {
		struct pnp_dev *dev = fake_dev(c.id, 0x7a);

		KTEST_ASSERT(t, dev);
		dev->dev.bus = &pnp_bus_type;
		set = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_PREFERRED);
		pnp_register_port_resource(dev, set, 0x220, 0x220, 0, 0x10, 0);
		pnp_register_port_resource(dev, set, 0x330, 0x330, 0, 2, 0);
		pnp_register_port_resource(dev, set, 0x388, 0x388, 0, 4, 0);
		if (strcmp(c.id, "CTL0031"))
			pnp_register_irq_resource(dev, 0, map.bits, 0);
		pnp_fixup_device(dev);
		n = attr->show(&dev->dev, attr, buf);
		buf[n > 0 ? n : 0] = '\0';
		KTEST_EXPECT_STREQ(t, buf, c.shown);
		put_device(&dev->dev);
	}
	kfree(buf);
}

// ---- PnP BIOS nodes ----

// Header (size, handle, identifier, type, attributes), then the three streams.
static const u8 node_good[] = {
	0, 0, 0x0a, 0x41, 0xd0, 0x05, 0x01, 0x07, 0x00, 0x02, 0x80, 0x00,
	// current: IRQ 3|5, I/O 0x3f8 len 8, fixed I/O len 0, 24-bit memory 0x0d00 x 0x0040,
	// DMA none, vendor item, end
	0x22, 0x28, 0x00,
	0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08,
	0x4b, 0x60, 0x00, 0x00,
	0x81, 0x09, 0x00, 0x01, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x40, 0x40, 0x00,
	0x2a, 0x00, 0x00,
	0x71, 0xaa,
	0x79, 0x00,
	// options: dependent start without data, IRQ with flags, fixed I/O, end dep, end
	0x30,
	0x23, 0x18, 0x00, 0x08,
	0x4b, 0xf8, 0x02, 0x08,
	0x38,
	0x79, 0x00,
	// identifiers: compatible PNP0500, 60-character name, end
	0x1c, 0x41, 0xd0, 0x05, 0x00,
	0x82, 60, 0,
	'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7',
	'8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5',
	'6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3',
	'4', '5', '6', '7', '8', '9',
	0x79, 0x00,
};

// The walks go no further than the node buffer, whose size the BIOS gives at start-up.
namespace {
struct node_buffer_scope {
	u16 saved;
	explicit node_buffer_scope(size_t size) : saved(node_info.max_node_size)
	{
		node_info.max_node_size = size;
	}
	~node_buffer_scope() { node_info.max_node_size = saved; }
};
} // namespace

static struct pnp_bios_node *node_copy(const u8 *bytes, size_t len, size_t node_size)
{
	// Over-allocated and filled with a marker, so that a walk past the node shows.
	u8 *buf = (u8 *)kmalloc(len + 64, GFP_KERNEL);

	if (!buf)
		return NULL;
	memset(buf, 0xee, len + 64);
	memcpy(buf, bytes, len);
	buf[0] = node_size & 0xff;
	buf[1] = node_size >> 8;
	return (struct pnp_bios_node *)buf;
}

static void node_streams(struct ktest *t)
{
	struct pnp_bios_node *node = node_copy(node_good, sizeof(node_good), sizeof(node_good));
	struct pnp_dev *dev = fake_dev("PNP0501", 0x75);
	struct resource *res;
	struct ktest_log log;
	node_buffer_scope buffer(sizeof(node_good) + 64);

	KTEST_ASSERT(t, node && dev);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pnpbios_parse_data_stream(dev, node), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "unknown tag"), 0);

	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, res && res->start == 5);
	res = pnp_get_resource(dev, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x3f8 && res->end == 0x3ff && pnp_resource_enabled(res));
	res = pnp_get_resource(dev, RES_FLAG_IO, 1);
	KTEST_EXPECT(t, res && !pnp_resource_enabled(res));
	res = pnp_get_resource(dev, RES_FLAG_MEM, 0);
	KTEST_EXPECT(t, res && res->start == 0xd0000 && resource_size(res) == 0x4000);
	res = pnp_get_resource(dev, PNP_RES_DMA, 0);
	KTEST_EXPECT(t, res && !pnp_resource_enabled(res) && res->start == (resource_size_t)-1);

	struct pnp_option *opt;
	int n = 0;
	list_for_each_entry(opt, &dev->options, list) {
		if (n == 0) {
			KTEST_EXPECT(t, pnp_option_is_dependent(opt));
			KTEST_EXPECT_EQ(t, pnp_option_priority(opt), PNP_RES_PRIORITY_ACCEPTABLE);
			KTEST_EXPECT_EQ(t, opt->type, RES_FLAG_IRQ);
			KTEST_EXPECT_EQ(t, opt->u.irq.flags, 0x08);
			KTEST_EXPECT(t, test_bit(3, opt->u.irq.map) && test_bit(4, opt->u.irq.map));
		} else {
			KTEST_EXPECT_EQ(t, opt->type, RES_FLAG_IO);
			KTEST_EXPECT(t, opt->u.port.min == 0x2f8 && opt->u.port.max == 0x2f8);
			KTEST_EXPECT(t, opt->u.port.size == 8 && opt->u.port.flags == IORESOURCE_IO_FIXED);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT(t, dev->id->next && !strcmp(dev->id->next->id, "PNP0500"));
	KTEST_EXPECT_EQ(t, strlen(dev->name), 48);

	// Writing back: a moved interrupt and memory range land in the item; a missing I/O
	// resource writes zeros.
	struct pnp_resource *pres, *tmp;
	list_for_each_entry_safe(pres, tmp, &dev->resources, list) {
		if (resource_type(&pres->res) == RES_FLAG_IO) {
			list_del(&pres->list);
			kfree(pres);
		} else if (resource_type(&pres->res) == RES_FLAG_IRQ) {
			pres->res.start = pres->res.end = 4;
		} else if (resource_type(&pres->res) == RES_FLAG_MEM) {
			pres->res.start = 0xe0000;
			pres->res.end = 0xe3fff;
		}
	}
	KTEST_EXPECT_EQ(t, pnpbios_write_resources_to_node(dev, node), 0);
	const u8 *d = node->data;
	KTEST_EXPECT(t, d[1] == 0x10 && d[2] == 0x00);
	KTEST_EXPECT(t, d[5] == 0 && d[6] == 0 && d[7] == 0 && d[8] == 0 && d[10] == 0);
	KTEST_EXPECT_EQ(t, d[9], 0x01);	// alignment untouched
	KTEST_EXPECT(t, d[19] == 0x00 && d[20] == 0x0e && d[21] == 0x00 && d[22] == 0x0e);
	KTEST_EXPECT(t, d[23] == 0x00 && d[24] == 0x40);	// alignment untouched
	KTEST_EXPECT(t, d[25] == 0x40 && d[26] == 0x00);
	KTEST_EXPECT_EQ(t, pnpbios_read_resources_from_node(dev, node), 0);
	res = pnp_get_resource(dev, RES_FLAG_IRQ, 0);
	KTEST_EXPECT(t, res && res->start == 4);
	res = pnp_get_resource(dev, RES_FLAG_MEM, 0);
	KTEST_EXPECT(t, res && res->start == 0xe0000 && resource_size(res) == 0x4000);

	kfree(node);
	put_device(&dev->dev);
}

static void node_truncated(struct ktest *t)
{
	static const struct {
		size_t node_size;	// what the node's size field claims
		size_t buffer;		// the node buffer's size, 0 for the whole allocation
		int parse, read;
	} cases[] = {
		// Cut inside the 24-bit memory item's data: the item does not fit, no end tag.
		{ 12 + 3 + 8 + 4 + 6, 0, -EIO, -EIO },
		// Cut between the header byte of the 24-bit item and its length word.
		{ 12 + 3 + 8 + 4 + 2, 0, -EIO, -EIO },
		// The first stream ends in time, the identifier stream does not.
		{ sizeof(node_good) - 10, 0, -EIO, 0 },
		// A size below the header.
		{ 8, 0, -EIO, -EIO },
		// The node claims its whole size, but the buffer ends before the identifiers' end
		// (the bytes after it happen to hold them): the walk stops at the buffer.
		{ sizeof(node_good), sizeof(node_good) - 10, -EIO, 0 },
		// The buffer ends inside the first stream.
		{ sizeof(node_good), 12 + 3 + 8 + 4 + 6, -EIO, -EIO },
	};

	for (const auto &c : cases) {
		struct pnp_bios_node *node = node_copy(node_good, sizeof(node_good), c.node_size);
		struct pnp_dev *dev = fake_dev("PNP0501", 0x76);
		node_buffer_scope buffer(c.buffer ? c.buffer : sizeof(node_good) + 64);
		struct ktest_log log;

		KTEST_ASSERT(t, node && dev);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pnpbios_parse_data_stream(dev, node), c.parse);
		KTEST_EXPECT_EQ(t, pnpbios_read_resources_from_node(dev, node), c.read);
		KTEST_EXPECT_EQ(t, pnpbios_write_resources_to_node(dev, node), c.read);
		if (c.node_size >= 12)
			KTEST_EXPECT_GE(t, ktest_log_count(&log, "no end tag in resource structure"), 1);
		// Nothing past the node or its buffer was written.
		bool clean = true;
		size_t end = c.buffer && c.buffer < c.node_size ? c.buffer : c.node_size;
		for (size_t i = end; i < sizeof(node_good) + 64; i++)
			clean &= ((u8 *)node)[i] == (i < sizeof(node_good) ? node_good[i] : 0xee);
		KTEST_EXPECT(t, clean);
		kfree(node);
		put_device(&dev->dev);
	}
}

static void node_overlong(struct ktest *t)
{
	// A large item whose length word runs far past the node, and a small I/O item whose
	// length (7) runs past a node that ends two bytes into it.
	static const u8 overlong[] = {
		0, 0, 0x0a, 0x41, 0xd0, 0x05, 0x01, 0x07, 0x00, 0x02, 0x80, 0x00,
		0x22, 0x10, 0x00,
		0x85, 0xff, 0x7f, 0x00,
		0x79, 0x00,
	};
	static const u8 short_port[] = {
		0, 0, 0x0a, 0x41, 0xd0, 0x05, 0x01, 0x07, 0x00, 0x02, 0x80, 0x00,
		0x47, 0x01, 0xf8,
	};
	static const struct {
		const u8 *bytes;
		size_t len;
	} cases[] = { { overlong, sizeof(overlong) }, { short_port, sizeof(short_port) } };

	for (const auto &c : cases) {
		struct pnp_bios_node *node = node_copy(c.bytes, c.len, c.len);
		struct pnp_dev *dev = fake_dev("PNP0501", 0x77);
		struct ktest_log log;
		node_buffer_scope buffer(c.len + 64);

		KTEST_ASSERT(t, node && dev);
		pnp_add_mem_resource(dev, 0x1000, 0x1fff, 0);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pnpbios_read_resources_from_node(dev, node), -EIO);
		KTEST_EXPECT_EQ(t, pnpbios_write_resources_to_node(dev, node), -EIO);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "no end tag in resource structure"), 2);
		bool clean = true;
		for (size_t i = c.len; i < c.len + 64; i++)
			clean &= ((u8 *)node)[i] == 0xee;
		KTEST_EXPECT(t, clean);
		kfree(node);
		put_device(&dev->dev);
	}
}

static void eisa_ids(struct ktest *t)
{
	static const struct {
		u32 id;
		const char *text;
	} cases[] = {
		{ 0x0105d041, "PNP0501" },
		{ 0x030ad041, "PNP0a03" },
		{ 0x0100a321, "HMC0001" },
		{ 0x010c8c0e, "CTL0c01" },
		// The first letter takes six bits: a set top bit gives a character past 'Z'.
		{ 0x0105d0c1, "pNP0501" },
	};
	char buf[8];

	for (const auto &c : cases) {
		pnp_eisa_id_to_string(c.id, buf);
		KTEST_EXPECT_STREQ(t, buf, c.text);
	}
}

// The firmware's own devices as the test machines' ACPI tables describe them: the first serial
// port, the clock and the keyboard controller, read back through their files.
static void firmware_devices(struct ktest *t)
{
	static const struct {
		const char *id;
		const char *resources;	// the start of the file
	} cases[] = {
		{ "PNP0501", "state = active\nio 0x3f8-0x3ff\nirq 4\n" },
		{ "PNP0b00", "state = active\nio 0x70-0x77\nirq 8\n" },
		{ "PNP0303", "state = active\nio 0x60-0x60\nio 0x64-0x64\nirq 1\n" },
	};
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		struct pnp_dev *dev, *found = NULL;

		pnp_for_each_dev(dev) {
			if (!strcmp(dev->protocol->name, "Plug and Play ACPI") &&
			    compare_pnp_id(dev->id, c.id)) {
				found = dev;
				break;
			}
		}
		KTEST_EXPECT_MSG(t, found, "no %s", c.id);
		if (!found)
			continue;
		struct device_attribute *attr = pnp_attr(found, "resources");
		ssize_t n = attr->show(&found->dev, attr, buf);
		buf[n > 0 ? n : 0] = '\0';
		KTEST_EXPECT_MSG(t, !strncmp(buf, c.resources, strlen(c.resources)), "%s: %s", c.id,
				 buf);
		attr = pnp_attr(found, "id");
		n = attr->show(&found->dev, attr, buf);
		buf[n > 0 ? n : 0] = '\0';
		KTEST_EXPECT_EQ(t, strncasecmp(buf, c.id, 7), 0);
	}
	kfree(buf);
}

KTEST_SUITE(pnp, KTEST_CASE(firmware_devices), KTEST_CASE(id_matching), KTEST_CASE(protocol_numbers), KTEST_CASE(eisa_ids),
	    KTEST_CASE(assignment_orders), KTEST_CASE(card_drivers), KTEST_CASE(is_active), KTEST_CASE(resources_commands),
	    KTEST_CASE(options_text), KTEST_CASE(quirks), KTEST_CASE(node_streams), KTEST_CASE(node_truncated),
	    KTEST_CASE(node_overlong));
