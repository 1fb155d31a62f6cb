// The event filter language: parsing a filter text into postfix order, building the tree of
// predicate nodes for one event, folding runs of one logical operator into flat lists,
// evaluating records against it, and installing filters on event files and whole subsystems.
//
// Building and installing run under event_mutex (or, for a filter nobody can see yet, in its only
// owner). A filter in use is never modified: a new text builds a new filter, its pointer replaces
// the old one, and the old one is freed after synchronize_sched, because filter_match_preds runs
// on any CPU with preemption disabled and takes no lock. Evaluation allocates nothing and does not
// recurse: it walks the tree through the nodes' parent indexes.
#include "trace_events_filter.h"
#include <norvo/trace_seq.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/lockdep.h>
#include <norvo/rcupdate.h>
#include <asm/bitops.h>

struct filter_op {
	int id;
	const char *string;
	int precedence;
};

// Looked up in order up to the "OP_NONE" entry; "(" is only ever pushed by the parser.
static const struct filter_op filter_ops[] = {
	{ OP_OR, "||", 1 },
	{ OP_AND, "&&", 2 },
	{ OP_GLOB, "~", 4 },
	{ OP_NE, "!=", 4 },
	{ OP_EQ, "==", 4 },
	{ OP_LT, "<", 5 },
	{ OP_LE, "<=", 5 },
	{ OP_GT, ">", 5 },
	{ OP_GE, ">=", 5 },
	{ OP_BAND, "&", 6 },
	{ OP_NOT, "!", 6 },
	{ OP_NONE, "OP_NONE", 0 },
	{ OP_OPEN_PAREN, "(", 0 },
};

static const char *const err_text[] = {
	"No error",
	"Invalid operator",
	"Unbalanced parens",
	"Too many operands",
	"Operand too long",
	"Field not found",
	"Illegal operation for field type",
	"Illegal integer value",
	"Couldn't find or set field in one of a subsystem's events",
	"Too many terms in predicate expression",
	"Missing field name and/or value",
	"Meaningless filter expression",
	"Only 'ip' field is supported for function trace",
	"Illegal use of '!'",
};

// ---- leaf tests ----------------------------------------------------------------------------
// Each answers its match XOR the node's not_; a value is read at the field's offset and compared
// with the node's value cut to the field's width.

static int filter_pred_none(struct filter_pred *, void *)
{
	return 0;
}

template <typename T> static inline T field_value(struct filter_pred *pred, void *event)
{
	return *(const T *)((const char *)event + pred->offset);
}

template <typename T> static int filter_pred_equal(struct filter_pred *pred, void *event)
{
	return (field_value<T>(pred, event) == (T)pred->val) ^ pred->not_;
}

template <typename T> static int filter_pred_ordered(struct filter_pred *pred, void *event)
{
	T field = field_value<T>(pred, event);
	T val = (T)pred->val;
	int match;

	switch (pred->op) {
	case OP_LT:
		match = field < val;
		break;
	case OP_LE:
		match = field <= val;
		break;
	case OP_GT:
		match = field > val;
		break;
	case OP_GE:
		match = field >= val;
		break;
	case OP_BAND:
		// A truth value, not the masked bits: it is XORed with not_ below.
		match = (field & val) != 0;
		break;
	default:
		match = 0;
		break;
	}
	return match ^ pred->not_;
}

static constexpr filter_pred_fn_t filter_pred_8 = filter_pred_equal<u8>;
static constexpr filter_pred_fn_t filter_pred_16 = filter_pred_equal<u16>;
static constexpr filter_pred_fn_t filter_pred_32 = filter_pred_equal<u32>;
static constexpr filter_pred_fn_t filter_pred_64 = filter_pred_equal<u64>;
static constexpr filter_pred_fn_t filter_pred_s8 = filter_pred_ordered<s8>;
static constexpr filter_pred_fn_t filter_pred_u8 = filter_pred_ordered<u8>;
static constexpr filter_pred_fn_t filter_pred_s16 = filter_pred_ordered<s16>;
static constexpr filter_pred_fn_t filter_pred_u16 = filter_pred_ordered<u16>;
static constexpr filter_pred_fn_t filter_pred_s32 = filter_pred_ordered<s32>;
static constexpr filter_pred_fn_t filter_pred_u32 = filter_pred_ordered<u32>;
static constexpr filter_pred_fn_t filter_pred_s64 = filter_pred_ordered<s64>;
static constexpr filter_pred_fn_t filter_pred_u64 = filter_pred_ordered<u64>;

// A fixed string: the matcher sees the whole declared size.
static int filter_pred_string(struct filter_pred *pred, void *event)
{
	char *addr = (char *)event + pred->offset;

	return pred->regex.match(addr, &pred->regex, pred->regex.field_len) ^ pred->not_;
}

// A dynamic string: the field is a location word, offset from the record's start in its low half
// and length in its high half.
static int filter_pred_strloc(struct filter_pred *pred, void *event)
{
	u32 str_item = field_value<u32>(pred, event);
	int str_loc = str_item & 0xffff;
	int str_len = str_item >> 16;
	char *addr = (char *)event + str_loc;

	return pred->regex.match(addr, &pred->regex, str_len) ^ pred->not_;
}

// A string behind a pointer; a null pointer (an event that had no text to point at) is the
// empty text.
static int filter_pred_pchar(struct filter_pred *pred, void *event)
{
	char *addr = field_value<char *>(pred, event);
	if (unlikely(!addr))
		addr = (char *)"";
	int len = strlen(addr) + 1;

	return pred->regex.match(addr, &pred->regex, len) ^ pred->not_;
}

