// Code patching: alternative-instruction records, the lock-prefix sites, and the three writers of
// kernel text.
#pragma once
#include <norvo/types.h>

struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	u16 cpuid;
	u8 instrlen;
	u8 replacementlen;
	u8 padlen;
} __packed;
static_assert(sizeof(struct alt_instr) == 13);

struct pt_regs;
struct module;

struct mutex;

extern "C" {
// Serialises every writer of live text (text_poke and text_poke_bp callers).
extern struct mutex text_mutex;
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];
extern int debug_alternative, noreplace_smp, noreplace_paravirt;
extern bool uniproc_patched;
extern bool bp_patching_in_progress;
extern void *bp_int3_addr;
extern void *bp_int3_handler;

void arch_init_ideal_nops(void);
void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void add_nops(void *insns, unsigned int len);
void alternatives_smp_module_add(struct module *mod, const char *name, void *locks,
				 void *locks_end, void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);
void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
// One site of text_poke_bp_batch: a CPU that meets its breakpoint goes on at handler.
#define POKE_MAX_OPCODE_SIZE 5
struct text_poke_loc {
	void *addr;
	void *handler;
	unsigned char len;
	unsigned char opcode[POKE_MAX_OPCODE_SIZE];
};
// text_poke_bp for nr sites at once, with the four syncs of one site; no two may overlap.
void text_poke_bp_batch(struct text_poke_loc *locs, unsigned int nr);
// A few bytes to write at addr; no piece may overlap another of its list.
struct text_poke_piece {
	void *addr;
	unsigned char len;
	unsigned char bytes[POKE_MAX_OPCODE_SIZE];
};
// text_poke for each piece, in list order; neighbours on the same pages share one mapping.
void text_poke_pieces(const struct text_poke_piece *pieces, unsigned int nr);
// Every CPU has seen what was written to live text before this returns.
void text_poke_sync(void);
int poke_int3_handler(struct pt_regs *regs);
}

// Inline-assembly site: oldinstr, padded by the build to the replacement's length with one-byte
// NOPs, and a record that code patching applies when the feature is present.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                               \
	"661:\n\t" oldinstr "\n662:\n"                                                           \
	".skip -(((665f-664f)-(662b-661b)) > 0) * ((665f-664f)-(662b-661b)),0x90\n"              \
	"663:\n"                                                                                 \
	".pushsection .altinstructions,\"a\"\n"                                                  \
	" .long 661b - .\n"                                                                      \
	" .long 664f - .\n"                                                                      \
	" .word " __stringify(feature) "\n"                                                      \
	" .byte 663b-661b\n"                                                                     \
	" .byte 665f-664f\n"                                                                     \
	" .byte 663b-662b\n"                                                                     \
	".popsection\n"                                                                          \
	".pushsection .altinstr_replacement, \"ax\"\n"                                           \
	"664:\n\t" newinstr "\n665:\n"                                                           \
	".popsection"

#define alternative(oldinstr, newinstr, feature) \
	asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")
