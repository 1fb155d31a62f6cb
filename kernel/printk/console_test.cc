// Consoles: replay on registration, each record once, level filtering, the dropped notice, boot
// console hand-over, the "console=" table and matching, suspend/resume and the console lock.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/console.h>
#include <norvo/string.h>
#include "ring_fixture.h"

static struct capture_console cap_a, cap_b;

static bool listed(struct console *con)
{
	struct console *c;

	for_each_console(c)
		if (c == con)
			return true;
	return false;
}

// A replaying console gets the stored log, and only it does; afterwards every console gets each
// new record once.
static void replay_on_registration(struct ktest *t)
{
	ring_fixture_enter(1024, false);
	printk("one\n");
	printk(KERN_INFO "two\n");
	capture_init(&cap_a, "ktcapa", CONSOLE_FLAG_REPLAY);
	register_console(&cap_a.con);
	printk("three\n");
	capture_init(&cap_b, "ktcapb", CONSOLE_FLAG_REPLAY);
	register_console(&cap_b.con);
	printk("four\n");
	ring_fixture_leave();

	KTEST_EXPECT_STREQ(t, cap_a.text,
			   "one\ntwo\nconsole [ktcapa0] enabled\nthree\nconsole [ktcapb0] enabled\nfour\n");
	KTEST_EXPECT_EQ(t, cap_a.writes, 6);
	KTEST_EXPECT_STREQ(t, cap_b.text,
			   "one\ntwo\nconsole [ktcapa0] enabled\nthree\nconsole [ktcapb0] enabled\nfour\n");
	KTEST_EXPECT(t, cap_a.con.flags & CONSOLE_FLAG_ON);
	KTEST_EXPECT_EQ(t, cap_a.con.index, 0);
}

// Without replay a console starts with what is printed after it registered.
static void no_replay_starts_now(struct ktest *t)
{
	ring_fixture_enter(1024, false);
	printk("old\n");
	capture_init(&cap_a, "ktcapa", 0);
	register_console(&cap_a.con);
	printk("new\n");
	ring_fixture_leave();

	KTEST_EXPECT_STREQ(t, cap_a.text, "console [ktcapa0] enabled\nnew\n");
}

static void level_filter(struct ktest *t)
{
	static const struct {
		int console_level;
		bool ignore;
		const char *want;
	} cases[] = {
		{ 4, false, "L0\nL1\nL2\nL3\n" },
		{ 7, false, "L0\nL1\nL2\nL3\nd\nL4\nL5\nL6\n" },
		{ 1, false, "L0\n" },
		{ 1, true, "L0\nL1\nL2\nL3\nd\nL4\nL5\nL6\nL7\n" },
	};

	for (auto &c : cases) {
		ring_fixture_enter(1024, false);
		capture_init(&cap_a, "ktcapa", 0);
		register_console(&cap_a.con);
		cap_a.len = 0;
		cap_a.text[0] = '\0';
		console_loglevel = c.console_level;
		ignore_loglevel = c.ignore;
		printk(KERN_EMERG "L0\n");
		printk(KERN_ALERT "L1\n");
		printk(KERN_CRIT "L2\n");
		printk(KERN_ERR "L3\n");
		printk("d\n");
		printk(KERN_WARNING "L4\n");
		printk(KERN_NOTICE "L5\n");
		printk(KERN_INFO "L6\n");
		printk(KERN_DEBUG "L7\n");
		ring_fixture_leave();

		KTEST_EXPECT_STREQ(t, cap_a.text, c.want);
	}
}

// A console that could not keep up (the lock was held while the ring overran it) first says how
// many records it lost, then prints the survivors once each, in order.
static void dropped_notice(struct ktest *t)
{
	static char want[2048];
	u64 first_seq, console_seq_before;
	size_t len;

	ring_fixture_enter(512, false);
	capture_init(&cap_a, "ktcapa", 0);
	register_console(&cap_a.con);
	console_lock();
	console_seq_before = console_seq;
	for (int i = 0; i < 30; i++)
		printk(KERN_INFO "record %02d\n", i);
	first_seq = log_first_seq;
	cap_a.len = 0;
	cap_a.text[0] = '\0';
	cap_a.writes = 0;
	console_unlock();
	ring_fixture_leave();

	// Record i has sequence number console_seq_before + i.
	unsigned int lost = first_seq - console_seq_before;
	KTEST_ASSERT(t, lost > 0 && lost < 30);
	len = snprintf(want, sizeof(want), "** %u printk messages dropped ** ", lost);
	for (unsigned int i = lost; i < 30; i++)
		len += snprintf(want + len, sizeof(want) - len, "record %02u\n", i);
	KTEST_EXPECT_STREQ(t, cap_a.text, want);
	KTEST_EXPECT_EQ(t, cap_a.writes, 30 - lost);
}

