// Snapshots through a tracefs mount and from kernel code: the writes of the array's and a CPU's
// "snapshot" file with their refusals, a swap that keeps the old trace while recording goes on,
// one CPU swapped alone, the raw pages of a CPU's snapshot, an instance's own snapshot keeping it
// busy, a swap refused by a commit in progress, and the refusals while a tracer owns the max
// buffer.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace.h>
#include <norvo/syscalls.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/bottom_half.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"
#include "trace_ktest.h"

#define MNT "/ktest-tsnap"

static char text[8192];

static bool mounted;
static bool mount_tracefs(struct ktest *t)
{
	return trace_ktest_mount(t, MNT, &mounted);
}

static long write_str(const char *path, const char *s)
{
	return ktest_write_file(path, s, strlen(s));
}

// The whole of a file in text: whether it could be read.
static bool read_text(struct ktest *t, const char *path)
{
	long n = ktest_read_file(path, text, sizeof(text));

	KTEST_EXPECT_MSG(t, n >= 0, "%s: %ld", path, n);
	return n >= 0;
}

static bool text_has(const char *needle)
{
	return strstr(text, needle) != nullptr;
}

struct remote_record {
	struct trace_array *tr;
	const char *s;
};

static void put_remote(void *arg)
{
	auto *r = (struct remote_record *)arg;

	trace_ktest_print(r->tr->trace_buffer.buffer, r->s);
}

// A record written by the given CPU into the array's live buffer.
static void record_on(struct trace_array *tr, int cpu, const char *s)
{
	struct remote_record r = { tr, s };

	if (cpu == (int)smp_processor_id()) {
		preempt_disable();
		trace_ktest_print(tr->trace_buffer.buffer, s);
		preempt_enable();
		return;
	}
	smp_call_function_single(cpu, put_remote, &r, 1);
}

// A clean start: recording on (an oops earlier in the boot switches it off), nop current, no
// snapshot, both buffers empty.
static void fresh(struct ktest *t, struct trace_array *tr, const char *dir)
{
	char path[96];

	tracer_tracing_on(tr);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(tr, "nop"), 0);
	snprintf(path, sizeof(path), "%s/snapshot", dir);
	KTEST_EXPECT_EQ(t, write_str(path, "0"), 1L);
	tracing_reset_online_cpus(&tr->trace_buffer);
}

static void writes_and_refusals(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	static const struct {
		const char *file, *text;
		long ret; // 0: the whole count
		bool allocated;
	} cases[] = {
		{ "snapshot", "5", 0, false }, // nothing to clear: a success that allocates nothing
		{ "per_cpu/cpu0/snapshot", "0", -EINVAL, false },
		{ "per_cpu/cpu0/snapshot", "2", 0, false },
		{ "snapshot", "x", -EINVAL, false },
		{ "snapshot", "-1", -EINVAL, false },
		{ "snapshot", "", -EINVAL, false },
		{ "snapshot", "1", 0, true },
		{ "snapshot", "1\n", 0, true },
		{ "snapshot", "2", 0, true },
		{ "per_cpu/cpu0/snapshot", "0", -EINVAL, true },
		{ "snapshot", "0\n", 0, false },
		{ "snapshot", "0", 0, false },
		{ "per_cpu/cpu0/snapshot", "1", 0, true },
		{ "per_cpu/cpu0/snapshot", "7", 0, true },
		{ "snapshot", "0", 0, false },
	};
	int cpu;

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/snapshot"), (u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/per_cpu/cpu0/snapshot"), (u32)(S_IFREG | 0644));
	for (const auto &c : cases) {
		char path[96];
		long want = c.ret ? c.ret : (long)strlen(c.text);
		snprintf(path, sizeof(path), MNT "/%s", c.file);
		long got = write_str(path, c.text);
		KTEST_EXPECT_MSG(t, got == want, "%s '%s': %ld, not %ld", c.file, c.text, got, want);
		KTEST_EXPECT_MSG(t, tr->allocated_snapshot == c.allocated, "%s '%s': allocated %d",
				 c.file, c.text, tr->allocated_snapshot);
		// Allocated, the max buffer has the main buffer's shape; freed, the ring's minimum.
		for_each_cpu(cpu, tracing_buffer_mask) {
			unsigned long main_size = ring_buffer_size(tr->trace_buffer.buffer, cpu);
			unsigned long max_size = ring_buffer_size(tr->max_buffer.buffer, cpu);
			KTEST_EXPECT_MSG(t, c.allocated ? max_size == main_size : max_size == 8168,
					 "%s '%s': cpu %d sizes %lu/%lu", c.file, c.text, cpu, main_size,
					 max_size);
		}
	}
	// A write expands the top array's start-up buffers, as a tracer switch does.
	KTEST_EXPECT(t, ring_buffer_expanded);
}

