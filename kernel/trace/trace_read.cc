// Reading the trace as text: the iterator that merges the per-CPU streams by time stamp, the line
// printer, the headers, and the "trace" file, which shows the buffer without consuming it and
// stops recording of its array while it is open.
//
// A reader holds the event read lock and trace_access_lock of its CPU between start and stop, so
// a printer is not unregistered under it and consuming readers of the same CPU wait.
// trace_access_lock: a reader of all CPUs takes all_cpu_access_lock for writing and excludes
// everyone; a reader of one CPU takes it for reading and then that CPU's mutex.
#include <norvo/trace.h>
#include <norvo/trace_clock.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/rwsem.h>
#include <norvo/mutex.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/utsname.h>
#include <norvo/cred.h>
#include <norvo/init.h>
#include "trace_entries.h"
#include "trace_internal.h"

static DECLARE_RWSEM(all_cpu_access_lock);
static struct mutex cpu_access_lock[NR_CPUS];

// Runs once at boot as a core initcall, because the per-CPU mutexes sit in an array and have no
// static initializer.
static int __init trace_access_lock_init(void)
{
	for (auto &m : cpu_access_lock)
		mutex_init(&m);
	return 0;
}
core_initcall(trace_access_lock_init);

// cpu must be RING_BUFFER_ALL_CPUS or a valid index into cpu_access_lock. Readers of different
// CPUs share the rwsem and run side by side; two readers of the same CPU meet at its mutex. The
// caller must pass the same value to trace_access_unlock.
void trace_access_lock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		down_write(&all_cpu_access_lock);
	} else {
		down_read(&all_cpu_access_lock);
		mutex_lock(&cpu_access_lock[cpu]);
	}
}

void trace_access_unlock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		up_write(&all_cpu_access_lock);
	} else {
		// Released in the reverse order of taking, so the mutex is never held without the read
		// side of the rwsem.
		mutex_unlock(&cpu_access_lock[cpu]);
		up_read(&all_cpu_access_lock);
	}
}

// ---- stepping

struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter)
{
	// One call picks the next record and fills in its CPU, lost count and time stamp. At the end
	// of the trace ent becomes null and idx keeps the number of the last record found.
	iter->ent = __find_next_entry(iter, &iter->cpu, &iter->lost_events, &iter->ts);
	if (!iter->ent)
		return nullptr;
	iter->idx++;
	// Advance only the iterator of the CPU that supplied the record. Without this step the next
	// search would find the same record again. A reader with no buffer iterator gets no advance
	// here.
	if (iter->buffer_iter && iter->buffer_iter[iter->cpu])
		ring_buffer_read(iter->buffer_iter[iter->cpu], nullptr);
	return iter;
}

// Returns 1 only if no traced CPU in the iterator's scope has a record. Where a buffer iterator
// exists its position decides, so the answer is "nothing left to read from here", even if the
// buffer still holds records already passed; otherwise the buffer itself is asked.
int trace_empty(struct trace_iterator *iter)
{
	int cpu;

	for_each_cpu(cpu, tracing_buffer_mask) {
		if (iter->cpu_file != RING_BUFFER_ALL_CPUS && cpu != iter->cpu_file)
			continue;
		struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
		if (buf_iter ? !ring_buffer_iter_empty(buf_iter)
			     : !ring_buffer_empty_cpu(iter->trace_buffer->buffer, cpu))
			return 0;
	}
	return 1;
}

// Rewinds one CPU to its first visible record and counts the hidden ones before it. With
// time_start 500 and records at 480, 495 and 510, two are read past, the peek at 510 stops the
// loop without consuming it, and skipped_entries becomes 2.
void tracing_iter_reset(struct trace_iterator *iter, int cpu)
{
	struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
	unsigned long entries = 0;
	u64 ts;

	// Cleared before the early return, so a CPU without a buffer iterator does not keep a count
	// from an earlier reader.
	iter->trace_buffer->data[cpu].skipped_entries = 0;
	if (!buf_iter)
		return;
	ring_buffer_iter_reset(buf_iter);
	// Records older than the last reset of the buffer's time base are hidden.
	while (ring_buffer_iter_peek(buf_iter, &ts)) {
		if (ts >= iter->trace_buffer->time_start)
			break;
		entries++;
		ring_buffer_read(buf_iter, nullptr);
	}
	iter->trace_buffer->data[cpu].skipped_entries = entries;
}

