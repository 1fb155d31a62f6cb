// Parameters: the tokenizer on command lines of its own against a small table, the standard
// types, arrays and strings with their limits, levels, unsafe parameters, and getters that must
// stay inside the page they are given.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/moduleparam.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/panic.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <asm/page.h>

static int p_a, p_foo_bar, p_level3;
static char *p_b, *p_c;
static bool p_flag;
static int p_arr[3];
static unsigned int p_arr_num;
static char p_str[8];
static int p_unsafe;

static const struct kparam_array p_arr_desc = { 3, sizeof(int), &p_arr_num, &param_ops_int, p_arr };
static const struct kparam_string p_str_desc = { sizeof(p_str), p_str };

static const struct kernel_param test_params[] = {
	{ .name = "a", .ops = &param_ops_int, .perm = 0644, .level = -1, .flags = 0, .arg = &p_a },
	{ .name = "b", .ops = &param_ops_charp, .perm = 0, .level = -1, .flags = 0, .arg = &p_b },
	{ .name = "c", .ops = &param_ops_charp, .perm = 0, .level = -1, .flags = 0, .arg = &p_c },
	{ .name = "flag", .ops = &param_ops_bool, .perm = 0, .level = -1, .flags = 0, .arg = &p_flag },
	{ .name = "foo_bar", .ops = &param_ops_int, .perm = 0, .level = -1, .flags = 0, .arg = &p_foo_bar },
	{ .name = "arr", .ops = &param_array_ops, .perm = 0, .level = -1, .flags = 0, .arr = &p_arr_desc },
	{ .name = "s", .ops = &param_ops_string, .perm = 0, .level = -1, .flags = 0, .str = &p_str_desc },
	{ .name = "lvl", .ops = &param_ops_int, .perm = 0, .level = 3, .flags = 0, .arg = &p_level3 },
	{ .name = "danger", .ops = &param_ops_int, .perm = 0, .level = -1,
	  .flags = KERNEL_PARAM_FL_UNSAFE, .arg = &p_unsafe },
};

static char *parse(char *line, int (*unknown)(char *, char *, const char *) = NULL, s16 min = -1,
		   s16 max = -1)
{
	return parse_args("ktest", line, test_params, ARRAY_SIZE(test_params), min, max, unknown);
}

static void quotes_and_end_marker(struct ktest *t)
{
	static char line[] = "  a=1 \"b=x y\" c=\"p q\" -- init args";

	char *rest = parse(line);
	KTEST_EXPECT_EQ(t, p_a, 1);
	KTEST_EXPECT_STREQ(t, p_b, "x y");
	KTEST_EXPECT_STREQ(t, p_c, "p q");
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(rest));
	KTEST_EXPECT_STREQ(t, rest, "init args");

	static char blank[] = " \t ";
	KTEST_EXPECT(t, parse(blank) == NULL);
}

static void dash_is_underscore(struct ktest *t)
{
	static char l1[] = "foo-bar=7";
	static char l2[] = "foo_bar=8";

	KTEST_EXPECT(t, parse(l1) == NULL);
	KTEST_EXPECT_EQ(t, p_foo_bar, 7);
	KTEST_EXPECT(t, parse(l2) == NULL);
	KTEST_EXPECT_EQ(t, p_foo_bar, 8);
	KTEST_EXPECT(t, parameq("a-b_c", "a_b-c"));
	KTEST_EXPECT(t, !parameq("a-b", "a-bc"));
	KTEST_EXPECT(t, parameqn("ab-cd", "ab_x", 3));
}

static void values_missing_or_bad(struct ktest *t)
{
	static char l1[] = "flag";
	static char l2[] = "a";
	static char l3[] = "a=12x";

	p_flag = false;
	KTEST_EXPECT(t, parse(l1) == NULL);
	KTEST_EXPECT(t, p_flag);
	p_a = 5;
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l2)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l3)), -EINVAL);
	KTEST_EXPECT_EQ(t, p_a, 5);
}

static char seen[64];
static int record_unknown(char *param, char *val, const char *doing)
{
	size_t n = strlen(seen);
	snprintf(seen + n, sizeof(seen) - n, "[%s:%s=%s]", doing, param, val ? val : "-");
	return 0;
}

