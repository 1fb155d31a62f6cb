// The scheduler's tracepoints: a task switched in for another, and a task woken (or started for
// the first time after fork). Probes run in scheduler context with the run-queue lock held.
#pragma once
#include <norvo/tracepoint.h>

struct task_struct;

DECLARE_TRACE(sched_switch, TP_PROTO(struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(prev, next));
DECLARE_TRACE(sched_wakeup, TP_PROTO(struct task_struct *p, int success), TP_ARGS(p, success));
DECLARE_TRACE(sched_wakeup_new, TP_PROTO(struct task_struct *p, int success), TP_ARGS(p, success));
