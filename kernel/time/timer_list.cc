// The timer list: a dump of every online CPU's timer state and then of the tick devices, as the
// text of the "timer_list" file and, on a system-request key, to the kernel log.
//
// The dump is a sequence of records walked by an iterator: a header and one block per online CPU
// in the first pass, the broadcast device and one device block per online CPU in the second.
// Queued high-resolution timers are printed one at a time: each is found again from the earliest
// under its CPU base's lock and copied before printing, because printing to the kernel log must
// not happen under a timer lock. A queue that changes meanwhile may show gaps or repeats; the
// other counters are read without locks and may be mutually inconsistent.
#include "timer-internal.h"
#include "tick-sched.h"
#include <norvo/jiffies.h>
#include <norvo/seq_buf.h>
#include <norvo/cpumask.h>
#include <norvo/printk.h>
#include <norvo/hrtimer.h>
#include <norvo/tick.h>
#include <norvo/kallsyms.h>
#include <norvo/timerqueue.h>
#include <norvo/timekeeping.h>
#include <stdarg.h>

static u64 timer_list_now(void)
{
	return (u64)ktime_get();
}

// To the file's buffer, or to the kernel log without a level prefix when there is none.
static __printf(2, 3) void SEQ_printf(struct seq_buf *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (m)
		seq_buf_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

// A code or object address by its symbol name, or hidden by the pointer policy when unknown.
static void print_name_offset(struct seq_buf *m, const void *sym)
{
	char symname[KSYM_NAME_LEN];

	if (lookup_symbol_name((unsigned long)sym, symname) < 0)
		SEQ_printf(m, "<%pK>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

static void print_timer(struct seq_buf *m, const struct hrtimer *taddr, const struct hrtimer *timer,
			int idx, u64 now)
{
	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_printf(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_printf(m, ", S:%02lx", timer->state);
	SEQ_printf(m, ", ");
	print_name_offset(m, timer->start_site);
	char comm[TASK_COMM_LEN + 1];
	memcpy(comm, timer->start_comm, TASK_COMM_LEN);
	comm[TASK_COMM_LEN] = '\0';
	SEQ_printf(m, ", %s/%d", comm, timer->start_pid);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
		   (unsigned long long)timer->_softexpires, (unsigned long long)timer->node.expires,
		   (long long)((u64)timer->_softexpires - now),
		   (long long)((u64)timer->node.expires - now));
}

// The n-th queued timer is looked up afresh from the earliest each time: the lock cannot be held
// across the printing.
static void print_active_timers(struct seq_buf *m, struct hrtimer_clock_base *base, u64 now)
{
	struct hrtimer *timer, tmp;
	struct timerqueue_node *curr;
	unsigned long flags;
	int i, next = 0;

next_one:
	i = 0;
	raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
	curr = timerqueue_getnext(&base->active);
	while (curr && i < next) {
		curr = timerqueue_iterate_next(curr);
		i++;
	}
	if (curr) {
		timer = container_of(curr, struct hrtimer, node);
		tmp = *timer;
		raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		print_timer(m, timer, &tmp, i, now);
		next++;
		goto next_one;
	}
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
}

static void print_base(struct seq_buf *m, struct hrtimer_clock_base *base, u64 now)
{
	SEQ_printf(m, "  .base:       %pK\n", base);
	SEQ_printf(m, "  .index:      %d\n", base->index);
	SEQ_printf(m, "  .resolution: %Lu nsecs\n", (unsigned long long)base->resolution);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now);
}

#define P_COUNT(s, x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(s)->x)
#define P_NS(s, x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(s)->x)

static void print_cpu(struct seq_buf *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	struct tick_sched *ts = tick_get_tick_sched(cpu);

	SEQ_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, &cpu_base->clock_base[i], now);
	}
	P_NS(cpu_base, expires_next);
	P_COUNT(cpu_base, hres_active);
	P_COUNT(cpu_base, nr_events);
	P_COUNT(cpu_base, nr_retries);
	P_COUNT(cpu_base, nr_hangs);
	P_NS(cpu_base, max_hang_time);

	P_COUNT(ts, nohz_mode);
	P_NS(ts, last_tick);
	P_COUNT(ts, tick_stopped);
	P_COUNT(ts, idle_jiffies);
	P_COUNT(ts, idle_calls);
	P_COUNT(ts, idle_sleeps);
	P_NS(ts, idle_entrytime);
	P_NS(ts, idle_waketime);
	P_NS(ts, idle_exittime);
	P_NS(ts, idle_sleeptime);
	P_NS(ts, iowait_sleeptime);
	P_COUNT(ts, last_jiffies);
	P_COUNT(ts, next_jiffies);
	P_NS(ts, idle_expires);
	SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	SEQ_printf(m, "\n");
}

