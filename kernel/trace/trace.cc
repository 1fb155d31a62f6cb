// The tracing core: trace arrays with their buffer pairs, the tracer registry and switching, the
// on/off and nested stop controls, buffer allocation and resizing, the clock choice, the start-up
// of the top array, and the reserve/commit helpers every producer writes through.
//
// trace_types_lock (mutex) guards the tracer list, the array list, every array's current tracer,
// reference count and buffer sizes. start_lock (raw, interrupts saved) guards an array's
// stop_count; the top array's max_lock nests inside it. The recording path takes none of these:
// it reserves and commits in the per-CPU lock-free ring buffer, so a reset waits for an RCU-sched
// grace period between disabling a buffer and clearing it.
#include <norvo/trace.h>
#include <norvo/trace_events.h>
#include <norvo/trace_clock.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/percpu.h>
#include <norvo/math64.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"

// Data comes in through a reserve helper that stamps the common record header and goes out through
// the commit or discard helper; the find functions then merge the per-CPU streams back into time
// order. Buffers start at minimal size and grow to trace_buf_size when a tracer is first set or
// tracing_update_buffers is called. A tracer switch passes through nop_trace, so a failure
// part-way leaves an array with a valid current tracer. Recording is gated by separate controls:
// the on/off switch, the counted stop, and the short disable around each reset.
#define TRACE_BUF_SIZE_DEFAULT 1441792UL // 1408 KiB per CPU

struct trace_array global_trace;
LIST_HEAD(ftrace_trace_arrays);
DEFINE_MUTEX(trace_types_lock);
// Starts at 1, so tracing_start_tr does nothing until trace_init has set up the top array and
// cleared it. A resize that can neither complete nor be undone sets it again.
int tracing_disabled = 1;
unsigned long trace_buf_size = TRACE_BUF_SIZE_DEFAULT;
// True once a resize has been asked for or done. Until then the buffers hold their minimal
// start-up size, and tracing_set_tracer and tracing_update_buffers expand them first.
bool ring_buffer_expanded;
// The CPUs whose buffers are sized, tracked and searched here. trace_init fills it from
// cpu_possible_mask, so CPUs that come online later are already covered.
cpumask_var_t tracing_buffer_mask;
unsigned long tracing_thresh;
bool tracing_selftest_running;
bool tracing_selftest_disabled;
unsigned long trace_flags = TRACE_FLAGS_DEFAULT;
struct tracer *trace_types; // (t) newest first
struct ring_buffer *temp_buffer;

// Set by boot options before trace_init; consumed by the first array allocated.
bool allocate_snapshot;
// Cleared by register_tracer once the tracer of this name has been registered and its start
// requested, so the request is made only once.
char *default_bootup_tracer;

static struct tracer_opt dummy_tracer_opt[] = { { nullptr, 0 } };
static struct tracer_flags dummy_tracer_flags = { .val = 0, .opts = dummy_tracer_opt };

// Accepts every flag change. With it and the dummy tables filled in at registration, users of a
// registered tracer need no null checks on set_flag, flags or opts.
static int dummy_set_flag(struct trace_array *, u32, u32, int)
{
	return 0;
}

// Rounds to the nearest microsecond by adding half a unit before the truncating division: 1499
// becomes 1999 and gives 1, while 1500 becomes 2000 and gives 2.
unsigned long long ns2usecs(u64 nsec)
{
	nsec += 500;
	return div_u64(nsec, 1000);
}

// ---- the tracer registry