// ---- string matchers -----------------------------------------------------------------------
// (str, pattern, len): len bytes at str hold the text, which ends at its first zero or at len.
// The front, middle and end forms look at that text only, never at the bytes after its zero or
// past len: a fixed-size field is mostly zero padding, and an end match taken at the field's
// last byte would never see a shorter text's end.

static int regex_text_len(char *str, int len)
{
	return strnlen(str, len);
}

// Equal texts match: the comparison stops at the first zero.
static int regex_match_full(char *str, struct regex *r, int len)
{
	return strncmp(str, r->pattern, len) == 0;
}

static int regex_match_front(char *str, struct regex *r, int len)
{
	return regex_text_len(str, len) >= r->len && memcmp(str, r->pattern, r->len) == 0;
}

static int regex_match_middle(char *str, struct regex *r, int len)
{
	return strnstr(str, r->pattern, regex_text_len(str, len)) != nullptr;
}

static int regex_match_end(char *str, struct regex *r, int len)
{
	int n = regex_text_len(str, len);

	return n >= r->len && memcmp(str + n - r->len, r->pattern, r->len) == 0;
}

enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_)
{
	enum regex_type type = MATCH_FULL;

	if (buff[0] == '!') {
		*not_ = 1;
		buff++;
		len--;
	} else {
		*not_ = 0;
	}
	*search = buff;
	for (int i = 0; i < len; i++) {
		if (buff[i] != '*')
			continue;
		if (!i) {
			*search = buff + 1;
			type = MATCH_END_ONLY;
			continue;
		}
		// Everything from the second star (or a first one past the start) on is ignored.
		type = type == MATCH_END_ONLY ? MATCH_MIDDLE_ONLY : MATCH_FRONT_ONLY;
		buff[i] = '\0';
		break;
	}
	return type;
}

static void filter_build_regex(struct filter_pred *pred)
{
	struct regex *r = &pred->regex;
	enum regex_type type = MATCH_FULL;
	char *search;
	int not_ = 0;

	if (pred->op == OP_GLOB) {
		type = filter_parse_regex(r->pattern, r->len, &search, &not_);
		r->len = strlen(search);
		memmove(r->pattern, search, r->len + 1);
	}
	switch (type) {
	case MATCH_FULL:
		r->match = regex_match_full;
		break;
	case MATCH_FRONT_ONLY:
		r->match = regex_match_front;
		break;
	case MATCH_MIDDLE_ONLY:
		r->match = regex_match_middle;
		break;
	case MATCH_END_ONLY:
		r->match = regex_match_end;
		break;
	}
	pred->not_ ^= not_;
}

// ---- parsing to postfix --------------------------------------------------------------------
// The stacks and the postfix list are arrays that grow as the text asks; the operands' texts are
// kept one after the other, each with its zero, in one buffer.

struct postfix_elt {
	int op;
	unsigned int operand; // OP_NONE: offset of the operand's text in operands
};

struct filter_parse_state {
	const struct filter_op *ops;
	int *opstack;
	unsigned int n_opstack, a_opstack;
	struct postfix_elt *postfix;
	unsigned int n_postfix, a_postfix;
	char *operands;
	unsigned int n_operands, a_operands;
	int lasterr;
	int lasterr_pos;
	struct {
		const char *string;
		unsigned int cnt;
		unsigned int tail;
	} infix;
	struct {
		char string[MAX_FILTER_STR_VAL];
		int pos;
		unsigned int tail;
	} operand;
};

template <typename T> static int grow_array(T **array, unsigned int *alloc, unsigned int need)
{
	unsigned int n;
	T *bigger;

	if (need <= *alloc)
		return 0;
	n = max(need, max(*alloc * 2, 16u));
	bigger = (T *)krealloc(*array, n * sizeof(T), GFP_KERNEL | __GFP_NOWARN);
	if (!bigger)
		return -ENOMEM;
	*array = bigger;
	*alloc = n;
	return 0;
}

static void parse_error(struct filter_parse_state *ps, int err, int pos)
{
	ps->lasterr = err;
	ps->lasterr_pos = pos;
}

static void parse_init(struct filter_parse_state *ps, const char *infix_string)
{
	memset(ps, 0, sizeof(*ps));
	ps->ops = filter_ops;
	ps->infix.string = infix_string;
	ps->infix.cnt = strlen(infix_string);
}

static void parse_free(struct filter_parse_state *ps)
{
	kfree(ps->opstack);
	kfree(ps->postfix);
	kfree(ps->operands);
	kfree(ps);
}

static char infix_next(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return 0;
	ps->infix.cnt--;
	return ps->infix.string[ps->infix.tail++];
}

static char infix_peek(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return 0;
	return ps->infix.string[ps->infix.tail];
}

static void infix_advance(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return;
	ps->infix.cnt--;
	ps->infix.tail++;
}

static bool is_op_char(struct filter_parse_state *ps, char c)
{
	for (int i = 0; ps->ops[i].id != OP_NONE; i++)
		if (c == ps->ops[i].string[0])
			return true;
	return false;
}

static int lookup_op(struct filter_parse_state *ps, const char *text)
{
	for (int i = 0; ps->ops[i].id != OP_NONE; i++)
		if (!strcmp(text, ps->ops[i].string))
			return ps->ops[i].id;
	return OP_NONE;
}

