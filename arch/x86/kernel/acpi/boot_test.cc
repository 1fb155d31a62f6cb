// The MADT and FADT glue over tables of our own, served in place of the firmware's: entries
// shorter than their structure (or running past the table) are refused with the caller's
// "Error parsing" line; override sources beyond the legacy irqs leave the legacy table alone;
// the SCI's flags; the FADT's PM-timer block in its variants. The machine's interrupt sources
// and switches are saved around every case and put back.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_acpi.h>
#include <norvo/acpi.h>
#include <norvo/acpi_pmtmr.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <asm/acpi.h>
#include <asm/mpspec.h>
#include <asm/page.h>

// ---- the machine's state, saved and put back ------------------------------------------------

static struct {
	struct mpc_intsrc irqs[MAX_IRQ_SOURCES];
	int irq_entries;
	u32 isa[16];
	u32 sci_gsi;
	int sci_flags;
	u64 lapic_addr;
	unsigned int disabled;
	u32 pmtmr;
	struct acpi_table_fadt fadt;
} saved;

static void state_save(void)
{
	memcpy(saved.irqs, mp_irqs, sizeof(saved.irqs));
	saved.irq_entries = mp_irq_entries;
	memcpy(saved.isa, isa_irq_to_gsi, sizeof(saved.isa));
	saved.sci_gsi = acpi_sci_override_gsi;
	saved.sci_flags = acpi_sci_flags;
	saved.lapic_addr = acpi_lapic_addr;
	saved.disabled = disabled_cpus;
	saved.pmtmr = pmtmr_ioport;
	saved.fadt = acpi_gbl_FADT;
}

static void state_restore(void)
{
	memcpy(mp_irqs, saved.irqs, sizeof(saved.irqs));
	mp_irq_entries = saved.irq_entries;
	memcpy(isa_irq_to_gsi, saved.isa, sizeof(saved.isa));
	acpi_sci_override_gsi = saved.sci_gsi;
	acpi_sci_flags = saved.sci_flags;
	acpi_lapic_addr = saved.lapic_addr;
	disabled_cpus = saved.disabled;
	pmtmr_ioport = saved.pmtmr;
	acpi_gbl_FADT = saved.fadt;
}

// ---- a MADT of our own, served as the machine's ---------------------------------------------

static struct ktest_madt fx;

static void fx_begin(void)
{
	ktest_madt_begin(&fx, (u32)saved.lapic_addr);
}

static u8 *fx_entry(u8 type, u8 length)
{
	return ktest_madt_entry(&fx, type, length);
}

// The IO-APIC the machine has, listed again: its registration is refused as a duplicate, and the
// entries after it are walked as on the machine.
static void fx_ioapic(void)
{
	u8 *e = fx_entry(ACPI_MADT_TYPE_IO_APIC, 12);
	u32 addr = 0xfec00000;

	memcpy(e + 4, &addr, 4);
}

// A processor that is present but disabled: counted, never started.
static void fx_disabled_lapic(void)
{
	fx_entry(ACPI_MADT_TYPE_LOCAL_APIC, 8)[3] = 0x7e;
}

static int fx_serve(int (*process)(void))
{
	struct acpi_table_desc d = {};
	struct acpi_table_desc *list = &d;
	u32 count = 1;
	int ret;

	d.address = __pa(fx.bytes);
	d.length = fx.len;
	memcpy(d.signature, ACPI_SIG_MADT, 4);
	acpi_tables_swap_for_test(&list, &count);
	ret = process();
	acpi_tables_swap_for_test(&list, &count);
	return ret;
}

// One row: entries before the faulty one, the faulty type with the length it claims, how many
// bytes of it the table holds, which walk reads it, and the line that walk prints.
struct short_case {
	void (*before)(void);
	u8 type, length, held;
	bool ioapic_walk;
	const char *line;
};

