// A timer's set-up in line, for the few places that set up several timers for every connection
// they make; the rest call init_timer_key, whose body this is. Kept apart from timer.h, which the
// timer events' header itself includes.
#pragma once
#include <norvo/timer.h>
#include <asm/percpu.h>
#include <trace/events/timer.h>

extern "C" {
DECLARE_PER_CPU(struct tvec_base *, tvec_bases);
}

// A new timer belongs to the wheel of the CPU that sets it up; the flags sit in the base's low
// bits. A set-up of several timers reads the CPU's wheel once and hands it to each: the trace
// point between them would otherwise have it read again for every timer.
static __always_inline void __init_timer_on_base(struct timer_list *timer, struct tvec_base *base,
						 unsigned int flags)
{
	timer->entry.next = NULL;
	timer->base = (struct tvec_base *)((unsigned long)base | flags);
	timer->slack = -1;
	// Without a site the statistics read neither the arming task's name nor its pid.
	timer->start_site = NULL;
	trace_timer_init(timer);
}

static __always_inline void __init_timer_inline(struct timer_list *timer, unsigned int flags)
{
	__init_timer_on_base(timer, raw_cpu_read(tvec_bases), flags);
}

static __always_inline void setup_timer_on_base(struct timer_list *timer, struct tvec_base *base,
						void (*function)(unsigned long), unsigned long data)
{
	timer->function = function;
	timer->data = data;
	__init_timer_on_base(timer, base, 0);
}

static __always_inline void setup_timer_inline(struct timer_list *timer,
					       void (*function)(unsigned long), unsigned long data)
{
	timer->function = function;
	timer->data = data;
	__init_timer_inline(timer, 0);
}

// For a timer in memory just cleared (a new socket's): the fields that stay zero are not
// written again.
static __always_inline void init_cleared_timer_on_base(struct timer_list *timer,
						       struct tvec_base *base)
{
	timer->base = base;
	timer->slack = -1;
	trace_timer_init(timer);
}

static __always_inline void init_cleared_timer_inline(struct timer_list *timer)
{
	init_cleared_timer_on_base(timer, raw_cpu_read(tvec_bases));
}

static __always_inline void setup_cleared_timer_on_base(struct timer_list *timer,
							struct tvec_base *base,
							void (*function)(unsigned long),
							unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_cleared_timer_on_base(timer, base);
}

static __always_inline void setup_cleared_timer_inline(struct timer_list *timer,
						       void (*function)(unsigned long),
						       unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_cleared_timer_inline(timer);
}
