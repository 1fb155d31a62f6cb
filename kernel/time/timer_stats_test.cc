// The timer statistics switch and text, and the timer list text, rendered into a buffer.
#include <norvo/ktest.h>
#include <norvo/timer.h>
#include <norvo/seq_buf.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/ktest_mem.h>
#include <norvo/timekeeping.h>
#include <norvo/delay.h>
#include "timer-internal.h"
#include <norvo/hrtimer.h>
#include <norvo/tick.h>
#include <norvo/kallsyms.h>
#include "tick_fixture.h"
#include "timer_fixture.h"

// Off the image, which a 32 MB machine must still load.
enum { TEXT_SIZE = 16384 };
KTEST_BIG_STATIC(char, text, TEXT_SIZE);

static ssize_t stats_ctl(const char *buf, size_t count, loff_t offset)
{
	mm_segment_t old = get_fs();
	ssize_t ret;

	set_fs(KERNEL_DS);
	ret = tstats_write(ktest_user_ptr(buf), count, &offset);
	set_fs(old);
	return ret;
}

static const char *render_stats(void)
{
	struct seq_buf s;

	seq_buf_init(&s, text, TEXT_SIZE - 1);
	tstats_show(&s);
	text[seq_buf_used(&s)] = '\0';
	return text;
}

// The line of the text that starts with `prefix`, copied into line.
static bool find_line(const char *prefix, char *line, size_t size)
{
	const char *p = text;

	while (*p) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);

		if (!strncmp(p, prefix, strlen(prefix))) {
			strlcpy(line, p, min(size, len + 1));
			return true;
		}
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

static void stats_fn(unsigned long) {}

// Only "0" or "1" and a line end, two bytes at offset 0, switch collection.
static void switch_accepts_only_two_byte_digits(struct ktest *t)
{
	const struct {
		const char *buf;
		size_t count;
		loff_t offset;
		ssize_t want;
	} cases[] = {
		{ "1", 1, 0, -EINVAL }, { "1\n", 2, 1, -EINVAL }, { "x\n", 2, 0, -EINVAL },
		{ "2\n", 2, 0, -EINVAL }, { "1\n\n", 3, 0, -EINVAL }, { "0\n", 2, 0, 2 },
	};
	mm_segment_t old = get_fs();
	loff_t zero = 0;

	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, stats_ctl(c.buf, c.count, c.offset), c.want);
	KTEST_EXPECT_EQ(t, timer_stats_active, 0);
	// A kernel address is outside what a user buffer may be.
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, tstats_write(ktest_user_ptr("1\n"), 2, &zero), -EFAULT);
	set_fs(old);
	KTEST_EXPECT_EQ(t, timer_stats_active, 0);
}

// Expirations counted per timer, arming site, callback and task while collecting; a deferrable
// timer's line is marked "D,"; switching off keeps the results; events per second in 64 bits.
static void counts_expirations_while_active(struct ktest *t)
{
	// Only the test moves jiffies, and only the case's timers expire.
	private_wheel wheel;

	struct timer_list plain, deferrable;
	char line[160], want[160];
	long sec, msec;
	unsigned long ms;
	u64 events;

	KTEST_ASSERT(t, stats_ctl("1\n", 2, 0) == 2);
	KTEST_EXPECT_EQ(t, timer_stats_active, 1);
	setup_timer(&plain, stats_fn, 0);
	setup_timer_key(&deferrable, TIMER_FLAG_DEFERRABLE, stats_fn, 0);
	for (int i = 0; i < 3; i++) {
		mod_timer(&plain, jiffies + 1);
		if (i == 0)
			mod_timer(&deferrable, jiffies + 1);
		ktest_tick();
	}
	// More than a second of sample, and more events than 32-bit arithmetic survives. The
	// period is read from the clock source, which need not follow the test's ticks: ticks go
	// on at their rate until it has seen a second and a quarter. The wait between them spins
	// on that clock rather than in udelay: an emulator leaves its execution loop at every
	// pause of the delay loop, which makes a second of it cost ten times a plain spin's.
	ktime_t k0 = ktime_get();
	for (ktime_t now = k0; now - k0 < (ktime_t)(5 * (s64)NSEC_PER_SEC / 4);) {
		ktest_tick();
		for (ktime_t next = now + TICK_NSEC; (now = ktime_get()) < next;)
			barrier();
	}
	for (int i = 0; i < 5000; i++)
		timer_stats_update_stats((void *)0x1000, 7, (void *)stats_fn, (void *)stats_fn,
					 (char *)"fake", 0);
	KTEST_ASSERT(t, stats_ctl("0\n", 2, 0) == 2);
	del_timer_sync(&plain);
	del_timer_sync(&deferrable);

	render_stats();
	KTEST_EXPECT(t, !strncmp(text, "Timer Stats Version: v0.3\nSample period: ", 41));
	KTEST_EXPECT(t, strstr(text, "\nCollection: inactive\n"));
	KTEST_EXPECT(t, !strstr(text, "Overflow"));
	snprintf(want, sizeof(want), " %4d, %5d %-16s ", 3, current->pid, current->comm);
	KTEST_ASSERT(t, find_line(want, line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, " (stats_fn)"));
	snprintf(want, sizeof(want), "%4dD, %5d %-16s ", 1, current->pid, current->comm);
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));
	snprintf(want, sizeof(want), " %4d, %5d %-16s stats_fn (stats_fn)", 5000, 7, "fake");
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));

	// The events-per-second line from the printed period, computed here in 64 bits. Timers
	// that expire on other CPUs while collection is on count too: with one CPU the total is
	// the case's own 5004, with more at least that.
	KTEST_ASSERT(t, find_line("Sample period: ", line, sizeof(line)));
	KTEST_ASSERT(t, sscanf(line, "Sample period: %ld.%ld s", &sec, &msec) == 2);
	KTEST_ASSERT(t, sec >= 1);
	ms = (unsigned long)(sec * 1000 + msec);
	const char *total_at = strstr(text, " total events, ");
	long total = 0;

	KTEST_ASSERT(t, total_at);
	while (total_at > text && total_at[-1] != '\n')
		total_at--;
	KTEST_ASSERT(t, sscanf(total_at, "%ld total events", &total) == 1);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, total, 5004);
	else
		KTEST_EXPECT(t, total >= 5004);
	events = (u64)total;
	snprintf(want, sizeof(want), "%ld total events, %ld.%03ld events/sec", (long)events,
		 (long)(events * 1000 / ms), (long)(events * 1000000 / ms % 1000));
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));
}

