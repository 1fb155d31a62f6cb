// The event filter language against synthetic records: one event whose fields cover every width,
// signedness and string kind, four records that tell the operators apart, the parse errors with
// their reports, the limits, short-circuit evaluation, and filters installed on event files and
// on a subsystem.
#include <norvo/ktest.h>
#include <norvo/trace_events.h>
#include <norvo/trace_seq.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/mutex.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/preempt.h>
#include <norvo/err.h>
#include "trace_events_filter.h"

// ---- fixture -------------------------------------------------------------------------------

// The record header's layout comes first, as in every event.
struct filter_rec {
	u16 common_type;
	u8 common_flags;
	u8 common_preempt_count;
	s32 common_pid;
	s8 f_s8;
	u8 f_u8;
	s16 f_s16;
	u16 f_u16;
	s32 f_s32;
	u32 f_u32;
	s64 f_s64;
	u64 f_u64;
	char comm[16];
	u32 name; // location of the text in data
	const char *ptr;
	unsigned long ip;
	unsigned long addr;
	u8 wide[16];
	char data[24];
};

#define REC_FIELD(type, member, is_signed, filter_type)                                        \
	{ type, #member, (int)offsetof(struct filter_rec, member),                               \
	  (int)sizeof(((struct filter_rec *)nullptr)->member), is_signed, filter_type }

static const struct {
	const char *type;
	const char *name;
	int offset;
	int size;
	int is_signed;
	int filter_type;
} rec_fields[] = {
	REC_FIELD("s8", f_s8, 1, FILTER_OTHER),
	REC_FIELD("u8", f_u8, 0, FILTER_OTHER),
	REC_FIELD("s16", f_s16, 1, FILTER_OTHER),
	REC_FIELD("u16", f_u16, 0, FILTER_OTHER),
	REC_FIELD("s32", f_s32, 1, FILTER_OTHER),
	REC_FIELD("u32", f_u32, 0, FILTER_OTHER),
	REC_FIELD("s64", f_s64, 1, FILTER_OTHER),
	REC_FIELD("u64", f_u64, 0, FILTER_OTHER),
	REC_FIELD("char[16]", comm, 0, FILTER_OTHER),
	REC_FIELD("__data_loc char[]", name, 0, FILTER_OTHER),
	REC_FIELD("const char *", ptr, 0, FILTER_PTR_STRING),
	REC_FIELD("unsigned long", ip, 0, FILTER_TRACE_FN),
	REC_FIELD("unsigned long", addr, 0, FILTER_TRACE_FN),
	REC_FIELD("u128", wide, 0, FILTER_OTHER),
};

static struct ftrace_event_class rec_class = { .system = "filter_test" };
static struct ftrace_event_call rec_call = { .class_ = &rec_class };
// Another event of the same subsystem, whose record has only the text field "comm".
static struct ftrace_event_class other_class = { .system = "filter_test" };
static struct ftrace_event_call other_call = { .class_ = &other_class };

// The registry defines the common fields at start-up; until it does, the first case here does.
static int fixture_setup(void)
{
	int err;

	if (list_empty(&ftrace_common_fields)) {
		err = trace_define_common_fields();
		if (err)
			return err;
	}
	INIT_LIST_HEAD(&rec_class.fields);
	INIT_LIST_HEAD(&other_class.fields);
	for (const auto &f : rec_fields) {
		err = trace_define_field(&rec_call, f.type, f.name, f.offset, f.size, f.is_signed,
					 f.filter_type);
		if (err)
			return err;
	}
	return trace_define_field(&other_call, "char[16]", "comm", offsetof(struct filter_rec, comm),
				  16, 0, FILTER_OTHER);
}

static void fixture_teardown(void)
{
	trace_destroy_fields(&rec_call);
	trace_destroy_fields(&other_call);
}

// Four records: each row of the expression tables says which of them match.
static const struct {
	u16 type;
	u8 flags;
	s32 pid;
	s8 s8v;
	u8 u8v;
	s16 s16v;
	u16 u16v;
	s32 s32v;
	u32 u32v;
	s64 s64v;
	u64 u64v;
	const char *comm;
	unsigned int comm_bytes; // what is copied into comm, zero padding and stale bytes included
	const char *name;
	const char *ptr;
} rec_values[] = {
	{ 7, 2, 1, -1, 255, -300, 65535, -5, 4000000000u, -1099511627776LL, 0x8000000000000000ULL,
	  "bash", 5, "kworker/0:1", "sshd" },
	{ 7, 0, 100, 5, 1, 300, 1, 5, 1, 1099511627776LL, 1, "cat", 4, "init", "bash" },
	{ 8, 6, 0, -128, 0, 0, 0, 0, 0, 0, 0, "abcdefghijklmnop", 16, "a b&&c", "" },
	// A shorter name written over a longer one leaves the old bytes after its zero.
	{ 7, 1, -1, 127, 128, -32768, 32768, 0x7fffffff, 0x80000000u, -1, ~0ULL, "sh\0bash", 8,
	  "sh", "ksh" },
};
#define NR_RECS ARRAY_SIZE(rec_values)

