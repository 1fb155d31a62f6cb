// Heap sort and binary search on tables and random arrays.
#include <norvo/ktest.h>
#include <norvo/sort.h>
#include <norvo/bsearch.h>
#include <norvo/string.h>

static u32 xs_state;
static u32 xorshift32(void)
{
	u32 x = xs_state;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return xs_state = x;
}

static int cmp_calls;
static int cmp_int(const int *a, const int *b)
{
	cmp_calls++;
	return *a < *b ? -1 : *a > *b;
}

static void insertion_sort(int *a, int n)
{
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && a[j - 1] > a[j]; j--)
			swap(a[j - 1], a[j]);
}

static void sort_int_tables(struct ktest *t)
{
	static const struct {
		int n;
		int v[10];
	} cases[] = {
		{ 0, {} },
		{ 1, { 7 } },
		{ 2, { 2, 1 } },
		{ 3, { 1, 2, 3 } },
		{ 5, { 5, 4, 3, 2, 1 } },
		{ 6, { 3, 3, 1, 3, 1, 3 } },
		{ 7, { -1, 0x7fffffff, -0x7fffffff - 1, 0, 5, -5, 0 } },
		{ 10, { 9, 0, 8, 1, 7, 2, 6, 3, 5, 4 } },
	};

	for (auto &c : cases) {
		int got[10], want[10];
		memcpy(got, c.v, sizeof(got));
		memcpy(want, c.v, sizeof(want));
		insertion_sort(want, c.n);
		sort_array<int, cmp_int>(got, c.n);
		KTEST_EXPECT_MEMEQ(t, got, want, c.n * sizeof(int));
	}
}

// Nothing to do for 0 or 1 elements: the comparison must not even be called.
static void sort_trivial_sizes(struct ktest *t)
{
	int one = 42;
	cmp_calls = 0;
	sort_array<int, cmp_int>(&one, 1);
	sort_array<int, cmp_int>(nullptr, 0);
	KTEST_EXPECT_EQ(t, cmp_calls, 0);
	KTEST_EXPECT_EQ(t, one, 42);
}

// Elements of an odd size go through the byte-wise exchange; the payload must travel with the key.
struct rec3 {
	u8 key;
	u8 a, b;
};
static int cmp_rec3(const rec3 *x, const rec3 *y)
{
	return x->key - y->key;
}

static void sort_odd_element_size(struct ktest *t)
{
	rec3 r[64];
	xs_state = 0x1234567;
	for (int i = 0; i < 64; i++) {
		u8 k = (u8)(xorshift32() & 0xff);
		r[i] = { k, (u8)(k ^ 0x5a), (u8)~k };
	}
	sort_array<rec3, cmp_rec3>(r, 64);
	for (int i = 0; i < 64; i++) {
		KTEST_EXPECT_EQ(t, r[i].a, (u8)(r[i].key ^ 0x5a));
		KTEST_EXPECT_EQ(t, r[i].b, (u8)~r[i].key);
		if (i)
			KTEST_EXPECT_LE(t, r[i - 1].key, r[i].key);
	}
}

static int swap_calls;
static void counting_swap(void *a, void *b, int size)
{
	(void)size;
	int tmp = *(int *)a;
	*(int *)a = *(int *)b;
	*(int *)b = tmp;
	swap_calls++;
}

static int cmp_int_void(const void *a, const void *b)
{
	return cmp_int((const int *)a, (const int *)b);
}

// A caller's own exchange replaces the built-in one.
static void sort_custom_swap(struct ktest *t)
{
	int v[] = { 4, 3, 2, 1 };
	swap_calls = 0;
	sort(v, 4, sizeof(int), cmp_int_void, counting_swap);
	KTEST_EXPECT_GT(t, swap_calls, 0);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, v[i], i + 1);
}

// Random and adversarial inputs: result equals a reference sort, comparisons stay O(n log n).
static void sort_large_bounded(struct ktest *t)
{
	enum { N = 2000, LOG2N = 11 };
	static int got[N], want[N];

	for (int pattern = 0; pattern < 4; pattern++) {
		xs_state = 0xdeadbeef + pattern;
		for (int i = 0; i < N; i++) {
			switch (pattern) {
			case 0: got[i] = (int)xorshift32(); break;
			case 1: got[i] = i; break;
			case 2: got[i] = N - i; break;
			default: got[i] = (int)(xorshift32() % 7); break;
			}
		}
		memcpy(want, got, sizeof(got));
		insertion_sort(want, N);
		cmp_calls = 0;
		sort_array<int, cmp_int>(got, N);
		KTEST_EXPECT_MEMEQ(t, got, want, sizeof(got));
		KTEST_EXPECT_LE(t, cmp_calls, 2 * N * LOG2N);
	}
}

struct keyed {
	int key;
	const char *name;
};
static int cmp_key(const int *key, const keyed *e)
{
	return *key < e->key ? -1 : *key > e->key;
}

static keyed *find_keyed(int key, keyed *table, size_t n)
{
	return bsearch_array<int, keyed, cmp_key>(&key, table, n);
}

static void bsearch_table(struct ktest *t)
{
	static keyed table[] = { { 1, "one" }, { 3, "three" }, { 5, "five" }, { 7, "seven" },
				 { 9, "nine" }, { 11, "eleven" }, { 13, "thirteen" } };
	static const struct {
		int key;
		int index; // -1: not found
	} cases[] = {
		{ 1, 0 }, { 3, 1 }, { 7, 3 }, { 13, 6 }, { 0, -1 }, { 2, -1 }, { 12, -1 }, { 14, -1 },
	};

	for (auto &c : cases) {
		keyed *e = find_keyed(c.key, table, ARRAY_SIZE(table));
		KTEST_EXPECT_EQ(t, (long)e, c.index < 0 ? 0 : (long)&table[c.index]);
	}
	// Every prefix length, so the halving is exercised on odd and even ranges.
	for (size_t n = 0; n <= ARRAY_SIZE(table); n++)
		for (size_t i = 0; i < ARRAY_SIZE(table); i++) {
			keyed *e = find_keyed(table[i].key, table, n);
			KTEST_EXPECT_EQ(t, (long)e, i < n ? (long)&table[i] : 0);
		}
}

// Among equal elements the first one the halving lands on is returned, not the first in order.
static void bsearch_duplicates_and_empty(struct ktest *t)
{
	static keyed dup[] = { { 1, "a" }, { 2, "b" }, { 2, "c" }, { 2, "d" }, { 3, "e" } };
	static keyed run[] = { { 2, "a" }, { 2, "b" }, { 2, "c" }, { 2, "d" },
			       { 2, "e" }, { 2, "f" }, { 3, "g" }, { 4, "h" } };
	KTEST_EXPECT_EQ(t, (long)find_keyed(2, dup, 5), (long)&dup[2]);
	KTEST_EXPECT_EQ(t, (long)find_keyed(2, run, 8), (long)&run[4]);
	KTEST_EXPECT_EQ(t, (long)find_keyed(2, dup, 0), 0);
}

KTEST_SUITE(sort, KTEST_CASE(sort_int_tables), KTEST_CASE(sort_trivial_sizes),
	    KTEST_CASE(sort_odd_element_size), KTEST_CASE(sort_custom_swap),
	    KTEST_CASE(sort_large_bounded), KTEST_CASE(bsearch_table),
	    KTEST_CASE(bsearch_duplicates_and_empty));
