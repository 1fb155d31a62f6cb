// The trace ring buffer's writer side, its format descriptions and the buffer's creation.
//
// A writer adds its event length to the tail page's write index with one local add; whatever index
// it gets back is its own, so nested writers (interrupts, NMIs) simply take the next slot. Only the
// outermost writer moves the commit point, over its own event and every nested one, which is why
// an event not at the commit point carries a time delta of 0. The head of the ring is moved with
// compare-and-exchange on the flag bits of the link pointing at it, because the reader on another
// CPU swaps that page out concurrently.
#include <norvo/ring_buffer.h>
#include <norvo/trace_seq.h>
#include <norvo/trace_clock.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/cpu.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/hardirq.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/irq_work.h>
#include <norvo/sched/clock.h>
#include <asm/cache.h>
#include <norvo/mutex.h>
#include <norvo/rcupdate.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <asm/cmpxchg.h>

unsigned long ring_buffer_flags = RB_BUFFERS_ON;

// Recursion bits of the writers active on this CPU: 1 NMI, 2 hard interrupt, 4 softirq, 8 task.
static DEFINE_PER_CPU(unsigned int, current_context);

// An internal inconsistency stops recording on the whole buffer until the count is lowered again.
static inline struct ring_buffer *rb_owner(struct ring_buffer *b) { return b; }
static inline struct ring_buffer *rb_owner(struct ring_buffer_per_cpu *b) { return b->buffer; }

#define RB_WARN_ON(b, cond)                                              \
	({                                                               \
		int __ret = !!(cond);                                    \
		if (unlikely(__ret)) {                                   \
			atomic_inc(&rb_owner(b)->record_disabled);       \
			WARN_ON(1);                                      \
		}                                                        \
		__ret;                                                   \
	})

// ---- events ----

static inline int rb_null_event(struct ring_buffer_event *event)
{
	return event->type_len == RINGBUF_TYPE_PADDING && !event->time_delta;
}

// Total size of one event (a time extend alone counts 8); all ones for the null padding word.
static unsigned rb_event_length(struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event))
			return -1;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	case 0:
		return event->array[0] + RB_EVNT_HDR_SIZE;
	default:
		return RB_EVNT_HDR_SIZE + event->type_len * 4;
	}
}

static inline struct ring_buffer_event *skip_time_extend(struct ring_buffer_event *event)
{
	return (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
}

// The whole reservation: a leading time extend and the event behind it.
static unsigned rb_event_ts_length(struct ring_buffer_event *event)
{
	unsigned len = 0;

	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND) {
		len = RB_LEN_TIME_EXTEND;
		event = skip_time_extend(event);
	}
	return len + rb_event_length(event);
}

unsigned ring_buffer_event_length(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	unsigned length = rb_event_length(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return length;
	length -= RB_EVNT_HDR_SIZE;
	if (length > RB_MAX_SMALL_DATA + sizeof(event->array[0]))
		length -= sizeof(event->array[0]);
	return length;
}

void *ring_buffer_event_data(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	if (event->type_len)
		return (void *)&event->array[0];
	return (void *)&event->array[1];
}

static unsigned long rb_calculate_event_length(unsigned long length)
{
	if (!length)
		length = 1;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	return ALIGN(length, RB_ALIGNMENT);
}

static inline unsigned long rb_event_index(struct ring_buffer_event *event)
{
	return ((unsigned long)event & ~PAGE_MASK) - BUF_PAGE_HDR_SIZE;
}

static inline void *rb_event_page(struct ring_buffer_event *event)
{
	return (void *)((unsigned long)event & PAGE_MASK);
}

static inline struct ring_buffer_event *__rb_page_index(struct buffer_page *bpage, unsigned index)
{
	return (struct ring_buffer_event *)(bpage->page->data + index);
}

static inline unsigned long rb_page_write(struct buffer_page *bpage)
{
	return local_read(&bpage->write) & RB_WRITE_MASK;
}

static inline unsigned long rb_page_entries(struct buffer_page *bpage)
{
	return local_read(&bpage->entries) & RB_WRITE_MASK;
}

static inline unsigned long rb_commit_index(struct ring_buffer_per_cpu *cpu_buffer)
{
	return local_read(&cpu_buffer->commit_page->page->commit);
}

static inline int rb_event_is_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	return cpu_buffer->commit_page->page == rb_event_page(event) &&
	       rb_commit_index(cpu_buffer) == rb_event_index(event);
}

// ---- the ring's links ----

static inline struct list_head *rb_list_head(struct list_head *list)
{
	return (struct list_head *)((unsigned long)list & ~RB_FLAG_MASK);
}

static inline struct buffer_page *rb_next_page(struct buffer_page *bpage)
{
	return list_entry(rb_list_head(bpage->list.next), struct buffer_page, list);
}

static inline void rb_inc_page(struct buffer_page **bpage)
{
	*bpage = rb_next_page(*bpage);
}

// A page outside the ring: its predecessor does not point back at it.
static inline int rb_is_reader_page(struct buffer_page *page)
{
	return rb_list_head(page->list.prev->next) != &page->list;
}

// The flag on prev's link to page, or RB_PAGE_MOVED when that link points elsewhere.
static unsigned long rb_is_head_page(struct buffer_page *page, struct list_head *prev_link)
{
	unsigned long val = (unsigned long)READ_ONCE(prev_link->next);

	if ((val & ~RB_FLAG_MASK) != (unsigned long)&page->list)
		return RB_PAGE_MOVED;
	return val & RB_FLAG_MASK;
}

static void rb_set_list_to_head(struct list_head *list)
{
	unsigned long *ptr = (unsigned long *)&list->next;

	*ptr = (*ptr | RB_PAGE_HEAD) & ~RB_PAGE_UPDATE;
}

static void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *head = cpu_buffer->head_page;

	if (head)
		rb_set_list_to_head(head->list.prev);
}

static void rb_list_head_clear(struct list_head *list)
{
	unsigned long *ptr = (unsigned long *)&list->next;

	*ptr &= ~RB_FLAG_MASK;
}

static void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer)
{
	rb_list_head_clear(cpu_buffer->pages);
	for (struct list_head *hd = rb_list_head(cpu_buffer->pages->next); hd != cpu_buffer->pages;
	     hd = rb_list_head(hd->next))
		rb_list_head_clear(hd);
}

// Exchanges the flag on prev's link to head from old_flag to new_flag; returns the flag found, or
// RB_PAGE_MOVED when the link no longer points at head.
static unsigned long rb_head_page_set(struct buffer_page *head, struct buffer_page *prev, unsigned long old_flag,
				      unsigned long new_flag)
{
	unsigned long *ptr = (unsigned long *)&prev->list.next;
	unsigned long val = (unsigned long)&head->list;
	unsigned long ret = cmpxchg(ptr, val | old_flag, val | new_flag);

	if ((ret & ~RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return ret & RB_FLAG_MASK;
}

// ---- the recursion guard ----

static __always_inline int trace_recursive_lock(void)
{
	unsigned int val = __this_cpu_read(current_context);
	int bit;

	if (in_interrupt()) {
		if (in_nmi())
			bit = 0;
		else if (in_irq())
			bit = 1;
		else
			bit = 2;
	} else {
		bit = 3;
	}
	if (unlikely(val & (1 << bit)))
		return 1;
	__this_cpu_write(current_context, val | (1 << bit));
	return 0;
}

// Clears the lowest bit set: the innermost context's, since nesting only goes inward.
static __always_inline void trace_recursive_unlock(void)
{
	unsigned int val = __this_cpu_read(current_context);

	__this_cpu_write(current_context, val & (val - 1));
}

// ---- committing ----

static inline u64 rb_time_stamp(struct ring_buffer *buffer)
{
	return buffer->clock();
}

static inline void rb_start_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	local_inc(&cpu_buffer->committing);
	local_inc(&cpu_buffer->commits);
}

static void rb_set_commit_to_write(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long max_count = cpu_buffer->nr_pages * 100;

again:
	while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
		if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(cpu_buffer->tail_page)))
			return;
		if (RB_WARN_ON(cpu_buffer, !(--max_count)))
			return;
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		// A reader that sees the commit page move on must see this page's final commit.
		smp_wmb();
		rb_inc_page(&cpu_buffer->commit_page);
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
		barrier();
	}
	while (rb_commit_index(cpu_buffer) != rb_page_write(cpu_buffer->commit_page)) {
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~RB_WRITE_MASK);
		barrier();
	}
	// An interrupt may have moved the tail on after the loop above looked.
	barrier();
	if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
		goto again;
}

