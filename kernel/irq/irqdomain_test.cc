// Interrupt domains: creating, finding and disposing of mappings, the boundaries of the linear map
// and of the hardware-number limit, the controller's refusals, and the translators.
#include "irq_fixture.h"
#include "radix.h"

struct test_host {
	struct fake_chip fc;
	int map_ret;
	unsigned int maps, unmaps;
	unsigned int last_virq;
};

static int test_map(struct irq_domain *d, unsigned int virq, unsigned long)
{
	struct test_host *h = (struct test_host *)d->host_data;

	h->maps++;
	h->last_virq = virq;
	if (h->map_ret)
		return h->map_ret;
	irq_set_chip_and_handler(virq, &h->fc.chip, handle_level_irq);
	return 0;
}

static void test_unmap(struct irq_domain *d, unsigned int)
{
	((struct test_host *)d->host_data)->unmaps++;
}

static const struct irq_domain_ops test_domain_ops = {
	.map = test_map,
	.unmap = test_unmap,
	.xlate = irq_domain_xlate_twocell,
};

static struct irq_domain *test_domain(struct test_host *h, unsigned int size,
				      unsigned long hwirq_max)
{
	memset(h, 0, sizeof(*h));
	fake_chip_init(&h->fc, "fakedom", FAKE_BASIC | FAKE_SET_TYPE);
	return __irq_domain_add(NULL, (int)size, hwirq_max, 0, &test_domain_ops, h);
}

// A mapping is found once created, a second creation returns it, and disposal removes it.
static void domain_create_find_dispose(struct ktest *t)
{
	struct test_host h;
	struct irq_domain *d = test_domain(&h, 16, 64);
	unsigned int virq;

	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), 0);
	virq = irq_create_mapping(d, 5);
	KTEST_ASSERT(t, virq > 0);
	KTEST_EXPECT_EQ(t, h.maps, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), virq);
	KTEST_EXPECT_EQ(t, irq_create_mapping(d, 5), virq);
	KTEST_EXPECT_EQ(t, h.maps, 1);
	KTEST_EXPECT(t, irq_domain_get_irq_data(d, virq) == irq_get_irq_data(virq));
	KTEST_EXPECT_EQ(t, irq_get_irq_data(virq)->hwirq, 5);
	// The domain takes the chip's name; the line may now be requested.
	KTEST_EXPECT_STREQ(t, d->name, "fakedom");
	KTEST_EXPECT(t, !irq_settings_test(irq_to_desc(virq), IRQ_NOREQUEST));

	irq_dispose_mapping(virq);
	KTEST_EXPECT_EQ(t, h.unmaps, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), 0);
	KTEST_EXPECT(t, irq_to_desc(virq) == NULL);
	// Nothing to dispose of.
	irq_dispose_mapping(0);
	irq_domain_remove(d);
}

// Small hardware numbers live in the linear map, the others in the tree; both are found, and
// numbers at or beyond the limit are refused before any map is touched.
static void domain_linear_and_tree_boundaries(struct ktest *t)
{
	struct test_host h;
	struct irq_domain *d = test_domain(&h, 16, 4096);
	struct ktest_log w;
	unsigned int v15, v16, v20, v4095;

	KTEST_ASSERT(t, d);
	v15 = irq_create_mapping(d, 15);
	v16 = irq_create_mapping(d, 16);
	v20 = irq_create_mapping(d, 20);
	v4095 = irq_create_mapping(d, 4095);
	KTEST_ASSERT(t, v15 && v16 && v20 && v4095);
	KTEST_EXPECT_EQ(t, d->linear_revmap[15], v15);
	KTEST_EXPECT_EQ(t, irq_linear_revmap(d, 16), 0);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 16), v16);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 20), v20);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 4095), v4095);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 21), 0);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, ~0UL), 0);

	int virq = irq_alloc_desc(-1);
	KTEST_ASSERT(t, virq > 0);
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, (unsigned int)virq, 4096), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, (unsigned int)virq, ~0UL), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_create_mapping(d, 4096), 0);
	// A number that has no descriptor, or one already in a domain.
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, IRQ_BITMAP_BITS + 5, 30), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, v15, 30), -EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "is too large for fakedom"), 3);
	KTEST_EXPECT(t, irq_get_irq_data((unsigned int)virq)->domain == NULL);
	KTEST_EXPECT_EQ(t, h.maps, 4);
	irq_free_desc((unsigned int)virq);

	const unsigned int all[] = { v15, v16, v20, v4095 };
	for (unsigned int v : all)
		irq_dispose_mapping(v);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 20), 0);
	KTEST_EXPECT(t, irq_radix_empty(&d->revmap_tree));
	irq_domain_remove(d);
}

