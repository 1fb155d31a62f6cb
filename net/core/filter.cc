// Classic packet-filter programs: the safety check every program passes before it may run, and
// the conversion of checked programs into the internal form the interpreter runs.
//
// A program comes from user space, so every field of every instruction is untrusted until the
// checker has passed it; the interpreter checks nothing, so the converter may emit only what a
// checked program implies (forward jumps inside the program, scratch slots in the frame).
#include <norvo/filter.h>
#include <norvo/flow_dissector.h>
#include <norvo/bpf.h>
#include <norvo/skbuff.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <norvo/random.h>
#include <norvo/bug.h>

// The accepted opcodes, by the opcode value.
static bool bpf_opcode_known(u16 code)
{
	switch (code) {
	case BPF_LD | BPF_IMM: case BPF_LDX | BPF_IMM: case BPF_ST: case BPF_STX:
	case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU | BPF_RSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_NEG:
	case BPF_JMP | BPF_JA:
	case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
	case BPF_RET | BPF_K: case BPF_RET | BPF_A:
	case BPF_MISC | BPF_TAX: case BPF_MISC | BPF_TXA:
	case BPF_LD | BPF_W | BPF_ABS: case BPF_LD | BPF_H | BPF_ABS: case BPF_LD | BPF_B | BPF_ABS:
	case BPF_LD | BPF_W | BPF_IND: case BPF_LD | BPF_H | BPF_IND: case BPF_LD | BPF_B | BPF_IND:
	case BPF_LD | BPF_MEM: case BPF_LDX | BPF_MEM:
	case BPF_LD | BPF_W | BPF_LEN: case BPF_LDX | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_B | BPF_MSH:
		return true;
	}
	return false;
}

// Ancillary offsets n of an absolute load at SKF_AD_OFF + n.
static bool bpf_ancillary_known(u32 k)
{
	u32 n = k - (u32)SKF_AD_OFF;

	return n <= 60 && !(n & 3);
}

// Every path must store a scratch word before loading it: a mask of the words valid on entry to
// each instruction, met over all the paths that reach it.
static int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	u16 *masks, memvalid = 0;
	int ret = 0;

	masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return -ENOMEM;
	memset(masks, 0xff, flen * sizeof(*masks));

	for (unsigned int i = 0; i < flen; i++) {
		memvalid &= masks[i];
		switch (filter[i].code) {
		case BPF_ST:
		case BPF_STX:
			memvalid |= (u16)(1 << filter[i].k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(memvalid & (1 << filter[i].k))) {
				ret = -EINVAL;
				goto out;
			}
			break;
		case BPF_JMP | BPF_JA:
			masks[i + 1 + filter[i].k] &= memvalid;
			memvalid = (u16)~0;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			masks[i + 1 + filter[i].jt] &= memvalid;
			masks[i + 1 + filter[i].jf] &= memvalid;
			memvalid = (u16)~0;
			break;
		}
	}
out:
	kfree(masks);
	return ret;
}

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;

	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *ftest = &filter[pc];

		if (!bpf_opcode_known(ftest->code))
			return -EINVAL;

		switch (ftest->code) {
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			if (ftest->k == 0)
				return -EINVAL;
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JA:
			// Compared as unsigned: a huge k cannot wrap back into the program.
			if (ftest->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			if (ftest->k >= (u32)SKF_AD_OFF && !bpf_ancillary_known(ftest->k))
				return -EINVAL;
			break;
		}
	}

	switch (filter[flen - 1].code) {
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
		return check_load_and_stores(filter, flen);
	}
	return -EINVAL;
}

// ---- Conversion to the internal form ----

// Helpers that converted ancillary loads call with the context, A and X.
static u64 __get_raw_cpu_id(u64, u64, u64, u64, u64)
{
	return raw_smp_processor_id();
}

static u64 __get_random_u32(u64, u64, u64, u64, u64)
{
	return prandom_u32();
}

static u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
	return skb_get_poff((const struct sk_buff *)(unsigned long)ctx);
}

