// Taint, warnings, end-of-trace identifiers and the bug table; and test-only triggers for the
// boot tests of this folder (a requested panic, a warning, a smashed stack).
#include <norvo/ktest.h>
#include <norvo/ktest_bug.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/debug_locks.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/printk.h>
#include <norvo/kmsg_dump.h>
#include <norvo/moduleparam.h>
#include <norvo/sched.h>

// Taint bits are never cleared by the kernel; a case that needs a clean mask takes the current
// one aside and puts it back at the end, keeping only the taint its real warnings earned.
struct taint_scope {
	unsigned long saved;
};

static void taint_begin(struct taint_scope *s)
{
	s->saved = tainted_mask;
	tainted_mask = 0;
}

static void taint_end(struct taint_scope *s, unsigned long keep)
{
	tainted_mask = s->saved | (tainted_mask & keep);
}

static void taint_letters(struct ktest *t)
{
	static const char letters[] = "FSRMBUDAWCIOELK";
	struct taint_scope ts;
	char want[32];

	taint_begin(&ts);
	KTEST_EXPECT_STREQ(t, print_tainted(), "Not tainted");
	KTEST_EXPECT_EQ(t, get_taint(), 0);
	for (unsigned int bit = 1; bit <= 15; bit++) {
		tainted_mask = 0;
		add_taint(bit, LOCKDEP_STILL_OK);
		KTEST_EXPECT_EQ(t, get_taint(), 1UL << bit);
		KTEST_EXPECT_EQ(t, test_taint(bit), 1);
		KTEST_EXPECT_EQ(t, test_taint(bit == 1 ? 2 : 1), 0);
		strcpy(want, "Tainted:                ");
		want[9 + bit - 1] = letters[bit - 1];
		KTEST_EXPECT_STREQ(t, print_tainted(), want);
	}
	tainted_mask = 0;
	for (unsigned int bit = 1; bit <= 15; bit++)
		add_taint(bit, LOCKDEP_STILL_OK);
	KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted: FSRMBUDAWCIOELK");
	taint_end(&ts, 0);
}

static void taint_turns_off_lock_debugging(struct ktest *t)
{
	struct taint_scope ts;
	int saved = debug_locks;

	taint_begin(&ts);
	debug_locks = 1;
	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	KTEST_EXPECT_EQ(t, debug_locks, 1);
	add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_NOW_UNRELIABLE);
	KTEST_EXPECT_EQ(t, debug_locks, 0);
	KTEST_EXPECT_EQ(t, debug_locks_off(), 0); // only the first switch-off counts
	KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted:      U    I    ");
	debug_locks = saved;
	taint_end(&ts, 0);
}

static void warning_taints_and_continues(struct ktest *t)
{
	struct taint_scope ts;

	taint_begin(&ts);
	KTEST_EXPECT_EQ(t, WARN_ON(0), 0);
	KTEST_EXPECT_STREQ(t, print_tainted(), "Not tainted");

	u64 id = oops_id;
	KTEST_FAULT_BEGIN(t);
	bool fired = WARN(1, "ktest: requested warning %d\n", 42);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, fired);
	KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
	// Each warning ends with its own end-of-trace line.
	KTEST_EXPECT_NE(t, oops_id, 0);
	if (id)
		KTEST_EXPECT_EQ(t, oops_id, id + 1);

	// A warning with its own taint sets that one instead of W.
	tainted_mask = 0;
	KTEST_FAULT_BEGIN(t);
	WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND, "ktest: firmware workaround\n");
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, get_taint(), 1UL << TAINT_FIRMWARE_WORKAROUND);
	taint_end(&ts, 1UL << TAINT_WARN | 1UL << TAINT_FIRMWARE_WORKAROUND);
}

static void warn_once_fires_once(struct ktest *t)
{
	u64 id;
	int hits = 0;

	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker(); // make sure the identifier has its first value
	id = oops_id;
	for (int i = 0; i < 3; i++)
		hits += WARN_ON_ONCE(i >= 1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, hits, 2);         // the condition is still reported every time
	KTEST_EXPECT_EQ(t, oops_id, id + 1); // but only one report was printed
}

static void end_trace_identifiers_count_up(struct ktest *t)
{
	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker();
	u64 first = oops_id;
	print_oops_end_marker();
	u64 second = oops_id;
	oops_exit();
	u64 third = oops_id;
	KTEST_FAULT_END(t);
	KTEST_EXPECT_NE(t, first, 0);
	KTEST_EXPECT_EQ(t, second, first + 1);
	KTEST_EXPECT_EQ(t, third, second + 1);
}

