// Tracepoints: static instrumentation points that cost one patched no-op while nobody listens.
// A point's probes live in an array that is never changed once published: every change builds a
// new array, publishes it with a release store and frees the old one after an RCU-sched grace
// period, so the call sites walk it with preemption disabled and no lock.
//
// A point is declared once in a header and defined once in a source:
//   DECLARE_TRACE(name, TP_PROTO(int a, void *b), TP_ARGS(a, b));   (header)
//   DEFINE_TRACE(name);                                              (one source)
// which gives trace_name(a, b) for the call site and register_trace_name(probe, data) /
// unregister_trace_name(probe, data) for the clients, the probe being called as probe(data, a, b).
#pragma once
#include <norvo/types.h>
#include <norvo/jump_label.h>
#include <norvo/rcupdate.h>
#include <norvo/list.h>
#include <norvo/compiler.h>

struct module;
struct notifier_block;

struct tracepoint_func {
	void *func;
	void *data;
};

struct tracepoint {
	const char *name;
	struct static_key key;
	void (*regfunc)(void);
	void (*unregfunc)(void);
	struct tracepoint_func *funcs; // RCU-sched published, changed under tracepoints_mutex
};

// One loaded module with tracepoints, as the clients of the module notifier see it.
struct tp_module {
	struct list_head list;
	struct module *mod;
};

extern "C" {
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);
int register_tracepoint_module_notifier(struct notifier_block *nb);
int unregister_tracepoint_module_notifier(struct notifier_block *nb);
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);
void syscall_regfunc(void);
void syscall_unregfunc(void);

extern struct tracepoint *const __start___tracepoints_ptrs[];
extern struct tracepoint *const __stop___tracepoints_ptrs[];
}

// Calls every probe of a live point in array order, the probe's data first. The array is loaded
// once: a probe added meanwhile is called from the next pass on.
template <typename... Args>
static inline void __tracepoint_call(struct tracepoint *tp, Args... args)
{
	rcu_read_lock_sched_notrace();
	const struct tracepoint_func *it = rcu_dereference_sched(tp->funcs);
	if (it) {
		for (; it->func; it++)
			((void (*)(void *, Args...))it->func)(it->data, args...);
	}
	rcu_read_unlock_sched_notrace();
}

#define TP_PROTO(...) __VA_ARGS__
#define TP_ARGS(...) __VA_ARGS__

#define DECLARE_TRACE(name, proto, args)                                                    \
	extern "C" struct tracepoint __tracepoint_##name;                                   \
	static __always_inline void trace_##name(proto)                                     \
	{                                                                                    \
		if (static_key_false(&__tracepoint_##name.key))                             \
			__tracepoint_call(&__tracepoint_##name, args);                      \
	}                                                                                    \
	/* Whether the point has probes, the test trace_##name makes; for a caller that */   \
	/* would otherwise keep the point's arguments across work the point follows. */       \
	static __always_inline bool trace_##name##_enabled(void)                             \
	{                                                                                    \
		return static_key_false(&__tracepoint_##name.key);                           \
	}                                                                                    \
	static inline int register_trace_##name(void (*probe)(void *__data, proto), void *data) \
	{                                                                                    \
		return tracepoint_probe_register(&__tracepoint_##name, (void *)probe, data); \
	}                                                                                    \
	static inline int unregister_trace_##name(void (*probe)(void *__data, proto),       \
						  void *data)                                \
	{                                                                                    \
		return tracepoint_probe_unregister(&__tracepoint_##name, (void *)probe, data); \
	}

// The point's object and its slot in the table the kernel (or a module's loader) walks.
#define DEFINE_TRACE_FN(name, reg, unreg)                                                   \
	static const char __tpstrtab_##name[] __section("__tracepoints_strings") = #name;   \
	extern "C" {                                                                         \
	struct tracepoint __tracepoint_##name __used __aligned(4) __section("__tracepoints") = \
		{ __tpstrtab_##name, STATIC_KEY_INIT_FALSE, reg, unreg, nullptr };          \
	}                                                                                    \
	static struct tracepoint *const __tracepoint_ptr_##name __used __aligned(4)         \
		__section("__tracepoints_ptrs") = &__tracepoint_##name

#define DEFINE_TRACE(name) DEFINE_TRACE_FN(name, nullptr, nullptr)

// A trace event: a tracepoint with a record layout, an assignment and a print format. Outside
// the one source that defines CREATE_TRACE_POINTS before including an event header, the forms
// declare only the tracepoint; <trace/define_trace.h> generates the rest there.
#define PARAMS(...) __VA_ARGS__
#define TRACE_EVENT(name, proto, args, tstruct, assign, print)                              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
// An event whose point runs reg when its first probe comes and unreg when its last goes.
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg)              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#define DECLARE_EVENT_CLASS(name, proto, args, tstruct, assign, print)
#define DEFINE_EVENT(template, name, proto, args) DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#define DEFINE_EVENT_PRINT(template, name, proto, args, print)                              \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#define TRACE_DEFINE_ENUM(a)
