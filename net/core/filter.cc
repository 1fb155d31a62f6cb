// Classic packet-filter programs: the safety check every program passes before it may run, the
// conversion of checked programs into the internal form the interpreter runs, and the filters
// socks run on what they receive.
//
// A sock's filter (sk_filter) is replaced only under the socket lock and read by receivers under
// RCU alone: a replaced filter is freed after a grace period, and each sock sharing it (a
// listener's clones) holds a reference and pays for it from its own option memory.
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
#include <norvo/nlattr.h>
#include <norvo/netdevice.h>
#include <norvo/uaccess.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/rcupdate.h>
#include <net/sock.h>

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
EXPORT_SYMBOL(bpf_check_classic);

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

// Offset of attribute X among the netlink attributes from offset A to the end of the packet;
// 0 when there is none. A comes from the program: it is checked against the packet first.
static u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
	const struct sk_buff *skb = (const struct sk_buff *)(unsigned long)ctx;
	const struct nlattr *nla;
	u32 off = (u32)a;

	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) ||
	    off > skb->len - sizeof(struct nlattr))
		return 0;
	nla = nla_find((const struct nlattr *)(skb->data + off), (int)(skb->len - off), (int)(u32)x);
	return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

// The same inside the attribute at offset A, which must lie wholly in the packet.
static u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
	const struct sk_buff *skb = (const struct sk_buff *)(unsigned long)ctx;
	const struct nlattr *nla;
	u32 off = (u32)a;

	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) ||
	    off > skb->len - sizeof(struct nlattr))
		return 0;
	nla = (const struct nlattr *)(skb->data + off);
	if (nla->nla_len < NLA_HDRLEN || nla->nla_len > skb->len - off)
		return 0;
	nla = nla_find((const struct nlattr *)nla_data(nla), nla_len(nla), (int)(u32)x);
	return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

// An absolute load of the ancillary area as internal instructions at *insnp (left on the last
// one): 1, or 0 when `fp` is an ordinary packet load.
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
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		// A packet without a device ends the program with A as it stands.
		*insn++ = BPF_LDX_MEM(BPF_W, BPF_REG_TMP, BPF_REG_CTX,
				      __builtin_offsetof(struct sk_buff, dev));
		static_assert(sizeof(((struct sk_buff *)0)->dev) == 4);
		*insn++ = BPF_JMP_IMM(BPF_JNE, BPF_REG_TMP, 0, 1);
		*insn++ = BPF_EXIT_INSN();
		if (fp->k - (u32)SKF_AD_OFF == SKF_AD_IFINDEX)
			*insn = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_TMP,
					    __builtin_offsetof(struct net_device, ifindex));
		else
			*insn = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_TMP,
					    __builtin_offsetof(struct net_device, type));
		break;
	case SKF_AD_PAY_OFFSET:
	case SKF_AD_NLATTR:
	case SKF_AD_NLATTR_NEST:
	case SKF_AD_CPU:
	case SKF_AD_RANDOM:
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG1, BPF_REG_CTX);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG2, BPF_REG_A);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG3, BPF_REG_X);
		switch (fp->k - (u32)SKF_AD_OFF) {
		case SKF_AD_PAY_OFFSET:
			*insn = BPF_EMIT_CALL(__skb_get_pay_offset);
			break;
		case SKF_AD_NLATTR:
			*insn = BPF_EMIT_CALL(__skb_get_nlattr);
			break;
		case SKF_AD_NLATTR_NEST:
			*insn = BPF_EMIT_CALL(__skb_get_nlattr_nest);
			break;
		case SKF_AD_CPU:
			*insn = BPF_EMIT_CALL(__get_raw_cpu_id);
			break;
		default:
			*insn = BPF_EMIT_CALL(__get_random_u32);
			break;
		}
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

// ---- Socket filters ----

// A filter's cost against the sock's option memory: the converted program object.
static unsigned int sk_filter_size(const struct sk_filter *fp)
{
	return bpf_prog_size(fp->prog->len);
}

static void sk_filter_release(struct sk_filter *fp)
{
	__bpf_prog_release(fp->prog);
	kfree(fp);
}

// Receivers that found the filter under RCU may still be running it.
static void sk_filter_release_rcu(struct rcu_head *rcu)
{
	sk_filter_release(container_of(rcu, struct sk_filter, rcu));
}

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	unsigned int filter_size = sk_filter_size(fp);

	if (filter_size <= (unsigned int)sysctl_optmem_max &&
	    atomic_read(&sk->sk_omem_alloc) + filter_size < (unsigned int)sysctl_optmem_max) {
		atomic_inc(&fp->refcnt);
		atomic_add((int)filter_size, &sk->sk_omem_alloc);
		return true;
	}
	return false;
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	atomic_sub((int)sk_filter_size(fp), &sk->sk_omem_alloc);
	if (atomic_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_release_rcu);
}

