// The entry walk and the MADT printer over small tables of our own: the counting and the
// ignored-entries warning, the stops (zero length, a failing handler, a header that would reach
// the end), the refused arguments, and the printed forms of the INTI flags and of short entries.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_acpi.h>
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/string.h>

static struct ktest_madt fx;

static void fx_begin(void)
{
	ktest_madt_begin(&fx, 0);
}

static u8 *fx_entry(u8 type, u8 length)
{
	return ktest_madt_entry(&fx, type, length);
}

static struct acpi_table_header *fx_table(void)
{
	return ktest_madt_table(&fx);
}

// The handler records what it saw; it fails on the entry numbered fail_at (from 1).
static int seen, fail_at;
static u8 seen_first_id;

static int fx_handler(struct acpi_subtable_header *header, const unsigned long)
{
	if (++seen == 1)
		seen_first_id = ((struct acpi_madt_local_apic *)header)->id;
	return seen == fail_at;
}

static int fx_walk(int type, unsigned int max_entries)
{
	seen = 0;
	return acpi_parse_entries("APIC", sizeof(struct acpi_table_madt), fx_handler, fx_table(),
				  type, max_entries);
}

static void lapic(u8 id)
{
	fx_entry(ACPI_MADT_TYPE_LOCAL_APIC, 8)[3] = id;
}

static void acpi_walk_counts_and_limits(struct ktest *t)
{
	struct ktest_log log;

	// Two local APICs and an IO-APIC; a limit of one hands over the first and counts both.
	fx_begin();
	lapic(7);
	fx_entry(ACPI_MADT_TYPE_IO_APIC, 12);
	lapic(8);
	fail_at = 0;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_LOCAL_APIC, 1), 2);
	KTEST_EXPECT_EQ(t, seen, 1);
	KTEST_EXPECT_EQ(t, seen_first_id, 7);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI: [APIC:0x00] ignored 1 entries of 2 found"),
			1);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_LOCAL_APIC, 0), 2);
	KTEST_EXPECT_EQ(t, seen, 2);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_IO_APIC, 0), 1);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_NMI_SOURCE, 0), 0);

	// A handler that fails on the third match ends the walk there.
	fx_begin();
	for (u8 id = 1; id <= 4; id++)
		lapic(id);
	fail_at = 3;
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_LOCAL_APIC, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, seen, 3);
	fail_at = 0;

	// A zero length stops the walk, after the entries before it were handled.
	fx_begin();
	lapic(1);
	fx_entry(ACPI_MADT_TYPE_LOCAL_APIC, 0);
	ktest_madt_set_len(&fx, fx.len + 8);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_LOCAL_APIC, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, seen, 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI: [APIC:0x00] Invalid zero length"), 1);

	// An entry whose two header bytes would end at the table's end is not visited.
	fx_begin();
	lapic(1);
	fx.bytes[fx.len] = ACPI_MADT_TYPE_LOCAL_APIC;
	fx.bytes[fx.len + 1] = 8;
	ktest_madt_set_len(&fx, fx.len + 2);
	KTEST_EXPECT_EQ(t, fx_walk(ACPI_MADT_TYPE_LOCAL_APIC, 0), 1);
}

static void acpi_walk_refuses_arguments(struct ktest *t)
{
	struct ktest_log log;

	fx_begin();
	lapic(1);
	KTEST_EXPECT_EQ(t, acpi_parse_entries(NULL, 44, fx_handler, fx_table(), 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_parse_entries("APIC", 44, NULL, fx_table(), 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_parse_entries("APIC", 0, fx_handler, fx_table(), 0, 0), -EINVAL);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_parse_entries("APIC", 44, fx_handler, NULL, 0, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI: APIC not present"), 1);
	KTEST_EXPECT_EQ(t, acpi_table_parse(NULL, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_table_parse_entries("APIC", 44, 0, NULL, 0), -EINVAL);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_table_parse_entries("NONE", 44, 0, fx_handler, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI: NONE not present"), 1);
}

// One printed entry per row: the lines it must give, and one it must not.
struct print_case {
	u8 type, length;
	u16 flags;  // INTI flags, for the types that have them
	const char *want, *want2, *reject;
};

static const struct print_case print_cases[] = {
	{ ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10, 0x000f,
	  "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 low level)", NULL, "reserved flags" },
	{ ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10, 0x0010,
	  "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 dfl dfl)",
	  "ACPI: INT_SRC_OVR unexpected reserved flags: 0x10", NULL },
	{ ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10, 0x0005,
	  "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high edge)", NULL, NULL },
	{ ACPI_MADT_TYPE_NMI_SOURCE, 8, 0x000d, "ACPI: NMI_SRC (high level global_irq 0)", NULL,
	  NULL },
	// Shorter than its structure: nothing of it is read, nothing printed.
	{ ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 9, 0x000f, NULL, NULL, "INT_SRC_OVR" },
	{ ACPI_MADT_TYPE_LOCAL_APIC_NMI, 5, 0, NULL, NULL, "LAPIC_NMI" },
	{ 13, 4, 0, "ACPI: Found unsupported MADT entry (type = 0xd)", NULL, NULL },
};

static void acpi_print_madt_entries(struct ktest *t)
{
	for (size_t i = 0; i < ARRAY_SIZE(print_cases); i++) {
		const struct print_case *c = &print_cases[i];
		struct ktest_log log;
		u8 *e;

		fx_begin();
		e = fx_entry(c->type, c->length);
		if (c->type == ACPI_MADT_TYPE_INTERRUPT_OVERRIDE) {
			e[3] = 9;
			e[4] = 9;
			memcpy(e + 8, &c->flags, 2);
		} else if (c->type == ACPI_MADT_TYPE_NMI_SOURCE) {
			memcpy(e + 2, &c->flags, 2);
		}
		ktest_log_start(&log);
		acpi_table_print_madt_entry((struct acpi_subtable_header *)e);
		if (c->want)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c->want), 1);
		if (c->want2)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c->want2), 1);
		if (c->reject)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c->reject), 0);
	}
	acpi_table_print_madt_entry(NULL);
}

KTEST_SUITE(acpi_tables, KTEST_CASE(acpi_walk_counts_and_limits),
	    KTEST_CASE(acpi_walk_refuses_arguments), KTEST_CASE(acpi_print_madt_entries));
