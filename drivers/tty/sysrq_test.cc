// The magic SysRq key: the action table's registration rules, the enable mask, the messages of a
// run, and the keyboard filter on a test keyboard (actions, swallowed keys, re-injection).
#include <norvo/ktest_input.h>
#include <norvo/sysrq.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/input.h>
#include <norvo/printk.h>
#include <norvo/kmsg_dump.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>
#include <norvo/errno.h>
#include <norvo/serial_core.h>
#include <norvo/console.h>

static int sysrq_test_calls;
static int sysrq_test_last_key;

static void sysrq_test_handler(int key)
{
	sysrq_test_calls++;
	sysrq_test_last_key = key;
}

static const struct sysrq_key_op sysrq_test_op = {
	.handler = sysrq_test_handler,
	.help_msg = "ktest-action(a)",
	.action_msg = "Test Action",
	.enable_mask = SYSRQ_ENABLE_LOG,
};
static const struct sysrq_key_op sysrq_test_other_op = {
	.handler = sysrq_test_handler,
	.help_msg = "ktest-other(a)",
	.action_msg = "Other Test Action",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void registration_rules(struct ktest *t)
{
	static const struct {
		bool reg; // register, else unregister
		int key;
		const struct sysrq_key_op *op;
		int result;
	} steps[] = {
		{ true, 'a', &sysrq_test_op, 0 },
		// The slot is taken: another action is refused, the same one too.
		{ true, 'a', &sysrq_test_other_op, -1 },
		{ true, 'a', &sysrq_test_op, -1 },
		// Only the action in the slot can be removed.
		{ false, 'a', &sysrq_test_other_op, -1 },
		{ false, 'a', &sysrq_test_op, 0 },
		{ false, 'a', &sysrq_test_op, -1 },
		// Keys without a slot: registering has no effect, removing fails.
		{ true, 'A', &sysrq_test_op, 0 },
		{ true, '!', &sysrq_test_op, 0 },
		{ false, 'A', &sysrq_test_op, -1 },
		// A built-in action's slot is taken.
		{ true, 'b', &sysrq_test_op, -1 },
	};
	for (const auto &s : steps) {
		int r = s.reg ? register_sysrq_key(s.key, s.op) : unregister_sysrq_key(s.key, s.op);
		KTEST_EXPECT_EQ(t, r, s.result);
	}
	KTEST_EXPECT(t, __sysrq_get_key_op('a') == nullptr);
	KTEST_EXPECT(t, __sysrq_get_key_op('A') == nullptr);
	// The power-off key of the power management code is in place.
	const struct sysrq_key_op *o = __sysrq_get_key_op('o');
	KTEST_ASSERT(t, o);
	KTEST_EXPECT(t, !strcmp(o->help_msg, "poweroff(o)"));
	KTEST_EXPECT_EQ(t, o->enable_mask, 0x80);
}

static void mask_selects_actions(struct ktest *t)
{
	static const struct {
		int mask;
		bool always;
		bool check;
		bool runs;
	} cases[] = {
		{ 0x1B6, false, true, true },  // the log-level group is in the default mask
		{ 0x1B6 & ~0x2, false, true, false },
		{ 1, false, true, true },      // everything
		{ 0x40, false, true, false },
		{ 0x40, true, true, true },    // sysrq_always_enabled
		{ 0x40, false, false, true },  // the trigger file does not check
		{ 0, false, true, false },     // handle_sysrq: off altogether
	};
	int saved = sysrq_enabled;
	bool saved_always = sysrq_always_enabled;

	KTEST_ASSERT(t, register_sysrq_key('a', &sysrq_test_op) == 0);
	for (const auto &c : cases) {
		sysrq_enabled = c.mask;
		sysrq_always_enabled = c.always;
		sysrq_test_calls = 0;
		if (c.check)
			handle_sysrq('a');
		else
			__handle_sysrq('a', false);
		if (sysrq_test_calls != (c.runs ? 1 : 0))
			pr_info("ktest: mask 0x%x always %d check %d\n", c.mask, c.always, c.check);
		KTEST_EXPECT_EQ(t, sysrq_test_calls, (c.runs ? 1 : 0));
		if (c.runs)
			KTEST_EXPECT_EQ(t, sysrq_test_last_key, 'a');
	}
	sysrq_enabled = saved;
	sysrq_always_enabled = saved_always;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('a', &sysrq_test_op), 0);
}