// ---- printing one record

// The pid, CPU and time stamp that lead a binary or hexadecimal record, when context is wanted.
static bool put_context(struct trace_iterator *iter,
			void (*put)(struct trace_seq *, const void *, unsigned int))
{
	struct trace_seq *s = &iter->seq;

	if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
		put(s, &iter->ent->pid, 4);
		put(s, &iter->cpu, 4);
		put(s, &iter->ts, 8);
	}
	// With context switched off this still reports an overflow left by earlier output, such as the
	// lost-events line.
	return !trace_seq_has_overflowed(s);
}

static enum print_line_t print_bin_fmt(struct trace_iterator *iter)
{
	struct trace_event *event;

	if (!put_context(iter, trace_seq_putmem))
		return TRACE_TYPE_PARTIAL_LINE;
	event = ftrace_find_event(iter->ent->type);
	// A record of unregistered type counts as handled: it adds nothing after its context, and
	// reading goes on.
	return event ? event->funcs->binary(iter, 0, event) : TRACE_TYPE_HANDLED;
}

static enum print_line_t print_hex_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_event *event;

	if (!put_context(iter, trace_seq_putmem_hex))
		return TRACE_TYPE_PARTIAL_LINE;
	event = ftrace_find_event(iter->ent->type);
	if (event) {
		enum print_line_t ret = event->funcs->hex(iter, 0, event);
		// The closing newline is added only after a complete record; a partial or unhandled result
		// goes straight back to the caller.
		if (ret != TRACE_TYPE_HANDLED)
			return ret;
	}
	trace_seq_putc(s, '\n');
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t print_raw_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	struct trace_event *event;

	if (trace_flags & TRACE_ITER_CONTEXT_INFO)
		trace_seq_printf(s, "%d %d %llu ", entry->pid, iter->cpu, iter->ts);
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	event = ftrace_find_event(entry->type);
	// A registered type prints its own payload and line end. For an unknown type the number and a
	// question mark stand in, so the record still takes up a line.
	if (event)
		return event->funcs->raw(iter, 0, event);
	trace_seq_printf(s, "%d ?\n", entry->type);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t print_trace_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	unsigned long sym_flags = trace_flags & TRACE_ITER_SYM_MASK;
	struct trace_event *event;

	// Marks the point where a CPU's records first appear in the merged output. The bit in started
	// limits this to once per CPU, and a CPU with hidden records gets no mark. TRACE_FILE_ANNOTATE
	// is set at open only if the buffer has overrun.
	if ((trace_flags & TRACE_ITER_ANNOTATE) && (iter->iter_flags & TRACE_FILE_ANNOTATE) &&
	    !cpumask_test_cpu(iter->cpu, iter->started) &&
	    !iter->trace_buffer->data[iter->cpu].skipped_entries) {
		cpumask_set_cpu(iter->cpu, iter->started);
		// The first two records start the output anyway: no mark is needed there.
		if (iter->idx > 1)
			trace_seq_printf(s, "##### CPU %u buffer started ####\n", iter->cpu);
	}
	if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
		if (iter->iter_flags & TRACE_FILE_LAT_FMT)
			trace_print_lat_context(iter);
		else
			trace_print_context(iter);
	}
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	event = ftrace_find_event(entry->type);
	// The event's own printer finishes the line after the context; sym_flags passes on just the
	// symbol-related bits of trace_flags.
	if (event)
		return event->funcs->trace(iter, sym_flags, event);
	trace_seq_printf(s, "Unknown type %d\n", entry->type);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Formats the current record into iter->seq. The first match wins: the tracer's own print_line,
// then message-only output for the three printk types, then binary, hex, raw and the default
// format. With both the binary and hex flags set, the output is therefore binary.
enum print_line_t print_trace_line(struct trace_iterator *iter)
{
	enum print_line_t ret;

