// System V message queues from a program: the type rules of receiving, truncation and copying,
// the byte limit that also bounds the number of messages, senders and receivers blocked in one
// process and released by another or by removal, and the permission checks of a plain user.
#include "utest.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_ipc = 117 };
enum { MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14 };
constexpr int IPC_CREAT = 01000, IPC_EXCL = 02000, IPC_NOWAIT = 04000;
constexpr int IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100;
constexpr int MSG_NOERROR = 010000, MSG_EXCEPT = 020000, MSG_COPY = 040000;
constexpr long EPERM = 1, ENOENT = 2, EINTR = 4, EAGAIN = 11, EACCES = 13, EFAULT = 14,
	       EEXIST = 17, EINVAL = 22, ENOSYS = 38, ENOMSG = 42, EIDRM = 43, E2BIG = 7;

struct ipc64_perm {
	int key;
	unsigned uid, gid, cuid, cgid;
	unsigned short mode, pad1, seq, pad2;
	unsigned long unused1, unused2;
};
struct msqid64_ds {
	struct ipc64_perm msg_perm;
	unsigned long msg_stime, u1, msg_rtime, u2, msg_ctime, u3;
	unsigned long msg_cbytes, msg_qnum, msg_qbytes;
	int msg_lspid, msg_lrpid;
	unsigned long u4, u5;
};
static_assert(sizeof(msqid64_ds) == 88);
struct msginfo {
	int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	unsigned short msgseg;
};

long ipc(unsigned call, long first, long second = 0, long third = 0, const void *ptr = nullptr,
	 long fifth = 0)
{
	return sys(NR_ipc, call, first, second, third, ptr, fifth);
}
long msgget(int key, int flg) { return ipc(MSGGET, key, flg); }
long msgsnd(long id, const void *msgp, unsigned long sz, int flg) { return ipc(MSGSND, id, (long)sz, flg, msgp); }
// The version-1 form: pointer and type passed directly.
long msgrcv(long id, void *msgp, unsigned long sz, long type, int flg)
{
	return ipc(MSGRCV | (1 << 16), id, (long)sz, flg, msgp, type);
}
long msgctl(long id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd | IPC_64, 0, buf); }
} // namespace
// ---- end of the system-call block ----

struct msg {
	long mtype;
	char mtext[64];
};

static long send(long id, long type, const char *text, int flg = IPC_NOWAIT)
{
	struct msg m = { type, {} };

	memcpy(m.mtext, text, strlen(text));
	return msgsnd(id, &m, strlen(text), flg);
}

static long private_queue(void) { return msgget(0, IPC_CREAT | 0600); }

UTEST(argument_errors)
{
	long id = private_queue();
	struct msg m = { 1, "x" };
	struct msginfo info;

	UASSERT(id >= 0);
	UEXPECT_EQ(msgctl(id, IPC_INFO, &info) >= 0, true);
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{ "type 0", send(id, 0, "a"), -EINVAL },
		{ "type -1", send(id, -1, "a"), -EINVAL },
		{ "msgmax + 1 bytes", msgsnd(id, &m, (unsigned long)info.msgmax + 1, IPC_NOWAIT), -EINVAL },
		// A size that is negative as a signed number must not wrap into a small one.
		{ "size 2^31", msgsnd(id, &m, 0x80000000UL, IPC_NOWAIT), -EINVAL },
		{ "size 2^32 - 1", msgsnd(id, &m, 0xffffffffUL, IPC_NOWAIT), -EINVAL },
		{ "receive size 2^31", msgrcv(id, &m, 0x80000000UL, 0, IPC_NOWAIT), -EINVAL },
		{ "negative id send", msgsnd(-1, &m, 1, IPC_NOWAIT), -EINVAL },
		{ "negative id receive", msgrcv(-1, &m, 1, 0, IPC_NOWAIT), -EINVAL },
		{ "negative id ctl", msgctl(-1, IPC_INFO, &info), -EINVAL },
		{ "negative command", ipc(MSGCTL, id, -1, 0, &info), -EINVAL },
		{ "unknown command", msgctl(id, 99, &info), -EINVAL },
		{ "stat to null", msgctl(id, IPC_STAT, nullptr), -EFAULT },
		{ "bad text pointer", msgsnd(id, (void *)0x10, 1, IPC_NOWAIT), -EFAULT },
		{ "empty queue no-wait", msgrcv(id, &m, 64, 0, IPC_NOWAIT), -ENOMSG },
		{ "copy without no-wait", msgrcv(id, &m, 64, 0, MSG_COPY), -EINVAL },
		{ "copy with except", msgrcv(id, &m, 64, 0, MSG_COPY | MSG_EXCEPT | IPC_NOWAIT), -EINVAL },
		{ "old msgrcv, null record", ipc(MSGRCV, id, 64, IPC_NOWAIT, nullptr), -EINVAL },
		{ "ipc call 0", ipc(0, 0), -ENOSYS },
		{ "ipc call 5", ipc(5, 0), -ENOSYS },
		{ "missing key", msgget(0x7e57f00d, 0600), -ENOENT },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.want);
	UEXPECT_EQ(msgget(0x7e57f00d, IPC_CREAT | 0600) >= 0, true);
	UEXPECT_EQ(msgget(0x7e57f00d, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
	UEXPECT_EQ(msgctl(msgget(0x7e57f00d, 0), IPC_RMID, nullptr), 0);
	UEXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}

// Which message each type rule takes from a queue holding the given types in order.
UTEST(type_rules)
{
	static const struct {
		long queued[4];
		int n;
		long type;
		int flags;
		long want;
	} cases[] = {
		{ { 7, 3, 5, 1 }, 4, -5, 0, 1 },
		{ { 7, 3, 5 }, 3, -5, 0, 3 },
		{ { 7, 3, 5 }, 3, -2147483647 - 1, 0, 3 },
		{ { 7, 3, 5 }, 3, 0, 0, 7 },
		{ { 7, 3, 5 }, 3, 5, 0, 5 },
		{ { 7, 3, 5 }, 3, 7, MSG_EXCEPT, 3 },
		{ { 7, 3, 5 }, 3, 4, 0, -ENOMSG },
		{ { 7, 3, 5 }, 3, -2, 0, -ENOMSG },
	};
	for (auto &c : cases) {
		long id = private_queue();
		struct msg m;

		UASSERT(id >= 0);
		for (int i = 0; i < c.n; i++)
			UEXPECT_EQ(send(id, c.queued[i], "t"), 0);
		long r = msgrcv(id, &m, sizeof(m.mtext), c.type, c.flags | IPC_NOWAIT);
		long got = r < 0 ? r : m.mtype;
		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "type %ld flags 0x%x: got %ld, expected %ld",
				   c.type, c.flags, got, c.want);
		msgctl(id, IPC_RMID, nullptr);
	}
}

