// The timer wheel, the tick hook that drives it, jiffy rounding, and the sleeps built on it
// (schedule_timeout and its wrappers, msleep, msleep_interruptible, usleep_range).
//
// Every CPU has its own wheel (timer-internal.h), protected by its lock taken with interrupts
// disabled; callbacks run without it from the TIMER softirq of the wheel's CPU. running_timer is
// changed only under the lock, and a timer whose callback runs is never moved to another wheel,
// which is what makes del_timer_sync's test against running_timer sufficient. Lock order when a
// dead CPU's timers move: the current CPU's wheel, then the dead one's.
#include <trace/events/timer.h>
#include "timer-internal.h"
#include <norvo/export.h>
#include <norvo/timer.h>
#include <norvo/timer_setup.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/interrupt.h>
#include <norvo/hardirq.h>
#include <norvo/notifier.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/kernel_stat.h>
#include <norvo/posix-timers.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/panic.h>
#include <norvo/errno.h>
#include <norvo/poison.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <norvo/slab.h>
#include <norvo/hrtimer.h>

struct tvec_base boot_tvec_bases = { .lock = __SPIN_LOCK_UNLOCKED(boot_tvec_bases.lock) };
// The boot CPU's pointer is right from the start, so that timers can be set up before
// init_timers; per-CPU areas copy it to every CPU, and init_timers points the others at their own.
// Those are allocated there rather than defined per CPU: a wheel is over 4 KB, which would
// enlarge every CPU's static per-CPU area, and the machine has only one CPU until bring-up.
DEFINE_PER_CPU(struct tvec_base *, tvec_bases) = &boot_tvec_bases;

// The wheel a new timer goes to: always the arming CPU's. An unpinned timer is not moved to a busy
// CPU, so an idle arming CPU wakes for its own timers (a timer put on another CPU's wheel wakes
// that CPU: internal_add_timer).
// Read through this CPU's segment: one load where the CPU number and the offset table cost three.
static __always_inline struct tvec_base *nohz_timer_target_base(bool)
{
	return __this_cpu_read(tvec_bases);
}

// ---- Jiffy rounding ----

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long rem;

	// Each CPU rounds to a point of its own within the second, so that the timers of all CPUs
	// do not fire at the same instant.
	j += cpu * 3;
	rem = j % HZ;
	// Down only to a second less than a quarter second back, and only if the caller allows it.
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= cpu * 3;
	// Rounding must not turn a future expiry into one that has passed.
	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	// One snapshot of jiffies for both conversions.
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, (int)raw_smp_processor_id(), false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, (int)raw_smp_processor_id());
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, (int)raw_smp_processor_id(), true);
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, (int)raw_smp_processor_id());
}

void set_timer_slack(struct timer_list *timer, int slack_hz)
{
	timer->slack = slack_hz;
}

// ---- Adding and removing ----

static inline void timer_set_base(struct timer_list *timer, struct tvec_base *new_base)
{
	unsigned long flags = (unsigned long)timer->base & TIMER_FLAG_MASK;

	timer->base = (struct tvec_base *)((unsigned long)new_base | flags);
}

// An empty wheel has nothing to catch up on: timer_jiffies jumps to now. True when it did.
static inline bool catchup_timer_jiffies(struct tvec_base *base)
{
	if (!base->all_timers) {
		base->timer_jiffies = jiffies;
		return true;
	}
	return false;
}

// Inline, with internal_add_timer and lock_timer_base: a re-arm passes all three, and their calls
// (with the stack guard that the lock's saved flags cost when they go by address) cost about as
// much as their steps.
static __always_inline void __internal_add_timer(struct tvec_base *base, struct timer_list *timer)
{
	unsigned long expires = timer->expires;
	unsigned long idx = expires - base->timer_jiffies;
	struct list_head *vec;

	if (idx < TVR_SIZE) {
		vec = base->tv1.vec + (expires & TVR_MASK);
	} else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
		vec = base->tv2.vec + ((expires >> TVR_BITS) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
		vec = base->tv3.vec + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
		vec = base->tv4.vec + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	} else if ((long)idx < 0) {
		// Already due: the bucket processed next.
		vec = base->tv1.vec + (base->timer_jiffies & TVR_MASK);
	} else {
		vec = base->tv5.vec + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	}
	// At the tail: timers of one bucket run in arming order. In line: nearly every arm and
	// re-arm lands here.
	list_add_tail_inline(&timer->entry, vec);
}

