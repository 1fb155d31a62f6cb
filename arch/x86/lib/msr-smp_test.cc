// MSR access on other CPUs. Each CPU's SYSENTER stack MSR points into its own TSS, so a read that
// ran on the wrong CPU shows; the base of the last variable MTRR, whose range stays disabled and
// which nothing in the kernel uses, takes a distinct value per CPU for the writes.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

static constexpr u32 MSR_MTRR_BASE7 = 0x20e;
// The supervisor protection-key rights: a value above 32 bits faults on the write. (The emulator
// reads every MSR number without a fault, so only writes can show the fault path here.)
static constexpr u32 MSR_PKRS = 0x6e1;

static unsigned long sysenter_stack_of(int cpu)
{
	return (unsigned long)&per_cpu(cpu_tss, cpu).SYSENTER_stack[SYSENTER_STACK_WORDS];
}

static void reads_run_on_the_target(struct ktest *t)
{
	int cpu;

	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	for_each_online_cpu(cpu) {
		u32 l = 1, h = 1;
		u64 q = 1;
		u32 regs[8] = { 0x11, MSR_IA32_SYSENTER_ESP, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77 };

		KTEST_EXPECT_EQ(t, rdmsr_on_cpu((unsigned int)cpu, MSR_IA32_SYSENTER_ESP, &l, &h), 0);
		KTEST_EXPECT_EQ(t, l, sysenter_stack_of(cpu));
		KTEST_EXPECT_EQ(t, h, 0u);
		KTEST_EXPECT_EQ(t, rdmsrl_on_cpu((unsigned int)cpu, MSR_IA32_SYSENTER_ESP, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)sysenter_stack_of(cpu));
		l = h = 1;
		KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu((unsigned int)cpu, MSR_IA32_SYSENTER_ESP, &l, &h), 0);
		KTEST_EXPECT_EQ(t, l, sysenter_stack_of(cpu));
		q = 1;
		KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu((unsigned int)cpu, MSR_IA32_SYSENTER_ESP, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)sysenter_stack_of(cpu));

		// The register form gives back every register, not only the value.
		KTEST_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu((unsigned int)cpu, regs), 0);
		KTEST_EXPECT_EQ(t, regs[0], sysenter_stack_of(cpu));
		KTEST_EXPECT_EQ(t, regs[1], (u32)MSR_IA32_SYSENTER_ESP);
		KTEST_EXPECT_EQ(t, regs[2], 0u);
		KTEST_EXPECT_EQ(t, regs[3], 0x33u);
		KTEST_EXPECT_EQ(t, regs[4], 0x44u);
		KTEST_EXPECT_EQ(t, regs[5], 0x55u);
		KTEST_EXPECT_EQ(t, regs[6], 0x66u);
		KTEST_EXPECT_EQ(t, regs[7], 0x77u);
	}
}

// A write-back type and a page-aligned base below 4 GB.
static u32 aux_value(int cpu, u32 round)
{
	return 0x5a000006u | round << 20 | (u32)cpu << 12;
}

// Writes on one CPU and on a mask of CPUs, each checked with a read on every CPU: a value that
// lands on the wrong CPU, or on every CPU, shows as a mismatch.
static void writes_reach_each_cpu(struct ktest *t)
{
	struct msr __percpu *msrs;
	int cpu, self;
	u64 q;

	if (!boot_cpu_has(X86_FEATURE_MTRR))
		return;
	msrs = msrs_alloc();
	KTEST_ASSERT(t, msrs);

	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, wrmsr_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, aux_value(cpu, 1), 0), 0);
	rdmsr_on_cpus(cpu_online_mask, MSR_MTRR_BASE7, msrs);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->l, aux_value(cpu, 1));
		KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->h, 0u);
	}

	for_each_online_cpu(cpu)
		per_cpu_ptr(msrs, cpu)->q = aux_value(cpu, 2);
	wrmsr_on_cpus(cpu_online_mask, MSR_MTRR_BASE7, msrs);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, rdmsrl_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)aux_value(cpu, 2));
	}

	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, wrmsrl_safe_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, aux_value(cpu, 3)), 0);
		u32 regs[8] = { aux_value(cpu, 4), MSR_MTRR_BASE7, 0, 0, 0, 0, 0, 0 };
		KTEST_EXPECT_EQ(t, rdmsrl_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)aux_value(cpu, 3));
		KTEST_EXPECT_EQ(t, wrmsr_safe_regs_on_cpu((unsigned int)cpu, regs), 0);
		KTEST_EXPECT_EQ(t, rdmsrl_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)aux_value(cpu, 4));
	}

	// A mask without the calling CPU leaves its element alone, and reads every other CPU's.
	self = get_cpu();
	for_each_online_cpu(cpu)
		per_cpu_ptr(msrs, cpu)->q = ~0ull;
	{
		struct cpumask others;
		cpumask_copy(&others, cpu_online_mask);
		cpumask_clear_cpu(self, &others);
		rdmsr_on_cpus(&others, MSR_MTRR_BASE7, msrs);
	}
	put_cpu();
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->q,
				cpu == self ? ~0ull : (u64)aux_value(cpu, 4));

	for_each_online_cpu(cpu)
		wrmsr_on_cpu((unsigned int)cpu, MSR_MTRR_BASE7, 0, 0);
	msrs_free(msrs);
}

static void faults_and_absent_cpus(struct ktest *t)
{
	int cpu, absent = (int)nr_cpu_ids;
	u32 l, h;
	u64 q;

	for_each_online_cpu(cpu) {
		u32 regs[8] = { 0, MSR_PKRS, 1, 0x33, 0, 0x55, 0x66, 0x77 };

		KTEST_EXPECT_EQ(t, wrmsr_safe_on_cpu((unsigned int)cpu, MSR_PKRS, 0, 1), -EIO);
		KTEST_EXPECT_EQ(t, wrmsrl_safe_on_cpu((unsigned int)cpu, MSR_PKRS, 1ull << 32), -EIO);
		KTEST_EXPECT_EQ(t, wrmsr_safe_regs_on_cpu((unsigned int)cpu, regs), -EIO);
		// A faulting access stores nothing back.
		KTEST_EXPECT_EQ(t, regs[1], MSR_PKRS);
		KTEST_EXPECT_EQ(t, regs[3], 0x33u);
		KTEST_EXPECT_EQ(t, regs[5], 0x55u);
		KTEST_EXPECT_EQ(t, regs[7], 0x77u);
		KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu((unsigned int)cpu, MSR_PKRS, &q), 0);
		KTEST_EXPECT_EQ(t, q, 0ull);
	}
	for (cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		if (!cpu_online(cpu))
			absent = cpu;
	u32 regs[8] = { 0, MSR_IA32_SYSENTER_ESP, 0, 0, 0, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu((unsigned int)absent, regs), -ENXIO);
	KTEST_EXPECT_EQ(t, wrmsr_safe_regs_on_cpu((unsigned int)absent, regs), -ENXIO);
	KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu((unsigned int)absent, MSR_IA32_SYSENTER_ESP, &l, &h), -ENXIO);
	KTEST_EXPECT_EQ(t, rdmsr_on_cpu((unsigned int)absent, MSR_IA32_SYSENTER_ESP, &l, &h), -ENXIO);
	KTEST_EXPECT_EQ(t, wrmsrl_on_cpu((unsigned int)absent, MSR_IA32_SYSENTER_ESP, 0), -ENXIO);
}

KTEST_SUITE(msr_cpus, KTEST_CASE(reads_run_on_the_target), KTEST_CASE(writes_reach_each_cpu),
	    KTEST_CASE(faults_and_absent_cpus));
