// The allocating formatter: the text, the argument list used for both passes, and a block of
// exactly the measured size, shown at the allocator's largest block (kept free from start-up).
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>

static char *through_va_list(const char *fmt, ...)
{
	va_list args;
	char *p;

	va_start(args, fmt);
	p = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	return p;
}

static void formats_into_new_block(struct ktest *t)
{
	char *p = kasprintf(GFP_KERNEL, "%s-%d:%llx", "ab", 42, 0x123456789abcULL);
	KTEST_EXPECT_STREQ(t, p, "ab-42:123456789abc");
	kfree(p);

	// Both passes see the same arguments: the measuring pass must not use them up.
	p = through_va_list("%u/%s/%c/%lld", 7u, "xyz", 'q', -5LL);
	KTEST_EXPECT_STREQ(t, p, "7/xyz/q/-5");
	kfree(p);

	// An empty text is still a block of its own with a NUL in it.
	p = kasprintf(GFP_KERNEL, "%s", "");
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_EQ(t, p[0], '\0');
	kfree(p);

	// Longer than any buffer a caller would keep on its stack.
	p = kasprintf(GFP_KERNEL, "%5000d|", 1);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_EQ(t, strlen(p), 5001);
	KTEST_EXPECT_EQ(t, p[4999], '1');
	kfree(p);
}

// The largest block, taken at start-up for exact_size_and_failure in the runs that run it. On a
// small machine the test image leaves a few such blocks free at start-up, and frames that stay
// taken for good split every one of them before the case comes: the page tables of the
// memory-mapping area, which grows over whatever earlier cases mapped and freed, and the first
// frame of each new page-block type, which takes a largest block for itself.
static const unsigned int largest_order = KMALLOC_SHIFT_MAX - PAGE_SHIFT;
static struct page *largest_block;

static int __init kasprintf_take_largest_block(void)
{
	if (ktest_case_selected("kasprintf", "exact_size_and_failure"))
		largest_block = alloc_pages(GFP_KERNEL | __GFP_NOWARN, largest_order);
	return 0;
}
core_initcall(kasprintf_take_largest_block);

// A text of KMALLOC_MAX_SIZE - 1 characters fits the largest block exactly; one more character
// does not, and the result is NULL.
static void exact_size_and_failure(struct ktest *t)
{
	// The source need not be one block: only the result must be. Its frames are taken while the
	// block kept for the result is still held, so that they cannot split it.
	char *big = (char *)vmalloc(KMALLOC_MAX_SIZE);
	char *p;

	if (largest_block) {
		__free_pages(largest_block, largest_order);
		largest_block = NULL;
	}
	KTEST_ASSERT(t, big != NULL);
	memset(big, 'x', KMALLOC_MAX_SIZE - 1);
	big[KMALLOC_MAX_SIZE - 1] = '\0';

	p = kasprintf(GFP_KERNEL | __GFP_NOWARN, "%s", big);
	KTEST_EXPECT(t, p != NULL);
	if (p) {
		KTEST_EXPECT_EQ(t, p[KMALLOC_MAX_SIZE - 2], 'x');
		KTEST_EXPECT_EQ(t, p[KMALLOC_MAX_SIZE - 1], '\0');
		kfree(p);
	}
	p = kasprintf(GFP_KERNEL | __GFP_NOWARN, "%s!", big);
	KTEST_EXPECT(t, p == NULL);
	kfree(p);
	vfree(big);
}

KTEST_SUITE(kasprintf, KTEST_CASE(formats_into_new_block), KTEST_CASE(exact_size_and_failure));
