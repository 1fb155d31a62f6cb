// Tag pools with per-CPU stacks.
//
// Allocation pops the local stack; when it is empty, under the pool lock, it takes a batch from
// the global stack or steals another CPU's whole stack. Freeing pushes onto the local stack and
// returns a batch to the global stack when the local one is full. While the global stack is full,
// tags are handed out from the highest number down.
//
// Lock order: pool lock, then a CPU's stack lock. Interrupts are off whenever a stack is touched.
#include <norvo/percpu_ida.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/irqflags.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <asm/page.h>

static unsigned int freelist_order(unsigned int nr_tags)
{
	return order_base_2(DIV_ROUND_UP((unsigned long)nr_tags * sizeof(unsigned int), PAGE_SIZE));
}

// Moves the top nr entries of one stack onto another, in the same order.
static inline void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src,
			     unsigned int *src_nr, unsigned int nr)
{
	*src_nr -= nr;
	memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
	*dst_nr += nr;
}

// Takes another CPU's stack: the CPUs marked in cpus_have_tags are visited from the one after the
// last victim, wrapping around, each unmarked as it is tried. Pool lock held, interrupts off.
static inline void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	unsigned int cpus_have_tags, cpu = pool->cpu_last_stolen;
	struct percpu_ida_cpu *remote;

	for (cpus_have_tags = cpumask_weight(&pool->cpus_have_tags); cpus_have_tags;
	     cpus_have_tags--) {
		cpu = cpumask_next(cpu, &pool->cpus_have_tags);

		if (cpu >= (unsigned int)nr_cpu_ids) {
			cpu = cpumask_first(&pool->cpus_have_tags);
			// The weight counted a bit that is no longer there.
			BUG_ON(cpu >= (unsigned int)nr_cpu_ids);
		}

		pool->cpu_last_stolen = cpu;
		remote = per_cpu_ptr(pool->tag_cpu, cpu);

		cpumask_clear_cpu(cpu, &pool->cpus_have_tags);

		if (remote == tags)
			continue;

		spin_lock(&remote->lock);
		if (remote->nr_free) {
			memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
			tags->nr_free = remote->nr_free;
			remote->nr_free = 0;
		}
		spin_unlock(&remote->lock);

		if (tags->nr_free)
			break;
	}
}

// Pool lock held, interrupts off.
static inline void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
		  min(pool->nr_free, pool->percpu_batch_size));
}

static inline int alloc_local_tag(struct percpu_ida_cpu *tags)
{
	int tag = -ENOSPC;

	spin_lock(&tags->lock);
	if (tags->nr_free)
		tag = tags->freelist[--tags->nr_free];
	spin_unlock(&tags->lock);
	return tag;
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
	DEFINE_WAIT(wait);
	struct percpu_ida_cpu *tags;
	unsigned long flags;
	int tag;

	local_irq_save(flags);
	tags = this_cpu_ptr(pool->tag_cpu);

	tag = alloc_local_tag(tags);
	if (likely(tag >= 0)) {
		local_irq_restore(flags);
		return tag;
	}

	for (;;) {
		spin_lock(&pool->lock);
		// Registered before the stacks are looked at, so that a free after the look wakes us.
		if (state != TASK_RUNNING)
			prepare_to_wait(&pool->wait, &wait, state);
		if (!tags->nr_free)
			alloc_global_tags(pool, tags);
		if (!tags->nr_free)
			steal_tags(pool, tags);
		if (tags->nr_free) {
			tag = tags->freelist[--tags->nr_free];
			if (tags->nr_free)
				cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
		}
		spin_unlock(&pool->lock);
		local_irq_restore(flags);

		if (tag >= 0 || state == TASK_RUNNING)
			break;
		if (signal_pending_state(state, current)) {
			tag = -ERESTARTSYS;
			break;
		}
		schedule();

		// Woken, perhaps on another CPU: its stack is the one to try now.
		local_irq_save(flags);
		tags = this_cpu_ptr(pool->tag_cpu);
	}
	if (state != TASK_RUNNING)
		finish_wait(&pool->wait, &wait);
	return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag)
{
	struct percpu_ida_cpu *tags;
	unsigned long flags;
	unsigned int nr_free;

	BUG_ON(tag >= pool->nr_tags);

	local_irq_save(flags);
	tags = this_cpu_ptr(pool->tag_cpu);

	spin_lock(&tags->lock);
	tags->freelist[tags->nr_free++] = tag;
	nr_free = tags->nr_free;
	spin_unlock(&tags->lock);

	if (nr_free == 1) {
		cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
		wake_up(&pool->wait);
	}

	if (nr_free == pool->percpu_max_size) {
		spin_lock(&pool->lock);
		// Check again under the pool lock: a stealer may have emptied the stack meanwhile.
		if (tags->nr_free == pool->percpu_max_size) {
			move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
				  pool->percpu_batch_size);
			wake_up(&pool->wait);
		}
		spin_unlock(&pool->lock);
	}

	local_irq_restore(flags);
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
	free_percpu(pool->tag_cpu);
	free_pages((unsigned long)pool->freelist, freelist_order(pool->nr_tags));
}

