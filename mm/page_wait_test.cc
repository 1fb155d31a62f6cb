// Waits on a page's bits: they return at once for a clear bit; a held one keeps the waiter until
// its owner clears it, a fatal signal ends only the killable waits (without taking the lock), and
// the timed wait gives up at its deadline.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/pagemap.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>

enum wait_kind { WAIT_BIT, WAIT_KILLABLE, WAIT_TIMEOUT, LOCK_KILLABLE };

static struct {
	struct page *page;
	enum wait_kind kind;
	unsigned long timeout;
	volatile int entered;
	volatile int done;
	int result;
	bool locked; // the waiter came back holding the page lock
} pw;

static int run_wait(enum wait_kind kind, unsigned long timeout)
{
	switch (kind) {
	case WAIT_BIT:
		wait_on_page_bit(pw.page, PG_locked);
		return 0;
	case WAIT_KILLABLE:
		return wait_on_page_bit_killable(pw.page, PG_locked);
	case WAIT_TIMEOUT:
		return wait_on_page_bit_killable_timeout(pw.page, PG_locked, timeout);
	case LOCK_KILLABLE:
		return lock_page_killable(pw.page);
	}
	return -EINVAL;
}

static void waiter(struct ktest *)
{
	pw.entered = 1;
	pw.result = run_wait(pw.kind, pw.timeout);
	pw.locked = pw.kind == LOCK_KILLABLE && pw.result == 0;
	if (pw.locked)
		unlock_page(pw.page);
	pw.done = 1;
}

static bool wait_for(volatile int *flag)
{
	for (int i = 0; i < 500 && !*flag; i++)
		schedule_timeout_uninterruptible(1);
	return *flag;
}

// A clear bit: every wait returns 0 at once, the lock is taken, a timeout of 0 does not matter.
static void clear_bit_returns_at_once(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	pw.page = page;
	for (int kind = WAIT_BIT; kind <= LOCK_KILLABLE; kind++) {
		KTEST_EXPECT_MSG(t, run_wait((enum wait_kind)kind, 0) == 0, "kind %d", kind);
		KTEST_EXPECT_EQ(t, (bool)PageLocked(page), kind == LOCK_KILLABLE);
	}
	unlock_page(page);
	__free_page(page);
}

// The page locked by this thread, a child waits; then the owner unlocks, or a SIGKILL comes (and
// the owner unlocks a little later), or nothing but the deadline.
static void held_bit_waits(struct ktest *t)
{
	static const struct {
		const char *name;
		enum wait_kind kind;
		unsigned long timeout;
		bool kill;
		int result;	// the waiter's
		bool early;	// back before the owner unlocked
	} cases[] = {
		{ "bit wait, unlocked", WAIT_BIT, 0, false, 0, false },
		{ "bit wait ignores SIGKILL", WAIT_BIT, 0, true, 0, false },
		{ "killable, unlocked", WAIT_KILLABLE, 0, false, 0, false },
		{ "killable, SIGKILL", WAIT_KILLABLE, 0, true, -EINTR, true },
		{ "timed, unlocked in time", WAIT_TIMEOUT, 1000, false, 0, false },
		{ "timed, SIGKILL", WAIT_TIMEOUT, 1000, true, -EINTR, true },
		{ "timed, deadline", WAIT_TIMEOUT, 3, false, -EAGAIN, true },
		{ "timed, no time at all", WAIT_TIMEOUT, 0, false, -EAGAIN, true },
		{ "lock, unlocked", LOCK_KILLABLE, 0, false, 0, false },
		{ "lock, SIGKILL", LOCK_KILLABLE, 0, true, -EINTR, true },
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct ktest_child child = { t, waiter };
		unsigned long start;

		memset(&pw, 0, sizeof(pw));
		pw.page = page;
		pw.kind = c.kind;
		pw.timeout = c.timeout;
		lock_page(page);
		start = jiffies;
		pid_t pid = ktest_start_child(&child);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_MSG(t, wait_for(&pw.entered), "%s: the waiter never started", c.name);
		// Long enough for the deadline case to pass its deadline.
		for (int i = 0; i < 10; i++)
			schedule_timeout_uninterruptible(1);
		if (c.kill) {
			struct task_struct *task = find_task_by_vpid(pid);

			KTEST_EXPECT(t, task);
			if (task)
				send_sig(SIGKILL, task, 1);
			for (int i = 0; i < 10 && !pw.done; i++)
				schedule_timeout_uninterruptible(1);
		}
		KTEST_EXPECT_MSG(t, (bool)pw.done == c.early, "%s: done %d before the unlock",
				 c.name, pw.done);
		// Nobody took the lock from its owner.
		KTEST_EXPECT_MSG(t, !pw.locked, "%s", c.name);
		unlock_page(page);
		KTEST_EXPECT_MSG(t, wait_for(&pw.done), "%s: the waiter never returned", c.name);
		KTEST_EXPECT_MSG(t, pw.result == c.result, "%s: %d", c.name, pw.result);
		if (c.result == -EAGAIN)
			KTEST_EXPECT_GE(t, jiffies - start, c.timeout);
		KTEST_EXPECT_MSG(t, pw.locked == (c.kind == LOCK_KILLABLE && c.result == 0), "%s",
				 c.name);
		KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), pid);
		KTEST_EXPECT(t, !PageLocked(page));
	}
	__free_page(page);
}

KTEST_SUITE(page_wait, KTEST_CASE(clear_bit_returns_at_once), KTEST_CASE(held_bit_waits));
