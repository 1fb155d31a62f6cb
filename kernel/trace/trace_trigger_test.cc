// Event triggers through their files, as user space writes them: the command list of an event
// without triggers, the refusals, one trigger of a kind per event, counts that drop only on the
// hits that act, filters, soft mode, enable_event/disable_event on another event, stacktrace as
// a post-trigger (also for a record its event then discards), the snapshot command, and a count
// shared by every CPU that never runs below zero.
#define CREATE_TRACE_POINTS
#include "trace_trigger_test.h"

#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"

#define TRIG_ROOT "/ktest-trigger"
#define TRIG_A TRIG_ROOT "/events/ktrig/ktrig_a/"
#define TRIG_B TRIG_ROOT "/events/ktrig/ktrig_b/"

static bool trig_mounted(struct ktest *t)
{
	static bool mounted;

	if (!mounted) {
		sys_mkdir(ktest_user_str(TRIG_ROOT), 0755);
		long err = sys_mount(ktest_user_str("tracefs"), ktest_user_str(TRIG_ROOT),
				     ktest_user_str("tracefs"), 0, nullptr);
		KTEST_EXPECT_EQ(t, err, 0L);
		mounted = !err;
	}
	return mounted;
}

static char trig_text[4096];

static long trig_read(const char *path)
{
	return ktest_read_file(path, trig_text, sizeof(trig_text));
}

static long trig_write(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static bool reads(const char *path, const char *want)
{
	return trig_read(path) >= 0 && strcmp(trig_text, want) == 0;
}

static const char available[] =
	"# Available triggers:\n"
	"# traceon traceoff snapshot stacktrace enable_event disable_event\n";

// Every case starts with tracing on, the buffer empty and neither event enabled or triggered.
static void fresh(struct ktest *t)
{
	tracing_on();
	KTEST_EXPECT_EQ(t, tracing_update_buffers(), 0);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "enable", "0"), 1L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_B "enable", "0"), 1L);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

// The types of the top array's records in time order over all CPUs, as text ("e" for an event of
// the suite, "s" for a kernel stack), the buffer emptied.
static const char *record_types(void)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	static char out[64];
	unsigned int n = 0;

	for (;;) {
		int next_cpu = -1, cpu;
		u64 next_ts = 0, ts;

		for_each_online_cpu(cpu) {
			if (ring_buffer_peek(buffer, cpu, &ts, NULL) && (next_cpu < 0 || ts < next_ts)) {
				next_cpu = cpu;
				next_ts = ts;
			}
		}
		if (next_cpu < 0)
			break;
		struct ring_buffer_event *ev = ring_buffer_consume(buffer, next_cpu, NULL, NULL);
		auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
		if (n + 1 < sizeof(out))
			out[n++] = ent->type == TRACE_STACK ? 's' : 'e';
	}
	out[n] = 0;
	return out;
}

static void command_list_and_refusals(struct ktest *t)
{
	// 0: taken whole.
	static const struct {
		const char *text;
		long error;
	} cases[] = {
		{ "nosuch", -EINVAL },
		{ "traceon:", -EINVAL },
		{ "traceon:12x", -EINVAL },
		{ "traceon if", -EINVAL },
		{ "traceon iff v == 1", -EINVAL },
		{ "traceon if nosuchfield == 1", -EINVAL },
		{ "enable_event", -EINVAL },
		{ "enable_event:ktrig", -EINVAL },
		{ "enable_event:ktrig:nosuch", -EINVAL },
		{ "enable_event:nosuch:ktrig_b", -EINVAL },
		// Removing what is not there is no error.
		{ "!traceoff", 0 },
		{ "!enable_event:ktrig:ktrig_b", 0 },
	};

	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", available));
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", c.text),
				c.error ? c.error : (long)strlen(c.text));
	KTEST_EXPECT_EQ(t, ktest_write_file(TRIG_A "trigger", "x", 0), 0L);
	KTEST_BIG(char, big, 4096);
	memset(big, ' ', sizeof(big));
	KTEST_EXPECT_EQ(t, ktest_write_file(TRIG_A "trigger", big, sizeof(big)), (long)-EINVAL);
	// Nothing was installed by any of them.
	KTEST_EXPECT(t, reads(TRIG_A "trigger", available));
	KTEST_EXPECT(t, reads(TRIG_A "enable", "0\n"));
}

// traceon and traceoff are one kind: the second is refused, and "!" of either removes the first.
static void one_trigger_of_a_kind(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "traceon"), 7L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "traceoff:3"), (long)-EEXIST);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "stacktrace:0x10"), 15L);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "stacktrace:count=16\ntraceon:unlimited\n"));
	// A trigger holds its event registered but silent.
	KTEST_EXPECT(t, reads(TRIG_A "enable", "0*\n"));
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!traceoff"), 9L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!stacktrace"), 11L);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", available));
	KTEST_EXPECT(t, reads(TRIG_A "enable", "0\n"));
}

// A counted traceoff spends its count only on the hits that switch tracing off.
static void counts_drop_only_when_acting(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "traceoff:2"), 10L);
	trace_ktrig_a(1);
	KTEST_EXPECT(t, !tracing_is_on());
	trace_ktrig_a(1);
	trace_ktrig_a(1);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "traceoff:count=1\n"));
	tracing_on();
	trace_ktrig_a(1);
	KTEST_EXPECT(t, !tracing_is_on());
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "traceoff:count=0\n"));
	tracing_on();
	trace_ktrig_a(1);
	KTEST_EXPECT(t, tracing_is_on());
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!traceoff"), 9L);
}

