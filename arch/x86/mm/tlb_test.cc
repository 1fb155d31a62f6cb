// Who hears a user address space's flushes: an address space loaded on this CPU alone is flushed
// here without a single cross-CPU request (a one-thread process pays none), and a CPU that runs
// a thread of it hears every flush, stays in its mask while it runs it and leaves with it.
// With one CPU only the first case has something to check. Kernel page attributes changed on one
// CPU reach the others too.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/percpu.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <asm/hw_irq.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>

static constexpr unsigned long user_addr = 0x100000;

static unsigned int tlb_irqs(int cpu)
{
	return READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);
}

struct tlb_counts {
	unsigned int n[NR_CPUS];
};

static void count_requests(struct tlb_counts *c)
{
	int cpu;

	for_each_online_cpu(cpu)
		c->n[cpu] = tlb_irqs(cpu);
}

// The three ways an address space is flushed: a range, a page, everything.
static void flush_each_way(struct mm_struct *mm)
{
	struct vm_area_struct vma = {};

	vma.vm_mm = mm;
	flush_tlb_mm_range(mm, user_addr, user_addr + 3 * PAGE_SIZE, 0);
	flush_tlb_page(&vma, user_addr);
	flush_tlb_mm(mm);
}

static cpumask_t saved_allowed;

static void own_address_space_flushed_locally(struct ktest *t)
{
	struct tlb_counts before, after;
	struct mm_struct *mm = mm_alloc();
	int cpu;

	KTEST_ASSERT(t, mm != NULL);
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	if (pinned) {
		use_mm(mm);
		KTEST_EXPECT(t, cpumask_test_cpu(0, mm_cpumask(mm)));
		KTEST_EXPECT(t, cpumask_any_but(mm_cpumask(mm), 0) >= nr_cpu_ids);
		count_requests(&before);
		flush_each_way(mm);
		count_requests(&after);
		for_each_online_cpu(cpu)
			KTEST_EXPECT_EQ(t, after.n[cpu] - before.n[cpu], 0u);
		unuse_mm(mm);
		KTEST_EXPECT(t, !cpumask_test_cpu(0, mm_cpumask(mm)));
		ktest_unpin(&saved_allowed);
	}
	mmput(mm);
}

// A thread that runs the address space on its CPU without sleeping, so that the CPU never turns
// lazy, until told to stop.
struct busy_user {
	struct mm_struct *mm;
	struct completion ready, done;
	bool stop;
};

static int busy_user_fn(void *arg)
{
	struct busy_user *u = (struct busy_user *)arg;

	use_mm(u->mm);
	complete(&u->ready);
	while (!READ_ONCE(u->stop))
		cpu_relax();
	unuse_mm(u->mm);
	complete(&u->done);
	return 0;
}

static void running_user_hears_every_flush(struct ktest *t)
{
	static struct busy_user u;
	struct tlb_counts before, after;
	int victim = -1, cpu;

	for_each_online_cpu(cpu)
		victim = cpu;
	if (victim <= 0)
		return;
	u.mm = mm_alloc();
	KTEST_ASSERT(t, u.mm != NULL);
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	if (!pinned)
		goto out_mm;
	init_completion(&u.ready);
	init_completion(&u.done);
	u.stop = false;
	{
		struct task_struct *k = kthread_create(busy_user_fn, &u, "ktest-tlb");

		KTEST_EXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			goto out_unpin;
		kthread_bind(k, (unsigned int)victim);
		wake_up_process(k);
	}
	wait_for_completion(&u.ready);
	KTEST_EXPECT(t, cpumask_test_cpu(victim, mm_cpumask(u.mm)));

	// Not loaded here: each flush is a request to the victim alone, which it serves and stays.
	count_requests(&before);
	flush_each_way(u.mm);
	count_requests(&after);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, after.n[cpu] - before.n[cpu], cpu == victim ? 3u : 0u);
	KTEST_EXPECT(t, cpumask_test_cpu(victim, mm_cpumask(u.mm)));

	WRITE_ONCE(u.stop, true);
	wait_for_completion(&u.done);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, mm_cpumask(u.mm)));
	count_requests(&before);
	flush_each_way(u.mm);
	count_requests(&after);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, after.n[cpu] - before.n[cpu], 0u);
out_unpin:
	ktest_unpin(&saved_allowed);
out_mm:
	mmput(u.mm);
}

// A kernel page made read-only must refuse writes on every CPU at once, not only on the one that
// changed it: another CPU that wrote it before keeps a writable translation until it is flushed.
struct attr_writer {
	u32 *word;
	struct completion primed, done;
	bool go, refused;
};

// Writes by the checked accessors (kernel limit): a fault ends them with a failure.
static bool kernel_write_refused(u32 *p)
{
	u32 v = 0xbad;

	return copy_to_user((__force u32 __user *)p, &v, sizeof(v)) != 0;
}

static int attr_writer_fn(void *arg)
{
	struct attr_writer *w = (struct attr_writer *)arg;

	// The same kind of access as the one checked below: the processor may keep the translations
	// of accesses that override SMAP apart from plain ones.
	u32 one = 1;
	if (copy_to_user((__force u32 __user *)w->word, &one, sizeof(one)))
		w->refused = true;
	complete(&w->primed);
	// Spins rather than sleeps, so that nothing on this CPU flushes on its own.
	while (!READ_ONCE(w->go))
		cpu_relax();
	w->refused = kernel_write_refused(w->word);
	complete(&w->done);
	return 0;
}

static void kernel_attribute_change_reaches_every_cpu(struct ktest *t)
{
	static struct attr_writer w;
	int victim = -1, cpu;

	for_each_online_cpu(cpu)
		victim = cpu;
	if (victim <= 0)
		return;
	u32 *buf = (u32 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	unsigned long page = PFN_ALIGN(buf);
	w.word = (u32 *)page;
	w.go = false;
	w.refused = false;
	init_completion(&w.primed);
	init_completion(&w.done);
	bool pinned = ktest_pin_to_cpu0(&saved_allowed);
	KTEST_EXPECT(t, pinned);
	struct task_struct *k = kthread_create(attr_writer_fn, &w, "ktest-cpa");
	KTEST_EXPECT(t, !IS_ERR(k));
	if (pinned && !IS_ERR(k)) {
		kthread_bind(k, (unsigned int)victim);
		wake_up_process(k);
		wait_for_completion(&w.primed);
		KTEST_EXPECT(t, !w.refused);
		KTEST_EXPECT_EQ(t, set_memory_ro(page, 1), 0);
		WRITE_ONCE(w.go, true);
		wait_for_completion(&w.done);
		KTEST_EXPECT(t, w.refused);
		KTEST_EXPECT_EQ(t, *w.word, 1u);
		KTEST_EXPECT_EQ(t, set_memory_rw(page, 1), 0);
	}
	if (pinned)
		ktest_unpin(&saved_allowed);
	kfree(buf);
}

KTEST_SUITE(tlb, KTEST_CASE(own_address_space_flushed_locally),
	    KTEST_CASE(running_user_hears_every_flush),
	    KTEST_CASE(kernel_attribute_change_reaches_every_cpu));
