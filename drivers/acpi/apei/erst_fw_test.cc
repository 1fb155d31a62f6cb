// The error-record store driven by a table of the suite's own, whose registers and record window
// are ordinary memory: the operation sequences, the firmware's status codes, a firmware that
// stays busy, stall limits, records whose length is not to be believed, and a listing whose
// firmware wraps around.
#include "apei-internal.h"
#include "../../../fs/pstore/internal.h"
#include <acpi/apei.h>
#include <norvo/cper.h>
#include <norvo/pstore.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/page.h>

enum {
	A_SET_RECORD_OFFSET = 4, A_EXECUTE = 5, A_CHECK_BUSY = 6, A_GET_STATUS = 7,
	A_GET_RECORD_ID = 8, A_SET_RECORD_ID = 9, A_GET_RECORD_COUNT = 10,
};
enum {
	I_READ = 0, I_READ_VALUE = 1, I_WRITE = 2, I_NOOP = 4, I_LOAD_VAR1 = 5, I_STORE_VAR1 = 7,
	I_ADD_VALUE = 10, I_STALL = 12,
};

struct fw_regs {
	u64 busy, status, offset, id_set, exec_count, r0, r1, r2, count;
};

#define FW_ENTRIES 13

struct fw_table {
	struct acpi_table_header header;
	u32 header_length;
	u32 reserved;
	u32 entries;
	struct acpi_whea_header e[FW_ENTRIES];
} __attribute__((packed));

struct fw {
	struct fw_table tab;
	struct fw_regs regs;
	u8 window[4096] __aligned(8);
	struct erst_test_state saved;
};

static void put(struct fw_table *t, int i, u8 action, u8 ins, u64 *reg, u64 value)
{
	struct acpi_whea_header *e = &t->e[i];

	memset(e, 0, sizeof(*e));
	e->action = action;
	e->instruction = ins;
	e->register_region.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	e->register_region.bit_width = 64;
	e->register_region.access_width = 4;
	e->register_region.address = reg ? __pa(reg) : 0;
	e->value = value;
	e->mask = ~0ull;
}

static struct fw *fw_start(struct ktest *t)
{
	struct fw *f = (struct fw *)kzalloc(sizeof(*f), GFP_KERNEL);
	struct fw_table *tab;
	struct fw_regs *r;

	if (!f)
		return NULL;
	tab = &f->tab;
	r = &f->regs;
	memcpy(tab->header.signature, "ERST", 4);
	tab->header.length = sizeof(*tab);
	tab->header_length = 48;
	tab->entries = FW_ENTRIES;
	put(tab, 0, A_SET_RECORD_OFFSET, I_WRITE, &r->offset, 0);
	put(tab, 1, A_EXECUTE, I_ADD_VALUE, &r->exec_count, 1);
	// Asks for twice the longest stall.
	put(tab, 2, A_EXECUTE, I_STALL, NULL, 100);
	put(tab, 3, A_CHECK_BUSY, I_READ_VALUE, &r->busy, 1);
	put(tab, 4, A_GET_STATUS, I_READ, &r->status, 0);
	// The next identifier is r0; r0, r1, r2 rotate: 5, 7, 5, 5, 7, ...
	put(tab, 5, A_GET_RECORD_ID, I_READ, &r->r0, 0);
	put(tab, 6, A_GET_RECORD_ID, I_LOAD_VAR1, &r->r1, 0);
	put(tab, 7, A_GET_RECORD_ID, I_STORE_VAR1, &r->r0, 0);
	put(tab, 8, A_GET_RECORD_ID, I_LOAD_VAR1, &r->r2, 0);
	put(tab, 9, A_GET_RECORD_ID, I_STORE_VAR1, &r->r1, 0);
	put(tab, 10, A_GET_RECORD_ID, I_WRITE, &r->r2, 0);
	put(tab, 11, A_SET_RECORD_ID, I_WRITE, &r->id_set, 0);
	put(tab, 12, A_GET_RECORD_COUNT, I_READ, &r->count, 0);
	r->r0 = 5;
	r->r1 = 7;
	r->r2 = 5;
	f->saved.table = tab;
	f->saved.base = __pa(f->window);
	f->saved.size = sizeof(f->window);
	f->saved.vaddr = f->window;
	f->saved.attr = 0;
	f->saved.disable = 0;
	erst_swap_for_test(&f->saved);
	(void)t;
	return f;
}

