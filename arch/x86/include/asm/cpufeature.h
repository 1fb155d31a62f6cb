// Capability words: one bit per processor feature, word * 32 + bit, as identification fills them.
// Word 13 holds the bug bits. Names in comments are the ones shown to users.
#pragma once
#include <asm/processor.h>

#define NBUGINTS_BITS 32
// Bug numbers continue where the feature words stop, so one number space and one set of helpers
// serve both. With 13 feature words, X86_BUG(1) is 13 * 32 + 1 = 417. The capability array
// therefore needs a word beyond NCAPINTS.
#define X86_BUG(x) (NCAPINTS * 32 + (x))
// The sense is the reverse of a feature: a set bit means the processor is affected and needs a
// workaround. CPUID does not report these; the identification code has to set them, with
// set_cpu_bug().
#define X86_BUG_F00F X86_BUG(0)
#define X86_BUG_FDIV X86_BUG(1)
#define X86_BUG_COMA X86_BUG(2)
#define X86_BUG_AMD_TLB_MMATCH X86_BUG(3)
#define X86_BUG_AMD_APIC_C1E X86_BUG(4)
#define X86_BUG_11AP X86_BUG(5)
#define X86_BUG_FXSAVE_LEAK X86_BUG(6)
#define X86_BUG_CLFLUSH_MONITOR X86_BUG(7)
#define X86_BUG_SYSRET_SS_ATTRS X86_BUG(8)