static void unknown_names(struct ktest *t)
{
	static char l1[] = "nosuch=1";
	static char l2[] = "x=1 a=2 y";

	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l1)), -ENOENT);
	seen[0] = '\0';
	KTEST_EXPECT(t, parse(l2, record_unknown) == NULL);
	KTEST_EXPECT_STREQ(t, seen, "[ktest:x=1][ktest:y=-]");
	KTEST_EXPECT_EQ(t, p_a, 2);
}

// One bad word must not cost the words after it, nor what follows "--".
static void error_does_not_stop_parsing(struct ktest *t)
{
	static char l1[] = "a=bad foo_bar=3 nosuch -- init words";
	static char l2[] = "a=bad foo_bar=4 a=9";

	p_foo_bar = 0;
	char *rest = parse(l1);
	KTEST_EXPECT_EQ(t, p_foo_bar, 3);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(rest));
	KTEST_EXPECT_STREQ(t, rest, "init words");
	// Without "--" the first error is the result; later words are still set.
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l2)), -EINVAL);
	KTEST_EXPECT_EQ(t, p_foo_bar, 4);
	KTEST_EXPECT_EQ(t, p_a, 9);
}

static void arrays(struct ktest *t)
{
	static char l1[] = "arr=1,2,3,4";
	static char l2[] = "arr=5,6";
	static char l3[] = "arr=7,x,9";
	KTEST_BIG(char, buf, PAGE_SIZE);

	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l1)), -EINVAL);
	KTEST_EXPECT_EQ(t, p_arr[0], 1);
	KTEST_EXPECT_EQ(t, p_arr[2], 3);
	KTEST_EXPECT_EQ(t, p_arr_num, 3);
	KTEST_EXPECT(t, parse(l2) == NULL);
	KTEST_EXPECT_EQ(t, p_arr_num, 2);
	KTEST_EXPECT_EQ(t, param_array_ops.get(buf, &test_params[5]), 3);
	KTEST_EXPECT_STREQ(t, buf, "5,6");
	// A failing element stops the array; the ones before it are set.
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l3)), -EINVAL);
	KTEST_EXPECT_EQ(t, p_arr[0], 7);
	KTEST_EXPECT_EQ(t, p_arr[1], 6);
}

// The array setter is handed const text (a sysfs write, a module's arguments, a constant): it
// parses its own copy and never writes the commas over, also when an element fails.
static void arrays_leave_const_text_alone(struct ktest *t)
{
	static const char ints_text[] = "7,8,9";
	static const char bad_text[] = "7,x,9";
	static const char strs_text[] = "a,bb,";
	static int ints[3];
	static unsigned int nints;
	static char *strs[3];
	static unsigned int nstrs;
	static const struct kparam_array int_arr = { 3, sizeof(int), &nints, &param_ops_int, ints };
	static const struct kparam_array str_arr = { 3, sizeof(char *), &nstrs, &param_ops_charp,
						     strs };
	static const struct {
		const char *text;
		const struct kparam_array *arr;
		int ret;
		unsigned int n;
	} cases[] = {
		{ ints_text, &int_arr, 0, 3 },
		{ bad_text, &int_arr, -EINVAL, 1 },
		{ strs_text, &str_arr, 0, 3 },
	};

	for (const auto &c : cases) {
		struct kernel_param kp = { .name = "constarr", .ops = &param_array_ops, .perm = 0,
					   .level = -1, .flags = 0, .arr = c.arr };
		// Hidden from the optimiser, which may take const data for unchanging.
		const char *text = c.text;
		char before[8];

		asm("" : "+r"(text));
		strlcpy(before, text, sizeof(before));
		kernel_param_lock();
		KTEST_EXPECT_EQ(t, param_array_ops.set(text, &kp), c.ret);
		kernel_param_unlock();
		KTEST_EXPECT_EQ(t, *c.arr->num, c.n);
		KTEST_EXPECT_STREQ(t, text, before);
	}
	KTEST_EXPECT_EQ(t, ints[0], 7);
	KTEST_EXPECT_EQ(t, ints[2], 9);
	KTEST_EXPECT_STREQ(t, strs[0], "a");
	KTEST_EXPECT_STREQ(t, strs[1], "bb");
	KTEST_EXPECT_STREQ(t, strs[2], "");
	param_array_ops.free((void *)&str_arr);
}

