// Dynamic debug: query lines enabling and disabling sites by module, file, function, line range
// and format text; every parse error with its message; query text with several queries and
// comments; the module-load parameter; the message prefix; a real call site in the "__verbose"
// section; removing tables; the engine's own report with dynamic_debug.verbose set; the control
// file's listing and queries written to it; and the device and interface message forms.
#define KBUILD_MODNAME "ddebug_site_test"

#include <norvo/ktest.h>
#include <norvo/sched.h>
#include <norvo/dynamic_debug.h>
#include <norvo/errno.h>
#include <norvo/moduleparam.h>
#include <norvo/preempt.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include <norvo/device.h>
#include <norvo/netdevice.h>
#include <norvo/slab.h>

static struct _ddebug foo_sites[] = {
	{ "foo", "foo_open", "drivers/foo/foo.c", "opening %s\n", 10, 0 },
	{ "foo", "foo_read", "drivers/foo/foo.c", "read %d bytes\n", 20, 0 },
	{ "foo", "g", "drivers/foo/bar.c", "hello world\n", 42, 0 },
};

static struct _ddebug bar_sites[] = {
	{ "bar", "bar_init", "lib/bar.c", "init done\n", 5, 0 },
	{ "bar", "bar_x", "lib/bar.c", "value %d\n", 15, 0 },
	{ "bar", "bar_y", "lib/bar.c", "hello world again\n", 25, 0 },
};

#define NSITES 6

static struct _ddebug *site(int n)
{
	return n < 3 ? &foo_sites[n] : &bar_sites[n - 3];
}

static void tables_add(struct ktest *t)
{
	for (int n = 0; n < NSITES; n++)
		site(n)->flags = 0;
	KTEST_EXPECT_EQ(t, ddebug_add_module(foo_sites, ARRAY_SIZE(foo_sites), "foo"), 0);
	KTEST_EXPECT_EQ(t, ddebug_add_module(bar_sites, ARRAY_SIZE(bar_sites), "bar"), 0);
}

static void tables_remove(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ddebug_remove_module("foo"), 0);
	KTEST_EXPECT_EQ(t, ddebug_remove_module("bar"), 0);
}

// Runs a query line on a copy (queries are split in place) and returns its result.
static int run_query(const char *text, const char *modname = NULL)
{
	char buf[160];

	strlcpy(buf, text, sizeof(buf));
	return ddebug_exec_queries(buf, modname);
}

#define P _DPRINTK_FLAGS_PRINT
#define M _DPRINTK_FLAGS_INCL_MODNAME
#define F _DPRINTK_FLAGS_INCL_FUNCNAME
#define L _DPRINTK_FLAGS_INCL_LINENO
#define T _DPRINTK_FLAGS_INCL_TID

struct query_case {
	const char *query;
	int result;
	unsigned char flags[NSITES]; // of foo_open, foo_read, g, bar_init, bar_x, bar_y afterwards
};

// Each line starts from the flags the previous one left.
static void queries_select_and_change(struct ktest *t)
{
	static const struct query_case cases[] = {
		{ "module foo +p", 3, { P, P, P, 0, 0, 0 } },
		{ "module bar +p", 3, { P, P, P, P, P, P } },
		{ "file bar.c line 10-20 -p", 1, { P, P, P, P, 0, P } },
		{ "module foo =_", 3, { 0, 0, 0, P, 0, P } },
		{ "format \"hello world\" +m", 2, { 0, 0, M, P, 0, P | M } },
		{ "format hello\\040world -m", 2, { 0, 0, 0, P, 0, P } },
		{ "func foo_* +pf", 2, { P | F, P | F, 0, P, 0, P } },
		{ "file drivers/foo/foo.c -f", 2, { P, P, 0, P, 0, P } },
		{ "file *foo/bar* =lt", 1, { P, P, L | T, P, 0, P } },
		{ "module bar line -10 -p", 1, { P, P, L | T, 0, 0, P } },
		{ "module bar line 10- =pm", 2, { P, P, L | T, 0, P | M, P | M } },
		{ "module b?r func bar_? =", 2, { P, P, L | T, 0, 0, 0 } },
		{ "module nosuch +p", 0, { P, P, L | T, 0, 0, 0 } },
		{ "  module foo -pt # the rest is a comment +p", 3, { 0, 0, L, 0, 0, 0 } },
		{ "module foo +p; module bar +p\nmodule foo line 20 -p", 7, { P, 0, L | P, P, P, P } },
		{ "# only a comment", 0, { P, 0, L | P, P, P, P } },
		{ "", 0, { P, 0, L | P, P, P, P } },
		{ "module foo =_\nmodule bar =_", 6, { 0, 0, 0, 0, 0, 0 } },
		{ "module foo +p; bogus words here", -EINVAL, { P, P, P, 0, 0, 0 } },
	};

	tables_add(t);
	for (unsigned int c = 0; c < ARRAY_SIZE(cases); c++) {
		int r = run_query(cases[c].query);

		if (r != cases[c].result)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want %d", cases[c].query, r,
				   cases[c].result);
		for (int n = 0; n < NSITES; n++)
			if (site(n)->flags != cases[c].flags[n])
				ktest_fail(t, __FILE__, __LINE__, "\"%s\": site %d flags %#x, want %#x",
					   cases[c].query, n, site(n)->flags, cases[c].flags[n]);
		t->checks++;
	}
	tables_remove(t);
}