// A two-character operator is preferred to its first character alone.
static int infix_get_op(struct filter_parse_state *ps, char firstc)
{
	char opstr[3] = { firstc, infix_peek(ps), '\0' };
	int op = lookup_op(ps, opstr);

	if (op != OP_NONE) {
		infix_advance(ps);
		return op;
	}
	opstr[1] = '\0';
	return lookup_op(ps, opstr);
}

static int op_precedence(struct filter_parse_state *ps, int op)
{
	for (int i = 0; ; i++)
		if (ps->ops[i].id == op)
			return ps->ops[i].precedence;
}

static int append_operand_char(struct filter_parse_state *ps, char c)
{
	if (ps->operand.tail == MAX_FILTER_STR_VAL - 1)
		return -EINVAL;
	ps->operand.string[ps->operand.tail++] = c;
	ps->operand.string[ps->operand.tail] = '\0';
	return 0;
}

static int postfix_append_op(struct filter_parse_state *ps, int op)
{
	if (grow_array(&ps->postfix, &ps->a_postfix, ps->n_postfix + 1))
		return -ENOMEM;
	ps->postfix[ps->n_postfix++] = { op, 0 };
	return 0;
}

// Moves a pending operand, if any, to the postfix list.
static int postfix_flush_operand(struct filter_parse_state *ps)
{
	unsigned int len = ps->operand.tail;

	if (!len)
		return 0;
	if (grow_array(&ps->operands, &ps->a_operands, ps->n_operands + len + 1) ||
	    grow_array(&ps->postfix, &ps->a_postfix, ps->n_postfix + 1))
		return -ENOMEM;
	memcpy(ps->operands + ps->n_operands, ps->operand.string, len + 1);
	ps->postfix[ps->n_postfix++] = { OP_NONE, ps->n_operands };
	ps->n_operands += len + 1;
	ps->operand.tail = 0;
	ps->operand.string[0] = '\0';
	return 0;
}

static int opstack_push(struct filter_parse_state *ps, int op)
{
	if (grow_array(&ps->opstack, &ps->a_opstack, ps->n_opstack + 1))
		return -ENOMEM;
	ps->opstack[ps->n_opstack++] = op;
	return 0;
}

static int opstack_pop(struct filter_parse_state *ps)
{
	return ps->n_opstack ? ps->opstack[--ps->n_opstack] : OP_NONE;
}

// Shunting-yard. Blanks outside quotes are skipped without ending an operand; a quoted part is
// taken as it is, operator characters included.
static int filter_parse(struct filter_parse_state *ps)
{
	bool in_string = false;
	int op, top_op;
	char ch;

	while ((ch = infix_next(ps))) {
		if (ch == '"') {
			in_string = !in_string;
			continue;
		}
		if (in_string)
			goto parse_operand;
		if (isspace(ch))
			continue;
		if (is_op_char(ps, ch)) {
			op = infix_get_op(ps, ch);
			if (op == OP_NONE) {
				parse_error(ps, FILT_ERR_INVALID_OP, 0);
				return -EINVAL;
			}
			if (postfix_flush_operand(ps))
				return -ENOMEM;
			while (ps->n_opstack &&
			       op_precedence(ps, ps->opstack[ps->n_opstack - 1]) >= op_precedence(ps, op))
				if (postfix_append_op(ps, opstack_pop(ps)))
					return -ENOMEM;
			if (opstack_push(ps, op))
				return -ENOMEM;
			continue;
		}
		if (ch == '(') {
			if (opstack_push(ps, OP_OPEN_PAREN))
				return -ENOMEM;
			continue;
		}
		if (ch == ')') {
			if (postfix_flush_operand(ps))
				return -ENOMEM;
			while ((top_op = opstack_pop(ps)) != OP_NONE && top_op != OP_OPEN_PAREN)
				if (postfix_append_op(ps, top_op))
					return -ENOMEM;
			if (top_op == OP_NONE) {
				parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
				return -EINVAL;
			}
			continue;
		}
parse_operand:
		if (append_operand_char(ps, ch)) {
			parse_error(ps, FILT_ERR_OPERAND_TOO_LONG, 0);
			return -EINVAL;
		}
	}
	if (postfix_flush_operand(ps))
		return -ENOMEM;
	while ((top_op = opstack_pop(ps)) != OP_NONE) {
		if (top_op == OP_OPEN_PAREN) {
			parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
			return -EINVAL;
		}
		if (postfix_append_op(ps, top_op))
			return -ENOMEM;
	}
	return 0;
}

// ---- walking the tree ----------------------------------------------------------------------

enum move_type {
	MOVE_DOWN = 0,
	MOVE_UP_FROM_LEFT = 1,
	MOVE_UP_FROM_RIGHT = 2,
};

enum walk_return {
	WALK_PRED_ABORT = 0,
	WALK_PRED_PARENT = 1,
	WALK_PRED_DEFAULT = 2,
};

typedef int (*filter_pred_walkcb_t)(enum move_type move, struct filter_pred *pred, int *err,
				    void *data);

static bool pred_is_leaf(const struct filter_pred *pred)
{
	return pred->left == FILTER_PRED_INVALID;
}

static struct filter_pred *get_pred_parent(struct filter_pred *preds, unsigned short index,
					   enum move_type *move)
{
	*move = index & FILTER_PRED_IS_RIGHT ? MOVE_UP_FROM_RIGHT : MOVE_UP_FROM_LEFT;
	return &preds[index & ~FILTER_PRED_IS_RIGHT];
}

