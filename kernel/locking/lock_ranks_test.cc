// Lock ranks, checked in the test image only. The ranked locks' out-of-line lock and unlock
// functions are wrapped at link time (-Wl,--wrap=..., given to the vmnorvo-test link alone;
// see CMakeLists.txt): every call of, say, rtnl_lock from another object reaches
// __wrap_rtnl_lock here, which checks the order against what the task already holds and then
// calls the real function as __real_rtnl_lock. The plain image links the same objects without
// the flags and without this file: not one of its instructions is the checker's.
//
// What a wrap does not see: calls inside the object that defines the function (the linker
// resolves those without the wrap, and the compiler may inline them), and inline lock forms.
// So double_rq_lock is checked for callers outside kernel/sched/core.cc, where its one caller
// (yield_to) lives today, and the pairs that double_lock_balance takes inline are not seen.
// Both halves of such a pair escape together, so nothing stale is left behind; an entry whose
// lock is no longer held is dropped when it is found (see held_still).
//
// The ranks, lowest taken first, with the place where each order is written down:
//   genl_mutex     before the netlink table: the group numbers change with genl_mutex held and
//                  the table grabbed (net/netlink/genetlink.cc, its opening comment);
//   RTNL           before the netlink table: RTNL is the routing unit's dump lock, its cb_mutex
//                  (net/core/rtnetlink.cc), and a unit's cb_mutex comes before nl_table_lock
//                  (net/netlink/af_netlink.cc); before the socket lock (the membership options,
//                  net/ipv6/ipv6_sockglue.cc);
//   socket lock    (lock_sock) before the sock's own sk_callback_lock (include/net/sock.h);
//   run queue      last: a raw spin lock with interrupts off, under which nothing that sleeps
//                  is taken; two of them lower address first (kernel/sched/sched.h).
// sk_callback_lock is taken inline through the _bh rwlock calls, which carry no class: every
// _bh rwlock a task takes is recorded, and lock_sock(sk) looks for &sk->sk_callback_lock among
// them. Taking a ranked lock while holding one ranked above it, or RTNL, genl_mutex or the
// netlink table twice, is reported with the stack that took the held lock and the current one.
//
// Only task context is tracked: interrupt code runs on the task it interrupted and would be
// charged with that task's locks. The book is one table of tasks under one raw lock, a leaf.
#include <norvo/ktest.h>
#include <norvo/kallsyms.h>
#include <norvo/kthread.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/rwlock.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/netlink.h>
#include <net/genetlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

struct rq;

// The netlink table lock is private to its folder; only its address is needed here.
extern "C" rwlock_t nl_table_lock;

enum lock_rank_class : u8 {
	LR_GENL,
	LR_RTNL,
	LR_SOCK,
	LR_NL_TABLE,
	LR_CALLBACK,
	LR_RQ,
	LR_BH_RWLOCK, // a _bh rwlock of no known class, perhaps a sock's callback lock
	LR_NR,
};

#define LR_BIT(c) (1u << (c))

// For each class, the classes it must be taken before: holding one of them while taking it is
// an inversion. The table states only orders that are written down (see the top).
static constexpr u8 lr_taken_before[LR_NR] = {
	[LR_GENL] = LR_BIT(LR_NL_TABLE) | LR_BIT(LR_RQ),
	[LR_RTNL] = LR_BIT(LR_NL_TABLE) | LR_BIT(LR_SOCK) | LR_BIT(LR_RQ),
	[LR_SOCK] = LR_BIT(LR_CALLBACK) | LR_BIT(LR_RQ),
	[LR_NL_TABLE] = 0,
	[LR_CALLBACK] = 0,
	[LR_RQ] = 0,
	[LR_BH_RWLOCK] = 0,
};

static const char *const lr_names[LR_NR] = {
	[LR_GENL] = "genl_mutex",
	[LR_RTNL] = "RTNL",
	[LR_SOCK] = "the socket lock",
	[LR_NL_TABLE] = "nl_table_lock",
	[LR_CALLBACK] = "sk_callback_lock",
	[LR_RQ] = "a run-queue lock",
	[LR_BH_RWLOCK] = "a _bh rwlock",
};

#define LR_STACK 12
#define LR_DEPTH 12
#define LR_TASKS 64

struct lr_held {
	const void *lock;
	u8 cls;
	unsigned int nr_entries;
	unsigned long entries[LR_STACK];
};

