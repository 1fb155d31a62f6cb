// The allocating formatter: the text, the argument list used for both passes, and a block of
// exactly the measured size, shown at the allocator's largest block.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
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

// A text of KMALLOC_MAX_SIZE - 1 characters fits the largest block exactly; one more character
// does not, and the result is NULL.
static void exact_size_and_failure(struct ktest *t)
{
	// The source need not be one block: only the result must be, and a small machine may not
	// have two free blocks of the largest size.
	char *big = (char *)vmalloc(KMALLOC_MAX_SIZE);
	char *p;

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
