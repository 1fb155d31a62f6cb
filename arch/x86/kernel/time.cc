// Timer start-up: the global tick device (HPET, or else the PIT) on irq 0, then the TSC.
#include <norvo/interrupt.h>
#include <norvo/clockchips.h>
#include <norvo/time.h>
#include <norvo/init.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/i8259.h>
#include <asm/x86_init.h>

// The tick itself is whatever the tick layer made the global device's handler.
static irqreturn_t timer_interrupt(int, void *)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

static struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQF_NOBALANCING | IRQF_IRQPOLL | IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD,
	.name = "timer",
};

void __init setup_default_timer_irq(void)
{
	if (!nr_legacy_irqs())
		return;
	setup_irq(0, &irq0);
}

void __init hpet_time_init(void)
{
	if (!hpet_enable())
		setup_pit_timer();
	setup_default_timer_irq();
}

static void __init x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	tsc_init();
}

// The timers start late in start-up, once interrupts and memory are ready.
void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}
