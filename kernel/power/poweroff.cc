// The SysRq power-off key 'o': the request is made from the key's context (perhaps an interrupt)
// and carried out by a work item on the first online CPU, where kernel_power_off may sleep.
#include <norvo/sysrq.h>
#include <norvo/reboot.h>
#include <norvo/workqueue.h>
#include <norvo/cpumask.h>
#include <norvo/init.h>

static void do_poweroff(struct work_struct *)
{
	kernel_power_off();
}

static DECLARE_WORK(poweroff_work, do_poweroff);

static void handle_poweroff(int)
{
	schedule_work_on((int)cpumask_first(cpu_online_mask), &poweroff_work);
}

static const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static int __init pm_sysrq_init(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
subsys_initcall(pm_sysrq_init);