// The stack sizes are checked so that a full per-CPU stack always has a whole batch to give back
// (a batch of 0, or one larger than the stack, would let the next free write past its end), and
// so that the sizes of both stacks fit in the address space.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size)
{
	size_t global_bytes, cpu_bytes;
	int cpu;

	memset(pool, 0, sizeof(*pool));

	if (nr_tags > (1UL << 31)) {
		pr_err("percpu_ida_init(): nr_tags too large\n");
		return -EINVAL;
	}
	if (!batch_size || batch_size > max_size)
		return -EINVAL;
	if (__builtin_mul_overflow(nr_tags, sizeof(unsigned int), &global_bytes) ||
	    __builtin_mul_overflow(max_size, sizeof(unsigned int), &cpu_bytes) ||
	    __builtin_add_overflow(cpu_bytes, sizeof(struct percpu_ida_cpu), &cpu_bytes) ||
	    global_bytes > (PAGE_SIZE << (MAX_ORDER - 1)))
		return -ENOMEM;

	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->nr_tags = nr_tags;
	pool->percpu_max_size = max_size;
	pool->percpu_batch_size = batch_size;

	pool->freelist = (unsigned int *)__get_free_pages(GFP_KERNEL, freelist_order(nr_tags));
	if (!pool->freelist)
		return -ENOMEM;

	for (unsigned int i = 0; i < nr_tags; i++)
		pool->freelist[i] = i;
	pool->nr_free = nr_tags;

	pool->tag_cpu = (struct percpu_ida_cpu __percpu *)__alloc_percpu(cpu_bytes,
									   sizeof(unsigned int));
	if (!pool->tag_cpu)
		goto err;

	for_each_possible_cpu(cpu)
		spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
	return 0;
err:
	percpu_ida_destroy(pool);
	return -ENOMEM;
}

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
	unsigned long flags;
	struct percpu_ida_cpu *remote;
	unsigned int i;
	int cpu, err = 0;

	local_irq_save(flags);
	for_each_possible_cpu(cpu) {
		remote = per_cpu_ptr(pool->tag_cpu, cpu);
		spin_lock(&remote->lock);
		for (i = 0; i < remote->nr_free; i++) {
			err = fn(remote->freelist[i], data);
			if (err)
				break;
		}
		spin_unlock(&remote->lock);
		if (err)
			goto out;
	}

	spin_lock(&pool->lock);
	for (i = 0; i < pool->nr_free; i++) {
		err = fn(pool->freelist[i], data);
		if (err)
			break;
	}
	spin_unlock(&pool->lock);
out:
	local_irq_restore(flags);
	return err;
}

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
	struct percpu_ida_cpu *remote;

	if (cpu == nr_cpu_ids)
		return pool->nr_free;
	remote = per_cpu_ptr(pool->tag_cpu, cpu);
	return remote->nr_free;
}
