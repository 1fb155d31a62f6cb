// Power management: CPU idle states and frequencies, the frequency driver's samples, device
// callbacks of the sleep phases, the phases themselves, wake-up sources, clocks and power
// domains, and quality-of-service requests.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM power

#if !defined(_TRACE_POWER_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_POWER_H

#include <norvo/tracepoint.h>
#include <norvo/device.h>
#include <norvo/pm.h>
#include <norvo/pm_qos.h>

#ifndef TRACE_POWER_ONCE
#define TRACE_POWER_ONCE
// The state a CPU reports when it leaves an idle state.
#define PWR_EVENT_EXIT -1
// Each entry is compared with the whole value, not bit by bit: 0x0002 prints "suspend", while a
// combination such as 0x0006 matches nothing and prints as a hexadecimal number. The macros here
// sit behind a guard of their own because the header body is read several times while the events
// are generated.
#define pm_verb_symbolic(event)					\
	__print_symbolic(event,					\
		{ 0x0002, "suspend" },				\
		{ 0x0010, "resume" },				\
		{ 0x0001, "freeze" },				\
		{ 0x0008, "quiesce" },				\
		{ 0x0004, "hibernate" },			\
		{ 0x0020, "thaw" },				\
		{ 0x0040, "restore" },				\
		{ 0x0080, "recover" })
// The numbers are written out here, so a change to the classes' numbering must be repeated in this
// table. A class outside it, such as 4, prints as 0x4.
#define pm_qos_class_symbolic(c)				\
	__print_symbolic(c,					\
		{ 1, "CPU_DMA_LATENCY" },			\
		{ 2, "NETWORK_LATENCY" },			\
		{ 3, "NETWORK_THROUGHPUT" })
// The numbers must agree with enum pm_qos_req_action, whose values reach this table from the
// pm_qos_update events.
#define pm_qos_action_symbolic(a)				\
	__print_symbolic(a,					\
		{ 0, "ADD_REQ" },				\
		{ 1, "UPDATE_REQ" },				\
		{ 2, "REMOVE_REQ" })
#endif

// The fields are u32, so the signed PWR_EVENT_EXIT is stored as a large unsigned number: -1
// becomes 4294967295 and is printed as state=4294967295. A script looking for the end of an idle
// period must compare with that value, not with -1.
DECLARE_EVENT_CLASS(cpu,
	TP_PROTO(unsigned int state, unsigned int cpu_id),
	TP_ARGS(state, cpu_id),
	TP_STRUCT__entry(
		__field(u32, state)
		__field(u32, cpu_id)
	),
	TP_fast_assign(
		__entry->state = state;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("state=%lu cpu_id=%lu", (unsigned long)__entry->state,
		  (unsigned long)__entry->cpu_id)
);

// Entry and exit use this one event: a line with an idle state opens the period, and the next line
// of the same cpu_id with the exit value closes it.
DEFINE_EVENT(cpu, cpu_idle,
	TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id));
// Shares the idle record, so the frequency appears under the label "state".
DEFINE_EVENT(cpu, cpu_frequency,
	TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id));

// All values come from the caller and nothing is computed here. mperf and aperf are 64 bits wide
// because they are running counters; the casts give each argument the exact type its format
// expects. The text ends in a blank, which a strict parser has to accept.
TRACE_EVENT(pstate_sample,
	TP_PROTO(u32 core_busy, u32 scaled_busy, u32 state, u64 mperf, u64 aperf, u32 freq),
	TP_ARGS(core_busy, scaled_busy, state, mperf, aperf, freq),
	TP_STRUCT__entry(
		__field(u32, core_busy)
		__field(u32, scaled_busy)
		__field(u32, state)
		__field(u64, mperf)
		__field(u64, aperf)
		__field(u32, freq)
	),
	TP_fast_assign(
		__entry->core_busy = core_busy;
		__entry->scaled_busy = scaled_busy;
		__entry->state = state;
		__entry->mperf = mperf;
		__entry->aperf = aperf;
		__entry->freq = freq;
	),
	TP_printk("core_busy=%lu scaled=%lu state=%lu mperf=%llu aperf=%llu freq=%lu ",
		  (unsigned long)__entry->core_busy, (unsigned long)__entry->scaled_busy,
		  (unsigned long)__entry->state, (unsigned long long)__entry->mperf,
		  (unsigned long long)__entry->aperf, (unsigned long)__entry->freq)
);

