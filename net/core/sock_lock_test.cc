// The socket lock under true parallelism: processes on every CPU take and release one sock in a
// loop (now and then sleeping while they own it, so that others queue on the lock) while softirq
// code on every CPU (threads with bottom halves off, and timers) takes its spin lock and either
// works on the sock at once or, finding it owned, parks a segment or flags deferred work for the
// owner. Nobody may ever have the sock while someone else has it, every parked segment and every
// flag must reach an owner, and no locker may be left asleep.
#include <norvo/ktest.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/bitops.h>
#include <norvo/bottom_half.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/timer.h>
#include <norvo/ktest_task.h>

struct stress_sock {
	struct sock sk;
	unsigned long flags;
};

// The deferred-work bit the softirq side sets for the owner.
#define STRESS_DEFERRED_BIT 1
#define STRESS_DEFERRED (1UL << STRESS_DEFERRED_BIT)

constexpr unsigned int STRESS_MOST_CPUS = 8;
// Lockers beyond the CPU count, so that even one CPU has two waiters queued behind an owner.
constexpr unsigned int STRESS_EXTRA_LOCKERS = 2;

static struct {
	struct sock *sk;
	atomic_t holder; // who has the sock to itself now, 0 for nobody
	unsigned long entries; // plain: only whoever has the sock adds to it
	atomic_t entries_counted, overlaps;
	atomic_t parked, handed, flagged, flag_runs, direct;
	atomic_t late; // releases that returned with work parked before them not yet done
	unsigned long deadline;
	bool stop_softirq;
} st;

static void stress_enter(int who)
{
	int was = atomic_cmpxchg(&st.holder, 0, who);

	if (was != 0)
		atomic_inc(&st.overlaps);
	atomic_inc(&st.entries_counted);
	// A read and a later write: a second holder in between loses an entry.
	unsigned long n = READ_ONCE(st.entries);

	cpu_relax();
	cpu_relax();
	WRITE_ONCE(st.entries, n + 1);
}

static void stress_leave(int who)
{
	atomic_cmpxchg(&st.holder, who, 0);
}

static int stress_backlog_rcv(struct sock *, struct sk_buff *skb)
{
	stress_enter(-1);
	atomic_inc(&st.handed);
	stress_leave(-1);
	kfree_skb(skb);
	return 0;
}

static void stress_release_cb(struct sock *sk)
{
	struct stress_sock *ss = container_of(sk, struct stress_sock, sk);

	stress_enter(-2);
	unsigned long was = xchg(&ss->flags, 0UL);

	if (was & STRESS_DEFERRED)
		atomic_inc(&st.flag_runs);
	stress_leave(-2);
}

static struct proto stress_proto = {
	.release_cb = stress_release_cb,
	.release_flags_offset = offsetof(struct stress_sock, flags),
	.release_flags_mask = STRESS_DEFERRED,
	.obj_size = sizeof(struct stress_sock),
	.owner = nullptr,
	.name = "TESTLOCK",
};

// What a protocol's receive, timer or tasklet does, with bottom halves off: the sock at once
// where nobody owns it, else a parked segment or a deferred flag for the owner's release.
static void stress_softirq_visit(int who, unsigned int n)
{
	struct sock *sk = st.sk;
	struct sk_buff *skb = (n & 3) != 3 ? alloc_skb(0, GFP_ATOMIC) : nullptr;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		stress_enter(who);
		atomic_inc(&st.direct);
		stress_leave(who);
	} else if (skb) {
		// A short backlog: the limit bounds the owner's drain, which the visitors would
		// otherwise feed for ever, and a short drain leaves time for many lock hand-overs.
		if (sk_add_backlog(sk, skb, 4 * skb->truesize) == 0) {
			atomic_inc(&st.parked);
			skb = nullptr;
		}
	} else {
		sock_owner_work_left(sk);
		if (!test_and_set_bit(STRESS_DEFERRED_BIT, &container_of(sk, struct stress_sock, sk)->flags))
			atomic_inc(&st.flagged);
	}
	bh_unlock_sock(sk);
	if (skb)
		kfree_skb(skb);
}

struct stress_thread {
	int id;
	unsigned int iterations;
	struct completion done;
};

