// Block copies and clearing of user memory on 32-bit x86.
//
// Every instruction that touches the user side has an exception-table record; a fault resumes
// with the count register holding the bytes not transferred. The zeroing variants then clear the
// kernel destination from the first byte not counted as copied, so a caller never sees stale
// bytes there. Two copy loops exist: the string moves (small or co-aligned blocks) and an
// unrolled 64-byte loop that processors named in movsl_mask move faster when source and
// destination disagree in the masked low bits.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/export.h>
#include <asm/processor.h>

// The string-move copy. Small blocks go byte by byte; larger ones first align the destination to
// 8 bytes, then move words, then the last bytes. On a fault ecx is what the interrupted run had
// left; the stubs add whatever the runs after it would have moved.
static __always_inline unsigned long copy_user_string(void *to, const void *from, unsigned long n,
						      char **end)
{
	unsigned long d1, d2;
	char *d0;

	asm volatile("	cmpl $7, %0\n"
		     "	jbe 1f\n"
		     "	movl %1, %0\n"
		     "	negl %0\n"
		     "	andl $7, %0\n"
		     "	subl %0, %3\n"
		     "4:	rep movsb\n"
		     "	movl %3, %0\n"
		     "	shrl $2, %0\n"
		     "	andl $3, %3\n"
		     "0:	rep movsl\n"
		     "	movl %3, %0\n"
		     "1:	rep movsb\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "5:	addl %3, %0\n"
		     "	jmp 2b\n"
		     "3:	leal (%3, %0, 4), %0\n"
		     "	jmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(4b, 5b) _ASM_EXTABLE(0b, 3b) _ASM_EXTABLE(1b, 2b)
		     : "=&c"(n), "=&D"(d0), "=&S"(d1), "=r"(d2)
		     : "3"(n), "0"(n), "1"(to), "2"(from)
		     : "memory");
	*end = d0;
	return n;
}

// One 8-byte pair of the unrolled loop: two loads, then two stores (movl or movnti). Any fault in
// a block resumes at the loop's exit with the count as it was at the block's start.
#define UNROLL_PAIR(off, st)                                                  \
	"1:	movl " #off "(%2), %%eax\n"                                    \
	"2:	movl " #off "+4(%2), %%edx\n"                                  \
	"3:	" st " %%eax, " #off "(%1)\n"                                  \
	"4:	" st " %%edx, " #off "+4(%1)\n"                                \
	_ASM_EXTABLE(1b, 99f) _ASM_EXTABLE(2b, 99f) _ASM_EXTABLE(3b, 99f) \
		_ASM_EXTABLE(4b, 99f)

#define UNROLLED_COPY(st)                                                       \
	asm volatile("	cmpl $63, %0\n"                                         \
		     "	jbe 20f\n"                                              \
		     "10:\n"                                                    \
		     "5:	movl 32(%2), %%eax\n"                            \
		     "	cmpl $67, %0\n"                                         \
		     "	jbe 11f\n"                                              \
		     "6:	movl 64(%2), %%eax\n"                            \
		     "11:\n" _ASM_EXTABLE(5b, 99f) _ASM_EXTABLE(6b, 99f)         \
		     UNROLL_PAIR(0, st) UNROLL_PAIR(8, st) UNROLL_PAIR(16, st)   \
		     UNROLL_PAIR(24, st) UNROLL_PAIR(32, st) UNROLL_PAIR(40, st) \
		     UNROLL_PAIR(48, st) UNROLL_PAIR(56, st)                     \
		     "	addl $64, %2\n"                                         \
		     "	addl $64, %1\n"                                         \
		     "	subl $64, %0\n"                                         \
		     "	cmpl $63, %0\n"                                         \
		     "	ja 10b\n"                                               \
		     "20:	movl %0, %%eax\n"                                \
		     "	shrl $2, %0\n"                                          \
		     "	andl $3, %%eax\n"                                       \
		     "21:	rep movsl\n"                                     \
		     "	movl %%eax, %0\n"                                       \
		     "22:	rep movsb\n"                                     \
		     "99:\n"                                                    \
		     ".pushsection .fixup, \"ax\"\n"                            \
		     "23:	leal (%%eax, %0, 4), %0\n"                       \
		     "	jmp 99b\n"                                              \
		     ".popsection\n" _ASM_EXTABLE(21b, 23b) _ASM_EXTABLE(22b, 99b) \
		     : "=&c"(size), "=&D"(d0), "=&S"(d1)                        \
		     : "0"(size), "1"(to), "2"(from)                            \
		     : "eax", "edx", "memory")

static __always_inline unsigned long copy_user_unrolled(void *to, const void *from,
							unsigned long size, char **end)
{
	unsigned long d1;
	char *d0;
	UNROLLED_COPY("movl");
	*end = d0;
	return size;
}

static __always_inline unsigned long copy_user_unrolled_nocache(void *to, const void *from,
								unsigned long size)
{
	unsigned long d1;
	char *d0;
	UNROLLED_COPY("movnti");
	// Non-temporal stores are weakly ordered: make them visible before anyone reads the data.
	asm volatile("sfence" ::: "memory");
	return size;
}

// The unrolled loop pays off only when the string moves would run misaligned.
static __always_inline bool movsl_is_ok(const void *a, const void *b, unsigned long n)
{
	return n < 64 || !(((unsigned long)a ^ (unsigned long)b) & movsl_mask.mask);
}

static __always_inline void zero_tail(void *to, unsigned long n, unsigned long left)
{
	if (left)
		memset((char *)to + (n - left), 0, left);
}

