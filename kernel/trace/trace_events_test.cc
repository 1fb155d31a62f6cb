// Trace events: the registry's order and ids, the format text of every field kind, records and
// their printed lines, the control files (enable, soft mode, filter, set_event, the system and
// array enable files), run-time events that cannot go while enabled, and enum names replaced in
// print formats. The files are read and written through a tracefs mount, as user space does.
#define CREATE_TRACE_POINTS
#include "trace_events_test.h"

#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/dirent.h>
#include <norvo/dcache.h>
#include <norvo/tracefs.h>
#include <norvo/kthread.h>
#include <norvo/atomic.h>
#include <norvo/file.h>
#include <norvo/errno.h>
#include "trace_events_priv.h"
#include "trace_ktest.h"
#include "trace_internal.h"

#define TEV_ROOT "/ktest-tevents"
#define TEV_EVENTS TEV_ROOT "/events"

static bool tev_mounted(struct ktest *t)
{
	static bool mounted;

	if (!mounted) {
		sys_mkdir(ktest_user_str(TEV_ROOT), 0755);
		long err = sys_mount(ktest_user_str("tracefs"), ktest_user_str(TEV_ROOT),
				     ktest_user_str("tracefs"), 0, nullptr);
		KTEST_EXPECT_EQ(t, err, 0L);
		mounted = !err;
	}
	return mounted;
}

// Large enough for the list of every event the image has (available_events).
static char tev_text[8192];

// The whole file in tev_text; its length or the error.
static long tev_read(const char *path)
{
	return ktest_read_file(path, tev_text, sizeof(tev_text));
}

static long tev_write(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static struct ftrace_event_file *top_file(const char *event)
{
	mutex_lock(&event_mutex);
	struct ftrace_event_file *file = find_event_file(&global_trace, "ktest", event);
	mutex_unlock(&event_mutex);
	return file;
}

static struct ring_buffer *top_buffer(void)
{
	return global_trace.trace_buffer.buffer;
}

// The first record of the top array, any CPU, taken out of the buffer.
static unsigned consume_record(void *rec, unsigned size)
{
	return trace_ktest_consume(top_buffer(), rec, size);
}

#define out_iter_new trace_ktest_out_new
#define print_record trace_ktest_line

static void reset_top(void)
{
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

// ---- registry

// The image's table is registered in reverse, so the list meets its events from the table's end
// to its start; each event has its own id, found in the output registry, shown by "id".
static void registry_order_and_ids(struct ktest *t)
{
	struct ftrace_event_call *call;
	long last = __stop_ftrace_events - __start_ftrace_events;
	int seen = 0, ours = 0;

	mutex_lock(&event_mutex);
	list_for_each_entry(call, &ftrace_events, list) {
		long k;

		for (k = 0; __start_ftrace_events + k < __stop_ftrace_events; k++)
			if (__start_ftrace_events[k] == call)
				break;
		if (__start_ftrace_events + k == __stop_ftrace_events)
			continue; // a module's or a run-time event
		KTEST_EXPECT_LT(t, k, last);
		last = k;
		seen++;
		ours += call->class_->system == event_ktest_ev_a.class_->system;
	}
	mutex_unlock(&event_mutex);
	KTEST_EXPECT_EQ(t, seen, (int)(__stop_ftrace_events - __start_ftrace_events));
	KTEST_EXPECT_EQ(t, ours, 4);

	struct ftrace_event_call *calls[] = { &event_ktest_ev_kinds, &event_ktest_ev_a,
					      &event_ktest_ev_b, &event_ktest_ev_empty };
	for (unsigned a = 0; a < ARRAY_SIZE(calls); a++) {
		KTEST_EXPECT_GT(t, calls[a]->event.type, __TRACE_LAST_TYPE);
		for (unsigned b = 0; b < a; b++)
			KTEST_EXPECT_NE(t, calls[a]->event.type, calls[b]->event.type);
		trace_event_read_lock();
		KTEST_EXPECT(t, ftrace_find_event(calls[a]->event.type) == &calls[a]->event);
		trace_event_read_unlock();
	}
	// One class, two events.
	KTEST_EXPECT(t, event_ktest_ev_a.class_ == event_ktest_ev_b.class_);
	KTEST_EXPECT(t, top_file("ktest_ev_a") && top_file("ktest_ev_a") != top_file("ktest_ev_b"));
	KTEST_EXPECT(t, !top_file("ktest_ev_none"));

	if (!tev_mounted(t))
		return;
	char expect[16];
	snprintf(expect, sizeof(expect), "%d\n", event_ktest_ev_a.event.type);
	KTEST_EXPECT_EQ(t, tev_read(TEV_EVENTS "/ktest/ktest_ev_a/id"), (long)strlen(expect));
	KTEST_EXPECT_STREQ(t, tev_text, expect);

	// A one-byte read gets the first digit, and the next read is the end of the file.
	long fd = sys_open(ktest_user_str(TEV_EVENTS "/ktest/ktest_ev_a/id"), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	char c[4] = {};
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(c), 1), 1L);
	KTEST_EXPECT_EQ(t, c[0], expect[0]);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(c + 1), 3), 0L);
	ktest_close_now(fd);

	// Every enableable event is listed as system:name.
	KTEST_EXPECT_GT(t, tev_read(TEV_ROOT "/available_events"), 0L);
	KTEST_EXPECT(t, strstr(tev_text, "ktest:ktest_ev_kinds\n") &&
			strstr(tev_text, "sched:sched_switch\n"));
}