UTEST(truncate_copy_and_status)
{
	long id = private_queue();
	struct msg m;
	struct msqid64_ds ds;

	UASSERT(id >= 0);
	UEXPECT_EQ(send(id, 1, "first message"), 0);
	UEXPECT_EQ(send(id, 2, "second"), 0);
	// Too small: refused, and the message stays.
	UEXPECT_EQ(msgrcv(id, &m, 5, 0, IPC_NOWAIT), -E2BIG);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qnum, 2);
	UEXPECT_EQ(ds.msg_cbytes, 19);
	UEXPECT_EQ(ds.msg_lspid, getpid());
	// Copy of the message at index 1: the queue is unchanged.
	memset(&m, 0, sizeof(m));
	UEXPECT_EQ(msgrcv(id, &m, sizeof(m.mtext), 1, MSG_COPY | IPC_NOWAIT), 6);
	UEXPECT_EQ(m.mtype, 2);
	UEXPECT_EQ(memcmp(m.mtext, "second", 6), 0);
	UEXPECT_EQ(msgrcv(id, &m, sizeof(m.mtext), 2, MSG_COPY | IPC_NOWAIT), -ENOMSG);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qnum, 2);
	// With the truncate flag the text is cut at the buffer's size.
	memset(&m, 0, sizeof(m));
	UEXPECT_EQ(msgrcv(id, &m, 5, 0, MSG_NOERROR | IPC_NOWAIT), 5);
	UEXPECT_EQ(memcmp(m.mtext, "first", 5), 0);
	UEXPECT_EQ(m.mtext[5], 0);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qnum, 1);
	UEXPECT_EQ(ds.msg_cbytes, 6);
	UEXPECT_EQ(ds.msg_lrpid, getpid());
	UEXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), -EINVAL);
}

// A message larger than a page travels in several parts and comes back whole.
UTEST(large_message)
{
	static struct {
		long mtype;
		char text[8192];
	} out, in;
	long id = private_queue();

	UASSERT(id >= 0);
	out.mtype = 9;
	for (int i = 0; i < 8192; i++)
		out.text[i] = (char)(i * 7 + i / 4096);
	UEXPECT_EQ(msgsnd(id, &out, 8192, IPC_NOWAIT), 0);
	UEXPECT_EQ(msgrcv(id, &in, 8192, 9, IPC_NOWAIT), 8192);
	UEXPECT_EQ(memcmp(in.text, out.text, 8192), 0);
	msgctl(id, IPC_RMID, nullptr);
}

