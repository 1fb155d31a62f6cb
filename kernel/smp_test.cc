// Many CPUs at work: cross-CPU function calls to one, many and every CPU, irq_work here, there
// and from an NMI, the CPU stopper and stop-machine, TLB shootdown, remote wake-ups and the
// migration of a running thread. With one CPU online the cases check the local roads only.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/printk.h>
#include <norvo/atomic.h>
#include <norvo/completion.h>
#include <norvo/cpu.h>
#include <norvo/gfp.h>
#include <norvo/irq_work.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/smpboot.h>
#include <norvo/percpu.h>
#include <norvo/stop_machine.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <norvo/ktest_task.h>

// Polls until cond() holds, giving the CPU away now and then so that a thread on this CPU can
// make the progress awaited; gives up after a bound of polls (no tick may be running).
template <typename F>
static bool wait_for(F cond)
{
	for (unsigned long i = 0; i < 20000000; i++) {
		if (cond())
			return true;
		if (!(i % 64) && !preempt_count() && !irqs_disabled())
			yield();
		cpu_relax();
	}
	return false;
}

// Keeps the suite's thread on its CPU: without a tick nothing pre-empts a spinning thread, so a
// thread under test must never share the suite's CPU.
static cpumask_t saved_allowed;

static int pin_self(void)
{
	int me;

	cpumask_copy(&saved_allowed, &current->cpus_allowed);
	preempt_disable();
	me = (int)smp_processor_id();
	preempt_enable();
	// Still running where it was asked to stay, or moved there by the call itself.
	if (set_cpus_allowed_ptr(current, cpumask_of(me)))
		return -1;
	return (int)raw_smp_processor_id();
}

static void unpin_self(void)
{
	set_cpus_allowed_ptr(current, &saved_allowed);
}

// An online CPU other than the caller's, or -1.
static int other_cpu(void)
{
	int me = (int)raw_smp_processor_id(), cpu;

	for_each_online_cpu(cpu)
		if (cpu != me)
			return cpu;
	return -1;
}

// ---- cross-CPU calls --------------------------------------------------------------------------

struct call_record {
	int ran_on;
	bool irqs_off;
};
static struct call_record records[NR_CPUS];
static atomic_t hits[NR_CPUS];

static void record_call(void *info)
{
	struct call_record *r = &((struct call_record *)info)[raw_smp_processor_id()];

	r->ran_on = (int)raw_smp_processor_id();
	r->irqs_off = irqs_disabled();
}

static void count_hit(void *)
{
	atomic_inc(&hits[raw_smp_processor_id()]);
}

static void clear_hits(void)
{
	for (auto &h : hits)
		atomic_set(&h, 0);
}

// Each online CPU, the caller's included, runs the function itself with interrupts off; a CPU
// that is not online refuses with -ENXIO and runs nothing.
static void call_single_each_cpu(struct ktest *t)
{
	int cpu;

	memset(records, 0xff, sizeof(records));
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, record_call, records, 1), 0);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, records[cpu].ran_on, cpu);
		KTEST_EXPECT(t, records[cpu].irqs_off);
	}

	static const int refused[] = { NR_CPUS - 1, NR_CPUS, -1 };
	clear_hits();
	for (int c : refused) {
		if (c >= 0 && c < NR_CPUS && cpu_online(c))
			continue;
		KTEST_EXPECT_EQ(t, smp_call_function_single(c, count_hit, NULL, 1), -ENXIO);
	}
	for (auto &h : hits)
		KTEST_EXPECT_EQ(t, atomic_read(&h), 0);

	// Without waiting: the per-CPU csd is reused at once, one call after another.
	for (int round = 0; round < 50; round++)
		for_each_online_cpu(cpu)
			KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, count_hit, NULL, 0), 0);
	KTEST_EXPECT(t, wait_for([] {
		int c;
		for_each_online_cpu(c)
			if (atomic_read(&hits[c]) != 50)
				return false;
		return true;
	}));
}