static void make_rec(struct filter_rec *r, unsigned int i)
{
	const auto &v = rec_values[i];
	unsigned int name_len = strlen(v.name) + 1;

	memset(r, 0, sizeof(*r));
	r->common_type = v.type;
	r->common_flags = v.flags;
	r->common_pid = v.pid;
	r->f_s8 = v.s8v;
	r->f_u8 = v.u8v;
	r->f_s16 = v.s16v;
	r->f_u16 = v.u16v;
	r->f_s32 = v.s32v;
	r->f_u32 = v.u32v;
	r->f_s64 = v.s64v;
	r->f_u64 = v.u64v;
	memcpy(r->comm, v.comm, v.comm_bytes);
	memcpy(r->data, v.name, name_len);
	r->name = offsetof(struct filter_rec, data) | name_len << 16;
	r->ptr = v.ptr;
	r->ip = 0x1234;
	r->addr = 0x1234;
}

// Which records the filter matches, bit i for record i.
static unsigned int match_mask(struct event_filter *filter)
{
	struct filter_rec rec;
	unsigned int mask = 0;

	for (unsigned int i = 0; i < NR_RECS; i++) {
		make_rec(&rec, i);
		if (filter_match_preds(filter, &rec))
			mask |= 1u << i;
	}
	return mask;
}

// create_event_filter writes into the text it is given, as the filter files' writers allow.
static int build(struct ftrace_event_call *call, const char *text, bool set_str,
		 struct event_filter **filterp)
{
	char *copy = kstrdup(text, GFP_KERNEL);
	int err;

	*filterp = nullptr;
	if (!copy)
		return -ENOMEM;
	err = create_event_filter(call, copy, set_str, filterp);
	kfree(copy);
	return err;
}

static char *report_of(const char *text, const char *message)
{
	return kasprintf(GFP_KERNEL, "%s\n^\nparse_error: %s\n", text, message);
}

// ---- expressions against records -----------------------------------------------------------

static void expressions_match_records(struct ktest *t)
{
	static const struct {
		const char *expr;
		unsigned int mask;
	} cases[] = {
		// Every width, both signednesses, every comparison.
		{ "common_pid == 1", 0x1 },
		{ "common_pid != 1", 0xe },
		{ "common_pid < 0", 0x8 },
		{ "common_pid > 1", 0x2 },
		{ "common_pid >= 0 && common_pid <= 1", 0x5 },
		{ "common_type == 8", 0x4 },
		{ "common_flags & 2", 0x5 },
		{ "common_flags & 0x4", 0x4 },
		{ "!(common_flags & 2)", 0xa },
		{ "common_preempt_count == 0", 0xf },
		{ "f_s8 < 0", 0x5 },
		{ "f_s8 > 0", 0xa },
		{ "f_u8 > 0", 0xb },
		{ "f_s8 == -128", 0x4 },
		{ "f_u8 == 0377", 0x1 },
		{ "f_s16 < -299", 0x9 },
		{ "f_u16 >= 32768", 0x9 },
		{ "f_s32 <= -5", 0x1 },
		{ "f_s32 > 5", 0x8 },
		{ "f_u32 > 2147483647", 0x9 },
		// The value is cut to the field's width: 2^32 + 1 is 1.
		{ "f_u32 == 4294967297", 0x2 },
		{ "f_s64 < -1099511627775", 0x1 },
		{ "f_s64 < 0", 0x9 },
		{ "f_s64 == 0x10000000000", 0x2 },
		{ "f_u64 > 0x7fffffffffffffff", 0x9 },
		{ "f_u64 & 0x8000000000000000", 0x9 },
		{ "f_u64 < 2", 0x6 },
		{ "!(f_s8 < 0)", 0xa },
		// Precedence, grouping and negation of leaves, runs and mixed subtrees.
		{ "common_pid == 0 && f_u8 == 0 || f_u8 == 1", 0x6 },
		{ "common_pid == 0 && (f_u8 == 0 || f_u8 == 1)", 0x4 },
		{ "f_u8 == 1 || f_u8 == 0 && common_pid == 1", 0x2 },
		{ "common_pid == 1 || common_pid == 100 || common_pid == 0", 0x7 },
		{ "common_pid != 1 && common_pid != 100 && common_pid != 0", 0x8 },
		{ "!(common_pid == 1 || common_pid == 100)", 0xc },
		{ "!(common_pid == 1 && (f_u8 == 255 || f_u8 == 1))", 0xe },
		{ "(common_pid == 1 || common_pid == 100) && (f_u8 == 1 || f_u8 == 0)", 0x2 },
		{ "!((common_pid == 1 || common_pid == 100) && f_u8 == 1) && f_s8 > 0", 0x8 },
		{ "((((common_pid == 1))))", 0x1 },
		{ "!(!(common_pid == 1))", 0x1 },
		// Fixed strings: equality over the field, globs over its text up to the first zero.
		{ "comm == bash", 0x1 },
		{ "comm == ba sh", 0x1 },
		{ "comm != bash", 0xe },
		{ "comm == abcdefghijklmnop", 0x4 },
		{ "comm ~ ba*", 0x1 },
		{ "comm ~ *sh", 0x9 },
		{ "comm ~ *op", 0x4 },
		{ "comm ~ *bash", 0x1 },
		{ "comm ~ *as*", 0x1 },
		{ "comm ~ \"!ba*\"", 0xe },
		{ "comm ~ \"!*sh\"", 0x6 },
		{ "comm ~ *", 0xf },
		{ "comm ~ c*t", 0x2 },
		// Dynamic strings.
		{ "name == init", 0x2 },
		{ "name == \"a b&&c\"", 0x4 },
		{ "name ~ kworker*", 0x1 },
		{ "name ~ *0:1", 0x1 },
		{ "name ~ *h", 0x8 },
		{ "name ~ *or*", 0x1 },
		// Strings behind pointers.
		{ "ptr == sshd", 0x1 },
		{ "ptr != bash", 0xd },
		{ "ptr ~ s*", 0x1 },
		{ "ptr ~ *sh", 0xa },
		{ "ptr ~ *sh*", 0xb },
		{ "comm == cat && ptr ~ *sh", 0x2 },
		// Function addresses are only ever translated, never matched.
		{ "ip == 0x1234", 0x0 },
	};

	KTEST_ASSERT(t, fixture_setup() == 0);
	for (const auto &c : cases) {
		struct event_filter *filter;
		int err = build(&rec_call, c.expr, true, &filter);

		KTEST_EXPECT_MSG(t, err == 0 && filter && filter->root, "\"%s\": error %d", c.expr, err);
		if (!err) {
			unsigned int mask = match_mask(filter);

			KTEST_EXPECT_MSG(t, mask == c.mask, "\"%s\" matched %#x, not %#x", c.expr, mask,
					 c.mask);
			KTEST_EXPECT_MSG(t, filter->filter_string && !strcmp(filter->filter_string, c.expr),
					 "\"%s\" kept as \"%s\"", c.expr, filter->filter_string);
		}
		free_event_filter(filter);
	}
	fixture_teardown();
}

