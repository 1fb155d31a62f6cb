// Interrupt flag control.
#pragma once

static __always_inline unsigned long arch_local_save_flags(void)
{
	unsigned long flags;
	asm volatile("pushfl; popl %0" : "=rm"(flags) : : "memory");
	return flags;
}
static __always_inline void arch_local_irq_disable(void) { asm volatile("cli" : : : "memory"); }
static __always_inline void arch_local_irq_enable(void) { asm volatile("sti" : : : "memory"); }
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	asm volatile("pushl %0; popfl" : : "g"(flags) : "memory", "cc");
}
static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 0x200); }

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())
#define irqs_disabled_flags(f) arch_irqs_disabled_flags(f)