struct lr_task {
	struct task_struct *task;
	unsigned int depth;
	struct lr_held held[LR_DEPTH];
};

static struct lr_task lr_tasks[LR_TASKS];
static DEFINE_RAW_SPINLOCK(lr_book_lock);
// Reports made, for the suite below; and acquisitions not recorded for want of room.
static atomic_t lr_reports = ATOMIC_INIT(0);
static atomic_t lr_overflows = ATOMIC_INIT(0);

static bool lr_task_context(void)
{
	return !hardirq_count() && !in_serving_softirq() && !in_nmi();
}

static struct lr_task *lr_find(struct task_struct *task, bool create)
{
	struct lr_task *free_slot = nullptr;

	for (struct lr_task &t : lr_tasks) {
		if (t.task == task)
			return &t;
		if (!t.task && !free_slot)
			free_slot = &t;
	}
	if (create && free_slot) {
		free_slot->task = task;
		free_slot->depth = 0;
	}
	return create ? free_slot : nullptr;
}

// Whether the lock of an entry is still held; a lock released by a path the wraps do not see
// must not be charged to the task forever.
static bool held_still(const struct lr_held *h)
{
	switch (h->cls) {
	case LR_RTNL:
		return rtnl_is_locked();
	case LR_SOCK:
		return READ_ONCE(((const struct sock *)h->lock)->sk_lock.owned);
	case LR_NL_TABLE:
	case LR_CALLBACK:
	case LR_BH_RWLOCK:
		return !write_can_lock((rwlock_t *)h->lock);
	default:
		return true;
	}
}

// The return addresses of the frame-pointer chain from `frame` (a wrapper's own frame, so that
// the first is its caller's call site) up the task's stack. The chain is exact, where a scan of
// the stack for text addresses would also find stale ones.
static void lr_save(struct lr_held *h, const void *lock, u8 cls, void *frame)
{
	unsigned long lo = (unsigned long)task_stack_page(current), hi = lo + THREAD_SIZE;
	unsigned long *bp = (unsigned long *)frame;
	unsigned int n = 0;

	while (n < LR_STACK && (unsigned long)bp >= lo && (unsigned long)(bp + 2) <= hi) {
		unsigned long ret = bp[1];
		unsigned long *next = (unsigned long *)bp[0];

		if (!__kernel_text_address(ret))
			break;
		h->entries[n++] = ret;
		if (next <= bp)
			break;
		bp = next;
	}
	h->lock = lock;
	h->cls = cls;
	h->nr_entries = n;
}

static void lr_print(const struct lr_held *h)
{
	struct stack_trace trace = {
		.nr_entries = h->nr_entries, .max_entries = LR_STACK,
		.entries = (unsigned long *)h->entries, .skip = 0,
	};

	print_stack_trace(&trace, 2);
}

// The two stacks of the latest report, for the suite below.
static struct lr_held lr_last_held, lr_last_now;

static void lr_report(const struct lr_held *held, u8 cls, const void *lock, void *frame)
{
	struct lr_held now;

	lr_save(&now, lock, cls, frame);
	lr_last_held = *held;
	lr_last_now = now;
	atomic_inc(&lr_reports);
	pr_warn("------------[ cut here ]------------\n");
	pr_warn("WARNING: lock order: %s [%p] taken while holding %s [%p] (%s/%d)\n",
		lr_names[cls], lock, lr_names[held->cls], held->lock, current->comm,
		current->pid);
	pr_warn("%s was taken at:\n", lr_names[held->cls]);
	lr_print(held);
	pr_warn("%s is being taken at:\n", lr_names[cls]);
	lr_print(&now);
	print_oops_end_marker();
}

// The held entry, if any, that taking `lock` of class `cls` inverts. Drops stale entries on the
// way, and resolves a _bh rwlock that is the sock's own callback lock.
static bool lr_find_inversion(struct lr_task *t, u8 cls, const void *lock, struct lr_held *out)
{
	for (unsigned int i = 0; i < t->depth;) {
		struct lr_held *h = &t->held[i];

		if (!held_still(h)) {
			t->held[i] = t->held[--t->depth];
			continue;
		}
		if (cls == LR_SOCK && h->cls == LR_BH_RWLOCK &&
		    h->lock == &((const struct sock *)lock)->sk_callback_lock)
			h->cls = LR_CALLBACK;
		bool twice = h->lock == lock &&
			     (cls == LR_RTNL || cls == LR_GENL || cls == LR_NL_TABLE || cls == LR_SOCK);
		bool rq_pair = cls == LR_RQ && h->cls == LR_RQ;
		if ((lr_taken_before[cls] & LR_BIT(h->cls)) || twice || rq_pair) {
			*out = *h;
			return true;
		}
		i++;
	}
	return false;
}

