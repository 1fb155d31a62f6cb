// The PIT as a clock event device and clock source, observed through the chip's read-back of its
// mode and count, and through its interrupt on irq 0.
#include <norvo/ktest.h>
#include <norvo/clockchips.h>
#include <norvo/tick.h>
#include <norvo/smp.h>
#include <norvo/clocksource.h>
#include <norvo/timekeeping.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/processor.h>

// Read-back of channel 0's status (mode, access) and count.
struct pit_status {
	unsigned int mode, access, count;
};

static struct pit_status pit_read_back(void)
{
	struct pit_status s;
	u8 status;

	// Read-back command: latch status and count of channel 0.
	outb(0xc2, PIT_MODE);
	status = inb(PIT_CH0);
	s.count = inb(PIT_CH0);
	s.count |= inb(PIT_CH0) << 8;
	s.mode = (status >> 1) & 7;
	s.access = (status >> 4) & 3;
	return s;
}

// The device as start-up leaves it, for the cases to put back.
struct pit_saved {
	enum clock_event_mode mode;
	enum clock_event_state state;
	void (*handler)(struct clock_event_device *);
	ktime_t next_event;
};

static void pit_save(struct pit_saved *s)
{
	s->mode = i8253_clockevent.mode;
	s->state = i8253_clockevent.state;
	s->handler = i8253_clockevent.event_handler;
	s->next_event = i8253_clockevent.next_event;
}

// As the device's shutdown leaves it: one last count, then silence.
static void pit_stop(void)
{
	i8253_clockevent.mode = CLOCK_EVT_MODE_PERIODIC;
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_SHUTDOWN, &i8253_clockevent);
}

// The device as the tick left it, and the chip running again: the tick runs on it.
static void pit_restore(const struct pit_saved *s)
{
	i8253_clockevent.event_handler = s->handler;
	// The chip is programmed again whatever the device's recorded state says.
	if (s->state == CLOCK_EVT_STATE_PERIODIC || s->state == CLOCK_EVT_STATE_ONESHOT)
		i8253_clockevent.set_mode((enum clock_event_mode)s->state, &i8253_clockevent);
	i8253_clockevent.mode = s->mode;
	i8253_clockevent.state = s->state;
	// A one-shot tick's event was lost with the chip's count: an immediate one resumes it.
	if (s->state == CLOCK_EVT_STATE_ONESHOT)
		clockevents_program_event(&i8253_clockevent, ktime_get(), true);
}

static void pit_clock_event_registered(struct ktest *t)
{
	// Registered and taken as this CPU's tick device: periodic, or one-shot once the tick
	// switched to high resolution or tickless mode; never without a handler.
	KTEST_EXPECT(t, i8253_clockevent.list.next && !list_empty(&i8253_clockevent.list));
	// Once the local APIC timer took over this CPU's tick, the PIT serves the broadcast.
	if (tick_is_broadcast_device(&i8253_clockevent)) {
		KTEST_EXPECT(t, tick_get_device(smp_processor_id())->evtdev != &i8253_clockevent);
	} else {
		KTEST_EXPECT(t, tick_get_device(smp_processor_id())->evtdev == &i8253_clockevent);
		KTEST_EXPECT(t, clockevent_state_periodic(&i8253_clockevent) ||
					clockevent_state_oneshot(&i8253_clockevent));
		KTEST_EXPECT(t, i8253_clockevent.event_handler != clockevents_handle_noop);
	}
	KTEST_EXPECT(t, global_clock_event == &i8253_clockevent);
	KTEST_EXPECT_STREQ(t, i8253_clockevent.name, "pit");
	KTEST_EXPECT_EQ(t, i8253_clockevent.features, CE_FEAT_PERIODIC | CE_FEAT_ONESHOT);
	KTEST_EXPECT_EQ(t, i8253_clockevent.rating, 0);
	KTEST_EXPECT_EQ(t, i8253_clockevent.irq, 0);
	KTEST_EXPECT_EQ(t, i8253_clockevent.mult, 5124678);
	KTEST_EXPECT_EQ(t, i8253_clockevent.shift, 32);
	KTEST_EXPECT_EQ(t, i8253_clockevent.min_delta_ns, 12572);
	KTEST_EXPECT_EQ(t, i8253_clockevent.max_delta_ns, 27461861);
	KTEST_EXPECT_EQ(t, i8253_clockevent.min_delta_ticks, 0xf);
	KTEST_EXPECT_EQ(t, i8253_clockevent.max_delta_ticks, 0x7fff);
	// The timer interrupt is installed on irq 0.
	struct irqaction *act = irq_to_desc(0)->action;
	KTEST_ASSERT(t, act != NULL);
	KTEST_EXPECT_STREQ(t, act->name, "timer");
	KTEST_EXPECT_EQ(t, act->flags & (IRQF_TIMER | IRQF_NOBALANCING | IRQF_IRQPOLL),
			IRQF_TIMER | IRQF_NOBALANCING | IRQF_IRQPOLL);
	KTEST_EXPECT_EQ(t, (unsigned long)PIT_LATCH, 4773);
}

