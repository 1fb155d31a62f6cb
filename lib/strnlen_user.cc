// Measuring a NUL-terminated string in user space, a word at a time. Every read is aligned, so a
// word never straddles a page: a fault means the string really runs into unreadable memory.
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <asm/user_string.h>

long strnlen_user(const char __user *str, long count)
{
	return user_strnlen(str, count);
}

long strlen_user(const char __user *str)
{
	return strnlen_user(str, ~0UL >> 1);
}
