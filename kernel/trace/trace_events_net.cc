// The network core's event sets, made here once; net/ only fires the points.
#define CREATE_TRACE_POINTS
#include <trace/events/skb.h>
#define CREATE_TRACE_POINTS
#include <trace/events/net.h>
#define CREATE_TRACE_POINTS
#include <trace/events/napi.h>
#define CREATE_TRACE_POINTS
#include <trace/events/sock.h>
#define CREATE_TRACE_POINTS
#include <trace/events/udp.h>