// A controller that refuses a line: -EPERM (reserved) silently, anything else reported; the line
// stays without domain either way.
static void domain_map_refusals(struct ktest *t)
{
	struct test_host h;
	struct irq_domain *d = test_domain(&h, 8, 8);
	struct ktest_log w;
	int virq = irq_alloc_desc(-1);

	KTEST_ASSERT(t, d && virq > 0);
	const struct {
		int ret;
		int messages;
	} cases[] = {
		{ -EPERM, 0 },
		{ -EINVAL, 1 },
	};
	for (const auto &c : cases) {
		h.map_ret = c.ret;
		ktest_log_start(&w);
		KTEST_EXPECT_EQ(t, irq_domain_associate(d, (unsigned int)virq, 3), c.ret);
		KTEST_EXPECT_EQ(t, ktest_log_count(&w, "didn't like hwirq-0x3 to VIRQ"), c.messages);
		KTEST_EXPECT(t, irq_get_irq_data((unsigned int)virq)->domain == NULL);
		KTEST_EXPECT_EQ(t, irq_find_mapping(d, 3), 0);
	}
	irq_free_desc((unsigned int)virq);
	irq_domain_remove(d);
}

// Direct, strict and legacy mappings.
static void domain_direct_strict_legacy(struct ktest *t)
{
	struct test_host h;
	struct irq_domain *d;

	memset(&h, 0, sizeof(h));
	fake_chip_init(&h.fc, "fakedom", FAKE_BASIC);
	d = irq_domain_add_nomap(NULL, IRQ_BITMAP_BITS, &test_domain_ops, &h);
	KTEST_ASSERT(t, d);
	unsigned int virq = irq_create_direct_mapping(d);
	KTEST_ASSERT(t, virq > 0);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, virq), virq);
	irq_dispose_mapping(virq);
	irq_domain_remove(d);

	// A direct range too small for the next free number.
	struct ktest_log w;
	d = irq_domain_add_nomap(NULL, 1, &test_domain_ops, &h);
	KTEST_ASSERT(t, d);
	ktest_log_start(&w);
	KTEST_EXPECT_EQ(t, irq_create_direct_mapping(d), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "irq: ERROR: no free irqs available below 1 maximum"),
			1);
	irq_domain_remove(d);

	// Strict: exactly the numbers asked for.
	d = test_domain(&h, 4, 4);
	KTEST_ASSERT(t, d);
	int base = irq_alloc_descs(-1, 0, 4, -1);
	KTEST_ASSERT(t, base > 0);
	irq_free_descs((unsigned int)base, 4);
	KTEST_EXPECT_EQ(t, irq_create_strict_mappings(d, (unsigned int)base, 0, 4), 0);
	for (unsigned int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, irq_find_mapping(d, i), (unsigned int)base + i);
	KTEST_EXPECT_EQ(t, irq_create_strict_mappings(d, (unsigned int)base, 0, 4), -EEXIST);
	for (unsigned int i = 0; i < 4; i++)
		irq_dispose_mapping((unsigned int)base + i);
	irq_domain_remove(d);

	// Legacy: hardware numbers from first_hwirq onto numbers that already exist.
	base = irq_alloc_descs(-1, 0, 2, -1);
	KTEST_ASSERT(t, base > 0);
	d = irq_domain_add_legacy(NULL, 2, (unsigned int)base, 6, &test_domain_ops, &h);
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->hwirq_max, 8);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 6), (unsigned int)base);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 7), (unsigned int)base + 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), 0);
	irq_dispose_mapping((unsigned int)base);
	irq_dispose_mapping((unsigned int)base + 1);
	irq_domain_remove(d);
}

