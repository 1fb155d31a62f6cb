// The kernel log: record layout, wrap-around, truncation, continuation lines, level markers,
// dictionaries, rendering, recursion, the buffer size option and early_printk.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <norvo/debug_locks.h>
#include "ring_fixture.h"

// A record as the tests expect it.
struct rec {
	const char *text;
	u8 flags;
	int level;
};

// Snapshot of the fixture ring, taken before leaving it.
struct ring_snapshot {
	u64 first_seq, next_seq;
	u32 first_idx, next_idx;
	int n;
	struct {
		char text[1024];
		u16 text_len, dict_len, len;
		u8 flags, level, facility;
		char dict[64];
	} r[8];
};

static struct ring_snapshot snap;

static void take_snapshot(struct ring_snapshot *s)
{
	memset(s, 0, sizeof(*s));
	s->first_seq = log_first_seq;
	s->next_seq = log_next_seq;
	s->first_idx = log_first_idx;
	s->next_idx = log_next_idx;
	for (u64 seq = log_first_seq; seq < log_next_seq && s->n < (int)ARRAY_SIZE(s->r); seq++, s->n++) {
		const struct printk_log *m = ring_record(seq);
		auto &r = s->r[s->n];
		r.text_len = m->text_len;
		r.dict_len = m->dict_len;
		r.len = m->len;
		r.flags = m->flags;
		r.level = m->level;
		r.facility = m->facility;
		memcpy(r.text, log_text(m), min_t(size_t, m->text_len, sizeof(r.text) - 1));
		memcpy(r.dict, log_dict(m), min_t(size_t, m->dict_len, sizeof(r.dict)));
	}
}

static void expect_records(struct ktest *t, const struct ring_snapshot *s, const struct rec *want, int n)
{
	KTEST_EXPECT_EQ(t, s->n, n);
	for (int i = 0; i < n && i < s->n; i++) {
		KTEST_EXPECT_STREQ(t, s->r[i].text, want[i].text);
		KTEST_EXPECT_EQ(t, s->r[i].flags, want[i].flags);
		KTEST_EXPECT_EQ(t, s->r[i].level, want[i].level);
	}
}

// log_store as the kernel calls it: under logbuf_lock.
static u32 store_locked(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict,
			u16 dict_len, const char *text, u16 text_len)
{
	raw_spin_lock_irqsave_guard g(&logbuf_lock);
	return log_store(facility, level, flags, ts_nsec, dict, dict_len, text, text_len);
}

static void record_layout_byte_for_byte(struct ktest *t)
{
	static const u8 want[] = {
		// ts_nsec 1000, len 24, text_len 5, dict_len 3, facility 0, flags NEWLINE | level 6 << 5
		0xe8, 0x03, 0, 0, 0, 0, 0, 0, 24, 0, 5, 0, 3, 0, 0, 0xc2,
		'h', 'e', 'l', 'l', 'o', 'k', '=', 'v',
		// ts_nsec 0x0102030405060708, len 20 (19 + 1 padding), text_len 3, facility 1,
		// flags CONT | level 3 << 5, then the text and one zero byte of padding
		0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 20, 0, 3, 0, 0, 0, 1, 0x68,
		'a', 'b', 'c', 0,
		// untouched
		0xa5,
	};
	u8 got[sizeof(want)];
	u32 r1, r2, next_idx;
	u64 next_seq;

	char *buf = ring_fixture_enter(256, true);
	r1 = store_locked(0, 6, LOG_NEWLINE, 1000, "k=v", 3, "hello", 5);
	r2 = store_locked(1, 3, LOG_CONT, 0x0102030405060708ULL, NULL, 0, "abc", 3);
	memcpy(got, buf, sizeof(got));
	next_idx = log_next_idx;
	next_seq = log_next_seq;
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, r1, 5);
	KTEST_EXPECT_EQ(t, r2, 3);
	KTEST_EXPECT_MEMEQ(t, got, want, sizeof(want));
	KTEST_EXPECT_EQ(t, next_idx, 44);
	KTEST_EXPECT_EQ(t, next_seq, 2);
}

