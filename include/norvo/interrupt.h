// Registering interrupt handlers on an interrupt line: actions, request flags, requesting and
// freeing, nested disable/enable and the affinity and wake-up controls drivers use; softirqs and
// tasklets, the work that interrupt handlers defer.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/bitops.h>
#include <norvo/cpumask.h>
#include <norvo/irq.h>
#include <norvo/hardirq.h>
#include <norvo/bottom_half.h>
#include <norvo/kref.h>
#include <norvo/workqueue_types.h>
#include <asm/atomic.h>
#include <asm/barrier.h>
#include <asm/percpu.h>
#include <asm/hw_irq.h>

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

struct device;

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

// Told, from the system work queue, of every change of a line's affinity. The owner allocates it
// and frees it in release, which runs when the last reference goes (the interrupt layer holds
// one while a notification is queued).
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	void (*release)(struct kref *ref);
};
// NULL unregisters; may sleep.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

void suspend_device_irqs(void);
void resume_device_irqs(void);

// One step of /proc/interrupts (v points to the position), and the architecture's rows after
// the last line.
int show_interrupts(struct seq_file *p, void *v);
int arch_show_interrupts(struct seq_file *p, int prec);
// Makes /proc/irq and the directories of the lines that exist; once, during start-up.
void init_irq_proc(void);

unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// Requests tied to a device: the line is freed when the device's resources are released (its
// driver unbinds, or its probe fails).
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
			      void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
}

static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request_threaded_irq(dev, irq, handler, NULL, irqflags, devname, dev_id);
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

// ---- Softirqs ----
//
// Ten fixed vectors, run in this order within one pass. The pending word of a CPU is the first
// field of its irq_stat; only its own CPU changes it, with interrupts disabled.
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ = 1,
	NET_TX_SOFTIRQ = 2,
	NET_RX_SOFTIRQ = 3,
	BLOCK_SOFTIRQ = 4,
	BLOCK_IOPOLL_SOFTIRQ = 5,
	TASKLET_SOFTIRQ = 6,
	SCHED_SOFTIRQ = 7,
	HRTIMER_SOFTIRQ = 8,
	RCU_SOFTIRQ = 9,
	NR_SOFTIRQS = 10,
};

struct softirq_action {
	void (*action)(struct softirq_action *);
};

struct task_struct;
struct notifier_block;

#define local_softirq_pending() this_cpu_read(irq_stat.__softirq_pending)
#define set_softirq_pending(x) this_cpu_write(irq_stat.__softirq_pending, (x))
#define or_softirq_pending(x) this_cpu_write(irq_stat.__softirq_pending, local_softirq_pending() | (x))

extern "C" {
extern const char *const softirq_to_name[NR_SOFTIRQS];
extern struct softirq_action softirq_vec[NR_SOFTIRQS];
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
// The CPU hot-plug callback that moves a dead CPU's tasklets to the CPU that handles its death.
extern struct notifier_block softirq_cpu_nfb;

void open_softirq(int nr, void (*action)(struct softirq_action *));
void softirq_init(void);
// Interrupts must be off.
void __raise_softirq_irqoff(unsigned int nr);
// Interrupts must be off; outside interrupt context also wakes this CPU's ksoftirqd.
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
// Runs pending softirqs unless in interrupt context (they run at its end then).
void do_softirq(void);
// The processing loop; entered and left with interrupts disabled.
void __do_softirq(void);
}

static __always_inline struct task_struct *this_cpu_ksoftirqd(void)
{
	return this_cpu_read(ksoftirqd);
}

// ---- Tasklets ----
//
// A tasklet runs on one CPU at a time and at most once per scheduling: SCHED is set while it is
// queued (or about to run), RUN while its function runs. `count` disables it while non-zero; a
// disabled tasklet stays queued and is retried each pass. The caller owns the memory.
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long);
	unsigned long data;
};

#define DECLARE_TASKLET(name, func, data) \
	struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(0), func, data }
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(1), func, data }

enum {
	TASKLET_STATE_SCHED = 0,
	TASKLET_STATE_RUN = 1,
};

extern "C" {
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
}

static __always_inline int tasklet_trylock(struct tasklet_struct *t)
{
	return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}

static __always_inline void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

static __always_inline void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		barrier();
}

static __always_inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static __always_inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

// Interrupts must be off: queues at the head of the high list without waking ksoftirqd.
static __always_inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule_first(t);
}

static __always_inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}

// Disables and waits until the function is not running on any CPU.
static __always_inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

static __always_inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