// Every other online CPU runs the function exactly once, with or without waiting; on_each_cpu
// runs it here too, and a mask of only the caller calls nobody.
static void call_many_and_all(struct ktest *t)
{
	int cpu, me;

	clear_hits();
	on_each_cpu(count_hit, NULL, 1);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&hits[cpu]), 1);

	clear_hits();
	preempt_disable();
	me = (int)smp_processor_id();
	smp_call_function(count_hit, NULL, 0);
	preempt_enable();
	KTEST_EXPECT(t, wait_for([] {
		int c, sum = 0;
		for_each_online_cpu(c)
			sum += atomic_read(&hits[c]);
		return sum == (int)num_online_cpus() - 1;
	}));
	KTEST_EXPECT_EQ(t, atomic_read(&hits[me]), 0);

	clear_hits();
	preempt_disable();
	me = (int)smp_processor_id();
	smp_call_function_many(cpumask_of(me), count_hit, NULL, true);
	preempt_enable();
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&hits[cpu]), 0);

	// kick_all_cpus_sync returns only once every other CPU took the interrupt.
	kick_all_cpus_sync();
}

// ---- irq_work ---------------------------------------------------------------------------------

static atomic_t work_runs;
static int work_cpu;
static bool work_in_hardirq;

static void note_work(struct irq_work *)
{
	work_cpu = (int)raw_smp_processor_id();
	work_in_hardirq = in_irq();
	atomic_inc(&work_runs);
}

// Queued here it runs from this CPU's own interrupt; a pending item is not queued twice; queued
// on another CPU it runs there.
static void irq_work_here_and_there(struct ktest *t)
{
	static struct irq_work w;
	int me, other;

	init_irq_work(&w, note_work);
	atomic_set(&work_runs, 0);
	local_irq_disable();
	me = (int)smp_processor_id();
	KTEST_EXPECT(t, irq_work_queue(&w));
	KTEST_EXPECT(t, !irq_work_queue(&w));
	KTEST_EXPECT_EQ(t, atomic_read(&work_runs), 0);
	local_irq_enable();
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&work_runs) == 1; }));
	KTEST_EXPECT_EQ(t, work_cpu, me);
	KTEST_EXPECT(t, work_in_hardirq);
	irq_work_sync(&w);

	preempt_disable();
	other = other_cpu();
	if (other >= 0)
		KTEST_EXPECT(t, irq_work_queue_on(&w, other));
	preempt_enable();
	if (other >= 0) {
		KTEST_EXPECT(t, wait_for([] { return atomic_read(&work_runs) == 2; }));
		KTEST_EXPECT_EQ(t, work_cpu, other);
		irq_work_sync(&w);
	}
}

static struct irq_work nmi_work;
static atomic_t nmi_armed, nmi_seen;
static bool nmi_context_seen;

static int ktest_smp_nmi(unsigned int, struct pt_regs *)
{
	if (!atomic_xchg(&nmi_armed, 0))
		return NMI_DONE;
	nmi_context_seen = in_nmi();
	irq_work_queue(&nmi_work);
	atomic_inc(&nmi_seen);
	return NMI_HANDLED;
}

// An NMI sent to this CPU reaches its handler, and irq_work queued there runs afterwards.
static void nmi_to_self_queues_irq_work(struct ktest *t)
{
	init_irq_work(&nmi_work, note_work);
	atomic_set(&work_runs, 0);
	atomic_set(&nmi_seen, 0);
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, ktest_smp_nmi, 0, "ktest_smp") == 0);
	atomic_set(&nmi_armed, 1);
	apic->send_IPI_self(NMI_VECTOR);
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&nmi_seen) == 1; }));
	KTEST_EXPECT(t, nmi_context_seen);
	KTEST_EXPECT(t, wait_for([] { return atomic_read(&work_runs) == 1; }));
	irq_work_sync(&nmi_work);
	unregister_nmi_handler(NMI_LOCAL, "ktest_smp");
}

// ---- the stopper and stop-machine -------------------------------------------------------------

static int note_stopper(void *info)
{
	struct call_record *r = &((struct call_record *)info)[raw_smp_processor_id()];

	r->ran_on = (int)raw_smp_processor_id();
	// Run by the CPU's own stopper thread (the flag's second use).
	r->irqs_off = !strncmp(current->comm, "migration/", 10);
	return (int)raw_smp_processor_id() + 100;
}

static void stop_one_cpu_each(struct ktest *t)
{
	int cpu;

	memset(records, 0xff, sizeof(records));
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, stop_one_cpu((unsigned int)cpu, note_stopper, records), cpu + 100);
		KTEST_EXPECT_EQ(t, records[cpu].ran_on, cpu);
		KTEST_EXPECT(t, records[cpu].irqs_off);
	}
}

