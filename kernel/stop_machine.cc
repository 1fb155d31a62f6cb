// The CPU stopper and stop-machine. Each online CPU's `migration/%u` thread runs in the stop
// class and executes the works queued to it in order; stop-machine queues a lock-step function
// on every online CPU, so that the caller's function runs only once every CPU spins with
// interrupts disabled.
//
// A stopper's works and its enabled flag are protected by its lock (taken with interrupts off).
// stop_cpus_mutex allows one stop_cpus at a time; multi-CPU queueing takes stop_cpus_lock
// globally so that two requests are queued in the same CPU order everywhere.
#include <norvo/kernel.h>
#include <norvo/atomic.h>
#include <norvo/bug.h>
#include <norvo/completion.h>
#include <norvo/cpu.h>
#include <norvo/init.h>
#include <norvo/kallsyms.h>
#include <norvo/kthread.h>
#include <norvo/lglock.h>
#include <norvo/mutex.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/smpboot.h>
#include <norvo/spinlock.h>
#include <norvo/stop_machine.h>

// Runs a function on chosen CPUs in a per-CPU thread, and can hold the online CPUs with interrupts
// off while it runs. A request becomes a cpu_stop_work queued under a stopper's lock; the thread
// takes it off, calls it and reports to the shared cpu_stop_done, whose last report wakes the
// waiting requester. multi_cpu_stop is one such function: its copies step through multi_stop_state
// together, and a step starts only when all have acknowledged the one before. The completion and
// lock-step records live on the requester's stack, so it must stay in its wait until the last
// report.
struct cpu_stop_done {
	atomic_t nr_todo;
	bool executed;
	int ret;
	struct completion completion;
};

// One per CPU. A work may join the list only while enabled is true. Parking empties the list and
// clears the flag in one lock hold, so no work is left behind on a parked stopper.
struct cpu_stopper {
	spinlock_t lock;
	bool enabled;
	struct list_head works;
};

static DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
static DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
// False until cpu_stop_init has registered the threads. Until then __stop_machine calls the
// function directly, since no thread could pick up a work.
static bool stop_machine_initialized;

static DEFINE_MUTEX(stop_cpus_mutex);
// Reused by each stop_cpus and try_stop_cpus call. stop_cpus_mutex is held until the call's works
// have all reported, so a work is never rewritten while it is queued.
static DEFINE_PER_CPU(struct cpu_stop_work, stop_cpus_work);
DEFINE_STATIC_LGLOCK(stop_cpus_lock);

// The numbers must follow each other without gaps, because ack_state reaches the next step by
// adding one.
enum multi_stop_state {
	MULTI_STOP_NONE = 0,
	MULTI_STOP_PREPARE = 1,
	MULTI_STOP_DISABLE_IRQ = 2,
	MULTI_STOP_RUN = 3,
	MULTI_STOP_EXIT = 4,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	// Acknowledgements needed per step. It must equal the number of works queued with this record,
	// or the steps never advance.
	unsigned int num_threads;
	// The CPUs that call fn; the others only spin. Null picks the first online CPU.
	const struct cpumask *active_cpus;
	enum multi_stop_state state;
	atomic_t thread_ack;
};

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	memset(done, 0, sizeof(*done));
	atomic_set(&done->nr_todo, (int)nr_todo);
	init_completion(&done->completion);
}

