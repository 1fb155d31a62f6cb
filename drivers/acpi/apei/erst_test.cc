// The error-record store on the machine's own store device (the boot gives it one), and generic
// error sources the suite creates itself, polled from blocks in ordinary memory. Runs only in
// the boot that has the device and the error-source table.
#include "apei-internal.h"
#include <acpi/apei.h>
#include <acpi/hest.h>
#include <norvo/cper.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/platform_device.h>
#include <norvo/ioport.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/page.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <acpi/acpixf.h>

#define TEST_CREATOR UUID_LE(0x4e4f5256, 0x4f54, 0x4553, 0x54, 0x52, 0x45, 0x43, 0x4f, 0x52, 0x44, 0x53)

struct test_record {
	struct cper_record_header hdr;
	u8 body[64];
} __attribute__((packed));

static void make_record(struct test_record *r, u64 id)
{
	memset(r, 0, sizeof(*r));
	memcpy(r->hdr.signature, CPER_SIG_RECORD, 4);
	r->hdr.revision = CPER_RECORD_REV;
	r->hdr.signature_end = CPER_SIG_END;
	r->hdr.record_length = sizeof(*r);
	r->hdr.creator_id = TEST_CREATOR;
	r->hdr.record_id = id;
	for (unsigned int i = 0; i < sizeof(r->body); i++)
		r->body[i] = (u8)(i * 7 + 1);
}

static bool listed(u64 id)
{
	int pos;
	u64 rid;
	bool found = false;

	if (erst_get_record_id_begin(&pos))
		return false;
	while (!erst_get_record_id_next(&pos, &rid) && rid != APEI_ERST_INVALID_RECORD_ID)
		if (rid == id)
			found = true;
	erst_get_record_id_end();
	return found;
}

static int resources_named(struct resource *r, const char *name)
{
	int n = 0;

	for (; r; r = r->sibling) {
		if (r->name && !strcmp(r->name, name))
			n++;
		n += resources_named(r->child, name);
	}
	return n;
}

static int iomem_named(const char *name)
{
	return resources_named(iomem_resource.child, name);
}

// A record written is counted, listed and read back whole; a buffer too small gets its length
// and nothing else; cleared, it is gone.
static void write_read_clear(struct ktest *t)
{
	struct test_record *w = (struct test_record *)kzalloc(sizeof(*w), GFP_KERNEL);
	struct test_record *r = (struct test_record *)kzalloc(sizeof(*r), GFP_KERNEL);
	ssize_t count;
	u64 id = cper_next_record_id();

	KTEST_ASSERT(t, w && r);
	KTEST_ASSERT(t, erst_available);
	// The registers and the record window are claimed under the store's name.
	KTEST_EXPECT_GE(t, iomem_named("APEI ERST"), 2);
	count = erst_get_record_count();
	KTEST_ASSERT(t, count >= 0);
	make_record(w, id);
	KTEST_ASSERT(t, erst_write(&w->hdr) == 0);
	KTEST_EXPECT_EQ(t, erst_get_record_count(), count + 1);
	KTEST_EXPECT(t, listed(id));

	memset(r, 0xee, sizeof(*r));
	KTEST_EXPECT_EQ(t, erst_read(id, &r->hdr, 16), (ssize_t)sizeof(*w));
	KTEST_EXPECT_EQ(t, ((u8 *)r)[0], 0xee);
	KTEST_EXPECT_EQ(t, erst_read(id, &r->hdr, sizeof(*r)), (ssize_t)sizeof(*w));
	KTEST_EXPECT_MEMEQ(t, r->body, w->body, sizeof(w->body));
	// The store's mark went into the copy it kept.
	KTEST_EXPECT_EQ(t, memcmp(&r->hdr.persistence_information, "ER", 2), 0);

	KTEST_EXPECT_EQ(t, erst_clear(id), 0);
	KTEST_EXPECT_EQ(t, erst_get_record_count(), count);
	KTEST_EXPECT_EQ(t, erst_read(id, &r->hdr, sizeof(*r)), -ENOENT);
	KTEST_EXPECT(t, !listed(id));
	kfree(w);
	kfree(r);
}

// Records the store must refuse, before the firmware sees them.
static void refused_records(struct ktest *t)
{
	struct test_record *w = (struct test_record *)kzalloc(sizeof(*w), GFP_KERNEL);
	ssize_t count = erst_get_record_count();

	KTEST_ASSERT(t, w);
	make_record(w, cper_next_record_id());
	memcpy(w->hdr.signature, "CPEX", 4);
	KTEST_EXPECT_EQ(t, erst_write(&w->hdr), -EINVAL);
	make_record(w, cper_next_record_id());
	w->hdr.record_length = 0x40000000;
	KTEST_EXPECT_EQ(t, erst_write(&w->hdr), -EINVAL);
	w->hdr.record_length = 16;
	KTEST_EXPECT_EQ(t, erst_write(&w->hdr), -EINVAL);
	KTEST_EXPECT_EQ(t, erst_get_record_count(), count);
	kfree(w);
}

// ---- generic error sources ------------------------------------------------------------------