// internal_add_timer without the wake-up of the wheel's CPU, for a caller that knows whether the
// wheel is its own.
static __always_inline void internal_add_timer_nowake(struct tvec_base *base,
						      struct timer_list *timer)
{
	catchup_timer_jiffies(base);
	__internal_add_timer(base, timer);
	// The cached earliest expiry only has to be right for non-deferrable timers: deferrable
	// ones never wake an idle CPU.
	if (!tbase_get_deferrable(timer->base)) {
		if (!base->active_timers++ || time_before(timer->expires, base->next_timer))
			base->next_timer = timer->expires;
	}
	base->all_timers++;
}

static __always_inline void internal_add_timer(struct tvec_base *base, struct timer_list *timer)
{
	internal_add_timer_nowake(base, timer);
	// A timer put on another CPU's wheel (add_timer_on, or a timer kept on its wheel while its
	// callback runs): that CPU may sleep tickless past the new expiry.
	if (unlikely(base->cpu != (int)smp_processor_id()))
		wake_up_nohz_cpu(base->cpu);
}

static inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct list_head *entry = &timer->entry;

	trace_timer_cancel(timer);
	__list_del(entry->prev, entry->next);
	if (clear_pending)
		entry->next = NULL;
	entry->prev = (struct list_head *)LIST_POISON2;
}

// Inline: in a call of its own its frame costs as much as its steps.
static __always_inline int detach_if_pending(struct timer_list *timer, struct tvec_base *base,
					     bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;

	detach_timer(timer, clear_pending);
	if (!tbase_get_deferrable(timer->base)) {
		base->active_timers--;
		// Forces the next-event search to recompute rather than trust a stale value.
		if (timer->expires == base->next_timer)
			base->next_timer = base->timer_jiffies;
	}
	base->all_timers--;
	catchup_timer_jiffies(base);
	return 1;
}

static inline void detach_expired_timer(struct timer_list *timer, struct tvec_base *base)
{
	detach_timer(timer, true);
	if (!tbase_get_deferrable(timer->base))
		base->active_timers--;
	base->all_timers--;
	catchup_timer_jiffies(base);
}

// detach_if_pending and internal_add_timer for a pending timer of `base` that stays there, to the
// same effect: the same trace events, bucket, next_timer and catch-up, and the timer at its new
// bucket's tail. Only the counters, which would go down and up by one, are not touched; the
// wake-up of a remote wheel's CPU is the caller's.
static __always_inline void rearm_pending_timer(struct tvec_base *base, struct timer_list *timer,
						unsigned long expires)
{
	struct list_head *entry = &timer->entry;
	bool counted = !tbase_get_deferrable(timer->base);

	trace_timer_cancel(timer);
	__list_del(entry->prev, entry->next);
	if (counted && timer->expires == base->next_timer)
		base->next_timer = base->timer_jiffies;
	// The wheel's only timer: its removal would have emptied the wheel and caught it up.
	if (base->all_timers == 1)
		base->timer_jiffies = jiffies;
	timer->expires = expires;
	trace_timer_start(timer, expires);
	__internal_add_timer(base, timer);
	if (counted && (base->active_timers == 1 || time_before(expires, base->next_timer)))
		base->next_timer = expires;
}

