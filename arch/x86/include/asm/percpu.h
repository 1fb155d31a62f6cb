// Per-CPU variables. Each possible CPU has a copy of the static per-CPU section at
// __per_cpu_offset[cpu] from the linked address; a CPU reaches its own copy through the fs
// segment, whose base is that offset. Before the per-CPU areas are set up the base is 0 and every
// access lands in the linked (boot) copy, so that copy holds each variable's boot value
// (cpu_number 0) and the same accessors work on the early boot path.
#pragma once
#include <norvo/config.h>
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <asm/cache.h>
#include <asm/page.h>
#include <asm/sections.h>

#define __percpu

#define PER_CPU_BASE_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_BASE_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name) \
	__section(PER_CPU_BASE_SECTION "..shared_aligned") ____cacheline_aligned __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
	__section(PER_CPU_BASE_SECTION "..page_aligned") __aligned(PAGE_SIZE) __typeof__(type) name

extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
DECLARE_PER_CPU(unsigned long, this_cpu_off);
DECLARE_PER_CPU(int, cpu_number);
}

#define per_cpu_offset(x) (__per_cpu_offset[x])

// The current CPU's offset, read through fs so that it is right on every CPU.
static __always_inline unsigned long __this_cpu_offset(void)
{
	unsigned long off;
	asm volatile("movl %%fs:%1, %0" : "=r"(off) : "m"(this_cpu_off));
	return off;
}


#define SHIFT_PERCPU_PTR(ptr, off) ((__typeof__(ptr))((unsigned long)(ptr) + (off)))
#define per_cpu_ptr(ptr, cpu) SHIFT_PERCPU_PTR((ptr), per_cpu_offset(cpu))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), cpu))
#define this_cpu_ptr(ptr) SHIFT_PERCPU_PTR((ptr), __this_cpu_offset())
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

// Operations on the current CPU's instance. The plain forms expect the caller to keep the task
// on this CPU (interrupts or preemption off); the others are single instructions on the
// instance, safe against interrupts on this CPU.
// A scalar of 1, 2 or 4 bytes is read with one fs-relative move: no window between finding this
// CPU's copy and reading it, and no need for this_cpu_off.
template <typename T>
static __always_inline T percpu_read_impl(T &var)
{
	if constexpr (sizeof(T) == 4) {
		u32 v;
		asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(var));
		T r;
		__builtin_memcpy(&r, &v, sizeof(r));
		return r;
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(var));
		T r;
		__builtin_memcpy(&r, &v, sizeof(r));
		return r;
	} else if constexpr (sizeof(T) == 1) {
		u8 v;
		asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(var));
		T r;
		__builtin_memcpy(&r, &v, sizeof(r));
		return r;
	} else {
		return READ_ONCE(*this_cpu_ptr(&var));
	}
}

// A scalar of 1, 2 or 4 bytes is written as it is read: one fs-relative move, without first
// loading this CPU's offset.
template <typename T, typename V>
static __always_inline void percpu_write_impl(T &var, V val)
{
	T v = (T)val;

	if constexpr (sizeof(T) == 4) {
		u32 w;
		__builtin_memcpy(&w, &v, sizeof(w));
		asm volatile("movl %1, %%fs:%0" : "=m"(var) : "ri"(w));
	} else if constexpr (sizeof(T) == 2) {
		u16 w;
		__builtin_memcpy(&w, &v, sizeof(w));
		asm volatile("movw %1, %%fs:%0" : "=m"(var) : "ri"(w));
	} else if constexpr (sizeof(T) == 1) {
		u8 w;
		__builtin_memcpy(&w, &v, sizeof(w));
		asm volatile("movb %1, %%fs:%0" : "=m"(var) : "qi"(w));
	} else {
		WRITE_ONCE(*this_cpu_ptr(&var), v);
	}
}

#define __this_cpu_read(pcp) percpu_read_impl(pcp)
#define __this_cpu_write(pcp, val) (*this_cpu_ptr(&(pcp)) = (val))
#define __this_cpu_add(pcp, val) this_cpu_add_impl<false>((pcp), (val))
#define __this_cpu_sub(pcp, val) this_cpu_add_impl<false>((pcp), -(val))
#define __this_cpu_inc(pcp) __this_cpu_add(pcp, 1)
#define __this_cpu_dec(pcp) __this_cpu_sub(pcp, 1)
#define raw_cpu_read(pcp) __this_cpu_read(pcp)
#define raw_cpu_write(pcp, val) __this_cpu_write(pcp, val)
#define this_cpu_read(pcp) percpu_read_impl(pcp)
#define this_cpu_write(pcp, val) percpu_write_impl((pcp), (val))
#define this_cpu_add(pcp, val) this_cpu_add_impl<true>((pcp), (val))
#define this_cpu_sub(pcp, val) this_cpu_add_impl<true>((pcp), -(val))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
// CPU-local compare-and-exchange: no lock prefix, only this CPU writes the instance.
#define this_cpu_cmpxchg(pcp, o, n) this_cpu_cmpxchg_impl(this_cpu_ptr(&(pcp)), (o), (n))
#define this_cpu_xchg(pcp, n) this_cpu_xchg_impl(this_cpu_ptr(&(pcp)), (n))

// An integer of 1, 2 or 4 bytes changes with one fs-relative add: an instruction is never split
// by an interrupt, so the read-modify-write needs no masking. Other types go through this CPU's
// pointer, with interrupts masked for the safe form.
template <typename T>
inline constexpr bool percpu_is_integer = !__is_enum(T) && requires(T x) { x % 1; };

template <bool irqsafe, typename T, typename V>
static __always_inline void this_cpu_add_impl(T &var, V v)
{
	if constexpr (percpu_is_integer<T> && sizeof(T) == 4) {
		asm volatile("addl %1, %%fs:%0" : "+m"(var) : "ri"((u32)(T)v) : "cc");
	} else if constexpr (percpu_is_integer<T> && sizeof(T) == 2) {
		asm volatile("addw %1, %%fs:%0" : "+m"(var) : "ri"((u16)(T)v) : "cc");
	} else if constexpr (percpu_is_integer<T> && sizeof(T) == 1) {
		asm volatile("addb %1, %%fs:%0" : "+m"(var) : "qi"((u8)(T)v) : "cc");
	} else if constexpr (!irqsafe) {
		*this_cpu_ptr(&var) += v;
	} else {
		T *p = this_cpu_ptr(&var);
		unsigned long flags;
		asm volatile("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
		*p += v;
		asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
	}
}

template <typename T, typename O, typename N>
static __always_inline T this_cpu_cmpxchg_impl(T *p, O o, N n)
{
	T old = (T)o;
	__atomic_compare_exchange_n(p, &old, (T)n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	return old;
}

template <typename T, typename N>
static __always_inline T this_cpu_xchg_impl(T *p, N n)
{
	return __atomic_exchange_n(p, (T)n, __ATOMIC_RELAXED);
}

extern "C" void setup_per_cpu_areas(void);
