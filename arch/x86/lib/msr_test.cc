// The single-bit MSR helpers on the SYSENTER code-segment MSR, which holds the kernel code
// selector once SEP is set up and is not used while the kernel itself runs.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/segment.h>

static void bit_flips(struct ktest *t)
{
	u64 before, v;

	KTEST_EXPECT_EQ(t, msr_set_bit(MSR_IA32_SYSENTER_CS, 64), -EINVAL);
	KTEST_EXPECT_EQ(t, msr_clear_bit(MSR_IA32_SYSENTER_CS, 200), -EINVAL);
	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	KTEST_ASSERT(t, msr_read(MSR_IA32_SYSENTER_CS, &before) == 0);
	KTEST_EXPECT_EQ(t, before, __KERNEL_CS);

	// A bit that already has the wanted value: nothing to do.
	KTEST_EXPECT_EQ(t, msr_set_bit(MSR_IA32_SYSENTER_CS, 5), 0);
	KTEST_EXPECT_EQ(t, msr_clear_bit(MSR_IA32_SYSENTER_CS, 0), 0);

	KTEST_EXPECT_EQ(t, msr_set_bit(MSR_IA32_SYSENTER_CS, 0), 1);
	KTEST_ASSERT(t, msr_read(MSR_IA32_SYSENTER_CS, &v) == 0);
	KTEST_EXPECT_EQ(t, v, before | 1);
	KTEST_EXPECT_EQ(t, msr_clear_bit(MSR_IA32_SYSENTER_CS, 0), 1);
	KTEST_ASSERT(t, msr_read(MSR_IA32_SYSENTER_CS, &v) == 0);
	KTEST_EXPECT_EQ(t, v, before);
	msr_write(MSR_IA32_SYSENTER_CS, before);
}

KTEST_SUITE(msr, KTEST_CASE(bit_flips));
