// Test fixture: a private timer wheel for a case (see private_wheel).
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
		memset(&priv, 0, sizeof(priv));
		spin_lock_init(&priv.lock);
		for (int j = 0; j < TVN_SIZE; j++) {
			INIT_LIST_HEAD(priv.tv5.vec + j);
			INIT_LIST_HEAD(priv.tv4.vec + j);
			INIT_LIST_HEAD(priv.tv3.vec + j);
			INIT_LIST_HEAD(priv.tv2.vec + j);
		}
		for (int j = 0; j < TVR_SIZE; j++)
			INIT_LIST_HEAD(priv.tv1.vec + j);
		priv.cpu = (int)smp_processor_id();
		priv.timer_jiffies = jiffies;
		priv.next_timer = jiffies;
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
		for (;;) {
			struct timer_list *tl = first_timer(priv);
			if (!tl)
				break;
			unsigned long expires = tl->expires;
			if (del_timer(tl)) {
				tl->expires = expires;
				add_timer_on(tl, priv->cpu);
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
} // namespace
