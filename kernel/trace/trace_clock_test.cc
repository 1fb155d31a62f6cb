// The trace clocks: the table's names and units, the counter's sequence, the global clock never
// going back across CPUs, and the uptime clock counted from the tick counter's start.
#include <norvo/ktest.h>
#include <norvo/trace_clock.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/vmalloc.h>
#include <asm/atomic.h>

static void table_in_order(struct ktest *t)
{
	static const struct {
		const char *name;
		int in_ns;
	} want[] = { { "local", 1 }, { "global", 1 }, { "counter", 0 }, { "uptime", 0 },
		     { "perf", 1 }, { "mono", 1 }, { "x86-tsc", 0 } };

	KTEST_ASSERT(t, trace_clocks_count == (int)ARRAY_SIZE(want));
	for (int i = 0; i < trace_clocks_count; i++) {
		KTEST_EXPECT_STREQ(t, trace_clocks[i].name, want[i].name);
		KTEST_EXPECT_EQ(t, trace_clocks[i].in_ns, want[i].in_ns);
		// Every clock can be read, and the time clocks move forward on one CPU.
		u64 a = trace_clocks[i].func();
		udelay(50);
		u64 b = trace_clocks[i].func();
		KTEST_EXPECT_MSG(t, i == 3 ? b >= a : b > a, "%s: %llu then %llu", want[i].name, a, b);
	}
}

// The uptime clock is the ticks since start-up in user clock ticks.
static void uptime_from_start(struct ktest *t)
{
	u64 ticks = get_jiffies_64() - (u64)INITIAL_JIFFIES;
	u64 up = trace_clock_jiffies();

	KTEST_EXPECT_GE(t, up, jiffies_64_to_clock_t(ticks));
	KTEST_EXPECT_LE(t, up, jiffies_64_to_clock_t(ticks + HZ));
	// Well under the value an unsubtracted start would give.
	KTEST_EXPECT_LT(t, up, jiffies_64_to_clock_t(0x100000000ull - 2 * 300 * HZ));
}

// Readers on every CPU at once: the counter hands out each value once, and the global clock's
// readings on each CPU never decrease while other CPUs read it too.
#define READS 2000
static atomic_t backwards, readers_done;
// What each reader saw of the counter, READS values a reader (allocated for the run).
static u64 (*counter_seen)[READS];

static int clock_reader(void *data)
{
	int slot = (int)(long)data;
	u64 last = 0;

	for (int i = 0; i < READS; i++) {
		counter_seen[slot][i] = trace_clock_counter();
		u64 now = trace_clock_global();
		if (now <= last)
			atomic_inc(&backwards);
		last = now;
	}
	atomic_inc(&readers_done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

static void shared_clocks_across_cpus(struct ktest *t)
{
	struct task_struct *readers[NR_CPUS];
	int cpu, n = 0;

	atomic_set(&backwards, 0);
	atomic_set(&readers_done, 0);
	counter_seen = (u64 (*)[READS])vmalloc(num_online_cpus() * sizeof(*counter_seen));
	KTEST_ASSERT(t, counter_seen);
	u64 first = trace_clock_counter();
	// All made first, then all started, so that they read at the same time.
	for_each_online_cpu(cpu) {
		readers[n] = kthread_create(clock_reader, (void *)(long)n, "ktest-clock/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(readers[n]));
		kthread_bind(readers[n], cpu);
		n++;
	}
	for (int i = 0; i < n; i++)
		wake_up_process(readers[i]);
	// A reader stopped before it ran would never run its function.
	while (atomic_read(&readers_done) < n)
		msleep(1);
	for (int i = 0; i < n; i++)
		kthread_stop(readers[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&backwards), 0);
	// Each reader saw its values rise, and together they saw first+1 .. first+n*READS once each.
	u64 sum = 0;
	bool rising = true;
	for (int r = 0; r < n; r++)
		for (int i = 0; i < READS; i++) {
			sum += counter_seen[r][i] - first;
			rising &= i == 0 || counter_seen[r][i] > counter_seen[r][i - 1];
		}
	u64 total = (u64)n * READS;
	KTEST_EXPECT(t, rising);
	KTEST_EXPECT_EQ(t, sum, total * (total + 1) / 2);
	KTEST_EXPECT_EQ(t, trace_clock_counter(), first + total + 1);
	vfree(counter_seen);
}

KTEST_SUITE(trace_clock, KTEST_CASE(table_in_order), KTEST_CASE(uptime_from_start),
	    KTEST_CASE(shared_clocks_across_cpus));
