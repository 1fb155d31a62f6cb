// Range arithmetic: add, merge, subtract (including running out of slots), compaction and sort.
#include <norvo/ktest.h>
#include <norvo/range.h>
#include <norvo/errno.h>

static bool ranges_are(const struct range *r, int n, const struct range *want, int wn)
{
	for (int i = 0; i < n; i++)
		if (i < wn ? (r[i].start != want[i].start || r[i].end != want[i].end) : r[i].end != 0)
			return false;
	return true;
}

static void range_add(struct ktest *t)
{
	struct range r[2] = {};
	int n = 0;

	n = add_range(r, 2, n, 5, 5);
	KTEST_EXPECT_EQ(t, n, 0);
	n = add_range(r, 2, n, 7, 3);
	KTEST_EXPECT_EQ(t, n, 0);
	n = add_range(r, 2, n, 0, 10);
	n = add_range(r, 2, n, 0, 10); // no merging here
	KTEST_EXPECT_EQ(t, n, 2);
	n = add_range(r, 2, n, 20, 30);
	KTEST_EXPECT_EQ(t, n, 2);
	static const struct range want[] = { { 0, 10 }, { 0, 10 } };
	KTEST_EXPECT(t, ranges_are(r, 2, want, 2));
}

static void range_add_with_merge(struct ktest *t)
{
	struct range r[4] = {};
	int n = 0;

	n = add_range_with_merge(r, 4, n, 0, 10);
	n = add_range_with_merge(r, 4, n, 20, 30);
	n = add_range_with_merge(r, 4, n, 40, 50);
	KTEST_EXPECT_EQ(t, n, 3);
	// Touching both neighbours: one range remains, the freed slots are zeroed.
	n = add_range_with_merge(r, 4, n, 10, 20);
	KTEST_EXPECT_EQ(t, n, 2);
	static const struct range want1[] = { { 40, 50 }, { 0, 30 } };
	KTEST_EXPECT(t, ranges_are(r, 4, want1, 2));
	// Overlap swallowing several, and an empty range that changes nothing.
	n = add_range_with_merge(r, 4, n, 25, 45);
	n = add_range_with_merge(r, 4, n, 60, 60);
	KTEST_EXPECT_EQ(t, n, 1);
	static const struct range want2[] = { { 0, 50 } };
	KTEST_EXPECT(t, ranges_are(r, 4, want2, 1));
	// Full array: a range that merges with nothing is dropped.
	struct range full[1] = { { 0, 5 } };
	KTEST_EXPECT_EQ(t, add_range_with_merge(full, 1, 1, 8, 9), 1);
	KTEST_EXPECT_EQ(t, add_range_with_merge(full, 1, 1, 5, 9), 1);
	KTEST_EXPECT_EQ(t, full[0].end, 9u);
}

static void range_subtract(struct ktest *t)
{
	static const struct {
		u64 start, end;
		int nwant;
		struct range want[3];
	} cases[] = {
		{ 3, 4, 2, { { 0, 3 }, { 20, 30 }, { 4, 10 } } }, // split into the empty slot
		{ 0, 10, 1, { { 0, 0 }, { 20, 30 } } },          // covered: emptied
		{ 0, 5, 2, { { 5, 10 }, { 20, 30 } } },           // head cut
		{ 25, 40, 2, { { 0, 10 }, { 20, 25 } } },         // tail cut
		{ 5, 25, 2, { { 0, 5 }, { 25, 30 } } },           // tail of one, head of the other
		{ 12, 12, 2, { { 0, 10 }, { 20, 30 } } },         // empty: nothing
		{ 10, 20, 2, { { 0, 10 }, { 20, 30 } } },         // the gap: nothing
	};

	for (auto &c : cases) {
		struct range r[3] = { { 0, 10 }, { 20, 30 }, { 0, 0 } };
		KTEST_EXPECT_EQ(t, subtract_range(r, 3, c.start, c.end), 0);
		for (int i = 0; i < 3; i++) {
			KTEST_EXPECT_EQ(t, r[i].start, c.want[i].start);
			KTEST_EXPECT_EQ(t, r[i].end, c.want[i].end);
		}
	}
}

// No empty slot for the upper piece: the message is printed and the loss reported to the caller.
static void range_subtract_out_of_slots(struct ktest *t)
{
	struct range r[1] = { { 0, 10 } };

	KTEST_EXPECT_EQ(t, subtract_range(r, 1, 3, 4), -ENOSPC);
	KTEST_EXPECT_EQ(t, r[0].start, 0u);
	KTEST_EXPECT_EQ(t, r[0].end, 3u);
}

static void range_clean_sort(struct ktest *t)
{
	struct range r[3] = { { 20, 30 }, { 0, 0 }, { 0, 5 } };

	KTEST_EXPECT_EQ(t, clean_sort_range(r, 3), 2);
	static const struct range want[] = { { 0, 5 }, { 20, 30 } };
	KTEST_EXPECT(t, ranges_are(r, 3, want, 2));

	// Holes everywhere, and starts far apart above 4 GiB.
	struct range big[6] = { {}, { 0x300000000ULL, 0x300001000ULL }, {}, { 0x1000, 0x2000 },
				{ 0x100000000ULL, 0x100001000ULL }, {} };
	KTEST_EXPECT_EQ(t, clean_sort_range(big, 6), 3);
	static const struct range want_big[] = { { 0x1000, 0x2000 },
						 { 0x100000000ULL, 0x100001000ULL },
						 { 0x300000000ULL, 0x300001000ULL } };
	KTEST_EXPECT(t, ranges_are(big, 6, want_big, 3));

	struct range none[2] = {};
	KTEST_EXPECT_EQ(t, clean_sort_range(none, 2), 0);

	struct range s[3] = { { 0x80000000ULL, 1 }, { 0x180000000ULL, 1 }, { 0, 1 } };
	sort_range(s, 3);
	KTEST_EXPECT_EQ(t, s[0].start, 0u);
	KTEST_EXPECT_EQ(t, s[1].start, 0x80000000ULL);
	KTEST_EXPECT_EQ(t, s[2].start, 0x180000000ULL);
}

KTEST_SUITE(range, KTEST_CASE(range_add), KTEST_CASE(range_add_with_merge),
	    KTEST_CASE(range_subtract), KTEST_CASE(range_subtract_out_of_slots),
	    KTEST_CASE(range_clean_sort));
