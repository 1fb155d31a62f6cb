// The record writers on the top array: kernel stack records (as long as the stack, at least the
// fixed slots; without the capture's own frames; only with the option where the Part gates it),
// the user stack record of a task without user memory, and the text writers (binary and text
// trace_printk, trace_puts with its newline rule, trace_bputs, the per-array printk's option).
#include <norvo/ktest.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/kallsyms.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include "trace_entries.h"
#include "trace_internal.h"

// An oops provoked by an earlier suite of the boot stops tracing; the buffer starts empty.
static void fresh_buffer(struct ktest *t)
{
	tracing_on();
	KTEST_EXPECT_EQ(t, tracing_update_buffers(), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

// The next record of the top array on any CPU (the test runs on one CPU at a time, but may have
// moved between writes), with its length; null when there is none.
static struct trace_entry *next_record(unsigned int *len)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	int cpu;

	for_each_online_cpu(cpu) {
		struct ring_buffer_event *event = ring_buffer_consume(buffer, cpu, NULL, NULL);

		if (event) {
			*len = ring_buffer_event_length(event);
			return (struct trace_entry *)ring_buffer_event_data(event);
		}
	}
	return NULL;
}

static bool symbol_is(unsigned long addr, const char *name)
{
	char sym[KSYM_SYMBOL_LEN];

	sprint_symbol_no_offset(sym, addr);
	return strcmp(sym, name) == 0;
}

static bool stack_holds(const struct stack_entry *e, const char *name)
{
	for (int i = 0; i < e->size; i++) {
		if (symbol_is(e->caller[i], name))
			return true;
	}
	return false;
}

static noinline void take_stack_here(void)
{
	unsigned long flags;

	local_save_flags(flags);
	__trace_stack(&global_trace, flags, 0, preempt_count());
	barrier();
}

// Deep enough that the walk finds more than the record's fixed slots. The barrier after the call
// keeps each frame: without it the compiler may turn the recursion into a loop.
static noinline int take_stack_deep(int depth)
{
	if (depth == 0) {
		take_stack_here();
		return 0;
	}
	int below = take_stack_deep(depth - 1);

	barrier();
	return below + 1;
}

static void kernel_stack_records(struct ktest *t)
{
	unsigned int len;

	fresh_buffer(t);
	take_stack_here();
	auto *e = (struct stack_entry *)next_record(&len);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, e->ent.type, (unsigned short)TRACE_STACK);
	KTEST_EXPECT(t, e->size > 1);
	KTEST_EXPECT(t, stack_holds(e, "kernel_stack_records"));
	// Never shorter than the fixed slots.
	KTEST_EXPECT(t, len >= sizeof(struct stack_entry));

	KTEST_EXPECT_EQ(t, take_stack_deep(20), 20);
	e = (struct stack_entry *)next_record(&len);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT(t, e->size > FTRACE_STACK_ENTRIES + 10);
	// Exactly as long as what was captured, rounded up to the ring's 4-byte units.
	KTEST_EXPECT(t, len >= 12 + 4 * (unsigned int)e->size);
	KTEST_EXPECT(t, len < 12 + 4 * (unsigned int)e->size + 4 * 4);
	KTEST_EXPECT(t, stack_holds(e, "take_stack_deep"));
	KTEST_EXPECT(t, stack_holds(e, "kernel_stack_records"));
	KTEST_EXPECT(t, next_record(&len) == NULL);
}

static noinline void dump_here(void)
{
	trace_dump_stack(0);
	barrier();
}

