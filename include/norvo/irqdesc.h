// The descriptor of one interrupt line: its controller state (irq_data), flow handler, chain of
// actions, enable/disable bookkeeping, spurious-interrupt counters and per-CPU statistics.
//
// `lock` (a raw spin lock, taken with interrupts off) protects every field except the per-CPU
// counts (each CPU increments its own) and the action chain while IRQD_IRQ_INPROGRESS is set (the
// flow handler walks it without the lock; removal waits for the bit to clear).
#pragma once
#include <norvo/irq.h>
#include <norvo/irqnr.h>
#include <norvo/interrupt.h>
#include <norvo/spinlock.h>
#include <norvo/atomic.h>
#include <norvo/percpu.h>
#include <norvo/memblock.h>

struct proc_dir_entry;
struct irq_affinity_notify;

struct irq_desc {
	struct irq_data irq_data;
	unsigned int __percpu *kstat_irqs;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	// The core state (IRQS_* bits), istate for short.
	unsigned int core_internal_state__do_not_mess_with_it;
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	struct cpumask pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	int parent_irq;
	struct module *owner;
	const char *name;
} __aligned(SMP_CACHE_BYTES);

static_assert(__builtin_offsetof(struct irq_desc, irq_data) == 0,
	      "irq_data and irq_desc pointers are interchangeable");

// Core state bits (istate).
#define IRQS_AUTODETECT 0x00000001
#define IRQS_SPURIOUS_DISABLED 0x00000002
#define IRQS_POLL_INPROGRESS 0x00000008
#define IRQS_ONESHOT 0x00000020
#define IRQS_REPLAY 0x00000040
#define IRQS_WAITING 0x00000080
#define IRQS_PENDING 0x00000200
#define IRQS_SUSPENDED 0x00000800

// The check argument of __irq_get_desc_lock: test the per-CPU-device setting (bit 0), and which
// answer is wanted (bit 1 set: a per-CPU-device line).
#define _IRQ_DESC_CHECK (1 << 0)
#define _IRQ_DESC_PERCPU (1 << 1)
#define IRQ_GET_DESC_CHECK_GLOBAL (_IRQ_DESC_CHECK)
#define IRQ_GET_DESC_CHECK_PERCPU (_IRQ_DESC_CHECK | _IRQ_DESC_PERCPU)

extern "C" {
extern struct cpumask irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
int early_irq_init(void);

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

void irq_lock_sparse(void);
void irq_unlock_sparse(void);

void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
irqreturn_t handle_irq_event(struct irq_desc *desc);
}

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return (struct irq_desc *)data;
}

static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	desc->handle_irq(irq, desc);
}

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}

static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}

static inline void *irq_desc_get_chip_data(struct irq_desc *desc)
{
	return desc->irq_data.chip_data;
}

static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->irq_data.handler_data;
}

static inline int irq_desc_has_action(struct irq_desc *desc)
{
	return desc->action != NULL;
}

static inline int irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action != NULL;
}

static inline void __irq_set_handler_locked(unsigned int irq, irq_flow_handler_t handler)
{
	irq_to_desc(irq)->handle_irq = handler;
}

static inline int irq_balancing_disabled(unsigned int irq)
{
	return irq_to_desc(irq)->status_use_accessors & IRQ_NO_BALANCING;
}

static inline int irq_is_percpu(unsigned int irq)
{
	return irq_to_desc(irq)->status_use_accessors & IRQ_PER_CPU;
}

// Counts one interrupt of the line on this CPU; the flow handlers run with interrupts off.
static inline void kstat_incr_irqs_this_cpu(unsigned int, struct irq_desc *desc)
{
	__this_cpu_inc(*desc->kstat_irqs);
}
