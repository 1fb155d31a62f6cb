// Audit filter rules: the rule record's validation and kernel form, the six lists with their
// priorities, the add, delete and list messages, the system-call classes, and the two filters
// that run outside system calls (user messages and record-type exclusion).
#define pr_fmt(fmt) "auditfilter: " fmt
#include "audit.h"
#include "audit_rule.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/mutex.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/namei.h>
#include <norvo/netlink.h>
#include <net/netlink.h>

extern "C" {

// Rule messages are turned into checked audit_entry records and linked into lists that the user
// and type filters walk under RCU. audit_rule_change builds the entry, then adds it or uses it as
// a template to find the stored rule to delete; both change lists and counters under
// audit_filter_mutex. A stored rule sits on two lists, one for matching and one for listing, and a
// removed one is freed only through call_rcu. audit_rules_init must run before any list is used,
// and a class must be registered before a rule naming it is built, because class bits are expanded
// just once.
struct list_head audit_filter_list[AUDIT_NR_FILTERS];
// Holds the stored rules through audit_krule.list, by filter number and in insertion order. It is
// walked under audit_filter_mutex, so it needs no RCU primitives.
static struct list_head audit_rules_list[AUDIT_NR_FILTERS];
// Exit rules with an inode test live here instead of in audit_filter_list; see audit_rule_list for
// the bucket choice.
struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
DEFINE_MUTEX(audit_filter_mutex);
// Counts stored rules outside the user and type lists. audit_add_rule and audit_kill_rule must
// apply the same condition, or the count drifts.
int audit_n_rules;
// Counts stored rules whose mask covers a signal-class call, as decided by audit_match_signal.
int audit_signals;
// The two counters start crossed and are stepped before use: the first appended exit rule gets
// 2^63 - 2, the first prepended one 2^63 - 1. From there they move apart, so a prepended rule
// outranks the appended ones and no two exit rules share a value.
static u64 prio_low = ~0ULL / 2;
static u64 prio_high = ~0ULL / 2 - 1;

// One bitmap of system calls per class, NULL until registered. A slot is written once, after its
// bitmap is complete, and is not replaced afterwards.
static u32 *classes[AUDIT_SYSCALL_CLASSES];

// Indexed by the kernel operator number. audit_to_op searches it for the wire value and
// audit_krule_to_data indexes it to go back, so one table serves both directions.
static const u32 audit_ops[] = {
	[Audit_equal] = AUDIT_EQUAL,	   [Audit_not_equal] = AUDIT_NOT_EQUAL,
	[Audit_bitmask] = AUDIT_BIT_MASK, [Audit_bittest] = AUDIT_BIT_TEST,
	[Audit_lt] = AUDIT_LESS_THAN,	   [Audit_gt] = AUDIT_GREATER_THAN,
	[Audit_le] = AUDIT_LESS_THAN_OR_EQUAL, [Audit_ge] = AUDIT_GREATER_THAN_OR_EQUAL,
};

// An operator that is not in the table runs the loop to its end and yields Audit_bad, which
// callers must test before using the result as an index.
static u32 audit_to_op(u32 op)
{
	u32 n;

	for (n = Audit_equal; n < Audit_bad && audit_ops[n] != op; n++)
		;
	return n;
}

// The list ends with ~0u. The bitmap is published in classes only after the whole list has been
// accepted, so a failure leaves the class unregistered.
int audit_register_class(int cls, unsigned int *list)
{
	u32 *p = (u32 *)kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	// A class can be registered once; a second attempt gets -EINVAL and the first bitmap stays.
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls]) {
		kfree(p);
		return -EINVAL;
	}
	for (; *list != ~0u; list++) {
		// The top AUDIT_SYSCALL_CLASSES bit positions of a rule mask name classes, not calls.
		// Refusing them here means that expanding one class in audit_data_to_entry cannot switch
		// on another.
		if (*list >= AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES) {
			kfree(p);
			return -EINVAL;
		}
		p[AUDIT_WORD(*list)] |= AUDIT_BIT(*list);
	}
	classes[cls] = p;
	return 0;
}

// Returns the raw mask bit, so test for nonzero rather than for 1. An out-of-range call or an
// unregistered class counts as no match.
int audit_match_class(int cls, unsigned syscall)
{
	if (unlikely(syscall >= AUDIT_BITMASK_SIZE * 32))
		return 0;
	if (unlikely(cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls]))
		return 0;
	return classes[cls][AUDIT_WORD(syscall)] & AUDIT_BIT(syscall);
}