static atomic_t arrived;
static bool spun_with_irqs_off[NR_CPUS];

// Runs on every online CPU at once: none may return before all arrived, so every CPU is held
// inside stop-machine together, each with interrupts off.
static int all_cpus_meet(void *)
{
	spun_with_irqs_off[raw_smp_processor_id()] = irqs_disabled();
	atomic_inc(&arrived);
	while (atomic_read(&arrived) < (int)num_online_cpus())
		cpu_relax();
	return 0;
}

static int only_first(void *)
{
	atomic_inc(&arrived);
	return 7;
}

static void stop_machine_all_spin(struct ktest *t)
{
	int cpu;

	atomic_set(&arrived, 0);
	memset(spun_with_irqs_off, 0, sizeof(spun_with_irqs_off));
	KTEST_EXPECT_EQ(t, stop_machine(all_cpus_meet, NULL, cpu_online_mask), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&arrived), (int)num_online_cpus());
	for_each_online_cpu(cpu)
		KTEST_EXPECT(t, spun_with_irqs_off[cpu]);

	// No CPU set: only the first online CPU runs the function, and its result comes back.
	atomic_set(&arrived, 0);
	KTEST_EXPECT_EQ(t, stop_machine(only_first, NULL, NULL), 7);
	KTEST_EXPECT_EQ(t, atomic_read(&arrived), 1);
}

// ---- TLB shootdown ----------------------------------------------------------------------------

static u32 *probe_addr;
static u32 probe_seen[NR_CPUS];

static void read_probe(void *)
{
	probe_seen[raw_smp_processor_id()] = READ_ONCE(*probe_addr);
}

static pte_t *kernel_pte(unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);

	return pte_offset_kernel(pmd, addr);
}

// A kernel mapping moved to another page on this CPU is not seen stale on any other CPU once
// flush_tlb_kernel_range returns, though every CPU had the old translation cached.
static void tlb_shootdown_seen_everywhere(struct ktest *t)
{
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	int cpu;

	KTEST_ASSERT(t, a && b);
	*(u32 *)page_address(a) = 0xaaaa0001;
	*(u32 *)page_address(b) = 0xbbbb0002;
	probe_addr = (u32 *)vmap(&a, 1, VMAREA_MAP, PAGE_KERNEL);
	KTEST_ASSERT(t, probe_addr);

	on_each_cpu(read_probe, NULL, 1);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, probe_seen[cpu], 0xaaaa0001u);

	preempt_disable();
	set_pte(kernel_pte((unsigned long)probe_addr), pfn_pte(page_to_pfn(b), PAGE_KERNEL));
	flush_tlb_kernel_range((unsigned long)probe_addr, (unsigned long)probe_addr + PAGE_SIZE);
	preempt_enable();

	on_each_cpu(read_probe, NULL, 1);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, probe_seen[cpu], 0xbbbb0002u);

	// Put the first page back so that vunmap releases the mapping it made.
	set_pte(kernel_pte((unsigned long)probe_addr), pfn_pte(page_to_pfn(a), PAGE_KERNEL));
	flush_tlb_kernel_range((unsigned long)probe_addr, (unsigned long)probe_addr + PAGE_SIZE);
	vunmap(probe_addr);
	__free_page(a);
	__free_page(b);
}

// ---- remote wake-up and migration -------------------------------------------------------------

static atomic_t thread_cpu;
static atomic_t thread_wakes;
static volatile bool spin_stop;

static int sleep_and_report(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
		atomic_set(&thread_cpu, (int)raw_smp_processor_id());
		atomic_inc(&thread_wakes);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// A thread bound to another CPU, woken from this one, runs there.
static void remote_wakeup(struct ktest *t)
{
	struct task_struct *k;
	int target;

	KTEST_ASSERT(t, pin_self() >= 0);
	target = other_cpu();
	if (target < 0) {
		unpin_self();
		return;
	}
	atomic_set(&thread_wakes, 0);
	k = kthread_create(sleep_and_report, NULL, "ktest_wake");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, (unsigned int)target);
	wake_up_process(k);
	for (int i = 1; i <= 3; i++) {
		// Asleep and off its CPU, so that the wake-up has to reach over.
		KTEST_EXPECT(t, wait_for([k] {
			return READ_ONCE(k->state) == TASK_INTERRUPTIBLE && !READ_ONCE(k->on_cpu);
		}));
		wake_up_process(k);
		KTEST_EXPECT(t, wait_for([i] { return atomic_read(&thread_wakes) == i; }));
		KTEST_EXPECT_EQ(t, atomic_read(&thread_cpu), target);
	}
	kthread_stop(k);
	unpin_self();
}