// Checks taking `lock` and, when `record`, notes it as held. Called before the real lock
// function, so that a report comes before a deadlock could.
static void lr_acquire(const void *lock, u8 cls, bool check, bool record, void *frame)
{
	struct lr_held inverted;
	bool report = false;
	unsigned long flags;

	if (!lr_task_context())
		return;
	raw_spin_lock_irqsave(&lr_book_lock, flags);
	struct lr_task *t = lr_find(current, record);
	if (t && check)
		report = lr_find_inversion(t, cls, lock, &inverted);
	if (t && record) {
		if (t->depth < LR_DEPTH)
			lr_save(&t->held[t->depth++], lock, cls, frame);
		else
			atomic_inc(&lr_overflows);
	}
	raw_spin_unlock_irqrestore(&lr_book_lock, flags);
	if (report)
		lr_report(&inverted, cls, lock, frame);
}

static void lr_release(const void *lock)
{
	unsigned long flags;

	if (!lr_task_context())
		return;
	raw_spin_lock_irqsave(&lr_book_lock, flags);
	struct lr_task *t = lr_find(current, false);
	if (t) {
		// The latest entry of the lock: a _bh rwlock may be read-locked more than once.
		for (unsigned int i = t->depth; i-- > 0;) {
			if (t->held[i].lock == lock) {
				for (unsigned int j = i; j + 1 < t->depth; j++)
					t->held[j] = t->held[j + 1];
				t->depth--;
				break;
			}
		}
		if (!t->depth)
			t->task = nullptr;
	}
	raw_spin_unlock_irqrestore(&lr_book_lock, flags);
}

// genl_mutex is private to its file; its lock functions stand for it.
static const char genl_token = 0;

