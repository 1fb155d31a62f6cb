// Bitmaps: both parsers on tables of good and bad input, the printers, word-wise operations and
// shifts at word boundaries against a bit-by-bit reference, runs, regions and remapping.
#include <norvo/ktest.h>
#include <norvo/bitmap.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <asm/page.h>
#include <norvo/ktest_mem.h>
#include <asm/uaccess_edge.h>

static u32 xs = 0x13579bdf;
static u32 xorshift32(void)
{
	xs ^= xs << 13;
	xs ^= xs >> 17;
	xs ^= xs << 5;
	return xs;
}

static bool ref_test(const unsigned long *map, unsigned int bit)
{
	return (map[bit / 32] >> (bit % 32)) & 1;
}

struct parse_case {
	const char *in;
	int len; // -1: strlen
	int nbits;
	int ret;
	unsigned long want[3];
};

static int case_len(const parse_case &c)
{
	return c.len >= 0 ? c.len : (int)strlen(c.in);
}

static void bitmap_parse_mask_table(struct ktest *t)
{
	static const parse_case cases[] = {
		{ "ff", -1, 8, 0, { 0xff } },
		{ "1ff", -1, 8, -EOVERFLOW, {} },
		{ "0,ff", -1, 8, 0, { 0xff } },
		{ "123456789", -1, 64, -EOVERFLOW, {} },
		{ "000000001", -1, 32, 0, { 1 } },
		{ "f f", -1, 32, -EINVAL, {} },
		{ "ff\n", -1, 32, 0, { 0xff } },
		{ "  ff  ", -1, 32, 0, { 0xff } },
		{ "", -1, 32, -EINVAL, {} },
		{ "ff,", 3, 32, 0, { 0xff } },
		{ "ff,\0", 4, 32, -EINVAL, {} },
		{ "ff\0ee", 5, 32, 0, { 0xff } },
		{ ",ff", -1, 64, -EINVAL, {} },
		{ "1,,2", -1, 96, -EINVAL, {} },
		{ "fg", -1, 32, -EINVAL, {} },
		{ "DeadBeef", -1, 32, 0, { 0xdeadbeef } },
		{ "1,00000000", -1, 33, 0, { 0, 1 } },
		{ "1,00000000", -1, 32, -EOVERFLOW, {} },
		{ "80000000,00000000", -1, 64, 0, { 0, 0x80000000 } },
		{ "f,deadbeef,0000000f", -1, 68, 0, { 0xf, 0xdeadbeef, 0xf } },
		{ "f,deadbeef,0000000f", -1, 67, -EOVERFLOW, {} },
		{ "ff", 1, 32, 0, { 0xf } },
	};

	for (auto &c : cases) {
		unsigned long map[3] = { ~0UL, ~0UL, ~0UL };
		int ret = __bitmap_parse(c.in, case_len(c), 0, map, c.nbits);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret)
			continue;
		for (unsigned int w = 0; w < BITS_TO_LONGS(c.nbits); w++)
			KTEST_EXPECT_EQ(t, map[w], c.want[w]);
	}
	unsigned long map[1];
	KTEST_EXPECT_EQ(t, bitmap_parse_user(ktest_user_ptr("f0\n"), 3, map, 8), 0);
	KTEST_EXPECT_EQ(t, map[0], 0xf0UL);
	KTEST_EXPECT_EQ(t, bitmap_parse("1 2", 3, map, 8), -EINVAL);
}

