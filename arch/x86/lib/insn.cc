// The x86 instruction decoder (see <asm/insn.h> for the step contract).
//
// Every read goes through peek/next below, which refuse to pass end_kaddr: a step that would
// need a byte beyond the window returns without setting its "got", and every later step then
// returns at once too, so nothing past the window is ever touched.
#include <asm/insn.h>

static bool insn_has_bytes(const struct insn *insn, int n)
{
	return insn->end_kaddr - insn->next_byte >= n;
}

// Little-endian reads of 1, 2 or 4 bytes at next_byte, sign-extended as the displacement and
// immediates are.
static insn_value_t insn_peek(const struct insn *insn, int n)
{
	const insn_byte_t *p = insn->next_byte;

	switch (n) {
	case 1:
		return (signed char)p[0];
	case 2:
		return (short)(p[0] | p[1] << 8);
	default:
		return (insn_value_t)((unsigned int)p[0] | (unsigned int)p[1] << 8 |
				      (unsigned int)p[2] << 16 | (unsigned int)p[3] << 24);
	}
}

// Takes n bytes into field f; false when they lie beyond the window.
static bool insn_take(struct insn *insn, struct insn_field *f, int n)
{
	if (!insn_has_bytes(insn, n))
		return false;
	f->value = insn_peek(insn, n);
	f->nbytes = (unsigned char)n;
	insn->next_byte += n;
	return true;
}

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	// An instruction never needs more than MAX_INSN_SIZE bytes; clipping keeps a wild length
	// from sending the decoder further than any instruction could reach.
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;

	__builtin_memset(insn, 0, sizeof(*insn));
	insn->kaddr = (const insn_byte_t *)kaddr;
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

void insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	insn_byte_t b, lb = 0;
	insn_attr_t attr;
	int i, nb = 0;

	if (prefixes->got)
		return;

	if (!insn_has_bytes(insn, 1))
		return;
	b = *insn->next_byte;
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		bool seen = false;

		for (i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				seen = true;
		if (!seen) {
			// A fifth distinct prefix makes no valid instruction: stop and let the opcode
			// step see it.
			if (nb == 4)
				break;
			prefixes->bytes[nb++] = b;
			// Repeats of one prefix act once, so only its first occurrence toggles.
			if (inat_is_address_size_prefix(attr))
				insn->addr_bytes ^= insn->x86_64 ? (8 ^ 4) : (4 ^ 2);
			else if (inat_is_operand_size_prefix(attr))
				insn->opnd_bytes ^= 4 ^ 2;
		}
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!insn_has_bytes(insn, 1))
			return;
		b = *insn->next_byte;
		attr = inat_get_opcode_attribute(b);
	}

	// Slot 3 holds the last prefix, which picks the opcode variants; whatever it held before
	// moves to the slot the last prefix had.
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			insn_byte_t old = prefixes->bytes[3];

			for (i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = old;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64 && inat_is_rex_prefix(attr)) {
		insn->rex_prefix.value = b;
		insn->rex_prefix.nbytes = 1;
		insn->next_byte++;
		if (X86_REX_W(b))
			insn->opnd_bytes = 8;
	}
	insn->rex_prefix.got = 1;

	if (!insn_has_bytes(insn, 1))
		return;
	b = *insn->next_byte;
	attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		if (!insn_has_bytes(insn, 2))
			return;
		insn_byte_t b2 = insn->next_byte[1];

		// In 32-bit code C4 and C5 are LES and LDS, whose memory operand never has a
		// ModRM mod of 3; VEX uses exactly those encodings.
		if (!insn->x86_64 && b2 < 0xc0)
			goto vex_end;
		if (inat_is_vex3_prefix(attr)) {
			if (!insn_has_bytes(insn, 3))
				return;
			insn->vex_prefix.bytes[0] = b;
			insn->vex_prefix.bytes[1] = b2;
			insn->vex_prefix.bytes[2] = insn->next_byte[2];
			insn->vex_prefix.nbytes = 3;
			insn->next_byte += 3;
			if (insn->x86_64 && X86_VEX_W(insn->vex_prefix.bytes[2]))
				insn->opnd_bytes = 8;
		} else {
			// Expanded to the three-byte layout: W is 0 and the map implied.
			insn->vex_prefix.bytes[0] = b;
			insn->vex_prefix.bytes[1] = b2;
			insn->vex_prefix.bytes[2] = b2 & 0x7f;
			insn->vex_prefix.nbytes = 2;
			insn->next_byte += 2;
		}
	}
vex_end:
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
}

void insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	insn_byte_t op;

	if (opcode->got)
		return;
	if (!insn->prefixes.got) {
		insn_get_prefixes(insn);
		if (!insn->prefixes.got)
			return;
	}

	if (!insn_has_bytes(insn, 1))
		return;
	op = *insn->next_byte++;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		insn->attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
		if (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr))
			insn->attr = 0;
		// VEX names the map itself: its opcode is always one byte.
		opcode->got = 1;
		return;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!insn_has_bytes(insn, 1))
			return;
		op = *insn->next_byte++;
		opcode->bytes[opcode->nbytes++] = op;
		insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr))
		insn->attr = 0;
	opcode->got = 1;
}

void insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;

	if (modrm->got)
		return;
	if (!insn->opcode.got) {
		insn_get_opcode(insn);
		if (!insn->opcode.got)
			return;
	}

	if (inat_has_modrm(insn->attr)) {
		if (!insn_take(insn, modrm, 1))
			return;
		modrm->value &= 0xff;
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute((insn_byte_t)modrm->value,
							      insn_last_prefix_id(insn), insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(insn->attr))
				insn->attr = 0;
		}
	}
	// A 64-bit default, not a fixed size: 66 (without REX.W) still selects 16 bits, as it does
	// for PUSH and POP on every processor.
	if (insn->x86_64 && inat_is_force64(insn->attr) && insn->opnd_bytes != 2)
		insn->opnd_bytes = 8;
	modrm->got = 1;
}

int insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return 0;
	insn_get_modrm(insn);
	if (!insn->modrm.got || !insn->modrm.nbytes)
		return 0;
	return X86_MODRM_MOD(insn->modrm.value) == 0 && X86_MODRM_RM(insn->modrm.value) == 5;
}

void insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return;
	if (!insn->modrm.got) {
		insn_get_modrm(insn);
		if (!insn->modrm.got)
			return;
	}

	if (insn->modrm.nbytes) {
		insn_byte_t modrm = (insn_byte_t)insn->modrm.value;

		// 16-bit addressing has no SIB byte: its r/m 4 is [si].
		if (insn->addr_bytes != 2 && X86_MODRM_MOD(modrm) != 3 && X86_MODRM_RM(modrm) == 4) {
			if (!insn_take(insn, &insn->sib, 1))
				return;
			insn->sib.value &= 0xff;
		}
	}
	insn->sib.got = 1;
}

void insn_get_displacement(struct insn *insn)
{
	if (insn->displacement.got)
		return;
	if (!insn->sib.got) {
		insn_get_sib(insn);
		if (!insn->sib.got)
			return;
	}

	if (insn->modrm.nbytes) {
		int mod = X86_MODRM_MOD(insn->modrm.value);
		int rm = X86_MODRM_RM(insn->modrm.value);
		int base = X86_SIB_BASE(insn->sib.value);
		int n = 0;

		if (mod == 1)
			n = 1;
		else if (insn->addr_bytes == 2) {
			if ((mod == 0 && rm == 6) || mod == 2)
				n = 2;
		} else if ((mod == 0 && rm == 5) || mod == 2 ||
			   (mod == 0 && insn->sib.nbytes && base == 5)) {
			n = 4;
		}
		if (mod != 3 && n && !insn_take(insn, &insn->displacement, n))
			return;
	}
	insn->displacement.got = 1;
}

// Sizes of the first and second immediate field; false for a kind that cannot occur. A value of
// 8 bytes is kept as two 4-byte halves.
static bool insn_immediate_sizes(const struct insn *insn, int *n1, int *n2)
{
	if (inat_has_moffset(insn->attr)) {
		*n1 = insn->addr_bytes == 8 ? 4 : insn->addr_bytes;
		*n2 = insn->addr_bytes == 8 ? 4 : 0;
		return true;
	}
	switch (inat_immediate_size(insn->attr)) {
	case 0:
		break;
	case INAT_IMM_BYTE:
		*n1 = 1;
		break;
	case INAT_IMM_WORD:
		*n1 = 2;
		break;
	case INAT_IMM_DWORD:
		*n1 = 4;
		break;
	case INAT_IMM_QWORD:
		*n1 = 4;
		*n2 = 4;
		break;
	case INAT_IMM_PTR:
		// Offset, then selector; a far pointer has no 64-bit form.
		if (insn->opnd_bytes == 8)
			return false;
		*n1 = insn->opnd_bytes;
		*n2 = 2;
		break;
	case INAT_IMM_VWORD32:
		*n1 = insn->opnd_bytes == 2 ? 2 : 4;
		break;
	case INAT_IMM_VWORD:
		*n1 = insn->opnd_bytes == 8 ? 4 : insn->opnd_bytes;
		*n2 = insn->opnd_bytes == 8 ? 4 : 0;
		break;
	default:
		return false;
	}
	if (*n1 && inat_has_second_immediate(insn->attr))
		*n2 = 1;
	return true;
}

void insn_get_immediate(struct insn *insn)
{
	int n1 = 0, n2 = 0;

	if (insn->immediate.got)
		return;
	if (!insn->displacement.got) {
		insn_get_displacement(insn);
		if (!insn->displacement.got)
			return;
	}

	// All or nothing, so that a cut-off instruction leaves next_byte where the immediates begin.
	if (!insn_immediate_sizes(insn, &n1, &n2) || !insn_has_bytes(insn, n1 + n2))
		return;
	if (n1)
		insn_take(insn, &insn->immediate1, n1);
	if (n2)
		insn_take(insn, &insn->immediate2, n2);
	insn->immediate.got = 1;
}

void insn_get_length(struct insn *insn)
{
	if (insn->length)
		return;
	if (!insn->immediate.got) {
		insn_get_immediate(insn);
		if (!insn->immediate.got)
			return;
	}
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
}
