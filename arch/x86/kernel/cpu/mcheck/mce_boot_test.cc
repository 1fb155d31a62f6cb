// Machine checks the host's monitor injects, each in a boot of its own (they end the kernel or
// leave the machine tainted): the guest says on its serial line when it is ready for one.
#include "mce-internal.h"
#include <norvo/delay.h>
#include <norvo/memory-failure.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/printk.h>
#include <norvo/reboot.h>
#include <norvo/sched.h>

// Waits about ms milliseconds for cond, busy, so that the error strikes running code (the
// printing included) rather than the idle loop.
#define BUSY_WAIT_FOR(cond, ms)                                                      \
	do {                                                                         \
		for (int __i = 0; __i < (ms) && !(cond); __i++) {                  \
			mdelay(1);                                                   \
			cond_resched();                                              \
		}                                                                    \
	} while (0)

// A fatal error panics: nothing after the line below returns.
static void fatal_error_panics(struct ktest *t)
{
	printk("mce: send a machine check\n");
	BUSY_WAIT_FOR(false, 20000);
	KTEST_EXPECT_MSG(t, false, "no machine check arrived");
}

KTEST_SUITE(crash_mce_fatal, KTEST_CASE(fatal_error_panics));

static volatile unsigned long recovered_pfn;

// The frame is noted, then handled as any reported frame is.
static unsigned long note_frame(unsigned long pfn, int vector, int flags)
{
	int ret = memory_failure(pfn, vector, flags);

	recovered_pfn = pfn;
	return (unsigned long)ret;
}

// An action-optional memory error goes to recovery and the machine goes on; then, with the
// debug switch set, a fatal one only prints its panic and the machine goes on too.
static void recoverable_then_fake_panic(struct ktest *t)
{
	// Intel's processors from model 14 on wait a second for every CPU.
	printk("mce: monarch_timeout %d\n", mca_cfg.monarch_timeout);
	memory_failure_hook = note_frame;
	printk("mce: send an action-optional error\n");
	BUSY_WAIT_FOR(recovered_pfn, 10000);
	KTEST_EXPECT_EQ(t, recovered_pfn, 0x7000ul);
	KTEST_EXPECT_EQ(t, (int)severities[16].covered, 1);
	printk("mce: frame %#lx went to recovery (%s graded)\n", recovered_pfn, severities[16].msg);

	KTEST_ASSERT(t, ktest_fs_at(t, "debugfs", "/ktest_mce_dbg", "mce"));
	KTEST_ASSERT(t, ktest_write_file("/ktest_mce_dbg/mce/fake_panic", "1", 1) == 1);
	struct ktest_log log;
	ktest_log_start(&log);
	printk("mce: send a fatal error\n");
	BUSY_WAIT_FOR(atomic_read(&mce_fake_panicked), 10000);
	msleep(200);
	// The monarch's panic and the CPU's own both come, but only the first is printed.
	KTEST_EXPECT_GE(t, atomic_read(&mce_fake_panicked), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Fake kernel panic: "), 1);
	memory_failure_hook = NULL;
	if (t->failed)
		return;
	printk("mce: the machine went on after the fake panic\n");
	kernel_power_off();
}

KTEST_SUITE(crash_mce_recover, KTEST_CASE(recoverable_then_fake_panic));
