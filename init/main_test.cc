// The main parameter pass: which words become the first program's arguments and environment,
// "init=" and "rdinit=", the "--" marker, the overflow rule, and the initcall blacklist. Each case
// runs a command line of its own and puts start-up's arrays back afterwards.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/moduleparam.h>
#include "main.h"

static int ktest_main_int;
core_param(ktest_main_int, ktest_main_int, int, 0);

static const char *saved_argv[MAX_INIT_ARGS + 2], *saved_envp[MAX_INIT_ENVS + 2];
static const char *saved_panic_later, *saved_panic_param;
static char *saved_execute, *saved_rdexecute;
static char line[1024];

static void begin(const char *cmdline)
{
	memcpy(saved_argv, argv_init, sizeof(argv_init));
	memcpy(saved_envp, envp_init, sizeof(envp_init));
	saved_panic_later = panic_later;
	saved_panic_param = panic_param;
	saved_execute = execute_command;
	saved_rdexecute = ramdisk_execute_command;

	memset(argv_init, 0, sizeof(argv_init));
	memset(envp_init, 0, sizeof(envp_init));
	argv_init[0] = "init";
	envp_init[0] = "HOME=/";
	envp_init[1] = "TERM=norvo";
	panic_later = panic_param = NULL;
	strlcpy(line, cmdline, sizeof(line));
	parse_boot_command_line(line);
}

static void end(void)
{
	memcpy(argv_init, saved_argv, sizeof(argv_init));
	memcpy(envp_init, saved_envp, sizeof(envp_init));
	panic_later = saved_panic_later;
	panic_param = saved_panic_param;
	execute_command = saved_execute;
	ramdisk_execute_command = saved_rdexecute;
}

// The array as one text: entries separated by '|'.
static const char *joined(const char *const *arr)
{
	static char out[512];
	size_t n = 0;

	out[0] = '\0';
	for (int i = 0; arr[i]; i++)
		n += snprintf(out + n, sizeof(out) - n, "%s%s", i ? "|" : "", arr[i]);
	return out;
}

static void split_words(struct ktest *t)
{
	static const struct {
		const char *cmdline, *argv, *envp;
	} cases[] = {
		{ "init=/bin/sh foo bar=1", "init|foo", "HOME=/|TERM=norvo|bar=1" },
		{ "a.b=1 a.b x.y plain", "init|plain", "HOME=/|TERM=norvo" },
		{ "-- a.b=1 c=\"d e\"", "init|a.b=1|c=d e", "HOME=/|TERM=norvo" },
		{ "FOO=1 FOO=2 TERM=vt100", "init", "HOME=/|TERM=vt100|FOO=2" },
		{ "FOO=\"x y\" FOO=2", "init", "HOME=/|TERM=norvo|FOO=2" },
		{ "FOO=1 FOO=\"x y\"", "init", "HOME=/|TERM=norvo|FOO=x y" },
		{ "w1 w2 rdinit=/sbin/x w3", "init|w3", "HOME=/|TERM=norvo" },
		{ "quiet loglevel=7 single", "init|single", "HOME=/|TERM=norvo" },
		{ "reset_devices x", "init|x", "HOME=/|TERM=norvo" },
	};

	for (const auto &c : cases) {
		printk("ktest:     line \"%s\"\n", c.cmdline);
		begin(c.cmdline);
		KTEST_EXPECT_STREQ(t, joined(argv_init), c.argv);
		KTEST_EXPECT_STREQ(t, joined(envp_init), c.envp);
		KTEST_EXPECT(t, panic_later == NULL);
		end();
	}
	begin("init=/bin/sh rdinit=/init2");
	KTEST_EXPECT_STREQ(t, execute_command, "/bin/sh");
	KTEST_EXPECT_STREQ(t, ramdisk_execute_command, "/init2");
	end();
}

// A parameter that fails must not take the rest of the line with it.
static void failed_parameter_keeps_the_rest(struct ktest *t)
{
	begin("ktest_main_int=bad FOO=1 word ktest_main_int=5 -- x y=2");
	KTEST_EXPECT_STREQ(t, joined(argv_init), "init|word|x|y=2");
	KTEST_EXPECT_STREQ(t, joined(envp_init), "HOME=/|TERM=norvo|FOO=1");
	KTEST_EXPECT_EQ(t, ktest_main_int, 5);
	end();
}

