// Function tracing: the records of the profiling hook's call sites, their rewriting between a
// no-op and a call into the entry stubs, and the callbacks the stubs call.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/list.h>

struct module;
struct pt_regs;
struct ftrace_ops;
struct ftrace_hash;
struct trace_array;
struct seq_file;

#define MCOUNT_INSN_SIZE 5

typedef void (*ftrace_func_t)(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			      struct pt_regs *regs);

// One call site. The low bits of flags count the callbacks that want it; the high bits tell
// what the code holds now.
struct dyn_ftrace {
	unsigned long ip;
	unsigned long flags;
};
static_assert(sizeof(struct dyn_ftrace) == 8);

enum {
	FTRACE_FL_ENABLED = 1UL << 31,
	FTRACE_FL_REGS = 1UL << 30,
	FTRACE_FL_REGS_EN = 1UL << 29,
	FTRACE_FL_TRAMP = 1UL << 28,
	FTRACE_FL_TRAMP_EN = 1UL << 27,
	FTRACE_FL_IPMODIFY = 1UL << 26,
	// Being rewritten by the update under way.
	FTRACE_FL_MODIFIED = 1UL << 25,
};
#define FTRACE_REF_MAX_SHIFT 25
#define FTRACE_FL_BITS 7
#define FTRACE_REF_MAX ((1UL << FTRACE_REF_MAX_SHIFT) - 1)
#define ftrace_rec_count(rec) ((rec)->flags & ~(~0UL << FTRACE_REF_MAX_SHIFT))

enum {
	FTRACE_UPDATE_CALLS = 1,
	FTRACE_DISABLE_CALLS = 2,
	FTRACE_UPDATE_TRACE_FUNC = 4,
	FTRACE_START_FUNC_RET = 8,
	FTRACE_STOP_FUNC_RET = 16,
};

enum {
	FTRACE_UPDATE_IGNORE,
	FTRACE_UPDATE_MAKE_CALL,
	FTRACE_UPDATE_MODIFY_CALL,
	FTRACE_UPDATE_MAKE_NOP,
};

enum {
	FTRACE_OPS_FL_ENABLED = 1 << 0,
	FTRACE_OPS_FL_DYNAMIC = 1 << 1,
	FTRACE_OPS_FL_CONTROL = 1 << 2,
	FTRACE_OPS_FL_SAVE_REGS = 1 << 3,
	FTRACE_OPS_FL_SAVE_REGS_IF_SUPPORTED = 1 << 4,
	FTRACE_OPS_FL_RECURSION_SAFE = 1 << 5,
	FTRACE_OPS_FL_STUB = 1 << 6,
	FTRACE_OPS_FL_INITIALIZED = 1 << 7,
	FTRACE_OPS_FL_DELETED = 1 << 8,
	FTRACE_OPS_FL_ADDING = 1 << 9,
	FTRACE_OPS_FL_REMOVING = 1 << 10,
	FTRACE_OPS_FL_MODIFYING = 1 << 11,
	FTRACE_OPS_FL_ALLOC_TRAMP = 1 << 12,
	FTRACE_OPS_FL_IPMODIFY = 1 << 13,
	FTRACE_OPS_FL_PID = 1 << 14,
};

// A set of function addresses: the selection of a callback.
struct ftrace_func_entry {
	struct ftrace_func_entry *next;
	unsigned long ip;
};
struct ftrace_hash {
	unsigned long size_bits;
	struct ftrace_func_entry **buckets;
	unsigned long count;
};

struct ftrace_ops_hash {
	struct ftrace_hash *notrace_hash;
	struct ftrace_hash *filter_hash;
};

// A registered callback. func_hash points at local_hash unless the callback shares another's.
struct ftrace_ops {
	ftrace_func_t func;
	struct ftrace_ops *next;
	unsigned long flags;
	void *private_data;
	ftrace_func_t saved_func;
	struct ftrace_ops_hash local_hash;
	struct ftrace_ops_hash *func_hash;
	unsigned long trampoline;
};

