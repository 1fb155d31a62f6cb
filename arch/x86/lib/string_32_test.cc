// Tests of the architecture's string and memory primitives. Copies are judged against naive
// byte-by-byte references that go through volatile pointers, so the compiler cannot turn them
// into calls to the very functions under test; every case checks the whole buffer, so a write
// outside the destination is caught too.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <asm/misc.h>

// Exercises the copy, fill, compare and search routines against results worked out independently.
// The copy cases build a patterned snapshot in orig, duplicate it into buf for the routine to
// change, derive the expected image in want, and compare the two in full. The fill case does the
// same around its filled range. The string cases are driven mostly by tables of inputs and
// expected results. Each buffer case rebuilds the shared arrays before every call, so the order of
// cases does not matter, but two of them must not run at once.
#define BUF_SIZE 2304

// Static because together they take 6912 bytes, a lot for a kernel stack. The size must cover the
// furthest write: copies_disjoint ends at 1163 + 1027 = 2190.
static unsigned char buf[BUF_SIZE], want[BUF_SIZE], orig[BUF_SIZE];

// A pattern with no period a misplaced copy could match by accident.
static void fill_pattern(unsigned char *p, size_t n, u32 seed)
{
	volatile unsigned char *v = p;
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		// The low bits of this kind of generator repeat quickly (bit 0 just alternates), so the
		// byte comes from bits 16 to 23. Bit 16 repeats only after 131072 steps, far more than the
		// buffer holds.
		v[i] = (unsigned char)(seed >> 16);
	}
}