// True when the rule mask and the class share at least one call; cls must already be in range.
static bool audit_match_class_bits(int cls, const u32 *mask)
{
	if (!classes[cls])
		return false;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		if (mask[i] & classes[cls][i])
			return true;
	return false;
}

static bool audit_match_signal(const struct audit_krule *rule)
{
	// Without an arch field the rule is not tied to one call table, so the neighbouring class is
	// tried as well.
	if (!rule->arch_f)
		return audit_match_class_bits(AUDIT_CLASS_SIGNAL, rule->mask) ||
		       audit_match_class_bits(AUDIT_CLASS_SIGNAL + 1, rule->mask);
	return audit_match_class_bits(AUDIT_CLASS_SIGNAL, rule->mask);
}

// Both sides are compared as unsigned, so a negative value passed in ranks above the small
// positive ones: -1 becomes 0xffffffff and is greater than 5.
int audit_comparator(u32 left, u32 op, u32 right)
{
	switch (op) {
	case Audit_equal:
		return left == right;
	case Audit_not_equal:
		return left != right;
	case Audit_lt:
		return left < right;
	case Audit_le:
		return left <= right;
	case Audit_gt:
		return left > right;
	case Audit_ge:
		return left >= right;
	// Bitmask asks for any common bit, bittest for all bits of right. With left 6 and right 3 the
	// common part is 2, so bitmask matches and bittest does not.
	case Audit_bitmask:
		return (left & right) != 0;
	case Audit_bittest:
		return (left & right) == right;
	default:
		return 0;
	}
}

int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
	return audit_comparator(__kuid_val(left), op, __kuid_val(right));
}

int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
	return audit_comparator(__kgid_val(left), op, __kgid_val(right));
}

// Takes len bytes from the front of the message's string area and returns a terminated copy the
// caller must free. The cursor and the remaining count move only on success: with 10 bytes left, a
// string of 4 leaves 6.
char *audit_unpack_string(char **bufp, size_t *remain, size_t len)
{
	char *str;

	// Strings lie back to back without terminators, so the length from the message is the only
	// bound and must fit in what is left. Empty strings are refused.
	if (!*bufp || len == 0 || len > *remain)
		return (char *)ERR_PTR(-EINVAL);
	if (len > PATH_MAX)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	str = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!str)
		return (char *)ERR_PTR(-ENOMEM);
	memcpy(str, *bufp, len);
	str[len] = 0;
	*bufp += len;
	*remain -= len;
	return str;
}

// Returns the length of the part before the last component, its slash included. "/etc/passwd"
// gives 5, "/etc/" gives 1, and "passwd", having no slash, gives 0.
int parent_len(const char *path)
{
	int plen;
	const char *p;

	plen = (int)strlen(path);
	if (plen == 0)
		return plen;
	// Trailing slashes do not end the parent part.
	p = path + plen - 1;
	// Both loops stop at the first character, so a path made only of slashes does not run off the
	// front.
	while (*p == '/' && p > path)
		p--;
	while (*p != '/' && p > path)
		p--;
	if (*p == '/')
		p++;
	return (int)(p - path);
}

// ---- the kernel form ----

void audit_free_rule(struct audit_entry *e)
{
	if (!e)
		return;
	if (e->rule.watch)
		audit_put_watch(e->rule.watch);
	if (e->rule.tree)
		audit_put_tree(e->rule.tree);
	// Fields that never got a label hold NULL from the zeroed allocation, which kfree ignores.
	for (u32 i = 0; i < e->rule.field_count && e->rule.fields; i++)
		kfree(e->rule.fields[i].lsm_str);
	kfree(e->rule.fields);
	kfree(e->rule.filterkey);
	kfree(e);
}

void audit_free_rule_rcu(struct rcu_head *head)
{
	audit_free_rule(container_of(head, struct audit_entry, rcu));
}

// The entry starts zeroed, with field_count still 0; the caller raises it as fields become valid.
static struct audit_entry *audit_init_entry(u32 field_count)
{
	struct audit_entry *entry = (struct audit_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);

