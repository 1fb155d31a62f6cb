// Taking CPUs offline and bringing them back: the refusals, the roll-back of a refused take-down,
// threads moved off the dying CPU with nothing lost, per-CPU threads parked and unparked,
// interrupts moved away, cross-CPU calls and stoppers skipping the offline CPU, TLB shootdowns
// sent only to the CPUs that hold the address space, CPU-bound threads spread over the CPUs, and
// a dead CPU's counter deltas folded into their counts and its page caches drained, and a returned
// CPU's zone counter differences folded again.
// With one CPU the cases that need a second one check the refusals only.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/atomic.h>
#include <norvo/completion.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/hrtimer.h>
#include <norvo/interrupt.h>
#include <norvo/timer.h>
#include <norvo/irqdesc.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/percpu_counter.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/smpboot.h>
#include <norvo/stop_machine.h>
#include <norvo/string.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <asm/hw_irq.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

// Polls until cond() holds, yielding now and then so that threads sharing this CPU progress.
template <typename F>
static bool wait_for(F cond)
{
	for (unsigned long i = 0; i < 20000000; i++) {
		if (cond())
			return true;
		if (!(i % 64))
			yield();
		cpu_relax();
	}
	return false;
}

// The fair class picks by virtual run time: a thread that never sleeps and started level would
// keep every thread behind it off its CPU. Busy threads
// therefore start far ahead of everyone, so that they run only when nothing else wants the CPU,
// and the suite waits for them asleep.
static void start_behind(struct task_struct *k)
{
	k->se.vruntime = current->se.vruntime + 100 * NSEC_PER_MSEC;
	wake_up_process(k);
}

// A busy thread's step, charged as the missing clock would: it yields to the threads that ran
// less, never only to those level with it. It relaxes as a spin does: in the emulator's counted
// runs a CPU busy without a pause or halt keeps the CPUs after it in the round from running.
static void charge_and_yield(void)
{
	current->se.vruntime += NSEC_PER_USEC;
	yield();
	cpu_relax();
}

static void start_level(struct task_struct *k)
{
	k->se.vruntime = current->se.vruntime;
	wake_up_process(k);
}

// The suite's thread, which shares its CPU with the busy threads, is put before all of them each
// time it is about to sleep: woken, it is placed at the front and gets the CPU at their next yield.
// What go_first took off, given back at the end of the case so that later suites find the
// thread where it was among the others.
static u64 went_first;

static void go_first(void)
{
	current->se.vruntime -= NSEC_PER_SEC;
	went_first += NSEC_PER_SEC;
}

static cpumask_t saved_allowed;

// The CPU the cases take down: the last online one.
static int victim_cpu(void)
{
	int cpu, last = -1;

	for_each_online_cpu(cpu)
		last = cpu;
	return last > 0 ? last : -1;
}

// The victim, with the case's thread pinned to CPU 0 so that taking the victim down never moves
// it; -1 where there is no victim or the pinning failed (which the case reports).
static int victim_pinned_away(struct ktest *t)
{
	int victim = victim_cpu();

	if (victim < 0)
		return -1;
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	return pinned ? victim : -1;
}

// ---- refusals ---------------------------------------------------------------------------------

// Taking down an offline CPU or the last online one, bringing up an online or impossible one,
// and both directions while hot-plug is disabled.
static void down_up_refusals(struct ktest *t)
{
	int victim = victim_cpu();

	KTEST_EXPECT_EQ(t, cpu_up(0), -EINVAL);
	if (nr_cpu_ids < NR_CPUS)
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)nr_cpu_ids), -EINVAL);
	if (victim < 0) {
		KTEST_EXPECT_EQ(t, cpu_down(0), -EBUSY);
		return;
	}
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	if (!pinned)
		return;
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT(t, !cpu_online(victim));
	KTEST_EXPECT(t, !cpu_active(victim));
	// With one CPU left the last-CPU refusal comes first.
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), num_online_cpus() > 1 ? -EINVAL : -EBUSY);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, cpu_down(0), -EBUSY);
	cpu_hotplug_disable();
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), -EBUSY);
	cpu_hotplug_enable();
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT(t, cpu_active(victim));
	cpu_hotplug_disable();
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), -EBUSY);
	cpu_hotplug_enable();
	KTEST_EXPECT(t, cpu_online(victim));
	ktest_unpin(&saved_allowed);
}