// ---- format text

static const char common_fields[] = TRACE_KTEST_COMMON_FIELDS;

static void format_files_byte_for_byte(struct ktest *t)
{
	static const struct {
		const char *event;
		struct ftrace_event_call *call;
		const char *fields;
		const char *print;
	} cases[] = {
		{ "ktest_ev_kinds", &event_ktest_ev_kinds,
		  "\tfield:int num;\toffset:8;\tsize:4;\tsigned:1;\n"
		  "\tfield:unsigned long long big;\toffset:12;\tsize:8;\tsigned:0;\n"
		  "\tfield:unsigned long args[6];\toffset:20;\tsize:24;\tsigned:0;\n"
		  "\tfield:char tag[8];\toffset:44;\tsize:8;\tsigned:1;\n"
		  "\tfield:__data_loc char[] name;\toffset:52;\tsize:4;\tsigned:1;\n"
		  "\tfield:__data_loc int[] vals;\toffset:56;\tsize:4;\tsigned:1;\n"
		  "\tfield:unsigned long ip;\toffset:60;\tsize:4;\tsigned:0;\n",
		  "\"num=%d big=%llu tag=%s name=%s first=%d mode=%s\", REC->num, REC->big, "
		  "REC->tag, __get_str(name), ((int *)__get_dynamic_array(vals))[0], "
		  "__print_symbolic(REC->num, { 1, \"one\" }, { 2, \"two\" })" },
		// The enum name is a number by the time anyone reads the format.
		{ "ktest_ev_b", &event_ktest_ev_b,
		  "\tfield:int v;\toffset:8;\tsize:4;\tsigned:1;\n"
		  "\tfield:unsigned long bits;\toffset:12;\tsize:4;\tsigned:0;\n",
		  "\"v=%d bits=%s quiet=%d\", REC->v, __print_flags(REC->bits, \"|\", { 1, \"A\" }, "
		  "{ 4, \"C\" }), REC->v == 7" },
		{ "ktest_ev_empty", &event_ktest_ev_empty, "", "\"empty\"" },
	};
	static char expect[2048];
	char path[96];

	if (!tev_mounted(t))
		return;
	for (const auto &c : cases) {
		snprintf(expect, sizeof(expect), "name: %s\nID: %d\nformat:\n%s%s\nprint fmt: %s\n",
			 c.event, c.call->event.type, common_fields, c.fields, c.print);
		snprintf(path, sizeof(path), TEV_EVENTS "/ktest/%s/format", c.event);
		long n = tev_read(path);
		KTEST_EXPECT_MSG(t, n == (long)strlen(expect), "%s: %ld bytes", c.event, n);
		KTEST_EXPECT_STREQ(t, tev_text, expect);
	}
	// The filter reads the declared types too: strings in the record, a function address.
	static const struct {
		const char *field;
		int filter_type;
	} kinds[] = {
		{ "num", FILTER_OTHER }, { "tag", FILTER_STATIC_STRING },
		{ "name", FILTER_DYN_STRING }, { "vals", FILTER_OTHER },
		{ "ip", FILTER_TRACE_FN }, { "common_pid", FILTER_OTHER },
	};
	for (const auto &k : kinds) {
		struct ftrace_event_field *f = trace_find_event_field(&event_ktest_ev_kinds, k.field);
		KTEST_EXPECT_MSG(t, f && f->filter_type == k.filter_type, "%s", k.field);
	}
}

// ---- records and lines

