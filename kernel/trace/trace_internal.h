// What the tracing core's files share among themselves and with their tests; the interfaces that
// other subsystems use are in <norvo/trace.h>.
#pragma once
#include <norvo/trace.h>
#include <norvo/percpu.h>

#define SAVED_CMDLINES_DEFAULT 128
#define PID_MAX_DEFAULT 0x8000
// The mark of a pid or slot that has no partner.
#define NO_CMDLINE_MAP UINT_MAX

struct saved_cmdlines_buffer {
	unsigned map_pid_to_cmdline[PID_MAX_DEFAULT + 1];
	unsigned *map_cmdline_to_pid;
	unsigned cmdline_num;
	int cmdline_idx;
	char *saved_cmdlines;
};

// A raw reader: the page it took from the ring buffer and how much of it was handed out
// ((unsigned) -1 while it holds none).
struct ftrace_buffer_info {
	struct trace_iterator iter;
	void *spare;
	unsigned int read;
};

// One tracer option's file in the top array's "options" directory.
struct trace_option_dentry {
	struct tracer_opt *opt;
	struct tracer_flags *flags;
	struct trace_array *tr;
	struct dentry *entry;
};

extern "C" {
extern struct list_head ftrace_event_list;
extern int next_event_type;
extern struct tracer *trace_types;
extern struct ring_buffer *temp_buffer;
extern bool allocate_snapshot;
extern char *default_bootup_tracer;
void trace_boot_apply(void);
void trace_register_dump_notifiers(void);
extern struct saved_cmdlines_buffer *savedcmd;
extern arch_spinlock_t trace_cmdline_lock;
extern int sched_ref;
DECLARE_PER_CPU(bool, trace_cmdline_save);

u64 buffer_ftrace_now(struct trace_buffer *buf, int cpu);
int alloc_snapshot(struct trace_array *tr);
void free_snapshot(struct trace_array *tr);
int trace_create_savedcmd(void);
void trace_free_savedcmd(void);
int allocate_cmdlines_buffer(unsigned int val, struct saved_cmdlines_buffer *s);
int tracing_resize_saved_cmdlines(unsigned int val);
int trace_save_cmdline(struct task_struct *tsk);
void __trace_find_cmdline(int pid, char comm[]);
struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu,
				      unsigned long *missing_events, u64 *ent_ts);
int tracing_get_cpu(struct inode *inode);
ssize_t tracing_write_stub(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos);
loff_t tracing_lseek(struct file *file, loff_t offset, int whence);
extern const struct file_operations tracing_fops;
void trace_consume(struct trace_iterator *iter);
extern const struct file_operations tracing_pipe_fops;
extern const struct file_operations tracing_buffers_fops;
extern const struct file_operations tracing_stats_fops;
struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent,
				 void *data, const struct file_operations *fops);
struct dentry *tracing_get_dentry(struct trace_array *tr);
int tracing_single_open_tr(struct inode *inode, struct file *file,
			   int (*show)(struct seq_file *, void *));
int tracing_single_release_tr(struct inode *inode, struct file *file);
ssize_t tracing_write_word(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos,
			   int (*apply)(struct trace_array *tr, char *word));
void init_tracer_tracefs(struct trace_array *tr, struct dentry *d_tracer);

// ---- options
extern const char *const trace_options[];
extern char *trace_boot_options;
extern const struct file_operations tracing_iter_fops;
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled);
int trace_set_options(struct trace_array *tr, char *option);
int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set);
struct trace_option_dentry *create_trace_option_files(struct trace_array *tr,
						      struct tracer *tracer);
void destroy_trace_option_files(struct trace_option_dentry *topts);
void update_tracer_options(struct trace_array *tr, struct tracer *t);
void create_trace_options_dir(struct trace_array *tr);
void trace_apply_option_list(char *list);
void trace_apply_boot_options(void);

// ---- instances
int instance_mkdir(const char *name);
int instance_rmdir(const char *name);
void create_trace_instances(struct dentry *d_tracer);
// An array's events directory and files, made with the instance and removed with it.
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
int event_trace_del_tracer(struct trace_array *tr);

// ---- snapshots
struct trace_iterator *__tracing_open(struct inode *inode, struct file *file, bool snapshot);
int tracing_release(struct inode *inode, struct file *file);
// In place of the column legend of an empty snapshot: whether it was printed.
bool print_snapshot_help(struct seq_file *m, struct trace_iterator *iter);
extern const struct file_operations snapshot_fops;
extern const struct file_operations snapshot_raw_fops;
// The raw page reader's operations, shared by "trace_pipe_raw" and "snapshot_raw".
int tracing_buffers_open(struct inode *inode, struct file *filp);
unsigned int tracing_buffers_poll(struct file *filp, struct poll_table_struct *poll_table);
ssize_t tracing_buffers_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos);
int tracing_buffers_release(struct inode *inode, struct file *file);
ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe,
				    size_t len, unsigned int flags);

ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos);
}
