// The tracing core's shared declarations: the header every trace record starts with, the registry
// from a record type to its printers, the reader's iterator, trace arrays and tracer plug-ins, and
// the helpers through which producers reserve and commit records.
//
// Lock order: trace_types_lock before the event registry's event_mutex before trace_event_sem.
// Writers of records take none of them: reserve and commit are per CPU and lock-free.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/cpumask.h>
#include <norvo/mutex.h>
#include <norvo/spinlock_types.h>
#include <norvo/uidgid.h>
#include <norvo/trace_seq.h>
#include <norvo/ring_buffer.h>
#include <asm/atomic.h>

struct seq_file;
struct file;
struct inode;
struct dentry;
struct task_struct;
struct pt_regs;
struct mm_struct;
struct ring_buffer_iter;
struct ftrace_event_file;
struct ftrace_ops;
struct pipe_inode_info;

// The 8-byte header of every record; what follows it depends on `type`. User space reads it
// through the raw pipe files, so the layout is a wire format.
struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
};
static_assert(sizeof(struct trace_entry) == 8, "record header");
static_assert(__builtin_offsetof(struct trace_entry, pid) == 4, "record header pid");

enum trace_flag_type {
	TRACE_FLAG_IRQS_OFF = 0x01,
	TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
	TRACE_FLAG_NEED_RESCHED = 0x04,
	TRACE_FLAG_HARDIRQ = 0x08,
	TRACE_FLAG_SOFTIRQ = 0x10,
	TRACE_FLAG_PREEMPT_RESCHED = 0x20,
};

// The fixed record types; numbers from __TRACE_LAST_TYPE + 1 up are handed out at run time.
enum trace_type {
	__TRACE_FIRST_TYPE = 0,
	TRACE_FN = 1,
	TRACE_CTX = 2,
	TRACE_WAKE = 3,
	TRACE_STACK = 4,
	TRACE_PRINT = 5,
	TRACE_BPRINT = 6,
	TRACE_MMIO_RW = 7,
	TRACE_MMIO_MAP = 8,
	TRACE_BRANCH = 9,
	TRACE_GRAPH_RET = 10,
	TRACE_GRAPH_ENT = 11,
	TRACE_USER_STACK = 12,
	TRACE_BLK = 13,
	TRACE_BPUTS = 14,
	__TRACE_LAST_TYPE = 15,
};

