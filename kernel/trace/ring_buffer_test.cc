// The trace ring buffer's writer, judged by the bytes it leaves on the data pages: event headers
// and lengths, time deltas and extends, page crossings, a full ring in both modes, discards, and
// an interrupt writing inside another writer's reservation.
//
// Every buffer here runs on a clock the test sets, so that each delta is known exactly. The
// sequences run with interrupts off (except where an interrupt is the point), so that they stay
// on one CPU and nothing else writes in between.
#include <norvo/ktest.h>
#include <norvo/ring_buffer.h>
#include <norvo/trace_seq.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/irqflags.h>
#include <norvo/hardirq.h>
#include <norvo/irq_work.h>
#include <norvo/delay.h>
#include <norvo/percpu.h>
#include <norvo/errno.h>
#include <norvo/kthread.h>
#include <norvo/poll.h>
#include <norvo/err.h>
#include <norvo/cpumask.h>
#include <norvo/sched.h>
#include <norvo/cpu.h>

static u64 fake_now;
static u64 fake_clock(void) { return fake_now; }

static struct ring_buffer *new_buffer(struct ktest *t, unsigned flags)
{
	// The smallest ring: two pages per CPU.
	struct ring_buffer *b = ring_buffer_alloc(1, flags);
	KTEST_EXPECT(t, b != NULL);
	if (b)
		ring_buffer_set_clock(b, fake_clock);
	return b;
}

static struct ring_buffer_per_cpu *here(struct ring_buffer *b) { return b->buffers[smp_processor_id()]; }

// The raw little-endian word at a byte index of a page's data.
static u32 data_word(const struct buffer_data_page *page, unsigned idx)
{
	const unsigned char *p = page->data + idx;
	return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u32 word_at(struct buffer_page *bp, unsigned idx) { return data_word(bp->page, idx); }

static unsigned write_index(struct buffer_page *bp) { return local_read(&bp->write) & RB_WRITE_MASK; }
static unsigned commit_index(struct buffer_page *bp) { return local_read(&bp->page->commit); }

static unsigned char payload[4096];

static int put(struct ring_buffer *b, unsigned long len, unsigned char fill)
{
	memset(payload, fill, len);
	return ring_buffer_write(b, len, payload);
}

// A payload that makes an event of exactly `total` bytes.
static unsigned long payload_for(unsigned total)
{
	return total <= RB_MAX_SMALL_DATA + 4 ? total - 4 : total - 8;
}

// Header word, length word and payload of single events, read back as bytes.
static void event_formats(struct ktest *t)
{
	static const struct {
		unsigned long len;
		unsigned total, type_len, array0, event_length;
	} cases[] = {
		{ 0, 8, 1, 0, 4 },	  { 1, 8, 1, 0, 4 },	    { 4, 8, 1, 0, 4 },	    { 5, 12, 2, 0, 8 },
		{ 112, 116, 28, 0, 112 }, { 113, 124, 0, 120, 116 }, { 200, 208, 0, 204, 200 },
		{ 4076, 4084, 0, 4080, 4076 },
	};

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
		if (!b)
			return;
		unsigned long flags;
		local_irq_save(flags);
		struct ring_buffer_per_cpu *cb = here(b);
		struct buffer_page *bp = cb->tail_page;
		fake_now = 5000;
		int ret = put(b, cases[i].len, (unsigned char)(0x40 + i));
		local_irq_restore(flags);

		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, write_index(bp), cases[i].total);
		KTEST_EXPECT_EQ(t, commit_index(bp), cases[i].total);
		KTEST_EXPECT_EQ(t, (unsigned)local_read(&cb->entries_bytes), cases[i].total);
		KTEST_EXPECT_EQ(t, local_read(&cb->entries), 1);
		// First on its page: no delta, the page carries the time.
		KTEST_EXPECT_EQ(t, word_at(bp, 0), cases[i].type_len);
		KTEST_EXPECT_EQ(t, bp->page->time_stamp, 5000ull);
		unsigned data_off = cases[i].type_len ? 4 : 8;
		if (!cases[i].type_len)
			KTEST_EXPECT_EQ(t, word_at(bp, 4), cases[i].array0);
		struct ring_buffer_event *ev = (struct ring_buffer_event *)bp->page->data;
		KTEST_EXPECT_EQ(t, ring_buffer_event_length(ev), cases[i].event_length);
		KTEST_EXPECT(t, ring_buffer_event_data(ev) == bp->page->data + data_off);
		bool same = true;
		for (unsigned k = 0; k < cases[i].len; k++)
			same &= bp->page->data[data_off + k] == (unsigned char)(0x40 + i);
		KTEST_EXPECT_MSG(t, same, "payload of %lu bytes", cases[i].len);
		ring_buffer_free(b);
	}
}

// One byte beyond the largest payload is refused by both write paths and leaves the page alone.
static void oversized_refused(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct ring_buffer_per_cpu *cb = here(b);
	KTEST_EXPECT_EQ(t, put(b, BUF_MAX_DATA_SIZE + 1, 1), -EBUSY);
	KTEST_EXPECT(t, ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE + 1) == NULL);
	KTEST_EXPECT_EQ(t, write_index(cb->tail_page), 0u);
	KTEST_EXPECT_EQ(t, local_read(&cb->committing), 0);
	// The refused reserve left no recursion bit behind: a reserve at the same level works.
	struct ring_buffer_event *ev = ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE);
	KTEST_EXPECT(t, ev != NULL);
	if (ev)
		ring_buffer_unlock_commit(b, ev);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, write_index(cb->tail_page), (unsigned)BUF_PAGE_SIZE);
	ring_buffer_free(b);
}

// The largest events after a gap that needs a time extend: they can only start a page, where no
// extend is needed, so they are written without one instead of pushing the writer around the
// ring page after page.
static void largest_event_after_long_gap(struct ktest *t)
{
	static const unsigned long lens[] = { BUF_MAX_DATA_SIZE, BUF_MAX_DATA_SIZE - 4, BUF_MAX_DATA_SIZE - 8 };

	for (unsigned i = 0; i < ARRAY_SIZE(lens); i++) {
		struct ring_buffer *b = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		KTEST_ASSERT(t, b != NULL);
		ring_buffer_set_clock(b, fake_clock);
		unsigned long flags;
		local_irq_save(flags);
		struct ring_buffer_per_cpu *cb = here(b);
		fake_now = 10;
		for (int k = 0; k < 3; k++)
			KTEST_EXPECT_EQ(t, put(b, 1000, (unsigned char)k), 0);
		fake_now += 1ull << 35;
		KTEST_EXPECT_EQ(t, put(b, lens[i], 9), 0);
		struct buffer_page *bp = cb->tail_page;
		local_irq_restore(flags);

		unsigned total = (unsigned)ALIGN(lens[i] + 8, 4);
		bool extend = total + RB_LEN_TIME_EXTEND <= BUF_PAGE_SIZE;
		KTEST_EXPECT_EQ(t, word_at(bp, 0), extend ? (u32)RINGBUF_TYPE_TIME_EXTEND : 0u);
		KTEST_EXPECT_EQ(t, word_at(bp, extend ? 12 : 4), total - 4);
		KTEST_EXPECT_EQ(t, bp->page->time_stamp, fake_now);
		KTEST_EXPECT_EQ(t, cb->write_stamp, fake_now);
		// Nothing was overwritten or lost on the way.
		KTEST_EXPECT_EQ(t, local_read(&cb->overrun), 0);
		KTEST_EXPECT_EQ(t, local_read(&cb->commit_overrun), 0);
		KTEST_EXPECT_EQ(t, local_read(&cb->entries), 4);
		ring_buffer_free(b);
	}
}

static void format_descriptions(struct ktest *t)
{
	static struct trace_seq s;

	trace_seq_init(&s);
	KTEST_EXPECT(t, ring_buffer_print_page_header(&s));
	s.buffer[trace_seq_used(&s)] = 0;
	KTEST_EXPECT_STREQ(t, (char *)s.buffer,
			   "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
			   "\tfield: local_t commit;\toffset:8;\tsize:4;\tsigned:1;\n"
			   "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
			   "\tfield: char data;\toffset:12;\tsize:4084;\tsigned:1;\n");
	trace_seq_init(&s);
	KTEST_EXPECT(t, ring_buffer_print_entry_header(&s));
	s.buffer[trace_seq_used(&s)] = 0;
	KTEST_EXPECT_STREQ(t, (char *)s.buffer,
			   "# compressed entry header\n"
			   "\ttype_len    :    5 bits\n"
			   "\ttime_delta  :   27 bits\n"
			   "\tarray       :   32 bits\n"
			   "\n"
			   "\tpadding     : type == 29\n"
			   "\ttime_extend : type == 30\n"
			   "\tdata max type_len  == 28\n");
	// A sequence that is already full reports the overflow.
	trace_seq_init(&s);
	memset(payload, 'x', sizeof(s.buffer) - 10);
	trace_seq_putmem(&s, payload, sizeof(s.buffer) - 10);
	KTEST_EXPECT(t, !ring_buffer_print_entry_header(&s));

	struct buffer_data_page *page = (struct buffer_data_page *)payload;
	local_set(&page->commit, 100);
	KTEST_EXPECT_EQ(t, ring_buffer_page_len(page), (size_t)112);
}

