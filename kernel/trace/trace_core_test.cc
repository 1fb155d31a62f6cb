// The tracing core on the top array: tracer registration and switching with their refusals, the
// first switch growing the buffers, on/off keeping the contents, the nested stop, the record
// header, resizing and the clock choice.
#include <norvo/ktest.h>
#include <norvo/panic.h>
#include <norvo/sysrq.h>
#include <norvo/ktest_log.h>
#include <norvo/trace.h>
#include <norvo/trace_clock.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"
#include "trace_ktest.h"

// A tracer that counts its callbacks.
static int probe_inits, probe_resets;
static int probe_init(struct trace_array *)
{
	probe_inits++;
	return 0;
}
static void probe_reset(struct trace_array *)
{
	probe_resets++;
}
static int refuse_init(struct trace_array *)
{
	return -EIO;
}

static struct tracer ktest_tracer = {
	.name = "ktest_tracer", .init = probe_init, .reset = probe_reset, .allow_instances = true,
};
static struct tracer ktest_global_only = { .name = "ktest_global_only" };
static struct tracer ktest_refusing = { .name = "ktest_refusing", .init = refuse_init };

static bool registered;
static void register_test_tracers(struct ktest *t)
{
	if (registered)
		return;
	KTEST_EXPECT_EQ(t, register_tracer(&ktest_tracer), 0);
	KTEST_EXPECT_EQ(t, register_tracer(&ktest_global_only), 0);
	KTEST_EXPECT_EQ(t, register_tracer(&ktest_refusing), 0);
	registered = true;
}

static bool tracer_listed(struct tracer *want)
{
	for (struct tracer *t = trace_types; t; t = t->next) {
		if (t == want)
			return true;
	}
	return false;
}

// Writes one print record into the top array's main buffer; whether it was taken.
static bool write_marker(const char *text)
{
	return trace_ktest_print(global_trace.trace_buffer.buffer, text);
}

static void registration_refusals(struct ktest *t)
{
	static char long_name[TRACER_NAME_MAX + 1];
	static struct tracer unnamed = {};
	static struct tracer too_long = { .name = long_name };
	static struct tracer second_nop = { .name = "nop" };

	memset(long_name, 'x', TRACER_NAME_MAX);
	const struct {
		struct tracer *tracer;
	} cases[] = { { &unnamed }, { &too_long }, { &second_nop } };
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, register_tracer(c.tracer), -1);
		KTEST_EXPECT(t, !tracer_listed(c.tracer));
	}
	// The registered nop keeps its place.
	KTEST_EXPECT(t, tracer_listed(&nop_trace));
	KTEST_EXPECT(t, global_trace.current_trace == &nop_trace);

	register_test_tracers(t);
	KTEST_EXPECT(t, trace_types == &ktest_refusing);
	// Defaults given to a tracer that declared no options.
	KTEST_EXPECT(t, ktest_global_only.flags && ktest_global_only.flags->opts &&
			!ktest_global_only.flags->opts[0].name);
	KTEST_EXPECT(t, ktest_global_only.set_flag &&
			ktest_global_only.set_flag(&global_trace, 0, 1, 1) == 0);
}

// An oops provoked on purpose by an earlier suite of the boot stops tracing, as every oops does:
// the cases that record turn it back on first.
static void tracing_resumed(void)
{
	tracing_on();
}

