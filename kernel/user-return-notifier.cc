// User-return notifiers: a per-CPU list, touched only by its CPU with preemption off. The thread
// flag makes the return path call in; the context switch hands it on to the next thread, since
// the list belongs to the CPU and not to the thread that registered.
#include <norvo/user-return-notifier.h>
#include <norvo/percpu.h>
#include <norvo/sched.h>
#include <norvo/export.h>
#include <norvo/preempt.h>

static DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

void user_return_notifier_register(struct user_return_notifier *urn)
{
	set_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY);
	hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}
EXPORT_SYMBOL_GPL(user_return_notifier_register);

void user_return_notifier_unregister(struct user_return_notifier *urn)
{
	hlist_del(&urn->link);
	if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
		clear_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY);
}
EXPORT_SYMBOL_GPL(user_return_notifier_unregister);

// The next link is read before each call: a callback may unregister itself.
void fire_user_return_notifiers(void)
{
	struct user_return_notifier *urn;
	struct hlist_node *tmp;
	struct hlist_head *head;

	preempt_disable();
	head = this_cpu_ptr(&return_notifier_list);
	hlist_for_each_entry_safe(urn, tmp, head, link)
		urn->on_user_return(urn);
	preempt_enable();
}
