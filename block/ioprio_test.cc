// I/O priorities: which of two values wins a merge, which values ioprio_set takes, and the
// system calls' answers for the caller.
#include "blk.h"
#include <norvo/ioprio.h>
#include <norvo/iocontext.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>

#define V(c, d) IOPRIO_PRIO_VALUE(IOPRIO_CLASS_##c, d)

static void ioprio_best_choices(struct ktest *t)
{
	static const struct {
		unsigned short a, b, want;
	} cases[] = {
		{ V(BE, 2), V(BE, 5), V(BE, 2) },
		{ V(RT, 6), V(BE, 2), V(RT, 6) },
		{ V(IDLE, 0), V(BE, 7), V(BE, 7) },
		{ V(NONE, 0), V(BE, 5), V(BE, 4) },
		{ V(NONE, 0), V(IDLE, 0), V(BE, 4) },
		{ V(BE, 3), V(NONE, 0), V(BE, 3) },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, ioprio_best(c.a, c.b) == c.want, "%#x vs %#x: %#x", c.a, c.b,
				 ioprio_best(c.a, c.b));
}

static void ioprio_value_checks(struct ktest *t)
{
	static const struct {
		int value, want;
	} cases[] = {
		{ V(BE, 7), 0 },     { V(BE, 8), -EINVAL }, { V(RT, 0), 0 },
		{ V(RT, 8), -EINVAL }, { V(IDLE, 5), 0 },    { V(NONE, 0), 0 },
		{ V(NONE, 1), -EINVAL }, { 4 << IOPRIO_CLASS_SHIFT, -EINVAL },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, ioprio_check_cap(c.value) == c.want, "%#x: %d", c.value,
				 ioprio_check_cap(c.value));
}

static void ioprio_calls_for_caller(struct ktest *t)
{
	// A task without an I/O context reads as class none at the normal level, which the set
	// call refuses (none takes no level): such a task goes back to none itself.
	int old = (int)sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);
	int restore = IOPRIO_PRIO_CLASS(old) == IOPRIO_CLASS_NONE ? 0 : old;

	KTEST_EXPECT_EQ(t, sys_ioprio_get(4, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 0x3FFFFFFF), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, V(BE, 8)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, V(BE, 3)), 0);
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), V(BE, 3));
	KTEST_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PGRP, 0), V(BE, 3));
	KTEST_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, restore), 0);
}

KTEST_SUITE(block_ioprio, KTEST_CASE(ioprio_best_choices), KTEST_CASE(ioprio_value_checks),
	    KTEST_CASE(ioprio_calls_for_caller));