// Word 0 has the layout of EDX from CPUID leaf 1, so the register can be stored whole. The
// positions are set by the hardware and must not be renumbered; the gaps at 10 and 20 are bits
// with no name here.
#define X86_FEATURE_FPU                  ( 0 * 32 +  0) /* "fpu" */
#define X86_FEATURE_VME                  ( 0 * 32 +  1) /* "vme" */
#define X86_FEATURE_DE                   ( 0 * 32 +  2) /* "de" */
#define X86_FEATURE_PSE                  ( 0 * 32 +  3) /* "pse" */
#define X86_FEATURE_TSC                  ( 0 * 32 +  4) /* "tsc" */
#define X86_FEATURE_MSR                  ( 0 * 32 +  5) /* "msr" */
#define X86_FEATURE_PAE                  ( 0 * 32 +  6) /* "pae" */
#define X86_FEATURE_MCE                  ( 0 * 32 +  7) /* "mce" */
#define X86_FEATURE_CX8                  ( 0 * 32 +  8) /* "cx8" */
// Not a fixed property of the chip: the processor reports 0 here while its local APIC is disabled
// through the APIC base MSR.
#define X86_FEATURE_APIC                 ( 0 * 32 +  9) /* "apic" */
#define X86_FEATURE_SEP                  ( 0 * 32 + 11) /* "sep" */
#define X86_FEATURE_MTRR                 ( 0 * 32 + 12) /* "mtrr" */
#define X86_FEATURE_PGE                  ( 0 * 32 + 13) /* "pge" */
#define X86_FEATURE_MCA                  ( 0 * 32 + 14) /* "mca" */
#define X86_FEATURE_CMOV                 ( 0 * 32 + 15) /* "cmov" */
#define X86_FEATURE_PAT                  ( 0 * 32 + 16) /* "pat" */
#define X86_FEATURE_PSE36                ( 0 * 32 + 17) /* "pse36" */
#define X86_FEATURE_PN                   ( 0 * 32 + 18) /* "pn" */
#define X86_FEATURE_CLFLUSH              ( 0 * 32 + 19) /* "clflush" */
#define X86_FEATURE_DTS                  ( 0 * 32 + 21) /* "dts" */
#define X86_FEATURE_ACPI                 ( 0 * 32 + 22) /* "acpi" */
#define X86_FEATURE_MMX                  ( 0 * 32 + 23) /* "mmx" */
#define X86_FEATURE_FXSR                 ( 0 * 32 + 24) /* "fxsr" */
#define X86_FEATURE_SSE                  ( 0 * 32 + 25) /* "sse" */
#define X86_FEATURE_SSE2                 ( 0 * 32 + 26) /* "sse2" */
#define X86_FEATURE_SS                   ( 0 * 32 + 27) /* "ss" */
// Says only that the package may hold more than one logical processor. The number of threads has
// to be worked out from other CPUID data.
#define X86_FEATURE_HT                   ( 0 * 32 + 28) /* "ht" */
#define X86_FEATURE_TM                   ( 0 * 32 + 29) /* "tm" */
#define X86_FEATURE_IA64                 ( 0 * 32 + 30) /* "ia64" */
#define X86_FEATURE_PBE                  ( 0 * 32 + 31) /* "pbe" */
// Word 1 has the layout of EDX from CPUID leaf 0x80000001. That leaf also repeats some word 0
// bits, which get no second name here; only the additional ones are listed.
#define X86_FEATURE_SYSCALL              ( 1 * 32 + 11) /* "syscall" */
#define X86_FEATURE_MP                   ( 1 * 32 + 19) /* "mp" */
// The no-execute bit is bit 63 of a page-table entry, so on 32-bit kernels it is usable only with
// PAE paging, whose entries are 64 bits wide.
#define X86_FEATURE_NX                   ( 1 * 32 + 20) /* "nx" */
#define X86_FEATURE_MMXEXT               ( 1 * 32 + 22) /* "mmxext" */
#define X86_FEATURE_FXSR_OPT             ( 1 * 32 + 25) /* "fxsr_opt" */
#define X86_FEATURE_PDPE1GB              ( 1 * 32 + 26) /* "pdpe1gb" */
#define X86_FEATURE_RDTSCP               ( 1 * 32 + 27) /* "rdtscp" */
#define X86_FEATURE_LM                   ( 1 * 32 + 29) /* "lm" */
#define X86_FEATURE_3DNOWEXT             ( 1 * 32 + 30) /* "3dnowext" */
#define X86_FEATURE_3DNOW                ( 1 * 32 + 31) /* "3dnow" */
// Word 2 has the layout of EDX from the vendor leaf 0x80860001.
#define X86_FEATURE_RECOVERY             ( 2 * 32 +  0) /* "recovery" */
#define X86_FEATURE_LONGRUN              ( 2 * 32 +  1) /* "longrun" */
#define X86_FEATURE_LRTI                 ( 2 * 32 +  3) /* "lrti" */
// Word 3 is laid out by software and matches no CPUID register, so identification has to set these
// bits one at a time. A new entry must take a position that is not used in this group, including
// the unnamed ones at its end; 10, 14, 15, 19, 25 and 31 do not appear.
#define X86_FEATURE_CXMMX                ( 3 * 32 +  0) /* "cxmmx" */
#define X86_FEATURE_K6_MTRR              ( 3 * 32 +  1) /* "k6_mtrr" */
#define X86_FEATURE_CYRIX_ARR            ( 3 * 32 +  2) /* "cyrix_arr" */
#define X86_FEATURE_CENTAUR_MCR          ( 3 * 32 +  3) /* "centaur_mcr" */
// Three separate promises about the time-stamp counter: this one means its rate does not follow
// the core clock, NONSTOP_TSC that it keeps running in deep idle states, and NONSTOP_TSC_S3 that
// it also survives suspend to RAM. One does not stand in for another.
#define X86_FEATURE_CONSTANT_TSC         ( 3 * 32 +  8) /* "constant_tsc" */
#define X86_FEATURE_UP                   ( 3 * 32 +  9) /* "up" */
#define X86_FEATURE_ARCH_PERFMON         ( 3 * 32 + 11) /* "arch_perfmon" */
#define X86_FEATURE_PEBS                 ( 3 * 32 + 12) /* "pebs" */
#define X86_FEATURE_BTS                  ( 3 * 32 + 13) /* "bts" */
#define X86_FEATURE_REP_GOOD             ( 3 * 32 + 16) /* "rep_good" */
#define X86_FEATURE_NOPL                 ( 3 * 32 + 20) /* "nopl" */
#define X86_FEATURE_XTOPOLOGY            ( 3 * 32 + 22) /* "xtopology" */
#define X86_FEATURE_TSC_RELIABLE         ( 3 * 32 + 23) /* "tsc_reliable" */
#define X86_FEATURE_NONSTOP_TSC          ( 3 * 32 + 24) /* "nonstop_tsc" */
#define X86_FEATURE_EXTD_APICID          ( 3 * 32 + 26) /* "extd_apicid" */
#define X86_FEATURE_AMD_DCM              ( 3 * 32 + 27) /* "amd_dcm" */
#define X86_FEATURE_APERFMPERF           ( 3 * 32 + 28) /* "aperfmperf" */
#define X86_FEATURE_EAGERFPU             ( 3 * 32 + 29) /* "eagerfpu" */
#define X86_FEATURE_NONSTOP_TSC_S3       ( 3 * 32 + 30) /* "nonstop_tsc_s3" */
// These seven belong to word 3 as well, although they are out of numeric order. They carry no
// quoted name because they are for the kernel's own tests and are not shown to users.
#define X86_FEATURE_K8                   ( 3 * 32 +  4)
#define X86_FEATURE_K7                   ( 3 * 32 +  5)
#define X86_FEATURE_P3                   ( 3 * 32 +  6)
#define X86_FEATURE_P4                   ( 3 * 32 +  7)
#define X86_FEATURE_ALWAYS               ( 3 * 32 + 21)
// This and the next one tell which fencing instruction keeps RDTSC from being executed ahead of
// earlier instructions on the processor at hand.
#define X86_FEATURE_MFENCE_RDTSC         ( 3 * 32 + 17)
#define X86_FEATURE_LFENCE_RDTSC         ( 3 * 32 + 18)
// Word 4 has the layout of ECX from CPUID leaf 1. PNI is the older name of SSE3, and that is the
// name users see.
#define X86_FEATURE_PNI                  ( 4 * 32 +  0) /* "pni" */
#define X86_FEATURE_PCLMULQDQ            ( 4 * 32 +  1) /* "pclmulqdq" */
#define X86_FEATURE_DTES64               ( 4 * 32 +  2) /* "dtes64" */
#define X86_FEATURE_MONITOR              ( 4 * 32 +  3) /* "monitor" */
#define X86_FEATURE_DS_CPL               ( 4 * 32 +  4) /* "ds_cpl" */
#define X86_FEATURE_VMX                  ( 4 * 32 +  5) /* "vmx" */
#define X86_FEATURE_SMX                  ( 4 * 32 +  6) /* "smx" */
#define X86_FEATURE_EST                  ( 4 * 32 +  7) /* "est" */
#define X86_FEATURE_TM2                  ( 4 * 32 +  8) /* "tm2" */
#define X86_FEATURE_SSSE3                ( 4 * 32 +  9) /* "ssse3" */
#define X86_FEATURE_CID                  ( 4 * 32 + 10) /* "cid" */
#define X86_FEATURE_FMA                  ( 4 * 32 + 12) /* "fma" */
#define X86_FEATURE_CX16                 ( 4 * 32 + 13) /* "cx16" */
#define X86_FEATURE_XTPR                 ( 4 * 32 + 14) /* "xtpr" */
#define X86_FEATURE_PDCM                 ( 4 * 32 + 15) /* "pdcm" */
#define X86_FEATURE_PCID                 ( 4 * 32 + 17) /* "pcid" */
#define X86_FEATURE_DCA                  ( 4 * 32 + 18) /* "dca" */
#define X86_FEATURE_SSE4_1               ( 4 * 32 + 19) /* "sse4_1" */
#define X86_FEATURE_SSE4_2               ( 4 * 32 + 20) /* "sse4_2" */
#define X86_FEATURE_X2APIC               ( 4 * 32 + 21) /* "x2apic" */
#define X86_FEATURE_MOVBE                ( 4 * 32 + 22) /* "movbe" */
#define X86_FEATURE_POPCNT               ( 4 * 32 + 23) /* "popcnt" */
#define X86_FEATURE_TSC_DEADLINE_TIMER   ( 4 * 32 + 24) /* "tsc_deadline_timer" */
#define X86_FEATURE_AES                  ( 4 * 32 + 25) /* "aes" */
// Says that the processor has XSAVE. Bit 27, which has no name here, is where the hardware reports
// that the operating system has switched it on; AVX needs both.
#define X86_FEATURE_XSAVE                ( 4 * 32 + 26) /* "xsave" */
#define X86_FEATURE_AVX                  ( 4 * 32 + 28) /* "avx" */
#define X86_FEATURE_F16C                 ( 4 * 32 + 29) /* "f16c" */
#define X86_FEATURE_RDRAND               ( 4 * 32 + 30) /* "rdrand" */
// Reserved as 0 on real processors and set by hypervisors for their guests. It is number 4 * 32 +
// 31 = 159, the top bit of its word.
#define X86_FEATURE_HYPERVISOR           ( 4 * 32 + 31) /* "hypervisor" */
// Word 5 has the layout of EDX from CPUID leaf 0xC0000001. The bits come in pairs: the plain one
// says that the unit exists, and the _EN one directly above it that the unit is enabled. Code must
// see both before using the unit.
#define X86_FEATURE_RNG                  ( 5 * 32 +  2) /* "rng" */
#define X86_FEATURE_RNG_EN               ( 5 * 32 +  3) /* "rng_en" */
#define X86_FEATURE_ACE                  ( 5 * 32 +  6) /* "ace" */
#define X86_FEATURE_ACE_EN               ( 5 * 32 +  7) /* "ace_en" */
#define X86_FEATURE_ACE2                 ( 5 * 32 +  8) /* "ace2" */
#define X86_FEATURE_ACE2_EN              ( 5 * 32 +  9) /* "ace2_en" */
#define X86_FEATURE_PHE                  ( 5 * 32 + 10) /* "phe" */
#define X86_FEATURE_PHE_EN               ( 5 * 32 + 11) /* "phe_en" */
#define X86_FEATURE_PMM                  ( 5 * 32 + 12) /* "pmm" */
#define X86_FEATURE_PMM_EN               ( 5 * 32 + 13) /* "pmm_en" */
// Word 6 comes from the same leaf as word 1, 0x80000001, but from ECX.
#define X86_FEATURE_LAHF_LM              ( 6 * 32 +  0) /* "lahf_lm" */
#define X86_FEATURE_CMP_LEGACY           ( 6 * 32 +  1) /* "cmp_legacy" */
#define X86_FEATURE_SVM                  ( 6 * 32 +  2) /* "svm" */
#define X86_FEATURE_EXTAPIC              ( 6 * 32 +  3) /* "extapic" */
#define X86_FEATURE_CR8_LEGACY           ( 6 * 32 +  4) /* "cr8_legacy" */
#define X86_FEATURE_ABM                  ( 6 * 32 +  5) /* "abm" */
#define X86_FEATURE_SSE4A                ( 6 * 32 +  6) /* "sse4a" */
#define X86_FEATURE_MISALIGNSSE          ( 6 * 32 +  7) /* "misalignsse" */
#define X86_FEATURE_3DNOWPREFETCH        ( 6 * 32 +  8) /* "3dnowprefetch" */
#define X86_FEATURE_OSVW                 ( 6 * 32 +  9) /* "osvw" */
#define X86_FEATURE_IBS                  ( 6 * 32 + 10) /* "ibs" */
#define X86_FEATURE_XOP                  ( 6 * 32 + 11) /* "xop" */
#define X86_FEATURE_SKINIT               ( 6 * 32 + 12) /* "skinit" */
#define X86_FEATURE_WDT                  ( 6 * 32 + 13) /* "wdt" */
#define X86_FEATURE_LWP                  ( 6 * 32 + 15) /* "lwp" */
#define X86_FEATURE_FMA4                 ( 6 * 32 + 16) /* "fma4" */
#define X86_FEATURE_TCE                  ( 6 * 32 + 17) /* "tce" */
#define X86_FEATURE_NODEID_MSR           ( 6 * 32 + 19) /* "nodeid_msr" */
#define X86_FEATURE_TBM                  ( 6 * 32 + 21) /* "tbm" */
#define X86_FEATURE_TOPOEXT              ( 6 * 32 + 22) /* "topoext" */
#define X86_FEATURE_PERFCTR_CORE         ( 6 * 32 + 23) /* "perfctr_core" */
#define X86_FEATURE_PERFCTR_NB           ( 6 * 32 + 24) /* "perfctr_nb" */
#define X86_FEATURE_BPEXT                ( 6 * 32 + 26) /* "bpext" */
#define X86_FEATURE_PERFCTR_L2           ( 6 * 32 + 28) /* "perfctr_l2" */
// Word 7 gathers single bits from several CPUID leaves, so positions differ from the hardware's.
// ARAT, for instance, is bit 2 of EAX in leaf 6 but bit 1 here. The word must be filled bit by
// bit, never copied from a register.
#define X86_FEATURE_IDA                  ( 7 * 32 +  0) /* "ida" */
#define X86_FEATURE_ARAT                 ( 7 * 32 +  1) /* "arat" */
#define X86_FEATURE_CPB                  ( 7 * 32 +  2) /* "cpb" */
#define X86_FEATURE_EPB                  ( 7 * 32 +  3) /* "epb" */
#define X86_FEATURE_PLN                  ( 7 * 32 +  5) /* "pln" */
#define X86_FEATURE_PTS                  ( 7 * 32 +  6) /* "pts" */
#define X86_FEATURE_DTHERM               ( 7 * 32 +  7) /* "dtherm" */
#define X86_FEATURE_HW_PSTATE            ( 7 * 32 +  8) /* "hw_pstate" */
#define X86_FEATURE_PROC_FEEDBACK        ( 7 * 32 +  9) /* "proc_feedback" */
#define X86_FEATURE_HWP                  ( 7 * 32 + 10) /* "hwp" */
#define X86_FEATURE_HWP_NOITFY           ( 7 * 32 + 11) /* "hwp_noitfy" */
#define X86_FEATURE_HWP_ACT_WINDOW       ( 7 * 32 + 12) /* "hwp_act_window" */
#define X86_FEATURE_HWP_EPP              ( 7 * 32 + 13) /* "hwp_epp" */
#define X86_FEATURE_HWP_PKG_REQ          ( 7 * 32 + 14) /* "hwp_pkg_req" */
#define X86_FEATURE_INTEL_PT             ( 7 * 32 + 15) /* "intel_pt" */
// Word 8 collects virtualization abilities and is also numbered by software: NPT is bit 0 of EDX
// in leaf 0x8000000A but bit 5 here.
#define X86_FEATURE_TPR_SHADOW           ( 8 * 32 +  0) /* "tpr_shadow" */
#define X86_FEATURE_VNMI                 ( 8 * 32 +  1) /* "vnmi" */
#define X86_FEATURE_FLEXPRIORITY         ( 8 * 32 +  2) /* "flexpriority" */
#define X86_FEATURE_EPT                  ( 8 * 32 +  3) /* "ept" */
#define X86_FEATURE_VPID                 ( 8 * 32 +  4) /* "vpid" */
#define X86_FEATURE_NPT                  ( 8 * 32 +  5) /* "npt" */
#define X86_FEATURE_LBRV                 ( 8 * 32 +  6) /* "lbrv" */
#define X86_FEATURE_SVM_LOCK             ( 8 * 32 +  7) /* "svm_lock" */
#define X86_FEATURE_NRIP_SAVE            ( 8 * 32 +  8) /* "nrip_save" */
#define X86_FEATURE_TSC_SCALE            ( 8 * 32 +  9) /* "tsc_scale" */
#define X86_FEATURE_VMCB_CLEAN           ( 8 * 32 + 10) /* "vmcb_clean" */
#define X86_FEATURE_FLUSHBYASID          ( 8 * 32 + 11) /* "flushbyasid" */
#define X86_FEATURE_DECODEASSISTS        ( 8 * 32 + 12) /* "decodeassists" */
#define X86_FEATURE_PAUSEFILTER          ( 8 * 32 + 13) /* "pausefilter" */
#define X86_FEATURE_PFTHRESHOLD          ( 8 * 32 + 14) /* "pfthreshold" */
#define X86_FEATURE_VMMCALL              ( 8 * 32 + 15) /* "vmmcall" */
// Word 9 has the layout of EBX from CPUID leaf 7, subleaf 0. That leaf exists only if the
// processor's highest basic leaf is at least 7.
#define X86_FEATURE_FSGSBASE             ( 9 * 32 +  0) /* "fsgsbase" */
#define X86_FEATURE_TSC_ADJUST           ( 9 * 32 +  1) /* "tsc_adjust" */
#define X86_FEATURE_BMI1                 ( 9 * 32 +  3) /* "bmi1" */
#define X86_FEATURE_HLE                  ( 9 * 32 +  4) /* "hle" */
#define X86_FEATURE_AVX2                 ( 9 * 32 +  5) /* "avx2" */
#define X86_FEATURE_SMEP                 ( 9 * 32 +  7) /* "smep" */
#define X86_FEATURE_BMI2                 ( 9 * 32 +  8) /* "bmi2" */
#define X86_FEATURE_ERMS                 ( 9 * 32 +  9) /* "erms" */
#define X86_FEATURE_INVPCID              ( 9 * 32 + 10) /* "invpcid" */
#define X86_FEATURE_RTM                  ( 9 * 32 + 11) /* "rtm" */
#define X86_FEATURE_CQM                  ( 9 * 32 + 12) /* "cqm" */
#define X86_FEATURE_MPX                  ( 9 * 32 + 14) /* "mpx" */
#define X86_FEATURE_AVX512F              ( 9 * 32 + 16) /* "avx512f" */
#define X86_FEATURE_RDSEED               ( 9 * 32 + 18) /* "rdseed" */
#define X86_FEATURE_ADX                  ( 9 * 32 + 19) /* "adx" */
#define X86_FEATURE_SMAP                 ( 9 * 32 + 20) /* "smap" */
#define X86_FEATURE_PCOMMIT              ( 9 * 32 + 22) /* "pcommit" */
#define X86_FEATURE_CLFLUSHOPT           ( 9 * 32 + 23) /* "clflushopt" */
#define X86_FEATURE_CLWB                 ( 9 * 32 + 24) /* "clwb" */
#define X86_FEATURE_AVX512PF             ( 9 * 32 + 26) /* "avx512pf" */
#define X86_FEATURE_AVX512ER             ( 9 * 32 + 27) /* "avx512er" */
#define X86_FEATURE_AVX512CD             ( 9 * 32 + 28) /* "avx512cd" */
// Word 10 has the layout of EAX from CPUID leaf 0xD, subleaf 1.
#define X86_FEATURE_XSAVEOPT             (10 * 32 +  0) /* "xsaveopt" */
#define X86_FEATURE_XSAVEC               (10 * 32 +  1) /* "xsavec" */
#define X86_FEATURE_XGETBV1              (10 * 32 +  2) /* "xgetbv1" */
#define X86_FEATURE_XSAVES               (10 * 32 +  3) /* "xsaves" */
// Words 11 and 12 have the layout of EDX from CPUID leaf 0xF, subleaves 0 and 1. Together with CQM
// in word 9 they go from general to specific: monitoring exists, it covers the last-level cache,
// and it can measure occupancy.
#define X86_FEATURE_CQM_LLC              (11 * 32 +  1) /* "cqm_llc" */
#define X86_FEATURE_CQM_OCCUP_LLC        (12 * 32 +  0) /* "cqm_occup_llc" */