// A filter built without its text keeps none; no filter at all matches everything.
static void no_text_and_no_filter(struct ktest *t)
{
	struct filter_rec rec;
	struct event_filter *filter;

	KTEST_ASSERT(t, fixture_setup() == 0);
	make_rec(&rec, 1);
	KTEST_EXPECT_EQ(t, filter_match_preds(nullptr, &rec), 1);
	KTEST_EXPECT_EQ(t, build(&rec_call, "common_pid == 100", false, &filter), 0);
	KTEST_EXPECT(t, filter && !filter->filter_string);
	KTEST_EXPECT_EQ(t, filter_match_preds(filter, &rec), 1);
	free_event_filter(filter);
	KTEST_EXPECT_EQ(t, build(&rec_call, "nosuch == 1", false, &filter), -EINVAL);
	KTEST_EXPECT(t, filter && !filter->filter_string && !filter->root);
	free_event_filter(filter);
	free_event_filter(nullptr);
	fixture_teardown();
}

// A record whose string pointer is null: its text is empty, never read through the pointer.
static void null_string_pointer(struct ktest *t)
{
	static const struct {
		const char *expr;
		int match;
	} cases[] = {
		{ "ptr == sshd", 0 }, { "ptr != sshd", 1 }, { "ptr ~ *sh", 0 }, { "ptr ~ *", 1 },
	};
	struct filter_rec rec;

	KTEST_ASSERT(t, fixture_setup() == 0);
	make_rec(&rec, 0);
	rec.ptr = nullptr;
	for (const auto &c : cases) {
		struct event_filter *filter;
		KTEST_EXPECT_EQ(t, build(&rec_call, c.expr, true, &filter), 0);
		if (filter && filter->root)
			KTEST_EXPECT_MSG(t, filter_match_preds(filter, &rec) == c.match, "\"%s\" on a null pointer",
					 c.expr);
		free_event_filter(filter);
	}
	fixture_teardown();
}

// ---- parse errors --------------------------------------------------------------------------

