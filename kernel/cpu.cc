// CPU hot-plug: the masks of possible, present, online and active CPUs and the state machine that
// moves a CPU between them, the notifier chain of CPU events, and the reader side that holds
// hot-plug off.
//
// Lock order: cpu_add_remove_lock -> cpu_hotplug.lock (the writer keeps it for the whole
// operation) -> the callbacks' own locks. cpu_add_remove_lock protects cpu_chain,
// cpu_hotplug_disabled and frozen_cpus. The masks change by atomic bit operations; the per-CPU
// hot-plug state by exchange and compare-and-exchange, since the dying CPU and the waiting one
// update it concurrently.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/init.h>
#include <norvo/cmdline.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/mutex.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/smpboot.h>
#include <norvo/stop_machine.h>
#include <norvo/wait.h>
#include <norvo/atomic.h>
#include <norvo/tick.h>
#include <asm/percpu.h>
#include <asm/smp_ops.h>
#include <asm/mmu_context.h>
#include <norvo/clockchips.h>
#include <norvo/oom.h>
#include <norvo/rcutree.h>

// Every CPU number is a valid one until prefill_possible_map counts the CPUs; the boot CPU is in
// each mask from the start.
int nr_cpu_ids = NR_CPUS;
EXPORT_SYMBOL(nr_cpu_ids);
unsigned long cpu_possible_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
EXPORT_SYMBOL(cpu_possible_bits);
unsigned long cpu_present_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
unsigned long cpu_online_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
unsigned long cpu_active_bits[BITS_TO_LONGS(NR_CPUS)] = { 1 };
unsigned long frozen_cpus_bits[1];

unsigned int setup_max_cpus = NR_CPUS;

void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, to_cpumask(cpu_possible_bits));
	else
		cpumask_clear_cpu((int)cpu, to_cpumask(cpu_possible_bits));
}

void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, to_cpumask(cpu_present_bits));
	else
		cpumask_clear_cpu((int)cpu, to_cpumask(cpu_present_bits));
}

// Coming online makes a CPU active too; going offline leaves the active bit to the caller, who
// cleared it earlier (before the scheduler's last look).
void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		cpumask_set_cpu(cpu, to_cpumask(cpu_online_bits));
		cpumask_set_cpu(cpu, to_cpumask(cpu_active_bits));
	} else {
		cpumask_clear_cpu((int)cpu, to_cpumask(cpu_online_bits));
	}
}

void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, to_cpumask(cpu_active_bits));
	else
		cpumask_clear_cpu((int)cpu, to_cpumask(cpu_active_bits));
}

void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(to_cpumask(cpu_present_bits), src);
}

void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(to_cpumask(cpu_possible_bits), src);
}

void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(to_cpumask(cpu_online_bits), src);
}

// ---- boot parameters --------------------------------------------------------------------------

static int __init nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
	get_option(&str, (int *)&setup_max_cpus);
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
	int nr_cpus;

	get_option(&str, &nr_cpus);
	if (nr_cpus > 0 && nr_cpus < nr_cpu_ids)
		nr_cpu_ids = nr_cpus;
	return 0;
}
early_param("nr_cpus", nrcpus);

// ---- the notifier chain -----------------------------------------------------------------------

static DEFINE_MUTEX(cpu_add_remove_lock);
static RAW_NOTIFIER_HEAD(cpu_chain);
static int cpu_hotplug_disabled;

void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}

int register_cpu_notifier(struct notifier_block *nb)
{
	int ret;

	cpu_maps_update_begin();
	ret = raw_notifier_chain_register(&cpu_chain, nb);
	cpu_maps_update_done();
	return ret;
}

int __register_cpu_notifier(struct notifier_block *nb)
{
	return raw_notifier_chain_register(&cpu_chain, nb);
}

void unregister_cpu_notifier(struct notifier_block *nb)
{
	cpu_maps_update_begin();
	raw_notifier_chain_unregister(&cpu_chain, nb);
	cpu_maps_update_done();
}

void __unregister_cpu_notifier(struct notifier_block *nb)
{
	raw_notifier_chain_unregister(&cpu_chain, nb);
}

int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int ret = __raw_notifier_call_chain(&cpu_chain, val, v, nr_to_call, nr_calls);

	return notifier_to_errno(ret);
}

int cpu_notify(unsigned long val, void *v)
{
	return __cpu_notify(val, v, -1, NULL);
}

