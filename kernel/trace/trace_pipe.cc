// The consuming readers of a trace array: "trace_pipe" streams the records as text and removes
// what it prints, "trace_pipe_raw" hands out whole ring-buffer pages as they are stored, and the
// per-CPU "stats" shows the ring buffer's counters. None of them stops recording.
//
// A pipe reader serialises on its iterator's mutex and on trace_access_lock of its CPU; it never
// sleeps for data with the mutex held, so a second reader of the same open file can still get in.
// While a pipe or raw reader is open, the current tracer's ref is held so it cannot be switched.
#include <norvo/trace.h>
#include <norvo/trace_clock.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/splice.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/math64.h>
#include <norvo/time64.h>
#include "trace_entries.h"
#include "trace_internal.h"

// How many pages one splice hands to the pipe at most.
#define PIPE_SPLICE_PAGES 16

void trace_consume(struct trace_iterator *iter)
{
	ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, &iter->ts, &iter->lost_events);
}

// 0 once there is something to read (or at once for a reader with a static iterator).
static int wait_on_pipe(struct trace_iterator *iter, bool full)
{
	if (iter->buffer_iter && iter->cpu_file != RING_BUFFER_ALL_CPUS &&
	    iter->buffer_iter[iter->cpu_file])
		return 0;
	return ring_buffer_wait(iter->trace_buffer->buffer, iter->cpu_file, full);
}

static unsigned int trace_poll(struct trace_iterator *iter, struct file *filp,
			       poll_table *poll_table)
{
	// A static iterator never gains data; with "block" set the reader is told to just read.
	if (iter->buffer_iter || (trace_flags & TRACE_ITER_BLOCK))
		return POLLIN | POLLRDNORM;
	return ring_buffer_poll_wait(iter->trace_buffer->buffer, iter->cpu_file, filp, poll_table);
}

// ---- "trace_pipe"

static int tracing_open_pipe(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_iterator *iter;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;

	mutex_lock(&trace_types_lock);
	iter = (struct trace_iterator *)kzalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter) {
		mutex_unlock(&trace_types_lock);
		trace_array_put(tr);
		return -ENOMEM;
	}
	iter->trace = tr->current_trace;
	// A stream has no start to mark.
	cpumask_setall(iter->started);
	if (trace_flags & TRACE_ITER_LATENCY_FMT)
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	iter->tr = tr;
	iter->trace_buffer = &tr->trace_buffer;
	iter->cpu_file = tracing_get_cpu(inode);
	mutex_init(&iter->mutex);
	trace_seq_init(&iter->seq);
	trace_seq_init(&iter->tmp_seq);
	filp->private_data = iter;
	if (iter->trace->pipe_open)
		iter->trace->pipe_open(iter);
	nonseekable_open(inode, filp);
	tr->current_trace->ref++;
	mutex_unlock(&trace_types_lock);
	return 0;
}

static int tracing_release_pipe(struct inode *inode, struct file *file)
{
	struct trace_iterator *iter = (struct trace_iterator *)file->private_data;
	struct trace_array *tr = (struct trace_array *)inode->i_private;

	mutex_lock(&trace_types_lock);
	tr->current_trace->ref--;
	if (iter->trace->pipe_close)
		iter->trace->pipe_close(iter);
	mutex_unlock(&trace_types_lock);
	kfree(iter);
	trace_array_put(tr);
	return 0;
}

static unsigned int tracing_poll_pipe(struct file *filp, poll_table *poll_table)
{
	return trace_poll((struct trace_iterator *)filp->private_data, filp, poll_table);
}

// Called with the iterator's mutex held; 1 when there is something to read (or, with tracing
// off and data already returned, when the reader should see the end), else a negative error.
static int tracing_wait_pipe(struct file *filp)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	int ret;

	while (trace_empty(iter)) {
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// A reader that has seen data and finds tracing off gets end-of-file rather than
		// waiting for records that will not come; a fresh reader waits for tracing to resume.
		if (!tracing_is_on() && iter->pos)
			break;
		mutex_unlock(&iter->mutex);
		ret = wait_on_pipe(iter, false);
		mutex_lock(&iter->mutex);
		if (ret)
			return ret;
	}
	return 1;
}