static void records_print_as_their_format_says(struct ktest *t)
{
	struct trace_ktest_out *op = out_iter_new();
	KTEST_ASSERT(t, op);
	struct trace_ktest_out &o = *op;
	static const unsigned long args[6] = { 1, 2, 3, 4, 5, 6 };
	static const int vals[2] = { 42, 43 };
	struct ftrace_event_file *kinds = top_file("ktest_ev_kinds");
	struct ftrace_event_file *a = top_file("ktest_ev_a");
	struct ftrace_event_file *b = top_file("ktest_ev_b");
	struct ftrace_event_file *empty = top_file("ktest_ev_empty");

	KTEST_ASSERT(t, kinds && a && b && empty);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, trace_event_enable_disable(kinds, 1, 0), 0);
	KTEST_EXPECT_EQ(t, trace_event_enable_disable(a, 1, 0), 0);
	KTEST_EXPECT_EQ(t, trace_event_enable_disable(b, 1, 0), 0);
	KTEST_EXPECT_EQ(t, trace_event_enable_disable(empty, 1, 0), 0);
	mutex_unlock(&event_mutex);
	reset_top();

	trace_ktest_ev_kinds(2, 5000000000ULL, args, "tagtagtagtag", "hello", vals, 2);
	unsigned len = consume_record(o.rec.bytes, sizeof(o.rec.bytes));
	auto *raw = (struct ftrace_raw_ktest_ev_kinds *)o.rec.bytes;
	KTEST_EXPECT_GE(t, len, (unsigned)(sizeof(*raw) + 6 + 8));
	KTEST_EXPECT_EQ(t, raw->ent.type, event_ktest_ev_kinds.event.type);
	// Length in the high half, offset from the record's start in the low half.
	KTEST_EXPECT_EQ(t, raw->__data_loc_name, (6u << 16) | 64u);
	KTEST_EXPECT_EQ(t, raw->__data_loc_vals, (8u << 16) | 70u);
	KTEST_EXPECT_EQ(t, raw->args[5], 6UL);
	KTEST_EXPECT_STREQ(t, print_record(&o),
			   "ktest_ev_kinds: num=2 big=5000000000 tag=tagtagt name=hello first=42 "
			   "mode=two\n");

	static const struct {
		void (*fire)(void);
		const char *line;
	} lines[] = {
		{ [] { trace_ktest_ev_a(3, 5); }, "ktest_ev_a: v=3 bits=A|C quiet=0\n" },
		{ [] { trace_ktest_ev_b(7, 0x13); }, "ktest_ev_b: v=7 bits=A|0x12 quiet=1\n" },
		{ [] { trace_ktest_ev_b(1, 0); }, "ktest_ev_b: v=1 bits= quiet=0\n" },
		{ [] { trace_ktest_ev_empty(0); }, "ktest_ev_empty: empty\n" },
	};
	for (const auto &l : lines) {
		l.fire();
		len = consume_record(o.rec.bytes, sizeof(o.rec.bytes));
		KTEST_EXPECT_STREQ(t, print_record(&o), l.line);
	}
	// A record of the header alone.
	KTEST_EXPECT_EQ(t, len, 8u);
	KTEST_EXPECT_EQ(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);

	mutex_lock(&event_mutex);
	trace_event_enable_disable(kinds, 0, 0);
	trace_event_enable_disable(a, 0, 0);
	trace_event_enable_disable(b, 0, 0);
	trace_event_enable_disable(empty, 0, 0);
	mutex_unlock(&event_mutex);
	trace_ktest_ev_a(3, 5);
	KTEST_EXPECT_EQ(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
}

#define call_named trace_ktest_call

// The softirq vectors are enum constants: the format shows their numbers, the line their names.
static void softirq_vectors_by_number_and_name(struct ktest *t)
{
	struct trace_ktest_out *op = out_iter_new();
	KTEST_ASSERT(t, op);
	struct trace_ktest_out &o = *op;
	struct ftrace_event_call *call = call_named("softirq_raise");

	KTEST_ASSERT(t, call);
	KTEST_EXPECT_MSG(t, strstr(call->print_fmt, "__print_symbolic(REC->vec, { 0, \"HI\" }, "
						    "{ 1, \"TIMER\" }, { 2, \"NET_TX\" }") &&
			    strstr(call->print_fmt, "{ 9, \"RCU\" })") &&
			    !strstr(call->print_fmt, "_SOFTIRQ"),
			 "%s", call->print_fmt);
	KTEST_EXPECT(t, call_named("softirq_entry")->print_fmt == call->print_fmt);
	memset(o.rec.bytes, 0, sizeof(o.rec.bytes));
	o.rec.ent.type = call->event.type;
	o.rec.bytes[8] = 6;
	KTEST_EXPECT_STREQ(t, print_record(&o), "softirq_raise: vec=6 [action=TASKLET]\n");
}

// The scheduler's switch line names the previous task's state by letters.
static void sched_switch_state_letters(struct ktest *t)
{
	struct trace_ktest_out *op = out_iter_new();
	KTEST_ASSERT(t, op);
	struct trace_ktest_out &o = *op;
	static const struct {
		long state;
		const char *text;
	} cases[] = {
		{ 0, "prev_state=R ==>" },
		{ 0x82, "prev_state=D|K ==>" },
		{ 1 | 1024, "prev_state=S+ ==>" },
		{ 1024, "prev_state=R+ ==>" },
		{ 0x200 | 0x10, "prev_state=Z|P ==>" },
	};
	struct ftrace_event_call *call = call_named("sched_switch");

	KTEST_ASSERT(t, call);
	struct ftrace_event_field *state = trace_find_event_field(call, "prev_state");
	struct ftrace_event_field *next = trace_find_event_field(call, "next_comm");
	KTEST_ASSERT(t, state && next && state->size == 4 && next->size == 16);
	for (const auto &c : cases) {
		memset(o.rec.bytes, 0, sizeof(o.rec.bytes));
		o.rec.ent.type = call->event.type;
		memcpy(o.rec.bytes + state->offset, &c.state, sizeof(c.state));
		memcpy(o.rec.bytes + next->offset, "next", 5);
		const char *line = print_record(&o);
		KTEST_EXPECT_MSG(t, strstr(line, c.text) && strstr(line, "next_comm=next "),
				 "%lx: %s", c.state, line);
	}
}

