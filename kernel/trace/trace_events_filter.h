// The event filter language: a boolean expression over the fields of one event's record, compiled
// into an array of predicate nodes that form a tree, and evaluated against committed records.
//
// A filter is built and installed under event_mutex and never changes once a probe can see it;
// records are matched on any CPU with preemption disabled and no lock, so a replaced filter is
// freed only after an RCU-sched grace period.
#pragma once
#include <norvo/types.h>
#include <norvo/trace_events.h>

struct trace_seq;

#define MAX_FILTER_PRED 16384
#define MAX_FILTER_STR_VAL 256

// Glob forms of a pattern (shared with the function filter files).
enum regex_type {
	MATCH_FULL = 0,
	MATCH_FRONT_ONLY = 1,
	MATCH_MIDDLE_ONLY = 2,
	MATCH_END_ONLY = 3,
};

enum filter_op_ids {
	OP_OR = 0,
	OP_AND = 1,
	OP_GLOB = 2,
	OP_NE = 3,
	OP_EQ = 4,
	OP_LT = 5,
	OP_LE = 6,
	OP_GT = 7,
	OP_GE = 8,
	OP_BAND = 9,
	OP_NOT = 10,
	OP_NONE = 11,
	OP_OPEN_PAREN = 12,
};

enum {
	FILT_ERR_NONE = 0,
	FILT_ERR_INVALID_OP = 1,
	FILT_ERR_UNBALANCED_PAREN = 2,
	FILT_ERR_TOO_MANY_OPERANDS = 3,
	FILT_ERR_OPERAND_TOO_LONG = 4,
	FILT_ERR_FIELD_NOT_FOUND = 5,
	FILT_ERR_ILLEGAL_FIELD_OP = 6,
	FILT_ERR_ILLEGAL_INTVAL = 7,
	FILT_ERR_BAD_SUBSYS_FILTER = 8,
	FILT_ERR_TOO_MANY_PREDS = 9,
	FILT_ERR_MISSING_FIELD = 10,
	FILT_ERR_INVALID_FILTER = 11,
	FILT_ERR_IP_FIELD_ONLY = 12,
	FILT_ERR_ILLEGAL_NOT_OP = 13,
};

struct regex;
struct filter_pred;

typedef int (*regex_match_func)(char *str, struct regex *r, int len);
typedef int (*filter_pred_fn_t)(struct filter_pred *pred, void *event);

struct regex {
	char pattern[MAX_FILTER_STR_VAL];
	int len;
	int field_len;
	regex_match_func match;
};

// A leaf has left == FILTER_PRED_INVALID. parent carries FILTER_PRED_IS_RIGHT when the node is its
// parent's right child; while the tree is built, index carries FILTER_PRED_FOLD on nodes that may
// be folded, and the mark is gone before the filter is used.
#define FILTER_PRED_INVALID ((unsigned short)-1)
#define FILTER_PRED_IS_RIGHT (1 << 15)
#define FILTER_PRED_FOLD (1 << 15)

struct filter_pred {
	filter_pred_fn_t fn;
	u64 val; // a leaf's value; a folded node's number of ops
	struct regex regex;
	unsigned short *ops; // a folded node's leaves, left to right
	struct ftrace_event_field *field;
	int offset;
	int not_; // "not" is a C++ operator keyword
	int op;
	unsigned short index;
	unsigned short parent;
	unsigned short left;
	unsigned short right;
};

struct event_filter {
	int n_preds;
	int a_preds;
	struct filter_pred *preds;
	struct filter_pred *root; // none until the tree is complete and checked
	char *filter_string;
};

extern "C" {
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_);

int create_event_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
			struct event_filter **filterp);
void free_event_filter(struct event_filter *filter);
int filter_match_preds(struct event_filter *filter, void *rec);

// Called with event_mutex held.
int apply_event_filter(struct ftrace_event_file *file, char *filter_string);
void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s);
// Take event_mutex. `events` is the trace array's list of event files (linked by `list`) that
// dir belongs to.
int apply_subsystem_event_filter_list(struct ftrace_subsystem_dir *dir, struct list_head *events,
				      char *filter_string);
void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s);
}
