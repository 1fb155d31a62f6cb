// Register maps: every register access, hardware transfer, cache mode change, sync and
// asynchronous completion. A map is named after its device, else by its own name.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM regmap

#if !defined(_TRACE_REGMAP_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_REGMAP_H

#include <norvo/tracepoint.h>
#include <norvo/device.h>

// Callers need no more than the name; the source that makes the events knows the map.
struct regmap;

#ifndef TRACE_REGMAP_NAME
#define TRACE_REGMAP_NAME
// Being a macro, it is expanded only where the events are generated, which is why the bare
// declaration of struct regmap is enough for everyone else. It evaluates map twice, so pass it a
// plain pointer without side effects. The device comes first, so a map's own name is not shown
// while it has a device.
#define regmap_trace_name(map) ((map)->dev ? dev_name((map)->dev) : (map)->name)
#endif

// Register and value are printed in hexadecimal without a prefix: register 16 with value 255 reads
// "reg=10 val=ff".
DECLARE_EVENT_CLASS(regmap_reg,
	TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val),
	TP_ARGS(map, reg, val),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, reg)
		__field(unsigned int, val)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->reg = reg;
		__entry->val = val;
	),
	TP_printk("%s reg=%x val=%x", __get_str(name), __entry->reg,
		  __entry->val)
);

DEFINE_EVENT(regmap_reg, regmap_reg_write,
	TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val), TP_ARGS(map, reg, val));
DEFINE_EVENT(regmap_reg, regmap_reg_read,
	TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val), TP_ARGS(map, reg, val));
// Separates values answered from the cache from those reported by regmap_reg_read, so that a trace
// shows which reads cost no bus access.
DEFINE_EVENT(regmap_reg, regmap_reg_read_cache,
	TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val), TP_ARGS(map, reg, val));

// Describes a transfer by its first register and a count, without the data. The bases differ
// within one line: register 32 with a count of 16 reads "reg=20 count=16", where 20 is hexadecimal
// and 16 decimal.
DECLARE_EVENT_CLASS(regmap_block,
	TP_PROTO(struct regmap *map, unsigned int reg, int count),
	TP_ARGS(map, reg, count),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, reg)
		__field(int, count)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->reg = reg;
		__entry->count = count;
	),
	TP_printk("%s reg=%x count=%d", __get_str(name), __entry->reg,
		  __entry->count)
);

// A start and its done carry the same map, register and count; those three pair the lines, and
// their distance in time is the length of the transfer.
DEFINE_EVENT(regmap_block, regmap_hw_read_start,
	TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_read_done,
	TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_write_start,
	TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_write_done,
	TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count));
// Has no done event in this class. The end of an asynchronous transfer is reported by
// regmap_async_io_complete, which names only the map, so with several writes in flight it does not
// say which one finished.
DEFINE_EVENT(regmap_block, regmap_async_write_start,
	TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count));

// Both texts are copied, unlike the action of suspend_resume, so the caller may pass strings that
// do not outlive the call. Type is printed before status though it is stored after it.
TRACE_EVENT(regcache_sync,
	TP_PROTO(struct regmap *map, const char *type, const char *status),
	TP_ARGS(map, type, status),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__string(status, status)
		__string(type, type)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__assign_str(status, status);
		__assign_str(type, type);
	),
	TP_printk("%s type=%s status=%s", __get_str(name), __get_str(type), __get_str(status))
);

// The line says only "flag=1" or "flag=0"; whether it concerns cache-only or bypass mode is told
// by the event's name.
DECLARE_EVENT_CLASS(regmap_bool,
	TP_PROTO(struct regmap *map, bool flag),
	TP_ARGS(map, flag),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(int, flag)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->flag = flag;
	),
	TP_printk("%s flag=%d", __get_str(name), __entry->flag)
);

DEFINE_EVENT(regmap_bool, regmap_cache_only,
	TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag));
DEFINE_EVENT(regmap_bool, regmap_cache_bypass,
	TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag));

// Nothing but the map is recorded, since completion is waited for per map and not per register.
DECLARE_EVENT_CLASS(regmap_async,
	TP_PROTO(struct regmap *map),
	TP_ARGS(map),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
	),
	TP_printk("%s", __get_str(name))
);

DEFINE_EVENT(regmap_async, regmap_async_io_complete, TP_PROTO(struct regmap *map), TP_ARGS(map));
// Start and done bracket the wait for a map's outstanding asynchronous work.
DEFINE_EVENT(regmap_async, regmap_async_complete_start, TP_PROTO(struct regmap *map), TP_ARGS(map));
DEFINE_EVENT(regmap_async, regmap_async_complete_done, TP_PROTO(struct regmap *map), TP_ARGS(map));

// The bounds are printed in decimal, unlike the registers of the other events: 0x10 to 0x1f reads
// "16-31" and must be converted before comparing it with a regmap_reg line.
TRACE_EVENT(regcache_drop_region,
	TP_PROTO(struct regmap *map, unsigned int from, unsigned int to),
	TP_ARGS(map, from, to),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, from)
		__field(unsigned int, to)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->from = from;
		__entry->to = to;
	),
	TP_printk("%s %u-%u", __get_str(name), __entry->from,
		  __entry->to)
);

#endif // _TRACE_REGMAP_H

#include <trace/define_trace.h>