static void rb_end_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
		return;
again:
	long commits = local_read(&cpu_buffer->commits);
	barrier();
	if (local_read(&cpu_buffer->committing) == 1)
		rb_set_commit_to_write(cpu_buffer);
	local_dec(&cpu_buffer->committing);
	barrier();
	// An interrupt that reserved after the commit moved left its event behind the commit point.
	if (unlikely(local_read(&cpu_buffer->commits) != commits) && !local_read(&cpu_buffer->committing)) {
		local_inc(&cpu_buffer->committing);
		goto again;
	}
}

static void rb_update_write_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	if (!rb_event_is_commit(cpu_buffer, event))
		return;
	if (!rb_event_index(event))
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
	else if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		cpu_buffer->write_stamp += ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
	else
		cpu_buffer->write_stamp += event->time_delta;
}

static void rb_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	local_inc(&cpu_buffer->entries);
	rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
}

// Waiters are woken through irq work so that a writer never takes a wait-queue lock.
static void rb_wakeups(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	if (buffer->irq_work.waiters_pending) {
		buffer->irq_work.waiters_pending = false;
		irq_work_queue(&buffer->irq_work.work);
	}
	if (cpu_buffer->irq_work.waiters_pending) {
		cpu_buffer->irq_work.waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
	if (cpu_buffer->reader_page != cpu_buffer->commit_page && cpu_buffer->irq_work.full_waiters_pending) {
		cpu_buffer->irq_work.wakeup_full = true;
		cpu_buffer->irq_work.full_waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
}

static void rb_wake_up_waiters(struct irq_work *work)
{
	struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);

	wake_up_all(&rbwork->waiters);
	if (rbwork->wakeup_full) {
		rbwork->wakeup_full = false;
		wake_up_all(&rbwork->full_waiters);
	}
}

// ---- reserving ----

static void rb_reset_tail(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page, unsigned long tail,
			  unsigned long length)
{
	// Past the end: another writer already closed the page, only give back what this one took.
	if (tail >= BUF_PAGE_SIZE) {
		if (tail == BUF_PAGE_SIZE)
			tail_page->real_end = 0;
		local_sub(length, &tail_page->write);
		return;
	}
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);

	local_add(BUF_PAGE_SIZE - tail, &cpu_buffer->entries_bytes);
	tail_page->real_end = tail;
	if (tail > BUF_PAGE_SIZE - RB_EVNT_MIN_SIZE) {
		event->type_len = RINGBUF_TYPE_PADDING;
		event->time_delta = 0;
		local_sub(length, &tail_page->write);
		return;
	}
	// A discarded event covering the rest of the page; write stays at the page end so that no
	// later writer reserves here.
	event->array[0] = (BUF_PAGE_SIZE - tail) - RB_EVNT_HDR_SIZE;
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 1;
	local_sub((tail + length) - BUF_PAGE_SIZE, &tail_page->write);
}

enum rb_move { RB_MOVE_FAIL, RB_MOVE_AGAIN };

// Returns 0 when the head was moved (or another writer is moving it), 1 to try again, -1 on an
// inconsistency.
static int rb_handle_head_page(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			       struct buffer_page *next_page)
{
	unsigned long entries = rb_page_entries(next_page);
	unsigned long type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);

	switch (type) {
	case RB_PAGE_HEAD:
		local_add(entries, &cpu_buffer->overrun);
		local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		break;
	case RB_PAGE_UPDATE:
		break;
	case RB_PAGE_NORMAL:
	case RB_PAGE_MOVED:
		return 1;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}

	struct buffer_page *new_head = rb_next_page(next_page);
	unsigned long ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
	if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_HEAD && ret != RB_PAGE_NORMAL))
		return -1;
	// An interrupt moved the tail further while the head was being moved: the head it set is
	// behind it, take this one back.
	if (ret == RB_PAGE_NORMAL) {
		struct buffer_page *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);
		if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
			rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
	}
	if (type == RB_PAGE_HEAD) {
		ret = rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL);
		if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_UPDATE))
			return -1;
	}
	return 0;
}

// Moves the tail onto next_page unless an interrupt already did; returns true when this writer did.
static bool rb_tail_page_update(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
				struct buffer_page *next_page)
{
	long old_write = local_add_return(RB_WRITE_INTCNT, &next_page->write);
	long old_entries = local_add_return(RB_WRITE_INTCNT, &next_page->entries);

	barrier();
	if (tail_page != READ_ONCE(cpu_buffer->tail_page))
		return false;
	// An interrupt that changed the values meanwhile has reset them itself.
	local_cmpxchg(&next_page->write, old_write, old_write & ~RB_WRITE_MASK);
	local_cmpxchg(&next_page->entries, old_entries, old_entries & ~RB_WRITE_MASK);
	local_set(&next_page->page->commit, 0);
	return cmpxchg(&cpu_buffer->tail_page, tail_page, next_page) == tail_page;
}

static enum rb_move rb_move_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long length, unsigned long tail,
				 struct buffer_page *tail_page)
{
	struct buffer_page *commit_page = cpu_buffer->commit_page;
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct buffer_page *next_page = rb_next_page(tail_page);
	unsigned long flag;

	// The writer lapped the ring up to its own uncommitted data.
	if (unlikely(next_page == commit_page)) {
		local_inc(&cpu_buffer->commit_overrun);
		goto out_reset;
	}
	flag = rb_is_head_page(next_page, &tail_page->list);
	// A reader on another CPU swapped next out since it was looked up: the tail must never move
	// onto the reader's page, whose events would be lost uncounted. Look again.
	if (unlikely(flag == RB_PAGE_MOVED))
		goto out_again;
	if (flag == RB_PAGE_HEAD || flag == RB_PAGE_UPDATE) {
		if (!rb_is_reader_page(commit_page)) {
			if (!(buffer->flags & RB_FL_OVERWRITE)) {
				local_inc(&cpu_buffer->dropped_events);
				goto out_reset;
			}
			int ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
			if (ret < 0)
				goto out_reset;
			if (ret)
				goto out_again;
		} else if (unlikely(commit_page != tail_page)) {
			local_inc(&cpu_buffer->commit_overrun);
			goto out_reset;
		}
	}
	if (rb_tail_page_update(cpu_buffer, tail_page, next_page))
		next_page->page->time_stamp = rb_time_stamp(buffer);
out_again:
	rb_reset_tail(cpu_buffer, tail_page, tail, length);
	return RB_MOVE_AGAIN;
out_reset:
	rb_reset_tail(cpu_buffer, tail_page, tail, length);
	return RB_MOVE_FAIL;
}

// Writes a time extend and returns the event behind it.
static struct ring_buffer_event *rb_add_time_stamp(struct ring_buffer_event *event, u64 delta)
{
	event->type_len = RINGBUF_TYPE_TIME_EXTEND;
	if (rb_event_index(event)) {
		event->time_delta = delta & TS_MASK;
		event->array[0] = delta >> TS_SHIFT;
	} else {
		// The page's time stamp holds the time of its first event.
		event->time_delta = 0;
		event->array[0] = 0;
	}
	return skip_time_extend(event);
}

static void rb_update_event(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event,
			    unsigned long length, int add_timestamp, u64 delta)
{
	// Only the event at the commit point knows the previous event's time.
	if (!rb_event_is_commit(cpu_buffer, event))
		delta = 0;
	if (add_timestamp) {
		event = rb_add_time_stamp(event, delta);
		length -= RB_LEN_TIME_EXTEND;
		delta = 0;
	}
	event->time_delta = delta;
	length -= RB_EVNT_HDR_SIZE;
	if (length > RB_MAX_SMALL_DATA) {
		event->type_len = 0;
		event->array[0] = length;
	} else {
		event->type_len = DIV_ROUND_UP(length, RB_ALIGNMENT);
	}
}