	// The loss notice comes before the record because the events went missing just ahead of it on
	// that CPU.
	if (iter->lost_events) {
		trace_seq_printf(&iter->seq, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu, iter->lost_events);
		if (trace_seq_has_overflowed(&iter->seq))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (iter->trace && iter->trace->print_line) {
		ret = iter->trace->print_line(iter);
		// TRACE_TYPE_UNHANDLED is how a tracer declines a record and leaves it to the generic
		// formats below.
		if (ret != TRACE_TYPE_UNHANDLED)
			return ret;
	}
	if ((trace_flags & TRACE_ITER_PRINTK) && (trace_flags & TRACE_ITER_PRINTK_MSGONLY)) {
		// Other record types fall out of the switch and are printed in the format chosen below.
		switch (iter->ent->type) {
		case TRACE_BPUTS:
			return trace_print_bputs_msg_only(iter);
		case TRACE_BPRINT:
			return trace_print_bprintk_msg_only(iter);
		case TRACE_PRINT:
			return trace_print_printk_msg_only(iter);
		}
	}
	if (trace_flags & TRACE_ITER_BIN)
		return print_bin_fmt(iter);
	if (trace_flags & TRACE_ITER_HEX)
		return print_hex_fmt(iter);
	if (trace_flags & TRACE_ITER_RAW)
		return print_raw_fmt(iter);
	return print_trace_fmt(iter);
}

// ---- headers

static void get_total_entries(struct trace_buffer *buf, unsigned long *total,
			      unsigned long *entries)
{
	int cpu;

	*total = 0;
	*entries = 0;
	for_each_cpu(cpu, tracing_buffer_mask) {
		// Example: 100 entries with 40 overrun and none hidden add 140 to the total and 100 to the
		// entries. With 30 of the 100 hidden, both grow by 70 and the overrun is left out.
		unsigned long count = ring_buffer_entries_cpu(buf->buffer, cpu);
		// Hidden records were written, but not as part of what this reader is shown.
		if (buf->data[cpu].skipped_entries) {
			count -= buf->data[cpu].skipped_entries;
			*total += count;
		} else {
			*total += count + ring_buffer_overrun_cpu(buf->buffer, cpu);
		}
		*entries += count;
	}
}

static void print_event_info(struct trace_buffer *buf, struct seq_file *m)
{
	unsigned long total, entries;

	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total,
		   num_online_cpus());
	seq_puts(m, "#\n");
}

static void print_func_help_header(struct trace_buffer *buf, struct seq_file *m)
{
	print_event_info(buf, m);
	seq_puts(m, "#           TASK-PID   CPU#      TIMESTAMP  FUNCTION\n"
		    "#              | |       |          |         |\n");
}

static void print_func_help_header_irq(struct trace_buffer *buf, struct seq_file *m)
{
	print_event_info(buf, m);
	seq_puts(m, "#                              _-----=> irqs-off\n"
		    "#                             / _----=> need-resched\n"
		    "#                            | / _---=> hardirq/softirq\n"
		    "#                            || / _--=> preempt-depth\n"
		    "#                            ||| /     delay\n"
		    "#           TASK-PID   CPU#  ||||    TIMESTAMP  FUNCTION\n"
		    "#              | |       |   ||||       |         |\n");
}

static void print_lat_help_header(struct seq_file *m)
{
	seq_puts(m, "#                  _------=> CPU#            \n"
		    "#                 / _-----=> irqs-off        \n"
		    "#                | / _----=> need-resched    \n"
		    "#                || / _---=> hardirq/softirq \n"
		    "#                ||| / _--=> preempt-depth   \n"
		    "#                |||| /     delay            \n"
		    "#  cmd     pid   ||||| time  |   caller      \n"
		    "#     \\   /      |||||  \\    |   /         \n");
}

static void seq_print_sym(struct seq_file *m, unsigned long ip)
{
	// Allocated for each call instead of being placed on the stack; the allocation may sleep. If
	// it fails the symbol is left out and the rest of the header still prints.
	struct trace_seq *s = (struct trace_seq *)kzalloc(sizeof(*s), GFP_KERNEL);

	if (!s)
		return;
	trace_seq_init(s);
	seq_print_ip_sym(s, ip, trace_flags & TRACE_ITER_SYM_MASK);
	trace_print_seq(m, s);
	kfree(s);
}