// A timer set up over an old one's bytes (a copied socket's, a reused allocation's) has a stale
// arming task left in it. Only a timer armed while collecting is counted, and under the task that
// armed it, never under the leftovers.
static void stale_arming_task_never_shows(struct ktest *t)
{
	const struct {
		bool armed_while_collecting;
		int want_count;
	} cases[] = { { true, 1 }, { false, 0 } };

	for (auto &c : cases) {
		private_wheel wheel;
		struct timer_list timer;
		char line[160], want[160];

		memset(&timer, 0, sizeof(timer));
		timer.start_pid = 4242;
		strlcpy(timer.start_comm, "stale-comm", sizeof(timer.start_comm));
		setup_timer(&timer, stats_fn, 0);
		if (!c.armed_while_collecting)
			mod_timer(&timer, jiffies + 1);
		KTEST_ASSERT(t, stats_ctl("1\n", 2, 0) == 2);
		if (c.armed_while_collecting)
			mod_timer(&timer, jiffies + 1);
		ktest_tick();
		ktest_tick();
		KTEST_ASSERT(t, stats_ctl("0\n", 2, 0) == 2);
		KTEST_EXPECT(t, !timer_pending(&timer));
		del_timer_sync(&timer);

		render_stats();
		KTEST_EXPECT(t, !strstr(text, "stale-comm"));
		KTEST_EXPECT(t, !strstr(text, " 4242 "));
		snprintf(want, sizeof(want), " %4d, %5d %-16s ", 1, current->pid, current->comm);
		KTEST_EXPECT_EQ(t, find_line(want, line, sizeof(line)) && strstr(line, " (stats_fn)")
					   ? 1 : 0, c.want_count);
	}
}

// The number the line starting with `prefix` carries right after it, or -1 without the line.
static long line_number(const char *prefix)
{
	char line[80];
	long n;

	if (!find_line(prefix, line, sizeof(line)) || sscanf(line + strlen(prefix), "%ld", &n) != 1)
		return -1;
	return n;
}

// What the case itself counted: exactly `own` with one CPU; timers that other CPUs arm while
// collection is on add records (and, once the table is full, overflow) of their own.
static void expect_own_count(struct ktest *t, long counted, long own)
{
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, counted, own);
	else
		KTEST_EXPECT(t, counted >= own);
}

// A sample shorter than a second prints only the total; records beyond the table's 1024 are
// counted as overflow.
static void short_sample_and_overflow(struct ktest *t)
{
	char want[80], line[80];
	// Timers the tick's own work arms would take slots, or count as overflow once the table is full.
	struct ktest_tick_held held;

	KTEST_ASSERT(t, stats_ctl("1\n", 2, 0) == 2);
	for (unsigned long i = 0; i < 1030; i++)
		timer_stats_update_stats((void *)(0x1000 + i * 4), 7, (void *)stats_fn, (void *)stats_fn,
					 (char *)"fake", 0);
	render_stats();
	expect_own_count(t, line_number("Overflow: "), 6);
	KTEST_EXPECT(t, strstr(text, " entries\nCollection: active\n"));
	KTEST_ASSERT(t, stats_ctl("0\n", 2, 0) == 2);

	KTEST_ASSERT(t, stats_ctl("1\n", 2, 0) == 2);
	for (int i = 0; i < 3; i++)
		timer_stats_update_stats((void *)0x1000, 7, (void *)stats_fn, (void *)stats_fn,
					 (char *)"fake", 0);
	KTEST_ASSERT(t, stats_ctl("0\n", 2, 0) == 2);
	render_stats();
	KTEST_EXPECT(t, !strstr(text, "Overflow"));
	KTEST_EXPECT(t, strstr(text, "Sample period: 0."));
	snprintf(want, sizeof(want), " %4d, %5d %-16s stats_fn (stats_fn)", 3, 7, "fake");
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));
	long total = -1;

	for (const char *p = text; (p = strstr(p, "\n")) && total < 0; p++)
		if (sscanf(p + 1, "%ld total events", &total) != 1)
			total = -1;
	expect_own_count(t, total, 3);
	KTEST_EXPECT(t, !strstr(text, "events/sec"));
	// Switched off, nothing more is counted.
	timer_stats_update_stats((void *)0x1000, 7, (void *)stats_fn, (void *)stats_fn, (char *)"fake", 0);
	render_stats();
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));
	snprintf(want, sizeof(want), "%ld total events", total);
	KTEST_EXPECT(t, find_line(want, line, sizeof(line)));
}

