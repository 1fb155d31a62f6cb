// The physical memory map: sanitising, retyping and removing on small tables, the end of RAM and
// the PCI gap, the firmware list's count, and the "mem="/"memmap=" options. Cases that change
// the live map put it back afterwards.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <asm/e820.h>
#include <asm/setup.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/page.h>

// The ULL suffix makes the arithmetic 64 bits wide: 4 * G is 0x100000000, which would wrap to 0 in
// 32 bits.
#define K 0x400ULL
#define M 0x100000ULL
#define G 0x40000000ULL

// Both counts cover the used part of their six-entry arrays; the rest is zero-filled. Where `rc`
// is -1, `out` repeats `in`, because a refused map must come back unchanged.
struct e820_case {
	const char *what;
	int nr;
	struct e820entry in[6];
	int rc;
	int nr_out;
	struct e820entry out[6];
};

// Compares the first n entries and knows nothing of the maps' lengths, so callers check the count
// separately.
static bool e820_entries_equal(const struct e820entry *a, const struct e820entry *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i].addr != b[i].addr || a[i].size != b[i].size || a[i].type != b[i].type)
			return false;
	return true;
}

// In the first case the type changes at 0, 8, 12 and 16 MB, which gives three entries. Touching
// RAM merges because the start at 1 MB sorts before the end there, so the type does not drop to 0
// in between. Persistent memory is closed and reopened at 5 GB twice; the second time the size is
// 0, so that slot is reused and two entries remain. The overflowing entry wraps: its end, 4 KB -
// 1, lies below its start.
static const struct e820_case sanitize_cases[] = {
	{ "reserved inside RAM splits it", 2,
	  { { 0, 16 * M, E820_RAM }, { 8 * M, 4 * M, E820_RESERVED } }, 0, 3,
	  { { 0, 8 * M, E820_RAM }, { 8 * M, 4 * M, E820_RESERVED }, { 12 * M, 4 * M, E820_RAM } } },
	{ "adjacent RAM merges", 2, { { 0, 1 * M, E820_RAM }, { 1 * M, 1 * M, E820_RAM } }, 0, 1,
	  { { 0, 2 * M, E820_RAM } } },
	{ "adjacent persistent memory stays apart", 2,
	  { { 4 * G, 1 * G, E820_PRAM }, { 5 * G, 1 * G, E820_PRAM } }, 0, 2,
	  { { 4 * G, 1 * G, E820_PRAM }, { 5 * G, 1 * G, E820_PRAM } } },
	{ "an empty entry vanishes", 3,
	  { { 0, 1 * M, E820_RAM }, { 1 * M, 0, E820_RESERVED }, { 2 * M, 1 * M, E820_RAM } }, 0, 2,
	  { { 0, 1 * M, E820_RAM }, { 2 * M, 1 * M, E820_RAM } } },
	{ "a single entry is left alone", 1, { { 0, 1 * M, E820_RAM } }, -1, 1,
	  { { 0, 1 * M, E820_RAM } } },
	{ "an overflowing entry leaves the map alone", 2,
	  { { 0, 1 * M, E820_RAM }, { ~0ULL - 4 * K, 8 * K, E820_RESERVED } }, -1, 2,
	  { { 0, 1 * M, E820_RAM }, { ~0ULL - 4 * K, 8 * K, E820_RESERVED } } },
	{ "unsorted, the higher type wins, equal types merge across", 4,
	  { { 2 * M, 2 * M, E820_RAM }, { 3 * M, 2 * M, E820_ACPI }, { 0, 3 * M, E820_RAM },
	    { 6 * M, 1 * M, E820_NVS } },
	  0, 3,
	  { { 0, 3 * M, E820_RAM }, { 3 * M, 2 * M, E820_ACPI }, { 6 * M, 1 * M, E820_NVS } } },
	{ "a range covered twice by one type is one entry", 2,
	  { { 0, 4 * M, E820_RESERVED }, { 1 * M, 1 * M, E820_RESERVED } }, 0, 1,
	  { { 0, 4 * M, E820_RESERVED } } },
};