extern "C" {
void __real_rtnl_lock(void);
void __real_rtnl_unlock(void);
void __real___rtnl_unlock(void);
int __real_rtnl_trylock(void);
void __real_genl_lock(void);
void __real_genl_unlock(void);
void __real_lock_sock_nested(struct sock *sk, int subclass);
void __real_release_sock(struct sock *sk);
bool __real_lock_sock_fast(struct sock *sk);
void __real__raw_write_lock_irq(rwlock_t *lock);
void __real__raw_write_unlock_irq(rwlock_t *lock);
void __real__raw_read_lock_bh(rwlock_t *lock);
void __real__raw_read_unlock_bh(rwlock_t *lock);
void __real__raw_write_lock_bh(rwlock_t *lock);
void __real__raw_write_unlock_bh(rwlock_t *lock);
void __real_double_rq_lock(struct rq *rq1, struct rq *rq2);
void __real_double_rq_unlock(struct rq *rq1, struct rq *rq2);

// RTNL has no address outside its file; rtnl_is_locked tells whether it is held, which is all
// an entry needs.
static const char rtnl_token = 0;

void __wrap_rtnl_lock(void)
{
	lr_acquire(&rtnl_token, LR_RTNL, true, true, __builtin_frame_address(0));
	__real_rtnl_lock();
}

// Forgotten first: releasing RTNL runs the unregistered devices' work, which takes RTNL again.
void __wrap_rtnl_unlock(void)
{
	lr_release(&rtnl_token);
	__real_rtnl_unlock();
}

void __wrap___rtnl_unlock(void)
{
	lr_release(&rtnl_token);
	__real___rtnl_unlock();
}

// A try never waits, so it cannot invert an order; what it takes is held like the rest.
int __wrap_rtnl_trylock(void)
{
	int ok = __real_rtnl_trylock();

	if (ok)
		lr_acquire(&rtnl_token, LR_RTNL, false, true, __builtin_frame_address(0));
	return ok;
}

void __wrap_genl_lock(void)
{
	lr_acquire(&genl_token, LR_GENL, true, true, __builtin_frame_address(0));
	__real_genl_lock();
}

void __wrap_genl_unlock(void)
{
	lr_release(&genl_token);
	__real_genl_unlock();
}

void __wrap_lock_sock_nested(struct sock *sk, int subclass)
{
	lr_acquire(sk, LR_SOCK, true, true, __builtin_frame_address(0));
	__real_lock_sock_nested(sk, subclass);
}

void __wrap_release_sock(struct sock *sk)
{
	lr_release(sk);
	__real_release_sock(sk);
}

// Owned only on the slow path; the fast one holds the spin lock alone and ends in
// spin_unlock_bh, which no wrap sees.
bool __wrap_lock_sock_fast(struct sock *sk)
{
	lr_acquire(sk, LR_SOCK, true, false, __builtin_frame_address(0));
	bool slow = __real_lock_sock_fast(sk);
	if (slow)
		lr_acquire(sk, LR_SOCK, false, true, __builtin_frame_address(0));
	return slow;
}

void __wrap__raw_write_lock_irq(rwlock_t *lock)
{
	if (lock == &nl_table_lock)
		lr_acquire(lock, LR_NL_TABLE, true, true, __builtin_frame_address(0));
	__real__raw_write_lock_irq(lock);
}

void __wrap__raw_write_unlock_irq(rwlock_t *lock)
{
	if (lock == &nl_table_lock)
		lr_release(lock);
	__real__raw_write_unlock_irq(lock);
}

void __wrap__raw_read_lock_bh(rwlock_t *lock)
{
	lr_acquire(lock, LR_BH_RWLOCK, false, true, __builtin_frame_address(0));
	__real__raw_read_lock_bh(lock);
}

void __wrap__raw_read_unlock_bh(rwlock_t *lock)
{
	__real__raw_read_unlock_bh(lock);
	lr_release(lock);
}

void __wrap__raw_write_lock_bh(rwlock_t *lock)
{
	lr_acquire(lock, LR_BH_RWLOCK, false, true, __builtin_frame_address(0));
	__real__raw_write_lock_bh(lock);
}

void __wrap__raw_write_unlock_bh(rwlock_t *lock)
{
	__real__raw_write_unlock_bh(lock);
	lr_release(lock);
}

// Recorded in the order double_rq_lock takes them, lower address first.
void __wrap_double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	struct rq *first = rq1 < rq2 ? rq1 : rq2, *second = rq1 < rq2 ? rq2 : rq1;

	lr_acquire(first, LR_RQ, true, true, __builtin_frame_address(0));
	if (second != first)
		lr_acquire(second, LR_RQ, false, true, __builtin_frame_address(0));
	__real_double_rq_lock(rq1, rq2);
}

void __wrap_double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	__real_double_rq_unlock(rq1, rq2);
	lr_release(rq1);
	if (rq2 != rq1)
		lr_release(rq2);
}
}

// ---- the suite ----------------------------------------------------------------------------

static int reports_since(int *mark)
{
	int now = atomic_read(&lr_reports), n = now - *mark;

	*mark = now;
	return n;
}

// A sock of our own: only its lock and callback lock are used, and release_sock asks the
// protocol for a release callback, which it has none of.
static struct proto lr_proto = { .name = "lockrank" };
static struct sock lr_sk;

static void lr_sock_init(void)
{
	memset(&lr_sk, 0, sizeof(lr_sk));
	spin_lock_init(&lr_sk.sk_lock.slock);
	init_waitqueue_head(&lr_sk.sk_lock.wq);
	rwlock_init(&lr_sk.sk_callback_lock);
	lr_sk.sk_prot = &lr_proto;
}

// The documented orders pass without a word.
static void documented_orders_pass(struct ktest *t)
{
	int mark = atomic_read(&lr_reports);

	lr_sock_init();
	rtnl_lock();
	lock_sock(&lr_sk);
	write_lock_bh(&lr_sk.sk_callback_lock);
	write_unlock_bh(&lr_sk.sk_callback_lock);
	release_sock(&lr_sk);
	netlink_table_grab();
	netlink_table_ungrab();
	rtnl_unlock();

	genl_lock();
	netlink_table_grab();
	netlink_table_ungrab();
	genl_unlock();
	KTEST_EXPECT_EQ(t, reports_since(&mark), 0);
	KTEST_EXPECT(t, !rtnl_is_locked());
}

// The two halves of an inversion in functions of their own, so that the report's stacks can be
// told apart: the held lock's stack passes through the first, the current one through the second.
// The barriers keep the calls from becoming jumps, which would leave no frame of these two.
static noinline void take_socket_lock(void)
{
	lock_sock(&lr_sk);
	barrier();
}

