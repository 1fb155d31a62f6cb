// The classic-program checker: what it accepts and each reason it refuses; the converter: a
// converted program answers as the classic program does, judged by a plain classic interpreter.
#include <norvo/filter.h>
#include <norvo/bpf.h>
#include <norvo/skbuff.h>
#include <norvo/seccomp.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/smp.h>

// The arguments follow the field order of the instruction: opcode, true offset, false offset,
// constant. The casts let plain int expressions, negative ones included, sit inside braces, where
// C++ rejects a narrowing that changes the value.
#define INSN(c, t, f, kk) { (u16)(c), (u8)(t), (u8)(f), (u32)(kk) }
#define RET_K(kk) INSN(BPF_RET | BPF_K, 0, 0, kk)

// One program and the checker's exact answer for it, 0 or -EINVAL. `len` is handed over as
// written, apart from how many slots are filled, so the empty program can have a valid instruction
// in slot 0 and still claim length 0.
struct check_case {
	const char *what;
	struct sock_filter prog[4];
	unsigned int len;
	int want;
};

// Jump offsets count from the next instruction, and a target equal to the length is already
// outside: in a two-instruction program, offset 1 at index 0 gives 0 + 1 + 1 = 2. The wrapping
// case gives 0 + 1 + 0xffffffff = 0 in 32 bits, a target that looks valid unless the offset itself
// is bounded. Scratch words run from 0 to 15, so 16 is the first bad index.
static const struct check_case check_cases[] = {
	{ "return only", { RET_K(0) }, 1, 0 },
	{ "load, compare, two returns",
	  { INSN(BPF_LD | BPF_W | BPF_ABS, 0, 0, 0), INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 3),
	    RET_K(1), RET_K(0) }, 4, 0 },
	{ "empty program", { RET_K(0) }, 0, -EINVAL },
	{ "unknown opcode", { INSN(0xff, 0, 0, 0), RET_K(0) }, 2, -EINVAL },
	{ "no return at the end", { INSN(BPF_LD | BPF_IMM, 0, 0, 1) }, 1, -EINVAL },
	{ "constant division by zero", { INSN(BPF_ALU | BPF_DIV | BPF_K, 0, 0, 0), RET_K(0) }, 2,
	  -EINVAL },
	{ "constant modulo by zero", { INSN(BPF_ALU | BPF_MOD | BPF_K, 0, 0, 0), RET_K(0) }, 2,
	  -EINVAL },
	{ "scratch word 16", { INSN(BPF_ST, 0, 0, 16), RET_K(0) }, 2, -EINVAL },
	{ "jump past the end", { INSN(BPF_JMP | BPF_JA, 0, 0, 1), RET_K(0) }, 2, -EINVAL },
	{ "jump wrapping around", { INSN(BPF_JMP | BPF_JA, 0, 0, 0xffffffff), RET_K(0) }, 2, -EINVAL },
	{ "conditional target outside", { INSN(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 0), RET_K(0) }, 2,
	  -EINVAL },
	{ "scratch read before write", { INSN(BPF_LD | BPF_MEM, 0, 0, 3), RET_K(0) }, 2, -EINVAL },
	{ "scratch written then read",
	  { INSN(BPF_ST, 0, 0, 3), INSN(BPF_LD | BPF_MEM, 0, 0, 3), INSN(BPF_RET | BPF_A, 0, 0, 0) },
	  3, 0 },
	// Written on one path only: the join still refuses the read.
	{ "scratch written on one path",
	  { INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), INSN(BPF_ST, 0, 0, 2),
	    INSN(BPF_LDX | BPF_MEM, 0, 0, 2), RET_K(0) }, 4, -EINVAL },
	{ "known ancillary offset", { INSN(BPF_LD | BPF_W | BPF_ABS, 0, 0, 0xfffff000 + 4), RET_K(0) },
	  2, 0 },
	{ "unknown ancillary offset",
	  { INSN(BPF_LD | BPF_W | BPF_ABS, 0, 0, 0xfffff000 + 64), RET_K(0) }, 2, -EINVAL },
};

