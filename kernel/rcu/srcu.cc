// Sleepable RCU. A domain's readers count themselves in per-CPU counters of the index that
// `completed' selects; a grace period flips the index and waits until the other index's readers
// have all left, twice, so that readers on both indices are covered.
//
// Callbacks move batch_queue -> batch_check0 -> (first check, flip) -> batch_check1 -> (second
// check) -> batch_done -> invoked. Only one processor of a domain's batches runs at a time: the
// task that set `running' (the work item, or a synchronous waiter that found the domain idle).
// queue_lock protects batch_queue and running, and is always taken with interrupts disabled,
// since call_srcu may be called with them off.
#include <norvo/srcu.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/bottom_half.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>

// Reader checks retry every 5 us: readers rarely stay longer than that.
#define SRCU_RETRY_CHECK_DELAY 5
#define SYNCHRONIZE_SRCU_TRYCOUNT 2
#define SYNCHRONIZE_SRCU_EXP_TRYCOUNT 12
#define SRCU_CALLBACK_BATCH 10
#define SRCU_INTERVAL 1

// ---- Callback batches ----

static void rcu_batch_init(struct rcu_batch *b)
{
	b->head = NULL;
	b->tail = &b->head;
}

static void rcu_batch_queue(struct rcu_batch *b, struct rcu_head *head)
{
	*b->tail = head;
	b->tail = &head->next;
}

static bool rcu_batch_empty(struct rcu_batch *b)
{
	return b->tail == &b->head;
}

static struct rcu_head *rcu_batch_dequeue(struct rcu_batch *b)
{
	struct rcu_head *head;

	if (rcu_batch_empty(b))
		return NULL;
	head = b->head;
	b->head = head->next;
	if (b->tail == &head->next)
		rcu_batch_init(b);
	return head;
}

static void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
	if (!rcu_batch_empty(from)) {
		*to->tail = from->head;
		to->tail = from->tail;
		rcu_batch_init(from);
	}
}

// ---- Set-up ----

int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	spin_lock_init(&sp->queue_lock);
	sp->running = false;
	rcu_batch_init(&sp->batch_queue);
	rcu_batch_init(&sp->batch_check0);
	rcu_batch_init(&sp->batch_check1);
	rcu_batch_init(&sp->batch_done);
	INIT_DELAYED_WORK(&sp->work, process_srcu);
	sp->per_cpu_ref = alloc_percpu(struct srcu_struct_array);
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}

static unsigned long srcu_readers_active(struct srcu_struct *sp)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct srcu_struct_array *a = per_cpu_ptr(sp->per_cpu_ref, cpu);

		sum += READ_ONCE(a->c[0]) + READ_ONCE(a->c[1]);
	}
	return sum;
}

// With a reader still inside, freeing its counters would let its unlock write freed memory:
// they are leaked instead.
void cleanup_srcu_struct(struct srcu_struct *sp)
{
	if (WARN_ON(srcu_readers_active(sp)))
		return;
	free_percpu(sp->per_cpu_ref);
	sp->per_cpu_ref = NULL;
}

// ---- Readers ----

int __srcu_read_lock(struct srcu_struct *sp)
{
	int idx;

	preempt_disable();
	idx = READ_ONCE(sp->completed) & 0x1;
	this_cpu_ptr(sp->per_cpu_ref)->c[idx]++;
	smp_mb(); // The count is seen before anything the reader reads (pairs with try_check_zero).
	this_cpu_ptr(sp->per_cpu_ref)->seq[idx]++;
	preempt_enable();
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	smp_mb(); // The reader's accesses are done before it stops counting.
	preempt_disable();
	this_cpu_ptr(sp->per_cpu_ref)->c[idx]--;
	preempt_enable();
}

// ---- Grace periods ----

static unsigned long srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
	return sum;
}

static unsigned long srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
	return sum;
}

