// Registering interrupt handlers on an interrupt line: actions, request flags, requesting and
// freeing, nested disable/enable and the affinity and wake-up controls drivers use.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/irq.h>
#include <asm/percpu.h>

struct task_struct;
struct proc_dir_entry;
struct seq_file;

enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};
typedef enum irqreturn irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

// Request flags: the low four bits are an IRQ_TYPE_* trigger type.
#define IRQREQ_TRIGGER_MASK 0x0000000f
#define IRQREQ_SHARED 0x00000080
#define IRQREQ_PROBE_SHARED 0x00000100
#define IRQREQ_TIMER 0x00000200
#define IRQREQ_PERCPU 0x00000400
#define IRQREQ_NOBALANCING 0x00000800
#define IRQREQ_IRQPOLL 0x00001000
#define IRQREQ_ONESHOT 0x00002000
#define IRQREQ_NO_SUSPEND 0x00004000
#define IRQREQ_FORCE_RESUME 0x00008000
#define IRQREQ_NO_THREAD 0x00010000
#define IRQREQ_EARLY_RESUME 0x00020000
#define IRQREQ_COND_SUSPEND 0x00040000

// The same flags under their older short names, which drivers and the timer code use.
#define IRQF_TRIGGER_MASK IRQREQ_TRIGGER_MASK
#define IRQF_SHARED IRQREQ_SHARED
#define IRQF_PROBE_SHARED IRQREQ_PROBE_SHARED
#define IRQF_TIMER IRQREQ_TIMER
#define IRQF_PERCPU IRQREQ_PERCPU
#define IRQF_NOBALANCING IRQREQ_NOBALANCING
#define IRQF_IRQPOLL IRQREQ_IRQPOLL
#define IRQF_ONESHOT IRQREQ_ONESHOT
#define IRQF_NO_SUSPEND IRQREQ_NO_SUSPEND
#define IRQF_FORCE_RESUME IRQREQ_FORCE_RESUME
#define IRQF_NO_THREAD IRQREQ_NO_THREAD
#define IRQF_EARLY_RESUME IRQREQ_EARLY_RESUME
#define IRQF_COND_SUSPEND IRQREQ_COND_SUSPEND

// Bit numbers of irqaction.thread_flags, changed with atomic bit operations.
#define IRQTF_RUNTHREAD 0
#define IRQTF_WARNED 1
#define IRQTF_AFFINITY 2
#define IRQTF_FORCED_THREAD 3

// Results of request_any_context_irq besides a negative error.
#define IRQC_IS_HARDIRQ 0
#define IRQC_IS_NESTED 1

// One registered handler of a line; a shared line chains them through `next`.
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void __percpu *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

extern "C" {
extern bool force_irqthreads;

irqreturn_t no_action(int cpl, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
		       void __percpu *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void __percpu *dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void irq_wake_thread(unsigned int irq, void *dev_id);

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);

int irq_can_set_affinity(unsigned int irq);
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);

void suspend_device_irqs(void);
void resume_device_irqs(void);

// One step of /proc/interrupts (v points to the position), and the architecture's rows after
// the last line.
int show_interrupts(struct seq_file *p, void *v);
int arch_show_interrupts(struct seq_file *p, int prec);

unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
}

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, NULL, flags, name, dev);
}

// Routes the line to mask (applied at once or at the line's next interrupt).
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}

// The same, even to CPUs that are not online yet (CPU bring-up).
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}

static inline int enable_irq_wake(unsigned int irq)
{
	return irq_set_irq_wake(irq, 1);
}

static inline int disable_irq_wake(unsigned int irq)
{
	return irq_set_irq_wake(irq, 0);
}