	if (!entry)
		return NULL;
	// A rule without fields is legal, so room for one is allocated to keep the array real.
	entry->rule.fields = (struct audit_field *)kcalloc(field_count ? field_count : 1,
							   sizeof(struct audit_field), GFP_KERNEL);
	if (!entry->rule.fields) {
		kfree(entry);
		return NULL;
	}
	return entry;
}

static bool is_uid_field(u32 type)
{
	return (type >= AUDIT_UID && type <= AUDIT_FSUID) || type == AUDIT_LOGINUID ||
	       type == AUDIT_OBJ_UID;
}

static bool is_gid_field(u32 type)
{
	return (type >= AUDIT_GID && type <= AUDIT_FSGID) || type == AUDIT_OBJ_GID;
}

static bool is_lsm_field(u32 type)
{
	return (type >= AUDIT_SUBJ_USER && type <= AUDIT_SUBJ_CLR) ||
	       (type >= AUDIT_OBJ_USER && type <= AUDIT_OBJ_LEV_HIGH);
}

// The table of where each field type is accepted, with which operators and values.
static int audit_field_valid(const struct audit_entry *entry, const struct audit_field *f)
{
	switch (f->type) {
	case AUDIT_MSGTYPE:
		if (entry->rule.listnr != AUDIT_FILTER_TYPE && entry->rule.listnr != AUDIT_FILTER_USER)
			return -EINVAL;
		break;
	}
	switch (f->type) {
	case AUDIT_PID:
	case AUDIT_UID:
	case AUDIT_EUID:
	case AUDIT_SUID:
	case AUDIT_FSUID:
	case AUDIT_GID:
	case AUDIT_EGID:
	case AUDIT_SGID:
	case AUDIT_FSGID:
	case AUDIT_LOGINUID:
	case AUDIT_PERS:
	case AUDIT_MSGTYPE:
	case AUDIT_PPID:
	case AUDIT_DEVMAJOR:
	case AUDIT_DEVMINOR:
	case AUDIT_EXIT:
	case AUDIT_SUCCESS:
	case AUDIT_INODE:
	case AUDIT_OBJ_UID:
	case AUDIT_OBJ_GID:
		// Plain numbers may be compared for equality or order but not bit by bit.
		if (f->op == Audit_bitmask || f->op == Audit_bittest)
			return -EINVAL;
		break;
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
	case AUDIT_WATCH:
	case AUDIT_DIR:
	case AUDIT_FILTERKEY:
		break;
	// The value is a yes or no, so only 0 and 1 pass; the case then shares the arch rule that only
	// equal and not-equal make sense.
	case AUDIT_LOGINUID_SET:
		if (f->val > 1)
			return -EINVAL;
		// fall through
	case AUDIT_ARCH:
		if (f->op != Audit_not_equal && f->op != Audit_equal)
			return -EINVAL;
		break;
	case AUDIT_PERM:
		// Four permission bits exist, so values 0 to 15 pass and 16 is refused.
		if (f->val & ~15u)
			return -EINVAL;
		break;
	case AUDIT_FILETYPE:
		if (f->val & ~S_IFMT)
			return -EINVAL;
		break;
	case AUDIT_FIELD_COMPARE:
		if (f->val > AUDIT_MAX_FIELD_COMPARE)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	// Inode numbers have no useful order, so the range operators allowed by the shared case above
	// are taken away again.
	if (f->type == AUDIT_INODE && (f->op != Audit_equal && f->op != Audit_not_equal))
		return -EINVAL;
	return 0;
}

// Builds the kernel form of a rule message; an error pointer when it is refused.
static struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz)
{
	// The flags word carries both the list number and the prepend request; they are split here and
	// stored separately.
	u32 listnr = data->flags & ~AUDIT_FILTER_PREPEND;
	struct audit_entry *entry;
	char *bufp = (char *)data->buf;
	// The caller must pass at least the fixed header: the subtraction is unsigned and a smaller
	// size would wrap.
	size_t remain = datasz - sizeof(struct audit_rule_data);
	int err = -EINVAL;

	switch (listnr) {
	case AUDIT_FILTER_USER:
	case AUDIT_FILTER_TYPE:
	case AUDIT_FILTER_TASK:
	case AUDIT_FILTER_EXIT:
		break;
	case AUDIT_FILTER_ENTRY:
		// With the action checks further down, this leaves AUDIT_NEVER as the only action for an
		// entry-list rule.
		if (data->action == AUDIT_ALWAYS)
			return (struct audit_entry *)ERR_PTR(-EINVAL);
		break;
	default:
		return (struct audit_entry *)ERR_PTR(-EINVAL);
	}
	if (data->action == AUDIT_POSSIBLE) {
		pr_err("AUDIT_POSSIBLE is deprecated\n");
		return (struct audit_entry *)ERR_PTR(-EINVAL);
	}
	if (data->action != AUDIT_NEVER && data->action != AUDIT_ALWAYS)
		return (struct audit_entry *)ERR_PTR(-EINVAL);
	// The bound must be checked before the loop below, which uses the count to index the message's
	// fixed arrays.
	if (data->field_count > AUDIT_MAX_FIELDS)
		return (struct audit_entry *)ERR_PTR(-EINVAL);

	entry = audit_init_entry(data->field_count);
	if (!entry)
		return (struct audit_entry *)ERR_PTR(-ENOMEM);
	entry->rule.flags = data->flags & AUDIT_FILTER_PREPEND;
	entry->rule.listnr = listnr;
	entry->rule.action = data->action;
	memcpy(entry->rule.mask, data->mask, sizeof(entry->rule.mask));
	// Class bits stand for whole classes of calls.
	for (int i = 0; i < AUDIT_SYSCALL_CLASSES; i++) {
		// Class 0 is the last bit of the mask, class 1 the one before it, and so on downwards. The
		// bit is cleared even when the class is not registered, so it does not linger as a call
		// number.
		int bit = AUDIT_BITMASK_SIZE * 32 - i - 1;
		u32 *p = &entry->rule.mask[AUDIT_WORD(bit)];

		if (!(*p & AUDIT_BIT(bit)))
			continue;
		*p &= ~AUDIT_BIT(bit);
		if (classes[i])
			for (int j = 0; j < AUDIT_BITMASK_SIZE; j++)
				entry->rule.mask[j] |= classes[i][j];
	}

	for (u32 i = 0; i < data->field_count; i++) {
		struct audit_field *f = &entry->rule.fields[i];
		char *str;

		// Raised one step at a time so that audit_free_rule, on failure, covers exactly the fields
		// reached so far.
		entry->rule.field_count = i + 1;
		f->op = audit_to_op(data->fieldflags[i]);
		if (f->op == Audit_bad)
			goto fail;
		f->type = data->fields[i];
		f->val = data->values[i];
		// The old form of "login uid unset".
		if (f->type == AUDIT_LOGINUID && f->val == AUDIT_UID_UNSET) {
			f->type = AUDIT_LOGINUID_SET;
			f->val = 0;
			entry->rule.pflags |= AUDIT_LOGINUID_LEGACY;
		}
		err = audit_field_valid(entry, f);
		if (err)
			goto fail;
		err = -EINVAL;
		if (is_uid_field(f->type)) {
			// Ids are read in the sender's user namespace; one with no mapping there refuses the
			// rule.
			f->uid = make_kuid(current_user_ns(), f->val);
			if (!uid_valid(f->uid))
				goto fail;
		} else if (is_gid_field(f->type)) {
			f->gid = make_kgid(current_user_ns(), f->val);
			if (!gid_valid(f->gid))
				goto fail;
		} else if (f->type == AUDIT_ARCH) {
			// Points into the rule's own field array, so audit_dupe_rule has to aim it at the
			// copy.
			entry->rule.arch_f = f;
		} else if (is_lsm_field(f->type)) {
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str))
				goto fail;
			// The running total of string bytes sizes the buffer in audit_krule_to_data.
			entry->rule.buflen += f->val;
			f->lsm_str = str;
			// No security module compiles labels: the field is kept and never matches.
			pr_warn("audit rule for LSM '%s' is invalid\n", str);
		} else if (f->type == AUDIT_WATCH || f->type == AUDIT_DIR) {
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto fail;
			}
			if (f->type == AUDIT_WATCH)
				err = audit_to_watch(&entry->rule, str, (int)f->val, f->op);
			else
				err = audit_make_tree(&entry->rule, str, f->op);
			// A tree keeps its own copy of the path; a watch takes this one.
			if (err || f->type == AUDIT_DIR)
				kfree(str);
			if (err)
				goto fail;
			entry->rule.buflen += f->val;
		} else if (f->type == AUDIT_INODE) {
			// An inode test decides which hash bucket holds the rule, so there can be one at most,
			// on the exit list only, and not after a watch or tree.
			if (entry->rule.listnr != AUDIT_FILTER_EXIT || entry->rule.inode_f ||
			    entry->rule.watch || entry->rule.tree)
				goto fail;
			entry->rule.inode_f = f;
		} else if (f->type == AUDIT_FILTERKEY) {
			// The rule has a single filterkey pointer, so a second key is refused instead of
			// leaking the first.
			if (entry->rule.filterkey || f->val > AUDIT_MAX_KEY_LEN)
				goto fail;
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str))
				goto fail;
			entry->rule.buflen += f->val;
			entry->rule.filterkey = str;
		}
	}
	// "Not this inode" matches nearly every inode and cannot be served from one bucket, so the
	// rule goes on the ordinary exit list.
	if (entry->rule.inode_f && entry->rule.inode_f->op == Audit_not_equal)
		entry->rule.inode_f = NULL;
	return entry;
