// Leaving the processor's virtualisation modes in an emergency (a crash, before the capture
// kernel starts): a CPU left in VMX operation ignores INIT, and one with SVM enabled keeps
// its host save area, so neither could be reset or reused by the next kernel.
#pragma once
#include <asm/processor.h>

#define X86_CR4_VMXE 0x00002000
#define EFER_SVME (1u << 12)
#define MSR_VM_HSAVE_PA 0xc0010117

// The identity string of the processor's vendor (CPUID leaf 0) is "AuthenticAMD".
static inline bool cpu_vendor_is_amd(void)
{
	unsigned int a = 0, b, c = 0, d;

	native_cpuid(&a, &b, &c, &d);
	return b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;
}

static inline bool cpu_has_vmx(void)
{
	return cpuid_ecx(1) & (1u << 5);
}

static inline bool cpu_has_svm(void)
{
	if (!cpu_vendor_is_amd() || cpuid_eax(0x80000000) < 0x8000000a)
		return false;
	return cpuid_ecx(0x80000001) & (1u << 2);
}

// VMXOFF faults outside VMX operation; CR4.VMXE set is the only sign of being in it.
static inline void cpu_emergency_vmxoff(void)
{
	if (cpu_has_vmx() && (read_cr4() & X86_CR4_VMXE)) {
		asm volatile("vmxoff" ::: "cc", "memory");
		cr4_clear_bits(X86_CR4_VMXE);
	}
}

static inline void cpu_emergency_svm_disable(void)
{
	if (cpu_has_svm()) {
		u64 efer = native_read_msr(MSR_EFER);

		wrmsrl(MSR_VM_HSAVE_PA, 0);
		wrmsrl(MSR_EFER, efer & ~(u64)EFER_SVME);
	}
}

extern "C" {
typedef void crash_vmclear_fn(void);
extern crash_vmclear_fn *crash_vmclear_loaded_vmcss;
// The crash path's leave, run on each CPU: the hook first, then VMX, then SVM.
void crash_leave_virtualisation(void);
}