// Feeds each row to the checker alone: nothing is converted or run here.
static void classic_programs_are_checked(struct ktest *t)
{
	for (const auto &c : check_cases) {
		int got = bpf_check_classic(c.prog, c.len);

		// The expectation below is handed only the two numbers, so this message is what ties a
		// failure to its row.
		if (got != c.want)
			printk("filter check \"%s\": %d, want %d\n", c.what, got, c.want);
		KTEST_EXPECT_EQ(t, got, c.want);
	}
}

static void length_limit(struct ktest *t)
{
	// One slot more than the limit, so that the length to be refused still lies inside the array.
	KTEST_BIG(struct sock_filter, prog, BPF_MAXINSNS + 1);

	// With a return in every slot, a prefix of any length ends in a return and holds no jump. The
	// same array must pass at BPF_MAXINSNS, so the refusal one further on can only come from the
	// length.
	for (auto &i : prog)
		i = RET_K(0);
	KTEST_EXPECT_EQ(t, bpf_check_classic(prog, BPF_MAXINSNS), 0);
	KTEST_EXPECT_EQ(t, bpf_check_classic(prog, BPF_MAXINSNS + 1), -EINVAL);
}

// ---- Converted programs against a classic interpreter ----

#define STMT(c, kk) INSN(c, 0, 0, kk)
// The constant comes before the two offsets here, unlike in INSN. An offset of 0 falls through to
// the next instruction.
#define JUMP(c, kk, t, f) INSN(c, t, f, kk)
// Ancillary offsets count up from a negative base. The cast to u32 puts them at the top of the
// unsigned range, which is how ref_run recognizes them.
#define AD(n) ((u32)SKF_AD_OFF + (n))

// The system-call data records the programs judge. As packets their bytes are the packet data;
// as records (the secure-computing form) their words are read in place.
static const struct seccomp_data records[] = {
	{ 4, 0x40000003, 0x08048000ULL, { 1, 0x80000000, 33, 0, 0xffffffff, 7 } },
	{ 0, 0x40000003, 0, { 0, 0, 0, 0, 0, 0 } },
	{ (int)0x80000001, 0x40000003, 0xc000123456ULL,
	  { 0x12345678, 5, 64, 0x0f0f0f0f, 2, 0xfffffff0 } },
};

// The buffer and the skb that points into it live together. The pointers are set by packet_init,
// so a copied struct packet would still point into the buffer of the one it was copied from.
struct packet {
	struct sk_buff skb;
	u8 buf[16 + sizeof(struct seccomp_data)];
};

// The record as the packet's data, 16 bytes of link-layer room before it, metadata set so that
// each ancillary load sees a distinct value.
static void packet_init(struct packet *p, const struct seccomp_data *sd)
{
	// Clears whatever an earlier run left, so each run starts from the same packet.
	memset(p, 0, sizeof(*p));
	// The room holds different bytes in each place, so a link-layer load at a wrong offset gives a
	// wrong value. With mac_header at 2, the half word at SKF_LL_OFF + 2 is bytes 4 and 5 of the
	// buffer: 0xa4a5.
	for (unsigned int i = 0; i < 16; i++)
		p->buf[i] = (u8)(0xa0 + i);
	memcpy(p->buf + 16, sd, sizeof(*sd));
	p->skb.head = p->buf;
	p->skb.data = p->buf + 16;
	p->skb.tail = p->buf + sizeof(p->buf);
	p->skb.len = sizeof(*sd);
	// Both headers are offsets from `head`, not from `data`. 16 makes the network header coincide
	// with the first byte of the record, so SKF_NET_OFF reads the same byte as packet offset 0.
	p->skb.mac_header = 2;
	p->skb.network_header = 16;
	// The field holds network byte order, so the program's load has to swap it back to see 0x0800.
	p->skb.protocol = __builtin_bswap16(0x0800);
	// pkt_type shares its byte with other flags: the converted load must mask them off.
	*((u8 *)&p->skb + __builtin_offsetof(struct sk_buff, __pkt_type_offset)) = 0xfa;
	p->skb.mark = 0x12345678;
	p->skb.hash = 0xdeadbeef;
	p->skb.queue_mapping = 3;
	// Bit 12 is set on purpose: the tag load must clear it and answer 0x0abc, while the "present"
	// load must answer 1.
	p->skb.vlan_tci = 0x1abc;
	p->skb.vlan_proto = __builtin_bswap16(0x8100);
}