// "init=" late on the line drops every word gathered before it, even with all slots in use.
static void init_clears_every_argument(struct ktest *t)
{
	char cmd[512];
	size_t n = 0;

	for (int i = 1; i <= MAX_INIT_ARGS; i++)
		n += snprintf(cmd + n, sizeof(cmd) - n, "w%d ", i);
	snprintf(cmd + n, sizeof(cmd) - n, "init=/bin/sh a b");
	begin(cmd);
	KTEST_EXPECT_STREQ(t, joined(argv_init), "init|a|b");
	for (int i = 3; i < MAX_INIT_ARGS + 2; i++)
		KTEST_EXPECT(t, argv_init[i] == NULL);
	KTEST_EXPECT(t, panic_later == NULL);
	end();
}

static void overflow_rule(struct ktest *t)
{
	char cmd[600];
	size_t n = 0;

	// "init" and 32 words fit; the 33rd records the overflow and is not stored.
	for (int i = 1; i <= MAX_INIT_ARGS; i++)
		n += snprintf(cmd + n, sizeof(cmd) - n, "w%d ", i);
	begin(cmd);
	KTEST_EXPECT(t, panic_later == NULL);
	KTEST_EXPECT_STREQ(t, argv_init[MAX_INIT_ARGS], "w32");
	end();

	snprintf(cmd + n, sizeof(cmd) - n, "w33 w34");
	begin(cmd);
	KTEST_EXPECT_STREQ(t, panic_later, "init");
	KTEST_EXPECT_STREQ(t, panic_param, "w33");
	KTEST_EXPECT(t, argv_init[MAX_INIT_ARGS + 1] == NULL);
	end();

	// The two defaults and 31 more fit the environment.
	n = 0;
	for (int i = 1; i <= MAX_INIT_ENVS - 1; i++)
		n += snprintf(cmd + n, sizeof(cmd) - n, "E%d=1 ", i);
	begin(cmd);
	KTEST_EXPECT(t, panic_later == NULL);
	end();
	snprintf(cmd + n, sizeof(cmd) - n, "E99=1");
	begin(cmd);
	KTEST_EXPECT_STREQ(t, panic_later, "env");
	KTEST_EXPECT_STREQ(t, panic_param, "E99=1");
	KTEST_EXPECT(t, envp_init[MAX_INIT_ENVS + 1] == NULL);
	end();

	// After "--" the arguments overflow just the same.
	n = snprintf(cmd, sizeof(cmd), "--");
	for (int i = 1; i <= MAX_INIT_ARGS + 1; i++)
		n += snprintf(cmd + n, sizeof(cmd) - n, " v%d", i);
	begin(cmd);
	KTEST_EXPECT_STREQ(t, panic_later, "init");
	KTEST_EXPECT_STREQ(t, panic_param, "v33");
	end();
}

static void repair_quoted_value(struct ktest *t)
{
	// As the tokenizer leaves name="v w": the name ended by NUL, the opening quote, the value.
	char word[] = "name\0\"v w";
	KTEST_EXPECT_EQ(t, repair_env_string(word, word + 6, "test"), 0);
	KTEST_EXPECT_STREQ(t, word, "name=v w");

	char plain[] = "k\0v";
	repair_env_string(plain, plain + 2, "test");
	KTEST_EXPECT_STREQ(t, plain, "k=v");
}

static void blacklist(struct ktest *t)
{
	begin("initcall_blacklist=foo_init,bar_init,, x");
	KTEST_EXPECT(t, initcall_name_blacklisted("foo_init"));
	KTEST_EXPECT(t, initcall_name_blacklisted("bar_init"));
	KTEST_EXPECT(t, !initcall_name_blacklisted("foo"));
	KTEST_EXPECT(t, !initcall_name_blacklisted(""));
	// The option is taken whole: it is no environment for the first program.
	KTEST_EXPECT_STREQ(t, joined(envp_init), "HOME=/|TERM=norvo");
	KTEST_EXPECT_STREQ(t, joined(argv_init), "init|x");
	end();
}

KTEST_SUITE(init_args, KTEST_CASE(split_words), KTEST_CASE(failed_parameter_keeps_the_rest),
	    KTEST_CASE(init_clears_every_argument), KTEST_CASE(overflow_rule),
	    KTEST_CASE(repair_quoted_value), KTEST_CASE(blacklist));
