// Defining system calls. SYSCALL_DEFINEn(name, type1, arg1, ...) defines sys_name with C linkage
// and typed parameters. The entry code calls every handler through the table as if it took six
// unsigned longs on the stack; that is sound because each parameter fills exactly one stack slot
// (checked below), and the caller pushes all six slots whatever the handler reads. A 64-bit value
// arrives split over two parameters, as the i386 interface passes it.
#pragma once
#include <norvo/compiler.h>
#include <norvo/types.h>

#define __SC_MAP0(m, ...)
#define __SC_MAP1(m, t, a) m(t, a)
#define __SC_MAP2(m, t, a, ...) m(t, a), __SC_MAP1(m, __VA_ARGS__)
#define __SC_MAP3(m, t, a, ...) m(t, a), __SC_MAP2(m, __VA_ARGS__)
#define __SC_MAP4(m, t, a, ...) m(t, a), __SC_MAP3(m, __VA_ARGS__)
#define __SC_MAP5(m, t, a, ...) m(t, a), __SC_MAP4(m, __VA_ARGS__)
#define __SC_MAP6(m, t, a, ...) m(t, a), __SC_MAP5(m, __VA_ARGS__)
#define __SC_MAP(n, ...) __SC_MAP##n(__VA_ARGS__)

#define __SC_DECL(t, a) t a

#define __SYSCALL_DEFINEx(n, name, ...)                                                        \
	static_assert(__SC_SLOTS_ALL(n, __VA_ARGS__), "a parameter of sys" #name               \
						      " needs more than one stack slot");      \
	extern "C" asmlinkage long sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__));             \
	extern "C" asmlinkage long sys##name(__SC_MAP(n, __SC_DECL, __VA_ARGS__))

// Folds the per-parameter checks into one constant: true && check1 && check2 ...
#define __SC_AND(t, a) && (sizeof(t) <= sizeof(long))
#define __SC_AMAP0(m, ...)
#define __SC_AMAP1(m, t, a) m(t, a)
#define __SC_AMAP2(m, t, a, ...) m(t, a) __SC_AMAP1(m, __VA_ARGS__)
#define __SC_AMAP3(m, t, a, ...) m(t, a) __SC_AMAP2(m, __VA_ARGS__)
#define __SC_AMAP4(m, t, a, ...) m(t, a) __SC_AMAP3(m, __VA_ARGS__)
#define __SC_AMAP5(m, t, a, ...) m(t, a) __SC_AMAP4(m, __VA_ARGS__)
#define __SC_AMAP6(m, t, a, ...) m(t, a) __SC_AMAP5(m, __VA_ARGS__)
#define __SC_SLOTS_ALL(n, ...) (true __SC_AMAP##n(__SC_AND, __VA_ARGS__))

#define SYSCALL_DEFINE0(name)                                                                  \
	extern "C" asmlinkage long sys_##name(void);                                           \
	extern "C" asmlinkage long sys_##name(void)
#define SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, _##name, __VA_ARGS__)
#define SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, _##name, __VA_ARGS__)
