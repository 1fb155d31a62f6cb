// The memory test's fill and check on pages of our own, with words spoiled between the two, and
// the passes start-up made as its log shows them.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/memtest.h>
#include <norvo/cpumask.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/init.h>

static struct {
	int n;
	phys_addr_t start[4], end[4];
} found;

static void record(u64, phys_addr_t bad_start, phys_addr_t bad_end)
{
	if (found.n < 4) {
		found.start[found.n] = bad_start;
		found.end[found.n] = bad_end;
	}
	found.n++;
}

static void bad_words_become_ranges(struct ktest *t)
{
	static const struct {
		const char *what;
		int spoiled[3]; // word indices, -1 for none
		int nranges;
		int first[4], last[4]; // word ranges [first, last)
	} cases[] = {
		{ "nothing spoiled", { -1, -1, -1 }, 0, {}, {} },
		{ "one word", { 5, -1, -1 }, 1, { 5 }, { 6 } },
		{ "two adjacent words make one range", { 5, 6, -1 }, 1, { 5 }, { 7 } },
		{ "a gap splits the range", { 5, 7, -1 }, 2, { 5, 7 }, { 6, 8 } },
		{ "first and last word", { 0, 511, -1 }, 2, { 0, 511 }, { 1, 512 } },
		{ "three in a row", { 100, 101, 102 }, 1, { 100 }, { 103 } },
	};
	const u64 pattern = 0x5555555555555555ULL;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	phys_addr_t base = page_to_phys(page);
	u64 *words = (u64 *)page_address(page);

	for (const auto &c : cases) {
		memtest_fill(pattern, base, base + PAGE_SIZE);
		for (int w : c.spoiled)
			if (w >= 0)
				words[w] ^= 1ULL << (w % 64);
		found.n = 0;
		memtest_check(pattern, base, base + PAGE_SIZE, record);
		KTEST_EXPECT_EQ(t, found.n, c.nranges);
		for (int i = 0; i < c.nranges && i < found.n; i++) {
			KTEST_EXPECT_EQ(t, found.start[i], base + 8 * c.first[i]);
			KTEST_EXPECT_EQ(t, found.end[i], base + 8 * c.last[i]);
		}
		if (found.n != c.nranges)
			ktest_fail(t, __FILE__, __LINE__, "case: %s", c.what);
	}
	__free_page(page);
}

// A range is tested in whole words from its start rounded up; a partial word at either end is
// neither written nor judged.
static void partial_words_are_left_alone(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	phys_addr_t base = page_to_phys(page);
	u8 *bytes = (u8 *)page_address(page);

	memset(bytes, 0xa5, 64);
	memtest_fill(0, base + 3, base + 29); // whole words: [8, 24)
	for (int i = 0; i < 64; i++)
		KTEST_EXPECT_EQ(t, bytes[i], (i >= 8 && i < 24) ? 0 : 0xa5);
	found.n = 0;
	memtest_check(0, base + 3, base + 29, record);
	KTEST_EXPECT_EQ(t, found.n, 0);
	// Less than one word after rounding: nothing at all.
	memtest_fill(0, base + 33, base + 40);
	KTEST_EXPECT_EQ(t, bytes[33], 0xa5);
	__free_page(page);
}

static bool memtest_header(const char *line, int *n)
{
	static const char head[] = "early_memtest: # of tests: ";

	if (strncmp(line, head, sizeof(head) - 1))
		return false;
	*n = (int)simple_strtoul(line + sizeof(head) - 1, NULL, 10);
	return true;
}

// The passes that start-up ran, read back from the log: "memtest=N" runs table entries N-1 down to
// 0 (modulo the table's 17), each pass once over every free range; without it nothing is printed.
static void start_up_passes_follow_the_table(struct ktest *t)
{
	static const u64 table[] = {
		0x0000000000000000ULL, 0xffffffffffffffffULL, 0x5555555555555555ULL,
		0xaaaaaaaaaaaaaaaaULL, 0x1111111111111111ULL, 0x2222222222222222ULL,
		0x4444444444444444ULL, 0x8888888888888888ULL, 0x3333333333333333ULL,
		0x6666666666666666ULL, 0x9999999999999999ULL, 0xccccccccccccccccULL,
		0x7777777777777777ULL, 0xbbbbbbbbbbbbbbbbULL, 0xddddddddddddddddULL,
		0xeeeeeeeeeeeeeeeeULL, 0x7a6c724f56524f4eULL,
	};
	int passes = 0;
	struct ktest_log log;
	char line[160];

	// The parameter as a word of its own (not the suite name in "ktest=memtest"); the last wins.
	for (const char *arg = saved_command_line; (arg = strstr(arg, "memtest")); arg++) {
		if (arg != saved_command_line && arg[-1] != ' ')
			continue;
		if (arg[7] == '=')
			passes = (int)simple_strtoul(arg + 8, NULL, 0);
		else if (arg[7] == ' ' || arg[7] == '\0')
			passes = 17;
	}

	ktest_log_rewind(&log);
	int seen_header = 0, npasses = 0;
	u64 last = ~0ULL;
	bool order_ok = true;
	while (ktest_log_next(&log, line, sizeof(line))) {
		int n;
		if (memtest_header(line, &n)) {
			seen_header++;
			KTEST_EXPECT_EQ(t, n, passes);
			continue;
		}
		const char *p = strstr(line, " pattern ");
		if (!p || strncmp(line, "  ", 2))
			continue;
		u64 printed = simple_strtoull(p + 9, NULL, 16);
		u64 pattern = __builtin_bswap64(printed);
		if (pattern == last && npasses)
			continue; // another range of the same pass
		int expect_index = (passes - 1 - npasses) % 17;
		if (npasses >= passes || pattern != table[expect_index])
			order_ok = false;
		last = pattern;
		npasses++;
	}
	KTEST_EXPECT_EQ(t, seen_header, passes ? 1 : 0);
	KTEST_EXPECT(t, order_ok);
	KTEST_EXPECT_EQ(t, npasses, passes);
}

// Start-up set the committed-memory batch from this machine's RAM and CPUs: at the small size the
// floor of 32 holds, at the larger ones the RAM share.
static void committed_batch_follows_ram_and_cpus(struct ktest *t)
{
	unsigned long cpus = num_present_cpus();
	unsigned long share = totalram_pages / cpus / 256;
	long expect = (long)max(32UL, max(2 * cpus, share));

	KTEST_EXPECT_EQ(t, vm_committed_as_batch, expect);
	KTEST_EXPECT_GE(t, vm_committed_as_batch, 32);
	// Recomputing gives the same.
	KTEST_EXPECT_EQ(t, mm_compute_batch_init(), 0);
	KTEST_EXPECT_EQ(t, vm_committed_as_batch, expect);
}

KTEST_SUITE(memtest, KTEST_CASE(bad_words_become_ranges), KTEST_CASE(partial_words_are_left_alone),
	    KTEST_CASE(start_up_passes_follow_the_table),
	    KTEST_CASE(committed_batch_follows_ram_and_cpus));