extern "C" {
// The entry stubs (arch/x86/kernel/ftrace_32.S).
void mcount(void);
void ftrace_caller(void);
void ftrace_call(void);
void ftrace_graph_call(void);
void ftrace_stub(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
		 struct pt_regs *regs);
extern struct ftrace_ops *function_trace_op;

extern int ftrace_enabled;
extern int ftrace_disabled;
extern unsigned long ftrace_update_tot_cnt;
extern u64 ftrace_update_time;
extern ftrace_func_t ftrace_trace_function;
extern struct ftrace_ops global_ops;
// The image's call-site table: start-up data, freed once its records are made.
extern unsigned long __start_mcount_loc[], __stop_mcount_loc[];

void ftrace_init(void);
void ftrace_module_init(struct module *mod);
void ftrace_release_mod(struct module *mod);
unsigned long ftrace_location_range(unsigned long start, unsigned long end);
unsigned long ftrace_location(unsigned long ip);
int ftrace_text_reserved(const void *start, const void *end);
void ftrace_kill(void);
int ftrace_is_dead(void);
void ftrace_bug(int failed, struct dyn_ftrace *rec);
unsigned long ftrace_total_records(void);
struct ftrace_rec_iter;
struct ftrace_rec_iter *ftrace_rec_iter_start(void);
struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter);
struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter);

// The architecture's rewriting of one site or stub call; 0 or a negative error.
int ftrace_make_nop(struct module *mod, struct dyn_ftrace *rec, unsigned long addr);
int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr);
int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr);
int ftrace_update_ftrace_func(ftrace_func_t func);
void ftrace_replace_modified(void);
// A breakpoint met at a site while ftrace_replace_modified works: 1 if it was one (the site is
// skipped).
int ftrace_int3_handler(struct pt_regs *regs);
int ftrace_dyn_arch_init(void);
const unsigned char *ftrace_nop_replace(void);
const unsigned char *ftrace_call_replace(unsigned long ip, unsigned long addr);

int register_ftrace_function(struct ftrace_ops *ops);
int unregister_ftrace_function(struct ftrace_ops *ops);
void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			  struct pt_regs *regs);
int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset);
int ftrace_set_notrace_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset);
void ftrace_free_filter(struct ftrace_ops *ops);
struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip);

void ftrace_init_global_array_ops(struct trace_array *tr);
void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func);
void ftrace_reset_array_ops(struct trace_array *tr);
void ftrace_create_root_files(void);
// The handler of kernel.ftrace_enabled: off turns every site back into a no-op, on restores the
// sites the started callbacks want.
struct ctl_table;
int ftrace_enable_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);
}

#define TSK_TRACE_FL_TRACE_BIT 0

// A command of set_ftrace_filter, written pattern:name[:parameter].
struct ftrace_func_command {
	struct list_head list;
	const char *name;
	int (*func)(struct ftrace_hash *hash, char *func, char *cmd, char *params, int enable);
};

// An action run at the entry of each function a probe was made on; data points at the probe's
// private word.
struct ftrace_probe_ops {
	void (*func)(unsigned long ip, unsigned long parent_ip, void **data);
	int (*init)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	void (*free)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	int (*print)(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data);
};

struct ftrace_func_probe {
	struct hlist_node node;
	struct ftrace_probe_ops *ops;
	unsigned long flags;
	unsigned long ip;
	void *data;
	struct list_head free_list;
};

extern "C" {
int register_ftrace_command(struct ftrace_func_command *cmd);
int unregister_ftrace_command(struct ftrace_func_command *cmd);
int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data);
void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops);
int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data);
// Takes one from a probe's count word: false when it is 0; -1 (unlimited) is never taken from.
bool ftrace_probe_take(void **data);

struct dentry;
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent);
void ftrace_destroy_filter_files(struct ftrace_ops *ops);
// An instance's own callback and filter files; nothing for the top array.
int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent);
void ftrace_destroy_function_files(struct trace_array *tr);
int ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable);
}

// Per-task guard bits against a callback recursing through a traced function it calls. Each
// group has one bit per context (NMI, hard interrupt, soft interrupt, task), so an interrupt that
// arrives inside a callback is still traced.
enum {
	TRACE_BUFFER_BIT = 0,
	TRACE_FTRACE_BIT = 4,
	TRACE_INTERNAL_BIT = 8,
	TRACE_CONTROL_BIT = 12,
	TRACE_FTRACE_START = TRACE_FTRACE_BIT,
	TRACE_FTRACE_MAX = 255,
	TRACE_LIST_START = TRACE_INTERNAL_BIT,
	TRACE_LIST_MAX = 0xfff,
};
#define TRACE_CONTEXT_MASK 0xfff

// Returns a token for trace_clear_recursion (0 when an outer level already guards the path and
// no bit was taken), or -1 on recursion.
extern "C" {
int trace_test_and_set_recursion(int start, int max);
void trace_clear_recursion(int token);
}
