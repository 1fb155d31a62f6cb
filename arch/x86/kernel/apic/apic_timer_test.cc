// The local APIC timer as each CPU's tick device: every online CPU ticks on its own vector, and
// the PIT, which no CPU keeps once the local timers are there, serves as the broadcast device.
#include <norvo/ktest.h>
#include <asm/i8253.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/string.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/atomic.h>
#include <norvo/sched/clock.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/processor.h>

DECLARE_PER_CPU(struct clock_event_device, lapic_events);

// Each online CPU's tick device is its own local timer, bound to it alone; the global tick device
// (the HPET's timer 0, or the PIT without an HPET) went to broadcast duty.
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
	KTEST_EXPECT_EQ(t, bc, global_clock_event);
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

// ---- a busy CPU and its neighbour ----

// The neighbour counts its passes through a relaxing wait, as a lock waiter spins, with
// interrupts on or off; the busy CPU runs for a tenth of a second without ever waiting, then
// reports what both did meanwhile.
struct busy_pair {
	atomic_t neighbour_ready, stop;
	atomic_t neighbour_passes;
	bool neighbour_irqs_off;
	int busy_cpu;
	unsigned int ticks, passes;
	struct completion busy_done, neighbour_done;
};

#define BUSY_WINDOW_NS (100ULL * 1000 * 1000)

static int neighbour_fn(void *data)
{
	struct busy_pair *p = (struct busy_pair *)data;

	if (p->neighbour_irqs_off)
		local_irq_disable();
	atomic_set(&p->neighbour_ready, 1);
	while (!atomic_read(&p->stop)) {
		atomic_inc(&p->neighbour_passes);
		cpu_relax();
	}
	if (p->neighbour_irqs_off)
		local_irq_enable();
	complete(&p->neighbour_done);
	return 0;
}

static int busy_fn(void *data)
{
	struct busy_pair *p = (struct busy_pair *)data;
	unsigned int *irqs = &per_cpu(irq_stat, p->busy_cpu).apic_timer_irqs;

	while (!atomic_read(&p->neighbour_ready))
		cpu_relax();
	unsigned int ticks = READ_ONCE(*irqs);
	unsigned int passes = (unsigned int)atomic_read(&p->neighbour_passes);
	u64 end = local_clock() + BUSY_WINDOW_NS;
	// Busy, never pausing: only the tick interrupts it.
	while (local_clock() < end)
		barrier();
	p->ticks = READ_ONCE(*irqs) - ticks;
	p->passes = (unsigned int)atomic_read(&p->neighbour_passes) - passes;
	complete(&p->busy_done);
	return 0;
}

// Runs the pair on the first online CPU and the one after it (the emulator's turns go in the
// order of the CPU numbers); without a second CPU, only the busy one. Returns the number of
// threads that ran, or an error when one could not be created.
static int run_busy_pair(struct busy_pair *p, bool neighbour_irqs_off)
{
	struct task_struct *busy, *neighbour = NULL;
	unsigned int busy_cpu = cpumask_first(cpu_online_mask);
	unsigned int next = cpumask_next(busy_cpu, cpu_online_mask);

	memset(p, 0, sizeof(*p));
	init_completion(&p->busy_done);
	init_completion(&p->neighbour_done);
	p->busy_cpu = (int)busy_cpu;
	p->neighbour_irqs_off = neighbour_irqs_off;
	if (next < (unsigned int)nr_cpu_ids) {
		neighbour = kthread_create(neighbour_fn, p, "apic-neighbour");
		if (IS_ERR(neighbour))
			return (int)PTR_ERR(neighbour);
		kthread_bind(neighbour, next);
		wake_up_process(neighbour);
	} else {
		atomic_set(&p->neighbour_ready, 1);
	}
	busy = kthread_create(busy_fn, p, "apic-busy");
	if (!IS_ERR(busy)) {
		kthread_bind(busy, busy_cpu);
		wake_up_process(busy);
		wait_for_completion(&p->busy_done);
	}
	atomic_set(&p->stop, 1);
	if (neighbour)
		wait_for_completion(&p->neighbour_done);
	if (IS_ERR(busy))
		return (int)PTR_ERR(busy);
	return neighbour ? 2 : 1;
}

// A CPU busy without waiting is still interrupted by its tick, and a CPU spinning in a relaxing
// wait beside it keeps running all the while, whether it spins with interrupts on or off: under
// an emulator that runs the CPUs in turns, the one behind a busy CPU otherwise gets no
// instruction in until the busy one waits, and a lock handed to it stays untaken by every CPU
// queued behind it, interrupts off. At one CPU only the tick is there to check.
static void busy_cpu_leaves_its_neighbour_running(struct ktest *t)
{
	static struct busy_pair p;
	const unsigned int window_ticks = (unsigned int)(BUSY_WINDOW_NS / TICK_NSEC);
	static const struct {
		const char *name;
		bool irqs_off;
	} cases[] = {
		{ "neighbour spins with interrupts on", false },
		{ "neighbour spins with interrupts off", true },
	};

	for (const auto &c : cases) {
		int threads = run_busy_pair(&p, c.irqs_off);

		KTEST_ASSERT(t, threads > 0);
		// The host's clock may deliver fewer ticks than the window holds, never none.
		KTEST_EXPECT_MSG(t, p.ticks > 0 && p.ticks <= window_ticks + 2, "%s: %u ticks in %u",
				 c.name, p.ticks, window_ticks);
		// A turn at each of the busy CPU's ticks: at least one pass per two ticks.
		if (threads == 2)
			KTEST_EXPECT_MSG(t, p.passes >= (p.ticks + 1) / 2,
					 "%s: %u passes over %u ticks", c.name, p.passes, p.ticks);
	}
}

KTEST_SUITE(x86_apic_timer, KTEST_CASE(each_cpu_ticks_on_its_local_timer),
	    KTEST_CASE(every_cpu_counts_local_timer_interrupts),
	    KTEST_CASE(busy_cpu_leaves_its_neighbour_running));
