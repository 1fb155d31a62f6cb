// Requesting and freeing lines: installing an action (sharing rules, trigger programming,
// start-up), removing it, the nested disable/enable counts, synchronisation with running handlers,
// the per-CPU-device variants, and the affinity and wake-up controls of a line.
//
// Requests and frees run in process context; the chain is changed under desc->lock with
// interrupts off, and inside the controller's bus lock (irq_bus_lock is always taken outside
// desc->lock). A removed action is freed only after synchronize_irq, so a flow handler that walks
// the chain without the lock never sees it freed.
#include "internals.h"
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <norvo/preempt.h>
#include <norvo/workqueue.h>
#include <asm/processor.h>

#undef pr_fmt
// Every pr_err, pr_warn and pr_debug format string below is prefixed with "genirq: " through this
// macro.
#define pr_fmt(fmt) "genirq: " fmt

// Read at each installation, so setting it affects actions installed afterwards and leaves those
// already on a chain as they are.
bool force_irqthreads;

// The argument is ignored: the mere presence of the parameter turns forced threading on.
static int __init setup_forced_irqthreads(char *)
{
	force_irqthreads = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// ---- waiting for running handlers ----

static void __synchronize_hardirq(struct irq_desc *desc)
{
	bool inprogress;

	do {
		unsigned long flags;

		// Spin without the lock first: the handler's CPU needs it to finish.
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		// The flag read without the lock says nothing about ordering. Reading it again under
		// desc->lock makes the handler's earlier writes visible along with the cleared flag. If
		// the line has gone into progress again meanwhile, the loop starts over.
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

// Waits for the hard handler only. False means that a handler thread is still active; a number
// without descriptor gives true, since nothing can be running there. The caller must not hold
// anything the handler needs, or the wait does not end.
bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc) {
		__synchronize_hardirq(desc);
		return !atomic_read(&desc->threads_active);
	}
	return true;
}

// The order of the two waits matters: a hard handler may still wake its thread, so waiting for the
// threads first could miss one woken just afterwards.
void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc) {
		__synchronize_hardirq(desc);
		irq_wait_for_threads(desc);
	}
}

// ---- affinity ----

int irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	// A nonzero result also guarantees that chip and callback exist, which lets setup_affinity
	// call irq_do_set_affinity without checking them again.
	return desc && irqd_can_balance(&desc->irq_data) && desc->irq_data.chip &&
	       desc->irq_data.chip->irq_set_affinity;
}

// The line's threads follow its routing the next time they run.
static void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next)
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

// Calls the controller without testing the callback, so the caller must have done that, and must
// hold desc->lock for the walk over the chain. The three success codes become 0; an error is
// passed on, with the recorded affinity and the threads left alone.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = data->chip->irq_set_affinity(data, mask, force);

	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(&data->affinity, mask);
		[[fallthrough]];
	// With NOCOPY the controller has already updated data->affinity itself, possibly to something
	// other than mask, so copying mask here would overwrite it.
	case IRQ_SET_MASK_OK_NOCOPY:
		irq_set_thread_affinity(desc);
		ret = 0;
		break;
	default:
		break;
	}
	return ret;
}

// The caller holds desc->lock. A return of 0 does not prove that the line has moved: a deferred
// change also counts as success.
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = data->chip;
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = 0;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	if (irqd_can_move_in_process_context(data)) {
		ret = irq_do_set_affinity(data, mask, force);
	} else {
		// Controllers that can only be re-targeted while the line is masked: the flow
		// handler moves the line at its next interrupt.
		irqd_set(data, IRQD_SETAFFINITY_PENDING);
		// Only the latest request survives: a second change before the move overwrites this mask.
		// Until then data->affinity still shows the old routing.
		cpumask_copy(&desc->pending_mask, mask);
	}
	if (desc->affinity_notify) {
		// The reference is taken before the work is queued, because the work may run on another
		// CPU at once and drops that reference when it ends.
		kref_get(&desc->affinity_notify->kref);
		// Already queued: that notification carries its reference and reads the mask late.
		if (!schedule_work(&desc->affinity_notify->work))
			kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
	}
	// A refused change is no choice: the line keeps its routing and the default rule.
	if (!ret)
		irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

