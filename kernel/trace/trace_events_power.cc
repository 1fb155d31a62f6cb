// The power-management event sets, made here once; the power code only fires the points.
#define CREATE_TRACE_POINTS
#include <trace/events/power.h>
#define CREATE_TRACE_POINTS
#include <trace/events/rpm.h>