// A fragment goes to the consoles at once; its record, stored when the line closes, is not
// printed again.
static void fragment_printed_once(struct ktest *t)
{
	bool nocons_cleared;

	ring_fixture_enter(1024, false);
	capture_init(&cap_a, "ktcapa", 0);
	register_console(&cap_a.con);
	cap_a.len = 0;
	cap_a.text[0] = '\0';
	printk("frag");
	printk(KERN_INFO "line\n");
	printk("ab");
	printk("cd\n");
	printk("end\n");
	nocons_cleared = !(ring_record(1)->flags & LOG_NOCONS);
	ring_fixture_leave();

	KTEST_EXPECT_STREQ(t, cap_a.text, "frag\nline\nabcd\nend\n");
	KTEST_EXPECT(t, nocons_cleared);
}

static struct tty_driver *fake_device(struct console *con, int *index)
{
	*index = con->index;
	return (struct tty_driver *)con;
}

// The real device console takes over from the boot console without replaying what the boot
// console showed; the boot console is unregistered unless "keep_bootcon" was given.
static void boot_console_handover(struct ktest *t)
{
	for (int keep = 0; keep <= 1; keep++) {
		bool boot_listed, real_first;
		short real_flags;

		ring_fixture_enter(1024, false);
		keep_bootcon = keep;
		printk("before\n");
		capture_init(&cap_a, "ktboot", CONSOLE_FLAG_EARLY | CONSOLE_FLAG_REPLAY);
		register_console(&cap_a.con);
		capture_init(&cap_b, "ktreal", CONSOLE_FLAG_REPLAY);
		cap_b.con.device = fake_device;
		register_console(&cap_b.con);
		printk("after\n");
		boot_listed = listed(&cap_a.con);
		real_first = console_drivers == &cap_b.con;
		real_flags = cap_b.con.flags;
		ring_fixture_leave();

		KTEST_EXPECT(t, real_first);
		KTEST_EXPECT(t, real_flags & CONSOLE_FLAG_DEVICE);
		KTEST_EXPECT(t, !(real_flags & CONSOLE_FLAG_REPLAY));
		if (!keep) {
			KTEST_EXPECT(t, !boot_listed);
			KTEST_EXPECT_STREQ(t, cap_a.text,
					   "before\nbootconsole [ktboot0] enabled\nconsole [ktreal0] enabled\n"
					   "bootconsole [ktboot0] disabled\n");
			KTEST_EXPECT_STREQ(t, cap_b.text,
					   "console [ktreal0] enabled\nbootconsole [ktboot0] disabled\nafter\n");
		} else {
			KTEST_EXPECT(t, boot_listed);
			KTEST_EXPECT_STREQ(t, cap_a.text,
					   "before\nbootconsole [ktboot0] enabled\nconsole [ktreal0] enabled\nafter\n");
			KTEST_EXPECT_STREQ(t, cap_b.text, "console [ktreal0] enabled\nafter\n");
		}
	}
}

static void refused_registrations(struct ktest *t)
{
	bool boot_listed, twice;
	int listed_count = 0;
	struct console *c;

	ring_fixture_enter(1024, false);
	capture_init(&cap_a, "ktcapa", 0);
	register_console(&cap_a.con);
	register_console(&cap_a.con);
	capture_init(&cap_b, "ktboot", CONSOLE_FLAG_EARLY);
	register_console(&cap_b.con);
	boot_listed = listed(&cap_b.con);
	for_each_console(c)
		listed_count++;
	twice = listed_count != 1;
	ring_fixture_leave();

	// The duplicate is reported as a warning (which may bring a stack dump with it).
	KTEST_EXPECT(t, !twice);
	KTEST_EXPECT(t, !boot_listed);
	KTEST_EXPECT(t, strstr(cap_a.text, "\nconsole 'ktcapa0' already registered\n") != NULL);
	KTEST_EXPECT(t, strstr(cap_a.text, "\nToo late to register bootconsole ktboot-1\n") != NULL);
}