// An absolute load of the ancillary area as internal instructions at *insnp (left on the last
// one): 1, or 0 when `fp` is an ordinary packet load.
// STAND-IN: the networking code's devices and netlink attributes of packets; until they are in,
// loads of the interface index, hardware type and netlink attributes fail the conversion with
// -EINVAL.
static int convert_bpf_extensions(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	struct bpf_insn *insn = *insnp;

	if (fp->k < (u32)SKF_AD_OFF)
		return 0;
	switch (fp->k - (u32)SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*insn++ = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, protocol));
		*insn = BPF_ENDIAN(BPF_TO_BE, BPF_REG_A, 16);
		break;
	case SKF_AD_PKTTYPE:
		*insn++ = BPF_LDX_MEM(BPF_B, BPF_REG_A, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, __pkt_type_offset));
		*insn = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 7);
		break;
	case SKF_AD_MARK:
		*insn = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_CTX,
				    __builtin_offsetof(struct sk_buff, mark));
		break;
	case SKF_AD_RXHASH:
		*insn = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_CTX,
				    __builtin_offsetof(struct sk_buff, hash));
		break;
	case SKF_AD_QUEUE:
		*insn = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_CTX,
				    __builtin_offsetof(struct sk_buff, queue_mapping));
		break;
	case SKF_AD_VLAN_TAG:
		*insn++ = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, vlan_tci));
		*insn = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, ~0x1000);
		break;
	case SKF_AD_VLAN_TAG_PRESENT:
		*insn++ = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, vlan_tci));
		*insn++ = BPF_ALU32_IMM(BPF_RSH, BPF_REG_A, 12);
		*insn = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 1);
		break;
	case SKF_AD_VLAN_TPID:
		*insn++ = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, vlan_proto));
		*insn = BPF_ENDIAN(BPF_TO_BE, BPF_REG_A, 16);
		break;
	case SKF_AD_ALU_XOR_X:
		*insn = BPF_ALU32_REG(BPF_XOR, BPF_REG_A, BPF_REG_X);
		break;
	case SKF_AD_PAY_OFFSET:
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG1, BPF_REG_CTX);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG2, BPF_REG_A);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG3, BPF_REG_X);
		*insn = BPF_EMIT_CALL(__skb_get_pay_offset);
		break;
	case SKF_AD_CPU:
	case SKF_AD_RANDOM:
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG1, BPF_REG_CTX);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG2, BPF_REG_A);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG3, BPF_REG_X);
		if (fp->k - (u32)SKF_AD_OFF == SKF_AD_CPU)
			*insn = BPF_EMIT_CALL(__get_raw_cpu_id);
		else
			*insn = BPF_EMIT_CALL(__get_random_u32);
		break;
	default:
		return -EINVAL;
	}
	*insnp = insn;
	return 1;
}

// M[k] is the 32-bit slot (16 - k) words below the frame pointer.
static s16 bpf_scratch_off(u32 k)
{
	return (s16)(-(int)(BPF_MEMWORDS - k) * 4);
}

