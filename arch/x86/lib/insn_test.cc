// Tests of the instruction decoder: the parts it finds in a table of encodings (prefix
// combinations, 16-bit operand and address sizes, SIB forms, immediates of every kind, the
// escape maps, VEX, invalid opcodes), and how it stops at the end of its window.
#include <norvo/ktest.h>
#include <asm/insn.h>

// Each test here points insn_init at a byte array, runs one or more decoder steps on the resulting
// struct insn, and compares what the steps left in it with expected values. The large table drives
// whole instructions through insn_get_length, which pulls in the earlier steps, while the smaller
// tests stop part way or shorten the window to look at the state between steps. That state is held
// in the struct alone: the got flags, the byte counts and next_byte. insn_init clears it, so it
// has to come first for every new window, and one struct can then serve several windows in turn.
struct decode_case {
	const char *what;
	// May exceed length, which shows that the decoder stops by itself: "not byte: none" offers 3
	// bytes and must use only 2.
	unsigned char n;		// bytes in the window
	unsigned char bytes[16];
	bool x86_64;
	unsigned char length;
	// These are the sizes insn_init sets for 32-bit code, so a row names them only where a prefix
	// or 64-bit mode gives something else.
	unsigned char opnd = 4, addr = 4;
	// Repeated prefixes count here, so 66 66 gives pfx = 2 although the byte is stored once. The
	// vex count is that of the encoded bytes, 2 for C5 and 3 for C4, even though the decoder
	// expands the short form to three bytes.
	unsigned char pfx, rex, vex;	// nbytes of each
	// Escape bytes are included: 0F 38 F1 gives opc_n = 3 and opc = 0xf1. Under VEX the map is
	// part of the prefix, so opc_n is 1.
	unsigned char opc_n, opc;	// opcode bytes and the last of them
	// Wider than a byte so that -1 stays apart from every real value; 0 is a valid ModRM byte and
	// one row expects it.
	short modrm = -1, sib = -1;	// -1: absent
	unsigned char disp_n;
	// Compared after sign extension: the single byte f0 is -16, and the 16-bit 34 92 is
	// (short)0x9234, which is -28108.
	int disp;
	// The address of a moffset instruction such as A1 is expected here too, not in disp, because
	// the decoder reads it in the immediate step.
	unsigned char imm1_n;
	int imm1;
	// Used for the second operand of ENTER, the selector of a far pointer, and the upper half of
	// an 8-byte immediate or memory offset, whose lower half is in imm1.
	unsigned char imm2_n;
	int imm2;
};