// Prints records into iter->seq until it holds cnt bytes or the buffer runs dry, consuming what
// it printed. A record whose text does not fit is rolled back and stays for the next call.
static void fill_pipe_seq(struct trace_iterator *iter, size_t cnt)
{
	while (trace_find_next_entry_inc(iter) != nullptr) {
		size_t save_len = iter->seq.seq.len;
		enum print_line_t ret = print_trace_line(iter);

		if (ret == TRACE_TYPE_PARTIAL_LINE) {
			iter->seq.seq.len = save_len;
			iter->seq.full = 0;
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_consume(iter);
		if ((size_t)trace_seq_used(&iter->seq) >= cnt)
			break;
		// A record that printed whole cannot have filled the text: the printer lied.
		WARN_ONCE(iter->seq.full, "full flag set for trace type %d", iter->ent->type);
	}
}

static ssize_t tracing_read_pipe(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	ssize_t sret;

	// Text the last read could not hand over goes first.
	sret = trace_seq_to_user(&iter->seq, ubuf, (int)min(cnt, (size_t)INT_MAX));
	if (sret != -EBUSY)
		return sret;
	trace_seq_init(&iter->seq);

	mutex_lock(&iter->mutex);
	if (iter->trace->read) {
		sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
		if (sret)
			goto out;
	}
waitagain:
	sret = tracing_wait_pipe(filp);
	if (sret <= 0)
		goto out;
	if (trace_empty(iter)) {
		sret = 0;
		goto out;
	}
	if (cnt >= PAGE_SIZE)
		cnt = PAGE_SIZE - 1;

	memset(&iter->seq, 0, sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
	trace_seq_init(&iter->seq);
	cpumask_clear(iter->started);
	iter->pos = -1;

	trace_event_read_lock();
	trace_access_lock(iter->cpu_file);
	fill_pipe_seq(iter, cnt);
	trace_access_unlock(iter->cpu_file);
	trace_event_read_unlock();

	sret = trace_seq_to_user(&iter->seq, ubuf, (int)cnt);
	if (iter->seq.seq.readpos >= (loff_t)trace_seq_used(&iter->seq))
		trace_seq_init(&iter->seq);
	// Every record found printed nothing (or faulted): look again.
	if (sret == -EBUSY)
		goto waitagain;
out:
	mutex_unlock(&iter->mutex);
	return sret;
}

// Fills one page of text with whole lines, at most rem bytes; what is left of rem.
static size_t tracing_fill_pipe_page(size_t rem, struct trace_iterator *iter)
{
	for (;;) {
		size_t save_len = iter->seq.seq.len;
		enum print_line_t ret = print_trace_line(iter);

		if (trace_seq_has_overflowed(&iter->seq)) {
			iter->seq.seq.len = save_len;
			iter->seq.full = 0;
			break;
		}
		size_t count = iter->seq.seq.len - save_len;
		if (rem < count) {
			rem = 0;
			iter->seq.seq.len = save_len;
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_consume(iter);
		rem -= count;
		if (!trace_find_next_entry_inc(iter)) {
			rem = 0;
			iter->ent = nullptr;
			break;
		}
	}
	return rem;
}

static ssize_t tracing_splice_read_pipe(struct file *filp, loff_t *ppos,
					struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	struct page *pages[PIPE_SPLICE_PAGES];
	struct partial_page partial[PIPE_SPLICE_PAGES];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_SPLICE_PAGES,
		.flags = flags,
		.ops = &default_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	ssize_t ret;
	size_t rem;

	mutex_lock(&iter->mutex);
	if (iter->trace->splice_read) {
		ret = iter->trace->splice_read(iter, filp, ppos, pipe, len, flags);
		if (ret)
			goto out_err;
	}
	ret = tracing_wait_pipe(filp);
	if (ret <= 0)
		goto out_err;
	// Always look the record up again: a read leaves the one it consumed last in ent, and
	// printing that would repeat it and then consume its successor unseen.
	if (!trace_find_next_entry_inc(iter)) {
		ret = -EFAULT;
		goto out_err;
	}

	trace_event_read_lock();
	trace_access_lock(iter->cpu_file);
	for (rem = len; (unsigned int)spd.nr_pages < spd.nr_pages_max && rem;) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page)
			break;
		rem = tracing_fill_pipe_page(rem, iter);
		size_t used = (size_t)trace_seq_used(&iter->seq);
		memcpy(page_address(page), iter->seq.buffer, used);
		spd.pages[spd.nr_pages] = page;
		spd.partial[spd.nr_pages].offset = 0;
		spd.partial[spd.nr_pages].len = (unsigned int)used;
		spd.partial[spd.nr_pages].private_ = 0;
		spd.nr_pages++;
		trace_seq_init(&iter->seq);
		if (!iter->ent)
			break;
	}
	trace_access_unlock(iter->cpu_file);
	trace_event_read_unlock();
	mutex_unlock(&iter->mutex);

	return spd.nr_pages ? splice_to_pipe(pipe, &spd) : 0;

out_err:
	mutex_unlock(&iter->mutex);
	return ret;
}

// ---- "trace_pipe_raw"

int tracing_buffers_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct ftrace_buffer_info *info;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	info = (struct ftrace_buffer_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	mutex_lock(&trace_types_lock);
	info->iter.tr = tr;
	info->iter.cpu_file = tracing_get_cpu(inode);
	info->iter.trace = tr->current_trace;
	info->iter.trace_buffer = &tr->trace_buffer;
	info->spare = nullptr;
	info->read = (unsigned int)-1;
	filp->private_data = info;
	tr->current_trace->ref++;
	mutex_unlock(&trace_types_lock);
	return nonseekable_open(inode, filp);
}

unsigned int tracing_buffers_poll(struct file *filp, poll_table *poll_table)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;

	return trace_poll(&info->iter, filp, poll_table);
}