fail:
	// A watch made for the rule has its first reference besides the rule's.
	if (entry->rule.watch)
		audit_put_watch(entry->rule.watch);
	audit_free_rule(entry);
	return (struct audit_entry *)ERR_PTR(err);
}

// 0 when the rules are equal.
static int audit_compare_rule(const struct audit_krule *a, const struct audit_krule *b)
{
	if (a->flags != b->flags || a->pflags != b->pflags || a->listnr != b->listnr ||
	    a->action != b->action || a->field_count != b->field_count)
		return 1;
	for (u32 i = 0; i < a->field_count; i++) {
		const struct audit_field *fa = &a->fields[i], *fb = &b->fields[i];

		if (fa->type != fb->type || fa->op != fb->op)
			return 1;
		if (is_lsm_field(fa->type)) {
			if (strcmp(fa->lsm_str, fb->lsm_str))
				return 1;
		} else if (fa->type == AUDIT_FILTERKEY) {
			if (strcmp(a->filterkey, b->filterkey))
				return 1;
		} else if (fa->type == AUDIT_WATCH) {
			if (strcmp(audit_watch_path(a->watch), audit_watch_path(b->watch)))
				return 1;
		} else if (fa->type == AUDIT_DIR) {
			if (strcmp(audit_tree_path(a->tree), audit_tree_path(b->tree)))
				return 1;
		} else if (fa->val != fb->val) {
			return 1;
		}
	}
	// The masks were expanded when the rules were built, so a rule naming a class equals one
	// listing the same calls singly.
	return memcmp(a->mask, b->mask, sizeof(a->mask)) != 0;
}