// ---- control files

static void enable_soft_mode_and_filter_through_files(struct ktest *t)
{
	struct trace_ktest_out *op = out_iter_new();
	KTEST_ASSERT(t, op);
	struct trace_ktest_out &o = *op;
	struct ftrace_event_file *a = top_file("ktest_ev_a");
	const char *en = TEV_EVENTS "/ktest/ktest_ev_a/enable";
	const char *filter = TEV_EVENTS "/ktest/ktest_ev_a/filter";

	KTEST_ASSERT(t, a);
	if (!tev_mounted(t))
		return;
	reset_top();
	static const struct {
		const char *write;
		long result;
		const char *reads;
		bool key;
	} steps[] = {
		{ "1", 1, "1\n", true },   { "0", 1, "0\n", false }, { "2", -EINVAL, "0\n", false },
		{ "x", -EINVAL, "0\n", false }, { "1\n", 2, "1\n", true }, { "0\n", 2, "0\n", false },
	};
	for (const auto &s : steps) {
		KTEST_EXPECT_MSG(t, tev_write(en, s.write) == s.result, "write %s", s.write);
		KTEST_EXPECT_EQ(t, tev_read(en), (long)strlen(s.reads));
		KTEST_EXPECT_STREQ(t, tev_text, s.reads);
		KTEST_EXPECT_EQ(t, static_key_enabled(&__tracepoint_ktest_ev_a.key), s.key);
	}

	// A soft user keeps the point registered but silent; a user enable lets records through,
	// a user disable silences them again without unregistering.
	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, trace_event_enable_disable(a, 1, 1), 0);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, tev_read(en) > 0 && !strcmp(tev_text, "0*\n"));
	KTEST_EXPECT(t, static_key_enabled(&__tracepoint_ktest_ev_a.key));
	trace_ktest_ev_a(1, 0);
	KTEST_EXPECT_EQ(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	KTEST_EXPECT_EQ(t, tev_write(en, "1"), 1L);
	KTEST_EXPECT(t, tev_read(en) > 0 && !strcmp(tev_text, "1*\n"));
	trace_ktest_ev_a(2, 0);
	KTEST_EXPECT_GT(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	KTEST_EXPECT_EQ(t, tev_write(en, "0"), 1L);
	KTEST_EXPECT(t, tev_read(en) > 0 && !strcmp(tev_text, "0*\n"));
	KTEST_EXPECT(t, static_key_enabled(&__tracepoint_ktest_ev_a.key));
	trace_ktest_ev_a(3, 0);
	KTEST_EXPECT_EQ(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	// Removal is refused while only the soft user holds it.
	mutex_lock(&event_mutex);
	trace_event_enable_disable(a, 0, 1);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, tev_read(en) > 0 && !strcmp(tev_text, "0\n"));
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_ev_a.key));

	// Only matching records are kept.
	KTEST_EXPECT(t, tev_read(filter) > 0 && !strcmp(tev_text, "none\n"));
	KTEST_EXPECT_EQ(t, tev_write(filter, "v == 3"), 6L);
	KTEST_EXPECT(t, tev_read(filter) > 0 && !strcmp(tev_text, "v == 3\n"));
	KTEST_EXPECT_EQ(t, tev_write(en, "1"), 1L);
	trace_ktest_ev_a(4, 0);
	trace_ktest_ev_a(3, 1);
	KTEST_EXPECT_GT(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	KTEST_EXPECT_STREQ(t, print_record(&o), "ktest_ev_a: v=3 bits=A quiet=0\n");
	KTEST_EXPECT_EQ(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	KTEST_EXPECT_LT(t, tev_write(filter, "nosuchfield == 1"), 0L);
	KTEST_EXPECT_EQ(t, tev_write(filter, "0"), 1L);
	KTEST_EXPECT(t, tev_read(filter) > 0 && !strcmp(tev_text, "none\n"));
	trace_ktest_ev_a(4, 0);
	KTEST_EXPECT_GT(t, consume_record(o.rec.bytes, sizeof(o.rec.bytes)), 0u);
	KTEST_EXPECT_EQ(t, tev_write(en, "0"), 1L);

	// An event without triggers lists the commands in its trigger file.
	KTEST_EXPECT_GT(t, tev_read(TEV_EVENTS "/ktest/ktest_ev_a/trigger"), 0L);
	KTEST_EXPECT(t, !strncmp(tev_text, "# Available triggers:\n", 22));
	KTEST_EXPECT_EQ(t, ktest_mode_of(TEV_EVENTS "/ktest/ktest_ev_a/trigger") & 0777, 0644u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(TEV_EVENTS "/ktest/ktest_ev_a/format") & 0777, 0444u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(en) & 0777, 0644u);
}

// set_event, the system's and the array's enable files, over the ktest system's four events.
static void set_event_and_group_enables(struct ktest *t)
{
	const char *set = TEV_ROOT "/set_event";
	const char *sys_en = TEV_EVENTS "/ktest/enable";

	if (!tev_mounted(t))
		return;
	static const struct {
		const char *write;
		long result;
		const char *sys_reads;
		const char *listed; // a line set_event must show, or none
	} steps[] = {
		{ "ktest:ktest_ev_a", 16, "X\n", "ktest:ktest_ev_a\n" },
		{ "!ktest:ktest_ev_a", 17, "0\n", nullptr },
		// A bare word is an event name or a system name.
		{ "ktest", 5, "1\n", "ktest:ktest_ev_empty\n" },
		{ "!ktest:*", 8, "0\n", nullptr },
		{ "ktest_ev_b", 10, "X\n", "ktest:ktest_ev_b\n" },
		{ "!:ktest_ev_b", 12, "0\n", nullptr },
		{ "*", -EINVAL, "0\n", nullptr },
		{ "ktest:nosuch", -EINVAL, "0\n", nullptr },
		{ "  ktest:ktest_ev_a  ", 19, "X\n", "ktest:ktest_ev_a\n" },
	};
	for (const auto &s : steps) {
		KTEST_EXPECT_MSG(t, tev_write(set, s.write) == s.result, "write '%s'", s.write);
		KTEST_EXPECT(t, tev_read(sys_en) == 2);
		KTEST_EXPECT_MSG(t, !strcmp(tev_text, s.sys_reads), "after '%s': %s", s.write,
				 tev_text);
		if (s.listed) {
			tev_read(set);
			KTEST_EXPECT_MSG(t, strstr(tev_text, s.listed), "after '%s'", s.write);
		}
	}
	// A write of two words takes the first one only.
	long fd = sys_open(ktest_user_str(set), O_WRONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr("ktest_ev_b ktest_ev_empty"), 25),
			11L);
	ktest_close_now(fd);
	KTEST_EXPECT(t, top_file("ktest_ev_b")->flags & FTRACE_EVENT_FL_ENABLED);
	KTEST_EXPECT(t, !(top_file("ktest_ev_empty")->flags & FTRACE_EVENT_FL_ENABLED));

	// Opening set_event with truncation switches every event off.
	fd = sys_open(ktest_user_str(set), O_WRONLY | O_TRUNC, 0);
	KTEST_ASSERT(t, fd >= 0);
	ktest_close_now(fd);
	KTEST_EXPECT(t, tev_read(sys_en) == 2 && !strcmp(tev_text, "0\n"));
	KTEST_EXPECT_EQ(t, tev_read(set), 0L);

	static const struct {
		const char *path;
		const char *write;
		const char *sys_reads;
	} groups[] = {
		{ TEV_EVENTS "/ktest/enable", "1", "1\n" },
		{ TEV_EVENTS "/ktest/enable", "0", "0\n" },
		{ TEV_EVENTS "/ktest/ktest_ev_a/enable", "1", "X\n" },
		{ TEV_EVENTS "/enable", "0", "0\n" },
	};
	for (const auto &g : groups) {
		KTEST_EXPECT_EQ(t, tev_write(g.path, g.write), 1L);
		KTEST_EXPECT(t, tev_read(sys_en) == 2);
		KTEST_EXPECT_MSG(t, !strcmp(tev_text, g.sys_reads), "%s <- %s: %s", g.path, g.write,
				 tev_text);
	}
	KTEST_EXPECT(t, tev_read(TEV_EVENTS "/enable") == 2 && !strcmp(tev_text, "0\n"));
	KTEST_EXPECT_EQ(t, tev_write(sys_en, "2"), (long)-EINVAL);
	KTEST_EXPECT(t, tev_read(TEV_EVENTS "/ktest/filter") > 0 &&
			!strncmp(tev_text, "### global filter ###\n", 22));
	KTEST_EXPECT(t, tev_read(TEV_EVENTS "/header_page") > 0 && strstr(tev_text, "field:"));
}