static void bitmap_parse_list_table(struct ktest *t)
{
	static const parse_case cases[] = {
		{ "0-3,8", -1, 32, 0, { 0x10f } },
		{ "3-1", -1, 32, -EINVAL, {} },
		{ "1-2-3", -1, 32, -EINVAL, {} },
		{ "-1", -1, 32, -EINVAL, {} },
		{ "32", -1, 32, -ERANGE, {} },
		{ "31", -1, 32, 0, { 0x80000000 } },
		{ "1,,2", -1, 32, 0, { 0x6 } },
		{ "1,2,", -1, 32, 0, { 0x6 } },
		{ "1, 2", -1, 32, -EINVAL, {} },
		{ "", -1, 32, 0, { 0 } },
		{ "", -1, 0, -ERANGE, {} },
		{ "0-", -1, 32, 0, { 1 } },
		{ "5-", -1, 32, -EINVAL, {} },
		{ "1x", -1, 32, -EINVAL, {} },
		{ " 1-3 \n", -1, 32, 0, { 0xe } },
		{ "30-33,64", -1, 65, 0, { 0xc0000000, 0x3, 0x1 } },
		{ "0-64", -1, 64, -ERANGE, {} },
		{ "7\0" "9", 3, 32, 0, { 0x80 } },
	};

	for (auto &c : cases) {
		unsigned long map[3] = { ~0UL, ~0UL, ~0UL };
		int ret = __bitmap_parselist(c.in, case_len(c), 0, map, c.nbits);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret)
			continue;
		for (unsigned int w = 0; w < BITS_TO_LONGS(c.nbits); w++)
			KTEST_EXPECT_EQ(t, map[w], c.want[w]);
	}
	// The string form stops at the first newline.
	unsigned long map[2];
	KTEST_EXPECT_EQ(t, bitmap_parselist("1-2\n5", map, 32), 0);
	KTEST_EXPECT_EQ(t, map[0], 0x6UL);
	KTEST_EXPECT_EQ(t, bitmap_parselist_user(ktest_user_ptr("4,6"), 3, map, 32), 0);
	KTEST_EXPECT_EQ(t, map[0], 0x50UL);
}

// The user forms read the caller's text through the checked accessors: text that runs onto a
// missing page, an unmapped address or one above the caller's limit gives -EFAULT, never an oops.
static void bitmap_parse_user_faults(struct ktest *t)
{
	typedef int (*user_parser)(const char __user *, unsigned int, unsigned long *, int);
	static const struct {
		user_parser parse;
		const char *text;
		unsigned long want;
	} parsers[] = {
		{ bitmap_parse_user, "f0", 0xf0 },
		{ bitmap_parselist_user, "4-7", 0xf0 },
	};
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	for (const auto &p : parsers) {
		unsigned int n = strlen(p.text);
		char *at = e.edge - n;
		unsigned long map = 0;

		memcpy(at, p.text, n);
		// Ending right at the edge is fine; one byte more reaches the missing page.
		KTEST_EXPECT_EQ(t, p.parse(ktest_user_ptr(at), n, &map, 32), 0);
		KTEST_EXPECT_EQ(t, map, p.want);
		KTEST_EXPECT_EQ(t, p.parse(ktest_user_ptr(at), n + 1, &map, 32), -EFAULT);
		KTEST_EXPECT_EQ(t, p.parse((const char __user *)0x1000, 4, &map, 32), -EFAULT);
		// A kernel address under the user limit is refused before anything is read.
		set_fs(USER_DS);
		KTEST_EXPECT_EQ(t, p.parse(ktest_user_ptr(at), n, &map, 32), -EFAULT);
		set_fs(KERNEL_DS);
	}
	uaccess_edge_unmap(&e);
	set_fs(old);
}

static char page[PAGE_SIZE] __aligned(PAGE_SIZE);

static void bitmap_print_pagebuf(struct ktest *t)
{
	unsigned long map[2] = { 0x10f, 0 };

	KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, map, 40), 6);
	KTEST_EXPECT_STREQ(t, page, "0-3,8\n");
	KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, map, 40), 12);
	KTEST_EXPECT_STREQ(t, page, "00,0000010f\n");
	// Three bytes left in the page: too little room, nothing written.
	page[PAGE_SIZE - 3] = 'x';
	KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page + PAGE_SIZE - 3, map, 40), 0);
	KTEST_EXPECT_EQ(t, page[PAGE_SIZE - 3], 'x');
	// Near the end of the page the text is cut; newline and NUL still fit in the page.
	KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page + PAGE_SIZE - 8, map, 40), 6);
	KTEST_EXPECT_STREQ(t, page + PAGE_SIZE - 8, "00,00\n");
}

