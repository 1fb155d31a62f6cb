// The lockup detectors. The soft-lockup detector gives every online CPU a periodic timer and a
// real-time thread, "watchdog/%u": the thread stamps the CPU's timestamp whenever it gets to run,
// and the timer reports the CPU when the stamp is older than twice watchdog_thresh seconds, which
// only a kernel loop that never reaches a scheduling point can cause.
//
// The timer is a timer-wheel timer pinned to its CPU, run from that CPU's timer softirq at the
// end of the tick interrupt: it sees the interrupted task as current, as a high-resolution timer
// would. The hard-lockup detector needs a per-CPU cycle counter that raises an NMI; without a
// performance-event layer none can be created, so it shuts itself down on the first CPU as the
// detector does whenever the counter is missing.
//
// Per-CPU state belongs to its CPU (timer and thread); watchdog_enabled changes by atomic bit
// operations and compare-and-exchange, since the NMI failure path clears bit 0 from a watchdog
// thread while a sysctl write may run. watchdog_proc_mutex serialises the writers.
#include <norvo/nmi.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/sched/clock.h>
#include <norvo/smpboot.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/time64.h>
#include <norvo/mutex.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/bitops.h>
#include <norvo/atomic.h>
#include <norvo/errno.h>
#include <asm/nmi.h>

unsigned long watchdog_enabled = NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED;
int watchdog_thresh = 10;
// The per-CPU threads are registered. File-local: the clock-source watchdog has a flag of this name.
static int watchdog_running;
unsigned int softlockup_panic;
int hardlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int watchdog_user_enabled;
int nmi_watchdog_enabled;
int soft_watchdog_enabled;

// The default period, 4 s in nanoseconds, already overflows 32 bits: it is computed in 64.
static u64 sample_period;
static unsigned long soft_lockup_nmi_warn;
static long cpu0_err;
static DEFINE_MUTEX(watchdog_proc_mutex);

static DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
static DEFINE_PER_CPU(struct task_struct *, softlockup_watchdog);
static DEFINE_PER_CPU(struct timer_list, watchdog_timer);
static DEFINE_PER_CPU(bool, softlockup_touch_sync);
static DEFINE_PER_CPU(bool, soft_watchdog_warn);
static DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
static DEFINE_PER_CPU(unsigned long, soft_lockup_hrtimer_cnt);
static DEFINE_PER_CPU(struct task_struct *, softlockup_task_ptr_saved);
static DEFINE_PER_CPU(bool, watchdog_nmi_touch);

// ---- Boot parameters ----

