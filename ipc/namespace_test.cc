// IPC identifiers and namespaces: the encoding of identifiers (index and sequence), the
// identifier asked for through next_id, stale identifiers, the separation of namespaces with
// their own limits, and teardown that gives back every object of a namespace.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/nsproxy.h>
#include <norvo/ipc_namespace.h>
#include <norvo/msg.h>
#include <norvo/sem.h>
#include <norvo/shm.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "util.h"

#define U(x) ktest_user_ptr(x)

static struct ipc_namespace *my_ns(void)
{
	return current->nsproxy->ipc_ns;
}

// ---- identifiers ----

static void identifier_body(struct ktest *t)
{
	struct ipc_namespace *ns = my_ns();
	struct msqid64_ds ds;
	long a, b, c, d;

	KTEST_ASSERT(t, ns != &init_ipc_ns);
	// The first object of a kind gets 0; the same index again gets the next sequence.
	a = ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	KTEST_EXPECT_EQ(t, a, 0);
	KTEST_EXPECT_EQ(t, ksys_msgctl((int)a, IPC_RMID, NULL), 0);
	b = ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	KTEST_EXPECT_EQ(t, b, IPCMNI);
	// The stale identifier names a reused index: EIDRM. A free index: EINVAL.
	KTEST_EXPECT_EQ(t, ksys_msgctl((int)a, IPC_STAT | IPC_64, U(&ds)), -EIDRM);
	KTEST_EXPECT_EQ(t, ksys_msgctl(5, IPC_STAT | IPC_64, U(&ds)), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_msgctl((int)b, IPC_STAT | IPC_64, U(&ds)), 0);
	KTEST_EXPECT_EQ(t, ds.msg_perm.seq, 1);

	// An identifier asked for: index 7, sequence 2; the request is used up.
	ns->ids[IPC_MSG_IDS].next_id = 65536 + 7;
	c = ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	KTEST_EXPECT_EQ(t, c, 65543);
	KTEST_EXPECT_EQ(t, ns->ids[IPC_MSG_IDS].next_id, -1);
	d = ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	KTEST_EXPECT_EQ(t, d, 2 * IPCMNI + 1);
	// The taken index is skipped upwards when the asked-for one is in use.
	ns->ids[IPC_MSG_IDS].next_id = 7;
	KTEST_EXPECT_EQ(t, ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600), 8);
	KTEST_EXPECT_EQ(t, ipc_get_maxid(&ns->ids[IPC_MSG_IDS]), 8);
	// Each kind has its own table.
	KTEST_EXPECT_EQ(t, ksys_semget(IPC_PRIVATE, 1, IPC_CREAT | 0600), 0);
	KTEST_EXPECT_EQ(t, ksys_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600), 0);
}

static void identifiers(struct ktest *t)
{
	ktest_in_child(t, identifier_body, CLONE_NEWIPC);
}

// The object limit of a kind is its table's limit (at most IPCMNI).
static void limit_body(struct ktest *t)
{
	struct ipc_namespace *ns = my_ns();

	ns->msg_ctlmni = 3;
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_GE(t, ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600), 0);
	KTEST_EXPECT_EQ(t, ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600), -ENOSPC);
	ns->sem_ctls[1] = 10;
	KTEST_EXPECT_GE(t, ksys_semget(IPC_PRIVATE, 10, IPC_CREAT | 0600), 0);
	KTEST_EXPECT_EQ(t, ksys_semget(IPC_PRIVATE, 1, IPC_CREAT | 0600), -ENOSPC);
	// A per-set limit raised far beyond what fits must not wrap the set's size.
	ns->sem_ctls[0] = INT_MAX;
	ns->sem_ctls[1] = INT_MAX;
	KTEST_EXPECT_EQ(t, ksys_semget(IPC_PRIVATE, INT_MAX / 32, IPC_CREAT | 0600), -ENOMEM);
	// With no size limit, a size whose page count wraps is refused, not made small.
	ns->shm_ctlmax = ULONG_MAX;
	KTEST_EXPECT_EQ(t, ksys_shmget(IPC_PRIVATE, 0xfffff001UL, IPC_CREAT | 0600), -ENOSPC);
	KTEST_EXPECT_EQ(t, ksys_shmget(IPC_PRIVATE, ULONG_MAX, IPC_CREAT | 0600), -ENOSPC);
	ns->shm_ctlall = 2;
	KTEST_EXPECT_GE(t, ksys_shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600), 0);
	KTEST_EXPECT_EQ(t, ksys_shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600), -ENOSPC);
}

static void limits(struct ktest *t)
{
	ktest_in_child(t, limit_body, CLONE_NEWIPC);
}

// ---- namespaces ----

static long parent_queue;

