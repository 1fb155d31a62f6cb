// What the function-tracing files share among themselves: the record blocks, the address
// hashes, and the installation of a callback's edited hash.
#pragma once
#include <norvo/ftrace.h>
#include <norvo/mutex.h>

struct seq_file;

// The bucket bits of a callback's hashes.
#define FTRACE_HASH_BITS 10

struct ftrace_page {
	struct ftrace_page *next;
	struct dyn_ftrace *records;
	int index;
	int size;
	// The module whose group the block belongs to (null: the image's). A group is released by
	// its owner, not by where its records point, so that a spare or empty block goes too.
	struct module *mod;
};

extern "C" {
extern struct mutex ftrace_lock;

// Under ftrace_lock, or where nothing can add or remove a block.
struct dyn_ftrace *rec_iter_first(struct ftrace_page **pg, int *idx);
struct dyn_ftrace *rec_iter_next(struct ftrace_page **pg, int *idx);
// Changes whenever blocks leave the list: a walk that let go of ftrace_lock may go on from the
// record it stopped at only while this is what it was then.
unsigned long ftrace_blocks_generation(void);

bool ftrace_hash_empty(const struct ftrace_hash *hash);
struct ftrace_hash *alloc_ftrace_hash(int bits);
void free_ftrace_hash(struct ftrace_hash *hash);
int add_hash_entry(struct ftrace_hash *hash, unsigned long ip);
void remove_hash_entry(struct ftrace_hash *hash, unsigned long ip);
struct ftrace_hash *copy_ftrace_hash(struct ftrace_hash *src);
// Under ftrace_lock: the hash's addresses in [start, end) leave it. Without gone they become 0,
// which no record has, and the hash keeps its size: a filter that loses its last function must
// not turn into one that selects all. With gone they are unlinked onto *gone, for
// ftrace_free_entries once no CPU can be reading them (after synchronize_sched).
void ftrace_hash_forget(struct ftrace_hash *hash, unsigned long start, unsigned long end,
			struct ftrace_func_entry **gone);
void ftrace_free_entries(struct ftrace_func_entry *gone);
// Both hashes of a callback: the filter's addresses cleared, the notrace hash's unlinked (an
// empty notrace hash excludes nothing, which is then the truth).
void ftrace_ops_hash_forget(struct ftrace_ops_hash *h, unsigned long start, unsigned long end,
			    struct ftrace_func_entry **gone);
// Under ftrace_lock: the same for every registered callback.
void ftrace_ops_forget_range(unsigned long start, unsigned long end,
			     struct ftrace_func_entry **gone);

// After a module's records went: its function probes go (ftrace_probe.cc), then its code
// [start, end) leaves the filter files' callbacks, the open edits, the graph lists and every
// registered callback (ftrace_filter.cc). Each takes its own locks.
void ftrace_forget_range(unsigned long start, unsigned long end);
void ftrace_release_probes(unsigned long start, unsigned long end);

// The graph tracer's lists, read without a lock at function entry: whether a function at addr
// passes set_graph_function (an empty list passes all), and whether set_graph_notrace names it.
bool ftrace_graph_addr(unsigned long addr);
bool ftrace_graph_notrace_addr(unsigned long addr);

// With ftrace_lock held: makes hash the callback's filter (or notrace) hash and brings the sites
// in line. The previous hash is returned; the caller frees it once no CPU can be reading it
// (after synchronize_sched, outside the lock).
struct ftrace_hash *__ftrace_hash_install(struct ftrace_ops *ops, bool filter,
					  struct ftrace_hash *hash, int *ret);
// The same, taking the lock and freeing the previous hash itself.
int ftrace_hash_install(struct ftrace_ops *ops, bool filter, struct ftrace_hash *hash);

int __register_ftrace_function(struct ftrace_ops *ops);
int __unregister_ftrace_function(struct ftrace_ops *ops);
// Whether any callback is registered (the pid filter's functions then need re-pointing).
bool ftrace_has_callbacks(void);
int ftrace_update_trace_function(void);
// With ftrace_lock held: the callbacks that honour the pid filter call through its check, or
// straight again.
void ftrace_repoint_pid_ops(bool active);

// The function probes, for the listing of set_ftrace_filter (ftrace_probe.cc): under
// ftrace_lock, the n-th probe (n from 0) or null.
struct ftrace_func_probe *ftrace_probe_at(loff_t n);
int ftrace_probe_show(struct seq_file *m, struct ftrace_func_probe *probe);

void ftrace_apply_boot_filters(void);
// Whether a function's name matches a parsed glob (filter_parse_regex's search and type).
bool ftrace_match(const char *str, const char *regex, int len, int type);

// The pid filter (ftrace_filter.cc): the function a callback with FTRACE_OPS_FL_PID calls
// while pids are listed, and whether none is.
bool ftrace_pid_list_empty(void);
void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
		     struct pt_regs *regs);
}

#define for_each_rec(pg, idx, rec) \
	for (rec = rec_iter_first(&pg, &idx); rec; rec = rec_iter_next(&pg, &idx))
