// SFI over tables of our own in one page: a good set read through the lookups and the ACPI side,
// and the checks that refuse a table (checksum, lengths below a header or above 1 MB, a SYST
// that crosses its page), each disabling SFI with its line.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/sfi.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <asm/page.h>

// ---- fixture: tables laid out in one page ----------------------------------------------------

enum {
	FX_SYST = 0,     // SYST: header and three entries
	FX_CPUS_A = 64,  // CPUS, OEM "NORVO1"
	FX_CPUS_B = 128, // CPUS, OEM "OTHER2"
	FX_XSDT = 192,   // ACPI header and one entry
	FX_MCFG = 256,   // an ACPI table of 44 bytes
};

static u8 *fx_page;

static u64 fx_pa(int off)
{
	return __pa(fx_page + off);
}

static void fx_sum(u8 *t, u32 len)
{
	u8 sum = 0;

	t[9] = 0;
	for (u32 i = 0; i < len; i++)
		sum += t[i];
	t[9] = -sum;
}

static void fx_table(int off, const char *sig, u32 len, const char *oem_id, const char *oem_tid)
{
	struct sfi_table_header *th = (struct sfi_table_header *)(fx_page + off);

	memcpy(th->sig, sig, 4);
	th->len = len;
	th->rev = 1;
	memcpy(th->oem_id, oem_id, 6);
	memcpy(th->oem_table_id, oem_tid, 8);
	fx_sum(fx_page + off, len);
}

static void fx_entry(int table_off, int header_len, int i, u64 pa)
{
	memcpy(fx_page + table_off + header_len + 8 * i, &pa, 8);
}

// The good set: SYST lists both CPUS tables and the XSDT, which lists MCFG.
static void fx_build(void)
{
	memset(fx_page, 0, PAGE_SIZE);
	fx_table(FX_CPUS_A, "CPUS", 32, "NORVO1", "KTTABLE1");
	fx_page[FX_CPUS_A + 24] = 0xa;
	fx_sum(fx_page + FX_CPUS_A, 32);
	fx_table(FX_CPUS_B, "CPUS", 32, "OTHER2", "KTTABLE2");
	fx_page[FX_CPUS_B + 24] = 0xb;
	fx_sum(fx_page + FX_CPUS_B, 32);
	fx_table(FX_MCFG, "MCFG", 44, "NORVO1", "KTMCFG  ");
	fx_entry(FX_XSDT, 36, 0, fx_pa(FX_MCFG));
	fx_table(FX_XSDT, "XSDT", 36 + 8, "NORVO1", "KTXSDT  ");
	fx_entry(FX_SYST, 24, 0, fx_pa(FX_CPUS_A));
	fx_entry(FX_SYST, 24, 1, fx_pa(FX_CPUS_B));
	fx_entry(FX_SYST, 24, 2, fx_pa(FX_XSDT));
	fx_table(FX_SYST, "SYST", 24 + 3 * 8, "NORVO1", "KTSYST  ");
}

static bool fx_setup(struct ktest *t)
{
	if (!fx_page)
		fx_page = (u8 *)__get_free_page(GFP_KERNEL);
	KTEST_EXPECT(t, fx_page);
	return fx_page;
}

static int kt_payload(struct sfi_table_header *th)
{
	return ((const u8 *)th)[24];
}

static int kt_signature_len(struct sfi_table_header *th)
{
	return 1000 + th->len;
}

// ---- cases ----------------------------------------------------------------------------------

static void sfi_good_tables(struct ktest *t)
{
	struct ktest_log log;
	char want[80];

	if (!fx_setup(t))
		return;
	fx_build();
	ktest_log_start(&log);
	KTEST_ASSERT(t, sfi_init_at(fx_pa(FX_SYST)) == 0);
	KTEST_EXPECT_EQ(t, sfi_disabled, 0);
	snprintf(want, sizeof(want), "SFI: CPUS %llX, 0020 (v1 NORVO1 KTTABLE1)",
		 (unsigned long long)fx_pa(FX_CPUS_A));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "SFI: SYST %llX, 0030 (v1 NORVO1 KTSYST  )",
		 (unsigned long long)fx_pa(FX_SYST));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);

	// A key with the signature alone takes the first listed table of it.
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", NULL, NULL, kt_payload), 0xa);
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", "OTHER2", NULL, kt_payload), 0xb);
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", NULL, "KTTABLE2", kt_payload), 0xb);
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", "NORVO1", "KTTABLE2", kt_payload), -EINVAL);
	KTEST_EXPECT_EQ(t, sfi_table_parse("NONE", NULL, NULL, kt_payload), -EINVAL);
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", NULL, NULL, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, sfi_table_parse(NULL, NULL, NULL, kt_payload), -EINVAL);

	// The ACPI side exists only after the late start-up.
	KTEST_EXPECT_EQ(t, sfi_acpi_table_parse("MCFG", NULL, NULL, kt_signature_len), -EINVAL);
	ktest_log_start(&log);
	sfi_init_late();
	KTEST_EXPECT_EQ(t, sfi_disabled, 0);
	snprintf(want, sizeof(want), "SFI: MCFG %llX, 002C (v1 NORVO1 KTMCFG  )",
		 (unsigned long long)fx_pa(FX_MCFG));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, sfi_acpi_table_parse("MCFG", NULL, NULL, kt_signature_len), 1044);
	KTEST_EXPECT_EQ(t, sfi_acpi_table_parse("MCFG", "OTHER2", NULL, kt_signature_len), -EINVAL);
	sfi_reset_for_test();
	KTEST_EXPECT_EQ(t, sfi_acpi_table_parse("MCFG", NULL, NULL, kt_signature_len), -1);
	KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", NULL, NULL, kt_payload), -EINVAL);
}

