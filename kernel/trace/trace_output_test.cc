// The output registry (type numbers handed out once, then the lowest gap after the counter is
// spent; fixed types refused twice), the print helpers' texts, the lines of the core's own records
// in every output form, and the line prefixes.
#include <norvo/ktest.h>
#include <norvo/trace.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include "trace_entries.h"
#include "trace_internal.h"

// ---- fixture: an iterator over one record held in memory

struct out_fixture {
	struct trace_iterator iter;
	// The common header overlays the first bytes, so a test can cast rec to a longer record type.
	// Header and payload together have to fit in 256 bytes.
	union {
		u8 bytes[256];
		struct trace_entry ent;
	} rec;
};

// Returns null when memory runs out, which the callers assert on. The iterator points into the
// same allocation, so a fixture must not be copied or moved; the caller frees it with kfree.
static struct out_fixture *out_fixture_new(void)
{
	auto *f = (struct out_fixture *)kzalloc(sizeof(struct out_fixture), GFP_KERNEL);

	if (f) {
		trace_seq_init(&f->iter.seq);
		trace_seq_init(&f->iter.tmp_seq);
		f->iter.ent = &f->rec.ent;
	}
	return f;
}

enum out_form { FORM_TRACE, FORM_RAW, FORM_HEX, FORM_BIN };

// Prints the fixture's record through its registered printer of `form`; the text, NUL-ended.
static const char *print_rec(struct out_fixture *f, int type, int size, enum out_form form,
			     int flags)
{
	// The stored type is set to match the lookup, so that entry_as finds the type it expects and
	// raises no warning.
	f->rec.ent.type = type;
	f->iter.ent_size = size;
	trace_seq_init(&f->iter.seq);
	// Held from the lookup until the printer has returned, as a real reader does, so that the
	// event cannot be unregistered in between.
	trace_event_read_lock();
	struct trace_event *ev = ftrace_find_event(type);
	// Without a printer nothing is written, and the caller gets an empty string.
	if (ev) {
		trace_print_func fn = form == FORM_TRACE ? ev->funcs->trace
				      : form == FORM_RAW ? ev->funcs->raw
				      : form == FORM_HEX ? ev->funcs->hex : ev->funcs->binary;
		fn(&f->iter, flags, ev);
	}
	trace_event_read_unlock();
	// The NUL counts as output, so trace_seq_used is one more than the text's length. The returned
	// pointer leads into the fixture's buffer, and the next call overwrites the text.
	trace_seq_putc(&f->iter.seq, 0);
	return (const char *)f->iter.seq.buffer;
}

// ---- registry

static struct trace_event_functions empty_funcs;

static void dynamic_types_are_not_reused_before_the_counter_is_spent(struct ktest *t)
{
	static struct trace_event a, b, c;
	static struct trace_event_functions fa, fb, fc;

	// The events are static and keep the number from an earlier run, since unregistering does not
	// clear it. Zero asks for a fresh dynamic type.
	a.type = b.type = c.type = 0;
	a.funcs = &fa;
	b.funcs = &fb;
	c.funcs = &fc;
	int ta = register_ftrace_event(&a);
	int tb = register_ftrace_event(&b);
	KTEST_ASSERT(t, ta > __TRACE_LAST_TYPE && tb > __TRACE_LAST_TYPE);
	KTEST_EXPECT_EQ(t, tb, ta + 1);
	// Missing printers were filled with the default one.
	KTEST_EXPECT(t, fa.trace == trace_nop_print && fa.raw == trace_nop_print &&
			fa.hex == trace_nop_print && fa.binary == trace_nop_print);

	trace_event_read_lock();
	KTEST_EXPECT(t, ftrace_find_event(ta) == &a);
	trace_event_read_unlock();

	unregister_ftrace_event(&a);
	trace_event_read_lock();
	KTEST_EXPECT(t, ftrace_find_event(ta) == nullptr);
	KTEST_EXPECT(t, ftrace_find_event(tb) == &b);
	trace_event_read_unlock();

	// The number of a is free again by now, yet c must get the one after b: the counter still has
	// numbers left, so gaps are not looked at.
	int tc = register_ftrace_event(&c);
	KTEST_EXPECT_EQ(t, tc, tb + 1);
	unregister_ftrace_event(&b);
	if (tc)
		unregister_ftrace_event(&c);
}