static void console_option_parsing(struct ktest *t)
{
	static const struct {
		const char *value;
		const char *name;
		int index;
		const char *options;
		const char *brl;
		int selected;
	} cases[] = {
		{ "0,115200", "ttyS", 0, "115200", NULL, 0 },
		{ "tty", "tty", 0, NULL, NULL, 0 },
		{ "ttyUSB1,9600n8", "ttyUSB", 1, "9600n8", NULL, 0 },
		{ "ttyS12", "ttyS", 12, NULL, NULL, 0 },
		{ "brl,ttyS0", "ttyS", 0, NULL, "", -1 },
		{ "brl=b1,ttyS1,9600", "ttyS", 1, "9600", "b1", -1 },
		{ "averyveryverylongname3", "averyveryverylo", 0, NULL, NULL, 0 },
	};

	for (auto &c : cases) {
		char value[40];
		struct console_cmdline entry;
		int selected, set;

		strlcpy(value, c.value, sizeof(value));
		ring_fixture_enter(512, false);
		console_setup(value);
		entry = console_cmdline[0];
		selected = selected_console;
		set = console_set_on_cmdline;
		ring_fixture_leave();

		KTEST_EXPECT_STREQ(t, entry.name, c.name);
		KTEST_EXPECT_EQ(t, entry.index, c.index);
		if (c.options)
			KTEST_EXPECT_STREQ(t, entry.options, c.options);
		else
			KTEST_EXPECT(t, entry.options == NULL);
		if (c.brl)
			KTEST_EXPECT_STREQ(t, entry.brl_options, c.brl);
		else
			KTEST_EXPECT(t, entry.brl_options == NULL);
		KTEST_EXPECT_EQ(t, selected, c.selected);
		KTEST_EXPECT_EQ(t, set, 1);
	}
}

static void console_table_limits(struct ktest *t)
{
	char bad[] = "brl=nocomma";
	char text[80];
	int level = -1;
	int results[10];
	int reused, selected_after_reuse;
	char used;

	ring_fixture_enter(512, true);
	console_setup(bad);
	used = console_cmdline[0].name[0];
	live_last_record(text, sizeof(text), &level);
	for (int i = 0; i < 9; i++) {
		char name[8];
		snprintf(name, sizeof(name), "con%d", i);
		results[i] = add_preferred_console(name, 0, NULL);
	}
	reused = add_preferred_console((char *)"con2", 0, NULL);
	selected_after_reuse = selected_console;
	ring_fixture_leave();

	// Within the fixture, the newest record of the ring is the braille complaint.
	KTEST_EXPECT_EQ(t, used, 0);
	KTEST_EXPECT_STREQ(t, text, "braille: need port name after brl=");
	KTEST_EXPECT_EQ(t, level, 3);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, results[i], 0);
	KTEST_EXPECT_EQ(t, results[8], -7);
	KTEST_EXPECT_EQ(t, reused, 0);
	KTEST_EXPECT_EQ(t, selected_after_reuse, 2);
}

static char setup_options[16];
static int setup_calls;

static int capture_setup(struct console *con, char *options)
{
	(void)con;
	setup_calls++;
	strlcpy(setup_options, options ? options : "(none)", sizeof(setup_options));
	return 0;
}

static int refusing_setup(struct console *con, char *options)
{
	(void)con;
	(void)options;
	return -1;
}

// A console named by "console=" is enabled with the entry's index and options and becomes the
// preferred console; a console that is not named is silently left out.
static void console_named_on_command_line(struct ktest *t)
{
	static struct capture_console other, refused;
	short flags;
	int index, preferred;
	bool other_listed, refused_listed;

	ring_fixture_enter(1024, false);
	add_preferred_console((char *)"ktcapa", 1, (char *)"opt");
	capture_init(&cap_a, "ktcapa", CONSOLE_FLAG_REPLAY);
	cap_a.con.setup = capture_setup;
	setup_calls = 0;
	register_console(&cap_a.con);
	flags = cap_a.con.flags;
	index = cap_a.con.index;
	preferred = preferred_console;
	capture_init(&other, "ktother", 0);
	register_console(&other.con);
	other_listed = listed(&other.con);
	add_preferred_console((char *)"ktrefuse", 0, NULL);
	capture_init(&refused, "ktrefuse", 0);
	refused.con.setup = refusing_setup;
	register_console(&refused.con);
	refused_listed = listed(&refused.con);
	ring_fixture_leave();

	KTEST_EXPECT(t, flags & CONSOLE_FLAG_ON);
	KTEST_EXPECT(t, flags & CONSOLE_FLAG_DEVICE);
	KTEST_EXPECT_EQ(t, index, 1);
	KTEST_EXPECT_EQ(t, preferred, 0);
	KTEST_EXPECT_EQ(t, setup_calls, 1);
	KTEST_EXPECT_STREQ(t, setup_options, "opt");
	KTEST_EXPECT(t, !other_listed);
	KTEST_EXPECT(t, !(other.con.flags & CONSOLE_FLAG_ON));
	KTEST_EXPECT(t, !refused_listed);
	KTEST_EXPECT_STREQ(t, cap_a.text, "console [ktcapa1] enabled\n");
}