int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_insn *new_prog,
		       int *new_len)
{
	int new_flen = 0, pass = 0, pos, target, i, err;
	int *addrs = NULL;
	u8 bpf_src;

	if (len <= 0 || len > BPF_MAXINSNS)
		return -EINVAL;
	if (new_prog) {
		addrs = (int *)kcalloc(len, sizeof(*addrs), GFP_KERNEL | __GFP_NOWARN);
		if (!addrs)
			return -ENOMEM;
	}

	// The first pass knows no forward target; its output has the right length, so the second
	// pass, with every target recorded, writes the right offsets.
do_pass:
	pos = 0;
	if (new_prog)
		new_prog[pos] = BPF_MOV64_REG(BPF_REG_CTX, BPF_REG_ARG1);
	pos++;

	for (i = 0; i < len; i++) {
		const struct sock_filter *fp = &prog[i];
		struct bpf_insn tmp_insns[6] = {};
		struct bpf_insn *insn = tmp_insns;

		if (addrs)
			addrs[i] = pos;

// A jump at *insn to classic instruction `target`, its offset taken from where it sits in the
// group emitted for instruction i.
#define BPF_EMIT_JMP                                                            \
	do {                                                                    \
		if (target >= len || target < 0)                                \
			goto err;                                               \
		insn->off = (s16)(addrs ? addrs[target] - addrs[i] - 1 : 0);   \
		insn->off -= (s16)(insn - tmp_insns);                           \
	} while (0)

		switch (fp->code) {
		case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H:
		case BPF_LD | BPF_ABS | BPF_B:
		case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H:
		case BPF_LD | BPF_IND | BPF_B:
			if (BPF_CLASS(fp->code) == BPF_LD && BPF_MODE(fp->code) == BPF_ABS) {
				err = convert_bpf_extensions(fp, &insn);
				if (err < 0)
					goto err;
				if (err)
					break;
			}
			// The classic opcodes are the internal 32-bit ones, A and X their registers.
			*insn = BPF_RAW_INSN(fp->code, BPF_REG_A, BPF_REG_X, 0, fp->k);
			break;

		case BPF_JMP | BPF_JA:
			target = i + (int)fp->k + 1;
			insn->code = (u8)fp->code;
			BPF_EMIT_JMP;
			break;

		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			if (BPF_SRC(fp->code) == BPF_K && (s32)fp->k < 0) {
				// An immediate is sign-extended in the comparison; the classic
				// constant is unsigned, so it goes through a register.
				*insn++ = BPF_MOV32_IMM(BPF_REG_TMP, fp->k);
				insn->dst_reg = BPF_REG_A;
				insn->src_reg = BPF_REG_TMP;
				bpf_src = BPF_X;
			} else {
				insn->dst_reg = BPF_REG_A;
				insn->src_reg = BPF_REG_X;
				insn->imm = (s32)fp->k;
				bpf_src = (u8)BPF_SRC(fp->code);
			}
			if (fp->jf == 0) {
				insn->code = (u8)(BPF_JMP | BPF_OP(fp->code) | bpf_src);
				target = i + fp->jt + 1;
				BPF_EMIT_JMP;
				break;
			}
			if (fp->jt == 0 && BPF_OP(fp->code) == BPF_JEQ) {
				insn->code = (u8)(BPF_JMP | BPF_JNE | bpf_src);
				target = i + fp->jf + 1;
				BPF_EMIT_JMP;
				break;
			}
			insn->code = (u8)(BPF_JMP | BPF_OP(fp->code) | bpf_src);
			target = i + fp->jt + 1;
			BPF_EMIT_JMP;
			insn++;
			insn->code = BPF_JMP | BPF_JA;
			target = i + fp->jf + 1;
			BPF_EMIT_JMP;
			break;

		case BPF_LDX | BPF_MSH | BPF_B:
			// X = 4 * (P[k] & 0xf), with A kept across the packet load into it.
			*insn++ = BPF_MOV64_REG(BPF_REG_TMP, BPF_REG_A);
			*insn++ = BPF_LD_ABS(BPF_B, fp->k);
			*insn++ = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 0xf);
			*insn++ = BPF_ALU32_IMM(BPF_LSH, BPF_REG_A, 2);
			*insn++ = BPF_MOV64_REG(BPF_REG_X, BPF_REG_A);
			*insn = BPF_MOV64_REG(BPF_REG_A, BPF_REG_TMP);
			break;

		case BPF_RET | BPF_A:
		case BPF_RET | BPF_K:
			if (BPF_RVAL(fp->code) == BPF_K)
				*insn++ = BPF_MOV32_IMM(BPF_REG_0, fp->k);
			else
				*insn++ = BPF_MOV32_REG(BPF_REG_0, BPF_REG_A);
			*insn = BPF_EXIT_INSN();
			break;

		case BPF_ST:
		case BPF_STX:
			*insn = BPF_STX_MEM(BPF_W, BPF_REG_FP,
					    BPF_CLASS(fp->code) == BPF_ST ? BPF_REG_A : BPF_REG_X,
					    bpf_scratch_off(fp->k));
			break;

		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			*insn = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					    BPF_REG_FP, bpf_scratch_off(fp->k));
			break;

		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
			*insn = BPF_MOV32_IMM(BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					      fp->k);
			break;

		case BPF_MISC | BPF_TAX:
			*insn = BPF_MOV64_REG(BPF_REG_X, BPF_REG_A);
			break;

		case BPF_MISC | BPF_TXA:
			*insn = BPF_MOV64_REG(BPF_REG_A, BPF_REG_X);
			break;

		case BPF_LD | BPF_W | BPF_LEN:
		case BPF_LDX | BPF_W | BPF_LEN:
			*insn = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					    BPF_REG_CTX, __builtin_offsetof(struct sk_buff, len));
			break;

		case BPF_LDX_CTX_W:
			*insn = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_CTX, fp->k);
			break;

		default:
			goto err;
		}