static struct ring_buffer_event *rb_reserve_once(struct ring_buffer_per_cpu *cpu_buffer, unsigned long length,
						 u64 ts, u64 delta, int add_timestamp, bool *again)
{
	struct buffer_page *tail_page = READ_ONCE(cpu_buffer->tail_page);
	unsigned long write = local_add_return(length, &tail_page->write) & RB_WRITE_MASK;
	unsigned long tail = write - length;

	if (!tail)
		delta = 0;
	if (unlikely(write > BUF_PAGE_SIZE)) {
		*again = rb_move_tail(cpu_buffer, length, tail, tail_page) == RB_MOVE_AGAIN;
		return NULL;
	}
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);
	rb_update_event(cpu_buffer, event, length, add_timestamp, delta);
	local_inc(&tail_page->entries);
	if (!tail)
		tail_page->page->time_stamp = ts;
	local_add(length, &cpu_buffer->entries_bytes);
	return event;
}

static void rb_delta_too_big(struct ring_buffer_per_cpu *cpu_buffer, u64 delta, u64 ts)
{
	WARN_ONCE(delta > (1ULL << 59),
		  "Delta way too big! %llu ts=%llu write stamp = %llu\n%s", (unsigned long long)delta,
		  (unsigned long long)ts, (unsigned long long)cpu_buffer->write_stamp,
		  sched_clock_stable() ? ""
				       : "If you just came from a suspend/resume,\n"
					 "please switch to the trace global clock:\n"
					 "  echo global > /sys/kernel/debug/tracing/trace_clock\n");
}

static struct ring_buffer_event *rb_reserve_next_event(struct ring_buffer *buffer,
						       struct ring_buffer_per_cpu *cpu_buffer, unsigned long length)
{
	rb_start_commit(cpu_buffer);
	// The per-CPU ring may have been swapped to another buffer since the caller looked it up.
	if (unlikely(READ_ONCE(cpu_buffer->buffer) != buffer)) {
		local_dec(&cpu_buffer->committing);
		local_dec(&cpu_buffer->commits);
		return NULL;
	}
	length = rb_calculate_event_length(length);
	for (int nr_loops = 1;; nr_loops++) {
		if (RB_WARN_ON(cpu_buffer, nr_loops > 1000))
			break;
		u64 ts = rb_time_stamp(buffer);
		u64 delta = 0;
		int add_timestamp = 0;
		barrier();
		// A nested writer may have advanced the stamp past ts; its delta is then 0.
		if (likely(ts >= cpu_buffer->write_stamp)) {
			delta = ts - cpu_buffer->write_stamp;
			if (unlikely(delta & TS_DELTA_TEST)) {
				rb_delta_too_big(cpu_buffer, delta, ts);
				// An event too long to fit with an extend can only start a page, where its
				// delta is 0 anyway; with the extend it would fit nowhere, and every attempt
				// would push the tail onto another page.
				add_timestamp = length + RB_LEN_TIME_EXTEND <= BUF_PAGE_SIZE;
			}
		}
		bool again = false;
		struct ring_buffer_event *event = rb_reserve_once(
			cpu_buffer, length + (add_timestamp ? RB_LEN_TIME_EXTEND : 0), ts, delta, add_timestamp, &again);
		if (event)
			return event;
		if (!again)
			break;
	}
	rb_end_commit(cpu_buffer);
	return NULL;
}

static inline bool rb_buffers_on(void)
{
	return READ_ONCE(ring_buffer_flags) == RB_BUFFERS_ON;
}

struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length)
{
	preempt_disable_notrace();
	if (unlikely(!rb_buffers_on() || atomic_read(&buffer->record_disabled)))
		goto out;
	if (unlikely(trace_recursive_lock()))
		goto out;
	{
		int cpu = raw_smp_processor_id();
		if (unlikely(!cpumask_test_cpu(cpu, buffer->cpumask)))
			goto out_unlock;
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (unlikely(atomic_read(&cpu_buffer->record_disabled)) || unlikely(length > BUF_MAX_DATA_SIZE))
			goto out_unlock;
		struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
		if (event)
			return event;
	}
out_unlock:
	trace_recursive_unlock();
out:
	preempt_enable_notrace();
	return NULL;
}

int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];

	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	trace_recursive_unlock();
	preempt_enable_notrace();
	return 0;
}

static void rb_event_discard(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	event->array[0] = rb_event_length(event) - RB_EVNT_HDR_SIZE;
	event->type_len = RINGBUF_TYPE_PADDING;
	// A zero delta would make it the page-end marker.
	if (!event->time_delta)
		event->time_delta = 1;
}

static void rb_decrement_entry(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	void *start = rb_event_page(event);
	struct buffer_page *bpage = cpu_buffer->commit_page;

	// Usually the event is on the commit page; a nested writer may have moved the tail on.
	if (likely((void *)bpage->page == start)) {
		local_dec(&bpage->entries);
		return;
	}
	for (rb_inc_page(&bpage); bpage != cpu_buffer->commit_page; rb_inc_page(&bpage)) {
		if ((void *)bpage->page == start) {
			local_dec(&bpage->entries);
			return;
		}
	}
	RB_WARN_ON(cpu_buffer, 1);
}

// Gives the space back when the reservation is still the last on the tail page.
static bool rb_try_to_discard(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	unsigned long new_index = rb_event_index(event);
	unsigned long event_length = rb_event_ts_length(event);
	unsigned long old_index = new_index + event_length;
	struct buffer_page *bpage = READ_ONCE(cpu_buffer->tail_page);

	if ((void *)bpage->page != rb_event_page(event) || rb_page_write(bpage) != old_index)
		return false;
	unsigned long write_mask = local_read(&bpage->write) & ~RB_WRITE_MASK;
	long want = (long)(old_index + write_mask);
	if (local_cmpxchg(&bpage->write, want, (long)(new_index + write_mask)) != want)
		return false;
	local_sub(event_length, &cpu_buffer->entries_bytes);
	return true;
}

void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];

	rb_event_discard(event);
	RB_WARN_ON(buffer, !local_read(&cpu_buffer->committing));
	rb_decrement_entry(cpu_buffer, event);
	// Readers pass over a marker left in place, so the time it carries must count.
	if (!rb_try_to_discard(cpu_buffer, event))
		rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
	trace_recursive_unlock();
	preempt_enable_notrace();
}

int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data)
{
	int ret = -EBUSY;

	preempt_disable_notrace();
	if (!rb_buffers_on() || atomic_read(&buffer->record_disabled))
		goto out;
	{
		int cpu = raw_smp_processor_id();
		if (!cpumask_test_cpu(cpu, buffer->cpumask))
			goto out;
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (atomic_read(&cpu_buffer->record_disabled) || length > BUF_MAX_DATA_SIZE)
			goto out;
		struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
		if (!event)
			goto out;
		memcpy(ring_buffer_event_data(event), data, length);
		rb_commit(cpu_buffer, event);
		rb_wakeups(buffer, cpu_buffer);
		ret = 0;
	}
out:
	preempt_enable_notrace();
	return ret;
}

// ---- switches ----

void ring_buffer_record_disable(struct ring_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
void ring_buffer_record_enable(struct ring_buffer *buffer) { atomic_dec(&buffer->record_disabled); }

void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu)
{
	if (cpumask_test_cpu(cpu, buffer->cpumask))
		atomic_inc(&buffer->buffers[cpu]->record_disabled);
}

void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu)
{
	if (cpumask_test_cpu(cpu, buffer->cpumask))
		atomic_dec(&buffer->buffers[cpu]->record_disabled);
}

// The off switch is one bit of the disable count, so both are tested with one read.
#define RB_RECORD_OFF_BIT (1 << 20)

void ring_buffer_record_off(struct ring_buffer *buffer)
{
	int rd, new_rd;

	do {
		rd = atomic_read(&buffer->record_disabled);
		new_rd = rd | RB_RECORD_OFF_BIT;
	} while (atomic_cmpxchg(&buffer->record_disabled, rd, new_rd) != rd);
}

void ring_buffer_record_on(struct ring_buffer *buffer)
{
	int rd, new_rd;

	do {
		rd = atomic_read(&buffer->record_disabled);
		new_rd = rd & ~RB_RECORD_OFF_BIT;
	} while (atomic_cmpxchg(&buffer->record_disabled, rd, new_rd) != rd);
}