struct error_case {
	const char *query;
	const char *message; // the first report, after "dynamic_debug:": reporter and text
};

// Every malformed query is refused with -EINVAL, changes nothing and reports why.
static void query_errors(struct ktest *t)
{
	static const struct error_case cases[] = {
		{ "module foo func +p", "ddebug_parse_query: expecting pairs of match-spec <value>" },
		{ "module foo +x", "ddebug_parse_flags: unknown flag 'x' in \"x\"" },
		{ "module foo p", "ddebug_parse_flags: bad flag-op p, at start of p" },
		{ "format \"unclosed +p", "ddebug_tokenize: unclosed quote: unclosed +p" },
		{ "a b c d e f g h i +p", "ddebug_tokenize: too many words, legal max <=9" },
		{ "line 20-10 +p", "ddebug_parse_query: last-line:10 < 1st-line:20" },
		{ "line x1 +p", "parse_lineno: bad line-number: x1" },
		{ "line 1 line 2 +p", "ddebug_parse_query: match-spec: line used 2x" },
		{ "line 0 line 2 +p", "ddebug_parse_query: match-spec: line used 2x" },
		{ "module foo module bar +p",
		  "check_set: match-spec:module val:foo overridden by bar" },
		{ "nokey foo +p", "ddebug_parse_query: unknown keyword \"nokey\"" },
		{ "   #", NULL },
	};
	struct ktest_log r;
	char line[200];

	tables_add(t);
	for (const struct error_case &c : cases) {
		char want[160];
		bool found = false;

		ktest_log_start(&r);
		int res = run_query(c.query);
		if (!c.message) {
			KTEST_EXPECT_EQ(t, res, 0);
			KTEST_EXPECT(t, !ktest_log_next(&r, line, sizeof(line)));
			continue;
		}
		snprintf(want, sizeof(want), "dynamic_debug:%s", c.message);
		if (ktest_log_next(&r, line, sizeof(line)))
			found = !strcmp(line, want);
		if (res != -EINVAL || !found)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, first report \"%s\"", c.query, res,
				   found ? want : line);
		t->checks++;
	}
	for (int n = 0; n < NSITES; n++)
		KTEST_EXPECT_EQ(t, site(n)->flags, 0);

	// Parse failures name their stage too.
	ktest_log_start(&r);
	run_query("module foo +x");
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:ddebug_exec_query: flags parse failed"), 1);
	ktest_log_start(&r);
	run_query("module foo bar +p");
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:ddebug_exec_query: query parse failed"), 1);
	ktest_log_start(&r);
	run_query("'");
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:ddebug_exec_query: tokenize failed"), 1);
	tables_remove(t);
}

// The module-load handler: "dyndbg" with or without a value, "<module>.dyndbg", other parameters,
// and failing queries that must not fail the load.
static void module_parameter(struct ktest *t)
{
	char p1[] = "dyndbg", v1[] = "func foo_read +p";
	char p2[] = "dyndbg";
	char p3[] = "other", v3[] = "x";
	char p4[] = "bar.dyndbg", v4[] = "line 25 +p";
	char p5[] = "dyndbg", v5[] = "module bar +p";

	tables_add(t);
	KTEST_EXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p1, v1, "foo"), 0);
	KTEST_EXPECT(t, foo_sites[1].flags == P && foo_sites[0].flags == 0);
	KTEST_EXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p2, NULL, "bar"), 0);
	KTEST_EXPECT(t, bar_sites[0].flags == P && bar_sites[2].flags == P && foo_sites[0].flags == 0);
	KTEST_EXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p3, v3, "foo"), -ENOENT);
	run_query("module foo =_; module bar =_");
	KTEST_EXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p4, v4, "foo"), 0);
	KTEST_EXPECT(t, bar_sites[2].flags == P && foo_sites[2].flags == 0);
	// The module from the parameter counts as a "module" keyword already given.
	KTEST_EXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p5, v5, "foo"), 0);
	KTEST_EXPECT_EQ(t, bar_sites[0].flags, 0);
	tables_remove(t);
}

