// Included at the end of every event header. In the one source that defines
// CREATE_TRACE_POINTS first, it reads the header again once per generated object kind (the
// tracepoints, then the family of <trace/event_gen.h>); everywhere else it does nothing.
//
// An event header names its system with TRACE_SYSTEM; a header that does not live in
// include/trace/events/ also gives TRACE_INCLUDE_PATH (relative to this directory) and, when its
// file name differs from the system, TRACE_INCLUDE_FILE.
#ifdef CREATE_TRACE_POINTS

// The reads below must not come back here.
#undef CREATE_TRACE_POINTS

#include <norvo/compiler.h>

#undef TRACE_EVENT
#define TRACE_EVENT(name, proto, args, tstruct, assign, print) DEFINE_TRACE(name);
#undef TRACE_EVENT_FN
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg)              \
	DEFINE_TRACE_FN(name, reg, unreg);
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(name, proto, args, tstruct, assign, print)
#undef DEFINE_EVENT
#define DEFINE_EVENT(template, name, proto, args) DEFINE_TRACE(name);
#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, name, proto, args, print) DEFINE_TRACE(name);
#undef TRACE_DEFINE_ENUM
#define TRACE_DEFINE_ENUM(a)

#ifndef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE TRACE_SYSTEM
#endif
#ifndef TRACE_INCLUDE_PATH
#define __TRACE_INCLUDE(system) <trace/events/system.h>
#else
#define __TRACE_INCLUDE(system) __stringify(TRACE_INCLUDE_PATH/system.h)
#endif
#define TRACE_INCLUDE(system) __TRACE_INCLUDE(system)

#define TRACE_HEADER_MULTI_READ
#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

#include <trace/event_gen.h>

#undef TRACE_HEADER_MULTI_READ

// Back to the declaring forms for whatever the source includes next.
#undef TRACE_EVENT
#define TRACE_EVENT(name, proto, args, tstruct, assign, print)                              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#undef TRACE_EVENT_FN
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg)              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(name, proto, args, tstruct, assign, print)
#undef DEFINE_EVENT
#define DEFINE_EVENT(template, name, proto, args) DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, name, proto, args, print)                              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#undef TRACE_DEFINE_ENUM
#define TRACE_DEFINE_ENUM(a)

#undef TRACE_INCLUDE
#undef __TRACE_INCLUDE
#undef TRACE_INCLUDE_FILE
#undef UNDEF_TRACE_INCLUDE_FILE
#undef TRACE_INCLUDE_PATH

// A source may define the events of several systems, each after its own CREATE_TRACE_POINTS.
#endif // CREATE_TRACE_POINTS