// Runs from the workqueue, in process context, some time after the change. Several changes made
// before it runs are reported as one, with the newest mask.
static void irq_affinity_notify(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	struct cpumask mask;
	unsigned long flags;

	if (desc) {
		raw_spin_lock_irqsave(&desc->lock, flags);
		// While a move is pending, the requested mask is reported rather than the routing still in
		// force.
		if (irqd_is_setaffinity_pending(&desc->irq_data))
			cpumask_copy(&mask, &desc->pending_mask);
		else
			cpumask_copy(&mask, &desc->irq_data.affinity);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		// The mask is a private copy, so the callback runs without desc->lock and may sleep or
		// call the locking functions of this file.
		notify->notify(notify, &mask);
	}
	// Drops the reference taken at queueing, even if the descriptor has gone; this may be the last
	// one if the notifier was replaced meanwhile.
	kref_put(&notify->kref, notify->release);
}

// Stands in for a missing release callback, since kref_put needs a function to call when the count
// reaches zero. It frees nothing.
static void irq_affinity_notify_no_release(struct kref *)
{
	WARN(1, "affinity notifier without release\n");
}

// Installs a notifier, or removes the current one when notify is NULL. The initial reference
// belongs to the descriptor and is dropped on replacement. A notifier still in use must not be
// passed again, as its count would restart at 1.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irq_affinity_notify *old_notify;
	unsigned long flags;

	if (!desc)
		return -EINVAL;
	// Set up completely before it is published: once it is in the descriptor, an affinity change
	// on another CPU can queue its work.
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify);
	}

	// irq_set_affinity_locked picks up the notifier and its reference under this same lock, so
	// after the swap no new reference to the old one can be taken there.
	raw_spin_lock_irqsave(&desc->lock, flags);
	old_notify = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	// Work already queued keeps its own reference, so the old notifier's release may run later,
	// from irq_affinity_notify.
	if (old_notify)
		kref_put(&old_notify->kref,
			 old_notify->release ? old_notify->release : irq_affinity_notify_no_release);
	return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_notifier);

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	int ret;

	if (!desc)
		return -EINVAL;
	raw_spin_lock_irqsave(&desc->lock, flags);
	ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	// The pointer is stored, not the mask, so m must stay valid until the hint is cleared with
	// NULL.
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	// Applied after unlocking because __irq_set_affinity takes desc->lock itself. The result is
	// dropped: the hint stands even if the controller refuses the routing.
	if (m)
		__irq_set_affinity(irq, m, false);
	return 0;
}

// The routing a line gets when it is requested: an earlier explicit choice if it still names an
// online CPU, else the default; restricted to the online CPUs of the line's memory node when
// those meet it. Without NUMA a node's CPUs are the online CPUs.
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask)
{
	const struct cpumask *set = &irq_default_affinity;

	// A line that cannot be routed is no error; mask is then left untouched.
	if (!irq_can_set_affinity(irq))
		return 0;
	if (irqd_affinity_was_set(&desc->irq_data)) {
		if (cpumask_intersects(&desc->irq_data.affinity, cpu_online_mask))
			set = &desc->irq_data.affinity;
		else
			irqd_clear(&desc->irq_data, IRQD_AFFINITY_SET);
	}
	// Offline CPUs are dropped: with CPUs 0-3 online and a chosen set of 2 and 5, mask becomes
	// just CPU 2.
	cpumask_and(mask, cpu_online_mask, set);
	if ((int)desc->irq_data.node != NUMA_NO_NODE &&
	    cpumask_intersects(mask, cpu_online_mask))
		cpumask_and(mask, mask, cpu_online_mask);
	// A refusal by the controller is ignored, so it does not make the request of the line fail.
	irq_do_set_affinity(&desc->irq_data, mask, false);
	return 0;
}

// Applies the same rule as a request does, on demand. The mask is the caller's scratch space and
// receives the routing that was asked for.
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	int ret;

	if (!desc)
		return -EINVAL;
	raw_spin_lock_irqsave(&desc->lock, flags);
	ret = setup_affinity(irq, desc, mask);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

// ---- wake-up ----

int irq_set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;

	// Tested before the callback, so a controller that needs no wake-up programming succeeds even
	// without irq_set_wake, and the caller still keeps its depth and state.
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (!chip->irq_set_wake)
		return -ENXIO;
	return chip->irq_set_wake(&desc->irq_data, on);
}