// A member that a row leaves out is still checked, against zero or its default initialiser. The
// plain "nop" row therefore also demands that there is no prefix, ModRM, SIB, displacement or
// immediate. The designators have to follow the order in which the members are declared.
static const struct decode_case decode_cases[] = {
	{ .what = "nop", .n = 1, .bytes = { 0x90 }, .length = 1, .opc_n = 1, .opc = 0x90 },
	// A repeated prefix is stored once, counted twice, and toggles the size once.
	{ .what = "66 66 nop", .n = 3, .bytes = { 0x66, 0x66, 0x90 }, .length = 3, .opnd = 2,
	  .pfx = 2, .opc_n = 1, .opc = 0x90 },
	{ .what = "mov eax,[esp+8]", .n = 4, .bytes = { 0x8b, 0x44, 0x24, 0x08 }, .length = 4,
	  .opc_n = 1, .opc = 0x8b, .modrm = 0x44, .sib = 0x24, .disp_n = 1, .disp = 8 },
	{ .what = "SIB without base", .n = 7, .bytes = { 0x8b, 0x04, 0x85, 0x10, 0x32, 0x54, 0x76 },
	  .length = 7, .opc_n = 1, .opc = 0x8b, .modrm = 0x04, .sib = 0x85, .disp_n = 4,
	  .disp = 0x76543210 },
	{ .what = "SIB base ebp, mod 1", .n = 4, .bytes = { 0x8b, 0x44, 0x25, 0xf0 }, .length = 4,
	  .opc_n = 1, .opc = 0x8b, .modrm = 0x44, .sib = 0x25, .disp_n = 1, .disp = -16 },
	{ .what = "absolute disp32", .n = 6, .bytes = { 0x8b, 0x05, 1, 2, 3, 4 },
	  .length = 6, .opc_n = 1, .opc = 0x8b, .modrm = 0x05, .disp_n = 4, .disp = 0x04030201 },
	{ .what = "mod 2 disp32", .n = 6, .bytes = { 0x89, 0x80, 0, 0, 0, 0x80 }, .length = 6,
	  .opc_n = 1, .opc = 0x89, .modrm = 0x80, .disp_n = 4, .disp = (int)0x80000000 },
	{ .what = "register operands", .n = 2, .bytes = { 0x89, 0xe4 }, .length = 2, .opc_n = 1,
	  .opc = 0x89, .modrm = 0xe4 },
	// 16-bit addressing: r/m 4 is [si] (no SIB), r/m 6 with mod 0 a 16-bit offset.
	{ .what = "67: [si]", .n = 3, .bytes = { 0x67, 0x8b, 0x04 }, .length = 3, .addr = 2,
	  .pfx = 1, .opc_n = 1, .opc = 0x8b, .modrm = 0x04 },
	{ .what = "67: disp16", .n = 5, .bytes = { 0x67, 0x8b, 0x06, 0x34, 0x92 }, .length = 5,
	  .addr = 2, .pfx = 1, .opc_n = 1, .opc = 0x8b, .modrm = 0x06, .disp_n = 2,
	  .disp = (short)0x9234 },
	{ .what = "67: [bp+disp16]", .n = 5, .bytes = { 0x67, 0x8b, 0x86, 0x34, 0x12 }, .length = 5,
	  .addr = 2, .pfx = 1, .opc_n = 1, .opc = 0x8b, .modrm = 0x86, .disp_n = 2, .disp = 0x1234 },
	// Immediates of each kind
	{ .what = "imm8, sign", .n = 3, .bytes = { 0x83, 0xc0, 0xff }, .length = 3, .opc_n = 1,
	  .opc = 0x83, .modrm = 0xc0, .imm1_n = 1, .imm1 = -1 },
	{ .what = "imm32", .n = 5, .bytes = { 0xb8, 0x78, 0x56, 0x34, 0x12 }, .length = 5,
	  .opc_n = 1, .opc = 0xb8, .imm1_n = 4, .imm1 = 0x12345678 },
	{ .what = "66: imm16", .n = 4, .bytes = { 0x66, 0xb8, 0x34, 0x12 }, .length = 4, .opnd = 2,
	  .pfx = 1, .opc_n = 1, .opc = 0xb8, .imm1_n = 2, .imm1 = 0x1234 },
	{ .what = "66: Iz with ModRM", .n = 5, .bytes = { 0x66, 0x81, 0xc3, 0x34, 0x12 },
	  .length = 5, .opnd = 2, .pfx = 1, .opc_n = 1, .opc = 0x81, .modrm = 0xc3, .imm1_n = 2,
	  .imm1 = 0x1234 },
	{ .what = "ret imm16", .n = 3, .bytes = { 0xc2, 0x08, 0x00 }, .length = 3, .opc_n = 1,
	  .opc = 0xc2, .imm1_n = 2, .imm1 = 8 },
	{ .what = "enter: two immediates", .n = 4, .bytes = { 0xc8, 0x10, 0x00, 0x01 }, .length = 4,
	  .opc_n = 1, .opc = 0xc8, .imm1_n = 2, .imm1 = 0x10, .imm2_n = 1, .imm2 = 1 },
	{ .what = "far pointer", .n = 7, .bytes = { 0xea, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00 },
	  .length = 7, .opc_n = 1, .opc = 0xea, .imm1_n = 4, .imm1 = 0x12345678, .imm2_n = 2,
	  .imm2 = 8 },
	{ .what = "66: far pointer", .n = 6, .bytes = { 0x66, 0xea, 0x34, 0x12, 0x10, 0x00 },
	  .length = 6, .opnd = 2, .pfx = 1, .opc_n = 1, .opc = 0xea, .imm1_n = 2, .imm1 = 0x1234,
	  .imm2_n = 2, .imm2 = 0x10 },
	{ .what = "memory offset", .n = 5, .bytes = { 0xa1, 0x78, 0x56, 0x34, 0x12 }, .length = 5,
	  .opc_n = 1, .opc = 0xa1, .imm1_n = 4, .imm1 = 0x12345678 },
	// The offset follows the address size, not the operand size.
	{ .what = "67: memory offset", .n = 4, .bytes = { 0x67, 0xa1, 0x34, 0x12 }, .length = 4,
	  .addr = 2, .pfx = 1, .opc_n = 1, .opc = 0xa1, .imm1_n = 2, .imm1 = 0x1234 },
	{ .what = "66: memory offset", .n = 6, .bytes = { 0x66, 0xa1, 0x78, 0x56, 0x34, 0x12 },
	  .length = 6, .opnd = 2, .pfx = 1, .opc_n = 1, .opc = 0xa1, .imm1_n = 4,
	  .imm1 = 0x12345678 },
	// Groups: the ModRM reg field decides whether there is an immediate.
	{ .what = "test byte: imm", .n = 3, .bytes = { 0xf6, 0xc0, 0x01 }, .length = 3, .opc_n = 1,
	  .opc = 0xf6, .modrm = 0xc0, .imm1_n = 1, .imm1 = 1 },
	{ .what = "not byte: none", .n = 3, .bytes = { 0xf6, 0xd0, 0x01 }, .length = 2, .opc_n = 1,
	  .opc = 0xf6, .modrm = 0xd0 },
	{ .what = "test dword: imm", .n = 6, .bytes = { 0xf7, 0xc1, 1, 0, 0, 0 }, .length = 6,
	  .opc_n = 1, .opc = 0xf7, .modrm = 0xc1, .imm1_n = 4, .imm1 = 1 },
	{ .what = "neg dword: none", .n = 2, .bytes = { 0xf7, 0xd8 }, .length = 2, .opc_n = 1,
	  .opc = 0xf7, .modrm = 0xd8 },
	{ .what = "mov byte imm", .n = 7, .bytes = { 0xc6, 0x44, 0x24, 0x04, 0x07 }, .length = 5,
	  .opc_n = 1, .opc = 0xc6, .modrm = 0x44, .sib = 0x24, .disp_n = 1, .disp = 4, .imm1_n = 1,
	  .imm1 = 7 },
	// Escape maps
	{ .what = "0F: jcc rel32", .n = 6, .bytes = { 0x0f, 0x84, 0x10, 0, 0, 0 }, .length = 6,
	  .opc_n = 2, .opc = 0x84, .imm1_n = 4, .imm1 = 0x10 },
	{ .what = "0F: ud2", .n = 2, .bytes = { 0x0f, 0x0b }, .length = 2, .opc_n = 2, .opc = 0x0b },
	{ .what = "0F: bt imm8", .n = 4, .bytes = { 0x0f, 0xba, 0xe0, 0x05 }, .length = 4,
	  .opc_n = 2, .opc = 0xba, .modrm = 0xe0, .imm1_n = 1, .imm1 = 5 },
	{ .what = "0F 38: movbe", .n = 4, .bytes = { 0x0f, 0x38, 0xf1, 0x07 }, .length = 4,
	  .opc_n = 3, .opc = 0xf1, .modrm = 0x07 },
	{ .what = "0F 3A: palignr mm", .n = 5, .bytes = { 0x0f, 0x3a, 0x0f, 0xc1, 0x08 },
	  .length = 5, .opc_n = 3, .opc = 0x0f, .modrm = 0xc1, .imm1_n = 1, .imm1 = 8 },
	{ .what = "66 0F 3A: palignr xmm", .n = 6, .bytes = { 0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08 },
	  .length = 6, .opnd = 2, .pfx = 1, .opc_n = 3, .opc = 0x0f, .modrm = 0xc1, .imm1_n = 1,
	  .imm1 = 8 },
	// The last prefix picks the form: popcnt exists only under F3.
	{ .what = "F3 0F B8: popcnt", .n = 4, .bytes = { 0xf3, 0x0f, 0xb8, 0xc1 }, .length = 4,
	  .pfx = 1, .opc_n = 2, .opc = 0xb8, .modrm = 0xc1 },
	{ .what = "66 0F BC: bsf ax", .n = 4, .bytes = { 0x66, 0x0f, 0xbc, 0xc1 }, .length = 4,
	  .opnd = 2, .pfx = 1, .opc_n = 2, .opc = 0xbc, .modrm = 0xc1 },
	// The prefix tables serve legacy prefixes and VEX alike: 66 0F 44 stays CMOVE.
	{ .what = "66 0F 44: cmove ax", .n = 4, .bytes = { 0x66, 0x0f, 0x44, 0xc1 }, .length = 4,
	  .opnd = 2, .pfx = 1, .opc_n = 2, .opc = 0x44, .modrm = 0xc1 },
	{ .what = "knotw under VEX", .n = 4, .bytes = { 0xc5, 0xf8, 0x44, 0xc1 }, .length = 4,
	  .vex = 2, .opc_n = 1, .opc = 0x44, .modrm = 0xc1 },
	{ .what = "66 0F 71 /2: psrlw xmm", .n = 5, .bytes = { 0x66, 0x0f, 0x71, 0xd0, 0x05 },
	  .length = 5, .opnd = 2, .pfx = 1, .opc_n = 2, .opc = 0x71, .modrm = 0xd0, .imm1_n = 1,
	  .imm1 = 5 },
	{ .what = "66 0F EF: pxor xmm", .n = 4, .bytes = { 0x66, 0x0f, 0xef, 0xdb }, .length = 4,
	  .opnd = 2, .pfx = 1, .opc_n = 2, .opc = 0xef, .modrm = 0xdb },
	{ .what = "0F 71 /2: psrlw mm", .n = 4, .bytes = { 0x0f, 0x71, 0xd0, 0x05 }, .length = 4,
	  .opc_n = 2, .opc = 0x71, .modrm = 0xd0, .imm1_n = 1, .imm1 = 5 },
	{ .what = "endbr32", .n = 4, .bytes = { 0xf3, 0x0f, 0x1e, 0xfb }, .length = 4, .pfx = 1,
	  .opc_n = 2, .opc = 0x1e, .modrm = 0xfb },
	// VEX, and C4/C5 as LES/LDS in 32-bit code
	{ .what = "vzeroupper", .n = 3, .bytes = { 0xc5, 0xf8, 0x77 }, .length = 3, .vex = 2,
	  .opc_n = 1, .opc = 0x77 },
	{ .what = "lds", .n = 6, .bytes = { 0xc5, 0x05, 0x11, 0x22, 0x33, 0x44 }, .length = 6,
	  .opc_n = 1, .opc = 0xc5, .modrm = 0x05, .disp_n = 4, .disp = 0x44332211 },
	{ .what = "les", .n = 3, .bytes = { 0xc4, 0x43, 0x08 }, .length = 3, .opc_n = 1,
	  .opc = 0xc4, .modrm = 0x43, .disp_n = 1, .disp = 8 },
	{ .what = "vbroadcastss: VEX3 map 2", .n = 5, .bytes = { 0xc4, 0xe2, 0x79, 0x18, 0x07 },
	  .length = 5, .vex = 3, .opc_n = 1, .opc = 0x18, .modrm = 0x07 },
	{ .what = "vpalignr: VEX3 map 3", .n = 6, .bytes = { 0xc4, 0xe3, 0x71, 0x0f, 0xc2, 0x08 },
	  .length = 6, .vex = 3, .opc_n = 1, .opc = 0x0f, .modrm = 0xc2, .imm1_n = 1, .imm1 = 8 },
	{ .what = "vpsrlw: VEX group", .n = 5, .bytes = { 0xc5, 0xf9, 0x71, 0xd0, 0x05 },
	  .length = 5, .vex = 2, .opc_n = 1, .opc = 0x71, .modrm = 0xd0, .imm1_n = 1, .imm1 = 5 },
	// Invalid forms decode with attribute 0, so without the ModRM and immediates the valid
	// form has: VEX-only without VEX, no VEX form, no such VEX map, an empty group slot, no
	// form for the last prefix, five distinct prefixes.
	{ .what = "andn without VEX", .n = 4, .bytes = { 0x0f, 0x38, 0xf2, 0xc1 }, .length = 3,
	  .opc_n = 3, .opc = 0xf2 },
	{ .what = "bt under VEX", .n = 4, .bytes = { 0xc5, 0xf8, 0xa3, 0xc1 }, .length = 3, .vex = 2,
	  .opc_n = 1, .opc = 0xa3 },
	{ .what = "VEX map 4", .n = 5, .bytes = { 0xc4, 0xe4, 0x79, 0x18, 0x07 }, .length = 4,
	  .vex = 3, .opc_n = 1, .opc = 0x18 },
	{ .what = "0F 71 /0", .n = 4, .bytes = { 0x0f, 0x71, 0xc0, 0x05 }, .length = 3, .opc_n = 2,
	  .opc = 0x71, .modrm = 0xc0 },
	{ .what = "0F B8 without F3", .n = 3, .bytes = { 0x0f, 0xb8, 0xc1 }, .length = 2,
	  .opc_n = 2, .opc = 0xb8 },
	{ .what = "fifth distinct prefix", .n = 6, .bytes = { 0x66, 0x67, 0xf2, 0x2e, 0x3e, 0x90 },
	  .length = 5, .opnd = 2, .addr = 2, .pfx = 4, .opc_n = 1, .opc = 0x3e },
	// 64-bit code: REX, RIP-relative, 8-byte immediates, operand size 64 by default
	{ .what = "64: rex.w rip-relative", .n = 7, .bytes = { 0x48, 0x8b, 0x05, 1, 0, 0, 0 },
	  .x86_64 = true, .length = 7, .opnd = 8, .addr = 8, .rex = 1, .opc_n = 1, .opc = 0x8b,
	  .modrm = 0x05, .disp_n = 4, .disp = 1 },
	{ .what = "64: movabs imm64", .n = 10, .bytes = { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 },
	  .x86_64 = true, .length = 10, .opnd = 8, .addr = 8, .rex = 1, .opc_n = 1, .opc = 0xb8,
	  .imm1_n = 4, .imm1 = 0x04030201, .imm2_n = 4, .imm2 = 0x08070605 },
	{ .what = "64: movabs moffset64", .n = 9, .bytes = { 0xa1, 1, 2, 3, 4, 5, 6, 7, 8 },
	  .x86_64 = true, .length = 9, .opnd = 4, .addr = 8, .opc_n = 1, .opc = 0xa1, .imm1_n = 4,
	  .imm1 = 0x04030201, .imm2_n = 4, .imm2 = 0x08070605 },
	{ .what = "64: 67 halves the address size", .n = 3, .bytes = { 0x67, 0x8b, 0x00 },
	  .x86_64 = true, .length = 3, .addr = 4, .pfx = 1, .opc_n = 1, .opc = 0x8b, .modrm = 0 },
	{ .what = "64: push defaults to 64 bits", .n = 1, .bytes = { 0x50 }, .x86_64 = true,
	  .length = 1, .opnd = 8, .addr = 8, .opc_n = 1, .opc = 0x50 },
	// 64 bits is the default, and 66 still picks 16.
	{ .what = "64: 66 push imm16", .n = 4, .bytes = { 0x66, 0x68, 0x34, 0x12 }, .x86_64 = true,
	  .length = 4, .opnd = 2, .addr = 8, .pfx = 1, .opc_n = 1, .opc = 0x68, .imm1_n = 2,
	  .imm1 = 0x1234 },
	{ .what = "64: push imm32", .n = 5, .bytes = { 0x68, 0x78, 0x56, 0x34, 0x12 },
	  .x86_64 = true, .length = 5, .opnd = 8, .addr = 8, .opc_n = 1, .opc = 0x68, .imm1_n = 4,
	  .imm1 = 0x12345678 },
	{ .what = "64: C5 is always VEX", .n = 3, .bytes = { 0xc5, 0x78, 0x77 }, .x86_64 = true,
	  .length = 3, .addr = 8, .vex = 2, .opc_n = 1, .opc = 0x77 },
	{ .what = "32: 48 is dec eax", .n = 2, .bytes = { 0x48, 0x90 }, .length = 1, .opc_n = 1,
	  .opc = 0x48 },
};

