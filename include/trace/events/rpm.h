// Run-time power management: entry of a device's suspend, resume and idle operations with the
// device's run-time state, and their results.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM rpm

#if !defined(_TRACE_RUNTIME_POWER_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_RUNTIME_POWER_H

#include <norvo/tracepoint.h>
#include <norvo/device.h>
#include <norvo/atomic.h>

// Copies the device's counters and flags when the event fires, because by the time the trace is
// read they will have moved on. The two counts are read one after the other, so they need not
// belong to the same instant. %-2d pads on the right: a usage count of 1 prints as "cnt-1 " and
// one of 10 as "cnt-10", which keeps the columns aligned. flags is hexadecimal without a prefix.
DECLARE_EVENT_CLASS(rpm_internal,
	TP_PROTO(struct device *dev, int flags),
	TP_ARGS(dev, flags),
	TP_STRUCT__entry(
		__string(name, dev_name(dev))
		__field(int, flags)
		__field(int, usage_count)
		__field(int, disable_depth)
		__field(int, runtime_auto)
		__field(int, request_pending)
		__field(int, irq_safe)
		__field(int, child_count)
	),
	TP_fast_assign(
		__assign_str(name, dev_name(dev));
		__entry->flags = flags;
		__entry->usage_count = atomic_read(&dev->power.usage_count);
		__entry->disable_depth = dev->power.disable_depth;
		__entry->runtime_auto = dev->power.runtime_auto;
		__entry->request_pending = dev->power.request_pending;
		__entry->irq_safe = dev->power.irq_safe;
		__entry->child_count = atomic_read(&dev->power.child_count);
	),
	TP_printk("%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d",
		  __get_str(name), __entry->flags, __entry->usage_count,
		  __entry->disable_depth, __entry->runtime_auto,
		  __entry->request_pending, __entry->irq_safe, __entry->child_count)
);

// Suspend, resume and idle share one record, so their lines can be compared field by field to see
// what changed between them.
DEFINE_EVENT(rpm_internal, rpm_suspend, TP_PROTO(struct device *dev, int flags),
	TP_ARGS(dev, flags));
DEFINE_EVENT(rpm_internal, rpm_resume, TP_PROTO(struct device *dev, int flags),
	TP_ARGS(dev, flags));
DEFINE_EVENT(rpm_internal, rpm_idle, TP_PROTO(struct device *dev, int flags),
	TP_ARGS(dev, flags));

// Reports the result for the device named. %pS prints ip as function plus offset, which tells
// apart several places in the same function.
TRACE_EVENT(rpm_return_int,
	TP_PROTO(struct device *dev, unsigned long ip, int ret),
	TP_ARGS(dev, ip, ret),
	TP_STRUCT__entry(
		__string(name, dev_name(dev))
		__field(unsigned long, ip)
		__field(int, ret)
	),
	TP_fast_assign(
		__assign_str(name, dev_name(dev));
		__entry->ip = ip;
		__entry->ret = ret;
	),
	TP_printk("%pS:%s ret=%d", (void *)__entry->ip, __get_str(name), __entry->ret)
);

#endif // _TRACE_RUNTIME_POWER_H

#include <trace/define_trace.h>
