// The CPU stopper: a per-CPU highest-priority thread that runs queued functions, and
// stop-machine built on it.
#pragma once
#include <norvo/list.h>
#include <norvo/types.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;
};

extern "C" {
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf);
}