// One call to insn_get_length runs the whole chain of steps, so a row needs a window that holds
// the complete instruction; if a step stopped early, length would stay 0 and differ from the row.
static void decodes_fields(struct ktest *t)
{
	for (const struct decode_case &c : decode_cases) {
		struct insn insn;

		insn_init(&insn, c.bytes, c.n, c.x86_64);
		insn_get_length(&insn);
		// Collecting the pairs as ints lets one loop compare them and name the field that differs.
		// ModRM and SIB become -1 when their nbytes is 0, since a value of 0 alone does not tell
		// an absent byte from a real 00. The last opcode byte is looked up by the expected count,
		// with slot 0 as the fallback so that a count of 0 does not index before the array.
		const struct {
			const char *field;
			int got, want;
		} checks[] = {
			{ "length", insn.length, c.length },
			{ "opnd_bytes", insn.opnd_bytes, c.opnd },
			{ "addr_bytes", insn.addr_bytes, c.addr },
			{ "prefix bytes", insn.prefixes.nbytes, c.pfx },
			{ "REX bytes", insn.rex_prefix.nbytes, c.rex },
			{ "VEX bytes", insn.vex_prefix.nbytes, c.vex },
			{ "opcode bytes", insn.opcode.nbytes, c.opc_n },
			{ "last opcode byte", insn.opcode.bytes[c.opc_n ? c.opc_n - 1 : 0], c.opc },
			{ "ModRM", insn.modrm.nbytes ? insn.modrm.value : -1, c.modrm },
			{ "SIB", insn.sib.nbytes ? insn.sib.value : -1, c.sib },
			{ "displacement bytes", insn.displacement.nbytes, c.disp_n },
			{ "displacement", insn.displacement.value, c.disp },
			{ "immediate1 bytes", insn.immediate1.nbytes, c.imm1_n },
			{ "immediate1", insn.immediate1.value, c.imm1 },
			{ "immediate2 bytes", insn.immediate2.nbytes, c.imm2_n },
			{ "immediate2", insn.immediate2.value, c.imm2 },
		};
		for (const auto &k : checks)
			KTEST_EXPECT_MSG(t, k.got == k.want, "%s: %s %d, expected %d", c.what, k.field,
					 k.got, k.want);
	}
}