// Decodes one page's events the way a reader does, giving each data event's absolute time.
static int decode_times(struct buffer_page *bp, u64 *times, int max)
{
	u64 ts = bp->page->time_stamp;
	unsigned idx = 0, end = commit_index(bp);
	int n = 0;

	while (idx < end && n < max) {
		struct ring_buffer_event *ev = (struct ring_buffer_event *)(bp->page->data + idx);
		if (ev->type_len == RINGBUF_TYPE_TIME_EXTEND) {
			ts += ((u64)ev->array[0] << TS_SHIFT) + ev->time_delta;
			idx += RB_LEN_TIME_EXTEND;
			continue;
		}
		ts += ev->time_delta;
		if (ev->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
			times[n++] = ts;
		idx += ev->type_len ? 4 + ev->type_len * 4 : 4 + ev->array[0];
	}
	return n;
}

// Deltas up to 27 bits sit in the header; larger ones take an 8-byte extend in front of the event,
// which then carries 0. A clock that went back gives a delta of 0.
static void time_deltas_and_extends(struct ktest *t)
{
	static const struct {
		u64 advance;
		bool extend;
		bool back;
	} steps[] = {
		{ 5, false, false },
		{ (1ull << 27) - 1, false, false },
		{ 1ull << 27, true, false },
		{ (5ull << 27) + 3, true, false },
		{ 0, false, false },
		{ 7, false, true },
		{ 1ull << 40, true, false },
	};
	u64 want[ARRAY_SIZE(steps) + 1];
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct ring_buffer_per_cpu *cb = here(b);
	struct buffer_page *bp = cb->tail_page;
	fake_now = 1000;
	want[0] = fake_now;
	KTEST_EXPECT_EQ(t, put(b, 4, 0), 0);
	unsigned idx = 8;
	for (unsigned i = 0; i < ARRAY_SIZE(steps); i++) {
		u64 before = cb->write_stamp;
		if (steps[i].back)
			fake_now -= steps[i].advance;
		else
			fake_now += steps[i].advance;
		KTEST_EXPECT_EQ(t, put(b, 4, (unsigned char)i), 0);
		u64 delta = fake_now >= before ? fake_now - before : 0;
		KTEST_EXPECT_MSG(t, steps[i].extend == (delta >= (1ull << TS_SHIFT)), "step %u", i);
		if (delta >= (1ull << TS_SHIFT)) {
			KTEST_EXPECT_EQ(t, word_at(bp, idx), RINGBUF_TYPE_TIME_EXTEND | (u32)(delta & TS_MASK) << 5);
			KTEST_EXPECT_EQ(t, word_at(bp, idx + 4), (u32)(delta >> TS_SHIFT));
			KTEST_EXPECT_EQ(t, word_at(bp, idx + 8), 1u);
			// The payload is found behind the extend.
			KTEST_EXPECT(t, ring_buffer_event_data((struct ring_buffer_event *)(bp->page->data + idx)) ==
						bp->page->data + idx + 12);
			idx += 16;
		} else {
			KTEST_EXPECT_EQ(t, word_at(bp, idx), 1u | (u32)delta << 5);
			idx += 8;
		}
		KTEST_EXPECT_EQ(t, cb->write_stamp, before + delta);
		want[i + 1] = before + delta;
	}
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, write_index(bp), idx);
	u64 got[ARRAY_SIZE(want)];
	KTEST_EXPECT_EQ(t, decode_times(bp, got, ARRAY_SIZE(got)), (int)ARRAY_SIZE(want));
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++)
		KTEST_EXPECT_MSG(t, got[i] == want[i], "event %u at %llu, want %llu", i, got[i], want[i]);
	ring_buffer_free(b);
}

// An event that does not fit ends the page with a null padding word (under 8 bytes left) or a
// discarded-event marker, and starts the next page at index 0 with the page's own time.
static void page_crossing(struct ktest *t)
{
	static const struct {
		unsigned left;
		unsigned long next_len;
		bool big_delta;
	} cases[] = {
		{ 4, 4, false }, { 0, 4, false }, { 8, 8, false }, { 100, 200, false }, { 8, 4, true },
	};

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
		if (!b)
			return;
		unsigned long flags;
		local_irq_save(flags);
		struct ring_buffer_per_cpu *cb = here(b);
		struct buffer_page *first = cb->tail_page;
		unsigned tail = BUF_PAGE_SIZE - cases[i].left;
		fake_now = 100;
		KTEST_EXPECT_EQ(t, put(b, payload_for(tail), 1), 0);
		fake_now = cases[i].big_delta ? 100 + (3ull << 27) : 130;
		KTEST_EXPECT_EQ(t, put(b, cases[i].next_len, 2), 0);
		struct buffer_page *second = cb->tail_page;
		local_irq_restore(flags);

		KTEST_EXPECT(t, second != first);
		KTEST_EXPECT(t, cb->commit_page == second);
		unsigned len = (unsigned)(cases[i].next_len <= RB_MAX_SMALL_DATA ? ALIGN(cases[i].next_len + 4, 4)
										 : ALIGN(cases[i].next_len + 8, 4));
		if (cases[i].left == 0) {
			KTEST_EXPECT_EQ(t, first->real_end, 0ul);
			KTEST_EXPECT_EQ(t, write_index(first), (unsigned)BUF_PAGE_SIZE);
		} else if (cases[i].left < RB_EVNT_MIN_SIZE) {
			KTEST_EXPECT_EQ(t, word_at(first, tail), (u32)RINGBUF_TYPE_PADDING);
			KTEST_EXPECT_EQ(t, first->real_end, (unsigned long)tail);
			KTEST_EXPECT_EQ(t, write_index(first), tail);
		} else {
			KTEST_EXPECT_EQ(t, word_at(first, tail), RINGBUF_TYPE_PADDING | 1u << 5);
			KTEST_EXPECT_EQ(t, word_at(first, tail + 4), cases[i].left - 4);
			KTEST_EXPECT_EQ(t, first->real_end, (unsigned long)tail);
			KTEST_EXPECT_EQ(t, write_index(first), (unsigned)BUF_PAGE_SIZE);
		}
		KTEST_EXPECT_EQ(t, commit_index(first), write_index(first));
		KTEST_EXPECT_EQ(t, local_read(&first->entries) & RB_WRITE_MASK, 1);
		// The new page's first event has no delta; with a time extend the extend holds 0 too.
		KTEST_EXPECT_EQ(t, second->page->time_stamp, fake_now);
		if (cases[i].big_delta) {
			KTEST_EXPECT_EQ(t, word_at(second, 0), (u32)RINGBUF_TYPE_TIME_EXTEND);
			KTEST_EXPECT_EQ(t, word_at(second, 4), 0u);
			KTEST_EXPECT_EQ(t, word_at(second, 8), (u32)(len - 4) / 4);
			len += RB_LEN_TIME_EXTEND;
		} else {
			KTEST_EXPECT_EQ(t, word_at(second, 0) >> 5, 0u);
		}
		KTEST_EXPECT_EQ(t, write_index(second), len);
		KTEST_EXPECT_EQ(t, commit_index(second), len);
		KTEST_EXPECT_EQ(t, cb->write_stamp, fake_now);
		// The padding counts as written: the first page is accounted in full.
		KTEST_EXPECT_EQ(t, (unsigned)local_read(&cb->entries_bytes), BUF_PAGE_SIZE + len);
		ring_buffer_free(b);
	}
}

static struct buffer_page *next_in_ring(struct buffer_page *bp)
{
	return list_entry((struct list_head *)((unsigned long)bp->list.next & ~RB_FLAG_MASK), struct buffer_page, list);
}

// The payload's first byte of each page in ring order, starting at the tail's successor.
static int ring_fills(struct ring_buffer_per_cpu *cb, unsigned char *out)
{
	struct buffer_page *bp = cb->tail_page;
	int n = 0;

	do {
		bp = next_in_ring(bp);
		if (local_read(&bp->entries) & RB_WRITE_MASK)
			out[n++] = bp->page->data[8];
	} while (bp != cb->tail_page && n < 8);
	return n;
}

