// The block controller's refusal to move a task that shares its I/O context: a thread made with
// CLONE_IO would take the other threads' per-device queues into its new group, so the move is
// refused; a thread with a context of its own moves.
#include "utest.h"

enum : long { NR_ioprio_set = 289 };
enum : unsigned long {
	CLONE_THREAD_FLAGS = 0x00000100 | 0x00000200 | 0x00000400 | 0x00000800 | 0x00010000,
	CLONE_IO = 0x80000000UL,
	CLONE_CHILD_CLEARTID = 0x00200000,
};
enum : int { O_WRONLY = 1, IOPRIO_WHO_PROCESS = 1, IOPRIO_BE_LEVEL4 = (2 << 13) | 4 };

#define MNT "/blkio-mnt"

static char stacks[2][16384] __attribute__((aligned(16)));
static volatile int done;

static int idle_thread(void *)
{
	while (!done)
		sched_yield();
	return 0;
}

// Writes the thread id into a group's tasks file: 0 or the error.
static long move_to(const char *group, pid_t tid)
{
	char path[64], text[16];
	int n = snprintf(text, sizeof(text), "%d", tid);

	snprintf(path, sizeof(path), MNT "%s/tasks", group);
	int fd = (int)sys(__NR_open, path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long ret = write(fd, text, (size_t)n);
	close(fd);
	return ret < 0 ? ret : 0;
}

static void wait_gone(volatile uint32_t *ctid)
{
	for (long i = 0; i < 10000000 && *ctid; i++)
		sched_yield();
}

UTEST(a_thread_sharing_its_io_context_stays)
{
	static volatile uint32_t ctid[2];

	sys(__NR_mkdir, MNT, 0755);
	UEXPECT_EQ(sys(__NR_mount, "blkio", MNT, "cgroup", 0, "blkio"), 0L);
	UASSERT(sys(__NR_mkdir, MNT "/g", 0755) == 0);
	// A set priority gives this process an I/O context for the threads to share or copy.
	UASSERT(sys(NR_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_BE_LEVEL4) == 0);

	done = 0;
	ctid[0] = 1;
	ctid[1] = 1;
	int shared = spawn_tid_thread(CLONE_THREAD_FLAGS | CLONE_IO | CLONE_CHILD_CLEARTID,
				      stacks[0] + sizeof(stacks[0]), idle_thread, nullptr, &ctid[0]);
	int own = spawn_tid_thread(CLONE_THREAD_FLAGS | CLONE_CHILD_CLEARTID,
				   stacks[1] + sizeof(stacks[1]), idle_thread, nullptr, &ctid[1]);
	UASSERT(shared > 0 && own > 0);

	UEXPECT_EQ(move_to("/g", shared), -22L);
	UEXPECT_EQ(move_to("/g", getpid()), -22L);
	UEXPECT_EQ(move_to("/g", own), 0L);
	UEXPECT_EQ(move_to("", own), 0L);

	done = 1;
	wait_gone(&ctid[0]);
	wait_gone(&ctid[1]);
	UEXPECT_EQ(sys(__NR_rmdir, MNT "/g"), 0L);
	UEXPECT_EQ(sys(__NR_umount, MNT), 0L);
	sys(__NR_rmdir, MNT);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