static void switching_tracers(struct ktest *t)
{
	tracing_resumed();
	register_test_tracers(t);
	KTEST_ASSERT(t, global_trace.trace_buffer.buffer);

	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nosuch"), -EINVAL);
	// The first switch grows every CPU's buffer to the full size.
	probe_inits = probe_resets = 0;
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "ktest_tracer"), 0);
	KTEST_EXPECT(t, ring_buffer_expanded);
	int cpu;
	for_each_cpu(cpu, tracing_buffer_mask) {
		KTEST_EXPECT_EQ(t, global_trace.trace_buffer.data[cpu].entries, trace_buf_size);
		// The ring buffer rounds up to whole pages.
		KTEST_EXPECT_GE(t, ring_buffer_size(global_trace.trace_buffer.buffer, cpu), trace_buf_size);
	}
	KTEST_EXPECT_EQ(t, probe_inits, 1);
	KTEST_EXPECT(t, global_trace.current_trace == &ktest_tracer);
	KTEST_EXPECT_EQ(t, ktest_tracer.enabled, 1);

	// Selecting the current tracer again neither restarts it nor clears the buffer.
	KTEST_ASSERT(t, write_marker("kept"));
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "ktest_tracer"), 0);
	KTEST_EXPECT_EQ(t, probe_inits, 1);
	KTEST_EXPECT_GE(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 1UL);

	// An open pipe reader pins the tracer.
	ktest_tracer.ref = 1;
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), -EBUSY);
	KTEST_EXPECT(t, global_trace.current_trace == &ktest_tracer);
	ktest_tracer.ref = 0;

	// A tracer whose start fails leaves nop current.
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "ktest_refusing"), -EIO);
	KTEST_EXPECT_EQ(t, probe_resets, 1);
	KTEST_EXPECT(t, global_trace.current_trace == &nop_trace);
	KTEST_EXPECT_EQ(t, ktest_tracer.enabled, 0);

	// Switching resets the buffer before the new tracer starts.
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "ktest_tracer"), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 0UL);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
	KTEST_EXPECT(t, global_trace.current_trace == &nop_trace);
}

// An instance without buffers: only the tracers that allow instances may be selected.
static void instances_take_only_their_tracers(struct ktest *t)
{
	register_test_tracers(t);
	auto *tr = (struct trace_array *)kzalloc(sizeof(struct trace_array), GFP_KERNEL);
	KTEST_ASSERT(t, tr);
	tr->current_trace = &nop_trace;
	nop_trace.enabled++;
	const struct {
		const char *name;
		int ret;
	} cases[] = {
		{ "ktest_global_only", -EINVAL },
		{ "ktest_tracer", 0 },
		{ "nop", 0 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, tracing_set_tracer(tr, c.name) == c.ret, "%s", c.name);
	KTEST_EXPECT(t, tr->current_trace == &nop_trace);
	nop_trace.enabled--;

	// An array that is not listed cannot be pinned.
	KTEST_EXPECT_EQ(t, trace_array_get(tr), -ENODEV);
	KTEST_EXPECT_EQ(t, tr->ref, 0);
	int ref = global_trace.ref;
	KTEST_EXPECT_EQ(t, trace_array_get(&global_trace), 0);
	KTEST_EXPECT_EQ(t, global_trace.ref, ref + 1);
	trace_array_put(&global_trace);
	KTEST_EXPECT_EQ(t, global_trace.ref, ref);
	kfree(tr);
}

static void on_off_keeps_contents(struct ktest *t)
{
	tracing_resumed();
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;

	KTEST_ASSERT(t, buffer && tracing_is_on());
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	KTEST_ASSERT(t, write_marker("before"));
	tracing_off();
	KTEST_EXPECT(t, !tracing_is_on());
	KTEST_EXPECT(t, !tracing_is_enabled());
	KTEST_EXPECT(t, !write_marker("while off"));
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buffer), 1UL);
	tracing_on();
	KTEST_EXPECT(t, tracing_is_on());
	KTEST_EXPECT(t, write_marker("after"));
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buffer), 2UL);
	// The stop count is a separate switch.
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 0);
}

// An oops keeps what led up to it: the report's bracket stops tracing, and it stays stopped.
static void oops_stops_tracing(struct ktest *t)
{
	tracing_resumed();
	KTEST_ASSERT(t, tracing_is_on());
	KTEST_FAULT_BEGIN(t);
	oops_enter();
	oops_exit();
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, !tracing_is_on());
	KTEST_EXPECT(t, !write_marker("after the oops"));
	tracing_on();
}

