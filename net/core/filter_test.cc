// The classic-program checker: what it accepts and each reason it refuses.
#include <norvo/filter.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

#define INSN(c, t, f, kk) { (u16)(c), (u8)(t), (u8)(f), (u32)(kk) }
#define RET_K(kk) INSN(BPF_RET | BPF_K, 0, 0, kk)

struct check_case {
	const char *what;
	struct sock_filter prog[4];
	unsigned int len;
	int want;
};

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

static void classic_programs_are_checked(struct ktest *t)
{
	for (const auto &c : check_cases) {
		int got = bpf_check_classic(c.prog, c.len);

		if (got != c.want)
			printk("filter check \"%s\": %d, want %d\n", c.what, got, c.want);
		KTEST_EXPECT_EQ(t, got, c.want);
	}
}

static void length_limit(struct ktest *t)
{
	static struct sock_filter prog[BPF_MAXINSNS + 1];

	for (auto &i : prog)
		i = RET_K(0);
	KTEST_EXPECT_EQ(t, bpf_check_classic(prog, BPF_MAXINSNS), 0);
	KTEST_EXPECT_EQ(t, bpf_check_classic(prog, BPF_MAXINSNS + 1), -EINVAL);
}

KTEST_SUITE(net_filter,
	KTEST_CASE(classic_programs_are_checked),
	KTEST_CASE(length_limit));
