// High-resolution timers, and the sleeps built on them.
//
// Each CPU has one hrtimer_cpu_base with a queue per clock; its raw lock guards all four queues.
// Until a CPU switches to high-resolution mode the tick runs the queues (with tick resolution);
// afterwards its one-shot clock event device is programmed for the earliest expiry and
// hrtimer_interrupt runs the expired timers. Callbacks run without the lock, on the owning CPU.
// A timer moving between CPUs has a null base; lockers spin until it is set.
#include <trace/events/timer.h>
#include <norvo/timerfd.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/hrtimer.h>
#include <norvo/errno.h>
#include <norvo/interrupt.h>
#include <norvo/init.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/timekeeping.h>
#include <norvo/workqueue.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include "tick-internal.h"

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

static const struct {
	clockid_t clockid;
	ktime_t (*get_time)(void);
} hrtimer_clock_table[HRTIMER_MAX_CLOCK_BASES] = {
	[HRTIMER_BASE_MONOTONIC] = { CLOCK_MONOTONIC, ktime_get },
	[HRTIMER_BASE_REALTIME] = { CLOCK_REALTIME, ktime_get_real },
	[HRTIMER_BASE_BOOTTIME] = { CLOCK_BOOTTIME, ktime_get_boottime },
	[HRTIMER_BASE_TAI] = { CLOCK_TAI, ktime_get_clocktai },
};

static inline int hrtimer_clockid_to_base(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		return HRTIMER_BASE_MONOTONIC;
	}
}

// Default on; "highres=off" keeps every CPU in tick-driven mode.
static int hrtimer_hres_enabled = 1;

static int __init setup_hrtimer_hres(char *str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", setup_hrtimer_hres);

int hrtimer_is_hres_active(void)
{
	return __this_cpu_read(hrtimer_bases.hres_active);
}

static inline int hrtimer_hres_active_base(struct hrtimer_cpu_base *cpu_base)
{
	return cpu_base->hres_active;
}

// ---- locking a timer's base ----

static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer,
						    unsigned long *flags)
{
	struct hrtimer_clock_base *base;

	for (;;) {
		base = READ_ONCE(timer->base);
		if (likely(base != NULL)) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// ---- programming the device ----

// The earliest hard expiry over all bases, in monotonic time; KTIME_MAX when none.
static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next = KTIME_MAX;

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_node *next;
		ktime_t expires;

		if (!(cpu_base->active_bases & (1U << i)))
			continue;
		next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		expires = ktime_sub(next->expires, base->offset);
		if (expires < expires_next)
			expires_next = expires;
	}
	// An expiry in the past is due at once.
	if (expires_next < 0)
		expires_next = 0;
	return expires_next;
}

// Programs this CPU's device for the earliest timer; with skip_equal, a value that did not change
// is not written again.
static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = __hrtimer_get_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	// After a hang the device stays programmed for the deferred interrupt.
	if (cpu_base->hang_detected)
		return;
	if (expires_next != KTIME_MAX)
		tick_program_event(expires_next, 1);
}

// Timer on the current CPU's base became the earliest of its base: reprogram if it is earlier
// than what the device waits for. Answers 1 when its expiry has already passed.
static int hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
	int res;

	if (hrtimer_callback_running(timer))
		return 0;
	if (expires >= cpu_base->expires_next)
		return 0;
	// The interrupt reprograms when it is done; after a hang, the deferred event stands.
	if (cpu_base->in_hrtirq || cpu_base->hang_detected)
		return 0;
	if (expires < 0)
		return 1;
	res = tick_program_event(expires, 0);
	if (!res) {
		cpu_base->expires_next = expires;
		return 0;
	}
	return res == -ETIME;
}

static int enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	trace_hrtimer_start(timer);
	timerqueue_add(&base->active, &timer->node);
	base->cpu_base->active_bases |= 1U << base->index;
	timer->state |= HRTIMER_ST_ENQUEUED;
	return &timer->node == base->active.next;
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
			     unsigned long newstate, int reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	struct timerqueue_node *next_timer;

	if (!(timer->state & HRTIMER_ST_ENQUEUED))
		goto out;

	trace_hrtimer_cancel(timer);
	next_timer = timerqueue_getnext(&base->active);
	timerqueue_del(&base->active, &timer->node);
	if (&timer->node == next_timer && reprogram && hrtimer_hres_active_base(cpu_base)) {
		ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

		if (cpu_base->expires_next == expires)
			hrtimer_force_reprogram(cpu_base, 1);
	}
	if (!timerqueue_getnext(&base->active))
		cpu_base->active_bases &= ~(1U << base->index);
