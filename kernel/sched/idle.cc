// The idle loop: what a CPU's idle task runs when nothing else can.
//
// The polling protocol: while the idle task's polling flag is set, a waker may set
// need-reschedule without sending an interrupt. The loop therefore clears the flag with an atomic
// operation and tests need-reschedule again before halting, and after leaving the inner loop
// clears it before draining the wake list, so that no wake-up is lost.
#include "sched.h"
#include <norvo/cpu.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/rcupdate.h>
#include <norvo/tick.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <trace/events/power.h>

extern "C" {
// Positive: poll instead of halting. A counter, so that nested requests balance.
int cpu_idle_force_poll;

// The architecture's idle hooks (the thread code of the architecture).
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle(void);
}

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

static inline void current_set_polling(void)
{
	set_tsk_thread_flag(current, THREAD_POLLING);
}

static inline void __current_clr_polling(void)
{
	clear_tsk_thread_flag(current, THREAD_POLLING);
}

// Clears the polling flag, then tests need-reschedule: a waker that saw the flag set has set
// need-reschedule before the clear.
static inline bool current_clr_polling_and_test(void)
{
	__current_clr_polling();
	smp_mb__after_atomic();
	return need_resched();
}

static inline void current_clr_polling(void)
{
	__current_clr_polling();
	// The clear is visible before need-reschedule is read again by the caller.
	smp_mb();
}

static void cpu_idle_poll(void)
{
	rcu_idle_enter();
	local_irq_enable();
	while (!need_resched() && cpu_idle_force_poll > 0)
		cpu_relax();
	rcu_idle_exit();
}

// With interrupts disabled. The idle-state framework chooses deeper states once it exists; the
// default is the processor's halt.
static void cpuidle_idle_call(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// RCU leaves this CPU out of grace periods while it sleeps: the idle events, whose probes
	// are RCU readers, come before and after.
	trace_cpu_idle(1, smp_processor_id());
	rcu_idle_enter();
	if (current_clr_polling_and_test())
		local_irq_enable();
	else
		arch_cpu_idle();
	rcu_idle_exit();
	trace_cpu_idle(PWR_EVENT_EXIT, smp_processor_id());
	current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

// Draws the idle task's and this CPU's stack-protector canary; the functions below this one on
// the stack never return, so none of them checks the old value.
static __always_inline void boot_init_stack_canary(void)
{
	u64 tsc = rdtsc();
	unsigned long canary = prandom_u32() ^ (unsigned long)tsc ^ (unsigned long)(tsc >> 32);

	current->stack_canary = canary;
	asm volatile("movl %0, %%gs:20" : : "r"(canary) : "memory");
}

static void __noreturn cpu_idle_loop(void)
{
	for (;;) {
		current_set_polling();
		tick_nohz_idle_enter();
		while (!need_resched()) {
			smp_mb();
			if (cpu_is_offline(smp_processor_id()))
				cpu_die_idle();
			local_irq_disable();
			arch_cpu_idle_enter();
			if (cpu_idle_force_poll > 0)
				cpu_idle_poll();
			else
				cpuidle_idle_call();
			arch_cpu_idle_exit();
		}
		tick_nohz_idle_exit();
		set_preempt_need_resched();
		__current_clr_polling();
		// Pairs with the waker's barrier between queueing and testing the polling flag.
		smp_mb__after_atomic();
		sched_ttwu_pending();
		schedule_preempt_disabled();
	}
}

void __noreturn cpu_startup_entry(int)
{
	boot_init_stack_canary();
	arch_cpu_idle_prepare();
	cpu_idle_loop();
}
