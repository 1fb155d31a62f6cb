// Copies into device memory in 32-bit stores, for registers that take nothing wider.
#include <asm/io.h>
#include <norvo/bug.h>

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
	u32 __iomem *dst = (u32 __iomem *)to;
	const u32 *src = (const u32 *)from;
	const u32 *end = src + count;

	while (src < end)
		__raw_writel(*src++, dst++);
}

// Each 64-bit unit as two 32-bit stores. A count whose 32-bit units do not fit in size_t
// describes more memory than exists: nothing is written.
void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	size_t words;

	if (WARN_ON_ONCE(__builtin_mul_overflow(count, 2, &words)))
		return;
	__iowrite32_copy(to, from, words);
}