// Visits the subtree of root: each node going down, and each inner node again on the way up from
// either child; ends when it is back at root.
static int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root,
			  filter_pred_walkcb_t cb, void *data)
{
	struct filter_pred *pred = root;
	enum move_type move = MOVE_DOWN;

	if (!preds)
		return -EINVAL;
	for (;;) {
		int err = 0;
		int ret = cb(move, pred, &err, data);

		if (ret == WALK_PRED_ABORT)
			return err;
		if (ret != WALK_PRED_PARENT) {
			if (move == MOVE_DOWN && !pred_is_leaf(pred)) {
				pred = &preds[pred->left];
				continue;
			}
			if (move == MOVE_UP_FROM_LEFT) {
				pred = &preds[pred->right];
				move = MOVE_DOWN;
				continue;
			}
		}
		if (pred == root)
			return 0;
		pred = get_pred_parent(preds, pred->parent, &move);
	}
}

struct check_pred_data {
	int count;
	int max;
};

static int check_pred_tree_cb(enum move_type, struct filter_pred *, int *err, void *data)
{
	struct check_pred_data *d = (struct check_pred_data *)data;

	if (WARN_ON(d->count++ > d->max)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	return WALK_PRED_DEFAULT;
}

// A node is visited at most three times (down, and up from each child): more means the links
// form a loop.
static int check_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	struct check_pred_data data = { .count = 0, .max = filter->n_preds * 3 };

	return walk_pred_tree(filter->preds, root, check_pred_tree_cb, &data);
}

static int count_leafs_cb(enum move_type move, struct filter_pred *pred, int *, void *data)
{
	if (move == MOVE_DOWN && pred_is_leaf(pred))
		(*(int *)data)++;
	return WALK_PRED_DEFAULT;
}

static int count_leafs(struct filter_pred *preds, struct filter_pred *root)
{
	int count = 0;

	walk_pred_tree(preds, root, count_leafs_cb, &count);
	return count;
}

struct fold_pred_data {
	struct filter_pred *root;
	int count;
	int children;
};

static int fold_pred_leafs_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
	struct fold_pred_data *d = (struct fold_pred_data *)data;

	if (move != MOVE_DOWN || !pred_is_leaf(pred))
		return WALK_PRED_DEFAULT;
	if (WARN_ON(d->count == d->children)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	pred->index &= ~FILTER_PRED_FOLD;
	d->root->ops[d->count++] = pred->index;
	return WALK_PRED_DEFAULT;
}

static int fold_pred(struct filter_pred *preds, struct filter_pred *root)
{
	struct fold_pred_data data = { .root = root, .count = 0, .children = 0 };

	root->index &= ~FILTER_PRED_FOLD;
	if (pred_is_leaf(root))
		return 0;
	data.children = count_leafs(preds, &preds[root->left]) +
			count_leafs(preds, &preds[root->right]);
	root->ops = (unsigned short *)kcalloc(data.children, sizeof(*root->ops), GFP_KERNEL);
	if (!root->ops)
		return -ENOMEM;
	root->val = data.children;
	return walk_pred_tree(preds, root, fold_pred_leafs_cb, &data);
}

static int fold_pred_tree_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
	if (move != MOVE_DOWN || !(pred->index & FILTER_PRED_FOLD))
		return WALK_PRED_DEFAULT;
	*err = fold_pred((struct filter_pred *)data, pred);
	if (*err)
		return WALK_PRED_ABORT;
	// Everything below is in the list now.
	return WALK_PRED_PARENT;
}

static int fold_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	return walk_pred_tree(filter->preds, root, fold_pred_tree_cb, filter->preds);
}

// ---- evaluation ----------------------------------------------------------------------------

// A folded node: one loop over its leaves, stopping at the first that decides an "||" (true) or
// an "&&" (false).
static int process_ops(struct filter_pred *preds, struct filter_pred *op, void *rec)
{
	int type = op->op == OP_OR;
	int match = 0;

	for (unsigned int i = 0; i < op->val; i++) {
		struct filter_pred *pred = &preds[op->ops[i]];

		match = pred->fn(pred, rec);
		if (!!match == type)
			break;
	}
	return !!match ^ op->not_;
}

int filter_match_preds(struct event_filter *filter, void *rec)
{
	struct filter_pred *preds, *root, *pred;
	enum move_type move = MOVE_DOWN;
	int match = 1;

	if (!filter || !READ_ONCE(filter->n_preds))
		return 1;
	root = rcu_dereference_sched(filter->root);
	if (!root)
		return 1;
	preds = rcu_dereference_sched(filter->preds);
	pred = root;
	for (;;) {
		if (move == MOVE_DOWN) {
			if (pred_is_leaf(pred)) {
				match = pred->fn(pred, rec);
			} else if (pred->ops) {
				match = process_ops(preds, pred, rec);
			} else {
				pred = &preds[pred->left];
				continue;
			}
		} else {
			// Up from the left child with a result that does not decide the node: its
			// right child decides it.
			if (move == MOVE_UP_FROM_LEFT && !!match != (pred->op == OP_OR)) {
				pred = &preds[pred->right];
				move = MOVE_DOWN;
				continue;
			}
			match = !!match ^ pred->not_;
		}
		if (pred == root)
			break;
		pred = get_pred_parent(preds, pred->parent, &move);
	}
	return !!match;
}