// The classic program as the caller gave it, for reading back after conversion replaced it.
static int bpf_prog_store_orig_filter(struct bpf_prog *fp)
{
	unsigned int fsize = fp->len * sizeof(struct sock_filter);
	struct sock_fprog_kern *fkprog;

	fkprog = (struct sock_fprog_kern *)kmalloc(sizeof(*fkprog), GFP_KERNEL);
	if (!fkprog)
		return -ENOMEM;
	fkprog->len = (u16)fp->len;
	fkprog->filter = (struct sock_filter *)kmalloc(fsize, GFP_KERNEL | __GFP_NOWARN);
	if (!fkprog->filter) {
		kfree(fkprog);
		return -ENOMEM;
	}
	memcpy(fkprog->filter, fp->insns, fsize);
	fp->orig_prog = fkprog;
	return 0;
}

int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct sk_filter *fp, *old_fp;
	struct bpf_prog *prog;
	int err;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	if (!fprog->filter)
		return -EINVAL;
	// The length comes from user space: refuse what the checker would refuse before sizing an
	// object and copying after it.
	if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return -EINVAL;

	prog = bpf_prog_alloc(bpf_prog_size(fprog->len), (gfp_t)0);
	if (!prog)
		return -ENOMEM;
	if (copy_from_user(prog->insns, fprog->filter, fsize)) {
		__bpf_prog_free(prog);
		return -EFAULT;
	}
	prog->len = fprog->len;
	prog->orig_prog = NULL;
	err = bpf_prog_store_orig_filter(prog);
	if (err) {
		__bpf_prog_free(prog);
		return err;
	}

	prog = bpf_prepare_filter(prog);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);

	fp = (struct sk_filter *)kmalloc(sizeof(*fp), GFP_KERNEL);
	if (!fp) {
		__bpf_prog_release(prog);
		return -ENOMEM;
	}
	fp->prog = prog;
	atomic_set(&fp->refcnt, 0);
	if (!sk_filter_charge(sk, fp)) {
		sk_filter_release(fp);
		return -ENOMEM;
	}

	// Receivers see either the old filter or the new one; the old one is freed only after
	// those that found it are done.
	old_fp = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	rcu_assign_pointer(sk->sk_filter, fp);
	if (old_fp)
		sk_filter_uncharge(sk, old_fp);
	return 0;
}
EXPORT_SYMBOL_GPL(sk_attach_filter);

// Programs by descriptor come from a system call this kernel does not have.
int sk_attach_bpf(u32, struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	return -EOPNOTSUPP;
}

int sk_detach_filter(struct sock *sk)
{
	struct sk_filter *filter;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	if (!filter)
		return -ENOENT;
	RCU_INIT_POINTER(sk->sk_filter, NULL);
	sk_filter_uncharge(sk, filter);
	return 0;
}
EXPORT_SYMBOL_GPL(sk_detach_filter);

// `len` counts instructions, not bytes: 0 asks for the count alone.
int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len)
{
	struct sock_fprog_kern *fprog;
	struct sk_filter *filter;
	int ret = 0;

	lock_sock(sk);
	filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	if (!filter)
		goto out;
	// Programs made in the kernel keep no classic copy to give back.
	fprog = filter->prog->orig_prog;
	ret = -EACCES;
	if (!fprog)
		goto out;
	ret = fprog->len;
	if (!len)
		goto out;
	ret = -EINVAL;
	if (len < fprog->len)
		goto out;
	ret = -EFAULT;
	if (copy_to_user(ubuf, fprog->filter, fprog->len * sizeof(struct sock_filter)))
		goto out;
	ret = fprog->len;
out:
	release_sock(sk);
	return ret;
}

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	struct sk_filter *filter;
	int err = 0;

	// Emergency reserves are for socks that help free memory, never for ordinary readers.
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;

	rcu_read_lock();
	filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		unsigned int pkt_len = BPF_PROG_RUN(filter->prog, skb);

		// The cap keeps the headers the protocol still has to read after the filter.
		err = pkt_len ? pskb_trim(skb, max(cap, pkt_len)) : -EPERM;
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(sk_filter_trim_cap);

int sk_filter(struct sock *sk, struct sk_buff *skb)
{
	return sk_filter_trim_cap(sk, skb, 1);
}
EXPORT_SYMBOL(sk_filter);