// Three callbacks see down-prepare in priority order; the second refuses. Only the first hears
// down-failed, the third hears nothing, and the CPU stays online and active.
static unsigned long seen[3][16];

static int note_event(int who, unsigned long action)
{
	seen[who][action & 0xf]++;
	return NOTIFY_OK;
}

static int first_cb(struct notifier_block *, unsigned long action, void *)
{
	return note_event(0, action);
}

static int refusing_cb(struct notifier_block *, unsigned long action, void *)
{
	note_event(1, action);
	if ((action & ~(unsigned long)CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE)
		return notifier_from_errno(-EBUSY);
	return NOTIFY_OK;
}

static int third_cb(struct notifier_block *, unsigned long action, void *)
{
	return note_event(2, action);
}

static void refused_down_rolls_back(struct ktest *t)
{
	static struct notifier_block nbs[3] = {
		{ .notifier_call = first_cb, .next = NULL, .priority = 102 },
		{ .notifier_call = refusing_cb, .next = NULL, .priority = 101 },
		{ .notifier_call = third_cb, .next = NULL, .priority = 100 },
	};
	int victim = victim_cpu();

	if (victim < 0)
		return;
	memset(seen, 0, sizeof(seen));
	for (auto &nb : nbs)
		KTEST_EXPECT_EQ(t, register_cpu_notifier(&nb), 0);
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), -EBUSY);
	for (auto &nb : nbs)
		unregister_cpu_notifier(&nb);

	KTEST_EXPECT_EQ(t, seen[0][CPU_DOWN_PREPARE], 1);
	KTEST_EXPECT_EQ(t, seen[0][CPU_DOWN_FAILED], 1);
	KTEST_EXPECT_EQ(t, seen[1][CPU_DOWN_PREPARE], 1);
	KTEST_EXPECT_EQ(t, seen[1][CPU_DOWN_FAILED], 0);
	for (unsigned long n : seen[2])
		KTEST_EXPECT_EQ(t, n, 0);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT(t, cpu_active(victim));
	// The CPU still takes work.
	KTEST_EXPECT_EQ(t, stop_one_cpu((unsigned int)victim, [](void *) { return 7; }, NULL), 7);
}

// ---- threads survive the CPU going and coming ----------------------------------------------

// Busy threads never sleep but yield now and then (nothing pre-empts without a tick); sleepers
// wait for pings and answer each one. Every thread notes where it last ran.
enum { NR_BUSY = 6, NR_SLEEPERS = 4, ROUNDS = 12 };

struct worker {
	struct task_struct *task;
	atomic_t progress;
	int last_cpu;
	bool sleeper;
	atomic_t want;	// the suite waits for this thread to move on
	atomic_t pings;	// sent by the suite
	atomic_t acks;	// answered by the thread
	wait_queue_head_t wq;
};

static struct worker workers[NR_BUSY + NR_SLEEPERS];
static bool workers_stop;
static DECLARE_WAIT_QUEUE_HEAD(progress_wq);

static int worker_fn(void *arg)
{
	struct worker *w = (struct worker *)arg;

	while (!READ_ONCE(workers_stop)) {
		if (w->sleeper) {
			wait_event(w->wq, READ_ONCE(workers_stop) ||
					  atomic_read(&w->pings) != atomic_read(&w->acks));
			if (atomic_read(&w->pings) != atomic_read(&w->acks))
				atomic_inc(&w->acks);
		} else {
			charge_and_yield();
		}
		WRITE_ONCE(w->last_cpu, (int)raw_smp_processor_id());
		atomic_inc(&w->progress);
		if (atomic_xchg(&w->want, 0))
			wake_up(&progress_wq);
	}
	return 0;
}

