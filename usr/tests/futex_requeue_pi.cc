// Condition variables over priority-inheritance mutexes: waiters sleep on a condition word until
// a broadcast moves them onto the PI mutex word, and each comes back owning the mutex. Covers the
// hand-over, the argument and waiter-kind checks, timeouts, signals before and after the move,
// and the boost a moved real-time waiter gives the mutex's owner.
#include "utest.h"

enum : int {
	FWAIT = 0, FWAKE = 1, CMP_REQUEUE = 4, LOCK_PI = 6, UNLOCK_PI = 7, WAIT_REQUEUE_PI = 11,
	CMP_REQUEUE_PI = 12, PRIVATE = 128, CLOCK_RT = 256,
};
enum : uint32_t { WAITERS = 0x80000000u, OWNER_DIED = 0x40000000u, TID_MASK = 0x3fffffffu };
enum : unsigned long { CLONE_THREAD_FLAGS = 0x00000100 | 0x00000200 | 0x00000400 | 0x00000800 |
					     0x00010000 }; // VM FS FILES SIGHAND THREAD
enum : int { NR_sched_setscheduler = 156, SCHED_FIFO = 1, SIGUSR1_ = 10, O_RDONLY = 0 };
enum : long { EPERM_ = 1, EAGAIN_ = 11, EFAULT_ = 14, EINVAL_ = 22, ETIMEDOUT_ = 110 };


// Every thread gets its own stack: a finished one may still be on its way out.
static char stacks[32][16384] __attribute__((aligned(16)));
static int stacks_used;

static void wait_until(volatile int *flag)
{
	for (long i = 0; i < 10000000 && !*flag; i++)
		sched_yield();
}

static volatile uint32_t cond __attribute__((aligned(4)));
static volatile uint32_t mutex __attribute__((aligned(4)));
static volatile uint32_t other __attribute__((aligned(4)));

struct waiter {
	volatile uint32_t *ucond, *umutex;
	int priv;
	int op;
	uint32_t val;
	const struct ktimespec *deadline;
	int clock;
	int rt_prio;
	volatile pid_t tid;
	volatile long result, unlock_result;
	volatile uint32_t saw;
	volatile int started, done;
};

static int waiter_fn(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	long r;

	w->tid = gettid_();
	if (w->rt_prio) {
		int p = w->rt_prio;
		sys(NR_sched_setscheduler, 0, SCHED_FIFO, &p);
	}
	w->started = 1;
	if (w->op == WAIT_REQUEUE_PI)
		r = futex(w->ucond, WAIT_REQUEUE_PI | w->priv | (w->clock ? CLOCK_RT : 0), w->val,
			  w->deadline, w->umutex);
	else
		r = futex(w->ucond, FWAIT | w->priv, w->val);
	// Read while the mutex is still held.
	w->saw = *w->umutex;
	w->result = r;
	if (r == 0 && w->op == WAIT_REQUEUE_PI)
		w->unlock_result = futex(w->umutex, UNLOCK_PI | w->priv, 0);
	w->done = 1;
	return 0;
}

static bool launch(struct waiter *w);

static bool start(struct waiter *w, int op, uint32_t val, const struct ktimespec *deadline = nullptr,
		  int clock = 0, int rt_prio = 0)
{
	*w = {};
	w->ucond = &cond;
	w->umutex = &mutex;
	w->priv = PRIVATE;
	w->op = op;
	w->val = val;
	w->deadline = deadline;
	w->clock = clock;
	w->rt_prio = rt_prio;
	w->result = 1;
	w->unlock_result = 1;
	return launch(w);
}

static bool launch(struct waiter *w)
{
	if (stacks_used >= 32)
		return false;
	char *top = stacks[stacks_used] + sizeof(stacks[0]);
	stacks_used++;
	if (spawn_thread(CLONE_THREAD_FLAGS, top, waiter_fn, w) <= 0)
		return false;
	wait_until(&w->started);
	return w->started;
}

static long requeue_pi(uint32_t cmp, long nr_requeue, volatile uint32_t *target = &mutex)
{
	return futex(&cond, CMP_REQUEUE_PI | PRIVATE, 1, (const void *)nr_requeue, target, cmp);
}

