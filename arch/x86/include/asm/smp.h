// The number of the CPU running the caller.
//
// Until the per-CPU areas and the bring-up of further CPUs exist, only the boot CPU runs, and it
// is CPU 0. The per-CPU "cpu_number" variable takes this place when they arrive.
#pragma once

static __always_inline unsigned int raw_smp_processor_id(void) { return 0; }