static void oops_pause_handshake(struct ktest *t)
{
	int saved = pause_on_oops, saved_locks = debug_locks;

	KTEST_EXPECT_EQ(t, oops_may_print(), 1);
	pause_on_oops = 1;
	KTEST_FAULT_BEGIN(t);
	oops_enter();
	// The first report holds the pause: a second one would wait.
	KTEST_EXPECT_EQ(t, oops_may_print(), 0);
	oops_exit();
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, oops_may_print(), 1);
	KTEST_EXPECT_EQ(t, debug_locks, 0); // an oops switches lock debugging off
	pause_on_oops = saved;
	debug_locks = saved_locks;

	extern int oops_in_progress;
	int before = oops_in_progress;
	bust_spinlocks(1);
	KTEST_EXPECT_EQ(t, oops_in_progress, before + 1);
	bust_spinlocks(0);
	KTEST_EXPECT_EQ(t, oops_in_progress, before);
}

static void bug_table_reports(struct ktest *t)
{
	unsigned long warn_site = KTEST_BUG_SITE(BUGFLAG_TAINT(TAINT_WARN));
	unsigned long bug_site = KTEST_BUG_SITE(0);
	struct taint_scope ts;

	const struct bug_entry *bug = find_bug(warn_site);
	KTEST_ASSERT(t, bug != NULL);
	KTEST_EXPECT_STREQ(t, (const char *)(unsigned long)bug->file, __FILE__);
	KTEST_EXPECT_EQ(t, BUG_GET_TAINT(bug), TAINT_WARN);
	KTEST_EXPECT(t, find_bug(bug_site) != NULL && find_bug(bug_site) != bug);
	KTEST_EXPECT(t, find_bug(warn_site + 1) == NULL);

	taint_begin(&ts);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, report_bug(warn_site, NULL), BUG_TRAP_TYPE_WARN);
	KTEST_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
	tainted_mask = 0;
	KTEST_EXPECT_EQ(t, report_bug(bug_site, NULL), BUG_TRAP_TYPE_BUG);
	KTEST_EXPECT_EQ(t, get_taint(), 0); // a fatal report taints only through the oops that follows
	KTEST_FAULT_END(t);
	taint_end(&ts, 1UL << TAINT_WARN);

	// Not a ud2 at all: not the bug table's business.
	KTEST_EXPECT_EQ(t, report_bug((unsigned long)&bug_table_reports, NULL), BUG_TRAP_TYPE_NONE);
	KTEST_EXPECT_EQ(t, report_bug(0x1000, NULL), BUG_TRAP_TYPE_NONE);
}

static void bug_entry_without_table_entry(struct ktest *t)
{
	// A ud2 that nobody registered is a fatal bug without file information.
	unsigned long addr;
	asm volatile("jmp 2f\n1:\tud2\n2:\tmovl $1b, %0" : "=r"(addr));
	KTEST_EXPECT(t, find_bug(addr) == NULL);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, report_bug(addr, NULL), BUG_TRAP_TYPE_BUG);
	KTEST_FAULT_END(t);
}

// The report as it lands in the log, read back by a dumper that the oops end calls.
// Room for a whole report: the stack dump and call trace make it several kilobytes.
static char report[8192];
static size_t report_len;
static enum kmsg_dump_reason report_reason;

static void grab_report(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	report_reason = reason;
	kmsg_dump_get_buffer(dumper, false, report, sizeof(report) - 1, &report_len);
	report[report_len] = '\0';
}

static void report_reaches_dumpers(struct ktest *t)
{
	struct kmsg_dumper d = {};
	bool saved_time = printk_time;
	struct taint_scope ts;
	int line;

	d.dump = grab_report;
	KTEST_ASSERT(t, kmsg_dump_register(&d) == 0);
	taint_begin(&ts);
	printk_time = false;
	KTEST_FAULT_BEGIN(t);
	line = __LINE__ + 1;
	WARN(1, "ktest: dumped warning\n");
	u64 id = oops_id;
	oops_exit();
	KTEST_FAULT_END(t);
	printk_time = saved_time;
	taint_end(&ts, 1UL << TAINT_WARN);
	kmsg_dump_unregister(&d);

	KTEST_EXPECT_EQ(t, report_reason, KMSG_DUMP_OOPS);
	// The lines in order, each found after the previous one.
	const char *p = report;
	const char *lines[6];
	char warn_line[160], end1[48], end2[48], info_line[128];
	snprintf(warn_line, sizeof(warn_line), "WARNING: CPU: 0 PID: %d at %s:%d ", current->pid,
		 __FILE__, line);
	// The identification ends with the release and the build number, the version's first word.
	snprintf(info_line, sizeof(info_line), "CPU: 0 PID: %d Comm: %s Not tainted %s #1 norvo\n",
		 current->pid, current->comm, NORVO_RELEASE);
	snprintf(end1, sizeof(end1), "---[ end trace %016llx ]---\n", (unsigned long long)id);
	snprintf(end2, sizeof(end2), "---[ end trace %016llx ]---\n", (unsigned long long)id + 1);
	lines[0] = "------------[ cut here ]------------\n";
	lines[1] = warn_line;
	lines[2] = "ktest: dumped warning\n";
	lines[3] = info_line;
	lines[4] = end1;
	lines[5] = end2;
	for (const char *l : lines) {
		const char *at = p ? strstr(p, l) : NULL;
		KTEST_EXPECT(t, at != NULL);
		if (!at)
			printk("ktest:     missing \"%s\"\n", l);
		p = at ? at + strlen(l) : NULL;
	}
}

