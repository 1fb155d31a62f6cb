// The scheduler's tracepoints (a task switched in for another, a task woken or started for the
// first time after fork, and the rest of its events). Probes run in scheduler context, some with
// the run-queue lock held.
#pragma once
#include <trace/events/sched.h>