// Locks the wheel that holds the timer: waits out a move between wheels (null pointer part) and
// re-checks after locking that the timer did not move meanwhile.
//
// one_cpu: the machine has one CPU (nr_cpu_ids, tested once by the caller for the whole section).
// Every holder of a wheel's lock holds it with interrupts off, on that CPU, as the caller now has
// them: none can be inside, and the lock would only be taken and released. Nor can a timer be
// seen between wheels: a move is made whole with interrupts off. The section is then made with
// interrupts off alone; whatever it hands to a step that expects the lock held takes it first.
template <bool one_cpu = false>
static __always_inline struct tvec_base *lock_timer_base(struct timer_list *timer,
							  unsigned long *flags)
{
	if (one_cpu) {
		local_irq_save(*flags);
		return tbase_get_base(READ_ONCE(timer->base));
	}
	for (;;) {
		struct tvec_base *prelock_base = READ_ONCE(timer->base);
		struct tvec_base *base = tbase_get_base(prelock_base);

		if (likely(base != NULL)) {
			spin_lock_irqsave(&base->lock, *flags);
			if (likely(prelock_base == READ_ONCE(timer->base)))
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

template <bool one_cpu = false>
static __always_inline void unlock_timer_base(struct tvec_base *base, unsigned long flags)
{
	if (one_cpu)
		local_irq_restore(flags);
	else
		spin_unlock_irqrestore(&base->lock, flags);
}

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *, void *)
{
	__init_timer_inline(timer, flags);
}
EXPORT_SYMBOL(init_timer_key);

// __mod_timer's steps for a timer found on another CPU's wheel (armed there, or kept there while
// its callback runs), with that wheel locked: they unlock it. Out of line, so that the common
// case, a timer of this CPU's wheel, keeps only the timer, the wheel and the flags live.
static noinline int __mod_timer_other_wheel(struct timer_list *timer, struct tvec_base *base,
					    unsigned long expires, unsigned long flags,
					    bool pending_only)
{
	struct tvec_base *new_base = nohz_timer_target_base(false);
	int ret;

	if (timer_pending(timer) && base->running_timer == timer) {
		rearm_pending_timer(base, timer, expires);
		ret = 1;
		goto out_wake;
	}
	ret = detach_if_pending(timer, base, false);
	if (!ret && pending_only)
		goto out_unlock;

	// A timer whose callback runs stays on its wheel: that serialises it with itself and keeps
	// del_timer_sync's test of running_timer valid.
	if (likely(base->running_timer != timer)) {
		timer_set_base(timer, NULL);
		spin_unlock(&base->lock);
		base = new_base;
		spin_lock(&base->lock);
		timer_set_base(timer, base);
	}
	timer->expires = expires;
	trace_timer_start(timer, expires);
	internal_add_timer_nowake(base, timer);
out_wake:
	// new_base is this CPU's wheel, and every other wheel another CPU's (init_timers_cpu): the
	// pointers' test stands for internal_add_timer's test of the wheel's CPU, whose two loads it
	// saves. Only a timer kept where its callback runs lands on another CPU's wheel here.
	if (unlikely(base != new_base))
		wake_up_nohz_cpu(base->cpu);
out_unlock:
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// __mod_timer's steps after the statistics, which record the caller of its callers. Every timer
// is armed on this CPU's wheel (nohz_timer_target_base), pinned or not, so one found there stays.
template <bool one_cpu = false>
static __always_inline int __mod_timer_steps(struct timer_list *timer, unsigned long expires,
					     bool pending_only, bool pinned)
{
	struct tvec_base *base;
	unsigned long flags;
	int ret = 0;

	BUG_ON(!timer->function);

	base = lock_timer_base<one_cpu>(timer, &flags);
	if (unlikely(base != nohz_timer_target_base(pinned))) {
		if (one_cpu)
			spin_lock(&base->lock);
		return __mod_timer_other_wheel(timer, base, expires, flags, pending_only);
	}
	// A pending timer: removal and insertion in one, with the counters they would take down
	// and up again left alone.
	if (timer_pending(timer)) {
		rearm_pending_timer(base, timer, expires);
		ret = 1;
	} else if (!pending_only) {
		timer->expires = expires;
		trace_timer_start(timer, expires);
		internal_add_timer_nowake(base, timer);
	}
	unlock_timer_base<one_cpu>(base, flags);
	return ret;
}

// The rarer callers share one copy of the steps; __mod_timer_slack and mod_timer_pinned, which
// the network calls several times per connection, have them in line and save a frame.
static noinline int __mod_timer_out_of_line(struct timer_list *timer, unsigned long expires,
					    bool pending_only, bool pinned)
{
	return __mod_timer_steps(timer, expires, pending_only, pinned);
}

static __always_inline int __mod_timer(struct timer_list *timer, unsigned long expires,
				       bool pending_only, bool pinned)
{
	timer_stats_timer_set_start_info(timer);
	return __mod_timer_out_of_line(timer, expires, pending_only, pinned);
}

// The latest expiry the timer's slack allows, with every bit below the highest bit in which it
// differs from expires cleared: never earlier, and nearby timers share one expiry.
static inline unsigned long apply_slack(struct timer_list *timer, unsigned long expires)
{
	unsigned long expires_limit, mask;

	if (timer->slack >= 0) {
		expires_limit = expires + timer->slack;
	} else {
		long delta = (long)(expires - jiffies);

		// Automatic slack: 0.4 % of the distance, none below 256 jiffies.
		if (delta < 256)
			return expires;
		expires_limit = expires + delta / 256;
	}
	mask = expires ^ expires_limit;
	if (mask == 0)
		return expires;
	mask = (1UL << __fls(mask)) - 1;
	return expires_limit & ~mask;
}

int __mod_timer_slack(struct timer_list *timer, unsigned long expires)
{
	expires = apply_slack(timer, expires);
	// Re-arming to the same expiry is common (network time-outs): no lock for it.
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	timer_stats_timer_set_start_info(timer);
	if (nr_cpu_ids == 1)
		return __mod_timer_steps<true>(timer, expires, false, false);
	return __mod_timer_steps(timer, expires, false, false);
}

int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
	if (timer->expires == expires && timer_pending(timer))
		return 1;
	timer_stats_timer_set_start_info(timer);
	if (nr_cpu_ids == 1)
		return __mod_timer_steps<true>(timer, expires, false, true);
	return __mod_timer_steps(timer, expires, false, true);
}

// mod_timer_pinned's steps for a timer set up and not armed since: no expiry to match and
// nothing pending to move. One set up on another CPU's wheel (its caller moved in between)
// takes that wheel's steps, as mod_timer_pinned would.
template <bool one_cpu>
static __always_inline void __add_fresh_timer_pinned(struct timer_list *timer,
						     unsigned long expires)
{
	struct tvec_base *base;
	unsigned long flags;

	timer_stats_timer_set_start_info(timer);
	base = lock_timer_base<one_cpu>(timer, &flags);
	if (unlikely(base != nohz_timer_target_base(true))) {
		if (one_cpu)
			spin_lock(&base->lock);
		__mod_timer_other_wheel(timer, base, expires, flags, false);
		return;
	}
	timer->expires = expires;
	trace_timer_start(timer, expires);
	internal_add_timer_nowake(base, timer);
	unlock_timer_base<one_cpu>(base, flags);
}

void add_fresh_timer_pinned(struct timer_list *timer, unsigned long expires)
{
	if (nr_cpu_ids == 1)
		__add_fresh_timer_pinned<true>(timer, expires);
	else
		__add_fresh_timer_pinned<false>(timer, expires);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, true, false);
}

void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	struct tvec_base *base = per_cpu(tvec_bases, cpu);
	unsigned long flags;

	timer_stats_timer_set_start_info(timer);
	BUG_ON(timer_pending(timer) || !timer->function);
	spin_lock_irqsave(&base->lock, flags);
	timer_set_base(timer, base);
	trace_timer_start(timer, timer->expires);
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
}