// Calls nest, and just the outermost pair reaches the controller. Two "on" calls bring wake_depth
// to 1 and 2; the first "off" goes back to 1 silently, the second reaches 0 and programs the
// controller.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	int ret = 0;

	if (!desc)
		return -EINVAL;
	if (on) {
		if (desc->wake_depth++ == 0) {
			// If the controller refuses, the depth returns to 0 so that the failed call needs no
			// matching "off".
			ret = irq_set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = irq_set_irq_wake_real(desc, on);
		// A failed "off" restores the depth to 1: the line still counts as a wake-up source and
		// the caller can try again.
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
	}
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

// ---- nested disable and enable ----

void __disable_irq(struct irq_desc *desc, unsigned int)
{
	// The depth is raised by every call, but the controller is touched only on the step from 0 to
	// 1. The caller holds desc->lock.
	if (!desc->depth++)
		irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	__disable_irq(desc, irq);
	irq_put_desc_busunlock(desc, flags);
	return 0;
}

// May return while a handler is still running on another CPU. Since it does not wait, the line's
// own handler can call it.
int disable_irq_nosync(unsigned int irq)
{
	return __disable_irq_nosync(irq);
}
EXPORT_SYMBOL(disable_irq_nosync);

// Must not be called from the line's own handler or thread, which would wait for itself. Without a
// descriptor the disable fails and there is nothing to wait for.
void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

// False has two meanings: the disable failed, or a handler thread is still active after the hard
// handler has finished.
bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

// Undoes one __disable_irq under desc->lock. After two disables the depth is 2: the first enable
// lowers it to 1, the second finds 1 and turns the line on.
void __enable_irq(struct irq_desc *desc, unsigned int irq)
{
	switch (desc->depth) {
	case 0:
	// Shared with the suspended case below, which jumps here and so leaves its depth at 1 for
	// resume to undo.
	err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		break;
	case 1:
		// A line suspended by system suspend is enabled by resume, not by its driver.
		if (desc->istate & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set(desc, IRQ_NOPROBE);
		irq_enable(desc);
		// An edge that arrived while the line was disabled is not signalled again by the device,
		// so a recorded one is replayed here.
		check_irq_resend(desc, irq);
		desc->depth = 0;
		break;
	default:
		desc->depth--;
		break;
	}
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n",
		 irq))
		goto out;
	__enable_irq(desc, irq);
out:
	irq_put_desc_busunlock(desc, flags);
}
EXPORT_SYMBOL(enable_irq);

// The answer is a snapshot, as the lock is dropped before returning. It also ignores trigger,
// oneshot and per-CPU flags, so __setup_irq may still refuse with -EBUSY after a 1 here.
int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	int canrequest = 0;

	if (!desc)
		return 0;
	if (!irq_settings_test(desc, IRQ_NOREQUEST)) {
		// Looking at the first action is enough: __setup_irq lets a second one in only if both ask
		// for sharing.
		if (!desc->action || (irqflags & desc->action->flags & IRQREQ_SHARED))
			canrequest = 1;
	}
	irq_put_desc_unlock(desc, flags);
	return canrequest;
}

// ---- trigger programming ----

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type) {
		pr_debug("No set_type function for IRQ %d (%s)\n", irq,
			 chip && chip->name ? chip->name : "unknown");
		// Success, so that a request naming a trigger type still works on a controller without
		// type control; the requested type is not recorded.
		return 0;
	}
	flags &= IRQ_TYPE_SENSE_MASK;
	// Such controllers accept a new type only while the line is masked. Unmasking afterwards
	// depends on the disabled state, so a disabled line stays masked.
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_set_trigger_type(&desc->irq_data, (u32)flags);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		// Read back instead of trusting the argument, since a NOCOPY controller may have recorded
		// another type. The level marks follow from this value: IRQ_TYPE_LEVEL_HIGH sets both, an
		// edge type leaves both clear.
		flags = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, (unsigned int)flags);
		irqd_clear(&desc->irq_data, IRQD_LEVEL);
		irq_settings_clr(desc, IRQ_LEVEL);
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set(&desc->irq_data, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
		       chip->irq_set_type);
		break;
	}
	// Also reached after a failure, which must not leave an enabled line masked.
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// ---- installing and removing actions ----

// The primary handler of a threaded request without one: the thread does all the work.
irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

// Lines demultiplexed from a parent thread never run a primary handler.
irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

// Controllers are part of the kernel image: no module needs pinning while a handler is
// installed.
static bool irq_owner_get(struct module *owner)
{
	// A line whose descriptor names an owner is refused; __setup_irq turns the false into -ENODEV.
	return owner == NULL;
}