void print_trace_header(struct seq_file *m, struct trace_iterator *iter)
{
	struct trace_buffer *buf = iter->trace_buffer;
	// The latency and task details come from the one CPU recorded in buf->cpu, while the entry
	// counts cover all traced CPUs.
	struct trace_array_cpu *data = &buf->data[buf->cpu];
	const char *name = iter->trace ? iter->trace->name : "preemption";
	unsigned long total, entries;

	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# %s latency trace v1.1.5 on %s\n", name, init_utsname()->release);
	seq_puts(m, "# -----------------------------------------------------------------"
		    "---\n");
	// The saved latency is divided by 1000 with the remainder dropped, so 45678 prints as 45 us.
	seq_printf(m, "# latency: %lu us, #%lu/%lu, CPU#%d | (M:%s VP:%d, KP:%d, SP:%d HP:%d",
		   data->saved_latency / 1000, entries, total, buf->cpu, "desktop", 0, 0, 0, 0);
	seq_printf(m, " #P:%d)\n", num_online_cpus());
	seq_puts(m, "#    -----------------\n");
	seq_printf(m, "#    | task: %.16s-%d (uid:%d nice:%ld policy:%ld rt_prio:%ld)\n", data->comm,
		   data->pid, from_kuid_munged(current_user_ns(), data->uid), (long)data->nice,
		   (long)data->policy, (long)data->rt_priority);
	seq_puts(m, "#    -----------------\n");
	// A zero critical_start means no start and end points were recorded, and the two lines are
	// omitted.
	if (data->critical_start) {
		seq_puts(m, "#  => started at: ");
		seq_print_sym(m, data->critical_start);
		seq_puts(m, "\n#  => ended at:   ");
		seq_print_sym(m, data->critical_end);
		seq_puts(m, "\n#\n");
	}
	seq_puts(m, "#\n");
}

// Chooses the legend to match the columns that print_trace_fmt will write. Without context
// information there are no such columns, so nothing is printed.
void trace_default_header(struct seq_file *m)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;

	if (!(trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
		// In latency format an empty trace gets no header at all, whereas the normal format prints
		// its legend and counts even then.
		if (trace_empty(iter))
			return;
		print_trace_header(m, iter);
		if (!(trace_flags & TRACE_ITER_VERBOSE))
			print_lat_help_header(m);
	} else if (!(trace_flags & TRACE_ITER_VERBOSE)) {
		if (trace_flags & TRACE_ITER_IRQ_INFO)
			print_func_help_header_irq(iter->trace_buffer, m);
		else
			print_func_help_header(iter->trace_buffer, m);
	}
}

// Unlike trace_default_header, this prints the latency column legend whether or not the file is in
// latency format; only the summary above it depends on that flag.
void trace_latency_header(struct seq_file *m)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;

	if (trace_empty(iter))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT)
		print_trace_header(m, iter);
	if (!(trace_flags & TRACE_ITER_VERBOSE))
		print_lat_help_header(m);
}

// ---- the "trace" file

static void *s_next(struct seq_file *m, void *, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	int i = (int)*pos;
	void *ent;

	// Text still waiting in iter->seq belongs to the current record; moving on now would lose its
	// remainder.
	WARN_ON_ONCE(iter->leftover);
	(*pos)++;
	// The iterator only moves forward. A target behind idx cannot be reached from here; s_start
	// handles that by resetting and walking again.
	if (iter->idx > i)
		return nullptr;
	ent = iter->idx < 0 ? trace_find_next_entry_inc(iter) : iter;
	while (ent && iter->idx < i)
		ent = trace_find_next_entry_inc(iter);
	// Remembered so that the next s_start can tell a continued read from a seek.
	iter->pos = *pos;
	return ent;
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	struct trace_array *tr = iter->tr;
	void *p = nullptr;
	loff_t l = 0;
	int cpu;

	mutex_lock(&trace_types_lock);
	if (unlikely(tr->current_trace && iter->trace->name != tr->current_trace->name))
		*iter->trace = *tr->current_trace;
	mutex_unlock(&trace_types_lock);

	// A latency tracer owns the max buffer: its swaps would change it under the reader.
	if (iter->snapshot && iter->trace->use_max_tr)
		return ERR_PTR(-EBUSY);
	// A counter, so several open readers can overlap; s_stop undoes it. Snapshot readers leave it
	// alone, and s_stop makes the same test.
	if (!iter->snapshot)
		atomic_inc(&trace_record_cmdline_disabled);

	// Any position other than the one s_next left, including the first read, is reached by
	// rewinding and walking from the start, so the cost of a seek grows with its distance.
	if (*pos != iter->pos) {
		iter->ent = nullptr;
		iter->cpu = 0;
		// idx -1 and a null ent mean "before the first record"; s_show prints the header in that
		// state.
		iter->idx = -1;
		if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
			for_each_cpu(cpu, tracing_buffer_mask)
				tracing_iter_reset(iter, cpu);
		} else {
			tracing_iter_reset(iter, iter->cpu_file);
		}
		// Must be cleared before the walk, since the old text belongs to an abandoned position and
		// s_next warns when leftover is set.
		iter->leftover = 0;
		for (p = iter; p && l < *pos; p = s_next(m, p, &l))
			;
	} else if (!iter->leftover) {
		// Text already shown: step past its record.
		l = *pos - 1;
		p = s_next(m, iter, &l);
	} else {
		p = iter;
	}

	trace_event_read_lock();
	trace_access_lock(iter->cpu_file);
	return p;
}