// A second of locking, then on until the parking, the deferring and the work done at once have
// each happened (a slow host may leave one out of the second), for at most five more.
static bool stress_running(void)
{
	const unsigned long deadline = READ_ONCE(st.deadline);

	if (time_before(jiffies, deadline))
		return true;
	return time_before(jiffies, deadline + 5 * HZ) &&
	       !(atomic_read(&st.parked) && atomic_read(&st.flagged) && atomic_read(&st.direct));
}

static int stress_locker(void *data)
{
	struct stress_thread *w = (struct stress_thread *)data;
	struct sock *sk = st.sk;

	while (stress_running()) {
		const unsigned int i = w->iterations++;
		const bool fast = (i & 7) == 5;
		bool slow = true;

		if (fast)
			slow = lock_sock_fast(sk);
		else
			lock_sock(sk);
		stress_enter(w->id);
		// An owner that sleeps, still holding the sock: the others queue on the lock and
		// must be woken in turn.
		if (slow && (i & 127) == (unsigned int)w->id)
			schedule_timeout_uninterruptible(1);
		stress_leave(w->id);
		// What was parked for the owners so far (this one's own, earlier owners' being done
		// already) is done by the time this release returns, not left to a later owner.
		const int parked = atomic_read(&st.parked), flagged = atomic_read(&st.flagged);

		if (fast)
			unlock_sock_fast(sk, slow);
		else
			release_sock(sk);
		if (atomic_read(&st.handed) < parked || atomic_read(&st.flag_runs) < flagged)
			atomic_inc(&st.late);
		if ((i & 15) == 0)
			cond_resched();
	}
	complete(&w->done);
	ktest_sleep_until_stopped();
	return 0;
}

static int stress_softirq_thread(void *data)
{
	struct stress_thread *w = (struct stress_thread *)data;

	while (!READ_ONCE(st.stop_softirq)) {
		local_bh_disable();
		stress_softirq_visit(w->id, w->iterations++);
		local_bh_enable();
		// Paced, as segments come in: flat out, the visitors keep the lockers off the lock.
		udelay(2);
		cond_resched();
	}
	complete(&w->done);
	ktest_sleep_until_stopped();
	return 0;
}

struct stress_timer {
	struct timer_list timer;
	int id;
	unsigned int fired;
};

static void stress_timer_fn(unsigned long data)
{
	struct stress_timer *s = (struct stress_timer *)data;

	stress_softirq_visit(s->id, s->fired++);
	if (!READ_ONCE(st.stop_softirq))
		mod_timer_pinned(&s->timer, jiffies + 1);
}

static struct task_struct *stress_start(int (*fn)(void *), struct stress_thread *w, int id,
					unsigned int cpu)
{
	struct task_struct *k;

	w->id = id;
	w->iterations = 0;
	init_completion(&w->done);
	k = kthread_create(fn, w, "sklockst/%u", cpu);
	if (!IS_ERR(k)) {
		kthread_bind(k, cpu);
		wake_up_process(k);
	}
	return k;
}