// Big-endian item of `size` bytes at packet offset k: false when it is not in the packet.
static bool ref_load(const struct sk_buff *skb, s32 k, unsigned int size, u32 *out)
{
	const u8 *p;
	u32 v = 0;

	// The sum is taken unsigned, so even the largest positive offset plus 4 cannot wrap. A half
	// word at 63 in a 64-byte packet needs 65 bytes and fails.
	if (k >= 0) {
		if ((u32)k + size > skb->len)
			return false;
		p = skb->data + k;
	} else {
		// The order of these tests matters: the network range lies above the link-layer range, so
		// testing SKF_LL_OFF first would claim the network offsets too. An offset below both, such
		// as SKF_LL_OFF - 4, belongs to no header and fails.
		if (k >= SKF_NET_OFF)
			p = skb->head + skb->network_header + (k - SKF_NET_OFF);
		else if (k >= SKF_LL_OFF)
			p = skb->head + skb->mac_header + (k - SKF_LL_OFF);
		else
			return false;
		// Header-relative loads are bounded by the whole buffer rather than by `data` and `len`,
		// since link-layer bytes lie before `data`.
		if (p < skb->head || p + size > skb->tail)
			return false;
	}
	// Building the value byte by byte gives the big-endian reading on any host: 0xa4 then 0xa5
	// becomes 0xa4a5. `*out` is written only on success, so a failed load leaves the register as
	// it was.
	for (unsigned int i = 0; i < size; i++)
		v = v << 8 | p[i];
	*out = v;
	return true;
}

// `n` is the offset with SKF_AD_OFF already taken off. The width of the load is not passed in: an
// ancillary load answers the full value whatever size the opcode names.
static u32 ref_ancillary(const struct sk_buff *skb, u32 n, u32 A, u32 X)
{
	switch (n) {
	case SKF_AD_PROTOCOL: return __builtin_bswap16(skb->protocol);
	case SKF_AD_PKTTYPE: return skb->pkt_type & 7;
	case SKF_AD_MARK: return skb->mark;
	case SKF_AD_RXHASH: return skb->hash;
	case SKF_AD_QUEUE: return skb->queue_mapping;
	case SKF_AD_VLAN_TAG: return skb->vlan_tci & ~0x1000u;
	case SKF_AD_VLAN_TAG_PRESENT: return (skb->vlan_tci >> 12) & 1;
	case SKF_AD_VLAN_TPID: return __builtin_bswap16(skb->vlan_proto);
	case SKF_AD_ALU_XOR_X: return A ^ X;
	// Read at the moment of the run, so it matches the converted program's answer only when both
	// run on the same processor.
	case SKF_AD_CPU: return raw_smp_processor_id();
	}
	// A marker for an ancillary word this interpreter does not model. A new row that uses one
	// needs a case above first.
	return 0xbad;
}

