// Notifier chains: priority-ordered lists of callbacks that one subsystem calls to tell others of
// an event. The four kinds differ only in how their list is protected and so where they may be
// called: atomic (any context), blocking (may sleep), raw (caller protects), SRCU (may sleep,
// cheap calls).
#pragma once
#include <norvo/types.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>
#include <norvo/rwsem.h>
#include <norvo/mutex.h>
#include <norvo/srcu.h>

struct notifier_block;

typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority; // higher runs earlier; equal ones in registration order
};

// The list heads: what guards each list's changes, and what a call holds.
struct atomic_notifier_head {
	spinlock_t lock;		// changes, with interrupts off; calls run under RCU
	struct notifier_block *head;
};
struct blocking_notifier_head {
	struct rw_semaphore rwsem;	// changes write, calls read (none while booting)
	struct notifier_block *head;
};
struct raw_notifier_head {
	struct notifier_block *head;	// the caller's
};
struct srcu_notifier_head {
	struct mutex mutex;		// changes (none while booting); calls run under srcu
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), NULL }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER((name).rwsem), NULL }
#define RAW_NOTIFIER_INIT(name) { NULL }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define ATOMIC_INIT_NOTIFIER_HEAD(nh)          \
	do {                                   \
		spin_lock_init(&(nh)->lock);   \
		(nh)->head = NULL;             \
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)        \
	do {                                   \
		init_rwsem(&(nh)->rwsem);      \
		(nh)->head = NULL;             \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(nh) ((nh)->head = NULL)

// Callback results: an error number travels as NOTIFIER_STOP_MASK | (1 - errno).
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// The names the chain code and its callers use for the same values.
#define NOTIFIER_DONE NOTIFY_DONE
#define NOTIFIER_OK NOTIFY_OK
#define NOTIFIER_STOP_BIT NOTIFY_STOP_MASK
#define NOTIFIER_STOP NOTIFY_STOP
#define NOTIFIER_BAD NOTIFY_BAD

static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

extern "C" {
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
}