// Broadcasts until `want` waiters were moved (a waiter not asleep yet is taken by a later call);
// the total moved, or the first error.
static long requeue_all(uint32_t cmp, long want)
{
	long total = 0;

	for (long i = 0; i < 1000000 && total < want; i++) {
		long r = requeue_pi(cmp, 0x7fffffff);
		if (r < 0)
			return r;
		total += r;
		sched_yield();
	}
	return total;
}

// Repeats a call until it finds the waiter asleep (its answer is no longer 0).
template <typename F> static long once_asleep(F call)
{
	long r = 0;

	for (long i = 0; i < 1000000 && r == 0; i++) {
		r = call();
		if (r == 0)
			sched_yield();
	}
	return r;
}

static struct ktimespec deadline_in(int clock, long ms)
{
	struct ktimespec ts;

	sys(__NR_clock_gettime, clock, &ts);
	ts.tv_nsec += ms * 1000000;
	while (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	return ts;
}

static bool mount_proc(void)
{
	int fd = (int)sys(__NR_open, "/proc/self/stat", O_RDONLY, 0);
	if (fd >= 0) {
		close(fd);
		return true;
	}
	sys(__NR_mkdir, "/proc", 0555);
	return sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr) == 0;
}

// Field `n` (from 3, the state) of a thread's /proc stat line, copied into buf; false if unread.
static bool stat_field(pid_t tid, int n, char *buf, size_t size)
{
	char path[64], line[512];
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", getpid(), tid);
	int fd = (int)sys(__NR_open, path, O_RDONLY, 0);
	if (fd < 0)
		return false;
	long len = read(fd, line, sizeof(line) - 1);
	close(fd);
	if (len <= 0)
		return false;
	line[len] = 0;
	// The command may hold spaces and parentheses: count from its last closing one.
	char *p = line + len;
	while (p > line && *p != ')')
		p--;
	if (*p != ')')
		return false;
	p += 2;
	for (int field = 3; field < n && *p; p++)
		if (*p == ' ')
			field++;
	size_t i = 0;
	while (*p && *p != ' ' && i + 1 < size)
		buf[i++] = *p++;
	buf[i] = 0;
	return i > 0;
}

// The scheduling priority /proc shows for a thread of this process (field 18), or -1000.
static int shown_prio(pid_t tid)
{
	char buf[16];
	if (!stat_field(tid, 18, buf, sizeof(buf)))
		return -1000;
	int sign = 1, v = 0;
	const char *p = buf;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

// Waits until the thread sleeps (state S); false if it never does.
static bool until_asleep(pid_t tid)
{
	char st[4];
	for (long i = 0; i < 1000000; i++) {
		if (stat_field(tid, 3, st, sizeof(st)) && st[0] == 'S')
			return true;
		sched_yield();
	}
	return false;
}

UTEST(broadcast_hands_the_mutex_to_every_waiter)
{
	pid_t me = gettid_();
	struct waiter w[3];

	UASSERT(mount_proc());
	// Mutex free at the broadcast (the first waiter takes it at once), then held by the
	// broadcaster (all block on it and are handed it one after the other).
	for (int held = 0; held < 2; held++) {
		cond = 5;
		mutex = 0;
		if (held)
			UASSERT(futex(&mutex, LOCK_PI | PRIVATE, 0) == 0);
		for (auto &x : w)
			UASSERT(start(&x, WAIT_REQUEUE_PI, 5));
		for (auto &x : w)
			UASSERT(until_asleep(x.tid));
		// One broadcast moves all three.
		UEXPECT_EQ(requeue_pi(5, 0x7fffffff), 3);
		if (held) {
			// The owner must now enter the kernel to unlock.
			UEXPECT_EQ(mutex, WAITERS | (uint32_t)me);
			UEXPECT_EQ(futex(&mutex, UNLOCK_PI | PRIVATE, 0), 0);
		}
		for (auto &x : w) {
			wait_until(&x.done);
			UEXPECT_EQ(x.result, 0);
			// Others were queued behind each owner, the first included: the waiters
			// bit makes its unlock enter the kernel to hand the mutex on.
			UEXPECT_EQ(x.saw, WAITERS | (uint32_t)x.tid);
			UEXPECT_EQ(x.unlock_result, 0);
		}
		UEXPECT_EQ(mutex, 0u);
		UEXPECT_EQ(cond, 5u);
	}
}

UTEST(argument_errors)
{
	static const struct {
		const char *what;
		int op;
		uint32_t val;
		long val2;
		volatile uint32_t *uaddr2;
		uint32_t val3;
		long expect;
	} cases[] = {
		{ "requeue onto itself", CMP_REQUEUE_PI, 1, 1, &cond, 1, -EINVAL_ },
		{ "two to wake", CMP_REQUEUE_PI, 2, 1, &mutex, 1, -EINVAL_ },
		{ "none to wake", CMP_REQUEUE_PI, 0, 1, &mutex, 1, -EINVAL_ },
		{ "negative requeue count", CMP_REQUEUE_PI, 1, -1, &mutex, 1, -EINVAL_ },
		{ "stale compare value", CMP_REQUEUE_PI, 1, 1, &mutex, 2, -EAGAIN_ },
		{ "misaligned target", CMP_REQUEUE_PI, 1, 1,
		  (volatile uint32_t *)((volatile char *)&mutex + 1), 1, -EINVAL_ },
		{ "nobody waits", CMP_REQUEUE_PI, 1, 1, &mutex, 1, 0 },
		// The target is read even with nobody waiting.
		{ "unmapped target", CMP_REQUEUE_PI, 1, 1, (volatile uint32_t *)4096, 1, -EFAULT_ },
		{ "wait on the target itself", WAIT_REQUEUE_PI, 1, 0, &cond, 0, -EINVAL_ },
		{ "stale wait value", WAIT_REQUEUE_PI, 2, 0, &mutex, 0, -EAGAIN_ },
	};

	cond = 1;
	mutex = 0;
	for (const auto &c : cases) {
		long r = futex(&cond, c.op | PRIVATE, c.val, (const void *)c.val2, c.uaddr2, c.val3);
		if (r != c.expect)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, r, c.expect);
	}
	// Nothing was taken or changed on the way.
	UEXPECT_EQ(mutex, 0u);
	UEXPECT_EQ(cond, 1u);
}

