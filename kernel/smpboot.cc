// Per-CPU hot-plug threads (see <norvo/smpboot.h>): registration creates a parked, CPU-bound
// thread for every online CPU and unparks it; the thread loops running the descriptor's function
// while it has work. A CPU coming up gets its missing threads created before it starts and
// unparked once it is online; a CPU going down has them parked first. Also the pool of idle
// tasks prepared for the secondary CPUs.
//
// hotplug_threads (newest first) and each descriptor's threads are changed under
// smpboot_threads_lock; registration also holds hot-plug off, so the online set stays put.
#include <norvo/smpboot.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/cpumask.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/notifier.h>
#include <norvo/err.h>
#include <asm/percpu.h>

// Life of a thread as its own loop sees it: NONE until setup has run, then ACTIVE, PARKED after
// the park callback, and ACTIVE again after unpark. NONE must stay 0, because the zeroed
// allocation of smpboot_thread_data is what sets it.
enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	// Allocated by __smpboot_create_thread; once the thread is created, its loop owns the
	// structure and frees it on stop.
	struct smp_hotplug_thread *ht;
};

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

// ---- idle tasks -------------------------------------------------------------------------------

// Per CPU: the idle task prepared for it; filled once at boot, reused at every bring-up.
static DEFINE_PER_CPU(struct task_struct *, idle_threads);

// Returns an ERR_PTR, not NULL, when no task was prepared. The same task serves every bring-up, so
// init_idle() sets it up afresh on each call.
struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	init_idle(tsk, (int)cpu);
	return tsk;
}

// Must run on the boot CPU in the task that is to be its idle task; idle_threads_init() forks none
// for that CPU.
void __init idle_thread_set_boot_cpu(void)
{
	per_cpu(idle_threads, smp_processor_id()) = current;
}

static void __init idle_init(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (tsk)
		return;
	tsk = fork_idle((int)cpu);
	// On failure the slot stays NULL, which idle_thread_get() later reports as -ENOMEM.
	if (IS_ERR(tsk))
		pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
	else
		per_cpu(idle_threads, cpu) = tsk;
}

void __init idle_threads_init(void)
{
	int cpu, boot_cpu = (int)smp_processor_id();

	for_each_possible_cpu(cpu)
		if (cpu != boot_cpu)
			idle_init((unsigned int)cpu);
}

static int smpboot_thread_fn(void *data)
{
	struct smpboot_thread_data *td = (struct smpboot_thread_data *)data;
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		// The state is set before the conditions are tested, so a wake-up arriving between a test
		// and schedule() makes the thread runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			if (ht->cleanup)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			// A thread still in NONE parks without the callback, so park never runs before setup.
			// A new thread, created parked, goes NONE, setup, ACTIVE; a later take-down and return
			// add park, PARKED, unpark, ACTIVE.
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			// Start over after parking: stop has to be tested before any callback runs.
			continue;
		}

		BUG_ON(td->cpu != smp_processor_id());
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}

		// Whoever wakes the thread must first make thread_should_run() true, or it goes back to
		// sleep. thread_fn runs once per pass, so stop and park requests are noticed between
		// calls.
		if (!ht->thread_should_run(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	struct smpboot_thread_data *td;

	// A CPU that comes back still has its parked thread, so creation is skipped.
	if (tsk)
		return 0;
	td = (struct smpboot_thread_data *)kzalloc(sizeof(*td), GFP_KERNEL);
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	// This reference keeps the stored pointer valid even after the thread exits;
	// smpboot_destroy_threads() drops it.
	get_task_struct(tsk);
	*per_cpu_ptr(ht->store, cpu) = tsk;
	if (ht->create) {
		// The create callback may run only once the thread has really come to rest parked.
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	// Runs in the caller, before the thread can leave its parked state.
	if (ht->pre_unpark)
		ht->pre_unpark(cpu);
	kthread_unpark(tsk);
}

int smpboot_create_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	int ret = 0;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		// Threads already created stay in their stores, and a later attempt skips them.
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

void smpboot_unpark_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

// Oldest registration first: the reverse of unparking.
void smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
}

static int smpboot_thread_call(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;

	// Masking the frozen bit makes the suspend and resume variants act like the plain ones.
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		smpboot_unpark_threads(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block smpboot_thread_notifier = {
	.notifier_call = smpboot_thread_call,
	.priority = CPU_PRI_SMPBOOT,
};

void smpboot_thread_init(void)
{
	register_cpu_notifier(&smpboot_thread_notifier);
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	int cpu;

	// Possible rather than online CPUs, since an offline CPU can still own a parked thread.
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			*per_cpu_ptr(ht->store, cpu) = NULL;
		}
	}
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	int cpu, ret = 0;

	// Taken before the mutex, as in unregistration: hot-plug callbacks take the mutex themselves,
	// so the opposite order could deadlock.
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			// If CPU 2 fails after 0 and 1 succeeded, those two are stopped and their slots
			// cleared; the descriptor was never listed.
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
}
