// The local APIC timer as each CPU's tick device: every online CPU ticks on its own vector, and
// the PIT, which no CPU keeps once the local timers are there, serves as the broadcast device.
#include <norvo/ktest.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/string.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>

DECLARE_PER_CPU(struct clock_event_device, lapic_events);

// Each online CPU's tick device is its own local timer, bound to it alone; the PIT went to
// broadcast duty.
static void each_cpu_ticks_on_its_local_timer(struct ktest *t)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct clock_event_device *dev = tick_get_device(cpu)->evtdev;

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, dev, &per_cpu(lapic_events, cpu));
		KTEST_EXPECT_STREQ(t, dev->name, "lapic");
		KTEST_EXPECT(t, cpumask_equal(dev->cpumask, cpumask_of((unsigned int)cpu)));
		// A timer that failed calibration stays a placeholder, ticked by the broadcast.
		KTEST_EXPECT(t, !(dev->features & CE_FEAT_DUMMY));
		KTEST_EXPECT_NE(t, dev->mult, 0U);
		KTEST_EXPECT(t, dev->min_delta_ns > 0 && dev->min_delta_ns < dev->max_delta_ns);
	}
	struct clock_event_device *bc = tick_get_broadcast_device()->evtdev;
	KTEST_ASSERT(t, bc);
	KTEST_EXPECT_STREQ(t, bc->name, "pit");
	KTEST_EXPECT(t, lapic_timer_frequency >= 1000000 / HZ);
}

// Over a tenth of a second every online CPU takes local timer interrupts; the count each CPU
// keeps is the one the tick layer's handler was called for.
static void every_cpu_counts_local_timer_interrupts(struct ktest *t)
{
	static unsigned int before[NR_CPUS];
	int cpu;

	for_each_online_cpu(cpu)
		before[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
	unsigned long j = jiffies;
	msleep(100);
	KTEST_EXPECT_GE(t, jiffies - j, (unsigned long)msecs_to_jiffies(100));
	for_each_online_cpu(cpu)
		KTEST_EXPECT_GT(t, READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs), before[cpu]);
}

KTEST_SUITE(x86_apic_timer, KTEST_CASE(each_cpu_ticks_on_its_local_timer),
	    KTEST_CASE(every_cpu_counts_local_timer_interrupts));