// The last prefix always ends in slot 3; what slot 3 held moves to the last prefix's place.
static void keeps_last_prefix_in_slot_3(struct ktest *t)
{
	// In the last row the four distinct prefixes fill the slots as 66 f2 2e 3e. The second f2 is a
	// repeat and takes no slot, but it is now the last prefix, so 3e moves from slot 3 to slot 1,
	// where f2 was, and f2 goes to slot 3: 66 3e 2e f2. With fewer than four prefixes slot 3 was
	// empty, so nothing moves and the last prefix appears twice, as in 66 f2 00 f2.
	static const struct {
		unsigned char bytes[8];
		// Counts the NOP after the prefixes as well. The prefix step has to look at the byte that
		// ends the run, and without one it would return before setting got.
		int n;
		unsigned char slots[4];
	} cases[] = {
		{ { 0xf3, 0x90 }, 2, { 0xf3, 0, 0, 0xf3 } },
		{ { 0x66, 0xf2, 0x90 }, 3, { 0x66, 0xf2, 0, 0xf2 } },
		{ { 0x2e, 0x3e, 0x26, 0x64, 0x90 }, 5, { 0x2e, 0x3e, 0x26, 0x64 } },
		{ { 0x66, 0xf2, 0x2e, 0x3e, 0xf2, 0x90 }, 6, { 0x66, 0x3e, 0x2e, 0xf2 } },
	};

	for (const auto &c : cases) {
		struct insn insn;

		insn_init(&insn, c.bytes, c.n, 0);
		insn_get_prefixes(&insn);
		KTEST_EXPECT(t, insn.prefixes.got);
		// All four slots are compared, so the unused ones have to be zero, as insn_init left them.
		KTEST_EXPECT_MEMEQ(t, insn.prefixes.bytes, c.slots, 4);
	}
	// Only the last prefix picks the variant: popcnt is F3 0F B8, and 0F B8 under 66 is nothing.
	static const struct {
		// Both rows hold the same bytes except for the order of the two prefixes. With F3 last the
		// opcode is POPCNT and takes a ModRM byte: 2 prefixes + 2 opcode bytes + 1 = 5. With 66
		// last the attribute is 0, no ModRM is read, and the length is 4.
		unsigned char bytes[5];
		int lpfx, length;
	} order[] = {
		{ { 0x66, 0xf3, 0x0f, 0xb8, 0xc1 }, INAT_PFX_REPE, 5 },
		{ { 0xf3, 0x66, 0x0f, 0xb8, 0xc1 }, INAT_PFX_OPNDSZ, 4 },
	};
	for (const auto &c : order) {
		struct insn insn;

		// Both rows get the full 5-byte window, so the shorter length comes from the decoding and
		// not from running out of bytes.
		insn_init(&insn, c.bytes, sizeof(c.bytes), 0);
		insn_get_length(&insn);
		KTEST_EXPECT_EQ(t, insn_last_prefix_id(&insn), c.lpfx);
		KTEST_EXPECT_EQ(t, insn.length, c.length);
	}
}