// Records of 32 bytes in a 128-byte ring: the fourth cannot end 16 bytes before the end, so a zero
// header marks the wrap and it goes to offset 0, dropping the two oldest. A record that ends
// exactly 16 bytes before the end still fits.
static void wrap_marker_and_walk(struct ktest *t)
{
	static const char *const texts[] = { "record-0 16bytes", "record-1 16bytes", "record-2 16bytes",
					     "record-3 16bytes" };
	u8 marker[16], zero[16] = {};
	struct printk_log *at0, *via_marker;
	u32 after_marker, first_idx, next_idx, fit_next_idx;
	u64 first_seq, next_seq;
	char text_at0[17] = {};

	char *buf = ring_fixture_enter(128, true);
	for (const char *s : texts)
		store_locked(0, 6, LOG_NEWLINE, 1, NULL, 0, s, 16);
	memcpy(marker, buf + 96, 16);
	at0 = (struct printk_log *)buf;
	via_marker = log_from_idx(96);
	after_marker = log_next(96);
	memcpy(text_at0, log_text(at0), 16);
	first_idx = log_first_idx;
	first_seq = log_first_seq;
	next_idx = log_next_idx;
	next_seq = log_next_seq;
	ring_fixture_leave();

	buf = ring_fixture_enter(128, true);
	for (int i = 0; i < 3; i++)
		store_locked(0, 6, LOG_NEWLINE, 1, NULL, 0, texts[i], 16);
	store_locked(0, 6, LOG_NEWLINE, 1, NULL, 0, "", 0);
	fit_next_idx = log_next_idx;
	ring_fixture_leave();

	KTEST_EXPECT_MEMEQ(t, marker, zero, sizeof(zero));
	KTEST_EXPECT_STREQ(t, text_at0, "record-3 16bytes");
	KTEST_EXPECT(t, via_marker == at0);
	KTEST_EXPECT_EQ(t, after_marker, 32);
	KTEST_EXPECT_EQ(t, first_idx, 64);
	KTEST_EXPECT_EQ(t, first_seq, 2);
	KTEST_EXPECT_EQ(t, next_idx, 32);
	KTEST_EXPECT_EQ(t, next_seq, 4);
	KTEST_EXPECT_EQ(t, fit_next_idx, 112);
}

static void oversized_record_is_truncated(struct ktest *t)
{
	static char text[250];
	u32 stored, tiny;
	u64 tiny_next_seq;

	memset(text, 'x', sizeof(text));
	ring_fixture_enter(256, true);
	stored = store_locked(0, 4, LOG_NEWLINE, 1, "K=V", 3, text, sizeof(text));
	take_snapshot(&snap);
	ring_fixture_leave();

	// Not even the shortened form fits into 32 bytes: nothing is stored.
	ring_fixture_enter(32, true);
	tiny = store_locked(0, 4, LOG_NEWLINE, 1, NULL, 0, text, 10);
	tiny_next_seq = log_next_seq;
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, stored, 64 + 11);
	KTEST_ASSERT(t, snap.n == 1);
	KTEST_EXPECT_EQ(t, snap.r[0].text_len, 75);
	KTEST_EXPECT_EQ(t, snap.r[0].dict_len, 0);
	KTEST_EXPECT_MEMEQ(t, snap.r[0].text + 64, "<truncated>", 11);
	KTEST_EXPECT_EQ(t, snap.r[0].text[63], 'x');
	KTEST_EXPECT_EQ(t, tiny, 0);
	KTEST_EXPECT_EQ(t, tiny_next_seq, 0);
}

// Sequences of messages from one task, the records they leave and what printk returns in sum
// (a fragment still held counts as stored).
static void continuation_lines(struct ktest *t)
{
	static const struct {
		const char *msgs[4];
		struct rec want[3];
		int nwant;
		int want_sum;
	} cases[] = {
		{ { "a", "b\n" }, { { "ab", LOG_NEWLINE, 4 } }, 1, 2 },
		{ { "a", "b", "c\n" }, { { "abc", LOG_NEWLINE, 4 } }, 1, 3 },
		{ { KERN_ERR "a", "b\n" }, { { "ab", LOG_NEWLINE, 3 } }, 1, 2 },
		{ { "a", KERN_INFO "b\n" }, { { "a", LOG_NEWLINE, 4 }, { "b", LOG_NEWLINE | LOG_PREFIX, 6 } }, 2, 2 },
		{ { "a", KERN_INFO "b" }, { { "a", LOG_NEWLINE, 4 } }, 1, 2 },
		{ { "a\n", "b\n" }, { { "a", LOG_NEWLINE, 4 }, { "b", LOG_NEWLINE, 4 } }, 2, 2 },
		{ { "\n" }, { { "", LOG_NEWLINE, 4 } }, 1, 0 },
		{ { "a\nb\n" }, { { "a\nb", LOG_NEWLINE, 4 } }, 1, 3 },
	};

	for (auto &c : cases) {
		int sum = 0;

		ring_fixture_enter(1024, true);
		for (const char *m : c.msgs)
			if (m)
				sum += printk("%s", m);
		take_snapshot(&snap);
		ring_fixture_leave();

		expect_records(t, &snap, c.want, c.nwant);
		KTEST_EXPECT_EQ(t, sum, c.want_sum);
	}
}