// A full two-page ring: in overwrite mode the oldest page goes and its events count as overrun;
// in producer/consumer mode new events are refused and counted as dropped.
static void full_ring_modes(struct ktest *t)
{
	static const struct {
		unsigned flags;
		int writes, stored, overrun, dropped;
	} cases[] = {
		{ RB_FL_OVERWRITE, 5, 2, 3, 0 },
		{ RB_FL_OVERWRITE, 2, 2, 0, 0 },
		{ 0, 5, 2, 0, 3 },
	};
	// One event per page: 4080 bytes, the 4 left are padding.
	const unsigned long len = payload_for(BUF_PAGE_SIZE - 4);

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = new_buffer(t, cases[i].flags);
		if (!b)
			return;
		unsigned long flags;
		local_irq_save(flags);
		struct ring_buffer_per_cpu *cb = here(b);
		int ok = 0;
		for (int w = 0; w < cases[i].writes; w++) {
			fake_now = 1000 + w;
			ok += put(b, len, (unsigned char)(0x10 + w)) == 0;
		}
		local_irq_restore(flags);

		KTEST_EXPECT_EQ(t, ok, cases[i].writes - cases[i].dropped);
		KTEST_EXPECT_EQ(t, local_read(&cb->overrun), cases[i].overrun);
		KTEST_EXPECT_EQ(t, local_read(&cb->dropped_events), cases[i].dropped);
		KTEST_EXPECT_EQ(t, local_read(&cb->commit_overrun), 0);
		KTEST_EXPECT_EQ(t, local_read(&cb->entries) - local_read(&cb->overrun), cases[i].stored);
		// What survives: the newest events in overwrite mode, the oldest otherwise; oldest first.
		unsigned char seen[8];
		int n = ring_fills(cb, seen);
		KTEST_EXPECT_EQ(t, n, cases[i].stored);
		int first = cases[i].flags ? cases[i].writes - cases[i].stored : 0;
		for (int k = 0; k < n; k++)
			KTEST_EXPECT_MSG(t, seen[k] == 0x10 + first + k, "page %d holds event %d", k, seen[k] - 0x10);
		// The link to the oldest page carries the head flag, and only that one.
		int heads = 0;
		struct buffer_page *bp = cb->tail_page;
		do {
			heads += ((unsigned long)bp->list.next & RB_FLAG_MASK) == RB_PAGE_HEAD;
			KTEST_EXPECT_EQ(t, (unsigned long)bp->list.next & RB_PAGE_UPDATE, 0ul);
			bp = next_in_ring(bp);
		} while (bp != cb->tail_page);
		KTEST_EXPECT_EQ(t, heads, 1);
		ring_buffer_free(b);
	}
}

// Discarding the last reservation gives its space back (time extend included); discarding one
// that a nested writer followed leaves a marker in place and keeps the nested event.
static void discards(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct ring_buffer_per_cpu *cb = here(b);
	struct buffer_page *bp = cb->tail_page;
	fake_now = 10;
	KTEST_EXPECT_EQ(t, put(b, 16, 1), 0);

	static const u64 gaps[] = { 3, 1ull << 30 };
	for (unsigned i = 0; i < ARRAY_SIZE(gaps); i++) {
		fake_now += gaps[i];
		struct ring_buffer_event *ev = ring_buffer_lock_reserve(b, 40);
		if (!ev) {
			local_irq_restore(flags);
			KTEST_ASSERT(t, ev != NULL);
		}
		KTEST_EXPECT_EQ(t, write_index(bp), 20u + 44u + (gaps[i] >> 27 ? 8u : 0u));
		ring_buffer_discard_commit(b, ev);
		KTEST_EXPECT_EQ(t, write_index(bp), 20u);
		KTEST_EXPECT_EQ(t, commit_index(bp), 20u);
		KTEST_EXPECT_EQ(t, (unsigned)local_read(&cb->entries_bytes), 20u);
		KTEST_EXPECT_EQ(t, local_read(&bp->entries), 1);
		KTEST_EXPECT_EQ(t, cb->write_stamp, 10ull);
	}

	// Outer reservation, a nested write behind it, then the outer one withdrawn.
	fake_now = 50;
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 40);
	if (!outer) {
		local_irq_restore(flags);
		KTEST_ASSERT(t, outer != NULL);
	}
	fake_now = 60;
	KTEST_EXPECT_EQ(t, put(b, 8, 7), 0);
	// Not visible before the outer writer ends.
	KTEST_EXPECT_EQ(t, commit_index(bp), 20u);
	ring_buffer_discard_commit(b, outer);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, word_at(bp, 20), RINGBUF_TYPE_PADDING | 40u << 5);
	KTEST_EXPECT_EQ(t, word_at(bp, 24), 40u);
	KTEST_EXPECT_EQ(t, word_at(bp, 64), 2u);
	KTEST_EXPECT_EQ(t, bp->page->data[68], 7);
	KTEST_EXPECT_EQ(t, commit_index(bp), 76u);
	KTEST_EXPECT_EQ(t, local_read(&bp->entries), 2);
	// The marker's delta still counts for the events behind it.
	KTEST_EXPECT_EQ(t, cb->write_stamp, 50ull);
	ring_buffer_free(b);
}

// An interrupt that writes while a task-level writer holds its reservation: its event lands
// behind the outer one with delta 0, a second reserve at the same level is refused, and nothing
// becomes visible until the outer writer commits.
static struct ring_buffer *irq_buffer;
static volatile int irq_done;
static bool irq_in_hardirq, irq_reserved, irq_recursion_refused;
static unsigned irq_commit_seen;

static void write_from_irq(struct irq_work *)
{
	irq_in_hardirq = in_irq();
	fake_now = 400;
	struct ring_buffer_event *ev = ring_buffer_lock_reserve(irq_buffer, 4);
	irq_reserved = ev != NULL;
	if (ev) {
		irq_recursion_refused = ring_buffer_lock_reserve(irq_buffer, 4) == NULL;
		*(u32 *)ring_buffer_event_data(ev) = 0xabcd;
		ring_buffer_unlock_commit(irq_buffer, ev);
	}
	irq_commit_seen = commit_index(here(irq_buffer)->commit_page);
	irq_done = 1;
}

static void interrupt_nests_inside_write(struct ktest *t)
{
	static struct irq_work w;
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	irq_buffer = b;
	irq_done = 0;
	init_irq_work(&w, write_from_irq);

	local_irq_disable();
	int cpu = smp_processor_id();
	struct ring_buffer_per_cpu *cb = here(b);
	struct buffer_page *bp = cb->tail_page;
	fake_now = 100;
	KTEST_EXPECT_EQ(t, put(b, 4, 1), 0);
	fake_now = 150;
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 4);
	if (!outer) {
		local_irq_enable();
		KTEST_ASSERT(t, outer != NULL);
	}
	KTEST_EXPECT(t, ring_buffer_lock_reserve(b, 4) == NULL);
	KTEST_EXPECT(t, irq_work_queue(&w));
	local_irq_enable();
	for (int i = 0; i < 100000 && !irq_done; i++)
		udelay(1);
	local_irq_disable();
	KTEST_EXPECT(t, irq_done);
	KTEST_EXPECT_EQ(t, (int)smp_processor_id(), cpu);
	KTEST_EXPECT(t, irq_in_hardirq);
	KTEST_EXPECT(t, irq_reserved);
	KTEST_EXPECT(t, irq_recursion_refused);
	KTEST_EXPECT_EQ(t, irq_commit_seen, 8u);
	KTEST_EXPECT_EQ(t, commit_index(bp), 8u);
	KTEST_EXPECT_EQ(t, write_index(bp), 24u);
	*(u32 *)ring_buffer_event_data(outer) = 0x1234;
	ring_buffer_unlock_commit(b, outer);
	local_irq_enable();

	KTEST_EXPECT_EQ(t, commit_index(bp), 24u);
	KTEST_EXPECT_EQ(t, word_at(bp, 8), 1u | 50u << 5);
	KTEST_EXPECT_EQ(t, word_at(bp, 12), 0x1234u);
	KTEST_EXPECT_EQ(t, word_at(bp, 16), 1u);
	KTEST_EXPECT_EQ(t, word_at(bp, 20), 0xabcdu);
	KTEST_EXPECT_EQ(t, local_read(&cb->entries), 3);
	KTEST_EXPECT_EQ(t, local_read(&cb->committing), 0);
	KTEST_EXPECT_EQ(t, cb->write_stamp, 150ull);
	irq_work_sync(&w);
	// Both levels' recursion bits were cleared: each can reserve again.
	local_irq_disable();
	struct ring_buffer_event *ev = ring_buffer_lock_reserve(b, 4);
	KTEST_EXPECT(t, ev != NULL);
	if (ev)
		ring_buffer_unlock_commit(b, ev);
	irq_done = 0;
	KTEST_EXPECT(t, irq_work_queue(&w));
	local_irq_enable();
	for (int i = 0; i < 100000 && !irq_done; i++)
		udelay(1);
	KTEST_EXPECT(t, irq_done && irq_reserved);
	irq_work_sync(&w);
	ring_buffer_free(b);
}