// No reader of idx remains, and none entered and left between the two sums unseen: a reader
// that counted itself after the first sum shows in the second sum of seq.
static bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
	unsigned long seq = srcu_readers_seq_idx(sp, idx);

	smp_mb(); // Pairs with the barrier between a reader's c and seq increments.
	if (srcu_readers_active_idx(sp, idx) != 0)
		return false;
	smp_mb(); // The zero sum is seen before seq is summed again.
	return srcu_readers_seq_idx(sp, idx) == seq;
}

static bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(sp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		udelay(SRCU_RETRY_CHECK_DELAY);
	}
}

// Runs by the domain's one processor (running set).
static void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
	int idx = 1 - (READ_ONCE(sp->completed) & 0x1);

	// Callbacks that waited for their second check need the drain of the index new readers do
	// not use; those that waited for the first need a flip and then the drain of the other.
	if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
		return;
	if (!try_check_zero(sp, idx, trycount))
		return;
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
	if (rcu_batch_empty(&sp->batch_check0))
		return;
	// New readers move to the other index. The flip is ordered after the check above and before
	// the check below by the full barriers inside the checks.
	WRITE_ONCE(sp->completed, sp->completed + 1);
	rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
	if (try_check_zero(sp, idx ^ 1, max(trycount, 2)))
		rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

static void srcu_invoke_callbacks(struct srcu_struct *sp)
{
	for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
		struct rcu_head *head = rcu_batch_dequeue(&sp->batch_done);

		if (!head)
			break;
		local_bh_disable();
		head->func(head);
		local_bh_enable();
	}
}

// Hands processing back: clears running when the domain is idle, else runs again in a jiffy.
static void srcu_reschedule(struct srcu_struct *sp)
{
	bool pending = true;

	if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
	    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
		spin_lock_irq(&sp->queue_lock);
		if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
		    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
			sp->running = false;
			pending = false;
		}
		spin_unlock_irq(&sp->queue_lock);
	}
	if (pending)
		queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void process_srcu(struct work_struct *work)
{
	struct srcu_struct *sp = container_of(to_delayed_work(work), struct srcu_struct, work);

	if (!rcu_batch_empty(&sp->batch_queue)) {
		spin_lock_irq(&sp->queue_lock);
		rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
		spin_unlock_irq(&sp->queue_lock);
	}
	srcu_advance_batches(sp, 1);
	srcu_invoke_callbacks(sp);
	srcu_reschedule(sp);
}

void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;

	head->next = NULL;
	head->func = func;
	spin_lock_irqsave(&sp->queue_lock, flags);
	rcu_batch_queue(&sp->batch_queue, head);
	if (!sp->running) {
		sp->running = true;
		queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
	}
	spin_unlock_irqrestore(&sp->queue_lock, flags);
}

static void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
	struct rcu_synchronize rcu;
	struct rcu_head *head = &rcu.head;
	bool done = false;

	cond_resched();
	init_completion(&rcu.completion);
	head->next = NULL;
	head->func = wakeme_after_rcu;

	spin_lock_irq(&sp->queue_lock);
	if (sp->running) {
		// The work item has the domain: it will complete us.
		rcu_batch_queue(&sp->batch_queue, head);
		spin_unlock_irq(&sp->queue_lock);
	} else {
		// Idle domain: try to finish the grace period here, without a context switch.
		sp->running = true;
		rcu_batch_queue(&sp->batch_check0, head);
		spin_unlock_irq(&sp->queue_lock);

		srcu_advance_batches(sp, trycount);
		if (!rcu_batch_empty(&sp->batch_done)) {
			// Nothing else was queued while the domain was idle and ours.
			BUG_ON(sp->batch_done.head != head);
			rcu_batch_dequeue(&sp->batch_done);
			done = true;
		}
		srcu_reschedule(sp);
	}
	if (!done)
		wait_for_completion(&rcu.completion);
}

void synchronize_srcu(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, rcu_gp_is_expedited() ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
						      : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}

void srcu_barrier(struct srcu_struct *sp)
{
	synchronize_srcu(sp);
}

unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
	return READ_ONCE(sp->completed);
}