int register_tracer(struct tracer *type)
{
	struct tracer *t;
	int ret = 0;

	if (!type->name) {
		pr_info("Tracer must have a name\n");
		return -1;
	}
	// The length limit leaves room for the terminating null: a name of exactly TRACER_NAME_MAX
	// characters is already refused.
	if (strlen(type->name) >= TRACER_NAME_MAX) {
		pr_info("Tracer has a name longer than %d\n", TRACER_NAME_MAX);
		return -1;
	}

	mutex_lock(&trace_types_lock);
	tracing_selftest_running = true;
	for (t = trace_types; t; t = t->next) {
		if (strcmp(type->name, t->name) == 0) {
			pr_info("Tracer %s already registered\n", type->name);
			ret = -1;
			goto out;
		}
	}
	if (!type->set_flag)
		type->set_flag = dummy_set_flag;
	if (!type->flags)
		type->flags = &dummy_tracer_flags;
	else if (!type->flags->opts)
		type->flags->opts = dummy_tracer_opt;
	// The defaults are in place before the tracer is linked at the head, so whoever finds it in
	// the list finds it complete.
	type->next = trace_types;
	trace_types = type;
out:
	tracing_selftest_running = false;
	mutex_unlock(&trace_types_lock);

	// This part runs after the unlock because tracing_set_tracer takes trace_types_lock itself and
	// would deadlock on it here.
	if (ret || !default_bootup_tracer)
		return ret;
	if (strncmp(default_bootup_tracer, type->name, TRACER_NAME_MAX))
		return ret;
	pr_info("Starting tracer '%s'\n", type->name);
	tracing_set_tracer(&global_trace, type->name);
	default_bootup_tracer = nullptr;
	tracing_selftest_disabled = true;
	return ret;
}

// Clears the main buffer before the tracer's init runs, so the new trace holds no records of the
// previous tracer. The reset waits for a grace period, so the caller must be able to sleep.
int tracer_init(struct tracer *t, struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->trace_buffer);
	return t->init(tr);
}

// Runs wholly under trace_types_lock. The checks that can refuse the switch come before the old
// tracer is touched, so an unknown name, a tracer not allowed in instances or a busy current
// tracer leaves the old one running. After that point, a failed snapshot allocation or init leaves
// nop_trace current.
int tracing_set_tracer(struct trace_array *tr, const char *buf)
{
	struct tracer *t, *old;
	bool had_max_tr;
	int ret = 0;

	mutex_lock(&trace_types_lock);
	old = tr->current_trace;
	// The first tracer set on a still minimal buffer pays for the full size. This comes before the
	// name lookup, so even a request for an unknown name expands the buffer.
	if (!ring_buffer_expanded) {
		ret = __tracing_resize_ring_buffer(tr, trace_buf_size, RING_BUFFER_ALL_CPUS);
		if (ret < 0)
			goto out;
	}

	for (t = trace_types; t; t = t->next) {
		if (strcmp(t->name, buf) == 0)
			break;
	}
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	// Choosing the tracer that is already current succeeds with ret still 0, without a reset or a
	// second init.
	if (t == tr->current_trace)
		goto out;
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !t->allow_instances) {
		ret = -EINVAL;
		goto out;
	}
	// A held reference on the current tracer forbids replacing it, since its reset would pull
	// state from under the holder.
	if (tr->current_trace->ref) {
		ret = -EBUSY;
		goto out;
	}

	tr->current_trace->enabled--;
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	tr->current_trace = &nop_trace;

	// The snapshot buffer is kept when both the old and the new tracer use it. It is shrunk only
	// when the new one does not need it, and grown only when it was not there.
	had_max_tr = tr->allocated_snapshot;
	if (had_max_tr && !t->use_max_tr) {
		// A latency tracer's swap may still be using the max buffer.
		synchronize_sched();
		free_snapshot(tr);
	}
	if (t->use_max_tr && !had_max_tr) {
		ret = alloc_snapshot(tr);
		if (ret < 0)
			goto out;
	}
	if (t->init) {
		ret = tracer_init(t, tr);
		if (ret)
			goto out;
	}
	// Set only after init has succeeded, so during init the array still shows nop_trace as its
	// current tracer.
	tr->current_trace = t;
	tr->current_trace->enabled++;
out:
	// A failed switch may still have left nop current.
	if (tr->current_trace != old)
		update_tracer_options(tr, tr->current_trace);
	mutex_unlock(&trace_types_lock);
	return ret;
}

// Looks the pointer up in the array list before dereferencing it, so a pointer to an array that
// has left the list yields -ENODEV rather than a touch of its memory. Each success must be paired
// with one trace_array_put.
int trace_array_get(struct trace_array *tr)
{
	struct trace_array *it;
	int ret = -ENODEV;

	mutex_lock(&trace_types_lock);
	list_for_each_entry(it, &ftrace_trace_arrays, list) {
		if (it == tr) {
			tr->ref++;
			ret = 0;
			break;
		}
	}
	mutex_unlock(&trace_types_lock);
	return ret;
}

