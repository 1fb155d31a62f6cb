// The trace ring buffer: variable-length binary events kept per CPU in a circle of 4096-byte data
// pages. Each CPU writes only into its own ring, from any context and without a lock; an interrupt
// that arrives between a writer's reserve and commit writes its own event inside the outer one.
// Readers take whole pages out by swapping in a spare page, so a writer never waits for a reader.
//
// The data page and the event header below are read by user space as they are: little-endian,
// packed as declared.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock_types.h>
#include <norvo/irq_work.h>
#include <norvo/wait.h>
#include <norvo/mutex.h>
#include <norvo/cpumask.h>
#include <norvo/notifier.h>
#include <norvo/workqueue_types.h>
#include <norvo/workqueue.h>
#include <norvo/completion.h>
#include <asm/atomic.h>

struct trace_seq;
struct lock_class_key;
struct file;
struct poll_table_struct;
struct ring_buffer_iter;

// A counter changed only by its own CPU (interrupts included): single instructions without the bus
// lock, which are atomic against everything that can run on that CPU.
typedef struct {
	long a;
} local_t;

static __always_inline long local_read(const local_t *l) { return READ_ONCE(l->a); }
static __always_inline void local_set(local_t *l, long v) { WRITE_ONCE(l->a, v); }
static __always_inline void local_add(long v, local_t *l)
{
	asm volatile("addl %1, %0" : "+m"(l->a) : "ir"(v) : "memory", "cc");
}
static __always_inline void local_sub(long v, local_t *l)
{
	asm volatile("subl %1, %0" : "+m"(l->a) : "ir"(v) : "memory", "cc");
}
static __always_inline void local_inc(local_t *l) { local_add(1, l); }
static __always_inline void local_dec(local_t *l) { local_sub(1, l); }
// Returns the new value.
static __always_inline long local_add_return(long v, local_t *l)
{
	long old = v;
	asm volatile("xaddl %0, %1" : "+r"(old), "+m"(l->a) : : "memory", "cc");
	return old + v;
}
// Returns the value found; stores n only when it was old.
static __always_inline long local_cmpxchg(local_t *l, long old, long n)
{
	long ret;
	asm volatile("cmpxchgl %2, %1" : "=a"(ret), "+m"(l->a) : "r"(n), "0"(old) : "memory", "cc");
	return ret;
}

#define BUF_PAGE_HDR_SIZE 12
#define BUF_PAGE_SIZE (4096 - BUF_PAGE_HDR_SIZE)
// The longest payload one reserve accepts: the page less a data header with its length word.
#define BUF_MAX_DATA_SIZE (BUF_PAGE_SIZE - 8)
#define RB_ALIGNMENT 4
#define RB_EVNT_HDR_SIZE 4
#define RB_EVNT_MIN_SIZE 8
#define RB_LEN_TIME_EXTEND 8
#define RB_LEN_TIME_STAMP 16
#define TS_SHIFT 27
#define TS_MASK ((1ULL << TS_SHIFT) - 1)
#define TS_DELTA_TEST (~TS_MASK)

// Bits of a data page's commit word on a page handed to a reader.
#define RB_MISSED_EVENTS (1 << 31)
#define RB_MISSED_STORED (1 << 30)

enum ring_buffer_type {
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING,
	RINGBUF_TYPE_TIME_EXTEND,
	RINGBUF_TYPE_TIME_STAMP,
};

#define RB_MAX_SMALL_DATA (RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX)

struct ring_buffer_event {
	u32 type_len : 5, time_delta : 27;
	u32 array[];
};
static_assert(sizeof(struct ring_buffer_event) == 4, "event header is one word");

struct buffer_data_page {
	u64 time_stamp;
	local_t commit;
	unsigned char data[BUF_PAGE_SIZE];
};
static_assert(sizeof(struct buffer_data_page) == 4096, "a data page is one page");
static_assert(__builtin_offsetof(struct buffer_data_page, data) == BUF_PAGE_HDR_SIZE, "page header");

// The low two bits of a list.next value tell about the page it points to.
#define RB_PAGE_NORMAL 0UL
#define RB_PAGE_HEAD 1UL
#define RB_PAGE_UPDATE 2UL
#define RB_FLAG_MASK 3UL
// Not a flag: the link no longer points at the expected page.
#define RB_PAGE_MOVED 4UL

// write and entries: low 20 bits the value, upper bits a counter of tail moves onto the page.
#define RB_WRITE_MASK 0xFFFFF
#define RB_WRITE_INTCNT (1 << 20)

struct buffer_page {
	struct list_head list;
	local_t write;
	unsigned read;
	local_t entries;
	unsigned long real_end;
	struct buffer_data_page *page;
};

struct rb_irq_work {
	struct irq_work work;
	wait_queue_head_t waiters;
	wait_queue_head_t full_waiters;
	bool waiters_pending;
	bool full_waiters_pending;
	bool wakeup_full;
};

struct ring_buffer;

struct ring_buffer_per_cpu {
	int cpu;
	atomic_t record_disabled;
	struct ring_buffer *buffer;
	raw_spinlock_t reader_lock;
	arch_spinlock_t lock;
	struct lock_class_key *lock_key;
	unsigned int nr_pages;
	struct list_head *pages;
	struct buffer_page *head_page;
	struct buffer_page *tail_page;
	struct buffer_page *commit_page;
	struct buffer_page *reader_page;
	unsigned long lost_events;
	unsigned long last_overrun;
	local_t entries_bytes;
	local_t entries;
	local_t overrun;
	local_t commit_overrun;
	local_t dropped_events;
	local_t committing;
	local_t commits;
	unsigned long read;
	unsigned long read_bytes;
	u64 write_stamp;
	u64 read_stamp;
	int nr_pages_to_update;
	struct list_head new_pages;
	struct work_struct update_pages_work;
	struct completion update_done;
	struct rb_irq_work irq_work;
};

#define RB_FL_OVERWRITE (1 << 0)

struct ring_buffer {
	unsigned flags;
	int cpus;
	atomic_t record_disabled;
	atomic_t resize_disabled;
	cpumask_var_t cpumask;
	struct lock_class_key *reader_lock_key;
	struct mutex mutex;
	struct ring_buffer_per_cpu **buffers;
	struct notifier_block cpu_notify;
	u64 (*clock)(void);
	struct rb_irq_work irq_work;
};

// Stands for every CPU where a CPU number is expected.
#define RING_BUFFER_ALL_CPUS -1

enum {
	RB_BUFFERS_ON = 1 << 0,
	RB_BUFFERS_DISABLED = 1 << 1,
};

extern "C" {
extern unsigned long ring_buffer_flags;

struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key);
void ring_buffer_free(struct ring_buffer *buffer);

struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data);
void *ring_buffer_event_data(struct ring_buffer_event *event);
unsigned ring_buffer_event_length(struct ring_buffer_event *event);

void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
int ring_buffer_record_is_on(struct ring_buffer *buffer);
void tracing_off_permanent(void);
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void));
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);
int ring_buffer_print_page_header(struct trace_seq *s);
int ring_buffer_print_entry_header(struct trace_seq *s);
size_t ring_buffer_page_len(void *page);

struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);
int ring_buffer_empty(struct ring_buffer *buffer);
int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data);
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu);
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);
int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu);
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);
int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu);
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp, struct poll_table_struct *poll_table);
}

// No lock classes are kept here: the key only names the caller's class where a lock checker
// wants one.
#define ring_buffer_alloc(size, flags) __ring_buffer_alloc((size), (flags), NULL)
