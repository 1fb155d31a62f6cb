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
}