// trace_dump_stack leaves out the capture's own innermost frames and holds its caller's; it
// writes nothing while tracing is disabled. (The walk scans the stack for text addresses, so a
// stale address may stand between two frames: only the frames themselves are checked.)
static void dump_stack_holds_the_caller(struct ktest *t)
{
	unsigned int len;

	fresh_buffer(t);
	dump_here();
	auto *e = (struct stack_entry *)next_record(&len);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, e->ent.type, (unsigned short)TRACE_STACK);
	KTEST_ASSERT(t, e->size > 1);
	KTEST_EXPECT(t, stack_holds(e, "dump_here"));
	KTEST_EXPECT(t, stack_holds(e, "dump_stack_holds_the_caller"));
	KTEST_EXPECT(t, !stack_holds(e, "save_stack_trace"));

	tracing_disabled = 1;
	dump_here();
	tracing_disabled = 0;
	KTEST_EXPECT(t, next_record(&len) == NULL);
}

static bool write_print(const char *text)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	int n = strlen(text) + 1;
	unsigned long flags;

	local_save_flags(flags);
	struct ring_buffer_event *event = trace_buffer_lock_reserve(
		buffer, TRACE_PRINT, sizeof(struct print_entry) + n, flags, preempt_count());
	if (!event)
		return false;
	memcpy(((struct print_entry *)ring_buffer_event_data(event))->buf, text, n);
	trace_buffer_unlock_commit(buffer, event, flags, preempt_count());
	return true;
}

// A committed record is followed by a kernel stack record only with the "stacktrace" option,
// and by a user stack record only with "userstacktrace"; a task without user memory gets the
// record with its thread group and no addresses.
static void commit_adds_stacks_by_option(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		unsigned short follow[2];
	} cases[] = {
		{ 0, { 0, 0 } },
		{ TRACE_ITER_STACKTRACE, { TRACE_STACK, 0 } },
		{ TRACE_ITER_USERSTACKTRACE, { TRACE_USER_STACK, 0 } },
		{ TRACE_ITER_STACKTRACE | TRACE_ITER_USERSTACKTRACE, { TRACE_STACK, TRACE_USER_STACK } },
	};
	unsigned long saved = trace_flags;
	unsigned int len;

	for (const auto &c : cases) {
		fresh_buffer(t);
		trace_flags = (saved & ~(TRACE_ITER_STACKTRACE | TRACE_ITER_USERSTACKTRACE)) | c.flags;
		bool written = write_print("x");
		trace_flags = saved;
		KTEST_ASSERT(t, written);
		struct trace_entry *e = next_record(&len);
		KTEST_ASSERT(t, e);
		KTEST_EXPECT_EQ(t, e->type, (unsigned short)TRACE_PRINT);
		for (unsigned short want : c.follow) {
			if (!want)
				break;
			e = next_record(&len);
			KTEST_ASSERT(t, e);
			KTEST_EXPECT_EQ(t, e->type, want);
			// The walk skips a fixed count of the words it finds, stale ones among them
			// (every scanned address counts): whether this case's own frame survives the
			// skip depends on what earlier calls left on the stack. The runner's frame
			// above it always does.
			if (e->type == TRACE_STACK)
				KTEST_EXPECT(t, stack_holds((struct stack_entry *)e, "commit_adds_stacks_by_option") ||
							stack_holds((struct stack_entry *)e, "ktest_run_suites"));
			if (e->type == TRACE_USER_STACK && !current->mm) {
				auto *u = (struct userstack_entry *)e;

				KTEST_EXPECT_EQ(t, u->tgid, (unsigned int)current->tgid);
				for (unsigned long addr : u->caller)
					KTEST_EXPECT_EQ(t, addr, 0UL);
			}
		}
		KTEST_EXPECT(t, next_record(&len) == NULL);
	}
}

// Where a record says it was written from: the test's own caller will do.
static noinline unsigned long here_ip(void)
{
	return (unsigned long)__builtin_return_address(0);
}

static int bprintk(const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = trace_vbprintk(here_ip(), fmt, ap);
	va_end(ap);
	return ret;
}

static int vprintk_top(const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = trace_vprintk(here_ip(), fmt, ap);
	va_end(ap);
	return ret;
}

