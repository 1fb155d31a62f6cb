// The names users see for the capability, bug and power-management bits; a null entry is a bit
// with no user-visible name.
#include <norvo/types.h>
#include <asm/cpufeature.h>

struct cap_names {
	const char *n[NCAPINTS * 32];
};

static constexpr struct cap_names build_cap_names()
{
	struct cap_names t = {};

	t.n[X86_FEATURE_FPU] = "fpu";
	t.n[X86_FEATURE_VME] = "vme";
	t.n[X86_FEATURE_DE] = "de";
	t.n[X86_FEATURE_PSE] = "pse";
	t.n[X86_FEATURE_TSC] = "tsc";
	t.n[X86_FEATURE_MSR] = "msr";
	t.n[X86_FEATURE_PAE] = "pae";
	t.n[X86_FEATURE_MCE] = "mce";
	t.n[X86_FEATURE_CX8] = "cx8";
	t.n[X86_FEATURE_APIC] = "apic";
	t.n[X86_FEATURE_SEP] = "sep";
	t.n[X86_FEATURE_MTRR] = "mtrr";
	t.n[X86_FEATURE_PGE] = "pge";
	t.n[X86_FEATURE_MCA] = "mca";
	t.n[X86_FEATURE_CMOV] = "cmov";
	t.n[X86_FEATURE_PAT] = "pat";
	t.n[X86_FEATURE_PSE36] = "pse36";
	t.n[X86_FEATURE_PN] = "pn";
	t.n[X86_FEATURE_CLFLUSH] = "clflush";
	t.n[X86_FEATURE_DTS] = "dts";
	t.n[X86_FEATURE_ACPI] = "acpi";
	t.n[X86_FEATURE_MMX] = "mmx";
	t.n[X86_FEATURE_FXSR] = "fxsr";
	t.n[X86_FEATURE_SSE] = "sse";
	t.n[X86_FEATURE_SSE2] = "sse2";
	t.n[X86_FEATURE_SS] = "ss";
	t.n[X86_FEATURE_HT] = "ht";
	t.n[X86_FEATURE_TM] = "tm";
	t.n[X86_FEATURE_IA64] = "ia64";
	t.n[X86_FEATURE_PBE] = "pbe";
	t.n[X86_FEATURE_SYSCALL] = "syscall";
	t.n[X86_FEATURE_MP] = "mp";
	t.n[X86_FEATURE_NX] = "nx";
	t.n[X86_FEATURE_MMXEXT] = "mmxext";
	t.n[X86_FEATURE_FXSR_OPT] = "fxsr_opt";
	t.n[X86_FEATURE_PDPE1GB] = "pdpe1gb";
	t.n[X86_FEATURE_RDTSCP] = "rdtscp";
	t.n[X86_FEATURE_LM] = "lm";
	t.n[X86_FEATURE_3DNOWEXT] = "3dnowext";
	t.n[X86_FEATURE_3DNOW] = "3dnow";
	t.n[X86_FEATURE_RECOVERY] = "recovery";
	t.n[X86_FEATURE_LONGRUN] = "longrun";
	t.n[X86_FEATURE_LRTI] = "lrti";
	t.n[X86_FEATURE_CXMMX] = "cxmmx";
	t.n[X86_FEATURE_K6_MTRR] = "k6_mtrr";
	t.n[X86_FEATURE_CYRIX_ARR] = "cyrix_arr";
	t.n[X86_FEATURE_CENTAUR_MCR] = "centaur_mcr";
	t.n[X86_FEATURE_CONSTANT_TSC] = "constant_tsc";
	t.n[X86_FEATURE_UP] = "up";
	t.n[X86_FEATURE_ARCH_PERFMON] = "arch_perfmon";
	t.n[X86_FEATURE_PEBS] = "pebs";
	t.n[X86_FEATURE_BTS] = "bts";
	t.n[X86_FEATURE_REP_GOOD] = "rep_good";
	t.n[X86_FEATURE_NOPL] = "nopl";
	t.n[X86_FEATURE_XTOPOLOGY] = "xtopology";
	t.n[X86_FEATURE_TSC_RELIABLE] = "tsc_reliable";
	t.n[X86_FEATURE_NONSTOP_TSC] = "nonstop_tsc";
	t.n[X86_FEATURE_EXTD_APICID] = "extd_apicid";
	t.n[X86_FEATURE_AMD_DCM] = "amd_dcm";
	t.n[X86_FEATURE_APERFMPERF] = "aperfmperf";
	t.n[X86_FEATURE_EAGERFPU] = "eagerfpu";
	t.n[X86_FEATURE_NONSTOP_TSC_S3] = "nonstop_tsc_s3";
	t.n[X86_FEATURE_PNI] = "pni";
	t.n[X86_FEATURE_PCLMULQDQ] = "pclmulqdq";
	t.n[X86_FEATURE_DTES64] = "dtes64";
	t.n[X86_FEATURE_MONITOR] = "monitor";
	t.n[X86_FEATURE_DS_CPL] = "ds_cpl";
	t.n[X86_FEATURE_VMX] = "vmx";
	t.n[X86_FEATURE_SMX] = "smx";
	t.n[X86_FEATURE_EST] = "est";
	t.n[X86_FEATURE_TM2] = "tm2";
	t.n[X86_FEATURE_SSSE3] = "ssse3";
	t.n[X86_FEATURE_CID] = "cid";
	t.n[X86_FEATURE_FMA] = "fma";
	t.n[X86_FEATURE_CX16] = "cx16";
	t.n[X86_FEATURE_XTPR] = "xtpr";
	t.n[X86_FEATURE_PDCM] = "pdcm";
	t.n[X86_FEATURE_PCID] = "pcid";
	t.n[X86_FEATURE_DCA] = "dca";
	t.n[X86_FEATURE_SSE4_1] = "sse4_1";
	t.n[X86_FEATURE_SSE4_2] = "sse4_2";
	t.n[X86_FEATURE_X2APIC] = "x2apic";
	t.n[X86_FEATURE_MOVBE] = "movbe";
	t.n[X86_FEATURE_POPCNT] = "popcnt";
	t.n[X86_FEATURE_TSC_DEADLINE_TIMER] = "tsc_deadline_timer";
	t.n[X86_FEATURE_AES] = "aes";
	t.n[X86_FEATURE_XSAVE] = "xsave";
	t.n[X86_FEATURE_AVX] = "avx";
	t.n[X86_FEATURE_F16C] = "f16c";
	t.n[X86_FEATURE_RDRAND] = "rdrand";
	t.n[X86_FEATURE_HYPERVISOR] = "hypervisor";
	t.n[X86_FEATURE_RNG] = "rng";
	t.n[X86_FEATURE_RNG_EN] = "rng_en";
	t.n[X86_FEATURE_ACE] = "ace";
	t.n[X86_FEATURE_ACE_EN] = "ace_en";
	t.n[X86_FEATURE_ACE2] = "ace2";
	t.n[X86_FEATURE_ACE2_EN] = "ace2_en";
	t.n[X86_FEATURE_PHE] = "phe";
	t.n[X86_FEATURE_PHE_EN] = "phe_en";
	t.n[X86_FEATURE_PMM] = "pmm";
	t.n[X86_FEATURE_PMM_EN] = "pmm_en";
	t.n[X86_FEATURE_LAHF_LM] = "lahf_lm";
	t.n[X86_FEATURE_CMP_LEGACY] = "cmp_legacy";
	t.n[X86_FEATURE_SVM] = "svm";
	t.n[X86_FEATURE_EXTAPIC] = "extapic";
	t.n[X86_FEATURE_CR8_LEGACY] = "cr8_legacy";
	t.n[X86_FEATURE_ABM] = "abm";
	t.n[X86_FEATURE_SSE4A] = "sse4a";
	t.n[X86_FEATURE_MISALIGNSSE] = "misalignsse";
	t.n[X86_FEATURE_3DNOWPREFETCH] = "3dnowprefetch";
	t.n[X86_FEATURE_OSVW] = "osvw";
	t.n[X86_FEATURE_IBS] = "ibs";
	t.n[X86_FEATURE_XOP] = "xop";
	t.n[X86_FEATURE_SKINIT] = "skinit";
	t.n[X86_FEATURE_WDT] = "wdt";
	t.n[X86_FEATURE_LWP] = "lwp";
	t.n[X86_FEATURE_FMA4] = "fma4";
	t.n[X86_FEATURE_TCE] = "tce";
	t.n[X86_FEATURE_NODEID_MSR] = "nodeid_msr";
	t.n[X86_FEATURE_TBM] = "tbm";
	t.n[X86_FEATURE_TOPOEXT] = "topoext";
	t.n[X86_FEATURE_PERFCTR_CORE] = "perfctr_core";
	t.n[X86_FEATURE_PERFCTR_NB] = "perfctr_nb";
	t.n[X86_FEATURE_BPEXT] = "bpext";
	t.n[X86_FEATURE_PERFCTR_L2] = "perfctr_l2";
	t.n[X86_FEATURE_IDA] = "ida";
	t.n[X86_FEATURE_ARAT] = "arat";
	t.n[X86_FEATURE_CPB] = "cpb";
	t.n[X86_FEATURE_EPB] = "epb";
	t.n[X86_FEATURE_PLN] = "pln";
	t.n[X86_FEATURE_PTS] = "pts";
	t.n[X86_FEATURE_DTHERM] = "dtherm";
	t.n[X86_FEATURE_HW_PSTATE] = "hw_pstate";
	t.n[X86_FEATURE_PROC_FEEDBACK] = "proc_feedback";
	t.n[X86_FEATURE_HWP] = "hwp";
	t.n[X86_FEATURE_HWP_NOITFY] = "hwp_noitfy";
	t.n[X86_FEATURE_HWP_ACT_WINDOW] = "hwp_act_window";
	t.n[X86_FEATURE_HWP_EPP] = "hwp_epp";
	t.n[X86_FEATURE_HWP_PKG_REQ] = "hwp_pkg_req";
	t.n[X86_FEATURE_INTEL_PT] = "intel_pt";
	t.n[X86_FEATURE_TPR_SHADOW] = "tpr_shadow";
	t.n[X86_FEATURE_VNMI] = "vnmi";
	t.n[X86_FEATURE_FLEXPRIORITY] = "flexpriority";
	t.n[X86_FEATURE_EPT] = "ept";
	t.n[X86_FEATURE_VPID] = "vpid";
	t.n[X86_FEATURE_NPT] = "npt";
	t.n[X86_FEATURE_LBRV] = "lbrv";
	t.n[X86_FEATURE_SVM_LOCK] = "svm_lock";
	t.n[X86_FEATURE_NRIP_SAVE] = "nrip_save";
	t.n[X86_FEATURE_TSC_SCALE] = "tsc_scale";
	t.n[X86_FEATURE_VMCB_CLEAN] = "vmcb_clean";
	t.n[X86_FEATURE_FLUSHBYASID] = "flushbyasid";
	t.n[X86_FEATURE_DECODEASSISTS] = "decodeassists";
	t.n[X86_FEATURE_PAUSEFILTER] = "pausefilter";
	t.n[X86_FEATURE_PFTHRESHOLD] = "pfthreshold";
	t.n[X86_FEATURE_VMMCALL] = "vmmcall";
	t.n[X86_FEATURE_FSGSBASE] = "fsgsbase";
	t.n[X86_FEATURE_TSC_ADJUST] = "tsc_adjust";
	t.n[X86_FEATURE_BMI1] = "bmi1";
	t.n[X86_FEATURE_HLE] = "hle";
	t.n[X86_FEATURE_AVX2] = "avx2";
	t.n[X86_FEATURE_SMEP] = "smep";
	t.n[X86_FEATURE_BMI2] = "bmi2";
	t.n[X86_FEATURE_ERMS] = "erms";
	t.n[X86_FEATURE_INVPCID] = "invpcid";
	t.n[X86_FEATURE_RTM] = "rtm";
	t.n[X86_FEATURE_CQM] = "cqm";
	t.n[X86_FEATURE_MPX] = "mpx";
	t.n[X86_FEATURE_AVX512F] = "avx512f";
	t.n[X86_FEATURE_RDSEED] = "rdseed";
	t.n[X86_FEATURE_ADX] = "adx";
	t.n[X86_FEATURE_SMAP] = "smap";
	t.n[X86_FEATURE_PCOMMIT] = "pcommit";
	t.n[X86_FEATURE_CLFLUSHOPT] = "clflushopt";
	t.n[X86_FEATURE_CLWB] = "clwb";
	t.n[X86_FEATURE_AVX512PF] = "avx512pf";
	t.n[X86_FEATURE_AVX512ER] = "avx512er";
	t.n[X86_FEATURE_AVX512CD] = "avx512cd";
	t.n[X86_FEATURE_XSAVEOPT] = "xsaveopt";
	t.n[X86_FEATURE_XSAVEC] = "xsavec";
	t.n[X86_FEATURE_XGETBV1] = "xgetbv1";
	t.n[X86_FEATURE_XSAVES] = "xsaves";
	t.n[X86_FEATURE_CQM_LLC] = "cqm_llc";
	t.n[X86_FEATURE_CQM_OCCUP_LLC] = "cqm_occup_llc";
	return t;
}

// Defined under the array's name: the builder lets the table follow the bit definitions.
extern "C" const struct cap_names x86_cap_names_table asm("x86_cap_flags");
const struct cap_names x86_cap_names_table = build_cap_names();
static_assert(sizeof(struct cap_names) == sizeof(const char *) * NCAPINTS * 32);

const char *const x86_bug_flags[NBUGINTS * 32] = {
	"f00f", "fdiv", "coma", "tlb_mmatch", "apic_c1e", "11ap", "fxsave_leak", "clflush_monitor",
	"sysret_ss_attrs",
};

const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", /* bit 8: named, but nothing is printed */
	"cpb", "eff_freq_ro",
};
