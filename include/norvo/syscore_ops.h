// System-core operations: callbacks of core services (interrupt controllers and the like) that
// run on one CPU with interrupts off, after every device, when the machine goes down.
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
void syscore_shutdown(void);
}