static const char array_help[] =
	"# tracer: nop\n"
	"#\n"
	"#\n# * Snapshot is %s *\n#\n"
	"# Snapshot commands:\n"
	"# echo 0 > snapshot : Clears and frees snapshot buffer\n"
	"# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
	"#                      Takes a snapshot of the main buffer.\n"
	"# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n"
	"#                      (Doesn't have to be '2' works with any number that\n"
	"#                       is not a '0' or '1')\n";

static const char cpu_help[] =
	"# tracer: nop\n"
	"#\n"
	"#\n# * Snapshot is %s *\n#\n"
	"# Snapshot commands:\n"
	"# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n"
	"# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
	"#                      Takes a snapshot of the main buffer for this cpu.\n"
	"# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n"
	"#                      (Doesn't have to be '2' works with any number that\n"
	"#                       is not a '0' or '1')\n";

static void swap_keeps_the_old_trace(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	static char want[1024];

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	// Empty and freed: the header and the help, for the array and for one CPU.
	const struct {
		const char *file, *help, *state;
	} helps[] = {
		{ MNT "/snapshot", array_help, "freed" },
		{ MNT "/per_cpu/cpu0/snapshot", cpu_help, "freed" },
	};
	for (const auto &h : helps) {
		snprintf(want, sizeof(want), h.help, h.state);
		KTEST_ASSERT(t, read_text(t, h.file));
		KTEST_EXPECT_MSG(t, !strcmp(text, want), "%s: '%s'", h.file, text);
	}

	record_on(tr, 0, "ktsnap-before");
	KTEST_EXPECT_EQ(t, write_str(MNT "/snapshot", "1"), 1L);
	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	KTEST_EXPECT_MSG(t, text_has("ktsnap-before"), "%s", text);
	KTEST_EXPECT(t, !text_has("Snapshot commands"));
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, !text_has("ktsnap-before"));

	// Recording goes on in the live buffer; the snapshot does not follow it.
	record_on(tr, 0, "ktsnap-after");
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, text_has("ktsnap-after"));
	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	KTEST_EXPECT(t, text_has("ktsnap-before") && !text_has("ktsnap-after"));

	// Cleared but kept: the help says so.
	KTEST_EXPECT_EQ(t, write_str(MNT "/snapshot", "2"), 1L);
	snprintf(want, sizeof(want), array_help, "allocated");
	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	KTEST_EXPECT_MSG(t, !strcmp(text, want), "'%s'", text);
	KTEST_EXPECT(t, tr->allocated_snapshot);

	// Switched off before the swap, recording stays off after it.
	tracer_tracing_off(tr);
	KTEST_EXPECT_EQ(t, write_str(MNT "/snapshot", "1"), 1L);
	KTEST_EXPECT_EQ(t, tracer_tracing_is_on(tr), 0);
	KTEST_ASSERT(t, read_text(t, MNT "/tracing_on"));
	KTEST_EXPECT_STREQ(t, text, "0\n");
	tracer_tracing_on(tr);
	KTEST_EXPECT_EQ(t, write_str(MNT "/snapshot", "1"), 1L);
	KTEST_EXPECT_EQ(t, tracer_tracing_is_on(tr), 1);
	fresh(t, tr, MNT);
}