UTEST(plain_and_requeue_pi_waiters_do_not_mix)
{
	struct waiter a, b;

	cond = 3;
	mutex = 0;
	other = 0;
	UASSERT(start(&a, WAIT_REQUEUE_PI, 3));
	// A requeue-PI waiter can be neither woken nor moved as a plain waiter, nor moved to another
	// PI futex than the one it named.
	UEXPECT_EQ(once_asleep([] { return futex(&cond, FWAKE | PRIVATE, 1); }), -EINVAL_);
	UEXPECT_EQ(futex(&cond, CMP_REQUEUE | PRIVATE, 1, (const void *)1, &other, 3), -EINVAL_);
	UEXPECT_EQ(requeue_pi(3, 1, &other), -EINVAL_);
	UEXPECT_EQ(other, 0u);
	UEXPECT_EQ(mutex, 0u);
	UEXPECT(!a.done);
	// Still waiting, and the right broadcast still works.
	UEXPECT_EQ(requeue_pi(3, 1), 1);
	wait_until(&a.done);
	UEXPECT_EQ(a.result, 0);
	UEXPECT_EQ(a.saw & TID_MASK, (uint32_t)a.tid);

	// A plain waiter cannot be moved onto a PI futex.
	UASSERT(start(&b, FWAIT, 3));
	UEXPECT_EQ(once_asleep([] { return requeue_pi(3, 1); }), -EINVAL_);
	UEXPECT_EQ(mutex, 0u);
	UEXPECT_EQ(futex(&cond, FWAKE | PRIVATE, 1), 1);
	wait_until(&b.done);
	UEXPECT_EQ(b.result, 0);
}

enum { NR_ipc = 117, SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24, IPC_RMID = 0 };

// An attachment of a shared memory segment, or 0.
static unsigned long shm_attach(long id)
{
	unsigned long addr = 0;
	long r = sys(NR_ipc, SHMAT, id, 0, (long)&addr, nullptr, 0);
	return r ? 0 : addr;
}

