// Copying a NUL-terminated string in from user space, a word at a time. The thread's address
// limit is the only range check; faults come back through the exception table.
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <asm/user_string.h>

// The word loop reads unaligned words and may run onto a page that is not there: it then hands
// over to the byte loop at the same offset, which finds out exactly where the string stops being
// readable. Word stores may write up to three bytes past the terminator, never past dst + count.
static long do_strncpy_from_user(char *dst, const char __user *src, long count, unsigned long max)
{
	long res = 0;

	while (max >= sizeof(unsigned long)) {
		unsigned long c;

		if (__get_user_nocheck(&c, (const unsigned long __user *)(src + res)))
			break;
		__builtin_memcpy(dst + res, &c, sizeof(c));
		if (unsigned long zero = user_string_zero_bits(c))
			return res + user_string_zero_index(zero);
		res += sizeof(unsigned long);
		max -= sizeof(unsigned long);
	}
	while (max) {
		char c;

		if (__get_user_nocheck(&c, src + res))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return res;
		res++;
		max--;
	}
	// Stopped by count, the copy is complete but unterminated; stopped by the limit, it failed.
	if (res >= count)
		return res;
	return -EFAULT;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)src;
	long ret;

	if (count <= 0)
		return 0;
	if (src_addr >= max_addr)
		return -EFAULT;
	unsigned long max = min(max_addr - src_addr, (unsigned long)count);
	stac();
	ret = do_strncpy_from_user(dst, src, count, max);
	clac();
	return ret;
}