static char long_text[1100];

static void string_limits(struct ktest *t)
{
	static char l1[] = "s=1234567";
	static char l2[] = "s=12345678";
	static char line[1200];

	KTEST_EXPECT(t, parse(l1) == NULL);
	KTEST_EXPECT_STREQ(t, p_str, "1234567");
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(l2)), -ENOSPC);
	KTEST_EXPECT_STREQ(t, p_str, "1234567");

	// A copied string of 1025 bytes is too long; the old value stays.
	p_b = (char *)"old";
	memset(long_text, 'x', 1025);
	long_text[1025] = '\0';
	snprintf(line, sizeof(line), "b=%s", long_text);
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(line)), -ENOSPC);
	KTEST_EXPECT_STREQ(t, p_b, "old");
	long_text[1024] = '\0';
	snprintf(line, sizeof(line), "b=%s", long_text);
	KTEST_EXPECT(t, parse(line) == NULL);
	KTEST_EXPECT_EQ(t, strlen(p_b), 1024);
}

static void levels(struct ktest *t)
{
	static char l1[] = "lvl=1 a=20";
	static char l2[] = "lvl=2 a=21";

	p_level3 = 0;
	p_a = 0;
	KTEST_EXPECT(t, parse(l1) == NULL);
	KTEST_EXPECT_EQ(t, p_level3, 0);
	KTEST_EXPECT_EQ(t, p_a, 20);
	// A stage's pass sets only its own parameters.
	KTEST_EXPECT(t, parse(l2, NULL, 3, 3) == NULL);
	KTEST_EXPECT_EQ(t, p_level3, 2);
	KTEST_EXPECT_EQ(t, p_a, 20);
}

static void unsafe_taints(struct ktest *t)
{
	static char l1[] = "danger=1";
	unsigned long saved = tainted_mask;

	tainted_mask &= ~(1UL << TAINT_USER);
	KTEST_EXPECT(t, parse(l1) == NULL);
	KTEST_EXPECT_EQ(t, p_unsafe, 1);
	KTEST_EXPECT(t, test_taint(TAINT_USER));
	tainted_mask = saved;
}

struct type_case {
	const struct kernel_param_ops *ops;
	const char *set;
	int rc;
	const char *get;
};

static void standard_types(struct ktest *t)
{
	static unsigned long long storage;
	static const struct type_case cases[] = {
		{ &param_ops_byte, "255", 0, "255" },
		{ &param_ops_byte, "256", -ERANGE, NULL },
		{ &param_ops_short, "-32768", 0, "-32768" },
		{ &param_ops_short, "32768", -ERANGE, NULL },
		{ &param_ops_ushort, "0xffff", 0, "65535" },
		{ &param_ops_int, "12 ", -EINVAL, NULL },
		{ &param_ops_int, "-16", 0, "-16" },
		{ &param_ops_int, "010", 0, "8" },
		{ &param_ops_uint, "4294967295", 0, "4294967295" },
		{ &param_ops_uint, "4294967296", -ERANGE, NULL },
		{ &param_ops_long, "-2147483648", 0, "-2147483648" },
		{ &param_ops_ulong, "0x80000000", 0, "2147483648" },
		{ &param_ops_ullong, "18446744073709551615", 0, "18446744073709551615" },
		{ &param_ops_bool, "y", 0, "Y" },
		{ &param_ops_bool, "0", 0, "N" },
		{ &param_ops_bool, "x", -EINVAL, NULL },
		{ &param_ops_invbool, "Y", 0, "Y" },
		{ &param_ops_invbool, "n", 0, "N" },
		{ &param_ops_bint, "y", 0, "1" },
		{ &param_ops_bint, "N", 0, "0" },
	};
	KTEST_BIG(char, buf, PAGE_SIZE);

	for (const struct type_case &c : cases) {
		struct kernel_param kp = {};
		kp.name = "t";
		kp.ops = c.ops;
		kp.arg = &storage;
		storage = 0;
		int rc = c.ops->set(c.set, &kp);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		if (rc) {
			// A value that does not convert leaves the variable alone.
			KTEST_EXPECT_EQ(t, storage, 0);
			continue;
		}
		int len = c.ops->get(buf, &kp);
		KTEST_EXPECT_EQ(t, len, (int)strlen(c.get));
		KTEST_EXPECT_STREQ(t, buf, c.get);
	}
}