void trace_array_put(struct trace_array *tr)
{
	mutex_lock(&trace_types_lock);
	WARN_ON(!tr->ref);
	tr->ref--;
	mutex_unlock(&trace_types_lock);
}

// ---- on/off and the nested stop

void tracer_tracing_on(struct trace_array *tr)
{
	// With no buffer yet, only the flag below is recorded; trace_init applies an early "off" to
	// the buffer once it exists.
	if (tr->trace_buffer.buffer)
		ring_buffer_record_on(tr->trace_buffer.buffer);
	// Mirrors the ring buffer for readers that look before the buffer exists.
	tr->buffer_disabled = 0;
	smp_wmb();
}

void tracer_tracing_off(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		ring_buffer_record_off(tr->trace_buffer.buffer);
	tr->buffer_disabled = 1;
	smp_wmb();
}

// The ring buffer's own state is the authority once there is a buffer, as it can be switched there
// without passing through buffer_disabled.
int tracer_tracing_is_on(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		return ring_buffer_record_is_on(tr->trace_buffer.buffer);
	return !tr->buffer_disabled;
}

void tracing_on(void)
{
	tracer_tracing_on(&global_trace);
}

void tracing_off(void)
{
	tracer_tracing_off(&global_trace);
}

int tracing_is_on(void)
{
	return tracer_tracing_is_on(&global_trace);
}

// Reads only the mirrored flag, never the ring buffer. The read barrier goes with the write
// barriers in tracer_tracing_on and tracer_tracing_off.
int tracing_is_enabled(void)
{
	smp_rmb();
	return !global_trace.buffer_disabled;
}

int tracing_is_disabled(void)
{
	return tracing_disabled ? 1 : 0;
}

int is_tracing_stopped(void)
{
	return global_trace.stop_count;
}

void disable_trace_on_warning(void)
{
	if (__disable_trace_on_warning)
		tracing_off();
}

// The top array's buffers change together under max_lock (a swap must not see one disabled and
// the other not); an instance has no swap partner.
static void set_buffers_recording(struct trace_array *tr, bool on)
{
	void (*op)(struct ring_buffer *) = on ? ring_buffer_record_enable : ring_buffer_record_disable;

	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL)) {
		if (tr->trace_buffer.buffer)
			op(tr->trace_buffer.buffer);
		return;
	}
	// An arch spinlock does not disable interrupts itself. Both callers already hold start_lock
	// with interrupts saved, which keeps an interrupt on this CPU from spinning on max_lock.
	arch_spin_lock(&tr->max_lock);
	if (tr->trace_buffer.buffer)
		op(tr->trace_buffer.buffer);
	if (tr->max_buffer.buffer)
		op(tr->max_buffer.buffer);
	arch_spin_unlock(&tr->max_lock);
}

void tracing_start_tr(struct trace_array *tr)
{
	unsigned long flags;

	if (tracing_disabled)
		return;
	raw_spin_lock_irqsave(&tr->start_lock, flags);
	// Only the start that matches the outermost stop enables recording. After two stops the count
	// is 2: the first start leaves 1 and changes nothing, the second leaves 0 and enables the
	// buffers. One start too many gives -1, which warns once and is put back to 0 without a second
	// enable.
	if (--tr->stop_count) {
		if (tr->stop_count < 0) {
			WARN_ON_ONCE(1);
			tr->stop_count = 0;
		}
		goto out;
	}
	set_buffers_recording(tr, true);
out:
	raw_spin_unlock_irqrestore(&tr->start_lock, flags);
}

void tracing_stop_tr(struct trace_array *tr)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tr->start_lock, flags);
	// Only the step from 0 to 1 disables the buffers; nested stops just count. This keeps one
	// disable matched with the one enable in tracing_start_tr.
	if (tr->stop_count++ == 0)
		set_buffers_recording(tr, false);
	raw_spin_unlock_irqrestore(&tr->start_lock, flags);
}

void tracing_start(void)
{
	tracing_start_tr(&global_trace);
}

void tracing_stop(void)
{
	tracing_stop_tr(&global_trace);
}

// ---- reset, time, resize, clock