static void sanitize_table(struct ktest *t)
{
	// Static, as a table of E820_X_MAX entries is large for a kernel stack.
	static struct e820entry map[E820_X_MAX];

	for (const struct e820_case &c : sanitize_cases) {
		// The count is both input and output of the sanitiser, so it works on a copy of the
		// constant.
		u32 nr = c.nr;
		// Clears what the previous case left, so that stale entries can't satisfy the comparison.
		memset(map, 0, sizeof(map));
		memcpy(map, c.in, c.nr * sizeof(struct e820entry));
		int rc = sanitize_e820_map(map, E820_X_MAX, &nr);
		printk("ktest:     case: %s\n", c.what);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		KTEST_EXPECT_EQ(t, nr, c.nr_out);
		KTEST_EXPECT(t, e820_entries_equal(map, c.out, c.nr_out));
	}
}

// Splitting can make more entries than came in: the result stops at the room there is.
static void sanitize_stops_at_max_entries(struct ktest *t)
{
	// The full result would be three entries: RAM to 8 MB, reserved to 12 MB, RAM to 16 MB.
	// Closing the reserved one brings the count to 2, the room given, and the loop stops. The RAM
	// from 12 MB is dropped, yet the call still returns 0.
	struct e820entry map[2] = {
		{ 0, 16 * M, E820_RAM },
		{ 8 * M, 4 * M, E820_RESERVED },
	};
	u32 nr = 2;

	KTEST_EXPECT_EQ(t, sanitize_e820_map(map, 2, &nr), 0);
	KTEST_EXPECT_EQ(t, nr, 2);
	KTEST_EXPECT_EQ(t, map[0].size, 8 * M);
	KTEST_EXPECT_EQ(t, map[1].addr, 8 * M);
	KTEST_EXPECT_EQ(t, map[1].type, E820_RESERVED);
}

// The live map is changed by the cases below: each keeps a copy and puts it back.
static struct e820map saved_live_map;
// There is one slot for the copy, so save and restore pairs must not nest: a second save would
// overwrite the real map with a test map.
static void e820_save(void) { memcpy(&saved_live_map, &e820, sizeof(e820)); }
static void e820_restore(void) { memcpy(&e820, &saved_live_map, sizeof(e820)); }
// Replaces the whole live map without sorting or checking it. `nr` must not exceed the room in
// e820.map.
static void e820_load(const struct e820entry *entries, int nr)
{
	memset(&e820, 0, sizeof(e820));
	memcpy(e820.map, entries, nr * sizeof(*entries));
	e820.nr_map = nr;
}
// The result is ignored on purpose of the cases that end with a single entry: the sanitiser
// answers -1 to those and leaves them as they are, which is what the tables expect.
static void e820_sanitize_live(void) { sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map); }

// One row serves both operations: `new_type` matters only when retyping, `checktype` only when
// removing.
struct range_case {
	const char *what;
	bool remove;
	u64 start, size;
	unsigned old_type, new_type;
	int checktype;
	// The bytes the call reports as changed, which can be fewer than `size`: parts of other types
	// and holes do not count.
	u64 changed;
	int nr_out;
	struct e820entry out[5];
};

// RAM to 16 MB, reserved to 20 MB, RAM to 32 MB: a range can fall inside one entry, cut the tail
// of one and the head of another, or swallow the middle one.
static const struct e820entry range_fixture[] = {
	{ 0, 16 * M, E820_RAM },
	{ 16 * M, 4 * M, E820_RESERVED },
	{ 20 * M, 12 * M, E820_RAM },
};

