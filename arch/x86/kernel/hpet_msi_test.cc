// The HPET's per-CPU devices on its message-signalled timers, in a boot whose block has them and
// whose CPUs lack the always-running APIC timer: every CPU's tick comes from a timer of its own,
// "hpet<n>", interrupting through an HPET_MSI line routed to that CPU only. Run only when named.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/clockchips.h>
#include <norvo/tick.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <norvo/cpu.h>

static void per_cpu_devices(struct ktest *t)
{
	static struct ktest_log log;
	unsigned int seen_timers = 0;
	char line[128], want[64];
	int cpu;

	for_each_online_cpu(cpu) {
		struct clock_event_device *dev = tick_get_device(cpu)->evtdev;

		KTEST_ASSERT(t, dev);
		unsigned int num = 0;
		KTEST_EXPECT_MSG(t, sscanf(dev->name, "hpet%u", &num) == 1 && num >= 2,
				 "cpu %d ticks on %s", cpu, dev->name);
		KTEST_EXPECT_MSG(t, !(seen_timers & (1u << num)), "timer %u twice", num);
		seen_timers |= 1u << num;
		KTEST_EXPECT_EQ(t, dev->rating, 110);
		KTEST_EXPECT(t, cpumask_equal(dev->cpumask, cpumask_of(cpu)));
		unsigned int irq = (unsigned int)dev->irq;
		KTEST_EXPECT_STREQ(t, irq_get_chip(irq)->name, "HPET_MSI");
		KTEST_EXPECT(t, cpumask_equal(&irq_get_irq_data(irq)->affinity, cpumask_of(cpu)));

		unsigned int before = kstat_irqs_cpu(irq, cpu), all_before = kstat_irqs(irq);
		msleep(100);
		// A quarter of the 250 Hz ticks at least, all of them on the device's own CPU.
		KTEST_EXPECT_GE(t, kstat_irqs_cpu(irq, cpu) - before, 6u);
		KTEST_EXPECT_EQ(t, kstat_irqs(irq) - all_before, kstat_irqs_cpu(irq, cpu) - before);

		snprintf(want, sizeof(want), "hpet: %s irq %u for MSI", dev->name, irq);
		ktest_log_rewind(&log);
		int found = 0;
		while (ktest_log_next(&log, line, sizeof(line)))
			found += !strcmp(line, want);
		KTEST_EXPECT_MSG(t, found == 1, "\"%s\" %d times", want, found);
	}
}

// A CPU that goes gives its timer back; coming again, it takes a free one and ticks on it.
static void timer_follows_cpu_hotplug(struct ktest *t)
{
	KTEST_ASSERT(t, num_online_cpus() >= 2);
	struct clock_event_device *dev = tick_get_device(1)->evtdev;
	KTEST_ASSERT(t, dev);
	unsigned int irq = (unsigned int)dev->irq;

	KTEST_ASSERT(t, cpu_down(1) == 0);
	KTEST_EXPECT(t, !irq_has_action(irq));
	KTEST_ASSERT(t, cpu_up(1) == 0);
	struct clock_event_device *again = tick_get_device(1)->evtdev;
	KTEST_ASSERT(t, again);
	KTEST_EXPECT_STREQ(t, again->name, dev->name);
	KTEST_EXPECT(t, irq_has_action((unsigned int)again->irq));
	KTEST_EXPECT(t, cpumask_equal(&irq_get_irq_data((unsigned int)again->irq)->affinity,
				      cpumask_of(1)));
	unsigned int before = kstat_irqs_cpu((unsigned int)again->irq, 1);
	msleep(100);
	KTEST_EXPECT_GE(t, kstat_irqs_cpu((unsigned int)again->irq, 1) - before, 6u);
}

KTEST_SUITE(crash_hpet_msi, KTEST_CASE(per_cpu_devices), KTEST_CASE(timer_follows_cpu_hotplug));