// ---- run-time events

static const char ktest_rt_system[] = "ktest_rt";
static int rt_regs;

static int rt_reg(struct ftrace_event_call *, enum trace_reg type, void *)
{
	rt_regs += type == TRACE_REG_REGISTER ? 1 : type == TRACE_REG_UNREGISTER ? -1 : 0;
	return 0;
}

static struct ftrace_event_class rt_class = {
	.system = ktest_rt_system,
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = rt_reg,
	.define_fields = nullptr,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(rt_class.fields),
	.raw_init = nullptr,
};

static void rt_call_init(struct ftrace_event_call *call, const char *name, char *fmt)
{
	memset(call, 0, sizeof(*call));
	call->class_ = &rt_class;
	call->name = (char *)name;
	call->print_fmt = fmt;
}

// An enabled run-time event is refused removal and keeps its files; once disabled it goes, and
// a handle opened on it before reads -ENODEV.
static void runtime_event_busy_while_enabled(struct ktest *t)
{
	static struct ftrace_event_call call;
	static char fmt[] = "\"rt\"";

	rt_call_init(&call, "ktest_rt_ev", fmt);
	KTEST_ASSERT(t, trace_add_event_call(&call) == 0);
	if (!tev_mounted(t)) {
		trace_remove_event_call(&call);
		return;
	}
	const char *en = TEV_EVENTS "/ktest_rt/ktest_rt_ev/enable";
	KTEST_EXPECT_EQ(t, tev_write(en, "1"), 1L);
	KTEST_EXPECT_EQ(t, rt_regs, 1);
	KTEST_EXPECT_EQ(t, trace_remove_event_call(&call), -EBUSY);
	KTEST_EXPECT(t, tev_read(en) > 0 && !strcmp(tev_text, "1\n"));

	long fd = sys_open(ktest_user_str(en), O_RDONLY, 0);
	KTEST_EXPECT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, tev_write(en, "0"), 1L);
	KTEST_EXPECT_EQ(t, rt_regs, 0);
	KTEST_EXPECT_EQ(t, trace_remove_event_call(&call), 0);
	KTEST_EXPECT(t, !(ktest_mode_of(TEV_EVENTS "/ktest_rt") & S_IFDIR));
	if (fd >= 0) {
		char c[4];
		KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(c), sizeof(c)),
				(long)-ENODEV);
		ktest_close_now(fd);
	}
}

