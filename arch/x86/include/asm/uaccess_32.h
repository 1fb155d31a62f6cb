// Block copies between kernel and user memory on 32-bit x86. Every routine returns the number of
// bytes not transferred (0: complete). The double-underscore forms do no limit check: the caller
// checked the range with access_ok().
#pragma once
#include <norvo/string.h>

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

// Fewer than 8 bytes go as one string move, which is all the out-of-line copy would do with
// them: in line, a read or write of a few bytes makes no call. A fault leaves in ecx what the
// move had left.
static constexpr unsigned long COPY_USER_SHORT = 8;

static __always_inline unsigned long __copy_user_short(void *to, const void *from,
						       unsigned long n)
{
	stac();
	asm volatile("1:	rep movsb\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : "+c"(n), "+D"(to), "+S"(from)
		     :
		     : "memory");
	clac();
	return n;
}

static __always_inline unsigned long __copy_to_user_small(void __user *to, const void *from,
							  unsigned long n)
{
	if (n < COPY_USER_SHORT)
		return __copy_user_short((void *)to, from, n);
	return __copy_to_user_ll(to, from, n);
}

// The destination's uncopied tail is cleared, as by every zeroing copy.
static __always_inline unsigned long __copy_from_user_small(void *to, const void __user *from,
							    unsigned long n)
{
	unsigned long left;

	if (n >= COPY_USER_SHORT)
		return __copy_from_user_ll(to, from, n);
	left = __copy_user_short(to, (const void *)from, n);
	if (unlikely(left))
		memset((char *)to + (n - left), 0, left);
	return left;
}

// __copy_from_user_small for a caller that reads nothing of the destination past what was copied
// when the copy faults: the uncopied tail is left as it was.
static __always_inline unsigned long __copy_from_user_small_nozero(void *to,
								   const void __user *from,
								   unsigned long n)
{
	if (n >= COPY_USER_SHORT)
		return __copy_from_user_ll_nozero(to, from, n);
	return __copy_user_short(to, (const void *)from, n);
}

// Copies from user memory in line for loops of short pieces (exec's argument strings): words,
// then the last bytes, without first aligning the destination, which pays only for long copies;
// from COPY_USER_INLINE bytes on, the out-of-line copy. What a fault leaves counts the word that
// faulted and all after it; the destination's uncopied part is left as it was.
static constexpr unsigned long COPY_USER_INLINE = 64;

// The in-line copy itself, for a caller that has chosen it for a block of any length (a short
// one: the moves are not aligned).
static __always_inline unsigned long __copy_from_user_words(void *to, const void __user *from,
							    unsigned long n)
{
	unsigned long left = n / 4, tail = n % 4;

	stac();
	asm volatile("1:	rep movsl\n"
		     "	movl %3, %0\n"
		     "2:	rep movsb\n"
		     "3:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "4:	leal (%3, %0, 4), %0\n"
		     "	jmp 3b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 4b) _ASM_EXTABLE(2b, 3b)
		     : "+c"(left), "+D"(to), "+S"(from)
		     : "r"(tail)
		     : "memory");
	clac();
	return left;
}

static __always_inline unsigned long __copy_from_user_inline(void *to, const void __user *from,
							     unsigned long n)
{
	if (n >= COPY_USER_INLINE)
		return __copy_from_user_ll_nozero(to, from, n);
	return __copy_from_user_words(to, from, n);
}

// A block of whole words to user memory, both sides word aligned, as one string move in line:
// for a few dozen words the out-of-line copy's size and alignment tests and its frame cost more
// than the move. Returns the words not copied (a fault counts the word that faulted).
static __always_inline unsigned long __copy_to_user_words(void __user *to, const void *from,
							  unsigned long words)
{
	stac();
	asm volatile("1:	rep movsl\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : "+c"(words), "+D"(to), "+S"(from)
		     :
		     : "memory");
	clac();
	return words;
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
