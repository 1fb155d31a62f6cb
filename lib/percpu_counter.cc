// Per-CPU counters: adds touch only the local delta until it reaches the batch, then fold it into
// the shared count under the counter's lock.
//
// percpu_counters_lock protects the list of all counters (walked when a CPU dies); a counter's
// own lock nests inside it.
#include <norvo/percpu_counter.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/smp.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	int cpu;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

// The fold, in 64 bits: reached when the new delta is at the batch, or could not be formed in
// 32 bits. Preemption is off.
void percpu_counter_fold(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s64 count = __this_cpu_read(*fbc->counters) + amount;

	if (count >= batch || count <= -batch) {
		unsigned long flags;

		raw_spin_lock_irqsave(&fbc->lock, flags);
		fbc->count += count;
		// Subtracting the delta we folded (rather than clearing it) keeps what an interrupt
		// added on this CPU since we read it.
		__this_cpu_sub(*fbc->counters, (s32)(count - amount));
		raw_spin_unlock_irqrestore(&fbc->lock, flags);
	} else {
		this_cpu_add(*fbc->counters, (s32)amount);
	}
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;
	s64 ret;
	int cpu;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	ret = fbc->count;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			  struct lock_class_key *key)
{
	unsigned long flags;

	(void)key;
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = alloc_percpu_gfp(s32, gfp);
	if (!fbc->counters)
		return -ENOMEM;

	INIT_LIST_HEAD(&fbc->list);
	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_add(&fbc->list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	unsigned long flags;

	if (!fbc->counters)
		return;

	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_del(&fbc->list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	free_percpu(fbc->counters);
	fbc->counters = NULL;
}

static void compute_batch_value(void)
{
	int nr = num_online_cpus();

	percpu_counter_batch = max(32, nr * 2);
}

void percpu_counter_hotcpu_event(unsigned int cpu, bool dead)
{
	struct percpu_counter *fbc;

	compute_batch_value();
	if (!dead)
		return;

	spin_lock_irq(&percpu_counters_lock);
	list_for_each_entry(fbc, &percpu_counters, list) {
		s32 *pcount;
		unsigned long flags;

		raw_spin_lock_irqsave(&fbc->lock, flags);
		pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock_irqrestore(&fbc->lock, flags);
	}
	spin_unlock_irq(&percpu_counters_lock);
}

// Compares the counter with rhs: the plain read decides when it is further from rhs than its
// error can be, otherwise the exact sum.
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 error = (s64)batch * num_online_cpus();

	if (abs(count - rhs) > error)
		return count > rhs ? 1 : -1;

	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

static int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action,
					  void *hcpu)
{
	(void)nb;
	percpu_counter_hotcpu_event((unsigned int)(unsigned long)hcpu,
				    (action & ~CPU_TASKS_FROZEN) == CPU_DEAD);
	return NOTIFY_OK;
}

static int __init percpu_counter_startup(void)
{
	compute_batch_value();
	cpu_notifier(percpu_counter_hotcpu_callback, 0);
	return 0;
}
module_init(percpu_counter_startup);