// Shifts by every interesting count on a 70-bit map against a bit-by-bit model; source bits at or
// beyond nbits never come into the result of a right shift.
static void bitmap_shifts_at_boundaries(struct ktest *t)
{
	static const unsigned int shifts[] = { 0, 1, 5, 31, 32, 33, 37, 63, 64, 65, 69, 70, 71, 96, 200 };
	const unsigned int nbits = 70;
	int bad = 0;

	for (unsigned int s : shifts)
		for (int round = 0; round < 4; round++) {
			unsigned long src[3], dst[3], inplace[3];
			for (int w = 0; w < 3; w++)
				src[w] = xorshift32();
			src[2] |= ~BITMAP_LAST_WORD_MASK(nbits); // meaningless bits, all set

			__bitmap_shift_right(dst, src, s, nbits);
			for (unsigned int b = 0; b < nbits; b++) {
				bool want = b + s < nbits && ref_test(src, b + s);
				bad += ref_test(dst, b) != want;
			}
			__bitmap_shift_left(dst, src, s, nbits);
			memcpy(inplace, src, sizeof(src));
			__bitmap_shift_left(inplace, inplace, s, nbits);
			for (unsigned int b = 0; b < nbits; b++) {
				bool want = b >= s && ref_test(src, b - s);
				bad += ref_test(dst, b) != want;
				bad += ref_test(inplace, b) != want;
			}
		}
	KTEST_EXPECT_EQ(t, bad, 0);
}

// Reporting operations ignore the bits past nbits; writing ones may set them.
static void bitmap_logic_tail_bits(struct ktest *t)
{
	unsigned long a[2] = { 0, 0xffffff00 }, b[2] = { 0, 0xffffff00 }, d[2];
	const unsigned int nbits = 40;

	KTEST_EXPECT_EQ(t, __bitmap_and(d, a, b, nbits), 0);
	KTEST_EXPECT_EQ(t, d[1], 0UL);
	KTEST_EXPECT_EQ(t, __bitmap_andnot(d, a, b, nbits), 0);
	KTEST_EXPECT(t, __bitmap_intersects(a, b, nbits) == 0);
	KTEST_EXPECT(t, __bitmap_intersects(a, b, 41) == 1);
	b[1] = 0;
	KTEST_EXPECT(t, __bitmap_equal(a, b, nbits));
	KTEST_EXPECT(t, !__bitmap_equal(a, b, 41));
	KTEST_EXPECT(t, __bitmap_subset(a, b, nbits));
	KTEST_EXPECT(t, !__bitmap_subset(a, b, 64));
	KTEST_EXPECT_EQ(t, __bitmap_weight(a, nbits), 0);
	KTEST_EXPECT_EQ(t, __bitmap_weight(a, 64), 24);

	a[0] = 0x80000001;
	a[1] = 0x81;
	b[0] = 0x00000001;
	b[1] = 0x80;
	KTEST_EXPECT_EQ(t, __bitmap_and(d, a, b, nbits), 1);
	KTEST_EXPECT_EQ(t, d[0], 1UL);
	KTEST_EXPECT_EQ(t, d[1], 0x80UL);
	KTEST_EXPECT_EQ(t, __bitmap_andnot(d, a, b, nbits), 1);
	KTEST_EXPECT_EQ(t, d[0], 0x80000000UL);
	KTEST_EXPECT_EQ(t, d[1], 1UL);
	__bitmap_complement(d, a, nbits);
	KTEST_EXPECT_EQ(t, d[1], ~0x81UL);
	__bitmap_xor(d, a, b, nbits);
	KTEST_EXPECT_EQ(t, d[0], 0x80000000UL);
	__bitmap_or(d, a, b, nbits);
	KTEST_EXPECT_EQ(t, d[1], 0x81UL);
}

