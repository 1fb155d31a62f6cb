// The table lookup over a list of our own: instances by signature (0 and 1 the first, 2 the
// second), the chosen MADT instance of the parse calls, refused arguments; and what start-up
// found on this machine (the FADT copy and the tables every QEMU firmware lists).
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <asm/page.h>

// RAM tables are mapped a page at most: the three stay inside one page wherever the link puts
// them.
static u8 fx_tables[3][64] __aligned(256);

static void fx_table(int i, const char *sig, u8 oem_revision_tag)
{
	struct acpi_table_header *h = (struct acpi_table_header *)fx_tables[i];

	memset(h, 0, sizeof(fx_tables[i]));
	memcpy(h->signature, sig, 4);
	h->length = sizeof(fx_tables[i]);
	h->oem_revision = oem_revision_tag;
}

static u32 fx_tag(struct acpi_table_header *h)
{
	return h->oem_revision;
}

static u32 parsed_tag;

static int fx_handler(struct acpi_table_header *h)
{
	parsed_tag = fx_tag(h);
	return 0;
}

static void acpi_lookup_instances(struct ktest *t)
{
	struct acpi_table_desc list[3] = {};
	struct acpi_table_desc *swap = list;
	u32 count = 3;
	struct acpi_table_header *h;
	size_t size;
	int instance = acpi_apic_instance;

	fx_table(0, "APIC", 1);
	fx_table(1, "FACP", 2);
	fx_table(2, "APIC", 3);
	for (int i = 0; i < 3; i++) {
		list[i].address = __pa(fx_tables[i]);
		list[i].length = sizeof(fx_tables[i]);
		memcpy(list[i].signature, fx_tables[i], 4);
	}
	acpi_tables_swap_for_test(&swap, &count);

	static const struct {
		const char *sig;
		u32 instance;
		acpi_status status;
		u32 tag;
	} cases[] = {
		{ "APIC", 0, AE_OK, 1 }, { "APIC", 1, AE_OK, 1 }, { "APIC", 2, AE_OK, 3 },
		{ "APIC", 3, AE_NOT_FOUND, 0 }, { "FACP", 0, AE_OK, 2 }, { "FACP", 2, AE_NOT_FOUND, 0 },
		{ "HPET", 0, AE_NOT_FOUND, 0 },
	};
	for (const auto &c : cases) {
		h = NULL;
		size = 0;
		KTEST_EXPECT_EQ(t, acpi_get_table_with_size(c.sig, c.instance, &h, &size), c.status);
		if (c.status == AE_OK && h) {
			KTEST_EXPECT_EQ(t, fx_tag(h), c.tag);
			KTEST_EXPECT_EQ(t, size, sizeof(fx_tables[0]));
		}
	}
	KTEST_EXPECT_EQ(t, acpi_get_table_with_size(NULL, 0, &h, &size), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_get_table_with_size("APIC", 0, NULL, &size), AE_BAD_PARAMETER);

	// The parse calls take the chosen MADT, and the first of every other table.
	acpi_apic_instance = 2;
	KTEST_EXPECT_EQ(t, acpi_table_parse("APIC", fx_handler), 0);
	KTEST_EXPECT_EQ(t, parsed_tag, 3u);
	KTEST_EXPECT_EQ(t, acpi_table_parse("FACP", fx_handler), 0);
	KTEST_EXPECT_EQ(t, parsed_tag, 2u);
	acpi_apic_instance = 0;
	KTEST_EXPECT_EQ(t, acpi_table_parse("APIC", fx_handler), 0);
	KTEST_EXPECT_EQ(t, parsed_tag, 1u);
	KTEST_EXPECT_EQ(t, acpi_table_parse("HPET", fx_handler), -ENODEV);

	acpi_tables_swap_for_test(&swap, &count);
	acpi_apic_instance = instance;
}

// Two MADTs: the chosen one is named and the other suggested; with one, a choice is forgotten.
static void acpi_multiple_madt(struct ktest *t)
{
	static const struct {
		u32 tables;  // how many of the fixture's list: 3 holds both MADTs, 1 only the first
		int instance, after;
		const char *using_line, *suggestion;
	} cases[] = {
		{ 3, 0, 0, "ACPI: BIOS bug: multiple APIC/MADT found, using 0",
		  "\"acpi_apic_instance=2\"" },
		{ 3, 2, 2, "ACPI: BIOS bug: multiple APIC/MADT found, using 2",
		  "\"acpi_apic_instance=0\"" },
		{ 1, 2, 0, NULL, NULL },
	};
	struct acpi_table_desc list[3] = {};
	int instance = acpi_apic_instance;

	fx_table(0, "APIC", 1);
	fx_table(1, "FACP", 2);
	fx_table(2, "APIC", 3);
	for (int i = 0; i < 3; i++) {
		list[i].address = __pa(fx_tables[i]);
		list[i].length = sizeof(fx_tables[i]);
		memcpy(list[i].signature, fx_tables[i], 4);
	}
	for (const auto &c : cases) {
		struct acpi_table_desc *swap = list;
		u32 count = c.tables;
		struct ktest_log log;

		acpi_apic_instance = c.instance;
		acpi_tables_swap_for_test(&swap, &count);
		ktest_log_start(&log);
		acpi_check_multiple_madt();
		acpi_tables_swap_for_test(&swap, &count);
		KTEST_EXPECT_EQ(t, acpi_apic_instance, c.after);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "multiple APIC/MADT"), c.using_line ? 1 : 0);
		if (c.using_line) {
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.using_line), 1);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.suggestion), 1);
		}
	}
	acpi_apic_instance = instance;
}

// QEMU's firmware lists these on both chipsets; the FADT's copy names the PM timer it has.
static void acpi_machine_tables_found(struct ktest *t)
{
	static const char *const sigs[] = { "FACP", "DSDT", "APIC", "HPET" };
	struct acpi_table_header *h;
	size_t size;

	for (const char *sig : sigs) {
		h = NULL;
		KTEST_EXPECT_EQ(t, acpi_get_table_with_size(sig, 0, &h, &size), AE_OK);
		if (h) {
			KTEST_EXPECT_EQ(t, memcmp(h->signature, sig, 4), 0);
			KTEST_EXPECT_EQ(t, size, (size_t)h->length);
		}
	}
	KTEST_EXPECT_EQ(t, memcmp(acpi_gbl_FADT.header.signature, "FACP", 4), 0);
	KTEST_EXPECT_EQ(t, acpi_gbl_FADT.pm_timer_block, 0x608u);
}

KTEST_SUITE(acpi_table_manager, KTEST_CASE(acpi_lookup_instances), KTEST_CASE(acpi_multiple_madt),
	    KTEST_CASE(acpi_machine_tables_found));
