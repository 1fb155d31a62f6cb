// Notifier chains: order, the stop bit, bounded calls, removal, removal waiting out a call in
// progress, and the error encoding.
#include <norvo/ktest.h>
#include <norvo/notifier.h>
#include <norvo/kdebug.h>
#include <norvo/errno.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/cpumask.h>

struct probe {
	struct notifier_block nb;
	int id;
	int ret;
	bool unregister_self;
};

static int call_log[16];
static int call_count;
static struct raw_notifier_head *self_head;

static int probe_call(struct notifier_block *nb, unsigned long val, void *data)
{
	struct probe *p = container_of(nb, struct probe, nb);

	(void)val;
	(void)data;
	if (call_count < (int)ARRAY_SIZE(call_log))
		call_log[call_count] = p->id;
	call_count++;
	if (p->unregister_self)
		raw_notifier_chain_unregister(self_head, nb);
	return p->ret;
}

static void probes_init(struct probe *p, int n, const int *prio)
{
	for (int i = 0; i < n; i++)
		p[i] = { { probe_call, NULL, prio[i] }, i + 1, NOTIFY_OK, false };
	call_count = 0;
}

static void priority_order(struct ktest *t)
{
	static const int prio[] = { 0, 10, 0, 10, -5, 20 };
	struct probe p[6];
	ATOMIC_NOTIFIER_HEAD(head);
	RAW_NOTIFIER_HEAD(raw);

	probes_init(p, 6, prio);
	for (auto &q : p)
		KTEST_EXPECT_EQ(t, atomic_notifier_chain_register(&head, &q.nb), 0);
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 7, NULL), NOTIFY_OK);
	static const int order[] = { 6, 2, 4, 1, 3, 5 }; // equal priorities in registration order
	KTEST_EXPECT_EQ(t, call_count, 6);
	KTEST_EXPECT_MEMEQ(t, call_log, order, sizeof(order));

	// The raw kind shares the ordering.
	probes_init(p, 6, prio);
	for (auto &q : p)
		raw_notifier_chain_register(&raw, &q.nb);
	KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&raw, 7, NULL), NOTIFY_OK);
	KTEST_EXPECT_MEMEQ(t, call_log, order, sizeof(order));
}

static void stop_and_bounded_calls(struct ktest *t)
{
	static const int prio[] = { 5, 4, 3, 2, 1 };
	struct probe p[5];
	ATOMIC_NOTIFIER_HEAD(head);
	int nr_calls;

	probes_init(p, 5, prio);
	for (auto &q : p)
		atomic_notifier_chain_register(&head, &q.nb);

	p[1].ret = NOTIFY_STOP;
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 0, NULL), NOTIFY_STOP);
	KTEST_EXPECT_EQ(t, call_count, 2);

	p[1].ret = NOTIFY_BAD;
	call_count = 0;
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 0, NULL), NOTIFY_BAD);
	KTEST_EXPECT_EQ(t, call_count, 2);

	p[1].ret = NOTIFY_DONE;
	call_count = 0;
	nr_calls = 0;
	KTEST_EXPECT_EQ(t, __atomic_notifier_call_chain(&head, 0, NULL, 2, &nr_calls), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, nr_calls, 2);
	KTEST_EXPECT_EQ(t, call_count, 2);

	call_count = 0;
	nr_calls = 0;
	KTEST_EXPECT_EQ(t, __atomic_notifier_call_chain(&head, 0, NULL, 0, &nr_calls), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, nr_calls, 0);
	KTEST_EXPECT_EQ(t, call_count, 0);

	// A stop counts as a call too.
	p[0].ret = NOTIFY_STOP;
	nr_calls = 0;
	__atomic_notifier_call_chain(&head, 0, NULL, -1, &nr_calls);
	KTEST_EXPECT_EQ(t, nr_calls, 1);
}

static void unregistering(struct ktest *t)
{
	static const int prio[] = { 3, 2, 1 };
	struct probe p[3];
	ATOMIC_NOTIFIER_HEAD(head);
	BLOCKING_NOTIFIER_HEAD(bhead);

	probes_init(p, 3, prio);
	for (auto &q : p)
		atomic_notifier_chain_register(&head, &q.nb);
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&head, &p[1].nb), 0);
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&head, &p[1].nb), -ENOENT);
	atomic_notifier_call_chain(&head, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 2);
	KTEST_EXPECT_EQ(t, call_log[1], 3);

	// A callback may take itself off the chain during the call; the walk goes on past it. (On
	// a raw chain: an atomic or blocking unregister waits for the calls, its own among them.)
	probes_init(p, 3, prio);
	RAW_NOTIFIER_HEAD(rhead);
	for (auto &q : p)
		raw_notifier_chain_register(&rhead, &q.nb);
	p[0].unregister_self = true;
	self_head = &rhead;
	raw_notifier_call_chain(&rhead, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 3);
	call_count = 0;
	raw_notifier_call_chain(&rhead, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 2);

	KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bhead, &p[0].nb), -ENOENT);
}

