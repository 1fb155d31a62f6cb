// Fixed-width and kernel-wide scalar types.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <norvo/compiler.h>

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;

typedef long ssize_t;
typedef long long loff_t;
typedef int pid_t;
typedef u32 dev_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef u64 phys_addr_t;
typedef u64 resource_size_t;
typedef u64 dma_addr_t;
typedef unsigned long uintptr_t_k;

typedef struct {
	int counter;
} atomic_t;
typedef struct {
	s64 counter;
} atomic64_t;

#ifndef __cplusplus
typedef _Bool bool;
#endif

// Allocation flags: a type of their own, so that a size given where the flags belong (the two
// arguments swapped, say) does not compile. An enum with unsigned int beneath has the size and
// calling convention of unsigned int; the operators keep flag arithmetic within the type, and
// any other value becomes flags only through an explicit conversion.
enum gfp_t : unsigned int {};
static_assert(sizeof(gfp_t) == 4, "gfp_t is passed like unsigned int");

constexpr gfp_t operator|(gfp_t a, gfp_t b) { return gfp_t((unsigned int)a | (unsigned int)b); }
constexpr gfp_t operator&(gfp_t a, gfp_t b) { return gfp_t((unsigned int)a & (unsigned int)b); }
constexpr gfp_t operator^(gfp_t a, gfp_t b) { return gfp_t((unsigned int)a ^ (unsigned int)b); }
constexpr gfp_t operator~(gfp_t a) { return gfp_t(~(unsigned int)a); }
constexpr gfp_t &operator|=(gfp_t &a, gfp_t b) { return a = a | b; }
constexpr gfp_t &operator&=(gfp_t &a, gfp_t b) { return a = a & b; }
constexpr gfp_t &operator^=(gfp_t &a, gfp_t b) { return a = a ^ b; }

// A deferred call: queued on a list, later run with its own address (RCU callbacks, task work).
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#define rcu_head callback_head

#define BITS_PER_LONG 32
#define BITS_PER_LONG_LONG 64
