// eBPF programs: the interpreter's semantics at the edges the converters rely on, and the
// container's growth, read-only locking and deferred freeing.
#include <norvo/bpf.h>
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/vmalloc.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include <asm/pgtable.h>

#define R0 BPF_REG_0
#define R1 BPF_REG_1
#define R2 BPF_REG_2
// The interpreter points this register just past the end of its stack array, so the programs below
// reach stack memory through negative offsets: -8 is the topmost double word.
#define FP BPF_REG_10
// A 64-bit constant takes two instructions.
#define LD_IMM64(dst, v)                                                                  \
	BPF_RAW_INSN(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (u32)(u64)(v)),                 \
	BPF_RAW_INSN(0, 0, 0, 0, (u32)((u64)(v) >> 32))

struct interp_case {
	const char *what;
	// The longest case fills nine slots, counting each 64-bit constant as two. Slots left over are
	// zero, and opcode 0 dispatches to the unknown-opcode handler, so a program that ran past its
	// exit would return 0 there.
	struct bpf_insn prog[10];
	// The interpreter returns only the low 32 bits of R0, so cases that check an upper half shift
	// it down first.
	u32 want;
};

// Wanted values follow from little-endian memory and full-width registers. In the byte and
// half-word case the word 0x11223344 lies as 44 33 22 11; the half word makes it bb aa 22 11 and
// the byte bb aa 22 99, which loads as 0x9922aabb. In the atomic case 0xffffffff + 1 carries to
// 0x100000000, the 32-bit add makes it 0x100000001, and shifting right by 31 leaves 2. Cases that
// must stop early put 9 in R0 afterwards, so running on would show.
static const struct interp_case interp_cases[] = {
	{ "exit first returns R0's 0", { BPF_EXIT_INSN() }, 0 },
	{ "32-bit add wraps and clears the upper half",
	  { BPF_MOV64_IMM(R1, -1), BPF_ALU32_IMM(BPF_ADD, R1, 1), BPF_MOV64_REG(R0, R1),
	    BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_ALU64_REG(BPF_OR, R0, R1), BPF_EXIT_INSN() }, 0 },
	{ "64-bit add carries into the upper half",
	  { BPF_MOV32_IMM(R0, -1), BPF_ALU64_IMM(BPF_ADD, R0, 1), BPF_ALU64_IMM(BPF_RSH, R0, 32),
	    BPF_EXIT_INSN() }, 1 },
	{ "32-bit shift by a register of 33 shifts by 1",
	  { BPF_MOV32_IMM(R0, 8), BPF_MOV32_IMM(R1, 33), BPF_ALU32_REG(BPF_RSH, R0, R1),
	    BPF_EXIT_INSN() }, 4 },
	{ "64-bit shift by a register of 65 shifts by 1",
	  { BPF_MOV32_IMM(R0, 8), BPF_MOV32_IMM(R1, 65), BPF_ALU64_REG(BPF_LSH, R0, R1),
	    BPF_EXIT_INSN() }, 16 },
	{ "arithmetic shift by 63 of a negative value gives all ones",
	  { BPF_MOV64_IMM(R1, -5), BPF_ALU64_IMM(BPF_ARSH, R1, 63), BPF_MOV32_IMM(R0, 1),
	    BPF_JMP_IMM(BPF_JEQ, R1, -1, 1), BPF_MOV32_IMM(R0, 2), BPF_EXIT_INSN() }, 1 },
	{ "division by a register holding 0 ends with 0 at once",
	  { BPF_MOV32_IMM(R0, 7), BPF_MOV32_IMM(R1, 0), BPF_ALU32_REG(BPF_DIV, R0, R1),
	    BPF_MOV32_IMM(R0, 9), BPF_EXIT_INSN() }, 0 },
	{ "32-bit modulo looks at the low half of the divisor only",
	  { LD_IMM64(R1, 0x100000000ULL), BPF_MOV32_IMM(R0, 7), BPF_ALU32_REG(BPF_MOD, R0, R1),
	    BPF_MOV32_IMM(R0, 9), BPF_EXIT_INSN() }, 0 },
	{ "64-bit division by a divisor with only upper bits",
	  { LD_IMM64(R1, 0x100000000ULL), LD_IMM64(R0, 0x500000000ULL),
	    BPF_ALU64_REG(BPF_DIV, R0, R1), BPF_EXIT_INSN() }, 5 },
	{ "big endian of 0x1234, 16 bits",
	  { BPF_MOV32_IMM(R0, 0x1234), BPF_ENDIAN(BPF_TO_BE, R0, 16), BPF_EXIT_INSN() }, 0x3412 },
	{ "big endian, 32 bits",
	  { BPF_MOV32_IMM(R0, 0x11223344), BPF_ENDIAN(BPF_TO_BE, R0, 32), BPF_EXIT_INSN() },
	  0x44332211 },
	{ "big endian, 64 bits",
	  { LD_IMM64(R0, 0x0102030405060708ULL), BPF_ENDIAN(BPF_TO_BE, R0, 64),
	    BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_EXIT_INSN() }, 0x08070605 },
	{ "little endian, 16 bits keeps the low half word",
	  { BPF_MOV32_IMM(R0, 0x12345678), BPF_ENDIAN(BPF_TO_LE, R0, 16), BPF_EXIT_INSN() },
	  0x5678 },
	{ "the 64-bit constant's low half is not sign-extended",
	  { LD_IMM64(R0, 0x80000000ULL), BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_EXIT_INSN() }, 0 },
	{ "signed and unsigned comparison of -1 with 0",
	  { BPF_MOV64_IMM(R1, -1), BPF_MOV32_IMM(R0, 0), BPF_JMP_IMM(BPF_JSGT, R1, 0, 1),
	    BPF_ALU32_IMM(BPF_OR, R0, 1), BPF_JMP_IMM(BPF_JGT, R1, 0, 1),
	    BPF_ALU32_IMM(BPF_OR, R0, 2), BPF_EXIT_INSN() }, 1 },
	{ "a double-word store of a constant sign-extends it",
	  { BPF_ST_MEM(BPF_DW, FP, -8, -2), BPF_LDX_MEM(BPF_DW, R0, FP, -8),
	    BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_EXIT_INSN() }, 0xffffffff },
	{ "byte and half-word stack accesses",
	  { BPF_ST_MEM(BPF_W, FP, -4, 0x11223344), BPF_MOV32_IMM(R1, 0xaabb),
	    BPF_STX_MEM(BPF_H, FP, R1, -4), BPF_ST_MEM(BPF_B, FP, -1, 0x99),
	    BPF_LDX_MEM(BPF_W, R0, FP, -4), BPF_EXIT_INSN() }, 0x9922aabb },
	{ "atomic adds, the 64-bit one carrying",
	  { LD_IMM64(R1, 0xffffffffULL), BPF_STX_MEM(BPF_DW, FP, R1, -8), BPF_MOV32_IMM(R2, 1),
	    BPF_STX_XADD(BPF_DW, FP, R2, -8), BPF_STX_XADD(BPF_W, FP, R2, -8),
	    BPF_LDX_MEM(BPF_DW, R0, FP, -8), BPF_ALU64_IMM(BPF_RSH, R0, 31), BPF_EXIT_INSN() }, 2 },
};