struct prefix_case {
	unsigned int flags;
	bool in_irq;
	const char *text;
};

static void message_prefix(struct ktest *t)
{
	static const struct prefix_case cases[] = {
		{ P, false, "hello 7" },
		{ P | M | F | L, false, "foo:g:42: hello 7" },
		{ P | T, false, "[%d] hello 7" }, // the caller's thread ID
		{ P | T | L, true, "<intr> 42: hello 7" },
		{ P | F, false, "g: hello 7" },
	};
	struct _ddebug g = foo_sites[2];
	struct ktest_log r;
	char line[200], want[200];
	int level;

	for (const struct prefix_case &c : cases) {
		g.flags = c.flags;
		ktest_log_start(&r);
		if (c.in_irq)
			preempt_count_add(HARDIRQ_OFFSET);
		__dynamic_pr_debug(&g, "hello %d\n", 7);
		if (c.in_irq)
			preempt_count_sub(HARDIRQ_OFFSET);
		KTEST_ASSERT(t, ktest_log_next(&r, line, sizeof(line), &level));
		snprintf(want, sizeof(want), c.text, task_pid_vnr(current));
		KTEST_EXPECT_STREQ(t, line, want);
		KTEST_EXPECT_EQ(t, level, 7);
	}

	// The prefix is cut at 63 bytes.
	static const char long_name[] = "a_module_name_of_seventy_characters_which_is_longer_than_the_prefix";
	g.modname = long_name;
	g.flags = P | M | F;
	ktest_log_start(&r);
	__dynamic_pr_debug(&g, "x\n");
	KTEST_ASSERT(t, ktest_log_next(&r, line, sizeof(line)));
	KTEST_EXPECT_EQ(t, strlen(line), 64U); // 63 bytes of prefix, then "x"
	KTEST_EXPECT(t, !strncmp(line, long_name, 63) && line[63] == 'x');
}

// A real call site: its record in the "__verbose" section, silent until a query enables it.
static noinline void emit_site(int v)
{
	dynamic_pr_debug("site value %d\n", v);
}

static void call_site_in_section(struct ktest *t)
{
	struct _ddebug *rec = NULL;
	struct ktest_log r;
	KTEST_MEM_SNAPSHOT(before);

	for (struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
		if (!strcmp(d->modname, KBUILD_MODNAME))
			rec = d;
	KTEST_ASSERT(t, rec != NULL);
	KTEST_EXPECT_STREQ(t, rec->function, "emit_site");
	KTEST_EXPECT_STREQ(t, rec->filename, "lib/dynamic_debug_test.cc");
	KTEST_EXPECT_STREQ(t, rec->format, "site value %d\n");
	KTEST_EXPECT_EQ(t, (unsigned long)rec & 7, 0UL);

	// The table gets a name of its own: start-up may have made a table of the image's records
	// under the record's module name already.
	ktest_mem_take(&before);
	KTEST_ASSERT(t, ddebug_add_module(rec, 1, "ddebug_site_copy") == 0);
	ktest_log_start(&r);
	emit_site(1);
	KTEST_EXPECT_EQ(t, run_query("module ddebug_site_copy +p"), 1);
	emit_site(2);
	KTEST_EXPECT_EQ(t, run_query("module ddebug_site_copy func emit_site -p"), 1);
	emit_site(3);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "site value"), 1);
	KTEST_EXPECT_EQ(t, ddebug_remove_module("ddebug_site_copy"), 0);
	KTEST_EXPECT_EQ(t, ddebug_remove_module("ddebug_site_copy"), -ENOENT);
	KTEST_EXPECT_EQ(t, run_query("module ddebug_site_copy +p"), 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return NULL;
}

