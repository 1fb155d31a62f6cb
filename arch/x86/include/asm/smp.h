// The number of the CPU running the caller: its per-CPU cpu_number, read through fs in one
// instruction. setup_per_cpu_areas gives every CPU's copy its number; before that fs is based at
// 0 and the read lands in the linked copy, which holds 0, the boot CPU's number.
//
// Kept light, since the preemption word's header needs it; the architecture's side of many CPUs
// is in <asm/smp_ops.h>.
#pragma once
#include <asm/percpu.h>

static __always_inline unsigned int raw_smp_processor_id(void)
{
	return (unsigned int)this_cpu_read(cpu_number);
}