static noinline void take_rtnl_under_socket_lock(void)
{
	rtnl_lock();
	rtnl_unlock();
	barrier();
}

static void socket_lock_then_rtnl(void)
{
	take_socket_lock();
	take_rtnl_under_socket_lock();
	release_sock(&lr_sk);
}

static void callback_lock_then_socket_lock(void)
{
	read_lock_bh(&lr_sk.sk_callback_lock);
	// lock_sock waits only for another owner, and there is none: no deadlock here.
	lock_sock(&lr_sk);
	release_sock(&lr_sk);
	read_unlock_bh(&lr_sk.sk_callback_lock);
}

// A callback lock that is not this sock's own is no inversion.
static void other_callback_lock_then_socket_lock(void)
{
	static DEFINE_RWLOCK(other);

	read_lock_bh(&other);
	lock_sock(&lr_sk);
	release_sock(&lr_sk);
	read_unlock_bh(&other);
}

static void rtnl_released_before_socket_lock_then_rtnl(void)
{
	rtnl_lock();
	rtnl_unlock();
	lock_sock(&lr_sk);
	release_sock(&lr_sk);
	rtnl_lock();
	rtnl_unlock();
}

static void rtnl_then_failing_trylock(void)
{
	rtnl_lock();
	// The try fails, as RTNL is ours: a try never waits and so is never an inversion.
	if (rtnl_trylock())
		rtnl_unlock();
	rtnl_unlock();
}

// Each inversion is reported once, and the locks are still taken as the code asks: the check
// reports, it changes nothing. None of the cases can deadlock: no other task takes these locks
// in the other order meanwhile.
static void inverted_orders_are_reported(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*run)(void);
		int reports;
	} cases[] = {
		{ "socket lock, then RTNL", socket_lock_then_rtnl, 1 },
		{ "callback lock, then its socket lock", callback_lock_then_socket_lock, 1 },
		{ "another callback lock, then a socket lock", other_callback_lock_then_socket_lock, 0 },
		{ "locks released before the next", rtnl_released_before_socket_lock_then_rtnl, 0 },
		{ "RTNL, then a failing try of RTNL", rtnl_then_failing_trylock, 0 },
	};

	lr_sock_init();
	for (const auto &c : cases) {
		int mark = atomic_read(&lr_reports);

		if (c.reports)
			KTEST_FAULT_BEGIN(t);
		c.run();
		if (c.reports)
			KTEST_FAULT_END(t);
		int n = reports_since(&mark);
		KTEST_EXPECT_MSG(t, n == c.reports, "%s: %d reports, expected %d", c.name, n,
				 c.reports);
		KTEST_EXPECT(t, !rtnl_is_locked());
		KTEST_EXPECT(t, !lr_sk.sk_lock.owned);
	}
}

static bool stack_passes(const struct lr_held *h, void (*fn)(void))
{
	unsigned long size, offset;

	for (unsigned int i = 0; i < h->nr_entries; i++) {
		if (kallsyms_lookup_size_offset(h->entries[i], &size, &offset) &&
		    h->entries[i] - offset == (unsigned long)fn)
			return true;
	}
	return false;
}

// The report carries both stacks: the one that took the socket lock, and the one taking RTNL.
static void report_has_both_stacks(struct ktest *t)
{
	int mark = atomic_read(&lr_reports);

	lr_sock_init();
	KTEST_FAULT_BEGIN(t);
	socket_lock_then_rtnl();
	KTEST_FAULT_END(t);
	KTEST_ASSERT(t, reports_since(&mark) == 1);
	KTEST_EXPECT_EQ(t, lr_last_held.cls, LR_SOCK);
	KTEST_EXPECT(t, lr_last_held.lock == &lr_sk);
	KTEST_EXPECT_EQ(t, lr_last_now.cls, LR_RTNL);
	KTEST_EXPECT(t, stack_passes(&lr_last_held, take_socket_lock));
	KTEST_EXPECT(t, !stack_passes(&lr_last_held, take_rtnl_under_socket_lock));
	KTEST_EXPECT(t, stack_passes(&lr_last_now, take_rtnl_under_socket_lock));
	KTEST_EXPECT(t, !stack_passes(&lr_last_now, take_socket_lock));

	// Nothing is left in the task's book, and nothing was lost for want of room.
	unsigned long flags;
	raw_spin_lock_irqsave(&lr_book_lock, flags);
	bool left = lr_find(current, false) != nullptr;
	raw_spin_unlock_irqrestore(&lr_book_lock, flags);
	KTEST_EXPECT(t, !left);
	KTEST_EXPECT_EQ(t, atomic_read(&lr_overflows), 0);
}

