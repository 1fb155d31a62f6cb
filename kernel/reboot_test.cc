// Orderly power-off without a power-off program: the machine stays on unless forced (the forced
// case ends the run, in a suite of its own).
#include <norvo/ktest.h>
#include <norvo/reboot.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>

static void orderly_poweroff_without_program_leaves_the_machine_on(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, orderly_poweroff(false), 0);
	flush_scheduled_work();
	// Still here, and still booting or running.
	KTEST_EXPECT(t, system_state != SYSTEM_POWER_OFF && system_state != SYSTEM_HALT);
}

KTEST_SUITE(reboot, KTEST_CASE(orderly_poweroff_without_program_leaves_the_machine_on));

static void forced_orderly_poweroff(struct ktest *)
{
	orderly_poweroff(true);
	flush_scheduled_work();
	printk("orderly power-off returned\n");
}

KTEST_SUITE(crash_orderly_poweroff, KTEST_CASE(forced_orderly_poweroff));