void tracing_reset(struct trace_buffer *buf, int cpu)
{
	struct ring_buffer *buffer = buf->buffer;

	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	// Commits in progress finish before the pages are cleared under them.
	synchronize_sched();
	ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

void tracing_reset_online_cpus(struct trace_buffer *buf)
{
	struct ring_buffer *buffer = buf->buffer;
	int cpu;

	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	synchronize_sched();
	// The new start time is taken while recording is off, so records written after the enable fall
	// after it. CPUs that are offline keep their old contents.
	buf->time_start = buffer_ftrace_now(buf, buf->cpu);
	for_each_online_cpu(cpu)
		ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

// Takes no lock itself, so the caller must hold trace_types_lock to keep the list steady. Each
// non-null buffer costs its own grace-period wait.
void tracing_reset_all_online_cpus(void)
{
	struct trace_array *tr;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		tracing_reset_online_cpus(&tr->trace_buffer);
		tracing_reset_online_cpus(&tr->max_buffer);
	}
}

// Gives the time in the buffer's own clock, normalized so that it compares with the stamps of its
// records. Before the buffer exists it falls back to the local trace clock.
u64 buffer_ftrace_now(struct trace_buffer *buf, int cpu)
{
	u64 ts;

	if (!buf->buffer)
		return trace_clock_local();
	ts = ring_buffer_time_stamp(buf->buffer, cpu);
	ring_buffer_normalize_time_stamp(buf->buffer, cpu, &ts);
	return ts;
}

u64 ftrace_now(int cpu)
{
	return buffer_ftrace_now(&global_trace.trace_buffer, cpu);
}

// Updates the bookkeeping only; the ring buffer must already have been resized to match.
static void set_buffer_entries(struct trace_buffer *buf, unsigned long val)
{
	int cpu;

	for_each_cpu(cpu, tracing_buffer_mask)
		buf->data[cpu].entries = val;
}

// Gives trace_buf the per-CPU sizes recorded in size_buf, one CPU at a time because they may
// differ. It stops at the first failure, and the CPUs done so far have both their new size and a
// matching entry. Passing the same buffer twice restores it to its recorded sizes.
static int resize_buffer_duplicate_size(struct trace_buffer *trace_buf,
					struct trace_buffer *size_buf, int cpu_id)
{
	int cpu, ret = 0;

	if (cpu_id == RING_BUFFER_ALL_CPUS) {
		for_each_cpu(cpu, tracing_buffer_mask) {
			ret = ring_buffer_resize(trace_buf->buffer, size_buf->data[cpu].entries, cpu);
			if (ret < 0)
				break;
			trace_buf->data[cpu].entries = size_buf->data[cpu].entries;
		}
	} else {
		ret = ring_buffer_resize(trace_buf->buffer, size_buf->data[cpu_id].entries, cpu_id);
		if (ret >= 0)
			trace_buf->data[cpu_id].entries = size_buf->data[cpu_id].entries;
	}
	// The ring buffer answers a success with the new size.
	return ret < 0 ? ret : 0;
}

int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu)
{
	int ret;

	// Set even when there is no buffer yet: trace_init then sees it and allocates trace_buf_size
	// at once instead of the minimum. Setting it also keeps a later tracer switch from expanding
	// over the size asked for here.
	ring_buffer_expanded = true;
	if (!tr->trace_buffer.buffer)
		return 0;

	ret = ring_buffer_resize(tr->trace_buffer.buffer, size, cpu);
	if (ret < 0)
		return ret;

	// The max buffer follows only while the current tracer swaps with it. Otherwise it keeps its
	// size until alloc_snapshot matches it to the main buffer.
	if ((tr->flags & TRACE_ARRAY_FL_GLOBAL) && tr->current_trace->use_max_tr) {
		ret = ring_buffer_resize(tr->max_buffer.buffer, size, cpu);
		if (ret < 0) {
			// Put the main buffer back so that the pair keeps one shape.
			int r = resize_buffer_duplicate_size(&tr->trace_buffer, &tr->trace_buffer, cpu);
			if (r < 0) {
				WARN_ON(1);
				tracing_disabled = 1;
			}
			return ret;
		}
		if (cpu == RING_BUFFER_ALL_CPUS)
			set_buffer_entries(&tr->max_buffer, size);
		else
			tr->max_buffer.data[cpu].entries = size;
	}

	// The recorded sizes change last. Until here they still hold the old values, which is what the
	// rollback above depends on.
	if (cpu == RING_BUFFER_ALL_CPUS)
		set_buffer_entries(&tr->trace_buffer, size);
	else
		tr->trace_buffer.data[cpu].entries = size;
	return 0;
}

