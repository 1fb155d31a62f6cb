// Delay accounting: per task, the time spent waiting for block I/O (swap-in apart) and for
// memory reclaim. Each record is updated by its own task under its lock with interrupts saved,
// and read by others under the same lock.
#include <norvo/tsacct.h>
#include <norvo/taskstats.h>
#include <norvo/kernel_stat.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>

int delayacct_on = 1;
static struct kmem_cache *delayacct_cache;

static int __init delayacct_setup_disable(char *)
{
	delayacct_on = 0;
	return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

void __delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = NULL;
	if (!delayacct_on || !delayacct_cache)
		return;
	// Every fork comes here: the record is cleared inline, where memset is a call.
	struct task_delay_info *d =
		(struct task_delay_info *)kmem_cache_alloc(delayacct_cache, GFP_KERNEL);
	if (d) {
		__builtin_memset(d, 0, sizeof(*d));
		spin_lock_init(&d->lock);
	}
	tsk->delays = d;
}

void __delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		kmem_cache_free(delayacct_cache, tsk->delays);
	tsk->delays = NULL;
}

void __init delayacct_init(void)
{
	delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 4,
					    SLAB_PANIC, NULL);
	__delayacct_tsk_init(&init_task);
}

static int __init delayacct_start(void)
{
	delayacct_init();
	return 0;
}
core_initcall(delayacct_start);

// Adds the time since *start to *total and counts one, when time has passed at all.
static void delayacct_end(spinlock_t *lock, u64 *start, u64 *total, u32 *count)
{
	s64 ns = (s64)(ktime_get_ns() - *start);
	unsigned long flags;

	if (ns > 0) {
		spin_lock_irqsave(lock, flags);
		*total += (u64)ns;
		(*count)++;
		spin_unlock_irqrestore(lock, flags);
	}
}

void __delayacct_blkio_start(void)
{
	if (current->delays)
		current->delays->blkio_start = ktime_get_ns();
}

void __delayacct_blkio_end(void)
{
	struct task_delay_info *d = current->delays;

	if (!d)
		return;
	if (d->flags & DELAYACCT_PF_SWAPIN)
		delayacct_end(&d->lock, &d->blkio_start, &d->swapin_delay, &d->swapin_count);
	else
		delayacct_end(&d->lock, &d->blkio_start, &d->blkio_delay, &d->blkio_count);
}

void __delayacct_freepages_start(void)
{
	if (current->delays)
		current->delays->freepages_start = ktime_get_ns();
}

void __delayacct_freepages_end(void)
{
	struct task_delay_info *d = current->delays;

	if (d)
		delayacct_end(&d->lock, &d->freepages_start, &d->freepages_delay,
			      &d->freepages_count);
}

u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	struct task_delay_info *d = tsk->delays;
	unsigned long flags;
	u64 ret;

	if (!d)
		return 0;
	spin_lock_irqsave(&d->lock, flags);
	ret = (d->blkio_delay + d->swapin_delay) / (NSEC_PER_SEC / 100);
	spin_unlock_irqrestore(&d->lock, flags);
	return ret;
}

// A 64-bit total that would wrap reads 0 instead: with a count that keeps growing, 0 says
// overflow rather than a small wrong time.
static u64 add_unless_wrapped(u64 total, u64 more)
{
	u64 sum = total + more;

	return sum < total ? 0 : sum;
}

static u64 add_unless_wrapped_signed(u64 total, u64 more)
{
	s64 sum = (s64)(total + more);

	return sum < (s64)total ? 0 : (u64)sum;
}

void __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	struct task_delay_info *di = tsk->delays;
	unsigned long flags;

	d->cpu_run_real_total = add_unless_wrapped_signed(
		d->cpu_run_real_total, cputime_to_nsecs(tsk->utime + tsk->stime));
	d->cpu_scaled_run_real_total = add_unless_wrapped_signed(
		d->cpu_scaled_run_real_total, cputime_to_nsecs(tsk->utimescaled + tsk->stimescaled));
	d->cpu_count += tsk->sched_info.pcount;
	d->cpu_delay_total = add_unless_wrapped_signed(d->cpu_delay_total,
						       tsk->sched_info.run_delay);
	d->cpu_run_virtual_total = add_unless_wrapped_signed(d->cpu_run_virtual_total,
							     tsk->se.sum_exec_runtime);
	if (!di)
		return;
	spin_lock_irqsave(&di->lock, flags);
	d->blkio_delay_total = add_unless_wrapped(d->blkio_delay_total, di->blkio_delay);
	d->swapin_delay_total = add_unless_wrapped(d->swapin_delay_total, di->swapin_delay);
	d->freepages_delay_total = add_unless_wrapped(d->freepages_delay_total, di->freepages_delay);
	d->blkio_count += di->blkio_count;
	d->swapin_count += di->swapin_count;
	d->freepages_count += di->freepages_count;
	spin_unlock_irqrestore(&di->lock, flags);
}