// Both loops leave the destination register at the first byte they count as not copied, so the
// zeroing copy needs neither its arguments nor a frame to keep them in; the rare clearing is a
// tail call.
static noinline unsigned long zero_rest(char *end, unsigned long left)
{
	memset(end, 0, left);
	return left;
}

unsigned long __copy_user_intel(void __user *to, const void *from, unsigned long size)
{
	char *end;

	stac();
	size = copy_user_unrolled((void *)to, from, size, &end);
	clac();
	return size;
}
EXPORT_SYMBOL(__copy_user_intel);

static __always_inline unsigned long copy_to_user_ll(void __user *to, const void *from,
						     unsigned long n)
{
	char *end;

	stac();
	if (movsl_is_ok((const void *)to, from, n))
		n = copy_user_string((void *)to, from, n, &end);
	else
		n = copy_user_unrolled((void *)to, from, n, &end);
	clac();
	return n;
}

unsigned long __copy_to_user_ll(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user_ll(to, from, n);
}
EXPORT_SYMBOL(__copy_to_user_ll);

// *end: where the destination register stopped, the first byte not counted as copied.
static __always_inline unsigned long copy_from_user_ll(void *to, const void __user *from,
						       unsigned long n, char **end)
{
	stac();
	if (movsl_is_ok(to, (const void *)from, n))
		n = copy_user_string(to, (const void *)from, n, end);
	else
		n = copy_user_unrolled(to, (const void *)from, n, end);
	clac();
	return n;
}

unsigned long __copy_from_user_ll_nozero(void *to, const void __user *from, unsigned long n)
{
	char *end;

	return copy_from_user_ll(to, from, n, &end);
}
EXPORT_SYMBOL(__copy_from_user_ll_nozero);

// Every write's copy comes through here: the copy inline, not a second call.
notrace unsigned long __copy_from_user_ll(void *to, const void __user *from, unsigned long n)
{
	char *end;
	unsigned long left = copy_from_user_ll(to, from, n, &end);

	if (unlikely(left))
		return zero_rest(end, left);
	return left;
}
EXPORT_SYMBOL(__copy_from_user_ll);

unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from,
						 unsigned long n)
{
	char *end;

	stac();
	// movnti needs SSE2; below 65 bytes the set-up costs more than the cache it would spare.
	if (n > 64 && boot_cpu_has(X86_FEATURE_XMM2))
		n = copy_user_unrolled_nocache(to, (const void *)from, n);
	else
		n = copy_user_string(to, (const void *)from, n, &end);
	clac();
	return n;
}
EXPORT_SYMBOL(__copy_from_user_ll_nocache_nozero);

unsigned long __copy_from_user_ll_nocache(void *to, const void __user *from, unsigned long n)
{
	unsigned long left = __copy_from_user_ll_nocache_nozero(to, from, n);
	zero_tail(to, n, left);
	return left;
}
EXPORT_SYMBOL(__copy_from_user_ll_nocache);

// The copy is inline here: the records most calls hand out (stat, times, small structures) move
// in fewer instructions than a second call's frame takes.
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	unsigned long limit = user_addr_max();

	// access_ok() in 32-bit arithmetic, which leaves the copy its registers.
	if (likely(n <= limit && (unsigned long)to <= limit - n))
		n = copy_to_user_ll(to, from, n);
	return n;
}
EXPORT_SYMBOL(_copy_to_user);

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (access_ok(VERIFY_READ, from, n))
		n = __copy_from_user_ll(to, from, n);
	else
		memset(to, 0, n);
	return n;
}
EXPORT_SYMBOL(_copy_from_user);

// Words, then bytes; a fault in the word run also counts the byte run that never started.
unsigned long __clear_user(void __user *to, unsigned long n)
{
	unsigned long d0, d1;

	stac();
	asm volatile("0:	rep stosl\n"
		     "	movl %2, %0\n"
		     "1:	rep stosb\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "3:	leal (%2, %0, 4), %0\n"
		     "	jmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(0b, 3b) _ASM_EXTABLE(1b, 2b)
		     : "=&c"(n), "=&D"(d0), "=&r"(d1)
		     : "a"(0), "0"(n / 4), "1"(to), "2"(n & 3)
		     : "memory");
	clac();
	return n;
}
EXPORT_SYMBOL(__clear_user);

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (access_ok(VERIFY_WRITE, to, n))
		n = __clear_user(to, n);
	return n;
}
EXPORT_SYMBOL(clear_user);

// For NMI and interrupt context: the fixed user limit, never the thread's (an interrupted kernel
// thread may have raised it), and no sleeping on a fault.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
	unsigned long left;

	if (!__range_ok((unsigned long)from, n, USER_DS.seg))
		return n;
	pagefault_disable();
	left = __copy_from_user_ll_nozero(to, from, n);
	pagefault_enable();
	return left;
}
EXPORT_SYMBOL(copy_from_user_nmi);

// The single-value routines of getuser.S and putuser.S: an assembly file carries no export
// records of its own.
EXPORT_SYMBOL(__get_user_1);
EXPORT_SYMBOL(__get_user_2);
EXPORT_SYMBOL(__get_user_4);
EXPORT_SYMBOL(__get_user_8);
EXPORT_SYMBOL(__put_user_1);
EXPORT_SYMBOL(__put_user_2);
EXPORT_SYMBOL(__put_user_4);
EXPORT_SYMBOL(__put_user_8);
