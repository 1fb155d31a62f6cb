// The x86 instruction decoder: splits one instruction in memory into its parts and computes its
// length, without interpreting it further.
//
// Each step (prefixes, opcode, ModRM, SIB, displacement, immediate) runs the steps before it when
// they have not run yet, and marks its part "got" when done. A step that would read past the
// window given to insn_init() stops without marking its part, so a cut-off instruction stays
// incomplete: callers test the "got" of the last part they asked for, never a length of 0 alone.
// The decoder only reads the window; a caller passes kernel memory it knows to be mapped.
#pragma once
#include <asm/inat.h>

// The longest legal instruction; a longer window is clipped to it.
#define MAX_INSN_SIZE 15

struct insn_field {
	union {
		insn_value_t value;
		insn_byte_t bytes[4];
	};
	unsigned char got;	// the step for this part ran to completion
	unsigned char nbytes;	// bytes of the instruction it took; 0: part absent
};

struct insn {
	struct insn_field prefixes;	// distinct legacy prefixes; bytes[3] is the last one seen
	struct insn_field rex_prefix;
	struct insn_field vex_prefix;	// the VEX bytes, a two-byte VEX expanded into bytes[2]
	struct insn_field opcode;
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	union {
		struct insn_field immediate;
		struct insn_field moffset1;	// memory offset, low half
		struct insn_field immediate1;
	};
	union {
		struct insn_field moffset2;	// memory offset, high half
		struct insn_field immediate2;	// second immediate, far pointer selector, high half
	};

	insn_attr_t attr;
	unsigned char opnd_bytes;
	unsigned char addr_bytes;
	unsigned char length;
	unsigned char x86_64;

	const insn_byte_t *kaddr;	// first byte of the instruction
	const insn_byte_t *end_kaddr;	// first byte past the readable window
	const insn_byte_t *next_byte;	// where decoding continues
};

#define X86_MODRM_MOD(modrm) (((modrm) & 0xc0) >> 6)
#define X86_MODRM_REG(modrm) (((modrm) & 0x38) >> 3)
#define X86_MODRM_RM(modrm) ((modrm) & 0x07)

#define X86_SIB_SCALE(sib) (((sib) & 0xc0) >> 6)
#define X86_SIB_INDEX(sib) (((sib) & 0x38) >> 3)
#define X86_SIB_BASE(sib) ((sib) & 0x07)

#define X86_REX_W(rex) ((rex) & 8)
#define X86_REX_R(rex) ((rex) & 4)
#define X86_REX_X(rex) ((rex) & 2)
#define X86_REX_B(rex) ((rex) & 1)

// The VEX fields, from the second byte (M) or the last byte (W, vvvv, L, pp)
#define X86_VEX_R(vex) ((vex) & 0x80)
#define X86_VEX3_M(vex) ((vex) & 0x1f)
#define X86_VEX_W(vex) ((vex) & 0x80)
#define X86_VEX_V(vex) (((vex) & 0x78) >> 3)
#define X86_VEX_L(vex) ((vex) & 0x04)
#define X86_VEX_P(vex) ((vex) & 0x03)

#ifdef __cplusplus
extern "C" {
#endif

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);
void insn_get_prefixes(struct insn *insn);
void insn_get_opcode(struct insn *insn);
void insn_get_modrm(struct insn *insn);
void insn_get_sib(struct insn *insn);
void insn_get_displacement(struct insn *insn);
void insn_get_immediate(struct insn *insn);
void insn_get_length(struct insn *insn);
int insn_rip_relative(struct insn *insn);

#ifdef __cplusplus
}
#endif

static inline int insn_is_avx(const struct insn *insn)
{
	return insn->vex_prefix.value != 0;
}

static inline insn_byte_t insn_vex_m_bits(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)	// a two-byte VEX implies the 0F map
		return 1;
	return X86_VEX3_M(insn->vex_prefix.bytes[1]);
}

static inline insn_byte_t insn_vex_p_bits(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return X86_VEX_P(insn->vex_prefix.bytes[1]);
	return X86_VEX_P(insn->vex_prefix.bytes[2]);
}

// The prefix that selects a table variant: VEX's pp field stands in for 66/F3/F2.
static inline int insn_last_prefix_id(const struct insn *insn)
{
	if (insn_is_avx(insn))
		return insn_vex_p_bits(insn);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}
