// The rule record on the wire and the kernel form of audit rules.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/uidgid.h>
#include <norvo/mutex.h>

// Filter lists.
#define AUDIT_FILTER_USER 0x00
#define AUDIT_FILTER_TASK 0x01
#define AUDIT_FILTER_ENTRY 0x02
#define AUDIT_FILTER_WATCH 0x03
#define AUDIT_FILTER_EXIT 0x04
#define AUDIT_FILTER_TYPE 0x05
#define AUDIT_NR_FILTERS 6
#define AUDIT_FILTER_PREPEND 0x10

// Actions.
#define AUDIT_NEVER 0
#define AUDIT_POSSIBLE 1
#define AUDIT_ALWAYS 2

#define AUDIT_MAX_FIELDS 64
#define AUDIT_MAX_KEY_LEN 256
#define AUDIT_BITMASK_SIZE 64
#define AUDIT_WORD(nr) ((u32)((nr) / 32))
#define AUDIT_BIT(nr) (1u << ((nr) - AUDIT_WORD(nr) * 32))
#define AUDIT_SYSCALL_CLASSES 16
#define AUDIT_INODE_BUCKETS 32
#define AUDIT_UID_UNSET 4294967295u

// Field types.
#define AUDIT_PID 0
#define AUDIT_UID 1
#define AUDIT_EUID 2
#define AUDIT_SUID 3
#define AUDIT_FSUID 4
#define AUDIT_GID 5
#define AUDIT_EGID 6
#define AUDIT_SGID 7
#define AUDIT_FSGID 8
#define AUDIT_LOGINUID 9
#define AUDIT_PERS 10
#define AUDIT_ARCH 11
#define AUDIT_MSGTYPE 12
#define AUDIT_SUBJ_USER 13
#define AUDIT_SUBJ_ROLE 14
#define AUDIT_SUBJ_TYPE 15
#define AUDIT_SUBJ_SEN 16
#define AUDIT_SUBJ_CLR 17
#define AUDIT_PPID 18
#define AUDIT_OBJ_USER 19
#define AUDIT_OBJ_ROLE 20
#define AUDIT_OBJ_TYPE 21
#define AUDIT_OBJ_LEV_LOW 22
#define AUDIT_OBJ_LEV_HIGH 23
#define AUDIT_LOGINUID_SET 24
#define AUDIT_DEVMAJOR 100
#define AUDIT_DEVMINOR 101
#define AUDIT_INODE 102
#define AUDIT_EXIT 103
#define AUDIT_SUCCESS 104
#define AUDIT_WATCH 105
#define AUDIT_PERM 106
#define AUDIT_DIR 107
#define AUDIT_FILETYPE 108
#define AUDIT_OBJ_UID 109
#define AUDIT_OBJ_GID 110
#define AUDIT_FIELD_COMPARE 111
#define AUDIT_MAX_FIELD_COMPARE 25
#define AUDIT_ARG0 200
#define AUDIT_ARG1 201
#define AUDIT_ARG2 202
#define AUDIT_ARG3 203
#define AUDIT_FILTERKEY 210

// Operator codes on the wire.
#define AUDIT_BIT_MASK 0x08000000u
#define AUDIT_LESS_THAN 0x10000000u
#define AUDIT_GREATER_THAN 0x20000000u
#define AUDIT_NOT_EQUAL 0x30000000u
#define AUDIT_EQUAL 0x40000000u
#define AUDIT_BIT_TEST 0x48000000u
#define AUDIT_LESS_THAN_OR_EQUAL 0x50000000u
#define AUDIT_GREATER_THAN_OR_EQUAL 0x60000000u

// Operator indices.
enum {
	Audit_equal,
	Audit_not_equal,
	Audit_bitmask,
	Audit_bittest,
	Audit_lt,
	Audit_gt,
	Audit_le,
	Audit_ge,
	Audit_bad
};

struct audit_rule_data {
	u32 flags;
	u32 action;
	u32 field_count;
	u32 mask[AUDIT_BITMASK_SIZE];
	u32 fields[AUDIT_MAX_FIELDS];
	u32 values[AUDIT_MAX_FIELDS];
	u32 fieldflags[AUDIT_MAX_FIELDS];
	u32 buflen;
	char buf[];
};
static_assert(sizeof(struct audit_rule_data) == 1040);
static_assert(__builtin_offsetof(struct audit_rule_data, fields) == 268);
static_assert(__builtin_offsetof(struct audit_rule_data, fieldflags) == 780);

struct audit_field {
	u32 type;
	union {
		u32 val;
		kuid_t uid;
		kgid_t gid;
	};
	char *lsm_str; // a label field's text; no module compiles it
	u32 op;
};

// A rule converted from the old "login uid unset" form, listed back in that form.
#define AUDIT_LOGINUID_LEGACY 0x1

struct audit_krule {
	u32 pflags;
	u32 flags;
	u32 listnr;
	u32 action;
	u32 mask[AUDIT_BITMASK_SIZE];
	u32 buflen;
	u32 field_count;
	char *filterkey;
	struct audit_field *fields;
	struct audit_field *arch_f;
	struct audit_field *inode_f;
	struct audit_watch *watch; // a path watch, or none
	struct audit_tree *tree; // a directory tree, set once the tree is tagged
	struct list_head rlist; // in the watch's or tree's rules
	struct list_head list; // in the listing list
	u64 prio;
};

struct audit_entry {
	struct list_head list; // in the matching list
	struct rcu_head rcu;
	struct audit_krule rule;
};

extern "C" {
extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
extern int audit_n_rules;
extern int audit_signals;
int audit_register_class(int cls, unsigned int *list);
int audit_match_class(int cls, unsigned syscall);
int audit_comparator(u32 left, u32 op, u32 right);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
void audit_free_rule(struct audit_entry *e);
void audit_free_rule_rcu(struct rcu_head *head);
// Takes a stored rule off its matching and listing lists and frees it after a grace period.
void audit_kill_rule(struct audit_entry *e);
// A copy of a stored rule with its own strings and a reference on its watch; NULL without memory.
struct audit_entry *audit_dupe_rule(struct audit_krule *old);
// Compares the last component of a path with a name; 0 when equal.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);
extern struct mutex audit_filter_mutex;

// The notification group of watches or trees; none, the failure reported, when it cannot be made
// (their rules are then refused).
struct fsnotify_group;
struct fsnotify_ops;
struct fsnotify_group *audit_notify_group(const struct fsnotify_ops *ops, const char *failure);

// Path watches: the watch of a rule follows its path's inode through creations and removals.
struct audit_watch;
struct inode;
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op);
int audit_add_watch(struct audit_krule *krule, struct list_head **list);
void audit_remove_watch_rule(struct audit_krule *krule);
char *audit_watch_path(struct audit_watch *watch);
int audit_watch_compare(struct audit_watch *watch, unsigned long ino, u32 dev);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);
// The bucket a watch's rules sit in.
unsigned long audit_watch_inode(struct audit_watch *watch);

// Directory trees: every mount below a path is tagged with a chunk the path walks collect.
struct audit_tree;
struct audit_chunk;
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op);
int audit_add_tree_rule(struct audit_krule *rule);
int audit_remove_tree_rule(struct audit_krule *rule);
const char *audit_tree_path(struct audit_tree *tree);
void audit_put_tree(struct audit_tree *tree);
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
void audit_put_chunk(struct audit_chunk *chunk);
bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree);
// Live trees: while there are none, path walks collect nothing.
extern int audit_n_trees;

// The current call's judgement by the inode rules, before a watch's rules change under it.
void audit_filter_current_inodes(void);
}