// All four texts are copied, since the device, its driver or its parent may be gone when the trace
// is read. A device without a parent shows "none". A null pm_ops becomes "none " with its blank,
// so an event of 0x0002 ends the line with "none [suspend]".
TRACE_EVENT(device_pm_callback_start,
	TP_PROTO(struct device *dev, const char *pm_ops, int event),
	TP_ARGS(dev, pm_ops, event),
	TP_STRUCT__entry(
		__string(device, dev_name(dev))
		__string(driver, dev_driver_string(dev))
		__string(parent, dev->parent ? dev_name(dev->parent) : "none")
		__string(pm_ops, pm_ops ? pm_ops : "none ")
		__field(int, event)
	),
	TP_fast_assign(
		__assign_str(device, dev_name(dev));
		__assign_str(driver, dev_driver_string(dev));
		__assign_str(parent, dev->parent ? dev_name(dev->parent) : "none");
		__assign_str(pm_ops, pm_ops ? pm_ops : "none ");
		__entry->event = event;
	),
	TP_printk("%s %s, parent: %s, %s[%s]", __get_str(driver), __get_str(device),
		  __get_str(parent), __get_str(pm_ops), pm_verb_symbolic(__entry->event))
);

// Closes the line opened by device_pm_callback_start. It repeats neither the phase nor the
// callback type, so the two are matched by driver and device name, and the time between them is
// the cost of the callback.
TRACE_EVENT(device_pm_callback_end,
	TP_PROTO(struct device *dev, int error),
	TP_ARGS(dev, error),
	TP_STRUCT__entry(
		__string(device, dev_name(dev))
		__string(driver, dev_driver_string(dev))
		__field(int, error)
	),
	TP_fast_assign(
		__assign_str(device, dev_name(dev));
		__assign_str(driver, dev_driver_string(dev));
		__entry->error = error;
	),
	TP_printk("%s %s, err=%d", __get_str(driver), __get_str(device), __entry->error)
);

// The action is a text of the kernel's image, kept by address.
TRACE_EVENT(suspend_resume,
	TP_PROTO(const char *action, int val, bool start),
	TP_ARGS(action, val, start),
	TP_STRUCT__entry(
		__field(const char *, action)
		__field(int, val)
		__field(bool, start)
	),
	TP_fast_assign(
		__entry->action = action;
		__entry->val = val;
		__entry->start = start;
	),
	TP_printk("%s[%u] %s", __entry->action, (unsigned int)__entry->val,
		  (__entry->start) ? "begin" : "end")
);

// The name is copied, so a wake-up source may be destroyed while its events are still in the
// buffer. The state arrives as an unsigned int; widening it to u64 and narrowing it to unsigned
// long for printing therefore loses nothing, even where long has 32 bits.
DECLARE_EVENT_CLASS(wakeup_source,
	TP_PROTO(const char *name, unsigned int state),
	TP_ARGS(name, state),
	TP_STRUCT__entry(
		__string(name, name)
		__field(u64, state)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->state = state;
	),
	TP_printk("%s state=0x%lx", __get_str(name), (unsigned long)__entry->state)
);

// Activation and deactivation of one source are paired by name, the only identity in the record.
DEFINE_EVENT(wakeup_source, wakeup_source_activate,
	TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state));
DEFINE_EVENT(wakeup_source, wakeup_source_deactivate,
	TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state));

// One record serves three clock events and the power domain one, so what state means depends on
// the event. Although the field is u64, the parameter is an unsigned int, and 4294967295 is the
// largest value that can arrive.
DECLARE_EVENT_CLASS(clock,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id),
	TP_STRUCT__entry(
		__string(name, name)
		__field(u64, state)
		__field(u64, cpu_id)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->state = state;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)__entry->state,
		  (unsigned long)__entry->cpu_id)
);

DEFINE_EVENT(clock, clock_enable,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));
DEFINE_EVENT(clock, clock_disable,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));
// Here state carries the rate, where the enable and disable events use it for the clock's state.
DEFINE_EVENT(clock, clock_set_rate,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));