// ---- building the tree ---------------------------------------------------------------------

static void __free_preds(struct event_filter *filter)
{
	if (filter->preds) {
		for (int i = 0; i < filter->a_preds; i++)
			kfree(filter->preds[i].ops);
		kfree(filter->preds);
		filter->preds = nullptr;
	}
	filter->root = nullptr;
	filter->a_preds = 0;
	filter->n_preds = 0;
}

static int __alloc_preds(struct event_filter *filter, int n_preds)
{
	if (filter->preds)
		__free_preds(filter);
	// Texts written through the files cannot come near the largest allocation; a longer one
	// from inside the kernel is refused like any other request that does not fit.
	filter->preds = (struct filter_pred *)kcalloc(n_preds, sizeof(*filter->preds),
						      GFP_KERNEL | __GFP_NOWARN);
	if (!filter->preds)
		return -ENOMEM;
	filter->a_preds = n_preds;
	for (int i = 0; i < n_preds; i++)
		filter->preds[i].fn = filter_pred_none;
	return 0;
}

void free_event_filter(struct event_filter *filter)
{
	if (!filter)
		return;
	__free_preds(filter);
	kfree(filter->filter_string);
	kfree(filter);
}

static bool is_string_field(struct ftrace_event_field *field)
{
	return field->filter_type == FILTER_DYN_STRING || field->filter_type == FILTER_STATIC_STRING ||
	       field->filter_type == FILTER_PTR_STRING;
}

static bool is_legal_op(struct ftrace_event_field *field, int op)
{
	if (is_string_field(field))
		return op == OP_EQ || op == OP_NE || op == OP_GLOB;
	return op != OP_GLOB;
}

static filter_pred_fn_t select_comparison_fn(int op, int field_size, int field_is_signed)
{
	static const struct {
		filter_pred_fn_t equal, s, u;
	} by_size[] = {
		{ filter_pred_8, filter_pred_s8, filter_pred_u8 },
		{ filter_pred_16, filter_pred_s16, filter_pred_u16 },
		{ filter_pred_32, filter_pred_s32, filter_pred_u32 },
		{ filter_pred_64, filter_pred_s64, filter_pred_u64 },
	};
	int i;

	switch (field_size) {
	case 1:
		i = 0;
		break;
	case 2:
		i = 1;
		break;
	case 4:
		i = 2;
		break;
	case 8:
		i = 3;
		break;
	default:
		return nullptr;
	}
	if (op == OP_EQ || op == OP_NE)
		return by_size[i].equal;
	return field_is_signed ? by_size[i].s : by_size[i].u;
}

static int init_pred(struct filter_parse_state *ps, struct ftrace_event_field *field,
		     struct filter_pred *pred)
{
	filter_pred_fn_t fn = filter_pred_none;

	pred->offset = field->offset;
	if (!is_legal_op(field, pred->op)) {
		parse_error(ps, FILT_ERR_ILLEGAL_FIELD_OP, 0);
		return -EINVAL;
	}
	if (is_string_field(field)) {
		filter_build_regex(pred);
		if (field->filter_type == FILTER_STATIC_STRING) {
			fn = filter_pred_string;
			pred->regex.field_len = field->size;
		} else if (field->filter_type == FILTER_DYN_STRING) {
			fn = filter_pred_strloc;
		} else {
			fn = filter_pred_pchar;
		}
	} else if (field->filter_type == FILTER_TRACE_FN) {
		// Only translated for the function event's performance filters, never evaluated.
		if (strcmp(field->name, "ip")) {
			parse_error(ps, FILT_ERR_IP_FIELD_ONLY, 0);
			return -EINVAL;
		}
	} else {
		int ret;

		if (field->is_signed) {
			long long val;

			ret = kstrtoll(pred->regex.pattern, 0, &val);
			pred->val = (u64)val;
		} else {
			unsigned long long val;

			ret = kstrtoull(pred->regex.pattern, 0, &val);
			pred->val = val;
		}
		if (ret) {
			parse_error(ps, FILT_ERR_ILLEGAL_INTVAL, 0);
			return -EINVAL;
		}
		fn = select_comparison_fn(pred->op, field->size, field->is_signed);
		if (!fn) {
			parse_error(ps, FILT_ERR_INVALID_OP, 0);
			return -EINVAL;
		}
	}
	if (pred->op == OP_NE)
		pred->not_ ^= 1;
	pred->fn = fn;
	return 0;
}

// Fills *pred for the operator: an "&&" or "||" needs nothing more; a comparison names a field of
// the event and a value for it.
static int create_pred(struct filter_parse_state *ps, struct ftrace_event_call *call, int op,
		       const char *operand1, const char *operand2, struct filter_pred *pred)
{
	struct ftrace_event_field *field;

	memset(pred, 0, sizeof(*pred));
	pred->op = op;
	if (op == OP_AND || op == OP_OR) {
		pred->fn = filter_pred_none;
		return 0;
	}
	if (!operand1 || !operand2) {
		parse_error(ps, FILT_ERR_MISSING_FIELD, 0);
		return -EINVAL;
	}
	field = trace_find_event_field(call, operand1);
	if (!field) {
		parse_error(ps, FILT_ERR_FIELD_NOT_FOUND, 0);
		return -EINVAL;
	}
	// An operand is shorter than the pattern by construction.
	strcpy(pred->regex.pattern, operand2);
	pred->regex.len = strlen(pred->regex.pattern);
	pred->field = field;
	return init_pred(ps, field, pred);
}

