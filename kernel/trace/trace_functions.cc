// The "function" tracer: one record per entry of a traced function, with the return address
// into its caller, written into the ring buffer of the trace array whose callback selected it.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/atomic.h>
#include <norvo/smp.h>
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/seq_file.h>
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

// The same entry followed by the kernel stack that led to it ("func_stack_trace"). The per-CPU
// disabled count, not the recursion guard, keeps the stack walk's own traced calls out.
static void function_stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				      struct pt_regs *)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	unsigned long flags;

	if (!READ_ONCE(tr->function_enabled))
		return;
	local_irq_save(flags);
	int cpu = raw_smp_processor_id();
	struct trace_array_cpu *data = &tr->trace_buffer.data[cpu];
	if (atomic_inc_return(&data->disabled) == 1) {
		int pc = preempt_count();

		trace_function(tr, ip, parent_ip, flags, pc);
		// The stack recorder, its wrapper, this callback, the list function and the stub.
		__trace_stack(tr, flags, 5, pc);
	}
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

enum { TRACE_FUNC_OPT_STACK = 0x1 };

static struct tracer_opt func_opts[] = {
	{ "func_stack_trace", TRACE_FUNC_OPT_STACK },
	{ nullptr, 0 },
};

static struct tracer_flags func_flags = { .val = 0, .opts = func_opts };

static int function_trace_init(struct trace_array *tr)
{
	if (!tr->ops)
		return -ENOMEM;
	// Only the top array records stacks: an instance's callback has no option of its own.
	if ((tr->flags & TRACE_ARRAY_FL_GLOBAL) && (func_flags.val & TRACE_FUNC_OPT_STACK))
		ftrace_init_array_ops(tr, function_stack_trace_call);
	else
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

// The core calls it while this tracer is the array's current one, and stores the value itself.
static int func_set_flag(struct trace_array *tr, u32, u32 bit, int set)
{
	if (bit != TRACE_FUNC_OPT_STACK)
		return -EINVAL;
	if (!!set == !!(func_flags.val & TRACE_FUNC_OPT_STACK))
		return 0;
	unregister_ftrace_function(tr->ops);
	tr->ops->func = set ? function_stack_trace_call : function_trace_call;
	register_ftrace_function(tr->ops);
	return 0;
}

static struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.set_flag = func_set_flag,
	.flags = &func_flags,
	.allow_instances = true,
};

// ---- function commands: the trace buffer switched, stacks recorded, buffers dumped, snapshots

static void ftrace_traceon_count(unsigned long, unsigned long, void **data)
{
	if (tracing_is_on())
		return;
	if (ftrace_probe_take(data))
		tracing_on();
}

static void ftrace_traceoff_count(unsigned long, unsigned long, void **data)
{
	if (!tracing_is_on())
		return;
	if (ftrace_probe_take(data))
		tracing_off();
}

static void ftrace_traceon(unsigned long, unsigned long, void **)
{
	if (!tracing_is_on())
		tracing_on();
}

static void ftrace_traceoff(unsigned long, unsigned long, void **)
{
	if (tracing_is_on())
		tracing_off();
}

// The probe machinery's own frames are not the function's stack.
#define STACK_SKIP 4

static void ftrace_stacktrace(unsigned long, unsigned long, void **)
{
	trace_dump_stack(STACK_SKIP);
}

static void ftrace_stacktrace_count(unsigned long, unsigned long, void **data)
{
	if (!tracing_is_on())
		return;
	if (ftrace_probe_take(data))
		trace_dump_stack(STACK_SKIP);
}

static void ftrace_dump_probe(unsigned long, unsigned long, void **data)
{
	if (ftrace_probe_take(data))
		ftrace_dump(DUMP_ALL);
}

static void ftrace_cpudump_probe(unsigned long, unsigned long, void **data)
{
	if (ftrace_probe_take(data))
		ftrace_dump(DUMP_ORIG);
}

static void ftrace_snapshot(unsigned long, unsigned long, void **)
{
	tracing_snapshot();
}

static void ftrace_count_snapshot(unsigned long, unsigned long, void **data)
{
	if (ftrace_probe_take(data))
		tracing_snapshot();
}

static int ftrace_traceon_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
				void *data)
{
	return ftrace_probe_print("traceon", m, ip, data);
}

static int ftrace_traceoff_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
				 void *data)
{
	return ftrace_probe_print("traceoff", m, ip, data);
}

static int ftrace_stacktrace_print(struct seq_file *m, unsigned long ip,
				   struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("stacktrace", m, ip, data);
}

static int ftrace_dump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
			     void *data)
{
	return ftrace_probe_print("dump", m, ip, data);
}

static int ftrace_cpudump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
				void *data)
{
	return ftrace_probe_print("cpudump", m, ip, data);
}

static int ftrace_snapshot_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
				 void *data)
{
	return ftrace_probe_print("snapshot", m, ip, data);
}

static struct ftrace_probe_ops traceon_count_probe_ops = {
	.func = ftrace_traceon_count, .print = ftrace_traceon_print,
};
static struct ftrace_probe_ops traceoff_count_probe_ops = {
	.func = ftrace_traceoff_count, .print = ftrace_traceoff_print,
};
static struct ftrace_probe_ops stacktrace_count_probe_ops = {
	.func = ftrace_stacktrace_count, .print = ftrace_stacktrace_print,
};
static struct ftrace_probe_ops dump_probe_ops = {
	.func = ftrace_dump_probe, .print = ftrace_dump_print,
};
static struct ftrace_probe_ops cpudump_probe_ops = {
	.func = ftrace_cpudump_probe, .print = ftrace_cpudump_print,
};
static struct ftrace_probe_ops traceon_probe_ops = {
	.func = ftrace_traceon, .print = ftrace_traceon_print,
};
static struct ftrace_probe_ops traceoff_probe_ops = {
	.func = ftrace_traceoff, .print = ftrace_traceoff_print,
};
static struct ftrace_probe_ops stacktrace_probe_ops = {
	.func = ftrace_stacktrace, .print = ftrace_stacktrace_print,
};
static struct ftrace_probe_ops snapshot_probe_ops = {
	.func = ftrace_snapshot, .print = ftrace_snapshot_print,
};
static struct ftrace_probe_ops snapshot_count_probe_ops = {
	.func = ftrace_count_snapshot, .print = ftrace_snapshot_print,
};

