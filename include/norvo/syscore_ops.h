// System-core operations: callbacks of core services (interrupt controllers and the like) that
// run on one CPU with interrupts off, after every device, when the machine suspends or goes down,
// and before every device when it resumes.
#pragma once
#include <norvo/list.h>

struct syscore_ops {
	struct list_head node;	// in the list, under its mutex
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// 0, or the error of the first callback that failed (those suspended before it are resumed);
// -EBUSY when a wake-up event is pending.
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);
}