// One CPU's rings change places; the other CPUs' stay where they were.
static void one_cpu_swapped(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	int other = -1, cpu;
	char path[96];

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	for_each_online_cpu(cpu) {
		if (cpu != 0)
			other = cpu;
	}
	int swapped = other >= 0 ? other : 0;
	record_on(tr, 0, "ktsnap-cpu0");
	if (other >= 0)
		record_on(tr, other, "ktsnap-other");
	snprintf(path, sizeof(path), MNT "/per_cpu/cpu%d/snapshot", swapped);
	KTEST_EXPECT_EQ(t, write_str(path, "1"), 1L);
	KTEST_EXPECT(t, tr->allocated_snapshot);

	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	if (other >= 0) {
		KTEST_EXPECT_MSG(t, text_has("ktsnap-other") && !text_has("ktsnap-cpu0"), "%s", text);
		KTEST_ASSERT(t, read_text(t, MNT "/trace"));
		KTEST_EXPECT_MSG(t, text_has("ktsnap-cpu0") && !text_has("ktsnap-other"), "%s", text);
	} else {
		KTEST_EXPECT_MSG(t, text_has("ktsnap-cpu0"), "%s", text);
		KTEST_ASSERT(t, read_text(t, MNT "/trace"));
		KTEST_EXPECT(t, !text_has("ktsnap-cpu0"));
	}
	// The CPU's own file shows that CPU's snapshot; a clear there empties only it.
	KTEST_ASSERT(t, read_text(t, path));
	KTEST_EXPECT(t, text_has(other >= 0 ? "ktsnap-other" : "ktsnap-cpu0"));
	KTEST_EXPECT_EQ(t, write_str(path, "2"), 1L);
	KTEST_ASSERT(t, read_text(t, path));
	KTEST_EXPECT(t, text_has("# * Snapshot is allocated *"));
	KTEST_EXPECT(t, !text_has("ktsnap-"));
	fresh(t, tr, MNT);
}

// A commit in progress on the CPU refuses its swap: the old snapshot of that CPU stays, and the
// reason is written into it.
static void swap_refused_by_a_commit(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	unsigned long flags;

	KTEST_ASSERT(t, mount_tracefs(t));
	// The reason is formatted in the trace_printk areas, which an image with a trace_printk
	// makes at start-up.
	trace_printk_init_buffers();
	fresh(t, tr, MNT);
	record_on(tr, 0, "ktsnap-old");
	KTEST_EXPECT_EQ(t, write_str(MNT "/per_cpu/cpu0/snapshot", "1"), 1L);
	record_on(tr, 0, "ktsnap-new");

	// The runner stays on CPU 0.
	KTEST_ASSERT(t, smp_processor_id() == 0);
	preempt_disable();
	local_save_flags(flags);
	struct ring_buffer_event *held = trace_buffer_lock_reserve(
		tr->trace_buffer.buffer, TRACE_PRINT, sizeof(struct print_entry) + 16, flags,
		preempt_count());
	if (held) {
		auto *entry = (struct print_entry *)ring_buffer_event_data(held);
		entry->ip = 0;
		strcpy(entry->buf, "ktsnap-held");
		// Another context than the held reservation's, as an interrupt would be, so that
		// the message finds the recursion guard free.
		local_bh_disable();
		local_irq_disable();
		update_max_tr_single(tr, current, 0);
		local_irq_enable();
		local_bh_enable();
		__buffer_unlock_commit(tr->trace_buffer.buffer, held);
	}
	preempt_enable();
	KTEST_ASSERT(t, held);

	KTEST_ASSERT(t, read_text(t, MNT "/per_cpu/cpu0/snapshot"));
	KTEST_EXPECT_MSG(t, text_has("ktsnap-old") && !text_has("ktsnap-new"), "%s", text);
	KTEST_EXPECT(t, text_has("Failed to swap buffers due to commit in progress"));
	KTEST_ASSERT(t, read_text(t, MNT "/per_cpu/cpu0/trace"));
	KTEST_EXPECT(t, text_has("ktsnap-new") && text_has("ktsnap-held"));
	fresh(t, tr, MNT);
}

