// Per-call system-call events: "syscalls/sys_enter_NAME" and "sys_exit_NAME" for every call the
// table maps to a description left by its definition. They share the two raw tracepoints: each
// trace array attaches one probe per direction while it has an event of that direction on, and
// the probe finds the call's event file in the array's slot for the number.
//
// syscall_trace_lock serialises the counts, the slots and the probe attachments; the probes read
// the slots under the tracepoint's RCU-sched section, and a slot is cleared before its probe can
// be detached.
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/trace_seq.h>
#include <norvo/ring_buffer.h>
#include <norvo/syscalls.h>
#include <norvo/kallsyms.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <trace/events/syscalls.h>

extern "C" {
extern struct syscall_metadata *__start_syscalls_metadata[];
extern struct syscall_metadata *__stop_syscalls_metadata[];
}

// The records after the common header.
struct syscall_trace_enter {
	struct trace_entry ent;
	int nr;
	unsigned long args[];
};

struct syscall_trace_exit {
	struct trace_entry ent;
	int nr;
	long ret;
};

static_assert(__builtin_offsetof(struct syscall_trace_enter, args) == 12, "arguments at 12");
static_assert(sizeof(struct syscall_trace_exit) == 16, "exit record of 16 bytes");

static DEFINE_MUTEX(syscall_trace_lock);
// Indexed by number; written once, at start-up, before any event exists.
static struct syscall_metadata **syscalls_metadata;

static struct syscall_metadata *syscall_nr_to_meta(int nr)
{
	if (!syscalls_metadata || nr < 0 || nr >= NR_syscalls)
		return nullptr;
	return syscalls_metadata[nr];
}

// The description of the call at that address: the symbol's name against "sys_ni_syscall" and
// then against every description, past the first three characters of both (an alias spelled
// with another prefix matches too).
static struct syscall_metadata *find_syscall_meta(unsigned long addr)
{
	char buf[KSYM_NAME_LEN];
	unsigned long size, offset;
	char *modname;
	const char *sym = kallsyms_lookup(addr, &size, &offset, &modname, buf);

	if (!sym || strlen(sym) < 3)
		return nullptr;
	if (!strcmp(sym + 3, "sys_ni_syscall" + 3))
		return nullptr;
	for (struct syscall_metadata **p = __start_syscalls_metadata; p < __stop_syscalls_metadata;
	     p++) {
		if (strlen((*p)->name) >= 3 && !strcmp((*p)->name + 3, sym + 3))
			return *p;
	}
	return nullptr;
}

// ---- output

static enum print_line_t print_syscall_enter(struct trace_iterator *iter, int,
					     struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	auto *trace = (struct syscall_trace_enter *)iter->ent;
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry || !entry->enter_event)
		goto end;
	if (WARN_ON_ONCE(entry->enter_event->event.type != event->type))
		goto end;
	trace_seq_printf(s, "%s(", entry->name);
	for (int i = 0; i < entry->nb_args; i++) {
		if (trace_seq_has_overflowed(s))
			goto end;
		if (trace_flags & TRACE_ITER_VERBOSE)
			trace_seq_printf(s, "%s ", entry->types[i]);
		trace_seq_printf(s, "%s: %lx%s", entry->args[i], trace->args[i],
				 i == entry->nb_args - 1 ? "" : ", ");
	}
	trace_seq_putc(s, ')');
end:
	trace_seq_putc(s, '\n');
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t print_syscall_exit(struct trace_iterator *iter, int,
					    struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	auto *trace = (struct syscall_trace_exit *)iter->ent;
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry || !entry->exit_event) {
		trace_seq_putc(s, '\n');
		return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
	}
	if (WARN_ON_ONCE(entry->exit_event->event.type != event->type))
		return TRACE_TYPE_UNHANDLED;
	trace_seq_printf(s, "%s -> 0x%lx\n", entry->name, (unsigned long)trace->ret);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static struct trace_event_functions enter_syscall_print_funcs = {
	.trace = print_syscall_enter,
};

static struct trace_event_functions exit_syscall_print_funcs = {
	.trace = print_syscall_exit,
};

// ---- fields and formats

static int syscall_enter_define_fields(struct ftrace_event_call *call)
{
	auto *meta = (struct syscall_metadata *)call->data;
	int ret = trace_define_field(call, "int", "nr", __builtin_offsetof(struct syscall_trace_enter, nr),
				     sizeof(int), 1, FILTER_OTHER);

	if (ret)
		return ret;
	for (int i = 0; i < meta->nb_args; i++) {
		ret = trace_define_field(call, meta->types[i], meta->args[i],
					 12 + (int)sizeof(unsigned long) * i, sizeof(unsigned long), 0,
					 FILTER_OTHER);
		if (ret)
			break;
	}
	return ret;
}

