// The saved FPU images: the 112-byte FNSAVE image, the 512-byte FXSAVE image (the first 512 bytes
// of an XSAVE area) and the 108-byte legacy view that register sets and signal frames exchange.
#pragma once
#include <norvo/types.h>

struct i387_fsave_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
	u32 status;
};
static_assert(sizeof(struct i387_fsave_struct) == 112);
static_assert(__builtin_offsetof(struct i387_fsave_struct, st_space) == 28);
static_assert(__builtin_offsetof(struct i387_fsave_struct, status) == 108);

struct i387_fxsave_struct {
	u16 cwd;
	u16 swd;
	u16 twd;
	u16 fop;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];
	u32 xmm_space[64];
	u32 padding[12];
	u32 sw_reserved[12];
} __aligned(16);
static_assert(sizeof(struct i387_fxsave_struct) == 512);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, mxcsr) == 24);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, st_space) == 32);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, xmm_space) == 160);
static_assert(__builtin_offsetof(struct i387_fxsave_struct, sw_reserved) == 464);

struct xsave_hdr_struct {
	u64 xstate_bv;
	u64 xcomp_bv;
	u64 reserved[6];
} __packed;
static_assert(sizeof(struct xsave_hdr_struct) == 64);

struct xsave_struct {
	struct i387_fxsave_struct i387;
	struct xsave_hdr_struct xsave_hdr;
	// The further components follow at the offsets the processor reports.
} __aligned(64);

union thread_xstate {
	struct i387_fsave_struct fsave;
	struct i387_fxsave_struct fxsave;
	struct xsave_struct xsave;
};

// The legacy image of register sets and signal frames: the first 108 bytes of the FNSAVE image.
struct user_i387_ia32_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(struct user_i387_ia32_struct) == 108);

struct fpu {
	unsigned int last_cpu;
	unsigned int has_fpu;
	union thread_xstate *state;
};
