// The ECAM region list read from an MCFG table: entries counted from the table's length (none
// for a table shorter than its header), inverted bus ranges skipped with a firmware-bug line,
// windows above 4 GB refused, and the regions found by segment and bus. The machine's own list
// is set aside for each case and put back afterwards.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/list.h>
#include <asm/pci_x86.h>

struct mcfg_entry {
	u64 base;
	u16 segment;
	u8 start, end;
};

// A table of len bytes (its header's length field says so) with the given entries.
static u32 build_mcfg(u8 *buf, u32 len, const char *oem, const struct mcfg_entry *e, int n)
{
	memset(buf, 0, 128);
	memcpy(buf, "MCFG", 4);
	memcpy(buf + 4, &len, 4);
	memcpy(buf + 10, oem, 3);
	for (int i = 0; i < n; i++) {
		u8 *p = buf + ACPI_MCFG_HEADER_SIZE + i * ACPI_MCFG_ENTRY_SIZE;
		memcpy(p, &e[i].base, 8);
		memcpy(p + 8, &e[i].segment, 2);
		p[10] = e[i].start;
		p[11] = e[i].end;
	}
	return len;
}

static int regions(void)
{
	int n = 0;
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		n++;
	return n;
}

static void mcfg_tables(struct ktest *t)
{
	static const struct mcfg_entry one = { 0xe0000000, 0, 0, 0xff };
	static const struct mcfg_entry inverted[] = {
		{ 0xe0000000, 0, 0x10, 0x0f },
		{ 0xd0000000, 0, 0x00, 0x0f },
	};
	static const struct mcfg_entry high = { 0x100000000ull, 0, 0, 0xff };
	static const struct {
		const char *what;
		u32 len;
		const char *oem;
		const struct mcfg_entry *e;
		int n;
		int ret;
		int regions;
		const char *line;
	} cases[] = {
		{ "one entry", 60, "QEM", &one, 1, 0, 1, "PCI: MMCONFIG for domain 0000 [bus 00-ff] at [mem 0xe0000000-0xefffffff] (base 0xe0000000)" },
		{ "header only", 44, "QEM", NULL, 0, -ENODEV, 0, "PCI: MMCONFIG has no entries" },
		// The length alone would give (36 - 44) / 16 entries, a huge count as unsigned.
		{ "shorter than its header", 36, "QEM", &one, 0, -ENODEV, 0, "PCI: MMCONFIG has no entries" },
		{ "inverted bus range", 76, "QEM", inverted, 2, 0, 1, "[Firmware Bug]: PCI: MCFG entry for 0000 [bus 10-0f]" },
		{ "above 4 GB", 60, "QEM", &high, 1, -ENODEV, 0, "is above 4GB, ignored" },
	};
	LIST_HEAD(saved);
	u8 buf[128];
	struct ktest_log log;

	list_splice_init(&pci_mmcfg_list, &saved);
	for (const auto &c : cases) {
		u32 len = build_mcfg(buf, c.len, c.oem, c.e, c.n);
		ktest_log_start(&log);
		int ret = pci_parse_mcfg_table(buf, len);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
		KTEST_EXPECT_MSG(t, regions() == c.regions, "%s: %d regions", c.what, regions());
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.line) == 1, "%s: line", c.what);
		free_all_mmcfg();
	}
	// The kept entry of the inverted table is found by its buses, the skipped one's are not.
	build_mcfg(buf, 76, "QEM", inverted, 2);
	KTEST_EXPECT_EQ(t, pci_parse_mcfg_table(buf, 76), 0);
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(0, 0x0f);
	KTEST_EXPECT(t, cfg && cfg->address == 0xd0000000);
	KTEST_EXPECT(t, pci_mmconfig_lookup(0, 0x10) == NULL);
	KTEST_EXPECT(t, pci_mmconfig_lookup(1, 0x00) == NULL);
	free_all_mmcfg();
	list_splice_init(&saved, &pci_mmcfg_list);
}

KTEST_SUITE(pci_mmcfg, KTEST_CASE(mcfg_tables));
