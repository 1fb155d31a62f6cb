// The Internet checksum's assembly routines (checksum_32.S) and the copy-and-sum wrappers built
// on them. Every routine returns a 32-bit ones'-complement partial sum; csum_fold() turns one
// into the 16-bit checksum.
//
// The trust boundary of the user-copy wrappers is here: they check the user range against the
// thread's limit before the copy, and a fault during it comes back through *err_ptr, never as an
// oops.
#pragma once
#include <norvo/compiler.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/types.h>
#include <asm/uaccess.h>

// A 32-bit ones'-complement partial sum, and a checksum folded to 16 bits.
typedef u32 __wsum;
typedef u16 __sum16;

extern "C" {
// sum plus the bytes of [buff, buff + len), as a partial sum.
asmlinkage __wsum csum_partial(const void *buff, int len, __wsum sum);

// Copies len bytes from src to dst and returns their partial sum added to sum. Either side may
// be user memory: a fault reading src stores -EFAULT through src_err_ptr and clears all of dst;
// a fault writing dst stores -EFAULT through dst_err_ptr. The codes are written only on a fault,
// so the caller presets them.
asmlinkage __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
					    int *src_err_ptr, int *dst_err_ptr);
}

// Kernel to kernel: nothing can fault that the caller has to hear about.
static inline __wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	int unused = 0;

	return csum_partial_copy_generic(src, dst, len, sum, &unused, &unused);
}

// From user memory. A range the limit refuses, or a fault during the copy, stores -EFAULT
// through err_ptr and leaves dst all zeros, so no stale kernel data follows a failed copy.
static inline __wsum csum_and_copy_from_user(const void __user *src, void *dst, int len,
					     __wsum sum, int *err_ptr)
{
	int dst_err = 0;

	if (unlikely(len < 0 || !access_ok(VERIFY_READ, src, len))) {
		if (len > 0)
			memset(dst, 0, len);
		*err_ptr = -EFAULT;
		return sum;
	}
	return csum_partial_copy_generic((__force const void *)src, dst, len, sum, err_ptr,
					 &dst_err);
}

// To user memory. A range the limit refuses, or a fault during the copy, stores -EFAULT
// through err_ptr; the sum then covers only what was stored before the fault.
static inline __wsum csum_and_copy_to_user(const void *src, void __user *dst, int len,
					   __wsum sum, int *err_ptr)
{
	int src_err = 0;

	if (unlikely(len < 0 || !access_ok(VERIFY_WRITE, dst, len))) {
		*err_ptr = -EFAULT;
		return sum;
	}
	return csum_partial_copy_generic(src, (__force void *)dst, len, sum, &src_err, err_ptr);
}