static bool all_moved_on(void)
{
	for (auto &w : workers)
		if (w.task && atomic_read(&w.want))
			return false;
	return true;
}

// Every thread takes at least one more step (a sleeper answers one more ping).
static void all_progress(void)
{
	for (auto &w : workers) {
		if (!w.task)
			continue;
		atomic_set(&w.want, 1);
		if (w.sleeper) {
			atomic_inc(&w.pings);
			wake_up(&w.wq);
		}
	}
	go_first();
	wait_event(progress_wq, all_moved_on());
}

// Half the threads are pinned to the victim, the rest may run anywhere. Each round takes the
// victim down and brings it back: every thread keeps running, none on the dead CPU, every ping
// is answered, and the pinned ones can be put back on the victim afterwards.
static void offline_online_moves_threads(struct ktest *t)
{
	int victim = victim_pinned_away(t);

	if (victim < 0)
		return;

	workers_stop = false;
	for (int i = 0; i < NR_BUSY + NR_SLEEPERS; i++) {
		struct worker *w = &workers[i];

		atomic_set(&w->progress, 0);
		atomic_set(&w->pings, 0);
		atomic_set(&w->acks, 0);
		atomic_set(&w->want, 0);
		w->sleeper = i >= NR_BUSY;
		w->last_cpu = -1;
		init_waitqueue_head(&w->wq);
		w->task = kthread_create(worker_fn, w, "ktest-hp/%d", i);
		KTEST_EXPECT(t, !IS_ERR(w->task));
		if (IS_ERR(w->task)) {
			w->task = NULL;
			continue;
		}
		get_task_struct(w->task);
		if (i % 2)
			set_cpus_allowed_ptr(w->task, cpumask_of(victim));
	}
	for (auto &w : workers) {
		if (!w.task)
			continue;
		if (w.sleeper)
			start_level(w.task);
		else
			start_behind(w.task);
	}
	all_progress();

	for (int round = 0; round < ROUNDS; round++) {
		int err;

		go_first();
		err = cpu_down((unsigned int)victim);

		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			break;
		all_progress();
		for (auto &w : workers) {
			KTEST_EXPECT_NE(t, task_cpu(w.task), (unsigned int)victim);
			KTEST_EXPECT_NE(t, READ_ONCE(w.last_cpu), victim);
		}
		KTEST_EXPECT(t, idle_cpu(victim));

		go_first();
		err = cpu_up((unsigned int)victim);
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			break;
		// The pinned threads had their masks widened; they go back to the victim.
		for (int i = 1; i < NR_BUSY + NR_SLEEPERS; i += 2)
			KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(workers[i].task, cpumask_of(victim)), 0);
		all_progress();
		for (int i = 1; i < NR_BUSY + NR_SLEEPERS; i += 2)
			KTEST_EXPECT_EQ(t, READ_ONCE(workers[i].last_cpu), victim);
	}

	WRITE_ONCE(workers_stop, true);
	go_first();
	for (auto &w : workers) {
		if (!w.task)
			continue;
		wake_up(&w.wq);
		kthread_stop(w.task);
		put_task_struct(w.task);
		if (w.sleeper)
			KTEST_EXPECT_EQ(t, atomic_read(&w.acks), atomic_read(&w.pings));
	}
	current->se.vruntime += went_first;
	went_first = 0;
	ktest_unpin(&saved_allowed);
}

// ---- per-CPU threads --------------------------------------------------------------------------

static DEFINE_PER_CPU(struct task_struct *, ktest_hp_store);
static atomic_t hp_parks[NR_CPUS], hp_unparks[NR_CPUS], hp_runs[NR_CPUS];
static atomic_t hp_wanted[NR_CPUS];

static int hp_should_run(unsigned int cpu)
{
	return atomic_read(&hp_wanted[cpu]);
}