static int syscall_exit_define_fields(struct ftrace_event_call *call)
{
	int ret = trace_define_field(call, "int", "nr", __builtin_offsetof(struct syscall_trace_exit, nr),
				     sizeof(int), 1, FILTER_OTHER);

	if (ret)
		return ret;
	return trace_define_field(call, "long", "ret", __builtin_offsetof(struct syscall_trace_exit, ret),
				  sizeof(long), 1, FILTER_OTHER);
}

static struct list_head *syscall_get_enter_fields(struct ftrace_event_call *call)
{
	return &((struct syscall_metadata *)call->data)->enter_fields;
}

// One pass measures (buf null), the next writes.
static int __set_enter_print_fmt(struct syscall_metadata *entry, char *buf, int len)
{
	int pos = 0;

#define LEN_OR_ZERO (len ? len - pos : 0)
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, "%s: 0x%%0%zulx%s", entry->args[i],
				sizeof(unsigned long), i == entry->nb_args - 1 ? "" : ", ");
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, ", ((unsigned long)(REC->%s))",
				entry->args[i]);
#undef LEN_OR_ZERO
	return pos;
}

static char exit_print_fmt[] = "\"0x%lx\", REC->ret";

static int init_syscall_trace(struct ftrace_event_call *call)
{
	auto *meta = (struct syscall_metadata *)call->data;
	bool enter = call->event.funcs == &enter_syscall_print_funcs;
	char *fmt = nullptr;
	int ret;

	if (meta->syscall_nr < 0 || meta->syscall_nr >= NR_syscalls) {
		pr_debug("syscall %s metadata not mapped, disabling ftrace event\n", meta->name);
		return -ENOSYS;
	}
	if (enter) {
		int len = __set_enter_print_fmt(meta, nullptr, 0);

		fmt = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!fmt)
			return -ENOMEM;
		__set_enter_print_fmt(meta, fmt, len + 1);
		call->print_fmt = fmt;
	} else {
		call->print_fmt = exit_print_fmt;
	}
	ret = trace_event_raw_init(call);
	if (ret < 0) {
		kfree(fmt);
		call->print_fmt = nullptr;
		return ret;
	}
	return call->event.type;
}

// ---- the probes

static void ftrace_syscall_enter(void *data, struct pt_regs *regs, long)
{
	auto *tr = (struct trace_array *)data;
	int nr = (int)regs->orig_ax;
	struct ftrace_event_buffer fbuffer;
	struct ftrace_event_file *file;
	struct syscall_metadata *meta;
	struct syscall_trace_enter *entry;
	const unsigned long argv[6] = { regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp };

	if (nr < 0 || nr >= NR_syscalls)
		return;
	file = rcu_dereference_sched(tr->enter_syscall_files[nr]);
	if (!file)
		return;
	if (ftrace_trigger_soft_disabled(file))
		return;
	meta = syscall_nr_to_meta(nr);
	if (!meta)
		return;
	entry = (struct syscall_trace_enter *)ftrace_event_buffer_reserve(
		&fbuffer, file, sizeof(*entry) + sizeof(unsigned long) * meta->nb_args);
	if (!entry)
		return;
	entry->nr = nr;
	for (int i = 0; i < meta->nb_args && i < 6; i++)
		entry->args[i] = argv[i];
	ftrace_event_buffer_commit(&fbuffer);
}

static void ftrace_syscall_exit(void *data, struct pt_regs *regs, long ret)
{
	auto *tr = (struct trace_array *)data;
	int nr = (int)regs->orig_ax;
	struct ftrace_event_buffer fbuffer;
	struct ftrace_event_file *file;
	struct syscall_trace_exit *entry;

	if (nr < 0 || nr >= NR_syscalls)
		return;
	file = rcu_dereference_sched(tr->exit_syscall_files[nr]);
	if (!file)
		return;
	if (ftrace_trigger_soft_disabled(file))
		return;
	if (!syscall_nr_to_meta(nr))
		return;
	entry = (struct syscall_trace_exit *)ftrace_event_buffer_reserve(&fbuffer, file,
									  sizeof(*entry));
	if (!entry)
		return;
	entry->nr = nr;
	entry->ret = ret;
	ftrace_event_buffer_commit(&fbuffer);
}

// ---- switching on and off

// The call's number, or -1 after the one warning a number outside the table deserves.
static int syscall_number_of(struct ftrace_event_call *call)
{
	int num = ((struct syscall_metadata *)call->data)->syscall_nr;

	if (WARN_ON_ONCE(num < 0 || num >= NR_syscalls))
		return -1;
	return num;
}

