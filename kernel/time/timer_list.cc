// The timer list: a dump of every online CPU's timer state and then of the tick devices, as the
// text of the "timer_list" file and, on a system-request key, to the kernel log.
//
// The dump is a sequence of records walked by an iterator: a header and one block per online CPU
// in the first pass, the broadcast device and one device block per online CPU in the second. The
// high-resolution clock bases and their timers, the tickless counters and the tick devices are
// printed by their owners' sections here as they land; until then the blocks hold what exists.
#include "timer-internal.h"
#include <norvo/jiffies.h>
#include <norvo/seq_buf.h>
#include <norvo/cpumask.h>
#include <norvo/printk.h>
#include <norvo/hrtimer.h>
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

static void timer_list_header(struct seq_buf *m, u64 now)
{
	SEQ_printf(m, "Timer List Version: v0.7\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (unsigned long long)now);
	SEQ_printf(m, "\n");
}

static void print_cpu(struct seq_buf *m, int cpu, u64)
{
	SEQ_printf(m, "cpu: %d\n", cpu);
	// The clock bases with their queued timers, the high-resolution counters and the CPU's
	// tickless state are printed here by their owners.
	SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	SEQ_printf(m, "\n");
}

// The broadcast device block and the masks, then the per-CPU tick device blocks, are printed
// here by the tick layer; until it exists the second pass prints nothing.
static void timer_list_show_tickdevices_header(struct seq_buf *) {}
static void print_tickdevice(struct seq_buf *, int) {}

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
		print_tickdevice(m, iter->cpu);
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