// About a second of lockers on every CPU (and two more) against softirq visitors on every CPU.
static void lock_survives_every_cpu(struct ktest *t)
{
	struct stress_thread lockers[STRESS_MOST_CPUS + STRESS_EXTRA_LOCKERS];
	struct stress_thread visitors[STRESS_MOST_CPUS];
	struct task_struct *lk[STRESS_MOST_CPUS + STRESS_EXTRA_LOCKERS] = {};
	struct task_struct *vk[STRESS_MOST_CPUS] = {};
	struct stress_timer timers[STRESS_MOST_CPUS];
	unsigned int cpus[STRESS_MOST_CPUS], ncpu = 0, nlock, cpu;
	unsigned long locks = 0, visits = 0, fired = 0;

	for_each_online_cpu(cpu) {
		if (ncpu < STRESS_MOST_CPUS)
			cpus[ncpu++] = cpu;
	}
	nlock = ncpu + STRESS_EXTRA_LOCKERS;

	memset(&st, 0, sizeof(st));
	st.sk = sk_alloc(&init_net, AF_VSOCK, GFP_KERNEL, &stress_proto);
	KTEST_ASSERT(t, st.sk);
	sock_init_data(nullptr, st.sk);
	st.sk->sk_backlog_rcv = stress_backlog_rcv;
	st.deadline = jiffies + HZ;

	for (unsigned int i = 0; i < ncpu; i++) {
		setup_timer(&timers[i].timer, stress_timer_fn, (unsigned long)&timers[i]);
		timers[i].id = 200 + (int)i;
		timers[i].fired = 0;
		timers[i].timer.expires = jiffies + 1;
		add_timer_on(&timers[i].timer, (int)cpus[i]);
		vk[i] = stress_start(stress_softirq_thread, &visitors[i], 100 + (int)i, cpus[i]);
		KTEST_ASSERT(t, !IS_ERR(vk[i]));
	}
	for (unsigned int i = 0; i < nlock; i++) {
		lk[i] = stress_start(stress_locker, &lockers[i], 1 + (int)i, cpus[i % ncpu]);
		KTEST_ASSERT(t, !IS_ERR(lk[i]));
	}

	for (unsigned int i = 0; i < nlock; i++) {
		if (!wait_for_completion_timeout(&lockers[i].done, 10 * HZ)) {
			ktest_fail(t, __FILE__, __LINE__, "a locker was left asleep");
			pr_info("sock_lock: locker %u stuck: word %#x owned %u holder %d queued %d\n", i,
				st.sk->sk_lock.slock.rlock.raw_lock.head_tail, st.sk->sk_lock.owned,
				atomic_read(&st.holder), waitqueue_active(&st.sk->sk_lock.wq));
			for (unsigned int j = 0; j < nlock; j++)
				pr_info("sock_lock: locker %u: %u iterations, state %ld\n", j,
					lockers[j].iterations, lk[j]->state);
			for (unsigned int j = 0; j < ncpu; j++)
				pr_info("sock_lock: visitor %u: %u visits, state %ld; timer %u\n", j,
					visitors[j].iterations, vk[j]->state, timers[j].fired);
			wake_up_all(&st.sk->sk_lock.wq);
			wait_for_completion(&lockers[i].done);
		}
		locks += lockers[i].iterations;
	}
	WRITE_ONCE(st.stop_softirq, true);
	for (unsigned int i = 0; i < ncpu; i++) {
		wait_for_completion(&visitors[i].done);
		del_timer_sync(&timers[i].timer);
		visits += visitors[i].iterations;
		fired += timers[i].fired;
	}
	for (unsigned int i = 0; i < nlock; i++)
		kthread_stop(lk[i]);
	for (unsigned int i = 0; i < ncpu; i++)
		kthread_stop(vk[i]);

	struct sock *sk = st.sk;

	pr_info("sock_lock: %u CPUs, %lu locks, %lu visits, %lu timer visits: %d direct, %d parked, %d flagged\n",
		ncpu, locks, visits, fired, atomic_read(&st.direct), atomic_read(&st.parked),
		atomic_read(&st.flagged));
	KTEST_EXPECT_EQ(t, atomic_read(&st.overlaps), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&st.late), 0);
	KTEST_EXPECT_EQ(t, st.entries, (unsigned long)atomic_read(&st.entries_counted));
	KTEST_EXPECT_EQ(t, atomic_read(&st.handed), atomic_read(&st.parked));
	KTEST_EXPECT_EQ(t, atomic_read(&st.flag_runs), atomic_read(&st.flagged));
	KTEST_EXPECT(t, sk->sk_backlog.tail == nullptr);
	KTEST_EXPECT(t, !(container_of(sk, struct stress_sock, sk)->flags & STRESS_DEFERRED));
	KTEST_EXPECT(t, !sock_owned_by_user(sk));
	KTEST_EXPECT(t, !spin_is_locked(&sk->sk_lock.slock));
	KTEST_EXPECT_EQ(t, sk->sk_lock.owned_pad, 0);
	KTEST_EXPECT(t, !waitqueue_active(&sk->sk_lock.wq));
	// Every path ran: the locks, the parking and the deferring, and work done at once.
	KTEST_EXPECT(t, locks > 0 && atomic_read(&st.parked) > 0 && atomic_read(&st.flagged) > 0 &&
				atomic_read(&st.direct) > 0);
	container_of(sk, struct stress_sock, sk)->flags = 0;
	sk_free(sk);
}

KTEST_SUITE(sock_lock, KTEST_CASE(lock_survives_every_cpu));