static int reg_event_syscall(struct ftrace_event_file *file, struct ftrace_event_call *call,
			     bool enter)
{
	struct trace_array *tr = file->tr;
	int *count = enter ? &tr->sys_refcount_enter : &tr->sys_refcount_exit;
	int num = syscall_number_of(call);
	int ret = 0;

	if (num < 0)
		return -ENOSYS;
	mutex_lock(&syscall_trace_lock);
	if (!*count)
		ret = enter ? register_trace_sys_enter(ftrace_syscall_enter, tr)
			    : register_trace_sys_exit(ftrace_syscall_exit, tr);
	if (!ret) {
		if (enter)
			rcu_assign_pointer(tr->enter_syscall_files[num], file);
		else
			rcu_assign_pointer(tr->exit_syscall_files[num], file);
		(*count)++;
	}
	mutex_unlock(&syscall_trace_lock);
	return ret;
}

static void unreg_event_syscall(struct ftrace_event_file *file, struct ftrace_event_call *call,
				bool enter)
{
	struct trace_array *tr = file->tr;
	int *count = enter ? &tr->sys_refcount_enter : &tr->sys_refcount_exit;
	int num = syscall_number_of(call);

	if (num < 0)
		return;
	mutex_lock(&syscall_trace_lock);
	(*count)--;
	if (enter)
		RCU_INIT_POINTER(tr->enter_syscall_files[num], nullptr);
	else
		RCU_INIT_POINTER(tr->exit_syscall_files[num], nullptr);
	// The detach waits for the probes still running with the old array.
	if (!*count) {
		if (enter)
			unregister_trace_sys_enter(ftrace_syscall_enter, tr);
		else
			unregister_trace_sys_exit(ftrace_syscall_exit, tr);
	}
	mutex_unlock(&syscall_trace_lock);
}

// Performance events have no consumer in this kernel: their requests change nothing.
static int syscall_enter_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	auto *file = (struct ftrace_event_file *)data;

	switch (type) {
	case TRACE_REG_REGISTER:
		return reg_event_syscall(file, event, true);
	case TRACE_REG_UNREGISTER:
		unreg_event_syscall(file, event, true);
		return 0;
	default:
		return 0;
	}
}

static int syscall_exit_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	auto *file = (struct ftrace_event_file *)data;

	switch (type) {
	case TRACE_REG_REGISTER:
		return reg_event_syscall(file, event, false);
	case TRACE_REG_UNREGISTER:
		unreg_event_syscall(file, event, false);
		return 0;
	default:
		return 0;
	}
}

static struct ftrace_event_class event_class_syscall_enter = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_enter_register,
	.define_fields = syscall_enter_define_fields,
	.get_fields = syscall_get_enter_fields,
	.fields = LIST_HEAD_INIT(event_class_syscall_enter.fields),
	.raw_init = init_syscall_trace,
};

static struct ftrace_event_class event_class_syscall_exit = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_exit_register,
	.define_fields = syscall_exit_define_fields,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_syscall_exit.fields),
	.raw_init = init_syscall_trace,
};

// ---- start-up

// One event of the call; added to the registry, which gives it its files in every array.
static struct ftrace_event_call *syscall_event_new(struct syscall_metadata *meta, bool enter)
{
	struct ftrace_event_call *call =
		(struct ftrace_event_call *)kzalloc(sizeof(struct ftrace_event_call), GFP_KERNEL);

	if (!call)
		return nullptr;
	call->name = kasprintf(GFP_KERNEL, "%s%s", enter ? "sys_enter_" : "sys_exit_",
			       meta->name + 4);
	if (!call->name) {
		kfree(call);
		return nullptr;
	}
	call->class_ = enter ? &event_class_syscall_enter : &event_class_syscall_exit;
	call->event.funcs = enter ? &enter_syscall_print_funcs : &exit_syscall_print_funcs;
	call->data = meta;
	call->flags = TRACE_EVENT_FL_CAP_ANY;
	if (trace_add_event_call(call) < 0) {
		kfree(call->name);
		kfree(call);
		return nullptr;
	}
	return call;
}

// Maps each number of the table to its call's description, then makes the two events of every
// description a number reached. The events join the registry once it has its files.
static int __init init_ftrace_syscalls(void)
{
	syscalls_metadata = (struct syscall_metadata **)kcalloc(NR_syscalls,
							       sizeof(*syscalls_metadata),
							       GFP_KERNEL);
	if (!syscalls_metadata) {
		WARN_ON(1);
		return -ENOMEM;
	}
	for (int i = 0; i < NR_syscalls; i++) {
		struct syscall_metadata *meta = find_syscall_meta((unsigned long)sys_call_table[i]);

		if (!meta)
			continue;
		meta->syscall_nr = i;
		syscalls_metadata[i] = meta;
	}
	for (struct syscall_metadata **p = __start_syscalls_metadata; p < __stop_syscalls_metadata;
	     p++) {
		struct syscall_metadata *meta = *p;

		if (meta->syscall_nr < 0)
			continue;
		meta->enter_event = syscall_event_new(meta, true);
		meta->exit_event = syscall_event_new(meta, false);
	}
	return 0;
}
device_initcall(init_ftrace_syscalls);
