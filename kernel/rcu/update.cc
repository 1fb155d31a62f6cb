// Services shared by every RCU flavour: the switch that makes grace-period waits expedited, the
// generic wait for one grace period, and the stall-warning settings.
//
// rcu_expedited is the one variable behind both its boot parameter and its sysfs file (once
// sysfs exists); rcu_expedited_nesting counts requests from suspend and hibernation.
#include <norvo/rcupdate.h>
#include <norvo/atomic.h>
#include <norvo/completion.h>
#include <norvo/kernel.h>
#include <norvo/moduleparam.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_expedited;
module_param(rcu_expedited, int, 0);
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(0);

int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_timeout, int, 0644);

bool rcu_gp_is_expedited(void)
{
	return READ_ONCE(rcu_expedited) || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}

void wakeme_after_rcu(struct rcu_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);

	complete(&rcu->completion);
}

void wait_rcu_gp(call_rcu_func_t crf)
{
	struct rcu_synchronize rcu;

	init_completion(&rcu.completion);
	crf(&rcu.head, wakeme_after_rcu);
	wait_for_completion(&rcu.completion);
}

// Clamped to 3..300 seconds; the parameter itself is rewritten so that it shows the value used.
unsigned long rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return (unsigned long)till_stall_check * HZ;
}

// A SysRq dump never lifts a panic's suppression.
void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

void rcu_end_inkernel_boot(void) {}
void rcu_early_boot_tests(void) {}
void exit_rcu(void) {}
