// The action-table interpreter and its register access, with registers in ordinary memory: loops,
// jumps and missing actions, access widths and preserved bits, the firmware-address checks, the
// range lists, and the error-source table walk over tables the suite builds.
#include "apei-internal.h"
#include <acpi/apei.h>
#include <acpi/hest.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/platform_device.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/page.h>

// The error-record store's instruction numbers the tables below use.
enum {
	INS_READ_REGISTER = 0,
	INS_WRITE_REGISTER_VALUE = 3,
	INS_NOOP = 4,
	INS_ADD_VALUE = 10,
	INS_SKIP_NEXT_IF_TRUE = 14,
	INS_GOTO = 15,
};

static int ins_add_value(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	u64 val;
	int rc = __apei_exec_read_register(entry, &val);

	if (rc)
		return rc;
	return __apei_exec_write_register(entry, val + entry->value);
}

static int ins_skip_if_true(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	u64 val;
	int rc = __apei_exec_read_register(entry, &val);

	if (rc)
		return rc;
	if (val == ctx->value) {
		ctx->ip += 2;
		return 1;
	}
	return 0;
}

static int ins_goto(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	ctx->ip = (u32)entry->value;
	return 1;
}

static struct apei_exec_ins_type test_ins[] = {
	[INS_READ_REGISTER] = { APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register },
	[1] = { 0, NULL },
	[2] = { 0, NULL },
	[INS_WRITE_REGISTER_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register_value },
	[INS_NOOP] = { 0, apei_exec_noop },
	[5] = { 0, NULL }, [6] = { 0, NULL }, [7] = { 0, NULL }, [8] = { 0, NULL }, [9] = { 0, NULL },
	[INS_ADD_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER, ins_add_value },
	[11] = { 0, NULL }, [12] = { 0, NULL }, [13] = { 0, NULL },
	[INS_SKIP_NEXT_IF_TRUE] = { APEI_EXEC_INS_ACCESS_REGISTER, ins_skip_if_true },
	[INS_GOTO] = { 0, ins_goto },
};

static struct acpi_whea_header entry(u8 action, u8 ins, void *reg, u8 width, u8 access, u64 value,
				     u64 mask)
{
	struct acpi_whea_header e;

	memset(&e, 0, sizeof(e));
	e.action = action;
	e.instruction = ins;
	e.register_region.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	e.register_region.bit_width = width;
	e.register_region.access_width = access;
	e.register_region.address = reg ? __pa(reg) : 0;
	e.value = value;
	e.mask = mask;
	return e;
}

// An action whose entries add to a counter, compare it and jump back runs until the compare
// holds; the entries of other actions in between are not run.
static void exec_loop_until_compare(struct ktest *t)
{
	u32 *reg = (u32 *)kzalloc(8, GFP_KERNEL);
	struct acpi_whea_header tab[5];
	struct apei_exec_context ctx;

	KTEST_ASSERT(t, reg);
	tab[0] = entry(1, INS_ADD_VALUE, reg, 32, 3, 1, 0xffffffff);
	// Another action's entry between: it would add 100.
	tab[1] = entry(2, INS_ADD_VALUE, reg, 32, 3, 100, 0xffffffff);
	tab[2] = entry(1, INS_SKIP_NEXT_IF_TRUE, reg, 32, 3, 0, 0xffffffff);
	tab[3] = entry(1, INS_GOTO, NULL, 0, 0, 0, 0);
	tab[4] = entry(1, INS_NOOP, NULL, 0, 0, 0, 0);
	apei_exec_ctx_init(&ctx, test_ins, ARRAY_SIZE(test_ins), tab, ARRAY_SIZE(tab));
	apei_exec_ctx_set_input(&ctx, 5);
	KTEST_EXPECT_EQ(t, apei_exec_run(&ctx, 1), 0);
	KTEST_EXPECT_EQ(t, *reg, 5);
	// The noop after the skipped jump was reached: ip ran past every entry of the action.
	KTEST_EXPECT_EQ(t, ctx.ip, 4);
	kfree(reg);
}

