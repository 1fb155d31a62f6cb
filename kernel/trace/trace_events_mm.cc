// The memory manager's event sets: reclaim, compaction and migration only fire the points.
#define CREATE_TRACE_POINTS
#include <trace/events/vmscan.h>
#define CREATE_TRACE_POINTS
#include <trace/events/compaction.h>
#define CREATE_TRACE_POINTS
#include <trace/events/migrate.h>
