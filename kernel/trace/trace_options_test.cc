// Trace options and instances through a tracefs mount, as user space sees them: the listing and
// writes of "trace_options" with their refusals, the 0/1 files of "options" (core and tracer,
// the tracer's following a tracer switch), the overwrite switch on a small buffer, the boot
// list, and instances made, refused, kept while busy and removed.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace.h>
#include <norvo/trace_clock.h>
#include <norvo/syscalls.h>
#include <norvo/stat.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/smp.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"
#include "trace_ktest.h"

#define MNT "/ktest-topts"

// The core options in bit order with their start-up state.
static const struct {
	const char *name;
	bool on;
} core_defaults[] = {
	{ "print-parent", true },     { "sym-offset", false },      { "sym-addr", false },
	{ "verbose", false },         { "raw", false },             { "hex", false },
	{ "bin", false },             { "block", false },           { "stacktrace", false },
	{ "trace_printk", true },     { "ftrace_preempt", false },  { "branch", false },
	{ "annotate", true },         { "userstacktrace", false },  { "sym-userobj", false },
	{ "printk-msg-only", false }, { "context-info", true },     { "latency-format", false },
	{ "sleep-time", true },       { "graph-time", true },       { "record-cmd", true },
	{ "overwrite", true },        { "disable_on_free", false }, { "irq-info", true },
	{ "markers", true },          { "function-trace", true },
};

static bool mounted;
static bool mount_tracefs(struct ktest *t)
{
	return trace_ktest_mount(t, MNT, &mounted);
}

