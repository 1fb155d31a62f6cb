// The clock-source registry: registration and the cycles-to-nanoseconds factors, selection of
// timekeeping's clock (best rating, or the one the user named), and the watchdog that compares
// untrusted counters with a trusted reference and demotes those that drift.
//
// clocksource_mutex protects clocksource_list (ordered by rating, highest first; among equal
// ratings the earlier registration first), curr_clocksource, override_name and every selection.
// watchdog_lock (interrupts off) protects watchdog_list, the reference `watchdog`,
// watchdog_running and the flag bits the watchdog sets. The mutex is taken before the spinlock.
// No selection happens before finished_booting: until then timekeeping stays on "jiffies".
//
// The watchdog check runs every WATCHDOG_INTERVAL from watchdog_timer (softirq), visiting the
// online CPUs in turn; what needs the mutex (demoting unstable clock sources, a new selection)
// it leaves to the "kwatchdog" thread, started from watchdog_work.
#include <norvo/clocksource.h>
#include <norvo/timekeeping.h>
#include <norvo/tick.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/math64.h>
#include <norvo/log2.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/kthread.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/device.h>
#include <asm/page.h>
#include "tick-internal.h"

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
struct clocksource *curr_clocksource;
int finished_booting;
char override_name[CS_NAME_LEN];

LIST_HEAD(watchdog_list);
struct clocksource *watchdog;
DEFINE_SPINLOCK(watchdog_lock);
int watchdog_running;
atomic_t watchdog_reset_pending;

// Half a second between checks; a skew above 1/16 s within one interval is too much.
#define WATCHDOG_INTERVAL (HZ >> 1)
#define WATCHDOG_THRESHOLD (NSEC_PER_SEC >> 4)

// ---- factors -------------------------------------------------------------------------------

// The largest mult (most precision) for which maxsec seconds' worth of `from` cycles times mult
// stays within 64 bits: sftacc is the number of bits the input range leaves free above 32.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		do_div(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

// The sum mult + maxadj is taken in 64 bits: a driver-supplied mult close to 2^32 would otherwise
// wrap it into a tiny divisor (or zero).
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_nsecs, max_cycles, fastest = (u64)mult + maxadj;

	max_cycles = fastest ? div64_u64(ULLONG_MAX, fastest) : ULLONG_MAX;
	max_cycles = min(max_cycles, mask);
	max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half of it: the margin that lets a late tick still be converted without overflow.
	return max_nsecs >> 1;
}

// 11% of mult: the most timekeeping's frequency correction may add or remove.
static u32 clocksource_max_adjustment(struct clocksource *cs)
{
	u64 ret = (u64)cs->mult * 11;

	do_div(ret, 100);
	return (u32)ret;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec;

	if (freq) {
		// The longest interval to convert: the counter's wrap time, at least a second, and at
		// most 10 minutes for counters that wrap later than 32 bits would.
		sec = cs->mask;
		do_div(sec, freq);
		do_div(sec, scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > UINT_MAX)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale,
				       (u32)(sec * scale));
	}

	cs->maxadj = clocksource_max_adjustment(cs);
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}

	WARN_ONCE(cs->mult + cs->maxadj < cs->mult,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
						&cs->max_cycles);

	pr_info("clocksource %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		cs->mask, cs->max_cycles, cs->max_idle_ns);
}

// ---- watchdog ------------------------------------------------------------------------------

static bool on_list(const struct list_head *entry)
{
	// A record that was never registered has a zeroed link.
	return entry->next && !list_empty(entry);
}

DEFINE_TIMER(watchdog_timer, clocksource_watchdog, 0, 0);

// The sweep may sleep on the mutex: a thread of its own rather than the shared queue's worker.
// If the thread cannot be made, the next check finds the unstable clock source again.
static void clocksource_watchdog_work(struct work_struct *)
{
	kthread_run(clocksource_watchdog_kthread, NULL, "kwatchdog");
}

static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

static void clocksource_queue_watchdog_work(void)
{
	schedule_work(&watchdog_work);
}