static void ref_copy(unsigned char *dst, const unsigned char *src, size_t n)
{
	volatile unsigned char *d = dst;
	const volatile unsigned char *s = src;
	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

static void ref_fill(void *p, unsigned char c, size_t n)
{
	volatile unsigned char *v = (unsigned char *)p;
	for (size_t i = 0; i < n; i++)
		v[i] = c;
}

// Lets the strncat table set up its destinations without relying on strlen, which is itself tested
// here.
static size_t ref_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// The expected buffer after moving n bytes from offset so to offset do within it.
static void ref_move(size_t doff, size_t soff, size_t n)
{
	ref_copy(want, orig, BUF_SIZE);
	volatile unsigned char *w = want;
	for (size_t i = 0; i < n; i++)
		w[doff + i] = orig[soff + i];
}

// The sizes cluster around the points where memmove changes path: 2, 4, 8 and 16 for the tail
// moves and the block loop, and 680 for the string move. Sizes 680 to 683 leave remainders 0 to 3
// after the word move, so each way of covering leftover bytes is hit.
static const size_t copy_sizes[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 19, 23, 31, 32, 33, 47, 48, 63, 64, 65,
	127, 255, 679, 680, 681, 682, 683, 684, 1000, 1024, 1027,
};

static void memmove_overlaps_and_alignments(struct ktest *t)
{
	// Distances of destination from source (both signs): overlapping by all but a few bytes,
	// by less than a block, by exactly a block, and the multiples of 256 that take the string
	// move.
	static const int deltas[] = {
		0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 7, -7, 8, -8, 13, -13, 15, -15, 16, -16, 17, -17,
		64, -64, 256, -256, 512, -512, 768, -768, 257, -257, 1100, -1100,
	};
	int failures = 0;

	for (size_t si = 0; si < ARRAY_SIZE(copy_sizes) && failures < 5; si++) {
		size_t n = copy_sizes[si];
		for (size_t di = 0; di < ARRAY_SIZE(deltas) && failures < 5; di++) {
			for (size_t align = 0; align < 4; align++) {
				size_t soff = 1100 + align;
				// A negative delta wraps when converted to size_t, and the sum wraps back to the
				// right offset. This holds because soff is at least 1100, the largest distance
				// downwards: 1100 - 1100 gives 0.
				size_t doff = soff + deltas[di];
				// Large upward moves would run off the end: n = 127 at delta 1100 gives 2200 + 127
				// = 2327, past 2304, so that combination is skipped.
				if (doff + n > BUF_SIZE)
					continue;
				fill_pattern(orig, BUF_SIZE, (u32)(n * 131 + di * 7 + align));
				ref_copy(buf, orig, BUF_SIZE);
				ref_move(doff, soff, n);
				void *ret = memmove(buf + doff, buf + soff, n);
				t->checks++;
				if (ret != buf + doff || ktest_memcmp(buf, want, BUF_SIZE)) {
					ktest_fail(t, __FILE__, __LINE__,
						   "memmove n=%zu src=+%zu dst=+%zu: %s", n, soff, doff,
						   ret != buf + doff ? "wrong return" : "wrong bytes");
					failures++;
					// One report per size and distance is enough; the other alignments would
					// likely repeat it. The limit of five then ends both outer loops.
					break;
				}
			}
		}
	}
}

// Disjoint copies at every pair of misalignments; memcpy and memmove both.
static void copies_disjoint(struct ktest *t)
{
	int failures = 0;

	for (size_t si = 0; si < ARRAY_SIZE(copy_sizes) && failures < 5; si++) {
		size_t n = copy_sizes[si];
		for (size_t sa = 0; sa < 4; sa++) {
			for (size_t da = 0; da < 4; da++) {
				// The ranges stay apart even at the extremes: the source ends by 11 + 1027 = 1038
				// and the destination starts at 1160 or later. memcpy needs this, as it makes no
				// promise for overlaps.
				size_t soff = 8 + sa, doff = 1160 + da;
				for (int which = 0; which < 2; which++) {
					// Rebuilt for each routine with the same seed. Otherwise memmove would find
					// the bytes memcpy had just placed, and would pass even if it copied nothing.
					fill_pattern(orig, BUF_SIZE, (u32)(n + 17 * sa + 5 * da));
					ref_copy(buf, orig, BUF_SIZE);
					ref_move(doff, soff, n);
					void *ret = which ? memmove(buf + doff, buf + soff, n)
							  : memcpy(buf + doff, buf + soff, n);
					t->checks++;
					if (ret != buf + doff || ktest_memcmp(buf, want, BUF_SIZE)) {
						ktest_fail(t, __FILE__, __LINE__, "%s n=%zu sa=%zu da=%zu",
							   which ? "memmove" : "memcpy", n, sa, da);
						failures++;
					}
				}
			}
		}
	}
}

static void memset_fills_exactly(struct ktest *t)
{
	// 0x1ff and -1 both have to fill with 0xff, since only the low byte of the value counts.
	static const int values[] = { 0, 0xa5, 0x1ff, -1 };
	int failures = 0;

	for (size_t si = 0; si < ARRAY_SIZE(copy_sizes) && failures < 5; si++) {
		size_t n = copy_sizes[si];
		for (size_t a = 0; a < 4; a++) {
			// Rotating by size and alignment gives every size all four values, one per alignment,
			// without another loop.
			int c = values[(si + a) % ARRAY_SIZE(values)];
			fill_pattern(orig, BUF_SIZE, (u32)(n * 3 + a));
			ref_copy(buf, orig, BUF_SIZE);
			ref_copy(want, orig, BUF_SIZE);
			volatile unsigned char *w = want;
			for (size_t i = 0; i < n; i++)
				w[100 + a + i] = (unsigned char)c;
			void *ret = memset(buf + 100 + a, c, n);
			t->checks++;
			if (ret != buf + 100 + a || ktest_memcmp(buf, want, BUF_SIZE)) {
				ktest_fail(t, __FILE__, __LINE__, "memset n=%zu align=%zu c=%d", n, a, c);
				failures++;
			}
		}
	}
}

// Destination bytes past what the function may write keep their filler.
static void string_copies(struct ktest *t)
{
	static const struct {
		const char *src;
		size_t count;
		// The filler shows exactly where writing stopped: strncpy pads a short source with zeros
		// up to count, but adds no terminator when the source fills count, as in "abcde###".
		const char *want;	// the first 8 bytes of the destination afterwards
	} ncpy[] = {
		{ "ab", 5, "ab\0\0\0###" },
		{ "abcde", 5, "abcde###" },
		{ "abcdefg", 5, "abcde###" },
		{ "", 3, "\0\0\0#####" },
		{ "abc", 0, "########" },
	};
	static const struct {
		const char *dest, *src;
		size_t count;
		// Here count limits only the source bytes and the terminator comes on top: "ab" plus two
		// bytes of "cde" writes three, giving "abcd\0". Unlike strncpy, a large count adds no
		// padding.
		const char *want;
	} ncat[] = {
		{ "ab", "cde", 2, "abcd\0###" },
		{ "ab", "cde", 10, "abcde\0##" },
		{ "ab", "cde", 0, "ab\0#####" },
		{ "", "xyz", 3, "xyz\0####" },
	};
	char d[16];

	for (size_t i = 0; i < ARRAY_SIZE(ncpy); i++) {
		ref_fill(d, '#', sizeof(d));
		KTEST_EXPECT(t, strncpy(d, ncpy[i].src, ncpy[i].count) == d);
		KTEST_EXPECT_MEMEQ(t, d, ncpy[i].want, 8);
	}
	for (size_t i = 0; i < ARRAY_SIZE(ncat); i++) {
		ref_fill(d, '#', sizeof(d));
		ref_copy((unsigned char *)d, (const unsigned char *)ncat[i].dest, ref_strlen(ncat[i].dest) + 1);
		KTEST_EXPECT(t, strncat(d, ncat[i].src, ncat[i].count) == d);
		KTEST_EXPECT_MEMEQ(t, d, ncat[i].want, 8);
	}

	ref_fill(d, '#', sizeof(d));
	KTEST_EXPECT(t, strcpy(d, "abc") == d);
	KTEST_EXPECT_MEMEQ(t, d, "abc\0####", 8);
	KTEST_EXPECT(t, strcpy(d, "") == d);
	// Copying an empty string may change only the first byte, so the rest of the previous "abc"
	// must still be there.
	KTEST_EXPECT_MEMEQ(t, d, "\0bc\0####", 8);
	strcpy(d, "ab");
	KTEST_EXPECT(t, strcat(d, "cd") == d);
	KTEST_EXPECT_MEMEQ(t, d, "abcd\0###", 8);
	KTEST_EXPECT(t, strcat(d, "") == d);
	KTEST_EXPECT_STREQ(t, d, "abcd");
}

// Exactly -1, 0 or 1, comparing bytes as unsigned.
static void compares_return_sign_only(struct ktest *t)
{
	static const struct {
		const char *a, *b;
		size_t count;
		// The two results differ where count ends the comparison before the first difference:
		// "abc" and "abd" give -1 in full but 0 over two bytes. The rows with bytes of 0x80 and
		// above would change sign if char were compared as signed, and the last row checks that
		// nothing after a terminator is looked at.
		int cmp, ncmp;
	} cases[] = {
		{ "abc", "abc", 3, 0, 0 },
		{ "", "", 1, 0, 0 },
		{ "a", "\xff", 1, -1, -1 },
		{ "\xff", "a", 1, 1, 1 },
		{ "\x80", "\x7f", 1, 1, 1 },
		{ "abc", "abd", 3, -1, -1 },
		{ "abz", "aba", 3, 1, 1 },
		{ "abc", "abd", 2, -1, 0 },
		{ "ab", "abc", 5, -1, -1 },
		{ "abc", "ab", 5, 1, 1 },
		{ "a", "z", 0, -1, 0 },
		{ "az", "za", 1, -1, -1 },
		{ "abc\0x", "abc\0y", 5, 0, 0 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		KTEST_EXPECT_EQ(t, strcmp(cases[i].a, cases[i].b), cases[i].cmp);
		KTEST_EXPECT_EQ(t, strncmp(cases[i].a, cases[i].b, cases[i].count), cases[i].ncmp);
	}
}

static void searches(struct ktest *t)
{
	static const char s[] = "hello, world";
	// The zero at index 3 makes sure the memory searches do not stop at a terminator as the string
	// ones do.
	unsigned char bytes[10] = { 1, 2, 3, 0, 5, 6, 0xff, 8, 9, 10 };

	KTEST_EXPECT(t, strchr(s, 'o') == s + 4);
	KTEST_EXPECT(t, strchr(s, 'd') == s + 11);
	KTEST_EXPECT(t, strchr(s, 'z') == NULL);
	KTEST_EXPECT(t, strchr(s, 0) == s + 12);
	// The character is narrowed to char before comparing, so 'w' + 0x100 still finds the 'w' at
	// index 7.
	KTEST_EXPECT(t, strchr(s, 'w' + 0x100) == s + 7);

	KTEST_EXPECT_EQ(t, strlen(""), 0);
	KTEST_EXPECT_EQ(t, strlen(s), 12);
	KTEST_EXPECT_EQ(t, strnlen(s, 5), 5);
	KTEST_EXPECT_EQ(t, strnlen(s, 12), 12);
	KTEST_EXPECT_EQ(t, strnlen(s, 100), 12);
	KTEST_EXPECT_EQ(t, strnlen(s, 0), 0);

	KTEST_EXPECT(t, memchr(bytes, 0, 10) == bytes + 3);
	KTEST_EXPECT(t, memchr(bytes, 0xff, 10) == bytes + 6);
	KTEST_EXPECT(t, memchr(bytes, -1, 10) == bytes + 6);
	KTEST_EXPECT(t, memchr(bytes, 10, 10) == bytes + 9);
	KTEST_EXPECT(t, memchr(bytes, 10, 9) == NULL);
	KTEST_EXPECT(t, memchr(bytes, 42, 10) == NULL);
	KTEST_EXPECT(t, memchr(bytes, 1, 0) == NULL);

	KTEST_EXPECT(t, memscan(bytes, 5, 10) == bytes + 4);
	KTEST_EXPECT(t, memscan(bytes, 0xff, 10) == bytes + 6);
	KTEST_EXPECT(t, memscan(bytes, 42, 10) == bytes + 10);
	// The 10 lies at index 9, just outside the nine bytes searched, so this is the not-found
	// answer addr + size. With size 0 that answer is addr itself.
	KTEST_EXPECT(t, memscan(bytes, 10, 9) == bytes + 9);
	KTEST_EXPECT(t, memscan(bytes, 1, 0) == bytes);
}

static void strstr_positions(struct ktest *t)
{
	static const struct {
		const char *cs, *ct;
		// Rows such as "aab" in "aaab" begin with a partial match; the search has to resume one
		// byte after the failed start, not after the bytes already matched, or it would miss the
		// match at 1.
		int at;		// offset of the match, -1 for none
	} cases[] = {
		{ "hello", "", 0 },
		{ "", "", 0 },
		{ "", "a", -1 },
		{ "hello", "hello", 0 },
		{ "hello", "llo", 2 },
		{ "hello", "lo!", -1 },
		{ "hello", "hello!", -1 },
		{ "aaab", "aab", 1 },
		{ "abcabcabd", "abcabd", 3 },
		{ "xyxyz", "xyz", 2 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		char *r = strstr(cases[i].cs, cases[i].ct);
		int at = r ? (int)(r - cases[i].cs) : -1;
		KTEST_EXPECT_EQ(t, at, cases[i].at);
	}
}

static void digit_counts(struct ktest *t)
{
	static const struct {
		// A minus sign counts as a digit, so -10 gives 3. INT_MIN gives 11, ten digits and the
		// sign, and is the one value whose negation does not fit in an int; 1000000000 is the
		// largest power of ten that does fit.
		int val, digits;
	} cases[] = {
		{ 0, 1 }, { 9, 1 }, { 10, 2 }, { 99, 2 }, { 100, 3 }, { -1, 2 }, { -10, 3 },
		{ 999999999, 9 }, { 1000000000, 10 }, { INT_MAX, 10 }, { -999999999, 10 },
		{ INT_MIN, 11 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, num_digits(cases[i].val), cases[i].digits);
}

KTEST_SUITE(string_x86,
	    KTEST_CASE(memmove_overlaps_and_alignments),
	    KTEST_CASE(copies_disjoint),
	    KTEST_CASE(memset_fills_exactly),
	    KTEST_CASE(string_copies),
	    KTEST_CASE(compares_return_sign_only),
	    KTEST_CASE(searches),
	    KTEST_CASE(strstr_positions),
	    KTEST_CASE(digit_counts));