static struct list_head *audit_rule_list(const struct audit_krule *r)
{
	// Inodes n and n + AUDIT_INODE_BUCKETS share a bucket, so landing in it does not prove a
	// match.
	if (r->inode_f)
		return &audit_inode_hash[r->inode_f->val % AUDIT_INODE_BUCKETS];
	return &audit_filter_list[r->listnr];
}

// A watch's rules sit in the bucket of whatever inode the path has now: they are looked for in
// every bucket.
static struct audit_entry *audit_find_rule(const struct audit_entry *entry, struct list_head *list)
{
	struct audit_entry *e;

	if (entry->rule.watch) {
		for (int h = 0; h < AUDIT_INODE_BUCKETS; h++)
			list_for_each_entry(e, &audit_inode_hash[h], list)
				if (!audit_compare_rule(&entry->rule, &e->rule))
					return e;
		return NULL;
	}
	list_for_each_entry(e, list, list)
		if (!audit_compare_rule(&entry->rule, &e->rule))
			return e;
	return NULL;
}

static int audit_add_rule(struct audit_entry *entry)
{
	struct list_head *list = audit_rule_list(&entry->rule);
	struct audit_watch *watch = entry->rule.watch;
	int err;

	// The duplicate search and the insertion stay under one lock, so two equal requests cannot
	// both find nothing and both insert.
	mutex_lock(&audit_filter_mutex);
	if (audit_find_rule(entry, list)) {
		mutex_unlock(&audit_filter_mutex);
		if (watch)
			audit_put_watch(watch); // its first reference: the watch is not kept
		return -EEXIST;
	}
	if (watch) {
		// The list is passed by address because the watch code may choose another one; the
		// insertion below uses whatever it is left pointing at.
		err = audit_add_watch(&entry->rule, &list);
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			audit_put_watch(watch);
			return err;
		}
	}
	if (entry->rule.tree) {
		// Everything that can fail comes before the entry is linked, so no reader sees a rule that
		// is then withdrawn.
		err = audit_add_tree_rule(&entry->rule);
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	}
	// Exit rules are spread over the exit list and the inode buckets, where position alone cannot
	// order them, so each carries a number. It is set before the rule becomes visible to readers.
	if (entry->rule.listnr == AUDIT_FILTER_EXIT)
		entry->rule.prio = entry->rule.flags & AUDIT_FILTER_PREPEND ? ++prio_high : --prio_low;
	else
		entry->rule.prio = ~0ULL;
	if (entry->rule.flags & AUDIT_FILTER_PREPEND) {
		list_add(&entry->rule.list, &audit_rules_list[entry->rule.listnr]);
		list_add_rcu(&entry->list, list);
		// Prepending is a placement request, not part of the rule's identity, so it is not stored.
		entry->rule.flags &= ~AUDIT_FILTER_PREPEND;
	} else {
		list_add_tail(&entry->rule.list, &audit_rules_list[entry->rule.listnr]);
		list_add_tail_rcu(&entry->list, list);
	}
	if (entry->rule.listnr != AUDIT_FILTER_USER && entry->rule.listnr != AUDIT_FILTER_TYPE)
		audit_n_rules++;
	if (audit_match_signal(&entry->rule))
		audit_signals++;
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

