// Reaching memory at addresses that came from a user program. Every access is checked against the
// running thread's addr_limit, opens the SMAP override only around itself, and carries an
// exception-table record so that a fault ends the access with an error instead of an oops.
//
// The trust boundary is here: a caller hands in an address it got from outside and gets back
// 0/-EFAULT (single values) or the count of bytes not transferred (blocks).
#pragma once
#include <norvo/compiler.h>
#include <norvo/errno.h>
#include <norvo/types.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/thread_info.h>


#define VERIFY_READ 0
#define VERIFY_WRITE 1

typedef struct {
	unsigned long seg;
} mm_segment_t;

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })
// The user limit is the start of kernel space; the kernel limit lets the same accessors reach
// every address (used around kernel reads and writes through user-pointer interfaces).
#define USER_DS MAKE_MM_SEG(PAGE_OFFSET)
#define KERNEL_DS MAKE_MM_SEG(0xFFFFFFFFUL)

static __always_inline mm_segment_t get_fs(void) { return MAKE_MM_SEG(current_thread_info()->addr_limit); }
static __always_inline mm_segment_t get_ds(void) { return KERNEL_DS; }
static __always_inline void set_fs(mm_segment_t fs) { current_thread_info()->addr_limit = fs.seg; }
#define segment_eq(a, b) ((a).seg == (b).seg)
#define user_addr_max() (current_thread_info()->addr_limit)

// [addr, addr + size) must neither wrap nor end above the limit; ending exactly at it is fine.
// In 32-bit arithmetic, the carry telling the wrap: the sum in 64 bits took this machine a
// register pair and spills. A size the compiler knows, of a page at most, is below every limit
// (the lowest, the user one, is the start of kernel space): the range then fits exactly when
// addr is at most limit - size, one comparison with no wrap to test.
static __always_inline bool __range_ok(unsigned long addr, unsigned long size, unsigned long limit)
{
	if (__builtin_constant_p(size) && size <= PAGE_SIZE)
		return addr <= limit - size;

	unsigned long end = addr + size;

	return end >= addr && end <= limit;
}
#define access_ok(type, addr, size) \
	((void)(type), __range_ok((unsigned long)(addr), (unsigned long)(size), user_addr_max()))

// SMAP brackets: three one-byte no-ops in the image, stac/clac once code patching has seen the
// capability.
static __always_inline void stac(void)
{
	asm volatile(ALTERNATIVE("", ".byte 0x0f,0x01,0xcb", 9 * 32 + 20) : : : "memory");
}
static __always_inline void clac(void)
{
	asm volatile(ALTERNATIVE("", ".byte 0x0f,0x01,0xca", 9 * 32 + 20) : : : "memory");
}
static_assert(X86_FEATURE_SMAP == 9 * 32 + 20);

extern "C" {
// Register-only routines (getuser.S, putuser.S); declared for their addresses, never called as C.
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

// The type of a value that get_user() loads: the pointed-to type without its qualifiers, and
// (under the clang check) without the user address space.
template <typename T> struct __uaccess_unqual { typedef T type; };
template <typename T> struct __uaccess_unqual<const T> {
	typedef typename __uaccess_unqual<T>::type type;
};
template <typename T> struct __uaccess_unqual<volatile T> {
	typedef typename __uaccess_unqual<T>::type type;
};
template <typename T> struct __uaccess_unqual<const volatile T> {
	typedef typename __uaccess_unqual<T>::type type;
};
#ifdef __clang__
template <typename T, int N> struct __uaccess_unqual<__attribute__((address_space(N))) T> {
	typedef typename __uaccess_unqual<T>::type type;
};
#endif

template <typename T> static __always_inline int __get_user_fn(T *val, const volatile T __user *ptr)
{
	int ret;
	unsigned long lo, hi;

	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "get_user of an unsupported size");
	if constexpr (sizeof(T) == 8) {
		asm volatile("call __get_user_8" : "=a"(ret), "=d"(lo), "=c"(hi) : "0"(ptr) : "memory");
		u64 v = ((u64)hi << 32) | lo;
		__builtin_memcpy((void *)val, &v, 8);
	} else {
		if constexpr (sizeof(T) == 1)
			asm volatile("call __get_user_1" : "=a"(ret), "=d"(lo) : "0"(ptr) : "memory");
		else if constexpr (sizeof(T) == 2)
			asm volatile("call __get_user_2" : "=a"(ret), "=d"(lo) : "0"(ptr) : "memory");
		else
			asm volatile("call __get_user_4" : "=a"(ret), "=d"(lo) : "0"(ptr) : "memory");
		if constexpr (sizeof(T) == 1) {
			u8 b = (u8)lo;
			__builtin_memcpy((void *)val, &b, 1);
		} else if constexpr (sizeof(T) == 2) {
			u16 h = (u16)lo;
			__builtin_memcpy((void *)val, &h, 2);
		} else {
			u32 w = (u32)lo;
			__builtin_memcpy((void *)val, &w, 4);
		}
	}
	return ret;
}