static bool bytes_have(const char *buf, long n, const char *needle)
{
	long len = (long)strlen(needle);

	for (long i = 0; i + len <= n; i++) {
		if (!memcmp(buf + i, needle, len))
			return true;
	}
	return false;
}

// The raw file hands out the snapshot's pages and consumes them; the live buffer keeps its own.
static void raw_pages_of_the_snapshot(struct ktest *t)
{
	struct trace_array *tr = &global_trace;

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/per_cpu/cpu0/snapshot_raw"), (u32)(S_IFREG | 0444));
	record_on(tr, 0, "ktsnap-raw");
	KTEST_EXPECT_EQ(t, write_str(MNT "/snapshot", "1"), 1L);
	record_on(tr, 0, "ktsnap-live");

	long fd = sys_open(ktest_user_str(MNT "/per_cpu/cpu0/snapshot_raw"), O_RDONLY | O_NONBLOCK, 0);
	KTEST_ASSERT(t, fd >= 0);
	long n = sys_read((unsigned int)fd, ktest_user_ptr(text), 4096);
	KTEST_EXPECT_EQ(t, n, 4096L);
	KTEST_EXPECT(t, n > 0 && bytes_have(text, n, "ktsnap-raw"));
	KTEST_EXPECT(t, n > 0 && !bytes_have(text, n, "ktsnap-live"));
	// Nothing more in that CPU's snapshot: a non-blocking read does not wait.
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(text), 4096), (long)-EAGAIN);
	ktest_close_now(fd);
	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	KTEST_EXPECT(t, !text_has("ktsnap-raw"));
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, text_has("ktsnap-live"));
	fresh(t, tr, MNT);
}

// tracing_snapshot() never fails: what stopped it is written into the trace.
static void kernel_snapshot_calls(struct ktest *t)
{
	struct trace_array *tr = &global_trace;

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	tracing_snapshot();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 0);
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, text_has("*** SNAPSHOT NOT ALLOCATED ***\n"));
	KTEST_EXPECT(t, text_has("*** stopping trace here!   ***\n"));
	tracing_on();

	tracing_reset_online_cpus(&tr->trace_buffer);
	record_on(tr, smp_processor_id(), "ktsnap-kernel");
	tracing_snapshot_alloc();
	KTEST_EXPECT(t, tr->allocated_snapshot);
	KTEST_EXPECT_EQ(t, tracing_is_on(), 1);
	KTEST_ASSERT(t, read_text(t, MNT "/snapshot"));
	KTEST_EXPECT(t, text_has("ktsnap-kernel"));
	KTEST_EXPECT_EQ(t, tracing_alloc_snapshot(), 0);
	fresh(t, tr, MNT);
}

// A tracer that keeps the worst latency in the max buffer owns it.
static struct tracer ktest_max_tracer = { .name = "ktest_maxtr", .use_max_tr = true };

