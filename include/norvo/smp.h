// CPU numbers and cross-CPU function calls: which CPU runs the caller, pinning the caller to it,
// and running a function on other CPUs from their function-call IPI.
#pragma once
#include <norvo/compiler.h>
#include <norvo/types.h>
#include <norvo/llist.h>
#include <norvo/preempt.h>
#include <norvo/cpumask.h>
#include <norvo/gfp.h>
#include <asm/smp.h>

// The caller must keep the answer valid, i.e. not migrate (preemption or interrupts off).
#define smp_processor_id() raw_smp_processor_id()

// Pins the caller to its CPU until put_cpu().
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

typedef void (*smp_call_func_t)(void *info);

enum {
	CSD_FLAG_LOCK = 0x01,
	CSD_FLAG_SYNCHRONOUS = 0x02,
};

struct call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};

extern "C" {
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
			    bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
		      bool wait, gfp_t gfp_flags);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
void generic_smp_call_function_single_interrupt(void);
#define generic_smp_call_function_interrupt generic_smp_call_function_single_interrupt
void call_function_init(void);

void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
}