static void interpreter_semantics(struct ktest *t)
{
	for (const auto &c : interp_cases) {
		// A null context is fine because no program in the table reads through R1 before loading
		// it with a value of its own.
		u32 got = __bpf_prog_run(NULL, c.prog);

		KTEST_EXPECT_MSG(t, got == c.want, "\"%s\": %#x, want %#x", c.what, got, c.want);
	}
}

static u64 sum_helper(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	// Shifting r1 down shows that its upper half arrived. Arguments and weights of r2 to r5 both
	// rise, so swapping any of them would give a smaller sum.
	return (r1 >> 32) + r2 * 2 + r3 * 3 + r4 * 4 + r5 * 5;
}

// Helpers get all five argument registers in full, 64 bits each.
static void helper_call(struct ktest *t)
{
	// The call instruction must hold the helper's distance from __bpf_call_base, which the
	// interpreter adds back to get the address.
	const struct bpf_insn prog[] = {
		LD_IMM64(BPF_REG_1, 0x700000000ULL), BPF_MOV32_IMM(BPF_REG_2, 1),
		BPF_MOV32_IMM(BPF_REG_3, 2), BPF_MOV32_IMM(BPF_REG_4, 3),
		BPF_MOV32_IMM(BPF_REG_5, 4), BPF_EMIT_CALL(sum_helper), BPF_EXIT_INSN(),
	};

	KTEST_EXPECT_EQ(t, __bpf_prog_run(NULL, prog), 7 + 2 + 6 + 12 + 20);
}