out:
	timer->state = newstate;
}

static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	if (timer->state & HRTIMER_ST_ENQUEUED) {
		unsigned long state = timer->state & HRTIMER_ST_CALLBACK;
		int reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);

		timer->start_site = NULL;
		__remove_hrtimer(timer, base, state, reprogram);
		return 1;
	}
	return 0;
}

// ---- statistics ----

static inline void timer_stats_hrtimer_set_start_info(struct hrtimer *timer, void *site)
{
	if (timer->start_site)
		return;
	timer->start_site = site;
	memcpy(timer->start_comm, current->comm, sizeof(timer->start_comm));
	timer->start_pid = current->pid;
}

static inline void timer_stats_account_hrtimer(struct hrtimer *timer)
{
	if (likely(!READ_ONCE(timer_stats_active)))
		return;
	timer_stats_update_stats(timer, timer->start_pid, timer->start_site,
				 (void *)timer->function, timer->start_comm, 0);
}

// ---- the public operations ----

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	struct hrtimer_cpu_base *cpu_base;
	int base;

	// An assignment clears in place; the kernel's memset is a call.
	*timer = {};
	trace_hrtimer_init(timer, clock_id, mode);
	cpu_base = raw_cpu_ptr(&hrtimer_bases);
	// A relative realtime timer measures an interval: setting the clock must not move it.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	base = hrtimer_clockid_to_base(clock_id);
	timer->base = &cpu_base->clock_base[base];
	timerqueue_init(&timer->node);
	timer->start_pid = -1;
	timer->start_site = NULL;
}

// The current CPU's base for the same clock; a timer whose callback runs stays where it is, and a
// timer that would expire before the target's programmed event is not moved to another CPU in
// high-resolution mode (its device could not be reprogrammed from here).
static struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
						      struct hrtimer_clock_base *base, int pinned)
{
	struct hrtimer_cpu_base *new_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];

	(void)pinned;
	if (base == new_base)
		return base;
	if (unlikely(hrtimer_callback_running(timer)))
		return base;

	// Current CPU's lock first: release the old one, then take both in order.
	WRITE_ONCE(timer->base, (struct hrtimer_clock_base *)NULL);
	raw_spin_unlock(&base->cpu_base->lock);
	raw_spin_lock(&new_base->cpu_base->lock);
	WRITE_ONCE(timer->base, new_base);
	return new_base;
}

int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			     const enum hrtimer_mode mode, int wakeup)
{
	struct hrtimer_clock_base *base, *new_base;
	unsigned long flags;
	int ret, leftmost;

	base = lock_hrtimer_base(timer, &flags);
	ret = remove_hrtimer(timer, base);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());

	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	timer_stats_hrtimer_set_start_info(timer, __builtin_return_address(0));

	leftmost = enqueue_hrtimer(timer, new_base);
	if (!leftmost) {
		unlock_hrtimer_base(timer, &flags);
		return ret;
	}

	if (!hrtimer_hres_active_base(new_base->cpu_base)) {
		// The tick runs the queue; a stopped tick on an idle CPU re-decides at the
		// interrupt's exit, which is where a timer started from here is queued. Another
		// CPU's queue (a timer kept where its callback runs) is told.
		if (new_base->cpu_base != this_cpu_ptr(&hrtimer_bases))
			wake_up_nohz_cpu((int)new_base->cpu_base->cpu);
	} else if (new_base->cpu_base == this_cpu_ptr(&hrtimer_bases) &&
		   hrtimer_reprogram(timer, new_base)) {
		// Already expired: the softirq runs it.
		if (wakeup) {
			raw_spin_unlock_irqrestore(&new_base->cpu_base->lock, flags);
			raise_softirq_irqoff(HRTIMER_SOFTIRQ);
			return ret;
		}
		__raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			   const enum hrtimer_mode mode)
{
	return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}

