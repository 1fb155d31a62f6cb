// The trigger suite's own events: two of one class, fired only by the suite.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM ktrig
#undef TRACE_INCLUDE_PATH
#define TRACE_INCLUDE_PATH ../../kernel/trace
#undef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE trace_trigger_test

#if !defined(_TRACE_TRIGGER_KTEST_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_TRIGGER_KTEST_H

#include <norvo/tracepoint.h>

DECLARE_EVENT_CLASS(ktrig_value,
	TP_PROTO(int v),
	TP_ARGS(v),
	TP_STRUCT__entry(
		__field(int, v)
	),
	TP_fast_assign(
		__entry->v = v;
	),
	TP_printk("v=%d", __entry->v)
);

DEFINE_EVENT(ktrig_value, ktrig_a, TP_PROTO(int v), TP_ARGS(v));
DEFINE_EVENT(ktrig_value, ktrig_b, TP_PROTO(int v), TP_ARGS(v));

#endif // _TRACE_TRIGGER_KTEST_H

#include <trace/define_trace.h>
