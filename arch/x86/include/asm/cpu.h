// The processor devices the architecture registers at start-up.
#pragma once

extern "C" {
extern int cpu0_hotpluggable;
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
}