// If one of three works runs and two are refused, executed is true and the requester gets ret;
// -ENOENT comes back only when none ran. A null done belongs to a nowait request, for which nobody
// waits.
static void cpu_stop_signal_done(struct cpu_stop_done *done, bool executed)
{
	if (!done)
		return;
	if (executed)
		done->executed = true;
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

static void cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;

	spin_lock_irqsave(&stopper->lock, flags);
	if (stopper->enabled) {
		list_add_tail(&work->list, &stopper->works);
		wake_up_process(per_cpu(cpu_stopper_task, cpu));
	} else {
		// Reported at once as not executed; otherwise the requester would wait for ever.
		cpu_stop_signal_done(work->done, false);
	}
	spin_unlock_irqrestore(&stopper->lock, flags);
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = { .list = {}, .fn = fn, .arg = arg, .done = &done };

	cpu_stop_init_done(&done, 1);
	cpu_stop_queue_work(cpu, &work);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf)
{
	*work_buf = (struct cpu_stop_work){ .list = {}, .fn = fn, .arg = arg, .done = NULL };
	// The caller owns work_buf and must keep it valid, and not queue it again, until the stopper
	// has taken it off the list. Neither the function's result nor a refusal is reported.
	cpu_stop_queue_work(cpu, work_buf);
}

// ---- the lock-step machine --------------------------------------------------------------------

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	// Reset the acknowledgements before anyone sees the new state.
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	// In the other order a CPU could see the new state while thread_ack is still 0 and take it to
	// -1. The reset would then wipe out that acknowledgement and the step would never finish.
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