struct pred_stack {
	struct filter_pred **preds;
	int index;
};

static bool pred_foldable_child(const struct filter_pred *child, int op)
{
	return (child->index & FILTER_PRED_FOLD) &&
	       ((child->op == op && !child->not_) || pred_is_leaf(child));
}

// Stores the node at the next index and links it to the children it takes off the stack.
static int filter_add_pred(struct event_filter *filter, struct filter_pred *pred,
			   struct pred_stack *stack)
{
	int idx = filter->n_preds;
	struct filter_pred *dest = &filter->preds[idx];
	struct filter_pred *left, *right;

	*dest = *pred;
	dest->index = idx;
	if (dest->op == OP_OR || dest->op == OP_AND) {
		right = stack->index ? stack->preds[--stack->index] : nullptr;
		left = stack->index ? stack->preds[--stack->index] : nullptr;
		if (!left || !right)
			return -EINVAL;
		// Both children leaves or runs of this same operator: the node heads one run.
		if (pred_foldable_child(left, dest->op) && pred_foldable_child(right, dest->op))
			dest->index |= FILTER_PRED_FOLD;
		dest->left = left->index & ~FILTER_PRED_FOLD;
		dest->right = right->index & ~FILTER_PRED_FOLD;
		left->parent = dest->index & ~FILTER_PRED_FOLD;
		right->parent = (dest->index & ~FILTER_PRED_FOLD) | FILTER_PRED_IS_RIGHT;
	} else {
		dest->left = FILTER_PRED_INVALID;
		dest->index |= FILTER_PRED_FOLD;
	}
	filter->n_preds++;
	stack->preds[stack->index++] = dest;
	return 0;
}

static int count_preds(struct filter_parse_state *ps)
{
	int n = 0;

	for (unsigned int i = 0; i < ps->n_postfix; i++)
		if (ps->postfix[i].op != OP_NONE)
			n++;
	return n;
}

// Every comparison needs its operands and the logical operators must join all of them into one
// expression.
static int check_preds(struct filter_parse_state *ps)
{
	int n_normal_preds = 0, n_logical_preds = 0;
	int cnt = 0;

	for (unsigned int i = 0; i < ps->n_postfix; i++) {
		int op = ps->postfix[i].op;

		if (op == OP_NONE) {
			cnt++;
			continue;
		}
		if (op == OP_AND || op == OP_OR) {
			n_logical_preds++;
			cnt--;
			continue;
		}
		if (op != OP_NOT)
			cnt--;
		n_normal_preds++;
		if (cnt < 0)
			break;
	}
	if (cnt != 1 || !n_normal_preds || n_logical_preds >= n_normal_preds) {
		parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
		return -EINVAL;
	}
	return 0;
}

// With dry_run only checks that the postfix list makes a tree for this event (filter unused);
// otherwise builds that tree into filter and sets its root once it has been checked and folded.
static int replace_preds(struct ftrace_event_call *call, struct event_filter *filter,
			 struct filter_parse_state *ps, bool dry_run)
{
	const char *operand1 = nullptr, *operand2 = nullptr;
	struct pred_stack stack = { nullptr, 0 };
	struct filter_pred pred, *root;
	int n_preds, err;

	n_preds = count_preds(ps);
	if (n_preds >= MAX_FILTER_PRED) {
		parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
		return -ENOSPC;
	}
	err = check_preds(ps);
	if (err)
		return err;
	if (!dry_run) {
		stack.preds = (struct filter_pred **)kcalloc(n_preds + 1, sizeof(*stack.preds),
							     GFP_KERNEL | __GFP_NOWARN);
		if (!stack.preds)
			return -ENOMEM;
		err = __alloc_preds(filter, n_preds);
		if (err)
			goto fail;
	}

	n_preds = 0;
	for (unsigned int i = 0; i < ps->n_postfix; i++) {
		struct postfix_elt *elt = &ps->postfix[i];

		if (elt->op == OP_NONE) {
			const char *operand = ps->operands + elt->operand;

			if (!operand1) {
				operand1 = operand;
			} else if (!operand2) {
				operand2 = operand;
			} else {
				parse_error(ps, FILT_ERR_TOO_MANY_OPERANDS, 0);
				err = -EINVAL;
				goto fail;
			}
			continue;
		}
		if (elt->op == OP_NOT) {
			if (!n_preds || operand1 || operand2) {
				parse_error(ps, FILT_ERR_ILLEGAL_NOT_OP, 0);
				err = -EINVAL;
				goto fail;
			}
			if (!dry_run)
				filter->preds[n_preds - 1].not_ ^= 1;
			continue;
		}
		if (WARN_ON(n_preds++ == MAX_FILTER_PRED)) {
			parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
			err = -ENOSPC;
			goto fail;
		}
		err = create_pred(ps, call, elt->op, operand1, operand2, &pred);
		if (err)
			goto fail;
		if (!dry_run) {
			err = filter_add_pred(filter, &pred, &stack);
			if (err)
				goto fail;
		}
		operand1 = operand2 = nullptr;
	}

	if (!dry_run) {
		err = -EINVAL;
		if (!stack.index)
			goto fail;
		root = stack.preds[--stack.index];
		if (WARN_ON(stack.index))
			goto fail;
		err = check_pred_tree(filter, root);
		if (err)
			goto fail;
		err = fold_pred_tree(filter, root);
		if (err)
			goto fail;
		// Published only once it is whole: a reader that sees it sees all of it.
		smp_store_release(&filter->root, root);
	}
	err = 0;
fail:
	kfree(stack.preds);
	return err;
}