// Each row spoils the good set in one way; SFI ends up disabled with the row's line.
static void sfi_refused_tables(struct ktest *t)
{
	static const struct {
		const char *what;
		int table;   // offset of the table spoiled
		u32 len;     // its new length (checksum kept right), or 0
		bool bad_sum; // stored csum 0x10 with a byte sum of 0x05
		bool late;   // refused by the late start-up (the ACPI side)
		const char *line;
	} cases[] = {
		{ "checksum", FX_CPUS_B, 0, true, false, "SFI: Checksum 10 should be 0B" },
		{ "SYST shorter than its header", FX_SYST, 16, false, false,
		  "SFI: Invalid table length 0x10" },
		{ "XSDT shorter than its ACPI header", FX_XSDT, 32, false, false,
		  "SFI: Invalid table length 0x20" },
		{ "table above 1 MB", FX_CPUS_A, 0x100001, false, false,
		  "SFI: Invalid table length 0x100001" },
		{ "ACPI table checksum", FX_MCFG, 0, true, true, "SFI: Checksum 10 should be 0B" },
	};

	if (!fx_setup(t))
		return;
	for (const auto &c : cases) {
		struct ktest_log log;
		u8 *p;

		fx_build();
		p = fx_page + c.table;
		if (c.len) {
			((struct sfi_table_header *)p)->len = c.len;
			if (c.len < PAGE_SIZE - c.table)
				fx_sum(p, c.len);
		}
		if (c.bad_sum) {
			u32 len = ((struct sfi_table_header *)p)->len;

			// Sum 0 with csum as built; make csum 0x10 and move a payload byte so the
			// whole sums to 5.
			u8 old = p[9];
			p[9] = 0x10;
			p[len - 1] += (u8)(5 - (0x10 - old));
		}
		ktest_log_start(&log);
		int r = sfi_init_at(fx_pa(FX_SYST));
		if (c.late) {
			KTEST_EXPECT_MSG(t, r == 0, "%s: early result %d", c.what, r);
			sfi_init_late();
		} else {
			KTEST_EXPECT_MSG(t, r == -1, "%s: result %d", c.what, r);
		}
		KTEST_EXPECT_MSG(t, sfi_disabled == 1, "%s: still enabled", c.what);
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c.line) == 1, "%s: no line \"%s\"",
				 c.what, c.line);
		KTEST_EXPECT_EQ(t, sfi_table_parse("CPUS", NULL, NULL, kt_payload), -EINVAL);
		sfi_reset_for_test();
	}
}

// A SYST of a whole page is checked, then refused for ending in the next page; one longer than
// a page is not even printed.
static void sfi_syst_candidates(struct ktest *t)
{
	struct ktest_log log;
	char want[80];

	if (!fx_setup(t))
		return;
	memset(fx_page, 0, PAGE_SIZE);
	fx_table(0, "SYST", PAGE_SIZE, "NORVO1", "KTSYST  ");
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, sfi_init_at(fx_pa(0)), -1);
	snprintf(want, sizeof(want), "SFI: SYST 0x%llx + 0x1000 crosses page",
		 (unsigned long long)fx_pa(0));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "SFI: SYST "), 2);

	((struct sfi_table_header *)fx_page)->len = PAGE_SIZE + 1;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, sfi_init_at(fx_pa(0)), -1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "SFI: "), 0);
	sfi_reset_for_test();
}

KTEST_SUITE(sfi_core, KTEST_CASE(sfi_good_tables), KTEST_CASE(sfi_refused_tables),
	    KTEST_CASE(sfi_syst_candidates));