// A writer that would lap its own uncommitted event fails instead of overwriting it.
static void never_laps_own_commit(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	const unsigned long len = payload_for(BUF_PAGE_SIZE - 4);
	unsigned long flags;
	local_irq_save(flags);
	struct ring_buffer_per_cpu *cb = here(b);
	fake_now = 1;
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, len);
	if (!outer) {
		local_irq_restore(flags);
		KTEST_ASSERT(t, outer != NULL);
	}
	memset(ring_buffer_event_data(outer), 0x55, len);
	KTEST_EXPECT_EQ(t, put(b, len, 1), 0);
	KTEST_EXPECT_EQ(t, put(b, len, 2), -EBUSY);
	KTEST_EXPECT_EQ(t, local_read(&cb->commit_overrun), 1);
	KTEST_EXPECT_EQ(t, local_read(&cb->overrun), 0);
	ring_buffer_unlock_commit(b, outer);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ((unsigned char *)ring_buffer_event_data(outer))[len - 1], 0x55);
	KTEST_EXPECT_EQ(t, local_read(&cb->entries), 2);
	ring_buffer_free(b);
}

// The off switch and the disable count share one word; each refuses writes on its own.
static void recording_switches(struct ktest *t)
{
	enum { OFF, ON, DISABLE, ENABLE, DISABLE_CPU, ENABLE_CPU };
	static const struct {
		int op;
		bool is_on, writes;
	} steps[] = {
		{ OFF, false, false },	     { ON, true, true },	    { DISABLE, false, false },
		{ OFF, false, false },	     { ON, false, false },	    { ENABLE, true, true },
		{ DISABLE_CPU, true, false }, { ENABLE_CPU, true, true },
	};
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	for (unsigned i = 0; i < ARRAY_SIZE(steps); i++) {
		unsigned long flags;
		local_irq_save(flags);
		int cpu = smp_processor_id();
		switch (steps[i].op) {
		case OFF: ring_buffer_record_off(b); break;
		case ON: ring_buffer_record_on(b); break;
		case DISABLE: ring_buffer_record_disable(b); break;
		case ENABLE: ring_buffer_record_enable(b); break;
		case DISABLE_CPU: ring_buffer_record_disable_cpu(b, cpu); break;
		case ENABLE_CPU: ring_buffer_record_enable_cpu(b, cpu); break;
		}
		KTEST_EXPECT_MSG(t, !!ring_buffer_record_is_on(b) == steps[i].is_on, "step %u", i);
		KTEST_EXPECT_MSG(t, (put(b, 4, 1) == 0) == steps[i].writes, "step %u", i);
		struct ring_buffer_event *ev = ring_buffer_lock_reserve(b, 4);
		KTEST_EXPECT_MSG(t, (ev != NULL) == steps[i].writes, "step %u", i);
		if (ev)
			ring_buffer_unlock_commit(b, ev);
		local_irq_restore(flags);
	}
	// A CPU without a ring is ignored.
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpumask_test_cpu(cpu, b->cpumask))
			continue;
		ring_buffer_record_disable_cpu(b, cpu);
		ring_buffer_record_enable_cpu(b, cpu);
	}
	KTEST_EXPECT(t, ring_buffer_record_is_on(b));
	KTEST_EXPECT_EQ(t, put(b, 4, 1), 0);
	ring_buffer_free(b);
}

// An inconsistency found by the writer (here: a discard with no reservation open) stops
// recording on the whole buffer.
static void inconsistency_stops_buffer(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	fake_now = 1;
	struct ring_buffer_event *ev = ring_buffer_lock_reserve(b, 4);
	if (!ev) {
		local_irq_restore(flags);
		KTEST_ASSERT(t, ev != NULL);
	}
	ring_buffer_unlock_commit(b, ev);
	KTEST_FAULT_BEGIN(t);
	ring_buffer_discard_commit(b, ev);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, !ring_buffer_record_is_on(b));
	KTEST_EXPECT_EQ(t, put(b, 4, 1), -EBUSY);
	local_irq_restore(flags);
	ring_buffer_free(b);
}

// ---- readers ----

static u32 seq_of(struct ring_buffer_event *ev)
{
	u32 v;
	memcpy(&v, ring_buffer_event_data(ev), sizeof(v));
	return v;
}

static int put_seq(struct ring_buffer *b, unsigned long len, u32 seq)
{
	memset(payload, (int)(seq & 0xff), len);
	memcpy(payload, &seq, sizeof(seq));
	return ring_buffer_write(b, len, payload);
}

// Events of several sizes and gaps over three pages, with a time extend and a discarded event
// left in place by a nested writer.
static const struct {
	unsigned long len;
	u64 advance;
} pattern[] = {
	{ 4, 0 },     { 100, 2 },  { 1000, 1 }, { 2000, 1ull << 28 }, { 8, 5 },	  { 3000, 7 },
	{ 4, 1 },     { 200, 3 },  { 4076, 1 }, { 16, 1ull << 33 },  { 12, 0 },	  { 500, 9 },
};
#define PATTERN_N ((int)ARRAY_SIZE(pattern))
static u64 pattern_ts[PATTERN_N];

// Writes the pattern on this CPU (interrupts off); the discard sits in front of event 5.
static void write_pattern(struct ktest *t, struct ring_buffer *b)
{
	fake_now = 7000;
	for (int i = 0; i < PATTERN_N; i++) {
		fake_now += pattern[i].advance;
		if (i == 5) {
			struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 40);
			KTEST_EXPECT(t, outer != NULL);
			KTEST_EXPECT_EQ(t, put_seq(b, pattern[i].len, i), 0);
			if (outer)
				ring_buffer_discard_commit(b, outer);
		} else {
			KTEST_EXPECT_EQ(t, put_seq(b, pattern[i].len, i), 0);
		}
		pattern_ts[i] = fake_now;
	}
}

enum reader_kind { CONSUME, PEEK_THEN_CONSUME, ITERATOR };

// Every reader sees the pattern in order with each event's time; the iterator leaves it all in
// place and suspends writing while it exists.
static void readers_see_pattern(struct ktest *t)
{
	static const enum reader_kind kinds[] = { ITERATOR, PEEK_THEN_CONSUME, CONSUME };

	for (unsigned k = 0; k < ARRAY_SIZE(kinds); k++) {
		struct ring_buffer *b = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		KTEST_ASSERT(t, b != NULL);
		ring_buffer_set_clock(b, fake_clock);
		unsigned long flags;
		local_irq_save(flags);
		int cpu = smp_processor_id();
		write_pattern(t, b);
		local_irq_restore(flags);
		KTEST_EXPECT(t, !ring_buffer_empty_cpu(b, cpu));
		KTEST_EXPECT(t, !ring_buffer_empty(b));

		struct ring_buffer_iter *iter = NULL;
		if (kinds[k] == ITERATOR) {
			iter = ring_buffer_read_prepare(b, cpu);
			KTEST_ASSERT(t, iter != NULL);
			ring_buffer_read_prepare_sync();
			ring_buffer_read_start(iter);
			KTEST_EXPECT_EQ(t, put_seq(b, 4, 99), -EBUSY);
		}
		int n = 0;
		for (;;) {
			u64 ts = 0, peek_ts = 0;
			unsigned long lost = 7;
			struct ring_buffer_event *ev;
			if (kinds[k] == ITERATOR) {
				struct ring_buffer_event *p = ring_buffer_iter_peek(iter, &peek_ts);
				ev = ring_buffer_read(iter, &ts);
				KTEST_EXPECT(t, p == ev);
				lost = 0;
			} else {
				if (kinds[k] == PEEK_THEN_CONSUME) {
					struct ring_buffer_event *p = ring_buffer_peek(b, cpu, &peek_ts, NULL);
					if (p)
						KTEST_EXPECT_EQ(t, seq_of(p), (u32)n);
				}
				ev = ring_buffer_consume(b, cpu, &ts, &lost);
			}
			if (!ev)
				break;
			if (n < PATTERN_N) {
				KTEST_EXPECT_MSG(t, seq_of(ev) == (u32)n, "reader %u: event %d is %u", k, n, seq_of(ev));
				KTEST_EXPECT_MSG(t, ts == pattern_ts[n], "reader %u: event %d at %llu, want %llu", k, n,
						 ts, pattern_ts[n]);
				KTEST_EXPECT_GE(t, ring_buffer_event_length(ev), (unsigned)pattern[n].len);
				if (kinds[k] != CONSUME)
					KTEST_EXPECT_EQ(t, peek_ts, ts);
			}
			KTEST_EXPECT_EQ(t, lost, 0ul);
			n++;
		}
		KTEST_EXPECT_EQ(t, n, PATTERN_N);
		if (iter) {
			KTEST_EXPECT(t, ring_buffer_iter_empty(iter));
			// Back at the start, the first event again.
			ring_buffer_iter_reset(iter);
			struct ring_buffer_event *ev = ring_buffer_iter_peek(iter, NULL);
			KTEST_EXPECT(t, ev && seq_of(ev) == 0);
			ring_buffer_read_finish(iter);
			KTEST_EXPECT(t, !ring_buffer_empty_cpu(b, cpu));
			KTEST_EXPECT_EQ(t, put_seq(b, 4, 99), 0);
		} else {
			KTEST_EXPECT(t, ring_buffer_empty_cpu(b, cpu));
			KTEST_EXPECT(t, ring_buffer_empty(b));
			KTEST_EXPECT_EQ(t, here(b)->read, (unsigned long)PATTERN_N);
		}
		ring_buffer_free(b);
	}
}

