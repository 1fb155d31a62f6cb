// Inter-processor signalling: a reschedule request for a CPU that has left is reported and
// dropped, and the CPU comes back able to take requests.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/cpu.h>
#include <norvo/kernel.h>
#include <norvo/panic.h>
#include <norvo/smp.h>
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

KTEST_SUITE(x86_smp, KTEST_CASE(reschedule_of_offline_cpu_warns));
