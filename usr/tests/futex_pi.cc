// Priority-inheritance futexes and robust lists between threads of one process: the word
// protocol (owner's thread id, waiters and owner-died bits), hand-over on unlock, and the
// clean-up of locks a thread still holds when it dies.
#include "utest.h"

enum : long { __NR_set_robust_list = 311, __NR_get_robust_list = 312 };
enum : int { LOCK_PI = 6, UNLOCK_PI = 7, TRYLOCK_PI = 8, FWAIT = 0, PRIVATE = 128 };
enum : uint32_t { WAITERS = 0x80000000u, OWNER_DIED = 0x40000000u, TID_MASK = 0x3fffffffu };
enum : unsigned long { CLONE_THREAD_FLAGS = 0x00000100 | 0x00000200 | 0x00000400 | 0x00000800 |
					     0x00010000 }; // VM FS FILES SIGHAND THREAD

struct robust_list {
	struct robust_list *next;
};
struct robust_list_head {
	struct robust_list list;
	long futex_offset;
	struct robust_list *list_op_pending;
};

// A lock as a robust-list user lays it out: the list entry, then the futex word.
struct robust_lock {
	struct robust_list entry;
	volatile uint32_t word;
};



// One stack per thread: a finished thread may still be on its way out when the next starts.
static char stacks[4][16384] __attribute__((aligned(16)));

static void wait_until(volatile int *flag)
{
	for (long i = 0; i < 10000000 && !*flag; i++)
		sched_yield();
}

static volatile uint32_t pi_word __attribute__((aligned(4)));

UTEST(lock_unlock_and_their_errors)
{
	pid_t me = gettid_();

	pi_word = 0;
	UEXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(pi_word, (uint32_t)me);
	UEXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), -35);
	UEXPECT_EQ(futex(&pi_word, TRYLOCK_PI | PRIVATE, 0), -35);
	UEXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(pi_word, 0u);
	// Only the owner named in the word may unlock.
	UEXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), -1);
	pi_word = (uint32_t)me + 1;
	UEXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), -1);
	// An owner that does not exist cannot be waited for.
	pi_word = 0x3ffffff0u;
	UEXPECT_EQ(futex(&pi_word, TRYLOCK_PI | PRIVATE, 0), -3);
	pi_word = 0;
}

static volatile int timed_result, timed_done;

// LOCK_PI's timeout is an absolute time of the real-time clock.
static int timed_locker(void *)
{
	struct ktimespec now, deadline;

	sys(__NR_clock_gettime, 0, &now);
	deadline.tv_sec = now.tv_sec;
	deadline.tv_nsec = now.tv_nsec + 50 * 1000 * 1000;
	if (deadline.tv_nsec >= 1000000000) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000;
	}
	timed_result = (int)futex(&pi_word, LOCK_PI | PRIVATE, 0, &deadline);
	timed_done = 1;
	return 0;
}

UTEST(lock_times_out)
{
	pi_word = 0;
	timed_done = 0;
	UEXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), 0);
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[3] + sizeof(stacks[3]), timed_locker, nullptr) > 0);
	wait_until(&timed_done);
	UEXPECT_EQ(timed_result, -110);
	// The waiter left: the word may keep its waiters bit, the owner is still the caller.
	UEXPECT_EQ(pi_word & TID_MASK, (uint32_t)gettid_());
	UEXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(pi_word, 0u);
}

static volatile int contender_tid, contender_locked, contender_done;
static volatile uint32_t contender_saw;

static int contender(void *)
{
	contender_tid = gettid_();
	long r = futex(&pi_word, LOCK_PI | PRIVATE, 0);
	contender_saw = pi_word;
	contender_locked = r == 0;
	if (r == 0)
		futex(&pi_word, UNLOCK_PI | PRIVATE, 0);
	contender_done = 1;
	return 0;
}

UTEST(unlock_hands_the_lock_to_the_waiter)
{
	pid_t me = gettid_();

	pi_word = 0;
	contender_tid = 0;
	contender_locked = 0;
	contender_done = 0;
	UEXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), 0);
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[0] + sizeof(stacks[0]), contender, nullptr) > 0);
	// The waiter marks the word before it sleeps.
	for (long i = 0; i < 10000000 && pi_word != (WAITERS | (uint32_t)me); i++)
		sched_yield();
	UEXPECT_EQ(pi_word, WAITERS | (uint32_t)me);
	UEXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
	wait_until(&contender_done);
	UEXPECT(contender_locked);
	UEXPECT_EQ(contender_saw & TID_MASK, (uint32_t)contender_tid);
	UEXPECT_EQ(pi_word, 0u);
}

// ---- Robust lists ----

static struct robust_lock plain_lock, pi_lock;
static struct robust_list_head heads[2];
static volatile int holder_ready, holder_go;