static bool snapshot_busy(struct trace_iterator *iter)
{
	return iter->snapshot && iter->tr->current_trace->use_max_tr;
}

ssize_t tracing_buffers_read(struct file *filp, char __user *ubuf, size_t count,
				    loff_t *ppos)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	ssize_t ret;
	size_t size;

	if (!count)
		return 0;
	if (snapshot_busy(iter))
		return -EBUSY;
	if (!info->spare)
		info->spare = ring_buffer_alloc_read_page(iter->trace_buffer->buffer, iter->cpu_file);
	if (!info->spare)
		return -ENOMEM;

	// Part of the page taken last time is still to be handed out.
	if (info->read < PAGE_SIZE)
		goto read;

again:
	trace_access_lock(iter->cpu_file);
	ret = ring_buffer_read_page(iter->trace_buffer->buffer, &info->spare, count,
				    iter->cpu_file, 0);
	trace_access_unlock(iter->cpu_file);
	if (ret < 0) {
		if (trace_empty(iter)) {
			if (filp->f_flags & O_NONBLOCK)
				return -EAGAIN;
			ret = wait_on_pipe(iter, false);
			if (ret)
				return ret;
			goto again;
		}
		return 0;
	}
	info->read = 0;

read:
	size = PAGE_SIZE - info->read;
	if (size > count)
		size = count;
	ret = (ssize_t)(size - copy_to_user(ubuf, (char *)info->spare + info->read, size));
	if (!ret)
		return -EFAULT;
	info->read += (unsigned int)ret;
	*ppos += ret;
	return ret;
}

int tracing_buffers_release(struct inode *, struct file *file)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)file->private_data;
	struct trace_iterator *iter = &info->iter;

	mutex_lock(&trace_types_lock);
	iter->tr->current_trace->ref--;
	mutex_unlock(&trace_types_lock);
	// Takes trace_types_lock itself.
	trace_array_put(iter->tr);
	if (info->spare)
		ring_buffer_free_read_page(iter->trace_buffer->buffer, info->spare);
	kfree(info);
	return 0;
}

// A read page shared by the pipe buffers it was spliced into; it goes back to the ring buffer
// with the last of them.
struct buffer_ref {
	struct ring_buffer *buffer;
	void *page;
	int ref;
};

static void buffer_ref_put(struct buffer_ref *ref)
{
	if (--ref->ref)
		return;
	ring_buffer_free_read_page(ref->buffer, ref->page);
	kfree(ref);
}

static void buffer_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	buffer_ref_put((struct buffer_ref *)buf->private_);
	buf->private_ = 0;
}

static void buffer_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	((struct buffer_ref *)buf->private_)->ref++;
}

// The page belongs to the ring buffer: nobody may take it.
static int buffer_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

static const struct pipe_buf_operations buffer_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = buffer_pipe_buf_release,
	.steal = buffer_pipe_buf_steal,
	.get = buffer_pipe_buf_get,
};

// Gives back the pages a splice took but the pipe did not.
static void buffer_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	struct buffer_ref *ref = (struct buffer_ref *)spd->partial[i].private_;

	buffer_ref_put(ref);
	spd->partial[i].private_ = 0;
}

static size_t raw_page_len(void *page)
{
	size_t data = ring_buffer_page_len(page) - BUF_PAGE_HDR_SIZE;

	return (data & ~(size_t)(RB_MISSED_EVENTS | RB_MISSED_STORED)) + BUF_PAGE_HDR_SIZE;
}

ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos,
					   struct pipe_inode_info *pipe, size_t len,
					   unsigned int flags)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)file->private_data;
	struct trace_iterator *iter = &info->iter;
	struct page *pages[PIPE_SPLICE_PAGES];
	struct partial_page partial[PIPE_SPLICE_PAGES];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_SPLICE_PAGES,
		.flags = flags,
		.ops = &buffer_pipe_buf_ops,
		.spd_release = buffer_spd_release,
	};
	struct buffer_ref *ref;
	int entries, i;
	ssize_t ret = 0;

	if (snapshot_busy(iter))
		return -EBUSY;
	if (*ppos & (PAGE_SIZE - 1))
		return -EINVAL;
	if (len & (PAGE_SIZE - 1)) {
		if (len < PAGE_SIZE)
			return -EINVAL;
		len &= PAGE_MASK;
	}