// The next record of the log, whole (the help line is longer than the shared reader takes),
// without its level and time stamp.
static bool sysrq_log_next(struct ktest_log *log, char *line, size_t size)
{
	size_t len;

	if (!kmsg_dump_get_line(&log->dumper, false, line, size - 1, &len))
		return false;
	line[len] = 0;
	while (len && line[len - 1] == '\n')
		line[--len] = 0;
	const char *p = strchr(line, ']');
	if (line[0] == '[' && p && p[1] == ' ')
		memmove(line, p + 2, strlen(p + 2) + 1);
	return true;
}

// The lines a run leaves in the log, with the console level around it unchanged.
static void run_messages(struct ktest *t)
{
	static const struct {
		int key;
		const char *line;
	} cases[] = {
		{ 'a', "sysrq: SysRq : Test Action" },
		{ 'c', "sysrq: SysRq : This sysrq operation is disabled." },
		{ '!', "sysrq: SysRq : HELP : loglevel(0-9) ktest-action(a) reboot(b) crash(c) " },
	};
	static char line[1024];
	struct ktest_log log;
	int saved = sysrq_enabled;
	int level = console_loglevel;

	KTEST_ASSERT(t, register_sysrq_key('a', &sysrq_test_op) == 0);
	sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
	for (const auto &c : cases) {
		bool found = false;

		ktest_log_start(&log);
		handle_sysrq(c.key);
		KTEST_EXPECT_EQ(t, console_loglevel, level);
		while (sysrq_log_next(&log, line, sizeof(line)))
			found |= !strncmp(line, c.line, strlen(c.line));
		if (!found)
			pr_info("ktest: no line \"%s\"\n", c.line);
		KTEST_EXPECT(t, found);
	}
	// The help line names each distinct action once, the ten digits' text among them.
	ktest_log_start(&log);
	handle_sysrq('h');
	bool help = false;
	while (sysrq_log_next(&log, line, sizeof(line))) {
		const char *p = strstr(line, "HELP : ");
		if (!p)
			continue;
		help = true;
		const char *first = strstr(p, "loglevel(0-9)");
		KTEST_EXPECT(t, first && !strstr(first + 1, "loglevel(0-9)"));
		KTEST_EXPECT(t, strstr(p, "ktest-action(a) "));
		KTEST_EXPECT(t, strstr(p, "poweroff(o) "));
		KTEST_EXPECT(t, strstr(p, "show-task-states(t) "));
	}
	KTEST_EXPECT(t, help);
	sysrq_enabled = saved;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('a', &sysrq_test_op), 0);
}

// ---- the keyboard filter -------------------------------------------------------------------------

// A handler after the filter: the key events that got through, in order.
static struct {
	int n;
	unsigned short code[32];
	unsigned char value[32];
} sysrq_seen;

static struct input_dev *sysrq_test_dev;

static void sysrq_recorder_event(struct input_handle *handle, unsigned int type, unsigned int code,
				 int value)
{
	if (handle->dev != sysrq_test_dev || type != EV_KEY || sysrq_seen.n >= 32)
		return;
	sysrq_seen.code[sysrq_seen.n] = (unsigned short)code;
	sysrq_seen.value[sysrq_seen.n++] = (unsigned char)value;
}

static const struct input_device_id sysrq_recorder_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT(EV_KEY) } },
	{},
};

static struct input_handler sysrq_recorder = {
	.event = sysrq_recorder_event,
	.connect = ktest_input_connect,
	.disconnect = ktest_input_disconnect,
	.name = "sysrq-test",
	.id_table = sysrq_recorder_ids,
};

struct sysrq_key_step {
	unsigned short code;
	unsigned char value;
};

