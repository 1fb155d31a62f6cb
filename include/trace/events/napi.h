// One poll of a NAPI context by the receive softirq.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM napi

#if !defined(_TRACE_NAPI_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_NAPI_H

#include <norvo/netdevice.h>
#include <norvo/tracepoint.h>

// The name is copied when the event fires, with "(no_device)" standing in for a context without a
// device. The napi pointer is printed as an address and not followed, so the context may be gone
// by then.
TRACE_EVENT(napi_poll,
	TP_PROTO(struct napi_struct *napi),
	TP_ARGS(napi),
	TP_STRUCT__entry(
		__field(struct napi_struct *, napi)
		__string(dev_name, napi->dev ? napi->dev->name : "(no_device)")
	),
	TP_fast_assign(
		__entry->napi = napi;
		__assign_str(dev_name, napi->dev ? napi->dev->name : "(no_device)");
	),
	TP_printk("napi poll on napi struct %p for device %s",
		  __entry->napi, __get_str(dev_name))
);

#endif // _TRACE_NAPI_H

#include <trace/define_trace.h>
