// Measuring a NUL-terminated string in user space, a word at a time. Every read is aligned, so a
// word never straddles a page: a fault means the string really runs into unreadable memory.
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <asm/user_string.h>

// The bytes of a word that lie before a string starting `index` bytes into it (little-endian).
static constexpr unsigned long bytes_before[sizeof(unsigned long)] = { 0, 0xff, 0xffff, 0xffffff };

// The first word starts up to three bytes before str; those bytes are forced non-zero so they
// cannot end the string, and are taken off every count. The words to read, ceil(max / 4) of them,
// are fixed before the loop, so that a word costs one bound test beside the zero test. The mask
// comes from a table rather than a shift, which would tie up ecx and push the loop's state onto
// the stack.
static long do_strnlen_user(const char __user *str, long count, unsigned long max)
{
	unsigned long align = (unsigned long)str & (sizeof(unsigned long) - 1);
	const unsigned long __user *src = (const unsigned long __user *)(str - align);
	const unsigned long __user *last;
	unsigned long c, zero;

	max += align;
	last = src + (max - 1) / sizeof(unsigned long);
	user_string_load_word(c, src, fault);
	c |= bytes_before[align];
	while (!(zero = user_string_zero_bits(c))) {
		if (src == last) {
			// Reaching count means "longer than count"; reaching the limit first means
			// no string.
			unsigned long res = (unsigned long)last + sizeof(*last) - (unsigned long)str;

			return res >= (unsigned long)count ? count + 1 : 0;
		}
		++src;
		user_string_load_word(c, src, fault);
	}
	return (long)((unsigned long)src - (unsigned long)str + user_string_zero_index(zero) + 1);
fault:
	return 0;
}

long strnlen_user(const char __user *str, long count)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)str;
	long ret;

	if (count <= 0)
		return 0;
	if (src_addr >= max_addr)
		return 0;
	unsigned long max = min(max_addr - src_addr, (unsigned long)count);
	stac();
	ret = do_strnlen_user(str, count, max);
	clac();
	return ret;
}

long strlen_user(const char __user *str)
{
	return strnlen_user(str, ~0UL >> 1);
}