// The operator's dump (sysrq 'z'): the records between the dashed lines, consumed; tracing stays
// off; a second dump finds the buffer empty.
static void sysrq_dump_consumes_the_buffer(struct ktest *t)
{
	static const char *const wants[] = { "Dumping ftrace buffer:", "---------------------------------",
					     "dumped record", "(ftrace buffer empty)" };
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ktest_log log;
	int counts[4];

	tracing_resumed();
	KTEST_ASSERT(t, buffer);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	KTEST_ASSERT(t, write_marker("dumped record"));
	int saved = sysrq_enabled;
	sysrq_enabled = 1;
	ktest_log_start(&log);
	handle_sysrq('z');
	sysrq_enabled = saved;
	ktest_log_counts(&log, wants, counts, 4);
	KTEST_EXPECT_EQ(t, counts[0], 1);
	KTEST_EXPECT_EQ(t, counts[1], 2);
	KTEST_EXPECT_EQ(t, counts[2], 1);
	KTEST_EXPECT_EQ(t, counts[3], 0);
	KTEST_EXPECT(t, !tracing_is_on());
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buffer), 0UL);

	ktest_log_start(&log);
	ftrace_dump(DUMP_ORIG);
	ktest_log_counts(&log, wants, counts, 4);
	KTEST_EXPECT_EQ(t, counts[0], 1);
	KTEST_EXPECT_EQ(t, counts[1], 0);
	KTEST_EXPECT_EQ(t, counts[3], 1);
	tracing_on();
}

static void nested_stop(struct ktest *t)
{
	tracing_resumed();
	KTEST_ASSERT(t, global_trace.trace_buffer.buffer);
	tracing_stop();
	tracing_stop();
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 2);
	KTEST_EXPECT(t, !write_marker("stopped"));
	tracing_start();
	KTEST_EXPECT(t, !write_marker("still stopped"));
	tracing_start();
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 0);
	KTEST_EXPECT(t, write_marker("running"));
	// A start without a stop: the count stays at 0 (a one-time warning).
	KTEST_FAULT_BEGIN(t);
	tracing_start();
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 0);
	KTEST_EXPECT(t, write_marker("running still"));
	// Stopping does not switch recording off.
	KTEST_EXPECT(t, tracing_is_on());
}

static void record_header(struct ktest *t)
{
	tracing_resumed();
	static const struct {
		unsigned long eflags;
		int pc;
		u8 flags;
	} cases[] = {
		{ 0x200, 0, 0 },
		{ 0, 0, TRACE_FLAG_IRQS_OFF },
		{ 0, HARDIRQ_OFFSET | 1, TRACE_FLAG_IRQS_OFF | TRACE_FLAG_HARDIRQ },
		{ 0x200, SOFTIRQ_OFFSET, TRACE_FLAG_SOFTIRQ },
		{ 0, HARDIRQ_OFFSET | SOFTIRQ_OFFSET,
		  TRACE_FLAG_IRQS_OFF | TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ },
		{ 0x200, 0xff, 0 },
	};
	const u8 resched = TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED;
	struct trace_entry e;

	for (const auto &c : cases) {
		memset(&e, 0xaa, sizeof(e));
		tracing_generic_entry_update(&e, c.eflags, c.pc);
		KTEST_EXPECT_MSG(t, (e.flags & ~resched) == c.flags, "eflags %lx pc %x: flags %x",
				 c.eflags, c.pc, e.flags);
		KTEST_EXPECT_EQ(t, e.preempt_count, (u8)(c.pc & 0xff));
		KTEST_EXPECT_EQ(t, e.pid, current->pid);
	}

	// A pending reschedule shows in both of its forms.
	preempt_disable();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	tracing_generic_entry_update(&e, 0x200, 0);
	preempt_enable();
	KTEST_EXPECT_EQ(t, e.flags & resched, resched);

	// Reserve fills the header and the type; commit marks the CPU for a name save.
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	KTEST_ASSERT(t, buffer);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	unsigned long flags;
	local_irq_save(flags);
	__this_cpu_write(trace_cmdline_save, false);
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_FN,
								    sizeof(struct ftrace_entry), flags, 0);
	KTEST_ASSERT(t, event);
	auto *fe = (struct ftrace_entry *)ring_buffer_event_data(event);
	fe->ip = 1;
	fe->parent_ip = 2;
	__buffer_unlock_commit(buffer, event);
	bool marked = __this_cpu_read(trace_cmdline_save);
	local_irq_restore(flags);
	KTEST_EXPECT(t, marked);
	KTEST_EXPECT_EQ(t, fe->ent.type, TRACE_FN);
	KTEST_EXPECT_EQ(t, fe->ent.pid, current->pid);
	KTEST_EXPECT_EQ(t, fe->ent.flags & TRACE_FLAG_IRQS_OFF, 0);
}

