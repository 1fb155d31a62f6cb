// Kernel-message dumpers: who is called for which reason, and what the iterator hands out.
#include <norvo/ktest.h>
#include <norvo/kmsg_dump.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "readers_fixture.h"

// Registers dumpers, triggers kmsg_dump() and checks which callbacks run and what the iterator
// gives them. The registration and reason tests use a probe that records each call. The iterator
// tests go through run_dump(), which fills a private ring, registers a dumper on its stack, dumps
// and unregisters it again before returning. The callbacks take their settings from file-level
// variables and append their output to one shared text, so those settings must be in place before
// run_dump() is called.
struct probe_dumper {
	struct kmsg_dumper d;
	int calls;
	enum kmsg_dump_reason reason;
	bool was_active;
};

static void probe_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	// kmsg_dump() passes the embedded d, so the probe around it is recovered from that address.
	struct probe_dumper *p = container_of(dumper, struct probe_dumper, d);

	p->calls++;
	p->reason = reason;
	// Sampled inside the callback, because kmsg_dump() clears active as soon as the callback
	// returns.
	p->was_active = dumper->active;
}

static void registration(struct ktest *t)
{
	// Has no dump callback, which registration refuses before it touches the list.
	struct kmsg_dumper none = {};
	struct probe_dumper p = {};

	p.d.dump = probe_dump;
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&none), -EINVAL);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), -EINVAL);
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&p.d), 0);
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&p.d), -EBUSY);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), 0);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), -EINVAL);
	// The dumper is off the list by now, so this dump must not reach it; the same dumper can still
	// be registered again afterwards.
	kmsg_dump(KMSG_DUMP_OOPS);
	KTEST_EXPECT_EQ(t, p.calls, 0);
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&p.d), 0);
	kmsg_dump(KMSG_DUMP_OOPS);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), 0);
	KTEST_EXPECT_EQ(t, p.calls, 1);
	KTEST_EXPECT(t, p.was_active);
	KTEST_EXPECT(t, !p.d.active);
}

static void dumpers_by_reason(struct ktest *t)
{
	static const struct {
		enum kmsg_dump_reason reason;
		bool always;
		// Expected calls for each dumper. Reasons above KMSG_DUMP_OOPS stop at the
		// always_kmsg_dump gate first; max_reason is looked at only after that. So a restart with
		// the gate open reaches just the dumper without a limit.
		int all, upto_oops, upto_panic;
	} cases[] = {
		{ KMSG_DUMP_PANIC, false, 1, 1, 1 },
		{ KMSG_DUMP_OOPS, false, 1, 1, 0 },
		{ KMSG_DUMP_EMERG, false, 0, 0, 0 },
		{ KMSG_DUMP_RESTART, false, 0, 0, 0 },
		{ KMSG_DUMP_POWEROFF, false, 0, 0, 0 },
		{ KMSG_DUMP_RESTART, true, 1, 0, 0 },
		{ KMSG_DUMP_HALT, true, 1, 0, 0 },
		{ KMSG_DUMP_OOPS, true, 1, 1, 0 },
	};
	struct probe_dumper all = {}, upto_oops = {}, upto_panic = {};
	bool saved_always = always_kmsg_dump;

	all.d.dump = upto_oops.d.dump = upto_panic.d.dump = probe_dump;
	// all keeps max_reason at 0, which kmsg_dump() treats as no limit.
	upto_oops.d.max_reason = KMSG_DUMP_OOPS;
	upto_panic.d.max_reason = KMSG_DUMP_PANIC;
	KTEST_ASSERT(t, kmsg_dump_register(&all.d) == 0);
	KTEST_ASSERT(t, kmsg_dump_register(&upto_oops.d) == 0);
	KTEST_ASSERT(t, kmsg_dump_register(&upto_panic.d) == 0);
	for (const auto &c : cases) {
		all.calls = upto_oops.calls = upto_panic.calls = 0;
		always_kmsg_dump = c.always;
		kmsg_dump(c.reason);
		KTEST_EXPECT_EQ(t, all.calls, c.all);
		KTEST_EXPECT_EQ(t, upto_oops.calls, c.upto_oops);
		KTEST_EXPECT_EQ(t, upto_panic.calls, c.upto_panic);
		if (all.calls)
			KTEST_EXPECT_EQ(t, all.reason, c.reason);
	}
	// The switch is global, so the value found at the start is put back.
	always_kmsg_dump = saved_always;
	kmsg_dump_unregister(&all.d);
	kmsg_dump_unregister(&upto_oops.d);
	kmsg_dump_unregister(&upto_panic.d);
}

// What a test dump collects: lines or buffers, cut into a flat text with '|' between pieces.
static char collected[1024];
static size_t collected_len;
static int pieces;
// The dump callback has a fixed signature, so the size and prefix choice reach it through these
// variables.
static size_t chunk_size;
static bool chunk_syslog;

static void collect(const char *s, size_t n)
{
	// Leaves room for the '|' and the terminator; a piece that does not fit is dropped whole.
	if (collected_len + n + 1 < sizeof(collected)) {
		memcpy(collected + collected_len, s, n);
		collected_len += n;
		collected[collected_len++] = '|';
		collected[collected_len] = '\0';
	}
	// Counts dropped pieces too, so the limit in dump_buffers() works even when the text is full.
	pieces++;
}

