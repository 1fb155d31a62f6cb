// Stack records and the kernel's free-form text writers (trace_printk's two forms, trace_puts,
// the per-array printk). Every one of them may run in any context, NMI included, so nothing here
// takes a lock: the ring buffer's reserve/commit is per CPU, and the scratch areas below are per
// CPU and per context (task, softirq, hard interrupt, NMI), so an interrupt that writes while the
// code it interrupted was formatting uses an area of its own.
#include "trace_internal.h"
#include "trace_entries.h"
#include <norvo/ring_buffer.h>
#include <norvo/kallsyms.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <asm/stacktrace.h>

// ---- kernel and user stack records

#define FTRACE_STACK_MAX_ENTRIES (PAGE_SIZE / sizeof(unsigned long))

struct ftrace_stack {
	unsigned long calls[FTRACE_STACK_MAX_ENTRIES];
};

// A deep stack is captured here first, so that the record can be exactly as long as the stack.
static DEFINE_PER_CPU(struct ftrace_stack, ftrace_stack);
// The nesting of captures on this CPU: only the outermost owns the scratch array.
static DEFINE_PER_CPU(int, ftrace_stack_reserve);
static DEFINE_PER_CPU(int, user_stack_count);

// Out of line, so that the frames a caller's skip count leaves out are the same from every caller.
static noinline void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip,
					  int pc, struct pt_regs *regs)
{
	struct ring_buffer_event *event;
	struct stack_entry *entry;
	struct stack_trace trace;
	bool use_stack;
	int size = FTRACE_STACK_ENTRIES;

	trace.nr_entries = 0;
	trace.skip = skip;

	preempt_disable_notrace();
	// An interrupt between the two steps leaves the count as it found it.
	__this_cpu_inc(ftrace_stack_reserve);
	use_stack = __this_cpu_read(ftrace_stack_reserve) == 1;
	// The compiler must not move the use of the scratch array above the claim of it.
	barrier();
	if (use_stack) {
		trace.entries = this_cpu_ptr(&ftrace_stack)->calls;
		trace.max_entries = FTRACE_STACK_MAX_ENTRIES;
		if (regs)
			save_stack_trace_regs(regs, &trace);
		else
			save_stack_trace(&trace);
		if (trace.nr_entries > (unsigned int)size)
			size = (int)trace.nr_entries;
	}
	// Otherwise an interrupt came in during the outer capture: it captures straight into its
	// record, at most the record's minimum.

	size *= (int)sizeof(unsigned long);
	event = trace_buffer_lock_reserve(buffer, TRACE_STACK,
					  sizeof(*entry) - sizeof(entry->caller) + size, flags, pc);
	if (!event)
		goto out;
	entry = (struct stack_entry *)ring_buffer_event_data(event);
	memset(&entry->caller, 0, size);
	if (use_stack) {
		memcpy(&entry->caller, trace.entries, trace.nr_entries * sizeof(unsigned long));
	} else {
		trace.max_entries = FTRACE_STACK_ENTRIES;
		trace.entries = entry->caller;
		if (regs)
			save_stack_trace_regs(regs, &trace);
		else
			save_stack_trace(&trace);
	}
	entry->size = (int)trace.nr_entries;
	__buffer_unlock_commit(buffer, event);
out:
	barrier();
	__this_cpu_dec(ftrace_stack_reserve);
	preempt_enable_notrace();
}

void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc)
{
	if (!(trace_flags & TRACE_ITER_STACKTRACE))
		return;
	__ftrace_trace_stack(buffer, flags, skip, pc, NULL);
}

void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
			     struct pt_regs *regs)
{
	if (!(trace_flags & TRACE_ITER_STACKTRACE))
		return;
	__ftrace_trace_stack(buffer, flags, skip, pc, regs);
}

void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc)
{
	__ftrace_trace_stack(tr->trace_buffer.buffer, flags, skip, pc, NULL);
}

void trace_dump_stack(int skip)
{
	unsigned long flags;

	if (tracing_disabled || tracing_selftest_running)
		return;
	local_save_flags(flags);
	// This function and the two capture levels below it are not the caller's stack.
	skip += 3;
	__ftrace_trace_stack(global_trace.trace_buffer.buffer, flags, skip, preempt_count(), NULL);
}
EXPORT_SYMBOL_GPL(trace_dump_stack);

