// The timer wheel: functions run at a given jiffy from the TIMER softirq of the CPU whose wheel
// holds them, and the tick hook that drives it.
//
// A timer is pending while entry.next is not null. Its base names the wheel that holds or last
// held it, with the flags in the two low bits; the pointer part is null only while the timer
// moves between wheels, and whoever locks a timer's wheel waits that out. The caller owns the
// memory and must make sure the callback neither is pending nor runs (del_timer_sync) before
// freeing it.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/sched.h>
#include <norvo/timer_types.h>
#include <norvo/jiffies.h>
#include <norvo/jump_label.h>

struct tvec_base;
struct notifier_block;

// The next-event answer when no timer is due for a long time: 0x3fffffff jiffies ahead.
#define NEXT_TIMER_MAX_DELTA ((1UL << 30) - 1)

extern "C" {
// The CPU hot-plug callback that moves a dead CPU's timers to the CPU that handles its death;
// registered on the CPU hot-plug chain once CPU hot-plug exists.
extern struct notifier_block timers_nb;
}

#define TIMER_INITIALIZER(_function, _expires, _data) __TIMER_INITIALIZER(_function, _expires, _data, 0)
#define TIMER_DEFERRED_INITIALIZER(_function, _expires, _data) \
	__TIMER_INITIALIZER(_function, _expires, _data, TIMER_FLAG_DEFERRABLE)

#define DEFINE_TIMER(_name, _function, _expires, _data) \
	struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

extern "C" {
// The name and key play no role; they are kept so that callers can say what the timer is.
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);
void set_timer_slack(struct timer_list *timer, int slack_hz);

// mod_timer's whole procedure; mod_timer below takes its commonest case inline.
int __mod_timer_slack(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
// mod_timer_pinned of a timer set up (setup_timer and the like) and never armed since.
void add_fresh_timer_pinned(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
// del_timer of two timers: bit 0 of the answer for a, bit 1 for b, each set if it was pending.
int del_timer_pair(struct timer_list *a, struct timer_list *b);
// mod_timer_pinned of a and del_timer of b: bit 0 of the answer for a, bit 1 for b, as there.
int mod_timer_pinned_del(struct timer_list *a, unsigned long expires, struct timer_list *b);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The earliest jiffy at which a non-deferrable timer of this CPU is due, for tickless idle.
unsigned long get_next_timer_interrupt(unsigned long now);
void run_local_timers(void);
// The tick hook, called from the tick interrupt of every CPU.
void update_process_times(int user_tick);
void init_timers(void);

// The timer callback of the jiffies sleeps: wakes the task `data`.
void process_timeout(unsigned long data);

// Timer statistics (the timer_stats renderer): whether collection is on, and what the wheel and
// the high-resolution timers report.
extern int timer_stats_active;
extern struct static_key timer_stats_key;
void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr);
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
			      u32 timer_flag);
void init_timer_stats(void);
}

#define init_timer(timer) init_timer_key((timer), 0, #timer, NULL)
#define init_timer_deferrable(timer) init_timer_key((timer), TIMER_FLAG_DEFERRABLE, #timer, NULL)
#define init_timer_on_stack(timer) init_timer(timer)

static inline void setup_timer_key(struct timer_list *timer, unsigned int flags,
				   void (*function)(unsigned long), unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_timer_key(timer, flags, NULL, NULL);
}

#define setup_timer(timer, fn, data) setup_timer_key((timer), 0, (fn), (data))
#define setup_timer_on_stack(timer, fn, data) setup_timer(timer, fn, data)
#define setup_deferrable_timer_on_stack(timer, fn, data) \
	setup_timer_key((timer), TIMER_FLAG_DEFERRABLE, (fn), (data))
// Nothing tracks timers on the stack: the caller's del_timer_sync is what makes them safe.
static inline void destroy_timer_on_stack(struct timer_list *) {}

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->entry.next != NULL;
}

// Applies the slack, then re-arms the timer unless it is pending at the resulting expiry already;
// 1 if it was pending, else 0. A time-out pushed back to the expiry it has (the network's, several
// times per packet) changes nothing: with automatic slack and less than 256 jiffies to go the
// slack leaves the expiry as it is, and that case needs neither the call nor the wheel's lock.
static __always_inline int mod_timer(struct timer_list *timer, unsigned long expires)
{
	if (timer->slack < 0 && timer_pending(timer) && timer->expires == expires &&
	    (long)(expires - jiffies) < 256)
		return 1;
	return __mod_timer_slack(timer, expires);
}

// A one-shot timer cannot re-arm itself, so plain deletion after it ran is as good as the sync.
#define del_singleshot_timer_sync(t) del_timer_sync(t)

// Records where a timer is armed, for the statistics, while they are being collected. The key
// is on from before collection starts until after it stops: while it is off, the arming pays a
// patched jump alone, where the collection's flag costs a load and a test.
static __always_inline void timer_stats_timer_set_start_info(struct timer_list *timer)
{
	if (likely(!static_key_false(&timer_stats_key)) || !READ_ONCE(timer_stats_active))
		return;
	__timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
}

static __always_inline void timer_stats_timer_clear_start_info(struct timer_list *timer)
{
	timer->start_site = NULL;
}
