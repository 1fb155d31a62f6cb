// System V semaphores from a program: requests that apply whole or not at all, range checks,
// time-outs, undo at exit (and at unshare) waking a waiter in another process, removal waking
// sleepers, whole-set reads and writes, and the permission checks of a plain user.
#include "utest.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_ipc = 117 };
enum { SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4 };
constexpr int IPC_CREAT = 01000, IPC_NOWAIT = 04000, SEM_UNDO = 0x1000;
constexpr int IPC_RMID = 0, IPC_STAT = 2, IPC_64 = 0x100;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16,
	      SETALL = 17;
constexpr long EPERM = 1, EINTR = 4, EAGAIN = 11, EACCES = 13, EFAULT = 14, EINVAL = 22,
	       ERANGE = 34, EIDRM = 43, E2BIG = 7, EFBIG = 27;

struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};

long ipc(unsigned call, long first, long second = 0, long third = 0, const void *ptr = nullptr,
	 long fifth = 0)
{
	return sys(NR_ipc, call, first, second, third, ptr, fifth);
}
long semget(int key, int nsems, int flg) { return ipc(SEMGET, key, nsems, flg); }
long semop(long id, const sembuf *sops, unsigned long n) { return ipc(SEMOP, id, (long)n, 0, sops); }
long semtimedop(long id, const sembuf *sops, unsigned long n, const ktimespec *ts)
{
	return ipc(SEMTIMEDOP, id, (long)n, 0, sops, (long)ts);
}
// semctl through ipc takes its fourth argument by reference.
long semctl(long id, int num, int cmd, unsigned long arg = 0)
{
	return ipc(SEMCTL, id, num, cmd | IPC_64, &arg);
}
} // namespace
// ---- end of the system-call block ----

// Waits (bounded) until count sleepers wait on the semaphore.
static bool wait_for_sleepers(long id, int num, int cmd, int count)
{
	for (int i = 0; i < 200; i++) {
		if (semctl(id, num, cmd) == count)
			return true;
		sleep_ms(5);
	}
	return false;
}

UTEST(errors_and_ranges)
{
	long id = semget(0, 2, IPC_CREAT | 0600);
	sembuf up = { 0, 1, IPC_NOWAIT }, beyond = { 2, 1, 0 };

	UASSERT(id >= 0);
	UEXPECT_EQ(semctl(id, 0, SETVAL, 32767), 0);
	sembuf two[2] = { { 1, 5, 0 }, { 0, 1, 0 } };
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{ "raise above 32767", semop(id, &up, 1), -ERANGE },
		// The first operation applied is taken back when the second fails.
		{ "second op out of range", semop(id, two, 2), -ERANGE },
		{ "semaphore 1 unchanged", semctl(id, 1, GETVAL), 0 },
		{ "setval 32768", semctl(id, 0, SETVAL, 32768), -ERANGE },
		{ "setval -1", semctl(id, 0, SETVAL, (unsigned long)-1), -ERANGE },
		{ "getval semnum = nsems", semctl(id, 2, GETVAL), -EINVAL },
		{ "getval semnum -1", semctl(id, -1, GETVAL), -EINVAL },
		{ "no operations", semop(id, &up, 0), -EINVAL },
		{ "more than semopm", semop(id, &up, 501), -E2BIG },
		// A count that would wrap the buffer size.
		{ "count 2^30", semop(id, &up, 0x40000000UL), -E2BIG },
		{ "count 2^32 - 1", semop(id, &up, 0xffffffffUL), -E2BIG },
		{ "semnum beyond set", semop(id, &beyond, 1), -EFBIG },
		{ "bad pointer", semop(id, (sembuf *)0x10, 1), -EFAULT },
		{ "negative id", semop(-1, &up, 1), -EINVAL },
		{ "nsems too large", semget(0, 32001, IPC_CREAT | 0600), -EINVAL },
		{ "nsems negative", semget(0, -1, IPC_CREAT | 0600), -EINVAL },
		{ "nsems 0 creating", semget(0, 0, IPC_CREAT | 0600), -EINVAL },
		{ "ctl null arg pointer", ipc(SEMCTL, id, 0, GETVAL, nullptr), -EINVAL },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.want);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 32767);
	UEXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

