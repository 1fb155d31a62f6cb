// The "function" tracer: one record per entry of a traced function, with the return address
// into its caller, written into the ring buffer of the trace array whose callback selected it.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/smp.h>
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include "trace_entries.h"

static void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip,
			   unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_FN, sizeof(struct ftrace_entry), flags, pc);

	if (!event)
		return;
	auto *entry = (struct ftrace_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	__buffer_unlock_commit(buffer, event);
}

// Recursion-safe by its own guard: whatever it calls that is traced comes back here and is
// dropped, while an interrupt arriving meanwhile is still recorded.
static void function_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				struct pt_regs *)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;

	if (!READ_ONCE(tr->function_enabled))
		return;
	int pc = preempt_count() & ~PREEMPT_NEED_RESCHED;
	int bit = trace_test_and_set_recursion(TRACE_FTRACE_START, TRACE_FTRACE_MAX);
	if (bit < 0)
		return;
	int cpu = raw_smp_processor_id();
	if (!atomic_read(&tr->trace_buffer.data[cpu].disabled)) {
		unsigned long flags;

		local_save_flags(flags);
		trace_function(tr, ip, parent_ip, flags, pc);
	}
	trace_clear_recursion(bit);
}

static int function_trace_init(struct trace_array *tr)
{
	if (!tr->ops)
		return -ENOMEM;
	ftrace_init_array_ops(tr, function_trace_call);
	tr->trace_buffer.cpu = raw_smp_processor_id();
	tracing_start_cmdline_record();
	tr->function_enabled = 0;
	register_ftrace_function(tr->ops);
	tr->function_enabled = 1;
	return 0;
}

static void function_trace_reset(struct trace_array *tr)
{
	tr->function_enabled = 0;
	unregister_ftrace_function(tr->ops);
	tracing_stop_cmdline_record();
	ftrace_reset_array_ops(tr);
}

static void function_trace_start(struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->trace_buffer);
}

static struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.allow_instances = true,
};

static int __init init_function_trace(void)
{
	if (ftrace_is_dead())
		return 0;
	return register_tracer(&function_trace);
}
core_initcall(init_function_trace);