// A window that ends inside the instruction leaves the part it cuts incomplete, reads nothing
// beyond it, and gives no length; a larger window is clipped to the longest instruction.
static void stops_at_window_end(struct ktest *t)
{
	// B8 has no ModRM byte, so the ModRM, SIB and displacement steps complete without reading
	// anything. That is why the windows of 3 and 4 bytes expect those flags set although the
	// immediate is cut.
	static const unsigned char mov_imm[] = { 0xb8, 0x78, 0x56, 0x34, 0x12 };
	// ModRM 44 has mod 1 and r/m 4, which calls for a SIB byte and an 8-bit displacement, so each
	// extra byte of window completes one more step.
	static const unsigned char modrm_sib[] = { 0x8b, 0x44, 0x24, 0x08 };
	static const struct {
		// Points into a complete instruction, so the bytes after the window are the real
		// continuation. A decoder that read too far would find them and report a length instead of
		// failing by chance.
		const unsigned char *bytes;
		int n;
		// The expected got flags in step order. Once one is false the later ones are false too,
		// because each step gives up when its predecessor is incomplete. With an empty window even
		// the prefix step fails, as it needs a byte to see that there is no prefix.
		bool prefixes, opcode, modrm, sib, displacement;
	} cases[] = {
		{ mov_imm, 0, false, false, false, false, false },
		{ mov_imm, 3, true, true, true, true, true },	// immediate cut
		{ mov_imm, 4, true, true, true, true, true },
		{ modrm_sib, 1, true, true, false, false, false },
		{ modrm_sib, 2, true, true, true, false, false },
		{ modrm_sib, 3, true, true, true, true, false },
	};

	for (const auto &c : cases) {
		struct insn insn;

		insn_init(&insn, c.bytes, c.n, 0);
		insn_get_length(&insn);
		// The immediates are taken whole or not at all: with 3 bytes of mov_imm, two of the four
		// immediate bytes are present, yet the step takes none of them.
		KTEST_EXPECT_MSG(t, insn.length == 0 && !insn.immediate.got,
				 "window %d: length %d", c.n, insn.length);
		// The double negation turns any nonzero flag into true before it is compared with a bool.
		KTEST_EXPECT_EQ(t, !!insn.prefixes.got, c.prefixes);
		KTEST_EXPECT_EQ(t, !!insn.opcode.got, c.opcode);
		KTEST_EXPECT_EQ(t, !!insn.modrm.got, c.modrm);
		KTEST_EXPECT_EQ(t, !!insn.sib.got, c.sib);
		KTEST_EXPECT_EQ(t, !!insn.displacement.got, c.displacement);
		// An upper bound and not an equality, since an incomplete part is not consumed: for
		// mov_imm with a window of 3, next_byte stays at offset 1, where the immediate begins.
		KTEST_EXPECT_LE(t, insn.next_byte - insn.kaddr, c.n);
	}

	// Only a prefix, and a lone C5 whose next byte decides between LDS and VEX.
	static const unsigned char opsize[] = { 0x66 }, c5[] = { 0xc5 };
	struct insn insn;
	// The prefix is consumed, but the step then needs a further byte to know whether the run has
	// ended, so got stays clear.
	insn_init(&insn, opsize, 1, 0);
	insn_get_length(&insn);
	KTEST_EXPECT(t, !insn.prefixes.got && !insn.length);
	insn_init(&insn, c5, 1, 0);
	insn_get_length(&insn);
	KTEST_EXPECT(t, !insn.prefixes.got && !insn.length);

	// Sixteen operand-size prefixes, then a NOP: no legal instruction is that long.
	static unsigned char longest[17];
	// One prefix more than the longest instruction has bytes, so that the clipped window below
	// holds prefixes only and the NOP lies outside it.
	for (int i = 0; i < 16; i++)
		longest[i] = 0x66;
	longest[16] = 0x90;
	insn_init(&insn, longest, sizeof(longest), 0);
	KTEST_EXPECT_EQ(t, insn.end_kaddr - insn.kaddr, MAX_INSN_SIZE);
	// The 15 bytes left after clipping are all 66, so the prefix step runs out before it meets an
	// opcode and no length results.
	insn_get_length(&insn);
	KTEST_EXPECT(t, !insn.length);
	// Skipping two prefixes leaves 14 of them and the NOP, exactly 15 bytes: the longest length
	// that is still accepted.
	insn_init(&insn, longest + 2, 15, 0);
	insn_get_length(&insn);
	KTEST_EXPECT_EQ(t, insn.length, 15);
}

