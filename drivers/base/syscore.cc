// System-core operations: the list of registered callbacks, in registration order, under
// syscore_ops_lock. Shutdown walks it backwards, so that a service registered after another
// (and perhaps using it) goes first.
#include <norvo/syscore_ops.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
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