// The classic machine, one instruction at a time. `record`: the program reads the record's
// words in place and its length is the record's size, as system-call filters do.
static u32 ref_run(const struct sock_filter *f, unsigned int len, const struct sk_buff *skb,
		   const struct seccomp_data *sd, bool record)
{
	// `v` takes the byte of the BPF_MSH load, so that this load changes X and leaves A alone.
	u32 A = 0, X = 0, M[BPF_MEMWORDS] = {}, v;

	// The increment also runs after a jump, which is what makes offsets relative to the next
	// instruction: BPF_JA with k = 1 at pc 0 goes to 1, then to 2.
	for (unsigned int pc = 0; pc < len; pc++) {
		const struct sock_filter *in = &f[pc];
		// Chosen up front for arithmetic and jumps. The other instructions compute it too but do
		// not use it.
		u32 src = BPF_SRC(in->code) == BPF_X ? X : in->k;
		unsigned int size = BPF_SIZE(in->code) == BPF_W ? 4 : BPF_SIZE(in->code) == BPF_H ? 2 : 1;

		// The labels are whole opcodes, not classes, so a combination that is not listed falls to
		// the default instead of running as a near relative.
		switch (in->code) {
		case BPF_LD | BPF_IMM: A = in->k; break;
		case BPF_LDX | BPF_IMM: X = in->k; break;
		case BPF_LD | BPF_MEM: A = M[in->k]; break;
		case BPF_LDX | BPF_MEM: X = M[in->k]; break;
		case BPF_ST: M[in->k] = A; break;
		case BPF_STX: M[in->k] = X; break;
		case BPF_LD | BPF_W | BPF_LEN: A = record ? sizeof(*sd) : skb->len; break;
		case BPF_LDX | BPF_W | BPF_LEN: X = record ? sizeof(*sd) : skb->len; break;
		case BPF_LD | BPF_W | BPF_ABS: case BPF_LD | BPF_H | BPF_ABS: case BPF_LD | BPF_B | BPF_ABS:
			if (record) {
				// Copied in the host's byte order, unlike a packet load. Offset 16 of the first
				// record reads as 1 here, but as 0x01000000 from the packet on a little-endian
				// machine, so the two forms of a program have separate expected answers.
				memcpy(&A, (const u8 *)sd + in->k, 4);
				break;
			}
			// Must come before ref_load, which would take such an offset for a negative,
			// network-relative one.
			if (in->k >= (u32)SKF_AD_OFF) {
				A = ref_ancillary(skb, in->k - (u32)SKF_AD_OFF, A, X);
				break;
			}
			// A load outside the packet ends the whole program with 0; it does not just put 0 in
			// A.
			if (!ref_load(skb, (s32)in->k, size, &A))
				return 0;
			break;
		case BPF_LD | BPF_W | BPF_IND: case BPF_LD | BPF_H | BPF_IND: case BPF_LD | BPF_B | BPF_IND:
			// X + k wraps at 32 bits and is then read as signed, so a sum can also land in the
			// header-relative ranges. There is no ancillary test on this path.
			if (!ref_load(skb, (s32)(X + in->k), size, &A))
				return 0;
			break;
		case BPF_LDX | BPF_B | BPF_MSH:
			if (!ref_load(skb, (s32)in->k, 1, &v))
				return 0;
			// The low four bits count 32-bit words, as in the first byte of an IPv4 header: 0x45
			// gives 5 * 4 = 20.
			X = (v & 0xf) * 4;
			break;
		case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X: A += src; break;
		case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_SUB | BPF_X: A -= src; break;
		case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X: A *= src; break;
		case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X:
			// Only X can bring a zero here in a checked program, as the checker refuses a constant
			// zero divisor. The program then ends with 0.
			if (!src)
				return 0;
			A /= src;
			break;
		case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_MOD | BPF_X:
			if (!src)
				return 0;
			A %= src;
			break;
		case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_OR | BPF_X: A |= src; break;
		case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X: A &= src; break;
		case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X: A ^= src; break;
		// Counts wrap at 32, as the processor's shifts do.
		case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X: A <<= src & 31; break;
		// Without the mask a count of 32 or more would be undefined in C++. With X = 33 the count
		// is 1, so 0x80000001 becomes 0x40000000.
		case BPF_ALU | BPF_RSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X: A >>= src & 31; break;
		case BPF_ALU | BPF_NEG: A = -A; break;
		case BPF_MISC | BPF_TAX: X = A; break;
		case BPF_MISC | BPF_TXA: A = X; break;
		case BPF_JMP | BPF_JA: pc += in->k; break;
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
			pc += A == src ? in->jt : in->jf;
			break;
		// Both sides are u32, so the comparison is unsigned: 0x80000001 is greater than 3.
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
			pc += A > src ? in->jt : in->jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
			pc += A >= src ? in->jt : in->jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			pc += (A & src) ? in->jt : in->jf;
			break;
		case BPF_RET | BPF_K: return in->k;
		case BPF_RET | BPF_A: return A;
		// Reached by an opcode not listed above; the same value after the loop means that the
		// program ran off its end. Neither happens to a checked program that sticks to the
		// modelled opcodes.
		default: return 0xdead;
		}
	}
	return 0xdead;
}

struct run_case {
	const char *what;
	// Must stay the same size as the array in record_prog, which copies its own full size from
	// here.
	struct sock_filter prog[32];
	// Counted by hand and to be kept in step with the row: the slots after it are zero, not
	// returns.
	unsigned int len;
	bool record; // also run in the record form: only word loads of the record and lengths
};