// Events overwritten before the reader came are reported once, with the next event read.
static void lost_events_reported_once(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	fake_now = 10;
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, put_seq(b, payload_for(BUF_PAGE_SIZE - 4), i), 0);
	static const struct {
		u32 seq;
		unsigned long lost;
	} want[] = { { 3, 3 }, { 4, 0 } };
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++) {
		unsigned long lost = 99;
		struct ring_buffer_event *ev = ring_buffer_consume(b, cpu, NULL, &lost);
		KTEST_EXPECT(t, ev && seq_of(ev) == want[i].seq);
		KTEST_EXPECT_EQ(t, lost, want[i].lost);
	}
	KTEST_EXPECT(t, ring_buffer_consume(b, cpu, NULL, NULL) == NULL);
	put_seq(b, 4, 9);
	unsigned long lost = 99;
	struct ring_buffer_event *ev = ring_buffer_consume(b, cpu, NULL, &lost);
	local_irq_restore(flags);
	KTEST_EXPECT(t, ev && seq_of(ev) == 9);
	KTEST_EXPECT_EQ(t, lost, 0ul);
	ring_buffer_free(b);
}

// Whole-page reads: a complete page is handed over, the page the writer is on is copied (or
// refused when only whole pages are wanted), a caller page too short for the first event gets
// nothing, and an overrun marks the page.
static void read_whole_pages(struct ktest *t)
{
	enum { COMPLETE, PARTIAL, PARTIAL_FULL, TOO_SHORT, OVERRUN_ROOM, OVERRUN_NO_ROOM, EXTEND_COPY };
	static const struct {
		int setup;
		size_t len;
		int full, ret;
		bool swapped;
	} cases[] = {
		{ COMPLETE, 4096, 1, 0, true },	     { PARTIAL, 4096, 0, 0, false },
		{ PARTIAL_FULL, 4096, 1, -1, false }, { TOO_SHORT, 12 + 50, 0, -1, false },
		{ OVERRUN_ROOM, 4096, 0, 0, true },   { OVERRUN_NO_ROOM, 4096, 0, 0, true },
		{ EXTEND_COPY, 4096, 0, 0, false },
	};

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
		if (!b)
			return;
		unsigned long flags;
		local_irq_save(flags);
		int cpu = smp_processor_id();
		struct ring_buffer_per_cpu *cb = here(b);
		struct buffer_page *first = cb->tail_page;
		unsigned want_commit = 0, want_missed = 0;
		fake_now = 300;
		switch (cases[i].setup) {
		case COMPLETE:
			for (int k = 0; k < 3; k++)
				put_seq(b, 1000, k);
			put_seq(b, 2000, 3);
			want_commit = 3 * 1008;
			break;
		case PARTIAL:
		case PARTIAL_FULL:
			for (int k = 0; k < 3; k++)
				put_seq(b, 20, k);
			want_commit = 3 * 24;
			break;
		case TOO_SHORT:
			put_seq(b, 100, 0);
			break;
		case OVERRUN_ROOM:
		case OVERRUN_NO_ROOM: {
			unsigned total = cases[i].setup == OVERRUN_ROOM ? BUF_PAGE_SIZE - 4 : BUF_PAGE_SIZE;
			for (int k = 0; k < 5; k++)
				put_seq(b, payload_for(total), k);
			want_commit = total;
			want_missed = 3;
			break;
		}
		case EXTEND_COPY:
			put_seq(b, 4, 0);
			fake_now += 1ull << 30;
			put_seq(b, 4, 1);
			fake_now += 1;
			put_seq(b, 4, 2);
			want_commit = 8 + 16 + 8;
			break;
		}
		void *mine = ring_buffer_alloc_read_page(b, cpu);
		KTEST_ASSERT(t, mine != NULL);
		memset((char *)mine + 8, 0xee, 4096 - 8);
		void *page = mine;
		int ret = ring_buffer_read_page(b, &page, cases[i].len, cpu, cases[i].full);
		struct buffer_data_page *got = (struct buffer_data_page *)page;
		KTEST_EXPECT_MSG(t, ret == cases[i].ret, "case %u: %d", i, ret);
		KTEST_EXPECT_MSG(t, (page != mine) == cases[i].swapped, "case %u", i);
		if (ret == 0) {
			long commit = local_read(&got->commit);
			unsigned data_len = commit & RB_WRITE_MASK;
			KTEST_EXPECT_MSG(t, data_len == want_commit, "case %u: %u bytes", i, data_len);
			KTEST_EXPECT_EQ(t, !!(commit & RB_MISSED_EVENTS), !!want_missed);
			bool stored = data_len + 4 <= BUF_PAGE_SIZE && want_missed;
			KTEST_EXPECT_EQ(t, !!(commit & RB_MISSED_STORED), stored);
			if (stored)
				KTEST_EXPECT_EQ(t, data_word(got, data_len), want_missed);
			// Nothing but zeroes after the data.
			bool zero = true;
			for (unsigned k = data_len + (stored ? 4 : 0); k < BUF_PAGE_SIZE; k++)
				zero &= got->data[k] == 0;
			KTEST_EXPECT_MSG(t, zero, "case %u: tail not cleared", i);
			if (!cases[i].swapped) {
				// A copy holds the ring's bytes exactly, time extends included, with the time of
				// its first event.
				KTEST_EXPECT(t, memcmp(got->data, first->page->data, data_len) == 0);
				KTEST_EXPECT_EQ(t, got->time_stamp, first->page->time_stamp);
			}
			if (cases[i].setup == COMPLETE)
				KTEST_EXPECT_EQ(t, cb->read, 3ul);
			// Everything on the page was taken.
			if (cases[i].setup != COMPLETE && cases[i].setup != OVERRUN_ROOM &&
			    cases[i].setup != OVERRUN_NO_ROOM)
				KTEST_EXPECT(t, ring_buffer_consume(b, cpu, NULL, NULL) == NULL);
		} else {
			// Nothing consumed: the first event is still there.
			struct ring_buffer_event *ev = ring_buffer_consume(b, cpu, NULL, NULL);
			KTEST_EXPECT_MSG(t, ev && seq_of(ev) == 0, "case %u", i);
		}
		local_irq_restore(flags);
		ring_buffer_free_read_page(b, page);
		ring_buffer_free(b);
	}
}

// A consuming read while an iterator exists sends the iterator to the new oldest event.
static void iterator_follows_consumer(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	for (int k = 0; k < 3; k++)
		put_seq(b, 8, k);
	local_irq_restore(flags);
	struct ring_buffer_iter *iter = ring_buffer_read_prepare(b, cpu);
	KTEST_ASSERT(t, iter != NULL);
	ring_buffer_read_prepare_sync();
	ring_buffer_read_start(iter);
	struct ring_buffer_event *ev = ring_buffer_iter_peek(iter, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 0);
	ev = ring_buffer_consume(b, cpu, NULL, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 0);
	ev = ring_buffer_iter_peek(iter, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 1);
	ev = ring_buffer_read(iter, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 1);
	ev = ring_buffer_read(iter, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 2);
	KTEST_EXPECT(t, ring_buffer_read(iter, NULL) == NULL);
	ring_buffer_read_finish(iter);
	ring_buffer_free(b);
}