void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc)
{
	struct ring_buffer_event *event;
	struct userstack_entry *entry;
	struct stack_trace trace;

	if (!(trace_flags & TRACE_ITER_USERSTACKTRACE))
		return;
	// Reading user memory from NMI could fault in the middle of a fault.
	if (unlikely(in_nmi()))
		return;

	preempt_disable();
	if (__this_cpu_read(user_stack_count))
		goto out;
	__this_cpu_inc(user_stack_count);

	event = trace_buffer_lock_reserve(buffer, TRACE_USER_STACK, sizeof(*entry), flags, pc);
	if (!event)
		goto out_drop_count;
	entry = (struct userstack_entry *)ring_buffer_event_data(event);
	entry->tgid = current->tgid;
	memset(&entry->caller, 0, sizeof(entry->caller));
	trace.nr_entries = 0;
	trace.max_entries = FTRACE_STACK_ENTRIES;
	trace.skip = 0;
	trace.entries = entry->caller;
	save_stack_trace_user(&trace);
	__buffer_unlock_commit(buffer, event);

out_drop_count:
	__this_cpu_dec(user_stack_count);
out:
	preempt_enable();
}

void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
				unsigned long flags, int pc)
{
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, flags, 6, pc);
	ftrace_trace_userstack(buffer, flags, pc);
}

void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
				     unsigned long flags, int pc, struct pt_regs *regs)
{
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack_regs(buffer, flags, 0, pc, regs);
	ftrace_trace_userstack(buffer, flags, pc);
}

void trace_current_buffer_unlock_commit(struct ring_buffer *buffer,
					struct ring_buffer_event *event, unsigned long flags, int pc)
{
	trace_buffer_unlock_commit(buffer, event, flags, pc);
}

// ---- the scratch areas of the text writers

#define TRACE_BUF_SIZE 1024

struct trace_buffer_struct {
	char buffer[TRACE_BUF_SIZE];
};

static struct trace_buffer_struct __percpu *trace_percpu_buffer;
static struct trace_buffer_struct __percpu *trace_percpu_sirq_buffer;
static struct trace_buffer_struct __percpu *trace_percpu_irq_buffer;
static struct trace_buffer_struct __percpu *trace_percpu_nmi_buffer;

// This CPU's area for the context that runs now, or null before the areas exist.
static char *get_trace_buf(void)
{
	struct trace_buffer_struct __percpu *percpu_buffer;

	if (in_nmi())
		percpu_buffer = trace_percpu_nmi_buffer;
	else if (in_irq())
		percpu_buffer = trace_percpu_irq_buffer;
	else if (in_softirq())
		percpu_buffer = trace_percpu_sirq_buffer;
	else
		percpu_buffer = trace_percpu_buffer;
	if (!percpu_buffer)
		return NULL;
	return this_cpu_ptr(&percpu_buffer->buffer[0]);
}

static bool buffers_allocated;

void trace_printk_init_buffers(void)
{
	struct trace_buffer_struct __percpu *areas[4];

	if (buffers_allocated)
		return;
	for (int i = 0; i < 4; i++) {
		areas[i] = alloc_percpu(struct trace_buffer_struct);
		if (!areas[i]) {
			while (--i >= 0)
				free_percpu(areas[i]);
			WARN(1, "Could not allocate percpu trace_printk buffer");
			return;
		}
	}
	trace_percpu_buffer = areas[0];
	trace_percpu_sirq_buffer = areas[1];
	trace_percpu_irq_buffer = areas[2];
	trace_percpu_nmi_buffer = areas[3];
	buffers_allocated = true;

	// The formats are kept by address: only the command names tell whose records they are.
	if (global_trace.trace_buffer.buffer)
		tracing_start_cmdline_record();
}

void trace_printk_start_comm(void)
{
	if (!buffers_allocated)
		return;
	tracing_start_cmdline_record();
}

// ---- the text writers

#define TRACE_BPRINT_WORDS (TRACE_BUF_SIZE / sizeof(int))

