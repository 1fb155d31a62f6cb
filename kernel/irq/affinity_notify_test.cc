// Affinity notifiers on fake controllers: the notification carries the routing the line will
// have (the pending one for a line that moves at its next interrupt), a queued notification keeps
// its notifier alive past unregistering, and CPU reverse maps over interrupts follow the lines.
#include "irq_fixture.h"
#include <norvo/cpu_rmap.h>
#include <norvo/ktest_mem.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>

struct counted_notify {
	struct irq_affinity_notify notify;
	int calls, releases;
	struct cpumask last;
};

static void counted_notify_fn(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct counted_notify *n = container_of(notify, struct counted_notify, notify);

	n->calls++;
	cpumask_copy(&n->last, mask);
}

static void counted_release(struct kref *ref)
{
	container_of(ref, struct counted_notify, notify.kref)->releases++;
}

static unsigned int last_online_cpu(void)
{
	unsigned int last = 0;
	int cpu;

	for_each_online_cpu(cpu)
		last = (unsigned int)cpu;
	return last;
}

static void notifier_follows_affinity(struct ktest *t)
{
	static struct counted_notify n;
	struct test_line l;
	unsigned int last = last_online_cpu();

	memset(&n, 0, sizeof(n));
	n.notify.notify = counted_notify_fn;
	n.notify.release = counted_release;
	KTEST_ASSERT(t, test_line_init(&l, handle_edge_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	KTEST_EXPECT_EQ(t, irq_set_affinity_notifier(l.irq, &n.notify), 0);
	KTEST_EXPECT_EQ(t, n.notify.irq, l.irq);

	// Moved at once.
	irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(last)), 0);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, n.calls, 1);
	KTEST_EXPECT(t, cpumask_equal(&n.last, cpumask_of(last)));

	// Moved at the next interrupt: the notification already carries the new routing.
	irq_clear_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), 0);
	KTEST_EXPECT(t, irqd_is_setaffinity_pending(&l.desc->irq_data));
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, n.calls, 2);
	KTEST_EXPECT(t, cpumask_equal(&n.last, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, n.releases, 0);

	// Unregistered while a notification is queued: released only once it ran.
	irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(last)), 0);
	KTEST_EXPECT_EQ(t, irq_set_affinity_notifier(l.irq, NULL), 0);
	KTEST_EXPECT(t, l.desc->affinity_notify == NULL);
	KTEST_EXPECT_EQ(t, n.releases, 0);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, n.calls, 3);
	KTEST_EXPECT_EQ(t, n.releases, 1);

	// No notifier, no notification.
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), 0);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, n.calls, 3);
	test_line_release(&l);

	KTEST_EXPECT_EQ(t, irq_set_affinity_notifier(nr_irqs + 1, &n.notify), -EINVAL);
}

static void rmap_follows_lines(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct test_line a, b;
	unsigned int last = last_online_cpu();
	int cpu;

	KTEST_ASSERT(t, test_line_init(&a, handle_edge_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	KTEST_ASSERT(t, test_line_init(&b, handle_edge_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	irq_set_status_flags(a.irq, IRQ_MOVE_PCNTXT);
	irq_set_status_flags(b.irq, IRQ_MOVE_PCNTXT);
	ktest_mem_take(&before);

	struct cpu_rmap *rmap = alloc_irq_cpu_rmap(3);
	KTEST_ASSERT(t, rmap);
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)a.irq), 0);
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)b.irq), 0);
	// A line that does not exist keeps neither a slot (freeing the map would unregister the
	// glue it named) nor a reference.
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)nr_irqs + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, rmap->used, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&rmap->refcount.refcount), 3);

	KTEST_EXPECT_EQ(t, irq_set_affinity(a.irq, cpumask_of(0)), 0);
	flush_scheduled_work();
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_MSG(t, cpu_rmap_lookup_index(rmap, (unsigned int)cpu) == 0, "cpu %d: %u", cpu,
				 cpu_rmap_lookup_index(rmap, (unsigned int)cpu));
	}
	KTEST_EXPECT_EQ(t, rmap->near[0].dist, 0);

	KTEST_EXPECT_EQ(t, irq_set_affinity(b.irq, cpumask_of(last)), 0);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, last), 1);
	KTEST_EXPECT(t, cpu_rmap_lookup_obj(rmap, last) != NULL);
	if (last != 0)
		KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, 0), 0);

	// Moving a away hands CPU 0 to b when a is gone from it.
	KTEST_EXPECT_EQ(t, irq_set_affinity(a.irq, cpumask_of(last)), 0);
	KTEST_EXPECT_EQ(t, irq_set_affinity(b.irq, cpumask_of(0)), 0);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, 0), 1);
	KTEST_EXPECT_EQ(t, rmap->near[0].dist, 0);

	// Unregistering drops the glue, and with it the map's last references.
	free_irq_cpu_rmap(rmap);
	flush_scheduled_work();
	KTEST_EXPECT(t, a.desc->affinity_notify == NULL && b.desc->affinity_notify == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	test_line_release(&a);
	test_line_release(&b);
}

KTEST_SUITE(irq_affinity_notify, KTEST_CASE(notifier_follows_affinity),
	    KTEST_CASE(rmap_follows_lines));