static void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CS_VALID_FOR_HRES | CS_WATCHED);
	cs->flags |= CS_UNSTABLE;
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		clocksource_queue_watchdog_work();
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (!(cs->flags & CS_UNSTABLE)) {
		// Only a registered clock source can be demoted by the sweep.
		if (cs->wd_list.next && list_empty(&cs->wd_list))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

// |a - b| of two nanosecond counts, as a 64-bit number: a counter off by whole multiples of
// 2^32 ns must not look like one that agrees.
static u64 ns_distance(u64 a, u64 b)
{
	return a > b ? a - b : b - a;
}

void clocksource_watchdog(unsigned long)
{
	struct clocksource *cs;
	cycle_t csnow, wdnow, cslast, wdlast, delta;
	u64 cs_nsec, wd_nsec;
	int reset_pending;

	spin_lock(&watchdog_lock);
	if (!watchdog_running)
		goto out;

	reset_pending = atomic_read(&watchdog_reset_pending);

	list_for_each_entry(cs, &watchdog_list, wd_list) {
		if (cs->flags & CS_UNSTABLE) {
			if (finished_booting)
				clocksource_queue_watchdog_work();
			continue;
		}

		unsigned long irqflags;
		local_irq_save(irqflags);
		csnow = cs->read(cs);
		wdnow = watchdog->read(watchdog);
		local_irq_restore(irqflags);

		// A fresh clock source, or one coming back from suspend: take a sample only.
		if (!(cs->flags & CS_WATCHED) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CS_WATCHED;
			cs->cs_last = csnow;
			cs->wd_last = wdnow;
			continue;
		}

		delta = clocksource_delta(wdnow, cs->wd_last, watchdog->mask);
		wd_nsec = clocksource_cyc2ns(delta, watchdog->mult, watchdog->shift);
		delta = clocksource_delta(csnow, cs->cs_last, cs->mask);
		cs_nsec = clocksource_cyc2ns(delta, cs->mult, cs->shift);
		wdlast = cs->wd_last;
		cslast = cs->cs_last;
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		if (atomic_read(&watchdog_reset_pending))
			continue;

		if (ns_distance(cs_nsec, wd_nsec) > WATCHDOG_THRESHOLD) {
			pr_warn("timekeeping watchdog: Marking clocksource '%s' as unstable, because the skew is too large:\n",
				cs->name);
			pr_warn("\t'%s' wd_now: %llx wd_last: %llx mask: %llx\n", watchdog->name, wdnow,
				wdlast, watchdog->mask);
			pr_warn("\t'%s' cs_now: %llx cs_last: %llx mask: %llx\n", cs->name, csnow, cslast,
				cs->mask);
			__clocksource_unstable(cs);
			continue;
		}

		if (!(cs->flags & CS_VALID_FOR_HRES) && (cs->flags & CS_CONTINUOUS) &&
		    (watchdog->flags & CS_CONTINUOUS)) {
			cs->flags |= CS_VALID_FOR_HRES;
			if (!finished_booting)
				continue;
			// The current clock source may now carry the one-shot tick; any other is worth a
			// new selection, which must sleep on the mutex and so runs in the thread.
			if (cs == curr_clocksource) {
				tick_clock_notify();
			} else {
				cs->flags |= CS_RESELECT;
				clocksource_queue_watchdog_work();
			}
		}
	}

	// One check after a resume only re-samples; the next one compares again.
	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);

	// Again an interval after this expiry, on the next online CPU, so that the check visits
	// every CPU in turn. (A check called while the timer is pending leaves the timer alone.)
	if (!timer_pending(&watchdog_timer)) {
		int next_cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);

		if (next_cpu >= nr_cpu_ids)
			next_cpu = cpumask_first(cpu_online_mask);
		watchdog_timer.expires += WATCHDOG_INTERVAL;
		add_timer_on(&watchdog_timer, next_cpu);
	}
out:
	spin_unlock(&watchdog_lock);
}

static void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, cpumask_first(cpu_online_mask));
	watchdog_running = 1;
}

static void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	del_timer(&watchdog_timer);
	watchdog_running = 0;
}

// A new reference: every watched clock source starts over from a fresh sample.
static void clocksource_reset_watchdog(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CS_WATCHED;
}

static void clocksource_resume_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (cs->flags & CS_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CS_WATCHED;
	} else {
		if (cs->flags & CS_CONTINUOUS)
			cs->flags |= CS_VALID_FOR_HRES;
		if (!watchdog || cs->rating > watchdog->rating) {
			watchdog = cs;
			clocksource_reset_watchdog();
		}
	}
	clocksource_start_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

// Also takes off the list a clock source that is there only because it was marked unstable,
// so that no unregistered record stays linked.
static void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (cs != watchdog && on_list(&cs->wd_list)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

static void clocksource_enqueue(struct clocksource *cs);

static void __clocksource_change_rating(struct clocksource *cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

// Moves the unstable clock sources off the watchdog list and demotes them to rating 0 (they
// stay registered and selectable by name). Returns whether a selection is due.
static int __clocksource_watchdog_kthread(void)
{
	struct clocksource *cs, *tmp;
	unsigned long flags;
	LIST_HEAD(unstable);
	int select = 0;

	spin_lock_irqsave(&watchdog_lock, flags);
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CS_UNSTABLE) {
			list_del_init(&cs->wd_list);
			list_add(&cs->wd_list, &unstable);
			select = 1;
		}
		if (cs->flags & CS_RESELECT) {
			cs->flags &= ~CS_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);

	// Re-sorting the registry needs the mutex, which the caller holds, not the spinlock.
	list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
		list_del_init(&cs->wd_list);
		__clocksource_change_rating(cs, 0);
	}
	return select;
}