// The entry passed in only describes the rule to remove; the stored one, e, is what gets unlinked.
// The caller still owns and frees the request.
static int audit_del_rule(struct audit_entry *entry)
{
	struct list_head *list = audit_rule_list(&entry->rule);
	struct audit_entry *e;

	// The request's rule was read with its prepend flag; stored rules have it cleared.
	entry->rule.flags &= ~AUDIT_FILTER_PREPEND;
	mutex_lock(&audit_filter_mutex);
	e = audit_find_rule(entry, list);
	// The request's watch was never attached: its first reference goes with it.
	if (entry->rule.watch)
		audit_put_watch(entry->rule.watch);
	if (!e) {
		mutex_unlock(&audit_filter_mutex);
		return -ENOENT;
	}
	// The watch or tree must let go of the rule while it is still intact, before audit_kill_rule
	// hands it over to be freed.
	if (e->rule.watch)
		audit_remove_watch_rule(&e->rule);
	if (e->rule.tree)
		audit_remove_tree_rule(&e->rule);
	audit_kill_rule(e);
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

// Call with audit_filter_mutex held. The entry belongs to RCU afterwards and must not be touched
// by the caller.
void audit_kill_rule(struct audit_entry *e)
{
	if (e->rule.listnr != AUDIT_FILTER_USER && e->rule.listnr != AUDIT_FILTER_TYPE)
		audit_n_rules--;
	if (audit_match_signal(&e->rule))
		audit_signals--;
	list_del_rcu(&e->list);
	list_del(&e->rule.list);
	// A filter that entered before the unlinking may still be on this entry, so freeing waits for
	// such readers to finish.
	call_rcu(&e->rcu, audit_free_rule_rcu);
}

// Returns an unlinked copy with the same priority, so it can take the old rule's place in the
// order. The caller must link it or free it.
struct audit_entry *audit_dupe_rule(struct audit_krule *old)
{
	struct audit_entry *entry = audit_init_entry(old->field_count);
	struct audit_krule *n;

	if (!entry)
		return NULL;
	n = &entry->rule;
	n->pflags = old->pflags;
	n->flags = old->flags;
	n->listnr = old->listnr;
	n->action = old->action;
	memcpy(n->mask, old->mask, sizeof(n->mask));
	n->buflen = old->buflen;
	n->prio = old->prio;
	n->field_count = old->field_count;
	memcpy(n->fields, old->fields, sizeof(struct audit_field) * old->field_count);
	for (u32 i = 0; i < n->field_count; i++) {
		struct audit_field *f = &n->fields[i];

		f->lsm_str = NULL;
		if (old->fields[i].lsm_str) {
			// Each rule frees its own labels, so the two cannot share a string.
			f->lsm_str = kstrdup(old->fields[i].lsm_str, GFP_KERNEL);
			if (!f->lsm_str)
				goto fail;
		}
		// The shortcut pointers must lead into the new array, because the old one goes away with
		// the old rule.
		if (old->arch_f == &old->fields[i])
			n->arch_f = f;
		if (old->inode_f == &old->fields[i])
			n->inode_f = f;
	}
	if (old->filterkey) {
		n->filterkey = kstrdup(old->filterkey, GFP_KERNEL);
		if (!n->filterkey)
			goto fail;
	}
	// Only watch rules are copied, and those have no tree.
	if (old->watch) {
		// The copy needs its own reference, since audit_free_rule drops one for each rule.
		audit_get_watch(old->watch);
		n->watch = old->watch;
	}
	return entry;
fail:
	audit_free_rule(entry);
	return NULL;
}

// Returns 0 when dname is the last component of path. A negative parentlen asks for it to be
// worked out here: "/etc/passwd" has 11 characters and a parent part of 5, so only a 6-character
// name goes on to the comparison.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
	int dlen = (int)strlen(dname), pathlen = (int)strlen(path);

	if (parentlen < 0)
		parentlen = parent_len(path);
	if (pathlen - parentlen != dlen)
		return 1;
	return strncmp(path + parentlen, dname, (size_t)dlen);
}