// A later step runs the earlier ones; a step already done is not redone.
static void steps_run_their_predecessors(struct ktest *t)
{
	static const unsigned char bytes[] = { 0x66, 0x8b, 0x44, 0x24, 0x08 };
	struct insn insn;

	insn_init(&insn, bytes, sizeof(bytes), 0);
	// Starts in the middle of the chain on a fresh struct, so the prefix, opcode and ModRM steps
	// have to be run from inside this call.
	insn_get_sib(&insn);
	KTEST_EXPECT(t, insn.prefixes.got && insn.opcode.got && insn.modrm.got && insn.sib.got);
	KTEST_EXPECT(t, !insn.displacement.got && !insn.immediate.got);
	// Prefix, opcode, ModRM and SIB are one byte each; the displacement at offset 4 has not been
	// touched.
	KTEST_EXPECT_EQ(t, insn.next_byte - insn.kaddr, 4);
	// The got flag makes this return at once. Without it the step would take the byte at
	// next_byte, the displacement 08, as a second ModRM and move on to offset 5.
	insn_get_modrm(&insn);
	KTEST_EXPECT_EQ(t, insn.next_byte - insn.kaddr, 4);
	// Picks up at the displacement, where the SIB step left next_byte, and so ends at 5.
	insn_get_length(&insn);
	KTEST_EXPECT_EQ(t, insn.length, 5);
	KTEST_EXPECT_EQ(t, insn.displacement.value, 8);
}