int ring_buffer_record_is_on(struct ring_buffer *buffer) { return !atomic_read(&buffer->record_disabled); }

void tracing_off_permanent(void)
{
	unsigned long old, val;

	do {
		old = READ_ONCE(ring_buffer_flags);
		val = old | RB_BUFFERS_DISABLED;
	} while (cmpxchg(&ring_buffer_flags, old, val) != old);
}

void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val)
{
	mutex_lock(&buffer->mutex);
	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
	mutex_unlock(&buffer->mutex);
}

void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void)) { buffer->clock = clock; }

u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu)
{
	(void)cpu;
	preempt_disable_notrace();
	u64 time = rb_time_stamp(buffer);
	preempt_enable_notrace();
	return time;
}

void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts)
{
	(void)buffer;
	(void)cpu;
	(void)ts;
}

// ---- format descriptions ----

int ring_buffer_print_page_header(struct trace_seq *s)
{
	trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n",
			 (unsigned)sizeof(u64), 0u);
	trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned)__builtin_offsetof(struct buffer_data_page, commit), (unsigned)sizeof(local_t), 1u);
	trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned)__builtin_offsetof(struct buffer_data_page, commit), 1u, 1u);
	trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned)__builtin_offsetof(struct buffer_data_page, data), (unsigned)BUF_PAGE_SIZE, 1u);
	return !trace_seq_has_overflowed(s);
}

int ring_buffer_print_entry_header(struct trace_seq *s)
{
	trace_seq_puts(s, "# compressed entry header\n");
	trace_seq_puts(s, "\ttype_len    :    5 bits\n");
	trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
	trace_seq_puts(s, "\tarray       :   32 bits\n");
	trace_seq_putc(s, '\n');
	trace_seq_printf(s, "\tpadding     : type == %d\n", RINGBUF_TYPE_PADDING);
	trace_seq_printf(s, "\ttime_extend : type == %d\n", RINGBUF_TYPE_TIME_EXTEND);
	trace_seq_printf(s, "\tdata max type_len  == %d\n", RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	return !trace_seq_has_overflowed(s);
}

size_t ring_buffer_page_len(void *page)
{
	return local_read(&((struct buffer_data_page *)page)->commit) + BUF_PAGE_HDR_SIZE;
}

// ---- creation ----

static void rb_init_irq_work(struct rb_irq_work *w)
{
	init_irq_work(&w->work, rb_wake_up_waiters);
	init_waitqueue_head(&w->waiters);
	init_waitqueue_head(&w->full_waiters);
}

static void free_buffer_page(struct buffer_page *bpage)
{
	free_page((unsigned long)bpage->page);
	kfree(bpage);
}

// A page record with its data page; the allocation gives up rather than retrying hard, so that a
// large request fails cleanly.
static struct buffer_page *rb_alloc_buffer_page(struct ring_buffer_per_cpu *cpu_buffer, int cpu)
{
	(void)cpu;
	struct buffer_page *bpage =
		(struct buffer_page *)kzalloc_node(ALIGN(sizeof(*bpage), L1_CACHE_BYTES), GFP_KERNEL | __GFP_NORETRY,
						   NUMA_NO_NODE);
	if (!bpage)
		return NULL;
	if (RB_WARN_ON(cpu_buffer, (unsigned long)bpage & RB_FLAG_MASK)) {
		kfree(bpage);
		return NULL;
	}
	unsigned long addr = __get_free_page(GFP_KERNEL | __GFP_NORETRY);
	if (!addr) {
		kfree(bpage);
		return NULL;
	}
	bpage->page = (struct buffer_data_page *)addr;
	local_set(&bpage->page->commit, 0);
	bpage->page->time_stamp = 0;
	return bpage;
}

// Checks that every link's neighbours point back and carry no flags; a broken ring disables the
// buffer.
static struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer);

static int rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;

	if (cpu_buffer->head_page)
		rb_set_head_page(cpu_buffer);
	rb_head_page_deactivate(cpu_buffer);
	int bad = RB_WARN_ON(cpu_buffer, head->next->prev != head) || RB_WARN_ON(cpu_buffer, head->prev->next != head);
	for (struct list_head *p = head->next; !bad && p != head; p = p->next)
		bad = RB_WARN_ON(cpu_buffer, ((unsigned long)p->next | (unsigned long)p->prev) & RB_FLAG_MASK) ||
		      RB_WARN_ON(cpu_buffer, p->next->prev != p) || RB_WARN_ON(cpu_buffer, p->prev->next != p);
	rb_head_page_activate(cpu_buffer);
	return bad ? -1 : 0;
}

static void rb_free_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
	// A writer's wake-up may still be queued, or running on another CPU after it woke a reader
	// that goes on to free the buffer: the work item lives in this record.
	irq_work_sync(&cpu_buffer->irq_work.work);
	if (cpu_buffer->reader_page)
		free_buffer_page(cpu_buffer->reader_page);
	if (cpu_buffer->pages) {
		rb_head_page_deactivate(cpu_buffer);
		struct list_head *head = cpu_buffer->pages;
		for (struct list_head *p = head->next, *n; p != head; p = n) {
			n = p->next;
			free_buffer_page(list_entry(p, struct buffer_page, list));
		}
		free_buffer_page(list_entry(head, struct buffer_page, list));
	}
	kfree(cpu_buffer);
}

static void update_pages_handler(struct work_struct *work);

static struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct ring_buffer *buffer, unsigned nr_pages, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = (struct ring_buffer_per_cpu *)kzalloc_node(
		ALIGN(sizeof(*cpu_buffer), L1_CACHE_BYTES), GFP_KERNEL, NUMA_NO_NODE);
	if (!cpu_buffer)
		return NULL;
	cpu_buffer->cpu = cpu;
	cpu_buffer->buffer = buffer;
	raw_spin_lock_init(&cpu_buffer->reader_lock);
	arch_spinlock_t unlocked = __ARCH_SPIN_LOCK_UNLOCKED;
	cpu_buffer->lock = unlocked;
	cpu_buffer->lock_key = buffer->reader_lock_key;
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	INIT_WORK(&cpu_buffer->update_pages_work, update_pages_handler);
	init_completion(&cpu_buffer->update_done);
	rb_init_irq_work(&cpu_buffer->irq_work);

	WARN_ON(!nr_pages);
	cpu_buffer->reader_page = rb_alloc_buffer_page(cpu_buffer, cpu);
	if (!cpu_buffer->reader_page)
		goto fail;
	INIT_LIST_HEAD(&cpu_buffer->reader_page->list);

	// A circle without a list head: every member is a page.
	for (unsigned i = 0; i < nr_pages; i++) {
		struct buffer_page *bpage = rb_alloc_buffer_page(cpu_buffer, cpu);
		if (!bpage)
			goto fail;
		if (!cpu_buffer->pages) {
			INIT_LIST_HEAD(&bpage->list);
			cpu_buffer->pages = &bpage->list;
		} else {
			list_add_tail(&bpage->list, cpu_buffer->pages);
		}
	}
	cpu_buffer->nr_pages = nr_pages;
	if (!cpu_buffer->pages || rb_check_pages(cpu_buffer))
		goto fail;
	cpu_buffer->head_page = list_entry(cpu_buffer->pages, struct buffer_page, list);
	cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
	rb_head_page_activate(cpu_buffer);
	return cpu_buffer;
fail:
	rb_free_cpu_buffer(cpu_buffer);
	return NULL;
}

static int rb_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);

struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key)
{
	struct ring_buffer *buffer =
		(struct ring_buffer *)kzalloc(ALIGN(sizeof(*buffer), L1_CACHE_BYTES), GFP_KERNEL);
	if (!buffer)
		return NULL;
	buffer->flags = flags;
	buffer->clock = trace_clock_local;
	buffer->reader_lock_key = key;
	rb_init_irq_work(&buffer->irq_work);
	mutex_init(&buffer->mutex);

	unsigned nr_pages = DIV_ROUND_UP(size, BUF_PAGE_SIZE);
	if (nr_pages < 2)
		nr_pages = 2;

	cpu_maps_update_begin();
	cpumask_copy(buffer->cpumask, cpu_online_mask);
	buffer->cpus = nr_cpu_ids;
	buffer->buffers = (struct ring_buffer_per_cpu **)kzalloc(buffer->cpus * sizeof(*buffer->buffers), GFP_KERNEL);
	if (!buffer->buffers)
		goto fail;
	int cpu;
	for_each_cpu(cpu, buffer->cpumask) {
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, cpu);
		if (!buffer->buffers[cpu])
			goto fail;
	}
	buffer->cpu_notify.notifier_call = rb_cpu_notify;
	buffer->cpu_notify.priority = 0;
	__register_cpu_notifier(&buffer->cpu_notify);
	cpu_maps_update_done();
	return buffer;