static const struct short_case short_cases[] = {
	{ NULL, ACPI_MADT_TYPE_LOCAL_APIC, 7, 7, false, "ACPI: Error parsing LAPIC entry" },
	{ NULL, ACPI_MADT_TYPE_LOCAL_SAPIC, 15, 15, false, "ACPI: Error parsing LAPIC entry" },
	{ NULL, ACPI_MADT_TYPE_LOCAL_X2APIC, 15, 15, false, "ACPI: Error parsing LAPIC entry" },
	{ NULL, ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, 11, 11, false,
	  "ACPI: Error parsing LAPIC address override entry" },
	{ fx_disabled_lapic, ACPI_MADT_TYPE_LOCAL_APIC_NMI, 5, 5, false,
	  "ACPI: Error parsing LAPIC NMI entry" },
	{ fx_disabled_lapic, ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, 11, 11, false,
	  "ACPI: Error parsing LAPIC NMI entry" },
	// Its length is right, but the table ends inside it.
	{ NULL, ACPI_MADT_TYPE_LOCAL_APIC, 8, 6, false, "ACPI: Error parsing LAPIC entry" },
	{ NULL, ACPI_MADT_TYPE_IO_APIC, 11, 11, true, "ACPI: Error parsing IOAPIC entry" },
	{ NULL, ACPI_MADT_TYPE_IO_APIC, 12, 8, true, "ACPI: Error parsing IOAPIC entry" },
	{ fx_ioapic, ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 9, 9, true,
	  "ACPI: Error parsing interrupt source overrides entry" },
	{ fx_ioapic, ACPI_MADT_TYPE_NMI_SOURCE, 7, 7, true, "ACPI: Error parsing NMI SRC entry" },
};

static void acpi_madt_short_entries_refused(struct ktest *t)
{
	for (size_t i = 0; i < ARRAY_SIZE(short_cases); i++) {
		const struct short_case *c = &short_cases[i];
		struct ktest_log log;
		int entries, ret;

		state_save();
		fx_begin();
		if (c->before)
			c->before();
		fx_entry(c->type, c->length);
		// A short entry whose bytes run on would be read past its end: fill them with what a
		// handler would take for data.
		memset(fx.bytes + fx.len, 0xff, 8);
		ktest_madt_set_len(&fx, fx.len - (c->length - c->held));
		entries = mp_irq_entries;
		ktest_log_start(&log);
		ret = fx_serve(c->ioapic_walk ? acpi_parse_madt_ioapic_entries :
						acpi_parse_madt_lapic_entries);
		KTEST_EXPECT_EQ(t, ret, -EINVAL);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c->line), 1);
		// Nothing of the refused entry reached the interrupt sources.
		if (c->type != ACPI_MADT_TYPE_NMI_SOURCE)
			KTEST_EXPECT_EQ(t, mp_irq_entries, entries);
		state_restore();
	}
}

// ---- overrides and the SCI ----------------------------------------------------------------

static const u32 identity[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

static void acpi_override_source_beyond_legacy_ignored(struct ktest *t)
{
	struct ktest_log log;
	int entries;
	u8 *e;

	state_save();
	memcpy(isa_irq_to_gsi, identity, sizeof(identity));
	// Through the MADT walk: the override of source 20 is printed, warned about and skipped.
	fx_begin();
	fx_ioapic();
	e = fx_entry(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10);
	e[3] = 20;
	e[4] = 20;
	e[8] = 0x0d;
	acpi_gbl_FADT.sci_interrupt = 9;
	entries = mp_irq_entries;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, fx_serve(acpi_parse_madt_ioapic_entries), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
		"ACPI: INT_SRC_OVR (bus 0 bus_irq 20 global_irq 20 high level)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
		"ACPI: INT_SRC_OVR bus_irq 20 is no legacy irq, ignored"), 1);
	for (int i = 0; i < 16; i++)
		if (i != 9)
			KTEST_EXPECT_EQ(t, isa_irq_to_gsi[i], identity[i]);
	// No interrupt source for line 20 of the ISA bus.
	for (int i = entries; i < mp_irq_entries; i++)
		KTEST_EXPECT_LT(t, mp_irqs[i].srcbusirq, 16);
	state_restore();

	// An SCI of 20 is no ISA line: no override, and no warning either.
	state_save();
	memcpy(isa_irq_to_gsi, identity, sizeof(identity));
	entries = mp_irq_entries;
	ktest_log_start(&log);
	acpi_sci_ioapic_setup(20, 0, 0, 20);
	KTEST_EXPECT_EQ(t, acpi_sci_override_gsi, 20u);
	KTEST_EXPECT_EQ(t, mp_irq_entries, entries);
	KTEST_EXPECT_EQ(t, memcmp(isa_irq_to_gsi, identity, sizeof(identity)), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "no legacy irq"), 0);
	state_restore();
}

// One legacy override: source, GSI, the flags given and the option's flags; the recorded flags.
struct override_case {
	bool sci;
	u8 source;
	u32 gsi;
	u8 polarity, trigger;
	int sci_flags;
	u16 recorded;
};

static const struct override_case override_cases[] = {
	// The timer's line is edge-triggered whatever the table says.
	{ false, 0, 2, 1, 3, 0, 0x05 },
	{ false, 10, 10, 3, 3, 0, 0x0f },
	// The SCI defaults to level and active low; "acpi_sci=" replaces either half.
	{ true, 9, 9, 0, 0, 0, 0x0f },
	{ true, 9, 9, 0, 0, ACPI_MADT_TRIGGER_EDGE, 0x07 },
	{ true, 9, 9, 1, 1, ACPI_MADT_POLARITY_ACTIVE_LOW, 0x07 },
};

