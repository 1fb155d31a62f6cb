// System-core operations: the list of registered callbacks, in registration order, under
// syscore_ops_lock. Suspend and shutdown walk it backwards, so that a service registered after
// another (and perhaps using it) goes first; resume walks it forwards. Suspend and resume run on
// the one CPU left, with interrupts off, and take no lock: registration must not race with them.
#include <norvo/syscore_ops.h>
#include <norvo/suspend.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <asm/irqflags.h>
// Start-up's switch for logging each call.
extern "C" bool initcall_debug;

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
	mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_del(&ops->node);
	mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
	struct syscore_ops *ops;
	int ret = 0;

	pr_debug("Checking wakeup interrupts\n");
	// An event that arrived on the way down makes the whole suspend pointless.
	if (pm_wakeup_pending())
		return -EBUSY;

	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pF\n", ops->suspend);
		ret = ops->suspend();
		if (ret)
			goto err_out;
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", ops->suspend);
	}
	return 0;

err_out:
	pr_err("PM: System core suspend callback %pF failed.\n", ops->suspend);
	// Those after the failed one in the list were suspended already.
	list_for_each_entry_continue(ops, &syscore_ops_list, node)
		if (ops->resume)
			ops->resume();
	return ret;
}

void syscore_resume(void)
{
	struct syscore_ops *ops;

	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");

	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pF\n", ops->resume);
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", ops->resume);
	}
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;

	mutex_lock(&syscore_ops_lock);
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (ops->shutdown) {
			if (initcall_debug)
				pr_info("PM: Calling %pF\n", ops->shutdown);
			ops->shutdown();
		}
	}
	mutex_unlock(&syscore_ops_lock);
}
