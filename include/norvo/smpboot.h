// Per-CPU hot-plug threads: a subsystem describes a thread it wants on every online CPU, and the
// core creates, parks, unparks and stops them as CPUs come and go.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store;	// per-CPU: each CPU's thread
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	void (*pre_unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};

extern "C" {
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);
void smpboot_thread_init(void);
}