static void hp_fn(unsigned int cpu)
{
	atomic_set(&hp_wanted[cpu], 0);
	if (raw_smp_processor_id() == cpu)
		atomic_inc(&hp_runs[cpu]);
}

static void hp_park(unsigned int cpu)
{
	atomic_inc(&hp_parks[cpu]);
}

static void hp_unpark(unsigned int cpu)
{
	atomic_inc(&hp_unparks[cpu]);
}

static struct smp_hotplug_thread ktest_hp_threads = {
	.store = &ktest_hp_store,
	.list = {},
	.thread_should_run = hp_should_run,
	.thread_fn = hp_fn,
	.create = NULL,
	.setup = NULL,
	.cleanup = NULL,
	.park = hp_park,
	.unpark = hp_unpark,
	.pre_unpark = NULL,
	.selfparking = false,
	.thread_comm = "ktest_hp/%u",
};

// The victim's thread is parked once when it goes down (and runs nowhere), unparked once when it
// comes back, and then runs on the victim again.
static void percpu_thread_parked_and_unparked(struct ktest *t)
{
	int victim = victim_cpu();

	if (victim < 0)
		return;
	for (int i = 0; i < NR_CPUS; i++) {
		atomic_set(&hp_parks[i], 0);
		atomic_set(&hp_unparks[i], 0);
		atomic_set(&hp_runs[i], 0);
		atomic_set(&hp_wanted[i], 0);
	}
	KTEST_EXPECT_EQ(t, smpboot_register_percpu_thread(&ktest_hp_threads), 0);
	struct task_struct *k = per_cpu(ktest_hp_store, victim);

	// Once it has run it is active, and only an active thread is told it parks.
	atomic_set(&hp_wanted[victim], 1);
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for([victim] { return atomic_read(&hp_runs[victim]) == 1; }));
	atomic_set(&hp_runs[victim], 0);

	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hp_parks[victim]), 1);
	KTEST_EXPECT(t, wait_for([k] { return READ_ONCE(k->state) == TASK_PARKED; }));
	KTEST_EXPECT(t, per_cpu(ktest_hp_store, victim) == k);

	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT(t, wait_for([victim] { return atomic_read(&hp_unparks[victim]) == 1; }));
	atomic_set(&hp_wanted[victim], 1);
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for([victim] { return atomic_read(&hp_runs[victim]) == 1; }));
	KTEST_EXPECT_EQ(t, atomic_read(&hp_parks[victim]), 1);
	smpboot_unregister_percpu_thread(&ktest_hp_threads);
}

// ---- interrupts, calls and stoppers --------------------------------------------------------------

static irqreturn_t ktest_hp_irq(int, void *)
{
	return IRQ_NONE;
}

static bool can_move(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irq_chip *chip = desc ? irq_desc_get_chip(desc) : NULL;

	return chip && chip->irq_set_affinity && !irqd_is_per_cpu(&desc->irq_data);
}

static int bind_line(struct irq_desc *desc, const struct cpumask *mask)
{
	struct irq_data *data = &desc->irq_data;
	int ret;

	raw_spin_lock_irq(&desc->lock);
	ret = irq_desc_get_chip(desc)->irq_set_affinity(data, mask, false);
	if (ret == IRQ_SET_MASK_OK)
		cpumask_copy(&data->affinity, mask);
	raw_spin_unlock_irq(&desc->lock);
	return ret < 0 ? ret : 0;
}