static void parse_errors_and_reports(struct ktest *t)
{
	static const struct {
		const char *expr;
		int err;
		int code;
	} cases[] = {
		{ "common_pid = 1", -EINVAL, FILT_ERR_INVALID_OP },
		{ "common_pid == 1 | f_u8 == 1", -EINVAL, FILT_ERR_INVALID_OP },
		{ "wide == 1", -EINVAL, FILT_ERR_INVALID_OP },
		{ "(common_pid == 1", -EINVAL, FILT_ERR_UNBALANCED_PAREN },
		{ "common_pid == 1)", -EINVAL, FILT_ERR_UNBALANCED_PAREN },
		{ "common_pid == (f_u8 == 1)", -EINVAL, FILT_ERR_TOO_MANY_OPERANDS },
		{ "nosuch == 1", -EINVAL, FILT_ERR_FIELD_NOT_FOUND },
		{ "comm > 1", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP },
		{ "ptr & 1", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP },
		{ "f_u8 ~ 1*", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP },
		{ "ip ~ 1*", -EINVAL, FILT_ERR_ILLEGAL_FIELD_OP },
		{ "f_u8 == abc", -EINVAL, FILT_ERR_ILLEGAL_INTVAL },
		{ "f_u8 == -1", -EINVAL, FILT_ERR_ILLEGAL_INTVAL },
		{ "f_s8 == 1x", -EINVAL, FILT_ERR_ILLEGAL_INTVAL },
		{ "common_pid == 1 == f_u8", -EINVAL, FILT_ERR_MISSING_FIELD },
		{ "common_pid", -EINVAL, FILT_ERR_INVALID_FILTER },
		{ "", -EINVAL, FILT_ERR_INVALID_FILTER },
		{ "common_pid == 1 &&", -EINVAL, FILT_ERR_INVALID_FILTER },
		{ "addr == 0x10", -EINVAL, FILT_ERR_IP_FIELD_ONLY },
		{ "!common_pid == 1", -EINVAL, FILT_ERR_ILLEGAL_NOT_OP },
		// Unquoted, the "!" of a negated glob is the operator.
		{ "comm ~ !ba*", -EINVAL, FILT_ERR_ILLEGAL_NOT_OP },
	};
	// In the order of the error codes.
	static const char *const messages[] = {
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

	KTEST_ASSERT(t, fixture_setup() == 0);
	for (const auto &c : cases) {
		struct event_filter *filter;
		int err = build(&rec_call, c.expr, true, &filter);
		char *want = report_of(c.expr, messages[c.code]);

		KTEST_ASSERT(t, want);
		KTEST_EXPECT_MSG(t, err == c.err, "\"%s\": error %d, not %d", c.expr, err, c.err);
		KTEST_EXPECT_MSG(t, filter && filter->filter_string &&
				 !strcmp(filter->filter_string, want),
				 "\"%s\" reported as \"%s\"", c.expr,
				 filter ? filter->filter_string : "(no filter)");
		// Nothing of a failed build is evaluated.
		KTEST_EXPECT_MSG(t, filter && !filter->root && match_mask(filter) == 0xf,
				 "\"%s\" left a tree", c.expr);
		kfree(want);
		free_event_filter(filter);
	}
	fixture_teardown();
}

// An operand holds 255 characters, quoted or not.
static void operand_length_limit(struct ktest *t)
{
	static const struct {
		unsigned int len;
		bool quoted;
		int err;
	} cases[] = {
		{ 255, false, 0 },
		{ 255, true, 0 },
		{ 256, false, -EINVAL },
		{ 256, true, -EINVAL },
	};
	char *text = (char *)kmalloc(300, GFP_KERNEL);

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, fixture_setup() == 0);
	for (const auto &c : cases) {
		struct event_filter *filter;
		char *p = text;
		int err;

		p += sprintf(p, "comm == %s", c.quoted ? "\"" : "");
		memset(p, 'x', c.len);
		p += c.len;
		strcpy(p, c.quoted ? "\"" : "");
		err = build(&rec_call, text, true, &filter);
		KTEST_EXPECT_MSG(t, err == c.err, "%u characters%s: error %d", c.len,
				 c.quoted ? " quoted" : "", err);
		if (err)
			KTEST_EXPECT_MSG(t, filter && strstr(filter->filter_string,
							     "\nparse_error: Operand too long\n"),
					 "%u characters: \"%s\"", c.len,
					 filter ? filter->filter_string : "");
		free_event_filter(filter);
	}
	fixture_teardown();
	kfree(text);
}

// The operator count includes every "!": at 16,384 the text is refused before anything is
// allocated for its nodes. One fewer passes the count (and fails later, for want of a node
// array that large or for the leading "!", never for the count).
static void operator_count_limit(struct ktest *t)
{
	static const struct {
		unsigned int nots;
		bool too_many;
	} cases[] = {
		{ 16383, true },
		{ 16382, false },
	};
	const char *tail = "(common_pid == 1)";
	char *text = (char *)kmalloc(16384 + 32, GFP_KERNEL);

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, fixture_setup() == 0);
	for (const auto &c : cases) {
		struct event_filter *filter;
		int err;

		memset(text, '!', c.nots);
		strcpy(text + c.nots, tail);
		err = build(&rec_call, text, true, &filter);
		bool refused = filter && filter->filter_string &&
			       strstr(filter->filter_string,
				      "\nparse_error: Too many terms in predicate expression\n");
		if (c.too_many)
			KTEST_EXPECT_MSG(t, err == -ENOSPC && refused, "%u: error %d", c.nots, err);
		else
			KTEST_EXPECT_MSG(t, err != -ENOSPC && err < 0 && !refused, "%u: error %d",
					 c.nots, err);
		free_event_filter(filter);
	}
	fixture_teardown();
	kfree(text);
}