int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct bprint_entry *entry;
	unsigned long flags;
	u32 *tbuffer;
	int len = 0, size, pc;

	if (unlikely(tracing_selftest_running || tracing_disabled))
		return 0;

	pc = preempt_count();
	preempt_disable_notrace();
	tbuffer = (u32 *)get_trace_buf();
	if (!tbuffer)
		goto out;
	len = vbin_printf(tbuffer, TRACE_BPRINT_WORDS, fmt, args);
	if (len > (int)TRACE_BPRINT_WORDS || len < 0) {
		len = 0;
		goto out;
	}
	local_save_flags(flags);
	size = (int)sizeof(*entry) + (int)sizeof(u32) * len;
	event = trace_buffer_lock_reserve(buffer, TRACE_BPRINT, size, flags, pc);
	if (!event)
		goto out;
	entry = (struct bprint_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	entry->fmt = fmt;
	memcpy(entry->buf, tbuffer, sizeof(u32) * len);
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, flags, 6, pc);
out:
	preempt_enable_notrace();
	return len;
}
EXPORT_SYMBOL_GPL(trace_vbprintk);

static int __trace_array_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt,
				 va_list args)
{
	struct ring_buffer_event *event;
	struct print_entry *entry;
	unsigned long flags;
	int len = 0, size, pc;
	char *tbuffer;

	if (tracing_disabled || tracing_selftest_running)
		return 0;

	pc = preempt_count();
	preempt_disable_notrace();
	tbuffer = get_trace_buf();
	if (!tbuffer)
		goto out;
	len = vscnprintf(tbuffer, TRACE_BUF_SIZE, fmt, args);
	local_save_flags(flags);
	size = (int)sizeof(*entry) + len + 1;
	event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, flags, pc);
	if (!event) {
		len = 0;
		goto out;
	}
	entry = (struct print_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	memcpy(&entry->buf, tbuffer, len + 1);
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, flags, 6, pc);
out:
	preempt_enable_notrace();
	return len;
}

int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args)
{
	return __trace_array_vprintk(tr->trace_buffer.buffer, ip, fmt, args);
}

int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	int ret;

	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_start(ap, fmt);
	ret = trace_array_vprintk(tr, ip, fmt, ap);
	va_end(ap);
	return ret;
}

int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	int ret;

	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_start(ap, fmt);
	ret = __trace_array_vprintk(buffer, ip, fmt, ap);
	va_end(ap);
	return ret;
}

int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	return trace_array_vprintk(&global_trace, ip, fmt, args);
}
EXPORT_SYMBOL_GPL(trace_vprintk);

int __trace_puts(unsigned long ip, const char *str, int size)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct print_entry *entry;
	unsigned long irq_flags;
	int alloc, pc;

	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	if (unlikely(tracing_selftest_running || tracing_disabled))
		return 0;
	pc = preempt_count();
	// Room for a newline that the text may lack, and the NUL.
	alloc = (int)sizeof(*entry) + size + 2;
	local_save_flags(irq_flags);
	event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, alloc, irq_flags, pc);
	if (!event)
		return 0;
	entry = (struct print_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	memcpy(&entry->buf, str, size);
	if (size == 0 || entry->buf[size - 1] != '\n') {
		entry->buf[size] = '\n';
		entry->buf[size + 1] = '\0';
	} else {
		entry->buf[size] = '\0';
	}
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, irq_flags, 4, pc);
	return size;
}
EXPORT_SYMBOL_GPL(__trace_puts);

int __trace_bputs(unsigned long ip, const char *str)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct bputs_entry *entry;
	unsigned long irq_flags;
	int pc;

	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	if (unlikely(tracing_selftest_running || tracing_disabled))
		return 0;
	pc = preempt_count();
	local_save_flags(irq_flags);
	event = trace_buffer_lock_reserve(buffer, TRACE_BPUTS, sizeof(*entry), irq_flags, pc);
	if (!event)
		return 0;
	entry = (struct bputs_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	entry->str = str;
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, irq_flags, 4, pc);
	return 1;
}
EXPORT_SYMBOL_GPL(__trace_bputs);