// RIP-relative addressing is ModRM mod 0 with r/m 5, and only in 64-bit code. The rows change one
// condition at a time: 05 fits, 45 has mod 1, and 04 has r/m 4, where a SIB byte with base 5 gives
// an absolute address. A NOP has no ModRM byte to judge by.
static void finds_rip_relative(struct ktest *t)
{
	static const struct {
		unsigned char bytes[7];
		int x86_64, rip;
	} cases[] = {
		{ { 0x48, 0x8b, 0x05, 0, 0, 0, 0 }, 1, 1 },
		{ { 0x8b, 0x05, 0, 0, 0, 0 }, 0, 0 },		// absolute in 32-bit code
		{ { 0x48, 0x8b, 0x45, 0x08 }, 1, 0 },		// [rbp+8]
		{ { 0x48, 0x8b, 0x04, 0x25, 0, 0, 0 }, 1, 0 },	// SIB, no base
		{ { 0x90 }, 1, 0 },
	};

	for (const auto &c : cases) {
		struct insn insn;

		// The window is the whole array even for shorter rows; their zero padding does no harm,
		// because the check below decodes no further than the ModRM byte.
		insn_init(&insn, c.bytes, sizeof(c.bytes), c.x86_64);
		// No step is called beforehand: insn_rip_relative runs the decoder up to the ModRM byte by
		// itself.
		KTEST_EXPECT_EQ(t, insn_rip_relative(&insn), c.rip);
	}
}

// The test functions are static and reached only through this list, so a new one has to be added
// here to run.
KTEST_SUITE(insn,
	    KTEST_CASE(decodes_fields),
	    KTEST_CASE(keeps_last_prefix_in_slot_3),
	    KTEST_CASE(stops_at_window_end),
	    KTEST_CASE(steps_run_their_predecessors),
	    KTEST_CASE(finds_rip_relative));