static int spin_and_report(void *)
{
	while (!READ_ONCE(spin_stop)) {
		atomic_set(&thread_cpu, (int)raw_smp_processor_id());
		cond_resched();
		cpu_relax();
	}
	ktest_sleep_until_stopped();
	return 0;
}

// A thread running on one CPU moves to each CPU its allowed mask names (the suite's own
// excepted), while it runs; a mask of no active CPU is refused.
static void migrate_running_thread(struct ktest *t)
{
	int me, first, cpu;
	struct task_struct *k;
	cpumask_t none;

	cpumask_clear(&none);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &none), -EINVAL);
	me = pin_self();
	KTEST_ASSERT(t, me >= 0);
	first = other_cpu();
	if (first < 0) {
		unpin_self();
		return;
	}
	spin_stop = false;
	atomic_set(&thread_cpu, -1);
	k = kthread_create(spin_and_report, NULL, "ktest_migrate");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	kthread_bind(k, (unsigned int)first);
	// Bound threads refuse new masks from user space only: the kernel may still move them.
	k->flags &= ~PF_NO_SETAFFINITY;
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for([first] { return atomic_read(&thread_cpu) == first; }));

	for_each_online_cpu(cpu) {
		if (cpu == me)
			continue;
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(cpu)), 0);
		// The move is complete when the call returns: the thread reports only its new CPU.
		atomic_set(&thread_cpu, -1);
		KTEST_EXPECT(t, wait_for([] { return atomic_read(&thread_cpu) != -1; }));
		KTEST_EXPECT_EQ(t, atomic_read(&thread_cpu), cpu);
		KTEST_EXPECT_EQ(t, (int)task_cpu(k), cpu);
	}
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, &none), -EINVAL);

	WRITE_ONCE(spin_stop, true);
	kthread_stop(k);
	put_task_struct(k);
	unpin_self();
}

// ---- the hot-plug state ------------------------------------------------------------------------

// Every CPU starts as if it had died and been waited for, so that its first bring-up passes the
// same check as any later one; online CPUs say so.
static void hotplug_state_handshake(struct ktest *t)
{
	int cpu, spare = -1;

	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, cpu_report_state(cpu), CPU_ONLINE);
	for (cpu = NR_CPUS - 1; cpu >= 0 && spare < 0; cpu--)
		if (!cpu_possible(cpu))
			spare = cpu;
	if (spare < 0)
		return;
	// A CPU that can never exist is the safe subject: nothing starts it behind our back.
	KTEST_EXPECT_EQ(t, cpu_report_state(spare), CPU_POST_DEAD);
	KTEST_EXPECT_EQ(t, cpu_check_up_prepare((unsigned int)spare), 0);
	KTEST_EXPECT_EQ(t, cpu_report_state(spare), CPU_UP_PREPARE);
	// Not waited for since: an unexpected state.
	KTEST_EXPECT_EQ(t, cpu_check_up_prepare((unsigned int)spare), -EIO);
	cpu_set_state_online((unsigned int)spare);
	KTEST_EXPECT_EQ(t, cpu_report_state(spare), CPU_ONLINE);
	KTEST_EXPECT_EQ(t, cpu_check_up_prepare((unsigned int)spare), -EIO);
}

// cpu_up refuses a CPU that is online already, and one that can never exist, with its message.
static void cpu_up_refusals(struct ktest *t)
{
	struct ktest_log log;
	char msg[96];
	int cpu, spare = -1;

	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)cpu), -EINVAL);
	for (cpu = NR_CPUS - 1; cpu >= 0 && spare < 0; cpu--)
		if (!cpu_possible(cpu))
			spare = cpu;
	if (spare < 0)
		return;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)spare), -EINVAL);
	snprintf(msg, sizeof(msg),
		 "can't online cpu %d because it is not configured as may-hotadd at boot time", spare);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, msg), 1);
	KTEST_EXPECT(t, !cpu_online(spare));
}

// ---- per-CPU hot-plug threads -----------------------------------------------------------------

