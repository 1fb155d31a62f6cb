// The HPET code's pieces its tests reach (hpet.cc).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct clocksource;
struct clock_event_device;

// The time of day as the RTC emulation compares it.
struct hpet_rtc_time {
	int tm_sec, tm_min, tm_hour;
};

// What decides the RTC interrupts each 1/64 s step (or faster periodic step) of timer 1 raises.
struct hpet_rtc_state {
	unsigned long flags;     // RTC_UIE | RTC_AIE | RTC_PIE: the interrupts asked for
	unsigned long pie_limit; // periodic: one report every pie_limit steps (0: every step)
	unsigned long pie_count;
	int prev_update_sec; // -1 until the first step after update mode came on
	struct hpet_rtc_time alarm;
};

extern "C" {
extern struct clocksource clocksource_hpet;
extern struct clock_event_device hpet_clockevent;
extern void __iomem *hpet_virt_address;
extern unsigned long hpet_freq;

// Programs timer's comparator delta ticks ahead of the block's counter at base: -ETIME when
// fewer than 128 ticks were left once it was written.
int __hpet_next_event(void __iomem *base, unsigned long delta, int timer);
// The RTC_UF, RTC_AF and RTC_PF flags one step raises at the given time of day.
unsigned long hpet_rtc_step_flags(struct hpet_rtc_state *st, const struct hpet_rtc_time *now);
}