// A jump back to itself for ever is cut off with -EIO and the firmware warning; a missing action
// is -ENOENT unless optional; an unknown instruction is -EINVAL with its warning.
static void exec_bad_tables(struct ktest *t)
{
	struct acpi_whea_header tab[2];
	struct apei_exec_context ctx;
	struct ktest_log log;

	tab[0] = entry(1, INS_GOTO, NULL, 0, 0, 0, 0);
	tab[1] = entry(2, 200, NULL, 0, 0, 0, 0);
	apei_exec_ctx_init(&ctx, test_ins, ARRAY_SIZE(test_ins), tab, ARRAY_SIZE(tab));
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, apei_exec_run(&ctx, 1), -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: APEI: Action 1 of the table keeps jumping back"), 1);

	KTEST_EXPECT_EQ(t, apei_exec_run(&ctx, 7), -ENOENT);
	KTEST_EXPECT_EQ(t, apei_exec_run_optional(&ctx, 7), 0);

	KTEST_EXPECT_EQ(t, apei_exec_run(&ctx, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: APEI: Invalid action table, unknown instruction type: 200"), 1);
	// Instruction 1 has no function in this set.
	tab[1].instruction = 1;
	KTEST_EXPECT_EQ(t, apei_exec_run(&ctx, 2), -EINVAL);
	// Mapping and collecting stop at the same entry.
	KTEST_EXPECT_EQ(t, apei_exec_pre_map_gars(&ctx), -EINVAL);
}

// Register access: widths (widened for whole aligned registers), offsets, masks and the
// preserve flag.
static void register_access(struct ktest *t)
{
	static const struct {
		u8 width, offset, access;
		u64 mask;
		u64 read; // of 0x1122334455667788
	} reads[] = {
		// A 32-bit register given a byte access code: read whole.
		{ 32, 0, 1, 0xffffffff, 0x55667788 },
		{ 8, 0, 1, 0xff, 0x88 },
		{ 8, 8, 2, 0xff, 0x77 },
		{ 64, 0, 1, 0xffffffffffffffffull, 0x1122334455667788ull },
		{ 16, 4, 3, 0xfff, 0x778 },
	};
	u64 *reg = (u64 *)kzalloc(8, GFP_KERNEL);
	struct acpi_whea_header e;
	u64 v;

	KTEST_ASSERT(t, reg);
	for (const auto &c : reads) {
		*reg = 0x1122334455667788ull;
		e = entry(0, 0, reg, c.width, c.access, 0, c.mask);
		e.register_region.bit_offset = c.offset;
		v = 0;
		KTEST_EXPECT_EQ(t, __apei_exec_read_register(&e, &v), 0);
		KTEST_EXPECT_MSG(t, v == c.read, "width %u offset %u: %llx", c.width, c.offset, v);
	}
	// Bits 4-7 only, with the register's other bits kept.
	*reg = 0xffff0000ffff0000ull;
	e = entry(0, 0, reg, 4, 3, 0, 0x0f);
	e.register_region.bit_offset = 4;
	e.flags = APEI_EXEC_PRESERVE_REGISTER;
	KTEST_EXPECT_EQ(t, __apei_exec_write_register(&e, 0xa5), 0);
	KTEST_EXPECT_EQ(t, *reg, 0xffff0000ffff0050ull);
	// Without the flag the other bits go.
	e.flags = 0;
	*reg = 0xffff0000ffff0000ull;
	KTEST_EXPECT_EQ(t, __apei_exec_write_register(&e, 0xa5), 0);
	KTEST_EXPECT_EQ(t, *reg, 0xffff000000000050ull);
	kfree(reg);
}

static void bad_addresses(struct ktest *t)
{
	static const struct {
		u8 space, width, offset, access;
		bool zero_address;
		const char *warning;
	} cases[] = {
		{ 0, 32, 0, 3, true, "Invalid physical address in GAR" },
		{ 0, 32, 0, 0, false, "Invalid access size code in GAR" },
		{ 0, 32, 0, 5, false, "Invalid access size code in GAR" },
		{ 0, 16, 24, 3, false, "Invalid bit width + offset in GAR" },
		{ 2, 32, 0, 3, false, "Invalid address space type in GAR" },
	};
	u64 *reg = (u64 *)kzalloc(8, GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, reg);
	for (const auto &c : cases) {
		struct acpi_generic_address g = { c.space, c.width, c.offset, c.access,
						  c.zero_address ? 0 : (u64)__pa(reg) };
		u64 v;

		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, apei_read(&v, &g), -EINVAL);
		KTEST_EXPECT_EQ(t, apei_write(1, &g), -EINVAL);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.warning) == 2, "%s", c.warning);
	}
	KTEST_EXPECT_EQ(t, *reg, 0);
	kfree(reg);
}