// Operations apply in order: -1 then +1 on a value of 0 blocks.
UTEST(operations_apply_in_order)
{
	long id = semget(0, 1, IPC_CREAT | 0600);
	sembuf down_up[2] = { { 0, -1, IPC_NOWAIT }, { 0, 1, 0 } };
	sembuf up_down[2] = { { 0, 1, 0 }, { 0, -1, 0 } };

	UASSERT(id >= 0);
	UEXPECT_EQ(semop(id, down_up, 2), -EAGAIN);
	UEXPECT_EQ(semop(id, up_down, 2), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 0);
	UEXPECT_EQ(semctl(id, 0, GETPID), getpid());
	semctl(id, 0, IPC_RMID);
}

UTEST(timeouts)
{
	long id = semget(0, 1, IPC_CREAT | 0600);
	sembuf down = { 0, -1, 0 };
	struct ktimespec zero = { 0, 0 }, bad = { 0, 1000000000 }, neg = { -1, 0 },
			 short_wait = { 0, 20000000 };

	UASSERT(id >= 0);
	UEXPECT_EQ(semtimedop(id, &down, 1, &zero), -EAGAIN);
	UEXPECT_EQ(semtimedop(id, &down, 1, &short_wait), -EAGAIN);
	UEXPECT_EQ(semtimedop(id, &down, 1, &bad), -EINVAL);
	UEXPECT_EQ(semtimedop(id, &down, 1, &neg), -EINVAL);
	UEXPECT_EQ(semtimedop(id, &down, 1, (ktimespec *)0x10), -EFAULT);
	UEXPECT_EQ(semctl(id, 0, GETNCNT), 0);
	semctl(id, 0, IPC_RMID);
}

// A process that took the semaphore with undo and exits gives it back, and the waiter in another
// process gets it.
UTEST(undo_at_exit_wakes_waiter)
{
	long id = semget(0, 1, IPC_CREAT | 0600);
	int go[2];

	UASSERT(id >= 0);
	UASSERT(sys(__NR_pipe, go) == 0);
	UEXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
	pid_t holder = fork();
	if (holder == 0) {
		sembuf take = { 0, -1, SEM_UNDO };
		char c;

		if (semop(id, &take, 1))
			_exit(1);
		read(go[0], &c, 1);
		_exit(0);
	}
	UEXPECT(wait_for_sleepers(id, 0, GETVAL, 0));
	pid_t waiter = fork();
	if (waiter == 0) {
		sembuf take = { 0, -1, 0 };

		child_exit_with(semop(id, &take, 1));
	}
	UEXPECT(wait_for_sleepers(id, 0, GETNCNT, 1));
	write(go[1], "x", 1);
	UEXPECT_EQ(wait_status(holder), 0);
	UEXPECT_EQ(wait_status(waiter), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 0);
	UEXPECT_EQ(semctl(id, 0, GETNCNT), 0);
	close(go[0]);
	close(go[1]);

	// The adjustment is clamped: a value set to 0 meanwhile stays 0 instead of going negative.
	UEXPECT_EQ(semctl(id, 0, SETVAL, 5), 0);
	pid_t p = fork();
	if (p == 0) {
		sembuf take = { 0, 2, SEM_UNDO };

		if (semop(id, &take, 1))
			_exit(1);
		// Its adjustment is -2; the value is then taken to 0 without undo.
		sembuf drop = { 0, -7, 0 };
		_exit(semop(id, &drop, 1) ? 2 : 0);
	}
	UEXPECT_EQ(wait_status(p), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 0);
	semctl(id, 0, IPC_RMID);
}

// Undo records are not inherited by fork: the child's exit leaves the parent's adjustment alone.
UTEST(undo_not_inherited)
{
	long id = semget(0, 1, IPC_CREAT | 0600);
	sembuf up = { 0, 3, SEM_UNDO };

	UASSERT(id >= 0);
	UEXPECT_EQ(semop(id, &up, 1), 0);
	pid_t p = fork();
	if (p == 0)
		_exit(0);
	UEXPECT_EQ(wait_status(p), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 3);
	semctl(id, 0, IPC_RMID);
}

