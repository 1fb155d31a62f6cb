// eBPF programs (kernel/bpf/core.cc): the internal instruction set that classic socket and
// system-call filters are converted into, the program container and the interpreter.
//
// Programs are trusted: the interpreter checks no address, jump target or register number. Every
// program comes from the classic checker and converter (net/core/filter.cc), whose checks carry
// over to the converted form; nothing else may hand a program to the interpreter.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/atomic.h>
#include <norvo/gfp.h>
#include <norvo/workqueue.h>
#include <norvo/filter.h>

// Classes, sizes, modes and operations beyond the classic set (the rest are shared with it).
#define BPF_ALU64 0x07
#define BPF_DW 0x18
#define BPF_XADD 0xc0
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
#define BPF_END 0xd0
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_CALL 0x80
#define BPF_EXIT 0x90

enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	__MAX_BPF_REG,
};
#define MAX_BPF_REG __MAX_BPF_REG
#define MAX_BPF_STACK 512

// How converted classic programs use the registers.
#define BPF_REG_ARG1 BPF_REG_1
#define BPF_REG_ARG2 BPF_REG_2
#define BPF_REG_ARG3 BPF_REG_3
#define BPF_REG_A BPF_REG_0
#define BPF_REG_X BPF_REG_7
#define BPF_REG_TMP BPF_REG_8
#define BPF_REG_CTX BPF_REG_6
#define BPF_REG_FP BPF_REG_10

struct bpf_insn {
	u8 code;
	u8 dst_reg : 4;
	u8 src_reg : 4;
	s16 off;
	s32 imm;
};
static_assert(sizeof(struct bpf_insn) == 8);

constexpr struct bpf_insn bpf_raw_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	return { code, (u8)(dst & 0xf), (u8)(src & 0xf), off, imm };
}

#define BPF_RAW_INSN(code, dst, src, off, imm) \
	bpf_raw_insn((u8)(code), (u8)(dst), (u8)(src), (s16)(off), (s32)(imm))
#define BPF_ALU64_REG(op, dst, src) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(op) | BPF_X, dst, src, 0, 0)
#define BPF_ALU32_REG(op, dst, src) BPF_RAW_INSN(BPF_ALU | BPF_OP(op) | BPF_X, dst, src, 0, 0)
#define BPF_ALU64_IMM(op, dst, imm) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(op) | BPF_K, dst, 0, 0, imm)
#define BPF_ALU32_IMM(op, dst, imm) BPF_RAW_INSN(BPF_ALU | BPF_OP(op) | BPF_K, dst, 0, 0, imm)
#define BPF_ENDIAN(type, dst, len) BPF_RAW_INSN(BPF_ALU | BPF_END | (type), dst, 0, 0, len)
#define BPF_MOV64_REG(dst, src) BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0)
#define BPF_MOV32_REG(dst, src) BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0)
#define BPF_MOV64_IMM(dst, imm) BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm)
#define BPF_MOV32_IMM(dst, imm) BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm)
#define BPF_LD_ABS(size, imm) BPF_RAW_INSN(BPF_LD | BPF_SIZE(size) | BPF_ABS, 0, 0, 0, imm)
#define BPF_LD_IND(size, src, imm) BPF_RAW_INSN(BPF_LD | BPF_SIZE(size) | BPF_IND, 0, src, 0, imm)
#define BPF_LDX_MEM(size, dst, src, off) \
	BPF_RAW_INSN(BPF_LDX | BPF_SIZE(size) | BPF_MEM, dst, src, off, 0)
#define BPF_STX_MEM(size, dst, src, off) \
	BPF_RAW_INSN(BPF_STX | BPF_SIZE(size) | BPF_MEM, dst, src, off, 0)
#define BPF_ST_MEM(size, dst, off, imm) \
	BPF_RAW_INSN(BPF_ST | BPF_SIZE(size) | BPF_MEM, dst, 0, off, imm)
#define BPF_STX_XADD(size, dst, src, off) \
	BPF_RAW_INSN(BPF_STX | BPF_SIZE(size) | BPF_XADD, dst, src, off, 0)
#define BPF_JMP_REG(op, dst, src, off) BPF_RAW_INSN(BPF_JMP | BPF_OP(op) | BPF_X, dst, src, off, 0)
#define BPF_JMP_IMM(op, dst, imm, off) BPF_RAW_INSN(BPF_JMP | BPF_OP(op) | BPF_K, dst, 0, off, imm)
#define BPF_JMP_A(off) BPF_RAW_INSN(BPF_JMP | BPF_JA, 0, 0, off, 0)
#define BPF_EMIT_CALL(func) \
	BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, (unsigned long)(func) - (unsigned long)__bpf_call_base)
#define BPF_EXIT_INSN() BPF_RAW_INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC = 0,
	BPF_PROG_TYPE_SOCKET_FILTER = 1,
	BPF_PROG_TYPE_KPROBE = 2,
	BPF_PROG_TYPE_SCHED_CLS = 3,
	BPF_PROG_TYPE_SCHED_ACT = 4,
};

struct bpf_prog;
struct bpf_map;

struct bpf_prog_aux {
	atomic_t refcnt;
	u32 used_map_cnt;
	const void *ops;
	struct bpf_map **used_maps;
	struct bpf_prog *prog; // set when the freeing is queued
	struct work_struct work;
};

// The kernel's copy of a classic program, kept by its owner for reading back.
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

// One virtually contiguous, page-rounded block: this header, then the instructions.
struct bpf_prog {
	u16 pages;
	bool jited;
	u32 len;
	enum bpf_prog_type type;
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	union {
		struct sock_filter insns[0];
		struct bpf_insn insnsi[0];
	};
};

#define BPF_PROG_RUN(filter, ctx) (*(filter)->bpf_func)(ctx, (filter)->insnsi)

// Bytes of a program object of `proglen` instructions: never less than the header.
static inline unsigned int bpf_prog_size(unsigned int proglen)
{
	unsigned int size = __builtin_offsetof(struct bpf_prog, insns) + proglen * 8;

	return size > sizeof(struct bpf_prog) ? size : (unsigned int)sizeof(struct bpf_prog);
}

struct sk_buff;

extern "C" {
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
// Grows `fp` to `size` bytes; null (with `fp` still valid) when that fails.
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
// Deferred to a work item: callable where sleeping is not allowed.
void bpf_prog_free(struct bpf_prog *fp);
// Picks the interpreter and locks the program's pages read-only.
void bpf_prog_select_runtime(struct bpf_prog *fp);
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog);
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
unsigned int __bpf_prog_run(const void *ctx, const struct bpf_insn *insn);
}