// A CPU without a ring: every reader entry point answers plainly.
static void reader_cpu_without_ring(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	int absent = -1;
	for (int cpu = NR_CPUS - 1; cpu >= 0 && absent < 0; cpu--)
		if (!cpumask_test_cpu(cpu, b->cpumask))
			absent = cpu;
	if (absent >= 0) {
		void *page = ring_buffer_alloc_read_page(b, 0);
		KTEST_EXPECT_EQ(t, ring_buffer_empty_cpu(b, absent), 1);
		KTEST_EXPECT_EQ(t, ring_buffer_poll_wait(b, absent, NULL, NULL), -EINVAL);
		KTEST_EXPECT_EQ(t, ring_buffer_wait(b, absent, 0), -ENODEV);
		KTEST_EXPECT(t, ring_buffer_consume(b, absent, NULL, NULL) == NULL);
		KTEST_EXPECT(t, ring_buffer_peek(b, absent, NULL, NULL) == NULL);
		KTEST_EXPECT(t, ring_buffer_read_prepare(b, absent) == NULL);
		KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, absent, 0), -1);
		ring_buffer_free_read_page(b, page);
	}
	// Bad page arguments on a CPU that has a ring.
	void *none = NULL;
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &none, 4096, 0, 0), -1);
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, NULL, 4096, 0, 0), -1);
	ring_buffer_free(b);
}

// A waiter for a full page keeps sleeping while the writer is still on the reader's page, and is
// woken once the writer moves on.
static struct ring_buffer *wait_buffer;
static int wait_cpu;
static atomic_t wait_ret, wait_woke;

static int full_page_waiter(void *)
{
	atomic_set(&wait_ret, ring_buffer_wait(wait_buffer, wait_cpu, 1));
	atomic_set(&wait_woke, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

static void fill_rest_of_page(void *b)
{
	put_seq((struct ring_buffer *)b, payload_for(BUF_PAGE_SIZE - 4), 2);
}

static void wait_for_full_page(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	unsigned long flags;
	local_irq_save(flags);
	wait_cpu = smp_processor_id();
	put_seq(b, 8, 0);
	// The reader takes the writer's page.
	KTEST_EXPECT(t, ring_buffer_consume(b, wait_cpu, NULL, NULL) != NULL);
	put_seq(b, 8, 1);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ring_buffer_poll_wait(b, wait_cpu, NULL, NULL), POLLIN | POLLRDNORM);

	wait_buffer = b;
	atomic_set(&wait_ret, -100);
	atomic_set(&wait_woke, 0);
	struct task_struct *task = kthread_run(full_page_waiter, NULL, "ktest-rbwait");
	KTEST_ASSERT(t, !IS_ERR(task));
	msleep(40);
	KTEST_EXPECT_EQ(t, atomic_read(&wait_woke), 0);
	// The writer crosses onto the next page, on the waiter's CPU wherever this test now runs.
	smp_call_function_single(wait_cpu, fill_rest_of_page, b, 1);
	for (int i = 0; i < 500 && !atomic_read(&wait_woke); i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&wait_woke), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&wait_ret), 0);
	if (!atomic_read(&wait_woke)) {
		// Leave no sleeper behind on a buffer about to be freed.
		ktest_fail(t, __FILE__, __LINE__, "waiter still asleep");
		return;
	}
	kthread_stop(task);
	ring_buffer_free(b);
}

// A writer on one CPU and a reader on another at once, the writer lapping the small ring again
// and again: the reader sees the writer's numbers in order with times that never go back, every
// gap is reported as lost events exactly, and the counts add up at the end.
#define RACE_EVENTS 20000
static struct ring_buffer *race_buffer;
static atomic_t race_written, race_writer_done;

