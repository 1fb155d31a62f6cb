// What the files of the generic interrupt layer share and nothing outside it may use: the size of
// the number space, the settings and state accessors, and the internal steps of the flow, request,
// spurious, power-management and /proc code.
#pragma once
#include <norvo/irqdesc.h>
#include <norvo/irqdomain.h>
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <norvo/bug.h>

// Interrupt numbers: the static count plus room for dynamically allocated lines.
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)
static_assert(IRQ_BITMAP_BITS == 10500, "interrupt number space");

#define istate core_internal_state__do_not_mess_with_it

// Top bit of threads_handled_last: the spurious check of a threaded line is deferred by one
// interrupt.
#define SPURIOUS_DEFERRED 0x80000000

extern "C" {
extern bool noirqdebug;
extern int irqfixup;
extern struct irqaction chained_action;

// Chip wrappers; all with desc->lock held.
int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void mask_ack_irq(struct irq_desc *desc);

void check_irq_resend(struct irq_desc *desc, unsigned int irq);
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
void __disable_irq(struct irq_desc *desc, unsigned int irq);
void __enable_irq(struct irq_desc *desc, unsigned int irq);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
bool irq_wait_for_poll(struct irq_desc *desc);
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);

// Interrupt threads of actions with a threaded handler.
int irq_setup_thread(struct irqaction *action, unsigned int irq);
void irq_start_thread(struct irqaction *action);
void irq_stop_thread(struct irqaction *action);
void irq_init_thread_waiters(struct irq_desc *desc);
void irq_wait_for_threads(struct irq_desc *desc);
bool irq_thread_exiting(struct task_struct *t);
void irq_thread_wake(struct task_struct *t);

// Affinity and power management.
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask);
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
bool irq_pm_check_wakeup(struct irq_desc *desc);
int irq_set_irq_wake_real(struct irq_desc *desc, unsigned int on);
void resume_irqs(bool want_early);
// The early resume pass, run from the system-core resume hook.
void irq_pm_syscore_resume(void);

// The /proc side: the per-interrupt directories and files.
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);

// Renderers and parsers of the /proc/irq files (the entries call them with their line).
int irq_affinity_show(struct seq_file *m, unsigned int irq, bool list);
int irq_affinity_hint_show(struct seq_file *m, unsigned int irq);
int irq_node_show(struct seq_file *m, unsigned int irq);
int irq_spurious_show(struct seq_file *m, unsigned int irq);
int irq_default_affinity_show(struct seq_file *m);
ssize_t irq_affinity_write(unsigned int irq, bool list, const char __user *buffer, size_t count);
ssize_t irq_default_affinity_write(const char __user *buffer, size_t count);
extern int no_irq_affinity;

// The generic chips of a domain that goes away: off the list of chips, and freed.
void irq_domain_free_generic_chips(struct irq_domain *d);

// The spurious poller's timer function; `data` is unused.
void poll_spurious_irqs(unsigned long data);
// Its timer, armed when a line is disabled as spurious.
extern struct timer_list poll_spurious_irq_timer;
}

// ---- settings (status_use_accessors) ----

static inline unsigned int irq_settings_get_trigger_mask(struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}

static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, unsigned int mask)
{
	desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
	desc->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}

static inline void irq_settings_clr_and_set(struct irq_desc *desc, unsigned int clr,
					    unsigned int set)
{
	desc->status_use_accessors &= ~(clr & IRQF_MODIFY_MASK);
	desc->status_use_accessors |= (set & IRQF_MODIFY_MASK);
}

static inline bool irq_settings_test(const struct irq_desc *desc, unsigned int bit)
{
	return desc->status_use_accessors & bit;
}

static inline void irq_settings_set(struct irq_desc *desc, unsigned int bit)
{
	desc->status_use_accessors |= bit;
}

static inline void irq_settings_clr(struct irq_desc *desc, unsigned int bit)
{
	desc->status_use_accessors &= ~bit;
}

static inline bool irq_settings_is_per_cpu_devid(const struct irq_desc *desc)
{
	return irq_settings_test(desc, IRQ_PER_CPU_DEVID);
}

// ---- irq_data state ----

static inline void irqd_set(struct irq_data *d, unsigned int bits)
{
	d->state_use_accessors |= bits;
}

static inline void irqd_clear(struct irq_data *d, unsigned int bits)
{
	d->state_use_accessors &= ~bits;
}

static inline bool irqd_has_set(const struct irq_data *d, unsigned int bits)
{
	return d->state_use_accessors & bits;
}

// ---- locked descriptor lookup ----

static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags,
						    unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}

static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, true);
}

static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags,
						 unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}

static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, false);
}

static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (unlikely(desc->irq_data.chip->irq_bus_lock))
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (unlikely(desc->irq_data.chip->irq_bus_sync_unlock))
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}