// ---- filter texts and error reports --------------------------------------------------------

static struct event_filter *__alloc_filter(void)
{
	return (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
}

static int replace_filter_string(struct event_filter *filter, const char *filter_string)
{
	kfree(filter->filter_string);
	filter->filter_string = kstrdup(filter_string, GFP_KERNEL);
	return filter->filter_string ? 0 : -ENOMEM;
}

static void remove_filter_string(struct event_filter *filter)
{
	if (!filter)
		return;
	kfree(filter->filter_string);
	filter->filter_string = nullptr;
}

// The report: a line holding a caret under the error's position (always the start), then the
// message. Without memory the text stays as it was.
static void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter)
{
	char *report;

	if (!filter->filter_string)
		return;
	report = kasprintf(GFP_KERNEL, "%s\n%*s^\nparse_error: %s\n", filter->filter_string,
			   ps->lasterr_pos, "", err_text[ps->lasterr]);
	if (!report)
		return;
	kfree(filter->filter_string);
	filter->filter_string = report;
}

// Makes the filter record and parses the text; the record is kept whatever the parse says.
static int create_filter_start(char *filter_str, bool set_str, struct filter_parse_state **psp,
			       struct event_filter **filterp)
{
	struct filter_parse_state *ps;
	struct event_filter *filter;
	int err = 0;

	filter = __alloc_filter();
	if (filter && set_str)
		err = replace_filter_string(filter, filter_str);
	ps = (struct filter_parse_state *)kmalloc(sizeof(*ps), GFP_KERNEL);
	if (!filter || !ps || err) {
		kfree(ps);
		free_event_filter(filter);
		return -ENOMEM;
	}
	*filterp = filter;
	*psp = ps;
	parse_init(ps, filter_str);
	err = filter_parse(ps);
	if (err && set_str)
		append_filter_err(ps, filter);
	return err;
}

int create_event_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
			struct event_filter **filterp)
{
	struct filter_parse_state *ps = nullptr;
	struct event_filter *filter = nullptr;
	int err;

	err = create_filter_start(filter_str, set_str, &ps, &filter);
	if (!err) {
		err = replace_preds(call, filter, ps, false);
		if (err && set_str)
			append_filter_err(ps, filter);
	}
	if (ps)
		parse_free(ps);
	*filterp = filter;
	return err;
}

// ---- installing filters on events ----------------------------------------------------------
// An event whose call carries its filter shares it among all trace arrays; every other event has
// one per file. The filtered flag says whether the commit path consults it.

static bool uses_call_filter(struct ftrace_event_file *file)
{
	return file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER;
}

static struct event_filter *event_filter(struct ftrace_event_file *file)
{
	return uses_call_filter(file) ? file->event_call->filter : file->filter;
}

static void event_set_filter(struct ftrace_event_file *file, struct event_filter *filter)
{
	if (uses_call_filter(file))
		rcu_assign_pointer(file->event_call->filter, filter);
	else
		rcu_assign_pointer(file->filter, filter);
}

static void event_clear_filter(struct ftrace_event_file *file)
{
	event_set_filter(file, nullptr);
}

// Call flags change only under event_mutex; probes read the word as a whole.
static void call_flags_change(struct ftrace_event_call *call, int set, int clear)
{
	WRITE_ONCE(call->flags, (call->flags & ~clear) | set);
}

static void event_set_filtered_flag(struct ftrace_event_file *file)
{
	if (uses_call_filter(file))
		call_flags_change(file->event_call, TRACE_EVENT_FL_FILTERED, 0);
	else
		set_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

static void filter_disable(struct ftrace_event_file *file)
{
	if (uses_call_filter(file))
		call_flags_change(file->event_call, 0, TRACE_EVENT_FL_FILTERED);
	else
		clear_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

static void event_set_no_set_filter_flag(struct ftrace_event_file *file, bool no_set)
{
	if (uses_call_filter(file))
		call_flags_change(file->event_call, no_set ? TRACE_EVENT_FL_NO_SET_FILTER : 0,
				  no_set ? 0 : TRACE_EVENT_FL_NO_SET_FILTER);
	else if (no_set)
		set_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
	else
		clear_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
}

static bool event_no_set_filter_flag(struct ftrace_event_file *file)
{
	if (uses_call_filter(file))
		return file->event_call->flags & TRACE_EVENT_FL_NO_SET_FILTER;
	return file->flags & FTRACE_EVENT_FL_NO_SET_FILTER;
}

// "0" removes the filter. Any other text replaces it, even when the text is wrong: the event is
// then unfiltered and its filter reads back as the text with the error report.
int apply_event_filter(struct ftrace_event_file *file, char *filter_string)
{
	struct event_filter *filter, *old;
	int err;

	lockdep_assert_held(&event_mutex);
	if (!strcmp(strim(filter_string), "0")) {
		filter_disable(file);
		filter = event_filter(file);
		if (!filter)
			return 0;
		event_clear_filter(file);
		synchronize_sched();
		free_event_filter(filter);
		return 0;
	}

	err = create_event_filter(file->event_call, filter_string, true, &filter);
	if (!filter)
		return err;
	old = event_filter(file);
	if (!err)
		event_set_filtered_flag(file);
	else
		filter_disable(file);
	event_set_filter(file, filter);
	if (old) {
		synchronize_sched();
		free_event_filter(old);
	}
	return err;
}

void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s)
{
	struct event_filter *filter;

	lockdep_assert_held(&event_mutex);
	filter = event_filter(file);
	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "none\n");
}

