// Clock event devices: registration, nanoseconds-to-ticks conversion, the device state machine,
// programming the next event (with back-off for devices that refuse short deltas), hand-over
// between the tick layer and the devices, and unbinding.
//
// clockevents_lock (raw, interrupts off) protects clockevent_devices (newest first),
// clockevents_released and every hand-over with the tick layer, whose device choice runs under
// it. clockevents_mutex serialises unbind requests. A device is programmed only by the CPU it
// serves, with interrupts off.
#include <norvo/clockchips.h>
#include <norvo/clocksource.h>
#include <norvo/timekeeping.h>
#include <norvo/tick.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/device.h>
#include <norvo/percpu.h>
#include <norvo/init.h>
#include <asm/page.h>
#include "tick-internal.h"

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
static DEFINE_MUTEX(clockevents_mutex);

// Three refusals at one minimum delta before it grows; it grows to at most one tick.
#define MIN_DELTA_RETRIES 3
#define MIN_DELTA_FLOOR_NS 5000
#define MIN_DELTA_LIMIT_NS ((u64)TICK_NSEC)
// The shortest delta any device is asked for.
#define MIN_DELTA_ANY_NS 1000

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	u64 rnd;

	if (unlikely(!evt->mult)) {
		evt->mult = 1;
		WARN_ON(1);
	}
	rnd = (u64)evt->mult - 1;

	// A latch too large to shift saturates.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	// Round up so that the delta in ticks is never short of latch; for the maximum only when
	// that cannot make the tick count exceed it (mult <= 2^shift, one ns per tick or more).
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	do_div(clc, evt->mult);

	return clc > MIN_DELTA_ANY_NS ? clc : MIN_DELTA_ANY_NS;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

static bool clockevent_is_legacy(struct clock_event_device *dev)
{
	return dev->set_mode != NULL;
}

static int __clockevents_switch_state(struct clock_event_device *dev,
				      enum clock_event_state state)
{
	if (clockevent_is_legacy(dev)) {
		// The legacy callback knows the four states that have a mode of the same number.
		if (state > CLOCK_EVT_STATE_ONESHOT)
			return 0;
		dev->set_mode((enum clock_event_mode)state, dev);
		dev->mode = (enum clock_event_mode)state;
		return 0;
	}

	if (dev->features & CE_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown(dev);

	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CE_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic(dev);

	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CE_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot(dev);
	}
	return -ENOSYS;
}

void clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->state == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;

	dev->state = state;
	// A one-shot device without a factor would divide by zero when programmed.
	if (state == CLOCK_EVT_STATE_ONESHOT && unlikely(!dev->mult)) {
		dev->mult = 1;
		WARN_ON(1);
	}
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	int ret = 0;

	if (dev->set_mode) {
		dev->set_mode(CLOCK_EVT_MODE_RESUME, dev);
		dev->mode = CLOCK_EVT_MODE_RESUME;
	} else if (dev->tick_resume) {
		ret = dev->tick_resume(dev);
	}
	return ret;
}

static const char *clockevent_name(const struct clock_event_device *dev)
{
	return dev->name ? dev->name : "?";
}