// Deep nesting is walked without recursion: a chain of alternating "&&" and "||" that no fold
// flattens, whose answer is its deepest leaf's, and parentheses two thousand deep.
static void deep_nesting(struct ktest *t)
{
	const int depth = 100, parens = 2000;
	char *text = (char *)kmalloc(depth * 48 + 2 * parens + 64, GFP_KERNEL);
	struct event_filter *filter;
	struct filter_rec rec;
	char *p = text;
	int err;

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, fixture_setup() == 0);
	for (int i = 0; i < depth; i++)
		p += sprintf(p, "common_pid == 100 && (f_u8 == 0 || ");
	p += sprintf(p, "f_s32 == 5");
	for (int i = 0; i < depth; i++)
		*p++ = ')';
	*p = '\0';
	err = build(&rec_call, text, false, &filter);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		KTEST_EXPECT_EQ(t, filter->n_preds, 4 * depth + 1);
		make_rec(&rec, 1);
		KTEST_EXPECT_EQ(t, filter_match_preds(filter, &rec), 1);
		rec.f_s32 = 6;
		KTEST_EXPECT_EQ(t, filter_match_preds(filter, &rec), 0);
		make_rec(&rec, 0);
		KTEST_EXPECT_EQ(t, filter_match_preds(filter, &rec), 0);
	}
	free_event_filter(filter);

	p = text;
	for (int i = 0; i < parens; i++)
		*p++ = '(';
	p += sprintf(p, "common_pid == 1");
	for (int i = 0; i < parens; i++)
		*p++ = ')';
	*p = '\0';
	err = build(&rec_call, text, false, &filter);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err)
		KTEST_EXPECT_EQ(t, match_mask(filter), 0x1u);
	free_event_filter(filter);
	fixture_teardown();
	kfree(text);
}

// ---- short-circuit evaluation --------------------------------------------------------------

// Every leaf test goes through a wrapper that logs the leaf's value text before it answers.
static filter_pred_fn_t logged_fn[64];
static char leaf_log[128];

static int logging_leaf(struct filter_pred *pred, void *rec)
{
	strlcat(leaf_log, pred->regex.pattern, sizeof(leaf_log));
	strlcat(leaf_log, ",", sizeof(leaf_log));
	return logged_fn[pred->index](pred, rec);
}

static void short_circuit(struct ktest *t)
{
	static const struct {
		const char *expr;
		unsigned int rec;
		bool folded; // the root evaluates its leaves as one list
		const char *leaves;
		int match;
	} cases[] = {
		{ "common_pid == 1 || common_pid == 100 || common_pid == 0", 0, true, "1,", 1 },
		{ "common_pid == 1 || common_pid == 100 || common_pid == 0", 1, true, "1,100,", 1 },
		{ "common_pid == 1 || common_pid == 100 || common_pid == 0", 3, true, "1,100,0,", 0 },
		{ "common_pid == 1 && f_u8 == 255 && f_s8 == -1", 1, true, "1,", 0 },
		{ "common_pid == 1 && f_u8 == 255 && f_s8 == -1", 0, true, "1,255,-1,", 1 },
		{ "!(common_pid == 1 || common_pid == 100)", 1, true, "1,100,", 0 },
		{ "(common_pid == 1 && f_u8 == 255) || (common_pid == 100 && f_u8 == 1)", 0, false,
		  "1,255,", 1 },
		{ "(common_pid == 1 && f_u8 == 255) || (common_pid == 100 && f_u8 == 1)", 1, false,
		  "1,100,1,", 1 },
		{ "(common_pid == 1 || f_u8 == 1) && (common_pid == 0 || f_u8 == 128)", 2, false,
		  "1,1,", 0 },
		{ "(common_pid == 1 || f_u8 == 1) && (common_pid == 0 || f_u8 == 128)", 1, false,
		  "1,1,0,128,", 0 },
	};

	KTEST_ASSERT(t, fixture_setup() == 0);
	for (const auto &c : cases) {
		struct event_filter *filter;
		struct filter_rec rec;
		int err = build(&rec_call, c.expr, false, &filter);

		KTEST_EXPECT_MSG(t, err == 0, "\"%s\": error %d", c.expr, err);
		if (!err && filter->n_preds <= (int)ARRAY_SIZE(logged_fn)) {
			for (int i = 0; i < filter->n_preds; i++) {
				struct filter_pred *pred = &filter->preds[i];

				if (pred->left != FILTER_PRED_INVALID)
					continue;
				logged_fn[pred->index] = pred->fn;
				pred->fn = logging_leaf;
			}
			KTEST_EXPECT_MSG(t, !!filter->root->ops == c.folded, "\"%s\": root %sfolded",
					 c.expr, filter->root->ops ? "" : "not ");
			leaf_log[0] = '\0';
			make_rec(&rec, c.rec);
			int match = filter_match_preds(filter, &rec);
			KTEST_EXPECT_MSG(t, match == c.match && !strcmp(leaf_log, c.leaves),
					 "\"%s\" on record %u: %d after leaves %s", c.expr, c.rec, match,
					 leaf_log);
		}
		free_event_filter(filter);
	}
	fixture_teardown();
}

// ---- installing on event files and subsystems ----------------------------------------------

static struct trace_seq *printed;

static const char *print_file_filter(struct ftrace_event_file *file)
{
	trace_seq_init(printed);
	print_event_filter(file, printed);
	trace_seq_putc(printed, '\0');
	return (const char *)printed->buffer;
}

static const char *print_system_filter(struct event_subsystem *system)
{
	trace_seq_init(printed);
	print_subsystem_event_filter(system, printed);
	trace_seq_putc(printed, '\0');
	return (const char *)printed->buffer;
}

static int apply_text(struct ftrace_event_file *file, const char *text)
{
	char *copy = kstrdup(text, GFP_KERNEL);
	int err;

	if (!copy)
		return -ENOMEM;
	mutex_lock(&event_mutex);
	err = apply_event_filter(file, copy);
	mutex_unlock(&event_mutex);
	kfree(copy);
	return err;
}