static void fw_end(struct fw *f)
{
	erst_swap_for_test(&f->saved);
	kfree(f);
}

static void make_record(struct cper_record_header *h, u32 len)
{
	memset(h, 0, sizeof(*h));
	memcpy(h->signature, CPER_SIG_RECORD, 4);
	h->revision = CPER_RECORD_REV;
	h->signature_end = CPER_SIG_END;
	h->record_length = len;
	h->record_id = 99;
}

// A write runs the sequence on the window's copy, marks it for the storage, and answers with the
// firmware's status; a record that is not one never reaches the firmware.
static void write_sequence(struct ktest *t)
{
	static const struct {
		u64 status;
		int rc;
	} statuses[] = {
		{ 0, 0 }, { 1, -ENOSPC }, { 2, -ENODEV }, { 3, -EINVAL },
		{ 4, -ENOENT }, { 5, -ENOENT }, { 9, -EINVAL },
	};
	struct cper_record_header h;
	struct ktest_log log;
	struct fw *f = fw_start(t);

	KTEST_ASSERT(t, f);
	make_record(&h, sizeof(h));
	ktest_log_start(&log);
	for (const auto &c : statuses) {
		f->regs.status = c.status;
		KTEST_EXPECT_MSG(t, erst_write(&h) == c.rc, "status %llu", c.status);
	}
	KTEST_EXPECT_EQ(t, f->regs.exec_count, ARRAY_SIZE(statuses));
	// Each execution stalled the longest allowed time, with the warning.
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ERST: [Firmware Warn]: Too long stall time for stall instruction: 0x64."),
			(int)ARRAY_SIZE(statuses));
	KTEST_EXPECT_EQ(t, memcmp(f->window, "CPER", 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(&((struct cper_record_header *)f->window)->persistence_information, "ER", 2), 0);

	memcpy(h.signature, "CPEX", 4);
	KTEST_EXPECT_EQ(t, erst_write(&h), -EINVAL);
	make_record(&h, sizeof(f->window) + 1);
	KTEST_EXPECT_EQ(t, erst_write(&h), -EINVAL);
	KTEST_EXPECT_EQ(t, f->regs.exec_count, ARRAY_SIZE(statuses));

	// A window of non-volatile memory is not one the driver can use.
	make_record(&h, sizeof(h));
	erst_swap_for_test(&f->saved);
	f->saved.attr = 0x2;
	erst_swap_for_test(&f->saved);
	KTEST_EXPECT_EQ(t, erst_write(&h), -ENOSYS);
	KTEST_EXPECT_EQ(t, f->regs.exec_count, ARRAY_SIZE(statuses));
	fw_end(f);
}

// A firmware that stays busy: the write gives up after the budget with the warning.
static void busy_firmware(struct ktest *t)
{
	struct cper_record_header h;
	struct ktest_log log;
	struct fw *f = fw_start(t);

	KTEST_ASSERT(t, f);
	f->regs.busy = 1;
	make_record(&h, sizeof(h));
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, erst_write(&h), -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ERST: [Firmware Warn]: Firmware does not respond in time."), 1);
	fw_end(f);
}

// The length a record claims in the window is checked before anything is copied.
static void read_lengths(struct ktest *t)
{
	static const struct {
		u32 length;
		size_t buflen;
		ssize_t rc;
		bool copied;
	} cases[] = {
		{ 200, 512, 200, true },
		{ 200, 100, 200, false },
		// Shorter than a record header, or longer than the window.
		{ 64, 512, -EIO, false },
		{ 8192, 512, -EIO, false },
		{ 0xffffffff, 512, -EIO, false },
	};
	u8 *buf = (u8 *)kmalloc(512, GFP_KERNEL);
	struct fw *f = fw_start(t);

	KTEST_ASSERT(t, f && buf);
	for (const auto &c : cases) {
		make_record((struct cper_record_header *)f->window, c.length);
		memset(buf, 0xee, 512);
		KTEST_EXPECT_MSG(t, erst_read(42, (struct cper_record_header *)buf, c.buflen) == c.rc,
				 "length %u buffer %zu", c.length, c.buflen);
		KTEST_EXPECT_MSG(t, (buf[0] == 'C') == c.copied, "length %u copied", c.length);
		KTEST_EXPECT_EQ(t, f->regs.id_set, 42);
	}
	f->regs.status = 5;
	KTEST_EXPECT_EQ(t, erst_read(42, (struct cper_record_header *)buf, 512), -ENOENT);
	kfree(buf);
	fw_end(f);
}

