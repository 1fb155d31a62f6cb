// CPU hot-plug: the notifier chain of CPU events, bringing CPUs up and taking them down, holding
// hot-plug off while walking the online CPUs, and the state handshake with a dying CPU.
#pragma once
#include <norvo/types.h>
#include <norvo/notifier.h>
#include <norvo/cpumask.h>

struct task_struct;

// CPU events; with CPU_TASKS_FROZEN added, the variant sent while tasks are frozen for suspend.
enum {
	CPU_ONLINE = 0x0002,
	CPU_UP_PREPARE = 0x0003,
	CPU_UP_CANCELED = 0x0004,
	CPU_DOWN_PREPARE = 0x0005,
	CPU_DOWN_FAILED = 0x0006,
	CPU_DEAD = 0x0007,
	CPU_DYING = 0x0008,
	CPU_POST_DEAD = 0x0009,
	CPU_STARTING = 0x000A,
	CPU_DYING_IDLE = 0x000B,
	CPU_BROKEN = 0x000C,
	CPU_TASKS_FROZEN = 0x0010,
	// Hot-plug state only: the CPU died after its death had timed out.
	CPU_DEAD_FROZEN = CPU_DEAD | CPU_TASKS_FROZEN,
};

// The idle loop's starting state for a CPU brought online.
enum { CPUHP_ONLINE = 0 };

// Priorities of the callbacks this subsystem and its users register.
enum {
	CPU_PRI_SMPBOOT = 9,
	CPU_PRI_WORKQUEUE_UP = 5,
	CPU_PRI_SOFTIRQ = 0,
	CPU_PRI_WORKQUEUE_DOWN = -5,
};

struct bus_type;

extern "C" {
extern unsigned int setup_max_cpus;
// The "cpu" subsystem (/sys/devices/system/cpu), for interfaces on every CPU device.
extern struct bus_type cpu_subsys;
extern unsigned long frozen_cpus_bits[1];

int register_cpu_notifier(struct notifier_block *nb);
int __register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);
int cpu_notify(unsigned long val, void *v);
int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls);
void cpu_notify_nofail(unsigned long val, void *v);
void notify_cpu_starting(unsigned int cpu);

void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void get_online_cpus(void);
bool try_get_online_cpus(void);
void put_online_cpus(void);
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);
void clear_tasks_mm_cpumask(int cpu);

int cpu_report_state(int cpu);
int cpu_check_up_prepare(unsigned int cpu);
void cpu_set_state_online(unsigned int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void init_cpu_present(const struct cpumask *src);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

// The generic bring-up at boot (process 1) and its idle-task pool.
void smp_init(void);
void idle_threads_init(void);
void idle_thread_set_boot_cpu(void);
struct task_struct *idle_thread_get(unsigned int cpu);
struct task_struct *fork_idle(int cpu);

// The dying CPU's idle loop: leave the scheduler, report, and never return.
void cpu_die_idle(void);
// The architecture parks an offline CPU here; it is restarted from scratch, never returning.
void arch_cpu_idle_dead(void);
// The dying CPU's idle task lets go of its borrowed address space.
void idle_task_exit(void);
}

#define cpu_notifier(fn, pri)                                                                     \
	do {                                                                                      \
		static struct notifier_block fn##_nb = { .notifier_call = fn, .priority = pri }; \
		register_cpu_notifier(&fn##_nb);                                                  \
	} while (0)