// A child made with CLONE_SYSVSEM shares the undo list: its adjustments wait for the last holder.
UTEST(shared_undo_list)
{
	long id = semget(0, 1, IPC_CREAT | 0600);

	UASSERT(id >= 0);
	pid_t holder = fork();
	if (holder == 0) {
		// clone(CLONE_SYSVSEM | SIGCHLD): a fork that shares the undo list.
		pid_t sharer = (pid_t)sys(__NR_clone, 0x00040000 | 17, 0, nullptr, nullptr, nullptr);
		if (sharer == 0) {
			sembuf up = { 0, 2, SEM_UNDO };

			_exit(semop(id, &up, 1) ? 1 : 0);
		}
		if (sharer < 0 || wait_status(sharer) != 0)
			_exit(2);
		// The sharer is gone but this process still holds the list: nothing was undone.
		_exit(semctl(id, 0, GETVAL) == 2 ? 0 : 3);
	}
	UEXPECT_EQ(wait_status(holder), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 0);
	semctl(id, 0, IPC_RMID);
}

// Leaving the undo state by unshare is an exit as far as the semaphores are concerned: the
// adjustments are applied at once, in the namespace of the set (a new IPC namespace included),
// and a fresh list starts empty.
UTEST(unshare_applies_the_undo_list)
{
	constexpr unsigned long CLONE_SYSVSEM = 0x00040000, CLONE_NEWIPC = 0x08000000;
	static const struct {
		const char *what;
		unsigned long flags;
	} cases[] = {
		{ "undo state", CLONE_SYSVSEM },
		{ "IPC namespace", CLONE_NEWIPC },
	};
	for (const auto &c : cases) {
		long id = semget(0, 1, IPC_CREAT | 0600);
		int pipefd[2];

		UASSERT(id >= 0);
		UASSERT(sys(__NR_pipe, pipefd) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			sembuf up = { 0, 2, SEM_UNDO };
			char done = 1;

			close(pipefd[0]);
			if (semop(id, &up, 1) || semctl(id, 0, GETVAL) != 2)
				_exit(1);
			if (sys(__NR_unshare, c.flags))
				_exit(2);
			// Undone before this process ends, which the parent sees while it still lives.
			write(pipefd[1], &done, 1);
			if (c.flags == CLONE_SYSVSEM) {
				// A new adjustment belongs to the new list, undone at exit.
				up.sem_op = 1;
				if (semop(id, &up, 1) || semctl(id, 0, GETVAL) != 1)
					_exit(3);
			}
			sleep_ms(50);
			_exit(0);
		}
		UASSERT(pid > 0);
		close(pipefd[1]);
		char done = 0;
		UEXPECT_EQ(read(pipefd[0], &done, 1), 1);
		// The old list's 2 is gone; only the new list's 1 may already be there.
		long mid = semctl(id, 0, GETVAL), most = c.flags == CLONE_SYSVSEM ? 1 : 0;
		if (mid < 0 || mid > most)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld after unshare", c.what, mid);
		UEXPECT_EQ(wait_status(pid), 0);
		long end = semctl(id, 0, GETVAL);
		if (end != 0)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld after exit", c.what, end);
		close(pipefd[0]);
		semctl(id, 0, IPC_RMID);
	}
}

UTEST(removal_wakes_sleepers)
{
	long id = semget(0, 2, IPC_CREAT | 0600);
	pid_t pids[3];

	UASSERT(id >= 0);
	UEXPECT_EQ(semctl(id, 1, SETVAL, 1), 0);
	for (int i = 0; i < 3; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			sembuf ops[2] = { { 0, (short)(i == 1 ? 0 : -1), 0 }, { 1, -1, 0 } };

			if (i == 1)
				ops[0].sem_num = 1; // waits for semaphore 1 to reach 0
			child_exit_with(semop(id, ops, i == 2 ? 2 : 1));
		}
	}
	UEXPECT(wait_for_sleepers(id, 0, GETNCNT, 2));
	UEXPECT(wait_for_sleepers(id, 1, GETZCNT, 1));
	UEXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
	for (int i = 0; i < 3; i++)
		UEXPECT_EQ(wait_status(pids[i]), EIDRM);
	sembuf op = { 0, 1, 0 };
	long r = semop(id, &op, 1);
	UEXPECT(r == -EINVAL || r == -EIDRM);
}