static long write_str(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// A tracer with one option it accepts, to see the option files follow the current tracer.
enum { KTEST_OPT_BIT = 0x4 };
static struct tracer_opt ktest_opts[] = { { "ktest_topt", KTEST_OPT_BIT }, { nullptr, 0 } };
static struct tracer_flags ktest_flags = { .val = 0, .opts = ktest_opts };
// Like a latency tracer: "overwrite" stays on while it is in use.
static int keep_overwrite(struct trace_array *tr, u32 mask, int set)
{
	return trace_keep_overwrite(tr->current_trace, mask, set);
}
static struct tracer ktest_opt_tracer = {
	.name = "ktest_topts", .flag_changed = keep_overwrite, .flags = &ktest_flags,
};

static bool registered;
static void register_opt_tracer(struct ktest *t)
{
	if (registered)
		return;
	KTEST_EXPECT_EQ(t, register_tracer(&ktest_opt_tracer), 0);
	registered = true;
}

static void listing_after_boot(struct ktest *t)
{
	static char buf[1024], want[1024];
	size_t n = 0;

	KTEST_ASSERT(t, mount_tracefs(t));
	KTEST_EXPECT_EQ(t, trace_flags, 0x3bd1201UL);
	for (const auto &c : core_defaults)
		n += snprintf(want + n, sizeof(want) - n, "%s%s\n", c.on ? "" : "no", c.name);
	snprintf(want + n, sizeof(want) - n, "notest_nop_accept\nnotest_nop_refuse\n");
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/trace_options", buf, sizeof(buf)), (long)strlen(want));
	KTEST_EXPECT_STREQ(t, buf, want);
}

static void option_writes_and_refusals(struct ktest *t)
{
	static char long_name[70];
	unsigned long saved = trace_flags;
	u32 nop_val = nop_trace.flags->val;

	memset(long_name, 'a', sizeof(long_name) - 1);
	long_name[64] = '\0'; // 64 bytes: one more than a write takes
	const struct {
		const char *text;
		long ret; // 0: the whole count
		unsigned long set, clear;
		u32 tracer_set;
	} cases[] = {
		{ "noverbose", 0, 0, TRACE_ITER_VERBOSE, 0 },
		{ "print-parent", 0, TRACE_ITER_PRINT_PARENT, 0, 0 },
		{ "verbose\n", 0, TRACE_ITER_VERBOSE, 0, 0 },
		{ "  noverbose  \n", 0, 0, TRACE_ITER_VERBOSE, 0 },
		{ "noannotate", 0, 0, TRACE_ITER_ANNOTATE, 0 },
		{ "function-trace", 0, TRACE_ITER_FUNCTION, 0, 0 },
		{ "nosuch", -EINVAL, 0, 0, 0 },
		{ "no", -EINVAL, 0, 0, 0 },
		{ "", -EINVAL, 0, 0, 0 },
		{ "Verbose", -EINVAL, 0, TRACE_ITER_VERBOSE, 0 },
		{ "nonoverbose", -EINVAL, 0, TRACE_ITER_VERBOSE, 0 },
		{ long_name, -EINVAL, 0, 0, 0 },
		{ "test_nop_accept", 0, 0, 0, 0x1 },
		{ "test_nop_refuse", -EINVAL, 0, 0, 0x1 },
		{ "notest_nop_accept", 0, 0, 0, 0 },
	};
	KTEST_ASSERT(t, mount_tracefs(t));
	for (const auto &c : cases) {
		long want = c.ret ? c.ret : (long)strlen(c.text);
		long got = write_str(MNT "/trace_options", c.text);
		KTEST_EXPECT_MSG(t, got == want, "'%s': %ld, not %ld", c.text, got, want);
		KTEST_EXPECT_MSG(t, (trace_flags & c.set) == c.set && !(trace_flags & c.clear),
				 "'%s': flags %#lx", c.text, trace_flags);
		KTEST_EXPECT_MSG(t, nop_trace.flags->val == c.tracer_set, "'%s': tracer %#x", c.text,
				 nop_trace.flags->val);
	}
	// The listing shows what the writes left.
	static char buf[1024];
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/trace_options", buf, sizeof(buf)), 0L);
	KTEST_EXPECT(t, strstr(buf, "\nnoannotate\n") && strstr(buf, "\nnoverbose\n"));

	trace_flags = saved;
	nop_trace.flags->val = nop_val;
}

static void core_option_files(struct ktest *t)
{
	char path[96], buf[16];
	unsigned long saved = trace_flags;

	KTEST_ASSERT(t, mount_tracefs(t));
	for (size_t i = 0; i < ARRAY_SIZE(core_defaults); i++) {
		snprintf(path, sizeof(path), MNT "/options/%s", core_defaults[i].name);
		KTEST_EXPECT_MSG(t, ktest_mode_of(path) == (S_IFREG | 0644), "%s: %o", path,
				 ktest_mode_of(path));
		KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), 2L);
		KTEST_EXPECT_STREQ(t, buf, core_defaults[i].on ? "1\n" : "0\n");
	}

	const struct {
		const char *text;
		long ret;
		bool on;
	} writes[] = {
		{ "0", 1, false }, { "2", -EINVAL, false }, { "1\n", 2, true }, { "x", -EINVAL, true },
		{ "-1", -EINVAL, true }, { "", -EINVAL, true }, { "0\n", 2, false }, { "1", 1, true },
	};
	for (const auto &w : writes) {
		long got = write_str(MNT "/options/sym-addr", w.text);
		KTEST_EXPECT_MSG(t, got == w.ret, "'%s': %ld", w.text, got);
		KTEST_EXPECT_MSG(t, !!(trace_flags & TRACE_ITER_SYM_ADDR) == w.on, "'%s'", w.text);
		KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/options/sym-addr", buf, sizeof(buf)), 2L);
		KTEST_EXPECT_STREQ(t, buf, w.on ? "1\n" : "0\n");
	}
	// Bit 0's file carries index 0, not "no data".
	KTEST_EXPECT_EQ(t, write_str(MNT "/options/print-parent", "0"), 1L);
	KTEST_EXPECT(t, !(trace_flags & TRACE_ITER_PRINT_PARENT));
	trace_flags = saved;
}