// Load offsets index struct seccomp_data: 0 is the call number, 16, 24 and 32 the low words of the
// first three arguments on a little-endian machine. One program can take different paths in its
// two forms. For "comparisons with X" on the first record, the packet gives A = 0x01000000 and X =
// 0x80, so A is greater, the bit test fails and the answer is 6; the record form has A = 1 and X =
// 0x80000000 and answers 4.
static const struct run_case run_cases[] = {
	{ "word, half and byte at constant offsets",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 16), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_H | BPF_ABS, 22), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_B | BPF_ABS, 3),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_RET | BPF_A, 0) }, 8, false },
	{ "word, half and byte at X + k",
	  { STMT(BPF_LDX | BPF_IMM, 8), STMT(BPF_LD | BPF_W | BPF_IND, 8), STMT(BPF_ST, 1),
	    STMT(BPF_LD | BPF_H | BPF_IND, 26), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_MEM, 1), STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_ST, 2),
	    STMT(BPF_LDX | BPF_IMM, 60), STMT(BPF_LD | BPF_B | BPF_IND, 3),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_MEM, 2),
	    STMT(BPF_ALU | BPF_SUB | BPF_X, 0), STMT(BPF_RET | BPF_A, 0) }, 14, false },
	{ "half word past the end ends with 0",
	  { STMT(BPF_LD | BPF_H | BPF_ABS, 63), RET_K(7) }, 2, false },
	{ "indirect word past the end ends with 0",
	  { STMT(BPF_LDX | BPF_IMM, 61), STMT(BPF_LD | BPF_W | BPF_IND, 0), RET_K(7) }, 3, false },
	{ "network and link-layer relative loads",
	  { STMT(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_H | BPF_ABS, (u32)SKF_LL_OFF + 2), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 5, false },
	{ "load before the buffer's head ends with 0",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_LL_OFF - 4), RET_K(7) }, 2, false },
	{ "lengths into A and X",
	  { STMT(BPF_LD | BPF_W | BPF_LEN, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LDX | BPF_W | BPF_LEN, 0), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 5, true },
	{ "X = 4 * (byte & 0xf) keeps A",
	  { STMT(BPF_LD | BPF_IMM, 0x55), STMT(BPF_LDX | BPF_B | BPF_MSH, 16),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_RET | BPF_A, 0) }, 4, false },
	{ "arithmetic with constants",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 16), STMT(BPF_ALU | BPF_ADD | BPF_K, 7),
	    STMT(BPF_ALU | BPF_SUB | BPF_K, 3), STMT(BPF_ALU | BPF_MUL | BPF_K, 5),
	    STMT(BPF_ALU | BPF_DIV | BPF_K, 3), STMT(BPF_ALU | BPF_MOD | BPF_K, 1000),
	    STMT(BPF_ALU | BPF_OR | BPF_K, 0x100), STMT(BPF_ALU | BPF_AND | BPF_K, 0xff0f),
	    STMT(BPF_ALU | BPF_XOR | BPF_K, 0x5a5a), STMT(BPF_ALU | BPF_LSH | BPF_K, 3),
	    STMT(BPF_ALU | BPF_RSH | BPF_K, 1), STMT(BPF_ALU | BPF_NEG, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 13, true },
	// The second record has X = 0: the division ends the program with 0.
	{ "arithmetic with X",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 32), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_W | BPF_ABS, 16), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_ALU | BPF_MUL | BPF_X, 0), STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
	    STMT(BPF_ALU | BPF_SUB | BPF_X, 0), STMT(BPF_ALU | BPF_OR | BPF_X, 0),
	    STMT(BPF_ALU | BPF_AND | BPF_X, 0), STMT(BPF_ALU | BPF_DIV | BPF_X, 0),
	    STMT(BPF_ALU | BPF_ADD | BPF_K, 1000), STMT(BPF_ALU | BPF_MOD | BPF_X, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 13, true },
	{ "shifts by X of 0, 33 and 64",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 32), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_IMM, 0x80000001), STMT(BPF_ALU | BPF_LSH | BPF_X, 0),
	    STMT(BPF_ST, 0), STMT(BPF_LD | BPF_IMM, 0x80000001), STMT(BPF_ALU | BPF_RSH | BPF_X, 0),
	    STMT(BPF_LDX | BPF_MEM, 0), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 10, true },
	{ "equality with the true branch next",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 0), JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 1), RET_K(10),
	    RET_K(20) }, 4, true },
	{ "greater with the false branch next",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 0), JUMP(BPF_JMP | BPF_JGT | BPF_K, 3, 1, 0), RET_K(10),
	    RET_K(20) }, 4, true },
	{ "greater or equal to a constant with the top bit set",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 0), JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x80000001, 1, 2),
	    RET_K(1), RET_K(2), RET_K(3) }, 5, true },
	{ "bit test with the true branch next",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 0), JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80000000, 0, 1),
	    RET_K(5), RET_K(6) }, 4, true },
	{ "comparisons with X",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 24), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_W | BPF_ABS, 16), JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1), RET_K(1),
	    JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 2, 0), JUMP(BPF_JMP | BPF_JGE | BPF_X, 0, 2, 3),
	    RET_K(2), JUMP(BPF_JMP | BPF_JSET | BPF_X, 0, 2, 3), RET_K(3), RET_K(4), RET_K(5),
	    RET_K(6) }, 13, true },
	{ "jump always",
	  { STMT(BPF_JMP | BPF_JA, 1), RET_K(1), STMT(BPF_LD | BPF_IMM, 9), STMT(BPF_JMP | BPF_JA, 0),
	    STMT(BPF_RET | BPF_A, 0) }, 5, true },
	{ "scratch memory, first and last words",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 0), STMT(BPF_ST, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_STX, 15), STMT(BPF_LD | BPF_IMM, 7), STMT(BPF_ST, 7),
	    STMT(BPF_LDX | BPF_MEM, 0), STMT(BPF_LD | BPF_MEM, 15), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_LDX | BPF_MEM, 7), STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_ST, 8),
	    STMT(BPF_LD | BPF_MEM, 8), STMT(BPF_RET | BPF_A, 0) }, 14, true },
	{ "X into A",
	  { STMT(BPF_LD | BPF_W | BPF_ABS, 4), STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_IMM, 0),
	    STMT(BPF_MISC | BPF_TXA, 0), STMT(BPF_RET | BPF_A, 0) }, 5, true },
	{ "constant return", { RET_K(0xffff) }, 1, true },
	{ "packet metadata",
	  { STMT(BPF_LD | BPF_H | BPF_ABS, AD(SKF_AD_PROTOCOL)), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_B | BPF_ABS, AD(SKF_AD_PKTTYPE)), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_MARK)),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG)), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG_PRESENT)),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TPID)), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RXHASH)),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_QUEUE)), STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
	    STMT(BPF_MISC | BPF_TAX, 0), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_CPU)),
	    STMT(BPF_ALU | BPF_ADD | BPF_X, 0), STMT(BPF_MISC | BPF_TAX, 0),
	    STMT(BPF_LD | BPF_IMM, 0x1234), STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_ALU_XOR_X)),
	    STMT(BPF_RET | BPF_A, 0) }, 29, false },
};

