// Notifier chains and the die chain.
//
// Lists are changed so that a concurrent walker always sees a well-formed list: a new block's next
// is set before the block is published, and a removed block keeps its next. An atomic chain
// changes under its spin lock with interrupts off and is walked under RCU, so an unregister waits
// for a grace period before the block may be freed; a blocking chain changes under its semaphore
// for writing and is walked holding it for reading; an SRCU chain changes under its mutex and is
// walked in an SRCU read section, which an unregister waits out. While the system boots there is
// one thread and nothing to exclude: blocking and SRCU chains then change without their locks,
// which may not be usable yet.
#include <norvo/notifier.h>
#include <norvo/kdebug.h>
#include <norvo/compiler.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/kernel.h>
#include <asm/irqflags.h>

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	barrier(); // next must be visible before the block is reachable
	WRITE_ONCE(*nl, n);
	return 0;
}

// Registers n unless it is already in the chain ahead of its own place.
static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n)
			return 0;
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	barrier();
	WRITE_ONCE(*nl, n);
	return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			WRITE_ONCE(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = READ_ONCE(*nl);

	while (nb && nr_to_call) {
		// The callback may unregister its own block: step on from what it pointed to before.
		struct notifier_block *next_nb = READ_ONCE(nb->next);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// ---- atomic chains: callable from any context ----

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_register(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	// No call may still be inside the block when the caller frees it (a module's, say).
	synchronize_rcu();
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	int ret;

	rcu_read_lock();
	ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, NULL);
}

// Changes of a blocking or SRCU chain: under its lock once the system runs, without it while
// booting.
static inline bool chain_change_unlocked(void)
{
	return unlikely(system_state == SYSTEM_BOOTING);
}

// ---- blocking chains: callbacks may sleep ----

static int blocking_chain_change(struct blocking_notifier_head *nh,
				 int (*change)(struct notifier_block **, struct notifier_block *),
				 struct notifier_block *n)
{
	int ret;

	if (chain_change_unlocked())
		return change(&nh->head, n);
	down_write(&nh->rwsem);
	ret = change(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_change(nh, notifier_chain_register, n);
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_change(nh, notifier_chain_cond_register, n);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_change(nh, notifier_chain_unregister, n);
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	int ret;

	// An empty chain is the common case: answer it without touching any lock.
	if (!READ_ONCE(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, NULL);
}

// ---- raw chains: the caller provides all protection ----

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, NULL);
}

// ---- SRCU chains: callbacks may sleep, calls are cheap ----

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	BUG_ON(init_srcu_struct(&nh->srcu) < 0);
	nh->head = NULL;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (chain_change_unlocked())
		return notifier_chain_register(&nh->head, n);
	mutex_lock(&nh->mutex);
	ret = notifier_chain_register(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (chain_change_unlocked())
		return notifier_chain_unregister(&nh->head, n);
	mutex_lock(&nh->mutex);
	ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret, idx;

	idx = srcu_read_lock(&nh->srcu);
	ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, NULL);
}

// ---- the die chain ----

ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};

	return atomic_notifier_call_chain(&die_chain, val, &args);
}

// Before a handler in a newly loaded module can run from any context, the kernel's upper
// page-table entries must be in every address space; that synchronisation joins here with the
// page-fault code.
int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