int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
	return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;
	int ret = -1;

	base = lock_hrtimer_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);

		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta;

	delta = ktime_sub(now, hrtimer_get_expires(timer));
	if (delta < 0)
		return 0;

	if (interval < timer->base->resolution)
		interval = timer->base->resolution;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		orun = (u64)ktime_divns(delta, incr);
		hrtimer_add_expires_ns(timer, (u64)incr * orun);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		// The division may round down: one more step.
		orun++;
	}
	hrtimer_add_expires_ns(timer, (u64)interval);
	return orun;
}

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	unsigned long flags;
	ktime_t rem;

	lock_hrtimer_base(timer, &flags);
	rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp)
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	int base = hrtimer_clockid_to_base(which_clock);
	struct timespec64 ts = ktime_to_timespec64(cpu_base->clock_base[base].resolution);

	tp->tv_sec = (time_t)ts.tv_sec;
	tp->tv_nsec = ts.tv_nsec;
	return 0;
}

ktime_t hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t mindelta = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!hrtimer_hres_active_base(cpu_base)) {
		// The offsets of the bases are those of the last tick-driven run; in tick-driven
		// mode that is recent enough for a decision in whole ticks.
		ktime_t next = KTIME_MAX;

		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
			struct timerqueue_node *node = timerqueue_getnext(&base->active);
			ktime_t e;

			if (!node)
				continue;
			e = ktime_sub(node->expires, base->get_time());
			if (e < next)
				next = e;
		}
		if (next != KTIME_MAX)
			mindelta = next < 0 ? 0 : next;
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return mindelta;
}

// ---- running timers ----

static void __run_hrtimer(struct hrtimer *timer, ktime_t *now)
{
	struct hrtimer_clock_base *base = timer->base;
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	enum hrtimer_restart (*fn)(struct hrtimer *);
	enum hrtimer_restart restart;

	WARN_ON(!irqs_disabled());

	__remove_hrtimer(timer, base, HRTIMER_ST_CALLBACK, 0);
	timer_stats_account_hrtimer(timer);
	fn = timer->function;

	raw_spin_unlock(&cpu_base->lock);
	trace_hrtimer_expire_entry(timer, *now);
	restart = fn(timer);
	trace_hrtimer_expire_exit(timer);
	raw_spin_lock(&cpu_base->lock);

	if (restart != HRTIMER_NORESTART) {
		// A callback answering restart must not have queued the timer itself.
		BUG_ON(timer->state != HRTIMER_ST_CALLBACK);
		enqueue_hrtimer(timer, base);
	}
	WARN_ON_ONCE(!(timer->state & HRTIMER_ST_CALLBACK));
	timer->state &= ~HRTIMER_ST_CALLBACK;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_node *node;
		ktime_t basenow;

		if (!(cpu_base->active_bases & (1U << i)))
			continue;
		basenow = ktime_add(now, base->offset);
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			// Run up to the soft expiry, so that one interrupt serves timers whose
			// ranges overlap.
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(timer, &basenow);
		}
	}
}

static inline ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;

	return ktime_get_update_offsets_now(offs_real, offs_boot, offs_tai);
}

// The longest a hang may defer the next interrupt.
#define HRTIMER_HANG_MAX_NS 100000000LL

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next, now, entry_time, delta;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	raw_spin_lock(&cpu_base->lock);
	entry_time = now = hrtimer_update_base(cpu_base);
