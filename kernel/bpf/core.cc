// eBPF programs: the container (one page-rounded virtual block, locked read-only once its run
// function is chosen, freed from a work item) and the interpreter, the only run function.
//
// The interpreter trusts its program: jumps, registers, scratch slots and the final exit were
// proved by the classic checker before conversion. It still refuses to divide by zero and to read
// outside the packet, which no check of the program text can rule out.
#include <norvo/bpf.h>
#include <norvo/skbuff.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/workqueue.h>
#include <asm/pgtable.h>

// ---- The container ----

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO | gfp_extra_flags;
	struct bpf_prog_aux *aux;
	struct bpf_prog *fp;

	size = round_up(size, (unsigned int)PAGE_SIZE);
	fp = (struct bpf_prog *)__vmalloc(size, gfp_flags, PAGE_KERNEL);
	if (!fp)
		return NULL;
	aux = (struct bpf_prog_aux *)kzalloc(sizeof(*aux), GFP_KERNEL | gfp_extra_flags);
	if (!aux) {
		vfree(fp);
		return NULL;
	}
	fp->pages = (u16)(size / PAGE_SIZE);
	fp->aux = aux;
	return fp;
}

struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size,
				  gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO | gfp_extra_flags;
	struct bpf_prog *fp;

	BUG_ON(!fp_old);
	size = round_up(size, (unsigned int)PAGE_SIZE);
	if (size <= fp_old->pages * PAGE_SIZE)
		return fp_old;

	fp = (struct bpf_prog *)__vmalloc(size, gfp_flags, PAGE_KERNEL);
	if (!fp)
		return NULL;
	memcpy(fp, fp_old, fp_old->pages * PAGE_SIZE);
	fp->pages = (u16)(size / PAGE_SIZE);
	// The auxiliary record moves with the program; the old block must not free it.
	fp_old->aux = NULL;
	__bpf_prog_free(fp_old);
	return fp;
}

void __bpf_prog_free(struct bpf_prog *fp)
{
	kfree(fp->aux);
	vfree(fp);
}

static void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);
	struct bpf_prog *fp = aux->prog;

	set_memory_rw((unsigned long)fp, fp->pages);
	__bpf_prog_free(fp);
}

void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;

	// Unmapping the block may sleep and the last user may not: a work item does it.
	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	aux->prog = fp;
	queue_work(system_unbound_wq, &aux->work);
}

// No compiler for programs exists: the interpreter stays the run function.
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog)
{
	return prog;
}

void bpf_prog_select_runtime(struct bpf_prog *fp)
{
	fp->bpf_func = __bpf_prog_run;
	fp = bpf_int_jit_compile(fp);
	// A stray write into a program that runs unchecked must fault, not change what it does.
	set_memory_ro((unsigned long)fp, fp->pages);
}

u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
	return 0;
}

// ---- Packet access ----

void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
	u8 *ptr = NULL;

	if (k >= SKF_NET_OFF)
		ptr = skb_network_header(skb) + (k - SKF_NET_OFF);
	else if (k >= SKF_LL_OFF)
		ptr = skb_mac_header(skb) + (k - SKF_LL_OFF);
	if (ptr && ptr >= skb->head && ptr + size <= skb->tail)
		return ptr;
	return NULL;
}

