// CPU numbers and the CPUs that may run kernel code.
//
// At most NR_CPUS processors. Until the CPU masks and CPU bring-up exist, the boot CPU is the only
// possible CPU and it is online from its first instruction; num_possible_cpus() and cpu_online()
// say so and are replaced by the mask-based forms when those arrive.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>
#include <asm/smp.h>

#define NR_CPUS 32

// The caller must keep the answer valid, i.e. not migrate (preemption or interrupts off).
#define smp_processor_id() raw_smp_processor_id()

// Pins the caller to its CPU until put_cpu().
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

static __always_inline unsigned int num_possible_cpus(void) { return 1; }
static __always_inline bool cpu_online(unsigned int cpu) { return cpu == 0; }