static int __init nowatchdog_setup(char *)
{
	watchdog_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

static int __init nosoftlockup_setup(char *)
{
	watchdog_enabled &= ~SOFT_WATCHDOG_ENABLED;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

static int __init softlockup_panic_setup(char *str)
{
	softlockup_panic = (unsigned int)simple_strtoul(str, NULL, 0);
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int __init softlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_softlockup_all_cpu_backtrace = !!simple_strtol(str, NULL, 0);
	return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

static int __init hardlockup_panic_setup(char *str)
{
	if (!strncmp(str, "panic", 5))
		hardlockup_panic = 1;
	else if (!strncmp(str, "nopanic", 7))
		hardlockup_panic = 0;
	else if (!strncmp(str, "0", 1))
		watchdog_enabled &= ~NMI_WATCHDOG_ENABLED;
	else if (!strncmp(str, "1", 1))
		watchdog_enabled |= NMI_WATCHDOG_ENABLED;
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

// ---- Timestamps ----

static int get_softlockup_thresh(void)
{
	return watchdog_thresh * 2;
}

// Roughly seconds: nanoseconds shifted by 30.
static unsigned long get_timestamp(void)
{
	return (unsigned long)(running_clock() >> 30);
}

static void set_sample_period(void)
{
	// A fifth of the soft threshold, so that the thread has five chances to run.
	sample_period = (u64)get_softlockup_thresh() * ((u64)NSEC_PER_SEC / 5);
}

u64 watchdog_sample_period(void)
{
	return sample_period;
}

static unsigned long sample_period_jiffies(void)
{
	unsigned long j = nsecs_to_jiffies(sample_period);

	return j ? j : 1;
}

static void __touch_watchdog(void)
{
	__this_cpu_write(watchdog_touch_ts, get_timestamp());
}

void touch_softlockup_watchdog(void)
{
	// 0 means touched: the next timer run stamps it afresh.
	raw_cpu_write(watchdog_touch_ts, 0);
}

void touch_all_softlockup_watchdogs(void)
{
	int cpu;

	for_each_online_cpu(cpu)
		per_cpu(watchdog_touch_ts, cpu) = 0;
}

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, 0);
}

void touch_nmi_watchdog(void)
{
	raw_cpu_write(watchdog_nmi_touch, true);
	touch_softlockup_watchdog();
}

void hardlockup_detector_disable(void)
{
	clear_bit(NMI_WATCHDOG_ENABLED_BIT, &watchdog_enabled);
}

static int is_softlockup(unsigned long touch_ts)
{
	unsigned long now = get_timestamp();

	if ((watchdog_enabled & SOFT_WATCHDOG_ENABLED) && watchdog_thresh &&
	    time_after(now, touch_ts + get_softlockup_thresh()))
		return (int)(now - touch_ts);
	return 0;
}

// ---- The hard-lockup detector's counter ----

// No performance-event layer can give a cycle counter with an overflow NMI.
static long watchdog_perf_event_create(int)
{
	return -EOPNOTSUPP;
}

static int watchdog_nmi_enable(unsigned int cpu)
{
	long err;

	if (!(watchdog_enabled & NMI_WATCHDOG_ENABLED))
		return 0;
	err = watchdog_perf_event_create((int)cpu);
	if (cpu == 0)
		cpu0_err = err;
	if (!err)
		return 0;

	// Without a counter on one CPU there is no hard-lockup detection anywhere.
	smp_mb__before_atomic();
	clear_bit(NMI_WATCHDOG_ENABLED_BIT, &watchdog_enabled);
	smp_mb__after_atomic();
	if (cpu > 0 && err == cpu0_err)
		return (int)err;
	if (err == -EOPNOTSUPP)
		pr_info("NMI watchdog: disabled (cpu%i): not supported (no LAPIC?)\n", cpu);
	else if (err == -ENOENT)
		pr_warn("NMI watchdog: disabled (cpu%i): hardware events not enabled\n", cpu);
	else
		pr_err("NMI watchdog: disabled (cpu%i): unable to create perf event: %ld\n", cpu, err);
	pr_info("NMI watchdog: Shutting down hard lockup detector on all cpus\n");
	return (int)err;
}

static void watchdog_nmi_disable(unsigned int cpu)
{
	if (cpu == 0)
		cpu0_err = 0;
}

void watchdog_nmi_enable_all(void)
{
	int cpu;

	mutex_lock(&watchdog_proc_mutex);
	if (watchdog_enabled & NMI_WATCHDOG_ENABLED)
		for_each_online_cpu(cpu)
			watchdog_nmi_enable(cpu);
	mutex_unlock(&watchdog_proc_mutex);
}

void watchdog_nmi_disable_all(void)
{
	int cpu;

	mutex_lock(&watchdog_proc_mutex);
	if (watchdog_running)
		for_each_online_cpu(cpu)
			watchdog_nmi_disable(cpu);
	mutex_unlock(&watchdog_proc_mutex);
}

// ---- The soft-lockup timer and thread ----

static void watchdog_timer_restart(struct timer_list *timer)
{
	mod_timer_pinned(timer, jiffies + sample_period_jiffies());
}

static void watchdog_timer_fn(unsigned long)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	struct timer_list *timer = this_cpu_ptr(&watchdog_timer);
	int duration;

	// What the NMI checks, and what wakes the thread.
	__this_cpu_inc(hrtimer_interrupts);
	wake_up_process(__this_cpu_read(softlockup_watchdog));
	watchdog_timer_restart(timer);

	if (touch_ts == 0) {
		if (unlikely(__this_cpu_read(softlockup_touch_sync))) {
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		__touch_watchdog();
		return;
	}

	duration = is_softlockup(touch_ts);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return;
	}

	// Reported already: only a different task hogging the CPU starts a new threshold.
	if (__this_cpu_read(soft_watchdog_warn)) {
		if (__this_cpu_read(softlockup_task_ptr_saved) != current) {
			__this_cpu_write(soft_watchdog_warn, false);
			__touch_watchdog();
		}
		return;
	}

	if (sysctl_softlockup_all_cpu_backtrace &&
	    test_and_set_bit(0, &soft_lockup_nmi_warn)) {
		// Another CPU's report shows this one's stack too.
		__this_cpu_write(soft_watchdog_warn, true);
		return;
	}

	pr_emerg("NMI watchdog: BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n",
		 smp_processor_id(), duration, current->comm, current->pid);
	__this_cpu_write(softlockup_task_ptr_saved, current);
	// The timer runs at the end of the interrupt, on the interrupted task's stack: the trace
	// shows where it was.
	dump_stack();
	if (sysctl_softlockup_all_cpu_backtrace) {
		// This CPU's stack is shown above; the others show theirs.
		arch_trigger_all_cpu_backtrace(false);
		smp_mb__before_atomic();
		clear_bit(0, &soft_lockup_nmi_warn);
		smp_mb__after_atomic();
	}

	add_taint(TAINT_SOFTLOCKUP, LOCKDEP_STILL_OK);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	__this_cpu_write(soft_watchdog_warn, true);
}

static void watchdog_set_prio(unsigned int policy, unsigned int prio)
{
	struct sched_param param = { .sched_priority = (int)prio };

	sched_setscheduler_nocheck(current, (int)policy, &param);
}

// (Re)starts the CPU's timer with the current period; any CPU may do it for any other.
static void watchdog_timer_start(int cpu)
{
	struct timer_list *timer = per_cpu_ptr(&watchdog_timer, cpu);

	del_timer_sync(timer);
	timer->expires = jiffies + sample_period_jiffies();
	add_timer_on(timer, cpu);
}

static void watchdog_enable(unsigned int cpu)
{
	watchdog_nmi_enable(cpu);
	watchdog_timer_start((int)cpu);
	watchdog_set_prio(SCHED_FIFO, MAX_RT_PRIO - 1);
	__touch_watchdog();
}

static void watchdog_disable(unsigned int cpu)
{
	watchdog_set_prio(SCHED_NORMAL, 0);
	del_timer_sync(per_cpu_ptr(&watchdog_timer, cpu));
	watchdog_nmi_disable(cpu);
}

static void watchdog_cleanup(unsigned int cpu, bool online)
{
	watchdog_disable(cpu);
	(void)online;
}

static int watchdog_should_run(unsigned int)
{
	return __this_cpu_read(hrtimer_interrupts) != __this_cpu_read(soft_lockup_hrtimer_cnt);
}

static void watchdog(unsigned int cpu)
{
	__this_cpu_write(soft_lockup_hrtimer_cnt, __this_cpu_read(hrtimer_interrupts));
	__touch_watchdog();
	// Another CPU failed to create its counter: release this one's.
	if (!(watchdog_enabled & NMI_WATCHDOG_ENABLED))
		watchdog_nmi_disable(cpu);
}

static struct smp_hotplug_thread watchdog_threads = {
	.store = &softlockup_watchdog,
	.thread_should_run = watchdog_should_run,
	.thread_fn = watchdog,
	.setup = watchdog_enable,
	.cleanup = watchdog_cleanup,
	.park = watchdog_disable,
	.unpark = watchdog_enable,
	.thread_comm = "watchdog/%u",
};

// ---- Switching ----

// Restarts every online CPU's timer with the current period, so that a new period or switch
// takes effect at once. The wheel arms a timer on any CPU, so no cross-CPU call is needed.
// Each CPU's timestamp is touched as well: a thread that last ran under a longer period may
// be further back than the new threshold, and an idle CPU would be reported at the first tick.
static void update_watchdog_all_cpus(void)
{
	int cpu;

	for_each_online_cpu(cpu) {
		WRITE_ONCE(per_cpu(watchdog_touch_ts, cpu), 0);
		watchdog_nmi_disable(cpu);
		watchdog_timer_start(cpu);
		watchdog_nmi_enable(cpu);
	}
}

static int watchdog_enable_all_cpus(void)
{
	int err = 0;

	if (!watchdog_running) {
		err = smpboot_register_percpu_thread(&watchdog_threads);
		if (err)
			pr_err("NMI watchdog: Failed to create watchdog threads, disabled\n");
		else
			watchdog_running = 1;
	} else {
		update_watchdog_all_cpus();
	}
	return err;
}

static void watchdog_disable_all_cpus(void)
{
	if (watchdog_running) {
		watchdog_running = 0;
		smpboot_unregister_percpu_thread(&watchdog_threads);
	}
}

int proc_watchdog_update(void)
{
	if (watchdog_enabled && watchdog_thresh)
		return watchdog_enable_all_cpus();
	watchdog_disable_all_cpus();
	return 0;
}

static int zero;
static int one = 1;
static int sixty = 60;

// The three switches share this: `which' holds the bits of watchdog_enabled the file controls.
static int proc_watchdog_common(int which, struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	int err, old, new_;
	int *watchdog_param = (int *)table->data;
	struct ctl_table tmp = *table;

	tmp.extra1 = &zero;
	tmp.extra2 = &one;
	mutex_lock(&watchdog_proc_mutex);
	if (!write) {
		*watchdog_param = (watchdog_enabled & (unsigned long)which) != 0;
		err = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
		goto out;
	}
	err = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (err)
		goto out;
	// The NMI failure path may clear bit 0 meanwhile.
	do {
		old = (int)READ_ONCE(watchdog_enabled);
		new_ = *watchdog_param ? old | which : old & ~which;
	} while (cmpxchg(&watchdog_enabled, (unsigned long)old, (unsigned long)new_) !=
		 (unsigned long)old);
	err = proc_watchdog_update();
	if (err)
		watchdog_enabled = (unsigned long)old;
out:
	mutex_unlock(&watchdog_proc_mutex);
	return err;
}

int proc_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return proc_watchdog_common(NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED, table, write,
				    buffer, lenp, ppos);
}