// A rule change still stands when auditing is off or no buffer is available; it just goes
// unlogged.
static void audit_log_rule_change(const char *action, const struct audit_krule *rule, int res)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "auid=%u ses=%u", from_kuid(&init_user_ns, current->loginuid),
			 current->sessionid);
	audit_log_task_context(ab);
	audit_log_format(ab, " op=");
	audit_log_string(ab, action);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=%d", rule->listnr, res);
	audit_log_end(ab);
}

int audit_rule_change(int type, u32, int, void *data, size_t datasz)
{
	struct audit_entry *entry = audit_data_to_entry((const struct audit_rule_data *)data, datasz);
	int err;

	if (IS_ERR(entry))
		return (int)PTR_ERR(entry);
	// Any type other than AUDIT_ADD_RULE takes the delete branch.
	if (type == AUDIT_ADD_RULE) {
		err = audit_add_rule(entry);
		audit_log_rule_change("add_rule", &entry->rule, !err);
		// After a successful add the lists own the entry, so it is freed here only on failure.
		if (err)
			audit_free_rule(entry);
	} else {
		err = audit_del_rule(entry);
		audit_log_rule_change("remove_rule", &entry->rule, !err);
		// Freed whatever the outcome, and only after the log line has read its key and list.
		audit_free_rule(entry);
	}
	return err;
}

// The wire form of a stored rule, strings appended.
static struct audit_rule_data *audit_krule_to_data(const struct audit_krule *krule)
{
	struct audit_rule_data *data;
	char *bufp;

	// buflen was summed from the lengths in the original message, so the strings copied below fit.
	// They are written without terminators, each length going into the field's value.
	data = (struct audit_rule_data *)kzalloc(sizeof(*data) + krule->buflen, GFP_KERNEL);
	if (!data)
		return NULL;
	bufp = data->buf;
	// The list number alone goes back, as stored rules have lost their prepend flag.
	data->flags = krule->listnr;
	data->action = krule->action;
	data->field_count = krule->field_count;
	for (u32 i = 0; i < krule->field_count; i++) {
		const struct audit_field *f = &krule->fields[i];

		data->fields[i] = f->type;
		data->fieldflags[i] = audit_ops[f->op];
		if (is_lsm_field(f->type)) {
			size_t n = strlen(f->lsm_str);

			memcpy(bufp, f->lsm_str, n);
			bufp += n;
			data->values[i] = (u32)n;
			data->buflen += (u32)n;
		} else if (f->type == AUDIT_WATCH || f->type == AUDIT_DIR) {
			const char *path = f->type == AUDIT_WATCH ? audit_watch_path(krule->watch) :
								    audit_tree_path(krule->tree);
			size_t n = strlen(path);

			memcpy(bufp, path, n);
			bufp += n;
			data->values[i] = (u32)n;
			data->buflen += (u32)n;
		} else if (f->type == AUDIT_FILTERKEY) {
			size_t n = strlen(krule->filterkey);

			memcpy(bufp, krule->filterkey, n);
			bufp += n;
			data->values[i] = (u32)n;
			data->buflen += (u32)n;
		} else if (f->type == AUDIT_LOGINUID_SET && (krule->pflags & AUDIT_LOGINUID_LEGACY) &&
			   !f->val) {
			data->fields[i] = AUDIT_LOGINUID;
			data->values[i] = AUDIT_UID_UNSET;
		} else {
			data->values[i] = f->val;
		}
	}
	memcpy(data->mask, krule->mask, sizeof(data->mask));
	return data;
}

