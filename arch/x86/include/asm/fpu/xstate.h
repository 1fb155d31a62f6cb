// The extended processor state: which components are enabled, where each lives in a thread's
// image, and the record that marks a signal frame's area as carrying them.
#pragma once
#include <asm/fpu/types.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>

#define XSTATE_YMM 0x4
#define XSTATE_BNDREGS 0x8
#define XSTATE_BNDCSR 0x10
#define XSTATE_FPSSE (XSTATE_FP | XSTATE_SSE)
// Components past the AVX-512 ones are never enabled.
#define XSTATE_SUPPORTED 0xffull
#define XSTATE_CPUID 0x0000000d
#define X86_CR4_OSXSAVE 0x00040000

#define FP_XSTATE_MAGIC1 0x46505853u
#define FP_XSTATE_MAGIC2 0x46505845u
#define FP_XSTATE_MAGIC2_SIZE 4

// The software part of an FXSAVE image in a signal frame (bytes 464..511).
struct _fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xstate_bv;
	u32 xstate_size;
	u32 padding[7];
} __packed;
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

struct task_struct;

extern "C" {
extern u64 pcntxt_mask;
extern unsigned int xstate_features;
extern unsigned int *xstate_offsets, *xstate_sizes;
extern unsigned int xstate_comp_offsets[8];
extern struct xsave_struct *init_xstate_buf;
extern struct _fpx_sw_bytes fx_sw_reserved;
extern u64 xstate_fx_sw_bytes[6];

// Byte ranges [start, end) of a thread's image, in whole 32-bit words.
struct xstate_span {
	unsigned short start, end;
};
#define XSTATE_FRESH_SPANS 8
// Above what the enabled components can need (the AVX-512 ones end at 2688 bytes).
#define XSTATE_MAX_SIZE 4096
// For a save into an image that may hold anything: the ranges to clear before the save, and
// the components (bits of xstate_fresh_comp_mask) whose range xstate_fresh_comp[n] to clear
// after it when the saved header shows them in their initial state.
extern struct xstate_span xstate_fresh_clear[XSTATE_FRESH_SPANS];
extern unsigned int xstate_nr_fresh_clear;
extern struct xstate_span xstate_fresh_comp[4];
extern unsigned int xstate_fresh_comp_mask;

void xsave_init(void);
void xstate_enable(void);
void setup_xstate_comp(void);
// The initial-state image; eager switching on processors without XSAVE needs it too.
void setup_init_fpu_buf(void);
void *get_xsave_addr(struct xsave_struct *xsave, u64 xstate);
void __sanitize_i387_state(struct task_struct *tsk);
// Whether a frame's area carries a valid extended record; fills it in when it does.
bool check_for_xstate(const struct i387_fxsave_struct __user *buf_fx, struct _fpx_sw_bytes *sw);
}

static inline void xsetbv(u32 index, u64 value)
{
	asm volatile(".byte 0x0f,0x01,0xd1" : : "a"((u32)value), "d"((u32)(value >> 32)), "c"(index));
}

static inline u64 xgetbv(u32 index)
{
	u32 lo, hi;
	asm volatile(".byte 0x0f,0x01,0xd0" : "=a"(lo), "=d"(hi) : "c"(index));
	return lo | ((u64)hi << 32);
}

// All-ones masks: every enabled component is saved or loaded; XCR0 limits them.
static inline void xsave_all(struct xsave_struct *x)
{
	asm volatile("xsave %0" : "+m"(*x) : "a"(-1), "d"(-1) : "memory");
}

// A thread's save: XSAVEOPT, where the processor has it, skips the components that are still in
// their initial state or unchanged since they were loaded from this same image.
static inline void xsave_state(struct xsave_struct *x)
{
	asm volatile(ALTERNATIVE("xsave %[x]", "xsaveopt %[x]", X86_FEATURE_XSAVEOPT)
		     : [x] "+m"(*x) : "a"(-1), "d"(-1) : "memory");
}

static inline void xrstor_all(struct xsave_struct *x)
{
	asm volatile("xrstor %0" : : "m"(*x), "a"(-1), "d"(-1) : "memory");
}