// Long lines: stored early past 793 bytes, split when they would pass 992, cut at 991.
static void long_continuation_lines(struct ktest *t)
{
	static char x400[401], y400[401], x700[701], x1000[1001];
	static const struct {
		const char *msgs[3];
		u16 want_len[3];
		u8 want_flags[3];
		int nwant;
	} cases[] = {
		{ { x400, y400, "z\n" }, { 800, 1 }, { LOG_CONT, LOG_NEWLINE }, 2 },
		{ { x700, y400, "\n" }, { 700, 400, 0 }, { LOG_CONT, LOG_CONT, LOG_NEWLINE }, 3 },
		{ { x1000 }, { 991 }, { LOG_CONT }, 1 },
	};

	memset(x400, 'x', 400);
	memset(y400, 'y', 400);
	memset(x700, 'x', 700);
	memset(x1000, 'x', 1000);
	x1000[999] = '\n';

	for (auto &c : cases) {
		ring_fixture_enter(RING_FIXTURE_MAX, true);
		for (const char *m : c.msgs)
			if (m)
				printk("%s", m);
		take_snapshot(&snap);
		ring_fixture_leave();

		KTEST_EXPECT_EQ(t, snap.n, c.nwant);
		for (int i = 0; i < c.nwant && i < snap.n; i++) {
			KTEST_EXPECT_EQ(t, snap.r[i].text_len, c.want_len[i]);
			KTEST_EXPECT_EQ(t, snap.r[i].flags, c.want_flags[i]);
			if (c.want_len[i] > 400)
				KTEST_EXPECT_EQ(t, snap.r[i].text[399], 'x');
		}
		// The merged record keeps the fragments in order.
		if (c.msgs[1] == y400 && c.nwant == 2)
			KTEST_EXPECT_EQ(t, snap.r[0].text[400], 'y');
	}
}

// A line left open by one task is closed when another task prints a line.
static void other_task_closes_line(struct ktest *t)
{
	static int other_task;
	static const struct rec want[] = { { "a", LOG_NEWLINE, 4 }, { "b", LOG_NEWLINE, 4 } };

	ring_fixture_enter(1024, true);
	printk("a");
	cont.owner = (struct task_struct *)&other_task;
	printk("b\n");
	take_snapshot(&snap);
	ring_fixture_leave();

	expect_records(t, &snap, want, ARRAY_SIZE(want));
}

static void level_markers(struct ktest *t)
{
	static const struct {
		int facility, level;
		const char *msg;
		struct rec want;
		u8 want_facility;
	} cases[] = {
		{ 0, -1, "\0013err\n", { "err", LOG_PREFIX | LOG_NEWLINE, 3 }, 0 },
		{ 0, -1, "\0017dbg\n", { "dbg", LOG_PREFIX | LOG_NEWLINE, 7 }, 0 },
		{ 0, -1, "\001ddef\n", { "def", LOG_PREFIX | LOG_NEWLINE, 4 }, 0 },
		{ 0, 5, "\0013x\n", { "x", LOG_PREFIX | LOG_NEWLINE, 5 }, 0 },
		{ 1, -1, "\001du\n", { "\001du", LOG_NEWLINE, 4 }, 1 },
		{ 0, -1, "\001cx\n", { "\001cx", LOG_NEWLINE, 4 }, 0 },
		{ 0, -1, "\0019x\n", { "\0019x", LOG_NEWLINE, 4 }, 0 },
		{ 0, -1, "plain\n", { "plain", LOG_NEWLINE, 4 }, 0 },
		{ 0, -2, "sched\n", { "sched", LOG_NEWLINE, 4 }, 0 },
	};

	for (auto &c : cases) {
		int stored;

		ring_fixture_enter(512, true);
		stored = printk_emit(c.facility, c.level, NULL, 0, "%s", c.msg);
		take_snapshot(&snap);
		ring_fixture_leave();

		expect_records(t, &snap, &c.want, 1);
		KTEST_EXPECT_EQ(t, snap.r[0].facility, c.want_facility);
		KTEST_EXPECT_EQ(t, stored, (int)strlen(c.want.text));
	}
}