int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
	struct audit_reply_list *dest = audit_reply_list_new(request_skb);
	u32 portid;
	struct sk_buff *skb;

	if (!dest)
		return -ENOMEM;
	portid = audit_reply_list_portid(dest);
	// Held across the whole walk, so the reply shows one consistent state of the rules.
	mutex_lock(&audit_filter_mutex);
	for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
		struct audit_krule *r;

		list_for_each_entry(r, &audit_rules_list[i], list) {
			struct audit_rule_data *data = audit_krule_to_data(r);

			// Running out of memory ends only the current list; the walk goes on with the next
			// filter.
			if (!data)
				break;
			skb = audit_make_reply(portid, seq, AUDIT_LIST_RULES, 0, 1, data,
					       (int)(sizeof(*data) + data->buflen));
			if (skb)
				skb_queue_tail(audit_reply_list_queue(dest), skb);
			kfree(data);
		}
	}
	mutex_unlock(&audit_filter_mutex);
	// An empty message with the done argument set closes the multi-part reply, even when there are
	// no rules.
	skb = audit_make_reply(portid, seq, AUDIT_LIST_RULES, 1, 1, NULL, 0);
	if (skb)
		skb_queue_tail(audit_reply_list_queue(dest), skb);
	return audit_send_list(dest);
}

// ---- filters outside system calls ----

static int audit_filter_user_rules(const struct audit_krule *rule, int type)
{
	for (u32 i = 0; i < rule->field_count; i++) {
		const struct audit_field *f = &rule->fields[i];
		int result = 0;

		switch (f->type) {
		case AUDIT_PID:
			result = audit_comparator((u32)task_pid_vnr(current), f->op, f->val);
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(current_uid(), f->op, f->uid);
			break;
		case AUDIT_GID:
			result = audit_gid_comparator(current_gid(), f->op, f->gid);
			break;
		case AUDIT_LOGINUID:
			result = audit_uid_comparator(current->loginuid, f->op, f->uid);
			break;
		case AUDIT_LOGINUID_SET:
			// uid_valid gives 0 or 1, the same two values that validation allows in the rule.
			result = audit_comparator(uid_valid(current->loginuid), f->op, f->val);
			break;
		case AUDIT_MSGTYPE:
			result = audit_comparator((u32)type, f->op, f->val);
			break;
		default:
			// Labels never compile without a security module; other fields do not
			// apply to user messages.
			result = 0;
			break;
		}
		if (!result)
			return 0;
	}
	return 1;
}

int audit_filter_user(int type)
{
	struct audit_entry *e;
	// A message that no rule matches is kept; otherwise the first match in list order decides, and
	// AUDIT_NEVER gives 0.
	int ret = 1;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_USER], list) {
		if (audit_filter_user_rules(&e->rule, type)) {
			ret = e->rule.action == AUDIT_ALWAYS;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// True means records of this type are to be dropped. Any matching rule is enough, and its action
// is not consulted.
bool audit_filter_type(int type)
{
	struct audit_entry *e;
	bool result = false;

	rcu_read_lock();
	if (list_empty(&audit_filter_list[AUDIT_FILTER_TYPE]))
		goto unlock;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TYPE], list) {
		int seen = 0;
		bool all = true;

		for (u32 i = 0; i < e->rule.field_count; i++) {
			const struct audit_field *f = &e->rule.fields[i];

			if (f->type != AUDIT_MSGTYPE)
				continue;
			seen++;
			all &= audit_comparator((u32)type, f->op, f->val) != 0;
		}
		// Requiring at least one message-type field keeps a rule without any from excluding every
		// type.
		if (seen && all) {
			result = true;
			break;
		}
	}
unlock:
	rcu_read_unlock();
	return result;
}

// An empty list head points to itself; one left zeroed would send the first walk or insertion
// through a null pointer.
void audit_rules_init(void)
{
	for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
		INIT_LIST_HEAD(&audit_filter_list[i]);
		INIT_LIST_HEAD(&audit_rules_list[i]);
	}
	for (int i = 0; i < AUDIT_INODE_BUCKETS; i++)
		INIT_LIST_HEAD(&audit_inode_hash[i]);
}
}
