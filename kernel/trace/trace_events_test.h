// The event suite's own events: one of every field kind, a class shared by two events, one with
// no fields of its own, and an enum name in a print format.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM ktest
#undef TRACE_INCLUDE_PATH
#define TRACE_INCLUDE_PATH ../../kernel/trace
#undef TRACE_INCLUDE_FILE
// Must match this header's own name without the .h, because define_trace.h includes it again by
// that name to expand the events.
#define TRACE_INCLUDE_FILE trace_events_test

#if !defined(_TRACE_EVENTS_KTEST_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_EVENTS_KTEST_H

#include <norvo/tracepoint.h>

#ifndef KTEST_EV_ENUMS
#define KTEST_EV_ENUMS
// Has its own guard because TRACE_HEADER_MULTI_READ lets the body through repeatedly, and a second
// enum definition would not compile.
enum ktest_ev_mode { KTEST_EV_QUIET = 7, KTEST_EV_LOUD = 12345 };
#endif

// The class's print format carries this name as text, so its value, 7, is exported for readers
// that parse the format.
TRACE_DEFINE_ENUM(KTEST_EV_QUIET);

// Callers must pass six longs in args, and at least one int in vals since the format prints
// element 0. A tag over seven characters is cut to fit its terminator. num=2 prints mode=two.
TRACE_EVENT(ktest_ev_kinds,
	TP_PROTO(int num, unsigned long long big, const unsigned long *args, const char *tag,
		 const char *name, const int *vals, int nvals),
	TP_ARGS(num, big, args, tag, name, vals, nvals),
	TP_STRUCT__entry(
		__field(int, num)
		__field(unsigned long long, big)
		__array(unsigned long, args, 6)
		__array(char, tag, 8)
		__string(name, name)
		__dynamic_array(int, vals, nvals)
		__field_ext(unsigned long, ip, FILTER_TRACE_FN)
	),
	TP_fast_assign(
		__entry->num = num;
		__entry->big = big;
		memcpy(__entry->args, args, sizeof(__entry->args));
		strlcpy(__entry->tag, tag, sizeof(__entry->tag));
		__assign_str(name, name);
		memcpy(__get_dynamic_array(vals), vals, nvals * sizeof(int));
		__entry->ip = 0xc0de;
	),
	TP_printk("num=%d big=%llu tag=%s name=%s first=%d mode=%s", __entry->num, __entry->big,
		  __entry->tag, __get_str(name), ((int *)__get_dynamic_array(vals))[0],
		  __print_symbolic(__entry->num, { 1, "one" }, { 2, "two" }))
);

// v=7 with bits=5 prints "v=7 bits=A|C quiet=1".
DECLARE_EVENT_CLASS(ktest_ev_class,
	TP_PROTO(int v, unsigned long bits),
	TP_ARGS(v, bits),
	TP_STRUCT__entry(
		__field(int, v)
		__field(unsigned long, bits)
	),
	TP_fast_assign(
		__entry->v = v;
		__entry->bits = bits;
	),
	TP_printk("v=%d bits=%s quiet=%d", __entry->v,
		  __print_flags(__entry->bits, "|", { 1, "A" }, { 4, "C" }),
		  __entry->v == KTEST_EV_QUIET)
);

// Shares the class's record layout, assignment and format, so the prototype must match the
// class's.
DEFINE_EVENT(ktest_ev_class, ktest_ev_a, TP_PROTO(int v, unsigned long bits), TP_ARGS(v, bits));
DEFINE_EVENT(ktest_ev_class, ktest_ev_b, TP_PROTO(int v, unsigned long bits), TP_ARGS(v, bits));

// The argument is never stored, so a record holds only the common header.
TRACE_EVENT(ktest_ev_empty,
	TP_PROTO(int unused),
	TP_ARGS(unused),
	TP_STRUCT__entry(),
	TP_fast_assign(),
	TP_printk("empty")
);

#endif // _TRACE_EVENTS_KTEST_H

#include <trace/define_trace.h>
