// The event test module's own event, with an enum name in its print format.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM modtest_h
#undef TRACE_INCLUDE_PATH
#define TRACE_INCLUDE_PATH ../../kernel/module_test_mods
#undef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE modtest_h_events

#if !defined(_MODTEST_H_EVENTS_H) || defined(TRACE_HEADER_MULTI_READ)
#define _MODTEST_H_EVENTS_H

#include <norvo/tracepoint.h>

#ifndef MODTEST_H_ENUMS
#define MODTEST_H_ENUMS
enum modtest_h_level { MODTEST_H_HIGH = 3 };
#endif

TRACE_DEFINE_ENUM(MODTEST_H_HIGH);

TRACE_EVENT(modtest_h_ev,
	TP_PROTO(int level),
	TP_ARGS(level),
	TP_STRUCT__entry(
		__field(int, level)
	),
	TP_fast_assign(
		__entry->level = level;
	),
	TP_printk("level=%d high=%d", __entry->level, __entry->level == MODTEST_H_HIGH)
);

#endif // _MODTEST_H_EVENTS_H

#include <trace/define_trace.h>