static int race_writer(void *)
{
	int ok = 0;
	for (u32 seq = 1; seq <= RACE_EVENTS; seq++) {
		u32 data[4] = { seq, ~seq, seq * 3, 0 };
		ok += ring_buffer_write(race_buffer, sizeof(data), data) == 0;
	}
	atomic_set(&race_written, ok);
	atomic_set(&race_writer_done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

struct race_reader {
	u32 last;
	u64 last_ts;
	unsigned long gaps, lost, seen, bad, unknown_lost;
};

static void race_note(struct race_reader *r, u32 seq, u32 check, u64 ts)
{
	if (seq <= r->last || check != ~seq || ts < r->last_ts)
		r->bad++;
	if (seq > r->last)
		r->gaps += seq - r->last - 1;
	r->last = seq;
	r->last_ts = ts;
	r->seen++;
}

// Walks a page handed out by a whole-page read.
static void race_decode_page(struct race_reader *r, struct buffer_data_page *page)
{
	long commit = local_read(&page->commit);
	unsigned end = commit & RB_WRITE_MASK, idx = 0;
	u64 ts = page->time_stamp;

	if (commit & RB_MISSED_EVENTS) {
		if (commit & RB_MISSED_STORED)
			r->lost += data_word(page, end);
		else
			r->unknown_lost++;
	}
	while (idx < end) {
		struct ring_buffer_event *ev = (struct ring_buffer_event *)(page->data + idx);
		if (ev->type_len == RINGBUF_TYPE_PADDING && !ev->time_delta)
			break;
		if (ev->type_len == RINGBUF_TYPE_TIME_EXTEND) {
			ts += ((u64)ev->array[0] << TS_SHIFT) + ev->time_delta;
			idx += RB_LEN_TIME_EXTEND;
			continue;
		}
		unsigned len = ev->type_len ? 4 + 4 * ev->type_len : 4 + ev->array[0];
		if (ev->type_len != RINGBUF_TYPE_PADDING) {
			ts += ev->time_delta;
			u32 *d = (u32 *)ring_buffer_event_data(ev);
			race_note(r, d[0], d[1], ts);
		}
		idx += len;
	}
}

// One round: the reader consumes single events (mode 0) or whole pages (mode 1) until the writer
// is done and the ring is empty. Gives up after ten seconds, so that a reader that can no longer
// drain the ring fails the case instead of stopping the boot.
static void race_round(struct ktest *t, int wcpu, int mode, int round)
{
	race_buffer = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, race_buffer != NULL);
	atomic_set(&race_writer_done, 0);
	struct race_reader r = {};
	void *page = ring_buffer_alloc_read_page(race_buffer, wcpu);
	KTEST_ASSERT(t, page != NULL);
	struct task_struct *task = kthread_create(race_writer, NULL, "ktest-rbw");
	KTEST_ASSERT(t, !IS_ERR(task));
	kthread_bind(task, wcpu);
	wake_up_process(task);
	unsigned long deadline = jiffies + 10 * HZ;
	bool drained = false;
	while (!drained && time_before(jiffies, deadline)) {
		bool done = atomic_read(&race_writer_done);
		bool got = false;
		if (mode == 0) {
			u64 ts;
			unsigned long lost = 0;
			struct ring_buffer_event *ev = ring_buffer_consume(race_buffer, wcpu, &ts, &lost);
			if (ev) {
				u32 *d = (u32 *)ring_buffer_event_data(ev);
				r.lost += lost;
				race_note(&r, d[0], d[1], ts);
				got = true;
			}
		} else if (ring_buffer_read_page(race_buffer, &page, 4096, wcpu, 0) == 0) {
			race_decode_page(&r, (struct buffer_data_page *)page);
			got = true;
		}
		// Now and then the reader falls behind, and the writer laps it.
		if (got && r.seen % 512 < 8)
			udelay(500);
		if (!got) {
			drained = done && ring_buffer_empty_cpu(race_buffer, wcpu);
			cpu_relax();
		}
	}
	kthread_stop(task);
	struct ring_buffer_per_cpu *cb = race_buffer->buffers[wcpu];
	KTEST_EXPECT_MSG(t, drained, "mode %d round %d: ring not drained after 10 s (%lu seen, last %u)", mode, round,
			 r.seen, r.last);
	KTEST_EXPECT_EQ(t, atomic_read(&race_written), RACE_EVENTS);
	KTEST_EXPECT_MSG(t, r.bad == 0, "mode %d round %d: %lu events out of order or torn", mode, round, r.bad);
	KTEST_EXPECT_EQ(t, r.last, (u32)RACE_EVENTS);
	KTEST_EXPECT_EQ(t, r.seen + r.gaps, (unsigned long)RACE_EVENTS);
	if (!r.unknown_lost)
		KTEST_EXPECT_MSG(t, r.lost == r.gaps, "mode %d round %d: %lu reported lost, %lu missing", mode, round,
				 r.lost, r.gaps);
	KTEST_EXPECT_EQ(t, (unsigned long)local_read(&cb->overrun), r.gaps);
	KTEST_EXPECT_EQ(t, local_read(&cb->entries), RACE_EVENTS);
	KTEST_EXPECT(t, ring_buffer_record_is_on(race_buffer));
	ring_buffer_free_read_page(race_buffer, page);
	ring_buffer_free(race_buffer);
}

// Several rounds, since the windows that lose events (a reader swapping the page the writer is
// about to enter; the writer finishing the reader page while the reader looks at it) are narrow.
static void writer_and_reader_at_once(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return;
	int me = raw_smp_processor_id();
	int wcpu = cpumask_next(-1, cpu_online_mask);
	if (wcpu == me)
		wcpu = cpumask_next(wcpu, cpu_online_mask);
	KTEST_ASSERT(t, wcpu < nr_cpu_ids);

	for (int round = 0; round < 8; round++)
		for (int mode = 0; mode < 2; mode++)
			race_round(t, wcpu, mode, round);
}

// ---- counting, reset, swap, hot-plug ----

// Pages in the ring, counted by walking it.
static unsigned long rb_ring_pages(struct ring_buffer_per_cpu *cb)
{
	unsigned long n = 0;
	struct list_head *p = cb->pages;
	do {
		n++;
		p = (struct list_head *)((unsigned long)p->next & ~RB_FLAG_MASK);
	} while (p != cb->pages && n < 1000);
	return n;
}

static void write_on_cpu(void *b) { put_seq((struct ring_buffer *)b, 8, 77); }

// The counting queries after a lapped ring and a partial read; a reset zeroes every one of them
// for its CPU only, and the ring works as new afterwards.
static void counts_and_reset(struct ktest *t)
{
	struct ring_buffer *b = new_buffer(t, RB_FL_OVERWRITE);
	if (!b)
		return;
	const unsigned long len = payload_for(BUF_PAGE_SIZE - 4);
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	for (int k = 0; k < 5; k++) {
		fake_now = 20 + k;
		put_seq(b, len, k);
	}
	// Takes the page of event 3 out of the ring: the head is now the page of event 4.
	KTEST_EXPECT(t, ring_buffer_consume(b, cpu, NULL, NULL) != NULL);
	local_irq_restore(flags);
	int other = -1;
	for (int c = 0; c < nr_cpu_ids && other < 0; c++)
		if (c != cpu && cpumask_test_cpu(c, b->cpumask))
			other = c;
	if (other >= 0)
		smp_call_function_single(other, write_on_cpu, b, 1);

	const struct {
		const char *name;
		unsigned long (*query)(struct ring_buffer *, int);
		unsigned long want;
	} queries[] = {
		{ "entries", ring_buffer_entries_cpu, 1 },
		{ "overrun", ring_buffer_overrun_cpu, 3 },
		{ "commit_overrun", ring_buffer_commit_overrun_cpu, 0 },
		{ "dropped", ring_buffer_dropped_events_cpu, 0 },
		{ "read", ring_buffer_read_events_cpu, 1 },
		// Two pages written in full, the oldest three overwritten, none read as a page.
		{ "bytes", ring_buffer_bytes_cpu, 2 * BUF_PAGE_SIZE - 4 },
		{ "size", ring_buffer_size, 2 * BUF_PAGE_SIZE },
	};
	for (unsigned q = 0; q < ARRAY_SIZE(queries); q++)
		KTEST_EXPECT_MSG(t, queries[q].query(b, cpu) == queries[q].want, "%s: %lu, want %lu", queries[q].name,
				 queries[q].query(b, cpu), queries[q].want);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(b), 1ul + (other >= 0));
	KTEST_EXPECT_EQ(t, ring_buffer_overruns(b), 3ul);
	KTEST_EXPECT_EQ(t, ring_buffer_oldest_event_ts(b, cpu), 24ull);

	ring_buffer_reset_cpu(b, cpu);
	for (unsigned q = 0; q < ARRAY_SIZE(queries); q++)
		KTEST_EXPECT_MSG(t, queries[q].query(b, cpu) == (q == ARRAY_SIZE(queries) - 1 ? queries[q].want : 0),
				 "%s after reset: %lu", queries[q].name, queries[q].query(b, cpu));
	KTEST_EXPECT(t, ring_buffer_empty_cpu(b, cpu));
	if (other >= 0)
		KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, other), 1ul);

	// As new: two pages fill without loss, and the events come back in order.
	local_irq_save(flags);
	cpu = smp_processor_id();
	for (int k = 0; k < 2; k++)
		KTEST_EXPECT_EQ(t, put_seq(b, len, 10 + k), 0);
	for (int k = 0; k < 2; k++) {
		unsigned long lost = 9;
		struct ring_buffer_event *ev = ring_buffer_consume(b, cpu, NULL, &lost);
		KTEST_EXPECT(t, ev && seq_of(ev) == (u32)(10 + k));
		KTEST_EXPECT_EQ(t, lost, 0ul);
	}
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, cpu), 0ul);
	ring_buffer_reset(b);
	KTEST_EXPECT(t, ring_buffer_empty(b));
	KTEST_EXPECT_EQ(t, ring_buffer_entries(b), 0ul);
	// A CPU without a ring counts nothing.
	for (int c = 0; c < NR_CPUS; c++)
		if (!cpumask_test_cpu(c, b->cpumask))
			KTEST_EXPECT_EQ(t, ring_buffer_size(b, c) + ring_buffer_entries_cpu(b, c), 0ul);
	ring_buffer_free(b);
}

// Exchanging one CPU's rings between two buffers, and the cases that refuse it.
static void swap_one_cpu(struct ktest *t)
{
	enum { OK, OTHER_SIZE, COMMITTING, DISABLED_A, DISABLED_CPU_B };
	static const struct {
		int setup, ret;
	} cases[] = { { OK, 0 }, { OTHER_SIZE, -EINVAL }, { COMMITTING, -EBUSY }, { DISABLED_A, -EAGAIN },
		      { DISABLED_CPU_B, -EAGAIN } };

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *a = new_buffer(t, RB_FL_OVERWRITE);
		struct ring_buffer *b = ring_buffer_alloc(cases[i].setup == OTHER_SIZE ? 10000 : 1, RB_FL_OVERWRITE);
		KTEST_ASSERT(t, a && b);
		ring_buffer_set_clock(b, fake_clock);
		unsigned long flags;
		local_irq_save(flags);
		int cpu = smp_processor_id();
		struct ring_buffer_per_cpu *ra = a->buffers[cpu], *rb = b->buffers[cpu];
		fake_now = 5;
		put_seq(a, 8, 1);
		put_seq(b, 8, 2);
		struct ring_buffer_event *held = NULL;
		if (cases[i].setup == COMMITTING)
			held = ring_buffer_lock_reserve(a, 8);
		if (cases[i].setup == DISABLED_A)
			ring_buffer_record_disable(a);
		if (cases[i].setup == DISABLED_CPU_B)
			ring_buffer_record_disable_cpu(b, cpu);
		int ret = ring_buffer_swap_cpu(a, b, cpu);
		if (held)
			ring_buffer_unlock_commit(a, held);
		if (cases[i].setup == DISABLED_A)
			ring_buffer_record_enable(a);
		if (cases[i].setup == DISABLED_CPU_B)
			ring_buffer_record_enable_cpu(b, cpu);
		KTEST_EXPECT_MSG(t, ret == cases[i].ret, "case %u: %d", i, ret);
		bool swapped = ret == 0;
		KTEST_EXPECT(t, a->buffers[cpu] == (swapped ? rb : ra));
		KTEST_EXPECT(t, ra->buffer == (swapped ? b : a) && rb->buffer == (swapped ? a : b));
		// Each buffer reads what its ring now holds, and writes still work on both.
		struct ring_buffer_event *ev = ring_buffer_consume(a, cpu, NULL, NULL);
		KTEST_EXPECT(t, ev && seq_of(ev) == (swapped ? 2u : 1u));
		KTEST_EXPECT_EQ(t, put_seq(a, 8, 3), 0);
		KTEST_EXPECT_EQ(t, put_seq(b, 8, 4), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ra->record_disabled) + atomic_read(&rb->record_disabled), 0);
		local_irq_restore(flags);
		ring_buffer_free(a);
		ring_buffer_free(b);
	}
}

// Sizes round up to whole pages of data, two at least.
static void sizes_round_to_pages(struct ktest *t)
{
	static const struct {
		unsigned long size, pages;
	} cases[] = { { 1, 2 }, { 2 * BUF_PAGE_SIZE, 2 }, { 2 * BUF_PAGE_SIZE + 1, 3 }, { 10000, 3 }, { 40000, 10 } };

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = ring_buffer_alloc(cases[i].size, 0);
		KTEST_ASSERT(t, b != NULL);
		int cpu;
		for_each_cpu(cpu, b->cpumask)
			KTEST_EXPECT_EQ(t, ring_buffer_size(b, cpu), cases[i].pages * BUF_PAGE_SIZE);
		ring_buffer_free(b);
	}
}

