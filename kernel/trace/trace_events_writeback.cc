// The write-back event set, made here once; the write-back code only fires the points.
#define CREATE_TRACE_POINTS
#include <trace/events/writeback.h>
