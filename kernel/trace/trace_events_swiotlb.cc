// The bounce buffer's event set, made here once; the bounce buffer only fires the point.
#define CREATE_TRACE_POINTS
#include <trace/events/swiotlb.h>