// The names the code uses for a few of the bits above.
#define X86_FEATURE_XMM X86_FEATURE_SSE
// Expands to the same number, 26, so setting or clearing either name affects both.
#define X86_FEATURE_XMM2 X86_FEATURE_SSE2
#define X86_FEATURE_EAGER_FPU X86_FEATURE_EAGERFPU

#ifndef __ASSEMBLER__
extern "C" {
// Indexed directly by feature number, so AVX2 is entry 9 * 32 + 5 = 293.
extern const char *const x86_cap_flags[NCAPINTS * 32];
// Has no room for the feature words, so NCAPINTS * 32 must be subtracted from a bug number first:
// X86_BUG_COMA is entry 2.
extern const char *const x86_bug_flags[NBUGINTS * 32];
extern const char *const x86_power_flags[32];
// This mask and the next have one word per feature word and none for bugs. A bug number would
// index one past their end.
extern u32 cpu_caps_cleared[NCAPINTS];
extern u32 cpu_caps_set[NCAPINTS];
// A u16 is wide enough, as the highest number in use stays below 14 * 32 = 448. The
// static_cpu_has_safe() macro below does not go through this function.
bool __static_cpu_has_safe(u16 bit);
}

// Splits the number into a word index and a bit position. The range is not checked, so bit must
// lie within the words of x86_capability. It is an ordinary read that takes no lock.
static inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
	// For AVX2, 293 / 32 picks word 9 and 293 % 32 shifts bit 5 down to bit 0, where the mask
	// leaves 0 or 1.
	return (c->x86_capability[bit / 32] >> (bit % 32)) & 1;
}
// Capability bits may be changed by several CPUs coming up: locked bit operations only.
static inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	// The atomic OR keeps two CPUs that set different bits of one word from losing either update.
	// The constant is unsigned because position 31 is in use, as by HYPERVISOR.
	__atomic_fetch_or(&c->x86_capability[bit / 32], 1u << (bit % 32), __ATOMIC_SEQ_CST);
}
// Affects one CPU's record and one bit. Features that build on it stay set: clearing XSAVE leaves
// AVX reported, so the caller must clear dependents itself.
static inline void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	// The inverted mask has 31 ones and a single 0, so the other features in the word are kept.
	__atomic_fetch_and(&c->x86_capability[bit / 32], ~(1u << (bit % 32)), __ATOMIC_SEQ_CST);
}
// Answers for the boot CPU, whichever CPU is running. To ask about another one, pass its own
// record to cpu_has().
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
// The same test as boot_cpu_has(); what makes it a bug query is the number, which already includes
// the NCAPINTS * 32 offset.
#define boot_cpu_has_bug(bit) cpu_has(&boot_cpu_data, (bit))
// Works because X86_BUG() numbers lead set_cpu_cap() to the word after the features. A bare bug
// index such as 1 would set a feature in word 0 instead.
#define set_cpu_bug(c, bit) set_cpu_cap(c, bit)
// In spite of the name this reads memory on each use, so a bit changed later is seen by the next
// test. The _safe form below is identical.
#define static_cpu_has(bit) boot_cpu_has(bit)
#define static_cpu_has_safe(bit) boot_cpu_has(bit)
extern "C" {
// Clears the feature on the boot CPU and for every CPU identified later.
void setup_clear_cpu_cap(unsigned int bit);
void setup_force_cpu_cap(unsigned int bit);
}
#endif