// A device interrupt bound to the victim alone is pointed at the CPUs that stay, with its vector
// there; the victim gets it back once online again.
static void irqs_move_off_dead_cpu(struct ktest *t)
{
	static int cookie;
	int victim = victim_cpu(), irq = -1;
	bool requested = false;
	cpumask_t saved;

	if (victim < 0)
		return;
	// A free line routed through the IO-APIC, else one in use (the timer's).
	for (unsigned int line = 1; line < 16 && irq < 0; line++) {
		if (!request_irq(line, ktest_hp_irq, IRQF_SHARED, "ktest-hotplug", &cookie)) {
			if (can_move(line)) {
				irq = (int)line;
				requested = true;
			} else {
				free_irq(line, &cookie);
			}
		}
	}
	for (unsigned int line = 0; line < 16 && irq < 0; line++)
		if (irq_to_desc(line) && irq_to_desc(line)->action && can_move(line))
			irq = (int)line;
	KTEST_EXPECT_GE(t, irq, 0);
	if (irq < 0)
		return;
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);

	cpumask_copy(&saved, &desc->irq_data.affinity);
	// Straight through the chip: a line that has not fired would only note the move as pending.
	KTEST_EXPECT_EQ(t, bind_line(desc, cpumask_of(victim)), 0);
	KTEST_EXPECT(t, cpumask_equal(&desc->irq_data.affinity, cpumask_of(victim)));

	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, &desc->irq_data.affinity));
	KTEST_EXPECT(t, cpumask_subset(&desc->irq_data.affinity, cpu_online_mask));
	KTEST_EXPECT(t, !cpumask_empty(&desc->irq_data.affinity));
	KTEST_EXPECT(t, cpumask_intersects(&irq_cfg((unsigned int)irq)->domain, cpu_online_mask));
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, bind_line(desc, cpumask_of(victim)), 0);
	KTEST_EXPECT(t, cpumask_equal(&desc->irq_data.affinity, cpumask_of(victim)));
	bind_line(desc, &saved);
	if (requested)
		free_irq((unsigned int)irq, &cookie);
}

static atomic_t hits[NR_CPUS];

static void count_hit(void *)
{
	atomic_inc(&hits[raw_smp_processor_id()]);
}

static int stop_hit(void *)
{
	atomic_inc(&hits[raw_smp_processor_id()]);
	return 0;
}

// With the victim down: a call to it is refused, calls to all or to every possible CPU reach
// each online one once and never the victim, its stopper refuses work, stop-machine runs.
static void calls_skip_offline_cpu(struct ktest *t)
{
	int victim = victim_cpu(), cpu, me;

	if (victim < 0)
		return;
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	for (auto &h : hits)
		atomic_set(&h, 0);
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, count_hit, NULL, 1), -ENXIO);
	on_each_cpu(count_hit, NULL, 1);
	preempt_disable();
	me = (int)smp_processor_id();
	smp_call_function_many(cpu_possible_mask, count_hit, NULL, true);
	preempt_enable();
	for_each_possible_cpu(cpu) {
		int want = cpu == victim || !cpu_online(cpu) ? 0 : cpu == me ? 1 : 2;
		KTEST_EXPECT_EQ(t, atomic_read(&hits[cpu]), want);
	}
	KTEST_EXPECT_EQ(t, stop_one_cpu((unsigned int)victim, stop_hit, NULL), -ENOENT);
	KTEST_EXPECT_EQ(t, stop_machine(stop_hit, NULL, cpu_online_mask), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hits[victim]), 0);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, count_hit, NULL, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hits[victim]), 1);
}

// ---- work items -------------------------------------------------------------------------------

struct cpu_work {
	struct work_struct work;
	int ran_on;
};

static void note_work_cpu(struct work_struct *work)
{
	container_of(work, struct cpu_work, work)->ran_on = (int)raw_smp_processor_id();
}

// Work queued for the victim while it is offline still runs (elsewhere); once it is back, work
// queued for it runs on it again.
static void work_for_offline_cpu_still_runs(struct ktest *t)
{
	static struct cpu_work w;
	int victim = victim_cpu();

	if (victim < 0)
		return;
	INIT_WORK(&w.work, note_work_cpu);
	for (int round = 0; round < 3; round++) {
		KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
		w.ran_on = -1;
		KTEST_EXPECT(t, queue_work_on(victim, system_wq, &w.work));
		flush_work(&w.work);
		KTEST_EXPECT_GE(t, w.ran_on, 0);
		KTEST_EXPECT_NE(t, w.ran_on, victim);

		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
		w.ran_on = -1;
		KTEST_EXPECT(t, queue_work_on(victim, system_wq, &w.work));
		flush_work(&w.work);
		KTEST_EXPECT_EQ(t, w.ran_on, victim);
	}
}