// The count of "pattern:command:count": the parameter's first field, any base; -1 (unlimited)
// when there is none.
static int probe_count_param(char *param, long *count)
{
	*count = -1;
	if (!param)
		return 0;
	char *number = strsep(&param, ":");
	if (!*number)
		return 0;
	unsigned long n;
	int ret = kstrtoul(number, 0, &n);
	if (ret)
		return ret;
	*count = (long)n;
	return 0;
}

static int ftrace_trace_probe_callback(struct ftrace_probe_ops *ops, struct ftrace_hash *,
				       char *glob, char *param, int enable)
{
	long count;

	if (!enable)
		return -EINVAL;
	if (glob[0] == '!') {
		unregister_ftrace_function_probe_func(glob + 1, ops);
		return 0;
	}
	int ret = probe_count_param(param, &count);
	if (ret)
		return ret;
	ret = register_ftrace_function_probe(glob, ops, (void *)count);
	return ret < 0 ? ret : 0;
}

static int ftrace_trace_onoff_callback(struct ftrace_hash *hash, char *glob, char *cmd,
				       char *param, int enable)
{
	struct ftrace_probe_ops *ops;

	if (strcmp(cmd, "traceon") == 0)
		ops = param ? &traceon_count_probe_ops : &traceon_probe_ops;
	else
		ops = param ? &traceoff_count_probe_ops : &traceoff_probe_ops;
	return ftrace_trace_probe_callback(ops, hash, glob, param, enable);
}

static int ftrace_stacktrace_callback(struct ftrace_hash *hash, char *glob, char *, char *param,
				      int enable)
{
	return ftrace_trace_probe_callback(param ? &stacktrace_count_probe_ops
						 : &stacktrace_probe_ops,
					   hash, glob, param, enable);
}

// A dump is long: once per command, whatever was written after it.
static int ftrace_dump_callback(struct ftrace_hash *hash, char *glob, char *, char *, int enable)
{
	char one[] = "1";
	return ftrace_trace_probe_callback(&dump_probe_ops, hash, glob, one, enable);
}

static int ftrace_cpudump_callback(struct ftrace_hash *hash, char *glob, char *, char *,
				   int enable)
{
	char one[] = "1";
	return ftrace_trace_probe_callback(&cpudump_probe_ops, hash, glob, one, enable);
}

static int ftrace_trace_snapshot_callback(struct ftrace_hash *hash, char *glob, char *,
					  char *param, int enable)
{
	struct ftrace_probe_ops *ops = param ? &snapshot_count_probe_ops : &snapshot_probe_ops;

	int ret = ftrace_trace_probe_callback(ops, hash, glob, param, enable);
	// The buffer is there before the first hit needs it; without it a hit only says so.
	if (!ret && glob[0] != '!')
		tracing_alloc_snapshot();
	return ret;
}

static struct ftrace_func_command ftrace_traceon_cmd = {
	.list = LIST_HEAD_INIT(ftrace_traceon_cmd.list),
	.name = "traceon",
	.func = ftrace_trace_onoff_callback,
};
static struct ftrace_func_command ftrace_traceoff_cmd = {
	.list = LIST_HEAD_INIT(ftrace_traceoff_cmd.list),
	.name = "traceoff",
	.func = ftrace_trace_onoff_callback,
};
static struct ftrace_func_command ftrace_stacktrace_cmd = {
	.list = LIST_HEAD_INIT(ftrace_stacktrace_cmd.list),
	.name = "stacktrace",
	.func = ftrace_stacktrace_callback,
};
static struct ftrace_func_command ftrace_dump_cmd = {
	.list = LIST_HEAD_INIT(ftrace_dump_cmd.list),
	.name = "dump",
	.func = ftrace_dump_callback,
};
static struct ftrace_func_command ftrace_cpudump_cmd = {
	.list = LIST_HEAD_INIT(ftrace_cpudump_cmd.list),
	.name = "cpudump",
	.func = ftrace_cpudump_callback,
};
static struct ftrace_func_command ftrace_snapshot_cmd = {
	.list = LIST_HEAD_INIT(ftrace_snapshot_cmd.list),
	.name = "snapshot",
	.func = ftrace_trace_snapshot_callback,
};

static struct ftrace_func_command *const function_commands[] = {
	&ftrace_traceoff_cmd, &ftrace_traceon_cmd, &ftrace_stacktrace_cmd,
	&ftrace_dump_cmd,     &ftrace_cpudump_cmd,
};

static void __init init_func_cmd_traceon(void)
{
	int i;

	for (i = 0; i < (int)ARRAY_SIZE(function_commands); i++)
		if (register_ftrace_command(function_commands[i]))
			break;
	if (i < (int)ARRAY_SIZE(function_commands))
		while (i--)
			unregister_ftrace_command(function_commands[i]);
	register_ftrace_command(&ftrace_snapshot_cmd);
}

static int __init init_function_trace(void)
{
	if (ftrace_is_dead())
		return 0;
	init_func_cmd_traceon();
	return register_tracer(&function_trace);
}
core_initcall(init_function_trace);