// Retyping 12 to 24 MB cuts 4 MB off the first entry's tail and 4 MB off the third's head, so 8 MB
// change and the reserved range between stays. A size of ~0 from 24 MB is clamped at the top of
// the address space, and just the 8 MB of RAM there change. Removing any type from 15 to 21 MB
// takes 1 + 4 + 1 = 6 MB.
static const struct range_case range_cases[] = {
	{ "retype inside an entry", false, 4 * M, 4 * M, E820_RAM, E820_RESERVED, 0, 4 * M, 5,
	  { { 0, 4 * M, E820_RAM }, { 4 * M, 4 * M, E820_RESERVED }, { 8 * M, 8 * M, E820_RAM },
	    { 16 * M, 4 * M, E820_RESERVED }, { 20 * M, 12 * M, E820_RAM } } },
	{ "retype across entries changes only the old type", false, 12 * M, 12 * M, E820_RAM,
	  E820_UNUSABLE, 0, 8 * M, 5,
	  { { 0, 12 * M, E820_RAM }, { 12 * M, 4 * M, E820_UNUSABLE },
	    { 16 * M, 4 * M, E820_RESERVED }, { 20 * M, 4 * M, E820_UNUSABLE },
	    { 24 * M, 8 * M, E820_RAM } } },
	{ "retype to the top of the address space", false, 24 * M, ~0ULL, E820_RAM, E820_RESERVED,
	  0, 8 * M, 4,
	  { { 0, 16 * M, E820_RAM }, { 16 * M, 4 * M, E820_RESERVED }, { 20 * M, 4 * M, E820_RAM },
	    { 24 * M, 8 * M, E820_RESERVED } } },
	{ "remove RAM above 18 MB", true, 18 * M, ~0ULL - 18 * M, E820_RAM, 0, 1, 12 * M, 2,
	  { { 0, 16 * M, E820_RAM }, { 16 * M, 4 * M, E820_RESERVED } } },
	{ "remove inside an entry", true, 1 * M, 1 * M, E820_RAM, 0, 1, 1 * M, 4,
	  { { 0, 1 * M, E820_RAM }, { 2 * M, 14 * M, E820_RAM }, { 16 * M, 4 * M, E820_RESERVED },
	    { 20 * M, 12 * M, E820_RAM } } },
	{ "remove of any type", true, 15 * M, 6 * M, 0, 0, 0, 6 * M, 2,
	  { { 0, 15 * M, E820_RAM }, { 21 * M, 11 * M, E820_RAM } } },
	{ "remove with a type that is not there", true, 0, 32 * M, E820_ACPI, 0, 1, 0, 3,
	  { { 0, 16 * M, E820_RAM }, { 16 * M, 4 * M, E820_RESERVED }, { 20 * M, 12 * M, E820_RAM } } },
};

static void update_and_remove_table(struct ktest *t)
{
	e820_save();
	for (const struct range_case &c : range_cases) {
		// Loaded afresh per case, since the previous one left the map split or shortened.
		e820_load(range_fixture, ARRAY_SIZE(range_fixture));
		printk("ktest:     case: %s\n", c.what);
		u64 changed = c.remove ? e820_remove_range(c.start, c.size, c.old_type, c.checktype)
				       : e820_update_range(c.start, c.size, c.old_type, c.new_type);
		KTEST_EXPECT_EQ(t, changed, c.changed);
		// Splitting appends the new pieces at the end of the map, and removing a whole entry
		// leaves a zeroed slot. Sorted and compacted, the map can be compared entry by entry.
		e820_sanitize_live();
		KTEST_EXPECT_EQ(t, e820.nr_map, c.nr_out);
		KTEST_EXPECT(t, e820_entries_equal(e820.map, c.out, c.nr_out));
	}
	e820_restore();
}

static void add_region_drops_beyond_capacity(struct ktest *t)
{
	e820_save();
	e820.nr_map = 0;
	// Two more regions than fit. Each is 1 MB at a 2 MB step, so an entry's address tells which
	// call added it.
	for (int i = 0; i < E820_X_MAX + 2; i++)
		e820_add_region((u64)i * 2 * M, M, E820_RAM);
	KTEST_EXPECT_EQ(t, e820.nr_map, E820_X_MAX);
	// The last slot still holds the region that filled it: the surplus calls did not overwrite it.
	KTEST_EXPECT_EQ(t, e820.map[E820_X_MAX - 1].addr, (u64)(E820_X_MAX - 1) * 2 * M);
	e820_restore();
}