retry:
	cpu_base->in_hrtirq = 1;
	// Timers moved here meanwhile must not reprogram the device: it is done below.
	cpu_base->expires_next = KTIME_MAX;
	__hrtimer_run_queues(cpu_base, now);
	expires_next = __hrtimer_get_next_event(cpu_base);
	cpu_base->expires_next = expires_next;
	cpu_base->in_hrtirq = 0;
	raw_spin_unlock(&cpu_base->lock);

	if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0)) {
		cpu_base->hang_detected = 0;
		return;
	}

	// The next timer expired meanwhile.
	raw_spin_lock(&cpu_base->lock);
	now = hrtimer_update_base(cpu_base);
	cpu_base->nr_retries++;
	if (++retries < 3)
		goto retry;

	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock(&cpu_base->lock);
	delta = ktime_sub(now, entry_time);
	if (delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = delta;
	// Give the rest of the system the time the timers took.
	if (delta > HRTIMER_HANG_MAX_NS)
		expires_next = ktime_add_ns(now, HRTIMER_HANG_MAX_NS);
	else
		expires_next = ktime_add(now, delta);
	tick_program_event(expires_next, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
}

void hrtimer_peek_ahead_timers(void)
{
	struct tick_device *td;
	unsigned long flags;

	local_irq_save(flags);
	if (hrtimer_is_hres_active()) {
		td = this_cpu_ptr(&tick_cpu_device);
		if (td->evtdev)
			hrtimer_interrupt(td->evtdev);
	}
	local_irq_restore(flags);
}

static void run_hrtimer_softirq(struct softirq_action *)
{
	hrtimer_peek_ahead_timers();
}

static void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;

	local_irq_save(flags);
	if (tick_init_highres()) {
		local_irq_restore(flags);
		pr_warn("Could not switch to high resolution mode on CPU %d\n",
			(int)base->cpu);
		return;
	}
	base->hres_active = 1;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		base->clock_base[i].resolution = HIGH_RES_NSEC;
	tick_setup_sched_timer();
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	hrtimer_force_reprogram(base, 0);
	raw_spin_unlock(&base->lock);
	local_irq_restore(flags);
}

void hrtimer_run_pending(void)
{
	if (hrtimer_is_hres_active())
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled))
		hrtimer_switch_to_hres();
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	bool sampled = false;

	if (hrtimer_is_hres_active())
		return;

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_node *node;

		if (!timerqueue_getnext(&base->active))
			continue;
		if (!sampled) {
			ktime_t offs_real, offs_boot, offs_tai;
			ktime_t mono = ktime_get_update_offsets_tick(&offs_real, &offs_boot,
								     &offs_tai);

			cpu_base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
			cpu_base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = mono + offs_real;
			cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = mono + offs_boot;
			cpu_base->clock_base[HRTIMER_BASE_TAI].softirq_time = mono + offs_tai;
			cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset = offs_real;
			cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset = offs_boot;
			cpu_base->clock_base[HRTIMER_BASE_TAI].offset = offs_tai;
			sampled = true;
		}
		raw_spin_lock(&cpu_base->lock);
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			if (base->softirq_time <= hrtimer_get_expires(timer))
				break;
			__run_hrtimer(timer, &base->softirq_time);
		}
		raw_spin_unlock(&cpu_base->lock);
	}
}

// ---- clock changes ----

static void retrigger_next_event(void *)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	if (!hrtimer_hres_active_base(base))
		return;
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	hrtimer_force_reprogram(base, 0);
	raw_spin_unlock(&base->lock);
}

// Every CPU's queues hold absolute wall-clock and boot-time expiries, so each CPU refreshes its
// offsets and reprograms its own device; the caller waits so that no timer is left armed for the
// old clock once the change returns.
void clock_was_set(void)
{
	on_each_cpu(retrigger_next_event, NULL, 1);
	timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *)
{
	clock_was_set();
}

static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void)
{
	schedule_work(&hrtimer_work);
}

void hrtimers_resume(void)
{
	WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
	retrigger_next_event(NULL);
	clock_was_set_delayed();
}

// ---- CPUs coming and going ----

static void init_hrtimers_cpu(int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		cpu_base->clock_base[i].cpu_base = cpu_base;
		cpu_base->clock_base[i].index = i;
		cpu_base->clock_base[i].clockid = hrtimer_clock_table[i].clockid;
		cpu_base->clock_base[i].get_time = hrtimer_clock_table[i].get_time;
		cpu_base->clock_base[i].resolution = KTIME_LOW_RES;
		timerqueue_init_head(&cpu_base->clock_base[i].active);
	}
	cpu_base->cpu = (unsigned int)cpu;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->hres_active = 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base,
				 struct hrtimer_clock_base *new_base)
{
	struct timerqueue_node *node;

	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);

		BUG_ON(hrtimer_callback_running(timer));
		__remove_hrtimer(timer, old_base, HRTIMER_ST_MIGRATE, 0);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base);
		timer->state &= ~HRTIMER_ST_MIGRATE;
	}
}

