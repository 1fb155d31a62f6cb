// Softirqs and tasklets, the hard-interrupt entry and exit bookkeeping, and the bottom-half count.
//
// A CPU's pending word, its two tasklet lists, its softirq counters and its ksoftirqd are changed
// only by that CPU with interrupts disabled; the one exception is taking over a dead CPU's
// tasklets, which runs after that CPU is gone. Softirqs never nest on a CPU: serving them raises
// the softirq count, and do_softirq() and irq_exit() do nothing in interrupt context. Handlers
// run with interrupts enabled.
//
// Pending softirqs run when the outermost hard interrupt exits, when bottom halves are
// re-enabled, and otherwise in ksoftirqd/N: raising a vector outside interrupt context wakes it,
// as does a processing loop that ran out of budget.
#define pr_fmt(fmt) "softirq: " fmt
#include <trace/events/irq.h>
#include <norvo/interrupt.h>
#include <norvo/hardirq.h>
#include <norvo/bottom_half.h>
#include <norvo/kernel_stat.h>
#include <norvo/sched.h>
#include <norvo/smpboot.h>
#include <norvo/notifier.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/rcutree.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/tick.h>
#include <asm/irqflags.h>

// needs: the task flag that lets a task use the emergency reserves (the memory allocator's).
#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800
#endif

// The budget of one __do_softirq call: 2 ms (one jiffy at 250 Hz) or 10 passes, whichever ends
// first; a due reschedule also ends it. The rest goes to ksoftirqd.
#define MAX_SOFTIRQ_TIME msecs_to_jiffies(2)
#define MAX_SOFTIRQ_RESTART 10

struct softirq_action softirq_vec[NR_SOFTIRQS];

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

DEFINE_PER_CPU(struct task_struct *, ksoftirqd);
DEFINE_PER_CPU(struct kernel_stat, kstat);

// Wakes this CPU's ksoftirqd unless it is already running (or has not been started).
static void wakeup_softirqd(void)
{
	struct task_struct *tsk = __this_cpu_read(ksoftirqd);

	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

// ---- The bottom-half count ----

// Interrupts must be off: nothing may run softirqs between the check and the drop.
static void __local_bh_enable(unsigned int cnt)
{
	WARN_ON_ONCE(!irqs_disabled());
	preempt_count_sub(cnt);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	__local_bh_enable(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip_checked(unsigned long, unsigned int cnt)
{
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	// Keep one count until the processing is done, so that the caller stays atomic during it.
	preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	preempt_count_dec();
}

notrace void __local_bh_enable_pending(void)
{
	if (in_interrupt())
		return;
	// Atomic over the processing, as the caller was until its drop.
	preempt_count_inc();
	do_softirq();
	preempt_count_dec();
}

// ---- Processing ----

void __do_softirq(void)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	unsigned int old_flags = current->flags;
	int max_restart = MAX_SOFTIRQ_RESTART;
	u32 pending;

	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_OFFSET);
	// A handler must not dip into the emergency reserves on behalf of the task it interrupted.
	current->flags &= ~PF_MEMALLOC;
	pending = local_softirq_pending();

restart:
	set_softirq_pending(0);
	local_irq_enable();

	for (struct softirq_action *h = softirq_vec; pending; h++, pending >>= 1) {
		int skip = __builtin_ctz(pending);
		h += skip;
		pending >>= skip;

		unsigned int vec = (unsigned int)(h - softirq_vec);
		int prev_count = preempt_count();

		kstat_incr_softirqs_this_cpu(vec);
		trace_softirq_entry(vec);
		h->action(h);
		trace_softirq_exit(vec);
		if (unlikely(prev_count != preempt_count())) {
			pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
			       vec, softirq_to_name[vec], (void *)h->action, prev_count, preempt_count());
			preempt_count_set((raw_preempt_word() & PREEMPT_NEED_RESCHED) | prev_count);
		}
	}
	// The bottom-half flavour of RCU notes a quiescent state here once the RCU core exists.
	local_irq_disable();

	pending = local_softirq_pending();
	if (pending) {
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			goto restart;
		wakeup_softirqd();
	}

	__local_bh_enable(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;
	local_irq_save(flags);
	if (local_softirq_pending())
		do_softirq_own_stack();
	local_irq_restore(flags);
}

// ---- Hard-interrupt entry and exit ----

// The idle CPU's tick catch-up (before the handler, so that jiffies are current) joins here with
// the tick. RCU watches the CPU from here until irq_exit.
void irq_enter(void)
{
	rcu_irq_enter();
	if (is_idle_task(current) && !in_interrupt()) {
		// Softirqs raised by the catch-up wait for irq_exit.
		local_bh_disable();
		tick_irq_enter();
		_local_bh_enable();
	}
	__irq_enter();
}

void irq_exit(void)
{
	local_irq_disable();
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		do_softirq_own_stack();
	// An idle CPU decides again whether its tick may stop: the interrupt may have queued
	// timers.
	if (!in_interrupt() && is_idle_task(current) && !need_resched())
		tick_nohz_irq_exit();
	rcu_irq_exit();
}

// ---- Raising ----

notrace void __raise_softirq_irqoff(unsigned int nr)
{
	trace_softirq_raise(nr);
	or_softirq_pending(1U << nr);
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// In interrupt context the vector runs at irq_exit or at the end of the softirq pass;
	// elsewhere nothing would run it soon but ksoftirqd.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

// ---- Tasklets ----

// A FIFO: `tail` points at the last element's `next`, or at `head` when the list is empty.
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

// Interrupts off.
static void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t)
{
	t->next = NULL;
	*list->tail = t;
	list->tail = &t->next;
}

void __tasklet_schedule(struct tasklet_struct *t)
{
	unsigned long flags;

	local_irq_save(flags);
	tasklet_append(this_cpu_ptr(&tasklet_vec), t);
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	local_irq_restore(flags);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	unsigned long flags;

	local_irq_save(flags);
	tasklet_append(this_cpu_ptr(&tasklet_hi_vec), t);
	raise_softirq_irqoff(HI_SOFTIRQ);
	local_irq_restore(flags);
}

void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	struct tasklet_head *list = this_cpu_ptr(&tasklet_hi_vec);

	BUG_ON(!irqs_disabled());
	t->next = list->head;
	if (!t->next)
		list->tail = &t->next;
	list->head = t;
	__raise_softirq_irqoff(HI_SOFTIRQ);
}