// A CPU that comes up after the buffer was made gets a ring; one that goes down keeps its ring
// and its events.
static void cpu_hotplug_rings(struct ktest *t)
{
	if (num_online_cpus() < 2 || !cpu_online(1))
		return;
	struct ring_buffer *kept = ring_buffer_alloc(10000, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, kept != NULL);
	smp_call_function_single(1, write_on_cpu, kept, 1);
	KTEST_ASSERT(t, cpu_down(1) == 0);
	struct ring_buffer *later = ring_buffer_alloc(10000, RB_FL_OVERWRITE);
	KTEST_EXPECT(t, later && !cpumask_test_cpu(1, later->cpumask));
	KTEST_EXPECT(t, cpumask_test_cpu(1, kept->cpumask));
	struct ring_buffer_event *ev = ring_buffer_consume(kept, 1, NULL, NULL);
	KTEST_EXPECT(t, ev && seq_of(ev) == 77);
	KTEST_EXPECT_EQ(t, cpu_up(1), 0);
	if (later) {
		KTEST_EXPECT(t, cpumask_test_cpu(1, later->cpumask));
		KTEST_EXPECT_EQ(t, ring_buffer_size(later, 1), 3ul * BUF_PAGE_SIZE);
		smp_call_function_single(1, write_on_cpu, later, 1);
		KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(later, 1), 1ul);
		ring_buffer_free(later);
	}
	ring_buffer_free(kept);
}

// ---- resizing ----

static void resize_sizes_and_refusal(struct ktest *t)
{
	static const struct {
		unsigned long size;
		int cpu_rel; // -1: all CPUs, 0: this CPU only
		int ret;
		unsigned long pages;
	} cases[] = {
		{ 1, -1, 2 * BUF_PAGE_SIZE, 2 }, { 10000, -1, 3 * BUF_PAGE_SIZE, 3 }, { 30000, 0, 8 * BUF_PAGE_SIZE, 8 },
		{ 5000, 0, 2 * BUF_PAGE_SIZE, 2 },
	};
	struct ring_buffer *b = ring_buffer_alloc(5 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, b != NULL);
	int me = raw_smp_processor_id();
	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		int target = cases[i].cpu_rel < 0 ? RING_BUFFER_ALL_CPUS : me;
		unsigned long before[NR_CPUS];
		int cpu;
		for_each_cpu(cpu, b->cpumask)
			before[cpu] = ring_buffer_size(b, cpu);
		KTEST_EXPECT_EQ(t, ring_buffer_resize(b, cases[i].size, target), cases[i].ret);
		for_each_cpu(cpu, b->cpumask) {
			unsigned long want = target < 0 || cpu == me ? cases[i].pages * BUF_PAGE_SIZE : before[cpu];
			KTEST_EXPECT_MSG(t, ring_buffer_size(b, cpu) == want, "case %u cpu %d: %lu", i, cpu,
					 ring_buffer_size(b, cpu));
			KTEST_EXPECT_EQ(t, rb_ring_pages(b->buffers[cpu]), ring_buffer_size(b, cpu) / BUF_PAGE_SIZE);
		}
	}
	// Refused while an iterator exists, and nothing changes.
	struct ring_buffer_iter *iter = ring_buffer_read_prepare(b, me);
	KTEST_ASSERT(t, iter != NULL);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 20000, RING_BUFFER_ALL_CPUS), -EBUSY);
	KTEST_EXPECT_EQ(t, ring_buffer_size(b, me), 2ul * BUF_PAGE_SIZE);
	ring_buffer_read_finish(iter);
	// A null buffer or a CPU without a ring counts as done.
	KTEST_EXPECT_EQ(t, ring_buffer_resize(NULL, 777, RING_BUFFER_ALL_CPUS), 777);
	for (int c = 0; c < NR_CPUS; c++)
		if (!cpumask_test_cpu(c, b->cpumask)) {
			KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 777, c), 777);
			break;
		}
	// A stopped buffer's rings are checked after the change.
	ring_buffer_record_off(b);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 4 * BUF_PAGE_SIZE, RING_BUFFER_ALL_CPUS), 4 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, atomic_read(&b->record_disabled), 1 << 20);
	ring_buffer_free(b);
}

// Shrinking drops the oldest pages and counts their events as overrun; growing puts empty pages
// in front of the oldest data, filled before anything is overwritten.
static void resize_keeps_newest_data(struct ktest *t)
{
	static const struct {
		unsigned long pages_before, pages_after;
		int written_before, consumed_before, written_after;
		u32 first_seen;
		unsigned long lost;
	} cases[] = {
		// Five pages, event 0 read; shrinking to two drops the spare page and events 1 and 2.
		{ 5, 2, 5, 1, 0, 3, 2 },
		// Two full pages grown to four: events 2 and 3 fill the new pages, event 4 overwrites 0.
		{ 2, 4, 2, 0, 3, 1, 1 },
		// Two of five pages written: the three empty pages behind the tail go, and the oldest
		// page after them keeps its place as the head (the head's mark was lost with them).
		{ 5, 2, 2, 0, 0, 0, 0 },
	};

	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct ring_buffer *b = ring_buffer_alloc(cases[i].pages_before * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		KTEST_ASSERT(t, b != NULL);
		ring_buffer_set_clock(b, fake_clock);
		int cpu = raw_smp_processor_id();
		struct call { struct ring_buffer *b; int from, n; } c = { b, 0, cases[i].written_before };
		auto write_range = [](void *p) {
			struct call *c = (struct call *)p;
			for (int k = c->from; k < c->from + c->n; k++) {
				fake_now = 100 + k;
				put_seq(c->b, payload_for(BUF_PAGE_SIZE - 4), k);
			}
		};
		smp_call_function_single(cpu, write_range, &c, 1);
		for (int k = 0; k < cases[i].consumed_before; k++)
			KTEST_EXPECT(t, ring_buffer_consume(b, cpu, NULL, NULL) != NULL);
		KTEST_EXPECT_EQ(t, ring_buffer_resize(b, cases[i].pages_after * BUF_PAGE_SIZE, cpu),
				(int)(cases[i].pages_after * BUF_PAGE_SIZE));
		c.from = cases[i].written_before;
		c.n = cases[i].written_after;
		smp_call_function_single(cpu, write_range, &c, 1);
		int total = cases[i].written_before + cases[i].written_after;
		unsigned long want_entries = total - cases[i].first_seen;
		KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), want_entries);
		KTEST_EXPECT_EQ(t, rb_ring_pages(b->buffers[cpu]), cases[i].pages_after);
		for (int k = (int)cases[i].first_seen; k < total; k++) {
			unsigned long lost = 99;
			struct ring_buffer_event *ev = ring_buffer_consume(b, cpu, NULL, &lost);
			KTEST_EXPECT_MSG(t, ev && seq_of(ev) == (u32)k, "case %u: want event %d, got %d", i, k,
					 ev ? (int)seq_of(ev) : -1);
			KTEST_EXPECT_EQ(t, lost, k == (int)cases[i].first_seen ? cases[i].lost : 0ul);
		}
		KTEST_EXPECT(t, ring_buffer_consume(b, cpu, NULL, NULL) == NULL);
		ring_buffer_free(b);
	}
}

KTEST_SUITE(ring_buffer, KTEST_CASE(event_formats), KTEST_CASE(oversized_refused), KTEST_CASE(largest_event_after_long_gap),
	    KTEST_CASE(format_descriptions),
	    KTEST_CASE(time_deltas_and_extends), KTEST_CASE(page_crossing), KTEST_CASE(full_ring_modes),
	    KTEST_CASE(discards), KTEST_CASE(interrupt_nests_inside_write), KTEST_CASE(never_laps_own_commit),
	    KTEST_CASE(recording_switches), KTEST_CASE(inconsistency_stops_buffer), KTEST_CASE(readers_see_pattern),
	    KTEST_CASE(lost_events_reported_once), KTEST_CASE(read_whole_pages), KTEST_CASE(iterator_follows_consumer),
	    KTEST_CASE(reader_cpu_without_ring), KTEST_CASE(wait_for_full_page),
	    KTEST_CASE(writer_and_reader_at_once), KTEST_CASE(counts_and_reset), KTEST_CASE(swap_one_cpu),
	    KTEST_CASE(sizes_round_to_pages), KTEST_CASE(cpu_hotplug_rings), KTEST_CASE(resize_sizes_and_refusal),
	    KTEST_CASE(resize_keeps_newest_data));