fail:
	if (buffer->buffers) {
		for_each_cpu(cpu, buffer->cpumask)
			if (buffer->buffers[cpu])
				rb_free_cpu_buffer(buffer->buffers[cpu]);
		kfree(buffer->buffers);
	}
	cpu_maps_update_done();
	kfree(buffer);
	return NULL;
}

void ring_buffer_free(struct ring_buffer *buffer)
{
	int cpu;

	cpu_maps_update_begin();
	__unregister_cpu_notifier(&buffer->cpu_notify);
	for_each_cpu(cpu, buffer->cpumask)
		rb_free_cpu_buffer(buffer->buffers[cpu]);
	cpu_maps_update_done();
	irq_work_sync(&buffer->irq_work.work);
	kfree(buffer->buffers);
	kfree(buffer);
}

// ---- readers ----
//
// A reader owns the reader page, which lies outside the ring. To reach the oldest data it swaps
// that page with the ring's head page in one compare-and-exchange on the head-flagged link; after
// that the writer can never reach the page being read.

struct ring_buffer_iter {
	struct ring_buffer_per_cpu *cpu_buffer;
	unsigned long head;
	struct buffer_page *head_page;
	struct buffer_page *cache_reader_page;
	unsigned long cache_read;
	u64 read_stamp;
};

static inline unsigned long rb_page_commit(struct buffer_page *bpage)
{
	return local_read(&bpage->page->commit);
}

static inline struct ring_buffer_event *rb_reader_event(struct ring_buffer_per_cpu *cpu_buffer)
{
	return __rb_page_index(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

static inline unsigned long rb_num_of_entries(struct ring_buffer_per_cpu *cpu_buffer)
{
	return local_read(&cpu_buffer->entries) - (local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}

// The head is the page whose predecessor's link does not point plainly at it: it carries a flag,
// or a swap in progress made it point elsewhere.
static struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
		return NULL;
	struct list_head *list = cpu_buffer->pages;
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev->next) != list))
		return NULL;
	struct buffer_page *head = cpu_buffer->head_page, *page = head;
	for (int i = 0; i < 3; i++) {
		do {
			if (rb_is_head_page(page, page->list.prev)) {
				cpu_buffer->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(cpu_buffer, 1);
	return NULL;
}

static bool rb_head_page_replace(struct buffer_page *old, struct buffer_page *n)
{
	unsigned long *ptr = (unsigned long *)&old->list.prev->next;
	unsigned long val = (*ptr & ~RB_FLAG_MASK) | RB_PAGE_HEAD;

	return cmpxchg(ptr, val, (unsigned long)&n->list) == val;
}

static struct buffer_page *rb_get_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = NULL;
	unsigned long flags;

	local_irq_save(flags);
	arch_spin_lock(&cpu_buffer->lock);
	for (int nr_loops = 1;; nr_loops++) {
		if (RB_WARN_ON(cpu_buffer, nr_loops > 3)) {
			reader = NULL;
			break;
		}
		reader = cpu_buffer->reader_page;
		if (reader->read < rb_page_commit(reader))
			break;
		if (RB_WARN_ON(cpu_buffer, reader->read > rb_page_commit(reader)))
			break;
		reader = NULL;
		if (cpu_buffer->commit_page == cpu_buffer->reader_page || !rb_num_of_entries(cpu_buffer))
			break;
		// The writer may have finished the reader page between the look at its commit and the
		// look at the commit page. It stores the page's commit before moving the commit page on,
		// so the final commit is visible now; what it covers must be read, not thrown away.
		smp_rmb();
		if (cpu_buffer->reader_page->read < rb_page_commit(cpu_buffer->reader_page))
			continue;

		struct buffer_page *rp = cpu_buffer->reader_page;
		local_set(&rp->write, 0);
		local_set(&rp->entries, 0);
		local_set(&rp->page->commit, 0);
		rp->real_end = 0;

		unsigned long overwrite;
		for (;;) {
			reader = rb_set_head_page(cpu_buffer);
			if (!reader)
				goto out;
			rp->list.next = rb_list_head(reader->list.next);
			rp->list.prev = reader->list.prev;
			cpu_buffer->pages = reader->list.prev;
			// The link from the spare page to the head's successor becomes the new head link.
			rb_set_list_to_head(&rp->list);
			smp_mb();
			overwrite = local_read(&cpu_buffer->overrun);
			// Fails while a writer holds the link in the update state or has moved the head.
			if (rb_head_page_replace(reader, rp))
				break;
			// Only the writer can end the wait, and it may be an interrupted CPU that needs
			// the turn: an emulator running the CPUs in turns on one thread ends this one's
			// only at a pause, and without it the reader spun with interrupts off through
			// every turn while the writer, stopped in the update, never got one.
			cpu_relax();
		}
		rb_list_head(reader->list.next)->prev = &rp->list;
		rb_inc_page(&cpu_buffer->head_page);
		cpu_buffer->reader_page = reader;
		cpu_buffer->read_stamp = reader->page->time_stamp;
		reader->read = 0;
		if (overwrite != cpu_buffer->last_overrun) {
			cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
			cpu_buffer->last_overrun = overwrite;
		}
		// The new reader page may hold only padding: look again.
	}
out:
	arch_spin_unlock(&cpu_buffer->lock);
	local_irq_restore(flags);
	return reader;
}

static void rb_update_read_stamp(u64 *stamp, struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
	case RINGBUF_TYPE_TIME_STAMP:
		return;
	case RINGBUF_TYPE_TIME_EXTEND:
		*stamp += ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
		return;
	default:
		*stamp += event->time_delta;
	}
}

static void rb_advance_reader(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);

	if (RB_WARN_ON(cpu_buffer, !reader))
		return;
	struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
	if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		cpu_buffer->read++;
	rb_update_read_stamp(&cpu_buffer->read_stamp, event);
	cpu_buffer->reader_page->read += rb_event_length(event);
}

static struct ring_buffer_event *rb_buffer_peek(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts,
						unsigned long *lost_events)
{
	for (int nr_loops = 1;; nr_loops++) {
		// An extend and its event take two passes; more means the page is inconsistent.
		if (RB_WARN_ON(cpu_buffer, nr_loops > 2))
			return NULL;
		if (!rb_get_reader_page(cpu_buffer))
			return NULL;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			RB_WARN_ON(cpu_buffer, rb_null_event(event));
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_reader(cpu_buffer);
			continue;
		default:
			if (ts)
				*ts = cpu_buffer->read_stamp + event->time_delta;
			if (lost_events)
				*lost_events = cpu_buffer->lost_events;
			return event;
		}
	}
}

// A reader in NMI context cannot take the reader lock safely: it gets one unsynchronised pass,
// and the buffers are switched off for good since their state can no longer be trusted.
static inline int rb_ok_to_lock(void)
{
	if (likely(!in_nmi()))
		return 1;
	tracing_off_permanent();
	return 0;
}