static void spent_counter_reuses_the_lowest_gap(struct ktest *t)
{
	static struct trace_event ev[5];
	int types[5] = {};
	int saved = next_event_type;

	// Makes the counter look spent without registering thousands of events, so each registration
	// here takes the list search. The saved value is put back at the end; otherwise later
	// registrations would keep searching for gaps.
	next_event_type = TRACE_EVENT_TYPE_MAX + 1;
	for (int i = 0; i < 4; i++) {
		ev[i].type = 0;
		ev[i].funcs = &empty_funcs;
		types[i] = register_ftrace_event(&ev[i]);
		KTEST_EXPECT_GT(t, types[i], __TRACE_LAST_TYPE);
	}
	// The four took the first four free numbers in order; free the third and its number is the
	// lowest gap again.
	for (int i = 1; i < 4; i++)
		KTEST_EXPECT_GT(t, types[i], types[i - 1]);
	// Guarded because a refused event was never hashed, and unlinking it would follow pointers
	// that were not set up.
	if (types[2])
		unregister_ftrace_event(&ev[2]);
	ev[4].type = 0;
	ev[4].funcs = &empty_funcs;
	types[4] = register_ftrace_event(&ev[4]);
	KTEST_EXPECT_EQ(t, types[4], types[2]);
	// ev[2] is already unregistered and its number now belongs to ev[4]. Clearing the entry keeps
	// the cleanup loop from unlinking ev[2] a second time.
	types[2] = 0;

	// The list stays sorted: ascending types, no duplicates.
	struct trace_event *e;
	// Starting from the last fixed type makes the first comparison check that the list holds no
	// fixed type.
	int last = __TRACE_LAST_TYPE;
	list_for_each_entry(e, &ftrace_event_list, list) {
		KTEST_EXPECT_GT(t, e->type, last);
		last = e->type;
	}

	// Only what was registered is unregistered: a failed registration left no links behind.
	for (int i = 0; i < 5; i++) {
		if (types[i])
			unregister_ftrace_event(&ev[i]);
	}
	next_event_type = saved;
}

static void fixed_types_are_refused_twice_and_above_the_last(struct ktest *t)
{
	static struct trace_event dup = {
		.node = {}, .list = {}, .type = TRACE_FN, .funcs = &empty_funcs,
	};
	static struct trace_event high = { .node = {}, .list = {}, .type = __TRACE_LAST_TYPE + 1,
					   .funcs = &empty_funcs };

	trace_event_read_lock();
	struct trace_event *first = ftrace_find_event(TRACE_FN);
	trace_event_read_unlock();
	KTEST_ASSERT(t, first);
	// The duplicate is refused quietly with 0, and the lookup afterwards shows that the first
	// printer is still the one found.
	KTEST_EXPECT_EQ(t, register_ftrace_event(&dup), 0);
	trace_event_read_lock();
	KTEST_EXPECT(t, ftrace_find_event(TRACE_FN) == first);
	trace_event_read_unlock();

	// This refusal goes through WARN_ON, unlike the quiet one for the duplicate, so the call
	// stands between the fault markers.
	KTEST_FAULT_BEGIN(t);
	int ret = register_ftrace_event(&high);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ret, 0);
	trace_event_read_lock();
	// Compared with the event's address, not with null, because a dynamic event may rightly hold
	// this number already.
	KTEST_EXPECT(t, ftrace_find_event(__TRACE_LAST_TYPE + 1) != &high);
	trace_event_read_unlock();
}

static void built_in_printers_are_registered(struct ktest *t)
{
	static const int types[] = { TRACE_FN,    TRACE_CTX,    TRACE_WAKE,  TRACE_STACK,
				     TRACE_USER_STACK, TRACE_BPUTS, TRACE_BPRINT, TRACE_PRINT };
	trace_event_read_lock();
	for (int type : types)
		KTEST_EXPECT_MSG(t, ftrace_find_event(type), "type %d has no printer", type);
	// The block tracer registers its own at start-up.
	KTEST_EXPECT(t, ftrace_find_event(TRACE_BLK) != nullptr);
	trace_event_read_unlock();
}

// ---- print helpers