// With a limit of 16 bytes, 16 empty messages fill the queue: the count is bounded too.
UTEST(byte_limit_bounds_message_count)
{
	long id = private_queue();
	struct msqid64_ds ds;
	struct msg m = { 1, {} };

	UASSERT(id >= 0);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qbytes, 16384);
	ds.msg_qbytes = 16;
	UEXPECT_EQ(msgctl(id, IPC_SET, &ds), 0);
	for (int i = 0; i < 16; i++)
		UEXPECT_EQ(msgsnd(id, &m, 0, IPC_NOWAIT), 0);
	UEXPECT_EQ(msgsnd(id, &m, 0, IPC_NOWAIT), -EAGAIN);

	// A blocked sender goes on once a receiver makes room.
	pid_t pid = fork();
	if (pid == 0)
		child_exit_with(msgsnd(id, &m, 0, 0));
	sleep_ms(50);
	UEXPECT_EQ(msgrcv(id, &m, 0, 0, IPC_NOWAIT), 0);
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qnum, 16);
	msgctl(id, IPC_RMID, nullptr);
}

// Receivers blocked in children, each on its own type, get exactly their message.
UTEST(blocked_receivers_get_their_type)
{
	long id = private_queue();
	pid_t pids[3];

	UASSERT(id >= 0);
	for (int i = 0; i < 3; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			struct msg m;
			long n = msgrcv(id, &m, sizeof(m.mtext), 10 + i, 0);

			_exit(n == 2 && m.mtype == 10 + i && m.mtext[0] == 'a' + i ? 0 : 1);
		}
	}
	sleep_ms(50);
	for (int i = 2; i >= 0; i--) {
		char text[3] = { (char)('a' + i), 'z', 0 };

		UEXPECT_EQ(send(id, 10 + i, text, 0), 0);
	}
	for (int i = 0; i < 3; i++)
		UEXPECT_EQ(wait_status(pids[i]), 0);
	struct msqid64_ds ds;
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.msg_qnum, 0);
	msgctl(id, IPC_RMID, nullptr);
}

// Removal wakes blocked receivers and senders with EIDRM.
UTEST(removal_wakes_sleepers)
{
	long id = private_queue();
	struct msqid64_ds ds;
	struct msg m = { 1, {} };

	UASSERT(id >= 0);
	UEXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
	ds.msg_qbytes = 1;
	UEXPECT_EQ(msgctl(id, IPC_SET, &ds), 0);
	UEXPECT_EQ(msgsnd(id, &m, 1, IPC_NOWAIT), 0);
	long id2 = private_queue();
	UASSERT(id2 >= 0);

	pid_t sender = fork();
	if (sender == 0)
		child_exit_with(msgsnd(id, &m, 1, 0));
	pid_t receiver = fork();
	if (receiver == 0)
		child_exit_with(msgrcv(id2, &m, 1, 0, 0));
	sleep_ms(50);
	UEXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(msgctl(id2, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(wait_status(sender), EIDRM);
	UEXPECT_EQ(wait_status(receiver), EIDRM);
}

// A plain user: no access to another's queue without permission bits, no control of it, and no
// raising of a queue's limit above msgmnb.
UTEST(plain_user_permissions)
{
	long priv = msgget(0x7e57a001, IPC_CREAT | IPC_EXCL | 0600);
	long open_q = msgget(0x7e57a002, IPC_CREAT | IPC_EXCL | 0622);

	UASSERT(priv >= 0 && open_q >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct msg m = { 1, "x" };
		struct msqid64_ds ds;
		int bad = 0;

		if (sys(__NR_setgid32, 1000) || sys(__NR_setuid32, 1000))
			_exit(100);
		bad |= (msgget(0x7e57a001, 0600) != -EACCES) << 0;
		bad |= (msgget(0x7e57a001, 0) != priv) << 1;
		bad |= (msgsnd(priv, &m, 1, IPC_NOWAIT) != -EACCES) << 2;
		bad |= (msgctl(priv, IPC_STAT, &ds) != -EACCES) << 3;
		bad |= (msgctl(priv, IPC_RMID, nullptr) != -EPERM) << 4;
		// Write-only for others: sending works, receiving does not.
		bad |= (msgsnd(open_q, &m, 1, IPC_NOWAIT) != 0) << 5;
		bad |= (msgrcv(open_q, &m, 1, 0, IPC_NOWAIT) != -EACCES) << 6;
		long own = msgget(0, IPC_CREAT | 0600);
		bad |= (own < 0) << 7;
		bad |= (msgctl(own, IPC_STAT, &ds) != 0) << 8;
		bad |= (ds.msg_perm.uid != 1000 || ds.msg_perm.cuid != 1000) << 9;
		ds.msg_qbytes = 16385;
		bad |= (msgctl(own, IPC_SET, &ds) != -EPERM) << 10;
		ds.msg_qbytes = 100;
		bad |= (msgctl(own, IPC_SET, &ds) != 0) << 11;
		bad |= (msgctl(own, IPC_RMID, nullptr) != 0) << 12;
		if (bad)
			printf("plain user: failed checks 0x%x\n", bad);
		_exit(bad ? 1 : 0);
	}
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(msgctl(priv, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(msgctl(open_q, IPC_RMID, nullptr), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