enum print_line_t {
	TRACE_TYPE_PARTIAL_LINE = 0,
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

// Core option bits (trace_flags).
enum trace_iterator_flags {
	TRACE_ITER_PRINT_PARENT = 0x1,
	TRACE_ITER_SYM_OFFSET = 0x2,
	TRACE_ITER_SYM_ADDR = 0x4,
	TRACE_ITER_VERBOSE = 0x8,
	TRACE_ITER_RAW = 0x10,
	TRACE_ITER_HEX = 0x20,
	TRACE_ITER_BIN = 0x40,
	TRACE_ITER_BLOCK = 0x80,
	TRACE_ITER_STACKTRACE = 0x100,
	TRACE_ITER_PRINTK = 0x200,
	TRACE_ITER_PREEMPTONLY = 0x400,
	TRACE_ITER_BRANCH = 0x800,
	TRACE_ITER_ANNOTATE = 0x1000,
	TRACE_ITER_USERSTACKTRACE = 0x2000,
	TRACE_ITER_SYM_USEROBJ = 0x4000,
	TRACE_ITER_PRINTK_MSGONLY = 0x8000,
	TRACE_ITER_CONTEXT_INFO = 0x10000,
	TRACE_ITER_LATENCY_FMT = 0x20000,
	TRACE_ITER_SLEEP_TIME = 0x40000,
	TRACE_ITER_GRAPH_TIME = 0x80000,
	TRACE_ITER_RECORD_CMD = 0x100000,
	TRACE_ITER_OVERWRITE = 0x200000,
	TRACE_ITER_STOP_ON_FREE = 0x400000,
	TRACE_ITER_IRQ_INFO = 0x800000,
	TRACE_ITER_MARKERS = 0x1000000,
	TRACE_ITER_FUNCTION = 0x2000000,
};
#define TRACE_ITER_SYM_MASK (TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR)
#define TRACE_FLAGS_DEFAULT 0x3bd1201UL

// Iterator flags.
enum trace_file_type {
	TRACE_FILE_LAT_FMT = 1,
	TRACE_FILE_ANNOTATE = 2,
	TRACE_FILE_TIME_IN_NS = 4,
};

struct trace_iterator;
struct trace_event;

typedef enum print_line_t (*trace_print_func)(struct trace_iterator *iter, int flags,
					       struct trace_event *event);

struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

struct trace_event {
	struct hlist_node node; // (s) trace_event_sem for writing
	struct list_head list;  // (s)
	int type;
	struct trace_event_functions *funcs;
};

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

struct trace_print_flags_u64 {
	unsigned long long mask;
	const char *name;
};

#define EVENT_HASHSIZE 128
#define TRACE_EVENT_TYPE_MAX 65535

struct trace_array;
struct tracer;

// One reader of a trace array: owned by the open file; the fields from `seq` on are zeroed before
// each pipe read.
struct trace_iterator {
	struct trace_array *tr;
	struct tracer *trace;
	struct trace_buffer *trace_buffer;
	void *private_;
	int cpu_file;
	struct mutex mutex;
	struct ring_buffer_iter **buffer_iter;
	unsigned long iter_flags;
	struct trace_seq tmp_seq;
	cpumask_var_t started;
	bool snapshot;
	struct trace_seq seq;
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	loff_t pos;
	long idx;
};

struct trace_array_cpu {
	atomic_t disabled;
	void *buffer_page;
	unsigned long entries;
	unsigned long saved_latency;
	unsigned long critical_start;
	unsigned long critical_end;
	unsigned long critical_sequence;
	unsigned long nice;
	unsigned long policy;
	unsigned long rt_priority;
	unsigned long skipped_entries;
	u64 preempt_timestamp;
	pid_t pid;
	kuid_t uid;
	char comm[16];
};

struct trace_buffer {
	struct trace_array *tr;
	struct ring_buffer *buffer;
	struct trace_array_cpu *data; // one per possible CPU, indexed by CPU number
	u64 time_start;
	int cpu;
};

#define TRACE_ARRAY_FL_GLOBAL (1 << 0)
#define FTRACE_NR_SYSCALLS 359

// One recording domain. (t) trace_types_lock; (s) start_lock; (m) max_lock.
struct trace_array {
	struct list_head list; // (t)
	char *name;
	struct trace_buffer trace_buffer;
	struct trace_buffer max_buffer;
	bool allocated_snapshot; // (t)
	unsigned long max_latency;
	arch_spinlock_t max_lock;
	int buffer_disabled;
	int sys_refcount_enter;
	int sys_refcount_exit;
	struct ftrace_event_file *enter_syscall_files[FTRACE_NR_SYSCALLS];
	struct ftrace_event_file *exit_syscall_files[FTRACE_NR_SYSCALLS];
	int stop_count; // (s)
	int clock_id;   // (t)
	struct tracer *current_trace; // (t)
	unsigned int flags;
	raw_spinlock_t start_lock;
	struct dentry *dir;
	struct dentry *options;
	struct dentry *percpu_dir;
	struct dentry *event_dir;
	struct list_head systems;
	struct list_head events;
	cpumask_var_t tracing_cpumask;
	int ref; // (t)
	struct ftrace_ops *ops;
	int function_enabled;
};

struct tracer_opt {
	const char *name;
	u32 bit;
};

struct tracer_flags {
	u32 val;
	struct tracer_opt *opts;
};

#define TRACER_NAME_MAX 100

// A tracer plug-in; every operation may be null. (t) trace_types_lock.
struct tracer {
	const char *name;
	int (*init)(struct trace_array *tr);
	void (*reset)(struct trace_array *tr);
	void (*start)(struct trace_array *tr);
	void (*stop)(struct trace_array *tr);
	int (*update_thresh)(struct trace_array *tr);
	void (*open)(struct trace_iterator *iter);
	void (*pipe_open)(struct trace_iterator *iter);
	void (*close)(struct trace_iterator *iter);
	void (*pipe_close)(struct trace_iterator *iter);
	ssize_t (*read)(struct trace_iterator *iter, struct file *filp, char __user *ubuf,
			size_t cnt, loff_t *ppos);
	ssize_t (*splice_read)(struct trace_iterator *iter, struct file *filp, loff_t *ppos,
			       struct pipe_inode_info *pipe, size_t len, unsigned int flags);
	void (*print_header)(struct seq_file *m);
	enum print_line_t (*print_line)(struct trace_iterator *iter);
	int (*set_flag)(struct trace_array *tr, u32 old_flags, u32 bit, int set);
	int (*flag_changed)(struct trace_array *tr, u32 mask, int set);
	struct tracer *next;    // (t)
	struct tracer_flags *flags;
	int enabled;            // (t)
	int ref;                // (t)
	bool print_max;
	bool allow_instances;
	bool use_max_tr;
};

extern "C" {
// ---- output registry and print functions
int register_ftrace_event(struct trace_event *event);
int unregister_ftrace_event(struct trace_event *event);
int __unregister_ftrace_event(struct trace_event *event);
struct trace_event *ftrace_find_event(int type);
extern struct rw_semaphore trace_event_sem;
void trace_event_read_lock(void);
void trace_event_read_unlock(void);
enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags,
				  struct trace_event *event);
int ftrace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...)
	__printf(3, 4);

