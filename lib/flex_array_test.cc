// Flexible arrays: where elements live (base or parts), the size limits, the free marker, clear
// and shrink, preallocation ranges, and that everything allocated is given back.
#include <norvo/ktest.h>
#include <norvo/flex_array.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ktest_mem.h>

static void alloc_limits(struct ktest *t)
{
	static const struct {
		int element_size;
		unsigned int total;
		bool ok;
	} cases[] = {
		{ 8, 500, true }, { 8, 1019 * 512, true }, { 8, 1019 * 512 + 1, false },
		{ 1, 1019 * 4096, true }, { 4096, 1019, true }, { 4096, 1020, false },
		{ 4097, 0, true },	// larger than a part: only an empty array
		{ 4097, 1, false },
		{ 0, 10, false },	// no element size: refused, nothing to divide by
		{ 0, 0, false }, { -4, 10, false },
	};
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct flex_array *fa = flex_array_alloc(c.element_size, c.total, GFP_KERNEL);
		if ((fa != NULL) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "size %d total %u: %s", c.element_size,
				   c.total, fa ? "allocated" : "refused");
		t->checks++;
		if (fa) {
			KTEST_EXPECT_EQ(t, fa->elems_per_part, 4096 / c.element_size);
			flex_array_free(fa);
		}
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void elements_in_base(struct ktest *t)
{
	struct flex_array *fa = flex_array_alloc(8, 500, GFP_KERNEL);
	u64 v = 0x1122334455667788ULL;

	KTEST_ASSERT(t, fa != NULL);
	KTEST_EXPECT(t, flex_array_get(fa, 0) == (void *)&fa->parts[0]);
	KTEST_EXPECT(t, flex_array_get(fa, 499) == (char *)&fa->parts[0] + 499 * 8);
	KTEST_EXPECT(t, flex_array_get(fa, 500) == NULL);
	// Never written: the free marker.
	KTEST_EXPECT_EQ(t, *(u8 *)flex_array_get(fa, 17), 0x6c);
	KTEST_EXPECT_EQ(t, flex_array_put(fa, 499, &v, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 499), v);
	KTEST_EXPECT_EQ(t, flex_array_put(fa, 500, &v, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 500, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 0);
	KTEST_EXPECT_EQ(t, flex_array_clear(fa, 499), 0);
	KTEST_EXPECT_EQ(t, *(u8 *)flex_array_get(fa, 499), 0x6c);
	flex_array_free(fa);

	fa = flex_array_alloc(8, 500, GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, fa != NULL);
	KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 250), 0);
	flex_array_free(fa);
}

static void elements_in_parts(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct flex_array *fa;
	u64 v = 42;

	ktest_mem_take(&before);
	fa = flex_array_alloc(8, 600, GFP_KERNEL);
	KTEST_ASSERT(t, fa != NULL);
	KTEST_EXPECT_EQ(t, fa->elems_per_part, 512);
	KTEST_EXPECT(t, flex_array_get(fa, 0) == NULL);	// no part yet

	KTEST_EXPECT_EQ(t, flex_array_put(fa, 511, &v, GFP_KERNEL), 0);
	KTEST_EXPECT(t, fa->parts[0] != NULL);
	KTEST_EXPECT(t, fa->parts[1] == NULL);
	KTEST_EXPECT(t, flex_array_get(fa, 511) == (char *)fa->parts[0] + 511 * 8);
	KTEST_EXPECT(t, flex_array_get(fa, 512) == NULL);
	KTEST_EXPECT_EQ(t, flex_array_clear(fa, 512), -EINVAL);

	v = 43;
	KTEST_EXPECT_EQ(t, flex_array_put(fa, 512, &v, GFP_KERNEL), 0);
	KTEST_EXPECT(t, flex_array_get(fa, 512) == (void *)fa->parts[1]);
	KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 511), 42);
	KTEST_EXPECT_EQ(t, *(u64 *)flex_array_get(fa, 512), 43);
	KTEST_EXPECT_EQ(t, *(u8 *)flex_array_get(fa, 599), 0x6c);

	// Clearing every element of part 1 lets shrink free it; part 0 keeps a live element.
	KTEST_EXPECT_EQ(t, flex_array_clear(fa, 512), 0);
	KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 1);
	KTEST_EXPECT(t, fa->parts[1] == NULL);
	KTEST_EXPECT(t, fa->parts[0] != NULL);
	KTEST_EXPECT_EQ(t, flex_array_clear(fa, 511), 0);
	KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 1);
	KTEST_EXPECT_EQ(t, flex_array_clear(fa, 600), -ENOSPC);
	flex_array_free(fa);

	// Pointers stored as elements.
	fa = flex_array_alloc(sizeof(void *), 5000, GFP_KERNEL);
	KTEST_ASSERT(t, fa != NULL);
	void *p = fa;
	KTEST_EXPECT_EQ(t, flex_array_put_ptr(fa, 4999, p, GFP_KERNEL), 0);
	KTEST_EXPECT(t, flex_array_get_ptr(fa, 4999) == fa);
	KTEST_EXPECT(t, flex_array_get_ptr(fa, 0) == NULL);
	flex_array_free(fa);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void prealloc_ranges(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct flex_array *fa;

	ktest_mem_take(&before);
	fa = flex_array_alloc(8, 2000, GFP_KERNEL);
	KTEST_ASSERT(t, fa != NULL);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 2000, 1, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 1999, 2, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 5, 0xfffffffeu, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 5, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT(t, fa->parts[i] == NULL);

	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 500, 600, GFP_KERNEL), 0);	// 500..1099
	KTEST_EXPECT(t, fa->parts[0] != NULL && fa->parts[1] != NULL && fa->parts[2] != NULL);
	KTEST_EXPECT(t, fa->parts[3] == NULL);
	// Preallocated parts are all free space until written.
	KTEST_EXPECT_EQ(t, flex_array_shrink(fa), 3);
	KTEST_EXPECT_EQ(t, flex_array_prealloc(fa, 1999, 1, GFP_KERNEL), 0);
	KTEST_EXPECT(t, fa->parts[3] != NULL);
	flex_array_free(fa);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(flex_array, KTEST_CASE(alloc_limits), KTEST_CASE(elements_in_base),
	    KTEST_CASE(elements_in_parts), KTEST_CASE(prealloc_ranges));