// Runs of every start and length over three words match a bit-by-bit model.
static void bitmap_set_clear_runs(struct ktest *t)
{
	int bad = 0;

	for (unsigned int start = 0; start < 70; start += 3)
		for (int len = 0; start + len <= 96; len += 5) {
			unsigned long map[3] = { 0, 0, 0 }, full[3] = { ~0UL, ~0UL, ~0UL };
			bitmap_set(map, start, len);
			bitmap_clear(full, start, len);
			for (unsigned int b = 0; b < 96; b++) {
				bool in = b >= start && b < start + len;
				bad += ref_test(map, b) != in;
				bad += ref_test(full, b) == in;
			}
		}
	KTEST_EXPECT_EQ(t, bad, 0);
}

static unsigned long ref_find(const unsigned long *map, unsigned long size, unsigned long off,
			      bool set)
{
	for (unsigned long b = off; b < size; b++)
		if (ref_test(map, b) == set)
			return b;
	return size;
}

static void find_bit_against_scan(struct ktest *t)
{
	static const unsigned long sizes[] = { 0, 1, 31, 32, 33, 63, 64, 65, 96 };
	int bad = 0;

	for (unsigned long size : sizes)
		for (int round = 0; round < 6; round++) {
			unsigned long map[3];
			for (int w = 0; w < 3; w++) {
				u32 r = xorshift32();
				// Sparse, dense, empty and full words all occur.
				map[w] = round == 0 ? 0 : round == 1 ? ~0UL : (r & xorshift32() & xorshift32());
				if (round == 5)
					map[w] = ~map[w];
			}
			for (unsigned long off = 0; off <= size + 1; off++) {
				bad += find_next_bit(map, size, off) != ref_find(map, size, off, true);
				bad += find_next_zero_bit(map, size, off) != ref_find(map, size, off, false);
			}
			bad += find_first_bit(map, size) != ref_find(map, size, 0, true);
			bad += find_first_zero_bit(map, size) != ref_find(map, size, 0, false);
			unsigned long last = size;
			for (unsigned long b = 0; b < size; b++)
				if (ref_test(map, b))
					last = b;
			bad += find_last_bit(map, size) != last;
		}
	KTEST_EXPECT_EQ(t, bad, 0);
	unsigned long one = 1;
	KTEST_EXPECT_EQ(t, find_next_bit(&one, 32, 32), 32UL);
	KTEST_EXPECT_EQ(t, find_last_bit(&one, 0), 0UL);
}

static void bitmap_zero_area(struct ktest *t)
{
	unsigned long map[2] = { 0x3, 0 };

	// Aligned to 4: bits 0-1 are taken, so 4 is the first place for 2 bits.
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(map, 64, 0, 2, 3, 0), 4UL);
	// Unaligned it fits right after the taken bits.
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(map, 64, 0, 2, 0, 0), 2UL);
	// index + 1 must be a multiple of 4.
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(map, 64, 0, 2, 3, 1), 3UL);
	// A run across the word boundary, skipping a taken bit.
	map[0] = 0xfffffff0;
	map[1] = 0x2;
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(map, 64, 4, 3, 0, 0), 34UL);
	// No room: a value greater than size.
	KTEST_EXPECT_GT(t, bitmap_find_next_zero_area_off(map, 64, 40, 30, 0, 0), 64UL);
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area(map, 64, 0, 2, 0), 0UL);
}