static void keyboard_filter(struct ktest *t)
{
	enum : unsigned short { ALT = 56, SYSRQ = 99, A = 30, B_ = 48, Q = 16 };
	static const struct {
		const char *what;
		struct sysrq_key_step steps[8];
		int nsteps;
		int calls;
		// What reaches the handler after the filter, as code*2 + value.
		unsigned short seen[10];
		int nseen;
	} cases[] = {
		// The release of Alt ends the mode and passes.
		{ "alt+sysrq+a runs the action; the keys of the mode are swallowed",
		  { { ALT, 1 }, { SYSRQ, 1 }, { A, 1 }, { A, 0 }, { SYSRQ, 0 }, { ALT, 0 } }, 6, 1,
		  { ALT * 2 + 1, ALT * 2 }, 2 },
		// No action key: Alt+SysRq is given back after the mode.
		{ "a key held before the mode: its release passes",
		  { { Q, 1 }, { ALT, 1 }, { SYSRQ, 1 }, { Q, 0 }, { SYSRQ, 0 }, { ALT, 0 } }, 6, 0,
		  { Q * 2 + 1, ALT * 2 + 1, Q * 2, ALT * 2, ALT * 2 + 1, SYSRQ * 2 + 1, SYSRQ * 2,
		    ALT * 2 }, 8 },
		{ "sysrq without alt is an ordinary key",
		  { { SYSRQ, 1 }, { A, 1 }, { A, 0 }, { SYSRQ, 0 } }, 4, 0,
		  { SYSRQ * 2 + 1, A * 2 + 1, A * 2, SYSRQ * 2 }, 4 },
		{ "alt+sysrq alone is given back afterwards",
		  { { ALT, 1 }, { SYSRQ, 1 }, { SYSRQ, 0 }, { ALT, 0 } }, 4, 0,
		  { ALT * 2 + 1, ALT * 2, ALT * 2 + 1, SYSRQ * 2 + 1, SYSRQ * 2, ALT * 2 }, 6 },
	};
	int saved = sysrq_enabled;

	KTEST_ASSERT(t, input_register_handler(&sysrq_recorder) == 0);
	if (!sysrq_test_dev) {
		struct input_dev *dev = input_allocate_device();
		KTEST_ASSERT(t, dev);
		dev->name = "sysrq test keyboard";
		__set_bit(EV_KEY, dev->evbit);
		for (unsigned int k = 1; k < 128; k++)
			__set_bit(k, dev->keybit);
		KTEST_ASSERT(t, input_register_device(dev) == 0);
		sysrq_test_dev = dev;
	}
	sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
	KTEST_ASSERT(t, register_sysrq_key('a', &sysrq_test_op) == 0);
	for (const auto &c : cases) {
		memset(&sysrq_seen, 0, sizeof(sysrq_seen));
		sysrq_test_calls = 0;
		for (int i = 0; i < c.nsteps; i++) {
			input_event(sysrq_test_dev, EV_KEY, c.steps[i].code, c.steps[i].value);
			input_sync(sysrq_test_dev);
		}
		// The re-injection runs as work.
		flush_scheduled_work();
		bool same = sysrq_seen.n == c.nseen;
		for (int i = 0; same && i < c.nseen; i++)
			same = sysrq_seen.code[i] * 2 + sysrq_seen.value[i] == c.seen[i];
		if (!same || sysrq_test_calls != c.calls) {
			pr_info("ktest: %s: %d calls, %d events:", c.what, sysrq_test_calls, sysrq_seen.n);
			for (int i = 0; i < sysrq_seen.n; i++)
				pr_cont(" %d/%d", sysrq_seen.code[i], sysrq_seen.value[i]);
			pr_cont("\n");
		}
		KTEST_EXPECT(t, same);
		KTEST_EXPECT_EQ(t, sysrq_test_calls, c.calls);
	}
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('a', &sysrq_test_op), 0);
	// With the facility off the filter is gone: Alt+SysRq+a is plain input.
	sysrq_toggle_support(0);
	memset(&sysrq_seen, 0, sizeof(sysrq_seen));
	static const struct sysrq_key_step off[] = { { ALT, 1 }, { SYSRQ, 1 }, { B_, 1 }, { B_, 0 },
						     { SYSRQ, 0 }, { ALT, 0 } };
	for (const auto &s : off) {
		input_event(sysrq_test_dev, EV_KEY, s.code, s.value);
		input_sync(sysrq_test_dev);
	}
	KTEST_EXPECT_EQ(t, sysrq_seen.n, 6);
	sysrq_toggle_support(saved);
	input_unregister_handler(&sysrq_recorder);
}

