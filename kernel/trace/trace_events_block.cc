// The block layer's event set, made here once; the block layer only fires the points.
#define CREATE_TRACE_POINTS
#include <trace/events/block.h>
