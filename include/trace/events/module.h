// Modules: loaded, freed, referenced and released, and requested by name.
#undef TRACE_SYSTEM
// The name groups the events for users, and define_trace.h by default also builds this header's
// file name from it when it reads the header again, so the two must stay equal. The #undef comes
// first because one source may include several trace headers.
#define TRACE_SYSTEM module

#if !defined(_TRACE_MODULE_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_MODULE_H

#include <norvo/tracepoint.h>
#include <norvo/panic.h>

// Callers need no more than the name; the source that makes the events knows the record.
struct module;

#ifndef TRACE_MODULE_FLAGS
#define TRACE_MODULE_FLAGS
// The empty separator runs the letters together: a module with the TAINT_OOT_MODULE and
// TAINT_UNSIGNED_MODULE bits shows as "OE", one with no bits shows nothing after its name.
#define show_module_flags(flags) __print_flags(flags, "",	\
	{ (1UL << TAINT_OOT_MODULE),		"O" },		\
	{ (1UL << TAINT_FORCED_MODULE),		"F" },		\
	{ (1UL << TAINT_CRAP),			"C" },		\
	{ (1UL << TAINT_UNSIGNED_MODULE),	"E" })
#endif

TRACE_EVENT(module_load,
	TP_PROTO(struct module *mod),
	TP_ARGS(mod),
	TP_STRUCT__entry(
		__field(unsigned int, taints)
		__string(name, mod->name)
	),
	TP_fast_assign(
		__entry->taints = mod->taints;
		__assign_str(name, mod->name);
	),
	TP_printk("%s %s", __get_str(name), show_module_flags(__entry->taints))
);

// The name is copied into the record, so it can be printed after the module is gone; mod itself
// must still be readable when the event fires.
TRACE_EVENT(module_free,
	TP_PROTO(struct module *mod),
	TP_ARGS(mod),
	TP_STRUCT__entry(
		__string(name, mod->name)
	),
	TP_fast_assign(
		__assign_str(name, mod->name);
	),
	TP_printk("%s", __get_str(name))
);

// The count is sampled by its own atomic_read, so another CPU may have changed it since the caller
// did. %ps turns ip into a function name without an offset.
DECLARE_EVENT_CLASS(module_refcnt,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip),
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(int, refcnt)
		__string(name, mod->name)
	),
	TP_fast_assign(
		__entry->ip = ip;
		__entry->refcnt = atomic_read(&mod->refcnt);
		__assign_str(name, mod->name);
	),
	TP_printk("%s call_site=%ps refcnt=%d",
		  __get_str(name), (void *)__entry->ip, __entry->refcnt)
);

DEFINE_EVENT(module_refcnt, module_get,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip));

DEFINE_EVENT(module_refcnt, module_put,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip));

// Takes a bare name because a module that is only being asked for need not have a struct module
// yet.
TRACE_EVENT(module_request,
	TP_PROTO(char *name, bool wait, unsigned long ip),
	TP_ARGS(name, wait, ip),
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(bool, wait)
		__string(name, name)
	),
	TP_fast_assign(
		__entry->ip = ip;
		__entry->wait = wait;
		__assign_str(name, name);
	),
	TP_printk("%s wait=%d call_site=%ps",
		  __get_str(name), (int)__entry->wait, (void *)__entry->ip)
);

#endif // _TRACE_MODULE_H

#include <trace/define_trace.h>