static void irq_owner_put(struct module *) {}

// Called for the first action of a line, not for further sharers. __free_irq releases the
// resources with the last action, and __setup_irq does so when the trigger cannot be set. A
// controller without the callback has nothing to reserve.
static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	return chip->irq_request_resources ? chip->irq_request_resources(&desc->irq_data) : 0;
}

static void irq_release_resources(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_release_resources)
		chip->irq_release_resources(&desc->irq_data);
}

// Forced threading moves an eligible primary handler into a thread, keeping the line masked
// (oneshot) until the thread is done.
static void irq_setup_forced_threading(struct irqaction *new_)
{
	if (!force_irqthreads)
		return;
	// Left alone are requests that opt out, per-CPU ones, and oneshot ones, which already arrange
	// their own threading.
	if (new_->flags & (IRQREQ_NO_THREAD | IRQREQ_PERCPU | IRQREQ_ONESHOT))
		return;
	new_->flags |= IRQREQ_ONESHOT;
	// A request that brings its own thread keeps both functions and merely becomes oneshot. One
	// with only a handler h ends up with thread_fn = h and a primary handler that just wakes the
	// thread.
	if (!new_->thread_fn) {
		set_bit(IRQTF_FORCED_THREAD, &new_->thread_flags);
		new_->thread_fn = new_->handler;
		new_->handler = irq_default_primary_handler;
	}
}

// Common path of all requests; the caller holds the bus lock. Whatever may sleep, such as creating
// the thread, happens before or after the section under desc->lock. On failure new_ is not on the
// chain and remains the caller's to free.
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_)
{
	struct irqaction *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	bool shared = false, nested;
	struct cpumask mask;
	int ret;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!irq_owner_get(desc->owner))
		return -ENODEV;

	nested = irq_settings_test(desc, IRQ_NESTED_THREAD);
	if (nested) {
		// The parent's thread calls the handler through handle_nested_irq.
		if (!new_->thread_fn) {
			ret = -EINVAL;
			goto out_owner;
		}
		new_->handler = irq_nested_primary_handler;
	} else if (!irq_settings_test(desc, IRQ_NOTHREAD)) {
		irq_setup_forced_threading(new_);
	}

	// Created before desc->lock is taken, because creating a thread sleeps. Nested actions get
	// none: their function runs in the parent's thread.
	if (new_->thread_fn && !nested) {
		ret = irq_setup_thread(new_, irq);
		if (ret)
			goto out_owner;
	}

	// A controller whose lines stay masked by hardware until EOI needs no oneshot masking.
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_->flags &= ~IRQREQ_ONESHOT;

	raw_spin_lock_irqsave(&desc->lock, flags);
	// After the walk below, old_ptr addresses the empty link at the end of the chain, or
	// desc->action itself if there was none, so the new action is appended.
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		// Sharers must all ask for sharing and agree on trigger, oneshot and per-CPU-ness.
		if (!(old->flags & new_->flags & IRQREQ_SHARED) ||
		    ((old->flags ^ new_->flags) &
		     (IRQREQ_TRIGGER_MASK | IRQREQ_ONESHOT | IRQREQ_PERCPU)))
			goto mismatch;
		do {
			thread_mask |= old->thread_mask;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = true;
	}

	if (new_->flags & IRQREQ_ONESHOT) {
		// Checked first because ffz has no defined result without a zero bit. One bit per oneshot
		// action limits a line to as many of them as an unsigned long has bits.
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		// Takes the lowest bit no sharer holds: with bits 0 and 2 in use (0b101), ffz gives 1 and
		// the mask is 0b010. A distinct bit per action lets the line stay masked until each woken
		// thread has finished.
		new_->thread_mask = 1UL << ffz(thread_mask);
	} else if (new_->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		// A level line would stay asserted while the thread runs, and interrupt again and
		// again: only a oneshot (masked) line may have no primary handler.
		pr_err("Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		// Resources come before any programming of the line, and the trigger before start-up, so
		// that the line does not start with the wrong type.
		ret = irq_request_resources(desc);
		if (ret) {
			pr_err("Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_->name, irq, desc->irq_data.chip->name);
			goto out_unlock;
		}
		irq_init_thread_waiters(desc);

		if (new_->flags & IRQREQ_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, irq, new_->flags & IRQREQ_TRIGGER_MASK);
			if (ret) {
				irq_release_resources(desc);
				goto out_unlock;
			}
		}

		// Removes what an earlier user or autodetection left behind, before the line starts with
		// its first action.
		desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT |
				  IRQS_WAITING);
		irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
		if (new_->flags & IRQREQ_PERCPU) {
			irqd_set(&desc->irq_data, IRQD_PER_CPU);
			irq_settings_set(desc, IRQ_PER_CPU);
		}
		if (new_->flags & IRQREQ_ONESHOT)
			desc->istate |= IRQS_ONESHOT;
		// The depth of 1 makes the driver's first enable_irq the one that really turns the line
		// on.
		if (irq_settings_test(desc, IRQ_NOAUTOEN))
			desc->depth = 1;
		else
			irq_startup(desc, true);
		if (new_->flags & IRQREQ_NOBALANCING) {
			irq_settings_set(desc, IRQ_NO_BALANCING);
			irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
		}
		setup_affinity(irq, desc, &mask);
	} else if (new_->flags & IRQREQ_TRIGGER_MASK) {
		// Sharers agree on the requested trigger, but the recorded type can differ, for example if
		// the controller chose another. This only warns: reprogramming would disturb the actions
		// already installed.
		unsigned int nmsk = new_->flags & IRQREQ_TRIGGER_MASK;
		unsigned int omsk = irq_settings_get_trigger_mask(desc);

		if (nmsk != omsk)
			pr_warn("irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	new_->irq = irq;
	*old_ptr = new_;
	irq_pm_install_action(desc, new_);
	// Unhandled interrupts counted so far must not weigh against the new handler.
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	// A line the spurious detector disabled gets another chance with a new handler.
	if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
		desc->istate &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc, irq);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	// Started only when its action is on the chain. The proc entries also wait until the lock is
	// released, because creating them can sleep.
	irq_start_thread(new_);
	register_irq_proc(irq, desc);
	new_->dir = NULL;
	register_handler_proc(irq, new_);
	return 0;

mismatch:
	// A caller that passes IRQREQ_PROBE_SHARED expects that sharing may fail, so the mismatch is
	// returned without a message.
	if (!(new_->flags & IRQREQ_PROBE_SHARED))
		pr_err("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_->flags,
		       new_->name, old->flags, old->name);
	ret = -EBUSY;
// The labels unwind in reverse order and fall through. The lock goes first, since stopping a
// thread sleeps; requests that never got a thread also pass through irq_stop_thread.
out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	irq_stop_thread(new_);
out_owner:
	irq_owner_put(desc->owner);
	return ret;
}

