// System-core operations: suspend walks backwards and resumes what it suspended when one fails,
// resume walks forwards, a pending wake-up stops suspend before any hook, shutdown walks
// backwards.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/syscore_ops.h>
#include <norvo/suspend.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>

// Suspends record a lower-case letter, resumes and shutdowns an upper-case one.
static char calls[16];
static char failing;

static void record(char c)
{
	size_t n = strlen(calls);

	if (n + 1 < sizeof(calls)) {
		calls[n] = c;
		calls[n + 1] = '\0';
	}
}

#define KT_OPS(x, X)                                                               \
	static int suspend_##x(void)                                               \
	{                                                                          \
		record(#x[0]);                                                     \
		return failing == #x[0] ? -EIO : 0;                                \
	}                                                                          \
	static void resume_##x(void)                                               \
	{                                                                          \
		record(#X[0]);                                                     \
	}                                                                          \
	static struct syscore_ops ops_##x = { .node = {}, .suspend = suspend_##x, \
					      .resume = resume_##x, .shutdown = resume_##x }

KT_OPS(a, A);
KT_OPS(b, B);
KT_OPS(c, C);

static void suspend_resume_order(struct ktest *t)
{
	static const struct {
		char failing;
		bool wakeup_pending;
		int ret;
		const char *suspended;	// what suspend called
		const char *resumed;	// what a resume after a successful suspend calls
	} cases[] = {
		{ 0, false, 0, "cba", "ABC" },
		// B fails: C, suspended before it, is resumed; A is never reached.
		{ 'b', false, -EIO, "cbC", NULL },
		{ 'c', false, -EIO, "c", NULL },
		// Those after the failed one resume in list order.
		{ 'a', false, -EIO, "cbaBC", NULL },
		{ 0, true, -EBUSY, "", NULL },
	};
	unsigned long flags;
	struct ktest_log log;

	register_syscore_ops(&ops_a);
	register_syscore_ops(&ops_b);
	register_syscore_ops(&ops_c);
	for (const auto &c : cases) {
		int ret;

		calls[0] = '\0';
		failing = c.failing;
		pm_abort_suspend = c.wakeup_pending;
		ktest_log_start(&log);
		local_irq_save(flags);
		ret = syscore_suspend();
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_STREQ(t, calls, c.suspended);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: System core suspend callback"),
				c.failing ? 1 : 0);
		if (c.resumed) {
			calls[0] = '\0';
			local_irq_save(flags);
			syscore_resume();
			local_irq_restore(flags);
			KTEST_EXPECT_STREQ(t, calls, c.resumed);
		}
	}
	pm_abort_suspend = false;
	failing = 0;

	calls[0] = '\0';
	syscore_shutdown();
	KTEST_EXPECT_STREQ(t, calls, "CBA");

	unregister_syscore_ops(&ops_b);
	calls[0] = '\0';
	syscore_shutdown();
	KTEST_EXPECT_STREQ(t, calls, "CA");
	unregister_syscore_ops(&ops_a);
	unregister_syscore_ops(&ops_c);
}

KTEST_SUITE(syscore, KTEST_CASE(suspend_resume_order));