static void migrate_hrtimers(int scpu)
{
	struct hrtimer_cpu_base *old_base, *new_base;

	BUG_ON(cpu_online(scpu));
	tick_cancel_sched_timer(scpu);

	local_irq_disable();
	old_base = &per_cpu(hrtimer_bases, scpu);
	new_base = this_cpu_ptr(&hrtimer_bases);
	raw_spin_lock(&new_base->lock);
	raw_spin_lock(&old_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);
	local_irq_enable();
	// Arrivals may have expired already.
	if (hrtimer_is_hres_active()) {
		local_irq_disable();
		hrtimer_interrupt(this_cpu_ptr(&tick_cpu_device)->evtdev);
		local_irq_enable();
	}
}

// Hot-plug events: a CPU coming up (3, frozen 19) and a CPU dead (7, frozen 23).
int hrtimer_cpu_notify(unsigned long action, unsigned int cpu)
{
	switch (action) {
	case 3:
	case 19:
		init_hrtimers_cpu((int)cpu);
		break;
	case 7:
	case 23:
		migrate_hrtimers((int)cpu);
		break;
	default:
		break;
	}
	return 0;
}

static int hrtimer_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	hrtimer_cpu_notify(action, (unsigned int)(unsigned long)hcpu);
	return NOTIFY_OK;
}

static struct notifier_block hrtimers_nb = {
	.notifier_call = hrtimer_cpu_callback,
};

void __init hrtimers_init(void)
{
	// Every possible CPU's base is usable before the CPU runs: timers may be queued from
	// here and migrate there.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		init_hrtimers_cpu(cpu);
	// Without it a dead CPU's timers stay on its queues, and their sleepers sleep for good.
	register_cpu_notifier(&hrtimers_nb);
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

// ---- sleeping ----

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	t->task = NULL;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
				   clockid_t clock)
{
	struct hrtimer_sleeper t;

	if (expires && !*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}

	hrtimer_init(&t.timer, clock, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_init_sleeper(&t, current);
	hrtimer_start_expires(&t.timer, mode);
	if (!hrtimer_active(&t.timer))
		t.task = NULL;
	if (likely(t.task))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start_expires(&t->timer, mode);
		if (!hrtimer_active(&t->timer))
			t->task = NULL;
		if (likely(t->task))
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return t->task == NULL;
}

// The time left, written to user space; 0 when none is left (nothing written), 1 when written.
static int update_rmtp(struct hrtimer *timer, struct timespec __user *rmtp)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	struct timespec64 ts64;
	struct timespec ts;

	if (rem <= 0)
		return 0;
	ts64 = ktime_to_timespec64(rem);
	ts.tv_sec = (time_t)ts64.tv_sec;
	ts.tv_nsec = ts64.tv_nsec;
	if (copy_to_user(rmtp, &ts, sizeof(ts)))
		return -EFAULT;
	return 1;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;
	int ret;

	hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		return 0;
	if (restart->nanosleep.rmtp) {
		ret = update_rmtp(&t.timer, (struct timespec __user *)restart->nanosleep.rmtp);
		if (ret <= 0)
			return ret;
	}
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp,
		       const enum hrtimer_mode mode, const clockid_t clockid)
{
	struct restart_block *restart;
	struct hrtimer_sleeper t;
	u64 slack = current->timer_slack_ns;
	struct timespec64 ts = { rqtp->tv_sec, rqtp->tv_nsec };
	int ret;

	// Real-time and deadline tasks sleep exactly.
	if (current->prio < MAX_RT_PRIO)
		slack = 0;

	hrtimer_init(&t.timer, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(ts), slack);
	if (do_nanosleep(&t, mode))
		return 0;
	// An absolute sleep restarts as it was, unless a signal handler ran.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	if (rmtp) {
		ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	restart = &current->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.rmtp = rmtp;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	return -ERESTART_RESTARTBLOCK;
}

SYSCALL_DEFINE2(nanosleep, struct timespec __user *, rqtp, struct timespec __user *, rmtp)
{
	struct timespec tu;

	if (copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	if (!timespec_valid(&tu))
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
