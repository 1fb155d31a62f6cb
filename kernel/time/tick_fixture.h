// Test fixture: a timer tick driven by the test.
//
// Tests that count ticks exactly hold the real tick (ktest_tick_hold) and advance time
// themselves: ktest_tick() does what the tick
// interrupt's handler does on the CPU that keeps time — advance jiffies, step the load average,
// then update_process_times — in hard-interrupt context through a real interrupt, so that the
// TIMER softirq it raises runs at the interrupt's exit, as it would after a real tick. A jump of
// several ticks at once is what the tick does after tickless idle.
#pragma once
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/sched/loadavg.h>
#include <norvo/irqflags.h>
#include <norvo/interrupt.h>
#include <norvo/smp.h>
#include <norvo/nmi.h>
#include <norvo/clockchips.h>
#include <asm/i8253.h>
#include "../locking/locking_test.h"
#include "tick-internal.h"

// Stops this CPU's tick device, so that only the test's ticks move jiffies; the release restarts
// it in its mode. The device's interrupt is masked too: in one-shot mode any timer started
// meanwhile would program the device again. The clock source keeps running.
static inline void ktest_tick_hold(void)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	unsigned long flags;

	if (dev && dev->irq >= 0)
		disable_irq_nosync((unsigned int)dev->irq);
	local_irq_save(flags);
	tick_suspend_local();
	local_irq_restore(flags);
}

static inline void ktest_tick_release(void)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	unsigned long flags;

	local_irq_save(flags);
	tick_resume_local();
	local_irq_restore(flags);
	if (dev && dev->irq >= 0)
		enable_irq((unsigned int)dev->irq);
}

// Holds the real tick for a scope, also when a failed assertion leaves it early.
struct ktest_tick_held {
	ktest_tick_held() { ktest_tick_hold(); }
	~ktest_tick_held() { ktest_tick_release(); }
	ktest_tick_held(const ktest_tick_held &) = delete;
	ktest_tick_held &operator=(const ktest_tick_held &) = delete;
};

struct ktest_tick_args {
	unsigned long ticks;
	int user_tick;
};

static void ktest_tick_handler(void *arg)
{
	struct ktest_tick_args *a = (struct ktest_tick_args *)arg;

	// Time made up by the test passes while its task runs on: as the tick does after tickless
	// idle, the lockup detector is told, lest it take the jump for a CPU stuck in the kernel.
	touch_softlockup_watchdog();
	jiffies_64 += a->ticks;
	calc_global_load(a->ticks);
	update_process_times(a->user_tick);
}

static inline void ktest_tick_n(unsigned long ticks, int user_tick = 0)
{
	struct ktest_tick_args a = { ticks, user_tick };

	ktest_run_in_irq(ktest_tick_handler, &a);
}

static inline void ktest_tick(void)
{
	ktest_tick_n(1);
}

// Ticks one at a time, giving the CPU away after each, until cond holds or max ticks have passed;
// the value of cond at the end.
#define ktest_tick_until(cond, max)                                        \
	({                                                                 \
		for (unsigned long __n = 0; !(cond) && __n < (max); __n++) { \
			ktest_tick();                                      \
			for (int __y = 0; !(cond) && __y < 3; __y++)       \
				yield();                                   \
		}                                                          \
		(cond);                                                    \
	})

// The global tick device (the HPET's timer 0 where the firmware has one, else the PIT) ticking
// periodically on irq 0 for a test, whatever the tick layer uses it for meanwhile (this CPU's
// tick, the broadcast, or nothing), and given back as it was: in its mode, with the event it
// had pending when it was one-shot.
struct ktest_global_tick {
	struct clock_event_device *dev;
	enum clock_event_mode mode;
	enum clock_event_state state;
};

static inline void ktest_global_tick_take(struct ktest_global_tick *s)
{
	struct clock_event_device *dev = global_clock_event;

	s->dev = dev;
	s->mode = dev->mode;
	s->state = dev->state;
	dev->set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
}

static inline void ktest_global_tick_give_back(const struct ktest_global_tick *s)
{
	struct clock_event_device *dev = s->dev;

	dev->set_mode(CLOCK_EVT_MODE_SHUTDOWN, dev);
	if (s->mode == CLOCK_EVT_MODE_PERIODIC || s->mode == CLOCK_EVT_MODE_ONESHOT)
		dev->set_mode(s->mode, dev);
	dev->mode = s->mode;
	dev->state = s->state;
	if (s->mode == CLOCK_EVT_MODE_ONESHOT)
		clockevents_program_event(dev, dev->next_event, true);
}