static bool file_filtered(struct ftrace_event_file *file)
{
	if (file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER)
		return file->event_call->flags & TRACE_EVENT_FL_FILTERED;
	return file->flags & FTRACE_EVENT_FL_FILTERED;
}

static struct event_filter *filter_in_force(struct ftrace_event_file *file)
{
	if (file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER)
		return file->event_call->filter;
	return file->filter;
}

// A sequence of writes to one event's filter, per-file and call-level: what each returns, whether
// the event is filtered after it, what its filter reads, and which records it keeps.
static void event_file_filters(struct ktest *t)
{
	static const struct {
		const char *write;
		int err;
		bool filtered;
		const char *reads;
		unsigned int mask;
	} steps[] = {
		{ "common_pid == 1", 0, true, "common_pid == 1\n", 0x1 },
		// Trailing blanks are cut; leading ones stay in the stored text.
		{ "  common_pid == 100 \n", 0, true, "  common_pid == 100\n", 0x2 },
		// A wrong text replaces the filter: the event is unfiltered and reads the report.
		{ "comon_pid == 1", -EINVAL, false,
		  "comon_pid == 1\n^\nparse_error: Field not found\n\n", 0xf },
		{ "comm ~ *sh", 0, true, "comm ~ *sh\n", 0x9 },
		{ "0\n", 0, false, "none\n", 0xf },
		{ "0", 0, false, "none\n", 0xf },
	};
	static struct ftrace_event_call call_level;
	struct ftrace_event_file file;

	KTEST_ASSERT(t, fixture_setup() == 0);
	printed = (struct trace_seq *)kzalloc(sizeof(*printed), GFP_KERNEL);
	KTEST_ASSERT(t, printed);
	call_level = rec_call;
	call_level.flags = TRACE_EVENT_FL_USE_CALL_FILTER;
	struct ftrace_event_call *calls[] = { &rec_call, &call_level };

	for (struct ftrace_event_call *call : calls) {
		bool by_call = call == &call_level;

		memset(&file, 0, sizeof(file));
		file.event_call = call;
		mutex_lock(&event_mutex);
		KTEST_EXPECT_STREQ(t, print_file_filter(&file), "none\n");
		mutex_unlock(&event_mutex);
		for (const auto &s : steps) {
			int err = apply_text(&file, s.write);
			unsigned int mask = match_mask(filter_in_force(&file));

			mutex_lock(&event_mutex);
			const char *reads = print_file_filter(&file);
			KTEST_EXPECT_MSG(t, err == s.err && file_filtered(&file) == s.filtered,
					 "%s \"%s\": error %d, filtered %d", by_call ? "call" : "file",
					 s.write, err, file_filtered(&file));
			KTEST_EXPECT_MSG(t, !strcmp(reads, s.reads), "%s \"%s\" reads \"%s\"",
					 by_call ? "call" : "file", s.write, reads);
			mutex_unlock(&event_mutex);
			// An unfiltered event keeps every record whatever its filter holds.
			if (s.filtered)
				KTEST_EXPECT_MSG(t, mask == s.mask, "\"%s\" kept %#x", s.write, mask);
			// The filter sits where the event's kind says, never in both places.
			KTEST_EXPECT(t, by_call ? !file.filter : !call->filter);
		}
	}
	kfree(printed);
	fixture_teardown();
}