struct range {
	unsigned long start, end;
};

static int ranges_of(struct list_head *head, struct range *out, int max)
{
	struct {
		struct list_head list;
		unsigned long start, end;
	} *r;
	int n = 0;

	list_for_each_entry(r, head, list) {
		if (n < max)
			out[n] = { r->start, r->end };
		n++;
	}
	return n;
}

static void range_lists(struct ktest *t)
{
	struct apei_resources a, b;
	struct range r[4];

	apei_resources_init(&a);
	apei_resources_init(&b);
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x1000, 0x10, true), 0);
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x1010, 0x10, true), 0);
	// Contained and empty ranges change nothing.
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x1004, 4, true), 0);
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x3000, 0, true), 0);
	KTEST_ASSERT(t, ranges_of(&a.iomem, r, 4) == 1);
	KTEST_EXPECT_EQ(t, r[0].start, 0x1000);
	KTEST_EXPECT_EQ(t, r[0].end, 0x1020);

	KTEST_EXPECT_EQ(t, apei_resources_add(&b, 0x1008, 4, true), 0);
	KTEST_EXPECT_EQ(t, apei_resources_sub(&a, &b), 0);
	KTEST_ASSERT(t, ranges_of(&a.iomem, r, 4) == 2);
	KTEST_EXPECT(t, (r[0].start == 0x1000 && r[0].end == 0x1008 && r[1].start == 0x100c &&
			 r[1].end == 0x1020) ||
				(r[1].start == 0x1000 && r[1].end == 0x1008 && r[0].start == 0x100c &&
				 r[0].end == 0x1020));
	// A range bridging two merges them all; ports are a list of their own.
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x1006, 0x10, true), 0);
	KTEST_ASSERT(t, ranges_of(&a.iomem, r, 4) == 1);
	KTEST_EXPECT_EQ(t, r[0].start, 0x1000);
	KTEST_EXPECT_EQ(t, r[0].end, 0x1020);
	KTEST_EXPECT_EQ(t, apei_resources_add(&a, 0x1000, 8, false), 0);
	KTEST_EXPECT_EQ(t, ranges_of(&a.ioport, r, 4), 1);
	// Subtracting at one end cuts; covering deletes.
	apei_resources_fini(&b);
	apei_resources_init(&b);
	KTEST_EXPECT_EQ(t, apei_resources_add(&b, 0x1018, 0x100, true), 0);
	KTEST_EXPECT_EQ(t, apei_resources_add(&b, 0x0f00, 0x200, false), 0);
	KTEST_EXPECT_EQ(t, apei_resources_sub(&a, &b), 0);
	KTEST_ASSERT(t, ranges_of(&a.iomem, r, 4) == 1);
	KTEST_EXPECT_EQ(t, r[0].end, 0x1018);
	KTEST_EXPECT_EQ(t, ranges_of(&a.ioport, r, 4), 0);
	apei_resources_fini(&a);
	apei_resources_fini(&b);
}

// ---- the error-source table walk -------------------------------------------------------------

static int count_entries(struct acpi_hest_header *, void *data)
{
	(*(int *)data)++;
	return 0;
}