// Discarded events found on the way are consumed in both cases; a consuming read also clears the
// lost count it reports.
static struct ring_buffer_event *rb_read_one(struct ring_buffer *buffer, int cpu, u64 *ts,
					     unsigned long *lost_events, bool consume)
{
	if (!cpumask_test_cpu(cpu, buffer->cpumask))
		return NULL;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	int dolock = rb_ok_to_lock();
	struct ring_buffer_event *event;

	do {
		unsigned long flags;
		local_irq_save(flags);
		if (dolock)
			raw_spin_lock(&cpu_buffer->reader_lock);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		if (event && (consume || event->type_len == RINGBUF_TYPE_PADDING)) {
			if (consume)
				cpu_buffer->lost_events = 0;
			rb_advance_reader(cpu_buffer);
		}
		if (dolock)
			raw_spin_unlock(&cpu_buffer->reader_lock);
		local_irq_restore(flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events)
{
	return rb_read_one(buffer, cpu, ts, lost_events, false);
}

struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events)
{
	return rb_read_one(buffer, cpu, ts, lost_events, true);
}

static int rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head = rb_set_head_page(cpu_buffer);
	struct buffer_page *commit = cpu_buffer->commit_page;

	if (unlikely(!head))
		return 1;
	return reader->read == rb_page_commit(reader) &&
	       (commit == reader || (commit == head && head->read == rb_page_commit(commit)));
}

static int rb_cpu_empty_locked(struct ring_buffer_per_cpu *cpu_buffer)
{
	int dolock = rb_ok_to_lock();
	unsigned long flags;

	local_irq_save(flags);
	if (dolock)
		raw_spin_lock(&cpu_buffer->reader_lock);
	int ret = rb_per_cpu_empty(cpu_buffer);
	if (dolock)
		raw_spin_unlock(&cpu_buffer->reader_lock);
	local_irq_restore(flags);
	return ret;
}

int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, buffer->cpumask))
		return 1;
	return rb_cpu_empty_locked(buffer->buffers[cpu]);
}

int ring_buffer_empty(struct ring_buffer *buffer)
{
	int cpu;

	for_each_cpu(cpu, buffer->cpumask)
		if (!rb_cpu_empty_locked(buffer->buffers[cpu]))
			return 0;
	return 1;
}

// ---- whole pages ----

void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu)
{
	(void)buffer;
	(void)cpu;
	struct buffer_data_page *bpage = (struct buffer_data_page *)__get_free_page(GFP_KERNEL | __GFP_NORETRY);

	if (!bpage)
		return NULL;
	local_set(&bpage->commit, 0);
	return bpage;
}

void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data)
{
	(void)buffer;
	free_page((unsigned long)data);
}

int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
	if (!cpumask_test_cpu(cpu, buffer->cpumask) || len <= BUF_PAGE_HDR_SIZE || !data_page || !*data_page)
		return -1;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	struct buffer_data_page *bpage = (struct buffer_data_page *)*data_page;
	unsigned long flags;
	int ret = -1;

	len -= BUF_PAGE_HDR_SIZE;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	{
		struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
		if (!reader)
			goto out_unlock;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		unsigned long read = reader->read;
		unsigned long commit = rb_page_commit(reader);
		unsigned long missed_events = cpu_buffer->lost_events;

		if (read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page) {
			// Copy what fits, keeping each time extend with the event it belongs to.
			struct buffer_data_page *rpage = reader->page;
			unsigned long pos = 0;
			if (full)
				goto out_unlock;
			if (len > commit - read)
				len = commit - read;
			unsigned long size = rb_event_ts_length(event);
			if (len < size)
				goto out_unlock;
			u64 save_timestamp = cpu_buffer->read_stamp;
			for (;;) {
				memcpy(bpage->data + pos, rpage->data + reader->read, size);
				len -= size;
				pos += size;
				if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
					rb_advance_reader(cpu_buffer);
				rb_advance_reader(cpu_buffer);
				if (reader->read >= commit)
					break;
				event = rb_reader_event(cpu_buffer);
				size = rb_event_ts_length(event);
				if (len < size)
					break;
			}
			local_set(&bpage->commit, pos);
			bpage->time_stamp = save_timestamp;
		} else {
			// The whole page is complete and unread: hand it over instead of copying.
			cpu_buffer->read += rb_page_entries(reader);
			cpu_buffer->read_bytes += BUF_PAGE_SIZE;
			local_set(&bpage->commit, 0);
			bpage = reader->page;
			reader->page = (struct buffer_data_page *)*data_page;
			local_set(&reader->write, 0);
			local_set(&reader->entries, 0);
			reader->read = 0;
			*data_page = bpage;
			// The padding at a page crossing is not data.
			if (reader->real_end)
				local_set(&bpage->commit, reader->real_end);
		}
		ret = 0;
		cpu_buffer->lost_events = 0;
		commit = local_read(&bpage->commit);
		if (missed_events) {
			if (BUF_PAGE_SIZE - commit >= sizeof(u32)) {
				u32 missed = (u32)missed_events;
				memcpy(&bpage->data[commit], &missed, sizeof(missed));
				local_add(RB_MISSED_STORED, &bpage->commit);
				commit += sizeof(missed);
			}
			local_add(RB_MISSED_EVENTS, &bpage->commit);
		}
		if (commit < BUF_PAGE_SIZE)
			memset(&bpage->data[commit], 0, BUF_PAGE_SIZE - commit);
	}
out_unlock:
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

// ---- iterators ----

static void rb_iter_reset(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	iter->head_page = cpu_buffer->reader_page;
	iter->head = cpu_buffer->reader_page->read;
	iter->cache_reader_page = iter->head_page;
	iter->cache_read = cpu_buffer->read;
	iter->read_stamp = iter->head ? cpu_buffer->read_stamp : iter->head_page->page->time_stamp;
}

int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	return iter->head_page == cpu_buffer->commit_page && iter->head == rb_commit_index(cpu_buffer);
}

static void rb_inc_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	// From the reader page the next page is the head, which is not linked from it.
	if (iter->head_page == cpu_buffer->reader_page) {
		struct buffer_page *head = rb_set_head_page(cpu_buffer);
		if (!head)
			return;
		iter->head_page = head;
	} else {
		rb_inc_page(&iter->head_page);
	}
	iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = 0;
}

static void rb_advance_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	if (iter->head >= rb_page_commit(iter->head_page)) {
		if (iter->head_page != cpu_buffer->commit_page)
			rb_inc_iter(iter);
		return;
	}
	struct ring_buffer_event *event = __rb_page_index(iter->head_page, iter->head);
	unsigned length = rb_event_length(event);
	if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
					   iter->head + length > rb_commit_index(cpu_buffer)))
		return;
	rb_update_read_stamp(&iter->read_stamp, event);
	iter->head += length;
	if (iter->head >= rb_page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
		rb_inc_iter(iter);
}

static struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	// A consuming read since the last look moved the oldest data.
	if (iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page)
		rb_iter_reset(iter);
	for (int nr_loops = 1;; nr_loops++) {
		if (ring_buffer_iter_empty(iter))
			return NULL;
		if (RB_WARN_ON(cpu_buffer, nr_loops > 3))
			return NULL;
		if (rb_per_cpu_empty(cpu_buffer))
			return NULL;
		if (iter->head >= rb_page_commit(iter->head_page)) {
			rb_inc_iter(iter);
			continue;
		}
		struct ring_buffer_event *event = __rb_page_index(iter->head_page, iter->head);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(event)) {
				rb_inc_iter(iter);
				continue;
			}
			rb_advance_iter(iter);
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_iter(iter);
			continue;
		default:
			if (ts)
				*ts = iter->read_stamp + event->time_delta;
			return event;
		}
	}
}

struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, buffer->cpumask))
		return NULL;
	struct ring_buffer_iter *iter = (struct ring_buffer_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return NULL;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	iter->cpu_buffer = cpu_buffer;
	atomic_inc(&buffer->resize_disabled);
	atomic_inc(&cpu_buffer->record_disabled);
	return iter;
}

// Writers already inside a reserve when recording was suspended have finished after this.
void ring_buffer_read_prepare_sync(void) { synchronize_sched(); }

void ring_buffer_read_start(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	arch_spin_lock(&cpu_buffer->lock);
	rb_iter_reset(iter);
	arch_spin_unlock(&cpu_buffer->lock);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	rb_check_pages(cpu_buffer);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&cpu_buffer->buffer->resize_disabled);
	kfree(iter);
}

void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	unsigned long flags;

	raw_spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
	rb_iter_reset(iter);
	raw_spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
}

struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	unsigned long flags;

	do {
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		event = rb_iter_peek(iter, ts);
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	do
		event = rb_iter_peek(iter, ts);
	while (event && event->type_len == RINGBUF_TYPE_PADDING);
	if (event)
		rb_advance_iter(iter);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return event;
}