static void dump_lines(struct kmsg_dumper *dumper, enum kmsg_dump_reason)
{
	char line[128];
	size_t len;

	while (kmsg_dump_get_line(dumper, chunk_syslog, line, sizeof(line), &len))
		collect(line, len);
	// Rewound, the iterator starts over.
	kmsg_dump_rewind(dumper);
	// One line is enough to show the rewind, which is why the expected texts end with their first
	// line again.
	if (kmsg_dump_get_line(dumper, chunk_syslog, line, sizeof(line), &len))
		collect(line, len);
}

static void dump_buffers(struct kmsg_dumper *dumper, enum kmsg_dump_reason)
{
	char buf[256];
	size_t len;

	// The iterator returns true until next_seq has moved back to cur_seq. If it stopped moving,
	// this loop would not end by itself; the piece count stops it at 20.
	while (kmsg_dump_get_buffer(dumper, chunk_syslog, buf, chunk_size, &len) && pieces < 20)
		collect(buf, len);
}

static void run_dump(void (*fn)(struct kmsg_dumper *, enum kmsg_dump_reason), int nlines, u32 ring)
{
	struct readers_saved saved;
	struct kmsg_dumper d = {};

	collected_len = 0;
	collected[0] = '\0';
	pieces = 0;
	d.dump = fn;
	readers_fixture_enter(&saved, ring);
	for (int i = 0; i < nlines; i++)
		printk(KERN_INFO "line-%d\n", i);
	kmsg_dump_register(&d);
	// KMSG_DUMP_OOPS passes without always_kmsg_dump being set.
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&d);
	readers_fixture_leave(&saved);
}

static void lines_from_the_clear_cursor(struct ktest *t)
{
	chunk_syslog = false;
	run_dump(dump_lines, 3, 1024);
	KTEST_EXPECT_STREQ(t, collected, "line-0\n|line-1\n|line-2\n|line-0\n|");

	chunk_syslog = true;
	run_dump(dump_lines, 2, 1024);
	KTEST_EXPECT_STREQ(t, collected, "<6>line-0\n|<6>line-1\n|<6>line-0\n|");

	// Records lost before the dump: the iterator resumes at the oldest one still stored.
	chunk_syslog = false;
	// Twelve records of 24 bytes overrun the 128-byte ring, so the cursor points at a lost record
	// and log_cursor_resync() has to move it.
	run_dump(dump_lines, 12, 128);
	KTEST_EXPECT_STREQ(t, collected, "line-9\n|line-10\n|line-11\n|line-9\n|");

	// Outside a dump the iterator hands out nothing.
	struct kmsg_dumper idle = {};
	char line[16];
	// A value the call must overwrite: the length is set to 0 even when nothing is returned.
	size_t len = 99;
	KTEST_EXPECT(t, !kmsg_dump_get_line(&idle, false, line, sizeof(line), &len));
	KTEST_EXPECT_EQ(t, len, 0);
	KTEST_EXPECT(t, !kmsg_dump_get_buffer(&idle, false, line, sizeof(line), &len));
}

// Buffers come newest first, each the youngest whole records that fit, down to the oldest.
static void buffers_walk_backwards(struct ktest *t)
{
	static const struct {
		// Each line counts as 10 bytes with its "<6>" prefix. Ten lines make 100; for size 31 the
		// oldest are dropped until 30 remain, since the total must stay below size. That yields
		// blocks of 3, 3, 3 and 1.
		size_t size;
		bool syslog;
		const char *want;
	} cases[] = {
		{ 31, true, "<6>line-7\n<6>line-8\n<6>line-9\n|<6>line-4\n<6>line-5\n<6>line-6\n|"
			    "<6>line-1\n<6>line-2\n<6>line-3\n|<6>line-0\n|" },
		// Exactly three records' worth: the renderer needs a byte more, so two come at a time,
		// and none is lost between calls.
		{ 30, true, "<6>line-8\n<6>line-9\n|<6>line-6\n<6>line-7\n|<6>line-4\n<6>line-5\n|"
			    "<6>line-2\n<6>line-3\n|<6>line-0\n<6>line-1\n|" },
		// Counted with the syslog prefix, rendered without it.
		{ 31, false, "line-7\nline-8\nline-9\n|line-4\nline-5\nline-6\n|line-1\nline-2\nline-3\n|line-0\n|" },
		{ 256, false, "line-0\nline-1\nline-2\nline-3\nline-4\nline-5\nline-6\nline-7\nline-8\nline-9\n|" },
	};
	for (const auto &c : cases) {
		chunk_size = c.size;
		chunk_syslog = c.syslog;
		run_dump(dump_buffers, 10, 1024);
		KTEST_EXPECT_STREQ(t, collected, c.want);
	}
}

KTEST_SUITE(kmsg_dump, KTEST_CASE(registration), KTEST_CASE(dumpers_by_reason),
	    KTEST_CASE(lines_from_the_clear_cursor), KTEST_CASE(buffers_walk_backwards));