// One subsystem with two events, only one of which has the field "f_u8", and an event of another
// subsystem in the same trace array that no subsystem write may touch.
static void subsystem_filters(struct ktest *t)
{
	static const char banner[] = "### global filter ###\n"
				     "# Use this to set filters for multiple events.\n"
				     "# Only events with the given fields will be affected.\n"
				     "# If no events are modified, an error message will be displayed here\n";
	struct event_subsystem system = { .name = "filter_test" };
	struct event_subsystem elsewhere = { .name = "elsewhere" };
	struct ftrace_subsystem_dir dir = { .subsystem = &system, .nr_events = 2 };
	struct ftrace_subsystem_dir other_dir = { .subsystem = &elsewhere, .nr_events = 1 };
	struct ftrace_event_file with_field, without_field, outside;
	LIST_HEAD(events);
	char text[64];
	int err;

	KTEST_ASSERT(t, fixture_setup() == 0);
	printed = (struct trace_seq *)kzalloc(sizeof(*printed), GFP_KERNEL);
	KTEST_ASSERT(t, printed);
	memset(&with_field, 0, sizeof(with_field));
	memset(&without_field, 0, sizeof(without_field));
	memset(&outside, 0, sizeof(outside));
	with_field.event_call = &rec_call;
	with_field.system = &dir;
	without_field.event_call = &other_call;
	without_field.system = &dir;
	outside.event_call = &rec_call;
	outside.system = &other_dir;
	list_add_tail(&with_field.list, &events);
	list_add_tail(&without_field.list, &events);
	list_add_tail(&outside.list, &events);
	KTEST_ASSERT(t, apply_text(&without_field, "comm == cat") == 0);
	KTEST_ASSERT(t, apply_text(&outside, "common_pid == 0") == 0);

	// Installed where the field exists; the other event keeps its own filter and is marked.
	strcpy(text, "f_u8 == 1 ");
	err = apply_subsystem_event_filter_list(&dir, &events, text);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_STREQ(t, print_system_filter(&system), banner);
	mutex_lock(&event_mutex);
	KTEST_EXPECT_STREQ(t, print_file_filter(&with_field), "f_u8 == 1\n");
	KTEST_EXPECT_STREQ(t, print_file_filter(&without_field), "comm == cat\n");
	KTEST_EXPECT_STREQ(t, print_file_filter(&outside), "common_pid == 0\n");
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, with_field.flags & FTRACE_EVENT_FL_FILTERED);
	KTEST_EXPECT(t, !(with_field.flags & FTRACE_EVENT_FL_NO_SET_FILTER));
	KTEST_EXPECT(t, without_field.flags & FTRACE_EVENT_FL_NO_SET_FILTER);
	KTEST_EXPECT(t, without_field.flags & FTRACE_EVENT_FL_FILTERED);
	KTEST_EXPECT_EQ(t, match_mask(with_field.filter), 0x2u);

	// No event has the field: refused, the events unchanged, the report in the subsystem's file.
	strcpy(text, "nosuch == 1");
	err = apply_subsystem_event_filter_list(&dir, &events, text);
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	KTEST_EXPECT_STREQ(t, print_system_filter(&system),
			   "nosuch == 1\n^\nparse_error: Couldn't find or set field in one of a "
			   "subsystem's events\n\n");
	mutex_lock(&event_mutex);
	KTEST_EXPECT_STREQ(t, print_file_filter(&with_field), "f_u8 == 1\n");
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, with_field.flags & FTRACE_EVENT_FL_NO_SET_FILTER);

	// A text that does not parse is reported with its own error.
	strcpy(text, "f_u8 = 1");
	err = apply_subsystem_event_filter_list(&dir, &events, text);
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	KTEST_EXPECT_STREQ(t, print_system_filter(&system), "f_u8 = 1\n^\nparse_error: Invalid operator\n\n");

	// "0" clears every event of the subsystem and the report, and nothing outside it.
	strcpy(text, "0");
	err = apply_subsystem_event_filter_list(&dir, &events, text);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_STREQ(t, print_system_filter(&system), banner);
	KTEST_EXPECT(t, !with_field.filter && !without_field.filter);
	KTEST_EXPECT(t, !(with_field.flags & FTRACE_EVENT_FL_FILTERED));
	KTEST_EXPECT(t, !(without_field.flags & FTRACE_EVENT_FL_FILTERED));
	KTEST_EXPECT(t, outside.filter && (outside.flags & FTRACE_EVENT_FL_FILTERED));

	// A subsystem whose events are gone.
	dir.nr_events = 0;
	strcpy(text, "f_u8 == 1");
	KTEST_EXPECT_EQ(t, apply_subsystem_event_filter_list(&dir, &events, text), -ENODEV);

	apply_text(&outside, "0");
	kfree(printed);
	fixture_teardown();
}

// ---- the glob parser -----------------------------------------------------------------------

static void glob_forms(struct ktest *t)
{
	static const struct {
		const char *glob;
		enum regex_type type;
		const char *search;
		int not_;
	} cases[] = {
		{ "sched", MATCH_FULL, "sched", 0 },
		{ "sched*", MATCH_FRONT_ONLY, "sched", 0 },
		{ "*lock", MATCH_END_ONLY, "lock", 0 },
		{ "*sched*", MATCH_MIDDLE_ONLY, "sched", 0 },
		{ "a*b", MATCH_FRONT_ONLY, "a", 0 },
		{ "*", MATCH_END_ONLY, "", 0 },
		{ "!sys_*", MATCH_FRONT_ONLY, "sys_", 1 },
		{ "!*x*y", MATCH_MIDDLE_ONLY, "x", 1 },
	};
	char buf[32];

	for (const auto &c : cases) {
		char *search = nullptr;
		int not_ = -1;

		strcpy(buf, c.glob);
		enum regex_type type = filter_parse_regex(buf, strlen(buf), &search, &not_);
		KTEST_EXPECT_MSG(t, type == c.type && search && !strcmp(search, c.search) &&
				 not_ == c.not_, "\"%s\": type %d, \"%s\", not %d", c.glob, type,
				 search ? search : "", not_);
	}
}