// ---- timers of a dead CPU --------------------------------------------------------------------

struct victim_timers {
	struct timer_list wheel;
	struct hrtimer hr;
	atomic_t wheel_ran, hr_ran;
	int wheel_cpu, hr_cpu;
};

static void victim_wheel_fn(unsigned long data)
{
	struct victim_timers *v = (struct victim_timers *)data;

	v->wheel_cpu = (int)raw_smp_processor_id();
	atomic_inc(&v->wheel_ran);
}

static enum hrtimer_restart victim_hr_fn(struct hrtimer *timer)
{
	struct victim_timers *v = container_of(timer, struct victim_timers, hr);

	v->hr_cpu = (int)raw_smp_processor_id();
	atomic_inc(&v->hr_ran);
	return HRTIMER_NORESTART;
}

static void arm_on_victim(void *arg)
{
	struct victim_timers *v = (struct victim_timers *)arg;

	mod_timer_pinned(&v->wheel, jiffies + HZ);
	hrtimer_start(&v->hr, ns_to_ktime(NSEC_PER_SEC), HRTIMER_MODE_REL_PINNED);
}

// A wheel timer and a high-resolution timer armed on the victim, which then goes offline before
// they expire, move to the CPU that took it down and fire there, each once; a sleeper whose
// timer was on a dead CPU would otherwise sleep for good.
static void dead_cpu_timers_move(struct ktest *t)
{
	static struct victim_timers v;
	int victim = victim_cpu();

	if (victim < 0)
		return;
	setup_timer(&v.wheel, victim_wheel_fn, (unsigned long)&v);
	hrtimer_init(&v.hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	v.hr.function = victim_hr_fn;
	// On the host's clock a busy host can take longer to bring the CPU down than the timers
	// wait: one that fired on the victim while it was still up shows nothing, so that attempt
	// is made again.
	int attempt;
	for (attempt = 0; attempt < 3; attempt++) {
		atomic_set(&v.wheel_ran, 0);
		atomic_set(&v.hr_ran, 0);
		v.wheel_cpu = v.hr_cpu = -1;
		KTEST_ASSERT(t, smp_call_function_single(victim, arm_on_victim, &v, 1) == 0);
		KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
		if (!atomic_read(&v.wheel_ran) && !atomic_read(&v.hr_ran))
			break;
		del_timer_sync(&v.wheel);
		hrtimer_cancel(&v.hr);
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	}
	KTEST_ASSERT(t, attempt < 3);
	for (int i = 0; i < 300 && (!atomic_read(&v.wheel_ran) || !atomic_read(&v.hr_ran)); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&v.wheel_ran), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&v.hr_ran), 1);
	KTEST_EXPECT_NE(t, v.wheel_cpu, victim);
	KTEST_EXPECT_NE(t, v.hr_cpu, victim);
	// Neither may still sit on the dead CPU's queues when it comes back.
	del_timer_sync(&v.wheel);
	hrtimer_cancel(&v.hr);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
}

// ---- TLB shootdown to the address space's CPUs -----------------------------------------------

struct mm_user {
	struct mm_struct *mm;
	struct completion ready, go, done;
};

static int mm_user_fn(void *arg)
{
	struct mm_user *u = (struct mm_user *)arg;

	use_mm(u->mm);
	complete(&u->ready);
	wait_for_completion(&u->go);
	unuse_mm(u->mm);
	complete(&u->done);
	return 0;
}

static unsigned int tlb_irqs(int cpu)
{
	return READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);
}