static void clocksource_select(void);

int clocksource_watchdog_kthread(void *)
{
	mutex_lock(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_touch_watchdog(void)
{
	clocksource_resume_watchdog();
}

// ---- registry and selection ----------------------------------------------------------------

void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_resume_watchdog();
}

// The first usable clock source of the (rating-ordered) list: not the current one when skipcur,
// and, while the tick runs one-shot, only one that is good enough for high resolution.
static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CS_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return NULL;
}

static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return;
	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	// The user's choice wins over the rating, if it exists and the tick can run on it.
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (strcmp(cs->name, override_name) != 0)
			continue;
		if (!(cs->flags & CS_VALID_FOR_HRES) && oneshot) {
			pr_warn("Override clocksource %s is not HRT compatible. Cannot switch while in HRT/NOHZ mode\n",
				cs->name);
			override_name[0] = 0;
		} else {
			best = cs;
		}
		break;
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void)
{
	__clocksource_select(false);
}

static void clocksource_select_fallback(void)
{
	__clocksource_select(true);
}

// Behind the last entry of equal or higher rating.
static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	list_for_each_entry(tmp, &clocksource_list, list)
		if (tmp->rating >= cs->rating)
			entry = &tmp->list;
	list_add(&cs->list, entry);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	INIT_LIST_HEAD(&cs->wd_list);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	__clocksource_change_rating(cs, rating);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
}

// The reference cannot go; the current clock source only when another can take over.
static int clocksource_unbind(struct clocksource *cs)
{
	if (cs == watchdog)
		return -EBUSY;

	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (on_list(&cs->list))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

// ---- sysfs ---------------------------------------------------------------------------------
// The handlers of the files of device 0 of the "clocksource" subsystem. Written buffers come from
// user space through sysfs: they are not NUL-terminated, and their length is checked here.

ssize_t sysfs_show_current_clocksources(struct device *, struct device_attribute *, char *buf)
{
	ssize_t count;

	mutex_lock(&clocksource_mutex);
	count = scnprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return count;
}

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return ret;
}

ssize_t sysfs_override_clocksource(struct device *, struct device_attribute *, const char *buf,
				   size_t count)
{
	ssize_t ret;

	mutex_lock(&clocksource_mutex);
	ret = sysfs_get_uname(buf, override_name, count);
	if (ret >= 0)
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return ret;
}

ssize_t sysfs_unbind_clocksource(struct device *, struct device_attribute *, const char *buf,
				 size_t count)
{
	struct clocksource *cs;
	char name[CS_NAME_LEN];
	ssize_t ret;

	ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	ret = -ENODEV;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name))
			continue;
		ret = clocksource_unbind(cs);
		break;
	}
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : (ssize_t)count;
}

ssize_t sysfs_show_available_clocksources(struct device *, struct device_attribute *, char *buf)
{
	struct clocksource *src;
	ssize_t count = 0;

	mutex_lock(&clocksource_mutex);
	list_for_each_entry(src, &clocksource_list, list) {
		// While the tick is one-shot, only what it could switch to.
		if (!tick_oneshot_mode_active() || (src->flags & CS_VALID_FOR_HRES))
			count += scnprintf(buf + count, PAGE_SIZE - count, "%s ", src->name);
	}
	mutex_unlock(&clocksource_mutex);
	count += scnprintf(buf + count, PAGE_SIZE - count, "\n");
	return count;
}

static DEVICE_ATTR(current_clocksource, 0644, sysfs_show_current_clocksources,
		   sysfs_override_clocksource);
static DEVICE_ATTR(unbind_clocksource, 0200, NULL, sysfs_unbind_clocksource);
static DEVICE_ATTR(available_clocksource, 0444, sysfs_show_available_clocksources, NULL);

static struct bus_type clocksource_subsys = {
	.name = "clocksource",
	.dev_name = "clocksource",
};

static struct device device_clocksource = {
	.bus = &clocksource_subsys,
	.id = 0,
};

static int __init init_clocksource_sysfs(void)
{
	int error = subsys_system_register(&clocksource_subsys, NULL);

	if (!error)
		error = device_register(&device_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
	return error;
}
device_initcall(init_clocksource_sysfs);

// ---- start-up ------------------------------------------------------------------------------

// From here on every registration, rating change, override and watchdog finding may switch
// timekeeping's clock at once.
static int __init clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	__clocksource_watchdog_kthread();
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

// The command line is parsed before anything else runs: no lock needed.
static int __init boot_override_clocksource(char *str)
{
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