// ---- waiting ----

static bool rb_has_data(struct ring_buffer *buffer, int cpu)
{
	return cpu == RING_BUFFER_ALL_CPUS ? !ring_buffer_empty(buffer) : !ring_buffer_empty_cpu(buffer, cpu);
}

int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full)
{
	struct rb_irq_work *work;
	DEFINE_WAIT(wait);
	int ret = 0;

	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
		full = 0;
	} else {
		if (!cpumask_test_cpu(cpu, buffer->cpumask))
			return -ENODEV;
		work = &buffer->buffers[cpu]->irq_work;
	}
	wait_queue_head_t *queue = full ? &work->full_waiters : &work->waiters;
	for (;;) {
		prepare_to_wait(queue, &wait, TASK_INTERRUPTIBLE);
		// Set after queueing, so that a writer that sees it finds this waiter to wake.
		if (full)
			work->full_waiters_pending = true;
		else
			work->waiters_pending = true;
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (rb_has_data(buffer, cpu)) {
			if (!full)
				break;
			// A whole page is ready once the writer has left the reader's page.
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			unsigned long flags;
			raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
			bool pagebusy = cpu_buffer->reader_page == cpu_buffer->commit_page;
			raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
			if (!pagebusy)
				break;
		}
		schedule();
	}
	finish_wait(queue, &wait);
	return ret;
}

int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp, poll_table *poll_table)
{
	struct rb_irq_work *work;

	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
	} else {
		if (!cpumask_test_cpu(cpu, buffer->cpumask))
			return -EINVAL;
		work = &buffer->buffers[cpu]->irq_work;
	}
	poll_wait(filp, &work->waiters, poll_table);
	work->waiters_pending = true;
	// Pairs with the writer's check of waiters_pending after it stored its event.
	smp_mb();
	if (rb_has_data(buffer, cpu))
		return POLLIN | POLLRDNORM;
	return 0;
}

// ---- counting, reset, swap and CPU hot-plug ----

static struct ring_buffer_per_cpu *rb_cpu(struct ring_buffer *buffer, int cpu)
{
	return cpumask_test_cpu(cpu, buffer->cpumask) ? buffer->buffers[cpu] : NULL;
}

unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? rb_num_of_entries(cpu_buffer) : 0;
}

unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? local_read(&cpu_buffer->overrun) : 0;
}

unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? local_read(&cpu_buffer->commit_overrun) : 0;
}

unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? local_read(&cpu_buffer->dropped_events) : 0;
}

unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? cpu_buffer->read : 0;
}

unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes : 0;
}

unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)BUF_PAGE_SIZE * cpu_buffer->nr_pages : 0;
}

unsigned long ring_buffer_entries(struct ring_buffer *buffer)
{
	unsigned long entries = 0;
	int cpu;

	for_each_cpu(cpu, buffer->cpumask)
		entries += rb_num_of_entries(buffer->buffers[cpu]);
	return entries;
}

unsigned long ring_buffer_overruns(struct ring_buffer *buffer)
{
	unsigned long overruns = 0;
	int cpu;

	for_each_cpu(cpu, buffer->cpumask)
		overruns += local_read(&buffer->buffers[cpu]->overrun);
	return overruns;
}

u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return 0;
	unsigned long flags;
	u64 ret = 0;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	struct buffer_page *bpage =
		cpu_buffer->tail_page == cpu_buffer->reader_page ? cpu_buffer->reader_page : rb_set_head_page(cpu_buffer);
	if (bpage)
		ret = bpage->page->time_stamp;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

static void rb_reset_cpu(struct ring_buffer_per_cpu *cpu_buffer)
{
	rb_head_page_deactivate(cpu_buffer);
	cpu_buffer->head_page = list_entry(cpu_buffer->pages, struct buffer_page, list);
	local_set(&cpu_buffer->head_page->write, 0);
	local_set(&cpu_buffer->head_page->entries, 0);
	local_set(&cpu_buffer->head_page->page->commit, 0);
	cpu_buffer->head_page->read = 0;
	cpu_buffer->tail_page = cpu_buffer->head_page;
	cpu_buffer->commit_page = cpu_buffer->head_page;

	struct buffer_page *rp = cpu_buffer->reader_page;
	INIT_LIST_HEAD(&rp->list);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	local_set(&rp->write, 0);
	local_set(&rp->entries, 0);
	local_set(&rp->page->commit, 0);
	rp->read = 0;

	local_set(&cpu_buffer->entries_bytes, 0);
	local_set(&cpu_buffer->overrun, 0);
	local_set(&cpu_buffer->commit_overrun, 0);
	local_set(&cpu_buffer->dropped_events, 0);
	local_set(&cpu_buffer->entries, 0);
	local_set(&cpu_buffer->committing, 0);
	local_set(&cpu_buffer->commits, 0);
	cpu_buffer->read = 0;
	cpu_buffer->read_bytes = 0;
	cpu_buffer->write_stamp = 0;
	cpu_buffer->read_stamp = 0;
	cpu_buffer->lost_events = 0;
	cpu_buffer->last_overrun = 0;
	rb_head_page_activate(cpu_buffer);
}

void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return;
	unsigned long flags;

	atomic_inc(&buffer->resize_disabled);
	atomic_inc(&cpu_buffer->record_disabled);
	// Writers already inside a reserve finish first.
	synchronize_sched();
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
		arch_spin_lock(&cpu_buffer->lock);
		rb_reset_cpu(cpu_buffer);
		arch_spin_unlock(&cpu_buffer->lock);
	}
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&buffer->resize_disabled);
}

void ring_buffer_reset(struct ring_buffer *buffer)
{
	int cpu;

	for_each_cpu(cpu, buffer->cpumask)
		ring_buffer_reset_cpu(buffer, cpu);
}

// Does not wait, so it may run in atomic context: a writer that started on the old pairing sees
// the changed back pointer and fails its reserve.
int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu)
{
	if (!cpumask_test_cpu(cpu, buffer_a->cpumask) || !cpumask_test_cpu(cpu, buffer_b->cpumask))
		return -EINVAL;
	struct ring_buffer_per_cpu *cpu_buffer_a = buffer_a->buffers[cpu];
	struct ring_buffer_per_cpu *cpu_buffer_b = buffer_b->buffers[cpu];
	if (cpu_buffer_a->nr_pages != cpu_buffer_b->nr_pages)
		return -EINVAL;
	if (!rb_buffers_on() || atomic_read(&buffer_a->record_disabled) || atomic_read(&buffer_b->record_disabled) ||
	    atomic_read(&cpu_buffer_a->record_disabled) || atomic_read(&cpu_buffer_b->record_disabled))
		return -EAGAIN;

	int ret = -EBUSY;
	atomic_inc(&cpu_buffer_a->record_disabled);
	atomic_inc(&cpu_buffer_b->record_disabled);
	if (!local_read(&cpu_buffer_a->committing) && !local_read(&cpu_buffer_b->committing)) {
		buffer_a->buffers[cpu] = cpu_buffer_b;
		buffer_b->buffers[cpu] = cpu_buffer_a;
		cpu_buffer_b->buffer = buffer_a;
		cpu_buffer_a->buffer = buffer_b;
		ret = 0;
	}
	atomic_dec(&cpu_buffer_a->record_disabled);
	atomic_dec(&cpu_buffer_b->record_disabled);
	return ret;
}

// A CPU coming up gets a ring of the common size (2 pages when the rings differ); a CPU going
// down keeps its ring so that its events stay readable.
static int rb_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	struct ring_buffer *buffer = container_of(self, struct ring_buffer, cpu_notify);
	long cpu = (long)hcpu;

	if (action != CPU_UP_PREPARE && action != (CPU_UP_PREPARE | CPU_TASKS_FROZEN))
		return NOTIFY_OK;
	if (cpumask_test_cpu(cpu, buffer->cpumask))
		return NOTIFY_OK;
	unsigned nr_pages = 0;
	bool same = true;
	int i;
	for_each_cpu(i, buffer->cpumask) {
		if (!nr_pages)
			nr_pages = buffer->buffers[i]->nr_pages;
		same &= buffer->buffers[i]->nr_pages == nr_pages;
	}
	if (!same || !nr_pages)
		nr_pages = 2;
	buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, cpu);
	if (!buffer->buffers[cpu]) {
		WARN(1, "failed to allocate ring buffer on CPU %ld\n", cpu);
		return NOTIFY_OK;
	}
	// The ring is complete before any writer can see the CPU in the mask.
	smp_wmb();
	cpumask_set_cpu(cpu, buffer->cpumask);
	return NOTIFY_OK;
}

