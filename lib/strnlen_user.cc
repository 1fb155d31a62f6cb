// Measuring a NUL-terminated string in user space, a word at a time. Every read is aligned, so a
// word never straddles a page: a fault means the string really runs into unreadable memory.
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include "user_string.h"

// The first word starts up to three bytes before str; those bytes are forced non-zero so they
// cannot end the string, and are taken off every count.
static long do_strnlen_user(const char __user *str, long count, unsigned long max)
{
	const unsigned long __user *src;
	unsigned long align = (unsigned long)str & (sizeof(unsigned long) - 1);
	unsigned long res = 0, c;

	src = (const unsigned long __user *)(str - align);
	max += align;
	if (__get_user_nocheck(&c, src))
		return 0;
	c |= (1UL << (8 * align)) - 1;
	for (;;) {
		if (unsigned long zero = user_string_zero_bits(c))
			return (long)(res + user_string_zero_index(zero) + 1 - align);
		res += sizeof(unsigned long);
		if (max <= sizeof(unsigned long))
			break;
		max -= sizeof(unsigned long);
		if (__get_user_nocheck(&c, src + res / sizeof(unsigned long)))
			return 0;
	}
	res -= align;
	// Reaching count means "longer than count"; reaching the limit first means no string.
	if (res >= (unsigned long)count)
		return count + 1;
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
