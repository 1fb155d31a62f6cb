// Test fixtures: a private timer wheel for a case (see private_wheel), and a wheel standing for
// another CPU's (other_wheel).
#pragma once
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include "timer-internal.h"
#include "tick_fixture.h"

// The case's own wheel. The kernel's timers share this CPU's wheel with the case's; a case that
// counts a wheel's timers or asks it for its next event takes a fresh, empty wheel for its
// length (with the real tick held, so that only the case's ticks move it). The kernel's timers
// wait in the real wheel meanwhile and catch up on the first tick after; whatever was armed on
// this CPU in the meantime moves over to the real wheel at the end.
namespace {
struct private_wheel {
	struct tvec_base *real;
	struct ktest_tick_held held;

	private_wheel()
	{
		static struct tvec_base priv;
		unsigned long flags;

		local_irq_save(flags);
		real = __this_cpu_read(tvec_bases);
		init_wheel(&priv);
		__this_cpu_write(tvec_bases, &priv);
		local_irq_restore(flags);
	}

	~private_wheel()
	{
		struct tvec_base *priv = __this_cpu_read(tvec_bases);
		unsigned long flags;

		local_irq_save(flags);
		__this_cpu_write(tvec_bases, real);
		local_irq_restore(flags);
		drain(priv);
	}

	// An empty wheel of this CPU, as init_timers_cpu leaves one.
	static void init_wheel(struct tvec_base *base)
	{
		memset(base, 0, sizeof(*base));
		spin_lock_init(&base->lock);
		for (int j = 0; j < TVN_SIZE; j++) {
			INIT_LIST_HEAD(base->tv5.vec + j);
			INIT_LIST_HEAD(base->tv4.vec + j);
			INIT_LIST_HEAD(base->tv3.vec + j);
			INIT_LIST_HEAD(base->tv2.vec + j);
		}
		for (int j = 0; j < TVR_SIZE; j++)
			INIT_LIST_HEAD(base->tv1.vec + j);
		base->cpu = (int)smp_processor_id();
		base->timer_jiffies = jiffies;
		base->next_timer = jiffies;
	}

	// Moves what is left in a wheel no longer in use to the wheel its CPU uses now.
	static void drain(struct tvec_base *base)
	{
		for (;;) {
			struct timer_list *tl = first_timer(base);
			if (!tl)
				break;
			unsigned long expires = tl->expires;
			if (del_timer(tl)) {
				tl->expires = expires;
				add_timer_on(tl, base->cpu);
			}
		}
	}

	static struct timer_list *first_timer(struct tvec_base *base)
	{
		struct list_head *levels[5] = { base->tv1.vec, base->tv2.vec, base->tv3.vec,
						base->tv4.vec, base->tv5.vec };
		const int sizes[5] = { TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE };
		struct timer_list *found = NULL;
		unsigned long flags;

		spin_lock_irqsave(&base->lock, flags);
		for (int l = 0; l < 5 && !found; l++)
			for (int i = 0; i < sizes[l] && !found; i++)
				if (!list_empty(&levels[l][i]))
					found = list_first_entry(&levels[l][i], struct timer_list, entry);
		spin_unlock_irqrestore(&base->lock, flags);
		return found;
	}

	// The earliest expiry among the wheel's non-deferrable timers other than the n in own, in
	// *out; false when there is none. The wheel is this CPU's for everyone meanwhile: other CPUs'
	// add_timer_on (the clocksource watchdog visiting each CPU in turn, delayed work bound to the
	// CPU) and tasks that run here between the test's steps arm their timers in it too.
	static bool earliest_other(struct tvec_base *base, struct timer_list *const *own, int n,
				   unsigned long *out)
	{
		struct list_head *levels[5] = { base->tv1.vec, base->tv2.vec, base->tv3.vec,
						base->tv4.vec, base->tv5.vec };
		const int sizes[5] = { TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE };
		bool found = false;
		unsigned long flags;
		struct timer_list *tl;

		spin_lock_irqsave(&base->lock, flags);
		for (int l = 0; l < 5; l++)
			for (int i = 0; i < sizes[l]; i++)
				list_for_each_entry(tl, &levels[l][i], entry) {
					bool mine = false;

					for (int k = 0; k < n; k++)
						mine |= tl == own[k];
					if (mine || tbase_get_deferrable(tl->base))
						continue;
					if (!found || time_before(tl->expires, *out))
						*out = tl->expires;
					found = true;
				}
		spin_unlock_irqrestore(&base->lock, flags);
		return found;
	}

	private_wheel(const private_wheel &) = delete;
	private_wheel &operator=(const private_wheel &) = delete;
};

// A second wheel of this CPU that it does not use, standing for another CPU's: a timer armed
// through it is found on a wheel other than this CPU's. Whatever else lands in it while it
// stands in (another CPU's add_timer_on for this one) moves to this CPU's wheel at the end.
struct other_wheel {
	struct tvec_base *base;

	other_wheel()
	{
		// Static: a wheel is too large for the stack.
		static struct tvec_base other;

		base = &other;
		private_wheel::init_wheel(base);
	}
	~other_wheel() { private_wheel::drain(base); }

	// mod_timer on this wheel, as the CPU that owns it would.
	void arm(struct timer_list *timer, unsigned long expires)
	{
		struct tvec_base *mine;
		unsigned long flags;

		local_irq_save(flags);
		mine = __this_cpu_read(tvec_bases);
		__this_cpu_write(tvec_bases, base);
		mod_timer(timer, expires);
		__this_cpu_write(tvec_bases, mine);
		local_irq_restore(flags);
	}

	// As if the timer's callback ran (or stopped running) on this wheel's CPU.
	void set_running(struct timer_list *timer)
	{
		unsigned long flags;

		spin_lock_irqsave(&base->lock, flags);
		base->running_timer = timer;
		spin_unlock_irqrestore(&base->lock, flags);
	}

	other_wheel(const other_wheel &) = delete;
	other_wheel &operator=(const other_wheel &) = delete;
};
} // namespace