static void printk_forms(struct ktest *t)
{
	static const char fmt[] = "n=%d s=%s x=%lx\n";
	unsigned int len;
	char text[64];

	trace_printk_init_buffers();
	fresh_buffer(t);

	// The binary form keeps the format's address and the packed arguments, rendered on reading.
	int words = bprintk(fmt, 42, "abc", 0xbeefUL);
	KTEST_EXPECT(t, words > 0);
	auto *b = (struct bprint_entry *)next_record(&len);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, b->ent.type, (unsigned short)TRACE_BPRINT);
	KTEST_EXPECT(t, b->fmt == fmt);
	KTEST_EXPECT(t, len >= sizeof(*b) + 4 * (unsigned int)words);
	bstr_printf(text, sizeof(text), b->fmt, b->buf);
	KTEST_EXPECT_STREQ(t, text, "n=42 s=abc x=beef\n");

	// The text form keeps the text with its NUL.
	KTEST_EXPECT_EQ(t, vprintk_top("%s-%d", "text", 7), 6);
	auto *p = (struct print_entry *)next_record(&len);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, p->ent.type, (unsigned short)TRACE_PRINT);
	KTEST_EXPECT_STREQ(t, p->buf, "text-7");
	KTEST_EXPECT(t, next_record(&len) == NULL);

	// Nothing while tracing is disabled.
	tracing_disabled = 1;
	KTEST_EXPECT_EQ(t, bprintk(fmt, 1, "x", 2UL), 0);
	KTEST_EXPECT_EQ(t, vprintk_top("y"), 0);
	tracing_disabled = 0;
	KTEST_EXPECT(t, next_record(&len) == NULL);
}

// trace_puts ends its text with exactly one newline; both it and trace_bputs, and the per-array
// printk, write nothing without the "trace_printk" option.
static void puts_forms(struct ktest *t)
{
	static const struct {
		const char *in;
		int size;
		const char *stored;
	} cases[] = {
		{ "hello", 5, "hello\n" },
		{ "line\n", 5, "line\n" },
		{ "", 0, "\n" },
		{ "cut here", 3, "cut\n" },
	};
	static const char constant[] = "a constant string";
	unsigned long saved = trace_flags;
	unsigned int len;

	fresh_buffer(t);
	trace_flags = saved | TRACE_ITER_PRINTK;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, __trace_puts(here_ip(), c.in, c.size), c.size);
		auto *p = (struct print_entry *)next_record(&len);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, p->ent.type, (unsigned short)TRACE_PRINT);
		KTEST_EXPECT_STREQ(t, p->buf, c.stored);
	}
	KTEST_EXPECT_EQ(t, __trace_bputs(here_ip(), constant), 1);
	auto *bp = (struct bputs_entry *)next_record(&len);
	KTEST_ASSERT(t, bp);
	KTEST_EXPECT_EQ(t, bp->ent.type, (unsigned short)TRACE_BPUTS);
	KTEST_EXPECT(t, bp->str == constant);
	KTEST_EXPECT_EQ(t, trace_array_printk(&global_trace, here_ip(), "%d", 12), 2);
	KTEST_EXPECT(t, next_record(&len) != NULL);

	trace_flags = saved & ~TRACE_ITER_PRINTK;
	KTEST_EXPECT_EQ(t, __trace_puts(here_ip(), "off", 3), 0);
	KTEST_EXPECT_EQ(t, __trace_bputs(here_ip(), constant), 0);
	KTEST_EXPECT_EQ(t, trace_array_printk(&global_trace, here_ip(), "%d", 12), 0);
	trace_flags = saved;
	KTEST_EXPECT(t, next_record(&len) == NULL);
}

KTEST_SUITE(trace_write, KTEST_CASE(kernel_stack_records),
	    KTEST_CASE(dump_stack_holds_the_caller), KTEST_CASE(commit_adds_stacks_by_option),
	    KTEST_CASE(printk_forms), KTEST_CASE(puts_forms));