// The expected values are page frame numbers: 3 GB / 4 KB = 0xc0000. `ram` is cut at 64 GB, frame
// 0x1000000, and `low` at 4 GB, frame 0x100000. Persistent memory from 8 to 9 GB therefore raises
// `ram` to 0x240000 but leaves `low` at the 1 GB of RAM, 0x40000.
static void end_of_ram(struct ktest *t)
{
	static const struct {
		const char *what;
		int nr;
		struct e820entry map[3];
		unsigned long ram, low;
	} cases[] = {
		{ "RAM up to 3 GB", 2, { { 0, 640 * K, E820_RAM }, { 1 * M, 3 * G - 1 * M, E820_RAM } },
		  0xc0000, 0xc0000 },
		{ "reserved ranges do not count", 2, { { 0, 1 * G, E820_RAM }, { 1 * G, 2 * G, E820_RESERVED } },
		  0x40000, 0x40000 },
		{ "persistent memory counts", 2, { { 0, 1 * G, E820_RAM }, { 8 * G, 1 * G, E820_PRAM } },
		  0x240000, 0x40000 },
		{ "RAM beyond 64 GB is cut", 2, { { 0, 1 * G, E820_RAM }, { 4 * G, 96 * G, E820_RAM } },
		  0x1000000, 0x40000 },
		// Its page frames do not fit 32 bits: cut to them, it would look like RAM at 4 GB.
		{ "RAM far above the page-frame range is no RAM below it", 2,
		  { { 0, 1 * G, E820_RAM }, { (1ULL << 44) + 4 * G, 1 * G, E820_RAM } }, 0x40000, 0x40000 },
	};

	e820_save();
	for (const auto &c : cases) {
		printk("ktest:     case: %s\n", c.what);
		e820_load(c.map, c.nr);
		KTEST_EXPECT_EQ(t, e820_end_of_ram_pfn(), c.ram);
		KTEST_EXPECT_EQ(t, e820_end_of_low_ram_pfn(), c.low);
	}
	e820_restore();
}

static void pci_gap(struct ktest *t)
{
	static const struct e820entry top_at_3g[] = {
		{ 0, 640 * K, E820_RAM },
		{ 1 * M, 3 * G - 1 * M, E820_RAM },
	};
	static const struct e820entry small_holes[] = {
		{ 0, 2 * G, E820_RAM },
		{ 2 * G + 1 * M, 1 * M, E820_RESERVED },
		{ 4 * G - 256 * K, 256 * K, E820_RESERVED },
	};
	// The same starting values as in e820_setup_gap. The size is a threshold: a gap below 4 MB
	// would leave both variables alone and the result 0.
	unsigned long start = 0x10000000, size = 0x400000;

	e820_save();
	e820_load(top_at_3g, ARRAY_SIZE(top_at_3g));
	// The search runs down from 4 GB: the top entry ends at 3 GB, which leaves 1 GB. The hole
	// between 640 KB and 1 MB comes next and is too small to replace it.
	KTEST_EXPECT_EQ(t, e820_search_gap(&start, &size, 0, 1ULL << 32), 1);
	KTEST_EXPECT_EQ(t, start, 3 * G);
	KTEST_EXPECT_EQ(t, size, 1 * G);
	e820_setup_gap();
	KTEST_EXPECT_EQ(t, pci_mem_start, 3 * G);

	// The largest gap below 4 GB wins, wherever it lies.
	e820_load(small_holes, ARRAY_SIZE(small_holes));
	// The candidates are 1 MB at 2 GB and the stretch from 2 GB + 2 MB up to 256 KB below 4 GB;
	// the second is far larger.
	e820_setup_gap();
	KTEST_EXPECT_EQ(t, pci_mem_start, 2 * G + 2 * M);
	e820_restore();
}

static void mapped_queries(struct ktest *t)
{
	static const struct e820entry map[] = {
		{ 0, 1 * M, E820_RAM }, { 1 * M, 1 * M, E820_RAM }, { 4 * M, 1 * M, E820_RESERVED },
	};

	e820_save();
	e820_load(map, ARRAY_SIZE(map));
	KTEST_EXPECT(t, e820_all_mapped(0, 2 * M, E820_RAM));
	// The two RAM entries move the start to 1 MB and then 2 MB; nothing covers the last megabyte.
	KTEST_EXPECT(t, !e820_all_mapped(0, 3 * M, E820_RAM));
	// Type 0 accepts entries of any type, but the hole from 2 to 4 MB still breaks the cover.
	KTEST_EXPECT(t, !e820_all_mapped(1 * M, 5 * M, 0));
	// The end is exclusive: the extra byte is what makes the range touch the entry at 4 MB. The
	// next query stops at 4 MB and finds nothing.
	KTEST_EXPECT(t, e820_any_mapped(3 * M, 4 * M + 1, E820_RESERVED));
	KTEST_EXPECT(t, !e820_any_mapped(2 * M, 4 * M, 0));
	KTEST_EXPECT(t, !e820_any_mapped(0, 8 * M, E820_ACPI));
	e820_restore();
}