static void register_one(struct robust_list_head *head, struct robust_lock *lock, bool pi)
{
	head->list.next = (struct robust_list *)((unsigned long)&lock->entry | (pi ? 1 : 0));
	lock->entry.next = &head->list;
	head->futex_offset = (long)((char *)&lock->word - (char *)&lock->entry);
	head->list_op_pending = nullptr;
	sys(__NR_set_robust_list, head, sizeof(*head));
}

// Takes the plain lock and dies holding it.
static int plain_holder(void *)
{
	register_one(&heads[0], &plain_lock, false);
	plain_lock.word = (uint32_t)gettid_();
	holder_ready = 1;
	wait_until(&holder_go);
	return 0;
}

UTEST(robust_plain_lock_of_a_dead_thread)
{
	holder_ready = 0;
	holder_go = 0;
	plain_lock.word = 0;
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[1] + sizeof(stacks[1]), plain_holder, nullptr) > 0);
	wait_until(&holder_ready);
	uint32_t owner = plain_lock.word;
	UASSERT(owner != 0);
	// A waiter: the dead owner's clean-up must wake it.
	__atomic_fetch_or(&plain_lock.word, WAITERS, __ATOMIC_SEQ_CST);
	holder_go = 1;
	// The clean-up wakes through the shared key, as a lock in shared memory needs.
	struct ktimespec limit = { 5, 0 };
	long r = futex(&plain_lock.word, FWAIT, owner | WAITERS, &limit);
	UEXPECT(r == 0 || r == -11);
	for (long i = 0; i < 10000000 && (plain_lock.word & TID_MASK); i++)
		sched_yield();
	UEXPECT_EQ(plain_lock.word, WAITERS | OWNER_DIED);
}

static int pi_holder(void *)
{
	register_one(&heads[1], &pi_lock, true);
	if (futex(&pi_lock.word, LOCK_PI | PRIVATE, 0))
		return 1;
	holder_ready = 1;
	wait_until(&holder_go);
	return 0;
}

UTEST(robust_pi_lock_passes_to_the_next_locker)
{
	pid_t me = gettid_();

	holder_ready = 0;
	holder_go = 0;
	pi_lock.word = 0;
	UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[2] + sizeof(stacks[2]), pi_holder, nullptr) > 0);
	wait_until(&holder_ready);
	UASSERT(pi_lock.word != 0);
	holder_go = 1;
	// Blocks until the holder is gone; the lock comes with the owner-died bit.
	UEXPECT_EQ(futex(&pi_lock.word, LOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(pi_lock.word & (OWNER_DIED | TID_MASK), OWNER_DIED | (uint32_t)me);
	UEXPECT_EQ(futex(&pi_lock.word, UNLOCK_PI | PRIVATE, 0), 0);
	UEXPECT_EQ(pi_lock.word, 0u);
}

// The waiter can read the owner's id just before the owner dies: by the time it looks the owner
// up, the owner is gone and its clean-up has rewritten the word. That must read as "look again",
// never as a missing owner. The window is narrow, so it is tried many times.
UTEST(robust_pi_handover_races_the_owners_exit)
{
	pid_t me = gettid_();

	for (int round = 0; round < 100; round++) {
		holder_ready = 0;
		holder_go = 0;
		pi_lock.word = 0;
		UASSERT(spawn_thread(CLONE_THREAD_FLAGS, stacks[2] + sizeof(stacks[2]), pi_holder,
				     nullptr) > 0);
		wait_until(&holder_ready);
		UASSERT(pi_lock.word != 0);
		holder_go = 1;
		long r = futex(&pi_lock.word, LOCK_PI | PRIVATE, 0);
		if (r != 0 || (pi_lock.word & TID_MASK) != (uint32_t)me) {
			utest_fail(t, __FILE__, __LINE__, "round %d: LOCK_PI %ld, word %#x", round,
				   r, (unsigned)pi_lock.word);
			return;
		}
		// The owner's clean-up has run: its stack is free for the next round.
		UEXPECT_EQ(futex(&pi_lock.word, UNLOCK_PI | PRIVATE, 0), 0);
	}
}

UTEST(robust_list_calls)
{
	struct robust_list_head head = { { &head.list }, 0, nullptr }, *got = nullptr;
	size_t len = 0;

	UEXPECT_EQ(sys(__NR_set_robust_list, &head, sizeof(head) - 1), -22);
	UEXPECT_EQ(sys(__NR_set_robust_list, &head, sizeof(head)), 0);
	UEXPECT_EQ(sys(__NR_get_robust_list, 0, &got, &len), 0);
	UEXPECT_EQ(got, &head);
	UEXPECT_EQ(len, sizeof(head));
	UEXPECT_EQ(sys(__NR_get_robust_list, 0x3ffffff0, &got, &len), -3);
	UEXPECT_EQ(sys(__NR_get_robust_list, 0, &got, (size_t *)16), -14);
	sys(__NR_set_robust_list, nullptr, sizeof(head));
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
