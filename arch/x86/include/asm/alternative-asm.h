// Alternative-instruction records for assembly sources: a site, a replacement in its own section,
// and the 13-byte record that code patching reads.
#pragma once
#ifdef __ASSEMBLER__

.macro altinstruction_entry orig alt feature orig_len alt_len pad_len
	.long \orig - .
	.long \alt - .
	.word \feature
	.byte \orig_len
	.byte \alt_len
	.byte \pad_len
.endm

// Supervisor-mode access prevention: three one-byte NOPs that become clac/stac on CPUs with SMAP
// (capability 9*32+20). The NOPs are all padding, so CPUs without SMAP get one long NOP.
#define __ASM_SMAP_SITE(b1, b2, b3)				\
	661: .byte 0x90, 0x90, 0x90; 662:			\
	.pushsection .altinstructions, "a";			\
	altinstruction_entry 661b, 663f, (9 * 32 + 20), 3, 3, 3; \
	.popsection;						\
	.pushsection .altinstr_replacement, "ax";		\
	663: .byte b1, b2, b3; 664:				\
	.popsection
#define ASM_CLAC __ASM_SMAP_SITE(0x0f, 0x01, 0xca)
#define ASM_STAC __ASM_SMAP_SITE(0x0f, 0x01, 0xcb)

#endif