// The boot block's count is a byte: a loader may claim more entries than the block has room for.
static void firmware_count_is_clamped(struct ktest *t)
{
	static struct boot_params saved_bp;

	// The setup function writes the sanitised list and its count back into boot_params, so the
	// block has to be saved along with the live map.
	memcpy(&saved_bp, &boot_params, sizeof(boot_params));
	e820_save();
	// Gaps of 1 MB keep the entries from merging, so the count after sanitising is still the full
	// E820MAX.
	for (int i = 0; i < E820MAX; i++) {
		boot_params.e820_map[i].addr = (u64)i * 2 * M;
		boot_params.e820_map[i].size = 1 * M;
		boot_params.e820_map[i].type = E820_RAM;
	}
	boot_params.e820_entries = 255;
	// The firmware list is appended to the live map, so the map must start out empty for the count
	// to match.
	e820.nr_map = 0;
	const char *who = default_machine_specific_memory_setup();
	KTEST_EXPECT_STREQ(t, who, "BIOS-e820");
	KTEST_EXPECT_EQ(t, boot_params.e820_entries, E820MAX);
	KTEST_EXPECT_EQ(t, e820.nr_map, E820MAX);
	KTEST_EXPECT_EQ(t, e820.map[E820MAX - 1].addr, (u64)(E820MAX - 1) * 2 * M);
	memcpy(&boot_params, &saved_bp, sizeof(boot_params));
	e820_restore();
}

static void firmware_list_fallback(struct ktest *t)
{
	// The sizes are in KB and the larger field wins, `alt_mem_k` on a tie: 64 * 1024 against 15 *
	// 1024 gives "BIOS-e801" and 64 MB, 0 against 15 * 1024 gives "BIOS-88" and 15 MB.
	static const struct {
		int nr;
		struct e820entry first;
		u32 alt_mem_k;
		u16 ext_mem_k;
		const char *who;
		u64 high_size;
	} cases[] = {
		{ 1, { 0, 640 * K, E820_RAM }, 64 * 1024, 15 * 1024, "BIOS-e801", 64 * M },
		{ 0, {}, 0, 15 * 1024, "BIOS-88", 15 * M },
		// An overflowing entry poisons the whole list.
		{ 2, { ~0ULL - 1 * M, 2 * M, E820_RAM }, 32 * 1024, 0, "BIOS-e801", 32 * M },
	};
	static struct boot_params saved_bp;

	memcpy(&saved_bp, &boot_params, sizeof(boot_params));
	e820_save();
	for (const auto &c : cases) {
		boot_params.e820_map[0] = c.first;
		// A valid second entry: the last case is refused for its overflowing first entry alone,
		// the other two for their count.
		boot_params.e820_map[1] = { 2 * M, 1 * M, E820_RAM };
		boot_params.e820_entries = c.nr;
		boot_params.alt_mem_k = c.alt_mem_k;
		boot_params.screen_info.ext_mem_k = c.ext_mem_k;
		e820.nr_map = 0;
		KTEST_EXPECT_STREQ(t, default_machine_specific_memory_setup(), c.who);
		// The checks below read both entries, so the count must hold first.
		KTEST_ASSERT(t, e820.nr_map == 2);
		KTEST_EXPECT_EQ(t, e820.map[0].addr, 0);
		// The low region has the size LOWMEMSIZE() gives, whichever field supplied the high one.
		KTEST_EXPECT_EQ(t, e820.map[0].size, 0x9f000);
		KTEST_EXPECT_EQ(t, e820.map[1].addr, 1 * M);
		KTEST_EXPECT_EQ(t, e820.map[1].size, c.high_size);
	}
	memcpy(&boot_params, &saved_bp, sizeof(boot_params));
	e820_restore();
}

// The early options run through their entries in the __setup table, as the early pass calls them.
static int call_early_param(const char *name, const char *value)
{
	static char buf[128];

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		// The same name may also belong to an ordinary option, so the early flag must be set as
		// well.
		if (p->early && !strcmp(p->str, name)) {
			// NULL stands for an option given without a value and must reach the handler as such,
			// not as a string.
			if (!value)
				return p->setup_func(NULL);
			// Handlers may write to their argument: the "memmap=" one puts a terminator over each
			// comma. String constants must not be passed directly; values over 127 characters
			// would be cut.
			strlcpy(buf, value, sizeof(buf));
			return p->setup_func(buf);
		}
	}
	return -ENOENT;
}