// After MIN_DELTA_RETRIES refusals the minimum grows: to MIN_DELTA_FLOOR_NS first, then by half
// of itself, up to one tick. 0 when the device took a delta, -ETIME when the minimum reached
// the limit (it is not raised further).
static int clockevents_increase_min_delta(struct clock_event_device *dev)
{
	if (dev->min_delta_ns >= MIN_DELTA_LIMIT_NS) {
		printk(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
		dev->next_event = KTIME_MAX;
		return -ETIME;
	}

	if (dev->min_delta_ns < MIN_DELTA_FLOOR_NS)
		dev->min_delta_ns = MIN_DELTA_FLOOR_NS;
	else
		dev->min_delta_ns += dev->min_delta_ns >> 1;

	if (dev->min_delta_ns > MIN_DELTA_LIMIT_NS)
		dev->min_delta_ns = MIN_DELTA_LIMIT_NS;

	printk(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n", clockevent_name(dev),
	       (unsigned long long)dev->min_delta_ns);
	return 0;
}

// The ticks of a delta in ns: the product is 64 bits wide, the result fits the device's range.
static unsigned long clockevent_ns2ticks(struct clock_event_device *dev, u64 delta)
{
	return (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
}

static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	unsigned long long clc;
	s64 delta;
	int i;

	for (i = 0;;) {
		delta = dev->min_delta_ns;
		dev->next_event = ktime_add_ns(ktime_get(), delta);

		if (clockevent_state_shutdown(dev))
			return 0;

		dev->retries++;
		clc = clockevent_ns2ticks(dev, delta);
		if (dev->set_next_event((unsigned long)clc, dev) == 0)
			return 0;

		if (++i > MIN_DELTA_RETRIES - 1) {
			// Three refusals: a longer minimum, or give up at the limit.
			if (clockevents_increase_min_delta(dev))
				return -ETIME;
			i = 0;
		}
	}
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	unsigned long long clc;
	s64 delta;
	int rc;

	if (unlikely(expires < 0)) {
		WARN_ON_ONCE(1);
		return -ETIME;
	}

	dev->next_event = expires;

	if (clockevent_state_shutdown(dev))
		return 0;

	if (dev->features & CE_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	delta = min(delta, (s64)dev->max_delta_ns);
	delta = max(delta, (s64)dev->min_delta_ns);

	clc = clockevent_ns2ticks(dev, delta);
	rc = dev->set_next_event((unsigned long)clc, dev);

	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Offers every released device again: a device that one CPU gave up may suit another (or the
// broadcast layer) now that something changed.
static void clockevents_notify_released(void)
{
	struct clock_event_device *dev;

	while (!list_empty(&clockevents_released)) {
		dev = list_entry(clockevents_released.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

// A driver that breaks these rules would crash the tick later, far from the cause.
static void clockevents_sanity_check(struct clock_event_device *dev)
{
	if (clockevent_is_legacy(dev)) {
		WARN_ON(dev->set_state_periodic || dev->set_state_oneshot ||
			dev->set_state_shutdown || dev->tick_resume);
		BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
		return;
	}
	if (dev->features & CE_FEAT_DUMMY)
		return;
	BUG_ON(!dev->set_state_shutdown);
	BUG_ON((dev->features & CE_FEAT_PERIODIC) && !dev->set_state_periodic);
	BUG_ON((dev->features & CE_FEAT_ONESHOT) && !dev->set_state_oneshot);
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;

	clockevents_sanity_check(dev);
	dev->state = CLOCK_EVT_STATE_DETACHED;
	// Until the tick layer gives it a handler, the device's interrupt does nothing: a driver may
	// have it wired already.
	if (!dev->event_handler)
		dev->event_handler = clockevents_handle_noop;

	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	u64 sec;

	if (!(dev->features & CE_FEAT_ONESHOT))
		return;

	// The longest delta the device can take, at least a second: the factors must convert it
	// without overflow.
	sec = dev->max_delta_ticks;
	do_div(sec, freq);
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > UINT_MAX)
		sec = 600;

	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);

	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);

	if (clockevent_state_periodic(dev)) {
		if (dev->set_mode) {
			dev->set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
			return 0;
		}
		if (dev->features & CE_FEAT_DUMMY)
			return 0;
		if (dev->features & CE_FEAT_PERIODIC)
			return dev->set_state_periodic(dev);
		return -ENOSYS;
	}
	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clock_event_device *) {}

// Called by the tick layer under clockevents_lock: old goes to the released list, new (which
// must be detached) is shut down, ready to be set up by the caller.
void clockevents_exchange_device(struct clock_event_device *old,
				 struct clock_event_device *new_dev)
{
	// The module reference the tick held on the old device is dropped here, once modules
	// exist.
	if (old) {
		clockevents_set_state(old, CLOCK_EVT_STATE_DETACHED);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}

	if (new_dev) {
		BUG_ON(!clockevent_state_detached(new_dev));
		clockevents_shutdown(new_dev);
	}
}

void clockevents_suspend(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend)
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	struct clock_event_device *dev;

	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume)
			dev->resume(dev);
}

void tick_cleanup_dead_cpu(int cpu)
{
	struct clock_event_device *dev, *tmp;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_lock, flags);

	tick_shutdown_broadcast_oneshot(cpu);
	tick_shutdown_broadcast(cpu);
	tick_shutdown(cpu);
	// Released devices are of no use to anyone now; the dead CPU's own devices go too.
	list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
		list_del(&dev->list);
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
		    !tick_is_broadcast_device(dev)) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

// ---- unbinding -----------------------------------------------------------------------------

// A detached device simply leaves; the device of this CPU's tick needs a replacement (-EAGAIN);
// any other device in use is busy.
static int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == tick_get_device(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

// Replaces this CPU's tick device by the best detached one the tick layer accepts.
static int clockevents_replace(struct clock_event_device *ced)
{
	struct clock_event_device *dev, *newdev = NULL;

	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		// Pinning the new device's module (and releasing a previous candidate's) joins here
		// with loadable modules.
		newdev = dev;
	}
	if (newdev) {
		tick_install_replacement(newdev);
		list_del_init(&ced->list);
	}
	return newdev ? 0 : -EBUSY;
}

struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

// Runs on the CPU concerned: a CPU's tick device is changed only by that CPU.
static void __clockevents_unbind(void *arg)
{
	struct ce_unbind *cu = (struct ce_unbind *)arg;
	int res;

	raw_spin_lock(&clockevents_lock);
	res = __clockevents_try_unbind(cu->ce, smp_processor_id());
	if (res == -EAGAIN)
		res = clockevents_replace(cu->ce);
	cu->res = res;
	raw_spin_unlock(&clockevents_lock);
}

static int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
	struct ce_unbind cu = { .ce = ced, .res = -ENODEV };
	unsigned long flags;

	// The caller's own CPU needs no call (and the call would refuse a caller with interrupts
	// off).
	if (cpu == (int)get_cpu()) {
		local_irq_save(flags);
		__clockevents_unbind(&cu);
		local_irq_restore(flags);
		put_cpu();
		return cu.res;
	}
	put_cpu();
	smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
	return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	int ret;

	mutex_lock(&clockevents_mutex);
	ret = clockevents_unbind(ced, cpu);
	mutex_unlock(&clockevents_mutex);
	return ret;
}

