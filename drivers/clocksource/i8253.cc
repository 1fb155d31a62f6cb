// The 8253/8254 PIT, channel 0: a clock event device (periodic, and one-shot when asked) and,
// on single-CPU machines without HPET, a clock source that counts ticks and the PIT count within
// the current tick.
//
// i8253_lock serialises every multi-step port sequence (mode change, event programming, counter
// read); the counter read also disables interrupts, so that the tick cannot run between the latch
// and the reads on this CPU. Every port access is followed by the I/O delay.
#include <norvo/clockchips.h>
#include <norvo/clocksource.h>
#include <norvo/jiffies.h>
#include <norvo/spinlock.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <norvo/errno.h>

DEFINE_RAW_SPINLOCK(i8253_lock);

// Control words: channel 0, low byte then high byte, binary counting; mode 2 (rate generator),
// mode 0 (interrupt on terminal count), mode 4 (software-triggered strobe), and the latch command.
#define PIT_CH0_RATE_GENERATOR 0x34
#define PIT_CH0_TERMINAL_COUNT 0x30
#define PIT_CH0_SW_STROBE 0x38
#define PIT_CH0_LATCH 0x00

static void pit_program_periodic(void)
{
	outb_p(PIT_CH0_RATE_GENERATOR, PIT_MODE);
	outb_p(PIT_LATCH & 0xff, PIT_CH0);
	outb_p(PIT_LATCH >> 8, PIT_CH0);
}

static cycle_t i8253_read(struct clocksource *)
{
	static int old_count;
	static u32 old_jifs;
	unsigned long flags;
	int count;
	u32 jifs;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	// The count belongs to this tick: take jiffies first, then latch at once.
	jifs = jiffies;
	// Not ticking periodically (one-shot, or stopped), the chip's count says nothing about the
	// tick, and rewriting it would disturb the device: tick resolution only.
	if (!clockevent_state_periodic(&i8253_clockevent)) {
		raw_spin_unlock_irqrestore(&i8253_lock, flags);
		return (cycle_t)(u32)(jifs * PIT_LATCH);
	}
	outb_p(PIT_CH0_LATCH, PIT_MODE);
	count = inb_p(PIT_CH0);
	count |= inb_p(PIT_CH0) << 8;

	// A chip that lost its reload value counts from too high: program it again.
	if (count > (int)PIT_LATCH) {
		pit_program_periodic();
		count = PIT_LATCH - 1;
	}

	// The counter counts down: a larger count within the same tick means the reload came
	// before the tick was counted (a lagging interrupt). Stay where the last read was.
	if (count > old_count && jifs == old_jifs)
		count = old_count;

	old_count = count;
	old_jifs = jifs;
	raw_spin_unlock_irqrestore(&i8253_lock, flags);

	count = (PIT_LATCH - 1) - count;
	return (cycle_t)(u32)(jifs * PIT_LATCH + count);
}

static int pit_read_count(void)
{
	unsigned long flags;
	int count;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	outb_p(PIT_CH0_LATCH, PIT_MODE);
	count = inb_p(PIT_CH0);
	count |= inb_p(PIT_CH0) << 8;
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return count;
}

// A count that reads the same this many times in a row has stopped: each read takes several
// microseconds of port delays, the count moves every 838 ns.
#define PIT_STUCK_READS 1000

int pit_wait_periods(unsigned int n)
{
	int last = pit_read_count(), same = 0;

	while (n) {
		int count = pit_read_count();

		if (count == last) {
			if (++same >= PIT_STUCK_READS)
				return -ETIME;
			continue;
		}
		same = 0;
		// Counting down; a larger count is the reload.
		if (count > last)
			n--;
		last = count;
	}
	return 0;
}

struct clocksource i8253_cs = {
	.read = i8253_read,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "pit",
	.rating = 110,
};

int clocksource_i8253_init(void)
{
	return clocksource_register_hz(&i8253_cs, PIT_TICK_RATE);
}

static void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
	raw_spin_lock(&i8253_lock);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		pit_program_periodic();
		break;
	case CLOCK_EVT_MODE_SHUTDOWN:
	case CLOCK_EVT_MODE_UNUSED:
		// Mode 0 with a zero count: one last count, then the output stays put.
		if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
			outb_p(PIT_CH0_TERMINAL_COUNT, PIT_MODE);
			outb_p(0, PIT_CH0);
			outb_p(0, PIT_CH0);
		}
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		// The count of each event is written by pit_next_event.
		outb_p(PIT_CH0_SW_STROBE, PIT_MODE);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
	raw_spin_unlock(&i8253_lock);
}

static int pit_next_event(unsigned long delta, struct clock_event_device *)
{
	raw_spin_lock(&i8253_lock);
	outb_p(delta & 0xff, PIT_CH0);
	outb_p(delta >> 8, PIT_CH0);
	raw_spin_unlock(&i8253_lock);
	return 0;
}

struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CE_FEAT_PERIODIC,
	.set_mode = init_pit_timer,
	.name = "pit",
	.rating = 0,
	.irq = 0,
};

// The PIT's smallest and largest one-shot counts.
#define PIT_MIN_DELTA 0xF
#define PIT_MAX_DELTA 0x7FFF

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot)
		i8253_clockevent.features |= CE_FEAT_ONESHOT;
	// The boot CPU's for now; it may serve all CPUs as the broadcast device later.
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, PIT_MIN_DELTA,
					PIT_MAX_DELTA);
}