static void print_helpers_table(struct ktest *t)
{
	static const struct trace_print_flags ab[] = { { 1, "A" }, { 2, "B" }, { 0, nullptr } };
	// The wider mask comes first, so flags 3 are used up by "AB" and "A" is not printed after it.
	static const struct trace_print_flags multi[] = { { 3, "AB" }, { 1, "A" }, { 0, nullptr } };
	static const struct trace_print_flags_u64 big[] = { { 1ULL << 40, "T" }, { 0, nullptr } };
	static const u8 bytes[] = { 0x0a, 0x0b, 0xff };
	static const u16 halves[] = { 1, 2, 3 };
	static const u64 quads[] = { 0x100000000ULL, 7 };
	// Read as two elements of size 3, which the array helper has no case for: the bad size is
	// reported once and all six bytes follow singly.
	static const u8 odd[] = { 1, 2, 3, 4, 5, 6 };
	static const unsigned long mask[] = { 0x10003 };
	struct trace_seq *p = (struct trace_seq *)kzalloc(sizeof(*p), GFP_KERNEL);

	KTEST_ASSERT(t, p);
	trace_seq_init(p);
	// Each helper's text starts where the previous one's NUL ended, so they chain in one buffer
	// just as generated output uses them.
	const struct {
		// Points into p's buffer, so p is freed after the comparisons. The braces evaluate the
		// calls from first to last, and since each ends its text with a NUL, a later call does not
		// disturb an earlier string.
		const char *got;
		const char *want;
	} cases[] = {
		{ ftrace_print_flags_seq(p, "|", 0x7, ab), "A|B|0x4" },
		{ ftrace_print_flags_seq(p, "|", 0, ab), "" },
		{ ftrace_print_flags_seq(p, nullptr, 0x3, ab), "AB" },
		{ ftrace_print_flags_seq(p, "|", 0x3, multi), "AB" },
		{ ftrace_print_flags_seq(p, ",", 0x8, ab), "0x8" },
		{ ftrace_print_symbols_seq(p, 2, ab), "B" },
		{ ftrace_print_symbols_seq(p, 3, ab), "0x3" },
		{ ftrace_print_symbols_seq_u64(p, 1ULL << 40, big), "T" },
		{ ftrace_print_symbols_seq_u64(p, 1ULL << 41, big), "0x20000000000" },
		{ ftrace_print_hex_seq(p, bytes, 3), "0a 0b ff" },
		{ ftrace_print_hex_seq(p, bytes, 0), "" },
		{ ftrace_print_array_seq(p, halves, 3, 2), "{0x1,0x2,0x3}" },
		{ ftrace_print_array_seq(p, halves, 0, 2), "{}" },
		{ ftrace_print_array_seq(p, quads, 2, 8), "{0x100000000,0x7}" },
		{ ftrace_print_array_seq(p, odd, 2, 3), "{BAD SIZE:3 0x1,0x2,0x3,0x4,0x5,0x6}" },
		{ ftrace_print_bitmask_seq(p, (void *)mask, 4), "00010003" },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_STREQ(t, c.got, c.want);
	KTEST_EXPECT(t, !trace_seq_has_overflowed(p));
	kfree(p);
}

static void output_call_and_default_printer(struct ktest *t)
{
	struct out_fixture *f = out_fixture_new();

	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, ftrace_output_call(&f->iter, "ev", "x=%d", 5), TRACE_TYPE_HANDLED);
	trace_seq_putc(&f->iter.seq, 0);
	KTEST_EXPECT_STREQ(t, (const char *)f->iter.seq.buffer, "ev: x=5");

	trace_seq_init(&f->iter.seq);
	f->rec.ent.type = 77;
	KTEST_EXPECT_EQ(t, trace_nop_print(&f->iter, 0, nullptr), TRACE_TYPE_HANDLED);
	trace_seq_putc(&f->iter.seq, 0);
	KTEST_EXPECT_STREQ(t, (const char *)f->iter.seq.buffer, "type: 77\n");

	// A full buffer reports the partial line the reader retries.
	trace_seq_init(&f->iter.seq);
	// Overflow is remembered by the trace_seq, so the printer called next reports a partial line
	// however short its own text is.
	while (!trace_seq_has_overflowed(&f->iter.seq))
		trace_seq_puts(&f->iter.seq, "0123456789abcdef");
	KTEST_EXPECT_EQ(t, trace_nop_print(&f->iter, 0, nullptr), TRACE_TYPE_PARTIAL_LINE);
	kfree(f);
}