#undef BPF_EMIT_JMP

		insn++;
		if (new_prog)
			memcpy(&new_prog[pos], tmp_insns, sizeof(*insn) * (insn - tmp_insns));
		pos += (int)(insn - tmp_insns);
	}

	if (!new_prog) {
		*new_len = pos;
		return 0;
	}

	pass++;
	if (new_flen != pos) {
		new_flen = pos;
		if (pass > 2)
			goto err;
		goto do_pass;
	}

	kfree(addrs);
	BUG_ON(*new_len != new_flen);
	return 0;
err:
	kfree(addrs);
	return -EINVAL;
}

// ---- Programs for kernel users ----

static void bpf_release_orig_filter(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;

	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
	}
}

static void __bpf_prog_release(struct bpf_prog *prog)
{
	// Programs of the system call's own type would belong to it; none exist here.
	if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER)
		return;
	bpf_release_orig_filter(prog);
	bpf_prog_free(prog);
}

// Converts the classic program in fp->insns in place of it; a failure releases fp.
static struct bpf_prog *bpf_migrate_filter(struct bpf_prog *fp)
{
	struct sock_filter *old_prog;
	struct bpf_prog *old_fp;
	int err, new_len, old_len = (int)fp->len;

	old_prog = (struct sock_filter *)kmalloc_array(old_len, sizeof(struct sock_filter),
						       GFP_KERNEL | __GFP_NOWARN);
	if (!old_prog) {
		err = -ENOMEM;
		goto out_err;
	}
	memcpy(old_prog, fp->insns, old_len * sizeof(struct sock_filter));

	err = bpf_convert_filter(old_prog, old_len, NULL, &new_len);
	if (err)
		goto out_err_free;

	old_fp = fp;
	fp = bpf_prog_realloc(old_fp, bpf_prog_size(new_len), (gfp_t)0);
	if (!fp) {
		fp = old_fp;
		err = -ENOMEM;
		goto out_err_free;
	}
	fp->len = new_len;
	err = bpf_convert_filter(old_prog, old_len, fp->insnsi, &new_len);
	if (err)
		goto out_err_free;

	bpf_prog_select_runtime(fp);
	kfree(old_prog);
	return fp;

out_err_free:
	kfree(old_prog);
out_err:
	__bpf_prog_release(fp);
	return (struct bpf_prog *)ERR_PTR(err);
}

static struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp)
{
	int err;

	fp->bpf_func = NULL;
	fp->jited = false;
	err = bpf_check_classic(fp->insns, fp->len);
	if (err) {
		__bpf_prog_release(fp);
		return (struct bpf_prog *)ERR_PTR(err);
	}
	// No native compiler exists: every program runs converted, on the interpreter.
	return bpf_migrate_filter(fp);
}

int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct bpf_prog *fp;

	if (!fprog->filter)
		return -EINVAL;
	fp = bpf_prog_alloc(bpf_prog_size(fprog->len), (gfp_t)0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, fsize);
	fp->len = fprog->len;
	fp->orig_prog = NULL;

	fp = bpf_prepare_filter(fp);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

void bpf_prog_destroy(struct bpf_prog *fp)
{
	__bpf_prog_release(fp);
}