// ---- resizing ----

static void rb_free_page_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct buffer_page *bpage = list_first_entry(pages, struct buffer_page, list);
		list_del_init(&bpage->list);
		free_buffer_page(bpage);
	}
}

// All or nothing: on a shortage every page gathered so far is freed again.
static int __rb_allocate_pages(struct ring_buffer_per_cpu *cpu_buffer, long nr_pages, struct list_head *pages)
{
	for (long i = 0; i < nr_pages; i++) {
		struct buffer_page *bpage = rb_alloc_buffer_page(cpu_buffer, cpu_buffer->cpu);
		if (!bpage) {
			rb_free_page_list(pages);
			return -ENOMEM;
		}
		list_add_tail(&bpage->list, pages);
	}
	return 0;
}

// The new, empty pages go in just before the oldest data, so they are written before anything
// is overwritten. Only the head link can be changed by a writer meanwhile, hence the exchange.
static bool rb_insert_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *pages = &cpu_buffer->new_pages;
	struct list_head *first = pages->next, *last = pages->prev;
	bool success = false;

	raw_spin_lock_irq(&cpu_buffer->reader_lock);
	for (int retries = 10; retries > 0 && !success; retries--) {
		struct buffer_page *head = rb_set_head_page(cpu_buffer);
		if (!head)
			break;
		struct list_head *head_page = &head->list, *prev_page = head_page->prev;
		struct list_head *head_with_bit = (struct list_head *)((unsigned long)head_page | RB_PAGE_HEAD);

		last->next = head_with_bit;
		first->prev = prev_page;
		if (cmpxchg(&prev_page->next, head_with_bit, first) == head_with_bit) {
			head_page->prev = last;
			success = true;
		}
	}
	INIT_LIST_HEAD(pages);
	RB_WARN_ON(cpu_buffer, !success);
	raw_spin_unlock_irq(&cpu_buffer->reader_lock);
	if (!success) {
		// Never linked in; only the ends' outer links were changed, the chain between them holds.
		for (struct list_head *p = first, *n;; p = n) {
			n = rb_list_head(p->next);
			free_buffer_page(list_entry(p, struct buffer_page, list));
			if (p == last)
				break;
		}
	}
	return success;
}

// Removes the nr_pages that follow the tail: the oldest data goes first.
static bool rb_remove_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	unsigned long head_bit = 0;

	raw_spin_lock_irq(&cpu_buffer->reader_lock);
	atomic_inc(&cpu_buffer->record_disabled);
	struct list_head *tail_page = &cpu_buffer->tail_page->list;
	if (cpu_buffer->tail_page == cpu_buffer->reader_page)
		tail_page = rb_list_head(tail_page->next);
	struct list_head *to_remove = tail_page;
	struct buffer_page *first_page = list_entry(rb_list_head(to_remove->next), struct buffer_page, list);
	for (unsigned long n = 0; n < nr_pages; n++) {
		to_remove = rb_list_head(to_remove)->next;
		head_bit |= (unsigned long)to_remove & RB_PAGE_HEAD;
	}
	// The page after the removed ones may be the head itself: the mark on the last removed
	// page's link moves to the link that replaces it (it was dropped, and no reader found a
	// head again).
	struct list_head *next_link = rb_list_head(to_remove)->next;
	head_bit |= (unsigned long)next_link & RB_PAGE_HEAD;
	struct list_head *next_page = rb_list_head(next_link);
	tail_page->next = (struct list_head *)((unsigned long)next_page | head_bit);
	next_page->prev = tail_page;
	cpu_buffer->pages = next_page;
	if (head_bit)
		cpu_buffer->head_page = list_entry(next_page, struct buffer_page, list);
	atomic_dec(&cpu_buffer->record_disabled);
	raw_spin_unlock_irq(&cpu_buffer->reader_lock);

	RB_WARN_ON(cpu_buffer, list_empty(cpu_buffer->pages));
	struct buffer_page *last_page = list_entry(rb_list_head(to_remove), struct buffer_page, list);
	struct buffer_page *bpage = first_page;
	long left = (long)nr_pages;
	for (;;) {
		struct buffer_page *victim = bpage;
		bpage = rb_next_page(bpage);
		// Removed events count as overwritten.
		unsigned long page_entries = rb_page_entries(victim);
		if (page_entries) {
			local_add(page_entries, &cpu_buffer->overrun);
			local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		}
		free_buffer_page(victim);
		left--;
		if (victim == last_page)
			break;
	}
	RB_WARN_ON(cpu_buffer, left);
	return left == 0;
}

static void rb_update_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	bool success;

	if (cpu_buffer->nr_pages_to_update > 0)
		success = rb_insert_pages(cpu_buffer);
	else
		success = rb_remove_pages(cpu_buffer, -cpu_buffer->nr_pages_to_update);
	if (success)
		cpu_buffer->nr_pages += cpu_buffer->nr_pages_to_update;
}

// Runs on the ring's own CPU, so that the change races only with readers and the head protocol.
static void update_pages_handler(struct work_struct *work)
{
	struct ring_buffer_per_cpu *cpu_buffer = container_of(work, struct ring_buffer_per_cpu, update_pages_work);

	rb_update_pages(cpu_buffer);
	complete(&cpu_buffer->update_done);
}

int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id)
{
	if (!buffer)
		return (int)size;
	if (cpu_id != RING_BUFFER_ALL_CPUS && !cpumask_test_cpu(cpu_id, buffer->cpumask))
		return (int)size;
	unsigned long nr_pages = DIV_ROUND_UP(size, BUF_PAGE_SIZE);
	if (nr_pages < 2)
		nr_pages = 2;
	size = nr_pages * BUF_PAGE_SIZE;
	if (atomic_read(&buffer->resize_disabled))
		return -EBUSY;

	mutex_lock(&buffer->mutex);
	int cpu;
	// Every page is allocated before any ring changes, so a shortage leaves all rings as they were.
	for_each_cpu(cpu, buffer->cpumask) {
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (cpu_id != RING_BUFFER_ALL_CPUS && cpu != cpu_id)
			continue;
		cpu_buffer->nr_pages_to_update = (int)nr_pages - (int)cpu_buffer->nr_pages;
		INIT_LIST_HEAD(&cpu_buffer->new_pages);
		if (cpu_buffer->nr_pages_to_update > 0 &&
		    __rb_allocate_pages(cpu_buffer, cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages)) {
			for_each_cpu(cpu, buffer->cpumask) {
				buffer->buffers[cpu]->nr_pages_to_update = 0;
				rb_free_page_list(&buffer->buffers[cpu]->new_pages);
			}
			mutex_unlock(&buffer->mutex);
			return -ENOMEM;
		}
	}
	get_online_cpus();
	for_each_cpu(cpu, buffer->cpumask) {
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (!cpu_buffer->nr_pages_to_update)
			continue;
		if (!cpu_online(cpu)) {
			rb_update_pages(cpu_buffer);
			cpu_buffer->nr_pages_to_update = 0;
		} else {
			schedule_work_on(cpu, &cpu_buffer->update_pages_work);
		}
	}
	for_each_cpu(cpu, buffer->cpumask) {
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (!cpu_buffer->nr_pages_to_update)
			continue;
		wait_for_completion(&cpu_buffer->update_done);
		cpu_buffer->nr_pages_to_update = 0;
	}
	put_online_cpus();

	// A stopped buffer is a chance to check the rings the change went through.
	if (atomic_read(&buffer->record_disabled)) {
		atomic_inc(&buffer->record_disabled);
		synchronize_sched();
		for_each_cpu(cpu, buffer->cpumask) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			unsigned long flags;
			raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
			rb_check_pages(cpu_buffer);
			raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
		}
		atomic_dec(&buffer->record_disabled);
	}
	mutex_unlock(&buffer->mutex);
	return (int)size;
}