static void sysfs_show_and_store(struct ktest *t)
{
	KTEST_BIG(char, buf, PAGE_SIZE);

	p_a = 42;
	KTEST_EXPECT_EQ(t, param_attr_show(&test_params[0], buf), 3);
	KTEST_EXPECT_MEMEQ(t, buf, "42\n", 3);
	KTEST_EXPECT_EQ(t, param_attr_store(&test_params[0], "17", 2), 2);
	KTEST_EXPECT_EQ(t, p_a, 17);
	KTEST_EXPECT_EQ(t, param_attr_store(&test_params[0], "z", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, p_a, 17);
}

// With the allocator up, a string value is a copy: the text it came from (a sysfs write, a
// module's arguments) may be gone or changed once the set returns.
static void charp_values_are_copies(struct ktest *t)
{
	static char line[] = "b=first";
	KTEST_BIG(char, page, PAGE_SIZE);
	char text[8];

	KTEST_EXPECT(t, parse(line) == NULL);
	memset(line, '#', sizeof(line) - 1);
	KTEST_EXPECT_STREQ(t, p_b, "first");

	strlcpy(text, "second", sizeof(text));
	KTEST_EXPECT_EQ(t, param_attr_store(&test_params[1], text, 6), 6);
	memset(text, '#', sizeof(text) - 1);
	KTEST_EXPECT_EQ(t, param_attr_show(&test_params[1], page), 7);
	KTEST_EXPECT_MEMEQ(t, page, "second\n", 7);

	// A value that points at text nobody copied is replaced, not freed.
	p_b = (char *)"static";
	KTEST_EXPECT_EQ(t, param_set_charp("third", &test_params[1]), 0);
	KTEST_EXPECT_STREQ(t, p_b, "third");
	param_free_charp(&p_b);
	p_b = NULL;
}

// Each set releases the copy it replaces, and param_free_charp the last one. A copy of 1000
// bytes kept on every round would cost hundreds of pages over the loop.
static void charp_copies_are_released(struct ktest *t)
{
	enum { ROUNDS = 2048 };
	static char value[1001];

	memset(value, 'v', 1000);
	value[1000] = '\0';
	p_b = NULL;
	unsigned long before = ktest_free_pages();
	for (int i = 0; i < ROUNDS; i++) {
		value[0] = 'a' + i % 26;
		KTEST_ASSERT(t, param_set_charp(value, &test_params[1]) == 0);
		// The last round's copy is the one checked below: freed here, it would be read freed.
		if (i % 2 && i + 1 < ROUNDS)
			param_free_charp(&p_b);
	}
	KTEST_EXPECT_EQ(t, p_b[0], 'a' + (ROUNDS - 1) % 26);
	param_free_charp(&p_b);
	p_b = NULL;
	unsigned long after = ktest_free_pages();
	KTEST_EXPECT_LT(t, (long)before - (long)after, 128);
}

// A page to write into and a guard page after it that nothing may touch.
static char page_and_guard[2 * PAGE_SIZE] __aligned(PAGE_SIZE);

static bool guard_untouched(void)
{
	for (size_t i = PAGE_SIZE; i < sizeof(page_and_guard); i++)
		if (page_and_guard[i] != 0x5a)
			return false;
	return true;
}

static void getters_stay_in_their_page(struct ktest *t)
{
	KTEST_BIG(char, big, 3 * PAGE_SIZE);
	static const struct kparam_string big_str = { sizeof(big), big };
	static char *elems[8];
	static unsigned int nelems = 8;
	static const struct kparam_array big_arr = { 8, sizeof(char *), &nelems, &param_ops_charp, elems };
	struct kernel_param kp = {};

	memset(big, 'x', sizeof(big) - 1);
	memset(long_text, 'y', 1024);
	long_text[1024] = '\0';
	for (char *&e : elems)
		e = long_text;

	kp.name = "big";
	kp.ops = &param_ops_string;
	kp.str = &big_str;
	memset(page_and_guard, 0x5a, sizeof(page_and_guard));
	KTEST_EXPECT_EQ(t, param_get_string(page_and_guard, &kp), PAGE_SIZE - 1);
	KTEST_EXPECT(t, guard_untouched());
	memset(page_and_guard, 0x5a, sizeof(page_and_guard));
	KTEST_EXPECT_EQ(t, param_attr_show(&kp, page_and_guard), PAGE_SIZE);
	KTEST_EXPECT(t, guard_untouched());

	kp.ops = &param_ops_charp;
	kp.arg = &elems[0];
	elems[0] = big;
	memset(page_and_guard, 0x5a, sizeof(page_and_guard));
	KTEST_EXPECT_EQ(t, param_get_charp(page_and_guard, &kp), PAGE_SIZE - 1);
	KTEST_EXPECT(t, guard_untouched());
	elems[0] = long_text;

	// Eight elements of 1024 bytes: the joined text is cut at the page.
	kp.ops = &param_array_ops;
	kp.arr = &big_arr;
	memset(page_and_guard, 0x5a, sizeof(page_and_guard));
	KTEST_EXPECT_EQ(t, param_array_ops.get(page_and_guard, &kp), PAGE_SIZE - 1);
	KTEST_EXPECT(t, guard_untouched());
	KTEST_EXPECT_EQ(t, page_and_guard[1024], ',');
	KTEST_EXPECT_EQ(t, page_and_guard[PAGE_SIZE - 1], '\0');
}

// Parameters declared the way built-in code declares them, found through the built-in table.
static int ktest_arr[4];
static unsigned int ktest_arr_num;
module_param_array(ktest_arr, int, &ktest_arr_num, 0444);
static char ktest_strbuf[6];
module_param_string(ktest_str, ktest_strbuf, sizeof(ktest_strbuf), 0644);
static unsigned short ktest_us;
module_param_named(ktest_ushort, ktest_us, ushort, 0600);
static constexpr const struct kernel_param_ops *ktest_level_ops = &param_ops_int;
static int ktest_lvl;
arch_param_cb(ktest_lvl, ktest_level_ops, &ktest_lvl, 0);

static void builtin_table(struct ktest *t)
{
	static char line[] = "ktest_arr=4,-5 ktest-str=hello ktest_ushort=0x10 ktest_lvl=9";

	KTEST_EXPECT(t, parse_args("ktest", line, __start___param, __stop___param - __start___param,
				   -1, -1, NULL) == NULL);
	KTEST_EXPECT_EQ(t, ktest_arr_num, 2);
	KTEST_EXPECT_EQ(t, ktest_arr[1], -5);
	KTEST_EXPECT_STREQ(t, ktest_strbuf, "hello");
	KTEST_EXPECT_EQ(t, ktest_us, 16);
	// Set only by the pass of its own level.
	KTEST_EXPECT_EQ(t, ktest_lvl, 0);
	static char again[] = "ktest_lvl=9";
	KTEST_EXPECT(t, parse_args("arch", again, __start___param, __stop___param - __start___param,
				   3, 3, NULL) == NULL);
	KTEST_EXPECT_EQ(t, ktest_lvl, 9);

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, "ktest_arr"))
			KTEST_EXPECT_EQ(t, kp->perm, 0444);
}

