// Snapshots and the maximum-latency buffer: every array's second buffer, swapped with the main
// one by "snapshot" writes, by tracing_snapshot() from kernel code and by latency tracers that
// keep the trace of the worst latency seen. The second buffer stays at the ring buffer's minimum
// until a snapshot needs it.
//
// A swap runs with interrupts off under the array's max_lock, which the top array's stop and
// start take too, so a swap never meets a half-done stop. A whole-buffer swap exchanges two
// pointers: a writer that already holds a reservation in the old main buffer commits there. A
// one-CPU swap is refused by the ring buffer while that CPU has a commit in progress.
#include <norvo/trace.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/rcupdate.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/spinlock.h>
#include <norvo/smp.h>
#include "trace_entries.h"
#include "trace_internal.h"

// The reasons a snapshot was not taken go into the trace, where it would have been looked for.
static void snapshot_puts(const char *text)
{
	__trace_puts((unsigned long)__builtin_return_address(0), text, (int)strlen(text));
}

// What the latency header of the max buffer shows: the latency, the critical section of the CPU
// and the task given to the swap. Caller holds max_lock.
static void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	struct trace_array_cpu *data = &tr->trace_buffer.data[cpu];
	struct trace_array_cpu *max_data = &tr->max_buffer.data[cpu];

	tr->max_buffer.cpu = cpu;
	tr->max_buffer.time_start = data->preempt_timestamp;
	max_data->saved_latency = tr->max_latency;
	max_data->critical_start = data->critical_start;
	max_data->critical_end = data->critical_end;
	memcpy(max_data->comm, tsk->comm, TASK_COMM_LEN);
	max_data->pid = tsk->pid;
	rcu_read_lock();
	max_data->uid = task_uid(tsk);
	rcu_read_unlock();
	max_data->nice = task_nice(tsk);
	max_data->policy = tsk->policy;
	max_data->rt_priority = tsk->rt_priority;
}

// Shared preconditions of both swaps: whether to go on.
static bool max_tr_ready(struct trace_array *tr)
{
	if (tr->stop_count)
		return false;
	WARN_ON_ONCE(!irqs_disabled());
	if (!tr->allocated_snapshot) {
		// Only nop, whose snapshot file was written before any allocation, may get here.
		WARN_ON_ONCE(tr->current_trace != &nop_trace);
		return false;
	}
	return true;
}

void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	struct ring_buffer *buf;

	if (!max_tr_ready(tr))
		return;
	arch_spin_lock(&tr->max_lock);
	buf = tr->trace_buffer.buffer;
	tr->trace_buffer.buffer = tr->max_buffer.buffer;
	tr->max_buffer.buffer = buf;
	// Switching recording off is a property of the array, not of whichever buffer it was
	// set on: the buffer that becomes the main one takes the array's state.
	if (tr->buffer_disabled)
		ring_buffer_record_off(tr->trace_buffer.buffer);
	else
		ring_buffer_record_on(tr->trace_buffer.buffer);
	// Off, the snapshot would refuse every later one-CPU swap.
	ring_buffer_record_on(tr->max_buffer.buffer);
	__update_max_tr(tr, tsk, cpu);
	arch_spin_unlock(&tr->max_lock);
}

void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	int ret;

	if (!max_tr_ready(tr))
		return;
	arch_spin_lock(&tr->max_lock);
	ret = ring_buffer_swap_cpu(tr->max_buffer.buffer, tr->trace_buffer.buffer, cpu);
	if (ret == -EBUSY) {
		// The old snapshot of that CPU stays; the reason is kept where it is read.
		trace_array_printk_buf(tr->max_buffer.buffer, (unsigned long)__builtin_return_address(0),
				       "Failed to swap buffers due to commit in progress\n");
	}
	WARN_ON_ONCE(ret && ret != -EAGAIN && ret != -EBUSY);
	__update_max_tr(tr, tsk, cpu);
	arch_spin_unlock(&tr->max_lock);
}

void tracing_snapshot(void)
{
	struct trace_array *tr = &global_trace;
	unsigned long flags;

	if (in_nmi()) {
		snapshot_puts("*** SNAPSHOT CALLED FROM NMI CONTEXT ***\n");
		snapshot_puts("*** snapshot is being ignored        ***\n");
		return;
	}
	if (!tr->allocated_snapshot) {
		snapshot_puts("*** SNAPSHOT NOT ALLOCATED ***\n");
		snapshot_puts("*** stopping trace here!   ***\n");
		tracing_off();
		return;
	}
	if (tr->current_trace->use_max_tr) {
		snapshot_puts("*** LATENCY TRACER ACTIVE ***\n");
		snapshot_puts("*** Can not use snapshot (sorry) ***\n");
		return;
	}
	local_irq_save(flags);
	update_max_tr(tr, current, smp_processor_id());
	local_irq_restore(flags);
}

int tracing_alloc_snapshot(void)
{
	int ret;

	// Sizes and allocated_snapshot belong to trace_types_lock, as for every other resize.
	mutex_lock(&trace_types_lock);
	ret = alloc_snapshot(&global_trace);
	mutex_unlock(&trace_types_lock);
	WARN_ON(ret < 0);
	return ret;
}