// A macro, because the same list initialises the fixture and the `out` arrays of cases that expect
// no change. It is sorted and free of overlaps, so sanitising leaves it as it is. RAM ends at 1 +
// 127 = 128 MB.
#define QEMU_LIKE                                                                                  \
	{                                                                                          \
		{ 0, 0x9fc00, E820_RAM }, { 0x9fc00, 0x400, E820_RESERVED },                        \
		{ 0xf0000, 0x10000, E820_RESERVED }, { 1 * M, 127 * M, E820_RAM }                    \
	}
static const struct e820entry qemu_like[] = QEMU_LIKE;

static void memmap_option(struct ktest *t)
{
	// `nr` may exceed the room in `out`: the third case adds three ranges to the four loaded,
	// which makes 7, and lists the first five. "64M" alone cuts RAM at that address, so the last
	// entry shrinks from 127 to 63 MB.
	static const struct {
		const char *value;
		int nr;
		struct e820entry out[5];
	} cases[] = {
		{ "exactmap,640K@0,512M@1M", 2, { { 0, 640 * K, E820_RAM }, { 1 * M, 512 * M, E820_RAM } } },
		{ "64M", 4, { { 0, 0x9fc00, E820_RAM }, { 0x9fc00, 0x400, E820_RESERVED },
			      { 0xf0000, 0x10000, E820_RESERVED }, { 1 * M, 63 * M, E820_RAM } } },
		{ "1M#2G,1M$3G,1G!4G", 7,
		  { { 0, 0x9fc00, E820_RAM }, { 0x9fc00, 0x400, E820_RESERVED },
		    { 0xf0000, 0x10000, E820_RESERVED }, { 1 * M, 127 * M, E820_RAM },
		    { 2 * G, 1 * M, E820_ACPI } } },
		// Bad pieces are skipped, good ones still apply.
		{ "exactmap,junk,4M@0x100000,8M%1M", 1, { { 1 * M, 4 * M, E820_RAM } } },
		{ "exactmap,64M@,16M%64M,4M@1M,8M#", 1, { { 1 * M, 4 * M, E820_RAM } } },
		// A bad piece alone changes nothing: no size-only limit, no range at 0, no half-read
		// range, and no zero limit that would remove all of memory.
		{ "16M%64M", 4, QEMU_LIKE },
		{ "64M@", 4, QEMU_LIKE },
		{ "64M$", 4, QEMU_LIKE },
		{ "64M@256Mx", 4, QEMU_LIKE },
		{ "64M!4Gjunk", 4, QEMU_LIKE },
		{ "0", 4, QEMU_LIKE },
		{ "exactmapx", 4, QEMU_LIKE },
	};

	e820_save();
	for (const auto &c : cases) {
		printk("ktest:     memmap=%s\n", c.value);
		e820_load(qemu_like, ARRAY_SIZE(qemu_like));
		// The result is 0 for bad pieces too, so it is the map below that shows whether a piece
		// was applied.
		KTEST_EXPECT_EQ(t, call_early_param("memmap", c.value), 0);
		e820_sanitize_live();
		KTEST_EXPECT_EQ(t, e820.nr_map, c.nr);
		// Limited to 5, the size of `out`, for the case with seven entries.
		KTEST_EXPECT(t, e820_entries_equal(e820.map, c.out, min(c.nr, 5)));
	}
	e820_restore();
}

