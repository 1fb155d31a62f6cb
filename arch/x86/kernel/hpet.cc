// The High Precision Event Timer: found through the ACPI HPET table.
#include <asm/hpet.h>

// No HPET can be found before the ACPI table manager exists.
// STAND-IN: the HPET code maps the block named by the ACPI HPET table, checks and starts its main counter, registers the "hpet" clock source and clock event devices, and returns 1
int hpet_enable(void)
{
	return 0;
}

// STAND-IN: the HPET code reports whether hpet_enable succeeded
int is_hpet_enabled(void)
{
	return 0;
}

// STAND-IN: the HPET code, when it enabled the block, restores the configuration it found (the
// legacy routing and the main counter's enable bit) before another kernel is started
void hpet_disable(void)
{
}

// STAND-IN: the HPET's RTC emulation stops raising the given update, alarm and periodic interrupts (the RTC_UIE/AIE/PIE bits); 1 when it emulates them; without an enabled HPET there is nothing to emulate
int hpet_mask_rtc_irq_bit(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation starts raising the given update, alarm and periodic interrupts; 1 when it emulates them; without an enabled HPET there is nothing to emulate
int hpet_set_rtc_irq_bit(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation records the alarm's hours, minutes and seconds to compare at each update; 1 when it emulates; without an enabled HPET there is nothing to emulate
int hpet_set_alarm_time(unsigned char, unsigned char, unsigned char)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation takes the periodic interrupt rate (64 Hz and up programs its timer at that rate); 1 when it emulates; without an enabled HPET there is nothing to emulate
int hpet_set_periodic_freq(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation reports whether it emulates the periodic interrupt, so that a lost one is counted; without an enabled HPET there is nothing to emulate
int hpet_rtc_dropped_irq(void)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation programs its timer for the next emulated interrupt; 1 when it emulates; without an enabled HPET there is nothing to emulate
int hpet_rtc_timer_init(void)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation handles its timer's interrupt, raising the enabled RTC interrupts through the registered handler; without an enabled HPET there is nothing to emulate
irqreturn_t hpet_rtc_interrupt(int, void *)
{
	return IRQ_NONE;
}

// STAND-IN: the HPET's RTC emulation takes over the RTC's interrupt line and records the handler it calls; -EBUSY when one is registered; without an enabled HPET there is nothing to emulate
int hpet_register_irq_handler(rtc_irq_handler)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation forgets the handler and gives the interrupt line back; without an enabled HPET there is nothing to emulate
void hpet_unregister_irq_handler(rtc_irq_handler)
{
}
