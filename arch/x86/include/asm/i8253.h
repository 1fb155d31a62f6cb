// The 8253/8254 programmable interval timer: its ports and rates, and the clock event device and
// clock source built on channel 0.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock_types.h>

// The PIT's input clock, and the count of one 4 ms tick: (1,193,182 + 125) / 250.
#define PIT_TICK_RATE 1193182ul
#define PIT_LATCH ((PIT_TICK_RATE + 250 / 2) / 250)

#define PIT_MODE 0x43
#define PIT_CH0 0x40
#define PIT_CH2 0x42

struct clock_event_device;
struct clocksource;

extern "C" {
// Serialises every multi-step port sequence of the PIT.
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
// Ticks times the latch plus the count within the tick: registered only where it is the best
// counter there is.
extern struct clocksource i8253_cs;
// The device whose event handler the timer interrupt (irq 0) calls.
extern struct clock_event_device *global_clock_event;

void clockevent_i8253_init(bool oneshot);
int clocksource_i8253_init(void);
// Makes the PIT the global tick device (when no HPET can be).
void setup_pit_timer(void);
// Waits, by the chip's own count, until channel 0 has reloaded n times in periodic mode (n
// periods of real time, whatever the delay loop's calibration); 0 when it did, -ETIME when the
// count stopped moving.
int pit_wait_periods(unsigned int n);
}
