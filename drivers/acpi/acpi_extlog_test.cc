// The extended error log on a directory and record area of the suite's own in memory: which
// entries lead to a record (indexes, addresses and processors are the firmware's word), and which
// records are printed (only a whole record that passes the record check within its 4096-byte
// slot; every used slot is given back to the firmware).
#include "acpi_extlog.h"
#include <asm/mce.h>
#include <asm/apic.h>
#include <norvo/cper.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/slab.h>
#include <norvo/string.h>

#define VALID (1ULL << 63)
#define SLOT 4096
#define SLOTS 3
#define PER_CPU 4
// Where the firmware says the area is (the entries' addresses), not where the kernel reads it.
#define AREA_BASE 0x40000000ULL

struct rig {
	struct extlog_test_state s;
	u64 *entries;   // cpu 0's banks
	size_t after;   // the index just past the directory
	u8 *area;
	u8 *buf;
};

static bool rig_start(struct rig *r)
{
	size_t n = ((size_t)per_cpu(x86_cpu_to_apicid, 0) + 1) * PER_CPU;

	memset(r, 0, sizeof(*r));
	// One entry more than the directory holds, valid-looking: an index past the end must not
	// reach it.
	r->s.dir = kzalloc(64 + (n + 1) * 8, GFP_KERNEL);
	r->area = (u8 *)kzalloc(SLOTS * SLOT, GFP_KERNEL);
	// The copy has room past the slot: what lies there must not count as part of a record.
	r->buf = (u8 *)kzalloc(2 * SLOT, GFP_KERNEL);
	if (!r->s.dir || !r->area || !r->buf) {
		kfree(r->s.dir);
		kfree(r->area);
		kfree(r->buf);
		return false;
	}
	u64 *all = (u64 *)((u8 *)r->s.dir + 64);
	r->entries = all + n - PER_CPU;
	r->after = n;
	all[n] = VALID | AREA_BASE;
	r->s.dir_size = 64 + n * 8;
	r->s.per_cpu = PER_CPU;
	r->s.base = AREA_BASE;
	r->s.size = SLOTS * SLOT;
	r->s.area = r->area;
	r->s.buf = r->buf;
	extlog_swap_for_test(&r->s);
	return true;
}

static void rig_end(struct rig *r)
{
	extlog_swap_for_test(&r->s);
	kfree(r->s.dir);
	kfree(r->area);
	kfree(r->buf);
}

static struct acpi_hest_generic_status *slot(struct rig *r, int i)
{
	return (struct acpi_hest_generic_status *)(r->area + i * SLOT);
}

static void entry_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		int cpu, bank;
		u64 entry;
		int slot; // -1: none
	} cases[] = {
		{ "first slot", 0, 0, VALID | AREA_BASE, 0 },
		{ "last slot", 0, 3, VALID | (AREA_BASE + 2 * SLOT), 2 },
		{ "bits above the address", 0, 1, VALID | (0x7ffULL << 52) | (AREA_BASE + SLOT), 1 },
		{ "not valid", 0, 0, AREA_BASE, -1 },
		{ "below the area", 0, 0, VALID | (AREA_BASE - SLOT), -1 },
		{ "slot cut by the end", 0, 2, VALID | (AREA_BASE + 2 * SLOT + 8), -1 },
		{ "past the end", 0, 2, VALID | (AREA_BASE + 3 * SLOT), -1 },
		{ "far past the end", 0, 2, VALID | 0xfffff00000000ULL, -1 },
		{ "empty slot", 0, 1, VALID | (AREA_BASE + SLOT), -1 },
		{ "bank past the directory", 0, PER_CPU, 0, -1 },
		{ "bank far past", 0, 0x7fffffff, 0, -1 },
		{ "negative bank", 0, -1, VALID | AREA_BASE, -1 },
		{ "negative processor", -1, 0, VALID | AREA_BASE, -1 },
		{ "processor past the last", (int)nr_cpu_ids, 0, VALID | AREA_BASE, -1 },
	};
	struct rig r;

	KTEST_ASSERT(t, rig_start(&r));
	slot(&r, 0)->block_status = 1;
	slot(&r, 2)->block_status = 1;
	for (const auto &c : cases) {
		for (int b = 0; b < PER_CPU; b++)
			r.entries[b] = c.bank >= 0 && c.bank < PER_CPU ? 0 : VALID | AREA_BASE;
		if (c.bank >= 0 && c.bank < PER_CPU)
			r.entries[c.bank] = c.entry;
		struct acpi_hest_generic_status *want = c.slot < 0 ? NULL : slot(&r, c.slot);
		// Bits 52 to 62 are no part of the address: slot 1 is the one with a record here.
		if (c.entry & (0x7ffULL << 52))
			slot(&r, 1)->block_status = 1;
		KTEST_EXPECT_MSG(t, extlog_entry_for_test(c.cpu, c.bank) == want, "%s", c.what);
		slot(&r, 1)->block_status = 0;
	}
	rig_end(&r);
}