static void s_stop(struct seq_file *m, void *)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;

	// A start refused for a latency tracer took nothing.
	if (iter->snapshot && iter->trace->use_max_tr)
		return;
	if (!iter->snapshot)
		atomic_dec(&trace_record_cmdline_disabled);
	trace_access_unlock(iter->cpu_file);
	trace_event_read_unlock();
}

static int s_show(struct seq_file *m, void *)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;

	// No current record means position 0, the header.
	if (!iter->ent) {
		if (iter->tr) {
			seq_printf(m, "# tracer: %s\n", iter->trace->name);
			seq_puts(m, "#\n");
		}
		// An empty snapshot shows its commands in place of the legend.
		if (!iter->snapshot || !print_snapshot_help(m, iter)) {
			if (iter->trace && iter->trace->print_header)
				iter->trace->print_header(m);
			else
				trace_default_header(m);
		}
	} else if (iter->leftover) {
		// The record's text did not fit the reader last time: only copy it again.
		iter->leftover = trace_print_seq(m, &iter->seq);
	} else {
		print_trace_line(iter);
		// A nonzero result means seq_file had no room. The text stays in iter->seq, and the next
		// s_start returns the same record so that it is copied without being formatted again.
		iter->leftover = trace_print_seq(m, &iter->seq);
	}
	return 0;
}

static const struct seq_operations tracer_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

// The CPU of a per-CPU file is kept in its inode as CPU + 1; 0 means every CPU.
int tracing_get_cpu(struct inode *inode)
{
	// The offset keeps CPU 0 apart from an unset pointer: a stored 1 gives CPU 0, a stored 4 gives
	// CPU 3, and null gives all CPUs.
	if (inode->i_cdev)
		return (int)(long)inode->i_cdev - 1;
	return RING_BUFFER_ALL_CPUS;
}

// Builds the iterator behind an open file and returns it or an error pointer. The caller must
// already hold a reference on the trace array, and keeps it if this fails.
struct trace_iterator *__tracing_open(struct inode *inode, struct file *file, bool snapshot)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_iterator *iter;
	int cpu;

	if (tracing_disabled)
		return (struct trace_iterator *)ERR_PTR(-ENODEV);

	iter = (struct trace_iterator *)__seq_open_private(file, &tracer_seq_ops, sizeof(*iter));
	if (!iter)
		return (struct trace_iterator *)ERR_PTR(-ENOMEM);
	// One slot for each possible CPU, zeroed. Slots outside the file's scope stay null, which the
	// other functions take as "no iterator".
	iter->buffer_iter = (struct ring_buffer_iter **)kcalloc(nr_cpu_ids, sizeof(*iter->buffer_iter),
								  GFP_KERNEL);
	if (!iter->buffer_iter)
		goto release;

	mutex_lock(&trace_types_lock);
	// Each open file has its own copy of the tracer, which s_show and s_stop use without holding
	// trace_types_lock.
	iter->trace = (struct tracer *)kzalloc(sizeof(*iter->trace), GFP_KERNEL);
	if (!iter->trace)
		goto fail;
	*iter->trace = *tr->current_trace;
	iter->tr = tr;
	// A tracer with print_max shows its saved maximum even through the ordinary file; a snapshot
	// reader gets that buffer whatever the tracer.
	iter->trace_buffer = (tr->current_trace->print_max || snapshot) ? &tr->max_buffer
									 : &tr->trace_buffer;
	iter->snapshot = snapshot;
	// Matches no real position, so the first s_start takes the reset path and sets idx.
	iter->pos = -1;
	iter->cpu_file = tracing_get_cpu(inode);
	mutex_init(&iter->mutex);
	trace_seq_init(&iter->seq);
	trace_seq_init(&iter->tmp_seq);

	if (iter->trace->open)
		iter->trace->open(iter);
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	// Recording stops before the iterators are prepared and resumes in tracing_release. A snapshot
	// reader leaves recording running.
	if (!iter->snapshot)
		tracing_stop_tr(tr);

	if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
		for_each_cpu(cpu, tracing_buffer_mask)
			iter->buffer_iter[cpu] = ring_buffer_read_prepare(iter->trace_buffer->buffer, cpu);
		// A single sync between the last prepare and the first start serves all CPUs, instead of
		// one wait for each.
		ring_buffer_read_prepare_sync();
		for_each_cpu(cpu, tracing_buffer_mask) {
			if (iter->buffer_iter[cpu])
				ring_buffer_read_start(iter->buffer_iter[cpu]);
			// Done after the start, because this moves the new iterator past hidden records and
			// sets the skipped count that the headers use.
			tracing_iter_reset(iter, cpu);
		}
	} else {
		cpu = iter->cpu_file;
		iter->buffer_iter[cpu] = ring_buffer_read_prepare(iter->trace_buffer->buffer, cpu);
		ring_buffer_read_prepare_sync();
		if (iter->buffer_iter[cpu])
			ring_buffer_read_start(iter->buffer_iter[cpu]);
		tracing_iter_reset(iter, cpu);
	}
	mutex_unlock(&trace_types_lock);
	return iter;

