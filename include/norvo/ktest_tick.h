// Tick fixture of the in-kernel tests (test image only): time that passes for code that waits on
// timers, whether or not a periodic tick drives this CPU.
//
// When no tick advances jiffies by itself, the fixture delivers the tick as its interrupt would
// (jiffies, the timer wheel, RCU and the scheduler, then the soft interrupts on exit), at the
// tick's own rate of one per 4 ms of busy-waiting. With a running tick it adds nothing.
#pragma once
#include <norvo/types.h>

extern "C" {
// Whether jiffies advance without the fixture.
bool ktest_tick_is_running(void);
// One tick, delivered on this CPU as the tick interrupt would deliver it (only without a tick).
void ktest_tick_once(void);
// Busy-waits ms milliseconds in the kernel, the ticks of that time arriving meanwhile: a CPU kept
// busy without passing a scheduling point.
void ktest_tick_busy(unsigned int ms);
// A thread that delivers the ticks while the tests sleep: it yields after each one.
void ktest_tick_pump_start(void);
void ktest_tick_pump_stop(void);
}

// Starts the pump for a block's extent.
struct ktest_tick_pump_guard {
	ktest_tick_pump_guard() { ktest_tick_pump_start(); }
	~ktest_tick_pump_guard() { ktest_tick_pump_stop(); }
	ktest_tick_pump_guard(const ktest_tick_pump_guard &) = delete;
	ktest_tick_pump_guard &operator=(const ktest_tick_pump_guard &) = delete;
};
