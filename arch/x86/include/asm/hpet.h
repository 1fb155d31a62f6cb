// The High Precision Event Timer.
#pragma once
#include <norvo/interrupt.h>

extern "C" {
// 1 when the HPET was found and enabled; it then provides the tick instead of the PIT.
int hpet_enable(void);
int is_hpet_enabled(void);
// Puts back the configuration the firmware left (the counter stopped unless it ran then), so
// that the next kernel finds the block as this one did.
void hpet_disable(void);
// Stops the main counter, zeroes it and starts it again.
void hpet_restart_counter(void);
// Enables again, after a resume, a block a chipset quirk had to force on.
void force_hpet_resume(void);

// The block's physical address (0: none), as the firmware's table gives it; "hpet=disable"
// or "nohpet" leaves it unused.
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern bool boot_hpet_disable;
extern bool hpet_force_user;
extern bool hpet_msi_disable;
extern int hpet_legacy_int_enabled;
extern unsigned long force_hpet_address;
extern int force_hpet_resume_type;

// How force_hpet_resume enables again a block a chipset quirk switched on.
enum {
	NONE_FORCE_HPET_RESUME,
	OLD_ICH_FORCE_HPET_RESUME,
	ICH_FORCE_HPET_RESUME,
	VT8237_FORCE_HPET_RESUME,
	NVIDIA_FORCE_HPET_RESUME,
	ATI_FORCE_HPET_RESUME,
};

// The RTC interrupt emulation: when the HPET has taken over the clock's interrupt line, it raises
// the update, alarm and periodic interrupts itself and calls the registered handler with the
// chip's status bits in place of the interrupt number.
typedef irqreturn_t (*rtc_irq_handler)(int interrupt, void *cookie);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_timer_init(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
}