static void blocking_chain(struct ktest *t)
{
	static const int prio[] = { 1, 2 };
	struct probe p[2];
	BLOCKING_NOTIFIER_HEAD(head);

	probes_init(p, 2, prio);
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&head, 0, NULL), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_register(&head, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_register(&head, &p[1].nb), 0);
	// Already ahead of its own place: the conditional form leaves the chain alone.
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&head, &p[1].nb), 0);
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&head, 0, NULL), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, call_count, 2);
	KTEST_EXPECT_EQ(t, call_log[0], 2);
	KTEST_EXPECT_EQ(t, call_log[1], 1);

	struct srcu_notifier_head sh;
	srcu_init_notifier_head(&sh);
	call_count = 0;
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&sh, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&sh, 0, NULL), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, call_count, 1);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sh, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sh, &p[0].nb), -ENOENT);
}

// A call in progress when its block is unregistered: the unregister returns only once the call
// has left the block, so that the caller may free it. The call runs in a thread of its own (on
// another CPU where there is one, for the atomic chain, whose call cannot sleep).
static struct {
	struct notifier_block nb;
	struct atomic_notifier_head ahead;
	struct blocking_notifier_head bhead;
	bool blocking;
	int inside;
	int done;
} slow;

static int slow_call(struct notifier_block *, unsigned long, void *)
{
	WRITE_ONCE(slow.inside, 1);
	if (slow.blocking)
		msleep(20);
	else
		mdelay(20);
	WRITE_ONCE(slow.done, slow.done + 1);
	WRITE_ONCE(slow.inside, 0);
	return NOTIFY_OK;
}

static int slow_caller(void *)
{
	if (slow.blocking)
		blocking_notifier_call_chain(&slow.bhead, 0, NULL);
	else
		atomic_notifier_call_chain(&slow.ahead, 0, NULL);
	return 0;
}

static void unregister_waits_for_calls(struct ktest *t)
{
	// The suites run while the system still counts as booting, when the chains change without
	// their locks; the case is about the running system.
	enum system_states saved = system_state;

	system_state = SYSTEM_RUNNING;
	for (int blocking = 0; blocking < 2; blocking++) {
		// A busy wait on the one CPU would keep the caller from running at all.
		if (!blocking && num_online_cpus() < 2)
			continue;
		slow.nb = { .notifier_call = slow_call };
		ATOMIC_INIT_NOTIFIER_HEAD(&slow.ahead);
		BLOCKING_INIT_NOTIFIER_HEAD(&slow.bhead);
		slow.blocking = blocking;
		slow.inside = slow.done = 0;
		if (blocking)
			blocking_notifier_chain_register(&slow.bhead, &slow.nb);
		else
			atomic_notifier_chain_register(&slow.ahead, &slow.nb);

		struct task_struct *caller = kthread_create(slow_caller, NULL, "notifier-call");
		KTEST_EXPECT(t, !IS_ERR(caller));
		if (IS_ERR(caller))
			break;
		if (!blocking)
			kthread_bind(caller, (smp_processor_id() + 1) % num_online_cpus());
		wake_up_process(caller);
		while (!READ_ONCE(slow.inside))
			schedule_timeout_uninterruptible(1);
		int ret = blocking ? blocking_notifier_chain_unregister(&slow.bhead, &slow.nb)
				   : atomic_notifier_chain_unregister(&slow.ahead, &slow.nb);
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_MSG(t, !READ_ONCE(slow.inside) && READ_ONCE(slow.done) == 1,
				 "%s chain: unregister returned with the call still inside",
				 blocking ? "blocking" : "atomic");
		while (READ_ONCE(slow.done) == 0)
			schedule_timeout_uninterruptible(1);
	}
	system_state = saved;
}

static void error_encoding(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, notifier_from_errno(-ENOMEM), 0x800d);
	KTEST_EXPECT_EQ(t, notifier_from_errno(0), NOTIFY_OK);
	static const int errs[] = { 0, -EPERM, -ENOMEM, -EINVAL, -EBUSY };
	for (int e : errs)
		KTEST_EXPECT_EQ(t, notifier_to_errno(notifier_from_errno(e)), e);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_BAD), -1);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_DONE), 0);
}

static struct die_args last_die;
static int die_probe(struct notifier_block *, unsigned long val, void *data)
{
	last_die = *(struct die_args *)data;
	return val == DIE_GPF ? NOTIFY_STOP : NOTIFY_DONE;
}

static void die_chain_events(struct ktest *t)
{
	struct notifier_block nb = { die_probe, NULL, 0 };

	KTEST_EXPECT_EQ(t, register_die_notifier(&nb), 0);
	KTEST_EXPECT_EQ(t, notify_die(DIE_GPF, "general protection", NULL, 0x18, 13, 11), NOTIFY_STOP);
	KTEST_EXPECT_STREQ(t, last_die.str, "general protection");
	KTEST_EXPECT_EQ(t, last_die.err, 0x18);
	KTEST_EXPECT_EQ(t, last_die.trapnr, 13);
	KTEST_EXPECT_EQ(t, last_die.signr, 11);
	KTEST_EXPECT_EQ(t, notify_die(DIE_TRAP, "trap", NULL, 0, 4, 11), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&nb), 0);
	last_die.trapnr = 0;
	notify_die(DIE_GPF, "x", NULL, 0, 13, 11);
	KTEST_EXPECT_EQ(t, last_die.trapnr, 0);
}

KTEST_SUITE(notifier, KTEST_CASE(priority_order), KTEST_CASE(stop_and_bounded_calls),
	    KTEST_CASE(unregistering), KTEST_CASE(blocking_chain),
	    KTEST_CASE(unregister_waits_for_calls), KTEST_CASE(error_encoding),
	    KTEST_CASE(die_chain_events));