static void acpi_legacy_overrides_recorded(struct ktest *t)
{
	for (size_t i = 0; i < ARRAY_SIZE(override_cases); i++) {
		const struct override_case *c = &override_cases[i];
		u32 gsi;
		int entries;

		state_save();
		memcpy(isa_irq_to_gsi, identity, sizeof(identity));
		// Older sources for the same line must not hide the new one.
		mp_irq_entries = 0;
		entries = mp_irq_entries;
		acpi_sci_flags = c->sci_flags;
		if (c->sci)
			acpi_sci_ioapic_setup(c->source, c->polarity, c->trigger, c->gsi);
		else
			mp_override_legacy_irq(c->source, c->polarity, c->trigger, c->gsi);
		KTEST_ASSERT(t, mp_irq_entries == entries + 1);
		KTEST_EXPECT_EQ(t, mp_irqs[entries].srcbusirq, c->source);
		KTEST_EXPECT_EQ(t, mp_irqs[entries].irqflag, c->recorded);
		KTEST_EXPECT_EQ(t, mp_irqs[entries].dstirq, (u8)c->gsi);
		KTEST_EXPECT_EQ(t, acpi_isa_irq_to_gsi(c->source, &gsi), 0);
		KTEST_EXPECT_EQ(t, gsi, c->gsi);
		// A legacy irq whose pin the override took has no GSI left.
		if (c->gsi != c->source)
			KTEST_EXPECT_EQ(t, acpi_isa_irq_to_gsi(c->gsi, &gsi), -1);
		state_restore();
	}
	KTEST_EXPECT_EQ(t, acpi_isa_irq_to_gsi(16, NULL), -1);
}

static void acpi_lapic_ids_checked(struct ktest *t)
{
	struct ktest_log log;

	state_save();
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_register_lapic(256, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ACPI: skipped apicid that is too big"), 1);
	KTEST_EXPECT_EQ(t, acpi_register_lapic(5, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, disabled_cpus, saved.disabled + 1);
	state_restore();
}

// ---- the FADT's PM timer --------------------------------------------------------------------

struct fadt_case {
	u8 revision;
	u32 legacy;
	u8 space;
	u64 extended;
	u32 port;
	const char *line;
};

static const struct fadt_case fadt_cases[] = {
	{ 1, 0x608, 0, 0, 0x608, "ACPI: PM-Timer IO Port: 0x608" },
	{ 1, 0, 0, 0, 0, NULL },
	// An older table's extended fields are not believed.
	{ 2, 0x608, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0x608, "ACPI: PM-Timer IO Port: 0x608" },
	{ 3, 0x608, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0xb008, "ACPI: PM-Timer IO Port: 0xb008" },
	{ 3, 0x608, ACPI_ADR_SPACE_SYSTEM_IO, 0, 0x608, "ACPI: PM-Timer IO Port: 0x608" },
	{ 3, 0x608, ACPI_ADR_SPACE_SYSTEM_MEMORY, 0xfed00000, 0, NULL },
	{ 1, 0x10008, 0, 0, 0, "ACPI: PM-Timer IO Port 0x10008 is no I/O port, ignored" },
};

static void acpi_fadt_pm_timer(struct ktest *t)
{
	for (size_t i = 0; i < ARRAY_SIZE(fadt_cases); i++) {
		const struct fadt_case *c = &fadt_cases[i];
		struct ktest_log log;

		state_save();
		memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
		acpi_gbl_FADT.header.revision = c->revision;
		acpi_gbl_FADT.pm_timer_block = c->legacy;
		acpi_gbl_FADT.xpm_timer_block.space_id = c->space;
		acpi_gbl_FADT.xpm_timer_block.address = c->extended;
		pmtmr_ioport = 0;
		ktest_log_start(&log);
		acpi_parse_fadt(&acpi_gbl_FADT.header);
		KTEST_EXPECT_EQ(t, pmtmr_ioport, c->port);
		if (c->line)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c->line), 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PM-Timer IO Port"), c->line ? 1 : 0);
		state_restore();
	}
}

KTEST_SUITE(acpi_boot, KTEST_CASE(acpi_madt_short_entries_refused),
	    KTEST_CASE(acpi_override_source_beyond_legacy_ignored),
	    KTEST_CASE(acpi_legacy_overrides_recorded), KTEST_CASE(acpi_lapic_ids_checked),
	    KTEST_CASE(acpi_fadt_pm_timer));