struct source_mem {
	u64 status_addr; // the register: where the block is
	u64 pad;
	struct acpi_hest_generic_status block;
	struct acpi_hest_generic_data gdata;
	struct cper_sec_mem_err mem;
} __attribute__((packed));

static struct platform_device *add_source(struct acpi_hest_generic *g, u16 id, u8 notify,
					  u32 block_len, struct source_mem *m)
{
	struct platform_device *pdev;

	memset(g, 0, sizeof(*g));
	g->header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
	g->header.source_id = id;
	g->enabled = 1;
	g->error_status_address.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	g->error_status_address.bit_width = 64;
	g->error_status_address.access_width = 4;
	g->error_status_address.address = __pa(&m->status_addr);
	g->notify.type = notify;
	g->notify.poll_interval = 1000;
	g->error_block_length = block_len;
	m->status_addr = __pa(&m->block);
	pdev = platform_device_alloc("GHES", id);
	if (!pdev)
		return NULL;
	if (platform_device_add_data(pdev, &g, sizeof(g)) || platform_device_add(pdev)) {
		platform_device_put(pdev);
		return NULL;
	}
	return pdev;
}

static void fill_block(struct source_mem *m, u32 data_length, u32 sev = CPER_SEV_CORRECTED)
{
	struct uuid_le mem_type = CPER_SEC_PLATFORM_MEM;

	memset(&m->block, 0, sizeof(m->block) + sizeof(m->gdata) + sizeof(m->mem));
	m->block.error_severity = sev;
	m->block.data_length = data_length;
	memcpy(m->gdata.section_type, mem_type.b, 16);
	m->gdata.error_severity = sev;
	m->gdata.error_data_length = sizeof(m->mem);
	m->mem.validation_bits = CPER_MEM_VALID_NODE;
	m->mem.node = 3;
	// The poll may run at any time: the block counts once it is whole.
	barrier();
	WRITE_ONCE(m->block.block_status, 1);
}

// Waits up to a few polls for firmware's block to be taken.
static bool cleared(struct source_mem *m)
{
	for (int i = 0; i < 40 && READ_ONCE(m->block.block_status); i++)
		msleep(100);
	return !READ_ONCE(m->block.block_status);
}

// A polled source: its block is logged with the record text and cleared; the same block again
// within 10 s is not logged again; a block whose length does not add up is refused and cleared.
static void polled_source(struct ktest *t)
{
	static struct acpi_hest_generic g;
	struct source_mem *m = (struct source_mem *)kzalloc(sizeof(*m), GFP_KERNEL);
	struct platform_device *pdev;
	struct ktest_log log;

	KTEST_ASSERT(t, m);
	fill_block(m, sizeof(m->gdata) + sizeof(m->mem));
	ktest_log_start(&log);
	pdev = add_source(&g, 77, ACPI_HEST_NOTIFY_POLLED, 4096, m);
	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT(t, platform_get_drvdata(pdev) != NULL);
	KTEST_EXPECT(t, cleared(m));
	for (int i = 0; i < 2; i++) {
		fill_block(m, sizeof(m->gdata) + sizeof(m->mem));
		KTEST_EXPECT(t, cleared(m));
	}
	static const char *const want[] = {
		"[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 77",
		"[Hardware Error]:   node: 3 ",
	};
	int counts[2];
	ktest_log_counts(&log, want, counts, 2);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_MSG(t, counts[i] == 1, "%s: %d", want[i], counts[i]);

	// 30 bytes of sections: not a whole section header.
	ktest_log_start(&log);
	fill_block(m, 30);
	KTEST_EXPECT(t, cleared(m));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: GHES: Failed to read error status block!"), 1);
	// More than the source's block length.
	ktest_log_start(&log);
	fill_block(m, 5000);
	KTEST_EXPECT(t, cleared(m));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: GHES: Failed to read error status block!"), 1);
	// Raw data whose offset and length wrap in 32 bits.
	ktest_log_start(&log);
	fill_block(m, sizeof(m->gdata) + sizeof(m->mem));
	KTEST_EXPECT(t, cleared(m));
	fill_block(m, sizeof(m->gdata) + sizeof(m->mem));
	WRITE_ONCE(m->block.block_status, 0);
	m->block.raw_data_offset = 0xfffffff0;
	m->block.raw_data_length = 0x20;
	barrier();
	WRITE_ONCE(m->block.block_status, 1);
	KTEST_EXPECT(t, cleared(m));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Warn]: GHES: Failed to read error status block!"), 1);
	platform_device_unregister(pdev);
	kfree(m);
}

// Sources the driver refuses, each with its firmware line.
static void refused_sources(struct ktest *t)
{
	static const struct {
		u8 notify;
		u32 block_len;
		const char *line;
	} cases[] = {
		{ ACPI_HEST_NOTIFY_POLLED, 10,
		  "[Firmware Bug]: GHES: Invalid error block length: 10 for generic hardware error source: 90" },
		{ ACPI_HEST_NOTIFY_LOCAL, 4096,
		  "GHES: Generic hardware error source: 90 notified via local interrupt is not supported!" },
		{ 9, 4096, "[Firmware Warn]: GHES: Unknown notification type: 9 for generic hardware error source: 90" },
	};
	static struct acpi_hest_generic g;
	struct source_mem *m = (struct source_mem *)kzalloc(sizeof(*m), GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, m);
	for (const auto &c : cases) {
		struct platform_device *pdev;

		ktest_log_start(&log);
		pdev = add_source(&g, 90, c.notify, c.block_len, m);
		KTEST_ASSERT(t, pdev);
		KTEST_EXPECT(t, platform_get_drvdata(pdev) == NULL);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.line) == 1, "%s", c.line);
		platform_device_unregister(pdev);
	}
	kfree(m);
}

