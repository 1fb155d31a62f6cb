// The CPU stopper: a per-CPU thread in the highest scheduling class that runs queued functions
// ahead of everything else on its CPU, and stop-machine on top of it, which runs a function
// while every online CPU spins with interrupts disabled.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;
};

extern "C" {
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// The stopper of a CPU going down parks itself from inside the take-down function.
void stop_machine_park(unsigned int cpu);
}
