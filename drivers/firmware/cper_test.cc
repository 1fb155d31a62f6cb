// Error status blocks: the consistency checks over blocks the suite builds, the bit-name lines,
// the memory section's text (old form, location line) and record identifiers.
#include <norvo/cper.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/timekeeping.h>

struct block {
	struct acpi_hest_generic_status hdr;
	u8 data[512];
} __attribute__((packed));

static struct acpi_hest_generic_data *section(struct block *b, u32 at, struct uuid_le type,
					      u32 len, u32 sev)
{
	struct acpi_hest_generic_data *g = (struct acpi_hest_generic_data *)(b->data + at);

	memcpy(g->section_type, type.b, 16);
	g->error_data_length = len;
	g->error_severity = sev;
	return g;
}

static void estatus_checks(struct ktest *t)
{
	static const struct {
		u32 data_length, raw_offset, raw_length;
		u32 sec_len; // one section of this body length, or none when ~0
		int header, full;
	} cases[] = {
		{ 0, 0, 0, ~0u, 0, 0 },
		// Shorter than one section header.
		{ 32, 0, 0, ~0u, -EINVAL, -EINVAL },
		{ 164, 0, 0, 100, 0, 0 },
		// Six bytes left over after the section.
		{ 170, 0, 0, 100, 0, -EINVAL },
		// The body claims more than the block holds.
		{ 164, 0, 0, 101, 0, -EINVAL },
		// Raw data must come after the sections.
		{ 164, 20 + 163, 8, 100, -EINVAL, -EINVAL },
		{ 164, 20 + 164, 8, 100, 0, 0 },
		{ 64, 0xfffffff0, 0x20, 0, 0, 0 },
	};
	struct block *b = (struct block *)kzalloc(sizeof(*b), GFP_KERNEL);

	KTEST_ASSERT(t, b);
	for (const auto &c : cases) {
		memset(b, 0, sizeof(*b));
		b->hdr.block_status = 1;
		b->hdr.data_length = c.data_length;
		b->hdr.raw_data_offset = c.raw_offset;
		b->hdr.raw_data_length = c.raw_length;
		if (c.sec_len != ~0u)
			section(b, 0, CPER_SEC_PLATFORM_MEM, c.sec_len, CPER_SEV_CORRECTED);
		KTEST_EXPECT_MSG(t, cper_estatus_check_header(&b->hdr) == c.header,
				 "header of data_length %u", c.data_length);
		KTEST_EXPECT_MSG(t, cper_estatus_check(&b->hdr) == c.full, "data_length %u, section %u",
				 c.data_length, c.sec_len);
	}
	kfree(b);
}

// Names fill lines of at most 80 characters: with a 70-character prefix each name is a line.
static void bit_lines(struct ktest *t)
{
	static const char *const names[] = { "restartable", "precise IP", "overflow", "corrected" };
	char pfx[71];
	char line[128];
	struct ktest_log log;
	int lines = 0;

	memset(pfx, 'p', 70);
	pfx[70] = '\0';
	ktest_log_start(&log);
	cper_print_bits(pfx, 0x0f, names, ARRAY_SIZE(names));
	while (ktest_log_next(&log, line, sizeof(line))) {
		KTEST_EXPECT_EQ(t, strncmp(line, pfx, 70), 0);
		KTEST_EXPECT_STREQ(t, line + 70, names[lines < 4 ? lines : 3]);
		lines++;
	}
	KTEST_EXPECT_EQ(t, lines, 4);
	// A short prefix: all on one line, bits without a name skipped.
	ktest_log_start(&log);
	cper_print_bits("x ", 0x3f, names, ARRAY_SIZE(names));
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "x restartable, precise IP, overflow, corrected");
	KTEST_EXPECT(t, !ktest_log_next(&log, line, sizeof(line)));
}

static void memory_sections(struct ktest *t)
{
	struct block *b = (struct block *)kzalloc(sizeof(*b), GFP_KERNEL);
	struct acpi_hest_generic_data *g;
	struct cper_sec_mem_err *mem;
	struct ktest_log log;
	char line[160];
	int fields = 0, warned = 0, location = 0;

	KTEST_ASSERT(t, b);
	// The older 73-byte form with a field of the newer one marked valid: the warning, no field.
	b->hdr.block_status = 1;
	b->hdr.error_severity = CPER_SEV_RECOVERABLE;
	b->hdr.data_length = 64 + 73;
	g = section(b, 0, CPER_SEC_PLATFORM_MEM, 73, CPER_SEV_RECOVERABLE);
	mem = (struct cper_sec_mem_err *)(g + 1);
	mem->validation_bits = CPER_MEM_VALID_PA | CPER_MEM_VALID_RANK_NUMBER;
	mem->physical_addr = 0x1000;
	KTEST_ASSERT(t, !cper_estatus_check(&b->hdr));
	ktest_log_start(&log);
	cper_estatus_print("T: ", &b->hdr);
	while (ktest_log_next(&log, line, sizeof(line))) {
		if (strstr(line, "physical_address"))
			fields++;
		if (!strcmp(line, "[Firmware Warn]: valid bits set for fields beyond structure"))
			warned++;
	}
	KTEST_EXPECT_EQ(t, fields, 0);
	KTEST_EXPECT_EQ(t, warned, 1);

	// Only the target identifier valid: one location line with it as 16 hexadecimal digits.
	memset(b, 0, sizeof(*b));
	b->hdr.block_status = 1;
	b->hdr.error_severity = CPER_SEV_CORRECTED;
	b->hdr.data_length = 64 + 80;
	g = section(b, 0, CPER_SEC_PLATFORM_MEM, 80, CPER_SEV_CORRECTED);
	mem = (struct cper_sec_mem_err *)(g + 1);
	mem->validation_bits = CPER_MEM_VALID_TARGET_ID;
	mem->target_id = 0xabc;
	ktest_log_start(&log);
	cper_estatus_print("T: ", &b->hdr);
	static const char *const want[] = {
		"T: It has been corrected by h/w and requires no further action",
		"T: event severity: corrected",
		"T:  Error 0, type: corrected",
		"T:   section_type: memory error",
		"T:   target_id: 0x0000000000000abc ",
	};
	int i = 0;
	while (ktest_log_next(&log, line, sizeof(line))) {
		if (i < (int)ARRAY_SIZE(want))
			KTEST_EXPECT_STREQ(t, line, want[i]);
		if (strstr(line, "target_id"))
			location++;
		i++;
	}
	KTEST_EXPECT_EQ(t, i, (int)ARRAY_SIZE(want));
	KTEST_EXPECT_EQ(t, location, 1);
	kfree(b);
}

// The high half is the time of first use, the low half counts up from 1.
static void record_ids(struct ktest *t)
{
	u64 a = cper_next_record_id();
	u64 b = cper_next_record_id();
	u64 now = (u64)ktime_get_real_seconds();

	KTEST_EXPECT_EQ(t, b, a + 1);
	KTEST_EXPECT_LE(t, a >> 32, now);
	KTEST_EXPECT_GT(t, a >> 32, 0);
	KTEST_EXPECT_GE(t, (u32)a, 1);
}

KTEST_SUITE(cper, KTEST_CASE(estatus_checks), KTEST_CASE(bit_lines), KTEST_CASE(memory_sections),
	    KTEST_CASE(record_ids));