static void dictionary_is_stored_after_text(struct ktest *t)
{
	static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	static const struct rec want[] = { { "frag", LOG_PREFIX | LOG_NEWLINE, 6 }, { "x", LOG_NEWLINE, 4 } };
	char rendered[64];
	size_t rlen;

	ring_fixture_enter(512, true);
	// A dictionary makes a record a line of its own, even without a newline.
	printk_emit(0, 6, dict, sizeof(dict) - 1, "frag");
	printk("x\n");
	take_snapshot(&snap);
	rlen = msg_print_text(ring_record(0), (enum log_flags)0, false, rendered, sizeof(rendered));
	ring_fixture_leave();

	expect_records(t, &snap, want, ARRAY_SIZE(want));
	KTEST_EXPECT_EQ(t, snap.r[0].dict_len, sizeof(dict) - 1);
	KTEST_EXPECT_MEMEQ(t, snap.r[0].dict, dict, sizeof(dict) - 1);
	KTEST_EXPECT_EQ(t, snap.r[0].len, 16 + 4 + 38 + 2);
	// Consoles never show the dictionary.
	KTEST_EXPECT_EQ(t, rlen, 5);
	KTEST_EXPECT_MEMEQ(t, rendered, "frag\n", 5);
}

static void record_rendering(struct ktest *t)
{
	static const struct {
		u64 ts;
		u8 facility, level, flags, prev;
		bool syslog, time;
		const char *text;
		const char *want;
	} cases[] = {
		{ 1500000000, 0, 6, LOG_NEWLINE, 0, false, true, "hi", "[    1.500000] hi\n" },
		{ 1500000000, 0, 6, LOG_NEWLINE, 0, true, true, "hi", "<6>[    1.500000] hi\n" },
		{ 0, 1, 5, LOG_NEWLINE, 0, true, true, "u", "<13>[    0.000000] u\n" },
		{ 12345678901234ULL, 3, 7, LOG_NEWLINE, 0, true, true, "x", "<31>[12345.678901] x\n" },
		{ 2000, 200, 7, LOG_NEWLINE, 0, true, false, "f", "<1607>f\n" },
		{ 1500000000, 0, 6, LOG_NEWLINE, 0, false, false, "hi", "hi\n" },
		{ 1000000, 0, 6, LOG_NEWLINE, 0, false, true, "a\nb", "[    0.001000] a\n[    0.001000] b\n" },
		{ 0, 0, 4, LOG_CONT, LOG_CONT, false, true, "b", "b" },
		{ 0, 0, 4, LOG_CONT, LOG_NEWLINE, false, true, "a", "[    0.000000] a" },
		{ 0, 0, 4, LOG_CONT | LOG_NEWLINE, LOG_CONT, false, true, "c", "c\n" },
		{ 0, 0, 4, LOG_NEWLINE, LOG_CONT, false, true, "n", "n\n" },
		{ 0, 0, 4, LOG_PREFIX | LOG_NEWLINE, LOG_CONT, false, true, "p", "[    0.000000] p\n" },
	};
	static char rec[128] __aligned(4);
	char out[128];
	bool saved_time = printk_time;

	for (auto &c : cases) {
		struct printk_log *m = (struct printk_log *)rec;
		size_t n, counted;

		memset(rec, 0, sizeof(rec));
		m->ts_nsec = c.ts;
		m->facility = c.facility;
		m->level = c.level;
		m->flags = c.flags;
		m->text_len = strlen(c.text);
		memcpy(rec + sizeof(*m), c.text, m->text_len);

		printk_time = c.time;
		n = msg_print_text(m, (enum log_flags)c.prev, c.syslog, out, sizeof(out));
		counted = msg_print_text(m, (enum log_flags)c.prev, c.syslog, NULL, 0);
		printk_time = saved_time;
		out[min_t(size_t, n, sizeof(out) - 1)] = '\0';

		KTEST_EXPECT_STREQ(t, out, c.want);
		KTEST_EXPECT_EQ(t, n, strlen(c.want));
		KTEST_EXPECT_EQ(t, counted, strlen(c.want));
	}
}

// A line that does not fit whole into what is left of the buffer is left out, and so is the rest.
static void rendering_stops_at_full_buffer(struct ktest *t)
{
	static char rec[64] __aligned(4);
	struct printk_log *m = (struct printk_log *)rec;
	static const char text[] = "a\nbbbbbbbbbb";
	char out[16];
	bool saved_time = printk_time;
	size_t n;

	memset(rec, 0, sizeof(rec));
	m->flags = LOG_NEWLINE;
	m->text_len = sizeof(text) - 1;
	memcpy(rec + sizeof(*m), text, m->text_len);
	printk_time = false;
	n = msg_print_text(m, (enum log_flags)0, false, out, 10);
	printk_time = saved_time;

	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_MEMEQ(t, out, "a\n", 2);
}