KTEST_SUITE(panic, KTEST_CASE(taint_letters), KTEST_CASE(taint_turns_off_lock_debugging),
	    KTEST_CASE(warning_taints_and_continues), KTEST_CASE(warn_once_fires_once),
	    KTEST_CASE(end_trace_identifiers_count_up), KTEST_CASE(oops_pause_handshake),
	    KTEST_CASE(bug_table_reports), KTEST_CASE(bug_entry_without_table_entry),
	    KTEST_CASE(report_reaches_dumpers));

// ---- triggers for the boot tests ----

static void ktest_panic_dump(struct kmsg_dumper *, enum kmsg_dump_reason reason)
{
	printk("ktest: log dumped at panic (reason %d)\n", reason);
}

static struct kmsg_dumper ktest_panic_dumper = { .dump = ktest_panic_dump };

static int __init ktest_panic_setup(char *)
{
	kmsg_dump_register(&ktest_panic_dumper);
	panic("ktest: requested panic");
}
early_param("ktest_panic", ktest_panic_setup);

// A panic with a restart timeout: the countdown, then the restart.
static int __init ktest_panic_timeout_setup(char *arg)
{
	if (!arg || kstrtoint(arg, 10, &panic_timeout))
		return -EINVAL;
	panic("ktest: requested panic");
}
early_param("ktest_panic_timeout", ktest_panic_timeout_setup);

static int __init ktest_warn_setup(char *)
{
	WARN(1, "ktest: requested warning\n");
	printk("ktest: after the warning: %s\n", print_tainted());
	return 0;
}
early_param("ktest_warn", ktest_warn_setup);

static int __init ktest_panic_on_warn_setup(char *)
{
	panic_on_warn = 1;
	WARN_ON(1);
	return 0;
}
early_param("ktest_panic_on_warn", ktest_panic_on_warn_setup);

// Overruns its own array so that the canary check on return fails.
static noinline void ktest_smash_stack(int n)
{
	char buf[8];
	char *p = buf;

	asm volatile("" : "+r"(p)); // hide the array's bounds from the compiler
	for (int i = 0; i < n; i++)
		p[i] = 0x5a;
	asm volatile("" : : "r"(buf) : "memory");
}

static int __init ktest_stack_smash_setup(char *)
{
	ktest_smash_stack(24);
	printk("ktest: stack smash went unnoticed\n");
	return 0;
}
early_param("ktest_stack_smash", ktest_stack_smash_setup);

// The crash and log settings are kernel parameters under their documented names.
static void settings_are_parameters(struct ktest *t)
{
	static char line[] = "panic=7 panic_on_warn=1 pause_on_oops=3 printk.time=0 "
			     "printk.ignore_loglevel=1 printk.always_kmsg_dump=y";
	int saved_timeout = panic_timeout, saved_warn = panic_on_warn, saved_pause = pause_on_oops;
	bool saved_time = printk_time, saved_ignore = ignore_loglevel, saved_always = always_kmsg_dump;

	KTEST_EXPECT(t, parse_args("ktest", line, __start___param, __stop___param - __start___param,
				   -1, -1, NULL) == NULL);
	KTEST_EXPECT_EQ(t, panic_timeout, 7);
	KTEST_EXPECT_EQ(t, panic_on_warn, 1);
	KTEST_EXPECT_EQ(t, pause_on_oops, 3);
	KTEST_EXPECT(t, !printk_time);
	KTEST_EXPECT(t, ignore_loglevel);
	KTEST_EXPECT(t, always_kmsg_dump);

	panic_timeout = saved_timeout;
	panic_on_warn = saved_warn;
	pause_on_oops = saved_pause;
	printk_time = saved_time;
	ignore_loglevel = saved_ignore;
	always_kmsg_dump = saved_always;
}

KTEST_SUITE(panic_params, KTEST_CASE(settings_are_parameters));