// A component of its own: its parameters' files go under its name, without the prefix, and its
// version record beside them.
static int ktest_knob = 7;
__module_param_call("ktest_comp.", knob, &param_ops_int, &ktest_knob, 0644, -1, 0);
static int ktest_hidden;
__module_param_call("ktest_comp.", hidden, &param_ops_int, &ktest_hidden, 0, -1, 0);
__MODULE_VERSION_BUILTIN("ktest_comp.", "1.2-kt");

#define PSYS "/ktest_params_sys"
#define KPARAMS PSYS "/module/kernel/parameters/"
#define CPARAMS PSYS "/module/ktest_comp/parameters/"

// Every built-in parameter with a mode has its file under its component's directory; the files
// read the value with a newline and write through the parameter's own setter.
static void builtin_sysfs_files(struct ktest *t)
{
	char buf[64];

	KTEST_ASSERT(t, ktest_sysfs_at(t, PSYS));
	ktest_knob = 7;
	KTEST_EXPECT_EQ(t, ktest_read_file(CPARAMS "knob", buf, sizeof(buf)), 2L);
	KTEST_EXPECT_STREQ(t, buf, "7\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(CPARAMS "knob", "-12", 3), 3L);
	KTEST_EXPECT_EQ(t, ktest_knob, -12);
	KTEST_EXPECT_EQ(t, ktest_write_file(CPARAMS "knob", "x1", 2), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_knob, -12);
	KTEST_EXPECT_EQ(t, ktest_mode_of(CPARAMS "knob"), (u32)(S_IFREG | 0644));
	// No mode, no file; the component's directory has its uevent file.
	KTEST_EXPECT_EQ(t, ktest_mode_of(CPARAMS "hidden"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(PSYS "/module/ktest_comp/uevent"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, ktest_mode_of(KPARAMS "ktest_lvl"), 0u);
	// Its version record is a file beside them.
	KTEST_EXPECT_EQ(t, ktest_read_file(PSYS "/module/ktest_comp/version", buf, sizeof(buf)), 7L);
	KTEST_EXPECT_STREQ(t, buf, "1.2-kt\n");

	// Without a prefix, "kernel": a string keeps its bound, a read-only array refuses writes.
	KTEST_EXPECT_EQ(t, ktest_write_file(KPARAMS "ktest_str", "abc", 3), 3L);
	KTEST_EXPECT_STREQ(t, ktest_strbuf, "abc");
	KTEST_EXPECT_EQ(t, ktest_write_file(KPARAMS "ktest_str", "abcdef", 6), (long)-ENOSPC);
	KTEST_EXPECT_EQ(t, ktest_read_file(KPARAMS "ktest_str", buf, sizeof(buf)), 4L);
	KTEST_EXPECT_STREQ(t, buf, "abc\n");
	ktest_arr[0] = 3;
	ktest_arr[1] = -1;
	ktest_arr_num = 2;
	KTEST_EXPECT_EQ(t, ktest_read_file(KPARAMS "ktest_arr", buf, sizeof(buf)), 5L);
	KTEST_EXPECT_STREQ(t, buf, "3,-1\n");
	KTEST_EXPECT(t, ktest_write_file(KPARAMS "ktest_arr", "9", 1) < 0);
	KTEST_EXPECT_EQ(t, ktest_arr[0], 3);
	KTEST_EXPECT_EQ(t, ktest_arr_num, 2u);
	KTEST_EXPECT_EQ(t, ktest_write_file(KPARAMS "ktest_ushort", "0x20", 4), 4L);
	KTEST_EXPECT_EQ(t, ktest_us, 32);
	KTEST_EXPECT_EQ(t, ktest_mode_of(KPARAMS "ktest_ushort"), (u32)(S_IFREG | 0600));
}

KTEST_SUITE(params, KTEST_CASE(quotes_and_end_marker), KTEST_CASE(dash_is_underscore),
	    KTEST_CASE(values_missing_or_bad), KTEST_CASE(unknown_names),
	    KTEST_CASE(error_does_not_stop_parsing), KTEST_CASE(arrays),
	    KTEST_CASE(arrays_leave_const_text_alone), KTEST_CASE(string_limits),
	    KTEST_CASE(levels), KTEST_CASE(unsafe_taints), KTEST_CASE(standard_types),
	    KTEST_CASE(sysfs_show_and_store), KTEST_CASE(charp_values_are_copies),
	    KTEST_CASE(charp_copies_are_released), KTEST_CASE(getters_stay_in_their_page),
	    KTEST_CASE(builtin_table), KTEST_CASE(builtin_sysfs_files));