static void bitmap_regions(struct ktest *t)
{
	unsigned long map[4] = { 0, 0, 0, 0 };

	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 0), 0);
	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 2), 4);
	KTEST_EXPECT_EQ(t, map[0], 0xf1UL);
	// A whole-word block and a two-word block.
	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 5), 32);
	KTEST_EXPECT_EQ(t, map[1], ~0UL);
	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 6), 64);
	KTEST_EXPECT_EQ(t, map[2] & map[3], ~0UL);
	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 6), -ENOMEM);
	// Overlapping the taken bit 0: refused, nothing changes.
	KTEST_EXPECT_EQ(t, bitmap_allocate_region(map, 0, 3), -EBUSY);
	KTEST_EXPECT_EQ(t, map[0], 0xf1UL);
	KTEST_EXPECT_EQ(t, bitmap_allocate_region(map, 8, 3), 0);
	KTEST_EXPECT_EQ(t, map[0], 0xfff1UL);
	bitmap_release_region(map, 32, 5);
	KTEST_EXPECT_EQ(t, map[1], 0UL);
	bitmap_release_region(map, 64, 6);
	KTEST_EXPECT_EQ(t, map[2] | map[3], 0UL);
	// Does not fit in the bitmap's size: -ENOMEM even with room in the words.
	KTEST_EXPECT_EQ(t, bitmap_find_free_region(map, 100, 6), -ENOMEM);
}

static void bitmap_remapping(struct ktest *t)
{
	unsigned long old = 0x0f0, new_ = 0x303, src = 0x1f1, dst = 0;

	// old's set bits 4,5,6,7 map to new's 0,1,8,9; bit 0 and 8 are not in old and stay.
	bitmap_remap(&dst, &src, &old, &new_, 32);
	KTEST_EXPECT_EQ(t, dst, 0x303UL | 0x101UL);
	KTEST_EXPECT_EQ(t, bitmap_bitremap(6, &old, &new_, 32), 8);
	KTEST_EXPECT_EQ(t, bitmap_bitremap(2, &old, &new_, 32), 2);
	unsigned long empty = 0;
	bitmap_remap(&dst, &src, &old, &empty, 32);
	KTEST_EXPECT_EQ(t, dst, src);

	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&new_, 8, 32), 2);
	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&new_, 2, 32), -1);
	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&new_, 9, 9), -1);
	KTEST_EXPECT_EQ(t, bitmap_ord_to_pos(&new_, 3, 32), 9u);
	KTEST_EXPECT_EQ(t, bitmap_ord_to_pos(&new_, 4, 32), 32u);

	// onto: bit m of orig lands on the m-th set bit of relmap.
	unsigned long orig = 0x5, rel = 0x3c;
	bitmap_onto(&dst, &orig, &rel, 32);
	KTEST_EXPECT_EQ(t, dst, 0x14UL);
	// fold: bit n goes to n mod sz.
	unsigned long big[2] = { 0x80000001, 0x2 };
	unsigned long folded[2] = { ~0UL, ~0UL };
	bitmap_fold(folded, big, 8, 64);
	KTEST_EXPECT_EQ(t, folded[0], 0x83UL);
	KTEST_EXPECT_EQ(t, folded[1], 0UL);
	// In place is a no-op for each of them.
	unsigned long same = 0x1234;
	bitmap_remap(&same, &same, &old, &new_, 32);
	bitmap_onto(&same, &same, &rel, 32);
	bitmap_fold(&same, &same, 4, 32);
	KTEST_EXPECT_EQ(t, same, 0x1234UL);
}

KTEST_SUITE(bitmap, KTEST_CASE(bitmap_parse_mask_table), KTEST_CASE(bitmap_parse_list_table),
	    KTEST_CASE(bitmap_parse_user_faults),
	    KTEST_CASE(bitmap_print_pagebuf), KTEST_CASE(bitmap_shifts_at_boundaries),
	    KTEST_CASE(bitmap_logic_tail_bits), KTEST_CASE(bitmap_set_clear_runs),
	    KTEST_CASE(find_bit_against_scan), KTEST_CASE(bitmap_zero_area), KTEST_CASE(bitmap_regions),
	    KTEST_CASE(bitmap_remapping));