// A filtered trigger acts only for matching records, and the event's own records stay out.
static void filters_select_the_hits(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "traceon if v == 5"), 17L);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "traceon:unlimited if v == 5\n"));
	tracing_off();
	trace_ktrig_a(1);
	KTEST_EXPECT(t, !tracing_is_on());
	trace_ktrig_a(5);
	KTEST_EXPECT(t, tracing_is_on());
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!traceon"), 8L);
	KTEST_EXPECT_STREQ(t, record_types(), "");
}

// enable_event holds its target silent until it fires; its count and the listing; a
// disable_event on the same target is refused. What the trigger did last stays when it goes: a
// target it switched on stays on, one it switched off goes off.
static void enable_event_switches_another_event(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "enable_event:ktrig:ktrig_b:1"), 28L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "disable_event:ktrig:ktrig_b"), (long)-EEXIST);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "enable_event:ktrig:ktrig_b:count=1\n"));
	KTEST_EXPECT(t, reads(TRIG_B "enable", "0*\n"));
	trace_ktrig_b(1);
	KTEST_EXPECT_STREQ(t, record_types(), "");
	trace_ktrig_a(1);
	trace_ktrig_b(2);
	KTEST_EXPECT_STREQ(t, record_types(), "e");
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "enable_event:ktrig:ktrig_b:count=0\n"));
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!enable_event:ktrig:ktrig_b"), 27L);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", available));
	KTEST_EXPECT(t, reads(TRIG_B "enable", "1\n"));

	// disable_event silences an enabled target.
	KTEST_EXPECT_EQ(t, trig_write(TRIG_B "enable", "1"), 1L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "disable_event:ktrig:ktrig_b"), 27L);
	trace_ktrig_b(1);
	trace_ktrig_a(1);
	trace_ktrig_b(2);
	KTEST_EXPECT_STREQ(t, record_types(), "e");
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!disable_event:ktrig:ktrig_b"), 28L);
	KTEST_EXPECT(t, reads(TRIG_B "enable", "0\n"));
}

// stacktrace runs after the record: for a matching record only, and also when the event's own
// filter then discarded the record.
static void stacktrace_follows_the_record(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "enable", "1"), 1L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "stacktrace if v == 3"), 20L);
	trace_ktrig_a(1);
	trace_ktrig_a(3);
	KTEST_EXPECT_STREQ(t, record_types(), "ees");
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "filter", "v == 100"), 8L);
	trace_ktrig_a(3);
	trace_ktrig_a(100);
	KTEST_EXPECT_STREQ(t, record_types(), "se");
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "filter", "0"), 1L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!stacktrace"), 11L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "enable", "0"), 1L);
}

// The snapshot command keeps what the buffer held when it fired; counted, once.
static void snapshot_command(struct ktest *t)
{
	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "snapshot:1"), 10L);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "snapshot:count=1\n"));
	// The runner has no user memory for trace_marker: the text goes in from here.
	unsigned long saved = trace_flags;
	trace_flags |= TRACE_ITER_PRINTK;
	KTEST_EXPECT_EQ(t, __trace_puts((unsigned long)snapshot_command, "before-the-snapshot", 19), 19);
	trace_flags = saved;
	trace_ktrig_a(1);
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "snapshot:count=0\n"));
	KTEST_EXPECT(t, trig_read(TRIG_ROOT "/snapshot") > 0 &&
				strstr(trig_text, "before-the-snapshot"));
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!snapshot"), 9L);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_ROOT "/snapshot", "0"), 1L);
}

// One counted trigger fired from every CPU at once acts exactly its count of times.
struct racer {
	struct completion *go;
	atomic_t *done;
	int fires;
};

static int race_fire(void *arg)
{
	auto *r = (struct racer *)arg;

	wait_for_completion(r->go);
	for (int i = 0; i < r->fires; i++)
		trace_ktrig_a(i);
	atomic_inc(r->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void shared_count_at_every_cpu(struct ktest *t)
{
	enum { FIRES = 400, COUNT = 50 };
	static struct racer racers[NR_CPUS];
	struct task_struct *tasks[NR_CPUS] = {};
	DECLARE_COMPLETION_ONSTACK(go);
	atomic_t done = ATOMIC_INIT(0);
	int cpu, n = 0;

	KTEST_ASSERT(t, trig_mounted(t));
	fresh(t);
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "stacktrace:50"), 13L);
	for_each_online_cpu(cpu) {
		racers[cpu] = { &go, &done, FIRES };
		tasks[cpu] = kthread_create(race_fire, &racers[cpu], "ktrig/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(tasks[cpu]));
		kthread_bind(tasks[cpu], cpu);
		wake_up_process(tasks[cpu]);
		n++;
	}
	complete_all(&go);
	unsigned long end = jiffies + 10 * HZ;
	while (atomic_read(&done) < n && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&done), n);
	for_each_online_cpu(cpu)
		kthread_stop(tasks[cpu]);

	const char *types = record_types();
	KTEST_EXPECT_EQ(t, strlen(types), (size_t)COUNT);
	KTEST_EXPECT(t, !strchr(types, 'e'));
	KTEST_EXPECT(t, reads(TRIG_A "trigger", "stacktrace:count=0\n"));
	KTEST_EXPECT_EQ(t, trig_write(TRIG_A "trigger", "!stacktrace"), 11L);
}

KTEST_SUITE(trace_trigger, KTEST_CASE(command_list_and_refusals),
	    KTEST_CASE(one_trigger_of_a_kind), KTEST_CASE(counts_drop_only_when_acting),
	    KTEST_CASE(filters_select_the_hits), KTEST_CASE(enable_event_switches_another_event),
	    KTEST_CASE(stacktrace_follows_the_record), KTEST_CASE(snapshot_command),
	    KTEST_CASE(shared_count_at_every_cpu));