static void separate_body(struct ktest *t)
{
	struct ipc_namespace *ns = my_ns();
	struct msqid64_ds ds;

	KTEST_ASSERT(t, ns != &init_ipc_ns);
	// Defaults, whatever the parent's namespace was set to.
	KTEST_EXPECT_EQ(t, ns->msg_ctlmax, 8192U);
	KTEST_EXPECT_EQ(t, ns->msg_ctlmnb, 16384U);
	KTEST_EXPECT_EQ(t, ns->msg_ctlmni, 32000U);
	KTEST_EXPECT_EQ(t, ns->sem_ctls[0], 32000);
	KTEST_EXPECT_EQ(t, ns->sem_ctls[1], 1024000000);
	KTEST_EXPECT_EQ(t, ns->sem_ctls[2], 500);
	KTEST_EXPECT_EQ(t, ns->sem_ctls[3], 32000);
	KTEST_EXPECT_EQ(t, ns->shm_ctlmax, 0xfeffffffUL);
	KTEST_EXPECT_EQ(t, ns->shm_ctlall, 0xfeffffffUL);
	KTEST_EXPECT_EQ(t, ns->shm_ctlmni, 4096);
	KTEST_EXPECT_EQ(t, ns->mq_queues_max, 256U);
	KTEST_EXPECT_EQ(t, ns->mq_msg_max, 10U);
	KTEST_EXPECT_EQ(t, ns->mq_msgsize_max, 8192U);
	// The parent's queue is reachable neither by key nor by identifier.
	KTEST_EXPECT_EQ(t, ksys_msgget(0x7e57d001, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, ksys_msgctl((int)parent_queue, IPC_STAT | IPC_64, U(&ds)), -EINVAL);
	// The same key names a different queue here.
	KTEST_EXPECT_EQ(t, ksys_msgget(0x7e57d001, IPC_CREAT | IPC_EXCL | 0600), 0);
}

static void shared_body(struct ktest *t)
{
	KTEST_EXPECT(t, my_ns() == &init_ipc_ns);
	KTEST_EXPECT_EQ(t, ksys_msgget(0x7e57d001, 0), parent_queue);
}

static void separate_namespaces(struct ktest *t)
{
	unsigned int old_max = init_ipc_ns.msg_ctlmax;

	parent_queue = ksys_msgget(0x7e57d001, IPC_CREAT | IPC_EXCL | 0600);
	KTEST_ASSERT(t, parent_queue >= 0);
	init_ipc_ns.msg_ctlmax = 100;
	ktest_in_child(t, separate_body, CLONE_NEWIPC);
	ktest_in_child(t, shared_body, 0);
	init_ipc_ns.msg_ctlmax = old_max;
	KTEST_EXPECT_EQ(t, ksys_msgctl((int)parent_queue, IPC_RMID, NULL), 0);
}

// Fills a namespace with an object of every kind (a queued message, a set with an undo record,
// a segment) and leaves it: the namespace goes with its last task.
static void populate_body(struct ktest *t)
{
	static struct {
		long mtype;
		char text[6000];
	} msg = { 3, "hello" };
	struct sembuf op = { 0, 1, SEM_UNDO };
	long q, s;

	KTEST_ASSERT(t, my_ns() != &init_ipc_ns);
	q = ksys_msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	KTEST_ASSERT(t, q >= 0);
	KTEST_EXPECT_EQ(t, ksys_msgsnd((int)q, U(&msg), sizeof(msg.text), IPC_NOWAIT), 0);
	s = ksys_semget(IPC_PRIVATE, 100, IPC_CREAT | 0600);
	KTEST_ASSERT(t, s >= 0);
	KTEST_EXPECT_EQ(t, ksys_semtimedop((int)s, U(&op), 1, NULL), 0);
	KTEST_EXPECT_GE(t, ksys_shmget(IPC_PRIVATE, 3 * 4096, IPC_CREAT | 0600), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&my_ns()->msg_hdrs), 1);
	KTEST_EXPECT_EQ(t, my_ns()->shm_tot, 3UL);
}

static void settle(void)
{
	flush_delayed_fput();
	rcu_barrier();
	flush_delayed_fput();
}

static void teardown_gives_everything_back(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	ktest_in_child(t, populate_body, CLONE_NEWIPC);
	settle();
	ktest_mem_take(&before, KTEST_MEM_VMALLOC_TABLES);
	ktest_in_child(t, populate_body, CLONE_NEWIPC);
	settle();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The initial namespace's file: its fixed inode number and kind. (Joining through the file is
// shown by a user program, which has /proc.)
static void initial_namespace(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, init_ipc_ns.ns.inum, PROC_IPC_INIT_INO);
	KTEST_EXPECT_STREQ(t, init_ipc_ns.ns.ops->name, "ipc");
	KTEST_EXPECT_EQ(t, init_ipc_ns.ns.ops->type, CLONE_NEWIPC);
	KTEST_EXPECT(t, init_nsproxy.ipc_ns == &init_ipc_ns);
}

KTEST_SUITE(ipc_namespaces,
	KTEST_CASE(identifiers),
	KTEST_CASE(limits),
	KTEST_CASE(separate_namespaces),
	KTEST_CASE(teardown_gives_everything_back),
	KTEST_CASE(initial_namespace));
