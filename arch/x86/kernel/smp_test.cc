// Inter-processor signalling: a reschedule request for a CPU that has left is reported and
// dropped, and the CPU comes back able to take requests; every wake-up of a thread on another,
// idle CPU reaches it, on a CPU that was taken down and brought back as well.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_task.h>
#include <norvo/cpu.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <norvo/kthread.h>
#include <norvo/panic.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/wait.h>
#include <asm/smp_ops.h>

static void reschedule_of_offline_cpu_warns(struct ktest *t)
{
	unsigned long saved_taint = tainted_mask;
	struct ktest_log log;

	if (num_online_cpus() < 2 || !cpu_online(1))
		return;
	KTEST_ASSERT(t, cpu_down(1) == 0);
	tainted_mask = 0;
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	native_smp_send_reschedule(1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "sched: Unexpected reschedule of offline CPU#1!"), 1);
	KTEST_EXPECT_EQ(t, get_taint(), 1UL << TAINT_WARN);
	tainted_mask = saved_taint;
	KTEST_ASSERT(t, cpu_up(1) == 0);

	// Back online, the request goes out with no report.
	ktest_log_start(&log);
	native_smp_send_reschedule(1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Unexpected reschedule"), 0);
}

// One thread bound to a CPU answers each ping; between pings both it and the pinger sleep, so
// every wake-up either way finds its CPU idle, halted or about to halt.
struct ping_pong {
	unsigned int ping, ack;
	wait_queue_head_t acked;
};

static int ponger(void *arg)
{
	struct ping_pong *pp = (struct ping_pong *)arg;
	unsigned int seen = 0;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (READ_ONCE(pp->ping) == seen) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		seen = READ_ONCE(pp->ping);
		WRITE_ONCE(pp->ack, seen);
		wake_up(&pp->acked);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Pings the thread on `cpu` `rounds` times; a ping unanswered for a second is a wake-up left
// queued on a CPU that stays idle.
static void pings_answered(struct ktest *t, int cpu, unsigned int rounds)
{
	struct ping_pong pp = { .ping = 0, .ack = 0 };

	init_waitqueue_head(&pp.acked);
	struct task_struct *k = kthread_create(ponger, &pp, "kt-ponger/%d", cpu);

	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, (unsigned int)cpu);
	wake_up_process(k);
	for (unsigned int i = 1; i <= rounds; i++) {
		WRITE_ONCE(pp.ping, i);
		wake_up_process(k);
		if (!wait_event_timeout(pp.acked, READ_ONCE(pp.ack) == i, HZ)) {
			KTEST_EXPECT_MSG(t, false, "CPU %d: ping %u unanswered (state %ld, on_rq %d)",
					 cpu, i, (long)READ_ONCE(k->state), READ_ONCE(k->on_rq));
			break;
		}
	}
	kthread_stop(k);
}

static void wake_ups_reach_idle_cpus(struct ktest *t)
{
	const unsigned int rounds = 1000;
	cpumask_t saved;
	int cpu, victim = -1;

	if (num_online_cpus() < 2)
		return;
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	for_each_online_cpu(cpu) {
		if (cpu == 0)
			continue;
		victim = cpu;
		pings_answered(t, cpu, rounds);
	}
	// A CPU that comes back starts its idle loop afresh: its wake-ups must reach it too.
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	if (cpu_online(victim))
		pings_answered(t, victim, rounds);
	ktest_unpin(&saved);
}

KTEST_SUITE(x86_smp, KTEST_CASE(reschedule_of_offline_cpu_warns), KTEST_CASE(wake_ups_reach_idle_cpus));