// While suspended nothing is printed; resuming prints the backlog in order.
static void suspend_and_resume(struct ktest *t)
{
	static char after_suspend[128];
	int trylock_while_suspended;

	ring_fixture_enter(1024, false);
	capture_init(&cap_a, "ktcapa", 0);
	register_console(&cap_a.con);
	cap_a.len = 0;
	cap_a.text[0] = '\0';
	suspend_console();
	printk("held1\n");
	printk("held2\n");
	strlcpy(after_suspend, cap_a.text, sizeof(after_suspend));
	trylock_while_suspended = console_trylock();
	resume_console();
	ring_fixture_leave();

	KTEST_EXPECT_STREQ(t, after_suspend, "Suspending console(s) (use no_console_suspend to debug)\n");
	KTEST_EXPECT_EQ(t, trylock_while_suspended, 0);
	KTEST_EXPECT_STREQ(t, cap_a.text,
			   "Suspending console(s) (use no_console_suspend to debug)\nheld1\nheld2\n");
}

static int unblank_calls;

static void count_unblank(void)
{
	unblank_calls++;
}

// The lock is taken once; during an oops, unblanking never waits for a held lock.
static void console_lock_and_unblank(struct ktest *t)
{
	int first, second, locked, unlocked, during_oops;

	ring_fixture_enter(512, false);
	capture_init(&cap_a, "ktcapa", 0);
	cap_a.con.unblank = count_unblank;
	register_console(&cap_a.con);
	unblank_calls = 0;
	first = console_trylock();
	second = console_trylock();
	locked = is_console_locked();
	oops_in_progress = 1;
	console_unblank();
	oops_in_progress = 0;
	during_oops = unblank_calls;
	console_unlock();
	unlocked = is_console_locked();
	console_unblank();
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, first, 1);
	KTEST_EXPECT_EQ(t, second, 0);
	KTEST_EXPECT_EQ(t, locked, 1);
	KTEST_EXPECT_EQ(t, unlocked, 0);
	KTEST_EXPECT_EQ(t, during_oops, 0);
	KTEST_EXPECT_EQ(t, unblank_calls, 1);
}

// Unregistering the device console hands the device role to the new head; stopped consoles get
// nothing until started again.
static void unregister_and_stop(struct ktest *t)
{
	int removed, absent;
	short b_flags;

	ring_fixture_enter(1024, false);
	capture_init(&cap_b, "ktcapb", 0);
	register_console(&cap_b.con);
	capture_init(&cap_a, "ktcapa", 0);
	cap_a.con.device = fake_device;
	register_console(&cap_a.con);
	removed = unregister_console(&cap_a.con);
	absent = unregister_console(&cap_a.con);
	b_flags = cap_b.con.flags;
	console_stop(&cap_b.con);
	printk("stopped\n");
	console_start(&cap_b.con);
	printk("started\n");
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, removed, 0);
	KTEST_EXPECT_EQ(t, absent, 1);
	KTEST_EXPECT(t, b_flags & CONSOLE_FLAG_DEVICE);
	KTEST_EXPECT_STREQ(t, cap_b.text,
			   "console [ktcapb0] enabled\nconsole [ktcapa0] enabled\nconsole [ktcapa0] disabled\n"
			   "console [ktcapa0] disabled\nstarted\n");
}

KTEST_SUITE(console, KTEST_CASE(replay_on_registration), KTEST_CASE(no_replay_starts_now),
	    KTEST_CASE(level_filter), KTEST_CASE(dropped_notice), KTEST_CASE(fragment_printed_once),
	    KTEST_CASE(boot_console_handover), KTEST_CASE(refused_registrations),
	    KTEST_CASE(console_option_parsing), KTEST_CASE(console_table_limits),
	    KTEST_CASE(console_named_on_command_line), KTEST_CASE(suspend_and_resume),
	    KTEST_CASE(console_lock_and_unblank), KTEST_CASE(unregister_and_stop));