// Identifiers 5, 7, then 5 again: the listing ends after 7. Clearing a record while a listing is
// open keeps the list as it is until the listing ends.
static void listing_wraps(struct ktest *t)
{
	struct fw *f = fw_start(t);
	int pos, pos2;
	u64 id;

	KTEST_ASSERT(t, f);
	f->regs.count = 2;
	KTEST_EXPECT_EQ(t, erst_get_record_count(), 2);
	KTEST_ASSERT(t, erst_get_record_id_begin(&pos) == 0);
	KTEST_EXPECT_EQ(t, erst_get_record_id_next(&pos, &id), 0);
	KTEST_EXPECT_EQ(t, id, 5);
	KTEST_EXPECT_EQ(t, erst_get_record_id_next(&pos, &id), 0);
	KTEST_EXPECT_EQ(t, id, 7);
	KTEST_EXPECT_EQ(t, erst_get_record_id_next(&pos, &id), 0);
	KTEST_EXPECT_EQ(t, id, APEI_ERST_INVALID_RECORD_ID);
	KTEST_EXPECT_EQ(t, pos, -1);

	// A second listing open while 5 is cleared: it skips 5 but finds 7 in its place.
	KTEST_ASSERT(t, erst_get_record_id_begin(&pos2) == 0);
	KTEST_EXPECT_EQ(t, erst_clear(5), 0);
	KTEST_EXPECT_EQ(t, f->regs.id_set, 5);
	KTEST_EXPECT_EQ(t, erst_get_record_id_next(&pos2, &id), 0);
	KTEST_EXPECT_EQ(t, id, 7);
	KTEST_EXPECT_EQ(t, pos2, 2);
	erst_get_record_id_end();
	erst_get_record_id_end();
	// The cache is left empty for whoever comes next.
	KTEST_EXPECT_EQ(t, erst_clear(7), 0);
	fw_end(f);
}

static void table_checks(struct ktest *t)
{
	static const struct {
		u32 length, header_length, entries;
		int rc;
	} cases[] = {
		{ 48 + 2 * 32, 48, 2, 0 },
		// The header length some firmware gives.
		{ 48 + 2 * 32, 12, 2, 0 },
		{ 48 + 2 * 32, 40, 2, -EINVAL },
		{ 48 + 2 * 32, 48, 3, -EINVAL },
		// A partial entry at the end is no entry.
		{ 48 + 2 * 32 + 16, 48, 2, 0 },
		{ 48, 48, 0, 0 },
		{ 40, 48, 0, -EINVAL },
	};
	struct fw_table *tab = (struct fw_table *)kzalloc(sizeof(*tab), GFP_KERNEL);

	KTEST_ASSERT(t, tab);
	for (const auto &c : cases) {
		tab->header.length = c.length;
		tab->header_length = c.header_length;
		tab->entries = c.entries;
		KTEST_EXPECT_MSG(t, erst_check_table(&tab->header) == c.rc, "length %u header %u entries %u",
				 c.length, c.header_length, c.entries);
	}
	kfree(tab);
}

// A firmware that names a new identifier every time: the listing stops at the cache's limit
// with the warning.
static void listing_limit(struct ktest *t)
{
	struct fw *f = fw_start(t);
	struct ktest_log log;
	int pos, n = 0;
	u64 id, last = 0;

	KTEST_ASSERT(t, f);
	// GET_RECORD_ID: r0 += 1, then read r0.
	put(&f->tab, 5, A_GET_RECORD_ID, I_ADD_VALUE, &f->regs.r0, 1);
	for (int i = 6; i <= 10; i++)
		put(&f->tab, i, A_GET_RECORD_ID, I_READ, &f->regs.r0, 0);
	// No stall warning for each of the clears below.
	put(&f->tab, 2, A_EXECUTE, I_NOOP, NULL, 0);
	f->regs.r0 = 100;
	ktest_log_start(&log);
	KTEST_ASSERT(t, erst_get_record_id_begin(&pos) == 0);
	while (!erst_get_record_id_next(&pos, &id) && id != APEI_ERST_INVALID_RECORD_ID && n < 5000) {
		KTEST_EXPECT_GT(t, id, last);
		last = id;
		n++;
	}
	erst_get_record_id_end();
	KTEST_EXPECT_EQ(t, n, 1024);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ERST: [Firmware Warn]: too many record IDs!"), 1);
	// Empty the cache again.
	for (u64 i = 101; i <= last; i++)
		erst_clear(i);
	fw_end(f);
}