static void ack_state(struct multi_stop_data *msdata)
{
	// With four threads the count goes 4, 3, 2, 1, 0, and only the decrement to 0 calls set_state,
	// so the state has one writer at a time.
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

static int multi_cpu_stop(void *data)
{
	struct multi_stop_data *msdata = (struct multi_stop_data *)data;
	enum multi_stop_state curstate = MULTI_STOP_NONE;
	int cpu = (int)smp_processor_id(), err = 0;
	unsigned long flags;
	bool is_active;

	// A caller may already have interrupts off (a CPU not yet active).
	local_save_flags(flags);
	if (!msdata->active_cpus)
		is_active = cpu == (int)cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		cpu_relax();
		// The state cannot move between the two reads, because it advances only after this CPU has
		// acknowledged too.
		if (READ_ONCE(msdata->state) != curstate) {
			curstate = READ_ONCE(msdata->state);
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			// A CPU that calls fn acknowledges after it returns, so the others spin with
			// interrupts off until then. The last acknowledgement of MULTI_STOP_EXIT stores a
			// value past the enum, but by then every thread has EXIT in curstate and leaves the
			// loop.
			ack_state(msdata);
		}
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

// ---- several CPUs -----------------------------------------------------------------------------

static void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
				 struct cpu_stop_done *done)
{
	struct cpu_stop_work *work;
	int cpu;

	for_each_cpu(cpu, cpumask) {
		work = &per_cpu(stop_cpus_work, cpu);
		work->fn = fn;
		work->arg = arg;
		work->done = done;
	}
	// Keeps stop_two_cpus from queueing in the middle of this loop. If CPU 0 had lock-step request
	// A first and CPU 1 had B first, each would spin waiting for a partner that cannot start.
	lg_global_lock(&stop_cpus_lock);
	for_each_cpu(cpu, cpumask)
		cpu_stop_queue_work((unsigned int)cpu, &per_cpu(stop_cpus_work, cpu));
	lg_global_unlock(&stop_cpus_lock);
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	queue_stop_cpus_work(cpumask, fn, arg, &done);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	int ret;

	mutex_lock(&stop_cpus_mutex);
	ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	int ret;

	if (!mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

static void irq_cpu_stop_queue_work(void *arg)
{
	struct cpu_stop_work *works = (struct cpu_stop_work *)arg;
	struct multi_stop_data *msdata = (struct multi_stop_data *)works[0].arg;

	cpu_stop_queue_work(cpumask_first(msdata->active_cpus), &works[0]);
	// The link still holds the CPU number here. It is read as an argument before the work is
	// linked, which overwrites it.
	cpu_stop_queue_work((unsigned int)(uintptr_t)works[1].list.next, &works[1]);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work works[2];
	struct multi_stop_data msdata = { .fn = fn, .data = arg, .num_threads = 2,
					  .active_cpus = cpumask_of(cpu1), .state = MULTI_STOP_NONE,
					  .thread_ack = ATOMIC_INIT(0) };

	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);
	works[0] = (struct cpu_stop_work){ .list = {}, .fn = multi_cpu_stop, .arg = &msdata,
					   .done = &done };
	works[1] = works[0];
	// The second CPU rides in the list link until it is queued.
	works[1].list.next = (struct list_head *)(uintptr_t)cpu2;

	preempt_disable();
	// If either CPU is not active nothing is queued, since a single copy of multi_cpu_stop would
	// wait for its partner for ever.
	if (!cpu_active(cpu1) || !cpu_active(cpu2)) {
		preempt_enable();
		return -ENOENT;
	}
	lg_local_lock(&stop_cpus_lock);
	// The pairs (1, 3) and (3, 1) are both queued from CPU 1, so two such requests cannot
	// interleave. The last argument waits for the handler, so both works are queued before the
	// local lock is dropped.
	smp_call_function_single((int)min(cpu1, cpu2), irq_cpu_stop_queue_work, works, 1);
	lg_local_unlock(&stop_cpus_lock);
	preempt_enable();

	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = { .fn = fn, .data = data,
					  .num_threads = num_online_cpus(), .active_cpus = cpus,
					  .state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0) };

	// With one CPU online, turning its interrupts off is enough to give the function the machine
	// to itself.
	if (!stop_machine_initialized) {
		unsigned long flags;
		int ret;

		WARN_ON_ONCE(msdata.num_threads != 1);
		local_irq_save(flags);
		ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	int ret;

	// Keeps CPUs from coming or going between counting them in __stop_machine and queueing the
	// works. A direct caller of __stop_machine must see to this itself.
	get_online_cpus();
	ret = __stop_machine(fn, data, cpus);
	put_online_cpus();
	return ret;
}

// ---- the stopper threads ----------------------------------------------------------------------

static int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	int run;

	spin_lock_irqsave(&stopper->lock, flags);
	run = !list_empty(&stopper->works);
	spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	struct cpu_stop_work *work;
	int ret;

repeat:
	work = NULL;
	spin_lock_irq(&stopper->lock);
	if (!list_empty(&stopper->works)) {
		work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_irq(&stopper->lock);

	if (work) {
		// Copied before the call, because the owner of a nowait work may reuse it as soon as it is
		// off the list.
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;

		preempt_disable();
		ret = fn(arg);
		// A zero result does not overwrite an error: if one CPU returns -EBUSY and another 0, the
		// requester sees -EBUSY.
		if (ret && done)
			done->ret = ret;
		preempt_enable();
		// Neither the folded need-resched bit nor the preempt-active bit is a count the
		// function took: compare what is left without them.
		WARN_ONCE(preempt_count() & ~(PREEMPT_NEED_RESCHED | PREEMPT_ACTIVE),
			  "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
		cpu_stop_signal_done(done, true);
		goto repeat;
	}
}

static void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task((int)cpu, per_cpu(cpu_stopper_task, cpu));
}

static void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	struct cpu_stop_work *work, *tmp;
	unsigned long flags;

	spin_lock_irqsave(&stopper->lock, flags);
	list_for_each_entry_safe(work, tmp, &stopper->works, list) {
		list_del_init(&work->list);
		cpu_stop_signal_done(work->done, false);
	}
	stopper->enabled = false;
	spin_unlock_irqrestore(&stopper->lock, flags);
}

static void cpu_stop_unpark(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	spin_lock_irq(&stopper->lock);
	stopper->enabled = true;
	spin_unlock_irq(&stopper->lock);
}

void stop_machine_park(unsigned int cpu)
{
	// Closing the queue first means that a later work is refused at once instead of waiting for a
	// parked thread.
	cpu_stop_park(cpu);
	kthread_park(per_cpu(cpu_stopper_task, cpu));
}

static struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper_task,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = cpu_stop_unpark,
	.cleanup = NULL,
	.park = cpu_stop_park,
	.unpark = NULL,
	.pre_unpark = cpu_stop_unpark,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

		spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
