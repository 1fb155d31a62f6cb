// The PIT as the machine's tick device and, where it is the best counter there is, its clock
// source.
#include <norvo/clockchips.h>
#include <norvo/cpumask.h>
#include <norvo/init.h>
#include <asm/i8253.h>
#include <asm/hpet.h>

struct clock_event_device *global_clock_event;

void __init setup_pit_timer(void)
{
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
}

// Not with several CPUs (every read takes i8253_lock), not with an HPET, and not once the PIT no
// longer ticks periodically (the local timers took over): its count means nothing then.
static int __init init_pit_clocksource(void)
{
	if (num_possible_cpus() > 1 || is_hpet_enabled() ||
	    i8253_clockevent.mode != CLOCK_EVT_MODE_PERIODIC)
		return 0;
	return clocksource_i8253_init();
}
arch_initcall(init_pit_clocksource);
