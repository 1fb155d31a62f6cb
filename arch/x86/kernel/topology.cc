// Every present processor becomes a device on the "cpu" bus at start-up. The boot processor
// can be taken down only when asked for on the command line, on Intel parts, and while no
// legacy interrupt that only it can take (an 8259 line) has a handler.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/device.h>
#include <norvo/cpumask.h>
#include <norvo/irqdesc.h>
#include <norvo/irqnr.h>
#include <asm/processor.h>
#include <asm/i8259.h>
#include <asm/cpu.h>
#include "cpu/cpu.h"

static struct cpu cpu_devices[NR_CPUS];
int cpu0_hotpluggable;

static int __init enable_cpu0_hotplug(char *)
{
	cpu0_hotpluggable = 1;
	return 1;
}
__setup("cpu0_hotplug", enable_cpu0_hotplug);

static bool legacy_irq_in_use(void)
{
	for (unsigned int irq = 0; irq < NR_IRQS_LEGACY; irq++)
		if (!(io_apic_irqs & (1UL << irq)) && irq_has_action(irq))
			return true;
	return false;
}

extern "C" int arch_register_cpu(int num)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		cpu0_hotpluggable = 0;
	if (num == 0 && cpu0_hotpluggable && legacy_irq_in_use())
		cpu0_hotpluggable = 0;
	cpu_devices[num].hotpluggable = num || cpu0_hotpluggable;
	return register_cpu(&cpu_devices[num], num);
}

extern "C" void arch_unregister_cpu(int num)
{
	unregister_cpu(&cpu_devices[num]);
}

static int __init topology_init(void)
{
	int cpu;

	for_each_present_cpu(cpu)
		arch_register_cpu(cpu);
	return 0;
}
subsys_initcall(topology_init);