// del_timer's steps, in line in del_timer_pair too: its call there would split del_timer's own
// body for every caller.
template <bool one_cpu = false>
static __always_inline int __del_timer(struct timer_list *timer)
{
	struct tvec_base *base;
	unsigned long flags;
	int ret = 0;

	timer_stats_timer_clear_start_info(timer);
	if (timer_pending(timer)) {
		base = lock_timer_base<one_cpu>(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		unlock_timer_base<one_cpu>(base, flags);
	}
	return ret;
}

int del_timer(struct timer_list *timer)
{
	if (nr_cpu_ids == 1)
		return __del_timer<true>(timer);
	return __del_timer(timer);
}

// One lock of the wheel for both when b is on a's wheel, as the timers of one object armed on its
// CPU mostly are: under that lock b cannot move off it, so its base is tested once and not
// locked. A b held by another wheel, or moving, is del_timer's.
template <bool one_cpu>
static __always_inline int __del_timer_pair(struct timer_list *a, struct timer_list *b)
{
	struct tvec_base *base;
	unsigned long flags;
	int ret;

	timer_stats_timer_clear_start_info(a);
	if (!timer_pending(a))
		return __del_timer<one_cpu>(b) << 1;
	timer_stats_timer_clear_start_info(b);
	base = lock_timer_base<one_cpu>(a, &flags);
	ret = detach_if_pending(a, base, true);
	if (likely(tbase_get_base(READ_ONCE(b->base)) == base)) {
		ret |= detach_if_pending(b, base, true) << 1;
		unlock_timer_base<one_cpu>(base, flags);
		return ret;
	}
	unlock_timer_base<one_cpu>(base, flags);
	return ret | del_timer(b) << 1;
}

int del_timer_pair(struct timer_list *a, struct timer_list *b)
{
	if (nr_cpu_ids == 1)
		return __del_timer_pair<true>(a, b);
	return __del_timer_pair<false>(a, b);
}

// One lock of this CPU's wheel for both when b is on it, as a connection's timer is when the
// connection hands over to a timer armed here: under that lock b cannot move off it, so its
// base is tested once and not locked. Whatever is found elsewhere is mod_timer_pinned's and
// del_timer's. No form without the lock for one CPU: its copy of the steps spilled the wheel,
// and cost more than the lock it saved.
int mod_timer_pinned_del(struct timer_list *a, unsigned long expires, struct timer_list *b)
{
	struct tvec_base *base;
	unsigned long flags;
	int ret = 0;

	if (a->expires == expires && timer_pending(a))
		return 1 | __del_timer(b) << 1;
	timer_stats_timer_set_start_info(a);
	BUG_ON(!a->function);
	base = lock_timer_base(a, &flags);
	if (unlikely(base != nohz_timer_target_base(true)))
		return __mod_timer_other_wheel(a, base, expires, flags, false) | __del_timer(b) << 1;
	if (timer_pending(a)) {
		rearm_pending_timer(base, a, expires);
		ret = 1;
	} else {
		a->expires = expires;
		trace_timer_start(a, expires);
		internal_add_timer_nowake(base, a);
	}
	if (timer_pending(b) && likely(tbase_get_base(READ_ONCE(b->base)) == base)) {
		timer_stats_timer_clear_start_info(b);
		ret |= detach_if_pending(b, base, true) << 1;
		spin_unlock_irqrestore(&base->lock, flags);
		return ret;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret | __del_timer(b) << 1;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	struct tvec_base *base;
	unsigned long flags;
	int ret = -1;

	base = lock_timer_base(timer, &flags);
	if (base->running_timer != timer) {
		timer_stats_timer_clear_start_info(timer);
		ret = detach_if_pending(timer, base, true);
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int del_timer_sync(struct timer_list *timer)
{
	// From a hard interrupt this waits for a callback that the interrupt itself may have
	// interrupted on this CPU, for ever: only interrupt-safe timers (whose callbacks run with
	// interrupts off) may be deleted there.
	WARN_ON(in_irq() && !tbase_get_irqsafe(timer->base));
	for (;;) {
		int ret = try_to_del_timer_sync(timer);

		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

// ---- Running expired timers ----

static void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
	int count = preempt_count();

	trace_timer_expire_entry(timer);
	fn(data);
	trace_timer_expire_exit(timer);
	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", fn, count, preempt_count());
		// Keep the need-reschedule bit, which is not part of the count.
		preempt_count_set(count | (raw_preempt_word() & (int)PREEMPT_NEED_RESCHED));
	}
}

// Moves a coarser slot's timers down to where their distance now puts them.
static int cascade(struct tvec_base *base, struct tvec *tv, int index)
{
	struct timer_list *timer, *tmp;
	struct list_head tv_list;

	list_replace_init(tv->vec + index, &tv_list);
	list_for_each_entry_safe(timer, tmp, &tv_list, entry) {
		// A timer of another wheel here means the lists were corrupted.
		BUG_ON(tbase_get_base(timer->base) != base);
		__internal_add_timer(base, timer);
	}
	return index;
}

#define INDEX(N) ((base->timer_jiffies >> (TVR_BITS + (N) * TVN_BITS)) & TVN_MASK)

static void __run_timers(struct tvec_base *base)
{
	struct timer_list *timer;

	spin_lock_irq(&base->lock);
	if (catchup_timer_jiffies(base)) {
		spin_unlock_irq(&base->lock);
		return;
	}
	while (time_after_eq(jiffies, base->timer_jiffies)) {
		struct list_head work_list;
		struct list_head *head = &work_list;
		int index = base->timer_jiffies & TVR_MASK;

		if (!index && !cascade(base, &base->tv2, INDEX(0)) && !cascade(base, &base->tv3, INDEX(1)) &&
		    !cascade(base, &base->tv4, INDEX(2)))
			cascade(base, &base->tv5, INDEX(3));
		++base->timer_jiffies;
		list_replace_init(base->tv1.vec + index, head);
		while (!list_empty(head)) {
			void (*fn)(unsigned long);
			unsigned long data;
			bool irqsafe;

			timer = list_first_entry(head, struct timer_list, entry);
			fn = timer->function;
			data = timer->data;
			irqsafe = tbase_get_irqsafe(timer->base);

			if (unlikely(timer_stats_active)) {
				// del_timer may clear the site concurrently.
				void *site = READ_ONCE(timer->start_site);

				if (site)
					timer_stats_update_stats(timer, timer->start_pid, site,
								 (void *)timer->function, timer->start_comm,
								 tbase_get_deferrable(timer->base));
			}
			base->running_timer = timer;
			detach_expired_timer(timer, base);

			if (irqsafe) {
				spin_unlock(&base->lock);
				call_timer_fn(timer, fn, data);
				spin_lock(&base->lock);
			} else {
				spin_unlock_irq(&base->lock);
				call_timer_fn(timer, fn, data);
				spin_lock_irq(&base->lock);
			}
		}
	}
	base->running_timer = NULL;
	spin_unlock_irq(&base->lock);
}

void run_timer_softirq(struct softirq_action *)
{
	struct tvec_base *base = __this_cpu_read(tvec_bases);

	hrtimer_run_pending();
	if (time_after_eq(jiffies, base->timer_jiffies))
		__run_timers(base);
}

void run_local_timers(void)
{
	hrtimer_run_queues();
	raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	struct task_struct *p = current;

	account_process_tick(p, user_tick);
	run_local_timers();
	rcu_check_callbacks(user_tick);
	// In hard-interrupt context the irq-work tick joins here with its owner.
	scheduler_tick();
	run_posix_cpu_timers(p);
}

// ---- Next-event query for tickless idle ----

// The earliest expiry among the non-deferrable timers of the wheel, or timer_jiffies +
// NEXT_TIMER_MAX_DELTA when there is none.
static unsigned long __next_timer_interrupt(struct tvec_base *base)
{
	unsigned long timer_jiffies = base->timer_jiffies;
	unsigned long expires = timer_jiffies + NEXT_TIMER_MAX_DELTA;
	int index, slot, array, found = 0;
	struct timer_list *nte;
	struct tvec *varray[4];

	// tv1: the first timer found in slot order is the earliest, unless the scan wrapped.
	index = slot = timer_jiffies & TVR_MASK;
	do {
		list_for_each_entry(nte, base->tv1.vec + slot, entry) {
			if (tbase_get_deferrable(nte->base))
				continue;
			found = 1;
			expires = nte->expires;
			// Past the wrap, a cascade may still hold something earlier.
			if (!index || slot < index)
				goto cascade;
			return expires;
		}
		slot = (slot + 1) & TVR_MASK;
	} while (slot != index);

cascade:
	// The point the cascade levels are compared against, at the next tv1 boundary.
	if (index)
		timer_jiffies += TVR_SIZE - index;
	timer_jiffies >>= TVR_BITS;

	varray[0] = &base->tv2;
	varray[1] = &base->tv3;
	varray[2] = &base->tv4;
	varray[3] = &base->tv5;

	for (array = 0; array < 4; array++) {
		struct tvec *varp = varray[array];

		index = slot = timer_jiffies & TVN_MASK;
		do {
			list_for_each_entry(nte, varp->vec + slot, entry) {
				if (tbase_get_deferrable(nte->base))
					continue;
				found = 1;
				if (time_before(nte->expires, expires))
					expires = nte->expires;
			}
			// A slot with a timer ends the search unless the scan began at 0 or wrapped:
			// then the next level may still hold an earlier one.
			if (found) {
				if (!index || slot < index)
					break;
				return expires;
			}
			slot = (slot + 1) & TVN_MASK;
		} while (slot != index);

		if (index)
			timer_jiffies += TVN_SIZE - index;
		timer_jiffies >>= TVN_BITS;
	}
	return expires;
}

static inline s64 hrtimer_next_event_delta_ns(void)
{
	return hrtimer_get_next_event();
}

// The earlier of the wheel's answer and the high-resolution layer's next event.
static unsigned long cmp_next_hrtimer_event(unsigned long now, unsigned long expires)
{
	s64 delta = hrtimer_next_event_delta_ns();
	unsigned long ticks;

	if (delta == S64_MAX)
		return expires;
	if (delta <= 0)
		return now + 1;
	// Rounded up so that the tick is not stopped past the event.
	ticks = delta >= (s64)NEXT_TIMER_MAX_DELTA * TICK_NSEC
			? NEXT_TIMER_MAX_DELTA
			: (unsigned long)(((u64)delta + TICK_NSEC - 1) / TICK_NSEC);
	if (!ticks)
		ticks = 1;
	if (time_before(now + ticks, expires))
		return now + ticks;
	return expires;
}

unsigned long get_next_timer_interrupt(unsigned long now)
{
	struct tvec_base *base = __this_cpu_read(tvec_bases);
	unsigned long expires = now + NEXT_TIMER_MAX_DELTA;

	// A CPU that is going offline has no business with timers.
	if (!cpu_online(smp_processor_id()))
		return expires;

	spin_lock(&base->lock);
	if (base->active_timers) {
		if (time_before_eq(base->next_timer, base->timer_jiffies))
			base->next_timer = __next_timer_interrupt(base);
		expires = base->next_timer;
	}
	spin_unlock(&base->lock);

	if (time_before_eq(expires, now))
		return now;
	return cmp_next_hrtimer_event(now, expires);
}

// ---- CPU hot-plug and start-up ----

static void migrate_timer_list(struct tvec_base *new_base, struct list_head *head)
{
	while (!list_empty(head)) {
		struct timer_list *timer = list_first_entry(head, struct timer_list, entry);

		// The dead wheel's counters are zeroed as a whole below.
		detach_timer(timer, false);
		timer_set_base(timer, new_base);
		internal_add_timer(new_base, timer);
	}
}

static void migrate_timers(int cpu)
{
	struct tvec_base *old_base, *new_base;
	int i;

	BUG_ON(cpu_online(cpu));
	old_base = per_cpu(tvec_bases, cpu);
	new_base = __this_cpu_read(tvec_bases);

	spin_lock_irq(&new_base->lock);
	spin_lock(&old_base->lock);
	BUG_ON(old_base->running_timer);

	for (i = 0; i < TVR_SIZE; i++)
		migrate_timer_list(new_base, old_base->tv1.vec + i);
	for (i = 0; i < TVN_SIZE; i++) {
		migrate_timer_list(new_base, old_base->tv2.vec + i);
		migrate_timer_list(new_base, old_base->tv3.vec + i);
		migrate_timer_list(new_base, old_base->tv4.vec + i);
		migrate_timer_list(new_base, old_base->tv5.vec + i);
	}
	old_base->active_timers = 0;
	old_base->all_timers = 0;

	spin_unlock(&old_base->lock);
	spin_unlock_irq(&new_base->lock);
}

// CPU hot-plug events: the dead one (7) and its frozen variant (23).
#define TIMER_CPU_DEAD 0x0007
#define TIMER_CPU_DEAD_FROZEN 0x0017

static int timer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == TIMER_CPU_DEAD || action == TIMER_CPU_DEAD_FROZEN)
		migrate_timers((int)(unsigned long)hcpu);
	return NOTIFY_OK;
}

struct notifier_block timers_nb = {
	.notifier_call = timer_cpu_notify,
	.next = NULL,
	.priority = 0,
};

static void __init init_timers_cpu(int cpu)
{
	struct tvec_base *base;
	int j;

	if (cpu == (int)smp_processor_id()) {
		base = &boot_tvec_bases;
	} else {
		base = (struct tvec_base *)kzalloc(sizeof(*base), GFP_NOWAIT);
		BUG_ON(!base);
	}
	// The timer's base field carries the flags in the two low bits of the address.
	BUG_ON((unsigned long)base & TIMER_FLAG_MASK);
	base->cpu = cpu;
	per_cpu(tvec_bases, cpu) = base;

	spin_lock_init(&base->lock);
	for (j = 0; j < TVN_SIZE; j++) {
		INIT_LIST_HEAD(base->tv5.vec + j);
		INIT_LIST_HEAD(base->tv4.vec + j);
		INIT_LIST_HEAD(base->tv3.vec + j);
		INIT_LIST_HEAD(base->tv2.vec + j);
	}
	for (j = 0; j < TVR_SIZE; j++)
		INIT_LIST_HEAD(base->tv1.vec + j);
	base->timer_jiffies = jiffies;
	base->next_timer = base->timer_jiffies;
	base->active_timers = 0;
	base->all_timers = 0;
	base->running_timer = NULL;
}

void __init init_timers(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		init_timers_cpu(cpu);
	init_timer_stats();
	// A dead CPU's timers move to the CPU that takes it down; without the notifier they are lost.
	register_cpu_notifier(&timers_nb);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// ---- Sleeping with a jiffies time-out ----

void process_timeout(unsigned long data)
{
	wake_up_process((struct task_struct *)data);
}

// The sleep with a timer, apart: the timer on the stack and its guard would otherwise cost every
// sleep without one (the commonest) a larger frame. `site` is schedule_timeout's caller, which the
// statistics record as where the timer was armed.
static noinline long __sched schedule_timeout_timed(long timeout, void *site)
{
	struct timer_list timer;
	unsigned long expire;

	expire = timeout + jiffies;
	setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
	if (unlikely(READ_ONCE(timer_stats_active)))
		__timer_stats_timer_set_start_info(&timer, site);
	__mod_timer_out_of_line(&timer, expire, false, false);
	schedule();
	// The timer lives on this stack: its callback must be finished before the frame goes.
	del_singleshot_timer_sync(&timer);
	destroy_timer_on_stack(&timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

long __sched schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	return schedule_timeout_timed(timeout, __builtin_return_address(0));
}

long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

// One jiffy more than the conversion: the current jiffy is already partly over.
void msleep(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;

	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;

	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}

void __sched usleep_range(unsigned long min, unsigned long max)
{
	// Both products in 64 bits: 32 bits would cut a five-second range to 0.7 s. An upper bound
	// below the lower one allows no slack.
	s64 expires = (s64)((u64)min * NSEC_PER_USEC);
	u64 delta = max > min ? (u64)(max - min) * NSEC_PER_USEC : 0;

	__set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout_range(&expires, delta, HRTIMER_MODE_REL);
}