// An item of the packet: in place when it lies in the linear part, else copied into `buffer` out
// of the fragments; NULL when it is not in the packet.
static const void *bpf_load_pointer(const struct sk_buff *skb, int k, unsigned int size,
				    void *buffer)
{
	if (k >= 0)
		return skb_header_pointer(skb, k, (int)size, buffer);
	return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

// ---- The interpreter ----

// Every handler of the interpreter: its name and opcode. The dispatch table maps an opcode to
// its handler's position in this list; position 0 is the unknown opcode.
#define BPF_ALU_HANDLERS(X, OP)                                              \
	X(ALU_##OP##_X, BPF_ALU | BPF_##OP | BPF_X)                          \
	X(ALU_##OP##_K, BPF_ALU | BPF_##OP | BPF_K)                          \
	X(ALU64_##OP##_X, BPF_ALU64 | BPF_##OP | BPF_X)                      \
	X(ALU64_##OP##_K, BPF_ALU64 | BPF_##OP | BPF_K)
#define BPF_SIZED_HANDLERS(X, NAME, OP)                                      \
	X(NAME##_B, OP | BPF_B) X(NAME##_H, OP | BPF_H) X(NAME##_W, OP | BPF_W) \
	X(NAME##_DW, OP | BPF_DW)
#define BPF_JMP_HANDLERS(X, OP)                                              \
	X(JMP_##OP##_X, BPF_JMP | BPF_##OP | BPF_X)                          \
	X(JMP_##OP##_K, BPF_JMP | BPF_##OP | BPF_K)

#define BPF_HANDLERS(X)                                                      \
	X(UNKNOWN, 0)                                                        \
	BPF_ALU_HANDLERS(X, ADD) BPF_ALU_HANDLERS(X, SUB) BPF_ALU_HANDLERS(X, MUL) \
	BPF_ALU_HANDLERS(X, DIV) BPF_ALU_HANDLERS(X, OR) BPF_ALU_HANDLERS(X, AND) \
	BPF_ALU_HANDLERS(X, LSH) BPF_ALU_HANDLERS(X, RSH) BPF_ALU_HANDLERS(X, MOD) \
	BPF_ALU_HANDLERS(X, XOR) BPF_ALU_HANDLERS(X, MOV)                    \
	X(ALU_NEG, BPF_ALU | BPF_NEG) X(ALU64_NEG, BPF_ALU64 | BPF_NEG)      \
	X(ALU64_ARSH_X, BPF_ALU64 | BPF_ARSH | BPF_X)                        \
	X(ALU64_ARSH_K, BPF_ALU64 | BPF_ARSH | BPF_K)                        \
	X(ALU_END_TO_LE, BPF_ALU | BPF_END | BPF_TO_LE)                      \
	X(ALU_END_TO_BE, BPF_ALU | BPF_END | BPF_TO_BE)                      \
	X(JMP_JA, BPF_JMP | BPF_JA)                                          \
	BPF_JMP_HANDLERS(X, JEQ) BPF_JMP_HANDLERS(X, JNE) BPF_JMP_HANDLERS(X, JGT) \
	BPF_JMP_HANDLERS(X, JGE) BPF_JMP_HANDLERS(X, JSGT) BPF_JMP_HANDLERS(X, JSGE) \
	BPF_JMP_HANDLERS(X, JSET)                                            \
	X(JMP_CALL, BPF_JMP | BPF_CALL) X(JMP_EXIT, BPF_JMP | BPF_EXIT)      \
	BPF_SIZED_HANDLERS(X, LDX_MEM, BPF_LDX | BPF_MEM)                    \
	BPF_SIZED_HANDLERS(X, ST_MEM, BPF_ST | BPF_MEM)                      \
	BPF_SIZED_HANDLERS(X, STX_MEM, BPF_STX | BPF_MEM)                    \
	X(STX_XADD_W, BPF_STX | BPF_XADD | BPF_W)                            \
	X(STX_XADD_DW, BPF_STX | BPF_XADD | BPF_DW)                          \
	X(LD_IMM_DW, BPF_LD | BPF_IMM | BPF_DW)                              \
	X(LD_ABS_W, BPF_LD | BPF_ABS | BPF_W) X(LD_ABS_H, BPF_LD | BPF_ABS | BPF_H) \
	X(LD_ABS_B, BPF_LD | BPF_ABS | BPF_B)                                \
	X(LD_IND_W, BPF_LD | BPF_IND | BPF_W) X(LD_IND_H, BPF_LD | BPF_IND | BPF_H) \
	X(LD_IND_B, BPF_LD | BPF_IND | BPF_B)

enum bpf_handler : u8 {
#define BPF_HANDLER_ENUM(name, code) H_##name,
	BPF_HANDLERS(BPF_HANDLER_ENUM)
#undef BPF_HANDLER_ENUM
	NR_BPF_HANDLERS
};

struct bpf_dispatch {
	u8 slot[256];
};

static constexpr struct bpf_dispatch bpf_make_dispatch()
{
	struct bpf_dispatch d = {};

#define BPF_HANDLER_SLOT(name, code) if (H_##name != H_UNKNOWN) d.slot[(code)] = H_##name;
	BPF_HANDLERS(BPF_HANDLER_SLOT)
#undef BPF_HANDLER_SLOT
	return d;
}

static constexpr struct bpf_dispatch bpf_dispatch = bpf_make_dispatch();

static DEFINE_RATELIMIT_STATE(bpf_unknown_ratelimit, DEFAULT_RATELIMIT_INTERVAL,
			      DEFAULT_RATELIMIT_BURST);

// A compare-exchange loop: the processor has no 64-bit add to memory. A torn first read only
// costs one more round.
static inline void bpf_atomic_add64(u64 *p, u64 v)
{
	u64 old = *(volatile u64 *)p;
	bool ok;

	do {
		u64 sum = old + v;

		asm volatile("lock; cmpxchg8b %1"
			     : "=@ccz"(ok), "+m"(*p), "+A"(old)
			     : "b"((u32)sum), "c"((u32)(sum >> 32))
			     : "memory");
	} while (!ok);
}

typedef u64 (*bpf_helper_t)(u64, u64, u64, u64, u64);

unsigned int __bpf_prog_run(const void *ctx, const struct bpf_insn *insn)
{
	u64 stack[MAX_BPF_STACK / sizeof(u64)];
	u64 regs[MAX_BPF_REG] = {};
	const void *ptr;
	u32 load_buf;
	int off;
	static const void *const jumptable[NR_BPF_HANDLERS] = {
#define BPF_HANDLER_LABEL(name, code) &&name,
		BPF_HANDLERS(BPF_HANDLER_LABEL)
#undef BPF_HANDLER_LABEL
	};

#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM ((s64)insn->imm)
#define ADDR(r) ((unsigned long)(u32)(r) + insn->off)
// Each handler jumps straight to the next one: no central loop.
#define CONT ({ insn++; goto *jumptable[bpf_dispatch.slot[insn->code]]; })

	regs[BPF_REG_FP] = (u64)(unsigned long)&stack[ARRAY_SIZE(stack)];
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	goto *jumptable[bpf_dispatch.slot[insn->code]];

#define ALU(OP, op)                                      \
	ALU64_##OP##_X: DST = DST op SRC; CONT;          \
	ALU_##OP##_X: DST = (u32)DST op (u32)SRC; CONT;  \
	ALU64_##OP##_K: DST = DST op (u64)IMM; CONT;     \
	ALU_##OP##_K: DST = (u32)DST op (u32)IMM; CONT;
	ALU(ADD, +)
	ALU(SUB, -)
	ALU(AND, &)
	ALU(OR, |)
	ALU(XOR, ^)
	ALU(MUL, *)
#undef ALU
	// Shift counts wrap at the operand's width, as the processor's own shifts do.
ALU64_LSH_X: DST <<= (SRC & 63); CONT;
ALU_LSH_X: DST = (u32)DST << (SRC & 31); CONT;
ALU64_LSH_K: DST <<= (IMM & 63); CONT;
ALU_LSH_K: DST = (u32)DST << (IMM & 31); CONT;
ALU64_RSH_X: DST >>= (SRC & 63); CONT;
ALU_RSH_X: DST = (u32)DST >> (SRC & 31); CONT;
ALU64_RSH_K: DST >>= (IMM & 63); CONT;
ALU_RSH_K: DST = (u32)DST >> (IMM & 31); CONT;
ALU64_ARSH_X: DST = (u64)((s64)DST >> (SRC & 63)); CONT;
ALU64_ARSH_K: DST = (u64)((s64)DST >> (IMM & 63)); CONT;
ALU_NEG: DST = (u32)-(u32)DST; CONT;
ALU64_NEG: DST = -DST; CONT;
ALU_MOV_X: DST = (u32)SRC; CONT;
ALU_MOV_K: DST = (u32)IMM; CONT;
ALU64_MOV_X: DST = SRC; CONT;
ALU64_MOV_K: DST = (u64)IMM; CONT;
	// A zero divisor ends the program with 0. The checker refuses a zero constant, but testing
	// it too costs nothing and keeps a divide fault out of the kernel.
ALU64_MOD_X: if (unlikely(SRC == 0)) return 0; DST = DST % SRC; CONT;
ALU_MOD_X: if (unlikely((u32)SRC == 0)) return 0; DST = (u32)DST % (u32)SRC; CONT;
ALU64_MOD_K: if (unlikely(IMM == 0)) return 0; DST = DST % (u64)IMM; CONT;
ALU_MOD_K: if (unlikely((u32)IMM == 0)) return 0; DST = (u32)DST % (u32)IMM; CONT;
ALU64_DIV_X: if (unlikely(SRC == 0)) return 0; DST = DST / SRC; CONT;
ALU_DIV_X: if (unlikely((u32)SRC == 0)) return 0; DST = (u32)DST / (u32)SRC; CONT;
ALU64_DIV_K: if (unlikely(IMM == 0)) return 0; DST = DST / (u64)IMM; CONT;
ALU_DIV_K: if (unlikely((u32)IMM == 0)) return 0; DST = (u32)DST / (u32)IMM; CONT;
ALU_END_TO_BE:
	switch (insn->imm) {
	case 16: DST = __builtin_bswap16((u16)DST); break;
	case 32: DST = __builtin_bswap32((u32)DST); break;
	case 64: DST = __builtin_bswap64(DST); break;
	}
	CONT;
ALU_END_TO_LE:
	switch (insn->imm) {
	case 16: DST = (u16)DST; break;
	case 32: DST = (u32)DST; break;
	}
	CONT;

JMP_CALL:
	regs[BPF_REG_0] = ((bpf_helper_t)((unsigned long)__bpf_call_base + insn->imm))(
		regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4],
		regs[BPF_REG_5]);
	CONT;
JMP_JA: insn += insn->off; CONT;
#define JMP(OP, cond_x, cond_k)                                          \
	JMP_##OP##_X: if (cond_x) insn += insn->off; CONT;               \
	JMP_##OP##_K: if (cond_k) insn += insn->off; CONT;
	JMP(JEQ, DST == SRC, DST == (u64)IMM)
	JMP(JNE, DST != SRC, DST != (u64)IMM)
	JMP(JGT, DST > SRC, DST > (u64)IMM)
	JMP(JGE, DST >= SRC, DST >= (u64)IMM)
	JMP(JSGT, (s64)DST > (s64)SRC, (s64)DST > IMM)
	JMP(JSGE, (s64)DST >= (s64)SRC, (s64)DST >= IMM)
	JMP(JSET, DST & SRC, DST & (u64)IMM)
#undef JMP
JMP_EXIT: return (u32)regs[BPF_REG_0];

#define LDST(SIZE, type)                                                   \
	STX_MEM_##SIZE: *(type *)ADDR(DST) = (type)SRC; CONT;              \
	ST_MEM_##SIZE: *(type *)ADDR(DST) = (type)IMM; CONT;               \
	LDX_MEM_##SIZE: DST = *(const type *)ADDR(SRC); CONT;
	LDST(B, u8)
	LDST(H, u16)
	LDST(W, u32)
	LDST(DW, u64)
#undef LDST
STX_XADD_W: __atomic_fetch_add((u32 *)ADDR(DST), (u32)SRC, __ATOMIC_RELAXED); CONT;
STX_XADD_DW: bpf_atomic_add64((u64 *)ADDR(DST), SRC); CONT;
LD_IMM_DW:
	DST = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
	insn++;
	CONT;

	// The packet is in R6; the item lands in R0, words and half words from network order.
#define PKT_LOAD(MODE, offset)                                             \
	LD_##MODE##_W:                                                     \
		off = (offset);                                            \
		ptr = bpf_load_pointer((const struct sk_buff *)(unsigned long)regs[BPF_REG_6], \
				       off, 4, &load_buf);                         \
		if (unlikely(!ptr))                                        \
			return 0;                                          \
		regs[BPF_REG_0] = __builtin_bswap32(*(const u32 *)ptr);    \
		CONT;                                                      \
	LD_##MODE##_H:                                                     \
		off = (offset);                                            \
		ptr = bpf_load_pointer((const struct sk_buff *)(unsigned long)regs[BPF_REG_6], \
				       off, 2, &load_buf);                         \
		if (unlikely(!ptr))                                        \
			return 0;                                          \
		regs[BPF_REG_0] = __builtin_bswap16(*(const u16 *)ptr);    \
		CONT;                                                      \
	LD_##MODE##_B:                                                     \
		off = (offset);                                            \
		ptr = bpf_load_pointer((const struct sk_buff *)(unsigned long)regs[BPF_REG_6], \
				       off, 1, &load_buf);                         \
		if (unlikely(!ptr))                                        \
			return 0;                                          \
		regs[BPF_REG_0] = *(const u8 *)ptr;                        \
		CONT;
	PKT_LOAD(ABS, insn->imm)
	PKT_LOAD(IND, (int)((u32)SRC + (u32)insn->imm))
#undef PKT_LOAD

UNKNOWN:
	if (__ratelimit(&bpf_unknown_ratelimit))
		WARN(1, "unknown opcode %02x\n", insn->code);
	return 0;
#undef DST
#undef SRC
#undef IMM
#undef ADDR
#undef CONT
}