// A break on the console's line arms the key for 5 s: each step a break or a character at a
// time after the previous step, whether the character is dropped and whether the action ran.
static void serial_break_arms_the_key(struct ktest *t)
{
	static const struct {
		bool brk;
		unsigned int ch;
		unsigned long after; // jiffies since the previous step
		bool dropped;
		int calls;
	} steps[] = {
		{ true, 0, 0, true, 0 },	// armed, the break is dropped
		{ false, 'a', 10, true, 1 },	// the key's action, not received
		{ false, 'a', 10, false, 1 },	// disarmed: received
		{ true, 0, 0, true, 1 },	// armed again
		{ true, 0, 10, false, 1 },	// a second break disarms and is received
		{ false, 'a', 10, false, 1 },
		{ true, 0, 0, true, 1 },
		{ false, 'a', 5 * HZ + 1, false, 1 }, // too late: received, and disarmed
		{ false, 'a', 0, false, 1 },
	};
	static struct console cons = { .index = 0 };
	struct uart_port port = {};
	int saved = sysrq_enabled;

	port.cons = &cons;
	port.line = 0;
	sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
	KTEST_ASSERT(t, register_sysrq_key('a', &sysrq_test_op) == 0);
	sysrq_test_calls = 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		const auto &s = steps[i];
		bool dropped;

		// The arming compares with jiffies: move the deadline instead of waiting.
		if (port.sysrq)
			port.sysrq -= s.after;
		dropped = s.brk ? uart_handle_break(&port) : uart_handle_sysrq_char(&port, s.ch);
		if (dropped != s.dropped || sysrq_test_calls != s.calls)
			pr_info("ktest: step %u: dropped %d, %d calls\n", i, dropped, sysrq_test_calls);
		KTEST_EXPECT_EQ(t, dropped, s.dropped);
		KTEST_EXPECT_EQ(t, sysrq_test_calls, s.calls);
	}
	// Not the console's line: a break is plain input.
	port.sysrq = 0;
	port.line = 1;
	KTEST_EXPECT(t, !uart_handle_break(&port));
	KTEST_EXPECT_EQ(t, port.sysrq, 0UL);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('a', &sysrq_test_op), 0);
	sysrq_enabled = saved;
}

KTEST_SUITE(sysrq, KTEST_CASE(registration_rules), KTEST_CASE(mask_selects_actions),
	    KTEST_CASE(run_messages), KTEST_CASE(keyboard_filter),
	    KTEST_CASE(serial_break_arms_the_key));

// With sysrq.reset_seq=30,48 on the command line: a press of another key while 30 is held
// cancels the sequence until both are let go; then 30 and 48 together restart the machine.
static void reset_sequence_restarts(struct ktest *t)
{
	static const struct sysrq_key_step cancelled[] = { { 30, 1 }, { 16, 1 }, { 48, 1 },
							   { 48, 0 }, { 16, 0 }, { 30, 0 } };
	static const struct sysrq_key_step reset[] = { { 30, 1 }, { 48, 1 } };
	struct input_dev *dev = input_allocate_device();

	KTEST_ASSERT(t, dev);
	dev->name = "sysrq reset keyboard";
	__set_bit(EV_KEY, dev->evbit);
	for (unsigned int k = 1; k < 128; k++)
		__set_bit(k, dev->keybit);
	KTEST_ASSERT(t, input_register_device(dev) == 0);
	for (const auto &s : cancelled) {
		input_event(dev, EV_KEY, s.code, s.value);
		input_sync(dev);
	}
	flush_scheduled_work();
	pr_info("ktest: the cancelled sequence left the machine running\n");
	for (const auto &s : reset) {
		input_event(dev, EV_KEY, s.code, s.value);
		input_sync(dev);
	}
	flush_scheduled_work();
	pr_info("ktest: still running after the reset sequence\n");
}

KTEST_SUITE(crash_sysrq_reset, KTEST_CASE(reset_sequence_restarts));
