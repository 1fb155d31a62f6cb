// The program format of compiled ASN.1 grammars: what tools/asn1_compiler.py emits and
// asn1_ber_decoder interprets. Targets are one-byte program offsets, so a program is at most 256
// bytes; actions are indexes into the grammar's action table.
#pragma once
#include <norvo/types.h>
#include <norvo/asn1.h>

typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag, const void *value,
			     size_t vlen);

struct asn1_decoder {
	const unsigned char *machine;
	size_t machlen;
	const asn1_action_t *actions;
};

// Bits of the matching opcodes (0-26): 0x01 or-skip, 0x02 act, 0x04 jump, 0x08 any tag,
// 0x10 conditional. Of the end opcodes (32-39): 0x02 "of" (loop), 0x04 act.
enum asn1_opcode {
	ASN1_OP_MATCH = 0x00,
	ASN1_OP_MATCH_OR_SKIP = 0x01,
	ASN1_OP_MATCH_ACT = 0x02,
	ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
	ASN1_OP_MATCH_JUMP = 0x04,
	ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
	ASN1_OP_MATCH_ANY = 0x08,
	ASN1_OP_MATCH_ANY_ACT = 0x0a,
	ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
	ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
	ASN1_OP_COND_MATCH_ANY = 0x18,
	ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
	ASN1_OP_COND_FAIL = 0x1b,
	ASN1_OP_COMPLETE = 0x1c,
	ASN1_OP_ACT = 0x1d,
	ASN1_OP_RETURN = 0x1e,
	ASN1_OP_END_SEQ = 0x20,
	ASN1_OP_END_SET = 0x21,
	ASN1_OP_END_SEQ_OF = 0x22,
	ASN1_OP_END_SET_OF = 0x23,
	ASN1_OP_END_SEQ_ACT = 0x24,
	ASN1_OP_END_SET_ACT = 0x25,
	ASN1_OP_END_SEQ_OF_ACT = 0x26,
	ASN1_OP_END_SET_OF_ACT = 0x27,

	ASN1_OP__NR = 0x28,
};

#define ASN1_OP_MATCH__SKIP 0x01
#define ASN1_OP_MATCH__ACT 0x02
#define ASN1_OP_MATCH__JUMP 0x04
#define ASN1_OP_MATCH__ANY 0x08
#define ASN1_OP_MATCH__COND 0x10
#define ASN1_OP_END__OF 0x02
#define ASN1_OP_END__ACT 0x04

extern "C" {
// Operation length (opcode plus operands) by opcode; 0 marks a reserved opcode.
extern const unsigned char asn1_op_lengths[ASN1_OP__NR];
}
