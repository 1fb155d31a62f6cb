// POSIX timers inside the kernel: the clock table's lookup and registration refusals, and the
// timers (with their queued signals and the real interval timer) given back when their process
// exits.
#include <norvo/posix-timers.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/syscalls.h>
#include <norvo/rcupdate.h>
#include <norvo/errno.h>

static void clock_table_lookup(struct ktest *t)
{
	static const struct {
		clockid_t id;
		bool registered;
	} cases[] = {
		{ CLOCK_REALTIME, true },	  { CLOCK_MONOTONIC, true },
		{ CLOCK_PROCESS_CPUTIME_ID, true }, { CLOCK_THREAD_CPUTIME_ID, true },
		{ CLOCK_MONOTONIC_RAW, true },	  { CLOCK_REALTIME_COARSE, true },
		{ CLOCK_MONOTONIC_COARSE, true },  { CLOCK_BOOTTIME, true },
		{ CLOCK_REALTIME_ALARM, true },	  { CLOCK_BOOTTIME_ALARM, true },
		{ 10, false },			  { CLOCK_TAI, true },
		{ 12, false },			  { 15, false },
		{ MAX_CLOCKS, false },		  { 0x7fffffff, false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, clockid_to_kclock(c.id) != NULL, c.registered);

	// Negative ids: a descriptor's clock when the low bits are 3, else a CPU clock.
	KTEST_EXPECT(t, clockid_to_kclock(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)) == &clock_posix_cpu);
	KTEST_EXPECT(t, clockid_to_kclock(MAKE_THREAD_CPUCLOCK(42, CPUCLOCK_VIRT)) == &clock_posix_cpu);
	KTEST_EXPECT(t, clockid_to_kclock((~(clockid_t)3 << 3) | CLOCKFD) == &clock_posix_dynamic);

	// A table without a read or a resolution, or an id out of range, is not registered.
	struct k_clock no_get = { .clock_getres = hrtimer_get_res };
	posix_timers_register_clock(10, &no_get);
	KTEST_EXPECT(t, clockid_to_kclock(10) == NULL);
	posix_timers_register_clock(MAX_CLOCKS, &no_get);
	KTEST_EXPECT(t, clockid_to_kclock(MAX_CLOCKS) == NULL);
}

static int make_timers_and_exit(void *)
{
	timer_t id;
	struct itimerspec far = { { 1, 0 }, { 100, 0 } };
	struct itimerval real = { { 0, 0 }, { 100, 0 } };

	for (int i = 0; i < 4; i++)
		if (sys_timer_create(i & 1 ? CLOCK_REALTIME : CLOCK_MONOTONIC, NULL,
				     ktest_user_ptr(&id)) == 0)
			sys_timer_settime(id, 0, ktest_user_ptr(&far), NULL);
	sys_timer_create(CLOCK_PROCESS_CPUTIME_ID, NULL, ktest_user_ptr(&id));
	sys_timer_settime(id, 0, ktest_user_ptr(&far), NULL);
	do_setitimer(ITIMER_REAL, &real, NULL);
	do_exit(0);
}

// Armed timers of every kind, their preallocated signals and the real interval timer go with
// their process: nothing is left in the caches, and no timer fires into a freed record later.
static void timers_go_with_their_process(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	KTEST_MEM_SNAPSHOT(after);
	int status;

	// One round first, so that the caches exist and earlier deferred frees are done.
	pid_t pid = kernel_thread(make_timers_and_exit, NULL, SIGCHLD);
	KTEST_ASSERT(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL) == pid);
	rcu_barrier_sched();
	rcu_barrier_sched();
	ktest_mem_take(&before);

	for (int i = 0; i < 20; i++) {
		pid = kernel_thread(make_timers_and_exit, NULL, SIGCHLD);
		KTEST_ASSERT(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL) == pid);
	}
	rcu_barrier_sched();
	rcu_barrier_sched();
	ktest_mem_take(&after);
	KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &after, "posix_timers_cache"),
			ktest_mem_objects(t, &before, "posix_timers_cache"));
	KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &after, "sigqueue"),
			ktest_mem_objects(t, &before, "sigqueue"));
	KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &after, "signal_cache"),
			ktest_mem_objects(t, &before, "signal_cache"));
}

KTEST_SUITE(posix_timers, KTEST_CASE(clock_table_lookup), KTEST_CASE(timers_go_with_their_process));
