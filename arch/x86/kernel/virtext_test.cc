// The crash path's leave of the virtualisation modes, on this CPU: the emulator offers SVM on its
// AMD models (VMX on none), so SVM is left for real here.
#include <norvo/ktest.h>
#include <norvo/irqflags.h>
#include <asm/virtext.h>
#include <asm/cpufeature.h>

static int vmclear_calls;

static void count_vmclear(void)
{
	vmclear_calls++;
}

static void svm_is_left(struct ktest *t)
{
	unsigned long flags;
	u64 efer, hsave, after;

	KTEST_EXPECT_EQ(t, cpu_has_svm(), cpu_vendor_is_amd() && boot_cpu_has(X86_FEATURE_SVM));
	if (!cpu_has_svm())
		return;
	local_irq_save(flags);
	efer = native_read_msr(MSR_EFER);
	hsave = native_read_msr(MSR_VM_HSAVE_PA);
	wrmsrl(MSR_EFER, efer | EFER_SVME);
	wrmsrl(MSR_VM_HSAVE_PA, 0x1000);
	KTEST_EXPECT(t, native_read_msr(MSR_EFER) & EFER_SVME);

	crash_leave_virtualisation();
	after = native_read_msr(MSR_EFER);
	KTEST_EXPECT_EQ(t, after, efer & ~(u64)EFER_SVME);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_VM_HSAVE_PA), 0ull);
	wrmsrl(MSR_VM_HSAVE_PA, hsave);
	wrmsrl(MSR_EFER, efer);
	local_irq_restore(flags);
}

// The hypervisor's hook runs once per leave, and a leave outside VMX operation touches no CR4 bit.
static void vmclear_hook_and_vmx(struct ktest *t)
{
	unsigned long cr4 = read_cr4();

	vmclear_calls = 0;
	crash_leave_virtualisation();
	KTEST_EXPECT_EQ(t, vmclear_calls, 0);
	crash_vmclear_loaded_vmcss = count_vmclear;
	crash_leave_virtualisation();
	crash_vmclear_loaded_vmcss = NULL;
	KTEST_EXPECT_EQ(t, vmclear_calls, 1);
	KTEST_EXPECT_EQ(t, read_cr4(), cr4);
	KTEST_EXPECT_EQ(t, cpu_has_vmx(), (bool)boot_cpu_has(X86_FEATURE_VMX));
}

KTEST_SUITE(x86_virt_leave, KTEST_CASE(svm_is_left), KTEST_CASE(vmclear_hook_and_vmx));
