// What a hypervisor tells its guest about time: the steal clock (nanoseconds this CPU was ready
// to run but the host ran something else) and the switch that says it is present.
#pragma once
#include <norvo/types.h>
#include <norvo/static_key.h>

struct pv_time_ops {
	u64 (*steal_clock)(int cpu);
};

extern "C" {
extern struct pv_time_ops pv_time_ops;
// On only when a hypervisor's steal clock has been installed in pv_time_ops.
extern struct static_key paravirt_steal_enabled;
}

static inline u64 paravirt_steal_clock(int cpu)
{
	return pv_time_ops.steal_clock(cpu);
}