// The secure-computing form: word loads read the record in place, lengths are its size.
static void to_record_form(struct sock_filter *f, unsigned int len)
{
	// Each instruction is replaced by exactly one other, so the length and the jump offsets stay
	// valid. `k` of a word load is kept as the byte offset into the record.
	for (unsigned int i = 0; i < len; i++) {
		if (f[i].code == (BPF_LD | BPF_W | BPF_ABS)) {
			f[i].code = BPF_LDX_CTX_W;
		} else if (f[i].code == (BPF_LD | BPF_W | BPF_LEN) ||
			   f[i].code == (BPF_LDX | BPF_W | BPF_LEN)) {
			// Keeping the class keeps the destination: a BPF_LD length still goes to A and a
			// BPF_LDX one to X.
			f[i].code = (u16)(BPF_CLASS(f[i].code) | BPF_IMM);
			f[i].k = sizeof(struct seccomp_data);
		}
	}
}

// Checked and converted as system-call filters are: outside bpf_prog_create, which refuses the
// record loads.
static struct bpf_prog *record_prog(struct ktest *t, const struct run_case *c)
{
	// A working copy, as the table is const and the rewrite happens in place. Each call overwrites
	// it, so two calls must not overlap.
	static struct sock_filter f[32];
	struct bpf_prog *fp;
	int new_len, err;