// A thread on the victim takes on an address space and sleeps: the victim keeps it loaded lazily
// and is the only CPU sent the first flush, on which it leaves; the second flush goes nowhere.
// Once the thread runs the address space again, the victim is back in its mask; once it lets it
// go, it is out for good.
static void tlb_shootdown_follows_mm_cpumask(struct ktest *t)
{
	static struct mm_user u;
	unsigned int before[NR_CPUS];
	int victim = victim_pinned_away(t), cpu;

	if (victim < 0)
		return;
	u.mm = mm_alloc();
	KTEST_EXPECT(t, u.mm != NULL);
	if (!u.mm)
		goto out;
	init_completion(&u.ready);
	init_completion(&u.go);
	init_completion(&u.done);
	{
		struct task_struct *k = kthread_create(mm_user_fn, &u, "ktest-mm");

		KTEST_EXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			goto out_mm;
		kthread_bind(k, (unsigned int)victim);
		wake_up_process(k);
	}
	wait_for_completion(&u.ready);
	KTEST_EXPECT(t, wait_for([victim] { return idle_cpu(victim); }));
	KTEST_EXPECT(t, cpumask_test_cpu(victim, mm_cpumask(u.mm)));

	for_each_online_cpu(cpu)
		before[cpu] = tlb_irqs(cpu);
	flush_tlb_mm(u.mm);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, tlb_irqs(cpu) - before[cpu], cpu == victim ? 1u : 0u);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, mm_cpumask(u.mm)));

	for_each_online_cpu(cpu)
		before[cpu] = tlb_irqs(cpu);
	flush_tlb_mm_range(u.mm, 0x100000, 0x100000 + 3 * PAGE_SIZE, 0);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, tlb_irqs(cpu) - before[cpu], 0u);

	complete(&u.go);
	wait_for_completion(&u.done);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, mm_cpumask(u.mm)));
	for_each_online_cpu(cpu)
		before[cpu] = tlb_irqs(cpu);
	flush_tlb_mm(u.mm);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, tlb_irqs(cpu) - before[cpu], 0u);
out_mm:
	mmput(u.mm);
out:
	ktest_unpin(&saved_allowed);
}

// The dead CPU's counter delta moves into the count, and the batch follows the CPUs online.
static void dead_cpu_counter_delta_folded(struct ktest *t)
{
	int victim = victim_cpu();
	struct percpu_counter c;

	KTEST_ASSERT(t, percpu_counter_init(&c, 100, GFP_KERNEL) == 0);
	if (victim < 0) {
		KTEST_EXPECT_EQ(t, cpu_down(0), -EBUSY);
		KTEST_EXPECT_EQ(t, percpu_counter_batch, 32);
		percpu_counter_destroy(&c);
		return;
	}
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	if (pinned) {
		// As if the victim had added 7, below the batch: nothing else touches the counter.
		*per_cpu_ptr(c.counters, victim) = 7;
		KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
		KTEST_EXPECT_EQ(t, percpu_counter_read(&c), 107);
		KTEST_EXPECT_EQ(t, *per_cpu_ptr(c.counters, victim), 0);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), 107);
		KTEST_EXPECT_EQ(t, percpu_counter_batch, max(32, 2 * (int)num_online_cpus()));
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
		ktest_unpin(&saved_allowed);
	}
	percpu_counter_destroy(&c);
}

// A zone counter's difference on the victim, below the threshold, made on the victim itself;
// the difference as it stands right after, read there before any fold can run.
static int victim_bounce_delta;

static long bounce_here(void *)
{
	struct zone *zone;
	unsigned long flags;
	long diff = 0;

	for_each_populated_zone(zone) {
		local_irq_save(flags);
		__mod_zone_page_state(zone, NR_BOUNCE, victim_bounce_delta);
		diff = __this_cpu_read(zone->pageset->vm_stat_diff[NR_BOUNCE]);
		local_irq_restore(flags);
		break;
	}
	return diff;
}

static int victim_bounce_diff(int victim)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		return READ_ONCE(per_cpu_ptr(zone->pageset, victim)->vm_stat_diff[NR_BOUNCE]);
	return 0;
}