void cpu_notify_nofail(unsigned long val, void *v)
{
	BUG_ON(cpu_notify(val, v));
}

void notify_cpu_starting(unsigned int cpu)
{
	unsigned long val = CPU_STARTING;

	if (cpumask_test_cpu((int)cpu, to_cpumask(frozen_cpus_bits)))
		val = CPU_STARTING | CPU_TASKS_FROZEN;
	cpu_notify(val, (void *)(unsigned long)cpu);
}

// ---- holding hot-plug off ---------------------------------------------------------------------

static struct {
	struct task_struct *active_writer;
	wait_queue_head_t wq;
	struct mutex lock;
	atomic_t refcount;
} cpu_hotplug = {
	.active_writer = NULL,
	.wq = __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
	.lock = __MUTEX_INITIALIZER(cpu_hotplug.lock),
	.refcount = ATOMIC_INIT(0),
};

void get_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	atomic_inc(&cpu_hotplug.refcount);
	mutex_unlock(&cpu_hotplug.lock);
}

bool try_get_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return true;
	if (!mutex_trylock(&cpu_hotplug.lock))
		return false;
	atomic_inc(&cpu_hotplug.refcount);
	mutex_unlock(&cpu_hotplug.lock);
	return true;
}

void put_online_cpus(void)
{
	int refcount;

	if (cpu_hotplug.active_writer == current)
		return;
	refcount = atomic_dec_return(&cpu_hotplug.refcount);
	if (WARN_ON(refcount < 0))
		atomic_inc(&cpu_hotplug.refcount);
	if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq))
		wake_up(&cpu_hotplug.wq);
}

void cpu_hotplug_begin(void)
{
	DEFINE_WAIT(wait);

	cpu_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.lock);
		prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (likely(!atomic_read(&cpu_hotplug.refcount)))
			break;
		mutex_unlock(&cpu_hotplug.lock);
		schedule();
	}
	finish_wait(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done(void)
{
	cpu_hotplug.active_writer = NULL;
	mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled = 1;
	cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled = 0;
	cpu_maps_update_done();
}

// ---- the death handshake ----------------------------------------------------------------------

// Every CPU starts as if it had died and been waited for, so that its first bring-up passes
// cpu_check_up_prepare like any later one.
static DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_POST_DEAD);

int cpu_report_state(int cpu)
{
	return atomic_read(&per_cpu(cpu_hotplug_state, cpu));
}

