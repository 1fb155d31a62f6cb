// The idle routine's choice of MWAIT, shared with its suite.
#pragma once
#include <norvo/types.h>

// CPUID's MONITOR/MWAIT leaf: the smallest (eax) and largest (ebx) monitored line sizes, whether
// MWAIT's extensions are enumerated (ecx), and the number of C1 sub-states MWAIT supports (edx).
#define CPUID_MWAIT_LEAF 5
#define CPUID5_LINE_SIZE_MASK 0xffffu
#define CPUID5_ECX_EXTENSIONS_SUPPORTED 0x1u
#define CPUID5_EDX_C1_SUBSTATES 0xf0u

extern "C" {
// Whether MONITOR/MWAIT as that leaf describes them end the wait on a write to the watched line.
bool mwait_leaf_usable(u32 eax, u32 ebx, u32 ecx, u32 edx);
}