void tracing_snapshot_alloc(void)
{
	if (tracing_alloc_snapshot() < 0)
		return;
	tracing_snapshot();
}

// ---- the "snapshot" files

// The buffer itself, not the reader's iterators: an iterator on a ring that was never read sits
// on the reader page and does not see the ring as empty.
static bool snapshot_empty(struct trace_iterator *iter)
{
	int cpu;

	if (iter->cpu_file != RING_BUFFER_ALL_CPUS)
		return ring_buffer_empty_cpu(iter->trace_buffer->buffer, iter->cpu_file);
	for_each_cpu(cpu, tracing_buffer_mask) {
		if (!ring_buffer_empty_cpu(iter->trace_buffer->buffer, cpu))
			return false;
	}
	return true;
}

bool print_snapshot_help(struct seq_file *m, struct trace_iterator *iter)
{
	if (!snapshot_empty(iter))
		return false;
	if (iter->tr->allocated_snapshot)
		seq_puts(m, "#\n# * Snapshot is allocated *\n#\n");
	else
		seq_puts(m, "#\n# * Snapshot is freed *\n#\n");
	seq_puts(m, "# Snapshot commands:\n");
	if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
		seq_puts(m, "# echo 0 > snapshot : Clears and frees snapshot buffer\n"
			    "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
			    "#                      Takes a snapshot of the main buffer.\n"
			    "# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	} else {
		seq_puts(m, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n"
			    "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
			    "#                      Takes a snapshot of the main buffer for this cpu.\n"
			    "# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	}
	return true;
}

// A reader gets the "trace" iterator over the max buffer; a writer only needs the array and the
// file's CPU, kept in the same place so that a read-write open finds them there too.
static int tracing_snapshot_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = 0;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	if (file->f_mode & FM_READ) {
		struct trace_iterator *iter = __tracing_open(inode, file, true);
		if (IS_ERR(iter))
			ret = PTR_ERR(iter);
	} else {
		struct seq_file *m = (struct seq_file *)kzalloc(sizeof(*m), GFP_KERNEL);
		struct trace_iterator *iter =
			(struct trace_iterator *)kzalloc(sizeof(*iter), GFP_KERNEL);
		if (!m || !iter) {
			kfree(m);
			kfree(iter);
			ret = -ENOMEM;
		} else {
			iter->tr = tr;
			iter->trace_buffer = &tr->max_buffer;
			iter->cpu_file = tracing_get_cpu(inode);
			m->private_ = iter;
			file->private_data = m;
		}
	}
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

static int tracing_snapshot_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	if (file->f_mode & FM_READ)
		return tracing_release(inode, file);
	trace_array_put((struct trace_array *)inode->i_private);
	kfree(m->private_);
	kfree(m);
	return 0;
}

static ssize_t tracing_snapshot_write(struct file *filp, const char __user *ubuf, size_t cnt,
				      loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	struct trace_array *tr = iter->tr;
	unsigned long val;
	ssize_t ret;

	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;

	mutex_lock(&trace_types_lock);
	if (tr->current_trace->use_max_tr) {
		ret = -EBUSY;
		goto out;
	}
	switch (val) {
	case 0:
		if (iter->cpu_file != RING_BUFFER_ALL_CPUS) {
			ret = -EINVAL;
			break;
		}
		if (tr->allocated_snapshot)
			free_snapshot(tr);
		break;
	case 1:
		if (!tr->allocated_snapshot) {
			ret = alloc_snapshot(tr);
			if (ret < 0)
				break;
		}
		local_irq_disable();
		if (iter->cpu_file == RING_BUFFER_ALL_CPUS)
			update_max_tr(tr, current, smp_processor_id());
		else
			update_max_tr_single(tr, current, iter->cpu_file);
		local_irq_enable();
		break;
	default:
		if (tr->allocated_snapshot) {
			if (iter->cpu_file == RING_BUFFER_ALL_CPUS)
				tracing_reset_online_cpus(&tr->max_buffer);
			else
				tracing_reset(&tr->max_buffer, iter->cpu_file);
		}
		break;
	}
	if (ret >= 0) {
		*ppos += cnt;
		ret = cnt;
	}
out:
	mutex_unlock(&trace_types_lock);
	return ret;
}

const struct file_operations snapshot_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_snapshot_write,
	.open = tracing_snapshot_open,
	.release = tracing_snapshot_release,
};

// Whole pages of one CPU's snapshot, read and spliced as "trace_pipe_raw" reads the live buffer;
// they are consumed from the snapshot.
static int snapshot_raw_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_buffers_open(inode, filp);

	if (ret < 0)
		return ret;
	auto *info = (struct ftrace_buffer_info *)filp->private_data;
	// The open holds the tracer in place (a raw reader pins it), so this stays true.
	if (info->iter.trace->use_max_tr) {
		tracing_buffers_release(inode, filp);
		return -EBUSY;
	}
	info->iter.snapshot = true;
	info->iter.trace_buffer = &info->iter.tr->max_buffer;
	return ret;
}

const struct file_operations snapshot_raw_fops = {
	.llseek = no_llseek,
	.read = tracing_buffers_read,
	.poll = tracing_buffers_poll,
	.open = snapshot_raw_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};