static void hest_walk(struct ktest *t)
{
	struct table {
		struct acpi_table_hest hdr;
		u8 body[256];
	} __attribute__((packed));
	struct table *tab = (struct table *)kzalloc(sizeof(*tab), GFP_KERNEL);
	struct acpi_table_hest *saved = hest_tab;
	bool saved_disable = hest_disable;
	struct acpi_hest_generic *g;
	struct acpi_hest_aer *aer;
	struct ktest_log log;
	int n;

	KTEST_ASSERT(t, tab);
	memcpy(tab->hdr.header.signature, "HEST", 4);
	// A generic source, an endpoint AER entry and a corrected-machine-check entry with 2 banks.
	g = (struct acpi_hest_generic *)tab->body;
	g->header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
	g->header.source_id = 3;
	aer = (struct acpi_hest_aer *)(g + 1);
	aer->header.type = ACPI_HEST_TYPE_AER_ENDPOINT;
	aer->header.source_id = 4;
	struct acpi_hest_ia_corrected *cmc = (struct acpi_hest_ia_corrected *)(aer + 1);
	cmc->header.type = ACPI_HEST_TYPE_IA32_CORRECTED_CHECK;
	cmc->header.source_id = 5;
	cmc->num_hardware_banks = 2;
	u32 full = (u32)(sizeof(tab->hdr) + sizeof(*g) + sizeof(*aer) + 48 + 2 * 28);
	tab->hdr.header.length = full;
	tab->hdr.error_source_count = 3;

	hest_disable = false;
	hest_tab = &tab->hdr;
	n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_parse(count_entries, &n), 0);
	KTEST_EXPECT_EQ(t, n, 3);

	// The last entry's banks pass the end: refused before the walker sees it.
	ktest_log_start(&log);
	tab->hdr.header.length = full - 1;
	n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_parse(count_entries, &n), -EINVAL);
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Bug]: HEST: Table contents overflow for hardware error source: 5."), 1);
	// More entries counted than the table holds.
	tab->hdr.header.length = full;
	tab->hdr.error_source_count = 4;
	KTEST_EXPECT_EQ(t, apei_hest_parse(count_entries, &n), -EINVAL);
	// An unusable type.
	tab->hdr.error_source_count = 3;
	aer->header.type = 4;
	n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_parse(count_entries, &n), -EINVAL);
	KTEST_EXPECT_EQ(t, n, 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: HEST: Unknown or unused hardware error source type: 4 for hardware error source: 4."), 1);
	// Disabled: nothing is walked.
	hest_disable = true;
	KTEST_EXPECT_EQ(t, apei_hest_parse(count_entries, &n), -EINVAL);

	hest_tab = saved;
	hest_disable = saved_disable;
	kfree(tab);
}

// Two enabled generic sources of one identifier: neither gets a device, with the warning; a
// disabled one of the same identifier does not count.
static void hest_duplicate_sources(struct ktest *t)
{
	struct table {
		struct acpi_table_hest hdr;
		struct acpi_hest_generic g[3];
	} __attribute__((packed));
	struct table *tab = (struct table *)kzalloc(sizeof(*tab), GFP_KERNEL);
	struct acpi_table_hest *saved = hest_tab;
	bool saved_disable = hest_disable;
	struct ktest_log log;
	struct device *dev;

	KTEST_ASSERT(t, tab);
	memcpy(tab->hdr.header.signature, "HEST", 4);
	tab->hdr.header.length = sizeof(*tab);
	tab->hdr.error_source_count = 3;
	static const struct {
		u16 id;
		u8 enabled;
	} src[] = { { 610, 1 }, { 611, 0 }, { 610, 1 } };
	for (int i = 0; i < 3; i++) {
		tab->g[i].header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
		tab->g[i].header.source_id = src[i].id;
		tab->g[i].enabled = src[i].enabled;
	}
	hest_disable = false;
	hest_tab = &tab->hdr;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, hest_ghes_devices_add(), -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: HEST: Duplicated hardware error source ID: 610."), 1);
	dev = bus_find_device_by_name(&platform_bus_type, NULL, "GHES.610");
	KTEST_EXPECT(t, dev == NULL);
	if (dev)
		put_device(dev);
	// Only the disabled one shares an identifier: the enabled one gets its device.
	tab->g[2].header.source_id = 611;
	tab->g[2].enabled = 0;
	KTEST_EXPECT_EQ(t, hest_ghes_devices_add(), 0);
	dev = bus_find_device_by_name(&platform_bus_type, NULL, "GHES.610");
	KTEST_EXPECT(t, dev != NULL);
	if (dev) {
		put_device(dev);
		platform_device_unregister(to_platform_device(dev));
	}
	KTEST_EXPECT(t, bus_find_device_by_name(&platform_bus_type, NULL, "GHES.611") == NULL);
	hest_tab = saved;
	hest_disable = saved_disable;
	kfree(tab);
}

KTEST_SUITE(apei, KTEST_CASE(hest_duplicate_sources), KTEST_CASE(exec_loop_until_compare), KTEST_CASE(exec_bad_tables),
	    KTEST_CASE(register_access), KTEST_CASE(bad_addresses), KTEST_CASE(range_lists),
	    KTEST_CASE(hest_walk));