static void print_tickdevice(struct seq_buf *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev;

	SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
	if (cpu < 0)
		SEQ_printf(m, "Broadcast device\n");
	else
		SEQ_printf(m, "Per CPU device: %d\n", cpu);
	SEQ_printf(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	SEQ_printf(m, " mult:           %u\n", dev->mult);
	SEQ_printf(m, " shift:          %u\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", dev->mode);
	SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_printf(m, "\n");
	if (dev->set_mode) {
		SEQ_printf(m, " set_mode:       ");
		print_name_offset(m, (const void *)dev->set_mode);
		SEQ_printf(m, "\n");
	} else {
		static const struct {
			const char *label;
			size_t offset;
		} states[] = {
			{ " shutdown: ", offsetof(struct clock_event_device, set_state_shutdown) },
			{ " periodic: ", offsetof(struct clock_event_device, set_state_periodic) },
			{ " oneshot:  ", offsetof(struct clock_event_device, set_state_oneshot) },
			{ " resume:   ", offsetof(struct clock_event_device, tick_resume) },
		};
		for (const auto &s : states) {
			const void *fn = *(const void *const *)((const char *)dev + s.offset);
			if (!fn)
				continue;
			SEQ_printf(m, "%s", s.label);
			print_name_offset(m, fn);
			SEQ_printf(m, "\n");
		}
	}
	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " retries:        %lu\n", dev->retries);
	SEQ_printf(m, "\n");
}

static void timer_list_header(struct seq_buf *m, u64 now)
{
	SEQ_printf(m, "Timer List Version: v0.7\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (unsigned long long)now);
	SEQ_printf(m, "\n");
}

static void timer_list_show_tickdevices_header(struct seq_buf *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_printf(m, "tick_broadcast_mask: %08lx\n", cpumask_bits(tick_get_broadcast_mask())[0]);
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %08lx\n",
		   cpumask_bits(tick_get_broadcast_oneshot_mask())[0]);
	SEQ_printf(m, "\n");
}

struct timer_list_iter {
	int cpu;
	bool second_pass;
	u64 now;
};

// One record of the dump.
static int timer_list_show(struct seq_buf *m, const struct timer_list_iter *iter)
{
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu == -1)
		timer_list_show_tickdevices_header(m);
	else
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	return 0;
}

// Advances to the next record: the next online CPU, then the second pass, then the end (null).
static struct timer_list_iter *move_iter(struct timer_list_iter *iter, loff_t offset)
{
	for (; offset; offset--) {
		iter->cpu = cpumask_next(iter->cpu, cpu_online_mask);
		if (iter->cpu >= (int)nr_cpu_ids) {
			if (!iter->second_pass) {
				iter->cpu = -1;
				iter->second_pass = true;
			} else {
				return NULL;
			}
		}
	}
	return iter;
}

// The whole text of the file from the beginning (the file's read at offset 0): the time is taken
// once for all records.
void timer_list_show_all(struct seq_buf *m)
{
	struct timer_list_iter iter = { .cpu = -1, .second_pass = false, .now = timer_list_now() };
	struct timer_list_iter *it = &iter;

	while (it) {
		timer_list_show(m, it);
		it = move_iter(it, 1);
	}
}

void sysrq_timer_list_show(void)
{
	timer_list_show_all(NULL);
}