// Installs an action owned by the caller, which must stay valid while installed. Undo it with
// remove_irq: free_irq would pass it to kfree.
int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	int ret;

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	chip_bus_lock(desc);
	ret = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);
	return ret;
}

// Unlinks the first action with this cookie and returns it once nothing runs it any more. Whether
// to free it is up to the caller; NULL means nothing was removed.
static struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action, **action_ptr;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return NULL;

	raw_spin_lock_irqsave(&desc->lock, flags);
	// Walking by the address of the link needs no special case for the head. Removing B from A, B,
	// C makes A's link point to C, while B's own link stays intact, so a walker standing on B
	// without the lock still reaches C.
	action_ptr = &desc->action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			return NULL;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);
	// With the last action gone the line is shut down first, and only then are the resources it
	// was using released.
	if (!desc->action) {
		irq_shutdown(desc);
		irq_release_resources(desc);
	}
	// A driver that set a hint must clear it before freeing the line.
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = NULL;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	// The chain may still run on another CPU, or the thread be active: wait before the action
	// can be freed, and only then stop the thread, so that it never stops inside its handler.
	synchronize_irq(irq);
	irq_stop_thread(action);
	irq_owner_put(desc->owner);
	return action;
}

// The returned action is not freed, because it belongs to whoever called setup_irq.
void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		__free_irq(irq, act->dev_id);
}

// Waits for running handlers and threads, so it must not be called from them. Afterwards the
// handler no longer uses dev_id. If no action matches, kfree receives NULL and does nothing.
void free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	// The caller must have dropped its notifier; its reference is the caller's to release.
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = NULL;
	chip_bus_lock(desc);
	kfree(__free_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}
