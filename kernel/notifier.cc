// Notifier chains and the die chain.
//
// Lists are changed so that a concurrent walker always sees a well-formed list: a new block's next
// is set before the block is published, and a removed block keeps its next. Callers walk without
// locks. An atomic chain changes under its spin lock with interrupts off; blocking and SRCU chains
// change with interrupts off.
// STAND-IN: blocking and SRCU chains change under their semaphore, mutex and grace-period waits;
// interrupts off stands in for them. The wait for a grace period after an atomic unregister joins with
// read-copy-update.
#include <norvo/notifier.h>
#include <norvo/kdebug.h>
#include <norvo/compiler.h>
#include <norvo/spinlock.h>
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
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, NULL);
}

// STAND-IN: changes to blocking and SRCU chains with interrupts off, where their semaphore, mutex
// and grace-period waits belong (see the top of the file).
static int chain_change_irqs_off(int (*change)(struct notifier_block **, struct notifier_block *),
				 struct notifier_block **head, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = change(head, n);
	local_irq_restore(flags);
	return ret;
}

// ---- blocking chains: callbacks may sleep ----

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change_irqs_off(notifier_chain_register, &nh->head, n);
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change_irqs_off(notifier_chain_cond_register, &nh->head, n);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return chain_change_irqs_off(notifier_chain_unregister, &nh->head, n);
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	// An empty chain is the common case: answer it without touching any lock.
	if (!READ_ONCE(nh->head))
		return NOTIFY_DONE;
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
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
	nh->head = NULL;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	return chain_change_irqs_off(notifier_chain_register, &nh->head, n);
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	return chain_change_irqs_off(notifier_chain_unregister, &nh->head, n);
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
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