ssize_t sysfs_show_current_tick_dev(int dev_cpu, char *buf)
{
	struct tick_device *td;
	ssize_t count = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	td = tick_get_device(dev_cpu);
	if (td && td->evtdev)
		count = scnprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return count;
}

// The written buffer comes from user space through sysfs: not NUL-terminated, length checked by
// sysfs_get_uname.
ssize_t sysfs_unbind_tick_dev(int dev_cpu, const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	struct clock_event_device *ce;
	unsigned long flags;

	if (ret < 0)
		return ret;

	ret = -ENODEV;
	mutex_lock(&clockevents_mutex);
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_for_each_entry(ce, &clockevent_devices, list) {
		if (!strcmp(ce->name, name)) {
			ret = __clockevents_try_unbind(ce, dev_cpu);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	// The tick device of the directory's CPU: replace it on that CPU.
	if (ret == -EAGAIN)
		ret = clockevents_unbind(ce, dev_cpu);
	mutex_unlock(&clockevents_mutex);
	return ret ? ret : (ssize_t)count;
}

// ---- sysfs ---------------------------------------------------------------------------------
// One directory per possible CPU ("clockevent<N>") and one for the broadcast device.

static struct bus_type clockevents_subsys = {
	.name = "clockevents",
	.dev_name = "clockevent",
};

static DEFINE_PER_CPU(struct device, tick_percpu_dev);

static struct device tick_bc_dev = {
	.init_name = "broadcast",
	.bus = &clockevents_subsys,
	.id = 0,
};

static ssize_t show_current_device(struct device *dev, struct device_attribute *, char *buf)
{
	struct tick_device *td;
	ssize_t count = 0;
	unsigned long flags;

	if (dev != &tick_bc_dev)
		return sysfs_show_current_tick_dev(dev->id, buf);
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	td = tick_get_broadcast_device();
	if (td && td->evtdev)
		count = scnprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return count;
}
static DEVICE_ATTR(current_device, 0444, show_current_device, NULL);

static ssize_t store_unbind_device(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	return sysfs_unbind_tick_dev(dev->id, buf, count);
}
static DEVICE_ATTR(unbind_device, 0200, NULL, store_unbind_device);

static int __init tick_init_sysfs(void)
{
	int cpu, err = subsys_system_register(&clockevents_subsys, NULL);

	if (err)
		return err;
	if (!device_register(&tick_bc_dev))
		device_create_file(&tick_bc_dev, &dev_attr_current_device);
	for_each_possible_cpu(cpu) {
		struct device *dev = &per_cpu(tick_percpu_dev, cpu);

		dev->id = cpu;
		dev->bus = &clockevents_subsys;
		err = device_register(dev);
		if (!err)
			err = device_create_file(dev, &dev_attr_current_device);
		if (!err)
			err = device_create_file(dev, &dev_attr_unbind_device);
		if (err)
			return err;
	}
	return 0;
}
device_initcall(tick_init_sysfs);