// ---- event directories

// The entries of a directory but "." and "..", each name followed by a blank, in out: their
// number, or the open's error.
static long tev_list(const char *dir, char *out, size_t size)
{
	static char buf[1024];
	long fd = sys_open(ktest_user_str(dir), O_RDONLY | O_DIRECTORY, 0), n, count = 0;

	if (fd < 0)
		return fd;
	out[0] = '\0';
	while ((n = sys_getdents64((unsigned)fd, ktest_user_ptr((struct norvo_dirent64 *)buf),
				   sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			auto *d = (struct norvo_dirent64 *)(buf + off);

			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			strlcat(out, d->d_name, size);
			strlcat(out, " ", size);
			count++;
		}
	}
	ktest_close_now(fd);
	return n < 0 ? n : count;
}

static bool tev_listed_once(const char *list, const char *name)
{
	char word[32];
	const char *at;

	snprintf(word, sizeof(word), "%s ", name);
	at = strstr(list, word);
	// Each name is preceded by the list's start or a blank.
	while (at && at != list && at[-1] != ' ')
		at = strstr(at + 1, word);
	if (!at)
		return false;
	for (const char *again = strstr(at + 1, word); again; again = strstr(again + 1, word))
		if (again[-1] == ' ')
			return false;
	return true;
}

// An event's directory offers its files whether they were looked up before, listed before or
// neither: each name once, with its mode, and only the files its event has (a run-time event
// of a class without its own output has no id, one that cannot be enabled no enable file). In a
// new trace array a subsystem's event has no directory until one is asked for.
static void event_directories_list_their_files(struct ktest *t)
{
	static struct ftrace_event_call quiet, loud;
	static char fmt[] = "\"rt\"";
	static char list[256];
	static const struct {
		const char *name;
		u32 mode;
	} files[] = {
		{ "enable", 0644 }, { "id", 0444 }, { "filter", 0644 }, { "trigger", 0644 },
		{ "format", 0444 },
	};
	static const struct {
		const char *dir;
		const char *first;  // a file looked up before the listing, or none
		const char *absent; // the files it lacks, each followed by a blank
	} cases[] = {
		{ TEV_EVENTS "/ktest/ktest_ev_b", nullptr, "" },
		{ TEV_EVENTS "/ktest/ktest_ev_empty", "format", "" },
		{ TEV_EVENTS "/ktest_rt/ktest_rt_quiet", "trigger", "enable id " },
		{ TEV_EVENTS "/ktest_rt/ktest_rt_loud", nullptr, "id " },
	};

	if (!tev_mounted(t))
		return;
	rt_call_init(&quiet, "ktest_rt_quiet", fmt);
	quiet.flags = TRACE_EVENT_FL_IGNORE_ENABLE;
	KTEST_ASSERT(t, trace_add_event_call(&quiet) == 0);
	rt_call_init(&loud, "ktest_rt_loud", fmt);
	if (trace_add_event_call(&loud)) {
		KTEST_EXPECT(t, false);
		trace_remove_event_call(&quiet);
		return;
	}
	for (const auto &c : cases) {
		char path[128];

		if (c.first) {
			snprintf(path, sizeof(path), "%s/%s", c.dir, c.first);
			KTEST_EXPECT_MSG(t, S_ISREG(ktest_mode_of(path)), "%s", path);
		}
		// Twice: the second listing meets every file already made.
		for (int round = 0; round < 2; round++) {
			long n = tev_list(c.dir, list, sizeof(list)), want_n = 0;

			for (const auto &f : files) {
				bool want = !tev_listed_once(c.absent, f.name);

				want_n += want;

				KTEST_EXPECT_MSG(t, tev_listed_once(list, f.name) == want, "%s: %s in %s",
						 c.dir, f.name, list);
				snprintf(path, sizeof(path), "%s/%s", c.dir, f.name);
				KTEST_EXPECT_MSG(t, ktest_mode_of(path) == (want ? S_IFREG | f.mode : 0),
						 "%s: %o", path, ktest_mode_of(path));
			}
			KTEST_EXPECT_MSG(t, n == want_n, "%s: %ld: %s", c.dir, n, list);
		}
		snprintf(path, sizeof(path), "%s/nosuch", c.dir);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	}
	KTEST_EXPECT_EQ(t, trace_remove_event_call(&quiet), 0);
	KTEST_EXPECT_EQ(t, trace_remove_event_call(&loud), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(TEV_EVENTS "/ktest_rt"), 0u);

	KTEST_ASSERT(t, instance_mkdir("ktest_lazy") == 0);
	struct trace_array *tr, *inst = nullptr;
	mutex_lock(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		if (tr->name && !strcmp(tr->name, "ktest_lazy"))
			inst = tr;
	mutex_unlock(&trace_types_lock);
	KTEST_EXPECT(t, inst);
	if (inst) {
		mutex_lock(&event_mutex);
		struct ftrace_event_file *file = find_event_file(inst, "ktest", "ktest_ev_a");
		struct dentry *made = file && file->system
					      ? tracefs_made_child(file->system->entry, "ktest_ev_a")
					      : nullptr;
		mutex_unlock(&event_mutex);
		KTEST_EXPECT(t, file && file->system && !made);
		dput(made);
		// As a shell's redirection opens it, the first use of the file.
		const char *en = TEV_ROOT "/instances/ktest_lazy/events/ktest/ktest_ev_a/enable";
		long fd = sys_open(ktest_user_str(en), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		KTEST_EXPECT_GE(t, fd, 0L);
		if (fd >= 0) {
			KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, ktest_user_str("1"), 1), 1L);
			ktest_close_now(fd);
		}
		KTEST_EXPECT_EQ(t, tev_read(en), 2L);
		KTEST_EXPECT_STREQ(t, tev_text, "1\n");
		KTEST_EXPECT_EQ(t, tev_write(en, "0"), 1L);
	}
	KTEST_EXPECT_EQ(t, instance_rmdir("ktest_lazy"), 0);
}

// ---- enum names

static void enum_names_become_numbers(struct ktest *t)
{
	static const struct {
		const char *fmt;
		const char *name;
		unsigned long value;
		const char *result;
	} cases[] = {
		{ "\"x=%d\", REC->x == MODE", "MODE", 3, "\"x=%d\", REC->x == 3" },
		// A format that ends right after the name.
		{ "\"%d\", MODE", "MODE", 42, "\"%d\", 42" },
		{ "\"%d\", MODE_B, MODE", "MODE", 9, "\"%d\", MODE_B, 9" },
		// Inside a string, or a member of the record: left alone.
		{ "\"MODE\", REC->MODE, x.MODE", "MODE", 1, "\"MODE\", REC->MODE, x.MODE" },
		{ "\"a\\\"MODE\", MODE", "MODE", 5, "\"a\\\"MODE\", 5" },
		// A value longer than the name is not put in.
		{ "\"%d\", AB", "AB", 12345, "\"%d\", AB" },
		{ "\"%d\", 1MODE, MODE2, MODE", "MODE", 0, "\"%d\", 1MODE, MODE2, 0" },
		{ "\"%d\", MODE", "MODE", (unsigned long)-2, "\"%d\", -2" },
		// Ends on a number, and on a backslash.
		{ "\"%d\", 12", "MODE", 1, "\"%d\", 12" },
		{ "MODE\\", "MODE", 1, "1\\" },
	};
	static struct ftrace_event_call call;
	static char fmt[64];

	for (const auto &c : cases) {
		strlcpy(fmt, c.fmt, sizeof(fmt));
		rt_call_init(&call, "ktest_enum_ev", fmt);
		KTEST_ASSERT(t, trace_add_event_call(&call) == 0);
		struct trace_enum_map map = { ktest_rt_system, c.name, c.value };
		struct trace_enum_map *maps[] = { &map };
		// A value that does not fit draws a warning.
		bool warns = snprintf(nullptr, 0, "%ld", (long)c.value) > (int)strlen(c.name);
		if (warns)
			KTEST_FAULT_BEGIN(t);
		trace_event_enum_update(maps, 1);
		if (warns)
			KTEST_FAULT_END(t);
		KTEST_EXPECT_MSG(t, !strcmp(fmt, c.result), "%s -> %s", c.fmt, fmt);
		// Another system's map of the same name changes nothing.
		struct trace_enum_map other = { "ktest_rt", c.name, 1 };
		struct trace_enum_map *others[] = { &other };
		if (other.system != ktest_rt_system) {
			strlcpy(fmt, c.fmt, sizeof(fmt));
			trace_event_enum_update(others, 1);
			KTEST_EXPECT_STREQ(t, fmt, c.fmt);
		}
		KTEST_EXPECT_EQ(t, trace_remove_event_call(&call), 0);
	}
}

KTEST_SUITE(trace_events, KTEST_CASE(registry_order_and_ids), KTEST_CASE(format_files_byte_for_byte),
	    KTEST_CASE(records_print_as_their_format_says), KTEST_CASE(sched_switch_state_letters),
	    KTEST_CASE(softirq_vectors_by_number_and_name),
	    KTEST_CASE(enable_soft_mode_and_filter_through_files),
	    KTEST_CASE(set_event_and_group_enables), KTEST_CASE(runtime_event_busy_while_enabled),
	    KTEST_CASE(event_directories_list_their_files),
	    KTEST_CASE(enum_names_become_numbers));

// ---- lookups against removal

// Walkers on the other CPUs look up, list and read a run-time event's files by path while this
// thread adds and removes the event: a lookup either finds the event whole or not at all, and a
// handle that outlives the event answers -ENODEV.
static atomic_t race_reads, race_bad;

static int race_list_actor(struct dir_context *, const char *, int, loff_t, u64, unsigned)
{
	return 0;
}

static void race_list(const char *path)
{
	struct file *d = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
	struct dir_context ctx = { .actor = race_list_actor, .pos = 0 };

	if (IS_ERR(d))
		return;
	iterate_dir(d, &ctx);
	fput(d);
}

static int race_walker(void *)
{
	static const char *const files[] = { TEV_EVENTS "/ktest_rt/ktest_race_ev/format",
					     TEV_EVENTS "/ktest_rt/ktest_race_ev/enable",
					     TEV_EVENTS "/ktest_rt/ktest_race_ev/filter" };
	char buf[64];
	unsigned int i = 0;

	while (!kthread_should_stop()) {
		struct file *f = filp_open(files[i++ % ARRAY_SIZE(files)], O_RDONLY, 0);

		if (!IS_ERR(f)) {
			ssize_t n = kernel_read(f, 0, buf, sizeof(buf));

			if (n > 0)
				atomic_inc(&race_reads);
			else if (n != -ENODEV)
				atomic_inc(&race_bad);
			fput(f);
		} else if (PTR_ERR(f) != -ENOENT) {
			atomic_inc(&race_bad);
		}
		race_list(TEV_EVENTS "/ktest_rt");
		race_list(TEV_EVENTS "/ktest_rt/ktest_race_ev");
		cond_resched();
	}
	return 0;
}

static void lookups_race_event_removal(struct ktest *t)
{
	static struct ftrace_event_call call;
	static char fmt[] = "\"race\"";
	struct task_struct *walkers[NR_CPUS];
	int n = 0, cpu, self = raw_smp_processor_id(), rounds_seen = 0;

	if (!tev_mounted(t))
		return;
	atomic_set(&race_reads, 0);
	atomic_set(&race_bad, 0);
	rt_call_init(&call, "ktest_race_ev", fmt);
	for_each_online_cpu(cpu) {
		if (cpu == self && num_online_cpus() > 1)
			continue;
		struct task_struct *w = kthread_create(race_walker, nullptr, "ktest-evwalk/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(w));
		kthread_bind(w, cpu);
		wake_up_process(w);
		walkers[n++] = w;
	}
	for (int round = 0; round < 50; round++) {
		KTEST_EXPECT_EQ(t, trace_add_event_call(&call), 0);
		// A walker reads the event's files in most rounds: bounded, since with one CPU a
		// walker runs only when this thread lets it, and a loaded host may keep the others.
		// The bound is time, not a count of yields: the emulator may run the walker's CPU
		// only after this one has spent its turn.
		int reads = atomic_read(&race_reads);
		unsigned long until = jiffies + HZ / 10;
		while (atomic_read(&race_reads) == reads && time_before(jiffies, until))
			yield();
		rounds_seen += atomic_read(&race_reads) != reads;
		KTEST_EXPECT_EQ(t, trace_remove_event_call(&call), 0);
	}
	for (int i = 0; i < n; i++)
		kthread_stop(walkers[i]);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_read(&race_bad), 0);
	KTEST_EXPECT_MSG(t, rounds_seen > 0, "no walker read the event's files in 50 rounds");
	KTEST_EXPECT_EQ(t, ktest_mode_of(TEV_EVENTS "/ktest_rt"), 0u);
}

KTEST_SUITE(trace_event_dirs_smp, KTEST_CASE(lookups_race_event_removal));