static void tracer_option_files_follow_the_tracer(struct ktest *t)
{
	static char buf[1024];

	KTEST_ASSERT(t, mount_tracefs(t));
	register_opt_tracer(t);
	KTEST_ASSERT(t, global_trace.current_trace == &nop_trace);

	const struct {
		const char *file, *text;
		long ret;
		u32 val;
	} writes[] = {
		{ "test_nop_accept", "1", 1, 0x1 },  { "test_nop_accept", "1", 1, 0x1 },
		{ "test_nop_refuse", "1", -EINVAL, 0x1 }, { "test_nop_accept", "3", -EINVAL, 0x1 },
		{ "test_nop_accept", "0", 1, 0 },    { "test_nop_refuse", "0", 1, 0 },
	};
	for (const auto &w : writes) {
		char path[96];
		snprintf(path, sizeof(path), MNT "/options/%s", w.file);
		KTEST_EXPECT_MSG(t, write_str(path, w.text) == w.ret, "%s '%s'", w.file, w.text);
		KTEST_EXPECT_MSG(t, nop_trace.flags->val == w.val, "%s '%s': %#x", w.file, w.text,
				 nop_trace.flags->val);
	}
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/options/test_nop_accept", buf, sizeof(buf)), 2L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");

	// A file held open across the switch that removes it is refused, not served from freed
	// memory.
	long fd = sys_open(ktest_user_str(MNT "/options/test_nop_accept"), O_WRONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "ktest_topts"), 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr("1"), 1), (long)-ENODEV);
	ktest_close_now(fd);

	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/options/test_nop_accept"), 0U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/options/ktest_topt"), (u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, write_str(MNT "/options/ktest_topt", "1"), 1L);
	KTEST_EXPECT_EQ(t, ktest_flags.val, (u32)KTEST_OPT_BIT);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/trace_options", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_MSG(t, strstr(buf, "\nfunction-trace\nktest_topt\n") != nullptr, "%s", buf);
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "noktest_topt"), 12L);
	KTEST_EXPECT_EQ(t, ktest_flags.val, 0U);
	// The old tracer's names are no longer options.
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "test_nop_accept"), (long)-EINVAL);
	// The tracer's veto holds by name and by file; other options pass it.
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "nooverwrite"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, write_str(MNT "/options/overwrite", "0"), (long)-EINVAL);
	KTEST_EXPECT(t, trace_flags & TRACE_ITER_OVERWRITE);
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "overwrite"), 9L);
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "noannotate"), 10L);
	KTEST_EXPECT_EQ(t, write_str(MNT "/trace_options", "annotate"), 8L);

	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
	KTEST_EXPECT_EQ(t, trace_keep_overwrite(&ktest_opt_tracer, TRACE_ITER_OVERWRITE, 0), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/options/ktest_topt"), 0U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/options/test_nop_accept"), (u32)(S_IFREG | 0644));
}

static void boot_list(struct ktest *t)
{
	unsigned long saved = trace_flags;
	char list[] = "noannotate,,nosuch, sym-addr ,nooverwrite";

	trace_apply_option_list(list);
	KTEST_EXPECT(t, !(trace_flags & TRACE_ITER_ANNOTATE));
	KTEST_EXPECT(t, trace_flags & TRACE_ITER_SYM_ADDR);
	KTEST_EXPECT(t, !(trace_flags & TRACE_ITER_OVERWRITE));
	mutex_lock(&trace_types_lock);
	KTEST_EXPECT_EQ(t, set_tracer_flag(&global_trace, TRACE_ITER_OVERWRITE, 1), 0);
	mutex_unlock(&trace_types_lock);
	trace_flags = saved;
}

// One record on this CPU's part of the array's buffer; whether there was room.
static bool write_record(struct trace_array *tr, int n)
{
	char text[96];

	snprintf(text, sizeof(text), "mark-%04d-%060d", n, 0);
	return trace_ktest_print(tr->trace_buffer.buffer, text);
}

// Fills the CPU's small buffer several times over: how many records had no room, and whether the
// first one written is still the oldest.
static int fill(struct trace_array *tr, bool *first_kept)
{
	int dropped = 0, cpu;
	u64 ts;

	// The reset waits for a grace period, so it comes before the CPU is held.
	tracing_reset_online_cpus(&tr->trace_buffer);
	preempt_disable();
	cpu = smp_processor_id();
	for (int i = 0; i < 300; i++)
		dropped += !write_record(tr, i);
	struct ring_buffer_event *ev = ring_buffer_peek(tr->trace_buffer.buffer, cpu, &ts, nullptr);
	auto *entry = ev ? (struct print_entry *)ring_buffer_event_data(ev) : nullptr;
	*first_kept = entry && strncmp(entry->buf, "mark-0000-", 10) == 0;
	preempt_enable();
	return dropped;
}