// With dynamic_debug.verbose set, the engine reports each query, each changed site and the totals.
static void verbose_reports(struct ktest *t)
{
	const struct kernel_param *kp = find_param("dynamic_debug.verbose");
	struct ktest_log r;

	KTEST_ASSERT(t, kp != NULL);
	tables_add(t);
	KTEST_ASSERT(t, kp->ops->set("1", kp) == 0);
	ktest_log_start(&r);
	run_query("module foo line 10 +p");
	run_query("module foo line 99 +p");
	KTEST_ASSERT(t, kp->ops->set("0", kp) == 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:"), 10);
	ktest_log_start(&r);
	KTEST_ASSERT(t, kp->ops->set("1", kp) == 0);
	run_query("module foo line 10 =pmflt");
	KTEST_ASSERT(t, kp->ops->set("0", kp) == 0);
	static const char *const want[] = {
		"dynamic_debug:ddebug_exec_queries: query 0: \"module foo line 10 =pmflt\"",
		"dynamic_debug:ddebug_parse_flags: op='='",
		"dynamic_debug:ddebug_parse_flags: flags=0x1f",
		"dynamic_debug:ddebug_change: changed drivers/foo/foo.c:10 [foo]foo_open =pmflt",
		"dynamic_debug:ddebug_exec_queries: processed 1 queries, with 1 matches, 0 errs",
	};
	char line[200];
	for (const char *w : want) {
		KTEST_ASSERT(t, ktest_log_next(&r, line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, w);
	}
	ktest_log_start(&r);
	KTEST_ASSERT(t, kp->ops->set("1", kp) == 0);
	run_query("module foo line 99 +p");
	KTEST_ASSERT(t, kp->ops->set("0", kp) == 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:ddebug_change: no matches for query"), 1);
	tables_remove(t);
}

// ---- the control file -------------------------------------------------------------------------

#define CONTROL "/kt-ddbg/dynamic_debug/control"

static struct _ddebug quoted_sites[] = {
	{ "ktquoted", "q", "lib/q.c", "a\t\"b\"\r\n", 3, 0 },
};

// The lines of the control file that contain key, one after the other in out (each with its
// newline), and the first line of the file in first. Read in pieces of chunk bytes, so that the
// listing resumes across reads.
static long control_lines(const char *key, char *out, size_t size, char *first, size_t chunk)
{
	static char line[512];
	static char piece[600];
	size_t used = 0, len = 0;
	bool have_first = false;
	long fd = sys_open(ktest_user_str(CONTROL), O_RDONLY, 0), n;

	out[0] = first[0] = '\0';
	if (fd < 0)
		return fd;
	while ((n = sys_read((unsigned int)fd, ktest_user_ptr(piece), chunk)) > 0) {
		for (long i = 0; i < n; i++) {
			if (len < sizeof(line) - 1)
				line[len++] = piece[i];
			if (piece[i] != '\n')
				continue;
			line[len] = '\0';
			if (!have_first) {
				strlcpy(first, line, 128);
				have_first = true;
			} else if (strstr(line, key) && used + len < size) {
				memcpy(out + used, line, len + 1);
				used += len;
			}
			len = 0;
		}
	}
	ktest_close_now(fd);
	return n < 0 ? n : (long)used;
}

static void control_file(struct ktest *t)
{
	static char lines[1024], first[128], big[4097];
	static const size_t chunks[] = { 4096, 37 };

	sys_mkdir(ktest_user_str("/kt-ddbg"), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("debugfs"), ktest_user_str("/kt-ddbg"),
				  ktest_user_str("debugfs"), 0, nullptr) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(CONTROL), (u32)(S_IFREG | 0644));
	tables_add(t);
	KTEST_ASSERT(t, ddebug_add_module(quoted_sites, 1, "ktquoted") == 0);

	for (size_t chunk : chunks) {
		KTEST_EXPECT_GT(t, control_lines("[foo]", lines, sizeof(lines), first, chunk), 0);
		KTEST_EXPECT_STREQ(t, first, "# filename:lineno [module]function flags format\n");
		KTEST_EXPECT_STREQ(t, lines,
				   "drivers/foo/foo.c:10 [foo]foo_open =_ \"opening %s\\012\"\n"
				   "drivers/foo/foo.c:20 [foo]foo_read =_ \"read %d bytes\\012\"\n"
				   "drivers/foo/bar.c:42 [foo]g =_ \"hello world\\012\"\n");
	}
	// Tab, carriage return, newline and the double quote become octal escapes.
	KTEST_EXPECT_GT(t, control_lines("[ktquoted]", lines, sizeof(lines), first, 4096), 0);
	KTEST_EXPECT_STREQ(t, lines, "lib/q.c:3 [ktquoted]q =_ \"a\\011\\042b\\042\\015\\012\"\n");

	// Written queries: the whole length is consumed, errors come back as they are.
	static const struct {
		const char *text;
		long result;
	} writes[] = {
		{ "module foo line 20 +pmf", 23 },
		{ "module bar =p; module bar -p\n", 29 },
		{ "module foo +x", -EINVAL },
		{ "module foo line", -EINVAL },
		{ "", 0 },
	};
	for (const auto &w : writes)
		KTEST_EXPECT_EQ(t, ktest_write_file(CONTROL, w.text, strlen(w.text)), w.result);
	KTEST_EXPECT_EQ(t, foo_sites[1].flags, (unsigned)(P | M | F));
	KTEST_EXPECT_EQ(t, bar_sites[0].flags, 0u);
	KTEST_EXPECT_GT(t, control_lines("[foo]foo_read", lines, sizeof(lines), first, 4096), 0);
	KTEST_EXPECT_STREQ(t, lines, "drivers/foo/foo.c:20 [foo]foo_read =pmf \"read %d bytes\\012\"\n");

	// 4095 bytes is the most a write may hold; blanks are an empty query.
	struct ktest_log r;
	memset(big, ' ', sizeof(big) - 1);
	KTEST_EXPECT_EQ(t, ktest_write_file(CONTROL, big, 4095), 4095);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, ktest_write_file(CONTROL, big, 4096), -E2BIG);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "dynamic_debug:ddebug_proc_write: expected <4096 bytes into control"), 1);

	KTEST_EXPECT_EQ(t, ddebug_remove_module("ktquoted"), 0);
	tables_remove(t);
	KTEST_EXPECT_EQ(t, control_lines("[foo]", lines, sizeof(lines), first, 4096), 0);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str("/kt-ddbg"), 0), 0);
}