	memcpy(f, c->prog, sizeof(f));
	// The check has to come before the rewrite, since the checker does not know the record load
	// and would refuse the program afterwards. A NULL from here is reported by the caller.
	if (bpf_check_classic(f, c->len))
		return NULL;
	to_record_form(f, c->len);
	// With no output buffer this pass only measures: `new_len` gives the size for the allocation,
	// and the pass below writes the instructions.
	err = bpf_convert_filter(f, c->len, NULL, &new_len);
	KTEST_EXPECT_MSG(t, !err, "\"%s\": record form not converted (%d)", c->what, err);
	if (err)
		return NULL;
	fp = bpf_prog_alloc(bpf_prog_size(new_len), (gfp_t)0);
	if (!fp)
		return NULL;
	err = bpf_convert_filter(f, c->len, fp->insnsi, &new_len);
	KTEST_EXPECT_MSG(t, !err, "\"%s\": second conversion failed (%d)", c->what, err);
	fp->len = new_len;
	bpf_prog_select_runtime(fp);
	return fp;
}

// Builds each program once and runs it on every record, so an answer that depends on state left by
// an earlier run would show up as a mismatch.
static void converted_programs_answer_as_classic(struct ktest *t)
{
	static struct packet pkt;

	for (const auto &c : run_cases) {
		// The cast drops const only to fit the field's type. The rows are const, so creation must
		// only read them.
		struct sock_fprog_kern fprog = { (u16)c.len, (struct sock_filter *)c.prog };
		struct bpf_prog *fp = NULL, *rp = NULL;
		int err = bpf_prog_create(&fp, &fprog);

		KTEST_EXPECT_MSG(t, !err, "\"%s\": not created (%d)", c.what, err);
		if (err)
			continue;
		if (c.record) {
			rp = record_prog(t, &c);
			KTEST_EXPECT_MSG(t, rp, "\"%s\": no record form", c.what);
		}
		for (const auto &sd : records) {
			unsigned int r = (unsigned int)(&sd - records);
			u32 got, want;

			// Rebuilt for each record, because the packet's data is the record itself.
			packet_init(&pkt, &sd);
			want = ref_run(c.prog, c.len, &pkt.skb, &sd, false);
			got = BPF_PROG_RUN(fp, &pkt.skb);
			KTEST_EXPECT_MSG(t, got == want, "\"%s\" on record %u: %#x, classic %#x", c.what,
					 r, got, want);
			// The row is packet-only, or its record form failed to build, which has been reported
			// already.
			if (!rp)
				continue;
			// No packet is needed: in this mode word loads and lengths, all that a `record` row
			// may use, never touch the skb. A row with a byte, half-word or indirect load must
			// therefore keep `record` false.
			want = ref_run(c.prog, c.len, NULL, &sd, true);
			got = BPF_PROG_RUN(rp, &sd);
			KTEST_EXPECT_MSG(t, got == want, "\"%s\" in record form on record %u: %#x, "
					 "classic %#x", c.what, r, got, want);
		}
		// The two programs are released differently because they were made differently: this one
		// by bpf_prog_create, the other straight from bpf_prog_alloc.
		bpf_prog_destroy(fp);
		if (rp)
			bpf_prog_free(rp);
	}
}

