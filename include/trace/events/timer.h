// Timers of the wheel and high-resolution timers: set up, armed, run and removed; interval
// timers changed and expired; the tick's stop attempts.
#undef TRACE_SYSTEM
// Traces the life of the two kinds of kernel timer, and beside them interval timers and the tick.
// Events that need just the timer's address share a class, while those that arm or run a timer
// also record its callback and times. A reader follows one timer by matching its address across
// records, and gets a callback's running time from the entry and exit pair.
#define TRACE_SYSTEM timer

#if !defined(_TRACE_TIMER_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_TIMER_H

#include <norvo/tracepoint.h>
#include <norvo/hrtimer.h>
#include <norvo/timer.h>
#include <norvo/time.h>

// hrtimer_init's format compares against this name, so its value is exported for tools that parse
// the format text. HRTIMER_MODE_REL appears there just as a string and needs no export.
TRACE_DEFINE_ENUM(HRTIMER_MODE_ABS);

// Stores the address without reading through it, so an event of this class can fire even when the
// timer's memory is no longer valid.
DECLARE_EVENT_CLASS(timer_class,
	TP_PROTO(struct timer_list *timer),
	TP_ARGS(timer),
	TP_STRUCT__entry(
		__field(void *, timer)
	),
	TP_fast_assign(
		__entry->timer = timer;
	),
	TP_printk("timer=%p", __entry->timer)
);

// Fires with the address alone; the callback is first recorded by timer_start.
DEFINE_EVENT(timer_class, timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));

// The timeout is the signed difference of two jiffies values, so a timer armed in the past shows
// as negative: expires 1050 at jiffies 1000 prints 50, and expires 990 prints -10.
TRACE_EVENT(timer_start,
	TP_PROTO(struct timer_list *timer, unsigned long expires),
	TP_ARGS(timer, expires),
	TP_STRUCT__entry(
		__field(void *, timer)
		__field(void *, function)
		__field(unsigned long, expires)
		__field(unsigned long, now)
	),
	TP_fast_assign(
		__entry->timer = timer;
		__entry->function = (void *)timer->function;
		__entry->expires = expires;
		__entry->now = jiffies;
	),
	TP_printk("timer=%p function=%pf expires=%lu [timeout=%ld]",
		  __entry->timer, __entry->function, __entry->expires,
		  (long)__entry->expires - (long)__entry->now)
);

// Reads timer->function, so it has to fire while the timer is still valid, before the callback can
// free it.
TRACE_EVENT(timer_expire_entry,
	TP_PROTO(struct timer_list *timer),
	TP_ARGS(timer),
	TP_STRUCT__entry(
		__field(void *, timer)
		__field(unsigned long, now)
		__field(void *, function)
	),
	TP_fast_assign(
		__entry->timer = timer;
		__entry->now = jiffies;
		__entry->function = (void *)timer->function;
	),
	TP_printk("timer=%p function=%pf now=%lu", __entry->timer, __entry->function, __entry->now)
);

// The callback may have freed the timer by now, which the class allows for. The function is found
// in the matching entry record.
DEFINE_EVENT(timer_class, timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));
DEFINE_EVENT(timer_class, timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));

// Clock and mode are stored as numbers and turned into names when printed.
TRACE_EVENT(hrtimer_init,
	TP_PROTO(struct hrtimer *hrtimer, clockid_t clockid, enum hrtimer_mode mode),
	TP_ARGS(hrtimer, clockid, mode),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(clockid_t, clockid)
		__field(enum hrtimer_mode, mode)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->clockid = clockid;
		__entry->mode = mode;
	),
	TP_printk("hrtimer=%p clockid=%s mode=%s", __entry->hrtimer,
		  __entry->clockid == CLOCK_REALTIME ? "CLOCK_REALTIME" : "CLOCK_MONOTONIC",
		  __entry->mode == HRTIMER_MODE_ABS ? "HRTIMER_MODE_ABS" : "HRTIMER_MODE_REL")
);