// ---- lines of the core's records

static void ctx_and_wake_lines(struct ktest *t)
{
	struct out_fixture *f = out_fixture_new();

	KTEST_ASSERT(t, f);
	auto *e = (struct ctx_switch_entry *)&f->rec;
	e->prev_pid = 0;
	e->prev_prio = 120;
	e->prev_state = 1; // S
	e->next_pid = 0;   // prints as <idle> whatever the name table holds
	e->next_prio = 98;
	e->next_state = 0; // R
	e->next_cpu = 3;
	const int sz = sizeof(*e);
	const struct {
		int type;
		enum out_form form;
		const char *want;
	} cases[] = {
		{ TRACE_CTX, FORM_TRACE, "     0:120:S ==> [003]     0: 98:R <idle>\n" },
		{ TRACE_WAKE, FORM_TRACE, "     0:120:S   + [003]     0: 98:R <idle>\n" },
		{ TRACE_CTX, FORM_RAW, "0 120 S 3 0 98 R\n" },
		{ TRACE_WAKE, FORM_RAW, "0 120 + 3 0 98 R\n" },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_STREQ(t, print_rec(f, c.type, sz, c.form, 0), c.want);

	// Binary: the fields' own bytes in the listed order and widths.
	print_rec(f, TRACE_CTX, sz, FORM_BIN, 0);
	// Previous pid 0 in 4 bytes, priority 120 and state 1 in one byte each, CPU 3 in 4 bytes with
	// the low byte first, next pid 0 in 4, then priority 98 and state 0. That is 16 bytes, and the
	// NUL added by print_rec makes the 17 expected below.
	static const u8 bin[] = { 0, 0, 0, 0, 120, 1, 3, 0, 0, 0, 0, 0, 0, 0, 98, 0 };
	KTEST_EXPECT_EQ(t, trace_seq_used(&f->iter.seq), (int)sizeof(bin) + 1);
	KTEST_EXPECT_MEMEQ(t, f->iter.seq.buffer, bin, sizeof(bin));

	// Hex of a wake-up: the state letter '+' (0x2b) and the next state 'R' as a 4-byte value.
	const char *hex = print_rec(f, TRACE_WAKE, sz, FORM_HEX, 0);
	KTEST_EXPECT(t, strstr(hex, "2b") != nullptr);
	// Both byte orders are accepted, since the digits of a multi-byte value may be written from
	// either end.
	KTEST_EXPECT(t, strstr(hex, "00000052") != nullptr || strstr(hex, "52000000") != nullptr);
	kfree(f);
}

static void function_lines(struct ktest *t)
{
	struct out_fixture *f = out_fixture_new();

	KTEST_ASSERT(t, f);
	auto *e = (struct ftrace_entry *)&f->rec;
	e->ip = (unsigned long)&register_tracer;
	// A zero parent must leave out the arrow even with TRACE_ITER_PRINT_PARENT set, so the first
	// line is the bare name.
	e->parent_ip = 0;
	const int sz = sizeof(*e);

	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_FN, sz, FORM_TRACE, TRACE_ITER_PRINT_PARENT),
			   "register_tracer\n");
	e->parent_ip = (unsigned long)&tracing_on;
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_FN, sz, FORM_TRACE, TRACE_ITER_PRINT_PARENT),
			   "register_tracer <-tracing_on\n");
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_FN, sz, FORM_TRACE, 0), "register_tracer\n");

	char want[64];
	snprintf(want, sizeof(want), "register_tracer <%08lx>\n", e->ip);
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_FN, sz, FORM_TRACE, TRACE_ITER_SYM_ADDR), want);
	const char *off = print_rec(f, TRACE_FN, sz, FORM_TRACE, TRACE_ITER_SYM_OFFSET);
	// Compares 22 characters, up to and including the "0x" of the function's size; the size itself
	// depends on the build.
	KTEST_EXPECT_MSG(t, strncmp(off, "register_tracer+0x0/0x", 22) == 0, "got \"%s\"", off);

	snprintf(want, sizeof(want), "%lx %lx\n", e->ip, e->parent_ip);
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_FN, sz, FORM_RAW, 0), want);
	print_rec(f, TRACE_FN, sz, FORM_BIN, 0);
	KTEST_EXPECT_MEMEQ(t, f->iter.seq.buffer, &e->ip, 8);
	kfree(f);
}