// A record with one section of `len` bytes of data (the section's own length given as `sec_len`).
static void put_record(struct acpi_hest_generic_status *e, u32 severity, u32 data_length,
		       u32 sec_len)
{
	struct acpi_hest_generic_data *g = (struct acpi_hest_generic_data *)(e + 1);

	memset(e, 0, SLOT);
	e->block_status = 1;
	e->error_severity = severity;
	e->data_length = data_length;
	g->error_severity = severity;
	g->error_data_length = sec_len;
}

static void printed_only_whole(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 severity, data_length, sec_len, raw_offset, raw_length;
		bool printed;
	} cases[] = {
		// Refusals first: each would take a turn of the rate limit if printed.
		// The record goes on past its slot; the copy's bytes after it would pass the check.
		{ "longer than the slot", CPER_SEV_CORRECTED, SLOT - 20 + 64, SLOT - 20 - 64, 0, 0, false },
		{ "raw data past the slot", CPER_SEV_CORRECTED, 64, 0, SLOT - 50, 100, false },
		{ "section longer than the data", CPER_SEV_CORRECTED, 64 + 10, 20, 0, 0, false },
		{ "data shorter than a section", CPER_SEV_CORRECTED, 10, 0, 0, 0, false },
		{ "raw data over the sections", CPER_SEV_CORRECTED, 64, 0, 30, 10, false },
		{ "corrected", CPER_SEV_CORRECTED, 64 + 16, 16, 0, 0, true },
		{ "fills the slot", CPER_SEV_FATAL, SLOT - 20, SLOT - 20 - 64, 0, 0, true },
	};
	struct rig r;
	struct mce m;

	KTEST_ASSERT(t, rig_start(&r));
	memset(&m, 0, sizeof(m));
	m.bank = 2;
	m.extcpu = 0;
	// No entry for the bank: the chain goes on.
	KTEST_EXPECT_EQ(t, extlog_print_for_test(&m), NOTIFY_DONE);
	r.entries[2] = VALID | (AREA_BASE + SLOT);
	for (const auto &c : cases) {
		struct acpi_hest_generic_status *e = slot(&r, 1);
		struct ktest_log log;

		put_record(e, c.severity, c.data_length, c.sec_len);
		e->raw_data_offset = c.raw_offset;
		e->raw_data_length = c.raw_length;
		// Past the slot in the copy: a section header of no data, which would end the walk of
		// the longer record cleanly.
		memset(r.buf + SLOT, 0, SLOT);
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, extlog_print_for_test(&m) == NOTIFY_STOP, "%s", c.what);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, "Hardware error detected on CPU0") ==
					    (c.printed ? 1 : 0), "%s", c.what);
		// Given back to the firmware either way.
		KTEST_EXPECT_MSG(t, e->block_status == 0, "%s", c.what);
		// And not read again.
		KTEST_EXPECT_MSG(t, extlog_print_for_test(&m) == NOTIFY_DONE, "%s again", c.what);
	}
	rig_end(&r);
}

KTEST_SUITE(acpi_extlog, KTEST_CASE(entry_checks), KTEST_CASE(printed_only_whole));
