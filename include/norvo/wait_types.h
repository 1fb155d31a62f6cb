// The head of a wait queue alone, for structures that embed one in headers that cannot include
// the scheduler's (the memory node's).
#pragma once
#include <norvo/list.h>
#include <norvo/spinlock.h>

struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;