// A source signalled through the hardware error device: the firmware's notification (the
// fixture's method raising it) has the block read and cleared.
static void sci_source(struct ktest *t)
{
	static struct acpi_hest_generic g;
	struct source_mem *m = (struct source_mem *)kzalloc(sizeof(*m), GFP_KERNEL);
	struct platform_device *pdev;
	struct ktest_log log;

	KTEST_ASSERT(t, m);
	pdev = add_source(&g, 78, ACPI_HEST_NOTIFY_SCI, 4096, m);
	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT(t, platform_get_drvdata(pdev) != NULL);
	// Recoverable: the corrected blocks' rate limit is the polled sources'.
	fill_block(m, sizeof(m->gdata) + sizeof(m->mem), CPER_SEV_RECOVERABLE);
	m->mem.node = 4;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_evaluate_object(NULL, "\\_SB.NTFY", NULL, NULL), AE_OK);
	KTEST_EXPECT(t, cleared(m));
	static const char *const want[] = {
		"[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 78",
		"[Hardware Error]:   node: 4 ",
		"[Hardware Error]: event severity: recoverable",
	};
	int counts[3];
	ktest_log_counts(&log, want, counts, 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, counts[i] == 1, "%s: %d", want[i], counts[i]);
	platform_device_unregister(pdev);
	kfree(m);
}

KTEST_SUITE(crash_apei_fixture, KTEST_CASE(sci_source), KTEST_CASE(write_read_clear), KTEST_CASE(refused_records),
	    KTEST_CASE(polled_source), KTEST_CASE(refused_sources));

// A small store fills: writes succeed until the firmware reports no space, and then keep failing
// cleanly; clearing the records makes room again.
static void store_fills(struct ktest *t)
{
	struct test_record *w = (struct test_record *)kzalloc(sizeof(*w), GFP_KERNEL);
	u64 ids[32];
	int n = 0, rc = 0;
	ssize_t count = erst_get_record_count();

	KTEST_ASSERT(t, w);
	KTEST_ASSERT(t, count >= 0);
	while (n < 32) {
		ids[n] = cper_next_record_id();
		make_record(w, ids[n]);
		rc = erst_write(&w->hdr);
		if (rc)
			break;
		n++;
	}
	printk("erst-small: %d records fit, then %d\n", n, rc);
	KTEST_EXPECT_EQ(t, rc, -ENOSPC);
	KTEST_EXPECT_GT(t, n, 0);
	KTEST_EXPECT_EQ(t, erst_get_record_count(), count + n);
	make_record(w, cper_next_record_id());
	KTEST_EXPECT_EQ(t, erst_write(&w->hdr), -ENOSPC);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, erst_clear(ids[i]), 0);
	KTEST_EXPECT_EQ(t, erst_get_record_count(), count);
	make_record(w, ids[0] + 1000);
	KTEST_EXPECT_EQ(t, erst_write(&w->hdr), 0);
	KTEST_EXPECT_EQ(t, erst_clear(ids[0] + 1000), 0);
	kfree(w);
}

KTEST_SUITE(crash_apei_small_store, KTEST_CASE(store_fills));

// Two sources signalled by NMI, one with a corrected block and one with a fatal block: the NMI
// logs the fatal one at emergency level and panics.
static void nmi_fatal(struct ktest *t)
{
	static struct acpi_hest_generic g_fatal, g_corrected;
	struct source_mem *fatal = (struct source_mem *)kzalloc(sizeof(*fatal), GFP_KERNEL);
	struct source_mem *corrected = (struct source_mem *)kzalloc(sizeof(*corrected), GFP_KERNEL);
	struct platform_device *a, *b;

	KTEST_ASSERT(t, fatal && corrected);
	a = add_source(&g_corrected, 81, ACPI_HEST_NOTIFY_NMI, 4096, corrected);
	b = add_source(&g_fatal, 80, ACPI_HEST_NOTIFY_NMI, 4096, fatal);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, platform_get_drvdata(a) && platform_get_drvdata(b));
	fill_block(corrected, sizeof(corrected->gdata) + sizeof(corrected->mem));
	fill_block(fatal, sizeof(fatal->gdata) + sizeof(fatal->mem), CPER_SEV_FATAL);
	// An NMI of this CPU's own, sent when nothing else runs here: one from the host could land
	// while the console is still writing, whose lock the panic would then never get.
	printk("ghes: sending an NMI\n");
	apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
	for (;;)
		msleep(100);
}

KTEST_SUITE(crash_ghes_nmi, KTEST_CASE(nmi_fatal));
