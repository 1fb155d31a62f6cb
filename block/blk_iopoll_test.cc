// Completion polling from the BLOCK_IOPOLL softirq: ownership of an instance, the budget per
// run shared round robin between instances, disabling a scheduled instance, and instances of a
// CPU that goes offline.
#include <norvo/blk-iopoll.h>
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/atomic.h>
#include <norvo/bottom_half.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/interrupt.h>
#include <norvo/kernel_stat.h>
#include <norvo/smp.h>

#define IOP_LOG 32

struct iop_fix {
	struct blk_iopoll iop;
	char name;
	int calls; // polls so far
	int full_calls; // polls that use the whole weight before the instance is done
	int last_cpu;
};

// The order of polls across instances, with the softirq run each came in.
static struct {
	char who[IOP_LOG];
	unsigned int run[IOP_LOG];
	int n;
} iop_log;

static int iop_poll(struct blk_iopoll *iop, int budget)
{
	struct iop_fix *f = container_of(iop, struct iop_fix, iop);
	int cpu = smp_processor_id();

	if (iop_log.n < IOP_LOG) {
		iop_log.who[iop_log.n] = f->name;
		iop_log.run[iop_log.n] = kstat_softirqs_cpu(BLOCK_IOPOLL_SOFTIRQ, cpu);
		iop_log.n++;
	}
	f->last_cpu = cpu;
	if (++f->calls <= f->full_calls)
		return budget;
	blk_iopoll_complete(iop);
	return budget / 4;
}

static void iop_fix_init(struct iop_fix *f, char name, int full_calls)
{
	f->name = name;
	f->calls = 0;
	f->full_calls = full_calls;
	f->last_cpu = -1;
	blk_iopoll_init(&f->iop, 64, iop_poll);
}

// What an interrupt handler does: win the instance, then schedule it.
static bool iop_fire(struct iop_fix *f)
{
	if (test_bit(IOPOLL_F_DISABLE, &f->iop.state) || test_and_set_bit(IOPOLL_F_SCHED, &f->iop.state))
		return false;
	blk_iopoll_sched(&f->iop);
	return true;
}

static void ownership(struct ktest *t)
{
	struct iop_fix f;

	iop_fix_init(&f, 'a', 0);
	KTEST_EXPECT(t, test_bit(IOPOLL_F_SCHED, &f.iop.state) && f.iop.weight == 64 &&
				f.iop.poll == iop_poll && list_empty(&f.iop.list));
	// Not enabled yet: an interrupt cannot schedule it.
	KTEST_EXPECT(t, !iop_fire(&f));
	blk_iopoll_enable(&f.iop);
	KTEST_EXPECT_EQ(t, f.iop.state, 0);
	// Disabling an idle instance takes it at once.
	blk_iopoll_disable(&f.iop);
	KTEST_EXPECT_EQ(t, f.iop.state, 1ul << IOPOLL_F_SCHED);
	KTEST_EXPECT(t, !iop_fire(&f));
	KTEST_EXPECT_EQ(t, f.calls, 0);
}

// Two instances of weight 64 that always have work alternate; a run stops after four full
// polls (the budget of 256) and raises the softirq again; a poll of less than the weight ends
// the instance's turn.
static void budget_round_robin(struct ktest *t)
{
	static struct iop_fix a, b;
	cpumask_t saved;

	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	iop_fix_init(&a, 'a', 5);
	iop_fix_init(&b, 'b', 5);
	blk_iopoll_enable(&a.iop);
	blk_iopoll_enable(&b.iop);
	iop_log.n = 0;
	// A tick ends a run as the spent budget does: the first run starts just after one, and its
	// four polls do not outlast the next.
	for (unsigned long j = jiffies; jiffies == j;)
		cpu_relax();
	local_bh_disable();
	KTEST_EXPECT(t, iop_fire(&a) && iop_fire(&b));
	// Scheduled already: a second interrupt does not queue it twice.
	KTEST_EXPECT(t, !iop_fire(&a));
	local_bh_enable();
	// What the softirq does not finish at once goes on in this CPU's softirq thread.
	while (test_bit(IOPOLL_F_SCHED, &a.iop.state) || test_bit(IOPOLL_F_SCHED, &b.iop.state))
		msleep(1);
	ktest_unpin(&saved);

	KTEST_EXPECT(t, a.calls == 6 && b.calls == 6);
	KTEST_ASSERT(t, iop_log.n == 12);
	for (int i = 0; i < 12; i++)
		KTEST_EXPECT_MSG(t, iop_log.who[i] == (i % 2 ? 'b' : 'a'), "poll %d by %c", i,
				 iop_log.who[i]);
	// Runs of at most four polls: the first four in one run, the fifth in a later one.
	KTEST_EXPECT(t, iop_log.run[0] == iop_log.run[3] && iop_log.run[4] > iop_log.run[3]);
	int in_run = 1;
	for (int i = 1; i < 12; i++) {
		in_run = iop_log.run[i] == iop_log.run[i - 1] ? in_run + 1 : 1;
		KTEST_EXPECT_MSG(t, in_run <= 4, "poll %d is the %dth of its run", i, in_run);
	}
}

// An instance that never runs out of work is taken out by a disable, which waits until the
// softirq hands it over.
static void disable_waits_for_softirq(struct ktest *t)
{
	static struct iop_fix f;

	iop_fix_init(&f, 'd', 1 << 30);
	blk_iopoll_enable(&f.iop);
	KTEST_EXPECT(t, iop_fire(&f));
	blk_iopoll_disable(&f.iop);
	int calls = f.calls;
	KTEST_EXPECT_GE(t, calls, 1);
	KTEST_EXPECT_EQ(t, f.iop.state, 1ul << IOPOLL_F_SCHED);
	msleep(2);
	KTEST_EXPECT_EQ(t, f.calls, calls);
	KTEST_EXPECT(t, !iop_fire(&f));
}

static void fire_here(void *info)
{
	iop_fire((struct iop_fix *)info);
}

// An instance scheduled from an interrupt on a CPU that then goes offline goes on being polled
// on the CPU that handled the event. With one CPU: it is polled where it was scheduled.
static void cpu_offline_moves_instances(struct ktest *t)
{
	static struct iop_fix f;
	cpumask_t saved;
	int victim = -1, cpu;

	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	for_each_online_cpu (cpu)
		victim = cpu;
	iop_fix_init(&f, 'h', 1 << 30);
	blk_iopoll_enable(&f.iop);
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, fire_here, &f, 1), 0);
	// Busy on the victim until it goes.
	while (!READ_ONCE(f.calls))
		msleep(1);
	KTEST_EXPECT_EQ(t, READ_ONCE(f.last_cpu), victim);
	if (victim != 0) {
		KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
		int seen = READ_ONCE(f.calls);
		while (READ_ONCE(f.calls) == seen || READ_ONCE(f.last_cpu) == victim)
			msleep(1);
		KTEST_EXPECT_NE(t, READ_ONCE(f.last_cpu), victim);
	}
	blk_iopoll_disable(&f.iop);
	KTEST_EXPECT_EQ(t, f.iop.state, 1ul << IOPOLL_F_SCHED);
	if (victim != 0)
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	ktest_unpin(&saved);
}

KTEST_SUITE(block_iopoll, KTEST_CASE(ownership), KTEST_CASE(budget_round_robin),
	    KTEST_CASE(disable_waits_for_softirq), KTEST_CASE(cpu_offline_moves_instances));