UTEST(shared_words_and_one_word_under_two_addresses)
{
	long id = sys(NR_ipc, SHMGET, 0 /* IPC_PRIVATE */, 4096, 01600, nullptr, 0);
	UASSERT(id >= 0);
	// The same page under two addresses.
	unsigned long a = shm_attach(id), b = shm_attach(id);
	sys(NR_ipc, SHMCTL, id, IPC_RMID, 0, nullptr, 0);
	UASSERT(a && b && a != b);
	volatile uint32_t *cond_a = (volatile uint32_t *)a, *cond_b = (volatile uint32_t *)b;
	volatile uint32_t *mutex_a = cond_a + 1;
	struct waiter w;

	*cond_a = 2;
	*mutex_a = 0;
	// Different addresses, one futex: it cannot be both the condition and the mutex.
	UEXPECT_EQ(futex(cond_a, CMP_REQUEUE_PI, 1, (const void *)1, cond_b, 2), -EINVAL_);
	UEXPECT_EQ(futex(cond_a, WAIT_REQUEUE_PI, 2, nullptr, cond_b), -EINVAL_);

	// Shared words: the waiter is found and moved through the segment, not the address.
	w = {};
	w.ucond = cond_a;
	w.umutex = mutex_a;
	w.op = WAIT_REQUEUE_PI;
	w.val = 2;
	w.result = 1;
	UASSERT(launch(&w));
	wait_until(&w.started);
	UEXPECT_EQ(once_asleep([&] {
			   return futex(cond_b, CMP_REQUEUE_PI, 1, (const void *)1, mutex_a, 2);
		   }),
		   1);
	wait_until(&w.done);
	UEXPECT_EQ(w.result, 0);
	UEXPECT_EQ(w.saw & TID_MASK, (uint32_t)w.tid);
	UEXPECT_EQ(w.unlock_result, 0);
	UEXPECT_EQ(*mutex_a, 0u);
	sys(NR_ipc, SHMDT, 0, 0, 0, (void *)a, 0);
	sys(NR_ipc, SHMDT, 0, 0, 0, (void *)b, 0);
}

static volatile int owner_ready, owner_go;

// Takes the mutex and exits holding it.
static int dying_owner(void *)
{
	if (futex(&mutex, LOCK_PI | PRIVATE, 0) != 0)
		return 1;
	owner_ready = 1;
	wait_until(&owner_go);
	return 0;
}

UTEST(owner_dies_with_a_moved_waiter)
{
	struct waiter w;

	cond = 12;
	mutex = 0;
	owner_ready = 0;
	owner_go = 0;
	UASSERT(stacks_used < 32);
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[stacks_used++] + sizeof(stacks[0]),
			     dying_owner, nullptr) > 0);
	wait_until(&owner_ready);
	UASSERT(owner_ready);
	UASSERT(start(&w, WAIT_REQUEUE_PI, 12));
	UEXPECT_EQ(requeue_all(12, 1), 1);
	owner_go = 1;
	// The owner's exit passes the mutex on; the word tells the new owner how it came by it.
	wait_until(&w.done);
	UEXPECT_EQ(w.result, 0);
	UEXPECT_EQ(w.saw & (OWNER_DIED | TID_MASK), OWNER_DIED | (uint32_t)w.tid);
	UEXPECT_EQ(w.unlock_result, 0);
	UEXPECT_EQ(mutex, 0u);
}