// Types deduce the string kinds; lookups find the common fields before an event's own.
static void field_descriptors(struct ktest *t)
{
	static const struct {
		const char *type;
		int filter_type;
	} types[] = {
		{ "__data_loc char[]", FILTER_DYN_STRING },
		{ "char[16]", FILTER_STATIC_STRING },
		{ "unsigned char[6]", FILTER_STATIC_STRING },
		{ "__data_loc unsigned long[]", FILTER_OTHER },
		{ "unsigned long[6]", FILTER_OTHER },
		{ "char", FILTER_OTHER },
		{ "const char *", FILTER_OTHER },
	};
	static struct ftrace_event_class shadow_class = { .system = "filter_test" };
	static struct ftrace_event_call shadow = { .class_ = &shadow_class };
	struct ftrace_event_field *field;

	for (const auto &c : types)
		KTEST_EXPECT_MSG(t, filter_assign_type(c.type) == c.filter_type, "\"%s\": %d",
				 c.type, filter_assign_type(c.type));
	KTEST_ASSERT(t, fixture_setup() == 0);
	field = trace_find_event_field(&rec_call, "common_pid");
	KTEST_EXPECT(t, field && field->offset == 4 && field->size == 4 && field->is_signed);
	field = trace_find_event_field(&rec_call, "common_flags");
	KTEST_EXPECT(t, field && field->offset == 2 && field->size == 1 && !field->is_signed);
	field = trace_find_event_field(&rec_call, "name");
	KTEST_EXPECT(t, field && field->filter_type == FILTER_DYN_STRING && field->size == 4);
	KTEST_EXPECT(t, !trace_find_event_field(&rec_call, "commo"));
	KTEST_EXPECT(t, !trace_find_event_field(&other_call, "f_u8"));
	// An event field named like a common one is never the one found.
	INIT_LIST_HEAD(&shadow_class.fields);
	KTEST_EXPECT_EQ(t, trace_define_field(&shadow, "int", "common_pid", 40, 4, 1, 0), 0);
	field = trace_find_event_field(&shadow, "common_pid");
	KTEST_EXPECT(t, field && field->offset == 4);
	trace_destroy_fields(&shadow);
	KTEST_EXPECT(t, list_empty(&shadow_class.fields));
	fixture_teardown();
}

KTEST_SUITE(trace_events_filter, KTEST_CASE(expressions_match_records),
	    KTEST_CASE(no_text_and_no_filter), KTEST_CASE(null_string_pointer), KTEST_CASE(parse_errors_and_reports),
	    KTEST_CASE(operand_length_limit), KTEST_CASE(operator_count_limit),
	    KTEST_CASE(deep_nesting), KTEST_CASE(short_circuit), KTEST_CASE(event_file_filters),
	    KTEST_CASE(subsystem_filters), KTEST_CASE(glob_forms), KTEST_CASE(field_descriptors));

// ---- replacing a filter that another CPU is using ------------------------------------------

// A reader on another CPU holds the installed filter with preemption disabled, as the commit
// path does, while this thread replaces it: the replacement must not return (and free the old
// filter) until the reader has left, and the old filter must still answer meanwhile.
static struct {
	struct ftrace_event_file *file;
	struct completion holding;
	struct completion done;
	atomic_t replacing;
	atomic_t replaced;
	bool saw_replacing;
	bool replaced_inside;
	int old_match;
} grace;

static int grace_reader(void *)
{
	struct filter_rec rec;
	struct event_filter *old;

	make_rec(&rec, 0);
	preempt_disable();
	old = READ_ONCE(grace.file->filter);
	complete(&grace.holding);
	for (int i = 0; i < 1000 && !atomic_read(&grace.replacing); i++)
		udelay(1000);
	grace.saw_replacing = atomic_read(&grace.replacing);
	// Ample time for the replacement to be built and, were it not to wait, to return.
	mdelay(20);
	grace.replaced_inside = atomic_read(&grace.replaced);
	grace.old_match = filter_match_preds(old, &rec);
	preempt_enable();
	complete(&grace.done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void replace_waits_for_readers(struct ktest *t)
{
	struct ftrace_event_file file;
	struct task_struct *task;
	int self = raw_smp_processor_id(), cpu;
	bool held, done;
	int err;

	if (num_online_cpus() < 2)
		return;
	cpu = cpumask_next(-1, cpu_online_mask);
	if (cpu == self)
		cpu = cpumask_next(cpu, cpu_online_mask);
	KTEST_ASSERT(t, cpu < (int)nr_cpu_ids);
	KTEST_ASSERT(t, fixture_setup() == 0);
	memset(&file, 0, sizeof(file));
	file.event_call = &rec_call;
	KTEST_ASSERT(t, apply_text(&file, "common_pid == 1") == 0);
	grace.file = &file;
	init_completion(&grace.holding);
	init_completion(&grace.done);
	atomic_set(&grace.replacing, 0);
	atomic_set(&grace.replaced, 0);
	task = kthread_create(grace_reader, nullptr, "ktest-tfgrace");
	KTEST_ASSERT(t, !IS_ERR(task));
	kthread_bind(task, cpu);
	wake_up_process(task);

	held = wait_for_completion_timeout(&grace.holding, msecs_to_jiffies(5000));
	atomic_set(&grace.replacing, 1);
	err = apply_text(&file, "common_pid == 100");
	atomic_set(&grace.replaced, 1);
	done = wait_for_completion_timeout(&grace.done, msecs_to_jiffies(5000));
	kthread_stop(task);

	KTEST_EXPECT_MSG(t, held && done, "reader on CPU %d: started %d, finished %d", cpu, held,
			 done);
	KTEST_EXPECT(t, grace.saw_replacing);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_MSG(t, !grace.replaced_inside,
			 "the replacement returned while CPU %d still held the old filter", cpu);
	KTEST_EXPECT_EQ(t, grace.old_match, 1);
	KTEST_EXPECT_EQ(t, match_mask(file.filter), 0x2u);
	apply_text(&file, "0");
	fixture_teardown();
}

KTEST_SUITE(trace_events_filter_smp, KTEST_CASE(replace_waits_for_readers));