// The order table pair by pair, the held lock really held where the book checks that it still
// is (RTNL, the netlink table, a callback lock, the socket lock) and the other lock only checked,
// never taken: so the run-queue ranks are covered too, which no caller outside the scheduler's
// own file reaches through the wraps today, and no case can deadlock.
static DEFINE_RWLOCK(lr_table_stand_in);
static DEFINE_RWLOCK(lr_callback_stand_in);
static const char lr_genl_stand_in = 0, lr_taken_stand_in = 0, lr_rq_stand_in[2] = {};

static const void *lr_hold(u8 cls)
{
	switch (cls) {
	case LR_RTNL:
		rtnl_lock();
		return &rtnl_token;
	case LR_SOCK:
		lr_sk.sk_lock.owned = 1;
		return &lr_sk;
	case LR_NL_TABLE:
		write_lock(&lr_table_stand_in);
		return &lr_table_stand_in;
	case LR_CALLBACK:
		read_lock(&lr_callback_stand_in);
		return &lr_callback_stand_in;
	case LR_GENL:
		return &lr_genl_stand_in;
	default:
		return &lr_rq_stand_in[1];
	}
}

static void lr_unhold(u8 cls)
{
	if (cls == LR_RTNL)
		rtnl_unlock();
	else if (cls == LR_SOCK)
		lr_sk.sk_lock.owned = 0;
	else if (cls == LR_NL_TABLE)
		write_unlock(&lr_table_stand_in);
	else if (cls == LR_CALLBACK)
		read_unlock(&lr_callback_stand_in);
}

static void each_documented_pair(struct ktest *t)
{
	static const struct {
		u8 held, taken;
		int reports;
	} pairs[] = {
		{ LR_SOCK, LR_RTNL, 1 },     { LR_RTNL, LR_SOCK, 0 },
		{ LR_NL_TABLE, LR_RTNL, 1 }, { LR_RTNL, LR_NL_TABLE, 0 },
		{ LR_NL_TABLE, LR_GENL, 1 }, { LR_GENL, LR_NL_TABLE, 0 },
		{ LR_CALLBACK, LR_SOCK, 1 }, { LR_SOCK, LR_CALLBACK, 0 },
		{ LR_RQ, LR_RTNL, 1 },       { LR_RQ, LR_GENL, 1 },
		{ LR_RQ, LR_SOCK, 1 },       { LR_RQ, LR_RQ, 1 },
		// No order between RTNL and genl_mutex is written down: neither way is reported.
		{ LR_RTNL, LR_GENL, 0 },     { LR_GENL, LR_RTNL, 0 },
	};

	lr_sock_init();
	for (const auto &p : pairs) {
		int mark = atomic_read(&lr_reports);
		const void *held = lr_hold(p.held);
		const void *taken = p.taken == LR_RQ ? &lr_rq_stand_in[0] :
				    p.taken == LR_SOCK ? (const void *)&lr_sk : &lr_taken_stand_in;

		if (p.taken == LR_RTNL)
			taken = &rtnl_token;
		lr_acquire(held, p.held, false, true, __builtin_frame_address(0));
		if (p.reports)
			KTEST_FAULT_BEGIN(t);
		lr_acquire(taken, p.taken, true, false, __builtin_frame_address(0));
		if (p.reports)
			KTEST_FAULT_END(t);
		lr_release(held);
		lr_unhold(p.held);
		int n = reports_since(&mark);
		KTEST_EXPECT_MSG(t, n == p.reports, "%s held, %s taken: %d reports, expected %d",
				 lr_names[p.held], lr_names[p.taken], n, p.reports);
	}
	KTEST_EXPECT(t, !rtnl_is_locked());
}

KTEST_SUITE(lock_ranks, KTEST_CASE(documented_orders_pass),
	    KTEST_CASE(inverted_orders_are_reported), KTEST_CASE(report_has_both_stacks),
	    KTEST_CASE(each_documented_pair));