int proc_nmi_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		      loff_t *ppos)
{
	return proc_watchdog_common(NMI_WATCHDOG_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_soft_watchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		       loff_t *ppos)
{
	return proc_watchdog_common(SOFT_WATCHDOG_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_watchdog_thresh(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err, old;
	struct ctl_table tmp = *table;

	tmp.extra1 = &zero;
	tmp.extra2 = &sixty;
	mutex_lock(&watchdog_proc_mutex);
	old = READ_ONCE(watchdog_thresh);
	err = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (err || !write)
		goto out;
	set_sample_period();
	err = proc_watchdog_update();
	if (err) {
		watchdog_thresh = old;
		set_sample_period();
	}
out:
	mutex_unlock(&watchdog_proc_mutex);
	return err;
}

// ---- Start-up ----

// Runs before the other CPUs come up; their threads follow them through CPU hot-plug.
void __init lockup_detector_init(void)
{
	int cpu;

	// Set up once: the timers are restarted and deleted from any CPU, also before a CPU's thread
	// first ran.
	for_each_possible_cpu(cpu)
		setup_timer(per_cpu_ptr(&watchdog_timer, cpu), watchdog_timer_fn, 0);
	set_sample_period();
	if (watchdog_enabled)
		watchdog_enable_all_cpus();
}

static int __init lockup_detector_initcall(void)
{
	lockup_detector_init();
	return 0;
}
early_initcall(lockup_detector_initcall);
