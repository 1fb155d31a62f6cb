// Which hardware queue serves each CPU, and the private chain through which hardware contexts
// hear that a CPU died.
#include "blk-mq.h"
#include <norvo/cpu.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <asm/smp_ops.h>

// Spreads online CPUs over the hardware queues by scaling a running CPU number into the queue
// range, and passes CPU hot-plug events to registered listeners. With 8 CPUs and 3 queues, number
// 3 gives 3 * 3 / 8, queue 1. blk_mq_make_queue_map allocates a map and blk_mq_update_queue_map
// refills an existing one; both go through blk_mq_fill_queue_map. Listeners are initialised, then
// registered, and share one list under one spinlock.
static int cpu_to_queue_index(unsigned int nr_cpus, unsigned int nr_queues, const int cpu)
{
	return (int)(cpu * nr_queues / nr_cpus);
}

int blk_mq_fill_queue_map(unsigned int *map, unsigned int nr_queues, unsigned int nr_ids,
			  const unsigned long *possible, const unsigned long *online,
			  int (*first_sibling)(int cpu))
{
	unsigned int nr_cpus = 0, nr_uniq_cpus = 0, queue = 0;
	DECLARE_BITMAP(seen, NR_CPUS) = {};
	unsigned int i;

	for (i = 0; i < nr_ids; i++) {
		if (!test_bit((int)i, online))
			continue;
		nr_cpus++;
		// A CPU whose first sibling was already met adds a thread, not a core: four online CPUs in
		// two pairs give nr_cpus 4 and nr_uniq_cpus 2.
		if (!test_bit(first_sibling((int)i), seen))
			nr_uniq_cpus++;
		set_bit((int)i, seen);
	}

	for (i = 0; i < nr_ids; i++) {
		if (!test_bit((int)i, possible))
			continue;
		if (!test_bit((int)i, online)) {
			// Offline CPUs get queue 0 and do not advance the running number, so they leave no
			// holes in the spread.
			map[i] = 0;
			continue;
		}
		// Spread plain CPUs evenly; with fewer queues than CPUs keep thread siblings together.
		if (nr_queues >= nr_cpus || nr_cpus == nr_uniq_cpus) {
			map[i] = (unsigned int)cpu_to_queue_index(nr_cpus, nr_queues, (int)queue);
			queue++;
			continue;
		}
		unsigned int first = (unsigned int)first_sibling((int)i);

		if (first == i) {
			map[i] = (unsigned int)cpu_to_queue_index(nr_uniq_cpus, nr_queues, (int)queue);
			queue++;
		} else {
			// Relies on the first sibling having a lower number, so that its entry is already
			// filled.
			map[i] = map[first];
		}
	}
	return 0;
}

// The first of a CPU's thread siblings, or the CPU itself when it has none.
static int blk_mq_first_sibling(int cpu)
{
	unsigned int first = cpumask_first(cpu_sibling_mask(cpu));

	return first < (unsigned int)nr_cpu_ids ? (int)first : cpu;
}

int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues)
{
	return blk_mq_fill_queue_map(map, nr_queues, (unsigned int)nr_cpu_ids,
				     cpumask_bits(cpu_possible_mask), cpumask_bits(cpu_online_mask),
				     blk_mq_first_sibling);
}

unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set)
{
	unsigned int *map = (unsigned int *)kcalloc((size_t)nr_cpu_ids, sizeof(*map), GFP_KERNEL);

	if (!map)
		return NULL;
	// 0 means success; the caller then owns the map.
	if (!blk_mq_update_queue_map(map, set->nr_hw_queues))
		return map;
	kfree(map);
	return NULL;
}

// One memory node on this build: node 0 when some CPU maps to the queue.
int blk_mq_hw_queue_to_node(unsigned int *map, unsigned int index)
{
	int i;

	for_each_possible_cpu (i) {
		if (index == map[i])
			return 0;
	}
	return -1;
}

// ---- the hot-plug chain -----------------------------------------------------------------------

static LIST_HEAD(blk_mq_cpu_notify_list);
static DEFINE_SPINLOCK(blk_mq_cpu_notify_lock);

static int blk_mq_main_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned long)hcpu;
	struct blk_mq_cpu_notifier *notify;
	int ret = NOTIFY_OK;

	(void)self;
	spin_lock(&blk_mq_cpu_notify_lock);
	list_for_each_entry (notify, &blk_mq_cpu_notify_list, list) {
		// Callbacks run under the spinlock: they must not sleep, nor register or unregister a
		// listener. The first result other than NOTIFY_OK ends the walk and is returned.
		ret = notify->notify(notify->data, action, cpu);
		if (ret != NOTIFY_OK)
			break;
	}
	spin_unlock(&blk_mq_cpu_notify_lock);
	return ret;
}

void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
	BUG_ON(!notifier->notify);
	spin_lock(&blk_mq_cpu_notify_lock);
	list_add_tail(&notifier->list, &blk_mq_cpu_notify_list);
	spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
	// Taking the lock waits out a walk in progress, so after return the listener is not called
	// again.
	spin_lock(&blk_mq_cpu_notify_lock);
	list_del(&notifier->list);
	spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
			      int (*fn)(void *, unsigned long, unsigned int), void *data)
{
	notifier->notify = fn;
	notifier->data = data;
}

void blk_mq_cpu_init(void)
{
	cpu_notifier(blk_mq_main_cpu_notify, 0);
}
