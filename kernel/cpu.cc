// CPU hot-plug: the masks of possible, present, online and active CPUs and the state machine that
// moves a CPU between them.
#include <norvo/cpumask.h>

// Every CPU number is a valid one, and the boot CPU is in each mask.
// STAND-IN: the hot-plug code lowers nr_cpu_ids to the last possible CPU plus one (and to nr_cpus=) at start-up
int nr_cpu_ids = NR_CPUS;
// STAND-IN: CPU bring-up marks each CPU that can ever exist
unsigned long cpu_possible_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
// STAND-IN: CPU bring-up marks each CPU that is physically present
unsigned long cpu_present_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
// STAND-IN: the hot-plug code marks each CPU that runs and takes interrupts
unsigned long cpu_online_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
// STAND-IN: the hot-plug code marks each CPU the scheduler may use
unsigned long cpu_active_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