static void refused_under_a_latency_tracer(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	static bool registered;

	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, tr, MNT);
	if (!registered) {
		KTEST_ASSERT(t, register_tracer(&ktest_max_tracer) == 0);
		registered = true;
	}
	KTEST_ASSERT(t, tracing_set_tracer(tr, "ktest_maxtr") == 0);
	KTEST_EXPECT(t, tr->allocated_snapshot);
	static const char *const writes[] = { "0", "1", "2" };
	for (const char *w : writes)
		KTEST_EXPECT_MSG(t, write_str(MNT "/snapshot", w) == -EBUSY, "'%s'", w);
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/snapshot", text, sizeof(text)), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_str(MNT "/per_cpu/cpu0/snapshot_raw"), O_RDONLY, 0),
			(long)-EBUSY);
	tracing_snapshot();
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, text_has("*** LATENCY TRACER ACTIVE ***\n"));
	KTEST_EXPECT(t, text_has("*** Can not use snapshot (sorry) ***\n"));
	// Leaving for a tracer that does not use it shrinks the max buffer again.
	KTEST_EXPECT_EQ(t, tracing_set_tracer(tr, "nop"), 0);
	KTEST_EXPECT(t, !tr->allocated_snapshot);
	KTEST_EXPECT_EQ(t, ring_buffer_size(tr->max_buffer.buffer, 0), 8168UL);
	fresh(t, tr, MNT);
}

static void instance_snapshots(struct ktest *t)
{
	KTEST_ASSERT(t, mount_tracefs(t));
	fresh(t, &global_trace, MNT);
	KTEST_ASSERT(t, sys_mkdir(ktest_user_str(MNT "/instances/ktsnap"), 0755) == 0);
	struct trace_array *tr = trace_ktest_instance("ktsnap");
	KTEST_ASSERT(t, tr);
	KTEST_EXPECT(t, !tr->allocated_snapshot);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances/ktsnap/per_cpu/cpu0/snapshot"),
			(u32)(S_IFREG | 0644));

	record_on(tr, 0, "ktsnap-instance");
	record_on(&global_trace, 0, "ktsnap-top");
	KTEST_EXPECT_EQ(t, write_str(MNT "/instances/ktsnap/snapshot", "1"), 1L);
	KTEST_EXPECT(t, tr->allocated_snapshot);
	KTEST_EXPECT(t, !global_trace.allocated_snapshot);
	KTEST_ASSERT(t, read_text(t, MNT "/instances/ktsnap/snapshot"));
	KTEST_EXPECT_MSG(t, text_has("ktsnap-instance") && !text_has("ktsnap-top"), "%s", text);
	KTEST_ASSERT(t, read_text(t, MNT "/trace"));
	KTEST_EXPECT(t, text_has("ktsnap-top"));

	// Either way of opening the snapshot file pins the instance.
	static const int modes[] = { O_RDONLY, O_WRONLY, O_RDWR };
	for (int mode : modes) {
		long fd = sys_open(ktest_user_str(MNT "/instances/ktsnap/snapshot"), mode, 0);
		KTEST_EXPECT_MSG(t, fd >= 0, "mode %d: %ld", mode, fd);
		if (fd < 0)
			continue;
		long ret = sys_rmdir(ktest_user_str(MNT "/instances/ktsnap"));
		KTEST_EXPECT_MSG(t, ret == -EBUSY, "mode %d: %ld", mode, ret);
		// A read-write open takes writes through the reader's iterator.
		if (mode == O_RDWR)
			KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr("2"), 1), 1L);
		ktest_close_now(fd);
	}
	KTEST_ASSERT(t, read_text(t, MNT "/instances/ktsnap/snapshot"));
	KTEST_EXPECT(t, !text_has("ktsnap-instance"));
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/ktsnap")), 0L);
	KTEST_EXPECT(t, !trace_ktest_instance("ktsnap"));
	fresh(t, &global_trace, MNT);
}

KTEST_SUITE(trace_snapshot, KTEST_CASE(writes_and_refusals), KTEST_CASE(swap_keeps_the_old_trace),
	    KTEST_CASE(one_cpu_swapped), KTEST_CASE(swap_refused_by_a_commit),
	    KTEST_CASE(raw_pages_of_the_snapshot),
	    KTEST_CASE(kernel_snapshot_calls), KTEST_CASE(refused_under_a_latency_tracer),
	    KTEST_CASE(instance_snapshots));
