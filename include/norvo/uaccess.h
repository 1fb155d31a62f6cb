// User-memory access for the whole kernel: the architecture's checked accessors plus the string
// readers and the user-copy size check. Everything from user space passes through here.
#pragma once
#include <norvo/types.h>
#include <asm/uaccess.h>

extern "C" {
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long count);
long strlen_user(const char __user *str);
void copy_from_user_overflow(void);
void *memdup_user(const void __user *src, size_t len);
char *strndup_user(const char __user *s, long n);
// Copies that may meet an unmapped kernel address: 0, or -EFAULT where the copy stopped.
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
}
