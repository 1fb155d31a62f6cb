// Block copies between kernel and user memory on 32-bit x86. Every routine returns the number of
// bytes not transferred (0: complete). The double-underscore forms do no limit check: the caller
// checked the range with access_ok().
#pragma once

extern "C" {
unsigned long __copy_to_user_ll(void __user *to, const void *from, unsigned long n);
unsigned long __copy_from_user_ll(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nozero(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nocache(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from,
						 unsigned long n);
unsigned long __copy_user_intel(void __user *to, const void *from, unsigned long size);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
unsigned long __clear_user(void __user *to, unsigned long n);
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);
}

// For callers that may not sleep: a fault ends the copy; the destination tail is left alone.
static __always_inline unsigned long __copy_to_user_inatomic(void __user *to, const void *from,
							     unsigned long n)
{
	return __copy_to_user_ll(to, from, n);
}
static __always_inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from,
							       unsigned long n)
{
	return __copy_from_user_ll_nozero(to, from, n);
}

static __always_inline unsigned long __copy_to_user(void __user *to, const void *from,
						    unsigned long n)
{
	return __copy_to_user_ll(to, from, n);
}
static __always_inline unsigned long __copy_from_user(void *to, const void __user *from,
						      unsigned long n)
{
	return __copy_from_user_ll(to, from, n);
}
static __always_inline unsigned long __copy_from_user_nocache(void *to, const void __user *from,
							      unsigned long n)
{
	return __copy_from_user_ll_nocache(to, from, n);
}
static __always_inline unsigned long
__copy_from_user_inatomic_nocache(void *to, const void __user *from, unsigned long n)
{
	return __copy_from_user_ll_nocache_nozero(to, from, n);
}

static __always_inline unsigned long copy_to_user(void __user *to, const void *from,
						  unsigned long n)
{
	return _copy_to_user(to, from, n);
}
static __always_inline unsigned long copy_from_user(void *to, const void __user *from,
						    unsigned long n)
{
	return _copy_from_user(to, from, n);
}
