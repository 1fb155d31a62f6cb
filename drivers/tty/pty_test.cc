// Opening a pseudo-terminal pair when memory runs out: every allocation of the open fails in
// turn, and each failure must leave nothing behind (the index given back exactly once, the
// discipline's references dropped, tty_mutex free) so that the next open is an ordinary one.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/tty.h>
#include <norvo/devpts_fs.h>
#include <norvo/workqueue.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <asm/ioctls.h>
#include "tty_internal.h"

#define NODE "/pty-test-ptmx"
#define U(s) ktest_user_str(s)

static long open_ptmx(void)
{
	return sys_open(U(NODE), O_RDWR | O_NOCTTY, 0);
}

static int index_of(long fd)
{
	static unsigned int n;

	n = ~0u;
	if (sys_ioctl((unsigned int)fd, TIOCGPTN, (unsigned long)ktest_user_ptr(&n)))
		return -1;
	return (int)n;
}

// Closes a master and waits until its pair is gone: the last reference is dropped by a work item.
static void close_pair(long fd)
{
	ktest_close_now(fd);
	flush_scheduled_work();
}

static void each_failed_allocation_unwinds(struct ktest *t)
{
	sys_unlink(U(NODE));
	KTEST_ASSERT(t, sys_mknod(U(NODE), S_IFCHR | 0600, new_encode_dev(MKDEV(TTYAUX_MAJOR, 2))) == 0);

	long fd = open_ptmx();
	KTEST_ASSERT(t, fd >= 0);
	const int first = index_of(fd);
	close_pair(fd);
	KTEST_ASSERT(t, first >= 0);
	const int count = pty_count;
	const int ldisc_refs = tty_ldisc_N_TTY.refcount;

	int n;
	for (n = 1; n < 64; n++) {
		tty_alloc_fault.nth = n;
		tty_alloc_fault.failed = 0;
		WRITE_ONCE(tty_alloc_fault.task, current);
		fd = open_ptmx();
		WRITE_ONCE(tty_alloc_fault.task, (struct task_struct *)NULL);
		if (!tty_alloc_fault.failed)
			break;
		KTEST_EXPECT_MSG(t, fd == -ENOMEM, "allocation %d failed: open gave %ld", n, fd);
		if (fd >= 0)
			close_pair(fd);
		flush_scheduled_work();
		KTEST_EXPECT_MSG(t, pty_count == count, "allocation %d failed: %d terminals, not %d", n,
				 pty_count, count);
		KTEST_EXPECT_MSG(t, tty_ldisc_N_TTY.refcount == ldisc_refs,
				 "allocation %d failed: %d discipline references, not %d", n,
				 tty_ldisc_N_TTY.refcount, ldisc_refs);
		KTEST_EXPECT_MSG(t, !mutex_is_locked(&tty_mutex), "allocation %d failed: tty_mutex held",
				 n);
	}
	// The file record, the index, both terminals with their disciplines, both ports, both
	// discipline records and the slave's node: at least eleven chances to fail.
	KTEST_EXPECT_GE(t, n, 12);
	// The open that met no failure is an ordinary one, on the index the failures gave back.
	KTEST_EXPECT_GE(t, fd, 0);
	if (fd >= 0) {
		KTEST_EXPECT_EQ(t, index_of(fd), first);
		KTEST_EXPECT_EQ(t, pty_count, count + 1);
		close_pair(fd);
	}
	KTEST_EXPECT_EQ(t, pty_count, count);
	KTEST_EXPECT_EQ(t, tty_ldisc_N_TTY.refcount, ldisc_refs);
	sys_unlink(U(NODE));
}

KTEST_SUITE(pty_alloc_failures, KTEST_CASE(each_failed_allocation_unwinds));