// Expands the top array's buffer on the first call; later calls find ring_buffer_expanded set and
// return 0.
int tracing_update_buffers(void)
{
	int ret = 0;

	mutex_lock(&trace_types_lock);
	if (!ring_buffer_expanded)
		ret = __tracing_resize_ring_buffer(&global_trace, trace_buf_size, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&trace_types_lock);
	return ret;
}

int tracing_set_clock(struct trace_array *tr, const char *clockstr)
{
	int i;

	for (i = 0; i < trace_clocks_count; i++) {
		if (strcmp(trace_clocks[i].name, clockstr) == 0)
			break;
	}
	// The search ran off the table, so the name is unknown; nothing has been changed yet.
	if (i == trace_clocks_count)
		return -EINVAL;

	mutex_lock(&trace_types_lock);
	tr->clock_id = i;
	if (tr->trace_buffer.buffer)
		ring_buffer_set_clock(tr->trace_buffer.buffer, trace_clocks[i].func);
	// Stamps of two clocks cannot be ordered against each other: start afresh.
	tracing_reset_online_cpus(&tr->trace_buffer);
	if ((tr->flags & TRACE_ARRAY_FL_GLOBAL) && tr->max_buffer.buffer)
		ring_buffer_set_clock(tr->max_buffer.buffer, trace_clocks[i].func);
	tracing_reset_online_cpus(&tr->max_buffer);
	mutex_unlock(&trace_types_lock);
	return 0;
}

// ---- buffers of an array

static int allocate_trace_buffer(struct trace_array *tr, struct trace_buffer *buf, int size)
{
	unsigned rb_flags = (trace_flags & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;

	buf->tr = tr;
	buf->buffer = ring_buffer_alloc(size, rb_flags);
	if (!buf->buffer)
		return -ENOMEM;
	buf->data = (struct trace_array_cpu *)kcalloc(nr_cpu_ids, sizeof(*buf->data), GFP_KERNEL);
	if (!buf->data) {
		// A buffer without its per-CPU data must not survive, since the code elsewhere tests only
		// the buffer pointer before using both.
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
		return -ENOMEM;
	}
	// Every CPU starts with CPU 0's size, which is what the ring buffer gave them all.
	set_buffer_entries(buf, ring_buffer_size(buf->buffer, 0));
	return 0;
}

// Both pointers are cleared, so a second call does nothing and later null checks see the buffer as
// gone.
static void free_trace_buffer(struct trace_buffer *buf)
{
	if (buf->buffer) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
	}
	kfree(buf->data);
	buf->data = nullptr;
}

int allocate_trace_buffers(struct trace_array *tr, int size)
{
	int ret;

	ret = allocate_trace_buffer(tr, &tr->trace_buffer, size);
	if (ret)
		return ret;
	// Without the boot option the max buffer is created at the smallest size, so it exists from
	// the start and alloc_snapshot only has to resize it. The option is cleared after this array,
	// so later arrays start small.
	ret = allocate_trace_buffer(tr, &tr->max_buffer, allocate_snapshot ? size : 1);
	if (WARN_ON(ret)) {
		free_trace_buffer(&tr->trace_buffer);
		return -ENOMEM;
	}
	tr->allocated_snapshot = allocate_snapshot;
	allocate_snapshot = false;
	return 0;
}

void free_trace_buffers(struct trace_array *tr)
{
	if (!tr)
		return;
	free_trace_buffer(&tr->trace_buffer);
	free_trace_buffer(&tr->max_buffer);
}

int alloc_snapshot(struct trace_array *tr)
{
	int ret;

	if (tr->allocated_snapshot)
		return 0;
	// Copies the main buffer's size CPU by CPU, so the two have the same shape when they are
	// swapped. On failure allocated_snapshot stays false and the next call tries again.
	ret = resize_buffer_duplicate_size(&tr->max_buffer, &tr->trace_buffer, RING_BUFFER_ALL_CPUS);
	if (ret < 0)
		return ret;
	tr->allocated_snapshot = true;
	return 0;
}