// Waits in the machine's own time, as the folds come from the victim's work and the shepherd,
// whose timers run on the CPUs' own ticks: a fold is due within an interval (a second), and the
// bound, thirty of them, only ends a wait that would never end.
static bool victim_folded(int victim)
{
	for (int i = 0; i < 3000 && victim_bounce_diff(victim); i++)
		msleep(10);
	return !victim_bounce_diff(victim);
}

// A CPU taken down while its periodic fold was queued still has its differences folded once it
// is back: a difference left on it below the threshold would otherwise stay out of the zone's
// count for good (and a count that reclaim compares, such as the isolated pages, with it).
static void returned_cpu_differences_folded(struct ktest *t)
{
	int victim = victim_pinned_away(t);

	if (victim < 0)
		return;
	// A difference starts the victim's fold, which then comes back after an interval: the
	// take-down finds it queued.
	victim_bounce_delta = 1;
	KTEST_EXPECT_EQ(t, work_on_cpu(victim, bounce_here, NULL), 1L);
	KTEST_EXPECT(t, victim_folded(victim));
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	// Down for longer than the interval: the queued fold comes due meanwhile.
	msleep(2 * MSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);

	// The shepherd may fold the new difference as soon as the work has made it: only the
	// work's own reading shows it was made.
	victim_bounce_delta = -1;
	KTEST_EXPECT_EQ(t, work_on_cpu(victim, bounce_here, NULL), -1L);
	KTEST_EXPECT(t, victim_folded(victim));
	ktest_unpin(&saved_allowed);
}

// ---- what a dead CPU held for the page allocator ----------------------------------------------

struct page_holder {
	struct work_struct work;
	struct page *queued; // given to the LRU lists by the victim
	int ran_on;
};

static void hold_pages_on_cpu(struct work_struct *work)
{
	struct page_holder *h = container_of(work, struct page_holder, work);
	struct page *freed = alloc_page(GFP_KERNEL);

	h->ran_on = (int)raw_smp_processor_id();
	lru_cache_add(h->queued);
	// Freed here, the frame waits on this CPU's page list.
	if (freed)
		__free_page(freed);
}

// The dead CPU's LRU vector is listed, its page lists go back to the zones and its zone-counter
// differences are folded.
static void dead_cpu_page_caches_drained(struct ktest *t)
{
	static struct page_holder h;
	int victim = victim_cpu();
	struct zone *zone;

	if (victim < 0)
		return;
	h.queued = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, h.queued);
	h.ran_on = -1;
	INIT_WORK(&h.work, hold_pages_on_cpu);
	KTEST_EXPECT(t, queue_work_on(victim, system_wq, &h.work));
	flush_work(&h.work);
	KTEST_EXPECT_EQ(t, h.ran_on, victim);
	KTEST_EXPECT(t, !PageLRU(h.queued));
	KTEST_EXPECT_EQ(t, page_count(h.queued), 2);

	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
	KTEST_EXPECT(t, PageLRU(h.queued));
	KTEST_EXPECT_EQ(t, page_count(h.queued), 1);
	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, victim);
		int nonzero = 0;

		KTEST_EXPECT_EQ(t, p->pcp.count, 0);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			nonzero += p->vm_stat_diff[i] != 0;
		KTEST_EXPECT_EQ(t, nonzero, 0);
	}
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	put_page(h.queued);
}

KTEST_SUITE(hotplug,
	KTEST_CASE(dead_cpu_counter_delta_folded),
	KTEST_CASE(returned_cpu_differences_folded),
	KTEST_CASE(dead_cpu_timers_move),
	KTEST_CASE(dead_cpu_page_caches_drained),
	KTEST_CASE(down_up_refusals),
	KTEST_CASE(refused_down_rolls_back),
	KTEST_CASE(offline_online_moves_threads),
	KTEST_CASE(percpu_thread_parked_and_unparked),
	KTEST_CASE(irqs_move_off_dead_cpu),
	KTEST_CASE(calls_skip_offline_cpu),
	KTEST_CASE(work_for_offline_cpu_still_runs),
	KTEST_CASE(tlb_shootdown_follows_mm_cpumask));