static void pit_modes_on_the_chip(struct ktest *t)
{
	struct pit_saved saved;
	struct pit_status s;
	unsigned long flags;

	local_irq_save(flags);
	pit_save(&saved);

	i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
	s = pit_read_back();
	KTEST_EXPECT_EQ(t, s.mode, 2);
	KTEST_EXPECT_EQ(t, s.access, 3);
	KTEST_EXPECT_LE(t, s.count, 4773);

	i8253_clockevent.set_mode(CLOCK_EVT_MODE_ONESHOT, &i8253_clockevent);
	i8253_clockevent.set_next_event(0x7fff, &i8253_clockevent);
	s = pit_read_back();
	KTEST_EXPECT_EQ(t, s.mode, 4);
	KTEST_EXPECT_LE(t, s.count, 0x7fff);
	KTEST_EXPECT_GT(t, s.count, 4773);

	// Shut down from one-shot: mode 0.
	i8253_clockevent.mode = CLOCK_EVT_MODE_ONESHOT;
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_SHUTDOWN, &i8253_clockevent);
	s = pit_read_back();
	KTEST_EXPECT_EQ(t, s.mode, 0);

	// A device that was never started is not touched by a shutdown.
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
	i8253_clockevent.mode = CLOCK_EVT_MODE_UNUSED;
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_SHUTDOWN, &i8253_clockevent);
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_UNUSED, &i8253_clockevent);
	s = pit_read_back();
	KTEST_EXPECT_EQ(t, s.mode, 2);

	pit_stop();
	pit_restore(&saved);
	local_irq_restore(flags);
}

// With jiffies standing still, the counter wraps every tick; a read after the wrap holds the
// value of the read before it, so the clock never goes back. A count above the latch (a chip
// that lost its reload value) is reprogrammed.
static void pit_clock_source_reads(struct ktest *t)
{
	struct pit_saved saved;
	unsigned long flags;
	cycle_t prev, now;
	bool back = false;
	struct pit_status s;

	local_irq_save(flags);
	pit_save(&saved);
	// Periodic for the reads, also where the PIT is the broadcast device at rest.
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
	i8253_clockevent.state = CLOCK_EVT_STATE_PERIODIC;
	prev = i8253_cs.read(&i8253_cs);
	for (int i = 0; i < 20000; i++) {
		now = i8253_cs.read(&i8253_cs);
		back |= ((now - prev) & 0xffffffff) > 0x7fffffff;
		prev = now;
	}
	KTEST_EXPECT(t, !back);
	// Within the current tick: ticks times the latch, plus the count.
	KTEST_EXPECT_LT(t, (u32)(prev - (u32)(jiffies * PIT_LATCH)), PIT_LATCH);

	// Count from 0xffff in mode 2: over the latch.
	outb(0x34, PIT_MODE);
	outb(0xff, PIT_CH0);
	outb(0xff, PIT_CH0);
	i8253_cs.read(&i8253_cs);
	s = pit_read_back();
	KTEST_EXPECT_EQ(t, s.mode, 2);
	KTEST_EXPECT_LE(t, s.count, 4773);

	pit_stop();
	pit_restore(&saved);
	local_irq_restore(flags);
}

static int pit_events;

static void count_event(struct clock_event_device *)
{
	WRITE_ONCE(pit_events, pit_events + 1);
}

// Spins until n events arrived or a generous bound passed.
static void wait_events(int n)
{
	for (unsigned long spin = 0; READ_ONCE(pit_events) < n && spin < 400000000ul; spin++)
		cpu_relax();
}

// The tick layer will install its own handler; a test handler shows that irq 0 reaches the
// device's handler, periodically and for one programmed event.
static void pit_events_on_irq0(struct ktest *t)
{
	struct pit_saved saved;
	unsigned long flags;

	local_irq_save(flags);
	pit_save(&saved);
	i8253_clockevent.event_handler = count_event;

	pit_events = 0;
	// The tick may have left the device periodic already: program the chip in any case.
	i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
	clockevents_set_state(&i8253_clockevent, CLOCK_EVT_STATE_PERIODIC);
	local_irq_enable();
	wait_events(5);
	local_irq_disable();
	KTEST_EXPECT_GE(t, pit_events, 5);

	clockevents_set_state(&i8253_clockevent, CLOCK_EVT_STATE_ONESHOT);
	KTEST_EXPECT_EQ(t, i8253_clockevent.mode, CLOCK_EVT_MODE_ONESHOT);
	pit_events = 0;
	KTEST_EXPECT_EQ(t, clockevents_program_event(&i8253_clockevent, ktime_get() + 2000000, true), 0);
	local_irq_enable();
	wait_events(1);
	local_irq_disable();
	KTEST_EXPECT_EQ(t, pit_events, 1);

	clockevents_set_state(&i8253_clockevent, CLOCK_EVT_STATE_SHUTDOWN);
	pit_restore(&saved);
	local_irq_restore(flags);
}

KTEST_SUITE(i8253, KTEST_CASE(pit_clock_event_registered), KTEST_CASE(pit_modes_on_the_chip),
	    KTEST_CASE(pit_clock_source_reads), KTEST_CASE(pit_events_on_irq0));