int cpu_check_up_prepare(unsigned int cpu)
{
	switch (atomic_read(&per_cpu(cpu_hotplug_state, cpu))) {
	case CPU_POST_DEAD:
		atomic_set(&per_cpu(cpu_hotplug_state, cpu), CPU_UP_PREPARE);
		return 0;
	case CPU_DEAD_FROZEN:
		// Died after its death timed out: the architecture may restart it.
		return -EBUSY;
	case CPU_BROKEN:
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(unsigned int cpu)
{
	(void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_ONLINE);
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	unsigned long deadline = jiffies + (unsigned long)seconds * HZ;
	int oldstate;
	bool ret = true;

	if (atomic_read(&per_cpu(cpu_hotplug_state, cpu)) == CPU_DEAD)
		goto update_state;
	udelay(5);
	// The dying CPU reports a few instructions after the take-down saw it park, so this polls
	// (giving the CPU away when asked) rather than sleeping in jiffies: a sleep would never end
	// while the tick does not run, and the budget counts jiffies either way.
	while (atomic_read(&per_cpu(cpu_hotplug_state, cpu)) != CPU_DEAD) {
		if (time_after(jiffies, deadline))
			break;
		cpu_relax();
		cond_resched();
	}
update_state:
	oldstate = atomic_read(&per_cpu(cpu_hotplug_state, cpu));
	if (oldstate == CPU_DEAD) {
		smp_mb();
		atomic_set(&per_cpu(cpu_hotplug_state, cpu), CPU_POST_DEAD);
	} else {
		// Too late: the CPU is broken until it reports, and then only the architecture knows.
		while (atomic_cmpxchg(&per_cpu(cpu_hotplug_state, cpu), oldstate, CPU_BROKEN) !=
		       oldstate)
			oldstate = atomic_read(&per_cpu(cpu_hotplug_state, cpu));
		ret = false;
	}
	return ret;
}

bool cpu_report_death(void)
{
	int oldstate, newstate;
	int cpu = (int)smp_processor_id();

	do {
		oldstate = atomic_read(&per_cpu(cpu_hotplug_state, cpu));
		newstate = oldstate != CPU_BROKEN ? CPU_DEAD : CPU_DEAD_FROZEN;
	} while (atomic_cmpxchg(&per_cpu(cpu_hotplug_state, cpu), oldstate, newstate) != oldstate);
	return newstate == CPU_DEAD;
}

// ---- bringing a CPU up ------------------------------------------------------------------------

static int _cpu_up(unsigned int cpu, int tasks_frozen)
{
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	void *hcpu = (void *)(unsigned long)cpu;
	struct task_struct *idle;
	int ret, nr_calls = 0;

	cpu_hotplug_begin();
	if (cpu_online(cpu) || !cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	idle = idle_thread_get(cpu);
	if (IS_ERR(idle)) {
		ret = (int)PTR_ERR(idle);
		goto out;
	}
	ret = smpboot_create_threads(cpu);
	if (ret)
		goto out;

	ret = __cpu_notify(CPU_UP_PREPARE | mod, hcpu, -1, &nr_calls);
	if (ret) {
		nr_calls--;
		pr_warn("%s: attempt to bring up CPU %u failed\n", __func__, cpu);
		goto out_notify;
	}
	ret = __cpu_up(cpu, idle);
	if (ret)
		goto out_notify;
	BUG_ON(!cpu_online(cpu));
	cpu_notify(CPU_ONLINE | mod, hcpu);
out_notify:
	if (ret)
		__cpu_notify(CPU_UP_CANCELED | mod, hcpu, nr_calls, NULL);
out:
	cpu_hotplug_done();
	return ret;
}

int cpu_up(unsigned int cpu)
{
	int err = 0;

	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n",
		       cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	if (cpu_hotplug_disabled) {
		err = -EBUSY;
		goto out;
	}
	err = _cpu_up(cpu, 0);
out:
	cpu_maps_update_done();
	return err;
}

// ---- taking a CPU down ------------------------------------------------------------------------

// Set by the dead CPU's idle task once it no longer runs anything; the CPU driving the take-down
// spins on it before killing the CPU.
static DEFINE_PER_CPU(bool, cpu_dead_idle);

// The idle loop of a CPU that went offline: RCU stops expecting anything of it, the take-down
// learns it is parked, and the CPU stays in the architecture's dead loop until restarted.
void cpu_die_idle(void)
{
	int cpu = (int)smp_processor_id();

	rcu_cpu_notify(NULL, CPU_DYING_IDLE, (void *)(unsigned long)cpu);
	smp_mb();
	this_cpu_write(cpu_dead_idle, true);
	arch_cpu_idle_dead();
}

struct take_cpu_down_param {
	unsigned long mod;
	void *hcpu;
};

// Runs on the CPU going down with every other CPU spinning, interrupts off everywhere.
static int take_cpu_down(void *_param)
{
	struct take_cpu_down_param *param = (struct take_cpu_down_param *)_param;
	int err;

	err = __cpu_disable();
	if (err < 0)
		return err;
	cpu_notify(CPU_DYING | param->mod, param->hcpu);
	// Jiffies and the wall clock must not stop with this CPU's tick.
	tick_handover_do_timer();
	// The stopper is the one task left here: it parks itself after this function returns.
	stop_machine_park(smp_processor_id());
	return 0;
}

static void check_for_tasks(int dead_cpu)
{
	struct task_struct *g, *p;

	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			if (!p->on_rq || task_cpu(p) != (unsigned int)dead_cpu)
				continue;
			pr_warn("Task %s (pid=%d) is on cpu %d (state=%ld, flags=%x)\n", p->comm,
				p->pid, dead_cpu, p->state, p->flags);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
}

static int quiescent_noop(void *)
{
	return 0;
}

// A scheduler-flavour grace period: once every online CPU has switched to its stopper, every
// section that ran with preemption off before has ended. Unlike synchronize_sched it needs no
// tick on the other CPUs to notice their quiescent states.
static void sched_quiescent_pass(void)
{
	stop_cpus(cpu_online_mask, quiescent_noop, NULL);
}

static int _cpu_down(unsigned int cpu, int tasks_frozen)
{
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	void *hcpu = (void *)(unsigned long)cpu;
	struct take_cpu_down_param tcd_param = { .mod = mod, .hcpu = hcpu };
	int err, nr_calls = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_online(cpu))
		return -EINVAL;

	cpu_hotplug_begin();
	err = __cpu_notify(CPU_DOWN_PREPARE | mod, hcpu, -1, &nr_calls);
	if (err) {
		nr_calls--;
		__cpu_notify(CPU_DOWN_FAILED | mod, hcpu, nr_calls, NULL);
		pr_warn("%s: attempt to take down CPU %u failed\n", __func__, cpu);
		goto out_release;
	}

	// Whoever placed a task by the active mask before the notifier cleared this CPU's bit has
	// finished once a scheduler grace period has passed; from then on nothing new lands here.
	sched_quiescent_pass();
	smpboot_park_threads(cpu);

	err = __stop_machine(take_cpu_down, &tcd_param, cpumask_of(cpu));
	if (err) {
		smpboot_unpark_threads(cpu);
		cpu_notify_nofail(CPU_DOWN_FAILED | mod, hcpu);
		goto out_release;
	}
	BUG_ON(cpu_online(cpu));

	// The stopper has parked; the idle task tells us when it has left the scheduler for good.
	while (!per_cpu(cpu_dead_idle, cpu))
		cpu_relax();
	smp_mb();
	per_cpu(cpu_dead_idle, cpu) = false;

	// A broadcast device serving the other CPUs may have had its interrupt routed to this one.
	hotplug_cpu__broadcast_tick_pull((int)cpu);
	__cpu_die(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	cpu_notify_nofail(CPU_DEAD | mod, hcpu);
	check_for_tasks((int)cpu);

out_release:
	cpu_hotplug_done();
	if (!err)
		cpu_notify_nofail(CPU_POST_DEAD | mod, hcpu);
	return err;
}

int cpu_down(unsigned int cpu)
{
	int err;

	cpu_maps_update_begin();
	if (cpu_hotplug_disabled) {
		err = -EBUSY;
		goto out;
	}
	err = _cpu_down(cpu, 0);
out:
	cpu_maps_update_done();
	return err;
}

// ---- suspend and resume -----------------------------------------------------------------------

int disable_nonboot_cpus(void)
{
	int cpu, first_cpu, error = 0;

	cpu_maps_update_begin();
	first_cpu = (int)cpumask_first(cpu_online_mask);
	cpumask_clear(to_cpumask(frozen_cpus_bits));
	pr_info("Disabling non-boot CPUs ...\n");
	for_each_online_cpu(cpu) {
		if (cpu == first_cpu)
			continue;
		error = _cpu_down((unsigned int)cpu, 1);
		if (!error) {
			cpumask_set_cpu((unsigned int)cpu, to_cpumask(frozen_cpus_bits));
		} else {
			pr_err("Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
	}
	if (!error) {
		BUG_ON(num_online_cpus() > 1);
		// Nobody may bring a CPU up behind the suspend sequence's back.
		cpu_hotplug_disabled = 1;
	} else {
		pr_err("Non-boot CPUs are not disabled\n");
	}
	cpu_maps_update_done();
	return error;
}

void enable_nonboot_cpus(void)
{
	int cpu, error;

	cpu_maps_update_begin();
	cpu_hotplug_disabled = 0;
	if (cpumask_empty(to_cpumask(frozen_cpus_bits)))
		goto out;
	pr_info("Enabling non-boot CPUs ...\n");
	arch_enable_nonboot_cpus_begin();
	for_each_cpu(cpu, to_cpumask(frozen_cpus_bits)) {
		error = _cpu_up((unsigned int)cpu, 1);
		if (!error) {
			pr_info("CPU%d is up\n", cpu);
			continue;
		}
		pr_warn("Error taking CPU%d up: %d\n", cpu, error);
	}
	arch_enable_nonboot_cpus_end();
	cpumask_clear(to_cpumask(frozen_cpus_bits));
out:
	cpu_maps_update_done();
}

// Address spaces keep the dead CPU in their masks (a CPU leaves a mask only by leaving lazy mode,
// which a dead CPU never does): clear it, so that no flush is ever sent its way.
void clear_tasks_mm_cpumask(int cpu)
{
	struct task_struct *p;

	WARN_ON(cpu_online(cpu));
	rcu_read_lock();
	for_each_process(p) {
		struct task_struct *t = find_lock_task_mm(p);

		if (!t)
			continue;
		cpumask_clear_cpu(cpu, mm_cpumask(t->mm));
		task_unlock(t);
	}
	rcu_read_unlock();
}