// ---- device and interface messages --------------------------------------------------------

static void device_messages(struct ktest *t)
{
	static struct class_ cls = { .name = "ktdbg" };
	static struct device dev;
	static struct net_device nd;
	struct _ddebug g = foo_sites[2];
	struct ktest_log r;
	char line[200];
	int level;

	memset(&dev, 0, sizeof(dev));
	dev.init_name = "ktdev";
	dev.class_ = &cls;
	static const struct {
		unsigned int flags;
		bool is_dev; // else an interface
		bool has_dev;
		const char *ifname;
		struct device *parent;
		unsigned char reg_state;
		const char *want;
	} cases[] = {
		{ P | F, true, true, NULL, NULL, 0, "g: ktdbg ktdev: x 1" },
		{ P, true, true, NULL, NULL, 0, "ktdbg ktdev: x 1" },
		{ P | F, true, false, NULL, NULL, 0, "(NULL device *): x 1" },
		{ P | M, false, true, "kteth0", &dev, NETREG_REGISTERED, "foo: ktdbg ktdev kteth0: x 1" },
		{ P, false, true, "kteth0", &dev, NETREG_UNREGISTERED,
		  "ktdbg ktdev kteth0 (unregistered): x 1" },
		// No parent: the interface alone, without the site's prefix.
		{ P | M, false, true, "kteth0", NULL, NETREG_REGISTERED, "kteth0: x 1" },
		{ P, false, true, "kteth%d", NULL, NETREG_UNINITIALIZED,
		  "(unnamed net_device) (uninitialized): x 1" },
		{ P | M, false, false, NULL, NULL, 0, "(NULL net_device): x 1" },
	};
	for (const auto &c : cases) {
		g.flags = (unsigned char)c.flags;
		ktest_log_start(&r);
		if (c.is_dev) {
			__dynamic_dev_dbg(&g, c.has_dev ? &dev : NULL, "x %d\n", 1);
		} else {
			if (c.ifname)
				strlcpy(nd.name, c.ifname, sizeof(nd.name));
			nd.dev.parent = c.parent;
			nd.reg_state = c.reg_state;
			__dynamic_netdev_dbg(&g, c.has_dev ? &nd : NULL, "x %d\n", 1);
		}
		KTEST_ASSERT(t, ktest_log_next(&r, line, sizeof(line), &level));
		KTEST_EXPECT_STREQ(t, line, c.want);
		KTEST_EXPECT_EQ(t, level, 7);
	}
	nd.dev.parent = NULL;
}

KTEST_SUITE(dynamic_debug, KTEST_CASE(queries_select_and_change), KTEST_CASE(query_errors),
	    KTEST_CASE(module_parameter), KTEST_CASE(message_prefix),
	    KTEST_CASE(call_site_in_section), KTEST_CASE(verbose_reports),
	    KTEST_CASE(control_file), KTEST_CASE(device_messages));
