// Callbacks run on the current CPU the next time it returns to user mode: for state that may stay
// loaded while the CPU runs kernel code and must be put back before user code sees it.
#pragma once
#include <norvo/list.h>

struct user_return_notifier {
	void (*on_user_return)(struct user_return_notifier *urn);
	struct hlist_node link;
};

extern "C" {
// Both run with preemption off: the notifier belongs to this CPU's list.
void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
// The return-to-user path, when the thread's flag asks for it.
void fire_user_return_notifiers(void);
}