// The back end skips a record longer than its buffer rather than use data it never got, and
// reads one that fits.
static void reader_skips_long_records(struct ktest *t)
{
	static const u8 creator[16] = { 0xe3, 0x74, 0xa5, 0x75, 0x52, 0x50, 0x29, 0x4b,
					0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d };
	struct pstore_info *psi = erst_pstore_info_for_test();
	size_t saved_size = psi->bufsize;
	struct fw *f = fw_start(t);
	struct cper_record_header *h;
	enum pstore_type_id type;
	struct timespec time;
	bool compressed;
	char *buf = NULL;
	int count;
	ssize_t n;
	u64 id;

	KTEST_ASSERT(t, f);
	h = (struct cper_record_header *)f->window;
	make_record(h, 400);
	memcpy(&h->creator_id, creator, 16);
	memset(f->window + 200, 'x', 200);
	// Room for 300 bytes of record: the 400-byte one does not fit, whichever identifier.
	psi->bufsize = 100;
	KTEST_ASSERT(t, psi->open(psi) == 0);
	n = psi->read(&id, &type, &count, &time, &buf, &compressed, psi);
	psi->close(psi);
	KTEST_EXPECT_LE(t, n, 0);
	KTEST_EXPECT(t, buf == NULL);
	// With room for it: its 200 bytes of data, a record of no known kind.
	psi->bufsize = 1000;
	KTEST_ASSERT(t, psi->open(psi) == 0);
	n = psi->read(&id, &type, &count, &time, &buf, &compressed, psi);
	psi->close(psi);
	KTEST_EXPECT_EQ(t, n, 200);
	KTEST_EXPECT_EQ(t, type, PSTORE_TYPE_UNKNOWN);
	KTEST_EXPECT(t, buf && buf[0] == 'x' && buf[199] == 'x');
	kfree(buf);
	psi->bufsize = saved_size;
	erst_clear(5);
	erst_clear(7);
	fw_end(f);
}

// A window too small for a record header and some text gives no back end, though the store itself
// stays in use; from 328 bytes on the store is the back end, with the window less the headers as
// its buffer.
static void small_window_no_back_end(struct ktest *t)
{
	static const struct {
		u64 size;
		int rc;
	} cases[] = {
		{ 128, -ENOSPC }, { 200, -ENOSPC }, { 327, -ENOSPC }, { 328, 0 }, { 4096, 0 },
	};
	struct pstore_info *psi = erst_pstore_info_for_test();
	struct fw *f = fw_start(t);

	KTEST_ASSERT(t, f);
	for (const auto &c : cases) {
		// A back end already there (a machine with a store) must stay as it is.
		if (c.rc == 0 && psinfo)
			continue;
		erst_swap_for_test(&f->saved);
		f->saved.size = c.size;
		erst_swap_for_test(&f->saved);
		KTEST_EXPECT_MSG(t, erst_pstore_register() == c.rc, "window %llu", c.size);
		if (c.rc) {
			KTEST_EXPECT(t, psinfo != psi);
			continue;
		}
		KTEST_EXPECT(t, psinfo == psi);
		KTEST_EXPECT_EQ(t, psi->bufsize, (size_t)c.size - 200);
		pstore_unregister_for_test(psi);
		kfree(psi->buf - 200);
		psi->buf = NULL;
		psi->bufsize = 0;
	}
	fw_end(f);
}

KTEST_SUITE(erst, KTEST_CASE(table_checks), KTEST_CASE(small_window_no_back_end), KTEST_CASE(listing_limit), KTEST_CASE(reader_skips_long_records), KTEST_CASE(write_sequence), KTEST_CASE(busy_firmware), KTEST_CASE(read_lengths),
	    KTEST_CASE(listing_wraps));