// A power domain reports as a clock does.
DEFINE_EVENT(clock, power_domain_target,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));

// The value is signed and printed as such, so a negative request stays recognisable. The record
// holds no requester: two requests of the same class and value look alike.
DECLARE_EVENT_CLASS(pm_qos_request,
	TP_PROTO(int pm_qos_class, s32 value),
	TP_ARGS(pm_qos_class, value),
	TP_STRUCT__entry(
		__field(int, pm_qos_class)
		__field(s32, value)
	),
	TP_fast_assign(
		__entry->pm_qos_class = pm_qos_class;
		__entry->value = value;
	),
	TP_printk("pm_qos_class=%s value=%d", pm_qos_class_symbolic(__entry->pm_qos_class),
		  __entry->value)
);

DEFINE_EVENT(pm_qos_request, pm_qos_add_request,
	TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value));
DEFINE_EVENT(pm_qos_request, pm_qos_update_request,
	TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value));
DEFINE_EVENT(pm_qos_request, pm_qos_remove_request,
	TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value));

// Stands apart from the pm_qos_request class because its record has one more field, the time the
// value is to hold; an event of a class cannot add fields.
TRACE_EVENT(pm_qos_update_request_timeout,
	TP_PROTO(int pm_qos_class, s32 value, unsigned long timeout_us),
	TP_ARGS(pm_qos_class, value, timeout_us),
	TP_STRUCT__entry(
		__field(int, pm_qos_class)
		__field(s32, value)
		__field(unsigned long, timeout_us)
	),
	TP_fast_assign(
		__entry->pm_qos_class = pm_qos_class;
		__entry->value = value;
		__entry->timeout_us = timeout_us;
	),
	TP_printk("pm_qos_class=%s value=%d, timeout_us=%ld",
		  pm_qos_class_symbolic(__entry->pm_qos_class), __entry->value,
		  __entry->timeout_us)
);

// Reports the effect on the combined value, where the pm_qos_request events report what one caller
// asked for. When prev_value equals curr_value, the request did not change the outcome.
DECLARE_EVENT_CLASS(pm_qos_update,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
	TP_ARGS(action, prev_value, curr_value),
	TP_STRUCT__entry(
		__field(enum pm_qos_req_action, action)
		__field(int, prev_value)
		__field(int, curr_value)
	),
	TP_fast_assign(
		__entry->action = action;
		__entry->prev_value = prev_value;
		__entry->curr_value = curr_value;
	),
	TP_printk("action=%s prev_value=%d curr_value=%d",
		  pm_qos_action_symbolic(__entry->action), __entry->prev_value,
		  __entry->curr_value)
);

// Prints both values in decimal, as the class does; a value of 16 reads 16 here and 0x10 in
// pm_qos_update_flags.
DEFINE_EVENT(pm_qos_update, pm_qos_update_target,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
	TP_ARGS(action, prev_value, curr_value));

// The same record, its values shown as flag words.
DEFINE_EVENT_PRINT(pm_qos_update, pm_qos_update_flags,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
	TP_ARGS(action, prev_value, curr_value),
	TP_printk("action=%s prev_value=0x%x curr_value=0x%x",
		  pm_qos_action_symbolic(__entry->action), __entry->prev_value,
		  __entry->curr_value));

// The per-device form of the requests: the class number gives way to a device name and a request
// type. A type that is not in the table, such as 2, still appears, as 0x2.
DECLARE_EVENT_CLASS(dev_pm_qos_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
	TP_ARGS(name, type, new_value),
	TP_STRUCT__entry(
		__string(name, name)
		__field(enum dev_pm_qos_req_type, type)
		__field(s32, new_value)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->type = type;
		__entry->new_value = new_value;
	),
	TP_printk("device=%s type=%s new_value=%d", __get_str(name),
		  __print_symbolic(__entry->type,
			{ 1, "DEV_PM_QOS_RESUME_LATENCY" },
			{ 3, "DEV_PM_QOS_FLAGS" }),
		  __entry->new_value)
);

DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_add_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
	TP_ARGS(name, type, new_value));
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_update_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
	TP_ARGS(name, type, new_value));
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_remove_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
	TP_ARGS(name, type, new_value));

#endif // _TRACE_POWER_H

#include <trace/define_trace.h>