// Packet loads read the buffer in R6; one that fails ends the program with 0.
static void packet_loads(struct ktest *t)
{
	static u8 buf[32];
	struct sk_buff skb = {};
	// A negative offset takes the helper that resolves it against the headers: exactly SKF_NET_OFF
	// means the first byte of the network header.
	const struct bpf_insn net_first[] = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_LD_ABS(BPF_H, SKF_NET_OFF), BPF_EXIT_INSN(),
	};
	// Offset 10 + 7 = 17 plus four bytes ends at 21, one past the length of 20. Returning 5 would
	// mean the program had carried on after the failed load.
	const struct bpf_insn ind_past_end[] = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_MOV32_IMM(BPF_REG_7, 10),
		BPF_LD_IND(BPF_W, BPF_REG_7, 7), BPF_MOV32_IMM(R0, 5), BPF_EXIT_INSN(),
	};
	// Bytes 16 to 19 are the last word that still fits in the length.
	const struct bpf_insn abs_word[] = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_LD_ABS(BPF_W, 16), BPF_EXIT_INSN(),
	};

	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)i;
	skb.head = buf;
	// Each byte holds its own index, so packet offset k reads the value k + 4: offset 16 gives
	// 0x14 to 0x17.
	skb.data = buf + 4;
	skb.tail = buf + sizeof(buf);
	skb.len = 20;
	// Counted from head, not from data, so the header starts at the byte holding 6.
	skb.network_header = 6;
	KTEST_EXPECT_EQ(t, __bpf_prog_run(&skb, net_first), 0x0607);
	KTEST_EXPECT_EQ(t, __bpf_prog_run(&skb, abs_word), 0x14151617);
	KTEST_EXPECT_EQ(t, __bpf_prog_run(&skb, ind_past_end), 0);
}

static void unknown_opcode(struct ktest *t)
{
	// R0 is set to 3 first, so a result of 0 can only come from the unknown-opcode handler.
	const struct bpf_insn prog[] = {
		BPF_MOV32_IMM(R0, 3), BPF_RAW_INSN(0xff, 0, 0, 0, 0), BPF_EXIT_INSN(),
	};
	u32 got;

	// The handler's warning is expected here, so only the run itself is bracketed.
	KTEST_FAULT_BEGIN(t);
	got = __bpf_prog_run(NULL, prog);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, got, 0);
}

// ---- The container ----

static bool page_writable(const void *addr)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)addr, &level);

	// An address without a page-table entry also counts as not writable.
	return pte && (pte_val(*pte) & _PAGE_RW);
}