static void mem_option(struct ktest *t)
{
	e820_save();
	e820_load(qemu_like, ARRAY_SIZE(qemu_like));
	KTEST_EXPECT_EQ(t, call_early_param("mem", "32M"), 0);
	e820_sanitize_live();
	KTEST_EXPECT_EQ(t, e820.nr_map, 4);
	// The entry from 1 to 128 MB loses its tail and now ends at the limit; the three below it are
	// untouched.
	KTEST_EXPECT_EQ(t, e820.map[3].addr + e820.map[3].size, 32 * M);

	// No size, or a size of zero, is refused and removes nothing.
	e820_load(qemu_like, ARRAY_SIZE(qemu_like));
	KTEST_EXPECT_EQ(t, call_early_param("mem", "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, call_early_param("mem", ""), -EINVAL);
	KTEST_EXPECT_EQ(t, call_early_param("mem", NULL), -EINVAL);
	// One comparison covers all the refused calls above, as the map was not reloaded between them.
	KTEST_EXPECT(t, e820_entries_equal(e820.map, qemu_like, ARRAY_SIZE(qemu_like)));

	// "nopentium" leaves the map alone and turns off 4 MB pages.
	u32 caps = boot_cpu_data.x86_capability[0], cleared = cpu_caps_cleared[0];
	KTEST_EXPECT_EQ(t, call_early_param("mem", "nopentium"), 0);
	KTEST_EXPECT(t, e820_entries_equal(e820.map, qemu_like, ARRAY_SIZE(qemu_like)));
	KTEST_EXPECT(t, !boot_cpu_has(X86_FEATURE_PSE));
	// The option changes the CPU's capability word and the record of cleared bits, so both go back
	// to their saved values.
	boot_cpu_data.x86_capability[0] = caps;
	cpu_caps_cleared[0] = cleared;
	e820_restore();
}

// What start-up built from QEMU's firmware list: sorted, no overlaps, the first page and the
// legacy area below 1 MB no longer RAM, the image in RAM, and the end of RAM in max_pfn.
static void boot_map_is_sane(struct ktest *t)
{
	// This case reads the map of the running system, so it depends on the other cases having
	// restored it.
	KTEST_ASSERT(t, e820.nr_map >= 2);
	for (u32 i = 1; i < e820.nr_map; i++) {
		// Equal is allowed: neighbours of different types may touch, but not overlap.
		KTEST_EXPECT_GE(t, e820.map[i].addr, e820.map[i - 1].addr + e820.map[i - 1].size);
		KTEST_EXPECT_NE(t, e820.map[i].size, 0);
	}
	KTEST_EXPECT(t, !e820_any_mapped(0, 0x1000, E820_RAM));
	KTEST_EXPECT(t, !e820_any_mapped(0xa0000, 0x100000, E820_RAM));
	KTEST_EXPECT(t, e820_all_mapped(__pa(_text), __pa(__brk_limit), E820_RAM));
	// `max_pfn` was set during start-up; computing the end again from the live map must give the
	// same frame.
	KTEST_EXPECT_EQ(t, max_pfn, e820_end_of_ram_pfn());
}

KTEST_SUITE(e820, KTEST_CASE(sanitize_table), KTEST_CASE(sanitize_stops_at_max_entries),
	    KTEST_CASE(update_and_remove_table), KTEST_CASE(add_region_drops_beyond_capacity),
	    KTEST_CASE(end_of_ram), KTEST_CASE(pci_gap), KTEST_CASE(mapped_queries),
	    KTEST_CASE(firmware_count_is_clamped), KTEST_CASE(firmware_list_fallback),
	    KTEST_CASE(memmap_option), KTEST_CASE(mem_option), KTEST_CASE(boot_map_is_sane));

// Whether the top level of the memory tree covers every byte of [start, end].
static bool iomem_top_level_covers(u64 start, u64 end)
{
	// Relies on siblings being sorted by address. `start` is the first byte not yet covered: for
	// [0, 0x1fff] a resource ending at 0xfff moves it to 0x1000, and the next must begin there or
	// lower.
	for (struct resource *p = iomem_resource.child; p && start <= end; p = p->sibling) {
		if (p->end < start)
			continue;
		// With sorted siblings no later one can fill this hole.
		if (p->start > start)
			return false;
		if (p->end >= end)
			return true;
		start = p->end + 1;
	}
	return false;
}

// What the PCI code calls once its windows are placed: the deferred ranges join the memory tree,
// and the tail after every RAM range up to its alignment is held back from devices.
static void late_pass(struct ktest *t)
{
	// Changes the live memory tree and does not undo it.
	e820_reserve_resources_late();
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *e = &e820.map[i];
		u64 end = e->addr + e->size;
		// The map's ends are exclusive and the tree's inclusive, hence the - 1.
		KTEST_EXPECT(t, iomem_top_level_covers(e->addr, end - 1));
		if (e->type != E820_RAM)
			continue;
		// The same steps as ram_alignment. RAM ending at 0x9fc00 is held back up to 0x9ffff, the
		// next 64 KB boundary less one; RAM ending at 128 MB is already aligned to 64 MB and has
		// no tail to check.
		u64 align = end < M ? 64 * K : end < 16 * M ? M : 64 * M;
		if (end % align)
			KTEST_EXPECT(t, iomem_top_level_covers(end, round_up(end, align) - 1));
	}
}

// A suite of its own, so that it can run apart from the e820 suite, once the PCI windows are
// placed.
KTEST_SUITE(e820_late, KTEST_CASE(late_pass));
