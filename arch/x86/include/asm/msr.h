// Fault-tolerant MSR access on the current CPU, single-bit read-modify-write of an MSR, and MSR
// access on a chosen CPU (or every CPU of a mask) through a cross-call.
#pragma once
#include <asm/processor.h>
#include <norvo/percpu.h>

struct cpumask;

// One MSR value, as the two halves RDMSR and WRMSR move in edx:eax or as one 64-bit word.
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

// The argument of one cross-call: msrs, when set, gives each CPU its own element.
struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr __percpu *msrs;
	int err;
};

// A register image for MSRs that take more input than ecx: 0 eax, 1 ecx, 2 edx, 3 ebx, 4 unused,
// 5 ebp, 6 esi, 7 edi.
struct msr_regs_info {
	u32 *regs;
	int err;
};

extern "C" {
int msr_read(u32 msr, u64 *m);
int msr_write(u32 msr, u64 m);
// 1 when the MSR changed, 0 when the bit already had the wanted value (nothing is written),
// or a negative error: -EINVAL for a bit above 63, else the failed read or write.
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);

// RDMSR or WRMSR with all seven registers loaded from regs and stored back: 0, or -EIO when the
// instruction faulted (regs then unchanged).
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);

// The result of the cross-call (0, or -ENXIO for a CPU that is not online); a missing MSR faults.
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
// The cross-call's error if it failed, else the access's (0 or -EIO).
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
// Every online CPU of mask reads into, or writes from, its own element of msrs.
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr __percpu *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr __percpu *msrs);
struct msr __percpu *msrs_alloc(void);
void msrs_free(struct msr __percpu *msrs);

void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
}