// A complex request waits until all of its operations can apply together.
UTEST(complex_request_waits_for_all)
{
	long id = semget(0, 2, IPC_CREAT | 0600);

	UASSERT(id >= 0);
	pid_t p = fork();
	if (p == 0) {
		sembuf both[2] = { { 0, -1, 0 }, { 1, -1, 0 } };

		child_exit_with(semop(id, both, 2));
	}
	UEXPECT(wait_for_sleepers(id, 0, GETNCNT, 1));
	UEXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
	sleep_ms(20);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 1);
	UEXPECT_EQ(semctl(id, 1, SETVAL, 1), 0);
	UEXPECT_EQ(wait_status(p), 0);
	UEXPECT_EQ(semctl(id, 0, GETVAL), 0);
	UEXPECT_EQ(semctl(id, 1, GETVAL), 0);
	semctl(id, 0, IPC_RMID);
}

UTEST(whole_set_of_300)
{
	static unsigned short in[300], out[300];
	long id = semget(0, 300, IPC_CREAT | 0600);

	UASSERT(id >= 0);
	for (int i = 0; i < 300; i++)
		out[i] = (unsigned short)(i * 97 % 32768);
	UEXPECT_EQ(semctl(id, 0, SETALL, (unsigned long)out), 0);
	UEXPECT_EQ(semctl(id, 0, GETALL, (unsigned long)in), 0);
	UEXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
	UEXPECT_EQ(semctl(id, 299, GETVAL), 299 * 97 % 32768);
	out[150] = 32768;
	UEXPECT_EQ(semctl(id, 0, SETALL, (unsigned long)out), -ERANGE);
	UEXPECT_EQ(semctl(id, 150, GETVAL), 150 * 97 % 32768);
	UEXPECT_EQ(semctl(id, 0, GETALL, 0x10UL), -EFAULT);
	UEXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

UTEST(plain_user_permissions)
{
	long id = semget(0x7e57b001, 1, IPC_CREAT | 0640);

	UASSERT(id >= 0);
	pid_t p = fork();
	if (p == 0) {
		sembuf up = { 0, 1, IPC_NOWAIT }, zero = { 0, 0, IPC_NOWAIT };
		int bad = 0;

		if (sys(__NR_setgid32, 1000) || sys(__NR_setuid32, 1000))
			_exit(100);
		bad |= (semop(id, &up, 1) != -EACCES) << 0;
		bad |= (semop(id, &zero, 1) != -EACCES) << 1;
		bad |= (semctl(id, 0, SETVAL, 1) != -EACCES) << 2;
		bad |= (semctl(id, 0, GETVAL) != -EACCES) << 3;
		bad |= (semctl(id, 0, IPC_RMID) != -EPERM) << 4;
		bad |= (semget(0x7e57b001, 1, 0600) != -EACCES) << 5;
		if (bad)
			printf("plain user: failed checks 0x%x\n", bad);
		_exit(bad ? 1 : 0);
	}
	UEXPECT_EQ(wait_status(p), 0);
	// Its group may read.
	p = fork();
	if (p == 0) {
		sembuf zero = { 0, 0, IPC_NOWAIT }, up = { 0, 1, IPC_NOWAIT };

		if (sys(__NR_setgid32, 0) || sys(__NR_setuid32, 1000))
			_exit(100);
		_exit(semop(id, &zero, 1) == 0 && semop(id, &up, 1) == -EACCES ? 0 : 1);
	}
	UEXPECT_EQ(wait_status(p), 0);
	UEXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