void free_snapshot(struct trace_array *tr)
{
	// Shrunk to the minimum rather than freed: a swap always finds a partner.
	ring_buffer_resize(tr->max_buffer.buffer, 1, RING_BUFFER_ALL_CPUS);
	set_buffer_entries(&tr->max_buffer, 1);
	tracing_reset_online_cpus(&tr->max_buffer);
	tr->allocated_snapshot = false;
}

// ---- writing records

DEFINE_PER_CPU(bool, trace_cmdline_save);

// flags and pc are the caller's interrupt state and preempt count, sampled before the reserve so
// that the record describes the traced context rather than the tracing code. Only the low byte of
// pc is stored as the count; the interrupt bits are tested in the full value.
void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc)
{
	struct task_struct *tsk = current;

	entry->preempt_count = pc & 0xff;
	entry->pid = tsk ? tsk->pid : 0;
	entry->flags = (arch_irqs_disabled_flags(flags) ? TRACE_FLAG_IRQS_OFF : 0) |
		       ((pc & HARDIRQ_MASK) ? TRACE_FLAG_HARDIRQ : 0) |
		       ((pc & SOFTIRQ_MASK) ? TRACE_FLAG_SOFTIRQ : 0) |
		       ((tsk && test_tsk_need_resched(tsk)) ? TRACE_FLAG_NEED_RESCHED : 0) |
		       ((raw_preempt_word() & PREEMPT_NEED_RESCHED) ? 0 : TRACE_FLAG_PREEMPT_RESCHED);
}

// Returns null when the ring buffer has no room to give or is not recording, and the caller must
// then drop the record. Otherwise the caller fills in the fields after the common header and ends
// with a commit or a discard on the same buffer.
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type,
						    unsigned long len, unsigned long flags, int pc)
{
	struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, len);

	if (event) {
		struct trace_entry *ent = (struct trace_entry *)ring_buffer_event_data(event);
		tracing_generic_entry_update(ent, flags, pc);
		ent->type = type;
	}
	return event;
}

struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_rb,
							    int type, unsigned long len,
							    unsigned long flags, int pc)
{
	*current_rb = global_trace.trace_buffer.buffer;
	// The buffer is handed back through current_rb because a later swap may change global_trace's
	// pointer, while the commit must go to the buffer that was reserved from.
	return trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
}

void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	// The next context switch on this CPU may save a command name again.
	__this_cpu_write(trace_cmdline_save, true);
	ring_buffer_unlock_commit(buffer, event);
}

// Ends a reservation without keeping the record. Unlike the commit, it leaves trace_cmdline_save
// alone, as no record remains that would need a command name.
void trace_current_buffer_discard_commit(struct ring_buffer *buffer,
					 struct ring_buffer_event *event)
{
	ring_buffer_discard_commit(buffer, event);
}

// ---- finding the next record over an iterator's CPUs

static struct trace_entry *peek_next_entry(struct trace_iterator *iter, int cpu, u64 *ts,
					   unsigned long *lost_events)
{
	struct ring_buffer_event *event;
	struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;

	if (buf_iter)
		event = ring_buffer_iter_peek(buf_iter, ts);
	else
		event = ring_buffer_peek(iter->trace_buffer->buffer, cpu, ts, lost_events);
	if (event) {
		iter->ent_size = ring_buffer_event_length(event);
		return (struct trace_entry *)ring_buffer_event_data(event);
	}
	iter->ent_size = 0;
	return nullptr;
}