static void resizing_records_sizes(struct ktest *t)
{
	tracing_resumed();
	struct trace_buffer *buf = &global_trace.trace_buffer;
	unsigned long full = trace_buf_size;
	int cpu;

	KTEST_ASSERT(t, buf->buffer);
	mutex_lock(&trace_types_lock);
	int ret = __tracing_resize_ring_buffer(&global_trace, 8192, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&trace_types_lock);
	KTEST_EXPECT_EQ(t, ret, 0);
	for_each_cpu(cpu, tracing_buffer_mask)
		KTEST_EXPECT_EQ(t, buf->data[cpu].entries, 8192UL);

	// One CPU alone changes only its own record.
	int first = cpumask_first(tracing_buffer_mask);
	mutex_lock(&trace_types_lock);
	ret = __tracing_resize_ring_buffer(&global_trace, 16384, first);
	mutex_unlock(&trace_types_lock);
	KTEST_EXPECT_EQ(t, ret, 0);
	for_each_cpu(cpu, tracing_buffer_mask)
		KTEST_EXPECT_EQ(t, buf->data[cpu].entries, cpu == first ? 16384UL : 8192UL);

	mutex_lock(&trace_types_lock);
	ret = __tracing_resize_ring_buffer(&global_trace, full, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&trace_types_lock);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, tracing_update_buffers(), 0);
}

static void clock_choice_empties_the_buffer(struct ktest *t)
{
	tracing_resumed();
	KTEST_ASSERT(t, global_trace.trace_buffer.buffer);
	KTEST_EXPECT_EQ(t, tracing_set_clock(&global_trace, "nosuch"), -EINVAL);
	KTEST_EXPECT_EQ(t, tracing_set_clock(&global_trace, "glob"), -EINVAL);
	KTEST_EXPECT_EQ(t, global_trace.clock_id, 0);

	KTEST_ASSERT(t, write_marker("old clock"));
	KTEST_EXPECT_EQ(t, tracing_set_clock(&global_trace, "global"), 0);
	KTEST_EXPECT_STREQ(t, trace_clocks[global_trace.clock_id].name, "global");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 0UL);
	KTEST_EXPECT_EQ(t, tracing_set_clock(&global_trace, trace_clocks[0].name), 0);
	KTEST_EXPECT_EQ(t, global_trace.clock_id, 0);
}

static void microsecond_rounding(struct ktest *t)
{
	static const struct {
		u64 ns;
		unsigned long long us;
	} cases[] = { { 0, 0 }, { 499, 0 }, { 500, 1 }, { 1499, 1 }, { 1500, 2 },
		      { 12345678500ULL, 12345679ULL } };
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, ns2usecs(c.ns), c.us);
}

KTEST_SUITE(trace_core, KTEST_CASE(registration_refusals), KTEST_CASE(switching_tracers),
	    KTEST_CASE(oops_stops_tracing), KTEST_CASE(sysrq_dump_consumes_the_buffer),
	    KTEST_CASE(instances_take_only_their_tracers), KTEST_CASE(on_off_keeps_contents),
	    KTEST_CASE(nested_stop), KTEST_CASE(record_header), KTEST_CASE(resizing_records_sizes),
	    KTEST_CASE(clock_choice_empties_the_buffer), KTEST_CASE(microsecond_rounding));