EXPORT_SYMBOL(free_irq);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	struct irqaction *action;
	struct irq_desc *desc;
	int ret;

	// A shared line identifies each registration by its cookie; conditional suspend only
	// makes sense beside another sharer.
	if (((irqflags & IRQREQ_SHARED) && !dev_id) ||
	    (!(irqflags & IRQREQ_SHARED) && (irqflags & IRQREQ_COND_SUSPEND)) ||
	    ((irqflags & IRQREQ_NO_SUSPEND) && (irqflags & IRQREQ_COND_SUSPEND)))
		return -EINVAL;
	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_test(desc, IRQ_NOREQUEST) ||
	    WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		// Such a request must normally carry IRQREQ_ONESHOT, or __setup_irq refuses it; nested
		// lines and controllers marked oneshot-safe are exempt.
		handler = irq_default_primary_handler;
	}

	action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = (unsigned int)irqflags;
	// Only the pointer is kept, so the name must outlive the action.
	action->name = devname;
	action->dev_id = dev_id;

	chip_bus_lock(desc);
	ret = __setup_irq(irq, desc, action);
	chip_bus_sync_unlock(desc);
	if (ret)
		kfree(action);
	return ret;
}
EXPORT_SYMBOL(request_threaded_irq);

// For drivers that do not know what kind of line they have. On a nested line the handler is passed
// as the thread function; on success the return value tells which kind of context was chosen.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	int ret;

	if (!desc)
		return -EINVAL;
	if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
		ret = request_threaded_irq(irq, NULL, handler, flags, name, dev_id);
		return !ret ? IRQC_IS_NESTED : ret;
	}
	ret = request_irq(irq, handler, flags, name, dev_id);
	return !ret ? IRQC_IS_HARDIRQ : ret;
}

// Wakes the thread as if the primary handler had asked for it. An action without a thread is
// ignored, and the lock keeps the action on the chain during the wake-up.
void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// ---- per-CPU-device lines ----

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	// The call acts on the CPU it runs on, so the caller must not be able to migrate; every CPU
	// that wants the interrupt makes its own call.
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	// IRQ_TYPE_NONE keeps the trigger as it is. If another type is refused, the line is not
	// enabled on this CPU.
	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc, irq, type);

		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	irq_put_desc_unlock(desc, flags);
}

// Each CPU that enabled the line must call this before the line is freed, as __free_percpu_irq
// refuses while any CPU is still marked enabled.
void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	irq_put_desc_unlock(desc, flags);
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return NULL;
	raw_spin_lock_irqsave(&desc->lock, flags);
	// No chain to walk: an action from request_percpu_irq does not ask for sharing, so it is alone
	// on its line.
	action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
		     cpumask_first(desc->percpu_enabled));
		goto bad;
	}
	desc->action = NULL;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	unregister_handler_proc(irq, action);
	irq_owner_put(desc->owner);
	return action;
// On both refusals the action stays installed, and the NULL keeps free_percpu_irq from freeing it.
bad:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return NULL;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	int ret;

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	chip_bus_lock(desc);
	ret = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);
	return ret;
}

// The line must already be marked as a per-CPU-device line, and dev_id is a per-CPU pointer that
// doubles as the cookie for freeing. Each CPU then turns on its own side with enable_percpu_irq.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
		       void __percpu *dev_id)
{
	struct irqaction *action;
	struct irq_desc *desc;
	int ret;

	if (!dev_id)
		return -EINVAL;
	desc = irq_to_desc(irq);
	if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) ||
	    !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	// IRQREQ_PERCPU also exempts the handler from forced threading, and IRQREQ_NO_SUSPEND keeps
	// the line running through system suspend.
	action->flags = IRQREQ_PERCPU | IRQREQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;

	chip_bus_lock(desc);
	ret = __setup_irq(irq, desc, action);
	chip_bus_sync_unlock(desc);
	if (ret)
		kfree(action);
	return ret;
}

// ---- controller state ----

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	// Stands both for a number without descriptor and for a controller without the callback;
	// *state is not written in either case.
	int err = -EINVAL;

	if (!desc)
		return err;
	if (desc->irq_data.chip->irq_get_irqchip_state)
		err = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	// As in the getter, a controller that cannot change this state yields -EINVAL; otherwise its
	// own result is returned.
	int err = -EINVAL;

	if (!desc)
		return err;
	if (desc->irq_data.chip->irq_set_irqchip_state)
		err = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
	irq_put_desc_busunlock(desc, flags);
	return err;
}
