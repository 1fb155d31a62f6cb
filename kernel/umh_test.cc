// User-mode helpers and module requests, on a machine where no helper program can run yet: each
// wait mode's answer, the request's callbacks, disabling, module-name checks and the capability
// masks' sysctl handler.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/umh.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/sysctl.h>
#include <norvo/errno.h>
#include <norvo/capability.h>

static char *no_args[] = { (char *)"/no/such/helper", NULL };
static char *no_env[] = { NULL };

static void wait_modes_answer_as_documented(struct ktest *t)
{
	static const struct {
		const char *path;
		int wait;
		int expect;
	} cases[] = {
		// The exec's error once the program was looked for.
		{ "/no/such/helper", HELPER_WAIT_EXEC, -ENOENT },
		{ "/no/such/helper", HELPER_WAIT_EXIT, -ENOENT },
		{ "/no/such/helper", HELPER_WAIT_EXIT | HELPER_KILLABLE, -ENOENT },
		// A file that is there but no regular file: execution is refused.
		{ "/dev/console", HELPER_WAIT_EXEC, -EACCES },
		// Nobody waits: queued, and the helper side frees the request.
		{ "/no/such/helper", HELPER_NO_WAIT, 0 },
	};

	for (const auto &c : cases) {
		int ret = call_usermodehelper(c.path, no_args, no_env, c.wait);
		if (ret != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s wait %d: %d, expected %d", c.path, c.wait,
				   ret, c.expect);
		t->checks++;
	}
}

static int init_calls, cleanup_calls;
static void *seen_data;

static int failing_init(struct subprocess_info *info, struct cred *)
{
	init_calls++;
	seen_data = info->data;
	return -EPERM;
}

static void count_cleanup(struct subprocess_info *)
{
	cleanup_calls++;
}

// The init callback runs in the helper before the exec, and its error is the result; the cleanup
// runs once, when the request is freed, whoever frees it.
static void callbacks_run_in_their_places(struct ktest *t)
{
	static int token;
	struct subprocess_info *info;

	init_calls = cleanup_calls = 0;
	info = call_usermodehelper_setup("/no/such/helper", no_args, no_env, GFP_KERNEL,
					 failing_init, count_cleanup, &token);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, HELPER_WAIT_EXEC), -EPERM);
	KTEST_EXPECT_EQ(t, init_calls, 1);
	KTEST_EXPECT(t, seen_data == &token);
	KTEST_EXPECT_EQ(t, cleanup_calls, 1);

	// A request without a program is refused and freed at once.
	info = call_usermodehelper_setup(NULL, no_args, no_env, GFP_KERNEL, NULL, count_cleanup,
					 NULL);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, HELPER_WAIT_EXEC), -EINVAL);
	KTEST_EXPECT_EQ(t, cleanup_calls, 2);
}

static void disabled_helpers_are_refused(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);
	KTEST_ASSERT(t, __usermodehelper_disable(UMH_DISABLED) == 0);
	KTEST_EXPECT_EQ(t, call_usermodehelper("/no/such/helper", no_args, no_env, HELPER_WAIT_EXEC),
			-EBUSY);
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
	KTEST_EXPECT_EQ(t, usermodehelper_read_lock_wait(-1), -EINVAL);
	usermodehelper_enable();
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KTEST_EXPECT_GT(t, usermodehelper_read_lock_wait(10), 0);
	usermodehelper_read_unlock();
	KTEST_EXPECT_EQ(t, call_usermodehelper("/no/such/helper", no_args, no_env, HELPER_WAIT_EXEC),
			-ENOENT);
}

static void module_requests(struct ktest *t)
{
	char saved[sizeof(modprobe_path)];
	char long_name[61];

	memcpy(saved, modprobe_path, sizeof(saved));
	// No loader program on this machine: the exec's error.
	KTEST_EXPECT_EQ(t, request_module("fs-%s", "nothing"), -ENOENT);
	KTEST_EXPECT_EQ(t, request_module_nowait("fs-%s", "nothing"), -ENOENT);
	// 59 characters fit, 60 do not.
	memset(long_name, 'm', 60);
	long_name[60] = '\0';
	KTEST_EXPECT_EQ(t, request_module("%s", long_name), -ENAMETOOLONG);
	long_name[59] = '\0';
	KTEST_EXPECT_EQ(t, request_module("%s", long_name), -ENOENT);
	// An empty loader path: nothing is run, and that is no failure.
	modprobe_path[0] = '\0';
	KTEST_EXPECT_EQ(t, request_module("fs-%s", "nothing"), 0);
	memcpy(modprobe_path, saved, sizeof(saved));
}

// The masks can only lose bits through their files; only a caller with both capabilities writes.
static void capability_masks_only_shrink(struct ktest *t)
{
	kernel_cap_t saved = usermodehelper_bset;
	struct ctl_table *bset = &usermodehelper_table[0];
	char buf[64];
	size_t len;
	loff_t pos;

	strcpy(buf, "4294967295\t4294967279\n"); // capability 36 taken away
	len = strlen(buf);
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_cap_handler(bset, 1, ktest_user_ptr(buf), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, usermodehelper_bset.cap[0], 0xffffffffu);
	KTEST_EXPECT_EQ(t, usermodehelper_bset.cap[1], saved.cap[1] & 0xffffffefu);

	strcpy(buf, "0\t0\n");
	len = strlen(buf);
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_cap_handler(bset, 1, ktest_user_ptr(buf), &len, &pos), 0);
	strcpy(buf, "4294967295\t4294967295\n");
	len = strlen(buf);
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_cap_handler(bset, 1, ktest_user_ptr(buf), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, usermodehelper_bset.cap[0], 0u);
	KTEST_EXPECT_EQ(t, usermodehelper_bset.cap[1], 0u);

	// Reading gives the mask, low word first.
	memset(buf, 0, sizeof(buf));
	len = sizeof(buf) - 1;
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_cap_handler(bset, 0, ktest_user_ptr(buf), &len, &pos), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\t0\n");
	usermodehelper_bset = saved;
}

KTEST_SUITE(umh,
	    KTEST_CASE(wait_modes_answer_as_documented),
	    KTEST_CASE(callbacks_run_in_their_places),
	    KTEST_CASE(disabled_helpers_are_refused),
	    KTEST_CASE(module_requests),
	    KTEST_CASE(capability_masks_only_shrink));