// Runs the tasklets queued on this CPU's list. One that runs on another CPU, or is disabled,
// goes back on the list and the vector is raised again, so it is retried on a later pass here.
static void tasklet_action_common(struct tasklet_head *tl, unsigned int softirq_nr)
{
	struct tasklet_struct *list;

	local_irq_disable();
	list = tl->head;
	tl->head = NULL;
	tl->tail = &tl->head;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;

		list = list->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				// SCHED goes before the call, so the function may schedule itself again.
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				t->func(t->data);
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}

		local_irq_disable();
		tasklet_append(tl, t);
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

static void tasklet_action(struct softirq_action *)
{
	tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *)
{
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = NULL;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("Attempt to kill tasklet from interrupt\n");

	// Own SCHED, so that nobody can queue it again; while it is queued, let it run first.
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do {
			yield();
		} while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// For a dead CPU's tasklets only: unlinks `t` from that CPU's normal list. SCHED is cleared once
// it is off the list, so that the tasklet can be scheduled (and killed) again.
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	struct tasklet_head *tl = &per_cpu(tasklet_vec, cpu);

	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));

	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;

	for (struct tasklet_struct **i = &tl->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (!*i)
				tl->tail = i;
			clear_bit(TASKLET_STATE_SCHED, &t->state);
			return;
		}
	}
	BUG();
}

// Moves a dead CPU's queued tasklets to the tail of this CPU's lists, in their order, and raises
// both vectors here.
static void takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();

	struct tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
	struct tasklet_head *here = this_cpu_ptr(&tasklet_vec);
	if (dead->head) {
		*here->tail = dead->head;
		here->tail = dead->tail;
		dead->head = NULL;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);

	dead = &per_cpu(tasklet_hi_vec, cpu);
	here = this_cpu_ptr(&tasklet_hi_vec);
	if (dead->head) {
		*here->tail = dead->head;
		here->tail = dead->tail;
		dead->head = NULL;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);

	local_irq_enable();
}

// CPU hot-plug events: the dead one (7) and its frozen variant hand the CPU's tasklets over.
#define SOFTIRQ_CPU_DEAD 0x0007
#define SOFTIRQ_CPU_TASKS_FROZEN 0x0010

static int cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == SOFTIRQ_CPU_DEAD || action == (SOFTIRQ_CPU_DEAD | SOFTIRQ_CPU_TASKS_FROZEN))
		takeover_tasklets((unsigned int)(unsigned long)hcpu);
	return NOTIFY_OK;
}

// Registered on the CPU hot-plug chain by spawn_ksoftirqd once CPU hot-plug exists.
struct notifier_block softirq_cpu_nfb = {
	.notifier_call = cpu_callback,
	.next = NULL,
	.priority = 0,
};

// ---- Start-up and ksoftirqd ----

void __init softirq_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

static int ksoftirqd_should_run(unsigned int)
{
	return local_softirq_pending() != 0;
}

// One processing call per wake-up, with a reschedule point after it.
static void run_ksoftirqd(unsigned int)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		__do_softirq();
		local_irq_enable();
		if (!_cond_resched())
			rcu_all_qs();
		return;
	}
	local_irq_enable();
}

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = LIST_HEAD_INIT(softirq_threads.list),
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = NULL,
	.setup = NULL,
	.cleanup = NULL,
	.park = NULL,
	.unpark = NULL,
	.pre_unpark = NULL,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

static int __init spawn_ksoftirqd(void)
{
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	// RCU's grace-period threads start after ksoftirqd, which the RCU core relies on: while the
	// scheduler has no clock, threads created earlier would leave a woken ksoftirqd queued
	// behind the boot task.
	rcu_spawn_gp_kthread();
	return 0;
}
early_initcall(spawn_ksoftirqd);