static void text_record_lines(struct ktest *t)
{
	static const char constant[] = "constant text\n";
	struct out_fixture *f = out_fixture_new();

	KTEST_ASSERT(t, f);
	auto *p = (struct print_entry *)&f->rec;
	p->ip = (unsigned long)&tracing_off;
	strcpy(p->buf, "hi\n");
	// The text lies in the record behind the fixed part: three characters and the NUL make the 4
	// extra bytes.
	int psz = sizeof(*p) + 4;
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_PRINT, psz, FORM_TRACE, 0), "tracing_off: hi\n");
	char want[64];
	snprintf(want, sizeof(want), "# %lx hi\n", p->ip);
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_PRINT, psz, FORM_RAW, 0), want);

	auto *b = (struct bputs_entry *)&f->rec;
	b->ip = (unsigned long)&tracing_off;
	// This record type stores the pointer alone, so the string is static and outlives the print.
	b->str = constant;
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_BPUTS, sizeof(*b), FORM_TRACE, 0),
			   "tracing_off: constant text\n");
	snprintf(want, sizeof(want), ": %lx : constant text\n", b->ip);
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_BPUTS, sizeof(*b), FORM_RAW, 0), want);
	kfree(f);
}

static void stack_lines(struct ktest *t)
{
	struct out_fixture *f = out_fixture_new();

	KTEST_ASSERT(t, f);
	auto *s = (struct stack_entry *)&f->rec;
	unsigned long fn = (unsigned long)&tracing_on;
	for (auto &slot : s->caller)
		slot = fn;
	s->size = FTRACE_STACK_ENTRIES;

	// Every slot up to the record's end is printed...
	const char *all = print_rec(f, TRACE_STACK, sizeof(*s), FORM_TRACE, 0);
	int lines = 0;
	// The step of one past each hit lets strstr move on to the next line instead of finding the
	// same one again.
	for (const char *c = all; (c = strstr(c, " => tracing_on\n")); c++)
		lines++;
	KTEST_EXPECT_EQ(t, lines, FTRACE_STACK_ENTRIES);
	KTEST_EXPECT(t, strncmp(all, "<stack trace>\n", 14) == 0);

	// ...a shorter record ends at its own size, and an all-ones slot ends the list early.
	print_rec(f, TRACE_STACK, 12 + 2 * 4, FORM_TRACE, 0);
	// The size given counts an address as four bytes: 12 bytes ahead of the caller array plus two
	// slots make 20. The slots behind still hold the same address, so a third line would show that
	// the size was ignored.
	KTEST_EXPECT_STREQ(t, (const char *)f->iter.seq.buffer,
			   "<stack trace>\n => tracing_on\n => tracing_on\n");
	s->caller[1] = ULONG_MAX;
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_STACK, sizeof(*s), FORM_TRACE, 0),
			   "<stack trace>\n => tracing_on\n");

	auto *u = (struct userstack_entry *)&f->rec;
	memset(u->caller, 0, sizeof(u->caller));
	u->tgid = 1;
	u->caller[0] = 0x8048123;
	u->caller[1] = 0;
	u->caller[2] = ULONG_MAX;
	KTEST_EXPECT_STREQ(t, print_rec(f, TRACE_USER_STACK, sizeof(*u), FORM_TRACE, 0),
			   "<user stack trace>\n =>  <08048123>\n => ??\n");
	kfree(f);
}

// ---- prefixes

static void state_letters_and_marks(struct ktest *t)
{
	// 0x200 is bit 9 and takes the last letter, 0x400 is one bit past the table and gives '?', and
	// 6 has bits 1 and 2 set, of which the lower one wins.
	static const struct {
		unsigned long state;
		char want;
	} states[] = {
		{ 0, 'R' }, { 1, 'S' }, { 2, 'D' }, { 4, 'T' }, { 0x200, 'P' }, { 0x400, '?' }, { 6, 'D' },
	};
	for (const auto &c : states)
		KTEST_EXPECT_MSG(t, task_state_char(c.state) == c.want, "state %lx gave %c",
				 c.state, task_state_char(c.state));

	// Pairs on both sides of a limit, such as 9999 and 10000, pin down that a duration equal to
	// the limit already gets the mark.
	static const struct {
		unsigned long long ns;
		char want;
	} marks[] = {
		{ 5000, ' ' },      { 9999, ' ' },      { 10000, '+' },       { 150000, '!' },
		{ 1000000, '#' },   { 999999999, '#' }, { 1000000000, '$' },
	};
	for (const auto &c : marks)
		KTEST_EXPECT_MSG(t, trace_find_mark(c.ns) == c.want, "%llu ns gave '%c'", c.ns,
				 trace_find_mark(c.ns));
}