again:
	trace_access_lock(iter->cpu_file);
	entries = (int)ring_buffer_entries_cpu(iter->trace_buffer->buffer, iter->cpu_file);
	for (i = 0; i < PIPE_SPLICE_PAGES && len && entries; i++, len -= PAGE_SIZE) {
		ref = (struct buffer_ref *)kzalloc(sizeof(*ref), GFP_KERNEL);
		if (!ref) {
			ret = -ENOMEM;
			break;
		}
		ref->ref = 1;
		ref->buffer = iter->trace_buffer->buffer;
		ref->page = ring_buffer_alloc_read_page(ref->buffer, iter->cpu_file);
		if (!ref->page) {
			ret = -ENOMEM;
			kfree(ref);
			break;
		}
		int r = ring_buffer_read_page(ref->buffer, &ref->page, len, iter->cpu_file, 1);
		if (r < 0) {
			ring_buffer_free_read_page(ref->buffer, ref->page);
			kfree(ref);
			break;
		}
		// The tail of the page is old data of whoever used it before: not for user space.
		// The lost-event marks share the commit word; they are no part of the length.
		size_t size = raw_page_len(ref->page);
		if (size < PAGE_SIZE)
			memset((char *)ref->page + size, 0, PAGE_SIZE - size);
		spd.pages[i] = virt_to_page(ref->page);
		spd.partial[i].offset = 0;
		spd.partial[i].len = PAGE_SIZE;
		spd.partial[i].private_ = (unsigned long)ref;
		spd.nr_pages++;
		*ppos += PAGE_SIZE;
		entries = (int)ring_buffer_entries_cpu(iter->trace_buffer->buffer, iter->cpu_file);
	}
	trace_access_unlock(iter->cpu_file);
	spd.nr_pages = i;

	if (!spd.nr_pages) {
		if (ret)
			return ret;
		if ((file->f_flags & O_NONBLOCK) || (flags & SPLICE_NONBLOCK))
			return -EAGAIN;
		ret = wait_on_pipe(iter, true);
		if (ret)
			return ret;
		goto again;
	}
	return splice_to_pipe(pipe, &spd);
}

// ---- per-CPU "stats"

static ssize_t tracing_stats_read(struct file *filp, char __user *ubuf, size_t count,
				  loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_buffer *trace_buf = &tr->trace_buffer;
	int cpu = tracing_get_cpu(inode);
	struct trace_seq *s;
	unsigned long cnt;
	u32 usec_rem;
	u64 t;
	ssize_t ret;

	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);

	cnt = ring_buffer_entries_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "entries: %ld\n", cnt);
	cnt = ring_buffer_overrun_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "overrun: %ld\n", cnt);
	cnt = ring_buffer_commit_overrun_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "commit overrun: %ld\n", cnt);
	cnt = ring_buffer_bytes_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "bytes: %ld\n", cnt);

	if (trace_clocks[tr->clock_id].in_ns) {
		t = div_u64_rem(ns2usecs(ring_buffer_oldest_event_ts(trace_buf->buffer, cpu)),
				USEC_PER_SEC, &usec_rem);
		trace_seq_printf(s, "oldest event ts: %5llu.%06lu\n", t, (unsigned long)usec_rem);
		t = div_u64_rem(ns2usecs(ring_buffer_time_stamp(trace_buf->buffer, cpu)),
				USEC_PER_SEC, &usec_rem);
		trace_seq_printf(s, "now ts: %5llu.%06lu\n", t, (unsigned long)usec_rem);
	} else {
		trace_seq_printf(s, "oldest event ts: %llu\n",
				 ring_buffer_oldest_event_ts(trace_buf->buffer, cpu));
		trace_seq_printf(s, "now ts: %llu\n", ring_buffer_time_stamp(trace_buf->buffer, cpu));
	}
	cnt = ring_buffer_dropped_events_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "dropped events: %ld\n", cnt);
	cnt = ring_buffer_read_events_cpu(trace_buf->buffer, cpu);
	trace_seq_printf(s, "read events: %ld\n", cnt);

	ret = simple_read_from_buffer(ubuf, count, ppos, s->buffer, (size_t)trace_seq_used(s));
	kfree(s);
	return ret;
}

const struct file_operations tracing_pipe_fops = {
	.llseek = no_llseek,
	.read = tracing_read_pipe,
	.poll = tracing_poll_pipe,
	.open = tracing_open_pipe,
	.release = tracing_release_pipe,
	.splice_read = tracing_splice_read_pipe,
};

const struct file_operations tracing_buffers_fops = {
	.llseek = no_llseek,
	.read = tracing_buffers_read,
	.poll = tracing_buffers_poll,
	.open = tracing_buffers_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

const struct file_operations tracing_stats_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_stats_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};
