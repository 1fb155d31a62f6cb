// The image's event sets: each header's tracepoints, records, probes and printers are made
// here, once, while the owning files only fire the points.
#define CREATE_TRACE_POINTS
#include <trace/events/sched.h>
#define CREATE_TRACE_POINTS
#include <trace/events/irq.h>
#include <norvo/module.h>
#define CREATE_TRACE_POINTS
#include <trace/events/module.h>
#define CREATE_TRACE_POINTS
#include <trace/events/timer.h>
#define CREATE_TRACE_POINTS
#include <trace/events/syscalls.h>