static void latency_characters(struct ktest *t)
{
	// Each text is four columns: interrupts, reschedule, interrupt context, preempt count. The
	// last case has a count of 11, which shows that the count is printed in hexadecimal.
	static const struct {
		u8 flags, pc;
		const char *want;
	} cases[] = {
		{ 0, 0, "...." },
		{ TRACE_FLAG_IRQS_OFF | TRACE_FLAG_HARDIRQ, 1, "d.h1" },
		{ TRACE_FLAG_IRQS_NOSUPPORT, 0, "X..." },
		{ TRACE_FLAG_NEED_RESCHED, 0, ".n.." },
		{ TRACE_FLAG_PREEMPT_RESCHED, 0, ".p.." },
		{ TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED, 0, ".N.." },
		{ TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ, 0, "..H." },
		{ TRACE_FLAG_SOFTIRQ, 11, "..sb" },
	};
	struct trace_seq *s = (struct trace_seq *)kzalloc(sizeof(*s), GFP_KERNEL);

	KTEST_ASSERT(t, s);
	for (const auto &c : cases) {
		struct trace_entry e = { .type = 0, .flags = c.flags, .preempt_count = c.pc, .pid = 0 };
		trace_seq_init(s);
		trace_print_lat_fmt(s, &e);
		trace_seq_putc(s, 0);
		KTEST_EXPECT_STREQ(t, (const char *)s->buffer, c.want);
	}
	kfree(s);
}

static void default_prefix(struct ktest *t)
{
	struct out_fixture *f = out_fixture_new();
	// trace_flags is shared by the whole tracer, so the cases change a single bit of it and the
	// old value is written back after the loop.
	unsigned long saved = trace_flags;

	KTEST_ASSERT(t, f);
	f->rec.ent.pid = 0;
	f->rec.ent.flags = TRACE_FLAG_IRQS_OFF;
	f->rec.ent.preempt_count = 2;
	f->iter.cpu = 1;
	const struct {
		bool in_ns, irq_info;
		u64 ts;
		const char *want;
	} cases[] = {
		// 12.3456785 s rounds to 12.345679 (the microsecond conversion rounds half up).
		{ true, true, 12345678500ULL, "          <idle>-0     [001] d..2    12.345679: " },
		{ true, false, 999ULL, "          <idle>-0     [001]      0.000001: " },
		{ false, false, 4242ULL, "          <idle>-0     [001]          4242: " },
	};
	for (const auto &c : cases) {
		trace_flags = c.irq_info ? (saved | TRACE_ITER_IRQ_INFO) : (saved & ~TRACE_ITER_IRQ_INFO);
		f->iter.iter_flags = c.in_ns ? TRACE_FILE_TIME_IN_NS : 0;
		f->iter.ts = c.ts;
		trace_seq_init(&f->iter.seq);
		trace_print_context(&f->iter);
		trace_seq_putc(&f->iter.seq, 0);
		KTEST_EXPECT_STREQ(t, (const char *)f->iter.seq.buffer, c.want);
	}
	trace_flags = saved;
	kfree(f);
}

// The case functions are static and referred to from here alone, so a new one has to be added to
// this list to run.
KTEST_SUITE(trace_output, KTEST_CASE(dynamic_types_are_not_reused_before_the_counter_is_spent),
	    KTEST_CASE(spent_counter_reuses_the_lowest_gap),
	    KTEST_CASE(fixed_types_are_refused_twice_and_above_the_last),
	    KTEST_CASE(built_in_printers_are_registered), KTEST_CASE(print_helpers_table),
	    KTEST_CASE(output_call_and_default_printer), KTEST_CASE(ctx_and_wake_lines),
	    KTEST_CASE(function_lines), KTEST_CASE(text_record_lines), KTEST_CASE(stack_lines),
	    KTEST_CASE(state_letters_and_marks), KTEST_CASE(latency_characters),
	    KTEST_CASE(default_prefix));
