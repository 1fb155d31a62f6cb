// Orderly power-off without a power-off program: the machine stays on unless forced (the forced
// case ends the run, in a suite of its own); the order of the steps of a power-off.
#include <norvo/ktest.h>
#include <norvo/reboot.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/cpumask.h>
#include <norvo/platform_device.h>
#include <norvo/syscore_ops.h>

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

// The order of going down, as each step reports it: devices first (every CPU still running), the
// core services next, and the machine's power-off last, with the other CPUs stopped.
static void shutdown_test_device_shutdown(struct platform_device *)
{
	pr_info("ktest: device shut down with %u CPUs online\n", num_online_cpus());
}

static int shutdown_test_probe(struct platform_device *)
{
	return 0;
}

static struct platform_driver shutdown_test_driver = {
	.probe = shutdown_test_probe,
	.shutdown = shutdown_test_device_shutdown,
	.driver = { .name = "ktest-shutdown" },
};

static struct platform_device shutdown_test_device = { .name = "ktest-shutdown", .id = -1 };

static void shutdown_test_syscore_shutdown(void)
{
	pr_info("ktest: core services shut down\n");
}

static struct syscore_ops shutdown_test_syscore = { .shutdown = shutdown_test_syscore_shutdown };

static void (*shutdown_test_saved_power_off)(void);

static void shutdown_test_power_off(void)
{
	pr_info("ktest: power off with %u CPUs online\n", num_online_cpus());
	shutdown_test_saved_power_off();
}

static void power_off_shuts_down_in_order(struct ktest *t)
{
	KTEST_ASSERT(t, platform_driver_register(&shutdown_test_driver) == 0);
	KTEST_ASSERT(t, platform_device_register(&shutdown_test_device) == 0);
	register_syscore_ops(&shutdown_test_syscore);
	KTEST_ASSERT(t, pm_power_off);
	shutdown_test_saved_power_off = pm_power_off;
	pm_power_off = shutdown_test_power_off;
	kernel_power_off();
	printk("power-off returned\n");
}

KTEST_SUITE(crash_shutdown_order, KTEST_CASE(power_off_shuts_down_in_order));
