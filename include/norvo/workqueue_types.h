// The work item types alone, for headers that embed items in their own structures without
// needing the work-queue interface.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/timer_types.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

// The data word is an atomic long; on this 32-bit system that is an atomic_t.
struct work_struct {
	atomic_t data;
	struct list_head entry;
	work_func_t func;
};

// A delayed item: its timer queues it on the recorded queue and CPU when the delay ends.
struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};