template <typename T> static __always_inline int __put_user_fn(T val, volatile T __user *ptr)
{
	int ret;

	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "put_user of an unsupported size");
	if constexpr (sizeof(T) == 8) {
		u64 v;
		__builtin_memcpy(&v, &val, 8);
		unsigned long hi = (unsigned long)(v >> 32);
		asm volatile("call __put_user_8"
			     : "=a"(ret), "+d"(hi)
			     : "0"((unsigned long)v), "c"(ptr)
			     : "ebx", "memory");
	} else {
		unsigned long w = 0;
		__builtin_memcpy(&w, &val, sizeof(T));
		if constexpr (sizeof(T) == 1)
			asm volatile("call __put_user_1" : "=a"(ret) : "0"(w), "c"(ptr) : "ebx", "memory");
		else if constexpr (sizeof(T) == 2)
			asm volatile("call __put_user_2" : "=a"(ret) : "0"(w), "c"(ptr) : "ebx", "memory");
		else
			asm volatile("call __put_user_4" : "=a"(ret) : "0"(w), "c"(ptr) : "ebx", "memory");
	}
	return ret;
}

// The value is 0 after a failed load, so a caller that ignores the error sees no stale data.
#define get_user(x, ptr)                                                               \
	({                                                                             \
		typename __uaccess_unqual<__typeof__(*(ptr))>::type __gu_val;          \
		int __gu_ret = __get_user_fn(&__gu_val, (ptr));                        \
		(x) = __gu_val;                                                        \
		__gu_ret;                                                              \
	})
#define put_user(x, ptr)                                                               \
	({                                                                             \
		typename __uaccess_unqual<__typeof__(*(ptr))>::type __pu_val = (x);    \
		__put_user_fn(__pu_val, (ptr));                                        \
	})

// Unchecked single loads for callers that bounded the range themselves, with the SMAP override
// already open: -EFAULT and 0 on a fault.
template <typename T> static __always_inline int __get_user_nocheck(T *val, const T __user *ptr)
{
	int err = 0;
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "unsupported size");
	if constexpr (sizeof(T) == 1) {
		u8 v;
		asm volatile("1: movb %2, %1\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     "   xorb %1, %1\n"
			     "   jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=q"(v)
			     : "m"(*(const u8 *)ptr), "i"(-EFAULT));
		__builtin_memcpy(val, &v, 1);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		asm volatile("1: movw %2, %1\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     "   xorw %1, %1\n"
			     "   jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=r"(v)
			     : "m"(*(const u16 *)ptr), "i"(-EFAULT));
		__builtin_memcpy(val, &v, 2);
	} else {
		u32 v;
		asm volatile("1: movl %2, %1\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     "   xorl %1, %1\n"
			     "   jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=r"(v)
			     : "m"(*(const u32 *)ptr), "i"(-EFAULT));
		__builtin_memcpy(val, &v, 4);
	}
	return err;
}

#define __get_user(x, ptr)                                                             \
	({                                                                             \
		typename __uaccess_unqual<__typeof__(*(ptr))>::type __gu_val;          \
		stac();                                                                \
		int __gu_ret = __get_user_nocheck(&__gu_val, (ptr));                   \
		clac();                                                                \
		(x) = __gu_val;                                                        \
		__gu_ret;                                                              \
	})

// Unchecked word store for loops that bounded their whole range with access_ok() and opened the
// SMAP override once around themselves: a fault resumes at `fault` through the exception table,
// so that a store carries no error test of its own.
#define unsafe_put_user_u32(val, ptr, fault)                                           \
	asm goto("1: movl %0, %1\n" _ASM_EXTABLE(1b, %l2)                                 \
		 :                                                                      \
		 : "ri"((u32)(val)), "m"(*(u32 *)(unsigned long)(ptr))                  \
		 : "memory"                                                             \
		 : fault)

// Page faults taken while this is raised end the access at once through the exception table
// instead of sleeping.
#include <norvo/preempt.h>
static __always_inline void pagefault_disable(void)
{
	preempt_count_inc();
	barrier();
}
static __always_inline void pagefault_enable(void)
{
	barrier();
	preempt_count_dec();
}

#include <asm/uaccess_32.h>
