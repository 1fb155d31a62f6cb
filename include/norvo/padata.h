// Parallel data processing: an instance spreads submitted objects over a set of CPUs for their
// expensive step and hands them back, in submission order, to a serial callback on a chosen CPU.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/cpumask.h>
#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/notifier.h>
#include <norvo/spinlock.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>

// Mask kinds for the configuration interfaces and the change notification.
enum {
	PADATA_CPU_SERIAL = 0x01,
	PADATA_CPU_PARALLEL = 0x02,
};

// Instance flags.
enum {
	PADATA_INIT = 1,
	PADATA_RESET = 2,
	PADATA_INVALID = 4,
};

// Objects inside one instance at most, from submission to the end of their serial callback.
enum { MAX_OBJ_NUM = 1000 };

struct parallel_data;

// Embedded by the user in each object. The last two fields are the instance's own: the parallel
// CPU the object was given, whose reorder list it goes back to wherever its parallel step ran,
// and its sequence number, which keeps each reorder list sorted.
struct padata_priv {
	struct list_head list;
	struct parallel_data *pd;
	int cb_cpu;
	int info;
	void (*parallel)(struct padata_priv *padata);
	void (*serial)(struct padata_priv *padata);
	int cpu;
	unsigned int seq_nr;
};

struct padata_cpumask {
	cpumask_var_t pcpu;
	cpumask_var_t cbcpu;
};

struct padata_list {
	struct list_head list;
	spinlock_t lock;
};

struct padata_parallel_queue {
	struct padata_list parallel;
	struct padata_list reorder;
	struct parallel_data *pd;
	struct work_struct work;
	atomic_t num_obj;
	int cpu_index;
};

struct padata_serial_queue {
	struct padata_list serial;
	struct work_struct work;
	struct parallel_data *pd;
};

// One configuration: replaced as a whole when the CPU sets change, never edited in place.
// Keys: (c) fixed once built; (a) atomic; (l) under `lock`.
struct parallel_data {
	struct padata_instance *pinst;			// (c)
	struct padata_parallel_queue __percpu *pqueue; // (c) lists under their own locks
	struct padata_serial_queue __percpu *squeue;	// (c) lists under their own locks
	atomic_t reorder_objects;			// (a)
	atomic_t refcnt;				// (a)
	atomic_t seq_nr;				// (a)
	struct padata_cpumask cpumask;			// (c) effective masks
	spinlock_t lock;
	unsigned int processed;				// (l)
	struct timer_list timer;
};

// Keys: (c) fixed once allocated; (m) changed under `lock` with hot-plug held off; (r) RCU.
struct padata_instance {
	struct notifier_block cpu_notifier;		// (c)
	struct workqueue_struct *wq;			// (c)
	struct parallel_data __rcu *pd;			// (m) (r)
	struct padata_cpumask cpumask;			// (m) configured masks
	struct blocking_notifier_head cpumask_change_notifier;
	struct kobject kobj;
	struct mutex lock;
	u8 flags;					// (m) read without the lock by submitters
};

extern "C" {
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq);
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
				     const struct cpumask *cbcpumask);
void padata_free(struct padata_instance *pinst);
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask);
int padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask,
			cpumask_var_t cbcpumask);
int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_start(struct padata_instance *pinst);
void padata_stop(struct padata_instance *pinst);
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst,
				       struct notifier_block *nblock);
}