static void alloc_and_grow(struct ktest *t)
{
	struct bpf_prog *fp, *grown;
	struct bpf_prog_aux *aux;

	fp = bpf_prog_alloc(bpf_prog_size(1), (gfp_t)0);
	KTEST_ASSERT(t, fp);
	KTEST_EXPECT_EQ(t, fp->pages, 1);
	KTEST_EXPECT(t, fp->aux && fp->len == 0 && !fp->bpf_func && !fp->orig_prog);
	// Kept aside because growing clears the old block's pointer and frees that block.
	aux = fp->aux;
	// Room within the block already: the same program.
	KTEST_EXPECT(t, bpf_prog_realloc(fp, PAGE_SIZE, (gfp_t)0) == fp);

	fp->len = 3;
	fp->insnsi[2] = BPF_EXIT_INSN();
	// At 8 bytes each, 1000 instructions outgrow a 4096-byte page, so the contents move. On
	// success fp is already freed: below, only its address is compared.
	grown = bpf_prog_realloc(fp, bpf_prog_size(1000), (gfp_t)0);
	KTEST_ASSERT(t, grown && grown != fp);
	KTEST_EXPECT_EQ(t, grown->pages, (bpf_prog_size(1000) + PAGE_SIZE - 1) / PAGE_SIZE);
	KTEST_EXPECT(t, grown->aux == aux);
	KTEST_EXPECT_EQ(t, grown->len, 3);
	KTEST_EXPECT_EQ(t, grown->insnsi[2].code, BPF_JMP | BPF_EXIT);
	// The grown part is zeroed.
	KTEST_EXPECT_EQ(t, grown->insnsi[999].code, 0);
	// Freeing directly works because this program was never locked read-only; this path does not
	// restore write access.
	__bpf_prog_free(grown);
}

static void selected_program_is_read_only(struct ktest *t)
{
	struct bpf_prog *fp = bpf_prog_alloc(3 * PAGE_SIZE, (gfp_t)0);

	KTEST_ASSERT(t, fp);
	KTEST_EXPECT(t, page_writable(fp));
	// The program must be complete before its run function is selected, since later writes to the
	// block would fault.
	fp->len = 1;
	fp->insnsi[0] = BPF_EXIT_INSN();
	bpf_prog_select_runtime(fp);
	KTEST_EXPECT(t, fp->bpf_func == __bpf_prog_run);
	KTEST_EXPECT(t, !fp->jited);
	for (unsigned int i = 0; i < fp->pages; i++)
		KTEST_EXPECT_MSG(t, !page_writable((u8 *)fp + i * PAGE_SIZE),
				 "page %u of the program still writable", i);
	KTEST_EXPECT_EQ(t, BPF_PROG_RUN(fp, NULL), 0);
	bpf_prog_free(fp);
	// Waits until the work item has made the pages writable again and released them.
	flush_workqueue(system_unbound_wq);
}

// Freed from where sleeping is forbidden; the blocks are unmapped once the work queue has run.
// (A snapshot of all memory would also see the work queue start a worker for the items.)
static void deferred_free(struct ktest *t)
{
	static DEFINE_SPINLOCK(lock);
	struct bpf_prog *fp[3];

	for (auto &p : fp) {
		// One byte over a page rounds up to two pages.
		p = bpf_prog_alloc(PAGE_SIZE + 1, (gfp_t)0);
		KTEST_ASSERT(t, p);
		p->len = 1;
		p->insnsi[0] = BPF_EXIT_INSN();
		bpf_prog_select_runtime(p);
		KTEST_EXPECT(t, find_vm_area(p) != NULL);
	}
	// With the lock held and interrupts off, freeing may only queue work. It writes to the
	// auxiliary record, which is allocated apart from the read-only block.
	spin_lock_irq(&lock);
	for (auto p : fp)
		bpf_prog_free(p);
	spin_unlock_irq(&lock);
	// Flushing sleeps, so it has to come after the unlock.
	flush_workqueue(system_unbound_wq);
	// The pointers are stale by now and serve only as addresses to look up.
	for (auto p : fp)
		KTEST_EXPECT_MSG(t, find_vm_area(p) == NULL, "program at %p still mapped", p);
}

KTEST_SUITE(bpf_core,
	KTEST_CASE(interpreter_semantics),
	KTEST_CASE(helper_call),
	KTEST_CASE(packet_loads),
	KTEST_CASE(unknown_opcode),
	KTEST_CASE(alloc_and_grow),
	KTEST_CASE(selected_program_is_read_only),
	KTEST_CASE(deferred_free));