static void instances_make_and_remove(struct ktest *t)
{
	static char buf[256];
	char want[32];

	KTEST_ASSERT(t, mount_tracefs(t));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances") & S_IFMT, (u32)S_IFDIR);
	KTEST_EXPECT_EQ(t, sys_mkdir(ktest_user_str(MNT "/instances/foo"), 0755), 0L);
	KTEST_EXPECT_EQ(t, instance_mkdir("foo"), -EEXIST);
	KTEST_EXPECT_EQ(t, sys_mkdir(ktest_user_str(MNT "/instances/foo"), 0755), (long)-EEXIST);
	struct trace_array *tr = trace_ktest_instance("foo");
	KTEST_ASSERT(t, tr);
	KTEST_EXPECT_EQ(t, tr->flags, 0U);

	// Its own files with fresh values, the buffers at full size (whole pages of it) whatever the
	// top array's, no option files.
	KTEST_EXPECT_GE(t, tr->trace_buffer.data[0].entries, trace_buf_size);
	const struct {
		const char *file, *text;
	} fresh[] = {
		{ "current_tracer", "nop\n" },
		{ "tracing_on", "1\n" },
		{ "buffer_size_kb", want },
	};
	snprintf(want, sizeof(want), "%lu\n", tr->trace_buffer.data[0].entries >> 10);
	for (const auto &f : fresh) {
		char path[96];
		snprintf(path, sizeof(path), MNT "/instances/foo/%s", f.file);
		KTEST_EXPECT_GT(t, ktest_read_file(path, buf, sizeof(buf)), 0L);
		KTEST_EXPECT_MSG(t, !strcmp(buf, f.text), "%s: '%s'", f.file, buf);
	}
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/instances/foo/trace_clock", buf, sizeof(buf)), 0L);
	KTEST_EXPECT(t, !strncmp(buf, "[local] ", 8));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances/foo/options"), 0U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances/foo/trace_options"), (u32)(S_IFREG | 0644));

	// Options written in an instance are the one global word; "overwrite" switches this
	// instance's buffer, here made small enough to fill.
	KTEST_EXPECT_EQ(t, write_str(MNT "/instances/foo/buffer_size_kb", "4"), 1L);
	bool first_kept;
	KTEST_EXPECT_EQ(t, fill(tr, &first_kept), 0);
	KTEST_EXPECT(t, !first_kept);
	KTEST_EXPECT_EQ(t, write_str(MNT "/instances/foo/trace_options", "nooverwrite"), 11L);
	KTEST_EXPECT(t, !(trace_flags & TRACE_ITER_OVERWRITE));
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/options/overwrite", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_GT(t, fill(tr, &first_kept), 0);
	KTEST_EXPECT(t, first_kept);
	KTEST_EXPECT_EQ(t, write_str(MNT "/instances/foo/trace_options", "overwrite"), 9L);
	KTEST_EXPECT_EQ(t, fill(tr, &first_kept), 0);
	KTEST_EXPECT(t, !first_kept);

	// Busy while any file of it is open, since the file refers to the array; removable once
	// closed.
	static const char *const held[] = {
		"trace_options", "current_tracer", "available_tracers", "tracing_max_latency", "trace",
		"trace_clock", "buffer_size_kb", "tracing_on", "per_cpu/cpu0/trace", "trace_pipe",
		"per_cpu/cpu0/trace_pipe_raw",
	};
	for (const char *f : held) {
		char path[96];
		snprintf(path, sizeof(path), MNT "/instances/foo/%s", f);
		long fd = sys_open(ktest_user_str(path), O_RDONLY, 0);
		KTEST_EXPECT_MSG(t, fd >= 0, "%s: %ld", f, fd);
		if (fd < 0)
			continue;
		long ret = sys_rmdir(ktest_user_str(MNT "/instances/foo"));
		KTEST_EXPECT_MSG(t, ret == -EBUSY, "%s: %ld", f, ret);
		ktest_close_now(fd);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances/foo/trace") & S_IFMT, (u32)S_IFREG);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/foo")), 0L);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/instances/foo"), 0U);
	KTEST_EXPECT(t, !trace_ktest_instance("foo"));
	KTEST_EXPECT_EQ(t, instance_rmdir("foo"), -ENODEV);

	// The name is free again, and a second instance is apart from the first.
	KTEST_EXPECT_EQ(t, sys_mkdir(ktest_user_str(MNT "/instances/foo"), 0755), 0L);
	KTEST_EXPECT_EQ(t, sys_mkdir(ktest_user_str(MNT "/instances/bar"), 0755), 0L);
	KTEST_EXPECT_EQ(t, write_str(MNT "/instances/bar/trace_clock", "global"), 6L);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/instances/foo/trace_clock", buf, sizeof(buf)), 0L);
	KTEST_EXPECT(t, !strncmp(buf, "[local] ", 8));
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/bar")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/foo")), 0L);
}

KTEST_SUITE(trace_options, KTEST_CASE(listing_after_boot), KTEST_CASE(option_writes_and_refusals),
	    KTEST_CASE(core_option_files), KTEST_CASE(tracer_option_files_follow_the_tracer),
	    KTEST_CASE(boot_list), KTEST_CASE(instances_make_and_remove));