static enum hrtimer_restart timer_list_probe_fn(struct hrtimer *)
{
	return HRTIMER_NORESTART;
}

// The timer list: its header, then each online CPU's block ending with the jiffies line.
static void timer_list_text(struct ktest *t)
{
	// jiffies must not move between the dump and the check.
	struct ktest_tick_held held;
	struct hrtimer probe;
	struct seq_buf s;
	char want[40], line[160];

	// A queued timer is listed with its callback, its state and when it expires.
	hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	probe.function = timer_list_probe_fn;
	hrtimer_start(&probe, (ktime_t)(3600LL * NSEC_PER_SEC), HRTIMER_MODE_REL);
	seq_buf_init(&s, text, TEXT_SIZE - 1);
	timer_list_show_all(&s);
	text[seq_buf_used(&s)] = '\0';
	hrtimer_cancel(&probe);
	const char *listed = strstr(text, ", timer_list_probe_fn, S:01, ");
	KTEST_ASSERT(t, listed);
	// An hour ahead: less what passed since the start, plus a tick of rounding at low
	// resolution.
	const char *in = strstr(listed, " nsecs [in ");
	KTEST_ASSERT(t, in);
	long long left = simple_strtoll(in + 11, NULL, 10);
	KTEST_EXPECT(t, left > 3590LL * NSEC_PER_SEC && left <= 3601LL * NSEC_PER_SEC);
	KTEST_EXPECT(t, !strncmp(text, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59));
	KTEST_EXPECT(t, strstr(text, " nsecs\n\ncpu: 0\n"));
	snprintf(want, sizeof(want), "\njiffies: %lu\n\n", jiffies);
	KTEST_EXPECT(t, strstr(text, want));
	// Each clock base, then the counters.
	KTEST_EXPECT(t, strstr(text, "\ncpu: 0\n clock 0:\n  .base:       "));
	KTEST_EXPECT(t, strstr(text, "\n  .index:      3\n"));
	KTEST_EXPECT(t, strstr(text, "  .get_time:   ktime_get\n"));
	KTEST_EXPECT(t, strstr(text, "\n  .expires_next   : "));
	KTEST_EXPECT(t, strstr(text, "\n  .idle_expires   : "));
	// The second pass: the broadcast device with the masks, then each CPU's tick device by its
	// name and its handler's.
	KTEST_EXPECT(t, strstr(text, "\nTick Device: mode:     "));
	KTEST_EXPECT(t, strstr(text, "\nBroadcast device\nClock Event Device: "));
	KTEST_EXPECT(t, strstr(text, "\ntick_broadcast_mask: "));
	struct clock_event_device *dev = tick_get_device(0)->evtdev;
	char handler[KSYM_NAME_LEN];
	KTEST_ASSERT(t, dev && lookup_symbol_name((unsigned long)dev->event_handler, handler) == 0);
	snprintf(line, sizeof(line), "\nPer CPU device: 0\nClock Event Device: %s\n max_delta_ns:   ",
		 dev->name);
	KTEST_EXPECT(t, strstr(text, line));
	snprintf(line, sizeof(line), "\n event_handler:  %s\n retries:        ", handler);
	KTEST_EXPECT(t, strstr(text, line));
	KTEST_EXPECT(t, seq_buf_used(&s) < TEXT_SIZE - 1);

	// The system-request dump goes to the kernel log.
	sysrq_timer_list_show();
	KTEST_EXPECT(t, ktest_last_log_line("Timer List Version: v0.7", want, sizeof(want)));
	snprintf(text, TEXT_SIZE, "jiffies: %lu", jiffies);
	KTEST_EXPECT(t, ktest_last_log_line(text, want, sizeof(want)));
}

KTEST_SUITE(timer_stats, KTEST_CASE(switch_accepts_only_two_byte_digits),
	    KTEST_CASE(counts_expirations_while_active), KTEST_CASE(stale_arming_task_never_shows),
	    KTEST_CASE(short_sample_and_overflow),
	    KTEST_CASE(timer_list_text));