const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				   const struct trace_print_flags *flag_array);
const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				     const struct trace_print_flags *symbol_array);
const char *ftrace_print_symbols_seq_u64(struct trace_seq *p, unsigned long long val,
					 const struct trace_print_flags_u64 *symbol_array);
const char *ftrace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr,
				     unsigned int bitmask_size);
const char *ftrace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int len);
const char *ftrace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size);

// ---- output of built-in records and prefixes
char task_state_char(unsigned long state);
char trace_find_mark(unsigned long long d);
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
int seq_print_user_ip(struct trace_seq *s, struct mm_struct *mm, unsigned long ip,
		      unsigned long sym_flags);
int trace_print_context(struct trace_iterator *iter);
int trace_print_lat_context(struct trace_iterator *iter);
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry);
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter);

// ---- trace arrays, tracers and the core
extern struct trace_array global_trace;
extern struct list_head ftrace_trace_arrays;
extern struct mutex trace_types_lock;
extern int tracing_disabled;
extern unsigned long trace_buf_size;
extern bool ring_buffer_expanded;
extern cpumask_var_t tracing_buffer_mask;
extern unsigned long tracing_thresh;
extern bool tracing_selftest_running;
extern bool tracing_selftest_disabled;
extern unsigned long trace_flags;
extern struct tracer nop_trace;

int register_tracer(struct tracer *type);
int tracing_set_tracer(struct trace_array *tr, const char *buf);
int tracer_init(struct tracer *t, struct trace_array *tr);
int trace_array_get(struct trace_array *tr);
void trace_array_put(struct trace_array *tr);
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
void tracer_tracing_on(struct trace_array *tr);
void tracer_tracing_off(struct trace_array *tr);
int tracer_tracing_is_on(struct trace_array *tr);
void tracing_start(void);
void tracing_stop(void);
void tracing_start_tr(struct trace_array *tr);
void tracing_stop_tr(struct trace_array *tr);
int is_tracing_stopped(void);
int tracing_is_enabled(void);
int tracing_is_disabled(void);
void tracing_reset(struct trace_buffer *buf, int cpu);
void tracing_reset_online_cpus(struct trace_buffer *buf);
void tracing_reset_all_online_cpus(void);
u64 ftrace_now(int cpu);
unsigned long long ns2usecs(u64 nsec);
int tracing_update_buffers(void);
int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu);
int tracing_set_clock(struct trace_array *tr, const char *clockstr);
int allocate_trace_buffers(struct trace_array *tr, int size);
void free_trace_buffers(struct trace_array *tr);
void disable_trace_on_warning(void);

// ---- snapshots and the maximum-latency buffer
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);
void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu);
void tracing_snapshot(void);
int tracing_alloc_snapshot(void);
void tracing_snapshot_alloc(void);
struct dentry *tracing_init_dentry(void);

// What a dump of the top array's buffer covers.
enum ftrace_dump_mode { DUMP_NONE, DUMP_ALL, DUMP_ORIG };
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);
extern int ftrace_dump_on_oops;
extern int __disable_trace_on_warning;
extern int tracepoint_printk;
// The iterator that prints events to the kernel log when "tp_printk" is given.
extern struct trace_iterator *tracepoint_print_iter;
void trace_init(void);

// ---- reading
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts);
struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter);
int trace_empty(struct trace_iterator *iter);
enum print_line_t print_trace_line(struct trace_iterator *iter);
void trace_default_header(struct seq_file *m);
void trace_latency_header(struct seq_file *m);
void print_trace_header(struct seq_file *m, struct trace_iterator *iter);
void tracing_iter_reset(struct trace_iterator *iter, int cpu);
void trace_access_lock(int cpu);
void trace_access_unlock(int cpu);
int tracing_open_generic(struct inode *inode, struct file *filp);
int tracing_open_generic_tr(struct inode *inode, struct file *filp);
int tracing_release_generic_tr(struct inode *inode, struct file *file);

// ---- writing records
void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc);
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type,
						    unsigned long len, unsigned long flags, int pc);
struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_rb,
							    int type, unsigned long len,
							    unsigned long flags, int pc);
void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
				unsigned long flags, int pc);
void trace_current_buffer_unlock_commit(struct ring_buffer *buffer,
					struct ring_buffer_event *event, unsigned long flags, int pc);
void trace_current_buffer_discard_commit(struct ring_buffer *buffer,
					 struct ring_buffer_event *event);
void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
				     unsigned long flags, int pc, struct pt_regs *regs);
void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc);
void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
			     struct pt_regs *regs);
void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc);
void trace_dump_stack(int skip);
void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc);
void trace_printk_init_buffers(void);
void trace_printk_start_comm(void);
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args);
int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);

// ---- command names
void tracing_record_cmdline(struct task_struct *tsk);
void trace_find_cmdline(int pid, char comm[]);
void tracing_start_cmdline_record(void);
void tracing_stop_cmdline_record(void);
extern atomic_t trace_record_cmdline_disabled;
}
