// Cross-CPU function calls: a function runs on other CPUs from their function-call IPI, the
// sender optionally waiting until it has run; and the boot-time bring-up of the other CPUs.
//
// Each CPU's call_single_queue is a lock-free list: senders push from any CPU, the owner detaches
// it whole with interrupts off. A csd belongs to its sender from the moment CSD_FLAG_LOCK is set
// until the target releases it (with release ordering); a sender reusing a per-CPU csd first
// waits for that release. cfd_data is used only by its own CPU with preemption off.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/init.h>
#include <norvo/irq_work.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/smpboot.h>
#include <asm/smp_ops.h>

struct call_function_data {
	struct call_single_data __percpu *csd;
	cpumask_t cpumask;
};

static DEFINE_PER_CPU_SHARED_ALIGNED(struct call_function_data, cfd_data);
static DEFINE_PER_CPU_SHARED_ALIGNED(struct llist_head, call_single_queue);
static DEFINE_PER_CPU_SHARED_ALIGNED(struct call_single_data, csd_data);

static void flush_smp_call_function_queue(bool warn_cpu_offline);

static int hotplug_cfd(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		cpumask_clear(&cfd->cpumask);
		if (!cfd->csd) {
			cfd->csd = (struct call_single_data __percpu *)alloc_percpu(
				struct call_single_data);
			if (!cfd->csd)
				return notifier_from_errno(-ENOMEM);
		}
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		free_percpu(cfd->csd);
		cfd->csd = NULL;
		break;
	case CPU_DYING:
		// Calls whose IPI has not arrived yet still run here before the CPU goes.
		flush_smp_call_function_queue(false);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hotplug_cfd_notifier = {
	.notifier_call = hotplug_cfd,
};

void __init call_function_init(void)
{
	void *cpu = (void *)(unsigned long)smp_processor_id();
	int i;

	for_each_possible_cpu(i)
		init_llist_head(&per_cpu(call_single_queue, i));
	hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, cpu);
	register_cpu_notifier(&hotplug_cfd_notifier);
}

static void csd_lock_wait(struct call_single_data *csd)
{
	while (smp_load_acquire(&csd->flags) & CSD_FLAG_LOCK)
		cpu_relax();
}

static void csd_lock(struct call_single_data *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	// The lock bit is seen before the csd's other fields are written.
	smp_wmb();
}

static void csd_unlock(struct call_single_data *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	// Pairs with the acquire in csd_lock_wait: the function's effects are seen first.
	smp_store_release(&csd->flags, 0u);
}

static int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func,
			       void *info)
{
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;

		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= (unsigned int)nr_cpu_ids || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	csd->func = func;
	csd->info = info;
	// An IPI already in flight will find the new entry.
	if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

void generic_smp_call_function_single_interrupt(void)
{
	flush_smp_call_function_queue(true);
}

static void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	static bool warned;
	struct call_single_data *csd, *csd_next;
	struct llist_node *entry;

	WARN_ON(!irqs_disabled());
	entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);

	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned &&
		     entry)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		llist_for_each_entry(csd, entry, llist)
			pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
	}

	llist_for_each_entry_safe(csd, csd_next, entry, llist) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;

		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			csd_unlock(csd);
			func(info);
		}
	}
	irq_work_run();
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	struct call_single_data csd_stack = { .llist = {}, .func = NULL, .info = NULL,
					      .flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS };
	struct call_single_data *csd;
	int this_cpu, err;

	this_cpu = get_cpu();
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);

	csd = &csd_stack;
	if (!wait) {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);
	put_cpu();
	return err;
}

int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
	int err;

	preempt_disable();
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	csd->flags = CSD_FLAG_LOCK;
	smp_wmb();
	err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu;
	int ret;

	cpu = get_cpu();
	if (cpumask_test_cpu((int)cpu, mask))
		goto call;
	// One memory node: the first online CPU of the mask is as near as any.
	cpu = (unsigned int)cpumask_any_and(mask, cpu_online_mask);
call:
	ret = smp_call_function_single((int)cpu, func, info, wait);
	put_cpu();
	return ret;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
			    bool wait)
{
	struct call_function_data *cfd;
	int cpu, next_cpu, this_cpu = (int)smp_processor_id();

	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress &&
		     system_state == SYSTEM_RUNNING);

	cpu = cpumask_first_and(mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
	if ((unsigned int)cpu >= (unsigned int)nr_cpu_ids)
		return;
	next_cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
	if (next_cpu == this_cpu)
		next_cpu = cpumask_next_and(next_cpu, mask, cpu_online_mask);
	if ((unsigned int)next_cpu >= (unsigned int)nr_cpu_ids) {
		smp_call_function_single(cpu, func, info, wait);
		return;
	}

	cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &cfd->cpumask);
	// The online set may have shrunk meanwhile.
	if (unlikely(cpumask_empty(&cfd->cpumask)))
		return;

	for_each_cpu(cpu, &cfd->cpumask) {
		struct call_single_data *csd = per_cpu_ptr(cfd->csd, cpu);

		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		llist_add(&csd->llist, &per_cpu(call_single_queue, cpu));
	}
	arch_send_call_function_ipi_mask(&cfd->cpumask);

	if (wait) {
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
	}
}

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
	return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;
	int ret;

	preempt_disable();
	ret = smp_call_function(func, info, wait);
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
	return ret;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	int cpu = get_cpu();

	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(cpu, mask)) {
		unsigned long flags;

		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	put_cpu();
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
		      bool wait, gfp_t)
{
	cpumask_t cpus;
	int cpu;

	// A CPU mask is one word here: it lives on the stack, and no allocation can fail.
	cpumask_clear(&cpus);
	preempt_disable();
	for_each_online_cpu(cpu)
		if (cond_func(cpu, info))
			cpumask_set_cpu((unsigned int)cpu, &cpus);
	on_each_cpu_mask(&cpus, func, info, wait);
	preempt_enable();
}

static void do_nothing(void *) {}

void kick_all_cpus_sync(void)
{
	// Every CPU takes the interrupt after the caller's stores.
	smp_mb();
	smp_call_function(do_nothing, NULL, 1);
}

void wake_up_all_idle_cpus(void)
{
	int cpu;

	preempt_disable();
	for_each_online_cpu(cpu) {
		if (cpu == (int)smp_processor_id())
			continue;
		wake_up_if_idle(cpu);
	}
	preempt_enable();
}

// ---- boot-time bring-up -----------------------------------------------------------------------

void smp_prepare_boot_cpu(void)
{
	smp_ops.smp_prepare_boot_cpu();
}

void smp_prepare_cpus(unsigned int max_cpus)
{
	smp_ops.smp_prepare_cpus(max_cpus);
}

void smp_cpus_done(unsigned int max_cpus)
{
	smp_ops.smp_cpus_done(max_cpus);
}

void __init smp_init(void)
{
	int cpu;

	idle_threads_init();
	smpboot_thread_init();
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up((unsigned int)cpu);
	}
	smp_announce();
	smp_cpus_done(setup_max_cpus);
}