fail:
	mutex_unlock(&trace_types_lock);
	// These go first because seq_release_private frees the iterator that holds the pointers.
	// iter->trace is null on this path, which kfree accepts.
	kfree(iter->trace);
	kfree(iter->buffer_iter);
release:
	seq_release_private(inode, file);
	return (struct trace_iterator *)ERR_PTR(-ENOMEM);
}

static int tracing_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret;

	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Opening for write with truncation, as a shell redirection does, is what clears the buffer.
	// It happens before any iterator is built, so a read-write open sees the cleared state.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		int cpu = tracing_get_cpu(inode);
		if (cpu == RING_BUFFER_ALL_CPUS)
			tracing_reset_online_cpus(&tr->trace_buffer);
		else
			tracing_reset(&tr->trace_buffer, cpu);
	}
	ret = 0;
	// A write-only open creates no iterator and does not stop recording; it holds just the
	// reference on the array.
	if (file->f_mode & FM_READ) {
		struct trace_iterator *iter = __tracing_open(inode, file, false);
		if (IS_ERR(iter))
			ret = PTR_ERR(iter);
		else if (trace_flags & TRACE_ITER_LATENCY_FMT)
			iter->iter_flags |= TRACE_FILE_LAT_FMT;
	}
	// Release is not called for a failed open, so the reference has to be dropped here.
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

int tracing_release(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int cpu;

	// A write-only file has no seq_file behind it, so private_data must not be used on this path.
	if (!(file->f_mode & FM_READ)) {
		trace_array_put(tr);
		return 0;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;

	mutex_lock(&trace_types_lock);
	for_each_cpu(cpu, tracing_buffer_mask) {
		if (iter->buffer_iter[cpu])
			ring_buffer_read_finish(iter->buffer_iter[cpu]);
	}
	if (iter->trace && iter->trace->close)
		iter->trace->close(iter);
	if (!iter->snapshot)
		tracing_start_tr(tr);
	WARN_ON(!tr->ref);
	// Drops the reference taken at open, directly, since trace_types_lock is already held.
	tr->ref--;
	mutex_unlock(&trace_types_lock);

	// The iterator's own allocations are freed before seq_release_private frees the iterator
	// itself.
	kfree(iter->trace);
	kfree(iter->buffer_iter);
	seq_release_private(inode, file);
	return 0;
}

// Accepts and discards the data. Reporting the full count lets a shell redirection finish without
// an error or a retry.
ssize_t tracing_write_stub(struct file *, const char __user *, size_t count, loff_t *)
{
	return count;
}

loff_t tracing_lseek(struct file *file, loff_t offset, int whence)
{
	// Only a file open for reading has the seq_file that seq_lseek needs; for a write-only file
	// every seek succeeds and leaves the position at 0.
	if (file->f_mode & FM_READ)
		return seq_lseek(file, offset, whence);
	file->f_pos = 0;
	return 0;
}

const struct file_operations tracing_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_write_stub,
	.open = tracing_open,
	.release = tracing_release,
};