// Merges the per-CPU streams by picking the oldest head record. With heads at 300, 200 and 200 on
// CPUs 0, 1 and 2, CPU 0 is taken first, CPU 1 replaces it, and CPU 2 does not because 200 is not
// below 200. When no CPU has a record it returns null with CPU -1 and time 0.
struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu,
				      unsigned long *missing_events, u64 *ent_ts)
{
	struct ring_buffer *buffer = iter->trace_buffer->buffer;
	struct trace_entry *ent, *next = nullptr;
	unsigned long lost_events = 0, next_lost = 0;
	int cpu_file = iter->cpu_file;
	u64 next_ts = 0, ts;
	int next_cpu = -1;
	int next_size = 0;
	int cpu;

	// A value above RING_BUFFER_ALL_CPUS names a single CPU, so there is nothing to merge. If that
	// CPU is empty, the output arguments are left unwritten.
	if (cpu_file > RING_BUFFER_ALL_CPUS) {
		if (ring_buffer_empty_cpu(buffer, cpu_file))
			return nullptr;
		ent = peek_next_entry(iter, cpu_file, ent_ts, missing_events);
		if (ent_cpu)
			*ent_cpu = cpu_file;
		return ent;
	}

	for_each_cpu(cpu, tracing_buffer_mask) {
		if (ring_buffer_empty_cpu(buffer, cpu))
			continue;
		ent = peek_next_entry(iter, cpu, &ts, &lost_events);
		// Equal stamps: the lower CPU, met first, stays.
		if (ent && (!next || ts < next_ts)) {
			next = ent;
			next_cpu = cpu;
			next_ts = ts;
			next_lost = lost_events;
			next_size = iter->ent_size;
		}
	}
	// Each peek overwrote ent_size, so the winner's size is put back; otherwise it would describe
	// the last CPU looked at.
	iter->ent_size = next_size;
	if (ent_cpu)
		*ent_cpu = next_cpu;
	if (ent_ts)
		*ent_ts = next_ts;
	if (missing_events)
		*missing_events = next_lost;
	return next;
}

struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts)
{
	return __find_next_entry(iter, ent_cpu, nullptr, ent_ts);
}

// ---- start-up of the top array

void __init trace_init(void)
{
	int ring_buf_size;

	// "tp_printk": the events go to the kernel log too, through an iterator of their own.
	if (tracepoint_printk) {
		tracepoint_print_iter = (struct trace_iterator *)kzalloc(sizeof(*tracepoint_print_iter),
									GFP_KERNEL);
		// Failing here costs only the copy to the kernel log; start-up of the tracing core goes
		// on.
		if (WARN_ON(!tracepoint_print_iter))
			tracepoint_printk = 0;
		else
			tracepoint_print_iter->tr = &global_trace;
	}
	cpumask_copy(tracing_buffer_mask, cpu_possible_mask);
	cpumask_setall(global_trace.tracing_cpumask);
	raw_spin_lock_init(&global_trace.start_lock);

	// Unless an earlier resize request set the flag, start with the minimum and leave the full
	// per-CPU memory unspent until tracing is used.
	ring_buf_size = ring_buffer_expanded ? (int)trace_buf_size : 1;

	temp_buffer = ring_buffer_alloc(PAGE_SIZE, RB_FL_OVERWRITE);
	if (!temp_buffer)
		goto out;
	if (trace_create_savedcmd() < 0)
		goto out_free_temp_buffer;
	if (allocate_trace_buffers(&global_trace, ring_buf_size) < 0) {
		printk(KERN_ERR "tracer: failed to allocate ring buffer!\n");
		WARN_ON(1);
		goto out_free_savedcmd;
	}
	// A tracing_off made before the buffer existed reached only the flag; this repeats it on the
	// real buffer.
	if (global_trace.buffer_disabled)
		tracing_off();

	// register_tracer may go on to tracing_set_tracer, which dereferences current_trace, so it
	// must be set before the first registration.
	global_trace.current_trace = &nop_trace;
	global_trace.max_lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	register_tracer(&nop_trace);
	tracing_disabled = 0;

	global_trace.flags = TRACE_ARRAY_FL_GLOBAL;
	INIT_LIST_HEAD(&global_trace.systems);
	INIT_LIST_HEAD(&global_trace.events);
	// Makes the top array findable by trace_array_get, after its own lists have been initialized.
	list_add(&global_trace.list, &ftrace_trace_arrays);
	trace_register_dump_notifiers();
	trace_boot_apply();
	trace_event_init();
	trace_apply_boot_options();
	return;

// The labels undo the steps in reverse order. tracing_disabled is still 1 on these paths, so
// tracing stays off for good.
out_free_savedcmd:
	trace_free_savedcmd();
out_free_temp_buffer:
	ring_buffer_free(temp_buffer);
	temp_buffer = nullptr;
out:
	return;
}