// softexpires is the earliest time the timer may run and expires the latest it should; the gap is
// the slack that lets expiries be grouped.
TRACE_EVENT(hrtimer_start,
	TP_PROTO(struct hrtimer *hrtimer),
	TP_ARGS(hrtimer),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(void *, function)
		__field(s64, expires)
		__field(s64, softexpires)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->function = (void *)hrtimer->function;
		__entry->expires = hrtimer_get_expires(hrtimer);
		__entry->softexpires = hrtimer->_softexpires;
	),
	TP_printk("hrtimer=%p function=%pf expires=%llu softexpires=%llu", __entry->hrtimer,
		  __entry->function, (unsigned long long)__entry->expires,
		  (unsigned long long)__entry->softexpires)
);

// now is passed in by the caller, unlike timer_expire_entry, which reads jiffies itself.
TRACE_EVENT(hrtimer_expire_entry,
	TP_PROTO(struct hrtimer *hrtimer, s64 now),
	TP_ARGS(hrtimer, now),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(s64, now)
		__field(void *, function)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->now = now;
		__entry->function = (void *)hrtimer->function;
	),
	TP_printk("hrtimer=%p function=%pf now=%llu", __entry->hrtimer, __entry->function,
		  (unsigned long long)__entry->now)
);

// As with timer_class, the pointer is stored and never followed.
DECLARE_EVENT_CLASS(hrtimer_class,
	TP_PROTO(struct hrtimer *hrtimer),
	TP_ARGS(hrtimer),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
	),
	TP_printk("hrtimer=%p", __entry->hrtimer)
);

// Pairs with hrtimer_expire_entry through the address.
DEFINE_EVENT(hrtimer_class, hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer),
	     TP_ARGS(hrtimer));
DEFINE_EVENT(hrtimer_class, hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer));

// Seconds and microseconds arrive as separate numbers, so the event doesn't depend on the layout
// of a time structure.
TRACE_EVENT(itimer_state,
	TP_PROTO(int which, long value_sec, long value_usec, long interval_sec,
		 long interval_usec, unsigned long long expires),
	TP_ARGS(which, value_sec, value_usec, interval_sec, interval_usec, expires),
	TP_STRUCT__entry(
		__field(int, which)
		__field(unsigned long long, expires)
		__field(long, value_sec)
		__field(long, value_usec)
		__field(long, interval_sec)
		__field(long, interval_usec)
	),
	TP_fast_assign(
		__entry->which = which;
		__entry->expires = expires;
		__entry->value_sec = value_sec;
		__entry->value_usec = value_usec;
		__entry->interval_sec = interval_sec;
		__entry->interval_usec = interval_usec;
	),
	TP_printk("which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld",
		  __entry->which, __entry->expires, __entry->value_sec, __entry->value_usec,
		  __entry->interval_sec, __entry->interval_usec)
);

// pid is stored as a number, so no task has to exist when the record is printed.
TRACE_EVENT(itimer_expire,
	TP_PROTO(int which, pid_t pid, unsigned long long now),
	TP_ARGS(which, pid, now),
	TP_STRUCT__entry(
		__field(int, which)
		__field(pid_t, pid)
		__field(unsigned long long, now)
	),
	TP_fast_assign(
		__entry->which = which;
		__entry->pid = pid;
		__entry->now = now;
	),
	TP_printk("which=%d pid=%d now=%llu", __entry->which, (int)__entry->pid, __entry->now)
);

// Just the pointer to the message is stored, not its text. The string must therefore outlive the
// trace buffer, as a literal does.
TRACE_EVENT(tick_stop,
	TP_PROTO(int success, const char *error_msg),
	TP_ARGS(success, error_msg),
	TP_STRUCT__entry(
		__field(int, success)
		__field(const char *, msg)
	),
	TP_fast_assign(
		__entry->success = success;
		__entry->msg = error_msg;
	),
	TP_printk("success=%s msg=%s", __entry->success ? "yes" : "no", __entry->msg)
);

#endif // _TRACE_TIMER_H

#include <trace/define_trace.h>