// ---- subsystem filters ---------------------------------------------------------------------

static void filter_free_subsystem_preds(struct ftrace_subsystem_dir *dir, struct list_head *events)
{
	struct ftrace_event_file *file;

	list_for_each_entry(file, events, list) {
		if (file->system != dir)
			continue;
		filter_disable(file);
		remove_filter_string(event_filter(file));
	}
}

static void filter_free_subsystem_filters(struct ftrace_subsystem_dir *dir,
					  struct list_head *events)
{
	struct ftrace_event_file *file;

	list_for_each_entry(file, events, list) {
		if (file->system != dir)
			continue;
		free_event_filter(event_filter(file));
		event_clear_filter(file);
	}
}

struct filter_list {
	struct list_head list;
	struct event_filter *filter;
};

static void free_filter_list(struct list_head *filter_list, bool free_filters)
{
	struct filter_list *item, *tmp;

	list_for_each_entry_safe(item, tmp, filter_list, list) {
		if (free_filters)
			free_event_filter(item->filter);
		list_del(&item->list);
		kfree(item);
	}
}

// Installs the parsed text on every event of the subsystem that has the fields it names; the
// others keep their filters and are marked so that the subsystem's report can name them.
static int replace_system_preds(struct ftrace_subsystem_dir *dir, struct list_head *events,
				struct filter_parse_state *ps, char *filter_string)
{
	struct ftrace_event_file *file;
	LIST_HEAD(filter_list);
	bool fail = true;
	int err;

	list_for_each_entry(file, events, list) {
		if (file->system != dir)
			continue;
		err = replace_preds(file->event_call, nullptr, ps, true);
		event_set_no_set_filter_flag(file, err != 0);
	}

	list_for_each_entry(file, events, list) {
		struct filter_list *item;
		struct event_filter *filter;

		if (file->system != dir || event_no_set_filter_flag(file))
			continue;
		item = (struct filter_list *)kzalloc(sizeof(*item), GFP_KERNEL);
		if (!item)
			goto fail_mem;
		list_add_tail(&item->list, &filter_list);
		item->filter = __alloc_filter();
		if (!item->filter)
			goto fail_mem;
		filter = item->filter;
		if (replace_filter_string(filter, filter_string))
			goto fail_mem;
		err = replace_preds(file->event_call, filter, ps, false);
		if (err) {
			filter_disable(file);
			parse_error(ps, FILT_ERR_BAD_SUBSYS_FILTER, 0);
			append_filter_err(ps, filter);
		} else {
			event_set_filtered_flag(file);
		}
		// Installed even when it failed; the old one is what the list frees.
		item->filter = event_filter(file);
		event_set_filter(file, filter);
		fail = false;
	}

	if (fail) {
		free_filter_list(&filter_list, false);
		parse_error(ps, FILT_ERR_BAD_SUBSYS_FILTER, 0);
		return -EINVAL;
	}
	synchronize_sched();
	free_filter_list(&filter_list, true);
	return 0;

fail_mem:
	if (!fail)
		synchronize_sched();
	free_filter_list(&filter_list, true);
	return -ENOMEM;
}

static int create_system_filter(struct ftrace_subsystem_dir *dir, struct list_head *events,
				char *filter_str, struct event_filter **filterp)
{
	struct filter_parse_state *ps = nullptr;
	struct event_filter *filter = nullptr;
	int err;

	err = create_filter_start(filter_str, true, &ps, &filter);
	if (!err) {
		err = replace_system_preds(dir, events, ps, filter_str);
		if (!err) {
			// The subsystem's file shows its banner again; the events show the text.
			remove_filter_string(filter);
		} else {
			append_filter_err(ps, filter);
		}
	}
	if (ps)
		parse_free(ps);
	*filterp = filter;
	return err;
}

int apply_subsystem_event_filter_list(struct ftrace_subsystem_dir *dir, struct list_head *events,
				      char *filter_string)
{
	struct event_subsystem *system = dir->subsystem;
	struct event_filter *filter;
	int err = 0;

	mutex_lock(&event_mutex);
	if (!dir->nr_events) {
		err = -ENODEV;
		goto out_unlock;
	}
	if (!strcmp(strim(filter_string), "0")) {
		filter_free_subsystem_preds(dir, events);
		remove_filter_string(system->filter);
		filter = system->filter;
		system->filter = nullptr;
		synchronize_sched();
		filter_free_subsystem_filters(dir, events);
		free_event_filter(filter);
		goto out_unlock;
	}
	err = create_system_filter(dir, events, filter_string, &filter);
	if (filter) {
		// No event uses the subsystem's record: it needs no grace period.
		free_event_filter(system->filter);
		system->filter = filter;
	}
out_unlock:
	mutex_unlock(&event_mutex);
	return err;
}

void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s)
{
	struct event_filter *filter;

	mutex_lock(&event_mutex);
	filter = system->filter;
	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "### global filter ###\n"
				  "# Use this to set filters for multiple events.\n"
				  "# Only events with the given fields will be affected.\n"
				  "# If no events are modified, an error message will be displayed here\n");
	mutex_unlock(&event_mutex);
}
