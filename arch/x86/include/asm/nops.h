// The long no-operation instructions of each processor family, by length 1-8; index 9 of each
// table is a 5-byte no-op that is a single instruction (for static-key sites).
#pragma once
#include <norvo/types.h>

#define ASM_NOP_MAX 8
#define NOP_ATOMIC5 (ASM_NOP_MAX + 1)

// The form the build writes at static-key sites.
#define STATIC_KEY_INIT_NOP 0x3e, 0x8d, 0x74, 0x26, 0x00

extern "C" {
extern const unsigned char *const intel_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const p6_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const k8_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const k7_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const *ideal_nops;
}