// A printk from inside the storing path stores nothing; the next one leaves the note first.
static void recursion_leaves_note(struct ktest *t)
{
	static const struct rec want[] = {
		{ "BUG: recent printk recursion!", LOG_PREFIX | LOG_NEWLINE, 2 },
		{ "next", LOG_NEWLINE, 4 },
	};
	int lost, next;

	ring_fixture_enter(512, true);
	logbuf_cpu = smp_processor_id();
	lost = printk("lost\n");
	logbuf_cpu = UINT_MAX;
	next = printk("next\n");
	take_snapshot(&snap);
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, lost, 0);
	KTEST_EXPECT_EQ(t, next, 29 + 4);
	expect_records(t, &snap, want, ARRAY_SIZE(want));
}

// During an oops a recursing printk resets the log lock held by the instance it interrupted,
// also the first time after boot, instead of spinning on it for good. Lock debugging goes off
// with it: it would take the reset locks for broken ones.
static void oops_recursion_resets_locks(struct ktest *t)
{
	static const struct rec want[] = { { "oops", LOG_NEWLINE, 4 } };
	int saved_debug_locks = debug_locks, saved_loglevel = console_loglevel;
	int stored, debug_locks_after;
	bool lock_free;

	ring_fixture_enter(512, true);
	debug_locks = 1;
	oops_in_progress = 1;
	raw_spin_lock(&logbuf_lock);
	logbuf_cpu = smp_processor_id();
	stored = printk("oops\n");
	oops_in_progress = 0;
	lock_free = !raw_spin_is_locked(&logbuf_lock);
	debug_locks_after = debug_locks;
	debug_locks = saved_debug_locks;
	console_loglevel = saved_loglevel;
	take_snapshot(&snap);
	// The interrupted holder never unlocks: take the console lock again, which the reset handed
	// to the recursing printk.
	console_lock();
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, stored, 4);
	KTEST_EXPECT(t, lock_free);
	KTEST_EXPECT_EQ(t, debug_locks_after, 0);
	expect_records(t, &snap, want, ARRAY_SIZE(want));
}

static void log_buf_len_option(struct ktest *t)
{
	static const struct {
		const char *value;
		u32 want;
	} cases[] = {
		{ "200000", 262144 }, { "131072", 0 }, { "64K", 0 }, { "1M", 1048576 },
		{ "0x40000", 262144 }, { "256k", 262144 }, { "3G", 0 }, { "", 0 },
	};
	const struct obs_kernel_param *p;

	for (p = __setup_start; p < __setup_end; p++)
		if (p->early && !strcmp(p->str, "log_buf_len"))
			break;
	KTEST_ASSERT(t, p < __setup_end);

	for (auto &c : cases) {
		char value[16];

		strlcpy(value, c.value, sizeof(value));
		new_log_buf_len = 0;
		p->setup_func(value);
		KTEST_EXPECT_EQ(t, new_log_buf_len, c.want);
	}
	new_log_buf_len = 0;
}

static void early_printk_bypasses_log(struct ktest *t)
{
	static struct capture_console cap;
	struct console *saved = early_console;
	u64 seq_before, seq_after;

	capture_init(&cap, "ktearly", 0);
	seq_before = log_next_seq;
	early_console = &cap.con;
	early_printk("value %d\n", 42);
	early_console = NULL;
	early_printk("nowhere\n");
	early_console = saved;
	seq_after = log_next_seq;

	KTEST_EXPECT_STREQ(t, cap.text, "value 42\n");
	KTEST_EXPECT_EQ(t, cap.writes, 1);
	KTEST_EXPECT_EQ(t, seq_after, seq_before);
}

KTEST_SUITE(printk_ring, KTEST_CASE(record_layout_byte_for_byte), KTEST_CASE(wrap_marker_and_walk),
	    KTEST_CASE(oversized_record_is_truncated), KTEST_CASE(continuation_lines),
	    KTEST_CASE(long_continuation_lines), KTEST_CASE(other_task_closes_line), KTEST_CASE(level_markers),
	    KTEST_CASE(dictionary_is_stored_after_text), KTEST_CASE(record_rendering),
	    KTEST_CASE(rendering_stops_at_full_buffer), KTEST_CASE(recursion_leaves_note),
	    KTEST_CASE(oops_recursion_resets_locks), KTEST_CASE(log_buf_len_option),
	    KTEST_CASE(early_printk_bypasses_log));