// Lengths of the converted form (one move of the context first): the shapes of the jump and
// return translations.
static void conversion_lengths(struct ktest *t)
{
	// The counts add up from parts: 1 for the context move, 2 for each return, and the rest for
	// the instruction under test. A jump with two returns is 1 + 1 + 4 = 6 with one jump and 7
	// with two. The top-bit constant costs an extra instruction because a converted immediate is
	// sign-extended to 64 bits. The BPF_MSH load takes 9 - 1 - 2 = 6.
	static const struct {
		const char *what;
		struct sock_filter prog[3];
		unsigned int len;
		int want;
	} cases[] = {
		{ "return", { RET_K(0) }, 1, 3 },
		{ "false branch next: one jump",
		  { JUMP(BPF_JMP | BPF_JGT | BPF_K, 1, 1, 0), RET_K(0), RET_K(1) }, 3, 6 },
		{ "equality, true branch next: one jump turned around",
		  { JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), RET_K(0), RET_K(1) }, 3, 6 },
		{ "greater, true branch next: two jumps",
		  { JUMP(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1), RET_K(0), RET_K(1) }, 3, 7 },
		{ "both branches away: two jumps",
		  { JUMP(BPF_JMP | BPF_JGE | BPF_K, 1, 1, 1), RET_K(0), RET_K(1), }, 3, 7 },
		{ "constant with the top bit set",
		  { JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80000000, 1, 0), RET_K(0), RET_K(1) }, 3, 7 },
		{ "X = 4 * (byte & 0xf)", { STMT(BPF_LDX | BPF_B | BPF_MSH, 0), RET_K(0) }, 2, 9 },
	};
	int new_len;

	for (const auto &c : cases) {
		// Reset for each row, so a converter that succeeds without storing a length fails here
		// instead of passing on the previous row's number, as two neighbouring rows both want 6.
		new_len = -1;
		KTEST_EXPECT_EQ(t, bpf_convert_filter(c.prog, c.len, NULL, &new_len), 0);
		KTEST_EXPECT_MSG(t, new_len == c.want, "\"%s\": %d instructions, want %d", c.what,
				 new_len, c.want);
	}
}

// What the converter refuses on its own: it also serves callers that rewrote a checked program.
static void conversion_refusals(struct ktest *t)
{
	static const struct sock_filter unknown[] = { STMT(0xff, 0), RET_K(0) };
	// The target is 0 + 1 + 5 = 6 in a program of two. The array also serves the two length tests
	// below, where the length alone must decide.
	static const struct sock_filter outside[] = { STMT(BPF_JMP | BPF_JA, 5), RET_K(0) };
	static const struct sock_filter device[] = {
		STMT(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_IFINDEX)), RET_K(0),
	};
	int new_len;

	KTEST_EXPECT_EQ(t, bpf_convert_filter(unknown, 2, NULL, &new_len), -EINVAL);
	KTEST_EXPECT_EQ(t, bpf_convert_filter(outside, 2, NULL, &new_len), -EINVAL);
	KTEST_EXPECT_EQ(t, bpf_convert_filter(outside, 0, NULL, &new_len), -EINVAL);
	// The claimed length is far beyond the two-entry array, so it must be refused before the
	// instructions are read.
	KTEST_EXPECT_EQ(t, bpf_convert_filter(outside, BPF_MAXINSNS + 1, NULL, &new_len), -EINVAL);
	// The interface index is the device's: a test of the pointer, an exit, and the load.
	KTEST_EXPECT_EQ(t, bpf_convert_filter(device, 2, NULL, &new_len), 0);
	// 7 is the context move, four instructions for the index load and two for the return.
	KTEST_EXPECT_EQ(t, new_len, 7);
}

// Each program is refused for a different reason: no instructions at all behind a length of 1, a
// last instruction that is not a return, and an opcode that is not a classic one.
static void prog_create_errors(struct ktest *t)
{
	static const struct sock_filter no_return[] = { STMT(BPF_LD | BPF_IMM, 1) };
	static const struct sock_filter record_load[] = { STMT(BPF_LDX_CTX_W, 0), RET_K(0) };
	struct sock_fprog_kern missing = { 1, NULL };
	struct sock_fprog_kern bad = { 1, (struct sock_filter *)no_return };
	struct sock_fprog_kern ctx = { 2, (struct sock_filter *)record_load };
	struct bpf_prog *fp = NULL;

	KTEST_EXPECT_EQ(t, bpf_prog_create(&fp, &missing), -EINVAL);
	KTEST_EXPECT_EQ(t, bpf_prog_create(&fp, &bad), -EINVAL);
	// The in-place record load is the secure-computing code's own: never from a caller.
	KTEST_EXPECT_EQ(t, bpf_prog_create(&fp, &ctx), -EINVAL);
	// Three refusals in a row must leave the caller's pointer as it was, so there is nothing to
	// release after an error.
	KTEST_EXPECT(t, fp == NULL);
}

KTEST_SUITE(net_filter,
	KTEST_CASE(classic_programs_are_checked),
	KTEST_CASE(length_limit),
	KTEST_CASE(converted_programs_answer_as_classic),
	KTEST_CASE(conversion_lengths),
	KTEST_CASE(conversion_refusals),
	KTEST_CASE(prog_create_errors));