UTEST(timeouts_before_and_after_the_move)
{
	pid_t me = gettid_();
	struct waiter w;

	// Never moved: the absolute deadline passes on the clock the flag names.
	for (int clock = 0; clock < 2; clock++) {
		cond = 9;
		mutex = 0;
		struct ktimespec dl = deadline_in(clock ? 0 : 1, 30);
		UASSERT(start(&w, WAIT_REQUEUE_PI, 9, &dl, clock));
		wait_until(&w.done);
		UEXPECT_EQ(w.result, -ETIMEDOUT_);
		UEXPECT_EQ(mutex, 0u);
	}

	// Moved onto a held mutex: the same deadline ends the wait for the mutex, which stays with
	// its owner.
	cond = 9;
	mutex = 0;
	UASSERT(futex(&mutex, LOCK_PI | PRIVATE, 0) == 0);
	struct ktimespec dl = deadline_in(1, 500);
	UASSERT(start(&w, WAIT_REQUEUE_PI, 9, &dl));
	UEXPECT_EQ(requeue_all(9, 1), 1);
	wait_until(&w.done);
	UEXPECT_EQ(w.result, -ETIMEDOUT_);
	UEXPECT_EQ(mutex & TID_MASK, (uint32_t)me);
	UEXPECT_EQ(futex(&mutex, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(mutex, 0u);
}

static volatile int handled;
static void on_usr1(int) { handled = handled + 1; }

UTEST(signals_before_and_after_the_move)
{
	pid_t me = gettid_();
	struct waiter w;

	UASSERT(rt_sigaction(SIGUSR1_, on_usr1, 0) == 0);

	// Before the move the wait restarts after the handler, whatever the handler's flags.
	cond = 4;
	mutex = 0;
	handled = 0;
	UASSERT(start(&w, WAIT_REQUEUE_PI, 4));
	UEXPECT_EQ(tgkill(getpid(), w.tid, SIGUSR1_), 0);
	wait_until(&handled);
	UEXPECT(!w.done);
	UEXPECT_EQ(requeue_all(4, 1), 1);
	wait_until(&w.done);
	UEXPECT_EQ(w.result, 0);
	UEXPECT_EQ(w.saw & TID_MASK, (uint32_t)w.tid);

	// After it the wait cannot be restarted (the condition has moved on): EAGAIN, and the mutex
	// stays with its owner.
	handled = 0;
	UASSERT(futex(&mutex, LOCK_PI | PRIVATE, 0) == 0);
	UASSERT(start(&w, WAIT_REQUEUE_PI, 4));
	UEXPECT_EQ(requeue_all(4, 1), 1);
	UEXPECT_EQ(tgkill(getpid(), w.tid, SIGUSR1_), 0);
	wait_until(&w.done);
	UEXPECT_EQ(w.result, -EAGAIN_);
	UEXPECT_EQ(handled, 1);
	UEXPECT_EQ(mutex & TID_MASK, (uint32_t)me);
	UEXPECT_EQ(futex(&mutex, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(mutex, 0u);
}

// ---- The move racing the waiter's own wake-ups ----
//
// One waiter thread runs round after round; in each the broadcast races a deadline that is just
// passing, or a signal, with the mutex free (the waiter is given it by the move itself) or held
// (the waiter blocks on it and the unlock races too). Whatever wins, the waiter either returns
// owning the mutex or returns an error owning nothing, and the mutex ends free.

enum { RACE_ROUNDS = 400 };

static struct {
	volatile int go, started, done;
	volatile int use_deadline;
	struct ktimespec deadline;
	volatile pid_t tid;
	volatile long result, unlock_result;
	volatile uint32_t saw;
} rw;

static int race_waiter(void *)
{
	rw.tid = gettid_();
	for (int round = 0; round < RACE_ROUNDS; round++) {
		while (rw.go <= round)
			sched_yield();
		rw.started = round + 1;
		long r = futex(&cond, WAIT_REQUEUE_PI | PRIVATE, (uint32_t)round,
			       rw.use_deadline ? &rw.deadline : nullptr, &mutex);
		rw.saw = mutex;
		rw.unlock_result = r == 0 ? futex(&mutex, UNLOCK_PI | PRIVATE, 0) : 1;
		rw.result = r;
		rw.done = round + 1;
	}
	return 0;
}

UTEST(move_races_timeouts_and_signals)
{
	pid_t me = gettid_();

	UASSERT(rt_sigaction(SIGUSR1_, on_usr1, 0) == 0);
	rw.go = 0;
	rw.done = 0;
	rw.started = 0;
	UASSERT(stacks_used < 32);
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[stacks_used++] + sizeof(stacks[0]),
			     race_waiter, nullptr) > 0);
	for (int round = 0; round < RACE_ROUNDS; round++) {
		bool held = round & 1, by_signal = round & 2, unlocked = false;
		int moved = 0, spins = 0;

		cond = (uint32_t)round;
		mutex = 0;
		if (held && futex(&mutex, LOCK_PI | PRIVATE, 0) != 0) {
			utest_fail(t, __FILE__, __LINE__, "round %d: LOCK_PI", round);
			break;
		}
		rw.use_deadline = !by_signal;
		// From just past to 200 microseconds ahead: about when the move happens.
		rw.deadline = deadline_in(1, 0);
		rw.deadline.tv_nsec += (round % 5) * 50000;
		if (rw.deadline.tv_nsec >= 1000000000) {
			rw.deadline.tv_sec++;
			rw.deadline.tv_nsec -= 1000000000;
		}
		rw.go = round + 1;
		while (rw.started <= round)
			sched_yield();
		while (rw.done <= round) {
			// Signalled just before the move, or one or two moves later.
			if (by_signal && spins == (round >> 2) % 3)
				tgkill(getpid(), rw.tid, SIGUSR1_);
			long r = requeue_pi((uint32_t)round, 1);
			if (r < 0 || r > 1) {
				utest_fail(t, __FILE__, __LINE__, "round %d: requeue %ld", round, r);
				break;
			}
			moved += (int)r;
			if (held && moved && !unlocked && spins >= round % 4) {
				if (futex(&mutex, UNLOCK_PI | PRIVATE, 0) != 0)
					utest_fail(t, __FILE__, __LINE__, "round %d: UNLOCK_PI", round);
				unlocked = true;
			}
			spins++;
			sched_yield();
		}
		if (held && !unlocked && futex(&mutex, UNLOCK_PI | PRIVATE, 0) != 0)
			utest_fail(t, __FILE__, __LINE__, "round %d: late UNLOCK_PI", round);
		long r = rw.result;
		bool fine = r == 0 ? moved == 1 && (rw.saw & TID_MASK) == (uint32_t)rw.tid &&
					     rw.unlock_result == 0
				   : r == (by_signal ? -EAGAIN_ : -ETIMEDOUT_) && moved <= 1;
		if (!fine || mutex != 0) {
			utest_fail(t, __FILE__, __LINE__,
				   "round %d (%s, %s): result %ld moved %d saw 0x%x unlock %ld mutex 0x%x "
				   "(me %d, waiter %d)", round, held ? "held" : "free",
				   by_signal ? "signal" : "deadline", r, moved, (unsigned)rw.saw,
				   (long)rw.unlock_result, (unsigned)mutex, me, rw.tid);
			break;
		}
	}
	// Let the waiter run out of rounds if the loop stopped early.
	rw.go = RACE_ROUNDS;
}

// The owner hands the mutex to a waiter that was moved earlier, and before that waiter runs a more
// urgent one is moved and takes the free mutex at once (on one CPU the broadcaster's real-time
// priority keeps the first from running in between). The taker must fix the word and the owner
// of the kernel state to name itself, and the first must still get the mutex after it.
UTEST(urgent_waiter_takes_a_mutex_handed_to_another)
{
	struct waiter a, b;
	int fifo = 20, other_prio = 0;

	UASSERT(mount_proc());
	cond = 8;
	mutex = 0;
	UASSERT(futex(&mutex, LOCK_PI | PRIVATE, 0) == 0);
	UASSERT(start(&a, WAIT_REQUEUE_PI, 8));
	UASSERT(until_asleep(a.tid));
	UEXPECT_EQ(requeue_pi(8, 1), 1);
	UASSERT(start(&b, WAIT_REQUEUE_PI, 8, nullptr, 0, 10));
	UASSERT(until_asleep(b.tid));

	UASSERT(sys(NR_sched_setscheduler, 0, SCHED_FIFO, &fifo) == 0);
	long unlocked = futex(&mutex, UNLOCK_PI | PRIVATE, 0);
	long moved = requeue_pi(8, 1);
	sys(NR_sched_setscheduler, 0, 0, &other_prio);
	UEXPECT_EQ(unlocked, 0);
	UEXPECT_EQ(moved, 1);

	wait_until(&b.done);
	wait_until(&a.done);
	UEXPECT_EQ(b.result, 0);
	UEXPECT_EQ(b.saw & TID_MASK, (uint32_t)b.tid);
	UEXPECT_EQ(b.unlock_result, 0);
	UEXPECT_EQ(a.result, 0);
	UEXPECT_EQ(a.saw & TID_MASK, (uint32_t)a.tid);
	UEXPECT_EQ(a.unlock_result, 0);
	UEXPECT_EQ(mutex, 0u);
}

// ---- A move that would close a cycle ----

static volatile long cyc_wait_result, cyc_owner_result;
static volatile int cyc_locked, cyc_waiter_done, cyc_owner_done;
static volatile pid_t cyc_waiter_tid, cyc_owner_tid;

// Holds `other` while it waits to be moved onto `mutex`.
static int cycle_waiter(void *)
{
	cyc_waiter_tid = gettid_();
	if (futex(&other, LOCK_PI | PRIVATE, 0) == 0) {
		cyc_locked = 1;
		cyc_wait_result = futex(&cond, WAIT_REQUEUE_PI | PRIVATE, 13, nullptr, &mutex);
		futex(&other, UNLOCK_PI | PRIVATE, 0);
	}
	cyc_waiter_done = 1;
	return 0;
}

// Holds `mutex` and blocks on `other`.
static int cycle_owner(void *)
{
	cyc_owner_tid = gettid_();
	if (futex(&mutex, LOCK_PI | PRIVATE, 0) == 0) {
		cyc_locked = 2;
		cyc_owner_result = futex(&other, LOCK_PI | PRIVATE, 0);
		if (cyc_owner_result == 0)
			futex(&other, UNLOCK_PI | PRIVATE, 0);
		futex(&mutex, UNLOCK_PI | PRIVATE, 0);
	}
	cyc_owner_done = 1;
	return 0;
}

UTEST(move_that_would_deadlock_is_refused)
{
	UASSERT(mount_proc());
	UASSERT(rt_sigaction(SIGUSR1_, on_usr1, 0) == 0);
	cond = 13;
	mutex = 0;
	other = 0;
	cyc_locked = 0;
	cyc_waiter_done = 0;
	cyc_owner_done = 0;
	cyc_owner_result = 1;
	cyc_wait_result = 1;
	UASSERT(stacks_used + 2 <= 32);
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[stacks_used++] + sizeof(stacks[0]),
			     cycle_waiter, nullptr) > 0);
	wait_until(&cyc_locked);
	UASSERT(cyc_locked == 1 && until_asleep(cyc_waiter_tid));
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[stacks_used++] + sizeof(stacks[0]),
			     cycle_owner, nullptr) > 0);
	for (long i = 0; i < 10000000 && cyc_locked != 2; i++)
		sched_yield();
	UASSERT(cyc_locked == 2 && until_asleep(cyc_owner_tid));
	// The waiter holds what the mutex's owner waits for: moving it would close the cycle.
	UEXPECT_EQ(requeue_pi(13, 1), -35 /* EDEADLK */);
	UEXPECT_EQ(mutex & TID_MASK, (uint32_t)cyc_owner_tid);
	UEXPECT(!cyc_waiter_done);

	// Still on the condition word: a changed value and a signal let it go, and the rest unwinds.
	cond = 14;
	UEXPECT_EQ(tgkill(getpid(), cyc_waiter_tid, SIGUSR1_), 0);
	wait_until(&cyc_waiter_done);
	wait_until(&cyc_owner_done);
	UEXPECT_EQ(cyc_wait_result, -EAGAIN_);
	UEXPECT_EQ(cyc_owner_result, 0);
	UEXPECT_EQ(mutex, 0u);
	UEXPECT_EQ(other, 0u);
}

UTEST(moved_rt_waiter_boosts_the_owner)
{
	pid_t me = gettid_();
	struct waiter w;

	UASSERT(mount_proc());
	cond = 6;
	mutex = 0;
	int base = shown_prio(me);
	UASSERT(base != -1000);
	UASSERT(futex(&mutex, LOCK_PI | PRIVATE, 0) == 0);
	UASSERT(start(&w, WAIT_REQUEUE_PI, 6, nullptr, 0, 10));
	// Waiting on the condition word lends nothing; blocked on the mutex it does.
	UEXPECT_EQ(shown_prio(me), base);
	UEXPECT_EQ(requeue_all(6, 1), 1);
	UEXPECT_EQ(shown_prio(me), shown_prio(w.tid));
	UEXPECT(shown_prio(me) < 0);
	UEXPECT_EQ(futex(&mutex, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(shown_prio(me), base);
	wait_until(&w.done);
	UEXPECT_EQ(w.result, 0);
	UEXPECT_EQ(w.saw & TID_MASK, (uint32_t)w.tid);
	UEXPECT_EQ(mutex, 0u);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