// Firmware specifiers through the translators, with the trigger type they carry.
static void domain_specifiers(struct ktest *t)
{
	struct test_host h;
	struct device_node *node = (struct device_node *)&h;
	struct irq_domain *d;
	struct of_phandle_args spec = {};
	struct ktest_log w;
	unsigned long hwirq;
	unsigned int type;

	memset(&h, 0, sizeof(h));
	fake_chip_init(&h.fc, "fakedom", FAKE_BASIC | FAKE_SET_TYPE);
	d = __irq_domain_add(node, 8, 8, 0, &test_domain_ops, &h);
	KTEST_ASSERT(t, d);
	spec.np = node;
	spec.args_count = 2;
	spec.args[0] = 3;
	spec.args[1] = IRQ_TYPE_LEVEL_HIGH | 0x30;
	unsigned int virq = irq_create_of_mapping(&spec);
	KTEST_ASSERT(t, virq > 0);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 3), virq);
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_LEVEL_HIGH);
	irq_dispose_mapping(virq);

	static const u32 cells[] = { 9, IRQ_TYPE_EDGE_FALLING };
	KTEST_EXPECT_EQ(t, irq_domain_xlate_onecell(d, NULL, cells, 1, &hwirq, &type), 0);
	KTEST_EXPECT(t, hwirq == 9 && type == IRQ_TYPE_NONE);
	KTEST_EXPECT_EQ(t, irq_domain_xlate_onetwocell(d, NULL, cells, 2, &hwirq, &type), 0);
	KTEST_EXPECT(t, hwirq == 9 && type == IRQ_TYPE_EDGE_FALLING);
	KTEST_EXPECT_EQ(t, irq_domain_xlate_onetwocell(d, NULL, cells, 1, &hwirq, &type), 0);
	KTEST_EXPECT(t, type == IRQ_TYPE_NONE);
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, irq_domain_xlate_twocell(d, NULL, cells, 1, &hwirq, &type), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_domain_xlate_onecell(d, NULL, cells, 0, &hwirq, &type), -EINVAL);
	// The domain's own translator refuses a specifier with one cell: no mapping.
	spec.args_count = 1;
	KTEST_EXPECT_EQ(t, irq_create_of_mapping(&spec), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "WARNING: "), 3);
	irq_domain_remove(d);
	// No domain serves the node any more.
	spec.args_count = 2;
	ktest_log_start(&w);
	KTEST_EXPECT_EQ(t, irq_create_of_mapping(&spec), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "irq: no irq domain found for <no-node> !"), 1);
}

// Domains are found by their match callback or firmware node.
static void domain_find_host(struct ktest *t)
{
	struct test_host h1, h2;
	struct device_node *node = (struct device_node *)&h2;
	struct irq_domain *d1 = test_domain(&h1, 1, 1);
	struct irq_domain *d2 = __irq_domain_add(node, 1, 1, 0, &test_domain_ops, &h2);

	KTEST_ASSERT(t, d1 && d2);
	KTEST_EXPECT(t, irq_find_host(node) == d2);
	KTEST_EXPECT(t, irq_find_host(NULL) == NULL);
	irq_domain_remove(d2);
	KTEST_EXPECT(t, irq_find_host(node) == NULL);
	irq_domain_remove(d1);
	// A size the allocation cannot hold is refused with a warning.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, __irq_domain_add(NULL, -1, 1, 0, &test_domain_ops, &h1) == NULL);
	KTEST_FAULT_END(t);
}

KTEST_SUITE(irq_domain, KTEST_CASE(domain_create_find_dispose),
	    KTEST_CASE(domain_linear_and_tree_boundaries), KTEST_CASE(domain_map_refusals),
	    KTEST_CASE(domain_direct_strict_legacy), KTEST_CASE(domain_specifiers),
	    KTEST_CASE(domain_find_host));