static DEFINE_PER_CPU(struct task_struct *, ktest_hp_task);
static atomic_t hp_setup_on[NR_CPUS], hp_runs_on[NR_CPUS], hp_cleanups[NR_CPUS];
static atomic_t hp_wanted[NR_CPUS];
// The suite sleeps on these rather than polling: the thread of its own CPU then surely runs.
static struct completion hp_setup_done[NR_CPUS], hp_run_done[NR_CPUS];

static int hp_should_run(unsigned int cpu)
{
	return atomic_read(&hp_wanted[cpu]);
}

// Each hook records the CPU it was called for, as seen from the CPU it ran on.
static void hp_setup(unsigned int cpu)
{
	if (raw_smp_processor_id() == cpu)
		atomic_inc(&hp_setup_on[cpu]);
	complete(&hp_setup_done[cpu]);
}

static void hp_fn(unsigned int cpu)
{
	atomic_set(&hp_wanted[cpu], 0);
	if (raw_smp_processor_id() == cpu)
		atomic_inc(&hp_runs_on[cpu]);
	complete(&hp_run_done[cpu]);
}

static void hp_cleanup(unsigned int cpu, bool online)
{
	if (online)
		atomic_inc(&hp_cleanups[cpu]);
}

static struct smp_hotplug_thread ktest_hp_threads = {
	.store = &ktest_hp_task,
	.list = {},
	.thread_should_run = hp_should_run,
	.thread_fn = hp_fn,
	.create = NULL,
	.setup = hp_setup,
	.cleanup = hp_cleanup,
	.park = NULL,
	.unpark = NULL,
	.pre_unpark = NULL,
	.selfparking = false,
	.thread_comm = "ktest_hp/%u",
};

// Registering creates one thread per online CPU, named for it and bound to it, which sets up
// and works only there; unregistering stops every one of them.
static void percpu_threads_follow_online_cpus(struct ktest *t)
{
	char comm[TASK_COMM_LEN];
	int cpu;

	for (int i = 0; i < NR_CPUS; i++) {
		atomic_set(&hp_setup_on[i], 0);
		atomic_set(&hp_runs_on[i], 0);
		atomic_set(&hp_cleanups[i], 0);
		atomic_set(&hp_wanted[i], 0);
		init_completion(&hp_setup_done[i]);
		init_completion(&hp_run_done[i]);
	}
	KTEST_ASSERT(t, smpboot_register_percpu_thread(&ktest_hp_threads) == 0);
	for_each_online_cpu(cpu) {
		struct task_struct *k = per_cpu(ktest_hp_task, cpu);

		KTEST_ASSERT(t, k);
		snprintf(comm, sizeof(comm), "ktest_hp/%d", cpu);
		KTEST_EXPECT_STREQ(t, k->comm, comm);
		wait_for_completion(&hp_setup_done[cpu]);
		KTEST_EXPECT_EQ(t, atomic_read(&hp_setup_on[cpu]), 1);
		KTEST_EXPECT(t, cpumask_equal(&k->cpus_allowed, cpumask_of(cpu)));
	}
	for (int round = 1; round <= 2; round++) {
		for_each_online_cpu(cpu) {
			atomic_set(&hp_wanted[cpu], 1);
			wake_up_process(per_cpu(ktest_hp_task, cpu));
		}
		for_each_online_cpu(cpu) {
			wait_for_completion(&hp_run_done[cpu]);
			KTEST_EXPECT_EQ(t, atomic_read(&hp_runs_on[cpu]), round);
		}
	}
	smpboot_unregister_percpu_thread(&ktest_hp_threads);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, atomic_read(&hp_cleanups[cpu]), 1);
		KTEST_EXPECT(t, per_cpu(ktest_hp_task, cpu) == NULL);
	}
}

KTEST_SUITE(smp,
	KTEST_CASE(hotplug_state_handshake),
	KTEST_CASE(cpu_up_refusals),
	KTEST_CASE(percpu_threads_follow_online_cpus),
	KTEST_CASE(call_single_each_cpu),
	KTEST_CASE(call_many_and_all),
	KTEST_CASE(irq_work_here_and_there),
	KTEST_CASE(nmi_to_self_queues_irq_work),
	KTEST_CASE(stop_one_cpu_each),
	KTEST_CASE(stop_machine_all_spin),
	KTEST_CASE(tlb_shootdown_seen_everywhere),
	KTEST_CASE(remote_wakeup),
	KTEST_CASE(migrate_running_thread));
