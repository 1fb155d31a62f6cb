// Compiler attributes and the small type-safe helpers every file uses.
#pragma once

#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __cold __attribute__((cold))
// Built without the profiling hook: the function tracer never sees it.
#define notrace __attribute__((no_instrument_function))
// For a function whose only address-taken locals are records the callee links, never buffers
// that a copy could overrun: the canary's store and test buy nothing there.
#define __no_stack_protector __attribute__((no_stack_protector))
#define __must_check __attribute__((warn_unused_result))
#define asmlinkage __attribute__((regparm(0)))
// Marks pointers into user space; they are reached only through the user-access primitives.
// g++ ignores the mark. The clang syntax check of the build (ctest "user-check") gives user
// pointers an address space of their own that may not be dereferenced: a user pointer used as a
// kernel one, or a kernel pointer passed as a user one, fails that check unless a cast says so.
// Such a cast is written (__force T *) or (__force T __user *): the cast converts, __force marks
// it as meant.
#ifdef __clang__
#define __user __attribute__((noderef, address_space(1)))
#else
#define __user
#endif
#define __force
#define __iomem

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() asm volatile("" ::: "memory")
#define unreachable() __builtin_unreachable()

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#ifdef __cplusplus
template <typename T>
static __always_inline T READ_ONCE_impl(const volatile T *p) { return *p; }
#define READ_ONCE(x) READ_ONCE_impl(&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
#endif
