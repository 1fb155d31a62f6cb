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

// STAND-IN: the HPET's RTC emulation (hpet_mask_rtc_irq_bit); without an enabled HPET it has nothing to do
int hpet_mask_rtc_irq_bit(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_set_rtc_irq_bit); without an enabled HPET it has nothing to do
int hpet_set_rtc_irq_bit(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_set_alarm_time); without an enabled HPET it has nothing to do
int hpet_set_alarm_time(unsigned char, unsigned char, unsigned char)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_set_periodic_freq); without an enabled HPET it has nothing to do
int hpet_set_periodic_freq(unsigned long)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_rtc_dropped_irq); without an enabled HPET it has nothing to do
int hpet_rtc_dropped_irq(void)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_rtc_timer_init); without an enabled HPET it has nothing to do
int hpet_rtc_timer_init(void)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_rtc_interrupt); without an enabled HPET it has nothing to do
irqreturn_t hpet_rtc_interrupt(int, void *)
{
	return IRQ_NONE;
}

// STAND-IN: the HPET's RTC emulation (hpet_register_irq_handler); without an enabled HPET it has nothing to do
int hpet_register_irq_handler(rtc_irq_handler)
{
	return 0;
}

// STAND-IN: the HPET's RTC emulation (hpet_unregister_irq_handler); without an enabled HPET it has nothing to do
void hpet_unregister_irq_handler(rtc_irq_handler)
{
}
